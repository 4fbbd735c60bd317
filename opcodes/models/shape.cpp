// Waveshapers (power, polynomial, Chebyshev sum), phase-distortion
// shapers meant for a phasor ahead of a table read, and a phasor with a
// hard-sync input and a sync output.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Room for every coefficient a statement can pass.
constexpr int kMaxCoefficients = 1999;

// PowerShapeInit stores the full scale and its reciprocal here, and PowerShape works from these
// copies, so ifullscale is read at init and not again during the note.
struct Powershape {
    OpcodeInstanceHeader h;
    MYFLT *aout, *ain, *kShapeAmount, *ifullscale;
    MYFLT maxamplitude, one_over_maxamp;
};

int PowerShapeInit(QUAREL *q, void *data)
{
    auto *p = static_cast<Powershape *>(data);
    p->maxamplitude = *p->ifullscale;
    // The value becomes a divisor on the next step, so zero has to be refused before the
    // reciprocal is taken.
    if (p->maxamplitude <= 0.0f)
        return quarel::init_error(q, "%s", Str("powershape: ifullscale must be strictly positive"));
    p->one_over_maxamp = 1.0f / p->maxamplitude;
    return 0;
}

// Brings the input to a -1 to 1 range, raises its size to the shape power and scales it back, so
// full scale maps to itself. With ifullscale 1 and shape 2, an input of -0.5 gives -0.25.
int PowerShape(QUAREL *q, void *data)
{
    auto *p = static_cast<Powershape *>(data);
    const MYFLT shape = *p->kShapeAmount;
    const MYFLT scale = p->maxamplitude, inv = p->one_over_maxamp;
    const MYFLT *in = p->ain;
    MYFLT *out = p->aout;
    const int nsmps = q->ksmps;
    // std::pow(0, 0) is 1, so the general branch would turn silence into full scale. Here a zero
    // sample stays 0.
    if (shape == 0.0f) {
        const MYFLT full = 1.0f / inv;
        for (int n = 0; n < nsmps; n++)
            out[n] = in[n] == 0.0f ? 0.0f : full;
    } else {
        for (int n = 0; n < nsmps; n++) {
            const MYFLT x = in[n] * inv;
            // std::pow gives NaN for a negative base with a fractional exponent, so the power is
            // taken of the magnitude and the sign is put back outside.
            out[n] = x >= 0.0f ? scale * std::pow(x, shape) : -scale * std::pow(-x, shape);
        }
    }
    return 0;
}

struct Polynomial {
    OpcodeInstanceHeader h;
    MYFLT *aout, *ain, *kcoefficients[kMaxCoefficients];
};

// Evaluates the polynomial by Horner's rule from the highest coefficient down, with one multiply
// and one add per degree. Coefficients 1, 2, 3 at x = 2 run 3, then 2 + 6 = 8, then 1 + 16 = 17.
// Coefficients are read through their pointers, so a change takes effect in the next block.
int Polynomial_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Polynomial *>(data);
    // The signal is counted among the inputs, hence the minus 1. The cap keeps the index inside
    // kcoefficients.
    const int ncoeff = std::min(q->quarelGetInputArgCnt(p) - 1, kMaxCoefficients);
    const MYFLT *in = p->ain;
    MYFLT *out = p->aout;
    const int nsmps = q->ksmps;
    // Without this exit the loop below would start from c[-1].
    if (ncoeff < 1) {
        for (int n = 0; n < nsmps; n++)
            out[n] = 0.0f;
        return 0;
    }
    MYFLT *const *c = p->kcoefficients;
    for (int n = 0; n < nsmps; n++) {
        const MYFLT x = in[n];
        MYFLT y = *c[ncoeff - 1];
        for (int j = ncoeff - 2; j >= 0; j--)
            y = *c[j] + y * x;
        out[n] = y;
    }
    return 0;
}

// coeff points into the middle of coeffarr's memory and is not a separate allocation, so it is
// valid as long as that chunk is.
struct Chebpoly {
    OpcodeInstanceHeader h;
    MYFLT *aout, *ain, *kcoefficients[kMaxCoefficients];
    MYFLT *coeff;  // working Chebyshev coefficients, after the power series
    AuxChunk coeffarr;
};

