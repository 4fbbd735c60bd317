// The oscillator bank: N oscili voices summed by out, rendered with "-n"
// through the engine's perform loop, at 100, 1,000 and 10,000 voices, ksmps
// 10 and 64, plain and shaped by linseg. Prints oscillator samples per
// second for each, and the plain bank's figure as a ratio to the same
// lookup written as one plain C loop.
//
//     oscbank [seconds of audio per 1,000 voices, default 4]
#include "quarel.h"
#include "reference_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kSr = 44100;

void quiet(QUAREL *, int, const char *, va_list) {}

std::string orchestra(int ksmps, bool envelope)
{
    std::string o = "sr = 44100\nksmps = " + std::to_string(ksmps) + "\nnchnls = 1\n0dbfs = 1\n";
    o += "instr 1\n";
    if (envelope)
        o += "aenv linseg 0, 0.01, 0.001, p3 - 0.02, 0.001, 0.01, 0\na1 oscili aenv, p4, 1\n";
    else
        o += "a1 oscili 0.001, p4, 1\n";
    return o + "out a1\nendin\n";
}

std::string score(int voices, double seconds)
{
    std::string s = "f 1 0 8192 10 1\n";
    char line[80];
    for (int i = 0; i < voices; i++) {
        std::snprintf(line, sizeof line, "i 1 0 %g %g\n", seconds, 100 + 3.7 * (i % 1000));
        s += line;
    }
    return s + "e\n";
}

// Oscillator samples per second of one render, or 0 when it fails.
double render(int voices, int ksmps, bool envelope, double seconds)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, quiet);
    std::string orc = orchestra(ksmps, envelope), sco = score(voices, seconds);
    char a0[] = "oscbank", a1[] = "-n", a2[] = "-d";
    char *argv[] = {a0, a1, a2, nullptr};
    double rate = 0;
    if (quarelCompileFromStrings(q, orc.c_str(), sco.c_str(), 3, argv) == 0) {
        auto start = std::chrono::steady_clock::now();
        while (quarelPerformKsmps(q) == 0) {
        }
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rate = voices * kSr * seconds / t;
    }
    quarelDestroy(q);
    return rate;
}

double reference(int voices, int ksmps, double seconds)
{
    float sink = 0;
    auto start = std::chrono::steady_clock::now();
    double samples = reference_bank(voices, ksmps, kSr, seconds, &sink);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sink == 12345.0f)  // keeps the loop's result alive
        std::fputs("", stderr);
    return samples / t;
}

// Best of three: the least disturbed run on a shared machine.
template <class F>
double best(F f)
{
    double r = 0;
    for (int i = 0; i < 3; i++)
        r = std::max(r, f());
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    double perThousand = argc > 1 ? std::atof(argv[1]) : 4.0;
    if (!(perThousand > 0)) {
        std::fprintf(stderr, "usage: oscbank [seconds of audio per 1,000 voices]\n");
        return 2;
    }
    std::printf("%8s %6s %-8s %16s %16s %8s %14s\n", "voices", "ksmps", "shape", "osc-samples/s",
                "C loop /s", "ratio", "ns per sample");
    for (int ksmps : {10, 64}) {
        for (int voices : {100, 1000, 10000}) {
            double seconds = std::max(0.05, perThousand * 1000.0 / voices);
            double ref = best([&] { return reference(voices, ksmps, seconds); });
            for (bool envelope : {false, true}) {
                double r = best([&] { return render(voices, ksmps, envelope, seconds); });
                std::printf("%8d %6d %-8s %16.4g %16.4g %8.3f %14.3f\n", voices, ksmps,
                            envelope ? "linseg" : "plain", r, ref, r > 0 ? ref / r : 0.0,
                            r > 0 ? 1e9 / r : 0.0);
                std::fflush(stdout);
            }
        }
    }
    std::printf("ratio: the C loop's speed over the engine's (time of the engine / time of the loop)\n");
    return 0;
}
