/* The smallest host: renders what its command line names, as quarel does.
 *   cc render.c $(pkg-config --cflags --libs quarel) -o render
 *   ./render -o out.wav hello.qld
 * Exits 0 for a clean run, 1 when the render failed, 2 when it completed
 * but the engine reported errors. */
#include <quarel.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    QUAREL *engine = quarelCreate(NULL);
    int result;
    if (!engine) {
        fprintf(stderr, "render: cannot create an engine\n");
        return 1;
    }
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
    return result;
}
