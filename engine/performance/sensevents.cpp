// Event sensing before every control period: timed turn-offs, the sorted
// score, section and score ends, the real-time event queue, sense-event
// callbacks, remote input and MIDI input; and the dispatch of one event.
#include "engine/performance/kperf.h"

#include "engine/compiler/statement.h"
#include "engine/core/compile.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/performance/insert.h"
#include "engine/performance/instance.h"
#include "engine/performance/midi_channel.h"
#include "engine/performance/remote.h"
#include "io/memfiles.h"
#include "engine/score/score.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kAllRemotes = -99;

// Section codes of the score loop: 1 section end, 2 score end, 3 end of an
// lplay list.
constexpr int kSectionEnd = 1;
constexpr int kScoreEnd = 2;
constexpr int kListEnd = 3;

int64_t round_half_away(double x)
{
    // Far beyond any score: keeps the conversion defined.
    constexpr double kLimit = 4.0e18;
    if (!(x == x))
        return 0;
    if (x >= kLimit)
        return static_cast<int64_t>(kLimit);
    if (x <= -kLimit)
        return -static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(x >= 0.0 ? x + 0.5 : x - 0.5);
}

// An instrument number taken from p1 (truncated, made positive); -1 when it
// cannot be one.
int instrument_of(MYFLT p1)
{
    double a = std::fabs(static_cast<double>(p1));
    if (!(a < 2147483647.0))
        return -1;
    return static_cast<int>(a);
}

bool defined_instrument(QUAREL *q, int n)
{
    return n >= 1 && n <= q->maxInstrumentNumber && q->instrumentTemplates &&
           q->instrumentTemplates[n];
}

bool is_named(const EventBlock *e)
{
    return e->stringArgument && e->p[1] == static_cast<MYFLT>(STRING_ARG_MARKER);
}

// The defined instrument an i or q event names (by name or by p1); 0, with
// the note reported deleted, when there is none.
int event_instrument(QUAREL *q, const EventBlock *e, int rt, bool named)
{
    if (named) {
        int insno = named_instr_find(q, e->stringArgument);
        if (insno <= 0 || !defined_instrument(q, insno)) {
            print_score_time(q, rt, Str(" - note deleted. instr %s undefined"), e->stringArgument);
            return 0;
        }
        return insno;
    }
    int insno = instrument_of(e->p[1]);
    if (!defined_instrument(q, insno)) {
        print_score_time(q, rt, Str(" - note deleted. instr %d undefined"), insno);
        return 0;
    }
    return insno;
}

bool no_active_instance(QUAREL *q) { return !q->activeAnchor || !q->activeAnchor->nxtact; }

// Periods until the next score event; in time mode the event is moved onto
// a period boundary so it starts exactly where a period does.
void periods_until_next_event(QUAREL *q)
{
    if (q->options->beatMode) {
        q->cyclesRemaining =
            round_half_away((q->nextEventBeat - q->currentBeat) / q->beatIncrement);
    } else {
        q->cyclesRemaining = round_half_away(
            (q->nextEventTime * q->sr - static_cast<double>(q->currentTimeSamples)) / q->ksmps);
        q->nextEventTime = (static_cast<double>(q->currentTimeSamples) +
                            static_cast<double>(q->cyclesRemaining) * q->ksmps) /
                           q->sr;
    }
}

void release_score_string(QUAREL *q, PerformanceState *ps)
{
    if (ps->scoreStringOwned)
        mfree(q, ps->scoreEvent.stringArgument);
    ps->scoreEvent.stringArgument = nullptr;
    ps->scoreStringOwned = false;
}

// The next event of an lplay list, or the section-end event once it is
// exhausted.
void read_list_event(QUAREL *q, PerformanceState *ps)
{
    MusmonState *st = ps->musmon;
    EventBlock *e = &ps->scoreEvent;
    const QlscoreEventRecord *src = nullptr;
    if (st && st->lplayCursor && st->lplayCursor < st->lplayEnd)
        src = *st->lplayCursor++;
    if (!src) {
        if (st && st->sectionEndEvent) {
            src = st->sectionEndEvent;
        } else {
            e->stringArgument = nullptr;
            e->opcode = 'l';
            e->pfieldCount = 0;
            return;
        }
    }
    e->stringArgument = src->stringArgument;  // the score API's text
    e->opcode = src->opcode;
    int n = src->pfieldCount < 0 ? 0 : (src->pfieldCount > PMAX ? PMAX : src->pfieldCount);
    e->pfieldCount = static_cast<int16_t>(n);
    e->p2Unwarped = src->p2Unwarped;
    e->p3Unwarped = src->p3Unwarped;
    std::memcpy(e->p, src->p, sizeof(MYFLT) * (static_cast<size_t>(n) + 1));
}

