// mincer and temposcal: a table sound played through a phase vocoder whose
// phases are locked to the spectral peaks, so that time and pitch move
// independently; pvslock: the same peak locking on an amp-freq stream.
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace quarel;

namespace {

// One record for both players: temposcal's inputs, mincer filling the first
// seven with its own.
struct Mincer {
    OpcodeInstanceHeader h;
    MYFLT *out[2];
    MYFLT *time, *kamp, *kpitch, *knum, *klock, *iN, *idecim, *konset, *offset, *dbthresh;
    int32_t cnt;       // samples since the last frame
    int32_t hsize;     // hop
    int32_t curframe;  // overlap slot the next frame goes to
    int32_t N, decim;
    int32_t tscale;    // temposcal: 1 while hops are stretched
    int32_t nchans;
    double pos;        // temposcal: next frame, in table frames
    MYFLT accum;       // temposcal: unstretched hops since the last stretch
    AuxChunk outframe[2], bwin[2], fwin[2], nwin[2], prev[2], framecount[2];
    AuxChunk win;
};

struct PvsLock {
    OpcodeInstanceHeader h;
    FsigStream *fout, *fin;
    MYFLT *klock;
    uint32_t lastframe;
};

constexpr double kTinyMagnitude = 1e-20;
constexpr MYFLT kPhaseOffset = 1e-15f;
constexpr MYFLT kOverlapScale = static_cast<MYFLT>(0.6666666666666666);
// Largest ring (decimation times fft size), in floats.
constexpr int64_t kMaxRingFloats = int64_t{1} << 26;

MYFLT *floats_of(AuxChunk &c) { return static_cast<MYFLT *>(c.auxp); }

// The whole part of a table position, or -1 for one no table reaches.
int64_t whole(double v)
{
    return v > -1e15 && v < 1e15 ? static_cast<int64_t>(v) : -1;
}

// The canonical place of a position p (table frames) between `low` and
// `high`, stepping by whole table lengths F as
//   while (p > high) p -= F; while (p <= low) p += F;
// would, without looping over a far position.
double wrap_position(double p, double F, double low, double high)
{
    if (!std::isfinite(p))
        p = 0;
    p = std::fmod(p, F);
    while (p > high)
        p -= F;
    while (p <= low)
        p += F;
    return p;
}

// Shared init of both players.
int player_set(QUAREL *q, void *data, const char *opcode)
{
    auto *p = static_cast<Mincer *>(data);
    MYFLT size = *p->iN;
    if (!(size >= 0) || size > static_cast<MYFLT>(kMaxStreamSize) || (size > 0 && size < 2))
        return init_error(q, Str("%s: fft size %g must be 0 or from 2 to %d"), opcode,
                          static_cast<double>(size), kMaxStreamSize);
    int32_t N = static_cast<int32_t>(size);
    if (N != 0) {
        int32_t pow2 = 2;
        while (pow2 <= N / 2)
            pow2 *= 2;
        N = pow2;
    } else {
        N = 2048;
    }
    const MYFLT dec = *p->idecim;
    const int32_t decim = !(dec >= 0) ? -1 : dec < 1 ? 4 : dec < static_cast<MYFLT>(N) + 1 ? static_cast<int32_t>(dec) : N + 1;
    // Every hop must be at least one sample long.
    if (decim < 1 || decim > N)
        return init_error(q, Str("%s: decimation %g leaves no hop in the fft size %d"), opcode,
                          static_cast<double>(dec), static_cast<int>(N));
    if (static_cast<int64_t>(N) * decim > kMaxRingFloats)
        return init_error(q, Str("%s: fft size %d with decimation %d is too large"), opcode,
                          static_cast<int>(N), static_cast<int>(decim));
    p->N = N;
    p->decim = decim;
    p->hsize = N / decim;
    p->cnt = p->hsize;
    p->curframe = 0;

    int outs = quarelGetOutputArgCnt(data);
    if (outs < 1 || outs > 2)
        quarelDie(q, "%s", Str("invalid number of output arguments"));
    p->nchans = outs;

    const size_t spectrum = static_cast<size_t>(N) + 2;
    for (int c = 0; c < p->nchans; c++) {
        ensure_floats(q, &p->bwin[c], spectrum);
        ensure_floats(q, &p->fwin[c], spectrum);
        ensure_floats(q, &p->prev[c], spectrum);
        q->quarelAuxAlloc(q, sizeof(int32_t) * static_cast<size_t>(decim), &p->framecount[c]);
        q->quarelAuxAlloc(q, sizeof(MYFLT) * static_cast<size_t>(decim) * N, &p->outframe[c]);
        // Each slot is read from its own, still silent, place until its
        // first frame arrives: the first hops hold no doubled frames.
        auto *index = static_cast<int32_t *>(p->framecount[c].auxp);
        for (int32_t l = 0; l < decim; l++)
            index[l] = l * N;
    }
    ensure_floats(q, &p->win, static_cast<size_t>(N));
    MYFLT *w = floats_of(p->win);
    for (int32_t i = 0; i < N; i++)
        w[i] = static_cast<MYFLT>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / N));
    return 0;
}

