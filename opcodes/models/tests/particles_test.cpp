// The particle percussion models and the registration of this area's
// oscillator-bank, string and particle modules.
#include "opcodes/core/tests/signal_fixture.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

std::string orchestra(const std::string &body)
{
    return "sr = 22050\nkr = 2205\nksmps = 10\nnchnls = 1\n0dbfs = 1\ninstr 1\n" + body + "endin\n";
}

double peak(const std::vector<MYFLT> &v, size_t from, size_t to)
{
    double m = 0;
    for (size_t i = from; i < std::min(to, v.size()); i++)
        m = std::max(m, static_cast<double>(std::fabs(v[i])));
    return m;
}

const char *const kModels[] = {
    "a1 cabasa 0.5, 0.01",
    "a1 crunch 0.5, 0.01",
    "a1 sekere 0.5, 0.01",
    "a1 sandpaper 0.5, 0.01",
    "a1 stix 0.5, 0.01",
    "a1 guiro 0.5, 0.01",
    "a1 tambourine 0.5, 0.01",
    "a1 bamboo 0.5, 0.01",
    "a1 dripwater 0.5, 0.01, 100",
    "a1 sleighbells 0.5, 0.01",
};

TEST(Particles, EveryModelSoundsAndRepeatsInAFreshEngine)
{
    for (const char *line : kModels) {
        Render a(orchestra(std::string(line) + "\nout a1\n"), "i 1 0 0.5\ne\n");
        Render b(orchestra(std::string(line) + "\nout a1\n"), "i 1 0 0.5\ne\n");
        ASSERT_EQ(0, a.compileResult) << line << a.messages;
        EXPECT_EQ(std::string::npos, a.messages.find("ERROR")) << line << a.messages;
        EXPECT_EQ(a.samples, b.samples) << line;
        EXPECT_TRUE(std::all_of(a.samples.begin(), a.samples.end(), [](MYFLT x) { return std::isfinite(x); }))
            << line;
        EXPECT_GT(peak(a.samples, 0, SIZE_MAX), 1e-4) << line;
    }
}

