// Notes: start, order, p-fields, ties, refusals, turn-off and release,
// MIDI notes, opcode-started notes, and init and performance errors.
#include "engine/performance/midi_channel.h"
#include "engine/performance/tests/load_fixture.h"

namespace {

using perf_test::Engine;
using perf_test::instances_of;

// Instrument 1 only runs tk in each control period, instrument 2 also takes a release time from
// p4, and instrument 3 does its work at init alone. The tests count these opcodes' recorded calls
// to see which passes ran.
const char *const kOrc = R"(
instr 1
 k1 tk 0
endin
instr 2
 trel p4
 k1 tk 0
endin
instr 3
 i1 tset p4
endin
)";

TEST(Notes, ActiveListIsOrderedByInstrumentThenP1)
{
    Engine e;
    e.start(kOrc);
    // Started out of order on purpose, so that the sorted list cannot come from arrival order.
    for (MYFLT p1 : {3.0f, 1.0f, 1.2f, 1.1f, 2.0f})
        ASSERT_EQ(e.note({p1, 0, 1, 0}), 0);
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{1, 1.1f, 1.2f, 2, 3}));
    InstrumentInstance *earlier = e.first_active()->nxtact;
    ASSERT_EQ(e.note({1.1f, 0, 1}), 0);
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{1, 1.1f, 1.1f, 1.2f, 2, 3}));
    EXPECT_EQ(e.first_active()->nxtact, earlier);  // the new 1.1 follows the earlier one
}

// The off time is start plus duration, rounded to the nearest period: 0.1 + 0.5 seconds at 4410
// periods a second is about 2646 periods, or 0.6 seconds. The off list is then sorted by that
// time.
TEST(Notes, OffTimeIsRoundedToAControlPeriod)
{
    Engine e;
    e.start(kOrc);
    ASSERT_EQ(e.note({1, 0.1f, 0.5f}), 0);
    InstrumentInstance *ip = e.first_active();
    // Summed in float like the p-fields before it is widened, so that the expected value goes
    // through the same rounding.
    float periods = static_cast<float>((0.1f + 0.5f) * 4410.0);
    EXPECT_DOUBLE_EQ(ip->offtim, std::floor(periods + 0.5) / 4410.0f);
    EXPECT_EQ(e.q->frstoff, ip);

    // Equal off times keep their order; an earlier one goes first.
    ASSERT_EQ(e.note({1.5f, 0.1f, 0.5f}), 0);
    ASSERT_EQ(e.note({1.7f, 0, 0.2f}), 0);
    std::vector<MYFLT> order;
    for (InstrumentInstance *x = e.q->frstoff; x; x = x->nxtoff)
        order.push_back(x->p1);
    EXPECT_EQ(order, (std::vector<MYFLT>{1.7f, 1, 1.5f}));
}

TEST(Notes, TimedNotesPlayTheirPeriodsAndReleaseLengthensThem)
{
    struct Case {
        MYFLT release;   // periods
        MYFLT duration;  // periods
        int played;
    };
    // The duration is rounded before the release is added: 10 periods with a release of 3 play 13,
    // 0.4 rounds to 0 and leaves just the 2 release periods, and 0.6 rounds up to 1.
    for (Case c : {Case{0, 10, 10}, Case{3, 10, 13}, Case{0, 0.4f, 0}, Case{2, 0.4f, 2},
                   Case{0, 0.6f, 1}}) {
        Engine e;
        e.start(kOrc);
        ASSERT_EQ(e.note({2, 0, c.duration / 4410.0f, c.release}), 0);
        // Twenty periods outlast the longest case, 13, so each note must have ended and left both
        // lists.
        for (int k = 0; k < 20; k++)
            e.period();
        EXPECT_EQ(e.count("tk"), c.played) << "release " << c.release << " for " << c.duration;
        EXPECT_TRUE(e.active().empty());
        EXPECT_EQ(e.instr(2)->activeCount, 0);
        EXPECT_EQ(e.q->frstoff, nullptr);
    }
}

