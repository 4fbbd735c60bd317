// Pink and coloured noise. The pink generator runs its own 32-bit
// congruential generator so that a seed repeats its noise exactly; the
// coloured one draws on the engine's shared 31-bit generator.
#include "opcodes/analysis/coloured_noise.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <bit>
#include <cmath>

namespace {

using quarel::init_error;

// Fills audio blocks with pink or coloured noise. pinkset checks the arguments, picks one of three
// methods and readies its state; pinkish then switches on the stored method, either summing random
// rows or running white input through parallel one-pole filters. varicolset and varicol do the
// same for a single one-pole filter whose gains follow beta. The perform loops work on local
// copies of the running state and write it back at the end, so consecutive blocks join without a
// break.
constexpr int kDefaultRows = 20;
constexpr int kMaxRows = 32;
// Beta at ±1 would make the output scale or the noise gain infinite or
// imaginary; this keeps the filter stable and its gains finite.
constexpr float kBetaLimit = 0.9999f;

// One draw: 25 significant bits of the advanced seed, sign kept.
inline int32_t draw(uint32_t &seed)
{
    seed = seed * 196314165u + 907633515u;
    // Dropping the 7 low bits leaves values from -16777216 to 16777215, small enough for 33 of
    // them to add up inside 32 bits.
    return static_cast<int32_t>(seed) >> 7;
}

void gardner_init(QUAREL *q, PinkishState *p)
{
    const MYFLT bands = *p->bandCount;
    if (bands >= 4.0f && bands <= 32.0f) {
        p->rowCount = static_cast<int32_t>(bands);
    } else {
        // A NaN fails the range test and lands here too. Zero picks the default without a warning.
        p->rowCount = kDefaultRows;
        if (bands != 0.0f)
            quarelWarning(q, Str("pinkish: Gardner method requires 4-%d bands. Default %ld substituted for %d.\n"),
                          kMaxRows, static_cast<long>(kDefaultRows),
                          static_cast<int>(std::fmax(-2147483648.0, std::fmin(2147483647.0, bands))));
    }
    // A fraction is spread over 31 bits, so 0.5 gives 1073741824. The step through int64_t lets a
    // negative seed wrap into uint32_t; casting a negative double straight to unsigned would be
    // undefined.
    const double s = *p->seed;
    uint32_t seed;
    if (s == 0.0)
        seed = quarelGetRandomSeedFromTime();
    else if (s > -1.0 && s < 1.0)
        seed = static_cast<uint32_t>(static_cast<int64_t>(s * 2147483648.0));
    else if (std::isfinite(s) && std::fabs(s) < 9.2e18)
        seed = static_cast<uint32_t>(static_cast<int64_t>(s));
    else
        seed = 0;
    p->rowIndex = 0;
    // The index counts modulo 2^rowCount: 4 rows give mask 15. Shifting a 32-bit one by 32 is
    // undefined, hence the separate case for 32 rows.
    p->rowIndexMask = p->rowCount == kMaxRows ? -1 : static_cast<int32_t>((1u << p->rowCount) - 1);
    // With 20 rows the divisor is 50 * 2^22, so a single full-scale draw of 2^24 adds 0.08 to the
    // output.
    p->scale = 1.0f / (static_cast<float>(p->rowCount + 30) * 4194304.0f);
    int32_t sum = 0;
    for (int i = 0; i < p->rowCount; i++) {
        p->rows[i] = draw(seed);
        sum += p->rows[i];
    }
    // From here on runningSum must equal the sum of the rows in use, because gardner_perf only
    // corrects it by the row it replaces.
    p->runningSum = sum;
    p->generatorSeed = static_cast<int32_t>(seed);
}

void gardner_perf(QUAREL *q, PinkishState *p)
{
    MYFLT *out = p->out;
    const MYFLT *amp = p->input;
    const int step = p->amplitudeStep;
    uint32_t seed = static_cast<uint32_t>(p->generatorSeed);
    uint32_t index = static_cast<uint32_t>(p->rowIndex);
    const uint32_t mask = static_cast<uint32_t>(p->rowIndexMask);
    int32_t sum = p->runningSum;
    const float scale = p->scale;
    // The sums stay within 33 draws of 25 bits; unsigned arithmetic keeps
    // them defined whatever the rows hold.
    for (int i = 0; i < q->ksmps; i++) {
        index = (index + 1) & mask;
        // The trailing zeros of the index choose the row: 12 is binary 1100 and renews row 2. Row
        // 0 therefore changes every second sample, row 1 every fourth, and so on. Index 0 has no
        // set bit and would give row 32, so it renews none.
        if (index != 0) {
            int n = std::countr_zero(index);
            int32_t fresh = draw(seed);
            sum = static_cast<int32_t>(static_cast<uint32_t>(sum) - static_cast<uint32_t>(p->rows[n]) +
                                       static_cast<uint32_t>(fresh));
            p->rows[n] = fresh;
        }
        int32_t w = draw(seed);
        int32_t total = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(w));
        out[i] = *amp * static_cast<float>(total) * scale;
        amp += step;
    }
    p->generatorSeed = static_cast<int32_t>(seed);
    p->rowIndex = static_cast<int32_t>(index);
    p->runningSum = sum;
}

