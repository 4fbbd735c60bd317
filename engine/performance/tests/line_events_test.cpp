// Line events: the line parser, the buffer fed by the host, the "-L"
// devices (a file, a command, standard input) and the event opcodes. The
// real-time queue and the GEN call are replaced by recorders, so each test
// sees exactly the events the lines produced.
#include "engine/performance/tests/load_fixture.h"
#include "engine/performance/line_events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Holds its own copy of an event, so it stays valid whatever happens to the block it came from.
// The p-fields move down by one: p[0] here is p1.
struct Queued {
    char opcode;
    std::vector<MYFLT> p;  // p1 .. pcount
    std::string text;      // string argument
    int64_t offset;
};

struct Recorder {
    std::vector<Queued> events;
    std::vector<Queued> tables;
    std::vector<QuarelSenseEventRoutine> readers;
    std::string messages;
};
// The replaced hooks receive no pointer to a recorder, so they find it here. Only one recorder can
// be in use at a time, and it must be set before a hook is called.
Recorder *rec = nullptr;

// Copies p[1] to p[pfieldCount] and turns a null string argument into an empty text. The result 0
// reports success, so the caller carries on as if the event had been queued.
int record_event(QUAREL *, const EventBlock *e, int64_t offset)
{
    Queued r{e->opcode, {}, e->stringArgument ? e->stringArgument : "", offset};
    for (int i = 1; i <= e->pfieldCount; i++)
        r.p.push_back(e->p[i]);
    rec->events.push_back(r);
    return 0;
}

// Builds no table and leaves the output pointer untouched; callers see only the success result.
int record_table(QUAREL *, FunctionTable **, EventBlock *e, int)
{
    Queued r{e->opcode, {}, "", 0};
    for (int i = 1; i <= e->pfieldCount; i++)
        r.p.push_back(e->p[i]);
    rec->tables.push_back(r);
    return 0;
}

// The routine is noted but not registered with the engine, so the tests call senseLineEvents
// themselves and decide when a period's reading takes place.
int record_reader(QUAREL *, QuarelSenseEventRoutine routine, void *)
{
    rec->readers.push_back(routine);
    return 0;
}

// Text is appended, because one report may be printed in several pieces and the tests search the
// joined result. A single piece is cut at 16383 characters.
void record_message(QUAREL *, int, const char *format, va_list args)
{
    char buf[16384];
    std::vsnprintf(buf, sizeof buf, format, args);
    rec->messages += buf;
}

// The recorder is kept by address and must outlive its use by the hooks.
void install_recorders(QUAREL *q, Recorder &r)
{
    rec = &r;
    q->insert_score_event_at_sample = record_event;
    q->hfgens = record_table;
    q->quarelRegisterSenseEventCallback = record_reader;
    quarelSetMessageCallback(q, record_message);
}

// A bare engine whose line events land in the recorder.
struct LineEngine {
    QUAREL *q;
    Recorder r;
    LineEngine()
    {
        q = quarelCreate(nullptr);
        install_recorders(q, r);
        // A time other than zero lets the tests tell a real time stamp from an offset that was
        // left at its default.
        q->currentTimeSamples = 4410;
    }
    ~LineEngine()
    {
        // The recorder is cleared last, because a message printed while closing or destroying
        // still goes through record_message, which follows rec.
        RTclose(q);
        quarelDestroy(q);
        rec = nullptr;
    }
    // Hands the text in and runs one period's reading.
    void feed(const std::string &text)
    {
        quarelInputMessage(q, text.c_str());
        senseLineEvents(q, nullptr);
    }
    int open(const char *device)
    {
        q->engineOptions.lineEvents = 1;
        // The option holds the caller's pointer, not a copy, so the device text must stay alive
        // while the engine may read it.
        q->engineOptions.lineEventsDevice = const_cast<char *>(device);
        // The guard turns a fatal error in RTLineset into a return value of -1. The 0 is reached
        // only when the device was opened.
        return quarel::apiGuard(q, [&] {
            RTLineset(q);
            return 0;
        });
    }
};

struct ParseCase {
    const char *lines;     // fed in one message
    const char *expected;  // queued events as "i:1,0,2 ..." ; "" none
    const char *message;   // expected error text, or null for none
};

