// Many band-limited voices rendered with "-n": one oscbnk of 256 modulated
// oscillators and 64 vco2 voices of the five waveforms. Prints the samples
// rendered per second of wall time for each orchestra.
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
    // A message longer than 2,047 characters is cut to fit, since vsnprintf never writes past the
    // buffer and ends it with a null.
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    messages += text;
}

const char *const kHeader = "sr = 48000\nksmps = 32\nnchnls = 1\n0dbfs = 1\n"
                            "gisine ftgen 1, 0, 4096, 10, 1\n"
                            "gisaw ftgen 2, 0, 4096, 10, 1, 0.5, 0.333, 0.25, 0.2, 0.166\n"
                            "gieq ftgen 3, 0, 64, -7, 0, 64, 1\n";

const char *const kOscbnk =
    "instr 1\n"
    "  a1 oscbnk 110, 0.3, 2, 0.05, 256, 7, 0.1, 1, 0.2, 2, 255, 200, 4000, 0.5, 2, 0.7, 1.5, 0, 2, 1, 1, 3, 3,"
    " 3\n"
    "  out a1 * 0.002\n"
    "endin\n";
const char *const kOscbnkScore = "i1 0 10\ne\n";

// The score sets p4, the base frequency, p5, a detune in steps of 1 %, and p6, the waveform mode.
const char *const kVco2 =
    "instr 2\n"
    "  kf = p4 * (1 + 0.01 * p5)\n"
    "  a1 vco2 0.01, kf, p6, 0.3\n"
    "  out a1\n"
    "endin\n";

// Voice v = 8 gives "i2 0 10 159 1 2", which instr 2 plays at 159 * 1.01 = 160.59 Hz in mode 2.
std::string vco2_score()
{
    static const int modes[] = {0, 2, 4, 6, 8, 10, 12};
    std::string s;
    // Both remainders use 7, the length of `modes`, which keeps the index in range and ties each
    // mode to one detune.
    for (int v = 0; v < 64; v++)
        s += "i2 0 10 " + std::to_string(55 + 13 * v) + " " + std::to_string(v % 7) + " " +
             std::to_string(modes[v % 7]) + "\n";
    return s + "e\n";
}

int render(const char *name, const std::string &orchestra, const std::string &score)
{
    // Otherwise a failure here would also print what the previous orchestra left behind.
    messages.clear();
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, keep);
    char arg0[] = "bandlimited_voices", nosound[] = "-n", nodisplays[] = "-d";
    char *argv[] = {arg0, nosound, nodisplays, nullptr};
    if (quarelCompileFromStrings(q, orchestra.c_str(), score.c_str(), 3, argv) != 0) {
        std::fprintf(stderr, "%s%s: compile failed\n", messages.c_str(), name);
        quarelDestroy(q);
        return 1;
    }
    // Compiling stays outside the timed stretch. Only calls that return 0 count as periods, so 10
    // s at 48,000 Hz comes to about 15,000 periods of 32 samples.
    long periods = 0;
    const auto start = std::chrono::steady_clock::now();
    while (quarelPerformKsmps(q) == 0)
        periods++;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double samples = static_cast<double>(periods) * quarelGetKsmps(q);
    std::printf("%s: %.0f samples in %.3f s, %.0f samples/s (%.1f x real time)\n", name, samples, seconds,
                samples / seconds, samples / seconds / quarelGetSr(q));
    quarelDestroy(q);
    return 0;
}

}  // namespace

int main()
{
    int failed = render("oscbnk, 256 oscillators", std::string(kHeader) + kOscbnk, kOscbnkScore);
    // `|=` still runs this orchestra when the first one failed, and the exit status is 1 if either
    // did.
    failed |= render("vco2, 64 voices", std::string(kHeader) + kVco2, vco2_score());
    return failed;
}
