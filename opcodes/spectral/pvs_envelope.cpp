// pvscale, pvshift, pvswarp and pvsenvftw, and the spectral-envelope
// estimator they share: cepstral smoothing, an iterated true envelope, or a
// moving average of log amplitudes.
#include "opcodes/spectral/pvs_envelope.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstring>

namespace quarel {

namespace {

// Passes of the true envelope; a frame that has not converged by then
// keeps the last estimate.
constexpr int kMaxEnvelopePasses = 64;

// The cepstrum runs a complex transform of N/2 points, which the engine's
// transform serves for powers of two only.
bool envelope_size_ok(int32_t N) { return N >= 2 && ((N / 2) & (N / 2 - 1)) == 0; }

// Allocates both work buffers even when the envelope is not needed yet, because keepform is read
// again on every pass and may be switched on later. Only the size test depends on `needed`: N =
// 1024 passes, while N = 1536 has a half of 768 and is refused. Clearing lastSeen makes any stream
// with a count of 1 or more look new on the first pass.
int envelope_init(QUAREL *q, const char *opcode, const FsigStream *in, PvsEnvelopeBuffers &b,
                  bool needed)
{
    if (needed && !envelope_size_ok(in->fftSize))
        return init_error(q, Str("%s: the spectral envelope needs an fft size whose half is a "
                                 "power of two, not %d"),
                          opcode, static_cast<int>(in->fftSize));
    size_t floats = static_cast<size_t>(in->fftSize) + 2;
    ensure_floats(q, &b.env, floats, true);
    ensure_floats(q, &b.ceps, floats, true);
    b.lastSeen = 0;
    return 0;
}

// Zero and negative counts both select 80 coefficients.
int coef_count(MYFLT v)
{
    int c = int_arg(v);
    return c < 1 ? 80 : c;
}

// Chooses what the iterated envelope returns: the last smoothed curve, which may dip slightly
// below the peaks, or the highest value each bin reached over all passes, which is never below the
// bin's own amplitude.
enum class TrueEnvelope { Smoothed, RunningMaximum };

// E[k], k < N/2, from the amplitudes of `frame`; returns the maximum.
MYFLT estimate(QUAREL *q, const MYFLT *frame, int32_t N, int method, int coefs, MYFLT *env,
               MYFLT *ceps, bool allowAverage, TrueEnvelope kind)
{
    const int32_t half = N / 2;
    for (int32_t k = 0; k < half; k++) {
        double a = frame[2 * k];
        // An empty bin gets the log of 1e-20, about -46, so that no infinity enters the
        // transforms.
        env[k] = static_cast<MYFLT>(std::log(a > 0 ? a : 1e-20));
    }
    MYFLT maximum = 0;
    auto take_max = [&] {
        maximum = env[0];
        for (int32_t k = 1; k < half; k++)
            if (env[k] > maximum)
                maximum = env[k];
    };
    // Averages ten log values, k - 5 to k + 4, so bin 5 uses bins 0 to 9. Five bins at either end
    // lack a full span and keep their own value. The result goes to ceps first, because env is
    // still being read for later bins.
    if (method >= 3 && allowAverage) {
        for (int32_t k = 0; k < half; k++) {
            if (k < 5 || k >= half - 5) {
                ceps[k] = env[k];
                continue;
            }
            MYFLT sum = 0;
            for (int32_t j = k - 5; j < k + 5; j++)
                sum += env[j];
            ceps[k] = sum / 10;
        }
        for (int32_t k = 0; k < half; k++)
            env[k] = std::exp(ceps[k]);
        take_max();
        return maximum;
    }
    for (int pass = 0; pass < kMaxEnvelopePasses; pass++) {
        for (int32_t k = 0; k < half; k++) {
            // The log spectrum becomes the real part of N/2 complex points, which fill N floats of
            // ceps.
            ceps[2 * k] = env[k];
            ceps[2 * k + 1] = 0;
        }
        quarelInverseComplexFFT(q, ceps, half);
        // The count is in floats, not complex pairs, and applies to both ends: with N = 1024 and
        // 80 coefficients, floats 80 to 943 are cleared and 40 pairs survive on each side. Once
        // coefs reaches N/2 nothing is cleared and no smoothing takes place.
        for (int32_t i = coefs; i < N - coefs; i++)
            ceps[i] = 0;
        quarelComplexFFT(q, ceps, half);
        // Methods below 2 stop after a single smoothing pass.
        if (method < 2) {
            for (int32_t k = 0; k < half; k++)
                env[k] = std::exp(ceps[2 * k]);
            take_max();
            return maximum;
        }
        bool again = false;
        for (int32_t k = 0; k < half; k++) {
            MYFLT s = ceps[2 * k];
            MYFLT a = frame[2 * k];
            // Another pass is needed while some bin stands more than 0.23 above the curve in
            // natural log, a factor of about 1.26 or 2 dB. The test uses the frame's original
            // amplitude, not env, which earlier passes may have raised.
            if (a > 0 && std::log(static_cast<double>(a)) - s > 0.23)
                again = true;
            // Filling the valleys up to the curve while leaving peaks alone lifts the next
            // smoothed curve towards the peaks.
            if (s > env[k])
                env[k] = s;
        }
        if (!again)
            break;
    }
    // ceps still holds the last smoothed curve here, since the loop ends before refilling it.
    for (int32_t k = 0; k < half; k++)
        env[k] = std::exp(kind == TrueEnvelope::RunningMaximum ? env[k] : ceps[2 * k]);
    take_max();
    return maximum;
}

// Scales the envelope so that its peak is 1. The scale cancels where an amplitude is divided by
// env and multiplied by it again, but flattened() skips the division from F upwards, and there a
// factor of at most 1 can only lower the amplitude. A zero maximum leaves env as it is.
void normalise(MYFLT *env, int32_t half, MYFLT maximum)
{
    if (maximum != 0)
        for (int32_t k = 0; k < half; k++)
            env[k] /= maximum;
}

// The amplitude of bin k with its envelope taken out, below frequency F.
MYFLT flattened(const MYFLT *frame, const MYFLT *env, int32_t k, double binHz, double F)
{
    MYFLT a = frame[2 * k];
    return env[k] != 0 && k * binHz < F ? a / env[k] : a;
}

// Whole bin index of a double, or -1 when it lies outside int range.
int64_t bin_of(double v)
{
    // Written so that NaN fails too. The resulting -1 is dropped by the callers' t >= 1 test, and
    // the limit keeps the cast to an integer defined.
    if (!(v > -1e15 && v < 1e15))
        return -1;
    return static_cast<int64_t>(v);
}

// Control passes can come more often than frames, so the work is done once per frame count.
// Callers store lastSeen only after writing their result. A count of 0, as pvsin_init sets, is
// never new.
bool new_frame(const FsigStream *in, const PvsEnvelopeBuffers &b)
{
    return b.lastSeen < in->frameCount;
}

// Tested on every pass against the input's present size, because a stream's header can change
// after init.
bool normal_frames_ok(const FsigStream *in, const FsigStream *out)
{
    size_t n = static_cast<size_t>(in->fftSize) + 2;
    return frame_floats(in) >= n && frame_floats(out) >= n;
}

int transform_init(QUAREL *q, const char *opcode, FsigStream *out, FsigStream *in,
                   PvsEnvelopeBuffers &b, bool clear, bool envelopeAlways, MYFLT keepAtInit)
{
    if (out == in)
        warn_same_fsig(q);
    // Comes before setup_output, which is handed this input to shape the output from.
    if (!stream_shape_ok(in) || in->fftSize > kMaxStreamSize)
        return bad_input_stream(q, opcode, in);
    setup_output(q, out, in, clear);
    return envelope_init(q, opcode, in, b, envelopeAlways || int_arg(keepAtInit) != 0);
}

}  // namespace

// ---- pvscale ----

int pvscale_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvScale *>(data);
    return transform_init(q, "pvscale", p->out, p->in, p->b, false, false, *p->keepform);
}

