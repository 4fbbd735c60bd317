// Headphone placement from one compact file of 128-tap impulse-response
// pairs: nearest stored position each period, block convolution by FFT.
#include "opcodes/spatial/hrtf_data.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

namespace hr = quarel::hrtf;

// Filters one input with the impulse-response pair stored for a direction, one response per
// output. hrtfer_init checks the rate and loads the file; each hrtfer_audio call picks a position
// with nearest_compact, transforms its pair and gathers input into 128-sample blocks. A full block
// is convolved, joined to the previous block's tail and put in a ring, from which the outputs are
// read. When ksmps is below 128, the output starts with silence until a block is full.
constexpr int kTaps = 128, kSize = 256;
// Each position holds 128 pairs of 16-bit samples, 512 bytes, so 368 positions make 188416 bytes.
constexpr long kCompactBytes = static_cast<long>(hr::kPositions) * kTaps * 4;

// fill counts the input waiting in block, unread the output waiting in ring. Between calls the two
// together stay below 128, so a new block fits in the 256-sample ring without overwriting unread
// samples.
struct Hrtfer {
    OpcodeInstanceHeader h;
    MYFLT *out1, *out2, *in, *kaz, *kel, *name;
    LoadedFile *file;
    const int16_t *samples;
    int fill, readPos, writePos, unread;
    // Whole 256-float buffers after an even count of words: each starts on
    // the 8-byte boundary the transforms need.
    float ring[2][kSize];
    float block[kSize];
    float filt[2][kSize];
    float res[2][kSize];
    float tail[2][kTaps - 1];
};

// The cached copy holds host-order samples: swapped once, when read. A file
// of any other size is refused and so never cached.
static_assert(offsetof(Hrtfer, ring) % 8 == 0 && offsetof(Hrtfer, block) % 8 == 0 &&
              offsetof(Hrtfer, filt) % 8 == 0 && offsetof(Hrtfer, res) % 8 == 0);

int to_host_order(QUAREL *, LoadedFile *f)
{
    if (f->length != kCompactBytes)
        return 1;
    if constexpr (std::endian::native == std::endian::little)
        for (int32_t i = 0; i + 1 < f->length; i += 2)
            std::swap(f->begin[i], f->begin[i + 1]);
    return 0;
}

int hrtfer_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Hrtfer *>(data);
    // Cleared first, so that after a failed init hrtfer_audio stops with an error before it uses
    // samples.
    p->file = nullptr;
    if (q->sr != 44100.0f) {
        q->quarelDie(q, Str("Orchestra sampling rate is not compatible with HRTF.\n"
                            "Should be %d...exiting."),
                     44100);
        return 1;
    }
    const char *name = "HRTFcompact";
    if (q->quarelGetInputArgSMask(p) != 0)
        name = reinterpret_cast<const char *>(p->name);
    else
        q->quarelMessage(q, "%s",
                         Str("\nLast argument must be the string 'HRTFcompact' ...correcting.\n"));
    LoadedFile *f = q->ldmemfile2withCB(q, name, 48, to_host_order);
    if (!f || f->length != kCompactBytes)
        return quarel::init_error(q, Str("hrtfer: cannot use data file %.255s: it must hold "
                                         "%ld bytes\n"),
                                  name, kCompactBytes);
    p->file = f;
    p->samples = reinterpret_cast<const int16_t *>(f->begin);
    p->fill = p->readPos = p->writePos = p->unread = 0;
    std::memset(p->ring, 0, sizeof p->ring);
    std::memset(p->block, 0, sizeof p->block);
    std::memset(p->filt, 0, sizeof p->filt);
    std::memset(p->res, 0, sizeof p->res);
    std::memset(p->tail, 0, sizeof p->tail);
    return 0;
}

