// Instantaneous-frequency analysis of sines and partial tracking of known
// spectra, on hand-built data blocks; registration and errors through whole
// orchestras.
#include "opcodes/spectral/fsig.h"
#include "opcodes/spectral/ifd.h"
#include "opcodes/spectral/partials.h"
#include "opcodes/spectral/tests/render.h"
#include "opcodes/core/tests/signal_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using spectraltest::Render;

constexpr double kPi = std::numbers::pi;

// pvsifd on a data block, fed with a cosine of a given frequency.
struct Ifd {
    sigtest::Engine e;
    FsigStream freq{}, phase{};
    std::vector<MYFLT> in;
    MYFLT N, hop, type, scale;
    quarel::PvsIfd p{};
    double hz = 0, amp = 1;
    long t = 0;  // samples fed so far

    Ifd(int n, int h, int ksmps, int wintype = 1, double sr = 8000)
        : e(sr, ksmps), in(static_cast<size_t>(ksmps)), N(static_cast<MYFLT>(n)),
          hop(static_cast<MYFLT>(h)), type(static_cast<MYFLT>(wintype)), scale(1)
    {
        p.h.instance = &e.note;
        p.freqOut = &freq;
        p.phaseOut = &phase;
        p.ain = in.data();
        p.ifftsize = &N;
        p.ihop = &hop;
        p.iwintype = &type;
        p.iscale = &scale;
    }
    int init() { return quarel::pvsifd_init(e.q, &p); }
    // One control period of the cosine.
    void period()
    {
        for (MYFLT &s : in)
            s = static_cast<MYFLT>(amp *
                                   std::cos(2 * kPi * hz * static_cast<double>(t++) / e.q->sr));
        ASSERT_EQ(0, quarel::pvsifd_perf(e.q, &p));
    }
    void periods(int n)
    {
        for (int i = 0; i < n; i++)
            period();
    }
    const MYFLT *af() const { return quarel::frame_of(&freq); }
    const MYFLT *ap() const { return quarel::frame_of(&phase); }
};

TEST(PvsIfd, FirstFrameAfterFftSizePlusHopThenEveryHop)
{
    struct Case {
        int N, hop, ksmps;
    } cases[] = {{1024, 256, 1}, {64, 16, 1}, {64, 64, 1}, {64, 16, 10}};
    for (const Case &c : cases) {
        Ifd a(c.N, c.hop, c.ksmps);
        a.hz = 1000;
        ASSERT_EQ(0, a.init());
        EXPECT_EQ(a.freq.format, 0);
        EXPECT_EQ(a.phase.format, 1);
        EXPECT_EQ(a.freq.overlap, c.hop);
        for (int n = 1; n <= 3 * c.N; n++) {
            if ((n - 1) % c.ksmps == 0)
                a.period();
            long fed = a.t;
            uint32_t want =
                fed < c.N + c.hop ? 1 : static_cast<uint32_t>(2 + (fed - c.N - c.hop) / c.hop);
            ASSERT_EQ(a.freq.frameCount, want) << c.N << "/" << c.hop << " at " << fed;
            ASSERT_EQ(a.phase.frameCount, want);
        }
    }
}