// Puts a node on the free list, releasing its string copy.
void recycle_node(PerformanceState *ps, EventQueueNode *node)
{
    std::free(node->event.stringArgument);
    node->event.stringArgument = nullptr;
    node->next = ps->freeRtEventNodes;
    ps->freeRtEventNodes = node;
}

struct RestoreCurrentEvent {
    QUAREL *q;
    EventBlock *saved;
    ~RestoreCurrentEvent() { q->currentEvent = saved; }
};

void turn_off_timed_notes(QUAREL *q)
{
    // Always the list's head: turning a note off may change the list.
    while (InstrumentInstance *ip = q->frstoff) {
        xturnoff_now(q, ip);
        if (q->frstoff == ip) {
            q->frstoff = ip->nxtoff;  // it was not taken off: do not meet it again
            forget_placement(q, ip);
        }
    }
}

const char *template_name(QUAREL *q, int n)
{
    return defined_instrument(q, n) ? q->instrumentTemplates[n]->templateName : nullptr;
}

// ---- remote input ----

int16_t read_i16(const unsigned char *b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
}

int32_t read_i32(const unsigned char *b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 |
                                static_cast<uint32_t>(b[3]) << 24);
}

MidiInputEvent read_midi(const unsigned char *payload)
{
    MidiInputEvent m;
    m.type = read_i16(payload);
    m.channel = read_i16(payload + 2);
    m.data1 = read_i16(payload + 4);
    m.data2 = read_i16(payload + 6);
    return m;
}

constexpr int kProtocolError = -1;

// One whole received message. 0 to go on; a section code; 100 + r to
// return r from sensevents at once; kProtocolError when it cannot be read.
int remote_message(QUAREL *q, PerformanceState *ps, int kind, const unsigned char *payload,
                   int size)
{
    if (kind == 1) {
        EventBlock *e = &ps->remoteEvent;
        if (!quarel::decode_score_event(payload, static_cast<size_t>(size), *e))
            return kProtocolError;
        e->p[2] = static_cast<MYFLT>(static_cast<double>(q->currentTimeSamples) / q->sr);
        int r = dispatch_score_event(q, e, 1);
        if (r) {
            ps->scoreEvent.opcode = e->opcode;
            return r;
        }
        return 0;
    }
    if (kind != 2 && kind != 3)
        return kProtocolError;
    if (size < 8)
        return kProtocolError;
    MidiInputEvent m = read_midi(payload);
    if (kind == 2) {
        MidiChannelState *chn = q->midiChannels[m.channel & 15];
        if (chn)
            dispatch_midi_event(q, &m, chn);
    } else {
        if (m.type == 255 && m.data1 == 47) {
            q->midiTrackEnded = 1;
            quarelMessage(q, "SERVER%c: ", remoteID(q));
            quarelMessage(q, "%s", Str("caught a Trkend\n"));
            return 100 + kScoreEnd;
        }
        m_chanmsg(q, &m);
    }
    return 0;
}

