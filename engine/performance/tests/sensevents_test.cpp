// Event sensing: when score events are dispatched, section and score ends,
// the real-time event queue, sense callbacks and MIDI note dispatch.
#include "perform_fixture.h"

#include "engine/compiler/statement.h"
#include "engine/performance/midi_channel.h"
#include "engine/score/score.h"

#include <cmath>
#include <cstdio>

using perf_run::Perf;

namespace {

using Periods = std::vector<int64_t>;

// Both instruments do nothing but run trec, so a test can read back from r.passes and periods_of()
// in which control periods each of them performed.
const char *kRecorders = "instr 1\ntrec\nendin\ninstr 2\ntrec\nendin\n";
// One control period in seconds: 10 samples at 44100 Hz, so kr is 4410. The tests turn times into
// periods with it; 0.01 s is 44.1 periods, which is performed as 44.
constexpr double kPeriod = 10.0 / 44100.0;

// Builds an i1 statement whose start is given in control periods rather than seconds; rest carries
// the remaining p-fields, beginning with the duration.
std::string at_periods(double periods, const char *rest)
{
    char buf[128];
    // A period is only about 0.000227 s, so twelve decimals are printed to keep starts such as 0.4
    // and 0.6 periods apart in the score text.
    std::snprintf(buf, sizeof buf, "i1 %.12f %s\n", periods * kPeriod, rest);
    return buf;
}

// Replaces the sorted score of a compiled engine.
void play_sorted(Perf &r, const char *text)
{
    ScoreState *ss = score_state(r.q);
    // The old text is released before its pointer is overwritten. Call this after compile() and
    // before the first performed period, so that performance reads the new text from its
    // beginning.
    corfile_rm(&ss->sortedScoreText);
    ss->sortedScoreText = corfile_create_r(text);
    // playScore refers to the text just removed, so it has to be pointed at the replacement as
    // well.
    r.q->options->playScore = ss->sortedScoreText;
}

// Lists p4 of the pending real-time events from the head of the queue to its tail. Tests put a tag
// in p4 to see the order, or use just the size of the result.
std::vector<MYFLT> queued_p4(QUAREL *q)
{
    std::vector<MYFLT> v;
    for (EventQueueNode *n = performance_state(q)->pendingRtEvents; n; n = n->next)
        v.push_back(n->event.p[4]);
    return v;
}

// Builds an event from p-fields listed from p1 on. The block is value-initialised, so fields that
// are not given read as 0.
EventBlock event(char letter, std::vector<MYFLT> p)
{
    EventBlock e{};
    e.opcode = letter;
    e.pfieldCount = static_cast<int16_t>(p.size());
    // P-fields count from 1, so the first list element goes to e.p[1] and e.p[0] stays unused.
    // There is no bound check here; the list must fit the array.
    for (size_t i = 0; i < p.size(); i++)
        e.p[i + 1] = p[i];
    return e;
}

}  // namespace

TEST(Sensevents, AnEventIsDueInThePeriodItsStartRoundsTo)
{
    struct Case {
        double periods;  // start, in control periods
        int64_t first;   // first period the note is performed in
    } cases[] = {{0.4, 1}, {0.6, 2}, {1.4, 2}, {1.6, 3}, {2.5, 4}};
    // Each start is rounded to the nearest period boundary, and periods count from 1. A start of
    // 1.4 rounds to 1 and is heard in period 2; 1.6 rounds to 2 and is heard in period 3; the half
    // in 2.5 goes up to 3, hence period 4.
    for (const Case &c : cases) {
        Perf r;
        // The f0 statement at 1 s keeps the score running after the short note, so the calls below
        // go on returning 0.
        ASSERT_EQ(r.compile(kRecorders, at_periods(c.periods, "0.01") + "f0 1\n"), 0)
            << r.messages;
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
        if (c.first > 1) {
            // The start moves onto the boundary of the period it is due in.
            EXPECT_DOUBLE_EQ(r.q->nextEventTime, static_cast<double>(c.first - 1) * kPeriod);
        }
        // With the call above this makes six periods, enough to reach the latest expected start,
        // period 4.
        for (int k = 0; k < 5; k++)
            ASSERT_EQ(quarelPerformKsmps(r.q), 0);
        Periods p = r.periods_of(1);
        ASSERT_FALSE(p.empty()) << c.periods;
        EXPECT_EQ(p.front(), c.first) << c.periods;
    }
}

