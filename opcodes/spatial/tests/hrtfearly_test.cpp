// Binaural early reflections on generated flat data files (every measured
// response a unit impulse): room set-up and its replaced arguments, arrival
// times and surface shaping of the image sources, crossfade warnings, the
// surface filters alone, and refused files and rooms.
#include "opcodes/spatial/tests/hrtf_files.h"
#include "opcodes/spatial/hrtf_data.h"
#include "opcodes/spatial/hrtfearly.h"
#include "engine/core/options.h"
#include "engine/core/subsystems.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace spatialtest;
namespace hr = quarel::hrtf;
using quarel::HrtfEarlyState;

// Checks binaural early reflections by computing the expected sound separately, from image
// positions, travel times and surface filters, and comparing it sample by sample. Flat data files
// make a head response a unit impulse, so what remains is delay, distance gain and surface
// shaping. Early holds an opcode with a full argument list; a test changes arguments by position,
// calls init(), and then renders or reads the opcode's state. Position and rotation can also be
// changed between renders. Two tests call the surface filters directly, and the last one goes
// through a compiled orchestra.
constexpr int kKs = 16;
constexpr float kScale = 38000.0f / 44100.0f;  // the data-rate scale at 44100

// The registry as compilation leaves it: the main table in front.
struct HrtfEnv : Env {
    // Puts the main opcode list ahead of the rows Env registered. The old table's size must be
    // read before its pointers are cleared, the hash buckets restart from zero with the new order,
    // and the old block is freed only once its rows have been appended again.
    HrtfEnv(int ks, double sr) : Env(ks, sr)
    {
        OpcodeEntry *old = q->opcodeEntries;
        const int n = static_cast<int>(q->opcodeEntriesEnd - old);
        q->opcodeEntries = q->opcodeEntriesEnd = nullptr;
        std::memset(q->opcodeHashBuckets, 0, 256 * sizeof(int));
        EXPECT_EQ(0, quarelAppendOpcodes(q, opcodlst_1, -1));
        EXPECT_EQ(0, quarelAppendOpcodes(q, old, n));
        std::free(old);
    }
};

// Argument positions after the audio input.
enum { kSrc = 1, kLis = 4, kPreset = 9, kFade, kRate, kOrder, kThreeD, kRotation, kSize, kMaterial = 18 };

// Keeps the environment ahead of the opcode because op is constructed from e. The five outputs are
// the left and right ear, then the low and high reverberation times and the mean free path time,
// which init() fills in.
struct Early {
    HrtfEnv e;
    Op op;
    Early(const std::string &l, const std::string &r, int ks = kKs)
        : e(ks, 44100.0), op(e, "hrtfearly", 5, args(ks, l, r))
    {
    }
    // Static because it runs in the constructor's initialiser list, before op exists. The defaults
    // put the source at (5, 5, 1.5) and the listener 3 m away at (5, 8, 1.5) in preset room 1.
    static std::vector<Arg> args(int ks, const std::string &l, const std::string &r)
    {
        std::vector<Arg> a{sig(ks)};
        for (float v : {5.0f, 5.0f, 1.5f, 5.0f, 8.0f, 1.5f})
            a.push_back(k(v));
        a.push_back(str(l));
        a.push_back(str(r));
        a.push_back(k(1));  // preset
        // Fills positions 10 to 32, up to the last of the 15 material values. Zero asks for the
        // default; the order is the exception, since 0 is a valid order that means direct sound
        // only.
        for (int i = kFade; i < kMaterial + 15; i++)
            a.push_back(k(i == kOrder ? 1.0f : 0.0f));
        return a;
    }
    // Writes into the argument the opcode reads, so a call before init() changes the set-up and a
    // call between renders moves the source, the listener or the head.
    void set(int arg, float v) { op.in[static_cast<size_t>(arg)].v[0] = v; }
    void source(float x, float y, float z) { set(kSrc, x), set(kSrc + 1, y), set(kSrc + 2, z); }
    void listener(float x, float y, float z) { set(kLis, x), set(kLis + 1, y), set(kLis + 2, z); }
    // The tests read the state only after a successful init().
    HrtfEarlyState &st() { return *static_cast<HrtfEarlyState *>(op.data()); }
};

// Eyring's time from the three absorptions of one band, in double.
double eyring(double x, double y, double z, double wall, double floor, double ceiling)
{
    // The four walls count as two equal pairs, floor and ceiling once each. The logarithms are
    // negative for absorptions between 0 and 1, and the minus sign in the return line turns the
    // time positive.
    const double loss = 2 * y * z * std::log(1 - wall) + 2 * x * z * std::log(1 - wall) +
                        x * y * std::log(1 - floor) + x * y * std::log(1 - ceiling);
    // For the 10 x 10 x 3 room at absorption 0.1 the areas add up to 320, the loss is 320 *
    // ln(0.9) = -33.7, and the time is 300 * 0.161 / 33.7 = 1.43 s.
    return x * y * z * -0.161 / loss;
}

