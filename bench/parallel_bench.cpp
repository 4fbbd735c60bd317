// Parallel performance: many voices of three oscillator-and-filter
// instruments rendered with "-n" at -j 1, 2, 4 and 8, taking turns; prints
// for each the best time of a few runs (timings on a shared machine vary
// from run to run), its speed-up over -j 1 and the share of time spent
// building graphs; then the same notes split over as many separate engines
// on as many threads, the most that many threads give on this machine.
//   parallel_bench [notes [seconds [ksmps [runs]]]]
#include "quarel.h"

#include "engine/performance/parallel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

void quiet(QUAREL *, int, const char *, va_list) {}

std::string orchestra(int ksmps)
{
    return "sr = 44100\nksmps = " + std::to_string(ksmps) + R"(
nchnls = 2
0dbfs = 1
instr 1
  k1 linseg 0, 0.05, 1, p3 - 0.1, 1, 0.05, 0
  a1 oscili p4*k1, p5, 1
  a2 oscili p4*k1, p5*1.003, 1
  a3 tone a1 + a2, 1800
  a4 reson a3, p5*2, 200, 1
  outs a4, a3
endin
instr 2
  a1 buzz p4, p5, 12, 1
  a2 reson a1, p5*3, 150, 1
  a3 atone a2, 200
  a4 tone a3, 3000
  outs a4*0.5, a4*0.5
endin
instr 3
  k1 expseg 0.001, 0.02, 1, p3 - 0.02, 0.001
  a1 oscili p4*k1, p5, 2
  a2 oscili p4*k1*0.5, p5*2.01, 2
  a3 areson a1 + a2, 900, 300, 1
  a4 tone a3, 2500
  outs a3*0.3, a4*0.3
endin
)";
}

std::string score(int notes, double seconds)
{
    std::string s = "f1 0 8192 10 1 0.5 0.3\nf2 0 8192 10 1\n";
    char line[128];
    for (int i = 0; i < notes; i++) {
        std::snprintf(line, sizeof line, "i%d %g %g %g %g\n", 1 + i % 3, 0.0, seconds,
                      0.5 / notes, 110.0 + 7.0 * (i % 97));
        s += line;
    }
    return s + "e\n";
}

struct Result {
    double seconds;
    double graphSeconds;
};

Result run(int threads, const std::string &orc, const std::string &sco)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, quiet);
    std::string j = std::to_string(threads);
    const char *argv[] = {"quarel", "-n", "-d", "-j", j.c_str()};
    if (quarelCompileFromStrings(q, orc.c_str(), sco.c_str(), 5, const_cast<char **>(argv)) != 0) {
        std::fprintf(stderr, "compile failed\n");
        std::exit(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    quarelPerform(q);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double g = q->parallelState ? static_cast<ParallelState *>(q->parallelState)->graphSeconds : 0;
    quarelCleanup(q);
    quarelDestroy(q);
    return {s, g};
}

// The same notes split over `engines` engines of one thread each, every one
// performing on a thread of its own with nothing shared and no period to
// meet: how fast this machine runs that many busy threads at all, the
// ceiling of any -j of that count. The time of the slowest.
double run_separate(int engines, const std::string &orc, int notes, double seconds)
{
    std::vector<QUAREL *> qs;
    const std::string sco = score(notes / engines, seconds);
    for (int e = 0; e < engines; e++) {
        QUAREL *q = quarelCreate(nullptr);
        quarelSetMessageCallback(q, quiet);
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

}  // namespace

int main(int argc, char **argv)
{
    int notes = argc > 1 ? std::atoi(argv[1]) : 256;
    double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
    int ksmps = argc > 3 ? std::atoi(argv[3]) : 32;
    int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    std::string orc = orchestra(ksmps), sco = score(notes, seconds);
    std::printf("%d notes of 3 instruments, %.1f s of audio, ksmps %d, best of %d runs\n", notes,
                seconds, ksmps, runs);
    // The thread counts take turns, so a machine that slows down or speeds
    // up meanwhile weighs on all of them alike.
    const int counts[] = {1, 2, 4, 8};
    Result best[4] = {};
    double separate[4] = {};
    for (int k = 0; k < runs; k++)
        for (int c = 0; c < 4; c++) {
            Result r = run(counts[c], orc, sco);
            if (k == 0 || r.seconds < best[c].seconds)
                best[c] = r;
            if (c > 0) {
                double s = run_separate(counts[c], orc, notes, seconds);
                if (k == 0 || s < separate[c])
                    separate[c] = s;
            }
        }
    for (int c = 0; c < 4; c++)
        std::printf("-j %d: %7.3f s  speed-up %5.2f  graph building %5.2f%%\n", counts[c],
                    best[c].seconds, best[0].seconds / best[c].seconds,
                    100.0 * best[c].graphSeconds / best[c].seconds);
    std::printf("the same notes on separate engines, one per thread (this machine's ceiling):\n");
    for (int c = 1; c < 4; c++)
        std::printf("%d threads: %7.3f s  speed-up %5.2f\n", counts[c], separate[c],
                    best[0].seconds / separate[c]);
    return 0;
}
