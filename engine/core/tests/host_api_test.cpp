// Host API: typed host callbacks and their dispatch, score events and the
// score offset, release lengths and MIDI channel of a data block, table and
// buffer access that stays inside, deinit callbacks and the built-in xyin
// routine.
#include "engine/core/engine.h"
#include "engine/core/host_api.h"
#include "engine/performance/instance.h"
#include "engine/score/score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Queued {
    char opcode;
    std::vector<MYFLT> p;
    double at;  // sample offset, or seconds for insert_score_event
};

std::vector<Queued> queued;
std::string messages;

int record_at_sample(QUAREL *, const EventBlock *e, int64_t offset)
{
    Queued r{e->opcode, {}, static_cast<double>(offset)};
    for (int i = 1; i <= e->pfieldCount; i++)
        r.p.push_back(e->p[i]);
    queued.push_back(r);
    return 0;
}

int record_seconds(QUAREL *, const EventBlock *e, double seconds)
{
    Queued r{e->opcode, {}, seconds};
    for (int i = 1; i <= e->pfieldCount; i++)
        r.p.push_back(e->p[i]);
    queued.push_back(r);
    return 0;
}

void record_message(QUAREL *, int, const char *format, va_list args)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, args);
    messages += buf;
}

struct HostEngine {
    QUAREL *q;
    HostEngine()
    {
        queued.clear();
        messages.clear();
        q = quarelCreate(nullptr);
        q->insert_score_event_at_sample = record_at_sample;
        q->insert_score_event = record_seconds;
        quarelSetMessageCallback(q, record_message);
    }
    ~HostEngine() { quarelDestroy(q); }
};

// ---- typed host callbacks ----

std::vector<std::string> seen;

int cb_a(void *user, void *, unsigned int type)
{
    seen.push_back(std::string("a:") + static_cast<const char *>(user) + ":" + std::to_string(type));
    return *static_cast<const char *>(user) == '0' ? 0 : 1;
}
int cb_b(void *user, void *, unsigned int type)
{
    seen.push_back(std::string("b:") + static_cast<const char *>(user) + ":" + std::to_string(type));
    return 1;
}

TEST(HostCallbacks, RegistrationReplacesAndChecksTheMask)
{
    HostEngine e;
    char one[] = "1", two[] = "2";
    EXPECT_EQ(quarelSetCallback(e.q, cb_a, one, 4), QUAREL_ERROR);
    EXPECT_EQ(quarelSetCallback(e.q, nullptr, one, 1), QUAREL_ERROR);
    EXPECT_EQ(e.q->hostCallbacks, nullptr);
    EXPECT_EQ(quarelSetCallback(e.q, cb_a, one, 1), 0);
    EXPECT_EQ(quarelSetCallback(e.q, cb_a, two, 0), 0);
    ASSERT_TRUE(e.q->hostCallbacks);
    EXPECT_EQ(e.q->hostCallbacks->next, nullptr);
    EXPECT_EQ(e.q->hostCallbacks->userData, two);
    EXPECT_EQ(e.q->hostCallbacks->typeMask, -1);
    quarelRemoveCallback(e.q, cb_a);
    EXPECT_EQ(e.q->hostCallbacks, nullptr);
    // Nothing registered: the data is left to the engine.
    EXPECT_EQ(e.q->hostCallbackDispatcher(e.q, nullptr, 1), 1);
}

TEST(HostCallbacks, DispatchWalksNewestFirstAndStopsAtZero)
{
    HostEngine e;
    char stop[] = "0", go[] = "1";
    seen.clear();
    ASSERT_EQ(quarelSetCallback(e.q, cb_b, go, 2), 0);
    ASSERT_EQ(quarelSetCallback(e.q, cb_a, go, 1), 0);
    EXPECT_EQ(e.q->hostCallbackDispatcher(e.q, nullptr, 2), 1);  // only b takes type 2
    EXPECT_EQ(seen, (std::vector<std::string>{"b:1:2"}));

    seen.clear();
    ASSERT_EQ(quarelSetCallback(e.q, cb_b, go, 3), 0);
    ASSERT_EQ(quarelSetCallback(e.q, cb_a, stop, 3), 0);  // now the newest
    EXPECT_EQ(e.q->hostCallbackDispatcher(e.q, nullptr, 1), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"a:0:1"}));
    // The list survives reset.
    quarelReset(e.q);
    EXPECT_TRUE(e.q->hostCallbacks);
}

// ---- score events ----

