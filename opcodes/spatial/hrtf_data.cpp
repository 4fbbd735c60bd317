// Measured head-related spectra: grid, files and neighbour lookup.
#include "opcodes/spatial/hrtf_data.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace quarel::hrtf {

// Measured azimuths in a full circle for each elevation row, from -40 to 90 degrees in steps of
// 10. The top row has a single point.
const int kAzimuths[kRows] = {56, 60, 72, 72, 72, 72, 72, 60, 56, 45, 36, 24, 12, 1};
// Record number at which each row starts. A row stores only half its circle, count / 2 + 1
// records: row 0 holds 56 / 2 + 1 = 29, so row 1 starts at 29. Both tables must change together.
const int kFirst[kRows] = {0, 29, 60, 97, 134, 171, 208, 245, 276, 305, 328, 347, 360, 367};

// Maps a full-circle index, from 0 to count - 1, to a stored record. The unstored half is the
// mirror image with the ears exchanged: index 50 of row 0 becomes record 56 - 50 = 6, swapped.
Position position(int row, int index)
{
    const int count = kAzimuths[row];
    if (index > count / 2)
        return {kFirst[row] + count - index, true};
    return {kFirst[row] + index, false};
}

// Keeps the elevation within the grid, so that (e + 40) / 10 runs from 0 to 13, the valid rows.
float clamp_elevation(float e)
{
    if (!(e >= -40.0f))  // NaN too
        return e > 90.0f ? 90.0f : -40.0f;
    return e > 90.0f ? 90.0f : e;
}

// Brings any angle into 0 up to but not including 360; NaN and infinity become 0.
float wrap_azimuth(float a)
{
    if (!std::isfinite(a))
        return 0.0f;
    // Large values are reduced in one go, as a float big enough would not change when 360 is added
    // or subtracted and the loops would never end.
    if (a < -3600.0f || a >= 3600.0f)
        a = std::fmod(a, 360.0f);
    while (a < 0.0f)
        a += 360.0f;
    // Has to follow the loop above: a tiny negative angle plus 360 rounds to exactly 360, which
    // this turns into 0.
    while (a >= 360.0f)
        a -= 360.0f;
    return a;
}

namespace {

// Finds the two measured azimuths around az and the fraction between them. With 72 points, 5
// degrees apart, 358 gives 71.6: indices 71 and 0, fraction 0.6. A one-point row yields index 0
// twice.
void row_indices(int row, float az, int *i, int *j, float *fa)
{
    const int count = kAzimuths[row];
    const float s = az / (360.0f / static_cast<float>(count));
    int idx = static_cast<int>(s);
    *fa = s - static_cast<float>(idx);
    if (idx >= count)  // rounding at the top of the circle
        idx = count - 1;
    *i = idx;
    *j = (idx + 1) % count;
}

long expected_bytes(int N) { return static_cast<long>(kPositions) * N * static_cast<long>(sizeof(float)); }

// load stops on a non-zero result, so it depends on init_error returning one.
int wrong_size(QUAREL *q, const char *name, long length, int N)
{
    return quarel::init_error(q, Str("HRTF data file %s holds %ld bytes, not %ld\n"), name, length,
                              expected_bytes(N));
}

// Why a data file could not be loaded: a found file of the wrong size is
// named with its size, anything else with the opcode's own text.
int load_failed(QUAREL *q, const char *name, int N, const char *text)
{
    if (std::strlen(name) < sizeof(LoadedFile::name)) {
        if (char *path = q->quarelFindInputFile(q, name, "SADIR")) {
            // Stays negative if the file cannot be opened or measured, which leads to the general
            // message below.
            long size = -1;
            if (FILE *f = std::fopen(path, "rb")) {
                if (std::fseek(f, 0, SEEK_END) == 0)
                    size = std::ftell(f);
                std::fclose(f);
            }
            q->mfree(q, path);
            if (size >= 0 && size != expected_bytes(N))
                return wrong_size(q, name, size, N);
        }
    }
    return quarel::init_error(q, "%s%.255s\n", text, name);
}

int checked_size(QUAREL *q, LoadedFile *f, const char *name, int N)
{
    return f->length == expected_bytes(N) ? 0 : wrong_size(q, name, f->length, N);
}

int refuse_short(QUAREL *, LoadedFile *f, long want)
{
    return f->length == want ? 0 : 1;
}
// The load callback has no parameter for N, hence one function for each record length.
int fits128(QUAREL *q, LoadedFile *f) { return refuse_short(q, f, kPositions * 128L * 4); }
int fits256(QUAREL *q, LoadedFile *f) { return refuse_short(q, f, kPositions * 256L * 4); }

}  // namespace