int ChebyshevPolyInit(QUAREL *q, void *data)
{
    auto *p = static_cast<Chebpoly *>(data);
    const int ninputs = std::min(q->quarelGetInputArgCnt(p), kMaxCoefficients + 1);
    const int a = std::max(ninputs, 1);
    // With a inputs, the signal included, the first a - 1 floats are the power series and the
    // remaining a belong to coeff. Four inputs give 7 floats: the series at 0 to 2 and coeff from
    // 3 on. ChebyshevPolynomial works the input count back out of this size, so both formulas must
    // change together.
    q->quarelAuxAlloc(q, static_cast<size_t>(2 * a - 1) * sizeof(MYFLT), &p->coeffarr);
    p->coeff = static_cast<MYFLT *>(p->coeffarr.auxp) + (a - 1);
    return 0;
}

// Turns the weighted sum of Chebyshev polynomials into one ordinary power series at the start of
// the block, then evaluates that series per sample by Horner's rule. The conversion cost grows
// with the square of the degree but is paid once per block, not per sample.
int ChebyshevPolynomial(QUAREL *q, void *data)
{
    auto *p = static_cast<Chebpoly *>(data);
    if (p->coeffarr.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("chebyshevpoly: not initialised"));
    // The chunk holds 2a - 1 floats for the a inputs counted at init.
    const int ninputs = static_cast<int>((p->coeffarr.size / sizeof(MYFLT) + 1) / 2);
    const int top = ninputs - 2;  // highest degree
    const MYFLT *in = p->ain;
    MYFLT *out = p->aout;
    const int nsmps = q->ksmps;
    if (top < 0) {
        for (int n = 0; n < nsmps; n++)
            out[n] = 0.0f;
        return 0;
    }
    MYFLT *const *k = p->kcoefficients;
    MYFLT *s = static_cast<MYFLT *>(p->coeffarr.auxp);
    MYFLT *P = p->coeff;
    // Even positions of P hold the latest even-order polynomial, odd ones
    // the latest odd-order one; each step builds the next in place.
    for (int j = 0; j <= top; j++) {
        P[j] = 0.0f;
        s[j] = 0.0f;
    }
    // Seeds the recurrence with the first two polynomials, T0 = 1 and T1 = x, each already
    // weighted into s.
    P[0] = 1.0f;
    s[0] = *k[0];
    if (top >= 1) {
        P[1] = 1.0f;
        s[1] = *k[1];
    }
    // Applies T(i) = 2x T(i-1) - T(i-2). P[j - 1] has the other parity and so still belongs to the
    // previous polynomial, while P[j] holds the one before that. For i = 2 this leaves P[0] = -1
    // and P[2] = 2, which is 2x^2 - 1. The odd pass then gives P[1] = -3 and P[3] = 4, which is
    // 4x^3 - 3x.
    for (int i = 2; i <= top; i += 2) {
        // The constant term has no lower neighbour to take 2x from, so the recurrence shrinks to a
        // sign change.
        P[0] = -P[0];
        s[0] += *k[i] * P[0];
        for (int j = 2; j <= top; j += 2) {
            P[j] = 2.0f * P[j - 1] - P[j];
            s[j] += *k[i] * P[j];
        }
        // When top is even, the last round has no odd partner and k[i + 1] would lie past the last
        // coefficient.
        if (i < top) {
            for (int j = 1; j <= top; j += 2) {
                P[j] = 2.0f * P[j - 1] - P[j];
                s[j] += *k[i + 1] * P[j];
            }
        }
    }
    for (int n = 0; n < nsmps; n++) {
        const MYFLT x = in[n];
        MYFLT y = s[top];
        for (int j = top - 1; j >= 0; j--)
            y = s[j] + y * x;
        out[n] = y;
    }
    return 0;
}

struct Pdclip {
    OpcodeInstanceHeader h;
    MYFLT *aout, *ain, *kwidth, *kcenter, *ibipolar, *ifullscale;
};

