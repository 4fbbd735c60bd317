// Table reads by index at init, control and audio rate.
#include "opcodes/common/simd.h"
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/table_read.h"
#include "engine/core/engine.h"

#include <cmath>

using quarel::init_error;
using quarel::perf_error;
using quarel::table_index;
using quarel::TableIndex;
using quarel::lookup_failed;
using quarel::trunc_to_int;

namespace {

enum class Family { Mask, Any };  // table/tablei/table3 or the ptable reads
enum class Kind { Plain, Linear, Cubic };

// A small view of a function table, built once per call so that the read loops need not go back to
// the table itself.
struct Tab {
    const MYFLT *v;  // flen + 1 values
    int64_t len;
    // Lets mask_wrap replace a division by a bit mask.
    bool pow2;
};

Tab tab_of(const FunctionTable *ftp)
{
    int32_t n = ftp->flen;
    // A power of two has a single bit set, so n & (n - 1) clears it: 8 & 7 is 0, while 12 & 11 is
    // 8.
    return {ftp->data, n, n > 0 && (n & (n - 1)) == 0};
}

// Wrap of the mask family: the length mask confines only power-of-two
// lengths, so other lengths wrap by floor modulo into 0..len-1.
inline int64_t mask_wrap(int64_t i, const Tab &t)
{
    // The mask also wraps negative indices correctly: with length 8, -1 becomes 7.
    if (t.pow2)
        return i & (t.len - 1);
    // The C++ remainder keeps the sign of i, so a negative one is moved up by a length: with
    // length 6, -1 gives -1 and then 5.
    int64_t r = i % t.len;
    return r < 0 ? r + t.len : r;
}

// Wrap of the ptable reads: 0..len, an exact negative multiple of the
// length giving len (the guard point).
inline int64_t any_wrap(int64_t i, int64_t len)
{
    if (i >= len)
        return i % len;
    // With length 6, -1 gives 5 and -6 gives 6, not 0. Readers of this family must therefore cope
    // with an index equal to the length.
    if (i < 0)
        return len - ((-i) % len);
    return i;
}

// The Audio parameter makes no difference here; it keeps the readers' signatures alike so that
// read_one can call them in one way.
template <bool Audio, bool Wrap>
inline MYFLT read_mask_plain(const Tab &t, MYFLT x)
{
    int64_t i = table_index(x).i;
    if constexpr (Wrap) {
        i = mask_wrap(i, t);
    } else {
        // Without wrapping, the ends are held: past the end the last value is read, not the guard
        // point.
        if (i > t.len - 1)
            i = t.len - 1;
        if (i < 0)
            i = 0;
    }
    return t.v[i];
}

template <bool Audio, bool Wrap>
inline MYFLT read_mask_linear(const Tab &t, MYFLT x)
{
    TableIndex ix = table_index(x);
    int64_t i = ix.i;
    MYFLT f = ix.f;
    if constexpr (Wrap) {
        // The wrapped index is at most len - 1, so its neighbour i + 1 is at most the guard point.
        i = mask_wrap(i, t);
    } else if constexpr (Audio) {
        // The audio form truncates toward zero and does not interpolate
        // below 1.
        int64_t k = static_cast<int64_t>(static_cast<double>(ix.x));
        // An index of 0.7 gives point 0 unchanged here, whereas the control form below would
        // interpolate between points 0 and 1.
        if (k <= 0)
            return t.v[0];
        if (k >= t.len)
            return t.v[t.len];
        MYFLT a = t.v[k];
        return a + (t.v[k + 1] - a) * (ix.x - static_cast<MYFLT>(k));
    } else {
        // Past the end, the last segment with a fraction of 1 evaluates to the guard point. Below
        // zero, a fraction of 0 gives point 0.
        if (ix.x > static_cast<MYFLT>(t.len)) {
            i = t.len - 1;
            f = 1.0f;
        } else if (i < 0) {
            i = 0;
            f = 0.0f;
        }
        if (i >= t.len)  // x exactly flen
            return t.v[t.len];
    }
    MYFLT a = t.v[i];
    return a + (t.v[i + 1] - a) * f;
}

template <bool Audio, bool Wrap>
inline MYFLT read_mask_cubic(const Tab &t, MYFLT x)
{
    TableIndex ix = table_index(x);
    int64_t i = ix.i;
    MYFLT f = ix.f;
    if constexpr (Wrap) {
        i = mask_wrap(i, t);
    } else {
        // Both rates hold the ends in the same way here, unlike the linear read, which has its own
        // audio form.
        if (ix.x > static_cast<MYFLT>(t.len)) {
            i = t.len - 1;
            f = 1.0f;
        } else if (i < 0) {
            i = 0;
            f = 0.0f;
        }
        if (i >= t.len)
            return t.v[t.len];
    }
    const MYFLT *v = t.v;
    // Cubic interpolation needs the points i - 1 to i + 2. Segment 0 has no point before it, and
    // for len - 1 the last one would lie beyond the guard point, so these fall back to linear, as
    // do tables of up to three values.
    if (i < 1 || i == t.len - 1 || t.len <= 3)
        return v[i] + (v[i + 1] - v[i]) * f;
    return quarel::cubic_interp(f, v[i - 1], v[i], v[i + 1], v[i + 2]);
}

template <bool Audio, bool Wrap>
inline MYFLT read_any_plain(const Tab &t, MYFLT x)
{
    int64_t i = table_index(x).i;
    if constexpr (Wrap) {
        // An exact negative multiple of the length reads the guard point: with length 8, index -8
        // gives v[8].
        i = any_wrap(i, t.len);
    } else {
        if (i > t.len - 1)
            i = t.len - 1;
        if (i < 0)
            i = 0;
    }
    return t.v[i];
}

template <bool Audio, bool Wrap>
inline MYFLT read_any_linear(const Tab &t, MYFLT x)
{
    TableIndex ix = table_index(x);
    int64_t i = ix.i;
    MYFLT f = ix.f;
    const int64_t len = t.len;
    if constexpr (Wrap) {
        i = any_wrap(i, len);
    } else if constexpr (Audio) {
        // Past the last value the audio form holds it.
        if (ix.x <= 0.0f)
            return t.v[0];
        int64_t k = static_cast<int64_t>(static_cast<double>(ix.x));
        // The held value is v[len - 1], where the mask family's audio form gives the guard point.
        if (k >= len)
            return t.v[len - 1];
        // On the last segment the neighbour is the same point, so the result stays flat there and
        // the guard point is not read.
        int64_t n = k + 1 >= len ? len - 1 : k + 1;
        MYFLT a = t.v[k];
        return a + (t.v[n] - a) * (ix.x - static_cast<MYFLT>(k));
    } else {
        if (ix.x >= static_cast<MYFLT>(len)) {
            i = len - 1;
            f = 1.0f;
        } else if (ix.x < 0.0f) {
            i = 0;
            f = 0.0f;
        }
    }
    // The neighbour wraps past the guard point: from len - 1 it is point 0, and from len, which
    // any_wrap can return, it is point 1.
    int64_t n = i + 1 >= len ? i + 1 - len : i + 1;
    MYFLT a = t.v[i];
    return a + (t.v[n] - a) * f;
}

template <bool Audio, bool Wrap>
inline MYFLT read_any_cubic(const Tab &t, MYFLT x)
{
    TableIndex ix = table_index(x);
    int64_t i = ix.i;
    MYFLT f = ix.f;
    const int64_t len = t.len;
    if constexpr (Wrap) {
        i = any_wrap(i, len);
    } else {
        if (ix.x >= static_cast<MYFLT>(len)) {
            i = len - 1;
            f = 1.0f;
        } else if (ix.x < 0.0f) {
            i = 0;
            f = 0.0f;
        }
    }
    const MYFLT *v = t.v;
    // Segment 0, segment len - 2 and short tables are read linearly. The remaining ones have their
    // neighbours wrapped individually below.
    if (i < 1 || i == len - 2 || len <= 3) {
        // i + 1 may be the guard point; only beyond it does it wrap.
        int64_t n = i + 1 <= len ? i + 1 : i + 1 - len;
        return v[i] + (v[n] - v[i]) * f;
    }
    // At i = len - 1 the two following points are 0 and 1; at i = len they are 1 and 2. A length
    // above 3 keeps both inside the table.
    int64_t i1 = i + 1 >= len ? i + 1 - len : i + 1;
    int64_t i2 = i + 2 >= len ? i + 2 - len : i + 2;
    return quarel::cubic_interp(f, v[i - 1], v[i], v[i1], v[i2]);
}

// Picks the reader at compile time, so the loops carry no test for family, kind or rate on each
// sample.
template <Family F, Kind K, bool Audio, bool Wrap>
inline MYFLT read_one(const Tab &t, MYFLT x)
{
    if constexpr (F == Family::Mask) {
        if constexpr (K == Kind::Plain)
            return read_mask_plain<Audio, Wrap>(t, x);
        else if constexpr (K == Kind::Linear)
            return read_mask_linear<Audio, Wrap>(t, x);
        else
            return read_mask_cubic<Audio, Wrap>(t, x);
    } else {
        if constexpr (K == Kind::Plain)
            return read_any_plain<Audio, Wrap>(t, x);
        else if constexpr (K == Kind::Linear)
            return read_any_linear<Audio, Wrap>(t, x);
        else
            return read_any_cubic<Audio, Wrap>(t, x);
    }
}

template <Family F, Kind K>
int read_k(QUAREL *q, void *data, const char *uninitialised)
{
    auto *p = static_cast<TableReadState *>(data);
    // The setup routines set ftp last, so a null here means that setup failed or has not run, and
    // the message names the opcode.
    if (!p->ftp)
        return perf_error(q, "%s", Str(uninitialised));
    Tab t = tab_of(p->ftp);
    // Product and sum in double, then one rounding.
    MYFLT x = static_cast<MYFLT>(static_cast<double>(*p->xndx) * p->xbmul + p->offset);
    *p->rslt = p->wrap ? read_one<F, K, false, true>(t, x) : read_one<F, K, false, false>(t, x);
    return 0;
}

// The audio reads of the mask family that hold the ends, as selects over
// every sample so the period vectorises: the same values read_one gives,
// for tables short enough that their length is exact in a float.
// Truncation of x equals its floor here, since only x >= 1 reaches it, and
// a NaN fails both tests and reads point 0, as table_index makes it.
template <Kind K>
inline void held_read(const MYFLT *__restrict v, int32_t len, MYFLT *__restrict out,
                      const MYFLT *ndx, MYFLT scale, MYFLT offset, int n)
{
    // Exact because read_a_loop admits only lengths up to kExactFloatLength; a rounded length
    // would move the end of the table.
    const MYFLT flen = static_cast<MYFLT>(len);
    // The plain read holds the last value, while the linear read ends on the guard point, as the
    // audio forms of read_one do.
    const MYFLT last = K == Kind::Plain ? v[len - 1] : v[len];
    for (int k = 0; k < n; k++) {
        MYFLT x = ndx[k] * scale + offset;
        bool inside = x >= 1.0f && x < flen;
        // The lookup below runs for outside samples as well, so their index is set to 0. That
        // keeps v[i] and v[i + 1] inside the table, even at length 1, where v[1] is the guard
        // point.
        int32_t i = inside ? static_cast<int32_t>(x) : 0;
        MYFLT r;
        if constexpr (K == Kind::Plain) {
            r = v[i];
        } else {
            MYFLT a = v[i];
            r = a + (v[i + 1] - a) * (x - static_cast<MYFLT>(i));
        }
        // An index below 1 gives point 0, which is also what the plain read finds between 0 and 1.
        // The order of the tests sends a NaN there too.
        out[k] = x >= flen ? last : inside ? r : v[0];
    }
}

QL_MULTIVERSION void held_read_plain(
    const MYFLT *v, int32_t len, MYFLT *out, const MYFLT *ndx, MYFLT scale, MYFLT offset, int n)
{
    held_read<Kind::Plain>(v, len, out, ndx, scale, offset, n);
}

QL_MULTIVERSION void held_read_linear(
    const MYFLT *v, int32_t len, MYFLT *out, const MYFLT *ndx, MYFLT scale, MYFLT offset, int n)
{
    held_read<Kind::Linear>(v, len, out, ndx, scale, offset, n);
}

// Lengths up to 2^24 are exact as floats.
constexpr int64_t kExactFloatLength = 16777216;

template <Family F, Kind K, bool Wrap>
void read_a_loop(const Tab &t, MYFLT *out, const MYFLT *ndx, MYFLT scale, MYFLT offset, int n)
{
    // Only the plain and linear held reads of the mask family have this fast form. It declares its
    // output unaliased, which is why it must not be given one buffer for both index and output.
    if constexpr (F == Family::Mask && !Wrap && K != Kind::Cubic) {
        // The output may be the index signal itself: then the plain loop,
        // which reads each index before it writes its sample.
        if (out != ndx && t.len >= 1 && t.len <= kExactFloatLength) {
            (K == Kind::Plain ? held_read_plain : held_read_linear)(
                t.v, static_cast<int32_t>(t.len), out, ndx, scale, offset, n);
            return;
        }
    }
    // General path, one sample at a time, for wrapped, cubic and ptable reads and for the cases
    // refused above.
    for (int k = 0; k < n; k++)
        out[k] = read_one<F, K, true, Wrap>(t, ndx[k] * scale + offset);
}

template <Family F, Kind K>
int read_a(QUAREL *q, void *data, const char *uninitialised)
{
    auto *p = static_cast<TableReadState *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str(uninitialised));
    Tab t = tab_of(p->ftp);
    // The scale is narrowed to MYFLT for the audio loop, while read_k multiplies in double, so the
    // two rates can differ in the last bits for the same index.
    MYFLT scale = static_cast<MYFLT>(p->xbmul);
    // The wrap mode is tested once per call and chooses one of two loops.
    if (p->wrap)
        read_a_loop<F, K, true>(t, p->rslt, p->xndx, scale, p->offset, q->ksmps);
    else
        read_a_loop<F, K, false>(t, p->rslt, p->xndx, scale, p->offset, q->ksmps);
    return 0;
}

