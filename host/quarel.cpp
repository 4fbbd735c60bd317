// quarel: command-line host. Creates an engine, compiles what the command
// line names, performs it to the end and cleans up. The engine's messages
// go to standard error; standard output stays free for audio.
//
// SIGINT and SIGTERM before the performance has started (while options,
// orchestra and score are read, compiled, sorted and loaded) end the run at
// once: nothing has been rendered yet. Once it runs, they stop it at the
// next period boundary; the output file is closed properly and the end
// reports print, however many more signals arrive meanwhile, and the
// process then exits with the first signal's conventional status.
//
// With standard error going to a file or a pipe, the engine writes no
// message attributes unless an option ("-+msg_color=1") asks for them.
//
// Exit status: 0 for a clean run; 1 when nothing or only part was rendered
// (a refused option, a compile failure, a fatal error); 2 when the render
// completed but the engine reported errors (a note refused at init, an
// undefined instrument, a failed table, score text the reader dropped):
// scripts that render many pieces can tell. 128 + the signal after a stop.
#include "quarel.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

volatile sig_atomic_t caughtSignal = 0;
volatile sig_atomic_t performanceStarted = 0;
QUAREL *volatile performingEngine = nullptr;

// Only flags and _exit here: the handler may interrupt anything, the close
// of the sound file included.
extern "C" void on_stop_signal(int signo)
{
    if (!performanceStarted)
        _exit(128 + signo);
    if (!caughtSignal)
        caughtSignal = signo;
    if (QUAREL *engine = performingEngine)
        engine->performStopRequested = -1;
}

// The perform loop clears a stop request when it starts, so one that came
// just before is made again here, a few periods later at most.
int yield_unless_stopped(QUAREL *engine)
{
    if (caughtSignal)
        engine->performStopRequested = -1;
    return 1;
}

void catch_stop_signals()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    QUAREL *engine = quarelCreate(nullptr);
    if (!engine) {
        std::fprintf(stderr, "quarel: cannot create an engine instance\n");
        return 1;
    }
    quarelSetYieldCallback(engine, yield_unless_stopped);
    performingEngine = engine;
    catch_stop_signals();
    int result = quarelCompile(engine, argc, argv);
    bool ok;
    if (result == 0) {
        performanceStarted = 1;
        // This host sends no score events of its own: a score without any
        // ends at once unless line events, MIDI or a remote peer can bring
        // some.
        int sendsEvents = 0;
        quarelSetConfigurationVariable(engine, "host_events", &sendsEvents);
        // The perform loop is reached through the function table, so this
        // host keeps working whether or not the engine offers it yet.
        int performed = 0;
        if (engine->quarelPerform)
            performed = engine->quarelPerform(engine);
        ok = performed >= 0;
    } else {
        // 256: finished early on purpose ("--help", a syntax check, a listing).
        ok = result == QUAREL_EXITJMP_SUCCESS;
    }
    if (engine->quarelCleanup && engine->quarelCleanup(engine) != 0)
        ok = false;
    const bool errorsReported = quarelGetErrorCount(engine) > 0;
    performingEngine = nullptr;
    quarelDestroy(engine);
    if (caughtSignal)
        return 128 + caughtSignal;
    if (!ok)
        return 1;
    return errorsReported ? 2 : 0;
}
