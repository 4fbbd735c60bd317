// Bitwise and shift operators of orchestra expressions, and the filters
// that share their module: direct convolution, the variable comb and
// allpass, and the table morph.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Operand to int32: nearest, halves to even. NaN gives 0 and values past
// the int32 range saturate, so every operand has a defined integer.
inline int32_t to_int(MYFLT x)
{
    // Rounding comes first, so the range tests below see a whole number. Under the default
    // rounding mode 2.5 gives 2 and 3.5 gives 4.
    double r = std::nearbyint(static_cast<double>(x));
    // The test is negated so that NaN, which fails the comparison, enters the branch as well; r <
    // 0 is false for it and it becomes 0. A rounded -2147483648 passes, while -2147483649 is held
    // at INT32_MIN.
    if (!(r > -2147483648.5))
        return r < 0 ? INT32_MIN : 0;
    // Casting a double outside the int32 range is undefined, so large values and infinity have to
    // leave before the cast.
    if (r > 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(r);
}

// The operators are types with a static f so that bit_k and bit_a can take them as template
// arguments.
struct And {
    static int32_t f(int32_t a, int32_t b) { return a & b; }
};
struct Or {
    static int32_t f(int32_t a, int32_t b) { return a | b; }
};
struct Xor {
    static int32_t f(int32_t a, int32_t b) { return a ^ b; }
};
// Shifts through unsigned so that no count overflows a signed value.
struct Shl {
    static int32_t f(int32_t a, int32_t b)
    {
        // The count is taken modulo 32, since a shift by 32 or more is undefined: 33 shifts by 1,
        // and -1 shifts left by 31 rather than turning into a right shift.
        return static_cast<int32_t>(static_cast<uint32_t>(a) << (static_cast<uint32_t>(b) & 31u));
    }
};
struct Shr {
    // The value stays signed here, so the sign bit is copied in from the left: -8 shifted by 1
    // gives -4. The count is reduced modulo 32 as in Shl.
    static int32_t f(int32_t a, int32_t b) { return a >> (static_cast<uint32_t>(b) & 31u); }
};

struct BinaryOp {
    OpcodeInstanceHeader h;
    MYFLT *r, *a, *b;
};

struct UnaryOp {
    OpcodeInstanceHeader h;
    MYFLT *r, *a;
};

// Serves the .ii row at init and the .kk row at control rate; the two differ in the slot of the
// row that holds it.
template <class Op>
int bit_k(QUAREL *, void *data)
{
    auto *p = static_cast<BinaryOp *>(data);
    *p->r = static_cast<MYFLT>(Op::f(to_int(*p->a), to_int(*p->b)));
    return 0;
}

// One routine per operand-rate mix; A and B say which operand is a signal.
template <class Op, bool A, bool B>
int bit_a(QUAREL *q, void *data)
{
    auto *p = static_cast<BinaryOp *>(data);
    // The operands at index i are read before r[i] is written, so the result may share memory with
    // either signal.
    MYFLT *r = p->r;
    const MYFLT *a = p->a, *b = p->b;
    const int n = q->ksmps;
    // The table uses this routine for ka, ak and aa. Two scalars would land in this first branch
    // and read b as a signal, so that mix belongs to bit_k.
    if (!A) {
        // A scalar operand is converted once for the block instead of once per sample.
        const int32_t ka = to_int(*a);
        for (int i = 0; i < n; i++)
            r[i] = static_cast<MYFLT>(Op::f(ka, to_int(b[i])));
    } else if (!B) {
        const int32_t kb = to_int(*b);
        for (int i = 0; i < n; i++)
            r[i] = static_cast<MYFLT>(Op::f(to_int(a[i]), kb));
    } else {
        for (int i = 0; i < n; i++)
            r[i] = static_cast<MYFLT>(Op::f(to_int(a[i]), to_int(b[i])));
    }
    return 0;
}

// Complement of the rounded operand, which equals -x - 1: 5 gives -6 and 0 gives -1.
int not_k(QUAREL *, void *data)
{
    auto *p = static_cast<UnaryOp *>(data);
    *p->r = static_cast<MYFLT>(~to_int(*p->a));
    return 0;
}

int not_a(QUAREL *q, void *data)
{
    auto *p = static_cast<UnaryOp *>(data);
    const int n = q->ksmps;
    for (int i = 0; i < n; i++)
        p->r[i] = static_cast<MYFLT>(~to_int(p->a[i]));
    return 0;
}

// ---- dconv ----

struct Dconv {
    OpcodeInstanceHeader h;
    MYFLT *ar, *ain, *isize, *ifn;
    // Slot that takes the next input sample. It moves down through the buffer, so the slots above
    // it hold progressively older input.
    MYFLT *bufferPosition;
    FunctionTable *impulseTable;
    AuxChunk buffer;
    // Taps in use and also the number of slots in the ring; the two loops of dconv depend on these
    // being equal.
    int32_t length;
};

// Finds the impulse table, settles the tap count and clears the history. A size of 0 passes
// through as length 0, for which dconv puts out silence.
int dconvset(QUAREL *q, void *data)
{
    auto *p = static_cast<Dconv *>(data);
    MYFLT size = *p->isize;
    // Sizes beyond the table (negative ones too, as unsigned) use the table.
    int64_t len = std::fabs(size) < 9e18f ? static_cast<int64_t>(std::trunc(static_cast<double>(size)))
                                          : -1;
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return init_error(q, "%s", Str("No table for dconv"));
    p->impulseTable = ftp;
    // Keeps the taps inside the table, so dconv can index h[j] below length without a check.
    if (len < 0 || len > ftp->flen)
        len = ftp->flen;
    p->length = static_cast<int32_t>(len);
    size_t bytes = static_cast<size_t>(len) * sizeof(MYFLT);
    // A large enough chunk from an earlier note is kept but wiped, so that the old input does not
    // sound in the new note.
    if (p->buffer.auxp && p->buffer.size >= bytes)
        std::memset(p->buffer.auxp, 0, bytes);
    else
        quarelAuxAlloc(q, bytes, &p->buffer);
    p->bufferPosition = static_cast<MYFLT *>(p->buffer.auxp);
    return 0;
}

// Direct convolution: the input goes into the ring and length products are summed per sample, so
// the cost grows as ksmps times length. The ring saves moving the history.
int dconv(QUAREL *q, void *data)
{
    auto *p = static_cast<Dconv *>(data);
    const int n = q->ksmps;
    const int32_t len = p->length;
    MYFLT *start = static_cast<MYFLT *>(p->buffer.auxp);
    // No taps: the sum over an empty response is silence.
    if (len <= 0 || !start || !p->impulseTable || !p->bufferPosition) {
        std::memset(p->ar, 0, static_cast<size_t>(n) * sizeof(MYFLT));
        return 0;
    }
    const MYFLT *h = p->impulseTable->data;
    MYFLT *end = start + len;
    MYFLT *pos = p->bufferPosition;
    for (int i = 0; i < n; i++) {
        *pos = p->ain[i];
        // Slots from pos to the end hold taps 0.., then the start wraps on.
        const int32_t first = static_cast<int32_t>(end - pos);
        // With len 4 and pos at slot 1, first is 3: slots 1, 2 and 3 meet h[0], h[1] and h[2],
        // then slot 0, the oldest, meets h[3].
        MYFLT s = 0;
        for (int32_t j = 0; j < first; j++)
            s += pos[j] * h[j];
        for (int32_t j = first; j < len; j++)
            s += start[j - first] * h[j];
        // Stepping down turns the sample just stored into tap 1 for the next one; from slot 0 the
        // position goes to the last slot.
        pos = pos == start ? end - 1 : pos - 1;
        // Written after ain[i] went into the ring, so output and input may share memory.
        p->ar[i] = s;
    }
    p->bufferPosition = pos;
    return 0;
}

// ---- vcomb, valpass ----

struct Vcomb {
    OpcodeInstanceHeader h;
    // imaxlpt sizes the line and xlpt moves the read point within it. A nonzero insmps makes both
    // of them sample counts instead of seconds.
    MYFLT *ar, *asig, *krvt, *xlpt, *imaxlpt, *istor, *insmps;
    // The feedback gain and the two times it was computed from, kept so that loop_read can skip
    // the pow call while they stand still.
    MYFLT coefficient, previousReverbTime, previousLoopTime;
    MYFLT *writePosition;
    MYFLT maxLoopTime;
    AuxChunk buffer;
    int16_t loopTimeIsAudio;
};

// Init for both vcomb and valpass. A nonzero istor with a line of the same size carries the
// contents and the write position on from the earlier note; otherwise the line starts again from
// its first slot.
int cmbset(QUAREL *q, void *data)
{
    auto *p = static_cast<Vcomb *>(data);
    const bool samples = *p->insmps != 0;
    double lpt = samples ? static_cast<double>(*p->imaxlpt)
                         : static_cast<double>(*p->imaxlpt) * static_cast<double>(q->sr);
    // Bounded so the byte count stays within the chunk's 32-bit size.
    if (!(lpt >= 1.0) || lpt >= 1073741824.0)
        return init_error(q, "%s", Str("illegal loop time"));
    size_t size = static_cast<size_t>(lpt);
    size_t bytes = size * sizeof(MYFLT);
    // The size has to match exactly, because comb_run derives the length of the ring from
    // buffer.size and a larger leftover chunk would lengthen it.
    if (!p->buffer.auxp || p->buffer.size != bytes) {
        quarelAuxAlloc(q, bytes, &p->buffer);
        p->writePosition = static_cast<MYFLT *>(p->buffer.auxp);
        if (!p->buffer.auxp)
            return init_error(q, "%s", Str("could not allocate memory"));
    } else if (*p->istor == 0 || !p->writePosition) {
        p->writePosition = static_cast<MYFLT *>(p->buffer.auxp);
        std::memset(p->buffer.auxp, 0, bytes);
    }
    // Forgetting the old times makes loop_read compute the gain afresh as soon as it meets a
    // nonzero time.
    p->coefficient = p->previousReverbTime = p->previousLoopTime = 0;
    // Bit 2 stands for the third input, xlpt, counting asig as bit 0.
    p->loopTimeIsAudio = (quarelGetInputArgAMask(p) & 4) != 0;
    p->maxLoopTime = samples ? *p->imaxlpt : *p->imaxlpt * q->sr;
    return 0;
}

// Feedback comb: the slot takes the input plus the scaled delayed sample, and the delayed sample
// itself goes out, so an input is first heard one loop time later.
struct CombLoop {
    static MYFLT step(MYFLT *slot, MYFLT y, MYFLT g, MYFLT x)
    {
        *slot = y * g + x;
        return y;
    }
};
struct AllpassLoop {
    static MYFLT step(MYFLT *slot, MYFLT y, MYFLT g, MYFLT x)
    {
        // With g = 0.5, an input of 1 into an empty line stores 1 and puts out -0.5. When that 1
        // comes round with no new input, 0.5 is stored and 1 - 0.25 = 0.75 goes out.
        MYFLT z = g * y + x;
        *slot = z;
        return y - g * z;
    }
};

// The read position for a loop time, with the gain refreshed on change.
inline MYFLT *loop_read(QUAREL *q, Vcomb *p, MYFLT lpt, MYFLT *start, MYFLT *w, size_t m)
{
    double d = *p->insmps != 0 ? static_cast<double>(lpt)
                               : static_cast<double>(lpt) * static_cast<double>(q->sr);
    // Negative and NaN delays count as unsigned-huge: the whole line.
    size_t delay = (d >= 0 && d < static_cast<double>(m)) ? static_cast<size_t>(d) : m;
    size_t at = static_cast<size_t>(w - start);
    // Steps back by delay within the ring: with m = 100, at = 10 and delay = 30 the read slot is
    // 80. A delay of m lands on the write slot, whose old value is read before step replaces it.
    MYFLT *r = start + (at >= delay ? at - delay : at + m - delay);
    MYFLT rvt = *p->krvt;
    if (p->previousReverbTime != rvt || p->previousLoopTime != lpt) {
        p->previousReverbTime = rvt;
        p->previousLoopTime = lpt;
        // Gain per pass that brings the sound down to 0.001, or -60 dB, after the reverb time. A
        // loop of 0.5 with a reverb time of 1.5 gives the cube root of 0.001, which is 0.1, and
        // three passes multiply up to 0.001.
        p->coefficient = std::pow(0.001f, lpt / rvt);
    }
    return r;
}

template <class Loop>
int comb_run(QUAREL *q, Vcomb *p, const char *notInitialised)
{
    MYFLT *start = static_cast<MYFLT *>(p->buffer.auxp);
    if (!start || !p->writePosition)
        return perf_error(q, "%s", Str(notInitialised));
    const size_t m = p->buffer.size / sizeof(MYFLT);
    MYFLT *end = start + m;
    MYFLT *w = p->writePosition;
    const int n = q->ksmps;
    // A signal loop time needs a new read position for each sample. A control-rate one fixes the
    // distance once, after which both pointers move together and wrap separately.
    if (p->loopTimeIsAudio) {
        for (int i = 0; i < n; i++) {
            MYFLT *r = loop_read(q, p, p->xlpt[i], start, w, m);
            p->ar[i] = Loop::step(w, *r, p->coefficient, p->asig[i]);
            if (++w == end)
                w = start;
        }
    } else {
        MYFLT *r = loop_read(q, p, *p->xlpt, start, w, m);
        const MYFLT g = p->coefficient;
        for (int i = 0; i < n; i++) {
            p->ar[i] = Loop::step(w, *r, g, p->asig[i]);
            if (++w == end)
                w = start;
            if (++r == end)
                r = start;
        }
    }
    p->writePosition = w;
    return 0;
}

int vcomb(QUAREL *q, void *data)
{
    return comb_run<CombLoop>(q, static_cast<Vcomb *>(data), "vcomb: not initialised");
}

int valpass(QUAREL *q, void *data)
{
    return comb_run<AllpassLoop>(q, static_cast<Vcomb *>(data), "valpass: not initialised");
}

// ---- ftmorf ----

struct Ftmorf {
    OpcodeInstanceHeader h;
    MYFLT *kftndx, *iftfn, *iresfn;
    FunctionTable *listTable, *resultTable;
    MYFLT previousIndex;
    int32_t length;
};

// The table a list value names, silently; null when none fits.
FunctionTable *listed_table(QUAREL *q, MYFLT number)
{
    MYFLT n = number;
    // The negated test turns NaN away too, and the upper bound keeps the cast to int in range.
    if (!(n >= 1.0f && n < 2147483647.0f))
        return nullptr;
    MYFLT *values = nullptr;
    if (q->quarelGetTable(q, &values, static_cast<int>(n)) < 0)
        return nullptr;
    return quarelFTnp2Find(q, &n);
}

int ftmorfset(QUAREL *q, void *data)
{
    auto *p = static_cast<Ftmorf *>(data);
    FunctionTable *res = quarelFTnp2Find(q, p->iresfn);
    if (!res)
        return init_error(q, "%s", Str("iresfn for ftmorf does not exist"));
    p->resultTable = res;
    p->length = res->flen;
    FunctionTable *list = quarelFTnp2Find(q, p->iftfn);
    if (!list)
        return init_error(q, "%s", Str("iftfn for ftmorf does not exist"));
    p->listTable = list;
    int32_t j = 0;
    // The list entries are checked at init, so a wrong number or length stops the note there.
    // Equal lengths let ftmorf walk both sources and the result with one index.
    do {
        FunctionTable *t = listed_table(q, list->data[j]);
        if (!t)
            return init_error(q, "%s", Str("table in iftfn for ftmorf does not exist"));
        if (t->flen != p->length)
            return init_error(q, "%s", Str("table in iftfn for ftmorf wrong size"));
    } while (++j < list->flen);
    // ftmorf brings its index to 0 or above before comparing, so -1 cannot match and the first
    // call writes the table.
    p->previousIndex = -1.0f;
    return 0;
}

// Blends two neighbouring listed tables into the result table: an index of 1.25 writes 0.75 of
// entry 1 plus 0.25 of entry 2.
int ftmorf(QUAREL *q, void *data)
{
    auto *p = static_cast<Ftmorf *>(data);
    if (!p->listTable || !p->resultTable)
        return perf_error(q, "%s", Str("ftmorf: not initialised"));
    const int32_t f = p->listTable->flen;
    MYFLT index = *p->kftndx;
    // An index past the list is pulled to the last entry and written back through the argument, so
    // the variable itself changes: with 4 entries, 5.5 becomes 3.
    if (index >= static_cast<MYFLT>(f)) {
        index = static_cast<MYFLT>(f - 1);
        *p->kftndx = index;
    }
    // Indexes below the list, and NaN, morph from the first table alone.
    if (!(index >= 0))
        index = 0;
    const int32_t j = static_cast<int32_t>(index);
    const MYFLT frac = index - static_cast<MYFLT>(j);
    // Nothing is written while the index rests, so edits to the source tables reach the result
    // once the index moves.
    if (index == p->previousIndex)
        return 0;
    // Looked up anew because the list or its tables may have changed since ftmorfset, hence the
    // length test below as well. A whole index needs no second table.
    FunctionTable *a = listed_table(q, p->listTable->data[j]);
    FunctionTable *b = frac != 0 ? listed_table(q, p->listTable->data[j + 1]) : a;
    if (!a || !b || a->flen < p->length || b->flen < p->length)
        return perf_error(q, "%s", Str("table in iftfn for ftmorf does not exist"));
    // Recorded after the lookups succeed, so a failed call does not mark its index as done.
    p->previousIndex = index;
    MYFLT *out = p->resultTable->data;
    const MYFLT *av = a->data, *bv = b->data;
    const int32_t len = p->length;
    for (int32_t k = 0; k < len; k++)
        out[k] = av[k] * (1 - frac) + bv[k] * frac;
    return 0;
}

}  // namespace

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kAudioOnly;
using quarel::kControlOnly;
using quarel::kInitAudio;
using quarel::kInitControl;
using quarel::kInitOnly;
using quarel::kTableRead;
using quarel::kTableWrite;

