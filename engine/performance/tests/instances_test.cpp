// Instrument instances: chains and argument pointers, labels, reuse,
// compaction, prealloc, remove, and bodies ended with their caller.
#include "engine/performance/tests/load_fixture.h"

#include <cmath>

namespace {

using perf_test::Engine;
using perf_test::instances_of;

TEST(Instances, ChainsFollowTheRowsAndTheStatementRate)
{
    Engine e;
    e.start(R"(
instr 1
 i1 tset 1
 k1 tk 5
 k2 tsig 2
 a1 tsig 3
 i2 tset 4
endin
)");
    // The negative duration holds the note, so it is still active when the period runs below.
    ASSERT_EQ(e.note({1, 0, -1}), 0);
    // Init chain: tset, tk (its init routine), tset; in statement order.
    EXPECT_EQ(e.names(), (std::vector<std::string>{"tset", "tset"}));
    // Forgetting the init calls makes calls[0] the first call of the period, not the init-time
    // tset.
    e.calls.clear();
    e.period();
    // A row with control and audio routines runs the one its output's rate asks for.
    EXPECT_EQ(e.names(), (std::vector<std::string>{"tk", "tsig.k", "tsig.a"}));
    EXPECT_EQ(e.calls[0].value, 6);  // tk's output started at its init value 5
}

TEST(Instances, JumpArgumentPointsAtALabelThatFollowsIt)
{
    Engine e;
    e.start(R"(
instr 1
 tigoto skip
 i1 tset 1
skip:
 i2 tset 2
endin
)");
    ASSERT_EQ(e.note({1, 0, -1}), 0);
    // Two calls out of three statements show that the jump skipped tset 1. The value 2 checked
    // next shows which tset ran, as the names alone cannot tell them apart.
    EXPECT_EQ(e.names(), (std::vector<std::string>{"tigoto", "tset"}));
    EXPECT_EQ(e.calls[1].value, 2);
}

TEST(Instances, MidiOptionsGiveRoomForTheirPfields)
{
    Engine e;
    // The instrument itself uses no p-field above p3, so any room for p6 has to come from this
    // option.
    e.q->engineOptions.midiKeyCps = 6;
    e.start("instr 1\n k1 tk 0\nendin\n");
    // Allocating without starting a note leaves the instance on the free list, where it can be
    // inspected.
    instance_alloc(e.q, 1);
    InstrumentInstance *ip = e.instr(1)->freeInstances;
    // The address of p7 is where p6 ends, so the first opcode block must start there or later.
    // Otherwise, writing the MIDI value into p6 would overwrite it.
    EXPECT_GE(reinterpret_cast<char *>(ip->nextPerf), reinterpret_cast<char *>(pfield(ip, 7)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ip->nextPerf) % alignof(void *), 0u);
}

TEST(Instances, ARowWithoutItsRoutineIsFatalAndLeavesNothingHalfBuilt)
{
    Engine e;
    e.start("instr 1\n tnoinit\nendin\n");
    // A fatal error gives -1, unlike an ordinary init error, which the remove test sees as a count
    // of 1.
    EXPECT_EQ(e.note({1, 0, 1}), -1);
    EXPECT_NE(e.messages.find("null iopadr"), std::string::npos) << e.messages;
    EXPECT_EQ(instances_of(e.instr(1)), 0);
    EXPECT_EQ(e.instr(1)->freeInstances, nullptr);
    EXPECT_TRUE(e.active().empty());
}

TEST(Instances, AreReusedAndKeepTheirState)
{
    Engine e;
    e.start("instr 1\n k1 tk 0\nendin\n");
    ASSERT_EQ(e.note({1, 0, -1}), 0);
    InstrumentInstance *first = e.first_active();
    e.period();
    xturnoff(e.q, first);
    EXPECT_TRUE(e.active().empty());
    ASSERT_EQ(e.note({1, 0, -1}), 0);
    // The same address and a total of one instance show that the second note took the idle
    // instance and allocated nothing.
    EXPECT_EQ(e.first_active(), first);
    EXPECT_EQ(instances_of(e.instr(1)), 1);
    // The activation count keeps growing over both notes, while the active count falls when a note
    // ends: 1, 0, 1.
    EXPECT_EQ(e.instr(1)->activationCount, 2);
    EXPECT_EQ(e.instr(1)->activeCount, 1);
}

TEST(Instances, CompactionFreesOnlyInactiveInstances)
{
    Engine e;
    e.start("instr 1\n k1 tk 0\nendin\n");
    ASSERT_EQ(e.note({1, 0, -1}), 0);
    ASSERT_EQ(e.note({1.1f, 0, -1}), 0);
    ASSERT_EQ(e.note({1.2f, 0, -1}), 0);
    // The fraction picks out one held note. Ending 1.1 leaves an idle instance between two active
    // ones, so compaction has to unlink from the middle of the chain.
    infoff(e.q, 1.1f);
    ASSERT_EQ(instances_of(e.instr(1)), 3);
    orcompact(e.q);
    EXPECT_EQ(instances_of(e.instr(1)), 2);
    // The free list must be emptied along with the memory, or the next note would take a freed
    // instance.
    EXPECT_EQ(e.instr(1)->freeInstances, nullptr);
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{1, 1.2f}));
    EXPECT_NE(e.messages.find("inactive allocs returned to freespace\n"), std::string::npos);
    // The survivors still play and end normally.
    e.period();
    EXPECT_EQ(e.count("tk"), 2);
    infoff(e.q, 1);
    infoff(e.q, 1.2f);
    orcompact(e.q);
    EXPECT_EQ(instances_of(e.instr(1)), 0);
    // With the chain empty, the tail pointer has to be cleared too, as it would otherwise point
    // into freed memory.
    EXPECT_EQ(e.instr(1)->lastInstance, nullptr);
}