TEST(HrtfEarlyRoom, PresetsOrdersAndReplacedArguments)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    struct Case {
        float preset, order, threeD, fade, sx, sy, sz;
        float x, y, z;
        int images, fadeBlocks, delayLength;
    } cases[] = {
        {1, 1, 0, 0, 0, 0, 0, 10, 10, 3, 5, 8, 3625},
        {1, 1, 1, 25, 0, 0, 0, 10, 10, 3, 7, 8, 0},
        {5, 0, 2, 24, 0, 0, 0, 10, 10, 3, 1, 24, 0},   // preset past 3 is 1
        {2, 2, 1, -3, 0, 0, 0, 3, 4, 3, 25, 8, 0},
        {3, 4, 1, 1, 0, 0, 0, 20, 25, 7, 129, 1, 0},
        {0.9f, 3, 0, 8.9f, 0, 0, 0, 10, 10, 4, 25, 8, 0},  // custom, sizes default
        {-1, 5, 0, 0, 1.99f, 2, 30, 10, 2, 30, 5, 8, 0},   // order 5 is 1
        {-1, -1, 1, 0, NAN, 2, 2, 10, 2, 2, 7, 8, 0},
        {0, 4, 0, 0, 12, 14, 5, 12, 14, 5, 41, 8, 0},
    };
    // The image counts follow from taking each image whose index distances add up to at most the
    // order: 1, 5, 13, 25, 41 in two dimensions and 1, 7, 25, 63, 129 in three. Fades of 0, 25 and
    // -3 become 8, while the limits 1 and 24 are kept. Custom sizes below 2 m or NaN take the
    // default, so 1.99 becomes 10 and 2 stays.
    for (const Case &c : cases) {
        Early s(l, r);
        s.set(kPreset, c.preset);
        s.set(kOrder, c.order);
        s.set(kThreeD, c.threeD);
        s.set(kFade, c.fade);
        s.set(kSize, c.sx), s.set(kSize + 1, c.sy), s.set(kSize + 2, c.sz);
        ASSERT_EQ(0, s.op.init()) << c.preset;
        HrtfEarlyState &p = s.st();
        EXPECT_EQ(c.x, p.roomX) << c.preset;
        EXPECT_EQ(c.y, p.roomY) << c.preset;
        EXPECT_EQ(c.z, p.roomZ) << c.preset;
        EXPECT_EQ(c.images, p.imageCount) << c.preset << " " << c.order;
        EXPECT_EQ(c.fadeBlocks, p.fadeBlocks) << c.fade;
        EXPECT_EQ(128, p.irLength);
        EXPECT_EQ(c.fadeBlocks * 128, p.fadeLength);
        // A zero in the table leaves the length unchecked. The 3625 of the first case agrees with
        // twice the floor diagonal: 2 * 14.142 / 344 * 44100 = 3625.98, cut to a whole number.
        if (c.delayLength)
            EXPECT_EQ(c.delayLength, p.delayLength);
        // Default materials: the room outputs from the room alone.
        EXPECT_NEAR(eyring(c.x, c.y, c.z, 0.1, 0.1, 0.1), s.op.out[2][0], 1e-4) << c.preset;
        EXPECT_NEAR(eyring(c.x, c.y, c.z, 0.3, 0.6, 0.2), s.op.out[3][0], 1e-4) << c.preset;
        const double surface = 2 * (c.y * c.z + c.x * c.z + c.x * c.y);
        // 4V / S is the mean free path in metres; dividing by the speed of sound, 344 m/s, makes
        // it a time. For the default room it is 1200 / (344 * 320) = 0.0109 s.
        EXPECT_NEAR(4 * c.x * c.y * c.z / (344 * surface), s.op.out[4][0], 1e-6);
    }
    // The default room's figures.
    Early s(l, r);
    ASSERT_EQ(0, s.op.init());
    // Fixed numbers, so that a mistake shared by the opcode and eyring() would still show up.
    EXPECT_NEAR(1.43, s.op.out[2][0], 0.005);
    EXPECT_NEAR(0.308, s.op.out[3][0], 0.001);
    EXPECT_NEAR(0.0109, s.op.out[4][0], 0.0001);
}

