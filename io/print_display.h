// Opcodes that show values to the user: print, display and tempest. Their
// rows stand in the main opcode table.
#pragma once

#include "quarel.h"

#include <cstdint>

inline constexpr int kPrintValues = 1999;

struct PrintState {
    OpcodeInstanceHeader h;
    MYFLT *values[kPrintValues];
};

// display: signal, iprd, inprds, iwtflg.
struct DisplayState {
    OpcodeInstanceHeader h;
    MYFLT *signal, *iprd, *inprds, *iwtflg;
    int npts;     // points per period
    int nprds;    // periods shown scrolling; 0 for one graph per period
    int totpts;   // points shown
    int bufpts;   // points held (twice totpts when scrolling)
    int pntcnt;   // points left in the period
    GraphWindow window;
    MYFLT *nxtp, *begp, *endp;
    AuxChunk buffer;
};

// tempest: kout, kin, iprd, imindur, imemdur, ihp, ithresh, ihtim, ixfdbak,
// istartempo, ifn, idisprd, itweek.
struct TempestState {
    OpcodeInstanceHeader h;
    MYFLT *kout, *kin, *iprd, *imindur, *imemdur, *ihp, *ithresh, *ihtim, *ixfdbak,
        *istartempo, *ifn, *idisprd, *itweek;
    int countdown, period;
    int npts, minlam, maxlam;      // in analysis steps
    int candidateCapacity;
    MYFLT *hbeg, *hcur, *hend;     // onset history
    MYFLT *xbeg, *xcur, *xend;     // expectation ring
    MYFLT *stmemp;                 // weighted memory, oldest first
    MYFLT *linexp;                 // expectation from the read position, for the graph
    MYFLT *expect;                 // weighting function
    MYFLT *lmults;                 // candidate multipliers
    int16_t *lambdas;              // candidate periods
    MYFLT *stmemnow;               // newest weighted value
    MYFLT fdbkdiv;
    MYFLT coef1, coef2, yt1;
    MYFLT thresh;
    MYFLT fwdcoef, fwdmask;
    MYFLT xfdbak;
    MYFLT avglam;                  // average period, analysis steps
    MYFLT tempscal, tempo, tweek;
    int dcntdown, dperiod;
    GraphWindow window;
    AuxChunk auxch;
};

extern "C" {

int printv(QUAREL *, void *);
int dspset(QUAREL *, void *);
int kdsplay(QUAREL *, void *);
int dsplay(QUAREL *, void *);
int tempeset(QUAREL *, void *);
int tempest(QUAREL *, void *);

}  // extern "C"
