// Parallel performance end to end: renders with -j 4 against -j 1, exact
// sums of accumulations, periods alone and handed out, and the ends of the
// worker threads.
#include "e2e_support.h"

#include "engine/performance/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>

namespace {

const char *kHeader = "sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";

struct Render {
    int compile = 0;
    int perform = 0;
    std::vector<float> out;
    std::vector<bool> alone;  // period by period: performed alone
    std::string messages;
    size_t count(const std::string &what) const
    {
        size_t n = 0;
        for (size_t at = messages.find(what); at != std::string::npos;
             at = messages.find(what, at + 1))
            n++;
        return n;
    }
};

void collect(QUAREL *q, int, const char *format, va_list args)
{
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<Render *>(quarelGetHostData(q))->messages += text;
}

enum class Drive { PeriodByPeriod, WholeScore };

HandOut &hand_out(QUAREL *q) { return static_cast<ParallelState *>(q->parallelState)->handOut; }

// How the periods of a render are handed out, from the period's number:
// unless a test says otherwise every one goes to the threads, which these
// tests are about.
using Schedule = std::function<HandOutRule(int)>;
const Schedule kAlwaysHandOut = [](int) { return HandOutRule::Always; };

// Renders through quarelPerformKsmps (collecting each period's output, then
// quarelCleanup) or through quarelPerform into a raw float file.
Render render(const std::string &orc, const std::string &sco, int threads, Drive drive,
              std::vector<std::string> extra = {}, const Schedule &schedule = kAlwaysHandOut)
{
    Render r;
    e2e::TempDir dir;
    std::string file = dir.file("out.raw");
    QUAREL *q = quarelCreate(&r);
    quarelSetMessageCallback(q, collect);
    std::vector<std::string> args = {"quarel", "-d", "-j", std::to_string(threads)};
    if (drive == Drive::WholeScore)
        args.insert(args.end(), {"-f", "-h", "-o", file});
    else
        args.push_back("-n");
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    std::string text = kHeader + orc;
    r.compile = quarelCompileFromStrings(q, text.c_str(), sco.c_str(),
                                         static_cast<int>(argv.size()), argv.data());
    if (r.compile == 0) {
        const bool threaded = q->workerThreads != nullptr;
        if (threaded)
            hand_out(q).rule = schedule(0);
        if (drive == Drive::PeriodByPeriod) {
            const int n = quarelGetKsmps(q) * quarelGetNchnls(q);
            for (int period = 0;; period++) {
                if (threaded)
                    hand_out(q).rule = schedule(period);
                const uint64_t alone = threaded ? hand_out(q).periodsAlone : 0;
                if ((r.perform = quarelPerformKsmps(q)) != 0)
                    break;
                const MYFLT *spout = quarelGetSpout(q);
                r.out.insert(r.out.end(), spout, spout + n);
                r.alone.push_back(threaded && hand_out(q).periodsAlone != alone);
            }
        } else {
            r.perform = quarelPerform(q);
        }
    }
    quarelCleanup(q);
    quarelDestroy(q);
    if (drive == Drive::WholeScore) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        r.out.resize(bytes.size() / sizeof(float));
        if (!r.out.empty())
            std::memcpy(r.out.data(), bytes.data(), r.out.size() * sizeof(float));
    }
    return r;
}

// Equal but for the order of additions into shared sums.
void expect_close(const std::vector<float> &a, const std::vector<float> &b)
{
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    double peak = 0, worst = 0;
    for (size_t i = 0; i < a.size(); i++) {
        peak = std::max(peak, std::fabs(double(a[i])));
        worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
    }
    EXPECT_GT(peak, 0.01);
    EXPECT_LE(worst, 1e-5 * std::max(1.0, peak));
}

const char *kVoices = R"(
gaverb init 0
instr 1
  a1 oscili p4, p5, 1
  a2 tone a1, 1200
  out a2
  gaverb = gaverb + a2*0.3