TEST(PvsIfd, SineBetweenBinsAndOnABin)
{
    // N 256 at 8000 Hz: 31.25 Hz bins. A von Hann window shows a cosine of
    // level 1 with half its level at the centre of its bin, 0.849 of that
    // half a bin away and 0.170 one and a half bins away.
    struct Case {
        int type;
        double bin;  // where the cosine lies
        int first;   // bins checked
        std::vector<double> amps;
        double hzError;
    } cases[] = {
        {1, 20.5, 19, {0.0849, 0.4244, 0.4244, 0.0849}, 0.05},
        {1, 10.0, 9, {0.25, 0.5, 0.25}, 0.05},
        // Hamming: 0.23 / 0.54 of the centre beside it; its far side lobes
        // let the mirror image at -312.5 Hz pull the frequencies a little
        {0, 10.0, 9, {0.213, 0.5, 0.213}, 1.0},
    };
    for (const Case &c : cases) {
        Ifd a(256, 64, 16, c.type);
        a.hz = c.bin * 31.25;
        ASSERT_EQ(0, a.init());
        a.periods(40);
        ASSERT_GT(a.freq.frameCount, 5u);
        for (size_t i = 0; i < c.amps.size(); i++) {
            int k = c.first + static_cast<int>(i);
            EXPECT_NEAR(a.af()[2 * k], c.amps[i], 0.02 * c.amps[i]) << c.bin << " bin " << k;
            EXPECT_EQ(a.af()[2 * k], a.ap()[2 * k]);
            // every bin of the main lobe carries the cosine's own frequency
            EXPECT_NEAR(a.af()[2 * k + 1], a.hz, c.hzError)
                << c.type << " " << c.bin << " bin " << k;
        }
        EXPECT_EQ(a.af()[1], 0.0f);
        EXPECT_EQ(a.af()[257], 4000.0f);
    }
}

TEST(PvsIfd, PhasesFollowTheSineWithoutJumps)
{
    Ifd a(256, 64, 64);
    a.hz = 20.5 * 31.25;
    ASSERT_EQ(0, a.init());
    a.periods(6);
    // the cosine turns 2 pi * 20.5 / 4 per hop
    const double step = std::remainder(2 * kPi * 20.5 * 64 / 256, 2 * kPi);
    double last = a.ap()[41];
    for (int f = 0; f < 200; f++) {
        a.period();
        double now = a.ap()[41];
        EXPECT_LE(std::fabs(now - last), kPi + 1e-5);
        EXPECT_NEAR(std::remainder(now - last - step, 2 * kPi), 0.0, 1e-3) << f;
        last = now;
    }
}

TEST(PvsIfd, ABadSampleLeavesNoTraceOnceOutOfTheBuffers)
{
    Ifd a(256, 64, 64);
    a.hz = 20.5 * 31.25;
    ASSERT_EQ(0, a.init());
    a.periods(6);
    a.in.assign(64, NAN);
    ASSERT_EQ(0, quarel::pvsifd_perf(a.e.q, &a.p));
    a.t += 64;
    a.periods(1);
    EXPECT_TRUE(std::isnan(a.ap()[41]));
    // four hops later no buffer holds it: phases are back on the sine
    a.periods(4);
    const double step = std::remainder(2 * kPi * 20.5 * 64 / 256, 2 * kPi);
    double last = a.ap()[41];
    a.period();
    EXPECT_NEAR(std::remainder(a.ap()[41] - last - step, 2 * kPi), 0.0, 1e-3);
    for (int k = 0; k <= 128; k++)
        ASSERT_TRUE(std::isfinite(a.ap()[2 * k + 1]) && std::isfinite(a.af()[2 * k])) << k;
}

TEST(PvsIfd, SilenceAndScale)
{
    Ifd a(64, 16, 16);
    a.amp = 0;
    ASSERT_EQ(0, a.init());
    a.periods(10);
    // silent bins sit at their centre frequency with phase 0
    EXPECT_EQ(a.af()[2 * 5], 0.0f);
    EXPECT_FLOAT_EQ(a.af()[2 * 5 + 1], 5 * 125.0f);
    EXPECT_EQ(a.ap()[2 * 5 + 1], 0.0f);

    Ifd b(64, 16, 16);
    b.hz = 8 * 125;
    b.scale = 4;
    ASSERT_EQ(0, b.init());
    b.periods(10);
    EXPECT_NEAR(b.af()[16], 2.0, 0.01);
}

// One instrument; the messages of its performance.
std::string perform(const std::string &body, const char *score = "i1 0 0.1\n")
{
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n",
             "instr 1\n asig oscili 0.5, 1000, 1\n" + body + "\nendin\n",
             (std::string("f1 0 1024 10 1\n") + score).c_str());
    return r.messages + (r.compileResult != 0 ? "compile failed" : "");
}