TEST(HrtfEarlyRoom, MaterialsAndDataRates)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    const std::string l96 = d.flat("l96.dat", 256), r96 = d.flat("r96.dat", 256);
    // Custom room: each material argument kept when valid, else its default.
    const float given[15] = {0.5f, 0.2f, 2.0f, 10.0f, 0.0f,   // walls: 10 and 0 replaced
                             1.0f, 0.3f, 0.5f, 0.5f, 9.9f,    // floor: absorption 1 replaced
                             0.4f, -1, NAN, 0.1f, 5.0f};      // ceiling
    // The arguments give the high absorption first, the struct the low one: walls 0.5, 0.2 arrive
    // as {0.2, 0.5}. Each value is judged alone, so a bad one takes its own default and leaves its
    // neighbours as given.
    const quarel::HrtfMaterial expect[3] = {{0.2f, 0.5f, {2.0f, 0.95f, 0.9f}},
                                            {0.3f, 0.6f, {0.5f, 0.5f, 9.9f}},
                                            {0.1f, 0.4f, {1.0f, 0.1f, 5.0f}}};
    // Preset 0 is the custom room and uses the given materials. Preset 1 must ignore the same
    // arguments and keep the defaults.
    for (float preset : {0.0f, 1.0f}) {
        Early s(l, r);
        s.set(kPreset, preset);
        for (int i = 0; i < 15; i++)
            s.set(kMaterial + i, given[i]);
        ASSERT_EQ(0, s.op.init());
        const quarel::HrtfMaterial *got[3] = {&s.st().walls, &s.st().floor, &s.st().ceiling};
        const quarel::HrtfMaterial defaults[3] = {{0.1f, 0.3f, {0.75f, 0.95f, 0.9f}},
                                                  {0.1f, 0.6f, {0.95f, 0.6f, 0.35f}},
                                                  {0.1f, 0.2f, {1.0f, 1.0f, 1.0f}}};
        for (int m = 0; m < 3; m++) {
            const quarel::HrtfMaterial &want = preset == 0 ? expect[m] : defaults[m];
            EXPECT_EQ(want.absorptionLow, got[m]->absorptionLow) << m;
            EXPECT_EQ(want.absorptionHigh, got[m]->absorptionHigh) << m;
            for (int b = 0; b < 3; b++)
                EXPECT_EQ(want.gain[b], got[m]->gain[b]) << m << " " << b;
        }
        // The times are computed from the materials the opcode settled on, so a replaced value has
        // to reach the room outputs as well as the state.
        const float x = s.st().roomX, y = s.st().roomY, z = s.st().roomZ;
        EXPECT_NEAR(eyring(x, y, z, got[0]->absorptionLow, got[1]->absorptionLow,
                           got[2]->absorptionLow),
                    s.op.out[2][0], 1e-4);
        EXPECT_NEAR(eyring(x, y, z, got[0]->absorptionHigh, got[1]->absorptionHigh,
                           got[2]->absorptionHigh),
                    s.op.out[3][0], 1e-4);
    }
    struct Rate {
        float arg;
        bool big;
        int N;
    } rates[] = {{0, false, 128}, {22050, false, 128}, {48000, false, 128}, {96000, true, 256}};
    // 22050 is not a supported rate and becomes 44100, without a warning because it then matches
    // the orchestra. 48000 shares the 128-sample record size with 44100, while 96000 needs the
    // files with 256 floats per record.
    for (const Rate &c : rates) {
        Early s(c.big ? l96 : l, c.big ? r96 : r);
        s.set(kRate, c.arg);
        ASSERT_EQ(0, s.op.init()) << c.arg;
        EXPECT_EQ(c.N, s.st().irLength);
        EXPECT_EQ(c.arg == 0 || c.arg == 22050 ? 44100.0f : c.arg, s.st().dataRate);
        EXPECT_EQ(c.arg == 0 || c.arg == 22050 ? 0u : 1u,
                  s.e.count_messages("Orchestra SR not compatible with HRTF processing SR of"));
    }
}

// Expected arrival of a unit impulse: h (N samples) scaled by g, delayed
// by the fractional `delay`, into y.
void add_arrival(std::vector<double> &y, const std::vector<float> &h, double g, float delay)
{
    // Splits the delay into whole samples and a fraction, and shares each value between two
    // neighbours by linear interpolation. A delay of 512.25 puts three quarters at 512 and one
    // quarter at 513. The second write reaches one sample beyond the response, and at() throws if
    // y is too short for it.
    const int q = static_cast<int>(delay);
    const double f = delay - static_cast<float>(q);
    for (size_t t = 0; t < h.size(); t++) {
        y.at(static_cast<size_t>(q) + t) += g * h[t] * (1 - f);
        y.at(static_cast<size_t>(q) + t + 1) += g * h[t] * f;
    }
}

