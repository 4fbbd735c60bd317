// Particle percussion: a decaying shake energy, random particle collisions
// feeding a decaying sound level, and that level times noise exciting
// two-pole resonators. All draws come from the engine's shared 31-bit seed,
// so two fresh engines render the same.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <limits>

namespace {

// Taking the remainder by m + 1 makes m itself a possible result: m = 1024 gives 0 to 1024, so
// 1025 outcomes, and m = 3 gives 0 to 3.
inline int random_int(QUAREL *q, int m)
{
    return q->quarelRand31(&q->randSeed1) % (m + 1);
}

// Centres a 31-bit draw on 2^30 and divides by 2^30, for a value in about -1 to +1. The arithmetic
// runs in double, and only the result is narrowed to MYFLT.
inline MYFLT noise(QUAREL *q)
{
    return static_cast<MYFLT>((q->quarelRand31(&q->randSeed1) - 1073741824.0) * (1.0 / 1073741824.0));
}

// One two-pole filter, run as y = x - c0 * y1 - c1 * y2. For a pole radius R the inits pass factor
// = -2R and c1 = R * R, as in -1.4 and 0.49 for R = 0.7. Change the two together, and keep R below
// 1 or the ringing no longer dies away.
struct Resonator {
    MYFLT y1, y2;
    MYFLT c0, c1;
    MYFLT factor;  // c0 = factor * cos(2 pi f / sr)
    // The base that collisions detune from. Most models retune c0 around it and leave it alone, so
    // random shifts don't add up; dripwater rewrites it with each drop and glides it upward.
    MYFLT freq;
    MYFLT gain;
};

// One state block shared by all the models. The input pointers follow the order of the input
// letters in the rows at the end: models with five letters may read only up to shake_max, and
// guiro, with seven, stops at freq1.
struct Phisem {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *dettack, *num_objects, *damp, *shake_max, *freq, *freq1, *freq2;
    MYFLT shakeEnergy, soundLevel, numObjects, collGain, soundDecay, systemDecay, dampBase;
    Resonator res[5];
    int resonators;
    MYFLT out0, out1, out2;  // newest, one older, two older
    // The last input values acted on. They start at 0, which also stands for an input that was not
    // given, so a zero input leaves the init's constants in force.
    MYFLT lastFreq[3], lastDamp, lastShake, lastNum;
    // Control periods left until the shaking stops. It runs on below 0 afterwards, so only the
    // step onto 0 counts as the end.
    int32_t countdown;
    MYFLT ratchetPos, ratchetStep, totalEnergy;
    int32_t teeth;
    MYFLT dripBase;
};

// Drops the fraction and clamps to two billion either way before the cast, since converting an
// out-of-range double to int32_t is undefined. The negated test also sends NaN to the lower limit.
int32_t periods(double v)
{
    const double t = std::trunc(v);
    return !(t > -2.0e9) ? -2000000000 : (t > 2.0e9 ? 2000000000 : static_cast<int32_t>(t));
}

// Recomputes c0 alone; factor must already be set. The pole radius and the ringing y1 and y2 stay
// as they are, so it can be called in mid-sound.
void tune(QUAREL *q, Resonator &r, MYFLT freq)
{
    r.c0 = r.factor * std::cos(freq * q->tpidsr);
}

// Clears the filter memory so that a reused instance starts silent. tune comes last because it
// reads r.factor.
void set_resonator(QUAREL *q, Resonator &r, MYFLT freq, MYFLT factor, MYFLT c1, MYFLT gain = 1.0f)
{
    r.y1 = r.y2 = 0.0f;
    r.factor = factor;
    r.c1 = c1;
    r.freq = freq;
    r.gain = gain;
    tune(q, r, freq);
}

// The constants a model starts from, filled by position in each init: count, collision gain,
// per-sample sound decay, per-sample energy decay, and the base to which a damping input is added.
struct Model {
    MYFLT N, gain, soundDecay, systemDecay, dampBase;
};

// The shared part of every init: energy, levels, constants and countdown.
void common_init(QUAREL *q, Phisem *p, const Model &m, bool shakes = true)
{
    if (shakes) {
        // Amplitude relative to full scale sets the starting energy: half of full scale gives 100,
        // and ten times full scale reaches the cap of 2000.
        const MYFLT e = *p->amp / q->zeroDbfs * 200.0f;
        p->shakeEnergy = e > 2000.0f ? 2000.0f : e;
    } else {
        p->shakeEnergy = 0.0f;
    }
    p->soundLevel = 0.0f;
    p->numObjects = m.N;
    p->collGain = m.gain;
    p->soundDecay = m.soundDecay;
    p->systemDecay = m.systemDecay;
    p->dampBase = m.dampBase;
    p->out0 = p->out1 = p->out2 = 0.0f;
    p->lastFreq[0] = p->lastFreq[1] = p->lastFreq[2] = 0.0f;
    p->lastDamp = p->lastShake = p->lastNum = 0.0f;
    // The off time holds the note's duration while its init runs.
    const double off = p->h.instance ? p->h.instance->offtim : 0.0;
    // With kr = 100, an off time of 2 s and dettack 0.5, this is 200 - 50 = 150 periods. A result
    // of 0 or less, as when there is no instance and dettack isn't negative, means the countdown
    // never reports an end.
    p->countdown = periods(q->kr * off) - periods(q->kr * static_cast<double>(*p->dettack));
}

// Once per period: a release forces the countdown to its end; true when the
// countdown has just run out.
bool countdown_ends(Phisem *p, bool releaseShortens = true)
{
    // Setting 1 here lets the decrement below reach 0 in this same call. The test for a positive
    // count keeps a release from firing the end a second time.
    if (releaseShortens && p->countdown > 0 && p->h.instance && p->h.instance->releasing)
        p->countdown = 1;
    // The floor stops the count before a very long note could carry it past the int32_t minimum.
    if (p->countdown > -2000000000)
        p->countdown--;
    return p->countdown == 0;
}

// An infinite particle count is taken as the largest finite one: the
// collision gain ln(N) / N would be infinity over infinity.
MYFLT finite_count(MYFLT n)
{
    return n == std::numeric_limits<MYFLT>::infinity() ? std::numeric_limits<MYFLT>::max() : n;
}

// The system decay a damping input gives. Past 1 in size the shake energy
// would grow every sample until it overflows, so it holds at 1 (energy
// that never decays) or -1; a NaN damping keeps the energy too.
MYFLT damped_decay(MYFLT damp, MYFLT base)
{
    // For cabasa, with base 0.998, a damping of 0.5 gives 0.001 + 0.998 = 0.999, a slower loss of
    // energy than with the base alone.
    const MYFLT d = damp * 0.002f + base;
    // NaN fails every ordered comparison, so writing the test as !(d <= 1) sends it to the first
    // branch and yields 1.
    return !(d <= 1.0f) ? 1.0f : (d < -1.0f ? -1.0f : d);
}

// Applies the same ceiling of 2000 as the init: 1950 plus 100 gives 2000, not 2050.
MYFLT shake_add(MYFLT energy, MYFLT add)
{
    const MYFLT e = energy + add;
    return e > 2000.0f ? 2000.0f : e;
}

// ---- cabasa and crunch

int cabasaset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    common_init(q, p, {512.0f, 0.4873691f, 0.96f, 0.997f, 0.998f});
    p->resonators = 1;
    set_resonator(q, p->res[0], 3000.0f, -1.4f, 0.49f);
    return 0;
}

