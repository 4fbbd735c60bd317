// Synchronous granulators (syncgrain, syncloop, diskgrain): grains start at
// a steady rate, each reading the source at a pitch ratio under an envelope,
// while a pointer moves the next grain's start on.
#include "opcodes/common/support.h"
#include "opcodes/granular/grain_phase.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/names.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

using grainphase::trunc32;

// The slot ring shared by the three opcodes.
struct Ring {
    AuxChunk on, rpos, epos; // per slot: int flag, double read position, double envelope position
    int32_t slots, numstreams, firststream;
    int64_t count; // samples since the last grain start
    float start, frac;
    int32_t datasize, envtablesize;

    int *flags() const { return static_cast<int *>(on.auxp); }
    double *reads() const { return static_cast<double *>(rpos.auxp); }
    double *envs() const { return static_cast<double *>(epos.auxp); }

    void alloc(QUAREL *q, int32_t n)
    {
        const size_t want = static_cast<size_t>(n);
        if (on.auxp == nullptr || on.size < want * sizeof(int))
            quarelAuxAlloc(q, want * sizeof(int), &on);
        if (rpos.auxp == nullptr || rpos.size < want * sizeof(double))
            quarelAuxAlloc(q, want * sizeof(double), &rpos);
        if (epos.auxp == nullptr || epos.size < want * sizeof(double))
            quarelAuxAlloc(q, want * sizeof(double), &epos);
        std::fill(flags(), flags() + n, 0);
        slots = n;
    }
    void reset()
    {
        count = numstreams = firststream = 0;
        start = frac = 0.0f;
    }
};

int32_t slot_count(MYFLT olaps, int extra)
{
    const int64_t n = int64_t{trunc32(static_cast<double>(olaps))} + extra;
    return static_cast<int32_t>(std::clamp<int64_t>(n, 2, INT32_MAX));
}

// Envelope at a position in 0 .. length: the point alone at a whole
// position, so the end of the envelope reads its guard point and no further.
inline float envelope(const MYFLT *env, int32_t len, double pos)
{
    int32_t k = trunc32(pos);
    if (k >= len)
        return env[len];
    if (k < 0)
        k = 0;
    const double f = pos - k;
    return f == 0.0 ? env[k] : static_cast<float>(env[k] + f * (env[k + 1] - env[k]));
}

inline double wrap_into(double x, double len)
{
    if (!(len > 0.0) || !std::isfinite(x))
        return 0.0;
    if (x >= len || x < 0.0) {
        x = std::fmod(x, len);
        if (x < 0.0)
            x += len;
        if (x >= len)
            x = 0.0;
    }
    return x;
}

// One period of the grain engine. `read(slot position)` gives the source
// value (mono); `onStart(d)` follows each grain start after the pointer
// has moved by d. Returns false when the grain size is below a sample.
template <class Move, class Sum>
void grain_period(QUAREL *q, Ring &r, const MYFLT *env, float g, float freq, float pitch,
                  float prate, float amp, int n, Move &&move, Sum &&sum)
{
    const float period = std::fabs(q->sr / freq);
    const double envinc = static_cast<double>(r.envtablesize) / g;
    int *on = r.flags();
    double *rp = r.reads();
    double *ep = r.envs();
    const int32_t slots = r.slots;
    for (int i = 0; i < n; i++) {
        if (!on[r.firststream] && r.numstreams > 0) {
            r.numstreams--;
            r.firststream = (r.firststream + 1) % slots;
        }
        const float x = period - r.frac;
        if (r.count == 0 || static_cast<float>(r.count) >= x) {
            if (r.count != 0)
                r.frac = static_cast<float>(r.count) - x;
            const int32_t s = (r.firststream + r.numstreams) % slots;
            on[s] = 1;
            ep[s] = 0.0;
            rp[s] = r.start;
            r.numstreams++;
            r.count = 0;
            move(prate * g);
        }
        sum(i, [&](auto &&readAt) {
            for (int32_t j = 0, k = r.firststream; j < r.numstreams; j++, k = (k + 1) % slots) {
                if (!on[k])
                    continue;
                const float e = envelope(env, r.envtablesize, ep[k]);
                readAt(rp[k], e);
                rp[k] += pitch;
                ep[k] += envinc;
                if (ep[k] > r.envtablesize)
                    on[k] = 0;
            }
        }, amp);
        r.count++;
    }
}

// Mono table source, read with linear interpolation after wrapping.
inline float table_at(const MYFLT *t, int32_t len, double &pos)
{
    pos = wrap_into(pos, len);
    const int32_t k = std::min(trunc32(pos), len - 1);
    const double f = pos - k;
    return static_cast<float>(t[k] + f * (t[k + 1] - t[k]));
}

