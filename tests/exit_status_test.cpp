// What the quarel program's exit status tells a script: a clean render, a
// render the engine reported errors in, a stop during a fast-forward, and
// a score that exhausts memory.
#include "e2e_support.h"

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using e2e::readSound;
using e2e::RunResult;
using e2e::runHost;
using e2e::startHost;
using e2e::TempDir;

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Instrument 1 renders with table 1; instrument 3 asks for table 7.
const char *kTablesOrc = "sr = 1000\nksmps = 10\nnchnls = 1\n0dbfs = 1\n"
                         "instr 1\n  a1 oscili 0.2, 44, 1\n  out a1\nendin\n"
                         "instr 3\n  a1 oscili 0.2, 44, 7\n  out a1\nendin\n";

// Every render closes a complete file; only errors the engine reported
// make the status 2, and warnings do not.
TEST(ExitStatus, CleanAndFailedRenders)
{
    struct Case {
        const char *name;
        const char *score;   // after "f 1 0 1024 10 1\n", before "i 1 0 0.5\ne\n"
        int status;
        const char *said;
    } cases[] = {
        {"clean", "", 0, "0 errors in performance"},
        {"a table replaced: a warning", "f 1 0 1024 10 1\n", 0, "replacing previous ftable 1"},
        {"missing table", "i 3 0 0.5\n", 2, "INIT ERROR in instr 3"},
        {"undefined instrument", "i 2 0 0.5\n", 2, "instr 2 undefined"},
        {"failed GEN01", "f 2 0 0 1 \"missing.wav\" 0 0 0\n", 2, "ftable 2: Failed to open file"},
        {"rejected score line", "k 1 0 0.5\n", 2, "sread: illegal opcode k"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        e2e::writeFile(dir.file("q.orc"), kTablesOrc);
        e2e::writeFile(dir.file("q.sco"), std::string("f 1 0 1024 10 1\n") + c.score + "i 1 0 0.5\ne\n");
        RunResult r = runHost({"-d", "-o", "out.wav", "q.orc", "q.sco"}, dir);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        e2e::Sound s = readSound(dir.file("out.wav"));
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.info.frames, 500);
    }
}

// A thread count past the bound is refused before any worker starts, on
// the command line and in a document alike.
TEST(ExitStatus, TooManyThreadsAreRefused)
{
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), kTablesOrc);
    e2e::writeFile(dir.file("q.sco"), "f 1 0 1024 10 1\ni 1 0 0.5\ne\n");
    e2e::writeFile(dir.file("j.qld"), std::string("<QuarelSynthesizer>\n<QlOptions>\n--num-threads=100000\n"
                                                  "</QlOptions>\n<QlInstruments>\n") +
                                          kTablesOrc + "</QlInstruments>\n</QuarelSynthesizer>\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-n", "-j", "100000", "q.orc", "q.sco"}, {"-o", "out.wav", "j.qld"}}) {
        SCOPED_TRACE(args.back());
        RunResult r = runHost(args, dir, "/dev/null", 20);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "too many performance threads (100000): at most 256")) << r.err;
        EXPECT_FALSE(contains(r.err, "Multithread performance")) << r.err;
        EXPECT_FALSE(e2e::fileExists(dir.file("out.wav")));
    }
}

// The status of `pid` once it exits within `seconds`; -1 (after SIGKILL)
// when it does not.
int waitExit(pid_t pid, double seconds)
{
    int status = 0;
    for (int i = 0; i < seconds * 200; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// A skip of 1e9 seconds would run for hours: a signal still stops it at
// the end of its period, with a readable file and the signal's status.
TEST(StopSignal, DuringAFastForward)
{
#if defined(QUAREL_TEST_TSAN)
    GTEST_SKIP() << "ThreadSanitizer holds signals back until the program makes a call it intercepts";
#endif
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        TempDir dir;
        e2e::writeFile(dir.file("q.orc"), "instr 1\n  a1 = 8192\n  out a1\nendin\n");
        e2e::writeFile(dir.file("q.sco"), "i 1 0 1e10\na 0 0 1e9\n");
        std::string err = dir.file("err");
        pid_t pid = startHost({"-d", "-o", "out.wav", "q.orc", "q.sco"}, dir, err);
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 6000 && !contains(e2e::readFile(err), "time advanced"); i++)
            usleep(5000);
        ASSERT_TRUE(contains(e2e::readFile(err), "time advanced")) << e2e::readFile(err);
        usleep(1500 * 1000);
        kill(pid, signo);
        EXPECT_EQ(waitExit(pid, 3), 128 + signo) << e2e::readFile(err);
        std::string log = e2e::readFile(err);
        EXPECT_TRUE(contains(log, "quarelPerform(): stopped.")) << log;
        EXPECT_TRUE(readSound(dir.file("out.wav")).ok);
    }
}

// A score that includes an endless file runs out of memory and says so,
// naming the file, before the run ends with a failure.
TEST(MemoryExhaustion, AnEndlessIncludedFileIsReported)
{
#if defined(QUAREL_TEST_ASAN) || defined(QUAREL_TEST_TSAN)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), "instr 1\n  a1 = 8192\n  out a1\nendin\n");
    e2e::writeFile(dir.file("q.sco"), "#include \"/dev/zero\"\ni 1 0 1\n");
    std::string err = dir.file("err");
    pid_t pid = startHost({"-d", "-o", "out.wav", "q.orc", "q.sco"}, dir, err, rlim_t{1} << 30);
    ASSERT_GT(pid, 0);
    int status = waitExit(pid, 120);
    std::string log = e2e::readFile(err);
    EXPECT_EQ(status, 1) << log;
    EXPECT_TRUE(contains(log, "memory allocate failure reading /dev/zero")) << log;
}

}  // namespace
