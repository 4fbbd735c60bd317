// pvsynth's level however its stream started: late on a running analysis,
// after pvstanal, from a file read at an offset, in sliding mode; and the
// synthesis that follows its analysis from the start, sample for sample.
#include "opcodes/core/tests/fft_fixture.h"
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using spectraltest::Render;

struct Rate {
    const char *head;
    double sr;
};
const Rate k44100 = {"sr = 44100\nksmps = 16\nnchnls = 1\n0dbfs = 1\n", 44100};
// sliding streams cost a transform's worth of bins every sample
const Rate k8000 = {"sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n", 8000};

struct TempDir {
    fs::path dir;
    TempDir()
    {
        dir = fs::temp_directory_path() / ("quarel_pvslevel_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
    std::string file(const std::string &name) const { return (dir / name).string(); }
};

double rms(const std::vector<float> &y, double from, double to, double sr)
{
    size_t a = static_cast<size_t>(from * sr), b = std::min(y.size(), static_cast<size_t>(to * sr));
    double e = 0;
    for (size_t i = a; i < b; i++)
        e += double(y[i]) * y[i];
    return b > a ? std::sqrt(e / double(b - a)) : 0.0;
}

double db(double a, double b) { return 20 * std::log10(a / b); }

std::vector<float> render(const Rate &rate, const std::string &orc, const std::string &score)
{
    Render r(rate.head, orc, score.c_str());
    EXPECT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(r.said("ERROR")) << r.messages;
    return r.channel(0);
}

// Twelve notes of 0.25 s at level 0.5, each faded in and out over 10 ms.
constexpr double kNote = 0.25;
constexpr int kNotes = 12;

void write_phrase(const std::string &path, int sr)
{
    const double hz[kNotes] = {440,    523.25, 659.26, 587.33, 392,    493.88,
                               440,    329.63, 698.46, 440,    554.37, 415.3};
    std::vector<float> v(static_cast<size_t>(kNotes * kNote * sr));
    for (size_t i = 0; i < v.size(); i++) {
        double t = double(i) / sr;
        int n = static_cast<int>(t / kNote);
        double in = t - n * kNote;
        double fade = std::min({1.0, in / 0.01, (kNote - in) / 0.01});
        v[i] = static_cast<float>(0.5 * fade * std::sin(2 * std::numbers::pi * hz[n] * t));
    }
    SF_INFO info{};
    info.samplerate = sr;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    sf_writef_float(sf, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(sf);
}

std::string with(std::string text, const std::string &key, const std::string &value)
{
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

// A 440 Hz sine of level 0.5 analysed by instrument 1 into gfs.
const char *kSineAnalysis = "instr 1\n asig oscili 0.5, 440, 1\n gfs pvsanal asig, %N, %D, %N, 1\nendin\n";
const char *kLateSynth = "instr 2\n aout pvsynth gfs\n out aout\nendin\n";
// 1308 cycles in 2^17 points: a loop of 440.1 Hz for pvstanal.
const char *kTables = "f1 0 8192 10 1\nf2 0 131072 9 1308 1 0\n";

TEST(SynthesisLevel, ASteadySineKeepsItsLevelHoweverItsStreamStarted)
{
    TempDir tmp;
    const std::string pvx = tmp.file("sine.pvx");
    render(k44100,
           "instr 1\n asig oscili 0.5, 440, 1\n fs pvsanal asig, 2048, 512, 2048, 1\n"
           " pvsfwrite fs, \"" + pvx + "\"\nendin\n",
           std::string(kTables) + "i1 0 3\n");
    struct Case {
        const char *what;
        Rate rate;
        std::string orc, score;
        double from, to;
    };
    auto late = [](const char *N, const char *D) {
        return with(with(kSineAnalysis, "%N", N), "%D", D) + kLateSynth;
    };
    auto tanal = [](const char *hop) {
        return std::string("instr 2\n fs pvstanal 1, 0.5, 1, 2, 0, 1, 0, 2048, ") + hop +
               "\n aout pvsynth fs\n out aout\nendin\n";
    };
    const Case cases[] = {
        {"late, hop 512", k44100, late("2048", "512"), "i1 0 3\ni2 0.31 2.6\n", 1.0, 2.8},
        {"late, hop 256", k44100, late("2048", "256"), "i1 0 3\ni2 0.31 2.6\n", 1.0, 2.8},
        {"pvstanal, hop 512", k44100, tanal("512"), "i2 0 2.5\n", 0.5, 2.4},
        {"pvstanal, hop 256", k44100, tanal("256"), "i2 0 2.5\n", 0.5, 2.4},
        // frames that do not overlap: the scale comes from the window's
        // overlap-added square, not from its near-zero ends
        {"pvstanal, hop 2048", k44100, tanal("2048"), "i2 0 2.5\n", 0.5, 2.4},
        {"pvsfread from 0.31 s", k44100,
         "instr 2\n kt line 0.31, 3, 3.31\n fs pvsfread kt, \"" + pvx +
             "\"\n aout pvsynth fs\n out aout\nendin\n",
         "i2 0 2.5\n", 0.5, 2.4},
        {"sliding, late", k8000, late("256", "8"), "i1 0 2\ni2 0.31 1.6\n", 0.8, 1.9},
    };
    const double source = 0.5 / std::sqrt(2.0);
    for (const Case &c : cases) {
        std::vector<float> y = render(c.rate, c.orc, std::string(kTables) + c.score);
        EXPECT_NEAR(0.0, db(rms(y, c.from, c.to, c.rate.sr), source), 1.0) << c.what;
    }
}

// Level of each note, in the middle of the note, of `y`, whose note n
// starts at (n - shift) × 0.25 s.
std::vector<double> note_levels(const std::vector<float> &y, double sr, int shift)
{
    std::vector<double> v;
    for (int n = 0; n < kNotes; n++) {
        double at = (n - shift) * kNote;
        v.push_back(at < 0 ? 0.0 : rms(y, at + 0.08, at + 0.22, sr));
    }
    return v;
}

TEST(SynthesisLevel, APhraseKeepsItsLevelNoteByNote)
{
    TempDir tmp;
    const std::string wav44 = tmp.file("phrase44.wav"), wav8 = tmp.file("phrase8.wav"),
                      pvx = tmp.file("phrase.pvx");
    write_phrase(wav44, 44100);
    write_phrase(wav8, 8000);
    const std::string tables = "f3 0 0 -1 \"" + wav44 + "\" 0 0 0\nf4 0 0 -1 \"" + wav8 + "\" 0 0 0\n";
    // the phrase from table %T analysed by instrument 1 into gfs
    const std::string analysis = "instr 1\n andx line 0, 3, 3 * sr\n asig tablei andx, %T\n"
                                 " gfs pvsanal asig, %N, %D, %N, 1\n%W\nendin\n";
    auto analysed = [&](const char *table, const char *N, const char *D, const char *writer = "") {
        return with(with(with(with(analysis, "%T", table), "%N", N), "%D", D), "%W", writer);
    };
    render(k44100, analysed("3", "2048", "512", (" pvsfwrite gfs, \"" + pvx + "\"").c_str()),
           tables + "i1 0 3\n");
    auto tanal = [](const char *hop) {
        return std::string("instr 2\n fs pvstanal 1, 1, 1, 3, 0, 0, 0, 2048, ") + hop +
               "\n aout pvsynth fs\n out aout\nendin\n";
    };
    const std::string sliding = analysed("4", "256", "8");
    struct Case {
        const char *what;
        Rate rate;
        std::string orc, score;
        std::string reference;  // the synced analysis it is held to
        int shift;              // notes the output is ahead of the phrase
    };
    const Case cases[] = {
        {"late, hop 512", k44100, analysed("3", "2048", "512") + kLateSynth, "i1 0 3\ni2 0.31 2.7\n",
         analysed("3", "2048", "512"), 0},
        {"late, hop 256", k44100, analysed("3", "2048", "256") + kLateSynth, "i1 0 3\ni2 0.31 2.7\n",
         analysed("3", "2048", "256"), 0},
        {"pvstanal, hop 512", k44100, tanal("512"), "i2 0 3\n", analysed("3", "2048", "512"), 0},
        {"pvstanal, hop 256", k44100, tanal("256"), "i2 0 3\n", analysed("3", "2048", "256"), 0},
        {"pvsfread from 0.5 s", k44100,
         "instr 2\n kt line 0.5, 3, 3.5\n fs pvsfread kt, \"" + pvx + "\"\n aout pvsynth fs\n out aout\nendin\n",
         "i2 0 2.5\n", analysed("3", "2048", "512"), 2},
        {"sliding, late", k8000, sliding + kLateSynth, "i1 0 3\ni2 0.31 2.7\n", sliding, 0},
    };
    for (const Case &c : cases) {
        std::vector<float> ref = render(c.rate, c.reference + kLateSynth, tables + "i1 0 3\ni2 0 3\n");
        std::vector<double> want = note_levels(ref, c.rate.sr, 0);
        std::vector<double> got = note_levels(render(c.rate, c.orc, tables + c.score), c.rate.sr, c.shift);
        // notes the synthesis has sounded through from their start
        for (int n = c.shift + 2; n < kNotes - 1; n++)
            EXPECT_NEAR(0.0, db(got[n], want[n]), 1.5) << c.what << ", note " << n;
    }
}

// The plain synthesis recurrence in double precision, run on the frames a
// stream carried: running phases advanced by each bin's frequency, an
// inverse transform, and the grains overlap-added under the normalised von
// Hann window, centred on -(half / D) D + m D.
struct Recurrence {
    int N, D, half;
    double sr;
    std::vector<double> w, phase, out;
    long centre;
    Recurrence(int N_, int D_, double sr_, size_t length)
        : N(N_), D(D_), half(N_ / 2), sr(sr_), w(size_t(N_) + 1), phase(size_t(N_) / 2 + 1),
          out(length), centre(-long(half / D_) * D_)
    {
        const double pi = std::numbers::pi;
        for (int i = 0; i < half; i++)
            w[size_t(half + i)] = 0.5 + 0.5 * std::cos((i + 0.5) * pi / half);
        for (int i = 1; i <= half; i++)
            w[size_t(half - i)] = w[size_t(half + i - 1)];
        double sum = 0, squares = 0;
        for (double v : w)
            sum += v;
        for (double &v : w)
            v *= 2 / sum;
        for (int i = -half; i <= half; i += D)
            squares += w[size_t(half + i)] * w[size_t(half + i)];
        for (double &v : w)
            v /= squares;
    }
    void frame(const std::vector<double> &amp, const std::vector<double> &hz)
    {
        std::vector<std::complex<double>> x(static_cast<size_t>(N));
        for (int k = 0; k <= N / 2; k++) {
            phase[size_t(k)] += (hz[size_t(k)] - k * sr / N) * 2 * std::numbers::pi * D / sr;
            std::complex<double> v = std::polar(amp[size_t(k)], phase[size_t(k)]);
            if (k == 0 || k == N / 2)
                v = v.real();
            x[size_t(k)] = v;
            if (k > 0 && k < N / 2)
                x[size_t(N - k)] = std::conj(v);
        }
        for (auto &v : x)
            v = std::conj(v);
        ffttest::fft(x);
        for (int i = -half; i <= half; i++) {
            long t = centre + i;
            if (t >= 0 && size_t(t) < out.size())
                out[size_t(t)] += w[size_t(half + i)] * x[size_t(((t % N) + N) % N)].real() / N;
        }
        centre += D;
    }
};

TEST(SynthesisLevel, AnAnalysisFollowedFromItsStartIsResynthesisedAsBefore)
{
    // a phrase with noise under it: locking any of its frames would change
    // the noise; a gain changing from frame to frame leaves the phases exact
    TempDir tmp;
    const std::string wav = tmp.file("phrase.wav");
    write_phrase(wav, 44100);
    struct Case {
        int D;
        const char *processing, *stream;
    };
    const Case cases[] = {
        {512, "", "fs"},
        {256, "", "fs"},
        {512, " kg oscili 0.5, 7, 1\n fx pvsgain fs, 0.5 + kg\n", "fx"},
    };
    for (const Case &c : cases) {
        const int N = 2048, D = c.D;
        const std::string f = c.stream;
        std::string orc = "instr 1\n andx line 0, 3, 3 * sr\n an rand 0.05\n asig tablei andx, 3\n"
                          " fs pvsanal asig + an, 2048, " + std::to_string(D) + ", 2048, 1\n" +
                          c.processing + " kflag pvsftw " + f + ", 10, 11\n chano kflag, 0\n"
                          " aout pvsynth " + f + "\n out aout\nendin\n";
        std::string score = "f1 0 8192 10 1\nf3 0 0 -1 \"" + wav +
                            "\" 0 0 0\nf10 0 2048 -2 0\nf11 0 2048 -2 0\ni1 0 1.5\n";
        Render r(k44100.head, orc, score.c_str(), false);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        Recurrence ref(N, D, 44100, size_t(1.5 * 44100));
        std::vector<double> amp(N / 2 + 1), hz(N / 2 + 1);
        bool first = true;
        while (quarelPerformKsmps(r.q) == 0) {
            r.step();
            if (r.q->controlOut[0] != 1)
                continue;
            // the first frame written is the stream's silent initial one
            if (first) {
                first = false;
                continue;
            }
            for (int k = 0; k <= N / 2; k++) {
                amp[size_t(k)] = quarelTableGet(r.q, 10, k);
                hz[size_t(k)] = quarelTableGet(r.q, 11, k);
            }
            ref.frame(amp, hz);
        }
        // the output follows the recurrence's some hops later
        const std::vector<float> y = r.channel(0);
        double best = 1e9;
        for (int lag = 0; lag <= 2 * N; lag++) {
            double e = 0, p = 0;
            for (size_t t = 22050; t < 55125; t++) {
                double d = y[t] - ref.out[t - size_t(lag)];
                e += d * d;
                p += ref.out[t - size_t(lag)] * ref.out[t - size_t(lag)];
            }
            best = std::min(best, 10 * std::log10(e / p));
        }
        // only float rounding separates them
        EXPECT_LT(best, -60.0) << "hop " << D << c.processing;
    }
}

}  // namespace