int grain_size_error(QUAREL *q)
{
    return quarel::perf_error(q, "%s", Str("grain size smaller than 1 sample\n"));
}

// ---- syncgrain ----

struct Syncgrain {
    OpcodeInstanceHeader h;
    MYFLT *output, *amp, *fr, *pitch, *grsize, *prate, *ifn1, *ifn2, *ols;
    FunctionTable *sfunc, *efunc;
    Ring r;
};

int syncgrain_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Syncgrain *>(data);
    FunctionTable *e = quarelFTnp2Find(q, p->ifn2);
    if (e == nullptr)
        return -1;
    FunctionTable *s = quarelFTnp2Find(q, p->ifn1);
    if (s == nullptr)
        return -1;
    p->efunc = e;
    p->sfunc = s;
    p->r.alloc(q, slot_count(*p->ols, 2));
    p->r.reset();
    p->r.datasize = s->flen;
    p->r.envtablesize = e->flen;
    return 0;
}

int syncgrain_process(QUAREL *q, void *data)
{
    auto *p = static_cast<Syncgrain *>(data);
    if (p->sfunc == nullptr || p->r.on.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("syncgrain: not initialised"));
    const float g = q->sr * *p->grsize;
    if (!(g >= 1.0f))
        return grain_size_error(q);
    Ring &r = p->r;
    const MYFLT *src = p->sfunc->data;
    const int32_t len = r.datasize;
    MYFLT *out = p->output;
    grain_period(
        q, r, p->efunc->data, g, *p->fr, *p->pitch, *p->prate, *p->amp, q->ksmps,
        [&](float d) { r.start = static_cast<float>(wrap_into(r.start + d, len)); },
        [&](int i, auto &&walk, float amp) {
            float s = 0.0f;
            walk([&](double &pos, float e) { s += table_at(src, len, pos) * e; });
            out[i] = s * amp;
        });
    return 0;
}

// ---- syncloop ----

struct Syncloop {
    OpcodeInstanceHeader h;
    MYFLT *output, *amp, *fr, *pitch, *grsize, *prate, *loop_start, *loop_end, *ifn1, *ifn2,
        *ols, *startpos, *iskip;
    FunctionTable *sfunc, *efunc;
    Ring r;
    int firsttime;
};

int syncloop_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Syncloop *>(data);
    FunctionTable *e = quarelFTnp2Find(q, p->ifn2);
    if (e == nullptr)
        return -1;
    FunctionTable *s = quarelFTnp2Find(q, p->ifn1);
    if (s == nullptr)
        return -1;
    p->efunc = e;
    p->sfunc = s;
    p->r.datasize = s->flen;
    p->r.envtablesize = e->flen;
    const int32_t n = slot_count(*p->ols, 1);
    if (*p->iskip != 0.0f && p->r.on.auxp != nullptr && p->r.slots == n)
        return 0;
    p->r.alloc(q, n);
    p->r.reset();
    p->r.start = static_cast<float>(
        wrap_into(static_cast<double>(*p->startpos) * quarelGetSr(q), s->flen));
    p->firsttime = 1;
    return 0;
}

int syncloop_process(QUAREL *q, void *data)
{
    auto *p = static_cast<Syncloop *>(data);
    if (p->sfunc == nullptr || p->r.on.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("syncloop: not initialised"));
    const float g = q->sr * *p->grsize;
    if (!(g >= 1.0f))
        return grain_size_error(q);
    Ring &r = p->r;
    const MYFLT *src = p->sfunc->data;
    const int32_t len = r.datasize;
    const int32_t ls = std::clamp(trunc32(static_cast<double>(*p->loop_start) * q->sr), 0,
                                  std::max(0, len - 1));
    const int32_t le = std::max(ls, trunc32(static_cast<double>(*p->loop_end) * q->sr));
    int32_t ll = le - ls;
    if (ll <= 0)
        ll = trunc32(g);
    MYFLT *out = p->output;
    grain_period(
        q, r, p->efunc->data, g, *p->fr, *p->pitch, *p->prate, *p->amp, q->ksmps,
        [&](float d) {
            // Back by the loop length while at or past the end, then forward
            // while below the start once the first pass is over, each in one
            // step. A degenerate loop (its length the grain size) may leave
            // the start past the end; it never goes below the loop start.
            double st = static_cast<double>(r.start) + d;
            const double len = ll;
            if (st >= le) {
                st = le + std::fmod(st - le, len) - len;
                p->firsttime = 0;
            }
            if (st < ls && !p->firsttime) {
                const double short_by = std::fmod(ls - st, len);
                st = short_by == 0.0 ? ls : ls + len - short_by;
            }
            if (!std::isfinite(st))
                st = ls;
            r.start = static_cast<float>(st);
        },
        [&](int i, auto &&walk, float amp) {
            float s = 0.0f;
            walk([&](double &pos, float e) { s += table_at(src, len, pos) * e; });
            out[i] = s * amp;
        });
    return 0;
}

