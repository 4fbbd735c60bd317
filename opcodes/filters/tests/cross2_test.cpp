// Hartley transform against its definition, and cross-synthesis through the
// whole engine: the plain overlap-add gain, silence from a silent envelope,
// and refused frame sizes and overlaps.
#include "opcodes/filters/hartley.h"
#include "opcodes/core/tests/signal_fixture.h"

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

// Checks the Hartley transform directly against a sum of cos + sin terms, then drives cross2
// through rendered notes. In the first test one twiddle table per size serves both passes, and the
// second pass must return the input times n. Reducing j * k modulo n keeps the angle within one
// turn, so the reference sum stays accurate. The cross2 tests share a header and mostly a score
// whose table 1 is the window, and skip the first 100 samples where they need settled overlap.
TEST(Hartley, MatchesTheDefinitionAndInvertsWithScaling)
{
    for (size_t n : {2u, 4u, 8u, 32u, 256u}) {
        std::vector<float> x(n), tw(quarel::hartley::twiddle_size(n));
        for (size_t j = 0; j < n; j++)
            x[j] = std::sin(0.7f * static_cast<float>(j * j)) + 0.1f * static_cast<float>(j % 3);
        quarel::hartley::make_twiddles(tw.data(), n);
        std::vector<float> h = x;
        quarel::hartley::transform(h.data(), n, tw.data());
        for (size_t k = 0; k < n; k++) {
            double want = 0;
            for (size_t j = 0; j < n; j++) {
                const double a = 2 * std::numbers::pi * static_cast<double>(j * k % n) / n;
                want += x[j] * (std::cos(a) + std::sin(a));
            }
            EXPECT_NEAR(h[k], want, 1e-3 * std::sqrt(static_cast<double>(n))) << n << " bin " << k;
        }
        quarel::hartley::transform(h.data(), n, tw.data());  // its own inverse, times n
        for (size_t j = 0; j < n; j++)
            EXPECT_NEAR(h[j] / n, x[j], 1e-4) << n << " sample " << j;
    }
}

const std::string kHeader = "sr = 1000\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";
// Periodic von Hann window.
const char *kScore = "f 1 0 1024 19 1 0.5 270 0.5\ni 1 0 0.5\ne\n";

// Supplies constant inputs of 1 and 0, so a body can use them without defining signals.
std::string instrument(const std::string &body)
{
    return kHeader + "instr 1\naone = 1\nazero = 0\n" + body + "endin\n";
}

TEST(Cross2, BiasZeroIsTheWindowedOverlapAdd)
{
    // Frame 64, overlap 4: four Hann windows sum to 2, times 5/4.
    Render r(instrument("a1 cross2 aone, azero, 64, 4, 1, 0\nout a1\n"), kScore);
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 400u);
    // A step of 7 has no common factor with the hop of 64 / 4 = 16, so the checks reach each
    // position within a hop.
    for (size_t i = 100; i < 400; i += 7)
        EXPECT_NEAR(r.samples[i], 2.5, 1e-4) << "sample " << i;
}

TEST(Cross2, SilentSecondInputGivesSilence)
{
    Render r(instrument("a1 cross2 aone, azero, 64, 4, 1, 1\nout a1\n"), kScore);
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 400u);
    // Exact zero is required from the first sample on, start-up included.
    for (size_t i = 0; i < 400; i++)
        ASSERT_EQ(r.samples[i], 0) << "sample " << i;
}

TEST(Cross2, WeightIsNormalisedAndLinearInTheBias)
{
    // The second input's level is normalised away; the bias scales the result.
    const char *score = "f 1 0 1024 19 1 0.5 270 0.5\nf 2 0 1024 10 1 0.5 0.3\ni 1 0 0.5\ne\n";
    // Renders one variant of the second input and bias. Results are held by pointer so that three
    // finished runs can be compared side by side.
    auto run = [&](const std::string &second, const char *bias) {
        return std::make_unique<Render>(
            instrument("asig oscili 0.5, 125, 2\nanoise oscili 0.3, 37, 2\n"
                       "a1 cross2 asig, " + second + ", 64, 4, 1, " + bias + "\nout a1\n"),
            score);
    };
    auto base = run("anoise", "1");
    auto louder = run("anoise * 3", "1");
    auto doubled = run("anoise", "2");
    ASSERT_EQ(0, base->compileResult) << base->messages;
    ASSERT_GE(base->samples.size(), 400u);
    double level = 0;
    for (size_t i = 100; i < 400; i++) {
        level += std::fabs(base->samples[i]);
        EXPECT_NEAR(louder->samples[i], base->samples[i], 1e-4) << "sample " << i;
        EXPECT_NEAR(doubled->samples[i], 2 * base->samples[i], 1e-4) << "sample " << i;
    }
    // Silence would satisfy both comparisons above, so the mean magnitude over the 300 samples
    // must show a real signal.
    EXPECT_GT(level / 300, 0.01);
}

TEST(Cross2, RefusesTinyFramesAndHopsBelowOneSample)
{
    // The arguments are frame size, overlap, window table and bias. A frame of 16 with overlap 32
    // would hop by half a sample. The last case has an acceptable frame and overlap, so it gets as
    // far as the lookup of table 9, which the score does not create.
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"8, 2, 1, 1", "cross2: frame size 8 out of range"},
        {"16, 32, 1, 1", "cross2: overlap 32 leaves a hop below one sample"},
        {"64, 4, 9, 1", "Invalid ftable no."},
    };
    for (const Case &c : cases) {
        Render r(instrument(std::string("a1 cross2 aone, aone, ") + c.args + "\nout a1\n"), kScore);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_NE(r.messages.find("INIT ERROR"), std::string::npos) << c.args;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.args << "\n" << r.messages;
    }
}

}  // namespace
