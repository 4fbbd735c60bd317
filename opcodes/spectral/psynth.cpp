// Resynthesis of partial-track lists with a bank of table oscillators, one
// per track: tradsyn glides each frequency linearly across the hop, sinsyn
// meets each track's frequency and phase with a cubic phase, resyn does the
// same under a pitch factor and keeps the transposed phases continuous.
// The module's table, at the foot, holds the transformations of tracks.cpp
// as well.
#include "opcodes/spectral/psynth.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quarel;
using namespace quarel::tracks;

namespace {

// π and 2π in single precision, as the track phases are kept.
constexpr double kPi = 3.1415927f;
constexpr double kTwoPi = 6.2831855f;

enum class Kind { Trad, Sin, Re };

// Brings a table position into [0, size); anything else (NaN, rounding up
// to size) reads the first point.
inline double wrap_points(double x, double size)
{
    if (x >= size || x < 0)
        x -= size * std::floor(x / size);
    return (x >= 0 && x < size) ? x : 0.0;
}

inline MYFLT lookup(const MYFLT *v, double x)
{
    int32_t n = static_cast<int32_t>(x);
    return v[n] + static_cast<MYFLT>(x - n) * (v[n + 1] - v[n]);
}

struct Wave {
    const MYFLT *v;
    double size;  // points before the guard point
};

// Linear frequency glide from f0 to f1 (Hz); `phase` is in table points and
// left where the hop ends.
void glide(QUAREL *q, MYFLT *sum, int32_t D, const Wave &w, double a0, double a1, double f0,
           double f1, double &phase)
{
    const double da = (a1 - a0) / D, df = (f1 - f0) / D;
    const double toPoints = w.size * q->onedsr;
    double f = f0, ph = phase;
    for (int32_t m = 0; m < D; m++) {
        ph = wrap_points(ph + f * toPoints, w.size);
        f += df;
        sum[m] += static_cast<MYFLT>((a0 + m * da) * lookup(w.v, ph));
    }
    phase = ph;
}

// Cubic phase phi0 + w0 t + alpha t^2 + beta t^3 over the hop (radians).
void cubic(QUAREL *q, MYFLT *sum, int32_t D, const Wave &w, double a0, double a1, double phi0,
           double w0, double alpha, double beta)
{
    const double da = (a1 - a0) / D;
    const double toPoints = w.size / kTwoPi;
    const double dt = q->onedsr;
    double t = 0;
    for (int32_t m = 0; m < D; m++) {
        double phi = phi0 + t * (w0 + t * (alpha + t * beta));
        sum[m] += static_cast<MYFLT>((a0 + m * da) * lookup(w.v, wrap_points(phi * toPoints, w.size)));
        t += dt;
    }
}

// Phase difference brought into [-π, π).
inline double principal(double d)
{
    if (d >= -kPi && d < kPi)
        return d;
    return d - kTwoPi * std::floor((d + kPi) / kTwoPi);
}

// Whole part of a double as a double, 0 when it is not finite.
inline double whole(double x) { return std::isfinite(x) ? std::trunc(x) : 0.0; }

// One oscillator of the bank: start values of the previous hop (a0, f0,
// phi0), targets of this one (a1, f1, p1). Returns the phase to keep.
template <Kind K>
double oscillate(QUAREL *q, const SynthState &s, MYFLT *sum, const Wave &w, double a0, double a1,
                 double f0, double f1, double phi0, double p1)
{
    if constexpr (K == Kind::Trad) {
        double phase = phi0;
        glide(q, sum, s.hop, w, a0, a1, f0, f1, phase);
        return phase;
    } else {
        const double T = s.T, T2 = s.T2;
        double d = principal(p1 - phi0);
        double alpha, kept;
        if constexpr (K == Kind::Sin) {
            double M = whole(((f0 + f1) * T / 2 - d) / kTwoPi + 0.5);
            float dM = static_cast<float>(d) + static_cast<float>(kTwoPi * M);
            alpha = (3 / T2) * (dM - (2 * f0 + f1) * T / 3);
            kept = p1;
        } else {
            double x = ((f0 + f1) * T / 2 - d) / kTwoPi;
            alpha = (3 / T2) * (d + kTwoPi * x - (2 * f0 + f1) * T / 3);
            kept = p1 + (x - whole(x)) * kTwoPi;
            kept -= kTwoPi * std::floor(kept / kTwoPi);
            if (!(kept >= 0 && kept < kTwoPi))
                kept = 0;
        }
        double beta = (f1 - f0 - 2 * alpha * T) / (3 * T2);
        cubic(q, sum, s.hop, w, a0, a1, phi0, f0, alpha, beta);
        return kept;
    }
}

// Synthesises one hop of the stream's current track list into the hop
// buffer. Tracks pair with the previous hop's by position in the list; a
// previous track whose identifier no longer comes fades out over the hop.
template <Kind K>
void synth_hop(QUAREL *q, SynthState &s, const FsigStream *in, double scale, double pitch,
               MYFLT maxTracks)
{
    MYFLT *sum = static_cast<MYFLT *>(s.sum.auxp);
    auto *amps = static_cast<double *>(s.amps.auxp);
    auto *freqs = static_cast<double *>(s.freqs.auxp);
    auto *phases = static_cast<double *>(s.phases.auxp);
    auto *ids = static_cast<int32_t *>(s.ids.auxp);
    const Wave w{s.table->data, static_cast<double>(s.table->flen)};
    const MYFLT *fr = frame_of(in);
    int32_t avail = fr ? static_cast<int32_t>(std::min<size_t>(frame_floats(in) / 4, size_t(s.bins)))
                       : 0;
    int32_t L = std::clamp(int_arg(maxTracks), 0, avail);
    const int32_t P = s.tracks;
    const double T = s.T;
    int32_t k = 0, u = 0;

    // A previous track fading out at its last frequency.
    auto fade = [&](int32_t j) {
        double p1 = phases[j] + freqs[j] * T;
        oscillate<K>(q, s, sum, w, amps[j], 0.0, freqs[j], freqs[j], phases[j], p1);
    };

    for (int32_t i = 0; i < L;) {
        const MYFLT *t = fr + 4 * i;
        int32_t id = int_arg(t[3]);
        if (id == -1)
            break;
        double a1 = scale * t[0];
        double f1 = K == Kind::Trad ? pitch * t[1]
                    : K == Kind::Sin ? kTwoPi * t[1]
                                     : pitch * t[1] * kTwoPi;
        double p1 = t[2];
        int32_t j = k + u;
        double phase;
        if (j < P && ids[j] != id) {
            fade(j);
            u++;
            continue;
        }
        if (j < P) {
            phase = oscillate<K>(q, s, sum, w, amps[j], a1, freqs[j], f1, phases[j], p1);
        } else {
            double phi0 = K == Kind::Trad ? -f1 * T : p1 - f1 * T;
            phase = oscillate<K>(q, s, sum, w, 0.0, a1, f1, f1, phi0, p1);
        }
        amps[k] = a1;
        freqs[k] = f1;
        phases[k] = phase;
        ids[k] = id;
        k++;
        i++;
    }
    // Previous tracks past the end of the list end too, without a click.
    for (int32_t j = k + u; j < P; j++)
        fade(j);
    s.tracks = k;
}

int synth_init(QUAREL *q, SynthState &s, FsigStream *in, MYFLT *ftable)
{
    if (in->format != 3)
        return init_error(q, "%s", Str("psynth: first input not in TRACKS format\n"));
    if (!stream_shape_ok(in) || in->sliding || in->fftSize > kMaxStreamSize ||
        in->overlap > kMaxStreamSize)
        return bad_input_stream(q, "psynth", in);
    FunctionTable *ft = q->quarelFTnp2Find(q, ftable);
    if (!ft || ft->flen < 1)
        return init_error(q, "%s", Str("psynth: function table not found\n"));
    s.table = ft;
    s.tracks = 0;
    s.pos = 0;
    s.bins = in->fftSize / 2 + 1;
    s.hop = in->overlap;
    s.T = static_cast<double>(static_cast<MYFLT>(q->onedsr * static_cast<MYFLT>(s.hop)));
    s.T2 = s.T * s.T;
    const size_t B = static_cast<size_t>(s.bins);
    ensure_floats(q, &s.sum, static_cast<size_t>(s.hop), true);
    ensure_floats(q, &s.amps, 2 * B, true);
    ensure_floats(q, &s.freqs, 2 * B, true);
    ensure_floats(q, &s.phases, 2 * B, true);
    ensure_floats(q, &s.ids, B, true);
    return 0;
}

int psynth_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Psynth *>(data);
    return synth_init(q, p->s, p->in, p->ftable);
}

