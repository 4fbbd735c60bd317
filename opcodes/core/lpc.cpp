// Linear-prediction analysis files and resynthesis. Analysis files are
// loaded whole through the memory-file cache and validated before any frame
// is read; sources publish their current frame in numbered slots.
#include "opcodes/core/families.h"
#include "opcodes/core/lpc.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "io/memfiles.h"
#include "engine/core/names.h"
#include "engine/core/host_api.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Slot numbers beyond this would only make a huge, empty table.
constexpr int kMaxSlot = 1 << 20;

// ---- slots ----

// Grows the slot table to `count` entries, the new ones empty.
void grow_slots(QUAREL *q, int count)
{
    if (count <= q->lpcSlotCount && q->lpcSlots)
        return;
    auto **t = static_cast<LpcSource **>(
        mrealloc(q, q->lpcSlots, static_cast<size_t>(count) * sizeof(LpcSource *)));
    // Entries from the old count on are set to null because slot_source reads null as an empty
    // slot. With no table yet, that means starting from 0.
    for (int i = q->lpcSlots ? q->lpcSlotCount : 0; i < count; i++)
        t[i] = nullptr;
    q->lpcSlots = t;
    q->lpcSlotCount = count;
}

// A source that goes away leaves no slot pointing into its instance.
void unpublish(QUAREL *q, const LpcSource *src)
{
    // Goes by the stored pointer and not by a slot number, so a slot that another source has taken
    // over since is left alone.
    for (int i = 0; i < q->lpcSlotCount && q->lpcSlots; i++)
        if (q->lpcSlots[i] == src)
            q->lpcSlots[i] = nullptr;
}

int lpread_deinit(QUAREL *q, void *data)
{
    unpublish(q, &static_cast<LpreadState *>(data)->src);
    return 0;
}

int lpinterp_deinit(QUAREL *q, void *data)
{
    unpublish(q, &static_cast<LpinterpState *>(data)->src);
    return 0;
}

void publish(QUAREL *q, void *data, LpcSource *src, QuarelDeinitRoutine deinit)
{
    // Twenty entries from the current slot on, so that nearby slots need no further growth: slot 0
    // makes a table of 20.
    if (!q->lpcSlots || q->currentLpcSlot >= q->lpcSlotCount)
        grow_slots(q, q->currentLpcSlot + 20);
    q->lpcSlots[q->currentLpcSlot] = src;
    InstrumentInstance *ip = static_cast<OpcodeInstanceHeader *>(data)->instance;
    // Without an instance there is no list to register with, so nothing will withdraw the source
    // later.
    if (!ip)
        return;
    // Once per note, however often it is reinitialised.
    for (DeinitCallbackEntry *d = ip->deinitList; d; d = d->next)
        if (d->dataBlock == data && d->routine == deinit)
            return;
    quarelRegisterDeinitCallback(q, data, deinit);
}

// The source in slot `s`, or null for a slot out of range or empty.
LpcSource *slot_source(QUAREL *q, int s)
{
    if (s < 0 || s >= q->lpcSlotCount || !q->lpcSlots)
        return nullptr;
    return q->lpcSlots[s];
}

// Takes the current slot's source at init: an init error when it has none.
int take_current(QUAREL *q, LpcLink &link)
{
    // Keeps the slot number beside the pointer, because live() needs both to tell whether the
    // source is still there.
    link.slot = q->currentLpcSlot;
    link.source = slot_source(q, link.slot);
    if (!link.source)
        return init_error(q, "%s", Str("LPC slot is not allocated"));
    return 0;
}

// The held source while its slot still holds it, else null.
inline LpcSource *live(QUAREL *q, const LpcLink &link)
{
    // The held pointer is only compared here, not followed, so the test also works after the
    // source's instance is gone: unpublish has emptied the slot by then.
    return link.source && slot_source(q, link.slot) == link.source ? link.source : nullptr;
}

// ---- file image ----

inline float float_at(const unsigned char *base, size_t index)
{
    // Copied bytewise because the image need not be aligned for floats. The index counts floats
    // here, whereas int_at takes a byte offset.
    float v;
    std::memcpy(&v, base + index * sizeof(float), sizeof v);
    return v;
}

inline int32_t int_at(const unsigned char *base, size_t byte)
{
    int32_t v;
    std::memcpy(&v, base + byte, sizeof v);
    return v;
}

