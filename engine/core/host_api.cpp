// Host API: getters and setters over the engine record, the host's routine
// setters, calls an opcode makes on its own data block, score events and
// the score offset, table access, and the typed host, reset and deinit
// callback lists.
#include "engine/core/host_api.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"
#include "engine/score/score.h"

#include <cstdlib>
#include <cstring>

namespace {

// Gives hosts and opcodes access to the engine record through small C functions. Calls made by an
// opcode find their instrument instance through the header at the start of its data block, and a
// null block or instance gives a neutral result. Score events are built in a local EventBlock and
// sent through the record's insert slots, inside an API guard unless one is already active. Host,
// reset and deinit callbacks are singly linked lists with the newest entry first; each entry is
// allocated with malloc and owned by its list.
InstrumentInstance *instance_of(void *dataBlock)
{
    return dataBlock ? static_cast<OpcodeInstanceHeader *>(dataBlock)->instance : nullptr;
}

// An event with no string argument and p1 .. pn from the values.
bool fill_event(QUAREL *q, EventBlock &e, char type, const MYFLT *values, int n)
{
    // A null values pointer is accepted when n is 0, which gives an event without p-fields.
    if (n < 0 || n > PMAX || (n > 0 && !values)) {
        quarelErrorMsg(q, Str("score event '%c': %d p-fields given, at most %d allowed"),
                       type ? type : ' ', n, PMAX);
        return false;
    }
    e.stringArgument = nullptr;
    e.opcode = type;
    e.pfieldCount = static_cast<int16_t>(n);
    e.p2Unwarped = e.p3Unwarped = 0.0f;
    e.overflow = nullptr;
    e.p[0] = 0.0f;
    // The p-fields count from 1, so values[0] lands in p[1] and p[0] stays zero. With n = 3 this
    // fills p[1] to p[3]; later elements are left unset, and pfieldCount tells readers where to
    // stop.
    for (int i = 0; i < n; i++)
        e.p[i + 1] = values[i];
    return true;
}

// Runs `body` as an API entry when none is active; inside one (an opcode
// or the performance start calling), a fatal error goes on to that entry.
template <class F>
int entry(QUAREL *q, F &&body)
{
    if (q->errorJump)
        return body();
    return quarel::apiGuard(q, body);
}

// The event is passed by address from the caller's stack, so the pointer is valid only during the
// call. Without an insert routine in the slot the event is refused.
int queue_at_sample(QUAREL *q, const EventBlock &e, int64_t sample)
{
    if (!q->insert_score_event_at_sample)
        return QUAREL_ERROR;
    return q->insert_score_event_at_sample(q, &e, sample);
}

}  // namespace

namespace quarel {

void free_host_callbacks(QUAREL *q)
{
    // Moves the head on before freeing, so the list is consistent at each step and ends empty.
    while (HostCallbackEntry *e = q->hostCallbacks) {
        q->hostCallbacks = e->next;
        std::free(e);
    }
}

}  // namespace quarel

