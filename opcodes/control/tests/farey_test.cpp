// Farey-sequence number theory, the table filter and the shuffle.
#include "opcodes/control/fareyseq.h"
#include "tests/support/orchestra_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using orchestratest::Performance;

std::vector<MYFLT> table(QUAREL *q, int number)
{
    MYFLT *t = nullptr;
    int n = quarelGetTable(q, &t, number);
    return n < 0 ? std::vector<MYFLT>{} : std::vector<MYFLT>(t, t + n);
}

TEST(Farey, NumberTheory)
{
    EXPECT_EQ(9973, quarel::primes[quarel::MAX_PRIMES - 1]);
    struct {
        int64_t n, length;
    } lengths[] = {{0, 1}, {1, 2}, {5, 11}, {8, 23}, {100, 3045}};
    for (auto c : lengths)
        EXPECT_EQ(c.length, quarel::FareyLength(c.n)) << c.n;
    // The totient is the true one, also past the primes table.
    for (auto [n, phi] : std::vector<std::pair<int64_t, int64_t>>{
             {1, 1}, {0, 0}, {9, 6}, {36, 12}, {9999991, 9999990}, {10007 * 3, 10006 * 2}})
        EXPECT_EQ(phi, quarel::EulerPhi(n)) << n;
    EXPECT_FLOAT_EQ(0, quarel::Digest(1));
    EXPECT_FLOAT_EQ(1, quarel::Digest(2));
    EXPECT_FLOAT_EQ(8.0f / 3, quarel::Digest(3));
    EXPECT_FLOAT_EQ(2, quarel::Digest(4));
    int64_t num, den;
    for (auto [x, n, d] : std::vector<std::tuple<double, int64_t, int64_t>>{
             {0.75, 3, 4}, {0, 0, 0}, {-0.2, -1, 5}, {3, 3, 1}, {1.0 / 3, 1, 3}}) {
        quarel::float2frac(x, num, den);
        EXPECT_EQ(n, num) << x;
        EXPECT_EQ(d, den) << x;
    }
    quarel::PrimeFactor f[quarel::MAX_PFACTOR];
    ASSERT_EQ(2, quarel::PrimeFactors(12, f));
    EXPECT_EQ(2, f[0].exponent);
    EXPECT_EQ(2, f[0].prime);
    EXPECT_EQ(3, f[1].prime);
    EXPECT_EQ(0, f[2].prime);
}

// Types 1 and 2 keep values by the indigestibility of their denominator,
// type 3 writes differences of the non-zero values; the source wraps by
// its own length.
TEST(Farey, FilterTypes)
{
    Performance p(R"(
instr 1
  i1 tablefilteri 2, 1, 1, 2
  i2 tablefilteri 3, 1, 1, 1
  i3 tablefilteri 4, 1, 2, 3
  i4 tablefilteri 5, 6, 3, 0
  tableiw i1, 0, 9
  tableiw i2, 1, 9
  tableiw i3, 2, 9
  tableiw i4, 3, 9
  k1 tablefilter 7, 1, 1, 2
  k2 fareylen 5
  i5 fareyleni 8
  tablew k1, 4, 9
  tablew k2, 5, 9
  tableiw i5, 6, 9
endin
)",
                  "f1 0 4 -2 0.5 0.25 0.2 0.75\nf2 0 4 -2 -9 -9 -9 -9\nf3 0 4 -2 -9 -9 -9 -9\n"
                  "f4 0 4 -2 -9 -9 -9 -9\nf5 0 -5 -2 -9 -9 -9 -9 -9\nf6 0 4 -2 1 0 3 6\n"
                  "f7 0 8 -2 0\nf9 0 8 -2 0\ni1 0 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> r = table(p.q, 9);
    // Digest of 2 is 1, of 4 is 2, of 5 is 6.4: limit Digest(2) = 1 keeps
    // only the half, Digest(1) = 0 none, and type 2 with limit Digest(3)
    // only the fifth.
    EXPECT_EQ(1, r[0]);
    EXPECT_EQ(0, r[1]);
    EXPECT_EQ(std::vector<MYFLT>({-9, -9, -9, -9}), table(p.q, 3));
    EXPECT_EQ(std::vector<MYFLT>({0.5f, -9, -9, -9}), table(p.q, 2));
    EXPECT_EQ(1, r[2]);
    EXPECT_EQ(std::vector<MYFLT>({0.2f, -9, -9, -9}), table(p.q, 4));
    EXPECT_EQ(4, r[3]);
    EXPECT_EQ(std::vector<MYFLT>({1, 2, 3, -5, -9}), table(p.q, 5));  // 1, 0, 3, 6, then 1 again
    EXPECT_EQ(2, r[4]);  // 0.5 twice: the source wraps into the longer table
    EXPECT_EQ(11, r[5]);
    EXPECT_EQ(23, r[6]);
}

