// Function tables as vectors: table rows to and from variable lists, range
// arithmetic, mapping, limiting and smoothing, random fills, per-element
// delays, segment glides between tables and a cellular automaton.
//
// Every index into a table is checked against its values t[0..flen]: a
// count, offset or index may be negative, huge or not a number, and a
// table value used as an index may be anything.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "tables/ftstore.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Implements opcodes that work on function tables in place. An init routine looks up the tables,
// checks counts against their lengths and caches data pointers and sizes in the opcode's struct;
// the per-period routine then reads its control arguments afresh and works through those cached
// pointers, so init has to run first. State that outlives a period, such as filter memory, delay
// lines and segment records, sits in the struct and its AuxChunk. Templates on flags and on small
// operation structs build the variants from shared passes, and the table of rows at the end ties
// names, argument types and routines together.
constexpr int kMaxArgs = 1999;

// Truncation toward zero; NaN gives 0 and magnitudes are bounded so the
// sums and products of the range arithmetic cannot overflow.
inline int64_t itrunc(double x)
{
    // 1e15 is exact in a double and leaves headroom in 64 bits: a row number of that size times
    // the largest variable count, 1999, is about 2e18, below the int64 limit of about 9.2e18.
    constexpr double kLimit = 1.0e15;
    // NaN is the one value unequal to itself. It has to be caught here because both limit tests
    // below are false for it, and casting it to an integer is undefined.
    if (!(x == x))
        return 0;
    if (x > kLimit)
        return static_cast<int64_t>(kLimit);
    if (x < -kLimit)
        return -static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(x);
}

// Under the default rounding mode halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
// NaN and huge values are left to itrunc.
inline int64_t iround(double x)
{
    return itrunc(std::nearbyint(x));
}

// Remainder that is never negative (for a positive modulus).
inline int64_t wrap_index(int64_t j, int64_t m)
{
    // The sign of % follows the dividend: -1 % 8 is -1, which the next line lifts to 7. The
    // modulus must not be zero; callers check that first.
    int64_t r = j % m;
    return r < 0 ? r + m : r;
}

// Saturates instead of wrapping when a 64-bit result has to fit a 32-bit field or a %i message
// argument.
inline int32_t clamp32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// ---- table rows to and from variables ----

struct RowState {
    OpcodeInstanceHeader h;
    // The fixed arguments, then the variables; the counts of fixed
    // arguments differ by form, so all are reached through `arg`.
    MYFLT *arg[4 + kMaxArgs];
    // Set by the init routine before var() is used: 2 for the vtab forms, 3 for vtablew and 4 for
    // vtable.
    int32_t fixed;         // fixed arguments of this form
    int32_t variableCount;
    // Turns a normalised index into a row number. It is filled in only when the table is bound
    // with scaling on; the mode argument is init-time, so the choice holds for the whole note.
    MYFLT indexScale;
    // Truncated number of the table now bound. follow_table compares against it to see whether a
    // new look-up is needed.
    int32_t tableNumber;
    // Whole rows only: a table of 10 values with 4 variables has 2 rows, and the performance forms
    // do not reach the 2 values left over.
    int32_t rowCount;
    // Points into the table itself, not at a copy, so write_row changes what other users of the
    // table see.
    MYFLT *rowData;
    int32_t flen;
};

// Variable k of the statement.
inline MYFLT *var(RowState *p, int32_t k)
{
    return p->arg[p->fixed + k];
}

// Binds the table; false when the look-up failed (it has reported).
bool bind_rows(RowState *p, FunctionTable *ftp, bool scaled)
{
    if (!ftp)
        return false;
    p->rowData = ftp->data;
    p->flen = ftp->flen;
    // Zero variables would divide by zero. They give zero rows instead, which the performance
    // routines test before they compute an index.
    p->rowCount = p->variableCount > 0 ? ftp->flen / p->variableCount : 0;
    // The quotient keeps its fraction, unlike rowCount. With 1024 values and 4 variables the scale
    // is 256, so an index of 0.5 means row 128.
    if (scaled)
        p->indexScale = p->variableCount > 0
                            ? static_cast<MYFLT>(ftp->flen) / static_cast<MYFLT>(p->variableCount)
                            : 0;
    return true;
}

// The cap matches the size of RowState::arg: at most 4 fixed arguments plus 1999 variables, so
// var() stays inside the array.
int32_t variable_count(void *data, int fixed)
{
    int n = quarelGetInputArgCnt(data) - fixed;
    return n < 0 ? 0 : (n > kMaxArgs ? kMaxArgs : n);
}

// Row j of an init-time form, made safe: a row that does not fit in
// t[0..flen] wraps into the whole rows; -1 when there are none.
int64_t init_row(int64_t j, int32_t n, int32_t flen)
{
    if (n <= 0)
        return -1;
    // The last value of the row may fall on t[flen], the guard point. With flen 8 and n 3, row 2
    // covers 6 to 8 and is accepted, though only two whole rows exist without the guard point.
    if (j >= 0 && (j + 1) * n - 1 <= flen)
        return j;
    // Wrapping counts rows without the guard point: with flen 8 and n 3, row 3 does not fit and
    // becomes 3 mod 2, row 1.
    int64_t rows = flen / n;
    return rows > 0 ? wrap_index(j, rows) : -1;
}

// Init-time readers and writers: index, table, [interp,] [mode,] vars.
template <bool Write, bool Tab, bool Interp>
int vtab_i(QUAREL *q, void *data)
{
    auto *p = static_cast<RowState *>(data);
    // Position of the first variable. The Tab forms have just index and table; the others add a
    // mode, and the readers also an interpolation flag before it.
    constexpr int fixed = Tab ? 2 : (Write ? 3 : 4);
    p->fixed = fixed;
    const int32_t n = variable_count(p, fixed);
    FunctionTable *ftp = quarelFTnp2Find(q, p->arg[1]);
    if (!ftp) {
        const char *msg = Tab ? (Write ? "mtabwi: incorrect table number" : "mtabi: incorrect table number")
                              : (Write ? "mtablewi: incorrect table number"
                                       : "mtablei: incorrect table number");
        return init_error(q, "%s", Str(msg));
    }
    // Tested after the look-up, so a bad table number is reported even without variables, and
    // before the division by n below.
    if (n <= 0)
        return 0;
    // The mode sits one place earlier in the write form, which has no interpolation flag.
    const MYFLT *mode = Tab ? nullptr : p->arg[Write ? 2 : 3];
    double scale = 0;
    bool indexMode = mode && *mode != 0;
    // Integer division comes first here, so 10 values and 4 variables give a scale of 2, where
    // bind_rows would give 2.5.
    if (indexMode)
        scale = static_cast<double>(static_cast<MYFLT>(ftp->flen / n));
    MYFLT *t = ftp->data;
    const double index = *p->arg[0];
    const bool interp = !Tab && !Write && Interp && *p->arg[2] != 0;
    if (interp) {
        MYFLT x = static_cast<MYFLT>(indexMode ? index * scale : index);
        int64_t j0 = itrunc(x);
        MYFLT f = x - static_cast<MYFLT>(j0);
        int64_t j = init_row(j0, n, ftp->flen);
        if (j < 0)
            return 0;
        // The row after the last one is resolved by the same rule. With flen 8 and n 2, row 4 does
        // not fit and wraps to row 0; with n 1, row 8 is the guard point and is used as it is.
        int64_t next = init_row(j0 + 1, n, ftp->flen);
        // If the row itself had to be wrapped, both ends of the interpolation become the same row,
        // so the difference is zero and the fraction has no effect.
        if (next < 0 || j != j0)
            next = j;
        for (int32_t k = 0; k < n; k++) {
            MYFLT a = t[j * n + k];
            *var(p, k) = a + (t[next * n + k] - a) * f;
        }
        return 0;
    }
    int64_t j = init_row(itrunc(indexMode ? index * scale : index), n, ftp->flen);
    if (j < 0)
        return 0;
    // The flag is a template constant, so one loop serves both directions: variables into the
    // table for Write, table into the variables otherwise.
    for (int32_t k = 0; k < n; k++) {
        if (Write)
            t[j * n + k] = *var(p, k);
        else
            *var(p, k) = t[j * n + k];
    }
    return 0;
}

// Init of the k/a forms.
template <bool Write, bool Tab>
int vtab_set(QUAREL *q, void *data)
{
    auto *p = static_cast<RowState *>(data);
    constexpr int fixed = Tab ? 2 : (Write ? 3 : 4);
    p->fixed = fixed;
    // Must be set before bind_rows, which divides the table length by it.
    p->variableCount = variable_count(p, fixed);
    const bool scaled = !Tab && *p->arg[Write ? 2 : 3] != 0;
    if (!bind_rows(p, quarelFTnp2Find(q, p->arg[1]), scaled)) {
        const char *msg = Tab ? (Write ? "mtabw: incorrect table number" : "mtable: incorrect table number")
                              : (Write ? "mtabw: incorrect table number"
                                       : "mtable: incorrect table number");
        return init_error(q, "%s", Str(msg));
    }
    // Recorded only after a successful binding, so that follow_table skips the look-up while the
    // number stays the same.
    p->tableNumber = clamp32(itrunc(*p->arg[1]));
    return 0;
}

