// Start of a performance, qlscore list play, rewind and the end of a
// performance with its reports; the tempo clock and its opcodes.
#include "engine/performance/kperf.h"

#include "engine/compiler/statement.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"
#include "engine/performance/insert.h"
#include "engine/performance/instance.h"
#include "io/audio_io.h"
#include "io/graphs.h"
#include "opcodes/common/support.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Starts a performance, plays qlscore lists, rewinds the score, keeps the tempo and ends the
// performance with its level reports. musmon opens the inputs, sizes the audio buffers, opens the
// sound input and output and starts the first section; quarelCleanup closes them again. Peaks and
// out-of-range counts move up three levels: print_segment_amps folds the channel values into the
// section, print_section_amps folds the section into the whole performance, and quarelCleanup
// combines what is left. The state records are made on first use, and the performance record
// registers its own release for the engine's reset.
MusmonState *musmon_state(QUAREL *q)
{
    PerformanceState *ps = performance_state(q);
    if (!ps->musmon)
        ps->musmon = static_cast<MusmonState *>(mcalloc(q, sizeof(MusmonState)));
    return ps->musmon;
}

// Bounds the per-channel loops of the reports: a negative channel count gives 0 and one above
// kPeakChannels gives kPeakChannels, so further channels are not reported.
int tracked_channels(QUAREL *q)
{
    return q->nchnls < 0 ? 0 : (q->nchnls > kPeakChannels ? kPeakChannels : q->nchnls);
}

// The reset frees the state's engine memory; what the platform allocator
// holds goes first.
int release_performance_state(QUAREL *q, void *userData)
{
    auto *ps = static_cast<PerformanceState *>(userData);
    // A record the engine no longer points to is left alone.
    if (q->performanceState != ps)
        return 0;
    drop_pending_rt_events(q);
    while (EventQueueNode *n = ps->freeRtEventNodes) {
        ps->freeRtEventNodes = n->next;
        std::free(n);
    }
    while (SenseEventCallback *c = ps->senseEventCallbacks) {
        ps->senseEventCallbacks = c->next;
        std::free(c);
    }
    std::free(ps->scoreEvent.overflow);
    ps->scoreEvent.overflow = nullptr;
    q->performanceState = nullptr;
    return 0;
}

// The section-end event played when an lplay list is exhausted.
QlscoreEventRecord *section_end_event(QUAREL *q, MusmonState *st)
{
    if (!st->sectionEndEvent) {
        st->sectionEndEvent =
            static_cast<QlscoreEventRecord *>(mcalloc(q, sizeof(QlscoreEventRecord)));
        st->sectionEndEvent->opcode = 'l';
    }
    return st->sectionEndEvent;
}

// Fatal unless the size fits: a buffer of `frames` frames of `channels`.
int buffer_samples(QUAREL *q, long long frames, int channels)
{
    // Computed in 64 bits, so the product is tested before it is narrowed. The limit INT_MAX / 8
    // leaves room for eight bytes per sample in an int. 256 frames of 2 channels give 512, and a
    // channel count of 0 is taken as 1.
    long long n = frames * (channels > 0 ? channels : 1);
    if (frames <= 0 || n > (INT_MAX / 8)) {
        quarelDie(q, Str("invalid audio buffer size: %lld sample frames"), frames);
        return 0;
    }
    return static_cast<int>(n);
}

