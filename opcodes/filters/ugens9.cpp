// Convolution with stored impulse responses: block overlap-add with a
// convolution analysis file ("convolve", "convle") and uniformly
// partitioned overlap-save with a sound file ("pconvolve").
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using quarel::init_error;

// Sizes the output pointer arrays of both opcodes and bounds the channel a pconvolve user may ask
// for.
constexpr int kMaxOutputs = 4;
constexpr int kConvolveFileType = 43;
constexpr int32_t kConvolveMagic = 666;
constexpr int32_t kFloatFormat = 36;
// Stands for "all channels" in two places: the channel field of an analysis header and the channel
// request pconvolve hands to sndgetset.
constexpr int32_t kAllChannels = 0x7fff;
// Counted in bytes: eight fields of four bytes. A file's own header may be longer, so the data
// offset comes from headBytes, not from this.
constexpr int kHeaderFields = 32;
// Largest transform the FFT services take.
constexpr int64_t kMaxTransform = 1 << 28;

// The analysis file's header, in the host's byte order.
struct ConvolveHeader {
    int32_t magic;
    int32_t headBytes;
    int32_t dataBytes;
    int32_t dataFormat;
    float samplingRate;
    int32_t srcChannels;
    int32_t channel;
    int32_t Hlen;
};
// cvset copies sizeof(ConvolveHeader) bytes after checking the file against kHeaderFields, so the
// two must agree or the copy could run past a short file.
static_assert(sizeof(ConvolveHeader) == kHeaderFields);

// State of one overlap-add convolution. Each full block of L = Hlen input samples is filtered in
// the frequency domain; L results go out through the rings and the remaining L - 1 wait in olap to
// be added to the next block.
struct Convolve {
    OpcodeInstanceHeader h;
    MYFLT *ar[kMaxOutputs];
    MYFLT *ain, *ifilno, *channel;
    int32_t Hlen, Hlenpadded;
    int32_t incount;   // input samples of the block being gathered
    int32_t outcnt;    // samples waiting in each output ring
    int32_t obufsiz;   // ring size R
    int32_t nchanls;
    const MYFLT *H;    // first filter block used, inside the loaded file
    int32_t outhead, outtail;  // ring read and write positions
    MYFLT scale;       // inverse transform scale, applied to the input
    // One allocation that holds the five buffers below; cvset cuts it up, so none of them is freed
    // or resized alone.
    AuxChunk auxch;
    // fftbuf gathers input and is also the transform workspace. olap has L - 1 values and outbuf R
    // values per channel, one channel after another. X keeps the input spectrum and is null for a
    // single channel.
    MYFLT *fftbuf, *olap, *outbuf, *X;
    MYFLT *input;      // this period's input: an output may be the input variable
};

// Finds the smallest power of two that holds the 2L - 1 samples of an L by L linear convolution,
// so that the circular one does not wrap. L = 3 needs 5 and gets 8. The caller bounds L first,
// which keeps the result within kMaxTransform.
int32_t padded_length(int64_t L)
{
    int64_t n = 1;
    while (n < 2 * L - 1)
        n <<= 1;
    return static_cast<int32_t>(n);
}