TEST(Instances, ReleaseHooksRunOnceWhenTheMemoryIsFreed)
{
    Engine e;
    e.start("instr 1\n k1 tk 0\nendin\n");
    ASSERT_EQ(e.note({1, 0, -1}), 0);
    InstrumentInstance *ip = e.q->activeAnchor->nxtact;
    ASSERT_NE(ip, nullptr);
    // A static can be used in the lambda without a capture. It keeps its value if the test is
    // repeated in one process, hence the reset.
    static int calls;
    calls = 0;
    auto hook = [](QUAREL *, void *data) { ++calls; *static_cast<int *>(data) = 0; };
    int link = 1;
    ASSERT_EQ(quarel::on_instance_release(e.q, ip, &link, hook), 0);
    // Registering the same data and hook again must not add a second entry: the count after
    // compaction is 1, not 2.
    ASSERT_EQ(quarel::on_instance_release(e.q, ip, &link, hook), 0);  // a reused instance
    infoff(e.q, 1);
    EXPECT_EQ(calls, 0);  // the note's end keeps the memory
    orcompact(e.q);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(link, 0);
}

TEST(Instances, PreallocTopsUpToTheCount)
{
    Engine e;
    e.start(R"(
prealloc 2, 3
instr 1
 prealloc 2, p4
endin
instr 2
 k1 tk 0
endin
)");
    EXPECT_EQ(instances_of(e.instr(2)), 3);
    ASSERT_EQ(e.note({2, 0, -1}), 0);
    ASSERT_EQ(e.note({2.1f, 0, -1}), 0);
    EXPECT_EQ(instances_of(e.instr(2)), 3);  // the notes took preallocated ones
    // The top-up is measured against active instances, not against all of them: 5 - 2 = 3 are
    // added to the existing 3, giving 6, although one of those was idle.
    ASSERT_EQ(e.note({1, 0, 0, 5}), 0);       // 5 wanted, 2 active: 3 more
    EXPECT_EQ(instances_of(e.instr(2)), 6);
    ASSERT_EQ(e.note({1, 0, 0, 2}), 0);       // already enough
    EXPECT_EQ(instances_of(e.instr(2)), 6);
    // Two values beyond the 32-bit integer range and a NaN must be refused before anything is
    // allocated, so the total stays at 6.
    for (float bad : {3e9f, -3e9f, std::nanf("")}) {
        e.messages.clear();
        e.note({1, 0, 0, bad});
        EXPECT_NE(e.messages.find("is not a count of instances"), std::string::npos) << bad;
        EXPECT_EQ(instances_of(e.instr(2)), 6);
    }
}

// The third argument counts as its integer part, NaN as not zero: a
// number then names no user-defined opcode.
TEST(Instances, PreallocOpcodeFlag)
{
    Engine e;
    e.start(R"(
instr 1
 prealloc 2, 4, p4
endin
instr 2
 k1 tk 0
endin
)");
    // 0.5 has the integer part 0, so 2 is still taken as an instrument number and topped up to 4.
    ASSERT_EQ(e.note({1, 0, 0, 0.5f}), 0);
    EXPECT_EQ(instances_of(e.instr(2)), 4);
    for (float flag : {std::nanf(""), 1.0f, -1e30f}) {
        e.messages.clear();
        e.note({1, 0, 0, flag});
        EXPECT_NE(e.messages.find("cannot find the specified instrument or opcode"),
                  std::string::npos) << flag;
    }
}