// A changed table number is looked up again before the row is used; on a
// failed look-up the previous table stays. The any-length look-up loads a
// deferred table; a number naming no table goes to the performance-time
// look-up, whose report stops the note where the other's would end the run.
bool follow_table(QUAREL *q, RowState *p, bool scaled, const char *message, int *result)
{
    // Numbers are compared after truncation, so a control signal moving from 3.0 to 3.7 still
    // means the same table and costs no look-up.
    int32_t number = clamp32(itrunc(*p->arg[1]));
    if (number == p->tableNumber && p->rowData)
        return true;
    FunctionTable *ftp = quarel::table_named(q, *p->arg[1]) ? quarelFTnp2Find(q, p->arg[1])
                                                            : quarelFTFindP(q, p->arg[1]);
    // On failure the caller gets false and must return *result at once. The old binding and
    // tableNumber are untouched, so the next period tries the look-up again.
    if (!ftp) {
        *result = perf_error(q, "%s", Str(message));
        return false;
    }
    // Row count and scale depend on the table's length, so they are renewed together with the data
    // pointer.
    bind_rows(p, ftp, scaled);
    p->tableNumber = number;
    return true;
}

// Reads row j (wrapped) or the interpolation of x between rows.
inline void read_row(RowState *p, double index, bool interp, bool scaled, MYFLT **out, int i)
{
    // Both counts must be above zero, because rows is used as a modulus; the callers check this. i
    // is the sample position inside each output variable, 0 for control-rate ones.
    const int32_t n = p->variableCount, rows = p->rowCount;
    const MYFLT *t = p->rowData;
    if (interp) {
        MYFLT x = static_cast<MYFLT>(scaled ? index * p->indexScale : index);
        if (!(x == x))
            x = 0;
        // Brings x into the range of the rows before it is split, so that the fraction stays
        // positive: with 4 rows, -0.25 becomes 3.75, three quarters of the way from row 3 to row
        // 0.
        if (x >= static_cast<MYFLT>(rows) || x < 0) {
            x = std::fmod(x, static_cast<MYFLT>(rows));
            if (x < 0)
                x += static_cast<MYFLT>(rows);
        }
        int64_t j = itrunc(x);
        if (j >= rows)
            j = 0;
        MYFLT f = x - static_cast<MYFLT>(j);
        // The last row blends into row 0. The guard point takes no part here, unlike in the
        // init-time form with one variable.
        int64_t next = j < rows - 1 ? j + 1 : 0;
        for (int32_t k = 0; k < n; k++) {
            MYFLT a = t[j * n + k];
            out[k][i] = a + (t[next * n + k] - a) * f;
        }
    } else {
        // Truncation toward zero comes before the wrap, so -0.5 still reads row 0 and -1 reads the
        // last row.
        int64_t j = wrap_index(itrunc(scaled ? index * p->indexScale : index), rows);
        for (int32_t k = 0; k < n; k++)
            out[k][i] = t[j * n + k];
    }
}

// Uses the same wrap as the plain branch of read_row, so a row written at some index is read back
// at that index. It needs a nonzero rowCount too.
inline void write_row(RowState *p, double index, bool scaled, MYFLT **in, int i)
{
    const int32_t n = p->variableCount;
    int64_t j = wrap_index(itrunc(scaled ? index * p->indexScale : index), p->rowCount);
    MYFLT *t = p->rowData;
    for (int32_t k = 0; k < n; k++)
        t[j * n + k] = in[k][i];
}

// vtablek / vtablea: index, table, interp, mode, vars.
template <bool Audio>
int vtable_read(QUAREL *q, void *data)
{
    auto *p = static_cast<RowState *>(data);
    // The second test makes a fractional mode such as 0.5 count as off.
    const bool scaled = *p->arg[3] != 0 && std::trunc(*p->arg[3]) != 0;
    int r = 0;
    // Has to come before the count checks below, since a newly bound table can change rowCount.
    if (!follow_table(q, p, scaled, "mtable: incorrect table number", &r))
        return r;
    // A table shorter than the variable list has no whole row. Returning here leaves the variables
    // as they were and keeps read_row from taking a remainder by zero.
    if (p->variableCount <= 0 || p->rowCount <= 0)
        return 0;
    const bool interp = *p->arg[2] != 0;
    MYFLT **vars = &p->arg[4];
    if (Audio) {
        // The index is an audio signal, so the row is chosen anew for each sample, whereas table,
        // mode and interpolation flag are taken once for the period.
        const int ns = q->ksmps;
        for (int i = 0; i < ns; i++)
            read_row(p, p->arg[0][i], interp, scaled, vars, i);
    } else {
        read_row(p, *p->arg[0], interp, scaled, vars, 0);
    }
    return 0;
}

// vtablewk / vtablewa: index, table, mode, vars.
template <bool Audio>
int vtable_write(QUAREL *q, void *data)
{
    auto *p = static_cast<RowState *>(data);
    const bool scaled = *p->arg[2] != 0;
    int r = 0;
    if (!follow_table(q, p, scaled, "mtabw: incorrect table number", &r))
        return r;
    if (p->variableCount <= 0 || p->rowCount <= 0)
        return 0;
    MYFLT **vars = &p->arg[3];
    if (Audio) {
        const int ns = q->ksmps;
        for (int i = 0; i < ns; i++)
            write_row(p, p->arg[0][i], scaled, vars, i);
    } else {
        write_row(p, *p->arg[0], scaled, vars, 0);
    }
    return 0;
}

// vtabk / vtaba: the table number is init-time.
template <bool Audio>
int vtab_read(QUAREL *q, void *data)
{
    auto *p = static_cast<RowState *>(data);
    // No table number is followed here; the pointer bound by vtab_set serves for the whole note.
    if (!p->rowData || p->variableCount <= 0 || p->rowCount <= 0)
        return 0;
    MYFLT **vars = &p->arg[2];
    if (Audio) {
        const int ns = q->ksmps;
        for (int i = 0; i < ns; i++)
            read_row(p, p->arg[0][i], false, false, vars, i);
    } else {
        read_row(p, *p->arg[0], false, false, vars, 0);
    }
    return 0;
}

// Unlike vtab_read this passes through follow_table, with scaling off, since these forms have no
// mode argument.
template <bool Audio>
int vtab_write(QUAREL *q, void *data)
{
    auto *p = static_cast<RowState *>(data);
    int r = 0;
    if (!follow_table(q, p, false,
                      Audio ? "mtabw: incorrect table number" : "mtablew: incorrect table number",
                      &r))
        return r;
    if (p->variableCount <= 0 || p->rowCount <= 0)
        return 0;
    MYFLT **vars = &p->arg[2];
    if (Audio) {
        const int ns = q->ksmps;
        for (int i = 0; i < ns; i++)
            write_row(p, p->arg[0][i], false, vars, i);
    } else {
        write_row(p, *p->arg[0], false, vars, 0);
    }
    return 0;
}

// ---- range arithmetic with a scalar ----

struct ScalarOp {
    OpcodeInstanceHeader h;
    // The order matches the argument strings of the rows. The init-time forms are declared with
    // four arguments, so scalar_i must not read kverbose.
    MYFLT *ifn, *kval, *kelements, *kdstoffset, *kverbose;
    // Length without the guard point, so the scalar forms leave t[flen] alone.
    int32_t vectorLength;
    MYFLT *vectorData;
};

// Operation structs are passed as template arguments to scalar_pass. f takes the table value first
// and the scalar second, which matters for the powers below.
struct Add {
    static MYFLT f(MYFLT x, MYFLT v) { return x + v; }
};
struct Mul {
    static MYFLT f(MYFLT x, MYFLT v) { return x * v; }
};
struct Pow {
    static MYFLT f(MYFLT x, MYFLT v) { return std::pow(x, v); }
};
// With x = 3 and v = 2 this gives 8 + 3 = 11, where ExpI gives 8. The two are therefore not
// interchangeable.
struct ExpK {  // the control-rate form keeps x on top of v^x
    static MYFLT f(MYFLT x, MYFLT v) { return std::pow(v, x) + x; }
};
struct ExpI {
    static MYFLT f(MYFLT x, MYFLT v) { return std::pow(v, x); }
};

// Count and destination offset of each scalar form: rounded or truncated.
enum class Conv { Trunc, Round };
// 2.7 becomes 3 under Round and 2 under Trunc. Both paths end in itrunc, so NaN gives 0 either
// way.
inline int64_t convert(MYFLT v, Conv c)
{
    return c == Conv::Round ? iround(v) : itrunc(v);
}

// One pass over t[d .. d+n-1] cut to t[0 .. flen-1].
template <class Op>
void scalar_pass(QUAREL *q, MYFLT *t, int64_t len, int64_t n, int64_t d, MYFLT v, bool warn,
                 const char *warning)
{
    int64_t start = 0;
    // A negative offset drops the values that would land before the table: a count of 10 at offset
    // -3 changes t[0] to t[6].
    if (d < 0) {
        n += d;
    } else {
        start = d;
        len -= d;
    }
    // len can already be negative when the offset lies past the end. n then turns negative too,
    // and the loop below does nothing.
    if (n > len) {
        n = len;
        if (warn)
            quarelWarning(q, "%s", Str(warning));
    }
    for (int64_t i = 0; i < n; i++)
        t[start + i] = Op::f(t[start + i], v);
}

