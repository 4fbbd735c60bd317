// Headphone spatialisers on generated data files: the position grid and
// its mirroring, block latencies and interaural delays with flat spectra,
// crossfades, and the refusal of bad data files.
#include "opcodes/spatial/tests/hrtf_files.h"
#include "opcodes/spatial/hrtf_data.h"
#include "engine/core/subsystems.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Runs the headphone opcodes on generated data whose answers can be worked out by hand, and checks
// the position grid beneath them directly. With flat spectra a head response shrinks to a single
// impulse, so the sample where an input impulse comes out shows latency and interaural delay, and
// its height shows the gain. An opcode test makes a DataDir, writes its files, builds the opcode
// in an HrtfEnv, calls init() and only then renders. The DataDir has to outlive init(), because
// its destructor deletes the files.
constexpr int kKs = 16;
constexpr float kGain = 38000.0f / 44100.0f;  // the data-rate scale at 44100

// Compares magnitudes, so a negative impulse counts as well. On a tie std::max_element keeps the
// earliest index, and an all-zero or empty vector gives 0.
size_t peak(const std::vector<MYFLT> &v)
{
    return static_cast<size_t>(std::max_element(v.begin(), v.end(), [](float a, float b) {
                                   return std::fabs(a) < std::fabs(b);
                               }) - v.begin());
}

TEST(HrtfGrid, LookupWrapsClampsAndMirrors)
{
    // Elevation 90 and above: the single top position on both rows.
    for (float el : {90.0f, 120.0f}) {
        // 120 is clamped to 90, so both passes land on row 13. That row holds one position, so
        // azimuth 33 has no influence, and fe is 0 because there is no higher row to blend with.
        hr::Lookup l = hr::lookup(hr::wrap_azimuth(33.0f), hr::clamp_elevation(el));
        EXPECT_EQ(13, l.L);
        EXPECT_EQ(13, l.U);
        EXPECT_EQ(0.0f, l.fe);
        EXPECT_EQ(367, hr::position(l.U, l.iU).number);
    }
    // Rows are 10 degrees apart from -40, so 85 lies between row 12 (80 degrees) and the top row.
    // The top row has a single position, hence both upper indices must be 0 whatever the azimuth.
    hr::Lookup top = hr::lookup(200.0f, 85.0f);
    EXPECT_EQ(12, top.L);
    EXPECT_EQ(0, top.iU);
    EXPECT_EQ(0, top.jU);

    // The result range is half open: 360 becomes 0, not 360. 720.5 needs two turns taken off, and
    // -90 needs one added.
    struct Wrap {
        float in, out;
    } wraps[] = {{-90.0f, 270.0f}, {360.0f, 0.0f}, {720.5f, 0.5f}, {359.0f, 359.0f}};
    for (const Wrap &w : wraps)
        EXPECT_NEAR(w.out, hr::wrap_azimuth(w.in), 1e-4f) << w.in;

    // -90 is index 54 of a 72-azimuth row: stored index 18, ears swapped.
    hr::Lookup side = hr::lookup(hr::wrap_azimuth(-90.0f), 0.0f);
    EXPECT_EQ(54, side.iL);
    hr::Position p = hr::position(side.L, side.iL);
    EXPECT_EQ(hr::kFirst[4] + 18, p.number);
    EXPECT_TRUE(p.swapped);

    // The 45-azimuth row at 180 degrees lies between index 22 and its mirror.
    hr::Lookup back = hr::lookup(180.0f, 50.0f);
    // Row 9 is elevation 50. Its 45 azimuths are 8 degrees apart, so 180 / 8 = 22.5 falls between
    // indices 22 and 23; 45 - 22 = 23 makes them mirror images that share one record and differ
    // only in which ear reads which half.
    EXPECT_EQ(9, back.L);
    EXPECT_EQ(22, back.iL);
    EXPECT_EQ(23, back.jL);
    hr::Position a = hr::position(9, 22), b = hr::position(9, 23);
    EXPECT_EQ(a.number, b.number);
    EXPECT_NE(a.swapped, b.swapped);
}

