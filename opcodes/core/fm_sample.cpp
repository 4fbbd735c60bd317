// FM oscillators and looping sample players.
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/fm_sample.h"
#include "opcodes/core/oscil.h"
#include "opcodes/core/table_read.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

using quarel::init_error;
using quarel::lookup_failed;
using quarel::perf_error;
using quarel::trunc_to_int;

namespace {

// ---- foscil, foscili ----

// A 24-bit phase reaches every point only when the header agrees with itself.
bool phase_table_ok(const FunctionTable *ftp)
{
    int b = ftp->lobits;
    // The range of b is tested first so that the shifts are defined. A table of 4096 points, for
    // example, needs lobits 12 and lomask 4095: the upper 12 bits of the phase pick the point and
    // the lower 12 give the fraction.
    return b >= 0 && b <= 24 && ftp->flen == (PHASE_MAX >> b) &&
           static_cast<uint32_t>(ftp->lomask) == (1u << b) - 1u;
}

// Fixed-point increment trunc(factor * f), bounded so that NaN or a huge
// value gives no step instead of undefined behaviour.
inline uint32_t fm_inc(MYFLT factor, MYFLT f)
{
    float d = factor * f;
    // The limit lies below the int32 range, and NaN fails the comparison. A negative step becomes
    // a large unsigned number, which still works because the phase is masked after the addition:
    // phase 0 with step -1 becomes PHASE_MASK, one unit back around the table.
    return std::fabs(d) < 2.0e9f ? static_cast<uint32_t>(static_cast<int32_t>(d)) : 0u;
}

// The high bits of the phase index the table and the low bits give the fraction. With lobits 12
// and lodiv 1/4096, phase 6144 is point 1 and fraction 0.5. The linear form reads v[i + 1], so at
// the last point it uses the guard point after the table. The phase must already be masked.
template <bool Lin>
inline MYFLT fm_lookup(const MYFLT *v, int lobits, uint32_t lomask, MYFLT lodiv, uint32_t phs)
{
    uint32_t i = phs >> lobits;
    if constexpr (Lin) {
        MYFLT f = static_cast<MYFLT>(static_cast<int32_t>(phs & lomask)) * lodiv;
        return v[i] + (v[i + 1] - v[i]) * f;
    } else {
        return v[i];
    }
}

// The template flags say which of amplitude, carrier and modulator vary per sample; the others are
// read once before the loop. In each sample the inputs are read before out[n] is written, so the
// output may share a buffer with an input.
template <bool Lin, bool AmpA, bool CarA, bool ModA>
void fm_loop(QUAREL *q, FoscilState *p)
{
    const FunctionTable *ftp = p->ftp;
    const MYFLT *v = ftp->data;
    const int lobits = ftp->lobits;
    const uint32_t lomask = static_cast<uint32_t>(ftp->lomask);
    const MYFLT lodiv = ftp->lodiv;
    const MYFLT sicvt = q->sicvt;
    const int nsmps = q->ksmps;
    const MYFLT cps = *p->kcps, ndx = *p->kndx;
    const MYFLT *amp = p->xamp, *car = p->xcar, *mod = p->xmod;
    MYFLT *out = p->rslt;
    uint32_t mphs = static_cast<uint32_t>(p->mphs), cphs = static_cast<uint32_t>(p->cphs);
    const MYFLT kamp = *amp;
    MYFLT mf = cps * *mod;
    uint32_t minc = fm_inc(sicvt, mf);
    // The peak deviation is the modulator frequency times the index. With cps 100, carrier 1,
    // modulator 2 and index 3, it is 600, so a table peaking at 1 swings the carrier between -500
    // and 700. Negative frequencies are therefore normal and run the phase backward.
    MYFLT dev = mf * ndx;
    MYFLT cf = cps * *car;
    for (int n = 0; n < nsmps; n++) {
        if constexpr (ModA) {
            mf = cps * mod[n];
            minc = fm_inc(sicvt, mf);
            dev = ndx * mf;
        }
        if constexpr (CarA)
            cf = cps * car[n];
        // Phases are masked just before use, not after the step, so the values stored at the end
        // of a period may exceed 24 bits and are brought back here in the next one.
        mphs &= PHASE_MASK;
        MYFLT m = fm_lookup<Lin>(v, lobits, lomask, lodiv, mphs);
        cphs &= PHASE_MASK;
        out[n] = fm_lookup<Lin>(v, lobits, lomask, lodiv, cphs) * (AmpA ? amp[n] : kamp);
        cphs += fm_inc(sicvt, cf + m * dev);
        mphs += minc;
    }
    p->mphs = static_cast<int32_t>(mphs);
    p->cphs = static_cast<int32_t>(cphs);
}

using FmLoop = void (*)(QUAREL *, FoscilState *);

// The order must match the index built in fm_perf: amplitude adds 1, carrier 2, modulator 4. Entry
// 5, for example, is audio-rate amplitude and modulator with a fixed carrier.
template <bool Lin>
constexpr FmLoop fm_loops[8] = {
    fm_loop<Lin, false, false, false>, fm_loop<Lin, true, false, false>,
    fm_loop<Lin, false, true, false>,  fm_loop<Lin, true, true, false>,
    fm_loop<Lin, false, false, true>,  fm_loop<Lin, true, false, true>,
    fm_loop<Lin, false, true, true>,   fm_loop<Lin, true, true, true>,
};

template <bool Lin>
int fm_perf(QUAREL *q, void *data, const char *uninitialised)
{
    auto *p = static_cast<FoscilState *>(data);
    // The loops read the table header without a test of their own, so a missing table has to stop
    // here.
    if (!p->ftp)
        return perf_error(q, "%s", Str(uninitialised));
    fm_loops<Lin>[(p->ampcod ? 1 : 0) | (p->carcod ? 2 : 0) | (p->modcod ? 4 : 0)](q, p);
    return 0;
}

// ---- loscil, loscil3 ----

constexpr int64_t kFrameOne = 1024;  // phase units per frame

// Table values the interpolation may reach: frames 0 .. last, each of
// `chans` values starting at chans * frame, all inside data[0 .. flen].
struct SampleTable {
    const MYFLT *v;
    int64_t last;  // highest frame index read
};

// The phase can lie outside the table on either side, so both ends are held.
inline int64_t clamp_frame(int64_t i, int64_t last)
{
    return i < 0 ? 0 : i > last ? last : i;
}

// The low ten bits divided by 1024: phase 1536 is frame 1 and fraction 0.5. For a negative phase
// the mask still gives a fraction from 0 up to just below 1.
inline MYFLT frac_of(int64_t phs)
{
    return static_cast<MYFLT>(phs & 1023) * 0.0009765625f;
}

// Linear: frame i toward frame i + 1, the next frame held at the last one.
template <int Chans>
inline void losc_lin(const SampleTable &t, int64_t phs, MYFLT amp, MYFLT *l, MYFLT *r)
{
    MYFLT x = frac_of(phs);
    int64_t i = clamp_frame(phs >> 10, t.last);
    // At the last frame both points are the same, so the fraction has no effect and the value is
    // simply held.
    int64_t n = i + 1 > t.last ? t.last : i + 1;
    // Stereo frames are interleaved, left before right, hence the factor Chans.
    const MYFLT *a = t.v + Chans * i, *b = t.v + Chans * n;
    *l = (a[0] + x * (b[0] - a[0])) * amp;
    if constexpr (Chans == 2)
        *r = (a[1] + x * (b[1] - a[1])) * amp;
}

// Four-point Lagrange over frames i - 1 .. i + 2, held inside the table.
template <int Chans>
inline void losc_cub(const SampleTable &t, int64_t phs, MYFLT amp, MYFLT *l, MYFLT *r)
{
    MYFLT x = frac_of(phs);
    int64_t i = clamp_frame(phs >> 10, t.last);
    int64_t im1 = i > 0 ? i - 1 : 0;
    int64_t i1 = i + 1 > t.last ? t.last : i + 1;
    int64_t i2 = i + 2 > t.last ? t.last : i + 2;
    MYFLT a = (x * x - 1.0f) * 0.16666667f;
    MYFLT d = (x + 1.0f) * 0.5f;
    MYFLT e = 3.0f * a;
    // The four weights add up to 1. At x = 0 only w0 is 1, so stored frames are hit exactly; at x
    // = 0.5 the weights are -0.0625, 0.5625, 0.5625 and -0.0625.
    MYFLT w2 = x * a, w1 = x * (d - e), w0 = x * (e - x) + 1.0f, wm1 = x * ((d - 1.0f) - a);
    for (int c = 0; c < Chans; c++) {
        MYFLT s = w2 * t.v[Chans * i2 + c] + w1 * t.v[Chans * i1 + c] + w0 * t.v[Chans * i + c] +
                  wm1 * t.v[Chans * im1 + c];
        if (c == 0)
            *l = s * amp;
        else
            *r = s * amp;
    }
}

// Plays one period through up to two segments: a sustain segment, then a release segment. lphs,
// seg1, curmod and looping carry the position across periods, so a segment change can fall on any
// sample.
template <bool Cubic, int Chans, bool AmpA>
void losc_period(QUAREL *q, LoscilState *p)
{
    const FunctionTable *ftp = p->ftp;
    // Mono reads may reach the guard point at index flen. In stereo the last frame is the highest
    // whose two values both fit: length 8 gives frame 3, values 6 and 7.
    const SampleTable t{ftp->data, Chans == 1 ? static_cast<int64_t>(ftp->flen)
                                              : static_cast<int64_t>(ftp->flen - 1) / 2};
    const int nsmps = q->ksmps;
    MYFLT *out1 = p->ar1;
    MYFLT *out2 = Chans == 2 ? p->ar2 : nullptr;
    const MYFLT *amp = p->xamp;
    const MYFLT kamp = *amp;
    // The step is whole phase units and its sign is dropped; direction comes from curmod alone.
    // Huge and NaN values end at the cap, which keeps the cast defined.
    double incd = std::fabs(std::trunc(static_cast<double>(*p->kcps) * p->cpscvt));
    const int64_t inc = incd < 1.0e9 ? static_cast<int64_t>(incd) : 1000000000;
    int64_t phs = p->lphs;
    int64_t start, end;
    if (p->seg1) {
        start = p->beg1;
        end = p->end1;
        // Once the note is releasing, the sustain loop is not cut at once. It plays on to its end
        // point and then hands over to the release segment. A backward pass first returns to the
        // start and turns forward again.
        if (p->h.instance && p->h.instance->releasing)
            p->looping = 0;
    } else {
        start = p->beg2;
        end = p->end2;
    }
    int n = 0;
    while (n < nsmps) {
        // A backward pass may start exactly at the end point, after a reflection with no
        // overshoot, so mode 3 is exempt from this stop.
        if (phs >= end && p->curmod != 3)
            break;
        // Takes the right-channel pointer in mono, where nothing is written through it.
        MYFLT dummy;
        MYFLT a = AmpA ? amp[n] : kamp;
        if constexpr (Cubic)
            losc_cub<Chans>(t, phs, a, &out1[n], Chans == 2 ? &out2[n] : &dummy);
        else
            losc_lin<Chans>(t, phs, a, &out1[n], Chans == 2 ? &out2[n] : &dummy);
        n++;
        bool ended = false;
        // Mode 0 plays once, 1 loops forward, 2 is the forward half of a back-and-forth loop and
        // 3, the default case, its backward half.
        switch (p->curmod) {
        case 0:
            phs += inc;
            ended = phs >= end;
            break;
        case 1:
            phs += inc;
            if (phs >= end) {
                if (p->looping)
                    phs -= end - start;
                else
                    ended = true;
            }
            break;
        case 2:
            phs += inc;
            if (phs >= end) {
                if (p->looping) {
                    // The overshoot is reflected at the end point: with end 5120, phase 5200
                    // becomes 5040 and the direction turns.
                    phs = 2 * end - phs;
                    p->curmod = 3;
                } else {
                    ended = true;
                }
            }
            break;
        default:
            phs -= inc;
            if (phs < start) {
                // The mirror image at the start: with start 1024, phase 1000 becomes 1048.
                phs = 2 * start - phs;
                p->curmod = 2;
            }
            break;
        }
        if (ended) {
            if (!p->seg1)
                break;
            // The phase is not reset, so the release segment carries on from where the sustain
            // segment ended. If that is already at or past the new end, the test at the top of the
            // loop stops playback, except in mode 3.
            p->seg1 = 0;
            p->curmod = p->mod2;
            p->looping = p->mod2 != 0;
            start = p->beg2;
            end = p->end2;
        }
    }
    // Samples after the sound's end must be cleared, or the output would keep old data. Later
    // periods stop before the first sample and clear the whole buffer.
    for (int k = n; k < nsmps; k++)
        out1[k] = 0.0f;
    if constexpr (Chans == 2)
        for (int k = n; k < nsmps; k++)
            out2[k] = 0.0f;
    // A step past the loop can leave the phase beyond the table; the reads
    // clamp it, and the stored phase stays in the 32-bit range.
    if (phs > INT32_MAX)
        phs = INT32_MAX;
    if (phs < INT32_MIN)
        phs = INT32_MIN;
    p->lphs = static_cast<int32_t>(phs);
}

template <bool Cubic>
int losc_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<LoscilState *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str("loscil: not initialised"));
    bool ampa = quarelGetInputArgAMask(data) & 1;
    if (p->stereo)
        ampa ? losc_period<Cubic, 2, true>(q, p) : losc_period<Cubic, 2, false>(q, p);
    else
        ampa ? losc_period<Cubic, 1, true>(q, p) : losc_period<Cubic, 1, false>(q, p);
    return 0;
}