// Receives from every incoming connection and dispatches the whole
// messages; a message split over two receives waits for its remaining
// bytes. A message that cannot be read closes its connection.
int remote_input(QUAREL *q, PerformanceState *ps, const int *sockets)
{
    if (!ps->remoteReceiveBuffers)
        ps->remoteReceiveBuffers = static_cast<unsigned char *>(
            mcalloc(q, static_cast<size_t>(kRemoteConnections) * kRemoteBufferSize));
    for (int i = 0; i < kRemoteConnections; i++) {
        if (sockets[i] <= 0)
            continue;
        unsigned char *buf = ps->remoteReceiveBuffers + static_cast<size_t>(i) * kRemoteBufferSize;
        int &fill = ps->remoteReceiveFill[i];
        int n;
        bool broken = false;
        while (!broken && fill < kRemoteBufferSize &&
               (n = SVrecv(q, sockets[i], buf + fill, kRemoteBufferSize - fill)) > 0) {
            fill += n;
            int at = 0, result = 0;
            while (fill - at >= 8) {
                int32_t length = read_i32(buf + at);
                if (length < 8 || length > kRemoteBufferSize) {
                    broken = true;
                    break;
                }
                if (fill - at < length)
                    break;
                int kind = read_i32(buf + at + 4);
                result = remote_message(q, ps, kind, buf + at + 8, length - 8);
                at += length;
                if (result == kProtocolError) {
                    broken = true;
                    result = 0;
                    break;
                }
                if (result)
                    break;
            }
            if (broken) {
                quarelWarning(q, Str("remote connection %d sent an unreadable message: closed"),
                              i + 1);
                remote_drop_incoming(q, i);
                fill = 0;
                break;
            }
            std::memmove(buf, buf + at, static_cast<size_t>(fill - at));
            fill -= at;
            if (result)
                return result;
        }
    }
    return 0;
}

// Line, queued, remote and MIDI events, sensed only when real-time events
// are on or remote sockets exist: 0, a section code, or 100 + r to return r.
int realtime_input(QUAREL *q, PerformanceState *ps)
{
    EngineOptions *o = q->options;
    const int *sockets = getRemoteSocksIn(q);
    if (!o->realtimeEvents && !sockets)
        return 0;
    if (ps->senseEventCallbacks && q->advanceCount == 0) {
        for (SenseEventCallback *cb = ps->senseEventCallbacks; cb;) {
            QuarelSenseEventRoutine routine = cb->routine;
            void *userData = cb->userData;
            quarel::foreignCall(q, [&] { routine(q, userData); });
            cb = cb->next;
        }
    }
    while (ps->pendingRtEvents &&
           ps->pendingRtEvents->startKcount <= static_cast<uint64_t>(q->globalKcounter)) {
        if (int r = dispatch_rt_event(q, 4))
            return r;
    }
    if (sockets) {
        if (int r = remote_input(q, ps, sockets))
            return r;
    }
    if (o->midiDeviceInput || o->midiFileInput) {
        while (int kind = sensMidi(q)) {
            if (int r = dispatch_rt_event(q, kind))
                return r;
        }
    }
    return 0;
}

// Dispatches the score events whose period has come: 0 once the next event
// lies ahead, else the section code of a pending "e", "l" or "s".
int score_loop(QUAREL *q, PerformanceState *ps)
{
    EngineOptions *o = q->options;
    EventBlock *e = &ps->scoreEvent;
    while (q->cyclesRemaining <= 0) {
        if (e->opcode) {
            char c = e->opcode;
            if (c == 'e' || c == 'l' || c == 's') {
                if (InstrumentInstance *last = q->frstoff) {
                    // The end waits for the last note of finite length.
                    q->nextEventTime = last->offtim;
                    // Outside beat mode a note has no off beat: beats are seconds.
                    q->nextEventBeat = o->beatMode ? last->offBeat : last->offtim;
                    periods_until_next_event(q);
                    if (q->cyclesRemaining < 1)
                        q->cyclesRemaining = 1;
                    continue;
                }
                return c == 'l' ? kListEnd : c == 's' ? kSectionEnd : kScoreEnd;
            }
            dispatch_score_event(q, e, 0);
            e->opcode = 0;
            continue;
        }

        release_score_string(q, ps);
        if (o->useQlscore) {
            read_list_event(q, ps);
        } else if (rdscor(q, e)) {
            ps->scoreStringOwned = e->stringArgument != nullptr;
        } else {
            e->opcode = 'e';
            e->pfieldCount = 0;
        }
        q->currentEvent = e;
        switch (e->opcode) {
        case 'a':
        case 'f':
        case 'i':
        case 'q':
            q->nextEventTime = e->p[2] + q->sectionTimeOffset;
            q->nextEventBeat = e->p2Unwarped + q->sectionBeatOffset;
            if (e->opcode == 'i' && o->debug)
                quarelMessage(q, Str("new event: %16.13lf %16.13lf\n"), q->nextEventTime,
                              q->nextEventBeat);
            periods_until_next_event(q);
            break;
        case 'e':
        case 'l':
        case 's':
            break;
        case 'w':
            if (!o->beatMode)
                settempo(q, e->p2Unwarped);
            break;
        default:
            quarelMessage(q, Str("error in score.  illegal opcode %c (ASCII %d)\n"), e->opcode,
                          e->opcode);
            q->perfErrorCount++;
            break;
        }
    }
    return 0;
}