// Multiplies frequencies by |kscal|. Sliding frames keep each amplitude in its bin and change only
// the frequency; normal frames also move each partial to the bin nearest its new frequency.
int pvscale(QUAREL *q, void *data)
{
    auto *p = static_cast<PvScale *>(data);
    FsigStream *out = p->out, *in = p->in;
    if (!out->frame.auxp || !p->b.env.auxp)
        return perf_error(q, "%s", Str("pvscale: not initialised"));
    MYFLT s = std::fabs(*p->kscal);
    int keep = int_arg(*p->keepform);
    MYFLT gain = *p->kgain;
    const int32_t N = in->fftSize, half = N / 2;
    if (in->sliding) {
        int32_t bins = in->binCount;
        size_t n = static_cast<size_t>(N) + 2;
        // A sliding stream carries ksmps frames of N + 2 floats per pass, and both blocks must
        // hold them all.
        if (bins < 2 || frame_floats(in) < n * q->ksmps || frame_floats(out) < n * q->ksmps)
            return 0;
        MYFLT nyquist = q->sr / 2;
        for (int f = 0; f < q->ksmps; f++) {
            const MYFLT *a = frame_of(in) + f * n;
            MYFLT *o = frame_of(out) + f * n;
            o[0] = a[0];
            o[1] = a[1];
            o[2 * (bins - 1)] = a[2 * (bins - 1)];
            o[2 * (bins - 1) + 1] = a[2 * (bins - 1) + 1];
            MYFLT m = 0;
            if (keep)
                for (int32_t k = 1; k < bins - 1; k++)
                    m = a[2 * k] > m ? a[2 * k] : m;
            for (int32_t k = 1; k < bins - 1; k++) {
                MYFLT amp = a[2 * k];
                // Only a keepform other than 0 and 1 alters the amplitude here: with a peak m of
                // 1, an amplitude of 0.5 becomes 0.25.
                o[2 * k] = keep != 0 && keep != 1 && m != 0 ? amp * amp / m : amp;
                o[2 * k + 1] = a[2 * k + 1] * s;
                if (o[2 * k + 1] >= nyquist || o[2 * k + 1] <= -nyquist)
                    o[2 * k] = 0;
            }
            for (int32_t k = 1; k < bins; k++)
                o[2 * k] *= gain;
        }
        return 0;
    }
    if (!new_frame(in, p->b) || !normal_frames_ok(in, out))
        return 0;
    if (keep && !envelope_size_ok(N))
        keep = 0;  // refused at init when asked for then; not served later
    const MYFLT *a = frame_of(in);
    MYFLT *o = frame_of(out);
    auto *env = static_cast<MYFLT *>(p->b.env.auxp);
    o[0] = a[0];
    o[N] = a[N];
    for (int32_t k = 1; k < half; k++) {
        o[2 * k] = 0;
        // A frequency of -1 marks a bin that no source has reached; the last loop silences those
        // still marked.
        o[2 * k + 1] = -1;
    }
    double binHz = static_cast<double>(q->sr) / N;
    // The old spectrum's upper edge after scaling. With s = 0.5 and a rate of 48000, F is 12000 Hz
    // and only source bins below it are flattened.
    double F = s * q->sr / 2.0;
    if (keep) {
        MYFLT m = estimate(q, a, N, keep, coef_count(*p->kcoefs), env,
                           static_cast<MYFLT *>(p->b.ceps.auxp), true, TrueEnvelope::Smoothed);
        normalise(env, half, m);
    }
    for (int32_t k = 1; k < half; k++) {
        // Rounds to the nearest bin: s = 1.5 sends bin 3 to 5. When scaling down, several sources
        // can share a target, and the highest one wins: with s = 0.5 both bins 1 and 2 go to 1.
        // When scaling up, some targets stay empty.
        int64_t t = bin_of(static_cast<double>(s) * k + 0.5);
        if (t >= 1 && t <= half - 1) {
            o[2 * t] = keep ? flattened(a, env, k, binHz, F) * env[t] : a[2 * k];
            o[2 * t + 1] = s * a[2 * k + 1];
        }
    }
    for (int32_t k = 1; k < half; k++) {
        if (std::isnan(o[2 * k]))
            o[2 * k] = 0;
        if (o[2 * k + 1] == -1)
            o[2 * k] = 0;
        else
            o[2 * k] *= gain;
    }
    // Passing on the input's count tells readers of the output that a new frame is ready.
    out->frameCount = in->frameCount;
    p->b.lastSeen = in->frameCount;
    return 0;
}

