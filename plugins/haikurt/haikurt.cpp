// Entry points of the module, the real-time callbacks it installs into the
// engine, and the signal handlers that tear its objects down.
#include "haikurt.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kModuleInfo = 0x20604;  // interface 2.6, 4-byte samples
constexpr int kBannerLevel = 0x400;
constexpr int kSampleSize = 4;
constexpr size_t kFoldedLength = 8;

// One set for audio output, one for MIDI input. Signal actions here carry
// no user data, so the handlers only flag the interruption; the object is
// torn down by the next callback on the performance thread, never inside
// the handler.
struct SignalState {
    struct sigaction savedInt;
    struct sigaction savedTerm;
    bool installed = false;
    std::atomic<int> interrupted{0};
};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need a lock-free flag");

SignalState audioSignals;
SignalState midiSignals;

void on_signal(SignalState &state, int signo)
{
    state.interrupted.store(1);
    // The earlier action takes its course: ours ends, it runs next.
    sigaction(signo, signo == SIGINT ? &state.savedInt : &state.savedTerm, nullptr);
    raise(signo);
}

extern "C" void audio_signal_handler(int signo) { on_signal(audioSignals, signo); }
extern "C" void midi_signal_handler(int signo) { on_signal(midiSignals, signo); }

void install_signal_handlers(SignalState &state, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    state.interrupted.store(0);
    sigaction(SIGINT, &action, &state.savedInt);
    sigaction(SIGTERM, &action, &state.savedTerm);
    state.installed = true;
}

void restore_signal_handlers(SignalState &state)
{
    if (!state.installed)
        return;
    sigaction(SIGINT, &state.savedInt, nullptr);
    sigaction(SIGTERM, &state.savedTerm, nullptr);
    state.installed = false;
}

void install_audio_signal_handlers(Generator *) { install_signal_handlers(audioSignals, audio_signal_handler); }
void install_midi_signal_handlers(MidiIn *) { install_signal_handlers(midiSignals, midi_signal_handler); }

Generator *generator_of(QUAREL *q) { return static_cast<Generator *>(q->rtPlayUserData); }

// Deletes the generator and forgets it, so that no later callback reaches it.
void close_audio(QUAREL *q)
{
    Generator *g = generator_of(q);
    q->rtPlayUserData = nullptr;
    delete g;
    restore_signal_handlers(audioSignals);
    audioSignals.interrupted.store(0);
}

// True when the module name in the global, folded to lower case, is "haiku".
bool names_this_module(QUAREL *q, const char *global)
{
    char folded[kFoldedLength + 1];
    size_t n = 0;
    if (const char *name = static_cast<const char *>(q->quarelQueryGlobalVariable(q, global))) {
        while (name[n] != '\0' && n < kFoldedLength) {
            folded[n] = static_cast<char>(name[n] | 0x20);
            n++;
        }
    }
    folded[n] = '\0';
    return std::strcmp(folded, "haiku") == 0;
}

}  // namespace

extern "C" {

QL_API int quarelModuleInfo(void) { return kModuleInfo; }

QL_API int quarelModuleCreate(QUAREL *q)
{
    int level = q->options ? q->options->messageLevel : 0;
    std::fprintf(stderr, "haiku module entered -- msg level = %x\n", static_cast<unsigned>(level));
    if (level & kBannerLevel)
        q->quarelMessage(q, "%s", q->quarelLocalizeString("Haiku real-time audio and MIDI module for Quarel by Dastrel\n"));
    return 0;
}

QL_API int quarelModuleInit(QUAREL *q)
{
    if (names_this_module(q, "_RTAUDIO")) {
        q->quarelMessage(q, "%s", q->quarelLocalizeString("rtaudio: Haiku module enabled\n"));
        q->quarelSetPlayopenCallback(q, haiku_playopen);
        q->quarelSetRecopenCallback(q, haiku_recopen);
        q->quarelSetRtplayCallback(q, haiku_rtplay);
        q->quarelSetRtrecordCallback(q, haiku_rtrecord);
        q->quarelSetRtcloseCallback(q, haiku_rtclose);
    }
    if (names_this_module(q, "_RTMIDI")) {
        q->quarelMessage(q, "%s", q->quarelLocalizeString("rtmidi: Haiku module enabled\n"));
        q->quarelSetExternalMidiInOpenCallback(q, haiku_midi_in_open);
        q->quarelSetExternalMidiReadCallback(q, haiku_midi_read);
        q->quarelSetExternalMidiInCloseCallback(q, haiku_midi_in_close);
        q->quarelSetExternalMidiOutOpenCallback(q, haiku_midi_out_open);
        q->quarelSetExternalMidiWriteCallback(q, haiku_midi_write);
        q->quarelSetExternalMidiOutCloseCallback(q, haiku_midi_out_close);
    }
    return 0;
}

}  // extern "C"

