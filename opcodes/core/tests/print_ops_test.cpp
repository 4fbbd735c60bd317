// Timing and printing opcodes on hand-built data blocks; printed text is
// captured through the message callback with its attribute.
#include "opcodes/core/tests/ops_fixture.h"
#include "opcodes/core/print_ops.h"
#include "engine/performance/instance.h"
#include "engine/score/score.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using opstest::Block;
using opstest::run;

struct Line {
    // Kept apart from the text so that tests can check which kind of output a message was sent as.
    int attr;
    std::string text;
};

// An engine at kr 10 whose messages are kept with their attributes, and an
// instance of instrument 3 for the opcodes to belong to.
struct Printer : opstest::Engine {
    std::vector<Line> lines;
    InstrumentInstance instance{};

    explicit Printer(float kr = 10.0f) : Engine(4)
    {
        // The three rates must agree: sr is kr times the 4 samples of a period, and onedkr its
        // reciprocal. At kr 10 one period is 0.1 seconds and sr is 40.
        q->kr = kr;
        q->sr = kr * 4;
        q->onedkr = 1.0f / kr;
        // The fraction is deliberate: printk and printk2 must report instrument 3, not 3.7.
        instance.p1 = 3.7f;
        // The callback captures nothing and finds its Printer through the engine. Its buffer must
        // hold at least kPrintTextSize characters, or the overlong output test would measure this
        // cut instead of the opcode's.
        quarelSetMessageCallback(q, [](QUAREL *e, int attr, const char *format, va_list args) {
            char text[9000];
            std::vsnprintf(text, sizeof text, format, args);
            static_cast<Printer *>(of(e))->lines.push_back({attr, text});
        });
    }
    // Advances one control period: the counter first, as the engine does.
    void period()
    {
        // Both counters have to move together: timek counts in kcounter, while the time shown by
        // printk follows currentTimeSamples.
        q->kcounter++;
        q->currentTimeSamples += q->ksmps;
    }
    std::string all() const
    {
        std::string s;
        for (const Line &l : lines)
            s += l.text;
        return s;
    }
};

// prints with a string text and the given values.
std::string prints(const char *text, std::vector<MYFLT> values)
{
    Printer pr;
    Block<PrintsState> b(0, 1 + static_cast<int>(values.size()));
    // Bit 0 declares the first input a string; without it the text pointer would be taken for a
    // number, which prints refuses.
    b.stmt.st.text.inputStringMask = 1;
    std::string buf(text);
    // Strings travel through a MYFLT pointer, so the text is copied to a writable buffer that
    // lives until the opcode has run.
    buf.resize(buf.size() + 1);
    b.s.text = reinterpret_cast<MYFLT *>(buf.data());
    for (size_t i = 0; i < values.size(); i++)
        b.s.values[i] = &values[i];
    EXPECT_EQ(0, run(pr.q, "prints", 'i', b.data())) << text;
    // One call gives one message, however many line ends the text holds.
    EXPECT_EQ(1u, pr.lines.size()) << text;
    for (const Line &l : pr.lines)
        EXPECT_EQ(QLMSG_ORCH, l.attr);
    return pr.all();
}

TEST(Prints, CpspchValueAsOrchestraOutput)
{
    Printer pr;
    MYFLT pch = 8.09f, cps = 0;
    Block<quarel::UnaryState> conv(1, 1);
    conv.s.r = &cps;
    conv.s.a = &pch;
    ASSERT_EQ(0, run(pr.q, "cpspch.i", 'i', conv.data()));
    EXPECT_EQ("A4 is 440.00 Hz\n", prints("A4 is %.2f Hz\\n", {cps}));
}

