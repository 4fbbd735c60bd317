// mincer, temposcal and pvslock: table sounds at independent time and
// pitch, onsets passed through at their own speed, and peak locking.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using spectraltest::Render;

const char *kHeader = "sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";

// 1000 Hz at 8000 Hz: 2048 cycles in 16384 points.
const char *kSine = "f1 0 16384 9 2048 1 0\n";

// Table 3: silence for 8192 points, then a 1000 Hz sine.
const char *kLateSine = R"(
gi3 ftgen 3, 0, 16384, 7, 0, 16384, 0
indx = 8192
fill:
 tableiw sin(indx * 0.78539816), indx, 3
 indx = indx + 1
 if indx < 16384 igoto fill
)";

struct Measure {
    double rms, hz, peak;
};

// Level and frequency (from zero crossings) of samples [from, to).
Measure measure(const std::vector<float> &s, size_t from, size_t to, double sr)
{
    to = std::min(to, s.size());
    double sum = 0, peak = 0;
    int crossings = 0;
    for (size_t i = from; i < to; i++) {
        sum += double(s[i]) * s[i];
        peak = std::max(peak, std::fabs(double(s[i])));
        if (i > from && (s[i - 1] < 0) != (s[i] < 0))
            crossings++;
    }
    double n = to > from ? double(to - from) : 1;
    return {std::sqrt(sum / n), crossings / 2.0 / (n / sr), peak};
}

std::vector<float> play(const std::string &instrument, const std::string &score,
                        std::string *messages = nullptr)
{
    Render r(kHeader,
             std::string(kLateSine) + "instr 1\n atime = 0.5\n" + instrument + " out a1\nendin\n",
             score.c_str());
    EXPECT_EQ(0, r.compileResult) << r.messages;
    if (messages)
        *messages = r.messages;
    return r.out;
}

TEST(Mincer, FrozenTransposedAndMoving)
{
    struct Case {
        const char *args;  // start time, speed, pitch ratio
        double hz;
    } cases[] = {
        {"0.5 0 1", 1000},    // frozen
        {"0.5 0 0.5", 500},   // frozen an octave down
        {"0.5 0 1.5", 1500},  // frozen a fifth up
        {"0 1 1", 1000},      // at the table's own speed
        {"2.5 1 1", 1000},    // past the end: wraps into the table
    };
    for (const Case &c : cases) {
        std::vector<float> out = play(
            " atime line p4, p3, p4 + p5 * p3\n a1 mincer atime, 0.8, p6, 1, 1, 1024, 4\n",
            std::string(kSine) + "i1 0 1 " + c.args + "\n");
        ASSERT_GE(out.size(), 8000u) << c.args;
        Measure m = measure(out, 2000, 8000, 8000);
        EXPECT_NEAR(0.8 / std::sqrt(2.0), m.rms, 0.03) << c.args;
        EXPECT_NEAR(c.hz, m.hz, 6) << c.args;
        // The overlapping frames build up to the level, never above it.
        EXPECT_LT(measure(out, 0, 8000, 8000).peak, 0.8 * 1.06) << c.args;
    }
}

TEST(Mincer, UnlockedPhaseVocoderKeepsTheSine)
{
    std::vector<float> out = play(" a1 mincer atime, 1, 1, 1, 0, 1024, 4\n",
                                  std::string(kSine) + "i1 0 1\n");
    Measure m = measure(out, 2000, 8000, 8000);
    EXPECT_NEAR(1 / std::sqrt(2.0), m.rms, 0.03);
    EXPECT_NEAR(1000, m.hz, 6);
}

// A stereo float WAV at 8000 Hz: 1000 Hz on the left, 500 Hz on the right;
// removed when the test ends.
struct StereoWav {
    std::string path = "/tmp/quarel_mincer_" + std::to_string(getpid()) + ".wav";
    StereoWav()
    {
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(nullptr, sf);
        std::vector<float> data;
        for (int i = 0; i < 16384; i++) {
            data.push_back(static_cast<float>(std::sin(i * M_PI / 4)));
            data.push_back(static_cast<float>(std::sin(i * M_PI / 8)));
        }
        if (sf) {
            sf_writef_float(sf, data.data(), 16384);
            sf_close(sf);
        }
    }
    ~StereoWav() { std::remove(path.c_str()); }
};