TEST(HrtfGrid, PositionCountsAndMedianPlane)
{
    // A row of n azimuths stores n / 2 + 1 records, and the other directions reuse them mirrored.
    // The totals confirm each other: 26 directions are their own mirror image, the remaining 710 -
    // 26 = 684 form 342 pairs, and 342 + 26 = 368 stored records.
    int total = 0, alone = 0, stored = 0;
    for (int r = 0; r < hr::kRows; r++) {
        const int n = hr::kAzimuths[r];
        total += n;
        stored += n / 2 + 1;
        for (int i = 0; i < n; i++) {
            hr::Position p = hr::position(r, i);
            ASSERT_GE(p.number, hr::kFirst[r]);
            ASSERT_LT(p.number, hr::kPositions);
            // The modulo sends index 0 to itself instead of to n, one past the row. Self-mirrored
            // directions are index 0 of each row and, where n is even, index n / 2 as well; the
            // row of 45 has only index 0.
            const int twin = (n - i) % n;
            if (twin == i)
                alone++;
            else
                EXPECT_EQ(p.number, hr::position(r, twin).number) << r << " " << i;
        }
    }
    EXPECT_EQ(710, total);
    EXPECT_EQ(hr::kPositions, stored);
    EXPECT_EQ(26, alone);
}

TEST(HrtfGrid, NonFiniteInputsStayOnTheGrid)
{
    const float nan = std::nanf(""), inf = INFINITY;
    for (float az : {nan, inf, -inf, 1e30f, -1e30f})
        for (float el : {nan, inf, -inf, 0.0f}) {
            // NaN, infinities and values far beyond a turn have to come out as ordinary angles
            // here, since lookup() and nearest() turn them into table indices.
            const float a = hr::wrap_azimuth(az), e = hr::clamp_elevation(el);
            // A NaN result fails these comparisons too, so no separate isnan check is needed.
            ASSERT_TRUE(a >= 0.0f && a < 360.0f) << az;
            ASSERT_TRUE(e >= -40.0f && e <= 90.0f) << el;
            hr::Lookup l = hr::lookup(a, e);
            EXPECT_LT(l.iL, hr::kAzimuths[l.L]);
            EXPECT_LT(l.iU, hr::kAzimuths[l.U]);
            EXPECT_LT(hr::nearest(a, e).number, hr::kPositions);
        }
}

// The registry as compilation leaves it: the main table in front, so the
// first module row (hrtfmove) is findable like the rest.
struct HrtfEnv : Env {
    // Rebuilds the opcode table in a new order: the main list first, then the rows Env had
    // registered. The row count is taken before the pointers are cleared, and the buckets are
    // zeroed with them so that hashing starts afresh for the new order. The old block may be freed
    // only after the second append has read from it.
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

// The environment is declared before the opcode because members are built in that order and op is
// constructed from e. Both use the 16-sample period, so one 128-sample block spans eight periods.
struct Spatialiser {
    HrtfEnv e{kKs, 44100.0};
    Op op;
    Spatialiser(const char *name, std::vector<Arg> args) : op(e, name, 2, std::move(args)) {}
};

// Positions matter to the tests that write arguments directly: azimuth is in[1], the fade length
// in[6] and the data rate in[7]. A zero for fade or rate asks for the default.
std::vector<Arg> move_args(const std::string &l, const std::string &r, float az, float el,
                           float mode = 0, float fade = 0, float rate = 0)
{
    return {sig(kKs), k(az), k(el), str(l), str(r), k(mode), k(fade), k(rate)};
}

TEST(Hrtfmove, ImpulseArrivesOneBlockLateAtTheRateScale)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    for (float mode : {0.0f, 1.0f}) {
        // Straight ahead both ears have the same delay, so modes 0 and 1 must give the same
        // picture: exact silence for one 128-sample block, then the impulse scaled by 38000 /
        // 44100, about 0.862.
        Spatialiser s("hrtfmove", move_args(l, r, 0.0f, 0.0f, mode));
        ASSERT_EQ(0, s.op.init());
        auto out = s.op.run_all(512, filtertest::impulse);
        for (int ear = 0; ear < 2; ear++) {
            for (size_t i = 0; i < 128; i++)
                ASSERT_EQ(0.0f, out[ear][i]) << i;
            EXPECT_EQ(128u, peak(out[ear])) << mode;
            EXPECT_NEAR(kGain, out[ear][128], 1e-4f);
        }
    }
}