endin
instr 2
  k1 line 0, p3, 1
  a1 oscili p4*k1, p5, 1
  a2 atone a1, 900
  out a2
endin
instr 3
  a1 buzz p4, p5, 8, 1
  a2 reson a1, 700, 100, 1
  out a2
  gaverb = gaverb + a2*0.2
endin
instr 10
  a1 delay gaverb, 0.05
  out a1*0.5
  gaverb = 0
endin
)";

std::string voices_score()
{
    std::string s = "f1 0 4096 10 1\n";
    char line[96];
    for (int i = 0; i < 24; i++) {
        std::snprintf(line, sizeof line, "i%d %g %g 0.02 %d\n", 1 + i % 3, (i % 5) * 0.05,
                      0.3 + (i % 4) * 0.1, 200 + 37 * i);
        s += line;
    }
    return s + "i10 0 0.8\ne\n";
}

TEST(ParallelPerformance, FourThreadsRenderAsOne)
{
    for (Drive drive : {Drive::PeriodByPeriod, Drive::WholeScore}) {
        Render one = render(kVoices, voices_score(), 1, drive);
        Render four = render(kVoices, voices_score(), 4, drive);
        ASSERT_EQ(one.compile, 0) << one.messages;
        ASSERT_EQ(four.compile, 0) << four.messages;
        expect_close(one.out, four.out);
        EXPECT_EQ(four.count("Multithread performance: insno:  -1  thread "), 3u);
        EXPECT_EQ(four.count(" of 4 starting.\n"), 3u);
        EXPECT_EQ(four.count("InstrWeightInfo: [Default]\n"), 1u);
        EXPECT_EQ(four.count("Inserting Parallelism Constructs into AST\n"), 1u);
        EXPECT_EQ(four.count("Calculating Instrument weights from AST\n"), 1u);
        if (drive == Drive::WholeScore) {
            EXPECT_EQ(four.count("Dag2 Cache Size: "), 1u) << four.messages;
            EXPECT_EQ(four.count("Number Optimized: "), 1u);
        }
    }
}

// Voices adding into one bus, after the instrument that sets their level
// and before the one that reads and clears the bus: under -j 4 the voices
// make one group per thread, all ready once the level is set, and the
// reader follows them; each run makes one grouping.
TEST(ParallelPerformance, VoicesIntoABusMakeOneGroupPerThread)
{
    const char *orc = R"(
gabus init 0
gklevel init 0
instr 1
  gklevel line 0, p3, 0.1
endin
instr 2
  a1 oscili gklevel, p5, 1
  gabus = gabus + a1
endin
instr 99
  a1 tone gabus, 2000
  out a1
  gabus = 0
endin
)";
    std::string sco = "f1 0 4096 10 1 0.5\ni1 0 0.5\n";
    for (int i = 0; i < 8; i++)
        sco += "i2 0 0.5 0 " + std::to_string(220 + 55 * i) + "\n";
    sco += "i99 0 0.5\ne\n";
    auto groupings = [](const Render &r) {
        size_t at = r.messages.rfind("Number Optimized: ");
        return at == std::string::npos ? 0ull : std::strtoull(r.messages.c_str() + at + 18, nullptr, 10);
    };
    Render one = render(orc, sco, 1, Drive::WholeScore);
    Render four = render(orc, sco, 4, Drive::WholeScore);
    Render again = render(orc, sco, 4, Drive::WholeScore);
    ASSERT_EQ(one.compile, 0) << one.messages;
    ASSERT_EQ(four.compile, 0) << four.messages;
    expect_close(one.out, four.out);
    expect_close(one.out, again.out);
    EXPECT_EQ(four.count("Roots Available Max: 4\n"), 1u) << four.messages;
    EXPECT_EQ(again.count("Roots Available Max: 4\n"), 1u);
    EXPECT_EQ(groupings(again) - groupings(four), 1u) << again.messages;
}