float travel(const float *a, const float *b)
{
    // Kept in single precision: the result becomes a delay of hundreds or thousands of samples
    // whose fraction sets the interpolation.
    float d2 = 0;
    for (int i = 0; i < 3; i++)
        d2 += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(d2);
}

TEST(HrtfEarlyAudio, DirectSoundAfterOneBlockPlusItsTravelTime)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    struct Case {
        int ks;
        float src[3], lis[3];
        float size[3];
    } cases[] = {
        {16, {5, 5, 1.5f}, {5, 8.44f, 1.5f}, {0, 0, 0}},
        {100, {2, 3, 1}, {7.5f, 6, 2}, {0, 0, 0}},      // blocks end inside periods
        {10, {4, 4, 1}, {4, 4, 1}, {0, 0, 0}},          // same place: gain 1, no delay
        {16, {0.3f, 9, 0.5f}, {-5, 20, 7}, {0, 0, 0}},  // listener clamped into the room
        // Two dimensions in a tall room: the height makes the direct path
        // longer than the diagonal the room model sizes from.
        {64, {0.1f, 0.1f, 0.1f}, {1.9f, 1.9f, 19.9f}, {2, 2, 20}},
    };
    for (const Case &c : cases) {
        Early s(l, r, c.ks);
        s.set(kOrder, 0);
        // A size of 0 keeps the preset room; otherwise preset -1 selects a custom one. Three
        // dimensions stay off in these cases, yet the direct path still counts height: in the tall
        // room it is about 19.96 m, against a floor diagonal of 2.83 m.
        if (c.size[0] != 0) {
            s.set(kPreset, -1);
            for (int i = 0; i < 3; i++)
                s.set(kSize + i, c.size[i]);
        }
        s.source(c.src[0], c.src[1], c.src[2]);
        s.listener(c.lis[0], c.lis[1], c.lis[2]);
        ASSERT_EQ(0, s.op.init());
        const float room[3] = {s.st().roomX, s.st().roomY, s.st().roomZ};
        float lis[3];
        // Positions stay at least 0.1 m from the surfaces, so (-5, 20, 7) in the 10 x 10 x 3 room
        // becomes (0.1, 9.9, 2.9).
        for (int i = 0; i < 3; i++)
            lis[i] = std::fmax(std::fmin(c.lis[i], room[i] - 0.1f), 0.1f);
        const float dist = travel(c.src, lis);
        const float delay = dist / 344.0f * 44100.0f;
        const int total = static_cast<int>(delay) + 128 + 256;
        // Rounds up to whole periods while leaving room for the block delay, the travel time and a
        // margin.
        auto out = s.op.run_all((total / c.ks + 1) * c.ks, filtertest::impulse);
        std::vector<double> want(out[0].size() + 2, 0.0);
        // The gain falls as 0.45 / distance and stops rising at 0.45 m, so a source on top of the
        // listener has gain 1 and no division by zero. The vector is two samples longer than the
        // output because interpolation writes one sample past the arrival.
        add_arrival(want, std::vector<float>{1.0f}, kScale * 0.45 / std::fmax(dist, 0.45), 128 + delay);
        for (int ear = 0; ear < 2; ear++)
            for (size_t i = 0; i < out[ear].size(); i++)
                ASSERT_NEAR(want[i], out[ear][i], 1e-6) << c.ks << " ear " << ear << " at " << i;
    }
}

// A response shaped by `times` reflections on a material.
void reflect(std::vector<float> &h, const quarel::HrtfMaterial &m, int times)
{
    const int N = static_cast<int>(h.size());
    const float bands[3] = {250, 1000, 4000};
    for (int t = 0; t < times; t++) {
        // The states restart from zero for each reflection, since a reflection filters the whole
        // stored response anew instead of continuing a stream.
        float s = 0;
        // The high absorption is passed before the low one, the reverse of their order in the
        // struct.
        filter(h.data(), m.absorptionHigh, m.absorptionLow, &s, N, 44100.0f);
        for (int b = 0; b < 3; b++) {
            float st[2] = {0, 0};
            // A bandwidth is the centre frequency over 0.2666667: 937.5, 3750 and 15000 Hz for the
            // three bands.
            band(h.data(), bands[b], bands[b] / 0.2666667f, m.gain[b], st, N, 44100.0f);
        }
    }
}