TEST(Hrtfmove, MinimumPhaseDelaysTheFarEar)
{
    // At azimuth 90 the source is on the right, so the left ear hears it 31 samples later, at 159
    // instead of 128; 31 / 44100 is about 0.7 ms. At 270 the ears trade places, and at 0 and 180
    // neither ear is favoured.
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    struct Case {
        float az;
        size_t left, right;
    } cases[] = {{90.0f, 128 + 31, 128}, {270.0f, 128, 128 + 31}, {0.0f, 128, 128}, {180.0f, 128, 128}};
    for (const Case &c : cases) {
        // A mode of 1.7 checks that the argument need not be a whole number to select this mode.
        Spatialiser s("hrtfmove", move_args(l, r, c.az, 0.0f, 1.7f));
        ASSERT_EQ(0, s.op.init());
        auto out = s.op.run_all(512, filtertest::impulse);
        EXPECT_EQ(c.left, peak(out[0])) << c.az;
        EXPECT_EQ(c.right, peak(out[1])) << c.az;
    }
}

TEST(Hrtfmove, CrossfadesAndTheirOverlapWarning)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    // Steady source: never a crossfade, the input passes at the rate scale.
    // Moving a nearest position every block with 24-block fades overlaps.
    for (bool moving : {false, true}) {
        Spatialiser s("hrtfmove", move_args(l, r, 0.0f, 0.0f, 0, 24));
        ASSERT_EQ(0, s.op.init());
        float last = 0;
        // Each turn renders one block. The moving source advances 10 degrees per block, so a new
        // fade is due long before a 24-block one has finished.
        for (int b = 0; b < 40; b++) {
            if (moving)
                s.op.in[1].v[0] = static_cast<float>(b * 10);
            auto out = s.op.run(128, [](int) { return 1.0; });
            last = out.back();
        }
        // The warning may be printed more than once, so min() reduces the count to whether it
        // appeared.
        EXPECT_EQ(moving ? 1u : 0u, std::min<size_t>(1, s.e.count_messages("fades are overlapping")));
        if (!moving)
            EXPECT_NEAR(kGain, last, 1e-3f);
        EXPECT_TRUE(std::isfinite(last));
    }
}

// A fade length outside 1 .. 24 blocks, however far or NaN, is the default.
TEST(Hrtfmove, FadeOutsideItsRangeIsTheDefault)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    // Renders 20 blocks of a moving source so that the fade length really shapes the samples. A
    // render starts from a new environment, which lets whole outputs be compared for exact
    // equality with the one made at fade 0.
    auto render = [&](float fade) {
        Spatialiser s("hrtfmove", move_args(l, r, 0.0f, 0.0f, 0, fade));
        EXPECT_EQ(0, s.op.init());
        std::vector<MYFLT> all;
        for (int b = 0; b < 20; b++) {
            s.op.in[1].v[0] = static_cast<float>(b * 10);
            auto out = s.op.run(128, [](int) { return 1.0; });
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    };
    const std::vector<MYFLT> expected = render(0.0f);
    for (float fade : {std::nanf(""), INFINITY, -INFINITY, 1e30f, -1e30f, 25.0f})
        EXPECT_EQ(expected, render(fade)) << fade;
}

