// Dynamic stochastic synthesis: a cycle of breakpoints whose amplitudes
// and durations take random walks, joined by lines, power curves or
// parabolic segments.
#include "opcodes/models/gendy.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quarel::gendy {

// Produces a waveform from a ring of breakpoints whose amplitude and duration each take a random
// step whenever the ring comes round to them. The two folds keep the stored walk in range, and
// next_breakpoint is the one place that moves it, for all three generators. An init routine has to
// run first: it allocates both arrays and leaves the state so that the first sample asks for a
// breakpoint. The run routines then interpolate sample by sample and fetch another breakpoint when
// a segment is used up.
float fold_amplitude(float x)
{
    if (x >= -1.0f && x <= 1.0f)
        return x;
    // The fold repeats every 4, so adding 4 changes nothing but the sign: -1.5 becomes 2.5 here
    // and leaves as 2 - 2.5 = -0.5.
    if (x < 0.0f)
        x += 4.0f;
    x = std::fmod(x, 4.0f);
    if (x < 0.0f)  // a walk beyond -5 still lands on the ring
        x += 4.0f;
    // The ring falls from 1 to -1 between 1 and 3 and then climbs back to 0: 1.5 gives 0.5 and 3.5
    // gives -0.5.
    if (x > 1.0f)
        x = x < 3.0f ? 2.0f - x : x - 4.0f;
    // NaN and infinity fail the range test and leave fmod as NaN, so they become 0 and cannot stay
    // in the stored walk.
    return std::isfinite(x) ? x : 0.0f;
}

float fold_duration(float d)
{
    if (d >= 0.0f && d <= 1.0f)
        return d;
    // A triangle with a period of 2: 1.3 becomes 0.7, and -0.2 becomes 1.8 and then 0.2.
    float y = std::fmod(d, 2.0f);
    if (y < 0.0f)
        y += 2.0f;
    if (y > 1.0f)
        y = 2.0f - y;
    return std::isfinite(y) ? y : 0.0f;
}

}  // namespace quarel::gendy