void seven_filters(QUAREL *q, PinkishState *p)
{
    double b0 = p->filterState[0], b1 = p->filterState[1], b2 = p->filterState[2],
           b3 = p->filterState[3], b4 = p->filterState[4], b5 = p->filterState[5],
           b6 = p->filterState[6];
    const MYFLT *in = p->input;
    MYFLT *out = p->out;
    for (int i = 0; i < q->ksmps; i++) {
        double w = in[i];
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        out[i] = static_cast<MYFLT>((b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * 0.11);
        // Set after the output is formed, so b6 adds the previous sample's input to the next one.
        b6 = w * 0.115926;
    }
    double *s = p->filterState;
    s[0] = b0, s[1] = b1, s[2] = b2, s[3] = b3, s[4] = b4, s[5] = b5, s[6] = b6;
}

void three_filters(QUAREL *q, PinkishState *p)
{
    // Only the first three of the seven states are used here; pinkset still clears them all.
    double b0 = p->filterState[0], b1 = p->filterState[1], b2 = p->filterState[2];
    const MYFLT *in = p->input;
    MYFLT *out = p->out;
    for (int i = 0; i < q->ksmps; i++) {
        double w = in[i];
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        out[i] = static_cast<MYFLT>((b0 + b1 + b2 + w * 0.1848) * 0.11);
    }
    p->filterState[0] = b0, p->filterState[1] = b1, p->filterState[2] = b2;
}

float limited_beta(MYFLT beta)
{
    // The negated test also sends a NaN to the lower limit.
    if (!(beta > -kBetaLimit))
        return -kBetaLimit;
    return beta < kBetaLimit ? beta : kBetaLimit;
}

void set_gains(VaricolState *p, MYFLT beta)
{
    // The raw beta is kept, not the limited one, so that varicol sees no change while beta stays
    // at, say, 1. For beta 0.6 the gains come out as 0.8 and about 0.49.
    p->lastBeta = beta;
    const float b = limited_beta(beta);
    p->noiseGain = std::sqrt(1.0f - b * b);
    p->outputScale = 0.785f / (b + 1.0f);
}

}  // namespace

extern "C" {

int pinkset(QUAREL *q, void *data)
{
    auto *p = static_cast<PinkishState *>(data);
    const MYFLT m = *p->method;
    if (m != 0.0f && m != 1.0f && m != 2.0f)
        return init_error(q, "%s", Str("pinkish: Invalid method code"));
    // Bit 0 tells whether the first input is an audio vector. A step of 0 keeps the amplitude
    // pointer on a single control value, whereas the filters read ksmps samples and so insist on
    // the vector.
    if (quarelGetInputArgAMask(p) & 1)
        p->amplitudeStep = 1;
    else if (m != 0.0f)
        return init_error(q, "%s", Str("pinkish: Filter method requires a-rate (noise) input"));
    else
        p->amplitudeStep = 0;
    // State is kept only if the previous init chose the same method; otherwise the rows or filters
    // would hold nothing usable for the new one.
    if (*p->skip == 1.0f && p->method_ == static_cast<int32_t>(m) + 1)
        return 0;
    // Stored one higher than the argument, which leaves 0 to mean not initialised in pinkish.
    p->method_ = static_cast<int32_t>(m) + 1;
    if (m == 0.0f)
        gardner_init(q, p);
    else
        for (double &b : p->filterState)
            b = 0.0;
    return 0;
}

int pinkish(QUAREL *q, void *data)
{
    auto *p = static_cast<PinkishState *>(data);
    switch (p->method_) {
    case 1: gardner_perf(q, p); break;
    case 2: seven_filters(q, p); break;
    case 3: three_filters(q, p); break;
    default:
        return quarel::perf_error(q, "%s", Str("pinkish: not initialised"));
    }
    return 0;
}

int varicolset(QUAREL *q, void *data)
{
    auto *p = static_cast<VaricolState *>(data);
    p->lastValue = 0.0f;
    set_gains(p, *p->beta);
    p->amplitudeStep = quarelGetInputArgAMask(p) & 1;
    return 0;
}

int varicol(QUAREL *q, void *data)
{
    auto *p = static_cast<VaricolState *>(data);
    if (*p->beta != p->lastBeta)
        set_gains(p, *p->beta);
    const float beta = limited_beta(p->lastBeta), gain = p->noiseGain, scale = p->outputScale;
    const MYFLT *amp = p->amplitude;
    const int step = p->amplitudeStep;
    float last = p->lastValue;
    MYFLT *out = p->out;
    for (int i = 0; i < q->ksmps; i++) {
        // Maps the draw linearly: 1 becomes -1 and 1073741825 becomes 0.
        float r = static_cast<float>(2.0 * (quarelRand31(&q->randSeed1) - 1) / 2147483648.0 - 1.0);
        last = beta * last + gain * r;
        out[i] = *amp * last * scale;
        amp += step;
    }
    p->lastValue = last;
    return 0;
}

}  // extern "C"