TEST(Instances, RemoveRefusesAnActiveInstrumentAndDeletesAnIdleOne)
{
    Engine e;
    e.start(R"(
instr 1
 remove p4
endin
instr 2
 k1 tk 0
endin
instr 3, 7
 k1 tk 0
endin
)");
    ASSERT_EQ(e.note({2, 0, -1}), 0);
    // The result 1 counts one init error. The refusal ends only the calling note; the held note of
    // instrument 2 plays on.
    EXPECT_EQ(e.note({1, 0, 0, 2}), 1);
    EXPECT_NE(e.messages.find("INIT ERROR in instr 1: Instrument 2 is still active\n"),
              std::string::npos)
        << e.messages;
    EXPECT_NE(e.instr(2), nullptr);
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{2}));

    infoff(e.q, 2);
    InstrumentTemplate *two = e.instr(2);
    EXPECT_EQ(e.note({1, 0, 0, 2}), 0);
    EXPECT_EQ(e.instr(2), nullptr);
    // The old pointer is only compared, never followed, because the template has been deleted by
    // now.
    for (InstrumentTemplate *tp = e.q->templateAnchor->nextTemplate; tp; tp = tp->nextTemplate)
        EXPECT_NE(tp, two);

    // A template that stands under another number stays playable there.
    EXPECT_EQ(e.note({1, 0, 0, 3}), 0);
    EXPECT_EQ(e.instr(3), nullptr);
    ASSERT_NE(e.instr(7), nullptr);
    // The number list ends with -1. Removing 3 from {3, 7, -1} has to close the gap and leave {7,
    // -1}.
    EXPECT_EQ(e.instr(7)->instrumentNumbers[0], 7);
    EXPECT_EQ(e.instr(7)->instrumentNumbers[1], -1);
    EXPECT_EQ(e.note({7, 0, -1}), 0);
    EXPECT_EQ(e.active(), (std::vector<MYFLT>{7}));
}

TEST(Instances, BodiesEndWithTheirCaller)
{
    Engine e;
    e.start("instr 1\n k1 tk 0\nendin\ninstr 5\n k1 tk 0\nendin\n");
    ASSERT_EQ(e.note({1, 0, -1}), 0);
    InstrumentInstance *caller = e.first_active();

    // Two calls of the caller, each holding a body of instrument 5.
    UserOpcodeIoBuffers buffers[2]{};
    UserOpcodeInstance udo{};
    SubinstrumentCall *sub = new SubinstrumentCall{};
    InstrumentTemplate *five = e.instr(5);
    InstrumentInstance *bodies[2];
    for (int i = 0; i < 2; i++) {
        instance_alloc(e.q, 5);
        // A new instance goes to the head of the free list. It is unlinked through nxtact, then
        // marked and counted as active by hand, which is the state that ending the caller has to
        // undo.
        bodies[i] = five->freeInstances;
        five->freeInstances = bodies[i]->nxtact;
        bodies[i]->actflg = 1;
        five->activeCount++;
        buffers[i].callerInstance = caller;
        bodies[i]->udoBuffers = &buffers[i];
    }
    udo.bodyInstance = bodies[0];
    sub->bodyInstance = bodies[1];
    // The caller reaches one body through each chain, so both kinds of call are covered by a
    // single turnoff.
    caller->udoCallChain = &udo;
    caller->subinstrCallChain = sub;

    // The bodies must end with the caller, and the links to them must be cleared, so that no call
    // record still names an instance that can be reused.
    xturnoff_now(e.q, caller);
    EXPECT_EQ(bodies[0]->actflg, 0);
    EXPECT_EQ(bodies[1]->actflg, 0);
    EXPECT_EQ(udo.bodyInstance, nullptr);
    EXPECT_EQ(sub->bodyInstance, nullptr);
    EXPECT_EQ(caller->udoCallChain, nullptr);
    EXPECT_EQ(five->activeCount, 0);
    EXPECT_EQ(e.instr(1)->activeCount, 0);
    EXPECT_TRUE(e.active().empty());
    // Ending the caller only detaches the call record; the test still owns it.
    delete sub;
}

}  // namespace