// Shares cabasa's perform routine; only the constants differ. The count of 7 makes collisions
// rare, and the pole radius of 0.95 rings longer than cabasa's 0.7.
int crunchset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    common_init(q, p, {7.0f, 5.5597429f, 0.95f, 0.99806f, 0.998f});
    p->resonators = 1;
    set_resonator(q, p->res[0], 800.0f, -1.9f, 0.9025f);
    return 0;
}

// Damping and shake inputs of the single-resonator models.
void damp_and_shake(QUAREL *q, Phisem *p)
{
    // The decay is rebuilt from dampBase each period, not from the current decay, so a held
    // damping input doesn't compound.
    if (*p->damp != 0.0f)
        p->systemDecay = damped_decay(*p->damp, p->dampBase);
    // Energy is added every period in proportion to ksmps, so the amount per second doesn't depend
    // on the block size. With ksmps = 10 and a shake of 0.01, each period adds 20.
    if (*p->shake_max != 0.0f)
        p->shakeEnergy = shake_add(p->shakeEnergy, static_cast<MYFLT>(q->ksmps) * *p->shake_max * 200.0f);
}

int cabasa(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    // lastNum starts at 0, so an omitted count keeps the init's count and gain.
    if (*p->num_objects != p->lastNum) {
        p->lastNum = *p->num_objects;
        // Rounds to the nearest whole count for positive input: 7.6 becomes 8.
        const MYFLT n = std::trunc(finite_count(*p->num_objects) + 0.5f);
        if (n != p->numObjects) {
            p->numObjects = n;
            // The guard keeps log away from 0 and below, where the old gain stays. For n = 256 the
            // gain is 4 * 40 / 256 = 0.625; for n = 1 it is 0, because ln(1) = 0.
            if (n > 0.0f)
                p->collGain = std::log(n) / 1.3862944f * 40.0f / n;
        }
    }
    damp_and_shake(q, p);
    // Runs after the shake input, so energy added in this period is wiped too. Only the energy is
    // cleared: the sound level and the resonator fade out by themselves.
    if (countdown_ends(p))
        p->shakeEnergy = 0.0f;
    const MYFLT scale = 0.0005f * q->zeroDbfs, N = p->numObjects, gain = p->collGain;
    const MYFLT sysDecay = p->systemDecay, sndDecay = p->soundDecay;
    Resonator &r = p->res[0];
    MYFLT energy = p->shakeEnergy, level = p->soundLevel, y1 = r.y1, y2 = r.y2;
    for (int i = 0; i < q->ksmps; i++) {
        // Both draws happen on every sample, in this order. Adding, dropping or swapping one
        // changes the shared random sequence, and so the rendered output.
        const int u = random_int(q, 1024);
        const MYFLT w = noise(q);
        energy *= sysDecay;
        // A collision occurs when u is below N: with N = 512, 512 of the 1025 outcomes pass, about
        // one sample in two. From N = 1025 up, every sample collides.
        if (static_cast<MYFLT>(u) < N)
            level += gain * energy;
        const MYFLT y = w * level - r.c0 * y1 - r.c1 * y2;
        // The difference from the previous output removes any constant offset. It must be taken
        // before y1 is overwritten.
        p->out[i] = (y - y1) * scale;
        y2 = y1;
        y1 = y;
        level *= sndDecay;
    }
    p->shakeEnergy = energy;
    p->soundLevel = level;
    r.y1 = y1;
    r.y2 = y2;
    return 0;
}