TEST(Hrtfstat, LagsABlockAndHalf)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    Spatialiser s("hrtfstat", {sig(kKs), k(0.0f), k(0.0f), str(l), str(r), k(0), k(0)});
    ASSERT_EQ(0, s.op.init());
    auto out = s.op.run_all(512, filtertest::impulse);
    for (int ear = 0; ear < 2; ear++) {
        // Half a block more than hrtfmove: the impulse sits at 128 + 64 = 192, with the same rate
        // scale.
        EXPECT_EQ(128u + 64u, peak(out[ear]));
        EXPECT_NEAR(kGain, out[ear][192], 1e-4f);
    }
}

TEST(Hrtfstat, SideSourceLeadsInTheNearEar)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    Spatialiser s("hrtfstat", {sig(kKs), k(90.0f), k(0.0f), str(l), str(r), k(0), k(0)});
    ASSERT_EQ(0, s.op.init());
    auto out = s.op.run_all(512, filtertest::impulse);
    // The right ear's response starts before the left ear's.
    EXPECT_LT(peak(out[1]), peak(out[0]));
}

TEST(Hrtfmove2, SteadyGainAfterTheFramesFill)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    // An overlap of 0 stands for the default of 4. The values 2 and 16 cover hops of 64 and 8
    // samples.
    for (float overlap : {0.0f, 2.0f, 16.0f}) {
        Spatialiser s("hrtfmove2", {sig(kKs), k(0.0f), k(0.0f), str(l), str(r), k(overlap), k(0), k(0)});
        ASSERT_EQ(0, s.op.init());
        auto out = s.op.run_all(1024, [](int) { return 1.0; });
        const int O = overlap == 0.0f ? 4 : static_cast<int>(overlap);
        // Overlapped squared windows over O / 2.
        const int N = 128, H = N / O;
        // Starting at 512 leaves four whole 128-sample frames for the overlaps to fill. The step
        // of 37 shares no factor with 128, so the samples tested fall at different points of the
        // window.
        for (size_t i = 512; i < 1024; i += 37) {
            double expect = 0;
            for (int j = 0; j < O; j++) {
                // Frame j is j hops ahead of frame 0, so this is the point of its window that
                // covers sample i. The window applies twice, hence w * w. With overlap 4 the sum
                // is close to 1.5 and the result close to 0.75; with overlap 2 it swings between
                // about 0.5 and 1.
                const int n = static_cast<int>((i + static_cast<size_t>(j * H)) % N);
                const double w = 0.5 - 0.5 * std::cos(n * 2 * M_PI / (N - 1));
                expect += w * w;
            }
            expect /= O * 0.5;
            EXPECT_NEAR(expect, out[0][i], 0.02) << overlap << " at " << i;
            EXPECT_NEAR(out[0][i], out[1][i], 1e-5);
        }
    }
}

TEST(HrtfFiles, BadFilesAreRefusedWithInitErrors)
{
    DataDir d;
    const std::string good = d.flat("good.dat");
    // One float less than the 368 * 128 a 44100 or 48000 file needs, so the size check has to be
    // exact.
    const std::string shortFile = d.flat("short.dat", 128, 1.0f, 368 * 128 - 1);
    const std::string missing = (d.dir / "missing.dat").string();
    const std::string longName = std::string(300, 'x');
    struct Case {
        std::string l, r;
        float rate;
        const char *error;
    } cases[] = {
        {missing, good, 0, "Cannot load left data file"},
        {good, missing, 0, "Cannot load right data file"},
        {longName, good, 0, "Cannot load left data file"},
        {shortFile, good, 0, "short.dat"},
        {good, shortFile, 48000, "short.dat"},
        {good, good, 96000, "good.dat"},
    };
    // The last case pairs files of the 128-float size with rate 96000, whose records are longer,
    // so a well-formed file is still refused for the rate it is used at.
    for (const char *name : {"hrtfmove", "hrtfstat", "hrtfmove2"})
        for (const Case &c : cases) {
            Spatialiser s(name, move_args(c.l, c.r, 0, 0, 0, 0, c.rate));
            // The opcodes keep the rate at different positions, in[6] for hrtfstat and in[7] for
            // the other two. Writing both lets one argument list serve the three.
            s.op.in[6].v[0] = c.rate;  // hrtfstat's rate
            s.op.in[7].v[0] = c.rate;
            EXPECT_NE(0, s.op.init()) << name << " " << c.error;
            ASSERT_EQ(1u, s.e.errors.size()) << name;
            EXPECT_NE(std::string::npos, s.e.errors[0].find(c.error)) << s.e.errors[0];
        }
}