TEST(PvsIfd, RefusedArguments)
{
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"1000, 250, 1", "pvsifd: fftsize should be power-of-two"},
        {"1024, 300, 1", "pvsifd: fftsize should be an integral multiple of hopsize"},
        {"1024, 256, 2", "pvsifd: unsupported value for iwintype"},
        {"1024, 0, 1", "pvsifd: hopsize 0 should be at least 1"},
        {"1024, -256, 1", "pvsifd: hopsize -256 should be at least 1"},
        {"16384, 1, 1", "pvsifd: fftsize 16384 with hopsize 1 is out of range"},
    };
    for (const Case &c : cases) {
        std::string m = perform(std::string("fa, fp pvsifd asig, ") + c.args);
        EXPECT_NE(m.find(c.message), std::string::npos) << c.args << ": " << m;
    }
}

// partials on hand-built streams of N 16 (bins 0 to 8).
struct Tracker {
    struct Track {
        float amp, freq, phase;
        int id;
    };
    sigtest::Engine e{8000, 16};
    FsigStream af{}, ap{}, out{};
    MYFLT thresh = 0.1f, minPoints = 1, maxGap = 3, maxTracks;
    quarel::Partials p{};

    explicit Tracker(int tracks, int phaseFormat = 1) : maxTracks(static_cast<MYFLT>(tracks))
    {
        p.h.instance = &e.note;
        FsigStream *in[2] = {&af, &ap};
        for (int i = 0; i < 2; i++) {
            in[i]->fftSize = 16;
            in[i]->overlap = 4;
            in[i]->windowSize = 16;
            in[i]->windowType = 1;
            in[i]->frameCount = 1;
            quarel::ensure_floats(e.q, &in[i]->frame, 18, true);
        }
        af.format = 0;
        ap.format = phaseFormat;
        p.out = &out;
        p.freqIn = &af;
        p.phaseIn = &ap;
        p.kthresh = &thresh;
        p.kminpoints = &minPoints;
        p.kmaxgap = &maxGap;
        p.imaxtracks = &maxTracks;
    }
    int init() { return quarel::partials_init(e.q, &p); }
    // A new frame: bin k has amplitude mags[k], frequency 100 k + 7 and
    // phase k / 10; the track list it gives.
    std::vector<Track> frame(std::vector<double> mags)
    {
        mags.resize(9);
        MYFLT *a = quarel::frame_of(&af), *b = quarel::frame_of(&ap);
        for (int k = 0; k < 9; k++) {
            a[2 * k] = b[2 * k] = static_cast<MYFLT>(mags[static_cast<size_t>(k)]);
            a[2 * k + 1] = static_cast<MYFLT>(100 * k + 7);
            b[2 * k + 1] = static_cast<MYFLT>(k / 10.0);
        }
        af.frameCount++;
        ap.frameCount++;
        EXPECT_EQ(0, quarel::partials_perf(e.q, &p));
        EXPECT_EQ(out.frameCount, af.frameCount);
        return tracks();
    }
    std::vector<Track> tracks() const
    {
        std::vector<Track> v;
        const MYFLT *f = quarel::frame_of(&out);
        for (int i = 0; i < 9 && f[4 * i + 3] != -1; i++)
            v.push_back({f[4 * i], f[4 * i + 1], f[4 * i + 2], static_cast<int>(f[4 * i + 3])});
        return v;
    }
    static std::vector<int> ids(const std::vector<Track> &t)
    {
        std::vector<int> v;
        for (const Track &x : t)
            v.push_back(x.id);
        return v;
    }
};