// ---- sekere, sandpaper and stix

int sekereset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    common_init(q, p, {64.0f, 1.2996509f, 0.96f, 0.999f, 0.998f});
    p->resonators = 1;
    set_resonator(q, p->res[0], 5500.0f, -1.2f, 0.36f);
    return 0;
}

int sandpaperset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    common_init(q, p, {128.0f, 0.0189532f, 0.999f, 0.999f, 0.998f});
    p->resonators = 1;
    set_resonator(q, p->res[0], 4500.0f, -1.2f, 0.36f);
    return 0;
}

int stixset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    common_init(q, p, {2.0f, 10.397207f, 0.96f, 0.998f, 0.998f});
    p->resonators = 1;
    set_resonator(q, p->res[0], 5500.0f, -1.2f, 0.36f);
    return 0;
}

int sekere(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    if (*p->num_objects != p->lastNum) {
        p->lastNum = *p->num_objects;
        const MYFLT num = finite_count(*p->num_objects);
        // Rounding only decides whether the count has changed; the unrounded value is stored.
        // After sekereset, 64.3 rounds to 64 and changes nothing, while 70.3 is kept as 70.3.
        if (std::trunc(num + 0.5f) != p->numObjects) {
            p->numObjects = num;
            if (p->numObjects >= 1.0f)
                p->collGain = std::log(p->numObjects) / 1.3862944f * 120.0f / p->numObjects;
        }
    }
    damp_and_shake(q, p);
    if (countdown_ends(p))
        p->shakeEnergy = 0.0f;
    const MYFLT scale = 0.0005f * q->zeroDbfs, N = p->numObjects, gain = p->collGain;
    Resonator &r = p->res[0];
    MYFLT energy = p->shakeEnergy, level = p->soundLevel, y1 = r.y1, y2 = r.y2;
    MYFLT o0 = p->out0, o1 = p->out1, o2 = p->out2;
    for (int i = 0; i < q->ksmps; i++) {
        const int u = random_int(q, 1024);
        const MYFLT w = noise(q);
        energy *= p->systemDecay;
        if (static_cast<MYFLT>(u) < N)
            level += gain * energy;
        const MYFLT y = w * level - r.c0 * y1 - r.c1 * y2;
        o2 = o1;
        o1 = o0;
        // Takes the resonator's previous output, since y isn't stored yet. The sample sent out is
        // thus y1 minus its value two samples earlier, which cancels a constant offset and also
        // the Nyquist frequency.
        o0 = y1;
        p->out[i] = (o0 - o2) * scale;
        y2 = y1;
        y1 = y;
        level *= p->soundDecay;
    }
    p->shakeEnergy = energy;
    p->soundLevel = level;
    r.y1 = y1;
    r.y2 = y2;
    // Kept across periods so that the two-sample difference has no jump at a block edge.
    p->out0 = o0, p->out1 = o1, p->out2 = o2;
    return 0;
}

