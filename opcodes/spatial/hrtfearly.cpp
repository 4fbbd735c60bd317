// Binaural early reflections: the image sources of a rectangular room up to
// order 4, each convolved block by block with its own HRTF pair (magnitudes
// interpolated, phases of the nearest measured position, crossfaded when
// that position changes), shaped by the surfaces it met, and read from its
// own delay line at its travel time.
#include "opcodes/spatial/hrtfearly.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

namespace hr = quarel::hrtf;
using quarel::HrtfEarlyState;
using quarel::HrtfMaterial;

// Places a source in a box-shaped room for headphones by summing mirror images of it.
// hrtfearly_init loads the spectra, sizes and carves the memory and lists the images;
// hrtfearly_process places them when source or listener moves and gathers input into blocks of N
// samples. Each full block goes to block_step, which renews filters through update_filters and
// leaves one filtered block per image in outBlockL and outBlockR. The following N samples feed
// those blocks into the delay lines, so the output lags the travel time by one block.
constexpr const char *kRateWarning =
    "\n\nWARNING!!:\nOrchestra SR not compatible with HRTF processing SR of: %.0f\n\n";
constexpr float kSpeed = 344.0f;
constexpr float kNear = 0.45f;  // closer images keep their gain of 1 and their filters
// Most floats one instance's lines and per-image arrays may take together
// (256 MB): the room size has no upper limit of its own.
constexpr int64_t kMaxFloats = int64_t{1} << 26;

const HrtfMaterial kWalls = {0.1f, 0.3f, {0.75f, 0.95f, 0.9f}};
const HrtfMaterial kFloor = {0.1f, 0.6f, {0.95f, 0.6f, 0.35f}};
const HrtfMaterial kCeiling = {0.1f, 0.2f, {1.0f, 1.0f, 1.0f}};

struct Room {
    float x, y, z;
};
const Room kPresets[4] = {{0, 0, 0}, {10, 10, 3}, {3, 4, 3}, {20, 25, 7}};

const char *str_arg(MYFLT *p) { return reinterpret_cast<const char *>(p); }

// trunc(v) when it lies in lo .. hi, else the replacement (NaN too).
int truncated(MYFLT v, int lo, int hi, int replacement)
{
    // The range is tested on the float first, because converting an out-of-range float to int is
    // undefined. For 1 to 24, 24.9 passes and becomes 24, while 0.5 passes here but truncates to 0
    // and is caught below.
    if (!(v > static_cast<MYFLT>(lo - 1) && v < static_cast<MYFLT>(hi + 1)))
        return replacement;
    const int t = static_cast<int>(v);
    return t < lo || t > hi ? replacement : t;
}

// Gives 1 to 3 for a preset room, 0 for the caller's sizes and materials, and -1 for the caller's
// sizes with default materials. Values between -1 and 0 truncate to 0.
int room_preset(MYFLT v)
{
    if (!(v < 4.0f))  // NaN too: the default room
        return 1;
    if (v <= -1.0f)
        return -1;
    return static_cast<int>(v);
}

// Both ends are excluded: 1 would make the logarithm in the reverberation formula infinite, and 0
// on every surface would leave a zero divisor. NaN takes the fallback.
float absorption(MYFLT v, float fallback) { return v > 0.0f && v < 1.0f ? v : fallback; }
float eq_gain(MYFLT v, float fallback) { return v > 0.0f && v < 10.0f ? v : fallback; }

// The arguments come as high then low absorption, while HrtfMaterial stores low first, so the
// fields are set by name. Each bad value falls back on its own.
HrtfMaterial material(MYFLT *const args[5], const HrtfMaterial &d)
{
    HrtfMaterial m;
    m.absorptionHigh = absorption(*args[0], d.absorptionHigh);
    m.absorptionLow = absorption(*args[1], d.absorptionLow);
    for (int b = 0; b < 3; b++)
        m.gain[b] = eq_gain(*args[2 + b], d.gain[b]);
    return m;
}