TEST(HrtfEarlyAudio, EveryImageArrivesShapedByTheSurfacesItMet)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    // A large, tall room and positions whose first-order images all arrive
    // more than a block apart.
    const float room[3] = {40, 40, 12}, src[3] = {15, 18, 2}, lis[3] = {17, 21, 5};
    struct Image {
        int i, j, k;
        int walls, floors, ceilings;
    } images[] = {{0, 0, 0, 0, 0, 0}, {-1, 0, 0, 1, 0, 0}, {1, 0, 0, 1, 0, 0}, {0, -1, 0, 1, 0, 0},
                  {0, 1, 0, 1, 0, 0}, {0, 0, -1, 0, 1, 0}, {0, 0, 1, 0, 0, 1}};
    Early s(l, r, 32);
    s.set(kPreset, -1);
    s.set(kThreeD, 1);
    for (int i = 0; i < 3; i++)
        s.set(kSize + i, room[i]);
    s.source(src[0], src[1], src[2]);
    s.listener(lis[0], lis[1], lis[2]);
    ASSERT_EQ(0, s.op.init());
    ASSERT_EQ(7, s.st().imageCount);
    // 8000 samples cover the farthest image: 48.2 m away, it arrives near sample 6178 + 128 and
    // its response ends before 6450.
    auto out = s.op.run_all(32 * 250, filtertest::impulse);
    std::vector<double> want(out[0].size() + 256, 0.0);
    for (const Image &im : images) {
        float pos[3];
        const int n[3] = {im.i, im.j, im.k};
        // Even indices shift the source by whole rooms and odd ones mirror it in a wall. With room
        // 40 and source 15, index -1 gives -15 and index 1 gives 80 - 15 = 65.
        for (int a = 0; a < 3; a++)
            pos[a] = n[a] % 2 == 0 ? static_cast<float>(n[a]) * room[a] + src[a]
                                   : static_cast<float>(n[a] + 1) * room[a] - src[a];
        std::vector<float> h(128, 0.0f);
        h[0] = 1.0f;
        reflect(h, s.st().walls, im.walls);
        reflect(h, s.st().floor, im.floors);
        reflect(h, s.st().ceiling, im.ceilings);
        const float dist = travel(pos, lis);
        // No lower limit on the distance is needed here, as the nearest image is metres away.
        add_arrival(want, h, kScale * 0.45 / dist, 128 + dist / 344.0f * 44100.0f);
    }
    for (int ear = 0; ear < 2; ear++)
        for (size_t i = 0; i < out[ear].size(); i++)
            ASSERT_NEAR(want[i], out[ear][i], 1e-5) << "ear " << ear << " at " << i;
}

// Records whose every entry is `base` + position number / 1000: a unit
// impulse of that height, telling the positions and the ears apart.
std::string numbered(DataDir &d, const char *name, float base)
{
    std::vector<float> v(static_cast<size_t>(hr::kPositions) * 128);
    for (size_t i = 0; i < v.size(); i++) {
        const size_t e = i % 128;
        // Same layout as the flat files: magnitudes at the even entries and at entry 1, zero phase
        // elsewhere. The whole-number division i / 128 is the position number, so record 134 with
        // base 1 has height 1.134.
        v[i] = e % 2 == 0 || e == 1 ? base + static_cast<float>(i / 128) / 1000.0f : 0.0f;
    }
    return d.write(name, v);
}