// ---- pvshift ----

int pvshift_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvShift *>(data);
    return transform_init(q, "pvshift", p->out, p->in, p->b, true, false, *p->keepform);
}

// Adds kshift Hz to every frequency from the klowest bin up and leaves the bins below untouched,
// without gain. Normal frames also move amplitudes by a whole number of bins.
int pvshift(QUAREL *q, void *data)
{
    auto *p = static_cast<PvShift *>(data);
    FsigStream *out = p->out, *in = p->in;
    if (!out->frame.auxp || !p->b.env.auxp)
        return perf_error(q, "%s", Str("pvshift: not initialised"));
    const int32_t N = in->fftSize, half = N / 2;
    MYFLT shift = *p->kshift;
    // The lowest bin, clamped below into each mode's range; NaN means 0.
    double low = std::fabs(std::trunc(static_cast<double>(*p->klowest) * N / q->sr));
    int64_t b = low < 1e15 ? static_cast<int64_t>(low) : (low == low ? INT32_MAX : 0);
    // Truncated towards zero: at N = 1024 and 48000 Hz a shift of 100 Hz is 2.13 bins, so d is 2.
    // A shift smaller than one bin moves no amplitude but still changes the frequencies.
    double dd = std::trunc(static_cast<double>(N) * shift / q->sr);
    // A shift past the spectrum moves every bin out of range.
    int64_t d = std::fabs(dd) < 1e15 ? static_cast<int64_t>(dd) : 2 * static_cast<int64_t>(half) + 1;
    int keep = int_arg(*p->keepform);
    MYFLT gain = *p->kgain;
    if (in->sliding) {
        int32_t bins = in->binCount;
        size_t n = static_cast<size_t>(N) + 2;
        if (bins < 2 || frame_floats(in) < n * q->ksmps || frame_floats(out) < n * q->ksmps)
            return 0;
        if (b == 0)
            b = 1;
        if (b > bins)
            b = bins;
        MYFLT nyquist = q->sr / 2;
        for (int f = 0; f < q->ksmps; f++) {
            const MYFLT *a = frame_of(in) + f * n;
            MYFLT *o = frame_of(out) + f * n;
            o[0] = a[0];
            o[1] = a[1];
            o[2 * (bins - 1)] = a[2 * (bins - 1)];
            o[2 * (bins - 1) + 1] = a[2 * (bins - 1) + 1];
            MYFLT m = 0;
            if (keep)
                for (int32_t k = 1; k < bins - 1; k++)
                    m = a[2 * k] > m ? a[2 * k] : m;
            for (int64_t k = 1; k < b; k++) {
                o[2 * k] = a[2 * k];
                o[2 * k + 1] = a[2 * k + 1];
            }
            // Runs through the top bin, unlike the loop in pvscale, so the copy of that bin made
            // above stands only when b equals bins.
            for (int64_t k = b; k < bins; k++) {
                MYFLT amp = a[2 * k];
                o[2 * k] = keep != 0 && keep != 1 && m != 0 ? amp * amp / m : amp;
                o[2 * k + 1] = a[2 * k + 1] + shift;
                if (o[2 * k + 1] >= nyquist || o[2 * k + 1] <= -nyquist)
                    o[2 * k] = 0;
            }
            if (gain != 1)
                for (int64_t k = b; k < bins; k++)
                    o[2 * k] *= gain;
        }
        return 0;
    }
    if (!new_frame(in, p->b) || !normal_frames_ok(in, out))
        return 0;
    if (keep && !envelope_size_ok(N))
        keep = 0;
    if (b == 0)
        b = 1;
    if (b > half)
        b = half;
    const MYFLT *a = frame_of(in);
    MYFLT *o = frame_of(out);
    auto *env = static_cast<MYFLT *>(p->b.env.auxp);
    o[0] = a[0];
    o[N] = a[N];
    for (int64_t k = 1; k < b; k++) {
        o[2 * k] = a[2 * k];
        o[2 * k + 1] = a[2 * k + 1];
    }
    for (int64_t k = b; k < half; k++) {
        o[2 * k] = 0;
        o[2 * k + 1] = -1;
    }
    double binHz = static_cast<double>(q->sr) / N;
    double F = q->sr / 2.0 + shift;
    if (keep) {
        // keepform is reduced to method 1 or 2, as the moving average is not offered here.
        MYFLT m = estimate(q, a, N, keep < 2 ? 1 : 2, coef_count(*p->kcoefs), env,
                           static_cast<MYFLT *>(p->b.ceps.auxp), false,
                           TrueEnvelope::RunningMaximum);
        normalise(env, half, m);
    }
    for (int64_t k = b; k < half; k++) {
        int64_t t = k + d;
        // Testing against b, not 1, keeps partials shifted down from entering the untouched
        // region: with b = 10 and d = -2, bin 10 is dropped and bin 12 lands on 10.
        if (t >= b && t < half) {
            o[2 * t] = keep ? flattened(a, env, static_cast<int32_t>(k), binHz, F) * env[t]
                            : a[2 * k];
            o[2 * t + 1] = a[2 * k + 1] + shift;
        }
    }
    for (int64_t k = b; k < half; k++) {
        if (o[2 * k + 1] == -1)
            o[2 * k] = 0;
        else
            o[2 * k] *= gain;
    }
    out->frameCount = in->frameCount;
    p->b.lastSeen = in->frameCount;
    return 0;
}

