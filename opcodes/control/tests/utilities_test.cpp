// The small control modules on hand-built data blocks: min/max, the
// control curves, audio-vector access, table sums, the modulation matrix
// and the t-variable operations.
#include "opcodes/core/tests/ops_fixture.h"
#include "engine/core/registry.h"

#include <cmath>
#include <limits>
#include <vector>

using namespace opstest;

namespace {

// Runs single opcode routines directly, with no orchestra or score. Each test creates an Engine,
// points the argument slots of a Block at local variables, and has call look up a routine by
// opcode name and rate. Results come back through the slots or in tables held by the engine, and
// failures show as a nonzero return plus a text in the engine's error list. A block keeps its
// contents between calls, so where a test runs the init routine it does so before the control
// routine on that same block.
constexpr MYFLT kNaN = std::numeric_limits<MYFLT>::quiet_NaN();

// The registered routine of a module row for 'i', 'k' or 'a'.
int call(QUAREL *q, const char *name, char rate, void *data)
{
    const int n = find_opcode(q, name);
    EXPECT_GT(n, 0) << name;
    // EXPECT_GT records the failure but does not leave the function, so this return keeps a bad
    // row number from indexing opcodeEntries.
    if (n <= 0)
        return -1;
    const OpcodeEntry &r = q->opcodeEntries[n];
    // Any rate letter other than 'i' and 'k' selects the audio routine.
    SUBR f = rate == 'i' ? r.initRoutine : rate == 'k' ? r.controlRoutine : r.audioRoutine;
    EXPECT_NE(nullptr, f) << name << " " << rate;
    return f ? f(q, data) : -1;
}

// Argument block passed to the routines as untyped memory, so field order matters: header,
// argument pointers, then spare room for what a routine keeps between calls.
struct Slots {
    OpcodeInstanceHeader h;
    MYFLT *a[12];
    int32_t priv[64];
};

// Rows with NaN depend on its position. In {2, NaN, 1} the NaN is passed over and max gives 2, but
// as the first input in {NaN, 5} it stays the result.
TEST(MinMax, ControlFormsAndNaN)
{
    Engine e;
    struct Case {
        const char *name;
        std::vector<MYFLT> in;
        MYFLT expect;
    } cases[] = {
        {"max.k", {3}, 3},
        {"max.k", {0.5f, -0.7f}, 0.5f},
        {"maxabs.k", {0.5f, -0.7f}, 0.7f},
        {"minabs.k", {0.5f, -0.7f}, 0.5f},
        {"min.k", {2, kNaN, 1}, 1},
        {"max.k", {2, kNaN, 1}, 2},
        {"max.k", {kNaN, 5}, kNaN},
        {"minabs.k", {-4, 4, 3}, 3},
    };
    for (const Case &c : cases) {
        Block<Slots> b(1, static_cast<int>(c.in.size()));
        // The start value -99 matches no expected result, so a routine that writes nothing is
        // noticed. in has four places, which limits how many inputs a row may list.
        MYFLT out = -99, in[4];
        b.s.a[0] = &out;
        for (size_t i = 0; i < c.in.size(); i++) {
            in[i] = c.in[i];
            b.s.a[1 + i] = &in[i];
        }
        ASSERT_EQ(0, call(e.q, c.name, 'k', b.data()));
        // NaN never compares equal, not even to itself, so EXPECT_EQ could not check that row.
        if (std::isnan(c.expect))
            EXPECT_TRUE(std::isnan(out)) << c.name;
        else
            EXPECT_EQ(c.expect, out) << c.name;
    }
}

TEST(MinMax, AudioFormsAndAccumulators)
{
    Engine e(4);
    // The NaNs sit on different sides: at position 2 in the first input, where the result is NaN,
    // and at position 3 in the second, where the first input's 1 remains.
    MYFLT x[4] = {0.5f, -3, kNaN, 1}, y[4] = {-0.7f, 2, 1, kNaN}, out[4];
    Block<Slots> b(1, 2, 3);
    b.s.a[0] = out;
    b.s.a[1] = x;
    b.s.a[2] = y;
    ASSERT_EQ(0, call(e.q, "max.a", 'a', b.data()));
    EXPECT_EQ(0.5f, out[0]);
    EXPECT_EQ(2, out[1]);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(1, out[3]);
    ASSERT_EQ(0, call(e.q, "maxabs.a", 'a', b.data()));
    EXPECT_EQ(0.7f, out[0]);
    EXPECT_EQ(3, out[1]);

    // Each sample position keeps its own running maximum across periods.
    MYFLT acc[4] = {0, 0, 0, 0};
    // Slot 0 is both read and written here: acc is the running result, so it must be set before
    // the first call and outlive the loop's local input.
    Block<Slots> m(0, 2);
    m.s.a[0] = acc;
    // After the first period acc is {1, 0, 2, 0}, since -5 does not exceed 0. The second raises
    // position 1 to 3, and its NaN leaves position 3 at 0.
    for (const std::vector<MYFLT> &period : {std::vector<MYFLT>{1, -5, 2, 0},
                                              std::vector<MYFLT>{0, 3, 1, kNaN}}) {
        MYFLT in[4];
        std::copy(period.begin(), period.end(), in);
        m.s.a[1] = in;
        ASSERT_EQ(0, call(e.q, "maxaccum", 'a', m.data()));
    }
    EXPECT_EQ((std::vector<MYFLT>{1, 3, 2, 0}), std::vector<MYFLT>(acc, acc + 4));
    // Continues from the maxima left above: |-9| replaces 1 and 0.5 replaces 0, while |1| and |-1|
    // stay below 3 and 2.
    MYFLT in[4] = {-9, 1, -1, 0.5f};
    m.s.a[1] = in;
    ASSERT_EQ(0, call(e.q, "maxabsaccum", 'a', m.data()));
    EXPECT_EQ((std::vector<MYFLT>{9, 3, 2, 0.5f}), std::vector<MYFLT>(acc, acc + 4));
}

// The midpoint rows follow from the formulas: (4^0.5 - 1) / (4 - 1) = 1/3 for expcurve, and
// log(0.5 * (3 - 1) + 1) / log(3) for logcurve.
TEST(Curves, Values)
{
    Engine e;
    struct Case {
        const char *name;
        MYFLT in, steep;
        double expect;
    } cases[] = {
        {"expcurve", 0, 4, 0},   {"expcurve", 1, 4, 1},     {"expcurve", 0.5f, 4, 1.0 / 3},
        {"logcurve", 0, 30, 0},  {"logcurve", 1, 30, 1},    {"logcurve", 0.5f, 3, std::log(2.0) / std::log(3.0)},
        {"gainslider", 0, 0, 0}, {"gainslider", -3, 0, 0}, {"gainslider", 128, 0, 1.0},
        {"gainslider", 127, 0, 0.935},
    };
    for (const Case &c : cases) {
        Block<Slots> b(1, 2);
        MYFLT out = -1, in = c.in, steep = c.steep;
        b.s.a[0] = &out;
        b.s.a[1] = &in;
        b.s.a[2] = &steep;
        ASSERT_EQ(0, call(e.q, c.name, 'k', b.data()));
        // The tolerance is wide because 0.935 is a rounded figure.
        EXPECT_NEAR(c.expect, out, 5e-3) << c.name << " " << c.in;
    }
    MYFLT out = -1, in = 0.5f, hi = 10, lo = 0;
    Block<Slots> s(1, 3);
    s.s.a[0] = &out;
    // The upper bound comes before the lower one in the slots: 0.5 * (10 - 0) + 0 = 5.
    s.s.a[1] = &in;
    s.s.a[2] = &hi;
    s.s.a[3] = &lo;
    ASSERT_EQ(0, call(e.q, "scale", 'k', s.data()));
    EXPECT_EQ(5, out);
    // With both bounds at 10, scaling would give 10 for any input, so the 5 expected below shows
    // that the old output was kept.
    lo = hi;
    in = 0.9f;
    ASSERT_EQ(0, call(e.q, "scale", 'k', s.data()));
    EXPECT_EQ(5, out);  // an empty range holds
}

TEST(AudioVectorAccess, Ranges)
{
    Engine e(4);
    MYFLT audio[4] = {1, 2, 3, 4}, value = 0, index = 0;
    Block<Slots> b(1, 2, 2);
    // Slot 0 changes direction with the opcode: vaget writes value, vaset reads it.
    b.s.a[0] = &value;
    b.s.a[1] = &index;
    b.s.a[2] = audio;
    index = 3;
    ASSERT_EQ(0, call(e.q, "vaget", 'k', b.data()));
    EXPECT_EQ(4, value);
    value = 9;
    // A fractional index is cut down, so 1.7 addresses sample 1.
    index = 1.7f;
    ASSERT_EQ(0, call(e.q, "vaset", 'k', b.data()));
    EXPECT_EQ(9, audio[1]);
    // One past the end, just below zero, and beyond the integer range. -0.5 must not truncate to
    // the valid index 0; the message reports it as -1.
    for (MYFLT bad : {4.0f, -0.5f, 1e20f})
        for (const char *name : {"vaget", "vaset"}) {
            index = bad;
            EXPECT_NE(0, call(e.q, name, 'k', b.data()));
        }
    // Two opcodes for each of three indices give six errors in alternating order, so entry 3 is
    // vaset with the second index, -0.5.
    ASSERT_EQ(6u, e.errors.size());
    EXPECT_EQ("PERF: Out of range in vaget (4)", e.errors[0]);
    EXPECT_EQ("PERF: Out of range in vaset (-1)", e.errors[3]);
}

TEST(TableSum, Ranges)
{
    Engine e;
    e.table(1, {1, 2, 3, 4, 5, 6, 7, 8});
    // 0, 0 means the whole table. Reversed bounds are swapped: 5, 2 sums indices 2 to 5. Halves
    // round to the even index, so 1.5 and 2.5 both reach index 2, value 3. Bounds below zero clamp
    // to 0, yet -4, -2 gives the first value alone, not the whole sum.
    struct Case {
        MYFLT first, last, expect;
    } cases[] = {
        {0, 0, 36},   {5, 2, 3 + 4 + 5 + 6}, {2, 5, 18},  {1.5f, 2.5f, 3},
        {-10, 2, 6},  {6, 1000, 7 + 8 + 0},  {-4, -2, 1},
    };
    for (const Case &c : cases) {
        Block<Slots> b(1, 3);
        MYFLT out = -1, fn = 1, first = c.first, last = c.last;
        b.s.a[0] = &out;
        b.s.a[1] = &fn;
        b.s.a[2] = &first;
        b.s.a[3] = &last;
        ASSERT_EQ(0, call(e.q, "tabsum", 'i', b.data()));
        ASSERT_EQ(0, call(e.q, "tabsum", 'k', b.data()));
        MYFLT *t = nullptr;
        quarelGetTable(e.q, &t, 1);
        // A last index beyond the table is cut to 8, the guard point after the eight values, so
        // its content is read from the table and added.
        EXPECT_EQ(c.expect + (c.last > 8 ? t[8] : 0), out) << c.first << " " << c.last;
    }
    Block<Slots> b(1, 3);
    MYFLT out = 0, fn = 9, zero = 0;
    b.s.a[0] = &out;
    b.s.a[1] = &fn;
    b.s.a[2] = b.s.a[3] = &zero;
    EXPECT_NE(0, call(e.q, "tabsum", 'i', b.data()));
    EXPECT_EQ("INIT: tabsum: No table", e.errors.back());
}

struct MatrixBlock {
    OpcodeInstanceHeader h;
    MYFLT *a[7];
    unsigned char priv[256];
};

// A ready modmatrix setup: table 1 receives results, 2 holds modulators, 3 base parameters and 4
// the weights. The slots point at this object's own members, so a copy would still refer to the
// original; tests change update or the tables in place between periods.
struct Matrix {
    Engine e;
    Block<MatrixBlock> b{0, 7};
    MYFLT fns[4] = {1, 2, 3, 4}, m = 3, n = 6, update = 0;
    Matrix(MYFLT mods = 3, MYFLT parms = 6, int resultLen = 6, int matrixLen = 18)
    {
        m = mods;
        n = parms;
        // Result and matrix lengths are set apart from mods and parms so that a test can make a
        // single table too short.
        e.table(1, std::vector<MYFLT>(static_cast<size_t>(resultLen), 0));
        e.table(2, {1, 2, 4});
        e.table(3, {10, 20, 30, 40, 50, 60});
        e.table(4, std::vector<MYFLT>(static_cast<size_t>(matrixLen), 0));
        for (int i = 0; i < 4; i++)
            b.s.a[i] = &fns[i];
        b.s.a[4] = &m;
        b.s.a[5] = &n;
        b.s.a[6] = &update;
    }
    MYFLT *t(int n)
    {
        MYFLT *d = nullptr;
        quarelGetTable(e.q, &d, n);
        return d;
    }
    std::vector<MYFLT> period()
    {
        EXPECT_EQ(0, call(e.q, "modmatrix", 'k', b.data()));
        // Copies six values whatever n is, so it suits the default size.
        return std::vector<MYFLT>(t(1), t(1) + 6);
    }
};

TEST(ModulationMatrix, FullAndCompacted)
{
    Matrix x;
    ASSERT_EQ(0, call(x.e.q, "modmatrix", 'i', x.b.data()));
    // All-zero weights compact to nothing: the base values.
    EXPECT_EQ((std::vector<MYFLT>{10, 20, 30, 40, 50, 60}), x.period());
    // Weights changed under update 0 wait for the next recompaction.
    x.t(4)[2 * 6 + 5] = 0.5f;  // modulator 2 (value 4) on parameter 5
    x.t(4)[0 * 6 + 1] = 2;     // modulator 0 (value 1) on parameter 1
    EXPECT_EQ((std::vector<MYFLT>{10, 20, 30, 40, 50, 60}), x.period());
    // Base plus weight times modulator: 20 + 2 * 1 = 22 and 60 + 0.5 * 4 = 62.
    const std::vector<MYFLT> routed = {10, 22, 30, 40, 50, 62};
    x.update = 1;
    EXPECT_EQ(routed, x.period());  // full matrix while updating
    // Modulator values are read afresh each period, so parameter 5 becomes 60 + 0.5 * 8 = 64.
    x.t(2)[2] = 8;
    EXPECT_EQ((std::vector<MYFLT>{10, 22, 30, 40, 50, 64}), x.period());
    x.update = 0;
    EXPECT_EQ((std::vector<MYFLT>{10, 22, 30, 40, 50, 64}), x.period());  // recompacted
    x.update = -1;
    // Were this weight taken up, parameter 1 would fall back from 22 to 20.
    x.t(4)[1] = 0;
    EXPECT_EQ((std::vector<MYFLT>{10, 22, 30, 40, 50, 64}), x.period());  // nothing changes
}

TEST(ModulationMatrix, RefusedAtInit)
{
    // Each row breaks one requirement and keeps the rest satisfied. 0.9 truncates to 0; four
    // modulators exceed the fixed three-value table although 24 weights suffice; seven parameters
    // exceed the fixed six-value one.
    struct Case {
        MYFLT m, n;
        int resultLen, matrixLen;
        const char *message;
    } cases[] = {
        {0.9f, 6, 6, 18, "modmatrix: number of modulators must be a positive integer"},
        {3, 0.9f, 6, 18, "modmatrix: number of parameters must be a positive integer"},
        {4, 6, 6, 24, "modmatrix: modulator table is shorter than 4"},
        {3, 6, 5, 18, "modmatrix: parameter and result tables must hold 6 values"},
        {3, 7, 7, 21, "modmatrix: parameter and result tables must hold 7 values"},
        {3, 6, 6, 17, "modmatrix: routing matrix table is shorter than 18"},
    };
    for (const Case &c : cases) {
        Matrix x(c.m, c.n, c.resultLen, c.matrixLen);
        EXPECT_NE(0, call(x.e.q, "modmatrix", 'i', x.b.data()));
        ASSERT_FALSE(x.e.errors.empty());
        EXPECT_EQ(std::string("INIT: ") + c.message, x.e.errors.back());
    }
}

// Presents a std::vector as a t-variable. var borrows the vector's storage, so v must not be
// resized, nor the object copied, while var is in use.
struct Tv {
    std::vector<MYFLT> v;
    VectorVariable var{};
    explicit Tv(std::vector<MYFLT> values) : v(std::move(values))
    {
        // The last valid index, not the element count.
        var.highestIndex = static_cast<int32_t>(v.size()) - 1;
        var.values = v.data();
    }
};

TEST(TVariables, Operations)
{
    Engine e;
    // Inputs of 5 and 10 values: the five common positions are written and the -1 filler must
    // survive in the rest.
    Tv a({1, 2, 3, 4, 5}), b({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), out(std::vector<MYFLT>(10, -1));
    Block<Slots> s(1, 2);
    s.s.a[0] = reinterpret_cast<MYFLT *>(&out.var);
    s.s.a[1] = reinterpret_cast<MYFLT *>(&a.var);
    s.s.a[2] = reinterpret_cast<MYFLT *>(&b.var);
    ASSERT_EQ(0, call(e.q, "plustab", 'i', s.data()));
    ASSERT_EQ(0, call(e.q, "plustab", 'k', s.data()));
    EXPECT_EQ((std::vector<MYFLT>{2, 3, 4, 5, 6, -1, -1, -1, -1, -1}), out.v);
    ASSERT_EQ(0, call(e.q, "multtab", 'k', s.data()));
    EXPECT_EQ(5, out.v[4]);

    // sumtab leaves out index 0: {7} sums to 0 and {100, 1, 2, 3} to 6. maxtab does count it, as
    // {7} gives 7.
    struct Reduce {
        const char *name;
        std::vector<MYFLT> in;
        MYFLT expect;
    } reductions[] = {
        {"maxtab", {7}, 7}, {"sumtab", {7}, 0}, {"maxtab", {1, 9, 3}, 9},
        {"mintab", {4, -2, 3}, -2}, {"sumtab", {100, 1, 2, 3}, 6},
    };
    for (const Reduce &r : reductions) {
        Tv in(r.in);
        MYFLT result = -5;
        Block<Slots> k(1, 1);
        k.s.a[0] = &result;
        k.s.a[1] = reinterpret_cast<MYFLT *>(&in.var);
        ASSERT_EQ(0, call(e.q, r.name, 'k', k.data()));
        EXPECT_EQ(r.expect, result) << r.name;
    }

    // Default bounds measure and change indices 0 .. last - 1.
    Tv sc({1, 2, 3, 4, 5});
    // A right bound of -1 stands for the default end. Indices 0 to 3 hold 1 to 4, so each becomes
    // (v - 1) / 3, and index 4 keeps its 5.
    MYFLT lo = 0, hi = 1, left = 0, right = -1;
    Block<Slots> k(0, 5);
    k.s.a[0] = reinterpret_cast<MYFLT *>(&sc.var);
    k.s.a[1] = &lo;
    k.s.a[2] = &hi;
    k.s.a[3] = &left;
    k.s.a[4] = &right;
    ASSERT_EQ(0, call(e.q, "scalet", 'k', k.data()));
    EXPECT_EQ(0, sc.v[0]);
    EXPECT_NEAR(1 / 3.0, sc.v[1], 1e-6);
    EXPECT_NEAR(2 / 3.0, sc.v[2], 1e-6);
    EXPECT_EQ(1, sc.v[3]);
    EXPECT_EQ(5, sc.v[4]);

    // Copies between t-variables and with a table.
    Tv from({9, 8, 7, 6}), to(std::vector<MYFLT>(3, 0));
    Block<Slots> c(1, 1);
    c.s.a[0] = reinterpret_cast<MYFLT *>(&to.var);
    c.s.a[1] = reinterpret_cast<MYFLT *>(&from.var);
    ASSERT_EQ(0, call(e.q, "#copytab", 'i', c.data()));
    ASSERT_EQ(0, call(e.q, "#copytab", 'k', c.data()));
    // The highest index itself is not copied: a target of three values takes 9 and 8 and keeps its
    // 0.
    EXPECT_EQ((std::vector<MYFLT>{9, 8, 0}), to.v);
    e.table(5, std::vector<MYFLT>(8, 0));
    // One variable is shorter than the eight-value table and one longer. The first delivers its
    // values up to but excluding the last; the second is cut at the table's length.
    Tv longer(std::vector<MYFLT>(11, 3)), shorter({1, 2, 3, 4});
    MYFLT fn = 5;
    Block<Slots> f(0, 2);
    f.s.a[1] = &fn;
    f.s.a[0] = reinterpret_cast<MYFLT *>(&shorter.var);
    ASSERT_EQ(0, call(e.q, "copy2ftab", 'k', f.data()));
    MYFLT *t = nullptr;
    quarelGetTable(e.q, &t, 5);
    EXPECT_EQ((std::vector<MYFLT>{1, 2, 3, 0, 0, 0, 0, 0}), std::vector<MYFLT>(t, t + 8));
    f.s.a[0] = reinterpret_cast<MYFLT *>(&longer.var);
    ASSERT_EQ(0, call(e.q, "copy2ftab", 'k', f.data()));
    EXPECT_EQ((std::vector<MYFLT>(8, 3)), std::vector<MYFLT>(t, t + 8));
    // Changes the table directly to test the opposite direction: copy2ttab must replace the 1 in
    // shorter.
    t[0] = 42;
    f.s.a[0] = reinterpret_cast<MYFLT *>(&shorter.var);
    ASSERT_EQ(0, call(e.q, "copy2ttab", 'k', f.data()));
    EXPECT_EQ(42, shorter.v[0]);

    // Value-initialised, so its values pointer is null. #copytab refuses it at init and copy2ttab
    // at control rate, hence the different prefixes.
    VectorVariable empty{};
    c.s.a[1] = reinterpret_cast<MYFLT *>(&empty);
    EXPECT_NE(0, call(e.q, "#copytab", 'i', c.data()));
    EXPECT_EQ("INIT: t-variable not initialised", e.errors.back());
    f.s.a[0] = reinterpret_cast<MYFLT *>(&empty);
    EXPECT_NE(0, call(e.q, "copy2ttab", 'k', f.data()));
    EXPECT_EQ("PERF: t-var not initialised", e.errors.back());
}

}  // namespace
