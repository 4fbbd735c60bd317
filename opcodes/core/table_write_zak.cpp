// Table writes, copies, mixes and block transfers; the zak patch space.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/table_read.h"
#include "engine/core/engine.h"
#include "engine/core/threads.h"
#include "engine/performance/parallel.h"
#include "tables/ftstore.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

using quarel::init_error;
using quarel::lookup_failed;
using quarel::perf_error;
using quarel::table_index;
using quarel::trunc_to_int;

namespace {

// Instance block of the table write opcodes, fixed and control-rate table number alike. The header
// comes first and the argument pointers follow in the order of the row's argument string, here
// signal, index, table, mode, offset, wrap mode; changing one without the other binds arguments to
// the wrong pointers. A null ftp means no usable table, and the write routines refuse to run on
// it.
struct TableWriteState {
    OpcodeInstanceHeader h;
    MYFLT *xsig, *xndx, *xfn, *ixmode, *ixoff, *iwgmode;
    int32_t pfn;    // table number in use (tablewkt); 0 before the first
    // Set together with offset by set_scale, and both depend on the table length, so they have to
    // be recomputed whenever ftp moves to another table.
    int32_t xbmul;  // 1 raw, flen normalised
    int32_t iwgm;   // 0 limit, 2 guard point, else wrap
    MYFLT offset;
    FunctionTable *ftp;
};

struct TablengState {
    OpcodeInstanceHeader h;
    MYFLT *kout, *xfn;
};

struct TableGpwState {
    OpcodeInstanceHeader h;
    MYFLT *xfn;
};

// Each table argument has a remembered number and a pointer that belong together: find_changed
// updates both or neither. The init-time form fills only the pointers.
struct TableMixState {
    OpcodeInstanceHeader h;
    MYFLT *dft, *doff, *len, *s1ft, *s1off, *s1g, *s2ft, *s2off, *s2g;
    int32_t pdft, ps1ft, ps2ft;
    FunctionTable *funcd, *funcs1, *funcs2;
};

struct TableCopyState {
    OpcodeInstanceHeader h;
    MYFLT *dft, *sft;
    int32_t pdft, psft;
    FunctionTable *funcd, *funcs;
};

// The pfn and ftp pair is kept by block_table, which clears both when the table is too short for a
// block.
struct TableRaState {  // tablera
    OpcodeInstanceHeader h;
    MYFLT *adest, *kfn, *kstart, *koff;
    int32_t pfn;
    FunctionTable *ftp;
};

// The pointer to the output comes before the inputs, so kstart is the opcode's result and also the
// position that the next pass resumes from.
struct TableWaState {  // tablewa: the start is both output and input
    OpcodeInstanceHeader h;
    MYFLT *kstart, *kfn, *asig, *koff;
    int32_t pfn;
    FunctionTable *ftp;
};

struct ZakinitState {
    OpcodeInstanceHeader h;
    MYFLT *isizea, *isizek;
};

// Only the zarg row supplies a third argument, so gain may be read for that opcode alone.
struct ZkrState {  // zir, zkr, zar, zarg
    OpcodeInstanceHeader h;
    MYFLT *rslt, *ndx, *gain;
};

// Only ziwm, zkwm and zawm have a third argument in their rows; the plain writes must not read
// mix.
struct ZkwState {  // ziw, zkw, ziwm, zkwm, zaw, zawm
    OpcodeInstanceHeader h;
    MYFLT *sig, *ndx, *mix;
};

// The sign of ndx picks the operation and its magnitude picks the location or channel; 0 means no
// modulation.
struct ZkmodState {  // zkmod, zamod
    OpcodeInstanceHeader h;
    MYFLT *rslt, *sig, *ndx;
};

struct ZkclState {  // zkcl, zacl
    OpcodeInstanceHeader h;
    MYFLT *first, *last;
};

struct IozState {  // inz, outz
    OpcodeInstanceHeader h;
    MYFLT *ndx;
};

// A power of two has a single bit set, so 8 & 7 is 0 while 6 & 5 is 4. The n > 0 test keeps 0 out,
// which would otherwise pass the bit test.
inline bool is_pow2(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Wrap of the masked family: the length mask confines only power-of-two
// lengths; other lengths wrap by floor modulo into 0 .. flen - 1.
inline int64_t mask_wrap(int64_t i, const FunctionTable *ftp)
{
    int64_t len = ftp->flen;
    // With a power-of-two length the mask also handles negative indexes: for length 8, -1 & 7
    // gives 7 and -8 & 7 gives 0.
    if (is_pow2(ftp->flen))
        return i & (len - 1);
    // The C++ remainder takes the sign of the dividend, so a negative result is moved up by one
    // length: for length 6, -1 % 6 is -1 and becomes 5.
    int64_t r = i % len;
    return r < 0 ? r + len : r;
}

// Wrap of the ptable family: 0 .. len, an exact negative multiple of the
// length giving len (the guard point).
inline int64_t any_wrap(int64_t i, int64_t len)
{
    // For length 8, index 8 gives 0 and 19 gives 3, so the upper side never yields the length
    // itself.
    if (i >= len)
        return i % len;
    // For length 8, -3 gives 5, but -8 gives 8 - 0 = 8, the element after the last regular one.
    // Callers therefore need a table with length + 1 elements.
    if (i < 0)
        return len - ((-i) % len);
    return i;
}

// Floor of an argument, bounded so sums with table lengths cannot overflow.
inline int64_t floor_arg(MYFLT x)
{
    // Two or three bounded values and a table length add up far inside int64_t, so the callers can
    // sum offsets and loop positions without checks.
    constexpr MYFLT kLimit = 1073741824.0f;  // 2^30
    // NaN is the one value unequal to itself; it has to be caught here because it passes both
    // limit tests and its conversion to an integer is undefined.
    if (!(x == x))
        return 0;
    if (x > kLimit)
        x = kLimit;
    if (x < -kLimit)
        x = -kLimit;
    // This rounds towards minus infinity, unlike a plain cast: -0.5 gives -1, so a fractional
    // negative offset or length still moves by one element.
    return static_cast<int64_t>(std::floor(static_cast<double>(x)));
}

// Stores one value at one index. Any selects the wrap rule at compile time: any_wrap for the
// ptable opcodes, mask_wrap for the rest. The caller must have made sure that ftp is set and that
// xbmul and offset belong to it.
template <bool Any>
inline void write_value(const TableWriteState *p, MYFLT ndx, MYFLT value)
{
    FunctionTable *ftp = p->ftp;
    const int64_t len = ftp->flen;
    // In normalised mode with length 1024 and offset 256, an index of 0.5 lands at 0.5 * 1024 +
    // 256 = 768.
    MYFLT x = ndx * static_cast<MYFLT>(p->xbmul) + p->offset;
    // Guard-point mode rounds to the nearest element instead of flooring, because the later floor
    // then works on x + 0.5: 2.6 becomes 3.1 and selects 3.
    if (p->iwgm == 2)
        x = x + 0.5f;
    int64_t i = table_index(x).i;
    // Limit mode pins both ends: for length 8, 9.3 writes element 7 and -0.4, whose floor is -1,
    // writes element 0.
    if (p->iwgm == 0) {
        if (i > len - 1)
            i = len - 1;
        if (i < 0)
            i = 0;
    } else if constexpr (Any) {
        i = any_wrap(i, len);
    } else {
        i = mask_wrap(i, ftp);
    }
    ftp->data[i] = value;
    // The element at len repeats the first one, so a write to 0 goes to both. With length 8 and
    // mask wrap, 7.6 rounds to 8, wraps to 0 and stores into 0 and 8.
    if (p->iwgm == 2 && i == 0)
        ftp->data[len] = value;
}

// Turns the raw or normalised mode into one multiplier and an offset in elements, so write_value
// needs no mode test. For length 1024, an ixoff of 0.25 becomes 256 in normalised mode and stays
// 0.25 in raw mode.
inline void set_scale(TableWriteState *p, const FunctionTable *ftp)
{
    p->xbmul = *p->ixmode == 0 ? 1 : ftp->flen;
    p->offset = static_cast<MYFLT>(static_cast<double>(p->xbmul) * *p->ixoff);
}

// Must follow set_scale, since it tests the scaled offset. The range is written positively and
// then negated so that a NaN offset counts as bad; an offset equal to the length is accepted.
inline bool offset_bad(const TableWriteState *p, const FunctionTable *ftp)
{
    return !(p->offset >= 0 && p->offset <= static_cast<MYFLT>(ftp->flen));
}

// One write per control pass. The null test catches an instance whose table check failed, since
// the check routines leave ftp null until everything has passed.
template <bool Any>
int write_k(QUAREL *q, void *data)
{
    auto *p = static_cast<TableWriteState *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str("tablew: not initialised"));
    write_value<Any>(p, *p->xndx, *p->xsig);
    return 0;
}

// Signal and index are both read as ksmps samples, and the writes go in sample order, so when two
// samples hit the same element the later one stays.
template <bool Any>
int write_a(QUAREL *q, void *data)
{
    auto *p = static_cast<TableWriteState *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str("tablew: not initialised"));
    const int n = q->ksmps;
    const MYFLT *sig = p->xsig;
    const MYFLT *ndx = p->xndx;
    for (int k = 0; k < n; k++)
        write_value<Any>(p, ndx[k], sig[k]);
    return 0;
}