TEST(HrtfEarlyAudio, DirectionsHeadRotationAndMirroredEars)
{
    DataDir d;
    const std::string l = numbered(d, "l.dat", 1.0f), r = numbered(d, "r.dat", 2.0f);
    // Listener at (5, 5, 1.5); the source 3 m away. +y is azimuth 0, +x 90;
    // azimuths past 180 take the mirrored record with the ears swapped.
    struct Case {
        float dx, dy, dz, rotation;
        float left, right;
    } cases[] = {
        {0, 3, 0, 0, 1.134f, 2.134f},     {0, 3, 0, 360, 1.134f, 2.134f},
        {0, 3, 0, 90, 2.152f, 1.152f},    {3, 0, 0, 0, 1.152f, 2.152f},
        {-3, 0, 0, 0, 2.152f, 1.152f},    {0, 0, 1.4f, 0, 1.367f, 2.367f},  // above
        {0, 0, -1.4f, 0, 1.0f, 2.0f},     // below: limited to -40 degrees
    };
    // The fraction of the level names the record and the whole part the file: 134 is straight
    // ahead, 152 is 18 steps of 5 degrees to the side, 367 is overhead and 0 the lowest row.
    // Turning the head by 90 puts a source in front on the left, the same result as moving it to
    // -x.
    for (const Case &c : cases) {
        Early s(l, r, 128);
        s.set(kOrder, 0);
        s.set(kRotation, c.rotation);
        s.listener(5, 5, 1.5f);
        s.source(5 + c.dx, 5 + c.dy, 1.5f + c.dz);
        ASSERT_EQ(0, s.op.init());
        const float g = kScale * 0.45f / std::sqrt(c.dx * c.dx + c.dy * c.dy + c.dz * c.dz);
        // With a steady input of 1 the settled output is the height of the impulse times the
        // distance gain. Eight blocks are enough, as the sound from 3 m arrives after about 128 +
        // 385 samples.
        auto out = s.op.run_all(128 * 8, [](int) { return 1.0; });
        EXPECT_NEAR(c.left * g, out[0].back(), 2e-4f) << c.dx << " " << c.dy << " " << c.rotation;
        EXPECT_NEAR(c.right * g, out[1].back(), 2e-4f) << c.dx << " " << c.dy << " " << c.rotation;
    }
    // Turning the head fades to the new filters over the fade length.
    Early s(l, r, 128);
    s.set(kOrder, 0);
    s.set(kFade, 2);
    s.listener(5, 5, 1.5f);
    s.source(5, 8, 1.5f);
    ASSERT_EQ(0, s.op.init());
    const float g = kScale * 0.45f / 3.0f;
    s.op.run_all(128 * 8, [](int) { return 1.0; });
    // Rotation leaves the distance alone, so delay and gain stay fixed and only the filters
    // change. The settling render before this keeps the first arrival out of the measured fade.
    s.set(kRotation, 90);
    const std::vector<MYFLT> left = s.op.run(128 * 8, [](int) { return 1.0; });
    const float from = 1.134f * g, to = 2.152f * g;
    EXPECT_NEAR(from, left.front(), 2e-4f);
    EXPECT_NEAR(to, left.back(), 2e-4f);
    size_t between = 0;
    for (size_t i = 1; i < left.size(); i++) {
        // The new level is higher, so a clean fade may not step down.
        ASSERT_GE(left[i], left[i - 1] - 1e-6f) << i;
        between += left[i] > from + 1e-4f && left[i] < to - 1e-4f;
    }
    // Counts samples strictly between the two levels: two blocks of 128 are 256. The tolerance
    // allows for the ends of the ramp, which fall inside the 1e-4 margins.
    EXPECT_NEAR(256.0, static_cast<double>(between), 3.0);  // two blocks
}

TEST(HrtfEarlyAudio, CrossfadeWarningsGoToStandardOutputUnlessSoundDoes)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    // The source circles the listener, a new nearest position every block:
    // fades of 24 blocks overlap, fades of 1 block never do.
    struct Case {
        float fade;
        bool moving, soundOnStdout;
        bool warned;
    } cases[] = {{24, true, false, true}, {1, true, false, false}, {24, false, false, false},
                 {24, true, true, true}};
    for (const Case &c : cases) {
        Early s(l, r, 128);
        s.set(kOrder, 0);
        s.set(kFade, c.fade);
        // When the sound itself goes to standard output, printed text would mix with the samples,
        // so the warning has to take the message route.
        if (c.soundOnStdout)
            s.e.q->stdoutUse = QL_STDOUT_SOUND;
        ASSERT_EQ(0, s.op.init());
        testing::internal::CaptureStdout();
        float last = 0;
        for (int b = 0; b < 30; b++) {
            if (c.moving) {
                // About 20 degrees per block, enough to change the nearest position each time.
                const float a = static_cast<float>(b) * 0.35f;
                s.source(5 + 3 * std::sin(a), 5 + 3 * std::cos(a), 1.5f);
            }
            last = s.op.run(128, [](int) { return 1.0; }).back();
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        const char *text = "fades are overlapping: this could lead to noise";
        const bool inOutput = printed.find(text) != std::string::npos;
        const bool inMessages = s.e.count_messages(text) > 0;
        EXPECT_EQ(c.warned, inOutput || inMessages) << c.fade;
        // The warning must stay out of the other channel: nothing on standard output when sound
        // goes there, nothing in the messages otherwise.
        EXPECT_FALSE(c.soundOnStdout ? inOutput : inMessages);
        EXPECT_TRUE(std::isfinite(last));
        if (!c.moving)  // steady: the source's gain at the rate scale
            EXPECT_NEAR(kScale * 0.45f / 3.0f, last, 1e-5f);
    }
}