// With p3 = 0 the init opcode runs during the insertion itself, and the note is already gone from
// the active list when the call returns.
TEST(Notes, ZeroDurationRunsTheInitPassOnly)
{
    Engine e;
    e.start(kOrc);
    ASSERT_EQ(e.note({3, 0, 0, 7}), 0);
    EXPECT_EQ(e.names(), (std::vector<std::string>{"tset"}));
    EXPECT_TRUE(e.active().empty());
    EXPECT_EQ(e.instr(3)->activeCount, 0);
}

TEST(Notes, TurnOffHonoursReleaseAndTurnOffNowDoesNot)
{
    Engine e;
    e.start(kOrc);
    // A negative p3 holds the note without an end time; p4 = 4 gives it a release to pass through.
    ASSERT_EQ(e.note({2, 0, -1, 4}), 0);
    InstrumentInstance *ip = e.first_active();
    xturnoff(e.q, ip);
    EXPECT_TRUE(ip->releasing);
    EXPECT_EQ(e.active().size(), 1u);
    // Release is an ordinary timed ending: the note stays active, but now waits in the off list.
    EXPECT_EQ(e.q->frstoff, ip);
    EXPECT_EQ(e.instr(2)->releasingCount, 1);
    double end = ip->offtim;
    xturnoff(e.q, ip);  // already releasing: nothing changes
    EXPECT_EQ(ip->offtim, end);
    // Ends the note in the middle of its release, so it must leave both lists and also give back
    // the releasing count.
    xturnoff_now(e.q, ip);
    EXPECT_TRUE(e.active().empty());
    EXPECT_EQ(e.q->frstoff, nullptr);
    EXPECT_EQ(e.instr(2)->releasingCount, 0);
    xturnoff_now(e.q, ip);  // an ended note stays ended
    EXPECT_EQ(e.instr(2)->activeCount, 0);
    EXPECT_EQ(ip->nxtact, nullptr);
}

TEST(Notes, TiedNotesContinueOnTheHeldInstance)
{
    Engine e;
    e.start(kOrc);
    // With room for a single instance, the second note can succeed only by continuing the held
    // one, which shows that a tie is not stopped by the limit.
    e.instr(3)->maxAlloc = 1;
    ASSERT_EQ(e.note({3.5f, 0, -1, 1}), 0);
    InstrumentInstance *held = e.first_active();
    // The same p1, 3.5, as the held note makes this a tie. Init runs again with the new p4 and
    // with tieFlag set, and the flag is back at 0 afterwards.
    ASSERT_EQ(e.note({3.5f, 0, 2, 2}), 0);
    EXPECT_EQ(e.first_active(), held);
    EXPECT_EQ(instances_of(e.instr(3)), 1);
    EXPECT_EQ(e.instr(3)->activeCount, 1);
    ASSERT_EQ(e.calls.size(), 2u);
    EXPECT_EQ(e.calls[0].tieFlag, 0);
    EXPECT_EQ(e.calls[1].tieFlag, 1);
    EXPECT_EQ(e.calls[1].value, 2);
    EXPECT_EQ(e.q->tieFlag, 0);
    EXPECT_GT(held->offtim, 0);  // the tie gave it a duration
}

TEST(Notes, HeldNotesEndByTheirP1)
{
    Engine e;
    e.start(kOrc);
    ASSERT_EQ(e.note({1.5f, 0, -1}), 0);
    ASSERT_EQ(e.note({1.25f, 0, -1}), 0);
    // The whole p1 has to match, fraction included: 1.5 ends while 1.25 of the same instrument
    // plays on. A p1 that no note has, such as 1.7, gives a message and changes nothing.
    infoff(e.q, 1.5f);
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{1.25f}));
    infoff(e.q, 1.7f);
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{1.25f}));
    EXPECT_NE(e.messages.find("could not find playing instr 1.700000\n"), std::string::npos);
}