// Caches pointer and length for the performance routine, which does no look-up of its own.
int scalar_set(QUAREL *q, void *data)
{
    auto *p = static_cast<ScalarOp *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return -1;
    p->vectorLength = ftp->flen;
    p->vectorData = ftp->data;
    return 0;
}

template <class Op, Conv Count, Conv Offset>
int scalar_k(QUAREL *q, void *data, const char *warning)
{
    auto *p = static_cast<ScalarOp *>(data);
    if (!p->vectorData)
        return 0;
    // Count, offset, value and verbosity are read again each period, so the range can move while
    // the note plays. The operation is applied to the stored results each time and therefore
    // accumulates.
    scalar_pass<Op>(q, p->vectorData, p->vectorLength, convert(*p->kelements, Count),
                    convert(*p->kdstoffset, Offset), *p->kval, itrunc(*p->kverbose) != 0, warning);
    return 0;
}

// Only this form rounds its offset: 1.6 starts at element 2 here and at element 1 in vmult, vpow
// and vexp.
int vadd(QUAREL *q, void *d) { return scalar_k<Add, Conv::Trunc, Conv::Round>(q, d, "vadd: ifn1 length exceeded"); }
int vmult(QUAREL *q, void *d) { return scalar_k<Mul, Conv::Trunc, Conv::Trunc>(q, d, "vmult: ifn1 length exceeded"); }
int vpow(QUAREL *q, void *d) { return scalar_k<Pow, Conv::Trunc, Conv::Trunc>(q, d, "vpow: ifn1 length exceeded"); }
int vexp(QUAREL *q, void *d) { return scalar_k<ExpK, Conv::Trunc, Conv::Trunc>(q, d, "vexp: ifn1 length exceeded"); }

// Init-time scalar forms: table, value, count, offset.
template <class Op, Conv C>
int scalar_i(QUAREL *q, void *data, const char *name)
{
    auto *p = static_cast<ScalarOp *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp) {
        char fmt[64];
        // The doubled percent sign survives this call as a single one, leaving "vadd_i: invalid
        // table number %i" as the format that init_error fills in.
        std::snprintf(fmt, sizeof fmt, "%s: invalid table number %%i", name);
        return init_error(q, Str(fmt), static_cast<int>(clamp32(itrunc(*p->ifn))));
    }
    char warning[64];
    std::snprintf(warning, sizeof warning, "%s: ifn length exceeded", name);
    // The init-time form has no verbosity argument, so a range that is cut is reported in any
    // case. Count and offset share one conversion.
    scalar_pass<Op>(q, ftp->data, ftp->flen, convert(*p->kelements, C),
                    convert(*p->kdstoffset, C), *p->kval, true, warning);
    return 0;
}

// The sum and the product round count and offset, the two power forms truncate them: a count of
// 2.7 covers 3 elements here and 2 in vpow_i.
int vadd_i(QUAREL *q, void *d) { return scalar_i<Add, Conv::Round>(q, d, "vadd_i"); }
int vmult_i(QUAREL *q, void *d) { return scalar_i<Mul, Conv::Round>(q, d, "vmult_i"); }
int vpow_i(QUAREL *q, void *d) { return scalar_i<Pow, Conv::Trunc>(q, d, "vpow_i"); }
int vexp_i(QUAREL *q, void *d) { return scalar_i<ExpI, Conv::Trunc>(q, d, "vexp_i"); }

// ---- element by element between two ranges ----

struct VectorOp {
    OpcodeInstanceHeader h;
    // The init-time forms are declared with five arguments, so vector_i leaves kverbose unread and
    // warns regardless.
    MYFLT *ifn1, *ifn2, *kelements, *kdstoffset, *ksrcoffset, *kverbose;
    // Both lengths include the guard point, one more than the length used by the scalar forms.
    int32_t length1, length2;
    MYFLT *vector1, *vector2;
};

// Here f takes the destination value first and the source value second; the result goes back to
// the destination.
struct AddV {
    static MYFLT f(MYFLT x, MYFLT y) { return x + y; }
};
struct SubV {
    static MYFLT f(MYFLT x, MYFLT y) { return x - y; }
};
struct MulV {
    static MYFLT f(MYFLT x, MYFLT y) { return x * y; }
};
struct DivV {
    static MYFLT f(MYFLT x, MYFLT y) { return x / y; }
};
struct PowV {
    static MYFLT f(MYFLT x, MYFLT y) { return std::pow(x, y); }
};
// The source value is the base and the destination value the exponent, the reverse of PowV.
struct ExpV {
    static MYFLT f(MYFLT x, MYFLT y) { return std::pow(y, x); }
};
struct CopyV {
    static MYFLT f(MYFLT, MYFLT y) { return y; }
};

// One pass of a vector form over the destination from d and the source
// from s, both tables counted with their guard points (len = flen + 1).
// `zeroFront`: a source start before its table zeroes those destination
// values (vcopy and the init-time forms) rather than skipping them.
template <class Op, bool Copy>
void vector_pass(QUAREL *q, MYFLT *v1, int64_t len1, MYFLT *v2, int64_t len2, int64_t n,
                 int64_t d, int64_t s, bool zeroFront, bool warn, const char *name)
{
    int64_t p1 = 0, p2 = 0;
    // Cutting the front of the destination must move the source along, or the pairs would shift.
    // With n 10, d -3 and s 0, seven elements remain, and t1[0] pairs with t2[3].
    if (d < 0) {
        n += d;
        s -= d;
    } else {
        p1 = d;
        len1 -= d;
    }
    if (n > len1) {
        n = len1;
        if (warn) {
            char text[64];
            std::snprintf(text, sizeof text, "%s: ifn1 length exceeded", name);
            quarelWarning(q, "%s", Str(text));
        }
    }
    // Also covers a destination offset past the table, where len1 and then n went negative. The
    // steps below rely on n being positive.
    if (n <= 0)
        return;
    // The first -s destination elements have no source value. With s -2 and n 7, two are zeroed or
    // skipped and the other five pair with the source from its start.
    if (s < 0) {
        int64_t m = std::min(-s, n);
        if (zeroFront)
            for (int64_t i = 0; i < m; i++)
                v1[p1 + i] = 0;
        p1 += m;
        n -= m;
    } else {
        p2 = s;
        len2 -= s;
    }
    // From here c counts the elements that have a source value, while n remains the whole
    // destination range.
    int64_t c = n;
    if (n > len2) {
        c = len2 < 0 ? 0 : len2;
        if (warn) {
            char text[64];
            std::snprintf(text, sizeof text, "%s: ifn2 length exceeded", name);
            quarelWarning(q, "%s", Str(text));
        }
    }
    MYFLT *a = v1 + p1;
    const MYFLT *b = v2 + p2;
    // Within one table, a destination after the source runs backwards so
    // every source value is read before it is overwritten.
    if (v1 == v2 && p1 > p2) {
        for (int64_t i = c - 1; i >= 0; i--)
            a[i] = Op::f(a[i], b[i]);
    } else {
        for (int64_t i = 0; i < c; i++)
            a[i] = Op::f(a[i], b[i]);
    }
    // A copy that runs out of source fills the rest with zeros: 10 elements wanted and 6 available
    // gives 6 copies and 4 zeros. The arithmetic forms leave that tail unchanged.
    if (Copy)
        for (int64_t i = c; i < n; i++)
            a[i] = 0;
}

int vector_set(QUAREL *q, void *data)
{
    auto *p = static_cast<VectorOp *>(data);
    FunctionTable *f1 = quarelFTnp2Find(q, p->ifn1);
    FunctionTable *f2 = quarelFTnp2Find(q, p->ifn2);
    if (!f1)
        return init_error(q, Str("vectorsop: ifn1 invalid table number %i"),
                          static_cast<int>(clamp32(itrunc(*p->ifn1))));
    if (!f2)
        return init_error(q, Str("vectorsop: ifn2 invalid table number %i"),
                          static_cast<int>(clamp32(itrunc(*p->ifn2))));
    // The extra element lets the vector forms reach the guard point.
    p->length1 = f1->flen + 1;
    p->length2 = f2->flen + 1;
    p->vector1 = f1->data;
    p->vector2 = f2->data;
    return 0;
}

template <class Op, bool Copy>
int vector_k(QUAREL *q, void *data, const char *name)
{
    auto *p = static_cast<VectorOp *>(data);
    if (!p->vector1 || !p->vector2)
        return 0;
    // zeroFront follows Copy here, so vaddv and its kin leave destination elements alone when the
    // source starts before its table.
    vector_pass<Op, Copy>(q, p->vector1, p->length1, p->vector2, p->length2,
                          itrunc(*p->kelements), itrunc(*p->kdstoffset), itrunc(*p->ksrcoffset),
                          Copy, itrunc(*p->kverbose) != 0, name);
    return 0;
}