extern "C" {

// ---- getters and setters ----

QL_API MYFLT quarelGetSr(QUAREL *q) { return q->sr; }
QL_API MYFLT quarelGetKr(QUAREL *q) { return q->kr; }
QL_API int quarelGetKsmps(QUAREL *q) { return q->ksmps; }
QL_API int quarelGetNchnls(QUAREL *q) { return q->nchnls; }
QL_API MYFLT quarelGet0dBFS(QUAREL *q) { return q->zeroDbfs; }
QL_API int quarelGetStrVarMaxLen(QUAREL *q) { return q->strVarMaxLen; }
QL_API int quarelGetSampleFormat(QUAREL *q) { return q->engineOptions.sampleFormat; }
QL_API int quarelGetSampleSize(QUAREL *q) { return q->engineOptions.sampleSize; }
QL_API int quarelGetInputBufferSize(QUAREL *q) { return q->engineOptions.inputBufferSize; }
QL_API int quarelGetOutputBufferSize(QUAREL *q) { return q->engineOptions.outputBufferSize; }
QL_API const char *quarelGetOutputFileName(QUAREL *q) { return q->engineOptions.outputName; }
QL_API MYFLT *quarelGetSpin(QUAREL *q) { return q->spin; }
QL_API MYFLT *quarelGetSpout(QUAREL *q) { return q->spout; }

// Both stay inside the period's buffers: a host's stray frame or channel
// is ignored rather than written past them.
QL_API void quarelAddSpinSample(QUAREL *q, int frame, int channel, MYFLT value)
{
    // Input has its own channel count, nchnls_i, which may differ from the output count used by
    // quarelGetSpoutSample.
    int channels = q->nchnls_i;
    if (!q->spin || frame < 0 || channel < 0 || channel >= channels || frame >= q->ksmps)
        return;
    // Samples are interleaved by frame: with 2 channels, frame 2 and channel 1 give index 5. The
    // value is added, so several calls on one position mix.
    long index = static_cast<long>(frame) * channels + channel;
    if (index < q->nspin)
        q->spin[index] += value;
}

QL_API MYFLT quarelGetSpoutSample(QUAREL *q, int frame, int channel)
{
    int channels = q->nchnls;
    if (!q->spout || frame < 0 || channel < 0 || channel >= channels || frame >= q->ksmps)
        return 0.0f;
    long index = static_cast<long>(frame) * channels + channel;
    return index < q->nspout ? q->spout[index] : 0.0f;
}

QL_API double quarelGetScoreTime(QUAREL *q)
{
    // Both operands are widened before dividing, so the time keeps its fraction: 22050 samples at
    // a rate of 44100 give 0.5 seconds.
    return static_cast<double>(q->currentTimeSamples) / static_cast<double>(q->sr);
}

QL_API int quarelIsScorePending(QUAREL *q) { return q->scorePending; }
QL_API void quarelSetScorePending(QUAREL *q, int pending) { q->scorePending = pending; }
QL_API MYFLT quarelGetScoreOffsetSeconds(QUAREL *q) { return q->scoreOffsetSeconds; }
QL_API NamedGen *quarelGetNamedGens(QUAREL *q) { return q->namedGens; }
QL_API int quarelGetDebug(QUAREL *q) { return q->engineOptions.debug; }
QL_API void quarelSetDebug(QUAREL *q, int debug) { q->engineOptions.debug = debug; }
QL_API int quarelGetSizeOfMYFLT(void) { return static_cast<int>(sizeof(MYFLT)); }
QL_API void **quarelGetRtRecordUserData(QUAREL *q) { return &q->rtRecordUserData; }
QL_API void **quarelGetRtPlayUserData(QUAREL *q) { return &q->rtPlayUserData; }
QL_API void quarelStop(QUAREL *q) { q->performStopRequested = -1; }
QL_API int quarelGetErrorCount(QUAREL *q) { return q->perfErrorCount; }
// The cast keeps characters above 127 positive where char is signed; -23 is stored as 233.
QL_API void quarelKeyPress(QUAREL *q, char c) { q->lastKey = static_cast<unsigned char>(c); }

QL_API void quarelSetHostImplementedAudioIO(QUAREL *q, int flag, int bufferSize)
{
    q->hostAudioIO = flag;
    q->hostAudioBufferSize = bufferSize < 0 ? 0 : bufferSize;
}

QL_API int quarelSetIsGraphable(QUAREL *q, int isGraphable)
{
    int old = q->isGraphable;
    q->isGraphable = isGraphable;
    return old;
}

// ---- routine setters ----

QL_API void quarelSetInputValueCallback(QUAREL *q, QuarelInputValueRoutine r) { q->inputValueCallback = r; }
QL_API void quarelSetOutputValueCallback(QUAREL *q, QuarelOutputValueRoutine r) { q->outputValueCallback = r; }
QL_API void quarelSetMakeGraphCallback(QUAREL *q, QuarelMakeGraphRoutine r) { q->makeGraphCallback = r; }
QL_API void quarelSetDrawGraphCallback(QUAREL *q, QuarelDrawGraphRoutine r) { q->drawGraphCallback = r; }
QL_API void quarelSetKillGraphCallback(QUAREL *q, QuarelKillGraphRoutine r) { q->killGraphCallback = r; }
QL_API void quarelSetExitGraphCallback(QUAREL *q, QuarelExitGraphRoutine r) { q->exitGraphCallback = r; }
QL_API void quarelSetMakeXYinCallback(QUAREL *q, QuarelMakeXYinRoutine r) { q->makeXYinCallback = r; }
QL_API void quarelSetReadXYinCallback(QUAREL *q, QuarelReadXYinRoutine r) { q->readXYinCallback = r; }
QL_API void quarelSetKillXYinCallback(QUAREL *q, QuarelKillXYinRoutine r) { q->killXYinCallback = r; }
QL_API void quarelSetPlayopenCallback(QUAREL *q, QuarelPlayOpenRoutine r) { q->playopenCallback = r; }
QL_API void quarelSetRtplayCallback(QUAREL *q, QuarelRtPlayRoutine r) { q->rtplayCallback = r; }
QL_API void quarelSetRecopenCallback(QUAREL *q, QuarelRecordOpenRoutine r) { q->recopenCallback = r; }
QL_API void quarelSetRtrecordCallback(QUAREL *q, QuarelRtRecordRoutine r) { q->rtrecordCallback = r; }
QL_API void quarelSetRtcloseCallback(QUAREL *q, QuarelRtCloseRoutine r) { q->rtcloseCallback = r; }

QL_API void quarelSetQlscoreCallback(QUAREL *q, int (*routine)(QUAREL *))
{
    // Null restores the built-in routine, so this setter never leaves the pointer empty.
    q->qlscoreCallback = routine ? routine : qlscore_;
}

QL_API void quarelSetFileOpenCallback(QUAREL *q, void (*routine)(QUAREL *, const char *, int, int, int))
{
    q->fileOpenCallback = routine;
}

// ---- calls on a running opcode's data block ----

QL_API MidiChannelState *quarelGetMidiChannel(void *dataBlock)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    return ip ? ip->midiChannel : nullptr;
}