TEST(Notes, PfieldsComeFromTheEventOrThePsetDefaults)
{
    Engine e;
    e.start(R"(
instr 3
 i1 tset p4
endin
instr 4
 pset 4, 0, 1, 440
 i1 tset p4
endin
)");
    ASSERT_EQ(e.note({3, 0, 0, 5}), 0);
    ASSERT_EQ(e.note({3, 0, 0}), 0);  // the reused instance must not keep p4 = 5
    EXPECT_EQ(e.calls[1].value, 0);
    EXPECT_NE(e.messages.find("instr 3 uses 4 p-fields but is given 3"), std::string::npos);
    // The event stops at p3, so p4 comes from the fourth pset value, 440. In the next note the
    // event's own 220 takes precedence.
    ASSERT_EQ(e.note({4, 0, 0}), 0);
    EXPECT_EQ(e.calls[2].value, 440);
    ASSERT_EQ(e.note({4, 0, 0, 220, 99}), 0);  // extra p-fields are dropped
    EXPECT_EQ(e.calls[3].value, 220);
}

// Each case blocks the note in a different way and then checks that the active list and the load
// total are what they were before the attempt. A null message means the refusal must be silent.
TEST(Notes, RefusedNotesLeaveNothingBehind)
{
    struct Case {
        const char *name;
        int result;
        const char *message;
    };
    for (Case c : {Case{"muted", 0, "Instrument 1 muted\n"},
                   Case{"midiOnly", 1, "instr 1 expects midi event data, cannot run from score\n"},
                   Case{"load", 0, "cannot allocate last note because it exceeds 100% of cpu time"},
                   Case{"limit", 0, "cannot allocate last note because it exceeds instr maxalloc"},
                   Case{"fastForward", 0, nullptr}}) {
        Engine e;
        e.start(kOrc);
        InstrumentTemplate *tp = e.instr(1);
        std::string name = c.name;
        // At 60 a second note would bring the total to 120, over the 100% limit. At 30 two notes
        // make 60, so the maxalloc case is refused for its instance count and not for load.
        tp->cpuLoad = name == "load" ? 60 : 30;
        if (name == "limit" || name == "load")
            ASSERT_EQ(e.note({1, 0, -1}), 0);  // the first note fits
        if (name == "limit")
            tp->maxAlloc = 1;
        if (name == "muted")
            tp->enabled = 0;
        // This flag bit marks the instrument as one that needs MIDI data. It is the one case here
        // where the note call returns 1 and not 0.
        if (name == "midiOnly")
            tp->dependencyFlags |= 4;
        if (name == "fastForward")
            e.q->advanceCount = 3;
        // Taken after the setup, so the first note of the load and limit cases belongs to the
        // state that must be preserved.
        size_t before = e.active().size();
        float load = e.q->cpuLoadTotal;
        // Drops the output of the setup, which would otherwise spoil the check for a silent
        // refusal.
        e.messages.clear();
        EXPECT_EQ(e.note({1.5f, 0, 1}), c.result) << name;
        EXPECT_EQ(e.active().size(), before) << name;
        EXPECT_EQ(e.q->cpuLoadTotal, load) << name;
        if (c.message)
            EXPECT_NE(e.messages.find(c.message), std::string::npos) << name << e.messages;
        else
            EXPECT_EQ(e.messages, "") << name;
    }
}

TEST(Notes, LoadIsReturnedWhenNotesEnd)
{
    Engine e;
    e.start(kOrc);
    e.instr(1)->cpuLoad = 30;
    ASSERT_EQ(e.note({1, 0, -1}), 0);
    // The same p1 as the held note makes this a tie, so the total stays at 30 where a second
    // instance would make it 60.
    ASSERT_EQ(e.note({1, 0, 1}), 0);  // a tie claims nothing more
    EXPECT_FLOAT_EQ(e.q->cpuLoadTotal, 30);
    xturnoff_now(e.q, e.first_active());
    EXPECT_FLOAT_EQ(e.q->cpuLoadTotal, 0);
}

TEST(Notes, AFatalErrorDuringInitLeavesNoNote)
{
    Engine e;
    e.start("instr 1\n k1 tk 0\n tdie\nendin\n");
    // A fatal error gives -1, unlike an init error, which returns a count. The half-started note
    // must be unlinked and currentInstance cleared.
    EXPECT_EQ(e.note({1, 0, -1}), -1);
    EXPECT_TRUE(e.active().empty());
    EXPECT_EQ(e.instr(1)->activeCount, 0);
    EXPECT_EQ(e.q->currentInstance, nullptr);
}

// ---- MIDI notes ----