namespace {

using quarel::gendy::fold_amplitude;
using quarel::gendy::fold_duration;

constexpr float kInv2to31 = 4.656613e-10f;
constexpr int32_t kMaxBreakpoints = 8192;

// Turns one random integer into a step within about -1 .. 1, with a shaping its spread. Kinds 1,
// 2, 4 and 5 divide by their own value at the end of the range, so the extremes stay at 1 for
// every a: kind 4 with v = 1 is sin(x) / sin(x).
float distribution(int kind, float a, int32_t r)
{
    // The lower bound keeps the divisors off 0; a = 0 would give 0 / 0 in kinds 1 to 5.
    a = std::clamp(a, 0.0001f, 1.0f);
    const float u = (2.0f * static_cast<float>(r) - 2147483647.0f) * kInv2to31;
    const float v = static_cast<float>(r) * kInv2to31;
    switch (kind) {
    case 1:
        return 0.1f * std::tan(std::atan(10.0f * a) * u) / a;
    case 2: {
        const float e = 0.499f * a + 0.5f;
        const float g = 0.998f * a * (v - 0.5f) + 0.5f;
        return std::log((1.0f - g) / g) / std::log((1.0f - e) / e);
    }
    case 3:
        // Runs downwards: v = 0 leaves log(0.001) and gives about 1, v = 1 leaves log(1) and gives
        // -1. The added 0.001 keeps the logarithm finite.
        return 2.0f * -0.1447648f *
                   std::log(0.999f * std::tan(1.5692255f * a * v) / std::tan(1.5692255f * a) + 0.001f) -
               1.0f;
    case 4:
        return std::sin(3.1415927f * a * (v - 0.5f)) / std::sin(1.5707963f * a);
    case 5:
        return 2.0f * std::log(1.0f - 0.999f * a * v) / std::log(1.0f - 0.999f * a) - 1.0f;
    case 6:
        // Ignores the random number, so the walk drifts by a fixed step: a = 0.75 moves by 0.5 and
        // a = 0.5 stands still.
        return 2.0f * a - 1.0f;
    default:
        return u;
    }
}

// The range is tested before the cast because converting NaN or an oversized float to int is
// undefined. Such values select kind 0, the uniform step.
int kind_of(MYFLT x)
{
    return x >= -1e6f && x <= 1e6f ? static_cast<int>(x) : 0;
}

// Inputs shared by the three generators; "gendyx" adds two exponents
// after the step scales.
struct Walk {
    MYFLT *kamp, *kampdist, *kdurdist, *kadpar, *kddpar, *kminfreq, *kmaxfreq, *kampscl, *kdurscl;
};

// The walk memory and the generator state of one instance.
struct Memory {
    int32_t index;
    int32_t rand;
    int32_t points;
    AuxChunk memamp, memdur;
};

void init_memory(QUAREL *q, Memory &m, MYFLT icps)
{
    const double n = std::trunc(static_cast<double>(icps));
    // Written as a negated test so that NaN, like any count below 1, falls to 12 points.
    m.points = !(n >= 1.0) ? 12 : n > kMaxBreakpoints ? kMaxBreakpoints : static_cast<int32_t>(n);
    q->quarelAuxAlloc(q, static_cast<size_t>(m.points) * sizeof(MYFLT), &m.memamp);
    q->quarelAuxAlloc(q, static_cast<size_t>(m.points) * sizeof(MYFLT), &m.memdur);
    auto *amp = static_cast<MYFLT *>(m.memamp.auxp);
    auto *dur = static_cast<MYFLT *>(m.memdur.auxp);
    m.rand = quarelRand31(&q->randSeed1);
    for (int32_t i = 0; i < m.points; i++) {
        m.rand = quarelRand31(&m.rand);
        amp[i] = (2.0f * static_cast<float>(m.rand) - 2147483647.0f) * kInv2to31;
        m.rand = quarelRand31(&m.rand);
        dur[i] = static_cast<float>(m.rand) * kInv2to31;
    }
    // next_breakpoint advances before it reads, so with two or more points in use the first one
    // visited is number 1.
    m.index = 0;
}

// Moves to the next breakpoint: its new amplitude, duration and the
// segment frequency (Hz).
struct Breakpoint {
    MYFLT amp, dur, freq;
};

// Steps both walks at the new index and stores the folded results, which the next visit starts
// from. The amplitude draw comes before the duration draw; swapping them changes the sound for a
// given seed.
Breakpoint next_breakpoint(QUAREL *q, Memory &m, const Walk &w, MYFLT knum)
{
    const double kn = std::trunc(static_cast<double>(knum));
    // n never exceeds the allocated points, so the index stays inside both arrays. If knum drops,
    // the modulo brings it back: index 9 with n = 5 goes to 10 % 5 = 0.
    const int32_t n = !(kn >= 1.0) || kn > m.points ? m.points : static_cast<int32_t>(kn);
    m.index = (m.index + 1) % n;
    auto *amp = static_cast<MYFLT *>(m.memamp.auxp);
    auto *dur = static_cast<MYFLT *>(m.memdur.auxp);
    m.rand = quarelRand31(&m.rand);
    const MYFLT a = fold_amplitude(amp[m.index] + *w.kampscl * distribution(kind_of(*w.kampdist), *w.kadpar, m.rand));
    amp[m.index] = a;
    m.rand = quarelRand31(&m.rand);
    const MYFLT d = fold_duration(dur[m.index] + *w.kdurscl * distribution(kind_of(*w.kdurdist), *w.kddpar, m.rand));
    dur[m.index] = d;
    // A cycle has n segments, so the cycle frequency is multiplied by n: 100 .. 200 Hz, d = 0.5
    // and n = 12 give 1800 segments per second.
    const MYFLT f = (*w.kminfreq + (*w.kmaxfreq - *w.kminfreq) * d) * static_cast<MYFLT>(n);
    return {a, d, f};
}

bool missing(const Memory &m)
{
    return m.memamp.auxp == nullptr || m.memdur.auxp == nullptr;
}

// ---- lines and power curves ----

struct Gendy {
    OpcodeInstanceHeader h;
    MYFLT *out;
    Walk w;
    MYFLT *icps, *knum;
    MYFLT phase, amp, nextamp, dur, speed;
    Memory m;
};

struct Gendyx {
    OpcodeInstanceHeader h;
    MYFLT *out;
    Walk w;
    MYFLT *kcurveup, *kcurvedown, *icps, *knum;
    MYFLT phase, amp, nextamp, dur, speed;
    Memory m;
};

template <class G>
int gendy_set(QUAREL *q, void *data)
{
    auto *p = static_cast<G *>(data);
    init_memory(q, p->m, *p->icps);
    // A phase of 1 makes the first line_step fetch a breakpoint, which also replaces the speed set
    // here before it is used.
    p->phase = 1.0f;
    p->amp = p->nextamp = 0.0f;
    p->dur = 0.0f;
    p->speed = 100.0f;
    return 0;
}

template <class G>
MYFLT line_step(QUAREL *q, G *p)
{
    if (p->phase >= 1.0f) {
        // Subtracting 1 instead of clearing carries the overshoot into the next segment.
        p->phase -= 1.0f;
        p->amp = p->nextamp;
        const Breakpoint b = next_breakpoint(q, p->m, p->w, *p->knum);
        p->nextamp = b.amp;
        p->dur = b.dur;
        p->speed = b.freq * q->onedsr;
    }
    MYFLT shaped = p->phase;
    if constexpr (requires { p->kcurveup; }) {
        // Exponent 1 is a line, 2 turns a phase of 0.5 into 0.25, and 0 jumps to the next
        // amplitude at once. Level segments take the kcurvedown exponent.
        const MYFLT c = std::max(p->nextamp - p->amp > 0.0f ? *p->kcurveup : *p->kcurvedown, 0.0f);
        shaped = std::pow(p->phase, c);
        const MYFLT y = *p->w.kamp * (p->amp + shaped * (p->nextamp - p->amp));
        p->phase += p->speed;
        return y;
    } else {
        const MYFLT y = *p->w.kamp * ((1.0f - shaped) * p->amp + shaped * p->nextamp);
        p->phase += p->speed;
        return y;
    }
}

template <class G, bool Audio>
int gendy_run(QUAREL *q, void *data)
{
    auto *p = static_cast<G *>(data);
    if (missing(p->m))
        return quarel::perf_error(q, "%s", Str("gendy: not initialised"));
    const int n = Audio ? q->ksmps : 1;
    for (int i = 0; i < n; i++)
        p->out[i] = line_step(q, p);
    return 0;
}

// ---- parabolic segments ----

struct Gendyc {
    OpcodeInstanceHeader h;
    MYFLT *out;
    Walk w;
    MYFLT *icps, *knum;
    MYFLT amp, nextamp, dur, y, slope, curve;
    int32_t remain;
    Memory m;
};

int gendyc_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Gendyc *>(data);
    init_memory(q, p->m, *p->icps);
    p->amp = p->nextamp = 0.0f;
    p->dur = p->y = p->slope = p->curve = 0.0f;
    p->remain = 0;
    return 0;
}

