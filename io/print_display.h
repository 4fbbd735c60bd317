// Opcodes that show values to the user: print, display, the spectrum
// displays pvsdisp and dispfft, and tempest. Their rows stand in the main
// opcode table.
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

// pvsdisp: fsig, ibins, iwtflg.
struct PvsDisplayState {
    OpcodeInstanceHeader h;
    FsigStream *fin;
    MYFLT *ibins, *iwtflg;
    int bins;             // bins shown
    GraphWindow window;
    AuxChunk buffer;      // the amplitudes shown
    uint32_t lastFrame;   // frame count last shown
};

// Largest window dispfft takes, and the floats of the engine's shared
// spectrum buffer (a spectrum of N points needs N + 2 while it is made).
inline constexpr int kFftDisplayMaxPoints = 4096;
inline constexpr int kFftDisplayBufferFloats = 8192;

// dispfft: signal, iprd, iwsiz, iwtyp, idbout, iwtflg.
struct FftDisplayState {
    OpcodeInstanceHeader h;
    MYFLT *signal, *iprd, *iwsiz, *iwtyp, *idbout, *iwtflg;
    MYFLT samples[kFftDisplayMaxPoints];
    // Next slot of `samples`; below 0 it counts the samples still to skip
    // when spectra lie further apart than the window is long.
    int collect;
    MYFLT scale;          // 1/N
    int windowSize;       // N
    int overlap;          // N - hop: samples kept for the next window
    int coefficients;     // N/2
    int windowType;       // 0 Hamming, else Hanning
    int decibels;
    GraphWindow window;
    AuxChunk halfWindow;  // N/2 + 1 floats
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
int fdspset(QUAREL *, void *);
int fdsplay(QUAREL *, void *);
int fftset(QUAREL *, void *);
int kdspfft(QUAREL *, void *);
int dspfft(QUAREL *, void *);
int tempeset(QUAREL *, void *);
int tempest(QUAREL *, void *);

}  // extern "C"
