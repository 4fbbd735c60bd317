// The engine's FFTs against FFTW: time per transform at each size and the
// ratio engine / FFTW. Single precision, in place where the engine is.
// An optional argument sets the largest size (65536).
#include "quarel.h"

#include <fftw3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Seconds per call of `f`, the best of a few runs of enough calls to
// take about 20 ms each.
template <class F>
double seconds_per_call(F f)
{
    f();
    int calls = 1;
    for (;;) {
        auto t0 = clock_type::now();
        for (int i = 0; i < calls; i++)
            f();
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (s > 0.02)
            break;
        calls *= 2;
    }
    double best = 1e30;
    for (int run = 0; run < 5; run++) {
        auto t0 = clock_type::now();
        for (int i = 0; i < calls; i++)
            f();
        double s = std::chrono::duration<double>(clock_type::now() - t0).count() / calls;
        if (s < best)
            best = s;
    }
    return best;
}

void fill(std::vector<float> &v)
{
    unsigned x = 1;
    for (float &f : v) {
        x = x * 1103515245u + 12345u;
        f = float(x >> 8) / float(1 << 24) - 0.5f;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const long largest = argc > 1 ? std::atol(argv[1]) : 65536;
    QUAREL *q = quarelCreate(nullptr);
    std::printf("%-10s %8s %12s %12s %8s\n", "transform", "size", "engine us", "fftw us", "ratio");
    for (int n = 256; n <= 65536 && n <= largest; n *= 2) {
        // complex, in place
        std::vector<float> buf(2 * size_t(n));
        fill(buf);
        auto *fw = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * n));
        fftwf_plan pc = fftwf_plan_dft_1d(n, fw, fw, FFTW_FORWARD, FFTW_MEASURE);
        std::memcpy(fw, buf.data(), sizeof(float) * 2 * n);
        double te = seconds_per_call([&] { quarelComplexFFT(q, buf.data(), n); });
        double tf = seconds_per_call([&] { fftwf_execute(pc); });
        std::printf("%-10s %8d %12.2f %12.2f %8.2f\n", "complex", n, te * 1e6, tf * 1e6, te / tf);
        fftwf_destroy_plan(pc);

        // real, in place (FFTW's half-complex out of place into the same block)
        std::vector<float> rb(static_cast<size_t>(n));
        fill(rb);
        auto *rin = static_cast<float *>(fftwf_malloc(sizeof(float) * (n + 2)));
        fftwf_plan pr = fftwf_plan_dft_r2c_1d(n, rin, reinterpret_cast<fftwf_complex *>(rin),
                                              FFTW_MEASURE);
        std::memcpy(rin, rb.data(), sizeof(float) * n);
        te = seconds_per_call([&] { quarelRealFFT(q, rb.data(), n); });
        tf = seconds_per_call([&] { fftwf_execute(pr); });
        std::printf("%-10s %8d %12.2f %12.2f %8.2f\n", "real", n, te * 1e6, tf * 1e6, te / tf);
        std::vector<float> nb(size_t(n) + 2);
        fill(nb);
        te = seconds_per_call([&] { quarelRealFFTnp2(q, nb.data(), n); });
        std::printf("%-10s %8d %12.2f %12.2f %8.2f\n", "real np2", n, te * 1e6, tf * 1e6, te / tf);
        fftwf_destroy_plan(pr);
        fftwf_free(rin);
        fftwf_free(fw);
    }
    // sizes that are not powers of two
    for (int n : {360, 1000, 1026, 6000, 44100}) {
        if (n > largest)
            break;
        std::vector<float> nb(size_t(n) + 2);
        fill(nb);
        auto *rin = static_cast<float *>(fftwf_malloc(sizeof(float) * (n + 2)));
        fftwf_plan pr = fftwf_plan_dft_r2c_1d(n, rin, reinterpret_cast<fftwf_complex *>(rin),
                                              FFTW_MEASURE);
        std::memcpy(rin, nb.data(), sizeof(float) * n);
        double te = seconds_per_call([&] { quarelRealFFTnp2(q, nb.data(), n); });
        double tf = seconds_per_call([&] { fftwf_execute(pr); });
        std::printf("%-10s %8d %12.2f %12.2f %8.2f\n", "real np2", n, te * 1e6, tf * 1e6, te / tf);
        fftwf_destroy_plan(pr);
        fftwf_free(rin);
    }
    quarelDestroy(q);
    return 0;
}