TEST(ScoreEvents, EventsAreTimedFromNowAndRefuseTooManyPfields)
{
    HostEngine e;
    e.q->currentTimeSamples = 8820;
    const MYFLT p[] = {1, 0.5f, 2, 440};
    EXPECT_EQ(quarelScoreEvent(e.q, 'i', p, 4), 0);
    EXPECT_EQ(quarelScoreEventAbsolute(e.q, 'i', p, 3, 1.25), 0);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].p, (std::vector<MYFLT>{1, 0.5f, 2, 440}));
    EXPECT_EQ(queued[0].at, 8820);
    EXPECT_EQ(queued[1].p.size(), 3u);
    EXPECT_EQ(queued[1].at, 1.25);

    std::vector<MYFLT> many(PMAX + 1, 1.0f);
    EXPECT_EQ(quarelScoreEvent(e.q, 'i', many.data(), PMAX + 1), QUAREL_ERROR);
    EXPECT_EQ(quarelScoreEventAbsolute(e.q, 'i', many.data(), PMAX + 1, 0), QUAREL_ERROR);
    EXPECT_EQ(quarelScoreEvent(e.q, 'i', nullptr, 3), QUAREL_ERROR);
    EXPECT_EQ(quarelScoreEvent(e.q, 'i', p, -1), QUAREL_ERROR);
    EXPECT_EQ(queued.size(), 2u);
    EXPECT_NE(messages.find("at most 1998"), std::string::npos) << messages;
    EXPECT_EQ(quarelScoreEvent(e.q, 'i', many.data(), PMAX), 0);
    EXPECT_EQ(queued.back().p.size(), static_cast<size_t>(PMAX));
}

TEST(ScoreEvents, OffsetAheadOfTheScoreQueuesAnAdvance)
{
    HostEngine e;
    quarelSetScoreOffsetSeconds(e.q, 2.0f);  // not compiled: only stored
    EXPECT_EQ(quarelGetScoreOffsetSeconds(e.q), 2.0f);
    EXPECT_TRUE(queued.empty());

    e.q->engineState |= QL_STATE_COMPILED;
    e.q->currentTimeSamples = 44100;  // 1 s
    quarelSetScoreOffsetSeconds(e.q, 3.0f);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].opcode, 'a');
    EXPECT_EQ(queued[0].p, (std::vector<MYFLT>{0, 0, 2}));
    EXPECT_EQ(queued[0].at, 44100);

    quarelSetScoreOffsetSeconds(e.q, -1.0f);  // negative: stored only
    EXPECT_EQ(quarelGetScoreOffsetSeconds(e.q), -1.0f);
    quarelSetScoreOffsetSeconds(e.q, 1.0f);  // at the current time: nothing more
    EXPECT_EQ(queued.size(), 1u);
}

TEST(ScoreEvents, OffsetBelowThePreviousOneRewinds)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, record_message);
    char a0[] = "quarel", a1[] = "-n", a2[] = "-d";
    char *argv[] = {a0, a1, a2, nullptr};
    ASSERT_EQ(quarelCompileFromStrings(q, "instr 1\nendin\n", "i1 0 10\n", 3, argv), 0)
        << messages;
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(quarelPerformKsmps(q), 0);
    EXPECT_EQ(q->currentTimeSamples, 200);
    quarelSetScoreOffsetSeconds(q, 0.5f);
    EXPECT_EQ(q->currentTimeSamples, 200);  // ahead: an advance is queued
    quarelSetScoreOffsetSeconds(q, 0.25f);  // below the previous one
    EXPECT_EQ(q->currentTimeSamples, 0);
    EXPECT_EQ(quarelGetScoreOffsetSeconds(q), 0.25f);
    // The performance goes on from the start, skipping to the offset.
    ASSERT_EQ(quarelPerformKsmps(q), 0);
    EXPECT_GE(quarelGetScoreTime(q), 0.25);
    quarelCleanup(q);
    quarelDestroy(q);
}

// ---- calls on a data block ----

struct Note {
    alignas(InstrumentInstance) unsigned char block[sizeof(InstrumentInstance) + 64]{};
    OpcodeInstanceHeader op{};
    InstrumentInstance *ip = reinterpret_cast<InstrumentInstance *>(block);
    explicit Note(QUAREL *q)
    {
        ip->engine = q;
        op.instance = ip;
    }
};

TEST(DataBlockCalls, ReleaseLengthOnlyGrows)
{
    HostEngine e;
    Note n(e.q);
    e.q->kr = 4410.0f;
    EXPECT_FLOAT_EQ(quarelSetReleaseLengthSeconds(&n.op, 0.1f), 0.1f);
    EXPECT_EQ(n.ip->releaseTime, 441);
    EXPECT_EQ(quarelSetReleaseLength(&n.op, 10), 441);
    EXPECT_EQ(quarelSetReleaseLength(&n.op, 500), 500);
    EXPECT_EQ(n.ip->releaseTime, 500);
}

