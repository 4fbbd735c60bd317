// Uniformly partitioned FFT convolution of one input with a multichannel
// impulse response held in a function table; one output per channel,
// delayed by one partition.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Sizes the per-channel arrays of the instance and matches the eight output letters in the
// opcode's registration.
constexpr int kMaxChannels = 8;
// Keeps the 2P-point transform inside what the FFT services take.
constexpr int32_t kMaxPartition = 1 << 24;

// The sample buffers all point into the one block auxData holds, laid out by init as scratch,
// input ring, impulse response spectra, then output buffers. The argument pointers stand in the
// order of the registered type strings.
struct Ftconv {
    OpcodeInstanceHeader h;
    MYFLT *aOut[kMaxChannels];
    MYFLT *aIn, *iFTNum, *iPartLen, *iSkipSamples, *iTotLen, *iSkipInit;
    int32_t initDone;
    int32_t nChannels;
    int32_t cnt;      // where the next input sample goes, 0 .. P - 1
    int32_t nPartitions;
    int32_t partSize;
    int32_t rbCnt;    // input ring slot being filled
    MYFLT *tmpBuf;
    MYFLT *ringBuf;
    // Per channel, nPartitions spectra of 2P values, stored last partition first.
    MYFLT *IR_Data[kMaxChannels];
    // Per channel 2P values: the first P are being played, the last P are the tail to add to the
    // next block.
    MYFLT *outBuffers[kMaxChannels];
    AuxChunk auxData;
};

// Accumulates the product of two packed real spectra of n points.
inline void multiply_add(MYFLT *out, const MYFLT *x, const MYFLT *h, int n)
{
    // Elements 0 and 1 are separate real bins, so they have no cross terms; the rest are re/im
    // pairs, e.g. (1 + 2i)(3 + 4i) adds -5 and 10.
    out[0] += x[0] * h[0];
    out[1] += x[1] * h[1];
    for (int i = 2; i < n; i += 2) {
        const MYFLT re1 = x[i], im1 = x[i + 1], re2 = h[i], im2 = h[i + 1];
        out[i] += re1 * re2 - im1 * im2;
        out[i + 1] += re1 * im2 + re2 * im1;
    }
}

int ftconv_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Ftconv *>(data);
    const int nChannels = q->quarelGetOutputArgCnt(data);
    if (nChannels < 1 || nChannels > kMaxChannels)
        return quarel::init_error(q, "%s", Str("ftconv: invalid number of channels"));
    const double partArg = std::nearbyint(static_cast<double>(*p->iPartLen));
    // The negated range test also refuses NaN before the cast to integer. The bit test then passes
    // powers of two only: 1024 & 1023 is 0, but 1000 & 999 is 992.
    if (!(partArg >= 4 && partArg <= kMaxPartition) ||
        (static_cast<int32_t>(partArg) & (static_cast<int32_t>(partArg) - 1)) != 0)
        return quarel::init_error(q, "%s",
                                  Str("ftconv: invalid impulse response partition length"));
    const int32_t P = static_cast<int32_t>(partArg);
    FunctionTable *ftp = q->quarelFTnp2Find(q, p->iFTNum);
    if (!ftp)
        return quarel::lookup_failed(q);

    // Frames left after the skip, in double so huge arguments stay ordered.
    const double skipArg = std::nearbyint(static_cast<double>(*p->iSkipSamples));
    const double lenArg = std::nearbyint(static_cast<double>(*p->iTotLen));
    double n = static_cast<double>(ftp->flen / nChannels) - skipArg;
    if (lenArg > 0 && lenArg < n)
        n = lenArg;
    if (!(n > 0))
        return quarel::init_error(
            q, "%s", Str("ftconv: invalid length, or insufficient IR data for convolution"));
    // A length or a negative skip beyond 2^32 frames is refused by the size
    // check below, or pads with zeros only, as these bounds do.
    const int64_t frames = static_cast<int64_t>(std::min(n, 4294967296.0));
    const int64_t skip = static_cast<int64_t>(std::max(skipArg, -4294967296.0));  // skip < flen here
    // Rounds up to whole partitions: 1000 frames at P = 256 give 1255 / 256 = 4.
    const int64_t NP = (frames + P - 1) / P;

    // Must match the carving of the block below. With P = 1024, NP = 4 and two channels it is 2048
    // + 8192 + 16384 + 4096 = 30720 values.
    const uint64_t floats = 2ull * P + 2ull * P * NP + uint64_t(nChannels) * 2ull * P * NP +
                            uint64_t(nChannels) * 2ull * P;
    if (floats > UINT32_MAX / sizeof(MYFLT))
        return quarel::init_error(q, "%s",
                                  Str("ftconv: impulse response too long for this partition length"));
    const size_t bytes = static_cast<size_t>(floats * sizeof(MYFLT));
    if (p->auxData.auxp && p->auxData.size == bytes) {
        // Equal byte counts can come from different shapes, so all three dimensions are compared.
        // Returning here keeps the ring, the pending output and the spectra already made; the
        // table is not transformed again.
        if (p->initDone && *p->iSkipInit != 0 && p->partSize == P && p->nPartitions == NP &&
            p->nChannels == nChannels)
            return 0;
    } else {
        q->quarelAuxAlloc(q, bytes, &p->auxData);
    }
    p->nChannels = nChannels;
    p->partSize = P;
    p->nPartitions = static_cast<int32_t>(NP);

    // The scan runs only if its warning can be shown, and stops at the first non-zero sample.
    if (skip > 0 && q->options && (q->options->messageLevel & 4)) {
        const int64_t look = std::min<int64_t>(ftp->flen, skip * nChannels);
        for (int64_t i = 0; i < look; i++) {
            if (ftp->data[i] != 0) {
                q->quarelWarning(q, "%s",
                                 Str("ftconv: skipped non-zero samples, impulse response may be "
                                     "truncated\n"));
                break;
            }
        }
    }

    MYFLT *mem = static_cast<MYFLT *>(p->auxData.auxp);
    const size_t slot = 2 * static_cast<size_t>(P);
    p->tmpBuf = mem;
    mem += slot;
    p->ringBuf = mem;
    mem += slot * NP;
    for (int c = 0; c < nChannels; c++) {
        p->IR_Data[c] = mem;
        mem += slot * NP;
    }
    for (int c = 0; c < nChannels; c++) {
        p->outBuffers[c] = mem;
        mem += slot;
    }
    for (int c = nChannels; c < kMaxChannels; c++)
        p->IR_Data[c] = p->outBuffers[c] = nullptr;
    // A reused block still holds old input. The scratch buffer needs no clearing here, as perf
    // zeroes it before each use.
    std::memset(p->ringBuf, 0, slot * NP * sizeof(MYFLT));
    p->cnt = 0;
    p->rbCnt = 0;

    // Scaling the response once here leaves the inverse transforms in perf with nothing to
    // normalise.
    const MYFLT scale = q->quarelGetInverseRealFFTScale(q, 2 * P);
    for (int c = 0; c < nChannels; c++) {
        int64_t index = c + skip * nChannels;
        // Whole partitions: the last one takes what the table holds past the
        // length asked for, and zeros only beyond the table's end.
        const int64_t end = ftp->flen;
        // The index runs forward through the table while the slots fill backward, so the first P
        // frames land in slot NP - 1. Perf can then step through ring and response in the same
        // direction. A negative skip starts below index 0 and yields leading zeros.
        for (int64_t part = NP - 1; part >= 0; part--) {
            MYFLT *s = p->IR_Data[c] + slot * part;
            for (int32_t j = 0; j < P; j++, index += nChannels)
                s[j] = (index >= 0 && index < end) ? ftp->data[index] * scale : 0;
            std::memset(s + P, 0, P * sizeof(MYFLT));
            q->quarelRealFFT(q, s, 2 * P);
        }
        std::memset(p->outBuffers[c], 0, slot * sizeof(MYFLT));
    }
    p->initDone = 1;
    return 0;
}

