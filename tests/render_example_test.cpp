// examples/render.c, the host others start from, stopped by SIGINT or
// SIGTERM in the middle of a render: it ends with the signal's status and
// leaves a sound file whose header counts what was written.
#include "e2e_support.h"

#include <sys/stat.h>

namespace {

using e2e::TempDir;

// Starts the example host with `args` in `dir`, its messages to `logPath`.
pid_t startRender(const std::vector<std::string> &args, const TempDir &dir, const std::string &logPath)
{
    std::vector<std::string> all = {QUAREL_RENDER_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only async-signal-safe calls between fork and exec.
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || log < 0 || chdir(dir.path().c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(log, 1);
        dup2(log, 2);
        // A mask inherited from the test runner would hold the signals back.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

off_t fileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The wait status of `pid`, or -1 after SIGKILL when it does not end in time.
int waitEnd(pid_t pid, int seconds)
{
    int status = 0;
    for (int i = 0; i < seconds * 200; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(RenderExample, StopsOnASignalAndClosesItsFile)
{
    struct Case {
        const char *name;
        int first;
        int second;  // sent straight after the first; 0 for none
    } cases[] = {
        {"SIGINT", SIGINT, 0},
        {"SIGTERM", SIGTERM, 0},
        {"SIGTERM, then SIGINT while stopping", SIGTERM, SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Ten minutes of twenty voices: far longer than the test waits.
        std::string score = "f 1 0 16384 10 1\n";
        for (int i = 0; i < 20; i++)
            score += "i 1 0 600 " + std::to_string(100 + 20 * i) + "\n";
        e2e::writeFile(dir.file("long.orc"), "sr = 44100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n"
                                             "instr 1\n  a1 oscili 0.01, p4, 1\n  out a1\nendin\n");
        e2e::writeFile(dir.file("long.sco"), score);
        const std::string wav = dir.file("long.wav");
        const std::string log = dir.file("log");
        pid_t pid = startRender({"-d", "-W", "-o", "long.wav", "long.orc", "long.sco"}, dir, log);
        ASSERT_GT(pid, 0);
        // Stop it once the file has grown well past its header.
        off_t before = -1;
        for (int i = 0; i < 12000 && before < 65536; i++) {
            usleep(5000);
            before = fileSize(wav);
        }
        if (before < 65536) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            FAIL() << "the file did not grow:\n" << e2e::readFile(log);
        }
        kill(pid, c.first);
        if (c.second)
            kill(pid, c.second);
        int status = waitEnd(pid, 120);
        std::string messages = e2e::readFile(log);
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status << "\n" << messages;
        // Signals pending together arrive lowest number first, so either
        // of two may be the one that stopped it.
        const int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 128 + c.first || (c.second && code == 128 + c.second)) << code << "\n" << messages;
        EXPECT_NE(messages.find("quarelPerform(): stopped."), std::string::npos) << messages;

        e2e::Sound s = e2e::readSound(wav);
        ASSERT_TRUE(s.ok) << messages;
        EXPECT_EQ(s.info.channels, 1);
        EXPECT_EQ(s.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(static_cast<sf_count_t>(s.samples.size()), s.info.frames);
        // Everything written before the signal is counted, and nothing
        // past the header's count is left over.
        const off_t data = static_cast<off_t>(s.info.frames) * 2;
        const off_t size = fileSize(wav);
        EXPECT_GE(size, before);
        EXPECT_GE(size - data, 44);
        EXPECT_LE(size - data, 4096);
    }
}

}  // namespace