TEST(Partials, PeakPositionLevelFrequencyAndPhase)
{
    Tracker t(4);
    ASSERT_EQ(0, t.init());
    EXPECT_EQ(t.out.format, 3);
    EXPECT_EQ(t.out.fftSize, 16);
    EXPECT_EQ(t.out.overlap, 4);
    EXPECT_TRUE(t.tracks().empty());  // the first frame is an empty list
    // a symmetric peak sits on its bin, with the bin's frequency and phase
    auto v = t.frame({0, 0.1, 0.5, 1, 0.5, 0.1});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0].amp, 1.0, 1e-5);
    EXPECT_NEAR(v[0].freq, 307.0, 1e-3);
    EXPECT_FLOAT_EQ(v[0].phase, 0.3f);
    EXPECT_EQ(v[0].id, 0);

    // a flat top between two bins: the parabola through the log levels
    // peaks half-way, 2^(1/8) above the top; the frequency is interpolated
    // between the two bins (up to the last, Nyquist bin), the phase is the
    // lower bin's
    struct Case {
        std::vector<double> mags;
        double freq;
        float phase;
    } cases[] = {
        {{0, 0.1, 0.5, 1, 1, 0.1}, 357.0, 0.3f},
        {{0, 0, 0, 0, 0, 0.1, 0.5, 1, 1}, 757.0, 0.7f},
    };
    for (const Case &c : cases) {
        Tracker u(4);
        ASSERT_EQ(0, u.init());
        v = u.frame(c.mags);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_NEAR(v[0].amp, std::pow(2.0, 0.125), 1e-5);
        EXPECT_NEAR(v[0].freq, c.freq, 1e-3);
        EXPECT_FLOAT_EQ(v[0].phase, c.phase);
    }
}

TEST(Partials, TracksKeepTheirIdentifiersUpToTheMaximum)
{
    // four peaks, room for two: the first two continue, none starts
    Tracker t(2);
    ASSERT_EQ(0, t.init());
    const std::vector<double> four = {0, 1, 0.1, 1, 0.1, 1, 0.1, 1, 0};
    for (int f = 0; f < 5; f++)
        EXPECT_EQ(Tracker::ids(t.frame(four)), (std::vector<int>{0, 1})) << f;
    // the first track's bin falls silent: it ends and the next peak starts
    // a track with the next identifier
    EXPECT_EQ(Tracker::ids(t.frame({0, 0.01, 0.1, 1, 0.1, 1, 0.1, 1, 0})),
              (std::vector<int>{1, 2}));
}

TEST(Partials, IdentifiersCountModuloFourTimesTheMaximum)
{
    // one peak that leaps each frame: every frame starts a new track
    Tracker t(1);
    ASSERT_EQ(0, t.init());
    std::vector<int> seen;
    for (int f = 0; f < 6; f++) {
        std::vector<double> m(9, 0.001);
        m[f % 2 ? 6 : 2] = 1;
        auto v = t.frame(m);
        ASSERT_EQ(v.size(), 1u);
        seen.push_back(v[0].id);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 0, 1}));
}

