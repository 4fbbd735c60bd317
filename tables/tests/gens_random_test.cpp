// Random-distribution GENs: the point layouts of the discrete, range and
// histogram tables against values worked out here, and their errors.
#include "tables/tests/table_fixture.h"

namespace {

// Builds tables with f(), reads them back as doubles with values() and compares them with layouts
// worked out in each test. Negative GEN numbers keep the values unscaled, so points that copy a
// given number can be compared exactly. A size such as 1025 asks for an extended guard point that
// the GEN fills itself.
class RandomGenTest : public TableEngine {
protected:
    std::vector<double> values(int n)
    {
        FunctionTable *t = table(n);
        EXPECT_NE(t, nullptr) << messages;
        if (!t)
            return {};
        // flen leaves out the guard point, so a table of 1024 points gives 1025 values.
        return std::vector<double>(t->data, t->data + t->flen + 1);
    }
};

TEST_F(RandomGenTest, Gen41RepeatsValuesInProportion)
{
    ASSERT_EQ(f({1, 0, 1025, -41, 1, 1, 2, 3}), 0);
    std::vector<double> v = values(1);
    // The shares are 1/4 and 3/4: 1024 / 4 = 256 points of 1, then resize() fills the rest, guard
    // included, with 2.
    std::vector<double> want(256, 1.0);
    want.resize(1025, 2.0);
    EXPECT_EQ(v, want);
    // Without an extended guard point, point 1024 copies point 0.
    ASSERT_EQ(f({2, 0, 1024, -41, 1, 1, 2, 3}), 0);
    EXPECT_EQ(values(2)[1024], 1.0);

    // Twenty equal shares round up to more points than 17: writing stops
    // at the last point.
    std::vector<double> p = {3, 0, 17, -41};
    // Each share is 16 / 20 = 0.8 of a point and takes a whole one, so value k lands on point k -
    // 1 and 18 to 20 find no room.
    for (int k = 1; k <= 20; k++) {
        p.push_back(k);
        p.push_back(1);
    }
    ASSERT_EQ(f(p), 0);
    v = values(3);
    for (int i = 0; i <= 16; i++)
        EXPECT_EQ(v[i], i + 1);
}

TEST_F(RandomGenTest, Gen42SpreadsRanges)
{
    // Each triple is minimum, maximum, probability. Equal weights give each range 8 of the 16
    // points, and steps of 1/7 put both its ends on a point.
    ASSERT_EQ(f({1, 0, 17, -42, 0, 1, 1, 10, 20, 1}), 0);
    std::vector<double> v = values(1);
    for (int k = 0; k < 8; k++) {
        EXPECT_NEAR(v[k], k / 7.0, 1e-6);
        EXPECT_NEAR(v[8 + k], 10 + k * 10 / 7.0, 1e-5);
    }
    EXPECT_EQ(v[16], v[15]);
    // A range that gets one point holds its minimum.
    ASSERT_EQ(f({2, 0, 17, -42, 5, 9, 0.05, 0, 1, 0.95}), 0);
    v = values(2);
    EXPECT_EQ(v[0], 5);
    EXPECT_NEAR(v[16], 1, 1e-6);
}

TEST_F(RandomGenTest, Gen40MapsPositionsToHistogramIndexes)
{
    // All weight in point 5: position 0 gives 0, every other position 4.
    ASSERT_EQ(f({1, 0, 16, -2, 0, 0, 0, 0, 0, 1}), 0);
    ASSERT_EQ(f({2, 0, 65, -40, 1}), 0);
    std::vector<double> v = values(2);
    EXPECT_EQ(v[0], 0);
    for (int i = 1; i <= 64; i++)
        EXPECT_EQ(v[i], 4) << i;

    // A spread histogram against the smallest index found by search.
    const std::vector<double> h = {1, 2, 0, 4, 3, 0, 0, 2};
    std::vector<double> p = {3, 0, 8, -2};
    p.insert(p.end(), h.begin(), h.end());
    ASSERT_EQ(f(p), 0);
    ASSERT_EQ(f({4, 0, 33, -40, 3}), 0);
    v = values(4);
    std::vector<float> sums;
    float acc = 0;
    for (double x : h)
        sums.push_back(acc += static_cast<float>(x));
    sums.push_back(acc);
    for (int i = 0; i < 32; i++) {
        int j = 0;
        // The total is 12, so a sum s reaches up to position s * 31 / 12. Position 7 stays at
        // index 0 (sum 3 reaches 7.75); position 8 passes index 1, whose next sum is still 3, and
        // stops at 2 (sum 7 reaches 18.08).
        while (j < 7 && !(i <= sums[j + 1] * (31.0f / acc)))
            j++;
        EXPECT_EQ(v[i], j) << i;
    }
    EXPECT_EQ(v[32], v[31]);
}

TEST_F(RandomGenTest, Gen21DrawsFromItsDistribution)
{
    // A fixed seed gives the same draws on each run, so the mean check below cannot fail by
    // chance.
    quarelSeedRandMT(&q->randMTState, nullptr, 5489);
    ASSERT_EQ(f({1, 0, 1024, -21, 1, 2}), 0);
    std::vector<double> v = values(1);
    double sum = 0;
    for (int i = 0; i < 1024; i++) {
        ASSERT_GE(v[i], 0);
        ASSERT_LT(v[i], 2);
        sum += v[i];
    }
    EXPECT_NEAR(sum / 1024, 1, 0.1);
}

TEST_F(RandomGenTest, BadStatementsNameTheirFault)
{
    ASSERT_EQ(f({9, 0, 16, 10, 1}), 0);
    struct Case {
        std::vector<double> p;
        const char *message;
    };
    const std::vector<Case> cases = {
        {{7, 0, 16, -21, 12}, "unknown distribution"},
        {{7, 0, 16, -21, 0}, "unknown distribution"},
        {{7, 0, 16, -21, 9, 1}, "Wrong number of input arguments"},
        {{7, 0, 16, -40, 50}, "unknown source table number"},
        {{7, 0, 16, -40, -1}, "unknown source table number"},
        {{7, 0, 16, -40, 1e20}, "unknown source table number"},
        {{7, 0, 16, -41, 1, 1, 2, -1}, "Gen41: negative probability not allowed"},
        {{7, 0, 16, -41, 1, 0, 2, 0}, "Gen41: the probabilities add up to zero"},
        {{7, 0, 16, -42, 1, 2, 0}, "Gen42: the probabilities add up to zero"},
    };
    for (const Case &c : cases) {
        // Emptied so that said() cannot match text left by an earlier case.
        messages.clear();
        EXPECT_EQ(f(c.p), -1) << c.message;
        EXPECT_TRUE(said(std::string("ftable 7: ") + c.message)) << messages;
        EXPECT_EQ(table(7), nullptr);
    }
}

}  // namespace