// ---- pvswarp ----

int pvswarp_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsWarp *>(data);
    if (p->in->sliding)
        return init_error(q, "%s", Str("pvswarp: not initialised"));
    return transform_init(q, "pvswarp", p->out, p->in, p->b, false, true, 0);
}

// Moves the spectral envelope and leaves the partials where they are: each bin keeps its
// frequency, and its flattened amplitude is multiplied by the envelope of the bin that maps onto
// it.
int pvswarp(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsWarp *>(data);
    FsigStream *out = p->out, *in = p->in;
    if (!out->frame.auxp || !p->b.env.auxp)
        return perf_error(q, "%s", Str("pvswarp: not initialised"));
    if (!new_frame(in, p->b) || !normal_frames_ok(in, out) || !envelope_size_ok(in->fftSize))
        return 0;
    const int32_t N = in->fftSize, half = N / 2;
    MYFLT s = std::fabs(*p->kscal);
    MYFLT shift = *p->kshift;
    double dd = std::trunc(static_cast<double>(N) * shift / q->sr);
    double low = std::fabs(std::trunc(static_cast<double>(*p->klowest) * N / q->sr));
    // A limit past the spectrum gives half, so every bin is copied unchanged; NaN gives 0, raised
    // to 1 below.
    int64_t b = low < half ? static_cast<int64_t>(low) : (low == low ? half : 0);
    if (b == 0)
        b = 1;
    int method = int_arg(*p->kmeth);
    MYFLT gain = *p->kgain;
    const MYFLT *a = frame_of(in);
    MYFLT *o = frame_of(out);
    auto *env = static_cast<MYFLT *>(p->b.env.auxp);
    o[0] = a[0];
    o[N] = a[N];
    for (int32_t k = 1; k < half; k++) {
        o[2 * k] = 0;
        o[2 * k + 1] = -1;
    }
    double binHz = static_cast<double>(q->sr) / N;
    double F = shift + s * q->sr / 2.0;
    MYFLT m = estimate(q, a, N, method, coef_count(*p->kcoefs), env,
                       static_cast<MYFLT *>(p->b.ceps.auxp), true, TrueEnvelope::Smoothed);
    normalise(env, half, m);
    for (int32_t k = 1; k < half; k++) {
        if (k < b) {
            o[2 * k] = a[2 * k];
        } else {
            int64_t t = bin_of(static_cast<double>(s) * k + dd + 0.5);
            // The amplitude comes from the target and the envelope from the source. With s = 1 and
            // dd = 2, bin 12 becomes a[12] / env[12] * env[10], still in amplitudes of the bins
            // named.
            if (t >= 1 && t <= half - 1)
                o[2 * t] = flattened(a, env, static_cast<int32_t>(t), binHz, F) * env[k];
        }
        // Replaces the -1 markers in all bins, so the last loop need not look for them; targets
        // without a source stay silent through their zero amplitude.
        o[2 * k + 1] = a[2 * k + 1];
    }
    for (int64_t k = b; k < half; k++) {
        if (std::isnan(o[2 * k]))
            o[2 * k] = 0;
        else
            o[2 * k] *= gain;
    }
    out->frameCount = in->frameCount;
    p->b.lastSeen = in->frameCount;
    return 0;
}