int mincer_set(QUAREL *q, void *data) { return player_set(q, data, "mincer"); }

int temposcal_set(QUAREL *q, void *data)
{
    if (int err = player_set(q, data, "temposcal"))
        return err;
    auto *p = static_cast<Mincer *>(data);
    for (int c = 0; c < p->nchans; c++)
        ensure_floats(q, &p->nwin[c], static_cast<size_t>(p->N) + 2);
    p->pos = static_cast<double>(*p->offset) * q->sr + p->hsize;
    if (!std::isfinite(p->pos))
        p->pos = p->hsize;
    p->tscale = 0;
    p->accum = 0;
    return 0;
}

// The table of this frame in `ft`; 0, or the result of the reported error.
int frame_table(QUAREL *q, Mincer *p, const char *opcode, const FunctionTable **ft)
{
    const FunctionTable *t = quarelFTnp2Find(q, p->knum);
    *ft = t;
    if (!t)
        return lookup_failed(q);
    if (t->nchnls != p->nchans)
        return perf_error(q, "%s", Str("number of output arguments inconsistent with number of "
                                       "sound file channels"));
    const int32_t frames = t->flen > 0 ? t->flen / p->nchans : 0;
    if (frames < p->N) {
        *ft = nullptr;
        return perf_error(q, Str("%s: table %d holds %d frames, fewer than the fft size %d"),
                          opcode, static_cast<int>(t->fno), static_cast<int>(frames),
                          static_cast<int>(p->N));
    }
    return 0;
}

// Forward transform in place, the packed Nyquist value moved to its own
// pair so the buffer reads as N/2 + 1 pairs.
void forward(QUAREL *q, MYFLT *buf, int32_t N)
{
    quarelRealFFT(q, buf, N);
    buf[N] = buf[1];
    buf[N + 1] = 0;
}

// Phase vocoder step of one channel once `cur` and `back` hold their
// spectra: the current frame turned by the phase advance measured from the
// back frame against the previous output, locked to peaks when asked, then
// resynthesised into the overlap slot.
void synthesise(QUAREL *q, Mincer *p, int c, MYFLT *cur, MYFLT *back, bool lock)
{
    const int32_t N = p->N;
    MYFLT *prev = floats_of(p->prev[c]);
    for (int32_t i = 0; i <= N; i += 2) {
        MYFLT d = static_cast<MYFLT>(1.0 / (std::hypot(prev[i], prev[i + 1]) + kTinyMagnitude));
        MYFLT pr = prev[i] * d, pi = prev[i + 1] * d;
        MYFLT re = back[i], im = back[i + 1];
        back[i] = re * pr + im * pi;
        back[i + 1] = re * pi - im * pr;
    }
    for (int32_t i = 0; i <= N; i += 2) {
        MYFLT re, im;
        if (!lock) {
            re = back[i];
            im = back[i + 1];
        } else if (i == 0) {
            re = back[0] + back[2];
            im = 0;
        } else if (i == N) {
            re = back[N] + back[N - 2];
            im = 0;
        } else {
            re = back[i] + back[i - 2] + back[i + 2];
            im = back[i + 1] + back[i - 1] + back[i + 3];
        }
        re += kPhaseOffset;
        MYFLT mag = std::hypot(re, im);
        // A sum that cancels the offset exactly turns nothing, not into NaN.
        MYFLT d = mag > 0 ? 1.0f / mag : 0.0f;
        MYFLT ur = mag > 0 ? re * d : 1.0f, ui = im * d;
        MYFLT cr = cur[i], ci = cur[i + 1];
        cur[i] = prev[i] = cr * ur - ci * ui;
        cur[i + 1] = prev[i + 1] = cr * ui + ci * ur;
    }
    cur[1] = cur[N];
    quarelInverseRealFFT(q, cur, N);
    const MYFLT *w = floats_of(p->win);
    auto *index = static_cast<int32_t *>(p->framecount[c].auxp);
    MYFLT *ring = floats_of(p->outframe[c]) + static_cast<size_t>(p->curframe) * N;
    index[p->curframe] = p->curframe * N;
    for (int32_t i = 0; i < N; i++)
        ring[i] = w[i] * cur[i];
}