// Joins events with spaces, so two of them read "i:1,0,2 i:1,1,2", and one without p-fields is
// just "e:". Numbers are printed with %g to six significant digits, which is why the large p1 of a
// named instrument appears rounded in the expected texts.
std::string describe(const std::vector<Queued> &events)
{
    std::string s;
    for (const Queued &e : events) {
        if (!s.empty())
            s += ' ';
        s += e.opcode;
        s += ':';
        for (size_t i = 0; i < e.p.size(); i++) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%g", i ? "," : "", static_cast<double>(e.p[i]));
            s += buf;
        }
        if (!e.text.empty())
            s += "\"" + e.text + "\"";
    }
    return s;
}

// A dot takes the same p-field of the previous event: after "i1 0 2", "i . 1 ." gives 1,1,2. It
// fails with no earlier line, past the earlier line's last p-field, or after a different opcode.
// In the scoreline errors the caret stands under the refused character, so for "i1 0 2\r" it
// follows six spaces. 1e39 is refused because it exceeds the range of a float.
const ParseCase kParseCases[] = {
    {"i1 0 2\n", "i:1,0,2", nullptr},
    {"  i 1 0 2 440\n", "i:1,0,2,440", nullptr},
    {"i1 0 2\ni . 1 .\n", "i:1,0,2 i:1,1,2", nullptr},
    {"i . 1 .\n", "", "dot carry has no reference"},
    {"i1 0 2\ni . 1 . .\n", "i:1,0,2", "dot carry has no reference"},
    {"i1 0 2\nf . 0 2\n", "i:1,0,2", "dot carry has no reference"},
    {"i1 .5 2\n", "i:1,0.5,2", nullptr},
    {"i1 1e-1 2.5e0\n", "i:1,0.1,2.5", nullptr},
    {"e\n", "e:", nullptr},
    {"f -1\n", "f:-1", nullptr},
    {"f 1 0 16 10 1\n", "f:1,0,16,10,1", nullptr},
    {"\n\t \n", "", nullptr},
    {"i1 0\n", "", "too few pfields"},
    {"f\n", "", "too few pfields"},
    {"i1 -1 2\n", "", "-L with negative p2 illegal"},
    {"x 1 0 2\n", "", "unknown opcode x"},
    {"i1 0 2\r\n", "", "illegal RT scoreline:\ni1 0 2\r\n      ^"},
    {"i1 0 + 3\n", "", "illegal RT scoreline:\ni1 0 + 3\n     ^"},
    {"i1 0 2,3\n", "", "illegal RT scoreline"},
    {"i1 +inf 2\n", "", "illegal RT scoreline"},
    {"i1 0 -nan\n", "", "illegal RT scoreline"},
    {"i1 0 1e39\n", "", "illegal RT scoreline"},
    {"i \"voice\" 0 2\n", "i:3.94547e+06,0,2\"voice\"", nullptr},
    {"i \"a\" 0 \"b\"\n", "", "multiple string p-fields"},
    {"i \"voice 0 2\n", "", "unmatched quotes"},
    {"i \"v\" 0 2\ni . 1 2\n", "i:3.94547e+06,0,2\"v\"", "cannot carry string p-field"},
    // A bad line does not become the carry reference.
    {"i1 0 2\ni2 -1 3\ni . 4 .\n", "i:1,0,2 i:1,4,2", "-L with negative p2 illegal"},
    {"i1 0 2\nq 1 0 0\na 0 0 3\n", "i:1,0,2 q:1,0,0 a:0,0,3", nullptr},
};

TEST(LineEvents, ParserQueuesValidLinesAndReportsBadOnes)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.lines);
        // Each row gets a new engine, so no carry reference or message leaks in from the row
        // before.
        LineEngine e;
        e.feed(c.lines);
        EXPECT_EQ(describe(e.r.events), c.expected);
        // The message is searched as a substring, so a row may give only its telling part. A row
        // without one must print nothing at all.
        if (c.message)
            EXPECT_NE(e.r.messages.find(c.message), std::string::npos) << e.r.messages;
        else
            EXPECT_EQ(e.r.messages, "");
        // Every event is timed from the moment it was read.
        for (const Queued &q : e.r.events)
            EXPECT_EQ(q.offset, 4410);
    }
}

TEST(LineEvents, StringPfieldOf199CharactersIsTheLongest)
{
    LineEngine e;
    std::string s199(199, 'x');
    // The first name has exactly 199 characters and passes unchanged. The second has 200, and its
    // line is dropped rather than queued with a shortened name.
    e.feed("i \"" + s199 + "\" 0 1\ni \"" + s199 + "y\" 0 1\n");
    ASSERT_EQ(e.r.events.size(), 1u);
    EXPECT_EQ(e.r.events[0].text, s199);
    EXPECT_NE(e.r.messages.find("string p-field is too long"), std::string::npos);
}

