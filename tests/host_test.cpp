// What the quarel program of the build tree finds and prints by itself:
// its plug-in directory, message attributes only on a terminal, and the end
// of a score without events, since it sends none of its own.
#include "e2e_support.h"

#include <poll.h>

namespace {

using e2e::RunResult;
using e2e::runHost;
using e2e::TempDir;

const char *kShortOrc = "sr = 44100\nksmps = 10\nnchnls = 1\n"
                        "instr 1\n  a1 = 8192\n  out a1\nendin\n";

// Sets a process environment variable for one scope (the program inherits it).
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (const char *old = std::getenv(name))
            old_ = old, hadOld_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (hadOld_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, old_;
    bool hadOld_ = false;
};

// The plug-ins beside the built library are found with nothing set, and
// OPCODEDIR still says where else to look.
TEST(PluginDirectory, BuildTreeFindsItsOwnModules)
{
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), kShortOrc);
    e2e::writeFile(dir.file("q.sco"), "i 1 0 0.05\ne\n");
    std::string empty = dir.file("no-plugins");
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    struct Case {
        const char *name;
        const char *opcodedir;  // null: unset
        std::vector<std::string> args;
        int exitCode;
        const char *message;
    } cases[] = {
        {"usage", nullptr, {"--help"}, 0, "Usage:"},
        {"real-time output", nullptr, {"-d", "-odac", "q.orc", "q.sco"}, 0,
         "rtaudio: Haiku module enabled"},
        {"OPCODEDIR elsewhere", empty.c_str(), {"-d", "-odac", "q.orc", "q.sco"}, 1,
         "unknown rtaudio module: 'haiku'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("OPCODEDIR", c.opcodedir);
        RunResult r = runHost(c.args, dir);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("plugin directory"), std::string::npos) << r.err;
    }
}

struct TerminalRun {
    bool ok = false;
    int exitCode = -1;
    std::string err;
};

// Runs the program with standard error on a pseudo-terminal, reading what
// it prints until it closes the terminal.
TerminalRun runOnTerminal(const std::vector<std::string> &args, const TempDir &dir)
{
    TerminalRun r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        return r;
    }
    std::string slave = ptsname(master);
    e2e::HostArgv host(args);
    std::vector<char *> &argv = host.argv;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int err = open(slave.c_str(), O_RDWR);
        int null = open("/dev/null", O_RDWR);
        if (err < 0 || null < 0 || chdir(dir.path().c_str()) != 0)
            _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        close(master);
        return r;
    }
    char buffer[4096];
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            break;  // a minute without a byte or the end: give up
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // the terminal's last holder closed it
        r.err.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.ok = true;
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    return r;
}

// A log in a file holds no terminal escapes unless an option asks for them;
// on a terminal attributes stay on. The run fails with error messages,
// which carry attributes; an omitted library warns during pre-compilation,
// before any option is read.
TEST(MessageAttributes, OnlyOnATerminal)
{
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), kShortOrc);
    e2e::writeFile(dir.file("q.sco"), "i 1 0 0.05\ne\n");
    const std::vector<std::string> failing = {"-d", "-odac", "-+rtaudio=nosuch", "q.orc", "q.sco"};
    struct Case {
        const char *name;
        bool terminal;
        std::vector<std::string> extra;  // before the others
        bool escapes;
    } cases[] = {
        {"file", false, {}, false},
        {"file, asked for", false, {"-+msg_color=1"}, true},
        {"terminal", true, {}, true},
    };
    ScopedEnv omit("QL_OMIT_LIBS", "libhaikurt");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.extra;
        args.insert(args.end(), failing.begin(), failing.end());
        std::string err;
        int exitCode;
        if (c.terminal) {
            TerminalRun r = runOnTerminal(args, dir);
            ASSERT_TRUE(r.ok);
            err = r.err, exitCode = r.exitCode;
        } else {
            RunResult r = runHost(args, dir);
            ASSERT_FALSE(r.timedOut);
            err = r.err, exitCode = r.exitCode;
        }
        EXPECT_EQ(exitCode, 1) << err;
        EXPECT_NE(err.find("unknown rtaudio module: 'nosuch'"), std::string::npos) << err;
        EXPECT_NE(err.find("Library libhaikurt.so omitted"), std::string::npos) << err;
        EXPECT_EQ(err.find('\x1b') != std::string::npos, c.escapes) << err;
    }
}

// The program sends no events itself: with nothing else to bring any, a
// score without events ends at once with a warning, whatever the output.
TEST(EventlessScore, EndsAtOnceWithoutSoundOutputToo)
{
    struct Case {
        const char *output;
        const char *score;
    } cases[] = {
        {"-n", ""},
        {"-n", "; only a comment\n"},
        {"-odac", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.output) + " / \"" + c.score + "\"");
        TempDir dir;
        e2e::writeFile(dir.file("q.orc"), kShortOrc);
        e2e::writeFile(dir.file("empty.sco"), c.score);
        RunResult r = runHost({"-d", c.output, "q.orc", "empty.sco"}, dir, "/dev/null", 10);
        ASSERT_FALSE(r.timedOut) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("WARNING: the score has no events: nothing to perform"), std::string::npos)
            << r.err;
    }
}

}  // namespace
