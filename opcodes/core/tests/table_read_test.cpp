// Table reads: index modes, interpolation, the init checks and their
// messages, control-rate table numbers, and reads that never leave the
// table whatever its length or index.
#include "opcodes/core/table_read.h"
#include "opcodes/core/tests/table_ops_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using opstest::Block;
using opstest::Engine;
using opstest::run;
using tabletest::PoisonedTable;

namespace {

// A table of len points whose values (guard point last) are given; other
// lengths than powers of two as an any-length f statement leaves them.
void make_table(QUAREL *q, int number, const std::vector<MYFLT> &withGuard)
{
    int len = static_cast<int>(withGuard.size()) - 1;
    ASSERT_EQ(0, quarelFTAlloc(q, number, len));
    MYFLT *data = nullptr;
    ASSERT_EQ(len, quarelGetTable(q, &data, number));
    std::copy(withGuard.begin(), withGuard.end(), data);
    if (!tabletest::is_pow2(len))
        table_store(q)->tables[number]->lenmask = -1;
}

// A table-read data block with its arguments.
struct Read {
    MYFLT out[64]{};
    MYFLT ndx[64]{};
    MYFLT fn = 1, mode = 0, off = 0, wrap = 0;
    Block<TableReadState> b{1, 5};
    explicit Read(int audioMask = 0)
    {
        b.s.rslt = out;
        b.s.xndx = ndx;
        b.s.xfn = &fn;
        b.s.ixmode = &mode;
        b.s.ixoff = &off;
        b.s.iwrap = &wrap;
        b.stmt.st.text.inputAudioMask = audioMask;
        b.stmt.st.text.outputAudioMask = audioMask;
    }
    void *data() { return b.data(); }
};

class TableReadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tabletest::set_rates(e.q, 44100.0f, 10);
        // 1: eight points and a guard point of its own
        make_table(e.q, 1, {1, 2, 4, 8, 16, 32, 64, 128, 256});
        // 2: sixteen points 0..15
        std::vector<MYFLT> ramp;
        for (int i = 0; i <= 16; i++)
            ramp.push_back(static_cast<MYFLT>(i % 16));
        make_table(e.q, 2, ramp);
        // 3: ten points 1..10 and a guard point of 100
        make_table(e.q, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100});
    }

    // One control-rate (or init-time) read through the rows' routines.
    MYFLT read_k(const char *row, MYFLT fn, MYFLT index, MYFLT mode = 0, MYFLT off = 0,
                 MYFLT wrap = 0)
    {
        Read r;
        r.fn = fn;
        r.ndx[0] = index;
        r.mode = mode;
        r.off = off;
        r.wrap = wrap;
        EXPECT_EQ(0, run(e.q, row, 'i', r.data())) << row;
        std::string name = row;
        if (name.back() == 'k')
            EXPECT_EQ(0, run(e.q, row, 'k', r.data())) << row;
        return r.out[0];
    }

    Engine e{10};
};