// Works in a fixed order: load the file, check its header, settle the channels, check that the
// data is all there, then size and lay out the memory. The pointer H and the buffer sizes rest on
// those checks, so they must stay ahead of the layout.
int cvset(QUAREL *q, void *data)
{
    auto *p = static_cast<Convolve *>(data);
    if (q->options && q->options->debug)
        q->quarelMessage(q, "%s", Str("CONVOLVE VERSION: V1.1\n"));
    // Bit 1 of the mask belongs to the second input, the file argument, and tells strarg2name
    // whether it is a string.
    char *name = q->strarg2name(q, nullptr, p->ifilno, "convolve.",
                                (q->quarelGetInputArgSMask(data) & 2) != 0);
    if (!name)
        return init_error(q, Str("CONVOLVE cannot load %s"), "");
    // Kept by the file cache for the engine's lifetime; the copy names
    // the file in messages.
    std::string fileName(name);
    q->mfree(q, name);
    const char *fname = fileName.c_str();
    LoadedFile *mfp = q->ldmemfile2(q, fname, kConvolveFileType);
    if (!mfp)
        return init_error(q, Str("CONVOLVE cannot load %s"), fname);

    const int64_t fileBytes = mfp->length;
    if (fileBytes < kHeaderFields || !mfp->begin)
        return init_error(q, Str("CONVOLVE: %s is too short for its header"), fname);
    ConvolveHeader hdr;
    std::memcpy(&hdr, mfp->begin, sizeof hdr);
    // The header is read in host byte order, so a file written in the other order fails here too.
    if (hdr.magic != kConvolveMagic)
        return init_error(q, Str("%s not a CONVOLVE file (magic %ld)"), fname,
                          static_cast<long>(hdr.magic));
    // The samples are read in place as four-byte floats from this offset, hence the multiple of
    // four.
    if (hdr.headBytes < kHeaderFields || hdr.headBytes > fileBytes || hdr.headBytes % 4 != 0)
        return init_error(q, Str("CONVOLVE: invalid header size %ld in %s"),
                          static_cast<long>(hdr.headBytes), fname);
    if (hdr.srcChannels < 1)
        return init_error(q, Str("CONVOLVE: invalid channel count %ld in %s"),
                          static_cast<long>(hdr.srcChannels), fname);
    // The sum is done in 64 bits since twice a large Hlen would overflow 32. The limit ensures
    // that padded_length ends at or below kMaxTransform.
    if (hdr.Hlen < 1 || 2 * static_cast<int64_t>(hdr.Hlen) - 1 > kMaxTransform)
        return init_error(q, Str("CONVOLVE: invalid impulse response length %ld in %s"),
                          static_cast<long>(hdr.Hlen), fname);
    // C counts the spectra stored in the file: one per source channel, or a single one when the
    // analysis kept just one channel.
    const int32_t C = hdr.channel == kAllChannels ? hdr.srcChannels : 1;

    const int outputs = q->quarelGetOutputArgCnt(data);
    const MYFLT chanArg = *p->channel;
    int32_t nchanls;
    if (chanArg != 0) {
        // Written as a negated test so that NaN is refused along with negative numbers and
        // fractions below one.
        if (!(chanArg >= 1) || chanArg > static_cast<MYFLT>(C))
            return init_error(q, "%s",
                              Str("CONVOLVE: channel number greater than number of channels in "
                                  "source"));
        if (outputs != 1)
            return init_error(q, "%s",
                              Str("CONVOLVE: output channels not equal to number of channels in "
                                  "source"));
        nchanls = 1;
    } else {
        if (outputs != C)
            return init_error(q, "%s",
                              Str("CONVOLVE: output channels not equal to number of channels in "
                                  "source"));
        nchanls = C;
    }

    const int32_t L = hdr.Hlen;
    const int32_t Lp = padded_length(L);
    // A differing rate is reported but not corrected: the response is used sample for sample as
    // stored.
    if (hdr.samplingRate != q->sr)
        q->quarelWarning(q, Str("%s's srate = %8.0f, orch's srate = %8.0f"), fname,
                         static_cast<double>(hdr.samplingRate), static_cast<double>(q->sr));
    if (hdr.dataFormat != kFloatFormat)
        return init_error(q, Str("unsupported CONVOLVE data format %ld in %s"),
                          static_cast<long>(hdr.dataFormat), fname);
    // Length of one channel's spectrum: Lp / 2 + 1 complex pairs. For L = 3, Lp is 8 and a block
    // is 10 floats, or 5 pairs.
    const int64_t block = static_cast<int64_t>(Lp) + 2;
    // For two channels of 10 floats after a 32-byte header, the file must have at least 32 + 2 *
    // 10 * 4 = 112 bytes.
    if (hdr.headBytes + C * block * 4 > fileBytes)
        return init_error(q, Str("CONVOLVE: %s holds less filter data than its header gives"),
                          fname);
    int64_t offset = 0;
    // Channels count from one, so channel 2 starts one block in. The cast drops a fraction: 2.7 in
    // a three-channel file selects channel 2.
    if (nchanls == 1 && chanArg > 0)
        offset = (static_cast<int64_t>(chanArg) - 1) * block;
    p->H = reinterpret_cast<const MYFLT *>(mfp->begin + hdr.headBytes) + offset;

    // The smallest multiple of the shorter of L and ksmps not below the longer.
    const int64_t lo = std::min<int64_t>(L, q->ksmps), hi = std::max<int64_t>(L, q->ksmps);
    // L = 100 with ksmps = 32 gives (100 + 31) / 32 * 32 = 128; L = 3 with ksmps = 4 gives (4 + 2)
    // / 3 * 3 = 6.
    const int64_t R = (hi + lo - 1) / lo * lo;
    // The terms match the slices cut below. For L = 3, ksmps = 4, two channels: 10 for fftbuf, 2 *
    // (2 + 6) for tails and rings, 10 for X and 4 for input, 40 in all.
    const int64_t floats =
        block + nchanls * (L - 1 + R) + (nchanls > 1 ? block : 0) + q->ksmps;
    if (floats * static_cast<int64_t>(sizeof(MYFLT)) > UINT32_MAX)
        return init_error(q, Str("CONVOLVE: impulse response of %s too long"), fname);
    const size_t bytes = static_cast<size_t>(floats) * sizeof(MYFLT);
    // A chunk that is large enough is kept, but must be cleared: the tails, the rings and the zero
    // padding in fftbuf are all expected to start at zero.
    if (p->auxch.auxp && p->auxch.size >= bytes)
        std::memset(p->auxch.auxp, 0, p->auxch.size);
    else
        q->quarelAuxAlloc(q, bytes, &p->auxch);
    MYFLT *mem = static_cast<MYFLT *>(p->auxch.auxp);
    p->fftbuf = mem;
    mem += block;
    p->olap = mem;
    mem += nchanls * (L - 1);
    p->outbuf = mem;
    mem += nchanls * R;
    p->X = nchanls > 1 ? mem : nullptr;
    mem += nchanls > 1 ? block : 0;
    p->input = mem;
    // Convolution is linear, so scaling the input once does the work of scaling every channel's
    // output.
    p->scale = q->quarelGetInverseRealFFTScale(q, Lp);

    p->Hlen = L;
    p->Hlenpadded = Lp;
    p->nchanls = nchanls;
    p->obufsiz = static_cast<int32_t>(R);
    // The rings start full of zeros, which delays the output by R samples. After each period
    // outcnt + incount is R again, since as many samples leave as arrive, so a ring cannot
    // overflow.
    p->outcnt = p->obufsiz;
    p->incount = 0;
    // Equal positions mean full here and empty at other times; outcnt is what tells the two apart.
    p->outhead = p->outtail = 0;
    return 0;
}

