// The oscillator bank: N oscili voices summed by out, rendered with "-n"
// through the engine's perform loop, at 100, 1,000 and 10,000 voices, ksmps
// 10 and 64, plain and shaped by linseg. Prints oscillator samples per
// second for each and its ratio to the same work written as plain C loops
// (the lookup, and for the shaped bank linseg's segments too), then the
// ratios the engine is held to. Engine and C runs alternate; the best of
// each counts, the least disturbed on a shared machine.
//
//     oscbank [seconds of audio per 1,000 voices, default 4] [runs, default 3]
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

double reference(int voices, int ksmps, bool envelope, double seconds)
{
    float sink = 0;
    auto start = std::chrono::steady_clock::now();
    double samples = envelope ? reference_bank_enveloped(voices, ksmps, kSr, seconds, &sink)
                              : reference_bank(voices, ksmps, kSr, seconds, &sink);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sink == 12345.0f)  // keeps the loop's result alive
        std::fputs("", stderr);
    return samples / t;
}

struct Figures {
    double engine = 0;  // oscillator samples per second
    double loop = 0;    // the C loop's
    double time_ratio() const { return engine > 0 ? loop / engine : 0.0; }
    double ns() const { return engine > 0 ? 1e9 / engine : 0.0; }
};

}  // namespace

int main(int argc, char **argv)
{
    double perThousand = argc > 1 ? std::atof(argv[1]) : 4.0;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (!(perThousand > 0) || runs < 1) {
        std::fprintf(stderr, "usage: oscbank [seconds of audio per 1,000 voices] [runs]\n");
        return 2;
    }
    std::printf("%8s %6s %-8s %16s %16s %8s %14s\n", "voices", "ksmps", "shape", "osc-samples/s",
                "C loop /s", "ratio", "ns per sample");
    // [ksmps 10 or 64][100, 1,000, 10,000 voices][plain, linseg]
    Figures f[2][3][2];
    const int ksmpsOf[] = {10, 64}, voicesOf[] = {100, 1000, 10000};
    for (int k = 0; k < 2; k++) {
        for (int v = 0; v < 3; v++) {
            const int ksmps = ksmpsOf[k], voices = voicesOf[v];
            double seconds = std::max(0.05, perThousand * 1000.0 / voices);
            for (int e = 0; e < 2; e++) {
                Figures &x = f[k][v][e];
                for (int i = 0; i < runs; i++) {
                    x.loop = std::max(x.loop, reference(voices, ksmps, e, seconds));
                    x.engine = std::max(x.engine, render(voices, ksmps, e, seconds));
                }
                std::printf("%8d %6d %-8s %16.4g %16.4g %8.3f %14.3f\n", voices, ksmps,
                            e ? "linseg" : "plain", x.engine, x.loop, x.time_ratio(), x.ns());
                std::fflush(stdout);
            }
        }
    }
    std::printf("ratio: the C loop's speed over the engine's (time of the engine / time of the loop)\n\n");
    auto perVoice = [&](int k, int e) {
        const Figures &thousand = f[k][1][e], &tenThousand = f[k][2][e];
        return thousand.ns() > 0 ? tenThousand.ns() / thousand.ns() : 0.0;
    };
    std::printf("goals (times, best of %d runs; each at most 1.3):\n", runs);
    std::printf("  plain bank, ksmps 10, 1,000 voices, engine / C loop:        %6.3f\n",
                f[0][1][0].time_ratio());
    std::printf("  linseg bank, ksmps 64, 1,000 voices, engine / C loop:       %6.3f\n",
                f[1][1][1].time_ratio());
    std::printf("  linseg bank, cost per voice of 10,000 / of 1,000, ksmps 10: %6.3f\n",
                perVoice(0, 1));
    std::printf("  linseg bank, cost per voice of 10,000 / of 1,000, ksmps 64: %6.3f\n",
                perVoice(1, 1));
    std::printf("also: plain bank at ksmps 64, engine / C loop %.3f; plain 10,000 / 1,000 per "
                "voice %.3f at ksmps 10, %.3f at ksmps 64\n",
                f[1][1][0].time_ratio(), perVoice(0, 0), perVoice(1, 0));
    return 0;
}