// Passes the signal through a straight ramp around the centre and holds it at the limits outside.
// Width 0 leaves an in-range signal unchanged and width 1 makes a step. Bipolar with width 0.5,
// centre 0 and full scale 1, the ramp runs from -0.5 to 0.5 with slope 2, so 0.25 becomes 0.5.
int PDClip(QUAREL *q, void *data)
{
    auto *p = static_cast<Pdclip *>(data);
    const MYFLT F = *p->ifullscale;
    const MYFLT width = std::clamp(*p->kwidth, 0.0f, 1.0f);
    const MYFLT center = *p->kcenter;
    const MYFLT *in = p->ain;
    MYFLT *out = p->aout;
    const int nsmps = q->ksmps;
    if (*p->ibipolar != 0.0f) {
        const MYFLT g = 1.0f - width;
        // Keeping the centre within the width keeps the whole ramp between -F and F, so both
        // limits can still be reached.
        const MYFLT h = std::clamp(center, -width, width) * F;
        const MYFLT lower = h - F * g, upper = h + F * g;
        // At width 1 both edges meet at h, so the two comparisons catch the sample and the slope
        // is not needed. The test avoids a division by zero.
        const MYFLT slope = g == 0.0f ? 0.0f : 1.0f / g;
        for (int n = 0; n < nsmps; n++) {
            const MYFLT x = in[n];
            out[n] = x <= lower ? -F : x >= upper ? F : (x - h) * slope;
        }
    } else {
        const MYFLT halfw = width * 0.5f;
        // Moves a centre of -1 to 1 onto 0 to 1. The limits at h then keep the ramp inside 0 to F.
        const MYFLT c = 0.5f * center + 0.5f;
        const MYFLT g = (1.0f - width) * 0.5f;
        const MYFLT h = c < 0.5f - halfw ? (0.5f - halfw) * F : c > 0.5f + halfw ? (0.5f + halfw) * F : c * F;
        const MYFLT lower = h - F * g, upper = h + F * g;
        // The ramp is 2 * F * g wide and climbs by F, hence 0.5 / g. Width 0.5, centre 0 and full
        // scale 1 give edges 0.25 and 0.75 and slope 2, so 0.375 becomes 0.25.
        const MYFLT slope = g == 0.0f ? 0.0f : 0.5f / g;
        for (int n = 0; n < nsmps; n++) {
            const MYFLT x = in[n];
            out[n] = x <= lower ? 0.0f : x >= upper ? F : (x - lower) * slope;
        }
    }
    return 0;
}

// Argument layout shared by PDHalfX and PDHalfY. A change here affects both opcodes.
struct Pdhalf {
    OpcodeInstanceHeader h;
    MYFLT *aout, *ain, *kShapeAmount, *ibipolar, *ifullscale;
};

// Joins two straight lines whose ends stay fixed and moves the input value at which the output
// reaches its middle. Bipolar with amount 0.5 and full scale 1, the bend sits at 0.5: -1 to 0.5 is
// stretched over -1 to 0, and 0.5 to 1 over 0 to 1. Amount 0 leaves the signal as it was.
int PDHalfX(QUAREL *q, void *data)
{
    auto *p = static_cast<Pdhalf *>(data);
    const MYFLT F = *p->ifullscale == 0.0f ? 1.0f : *p->ifullscale;
    const MYFLT a = *p->kShapeAmount;
    const MYFLT *in = p->ain;
    MYFLT *out = p->aout;
    const int nsmps = q->ksmps;
    if (*p->ibipolar != 0.0f) {
        const MYFLT m = a >= 1.0f ? F : a <= -1.0f ? -F : a * F;
        // With the bend at an end one segment has no length. Its slope is set to 0 in place of
        // dividing by zero.
        const MYFLT above = m == F ? 0.0f : F / (F - m);
        const MYFLT below = m == -F ? 0.0f : F / (F + m);
        for (int n = 0; n < nsmps; n++) {
            const MYFLT x = in[n];
            out[n] = x < m ? (x - m) * below : (x - m) * above;
        }
    } else {
        const MYFLT half = F * 0.5f;
        const MYFLT m = a >= 1.0f ? F : a <= -1.0f ? 0.0f : (a + 1.0f) * half;
        const MYFLT below = m == 0.0f ? 0.0f : half / m;
        const MYFLT above = m == F ? 0.0f : half / (F - m);
        for (int n = 0; n < nsmps; n++) {
            const MYFLT x = in[n];
            out[n] = x < m ? x * below : half + (x - m) * above;
        }
    }
    return 0;
}

// The counterpart of PDHalfX: the bend stays at the middle of the input range and the amount moves
// the output there. Bipolar with amount 0.5 and full scale 1, input 0 gives 0.5, while -1 and 1
// still map to themselves.
int PDHalfY(QUAREL *q, void *data)
{
    auto *p = static_cast<Pdhalf *>(data);
    const MYFLT F = *p->ifullscale == 0.0f ? 1.0f : *p->ifullscale;
    const MYFLT a = *p->kShapeAmount;
    const MYFLT *in = p->ain;
    MYFLT *out = p->aout;
    const int nsmps = q->ksmps;
    if (*p->ibipolar != 0.0f) {
        const MYFLT d = a > 1.0f ? F : a < -1.0f ? -F : a * F;
        const MYFLT below = (F + d) / F, above = (F - d) / F;
        for (int n = 0; n < nsmps; n++) {
            const MYFLT x = in[n];
            out[n] = x < 0.0f ? d + x * below : d + x * above;
        }
    } else {
        const MYFLT half = F * 0.5f;
        const MYFLT e = a >= 1.0f ? F : a <= -1.0f ? 0.0f : (a + 1.0f) * half;
        // half cannot be 0 because a zero full scale was replaced by 1, so these slopes need no
        // zero test. Amount 0.5 at full scale 1 gives e = 0.75 and slopes 1.5 and 0.5.
        const MYFLT below = e / half, above = (F - e) / half;
        for (int n = 0; n < nsmps; n++) {
            const MYFLT x = in[n];
            out[n] = x < half ? x * below : e + (x - half) * above;
        }
    }
    return 0;
}

