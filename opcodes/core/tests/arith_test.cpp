// Main opcode table, assignments, arithmetic, comparisons, conditional
// values and t-variable elements.
#include "opcodes/core/tests/ops_fixture.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

using namespace opstest;
using quarel::BinaryState;
using quarel::TernaryState;
using quarel::UnaryState;

namespace {

const MYFLT NaN = std::numeric_limits<MYFLT>::quiet_NaN();
const MYFLT Inf = std::numeric_limits<MYFLT>::infinity();

TEST(MainTable, FixedRowsAndFamiliesInOrder)
{
    const char *fixed[] = {"", "instr", "endin", "opcode", "endop", "$label", "pset"};
    // The first seven rows are checked by position, so inserting or reordering a row among them
    // fails here.
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(fixed[i], opcodlst_1[i].name) << i;
    EXPECT_STREQ("m", opcodlst_1[6].inputTypes);
    EXPECT_GE(opcodlst_1[5].dataSize, sizeof(OpcodeInstanceHeader) + 2 * sizeof(void *));

    // Every family row is in the table once, after the fixed rows.
    std::set<std::string> names;
    // The scan starts behind the fixed rows and stops at the null name that ends the table. The
    // insert reports false for a name seen before, which is how duplicates are caught.
    int n = 7;
    for (; opcodlst_1[n].name; n++)
        EXPECT_TRUE(names.insert(opcodlst_1[n].name).second) << opcodlst_1[n].name;
    for (const OpcodeEntry *family : {arith_rows, mathconv_rows, audio_io_rows, table_read_rows, oscil_rows, envelope_rows})
        for (const OpcodeEntry *r = family; r->name; r++)
            EXPECT_EQ(1u, names.count(r->name)) << r->name;
}

TEST(MainTable, RowsTheCompilersNameHaveTheirLetters)
{
    struct Case {
        const char *name, *out, *in;
    } cases[] = {
        {"=.r", "r", "i"}, {"=.i", "IIIIIIIIIIIIIIIIIIIIIIII", "m"},
        {"=.k", "zzzzzzzzzzzzzzzzzzzzzzzz", "z"}, {"=.a", "a", "x"}, {"=.t", "t", "kk"},
        {">", "B", "kk"}, {">=", "B", "kk"}, {"<", "B", "kk"}, {"<=", "B", "kk"},
        {"==", "B", "kk"}, {"!=", "B", "kk"}, {"&&", "B", "BB"}, {"||", "B", "BB"},
        {":i", "i", "bii"}, {":k", "k", "Bkk"}, {":a", "a", "Bxx"}, {"##tabref", "k", "tk"},
        {"##error", "i", "i"}, {"i.k", "i", "k"}, {"k.i", "k", "i"}, {"i.i", "i", "i"},
        {"abs.i", "i", "i"}, {"abs.k", "k", "k"}, {"abs.a", "a", "a"}, {"int.a", "a", "a"},
    };
    // Both strings are compared exactly, including the length of the output lists for multiple
    // assignment, so changing the number of permitted outputs needs a change here too.
    for (const Case &c : cases) {
        const OpcodeEntry &r = row(c.name);
        EXPECT_STREQ(c.out, r.outputTypes) << c.name;
        EXPECT_STREQ(c.in, r.inputTypes) << c.name;
    }
    // Comparisons and logic share one routine between init and control time. It therefore has to
    // work the same in both passes and keep no state that only an init pass would set up.
    for (const char *op : {">", ">=", "<", "<=", "==", "!=", "&&", "||"}) {
        EXPECT_EQ(0, row(op).threadFlags) << op;
        EXPECT_EQ(row(op).initRoutine, row(op).controlRoutine) << op;
    }
    const char *variants[][3] = {{"ii", "i", "ii"}, {"kk", "k", "kk"}, {"ka", "a", "ka"},
                                 {"ak", "a", "ak"}, {"aa", "a", "aa"}};
    // The two suffix letters give the rates of the left and right operand, and one audio operand
    // is enough to make the result audio. For example, "sub.ka" takes a control value minus a
    // signal.
    for (const char *op : {"add", "sub", "mul", "div", "mod"})
        for (auto &v : variants) {
            std::string name = std::string(op) + "." + v[0];
            EXPECT_STREQ(v[1], row(name.c_str()).outputTypes) << name;
            EXPECT_STREQ(v[2], row(name.c_str()).inputTypes) << name;
        }
    EXPECT_EQ(0xffff, row("init").dataSize);
    EXPECT_EQ(0xfffc, row("divz").dataSize);
}

// a OP b in every rate variant, operands in statement order.
TEST(Arithmetic, EveryRateVariant)
{
    Engine e(4);
    // The columns pair up as 7 and 3, -7 and 3, 7.5 and 2, 1 and 0. They cover a negative
    // dividend, a fractional one and a zero divisor, for which div gives infinity and mod gives 0.
    const MYFLT as[4] = {7, -7, 7.5f, 1};
    const MYFLT bs[4] = {3, 3, 2, 0};
    struct Op {
        const char *name;
        MYFLT (*f)(MYFLT, MYFLT);
    } ops[] = {
        {"add", [](MYFLT a, MYFLT b) { return a + b; }},
        {"sub", [](MYFLT a, MYFLT b) { return a - b; }},
        {"mul", [](MYFLT a, MYFLT b) { return a * b; }},
        {"div", [](MYFLT a, MYFLT b) { return a / b; }},
        {"mod", [](MYFLT a, MYFLT b) { return b == 0 ? 0.0f : std::fmod(a, std::fabs(b)); }},
    };
    for (const Op &op : ops)
        for (const char *v : {"ii", "kk", "ka", "ak", "aa"}) {
            std::string name = std::string(op.name) + "." + v;
            bool aAudio = v[0] == 'a', bAudio = v[1] == 'a';
            char rate = v[0] == 'i' ? 'i' : (aAudio || bAudio) ? 'a' : 'k';
            MYFLT a[4], b[4], r[4] = {};
            for (int n = 0; n < 4; n++) {
                // A control operand repeats its first value over all four slots, so one formula
                // per sample predicts every variant. For "mod.ka" a is 7 throughout and b is 3, 3,
                // 2, 0, which gives 1, 1, 1, 0.
                a[n] = aAudio ? as[n] : as[0];
                b[n] = bAudio ? bs[n] : bs[0];
            }
            // The block is told its number of outputs and inputs, here one and two; the argument
            // pointers are then set by hand.
            Block<BinaryState> blk(1, 2);
            blk.s.r = r;
            blk.s.a = a;
            blk.s.b = b;
            EXPECT_EQ(0, run(e.q, name.c_str(), rate, blk.data()));
            // Init and control variants write a single value, so only r[0] is compared for them.
            int count = rate == 'a' ? 4 : 1;
            for (int n = 0; n < count; n++) {
                MYFLT want = op.f(a[n], b[n]);
                // Infinity is compared exactly because EXPECT_FLOAT_EQ works by distance in
                // representable values and would also accept the largest finite floats.
                if (std::isinf(want))
                    EXPECT_EQ(want, r[n]) << name << " sample " << n;
                else
                    EXPECT_FLOAT_EQ(want, r[n]) << name << " sample " << n;
            }
        }
}

// The remainder takes the sign of the dividend and ignores that of the divisor: -7 % 3 is -1 and 7
// % -3 is 1. A zero divisor gives 0, but NaN on either side passes through.
TEST(Arithmetic, ModuloAndDivisionEdges)
{
    struct Case {
        MYFLT a, b, want;
    } cases[] = {{7, 0, 0}, {-7, 3, -1}, {7, -3, 1}, {-7.5f, 2, -1.5f}, {0, 0, 0}};
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(c.want, MOD(c.a, c.b)) << c.a << " % " << c.b;
    EXPECT_TRUE(std::isnan(MOD(NaN, 3)));
    EXPECT_TRUE(std::isnan(MOD(3, NaN)));

    Engine e(1);
    MYFLT r, a = 1, b = 0;
    Block<BinaryState> blk(1, 2);
    blk.s.r = &r;
    blk.s.a = &a;
    blk.s.b = &b;
    // Plain division keeps the floating-point results for a zero divisor: 1 / 0 is infinity, and 0
    // / 0 below is NaN. Only divz substitutes a value.
    run(e.q, "div.kk", 'k', blk.data());
    EXPECT_EQ(Inf, r);
    a = 0;
    run(e.q, "div.kk", 'k', blk.data());
    EXPECT_TRUE(std::isnan(r));
}

TEST(Arithmetic, DivzSubstitutesWhereTheDivisorIsZero)
{
    Engine e(4);
    MYFLT def = 99, k1 = 1, k0 = 0, k2 = 2;
    MYFLT sig[4] = {4, 8, 12, 16}, div[4] = {2, 0, 4, 0}, r[4];
    // The length of want decides how many results are checked: one for the init and control forms,
    // four for audio.
    auto check = [&](const char *name, char rate, MYFLT *a, MYFLT *b, std::vector<MYFLT> want) {
        Block<TernaryState> blk(1, 3);
        blk.s.r = r;
        blk.s.a = a;
        blk.s.b = b;
        blk.s.def = &def;
        EXPECT_EQ(0, run(e.q, name, rate, blk.data()));
        for (size_t n = 0; n < want.size(); n++)
            EXPECT_FLOAT_EQ(want[n], r[n]) << name << " " << n;
    };
    check("divz.ii", 'i', &k1, &k0, {99});
    check("divz.kk", 'k', &k1, &k2, {0.5f});
    // With a control-rate divisor the choice holds for the whole period, so a zero fills all four
    // samples with the default.
    check("divz.ak", 'a', sig, &k0, {99, 99, 99, 99});
    check("divz.ak", 'a', sig, &k2, {2, 4, 6, 8});
    // An audio divisor is tested sample by sample: 1 / 2 is 0.5, the zero gives 99, 1 / 4 is 0.25,
    // and the last zero gives 99 again.
    check("divz.ka", 'a', &k1, div, {0.5f, 99, 0.25f, 99});
    check("divz.aa", 'a', sig, div, {2, 99, 3, 99});
}

TEST(Comparison, FloatOrderWithNaNAndBooleanWords)
{
    Engine e;
    // With NaN on either side only != holds. That is why >= cannot be written as the negation of
    // <: for 5 and NaN, < is false, yet >= must be false too.
    struct Case {
        MYFLT a, b;
        int gt, ge, lt, le, eq, ne;
    } cases[] = {
        {5, 3, 1, 1, 0, 0, 0, 1},
        {3, 3, 0, 1, 0, 1, 1, 0},
        {5, NaN, 0, 0, 0, 0, 0, 1},
        {NaN, NaN, 0, 0, 0, 0, 0, 1},
    };
    const char *names[] = {">", ">=", "<", "<=", "==", "!="};
    for (const Case &c : cases) {
        int want[] = {c.gt, c.ge, c.lt, c.le, c.eq, c.ne};
        for (int i = 0; i < 6; i++)
            for (char rate : {'i', 'k'}) {
                // The result starts as the word -5, which is neither 0 nor 1, so a routine that
                // fails to write it cannot pass. Truth values are integer words carried in a MYFLT
                // slot, hence boolean() to store and word() to read.
                MYFLT r = boolean(-5), a = c.a, b = c.b;
                Block<BinaryState> blk(1, 2);
                blk.s.r = &r;
                blk.s.a = &a;
                blk.s.b = &b;
                run(e.q, names[i], rate, blk.data());
                EXPECT_EQ(want[i], word(r)) << c.a << names[i] << c.b;
            }
    }

    // Any non-zero word is true.
    struct Logic {
        // Results are reduced to 0 or 1 whatever the operands hold. A bitwise AND of 2 and 3 would
        // give 2, where && must give 1.
        int32_t a, b, andv, orv;
    } logic[] = {{0, 0, 0, 0}, {7, 0, 0, 1}, {0, -1, 0, 1}, {2, 3, 1, 1}};
    for (const Logic &l : logic) {
        MYFLT r, a = boolean(l.a), b = boolean(l.b);
        Block<BinaryState> blk(1, 2);
        blk.s.r = &r;
        blk.s.a = &a;
        blk.s.b = &b;
        run(e.q, "&&", 'k', blk.data());
        EXPECT_EQ(l.andv, word(r)) << l.a << "&&" << l.b;
        run(e.q, "||", 'k', blk.data());
        EXPECT_EQ(l.orv, word(r)) << l.a << "||" << l.b;
    }
}

TEST(Conditional, ChoosesByTheConditionWord)
{
    Engine e(4);
    // The condition is the integer word 3, not the float 3, and as in the logic operators each
    // non-zero word counts as true.
    MYFLT cond = boolean(3), x = 1, y = 2, r;
    Block<quarel::CondState> k(1, 3);
    k.s.r = &r;
    k.s.cond = &cond;
    k.s.a = &x;
    k.s.b = &y;
    run(e.q, ":k", 'k', k.data());
    EXPECT_EQ(1, r);
    cond = boolean(0);
    // The same block serves the init form, since the operands are read through pointers and only
    // the condition has changed.
    run(e.q, ":i", 'i', k.data());
    EXPECT_EQ(2, r);

    // Audio operands are copied; a control operand fills the period and
    // nothing past it is read.
    MYFLT sig[4] = {1, 2, 3, 4}, kval = 9, out[5] = {0, 0, 0, 0, -1};
    // The third argument marks audio inputs, one bit per input from the lowest: cond is bit 0, a
    // is bit 1 and b is bit 2. So 0b010 makes a a signal and leaves b a control value.
    Block<quarel::CondState> a(1, 3, 0b010);
    a.s.r = out;
    a.s.cond = &cond;
    a.s.a = sig;
    a.s.b = &kval;
    cond = boolean(1);
    run(e.q, ":a", 'a', a.data());
    EXPECT_EQ(4, out[3]);
    cond = boolean(0);
    run(e.q, ":a", 'a', a.data());
    for (int n = 0; n < 4; n++)
        EXPECT_EQ(9, out[n]);
    // The fifth slot is a guard behind the four-sample period; it would change if the fill ran too
    // far.
    EXPECT_EQ(-1, out[4]);
}

TEST(Assignment, MultipleAssignment)
{
    Engine e;
    using quarel::AssignState;
    MYFLT o[3] = {}, i1 = 1, i2 = 2;

    // Three outputs and one input: the value goes to all of them.
    Block<AssignState> one(3, 1);
    for (int j = 0; j < 3; j++)
        one.s.r[j] = &o[j];
    one.s.a[0] = &i1;
    EXPECT_EQ(0, run(e.q, "init.i", 'i', one.data()));
    EXPECT_EQ((std::vector<MYFLT>{1, 1, 1}), std::vector<MYFLT>(o, o + 3));

    // When inputs run out, the last one is repeated, so 1, 2 assigned to three outputs gives 1, 2,
    // 2.
    Block<AssignState> two(3, 2);
    for (int j = 0; j < 3; j++)
        two.s.r[j] = &o[j];
    two.s.a[0] = &i1;
    two.s.a[1] = &i2;
    EXPECT_EQ(0, run(e.q, "=.k", 'k', two.data()));
    EXPECT_EQ((std::vector<MYFLT>{1, 2, 2}), std::vector<MYFLT>(o, o + 3));

    // a, b = b, a swaps.
    MYFLT a = 1, b = 2;
    Block<AssignState> swap(2, 2);
    swap.s.r[0] = &a;
    swap.s.r[1] = &b;
    swap.s.a[0] = &b;
    swap.s.a[1] = &a;
    // The outputs are also the inputs, so both values must be read before either is written.
    // Storing one at a time would set a to 2 and then copy that 2 back into b.
    run(e.q, "=.i", 'i', swap.data());
    EXPECT_EQ(2, a);
    EXPECT_EQ(1, b);

    // More inputs than outputs is an error, and the message gives the two counts in the order
    // outputs, inputs.
    Block<AssignState> bad(1, 2);
    bad.s.r[0] = &a;
    bad.s.a[0] = &i1;
    bad.s.a[1] = &i2;
    EXPECT_EQ(1, run(e.q, "init.k", 'i', bad.data()));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("INIT: Cannot be more In arguments than Out in init (1,2)", e.errors[0]);
    // The value left by the swap is still there, so the rejected assignment wrote nothing.
    EXPECT_EQ(2, a);
}

TEST(Assignment, AudioAssignmentAndInit)
{
    Engine e(4);
    MYFLT sig[4] = {1, 2, 3, 4}, out[5] = {0, 0, 0, 0, -1}, k = 7;
    // The same opcode copies or fills depending on the last argument: 1 marks the input as audio,
    // 0 below makes it a single value spread over the period.
    Block<UnaryState> copy(1, 1, 1);
    copy.s.r = out;
    copy.s.a = sig;
    run(e.q, "=.a", 'a', copy.data());
    EXPECT_EQ((std::vector<MYFLT>{1, 2, 3, 4, -1}), std::vector<MYFLT>(out, out + 5));
    Block<UnaryState> fill(1, 1, 0);
    fill.s.r = out;
    fill.s.a = &k;
    run(e.q, "=.a", 'a', fill.data());
    EXPECT_EQ((std::vector<MYFLT>{7, 7, 7, 7, -1}), std::vector<MYFLT>(out, out + 5));

    using quarel::AssignState;
    MYFLT a1[4], a2[4], v = 0.5f;
    Block<AssignState> ai(2, 1);
    ai.s.r[0] = a1;
    ai.s.r[1] = a2;
    ai.s.a[0] = &v;
    // One init value fills the whole period of each output signal, so the signals hold defined
    // samples from the init pass on.
    run(e.q, "init.a", 'i', ai.data());
    for (int n = 0; n < 4; n++) {
        EXPECT_EQ(0.5f, a1[n]);
        EXPECT_EQ(0.5f, a2[n]);
    }
    ainit(e.q, fill.data());
    EXPECT_EQ(7, out[3]);
}

// A deinit list like the performance engine's: callbacks newest first.
struct Deinit {
    // The list is static because the engine takes a plain function pointer, which has no room for
    // a context. It is therefore shared by all users and has to be drained with run() before a
    // test ends.
    static std::vector<std::pair<void *, QuarelDeinitRoutine>> list;
    static int add(QUAREL *, void *block, QuarelDeinitRoutine f)
    {
        list.insert(list.begin(), {block, f});
        return 0;
    }
    static void run(QUAREL *q)
    {
        // Works on a copy and empties the list first, so a callback that registers another one
        // does not disturb the loop, and no entry is run twice.
        auto l = list;
        list.clear();
        for (auto &[block, f] : l)
            f(q, block);
    }
};
std::vector<std::pair<void *, QuarelDeinitRoutine>> Deinit::list;

TEST(Vector, InitElementAccessAndRelease)
{
    Engine e;
    e.q->quarelRegisterDeinitCallback = Deinit::add;
    InstrumentInstance owner{};
    VectorVariable vec{};
    MYFLT size = 3, init = 0.25f;

    quarel::VectorGetState get{};
    MYFLT got, index;
    get.r = &got;
    get.vector = &vec;
    get.index = &index;
    // Reading an element before any init must fail with a message instead of following the null
    // array pointer.
    EXPECT_EQ(1, run(e.q, "##tabref", 'i', &get));
    EXPECT_EQ("INIT: Vector not initialised\n", e.errors.back());

    quarel::VectorInitState in{};
    in.h.instance = &owner;
    in.vector = &vec;
    in.size = &size;
    in.value = &init;
    EXPECT_EQ(0, run(e.q, "init.t", 'i', &in));
    // The size is the highest index, not the element count: 3 gives the four elements 0 to 3,
    // which is why values[3] can be read below.
    EXPECT_EQ(3, vec.highestIndex);
    ASSERT_NE(nullptr, vec.values);
    EXPECT_EQ(0.25f, vec.values[3]);
    ASSERT_EQ(1u, Deinit::list.size());

    quarel::VectorSetState set{};
    MYFLT value = 9;
    set.vector = &vec;
    set.index = &index;
    set.value = &value;
    // Indices are rounded to the nearest integer, so 3.4 reaches element 3. Further down 3.6
    // becomes 4 and -0.6 becomes -1, both outside the range.
    index = 3.4f;
    EXPECT_EQ(0, run(e.q, "=.t", 'k', &set));
    EXPECT_EQ(0, run(e.q, "##tabref", 'k', &get));
    EXPECT_EQ(9, got);

    e.errors.clear();
    index = 3.6f;
    // A marker value: the failed read must leave its output alone, which the last check of this
    // group confirms.
    got = -1;
    EXPECT_NE(0, run(e.q, "##tabref", 'k', &get));
    EXPECT_NE(0, run(e.q, "=.t", 'k', &set));
    index = -0.6f;
    EXPECT_NE(0, run(e.q, "=.t", 'k', &set));
    // The three errors are in call order: the read at 4, the write at 4, then the write at -1.
    ASSERT_EQ(3u, e.errors.size());
    EXPECT_EQ("PERF: Index 4 out of range [0,3] in t[]\n", e.errors[0]);
    EXPECT_EQ("PERF: Index -1 out of range [0,3] in t[]\n", e.errors[2]);
    EXPECT_EQ(-1, got);

    // A second init (reinit) replaces the array and adds a callback; the
    // release frees it once, and the reused vector starts again from null.
    size = 1.5f;  // ties to even: 2
    EXPECT_EQ(0, run(e.q, "init.t", 'i', &in));
    EXPECT_EQ(2, vec.highestIndex);
    EXPECT_EQ(2u, Deinit::list.size());
    // Both registered callbacks run here for the same vector, so the release has to cope with an
    // array that is already gone.
    Deinit::run(e.q);
    EXPECT_EQ(nullptr, vec.values);
    EXPECT_EQ(0, run(e.q, "init.t", 'i', &in));
    EXPECT_NE(nullptr, vec.values);
    Deinit::run(e.q);

    e.errors.clear();
    // A negative size is refused with a single error and no allocation. Index 0 is then tried
    // because it would be valid in any initialised vector, so its failure shows the vector still
    // counts as uninitialised.
    size = -1;
    EXPECT_NE(0, run(e.q, "init.t", 'i', &in));
    EXPECT_EQ(1u, e.errors.size());
    EXPECT_EQ(nullptr, vec.values);
    index = 0;
    EXPECT_NE(0, run(e.q, "=.t", 'k', &set));
}

TEST(Classification, NaNAndInfinity)
{
    Engine e(4);
    // The infinity result carries the sign, 1 or -1, while NaN is reported as plain 0 or 1.
    struct Case {
        MYFLT x, nan, inf;
    } cases[] = {{1, 0, 0}, {NaN, 1, 0}, {Inf, 0, 1}, {-Inf, 0, -1}};
    for (const Case &c : cases)
        for (char rate : {'i', 'k'}) {
            MYFLT r, x = c.x;
            Block<UnaryState> blk(1, 1);
            blk.s.r = &r;
            blk.s.a = &x;
            run(e.q, rate == 'i' ? "qnan.i" : "qnan.k", rate, blk.data());
            EXPECT_EQ(c.nan, r) << c.x;
            run(e.q, rate == 'i' ? "qinf.i" : "qinf.k", rate, blk.data());
            EXPECT_EQ(c.inf, r) << c.x;
        }

    // The audio forms reduce a period to one number, the count of matching samples: two NaNs here,
    // then one infinity. Only out[0] is written, so out[1] keeps its -1.
    MYFLT sig[4] = {NaN, 1, NaN, Inf}, out[4] = {-1, -1, -1, -1};
    Block<UnaryState> blk(1, 1, 1);
    blk.s.r = out;
    blk.s.a = sig;
    run(e.q, "qnan.a", 'a', blk.data());
    EXPECT_EQ(2, out[0]);
    EXPECT_EQ(-1, out[1]);
    run(e.q, "qinf.a", 'a', blk.data());
    EXPECT_EQ(1, out[0]);
}

TEST(Error, UnknownFunction)
{
    Engine e;
    MYFLT r = 5, a = 1;
    Block<UnaryState> blk(1, 1);
    blk.s.r = &r;
    blk.s.a = &a;
    // The opcode does nothing but fail: it returns 1, reports the error and leaves its output at
    // 5.
    EXPECT_EQ(1, run(e.q, "##error", 'i', blk.data()));
    // Access through at() throws when no error was recorded, so the test fails cleanly instead of
    // reading past an empty list.
    EXPECT_EQ("INIT: Unknown functuon called", e.errors.at(0));
    EXPECT_EQ(5, r);
}

}  // namespace