// Position number and ear swap of the nearest stored position.
hr::Position nearest_compact(float az, float el)
{
    const double e = std::isfinite(el) ? std::fmax(-1e6, std::fmin(1e6, el)) : 0.0;
    // The fraction is cut before 40 is added: elevation 12.7 gives 52 and row 5. The limits on e
    // keep the conversion within int, and rows outside 0 to 13 take the end row.
    int row = static_cast<int>(e) + 40;
    row /= 10;
    row = row < 0 ? 0 : row > 13 ? 13 : row;
    double a = std::isfinite(az) ? std::trunc(std::fmod(static_cast<double>(az), 360.0)) : 0.0;
    if (a < 0)
        a += 360.0;
    bool swap = false;
    // Azimuths past 180 use the mirrored half circle: -90 becomes 270, then 90 with the ears
    // swapped.
    if (a > 180.0) {
        a = 360.0 - a;
        swap = true;
    }
    const int count = hr::kAzimuths[row];
    int i = static_cast<int>(std::floor(a / (360.0 / count) + 0.5));
    // An odd count can round past the half circle: 45 azimuths at 180 degrees give 22.5 + 0.5 =
    // 23, held to 22.
    i = i < 0 ? 0 : i > count / 2 ? count / 2 : i;
    return {hr::kFirst[row] + i, swap};
}

int hrtfer_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<Hrtfer *>(data);
    if (!p->file)
        return quarel::perf_error(q, "%s", Str("hrtfer: not initialised"));
    const hr::Position pos = nearest_compact(*p->kaz, *p->kel);
    const float c = q->quarelGetInverseRealFFTScale(q, kSize) / 256.0f / 32768.0f;
    const int16_t *rec = p->samples + static_cast<long>(pos.number) * kTaps * 2;
    // Even words of the record go to the first output's filter and odd ones to the second's, or
    // the other way round for a mirrored azimuth.
    float *A = p->filt[pos.swapped ? 1 : 0], *B = p->filt[pos.swapped ? 0 : 1];
    for (int j = 0; j < kTaps; j++) {
        A[j] = static_cast<float>(rec[2 * j]) * c;
        B[j] = static_cast<float>(rec[2 * j + 1]) * c;
    }
    std::memset(A + kTaps, 0, sizeof(float) * kTaps);
    std::memset(B + kTaps, 0, sizeof(float) * kTaps);
    q->quarelRealFFT(q, A, kSize);
    q->quarelRealFFT(q, B, kSize);

    MYFLT *outs[2] = {p->out1, p->out2};
    int R = q->ksmps, W = q->ksmps, taken = 0, given = 0;
    while (R > 0) {
        const int k = R < kTaps - p->fill ? R : kTaps - p->fill;
        std::memcpy(p->block + p->fill, p->in + taken, sizeof(float) * static_cast<size_t>(k));
        taken += k;
        R -= k;
        p->fill += k;
        if (p->fill == kTaps) {
            p->fill = 0;
            // The previous transform ran in place and left its spectrum here, so the padding has
            // to be cleared for each block.
            std::memset(p->block + kTaps, 0, sizeof(float) * kTaps);
            q->quarelRealFFT(q, p->block, kSize);
            for (int e = 0; e < 2; e++) {
                q->quarelRealFFTMult(q, p->res[e], p->filt[e], p->block, kSize, 1.0f);
                q->quarelInverseRealFFT(q, p->res[e], kSize);
                // 128 samples through 128 taps give 255, so 127 spill into the next block. The old
                // tail is added before its slot is overwritten.
                for (int j = 0; j < kTaps - 1; j++) {
                    p->res[e][j] += p->tail[e][j];
                    p->tail[e][j] = p->res[e][j + kTaps];
                }
                for (int j = 0; j < kTaps; j++)
                    p->ring[e][(p->writePos + j) % kSize] = p->res[e][j];
            }
            p->writePos = (p->writePos + kTaps) % kSize;
            p->unread += kTaps;
        }
        // With ksmps = 100 the first call has nothing to hand out; the second completes a block,
        // gives 100 samples and leaves 28 unread.
        const int m = W < p->unread ? W : p->unread;
        for (int e = 0; e < 2; e++)
            for (int j = 0; j < m; j++)
                outs[e][given + j] = p->ring[e][(p->readPos + j) % kSize];
        p->readPos = (p->readPos + m) % kSize;
        given += m;
        W -= m;
        p->unread -= m;
    }
    // Samples the ring cannot supply yet are silence, not stale output.
    for (int e = 0; e < 2; e++)
        for (int j = given; j < q->ksmps; j++)
            outs[e][j] = 0.0f;
    return 0;
}

OpcodeEntry hrtfer_rows[] = {
    quarel::opcode_row("hrtfer", sizeof(Hrtfer), quarel::kInitAudio, "aa", "akkS", hrtfer_init,
                       nullptr, hrtfer_audio),
};

}  // namespace

long hrtferX_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(hrtfer_rows, rows);
}