TEST(Particles, ShakingStopsBeforeTheEndOfALateNote)
{
    // A note starting at 0.5 s that stops shaking 0.3 s before its end at
    // 1 s: with a damping that keeps the energy, only the countdown zeroes
    // it at 0.7 s, and the resonance dies away.
    Render r(orchestra("a1 cabasa 0.8, 0.3, 0, 1\nout a1\n"), "i 1 0.5 0.5\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 22050u);
    EXPECT_GT(peak(r.samples, 11025 + 2205, 11025 + 4410), 1e-3) << "still shaking";
    EXPECT_LT(peak(r.samples, 11025 + 8820, 22050), 1e-5) << "silent once the energy is gone";
}

TEST(Particles, GuiroFallsSilentAfterItsTeeth)
{
    // Eleven teeth of 2000 samples each at the ratchet's rate: silent well
    // before the end of a two-second note.
    Render r(orchestra("a1 guiro 0.5, 0\nout a1\n"), "i 1 0 2\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 44100u);
    EXPECT_GT(peak(r.samples, 0, 11025), 1e-4);
    EXPECT_EQ(0.0, peak(r.samples, 30000, 44100));
}

TEST(Particles, ReleaseStopsShakingAtOnce)
{
    // Energy that never decays, released at 0.2 s with 0.5 s of release:
    // the shaking stops at the release, the resonance dies within it.
    Render r(orchestra("a1 cabasa 0.8, 0, 0, 1\nxtratim 0.5\nkt timeinsts\nif kt > 0.2 then\nturnoff\nendif\n"
                       "out a1\n"),
             "i 1 0 1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 13230u);
    EXPECT_GT(peak(r.samples, 2205, 4410), 1e-3);
    EXPECT_LT(peak(r.samples, 8820, 13230), 1e-5) << r.messages;
}

double rms(const std::vector<MYFLT> &v, size_t from, size_t to)
{
    double sum = 0;
    to = std::min(to, v.size());
    for (size_t i = from; i < to; i++)
        sum += static_cast<double>(v[i]) * v[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

TEST(Particles, LargeDampingHoldsTheEnergyInsteadOfGrowing)
{
    // A damping far past the one that stops the decay, either way: energy
    // that at most keeps its level, so two seconds stay finite, in range
    // and no louder at the end than near the start.
    for (const char *model : {"cabasa", "crunch", "sekere", "sandpaper", "stix", "guiro", "tambourine",
                              "bamboo", "dripwater", "sleighbells"}) {
        for (const char *damping : {"1e4", "-1e4"}) {
            Render r(orchestra(std::string("a1 ") + model + " 0.5, 0.01, 0, " + damping + "\nout a1\n"),
                     "i 1 0 2\ne\n");
            ASSERT_EQ(0, r.compileResult) << model << r.messages;
            ASSERT_GE(r.samples.size(), 44100u) << model;
            const bool finite =
                std::all_of(r.samples.begin(), r.samples.end(), [](MYFLT x) { return std::isfinite(x); });
            EXPECT_TRUE(finite) << model << " " << damping;
            if (!finite)
                continue;
            EXPECT_LT(peak(r.samples, 0, SIZE_MAX), 10.0) << model << " " << damping;
            EXPECT_LE(rms(r.samples, 33075, 44100), 2.0 * rms(r.samples, 11025, 22050) + 1e-9)
                << model << " " << damping;
        }
    }
}

TEST(Particles, DampingPastTheEdgeSoundsAsADecayOfOne)
{
    // The damping that gives each model a system decay of exactly 1 (for
    // cabasa, 1: the energy never decays) and any larger one sound alike.
    const struct {
        const char *model, *edge;
    } cases[] = {{"cabasa", "1"},         {"stix", "1"},     {"tambourine", "0.75"},
                 {"bamboo", "0.05"},      {"dripwater", "2"}, {"sleighbells", "0.3"}};
    for (const auto &c : cases) {
        auto render = [&](const char *damping) {
            Render r(orchestra(std::string("a1 ") + c.model + " 0.5, 0.01, 0, " + damping + "\nout a1\n"),
                     "i 1 0 0.5\ne\n");
            EXPECT_EQ(0, r.compileResult) << c.model << r.messages;
            return r.samples;
        };
        const std::vector<MYFLT> edge = render(c.edge);
        ASSERT_FALSE(edge.empty()) << c.model;
        EXPECT_EQ(edge, render("50")) << c.model;
    }
}

TEST(Particles, InfiniteCountPlaysAsTheLargestFinite)
{
    // The models whose collision gain is ln(N) / N.
    for (const char *model : {"cabasa", "crunch", "sekere", "sandpaper", "stix", "guiro"}) {
        auto render = [&](const char *count) {
            Render r(orchestra(std::string("inum = ") + count + "\na1 " + model + " 0.5, 0.01, inum\nout a1\n"),
                     "i 1 0 0.5\ne\n");
            EXPECT_EQ(0, r.compileResult) << model << r.messages;
            return r.samples;
        };
        const std::vector<MYFLT> inf = render("1e30 * 1e30"), largest = render("3.4028235e38");
        ASSERT_FALSE(inf.empty()) << model;
        EXPECT_TRUE(std::all_of(inf.begin(), inf.end(), [](MYFLT x) { return std::isfinite(x); })) << model;
        EXPECT_LT(peak(inf, 0, SIZE_MAX), 10.0) << model;
        EXPECT_EQ(largest, inf) << model;
    }
}

TEST(Registration, ModuleRowsCarryTheirNamesAndTypes)
{
    struct Row {
        const char *name, *out, *in;
    };
    const Row particles[] = {
        {"cabasa", "a", "iiooo"},       {"crunch", "a", "iiooo"},      {"sekere", "a", "iiooo"},
        {"sandpaper", "a", "iiooo"},    {"stix", "a", "iiooo"},        {"guiro", "a", "kiooooo"},
        {"tambourine", "a", "kioooooo"}, {"bamboo", "a", "kioooooo"},  {"dripwater", "a", "kioooooo"},
        {"sleighbells", "a", "kioooooo"}};
    OpcodeEntry *rows = nullptr;
    ASSERT_EQ(static_cast<long>(10 * sizeof(OpcodeEntry)), phisem_localops_init(nullptr, &rows));
    for (size_t i = 0; i < 10; i++) {
        EXPECT_STREQ(particles[i].name, rows[i].name);
        EXPECT_STREQ(particles[i].out, rows[i].outputTypes);
        EXPECT_STREQ(particles[i].in, rows[i].inputTypes);
    }

    // The others append their rows to the registry: find them there.
    const Row appended[] = {
        {"oscbnk", "a", "kkkkiikkkkikkkkkkikooooooo"},
        {"grain2", "a", "kkkikiooo"},
        {"grain3", "a", "kkkkkkikikkoo"},
        {"rnd31", nullptr, nullptr},
        {"rnd31.i", "i", "iio"},
        {"rnd31.k", "k", "kko"},
        {"rnd31.a", "a", "kko"},
        {"oscilikt", nullptr, nullptr},
        {"oscilikt.kk", "s", "kkkoo"},
        {"oscilikt.ka", "a", "kakoo"},
        {"oscilikt.ak", "a", "akkoo"},
        {"oscilikt.aa", "a", "aakoo"},
        {"osciliktp", "a", "kkko"},
        {"oscilikts", "a", "xxkako"},
        {"vco2init", "i", "ijjjjj"},
        {"vco2ift", "i", "iov"},
        {"vco2ft", "k", "kov"},
        {"vco2", "a", "kkoM"},
        {"denorm", "", "y"},
        {"delayk", "k", "kio"},
        {"vdel_k", "k", "kkio"},
        {"rbjeq", "a", "akkkko"},
        {"wgpluck", "a", "iikiiia"},
        {"repluck", "a", "ikikka"},
        {"wgpluck2", "a", "ikikk"},
        {"streson", "a", "akk"},
    };
    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(0, quarelPreCompile(q));
    // Consecutive rows of one table, each with exactly its types.
    const int first = find_opcode(q, "oscbnk");
    ASSERT_GT(first, 0);
    for (size_t i = 0; i < std::size(appended); i++) {
        const Row &r = appended[i];
        const int at = find_opcode(q, r.name);
        ASSERT_GT(at, 0) << r.name;
        if (i < 22)
            EXPECT_EQ(first + static_cast<int>(i), at) << r.name;
        const OpcodeEntry &e = q->opcodeEntries[at];
        EXPECT_STREQ(r.out, e.outputTypes) << r.name;
        EXPECT_STREQ(r.in, e.inputTypes) << r.name;
    }
    quarelDestroy(q);
}

}  // namespace