// One instrument records a spectral stream; many notes of another read it
// in the same period through its handle number alone, which the graph must
// order after the recording.
TEST(ParallelPerformance, SpectralBufferReadersFollowTheWriter)
{
    const char *orc = R"(
instr 1
  a1 oscili 0.3, 440, 1
  a2 reson a1, 500, 50, 1
  a3 reson a2, 700, 50, 1
  a4 reson a3, 900, 50, 1
  fs pvsanal a1 + a4*0.001, 256, 64, 256, 1
  ih, kt pvsbuffer fs, 0.5
endin
instr 2
  kt timeinsts
  fr pvsbufread kt - p4, 0
  a1 pvsynth fr
  out a1*0.1
endin
)";
    std::string sco = "f1 0 4096 10 1\ni1 0 1\n";
    char line[64];
    for (int i = 0; i < 48; i++) {
        std::snprintf(line, sizeof line, "i2 0 0.9 %g\n", 0.002 * (i % 2));
        sco += line;
    }
    sco += "e\n";
    Render one = render(orc, sco, 1, Drive::PeriodByPeriod);
    Render four = render(orc, sco, 4, Drive::PeriodByPeriod);
    ASSERT_EQ(one.compile, 0) << one.messages;
    ASSERT_EQ(four.compile, 0) << four.messages;
    expect_close(one.out, four.out);
}

TEST(ParallelPerformance, WeightAndGraphDumpsAtTheEnd)
{
    e2e::TempDir dir;
    std::string dump = dir.file("graphs.txt");
    Render r = render(kVoices, voices_score(), 2, Drive::WholeScore,
                      {"--compute-weights", "--weight-dump=" + dump});
    ASSERT_EQ(r.compile, 0) << r.messages;
    EXPECT_EQ(r.count("No Weights to Dump (Using Defaults)\n"), 1u);
    std::ifstream in(dump);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Dag2:\n"), std::string::npos);
    EXPECT_NE(text.find("table:\n"), std::string::npos);
}

struct Accumulation {
    const char *name;
    const char *orchestra;
    int instruments;  // notes alternate over instruments 1 .. n
};

// Every note adds its p4 into one global audio sum; instrument 99 plays the
// sum and clears it. Integers add exactly in any order.
TEST(ParallelPerformance, AccumulationsLoseNothing)
{
    const Accumulation cases[] = {
        {"plain", "instr 1\n  gasum = gasum + p4\nendin\n", 1},
        {"if-block", "instr 1\n  if p4 > 0 then\n    gasum = gasum + p4\n  endif\nendin\n", 1},
        {"opcode body",
         "opcode addto, 0, i\n  ival xin\n  gasum = gasum + ival\nendop\n"
         "instr 1\n  addto p4\nendin\n",
         1},
        {"two names", "instr 1, 2\n  gasum = gasum + p4\nendin\n", 2},
    };
    for (const Accumulation &c : cases) {
        std::string orc = std::string("gasum init 0\n") + c.orchestra +
                          "instr 99\n  out gasum\n  gasum = 0\nendin\n";
        std::string sco;
        int expected = 0;
        for (int i = 1; i <= 40; i++) {
            sco += "i" + std::to_string(1 + i % c.instruments) + " 0 0.5 " + std::to_string(i) + "\n";
            expected += i;
        }
        sco += "i99 0 0.5\ne\n";
        Render r = render(orc, sco, 4, Drive::PeriodByPeriod);
        ASSERT_EQ(r.compile, 0) << c.name << r.messages;
        ASSERT_GT(r.out.size(), 100u) << c.name;
        for (size_t i = 0; i < r.out.size() - 16; i++)
            ASSERT_EQ(r.out[i], float(expected)) << c.name << " at sample " << i;
    }
}