int haiku_playopen(QUAREL *q, const RealtimeAudioParams *params)
{
    const char *device = params->devName ? params->devName : "";
    std::fprintf(stderr,
                 "devName=%s devNum=%d frag size (smpls)=%d (=%d bytes) buf size=%d\nchans=%d fmt=%d rate=%.2f\n",
                 device, params->devNum, params->softwareBufferFrames,
                 static_cast<int>(static_cast<int64_t>(params->softwareBufferFrames) * kSampleSize),
                 params->hardwareBufferFrames, params->channels, params->sampleFormat,
                 static_cast<double>(params->sampleRate));
    // An open without a close before it would otherwise leave a node behind.
    if (generator_of(q))
        close_audio(q);
    int64_t bytes = static_cast<int64_t>(params->softwareBufferFrames) * params->channels * kSampleSize;
    // A size no buffer can have is left to the connection to refuse.
    if (bytes < 0 || bytes > INT32_MAX)
        bytes = 0;
    auto *g = new Generator(params->sampleRate, params->channels, static_cast<unsigned long>(bytes), kSampleSize);
    if (g->RunAudio(q) != 0) {
        delete g;
        return -1;
    }
    q->rtPlayUserData = g;
    install_audio_signal_handlers(g);
    return 0;
}

void haiku_rtplay(QUAREL *q, const MYFLT *buffer, int byteCount)
{
    if (audioSignals.interrupted.load()) {
        close_audio(q);
        return;
    }
    if (Generator *g = generator_of(q))
        g->Post(buffer, byteCount);
}

int haiku_recopen(QUAREL *, const RealtimeAudioParams *) { return -1; }

int haiku_rtrecord(QUAREL *, MYFLT *, int) { return -1; }

void haiku_rtclose(QUAREL *q)
{
    if (generator_of(q))
        close_audio(q);
}

int haiku_midi_in_open(QUAREL *, void **userData, const char *deviceName)
{
    auto *in = new MidiIn(deviceName);
    if (deviceName && deviceName[0] == '?') {
        delete in;
        return -1;
    }
    *userData = in;
    install_midi_signal_handlers(in);
    return 0;
}

int haiku_midi_read(QUAREL *, void *userData, unsigned char *buffer, int size)
{
    auto *in = static_cast<MidiIn *>(userData);
    if (!in)
        return 0;
    if (midiSignals.interrupted.exchange(0)) {
        // The engine keeps its word until the close: the shell stays till then.
        in->Shutdown();
        restore_signal_handlers(midiSignals);
        return 0;
    }
    int written = 0;
    while (static_cast<long long>(written) < static_cast<long long>(size) - 3) {
        uint32_t word = in->GetEvent();
        if (word == 0)
            break;
        MidiEvent event(word);
        std::memcpy(buffer + written, event.Bytes(), static_cast<size_t>(event.Size()));
        written += event.Size();
    }
    return written;
}

int haiku_midi_in_close(QUAREL *, void *userData)
{
    if (auto *in = static_cast<MidiIn *>(userData)) {
        delete in;
        restore_signal_handlers(midiSignals);
        midiSignals.interrupted.store(0);
    }
    return 0;
}

int haiku_midi_out_open(QUAREL *, void **, const char *) { return -1; }

int haiku_midi_write(QUAREL *, void *, const unsigned char *, int) { return 0; }

int haiku_midi_out_close(QUAREL *, void *) { return 0; }