// Each period first empties the rings into the outputs, then feeds the input to fftbuf and
// convolves whenever L samples are together. A period may complete no block, one or several.
int convolve(QUAREL *q, void *data)
{
    auto *p = static_cast<Convolve *>(data);
    if (!p->auxch.auxp)
        return quarel::perf_error(q, "%s", Str("convolve: not initialised"));
    const int32_t L = p->Hlen, Lp = p->Hlenpadded, R = p->obufsiz, nch = p->nchanls;
    const int ksmps = q->ksmps;
    const MYFLT S = p->scale;
    // Has to come before the drain, which already writes to the outputs.
    std::memcpy(p->input, p->ain, ksmps * sizeof(MYFLT));
    MYFLT *fftbuf = p->fftbuf;
    int32_t outcnt = p->outcnt, head = p->outhead, tail = p->outtail, incount = p->incount;

    // Drain what the rings hold.
    const int drained = std::min(outcnt, ksmps);
    for (int c = 0; c < nch; c++) {
        const MYFLT *ring = p->outbuf + static_cast<size_t>(c) * R;
        int32_t at = head;
        for (int i = 0; i < drained; i++) {
            p->ar[c][i] = ring[at];
            if (++at == R)
                at = 0;
        }
    }
    // The head moves once, after the loop, because the channels read the same positions of their
    // own rings.
    head = (head + drained) % R;
    outcnt -= drained;
    int done = drained;

    const MYFLT *ain = p->input;
    int remaining = ksmps;
    while (remaining > 0) {
        // Stops at the block boundary. With L = 3, ksmps = 4 and two samples already gathered, the
        // first pass takes 1 and completes a block, and the second takes 3 and completes another.
        const int take = std::min(remaining, L - incount);
        for (int i = 0; i < take; i++)
            fftbuf[incount + i] = *ain++ * S;
        incount += take;
        remaining -= take;
        if (incount < L)
            break;
        incount = 0;
        q->quarelRealFFT(q, fftbuf, Lp);
        // The packed transform keeps the Nyquist value in slot 1. Giving it a pair of its own,
        // with zero imaginary parts for it and for DC, lets one complex loop treat all bins alike.
        fftbuf[Lp] = fftbuf[1];
        fftbuf[1] = fftbuf[Lp + 1] = 0;
        if (nch > 1)
            std::memcpy(p->X, fftbuf, (Lp + 2) * sizeof(MYFLT));
        // Samples that go straight to the outputs because the rings ran dry. With L = 101 and
        // ksmps = 32, R is 128; when 100 samples are gathered the rings hold 28, so this block
        // supplies the missing 4 directly and stores 97.
        const int direct = (done < ksmps && outcnt == 0) ? std::min(ksmps - done, L) : 0;
        // The first pass uses the spectrum still in fftbuf; the later ones reload it from X,
        // because filtering and the inverse transform overwrite it.
        for (int c = nch - 1; c >= 0; c--) {
            if (c < nch - 1)
                std::memcpy(fftbuf, p->X, (Lp + 2) * sizeof(MYFLT));
            const MYFLT *H = p->H + static_cast<size_t>(c) * (Lp + 2);
            for (int32_t k = 0; k <= Lp; k += 2) {
                // Both parts are saved first, since the next line overwrites the real one.
                const MYFLT xr = fftbuf[k], xi = fftbuf[k + 1];
                fftbuf[k] = H[k] * xr - H[k + 1] * xi;
                fftbuf[k + 1] = H[k] * xi + H[k + 1] * xr;
            }
            // Back to the packed layout the inverse transform takes.
            fftbuf[1] = fftbuf[Lp];
            fftbuf[Lp] = fftbuf[Lp + 1] = 0;
            q->quarelInverseRealFFT(q, fftbuf, Lp);
            MYFLT *olap = p->olap + static_cast<size_t>(c) * (L - 1);
            // The previous block's tail overlaps this block's first L - 1 samples; it must be
            // added before they are sent or stored.
            for (int32_t j = 0; j < L - 1; j++)
                fftbuf[j] += olap[j];
            for (int j = 0; j < direct; j++)
                p->ar[c][done + j] = fftbuf[j];
            MYFLT *ring = p->outbuf + static_cast<size_t>(c) * R;
            int32_t at = tail;
            for (int32_t j = direct; j < L; j++) {
                ring[at] = fftbuf[j];
                if (++at == R)
                    at = 0;
            }
            // Samples L to 2L - 2 become the new tail. It is shorter than a block, so it reaches
            // no further than the next one and can replace the old tail outright.
            for (int32_t j = 0; j < L - 1; j++)
                olap[j] = fftbuf[L + j];
            // Input fills just the first L slots, so the rest must be zero again before the next
            // forward transform.
            std::memset(fftbuf + L, 0, (Lp - L) * sizeof(MYFLT));
        }
        // The counters move after the channel loop because all channels share them.
        done += direct;
        outcnt += L - direct;
        tail = static_cast<int32_t>((static_cast<int64_t>(tail) + L - direct) % R);
    }
    // Never reached with R as built; keeps the outputs defined all the same.
    for (int c = 0; c < nch; c++)
        for (int i = done; i < ksmps; i++)
            p->ar[c][i] = 0;
    p->outcnt = outcnt;
    p->outhead = head;
    p->outtail = tail;
    p->incount = incount;
    return 0;
}

