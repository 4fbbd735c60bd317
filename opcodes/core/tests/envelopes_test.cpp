// Segment envelopes run on hand-built data blocks at kr 10 (one second is
// ten periods) and ksmps 4.
#include "opcodes/core/tests/ops_fixture.h"
#include "opcodes/core/envelopes.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using opstest::Engine;
using opstest::row;

constexpr int kKsmps = 4;

struct Env : Engine {
    Env() : Engine(kKsmps)
    {
        q->sr = 40.0f;
        q->kr = 10.0f;
        q->onedsr = 1.0f / 40.0f;
        q->onedkr = 0.1f;
    }
};

// One opcode's data block laid out as the engine lays it out: the header,
// the state, the output pointer, then one pointer per input.
struct Op {
    const char *name;
    std::vector<double> mem;  // zeroed, 8-byte aligned
    opstest::Statement stmt;
    std::vector<MYFLT> args;
    std::vector<MYFLT> out = std::vector<MYFLT>(kKsmps);

    Op(const char *opcode, std::vector<MYFLT> values)
        : name(opcode), stmt(1, static_cast<int>(values.size())), args(std::move(values))
    {
        mem.assign(row(name).dataSize / sizeof(double) + 1, 0.0);
        header()->statement = &stmt.st;
        auto **slots = reinterpret_cast<MYFLT **>(reinterpret_cast<char *>(data()) +
                                                  quarel::argument_offset(&row(name)));
        slots[0] = out.data();
        for (size_t i = 0; i < args.size(); i++)
            slots[i + 1] = &args[i];
    }
    OpcodeInstanceHeader *header() { return reinterpret_cast<OpcodeInstanceHeader *>(mem.data()); }
    void *data() { return mem.data(); }
    template <class S>
    S &as() { return *static_cast<S *>(data()); }

    int init(QUAREL *q) { return opstest::run(q, name, 'i', data()); }
    // Outputs of `periods` control periods: one value each at rate 'k',
    // ksmps samples each at rate 'a'.
    std::vector<MYFLT> perform(QUAREL *q, char rate, int periods)
    {
        std::vector<MYFLT> r;
        for (int n = 0; n < periods; n++) {
            EXPECT_EQ(0, opstest::run(q, name, rate, data())) << name << " period " << n;
            r.insert(r.end(), out.begin(), out.begin() + (rate == 'k' ? 1 : kKsmps));
        }
        return r;
    }
};

struct Point {
    int at;  // period (k) or sample (a)
    double value;
};

struct Case {
    const char *opcode;
    std::vector<MYFLT> args;
    std::vector<Point> points;
};

