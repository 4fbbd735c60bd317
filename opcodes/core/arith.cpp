// Assignment, arithmetic, comparison and conditional opcodes, and the
// element access of t variables.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>


using namespace quarel;

extern "C" {

// The remainder takes the sign of a, and the sign of b has no effect: MOD(-7, 3) is -1 and MOD(7,
// -3) is 1. A zero divisor gives 0 where fmod would give NaN.
MYFLT MOD(MYFLT a, MYFLT b)
{
    return b == 0.0f ? 0.0f : std::fmod(a, std::fabs(b));
}

// Spreads a single value over one control period, so r must have room for ksmps samples.
int ainit(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    MYFLT v = *p->a;
    MYFLT *r = p->r;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = v;
    return 0;
}

}  // extern "C"

namespace {

// Booleans are 32-bit integers in the variable's slot.
inline void set_bool(MYFLT *slot, bool v)
{
    // memcpy moves the bits without reading a MYFLT object as an integer, which the aliasing rules
    // forbid. Just the first four bytes of the slot change, so a boolean slot must be read back
    // with get_bool and not as a number.
    int32_t w = v ? 1 : 0;
    std::memcpy(slot, &w, sizeof w);
}

inline int32_t get_bool(const MYFLT *slot)
{
    int32_t w;
    std::memcpy(&w, slot, sizeof w);
    return w;
}

inline bool input_is_audio(void *data, int n)
{
    // Bit n of the mask stands for input n, counted from 0: a mask of 4 marks the third input
    // alone as audio.
    return (quarelGetInputArgAMask(data) >> n) & 1;
}

// An audio result from an operand that may be audio or a single value.
inline void copy_or_fill(QUAREL *q, MYFLT *r, const MYFLT *src, bool audio)
{
    int ks = q->ksmps;
    if (audio) {
        // An audio variable assigned to itself needs no copy. Otherwise memmove keeps the result
        // right even if the two buffers overlap.
        if (r != src)
            std::memmove(r, src, static_cast<size_t>(ks) * sizeof(MYFLT));
    } else {
        MYFLT v = *src;
        for (int n = 0; n < ks; n++)
            r[n] = v;
    }
}

// Multiple assignment: every output gets its input, the outputs beyond the
// inputs the last input. Values are read before any is written so that
// "a, b = b, a" swaps.
int assign_counts(QUAREL *q, void *data, int *m, int *n)
{
    *m = quarelGetOutputArgCnt(data);
    *n = quarelGetInputArgCnt(data);
    // The check uses the real counts, before m is cut to kAssignSlots. Afterwards m bounds the
    // loops and the local buffers of minit and mainit, while n is only used through min(j, n - 1),
    // which stays below m.
    if (*n > *m)
        return init_error(q, Str("Cannot be more In arguments than Out in init (%d,%d)"), *m, *n);
    *m = std::min(*m, kAssignSlots);
    return 0;
}

// Assigns single values. The table runs it once at init for "=.i", "init.i" and "init.k", and as
// the control function of "=.k", where the arguments are counted again on each call.
int minit(QUAREL *q, void *data)
{
    auto *p = static_cast<AssignState *>(data);
    int m, n;
    if (int r = assign_counts(q, data, &m, &n))
        return r;
    // Without inputs there is no last value to repeat, and n - 1 would index before the array; the
    // outputs keep what they hold.
    if (n < 1)
        return 0;
    // A single output cannot conflict with another one, so the buffer is skipped. This path does
    // not test r[0], which must not be null.
    if (m == 1) {
        *p->r[0] = *p->a[0];
        return 0;
    }
    MYFLT v[kAssignSlots];
    // With three outputs and the inputs 5 and 7, min(j, n - 1) picks inputs 0, 1 and 1, so v
    // becomes 5, 7, 7.
    for (int j = 0; j < m; j++)
        v[j] = *p->a[std::min(j, n - 1)];
    // Writing starts only once v is complete, because an output may be the same variable as a
    // later input. Null output pointers are skipped.
    for (int j = 0; j < m; j++)
        if (p->r[j])
            *p->r[j] = v[j];
    return 0;
}

// The audio counterpart of minit: the inputs are still single values, but each one fills a whole
// period of its output.
int mainit(QUAREL *q, void *data)
{
    auto *p = static_cast<AssignState *>(data);
    int m, n;
    if (int r = assign_counts(q, data, &m, &n))
        return r;
    if (n < 1)
        return 0;
    MYFLT v[kAssignSlots];
    for (int j = 0; j < m; j++)
        v[j] = *p->a[std::min(j, n - 1)];
    for (int j = 0; j < m; j++)
        if (p->r[j])
            copy_or_fill(q, p->r[j], &v[j], false);
    return 0;
}

// Header assignments are settled by the compiler.
int rassign(QUAREL *, void *) { return 0; }

// Copies one value. Its three rows are all init-only, so "i.k" takes the value that the k variable
// has at that moment and does not follow it later.
int assign(QUAREL *, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    *p->r = *p->a;
    return 0;
}

int aassign(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    // The "x" input of "=.a" may be either kind, so the mask decides on each call between copying
    // a buffer and filling from one value.
    copy_or_fill(q, p->r, p->a, input_is_audio(data, 0));
    return 0;
}

// ---- vectors ----

// Releases a vector's elements when its instance is deinitialised. Shaped
// like an opcode block so the deinit list finds the owning instance.
struct VectorRelease {
    // Must stay the first member: the record is handed to the deinit list as if it were an opcode
    // block, and the header is what is read from its start.
    OpcodeInstanceHeader h;
    VectorVariable *vector;
};

// Runs from the deinit list with the record that tinit registered, and frees both the elements and
// the record itself.
int release_vector(QUAREL *q, void *data)
{
    auto *rel = static_cast<VectorRelease *>(data);
    // Running init.t again on a vector registers a further record for it. The first record to run
    // frees the elements and sets the pointer to null, so the later ones free just themselves.
    if (rel->vector->values) {
        mfree(q, rel->vector->values);
        rel->vector->values = nullptr;
    }
    mfree(q, rel);
    return 0;
}

// Nearest integer of an index; false when it is not a number or beyond int.
bool round_index(MYFLT x, int32_t *out)
{
    // Under the default rounding mode halves go to the even neighbour: 2.5 becomes 2, 3.5 becomes
    // 4 and -0.5 becomes 0.
    double d = std::nearbyint(static_cast<double>(x));
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    // The test has to precede the cast, since converting a double that does not fit int32_t is
    // undefined.
    if (!(d >= -2147483648.0 && d <= 2147483647.0))
        return false;
    *out = static_cast<int32_t>(d);
    return true;
}

// Allocates and fills a vector at init. The size is the highest index and not the element count: a
// size of 4 gives five elements, 0 to 4, and a size of 0 gives one.
int tinit(QUAREL *q, void *data)
{
    auto *p = static_cast<VectorInitState *>(data);
    VectorVariable *v = p->vector;
    int32_t size;
    // Each element needs memory: a size that cannot be allocated is refused
    // here rather than as an out-of-memory end of the performance.
    if (!round_index(*p->size, &size) || size < 0 || size >= (1 << 28))
        return init_error(q, Str("init.t: invalid vector size %g"), static_cast<double>(*p->size));
    // A repeated init replaces the old elements. The pointer is cleared before the allocation, so
    // if that fails the vector counts as uninitialised and element() refuses it instead of using
    // freed memory.
    if (v->values) {
        mfree(q, v->values);
        v->values = nullptr;
    }
    auto *values = static_cast<MYFLT *>(mmalloc(q, (static_cast<size_t>(size) + 1) * sizeof(MYFLT)));
    if (!values)
        return init_error(q, "%s", Str("init.t: not enough memory"));
    MYFLT value = *p->value;
    // The bound is inclusive, matching the size + 1 elements allocated above.
    for (int32_t j = 0; j <= size; j++)
        values[j] = value;
    v->highestIndex = size;
    v->values = values;
    // A release record is made only when the engine offers the callback and the opcode belongs to
    // an instance; otherwise nothing is registered here to free the elements.
    if (q->quarelRegisterDeinitCallback && p->h.instance) {
        auto *rel = static_cast<VectorRelease *>(mcalloc(q, sizeof(VectorRelease)));
        if (!rel)
            return init_error(q, "%s", Str("init.t: not enough memory"));
        rel->h.instance = p->h.instance;
        rel->vector = v;
        // On failure the list has not taken the record, so it is freed here; on success
        // release_vector frees it.
        if (q->quarelRegisterDeinitCallback(q, rel, release_vector) != 0) {
            mfree(q, rel);
            return init_error(q, "%s", Str("init.t: not enough memory"));
        }
    }
    return 0;
}

// The element an index names, or null with *err the reporter's result.
MYFLT *element(QUAREL *q, VectorVariable *v, MYFLT index, int *err)
{
    // Null values mean that init.t has not run, has failed, or that the elements were released.
    if (!v->values) {
        *err = perf_error(q, "%s", Str("Vector not initialised\n"));
        return nullptr;
    }
    int32_t i;
    bool ok = round_index(index, &i);
    // Indices are rounded before the range test: with highestIndex 4, an index of 4.4 names
    // element 4, while 4.6 becomes 5 and is refused.
    if (!ok || i < 0 || i > v->highestIndex) {
        // i is not set when rounding failed, so the message shows an int limit instead: the lowest
        // for a negative index, the highest for a large one or NaN.
        int shown = ok ? i : (index < 0 ? INT32_MIN : INT32_MAX);
        *err = perf_error(q, Str("Index %d out of range [0,%d] in t[]\n"), shown, v->highestIndex);
        return nullptr;
    }
    // Points into the vector's own storage, so it holds only until the next init.t or the release.
    return &v->values[i];
}

// Writes one element. On a bad index nothing is stored and the reporter's result is returned.
int tassign(QUAREL *q, void *data)
{
    auto *p = static_cast<VectorSetState *>(data);
    int err = 0;
    if (MYFLT *e = element(q, p->vector, *p->index, &err))
        *e = *p->value;
    return err;
}

// Init half of "##tabref": reports a vector used before its init.t already at init. The index is
// left to tabref, as it can change every control period.
int tabref_check(QUAREL *q, void *data)
{
    auto *p = static_cast<VectorGetState *>(data);
    if (!p->vector->values)
        return init_error(q, "%s", Str("Vector not initialised\n"));
    return 0;
}

// On a bad index the output keeps its previous value.
int tabref(QUAREL *q, void *data)
{
    auto *p = static_cast<VectorGetState *>(data);
    int err = 0;
    if (const MYFLT *e = element(q, p->vector, *p->index, &err))
        *p->r = *e;
    return err;
}

// ---- comparisons, logic, conditional values ----

template <class Cmp>
int compare(QUAREL *, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    // Under IEEE rules a NaN operand makes every comparison here false except Ne, which is true.
    set_bool(p->r, Cmp{}(*p->a, *p->b));
    return 0;
}

struct Gt { bool operator()(MYFLT a, MYFLT b) const { return a > b; } };
struct Ge { bool operator()(MYFLT a, MYFLT b) const { return a >= b; } };
struct Lt { bool operator()(MYFLT a, MYFLT b) const { return a < b; } };
struct Le { bool operator()(MYFLT a, MYFLT b) const { return a <= b; } };
struct Eq { bool operator()(MYFLT a, MYFLT b) const { return a == b; } };
struct Ne { bool operator()(MYFLT a, MYFLT b) const { return a != b; } };

// Each name is the address of one instantiation of compare, fixed at compile time for use in the
// table.
constexpr SUBR gt = compare<Gt>;
constexpr SUBR ge = compare<Ge>;
constexpr SUBR lt = compare<Lt>;
constexpr SUBR le = compare<Le>;
constexpr SUBR eq = compare<Eq>;
constexpr SUBR ne = compare<Ne>;

// "and" and "or" are operator names in C++.
int and_(QUAREL *, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    // Any nonzero integer counts as true, and the result is stored as exactly 0 or 1.
    set_bool(p->r, get_bool(p->a) != 0 && get_bool(p->b) != 0);
    return 0;
}

int or_(QUAREL *, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    set_bool(p->r, get_bool(p->a) != 0 || get_bool(p->b) != 0);
    return 0;
}

int conval(QUAREL *, void *data)
{
    auto *p = static_cast<CondState *>(data);
    *p->r = get_bool(p->cond) ? *p->a : *p->b;
    return 0;
}

int aconval(QUAREL *q, void *data)
{
    auto *p = static_cast<CondState *>(data);
    bool first = get_bool(p->cond) != 0;
    // The condition is input 0, so a is input 1 and b input 2 in the mask. The chosen operand's
    // own bit is tested because the two may differ: one can be a buffer and the other a single
    // value.
    copy_or_fill(q, p->r, first ? p->a : p->b, input_is_audio(data, first ? 1 : 2));
    return 0;
}

// ---- arithmetic ----

struct Add { MYFLT operator()(MYFLT a, MYFLT b) const { return a + b; } };
struct Sub { MYFLT operator()(MYFLT a, MYFLT b) const { return a - b; } };
struct Mul { MYFLT operator()(MYFLT a, MYFLT b) const { return a * b; } };
// Has no test for zero; the divz functions below are the ones that do.
struct Div { MYFLT operator()(MYFLT a, MYFLT b) const { return a / b; } };
struct Mod { MYFLT operator()(MYFLT a, MYFLT b) const { return MOD(a, b); } };

// The letters after op_ give the form of the left and right operands: k is a single value, a is a
// buffer of ksmps samples. op_kk also serves the "ii" rows, as both rates hold one value.
template <class Op>
int op_kk(QUAREL *, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    *p->r = Op{}(*p->a, *p->b);
    return 0;
}

template <class Op>
int op_ka(QUAREL *q, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    MYFLT a = *p->a;
    MYFLT *r = p->r;
    const MYFLT *b = p->b;
    // Sample n is read before sample n is written, so the result may be the same buffer as the
    // audio operand. This holds for the other per-sample loops too.
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = Op{}(a, b[n]);
    return 0;
}

template <class Op>
int op_ak(QUAREL *q, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    MYFLT b = *p->b;
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = Op{}(a[n], b);
    return 0;
}

template <class Op>
int op_aa(QUAREL *q, void *data)
{
    auto *p = static_cast<BinaryState *>(data);
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    const MYFLT *b = p->b;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = Op{}(a[n], b[n]);
    return 0;
}

constexpr SUBR addkk = op_kk<Add>, subkk = op_kk<Sub>, mulkk = op_kk<Mul>, divkk = op_kk<Div>,
               modkk = op_kk<Mod>;
constexpr SUBR addka = op_ka<Add>, subka = op_ka<Sub>, mulka = op_ka<Mul>, divka = op_ka<Div>,
               modka = op_ka<Mod>;
constexpr SUBR addak = op_ak<Add>, subak = op_ak<Sub>, mulak = op_ak<Mul>, divak = op_ak<Div>,
               modak = op_ak<Mod>;
constexpr SUBR addaa = op_aa<Add>, subaa = op_aa<Sub>, mulaa = op_aa<Mul>, divaa = op_aa<Div>,
               modaa = op_aa<Mod>;

// Division with a fallback: a zero divisor, negative zero included, yields def. With a = 6 and def
// = -1, b = 2 gives 3 and b = 0 gives -1.
int divzkk(QUAREL *, void *data)
{
    auto *p = static_cast<TernaryState *>(data);
    MYFLT b = *p->b;
    *p->r = b == 0.0f ? *p->def : *p->a / b;
    return 0;
}

int divzak(QUAREL *q, void *data)
{
    auto *p = static_cast<TernaryState *>(data);
    MYFLT b = *p->b;
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    int ks = q->ksmps;
    // The divisor is constant over the period, so one test picks the loop for all samples.
    if (b == 0.0f) {
        MYFLT def = *p->def;
        for (int n = 0; n < ks; n++)
            r[n] = def;
    } else {
        for (int n = 0; n < ks; n++)
            r[n] = a[n] / b;
    }
    return 0;
}

// Here the divisor is audio and is tested at each sample, so def replaces just the samples where b
// is zero.
int divzka(QUAREL *q, void *data)
{
    auto *p = static_cast<TernaryState *>(data);
    MYFLT a = *p->a, def = *p->def;
    MYFLT *r = p->r;
    const MYFLT *b = p->b;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = b[n] == 0.0f ? def : a / b[n];
    return 0;
}

int divzaa(QUAREL *q, void *data)
{
    auto *p = static_cast<TernaryState *>(data);
    MYFLT def = *p->def;
    MYFLT *r = p->r;
    const MYFLT *a = p->a;
    const MYFLT *b = p->b;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = b[n] == 0.0f ? def : a[n] / b[n];
    return 0;
}

// ---- classification ----

int is_NaN(QUAREL *, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    *p->r = std::isnan(*p->a) ? 1.0f : 0.0f;
    return 0;
}

// The sign of the infinity is kept.
int is_inf(QUAREL *, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    MYFLT x = *p->a;
    *p->r = std::isinf(x) ? (x > 0 ? 1.0f : -1.0f) : 0.0f;
    return 0;
}

// Counts of the period go into the first sample only.
int is_NaNa(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    const MYFLT *a = p->a;
    int count = 0;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        count += std::isnan(a[n]) ? 1 : 0;
    p->r[0] = static_cast<MYFLT>(count);
    return 0;
}

// Counts infinities of either sign, unlike is_inf: one positive and two negative in a period give
// 3.
int is_infa(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryState *>(data);
    const MYFLT *a = p->a;
    int count = 0;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        count += std::isinf(a[n]) ? 1 : 0;
    // Stored after the loop, so the input is fully read even when the output is the same buffer.
    p->r[0] = static_cast<MYFLT>(count);
    return 0;
}

// Always fails at init; the "##error" row leads here.
int error_fn(QUAREL *q, void *)
{
    return init_error(q, "%s", Str("Unknown functuon called"));
}

#define I24 "IIIIIIIIIIIIIIIIIIIIIIII"
#define Z24 "zzzzzzzzzzzzzzzzzzzzzzzz"
#define M24 "mmmmmmmmmmmmmmmmmmmmmmmm"

// The cast would silently cut a size above 65535, so the state structs must stay below that.
constexpr uint16_t size(size_t bytes) { return static_cast<uint16_t>(bytes); }

using namespace quarel::row_flags;

constexpr auto &row = quarel::opcode_row;

// Sizes of the state blocks for the table. The size in a row must be that of the struct its
// functions cast data to, or they would reach past the block.
constexpr uint16_t UN = size(sizeof(UnaryState));
constexpr uint16_t BI = size(sizeof(BinaryState));
constexpr uint16_t TE = size(sizeof(TernaryState));
constexpr uint16_t CO = size(sizeof(CondState));
constexpr uint16_t AS = size(sizeof(AssignState));

}  // namespace