QL_API int quarelGetMidiChannelNumber(void *dataBlock)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    if (!ip || !ip->midiChannel || !ip->engine)
        return -1;
    // The number is not taken from the channel state but found by comparing pointers with the
    // engine's 16 channels, so it is zero-based. A channel state that is not in that array gives
    // -1.
    for (int i = 0; i < 16; i++)
        if (ip->engine->midiChannels[i] == ip->midiChannel)
            return i;
    return -1;
}

QL_API int quarelGetMidiNoteNumber(void *dataBlock)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    return ip ? ip->noteNumber : 0;
}

QL_API int quarelGetMidiVelocity(void *dataBlock)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    return ip ? ip->velocity : 0;
}

QL_API int quarelGetReleaseFlag(void *dataBlock)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    return ip ? ip->releasing : 0;
}

QL_API double quarelGetOffTime(void *dataBlock)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    return ip ? ip->offtim : 0.0;
}

QL_API MYFLT *quarelGetPFields(void *dataBlock)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    return ip ? pfield(ip, 0) : nullptr;
}

QL_API int quarelGetInstrumentNumber(void *dataBlock)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    // The cast drops the fraction, so an instance with p1 of 5.3 reports instrument 5.
    return ip ? static_cast<int>(ip->p1) : 0;
}

QL_API int quarelSetReleaseLength(void *dataBlock, int periods)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    if (!ip)
        return 0;
    // Several opcodes of one instrument may ask for different lengths; keeping the longest serves
    // them all. Passing 0 simply reads the current length when that is not negative.
    if (periods > ip->releaseTime)
        ip->releaseTime = periods;
    return ip->releaseTime;
}

QL_API MYFLT quarelSetReleaseLengthSeconds(void *dataBlock, MYFLT seconds)
{
    InstrumentInstance *ip = instance_of(dataBlock);
    if (!ip || !ip->engine)
        return 0.0f;
    MYFLT kr = ip->engine->kr;
    // Adding a half before the cast rounds to the nearest period: at kr = 100, 0.256 seconds
    // becomes about 26.1 and is stored as 26, so the call returns 0.26.
    double periods = static_cast<double>(seconds * kr + 0.5f);
    // The limit is tested before the cast because converting a double outside the range of int is
    // undefined.
    if (periods > ip->releaseTime)
        ip->releaseTime = periods >= 2147483647.0 ? 2147483647 : static_cast<int>(periods);
    return static_cast<MYFLT>(ip->releaseTime) / kr;
}

