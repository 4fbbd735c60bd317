// Parallel performance: many voices of vco2 into moogladder rendered with
// "-n" at -j 1, 2, 4 and 8, taking turns, in two orchestras: each voice
// writing its own output, and each voice adding into a global audio bus
// that one reverb instrument reads and clears (every voice then comes
// before the reverb in the graph). Prints for each the best time of a few
// runs (timings on a shared machine vary from run to run), its speed-up
// over -j 1, the share of time spent building graphs and the graph
// statistics of the run; then the voices split over as many separate
// engines on as many threads, the most that many threads give on this
// machine. Last, how the cost of a period's graph grows with its notes:
// `base` (2000 unless given, at most 2047), four and sixteen times as many
// notes that all write one zak bus and one global (so every note waits for
// the one before) at -j 1 and -j 4, and as many notes that share nothing
// at -j 2, each run a child process; four times the notes taking more than
// six times as long at both steps, or, for the notes that share nothing,
// more than four times the peak resident memory at either, is a failure
// (exit status 1).
//   parallel_bench [voices [seconds [ksmps [runs [base]]]]]
#include "quarel.h"

#include "engine/performance/parallel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The graph statistics of a run: the most nodes ready at once in any
// graph, and the count of groupings, which is kept for the whole process.
struct Lines {
    std::string roots;
    unsigned long long optimized = 0;
};

void collect(QUAREL *q, int, const char *format, va_list args)
{
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    auto *lines = static_cast<Lines *>(quarelGetHostData(q));
    if (!lines)
        return;
    if (!std::strncmp(text, "Roots Available Max: ", 21))
        lines->roots = text + 21;
    else if (!std::strncmp(text, "Number Optimized: ", 18))
        lines->optimized = std::strtoull(text + 18, nullptr, 10);
}

std::string orchestra(int ksmps, bool bus)
{
    std::string o = "sr = 44100\nksmps = " + std::to_string(ksmps) +
                    "\nnchnls = 2\n0dbfs = 1\ngabus init 0\n";
    o += R"(
instr 1
  k1 linseg 0, 0.05, 1, p3 - 0.1, 1, 0.05, 0
  a1 vco2 p4*k1, p5
  a2 moogladder a1, p6, 0.4
)";
    o += bus ? "  gabus = gabus + a2\nendin\n" : "  outs a2, a2\nendin\n";
    if (bus)
        o += R"(
instr 99
  al, ar freeverb gabus, gabus, 0.8, 0.5
  outs al, ar
  gabus = 0
endin
)";
    return o;
}

std::string score(int notes, double seconds, bool bus)
{
    std::string s;
    char line[128];
    for (int i = 0; i < notes; i++) {
        std::snprintf(line, sizeof line, "i1 0 %g %g %g %g\n", seconds, 0.5 / notes,
                      55.0 + 7.0 * (i % 97), 800.0 + 30.0 * (i % 61));
        s += line;
    }
    if (bus) {
        std::snprintf(line, sizeof line, "i99 0 %g\n", seconds);
        s += line;
    }
    return s + "e\n";
}

struct Result {
    double seconds;
    double graphSeconds;
    Lines lines;
    unsigned long long optimizedBefore;
};

unsigned long long optimizedSoFar = 0;