TEST(HrtfFiles, RefusedFileIsNotCachedAndGoodOnesAreShared)
{
    DataDir d;
    const std::string good = d.flat("good.dat");
    // Only 100 floats are written, so the first init() fails. The same path is later overwritten
    // with a full file, and the second init() succeeds only if nothing of the failed attempt was
    // kept.
    const std::string path = d.flat("late.dat", 128, 1.0f, 100);
    HrtfEnv e{kKs, 44100.0};
    Op first(e, "hrtfstat", 2, {sig(kKs), k(0), k(0), str(path), str(good), k(0), k(0)});
    EXPECT_NE(0, first.init());
    d.flat("late.dat");  // now the right size
    Op second(e, "hrtfstat", 2, {sig(kKs), k(0), k(0), str(path), str(good), k(0), k(0)});
    EXPECT_EQ(0, second.init());
    Op third(e, "hrtfmove", 2, move_args(path, good, 0, 0));
    EXPECT_EQ(0, third.init());
    // The second and third opcodes share one environment and name the same path, so a single load
    // message shows that the data was reused, even across different opcodes. 368 * 128 * 4 =
    // 188416 bytes.
    EXPECT_EQ(1u, e.count_messages("late.dat (188416 bytes) loaded"));
}

TEST(HrtfFiles, RateWarningsAndReplacedRates)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    HrtfEnv e{kKs, 48000.0};
    // 12345 is not a supported rate and becomes 44100, which then differs from the orchestra's
    // 48000 and triggers the warning.
    Op a(e, "hrtfmove", 2, move_args(l, r, 0, 0, 0, 0, 12345));
    EXPECT_EQ(0, a.init());
    EXPECT_EQ(1u, e.count_messages("Orchestra SR not compatible with HRTF processing SR of: 44100"));
    Op b(e, "hrtfmove2", 2, {sig(kKs), k(0), k(0), str(l), str(r), k(0), k(0), k(0)});
    EXPECT_EQ(0, b.init());
    EXPECT_EQ(1u, e.count_messages("Orchestra SR not compatiblewith HRTF processing SR of: 44100"));
    Op c(e, "hrtfstat", 2, {sig(kKs), k(0), k(0), str(l), str(r), k(0), k(48000)});
    EXPECT_EQ(0, c.init());
    // Still two, from the earlier opcodes: a data rate of 48000 matches the orchestra, so hrtfstat
    // adds none.
    EXPECT_EQ(2u, e.count_messages("HRTF processing SR"));
}

// Compact file: every record's first response an impulse of 16384 at tap 0,
// the second one of 8192 at tap 5, stored big-endian.
std::string compact(DataDir &d, const char *name, size_t bytes = 188416)
{
    std::vector<unsigned char> v(bytes, 0);
    // A record is 128 pairs of 16-bit values, 512 bytes, and 188416 / 512 = 368 records. The bound
    // admits whole records only, so a shortened file ends in zeros instead of being written past
    // its end.
    for (size_t rec = 0; rec + 512 <= bytes; rec += 512) {
        // Only the high byte is set: 0x4000 is 16384. Below, 5 * 4 + 2 skips five 4-byte pairs and
        // then the first value of the sixth, and 0x2000 is 8192.
        v[rec + 0] = 0x40;            // pair 0, first: 16384
        v[rec + 5 * 4 + 2] = 0x20;    // pair 5, second: 8192
    }
    std::string path = (d.dir / name).string();
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(v.data(), 1, v.size(), f);
    std::fclose(f);
    return path;
}