inline uint32_t swapped(int32_t v)
{
    auto u = static_cast<uint32_t>(v);
    // Reverses the four bytes: 999, or 0x000003E7, becomes 0xE7030000.
    return (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
}

// Fixed-point scale of frame positions.
constexpr double kFrac = 65536.0;

}  // namespace

// ---- pole interpolation ----

void sortPoles(int n, MYFLT *mag, MYFLT *ang)
{
    // Sorts by absolute angle, then magnitude, then signed angle, so that pole k of one frame can
    // be matched with pole k of another. In a conjugate pair the negative angle comes first. Each
    // new entry is swapped through the sorted part before it.
    for (int i = 1; i < n; i++) {
        for (int j = 0; j < i; j++) {
            double da = std::fabs(static_cast<double>(ang[j])) - std::fabs(static_cast<double>(ang[i]));
            bool after;
            // Differences within 1e-10 count as equal, so rounding noise between the two halves of
            // a conjugate pair does not decide their order.
            if (da > 1e-10)
                after = true;
            else if (da < -1e-10)
                after = false;
            else {
                double dm = static_cast<double>(mag[j]) - mag[i];
                if (dm > 1e-10)
                    after = true;
                else if (dm < -1e-10)
                    after = false;
                else
                    after = ang[j] > ang[i];
            }
            if (after) {
                std::swap(mag[i], mag[j]);
                std::swap(ang[i], ang[j]);
            }
        }
    }
}

// Changes and reorders its four input arrays, so callers must pass copies. An odd pole count is
// refused. A factor of 0 gives the first set, 1 the second.
bool interpolatePoles(int n, MYFLT *mag1, MYFLT *ang1, MYFLT *mag2, MYFLT *ang2, MYFLT factor,
                      MYFLT *magOut, MYFLT *angOut)
{
    if (n & 1)
        return false;
    // A real pole at the Nyquist frequency becomes a negative magnitude at 0.
    for (MYFLT *set[2][2] = {{mag1, ang1}, {mag2, ang2}}; auto &s : set)
        for (int k = 0; k < n; k++)
            if (std::fabs(std::fabs(static_cast<double>(s[1][k])) - std::numbers::pi) < 1e-5) {
                // Magnitude 0.9 at angle pi is the same point as -0.9 at angle 0. In this form it
                // sorts with the other real poles and moves along the real axis when mixed.
                s[0][k] = -s[0][k];
                s[1][k] = 0.0f;
            }
    sortPoles(n, mag1, ang1);
    sortPoles(n, mag2, ang2);
    for (int k = 0; k < n; k++) {
        magOut[k] = mag1[k] + (mag2[k] - mag1[k]) * factor;
        angOut[k] = ang1[k] + factor * (ang2[k] - ang1[k]);
    }
    return true;
}