TEST(Prints, EscapesAndConversions)
{
    struct Case {
        const char *text;
        std::vector<MYFLT> values;
        const char *out;
    };
    // Escapes are resolved first, then the result is formatted. In "50%% done" the first step
    // leaves "50% done", where "% d" is a conversion with a space flag: 3 prints as " 3", followed
    // by "one". Integers are rounded, so 3.6 gives 4 and -2.5 gives -2, and %hd keeps 16 bits, so
    // 65537 gives 1.
    const Case cases[] = {
        {"%d and %d", {7}, "7 and 7"},            // the last value is used again
        {"%d", {}, "0"},                          // no value: 0
        {"plain ~~ ^^ text", {}, "plain ~ ^ text"},
        {"a^b~c", {}, "a\033b\033[c"},
        {"\\t\\N\\x\\\\%n%T%R%!", {}, "\t\nx\\\n\t\r;"},
        {"ab\\", {}, "ab"},                       // a trailing backslash ends the text
        {"50%% done", {3}, "50 3one"},            // %% leaves one %, which converts
        {"[%5.1f|%x|%c]", {2.5f, 255, 65}, "[  2.5|ff|A]"},
        {"%ld %hd %i", {3.6f, 65537, -2.5f}, "4 1 -2"},
        {"%lf", {3.25f}, "3.250000"},
        // NaN prints as 0, magnitudes beyond long as its ends.
        {"%d %ld %ld", {NAN, 1e30f, -INFINITY}, "0 9223372036854775807 -9223372036854775808"},
        // Conversions that would take the value for an address stay as text.
        {"%s and %p", {1}, "%s and %p"},
        {"%%n", {1}, "%n"},
        {"100%", {1}, "100%"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.out, prints(c.text, c.values)) << c.text;
}

TEST(Prints, OverlongOutputStaysInItsBuffer)
{
    std::string text(9000, 'x');
    EXPECT_EQ(quarel::kPrintTextSize - 1, prints(text.c_str(), {}).size());
    // Two fields of 8000 are cut as a whole line, not each on its own. One place is kept for the
    // terminator.
    EXPECT_EQ(quarel::kPrintTextSize - 1, prints("%8000d%8000d", {1}).size());

    // The formatter itself: a field wider than the line is cut at its end.
    std::vector<char> out(quarel::kPrintTextSize + 64, '#');
    MYFLT v = 1;
    MYFLT *values[] = {&v};
    // Called directly because the test has to look behind the end of the buffer: the '#' fill
    // there must survive.
    sprints(out.data(), "ab%99999.3f", values, 1);
    EXPECT_EQ(quarel::kPrintTextSize - 1, std::strlen(out.data()));
    EXPECT_EQ('#', out[quarel::kPrintTextSize]);
}

struct PrintkCase {
    float interval;
    float kr;
    int periods;
    // Control periods counted from 0, in which a line is expected.
    std::vector<int> printedAt;
};

TEST(Printk, PrintsWhenANewIntervalBegins)
{
    // At kr 10 an interval of 0.25 is 2.5 periods. Its boundaries fall at 2.5, 5 and 7.5, and the
    // line appears in the first period at or after each: 3, 5 and 8.
    const PrintkCase cases[] = {
        {0.0f, 10, 4, {0, 1, 2, 3, 4}},  // every period
        {1.0f, 100, 250, {0, 100, 200}},
        {0.25f, 10, 8, {0, 3, 5, 8}},  // interval boundaries between periods
    };
    for (const PrintkCase &c : cases) {
        Printer pr(c.kr);
        MYFLT interval = c.interval, value = 0.5f, spaces = 0;
        Block<PrintkState> b(0, 3);
        b.s.h.instance = &pr.instance;
        b.s.interval = &interval;
        b.s.value = &value;
        b.s.spaces = &spaces;
        ASSERT_EQ(0, run(pr.q, "printk", 'i', b.data()));
        std::vector<int> at;
        // The pass runs before the clock moves, so n is the period just performed. The range
        // includes the last one, giving periods + 1 passes.
        for (int n = 0; n <= c.periods; n++) {
            size_t before = pr.lines.size();
            ASSERT_EQ(0, run(pr.q, "printk", 'k', b.data()));
            if (pr.lines.size() > before)
                at.push_back(n);
            pr.period();
        }
        std::vector<int> expected = c.printedAt;
        EXPECT_EQ(expected, at) << "interval " << c.interval << " kr " << c.kr;
        EXPECT_EQ(" i   3 time     0.00000:     0.50000\n", pr.lines.front().text);
        EXPECT_EQ(QLMSG_ORCH, pr.lines.front().attr);
    }
}

TEST(Printk, SpacesAreLimitedTo120)
{
    Printer pr;
    MYFLT interval = 1, value = -2, spaces = 200;
    Block<PrintkState> b(0, 3);
    b.s.interval = &interval;
    b.s.value = &value;
    b.s.spaces = &spaces;
    // At sr 40 these 60 samples are the 1.5 seconds in the expected line. No instance is attached
    // to the block, so the instrument prints as 0.
    pr.q->currentTimeSamples = 60;
    ASSERT_EQ(0, run(pr.q, "printk", 'i', b.data()));
    ASSERT_EQ(0, run(pr.q, "printk", 'k', b.data()));
    EXPECT_EQ(" i   0 time     1.50000: " + std::string(120, ' ') + "   -2.00000\n", pr.all());
}

TEST(Printks, FormatsAtIntervalsFromTheEventString)
{
    Printer pr;
    auto event = std::make_unique<EventBlock>();
    char text[] = "k=%3.1f\\n";
    event->stringArgument = text;
    pr.q->currentEvent = event.get();
    // The marker in the text argument sends the opcode to the current event for its string. An
    // interval of 0.2 is two periods at kr 10, so of the values 1.5, 2.5, 3.5 and 4.5 the first
    // and third are printed.
    MYFLT marker = static_cast<MYFLT>(STRING_ARG_MARKER), interval = 0.2f, k = 1.5f;
    Block<PrintksState> b(0, 3);
    b.s.text = &marker;
    b.s.interval = &interval;
    b.s.values[0] = &k;
    ASSERT_EQ(0, run(pr.q, "printks", 'i', b.data()));
    for (int n = 0; n < 4; n++) {
        ASSERT_EQ(0, run(pr.q, "printks", 'k', b.data()));
        pr.period();
        k += 1;
    }
    EXPECT_EQ("k=1.5\nk=3.5\n", pr.all());
}

TEST(Printks, TextMustBeAString)
{
    Printer pr;
    MYFLT number = 5, interval = 1;
    for (const char *opcode : {"printks", "prints"}) {
        Block<PrintksState> b(0, 2);
        b.s.text = &number;
        b.s.interval = &interval;
        pr.errors.clear();
        // A failing init returns the engine's running error count, so the second opcode returns
        // one more than the first. Both report under the name printks.
        int expected = pr.errorCount + 1;
        EXPECT_EQ(expected, run(pr.q, opcode, 'i', b.data()));
        ASSERT_EQ(1u, pr.errors.size());
        EXPECT_EQ("INIT: printks param 1 was not a \"quoted string\"", pr.errors[0]);
    }
    // The string marker without an event string is no text either.
    MYFLT marker = static_cast<MYFLT>(STRING_ARG_MARKER);
    Block<PrintsState> b(0, 1);
    b.s.text = &marker;
    pr.errors.clear();
    EXPECT_NE(0, run(pr.q, "prints", 'i', b.data()));
    EXPECT_EQ(1u, pr.errors.size());
    EXPECT_TRUE(pr.lines.empty());
}

TEST(Printk, RunWithoutInitIsAPerformanceError)
{
    Printer pr;
    MYFLT one = 1;
    Block<PrintkState> k(0, 3);
    k.s.interval = k.s.value = k.s.spaces = &one;
    // This block gets no argument pointers, so the pass has to refuse before it reads any of them.
    // The results 1 and 2 are again the running error count.
    Block<PrintksState> ks(0, 2);
    EXPECT_EQ(1, run(pr.q, "printk", 'k', k.data()));
    EXPECT_EQ(2, run(pr.q, "printks", 'k', ks.data()));
    EXPECT_EQ((std::vector<std::string>{"PERF: printk not initialised", "PERF: printks not initialised"}),
              pr.errors);
    EXPECT_TRUE(pr.lines.empty());
}

TEST(Printk2, PrintsFirstThenOnlyOnChange)
{
    Printer pr;
    MYFLT value = 1, spaces = 2;
    Block<Printk2State> b(0, 2);
    b.s.h.instance = &pr.instance;
    b.s.value = &value;
    b.s.spaces = &spaces;
    ASSERT_EQ(0, run(pr.q, "printk2", 'i', b.data()));
    // The comparison is with the last printed value only, so the final 1 is printed again although
    // it appeared before.
    for (MYFLT v : {1.0f, 1.0f, 2.0f, 2.0f, 1.0f}) {
        value = v;
        ASSERT_EQ(0, run(pr.q, "printk2", 'k', b.data()));
    }
    EXPECT_EQ(" i3       1.00000\n i3       2.00000\n i3       1.00000\n", pr.all());
}

TEST(Timing, CountersAndSeconds)
{
    Printer pr;  // kr 10
    MYFLT out = -1;
    Block<TimeState> t(1, 0);
    t.s.out = &out;
    // 25 periods at kr 10 are the 2.5 seconds expected from times.
    pr.q->kcounter = 25;
    ASSERT_EQ(0, run(pr.q, "timek.i", 'i', t.data()));
    EXPECT_EQ(25.0f, out);
    ASSERT_EQ(0, run(pr.q, "times.k", 'k', t.data()));
    EXPECT_FLOAT_EQ(2.5f, out);

    for (const char *opcode : {"timeinstk", "timeinsts"}) {
        Block<InstimState> b(1, 0);
        b.s.out = &out;
        // The instrument clocks count from their init pass, not from the start of the performance:
        // 41 - 40 is one period, or 0.1 seconds.
        pr.q->kcounter = 40;
        ASSERT_EQ(0, run(pr.q, opcode, 'i', b.data()));
        EXPECT_EQ(0.0f, out) << opcode;
        pr.period();
        ASSERT_EQ(0, run(pr.q, opcode, 'k', b.data()));
        // The letter at index 8 tells timeinstk from timeinsts, and so periods from seconds.
        EXPECT_FLOAT_EQ(opcode[8] == 'k' ? 1.0f : 0.1f, out) << opcode;
    }
}

TEST(Timing, PeakHoldsTheLargestMagnitude)
{
    Printer pr;
    MYFLT peak = 0, in = 0;
    Block<PeakState> k(1, 1);
    k.s.out = &peak;
    k.s.in = &in;
    // The largest magnitude comes from a negative value and must outlast the smaller one after it.
    for (MYFLT v : {0.25f, -0.75f, 0.5f}) {
        in = v;
        ASSERT_EQ(0, run(pr.q, "peak.k", 'k', k.data()));
    }
    EXPECT_EQ(0.75f, peak);

    MYFLT apeak = 0;
    MYFLT sine[4];
    Block<PeakState> a(1, 1, 1);
    a.s.out = &apeak;
    a.s.in = sine;
    // The sine takes 16 samples per cycle, or four periods, and reaches exactly 0.5 at sample 4.
    // The peak therefore has to be held across passes and not just within one block.
    for (int period = 0; period < 10; period++) {
        for (int i = 0; i < 4; i++)
            sine[i] = 0.5f * std::sin(2 * M_PI * (period * 4 + i) / 16.0);
        ASSERT_EQ(0, run(pr.q, "peak.a", 'a', a.data()));
    }
    EXPECT_FLOAT_EQ(0.5f, apeak);
}

}  // namespace