struct Hrtfer {
    HrtfEnv e;
    Op op;
    Hrtfer(int ks, const std::string &file, float az = 0.0f, float el = 0.0f)
        : e(ks, 44100.0), op(e, "hrtfer", 2, {sig(ks), k(az), k(el), str(file)})
    {
        // Bit 3 marks the argument at index 3, the file name, as a string. It has to be set before
        // init() reads the name.
        op.stmt.st.text.inputStringMask = 1 << 3;
    }
};

TEST(Hrtfer, LatencyByPeriodSizeAndUnsuppliedSamplesAreSilent)
{
    DataDir d;
    const std::string file = compact(d, "HRTFcompact");
    struct Case {
        int ks;
        size_t delay;
    } cases[] = {{128, 0}, {64, 64}, {1, 127}, {10, 120}};
    // The first block is ready in the period that brings in its 128th sample, and output starts at
    // that period's first sample: 127 / ks * ks in whole numbers. For a period of 10 that is 12 *
    // 10 = 120, for 64 it is 64, and for 128 it is 0.
    for (const Case &c : cases) {
        Hrtfer h(c.ks, file);
        ASSERT_EQ(0, h.op.init());
        for (auto &o : h.op.out)
            std::fill(o.begin(), o.end(), 99.0f);  // stale values must not survive
        auto out = h.op.run_all(512, filtertest::impulse);
        EXPECT_EQ(c.delay, peak(out[0])) << c.ks;
        EXPECT_EQ(c.delay + 5, peak(out[1])) << c.ks;
        // The taps are 16384 and 8192, so the first output is twice the second. Using magnitudes
        // keeps this check apart from the sign.
        EXPECT_NEAR(2.0f * std::fabs(out[1][c.delay + 5]), std::fabs(out[0][c.delay]), 1e-6f);
        // The taps' own scale: 16384 / 32768 by the inverse-transform scale / 256.
        const float scale = h.e.q->quarelGetInverseRealFFTScale(h.e.q, 256) / 256.0f;
        EXPECT_NEAR(0.5f * scale, out[0][c.delay], 1e-7f);
        // The outputs were filled with 99, so a sample the opcode left unwritten would exceed 10.
        for (size_t i = 0; i < out[0].size(); i++)
            ASSERT_LT(std::fabs(out[0][i]), 10.0f) << c.ks << " at " << i;
    }
}

TEST(Hrtfer, OutputsSwapAt270AndFilesAreSwappedOnce)
{
    DataDir d;
    const std::string file = compact(d, "HRTFcompact");
    for (float az : {90.0f, -270.0f, 270.0f}) {
        Hrtfer h(128, file, az);
        ASSERT_EQ(0, h.op.init());
        Hrtfer again(128, file, az);  // a second load of the same name
        ASSERT_EQ(0, again.op.init());
        // The output comes from the second instance, so its taps must have the right byte order as
        // well. -270 is the same direction as 90 and keeps the ears as stored; at 270 the tap at 5
        // moves to the left output.
        auto out = again.op.run_all(256, filtertest::impulse);
        const bool swapped = az == 270.0f;
        EXPECT_EQ(swapped ? 5u : 0u, peak(out[0])) << az;
        EXPECT_EQ(swapped ? 0u : 5u, peak(out[1])) << az;
    }
}