TEST(Partials, TracksCoastOverAGapThenEnd)
{
    const std::vector<double> peak = {0, 0.1, 0.5, 1, 0.5, 0.1};
    // rising towards Nyquist: no bin is a peak
    const std::vector<double> ramp = {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
    struct Case {
        const char *what;
        std::vector<double> gap;
        float maxGap;
        int frames;  // frames the track lasts without a peak
    } cases[] = {
        {"kept level", ramp, 2, 2},
        {"longer gap", ramp, 4, 4},
        {"no gap allowed", ramp, 0, 0},
        {"level below a fifth", {0, 0.1, 0.12, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6}, 4, 0},
    };
    for (const Case &c : cases) {
        Tracker t(4);
        t.maxGap = c.maxGap;
        ASSERT_EQ(0, t.init());
        t.frame(peak);
        int lasted = 0;
        for (int f = 0; f < 8; f++) {
            auto v = t.frame(c.gap);
            if (v.empty())
                break;
            EXPECT_EQ(v[0].id, 0) << c.what;
            EXPECT_NEAR(v[0].amp, 1.0, 1e-5) << c.what;  // the level is held
            lasted++;
        }
        EXPECT_EQ(lasted, c.frames) << c.what;
        // the peak returns as a new track
        EXPECT_EQ(Tracker::ids(t.frame(peak)), (std::vector<int>{1})) << c.what;
    }
}

TEST(Partials, MinimumPointsDelayNewTracks)
{
    Tracker t(4);
    t.minPoints = 5;
    ASSERT_EQ(0, t.init());
    const std::vector<double> peak = {0, 0.1, 0.5, 1, 0.5, 0.1};
    // the first four frames show every track at once
    EXPECT_EQ(t.frame(peak).size(), 1u);
    for (int f = 1; f < 8; f++)
        EXPECT_EQ(t.frame(peak).size(), 1u);
    // a track that starts later shows from its fifth frame on
    const std::vector<double> two = {0, 0.1, 0.5, 1, 0.5, 0.1, 0.5, 1, 0.5};
    for (int f = 0; f < 6; f++)
        EXPECT_EQ(t.frame(two).size(), f < 4 ? 1u : 2u) << f;
}

TEST(Partials, ASuddenRiseEndsTheMatchButTheTrackCoasts)
{
    Tracker t(2);
    t.thresh = 0.01f;
    ASSERT_EQ(0, t.init());
    const std::vector<double> peak = {0, 0.1, 0.5, 1, 0.5, 0.1};
    // a steady level narrows the allowed jump from 400 dB towards 1.5 dB
    for (int f = 0; f < 120; f++)
        t.frame(peak);
    auto v = t.frame({0, 0.4, 2, 4, 2, 0.4});  // +12 dB
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].id, 0);
    EXPECT_NEAR(v[0].amp, 1.0, 1e-5);  // coasting at its old level
    EXPECT_EQ(v[1].id, 1);             // the peak starts its own track
    EXPECT_NEAR(v[1].amp, 4.0, 1e-5);

    // early on the limit is wide: the same rise continues the track
    Tracker u(2);
    u.thresh = 0.01f;
    ASSERT_EQ(0, u.init());
    u.frame(peak);
    v = u.frame({0, 0.4, 2, 4, 2, 0.4});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0].amp, 4.0, 1e-5);
}

TEST(Partials, OnlyThisFramesPeaksCount)
{
    // Peaks of an earlier frame that no track took neither continue a track
    // nor start one later.
    Tracker t(2);
    ASSERT_EQ(0, t.init());
    EXPECT_EQ(t.frame({0, 1, 0.1, 1, 0.1, 1, 0.1, 1, 0}).size(), 2u);
    auto v = t.frame({0, 1, 0.1, 0.001, 0.001, 0.001, 0.001, 0.001, 0});
    EXPECT_EQ(Tracker::ids(v), (std::vector<int>{0}));
}

TEST(Partials, SilentNeighboursAndSilence)
{
    Tracker t(4);
    ASSERT_EQ(0, t.init());
    // a lone bin beside silent ones has no parabola: it stays on its bin
    auto v = t.frame({0, 0, 0, 1, 0, 0});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].amp, 1.0f);
    EXPECT_EQ(v[0].freq, 307.0f);
    // silence: no peaks; the track cannot coast on a silent bin
    EXPECT_TRUE(t.frame({}).empty());
    // NaN bins are passed over
    v = t.frame({NAN, 0.1, 0.5, 1, 0.5, 0.1, NAN, NAN, NAN});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].id, 1);
}

TEST(Partials, NoTracksAndMoreTracksThanBins)
{
    const std::vector<double> four = {0, 1, 0.1, 1, 0.1, 1, 0.1, 1, 0};
    Tracker none(0);
    ASSERT_EQ(0, none.init());
    EXPECT_TRUE(none.frame(four).empty());
    Tracker many(100);
    ASSERT_EQ(0, many.init());
    EXPECT_EQ(many.p.maxTracks, 9);
    EXPECT_EQ(Tracker::ids(many.frame(four)), (std::vector<int>{0, 1, 2, 3}));
}

