// Measured head-related spectra: the source-position grid, loading of the
// per-ear data files and the neighbour lookup the spatialisers share.
#pragma once

#include "quarel.h"

namespace quarel::hrtf {

constexpr int kRows = 14;
constexpr int kPositions = 368;
extern const int kAzimuths[kRows];  // azimuths per full circle, by row
extern const int kFirst[kRows];     // first position number of each row

// A stored record and whether the ears are swapped (mirrored azimuth).
struct Position {
    int number;
    bool swapped;
};
Position position(int row, int index);

float clamp_elevation(float e);
float wrap_azimuth(float a);

// The four neighbours of a (wrapped) azimuth and (clamped) elevation.
struct Lookup {
    int L, U, iL, jL, iU, jU;
    float fe, faL, faU;
};
Lookup lookup(float az, float el);
Position nearest(float az, float el);

struct DataSet {
    const float *left = nullptr, *right = nullptr;
    int N = 128;
    float rate = 44100.0f;
};

// Any rate other than the three the data exist for becomes 44100.
float choose_rate(float requested);

// Prints the sample-rate warning, loads and checks both files. Returns 0 or
// the init error's result.
int load(QUAREL *q, const char *leftName, const char *rightName, float rate, DataSet *out,
         const char *rateWarning);

// Records of a position for the left and right ear, ears swapped as needed.
void records(const DataSet &d, Position p, const float **left, const float **right);

// Interpolated magnitudes of both ears (entries 0, 1 and every even one).
void interpolate(const DataSet &d, const Lookup &l, float *magL, float *magR);

}  // namespace quarel::hrtf