int sinsyn_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Sinsyn *>(data);
    return synth_init(q, p->s, p->in, p->ftable);
}

// Plays the hop buffer, synthesising the next hop each time it runs out.
template <Kind K>
int play(QUAREL *q, SynthState &s, MYFLT *out, const FsigStream *in, double scale, double pitch,
         MYFLT maxTracks, const char *name)
{
    if (!s.sum.auxp || !s.table)
        return perf_error(q, Str("%s: not initialised"), name);
    auto *sum = static_cast<MYFLT *>(s.sum.auxp);
    for (int32_t n = 0; n < q->ksmps;) {
        int32_t run = std::min(q->ksmps - n, s.hop - s.pos);
        std::memcpy(out + n, sum + s.pos, static_cast<size_t>(run) * sizeof(MYFLT));
        n += run;
        s.pos += run;
        if (s.pos >= s.hop) {
            std::memset(sum, 0, static_cast<size_t>(s.hop) * sizeof(MYFLT));
            synth_hop<K>(q, s, in, scale, pitch, maxTracks);
            s.pos = 0;
        }
    }
    return 0;
}

int tradsyn(QUAREL *q, void *data)
{
    auto *p = static_cast<Psynth *>(data);
    return play<Kind::Trad>(q, p->s, p->out, p->in, *p->scale, *p->pitch, *p->maxTracks,
                            "tradsyn");
}