// ---- the models with frequency inputs

// Count, damping, shake and frequency inputs of tambourine, bamboo,
// dripwater and sleighbells; the count sets the gain only where `gainOf`
// is given.
void read_inputs(QUAREL *q, Phisem *p, MYFLT (*gainOf)(MYFLT))
{
    const MYFLT num = *p->num_objects;
    if (num != 0.0f && num != p->numObjects) {
        // Counts below 1, negative ones included, become 1, which keeps gain formulas that divide
        // by the count away from zero.
        p->numObjects = num < 1.0f ? 1.0f : num;
        if (gainOf)
            p->collGain = gainOf(p->numObjects);
    }
    if (*p->damp != 0.0f && *p->damp != p->lastDamp) {
        p->lastDamp = *p->damp;
        p->systemDecay = damped_decay(*p->damp, p->dampBase);
    }
    // Unlike damp_and_shake, this adds energy once per new value. A shake of 0.5 adds 100; going
    // to 0 and back to 0.5 adds nothing, because lastShake still holds 0.5.
    if (*p->shake_max != 0.0f && *p->shake_max != p->lastShake) {
        p->lastShake = *p->shake_max;
        p->shakeEnergy = shake_add(p->shakeEnergy, *p->shake_max * 200.0f);
    }
    MYFLT *freqs[3] = {p->freq, p->freq1, p->freq2};
    for (int k = 0; k < 3; k++) {
        const MYFLT f = *freqs[k];
        // A new frequency replaces both the base and c0, so later random detuning is centred on
        // it. Only the first three resonators have inputs; the last two of sleighbells keep their
        // init frequencies.
        if (f != 0.0f && f != p->lastFreq[k]) {
            p->lastFreq[k] = f;
            p->res[k].freq = f;
            tune(q, p->res[k], f);
        }
    }
}

