// Break-beat cutting of a live input (bbcutm, bbcuts): phrases of bars cut
// into odd-length blocks of units, repeated, with occasional stutters.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Rounding of every count: away from zero, ties up for positive values.
int nearest(double x)
{
    // NaN becomes zero, and the clamp keeps the casts below within int range.
    x = x == x ? std::clamp(x, -2e9, 2e9) : 0.0;
    return x > 0 ? static_cast<int>(x + 0.500001) : static_cast<int>(x - 0.5);
}

float draw(QUAREL *q)
{
    // The seed belongs to the engine, so instances share one sequence and an extra draw anywhere
    // shifts the rest.
    return static_cast<float>(quarelRand31(&q->randSeed1) - 1) / 2147483648.0f;
}

float random_real(QUAREL *q, float a, float b) { return a + (b - a) * draw(q); }
// Rounding gives the two end values half the chance of an inner one: from 1 to 3, 1 and 3 come up
// a quarter of the time each and 2 half the time.
int random_int(QUAREL *q, int a, int b)
{
    return nearest(static_cast<float>(a) + static_cast<float>(b - a) * draw(q));
}

// The cutting schedule, shared by the mono and stereo opcodes. A phrase has totalunits units and
// is filled with cuts; a cut is played `repeats` times, the first time live and then from the
// buffer.
struct Cutter {
    int subdiv, phrasebars, numrepeats, stutterspeed;
    int samplesperunit;
    int envchoice, envsize;
    int phrasebarsnow, totalunits;
    // Kept as floats because a stutter moves through the phrase in fractions of a unit.
    float unitsdone, unitsleft, unitblock;
    int repeats, repeatsdone;
    bool stutter;
    int cutlength, pos;
    AuxChunk buffer;
    // One bar of frames, the most a cut can record.
    int32_t bufferFrames;
};

struct BbcutM {
    OpcodeInstanceHeader h;
    MYFLT *aout, *ain, *bps, *subdiv, *barlength, *phrasebars, *numrepeats, *stutterspeed,
        *stutterchance, *envchoice;
    Cutter c;
};

struct BbcutS {
    OpcodeInstanceHeader h;
    MYFLT *aout1, *aout2, *ain1, *ain2, *bps, *subdiv, *barlength, *phrasebars, *numrepeats,
        *stutterspeed, *stutterchance, *envchoice;
    Cutter c;
};

int cutter_init(QUAREL *q, Cutter &c, const char *name, int channels, MYFLT bps, MYFLT subdiv,
                MYFLT barlength, MYFLT phrasebars, MYFLT numrepeats, MYFLT stutterspeed,
                MYFLT envchoice)
{
    const int units = nearest(subdiv), speed = nearest(stutterspeed);
    // next_cut halves the subdivision to choose block sizes and needs at least one unit in the
    // half.
    if (units < 2)
        return quarel::init_error(q, Str("%s: at least 2 subdivisions per bar are needed"), name);
    if (speed < 1)
        return quarel::init_error(q, Str("%s: stutter speed must be at least 1"), name);
    const double bar = static_cast<double>(q->sr) * barlength / bps;
    // A zero or NaN tempo makes bar infinite or NaN, and the negated tests refuse both. The upper
    // limit lets bar fit an int32_t.
    if (!(bps > 0.0f) || !(barlength > 0.0f) || !(bar >= 1.0 && bar < 1e9))
        return quarel::init_error(q, Str("%s: tempo and bar length must give a bar of samples"), name);
    c.phrasebarsnow = 0;
    // Zero units done out of zero makes next_cut start a phrase at the first sample.
    c.unitsdone = 0.0f;
    c.totalunits = 0;
    c.unitblock = 0.0f;
    c.repeats = c.repeatsdone = 0;
    c.stutter = false;
    const int32_t frames = static_cast<int32_t>(bar);
    const size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(channels) * sizeof(MYFLT);
    // Old contents need no clearing: a repeat reads just the positions its first pass has written.
    if (!c.buffer.auxp || c.buffer.size < bytes)
        quarelAuxAlloc(q, bytes, &c.buffer);
    c.bufferFrames = frames;
    c.pos = 0;
    c.subdiv = units;
    c.phrasebars = nearest(phrasebars);
    c.numrepeats = nearest(numrepeats);
    c.stutterspeed = speed;
    // At 44100 Hz, 2 beats a second, 4 beats a bar and 16 subdivisions, this is 44100 * 0.5 * 0.25
    // = 5512.5, rounded to 5513.
    c.samplesperunit = nearest(static_cast<double>(q->sr) * (1.0 / bps) * (barlength / static_cast<double>(units)));
    c.envchoice = nearest(envchoice);
    c.envsize = c.envchoice != 0 ? 64 : 0;
    return 0;
}

