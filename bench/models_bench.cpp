// Physical-model and FM voice throughput: a score of many notes of one
// model rendered with "-n" (no sound written) through the perform loop.
// Instruments: the waveguide flute, the bowed string and the FM electric
// piano.
//
// Counters: samples/s/voice is the audio one voice gets computed per
// second; realtime_voices is how many such voices would keep up with sr.
#include "quarel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Must equal the sr written in the orchestra text, since the counters turn note seconds into
// samples with it.
constexpr float kSr = 44100.0f;
constexpr double kNoteSeconds = 1.0;

// Host data of one engine: the callback finds it through the engine and gathers error text, so it
// has to outlive the engine.
struct Quiet {
    std::string lastError;
    static void message(QUAREL *q, int attr, const char *format, va_list args)
    {
        if ((attr & QLMSG_TYPE_MASK) != QLMSG_ERROR)
            return;
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        // Appended, so an error that arrives in several calls is kept whole; each call adds at
        // most 511 characters.
        static_cast<Quiet *>(quarelGetHostData(q))->lastError += text;
    }
};

// Indexed by the benchmark's first argument, in the same order as kNames; p4 and p5 come from the
// score's notes.
const char *const kModels[] = {
    "a1 wgflute p5, p4, 0.32, 0.1, 0.1, 0.15, 5, 0.05, 1\n",
    "a1 wgbow p5, p4, 3, 0.127, 5, 0.01, 1\n",
    "a1 fmrhode p5, p4, 1, 1.2, 0.2, 5, 1, 1, 1, 1, 1\n",
};
const char *const kNames[] = {"wgflute", "wgbow", "fmrhode"};

std::string orchestra(int model)
{
    return std::string("sr = 44100\nksmps = 32\nnchnls = 1\n0dbfs = 1\ninstr 1\n") + kModels[model] +
           "out a1\nendin\n";
}

std::string score(int voices)
{
    std::string s = "f 1 0 16384 10 1\n";
    char line[96];
    for (int n = 0; n < voices; n++) {
        // All notes start at 0 and sound together. p4 repeats after 64 voices: 551 for n = 63, 110
        // again for n = 64. The p5 values add up to about 0.5 whatever the count, 0.005 each for
        // 100 voices.
        std::snprintf(line, sizeof line, "i 1 0 %.1f %.1f %.6f\n", kNoteSeconds, 110.0 + 7.0 * (n % 64),
                      0.5 / voices);
        s += line;
    }
    return s + "e\n";
}

void BM_RenderModel(benchmark::State &state)
{
    const int model = static_cast<int>(state.range(0));
    const int voices = static_cast<int>(state.range(1));
    state.SetLabel(kNames[model]);
    const std::string orc = orchestra(model), sco = score(voices);
    char arg0[] = "models_bench", nosound[] = "-n", nodisplays[] = "-d";
    char *argv[] = {arg0, nosound, nodisplays, nullptr};
    double rendered = 0, seconds = 0;
    for (auto _ : state) {
        Quiet quiet;
        QUAREL *q = quarelCreate(&quiet);
        quarelSetMessageCallback(q, Quiet::message);
        if (int r = quarelCompileFromStrings(q, orc.c_str(), sco.c_str(), 3, argv)) {
            // Copies the error text into the message before the engine goes.
            std::string why = "compile failed (" + std::to_string(r) + "): " + quiet.lastError;
            quarelDestroy(q);
            state.SkipWithError(why.c_str());
            break;
        }
        // Only the performance is timed; compiling and teardown stay outside.
        auto start = std::chrono::steady_clock::now();
        int performed = quarelPerform(q);
        auto stop = std::chrono::steady_clock::now();
        quarelCleanup(q);
        quarelDestroy(q);
        if (performed < 0) {
            state.SkipWithError(("perform failed: " + quiet.lastError).c_str());
            break;
        }
        const double t = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(t);
        seconds += t;
        // Counts one voice's samples, 44,100 per iteration, not the sum over voices.
        rendered += kNoteSeconds * kSr;
    }
    if (seconds > 0) {
        state.counters["samples/s/voice"] = benchmark::Counter(rendered, benchmark::Counter::kIsRate);
        // With 100 voices, one iteration taking 0.5 s gives 44100 * 100 / 44100 / 0.5 = 200.
        state.counters["realtime_voices"] = rendered * voices / kSr / seconds;
    }
}
// UseManualTime makes the library take the times given to SetIterationTime, for the rate counter
// too.
BENCHMARK(BM_RenderModel)
    ->Args({0, 100})
    ->Args({1, 100})
    ->Args({2, 100})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