TEST(LineEvents, AtMost1998PfieldsPerLine)
{
    LineEngine e;
    std::string line = "i1 0 1";
    // The line already holds p1 to p3, so counting starts at 4. From there each value equals its
    // own index, and the last one must therefore be PMAX.
    for (int i = 4; i <= PMAX; i++)
        line += " " + std::to_string(i);
    e.feed(line + "\n");
    ASSERT_EQ(e.r.events.size(), 1u);
    EXPECT_EQ(e.r.events[0].p.size(), static_cast<size_t>(PMAX));
    EXPECT_EQ(e.r.events[0].p.back(), PMAX);
    EXPECT_EQ(e.r.messages, "");

    // Two values too many do not cost the event: it is queued with its first 1998 p-fields, and
    // the rest are reported and left out.
    e.feed(line + " 1999 2000\n");
    ASSERT_EQ(e.r.events.size(), 2u);
    EXPECT_EQ(e.r.events[1].p.size(), static_cast<size_t>(PMAX));
    EXPECT_NE(e.r.messages.find("too many pfields"), std::string::npos);
}

TEST(LineEvents, HostTextIsBufferedUntilTheNextPeriod)
{
    LineEngine e;
    quarelInputMessage(e.q, "i1 0 1");  // no newline: still one whole line
    quarelInputMessage(e.q, "i2 0 1\ni3 0 1\n");
    quarelInputMessage(e.q, "");
    EXPECT_TRUE(e.r.events.empty());
    // Host text needs no device, so the descriptor stays at -1.
    EXPECT_EQ(e.q->Linefd, -1);
    // Three messages register the reader once. A second registration would have the same buffer
    // read twice in each period.
    ASSERT_EQ(e.r.readers.size(), 1u);
    EXPECT_EQ(e.r.readers[0], senseLineEvents);
    senseLineEvents(e.q, nullptr);
    EXPECT_EQ(describe(e.r.events), "i:1,0,1 i:2,0,1 i:3,0,1");
    // A second reading adds nothing, because lines are used up when they are parsed.
    senseLineEvents(e.q, nullptr);
    EXPECT_EQ(e.r.events.size(), 3u);
}

TEST(LineEvents, TextThatWouldFillTheBufferIsDroppedWhole)
{
    LineEngine e;
    // Five characters short of the buffer size, this line leaves too little room for the seven of
    // "i1 0 1\n". The trailing blanks are ignored, so it still parses as a plain "e".
    std::string big(kLineBufferSize - 5, ' ');
    big[0] = 'e';
    quarelInputMessage(e.q, big.c_str());  // one line, nearly the whole buffer
    quarelInputMessage(e.q, "i1 0 1\n");   // does not fit behind it
    EXPECT_NE(e.r.messages.find("LineBuffer Overflow - Input Data has been Lost"),
              std::string::npos);
    senseLineEvents(e.q, nullptr);
    // Nothing of the second message was kept, not even the part that would have fitted, so no
    // broken line reaches the parser.
    EXPECT_EQ(describe(e.r.events), "e:");
    // The buffer is free again.
    e.r.messages.clear();
    e.feed("i1 0 1\n");
    EXPECT_EQ(describe(e.r.events), "e: i:1,0,1");
    EXPECT_EQ(e.r.messages, "");
}

// Creates the file and returns its name; the caller has to remove it.
std::string temp_file(const std::string &text)
{
    // This must be a writable array, since mkstemp replaces the X characters in place.
    char name[] = "/tmp/quarel_lines_XXXXXX";
    int fd = mkstemp(name);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // string.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return name;
}