void expect_points(const Case &c, char rate)
{
    Env env;
    Op op(c.opcode, c.args);
    ASSERT_EQ(0, op.init(env.q)) << c.opcode;
    std::vector<MYFLT> r = op.perform(env.q, rate, c.points.back().at / (rate == 'k' ? 1 : kKsmps) + 1);
    for (const Point &p : c.points)
        EXPECT_NEAR(p.value, r[p.at], 1e-4) << c.opcode << " at " << p.at << " (" << rate << ")";
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

TEST(SegmentEnvelopes, ControlRateBreakpoints)
{
    const Case cases[] = {
        {"line", {0, 1, 1}, {{0, 0}, {5, 0.5}, {10, 1}, {20, 2}}},  // goes on past ib
        {"expon", {1, 1, 2}, {{0, 1}, {10, 2}, {20, 4}}},
        {"linseg", {0, 1, 1}, {{0, 0}, {5, 0.5}, {10, 1}, {29, 1}}},
        {"linseg", {0, 1, 1, 2}, {{10, 1}, {25, 1}}},  // trailing duration ignored
        // The zero-length segment's value shows for one period.
        {"linseg", {0, 1, 1, 0, 0.5, 1, 0}, {{10, 1}, {11, 0.5}, {12, 0.45}, {21, 0}, {30, 0}}},
        {"linsegb", {0, 1, 1, 2, 0}, {{10, 1}, {15, 0.5}, {20, 0}}},
        {"expseg", {1, 1, 2}, {{0, 1}, {10, 2}, {20, 4}, {30, 8}}},  // last curve continues
        {"expseg", {1, 1, 2, 1, 8}, {{10, 2}, {15, 4}, {20, 8}}},
        {"expsegb", {1, 1, 2, 2, 4}, {{10, 2}, {20, 4}}},
        {"cosseg", {0, 1, 1}, {{0, 0}, {5, 0.5}, {9, 1}, {20, 1}}},
        {"cosseg", {0, 1, 1, 0, 0.5, 1, 0}, {{9, 0.5}, {14, 0.25}, {19, 0}, {25, 0}}},
        {"cossegb", {0, 1, 1, 2, 0}, {{5, 0.5}, {9, 1}, {14, 0.5}, {19, 0}}},
    };
    for (const Case &c : cases)
        expect_points(c, 'k');
}

TEST(SegmentEnvelopes, AudioRateBreakpoints)
{
    const Case cases[] = {
        {"line", {0, 1, 1}, {{0, 0}, {1, 0.025}, {40, 1}, {80, 2}}},
        {"expon", {1, 1, 2}, {{40, 2}, {80, 4}}},
        {"linseg", {0, 1, 1}, {{0, 0}, {3, 0.075}, {39, 0.975}, {40, 1}, {60, 1}}},
        // The audio form passes the zero-length segment within the period.
        {"linseg", {0, 1, 1, 0, 0.5, 1, 0}, {{40, 0.5}, {41, 0.4875}, {80, 0}, {90, 0}}},
        {"linsegb", {0, 1, 1, 2, 0}, {{40, 1}, {60, 0.5}}},
        {"expseg", {1, 1, 2}, {{40, 2}, {80, 4}}},
        {"expsega", {1, 1, 2}, {{0, 1}, {40, 2}, {80, 4}}},  // per sample
        {"expsegba", {1, 1, 2, 2, 4}, {{20, std::sqrt(2.0)}, {40, 2}, {80, 4}}},
        {"cosseg", {0, 1, 1}, {{20, 0.5}, {36, 1}, {50, 1}}},
    };
    for (const Case &c : cases)
        expect_points(c, 'a');
}

TEST(SegmentEnvelopes, InitErrors)
{
    struct Bad {
        const char *opcode;
        std::vector<MYFLT> args;
        const char *error;
    };
    const Bad cases[] = {
        {"expon", {0, 1, 1}, "INIT: arg1 is zero"},
        {"expon", {1, 1, 0}, "INIT: arg2 is zero"},
        {"expon", {1, 1, -1}, "INIT: unlike signs"},
        {"expseg", {1, 1, 0}, "INIT: ival2 is zero"},
        {"expseg", {0, 1, 1}, "INIT: ival1 is zero"},
        {"expseg", {1, 1, -1}, "INIT: ival2 sign conflict"},
        {"expsega", {1, 1, 2, 1, -2}, "INIT: ival3 sign conflict"},
        {"linsegb", {0, 1, 1, 0.5, 0}, "INIT: Breakpoint 2 not valid"},
        {"expsegb", {1, 1, 2, 0.5, 1}, "INIT: Breakpoint time 0.500000 not valid"},
        {"expsegba", {1, 1, 2, 0.5, 1}, "INIT: Breakpoint time 0.500000 not valid"},
        {"cossegb", {0, 1, 1, 0.5, 0}, "INIT: Breakpoint 0 not valid"},
    };
    for (const Bad &c : cases) {
        Env env;
        Op op(c.opcode, c.args);
        EXPECT_EQ(1, op.init(env.q)) << c.opcode;
        ASSERT_EQ(1u, env.errors.size()) << c.opcode;
        EXPECT_EQ(c.error, env.errors[0]);
    }
}

TEST(SegmentEnvelopes, RunWithoutInitIsAPerformanceError)
{
    struct Uninit {
        const char *opcode;
        char rate;
        const char *error;
    };
    const Uninit cases[] = {
        {"linseg", 'k', "PERF: linseg not initialised (krate)\n"},
        {"linseg", 'a', "PERF: linseg: not initialised (arate)\n"},
        {"expseg", 'k', "PERF: expseg (krate): not initialised"},
        {"expseg", 'a', "PERF: expseg (arate): not initialised"},
        {"expsega", 'a', "PERF: expsega: not initialised (arate)\n"},
        {"cosseg", 'k', "PERF: cosseg not initialised (krate)\n"},
        {"cosseg", 'a', "PERF: cosseg: not initialised (arate)\n"},
    };
    for (const Uninit &c : cases) {
        Env env;
        Op op(c.opcode, {0.5f, 1, 1});
        EXPECT_EQ(1, opstest::run(env.q, c.opcode, c.rate, op.data()));
        ASSERT_EQ(1u, env.errors.size()) << c.opcode;
        EXPECT_EQ(c.error, env.errors[0]);
    }
}

// A first duration of 0 skips the set-up: a fresh instance gives 0, a
// reused one (tied note) goes on with the envelope it had.
TEST(SegmentEnvelopes, SkippedSetUpKeepsTheState)
{
    for (const char *opcode : {"linseg", "expseg", "cosseg", "expsega"}) {
        char rate = opcode[6] == 'a' ? 'a' : 'k';
        Env env;
        Op fresh(opcode, {2, 0, 4});
        ASSERT_EQ(0, fresh.init(env.q));
        for (MYFLT v : fresh.perform(env.q, rate, 3))
            EXPECT_EQ(0.0f, v) << opcode;

        Op tied(opcode, {1, 1, 2});
        ASSERT_EQ(0, tied.init(env.q));
        std::vector<MYFLT> first = tied.perform(env.q, rate, 5);
        tied.args = {7, 0, 9};
        ASSERT_EQ(0, tied.init(env.q));
        std::vector<MYFLT> next = tied.perform(env.q, rate, 1);
        EXPECT_GT(next.front(), first.back()) << opcode;
        EXPECT_LT(next.front(), 2.0f) << opcode;
        EXPECT_TRUE(env.errors.empty()) << opcode;
    }
}

TEST(SegmentEnvelopes, ReinitRewritesTheListInPlace)
{
    Env env;
    Op op("linseg", {0, 1, 1, 1, 0});
    ASSERT_EQ(0, op.init(env.q));
    void *list = op.as<LinsegState>().segments.auxp;
    op.args = {1, 0.5f, 0, 0.5f, 1};
    ASSERT_EQ(0, op.init(env.q));
    EXPECT_EQ(list, op.as<LinsegState>().segments.auxp);
    std::vector<MYFLT> r = op.perform(env.q, 'k', 11);
    EXPECT_NEAR(0.0, r[5], 1e-6);
    EXPECT_NEAR(1.0, r[10], 1e-6);
}

// The last exponential segment never ends, however long the note: the
// curve goes on instead of stepping past the list.
TEST(SegmentEnvelopes, LastExponentialSegmentOutlastsItsCount)
{
    // INT32_MIN: the count of a duration far below zero.
    for (int32_t count : {1, INT32_MIN})
    for (char rate : {'k', 'a'}) {
        const char *opcode = rate == 'k' ? "expseg" : "expsega";
        Env env;
        Op op(opcode, {1, 1, 2});
        ASSERT_EQ(0, op.init(env.q));
        // Both states keep the list the same way.
        ExpSegment *&current = rate == 'k' ? op.as<ExpsegState>().current : op.as<Expseg2State>().current;
        void *list = rate == 'k' ? op.as<ExpsegState>().segments.auxp : op.as<Expseg2State>().segments.auxp;
        current->count = count;  // 1: as after 2^31 periods
        std::vector<MYFLT> r = op.perform(env.q, rate, 6);
        EXPECT_EQ(static_cast<ExpSegment *>(list), current);
        for (size_t i = 1; i < r.size(); i++)
            EXPECT_GT(r[i], r[i - 1]) << opcode << " at " << i;
    }
}

}  // namespace

