// One-argument math functions, amplitude and pitch conversions, the
// power-of-two family, tuning tables, table information and rtclock.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "engine/core/engine.h"
#include "engine/core/subsystems.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

using namespace quarel;

namespace {

// A power of two on purpose: cps_of_steps splits a step count with a shift by 13 (8192 is 2 to the
// 13th) and a mask of kOctSteps - 1. Changing this value means changing that shift too.
constexpr int kOctSteps = 8192;
// Also tied to a shift: quarelPow2 takes the whole exponent with a shift by 12 and the table index
// with a mask of kPow2Steps - 1.
constexpr int kPow2Steps = 4096;
constexpr int kLog2Steps = 32768;
// The log table runs from 0.25 to 4.0, a span of 3.75, so it holds base-two logs from -2 to 2.
constexpr double kLog2Base = 0.25;
constexpr double kLog2Step = 3.75 / kLog2Steps;

// Truncation toward zero into an int32, saturating; NaN gives INT32_MIN.
inline int32_t trunc_i32(double v)
{
    // Written as a negated comparison so that NaN, which fails every comparison, also takes this
    // branch.
    if (!(v > -2147483648.0))
        return INT32_MIN;
    // Both limits are exact in a double, so a value that reaches the cast below fits an int32 and
    // the conversion is defined.
    if (v >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(v);
}

// 2^e as a float, e clamped to the normal exponents.
inline MYFLT pow2_int(int32_t e)
{
    // The clamp keeps the biased exponent within 1 to 254, so the bits never spell a zero, a
    // denormal, an infinity or a NaN.
    e = std::clamp<int32_t>(e, -126, 127);
    // The exponent goes straight into the float's exponent field with a zero mantissa: e = 3 gives
    // 130 << 23, which reads back as 8.0.
    uint32_t bits = static_cast<uint32_t>(e + 127) << 23;
    MYFLT f;
    // Copying the bytes reads the bits as a float without breaking the aliasing rules, as a
    // pointer cast would.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Frequency of n 1/8192-octave steps above octave 0. The index is masked
// into the table for any n; octaves outside 0..30 scale by the nearest
// representable power of two instead of wrapping a shift count.
inline MYFLT cps_of_steps(const MYFLT *table, int32_t n)
{
    // The shift rounds down and the mask is never negative, so steps below zero work too: n = -1
    // is octave -1, entry 8191. For octave 8.75, n = 71680 gives octave 8 and entry 6144, about
    // 1.71875 * 256 = 440.
    return pow2_int(n >> 13) * table[n & (kOctSteps - 1)];
}

inline MYFLT cps_of_oct(const MYFLT *table, MYFLT oct)
{
    // Truncation drops anything finer than 1/8192 octave, about 0.15 cent.
    return cps_of_steps(table, trunc_i32(oct * 8192.0f));
}

inline double octpch_d(MYFLT pch)
{
    double ip = std::trunc(static_cast<double>(pch));
    return ip + (static_cast<double>(pch) - ip) * 8.333333333333334;
}

// Through a 32-bit integer, as round, floor and ceil are defined.
inline MYFLT via_i32(double v)
{
    // Results beyond the int32 range stick at its ends, and NaN comes out as -2147483648.
    return static_cast<MYFLT>(trunc_i32(v));
}

inline MYFLT round_i32(MYFLT x) { return via_i32(std::nearbyint(static_cast<double>(x))); }

inline MYFLT floor_i32(MYFLT x)
{
    double d = x;
    // Truncation already floors positive values. For negative ones the offset pushes fractions
    // past the next integer but leaves whole numbers alone: -2.3 becomes -3.29999999 and then -3,
    // while -2 becomes -2.99999999 and then -2. This needs a double, as a float would round the
    // offset to 1 and turn -2 into -3.
    return via_i32(d >= 0.0 ? d : d - 0.99999999);
}

inline MYFLT ceil_i32(MYFLT x)
{
    double d = x;
    // The mirror image of floor_i32: 2.3 becomes 3.29999999 and then 3, 2 stays 2, and truncation
    // alone already raises -2.7 to -2.
    return via_i32(d >= 0.0 ? d + 0.99999999 : d);
}

// The sign of x is kept: -2.25 gives -0.25.
inline MYFLT frac_of(MYFLT x) { return x - std::trunc(x); }

// ---- one-argument functions: i/k and audio forms from one definition ----

template <MYFLT (*F)(MYFLT)>
int scalar(QUAREL *, void *data)
{
    // F is a template argument, so each function gets its own opcode routine. The routine keeps no
    // state between calls, so the same one serves as init and as control function.
    auto *p = static_cast<UnaryState *>(data);
    *p->r = F(*p->a);
    return 0;
}

template <MYFLT (*F)(MYFLT)>
int audio(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    // Each input sample is read before the output at the same index is written, so r and a may be
    // the same buffer.
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = F(a[n]);
    return 0;
}

// Stays in floating point, so large values pass unchanged where round, floor and ceil saturate.
MYFLT f_int(MYFLT x) { return std::trunc(x); }
MYFLT f_frac(MYFLT x) { return frac_of(x); }
MYFLT f_round(MYFLT x) { return round_i32(x); }
MYFLT f_floor(MYFLT x) { return floor_i32(x); }
MYFLT f_ceil(MYFLT x) { return ceil_i32(x); }
MYFLT f_abs(MYFLT x) { return std::fabs(x); }
MYFLT f_exp(MYFLT x) { return expf(x); }
MYFLT f_log(MYFLT x) { return logf(x); }
MYFLT f_sqrt(MYFLT x) { return sqrtf(x); }
MYFLT f_sin(MYFLT x) { return sinf(x); }
MYFLT f_cos(MYFLT x) { return cosf(x); }
MYFLT f_tan(MYFLT x) { return tanf(x); }
MYFLT f_asin(MYFLT x) { return asinf(x); }
MYFLT f_acos(MYFLT x) { return acosf(x); }
MYFLT f_atan(MYFLT x) { return atanf(x); }
MYFLT f_sinh(MYFLT x) { return sinhf(x); }
MYFLT f_cosh(MYFLT x) { return coshf(x); }
MYFLT f_tanh(MYFLT x) { return tanhf(x); }
MYFLT f_log10(MYFLT x) { return log10f(x); }
// The factor is 1 / ln 2, applied in double precision before the result is narrowed.
MYFLT f_log2(MYFLT x) { return static_cast<MYFLT>(std::log(static_cast<double>(x)) * 1.4426950408889634); }
// The divisor is ln(10) / 20, so an amplitude of 10 gives 20 dB. The sign of x is ignored and zero
// gives minus infinity.
MYFLT f_dbamp(MYFLT x) { return static_cast<MYFLT>(logf(std::fabs(x)) / 0.11512925); }
// The inverse of f_dbamp for positive amplitudes: 20 dB gives 10.
MYFLT f_ampdb(MYFLT x) { return expf(static_cast<MYFLT>(x * 0.11512925)); }
MYFLT f_octpch(MYFLT x) { return static_cast<MYFLT>(octpch_d(x)); }
// The inverse of octpch_d: 8.75 gives 8 + 0.75 * 0.12 = 8.09.
MYFLT f_pchoct(MYFLT x)
{
    double ip = std::trunc(static_cast<double>(x));
    return static_cast<MYFLT>(ip + (static_cast<double>(x) - ip) * 0.12);
}
// The base-two log of the ratio to the frequency of octave 0: 440 / 1.0219748 is about 430.5,
// whose log is 8.75.
MYFLT f_octcps(MYFLT x) { return logf(x / 1.0219748f) / 0.6931472f; }
// Twelve notes make an octave and note 60 lands on octave 8: note 69 gives 5.75 + 3 = 8.75.
MYFLT f_octmidinn(MYFLT x) { return static_cast<MYFLT>(static_cast<double>(x) / 12.0 + 3.0); }
MYFLT f_pchmidinn(MYFLT x)
{
    // The same octave value as f_octmidinn, kept in double until its fraction has been rescaled:
    // note 69 gives 8.75 and then 8.09.
    double o = static_cast<double>(x) / 12.0 + 3.0;
    double ip = std::trunc(o);
    return static_cast<MYFLT>(ip + (o - ip) * 0.12);
}

// In these pairs the first name is the routine for the i and k rows and the second is the one for
// the a row.
constexpr SUBR int1 = scalar<f_int>, int1a = audio<f_int>;
constexpr SUBR frac1 = scalar<f_frac>, frac1a = audio<f_frac>;
constexpr SUBR int1_round = scalar<f_round>, int1a_round = audio<f_round>;
constexpr SUBR int1_floor = scalar<f_floor>, int1a_floor = audio<f_floor>;
constexpr SUBR int1_ceil = scalar<f_ceil>, int1a_ceil = audio<f_ceil>;
constexpr SUBR abs1 = scalar<f_abs>, absa = audio<f_abs>;
constexpr SUBR exp01 = scalar<f_exp>, expa = audio<f_exp>;
constexpr SUBR log01 = scalar<f_log>, loga = audio<f_log>;
constexpr SUBR sqrt1 = scalar<f_sqrt>, sqrta = audio<f_sqrt>;
constexpr SUBR sin1 = scalar<f_sin>, sina = audio<f_sin>;
constexpr SUBR cos1 = scalar<f_cos>, cosa = audio<f_cos>;
constexpr SUBR tan1 = scalar<f_tan>, tana = audio<f_tan>;
constexpr SUBR asin1 = scalar<f_asin>, asina = audio<f_asin>;
constexpr SUBR acos1 = scalar<f_acos>, acosa = audio<f_acos>;
constexpr SUBR atan1 = scalar<f_atan>, atana = audio<f_atan>;
constexpr SUBR sinh1 = scalar<f_sinh>, sinha = audio<f_sinh>;
constexpr SUBR cosh1 = scalar<f_cosh>, cosha = audio<f_cosh>;
constexpr SUBR tanh1 = scalar<f_tanh>, tanha = audio<f_tanh>;
constexpr SUBR log101 = scalar<f_log10>, log10a = audio<f_log10>;
constexpr SUBR log21 = scalar<f_log2>, log2a = audio<f_log2>;
// No audio form is made for this function, so its rows below come from FN_IK instead of FN_IKA.
constexpr SUBR dbamp = scalar<f_dbamp>;
constexpr SUBR ampdb = scalar<f_ampdb>, aampdb = audio<f_ampdb>;
constexpr SUBR octpch = scalar<f_octpch>;
constexpr SUBR pchoct = scalar<f_pchoct>;
constexpr SUBR octcps = scalar<f_octcps>;
constexpr SUBR octmidinn = scalar<f_octmidinn>;
constexpr SUBR pchmidinn = scalar<f_pchmidinn>;

// The first operand is the numerator and the second the denominator. The signs of both choose the
// quadrant, and a zero denominator needs no special case.
int atan21(QUAREL *, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    *p->r = atan2f(*p->a, *p->b);
    return 0;
}

int atan2aa(QUAREL *q, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    const MYFLT *b = p->b;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = atan2f(a[n], b[n]);
    return 0;
}

// ---- conversions that read the engine ----

int dbfsamp(QUAREL *q, void *data)
{
    // Dividing by the full-scale level first makes that level 0 dB: half of it gives about -6.02.
    auto *p = static_cast<UnaryState *>(data);
    *p->r = static_cast<MYFLT>(logf(std::fabs(*p->a) / q->zeroDbfs) / 0.11512925);
    return 0;
}

int ampdbfs(QUAREL *q, void *data)
{
    // The inverse of dbfsamp for positive amplitudes: 0 dB gives exactly zeroDbfs.
    auto *p = static_cast<UnaryState *>(data);
    *p->r = f_ampdb(*p->a) * q->zeroDbfs;
    return 0;
}

int aampdbfs(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    MYFLT scale = q->zeroDbfs;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = f_ampdb(a[n]) * scale;
    return 0;
}

// Needs the table that quarel_aops_init_tables fills, as do acpsoct, cpspch and cpsmidinn.
int cpsoct(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    *p->r = cps_of_oct(q->cpsOctTable, *p->a);
    return 0;
}

int acpsoct(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    const MYFLT *table = q->cpsOctTable;
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = cps_of_oct(table, a[n]);
    return 0;
}

int cpspch(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    // The semitone digits must become an octave fraction before the table is used: 8.09 becomes
    // 8.75, or 71680 steps, for about 440.
    MYFLT oct = static_cast<MYFLT>(octpch_d(*p->a));
    *p->r = cps_of_steps(q->cpsOctTable, trunc_i32(oct * 8192.0));
    return 0;
}

int cpsmidinn(QUAREL *q, void *data)
{
    // Two conversions in a row: note 69 becomes octave 8.75, which the table turns into about 440.
    auto *p = static_cast<UnaryState *>(data);
    *p->r = cps_of_oct(q->cpsOctTable, f_octmidinn(*p->a));
    return 0;
}

// ---- rnd and birnd share the engine's state ----

MYFLT next_rnd(QUAREL *q)
{
    // Multiplying and keeping only the fraction holds the state in 0 to 1: from 0.5 the product is
    // 52.9735, so the next state is about 0.9735. Every call advances the one sequence, so a rnd
    // changes what the next birnd gets.
    double s = q->rndState * 105.947;
    q->rndState = s - std::floor(s);
    return static_cast<MYFLT>(q->rndState);
}

// The result lies between 0 and the argument, on the negative side when the argument is negative.
int rnd1(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    *p->r = *p->a * next_rnd(q);
    return 0;
}

// Stretches the draw from 0..1 to -1..1 before scaling, so a draw of 0.9735 gives 0.947 times the
// argument.
int birnd1(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    *p->r = *p->a * (2.0f * next_rnd(q) - 1.0f);
    return 0;
}

// ---- powers of two ----

// Exponent scales: octaves, semitones, cents, decibels (an index, since
// not every compiler takes a float template argument).
constexpr MYFLT kPow2Scales[] = {1.0f, 0.083333336f, 0.00083333335f, 0.1660964f};

// Kind indexes kPow2Scales at compile time, so one body serves four units: with Kind 1, 12
// semitones scale to about 1 octave and give a ratio of 2.
template <int Kind>
int pow2_scalar(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    *p->r = quarelPow2(q, *p->a * kPow2Scales[Kind]);
    return 0;
}

template <int Kind>
int pow2_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    constexpr MYFLT scale = kPow2Scales[Kind];
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = quarelPow2(q, a[n] * scale);
    return 0;
}

// The template indexes must follow the order of kPow2Scales; reordering that array would silently
// change the units of these routines.
constexpr SUBR powoftwo = pow2_scalar<0>, powoftwoa = pow2_audio<0>;
constexpr SUBR semitone = pow2_scalar<1>, asemitone = pow2_audio<1>;
constexpr SUBR cent = pow2_scalar<2>, acent = pow2_audio<2>;
// The decibel scale is log2(10) / 20, so 20 dB becomes an exponent of about 3.3219 and a ratio of
// 10.
constexpr SUBR db = pow2_scalar<3>, dba = pow2_audio<3>;

int logbasetwo_set(QUAREL *q, void *)
{
    // The table belongs to the engine and is shared, so only the first logbtwo to initialise
    // builds it.
    if (q->log2Table)
        return 0;
    // One entry more than there are steps, so that both ends of the range, 0.25 and 4.0, have
    // their own entry.
    auto *t = static_cast<MYFLT *>(mmalloc(q, (kLog2Steps + 1) * sizeof(MYFLT)));
    if (!t)
        return init_error(q, "%s", Str("logbtwo: not enough memory"));
    double x = kLog2Base;
    for (int j = 0; j <= kLog2Steps; j++) {
        t[j] = logf(static_cast<MYFLT>(x)) * 1.442695f;
        // The step is 15 / 131072, which is exact in binary, so the repeated addition does not
        // drift and the last entry falls on 4.0.
        x += kLog2Step;
    }
    // Stored only once it is filled, so a non-null pointer means a complete table.
    q->log2Table = t;
    return 0;
}

inline MYFLT log2_lookup(const MYFLT *table, MYFLT x)
{
    // The half turns the later truncation into rounding to the nearest entry; there is no
    // interpolation. For x = 1, d is 6554.1, and entry 6554 stands for about 1.000046, so the
    // result is about 0.000066 and not exactly 0.
    double d = (static_cast<double>(x) - kLog2Base) / 3.75 * kLog2Steps + 0.5;
    // The upper bound lets the index reach kLog2Steps, the extra last entry. NaN fails the test
    // and goes to logf along with values outside the table.
    if (d >= 0.0 && d < kLog2Steps + 1.0)
        return table[static_cast<int>(d)];
    return logf(x) * 1.442695f;
}

// Relies on logbasetwo_set having succeeded at init, as does logbasetwoa; neither builds the table
// itself.
int logbasetwo(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    *p->r = log2_lookup(q->log2Table, *p->a);
    return 0;
}

int logbasetwoa(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    const MYFLT *table = q->log2Table;
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = log2_lookup(table, a[n]);
    return 0;
}

int ilogbasetwo(QUAREL *q, void *data)
{
    // An init-only row has a single call in which to do everything, so the table is built here
    // first and a failure is passed on before any lookup.
    if (int r = logbasetwo_set(q, data))
        return r;
    return logbasetwo(q, data);
}

// ---- table information ----

FunctionTable *find_table(QUAREL *q, MYFLT *number) { return quarelFTnp2Find(q, number); }


int ftlen(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    FunctionTable *t = find_table(q, p->a);
    *p->r = t ? static_cast<MYFLT>(t->flen) : -1.0f;
    // The -1 is stored before the failure is reported, so the output holds a defined value even
    // when there is no such table.
    return t ? 0 : lookup_failed(q);
}

int ftchnls(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    FunctionTable *t = find_table(q, p->a);
    *p->r = t ? static_cast<MYFLT>(t->nchnls) : -1.0f;
    return t ? 0 : lookup_failed(q);
}

int ftcps(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    FunctionTable *t = find_table(q, p->a);
    // A zero cpscvt is handled like a missing table, which also keeps the division below from
    // dividing by zero.
    if (!t || t->cpscvt == 0.0f) {
        *p->r = -1.0f;
        return lookup_failed(q);
    }
    *p->r = t->cvtbas / t->cpscvt;
    return 0;
}

int ftlptim(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    FunctionTable *t = find_table(q, p->a);
    if (!t)
        return lookup_failed(q);
    // A table without a loop is not an error: it warns, gives 0 and returns success.
    if (t->loopmode1 == 0) {
        quarelWarning(q, "%s", Str("non-looping sample"));
        *p->r = 0.0f;
    } else {
        *p->r = static_cast<MYFLT>(t->begin1) * q->onedsr;
    }
    return 0;
}

// A missing table gives 0 here and in ftsr, where ftlen, ftchnls and ftcps give -1.
int numsamp(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    FunctionTable *t = find_table(q, p->a);
    *p->r = t ? static_cast<MYFLT>(t->soundend) : 0.0f;
    return t ? 0 : lookup_failed(q);
}

int ftsr(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    FunctionTable *t = find_table(q, p->a);
    *p->r = t ? t->gen01args.sample_rate : 0.0f;
    return t ? 0 : lookup_failed(q);
}

int rtclock(QUAREL *q, void *data)
{
    auto *p = static_cast<NoArgState *>(data);
    // Without a timer the result is 0 instead of an error.
    auto *timer = static_cast<TimerStruct *>(q->compileTimer);
    *p->r = timer ? static_cast<MYFLT>(quarelGetRealTime(timer)) : 0.0f;
    return 0;
}

// ---- tuning ----

// A scale degree folded into the table: degrees past its end (or below 0,
// from a negative pch) move whole repeats up (or down).
inline void fold_degree(int64_t *degree, double *repeats, int length)
{
    // Widened to 64 bits so that negating the lowest int32 cannot overflow.
    int64_t k = *degree;
    // Division that rounds down for either sign, given a positive length. With 12 degrees, 14
    // gives one repeat and degree 2, while -1 gives minus one repeat and degree 11.
    int64_t whole = k >= 0 ? k / length : -((-k + length - 1) / length);
    *degree = k - whole * length;
    *repeats += static_cast<double>(whole);
}

// Table mode of cpsxpch and cps2pch: the ratio of the pch's degree, with
// the repeats it implies. False when the table is missing.
bool table_degree(QUAREL *q, MYFLT et, double pch, double *ratio, double *repeats)
{
    MYFLT *values = nullptr;
    // A zero or negative et names the table by its negated value, so -3 reads table 3.
    int length = quarelGetTable(q, &values, trunc_i32(-static_cast<double>(et)));
    if (length <= 0 || !values)
        return false;
    double ip = std::trunc(pch);
    double f = pch - ip;
    // The small offset stops a fraction stored just under its hundredth from losing a degree: 8.07
    // gives 7.5, which truncates to 7.
    int64_t k = trunc_i32((f + 0.005) * 100.0);
    *repeats = ip;
    // The octave part must already be in repeats, because the fold adds to it: 8.14 with 12 values
    // gives degree 2 and 9 repeats.
    fold_degree(&k, repeats, length);
    *ratio = values[k];
    return true;
}

int cpsxpch(QUAREL *q, void *data)
{
    auto *p = static_cast<CpsxpchState *>(data);
    double pch = *p->pch;
    MYFLT et = *p->et;
    // A positive et divides the interval cy into that many equal steps. With et = 12, cy = 2 and
    // pch = 8.09 the exponent is 8 + 9 / 12 = 8.75.
    if (et > 0.0f) {
        double ip = std::trunc(pch);
        double f = pch - ip;
        *p->r = static_cast<MYFLT>(std::pow(static_cast<double>(*p->cy), ip + f * 100.0 / et)) * *p->ref;
        return 0;
    }
    double ratio, repeats;
    // ratio and repeats are set only when this succeeds, so the error return must come before they
    // are used.
    if (!table_degree(q, et, pch, &ratio, &repeats))
        return init_error(q, Str("No tuning table %d"), trunc_i32(-static_cast<double>(et)));
    *p->r = powf(*p->cy, static_cast<MYFLT>(repeats)) * (*p->ref * static_cast<MYFLT>(ratio));
    return 0;
}

int cps2pch(QUAREL *q, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    // The reference frequency of octave 0. The interval is fixed at 2, so this is cpsxpch with two
    // of its operands built in.
    constexpr double base = 1.02197503906;
    double pch = *p->a;
    MYFLT et = *p->b;
    // With et = 12 and pch = 8.09 this gives 2 to the 8.75 times base, about 440.
    if (et > 0.0f) {
        double ip = std::trunc(pch);
        double f = pch - ip;
        *p->r = static_cast<MYFLT>(std::pow(2.0, ip + f * 100.0 / et) * base);
        return 0;
    }
    double ratio, repeats;
    if (!table_degree(q, et, pch, &ratio, &repeats))
        return init_error(q, Str("No tuning table %d"), trunc_i32(-static_cast<double>(et)));
    *p->r = static_cast<MYFLT>(std::pow(2.0, repeats) * (ratio * base));
    return 0;
}

// Tuning table: grades, interval, base frequency, base key, then one ratio
// per grade. False when the table is missing or does not hold its grades.
bool tuning(QUAREL *q, MYFLT tableNumber, MYFLT index, MYFLT *result)
{
    MYFLT *v = nullptr;
    int length = quarelGetTable(q, &v, trunc_i32(tableNumber));
    // Four header values and at least one ratio are the least a usable table can hold.
    if (length < 5 || !v)
        return false;
    int32_t g = trunc_i32(v[0]);
    // At least one grade keeps the remainders below from dividing by zero, and the upper limit
    // keeps 4 + grade inside the table.
    if (g < 1 || g > length - 4)
        return false;
    MYFLT interval = v[1], baseFreq = v[2];
    // 64-bit values, since the difference of two int32 keys may not fit an int32.
    int64_t baseKey = trunc_i32(v[3]);
    int64_t note = trunc_i32(index);
    int64_t grade, factor;
    if (note < baseKey) {
        int64_t d = baseKey - note;
        // Counts down from the base key but still gives a grade from 0 to g - 1. With 12 grades
        // and base key 60, key 59 has d = 1 and gives grade 11; key 48 has d = 12, and the outer
        // remainder turns 12 into grade 0.
        grade = (g - d % g) % g;
        // Rounds the distance up to whole intervals, then negates it: d = 1 and d = 12 both give
        // -1, and d = 13 gives -2.
        factor = -((g + d - 1) / g);
    } else {
        int64_t d = note - baseKey;
        // With 12 grades and base key 60, key 67 gives grade 7 and factor 0, and key 72 gives
        // grade 0 and factor 1.
        grade = d % g;
        factor = d / g;
    }
    *result = v[4 + grade] * powf(interval, static_cast<MYFLT>(factor)) * baseFreq;
    return true;
}

int cpstun_i(QUAREL *q, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    // The opcode takes the key first and the table second, the reverse of the order tuning
    // expects.
    if (!tuning(q, *p->b, *p->a, p->r))
        return init_error(q, "%s", Str("cpstun: invalid table"));
    return 0;
}

int cpstun(QUAREL *q, void *data)
{
    auto *p = static_cast<CpstunState *>(data);
    // The table is read only while the trigger is nonzero. Otherwise the last frequency is held,
    // so edits to the table are not heard until the next trigger.
    if (*p->trigger != 0.0f) {
        // A local receives the result, so a failed lookup leaves the held frequency as it was.
        MYFLT r;
        if (!tuning(q, *p->table, *p->index, &r))
            return perf_error(q, "%s", Str("cpstun: invalid table"));
        p->last = r;
    }
    *p->r = p->last;
    return 0;
}

using namespace quarel::row_flags;

constexpr auto &row = quarel::opcode_row;

constexpr size_t UN = sizeof(UnaryState);
constexpr size_t BI = sizeof(BinaryState);

// The .i, .k and .a rows of a one-argument function.
#define FN_IKA(name, f, fa)                                                                        \
    row(name ".i", UN, kInitOnly, "i", "i", f, nullptr, nullptr),                                  \
        row(name ".k", UN, kControlOnly, "k", "k", nullptr, f, nullptr),                           \
        row(name ".a", UN, kAudioOnly, "a", "a", nullptr, nullptr, fa)
#define FN_IK(name, f)                                                                             \
    row(name ".i", UN, kInitOnly, "i", "i", f, nullptr, nullptr),                                  \
        row(name ".k", UN, kControlOnly, "k", "k", nullptr, f, nullptr)
// A row with no argument types and no functions, where kByOutput stands in place of a state size.
// The rows with a suffix carry the actual routines.
#define PARENT(name) row(name, kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr)

}  // namespace

extern "C" {

MYFLT quarelPow2(QUAREL *q, MYFLT x)
{
    // NaN would pass through the clamp, and converting it to an int is undefined.
    if (std::isnan(x))
        return x;
    // Bounds the result to 2 to the -15 through 2 to the 15, and keeps n within 0 to 122880, so
    // the shift below is at most 30 and fits an int.
    x = std::clamp(x, -15.0f, 15.0f);
    // The offset of 15 octaves makes n non-negative; the table entries are scaled down by the same
    // 15 octaves. For x = 0.5, n is 2048 + 61440 = 63488, which splits into shift 15 and entry
    // 2048: 32768 * 2 to the -14.5 = 1.4142.
    int n = static_cast<int>(std::nearbyint(x * 4096.0f)) + 15 * kPow2Steps;
    const MYFLT *t = q->pow2Table;
    // Without a table the exact function is used, on the clamped x, so the range of results stays
    // the same.
    if (!t)
        return exp2f(x);
    return static_cast<MYFLT>(1 << (n >> 12)) * t[n & (kPow2Steps - 1)];
}

void quarel_aops_init_tables(QUAREL *q)
{
    // Memory is allocated only when the pointer is null, so later calls reuse the same blocks and
    // just refill them.
    if (!q->cpsOctTable)
        q->cpsOctTable = static_cast<MYFLT *>(mmalloc(q, kOctSteps * sizeof(MYFLT)));
    if (!q->pow2Table)
        q->pow2Table = static_cast<MYFLT *>(mmalloc(q, kPow2Steps * sizeof(MYFLT)));
    // A failed allocation leaves the pointer null and skips the fill. The table holds a single
    // octave, from 1.02197486 up to just under twice that; cps_of_steps supplies the others as
    // powers of two.
    if (q->cpsOctTable)
        for (int j = 0; j < kOctSteps; j++)
            q->cpsOctTable[j] =
                static_cast<MYFLT>(1.02197486 * powf(2.0f, static_cast<MYFLT>(j) / kOctSteps));
    // Entries run from 2 to the -15 up to just under 2 to the -14, matching the offset that
    // quarelPow2 adds to its index.
    if (q->pow2Table)
        for (int j = 0; j < kPow2Steps; j++)
            q->pow2Table[j] = powf(2.0f, static_cast<MYFLT>(j) / kPow2Steps - 15.0f);
    // rnd sequences repeat from here on every pre-compilation.
    q->rndState = 0.5;
}

// The flag of each working row must agree with its function slots, which are init, control and
// audio in that order. The k and a rows of logbtwo fill the init slot as well, to build their
// table, and the kTableRead rows are those whose routines read a tuning table. kEndOfRows must
// stay last to close the list.
const OpcodeEntry mathconv_rows[] = {
    FN_IKA("int", int1, int1a),
    FN_IKA("frac", frac1, frac1a),
    FN_IKA("round", int1_round, int1a_round),
    FN_IKA("floor", int1_floor, int1a_floor),
    FN_IKA("ceil", int1_ceil, int1a_ceil),
    FN_IK("rnd", rnd1),
    FN_IK("birnd", birnd1),
    FN_IKA("abs", abs1, absa),
    FN_IKA("exp", exp01, expa),
    FN_IKA("log", log01, loga),
    FN_IKA("sqrt", sqrt1, sqrta),
    FN_IKA("sin", sin1, sina),
    FN_IKA("cos", cos1, cosa),
    FN_IKA("tan", tan1, tana),
    FN_IKA("sininv", asin1, asina),
    FN_IKA("cosinv", acos1, acosa),
    FN_IKA("taninv", atan1, atana),
    FN_IKA("sinh", sinh1, sinha),
    FN_IKA("cosh", cosh1, cosha),
    FN_IKA("tanh", tanh1, tanha),
    FN_IKA("log10", log101, log10a),
    FN_IKA("log2", log21, log2a),
    PARENT("taninv2"),
    row("taninv2.i", BI, kInitOnly, "i", "ii", atan21, nullptr, nullptr),
    row("taninv2.k", BI, kControlOnly, "k", "kk", nullptr, atan21, nullptr),
    row("taninv2.a", BI, kAudioOnly, "a", "aa", nullptr, nullptr, atan2aa),
    FN_IK("dbamp", dbamp),
    FN_IKA("ampdb", ampdb, aampdb),
    FN_IK("dbfsamp", dbfsamp),
    FN_IKA("ampdbfs", ampdbfs, aampdbfs),
    FN_IK("octpch", octpch),
    FN_IK("pchoct", pchoct),
    FN_IKA("cpsoct", cpsoct, acpsoct),
    FN_IK("octcps", octcps),
    FN_IK("cpspch", cpspch),
    FN_IK("cpsmidinn", cpsmidinn),
    FN_IK("octmidinn", octmidinn),
    FN_IK("pchmidinn", pchmidinn),
    FN_IKA("powoftwo", powoftwo, powoftwoa),
    PARENT("octave"),
    FN_IKA("octave", powoftwo, powoftwoa),
    PARENT("semitone"),
    FN_IKA("semitone", semitone, asemitone),
    PARENT("cent"),
    FN_IKA("cent", cent, acent),
    PARENT("db"),
    FN_IKA("db", db, dba),
    row("logbtwo.i", UN, kInitOnly, "i", "i", ilogbasetwo, nullptr, nullptr),
    row("logbtwo.k", UN, kInitControl, "k", "k", logbasetwo_set, logbasetwo, nullptr),
    row("logbtwo.a", UN, kInitAudio, "a", "a", logbasetwo_set, nullptr, logbasetwoa),
    row("ftlen.i", UN, kInitOnly, "i", "i", ftlen, nullptr, nullptr),
    row("ftchnls.i", UN, kInitOnly, "i", "i", ftchnls, nullptr, nullptr),
    row("ftcps.i", UN, kInitOnly, "i", "i", ftcps, nullptr, nullptr),
    row("ftlptim.i", UN, kInitOnly, "i", "i", ftlptim, nullptr, nullptr),
    row("nsamp.i", UN, kInitOnly, "i", "i", numsamp, nullptr, nullptr),
    row("ftsr.i", UN, kInitOnly, "i", "i", ftsr, nullptr, nullptr),
    PARENT("rtclock"),
    row("rtclock.i", sizeof(NoArgState), kInitOnly, "i", "", rtclock, nullptr, nullptr),
    row("rtclock.k", sizeof(NoArgState), kControlOnly, "k", "", nullptr, rtclock, nullptr),
    row("cpsxpch", sizeof(CpsxpchState), kTableRead | kInitOnly, "i", "iiii", cpsxpch, nullptr,
        nullptr),
    row("cps2pch", BI, kTableRead | kInitOnly, "i", "ii", cps2pch, nullptr, nullptr),
    row("cpstuni", BI, kTableRead | kInitOnly, "i", "ii", cpstun_i, nullptr, nullptr),
    row("cpstun", sizeof(CpstunState), kTableRead | kControlOnly, "k", "kkk", nullptr, cpstun,
        nullptr),
    quarel::kEndOfRows,
};

}  // extern "C"