TEST(HrtfEarlyAudio, NonFinitePositionsAndRotationsStayInTheRoom)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    const float nan = std::nanf(""), inf = INFINITY;
    Early s(l, r, 32);
    s.set(kOrder, 2);
    s.set(kThreeD, 1);
    ASSERT_EQ(0, s.op.init());
    const float values[] = {nan, inf, -inf, 1e30f, -1e30f, 5.0f};
    testing::internal::CaptureStdout();  // the jumps overlap fades
    for (int b = 0; b < 36; b++) {
        // In any one block the six coordinates hold six different values, and each shifts by one
        // with the next block. 36 blocks go through the cycle six times, so a coordinate meets
        // each value again after the others have disturbed the state.
        for (int a = 0; a < 6; a++)
            s.set(kSrc + a, values[(a + b) % 6]);
        s.set(kRotation, values[b % 6]);
        auto out = s.op.run_all(64, [](int n) { return n % 7 == 0 ? 1.0 : 0.0; });
        for (const auto &ear : out)
            for (float v : ear)
                ASSERT_TRUE(std::isfinite(v)) << b;
    }
    testing::internal::GetCapturedStdout();
    for (int a = 0; a < 3; a++) {
        // A NaN would fail this comparison as well. The first values are the clamped positions the
        // opcode keeps for the period, not the raw arguments.
        EXPECT_GE(s.st().periodSourcePos[a], 0.1f);
        EXPECT_GE(s.st().periodListenerPos[a], 0.1f);
    }
}

TEST(HrtfEarlyFiles, BadFilesAndRoomsAreRefusedWithInitErrors)
{
    DataDir d;
    const std::string good = d.flat("good.dat");
    const std::string shortFile = d.flat("short.dat", 128, 1.0f, 368 * 128 - 1);
    const std::string missing = (d.dir / "missing.dat").string();
    struct Case {
        std::string l, r;
        float rate, size;
        const char *error;
    } cases[] = {
        {missing, good, 0, 0, "Cannot load left data file"},
        {good, missing, 0, 0, "Cannot load right data file"},
        {std::string(300, 'x'), good, 0, 0, "Cannot load left data file"},
        {shortFile, good, 0, 0, "short.dat"},
        {good, good, 96000, 0, "good.dat"},
        {good, good, 0, 1e6f, "hrtfearly: room of 1e+06 x 1e+06 x 1e+06 needs too much memory"},
        {good, good, 0, INFINITY, "needs too much memory"},
    };
    for (const Case &c : cases) {
        Early s(c.l, c.r);
        s.set(kRate, c.rate);
        // The oversized rooms use order 4 in three dimensions, 129 images, each with a long path,
        // so the memory needed is out of reach. The infinite size has to end in the same refusal.
        if (c.size != 0) {
            s.set(kPreset, -1);
            s.set(kOrder, 4);
            s.set(kThreeD, 1);
            for (int i = 0; i < 3; i++)
                s.set(kSize + i, c.size);
        }
        // A marker no room could produce, which shows after the failed init() that the outputs
        // were left alone.
        s.op.out[2][0] = -7.0f;
        EXPECT_NE(0, s.op.init()) << c.error;
        ASSERT_EQ(1u, s.e.errors.size()) << c.error;
        EXPECT_NE(std::string::npos, s.e.errors[0].find(c.error)) << s.e.errors[0];
        EXPECT_EQ(-7.0f, s.op.out[2][0]);  // room outputs not written
    }
}

TEST(SurfaceFilters, AbsorptionSection)
{
    // c follows from the gain f at half the rate, f limited to 1/sqrt(2).
    struct Case {
        float high, low, f;
    } cases[] = {{0.3f, 0.1f, 0.70710677f}, {0.5f, 0.5f, 0.70710677f}, {0.9f, 0.1f, 0.2f},
                 {0.6f, 0.1f, 0.5f}};
    for (const Case &c : cases) {
        // The f column is 1 - (high - low), limited to 0.7071: 0.9 and 0.1 give 0.2, 0.6 and 0.1
        // give 0.5, while 0.3 and 0.1 would give 0.8 and hit the limit.
        const double cc = (c.f - 1.0) / (c.f + 1.0), b = c.low;
        std::vector<float> h(64, 0.0f);
        h[0] = 1.0f;
        float state = 0;
        // The call returns the first sample of the filtered block. For 0.6 and 0.1, c is -1/3 and
        // the value is 0.9 * 2/3 = 0.6.
        EXPECT_NEAR((1 - b) * (1 + cc), filter(h.data(), c.high, c.low, &state, 64, 44100.0f), 1e-5);
        double y = 0;
        for (int n = 0; n < 64; n++) {
            // After the first sample the response decays by the fixed factor -(1 - b) * c, 0.3 in
            // the same example: 0.6, 0.18, 0.054.
            y = n == 0 ? (1 - b) * (1 + cc) : -(1 - b) * cc * y;
            ASSERT_NEAR(y, h[static_cast<size_t>(n)], 1e-5) << c.high << " " << c.low << " at " << n;
        }
        // The state carries the last output, which is what lets the next block continue without a
        // break.
        EXPECT_EQ(h[63], state);
    }
    // The rate only rounds: the design's two conversions cancel.
    std::vector<float> a(8, 1.0f), b(8, 1.0f);
    float s1 = 0, s2 = 0;
    filter(a.data(), 0.3f, 0.1f, &s1, 8, 44100.0f);
    filter(b.data(), 0.3f, 0.1f, &s2, 8, 96000.0f);
    for (size_t i = 0; i < 8; i++)
        EXPECT_NEAR(a[i], b[i], 1e-5f);
}

