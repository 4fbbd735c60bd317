// The memory a bank costs while it loads: one image of its sample data,
// not the file twice. Measured in a child process, whose peak resident
// size is reset just before the load, so nothing else the test binary
// holds counts.
#include "opcodes/granular/tests/sf2_builder.h"
#include "quarel.h"
#include "tests/e2e_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SANITIZED_RUNTIME 1
#endif
#endif

using namespace sf2test;

namespace {

// A field of /proc/self/status in kB, or -1.
long status_kb(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            v = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return v;
}

void quiet(QUAREL *, int, const char *, va_list) {}

int run(const std::string &orchestra)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, quiet);
    const char *argv[] = {"quarel", "-n", "-d"};
    std::string orc = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n" + orchestra;
    int r = quarelCompileFromStrings(q, orc.c_str(), "e", 3, const_cast<char **>(argv));
    quarelDestroy(q);
    return r;
}

struct Peak {
    long baseKb = -1, peakKb = -1;
    int result = -1;
};

// In a child: one engine run to warm the allocator, then the peak reset
// and a run that loads `path`.
Peak measure_load(const std::string &path)
{
    int fds[2];
    Peak out;
    if (pipe(fds) != 0)
        return out;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
#ifdef __GLIBC__
        // The child inherits the allocator as the tests before left it:
        // freed memory still resident would take the load unseen, and large
        // blocks freed earlier raise the thresholds that return memory.
        // Back to a fresh process's settings, with nothing kept.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        malloc_trim(0);
#endif
        Peak p;
        run("gi1 = 1\n");
        FILE *clear = std::fopen("/proc/self/clear_refs", "w");
        bool reset = clear && std::fputs("5", clear) >= 0;
        if (clear)
            reset = std::fclose(clear) == 0 && reset;
        if (reset) {
            p.baseKb = status_kb("VmHWM");
            p.result = run("gib sfload \"" + path + "\"\n");
            p.peakKb = status_kb("VmHWM");
        }
        ssize_t w = write(fds[1], &p, sizeof p);
        _exit(w == static_cast<ssize_t>(sizeof p) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        if (read(fds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out))
            out = Peak{};
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(fds[0]);
    return out;
}

TEST(SfontMemory, LoadingKeepsOneImageOfTheSamples)
{
#ifdef SANITIZED_RUNTIME
    GTEST_SKIP() << "sanitizer runtimes keep their own memory";
#endif
    // 8 MB of samples under one looping split.
    const size_t count = size_t(4) << 20;
    e2e::TempDir dir;
    std::string path = dir.file("sfont_memory.sf2");
    size_t fileBytes = 0;
    {
        Bank b = Bank::simple(1, {gen(54, 1)});
        b.data.resize(count);
        for (size_t i = 0; i < count; i++)
            b.data[i] = static_cast<int16_t>(i * 7);
        uint32_t n = static_cast<uint32_t>(count);
        b.samples[0] = Sample{"long", 0, n, 100, n - 100};
        std::vector<uint8_t> image = b.bytes();
        fileBytes = image.size();
        write_file(path, image);
    }
    Peak p = measure_load(path);
    if (p.baseKb < 0)
        GTEST_SKIP() << "the peak resident size cannot be reset here";
    ASSERT_EQ(0, p.result);
    double grew = static_cast<double>(p.peakKb - p.baseKb) * 1024.0;
    // The samples themselves are resident: the measure sees the load.
    EXPECT_GT(grew, 0.9 * static_cast<double>(count * 2));
    EXPECT_LE(grew, 1.2 * static_cast<double>(fileBytes))
        << "peak grew by " << grew << " bytes for a file of " << fileBytes;
    std::remove(path.c_str());
}

}  // namespace