// State of a partitioned overlap-save convolution: the response is split into numPartitions pieces
// of Hlen frames, each transformed at twice that length. Filter spectra and accumulators are laid
// out by partition, then channel, each 2 * Hlen + 2 floats.
struct Pconvolve {
    OpcodeInstanceHeader h;
    MYFLT *ar[kMaxOutputs];
    MYFLT *ain, *ifilno, *partitionSize, *channel;
    int32_t numPartitions, Hlen, Hlen2, nchanls;
    AuxChunk H;
    // Copy of the newest Hlen samples, needed because the transform destroys workBuf; it becomes
    // the older half of the next window.
    AuxChunk savedInput;
    int32_t inCount;
    AuxChunk workBuf;
    int32_t workWrite;
    // Ring of accumulated output spectra, one per partition. curPart is the one due next; the
    // others collect results for later blocks.
    AuxChunk convBuf;
    int32_t curPart;
    // Interleaved ring: outWrite, outRead and outCount are multiplied by the channel count to
    // index it.
    AuxChunk output;
    int32_t outBufSize;   // bytes
    int32_t outWrite, outRead;  // frames
    int32_t outCount;     // frames written and not yet read
};

// Moves the Nyquist value of a packed spectrum into its own pair.
inline void unpack(MYFLT *b, int32_t n)
{
    // b must have room for n + 2 values. The copy comes first, since the next line clears slot 1.
    b[n] = b[1];
    b[1] = b[n + 1] = 0;
}