// Table reader of one channel: t[x] interpolated toward the same channel's
// next frame; 0 off the table, and past the guard point for the partner.
struct TableReader {
    const MYFLT *t;
    int64_t flen;
    int ch;
    MYFLT at(int64_t frame, int c, MYFLT frac) const
    {
        if (frame < 0)
            return 0;
        int64_t x = frame * ch + c;
        if (x >= flen)
            return 0;
        MYFLT a = t[x];
        MYFLT b = x + ch <= flen ? t[x + ch] : 0;
        return a + frac * (b - a);
    }
    MYFLT plain(int64_t frame, int c) const
    {
        if (frame < 0)
            return 0;
        int64_t x = frame * ch + c;
        return x < flen ? t[x] : 0;
    }
};

// Fills the windowed back and current frames (and the next one for onset
// detection) of channel c, starting at table frame `start`.
void read_frames(const Mincer *p, const TableReader &tab, int c, double start, double pitch,
                 MYFLT *cur, MYFLT *back, MYFLT *next)
{
    const MYFLT *w = static_cast<const MYFLT *>(p->win.auxp);
    const double backOffset = p->hsize * pitch;
    double pos = start;
    for (int32_t i = 0; i < p->N; i++, pos += pitch) {
        int64_t qi = whole(pos);
        MYFLT frac = static_cast<MYFLT>(pos - static_cast<double>(qi));
        if (qi < 0)
            frac = 0;
        cur[i] = w[i] * tab.at(qi, c, frac);
        back[i] = w[i] * tab.at(whole(pos - backOffset), c, frac);
        if (next)
            next[i] = w[i] * (qi >= 0 ? tab.plain(qi + p->hsize, c) : 0);
    }
}

template <bool Tempo>
int play(QUAREL *q, void *data)
{
    auto *p = static_cast<Mincer *>(data);
    const char *opcode = Tempo ? "temposcal" : "mincer";
    if (!p->win.auxp || p->N < 2 || !p->outframe[p->nchans - 1].auxp ||
        (Tempo && !p->nwin[p->nchans - 1].auxp))
        return perf_error(q, Str("%s: not initialised"), opcode);
    const int32_t N = p->N, hop = p->hsize, decim = p->decim, chans = p->nchans;
    const MYFLT amp = *p->kamp * kOverlapScale;
    const double pitch = *p->kpitch;
    const bool lock = *p->klock != 0;
    const int nsmps = q->ksmps;
    for (int j = 0; j < nsmps; j++) {
        if (p->cnt == hop) {
            const FunctionTable *ft;
            if (int err = frame_table(q, p, opcode, &ft))
                return err;
            const double F = static_cast<double>(ft->flen / chans);
            double start;
            if (Tempo) {
                const MYFLT factor = *p->time;
                if (factor < 0 || factor >= 1 || *p->konset == 0) {
                    p->pos += hop * static_cast<double>(factor);
                } else if (p->tscale) {
                    p->pos += hop * static_cast<double>(factor / (p->accum + 1));
                    p->accum = 0;
                } else {
                    p->pos += hop;
                    p->accum += 1;
                    p->tscale = 1;
                }
                p->pos = wrap_position(p->pos, F, hop, F - N - hop);
                start = p->pos;
            } else {
                double hops = static_cast<double>(p->time[j]) * q->sr / hop;
                double s = std::isfinite(hops) ? hop * std::trunc(hops) : 0;
                start = wrap_position(s, F, hop, F - N);
            }
            const TableReader tab{ft->data, ft->flen, chans};
            for (int c = 0; c < chans; c++) {
                MYFLT *cur = floats_of(p->fwin[c]);
                MYFLT *back = floats_of(p->bwin[c]);
                MYFLT *next = Tempo ? floats_of(p->nwin[c]) : nullptr;
                read_frames(p, tab, c, start, pitch, cur, back, next);
                forward(q, back, N);
                if (Tempo) {
                    quarelRealFFT(q, cur, N);
                    quarelRealFFT(q, next, N);
                    // Each sum steps one position, so interior values count
                    // twice; cur[N] still holds the previous frame's Nyquist.
                    MYFLT ecur = static_cast<MYFLT>(1e-20), enext = static_cast<MYFLT>(1e-20);
                    for (int32_t l = 2; l < N; l++) {
                        ecur += cur[l] * cur[l] + cur[l + 1] * cur[l + 1];
                        enext += next[l] * next[l] + next[l + 1] * next[l + 1];
                    }
                    // The measure runs whatever the onset switch; only the
                    // advance above reads it.
                    if (20 * std::log10(enext / ecur) > *p->dbthresh)
                        p->tscale = 0;
                    cur[N] = cur[1];
                    cur[N + 1] = 0;
                } else {
                    forward(q, cur, N);
                }
                synthesise(q, p, c, cur, back, lock);
            }
            p->cnt = 0;
            if (++p->curframe == decim)
                p->curframe = 0;
        }
        for (int c = 0; c < chans; c++) {
            const MYFLT *ring = floats_of(p->outframe[c]);
            auto *index = static_cast<int32_t *>(p->framecount[c].auxp);
            MYFLT sum = 0;
            for (int32_t l = 0; l < decim; l++)
                sum += ring[index[l]++];
            p->out[c][j] = sum * amp;
        }
        p->cnt++;
    }
    return 0;
}

