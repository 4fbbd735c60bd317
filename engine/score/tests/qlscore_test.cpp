// The qlscore API: events and lists from its pool, sorting and cutting
// lists, reading sorted scores one event ahead, writing scores, and the
// failures that come back to the caller.
#include "engine/score/tests/scsort_fixture.h"

#include <algorithm>
#include <cmath>

namespace {

// Returns a temporary stream that holds the text and stands at its start. The rewind is needed
// because writing leaves the position at the end. The caller closes the stream.
FILE *stream_of(const std::string &text)
{
    FILE *f = std::tmpfile();
    std::fputs(text.c_str(), f);
    std::rewind(f);
    return f;
}

// Returns what has been written to the stream so far. The flush pushes buffered output into the
// file, and the rewind lets the loop read from the first byte. The position is left at the end.
std::string read_all(FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    std::string s;
    // The character is kept in an int so that EOF stays distinct from a byte of value 255.
    for (int c; (c = std::fgetc(f)) != EOF;)
        s += static_cast<char>(c);
    return s;
}

class QlscoreTest : public ScoreEngine {
protected:
    void TearDown() override
    {
        // The fixture owns these streams and closes them here, also after a test has reset the
        // engine or destroyed it. An engine that closed them itself would cause a double close.
        for (FILE *f : streams)
            std::fclose(f);
        ScoreEngine::TearDown();
    }

    // The event comes from the pool of the engine that q points to at the time of the call, so it
    // becomes invalid when that pool is cleared.
    ScoreEvent *ev(const char *text) { return qlscoreDefineEvent(q, text); }

    ScoreEventList *list_of(std::initializer_list<const char *> texts)
    {
        // Four slots are only a start: an append to a full list may return a different list, so
        // the loop takes over the returned pointer. The nine events of the time test go through
        // this growth.
        ScoreEventList *l = qlscoreListCreate(q, 4);
        for (const char *t : texts)
            l = qlscoreListAppendStringEvent(q, l, t);
        return l;
    }

    // "letter p1 p2 p3" of every event, as %g.
    static std::string describe(const ScoreEventList *l)
    {
        std::string s;
        // Events and p-fields count from 1. At most three p-fields are printed, so "f 1 0 16 10 1"
        // appears as "f 1 0 16", and a later field needs its own check.
        for (int i = 1; i <= l->eventCount; i++) {
            const ScoreEvent *e = l->events[i];
            char buf[128];
            std::snprintf(buf, sizeof buf, "%c", e->opcode);
            s += buf;
            for (int k = 1; k <= std::min<int>(e->pfieldCount, 3); k++) {
                std::snprintf(buf, sizeof buf, " %g", static_cast<double>(e->p[k]));
                s += buf;
            }
            s += i < l->eventCount ? "|" : "";
        }
        return s;
    }

    // Makes the sorted form of the score the current input; output to `out`.
    void start_input(const std::string &score)
    {
        // An assertion that fails in here returns from this helper, not from the test that called
        // it. The score passes through the real sort, so the input also holds what the sort adds,
        // such as a "w 0 60" line for a section without a tempo.
        FILE *in = stream_of(score);
        FILE *sorted = std::tmpfile();
        ASSERT_EQ(quarelScoreSort(q, in, sorted), 0) << messages;
        std::fclose(in);
        // The sort leaves the position behind the last line; without the rewind the reader would
        // find the end of the file at once.
        std::rewind(sorted);
        out = std::tmpfile();
        // Recorded before the initialization is checked, so both streams are closed even if that
        // assertion fails. The assignment replaces the vector, so a test calls this helper once.
        streams = {sorted, out};
        ASSERT_EQ(quarelInitializeQlscore(q, sorted, out), 0) << messages;
    }