template <bool Audio>
int gendyc_run(QUAREL *q, void *data)
{
    auto *p = static_cast<Gendyc *>(data);
    if (missing(p->m))
        return quarel::perf_error(q, "%s", Str("gendyc: not initialised"));
    const int n = Audio ? q->ksmps : 1;
    for (int i = 0; i < n; i++) {
        if (p->remain < 1) {
            p->amp = p->nextamp;
            const Breakpoint b = next_breakpoint(q, p->m, p->w, *p->knum);
            p->nextamp = b.amp;
            p->dur = b.dur;
            // The floor of 0.001 Hz avoids a division by 0 and turns negative frequencies into
            // very long segments.
            const double len = std::trunc(static_cast<double>(q->sr) / std::max(b.freq, 0.001f));
            p->remain = !(len >= 2.0) ? 2 : len > 1e9 ? 1000000000 : static_cast<int32_t>(len);
            const MYFLT mid = (p->amp + p->nextamp) * 0.5f;
            const MYFLT L = static_cast<MYFLT>(p->remain);
            // After L steps y has moved by slope * L + curve * L * (L + 1) / 2, and this solves
            // for arrival at mid. From rest with mid = 0.5 and L = 4, curve is 0.05 and y runs
            // 0.05, 0.15, 0.3, 0.5. The slope carries over, so segments join without a corner.
            p->curve = 2.0f * (mid - p->y - p->slope * L) / (L * (L + 1.0f));
        }
        p->remain--;
        p->out[i] = *p->w.kamp * p->y;
        p->slope += p->curve;
        p->y += p->slope;
    }
    return 0;
}

using namespace quarel::row_flags;

// Each input string has to follow the order of the pointers in its struct: nine k for Walk, two
// more in gendyx for the exponents, then icps and knum.
OpcodeEntry gendy_rows[] = {
    quarel::opcode_row("gendy", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    quarel::opcode_row("gendyx", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    quarel::opcode_row("gendyc", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    quarel::opcode_row("gendy.k", sizeof(Gendy), kInitControl, "k", "kkkkkkkkkoO", gendy_set<Gendy>,
                       gendy_run<Gendy, false>, nullptr),
    quarel::opcode_row("gendy.a", sizeof(Gendy), kInitAudio, "a", "kkkkkkkkkoO", gendy_set<Gendy>, nullptr,
                       gendy_run<Gendy, true>),
    quarel::opcode_row("gendyx.k", sizeof(Gendyx), kInitControl, "k", "kkkkkkkkkkkoO", gendy_set<Gendyx>,
                       gendy_run<Gendyx, false>, nullptr),
    quarel::opcode_row("gendyx.a", sizeof(Gendyx), kInitAudio, "a", "kkkkkkkkkkkoO", gendy_set<Gendyx>,
                       nullptr, gendy_run<Gendyx, true>),
    quarel::opcode_row("gendyc.k", sizeof(Gendyc), kInitControl, "k", "kkkkkkkkkoO", gendyc_set,
                       gendyc_run<false>, nullptr),
    quarel::opcode_row("gendyc.a", sizeof(Gendyc), kInitAudio, "a", "kkkkkkkkkoO", gendyc_set, nullptr,
                       gendyc_run<true>),
};

}  // namespace

long gendy_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(gendy_rows, rows);
}
