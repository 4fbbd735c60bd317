// Ball-in-a-box: a source in a rectangular room heard by two ears, as the
// direct path and six first-order wall reflections read from one delay
// line, plus a late part of 15 coupled room-mode resonators.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr float kSound = 330.0f;
constexpr int kModes = 15;
// Most samples the rings of one instance may hold together.
constexpr int64_t kMaxSamples = int64_t{1} << 24;

const int kMode[kModes][3] = {{1, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 1, 0},
                              {0, 2, 1}, {0, 1, 1}, {0, 1, 2}, {0, 0, 1}, {1, 0, 2},
                              {1, 0, 1}, {1, 1, 1}, {1, 2, 1}, {2, 1, 1}, {2, 0, 1}};
const float kPhase[kModes] = {3.142592f, -1.737f,  -2.1559f, -1.2566f, -2.9936f,
                              1.0472f,   -2.5133f, -1.614f,  1.614f,   2.5133f,
                              -1.0472f,  2.9936f,  1.2566f,  2.1559f,  1.737f};

struct BaboRing {
    int count;
    float *start;
    int write;

    void push(float v)
    {
        start[write] = v;
        if (++write == count)
            write = 0;
    }
    float read() const { return start[write + 1 < count ? write + 1 : 0]; }
};

struct BaboTap {
    float gain, delay;
};

struct BaboResonator {
    BaboRing ring;
    float a0, a1, x0, x1, x2;
    float out() const { return a0 * x0 + a1 * x1 + a0 * x2; }
};

struct Babo {
    OpcodeInstanceHeader h;
    MYFLT *outL, *outR, *in, *ksx, *ksy, *ksz, *ilx, *ily, *ilz, *idiff, *itable;
    float diffusion, decay, hidecay, rx, ry, rz, halfEar, early, late;
    BaboRing taps, predelay;
    BaboResonator res[kModes];
    float matrix[kModes][kModes];
    AuxChunk mem;
};

// Saturates past the limit (the room is refused then), so the cast stays defined.
int64_t ring_samples(float sr, double seconds)
{
    const double n = std::ceil(sr * seconds);
    return n < static_cast<double>(kMaxSamples) ? static_cast<int64_t>(n) : kMaxSamples + 1;
}

int64_t ring_length(int64_t count) { return count < 2 ? 2 : count; }

// Read after the write: the slots n and n + 1 before the write position,
// interpolated, so the newest sample is one place back. A delay below one
// sample reads the newest alone (n = 0 would be the oldest slot), and the
// longest reaches the oldest.
float tap_read(const BaboRing &r, BaboTap t)
{
    float d = t.delay;
    const float most = static_cast<float>(r.count - 1);
    if (!(d >= 1.0f))
        d = 1.0f;
    if (d > most)
        d = most;
    const int n = static_cast<int>(d);
    const float f = d - static_cast<float>(n);
    int i0 = r.write - n;
    if (i0 < 0)
        i0 += r.count;
    int i1 = i0 - 1;
    if (i1 < 0)
        i1 += r.count;
    return t.gain * (r.start[i0] * (1.0f - f) + r.start[i1] * f);
}