int tambourineset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    common_init(q, p, {32.0f, 0.75f, 0.95f, 0.9985f, 0.9985f});
    p->resonators = 3;
    set_resonator(q, p->res[0], 2300.0f, -1.92f, 0.9216f, 0.0541521f);
    set_resonator(q, p->res[1], 5600.0f, -1.98f, 0.9801f, 0.433217f);
    set_resonator(q, p->res[2], 8100.0f, -1.98f, 0.9801f, 0.5415213f);
    return 0;
}

int tambourine(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    // The same rule gives the init's gain: 24 / 32 = 0.75.
    read_inputs(q, p, [](MYFLT n) { return 24.0f / n; });
    if (countdown_ends(p))
        p->shakeEnergy = 0.0f;
    const MYFLT scale = 0.0009f * q->zeroDbfs;
    Resonator *r = p->res;
    MYFLT energy = p->shakeEnergy, level = p->soundLevel, o0 = p->out0, o1 = p->out1, o2 = p->out2;
    for (int i = 0; i < q->ksmps; i++) {
        const int u = random_int(q, 1024);
        energy *= p->systemDecay;
        if (static_cast<MYFLT>(u) < p->numObjects) {
            level += p->collGain * energy;
            // Each collision moves the upper two resonators within 5 percent of their base, 5600
            // giving 5320 to 5880, and they hold that tuning until the next one. The lowest stays
            // fixed.
            tune(q, r[1], r[1].freq * (1.0f + 0.05f * noise(q)));
            tune(q, r[2], r[2].freq * (1.0f + 0.05f * noise(q)));
        }
        const MYFLT x = noise(q) * level;
        o2 = o1;
        o1 = o0;
        // Sums the outputs of the previous sample, so it has to come before the loop that updates
        // them.
        o0 = r[0].gain * r[0].y1 + r[1].gain * r[1].y1 + r[2].gain * r[2].y1;
        for (int k = 0; k < 3; k++) {
            const MYFLT y = x - r[k].c0 * r[k].y1 - r[k].c1 * r[k].y2;
            r[k].y2 = r[k].y1;
            r[k].y1 = y;
        }
        p->out[i] = (o0 - o2) * scale;
        level *= p->soundDecay;
    }
    p->shakeEnergy = energy;
    p->soundLevel = level;
    p->out0 = o0, p->out1 = o1, p->out2 = o2;
    return 0;
}

// A count of 1.25 lets u = 0 and u = 1 pass, so 2 of 1025 samples on average start a knock.
int bambooset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    common_init(q, p, {1.25f, 0.3570297f, 0.95f, 0.9999f, 0.9999f});
    p->resonators = 3;
    set_resonator(q, p->res[0], 2800.0f, -1.99f, 0.990025f);
    set_resonator(q, p->res[1], 2240.0f, -1.99f, 0.990025f);
    set_resonator(q, p->res[2], 3360.0002f, -1.99f, 0.990025f);
    return 0;
}

int bamboo(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    read_inputs(q, p, nullptr);
    if (countdown_ends(p))
        p->shakeEnergy = 0.0f;
    // The collision gain is applied here at the output, not to the level. It stays at its init
    // value because read_inputs gets no gain rule.
    const MYFLT scale = p->collGain * 0.00051f * q->zeroDbfs;
    Resonator *r = p->res;
    MYFLT energy = p->shakeEnergy, level = p->soundLevel;
    for (int i = 0; i < q->ksmps; i++) {
        const int u = random_int(q, 1024);
        energy *= p->systemDecay;
        if (static_cast<MYFLT>(u) < p->numObjects) {
            level += energy;
            for (int k = 0; k < 3; k++)
                tune(q, r[k], r[k].freq * (1.0f + 0.2f * noise(q)));
        }
        const MYFLT x = noise(q) * level;
        const MYFLT sum = r[0].y1 + r[1].y1 + r[2].y1;
        for (int k = 0; k < 3; k++) {
            const MYFLT y = x - r[k].c0 * r[k].y1 - r[k].c1 * r[k].y2;
            r[k].y2 = r[k].y1;
            r[k].y1 = y;
        }
        p->out[i] = sum * scale;
        level *= p->soundDecay;
    }
    p->shakeEnergy = energy;
    p->soundLevel = level;
    return 0;
}