// Ends a section or the score. Returns what sensevents returns, or 0 when a
// new section has begun and sensing goes on.
int handle_section(QUAREL *q, PerformanceState *ps, int code)
{
    if (getRemoteInsRfdCount(q))
        insGlobevt(q, &ps->scoreEvent);
    ps->scoreEvent.opcode = 0;
    if (code == kListEnd) {
        print_section_amps(q, 2);
        return 1;
    }
    MusmonState *st = ps->musmon;
    int section = st ? st->section : 0;
    if (code == kSectionEnd || (code == kScoreEnd && section > 1)) {
        drop_pending_rt_events(q);
        if (q->options->beatMode)
            q->currentSegmentBeat = q->currentBeat;
        q->sectionTimeOffset = static_cast<double>(q->currentTimeSamples) / q->sr;
        q->nextEventTime = q->currentSegmentTime = q->sectionTimeOffset;
        q->sectionBeatOffset = q->currentSegmentBeat;
        q->nextEventBeat = q->previousSegmentBeat = q->sectionBeatOffset;
        print_section_amps(q, 1);
    } else {
        print_section_amps(q, 0);
    }
    if (code == kScoreEnd)
        return kScoreEnd;
    orcompact(q);
    // Held notes keep their files across the section end.
    if (no_active_instance(q))
        rlsmemfiles(q);
    if (st) {
        st->section++;
        quarelMessage(q, Str("SECTION %d:\n"), st->section);
    }
    return 0;
}

// With a score of no events and nothing that could bring any (line events,
// MIDI, a remote peer, events queued or callbacks registered, a host that
// may send its own), the performance ends as soon as no note is playing or
// waiting, whatever the output: performing on would give silence without
// end.
bool nothing_to_perform(QUAREL *q, PerformanceState *ps)
{
    auto *ss = static_cast<ScoreState *>(q->scoreState);
    if (!ss || !ss->endIfEventless)
        return false;
    if (q->options->realtimeEvents || getRemoteSocksIn(q)) {
        ss->endIfEventless = 0;
        return false;
    }
    // Notes the orchestra header started play to their end, as before a
    // score's "e".
    if (q->frstoff || ps->pendingRtEvents)
        return false;
    ss->endIfEventless = 0;
    if (host_may_send_events(q))
        return false;
    quarelWarning(q, "%s", Str("the score has no events: nothing to perform"));
    return true;
}

}  // namespace