TEST(DataBlockCalls, MidiChannelNumberIsItsPlaceInTheEngine)
{
    HostEngine e;
    Note n(e.q);
    EXPECT_EQ(quarelGetMidiChannelNumber(&n.op), -1);  // a score note
    auto *channel = reinterpret_cast<MidiChannelState *>(n.block);  // any distinct address
    n.ip->midiChannel = channel;
    EXPECT_EQ(quarelGetMidiChannelNumber(&n.op), -1);  // not one of the engine's
    e.q->midiChannels[3] = channel;
    EXPECT_EQ(quarelGetMidiChannelNumber(&n.op), 3);
    EXPECT_EQ(quarelGetMidiChannel(&n.op), channel);
    n.ip->p1 = 7.5f;
    EXPECT_EQ(quarelGetInstrumentNumber(&n.op), 7);
    EXPECT_EQ(quarelGetPFields(&n.op)[1], 7.5f);
}

// A host that draws its own graphs but gives no xyin routine keeps the
// built-in one: nothing is left of what the window held.
TEST(HostCallbacks, BuiltInXyinRoutineClearsTheWindowAndWarns)
{
    HostEngine e;
    XyInputWindow w{7, 120, 80, 0.25f, 0.75f, 1};
    e.q->makeXYinCallback(e.q, &w, 0.5f, 0.5f);
    EXPECT_EQ(w.windowId, 0);
    EXPECT_EQ(w.mouseX, 0);
    EXPECT_EQ(w.mouseY, 0);
    EXPECT_EQ(w.x, 0.0f);
    EXPECT_EQ(w.y, 0.0f);
    EXPECT_EQ(w.buttonDown, 0);
    EXPECT_NE(messages.find("xyin not supported. use invalue opcode instead."), std::string::npos)
        << messages;
}

int order_of_deinit = 0;
int deinit_first(QUAREL *, void *) { order_of_deinit = order_of_deinit * 10 + 1; return 1; }
int deinit_second(QUAREL *, void *) { order_of_deinit = order_of_deinit * 10 + 2; return 4; }

TEST(DataBlockCalls, DeinitCallbacksRunNewestFirstAndOnce)
{
    HostEngine e;
    Note n(e.q);
    ASSERT_EQ(quarelRegisterDeinitCallback(e.q, &n.op, deinit_first), 0);
    ASSERT_EQ(quarelRegisterDeinitCallback(e.q, &n.op, deinit_second), 0);
    order_of_deinit = 0;
    EXPECT_EQ(quarelDeinitialiseOpcodes(e.q, n.ip), 5);
    EXPECT_EQ(order_of_deinit, 21);
    EXPECT_EQ(n.ip->deinitList, nullptr);
    EXPECT_EQ(quarelDeinitialiseOpcodes(e.q, n.ip), 0);
    OpcodeInstanceHeader orphan{};
    EXPECT_EQ(quarelRegisterDeinitCallback(e.q, &orphan, deinit_first), QUAREL_ERROR);
}

// ---- tables and buffers stay inside ----

TEST(HostAccess, TablesAndBuffersAreNeverReadOrWrittenOutside)
{
    HostEngine e;
    EXPECT_EQ(quarelTableLength(e.q, 1), -1);
    EXPECT_EQ(quarelTableGet(e.q, 1, 0), 0.0f);
    quarelTableSet(e.q, 1, 0, 1.0f);  // no table: nothing happens
    ASSERT_EQ(quarelFTAlloc(e.q, 1, 8), 0);
    EXPECT_EQ(quarelTableLength(e.q, 1), 8);
    MYFLT *values;
    ASSERT_EQ(quarelGetTable(e.q, &values, 1), 8);
    std::fill(values, values + 8, 1.0f);  // the allocation leaves the data unset
    quarelTableSet(e.q, 1, 8, 2.5f);  // the guard point
    EXPECT_EQ(quarelTableGet(e.q, 1, 8), 2.5f);
    std::vector<MYFLT> before(values, values + 9);
    for (int bad : {-1, 9, 1 << 30}) {
        quarelTableSet(e.q, 1, bad, 9.0f);
        EXPECT_EQ(quarelTableGet(e.q, 1, bad), 0.0f);
    }
    EXPECT_EQ(quarelTableLength(e.q, 1), 8);
    EXPECT_EQ(std::vector<MYFLT>(values, values + 9), before);

    MYFLT spin[4] = {}, spout[4] = {1, 2, 3, 4};
    e.q->spin = spin;
    e.q->spout = spout;
    e.q->ksmps = 2;
    e.q->nchnls = e.q->nchnls_i = 2;
    e.q->nspin = e.q->nspout = 4;
    quarelAddSpinSample(e.q, 1, 1, 0.5f);
    quarelAddSpinSample(e.q, 2, 0, 9.0f);
    quarelAddSpinSample(e.q, 0, 2, 9.0f);
    EXPECT_EQ(spin[3], 0.5f);
    EXPECT_EQ(spin[0] + spin[1] + spin[2], 0.0f);
    EXPECT_EQ(quarelGetSpoutSample(e.q, 1, 0), 3.0f);
    EXPECT_EQ(quarelGetSpoutSample(e.q, 2, 0), 0.0f);
    EXPECT_EQ(quarelGetSpoutSample(e.q, -1, 0), 0.0f);
    e.q->spin = e.q->spout = nullptr;
}

}  // namespace
