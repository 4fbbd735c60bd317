/* The smallest host: renders what its command line names, as quarel does.
 *   cc render.c $(pkg-config --cflags --libs quarel) -o render
 *   ./render -o out.wav hello.qld
 * Exits 0 for a clean run, 1 when the render failed, 2 when it completed
 * but the engine reported errors, 128 + the signal when SIGINT or SIGTERM
 * stopped it (the sound file is still closed properly). */
#define _POSIX_C_SOURCE 200809L /* sigaction */

#include <quarel.h>

#include <signal.h>
#include <stdio.h>

static volatile sig_atomic_t caughtSignal = 0;

/* A handler may interrupt the engine anywhere: it only takes note, and the
 * engine is asked to stop from its next yield, between two periods. */
static void on_stop_signal(int signo)
{
    if (!caughtSignal)
        caughtSignal = signo;
}

static int stop_if_signalled(QUAREL *engine)
{
    if (caughtSignal)
        quarelStop(engine);
    return 1;
}

int main(int argc, char **argv)
{
    QUAREL *engine = quarelCreate(NULL);
    struct sigaction action = {0};
    int result;
    if (!engine) {
        fprintf(stderr, "render: cannot create an engine\n");
        return 1;
    }
    quarelSetYieldCallback(engine, stop_if_signalled);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    result = quarelCompile(engine, argc, argv);
    if (result == 0) {
        /* It sends no events of its own: an empty score ends at once. */
        int sendsEvents = 0;
        quarelSetConfigurationVariable(engine, "host_events", &sendsEvents);
        result = quarelPerform(engine) < 0 ? 1 : 0;
    }
    else
        result = result == QUAREL_EXITJMP_SUCCESS ? 0 : 1;
    if (quarelCleanup(engine) != 0)
        result = 1;
    if (result == 0 && quarelGetErrorCount(engine) > 0)
        result = 2;
    quarelDestroy(engine);
    return caughtSignal ? 128 + caughtSignal : result;
}