// Starts the next phrase or cut when due; called before every sample.
void next_cut(QUAREL *q, Cutter &c, float stutterchance)
{
    // The small tolerance absorbs rounding from adding up fractional stutter units.
    if (c.unitsdone + 0.000001f >= static_cast<float>(c.totalunits)) {
        c.phrasebarsnow = random_int(q, 1, c.phrasebars);
        // Multiplied in 64 bits and capped at 2^30, since both factors may be near two billion.
        c.totalunits = static_cast<int>(std::min<int64_t>(
            static_cast<int64_t>(c.phrasebarsnow) * c.subdiv, int64_t{1} << 30));
        c.unitsdone = 0.0f;
        c.unitsleft = static_cast<float>(c.totalunits);
        // With zero repeats the test below falls through and picks a cut at once.
        c.repeats = c.repeatsdone = 0;
        c.stutter = false;
    }
    if (c.repeatsdone < c.repeats)
        return;
    c.repeatsdone = 0;
    const float r = random_real(q, 0.0f, 1.0f);
    // A stutter needs less than half a bar left in the phrase: with 8 subdivisions, fewer than 4
    // units.
    if (r < stutterchance && static_cast<float>(c.subdiv / 2) > c.unitsleft) {
        // Fills the rest of the phrase with slices of 1 / stutterspeed unit. Three units left at
        // speed 4 make 12 repeats of a quarter unit.
        c.repeats = nearest(c.unitsleft * static_cast<float>(c.stutterspeed));
        c.unitblock = 1.0f / static_cast<float>(c.stutterspeed);
        c.stutter = true;
    } else {
        // Makes 2 * odd + 1 the largest odd number not above half a bar. For 16 subdivisions m is
        // 8 and odd is 3, so the block is 1, 3, 5 or 7.
        const int m = c.subdiv / 2;
        const int odd = m % 2 ? (m - 1) / 2 : (m - 2) / 2;
        int block = 2 * random_int(q, 0, odd) + 1;
        // With 4 units left, a block of 7 loses 2 * ((7 - 4 + 1) / 2) = 4 and becomes 3.
        const int L = nearest(c.unitsleft);
        // The largest odd step of two below the block that fits, at once: the
        // block may be a billion units long.
        if (block > L)
            block = static_cast<int>(int64_t{block} - 2 * ((int64_t{block} - L + 1) / 2));
        const int D = nearest(c.unitsdone);
        // numrepeats counts passes beyond the first, hence the one added.
        c.repeats = random_int(q, 1, c.numrepeats + 1);
        // As many repeats as fit in what is left, found at once: there may be
        // a billion of them. Below two, one pass of what is left.
        if (static_cast<int64_t>(D) + static_cast<int64_t>(c.repeats) * block > c.totalunits) {
            // With 16 units in the phrase and 9 done, four passes of 3 do not fit; 7 / 3 leaves
            // two. A block of 5 would fit once, so a single pass takes all 7 units and ends the
            // phrase.
            const int64_t fit = block > 0 ? (int64_t{c.totalunits} - D) / block : 0;
            if (fit >= 2) {
                c.repeats = static_cast<int>(fit);
            } else {
                c.repeats = 1;
                block = L;
            }
        }
        c.unitblock = static_cast<float>(block);
    }
    c.cutlength = nearest(c.unitblock * static_cast<float>(c.samplesperunit));
    c.pos = 0;
    // Short cuts get a fade of a quarter of their length, so a cut of 200 samples fades over 50 at
    // either end.
    if (c.envchoice == 1 && c.cutlength <= 255)
        c.envsize = c.cutlength / 4;
}

// Fade of the first pass at the current position.
float fade(const Cutter &c)
{
    if (c.envsize <= 0)
        return 1.0f;
    // Both slopes follow (e^x - 1) / (e - 1), which goes from 0 to 1 as x does.
    const double len = c.envsize;
    // Tested first, so the fade-out wins where the two would overlap in a short cut.
    if (c.pos >= c.cutlength - c.envsize)
        return static_cast<float>((std::exp((c.cutlength - c.pos) / len) - 1.0) / 1.7182819);
    if (c.pos < c.envsize)
        return static_cast<float>((std::exp(c.pos / len) - 1.0) / 1.7182819);
    return 1.0f;
}