// Lookup of a remembered table number: reports and returns false on failure.
FunctionTable *find_changed(QUAREL *q, MYFLT *fn, int32_t *remembered, FunctionTable **table)
{
    int32_t t = trunc_to_int(*fn);
    // The comparison uses the truncated number, so a control signal moving from 5.2 to 5.7 causes
    // no new lookup. The null test forces the first lookup even if the remembered number happens
    // to match.
    if (t != *remembered || !*table) {
        // Number and pointer are stored only after a successful lookup. A failure leaves the
        // earlier pair intact, and the same missing number is looked up again on the next call.
        FunctionTable *ftp = quarelFTFindP(q, fn);
        if (!ftp)
            return nullptr;
        *table = ftp;
        *remembered = t;
    }
    return *table;
}

// A mix that reads its own destination feeds back lap after lap, so each
// step counts: one longer than the longest table is refused.
bool mix_too_long(const TableMixState *p)
{
    // The bound applies in both directions because a negative length runs the mix backwards. When
    // the sources are other tables, tablemix_run shortens the work itself and no limit is needed.
    const int64_t n = floor_arg(*p->len);
    return (p->funcd == p->funcs1 || p->funcd == p->funcs2) &&
           (n > MAX_TABLE_LENGTH || n < -MAX_TABLE_LENGTH);
}

// Mixes |len| elements, each position wrapping within its own table, so the three lengths may
// differ. All three table pointers must be set.
void tablemix_run(TableMixState *p)
{
    // Floor applies to the length too: 7.9 mixes 7 elements forwards, and -0.5 becomes -1 and
    // mixes one element.
    int64_t n = floor_arg(*p->len);
    if (n == 0)
        return;
    FunctionTable *d = p->funcd, *s1 = p->funcs1, *s2 = p->funcs2;
    const int64_t dof = floor_arg(*p->doff), o1 = floor_arg(*p->s1off), o2 = floor_arg(*p->s2off);
    const MYFLT g1 = *p->s1g, g2 = *p->s2g;
    const int64_t step = n > 0 ? 1 : -1;
    const int64_t count = n > 0 ? n : -n;
    // From other tables, only the last lap round the destination stays.
    int64_t first = 0;
    // With a destination of 4 elements and a count of 10, first is 6, so steps 6 to 9 write each
    // destination element once, with the value the full run would have left. If a source is the
    // destination, earlier steps feed later ones and none may be skipped.
    if (d != s1 && d != s2 && count > d->flen)
        first = count - d->flen;
    // j counts the steps upwards while k is the signed displacement added to all three offsets, so
    // both directions share one loop.
    for (int64_t j = first, k = first * step; j < count; j++, k += step) {
        MYFLT v = g1 * s1->data[mask_wrap(o1 + k, s1)];
        // A zero gain leaves the second source unread, so its contents, infinities and NaN
        // included, cannot reach the result. Its table must still exist, because the callers look
        // it up first.
        if (g2 != 0)
            v += g2 * s2->data[mask_wrap(o2 + k, s2)];
        d->data[mask_wrap(dof + k, d)] = v;
    }
}