    // Streams that the fixture must close; empty unless start_input has run.
    std::vector<FILE *> streams;
    FILE *out = nullptr;
};

// The cases cover leading blanks, signs, exponents, a bare fraction, a letter without fields and a
// field that is not a number.
TEST_F(QlscoreTest, DefiningEventsReadsEachNumberWhole)
{
    struct Case {
        const char *text;
        char letter;
        std::vector<float> p;  // p1 on
    } cases[] = {
        {"i 1 0 2 440", 'i', {1, 0, 2, 440}},
        {"  i 1 0 2 +440 4.4e2 -3 .5", 'i', {1, 0, 2, 440, 440, -3, 0.5f}},
        {"f 1 0 16 10 1", 'f', {1, 0, 16, 10, 1}},
        {"e", 'e', {}},
        {"i 1 2 x 4", 'i', {1, 2}},  // reading stops at the first non-number
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ScoreEvent *e = ev(c.text);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->opcode, c.letter);
        ASSERT_EQ(e->pfieldCount, static_cast<int>(c.p.size()));
        // The expected values count from 0 and the p-fields from 1, hence the shift by one.
        for (size_t i = 0; i < c.p.size(); i++)
            EXPECT_FLOAT_EQ(e->p[i + 1], c.p[i]) << "p" << i + 1;
        EXPECT_EQ(e->stringArgument, nullptr);
        // With three or more fields the unwarped times start out equal to p2 and p3: "i 1 0 2 440"
        // gives 0 and 2.
        if (c.p.size() >= 3) {
            EXPECT_EQ(e->p2Unwarped, c.p[1]);
            EXPECT_EQ(e->p3Unwarped, c.p[2]);
        }
        qlscoreFreeEvent(q, e);
    }
    // Five fields more than an event holds: the event is still made, with PMAX fields, and the
    // message reports the cut.
    std::string many = "i";
    for (int i = 0; i < PMAX + 5; i++)
        many += " 1";
    ScoreEvent *e = ev(many.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pfieldCount, PMAX);
    EXPECT_NE(messages.find("PMAX exceeded, string event truncated.\n"), std::string::npos);
}

TEST_F(QlscoreTest, ListsGrowCopyAndCount)
{
    ScoreEventList *l = qlscoreListCreate(q, 100);
    std::vector<ScoreEvent *> made;
    // While there is room, an append must return the same list, so pointers to it stay valid up to
    // the 100th event.
    for (int i = 0; i < 100; i++) {
        made.push_back(qlscoreCreateEvent(q, 3));
        ScoreEventList *r = qlscoreListAppendEvent(q, l, made.back());
        ASSERT_EQ(r, l) << "the list moved before it was full";
    }
    EXPECT_EQ(l->slotCount, 100);
    // The 101st event finds no slot, and the list doubles from 100 to 200 slots. From here on the
    // test uses the returned list.
    made.push_back(qlscoreCreateEvent(q, 3));
    ScoreEventList *grown = qlscoreListAppendEvent(q, l, made.back());
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->slotCount, 200);
    EXPECT_EQ(grown->eventCount, 101);
    for (int i = 0; i < 101; i++)
        EXPECT_EQ(grown->events[i + 1], made[i]);
    EXPECT_EQ(qlscoreListCount(q, grown), 101);

    // A copy gets as many slots as there are events, 101 instead of 200, and points to the same
    // events. The copy made further down has events of its own.
    ScoreEventList *shared = qlscoreListCopy(q, grown);
    EXPECT_EQ(shared->slotCount, 101);
    EXPECT_EQ(shared->events[50], grown->events[50]);
    ScoreEventList *copies = qlscoreListCopyEvents(q, grown);
    EXPECT_NE(copies->events[50], grown->events[50]);

    // Appending a list: exactly sized when the sum does not fit.
    ScoreEventList *small = list_of({"i 1 0 1", "i 2 0 1"});
    // The first list has 4 slots and 2 events; 2 + 101 = 103 do not fit, so the result has exactly
    // 103 slots. The first shared event follows the two original ones, in slot 3.
    ScoreEventList *joined = qlscoreListAppendList(q, small, shared);
    EXPECT_EQ(joined->eventCount, 103);
    EXPECT_EQ(joined->slotCount, 103);
    EXPECT_EQ(joined->events[3], made[0]);
    // Both arguments may be the same list. The second half starts at slot 103 + 1 = 104, which
    // repeats the first event, an "i".
    ScoreEventList *twice = qlscoreListConcatenate(q, joined, joined);
    EXPECT_EQ(twice->eventCount, 206);
    EXPECT_EQ(twice->events[104]->opcode, 'i');

    // An empty slot ends the count.
    shared->events[10] = nullptr;
    // The count stops at slot 9 although events follow the gap, so it can differ from the
    // eventCount field.
    EXPECT_EQ(qlscoreListCount(q, shared), 9);
    // Several lists point to the events of the grown list. Those lists are released without their
    // events, and the grown list, which releases them, goes last. The deep copy owns its events
    // and releases them itself.
    qlscoreListFree(q, shared);
    qlscoreListFreeEvents(q, copies);
    qlscoreListFree(q, twice);
    qlscoreListFreeEvents(q, grown);
}