template <class Op, bool Copy>
int vector_i(QUAREL *q, void *data, const char *name)
{
    auto *p = static_cast<VectorOp *>(data);
    FunctionTable *f1 = quarelFTnp2Find(q, p->ifn1);
    FunctionTable *f2 = quarelFTnp2Find(q, p->ifn2);
    char fmt[64];
    if (!f1 || !f2) {
        // Names the first table that is missing: 2 is printed only when the first look-up
        // succeeded. The escaped %%i is left for init_error.
        std::snprintf(fmt, sizeof fmt, "%s: ifn%d invalid table number %%i", name, f1 ? 2 : 1);
        return init_error(q, Str(fmt), static_cast<int>(clamp32(itrunc(*(f1 ? p->ifn2 : p->ifn1)))));
    }
    // The first true is zeroFront: vaddv_i zeroes destination elements that fall before the source
    // table, where vaddv would skip them. The second turns the warnings on.
    vector_pass<Op, Copy>(q, f1->data, f1->flen + 1, f2->data, f2->flen + 1,
                          itrunc(*p->kelements), itrunc(*p->kdstoffset), itrunc(*p->ksrcoffset),
                          true, true, name);
    return 0;
}

// Makes a per-period and an init-time entry point from one operation struct. The stringised name
// becomes the prefix of the warnings, such as "vaddv" and "vaddv_i".
#define QL_VECTOR_FORMS(op, Op, Copy)                                                            \
    int op(QUAREL *q, void *d) { return vector_k<Op, Copy>(q, d, #op); }                         \
    int op##_i(QUAREL *q, void *d) { return vector_i<Op, Copy>(q, d, #op "_i"); }
QL_VECTOR_FORMS(vaddv, AddV, false)
QL_VECTOR_FORMS(vsubv, SubV, false)
QL_VECTOR_FORMS(vmultv, MulV, false)
QL_VECTOR_FORMS(vdivv, DivV, false)
QL_VECTOR_FORMS(vpowv, PowV, false)
QL_VECTOR_FORMS(vexpv, ExpV, false)
QL_VECTOR_FORMS(vcopy, CopyV, true)
#undef QL_VECTOR_FORMS

// ---- vmap ----

struct Vmap {
    OpcodeInstanceHeader h;
    MYFLT *ifn1, *ifn2, *ielements, *idstoffset, *isrcoffset;
};

int vmap(QUAREL *q, void *data)
{
    auto *p = static_cast<Vmap *>(data);
    FunctionTable *f1 = quarelFTnp2Find(q, p->ifn1);
    FunctionTable *f2 = quarelFTnp2Find(q, p->ifn2);
    // The first table holds the indexes and receives the results, so sharing one table would alter
    // the map while it is being read.
    if (*p->ifn1 == *p->ifn2)
        return init_error(q, "%s", Str("vmap: Error: ifn1 and ifn2 can not be the same"));
    if (!f1)
        return init_error(q, Str("vmap: ifn1 invalid table number %i"),
                          static_cast<int>(clamp32(itrunc(*p->ifn1))));
    if (!f2)
        return init_error(q, Str("vmap: ifn2 invalid table number %i"),
                          static_cast<int>(clamp32(itrunc(*p->ifn2))));
    int64_t len1 = f1->flen + 1, len2 = f2->flen + 1;
    int64_t n = itrunc(*p->ielements), d = itrunc(*p->idstoffset), s = itrunc(*p->isrcoffset);
    int64_t p1 = 0, p2 = 0;
    // The same range cut as in vector_pass: dropping front elements of the destination moves the
    // source start by the same amount.
    if (d < 0) {
        n += d;
        s -= d;
    } else {
        p1 = d;
        len1 -= d;
    }
    if (n > len1) {
        n = len1;
        quarelWarning(q, "%s", Str("vmap: ifn1 length exceeded"));
    }
    if (n <= 0)
        return 0;
    MYFLT *v1 = f1->data;
    if (s < 0) {
        int64_t m = std::min(-s, n);
        for (int64_t i = 0; i < m; i++)
            v1[p1 + i] = 0;
        p1 += m;
        n -= m;
    } else {
        p2 = s;
        len2 -= s;
    }
    int64_t c = n;
    if (n > len2) {
        c = len2 < 0 ? 0 : len2;
        quarelWarning(q, "%s", Str("vmap: ifn2 length exceeded"));
    }
    // Looked-up positions count from the source offset: with an offset of 4, a stored value of 2
    // reads element 6 of the second table.
    const MYFLT *map = f2->data + p2;
    // A value that indexes outside the map range maps to 0.
    for (int64_t i = 0; i < c; i++) {
        // itrunc turns NaN into 0, which would pass for a valid index, so the test below checks
        // the original x as well. len2 has already been reduced by the source offset.
        MYFLT x = v1[p1 + i];
        int64_t j = itrunc(x);
        v1[p1 + i] = (x == x && j >= 0 && j < len2) ? map[j] : 0;
    }
    for (int64_t i = c; i < n; i++)
        v1[p1 + i] = 0;
    return 0;
}

// ---- vlimit, vwrap, vmirror ----

struct Vlimit {
    OpcodeInstanceHeader h;
    MYFLT *ifn, *kmin, *kmax, *ielements;
    int32_t elementCount;
    MYFLT *vectorData;
};

int vlimit_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vlimit *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::lookup_failed(q);
    p->vectorData = ftp->data;
    int64_t n = itrunc(*p->ielements);
    // The guard point is not counted. The element count is cleared before the error, so a
    // performance pass after it would touch nothing.
    if (n > ftp->flen) {
        p->elementCount = 0;
        return init_error(q, "%s", Str("vectorop: invalid num of elements"));
    }
    p->elementCount = static_cast<int32_t>(n < 0 ? 0 : n);
    return 0;
}

int vlimit(QUAREL *, void *data)
{
    auto *p = static_cast<Vlimit *>(data);
    MYFLT *t = p->vectorData;
    const MYFLT lo = *p->kmin, hi = *p->kmax;
    for (int32_t i = 0; i < p->elementCount; i++) {
        MYFLT v = t[i];
        // NaN fails v > lo and becomes lo. If the bounds are crossed, values above lo become hi
        // and the rest become lo.
        t[i] = v > lo ? (v < hi ? v : hi) : lo;
    }
    return 0;
}

int vwrap(QUAREL *, void *data)
{
    auto *p = static_cast<Vlimit *>(data);
    MYFLT *t = p->vectorData;
    const MYFLT lo = *p->kmin, hi = *p->kmax;
    const int32_t n = p->elementCount;
    // An empty or reversed range has no width to wrap by, and a zero width would make fmod return
    // NaN. The elements take the midpoint instead.
    if (lo >= hi) {
        const MYFLT mid = (lo + hi) / 2;
        for (int32_t i = 0; i < n; i++)
            t[i] = mid;
        return 0;
    }
    const MYFLT r = std::fabs(hi - lo);
    for (int32_t i = 0; i < n; i++) {
        MYFLT v = t[i];
        // With bounds 0 and 1, 1.25 becomes 0.25, and -0.25 becomes 1 - fmod(1.25, 1) = 0.75. The
        // lower branch measures down from hi so that fmod gets a positive argument.
        if (v >= hi)
            t[i] = std::fmod(v - lo, r) + lo;
        else if (v <= lo)
            t[i] = hi - std::fmod(hi - v, r);
    }
    return 0;
}

// Reflection at the bounds. A few reflections settle ordinary values; the
// rest (far out, or not numbers) take the closed form of the same fold.
inline MYFLT mirror(MYFLT v, MYFLT lo, MYFLT hi)
{
    // With bounds 0 and 1, 1.3 becomes 0.7 in one step, and -2.3 goes through 2.3 and -0.3 to 0.3.
    // NaN fails both comparisons and leaves the loop at once.
    for (int k = 0; k < 8 && (v > hi || v < lo); k++)
        v = v > hi ? 2 * hi - v : 2 * lo - v;
    if (v >= lo && v <= hi)
        return v;
    if (!(v == v))
        return lo;
    double range = static_cast<double>(hi) - lo;
    // The fold repeats every two range widths. With bounds 0 and 1, 21.3 is still 13.3 after eight
    // reflections; the remainder by 2 is 1.3, which folds back to 0.7.
    double x = std::fmod(static_cast<double>(v) - lo, 2 * range);
    if (x < 0)
        x += 2 * range;
    if (x > range)
        x = 2 * range - x;
    MYFLT r = static_cast<MYFLT>(lo + x);
    // Converting from double can round a result just past a bound, so it is clamped once more.
    return r < lo ? lo : (r > hi ? hi : r);
}

int vmirror(QUAREL *, void *data)
{
    auto *p = static_cast<Vlimit *>(data);
    MYFLT *t = p->vectorData;
    const MYFLT lo = *p->kmin, hi = *p->kmax;
    const int32_t n = p->elementCount;
    // mirror needs lo below hi, because its closed form divides by twice the range.
    if (lo >= hi) {
        const MYFLT mid = (lo + hi) * 0.5f;
        for (int32_t i = 0; i < n; i++)
            t[i] = mid;
        return 0;
    }
    for (int32_t i = 0; i < n; i++)
        t[i] = mirror(t[i], lo, hi);
    return 0;
}

// ---- vport ----

struct Vport {
    OpcodeInstanceHeader h;
    MYFLT *ifn, *khtim, *ielements, *ifnInit;
    // Weights of the new input and of the previous output. They add up to 1, so a constant input
    // is passed on at its own level.
    MYFLT c1, c2;
    MYFLT *previousValues;
    MYFLT *vectorData;
    // Half-time that c1 and c2 were computed for; the power is recomputed only when khtim differs
    // from it.
    MYFLT previousHalfTime;
    int32_t elementCount;
    AuxChunk aux;
};

// Half-time no control value takes before the first period.
constexpr MYFLT kNoHalfTimeYet = -100.0f;

int vport_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vport *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return init_error(q, "%s", Str("vport: invalid table"));
    p->vectorData = ftp->data;
    int64_t n = itrunc(*p->ielements);
    if (ftp->flen < n)
        return init_error(q, "%s", Str("vport: invalid table length or num of elements"));
    p->elementCount = static_cast<int32_t>(n < 0 ? 0 : n);
    FunctionTable *init = nullptr;
    // Zero means no initial table, and the smoothing then starts from zeros.
    if (*p->ifnInit != 0) {
        init = quarelFTnp2Find(q, p->ifnInit);
        if (!init)
            return init_error(q, "%s", Str("vport: invalid init table"));
        if (init->flen < p->elementCount)
            return init_error(q, "%s", Str("vport: invalid init table length or num of elements"));
    }
    size_t bytes = static_cast<size_t>(p->elementCount) * sizeof(MYFLT);
    if (!p->aux.auxp || p->aux.size != bytes)
        quarelAuxAlloc(q, bytes, &p->aux);
    p->previousValues = static_cast<MYFLT *>(p->aux.auxp);
    // Needed even when the buffer is reused, since it would otherwise still hold the outputs of
    // the previous note.
    for (int32_t i = 0; i < p->elementCount; i++)
        p->previousValues[i] = init ? init->data[i] : 0;
    p->previousHalfTime = kNoHalfTimeYet;
    return 0;
}