// ---- score events and score time ----

QL_API int quarelScoreEvent(QUAREL *q, char type, const MYFLT *pFields, int numFields)
{
    return entry(q, [&]() -> int {
        EventBlock e;
        if (!fill_event(q, e, type, pFields, numFields))
            return QUAREL_ERROR;
        return queue_at_sample(q, e, q->currentTimeSamples);
    });
}

QL_API int quarelScoreEventAbsolute(QUAREL *q, char type, const MYFLT *pFields, int numFields,
                                    double timeOffset)
{
    return entry(q, [&]() -> int {
        EventBlock e;
        if (!fill_event(q, e, type, pFields, numFields))
            return QUAREL_ERROR;
        if (!q->insert_score_event)
            return QUAREL_ERROR;
        // The result of the insert routine goes back to the caller unchanged.
        return q->insert_score_event(q, &e, timeOffset);
    });
}

QL_API void quarelRewindScore(QUAREL *q)
{
    entry(q, [&]() -> int {
        musmon_rewind_score(q);
        midifile_rewind_score(q);  // the MIDI file reader rewinds its file too
        return 0;
    });
}

QL_API void quarelSetScoreOffsetSeconds(QUAREL *q, MYFLT seconds)
{
    // The old offset is kept for the comparison below, because the new one is stored first. It is
    // stored even when it is negative or the engine is not compiled, and then nothing else
    // happens.
    MYFLT old = q->scoreOffsetSeconds;
    q->scoreOffsetSeconds = seconds;
    if (seconds < 0.0f || !(q->engineState & QL_STATE_COMPILED))
        return;
    // Seconds from the current position to the new offset. At 3 seconds into the score, an offset
    // of 5 gives 2 and an offset of 1 gives -2.
    double ahead = static_cast<double>(seconds) -
                   static_cast<double>(q->currentTimeSamples) / static_cast<double>(q->sr);
    // A score cannot be advanced to a time already passed, so that case rewinds. Lowering the
    // offset rewinds too, even if it still lies ahead: going from 8 to 5 at 3 seconds takes this
    // branch.
    if (ahead < 0.0 || seconds < old) {
        quarelRewindScore(q);
    } else if (ahead > 0.0) {
        // These become p1, p2 and p3 of an 'a' event, with the distance to skip in p3. For the
        // offset of 5 above, p3 is 2.
        const MYFLT advance[3] = {0.0f, 0.0f, static_cast<MYFLT>(ahead)};
        entry(q, [&]() -> int {
            EventBlock e;
            fill_event(q, e, 'a', advance, 3);
            return queue_at_sample(q, e, q->currentTimeSamples);
        });
    }
}

// ---- tables ----

QL_API int quarelTableLength(QUAREL *q, int table)
{
    MYFLT *values;
    // Only the return value matters here, so values is left uninitialised and never read.
    return quarelGetTable(q, &values, table);
}

// The index counts from the first value; the guard point is index length.
// A missing table or an index outside it reads 0 and writes nothing.
QL_API MYFLT quarelTableGet(QUAREL *q, int table, int index)
{
    // Starts as null so that a lookup which sets no pointer is caught by the test below.
    MYFLT *values = nullptr;
    int length = quarelGetTable(q, &values, table);
    if (!values || index < 0 || index > length)
        return 0.0f;
    return values[index];
}

QL_API void quarelTableSet(QUAREL *q, int table, int index, MYFLT value)
{
    MYFLT *values = nullptr;
    int length = quarelGetTable(q, &values, table);
    if (!values || index < 0 || index > length)
        return;
    values[index] = value;
}

// ---- typed host callbacks ----