// Picks the rows below and above el, and neighbours in each separately because their azimuth
// counts differ. Elevation 25 gives 6.5: rows 6 and 7, fe 0.5. Expects a wrapped azimuth and a
// clamped elevation, otherwise fe can leave 0 to 1.
Lookup lookup(float az, float el)
{
    Lookup l{};
    const float f = (el + 40.0f) / 10.0f;
    l.L = static_cast<int>(f);
    if (l.L > 13)
        l.L = 13;
    if (l.L < 0)
        l.L = 0;
    // At 90 degrees both rows are 13 and fe is 0.
    l.U = l.L < 13 ? l.L + 1 : 13;
    l.fe = f - static_cast<float>(l.L);
    row_indices(l.L, az, &l.iL, &l.jL, &l.faL);
    row_indices(l.U, az, &l.iU, &l.jU, &l.faU);
    return l;
}

Position nearest(float az, float el)
{
    int row = static_cast<int>((el + 40.0f) / 10.0f + 0.5f);
    if (row > 13)
        row = 13;
    if (row < 0)
        row = 0;
    const int count = kAzimuths[row];
    // Rounding can reach count, so the remainder wraps it: 358 degrees among 72 points rounds to
    // 72, which is index 0.
    const int idx = static_cast<int>(az / (360.0f / static_cast<float>(count)) + 0.5f) % count;
    return position(row, idx);
}

float choose_rate(float requested)
{
    if (requested == 44100.0f || requested == 48000.0f || requested == 96000.0f)
        return requested;
    return 44100.0f;
}

// Sets rate and N even when loading fails, but the data pointers only once both files have passed.
// A differing engine rate only brings a message; rateWarning must be a format taking one double.
int load(QUAREL *q, const char *leftName, const char *rightName, float rate, DataSet *out,
         const char *rateWarning)
{
    out->rate = rate;
    out->N = rate == 96000.0f ? 256 : 128;
    if (q->sr != rate)
        q->quarelMessage(q, Str(rateWarning), static_cast<double>(rate));
    QuarelLoadedFileRoutine fits = out->N == 256 ? fits256 : fits128;
    LoadedFile *l = q->ldmemfile2withCB(q, leftName, 56, fits);
    if (!l)
        return load_failed(q, leftName, out->N, Str("\n\n\nCannot load left data file, exiting\n\n"));
    if (int r = checked_size(q, l, leftName, out->N))
        return r;
    LoadedFile *r = q->ldmemfile2withCB(q, rightName, 56, fits);
    if (!r)
        return load_failed(q, rightName, out->N, Str("\n\n\nCannot load right data file, exiting\n\n"));
    if (int e = checked_size(q, r, rightName, out->N))
        return e;
    // Points into the loaded file without copying, so the data set is usable only while that file
    // stays in memory.
    out->left = reinterpret_cast<const float *>(l->begin);
    out->right = reinterpret_cast<const float *>(r->begin);
    return 0;
}

void records(const DataSet &d, Position p, const float **left, const float **right)
{
    const float *a = d.left + static_cast<long>(d.N) * p.number;
    const float *b = d.right + static_cast<long>(d.N) * p.number;
    *left = p.swapped ? b : a;
    *right = p.swapped ? a : b;
}

// Blends magnitudes between four records, first by azimuth within each row, then by elevation.
// Only slots 0, 1 and the even ones from 2 up are written; the other odd slots of magL and magR
// keep what they held.
void interpolate(const DataSet &d, const Lookup &l, float *magL, float *magR)
{
    const float *lo0[2], *lo1[2], *up0[2], *up1[2];
    records(d, position(l.L, l.iL), &lo0[0], &lo0[1]);
    records(d, position(l.L, l.jL), &lo1[0], &lo1[1]);
    records(d, position(l.U, l.iU), &up0[0], &up0[1]);
    records(d, position(l.U, l.jU), &up1[0], &up1[1]);
    float *out[2] = {magL, magR};
    for (int ear = 0; ear < 2; ear++) {
        for (int m = 0; m < d.N; m += 2) {
            for (int k = m; k < m + (m == 0 ? 2 : 1); k++) {
                // Slots 0 and 1 may be signed, so the sign is dropped before blending: -0.4 and
                // 0.6 halfway give 0.5, not 0.1.
                auto v = [&](const float *rec) { return k < 2 ? std::fabs(rec[k]) : rec[k]; };
                const float low = v(lo0[ear]) + (v(lo1[ear]) - v(lo0[ear])) * l.faL;
                const float up = v(up0[ear]) + (v(up1[ear]) - v(up0[ear])) * l.faU;
                out[ear][k] = low + (up - low) * l.fe;
            }
        }
    }
}

}  // namespace quarel::hrtf
