// Graph displays: tables, signals and spectra shown through the host's graph
// routines, as character graphs, or as pages of a PostScript file; and the
// mouse-input window of xyin.
#pragma once

#include "quarel.h"

#include <cstdio>

// The open PostScript graph file (engine allocator).
struct PostScriptGraphFile {
    FILE *stream;
    FileHandle *fileHandle;
    char creationDate[40];
    int pageCount;
};

// Data block of the xyin opcode.
struct XYIN {
    OpcodeInstanceHeader h;
    MYFLT *kxrslt, *kyrslt;
    MYFLT *iprd, *ixmin, *ixmax, *iymin, *iymax, *ixinit, *iyinit;
    int countdown;
    int period;
    XyInputWindow w;
};

extern "C" {

// Chooses the graph routines at performance start.
void dispinit(QUAREL *);

// Character graphs printed through the message system.
void MakeAscii(QUAREL *, GraphWindow *, const char *name);
void DrawAscii(QUAREL *, GraphWindow *);
void KillAscii(QUAREL *, GraphWindow *);

// PostScript pages of every graph, when asked for.
void PS_MakeGraph(QUAREL *, GraphWindow *, const char *name);
void PS_DrawGraph(QUAREL *, GraphWindow *);
int PS_ExitGraph(QUAREL *);

// xyin (outputs "kk", inputs "iiiiioo"): init and control-rate routines.
int xyinset(QUAREL *, void *);
int xyin(QUAREL *, void *);

}  // extern "C"