namespace {

void quiet(QUAREL *, int, const char *, va_list) {}

// However many arguments the segment envelopes admit, an instance keeps
// only the room of the ones its statements have: an orchestra of many
// enveloped voices stays small and is walked through quickly.
TEST(SegmentEnvelopes, InstancesHoldOnlyTheirStatementsArguments)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, quiet);
    const char *orc = "sr = 1000\nksmps = 10\nnchnls = 1\n0dbfs = 1\n"
                      "instr 1\n"
                      "a1 linseg 0, 0.1, 1, 0.1, 0\n"
                      "k1 expseg 1, 0.1, 2\n"
                      "a2 expsega 1, 0.1, 2\n"
                      "a3 cosseg 0, 0.1, 1\n"
                      "a4 linsegr 0, 0.1, 1, 0.1, 0\n"
                      "a5 adsr 0.01, 0.02, 0.5, 0.03\n"
                      "out a1 + a2 + a3 + a4 + a5 + k1\n"
                      "endin\n";
    char a0[] = "test", a1[] = "-n", a2[] = "-d";
    char *argv[] = {a0, a1, a2, nullptr};
    ASSERT_EQ(0, quarelCompileFromStrings(q, orc, "i 1 0 1\ne\n", 3, argv));
    ASSERT_EQ(0, quarelPerformKsmps(q));
    InstrumentInstance *ip = q->activeAnchor ? q->activeAnchor->nxtact : nullptr;
    ASSERT_NE(ip, nullptr);
    int envelopes = 0;
    for (OpcodeInstanceHeader *op = ip->nextPerf; op && op->nextPerf; op = op->nextPerf) {
        const char *name = quarelGetOpcodeName(op);
        if (!name || std::string(name).find("seg") == std::string::npos)
            continue;
        // The next block follows this one's own state and arguments.
        std::ptrdiff_t size = reinterpret_cast<char *>(op->nextPerf) - reinterpret_cast<char *>(op);
        EXPECT_GT(size, 0) << name;
        EXPECT_LT(size, 512) << name;
        envelopes++;
    }
    EXPECT_GE(envelopes, 4);
    quarelDestroy(q);
}

}  // namespace