int sinsyn(QUAREL *q, void *data)
{
    auto *p = static_cast<Sinsyn *>(data);
    return play<Kind::Sin>(q, p->s, p->out, p->in, *p->scale, 1.0, *p->maxTracks, "sinsyn");
}

int resyn(QUAREL *q, void *data)
{
    auto *p = static_cast<Psynth *>(data);
    return play<Kind::Re>(q, p->s, p->out, p->in, *p->scale, *p->pitch, *p->maxTracks, "resyn");
}

constexpr auto &row = quarel::opcode_row;

// tradsyn and trfilter read their tables as the others do, so they carry
// the table-read mark for parallel performance too.
const OpcodeEntry psynth_rows[] = {
    row("tradsyn", sizeof(Psynth), kInitAudio | kTableRead, "a", "fkkki", psynth_init, nullptr,
        tradsyn),
    row("sinsyn", sizeof(Sinsyn), kInitAudio | kTableRead, "a", "fkki", sinsyn_init, nullptr,
        sinsyn),
    row("resyn", sizeof(Psynth), kInitAudio | kTableRead, "a", "fkkki", psynth_init, nullptr,
        resyn),
    row("trscale", sizeof(TrScale), kInitControl, "f", "fz", trscale_init, trscale, nullptr),
    row("trshift", sizeof(TrScale), kInitControl, "f", "fz", trscale_init, trshift, nullptr),
    row("trsplit", sizeof(TrSplit), kInitControl, "ff", "fz", trsplit_init, trsplit, nullptr),
    row("trmix", sizeof(TrMix), kInitControl, "f", "ff", trmix_init, trmix, nullptr),
    row("trlowest", sizeof(TrPick), kInitControl, "fkk", "fk", trpick_init, trlowest, nullptr),
    row("trhighest", sizeof(TrPick), kInitControl, "fkk", "fk", trpick_init, trhighest, nullptr),
    row("trfilter", sizeof(TrFilter), kInitControl | kTableRead, "f", "fki", trfilter_init,
        trfilter, nullptr),
    row("trcross", sizeof(TrCross), kInitControl, "f", "ffkz", trcross_init, trcross, nullptr),
    row("binit", sizeof(Binit), kInitControl, "f", "fi", binit_init, binit, nullptr),
};

}  // namespace

extern "C" int psynth_init_(QUAREL *q) { return quarel::append_rows(q, psynth_rows); }