void advance(Cutter &c)
{
    // The position is raised before the test, so even a cut of length zero uses up one sample and
    // the schedule moves on.
    if (++c.pos >= c.cutlength) {
        c.repeatsdone++;
        c.pos = 0;
        c.unitsdone += c.unitblock;
        c.unitsleft = static_cast<float>(c.totalunits) - c.unitsdone;
        // The last stutter slice is booked as whatever remains, so unitsdone lands on the phrase's
        // end despite rounding. Its length in samples stays that of the other slices.
        if (c.stutter && c.repeatsdone == c.repeats - 1)
            c.unitblock = c.unitsleft;
    }
}

int bbcutm_init(QUAREL *q, void *data)
{
    auto *p = static_cast<BbcutM *>(data);
    return cutter_init(q, p->c, "bbcutm", 1, *p->bps, *p->subdiv, *p->barlength, *p->phrasebars,
                       *p->numrepeats, *p->stutterspeed, *p->envchoice);
}

int bbcuts_init(QUAREL *q, void *data)
{
    auto *p = static_cast<BbcutS *>(data);
    return cutter_init(q, p->c, "bbcuts", 2, *p->bps, *p->subdiv, *p->barlength, *p->phrasebars,
                       *p->numrepeats, *p->stutterspeed, *p->envchoice);
}

// Per sample: next_cut settles what to play, the sample is made, then advance moves on. fade and
// the buffer index rely on the position next_cut leaves.
int bbcutm(QUAREL *q, void *data)
{
    auto *p = static_cast<BbcutM *>(data);
    Cutter &c = p->c;
    if (!c.buffer.auxp)
        return quarel::perf_error(q, "%s", Str("bbcutm: not initialised"));
    MYFLT *buf = static_cast<MYFLT *>(c.buffer.auxp);
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        next_cut(q, c, *p->stutterchance);
        const bool inside = c.pos < c.bufferFrames;
        if (c.repeatsdone == 0) {
            // The faded value is what gets stored, so repeats carry the fade without computing it
            // again.
            const float v = p->ain[i] * fade(c);
            p->aout[i] = v;
            if (c.repeats > 1 && inside)
                buf[c.pos] = v;
        } else {
            // Positions beyond the recorded bar repeat as silence.
            p->aout[i] = inside ? buf[c.pos] : 0.0f;
        }
        advance(c);
    }
    return 0;
}

// Both channels follow one schedule and one fade, which keeps them in step; the buffer holds them
// interleaved.
int bbcuts(QUAREL *q, void *data)
{
    auto *p = static_cast<BbcutS *>(data);
    Cutter &c = p->c;
    if (!c.buffer.auxp)
        return quarel::perf_error(q, "%s", Str("bbcuts: not initialised"));
    MYFLT *buf = static_cast<MYFLT *>(c.buffer.auxp);
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        next_cut(q, c, *p->stutterchance);
        const bool inside = c.pos < c.bufferFrames;
        if (c.repeatsdone == 0) {
            const float e = fade(c);
            // Both inputs are read before either output is written, so an output may share a
            // variable with an input.
            const float l = p->ain1[i] * e, r = p->ain2[i] * e;
            p->aout1[i] = l;
            p->aout2[i] = r;
            if (c.repeats > 1 && inside) {
                buf[2 * c.pos] = l;
                buf[2 * c.pos + 1] = r;
            }
        } else {
            p->aout1[i] = inside ? buf[2 * c.pos] : 0.0f;
            p->aout2[i] = inside ? buf[2 * c.pos + 1] : 0.0f;
        }
        advance(c);
    }
    return 0;
}

using namespace quarel::row_flags;

OpcodeEntry bbcut_rows[] = {
    quarel::opcode_row("bbcutm", sizeof(BbcutM), kInitAudio, "a", "aiiiiipop", bbcutm_init,
                       nullptr, bbcutm),
    quarel::opcode_row("bbcuts", sizeof(BbcutS), kInitAudio, "aa", "aaiiiiipop", bbcuts_init,
                       nullptr, bbcuts),
};

}  // namespace

int bbcut_init_(QUAREL *q)
{
    return quarel::append_rows(q, bbcut_rows);
}
