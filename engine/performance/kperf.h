// The performance itself: its start, sections and end (musmon.cpp), the
// event sensing and dispatch done before every control period with the
// real-time event queue (sensevents.cpp), and the control-period loop with
// the perform calls (kperf.cpp). The exported entries are in quarel.h.
#pragma once

#include "quarel.h"
#include "engine/score/score.h"
#include "engine/performance/instance.h"
#include "engine/performance/line_events.h"
#include "engine/performance/remote.h"
// The MIDI input manager (m_chn_init_all, MidiOpen, sensMidi, ...).
#include "io/midi_state.h"

#include <cstdint>
#include <cstdio>

struct MidiInputEvent;

// Incoming remote connections and the receive buffer of each.
inline constexpr int kRemoteConnections = 10;
inline constexpr int kRemoteBufferSize = 8040;

// Channels whose peaks and out-of-range counts are tracked.
inline constexpr int kPeakChannels = 256;

// One queued real-time event (platform allocator, never moved). Its string
// argument, when present, is a platform-allocated copy owned by the node.
struct EventQueueNode {
    EventQueueNode *next;
    uint64_t startKcount;  // the period, counted like globalKcounter, it is due in
    EventBlock event;
};

// A routine run once per control period while real-time input is on
// (platform allocator).
struct SenseEventCallback {
    QuarelSenseEventRoutine routine;
    void *userData;
    SenseEventCallback *next;
};

// The score API's records, played by lplay.
using QlscoreEventRecord = ScoreEvent;
using QlscoreEventList = ScoreEventList;

// Report state of the performance start and the sections (engine memory,
// made by the first of musmon and lplay, kept until reset).
struct MusmonState {
    int32_t sectionOutOfRange[kPeakChannels];
    int32_t overallOutOfRange[kPeakChannels];
    int16_t sectionOutOfRangeFlag;
    int16_t section;  // 0 before the first section
    int32_t lplayFlag;
    int32_t segmentAmps;  // message-level bit 1
    int32_t rangeReports; // message-level bit 2
    QlscoreEventRecord **lplayCursor;
    QlscoreEventRecord **lplayEnd;
    QlscoreEventRecord *sectionEndEvent;  // letter "l", played when a list is exhausted
};

// Performance state of one engine, reached through QUAREL::performanceState
// (engine memory, made zero-filled at first use, gone at reset).
struct PerformanceState {
    MusmonState *musmon;
    EventBlock scoreEvent;        // the pending score event; letter 0: none
    bool scoreStringOwned;        // its string argument came from the score reader
    MYFLT sectionPeak[kPeakChannels];
    MYFLT overallPeak[kPeakChannels];
    uint32_t sectionPeakPos[kPeakChannels];
    uint32_t overallPeakPos[kPeakChannels];
    EventQueueNode *pendingRtEvents;   // by ascending start period
    EventQueueNode *freeRtEventNodes;
    SenseEventCallback *senseEventCallbacks;  // registration order
    int yieldCountdown;
    int yieldPeriod;
    int outputSamplesNeeded;      // quarelPerformBuffer's carry-over
    FILE *scoreInputStream;       // streams handed to the qlscore routine
    FILE *scoreOutputStream;
    // Remote input, per incoming connection: received bytes not yet making
    // a whole message (kRemoteConnections buffers of kRemoteBufferSize).
    unsigned char *remoteReceiveBuffers;
    int remoteReceiveFill[kRemoteConnections];
    EventBlock remoteEvent;       // a received score event, decoded
    // The last note linked into the active list and the last one put on the
    // off-time list: many notes starting or ending together are placed from
    // there in O(1) each. Cleared when that note leaves its list.
    InstrumentInstance *lastLinked;
    bool lastLinkedByP1;
    InstrumentInstance *lastScheduledOff;
    double lastScheduledOffTime;
    bool heldNotesSeen;           // a note was held: new notes may tie to one
    unsigned activeRemovals;      // notes taken off the active list so far
    unsigned activeInsertions;    // notes linked into it so far
    size_t activeBytes;           // bytes of the instances the last counting walk performed
    unsigned activeWalks;         // walks of the whole list on one thread so far
};