// Events sort by time; at the same time a table comes before a note, and notes go by p1 and then
// p3. A closing "s" or "e" stays last, while an "e" inside the list moves to the front: i at 5, e,
// i at 2, e becomes e, i at 2, i at 5, e.
TEST_F(QlscoreTest, SortOrder)
{
    struct Case {
        std::initializer_list<const char *> in;
        const char *sorted;
    } cases[] = {
        {{"w 0 60", "i 1 1 1", "f 1 0 16 10 1"}, "w 0 60|f 1 0 16|i 1 1 1"},
        {{"i 1 0 1", "f 2 0 16 10 1"}, "f 2 0 16|i 1 0 1"},
        {{"i 2 0 1", "i 1 0 3", "i 1 0 2"}, "i 1 0 2|i 1 0 3|i 2 0 1"},
        {{"i 1 5 1", "i 1 2 1", "s"}, "i 1 2 1|i 1 5 1|s"},
        {{"i 1 5 1", "e", "i 1 2 1", "e"}, "e|i 1 2 1|i 1 5 1|e"},
        {{"f 2 0 16 10 1", "f 1 0 16 10 1"}, "f 2 0 16|f 1 0 16"},  // tables keep their order
    };
    for (const Case &c : cases) {
        ScoreEventList *l = list_of(c.in);
        qlscoreListSort(q, l);
        EXPECT_EQ(describe(l), c.sorted);
        qlscoreListFreeEvents(q, l);
    }
}

// Selecting by instrument filters "i" events and leaves the other statements in place. Selecting
// by time also shifts and shortens events, so it has to work on copies.
TEST_F(QlscoreTest, ExtractingInstrumentsAndTime)
{
    ScoreEventList *l = list_of({"f 1 0 16 10 1", "i 1 0 1", "i 2 1 1", "i 3 2 1", "t 0 60"});
    struct Case {
        const char *instruments, *kept;
    } cases[] = {
        {"1 3", "f 1 0 16|i 1 0 1|i 3 2 1|t 0 60"},
        {"2", "f 1 0 16|i 2 1 1|t 0 60"},
        {"", "f 1 0 16|t 0 60"},
    };
    for (const Case &c : cases) {
        ScoreEventList *x = qlscoreListExtractInstruments(q, l, c.instruments);
        EXPECT_EQ(describe(x), c.kept) << c.instruments;
        // The result has no spare slots, so a later append to it has to move it.
        EXPECT_EQ(x->slotCount, x->eventCount);
        if (x->eventCount > 0)
            EXPECT_EQ(x->events[1], l->events[1]);  // shared, not copied
        // The events still belong to the source list, which the next case reads again, so the list
        // alone is released.
        qlscoreListFree(q, x);
    }
    qlscoreListFreeEvents(q, l);

    ScoreEventList *t = list_of({"f 1 0 16 10 1", "f 2 3 16 10 1", "f 3 5 16 10 1", "i 1 1 2",
                                 "i 1 3 5", "i 1 0 1", "i 1 4 1", "i 1 1 10", "w 0 60"});
    // The window from 2 to 4 becomes 0 to 2. The note at 1 lasting 2 ends at 3 and becomes 0
    // lasting 1; the one at 3 lasting 5 becomes 1 lasting 1; the one at 1 lasting 10 becomes 0
    // lasting 2. Notes ending before 2 or starting at 4 drop out. The table at 0 is kept at 0, the
    // one at 3 moves to 1, and the one at 5 is dropped.
    ScoreEventList *w = qlscoreListExtractTime(q, t, 2.0f, 4.0f);
    EXPECT_EQ(describe(w), "f 1 0 16|f 2 1 16|i 1 0 1|i 1 1 1|i 1 0 2|w 0 60");
    EXPECT_EQ(t->events[4]->p[2], 1.0f);  // the input is unchanged
    EXPECT_NE(w->events[1], t->events[1]);
    qlscoreListFreeEvents(q, w);
    qlscoreListFreeEvents(q, t);
}