// Voices that update one global from its own value other than by a sum
// give a result that depends on their order: under -j they keep the list
// order, sample for sample, run after run. Voices that only add into a
// global still run at once, equal but for rounding.
TEST(ParallelPerformance, UpdatesOfAGlobalFromItsOwnValueKeepTheirOrder)
{
    const struct {
        const char *name;
        const char *voice;
        const char *mixer;  // plays the global and clears it
        bool exact;
    } cases[] = {
        {"halving control sum", "gkacc = gkacc*0.5 + p4\n", "out a(gkacc)\n  gkacc = 0\n", true},
        {"halving audio sum", "gaacc = gaacc*0.5 + p4\n", "out gaacc\n  gaacc = 0\n", true},
        {"continued fraction", "gkacc = p4/(1 + gkacc)\n", "out a(gkacc)\n  gkacc = 0\n", true},
        {"smoothing by an opcode", "gkacc portk gkacc + p4, 0.01\n", "out a(gkacc)\n", true},
        {"plain sum", "a1 oscili p4*0.1, 110*p4, 1\n  gaacc = gaacc + a1\n",
         "out gaacc\n  gaacc = 0\n", false},
    };
    std::string sco = "f1 0 4096 10 1\n";
    for (int i = 1; i <= 4; i++)
        sco += "i1 0 0.25 " + std::to_string(i) + "\n";
    sco += "i99 0 0.25\ne\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string orc = std::string("gkacc init 0\ngaacc init 0\ninstr 1\n  ") + c.voice +
                                "endin\ninstr 99\n  " + c.mixer + "endin\n";
        Render one = render(orc, sco, 1, Drive::PeriodByPeriod);
        ASSERT_EQ(one.compile, 0) << one.messages;
        ASSERT_GT(one.out.size(), 100u);
        for (int threads : {2, 3, 4})
            for (int run = 0; run < 5; run++) {
                SCOPED_TRACE("-j " + std::to_string(threads) + ", run " + std::to_string(run));
                Render many = render(orc, sco, threads, Drive::PeriodByPeriod);
                ASSERT_EQ(many.compile, 0) << many.messages;
                ASSERT_EQ(many.out.size(), one.out.size());
                if (!c.exact) {
                    double peak = 0, worst = 0;
                    for (size_t i = 0; i < one.out.size(); i++) {
                        peak = std::max(peak, std::fabs(double(one.out[i])));
                        worst = std::max(worst, std::fabs(double(one.out[i]) - double(many.out[i])));
                    }
                    ASSERT_GT(peak, 0.1);
                    ASSERT_LE(worst, 1e-6 * peak);
                    continue;
                }
                const auto differs = std::mismatch(one.out.begin(), one.out.end(), many.out.begin());
                ASSERT_TRUE(differs.first == one.out.end())
                    << "sample " << differs.first - one.out.begin() << ": " << *differs.first
                    << " against " << *differs.second;
            }
    }
}

// The samples of a render under -j against -j 1: equal in the periods that
// ran alone, or in every period when `exact`; elsewhere equal to within
// float rounding of the sums, 1e-6 of the peak.
void expect_as_one_thread(const Render &one, const Render &many, bool exact)
{
    ASSERT_EQ(one.out.size(), many.out.size());
    ASSERT_FALSE(many.alone.empty());
    const size_t n = one.out.size() / many.alone.size();
    double peak = 0;
    for (float v : one.out)
        peak = std::max(peak, std::fabs(double(v)));
    ASSERT_GT(peak, 0.01);
    for (size_t i = 0; i < one.out.size(); i++) {
        const size_t at = i / n;
        if (exact || many.alone[at])
            ASSERT_EQ(one.out[i], many.out[i])
                << "sample " << i << " of period " << at << (exact ? "" : ", performed alone");
        else
            ASSERT_NEAR(one.out[i], many.out[i], 1e-6 * peak) << "sample " << i;
    }
}

