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

constexpr MYFLT kNaN = std::numeric_limits<MYFLT>::quiet_NaN();

// The registered routine of a module row for 'i', 'k' or 'a'.
int call(QUAREL *q, const char *name, char rate, void *data)
{
    const int n = find_opcode(q, name);
    EXPECT_GT(n, 0) << name;
    if (n <= 0)
        return -1;
    const OpcodeEntry &r = q->opcodeEntries[n];
    SUBR f = rate == 'i' ? r.initRoutine : rate == 'k' ? r.controlRoutine : r.audioRoutine;
    EXPECT_NE(nullptr, f) << name << " " << rate;
    return f ? f(q, data) : -1;
}

struct Slots {
    OpcodeInstanceHeader h;
    MYFLT *a[12];
    int32_t priv[64];
};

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
        MYFLT out = -99, in[4];
        b.s.a[0] = &out;
        for (size_t i = 0; i < c.in.size(); i++) {
            in[i] = c.in[i];
            b.s.a[1 + i] = &in[i];
        }
        ASSERT_EQ(0, call(e.q, c.name, 'k', b.data()));
        if (std::isnan(c.expect))
            EXPECT_TRUE(std::isnan(out)) << c.name;
        else
            EXPECT_EQ(c.expect, out) << c.name;
    }
}

TEST(MinMax, AudioFormsAndAccumulators)
{
    Engine e(4);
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
    Block<Slots> m(0, 2);
    m.s.a[0] = acc;
    for (const std::vector<MYFLT> &period : {std::vector<MYFLT>{1, -5, 2, 0},
                                              std::vector<MYFLT>{0, 3, 1, kNaN}}) {
        MYFLT in[4];
        std::copy(period.begin(), period.end(), in);
        m.s.a[1] = in;
        ASSERT_EQ(0, call(e.q, "maxaccum", 'a', m.data()));
    }
    EXPECT_EQ((std::vector<MYFLT>{1, 3, 2, 0}), std::vector<MYFLT>(acc, acc + 4));
    MYFLT in[4] = {-9, 1, -1, 0.5f};
    m.s.a[1] = in;
    ASSERT_EQ(0, call(e.q, "maxabsaccum", 'a', m.data()));
    EXPECT_EQ((std::vector<MYFLT>{9, 3, 2, 0.5f}), std::vector<MYFLT>(acc, acc + 4));
}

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
        EXPECT_NEAR(c.expect, out, 5e-3) << c.name << " " << c.in;
    }
    MYFLT out = -1, in = 0.5f, hi = 10, lo = 0;
    Block<Slots> s(1, 3);
    s.s.a[0] = &out;
    s.s.a[1] = &in;
    s.s.a[2] = &hi;
    s.s.a[3] = &lo;
    ASSERT_EQ(0, call(e.q, "scale", 'k', s.data()));
    EXPECT_EQ(5, out);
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
    b.s.a[0] = &value;
    b.s.a[1] = &index;
    b.s.a[2] = audio;
    index = 3;
    ASSERT_EQ(0, call(e.q, "vaget", 'k', b.data()));
    EXPECT_EQ(4, value);
    value = 9;
    index = 1.7f;
    ASSERT_EQ(0, call(e.q, "vaset", 'k', b.data()));
    EXPECT_EQ(9, audio[1]);
    for (MYFLT bad : {4.0f, -0.5f, 1e20f})
        for (const char *name : {"vaget", "vaset"}) {
            index = bad;
            EXPECT_NE(0, call(e.q, name, 'k', b.data()));
        }
    ASSERT_EQ(6u, e.errors.size());
    EXPECT_EQ("PERF: Out of range in vaget (4)", e.errors[0]);
    EXPECT_EQ("PERF: Out of range in vaset (-1)", e.errors[3]);
}

TEST(TableSum, Ranges)
{
    Engine e;
    e.table(1, {1, 2, 3, 4, 5, 6, 7, 8});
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

}  // namespace
