// Starting notes (score and real-time events, MIDI note-ons, opcodes,
// instrument 0) and ending them: the timed turn-off list, release phases
// and held notes.
#include "engine/performance/insert.h"
#include "engine/compiler/statement.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"
#include "engine/performance/midi_channel.h"
#include "engine/score/score.h"

#include <algorithm>
#include <cmath>

namespace {

bool debug_on(QUAREL *q) { return q->engineOptions.debug != 0; }

// Gives null for a number out of range, for a missing table and for an empty slot, so callers need
// one test. The bound is the larger of the two maxima, so numbers above maxInstrumentNumber that
// belong to opcode bodies resolve too.
InstrumentTemplate *template_of(QUAREL *q, int n)
{
    int highest = std::max(q->maxInstrumentNumber, q->maxOpcodeInstrumentNumber);
    if (n < 0 || n > highest || !q->instrumentTemplates)
        return nullptr;
    return q->instrumentTemplates[n];
}

// The active list starts at a dummy instance, allocated on first use. It plays nothing; it lets
// link_active insert before the first note without a special case, since every note then has a
// predecessor.
InstrumentInstance *active_anchor(QUAREL *q)
{
    if (!q->activeAnchor)
        q->activeAnchor =
            static_cast<InstrumentInstance *>(mcalloc(q, sizeof(InstrumentInstance)));
    return q->activeAnchor;
}

// Messages name a named instrument by its name, others by number.
#define BY_NAME_OR_NUMBER(call, tp, n, named, numbered, ...)      \
    do {                                                          \
        if ((tp)->templateName)                                   \
            call(q, Str(named), (tp)->templateName, ##__VA_ARGS__); \
        else                                                      \
            call(q, Str(numbered), (n), ##__VA_ARGS__);           \
    } while (0)

// The held note of the template with this p1, if one plays.
InstrumentInstance *tied_note(QUAREL *q, InstrumentTemplate *tp, MYFLT p1)
{
    // Only a held note can be tied to; until one was held no walk is needed.
    PerformanceState *ps = performance_state(q);
    if (ps && !ps->heldNotesSeen)
        return nullptr;
    // The match on p1 is exact, so 5.1 and 5.2 are separate notes of instrument 5. A held note
    // that has begun its release no longer matches, because start_release gives it a non-negative
    // offtim.
    for (InstrumentInstance *ip = tp->firstInstance; ip; ip = ip->nxtinst)
        if (ip->actflg && ip->offtim < 0 && ip->p1 == p1)
            return ip;
    return nullptr;
}

// A free instance of template n, allocated when none is free.
InstrumentInstance *take_free_instance(QUAREL *q, InstrumentTemplate *tp, int n)
{
    if (!tp->freeInstances) {
        if (q->engineOptions.messageLevel & 2)
            BY_NAME_OR_NUMBER(quarelMessage, tp, n, "new alloc for instr %s:\n",
                              "new alloc for instr %d:\n");
        instance_alloc(q, n);
        if (!tp->freeInstances)
            return nullptr;
    }
    // The free list runs through nxtact, the same field that links the active list. The instance
    // has to leave the free list, and its link be cleared, before link_active uses the field
    // again.
    InstrumentInstance *ip = tp->freeInstances;
    tp->freeInstances = ip->nxtact;
    ip->nxtact = nullptr;
    ip->insno = static_cast<int16_t>(n);
    return ip;
}

// Active list order: by instrument number, then (score notes) by p1; a new
// note follows those it ties with.
void link_active(QUAREL *q, InstrumentInstance *ip, bool byP1)
{
    InstrumentInstance *prev = active_anchor(q);
    PerformanceState *ps = performance_state(q);
    // Nothing was linked since the last note, so no note before it can stop
    // this one's walk when it has the same number (and, ordered by p1, a p1
    // not below it): the walk may start there.
    if (InstrumentInstance *c = ps ? ps->lastLinked : nullptr;
        c && c->insno == ip->insno && (!byP1 || (ps->lastLinkedByP1 && c->p1 <= ip->p1)))
        prev = c;
    // Stops before the first note that must come later. With 1, 2.1, 2.3, 3 in the list, a new 2.2
    // goes between 2.1 and 2.3 when ordered by p1, and between 2.3 and 3 when ordered by number
    // alone. Equal values do not stop the walk, so a new note lands behind its equals.
    for (InstrumentInstance *x = prev->nxtact; x; prev = x, x = x->nxtact)
        if (x->insno > ip->insno || (byP1 && x->insno == ip->insno && x->p1 > ip->p1))
            break;
    ip->prvact = prev;
    ip->nxtact = prev->nxtact;
    if (ip->nxtact)
        ip->nxtact->prvact = ip;
    prev->nxtact = ip;
    // Remembers where the next walk may start. The ordering used is kept as well, because a note
    // linked by number alone says nothing about the p1 values in front of it.
    if (ps) {
        ps->lastLinked = ip;
        ps->lastLinkedByP1 = byP1;
        ps->activeInsertions++;
    }
}

// Starts a new note on a free instance: counts and the active list.
InstrumentInstance *activate(QUAREL *q, InstrumentTemplate *tp, int n, MYFLT p1, bool byP1)
{
    // Nothing is counted until an instance is in hand, so a failure leaves the counts as they
    // were. p1 must be set before link_active, which compares it.
    InstrumentInstance *ip = take_free_instance(q, tp, n);
    if (!ip)
        return nullptr;
    tp->activeCount++;
    tp->activationCount++;
    ip->p1 = p1;
    link_active(q, ip, byP1);
    ip->actflg = 1;
    return ip;
}

// Claims the template's processor load for a note; false (with the
// warning) when the note cannot be afforded. The claim is returned unless
// committed.
struct LoadClaim {
    QUAREL *q;
    float load = 0;
    bool committed = false;
    // load stays 0 until claim runs, so a guard that never claimed subtracts nothing.
    ~LoadClaim()
    {
        if (!committed)
            q->cpuLoadTotal -= load;
    }
    bool claim(float value)
    {
        load = value;
        // The value is added before the test and stays in the total even on refusal; the
        // destructor takes it back. With 90 in use, a claim of 15 gives 105, is refused, and the
        // total falls to 90 again when the guard goes out of scope. Exactly 100 is accepted.
        q->cpuLoadTotal += value;
        if (q->cpuLoadTotal > 100.0f) {
            quarelWarning(q, "%s",
                          Str("cannot allocate last note because it exceeds 100% of cpu time"));
            return false;
        }
        return true;
    }
};

bool limit_reached(QUAREL *q, InstrumentTemplate *tp)
{
    // Zero or a negative maxAlloc means no limit. The test runs before the new note is counted, so
    // with maxAlloc 4 a note is accepted while 3 play and refused while 4 do.
    if (tp->maxAlloc > 0 && tp->activeCount >= tp->maxAlloc) {
        quarelWarning(q, "%s",
                      Str("cannot allocate last note because it exceeds instr maxalloc"));
        return true;
    }
    return false;
}

// The chain head itself is not run; the walk begins at its nextInit. quarelInitError finds the
// failing opcode through currentInitOpcode. Its errors are counted but do not stop the walk, so
// callers look at initErrorCount after the pass.
void run_init_chain(QUAREL *q, InstrumentInstance *ip, bool trace)
{
    q->currentInstance = ip;
    q->currentInitOpcode = chain_head(ip);
    // Jumps move currentInitOpcode; the walk goes on from where they leave it.
    while ((q->currentInitOpcode = q->currentInitOpcode->nextInit) != nullptr) {
        OpcodeInstanceHeader *op = q->currentInitOpcode;
        if (trace && op->statement)
            quarelMessage(q, "init %s:\n",
                          q->opcodeEntries[op->statement->text.opcodeIndex].name);
        op->iopadr(q, op);
    }
}

// Runs the init pass; a fatal error inside it leaves no half-started note.
void init_pass(QUAREL *q, InstrumentInstance *ip, bool trace)
{
    try {
        run_init_chain(q, ip, trace);
    } catch (...) {
        q->tieFlag = q->reinitFlag = 0;
        // An opcode of the pass may already have ended the note, hence the test of actflg before
        // turning it off.
        if (ip->actflg)
            xturnoff_now(q, ip);
        throw;
    }
    q->tieFlag = 0;
    q->reinitFlag = 0;
}

// P-fields up to PMAX sit in the event itself. Later ones are in overflow, whose element 0 holds
// how many follow, so p-field PMAX + 1 is overflow[1]. A p-field the event does not carry reads as
// 0.
MYFLT event_pfield(const EventBlock *e, int i)
{
    if (i <= PMAX)
        return e->p[i];
    if (e->overflow && i - PMAX <= static_cast<int>(e->overflow[0]))
        return e->overflow[i - PMAX];
    return 0;
}

// Off time of a note that starts at p2 (within the section) and lasts p3.
void set_off_beat(QUAREL *q, InstrumentInstance *ip)
{
    // Adds the beats until the start and the beats of the duration to the current beat. With sr
    // 48000, 24000 samples per beat, beat 4 at sample 96000, a start at 2.5 s and p3 of 1 s, that
    // is 4 + 1 + 2 = 7.
    double start = ip->p2 + q->sectionTimeOffset;
    double bt = static_cast<double>(q->beatTimeSamples);
    ip->offBeat = q->currentBeat + (start * q->sr - static_cast<double>(q->currentTimeSamples)) / bt +
                  ip->p3 * q->sr / bt;
}


// Clears what a new note must not inherit from the instance's last one.
void clear_note_state(InstrumentInstance *ip)
{
    // Must run before the init pass, since the opcodes of that pass may set these fields for the
    // new note. A release time left from the last note would otherwise give this one a release
    // phase it never asked for.
    ip->releaseTime = 0;
    ip->releasing = 0;
    ip->sustained = 0;
    ip->nextOverlap = nullptr;
    ip->udoBuffers = nullptr;
}

// Ends the notes due at x, in beats or in seconds. The list head is read afresh on each turn
// because the body may put a note back on the list. A note with release time passes through twice:
// the first time it is rescheduled to its release end, the second time releasing is set and it is
// deactivated.
template <bool Beat>
void expire(QUAREL *q, double x)
{
    InstrumentInstance *ip;
    while ((ip = q->frstoff) != nullptr && (Beat ? ip->offBeat : ip->offtim) <= x) {
        // The note leaves the list before anything else happens to it, since schedofftim below
        // links the same instance through nxtoff again.
        q->frstoff = ip->nxtoff;
        ip->nxtoff = nullptr;
        forget_placement(q, ip);
        if (!ip->releasing && ip->releaseTime != 0) {
            // Due with release time: it plays on to its release end.
            start_release(q, ip);
            if (debug_on(q))
                quarelMessage(q, "Calling schedofftim line %d\n", Beat ? 1462 : 1499);
            schedofftim(q, ip);
        } else {
            deactivate_instance(q, ip);
        }
    }
    if (debug_on(q)) {
        quarelMessage(q,
                      Beat ? Str("deactivated all notes to beat %7.3f\n")
                           : Str("deactivated all notes to time %7.3f\n"),
                      x);
        quarelMessage(q, "frstoff = %p\n", static_cast<void *>(q->frstoff));
    }
}

// Notes an opcode starts at once start inside the starting note's init
// pass; a note that starts itself so would exhaust the stack.
constexpr int kMaxStartDepth = 500;
// Counted per thread, as the stack that nested starts use up is the thread's own.
thread_local int startDepth = 0;

}  // namespace

extern "C" {

// Instrument 0 is run but not linked into the active list, and gets neither a p1 nor an off time.
// The result is the number of init errors; 0 also comes back when there is no template or instance
// to run.
int init0(QUAREL *q)
{
    InstrumentTemplate *tp = template_of(q, 0);
    if (!tp)
        return 0;
    InstrumentInstance *ip = take_free_instance(q, tp, 0);
    if (!ip)
        return 0;
    tp->activeCount++;
    ip->actflg++;
    q->initErrorCount = 0;
    run_init_chain(q, ip, false);
    return q->initErrorCount;
}

// Returns the init error count, or 1 when the instrument needs MIDI data. A result of 0 does not
// mean that a note plays: muted, undefined and refused notes return 0 too, as does a note whose p3
// is 0.
int insert(QUAREL *q, int n, EventBlock *event)
{
    if (q->advanceCount)
        return 0;
    InstrumentTemplate *tp = template_of(q, n);
    if (!tp)
        return 0;
    bool debug = debug_on(q);
    if (debug)
        BY_NAME_OR_NUMBER(quarelMessage, tp, n, "activating instr %s at %d\n",
                          "activating instr %d at %d\n",
                          static_cast<int>(q->currentTimeSamples));
    q->initErrorCount = 0;
    if (!tp->enabled) {
        BY_NAME_OR_NUMBER(quarelWarning, tp, n, "Instrument %s muted\n",
                          "Instrument %d muted\n");
        return 0;
    }
    if (tp->dependencyFlags & 4) {
        BY_NAME_OR_NUMBER(quarelMessage, tp, n,
                          "instr %s expects midi event data, cannot run from score\n",
                          "instr %d expects midi event data, cannot run from score\n");
        return 1;
    }

    // A tie continues a held note on its instance: no new load, no limit.
    InstrumentInstance *ip = tied_note(q, tp, event->p[1]);
    // A tied note keeps its instance, its place in the active list and its counts. Its p-fields
    // and off time are replaced below, and the init pass runs with tieFlag set.
    if (ip) {
        q->tieFlag++;
    } else {
        LoadClaim load{q};
        if (tp->cpuLoad > 0 && !load.claim(tp->cpuLoad))
            return 0;
        if (limit_reached(q, tp))
            return 0;
        ip = activate(q, tp, n, event->p[1], true);
        if (!ip)
            return 0;
        load.committed = true;
    }

    int pmax = tp->pmax, count = event->pfieldCount;
    MYFLT *pf = pfield(ip, 0);
    // Defaults go in first from p3 on, stored one index lower, so p3 comes from psetData[2]. The
    // event then overwrites what it carries. With pmax 6 and 4 given p-fields, p5 and p6 keep
    // their defaults, or become 0 when there are none. P-fields above pmax are dropped.
    if (tp->psetData) {
        for (int i = 3; i <= pmax; i++)
            pf[i] = tp->psetData[i - 1];
    } else if (pmax != count) {
        BY_NAME_OR_NUMBER(quarelWarning, tp, n, "instr %s uses %d p-fields but is given %d",
                          "instr %d uses %d p-fields but is given %d", pmax, count);
    }
    int k = std::min(pmax, count);
    if (debug)
        quarelMessage(q, "psave beg at %p\n", static_cast<void *>(pf + 1));
    for (int i = 1; i <= k; i++)
        pf[i] = event_pfield(event, i);
    if (!tp->psetData)
        for (int i = std::max(k + 1, 1); i <= pmax; i++)
            pf[i] = 0;
    if (debug)
        quarelMessage(q, "   ending at %p\n", static_cast<void *>(pf + k));
    // In beat mode p2 becomes the real start within the section, so that adding sectionTimeOffset
    // below gives an absolute time.
    if (q->engineOptions.beatMode)
        ip->p2 = static_cast<MYFLT>(static_cast<double>(q->currentTimeSamples) / q->sr -
                                    q->sectionTimeOffset);
    // During the init pass offtim holds the duration, not a time. Both it and p3 are tested again
    // afterwards, so a pass that leaves either one negative turns the note into a held one.
    ip->offtim = ip->p3;
    ip->midiChannel = nullptr;
    clear_note_state(ip);

    init_pass(q, ip, debug);
    // A note with p3 of 0 has done its work in the init pass and ends here without counting as an
    // error.
    if (q->initErrorCount || ip->p3 == 0) {
        xturnoff_now(q, ip);
        return q->initErrorCount;
    }
    if (debug)
        quarelMessage(q, "In insert:  %d %lf %lf\n", 227, static_cast<double>(ip->p3),
                      ip->offtim);
    if (ip->p3 > 0 && ip->offtim > 0) {
        double off = ip->p2 + q->sectionTimeOffset + ip->p3;
        float periods = static_cast<float>(off * q->kr);
        // Rounds the end to the nearest control period. At kr 100 an end at 1.004 s becomes 1.00
        // and one at 1.006 s becomes 1.01.
        ip->offtim = std::floor(periods + 0.5) / q->kr;
        // The beat must be set before schedofftim, which compares it in beat mode to see whether
        // the note is already due.
        if (q->engineOptions.beatMode)
            set_off_beat(q, ip);
        if (debug)
            quarelMessage(q, "Calling schedofftim line %d; offtime= %lf (%lf)\n", 243, ip->offtim,
                          ip->offtim * q->kr);
        schedofftim(q, ip);
    } else {
        hold_note(q, ip);
    }
    if (debug) {
        BY_NAME_OR_NUMBER(quarelMessage, tp, n, "instr %s now active:\n",
                          "instr %d now active:\n");
        print_instance_table(q);
    }
    return 0;
}

int MIDIinsert(QUAREL *q, int n, MidiChannelState *channel, MidiInputEvent *message)
{
    InstrumentTemplate *tp = template_of(q, n);
    if (q->advanceCount || n < 1 || !tp || !tp->enabled)
        return 0;
    bool debug = debug_on(q);
    LoadClaim load{q};
    if (tp->cpuLoad > 0 && !load.claim(tp->cpuLoad))
        return 0;
    if (limit_reached(q, tp))
        return 0;
    if (debug)
        BY_NAME_OR_NUMBER(quarelMessage, tp, n, "activating instr %s\n", "activating instr %d\n");
    q->initErrorCount = 0;
    InstrumentInstance *ip = take_free_instance(q, tp, n);
    if (!ip)
        return 0;
    tp->activeCount++;
    tp->activationCount++;
    load.committed = true;
    if (debug)
        quarelMessage(q, "Now %d active instr %d\n", tp->activeCount, n);

    // The masks keep the key within 0 to 127, the range used to index keyInstances here and in
    // xturnoff.
    int key = message->data1 & 127, velocity = message->data2 & 127;
    ip->nextOverlap = nullptr;
    // Notes on one key form a chain through nextOverlap, oldest first. The new note is added at
    // the tail, so its own link has to be null beforehand or a stale one would lengthen the chain.
    InstrumentInstance **slot = &channel->keyInstances[key];
    if (*slot) {
        quarelWarning(q, Str("MIDI note overlaps with key %d on same channel"), key);
        while (*slot)
            slot = &(*slot)->nextOverlap;
    }
    *slot = ip;
    // p1 is not filled in yet and may be left from the instance's last note, so the order here is
    // by instrument number alone.
    link_active(q, ip, false);
    ip->actflg = 1;

    ip->midiChannel = channel;
    ip->noteNumber = static_cast<uint8_t>(key);
    ip->velocity = static_cast<uint8_t>(velocity);
    ip->releaseTime = 0;
    ip->sustained = 0;
    ip->releasing = 0;
    // A MIDI note has no end known in advance, so it is marked as held and stays off the timed
    // list.
    hold_note(q, ip);
    ip->udoBuffers = nullptr;

    int pmax = tp->pmax;
    MYFLT *pf = pfield(ip, 0);
    pf[1] = static_cast<MYFLT>(n);
    pf[2] = static_cast<MYFLT>(static_cast<double>(q->currentTimeSamples) / q->sr -
                               q->sectionTimeOffset);
    pf[3] = -1;
    // Starts at 3 so that a stored default, where there is one, replaces the -1 just written to
    // p3.
    for (int i = 3; i <= pmax; i++)
        pf[i] = tp->psetData ? tp->psetData[i - 1] : (i == 3 ? -1.0f : 0.0f);

    // A mapping to a p-field the instrument does not have would land on its
    // local variables.
    const EngineOptions &o = q->engineOptions;
    bool trace = o.messageLevel & 4;
    auto put = [&](int k, MYFLT value, const char *line) {
        if (k < 1 || k > pmax)
            return;
        pf[k] = value;
        if (trace)
            quarelMessage(q, line, k, static_cast<int>(std::lround(value)));
    };
    // Octave number with a decimal fraction: key 60 gives 8.0 and key 69 gives 8.75. Of the four
    // key mappings the first one set wins; velocity is mapped separately.
    MYFLT oct = static_cast<MYFLT>(key) / 12.0f + 3.0f;
    if (o.midiKey) {
        put(o.midiKey, static_cast<MYFLT>(key), "  midiKey:         pfield: %3d  value: %3d\n");
    } else if (o.midiKeyCps) {
        // The low 13 bits are the fraction of the octave and the bits above them the octave. Key
        // 69 gives 71680, so octave 8 and index 6144; the entry is about 1.71875, and times 256
        // that makes 440 Hz.
        int i = static_cast<int>(oct * 8192.0f);
        MYFLT entry = q->cpsOctTable ? q->cpsOctTable[i & 8191]
                                     : static_cast<MYFLT>(std::exp2((i & 8191) / 8192.0) *
                                                          1.02197486);
        put(o.midiKeyCps, static_cast<MYFLT>(1 << (i >> 13)) * entry,
            "  midiKeyCps:      pfield: %3d  value: %3d\n");
    } else if (o.midiKeyOct) {
        put(o.midiKeyOct, oct, "  midiKeyOct:      pfield: %3d  value: %3d\n");
    } else if (o.midiKeyPch) {
        double whole;
        // The fraction is rescaled so that twelve semitones span 0.12: key 69 has 8.75 and becomes
        // 8.09.
        double frac = std::modf(oct, &whole);
        put(o.midiKeyPch, static_cast<MYFLT>(whole + 0.12 * frac),
            "  midiKeyPch:      pfield: %3d  value: %3d\n");
    }
    if (o.midiVelocity)
        put(o.midiVelocity, static_cast<MYFLT>(velocity),
            "  midiVelocity:    pfield: %3d  value: %3d\n");
    else if (o.midiVelocityAmp)
        put(o.midiVelocityAmp,
            static_cast<MYFLT>(velocity * velocity) / 16239.0f * q->zeroDbfs,
            "  midiVelocityAmp: pfield: %3d  value: %3d\n");

    init_pass(q, ip, debug);
    if (q->initErrorCount) {
        xturnoff_now(q, ip);
        return q->initErrorCount;
    }
    if (debug) {
        BY_NAME_OR_NUMBER(quarelMessage, tp, n, "instr %s now active:\n",
                          "instr %d now active:\n");
        print_instance_table(q);
    }
    return 0;
}

// Starts a note from inside another note's pass and returns its instance, or null when none is
// left playing. values holds pointers to p4 and up, and count is their number without p1 to p3.
InstrumentInstance *insert_event(QUAREL *q, MYFLT p1, MYFLT p2, MYFLT p3, int count,
                                 MYFLT **values, int midi)
{
    // Runs inside another note's pass: its state comes back on return.
    int savedErrors = q->initErrorCount, savedReinit = q->reinitFlag, savedTie = q->tieFlag;
    InstrumentInstance *savedInstance = q->currentInstance;
    OpcodeInstanceHeader *savedOpcode = q->currentInitOpcode;
    // Each return below goes through here. A plain return would leave currentInitOpcode on the new
    // note's chain, and the caller's init walk would go on from the wrong place.
    auto leave = [&](InstrumentInstance *result) {
        q->initErrorCount = savedErrors;
        q->reinitFlag = savedReinit;
        q->tieFlag = savedTie;
        q->currentInstance = savedInstance;
        q->currentInitOpcode = savedOpcode;
        return result;
    };
    if (q->advanceCount)
        return leave(nullptr);
    q->reinitFlag = q->tieFlag = q->initErrorCount = 0;
    // A p1 that is not finite or is too large for a 16-bit instrument number becomes -1 and is
    // reported as undefined. 5.3 selects instrument 5; the fraction stays in p1 to tell notes
    // apart.
    int n = std::isfinite(p1) && std::fabs(p1) < 32768.0f ? static_cast<int>(p1) : -1;
    InstrumentTemplate *tp = n >= 1 && n <= q->maxInstrumentNumber ? template_of(q, n) : nullptr;
    if (!tp) {
        quarelMessage(q, Str("schedule event ignored. instr %d undefined\n"), n);
        // Failures are added to perfErrorCount, since leave puts the caller's initErrorCount back.
        q->perfErrorCount++;
        return leave(nullptr);
    }
    quarel::NestingLevel depth(startDepth);
    if (startDepth > kMaxStartDepth) {
        quarelMessage(q, Str("schedule event ignored. instr %d started from notes nested over %d deep\n"),
                      n, kMaxStartDepth);
        q->perfErrorCount++;
        return leave(nullptr);
    }
    bool debug = debug_on(q);

    InstrumentInstance *ip = tied_note(q, tp, p1);
    LoadClaim load{q};
    if (!ip) {
        if (!load.claim(tp->cpuLoad) || limit_reached(q, tp))
            return leave(nullptr);
    }
    if (debug)
        quarelMessage(q, Str("activating instr %d\n"), n);
    if ((tp->dependencyFlags & 4) && !midi) {
        BY_NAME_OR_NUMBER(quarelMessage, tp, n,
                          "instr %s expects midi event data, cannot run from score\n",
                          "instr %d expects midi event data, cannot run from score\n");
        q->perfErrorCount++;
        return leave(nullptr);
    }
    if (ip) {
        q->tieFlag++;
    } else {
        ip = activate(q, tp, n, p1, true);
        if (!ip)
            return leave(nullptr);
        load.committed = true;
    }

    int pmax = tp->pmax;
    // A mismatch is reported but not fatal: missing values become 0 and extra ones are ignored.
    // With pmax 5, a count of 2 matches.
    if (pmax != count + 3)
        BY_NAME_OR_NUMBER(quarelWarning, tp, n, "instr %s pmax = %d, note pcnt = %d",
                          "instr %d pmax = %d, note pcnt = %d", pmax, count + 3);
    MYFLT *pf = pfield(ip, 0);
    pf[1] = p1;
    pf[2] = p2;
    pf[3] = p3;
    if (debug)
        quarelMessage(q, "psave beg at %p\n", static_cast<void *>(pf + 4));
    for (int i = 0; i < pmax - 3; i++)
        pf[4 + i] = i < count && values && values[i] ? *values[i] : 0.0f;
    if (debug)
        quarelMessage(q, "   ending at %p\n", static_cast<void *>(pf + pmax));
    if (q->engineOptions.beatMode)
        ip->p2 = static_cast<MYFLT>(static_cast<double>(q->currentTimeSamples) / q->sr -
                                    q->sectionTimeOffset);
    ip->offBeat = ip->offtim = p3;
    clear_note_state(ip);
    // The note takes over the channel, key and velocity of the note that starts it, but is not
    // added to that key's chain in keyInstances.
    if (midi && savedInstance) {
        ip->midiChannel = savedInstance->midiChannel;
        ip->noteNumber = savedInstance->noteNumber;
        ip->velocity = savedInstance->velocity;
    } else {
        ip->midiChannel = nullptr;
    }

    init_pass(q, ip, false);
    if (q->initErrorCount || ip->p3 == 0) {
        q->perfErrorCount += q->initErrorCount;
        xturnoff_now(q, ip);
        return leave(nullptr);
    }
    if (!midi && ip->p3 > 0 && ip->offtim > 0) {
        ip->offtim = ip->p2 + q->sectionTimeOffset + ip->p3;
        set_off_beat(q, ip);
        schedofftim(q, ip);
        // schedofftim may have ended the note at once if it was already due. The instance is then
        // no longer playing and must not be handed to the caller.
        if (!ip->actflg)
            return leave(nullptr);
    } else {
        hold_note(q, ip);
    }
    if (debug) {
        quarelMessage(q, Str("instr %d now active:\n"), n);
        print_instance_table(q);
    }
    return leave(ip);
}

// Puts a note on the list ordered by offtim. The note must not be on it already, as linking it
// twice would break the chain; expire and xturnoff take it off first. Notes with equal times end
// in the order they were scheduled.
void schedofftim(QUAREL *q, InstrumentInstance *ip)
{
    InstrumentInstance *first = q->frstoff;
    PerformanceState *ps = performance_state(q);
    InstrumentInstance *last = ps ? ps->lastScheduledOff : nullptr;
    double lastTime = ps ? ps->lastScheduledOffTime : 0.0;
    // The time is stored beside the pointer so that a later change to that note's offtim shows up
    // and the shortcut below is not taken.
    if (ps) {
        ps->lastScheduledOff = ip;
        ps->lastScheduledOffTime = ip->offtim;
    }
    if (!first || first->offtim > ip->offtim) {
        ip->nxtoff = first;
        q->frstoff = ip;
        bool debug = debug_on(q);
        if (debug)
            quarelMessage(q, "schedofftim: %lf %lf %f\n", ip->offtim,
                          static_cast<double>(q->currentTimeSamples) / q->sr, 0.0);
        // A note already due ends in this period.
        double x;
        if (q->engineOptions.beatMode) {
            x = q->currentBeat + 0.505 * q->beatIncrement;
            if (x >= ip->offBeat)
                beatexpire(q, x);
        } else {
            // Looks slightly more than half a period ahead. With ksmps 64 the margin is 32.32
            // samples: an end 32 samples from now is due already, one 33 samples away waits.
            x = (static_cast<double>(q->currentTimeSamples) + 0.505 * q->ksmps) / q->sr;
            if (x >= ip->offtim)
                timexpire(q, x);
        }
        if (debug)
            quarelMessage(q, "schedofftim: %lf %lf\n", ip->offtim, x);
        return;
    }
    InstrumentInstance *prev = first;
    // The list is in off-time order, so the walk may start at the note put
    // on it last when that note's time is unchanged and not above this one.
    if (last && last != ip && last->offtim == lastTime && last->offtim <= ip->offtim)
        prev = last;
    while (prev->nxtoff && prev->nxtoff->offtim <= ip->offtim)
        prev = prev->nxtoff;
    ip->nxtoff = prev->nxtoff;
    prev->nxtoff = ip;
}

// The negative time is the mark of a held note: tied_note and infoff look for it, and xturnoff
// skips the timed list because of it.
void hold_note(QUAREL *q, InstrumentInstance *ip)
{
    ip->offBeat = ip->offtim = -1.0;
    if (PerformanceState *ps = performance_state(q))
        ps->heldNotesSeen = true;
}

void beatexpire(QUAREL *q, double x) { expire<true>(q, x); }

void timexpire(QUAREL *q, double x) { expire<false>(q, x); }

// releaseTime counts control periods: 10 periods of 64 samples end 640 samples from now. This sets
// the new times but leaves the list alone, so the caller unlinks the note before and calls
// schedofftim after. A second call does nothing, which keeps releasingCount right.
void start_release(QUAREL *q, InstrumentInstance *ip)
{
    if (ip->releasing)
        return;
    ip->offtim = (static_cast<double>(q->currentTimeSamples) +
                  static_cast<double>(q->ksmps) * ip->releaseTime) /
                 q->sr;
    ip->offBeat = q->currentBeat + q->beatIncrement * ip->releaseTime;
    ip->releasing = 1;
    if (InstrumentTemplate *tp = template_of(q, ip->insno))
        tp->releasingCount++;
}

// Ends a note, through its release phase if it has one. A note already releasing is left alone, so
// repeated calls do not prolong it.
QL_API void xturnoff(QUAREL *q, InstrumentInstance *ip)
{
    if (!ip || !ip->actflg || ip->releasing)
        return;
    if (MidiChannelState *ch = ip->midiChannel) {
        if (ip->sustained && ch->sustainCount)
            ch->sustainCount--;
        ip->sustained = 0;
        // Walking the links rather than the notes removes the first entry of the chain the same
        // way as a later one.
        for (InstrumentInstance **slot = &ch->keyInstances[ip->noteNumber & 127]; *slot;
             slot = &(*slot)->nextOverlap)
            if (*slot == ip) {
                *slot = ip->nextOverlap;
                break;
            }
        ip->nextOverlap = nullptr;
    }
    // The note must be unlinked while offtim still holds its old, ordered time; start_release
    // overwrites it and schedofftim links the note anew.
    if (q->frstoff && ip->offtim >= 0) {
        for (InstrumentInstance **slot = &q->frstoff; *slot; slot = &(*slot)->nxtoff)
            if (*slot == ip) {
                *slot = ip->nxtoff;
                break;
            }
        ip->nxtoff = nullptr;
        forget_placement(q, ip);
    }
    if (ip->releaseTime > 0) {
        start_release(q, ip);
        if (debug_on(q))
            quarelMessage(q, "Calling schedofftim line %d\n", 652);
        schedofftim(q, ip);
    } else {
        deactivate_instance(q, ip);
    }
}

QL_API void xturnoff_now(QUAREL *q, InstrumentInstance *ip)
{
    if (!ip)
        return;
    // A release cut short is no longer counted.
    if (ip->releasing && ip->releaseTime > 0 && !ip->udoBuffers)
        if (InstrumentTemplate *tp = template_of(q, ip->insno))
            tp->releasingCount--;
    // Clearing releasing gets the note past the early return in xturnoff, and a zero release time
    // sends it straight to deactivation.
    ip->releaseTime = 0;
    ip->releasing = 0;
    xturnoff(q, ip);
}

// Ends one held note per call, the first whose p1 matches exactly, so 5.1 does not stop 5.2. The
// note still gets its release phase, as it goes through xturnoff.
QL_API void infoff(QUAREL *q, MYFLT p1)
{
    int n = std::isfinite(p1) && std::fabs(p1) < 32768.0f ? static_cast<int>(p1) : -1;
    if (InstrumentTemplate *tp = n >= 0 ? template_of(q, n) : nullptr)
        for (InstrumentInstance *ip = tp->firstInstance; ip; ip = ip->nxtinst)
            if (ip->insno == n && ip->actflg && ip->offtim < 0 && ip->p1 == p1) {
                if (debug_on(q))
                    quarelMessage(q, Str("turning off inf copy of instr %d\n"), n);
                xturnoff(q, ip);
                return;
            }
    quarelMessage(q, Str("could not find playing instr %f\n"), static_cast<double>(p1));
}

}  // extern "C"
