// Helpers shared by the end-to-end tests: scratch directories, running the
// `quarel` program on an argument vector, reading sound files back, and an
// engine driven through the public API with its messages kept.
#pragma once

#include "quarel.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// The sanitizers' shadow memory does not fit an address-space limit, nor
// are their peak sizes the engine's; ThreadSanitizer delivers a signal only
// at a call it intercepts, which a fast-forward never makes.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUAREL_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QUAREL_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUAREL_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QUAREL_TEST_TSAN 1
#endif

namespace e2e {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarel-e2e-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
    {
        return ::remove(p);
    }
    std::string path_;
};

inline void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

inline std::string fixture(const std::string &name) { return std::string(QUAREL_TEST_DATA) + "/" + name; }

struct RunResult {
    int exitCode = -1;  // the program's exit status; -1 when it did not exit normally
    bool timedOut = false;
    std::string out;    // standard output
    std::string err;    // standard error
    long peakKb = -1;   // the program's peak resident size
};

// The quarel program's argument vector for `args` (program name excluded),
// null-terminated for execv; `all` keeps the texts it points into.
struct HostArgv {
    std::vector<std::string> all;
    std::vector<char *> argv;
    explicit HostArgv(const std::vector<std::string> &args) : all{QUAREL_HOST_BIN}
    {
        all.insert(all.end(), args.begin(), args.end());
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
    }
    HostArgv(const HostArgv &) = delete;
    HostArgv &operator=(const HostArgv &) = delete;
};

// Between fork and exec: limits the address space of the program to be run
// (RLIMIT_AS); false when that fails.
inline bool limitAddressSpace(rlim_t bytes)
{
    struct rlimit limit = {bytes, bytes};
    return bytes == RLIM_INFINITY || setrlimit(RLIMIT_AS, &limit) == 0;
}

// Runs the quarel program with `args` (program name excluded) in `dir`,
// standard input from `stdinPath` (or /dev/null), standard output and error
// kept. No shell is involved. A run longer than `timeoutSeconds` is killed;
// `addressSpace` limits the program's address space (RLIMIT_AS).
inline RunResult runHost(const std::vector<std::string> &args, const TempDir &dir,
                         const std::string &stdinPath = "/dev/null", int timeoutSeconds = 60,
                         rlim_t addressSpace = RLIM_INFINITY)
{
    RunResult r;
    std::string outPath = dir.file(".stdout");
    std::string errPath = dir.file(".stderr");
    HostArgv host(args);
    std::vector<char *> &argv = host.argv;
    // Only async-signal-safe calls between fork and exec.
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        int in = open(stdinPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.path().c_str()) != 0)
            _exit(126);
        if (!limitAddressSpace(addressSpace))
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    for (int waited = 0;; waited++) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            r.peakKb = usage.ru_maxrss;
            break;
        }
        if (done < 0 && errno != EINTR)
            return r;
        if (waited >= timeoutSeconds * 100) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            r.timedOut = true;
            break;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (!r.timedOut && WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

// Starts the quarel program with `args` in `dir`, standard input from
// /dev/null and standard output and error to `errPath`, for tests that
// signal or wait for it themselves. `addressSpace` limits the child's
// address space (RLIMIT_AS). The child's pid, or -1.
inline pid_t startHost(const std::vector<std::string> &args, const TempDir &dir,
                       const std::string &errPath, rlim_t addressSpace = RLIM_INFINITY)
{
    HostArgv host(args);
    std::vector<char *> &argv = host.argv;
    // Only async-signal-safe calls between fork and exec.
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0 || chdir(dir.path().c_str()) != 0)
            _exit(126);
        if (!limitAddressSpace(addressSpace))
            _exit(126);
        dup2(in, 0);
        dup2(err, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A sound file read back whole. With `raw`, integer encodings come back as
// their stored integers and float encodings as stored; otherwise libsndfile
// normalises to +-1.0.
struct Sound {
    bool ok = false;
    SF_INFO info{};
    std::vector<double> samples;  // interleaved
    double at(sf_count_t frame, int channel = 0) const
    {
        return samples[static_cast<size_t>(frame * info.channels + channel)];
    }
};

inline Sound readSound(const std::string &path, bool raw = true, const SF_INFO *rawInfo = nullptr)
{
    Sound s;
    if (rawInfo)
        s.info = *rawInfo;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &s.info);
    if (!f)
        return s;
    if (raw)
        sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    s.samples.resize(static_cast<size_t>(s.info.frames * s.info.channels));
    sf_count_t got = sf_readf_double(f, s.samples.data(), s.info.frames);
    s.samples.resize(static_cast<size_t>(got * s.info.channels));
    sf_close(f);
    s.ok = true;
    return s;
}

// Writes interleaved normalised floats as a sound file of `format`.
inline bool writeSound(const std::string &path, int format, int sr, int channels,
                       const std::vector<float> &samples)
{
    SF_INFO info{};
    info.samplerate = sr;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    bool ok = sf_writef_float(f, samples.data(), frames) == frames;
    sf_close(f);
    return ok;
}

// An engine instance driven through the API, every message kept.
class Engine {
public:
    Engine()
    {
        q_ = quarelCreate(this);
        quarelSetMessageCallback(q_, record);
    }
    ~Engine() { quarelDestroy(q_); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    QUAREL *q() const { return q_; }
    const std::string &messages() const { return messages_; }

    // Compiles from strings; `options` follow the program name.
    int compile(const std::string &orc, const char *sco, std::vector<std::string> options = {"-n", "-d"})
    {
        std::vector<std::string> args = {"quarel"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return quarelCompileFromStrings(q_, orc.c_str(), sco, static_cast<int>(args.size()),
                                        argv.data());
    }

    // Performs one period and appends its spout to `out`; returns the
    // perform call's result (non-zero: the score ended, no period ran).
    int period(std::vector<float> &out)
    {
        int r = quarelPerformKsmps(q_);
        MYFLT *spout = quarelGetSpout(q_);
        int n = quarelGetKsmps(q_) * quarelGetNchnls(q_);
        if (r == 0 && spout)
            out.insert(out.end(), spout, spout + n);
        return r;
    }

    // Performs until the score ends (or `maxPeriods`), keeping every sample.
    std::vector<float> performAll(int maxPeriods = 100000)
    {
        std::vector<float> out;
        for (int i = 0; i < maxPeriods && period(out) == 0; i++) {
        }
        return out;
    }

    size_t count(const std::string &what) const
    {
        size_t n = 0;
        for (size_t at = messages_.find(what); at != std::string::npos; at = messages_.find(what, at + 1))
            n++;
        return n;
    }

private:
    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n <= 0)
            return;
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
        static_cast<Engine *>(quarelGetHostData(q))->messages_ += text;
    }

    QUAREL *q_ = nullptr;
    std::string messages_;
};

// Rates that keep periods and samples countable: 100 periods of 10 samples
// a second, full scale 1.
inline constexpr const char *kSmallRates = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";

}  // namespace e2e
