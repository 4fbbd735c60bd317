// Two table oscillators that modulate each other's frequency or phase.
// Each output is the previous sample's lookup, so the pair runs one sample
// late.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

namespace {

// The modulation terms in the phase modes are in radians; dividing by this gives cycles, the unit
// of phase1 and phase2.
constexpr MYFLT kTwoPiF = 6.2831855f;

// Everything the pair carries from one control period to the next. The phases count cycles, and
// sig1 and sig2 hold the latest lookups, which serve both as the next output samples and as the
// next modulators.
struct Crossfm {
    OpcodeInstanceHeader h;
    MYFLT *aout1, *aout2;
    MYFLT *xfrq1, *xfrq2, *xndx1, *xndx2, *kcps, *ifn1, *ifn2, *iphs1, *iphs2;
    MYFLT phase1, phase2;
    MYFLT sig1, sig2;
    MYFLT siz1, siz2;
    FunctionTable *ftp1, *ftp2;
    // Pointer steps, 1 for an input that holds a value per sample and 0 for one that holds a
    // single value, so one loop can serve any mix of rates.
    int16_t frq1adv, frq2adv, ndx1adv, ndx2adv;
};

int xfmset(QUAREL *q, void *data)
{
    auto *p = static_cast<Crossfm *>(data);
    FunctionTable *ftp1 = q->quarelFTnp2Find(q, p->ifn1);
    FunctionTable *ftp2 = q->quarelFTnp2Find(q, p->ifn2);
    if (ftp1 == nullptr || ftp2 == nullptr)
        return quarel::init_error(q, "%s", Str("crossfm: ftable not found"));
    p->ftp1 = ftp1;
    p->ftp2 = ftp2;
    p->siz1 = static_cast<MYFLT>(ftp1->flen);
    p->siz2 = static_cast<MYFLT>(ftp2->flen);
    // A negative start phase leaves the phase and the pending sample as the struct already has
    // them. The two oscillators decide this separately.
    if (*p->iphs1 >= 0.0f) {
        p->phase1 = *p->iphs1;
        p->sig1 = 0.0f;
    }
    if (*p->iphs2 >= 0.0f) {
        p->phase2 = *p->iphs2;
        p->sig2 = 0.0f;
    }
    // Bits 0 to 3 stand for the first four inputs in argument order: xfrq1, xfrq2, xndx1, xndx2.
    const int mask = q->quarelGetInputArgAMask(p);
    p->frq1adv = (mask & 1) != 0;
    p->frq2adv = (mask & 2) != 0;
    p->ndx1adv = (mask & 4) != 0;
    p->ndx2adv = (mask & 8) != 0;
    return 0;
}

// Index of phase `phs` (0 .. 1, perhaps rounded up to 1) into `len`
// points; anything else, NaN included, reads point 0.
inline int32_t cell(MYFLT x, int32_t len)
{
    // The result may equal len, since a tiny negative phase can round to exactly 1 when its floor
    // is subtracted. The table therefore needs a readable point after its last one.
    return x >= 0.0f && x <= static_cast<MYFLT>(len) ? static_cast<int32_t>(x) : 0;
}

struct Truncating {
    static MYFLT read(const FunctionTable *ft, MYFLT phs, MYFLT siz)
    {
        return ft->data[cell(phs * siz, ft->flen)];
    }
};

struct Interpolating {
    static MYFLT read(const FunctionTable *ft, MYFLT phs, MYFLT siz)
    {
        const MYFLT x = phs * siz;
        int32_t i = cell(x, ft->flen);
        if (i >= ft->flen)
            i = ft->flen - 1;  // the guard point is the last one read
        // With 8 points and phase 0.3, x is 2.4, so the result lies 0.4 of the way from point 2 to
        // point 3.
        const MYFLT frac = x - std::floor(x);
        return ft->data[i] + frac * (ft->data[i + 1] - ft->data[i]);
    }
};

enum class Mod { Fm, Pm };

// Runs one control period. The modes and the lookup are template arguments, so the choice is made
// at compile time and costs nothing per sample.
template <Mod M1, Mod M2, class Lookup>
int cross(QUAREL *q, void *data)
{
    auto *p = static_cast<Crossfm *>(data);
    const FunctionTable *ft1 = p->ftp1, *ft2 = p->ftp2;
    if (ft1 == nullptr || ft2 == nullptr)
        return quarel::perf_error(q, "%s", Str("crossfm: not initialised"));
    const MYFLT onedsr = q->onedsr;
    const MYFLT cps = *p->kcps;
    const MYFLT siz1 = p->siz1, siz2 = p->siz2;
    const MYFLT *frq1 = p->xfrq1, *frq2 = p->xfrq2, *ndx1 = p->xndx1, *ndx2 = p->xndx2;
    const int adv1 = p->frq1adv, adv2 = p->frq2adv, advn1 = p->ndx1adv, advn2 = p->ndx2adv;
    MYFLT phase1 = p->phase1, phase2 = p->phase2, sig1 = p->sig1, sig2 = p->sig2;
    MYFLT *out1 = p->aout1, *out2 = p->aout2;
    const int nsmps = q->ksmps;
    for (int n = 0; n < nsmps; n++) {
        // Inputs are copied before the outputs are written, so an output that shares a buffer with
        // an input cannot spoil the current sample.
        const MYFLT f1 = *frq1, f2 = *frq2, m1 = *ndx1, m2 = *ndx2;
        out1[n] = sig1;
        out2[n] = sig2;
        MYFLT look1, look2;
        if constexpr (M1 == Mod::Fm) {
            // The swing is the index times the modulator's own frequency. With cps 100, f1 1, f2
            // 2, m2 0.5 and sig2 at 1, this sample advances at 100 + 0.5 * 200 = 200 Hz.
            phase1 += (cps * f1 + m2 * (cps * f2) * sig2) * onedsr;
            phase1 -= std::floor(phase1);
            look1 = phase1;
        } else {
            phase1 += (f1 * cps) * onedsr;
            // The modulation shifts only the lookup point and is not added to phase1, so it cannot
            // build up in the running phase.
            look1 = m2 * sig2 / kTwoPiF + phase1;
            look1 -= std::floor(look1);
        }
        if constexpr (M2 == Mod::Fm) {
            phase2 += (cps * f2 + (cps * f1) * m1 * sig1) * onedsr;
            phase2 -= std::floor(phase2);
            look2 = phase2;
        } else {
            phase2 += (cps * f2) * onedsr;
            look2 = m1 * sig1 / kTwoPiF + phase2;
            look2 -= std::floor(look2);
        }
        // Both lookup points are fixed before either signal is replaced, so each oscillator is
        // modulated by the other's previous sample. Updating one earlier would make the pair
        // lopsided.
        sig2 = Lookup::read(ft2, look2, siz2);
        sig1 = Lookup::read(ft1, look1, siz1);
        frq1 += adv1;
        frq2 += adv2;
        ndx1 += advn1;
        ndx2 += advn2;
    }
    // In phase mode the running phase is left unwrapped within the loop, as look1 is wrapped by
    // itself. Wrapping once a period stops it growing and losing precision.
    if constexpr (M1 == Mod::Pm)
        phase1 -= std::floor(phase1);
    if constexpr (M2 == Mod::Pm)
        phase2 -= std::floor(phase2);
    p->phase1 = phase1;
    p->phase2 = phase2;
    p->sig1 = sig1;
    p->sig2 = sig2;
    return 0;
}

int xfm(QUAREL *q, void *p) { return cross<Mod::Fm, Mod::Fm, Truncating>(q, p); }
int xfmi(QUAREL *q, void *p) { return cross<Mod::Fm, Mod::Fm, Interpolating>(q, p); }
int xpm(QUAREL *q, void *p) { return cross<Mod::Pm, Mod::Pm, Truncating>(q, p); }
int xpmi(QUAREL *q, void *p) { return cross<Mod::Pm, Mod::Pm, Interpolating>(q, p); }
// Mixed pair: oscillator 1 has its frequency modulated, oscillator 2 its phase.
int xfmpm(QUAREL *q, void *p) { return cross<Mod::Fm, Mod::Pm, Truncating>(q, p); }
int xfmpmi(QUAREL *q, void *p) { return cross<Mod::Fm, Mod::Pm, Interpolating>(q, p); }

using namespace quarel::row_flags;

constexpr unsigned kFlags = kInitAudio | kTableRead;

OpcodeEntry crossfm_rows[] = {
    quarel::opcode_row("crossfm", sizeof(Crossfm), kFlags, "aa", "xxxxkiioo", xfmset, nullptr, xfm),
    quarel::opcode_row("crossfmi", sizeof(Crossfm), kFlags, "aa", "xxxxkiioo", xfmset, nullptr, xfmi),
    quarel::opcode_row("crosspm", sizeof(Crossfm), kFlags, "aa", "xxxxkiioo", xfmset, nullptr, xpm),
    quarel::opcode_row("crosspmi", sizeof(Crossfm), kFlags, "aa", "xxxxkiioo", xfmset, nullptr, xpmi),
    quarel::opcode_row("crossfmpm", sizeof(Crossfm), kFlags, "aa", "xxxxkiioo", xfmset, nullptr, xfmpm),
    quarel::opcode_row("crossfmpmi", sizeof(Crossfm), kFlags, "aa", "xxxxkiioo", xfmset, nullptr, xfmpmi),
};

}  // namespace

long crossfm_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(crossfm_rows, rows);
}