// Index scale and offset for a table; false after the offset error.
bool set_scale(QUAREL *q, TableReadState *p, const FunctionTable *ftp, bool init, int *err)
{
    // Mode 0 takes the index in table points; any other mode takes it as a fraction of the length.
    // With length 1024, index 0.25 and offset 0.5, the offset becomes 512 and the point read is
    // 256 + 512 = 768.
    p->xbmul = *p->ixmode == 0.0f ? 1 : ftp->flen;
    p->offset = static_cast<MYFLT>(static_cast<double>(p->xbmul) * *p->ixoff);
    // The offset may equal the length, which is the guard point. A NaN fails both comparisons and
    // so ends in the error.
    if (p->offset >= 0.0f && p->offset <= static_cast<MYFLT>(ftp->flen))
        return true;
    const char *msg = Str("Offset %f < 0 or > tablelength");
    *err = init ? init_error(q, msg, static_cast<double>(p->offset))
                : perf_error(q, msg, static_cast<double>(p->offset));
    return false;
}

// Index and output must have the same rate; at ksmps 1 the two agree
// anyway, so a warning is enough there.
bool rate_check(QUAREL *q, void *data, int *err)
{
    // The index is the only input that can be audio-rate in the rows using this check, so equal
    // masks mean that index and output are both audio or both not.
    if (quarelGetInputArgAMask(data) == quarelGetOutputArgAMask(data))
        return true;
    const char *name = quarelGetOpcodeName(data);
    if (!name)
        name = "table";
    const char *msg = Str("%s: table index type inconsistent with output");
    if (q->ksmps == 1) {
        quarelWarning(q, msg, name);
        return true;
    }
    *err = init_error(q, msg, name);
    return false;
}

}  // namespace