int babo_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Babo *>(data);
    p->diffusion = *p->idiff < 0.0f ? 1.0f : *p->idiff;
    float params[8] = {0.99f, 0.1f, 0.0f, 0.0f, 0.0f, 0.3f, 0.0f, 0.8f};
    if (*p->itable > 0.0f) {
        if (FunctionTable *ft = q->quarelFTnp2Find(q, p->itable)) {
            const int have = ft->flen < 8 ? ft->flen : 8;
            for (int i = 0; i < have; i++)
                params[i] = ft->data[i];
        }
    }
    p->decay = params[0];
    p->hidecay = params[1];
    p->rx = params[2];
    p->ry = params[3];
    p->rz = params[4];
    p->halfEar = params[5] * 0.5f;
    p->early = params[7];
    p->late = 1.0f - p->early;

    const float lx = *p->ilx, ly = *p->ily, lz = *p->ilz;
    if (!(lx > 0.0f && ly > 0.0f && lz > 0.0f)) {
        q->quarelDie(q, Str("Babo: resonator dimensions are incorrect (%.1f, %.1f, %.1f)"),
                     static_cast<double>(lx), static_cast<double>(ly), static_cast<double>(lz));
        return 1;
    }
    const float sr = q->sr;
    const double diag = std::sqrt(static_cast<double>(lx) * lx + static_cast<double>(ly) * ly +
                                  static_cast<double>(lz) * lz);
    const int64_t tapCount = ring_samples(sr, 2.0 * diag / kSound);
    double period[kModes];
    double tmin = 1e300;
    for (int k = 0; k < kModes; k++) {
        const double a = kMode[k][0] / static_cast<double>(lx), b = kMode[k][1] / static_cast<double>(ly),
                     c = kMode[k][2] / static_cast<double>(lz);
        period[k] = 2.0 / (std::sqrt(a * a + b * b + c * c) * kSound);
        tmin = period[k] < tmin ? period[k] : tmin;
    }
    // Sized in 64 bits from the room, ring by ring as laid out below: a room
    // too large is refused.
    const int64_t tapRing = ring_length(tapCount);
    const int64_t preCount = ring_samples(sr, static_cast<double>(tapRing) * q->onedsr);
    int64_t total = tapRing + ring_length(preCount);
    int64_t modeCount[kModes];
    for (int k = 0; k < kModes; k++) {
        modeCount[k] = ring_samples(sr, period[k]);
        total += ring_length(modeCount[k]);
    }
    if (!std::isfinite(diag) || tapCount > kMaxSamples || total > kMaxSamples)
        return quarel::init_error(q, Str("babo: room of %g x %g x %g needs too much memory\n"),
                                  static_cast<double>(lx), static_cast<double>(ly),
                                  static_cast<double>(lz));
    const size_t bytes = sizeof(float) * static_cast<size_t>(total);
    if (!p->mem.auxp || p->mem.size < bytes)
        q->quarelAuxAlloc(q, bytes, &p->mem);
    std::memset(p->mem.auxp, 0, bytes);
    float *at = static_cast<float *>(p->mem.auxp);
    auto ring = [&at](int64_t count) {
        BaboRing r{static_cast<int>(ring_length(count)), at, 0};
        at += r.count;
        return r;
    };
    p->taps = ring(tapCount);
    // The pre-delay lasts the tap line's length in seconds.
    p->predelay = ring(preCount);

    // First row: the real inverse transform of unit phasors, so the matrix
    // is a circulant with unit-magnitude eigenvalues.
    float row[kModes];
    for (int i = 0; i < kModes; i++) {
        float sum = 0.0f;
        for (int j = 0; j < kModes; j++) {
            const float w = 0.41887903f * static_cast<float>(i * j), phi = p->diffusion * kPhase[j];
            sum += (std::cos(w) * std::cos(phi) - std::sin(w) * std::sin(phi)) / 15.0f;
        }
        row[i] = sum;
    }
    for (int i = 0; i < kModes; i++)
        for (int j = 0; j < kModes; j++)
            p->matrix[i][j] = row[(j - i + kModes) % kModes];
    for (int k = 0; k < kModes; k++) {
        BaboResonator &r = p->res[k];
        r.ring = ring(modeCount[k]);
        const double qq = period[k] / tmin;
        const float lo = static_cast<float>(std::pow(static_cast<double>(p->decay), qq));
        const float hi = static_cast<float>(std::pow(static_cast<double>(p->hidecay), qq));
        r.a0 = (lo + hi) * 0.25f;
        r.a1 = (lo - hi) * 0.5f;
        r.x0 = r.x1 = r.x2 = 0.0f;
    }
    return 0;
}