// Sizes the audio buffers, first in sample frames (a host's buffer rounded
// to whole periods; for a real-time device, a hardware buffer that is a
// multiple of the software one), then in samples of each direction's
// channel count.
void size_audio_buffers(QUAREL *q)
{
    EngineOptions *o = q->options;
    const int ksmps = q->ksmps;
    if (q->hostAudioIO && q->hostAudioBufferSize != 0) {
        // Rounds to the nearest whole number of periods, with one as the least. With ksmps 64, a
        // host buffer of 1000 gives (1000 + 32) / 64 = 16 periods, so 1024 frames, while 20 gives
        // 0 and is raised to 64 frames.
        long long b = (static_cast<long long>(q->hostAudioBufferSize) + (ksmps >> 1)) / ksmps;
        long long n = b > 0 ? b * ksmps : ksmps;
        if (n > INT_MAX / 8)
            n = buffer_samples(q, n, 1);
        o->inputBufferSize = o->outputBufferSize = static_cast<int>(n);
    } else {
        if (o->hardwareBufferSize == 0)
            o->hardwareBufferSize = 1024;
        if (o->outputBufferSize == 0) {
            o->outputBufferSize = 256;
        } else if (o->outputBufferSize < 0) {
            // A negative size counts periods: -4 with ksmps 64 gives 256 frames. The hardware
            // buffer is then set to twice that unless it is already larger than the software one.
            long long n = -static_cast<long long>(o->outputBufferSize) * ksmps;
            o->outputBufferSize = buffer_samples(q, n, 1);
            quarelMessage(q, "%s", Str("k-period aligned audio buffering\n"));
            if (o->hardwareBufferSize <= o->outputBufferSize)
                o->hardwareBufferSize = buffer_samples(q, 2LL * o->outputBufferSize, 1);
        }
        if (check_rtaudio_name(o->inputName, nullptr, 0) >= 0 ||
            check_rtaudio_name(o->outputName, nullptr, 1) >= 0) {
            long long out = o->outputBufferSize;
            long long hw = o->hardwareBufferSize;
            // Rounds up to a multiple of the software buffer: 1000 over 256 gives 4 * 256 = 1024.
            if (hw > 0)
                hw = (hw + out - 1) / out * out;
            o->hardwareBufferSize = buffer_samples(q, hw > 0 ? hw : out, 1);
            // When the two end up equal, the software buffer is halved: a hardware size of 100
            // against 256 rounds up to 256, and the software size becomes 128.
            if (o->hardwareBufferSize <= o->outputBufferSize && o->outputBufferSize > 1)
                o->outputBufferSize >>= 1;
        }
        o->inputBufferSize = o->outputBufferSize;
    }
    quarelMessage(q, Str("audio buffered in %d sample-frame blocks\n"), o->outputBufferSize);
    // Up to here these two sizes are frames; from here on they are samples. 256 frames with two
    // outputs and one input become 512 and 256.
    o->inputBufferSize = buffer_samples(q, o->inputBufferSize, q->nchnls_i);
    o->outputBufferSize = buffer_samples(q, o->outputBufferSize, q->nchnls);
    iotranset(q);
}

// A file of qlscore processing, reported to the host like any score file.
FILE *open_qlscore_file(QUAREL *q, const char *name, const char *mode, const char *failure,
                        int isOutput)
{
    FILE *f = std::fopen(name, mode);
    if (!f) {
        quarelDie(q, "%s", Str(failure));
        return nullptr;
    }
    quarelNotifyFileOpened(q, name, 6, isOutput, 0);
    return f;
}

// Runs the host's qlscore routine over the score before the first section.
// False when the routine played the events itself.
bool run_qlscore(QUAREL *q, MusmonState *st)
{
    PerformanceState *ps = performance_state(q);
    ScoreState *ss = score_state(q);
    EngineOptions *o = q->options;
    section_end_event(q, st);
    quarelMessage(q, "%s", Str("using Qlscore processing\n"));

    FILE *out = open_qlscore_file(q, "qlscore.out", "w", "cannot create qlscore.out", 1);
    if (!out)
        return false;
    ps->scoreOutputStream = out;
    // Closes whatever stream is still open when the function is left, by a return or by an
    // exception. Code below that closes a stream itself also sets its pointer to null, so none is
    // closed twice.
    struct StreamCloser {
        QUAREL *q;
        PerformanceState *ps;
        ~StreamCloser()
        {
            if (ps->scoreOutputStream)
                std::fclose(ps->scoreOutputStream);
            if (ps->scoreInputStream)
                std::fclose(ps->scoreInputStream);
            ps->scoreOutputStream = ps->scoreInputStream = nullptr;
        }
    } closer{q, ps};

    quarelInitializeQlscore(q, ps->scoreInputStream, ps->scoreOutputStream);
    if (auto routine = q->qlscoreCallback)
        quarel::foreignCall(q, [&] { return routine(q); });
    // Closing flushes the routine's output before the file is opened again for reading.
    std::fclose(ps->scoreOutputStream);
    ps->scoreOutputStream = nullptr;
    if (ps->scoreInputStream) {
        std::fclose(ps->scoreInputStream);
        ps->scoreInputStream = nullptr;
    }
    // lplay sets this flag, so the routine has already played its events and no sorted score is to
    // be performed.
    if (st->lplayFlag)
        return false;

    FILE *in = open_qlscore_file(q, "qlscore.out", "r", "cannot reopen qlscore.out", 0);
    if (!in)
        return false;
    ps->scoreInputStream = in;
    Corfile *text = corfile_create_w();
    char chunk[4096];
    size_t n;
    // One byte of the chunk is kept for the null that ends each piece as a string.
    while ((n = std::fread(chunk, 1, sizeof chunk - 1, in)) > 0) {
        chunk[n] = '\0';
        // A NUL byte would end the text early; the score is text.
        corfile_puts(chunk, text);
    }
    corfile_rewind(text);
    corfile_rm(&ss->scoreText);
    ss->scoreText = text;
    // playScore may be the sorted text removed next; without this it would point at freed memory.
    if (o->playScore == ss->sortedScoreText)
        o->playScore = nullptr;
    corfile_rm(&ss->sortedScoreText);

    FILE *srt = open_qlscore_file(q, "qlscore.srt", "w", "cannot reopen qlscore.srt", 1);
    if (!srt)
        return false;
    quarelMessage(q, "%s", Str("sorting qlscore.out ..\n"));
    scsortstr(q);
    o->playScore = ss->sortedScoreText;
    std::fclose(ps->scoreInputStream);
    ps->scoreInputStream = nullptr;
    std::fputs(corfile_body(ss->sortedScoreText), srt);
    std::fclose(srt);
    quarelMessage(q, "%s", Str("\t... done\n"));
    quarelMessage(q, "%s", Str("playing from qlscore.srt\n"));
    // A later call of musmon then goes straight to the section start instead of running the
    // routine again.
    o->useQlscore = 0;
    return true;
}