QL_API int quarelSetCallback(QUAREL *q, QuarelHostCallback routine, void *userData,
                             unsigned int typeMask)
{
    // Only the two lowest mask bits may be set: 1, 2 and 3 are accepted, 4 is refused, and 0 has
    // its own meaning below.
    if (!routine || (typeMask & ~3u))
        return QUAREL_ERROR;
    // Removing first keeps at most one entry per routine. If the allocation then fails, the
    // earlier registration is already gone.
    quarelRemoveCallback(q, routine);
    auto *e = static_cast<HostCallbackEntry *>(std::malloc(sizeof(HostCallbackEntry)));
    if (!e)
        return QUAREL_MEMORY;
    // A mask of 0 asks for every type; -1 has all bits set, so it matches any nonzero type in the
    // dispatch.
    e->typeMask = typeMask ? static_cast<int>(typeMask) : -1;
    e->userData = userData;
    e->routine = routine;
    e->next = q->hostCallbacks;
    q->hostCallbacks = e;
    return 0;
}

QL_API void quarelRemoveCallback(QUAREL *q, QuarelHostCallback routine)
{
    // Following the address of each link lets the head and inner entries be unlinked by the same
    // assignment. The search can stop at the first match because quarelSetCallback keeps routines
    // unique.
    for (HostCallbackEntry **pp = &q->hostCallbacks; *pp; pp = &(*pp)->next) {
        if ((*pp)->routine == routine) {
            HostCallbackEntry *e = *pp;
            *pp = e->next;
            std::free(e);
            return;
        }
    }
}

int quarel_host_callback_dispatch(QUAREL *q, void *data, unsigned int type)
{
    for (HostCallbackEntry *e = q->hostCallbacks; e;) {
        // Taken first: a routine may remove itself.
        HostCallbackEntry *next = e->next;
        if (static_cast<unsigned int>(e->typeMask) & type) {
            // Copied out so that nothing is read from the entry once the routine is running, when
            // it may already have been freed.
            auto routine = e->routine;
            void *userData = e->userData;
            int r = quarel::foreignCall(q, [&] { return routine(userData, data, type); });
            // Zero or a negative value ends the dispatch and becomes its result, while a positive
            // value passes the call on to older entries. If nobody stops it, or nobody matches,
            // the result is 1.
            if (r <= 0)
                return r;
        }
        e = next;
    }
    return 1;
}

QL_API void quarelNotifyFileOpened(QUAREL *q, const char *path, int fileTypeCode, int isOutput,
                                   int isTemporary)
{
    if (auto callback = q->fileOpenCallback)
        quarel::foreignCall(q, [&] { callback(q, path, fileTypeCode, isOutput, isTemporary); });
}

// ---- reset and deinit callbacks ----

QL_API int quarelRegisterResetCallback(QUAREL *q, void *userData, QuarelResetRoutine routine)
{
    auto *e = static_cast<ResetCallbackEntry *>(std::malloc(sizeof(ResetCallbackEntry)));
    if (!e)
        return QUAREL_MEMORY;
    e->userData = userData;
    e->routine = routine;
    e->next = q->resetCallbacks;
    q->resetCallbacks = e;
    return 0;
}

QL_API int quarelRegisterDeinitCallback(QUAREL *q, void *dataBlock, QuarelDeinitRoutine routine)
{
    // The list lives on the instance, so a data block without one has nowhere to register.
    InstrumentInstance *ip = instance_of(dataBlock);
    if (!ip || !routine)
        return QUAREL_ERROR;
    auto *e = static_cast<DeinitCallbackEntry *>(std::malloc(sizeof(DeinitCallbackEntry)));
    if (!e)
        return QUAREL_MEMORY;
    e->dataBlock = dataBlock;
    e->routine = routine;
    e->next = ip->deinitList;
    ip->deinitList = e;
    return 0;
}

QL_API int quarelDeinitialiseOpcodes(QUAREL *q, InstrumentInstance *ip)
{
    int result = 0;
    // The head is read afresh on each round, so callbacks run newest first, and one registered on
    // this instance by a running routine is also called before the loop ends.
    while (DeinitCallbackEntry *e = ip->deinitList) {
        // Unlinked before the call: a fatal error in it must not run it twice.
        ip->deinitList = e->next;
        QuarelDeinitRoutine routine = e->routine;
        void *dataBlock = e->dataBlock;
        std::free(e);
        // Results are combined bit by bit: returns of 1 and 2 give 3, and 0 means that each
        // routine returned 0. A nonzero result does not stop the remaining callbacks.
        result |= routine(q, dataBlock);
    }
    return result;
}

}  // extern "C"