TEST(LineEvents, FileDeviceIsReadWholeInTheFirstPeriod)
{
    std::string lines;
    for (int i = 1; i <= 3000; i++)
        lines += "i1 " + std::to_string(i) + " 1\n";  // more than one buffer's worth
    // The text without a newline stays unqueued, which is why 3000 events are expected below and
    // not 3001.
    std::string name = temp_file(lines + "i2 0 1");  // last line unfinished
    LineEngine e;
    ASSERT_EQ(e.open(name.c_str()), 0) << e.r.messages;
    EXPECT_NE(e.r.messages.find("stdmode = 00000000 Linefd = "), std::string::npos);
    ASSERT_EQ(e.r.readers.size(), 1u);
    // The number is saved because it is needed after RTclose, to check that this very descriptor
    // was closed.
    int fd = e.q->Linefd;
    EXPECT_GT(fd, 2);
    senseLineEvents(e.q, nullptr);
    ASSERT_EQ(e.r.events.size(), 3000u);
    // p2 is the line's own number, so the value 3000 in the last event shows that the lines
    // arrived in order.
    EXPECT_EQ(e.r.events[2999].p[1], 3000);
    // The destructor calls RTclose again, so closing must also work when nothing is open any more.
    RTclose(e.q);
    EXPECT_EQ(e.q->lineEventState, nullptr);
    EXPECT_EQ(e.q->engineOptions.lineEvents, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    std::remove(name.c_str());
}

TEST(LineEvents, LineLongerThanTheBufferIsDroppedAndReadingGoesOn)
{
    // These are the longest line that fits, the shortest that does not, and one that spans several
    // buffers.
    for (size_t length : {size_t(kLineBufferSize) - 1, size_t(kLineBufferSize), size_t(100000)}) {
        SCOPED_TRACE(length);
        // "i3 0 1" has six characters, so the padding brings the line to exactly the wanted
        // length, newline not counted.
        std::string lineText = "i3 0 1" + std::string(length - 6, ' ');
        std::string name = temp_file("i1 0 1\n" + lineText + "\ni2 0 1\n");
        LineEngine e;
        ASSERT_EQ(e.open(name.c_str()), 0) << e.r.messages;
        senseLineEvents(e.q, nullptr);
        bool fits = length < size_t(kLineBufferSize);
        EXPECT_EQ(describe(e.r.events), fits ? "i:1,0,1 i:3,0,1 i:2,0,1" : "i:1,0,1 i:2,0,1");
        // Compares two truth values: the message must appear when the line is too long and must be
        // absent when it fits.
        EXPECT_EQ(e.r.messages.find("longer than 32767 characters, dropped") != std::string::npos,
                  !fits)
            << e.r.messages;
        std::remove(name.c_str());
    }
}

TEST(LineEvents, MissingFileIsFatal)
{
    LineEngine e;
    EXPECT_EQ(e.open("/nonexistent/quarel/lines"), -1);
    EXPECT_NE(e.r.messages.find("Cannot open /nonexistent/quarel/lines"), std::string::npos);
    EXPECT_EQ(e.q->lineEventState, nullptr);
    // No reader may be registered after a failed open, as it would run each period without any
    // state to read from.
    EXPECT_TRUE(e.r.readers.empty());
}

TEST(LineEvents, CommandDeviceRunsWithoutAShell)
{
    // The program receives two arguments: the format in single quotes and the text in double
    // quotes. It prints a valid line and then "i2 0 2; echo i9 0 $HOME", which the parser refuses
    // at the semicolon. The unexpanded $HOME in that message shows that no shell was involved.
    LineEngine e;
    // Quoting groups words; ';' and '$' reach the program as they stand.
    ASSERT_EQ(e.open("|printf 'i1 0 1\\ni2 0 %s\\n' \"2; echo i9 0 $HOME\""), 0)
        << e.r.messages;
    EXPECT_GT(e.q->linePipe, 0);
    senseLineEvents(e.q, nullptr);
    EXPECT_EQ(describe(e.r.events), "i:1,0,1");
    EXPECT_NE(e.r.messages.find("illegal RT scoreline:\ni2 0 2; echo i9 0 $HOME"),
              std::string::npos)
        << e.r.messages;
    RTclose(e.q);
    EXPECT_EQ(e.q->linePipe, 0);
}

TEST(LineEvents, CommandThatCannotStartIsFatal)
{
    // Three ways to fail: a program that does not exist, an empty command, and a quote that is
    // never closed.
    for (const char *device : {"|quarel-no-such-program 1 2", "|", "|printf 'open"}) {
        SCOPED_TRACE(device);
        LineEngine e;
        EXPECT_EQ(e.open(device), -1);
        EXPECT_NE(e.r.messages.find(std::string("Cannot open ") + device), std::string::npos)
            << e.r.messages;
        EXPECT_EQ(e.q->lineEventState, nullptr);
    }
}

TEST(LineEvents, StandardInputIsReadWithoutBlocking)
{
    // The real standard input is kept aside, since dup2 below puts the pipe's read end in its
    // place.
    int saved = dup(STDIN_FILENO);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
    {
        // The engine lives in an inner scope so that its destructor, which closes the device, runs
        // before the real standard input is put back.
        LineEngine e;
        ASSERT_EQ(e.open("stdin"), 0) << e.r.messages;
        EXPECT_EQ(e.q->Linefd, STDIN_FILENO);
        EXPECT_TRUE(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK);
        senseLineEvents(e.q, nullptr);  // nothing there: returns at once
        // Eleven bytes are one whole line of seven and the first four characters of the next. Only
        // the whole line may be queued; the rest has to wait in the buffer.
        ASSERT_EQ(write(fds[1], "i1 0 1\ni2 0", 11), 11);
        senseLineEvents(e.q, nullptr);
        EXPECT_EQ(describe(e.r.events), "i:1,0,1");
        ASSERT_EQ(write(fds[1], " 1\n", 3), 3);  // the half line is completed
        senseLineEvents(e.q, nullptr);
        EXPECT_EQ(describe(e.r.events), "i:1,0,1 i:2,0,1");
        RTclose(e.q);
        // The flag belongs to the open file, not to the descriptor, so leaving it set would affect
        // everything else that shares this input.
        EXPECT_FALSE(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK);
        // Unlike a file device, descriptor 0 was not opened by the engine and must survive
        // RTclose.
        EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);  // stays open
    }
    close(fds[1]);
    dup2(saved, STDIN_FILENO);
    close(saved);
}