// Fills exactly the destination's length: a longer source is cut off, a shorter one repeats. A
// destination of 8 and a source of 4 gives the source twice. The guard point is left alone, as the
// loops stop before element len.
void tablecopy_run(TableCopyState *p)
{
    FunctionTable *d = p->funcd, *s = p->funcs;
    const int32_t len = d->flen;
    MYFLT *dst = d->data;
    const MYFLT *src = s->data;
    // No index can pass the end of a source at least this long, so the wrap is not needed on this
    // path.
    if (s->flen >= len && d != s) {
        for (int32_t i = 0; i < len; i++)
            dst[i] = src[i];
        return;
    }
    for (int32_t i = 0; i < len; i++)
        dst[i] = src[mask_wrap(i, s)];
}

// Checks of the block transfers; the table, or null after a reported error.
FunctionTable *block_table(QUAREL *q, MYFLT *kfn, MYFLT *kstart, int32_t *pfn,
                           FunctionTable **ftp, int *err)
{
    if (*kfn < 1) {
        *err = perf_error(q, Str("Table kfn=%.2f < 1"), static_cast<double>(*kfn));
        return nullptr;
    }
    int32_t t = trunc_to_int(*kfn);
    // Lookup and length test run only when the truncated number changes or no table is held, which
    // keeps the steady state down to the kstart check.
    if (t != *pfn || !*ftp) {
        FunctionTable *f = quarelFTFindP(q, kfn);
        if (!f) {
            *err = lookup_failed(
                perf_error(q, Str("kfn table %.2f not found"), static_cast<double>(*kfn)));
            return nullptr;
        }
        *ftp = f;
        *pfn = t;
        // A table shorter than one block is refused. The pair is stored first and then cleared
        // again, so the next pass repeats the lookup and reports again instead of using the short
        // table.
        if (f->flen < q->ksmps) {
            *ftp = nullptr;
            *pfn = 0;
            *err = perf_error(q, Str("Table kfn=%.2f length %ld shorter than ksmps %d"),
                              static_cast<double>(*kfn), static_cast<long>(f->flen), q->ksmps);
            return nullptr;
        }
    }
    FunctionTable *f = *ftp;
    MYFLT s = *kstart;
    // Truncation happens before the upper test, so 1023.9 is a legal start for length 1024 while
    // 1024 is not. The negated form also turns NaN away before it is used as a position.
    if (!(s >= 0 && trunc_to_int(s) < f->flen)) {
        *err = perf_error(q, Str("kstart %.2f is outside table %.2f range 0 to %ld"),
                          static_cast<double>(s), static_cast<double>(*kfn),
                          static_cast<long>(f->flen - 1));
        return nullptr;
    }
    return f;
}

// Which bound of the space an index breaks, if any.
enum class ZBad { None, Above, Below };
// The last index itself is valid, because zakinit allocates one more entry than the size it is
// given.
inline ZBad zcheck(int32_t n, int32_t last)
{
    if (n > last)
        return ZBad::Above;
    if (n < 0)
        return ZBad::Below;
    return ZBad::None;
}

// Used at init time only, since it reports through init_error; the control-rate routines repeat
// the test with perf_error.
inline int zkset_check(QUAREL *q)
{
    if (!q->zkStart)
        return init_error(q, "%s", Str("No zk space: zakinit has not been called yet."));
    return 0;
}

// Common body of the four zk writes. The caller must have checked zkStart. An index out of range
// stores nothing and returns an init or performance error, depending on the pass it was called
// from.
int zk_write(QUAREL *q, ZkwState *p, bool mixing, bool init, const char *above, const char *below)
{
    int32_t n = trunc_to_int(*p->ndx);
    ZBad bad = zcheck(n, q->zkLast);
    if (bad != ZBad::None) {
        const char *m = Str(bad == ZBad::Above ? above : below);
        return init ? init_error(q, "%s", m) : perf_error(q, "%s", m);
    }
    // The order of the two tests matters: mix is read only for the mixing opcodes, since the
    // others have no such argument. A mix of 0 makes them overwrite like the plain form.
    if (mixing && *p->mix != 0)
        q->zkStart[n] += *p->sig;
    else
        q->zkStart[n] = *p->sig;
    return 0;
}

// Unlike the zk writes, a bad index here is only a warning: the result becomes 0 and the caller
// carries on without an error. The caller must have checked zkStart.
void zk_read(QUAREL *q, ZkrState *p, const char *above, const char *below)
{
    int32_t n = trunc_to_int(*p->ndx);
    ZBad bad = zcheck(n, q->zkLast);
    if (bad != ZBad::None) {
        quarelWarning(q, "%s", Str(bad == ZBad::Above ? above : below));
        *p->rslt = 0;
        return;
    }
    *p->rslt = q->zkStart[n];
}

// Common body of zar and zarg. It tests the za space itself, so its callers need no check of their
// own.
int za_read(QUAREL *q, ZkrState *p, bool gain, const char *above, const char *below)
{
    const int nsmps = q->ksmps;
    MYFLT *out = p->rslt;
    int32_t n = trunc_to_int(*p->ndx);
    ZBad bad = zcheck(n, q->zaLast);
    // The output is silenced before the error is reported, so an earlier block is not left in it.
    // A null space shares the message for an index that is too high.
    if (bad != ZBad::None || !q->zaStart) {
        for (int s = 0; s < nsmps; s++)
            out[s] = 0;
        return perf_error(q, "%s", Str(bad == ZBad::Below ? below : above));
    }
    // Channels lie one after another, ksmps samples each: with ksmps 32, channel 3 starts at
    // sample 96. The product is formed in size_t so that large spaces do not overflow an int.
    const MYFLT *ch = q->zaStart + static_cast<size_t>(n) * static_cast<size_t>(nsmps);
    if (gain) {
        const MYFLT g = *p->gain;
        for (int s = 0; s < nsmps; s++)
            out[s] = ch[s] * g;
    } else {
        for (int s = 0; s < nsmps; s++)
            out[s] = ch[s];
    }
    return 0;
}

// Common body of zaw and zawm, which also share the error texts. On a bad index or a missing space
// nothing is stored.
int za_write(QUAREL *q, ZkwState *p, bool mixing)
{
    const int nsmps = q->ksmps;
    int32_t n = trunc_to_int(*p->ndx);
    ZBad bad = zcheck(n, q->zaLast);
    if (bad != ZBad::None || !q->zaStart)
        return perf_error(q, "%s", Str(bad == ZBad::Below ? "zaw index < 0. Not writing."
                                                            : "zaw index > isizea. Not writing."));
    MYFLT *ch = q->zaStart + static_cast<size_t>(n) * static_cast<size_t>(nsmps);
    const MYFLT *in = p->sig;
    // As in zk_write, mix is tested only for the mixing opcode. It is read once, so a whole block
    // is either added or overwritten.
    if (mixing && *p->mix != 0) {
        for (int s = 0; s < nsmps; s++)
            ch[s] += in[s];
    } else {
        for (int s = 0; s < nsmps; s++)
            ch[s] = in[s];
    }
    return 0;
}