// Periods performed alone and handed out to the threads in turn, the kind
// changing every few periods inside the piece: a period alone gives the
// samples of -j 1, and so do the updates that the graph orders in any
// period; what the threads sum rounds otherwise, and a sum that a later
// instrument keeps in its state carries that into the periods after.
TEST(ParallelPerformance, PeriodsAloneAndHandedOutInTurn)
{
    const struct {
        const char *name;
        const char *orchestra;
        bool exactAlone;  // nothing rounded earlier reaches a period alone
        bool exact;
    } cases[] = {
        {"own outputs",
         "instr 1\n  a1 oscili p4, p5, 1\n  a2 tone a1, 900\n  out a2\nendin\n"
         "instr 99\n  a1 = 0\n  out a1\nendin\n",
         true, false},
        {"ordered updates of a global",
         "gkacc init 0\ninstr 1\n  gkacc = gkacc*0.5 + p4\nendin\n"
         "instr 99\n  a1 oscili gkacc, 220, 1\n  out a1\n  gkacc = 0\nendin\n",
         true, true},
        {"sums into a bus that a filter keeps",
         "gabus init 0\ninstr 1\n  a1 oscili p4, p5, 1\n  gabus = gabus + a1\nendin\n"
         "instr 99\n  a1 reson gabus, 700, 200, 1\n  out a1\n  gabus = 0\nendin\n",
         false, false},
    };
    std::string sco = "f1 0 4096 10 1\n";
    for (int i = 0; i < 12; i++)
        sco += "i1 0 0.4 0.05 " + std::to_string(180 + 41 * i) + "\n";
    sco += "i99 0 0.4\ne\n";
    // Runs of 3, 5, 1, 1, 7 and 2 periods, alone first.
    const Schedule turns = [](int period) {
        static const int runs[] = {3, 5, 1, 1, 7, 2};
        int at = period % 19, k = 0;
        while (at >= runs[k])
            at -= runs[k++];
        return k % 2 == 0 ? HandOutRule::Never : HandOutRule::Always;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Render one = render(c.orchestra, sco, 1, Drive::PeriodByPeriod);
        ASSERT_EQ(one.compile, 0) << one.messages;
        for (int threads : {2, 4}) {
            SCOPED_TRACE("-j " + std::to_string(threads));
            Render many = render(c.orchestra, sco, threads, Drive::PeriodByPeriod, {}, turns);
            ASSERT_EQ(many.compile, 0) << many.messages;
            const long alone = std::count(many.alone.begin(), many.alone.end(), true);
            EXPECT_GT(alone, 50);
            EXPECT_GT(static_cast<long>(many.alone.size()) - alone, 50);
            if (c.exactAlone)
                expect_as_one_thread(one, many, c.exact);
            else
                expect_close(one.out, many.out);
        }
    }
}

// Renders at -j 1, then at -j 2 and -j 4 as the engine chooses where each
// period goes, and checks each of the two against -j 1.
void as_the_engine_chooses(const char *orc, const std::string &sco,
                           const std::function<void(const Render &, const Render &)> &check)
{
    Render one = render(orc, sco, 1, Drive::PeriodByPeriod);
    ASSERT_EQ(one.compile, 0) << one.messages;
    for (int threads : {2, 4}) {
        SCOPED_TRACE("-j " + std::to_string(threads));
        Render many = render(orc, sco, threads, Drive::PeriodByPeriod, {},
                             [](int) { return HandOutRule::Measured; });
        ASSERT_EQ(many.compile, 0) << many.messages;
        check(one, many);
    }
}

// As the engine chooses: one light voice, then many heavier ones beside it,
// then the light one alone again. The first periods run alone, the threads
// are tried once the notes can share them out, and every period alone gives
// the samples of -j 1.
TEST(ParallelPerformance, MeasuredPeriodsGiveTheSamplesOfOneThread)
{
    const char *orc = "instr 1\n  a1 oscili p4, p5, 1\n  out a1\nendin\n"
                      "instr 2\n  a1 oscili p4, p5, 1\n  a2 reson a1, p5*2, 80, 1\n"
                      "  a3 reson a2, p5*3, 80, 1\n  a4 tone a3, 2000\n  out a4\nendin\n";
    std::string sco = "f1 0 4096 10 1\ni1 0 1.2 0.1 330\n";
    for (int i = 0; i < 24; i++)
        sco += "i2 0.4 0.4 0.01 " + std::to_string(150 + 23 * i) + "\n";
    sco += "e\n";
    as_the_engine_chooses(orc, sco, [](const Render &one, const Render &many) {
        ASSERT_FALSE(many.alone.empty());
        EXPECT_TRUE(many.alone.front());
        EXPECT_NE(std::find(many.alone.begin(), many.alone.end(), false), many.alone.end());
        expect_as_one_thread(one, many, false);
    });
}