// The longest timed note decides the end: 0.5 s is 22050 samples, although the note of instrument
// 2 stops after 0.25 s. A negative p3 holds a note without giving it an end, so it can't delay the
// end of the score.
TEST(Sensevents, TheScoreEndWaitsForTheLastTimedNote)
{
    struct Case {
        const char *score;
        int64_t endSamples;
    } cases[] = {
        {"i1 0 0.5\ni2 0 0.25\ne\n", 22050},
        {"i1 0 -1\ne\n", 0},  // only a held note: the end is immediate
    };
    for (const Case &c : cases) {
        Perf r;
        ASSERT_EQ(r.compile(kRecorders, c.score), 0) << r.messages;
        // A result of 2 is the end of the score, as opposed to 0, which means there is more to
        // perform.
        EXPECT_EQ(quarelPerform(r.q), 2);
        EXPECT_EQ(r.q->currentTimeSamples, c.endSamples) << c.score;
    }
}

TEST(Sensevents, HeldNotesPlayOnIntoTheNextSection)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "i1 0 0.01\ni2 0 -1\ns\ni1 0 0.01\ne\n"), 0) << r.messages;
    // Due at 5 s, long after the first section is over, so it is still in the queue when that
    // section ends.
    EventBlock late = event('i', {1, 5, 1});
    EXPECT_EQ(r.q->insert_score_event(r.q, &late, 0), 0);
    EXPECT_EQ(quarelPerform(r.q), 2);
    EXPECT_TRUE(r.said("SECTION 2:\n")) << r.messages;
    EXPECT_TRUE(r.said("inactive allocs returned to freespace\n"));
    EXPECT_EQ(performance_state(r.q)->pendingRtEvents, nullptr);  // dropped at the section end
    Periods first = r.periods_of(1);
    // Each section has a 0.01 s note of 44 periods. The first fills periods 1 to 44 and the second
    // 45 to 88, which puts the second note's first pass at index 44.
    ASSERT_EQ(first.size(), 88u);
    // Section 2 counts its times from the end of section 1; its own end
    // moves the offset again.
    EXPECT_EQ(first[44], 45);
    EXPECT_DOUBLE_EQ(r.q->sectionTimeOffset, 88 * kPeriod);
    // The held note performed in every period of both sections.
    EXPECT_EQ(r.periods_of(2).size(), 88u);
}

TEST(Sensevents, QueuedEventsKeepTheirOrderWithinAPeriod)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "f0 1\n"), 0) << r.messages;
    // The tag travels in p4, where queued_p4() finds it. The sample argument of 0 makes p2 count
    // from the start of the performance.
    auto queue = [&](MYFLT p2, MYFLT tag) {
        EventBlock e = event('i', {1, p2, 0.01f, tag});
        return insert_score_event_at_sample(r.q, &e, 0);
    };
    EXPECT_EQ(queue(0.01f, 1), 0);
    EXPECT_EQ(queue(0.01f, 2), 0);
    EXPECT_EQ(queue(0.005f, 3), 0);  // earlier: goes to the front
    EXPECT_EQ(queue(0.01f, 4), 0);
    EXPECT_EQ(queue(-1.0f, 5), 0);  // in the past: due at once
    // Sorted by start, with equal starts kept in the order of insertion: 1, 2 and 4 share one
    // start, so 4 goes behind 2 and not in front of 1.
    EXPECT_EQ(queued_p4(r.q), std::vector<MYFLT>({5, 3, 1, 2, 4}));
    EventQueueNode *n = performance_state(r.q)->pendingRtEvents;
    EXPECT_EQ(n->startKcount, 0u);
    // A start before the current time is stored as 0, so the event carries no negative p2.
    EXPECT_EQ(n->event.p[2], 0.0f);
    EXPECT_EQ(n->next->next->startKcount, 44u);  // 0.01 s at kr 4410
    EXPECT_EQ(r.q->options->realtimeEvents, 1);

    // The latest events are due at kcount 44, so 50 periods are enough to dispatch the whole
    // queue.
    for (int k = 0; k < 50; k++)
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    EXPECT_EQ(performance_state(r.q)->pendingRtEvents, nullptr);
    ASSERT_EQ(r.passes.size() > 0, true);
    EXPECT_EQ(r.periods_of(1).front(), 1);
    int started = 0;
    // Counts the nodes on the free list. Dispatching an event has to return its node there, so the
    // five events leave five free nodes.
    for (EventQueueNode *f = performance_state(r.q)->freeRtEventNodes; f; f = f->next)
        started++;
    EXPECT_EQ(started, 5);  // every node went back to the free list
}

