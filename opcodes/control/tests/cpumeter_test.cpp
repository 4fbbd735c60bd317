// The processor meter on a counters fixture, and on the system's file
// across many notes under a low descriptor limit.
#include "tests/support/orchestra_run.h"
#include "opcodes/control/cpumeter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using orchestratest::Performance;

std::vector<MYFLT> table(QUAREL *q, int number)
{
    MYFLT *t = nullptr;
    int n = quarelGetTable(q, &t, number);
    return n < 0 ? std::vector<MYFLT>{} : std::vector<MYFLT>(t, t + n + 1);
}

struct StatFixture {
    std::string path;
    explicit StatFixture(const char *text)
    {
        char name[] = "/tmp/cpumeter_stat_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        FILE *f = fdopen(fd, "w");
        std::fputs(text, f);
        std::fclose(f);
        quarel::cpumeter_set_stat_path(path.c_str());
    }
    ~StatFixture()
    {
        quarel::cpumeter_set_stat_path(nullptr);
        unlink(path.c_str());
    }
};

// The first reading compares against zeros; later ones see unchanged
// counters (100); the period of 0.05 s re-reads on the sixth period.
TEST(Cpumeter, ReadsTheCountersFile)
{
    StatFixture fx("cpu  100 0 100 800 0 0 0 0 0 0\n"
                   "cpu0 50 0 50 400 0 0 0 0 0 0\n"
                   "cpu1 0 0 10 90 0 0 0 0 0 0\n"
                   "intr 12345 0 0\n");
    Performance p("instr 1\n kt, k0, k1 cpumeter 0.05\n kn init 0\n tablew kt, kn, 1\n"
                  " tablew k0, kn + 10, 1\n tablew k1, kn + 20, 1\n kn = kn + 1\nendin\n",
                  "f1 0 32 -2 0\ni1 0 0.08\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> t = table(p.q, 1);
    for (int n = 0; n < 8; n++) {
        const MYFLT expect = n < 5 ? 20 : 100;
        EXPECT_FLOAT_EQ(expect, t[n]) << n;
        EXPECT_FLOAT_EQ(expect, t[n + 10]) << n;
        EXPECT_FLOAT_EQ(n < 5 ? 10 : 100, t[n + 20]) << n;
    }
}

TEST(Cpumeter, FailuresAtInit)
{
    {
        StatFixture fx("cpu  1 2 3 4 5 6 7 8\n");  // no line after the totals
        Performance p("instr 1\n k1 cpumeter 1\nendin\n", "i1 0 0.01\n");
        EXPECT_EQ(1u, p.count("INIT ERROR")) << p.messages;
        EXPECT_EQ(1u, p.count("failed /proc/stat read")) << p.messages;
    }
    quarel::cpumeter_set_stat_path("/nonexistent/stat");
    Performance p("instr 1\n k1 cpumeter 1\nendin\n", "i1 0 0.01\n");
    quarel::cpumeter_set_stat_path(nullptr);
    EXPECT_EQ(1u, p.count("Failed to open /proc/stat: No such file or directory")) << p.messages;
}

// Each note closes its file when it ends: far more notes than the
// descriptor limit all start, also when section ends free the instances.
TEST(Cpumeter, ManyNotesKeepNoDescriptors)
{
    if (access("/proc/stat", R_OK) != 0)
        GTEST_SKIP() << "no /proc/stat";
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = 48;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::string score;
    for (int section = 0; section < 60; section++) {
        for (int i = 0; i < 5; i++)
            score += "i1 0 0.02\n";
        score += "s\n";
    }
    {
        Performance p("instr 1\n k1 cpumeter 0.1\nendin\n", score.c_str());
        EXPECT_EQ(0, p.compileResult);
        EXPECT_EQ(0u, p.count("ERROR")) << p.messages.substr(0, 2000);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
