// quarel: command-line host. Creates an engine, compiles what the command
// line names, performs it to the end and cleans up. The engine's messages
// go to standard error; standard output stays free for audio.
//
// SIGINT and SIGTERM stop the performance at the next period boundary, so
// the output file is closed properly and the end reports print; the process
// then exits with the signal's conventional status. A second signal ends
// it at once.
#include "quarel.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

volatile sig_atomic_t caughtSignal = 0;
QUAREL *volatile performingEngine = nullptr;

extern "C" void on_stop_signal(int signo)
{
    if (caughtSignal)
        _exit(128 + signo);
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
        // The perform loop is reached through the function table, so this
        // host keeps working whether or not the engine offers it yet.
        int performed = 0;
        if (!caughtSignal && engine->quarelPerform)
            performed = engine->quarelPerform(engine);
        ok = performed >= 0;
    } else {
        // 256: finished early on purpose ("--help", a syntax check, a listing).
        ok = result == QUAREL_EXITJMP_SUCCESS;
    }
    if (engine->quarelCleanup && engine->quarelCleanup(engine) != 0)
        ok = false;
    performingEngine = nullptr;
    quarelDestroy(engine);
    if (caughtSignal)
        return 128 + caughtSignal;
    return ok ? 0 : 1;
}