// ---- diskgrain ----

constexpr int kMaxChannels = 4;

struct Diskgrain {
    OpcodeInstanceHeader h;
    MYFLT *output[kMaxChannels];
    MYFLT *name, *amp, *fr, *pitch, *grsize, *prate, *ifn, *ols, *max, *ioff;
    FunctionTable *efunc;
    Ring r;
    FileHandle *fh;
    SNDFILE *sf;
    int chans;
    AuxChunk buffer;
    int32_t buflen; // frames, without the guard frame
    int64_t filePos, fileLen;
    int64_t block[2]; // file frame at the start of each half; -1 for none
    double filePointer; // file frame of the next grain start
};

int diskgrain_close(QUAREL *q, void *data)
{
    auto *p = static_cast<Diskgrain *>(data);
    if (p->fh)
        quarelFileClose(q, p->fh);
    p->fh = nullptr;
    p->sf = nullptr;
    return 0;
}

// Fills `frames` frames at `dest` from the file position `from`, going on
// from the file's start whenever the file ends; false when nothing came.
bool fill(Diskgrain *p, MYFLT *dest, int64_t from, int32_t frames)
{
    if (from < 0 || from >= p->fileLen)
        from = 0;
    if (sf_seek(p->sf, from, SEEK_SET) < 0)
        return false;
    int32_t got = 0;
    bool atStart = from == 0;
    while (got < frames) {
        sf_count_t r = sf_readf_float(p->sf, dest + static_cast<size_t>(got) * p->chans,
                                      frames - got);
        if (r > 0) {
            got += static_cast<int32_t>(r);
            atStart = false;
            continue;
        }
        // Nothing even right after the start: give up rather than spin.
        if (atStart || sf_seek(p->sf, 0, SEEK_SET) < 0)
            break;
        atStart = true;
    }
    std::fill(dest + static_cast<size_t>(got) * p->chans,
              dest + static_cast<size_t>(frames) * p->chans, 0.0f);
    return got > 0;
}

int diskgrain_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Diskgrain *>(data);
    diskgrain_close(q, data);
    const int chans = quarelGetOutputArgCnt(data);
    if (chans < 1 || chans > kMaxChannels)
        return quarel::init_error(q, "%s", Str("diskgrain: invalid number of channels"));
    p->chans = chans;
    FunctionTable *e = quarelFTnp2Find(q, p->ifn);
    if (e == nullptr)
        return -1;
    p->efunc = e;
    const double maxFrames = static_cast<double>(*p->max) * q->sr * 4.0;
    if (!(maxFrames < 1 << 26))
        return quarel::init_error(q, "%s", Str("diskgrain: maximum grain size too large"));
    p->buflen = std::max(88200, trunc32(maxFrames)) & ~1;
    p->r.alloc(q, slot_count(*p->ols, 1));
    const size_t floats = (static_cast<size_t>(p->buflen) + 1) * chans;
    if (p->buffer.auxp == nullptr || p->buffer.size < floats * sizeof(MYFLT))
        quarelAuxAlloc(q, floats * sizeof(MYFLT), &p->buffer);
    auto *buf = static_cast<MYFLT *>(p->buffer.auxp);
    std::fill(buf, buf + floats, 0.0f);
    char *fname = strarg2name(q, nullptr, p->name, "soundin.", quarelGetInputArgSMask(data) & 1);
    if (fname == nullptr)
        return quarel::init_error(q, "%s", Str("diskgrain: could not open file\n"));
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE *sf = nullptr;
    FileHandle *fh =
        quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_READ, fname, &info, "SFDIR;SSDIR", 36, 0);
    mfree(q, fname);
    if (fh == nullptr || sf == nullptr)
        return quarel::init_error(q, "%s", Str("diskgrain: could not open file\n"));
    p->fh = fh;
    p->sf = sf;
    quarelRegisterDeinitCallback(q, data, diskgrain_close);
    if (info.channels != chans) {
        diskgrain_close(q, data);
        return quarel::init_error(
            q, "%s",
            Str("diskgrain: soundfile channel numbers do not match the number of outputs \n"));
    }
    p->fileLen = info.frames;
    p->filePos = *p->ioff >= 0.0f ? trunc32(static_cast<double>(*p->ioff) * q->sr) : 0;
    if (p->fileLen <= 0 || !fill(p, buf, p->filePos, p->buflen / 2)) {
        diskgrain_close(q, data);
        return quarel::init_error(q, "%s", Str("diskgrain: could not read file \n"));
    }
    p->block[0] = p->filePos;
    p->block[1] = -1;
    p->filePointer = static_cast<double>(p->filePos);
    p->r.reset();
    p->r.datasize = p->buflen;
    p->r.envtablesize = e->flen;
    return 0;
}