int pvslock_set(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsLock *>(data);
    if (p->fout == p->fin)
        warn_same_fsig(q);
    if (!stream_shape_ok(p->fin))
        return bad_input_stream(q, "pvslock", p->fin);
    FsigStream *out = p->fout;
    const FsigStream *in = p->fin;
    out->fftSize = in->fftSize;
    out->overlap = in->overlap;
    out->windowSize = in->windowSize;
    out->windowType = in->windowType;
    out->format = in->format;
    out->frameCount = 1;
    p->lastframe = 0;
    ensure_floats(q, &out->frame, static_cast<size_t>(in->fftSize) + 2);
    if (in->format != 0)
        return init_error(q, "%s", Str("pvslock: signal format must be amp-freq."));
    return 0;
}

int pvslock(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsLock *>(data);
    const FsigStream *in = p->fin;
    FsigStream *out = p->fout;
    if (p->lastframe >= in->frameCount)
        return 0;
    const int32_t N = out->fftSize;
    const size_t floats = static_cast<size_t>(N) + 2;
    if (!frame_of(out) || frame_floats(out) < floats)
        return perf_error(q, "%s", Str("pvslock: not initialised"));
    if (in->fftSize != N || frame_floats(in) < floats)
        return perf_error(q, Str("%s: input stream changed its size"), "pvslock");
    const MYFLT *fin = frame_of(in);
    MYFLT *fo = frame_of(out);
    if (fo != fin)
        std::memcpy(fo, fin, floats * sizeof(MYFLT));
    if (*p->klock != 0) {
        const int32_t half = N / 2;
        for (int32_t b = 2; b <= half - 2; b++) {
            const MYFLT a = fin[2 * b];
            if (!(a > fin[2 * b - 4] && a > fin[2 * b - 2] && a > fin[2 * b + 2] &&
                  a > fin[2 * b + 4]))
                continue;
            const MYFLT f = fin[2 * b + 1];
            const MYFLT tol = f * 0.01f;
            for (int32_t k = b - 2; k <= b + 2; k++)
                if (std::fabs(fo[2 * k + 1] - f) < tol)
                    fo[2 * k + 1] = f;
        }
    }
    out->frameCount = p->lastframe = in->frameCount;
    return 0;
}

constexpr auto &row = quarel::opcode_row;

const OpcodeEntry pvlock_rows[] = {
    row("mincer", sizeof(Mincer), kInitAudio | kTableRead, "mm", "akkkkoo", mincer_set, nullptr,
        play<false>),
    row("temposcal", sizeof(Mincer), kInitAudio | kTableRead, "mm", "kkkkkooPOP", temposcal_set,
        nullptr, play<true>),
    row("pvslock", sizeof(PvsLock), kInitControl, "f", "fk", pvslock_set, pvslock, nullptr),
};

}  // namespace

long pvlock_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(pvlock_rows, rows);
}