int dripwaterset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    common_init(q, p, {10.0f, 0.2302585f, 0.95f, 0.996f, 0.996f});
    p->resonators = 3;
    set_resonator(q, p->res[0], 450.0f, -1.997f, 0.9970022f, 0.2302585f);
    set_resonator(q, p->res[1], 600.0f, -1.997f, 0.9970022f, 0.2302585f);
    set_resonator(q, p->res[2], 750.0f, -1.997f, 0.9970022f, 0.2302585f);
    p->dripBase = 600.0f;
    return 0;
}

int dripwater(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    read_inputs(q, p, nullptr);
    // Reads the stored input, not res[1].freq, because drops and the upward glide overwrite that
    // frequency.
    if (p->lastFreq[1] != 0.0f)
        p->dripBase = p->lastFreq[1];
    // With false, a release doesn't cut the countdown short, so drops go on until it runs out by
    // itself.
    if (countdown_ends(p, false))
        p->shakeEnergy = 0.0f;
    const MYFLT scale = 0.005f * q->zeroDbfs;
    Resonator *r = p->res;
    MYFLT energy = p->shakeEnergy, level = p->soundLevel, o0 = p->out0, o1 = p->out1, o2 = p->out2;
    static const MYFLT factor[4] = {0.75f, 1.0f, 1.25f, 1.25f};
    for (int i = 0; i < q->ksmps; i++) {
        energy *= p->systemDecay;
        // With a count of 10, 10 of 32768 outcomes start a drop, roughly 13 a second at 44100
        // samples per second.
        if (static_cast<MYFLT>(random_int(q, 32767)) < p->numObjects) {
            // A drop sets the level afresh instead of adding to it, so drops close together don't
            // build up.
            level = energy;
            const int k = random_int(q, 3);
            // Values 2 and 3 both pick the third resonator, which is therefore struck twice as
            // often as either of the others.
            Resonator &d = r[k < 2 ? k : 2];
            // With a base of 600 and k = 0 the drop lands between 300 and 600. The glide below
            // then starts from this new frequency.
            d.freq = p->dripBase * (factor[k] + 0.25f * noise(q));
            d.gain = std::fabs(noise(q));
            tune(q, d, d.freq);
        }
        MYFLT sum = 0.0f;
        for (int k = 0; k < 3; k++) {
            r[k].gain *= 0.9985f;
            // The pitch rises only while the drop is audible. From a gain of 1 that takes about
            // 4600 samples and raises the frequency about 1.58 times; without the test it would
            // climb without end.
            if (r[k].gain > 0.001f) {
                r[k].freq *= 1.0001f;
                tune(q, r[k], r[k].freq);
            }
        }
        level *= p->soundDecay;
        const MYFLT x = noise(q) * level;
        for (int k = 0; k < 3; k++) {
            // The gain weighs the input here and the output below, so a fading drop falls off
            // faster than its gain alone.
            const MYFLT y = r[k].gain * x - r[k].c0 * r[k].y1 - r[k].c1 * r[k].y2;
            r[k].y2 = r[k].y1;
            r[k].y1 = y;
            sum += r[k].gain * y;
        }
        o2 = o1;
        o1 = o0;
        o0 = 4.0f * sum;
        p->out[i] = (o2 - o0) * scale;
    }
    p->shakeEnergy = energy;
    p->soundLevel = level;
    p->out0 = o0, p->out1 = o1, p->out2 = o2;
    return 0;
}