// The call returns the events it takes out and shortens the given list in place. The message
// counts tables with a non-zero p2, here those at 1 and 2; in the second case the 60 in "t 0 60"
// and "w 0 60" does not count.
TEST_F(QlscoreTest, SeparatingMovesEventsOut)
{
    struct Case {
        std::initializer_list<const char *> in;
        bool twf;
        const char *moved, *left, *message;
    } cases[] = {
        {{"f 1 0 16 10 1", "i 1 0 1", "f 2 1 16 10 1", "f 3 2 16 10 1"}, false,
         "f 1 0 16|f 2 1 16|f 3 2 16", "i 1 0 1",
         "qlscoreListSeparateF found 2 f events with non-zero p2\n"},
        {{"t 0 60", "i 1 0 1", "f 2 1 16 10 1", "w 0 60"}, true, "t 0 60|f 2 1 16|w 0 60",
         "i 1 0 1", "qlscoreListSeparateTWF found 1 f event with non-zero p2\n"},
        {{"f 1 0 16 10 1", "i 1 0 1"}, false, "f 1 0 16", "i 1 0 1", nullptr},
    };
    for (const Case &c : cases) {
        // Cleared for each case, since the whole message text is compared, including the case that
        // expects none.
        messages.clear();
        ScoreEventList *l = list_of(c.in);
        ScoreEventList *m = c.twf ? qlscoreListSeparateTWF(q, l) : qlscoreListSeparateF(q, l);
        EXPECT_EQ(describe(m), c.moved);
        EXPECT_EQ(describe(l), c.left);
        // The remaining note moves up to slot 1, so the list has no gap where events were taken
        // out.
        EXPECT_EQ(l->eventCount, 1);
        if (c.message)
            EXPECT_EQ(messages, c.message);
        else
            EXPECT_EQ(messages, "");
        qlscoreListFreeEvents(q, m);
        qlscoreListFreeEvents(q, l);
    }
}

// Released neighbours merge, whatever the order: one free block remains.
TEST_F(QlscoreTest, FreeingInAnyOrderLeavesOneFreeBlock)
{
    std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}, {1, 3, 0, 4, 2}};
    for (const auto &order : orders) {
        // A new pool for each order, so that blocks left by the previous round cannot hide a
        // failed merge.
        qlscoreRESET(q);
        std::vector<ScoreEvent *> e;
        // The events have 0, 3, 6, 9 and 12 p-fields, so the merge has to add up blocks of
        // different sizes.
        for (int i = 0; i < 5; i++)
            e.push_back(qlscoreCreateEvent(q, i * 3));
        ScoreEventList *l = qlscoreListCreate(q, 7);
        for (int i : order)
            qlscoreFreeEvent(q, e[i]);
        qlscoreListFree(q, l);
        // The event is released, but its memory still belongs to the pool and its header now
        // describes the free block. Kind 0 marks a free block, and no next block means that
        // nothing follows it.
        const ScoreBlockHeader &first = e[0]->header;
        EXPECT_EQ(first.kind, 0);
        EXPECT_EQ(first.nextBlock, nullptr);
        const char *segment = static_cast<const char *>(first.previousBlock);
        // The distance from the preceding block plus the size of the free block gives 32768, so
        // the free space runs on to the end of the segment.
        EXPECT_EQ(reinterpret_cast<const char *>(e[0]) - segment + first.size, 32768);
        // The merged space serves a large block at its start again.
        ScoreEvent *big = qlscoreCreateEvent(q, 4000);
        EXPECT_EQ(big, e[0]);
        qlscoreFreeEvent(q, big);
    }
}

