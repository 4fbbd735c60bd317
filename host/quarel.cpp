// quarel: command-line host. Creates an engine, compiles what the command
// line names, performs it to the end and cleans up.
#include "quarel.h"

#include <cstdio>

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    QUAREL *engine = quarelCreate(nullptr);
    if (!engine) {
        std::fprintf(stderr, "quarel: cannot create an engine instance\n");
        return 1;
    }
    int v = quarelGetVersion();
    quarelMessage(engine, "Quarel version %d.%02d.%02d (float samples)\n", v / 1000,
                  (v / 10) % 100, v % 10);
    int result = quarelPreCompile(engine);
    quarelDestroy(engine);
    return result == 0 ? 0 : 1;
}