// First za channel of inz and outz, or -1 after the reported error.
int64_t io_channel(QUAREL *q, IozState *p, const char *above, const char *below, int *err)
{
    // Held in 64 bits so that adding the channel count to a very large index cannot overflow
    // before the comparison.
    int64_t n = trunc_to_int(*p->ndx);
    if (!q->zaStart || n + q->nchnls >= q->zaLast) {
        *err = perf_error(q, "%s", Str(above));
        // Accepted channels are never negative, so the callers can use the sign alone to tell
        // failure and then return err.
        return -1;
    }
    if (n < 0) {
        *err = perf_error(q, "%s", Str(below));
        return -1;
    }
    return n;
}

}  // namespace

extern "C" {

// ---- writes

int itblchkw(QUAREL *q, void *data)
{
    auto *p = static_cast<TableWriteState *>(data);
    // Cleared first and set last, so any failure in between leaves the instance refusing to write
    // instead of using a table from an earlier init.
    p->ftp = nullptr;
    FunctionTable *ftp = quarelFTnp2Find(q, p->xfn);
    if (!ftp)
        return lookup_failed(q->initErrorCount);
    set_scale(p, ftp);
    if (offset_bad(p, ftp))
        return init_error(q, Str("Table write offset %f < 0 or > tablelength"),
                          static_cast<double>(p->offset));
    p->iwgm = trunc_to_int(*p->iwgmode);
    p->ftp = ftp;
    return 0;
}

// The mask and ptable families differ only in wrap mode at negative multiples of the length: for
// length 8, index -8 writes element 0 here and element 8 in the ptable forms.
int ktablew(QUAREL *q, void *data) { return write_k<false>(q, data); }
int tablew(QUAREL *q, void *data) { return write_a<false>(q, data); }
int pktablew(QUAREL *q, void *data) { return write_k<true>(q, data); }
int ptablew(QUAREL *q, void *data) { return write_a<true>(q, data); }

// Check and write in a single init pass. The write is reached only after ftp has been set, so the
// uninitialised error in write_k cannot occur here.
int itablew(QUAREL *q, void *data)
{
    int r = itblchkw(q, data);
    return r ? r : ktablew(q, data);
}

int pitablew(QUAREL *q, void *data)
{
    int r = itblchkw(q, data);
    return r ? r : pktablew(q, data);
}

// The table number varies at control rate, so only the wrap mode is fixed at init and the lookup
// waits for ktblchkw. A pfn of 0 matches no accepted number, as numbers below 1 are rejected
// there.
int tblinitwkt(QUAREL *, void *data)
{
    auto *p = static_cast<TableWriteState *>(data);
    p->pfn = 0;
    p->ftp = nullptr;
    p->iwgm = trunc_to_int(*p->iwgmode);
    return 0;
}

int tblsetwkt(QUAREL *q, void *data) { return tblinitwkt(q, data); }

// Runs before every control or audio pass of the tablewkt forms, and does a lookup only when the
// truncated number changes or no table is held.
int ktblchkw(QUAREL *q, void *data)
{
    auto *p = static_cast<TableWriteState *>(data);
    if (*p->xfn < 1)
        return perf_error(q, Str("Table write k rate function table no. %f < 1"),
                          static_cast<double>(*p->xfn));
    int32_t t = trunc_to_int(*p->xfn);
    if (t != p->pfn || !p->ftp) {
        FunctionTable *ftp = quarelFTFindP(q, p->xfn);
        if (!ftp)
            return lookup_failed(q->perfErrorCount);
        // The pointer stays null until the offset has passed, so a table with a bad offset is
        // never written. A failed lookup returns before this point and leaves the previous table
        // in place.
        p->ftp = nullptr;
        p->pfn = t;
        // The scale follows the new length: a normalised ixoff of 0.5 means 256 in a table of 512
        // and 512 in a table of 1024. Changes to mode or offset take effect only at such a switch.
        set_scale(p, ftp);
        if (offset_bad(p, ftp)) {
            // Forgetting the number makes the next pass look up and test again, so the error
            // repeats until the arguments change.
            p->pfn = 0;
            return perf_error(q, Str("Table write offset %f < 0 or > tablelength"),
                              static_cast<double>(p->offset));
        }
        p->ftp = ftp;
    }
    return 0;
}

int ktablewkt(QUAREL *q, void *data)
{
    int r = ktblchkw(q, data);
    return r ? r : ktablew(q, data);
}

// The table number is a control-rate value, so one check covers the whole audio block.
int tablewkt(QUAREL *q, void *data)
{
    int r = ktblchkw(q, data);
    return r ? r : tablew(q, data);
}

// ---- length and guard point

static int tableng_common(QUAREL *q, void *data, bool init)
{
    auto *p = static_cast<TablengState *>(data);
    MYFLT *values = nullptr;
    int len = quarelGetTable(q, &values, trunc_to_int(*p->xfn));
    // A negative length signals that no table was found; the output is then set to 0 before the
    // error, so it holds a defined value. Only the length is used here, not the data pointer.
    if (len >= 0) {
        *p->kout = static_cast<MYFLT>(len);
        return 0;
    }
    *p->kout = 0;
    const char *m = Str("Table %f not found");
    double fn = *p->xfn;
    return init ? init_error(q, m, fn) : perf_error(q, m, fn);
}

int itableng(QUAREL *q, void *data) { return tableng_common(q, data, true); }
int tableng(QUAREL *q, void *data) { return tableng_common(q, data, false); }

int itablegpw(QUAREL *q, void *data)
{
    auto *p = static_cast<TableGpwState *>(data);
    FunctionTable *ftp = quarelFTFind(q, p->xfn);
    if (!ftp)
        return lookup_failed(init_error(q, Str("Table %f not found"), static_cast<double>(*p->xfn)));
    // The guard point sits one past the last regular element: for length 8, element 8 receives a
    // copy of element 0.
    ftp->data[ftp->flen] = ftp->data[0];
    return 0;
}

// Looks the table up on every pass and remembers nothing, so the instance needs no init routine.
int tablegpw(QUAREL *q, void *data)
{
    auto *p = static_cast<TableGpwState *>(data);
    FunctionTable *ftp = quarelFTFindP(q, p->xfn);
    if (!ftp)
        return lookup_failed(q->perfErrorCount);
    ftp->data[ftp->flen] = ftp->data[0];
    return 0;
}

// ---- mix

int tablemixset(QUAREL *, void *data)
{
    auto *p = static_cast<TableMixState *>(data);
    // The null pointers are what make find_changed look up all three tables on the first
    // performance pass after init.
    p->pdft = p->ps1ft = p->ps2ft = 0;
    p->funcd = p->funcs1 = p->funcs2 = nullptr;
    return 0;
}

// The number test, lookups and length test all come before any write, so an error leaves the
// destination unchanged.
int tablemix(QUAREL *q, void *data)
{
    auto *p = static_cast<TableMixState *>(data);
    if (*p->dft < 1 || *p->s1ft < 1 || *p->s2ft < 1)
        return perf_error(q, Str("Table no. < 1 dft=%.2f  s1ft=%.2f  s2ft=%.2f\n"),
                          static_cast<double>(*p->dft), static_cast<double>(*p->s1ft),
                          static_cast<double>(*p->s2ft));
    if (!find_changed(q, p->dft, &p->pdft, &p->funcd))
        return lookup_failed(perf_error(q, Str("Destination dft table %.2f not found."),
                                        static_cast<double>(*p->dft)));
    if (!find_changed(q, p->s1ft, &p->ps1ft, &p->funcs1))
        return lookup_failed(perf_error(q, Str("Source 1 s1ft table %.2f not found."),
                                        static_cast<double>(*p->s1ft)));
    if (!find_changed(q, p->s2ft, &p->ps2ft, &p->funcs2))
        return lookup_failed(perf_error(q, Str("Source 2 s2ft table %.2f not found."),
                                        static_cast<double>(*p->s2ft)));
    // Must follow the lookups, because it compares table pointers to see whether the destination
    // is also a source.
    if (mix_too_long(p))
        return perf_error(q, Str("tablemix: length %.0f longer than any table, from its own destination"),
                          static_cast<double>(*p->len));
    tablemix_run(p);
    return 0;
}

// Same sequence as tablemix, but it looks up directly and reports init errors; it runs once, so
// there is nothing to remember.
int itablemix(QUAREL *q, void *data)
{
    auto *p = static_cast<TableMixState *>(data);
    if (*p->dft < 1 || *p->s1ft < 1 || *p->s2ft < 1)
        return init_error(q, Str("Table number < 1 dft=%.2f  s1ft=%.2f  s2ft=%.2f"),
                          static_cast<double>(*p->dft), static_cast<double>(*p->s1ft),
                          static_cast<double>(*p->s2ft));
    if (!(p->funcd = quarelFTnp2Find(q, p->dft)))
        return lookup_failed(init_error(q, Str("Destination dft table %.2f not found."),
                                        static_cast<double>(*p->dft)));
    if (!(p->funcs1 = quarelFTnp2Find(q, p->s1ft)))
        return lookup_failed(init_error(q, Str("Source 1 s1ft table %.2f not found."),
                                        static_cast<double>(*p->s1ft)));
    if (!(p->funcs2 = quarelFTnp2Find(q, p->s2ft)))
        return lookup_failed(init_error(q, Str("Source 2 s2ft table %.2f not found."),
                                        static_cast<double>(*p->s2ft)));
    if (mix_too_long(p))
        return init_error(q, Str("tableimix: length %.0f longer than any table, from its own destination"),
                          static_cast<double>(*p->len));
    tablemix_run(p);
    return 0;
}

// ---- copy

int tablecopyset(QUAREL *, void *data)
{
    auto *p = static_cast<TableCopyState *>(data);
    p->pdft = p->psft = 0;
    p->funcd = p->funcs = nullptr;
    return 0;
}

// The copy is repeated on every control pass, even when neither table number has changed, so later
// edits to the source carry over.
int tablecopy(QUAREL *q, void *data)
{
    auto *p = static_cast<TableCopyState *>(data);
    if (*p->dft < 1 || *p->sft < 1)
        return perf_error(q, Str("Table no. < 1 dft=%.2f  sft=%.2f"),
                          static_cast<double>(*p->dft), static_cast<double>(*p->sft));
    if (!find_changed(q, p->dft, &p->pdft, &p->funcd))
        return lookup_failed(perf_error(q, Str("Destination dft table %.2f not found."),
                                        static_cast<double>(*p->dft)));
    if (!find_changed(q, p->sft, &p->psft, &p->funcs))
        return lookup_failed(perf_error(q, Str("Source sft table %.2f not found."),
                                        static_cast<double>(*p->sft)));
    tablecopy_run(p);
    return 0;
}

int itablecopy(QUAREL *q, void *data)
{
    auto *p = static_cast<TableCopyState *>(data);
    if (*p->dft < 1 || *p->sft < 1)
        return init_error(q, Str("Table no. < 1 dft=%.2f  sft=%.2f"),
                          static_cast<double>(*p->dft), static_cast<double>(*p->sft));
    if (!(p->funcd = quarelFTnp2Find(q, p->dft)))
        return lookup_failed(init_error(q, Str("Destination dft table %.2f not found."),
                                        static_cast<double>(*p->dft)));
    if (!(p->funcs = quarelFTnp2Find(q, p->sft)))
        return lookup_failed(init_error(q, Str("Source sft table %.2f not found."),
                                        static_cast<double>(*p->sft)));
    tablecopy_run(p);
    return 0;
}

// ---- block transfers

int tableraset(QUAREL *, void *data)
{
    auto *p = static_cast<TableRaState *>(data);
    p->pfn = 0;
    p->ftp = nullptr;
    return 0;
}

// Reads one block from kstart on. The length checks in block_table guarantee that s lies inside
// the table, so count is at least 1.
int tablera(QUAREL *q, void *data)
{
    auto *p = static_cast<TableRaState *>(data);
    int err = 0;
    FunctionTable *ftp = block_table(q, p->kfn, p->kstart, &p->pfn, &p->ftp, &err);
    if (!ftp)
        return err;
    const int64_t s = trunc_to_int(*p->kstart);
    // koff shifts where the data is read but not how much: for length 1024, start 1000 and offset
    // 100 give 1100, which wraps to 76.
    const int64_t base = floor_arg(*p->koff) + s;
    int64_t count = ftp->flen - s;
    // The block ends where kstart reaches the table end: with length 1024, start 1000 and ksmps
    // 32, count is 24.
    if (count > q->ksmps)
        count = q->ksmps;
    MYFLT *out = p->adest;
    const MYFLT *tab = ftp->data;
    if (is_pow2(ftp->flen)) {
        const int64_t mask = ftp->lenmask;
        for (int64_t m = 0; m < count; m++)
            out[m] = tab[(base + m) & mask];
    } else {
        for (int64_t m = 0; m < count; m++)
            out[m] = tab[mask_wrap(base + m, ftp)];
    }
    return 0;
}

int tablewaset(QUAREL *, void *data)
{
    auto *p = static_cast<TableWaState *>(data);
    p->pfn = 0;
    p->ftp = nullptr;
    return 0;
}

int tablewa(QUAREL *q, void *data)
{
    auto *p = static_cast<TableWaState *>(data);
    int err = 0;
    FunctionTable *ftp = block_table(q, p->kfn, p->kstart, &p->pfn, &p->ftp, &err);
    if (!ftp)
        return err;
    // Position and base have to be taken before kstart is changed below, since the same variable
    // holds the start of the next pass.
    const int64_t s = trunc_to_int(*p->kstart);
    const int64_t base = floor_arg(*p->koff) + s;
    int64_t count;
    // With length 100 and ksmps 32 the start runs 0, 32, 64, 96. The pass at 96 writes the last 4
    // elements and sets it back to 0, so a kstart fed back into the opcode walks the table in
    // whole laps.
    if (q->ksmps < ftp->flen - s) {
        *p->kstart += static_cast<MYFLT>(q->ksmps);
        count = q->ksmps;
    } else {
        *p->kstart = 0;
        count = ftp->flen - s;
    }
    const MYFLT *in = p->asig;
    MYFLT *tab = ftp->data;
    if (is_pow2(ftp->flen)) {
        const int64_t mask = ftp->lenmask;
        for (int64_t m = 0; m < count; m++)
            tab[(base + m) & mask] = in[m];
    } else {
        for (int64_t m = 0; m < count; m++)
            tab[mask_wrap(base + m, ftp)] = in[m];
    }
    return 0;
}

// ---- zak space

int zakinit(QUAREL *q, void *data)
{
    auto *p = static_cast<ZakinitState *>(data);
    // Either pointer being set means the space exists. Allocating again would replace pointers
    // that every zak opcode uses.
    if (q->zkStart || q->zaStart)
        return init_error(q, "%s", Str("zakinit should only be called once."));
    // Written as a negated comparison so that NaN is refused too. A size such as 0.5 passes and
    // truncates to 0, which leaves one usable entry, index 0.
    if (!(*p->isizea > 0) || !(*p->isizek > 0))
        return init_error(q, "%s", Str("zakinit: both isizea and isizek should be > 0."));
    int32_t zk = trunc_to_int(*p->isizek);
    int32_t za = trunc_to_int(*p->isizea);
    // One entry more than the size makes the last index valid: isizek 10 gives locations 0 to 10.
    // The cast comes before the addition so that the sum cannot overflow 32 bits.
    q->zkStart = static_cast<MYFLT *>(mcalloc(q, sizeof(MYFLT) * (static_cast<size_t>(zk) + 1)));
    q->zkLast = zk;
    // Each channel takes ksmps samples: isizea 4 with ksmps 32 gives 5 * 32 = 160. The other za
    // routines compute channel starts from q->ksmps, so it has to match the value used here.
    q->zaStart = static_cast<MYFLT *>(mcalloc(
        q, sizeof(MYFLT) * (static_cast<size_t>(za) + 1) * static_cast<size_t>(q->ksmps)));
    q->zaLast = za;
    return 0;
}

int zkset(QUAREL *q, void *) { return zkset_check(q); }

int zaset(QUAREL *q, void *)
{
    if (!q->zaStart)
        return init_error(q, "%s", Str("No za space: zakinit has not been called yet."));
    return 0;
}

// Runs at init only, so it has to test for the space itself; an index out of range still succeeds
// with 0.
int zir(QUAREL *q, void *data)
{
    if (int r = zkset_check(q))
        return r;
    zk_read(q, static_cast<ZkrState *>(data), "zir index > isizek. Returning 0.",
            "zir index < 0. Returning 0.");
    return 0;
}

int zkr(QUAREL *q, void *data)
{
    if (!q->zkStart)
        return perf_error(q, "%s", Str("No zk space: zakinit has not been called yet."));
    zk_read(q, static_cast<ZkrState *>(data), "zkr index > isizek. Returning 0.",
            "zkr index < 0. Returning 0.");
    return 0;
}

int ziw(QUAREL *q, void *data)
{
    if (int r = zkset_check(q))
        return r;
    return zk_write(q, static_cast<ZkwState *>(data), false, true,
                    "ziw index > isizek. Not writing.", "ziw index < 0. Not writing.");
}

int zkw(QUAREL *q, void *data)
{
    if (!q->zkStart)
        return perf_error(q, "%s", Str("No zk space: zakinit has not been called yet."));
    return zk_write(q, static_cast<ZkwState *>(data), false, false,
                    "zkw index > isizek. Not writing.", "zkw index < 0. Not writing.");
}

int ziwm(QUAREL *q, void *data)
{
    if (int r = zkset_check(q))
        return r;
    return zk_write(q, static_cast<ZkwState *>(data), true, true,
                    "ziwm index > isizek. Not writing.", "ziwm index < 0. Not writing.");
}

// Mixing adds to what the location already holds, so repeated passes accumulate until something
// such as zkcl resets it.
int zkwm(QUAREL *q, void *data)
{
    if (!q->zkStart)
        return perf_error(q, "%s", Str("No zk space: zakinit has not been called yet."));
    return zk_write(q, static_cast<ZkwState *>(data), true, false,
                    "zkwm index > isizek. Not writing.", "zkwm index < 0. Not writing.");
}

// A positive index adds the location to the signal and a negative one multiplies by it. With sig 2
// and location 5 holding 3, index 5 gives 5 and index -5 gives 6.
int zkmod(QUAREL *q, void *data)
{
    auto *p = static_cast<ZkmodState *>(data);
    int64_t m = trunc_to_int(*p->ndx);
    // Index 0 passes the signal through, even without a zak space; location 0 therefore cannot
    // serve as a modulator.
    if (m == 0) {
        *p->rslt = *p->sig;
        return 0;
    }
    // Negating in 64 bits keeps the most negative 32-bit index from overflowing.
    int64_t a = m < 0 ? -m : m;
    if (a > q->zkLast || !q->zkStart)
        return perf_error(q, "%s", Str("zkmod kzkmod > isizek. Not writing."));
    MYFLT z = q->zkStart[a];
    *p->rslt = m < 0 ? *p->sig * z : *p->sig + z;
    return 0;
}

// Clears first to last, both included, so equal bounds clear one location. All range tests come
// before the loop, so an error clears nothing.
int zkcl(QUAREL *q, void *data)
{
    auto *p = static_cast<ZkclState *>(data);
    int32_t first = trunc_to_int(*p->first), last = trunc_to_int(*p->last);
    if (!q->zkStart || first > q->zkLast || last > q->zkLast)
        return perf_error(q, "%s", Str("zkcl first or last > isizek. Not clearing."));
    if (first < 0 || last < 0)
        return perf_error(q, "%s", Str("zkcl first or last < 0. Not clearing."));
    if (last < first)
        return perf_error(q, "%s", Str("zkcl first > last. Not clearing."));
    for (int32_t i = first; i <= last; i++)
        q->zkStart[i] = 0;
    return 0;
}

int zar(QUAREL *q, void *data)
{
    return za_read(q, static_cast<ZkrState *>(data), false, "zar index > isizea. Returning 0.",
                   "zar index < 0. Returning 0.");
}

int zarg(QUAREL *q, void *data)
{
    return za_read(q, static_cast<ZkrState *>(data), true, "zarg index > isizea. Returning 0.",
                   "zarg index < 0. Returning 0.");
}

int zaw(QUAREL *q, void *data) { return za_write(q, static_cast<ZkwState *>(data), false); }
int zawm(QUAREL *q, void *data) { return za_write(q, static_cast<ZkwState *>(data), true); }

// Audio counterpart of zkmod: the same sign rule is applied sample by sample with a za channel as
// modulator. Its row has no init routine, so the test for the space has to be made here.
int zamod(QUAREL *q, void *data)
{
    auto *p = static_cast<ZkmodState *>(data);
    const int nsmps = q->ksmps;
    MYFLT *out = p->rslt;
    const MYFLT *sig = p->sig;
    int64_t m = trunc_to_int(*p->ndx);
    if (m == 0) {
        for (int s = 0; s < nsmps; s++)
            out[s] = sig[s];
        return 0;
    }
    int64_t a = m < 0 ? -m : m;
    if (a > q->zaLast || !q->zaStart)
        return perf_error(q, "%s", Str("zamod kzamod > isizea. Not writing."));
    const MYFLT *ch = q->zaStart + static_cast<size_t>(a) * static_cast<size_t>(nsmps);
    if (m < 0) {
        for (int s = 0; s < nsmps; s++)
            out[s] = sig[s] * ch[s];
    } else {
        for (int s = 0; s < nsmps; s++)
            out[s] = sig[s] + ch[s];
    }
    return 0;
}

int zacl(QUAREL *q, void *data)
{
    auto *p = static_cast<ZkclState *>(data);
    int32_t first = trunc_to_int(*p->first), last = trunc_to_int(*p->last);
    if (!q->zaStart || first > q->zaLast || last > q->zaLast)
        return perf_error(q, "%s", Str("zacl first or last > isizea. Not clearing."));
    if (first < 0 || last < 0)
        return perf_error(q, "%s", Str("zacl first or last < 0. Not clearing."));
    if (last < first)
        return perf_error(q, "%s", Str("zacl first > last. Not clearing."));
    const size_t n = static_cast<size_t>(q->ksmps);
    MYFLT *from = q->zaStart + static_cast<size_t>(first) * n;
    // The channels are adjacent, so the range is cleared as one run: channels 2 to 4 with ksmps 32
    // start at sample 64 and cover 96 samples.
    const size_t count = static_cast<size_t>(last - first + 1) * n;
    for (size_t i = 0; i < count; i++)
        from[i] = 0;
    return 0;
}

// Splits the interleaved input into one za channel per output channel, starting at the given
// index.
int inz(QUAREL *q, void *data)
{
    auto *p = static_cast<IozState *>(data);
    int err = 0;
    int64_t n = io_channel(q, p, "inz index > isizea. Not writing.", "inz index < 0. Not writing.",
                           &err);
    if (n < 0)
        return err;
    const int nsmps = q->ksmps, nch = q->nchnls, nin = q->nchnls_i;
    for (int c = 0; c < nch; c++) {
        MYFLT *ch = q->zaStart + static_cast<size_t>(n + c) * static_cast<size_t>(nsmps);
        // Channels without a matching input are zeroed, so mono input with two output channels
        // leaves the second one silent instead of holding old samples.
        if (c < nin && q->spin) {
            // The input is interleaved by its own channel count: with two inputs, channel 1 takes
            // samples 1, 3, 5 and so on.
            const MYFLT *in = q->spin + c;
            for (int s = 0; s < nsmps; s++)
                ch[s] = in[s * nin];
        } else {
            for (int s = 0; s < nsmps; s++)
                ch[s] = 0;
        }
    }
    return 0;
}

int outz(QUAREL *q, void *data)
{
    auto *p = static_cast<IozState *>(data);
    int err = 0;
    int64_t n = io_channel(q, p, "outz index > isizea. No output", "outz index < 0. No output.",
                           &err);
    if (n < 0)
        return err;
    const int nsmps = q->ksmps, nch = q->nchnls;
    quarel::OutputFrames frames = quarel::output_frames(q);
    // Taken before the active flag is read and held until after it is set. Otherwise two writers
    // could both find it clear, and the second would overwrite the first.
    quarel::SpinLockGuard guard(frames.lock);
    MYFLT *out = frames.spout;
    // The first writer of a block overwrites the buffer and later ones add to it. The flag is read
    // once before the loop, so all channels of this call are treated alike.
    const bool add = *frames.active != 0;
    for (int c = 0; c < nch; c++) {
        const MYFLT *ch = q->zaStart + static_cast<size_t>(n + c) * static_cast<size_t>(nsmps);
        if (add) {
            for (int s = 0; s < nsmps; s++)
                out[s * nch + c] += ch[s];
        } else {
            for (int s = 0; s < nsmps; s++)
                out[s * nch + c] = ch[s];
        }
    }
    *frames.active = 1;
    return 0;
}

}  // extern "C"