struct Midi : ::testing::Test {
    Engine e;
    // Filled in by the inserted notes: keyInstances finds the sounding note of a key, and
    // sustainCount follows the notes held by the pedal.
    MidiChannelState channel{};
    void SetUp() override
    {
        e.start(R"(
instr 1
 pset 1, 0, -1, 0, 0
 k1 tk p4
 k2 tk p5
endin
instr 2
 k1 tsig 0
 k2 tk k1
endin
)");
    }
    // Sends one key to an instrument. Going through apiGuard turns a fatal error into a return
    // value that the test can check.
    int on(int key, int velocity, int insno = 1)
    {
        MidiInputEvent m{144, 0, static_cast<int16_t>(key), static_cast<int16_t>(velocity)};
        return quarel::apiGuard(e.q, [&] { return MIDIinsert(e.q, insno, &channel, &m); });
    }
};

TEST_F(Midi, NotesAreHeldAndFollowScoreNotes)
{
    ASSERT_EQ(e.note({1.7f, 0, -1}), 0);
    ASSERT_EQ(e.note({1.5f, 0, -1}), 0);
    ASSERT_EQ(on(60, 100), 0);
    ASSERT_EQ(on(62, 90), 0);
    // Three steps from the anchor pass the score notes 1.5 and 1.7 and reach the first MIDI note.
    InstrumentInstance *m = e.q->activeAnchor->nxtact->nxtact->nxtact;
    EXPECT_EQ(m->midiChannel, &channel);
    EXPECT_EQ(m->noteNumber, 60);
    EXPECT_EQ(m->velocity, 100);
    EXPECT_EQ(m->offtim, -1);
    EXPECT_EQ(m->p1, 1);
    EXPECT_EQ(channel.keyInstances[60], m);
    // The MIDI notes have p1 = 1 yet stand after 1.5 and 1.7: within an instrument they follow the
    // score notes and are not sorted by p1.
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{1.5f, 1.7f, 1, 1}));
    EXPECT_EQ(m->nxtact, channel.keyInstances[62]);  // in arrival order
}

TEST_F(Midi, OverlappingKeysChainAndTheFirstEndsFirst)
{
    ASSERT_EQ(on(64, 90), 0);
    ASSERT_EQ(on(64, 80), 0);
    EXPECT_NE(e.messages.find("MIDI note overlaps with key 64 on same channel"),
              std::string::npos);
    // keyInstances holds the oldest note of the key and nextOverlap leads to the later ones, so
    // ending the first moves the second to the head.
    InstrumentInstance *first = channel.keyInstances[64];
    InstrumentInstance *second = first->nextOverlap;
    ASSERT_NE(second, nullptr);
    xturnoff(e.q, first);
    EXPECT_EQ(channel.keyInstances[64], second);
    EXPECT_EQ(first->actflg, 0);
    EXPECT_EQ(second->actflg, 1);
    // Set by hand to put the note in the state of one held by the pedal; ending it must then take
    // it off the channel's sustain count.
    second->sustained = 1;
    channel.sustainCount = 1;
    xturnoff(e.q, second);
    EXPECT_EQ(channel.keyInstances[64], nullptr);
    EXPECT_EQ(channel.sustainCount, 0);
}

TEST_F(Midi, KeyAndVelocityMapToPfields)
{
    quarel_aops_init_tables(e.q);
    struct Case {
        // A pointer to member lets each row name the option it tests; the option's value is the
        // number of the p-field that receives the result.
        int EngineOptions::*option;
        int pfield;
        MYFLT expected;
    };
    const Case cases[] = {
        {&EngineOptions::midiKey, 4, 69},
        {&EngineOptions::midiKeyCps, 4, 440},
        {&EngineOptions::midiKeyOct, 5, 8.75f},
        {&EngineOptions::midiKeyPch, 4, 8.09f},
        {&EngineOptions::midiVelocity, 5, 100},
        {&EngineOptions::midiVelocityAmp, 4, 100.0f * 100.0f / 16239.0f * 32768.0f},
    };
    // Key 69 is the A of 440 Hz, nine semitones above middle C. Counted in octaves from 8 that is
    // 8 + 9/12 = 8.75, and in octave and semitone form it is 8.09.
    for (const Case &c : cases) {
        EngineOptions &o = e.q->engineOptions;
        // The options persist in the engine, so the last case's mapping is cleared or it would go
        // on writing its p-field.
        o.midiKey = o.midiKeyCps = o.midiKeyOct = o.midiKeyPch = o.midiVelocity =
            o.midiVelocityAmp = 0;
        o.*c.option = c.pfield;
        ASSERT_EQ(on(69, 100), 0);
        InstrumentInstance *ip = channel.keyInstances[69];
        EXPECT_NEAR(*pfield(ip, c.pfield), c.expected, 0.01) << c.pfield;
        // Ended before the next case, because keyInstances[69] would otherwise still give this
        // older note.
        xturnoff_now(e.q, ip);
    }
}