TEST(SurfaceFilters, PeakingSectionGains)
{
    // Steady-state gain of a sine through the section, block by block.
    auto gain = [](float fc, float bw, float K, double hz) {
        // Lives outside the inner callback, so the filter memory carries over between its blocks
        // and the sine passes as one continuous signal.
        float state[2] = {0, 0};
        return filtertest::sine_gain(44100.0, hz, [&](int n, auto &&x) {
            std::vector<MYFLT> y(static_cast<size_t>(n));
            for (int i = 0; i < n; i++)
                y[static_cast<size_t>(i)] = static_cast<MYFLT>(x(i));
            // Splits the signal into blocks of 128 as the opcode does, with a shorter last one
            // when n is not a multiple.
            for (int at = 0; at < n; at += 128)
                band(y.data() + at, fc, bw, K, state, std::min(128, n - at), 44100.0f);
            return y;
        });
    };
    // At its centre frequency a section has gain K, and far away it has gain 1: the 250 Hz section
    // leaves 15 kHz almost untouched.
    struct Case {
        float fc, K;
        double hz, want, tol;
    } cases[] = {
        {4000, 0.35f, 4000, 0.35, 0.005}, {1000, 2.0f, 1000, 2.0, 0.01},
        {250, 0.75f, 250, 0.75, 0.005},   {250, 0.75f, 15000, 1.0, 0.02},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(c.want, gain(c.fc, c.fc / 0.2666667f, c.K, c.hz), c.tol) << c.fc << " " << c.hz;
    // Gain 1 passes the block unchanged, whatever the allpass does.
    std::vector<float> x(128), y;
    for (size_t i = 0; i < x.size(); i++)
        x[i] = std::sin(0.3f * static_cast<float>(i)) + (i % 5 == 0 ? 0.5f : 0.0f);
    y = x;
    float st[2] = {0, 0};
    band(y.data(), 1000, 3750, 1.0f, st, 128, 44100.0f);
    for (size_t i = 0; i < x.size(); i++)
        ASSERT_NEAR(x[i], y[i], 1e-6f) << i;
}

TEST(HrtfEarlyOrchestra, RendersTheDirectSoundAndRoomFigures)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    // The arguments after the file names are preset 1, a fade of 8 blocks, rate 44100 and order 0,
    // which leaves only the direct sound. The source is 3.44 m away, and 3.44 / 344 is exactly
    // 0.01 s, 441 samples.
    const std::string orc = header(2) +
                            "instr 1\n"
                            "a1 mpulse 1, 10\n"
                            "aL, aR, ilow, ihigh, imfp hrtfearly a1, 5, 5, 1.5, 5, 8.44, 1.5, \"" +
                            l + "\", \"" + r +
                            "\", 1, 8, 44100, 0\n"
                            "prints \"room %.3f %.3f %.4f\\n\", ilow, ihigh, imfp\n"
                            "outs aL, aR\n"
                            "endin\n";
    MultiRender run(orc, "i1 0 1\n");
    ASSERT_EQ(0, run.compileResult) << run.messages;
    EXPECT_NE(std::string::npos, run.messages.find("room 1.433 0.308 0.0109")) << run.messages;
    // The impulse at sample 0 arrives after one block and 441 samples.
    double before = 0, around = 0;
    // Frames are addressed as period and sample within it, ten samples to a period. Up to 560
    // nothing may sound, as the arrival is due at 128 + 441 = 569.
    for (size_t i = 0; i < 560; i++)
        before += std::fabs(run.at(i / 10, 0, static_cast<int>(i % 10)));
    // Adds up three samples around 569, because rounding in the delay can split the impulse
    // between neighbours while their sum keeps the gain.
    for (size_t i = 568; i < 571; i++)
        around += run.at(i / 10, 0, static_cast<int>(i % 10));
    EXPECT_EQ(0.0, before);
    EXPECT_NEAR(kScale * 0.45 / 3.44, around, 1e-4);
}

}  // namespace