void apply_score_offset(QUAREL *q)
{
    if (q->scoreOffsetSeconds > 0.0f && q->quarelSetScoreOffsetSeconds)
        q->quarelSetScoreOffsetSeconds(q, q->scoreOffsetSeconds);
}

void print_channel_counts(QUAREL *q, const char *heading, const int32_t *counts)
{
    quarelMessage(q, "%s", heading);
    for (int c = 0, n = tracked_channels(q); c < n; c++)
        quarelMessage(q, "%9d", counts[c]);
}

}  // namespace

PerformanceState *performance_state(QUAREL *q)
{
    // Made on first use. The pointer is set before the release is registered, because
    // release_performance_state acts only on the record the engine points to.
    if (!q->performanceState) {
        auto *ps = static_cast<PerformanceState *>(mcalloc(q, sizeof(PerformanceState)));
        if (!ps)
            return nullptr;
        q->performanceState = ps;
        quarelRegisterResetCallback(q, ps, release_performance_state);
    }
    return static_cast<PerformanceState *>(q->performanceState);
}

extern "C" {

int musmon(QUAREL *q)
{
    EngineOptions *o = q->options;
    MusmonState *st = musmon_state(q);

    // Ready before any file is looked up during the performance.
    for (const char *paths : {"SNAPDIR", "SFDIR;SSDIR;INCDIR", "SFDIR", "SADIR", "SFDIR;SSDIR"})
        quarelGetSearchPathFromEnv(q, paths);

    m_chn_init_all(q);
    dispinit(q);
    oload(q);

    PerformanceState *ps = performance_state(q);
    ps->yieldCountdown = 0;
    ps->yieldPeriod = quarel::trunc_int(q->kr / 250.0f);
    if (o->midiDeviceInput || o->midiFileInput || o->remoteMidiInput) {
        o->realtimeEvents = 1;
        MidiOpen(q);
    }
    quarelMessage(q, "%s", Str("orch now loaded\n"));

    q->multichannel = q->nchnls > 1 ? 1 : 0;
    // Message level bit 1 asks for peaks after each segment, and bit 2 for a report when samples
    // went out of range; print_segment_amps reads both.
    st->segmentAmps = o->messageLevel & 1;
    st->rangeReports = o->messageLevel & 2;

    if (o->lineEvents)
        RTLineset(q);

    size_audio_buffers(q);
    if (!q->hostAudioIO) {
        if (o->soundInput)
            sfopenin(q);
        // An init-only run takes the sfnopenout branch even when sound output was asked for.
        if (o->soundOutput && !q->initOnly)
            sfopenout(q);
        else
            sfnopenout(q);
    }

    if (o->playScore)
        corfile_flush(o->playScore);

    // False means that the routine played the events itself or that a file failed to open; no
    // section is started then.
    if (o->useQlscore && !run_qlscore(q, st))
        return 0;

    st->section++;
    quarelMessage(q, Str("SECTION %d:\n"), st->section);
    apply_score_offset(q);
    return 0;
}

void musmon_rewind_score(QUAREL *q)
{
    PerformanceState *ps = performance_state(q);
    // Instances and pending events go in either case; the clocks below are reset only if the
    // control-period counter has moved.
    deactivate_all_instances(q);
    drop_pending_rt_events(q);
    if (q->globalKcounter != 0) {
        q->kcounter = q->globalKcounter = 0;
        q->previousSegmentBeat = q->currentSegmentBeat = q->nextEventBeat = 0.0;
        q->currentSegmentTime = q->nextEventTime = 0.0;
        q->sectionTimeOffset = q->sectionBeatOffset = 0.0;
        q->currentBeat = 0.0;
        q->currentTimeSamples = 0;
        q->cyclesRemaining = 0;
        // The string is freed only when the record owns it. The pointer and the flag are then
        // cleared so that it is not freed twice.
        if (ps->scoreStringOwned)
            mfree(q, ps->scoreEvent.stringArgument);
        ps->scoreEvent.stringArgument = nullptr;
        ps->scoreStringOwned = false;
        ps->scoreEvent.opcode = 0;
        // Outside beat mode, 60 makes a beat last one second.
        settempo(q, q->options->beatMode ? static_cast<MYFLT>(q->options->commandTempo) : 60.0f);
        // Reports the interrupted section under its own number and folds it into the overall
        // figures, so it must run before the section is set back to 1.
        print_section_amps(q, 1);
        MusmonState *st = musmon_state(q);
        st->section = 1;
        quarelMessage(q, Str("SECTION %d:\n"), st->section);
    }
    q->advanceCount = 0;
    apply_score_offset(q);
    if (Corfile *sorted = score_state(q)->sortedScoreText)
        corfile_rewind(sorted);
}

int lplay(QUAREL *q, QlscoreEventList *list)
{
    MusmonState *st = musmon_state(q);
    st->lplayFlag = 1;
    if (st->section == 0) {
        st->section = 1;
        quarelMessage(q, Str("SECTION %d:\n"), st->section);
    }
    section_end_event(q, st);
    int count = list && list->eventCount > 0 ? list->eventCount : 0;
    // Play starts at events[1], and events[0] is skipped. With eventCount 3 the range covers
    // events[1] to events[3], and lplayEnd points one past them. A null list leaves both pointers
    // null, and a negative count is taken as 0.
    st->lplayCursor = list ? &list->events[1] : nullptr;
    st->lplayEnd = list ? st->lplayCursor + count : nullptr;
    // The call does not return until quarelPerform gives a nonzero result.
    while (quarelPerform(q) == 0) {
    }
    return 0;
}

void print_benchmark_info(QUAREL *q, const char *stage)
{
    auto *timer = static_cast<TimerStruct *>(q->compileTimer);
    if (!(q->options->messageLevel & 128) || !timer)
        return;
    quarelMessage(q, Str("Elapsed time at %s: real: %.3fs, CPU: %.3fs\n"), stage,
                  quarelGetRealTime(timer), quarelGetCPUTime(timer));
}

void settempo(QUAREL *q, MYFLT tempo)
{
    // Written as a negation so that NaN is refused along with zero and negative tempos; the old
    // tempo stays in force.
    if (!(tempo > 0.0f))
        return;
    if (q->options->beatMode == 1) {
        // The beat length in samples: 44100 samples a second at tempo 120 give 22050. The upper
        // limit 9.0e18 still lies below the largest int64_t, so the conversion cannot overflow.
        double samples = static_cast<double>(q->sr) * 60.0 / tempo;
        // At least one sample per beat: later steps divide by it. A tempo
        // near zero gives a beat beyond any performance.
        q->beatTimeSamples = samples >= 9.0e18 ? static_cast<int64_t>(9.0e18)
                             : samples >= 1.0  ? static_cast<int64_t>(samples)
                                               : 1;
    }
    // Beats per control period: tempo 120 at 1000 periods a second gives 120 / 60000 = 0.002.
    q->beatIncrement = static_cast<double>(tempo) / (60.0 * q->globalKr);
}

void quarel_beep(QUAREL *q) { quarelMessage(q, Str("%c\tbeep!\n"), 7); }

void print_amp(QUAREL *q, MYFLT value)
{
    const int level = q->options->messageLevel;
    const MYFLT dbfs = q->zeroDbfs;
    // With neither 0x20 nor 0x40 set, the amplitude is printed as it is, otherwise in decibels. On
    // this path bit 0x100 turns the attributes on, and 0x200 adds the steps below full scale.
    if (!(level & 0x60)) {
        int attr = 0;
        if (level & 0x100) {
            MYFLT y = value / dbfs;
            if (y >= 1.0f)
                attr = 0x109;
            else if (level & 0x200)
                attr = y >= 0.5f ? 0x10E : y >= 0.125f ? 0x10A : 0x10C;
        }
        // A larger full scale gets fewer decimals, so that values still fit the nine-character
        // column: full scale 1 gets five decimals, 100 gets three and 32768 gets one.
        const char *format = dbfs > 3000.0f  ? Str("%9.1f")
                             : dbfs < 3.0f   ? Str("%9.5f")
                             : dbfs > 300.0f ? Str("%9.2f")
                             : dbfs > 30.0f  ? Str("%9.3f")
                                             : Str("%9.4f");
        quarelMessageS(q, attr, format, static_cast<double>(value));
        return;
    }
    float y = value / dbfs;
    // Zero has no finite logarithm, so ratios below 1.0e-10, which is -200 dB, print a fixed field
    // instead.
    if (y < 1.0e-10f) {
        quarelMessage(q, "%s", Str("      0  "));
        return;
    }
    // Half of full scale gives 20 * log10(0.5) = -6.02, which falls just below the -6 step.
    y = 20.0f * std::log10(y);
    int attr = 0;
    if (level & 0x40) {
        if (y >= 0.0f)
            attr = 0x109;
        else if (level & 0x20)
            attr = y >= -6.0f ? 0x10B : y >= -24.0f ? 0x10A : 0x10C;
    }
    quarelMessageS(q, attr, Str("%+9.2f"), static_cast<double>(y));
}

void print_segment_amps(QUAREL *q, int scoreFlag)
{
    MusmonState *st = musmon_state(q);
    PerformanceState *ps = performance_state(q);
    const int n = tracked_channels(q);
    if (st->segmentAmps || (q->outOfRangeFlag && st->rangeReports)) {
        if (scoreFlag)
            quarelMessage(q, "B%7.3f ..%7.3f T%7.3f TT%7.3f M:",
                          q->previousSegmentBeat - q->sectionBeatOffset,
                          q->currentSegmentBeat - q->sectionBeatOffset,
                          q->currentSegmentTime - q->sectionTimeOffset, q->currentSegmentTime);
        else
            quarelMessage(q, "  rtevent:\t   T%7.3f TT%7.3f M:",
                          q->currentSegmentTime - q->sectionTimeOffset, q->currentSegmentTime);
        for (int c = 0; c < n; c++)
            print_amp(q, q->channelPeak[c]);
        quarelMessage(q, "\n");
        if (q->outOfRangeFlag) {
            print_channel_counts(q, Str("\t number of samples out of range:"),
                                 q->outOfRangeCount);
            quarelMessage(q, "\n");
        }
    }
    if (q->outOfRangeFlag) {
        q->outOfRangeFlag = 0;
        st->sectionOutOfRangeFlag++;
    }
    // The folding runs whether or not anything was printed, and zeroes the channel values for the
    // next segment. The strict comparison keeps the earlier position when two segments have equal
    // peaks.
    for (int c = 0; c < n; c++) {
        if (q->channelPeak[c] > ps->sectionPeak[c]) {
            ps->sectionPeak[c] = q->channelPeak[c];
            ps->sectionPeakPos[c] = q->channelPeakPos[c];
        }
        q->channelPeak[c] = 0.0f;
        q->channelPeakPos[c] = 0;
        st->sectionOutOfRange[c] += q->outOfRangeCount[c];
        q->outOfRangeCount[c] = 0;
    }
}

// Kind 1 ends a section and kind 2 an lplay list. Another value prints nothing, yet still folds
// the section into the overall figures and clears it.
void print_section_amps(QUAREL *q, int kind)
{
    MusmonState *st = musmon_state(q);
    PerformanceState *ps = performance_state(q);
    const int n = tracked_channels(q);
    if (kind == 1 || kind == 2) {
        if (kind == 1)
            quarelMessage(q, Str("end of section %d\t sect peak amps:"), st->section);
        else
            quarelMessage(q, "%s", Str("end of lplay event list\t      peak amps:"));
        for (int c = 0; c < n; c++)
            print_amp(q, ps->sectionPeak[c]);
        quarelMessage(q, "\n");
        if (st->sectionOutOfRangeFlag) {
            print_channel_counts(q, Str("\t number of samples out of range:"),
                                 st->sectionOutOfRange);
            quarelMessage(q, "\n");
        }
    }
    st->sectionOutOfRangeFlag = 0;
    for (int c = 0; c < n; c++) {
        if (ps->sectionPeak[c] > ps->overallPeak[c]) {
            ps->overallPeak[c] = ps->sectionPeak[c];
            ps->overallPeakPos[c] = ps->sectionPeakPos[c];
        }
        ps->sectionPeak[c] = 0.0f;
        ps->sectionPeakPos[c] = 0;
        st->overallOutOfRange[c] += st->sectionOutOfRange[c];
        st->sectionOutOfRange[c] = 0;
    }
}

QL_API int quarelCleanup(QUAREL *q)
{
    return quarel::apiGuard(q, [&]() -> int {
        // Touches nothing that is not there: reset calls this on fresh records.
        auto *ps = static_cast<PerformanceState *>(q->performanceState);
        // The callbacks are freed before the cleanup flag is tested, so they go even when there is
        // no performance to end.
        if (ps) {
            while (SenseEventCallback *c = ps->senseEventCallbacks) {
                ps->senseEventCallbacks = c->next;
                std::free(c);
            }
        }
        // Workers may exist after a compile that failed later on.
        if (q->workerThreads || q->barrierStart || q->barrierEnd)
            stop_worker_threads(q);
        if (!(q->engineState & QL_STATE_CLEANUP))
            return 0;
        // Cleared before the work starts, so a further call stops at the test above.
        q->engineState &= ~QL_STATE_CLEANUP;

        deactivate_all_instances(q);
        if (q->instrumentTemplates && q->instrumentTemplates[0]) {
            InstrumentInstance *ip = q->instrumentTemplates[0]->firstInstance;
            if (ip && ip->actflg)
                xturnoff_now(q, ip);
        }
        drop_pending_rt_events(q);
        if (ps) {
            while (EventQueueNode *n = ps->freeRtEventNodes) {
                ps->freeRtEventNodes = n->next;
                std::free(n);
            }
        }
        orcompact(q);
        if (q->scoreState) {
            ScoreState *ss = score_state(q);
            // As in run_qlscore, playScore must not keep pointing at the text removed below.
            if (q->options->playScore == ss->sortedScoreText)
                q->options->playScore = nullptr;
            corfile_rm(&ss->sortedScoreText);
        }

        if (ps && ps->musmon) {
            MusmonState *st = ps->musmon;
            const int n = tracked_channels(q);
            // The last segment and section may not have been folded yet, so the peak is the
            // largest of three levels: overall 0.5, section 0.7 and channel 0.6 give 0.7. The
            // counts are added instead, since each fold zeroes the level below and no sample is
            // counted twice.
            for (int c = 0; c < n; c++) {
                MYFLT peak = ps->overallPeak[c];
                if (ps->sectionPeak[c] > peak)
                    peak = ps->sectionPeak[c];
                if (q->channelPeak[c] > peak)
                    peak = q->channelPeak[c];
                ps->overallPeak[c] = peak;
                st->overallOutOfRange[c] += st->sectionOutOfRange[c] + q->outOfRangeCount[c];
            }
            quarelMessage(q, "%s", Str("end of score.\t\t   overall amps:"));
            for (int c = 0; c < n; c++)
                print_amp(q, ps->overallPeak[c]);
            if (q->options->sampleFormat != 6) {
                print_channel_counts(q, Str("\n\t   overall samples out of range:"),
                                     st->overallOutOfRange);
            } else if (const SoundIoState *io = static_cast<SoundIoState *>(q->soundIoState)) {
                // Float samples are out of range only when they are not finite.
                bool any = false;
                for (int c = 0; c < n; c++)
                    any |= io->nonFiniteCount[c] != 0;
                if (any)
                    print_channel_counts(q, Str("\n\t   overall samples out of range:"),
                                         io->nonFiniteCount);
            }
            quarelMessage(q, Str("\n%d errors in performance\n"), q->perfErrorCount);
            print_benchmark_info(q, Str("end of performance"));
        }

        RTclose(q);
        MidiClose(q);
        // Mirrors musmon, which opens no sound input or output when the host does the audio.
        if (!q->hostAudioIO) {
            sfclosein(q);
            sfcloseout(q);
            if (!q->options->soundOutput)
                quarelMessage(q, "%s", Str("no sound written to disk\n"));
        }
        remote_Cleanup(q);
        if (q->options->ringBell)
            quarel_beep(q);
        return dispexit(q);
    });
}

// ---- opcodes ----

namespace {

struct TurnonState {
    OpcodeInstanceHeader h;
    MYFLT *instrument;
    MYFLT *startTime;
};

struct TempoState {
    OpcodeInstanceHeader h;
    MYFLT *newTempo;
    MYFLT *initialTempo;
    // The value last handed to settempo; the control routine compares against it and skips
    // unchanged values.
    MYFLT previousTempo;
};

struct TempovalState {
    OpcodeInstanceHeader h;
    MYFLT *result;
};

}  // namespace

int turnon(QUAREL *q, void *data)
{
    auto *p = static_cast<TurnonState *>(data);
    EventBlock event;
    event.stringArgument = nullptr;
    event.opcode = 'i';
    event.pfieldCount = 3;
    event.overflow = nullptr;
    event.p[0] = 0.0f;
    // Bit 1 of the mask marks a string argument. strarg2insno then gives the instrument number,
    // and a result of 0 or less ends the call without an event.
    if (quarelGetInputArgSMask(p) & 1) {
        int insno = strarg2insno(q, p->instrument, 1);
        if (insno <= 0)
            return -1;
        event.p[1] = static_cast<MYFLT>(insno);
    } else {
        event.p[1] = *p->instrument;
    }
    event.p[2] = *p->startTime;
    event.p[3] = -1.0f;
    event.p2Unwarped = event.p[2];
    event.p3Unwarped = event.p[3];
    return insert_score_event_at_sample(q, &event, q->currentTimeSamples);
}

int tempset(QUAREL *q, void *data)
{
    auto *p = static_cast<TempoState *>(data);
    MYFLT start = *p->initialTempo;
    if (!(start > 0.0f))
        return quarelInitError(q, "%s", Str("illegal istartempo value"));
    if (!q->options->beatMode)
        return quarelInitError(q, "%s", Str("Beat mode not in force"));
    settempo(q, start);
    p->previousTempo = start;
    return 0;
}

int tempo(QUAREL *q, void *data)
{
    auto *p = static_cast<TempoState *>(data);
    if (*p->newTempo != p->previousTempo) {
        // settempo ignores a value that is not positive, but the value is still recorded below:
        // the old tempo goes on, and returning to it counts as a change.
        settempo(q, *p->newTempo);
        p->previousTempo = *p->newTempo;
    }
    return 0;
}

int gettempo(QUAREL *q, void *data)
{
    auto *p = static_cast<TempovalState *>(data);
    // Turns the beat length back into a tempo: 44100 * 60 / 22050 = 120. settempo cut the length
    // to whole samples, so at that rate tempo 130 reads back as about 130.005. Without beat mode
    // or a beat length the answer is 60.
    if (q->options->beatMode && q->beatTimeSamples > 0)
        *p->result = static_cast<MYFLT>(static_cast<double>(q->sr) * 60.0 /
                                        static_cast<double>(q->beatTimeSamples));
    else
        *p->result = 60.0f;
    return 0;
}

using namespace quarel::row_flags;

// The tempo row pairs tempset at init with tempo at control rate, so previousTempo holds a value
// before the first comparison.
const OpcodeEntry musmon_rows[] = {
    {"turnon", sizeof(TurnonState), kInitOnly, "", "To", turnon, nullptr, nullptr, nullptr, 0},
    {"tempo", sizeof(TempoState), kInitControl, "", "ki", tempset, tempo, nullptr, nullptr, 0},
    {"tempoval", sizeof(TempovalState), kControlOnly, "k", "", nullptr, gettempo, nullptr, nullptr,
     0},
    quarel::kEndOfRows,
};

}  // extern "C"