// Heavy stretches and light ones in turn, as the engine chooses: the light
// stretch after a heavy one handed out runs alone from its first periods
// on, whatever the heavy one took; every period alone gives the samples of
// -j 1. The first heavy stretch always goes to the threads, as nothing is
// known yet of what that costs; the second goes where they paid in the
// first, which depends on the machine.
TEST(ParallelPerformance, LightStretchesAfterHeavyOnesRunAlone)
{
    const char *orc = "instr 1\n  a1 oscili p4, p5, 1\n  out a1\nendin\n"
                      "instr 2\n  a1 vco2 p4, p5\n  a2 moogladder a1, p6, 0.4\n"
                      "  a3 moogladder a2, p6*1.5, 0.3\n  out a3\nendin\n";
    // 500 periods a second: heavy from period 0 and 500, light from 200
    // and 700.
    std::string sco = "f1 0 4096 10 1\ni1 0 2 0.1 330\n";
    for (int start : {0, 1})
        for (int i = 0; i < 64; i++)
            sco += "i2 " + std::to_string(start) + " 0.4 0.005 " + std::to_string(55 + 7 * i) +
                   " " + std::to_string(300 + 20 * (i % 32)) + "\n";
    sco += "e\n";
    as_the_engine_chooses(orc, sco, [&](const Render &one, const Render &many) {
        ASSERT_EQ(many.alone.size(), 1000u);
        auto handed_out = [&](int from, int to) {
            return std::count(many.alone.begin() + from, many.alone.begin() + to, false);
        };
        EXPECT_GT(handed_out(0, 200), 0);
        // At most a window handed out, and the few periods before it is
        // timed, tell of the change; or one try of the threads.
        EXPECT_LE(handed_out(200, 500), 2 * HandOut::kWindow);
        EXPECT_LE(handed_out(700, 1000), 2 * HandOut::kWindow);
        expect_as_one_thread(one, many, false);
    });
}

struct SharedSpace {
    const char *name;
    const char *header;  // orchestra header lines
    const char *leader;  // an instrument before the voices
    const char *voice;   // what a voice does with its a1 and k1
    const char *mixer;   // what the instrument after them leaves in a1
};

