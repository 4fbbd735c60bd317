// Band-limited wave-table arrays: per waveform, tables of increasing
// partial counts made by inverse FFT, and the oscillators that read them.
#pragma once

#include "opcodes/models/oscbank.h"

struct BandlimitedTable {
    int partials;
    int size;  // a power of two; data holds size + 1 points
    oscbank::TablePhase tp;
    MYFLT *data;
};

struct BandlimitedTableArray {
    int count;
    int base;  // first function-table number, 0 or less for private memory
    BandlimitedTable **lookup;  // 4097 entries, by allowed partial count
    BandlimitedTable *tables;
};

namespace bandlimited {

inline constexpr int kMaxPartials = 4096;

struct WaveformParams {
    int waveform;
    int sourceHarmonics;  // -1 without a source
    double multiplier;
    int minSize;
    int maxSize;
    const MYFLT *source;  // (real, imaginary) pairs from harmonic 0
};

WaveformParams default_params(int waveform);
double next_partial_count(double x, const WaveformParams &params);
int table_size(int partials, const WaveformParams &params);

// The array in a waveform's slot (w >= 0: w; w < 0: 4 - w), or null.
BandlimitedTableArray *array_of(QUAREL *q, int slot);

// Builds a waveform's array; returns the next free table number, -1 for a
// user waveform without params, or 0 when the table store refused a table
// (the slot is then left as it was).
int array_build(QUAREL *q, int waveform, int base, const WaveformParams *params);

}  // namespace bandlimited

// Opcode routines, registered in the oscillator-bank module's table.
int vco2init(QUAREL *, void *);
int vco2ftset(QUAREL *, void *);
int vco2ft_unset(QUAREL *, void *);
int vco2set(QUAREL *, void *);
int vco2(QUAREL *, void *);
size_t vco2init_size();
size_t vco2ft_size();
size_t vco2_size();