// Five rows per operator: the scalar forms share bit_k in the init or the control slot, and the
// signal forms take the bit_a instance that matches their operand letters.
#define QL_BIT_ROWS(name, Op)                                                                    \
    row(name ".ii", sizeof(BinaryOp), kInitOnly, "i", "ii", bit_k<Op>, nullptr, nullptr),        \
        row(name ".kk", sizeof(BinaryOp), kControlOnly, "k", "kk", nullptr, bit_k<Op>, nullptr), \
        row(name ".ka", sizeof(BinaryOp), kAudioOnly, "a", "ka", nullptr, nullptr,               \
            bit_a<Op, false, true>),                                                             \
        row(name ".ak", sizeof(BinaryOp), kAudioOnly, "a", "ak", nullptr, nullptr,               \
            bit_a<Op, true, false>),                                                             \
        row(name ".aa", sizeof(BinaryOp), kAudioOnly, "a", "aa", nullptr, nullptr,               \
            bit_a<Op, true, true>)

// ftmorf writes its result table, so it is ordered against readers too.
const OpcodeEntry bitops_rows[] = {
    row("dconv", sizeof(Dconv), kInitAudio | kTableRead, "a", "aii", dconvset, nullptr, dconv),
    row("vcomb", sizeof(Vcomb), kInitAudio, "a", "akxioo", cmbset, nullptr, vcomb),
    row("valpass", sizeof(Vcomb), kInitAudio, "a", "akxioo", cmbset, nullptr, valpass),
    row("ftmorf", sizeof(Ftmorf), kInitControl | kTableRead | kTableWrite, "", "kii", ftmorfset,
        ftmorf, nullptr),
    QL_BIT_ROWS("and", And),
    QL_BIT_ROWS("or", Or),
    QL_BIT_ROWS("xor", Xor),
    row("not.i", sizeof(UnaryOp), kInitOnly, "i", "i", not_k, nullptr, nullptr),
    row("not.k", sizeof(UnaryOp), kControlOnly, "k", "k", nullptr, not_k, nullptr),
    row("not.a", sizeof(UnaryOp), kAudioOnly, "a", "a", nullptr, nullptr, not_a),
    QL_BIT_ROWS("shl", Shl),
    QL_BIT_ROWS("shr", Shr),
};
#undef QL_BIT_ROWS
// Five operators with five rows each, three rows of not and four other opcodes make 32; the number
// has to follow when a row is added or removed.
static_assert(sizeof bitops_rows / sizeof bitops_rows[0] == 32);

}  // namespace

extern "C" int bitops_init_(QUAREL *q)
{
    return quarel::append_rows(q, bitops_rows);
}