// Voices that meet in a space the graph must see, between instruments
// before and after them: two users of one space running at once lose or
// misplace values, so the output differs from one thread's, run to run.
TEST(ParallelPerformance, SharedSpacesRenderAsOneThread)
{
    const SharedSpace cases[] = {
        {"zak audio", "zakinit 4, 4\n", "", "zawm a1, 1\n", "a1 zar 1\n  zacl 0, 4\n"},
        {"zak control", "zakinit 4, 4\n", "", "zkwm k1, 2\n", "k1 zkr 2\n  a1 = k1\n  zkcl 0, 4\n"},
        {"global increments", "gasum init 0\n", "", "vincr gasum, a1\n",
         "a1 = gasum\n  clear gasum\n"},
        {"argument stack", "", "", "push k1\n  k2 pop\n  a2 = k2\n  out a2\n", "a1 = 0\n"},
        {"global as a later argument", "gkfreq init 100\n", "gkfreq line 100, p3, 800\n",
         "a2 oscili 0.05, gkfreq, 1\n  out a2\n", "a1 = 0\n"},
        // The leader turns table 2 over every period, read by an opcode
        // whose row has no flag.
        {"table written whole each period", "gi2 ftgen 2, 0, 4096, 7, 0, 4096, 1\n",
         "vmult 2, -1, 4096\n", "k2 tabsum 2\n  a2 = a1 * k2 * 0.0005\n  out a2\n",
         "a1 = 0\n"},
        {"table written value by value", "gi2 ftgen 2, 0, 4096, 7, 0, 4096, 1\n",
         "kn = 0\nnext:\n  kv table kn, 2\n  tablew -kv, kn, 2\n"
         "  kn = kn + 1\n  if kn < 4096 kgoto next\n",
         "k2 tabsum 2\n  a2 = a1 * k2 * 0.0005\n  out a2\n", "a1 = 0\n"},
        // Each voice's draws are the ones it takes in one thread's order.
        {"Mersenne Twister draws", "", "", "a2 gauss 0.02\n  out a2\n", "a1 = 0\n"},
        {"linear congruential draws", "", "", "a2 random -0.02, 0.02\n  out a2\n", "a1 = 0\n"},
        {"31-bit draws", "", "", "a2 noise 0.02, 0\n  out a2\n", "a1 = 0\n"},
        // Pulses of the grain clock, read and cleared by the mixer.
        {"grain sync pulses", "gicos ftgen 3, 0, 1024, 11, 1\n",
         "azero = 0\n  a9 partikkel 200, 0, -1, azero, 0, -1, -1, -1, 0.5, 0.5, 2, 1, -1, 400, "
         "0.5, -1, -1, azero, -1, -1, 3, 100, 10, 1, -1, 0, 1, -1, -1, -1, -1, azero, azero, "
         "azero, azero, 1, 1, 1, 1, 10, 7\n",
         "", "a1, aphase partikkelsync 7\n"},
    };
    std::string sco = "f1 0 4096 10 1\ni1 0 0.5\n";
    for (int i = 0; i < 12; i++)
        sco += "i2 0 0.5 0.05 " + std::to_string(200 + 37 * i) + "\n";
    sco += "i99 0 0.5\ne\n";
    for (const SharedSpace &c : cases) {
        // The voices' source reads no table: a table case orders them only
        // through its own reader.
        const std::string orc = std::string(c.header) + "instr 1\n  k0 = 0\n  " + c.leader +
                                "endin\ninstr 2\n  a0 phasor p5\n  a0 = (a0 - 0.5) * p4\n"
                                "  a0 tone a0, 1200\n"
                                "  a1 reson a0, 600, 80, 1\n  k1 downsamp a1\n  " +
                                c.voice + "endin\ninstr 99\n  " + c.mixer + "  out a1\nendin\n";
        Render one = render(orc, sco, 1, Drive::PeriodByPeriod);
        ASSERT_EQ(one.compile, 0) << c.name << one.messages;
        for (int threads : {3, 4})
            for (int run = 0; run < 3; run++) {
                Render many = render(orc, sco, threads, Drive::PeriodByPeriod);
                ASSERT_EQ(many.compile, 0) << c.name << many.messages;
                SCOPED_TRACE(std::string(c.name) + ", -j " + std::to_string(threads));
                expect_close(one.out, many.out);
            }
    }
}

// Each thread adds its notes' output apart; a reader of the output so far
// still sees every note before it, and the output holds them all.
TEST(ParallelPerformance, OutputReaderSeesEveryEarlierNote)
{
    const std::string orc = "instr 1\n  a1 line p4, p3, p4\n  out a1\nendin\n"
                            "instr 99\n  a1 monitor\n  out a1\nendin\n";
    std::string sco;
    int sum = 0;
    for (int i = 1; i <= 60; i++) {
        sco += "i1 0 0.5 " + std::to_string(i) + "\n";
        sum += i;
    }
    sco += "i99 0 0.5\ne\n";
    Render r = render(orc, sco, 4, Drive::PeriodByPeriod);
    ASSERT_EQ(r.compile, 0) << r.messages;
    ASSERT_GT(r.out.size(), 100u);
    for (size_t i = 0; i < r.out.size() - 16; i++)
        ASSERT_EQ(r.out[i], float(2 * sum)) << "at sample " << i;
}