TEST_F(TableReadTest, ControlAndInitReadsInEveryMode)
{
    struct Case {
        const char *row;
        MYFLT fn, index, mode, off, wrap, expected;
    };
    const Case cases[] = {
        // limit mode clamps to the first and last value
        {"table.k", 1, 7.9f, 0, 0, 0, 128},
        {"table.k", 1, 8, 0, 0, 0, 128},
        {"table.k", 1, 100, 0, 0, 0, 128},
        {"table.k", 1, -3, 0, 0, 0, 1},
        {"table.i", 1, 3, 0, 0, 0, 8},
        // wrap mode with a power-of-two length
        {"table.k", 1, -1, 0, 0, 1, 128},
        {"table.k", 1, 8, 0, 0, 1, 1},
        {"table.k", 1, 11, 0, 0, 1, 8},
        // normalised index; the offset is in the same units
        {"table.k", 2, 0.25f, 1, 0.5f, 0, 12},
        // linear: the guard point from flen up in limit mode
        {"tablei.k", 1, 2.5f, 0, 0, 0, 6},
        {"tablei.k", 1, 8, 0, 0, 0, 256},
        {"tablei.k", 1, 100, 0, 0, 0, 256},
        {"tablei.k", 1, -2, 0, 0, 0, 1},
        {"tablei.k", 1, 0.5f, 0, 0, 0, 1.5f},
        {"tablei.k", 1, 7.5f, 0, 0, 1, 192},
        {"tablei.k", 1, -0.5f, 0, 0, 1, 192},
        {"tablei.i", 1, 3.5f, 0, 0, 0, 12},
        // any length: wrap by remainder, an exact negative multiple on the guard point
        {"ptable.k", 3, 23, 0, 0, 1, 4},
        {"ptable.k", 3, -3, 0, 0, 1, 8},
        {"ptable.k", 3, -10, 0, 0, 1, 100},
        {"ptable.k", 3, 12, 0, 0, 0, 10},
        {"ptable.i", 3, 4, 0, 0, 0, 5},
        {"ptablei.k", 3, 8.5f, 0, 0, 0, 9.5f},
        {"ptablei.k", 3, 10, 0, 0, 0, 1},  // past the end: the first value
        {"ptablei.k", 3, 9.5f, 0, 0, 1, 5.5f},
        // the length-mask reads wrap other lengths into the table too
        {"table.k", 3, 23, 0, 0, 1, 4},
        {"table.k", 3, -3, 0, 0, 1, 8},
        {"tablei.k", 3, 19.5f, 0, 0, 1, 55},  // towards the guard point, a value of its own
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(c.expected, read_k(c.row, c.fn, c.index, c.mode, c.off, c.wrap))
            << c.row << " index " << c.index << " wrap " << c.wrap;
    EXPECT_TRUE(e.errors.empty());
}

TEST_F(TableReadTest, AudioFormsInLimitMode)
{
    struct Case {
        const char *row;
        MYFLT fn;
        std::vector<MYFLT> index, expected;
    };
    const Case cases[] = {
        // no interpolation below 1; the guard point from flen up
        {"tablei.a", 1, {0.5f, 0.99f, 1.5f, 7.5f, 8, 9, -4}, {1, 1, 3, 192, 256, 256, 1}},
        // any length holds the last value from L - 1 on
        {"ptablei.a", 3, {9.5f, 10, 50, -1, 0.5f}, {10, 10, 10, 1, 1.5f}},
        {"table.a", 1, {-1, 0, 7.9f, 8}, {1, 1, 128, 128}},
        {"ptable.a", 3, {-1, 9.9f, 10}, {1, 10, 10}},
    };
    for (const Case &c : cases) {
        Read r(1);
        r.fn = c.fn;
        std::copy(c.index.begin(), c.index.end(), r.ndx);
        ASSERT_EQ(0, run(e.q, c.row, 'i', r.data()));
        ASSERT_EQ(0, run(e.q, c.row, 'a', r.data()));
        for (size_t k = 0; k < c.index.size(); k++)
            EXPECT_FLOAT_EQ(c.expected[k], r.out[k]) << c.row << " index " << c.index[k];
    }
    EXPECT_TRUE(e.errors.empty());
}

// The cubic of the reads, in double precision.
double cubic(double f, double ym1, double y0, double y1, double y2)
{
    double frsq = f * f, frcu = frsq * ym1, t1 = y2 + 3 * y0;
    return y0 + 0.5 * frcu + f * (y1 - frcu / 6 - t1 / 6 - ym1 / 3) +
           frsq * f * (t1 / 6 - 0.5 * y1) + frsq * (0.5 * y1 - y0);
}

TEST_F(TableReadTest, CubicReadsAndTheirLinearEdges)
{
    make_table(e.q, 4, {1, 3, 2, 5, 1});  // four points
    make_table(e.q, 5, {1, 3, 2, 7});     // three points
    struct Case {
        const char *row;
        MYFLT fn, index, wrap;
        double expected;
    };
    const Case cases[] = {
        {"table3.k", 4, 0.5f, 0, 2},                 // i = 0: linear
        {"table3.k", 4, 3.5f, 0, 3},                 // i = flen - 1: linear to the guard point
        {"table3.k", 4, 1.25f, 0, cubic(0.25, 1, 3, 2, 5)},
        {"table3.k", 4, 2.5f, 0, cubic(0.5, 3, 2, 5, 1)},
        {"table3.k", 4, 4, 0, 1},                    // exactly flen: the guard point
        {"table3.k", 5, 1.5f, 0, 2.5},               // three points: linear everywhere
        {"ptable3.k", 3, 8.5f, 0, 9.5},              // i = L - 2: linear
        {"ptable3.k", 3, 9.5f, 1, cubic(0.5, 9, 10, 1, 2)},  // neighbours wrap
        {"ptable3.k", 3, 3.75f, 0, cubic(0.75, 3, 4, 5, 6)},
        {"ptable3.k", 3, 12, 0, 1},                  // past the end: f = 1 on the wrapped value
    };
    for (const Case &c : cases)
        EXPECT_NEAR(c.expected, read_k(c.row, c.fn, c.index, 0, 0, c.wrap), 1e-5)
            << c.row << " table " << c.fn << " index " << c.index;

    Read r(1);
    r.fn = 4;
    r.ndx[0] = 1.25f;
    r.ndx[1] = 2.5f;
    ASSERT_EQ(0, run(e.q, "table3.a", 'i', r.data()));
    ASSERT_EQ(0, run(e.q, "table3.a", 'a', r.data()));
    EXPECT_NEAR(cubic(0.25, 1, 3, 2, 5), r.out[0], 1e-5);
    EXPECT_NEAR(cubic(0.5, 3, 2, 5, 1), r.out[1], 1e-5);
}

TEST_F(TableReadTest, InitChecksAndTheirMessages)
{
    // An audio index with a control output is an init error above ksmps 1 ...
    {
        Read r;
        r.b.stmt.st.text.inputAudioMask = 1;
        r.b.stmt.st.text.opcodeName = const_cast<char *>("table.k");
        EXPECT_NE(0, tblset(e.q, r.data()));
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: table.k: table index type inconsistent with output", e.errors[0]);
        EXPECT_EQ(nullptr, r.b.s.ftp);
    }
    // ... and only a warning at ksmps 1, after which init goes on.
    {
        e.errors.clear();
        e.q->ksmps = 1;
        Read r;
        r.b.stmt.st.text.inputAudioMask = 1;
        r.b.stmt.st.text.opcodeName = const_cast<char *>("table.k");
        EXPECT_EQ(0, tblset(e.q, r.data()));
        EXPECT_TRUE(e.errors.empty());
        EXPECT_NE(std::string::npos,
                  e.messages.find("table.k: table index type inconsistent with output"));
        EXPECT_NE(nullptr, r.b.s.ftp);
        // later passes run only the lookup
        EXPECT_EQ(reinterpret_cast<void *>(itblchk), reinterpret_cast<void *>(r.b.s.h.iopadr));
        e.q->ksmps = 10;
    }
    // The offset may reach the length but not pass it, nor go below 0.
    struct OffsetCase {
        MYFLT mode, off;
        const char *error;  // null: accepted
    };
    const OffsetCase offsets[] = {
        {0, 8, nullptr},
        {1, 1, nullptr},
        {0, 9, "INIT: Offset 9.000000 < 0 or > tablelength"},
        {1, 1.5f, "INIT: Offset 12.000000 < 0 or > tablelength"},
        {0, -1, "INIT: Offset -1.000000 < 0 or > tablelength"},
    };
    for (const OffsetCase &c : offsets) {
        e.errors.clear();
        Read r;
        r.mode = c.mode;
        r.off = c.off;
        int rc = run(e.q, "table.k", 'i', r.data());
        if (!c.error) {
            EXPECT_EQ(0, rc);
            EXPECT_TRUE(e.errors.empty()) << c.off;
        } else {
            EXPECT_NE(0, rc);
            ASSERT_EQ(1u, e.errors.size());
            EXPECT_EQ(c.error, e.errors[0]);
        }
    }
    // A missing table: the lookup's error, and for the init-time ptable
    // forms one more.
    {
        e.errors.clear();
        Read r;
        r.fn = 9;
        EXPECT_NE(0, run(e.q, "table.i", 'i', r.data()));
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: Invalid ftable no. 9.000000", e.errors[0]);
        e.errors.clear();
        EXPECT_NE(0, run(e.q, "ptable.i", 'i', r.data()));
        ASSERT_EQ(2u, e.errors.size());
        EXPECT_EQ("INIT: table does not exist", e.errors[1]);
    }
}

TEST_F(TableReadTest, ReadsWithoutATableReportNotInitialised)
{
    struct Case {
        const char *row;
        char rate;
        const char *message;
    };
    const Case cases[] = {
        {"table.k", 'k', "table(krate): not initialised"},
        {"table.a", 'a', "table: not initialised"},
        {"tablei.k", 'k', "tablei(krate): not initialised"},
        {"tablei.a", 'a', "tablei: not initialised"},
        {"table3.k", 'k', "table3(krate): not initialised"},
        {"table3.a", 'a', "table3: not initialised"},
        {"ptable.k", 'k', "ptable(krate): not initialised"},
        {"ptable.a", 'a', "table: not initialised"},
        {"ptablei.k", 'k', "ptablei(krate): not initialised"},
        {"ptablei.a", 'a', "ptablei: not initialised"},
        {"ptable3.k", 'k', "ptable3(krate): not initialised"},
        {"ptable3.a", 'a', "ptable3: not initialised"},
    };
    for (const Case &c : cases) {
        e.errors.clear();
        Read r;
        EXPECT_NE(0, run(e.q, c.row, c.rate, r.data()));
        ASSERT_EQ(1u, e.errors.size()) << c.row;
        EXPECT_EQ(std::string("PERF: ") + c.message, e.errors[0]);
    }
}

TEST_F(TableReadTest, ControlRateTableNumber)
{
    Read r;
    r.ndx[0] = 2;
    ASSERT_EQ(0, run(e.q, "tablekt", 'i', r.data()));
    EXPECT_EQ(nullptr, r.b.s.ftp);  // looked up in the first period

    r.fn = 1.9f;  // truncated: table 1
    ASSERT_EQ(0, run(e.q, "tablekt", 'k', r.data()));
    EXPECT_FLOAT_EQ(4, r.out[0]);
    r.fn = 3;
    ASSERT_EQ(0, run(e.q, "tablekt", 'k', r.data()));
    EXPECT_FLOAT_EQ(3, r.out[0]);
    EXPECT_EQ(3, r.b.s.pfn);

    // The same number keeps the table in use without looking it up again.
    FunctionTable *t1 = table_store(e.q)->tables[1];
    r.b.s.ftp = t1;
    ASSERT_EQ(0, run(e.q, "tablekt", 'k', r.data()));
    EXPECT_FLOAT_EQ(4, r.out[0]);

    // Normalised mode follows each new table's length.
    r.mode = 1;
    r.ndx[0] = 0.5f;
    r.fn = 2;
    ASSERT_EQ(0, run(e.q, "tablekt", 'k', r.data()));
    EXPECT_FLOAT_EQ(8, r.out[0]);
    EXPECT_EQ(16, r.b.s.xbmul);

    e.errors.clear();
    r.fn = 0.5f;
    EXPECT_NE(0, run(e.q, "tablekt", 'k', r.data()));
    r.fn = 9;
    EXPECT_NE(0, run(e.q, "tableikt", 'k', r.data()));
    EXPECT_EQ(nullptr, r.b.s.ftp);
    ASSERT_EQ(2u, e.errors.size());
    EXPECT_EQ("PERF: k rate function table no. 0.500000 < 1", e.errors[0]);
    EXPECT_EQ("PERF: Invalid ftable no. 9.000000", e.errors[1]);

    // tableikt at audio rate interpolates per sample.
    Read a(1);
    a.fn = 1;
    a.ndx[0] = 2.5f;
    a.ndx[1] = 6.25f;
    ASSERT_EQ(0, run(e.q, "tableikt", 'i', a.data()));
    ASSERT_EQ(0, run(e.q, "tableikt", 'a', a.data()));
    EXPECT_FLOAT_EQ(6, a.out[0]);
    EXPECT_FLOAT_EQ(80, a.out[1]);
}

TEST_F(TableReadTest, EveryReadStaysInsideTablesOfAnyLength)
{
    const char *const kRoutines[][2] = {
        {"table.k", "k"},   {"table.a", "a"},   {"tablei.k", "k"},  {"tablei.a", "a"},
        {"table3.k", "k"},  {"table3.a", "a"},  {"ptable.k", "k"},  {"ptable.a", "a"},
        {"ptablei.k", "k"}, {"ptablei.a", "a"}, {"ptable3.k", "k"}, {"ptable3.a", "a"},
    };
    for (int len : {1, 2, 3, 4, 5, 7, 10, 16, 100, 1000}) {
        PoisonedTable pt(len);
        const std::vector<MYFLT> probes = tabletest::probe_indexes(len);
        for (const auto &routine : kRoutines) {
            for (int wrap : {0, 1}) {
                for (int32_t scale : {1, len}) {
                    for (MYFLT index : probes) {
                        Read r(routine[1][0] == 'a' ? 1 : 0);
                        r.b.s.ftp = pt.t;
                        r.b.s.wrap = wrap;
                        r.b.s.xbmul = scale;
                        r.b.s.offset = scale == 1 ? 0.0f : static_cast<MYFLT>(len);
                        for (int k = 0; k < 10; k++)
                            r.ndx[k] = index;
                        ASSERT_EQ(0, run(e.q, routine[0], routine[1][0], r.data()));
                        ASSERT_NEAR(1.0f, r.out[0], 1e-5f)
                            << routine[0] << " len " << len << " wrap " << wrap << " scale "
                            << scale << " index " << index;
                    }
                }
            }
        }
    }
}

}  // namespace