// ---- pvsenvftw ----

int pvsenvftw_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsEnvFtw *>(data);
    if (!stream_shape_ok(p->in) || p->in->fftSize > kMaxStreamSize || p->in->sliding)
        return bad_input_stream(q, "pvsenvftw", p->in);
    return envelope_init(q, "pvsenvftw", p->in, p->b, true);
}

// Writes the envelope of each new frame into a function table. kflag is 1 only on a pass that
// wrote the table, so a reader can wait for it.
int pvsenvftw(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsEnvFtw *>(data);
    FsigStream *in = p->in;
    if (!p->b.env.auxp)
        return perf_error(q, "%s", Str("pvsenvftw: not initialised"));
    // Looked up on every pass, so ktab may change during the note.
    FunctionTable *t = quarelFTnp2Find(q, p->ktab);
    if (!t)
        return lookup_failed(q);
    *p->kflag = 0;
    const int32_t N = in->fftSize, half = N / 2;
    if (!new_frame(in, p->b) || frame_floats(in) < static_cast<size_t>(N) + 2 ||
        !envelope_size_ok(N))
        return 0;
    auto *env = static_cast<MYFLT *>(p->b.env.auxp);
    // The returned maximum is not used: the table receives the envelope at its own level, not
    // scaled to a peak of 1.
    estimate(q, frame_of(in), N, int_arg(*p->kmeth), coef_count(*p->kcoefs), env,
             static_cast<MYFLT *>(p->b.ceps.auxp), true, TrueEnvelope::Smoothed);
    // A table shorter than N/2 receives only the lowest bins, and a longer one keeps its old
    // contents past them.
    int32_t n = half < t->flen ? half : t->flen;
    MYFLT gain = *p->kgain;
    for (int32_t k = 0; k < n; k++)
        t->data[k] = env[k] * gain;
    p->b.lastSeen = in->frameCount;
    *p->kflag = 1;
    return 0;
}

}  // namespace quarel