TEST(Mincer, EachOutputReadsItsOwnChannel)
{
    StereoWav wav;
    Render r("sr = 8000\nksmps = 16\nnchnls = 2\n0dbfs = 1\n",
             "instr 1\n atime = 0.5\n a1, a2 mincer atime, 1, 1, 1, 1, 1024, 4\n outs a1, a2\nendin\n"
             "instr 2\n atime = 0.5\n a1 mincer atime, 1, 1, 1, 1, 1024, 4\n outs a1, a1\nendin\n",
             ("f1 0 0 1 \"" + wav.path + "\" 0 0 0\ni1 0 1\ni2 1 0.1\n").c_str());
    ASSERT_EQ(0, r.compileResult) << r.messages;
    std::vector<float> left = r.channel(0), right = r.channel(1);
    ASSERT_GE(left.size(), 8000u);
    EXPECT_NEAR(1000, measure(left, 2000, 8000, 8000).hz, 6);
    EXPECT_NEAR(500, measure(right, 2000, 8000, 8000).hz, 6);
    EXPECT_NEAR(1 / std::sqrt(2.0), measure(right, 2000, 8000, 8000).rms, 0.03);
    // One output cannot play a stereo table.
    EXPECT_TRUE(r.said("number of output arguments inconsistent with number of sound file "
                       "channels"))
        << r.messages;
}

TEST(Mincer, Refusals)
{
    struct Case {
        const char *instrument;
        const char *message;
    } cases[] = {
        {" a1 mincer atime, 1, 1, 2, 1, 1024\n",
         "mincer: table 2 holds 512 frames, fewer than the fft size 1024"},
        // 3000 is taken as 2048, and so is 0.
        {" a1 mincer atime, 1, 1, 1, 1, 3000\n",
         "mincer: table 1 holds 1024 frames, fewer than the fft size 2048"},
        {" a1 temposcal 1, 1, 1, 1, 1\n",
         "temposcal: table 1 holds 1024 frames, fewer than the fft size 2048"},
        {" a1, a2 mincer atime, 1, 1, 1, 1, 256\n",
         "number of output arguments inconsistent with number of sound file channels"},
        {" a1 mincer atime, 1, 1, 1, 1, 256, 512\n",
         "mincer: decimation 512 leaves no hop in the fft size 256"},
        {" a1 mincer atime, 1, 1, 1, 1, -4\n", "mincer: fft size -4 must be 0 or from 2 to"},
    };
    for (const Case &c : cases) {
        std::string messages;
        play(std::string(c.instrument) + " a1 = a1\n",
             "f1 0 1024 10 1\nf2 0 512 10 1\ni1 0 0.1\n", &messages);
        EXPECT_NE(std::string::npos, messages.find(c.message)) << c.instrument << messages;
    }
}

TEST(Temposcal, FactorOneAndFrozenOnsets)
{
    // Factor 1 plays the sine at its own speed.
    std::vector<float> out =
        play(" a1 temposcal 1, 1, 1, 1, 1, 1024, 4\n", std::string(kSine) + "i1 0 1\n");
    Measure m = measure(out, 2000, 8000, 8000);
    EXPECT_NEAR(1 / std::sqrt(2.0), m.rms, 0.03);
    EXPECT_NEAR(1000, m.hz, 6);

    // Factor 0 from just before the sine of table 3: the onset moves the
    // reading on until the sine fills the frame, where it stays; without
    // onset detection the position never leaves the silence.
    for (int onsets : {1, 0}) {
        out = play(" a1 temposcal 0, 1, 1, 3, 1, 1024, 4, " + std::to_string(onsets) +
                       ", 0.82, 1\n",
                   "i1 0 2\n");
        ASSERT_GE(out.size(), 16000u);
        m = measure(out, 12000, 16000, 8000);
        if (onsets) {
            EXPECT_GT(m.rms, 0.5);
            EXPECT_NEAR(1000, m.hz, 6);
        } else {
            EXPECT_LT(m.rms, 1e-4);
        }
    }
}

TEST(PvsLock, NeighboursOfAPeakTakeItsFrequency)
{
    // 1010 Hz lies between bins 32 and 33 (31.25 Hz apart); the analysis
    // gives the bins near the peak frequencies close to it.
    Render r(kHeader, R"(
instr 1
 a1 oscils 0.5, 1010, 0
 fs pvsanal a1, 256, 64, 256, 1
 fl pvslock fs, 1
 fu pvslock fs, 0
 ka, kf32 pvsbin fs, 32
 ka, kf33 pvsbin fs, 33
 ka, kl32 pvsbin fl, 32
 ka, kl33 pvsbin fl, 33
 ka, ku33 pvsbin fu, 33
 chano kf32, 0
 chano kf33, 1
 chano kl32, 2
 chano kl33, 3
 chano ku33, 4
endin
)", "i1 0 0.5\n", false);
    ASSERT_EQ(0, r.compileResult) << r.messages;
    for (int i = 0; i < 100 && quarelPerformKsmps(r.q) == 0; i++) {
    }
    ASSERT_GE(r.q->controlOutCount, 5);
    const MYFLT *v = r.q->controlOut;
    EXPECT_NEAR(1010, v[0], 2);
    EXPECT_NE(v[0], v[1]);
    EXPECT_EQ(v[0], v[2]);  // the peak keeps its own
    EXPECT_EQ(v[0], v[3]);  // its neighbour within 1 % takes it
    EXPECT_EQ(v[1], v[4]);  // unlocked: unchanged
}

}  // namespace
