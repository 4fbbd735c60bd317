// Minimal stand-ins for services whose subsystems are not built yet.
// Each keeps the engine's start-up and reset paths complete; the owning
// subsystem replaces it (and removes it from here) when it lands.
#include "engine/core/standins.h"
#include "engine/core/engine.h"
#include "engine/performance/kperf.h"
#include "engine/score/score.h"

#include <cstdlib>
#include <cstring>

namespace quarel {

void clear_xyin_window(XyInputWindow *) {}

}  // namespace quarel

extern "C" {

// Remote events: no remote state, so every instrument and channel is local
// and nothing is received.
int *getRemoteSocksIn(QUAREL *) { return nullptr; }
int getRemoteInsRfdCount(QUAREL *) { return 0; }
int getRemoteInsRfd(QUAREL *, int) { return 0; }
int getRemoteChnRfd(QUAREL *, int) { return 0; }
int insGlobevt(QUAREL *, EventBlock *) { return 0; }
int insSendevt(QUAREL *, EventBlock *, int) { return 0; }
int MIDIGlobevt(QUAREL *, MidiInputEvent *) { return 0; }
int MIDIsendevt(QUAREL *, MidiInputEvent *, int) { return 0; }
int SVrecv(QUAREL *, int, void *, int) { return -1; }
char remoteID(QUAREL *) { return ' '; }
void remote_Cleanup(QUAREL *) {}

}  // extern "C"