extern "C" {

int itblchk(QUAREL *q, void *data)
{
    auto *p = static_cast<TableReadState *>(data);
    // Cleared before the lookup, so that a failed setup leaves no table from an earlier note for
    // the reads to use.
    p->ftp = nullptr;
    FunctionTable *ftp = quarelFTnp2Find(q, p->xfn);
    if (!ftp)
        return lookup_failed(q->initErrorCount);
    int err = 0;
    if (!set_scale(q, p, ftp, true, &err))
        return err;
    p->wrap = trunc_to_int(*p->iwrap);
    // Set only after the offset has been accepted, since the reads take a non-null ftp as proof
    // that scale, offset and wrap are valid.
    p->ftp = ftp;
    return 0;
}

int iptblchk(QUAREL *q, void *data)
{
    auto *p = static_cast<TableReadState *>(data);
    p->ftp = nullptr;
    FunctionTable *ftp = quarelFTnp2Find(q, p->xfn);
    // Raises its own init error, where itblchk passes on the error count as it stands after the
    // lookup. The remaining steps are the same.
    if (!ftp)
        return lookup_failed(init_error(q, "%s", Str("table does not exist")));
    int err = 0;
    if (!set_scale(q, p, ftp, true, &err))
        return err;
    p->wrap = trunc_to_int(*p->iwrap);
    p->ftp = ftp;
    return 0;
}

int tblset(QUAREL *q, void *data)
{
    int err = 0;
    if (!rate_check(q, data, &err))
        return err;
    // The rates are checked on the first setup only; the init routine is then replaced, so a later
    // call through this pointer goes straight to itblchk.
    static_cast<OpcodeInstanceHeader *>(data)->iopadr = itblchk;
    return itblchk(q, data);
}

int tblinitkt(QUAREL *q, void *data)
{
    auto *p = static_cast<TableReadState *>(data);
    // ktblchk refuses numbers below 1, so 0 matches no table and forces a lookup in the first
    // period. Scale and offset are set there too, as they depend on the table's length.
    p->pfn = 0;
    p->ftp = nullptr;
    p->wrap = trunc_to_int(*p->iwrap);
    return 0;
}

int tblsetkt(QUAREL *q, void *data)
{
    int err = 0;
    if (!rate_check(q, data, &err))
        return err;
    // As in tblset, the rate check is dropped from later setups once it has passed.
    static_cast<OpcodeInstanceHeader *>(data)->iopadr = tblinitkt;
    return tblinitkt(q, data);
}

int ktblchk(QUAREL *q, void *data)
{
    auto *p = static_cast<TableReadState *>(data);
    MYFLT fn = *p->xfn;
    // Written as a negation so that a NaN is refused as well.
    if (!(fn >= 1.0f))
        return perf_error(q, Str("k rate function table no. %f < 1"), static_cast<double>(fn));
    // Only the whole part of the number counts: moving from 3.2 to 3.7 stays on table 3 and causes
    // no new lookup.
    int32_t n = trunc_to_int(fn);
    // An unchanged number keeps the table, scale and offset found earlier, so most periods cost
    // one comparison.
    if (n == p->pfn && p->ftp)
        return 0;
    FunctionTable *ftp = quarelFTFindP(q, p->xfn);
    if (!ftp) {
        // The old table is dropped, so the next period searches again even if the number stays the
        // same.
        p->ftp = nullptr;
        return lookup_failed(q->perfErrorCount);
    }
    p->pfn = n;
    p->ftp = ftp;
    int err = 0;
    if (!set_scale(q, p, ftp, false, &err)) {
        // Look again next period rather than read with a bad offset.
        p->pfn = 0;
        p->ftp = nullptr;
        return err;
    }
    return 0;
}

// The message is only marked for translation here; read_k translates it when the error is raised.
int ktable(QUAREL *q, void *p)
{
    return read_k<Family::Mask, Kind::Plain>(q, p, Str_noop("table(krate): not initialised"));
}
int ktabli(QUAREL *q, void *p)
{
    return read_k<Family::Mask, Kind::Linear>(q, p, Str_noop("tablei(krate): not initialised"));
}
int ktabl3(QUAREL *q, void *p)
{
    return read_k<Family::Mask, Kind::Cubic>(q, p, Str_noop("table3(krate): not initialised"));
}
int tablefn(QUAREL *q, void *p)
{
    return read_a<Family::Mask, Kind::Plain>(q, p, Str_noop("table: not initialised"));
}
int tabli(QUAREL *q, void *p)
{
    return read_a<Family::Mask, Kind::Linear>(q, p, Str_noop("tablei: not initialised"));
}
int tabl3(QUAREL *q, void *p)
{
    return read_a<Family::Mask, Kind::Cubic>(q, p, Str_noop("table3: not initialised"));
}
int pktable(QUAREL *q, void *p)
{
    return read_k<Family::Any, Kind::Plain>(q, p, Str_noop("ptable(krate): not initialised"));
}
int pktabli(QUAREL *q, void *p)
{
    return read_k<Family::Any, Kind::Linear>(q, p, Str_noop("ptablei(krate): not initialised"));
}
int pktabl3(QUAREL *q, void *p)
{
    return read_k<Family::Any, Kind::Cubic>(q, p, Str_noop("ptable3(krate): not initialised"));
}
int ptablefn(QUAREL *q, void *p)
{
    return read_a<Family::Any, Kind::Plain>(q, p, Str_noop("table: not initialised"));
}
int ptabli(QUAREL *q, void *p)
{
    return read_a<Family::Any, Kind::Linear>(q, p, Str_noop("ptablei: not initialised"));
}
int ptabl3(QUAREL *q, void *p)
{
    return read_a<Family::Any, Kind::Cubic>(q, p, Str_noop("ptable3: not initialised"));
}

// Reads at init time by running the setup and then a single control-rate read. A setup error is
// returned before the read, which would otherwise report a second one.
int itable(QUAREL *q, void *p)
{
    int r = itblchk(q, p);
    return r ? r : ktable(q, p);
}
int itabli(QUAREL *q, void *p)
{
    int r = itblchk(q, p);
    return r ? r : ktabli(q, p);
}
int itabl3(QUAREL *q, void *p)
{
    int r = itblchk(q, p);
    return r ? r : ktabl3(q, p);
}
// The init-time ptable reads set up through iptblchk, while their control and audio forms go
// through tblset and therefore itblchk.
int pitable(QUAREL *q, void *p)
{
    int r = iptblchk(q, p);
    return r ? r : pktable(q, p);
}
int pitabli(QUAREL *q, void *p)
{
    int r = iptblchk(q, p);
    return r ? r : pktabli(q, p);
}
int pitabl3(QUAREL *q, void *p)
{
    int r = iptblchk(q, p);
    return r ? r : pktabl3(q, p);
}

// The table number is checked before the read in each call, so a changed number takes effect in
// the same period.
int ktablekt(QUAREL *q, void *p)
{
    int r = ktblchk(q, p);
    return r ? r : ktable(q, p);
}
// The audio form also checks the number once per call, so one table serves the whole block of
// samples.
int tablekt(QUAREL *q, void *p)
{
    int r = ktblchk(q, p);
    return r ? r : tablefn(q, p);
}
int ktablikt(QUAREL *q, void *p)
{
    int r = ktblchk(q, p);
    return r ? r : ktabli(q, p);
}
int tablikt(QUAREL *q, void *p)
{
    int r = ktblchk(q, p);
    return r ? r : tabli(q, p);
}

}  // extern "C"