// Undoes unpack before an inverse transform.
inline void repack(MYFLT *b, int32_t n)
{
    b[1] = b[n];
    b[n] = b[n + 1] = 0;
}

// Reads the whole impulse response, turns it into filter spectra and sets up the rings. The sound
// file is needed only during this call.
int pconvolve_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Pconvolve *>(data);
    const MYFLT c = *p->channel;
    // Zero, negative and NaN requests mean all channels. Huge values are capped before the cast,
    // which would be undefined for them, and are then refused below.
    const int chanReq = !(c > 0) ? kAllChannels : c >= 2147483647.0f ? INT32_MAX : static_cast<int>(c);
    auto in = std::make_unique<SoundFileInput>();
    char *name = q->strarg2name(q, nullptr, p->ifilno, "soundin.",
                                (q->quarelGetInputArgSMask(data) & 2) != 0);
    if (!name)
        return init_error(q, "%s", Str("pconvolve: error while impulse file"));
    std::snprintf(in->fileName, sizeof in->fileName, "%s", name);
    q->mfree(q, name);
    if (chanReq != kAllChannels && (chanReq < 1 || chanReq > kMaxOutputs))
        return init_error(q, Str("channel request %d illegal"), chanReq);
    in->channel = chanReq;
    in->analysisOnly = 1;
    in->sampleRate = 0;
    void *sf = q->sndgetset(q, in.get());
    if (!sf)
        return init_error(q, "%s", Str("pconvolve: error while impulse file"));
    // Returns after a successful sndgetset have to call this first; the test lets it run with no
    // open handle.
    auto close = [&] {
        if (in->fileHandle)
            q->quarelFileClose(q, in->fileHandle);
        in->fileHandle = nullptr;
    };

    int64_t frames = in->framesRemaining;
    double duration = 0;
    if (frames < 0) {
        q->quarelWarning(q, "%s", Str("undetermined file length, will attempt requested duration"));
        frames = 0;
    } else {
        duration = static_cast<double>(frames) / in->sampleRate;
    }
    q->quarelWarning(q, Str("analyzing %ld sample frames (%3.1f secs)\n"), static_cast<long>(frames),
                     duration);
    if (frames == 0) {
        close();
        return init_error(q, Str("PCONVOLVE: impulse file %s holds no sound"), in->fileName);
    }
    const int C = chanReq == kAllChannels ? in->channelCount : 1;
    if (C != q->quarelGetOutputArgCnt(data)) {
        close();
        return init_error(q, "%s",
                          Str("PCONVOLVE: number of output channels not equal to input channels"));
    }
    if (in->sampleRate != q->sr)
        q->quarelWarning(q, "%s", Str("IR srate != orch's srate"));

    // Without a usable size of its own, the partition takes the engine's output buffer length in
    // frames.
    int64_t want = *p->partitionSize > 0 ? quarel::trunc_int(*p->partitionSize) : 0;
    if (want <= 0 && q->options && q->nchnls > 0)
        want = q->options->outputBufferSize / q->nchnls;
    // Rounds up to a power of two, 1000 to 1024. The loop stops at half of kMaxTransform because
    // the transforms are twice as long as a partition.
    int64_t P = 1;
    while (P < want && P < kMaxTransform / 2)
        P <<= 1;
    if (P < want) {
        close();
        return init_error(q, Str("PCONVOLVE: partition size %ld too large"), static_cast<long>(want));
    }
    // Rounded up, so 2500 frames in partitions of 1024 make 3, the last one partly zeros.
    const int64_t NP = (frames + P - 1) / P;
    const int64_t block = 2 * P + 2;
    const int ksmps = q->ksmps;
    // For P above ksmps the ring starts with P + ksmps frames, and up to ksmps more may be waiting
    // before a period is read. P = 64 and ksmps = 48 give 112 + 48 = 160.
    const int64_t ringFrames = P < ksmps ? 2 * int64_t(ksmps)
                               : P == ksmps ? 2 * P
                                            : std::max<int64_t>(2 * P, P + 2 * int64_t(ksmps));
    const int64_t limit = UINT32_MAX / sizeof(MYFLT);
    // Keeps the spectra's byte count within 32 bits and the ring's within outBufSize, a signed
    // int.
    if (NP * C * block > limit || ringFrames * C > INT32_MAX / int64_t(sizeof(MYFLT))) {
        close();
        return init_error(q, Str("PCONVOLVE: impulse file %s too long for partition size %ld"),
                          in->fileName, static_cast<long>(P));
    }
    p->Hlen = static_cast<int32_t>(P);
    p->Hlen2 = static_cast<int32_t>(2 * P);
    p->numPartitions = static_cast<int32_t>(NP);
    p->nchanls = C;

    q->quarelAuxAlloc(q, static_cast<size_t>(NP * C * block) * sizeof(MYFLT), &p->H);
    // The second half of each block and the end of a short last partition are not written below
    // and must be zero.
    std::memset(p->H.auxp, 0, p->H.size);
    const int32_t n2 = p->Hlen2;
    const int count = static_cast<int>(P * C);
    MYFLT *tmp = static_cast<MYFLT *>(q->mmalloc(q, static_cast<size_t>(count) * sizeof(MYFLT)));
    // Both factors are folded into the filter, so the performance loop needs no scaling.
    const MYFLT scale = q->dbfsToOne * q->quarelGetInverseRealFFTScale(q, n2);
    MYFLT *H = static_cast<MYFLT *>(p->H.auxp);
    for (int64_t part = 0; part < NP; part++) {
        const int got = q->getsndin(q, sf, tmp, count, in.get());
        if (got <= 0) {
            q->mfree(q, tmp);
            close();
            q->quarelDie(q, "%s", Str("PCONVOLVE: less sound than expected!"));
            return 1;
        }
        for (int c = 0; c < C; c++) {
            MYFLT *b = H + (part * C + c) * block;
            // got counts samples over all channels. Filling just the first half of the transform
            // confines circular wrap to the first P results, which pconvolve discards.
            for (int k = 0; k < got / C; k++)
                b[k] = tmp[k * C + c] * scale;
            q->quarelRealFFT(q, b, n2);
            unpack(b, n2);
        }
    }
    q->mfree(q, tmp);
    close();

    q->quarelAuxAlloc(q, static_cast<size_t>(P) * sizeof(MYFLT), &p->savedInput);
    p->inCount = 0;
    q->quarelAuxAlloc(q, static_cast<size_t>(block) * sizeof(MYFLT), &p->workBuf);
    // The first half of the window stands for the previous partition, silence at the start, so
    // writing begins at P.
    p->workWrite = static_cast<int32_t>(P);
    q->quarelAuxAlloc(q, static_cast<size_t>(NP * C * block) * sizeof(MYFLT), &p->convBuf);
    p->curPart = 0;
    p->outBufSize = static_cast<int32_t>(ringFrames * C * int64_t(sizeof(MYFLT)));
    q->quarelAuxAlloc(q, static_cast<size_t>(p->outBufSize), &p->output);
    p->outRead = 0;
    // With partitions longer than a period, P + ksmps frames of silence go ahead so that every
    // period finds enough to read. Shorter partitions need no such lead; when P divides ksmps,
    // results come out in the period that completes them.
    if (P > ksmps) {
        p->outCount = static_cast<int32_t>(P + ksmps);
        p->outWrite = p->outCount;
    } else {
        p->outCount = 0;
        p->outWrite = 0;
    }
    return 0;
}