int sleighset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    common_init(q, p, {32.0f, 0.1083042f, 0.97f, 0.9994f, 0.9994f});
    p->resonators = 5;
    const MYFLT freqs[5] = {2500.0f, 5300.0f, 6500.0f, 8300.0f, 9800.0f};
    for (int k = 0; k < 5; k++)
        set_resonator(q, p->res[k], freqs[k], -1.98f, 0.9801f);
    return 0;
}

int sleighbells(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    read_inputs(q, p, nullptr);
    if (countdown_ends(p))
        p->shakeEnergy = 0.0f;
    const MYFLT scale = 0.001f * q->zeroDbfs;
    // Input weights that make the two highest resonators quieter.
    static const MYFLT share[5] = {1.0f, 1.0f, 1.0f, 0.5f, 0.3f};
    Resonator *r = p->res;
    MYFLT energy = p->shakeEnergy, level = p->soundLevel, o0 = p->out0, o1 = p->out1, o2 = p->out2;
    for (int i = 0; i < q->ksmps; i++) {
        const int u = random_int(q, 1024);
        energy *= p->systemDecay;
        if (static_cast<MYFLT>(u) < p->numObjects) {
            level += p->collGain * energy;
            // All five shift by up to 3 percent per collision, 2500 giving 2425 to 2575, always
            // from the unchanged base frequency.
            for (int k = 0; k < 5; k++)
                tune(q, r[k], r[k].freq * (1.0f + 0.03f * noise(q)));
        }
        const MYFLT x = noise(q) * level;
        o2 = o1;
        o1 = o0;
        o0 = r[0].y1 + r[1].y1 + r[2].y1 + r[3].y1 + r[4].y1;
        for (int k = 0; k < 5; k++) {
            const MYFLT y = share[k] * x - r[k].c0 * r[k].y1 - r[k].c1 * r[k].y2;
            r[k].y2 = r[k].y1;
            r[k].y1 = y;
        }
        p->out[i] = (o2 - o0) * scale;
        level *= p->soundDecay;
    }
    p->shakeEnergy = energy;
    p->soundLevel = level;
    p->out0 = o0, p->out1 = o1, p->out2 = o2;
    return 0;
}

// ---- guiro

int guiroset(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    // No shake energy is set, because the ratchet drives this model. soundDecay is used as in the
    // others.
    common_init(q, p, {128.0f, 0.3790649f, 0.95f, 1.0f, 1.0f}, false);
    p->resonators = 2;
    set_resonator(q, p->res[0], 2500.0f, -1.94f, 0.9409f, 0.3790649f);
    set_resonator(q, p->res[1], 4000.0f, -1.94f, 0.9409f, 0.3790649f);
    // Starting at 0 makes the first sample step below zero, which begins the first sweep at once
    // and uses up one of the 11 teeth.
    p->ratchetPos = 0.0f;
    p->ratchetStep = 0.0005f;
    p->teeth = 11;
    p->totalEnergy = 0.0f;
    return 0;
}