Result run(int threads, const std::string &orc, const std::string &sco)
{
    Result r{};
    QUAREL *q = quarelCreate(&r.lines);
    quarelSetMessageCallback(q, collect);
    std::string j = std::to_string(threads);
    const char *argv[] = {"quarel", "-n", "-d", "-j", j.c_str()};
    if (quarelCompileFromStrings(q, orc.c_str(), sco.c_str(), 5, const_cast<char **>(argv)) != 0) {
        std::fprintf(stderr, "compile failed\n");
        std::exit(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    quarelPerform(q);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.graphSeconds =
        q->parallelState ? static_cast<ParallelState *>(q->parallelState)->graphSeconds : 0;
    quarelCleanup(q);
    quarelDestroy(q);
    r.optimizedBefore = optimizedSoFar;
    if (threads > 1)
        optimizedSoFar = r.lines.optimized;
    return r;
}

// The same notes split over `engines` engines of one thread each, every one
// performing on a thread of its own with nothing shared and no period to
// meet: how fast this machine runs that many busy threads at all, the
// ceiling of any -j of that count. The time of the slowest.
double run_separate(int engines, const std::string &orc, int notes, double seconds)
{
    std::vector<QUAREL *> qs;
    const std::string sco = score(notes / engines, seconds, false);
    for (int e = 0; e < engines; e++) {
        QUAREL *q = quarelCreate(nullptr);
        quarelSetMessageCallback(q, collect);
        const char *argv[] = {"quarel", "-n", "-d"};
        if (quarelCompileFromStrings(q, orc.c_str(), sco.c_str(), 3, const_cast<char **>(argv)) != 0) {
            std::fprintf(stderr, "compile failed\n");
            std::exit(1);
        }
        qs.push_back(q);
    }
    std::vector<double> took(static_cast<size_t>(engines));
    std::vector<std::thread> threads;
    for (int e = 0; e < engines; e++)
        threads.emplace_back([&, e] {
            auto t0 = std::chrono::steady_clock::now();
            quarelPerform(qs[static_cast<size_t>(e)]);
            took[static_cast<size_t>(e)] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    for (std::thread &t : threads)
        t.join();
    for (QUAREL *q : qs) {
        quarelCleanup(q);
        quarelDestroy(q);
    }
    return *std::max_element(took.begin(), took.end());
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s.empty() ? "-" : s;
}

// ---- growth with the notes of a period ----

const char *kScalingHeader = "sr = 8000\nksmps = 80\nnchnls = 1\n0dbfs = 1\n";
// The most notes a period's graph holds; a longer active list runs in list
// order.
constexpr int kMostNotes = 32767;

std::string scaling_orchestra(bool shared)
{
    std::string o = kScalingHeader;
    if (shared)
        return o + R"(zakinit 2, 2
gkx init 0
instr 1
  a1 oscili 0.0001, 100 + p4, 1
  zawm a1, 1
  zkw p4, 1
  gkx = p4
endin
)";
    return o + R"(instr 1
  a1 oscili 0.0001, 100 + p4, 1
  out a1
endin
)";
}

std::string scaling_score(int notes)
{
    std::string s = "f1 0 1024 10 1\n";
    char line[64];
    for (int i = 0; i < notes; i++) {
        std::snprintf(line, sizeof line, "i1 0 0.5 %d\n", i % 500);
        s += line;
    }
    return s + "e\n";
}

struct Measure {
    double seconds = -1;  // below 0: the run failed
    long peakKilobytes = 0;
};

// One render in a child process: the time of its performance, and the
// child's peak resident memory, which no other run has touched.
Measure measure_once(int threads, const std::string &orc, const std::string &sco)
{
    Measure m;
    int fd[2];
    if (pipe(fd) != 0)
        return m;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fd[0]);
        close(fd[1]);
        return m;
    }
    if (pid == 0) {
        close(fd[0]);
        double took = -1;
        QUAREL *q = quarelCreate(nullptr);
        quarelSetMessageCallback(q, collect);
        std::string j = std::to_string(threads);
        const char *argv[] = {"quarel", "-n", "-d", "-j", j.c_str()};
        if (quarelCompileFromStrings(q, orc.c_str(), sco.c_str(), 5, const_cast<char **>(argv)) == 0) {
            auto t0 = std::chrono::steady_clock::now();
            if (quarelPerform(q) >= 0)
                took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        quarelCleanup(q);
        quarelDestroy(q);
        ssize_t written = write(fd[1], &took, sizeof took);
        _exit(written == sizeof took ? 0 : 1);
    }
    close(fd[1]);
    double took = -1;
    if (read(fd[0], &took, sizeof took) != sizeof took)
        took = -1;
    close(fd[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        m.seconds = took;
        m.peakKilobytes = usage.ru_maxrss;
    }
    return m;
}

// The best time and the least memory of a few runs.
Measure measure(int threads, const std::string &orc, int notes, int runs)
{
    const std::string sco = scaling_score(notes);
    Measure best;
    for (int k = 0; k < runs; k++) {
        Measure m = measure_once(threads, orc, sco);
        if (m.seconds < 0)
            return m;
        if (best.seconds < 0 || m.seconds < best.seconds)
            best.seconds = m.seconds;
        if (!best.peakKilobytes || m.peakKilobytes < best.peakKilobytes)
            best.peakKilobytes = m.peakKilobytes;
    }
    return best;
}

// Times `notes`, four times and sixteen times as many notes and prints the
// figures; false when the time grew more than six times at both steps (a
// cost per note that steps up once, where the notes outgrow a cache, is
// not the square of the notes), or, with `checkMemory`, the peak memory
// more than four times at either.
bool scales(const char *name, int threads, bool shared, int notes, int runs, bool checkMemory)
{
    const std::string orc = scaling_orchestra(shared);
    Measure m[3];
    for (int k = 0; k < 3; k++) {
        m[k] = measure(threads, orc, notes << (2 * k), runs);
        if (m[k].seconds < 0) {
            std::printf("  %s, -j %d: FAILED: a run did not end cleanly\n", name, threads);
            return false;
        }
    }
    double time[2], memory[2];
    for (int k = 0; k < 2; k++) {
        time[k] = m[k + 1].seconds / std::max(m[k].seconds, 1e-6);
        memory[k] = static_cast<double>(m[k + 1].peakKilobytes) /
                    static_cast<double>(std::max(m[k].peakKilobytes, 1L));
    }
    const bool timeOk = time[0] <= 6.0 || time[1] <= 6.0;
    const bool memoryOk = !checkMemory || (memory[0] <= 4.0 && memory[1] <= 4.0);
    std::printf("  %s, -j %d:", name, threads);
    for (int k = 0; k < 3; k++)
        std::printf(" %5d notes %7.3f s %6.1f MB%s", notes << (2 * k), m[k].seconds,
                    m[k].peakKilobytes / 1024.0, k < 2 ? "," : ":");
    std::printf(" time x%.2f, x%.2f", time[0], time[1]);
    if (checkMemory)
        std::printf(", memory x%.2f, x%.2f", memory[0], memory[1]);
    if (!timeOk)
        std::printf("  FAILED: more than x6 the time at both steps");
    if (!memoryOk)
        std::printf("  FAILED: more than x4 the memory");
    std::printf("\n");
    return timeOk && memoryOk;
}

}  // namespace

int main(int argc, char **argv)
{
    int notes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 128;
    double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
    int ksmps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 32;
    int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    // Sixteen times the smallest count stays within what a graph holds.
    int base = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, kMostNotes / 16) : 2000;
    std::printf("%d voices of vco2 into moogladder, %.1f s of audio, ksmps %d, best of %d runs\n",
                notes, seconds, ksmps, runs);
    const int counts[] = {1, 2, 4, 8};
    struct Case {
        const char *name;
        bool bus;
        Result best[4];
    } cases[] = {{"own outputs", false, {}}, {"global bus into a reverb", true, {}}};
    double separate[4] = {};
    const std::string direct = orchestra(ksmps, false);
    // The cases and thread counts take turns, so a machine that slows down
    // or speeds up meanwhile weighs on all of them alike.
    for (int k = 0; k < runs; k++) {
        for (Case &c : cases) {
            const std::string orc = orchestra(ksmps, c.bus), sco = score(notes, seconds, c.bus);
            for (int i = 0; i < 4; i++) {
                Result r = run(counts[i], orc, sco);
                if (k == 0 || r.seconds < c.best[i].seconds)
                    c.best[i] = r;
            }
        }
        for (int i = 1; i < 4; i++) {
            double s = run_separate(counts[i], direct, notes, seconds);
            if (k == 0 || s < separate[i])
                separate[i] = s;
        }
    }
    for (const Case &c : cases) {
        std::printf("%s:\n", c.name);
        for (int i = 0; i < 4; i++) {
            const Result &r = c.best[i];
            std::printf("  -j %d: %7.3f s  speed-up %5.2f  graph building %5.2f%%", counts[i],
                        r.seconds, c.best[0].seconds / r.seconds, 100.0 * r.graphSeconds / r.seconds);
            if (i > 0)
                std::printf("  roots available %s, groupings %llu", trimmed(r.lines.roots).c_str(),
                            r.lines.optimized - r.optimizedBefore);
            std::printf("\n");
        }
    }
    std::printf("the voices of own outputs on separate engines, one per thread (this machine's "
                "ceiling):\n");
    for (int i = 1; i < 4; i++)
        std::printf("  %d threads: %7.3f s  speed-up %5.2f\n", counts[i], separate[i],
                    cases[0].best[0].seconds / separate[i]);
    // Four times the notes should cost four times as much; six is the most
    // allowed at one of two steps. Each run is a child process, so that its
    // peak memory is its own; the best of three runs, whatever `runs` is.
    std::printf("notes of one period, sr 8000, ksmps 80, 0.5 s, best of 3 runs each in a child "
                "process (peak resident memory):\n");
    bool ok = true;
    ok &= scales("one zak bus and one global", 1, true, base, 3, false);
    ok &= scales("one zak bus and one global", 4, true, base, 3, false);
    ok &= scales("notes that share nothing", 2, false, base, 3, true);
    return ok ? 0 : 1;
}