int vport(QUAREL *q, void *data)
{
    auto *p = static_cast<Vport *>(data);
    if (!p->vectorData || (p->elementCount > 0 && !p->previousValues))
        return 0;
    if (p->previousHalfTime != *p->khtim) {
        // The weight halves the distance to the input once per half-time. At 100 periods a second,
        // 0.01 s gives 0.5 and 0.02 s gives about 0.71. A half-time of 0 makes the exponent
        // infinite and the weight 0, so the input passes straight through.
        p->c2 = static_cast<MYFLT>(std::pow(0.5, (1.0 / q->kr) / *p->khtim));
        p->c1 = 1 - p->c2;
        p->previousHalfTime = *p->khtim;
    }
    MYFLT *t = p->vectorData, *y = p->previousValues;
    const MYFLT c1 = p->c1, c2 = p->c2;
    for (int32_t i = 0; i < p->elementCount; i++) {
        // The table is both input and output. If nothing rewrites it between periods, t and y are
        // equal and the values stay put.
        MYFLT v = c1 * t[i] + c2 * y[i];
        y[i] = v;
        t[i] = v;
    }
    return 0;
}

// ---- vrandh, vrandi ----

struct Vrand {
    OpcodeInstanceHeader h;
    MYFLT *ifn, *krange, *kcps, *ielements, *idstoffset, *iseed, *isize, *ioffset;
    AuxChunk aux;
    // Already advanced by the destination offset. A non-null value also tells vrand_set that there
    // is an earlier note to continue.
    MYFLT *outputData;
    int32_t elementCount;
    int32_t destinationOffset;
    // Position in the current random cycle. A cycle is 2^24 units long, and passing 0xffffff asks
    // for new values.
    uint32_t phase;
    MYFLT *values;  // vrandh: current; vrandi: start, target, slope in turn
    uint32_t generatorState;
};

// s * 16807 mod (2^31 - 1), in unsigned 32-bit steps.
inline uint32_t next31(uint32_t s)
{
    // The full product does not fit 32 bits, so the two 16-bit halves are multiplied separately.
    // For s = 1 the result is 16807.
    uint32_t lo = (s & 0xffffu) * 16807u;
    uint32_t hi = (s >> 16) * 16807u;
    // The low 15 bits of the upper product land in bits 16 to 30. The rest are multiples of 2^31,
    // which is 1 modulo 2^31 - 1, so they can be added at the bottom further down. The same
    // identity lets a set top bit be folded back in as + 1.
    lo += (hi & 0x7fffu) << 16;
    if (lo & 0x80000000u)
        lo = (lo & 0x7fffffffu) + 1;
    lo += hi >> 15;
    if (lo & 0x80000000u)
        lo = (lo & 0x7fffffffu) + 1;
    return lo;
}

inline MYFLT random_value(uint32_t s, bool big)
{
    // Maps a 31-bit state evenly to values between -1 and 1: s = 1 gives -2147483645 / 2^31, just
    // above -1.
    if (big)
        return static_cast<MYFLT>(static_cast<int32_t>(2u * s - 2147483647u)) *
               4.656612873077393e-10f;
    // The low 16 bits are read as a signed number over 32768: 0x4000 gives 0.5 and 0xC000 gives
    // -0.5.
    return static_cast<MYFLT>(static_cast<int16_t>(s & 0xffffu)) * 3.0517578125e-05f;
}

// The small generator may run over in 32 bits, because random_value uses just the low 16 bits and
// those do not depend on the ones above.
inline uint32_t renew_step(uint32_t s, bool big)
{
    return big ? next31(s) : s * 15625u + 1u;
}

template <bool Interp>
int vrand_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vrand *>(data);
    const bool big = *p->isize != 0;
    const char *name = Interp ? "vrandi" : "vrandh";
    // A negative seed continues the previous note's state and range.
    const bool keep = *p->iseed < 0 && p->outputData;
    if (!keep) {
        MYFLT seed = !(*p->iseed >= 0) ? 0 : *p->iseed;  // NaN seeds as 0
        if (seed > 1) {
            uint32_t t = quarelGetRandomSeedFromTime();
            // Gives 1 to 2147483646. Zero is left out because next31 maps 0 to 0 and would repeat
            // one value for ever.
            p->generatorState = big ? (t % 2147483646u) + 1u : (t & 0xffffu);
            quarelMessage(q,
                          Str(Interp ? "vrandi: Seeding from current time %lu\n"
                                     : "vrandh: Seeding from current time %lu\n"),
                          static_cast<unsigned long>(t));
        } else {
            // A seed of 0.5 becomes 1073741824 for the large generator and 16384 for the small
            // one.
            p->generatorState = big ? static_cast<uint32_t>(static_cast<double>(seed) * 2147483648.0)
                                    : static_cast<uint32_t>(seed * 32768.0f);
        }
        FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
        if (!ftp) {
            char text[32];
            std::snprintf(text, sizeof text, "%s: Invalid table.", name);
            return init_error(q, "%s", Str(text));
        }
        int64_t n = itrunc(*p->ielements), d = itrunc(*p->idstoffset);
        bool beyond = Interp ? d >= ftp->flen : *p->idstoffset >= static_cast<MYFLT>(ftp->flen);
        if (beyond || d >= ftp->flen)
            return init_error(q, "%s",
                              Str(Interp ? "vrandi: idstoffset is greater thantable length."
                                         : "vrandh: idstoffset is greater than table length."));
        // Elements before the table are dropped, as a range cut.
        if (d < 0) {
            n += d;
            d = 0;
        }
        // Cuts the range so that the last element written is t[flen - 1]: with flen 16, offset 10
        // and 8 elements, 6 remain.
        if (n + d > ftp->flen) {
            quarelWarning(q, "%s",
                          Str(Interp ? "vrandi: Table length exceeded, last elements discarded."
                                     : "randh: Table length exceeded, last elements discarded."));
            n = ftp->flen - d;
        }
        p->elementCount = static_cast<int32_t>(n < 0 ? 0 : n);
        p->destinationOffset = static_cast<int32_t>(d);
        p->outputData = ftp->data + d;
    }
    const int32_t n = p->elementCount;
    const size_t bytes = static_cast<size_t>(n) * (Interp ? 3 : 1) * sizeof(MYFLT);
    // The count may differ from the previous note's. A buffer of the right size is reused, and the
    // loop below refills it in either case.
    if (!p->aux.auxp || p->aux.size != bytes)
        quarelAuxAlloc(q, bytes, &p->aux);
    p->values = static_cast<MYFLT *>(p->aux.auxp);
    uint32_t s = p->generatorState;
    for (int32_t i = 0; i < n; i++) {
        MYFLT r = random_value(s, big);
        s = big ? next31(s) : (s & 0xffffu);
        if (Interp) {
            // The buffer holds n starts, then n targets, then n slopes. The first cycle ramps from
            // 0 to the first random value; dividing by 2^24 gives the slope per phase unit.
            p->values[i] = 0;
            p->values[n + i] = r;
            p->values[2 * n + i] = r / 16777216.0f;
        } else {
            p->values[i] = r;
        }
    }
    p->phase = 0;
    p->generatorState = s;
    return 0;
}