// The engine's performance state, made at first use.
PerformanceState *performance_state(QUAREL *engine);

// The instance leaves the active or the off-time list: no placement may
// start from it any more.
inline void forget_placement(QUAREL *q, const InstrumentInstance *ip)
{
    if (auto *ps = static_cast<PerformanceState *>(q->performanceState)) {
        if (ps->lastLinked == ip)
            ps->lastLinked = nullptr;
        if (ps->lastScheduledOff == ip)
            ps->lastScheduledOff = nullptr;
    }
}

// True while the instance is linked into the engine's active list.
inline bool on_active_list(const QUAREL *q, const InstrumentInstance *ip)
{
    if (!ip->actflg)
        return false;
    const InstrumentInstance *before = ip->prvact ? ip->prvact : q->activeAnchor;
    return before && before->nxtact == ip;
}

extern "C" {

// ---- start, sections and end ----

// Starts the performance: the last step of a compile. 0; failures are fatal.
int musmon(QUAREL *engine);
// Back to the start of the score without reloading the orchestra.
void musmon_rewind_score(QUAREL *engine);
// Plays a qlscore event list until it is exhausted; 0.
int lplay(QUAREL *engine, QlscoreEventList *list);
// Elapsed-time report of a stage (message-level bit 128).
void print_benchmark_info(QUAREL *engine, const char *stage);
void settempo(QUAREL *engine, MYFLT tempo);
void quarel_beep(QUAREL *engine);
// Amplitude reports: one value; the segment peaks (score flag 1 for score
// segments); the section peaks (kind 1 section end, 2 lplay list end, 0 fold
// silently).
void print_amp(QUAREL *engine, MYFLT value);
void print_segment_amps(QUAREL *engine, int scoreFlag);
void print_section_amps(QUAREL *engine, int kind);

// Opcode routines of turnon, tempo and tempoval, and their rows for the main
// opcode table (a null name ends them).
int turnon(QUAREL *engine, void *dataBlock);
int tempset(QUAREL *engine, void *dataBlock);
int tempo(QUAREL *engine, void *dataBlock);
int gettempo(QUAREL *engine, void *dataBlock);
extern const OpcodeEntry musmon_rows[];

// ---- event sensing and dispatch ----

// Before every control period: 0 go on, 1 stop (MIDI input ended with the
// terminate option, or an lplay list is exhausted), 2 end of score.
int sensevents(QUAREL *engine);
// Carries out one event: 1 for "s", 2 for "e", 3 for "l", else 0.
int dispatch_score_event(QUAREL *engine, EventBlock *event, int rt);
// Note-on/off of one MIDI message.
void dispatch_midi_event(QUAREL *engine, MidiInputEvent *message, MidiChannelState *channel);
// Kind 4: the first queued event; kind 2: the current MIDI message.
int dispatch_rt_event(QUAREL *engine, int kind);
// Queues a copy of the event to start p2 seconds after the sample offset:
// 0, -1 rejected (a message was printed), -4 out of memory.
int insert_score_event_at_sample(QUAREL *engine, const EventBlock *event, int64_t offset);
int insert_score_event(QUAREL *engine, const EventBlock *event, double seconds);
// Seconds as control periods, rounded; 0 for times up to 0.
int64_t time_to_kcycles(QUAREL *engine, double seconds);
void deactivate_all_instances(QUAREL *engine);
void drop_pending_rt_events(QUAREL *engine);
// Score-time prefix and a counted error message.
void print_score_time(QUAREL *engine, int rt, const char *format, ...) QL_PRINTF(3, 4);

// ---- control-period loop ----

// One control period: 0 performed, 1 skipped (fast-forward or init-only).
int kperf(QUAREL *engine);
// Position from 0 of a worker thread in workerThreads; -1 when not there.
int getThreadIndex(QUAREL *engine, void *threadId);
// Joins the worker threads of -j N and frees their handles and barriers.
void stop_worker_threads(QUAREL *engine);

}  // extern "C"