int ftconv_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Ftconv *>(data);
    if (!p->initDone)
        return quarel::perf_error(q, "%s", Str("ftconv: not initialised"));
    const int32_t P = p->partSize, NP = p->nPartitions, nch = p->nChannels;
    const size_t slot = 2 * static_cast<size_t>(P);
    const MYFLT *in = p->aIn;
    const int n = q->ksmps;
    MYFLT *rb = p->ringBuf + slot * p->rbCnt;
    // Partition boundaries are tested per sample, so P need not divide ksmps and several blocks
    // may complete in one call.
    for (int i = 0; i < n; i++) {
        rb[p->cnt] = in[i];
        // Reads what the previous block's transform left, hence the delay of P samples.
        for (int c = 0; c < nch; c++)
            p->aOut[c][i] = p->outBuffers[c][p->cnt];
        if (++p->cnt < P)
            continue;
        p->cnt = 0;
        // The upper half still holds part of an older spectrum. Zero padding to 2P gives the
        // product of two P-point blocks room for its 2P - 1 samples without wrapping round.
        std::memset(rb + P, 0, P * sizeof(MYFLT));
        q->quarelRealFFT(q, rb, 2 * P);
        // After this step rbCnt names the oldest block, which is also the next to be overwritten.
        if (++p->rbCnt >= NP)
            p->rbCnt = 0;
        for (int c = 0; c < nch; c++) {
            MYFLT *acc = p->tmpBuf;
            std::memset(acc, 0, slot * sizeof(MYFLT));
            const MYFLT *ir = p->IR_Data[c];
            int32_t r = p->rbCnt;
            // Oldest input meets the last response partition, newest the first. With NP = 3 and
            // slot 0 just filled, r runs 1, 2, 0 while k = 0, 1, 2 holds partitions 2, 1, 0.
            for (int32_t k = 0; k < NP; k++) {
                multiply_add(acc, p->ringBuf + slot * r, ir + slot * k, 2 * P);
                if (++r >= NP)
                    r = 0;
            }
            q->quarelInverseRealFFT(q, acc, 2 * P);
            MYFLT *ob = p->outBuffers[c];
            for (int32_t j = 0; j < P; j++) {
                // Overlap-add: the old tail must be used before the next line replaces it.
                ob[j] = acc[j] + ob[P + j];
                ob[P + j] = acc[P + j];
            }
        }
        rb = p->ringBuf + slot * p->rbCnt;
    }
    return 0;
}

}  // namespace

int ftconv_init_(QUAREL *q)
{
    return q->quarelAppendOpcode(q, "ftconv", sizeof(Ftconv), quarel::kInitAudio | quarel::kTableRead,
                                 "mmmmmmmm", "aiiooo", ftconv_init, nullptr, ftconv_perf);
}
