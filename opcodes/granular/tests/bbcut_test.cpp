// The break-beat cutters through the whole engine.
#include "opcodes/core/tests/signal_fixture.h"

#include <cmath>
#include <string>

namespace {

using sigtest::Render;

const std::string kHeader = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";

std::string orchestra(const std::string &body)
{
    return kHeader + "instr 1\nain oscils 0.8, 3, 0\nain2 oscils 0.5, 7, 0\n" + body + "endin\n";
}

TEST(Bbcut, PlainCutsReproduceTheInput)
{
    // No extra repeats, no stutters, no envelope: every cut is its input.
    for (std::string cut : {"a1 bbcutm ain, 2, 8, 4, 2, 0, 1, 0, 0\n",
                            "a1, a2 bbcuts ain, ain2, 2, 8, 4, 2, 0, 1, 0, 0\n"}) {
        Render heard(orchestra(cut + "out a1\n"), "i1 0 3\ne\n");
        Render diff(orchestra(cut + "out a1 - ain\n"), "i1 0 3\ne\n");
        ASSERT_EQ(0, diff.compileResult) << diff.messages;
        ASSERT_GE(diff.samples.size(), 3000u);
        float peak = 0;
        for (size_t i = 0; i < 3000; i++) {
            EXPECT_EQ(0.0f, diff.samples[i]) << cut << " sample " << i;
            peak = std::max(peak, std::fabs(heard.samples[i]));
        }
        EXPECT_GT(peak, 0.7f);
    }
}

TEST(Bbcut, EnvelopeFadesEveryCutAndNeverExceedsTheInput)
{
    // A steady input of 1: each cut rises from 0 and falls back, repeats
    // replay the faded first pass, stutters included.
    Render r(kHeader + "instr 1\nain = 1\na1 bbcutm ain, 4, 8, 4, 2, 2, 4, 0.5, 1\nout a1\nendin\n",
             "i1 0 6\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 6000u);
    EXPECT_EQ(0.0f, r.samples[0]);
    size_t starts = 0, full = 0;
    for (size_t i = 0; i < 6000; i++) {
        ASSERT_GE(r.samples[i], 0.0f) << i;
        ASSERT_LE(r.samples[i], 1.0f + 1e-6f) << i;
        starts += r.samples[i] == 0.0f;
        full += r.samples[i] == 1.0f;
    }
    // At 4 beats a second a unit is 125 samples: dozens of cuts, each
    // starting from silence, with whole stretches at full level between.
    EXPECT_GT(starts, 20u);
    EXPECT_GT(full, 1000u);
}

TEST(Bbcut, BadDivisionsAreRefused)
{
    struct Case {
        const char *body, *message;
    } cases[] = {
        {"a1 bbcutm ain, 2, 1, 4, 2, 0\n", "bbcutm: at least 2 subdivisions per bar are needed"},
        {"a1 bbcutm ain, 2, 8, 4, 2, 0, 0.4\n", "bbcutm: stutter speed must be at least 1"},
        {"a1, a2 bbcuts ain, ain, 2, 1.4, 4, 2, 0\n", "bbcuts: at least 2 subdivisions per bar are needed"},
        {"a1 bbcutm ain, 0, 8, 4, 2, 0\n", "bbcutm: tempo and bar length must give a bar of samples"},
    };
    for (const Case &c : cases) {
        Render r(orchestra(std::string(c.body) + "out a1\n"), "i1 0 0.1\ne\n");
        EXPECT_NE(std::string::npos, r.messages.find(c.message)) << c.body << r.messages;
    }
}

}  // namespace