namespace {

// Mixes two frames of n pole pairs into `out` (pairs again).
bool mix_pole_frames(int n, const MYFLT *a, const MYFLT *b, MYFLT f, MYFLT *out)
{
    // Separate copies, since interpolatePoles reorders its inputs and the source frames must stay
    // as they are. n must not exceed MAXPOLES, which lprdset checks before it sets a pole count.
    MYFLT m1[MAXPOLES], a1[MAXPOLES], m2[MAXPOLES], a2[MAXPOLES], mo[MAXPOLES], ao[MAXPOLES];
    for (int k = 0; k < n; k++) {
        m1[k] = a[2 * k];
        a1[k] = a[2 * k + 1];
        m2[k] = b[2 * k];
        a2[k] = b[2 * k + 1];
    }
    if (!interpolatePoles(n, m1, a1, m2, a2, f, mo, ao))
        return false;
    for (int k = 0; k < n; k++) {
        out[2 * k] = mo[k];
        out[2 * k + 1] = ao[k];
    }
    return true;
}

// Same frame values read from a file image, where frames need not be
// aligned.
bool mix_pole_frames(int n, const unsigned char *a, const unsigned char *b, MYFLT f, MYFLT *out)
{
    // Copies two values per pole into aligned arrays before handing them to the version above.
    MYFLT fa[2 * MAXPOLES], fb[2 * MAXPOLES];
    for (int k = 0; k < 2 * n; k++) {
        fa[k] = float_at(a, static_cast<size_t>(k));
        fb[k] = float_at(b, static_cast<size_t>(k));
    }
    return mix_pole_frames(n, fa, fb, f, out);
}

// The filter coefficients of n poles (magnitude, angle pairs); false, with
// `coef` left as it was, when a pole has no inverse.
bool poles_to_coefficients(int n, const MYFLT *frame, MYFLT *coef)
{
    std::complex<double> z[MAXPOLES], c[MAXPOLES + 1];
    for (int k = 0; k < n; k++) {
        double m = frame[2 * k], th = frame[2 * k + 1];
        // A pole outside the unit circle is reflected to the inside, so magnitude 1.25 becomes 0.8
        // and the resynthesis filter does not grow without end.
        if (std::fabs(m) > 0.999999)
            m = 1.0 / m;
        double re = m * std::cos(th), im = m * std::sin(th);
        double r2 = re * re + im * im;
        // Written as a negated comparison so that NaN fails it too, along with a pole at zero.
        if (!(r2 > 0.0) || !std::isfinite(r2))
            return false;
        // The inverse of the pole: its conjugate divided by its squared magnitude.
        z[k] = {re / r2, -im / r2};
    }
    // Builds the product of (x - z[k]) one root at a time, with c[j] the coefficient of x^j.
    c[0] = 1.0;
    for (int k = 0; k < n; k++) {
        c[k + 1] = 1.0;
        // Runs downwards because c[j] needs the old c[j - 1]; going up would read a value already
        // replaced.
        for (int j = k; j >= 0; j--)
            c[j] = -c[j] * z[k] + (j > 0 ? c[j - 1] : 0.0);
    }
    double c0 = c[0].real();
    if (c0 == 0.0 || !std::isfinite(c0))
        return false;
    // Dividing by c0 makes the constant term 1. One pole of magnitude 0.5 at angle 0 has the
    // inverse 2, so c is {-2, 1} and coef[0] is 0.5. The order is reversed: coef[0] belongs to the
    // oldest output, as lpreson expects.
    for (int k = 0; k < n; k++)
        coef[k] = -static_cast<MYFLT>(c[n - k].real() / c0);
    return true;
}

}  // namespace

