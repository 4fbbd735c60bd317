// The null real-time audio and MIDI modules. They answer only when the
// selected module name is "null" (or none is set), so that a missing plug-in
// module shows up as an error instead of silence.
#include "io/rtnull.h"

#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "io/midi_state.h"
#include "engine/core/subsystems.h"

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char *kStateName = "__rtaudio_null_state";

// playTime, playSecondsPerByte, recordTime, recordSecondsPerByte.
enum { kPlayTime = 0, kPlayRate = 1, kRecordTime = 2, kRecordRate = 3, kStateDoubles = 4 };

// Seconds on a monotonic clock: pacing needs far finer steps than the
// engine's one-second real-time timer.
double clock_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void wait_until(double t)
{
    long long ms = static_cast<long long>((t - clock_seconds()) * 1000.0 + 0.5);
    if (ms > 0)
        quarelSleep(static_cast<size_t>(ms));
}

// What the user can choose from instead: the built-in null module and the
// real-time plug-ins that were loaded, by the names the option takes.
void list_loaded_modules(QUAREL *q, bool audio)
{
    std::string names = "null";
    for (const PluginModule *m = q->pluginModules; m; m = m->next) {
        std::string_view name = quarel::realtime_module_name(m);
        bool listed = name.empty() || name == "null";
        for (const PluginModule *n = q->pluginModules; n != m && !listed; n = n->next)
            listed = quarel::realtime_module_name(n) == name;
        if (!listed) {
            names += ", ";
            names += name;
        }
    }
    quarelErrorMsg(q, audio ? Str("rtaudio modules loaded: %s (choose one with -+rtaudio=)")
                            : Str("rtmidi modules loaded: %s (choose one with -+rtmidi=)"),
                   names.c_str());
}

// 0 when the module variable selects the null module, else -1 after the error.
int check_module(QUAREL *q, const char *variable, bool audio)
{
    const char *value = static_cast<const char *>(quarelQueryGlobalVariable(q, variable));
    if (!value)
        return 0;
    char name[22];
    std::memcpy(name, value, 21);
    name[21] = '\0';
    if (!std::strcmp(name, "null") || !std::strcmp(name, "Null") || !std::strcmp(name, "NULL"))
        return 0;
    if (!name[0]) {
        quarelErrorMsg(q, "%s",
                       audio ? Str(" *** error: rtaudio module set to empty string")
                             : Str("error: -+rtmidi set to empty string"));
        return -1;
    }
    print_opcodedir_warning(q);
    if (audio)
        quarelErrorMsg(q, Str(" *** error: unknown rtaudio module: '%s'"), name);
    else
        quarelErrorMsg(q, Str("error: -+rtmidi='%s': unknown module"), name);
    list_loaded_modules(q, audio);
    return -1;
}

// Starts the clock of one direction; `slot` is kPlayTime or kRecordTime.
int open_direction(QUAREL *q, const RealtimeAudioParams *params, int slot, void **userData)
{
    if (check_module(q, "_RTAUDIO", true) != 0)
        return -1;
    auto *state = static_cast<double *>(quarelQueryGlobalVariable(q, kStateName));
    if (!state) {
        if (quarelCreateGlobalVariable(q, kStateName, kStateDoubles * sizeof(double)) != 0 ||
            !(state = static_cast<double *>(quarelQueryGlobalVariable(q, kStateName)))) {
            quarelDie(q, "%s", Str("rtdummy: failed to allocate globals"));
            return -1;
        }
        quarelMessage(q, "%s", Str("rtaudio: dummy module enabled\n"));
    }
    *userData = &state[slot];
    state[slot] = clock_seconds();
    double bytesPerSecond = static_cast<double>(params->channels) * sizeof(MYFLT) *
                            static_cast<double>(params->sampleRate);
    state[slot + 1] = bytesPerSecond > 0 ? 1.0 / bytesPerSecond : 0.0;
    return 0;
}

int open_midi(QUAREL *q, void **userData, const char *warning)
{
    *userData = nullptr;
    if (check_module(q, "_RTMIDI", false) != 0)
        return -1;
    quarelMessage(q, "%s", warning);
    return 0;
}

}  // namespace

extern "C" {

int nullPlayOpen(QUAREL *q, const RealtimeAudioParams *params)
{
    return open_direction(q, params, kPlayTime, &q->rtPlayUserData);
}

int nullRecordOpen(QUAREL *q, const RealtimeAudioParams *params)
{
    return open_direction(q, params, kRecordTime, &q->rtRecordUserData);
}

// The target time grows by the exact length of each buffer, so a late
// caller catches up without drift.
void nullRtPlay(QUAREL *q, const MYFLT *, int nbytes)
{
    auto *t = static_cast<double *>(q->rtPlayUserData);
    if (!t)
        return;
    t[0] += nbytes * t[1];
    wait_until(t[0]);
}

int nullRtRecord(QUAREL *q, MYFLT *buffer, int nbytes)
{
    std::memset(buffer, 0, static_cast<size_t>(nbytes));
    if (auto *t = static_cast<double *>(q->rtRecordUserData)) {
        t[0] += nbytes * t[1];
        wait_until(t[0]);
    }
    return nbytes;
}

void nullRtClose(QUAREL *q)
{
    q->rtPlayUserData = nullptr;
    q->rtRecordUserData = nullptr;
}

int nullMidiInOpen(QUAREL *q, void **userData, const char *)
{
    return open_midi(q, userData,
                     Str("WARNING: real time midi input disabled, using dummy functions\n"));
}

int nullMidiRead(QUAREL *, void *, unsigned char *, int) { return 0; }

int nullMidiOutOpen(QUAREL *q, void **userData, const char *)
{
    return open_midi(q, userData,
                     Str("WARNING: real time midi output disabled, using dummy functions\n"));
}

int nullMidiWrite(QUAREL *, void *, const unsigned char *, int count) { return count; }

}  // extern "C"

namespace quarel {

void install_null_rtaudio(QUAREL *q)
{
    q->playopenCallback = nullPlayOpen;
    q->rtplayCallback = nullRtPlay;
    q->recopenCallback = nullRecordOpen;
    q->rtrecordCallback = nullRtRecord;
    q->rtcloseCallback = nullRtClose;
}

void install_null_rtmidi(MidiIoState *m)
{
    m->inOpen = nullMidiInOpen;
    m->read = nullMidiRead;
    m->outOpen = nullMidiOutOpen;
    m->write = nullMidiWrite;
    m->inClose = nullptr;
    m->outClose = nullptr;
    m->errorString = nullptr;
}

}  // namespace quarel