// Phase step of a frequency, in unsigned 24-bit units (non-finite: none).
inline uint32_t control_increment(QUAREL *q, MYFLT cps)
{
    double inc = static_cast<double>(cps) * static_cast<double>(q->maxLenByKr);
    // Written as a negated comparison so that NaN is caught too. The bound lies below the int64
    // limit, which makes the cast that follows well defined.
    if (!(std::fabs(inc) < 4.0e18))
        return 0;
    // Going through a signed integer lets a negative frequency wrap modulo 2^32; a direct cast
    // from a negative double to unsigned would be undefined.
    return static_cast<uint32_t>(static_cast<int64_t>(inc));
}

template <bool Interp>
int vrand(QUAREL *q, void *data)
{
    auto *p = static_cast<Vrand *>(data);
    const int32_t n = p->elementCount;
    if (!p->outputData || (n > 0 && !p->values))
        return 0;
    const bool big = *p->isize != 0;
    const MYFLT range = *p->krange, offset = *p->ioffset;
    MYFLT *out = p->outputData, *v = p->values;
    if (Interp) {
        // Output is computed before the phase moves, so values drawn at the end of this call are
        // first heard in the next period.
        const MYFLT ph = static_cast<MYFLT>(p->phase);
        for (int32_t i = 0; i < n; i++)
            out[i] = (v[i] + ph * v[2 * n + i]) * range + offset;
    } else {
        for (int32_t i = 0; i < n; i++)
            out[i] = v[i] * range + offset;
    }
    p->phase += control_increment(q, *p->kcps);
    if (p->phase > 0xffffffu) {
        // Keeps the overshoot so that the average rate stays exact: 0xfffff0 plus 0x20 carries on
        // at 0x10. However many cycles the step spans, one new set of values is drawn.
        p->phase &= 0xffffffu;
        uint32_t s = p->generatorState;
        for (int32_t i = 0; i < n; i++) {
            MYFLT r = random_value(s, big);
            s = renew_step(s, big);
            if (Interp) {
                // The order matters: the old target becomes the start before it is overwritten,
                // and the slope is then taken from that new start.
                v[i] = v[n + i];
                v[n + i] = r;
                v[2 * n + i] = (r - v[i]) / 16777216.0f;
            } else {
                v[i] = r;
            }
        }
        p->generatorState = s;
    }
    return 0;
}

// ---- vecdelay, vdelayk ----

struct Vecdelay {
    OpcodeInstanceHeader h;
    MYFLT *ifnOut, *ifnIn, *ifnDel, *ielements, *imaxd, *istod;
    AuxChunk aux;
    MYFLT *outputData, *inputData, *delayData;
    // Length of one delay line in control periods, and so also the distance between the lines in
    // the aux memory.
    int32_t maxDelay;
    int32_t elementCount;
    int32_t laidCount, laidDelay;  // the layout the aux memory holds
};

// Longest line memory, bytes: keeps the 32-bit chunk size.
constexpr double kMaxLineBytes = 1073741824.0;

int32_t line_length(QUAREL *q, MYFLT seconds)
{
    // 0.5 s at 100 periods a second gives 50 cells. Anything below one period gives 1, so a line
    // has a cell to write and a nonzero modulus.
    int64_t m = itrunc(static_cast<double>(seconds) * q->kr);
    return m < 1 ? 1 : clamp32(m);
}

// Read position for a delay in periods, wrapped into the line.
inline double read_position(int32_t w, MYFLT delayPeriods, int32_t m)
{
    double r = static_cast<double>(w) - static_cast<double>(delayPeriods);
    // A delay that is infinite or not a number reads the cell just written, which means no delay.
    if (!(r == r) || std::isinf(r))
        return w;
    // With 8 cells, write position 2 and a delay of 5, the difference -3 becomes 5. Adding m to a
    // tiny negative remainder can round up to m itself, hence the last test.
    if (r < 0 || r >= m) {
        r = std::fmod(r, static_cast<double>(m));
        if (r < 0)
            r += m;
        if (r >= m)
            r = 0;
    }
    return r;
}

inline MYFLT line_read(const MYFLT *line, double r, int32_t m, bool interp)
{
    int32_t j = static_cast<int32_t>(r);
    if (!interp)
        return line[j];
    // The neighbour of the last cell is cell 0. Between cells the result is a weighted mean:
    // position 3.5 gives the average of cells 3 and 4.
    int32_t j2 = j < m - 1 ? j + 1 : 0;
    MYFLT f = static_cast<MYFLT>(r - j);
    return line[j] + f * (line[j2] - line[j]);
}

int vecdly_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vecdelay *>(data);
    int64_t n = itrunc(*p->ielements);
    const int32_t count = static_cast<int32_t>(n < 0 ? 0 : std::min<int64_t>(n, INT32_MAX));
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifnOut);
    if (!ftp)
        return init_error(q, "%s", Str("vecdly: invalid output table"));
    // Compares the 64-bit count, not the limited one, so a huge request fails here for the output
    // table and below for the other two.
    if (ftp->flen < n)
        return init_error(q, "%s", Str("vecdelay: invalid num of elements"));
    p->outputData = ftp->data;
    if (!(ftp = quarelFTnp2Find(q, p->ifnIn)))
        return init_error(q, "%s", Str("vecdly: invalid input table"));
    if (ftp->flen < n)
        return init_error(q, "%s", Str("vecdelay: invalid num of elements"));
    p->inputData = ftp->data;
    if (!(ftp = quarelFTnp2Find(q, p->ifnDel)))
        return init_error(q, "%s", Str("vecdly: invalid delay table"));
    if (ftp->flen < n)
        return init_error(q, "%s", Str("vecdelay: invalid num of elements"));
    p->delayData = ftp->data;
    const int32_t m = line_length(q, *p->imaxd);
    // Computed in double so the product cannot overflow before it is checked. The extra count
    // elements at the end hold one write index per line.
    const double bytes = (static_cast<double>(count) * m + count) * sizeof(MYFLT);
    if (bytes > kMaxLineBytes)
        return init_error(q, "%s", Str("vecdelay: invalid num of elements"));
    p->elementCount = count;
    p->maxDelay = m;
    // Kept lines must have the layout this note needs; else they start anew.
    const bool keep = *p->istod != 0 && p->aux.auxp && p->laidCount >= count && p->laidDelay == m;
    if (keep)
        return 0;
    const size_t need = static_cast<size_t>(bytes);
    // Clearing the needed bytes silences the lines and also resets the write indexes stored behind
    // them.
    if (p->aux.auxp && p->aux.size >= need)
        std::memset(p->aux.auxp, 0, need);
    else
        quarelAuxAlloc(q, need, &p->aux);
    p->laidCount = count;
    p->laidDelay = m;
    return 0;
}

int vecdly(QUAREL *q, void *data)
{
    auto *p = static_cast<Vecdelay *>(data);
    if (!p->aux.auxp)
        return perf_error(q, "%s", Str("vecdly: not initialised"));
    const int32_t n = p->elementCount, m = p->maxDelay;
    auto *lines = static_cast<MYFLT *>(p->aux.auxp);
    // The indexes follow the lines as they were laid out, so laidCount is used here: a kept layout
    // may have more lines than this note has elements.
    auto *windex = reinterpret_cast<int32_t *>(lines + static_cast<size_t>(p->laidCount) * m);
    const MYFLT kr = q->kr;
    for (int32_t i = 0; i < n; i++) {
        MYFLT *line = lines + static_cast<size_t>(i) * m;
        int32_t w = windex[i];
        if (w < 0 || w >= m)
            w = 0;
        // Writing before reading makes a delay of 0 return the current input.
        line[w] = p->inputData[i];
        // Delay values are in seconds and become periods here. One longer than the line wraps
        // round, so a delay of exactly m periods reads the cell just written.
        double r = read_position(w, p->delayData[i] * kr, m);
        p->outputData[i] = line_read(line, r, m, true);
        windex[i] = w + 1 == m ? 0 : w + 1;
    }
    return 0;
}

struct Vdelayk {
    OpcodeInstanceHeader h;
    // kr is the output argument here; the control rate is q->kr. A nonzero interp turns
    // interpolation off.
    MYFLT *kr, *ksig, *kdel, *imaxd, *istod, *interp;
    AuxChunk aux;
    int32_t writeIndex;
    int32_t maxDelay;
};

int vdelaykset(QUAREL *q, void *data)
{
    auto *p = static_cast<Vdelayk *>(data);
    const int32_t m = line_length(q, *p->imaxd);
    if (static_cast<double>(m) * sizeof(MYFLT) > kMaxLineBytes)
        return init_error(q, "%s", Str("vdelayk: not initialised"));
    const size_t need = static_cast<size_t>(m) * sizeof(MYFLT);
    // Set before the kept-line branch, because a note that keeps its memory may still ask for a
    // shorter line. The write index is then checked against the new length.
    p->maxDelay = m;
    // A kept line that is too short for this note is replaced.
    if (*p->istod != 0 && p->aux.auxp && p->aux.size >= need) {
        if (p->writeIndex < 0 || p->writeIndex >= m)
            p->writeIndex = 0;
        return 0;
    }
    if (p->aux.auxp && p->aux.size >= need)
        std::memset(p->aux.auxp, 0, need);
    else
        quarelAuxAlloc(q, need, &p->aux);
    p->writeIndex = 0;
    return 0;
}