TEST(Partials, InputFormats)
{
    Tracker amp(4, 0);  // two amplitude-frequency inputs
    ASSERT_EQ(0, amp.init());
    EXPECT_NE(amp.e.messages.find("partials: no phase input, tracks will contain amp & freq only"),
              std::string::npos)
        << amp.e.messages;
    auto v = amp.frame({0, 0.1, 0.5, 1, 0.5, 0.1});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].phase, 0.0f);

    Tracker first(4);
    first.af.format = 1;
    EXPECT_NE(first.init(), 0);
    Tracker negative(-1);
    EXPECT_NE(negative.init(), 0);
    Tracker sizes(4);
    sizes.ap.fftSize = 8;
    EXPECT_NE(sizes.init(), 0);
    ASSERT_EQ(first.e.errors.size(), 1u);
    EXPECT_EQ(first.e.errors[0], "INIT: partials: first input not in AMP_FREQ format \n");
    ASSERT_EQ(negative.e.errors.size(), 1u);
    EXPECT_EQ(negative.e.errors[0],
              "INIT: partials: maximum number of tracks -1 should not be negative");
}

TEST(Partials, TrackOfASineBetweenBinsFromTheAnalysis)
{
    // pvsifd of a cosine at bin 20.5 into partials: one lasting track at
    // the cosine's frequency and level
    Ifd a(256, 64, 16);
    a.hz = 20.5 * 31.25;
    ASSERT_EQ(0, a.init());
    FsigStream out{};
    MYFLT thresh = 0.1f, minPoints = 1, maxGap = 3, maxTracks = 20;
    quarel::Partials p{};
    p.h.instance = &a.e.note;
    p.out = &out;
    p.freqIn = &a.freq;
    p.phaseIn = &a.phase;
    p.kthresh = &thresh;
    p.kminpoints = &minPoints;
    p.kmaxgap = &maxGap;
    p.imaxtracks = &maxTracks;
    ASSERT_EQ(0, quarel::partials_init(a.e.q, &p));
    int frames = 0;
    for (int n = 0; n < 100; n++) {
        a.period();
        uint32_t before = out.frameCount;
        ASSERT_EQ(0, quarel::partials_perf(a.e.q, &p));
        if (out.frameCount == before || a.freq.frameCount < 3)
            continue;
        frames++;
        const MYFLT *f = quarel::frame_of(&out);
        // a parabola through the log levels of the main lobe overshoots a little
        EXPECT_NEAR(f[0], 0.5, 0.03) << n;
        EXPECT_NEAR(f[1], a.hz, 0.05) << n;
        EXPECT_EQ(f[3], 0.0f) << n;
        EXPECT_EQ(f[7], -1.0f) << n;
        EXPECT_NEAR(f[2], a.ap()[41], 1e-6);
    }
    EXPECT_GT(frames, 15);
}

TEST(Partials, InAnOrchestra)
{
    std::string m = perform(" fa, fp pvsifd asig, 256, 64, 1\n"
                            " ft partials fa, fp, 0.1, 1, 3, 20\n"
                            " io, ib, iw, ifm pvsinfo ft\n print ib, ifm\n"
                            " fx partials fa, fa, 0.1, 1, 3, 20\n");
    EXPECT_NE(m.find("ib = 129.000"), std::string::npos) << m;
    EXPECT_NE(m.find("ifm = 3.000"), std::string::npos) << m;
    EXPECT_NE(m.find("no phase input"), std::string::npos) << m;
    EXPECT_EQ(m.find("ERROR"), std::string::npos) << m;
    m = perform(" fa, fp pvsifd asig, 256, 64, 1\n ft partials fp, fa, 0.1, 1, 3, 20\n");
    EXPECT_NE(m.find("partials: first input not in AMP_FREQ format"), std::string::npos) << m;
}

}  // namespace