extern "C" {

// ---- lpslot ----

int lpslotset(QUAREL *q, void *data)
{
    auto *p = static_cast<LpslotState *>(data);
    int s = quarel::trunc_to_int(*p->islotnum);
    if (s < 0)
        return init_error(q, "%s", Str("lpslot number should be positive"));
    if (s > kMaxSlot)
        return init_error(q, Str("lpslot number %d is too large"), s);
    if (s >= q->lpcSlotCount)
        grow_slots(q, s + 20);
    // The setting is shared by the whole engine and is read at init by the opcodes that follow, so
    // lpslot has to run before the ones it is meant for.
    q->currentLpcSlot = s;
    return 0;
}

// ---- lpread ----

int lprdset(QUAREL *q, void *data)
{
    auto *p = static_cast<LpreadState *>(data);
    publish(q, data, &p->src, lpread_deinit);
    char *name = strarg2name(q, nullptr, p->ifilcod, "lp.", (quarelGetInputArgSMask(data) & 2) != 0);
    if (!name)
        return init_error(q, Str("LPREAD cannot load %s"), "");
    // Always through the cache: a section end may have released the file
    // this instance held. Warnings are given when the file is new to it.
    LoadedFile *mfp = ldmemfile2(q, name, kLpcFileType);
    bool fresh = !(p->mfp == mfp && mfp);
    // Cleared until the checks have passed, so that lpread reports an error after a failed init
    // and does not use half-set fields.
    p->mfp = nullptr;
    if (!mfp) {
        // The message uses name, so it is made before name is freed, and its result is kept for
        // the return.
        int r = init_error(q, Str("LPREAD cannot load %s"), name);
        mfree(q, name);
        return r;
    }
    mfree(q, name);
    const unsigned char *bytes = mfp->begin;
    const int64_t length = mfp->length;
    const char *fname = mfp->name;
    // The word at byte 4 tells the kind of file: 999 for filter coefficients, 2399 for poles. A
    // file too short to hold it is treated as having no header.
    int32_t magic = length >= 8 ? int_at(bytes, 4) : 0;
    int32_t headlen, npoles, nvals;
    int poles;
    double framrate;
    if (magic == 999 || magic == 2399) {
        if (length < static_cast<int64_t>(sizeof(LpcFileHeader)))
            return init_error(q, Str("lpread: %s: header shorter than 24 bytes"), fname);
        LpcFileHeader hdr;
        std::memcpy(&hdr, bytes, sizeof hdr);
        poles = magic == 2399;
        if (fresh) {
            quarelWarning(q, Str("Using %s type of file.\n"), poles ? Str("pole") : Str("filter coefficient"));
            if (*p->inpoles != 0.0f || *p->ifrmrate != 0.0f)
                quarelWarning(q, "%s", Str("lpheader overriding inputs"));
            if (hdr.srate != q->sr)
                quarelWarning(q, "%s", Str("lpfile srate != orch sr"));
        }
        headlen = hdr.headersize;
        // The frames start at this offset, so it must clear the header and stay inside the file.
        if (headlen < static_cast<int32_t>(sizeof(LpcFileHeader)) || headlen > length)
            return init_error(q, Str("lpread: %s: header size %d outside the file"), fname, headlen);
        npoles = hdr.npoles;
        nvals = hdr.nvals;
        framrate = hdr.framrate;
    } else {
        if (length >= 8 && swapped(magic) == 999u)
            return init_error(q, Str("file %s bytes are in wrong order"), fname);
        headlen = 0;
        poles = 0;
        // Without a header the pole count and frame rate must come from the opcode's inputs, and
        // the frames begin at byte 0.
        npoles = quarel::trunc_to_int(*p->inpoles);
        framrate = *p->ifrmrate;
        if (npoles < 1 || framrate == 0.0)
            return init_error(q, "%s", Str("insufficient args and no file header"));
        // A count above MAXPOLES is refused just below; using 0 for it here avoids an overflow in
        // npoles + 4.
        nvals = npoles > MAXPOLES ? 0 : npoles + 4;
    }
    if (npoles > MAXPOLES)
        return init_error(q, "%s", Str("npoles > MAXPOLES"));
    if (npoles < 1)
        return init_error(q, Str("lpread: %s: pole count %d below 1"), fname, npoles);
    // Four leading values, then one per coefficient or two per pole: 10 poles need 24 values in a
    // pole file and 14 otherwise. The limit test above keeps the doubling in range.
    int32_t needed = 4 + (poles ? 2 * npoles : npoles);
    if (nvals < needed)
        return init_error(q, Str("lpread: %s: %d values per frame, %d needed"), fname, nvals, needed);
    if (!std::isfinite(framrate))
        return init_error(q, Str("lpread: %s: frame rate is not a number"), fname);
    int64_t total = (length - headlen) / 4;
    // lpread reads a frame together with the one after it, so a single frame is not enough. The
    // check on nvals has already ruled out a division by zero.
    if (total / nvals < 2)
        return init_error(q, Str("lpread: %s: fewer than two frames"), fname);
    p->headlen = headlen;
    p->src.npoles = npoles;
    p->src.poles = poles;
    p->nvals = nvals;
    p->framrat16 = static_cast<MYFLT>(framrate * kFrac);
    // The highest usable position in 1/65536 frames. Ten frames give 9 * 65536 - 1, which is frame
    // 8 with the largest fraction, so the following frame is still the last one in the file.
    p->lastfram16 = ((total - nvals) / nvals) * 65536 - 1;
    if (q->options && q->options->debug)
        quarelMessage(q, Str("npoles %ld, nvals %ld, totvals %ld, lastfram16 = %lx\n"),
                      static_cast<long>(npoles), static_cast<long>(nvals), static_cast<long>(total),
                      static_cast<long>(p->lastfram16));
    // Set after the last check, since lpread takes a non-null file as proof of a completed init.
    p->mfp = mfp;
    p->truncWarned = 0;
    return 0;
}

int lpread(QUAREL *q, void *data)
{
    auto *p = static_cast<LpreadState *>(data);
    if (!p->mfp)
        return perf_error(q, "%s", Str("lpread: not initialised"));
    // Seconds times frames per second, in 1/65536 frames: 1.5 s at 100 frames per second is frame
    // 150, or 9830400.
    double x = static_cast<double>(*p->ktimpt) * static_cast<double>(p->framrat16);
    if (x < 0.0)
        return perf_error(q, "%s", Str("lpread timpnt < 0"));
    // Compared as a double first, because converting a NaN or a too large value to an integer is
    // undefined. Both become one past the end and so fall into the truncation below.
    int64_t pos = x > static_cast<double>(p->lastfram16) || !(x == x) ? p->lastfram16 + 1
                                                                         : static_cast<int64_t>(x);
    // Holds at the last position and warns once per init, not in each control period.
    if (pos > p->lastfram16) {
        pos = p->lastfram16;
        if (!p->truncWarned) {
            quarelWarning(q, "%s", Str("lpread ktimpnt truncated to last frame"));
            p->truncWarned = 1;
        }
    }
    const size_t nvals = static_cast<size_t>(p->nvals);
    // The upper bits of the position choose the frame and the low 16 bits the fraction towards the
    // next: 0x8000 gives f = 0.5.
    const unsigned char *a = p->mfp->begin + p->headlen + static_cast<size_t>(pos >> 16) * nvals * 4;
    const unsigned char *b = a + nvals * 4;
    const MYFLT f = static_cast<MYFLT>(static_cast<double>(pos & 0xFFFF) / kFrac);
    MYFLT *outs[4] = {p->krmr, p->krmo, p->kerr, p->kcps};
    for (int i = 0; i < 4; i++) {
        MYFLT va = float_at(a, static_cast<size_t>(i)), vb = float_at(b, static_cast<size_t>(i));
        *outs[i] = va + (vb - va) * f;
    }
    const int n = p->src.npoles;
    // Coefficients are mixed value by value. Poles go through mix_pole_frames, which first matches
    // them up, starting 16 bytes in, after the four leading values.
    if (!p->src.poles) {
        for (int k = 0; k < n; k++) {
            MYFLT va = float_at(a, static_cast<size_t>(4 + k)), vb = float_at(b, static_cast<size_t>(4 + k));
            p->src.frame[k] = va + (vb - va) * f;
        }
    } else if (!mix_pole_frames(n, a + 16, b + 16, f, p->src.frame)) {
        return perf_error(q, "%s", Str("Interpolation failed"));
    }
    return 0;
}

// ---- lpinterp ----

int lpitpset(QUAREL *q, void *data)
{
    auto *p = static_cast<LpinterpState *>(data);
    int a = quarel::trunc_to_int(*p->islot1), b = quarel::trunc_to_int(*p->islot2);
    LpcSource *sa = slot_source(q, a), *sb = slot_source(q, b);
    if (!sa || !sb)
        return init_error(q, "%s", Str("LPC slot is not allocated"));
    if (!sa->poles || !sb->poles)
        return init_error(q, "%s", Str("lpinterpol works only with poles files.."));
    if (sa->npoles != sb->npoles)
        return init_error(q, "%s", Str("The poles files have different pole count"));
    // Slot numbers are stored with the pointers so that lpinterpol can check each period that both
    // sources are still in place.
    p->a = {a, sa};
    p->b = {b, sb};
    p->src.npoles = sa->npoles;
    p->src.poles = 1;
    // The mixed frame goes into the current slot. An lpslot must select a third slot beforehand:
    // publishing over one of the two inputs makes its link stale, and lpinterpol then leaves its
    // frame unchanged.
    publish(q, data, &p->src, lpinterp_deinit);
    return 0;
}

int lpinterpol(QUAREL *q, void *data)
{
    auto *p = static_cast<LpinterpState *>(data);
    if (!p->a.source || !p->b.source)
        return perf_error(q, "%s", Str("lpinterpol: not initialised"));
    // Looked up again each period, as a source may have ended or been reinitialised with another
    // pole count since init.
    LpcSource *sa = live(q, p->a), *sb = live(q, p->b);
    // A source that went away leaves the last mixed frame.
    if (!sa || !sb || sa->npoles != p->src.npoles || sb->npoles != p->src.npoles)
        return 0;
    if (!mix_pole_frames(p->src.npoles, sa->frame, sb->frame, *p->kmix, p->src.frame))
        return perf_error(q, "%s", Str("Interpolation failed"));
    return 0;
}

// ---- lpform ----

int lpformantset(QUAREL *q, void *data)
{
    return take_current(q, static_cast<LpformState *>(data)->link);
}

int lpformant(QUAREL *q, void *data)
{
    auto *p = static_cast<LpformState *>(data);
    LpcSource *src = live(q, p->link);
    if (!src) {
        *p->kcf = *p->kbw = 0.0f;
        return 0;
    }
    if (!src->poles)
        return perf_error(q, "%s", Str("this opcode only works with LPC pole analysis type (-a)\n"));
    int k = quarel::trunc_to_int(*p->kfor);
    // Formants count from 1; zero and negative numbers give the first one, and numbers above 500
    // are held at 500, which also keeps the doubling below small.
    int index = k <= 0 ? 0 : (k < 500 ? k : 500) - 1;
    // Each formant is taken as a conjugate pair, of which the second pole is used: formant 1 reads
    // pole 1 and formant 2 reads pole 3. A formant beyond the frame gives zeros.
    int pole = 2 * index + 1;
    if (pole >= src->npoles) {
        *p->kcf = *p->kbw = 0.0f;
        return 0;
    }
    const MYFLT sr = q->sr, nyquist = sr * 0.5f;
    MYFLT mag = src->frame[2 * pole], ang = src->frame[2 * pole + 1];
    // An angle of pi/4 at 48000 samples per second is 6000 Hz.
    MYFLT cf = sr * ang / static_cast<MYFLT>(2.0 * std::numbers::pi);
    // The closer the pole is to the unit circle, the narrower the band: magnitude 0.99 at 48000
    // gives about 154 Hz.
    MYFLT bw = -std::log(mag) * sr / static_cast<MYFLT>(std::numbers::pi);
    // The self-comparison catches NaN, which becomes the Nyquist frequency. A magnitude above 1
    // gives a negative bandwidth, which the next test raises to 1.
    if (bw > nyquist || bw != bw)
        bw = nyquist;
    if (bw < 1.0f)
        bw = 1.0f;
    if (cf > nyquist || cf != cf)
        cf = nyquist;
    *p->kcf = std::fabs(cf);
    *p->kbw = bw;
    return 0;
}

// ---- lpreson ----

int lprsnset(QUAREL *q, void *data)
{
    auto *p = static_cast<LpresonState *>(data);
    if (int r = take_current(q, p->link))
        return r;
    p->npoles = p->link.source->npoles;
    p->read = 0;
    // Twice the pole count, because lpreson stores each output in two places.
    p->limit = 2 * p->npoles;
    // The past outputs go on from an earlier note, but not a NaN or an
    // infinite one, which would stay for good.
    quarel::clear_unsound(p->past, static_cast<size_t>(p->limit));
    return 0;
}

int lpreson(QUAREL *q, void *data)
{
    auto *p = static_cast<LpresonState *>(data);
    const int ks = q->ksmps;
    LpcSource *src = live(q, p->link);
    const int n = p->npoles;
    // Gives silence when the source has gone or its pole count changed, since the past outputs and
    // the coefficients are laid out for the count seen at init.
    if (!src || src->npoles != n || n < 1) {
        for (int j = 0; j < ks; j++)
            p->ar[j] = 0.0f;
        return 0;
    }
    // The filter goes into this opcode's own array, so that other readers
    // of a pole source still find poles.
    if (src->poles)
        (void) poles_to_coefficients(n, src->frame, p->coef);
    else
        std::memcpy(p->coef, src->frame, static_cast<size_t>(n) * sizeof(MYFLT));
    // If a pole frame cannot be converted, the coefficients of the last good frame are still here
    // and are used again.
    const MYFLT *coef = p->coef;
    MYFLT *buf = p->past;
    int32_t r = p->read < n ? p->read : 0;
    // A NaN or infinite sample makes every later output so; the newest past
    // output, last of the n from r, tells.
    if (!quarel::state_sound(buf[r + n - 1]))
        std::memset(buf, 0, static_cast<size_t>(2 * n) * sizeof(MYFLT));
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    for (int j = 0; j < ks; j++) {
        MYFLT s = in[j];
        // The window of the last n outputs, oldest first, matching the order of the coefficients.
        const MYFLT *y = buf + r;
        for (int k = 0; k < n; k++)
            s = coef[k] * y[k] + s;
        // Written at r and at r + n, so the window starting at any r is contiguous and the inner
        // loop needs no wrap test. With n = 2, r alternates between 0 and 1 in a buffer of 4.
        buf[r + n] = s;
        buf[r] = s;
        out[j] = s;
        if (++r + n >= p->limit)
            r = 0;
    }
    p->read = r;
    return 0;
}

// ---- lpfreson ----

int lpfrsnset(QUAREL *q, void *data)
{
    auto *p = static_cast<LpfresonState *>(data);
    if (int r = take_current(q, p->link))
        return r;
    if (p->link.source->poles)
        return init_error(q, "%s", Str("Pole file not supported for this opcode !"));
    p->npoles = p->link.source->npoles;
    // A ratio of 1 matches d = 0, so lpfreson has nothing to compute until the ratio differs.
    p->prvratio = 1.0f;
    p->d = 0.0f;
    p->prvout = 0.0f;
    // The chain goes on from an earlier note, but not with a NaN or an
    // infinite value in it.
    quarel::clear_unsound(p->past, static_cast<size_t>(p->npoles));
    return 0;
}

int lpfreson(QUAREL *q, void *data)
{
    auto *p = static_cast<LpfresonState *>(data);
    const int ks = q->ksmps;
    LpcSource *src = live(q, p->link);
    const int n = p->npoles;
    if (!src || src->npoles != n || src->poles || n < 1) {
        for (int j = 0; j < ks; j++)
            p->ar[j] = 0.0f;
        return 0;
    }
    MYFLT ratio = *p->kfrqratio;
    if (ratio != p->prvratio) {
        // The negated test also refuses NaN, and keeps -1 from making the divisor below zero.
        if (!(ratio > 0.0f))
            return perf_error(q, Str("illegal frqratio, %5.2f"), static_cast<double>(ratio));
        // A ratio of 2 gives 1/3, 0.5 gives -1/3, and 1 gives 0, which leaves the filter unwarped.
        p->d = (ratio - 1.0f) / (ratio + 1.0f);
        p->prvratio = ratio;
    }
    const MYFLT d = p->d;
    MYFLT *coef = p->coef;
    // Warped in this opcode's copy: the source's frame stays as read.
    std::memcpy(coef, src->frame, static_cast<size_t>(n) * sizeof(MYFLT));
    MYFLT g = 1.0f, h = 1.0f;
    if (d != 0.0f) {
        // Goes upwards on purpose: each coefficient takes in the one before it after that one has
        // been changed.
        for (int k = 0; k < n - 1; k++)
            coef[k + 1] = coef[k + 1] + d * coef[k];
        MYFLT e = coef[n - 1];
        // g scales the output and h the feedback into the chain; both stay 1 when d is 0.
        g = 1.0f / (1.0f - d * e);
        h = (1.0f - d * d) * g;
    }
    MYFLT *a = p->past;
    // A NaN or infinite sample reaches the unscaled output at once and stays
    // there and in the chain.
    if (quarel::clear_unsound(p->prvout))
        std::memset(a, 0, static_cast<size_t>(n) * sizeof(MYFLT));
    MYFLT prev = p->prvout;
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    for (int j = 0; j < ks; j++) {
        MYFLT old = a[n - 1];
        // The previous unscaled output enters the chain at its last element, and a[0] is the far
        // end. With d = 0 this is a plain delay line.
        a[n - 1] = h * prev - d * a[n - 1];
        for (int i = n - 2; i >= 0; i--) {
            MYFLT oldi = a[i];
            // Mixes the old and new values of the neighbour with this element's old value, so the
            // loop must run downwards and save each old value before overwriting it.
            a[i] = old + d * (a[i + 1] - oldi);
            old = oldi;
        }
        MYFLT s = in[j];
        for (int k = 0; k < n; k++)
            s = coef[k] * a[k] + s;
        out[j] = g * s;
        // Feeds back the sum before scaling by g, because h already includes g.
        prev = s;
    }
    p->prvout = prev;
    return 0;
}

}  // extern "C"

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;
using quarel::kInitControl;
using quarel::kInitOnly;

}  // namespace

// Apart from lpslot, these opcodes need both init and perform: the slot links and pole counts are
// set at init and checked or used in each block. The row with a null name ends the table.
extern "C" const OpcodeEntry lpc_rows[] = {
    row("lpread", sizeof(LpreadState), kInitControl, "kkkk", "kToo", lprdset, lpread, nullptr),
    row("lpform", sizeof(LpformState), kInitControl, "kk", "k", lpformantset, lpformant, nullptr),
    row("lpreson", sizeof(LpresonState), kInitAudio, "a", "a", lprsnset, nullptr, lpreson),
    row("lpfreson", sizeof(LpfresonState), kInitAudio, "a", "ak", lpfrsnset, nullptr, lpfreson),
    row("lpslot", sizeof(LpslotState), kInitOnly, "", "i", lpslotset, nullptr, nullptr),
    row("lpinterp", sizeof(LpinterpState), kInitControl, "", "iik", lpitpset, lpinterpol, nullptr),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
