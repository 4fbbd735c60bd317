// Minimal stand-ins for services whose subsystems are not built yet.
// Each keeps the engine's start-up and reset paths complete; the owning
// subsystem replaces it (and removes it from here) when it lands.
#include "engine/core/standins.h"
#include "engine/core/engine.h"
#include "io/midi_state.h"

#include <cstdlib>
#include <cstring>

namespace {

// Null real-time audio: accepts everything, plays nothing.
int null_playopen(QUAREL *, const RealtimeAudioParams *) { return 0; }
void null_rtplay(QUAREL *, const MYFLT *, int) {}
int null_recopen(QUAREL *, const RealtimeAudioParams *) { return 0; }
int null_rtrecord(QUAREL *, MYFLT *buf, int nbytes)
{
    std::memset(buf, 0, static_cast<size_t>(nbytes));
    return nbytes;
}
void null_rtclose(QUAREL *) {}

// Null real-time MIDI: opens only when no other module was asked for.
int null_midi_open(QUAREL *q, void **userData, const char *)
{
    *userData = nullptr;
    const char *name = static_cast<const char *>(quarelQueryGlobalVariable(q, "_RTMIDI"));
    if (!name || !std::strcmp(name, "null") || !std::strcmp(name, "Null") ||
        !std::strcmp(name, "NULL"))
        return 0;
    if (!name[0])
        quarelErrorMsg(q, "%s", Str("error: -+rtmidi set to empty string"));
    else
        quarelErrorMsg(q, Str("error: -+rtmidi='%s': unknown module"), name);
    return -1;
}
int null_midi_read(QUAREL *, void *, unsigned char *, int) { return 0; }
int null_midi_write(QUAREL *, void *, const unsigned char *, int n) { return n; }

}  // namespace

struct HostCallbackEntry {
    HostCallbackEntry *next;
};

extern "C" {

QL_API int quarelCleanup(QUAREL *q)
{
    q->engineState &= ~QL_STATE_CLEANUP;
    return 0;
}

void tranRESET(QUAREL *) {}
void pvsys_release(QUAREL *) {}
void rlsmemfiles(QUAREL *) {}
void quarel_aops_init_tables(QUAREL *) {}
void MakeAscii(QUAREL *, GraphWindow *, const char *) {}
void DrawAscii(QUAREL *, GraphWindow *) {}
void KillAscii(QUAREL *, GraphWindow *) {}
int qlscore_(QUAREL *) { return 0; }
int quarel_host_callback_dispatch(QUAREL *, void *, unsigned int) { return 0; }

int quarelInitStaticModules(QUAREL *) { return 0; }
int quarelLoadModules(QUAREL *) { return 0; }
int quarelDestroyModules(QUAREL *) { return 0; }
int quarelLoadAllPluginOpcodes(QUAREL *) { return 0; }
void close_all_files(QUAREL *) {}
void remove_tmpfiles(QUAREL *) {}

}  // extern "C"

namespace quarel {

void install_null_rtaudio(QUAREL *q)
{
    q->playopenCallback = null_playopen;
    q->rtplayCallback = null_rtplay;
    q->recopenCallback = null_recopen;
    q->rtrecordCallback = null_rtrecord;
    q->rtcloseCallback = null_rtclose;
}

void install_null_rtmidi(MidiIoState *m)
{
    m->inOpen = null_midi_open;
    m->read = null_midi_read;
    m->outOpen = null_midi_open;
    m->write = null_midi_write;
    m->inClose = nullptr;
    m->outClose = nullptr;
    m->errorString = nullptr;
}

void clear_xyin_window(XyInputWindow *) {}

void free_host_callbacks(QUAREL *q)
{
    while (HostCallbackEntry *e = q->hostCallbacks) {
        q->hostCallbacks = e->next;
        std::free(e);
    }
}

}  // namespace quarel