struct Syncphasor {
    OpcodeInstanceHeader h;
    MYFLT *sr_out, *syncout, *xcps, *asyncin, *initphase;
    double curphase;
    int32_t audioRate;  // the frequency is an audio signal
};

int SyncPhasorInit(QUAREL *q, void *data)
{
    auto *p = static_cast<Syncphasor *>(data);
    // The lowest bit of the mask stands for the first input, xcps.
    p->audioRate = (q->quarelGetInputArgAMask(p) & 1) != 0;
    const MYFLT phs = *p->initphase;
    // A negative initphase skips the assignment and leaves curphase as it was. Otherwise just the
    // fraction is kept: 2.25 starts at 0.25 with a warning.
    if (phs >= 0.0f) {
        const double whole = std::trunc(static_cast<double>(phs));
        if (whole != 0.0)
            quarelWarning(q, "%s", Str("init phase truncation\n"));
        p->curphase = phs - whole;
    }
    return 0;
}

// Writes the phase before advancing it, so the first sample of a note shows the start phase. The
// phase is carried in double precision and narrowed for the output alone, which keeps rounding
// from building up over a long note.
int SyncPhasor(QUAREL *q, void *data)
{
    auto *p = static_cast<Syncphasor *>(data);
    const bool audio = p->audioRate != 0;
    const double onedsr = q->onedsr;
    double phase = p->curphase;
    // Holds for the whole block at control rate. With an audio-rate frequency the loop replaces it
    // per sample.
    double incr = *p->xcps * onedsr;
    const MYFLT *cps = p->xcps, *syncin = p->asyncin;
    MYFLT *out = p->sr_out, *syncout = p->syncout;
    const int nsmps = q->ksmps;
    for (int n = 0; n < nsmps; n++) {
        if (audio)
            incr = cps[n] * onedsr;
        // A sync sample outputs 0 and skips the advance, so the next sample starts from phase 0 as
        // well.
        if (syncin[n] != 0.0f) {
            out[n] = 0.0f;
            syncout[n] = 1.0f;
            phase = 0.0;
            continue;
        }
        out[n] = static_cast<MYFLT>(phase);
        phase += incr;
        // The mark goes out on the sample whose advance wraps, one before the new cycle's first
        // value: 0.9 plus 0.2 marks now and leaves 0.1 for the next sample. One subtraction is
        // enough while the frequency is below the sample rate.
        if (phase >= 1.0) {
            phase -= 1.0;
            syncout[n] = 1.0f;
        } else if (phase < 0.0) {
            phase += 1.0;
            syncout[n] = 1.0f;
        } else {
            syncout[n] = 0.0f;
        }
    }
    p->curphase = phase;
    return 0;
}

using namespace quarel::row_flags;

// Rows without an init function keep no state between blocks and read all their arguments when
// they run. The argument strings have to match the order of the pointers in each struct.
OpcodeEntry shape_rows[] = {
    quarel::opcode_row("powershape", sizeof(Powershape), kInitAudio, "a", "akp", PowerShapeInit, nullptr,
                       PowerShape),
    quarel::opcode_row("polynomial", sizeof(Polynomial), kAudioOnly, "a", "az", nullptr, nullptr,
                       Polynomial_perf),
    quarel::opcode_row("chebyshevpoly", sizeof(Chebpoly), kInitAudio, "a", "az", ChebyshevPolyInit, nullptr,
                       ChebyshevPolynomial),
    quarel::opcode_row("pdclip", sizeof(Pdclip), kAudioOnly, "a", "akkop", nullptr, nullptr, PDClip),
    quarel::opcode_row("pdhalf", sizeof(Pdhalf), kAudioOnly, "a", "akop", nullptr, nullptr, PDHalfX),
    quarel::opcode_row("pdhalfy", sizeof(Pdhalf), kAudioOnly, "a", "akop", nullptr, nullptr, PDHalfY),
    quarel::opcode_row("syncphasor", sizeof(Syncphasor), kInitAudio, "aa", "xao", SyncPhasorInit, nullptr,
                       SyncPhasor),
};

}  // namespace

long shape_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(shape_rows, rows);
}