// Past 4,000 events a list no longer fits a segment: it keeps growing, in
// a few copies, and keeps every event in order.
TEST_F(QlscoreTest, ListsGrowPastASegment)
{
    constexpr int kEvents = 20000;
    ScoreEventList *l = qlscoreListCreate(q, 100);
    std::vector<ScoreEvent *> made;
    int moves = 0;
    for (int i = 0; i < kEvents; i++) {
        // Events are made between the appends, so they share the pool with the growing list and
        // lie in the way of growing in place.
        made.push_back(qlscoreCreateEvent(q, 3));
        ASSERT_NE(made.back(), nullptr) << i;
        // The index is stored as a mark, with which the joined list can be checked at its far end.
        made.back()->p[1] = static_cast<MYFLT>(i);
        ScoreEventList *r = qlscoreListAppendEvent(q, l, made.back());
        ASSERT_NE(r, nullptr) << "event " << i << ": " << messages;
        // Counts how often the list changes its address. Doubling from 100 takes 8 steps to 25600
        // slots, within both limits below, while growth by 100 slots at a time would need 199.
        moves += r != l;
        l = r;
    }
    EXPECT_EQ(messages.find("Not enough memory"), std::string::npos) << messages;
    EXPECT_EQ(qlscoreListCount(q, l), kEvents);
    EXPECT_LE(l->slotCount, 2 * kEvents);
    EXPECT_LE(moves, 10);
    for (int i = 0; i < kEvents; i++)
        ASSERT_EQ(l->events[i + 1], made[i]) << i;

    ScoreEventList *copy = qlscoreListCopy(q, l);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->slotCount, kEvents);
    EXPECT_EQ(copy->events[kEvents], made.back());
    // The copy has no free slot, so the join needs a new list of 40000 events. Its last one is the
    // last event again, marked 19999.
    ScoreEventList *both = qlscoreListAppendList(q, copy, l);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->eventCount, 2 * kEvents);
    EXPECT_EQ(both->events[2 * kEvents]->p[1], kEvents - 1);
    // Both lists point to the same events, so this one goes without them and the next call
    // releases them once.
    qlscoreListFree(q, both);
    qlscoreListFreeEvents(q, l);
}

TEST_F(QlscoreTest, BlocksLargerThanASegment)
{
    // An event of more p-fields than a segment holds, a list of a million
    // slots: each has a segment of its own, written to its last word.
    ScoreEvent *wide = qlscoreCreateEvent(q, 20000);
    ASSERT_NE(wide, nullptr);
    // Writing the last p-field, and below the last slot, touches the far end of the block, which a
    // block that is too small would not have. Slots count from 1, so 1 << 20 is a valid index.
    wide->p[20000] = 1.0f;
    ScoreEventList *huge = qlscoreListCreate(q, 1 << 20);
    ASSERT_NE(huge, nullptr);
    huge->events[1 << 20] = wide;
    // A released one serves the next large block.
    qlscoreListFree(q, huge);
    ScoreEventList *again = qlscoreListCreate(q, 5000);
    // The same address shows that the request for 5000 slots was met from the released block.
    EXPECT_EQ(again, huge);
    EXPECT_EQ(messages, "");

    // What no block can be: refused with the message.
    EXPECT_EQ(qlscoreCreateEvent(q, 1 << 20), nullptr);  // more p-fields than pfieldCount holds
    EXPECT_EQ(qlscoreCreateEvent(q, -1), nullptr);
    EXPECT_EQ(qlscoreListCreate(q, -1), nullptr);
    EXPECT_NE(messages.find("Not enough memory\n"), std::string::npos);
    qlscoreFreeEvent(q, wide);
    qlscoreListFree(q, again);
}

