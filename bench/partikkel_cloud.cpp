// A dense particle cloud rendered with "-n": 400 grains a second of 80 ms
// each (32 overlapping), four waveforms and the trainlet, panned over two
// outputs. Prints the samples rendered per second of wall time.
#include "quarel.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Messages are kept, and shown only when the orchestra fails to compile.
std::string messages;
void keep(QUAREL *, int, const char *format, va_list args)
{
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    messages += text;
}

const char *const kOrchestra =
    "sr = 48000\nksmps = 64\nnchnls = 2\n0dbfs = 1\n"
    "gisine ftgen 1, 0, 4096, 10, 1\n"
    "gisaw  ftgen 2, 0, 4096, 10, 1, 0.5, 0.333, 0.25, 0.2, 0.166\n"
    "gisq   ftgen 3, 0, 4096, 10, 1, 0, 0.333, 0, 0.2, 0, 0.143\n"
    "gitri  ftgen 4, 0, 4096, 10, 1, 0, -0.111, 0, 0.04\n"
    "gicos  ftgen 5, 0, 8192, 11, 1\n"
    "gihan  ftgen 6, 0, 8192, 20, 2, 1\n"
    "gichan ftgen 7, 0, 8, -2, 0, 3, 0, 0.3, 0.7, 1\n"
    "giwg   ftgen 8, 0, 16, -2, 0, 1, 0.3, 0.2, 0.2, 0.2, 0.3, 0.2, 0.3, 0.2, 0.2, 0.1\n"
    "instr 1\n"
    "  azero = 0\n"
    "  afm oscili 0.2, 3, 1\n"
    "  a1, a2 partikkel 400, 0, -1, azero, 0.5, 6, -1, -1, 0.2, 0.5, 80, 0.05, -1, 330, 0.6,"
    " -1, -1, afm, -1, -1, 5, 220, 12, 0.8, 7, 0.1, 1, 2, 3, 4, 8,"
    " azero, azero, azero, azero, 1, 1.5, 2, 3, 64\n"
    "  outs a1, a2\n"
    "endin\n";

const char *const kScore = "i1 0 20\ne\n";

}  // namespace

int main()
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, keep);
    char arg0[] = "partikkel_cloud", nosound[] = "-n", nodisplays[] = "-d";
    char *argv[] = {arg0, nosound, nodisplays, nullptr};
    if (quarelCompileFromStrings(q, kOrchestra, kScore, 3, argv) != 0) {
        std::fprintf(stderr, "%spartikkel_cloud: compile failed\n", messages.c_str());
        quarelDestroy(q);
        return 1;
    }
    long periods = 0;
    const auto start = std::chrono::steady_clock::now();
    while (quarelPerformKsmps(q) == 0)
        periods++;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double samples = static_cast<double>(periods) * quarelGetKsmps(q);
    std::printf("partikkel cloud: %.0f samples in %.3f s, %.0f samples/s (%.1f x real time)\n",
                samples, seconds, samples / seconds, samples / seconds / quarelGetSr(q));
    quarelDestroy(q);
    return 0;
}
