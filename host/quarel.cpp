// quarel: command-line host. Creates an engine, compiles what the command
// line names, performs it to the end and cleans up. The engine's messages
// go to standard error; standard output stays free for audio.
#include "quarel.h"

#include <cstdio>

int main(int argc, char **argv)
{
    QUAREL *engine = quarelCreate(nullptr);
    if (!engine) {
        std::fprintf(stderr, "quarel: cannot create an engine instance\n");
        return 1;
    }
    int result = quarelCompile(engine, argc, argv);
    bool ok;
    if (result == 0) {
        // The perform loop is reached through the function table, so this
        // host keeps working whether or not the engine offers it yet.
        int performed = engine->quarelPerform ? engine->quarelPerform(engine) : 0;
        ok = performed >= 0;
    } else {
        // 256: finished early on purpose ("--help", a syntax check, a listing).
        ok = result == QUAREL_EXITJMP_SUCCESS;
    }
    if (engine->quarelCleanup && engine->quarelCleanup(engine) != 0)
        ok = false;
    quarelDestroy(engine);
    return ok ? 0 : 1;
}