TEST(ParallelPerformance, LocalRatesAndSubinstrumentsBesideOthers)
{
    const std::string orc = std::string(kVoices) + R"(
opcode fine, a, a
  setksmps 1
  ain xin
  kenv linseg 0, 0.1, 1, 0.1, 0
  xout ain*kenv
endop
instr 4
  a1 oscili p4, p5, 1
  a2 fine a1
  out a2
endin
instr 5
  a1 subinstr 1, p4, p5
  out a1*0.5
endin
)";
    std::string sco = voices_score();
    sco.erase(sco.rfind("e\n"));
    sco += "i4 0 0.4 0.1 300\ni4 0.1 0.4 0.1 450\ni5 0 0.5 0.1 520\ni5 0.2 0.5 0.1 610\ne\n";
    Render one = render(orc, sco, 1, Drive::PeriodByPeriod);
    Render four = render(orc, sco, 4, Drive::PeriodByPeriod);
    ASSERT_EQ(one.compile, 0) << one.messages;
    ASSERT_EQ(four.compile, 0) << four.messages;
    expect_close(one.out, four.out);
}

TEST(ParallelPerformance, FailuresAfterTheWorkersStartDoNotHang)
{
    // A missing weight-info file ends the compile; the workers end too.
    Render bad = render(kVoices, voices_score(), 4, Drive::WholeScore,
                        {"--weight-info=/nonexistent/quarel-weights"});
    EXPECT_NE(bad.compile, 0);
    EXPECT_EQ(bad.count("Parallel Spec File not found at: /nonexistent/quarel-weights"), 1u)
        << bad.messages;

    // The first translator records no global use: the first period fails.
    Render old = render("instr 1\n a1 oscil 0.1, 440, 1\n out a1\nendin\n",
                        "f1 0 1024 10 1\ni1 0 0.1\ne\n", 3, Drive::PeriodByPeriod,
                        {"--old-parser"});
    ASSERT_EQ(old.compile, 0) << old.messages;
    EXPECT_LT(old.perform, 0);
    EXPECT_EQ(old.count("Failed to find semantic information for instrument '1'"), 1u)
        << old.messages;
}

// Graphs drawn by the host from every thread at once, each draw calling
// back into the engine: as many draws as in one thread, and no error.
TEST(ParallelPerformance, HostGraphsFromWorkerThreads)
{
    static std::atomic<int> draws;
    auto run = [](int threads) {
        draws = 0;
        QUAREL *q = quarelCreate(nullptr);
        quarelSetMessageCallback(q, [](QUAREL *, int, const char *, va_list) {});
        EXPECT_EQ(0, quarelPreCompile(q));
        quarelSetIsGraphable(q, 1);
        quarelSetMakeGraphCallback(q, [](QUAREL *, GraphWindow *w, const char *) {
            w->windowId = 1;
        });
        quarelSetDrawGraphCallback(q, [](QUAREL *e, GraphWindow *) {
            if (quarelGetKsmps(e) > 0)
                draws++;
        });
        std::vector<std::string> args = {"quarel", "-n", "--displays", "-j",
                                         std::to_string(threads)};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        std::string orc = std::string(kHeader) +
                          "instr 1\n a1 oscili 0.1, p4, 1\n display a1, 0.01\n out a1\nendin\n";
        std::string sco = "f1 0 1024 10 1\n";
        for (int i = 0; i < 8; i++)
            sco += "i1 0 0.2 " + std::to_string(200 + 50 * i) + "\n";
        EXPECT_EQ(0, quarelCompileFromStrings(q, orc.c_str(), sco.c_str(),
                                              static_cast<int>(argv.size()), argv.data()));
        if (q->workerThreads)
            hand_out(q).rule = HandOutRule::Always;
        int r;
        while ((r = quarelPerformKsmps(q)) == 0) {
        }
        EXPECT_GT(r, 0);
        quarelCleanup(q);
        quarelDestroy(q);
        return draws.load();
    };
    const int one = run(1);
    EXPECT_GT(one, 8);
    EXPECT_EQ(run(4), one);
}

}  // namespace