int vdelayk(QUAREL *q, void *data)
{
    auto *p = static_cast<Vdelayk *>(data);
    if (!p->aux.auxp)
        return perf_error(q, "%s", Str("vdelayk: not initialised"));
    auto *line = static_cast<MYFLT *>(p->aux.auxp);
    const int32_t m = p->maxDelay;
    int32_t w = p->writeIndex;
    line[w] = *p->ksig;
    // The line has just been written, so the position counts back from the current input.
    double r = read_position(w, *p->kdel * q->kr, m);
    *p->kr = line_read(line, r, m, *p->interp == 0);
    p->writeIndex = w + 1 == m ? 0 : w + 1;
    return 0;
}

// ---- vlinseg, vexpseg ----

struct VectorSegment {
    FunctionTable *start;
    FunctionTable *end;
    // Keeps its fraction for the interpolation ratio, while remaining is the rounded number of
    // periods to count down.
    MYFLT duration;  // control periods
    int32_t remaining;
};

struct Vseg {
    OpcodeInstanceHeader h;
    MYFLT *ioutfunc, *ielements;
    // Entry 0 is the first table; after it come pairs, with the duration of segment k at 1 + 2k
    // and its target table at 2 + 2k.
    MYFLT *argums[kMaxArgs];
    VectorSegment *currentSegment;
    MYFLT *outputData;
    int32_t elementCount;
    AuxChunk aux;
    int32_t segmentCount;  // records in the aux memory, the hold included
};

// Count of the hold record: it is never left.
constexpr int32_t kHoldForever = 2147483647;

int vseg_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vseg *>(data);
    const int inputs = quarelGetInputArgCnt(p);
    // Two inputs are the output table and the element count, and one more is the first table.
    // Seven inputs give 5 / 2 = 2 segments.
    const int32_t segments = inputs > 2 ? (inputs - 2) / 2 : 0;
    const size_t bytes = static_cast<size_t>(segments + 1) * sizeof(VectorSegment);
    if (!p->aux.auxp || p->aux.size < bytes)
        quarelAuxAlloc(q, bytes, &p->aux);
    auto *segs = static_cast<VectorSegment *>(p->aux.auxp);
    p->segmentCount = segments + 1;
    p->currentSegment = segs;
    // The hold record has a null start until the list is complete, which vseg checks for before it
    // reads a table.
    segs[segments] = {nullptr, nullptr, 0, kHoldForever};
    FunctionTable *last = quarelFTnp2Find(q, p->argums[0]);
    if (!last)
        return quarel::lookup_failed(q);
    FunctionTable *out = quarelFTnp2Find(q, p->ioutfunc);
    if (!out)
        return quarel::lookup_failed(q);
    p->outputData = out->data;
    int64_t n = itrunc(*p->ielements);
    // Stays 0 until every check has passed, so an early return leaves no elements to write.
    p->elementCount = 0;
    if (n > out->flen || n > last->flen)
        return init_error(q, "%s", Str("vlinseg/vexpseg: invalid num. of elements"));
    const int32_t count = static_cast<int32_t>(n < 0 ? 0 : n);
    for (int32_t i = 0; i < count; i++)
        out->data[i] = 0;
    if (segments < 1 || !(*p->argums[1] > 0))
        return -1;
    int32_t k = 0;
    for (; k < segments; k++) {
        MYFLT d = *p->argums[1 + 2 * k];
        FunctionTable *next = quarelFTnp2Find(q, p->argums[2 + 2 * k]);
        if (!next)
            return quarel::lookup_failed(q);
        if (next->flen < count)
            return init_error(q, "%s", Str("vlinseg/vexpseg: invalid num. of elements"));
        if (!(d > 0)) {
            // The list ends early: hold the table named after this duration.
            last = next;
            break;
        }
        MYFLT periods = d * q->kr;
        // Each segment starts at the table where the one before it ended, which keeps the glide
        // continuous.
        segs[k] = {last, next, periods, clamp32(iround(periods))};
        last = next;
    }
    // Closes the list at the point reached, also when it ended early. Start and end are the same
    // table, so its values are held.
    segs[k] = {last, last, 0, kHoldForever};
    p->segmentCount = k + 1;
    p->elementCount = count;
    return 0;
}

template <bool Exp>
int vseg(QUAREL *q, void *data)
{
    auto *p = static_cast<Vseg *>(data);
    auto *segs = static_cast<VectorSegment *>(p->aux.auxp);
    if (!segs || !p->currentSegment || !p->outputData || !p->currentSegment->start)
        return perf_error(q, "%s",
                          Str(Exp ? "tablexseg: not initialised" : "tableseg: not initialised"));
    VectorSegment *seg = p->currentSegment;
    const MYFLT *a = seg->start->data, *b = seg->end->data;
    const MYFLT dur = seg->duration;
    // Periods elapsed in this segment, taken before the countdown below. A duration of 10 starts
    // at 0 and reaches 10 when remaining is 0. In the hold record it is negative, which selects
    // the plain copy.
    const double e = static_cast<double>(itrunc(dur)) - seg->remaining;
    if (seg->remaining != kHoldForever) {
        seg->remaining--;
        VectorSegment *last = segs + p->segmentCount - 1;
        // Steps on once the count drops below zero. The next segment is decremented at once,
        // because the period that just reached the old end counts as its point zero; this also
        // skips segments that round to no periods.
        while (p->currentSegment->remaining < 0 && p->currentSegment < last) {
            p->currentSegment++;
            if (p->currentSegment->remaining != kHoldForever)
                p->currentSegment->remaining--;
        }
    }
    MYFLT *out = p->outputData;
    const int32_t n = p->elementCount;
    if (e > 0) {
        if (Exp) {
            const MYFLT x = static_cast<MYFLT>(e / dur);
            // The curve is a square: halfway through the segment the output has covered a quarter
            // of the distance.
            const MYFLT q2 = x * x;
            for (int32_t i = 0; i < n; i++)
                out[i] = a[i] + (b[i] - a[i]) * q2;
        } else {
            // Dividing by dur / e equals multiplying by the elapsed share: with 5 of 10 periods
            // gone the difference is divided by 2.
            const MYFLT ratio = static_cast<MYFLT>(dur / e);
            for (int32_t i = 0; i < n; i++)
                out[i] = a[i] + (b[i] - a[i]) / ratio;
        }
    } else {
        for (int32_t i = 0; i < n; i++)
            out[i] = a[i];
    }
    return 0;
}

// ---- vcella ----

struct Vcella {
    OpcodeInstanceHeader h;
    MYFLT *kclock, *kreinit, *ioutFunc, *initStateFunc, *iRuleFunc, *ielements, *irulelen,
        *iradius;
    // Two rows of elementCount cells, the current generation and the next. They swap roles through
    // currentRow, which is 0 or 1.
    MYFLT *generationRows;
    MYFLT *outputData, *initialState, *ruleData;
    int32_t elementCount;
    int32_t currentRow;
    // Modulus for the neighbourhood sum. It comes from an argument, so it can differ from the real
    // size of the rule table, and ca checks the index against both.
    int32_t ruleLength;
    AuxChunk aux;
    int32_t ruleTableLength;  // values of the rule table, its guard point included
};

int ca_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vcella *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ioutFunc);
    if (!ftp)
        return init_error(q, "%s", Str("cella: invalid output table"));
    int64_t n = itrunc(*p->ielements);
    p->elementCount = 0;
    if (ftp->flen < n)
        return init_error(q, "%s", Str("cella: invalid num of elements"));
    p->outputData = ftp->data;
    if (!(ftp = quarelFTnp2Find(q, p->initStateFunc)))
        return init_error(q, "%s", Str("cella: invalid initial state table"));
    if (ftp->flen < n)
        return init_error(q, "%s", Str("cella: invalid num of elements"));
    p->initialState = ftp->data;
    if (!(ftp = quarelFTnp2Find(q, p->iRuleFunc)))
        return init_error(q, "%s", Str("cella: invalid rule table"));
    p->ruleData = ftp->data;
    p->ruleTableLength = ftp->flen + 1;
    const int32_t count = static_cast<int32_t>(n < 0 ? 0 : n);
    const size_t bytes = 2 * static_cast<size_t>(count) * sizeof(MYFLT);
    if (!p->aux.auxp || p->aux.size != bytes)
        quarelAuxAlloc(q, bytes, &p->aux);
    p->generationRows = static_cast<MYFLT *>(p->aux.auxp);
    p->elementCount = count;
    p->currentRow = 0;
    p->ruleLength = clamp32(itrunc(*p->irulelen));
    // Row 0 starts as the initial state. Without elements there may be no memory to copy to.
    if (count > 0)
        std::memcpy(p->generationRows, p->initialState, static_cast<size_t>(count) * sizeof(MYFLT));
    return 0;
}