// The slices run from 0 to 4, 4 to 8 and 8 to 12. The reader sees that a slice is over by reading
// the note at 5, which it must keep for the next call. The closing "e" of the sorted text appears
// in no list.
TEST_F(QlscoreTest, ReadingSectionsAndTimeSlices)
{
    start_input("i 1 0 1\ni 1 2 1\ni 1 5 1\ni 1 9 1\n");
    ScoreEventList *a = qlscoreListGetNext(q, 4.0f);
    EXPECT_EQ(describe(a), "w 0 60|i 1 0 1|i 1 2 1");
    ScoreEventList *b = qlscoreListGetNext(q, 4.0f);
    EXPECT_EQ(describe(b), "i 1 5 1");
    ScoreEventList *c = qlscoreListGetNext(q, 4.0f);
    EXPECT_EQ(describe(c), "i 1 9 1");
    ScoreEventList *d = qlscoreListGetSection(q);
    EXPECT_EQ(d->eventCount, 0);  // exhausted
    EXPECT_EQ(qlscoreGetEvent(q), nullptr);
    for (ScoreEventList *l : {a, b, c, d})
        qlscoreListFreeEvents(q, l);
}

// The "s" ends a section without entering its list, and the sort gives each section its own "w"
// line.
TEST_F(QlscoreTest, ReadingTwoSections)
{
    start_input("i 1 0 1 7\ns\ni 2 0 1\ni 2 1 1\n");
    ScoreEventList *s1 = qlscoreListGetSection(q);
    EXPECT_EQ(describe(s1), "w 0 60|i 1 0 1");
    // The description stops at p3, so the fourth field is checked here.
    EXPECT_EQ(s1->events[2]->p[4], 7.0f);
    ScoreEventList *s2 = qlscoreListGetSection(q);
    EXPECT_EQ(describe(s2), "w 0 60|i 2 0 1|i 2 1 1");
    ScoreEventList *s3 = qlscoreListGetSection(q);
    EXPECT_EQ(s3->eventCount, 0);
    for (ScoreEventList *l : {s1, s2, s3})
        qlscoreListFreeEvents(q, l);
}

// Before a "w" an event is written with plain times, "i 1 0 2". After it p2 and p3 are written
// twice, unwarped and warped, "i 1 0 0 2 2", until an "s" returns to the plain form. Lines written
// as strings switch the form just as events do.
TEST_F(QlscoreTest, WritingFollowsTheTempoLine)
{
    // The empty score matters only because it sets up the output stream.
    start_input("");
    ScoreEvent *note = ev("i 1 0 2");
    note->p2Unwarped = 0.0f;
    note->p3Unwarped = 2.0f;
    qlscorePutEvent(q, note);
    ScoreEvent *w = ev("w 0 60");
    qlscorePutEvent(q, w);
    qlscorePutEvent(q, note);
    ScoreEvent *s = ev("s");
    qlscorePutEvent(q, s);
    qlscorePutEvent(q, note);
    qlscorePutString(q, "w 0 120");
    qlscorePutEvent(q, note);
    qlscorePutString(q, "s");
    ScoreEventList *l = qlscoreListCreate(q, 2);
    l = qlscoreListAppendEvent(q, l, note);
    l = qlscoreListAppendEvent(q, l, ev("f 1 0 16 10 1"));
    qlscoreListPut(q, l);
    EXPECT_EQ(read_all(out), "i 1 0 2\nw 0 60\ni 1 0 0 2 2\ns\ni 1 0 2\nw 0 120\ni 1 0 0 2 2\n"
                             "s\ni 1 0 2\nf 1 0 16 10 1\n");
    qlscoreFreeEvent(q, w);
    qlscoreFreeEvent(q, s);
    // The note belongs to this list by now and is released with it, so it has no release of its
    // own above.
    qlscoreListFreeEvents(q, l);
}

