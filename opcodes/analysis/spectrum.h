// The constant-Q analysis that fills a "w" variable.
#pragma once

#include "opcodes/analysis/spectral_data.h"

struct Spectrum {
    OpcodeInstanceHeader h;
    SpectrumData *wsig;
    MYFLT *signal, *iprd, *iocts, *ifrqs, *iq, *ihann, *idbout, *idsprd, *idsinrs;
    int32_t hanning, dbout, nsmps, scountdown, timcount;
    int32_t dtimcnt, dcountdown;
    ConstantQTables tables;
    OctdownData octdown;
    GraphWindow sinwindow, octwindow;
    AuxChunk auxch2;  // octave display buffer
};

int spectset(QUAREL *, void *);
int spectrum(QUAREL *, void *);