int guiro(QUAREL *q, void *data)
{
    auto *p = static_cast<Phisem *>(data);
    const MYFLT num = finite_count(*p->num_objects);
    if (num != 0.0f && std::trunc(num + 0.5f) != p->numObjects) {
        p->numObjects = num < 1.0f ? 1.0f : num;
        // A count of 128 gives 10 * ln(128) / 128 = 0.379, the gain set at init.
        p->res[0].gain = p->res[1].gain = 10.0f * std::log(p->numObjects) / p->numObjects;
    }
    MYFLT *freqs[2] = {p->freq, p->freq1};
    for (int k = 0; k < 2; k++) {
        const MYFLT f = *freqs[k];
        if (f != 0.0f && f != p->lastFreq[k]) {
            p->lastFreq[k] = f;
            p->res[k].freq = f;
            tune(q, p->res[k], f);
        }
    }
    // Having no teeth left silences the output from this period on, with no ring-out, since the
    // resonators run only while teeth remain.
    if (countdown_ends(p))
        p->teeth = 0;
    // Read every period, so amplitude changes are heard during the note; the shaken models use it
    // only at init, to set the energy.
    const MYFLT amp = *p->amp * 1.33f;
    Resonator *r = p->res;
    MYFLT level = p->soundLevel, o0 = p->out0, o1 = p->out1, o2 = p->out2;
    for (int i = 0; i < q->ksmps; i++) {
        MYFLT sample = 0.0f;
        if (p->teeth > 0) {
            // totalEnergy holds the last position, so each step takes 0.2 percent of it plus
            // 0.0005. A sweep from 1 to below 0 lasts about 804 samples, slowing as it falls.
            p->ratchetPos -= p->totalEnergy * 0.002f + p->ratchetStep;
            if (p->ratchetPos < 0.0f) {
                p->ratchetPos = 1.0f;
                p->teeth--;
            }
            const MYFLT pos = p->ratchetPos;
            p->totalEnergy = pos;
            // Collisions early in a sweep are the strongest: position 1 adds 512, position 0.5
            // adds 128.
            if (static_cast<MYFLT>(random_int(q, 1024)) < p->numObjects)
                level += 512.0f * pos * pos;
            const MYFLT x = level * noise(q) * pos;
            level *= p->soundDecay;
            o2 = o1;
            o1 = o0;
            o0 = r[0].gain * r[0].y1 + r[1].gain * r[1].y1;
            for (int k = 0; k < 2; k++) {
                const MYFLT y = x - r[k].c0 * r[k].y1 - r[k].c1 * r[k].y2;
                r[k].y2 = r[k].y1;
                r[k].y1 = y;
            }
            sample = (o0 - o2) * 0.0001f;
        }
        p->out[i] = sample * amp;
    }
    p->soundLevel = level;
    p->out0 = o0, p->out1 = o1, p->out2 = o2;
    return 0;
}

using namespace quarel::row_flags;
constexpr auto &row = quarel::opcode_row;

// Every row allocates a full Phisem and pairs an init with a perform routine. crunch runs cabasa's
// routine, and sandpaper and stix run sekere's, so an edit to either routine changes several
// opcodes.
OpcodeEntry phisem_rows[] = {
    row("cabasa", sizeof(Phisem), kInitAudio, "a", "iiooo", cabasaset, nullptr, cabasa),
    row("crunch", sizeof(Phisem), kInitAudio, "a", "iiooo", crunchset, nullptr, cabasa),
    row("sekere", sizeof(Phisem), kInitAudio, "a", "iiooo", sekereset, nullptr, sekere),
    row("sandpaper", sizeof(Phisem), kInitAudio, "a", "iiooo", sandpaperset, nullptr, sekere),
    row("stix", sizeof(Phisem), kInitAudio, "a", "iiooo", stixset, nullptr, sekere),
    row("guiro", sizeof(Phisem), kInitAudio, "a", "kiooooo", guiroset, nullptr, guiro),
    row("tambourine", sizeof(Phisem), kInitAudio, "a", "kioooooo", tambourineset, nullptr, tambourine),
    row("bamboo", sizeof(Phisem), kInitAudio, "a", "kioooooo", bambooset, nullptr, bamboo),
    row("dripwater", sizeof(Phisem), kInitAudio, "a", "kioooooo", dripwaterset, nullptr, dripwater),
    row("sleighbells", sizeof(Phisem), kInitAudio, "a", "kioooooo", sleighset, nullptr, sleighbells),
};

}  // namespace

extern "C" long phisem_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(phisem_rows, rows);
}