TEST(Sensevents, RejectedEventsAreNotQueued)
{
    struct Case {
        char letter;
        std::vector<MYFLT> p;
        int result;
        const char *message;
    } cases[] = {
        {'i', {1, 0}, -1, "insert_score_event(): insufficient p-fields\n"},
        {'a', {0, 0}, -1, "insert_score_event(): insufficient p-fields\n"},
        {'f', {1, 0, 16}, -1, "insert_score_event(): insufficient p-fields\n"},
        {'f', {-1, 0}, 0, ""},
        {'x', {1, 0, 1}, -1, "insert_score_event(): unknown opcode: x\n"},
        {'i', {9, 0, 1}, -1, "insert_score_event(): invalid instrument number or name\n"},
        {'i', {-2, 0, 1}, 0, ""},
        {'e', {}, 0, ""},
    };
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "f0 1\n"), 0) << r.messages;
    size_t accepted = 0;
    // One engine serves all cases, so accepted events pile up in the queue. Comparing its length
    // with the running count after each insertion shows that a refused event left nothing behind.
    for (const Case &c : cases) {
        // The messages are compared as a whole below, so text from an earlier case must be gone.
        r.messages.clear();
        EventBlock e = event(c.letter, c.p);
        EXPECT_EQ(insert_score_event_at_sample(r.q, &e, 0), c.result) << c.letter;
        EXPECT_EQ(r.messages, c.message) << c.letter;
        accepted += c.result == 0;
        EXPECT_EQ(queued_p4(r.q).size(), accepted);
    }

    EventBlock tooMany = event('i', {1, 0, 1});
    // Only the count is raised, not the data. An event claiming more than PMAX p-fields has to be
    // refused on its count.
    tooMany.pfieldCount = PMAX + 1;
    EXPECT_EQ(insert_score_event_at_sample(r.q, &tooMany, 0), -1);
}

TEST(Sensevents, HostEventsCountFromNow)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "f0 1\n"), 0) << r.messages;
    // Ten periods pass first, so that a start counted from the beginning would differ from one
    // counted from now.
    for (int k = 0; k < 10; k++)
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    const MYFLT p[] = {2, 0, 0.001f};
    ASSERT_EQ(quarelScoreEvent(r.q, 'i', p, 3), 0);
    for (int k = 0; k < 10; k++)
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    // The p2 of 0 means the next period, 11. The duration of 0.001 s is 4.41 periods, performed as
    // 4, so the note covers 11 to 14.
    EXPECT_EQ(r.periods_of(2), Periods({11, 12, 13, 14}));
}

// Once the host has said it sends no events of its own, a score without
// any ends at once with a warning, also without sound output.
TEST(Sensevents, AnEventlessScoreEndsWhenTheHostSendsNone)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "; nothing yet\n"), 0) << r.messages;
    // The variable is passed by address, and 0 declares that the host will send no events.
    int none = 0;
    ASSERT_EQ(quarelSetConfigurationVariable(r.q, "host_events", &none), 0);
    EXPECT_EQ(quarelPerformKsmps(r.q), 2);
    EXPECT_TRUE(r.said("WARNING: the score has no events: nothing to perform")) << r.messages;
    EXPECT_EQ(r.q->globalKcounter, 0);
}