// Runs the input through partition by partition. Outputs are written after the input loop has
// ended, so an output may share the input's variable.
int pconvolve(QUAREL *q, void *data)
{
    auto *p = static_cast<Pconvolve *>(data);
    // init allocates the output ring last, so it stands for the other chunks as well.
    if (!p->output.auxp)
        return quarel::perf_error(q, "%s", Str("pconvolve: not initialised"));
    const int32_t P = p->Hlen, n2 = p->Hlen2, NP = p->numPartitions, C = p->nchanls;
    const size_t block = static_cast<size_t>(n2) + 2;
    const int32_t ringFrames = p->outBufSize / static_cast<int32_t>(sizeof(MYFLT) * C);
    const int ksmps = q->ksmps;
    MYFLT *work = static_cast<MYFLT *>(p->workBuf.auxp);
    MYFLT *saved = static_cast<MYFLT *>(p->savedInput.auxp);
    MYFLT *acc = static_cast<MYFLT *>(p->convBuf.auxp);
    const MYFLT *H = static_cast<const MYFLT *>(p->H.auxp);
    MYFLT *ring = static_cast<MYFLT *>(p->output.auxp);
    const MYFLT *ain = p->ain;

    for (int i = 0; i < ksmps; i++) {
        work[p->workWrite++] = ain[i];
        saved[p->inCount++] = ain[i];
        if (p->inCount < P)
            continue;
        work[n2] = 0;
        q->quarelRealFFT(q, work, n2);
        unpack(work, n2);
        // Partition number part affects the output that many blocks from now, so its product goes
        // to the accumulator that far ahead. With NP = 3 and curPart = 2, partitions 0, 1, 2 go to
        // accumulators 2, 0, 1.
        for (int32_t part = 0; part < NP; part++) {
            int32_t s = p->curPart + part;
            if (s >= NP)
                s -= NP;
            for (int32_t c = 0; c < C; c++) {
                MYFLT *a = acc + (static_cast<size_t>(s) * C + c) * block;
                const MYFLT *h = H + (static_cast<size_t>(part) * C + c) * block;
                for (size_t k = 0; k <= static_cast<size_t>(n2); k += 2) {
                    a[k] += h[k] * work[k] - h[k + 1] * work[k + 1];
                    a[k + 1] += h[k + 1] * work[k] + h[k] * work[k + 1];
                }
            }
        }
        // The current accumulator now has its share from this block and the earlier ones, so it
        // can be turned back into samples.
        for (int32_t c = 0; c < C; c++) {
            MYFLT *a = acc + (static_cast<size_t>(p->curPart) * C + c) * block;
            repack(a, n2);
            q->quarelInverseRealFFT(q, a, n2);
            // Overlap-save: the first P samples are spoiled by circular wrap and dropped; the last
            // P are the result.
            std::memset(a, 0, P * sizeof(MYFLT));
            int32_t at = p->outWrite;
            for (int32_t k = 0; k < P; k++) {
                ring[static_cast<size_t>(at) * C + c] = a[P + k];
                if (++at == ringFrames)
                    at = 0;
            }
            // With both halves and the extra pair cleared, this accumulator can serve as the one
            // furthest ahead.
            std::memset(a + P, 0, (block - P) * sizeof(MYFLT));
        }
        p->outWrite = static_cast<int32_t>((static_cast<int64_t>(p->outWrite) + P) % ringFrames);
        p->outCount += P;
        if (++p->curPart == NP)
            p->curPart = 0;
        // The partition just finished becomes the older half of the next window.
        std::memcpy(work, saved, P * sizeof(MYFLT));
        p->inCount = 0;
        p->workWrite = P;
    }

    if (p->outCount >= ksmps) {
        p->outCount -= ksmps;
        int32_t at = p->outRead;
        for (int i = 0; i < ksmps; i++) {
            for (int32_t c = 0; c < C; c++)
                p->ar[c][i] = ring[static_cast<size_t>(at) * C + c];
            if (++at == ringFrames)
                at = 0;
        }
        p->outRead = at;
    } else {
        // Too little buffered yet: silence.
        for (int32_t c = 0; c < C; c++)
            std::memset(p->ar[c], 0, ksmps * sizeof(MYFLT));
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

// convle is a second name for convolve, with the same state and functions.
const OpcodeEntry ugens9_rows[] = {
    row("convolve", sizeof(Convolve), kInitAudio, "mmmm", "aTo", cvset, nullptr, convolve),
    row("convle", sizeof(Convolve), kInitAudio, "mmmm", "aTo", cvset, nullptr, convolve),
    row("pconvolve", sizeof(Pconvolve), kInitAudio, "mmmm", "aToo", pconvolve_init, nullptr,
        pconvolve),
};

}  // namespace

int ugens9_init_(QUAREL *q)
{
    return quarel::append_rows(q, ugens9_rows);
}