TEST_F(Midi, AMappingBeyondTheInstrumentsPfieldsTouchesNoVariable)
{
    // Instrument 2 names no p-field above p3; its first local, which
    // nothing sets at init, must not receive the key.
    e.q->engineOptions.midiKey = 4;
    ASSERT_EQ(on(60, 100, 2), 0);
    e.period();
    // The last call in the period is the tk that reads k1, so this value would show a key of 60
    // that had landed in the local.
    EXPECT_EQ(e.calls.back().value, 1);
}

// ---- notes started by opcodes ----

TEST(OpcodeNotes, StartAtOnceAndRestoreTheCallersState)
{
    Engine e;
    e.start(kOrc);
    // A made-up address that is only compared, never followed. It shows that the caller's instance
    // is put back after the new note's init pass.
    InstrumentInstance *caller = reinterpret_cast<InstrumentInstance *>(0x10);
    e.q->currentInstance = caller;
    e.q->initErrorCount = 2;
    MYFLT four = 9;
    // The values are passed as pointers and start at p4, so a count of 1 sets p4 to 9.
    MYFLT *values[] = {&four};
    InstrumentInstance *ip = insert_event(e.q, 3, 0, 0.5f, 1, values, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(e.calls.back().value, 9);
    EXPECT_DOUBLE_EQ(ip->offtim, 0.5);  // not rounded to a period
    EXPECT_EQ(e.q->currentInstance, caller);
    EXPECT_EQ(e.q->initErrorCount, 2);

    EXPECT_EQ(insert_event(e.q, 9, 0, 1, 0, nullptr, 0), nullptr);
    EXPECT_NE(e.messages.find("schedule event ignored. instr 9 undefined\n"), std::string::npos);
    EXPECT_EQ(e.q->perfErrorCount, 1);

    // Opcodes cannot start a MIDI-only instrument either. Its load of 10 must not stay in the
    // total after the refusal.
    e.instr(1)->dependencyFlags |= 4;
    e.instr(1)->cpuLoad = 10;
    EXPECT_EQ(insert_event(e.q, 1, 0, 1, 0, nullptr, 0), nullptr);
    EXPECT_EQ(e.q->perfErrorCount, 2);
    EXPECT_FLOAT_EQ(e.q->cpuLoadTotal, 0);

    // A note already over when scheduled ends at once.
    EXPECT_EQ(insert_event(e.q, 3, 0, 0.0001f, 1, values, 0), nullptr);
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{3}));
}

// ---- init and performance errors ----

TEST(Errors, InitErrorNamesInstrumentAndStatementAndStopsTheNote)
{
    Engine e;
    e.start("instr 3\n k1 tk 0\n terr p4\nendin\n");
    // The result is the number of init errors, here 1. The message quotes the failing statement as
    // well as the instrument.
    EXPECT_EQ(e.note({3, 0, 1, 2}), 1);
    EXPECT_NE(e.messages.find("INIT ERROR in instr 3: bad value 2\n\tterr\tp4\t\n"),
              std::string::npos)
        << e.messages;
    EXPECT_TRUE(e.active().empty());
    // Runs a period to prove that the stopped note does not play, although its tk stands before
    // the failing statement.
    e.period();
    EXPECT_EQ(e.count("tk"), 0);
}