TEST(Sensevents, AnAdvanceSkipsPeriodsAndTheCallbacksWithThem)
{
    Perf r;
    // Static, because the callback is a plain function pointer and its lambda can't capture. It is
    // reset on the next line since its value would survive a repeated run of the test.
    static int calls;
    calls = 0;
    ASSERT_EQ(quarelRegisterSenseEventCallback(
                  r.q, [](QUAREL *, void *) { calls++; }, nullptr),
              0);
    ASSERT_EQ(r.compile(kRecorders, "a 0 0 2\ni1 2.5 0.01\n"), 0) << r.messages;
    ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    EXPECT_TRUE(r.said("time advanced 2.000 beats by score request\n")) << r.messages;
    EXPECT_EQ(r.q->globalKcounter, 8821);  // 2 s at kr 4410 skipped, then one performed
    // The callback runs for the one period performed and not for the 8820 skipped ones.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(quarelPerform(r.q), 2);
    // 2.5 s is 11025 periods at kr 4410, so the note begins in the period after them. The skip
    // moves the clock and doesn't shift later starts.
    EXPECT_EQ(r.periods_of(1).front(), 11026);  // due at 2.5 s: the note is not lost
}

// A skip asked for in seconds is reported in beats: a beat is a second
// unless beat mode sets a tempo.
TEST(Sensevents, AScoreOffsetIsReportedInBeats)
{
    struct Case {
        std::vector<std::string> flags;
        const char *score;  // a note due after the skip
        const char *said;
    } cases[] = {
        {{"-+skip_seconds=5"}, "i1 6 0.01\n", "time advanced 5.000 beats by score request\n"},
        {{"-+skip_seconds=5", "-t", "120"}, "i1 12 0.01\n",
         "time advanced 10.000 beats by score request\n"},
    };
    // At 120 beats a minute 5 s are 10 beats. The note at beat 12 is then due at 6 s, still after
    // the skip, like the note in the first case.
    for (const Case &c : cases) {
        Perf r;
        ASSERT_EQ(r.compile(kRecorders, c.score, c.flags), 0) << r.messages;
        EXPECT_EQ(quarelPerform(r.q), 2);
        EXPECT_TRUE(r.said(c.said)) << r.messages;
        EXPECT_FALSE(r.periods_of(1).empty()) << c.said;
    }
}

TEST(Sensevents, MutedUndefinedAndNamedInstruments)
{
    Perf r;
    const char *orc = "instr 1\ntrec\nendin\ninstr foo\ntrec\nendin\n";
    ASSERT_EQ(r.compile(orc, "q 1 0 0\ni1 0.01 0.01\ni9 0.02 0.01\ni \"foo\" 0.03 0.01\n"), 0)
        << r.messages;
    EXPECT_EQ(quarelPerform(r.q), 2);
    EXPECT_TRUE(r.said("Setting instrument 1 off\n")) << r.messages;
    EXPECT_TRUE(r.said("Instrument 1 muted")) << r.messages;
    EXPECT_TRUE(r.said(" - note deleted. instr 9 undefined\n")) << r.messages;
    // Only the undefined instrument 9 counts as an error; a note for a muted instrument is dropped
    // with a message.
    EXPECT_EQ(r.q->perfErrorCount, 1);
    EXPECT_TRUE(r.periods_of(1).empty());
    // A named instrument gets a free number, so foo is 2 when instrument 1 is in use.
    int foo = r.q->instrumentTemplates[1] ? 2 : 1;
    EXPECT_EQ(r.periods_of(foo).size(), 44u);
}

TEST(Sensevents, AMuteEventStoresItsFlagInRange)
{
    // The flag is stored in 16 bits. Values beyond that range stop at 32767 or -32768 instead of
    // wrapping, which could otherwise turn a large flag into 0 and mute the instrument. NaN is
    // stored as 1, so only a 0 switches it off.
    struct Case {
        MYFLT flag;
        int16_t enabled;
        const char *said;
    } cases[] = {
        {0, 0, "Setting instrument 1 off\n"},
        {2, 2, "Setting instrument 1 on\n"},
        {1e9f, 32767, "Setting instrument 1 on\n"},
        {-1e9f, -32768, "Setting instrument 1 on\n"},
        {std::nanf(""), 1, "Setting instrument 1 on\n"},
    };
    for (const Case &c : cases) {
        Perf r;
        ASSERT_EQ(r.compile(kRecorders, "f0 1\n"), 0) << r.messages;
        const MYFLT p[] = {1, 0, c.flag};
        ASSERT_EQ(quarelScoreEvent(r.q, 'q', p, 3), 0);
        // The event is only queued by the call above; this period dispatches it.
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
        EXPECT_EQ(r.q->instrumentTemplates[1]->enabled, c.enabled) << c.flag;
        EXPECT_TRUE(r.said(c.said)) << r.messages;
    }
}