// A row gives name, state size, flags, output types, input types, and then the init, control and
// audio functions. "init" and "divz" hold no function themselves, only a selector in place of the
// size; their suffixed rows carry the code. A function must sit in the column that suits its
// operands: addkk handles single values and fits init or control, while addaa needs whole buffers.
// kEndOfRows has to remain last, as it marks the end of the table.
extern "C" const OpcodeEntry arith_rows[] = {
    row("=", 0, 0, "", "", nullptr, nullptr, nullptr),
    row("=.r", UN, kInitOnly, "r", "i", rassign, nullptr, nullptr),
    row("=.i", AS, kInitOnly, I24, "m", minit, nullptr, nullptr),
    row("=.k", AS, kControlOnly, Z24, "z", nullptr, minit, nullptr),
    row("=.a", UN, kAudioOnly, "a", "x", nullptr, nullptr, aassign),
    row("=.t", size(sizeof(VectorSetState)), kControlOnly, "t", "kk", nullptr, tassign, nullptr),
    row("init", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("init.i", AS, kInitOnly, I24, "m", minit, nullptr, nullptr),
    row("init.k", AS, kInitOnly, Z24, "m", minit, nullptr, nullptr),
    row("init.a", AS, kInitOnly, M24, "m", mainit, nullptr, nullptr),
    row("init.t", size(sizeof(VectorInitState)), kInitOnly, "t", "io", tinit, nullptr, nullptr),
    row("##tabref", size(sizeof(VectorGetState)), kInitControl, "k", "tk", tabref_check, tabref,
        nullptr),
    row("i.i", UN, kInitOnly, "i", "i", assign, nullptr, nullptr),
    row("i.k", UN, kInitOnly, "i", "k", assign, nullptr, nullptr),
    row("k.i", UN, kInitOnly, "k", "i", assign, nullptr, nullptr),
    row(">", BI, 0, "B", "kk", gt, gt, nullptr),
    row(">=", BI, 0, "B", "kk", ge, ge, nullptr),
    row("<", BI, 0, "B", "kk", lt, lt, nullptr),
    row("<=", BI, 0, "B", "kk", le, le, nullptr),
    row("==", BI, 0, "B", "kk", eq, eq, nullptr),
    row("!=", BI, 0, "B", "kk", ne, ne, nullptr),
    row("&&", BI, 0, "B", "BB", and_, and_, nullptr),
    row("||", BI, 0, "B", "BB", or_, or_, nullptr),
    row(":i", CO, kInitOnly, "i", "bii", conval, nullptr, nullptr),
    row(":k", CO, kControlOnly, "k", "Bkk", nullptr, conval, nullptr),
    row(":a", CO, kAudioOnly, "a", "Bxx", nullptr, nullptr, aconval),
    row("add.ii", BI, kInitOnly, "i", "ii", addkk, nullptr, nullptr),
    row("sub.ii", BI, kInitOnly, "i", "ii", subkk, nullptr, nullptr),
    row("mul.ii", BI, kInitOnly, "i", "ii", mulkk, nullptr, nullptr),
    row("div.ii", BI, kInitOnly, "i", "ii", divkk, nullptr, nullptr),
    row("mod.ii", BI, kInitOnly, "i", "ii", modkk, nullptr, nullptr),
    row("add.kk", BI, kControlOnly, "k", "kk", nullptr, addkk, nullptr),
    row("sub.kk", BI, kControlOnly, "k", "kk", nullptr, subkk, nullptr),
    row("mul.kk", BI, kControlOnly, "k", "kk", nullptr, mulkk, nullptr),
    row("div.kk", BI, kControlOnly, "k", "kk", nullptr, divkk, nullptr),
    row("mod.kk", BI, kControlOnly, "k", "kk", nullptr, modkk, nullptr),
    row("add.ka", BI, kAudioOnly, "a", "ka", nullptr, nullptr, addka),
    row("sub.ka", BI, kAudioOnly, "a", "ka", nullptr, nullptr, subka),
    row("mul.ka", BI, kAudioOnly, "a", "ka", nullptr, nullptr, mulka),
    row("div.ka", BI, kAudioOnly, "a", "ka", nullptr, nullptr, divka),
    row("mod.ka", BI, kAudioOnly, "a", "ka", nullptr, nullptr, modka),
    row("add.ak", BI, kAudioOnly, "a", "ak", nullptr, nullptr, addak),
    row("sub.ak", BI, kAudioOnly, "a", "ak", nullptr, nullptr, subak),
    row("mul.ak", BI, kAudioOnly, "a", "ak", nullptr, nullptr, mulak),
    row("div.ak", BI, kAudioOnly, "a", "ak", nullptr, nullptr, divak),
    row("mod.ak", BI, kAudioOnly, "a", "ak", nullptr, nullptr, modak),
    row("add.aa", BI, kAudioOnly, "a", "aa", nullptr, nullptr, addaa),
    row("sub.aa", BI, kAudioOnly, "a", "aa", nullptr, nullptr, subaa),
    row("mul.aa", BI, kAudioOnly, "a", "aa", nullptr, nullptr, mulaa),
    row("div.aa", BI, kAudioOnly, "a", "aa", nullptr, nullptr, divaa),
    row("mod.aa", BI, kAudioOnly, "a", "aa", nullptr, nullptr, modaa),
    row("divz", kByInitOrRate, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("divz.ii", TE, kInitOnly, "i", "iii", divzkk, nullptr, nullptr),
    row("divz.kk", TE, kControlOnly, "k", "kkk", nullptr, divzkk, nullptr),
    row("divz.ak", TE, kAudioOnly, "a", "akk", nullptr, nullptr, divzak),
    row("divz.ka", TE, kAudioOnly, "a", "kak", nullptr, nullptr, divzka),
    row("divz.aa", TE, kAudioOnly, "a", "aak", nullptr, nullptr, divzaa),
    row("qnan.i", UN, kInitOnly, "i", "i", is_NaN, nullptr, nullptr),
    row("qinf.i", UN, kInitOnly, "i", "i", is_inf, nullptr, nullptr),
    row("qnan.k", UN, kControlOnly, "k", "k", nullptr, is_NaN, nullptr),
    row("qinf.k", UN, kControlOnly, "k", "k", nullptr, is_inf, nullptr),
    row("qnan.a", UN, kAudioOnly, "a", "a", nullptr, nullptr, is_NaNa),
    row("qinf.a", UN, kAudioOnly, "a", "a", nullptr, nullptr, is_infa),
    row("##error", UN, kInitOnly, "i", "i", error_fn, nullptr, nullptr),
    quarel::kEndOfRows,
};