// Converts frames to phase units, so 1.5 becomes 1536. NaN becomes 0, and the bounds keep the cast
// defined while leaving huge values large enough to fail the range checks in losset.
inline int64_t loop_point(MYFLT frames)
{
    double d = std::trunc(static_cast<double>(frames) * 1024.0);
    if (!(d == d))
        return 0;
    return d > 4.0e12 ? INT64_C(4000000000000) : d < -4.0e12 ? -INT64_C(4000000000000)
                                                              : static_cast<int64_t>(d);
}

}  // namespace

extern "C" {

int foscset(QUAREL *q, void *data)
{
    auto *p = static_cast<FoscilState *>(data);
    FunctionTable *ftp = quarelFTFind(q, p->ifn);
    if (!ftp)
        return lookup_failed(q->initErrorCount);
    if (!phase_table_ok(ftp))
        return init_error(q, Str("illegal table length %d in table %f"), ftp->flen,
                          static_cast<double>(*p->ifn));
    p->ftp = ftp;
    // A negative start phase leaves both phases as they are, so a new init can carry on without a
    // jump. Otherwise carrier and modulator start together: 0.25 becomes 4194304, a quarter of the
    // 24-bit cycle.
    if (*p->iphs >= 0.0f) {
        int32_t ph = trunc_to_int(static_cast<double>(*p->iphs) * 16777216.0);
        p->mphs = p->cphs = ph;
    }
    // Bits count the inputs from the left: 0 is xamp, 2 is xcar and 3 is xmod. Bit 1 is kcps,
    // which is read once per period.
    int mask = quarelGetInputArgAMask(data);
    p->ampcod = static_cast<int16_t>(mask & 1);
    p->carcod = static_cast<int16_t>((mask >> 2) & 1);
    p->modcod = static_cast<int16_t>((mask >> 3) & 1);
    return 0;
}

int foscil(QUAREL *q, void *data) { return fm_perf<false>(q, data, "foscil: not initialised"); }

int foscili(QUAREL *q, void *data) { return fm_perf<true>(q, data, "foscili: not initialised"); }

int losset(QUAREL *q, void *data)
{
    auto *p = static_cast<LoscilState *>(data);
    // Cleared first, so that after a failed init the performance routine reports an error and does
    // not play with an earlier setup.
    p->ftp = nullptr;
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return lookup_failed(q->initErrorCount);
    const int64_t flenfrms = ftp->flenfrms > 0 ? ftp->flenfrms : 0;
    // The highest phase allowed includes the full fraction after the last frame: 1000 frames give
    // 1025023.
    const int64_t maxphs = flenfrms * kFrameOne + 1023;

    if (*p->ibas != 0.0f) {
        // Performance multiplies this by kcps to get the step, so a kcps equal to the base
        // frequency moves by cvtbas phase units per sample.
        p->cpscvt = ftp->cvtbas / *p->ibas;
    } else if (ftp->cpscvt != 0.0f) {
        p->cpscvt = ftp->cpscvt;
    } else {
        // A sound without a recorded pitch is taken to sound middle C.
        p->cpscvt = ftp->cvtbas / 261.6256f;
        quarelWarning(q, "%s", Str("no legal base frequency"));
    }

    int64_t b1, e1, b2, e2;
    int16_t m1 = static_cast<int16_t>(trunc_to_int(*p->imod1));
    // A negative mode takes mode and loop points from the table. Those are not rejected here but
    // repaired further down, while points given by the caller are checked and cause an init error.
    if (m1 < 0) {
        m1 = ftp->loopmode1;
        if (m1 == 0)
            quarelWarning(q, "%s", Str("loscil: sustain defers to non-looping source"));
        b1 = static_cast<int64_t>(ftp->begin1) * kFrameOne;
        e1 = static_cast<int64_t>(ftp->end1) * kFrameOne;
    } else {
        if (m1 > 3)
            return init_error(q, "%s", Str("illegal sustain loop data"));
        b1 = loop_point(*p->ibeg1);
        e1 = loop_point(*p->iend1);
        // Both points at zero mean the whole sound. Any other pair must be a non-empty range
        // inside the table.
        if (b1 != 0 || e1 != 0) {
            if (b1 < 0 || e1 < 0 || e1 > maxphs || b1 >= e1) {
                quarelMessage(q, Str("beg: %d, end = %d, maxphs = %d\n"),
                              static_cast<int32_t>(b1), static_cast<int32_t>(e1),
                              static_cast<int32_t>(maxphs));
                return init_error(q, "%s", Str("illegal sustain loop data"));
            }
        } else {
            e1 = m1 != 0 ? maxphs : flenfrms * kFrameOne;
        }
    }
    int16_t m2 = static_cast<int16_t>(trunc_to_int(*p->imod2));
    if (m2 < 0) {
        m2 = ftp->loopmode2;
        b2 = static_cast<int64_t>(ftp->begin2) * kFrameOne;
        e2 = static_cast<int64_t>(ftp->end2) * kFrameOne;
    } else {
        b2 = loop_point(*p->ibeg2);
        e2 = loop_point(*p->iend2);
        // There is no whole-sound default here: a caller who gives a release mode must also give a
        // non-empty range.
        if (m2 > 3 || b2 < 0 || e2 < 0 || e2 > maxphs || b2 >= e2)
            return init_error(q, "%s", Str("illegal release loop data"));
    }
    // A table's own loop data may be out of range or of an unknown mode.
    if (m1 < 0 || m1 > 3)
        m1 = 0;
    if (m2 < 0 || m2 > 3)
        m2 = 0;
    if (b1 < 0)
        b1 = 0;
    if (e1 > maxphs)
        e1 = maxphs;
    // An empty or reversed range cannot loop, so the whole sound is played once instead.
    if (b1 >= e1) {
        m1 = 0;
        b1 = 0;
        e1 = maxphs;
    }
    if (b2 < 0)
        b2 = 0;
    if (e2 > maxphs)
        e2 = maxphs;
    if (b2 >= e2) {
        m2 = 0;
        b2 = 0;
    }
    // Without a release loop or end point, the release segment runs on to the end of the table, so
    // the tail after the sustain loop is heard.
    if (m2 == 0 && e2 == 0)
        e2 = maxphs;

    int outs = quarelGetOutputArgCnt(data);
    if (outs < 2 && ftp->nchnls != 1)
        return init_error(q, "%s", Str("mono loscil cannot read from stereo ftable"));
    if (outs >= 2 && ftp->nchnls != 2)
        return init_error(q, "%s", Str("stereo loscil cannot read from mono ftable"));
    // Playback needs at least one complete frame, as frame 0 is read whatever the phase is.
    if (ftp->flen < (outs >= 2 ? 2 : 1))
        return init_error(q, Str("illegal table length %d in table %f"), ftp->flen,
                          static_cast<double>(*p->ifn));

    // The block is filled only after the last check has passed, and ftp is set last, since
    // losc_perf takes a non-null ftp as the sign of a finished init.
    p->mod1 = m1;
    p->mod2 = m2;
    p->beg1 = static_cast<int32_t>(b1);
    p->end1 = static_cast<int32_t>(e1);
    p->beg2 = static_cast<int32_t>(b2);
    p->end2 = static_cast<int32_t>(e2);
    p->lphs = 0;
    p->seg1 = 1;
    // curmod changes between 2 and 3 while playing, so it is kept apart from the mode chosen at
    // init.
    p->curmod = m1;
    p->looping = m1 != 0;
    p->stereo = outs >= 2;
    p->ftp = ftp;
    return 0;
}

int loscil(QUAREL *q, void *data) { return losc_perf<false>(q, data); }

int loscil3(QUAREL *q, void *data) { return losc_perf<true>(q, data); }

}  // extern "C"

namespace {

using namespace quarel::row_flags;

// The second routine goes into the audio slot here; the control slot stays null.
constexpr OpcodeEntry row(const char *name, size_t size, uint16_t flags, const char *out,
                          const char *in, SUBR init, SUBR audio)
{
    return OpcodeEntry{name, static_cast<uint16_t>(size), flags, out, in, init, nullptr, audio,
                       nullptr, 0};
}

}  // namespace

// The loscil rows accept one or two outputs, and losset compares the count with the table's
// channels. Input strings follow the argument order, which the mask bits in foscset and losc_perf
// depend on.
extern "C" const OpcodeEntry fm_sample_rows[] = {
    row("foscil", sizeof(FoscilState), kTableRead | kInitAudio, "a", "xkxxkio", foscset, foscil),
    row("foscili", sizeof(FoscilState), kTableRead | kInitAudio, "a", "xkxxkio", foscset, foscili),
    row("loscil", sizeof(LoscilState), kTableRead | kInitAudio, "mm", "xkiojoojoo", losset, loscil),
    row("loscil3", sizeof(LoscilState), kTableRead | kInitAudio, "mm", "xkiojoojoo", losset,
        loscil3),
    quarel::kEndOfRows,
};