int64_t file_mod(int64_t x, int64_t len) { return ((x % len) + len) % len; }

// Makes half h hold the file block starting at `start`; the guard frame
// after the buffer repeats its first frame, where reads wrap.
void hold(Diskgrain *p, int h, int64_t start)
{
    if (p->block[h] == start)
        return;
    auto *buf = static_cast<MYFLT *>(p->buffer.auxp);
    const int32_t H = p->buflen / 2;
    const int ch = p->chans;
    fill(p, buf + static_cast<size_t>(h) * H * ch, start, H);
    p->block[h] = start;
    std::copy(buf, buf + ch, buf + static_cast<size_t>(p->buflen) * ch);
}

// After the pointer has moved by d: the half it is in holds the blocks it
// reads, and when it comes within one grain reach of the half's edge in
// its direction of travel, the other half holds the neighbouring block.
void refill(Diskgrain *p, float start, double d, double L)
{
    const int32_t H = p->buflen / 2;
    const int64_t len = p->fileLen;
    const int h = start < H ? 0 : 1;
    const double within = static_cast<double>(start) - static_cast<double>(h) * H;
    const int64_t block = file_mod(std::llround(p->filePointer - within), len);
    hold(p, h, block);
    if (d >= 0 && within >= H - L)
        hold(p, 1 - h, file_mod(block + H, len));
    else if (d < 0 && within < L)
        hold(p, 1 - h, file_mod(block - H, len));
}

int diskgrain_process(QUAREL *q, void *data)
{
    auto *p = static_cast<Diskgrain *>(data);
    if (p->sf == nullptr || p->r.on.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("diskgrain: not initialised"));
    float g = q->sr * *p->grsize;
    if (!(g >= 1.0f))
        return grain_size_error(q);
    g = std::min(g, static_cast<float>(p->buflen / 2));
    Ring &r = p->r;
    const auto *buf = static_cast<const MYFLT *>(p->buffer.auxp);
    const int ch = p->chans;
    const int32_t B = p->buflen;
    const float pitch = *p->pitch;
    const double L = static_cast<double>(g) * std::fabs(pitch);
    float sums[kMaxChannels];
    grain_period(
        q, r, p->efunc->data, g, *p->fr, pitch, *p->prate, *p->amp, q->ksmps,
        [&](float d) {
            r.start = static_cast<float>(wrap_into(r.start + d, B));
            p->filePointer = wrap_into(p->filePointer + d, static_cast<double>(p->fileLen));
            refill(p, r.start, d, L);
        },
        [&](int i, auto &&walk, float amp) {
            std::fill(sums, sums + ch, 0.0f);
            walk([&](double &pos, float e) {
                pos = wrap_into(pos, B);
                const int32_t k = std::min(trunc32(pos), B - 1);
                const float f = static_cast<float>(pos - k);
                const MYFLT *fr = buf + static_cast<size_t>(k) * ch;
                for (int c = 0; c < ch; c++)
                    sums[c] += (fr[c] + f * (fr[c + ch] - fr[c])) * e;
            });
            for (int c = 0; c < ch; c++)
                p->output[c][i] = sums[c] * amp;
        });
    return 0;
}

using namespace quarel::row_flags;

OpcodeEntry syncgrain_rows[] = {
    quarel::opcode_row("syncgrain", sizeof(Syncgrain), kInitAudio | kTableRead, "a", "kkkkkiii",
                       syncgrain_init, nullptr, syncgrain_process),
    quarel::opcode_row("syncloop", sizeof(Syncloop), kInitAudio | kTableRead, "a",
                       "kkkkkkkiiioo", syncloop_init, nullptr, syncloop_process),
    quarel::opcode_row("diskgrain", sizeof(Diskgrain), kInitAudio | kTableRead, "mmmm",
                       "Skkkkkiipo", diskgrain_init, nullptr, diskgrain_process),
};

}  // namespace

int syncgrain_init_(QUAREL *q)
{
    return quarel::append_rows(q, syncgrain_rows);
}