TEST(Hrtfer, BadFilesAndRates)
{
    DataDir d;
    // Two bytes short, a single 16-bit value.
    const std::string shortFile = compact(d, "short", 188416 - 2);
    for (const std::string &f : {shortFile, (d.dir / "none").string(), std::string(300, 'y')}) {
        Hrtfer h(16, f);
        EXPECT_NE(0, h.op.init());
        ASSERT_EQ(1u, h.e.errors.size());
        EXPECT_NE(std::string::npos, h.e.errors[0].find("hrtfer: cannot use data file")) << f;
        // Performing after a failed init() must report an error instead of running on data that
        // was not loaded.
        EXPECT_NE(0, h.op.perf());
        EXPECT_NE(std::string::npos, h.e.errors.back().find("hrtfer: not initialised"));
    }
}

struct Reverb {
    HrtfEnv e{kKs, 44100.0};
    Op op;
    Reverb(const std::string &l, const std::string &r, float low, float high, float mfp = 0,
           float order = 1)
        : op(e, "hrtfreverb", 3, {sig(kKs), k(low), k(high), str(l), str(r), k(0), k(mfp), k(order)})
    {
        // Bits 0 and 1 mark the two ear outputs as audio. The third output is a single number,
        // read as out[2][0].
        op.stmt.st.text.outputAudioMask = 3;
    }
};

TEST(Hrtfreverb, NetworkSizeAndUncoveredDelay)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    struct Case {
        float low, high;
        const char *size;
        int shortest;
    } cases[] = {{1.5f, 1.5f, "24 \n", 59}, {0.3f, 0.3f, "6 \n", 313}};
    for (const Case &c : cases) {
        Reverb rv(l, r, c.low, c.high, 0.01292f, 1);
        ASSERT_EQ(0, rv.op.init());
        EXPECT_EQ(1u, rv.e.count_messages(c.size)) << rv.e.messages;
        EXPECT_EQ(0u, rv.e.count_messages("fdn delay > earlies del"));
        // The third output is a time in seconds: for the first case (1139 - 59) / 44100, about
        // 0.0245, and for the second (1139 - 313) / 44100, about 0.0187.
        EXPECT_NEAR((1139.0f - c.shortest) / 44100.0f, rv.op.out[2][0], 1e-7f);
        auto out = rv.op.run_all(4096, filtertest::impulse);
        for (int ear = 0; ear < 2; ear++) {
            for (size_t i = 0; i < 128; i++)
                ASSERT_EQ(0.0f, out[ear][i]);
            // The tail has no simple closed form to compare with, so the test asks only for finite
            // samples and some sound in each ear after the first silent block.
            float energy = 0;
            for (float v : out[ear]) {
                ASSERT_TRUE(std::isfinite(v));
                energy += v * v;
            }
            EXPECT_GT(energy, 0.0f) << c.size;
        }
    }
}

TEST(Hrtfreverb, ReplacedArgumentsAndInstabilityWarning)
{
    DataDir d;
    const std::string l = d.flat("l.dat"), r = d.flat("r.dat");
    // Out-of-range path and order fall back to 0.01292 and 1: the first case.
    Reverb fallback(l, r, 1.5f, 1.5f, 1.5f, 5);
    ASSERT_EQ(0, fallback.op.init());
    EXPECT_NEAR((1139.0f - 59) / 44100.0f, fallback.op.out[2][0], 1e-7f);
    // The high-frequency time of 3 s is far longer than the low one of 0.05 s, and this must bring
    // the warning. The next reverb has the usual order, low longer than high, and must stay quiet.
    Reverb unstable(l, r, 0.05f, 3.0f);
    ASSERT_EQ(0, unstable.op.init());
    EXPECT_EQ(1u, unstable.e.count_messages("approaching instability"));
    Reverb steady(l, r, 2.0f, 1.0f);
    ASSERT_EQ(0, steady.op.init());
    EXPECT_EQ(0u, steady.e.count_messages("approaching instability"));
    Reverb missing(l, (d.dir / "none").string(), 1, 1);
    EXPECT_NE(0, missing.op.init());
}

}  // namespace