void tap_set(BaboTap *t, float ax, float ay, float az, float sx, float sy, float sz, float lx,
             float ly, float lz, float sr)
{
    const float dx = ax - sx, dy = ay - sy, dz = az - sz;
    const float len[7] = {
        std::sqrt(dx * dx + dy * dy + dz * dz),
        std::sqrt((lx + ax + sx) * (lx + ax + sx) + dy * dy + dz * dz),
        std::sqrt((lx - ax - sx) * (lx - ax - sx) + dy * dy + dz * dz),
        std::sqrt(dx * dx + (ly - ay - sy) * (ly - ay - sy) + dz * dz),
        std::sqrt(dx * dx + (ly + ay + sy) * (ly + ay + sy) + dz * dz),
        std::sqrt(dx * dx + dy * dy + (lz - az - sz) * (lz - az - sz)),
        std::sqrt(dx * dx + dy * dy + (lz + az + sz) * (lz + az + sz)),
    };
    for (int i = 0; i < 7; i++) {
        const bool ok = std::isfinite(len[i]);
        t[i].gain = ok ? 1.0f / (len[i] + 1.0f) : 0.0f;
        t[i].delay = ok ? len[i] / kSound * sr : 0.0f;
    }
}

int babo_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<Babo *>(data);
    const float lx = *p->ilx, ly = *p->ily, lz = *p->ilz, sr = q->sr;
    BaboTap left[7], right[7];
    tap_set(left, p->rx - p->halfEar, p->ry, p->rz, *p->ksx, *p->ksy, *p->ksz, lx, ly, lz, sr);
    tap_set(right, p->rx + p->halfEar, p->ry, p->rz, *p->ksx, *p->ksy, *p->ksz, lx, ly, lz, sr);
    float y[kModes], o[kModes];
    for (int n = 0; n < q->ksmps; n++) {
        p->taps.push(p->in[n]);
        p->predelay.push(p->in[n]);
        float el = 0.0f, er = 0.0f;
        for (int t = 0; t < 7; t++)
            el += tap_read(p->taps, left[t]);
        for (int t = 0; t < 7; t++)
            er += tap_read(p->taps, right[t]);
        el *= p->early;
        er *= p->early;
        const float pre = p->predelay.read();
        for (int k = 0; k < kModes; k++) {
            BaboResonator &r = p->res[k];
            y[k] = r.out();
            r.x2 = r.x1;
            r.x1 = r.x0;
            r.x0 = r.ring.read();
        }
        for (int i = 0; i < kModes; i++) {
            float s = 0.0f;
            for (int j = 0; j < kModes; j++)
                s += p->matrix[i][j] * y[j];
            p->res[i].ring.push(s + pre);
        }
        for (int k = 0; k < kModes; k++)
            o[k] = p->res[k].out();
        const float common = (o[0] + o[4]) + o[8];
        const float ll = (common + (o[7] + o[12]) * p->diffusion) * p->late;
        const float lr = (common + (o[9] + o[13]) * p->diffusion) * p->late;
        p->outL[n] = ll + el;
        p->outR[n] = lr + er;
    }
    // A NaN or infinite sample goes round the resonators for good, spread to
    // all of them by the matrix. It reaches the output within a ring's
    // length, through the taps or the late part, where the whole period is
    // looked at; every ring is cleared then, as init clears them.
    const size_t ks = static_cast<size_t>(q->ksmps);
    if (!quarel::all_sound(p->outL, ks) || !quarel::all_sound(p->outR, ks)) {
        std::memset(p->mem.auxp, 0, p->mem.size);
        for (BaboResonator &r : p->res)
            r.x0 = r.x1 = r.x2 = 0.0f;
    }
    return 0;
}

OpcodeEntry babo_rows[] = {
    quarel::opcode_row("babo", sizeof(Babo), quarel::kInitAudio | quarel::kTableRead, "aa",
                       "akkkiiijj", babo_init, nullptr, babo_audio),
};

}  // namespace

long babo_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(babo_rows, rows);
}