// Counts the whole-number triples with |i| + |j| + |k| <= R, or the pairs without k. For R = 1
// that is 3 * 7 / 3 = 7 images in three dimensions and 5 in two; for R = 4, 129 and 41. The mirror
// loops in hrtfearly_init must produce exactly this many.
int image_count(int R, bool threeD)
{
    return threeD ? (2 * R + 1) * (2 * R * R + 2 * R + 3) / 3 : 2 * R * R + 2 * R + 1;
}

// Lines of the room's diagonal times (order + 1), in samples, in single
// precision step by step.
float diagonal_samples(float x, float y, float z, bool withHeight, int R, float rate)
{
    float D = std::sqrt(x * x + y * y);
    if (withHeight)
        D = std::sqrt(z * z + D * D);
    D = D * static_cast<float>(R + 1);
    const float t = D / kSpeed;
    return t * rate;
}

// Float buffers carved from one chunk, each on a 16-byte boundary for the
// transforms' wide loads.
constexpr int kAlign = 4;
int64_t aligned(int64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Hands out consecutive parts of a chunk it does not own and checks no end. The size given to
// zeroed_chunk must therefore cover every take, padding included, so a new array also needs its
// share in the matching size formula.
struct Carver {
    float *at;
    float *take(int64_t n)
    {
        float *r = at;
        at += aligned(n);
        return r;
    }
    int32_t *take_ints(int64_t n) { return reinterpret_cast<int32_t *>(take(n)); }
};

// Reuses the chunk when it is large enough, so a repeated init need not allocate. It is cleared
// either way, because counters, write positions and convolution tails rely on starting at zero.
float *zeroed_chunk(QUAREL *q, AuxChunk *chunk, int64_t floats)
{
    const size_t bytes = static_cast<size_t>(floats) * sizeof(float);
    if (!chunk->auxp || chunk->size < bytes)
        q->quarelAuxAlloc(q, bytes, chunk);
    std::memset(chunk->auxp, 0, bytes);
    return static_cast<float *>(chunk->auxp);
}

int64_t work_floats(int N) { return 2 * aligned(N) + aligned(N) + aligned(2 * N) + 4 * aligned(N - 1); }
// Eight arrays of 2N floats and four of N make 20N per image; with N = 128 they need no padding.
int64_t image_floats(int N) { return 20 * static_cast<int64_t>(N); }
constexpr int kCountersPerImage = 7 + 6 + 3;  // floats, ints, mirror counts

// The order matters: the data files set N and the rate, the room and reflection order set the
// image count and line length, and the memory is sized from all of these.
int hrtfearly_init(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfEarlyState *>(data);
    p->fadeBlocks = truncated(*p->fade, 1, 24, 8);
    p->threeD = truncated(*p->threeDFlag, 0, 1, 0);
    p->reflectionOrder = truncated(*p->order, 0, 4, 1);
    if (int r = hr::load(q, str_arg(p->fileL), str_arg(p->fileR), hr::choose_rate(*p->rate),
                         &p->data, kRateWarning))
        return r;
    const int N = p->data.N;
    p->dataRate = p->data.rate;
    p->irLength = N;
    p->fftLength = 2 * N;
    p->overlapLength = N - 1;
    p->speedOfSound = kSpeed;
    p->blockCounter = 0;
    p->startCount = 0;
    p->fadeLength = p->fadeBlocks * N;

    const int preset = room_preset(*p->preset);
    Room room = preset >= 1 ? kPresets[preset] : Room{};
    if (preset <= 0) {
        // Below 2 m (or not a number) a side takes its default.
        const float defaults[3] = {10.0f, 10.0f, 4.0f};
        float *sides[3] = {&room.x, &room.y, &room.z};
        for (int d = 0; d < 3; d++)
            *sides[d] = *p->size[d] >= 2.0f ? *p->size[d] : defaults[d];
    }
    p->roomX = room.x;
    p->roomY = room.y;
    p->roomZ = room.z;
    p->walls = kWalls;
    p->floor = kFloor;
    p->ceiling = kCeiling;
    if (preset == 0) {
        p->walls = material(p->material[0], kWalls);
        p->floor = material(p->material[1], kFloor);
        p->ceiling = material(p->material[2], kCeiling);
    }
    const int R = p->reflectionOrder, M = image_count(R, p->threeD != 0);
    p->imageCount = M;

    // Memory sized from the room in 64 bits, refused past the limit. In
    // two dimensions distances still include the height, so every line is
    // sized from the full diagonal: no image arrives early.
    const float V = diagonal_samples(room.x, room.y, room.z, p->threeD != 0, R, p->dataRate);
    const float full = diagonal_samples(room.x, room.y, room.z, true, R, p->dataRate);
    const double limit = static_cast<double>(kMaxFloats);
    // Computed in double, so a huge or infinite room gives a large number and not an integer
    // overflow. Past this check M * L fits an int, which lineBase depends on.
    const double need = 2.0 * M * (static_cast<double>(full) + 2.0) + image_floats(N) * M +
                        work_floats(N) + kCountersPerImage * aligned(M);
    if (!(need <= limit))
        return quarel::init_error(q, Str("hrtfearly: room of %g x %g x %g needs too much memory\n"),
                                  static_cast<double>(room.x), static_cast<double>(room.y),
                                  static_cast<double>(room.z));
    p->delayLength = static_cast<int32_t>(V);
    // When the diagonal gives 3706.7 samples, the farthest read goes 3707 back, and with the
    // sample just written that takes 3708 slots.
    const int L = static_cast<int32_t>(full) + 2;
    p->lineLength = L;

    Carver w{zeroed_chunk(q, &p->work, work_floats(N))};
    p->hrirL = w.take(N);
    p->hrirR = w.take(N);
    p->inBlock = w.take(N);
    p->inSpectrum = w.take(2 * N);
    p->overlapL = w.take(N - 1);
    p->overlapR = w.take(N - 1);
    p->oldOverlapL = w.take(N - 1);
    p->oldOverlapR = w.take(N - 1);

    const int64_t span2 = 2 * static_cast<int64_t>(N) * M, span = static_cast<int64_t>(N) * M;
    Carver im{zeroed_chunk(q, &p->images, image_floats(N) * M)};
    for (float **a : {&p->spectrumL, &p->spectrumR, &p->oldSpectrumL, &p->oldSpectrumR, &p->convL,
                      &p->convR, &p->oldConvL, &p->oldConvR})
        *a = im.take(span2);
    for (float **a : {&p->nearestL, &p->nearestR, &p->outBlockL, &p->outBlockR})
        *a = im.take(span);

    Carver c{zeroed_chunk(q, &p->counters, kCountersPerImage * aligned(M))};
    for (float **a : {&p->imageX, &p->imageY, &p->imageZ, &p->imageDistance, &p->travelTime,
                      &p->imageGain, &p->delaySamples})
        *a = c.take(M);
    for (int32_t **a : {&p->nearestRow, &p->nearestIndex, &p->fadeCount, &p->fadePosition,
                        &p->writePos, &p->lineBase})
        *a = c.take_ints(M);
    p->mirror = c.take_ints(3 * static_cast<int64_t>(M));
    int m = 0;
    // Each level takes what the outer ones leave of the order, so no image exceeds R reflections
    // in total. The direct sound (0, 0, 0) ends up in the middle of the list, not at its start.
    for (int i = -R; i <= R; i++)
        for (int j = std::abs(i) - R; j <= R - std::abs(i); j++) {
            const int rest = R - std::abs(i) - std::abs(j);
            for (int k = p->threeD ? -rest : 0; k <= (p->threeD ? rest : 0); k++) {
                p->mirror[3 * m] = i;
                p->mirror[3 * m + 1] = j;
                p->mirror[3 * m + 2] = k;
                m++;
            }
        }
    for (m = 0; m < M; m++) {
        // No real row or index is -1, so the first update_filters of each image fetches its
        // phases.
        p->nearestRow[m] = p->nearestIndex[m] = -1;
        p->lineBase[m] = m * L;
    }

    // Room outputs, Eyring's reverberation times and the mean free path.
    const float x = room.x, y = room.y, z = room.z;
    const float vol = x * y * z, ayz = y * z, axz = x * z, axy = x * y;
    // Sums area times ln(1 - absorption), a negative number, over the six faces: the walls as two
    // pairs, floor and ceiling once each. The factor -0.161 then makes the time positive.
    auto losses = [&](float wall, float floor, float ceiling) {
        float s = 2.0f * ayz * std::log(1.0f - wall);
        s += 2.0f * axz * std::log(1.0f - wall);
        s += axy * std::log(1.0f - floor);
        s += axy * std::log(1.0f - ceiling);
        return s;
    };
    const float lowLoss = losses(p->walls.absorptionLow, p->floor.absorptionLow,
                                 p->ceiling.absorptionLow);
    const float highLoss = losses(p->walls.absorptionHigh, p->floor.absorptionHigh,
                                  p->ceiling.absorptionHigh);
    *p->rtLow = vol * -0.161f / lowLoss;
    *p->rtHigh = vol * -0.161f / highLoss;
    p->bandWidthRatio = 0.2666667f;
    p->wallFilters = quarel::surface_design(p->walls, p->bandWidthRatio, p->dataRate);
    p->floorFilters = quarel::surface_design(p->floor, p->bandWidthRatio, p->dataRate);
    p->ceilingFilters = quarel::surface_design(p->ceiling, p->bandWidthRatio, p->dataRate);
    // The path is divided by the speed of sound, so it leaves as a time: a 10 x 10 x 3 room has
    // volume 300 and surface 320, hence 3.75 m or 0.0109 s.
    const float surface = 2.0f * ayz + 2.0f * axz + 2.0f * axy;
    *p->meanFreePath = 4.0f * vol / (kSpeed * surface);

    Carver lines{zeroed_chunk(q, &p->lines, 2 * aligned(static_cast<int64_t>(M) * L))};
    p->delayL = lines.take(static_cast<int64_t>(M) * L);
    p->delayR = lines.take(static_cast<int64_t>(M) * L);

    // No clamped coordinate is below 0.1, so -1 differs from any real position: the first call
    // places the images and the first block counts as moved.
    for (int d = 0; d < 3; d++)
        p->blockSourcePos[d] = p->blockListenerPos[d] = p->periodSourcePos[d] =
            p->periodListenerPos[d] = -1.0f;
    p->blockHeadRotation = 0.0f;

    // The transforms build their tables on first use: build them now, not
    // on the audio path.
    q->quarelRealFFT(q, p->inSpectrum, 2 * N);
    q->quarelInverseRealFFT(q, p->inSpectrum, 2 * N);
    q->quarelRealFFT(q, p->hrirL, N);
    q->quarelInverseRealFFT(q, p->hrirL, N);
    return 0;
}

// Inside the room by 0.1 m; NaN sits at the low side.
float clamp_coordinate(float v, float size)
{
    if (std::isnan(v))
        return 0.1f;
    if (v > size - 0.1f)
        v = size - 0.1f;
    if (v < 0.1f)
        v = 0.1f;
    return v;
}

// Even mirror counts shift the source by whole rooms, odd ones also reflect it. With size 10 and
// source 3, counts -1, 0, 1 and 2 give -3, 3, 17 and 23. update_filters and the delay loop use the
// distances and delays set here, so this must run first after a move.
void place_images(HrtfEarlyState *p, const float *s, const float *l)
{
    const float size[3] = {p->roomX, p->roomY, p->roomZ};
    float *pos[3] = {p->imageX, p->imageY, p->imageZ};
    const float limit = static_cast<float>(p->lineLength - 1);
    for (int m = 0; m < p->imageCount; m++) {
        float d2 = 0.0f;
        for (int a = 0; a < 3; a++) {
            const int n = p->mirror[3 * m + a];
            const float v = n % 2 == 0 ? static_cast<float>(n) * size[a] + s[a]
                                       : static_cast<float>(n + 1) * size[a] - s[a];
            pos[a][m] = v;
            d2 += (v - l[a]) * (v - l[a]);
        }
        const float dist = std::sqrt(d2);
        p->imageDistance[m] = dist;
        p->travelTime[m] = dist / kSpeed;
        // Falls as 1 over distance from 0.45 m on: 4.5 m gives 0.1. The max also avoids a division
        // by zero when source and listener coincide.
        p->imageGain[m] = kNear / std::max(dist, kNear);
        // The cap keeps a read at most L - 1 samples back, so a single wrap is enough in the delay
        // loop.
        p->delaySamples[m] = std::min(p->travelTime[m] * p->dataRate, limit);
    }
}

// The overlapping-fades warning goes to standard output unless the sound
// does, then to the engine's messages.
void warn_fades_overlap(QUAREL *q)
{
    quarel::print_stdout(q, "%s",
                         Str("\nWARNING: fades are overlapping: this could lead to noise: reduce "
                             "fade size or change trajectory\n\n"));
}

// Walls once per mirror along x and y; floor and ceiling by the sign and
// parity of the mirror count along z.
void surfaces(HrtfEarlyState *p, int m, float *left, float *right)
{
    // Going up, the last surface met is the ceiling, going down the floor, and the two alternate:
    // k = 3 gives F = 1 and G = 2, k = -3 the reverse, k = 2 one of each.
    const int i = p->mirror[3 * m], j = p->mirror[3 * m + 1], k = p->mirror[3 * m + 2];
    int F = 0, G = 0;
    if (p->threeD) {
        const int ak = std::abs(k);
        if (k % 2 == 0)
            F = G = ak / 2;
        else if (k > 0)
            F = (k - 1) / 2, G = (k + 1) / 2;
        else
            F = (ak + 1) / 2, G = (ak - 1) / 2;
    }
    const int N = p->irLength;
    quarel::reflect_pair(left, right, N, p->wallFilters, std::abs(i) + std::abs(j));
    quarel::reflect_pair(left, right, N, p->floorFilters, F);
    quarel::reflect_pair(left, right, N, p->ceilingFilters, G);
}

// New HRTF spectra of image m for its direction from the listener.
void update_filters(QUAREL *q, HrtfEarlyState *p, int m, float rotation, bool *fadeStarts)
{
    const int N = p->irLength;
    const float *l = p->periodListenerPos;
    const float dx = p->imageX[m] - l[0], dy = p->imageY[m] - l[1];
    // Turns the counter-clockwise angle from +x into a clockwise one from +y: an image along +y
    // gives 0, along +x 90. Directly above or below there is no azimuth, so 0 is used.
    const float az = dx == 0.0f && dy == 0.0f
                         ? 0.0f
                         : -std::atan2(dy, dx) * 180.0f / 3.1415927f + 90.0f;
    const float d1 = p->imageDistance[m], d2 = std::fabs(p->imageZ[m] - l[2]);
    const float d3 = std::sqrt(dx * dx + dy * dy);
    float el;
    if (d3 == 0.0f) {
        el = d2 != 0.0f ? 90.0f : 0.0f;
    } else {
        // Rounding may carry the cosine just past 1.
        const float c = std::clamp((d1 * d1 + d3 * d3 - d2 * d2) / (2.0f * d3 * d1), -1.0f, 1.0f);
        el = std::acos(c) * 180.0f / 3.1415927f;
    }
    if (p->imageZ[m] < l[2])
        el = -el;
    el = hr::clamp_elevation(el);
    const float a = hr::wrap_azimuth(az - rotation);

    const hr::Lookup look = hr::lookup(a, el);
    int row = static_cast<int>((el + 40.0f) / 10.0f + 0.5f);
    row = std::clamp(row, 0, hr::kRows - 1);
    const int count = hr::kAzimuths[row];
    // The remainder closes the circle: with 72 azimuths, 358 degrees gives 71.6 + 0.5, index 72,
    // which becomes 0.
    const int index = static_cast<int>(a / (360.0f / static_cast<float>(count)) + 0.5f) % count;
    float *nearL = p->nearestL + static_cast<int64_t>(m) * N;
    float *nearR = p->nearestR + static_cast<int64_t>(m) * N;
    if (row != p->nearestRow[m] || index != p->nearestIndex[m]) {
        // In the first block there is no earlier sound to fade from. Later, a new nearest position
        // makes the phases jump, so the present spectra are saved as the old ones before being
        // replaced.
        if (p->startCount > N) {
            if (p->fadeCount[m] != 0) {
                warn_fades_overlap(q);
                p->fadeCount[m] = 0;
            }
            p->fadePosition[m] = 0;
            *fadeStarts = true;
            const int64_t at = static_cast<int64_t>(m) * 2 * N;
            std::memcpy(p->oldSpectrumL + at, p->spectrumL + at, sizeof(float) * 2 * N);
            std::memcpy(p->oldSpectrumR + at, p->spectrumR + at, sizeof(float) * 2 * N);
        }
        const float *recL, *recR;
        hr::records(p->data, hr::position(row, index), &recL, &recR);
        std::memcpy(nearL, recL, sizeof(float) * N);
        std::memcpy(nearR, recR, sizeof(float) * N);
        p->nearestRow[m] = row;
        p->nearestIndex[m] = index;
    }

    // Magnitudes between the four neighbours, phases of the nearest one.
    hr::interpolate(p->data, look, p->hrirL, p->hrirR);
    float *ir[2] = {p->hrirL, p->hrirR};
    const float *near[2] = {nearL, nearR};
    for (int e = 0; e < 2; e++) {
        float *h = ir[e];
        // Entries 0 and 1 carry no phase angle, only a sign, taken from the nearest record. The
        // rest are pairs: magnitude from the interpolation, angle from the record's odd entry.
        h[0] = near[e][0] >= 0.0f ? h[0] : -h[0];
        h[1] = near[e][1] >= 0.0f ? h[1] : -h[1];
        for (int k = 2; k < N; k += 2) {
            const float g = h[k], ph = near[e][k + 1];
            h[k] = g * std::cos(ph);
            h[k + 1] = g * std::sin(ph);
        }
        q->quarelInverseRealFFT(q, h, N);
    }
    // The surface filters work on time responses, so they belong between the inverse transform and
    // the forward one below.
    surfaces(p, m, p->hrirL, p->hrirR);
    float *spec[2] = {p->spectrumL + static_cast<int64_t>(m) * 2 * N,
                      p->spectrumR + static_cast<int64_t>(m) * 2 * N};
    for (int e = 0; e < 2; e++) {
        std::memcpy(spec[e], ir[e], sizeof(float) * N);
        // Padding to 2N leaves room for the N + N - 1 samples of the convolution, so the product
        // does not wrap round.
        std::memset(spec[e] + N, 0, sizeof(float) * N);
        q->quarelRealFFT(q, spec[e], 2 * N);
    }
}

bool same3(const float *a, const float *b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// One block of N input samples through every image's filters.
void block_step(QUAREL *q, HrtfEarlyState *p, float rotation)
{
    const int N = p->irLength, N2 = 2 * N;
    const float scale = p->dataRate / 38000.0f;
    const bool moved = !same3(p->periodSourcePos, p->blockSourcePos) ||
                       !same3(p->periodListenerPos, p->blockListenerPos) ||
                       rotation != p->blockHeadRotation;
    // The first block must set filters for near images too, or their spectra would stay zero and
    // they would be silent.
    const bool first = p->startCount <= N;
    std::memcpy(p->inSpectrum, p->inBlock, sizeof(float) * N);
    std::memset(p->inSpectrum + N, 0, sizeof(float) * N);
    q->quarelRealFFT(q, p->inSpectrum, N2);
    for (int m = 0; m < p->imageCount; m++) {
        bool fadeStarts = false;
        if (moved && (p->imageDistance[m] >= kNear || first))
            update_filters(q, p, m, rotation, &fadeStarts);
        const int64_t at2 = static_cast<int64_t>(m) * N2, at = static_cast<int64_t>(m) * N;
        float *conv[2] = {p->convL + at2, p->convR + at2};
        float *oldConv[2] = {p->oldConvL + at2, p->oldConvR + at2};
        float *spec[2] = {p->spectrumL + at2, p->spectrumR + at2};
        float *oldSpec[2] = {p->oldSpectrumL + at2, p->oldSpectrumR + at2};
        float *overlap[2] = {p->overlapL, p->overlapR};
        float *oldOverlap[2] = {p->oldOverlapL, p->oldOverlapR};
        float *out[2] = {p->outBlockL + at, p->outBlockR + at};
        // fadeCount is still 0 in the block where a fade starts, so the flag is needed as well.
        const bool fading = fadeStarts || p->fadeCount[m] != 0;
        for (int e = 0; e < 2; e++) {
            // One set of overlap arrays serves all images. The lasting tail sits in each image's
            // conv and has to be copied out before the product overwrites it.
            std::memcpy(overlap[e], conv[e] + N, sizeof(float) * (N - 1));
            // Until this block conv was made with the filters that have just become the old ones,
            // so its tail also belongs to the old path. On later fade blocks oldConv carries that
            // tail itself.
            if (fadeStarts)
                std::memcpy(oldOverlap[e], conv[e] + N, sizeof(float) * (N - 1));
            else if (p->fadeCount[m] != 0)
                std::memcpy(oldOverlap[e], oldConv[e] + N, sizeof(float) * (N - 1));
            q->quarelRealFFTMult(q, conv[e], p->inSpectrum, spec[e], N2, 1.0f);
            q->quarelInverseRealFFT(q, conv[e], N2);
            for (int n = 0; n < N2; n++)
                conv[e][n] /= scale;
            if (fading) {
                q->quarelRealFFTMult(q, oldConv[e], p->inSpectrum, oldSpec[e], N2, 1.0f);
                q->quarelInverseRealFFT(q, oldConv[e], N2);
                for (int n = 0; n < N2; n++)
                    oldConv[e][n] /= scale;
            }
        }
        if (!fading) {
            for (int e = 0; e < 2; e++) {
                for (int n = 0; n < N - 1; n++)
                    out[e][n] = conv[e][n] + overlap[e][n];
                out[e][N - 1] = conv[e][N - 1];
            }
            continue;
        }
        // With fadeBlocks = 8 the count runs from 1 to 7 and returns to 0 in the eighth block,
        // which ends the fade. With 1 it returns to 0 at once, the whole fade lying in this block.
        p->fadeCount[m] = (p->fadeCount[m] + 1) % p->fadeBlocks;
        const float length = static_cast<float>(p->fadeLength);
        for (int n = 0; n < N; n++) {
            const float x = static_cast<float>(p->fadePosition[m]) / length;
            for (int e = 0; e < 2; e++) {
                const float ov = n < N - 1 ? overlap[e][n] : 0.0f;
                const float oov = n < N - 1 ? oldOverlap[e][n] : 0.0f;
                out[e][n] = x * (conv[e][n] + ov) + (1.0f - x) * (oldConv[e][n] + oov);
            }
            p->fadePosition[m]++;
        }
    }
}

int hrtfearly_process(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfEarlyState *>(data);
    const int N = p->irLength, L = p->lineLength, ks = q->ksmps;
    const float size[3] = {p->roomX, p->roomY, p->roomZ};
    float s[3], l[3];
    for (int a = 0; a < 3; a++) {
        s[a] = clamp_coordinate(*p->source[a], size[a]);
        l[a] = clamp_coordinate(*p->listener[a], size[a]);
    }
    const float rotation = std::isfinite(*p->headRotation) ? *p->headRotation : 0.0f;
    if (!same3(s, p->periodSourcePos) || !same3(l, p->periodListenerPos)) {
        std::memcpy(p->periodSourcePos, s, sizeof s);
        std::memcpy(p->periodListenerPos, l, sizeof l);
        place_images(p, s, l);
    }

    // Runs of samples inside one block: each image's line is written and
    // read in turn, as the images do not interact.
    for (int n = 0; n < ks;) {
        // With ksmps = 100 and N = 128 the second call is split into runs of 28 and 72, the block
        // being filtered between them.
        const int run = std::min(ks - n, N - p->blockCounter);
        std::memcpy(p->inBlock + p->blockCounter, p->in + n, sizeof(float) * run);
        MYFLT *outL = p->outL + n, *outR = p->outR + n;
        std::fill(outL, outL + run, 0.0f);
        std::fill(outR, outR + run, 0.0f);
        for (int m = 0; m < p->imageCount; m++) {
            const int b = p->lineBase[m];
            const float d = p->delaySamples[m], g = p->imageGain[m];
            const float *feedL = p->outBlockL + static_cast<int64_t>(m) * N + p->blockCounter;
            const float *feedR = p->outBlockR + static_cast<int64_t>(m) * N + p->blockCounter;
            float *lineL = p->delayL + b, *lineR = p->delayR + b;
            // The read point w - d as a whole offset and a fraction, exact
            // however long the line.
            const int whole = static_cast<int>(d);
            const float part = d - static_cast<float>(whole);
            // A delay of 2.25 gives back = 3 and fr = 0.75: a quarter of the sample 3 back plus
            // three quarters of the one 2 back.
            const int back = part == 0.0f ? whole : whole + 1;
            const float fr = part == 0.0f ? 0.0f : 1.0f - part;
            int w = p->writePos[m];
            for (int t = 0; t < run; t++) {
                int r = w - back;
                if (r < 0)
                    r += L;
                // Written before reading, because with a delay under one sample the read below
                // touches this very slot.
                lineL[w] = g * feedL[t];
                lineR[w] = g * feedR[t];
                const int r2 = r + 1 < L ? r + 1 : 0;
                outL[t] += lineL[r] + (lineL[r2] - lineL[r]) * fr;
                outR[t] += lineR[r] + (lineR[r2] - lineR[r]) * fr;
                w = w + 1 < L ? w + 1 : 0;
            }
            p->writePos[m] = w;
        }
        n += run;
        p->blockCounter += run;
        // Held at N + 2 so it cannot overflow in a long performance; what matters is whether it is
        // above N.
        p->startCount = std::min(p->startCount + run, N + 2);
        if (p->blockCounter == N) {
            block_step(q, p, rotation);
            p->blockCounter = 0;
            // Updated after block_step, which needs the previous block's values to detect
            // movement.
            std::memcpy(p->blockSourcePos, p->periodSourcePos, sizeof s);
            std::memcpy(p->blockListenerPos, p->periodListenerPos, sizeof l);
            p->blockHeadRotation = rotation;
        }
    }
    return 0;
}

// The type strings follow the pointer order in HrtfEarlyState: five outputs, then the input, six
// coordinates, two file names and the options. A change to one needs the same change in the other.
OpcodeEntry hrtfearly_rows[] = {
    quarel::opcode_row("hrtfearly", sizeof(HrtfEarlyState), quarel::kInitAudio, "aaiii",
                       "axxxxxxSSioopoOoooooooooooooooooo", hrtfearly_init, nullptr,
                       hrtfearly_process),
};

}  // namespace

long hrtfearly_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(hrtfearly_rows, rows);
}