TEST(Sensevents, AnIllegalScoreLetterIsCountedAndSkipped)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "f0 1\n"), 0) << r.messages;
    // The text goes in already sorted, so the x reaches the performance loop without passing the
    // score reader. In this form start and duration each stand twice, making the i line a 0.01 s
    // note at 0.
    play_sorted(r, "w 0 60\nx 1 0 0 1 1\ni 1 0 0 0.01 0.01\ne\n");
    EXPECT_EQ(quarelPerform(r.q), 2);
    EXPECT_TRUE(r.said("error in score.  illegal opcode x (ASCII 120)\n")) << r.messages;
    EXPECT_EQ(r.q->perfErrorCount, 1);
    EXPECT_EQ(r.periods_of(1).size(), 44u);
}

TEST(Sensevents, ANegativeP1EndsTheHeldNote)
{
    Perf r;
    // The fraction of p1 tells notes of one instrument apart, so -1.5 ends the held note 1.5. The
    // third note starts at 0.02 s, which is 88 periods, and so is first heard in period 89.
    ASSERT_EQ(r.compile(kRecorders, "i1.5 0 -1\ni-1.5 0.01 0\ni1.5 0.02 0.01\n"), 0)
        << r.messages;
    EXPECT_EQ(quarelPerform(r.q), 2);
    Periods p = r.periods_of(1);
    ASSERT_EQ(p.size(), 88u);  // 0.01 s held, then the 0.01 s note
    EXPECT_EQ(p[43], 44);
    EXPECT_EQ(p[44], 89);
}

TEST(Sensevents, MidiNotesStartEndAndWaitForThePedal)
{
    // The channel outlives the engine, whose cleanup still turns its notes off.
    MidiChannelState channel{};
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "f0 1\n"), 0) << r.messages;
    channel.instrument = 2;
    // The status 144 is a note-on and 128 a note-off, both for key 60; the last number is the
    // velocity.
    MidiInputEvent on{144, 0, 60, 100}, off{128, 0, 60, 0};

    dispatch_midi_event(r.q, &on, &channel);
    InstrumentInstance *ip = channel.keyInstances[60];
    ASSERT_NE(ip, nullptr);
    EXPECT_TRUE(ip->actflg);
    dispatch_midi_event(r.q, &off, &channel);
    EXPECT_FALSE(ip->actflg);
    EXPECT_EQ(channel.keyInstances[60], nullptr);
    // The key's slot is empty now, so this note-off finds no note and is only counted.
    dispatch_midi_event(r.q, &off, &channel);
    EXPECT_EQ(r.q->extraMidiNoteOffs, 1);

    dispatch_midi_event(r.q, &on, &channel);
    ip = channel.keyInstances[60];
    channel.sustainPedal = 1;
    MidiInputEvent silentOn{144, 0, 60, 0};  // velocity 0: a note-off
    dispatch_midi_event(r.q, &silentOn, &channel);
    // With the pedal down a note-off marks the note as sustained and leaves it sounding;
    // sustainCount tells the channel how many such notes wait for the pedal.
    EXPECT_TRUE(ip->actflg);
    EXPECT_EQ(ip->sustained, 1);
    EXPECT_EQ(channel.sustainCount, 1);
    dispatch_midi_event(r.q, &off, &channel);  // nothing left to sustain
    EXPECT_EQ(r.q->extraMidiNoteOffs, 2);
}

TEST(Sensevents, TheEndOfTheMidiTrackCanEndThePerformance)
{
    Perf r;
    // The f0 at 10 s keeps the score itself from ending, so the stop below can only come from the
    // end of the MIDI track, which -T makes the end of the performance.
    ASSERT_EQ(r.compile(kRecorders, "i1 0 -1\nf0 10\n", {"-T"}), 0) << r.messages;
    ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    r.q->midiTrackEnded = 1;
    // The result is 1 here and not the 2 of a finished score.
    EXPECT_EQ(quarelPerformKsmps(r.q), 1);
    EXPECT_TRUE(r.said("terminating.\n"));
    // The held note has been taken off the active list too.
    EXPECT_EQ(r.q->activeAnchor->nxtact, nullptr);
}