// ---- event and event_i ----

struct EventEngine : perf_test::Engine {
    Recorder r;
    EventEngine()
    {
        int n = 0;
        // The row table ends with a null name, and the opcode call needs the count without that
        // last row.
        while (line_event_rows[n].name)
            n++;
        EXPECT_EQ(quarelAppendOpcodes(q, line_event_rows, n), 0);
    }
    // Called after start(), so the engine starts up with its own queue and table routines.
    // Messages are not redirected here and are still found in the base engine's text.
    void record()
    {
        rec = &r;
        q->insert_score_event_at_sample = record_event;
        q->hfgens = record_table;
    }
    ~EventEngine() { rec = nullptr; }
};

TEST(EventOpcodes, EventIQueuesOrBuildsTablesAtOnce)
{
    EventEngine e;
    e.start(R"(
instr 1
 event_i "i", 2, 0.5, 1, 440
 event_i "i", "voice", 0, 1
 event_i "f", 1, 0, 16, 10, 1
 event_i "f", 2, 1, 16, 10, 1
endin
instr 2
endin
instr voice
endin
)");
    e.record();
    e.q->currentTimeSamples = 441;
    ASSERT_EQ(e.note({1, 0, -1}), 0) << e.messages;
    // Of the two "f" events, the one with p2 = 0 is missing here because its table is built at
    // once; the one with p2 = 1 has to wait in the queue.
    EXPECT_EQ(describe(e.r.events), "i:2,0.5,1,440 i:3.94547e+06,0,1\"voice\" f:2,1,16,10,1");
    for (const Queued &q : e.r.events)
        EXPECT_EQ(q.offset, 441);
    EXPECT_EQ(describe(e.r.tables), "f:1,0,16,10,1");
}

TEST(EventOpcodes, EventQueuesEveryPeriodAndRefusesBadLetters)
{
    EventEngine e;
    e.start(R"(
instr 1
 event "i", 2, 0, 1
endin
instr 2
endin
instr 3
 event "x", 2, 0, 1
endin
instr 4
 event "f", "voice", 0, 1
endin
)");
    e.record();
    ASSERT_EQ(e.note({1, 0, -1}), 0) << e.messages;
    e.period();
    e.period();
    // Starting the note queues nothing, and each of the two periods queues one event.
    EXPECT_EQ(describe(e.r.events), "i:2,0,1 i:2,0,1");

    // The pairs deduce their second member as a plain character pointer, so both have the same
    // type despite texts of different length.
    for (auto [insno, text] : {std::pair{3, "event: param 1 must be \"a\", \"i\", \"q\", \"f\", or \"e\""},
                               std::pair{4, "event: string name is allowed only for \"i\" and \"q\" events"}}) {
        SCOPED_TRACE(insno);
        e.messages.clear();
        // The note starts without error, because event checks its arguments only when it performs.
        // The message therefore appears after the period below.
        ASSERT_EQ(e.note({static_cast<MYFLT>(insno), 0, -1}), 0) << e.messages;
        e.period();
        EXPECT_NE(e.messages.find(text), std::string::npos) << e.messages;
        // Only instrument 1's events were queued; the bad call's note ended.
        for (const Queued &q : e.r.events)
            EXPECT_EQ(q.opcode, 'i');
        EXPECT_EQ(e.active(), std::vector<MYFLT>{1});
    }
}

}  // namespace