namespace {

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

// One data block type serves all rows, because the setup and read routines cast to TableReadState.
constexpr uint16_t kSize = sizeof(TableReadState);

}  // namespace

// The kByOutput rows carry no types or routines; those are in the .i, .k and .a rows beneath them.
// An .i row does setup and read in one routine, while .k and .a rows share tblset and differ in
// the read. The kt rows supply both a control and an audio routine.
extern "C" const OpcodeEntry table_read_rows[] = {
    row("table", kByOutput, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("table.i", kSize, kInitOnly, "i", "iiooo", itable, nullptr, nullptr),
    row("table.k", kSize, kInitControl, "k", "xiooo", tblset, ktable, nullptr),
    row("table.a", kSize, kInitAudio, "a", "xiooo", tblset, nullptr, tablefn),
    row("tablei", kByOutput, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("tablei.i", kSize, kInitOnly, "i", "iiooo", itabli, nullptr, nullptr),
    row("tablei.k", kSize, kInitControl, "k", "xiooo", tblset, ktabli, nullptr),
    row("tablei.a", kSize, kInitAudio, "a", "xiooo", tblset, nullptr, tabli),
    row("table3", kByOutput, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("table3.i", kSize, kInitOnly, "i", "iiooo", itabl3, nullptr, nullptr),
    row("table3.k", kSize, kInitControl, "k", "xiooo", tblset, ktabl3, nullptr),
    row("table3.a", kSize, kInitAudio, "a", "xiooo", tblset, nullptr, tabl3),
    row("ptable", kByOutput, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("ptable.i", kSize, kInitOnly, "i", "iiooo", pitable, nullptr, nullptr),
    row("ptable.k", kSize, kInitControl, "k", "xiooo", tblset, pktable, nullptr),
    row("ptable.a", kSize, kInitAudio, "a", "xiooo", tblset, nullptr, ptablefn),
    row("ptablei", kByOutput, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("ptablei.i", kSize, kInitOnly, "i", "iiooo", pitabli, nullptr, nullptr),
    row("ptablei.k", kSize, kInitControl, "k", "xiooo", tblset, pktabli, nullptr),
    row("ptablei.a", kSize, kInitAudio, "a", "xiooo", tblset, nullptr, ptabli),
    row("ptable3", kByOutput, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("ptable3.i", kSize, kInitOnly, "i", "iiooo", pitabl3, nullptr, nullptr),
    row("ptable3.k", kSize, kInitControl, "k", "xiooo", tblset, pktabl3, nullptr),
    row("ptable3.a", kSize, kInitAudio, "a", "xiooo", tblset, nullptr, ptabl3),
    row("tablekt", kSize, kTableRead | kAllPasses, "s", "xkooo", tblsetkt, ktablekt, tablekt),
    row("tableikt", kSize, kTableRead | kAllPasses, "s", "xkooo", tblsetkt, ktablikt, tablikt),
    quarel::kEndOfRows,
};
