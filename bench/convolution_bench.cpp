// Partitioned convolution against direct time-domain convolution: "ftconv"
// (table response) and "pconvolve" (sound-file response) render two seconds
// of noise with "-n" through responses of 1, 5 and 10 seconds at 44.1 kHz,
// mono and stereo; the direct loop runs over a short stretch of input and
// is scaled per sample. Prints the speed-up of each case.
#include "quarel.h"

#include <sndfile.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kSr = 44100;
constexpr double kRenderSeconds = 2.0;
constexpr int kDirectSamples = 2048;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Keeps the engine's messages, so a failed note shows instead of a bogus time.
std::string messages;
void record(QUAREL *, int, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    messages += text;
}

std::vector<float> response(int frames, int channels)
{
    std::vector<float> v(static_cast<size_t>(frames) * channels);
    unsigned seed = 12345;
    for (size_t i = 0; i < v.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        const double decay = 1.0 - static_cast<double>(i / channels) / frames;
        v[i] = static_cast<float>(((seed >> 9) / 4194304.0 - 1.0) * decay * 0.01);
    }
    return v;
}

void write_wav(const std::string &path, const std::vector<float> &v, int channels)
{
    SF_INFO info{};
    info.samplerate = kSr;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    sf_writef_float(sf, v.data(), static_cast<sf_count_t>(v.size() / channels));
    sf_close(sf);
}

// Seconds per input sample of the engine rendering the statement.
double engine_cost(const std::string &statement, const std::string &path, int channels)
{
    std::string outs = channels == 1 ? "a1" : "a1, a2";
    std::string orc = "sr = 44100\nksmps = 64\nnchnls = 1\n0dbfs = 1\ninstr 1\n"
                      "anoise rand 0.5\n" +
                      outs + " " + statement + "\nout a1" + (channels == 1 ? "" : " + a2") +
                      "\nendin\n";
    std::string sco = "f 1 0 0 1 \"" + path + "\" 0 0 0\ni 1 0 " +
                      std::to_string(kRenderSeconds) + "\ne\n";
    QUAREL *q = quarelCreate(nullptr);
    messages.clear();
    quarelSetMessageCallback(q, record);
    const char *argv[] = {"quarel", "-n", "-d"};
    if (quarelCompileFromStrings(q, orc.c_str(), sco.c_str(), 3, const_cast<char **>(argv)) != 0) {
        std::fprintf(stderr, "compile failed: %s\n", statement.c_str());
        std::exit(1);
    }
    const double t0 = now();  // the first period's init (the transforms of the response) included
    while (quarelPerformKsmps(q) == 0) {
    }
    const double t = now() - t0;
    quarelDestroy(q);
    if (messages.find("ERROR") != std::string::npos) {
        std::fprintf(stderr, "%s failed:\n%s\n", statement.c_str(), messages.c_str());
        std::exit(1);
    }
    return t / (kRenderSeconds * kSr);
}

// Seconds per input sample of the direct sum over every tap and channel.
double direct_cost(const std::vector<float> &ir, int channels)
{
    const size_t taps = ir.size() / channels;
    std::vector<float> in(taps + kDirectSamples, 0.25f), out(kDirectSamples * channels);
    const double t0 = now();
    for (int i = 0; i < kDirectSamples; i++) {
        const float *x = in.data() + i + taps - 1;
        for (int c = 0; c < channels; c++) {
            float acc = 0;
            for (size_t k = 0; k < taps; k++)
                acc += ir[k * channels + c] * x[-static_cast<ptrdiff_t>(k)];
            out[static_cast<size_t>(i) * channels + c] = acc;
        }
    }
    const double t = now() - t0;
    volatile float sink = out[0];
    (void)sink;
    return t / kDirectSamples;
}

}  // namespace

int main()
{
    std::printf("%-10s %5s %4s %12s %12s %10s\n", "opcode", "IR s", "ch", "engine us/s", "direct us/s",
                "speed-up");
    for (int seconds : {1, 5, 10}) {
        for (int channels : {1, 2}) {
            const std::vector<float> ir = response(seconds * kSr, channels);
            // Named per process: two runs at once must not remove each other's file.
            const std::string path = "/tmp/quarel_conv_bench_" + std::to_string(getpid()) + "_" +
                                     std::to_string(seconds) + "_" +
                                     std::to_string(channels) + ".wav";
            write_wav(path, ir, channels);
            const double direct = direct_cost(ir, channels);
            const struct {
                const char *name;
                std::string statement;
            } cases[] = {
                {"ftconv", "ftconv anoise, 1, 1024"},
                {"pconvolve", "pconvolve anoise, \"" + path + "\", 1024"},
            };
            for (const auto &c : cases) {
                const double cost = engine_cost(c.statement, path, channels);
                std::printf("%-10s %5d %4d %12.3f %12.3f %9.1fx\n", c.name, seconds, channels,
                            cost * 1e6, direct * 1e6, direct / cost);
            }
            std::remove(path.c_str());
        }
    }
    return 0;
}