namespace {

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

// Instance sizes for the rows that share a state type. A row given the size of the wrong type
// would not match the cast in its routine.
constexpr uint16_t kWrite = sizeof(TableWriteState);
constexpr uint16_t kMix = sizeof(TableMixState);
constexpr uint16_t kCopy = sizeof(TableCopyState);
constexpr uint16_t kZr = sizeof(ZkrState);
constexpr uint16_t kZw = sizeof(ZkwState);
constexpr uint16_t kZmod = sizeof(ZkmodState);
constexpr uint16_t kZcl = sizeof(ZkclState);
constexpr uint16_t kIoz = sizeof(IozState);

}  // namespace

// Each row gives name, instance size, flags, output and input types, then the init, control and
// audio routines. The kByFirstTwo and kByOutput rows carry no types or routines; the suffixed rows
// after them, such as tablew.kk and tablew.aa, do the work. The type strings must agree with the
// pointer order in the state type, and kEndOfRows has to stay last.
extern "C" const OpcodeEntry table_write_zak_rows[] = {
    row("tablew", kByFirstTwo, kTableWrite, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("tablew.kk", kWrite, kInitControl, "", "kkiooo", itblchkw, ktablew, nullptr),
    row("tablew.aa", kWrite, kInitAudio, "", "aaiooo", itblchkw, nullptr, tablew),
    row("tableiw", kWrite, kTableWrite | kInitOnly, "", "iiiooo", itablew, nullptr, nullptr),
    row("tablewkt", kByFirstTwo, kTableWrite, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("tablewkt.kk", kWrite, kInitControl, "", "kkkooo", tblsetwkt, ktablewkt, nullptr),
    row("tablewkt.aa", kWrite, kInitAudio, "", "aakooo", tblsetwkt, nullptr, tablewkt),
    row("ptablew", kByFirstTwo, kTableWrite, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("ptablew.kk", kWrite, kInitControl, "", "kkiooo", itblchkw, pktablew, nullptr),
    row("ptablew.aa", kWrite, kInitAudio, "", "aaiooo", itblchkw, nullptr, ptablew),
    row("ptableiw", kWrite, kTableWrite | kInitOnly, "", "iiiooo", pitablew, nullptr, nullptr),
    row("tableng", kByOutput, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("tableng.i", sizeof(TablengState), kInitOnly, "i", "i", itableng, nullptr, nullptr),
    row("tableng.k", sizeof(TablengState), kControlOnly, "k", "k", nullptr, tableng, nullptr),
    row("tableigpw", sizeof(TableGpwState), kTableRead | kTableWrite | kInitOnly, "", "i",
        itablegpw, nullptr, nullptr),
    row("tablegpw", sizeof(TableGpwState), kTableWrite | kControlOnly, "", "k", nullptr, tablegpw,
        nullptr),
    row("tableimix", kMix, kTableRead | kTableWrite | kInitOnly, "", "iiiiiiiii", itablemix,
        nullptr, nullptr),
    row("tablemix", kMix, kTableRead | kTableWrite | kControlOnly, "", "kkkkkkkkk", tablemixset,
        tablemix, nullptr),
    row("tableicopy", kCopy, kTableRead | kTableWrite | kInitOnly, "", "ii", itablecopy, nullptr,
        nullptr),
    row("tablecopy", kCopy, kTableRead | kTableWrite | kControlOnly, "", "kk", tablecopyset,
        tablecopy, nullptr),
    row("tablera", sizeof(TableRaState), kTableRead | kInitAudio, "a", "kkk", tableraset, nullptr,
        tablera),
    row("tablewa", sizeof(TableWaState), kTableWrite | kInitAudio, "k", "kak", tablewaset, nullptr,
        tablewa),
    row("zakinit", sizeof(ZakinitState), kZakRead | kZakWrite | kInitOnly, "", "ii", zakinit,
        nullptr, nullptr),
    row("zir", kZr, kZakRead | kInitOnly, "i", "i", zir, nullptr, nullptr),
    row("zkr", kZr, kZakRead | kInitControl, "k", "k", zkset, zkr, nullptr),
    row("ziw", kZw, kZakWrite | kInitOnly, "", "ii", ziw, nullptr, nullptr),
    row("zkw", kZw, kZakWrite | kInitControl, "", "kk", zkset, zkw, nullptr),
    row("ziwm", kZw, kZakRead | kZakWrite | kInitOnly, "", "iip", ziwm, nullptr, nullptr),
    row("zkwm", kZw, kZakRead | kZakWrite | kInitControl, "", "kkp", zkset, zkwm, nullptr),
    row("zkmod", kZmod, kZakRead | kZakWrite | kControlOnly, "k", "kk", nullptr, zkmod, nullptr),
    row("zkcl", kZcl, kZakWrite | kInitControl, "", "kk", zkset, zkcl, nullptr),
    row("zar", kZr, kZakRead | kInitAudio, "a", "k", zaset, nullptr, zar),
    row("zarg", kZr, kZakRead | kZakWrite | kInitAudio, "a", "kk", zaset, nullptr, zarg),
    row("zaw", kZw, kZakWrite | kInitAudio, "", "ak", zaset, nullptr, zaw),
    row("zawm", kZw, kZakRead | kZakWrite | kInitAudio, "", "akp", zaset, nullptr, zawm),
    row("zamod", kZmod, kZakRead | kZakWrite | kAudioOnly, "a", "ak", nullptr, nullptr, zamod),
    row("zacl", kZcl, kZakWrite | kInitAudio, "", "kk", zaset, nullptr, zacl),
    row("inz", kIoz, kZakWrite | kAudioOnly, "", "k", zaset, nullptr, inz),
    row("outz", kIoz, kZakRead | kAudioOnly, "", "k", zaset, nullptr, outz),
    quarel::kEndOfRows,
};