extern "C" {

int sensevents(QUAREL *q)
{
    PerformanceState *ps = performance_state(q);
    EngineOptions *o = q->options;

    if (q->midiTrackEnded && o->terminateOnMidiEnd) {
        deactivate_all_instances(q);
        quarelMessage(q, "%s", Str("terminating.\n"));
        return 1;
    }

    if (InstrumentInstance *first = q->frstoff) {
        if (o->beatMode) {
            double x = q->currentBeat + 0.505 * q->beatIncrement;
            if (x >= first->offBeat)
                beatexpire(q, x);
        } else {
            double x = (static_cast<double>(q->currentTimeSamples) + 0.505 * q->ksmps) / q->sr;
            if (x >= first->offtim)
                timexpire(q, x);
        }
    }

    if (nothing_to_perform(q, ps))
        return handle_section(q, ps, kScoreEnd);

    if (--q->cyclesRemaining == 0) {
        q->previousSegmentBeat = q->currentSegmentBeat;
        q->currentSegmentBeat = q->nextEventBeat;
        q->currentSegmentTime = q->nextEventTime;
        print_segment_amps(q, 1);
    } else if (q->cyclesRemaining < 0) {
        q->cyclesRemaining = 0;
    }

    for (;;) {
        int code = score_loop(q, ps);
        if (code == 0) {
            code = realtime_input(q, ps);
            if (code == 0)
                return 0;
            if (code >= 100)
                return code - 100;
        }
        int r = handle_section(q, ps, code);
        if (r)
            return r;
    }
}

int dispatch_score_event(QUAREL *q, EventBlock *e, int rt)
{
    RestoreCurrentEvent restore{q, q->currentEvent};
    q->currentEvent = e;
    EngineOptions *o = q->options;
    switch (e->opcode) {
    case 'a': {
        // A skip beyond any count of periods (or not a number) is clamped.
        double periods = static_cast<double>(q->globalKr) * e->p[3] + 0.5;
        int64_t k = !(periods >= 1.0) ? 0
                    : periods >= 9.2e18 ? INT64_MAX
                                        : static_cast<int64_t>(periods);
        if (k > q->advanceCount) {
            q->advanceCount = k;
            quarelMessage(q, Str("time advanced %5.3f beats by score request\n"),
                          static_cast<double>(e->p3Unwarped));
        }
        return 0;
    }
    case 'e':
    case 'l':
    case 's':
        turn_off_timed_notes(q);
        return e->opcode == 'l' ? kListEnd : e->opcode == 's' ? kSectionEnd : kScoreEnd;
    case 'f': {
        FunctionTable *table = nullptr;
        // The table routines printed why; the run counts it as an error.
        if (hfgens(q, &table, e, 0) != 0)
            q->perfErrorCount++;
        if (getRemoteInsRfdCount(q))
            insGlobevt(q, e);
        return 0;
    }
    case 'i': {
        const bool named = is_named(e);
        int insno = event_instrument(q, e, rt, named);
        if (!insno)
            return 0;
        int rfd = getRemoteInsRfd(q, insno);
        if (rfd == kAllRemotes) {
            insGlobevt(q, e);
        } else if (rfd) {
            insSendevt(q, e, rfd);
            return 0;
        }
        if (named) {
            e->p[1] = static_cast<MYFLT>(insno);
        } else if (e->p[1] < 0.0f) {
            infoff(q, -e->p[1]);
            return 0;
        }
        if (o->beatMode && !rt && e->p3Unwarped > 0.0f)
            e->p[3] = static_cast<MYFLT>(static_cast<double>(e->p3Unwarped) *
                                         static_cast<double>(q->beatTimeSamples) / q->sr);
        int n = insert(q, insno, e);
        if (n) {
            if (named)
                print_score_time(q, rt, Str(" - note deleted.  i%d (%s) had %d init errors"),
                                 insno, e->stringArgument, n);
            else
                print_score_time(q, rt, Str(" - note deleted.  i%d had %d init errors"), insno,
                                 n);
        }
        return 0;
    }
    case 'q': {
        const bool named = is_named(e);
        int insno = event_instrument(q, e, rt, named);
        if (!insno)
            return 0;
        const char *state = e->p[3] == 0.0f ? Str("off") : Str("on");
        if (named)
            quarelMessage(q, Str("Setting instrument %s %s\n"), e->stringArgument, state);
        else
            quarelMessage(q, Str("Setting instrument %d %s\n"), insno, state);
        MYFLT flag = e->p[3];
        // A NaN (a remote peer may send one) is not zero: on, as said above.
        q->instrumentTemplates[insno]->enabled =
            flag != flag         ? 1
            : flag >= 32767.0f   ? 32767
            : flag <= -32768.0f  ? -32768
                                 : static_cast<int16_t>(flag);
        return 0;
    }
    default:
        return 0;
    }
}

void dispatch_midi_event(QUAREL *q, MidiInputEvent *m, MidiChannelState *chn)
{
    if (!m || !chn)
        return;
    int n = chn->instrument;
    if (m->type == 144 && m->data2 != 0) {
        int r = MIDIinsert(q, n, chn, m);
        if (r) {
            quarelMessage(q, Str("\t\t   T%7.3f - note deleted. "), q->currentSegmentTime);
            if (const char *name = template_name(q, n))
                quarelMessage(q, Str("instr %s had %d init errors\n"), name, r);
            else
                quarelMessage(q, Str("instr %d had %d init errors\n"), n, r);
            q->perfErrorCount++;
        }
        return;
    }
    InstrumentInstance *ip = chn->keyInstances[m->data1 & 127];
    if (!ip) {
        q->extraMidiNoteOffs++;
    } else if (chn->sustainPedal) {
        for (; ip && ip->sustained; ip = ip->nextOverlap) {
        }
        if (ip) {
            ip->sustained = 1;
            chn->sustainCount++;
        } else {
            q->extraMidiNoteOffs++;
        }
    } else {
        xturnoff(q, ip);
    }
}

int dispatch_rt_event(QUAREL *q, int kind)
{
    PerformanceState *ps = performance_state(q);
    if (q->currentSegmentTime * q->sr < static_cast<double>(q->currentTimeSamples)) {
        q->currentSegmentTime = static_cast<double>(q->currentTimeSamples) / q->sr;
        print_segment_amps(q, 0);
    }
    if (kind == 4) {
        EventQueueNode *node = ps->pendingRtEvents;
        if (!node)
            return 0;
        ps->pendingRtEvents = node->next;
        // Back on the free list however the dispatch ends.
        struct Recycle {
            PerformanceState *ps;
            EventQueueNode *node;
            ~Recycle() { recycle_node(ps, node); }
        } recycle{ps, node};
        EventBlock *e = &node->event;
        // Only "i" events go by instrument; the other letters play here.
        int insno = e->opcode == 'i' ? instrument_of(e->p[1]) : -1;
        int rfd = insno >= 0 ? getRemoteInsRfd(q, insno) : 0;
        if (rfd) {
            if (rfd == kAllRemotes)
                insGlobevt(q, e);
            else
                insSendevt(q, e, rfd);
            return 0;
        }
        return dispatch_score_event(q, e, 1);
    }
    if (kind == 2) {
        MidiInputEvent *m = midi_current_event(q);
        if (!m)
            return 0;
        int rfd = getRemoteChnRfd(q, (m->channel & 15) + 1);
        if (rfd == kAllRemotes)
            MIDIGlobevt(q, m);
        else if (rfd)
            MIDIsendevt(q, m, rfd);
        else
            dispatch_midi_event(q, m, q->midiChannels[m->channel & 15]);
    }
    return 0;
}

int insert_score_event_at_sample(QUAREL *q, const EventBlock *evt, int64_t offset)
{
    if (!evt)
        return -1;
    PerformanceState *ps = performance_state(q);
    EventQueueNode *node = ps->freeRtEventNodes;
    if (node) {
        ps->freeRtEventNodes = node->next;
    } else {
        node = static_cast<EventQueueNode *>(std::calloc(1, sizeof(EventQueueNode)));
        if (!node)
            return QUAREL_MEMORY;
    }
    EventBlock *e = &node->event;
    e->stringArgument = nullptr;
    if (evt->stringArgument) {
        size_t n = std::strlen(evt->stringArgument) + 1;
        e->stringArgument = static_cast<char *>(std::malloc(n));
        if (!e->stringArgument) {
            recycle_node(ps, node);
            return QUAREL_MEMORY;
        }
        std::memcpy(e->stringArgument, evt->stringArgument, n);
    }
    auto fail = [&](const char *message) {
        quarelMessage(q, "%s", message);
        recycle_node(ps, node);
        return -1;
    };

    int count = evt->pfieldCount < 0 ? 0 : evt->pfieldCount;
    if (count > PMAX)
        return fail(Str("insert_score_event(): too many p-fields\n"));
    e->opcode = evt->opcode;
    e->pfieldCount = static_cast<int16_t>(count);
    // Fields the event does not give read as 0.
    e->p[0] = e->p[1] = e->p[2] = e->p[3] = 0.0f;
    std::memcpy(&e->p[1], &evt->p[1], sizeof(MYFLT) * static_cast<size_t>(count));
    e->overflow = nullptr;
    e->p2Unwarped = e->p3Unwarped = 0.0f;

    const char c = e->opcode;
    if (((c == 'a' || c == 'i' || c == 'q') && count < 3) ||
        (c == 'f' && count <= 3 && e->p[1] > 0.0f))
        return fail(Str("insert_score_event(): insufficient p-fields\n"));

    const double sr = q->sr;
    uint64_t startKcount = 0;
    if (c == 'a' || c == 'f' || c == 'i' || c == 'q') {
        double start = e->p[2] + static_cast<double>(offset) / sr;
        startKcount = static_cast<uint64_t>(time_to_kcycles(q, start));
        double p2 = start - q->sectionTimeOffset;
        e->p[2] = static_cast<MYFLT>(p2 > 0.0 ? p2 : 0.0);
        if (!(e->p[2] >= 0.0f))
            e->p[2] = 0.0f;
        e->p3Unwarped = e->p[3];
    }
    switch (c) {
    case 'a':
        // The advance is reported in beats; without beat mode a beat is a
        // second (and beatTimeSamples is a placeholder of one sample).
        if (q->options->beatMode && q->beatTimeSamples > 0)
            e->p3Unwarped = static_cast<MYFLT>(static_cast<double>(e->p[3]) * sr /
                                               static_cast<double>(q->beatTimeSamples));
        break;
    case 'e':
    case 'l':
    case 's': {
        double start = static_cast<double>(offset) / sr + (count > 1 ? e->p[2] : 0.0);
        e->pfieldCount = 0;
        startKcount = static_cast<uint64_t>(time_to_kcycles(q, start));
        break;
    }
    case 'f':
        break;
    case 'i':
    case 'q': {
        int insno = is_named(e) ? named_instr_find(q, e->stringArgument) : instrument_of(e->p[1]);
        if (!defined_instrument(q, insno))
            return fail(Str("insert_score_event(): invalid instrument number or name\n"));
        break;
    }
    default: {
        quarelMessage(q, Str("insert_score_event(): unknown opcode: %c\n"), c);
        recycle_node(ps, node);
        return -1;
    }
    }
    node->startKcount = startKcount;

    // After every node due in the same period or earlier.
    EventQueueNode **link = &ps->pendingRtEvents;
    while (*link && (*link)->startKcount <= startKcount)
        link = &(*link)->next;
    node->next = *link;
    *link = node;
    q->options->realtimeEvents = 1;
    return 0;
}

int insert_score_event(QUAREL *q, const EventBlock *evt, double seconds)
{
    double samples = seconds * q->sr;
    // Beyond any performance; keeps the conversion defined.
    constexpr double kLimit = 9.0e18;
    int64_t offset = !(samples == samples) ? 0
                     : samples >= kLimit   ? static_cast<int64_t>(kLimit)
                     : samples <= -kLimit  ? -static_cast<int64_t>(kLimit)
                                           : static_cast<int64_t>(samples);
    return insert_score_event_at_sample(q, evt, offset);
}

int64_t time_to_kcycles(QUAREL *q, double seconds)
{
    double k = seconds * q->globalKr;
    if (!(seconds > 0.0) || !(k > 0.0))
        return 0;
    if (k >= 9.0e18)
        return static_cast<int64_t>(9.0e18);
    return std::llrint(k);
}

QL_API int quarelRegisterSenseEventCallback(QUAREL *q, QuarelSenseEventRoutine routine,
                                            void *userData)
{
    return quarel::apiGuard(q, [&]() -> int {
        PerformanceState *ps = performance_state(q);
        auto *node =
            static_cast<SenseEventCallback *>(std::calloc(1, sizeof(SenseEventCallback)));
        if (!ps || !node) {
            std::free(node);
            return QUAREL_MEMORY;
        }
        node->routine = routine;
        node->userData = userData;
        SenseEventCallback **link = &ps->senseEventCallbacks;
        while (*link)
            link = &(*link)->next;
        *link = node;
        q->options->realtimeEvents = 1;
        return 0;
    });
}

void deactivate_all_instances(QUAREL *q)
{
    InstrumentInstance *anchor = q->activeAnchor;
    if (!anchor)
        return;
    InstrumentInstance *ip = anchor->nxtact;
    while (ip) {
        InstrumentInstance *next = ip->nxtact;
        xturnoff_now(q, ip);
        if (on_active_list(q, ip))
            next = ip->nxtact;
        else if (next && !on_active_list(q, next))
            next = anchor->nxtact;  // its turn-off ended the next one too: start again
        ip = next;
    }
}

void drop_pending_rt_events(QUAREL *q)
{
    auto *ps = static_cast<PerformanceState *>(q->performanceState);
    if (!ps)
        return;
    while (EventQueueNode *node = ps->pendingRtEvents) {
        ps->pendingRtEvents = node->next;
        recycle_node(ps, node);
    }
}

void print_score_time(QUAREL *q, int rt, const char *format, ...)
{
    if (rt)
        quarelMessage(q, "\t\t   T%7.3f", q->currentSegmentTime - q->sectionTimeOffset);
    else
        quarelMessage(q, "\t  B%7.3f", q->currentSegmentBeat - q->sectionBeatOffset);
    va_list args;
    va_start(args, format);
    quarelErrMsgV(q, nullptr, format, args);
    va_end(args);
    q->perfErrorCount++;
}

}  // extern "C"