int ca(QUAREL *, void *data)
{
    auto *p = static_cast<Vcella *>(data);
    const int32_t n = p->elementCount;
    if (n <= 0 || !p->generationRows)
        return 0;
    MYFLT *rows = p->generationRows;
    // Handled before the clock test, so a restart takes effect even in a period without a clock.
    if (*p->kreinit != 0) {
        p->currentRow = 0;
        std::memcpy(rows, p->initialState, static_cast<size_t>(n) * sizeof(MYFLT));
    }
    if (*p->kclock == 0) {
        // A step flips currentRow, so the other row is the generation last sent out. The output
        // holds it until the next clock.
        const MYFLT *other = rows + static_cast<size_t>(1 - p->currentRow) * n;
        for (int32_t j = 0; j < n; j++)
            p->outputData[j] = other[j];
        return 0;
    }
    const MYFLT *cur = rows + static_cast<size_t>(p->currentRow) * n;
    // The swap must lie between taking cur and nxt; otherwise both would point at the same row,
    // and cells would be overwritten while their neighbours still need them.
    p->currentRow = 1 - p->currentRow;
    MYFLT *nxt = rows + static_cast<size_t>(p->currentRow) * n;
    // A radius of 1 sums three cells; any other setting is treated as 2 and sums five.
    const int radius = *p->iradius == 1 ? 1 : 2;
    const int64_t len = p->ruleLength;
    for (int32_t j = 0; j < n; j++) {
        p->outputData[j] = cur[j];
        // The row is a ring: with 8 cells and radius 1, cell 0 sums cells 7, 0 and 1. A sum of 5
        // with a rule length of 4 then selects rule entry 1.
        MYFLT s = 0;
        for (int d = -radius; d <= radius; d++)
            s += cur[wrap_index(static_cast<int64_t>(j) + d, n)];
        // Rule indexes outside the rule table give a dead cell.
        int64_t k = len > 0 ? itrunc(s) % len : -1;
        nxt[j] = (k >= 0 && k < p->ruleTableLength) ? p->ruleData[k] : 0;
    }
    return 0;
}

}  // namespace

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;
using quarel::kInitControl;
using quarel::kInitOnly;
constexpr unsigned kReads = quarel::kTableRead;
// Table writers carry the read flag as well, since most of them take existing table values as
// input.
constexpr unsigned kReadsWrites = quarel::kTableRead | quarel::kTableWrite;

// Rows that write tables carry the write flag, so parallel performance
// orders them against the readers.
const OpcodeEntry vectorial_rows[] = {
    row("vtablei", sizeof(RowState), kInitOnly | kReads, "", "iiiim", vtab_i<false, false, true>,
        nullptr, nullptr),
    row("vtablek", sizeof(RowState), kInitControl | kReads, "", "kkkiz", vtab_set<false, false>,
        vtable_read<false>, nullptr),
    row("vtablea", sizeof(RowState), kInitAudio | kReads, "", "akkiy", vtab_set<false, false>,
        nullptr, vtable_read<true>),
    row("vtablewi", sizeof(RowState), kInitOnly | kReadsWrites, "", "iiim",
        vtab_i<true, false, false>, nullptr, nullptr),
    row("vtablewk", sizeof(RowState), kInitControl | kReadsWrites, "", "kkiz",
        vtab_set<true, false>, vtable_write<false>, nullptr),
    row("vtablewa", sizeof(RowState), kInitAudio | kReadsWrites, "", "akiy",
        vtab_set<true, false>, nullptr, vtable_write<true>),
    row("vtabi", sizeof(RowState), kInitOnly | kReads, "", "iim", vtab_i<false, true, false>,
        nullptr, nullptr),
    row("vtabk", sizeof(RowState), kInitControl | kReads, "", "kiz", vtab_set<false, true>,
        vtab_read<false>, nullptr),
    row("vtaba", sizeof(RowState), kInitAudio | kReads, "", "aiy", vtab_set<false, true>, nullptr,
        vtab_read<true>),
    row("vtabwi", sizeof(RowState), kInitOnly | kReadsWrites, "", "iim", vtab_i<true, true, false>,
        nullptr, nullptr),
    row("vtabwk", sizeof(RowState), kInitControl | kReadsWrites, "", "kiz", vtab_set<true, true>,
        vtab_write<false>, nullptr),
    row("vtabwa", sizeof(RowState), kInitAudio | kReadsWrites, "", "aiy", vtab_set<true, true>,
        nullptr, vtab_write<true>),
    row("vadd", sizeof(ScalarOp), kInitControl | kReadsWrites, "", "ikkOO", scalar_set, vadd, nullptr),
    row("vadd_i", sizeof(ScalarOp), kInitOnly | kReadsWrites, "", "iiio", vadd_i, nullptr, nullptr),
    row("vmult", sizeof(ScalarOp), kInitControl | kReadsWrites, "", "ikkOO", scalar_set, vmult, nullptr),
    row("vmult_i", sizeof(ScalarOp), kInitOnly | kReadsWrites, "", "iiio", vmult_i, nullptr, nullptr),
    row("vpow", sizeof(ScalarOp), kInitControl | kReadsWrites, "", "ikkOO", scalar_set, vpow, nullptr),
    row("vpow_i", sizeof(ScalarOp), kInitOnly | kReadsWrites, "", "iiio", vpow_i, nullptr, nullptr),
    row("vexp", sizeof(ScalarOp), kInitControl | kReadsWrites, "", "ikkOO", scalar_set, vexp, nullptr),
    row("vexp_i", sizeof(ScalarOp), kInitOnly | kReadsWrites, "", "iiio", vexp_i, nullptr, nullptr),
    row("vaddv", sizeof(VectorOp), kInitControl | kReadsWrites, "", "iikOOO", vector_set, vaddv, nullptr),
    row("vaddv_i", sizeof(VectorOp), kInitOnly | kReadsWrites, "", "iiioo", vaddv_i, nullptr, nullptr),
    row("vsubv", sizeof(VectorOp), kInitControl | kReadsWrites, "", "iikOOO", vector_set, vsubv, nullptr),
    row("vsubv_i", sizeof(VectorOp), kInitOnly | kReadsWrites, "", "iiioo", vsubv_i, nullptr, nullptr),
    row("vmultv", sizeof(VectorOp), kInitControl | kReadsWrites, "", "iikOOO", vector_set, vmultv, nullptr),
    row("vmultv_i", sizeof(VectorOp), kInitOnly | kReadsWrites, "", "iiioo", vmultv_i, nullptr, nullptr),
    row("vdivv", sizeof(VectorOp), kInitControl | kReadsWrites, "", "iikOOO", vector_set, vdivv, nullptr),
    row("vdivv_i", sizeof(VectorOp), kInitOnly | kReadsWrites, "", "iiioo", vdivv_i, nullptr, nullptr),
    row("vpowv", sizeof(VectorOp), kInitControl | kReadsWrites, "", "iikOOO", vector_set, vpowv, nullptr),
    row("vpowv_i", sizeof(VectorOp), kInitOnly | kReadsWrites, "", "iiioo", vpowv_i, nullptr, nullptr),
    row("vexpv", sizeof(VectorOp), kInitControl | kReadsWrites, "", "iikOOO", vector_set, vexpv, nullptr),
    row("vexpv_i", sizeof(VectorOp), kInitOnly | kReadsWrites, "", "iiioo", vexpv_i, nullptr, nullptr),
    row("vcopy", sizeof(VectorOp), kInitControl | kReadsWrites, "", "iikOOO", vector_set, vcopy, nullptr),
    row("vcopy_i", sizeof(VectorOp), kInitOnly | kReadsWrites, "", "iiioo", vcopy_i, nullptr, nullptr),
    row("vmap", sizeof(Vmap), kInitOnly | kReadsWrites, "", "iiioo", vmap, nullptr, nullptr),
    row("vlimit", sizeof(Vlimit), kInitControl | kReadsWrites, "", "ikki", vlimit_set, vlimit, nullptr),
    row("vwrap", sizeof(Vlimit), kInitControl | kReadsWrites, "", "ikki", vlimit_set, vwrap, nullptr),
    row("vmirror", sizeof(Vlimit), kInitControl | kReadsWrites, "", "ikki", vlimit_set, vmirror, nullptr),
    row("vlinseg", sizeof(Vseg), kInitControl | kReadsWrites, "", "iin", vseg_set, vseg<false>, nullptr),
    row("vexpseg", sizeof(Vseg), kInitControl | kReadsWrites, "", "iin", vseg_set, vseg<true>, nullptr),
    row("vrandh", sizeof(Vrand), kInitControl | kReadsWrites, "", "ikkiovoo", vrand_set<false>,
        vrand<false>, nullptr),
    row("vrandi", sizeof(Vrand), kInitControl | kReadsWrites, "", "ikkiovoo", vrand_set<true>,
        vrand<true>, nullptr),
    row("vport", sizeof(Vport), kInitControl | kReadsWrites, "", "ikio", vport_set, vport, nullptr),
    row("vecdelay", sizeof(Vecdelay), kInitControl | kReadsWrites, "", "iiiiio", vecdly_set, vecdly,
        nullptr),
    row("vdelayk", sizeof(Vdelayk), kInitControl, "k", "kkioo", vdelaykset, vdelayk, nullptr),
    row("vcella", sizeof(Vcella), kInitControl | kReadsWrites, "", "kkiiiiip", ca_set, ca, nullptr),
};
// Adding or removing a row means changing this count, so a row lost by accident stops the build.
static_assert(sizeof vectorial_rows / sizeof vectorial_rows[0] == 46);

}  // namespace

// C linkage keeps the name unmangled, so the function can be found by its plain name. The result
// of append_rows is passed on unchanged.
extern "C" int vectorial_init_(QUAREL *q)
{
    return quarel::append_rows(q, vectorial_rows);
}