TEST(Errors, PerfErrorEndsTheNoteInThatPeriod)
{
    Engine e;
    // tperr stands before tk in instrument 2, so a tk recorded for that instrument would mean the
    // note ran on after its error.
    e.start("instr 2\n tperr p4\n k1 tk 0\nendin\ninstr 3\n k1 tk 0\nendin\n");
    ASSERT_EQ(e.note({2, 0, -1, 1}), 0);
    ASSERT_EQ(e.note({3, 0, -1}), 0);
    e.period();
    EXPECT_EQ(e.names(), (std::vector<std::string>{"tperr", "tk"}));
    EXPECT_EQ(e.calls[1].insno, 3);  // the next note still played
    EXPECT_NE(e.messages.find("PERF ERROR in instr 2: perf trouble 1\n\ttperr\tp4\t\n"
                              "   note aborted\n"),
              std::string::npos)
        << e.messages;
    EXPECT_EQ(e.q->perfErrorCount, 1);
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{3}));
}

// Builds a chain of calls by hand, inner called from middle and middle from the note, and checks
// that the message names the instrument of the note at its outer end.
TEST(Errors, ErrorsInsideBodiesNameTheOutermostNote)
{
    Engine e;
    e.start("instr 2\n k1 tk 0\nendin\ninstr 7\n terr 1\nendin\n");
    ASSERT_EQ(e.note({2, 0, -1}), 0);
    InstrumentInstance *note = e.first_active();
    instance_alloc(e.q, 7);
    // Each allocation puts its instance at the head of the free list, so the head is read right
    // after each call to get two different instances.
    InstrumentInstance *middle = e.instr(7)->freeInstances;
    instance_alloc(e.q, 7);
    InstrumentInstance *inner = e.instr(7)->freeInstances;

    UserOpcodeInfo outerOpcode{}, innerOpcode{};
    outerOpcode.name = const_cast<char *>("outer");
    innerOpcode.name = const_cast<char *>("inner");
    // The third field is the calling instance, which is the link the error report follows
    // outwards.
    UserOpcodeIoBuffers toNote{&outerOpcode, nullptr, note, nullptr};
    UserOpcodeIoBuffers toMiddle{&innerOpcode, nullptr, middle, nullptr};
    UserOpcodeIoBuffers subToNote{nullptr, nullptr, note, nullptr};
    middle->udoBuffers = &toNote;
    inner->udoBuffers = &toMiddle;

    auto raise = [&] {
        e.messages.clear();
        // A current init opcode makes the error count as raised during an init pass; without one
        // it would be fatal, as the next test shows.
        e.q->currentInitOpcode = inner->nextInit;
        return quarelInitError(e.q, "%s", "oops");
    };
    // The name given is outer, the opcode the note itself calls, and not inner, where the error
    // arose. The return value is the running error count, so the second call gives 2.
    EXPECT_EQ(raise(), 1);
    EXPECT_NE(e.messages.find("INIT ERROR in instr 2 (opcode outer): oops\n"), std::string::npos)
        << e.messages;
    // Buffers without opcode info stand for a subinstrument, which is reported by its number, 7,
    // since it has no name.
    inner->udoBuffers = &subToNote;
    EXPECT_EQ(raise(), 2);
    EXPECT_NE(e.messages.find("INIT ERROR in instr 2 (subinstr 7): oops\n"), std::string::npos)
        << e.messages;
    // Takes back the hand-set pointer so that the engine is not left inside an init pass that
    // never ran.
    e.q->currentInitOpcode = nullptr;
}

TEST(Errors, OutsideAnyPassTheyAreFatalToTheCall)
{
    Engine e;
    e.start(kOrc);
    // With no opcode running there is no note to stop, so the error abandons the whole call, and
    // apiGuard returns -1. The message then names no instrument.
    EXPECT_EQ(quarel::apiGuard(e.q, [&] { return quarelInitError(e.q, "%s", "lost"); }), -1);
    EXPECT_NE(e.messages.find("\nINIT ERROR: lost\n"), std::string::npos);
    EXPECT_EQ(quarel::apiGuard(e.q, [&] { return quarelPerfError(e.q, "%s", "adrift"); }), -1);
    EXPECT_NE(e.messages.find("\nPERF ERROR: adrift\n"), std::string::npos);
    // Reached through the function table too.
    EXPECT_EQ(e.q->quarelInitError, &quarelInitError);
    EXPECT_EQ(e.q->quarelPerfError, &quarelPerfError);
}

}  // namespace
