// P-field access on hand-built events: p-fields past the event's inline
// array, notes started without an event, strings too long for a variable.
#include "opcodes/filters/tests/effects_fixture.h"
#include "engine/score/score.h"

#include <memory>

namespace {

using namespace filtertest;

// Output buffers of 64 floats hold a string variable of 256 bytes.
constexpr int kKsmps = 64;

struct Env : effectstest::Env {
    std::unique_ptr<EventBlock> event = std::make_unique<EventBlock>();
    std::vector<MYFLT> overflow;

    // An event with p-fields 1..count of value 100 + n, past PMAX in the
    // overflow array.
    explicit Env(int count) : effectstest::Env(8000, kKsmps)
    {
        q->strVarMaxLen = 256;
        event->pfieldCount = static_cast<int16_t>(count);
        for (int n = 1; n <= count && n <= PMAX; n++)
            event->p[n] = static_cast<MYFLT>(100 + n);
        if (count > PMAX) {
            overflow.push_back(static_cast<MYFLT>(count - PMAX));
            for (int n = PMAX + 1; n <= count; n++)
                overflow.push_back(static_cast<MYFLT>(100 + n));
            event->overflow = overflow.data();
        }
        q->currentEvent = event.get();
    }
    ~Env() { q->currentEvent = nullptr; }
};

MYFLT pindex(Env &e, MYFLT index)
{
    Op op(e, "pindex", 1, {k(index)});
    op.out[0][0] = -1;
    EXPECT_EQ(0, op.init());
    return op.out[0][0];
}

TEST(Pfields, IndexReadsInlineAndOverflowFields)
{
    Env e(PMAX + 5);
    struct Case {
        MYFLT index, value;
    } cases[] = {{1, 101},          {4.9f, 104},         {PMAX, 100 + PMAX}, {PMAX + 1, 101 + PMAX},
                 {PMAX + 5, 105 + PMAX}, {PMAX + 6, 0}, {0, 0},             {-3, 0},
                 {std::nanf(""), 0},     {1e30f, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.value, pindex(e, c.index)) << c.index;
    Op count(e, "pcount", 1, {});
    ASSERT_EQ(0, count.init());
    EXPECT_EQ(static_cast<MYFLT>(PMAX + 5), count.out[0][0]);
}

TEST(Pfields, AssignRunsAcrossTheOverflowArray)
{
    Env e(PMAX + 2);
    Op op(e, "passign", 4, {k(PMAX - 1)});
    ASSERT_EQ(0, op.init());
    // p1997 .. p2000: two inline, two in the overflow array.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(static_cast<MYFLT>(100 + PMAX - 1 + i), op.out[static_cast<size_t>(i)][0]) << i;
}

TEST(Pfields, WithoutAnEventNothingIsRead)
{
    Env e(5);
    e.q->currentEvent = nullptr;
    Op count(e, "pcount", 1, {});
    count.out[0][0] = -1;
    ASSERT_EQ(0, count.init());
    EXPECT_EQ(0.0f, count.out[0][0]);
    EXPECT_EQ(0.0f, pindex(e, 1));
    Op assign(e, "passign", 3, {k(1)});
    for (auto &o : assign.out)
        o[0] = -1;
    ASSERT_EQ(0, assign.init());
    for (auto &o : assign.out)
        EXPECT_EQ(-1.0f, o[0]);
    EXPECT_EQ(std::string::npos, e.messages.find("More arguments")) << e.messages;
}

TEST(Pfields, StringsOfTheEvent)
{
    struct Case {
        std::string text;
        bool withString;
        int error;  // expected init result is non-zero
    } cases[] = {{"short", true, 0}, {std::string(256, 'x'), true, 1}, {std::string(255, 'y'), true, 0},
                 {"", false, 0}};
    for (const Case &c : cases) {
        Env e(5);
        std::string text = c.text;
        e.event->stringArgument = c.withString ? text.data() : nullptr;
        // Outputs 2 and 3 are strings: the first receives the event's
        // string, the second an empty one.
        Op op(e, "passign", 4, {k(1)});
        op.stmt.st.text.outputStringMask = 0b0110;
        for (auto &o : op.out)
            std::memset(o.data(), 'z', o.size() * sizeof(MYFLT));
        const int r = op.init();
        if (c.error) {
            EXPECT_NE(0, r);
            ASSERT_EQ(1u, e.errors.size());
            EXPECT_EQ("INIT: buffer overflow in passign", e.errors[0]);
            continue;
        }
        ASSERT_EQ(0, r);
        EXPECT_EQ(101.0f, op.out[0][0]);
        EXPECT_EQ(c.withString ? c.text : "", reinterpret_cast<const char *>(op.out[1].data()));
        EXPECT_STREQ("", reinterpret_cast<const char *>(op.out[2].data()));
        EXPECT_EQ(104.0f, op.out[3][0]);
    }
}

}  // namespace