// Every failure prints its message and returns to the caller.
TEST_F(QlscoreTest, FailuresReturnToTheCaller)
{
    EXPECT_EQ(quarelInitializeQlscore(q, nullptr, nullptr), -2);
    EXPECT_NE(messages.find("quarelInitializeQlscore: no output score given."),
              std::string::npos);

    messages.clear();
    EXPECT_EQ(qlscoreFileGetCurrent(q), nullptr);
    EXPECT_NE(messages.find("qlscoreFileGetCurrent: no fp current"), std::string::npos);

    messages.clear();
    EXPECT_EQ(qlscoreFileOpen(q, "/nonexistent/score.srt"), nullptr);
    EXPECT_NE(messages.find("qlscoreFileOpen: error opening /nonexistent/score.srt"),
              std::string::npos);

    messages.clear();
    // A stream that was not opened through the API: it can neither become current nor be closed
    // there, so the test closes it itself.
    FILE *stranger = std::tmpfile();
    EXPECT_EQ(qlscoreFileSetCurrent(q, stranger), -1);
    EXPECT_NE(messages.find("qlscore: tried to set an unknown file pointer as the current file"),
              std::string::npos);

    messages.clear();
    qlscoreFileClose(q, nullptr);
    qlscoreFileClose(q, stranger);
    EXPECT_EQ(messages, "qlscoreFileClose: NULL file pointer\nqlscoreFileClose: fp not recorded\n");
    std::fclose(stranger);

    // Five inputs at most.
    char name[] = "/tmp/qlscore-input-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor, so the fclose below closes both.
    FILE *w = fdopen(fd, "w");
    std::fputs("w 0 60\ni 1 0 0 1 1\ne\n", w);
    std::fclose(w);
    std::vector<FILE *> open;
    // Opening one name five times gives five separate inputs, and the sixth open is refused.
    for (int i = 0; i < 5; i++) {
        FILE *f = qlscoreFileOpen(q, name);
        ASSERT_NE(f, nullptr) << messages;
        open.push_back(f);
    }
    messages.clear();
    EXPECT_EQ(qlscoreFileOpen(q, name), nullptr);
    EXPECT_NE(messages.find("qlscore: too many input files open"), std::string::npos);

    // An opened input reads from its start each time it becomes current.
    ASSERT_EQ(qlscoreFileSetCurrent(q, open[2]), 0);
    EXPECT_EQ(qlscoreFileGetCurrent(q), open[2]);
    ScoreEvent *first = qlscoreGetEvent(q);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->opcode, 'w');
    ASSERT_EQ(qlscoreFileSetCurrent(q, open[2]), 0);
    ScoreEvent *again = qlscoreGetEvent(q);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->opcode, 'w');
    qlscoreFileClose(q, open[2]);
    EXPECT_EQ(qlscoreGetEvent(q), nullptr);  // no current input any more
    // Removed from the vector so that the loop below does not close it a second time.
    open.erase(open.begin() + 2);
    for (FILE *f : open)
        qlscoreFileClose(q, f);
    ::unlink(name);
}

// The pool lives in the memory of the engine it came from: its reset or
// destruction clears the whole state, and later calls start a new pool.
TEST_F(QlscoreTest, EngineResetAndDestructionClearThePool)
{
    start_input("i 1 0 1\ni 1 1 1\n");
    ScoreEventList *l = qlscoreListGetSection(q);
    EXPECT_EQ(l->eventCount, 3);
    // The list read above lived in the old pool; its pointer must not be used or released after
    // this line.
    quarelReset(q);
    ScoreEvent *e = ev("i 1 0 1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qlscoreGetEvent(q), nullptr);  // the input went with the reset
    ScoreEventList *fresh = qlscoreListAppendEvent(q, qlscoreListCreate(q, 1), e);
    EXPECT_EQ(fresh->eventCount, 1);

    // A second engine after the first is destroyed.
    quarelDestroy(q);
    // Stored in q, so that the teardown destroys this engine. No message callback is set on it, so
    // its output does not reach the messages string.
    q = quarelCreate(this);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(qlscoreGetEvent(q), nullptr);
    ScoreEventList *other = list_of({"i 1 0 1", "i 2 0 1"});
    qlscoreListSort(q, other);
    EXPECT_EQ(describe(other), "i 1 0 1|i 2 0 1");
    qlscoreListFreeEvents(q, other);
    // Clears the pool alone, without an engine reset; the next event has to start a new one.
    qlscoreRESET(q);
    EXPECT_NE(ev("e"), nullptr);
}

}  // namespace