TEST(Farey, Errors)
{
    struct Case {
        const char *line, *message;
    } cases[] = {
        {"i1 tablefilteri 0, 1, 1, 1", "INIT ERROR"},
        {"i1 tablefilteri 1, 1, 0, 1", "Farey: Filter type < 1 dft=1.00  sft=1.00"},
        {"i1 tablefilteri 1, 8, 1, 1", "Farey: Source sft table 8.00 not found."},
        {"k1 tablefilter 1, 0, 1, 1", "Farey: Table no. < 1 dft=1.00  sft=0.00"},
        {"tableshufflei 0", "Table no. < 1 sft=0.00"},
        {"tableshufflei 8", "Source sft table 8.00 not found."},
        // a length that would take hours to sum
        {"i1 fareyleni 2000001", "Farey: order 2000001 above 1000000"},
        {"k1 fareylen 1e9", "Farey: order 1000000000 above 1000000"},
    };
    for (const Case &c : cases) {
        Performance p(std::string("instr 1\n ") + c.line + "\nendin\n", "f1 0 4 -2 1\ni1 0 0.01\n");
        EXPECT_NE(std::string::npos, p.messages.find(c.message)) << c.line << p.messages;
        EXPECT_NE(std::string::npos, p.messages.find(c.line[0] == 'k' ? "PERF ERROR" : "INIT ERROR"))
            << c.line << p.messages;
    }
    // A number past int32 is not the bound table whose low bits it shares.
    Performance p("instr 1\n kc init 0\n kc = kc + 1\n i0 ftgen 512, 0, 4, -2, 1\n"
                  " k1 tablefilter (kc > 1 ? 4294967808 : 512), 1, 1, 1\nendin\n",
                  "f1 0 4 -2 1\ni1 0 0.05\n");
    EXPECT_EQ(1u, p.count("Farey: Destination dft table 4294967808.00 not found.")) << p.messages;
}

// A shuffle is a permutation, zeros and repeated values included.
TEST(Farey, ShuffleIsAPermutation)
{
    Performance p("instr 1\n tableshufflei 1\n tableshuffle 2\nendin\n",
                  "f1 0 16 -2 0 0 0 1 2 3 4 5 6 7 8 9 9 9 0 10\n"
                  "f2 0 -7 -2 1 2 3 4 5 6 7\ni1 0 0.05\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    for (auto [n, values] : std::vector<std::pair<int, std::vector<MYFLT>>>{
             {1, {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 0, 10}}, {2, {1, 2, 3, 4, 5, 6, 7}}}) {
        std::vector<MYFLT> t = table(p.q, n);
        std::sort(t.begin(), t.end());
        std::sort(values.begin(), values.end());
        EXPECT_EQ(values, t) << n;
    }
}

// One shuffle, at init or in one control period, moves nearly every value
// of a table of distinct values. A random permutation of 64 leaves about one
// value in place; 16 or more in place is no shuffle at all.
TEST(Farey, ShuffleMovesTheValues)
{
    constexpr int kSize = 64;
    std::vector<MYFLT> original;
    std::string score = "f1 0 -64 -2";
    for (int i = 0; i < kSize; i++) {
        original.push_back(static_cast<MYFLT>(100 + 3 * i));
        score += " " + std::to_string(100 + 3 * i);
    }
    score += "\ni1 0 0.01\n";
    for (const char *line : {"tableshufflei 1", "tableshuffle 1"}) {
        Performance p(std::string("instr 1\n ") + line + "\nendin\n", score.c_str());
        ASSERT_EQ(0, p.compileResult) << p.messages;
        ASSERT_EQ(1, p.periods) << line;
        std::vector<MYFLT> t = table(p.q, 1);
        ASSERT_EQ(static_cast<size_t>(kSize), t.size()) << line;
        int inPlace = 0;
        for (int i = 0; i < kSize; i++)
            inPlace += t[i] == original[i];
        EXPECT_LT(inPlace, 16) << line;
        std::sort(t.begin(), t.end());
        EXPECT_EQ(original, t) << line;
    }
}

}  // namespace
