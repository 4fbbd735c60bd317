// mp3in plays an MPEG audio file as two channels; mp3len gives its length.
#include "io/mp3dec.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/auxmem.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

using quarel::init_error;
using quarel::Mp3Decoder;
using quarel::Mp3Info;

namespace {

// Plays an MPEG audio file on two audio outputs and reports a file's length in whole seconds. Both
// opcodes open the file through open_decoder, which on failure leaves no decoder behind. mp3ininit
// sizes the buffer, prints the file's properties and moves to the start time; mp3in then empties
// the buffer sample by sample and refills it from the decoder. Buffer position, byte count and
// last result stay in Mp3inState between periods.
constexpr int kMp3FileType = 63;
constexpr int kDefaultBufferBytes = 4096;
constexpr int kMaxBufferBytes = 1 << 26;
constexpr int kFrameBytes = 4;  // two 16-bit channels
// Consecutive failed decodes a period tolerates before it gives up.
constexpr int kMaxDecodeFailures = 16;

struct Mp3inState {
    OpcodeInstanceHeader h;
    MYFLT *ar[2];
    MYFLT *ifilcod, *iskptim, *iformat, *iskipinit, *ibufsize;
    Mp3Decoder *decoder;
    // Non-zero makes mp3in decode again before it takes another sample from buf.
    int lastResult;
    int bufSize;  // bytes, a positive multiple of kFrameBytes
    size_t bytesHeld;
    int64_t pos;  // next 16-bit sample in the buffer
    int16_t *buf;
    AuxChunk auxch;
};

struct Mp3lenState {
    OpcodeInstanceHeader h;
    MYFLT *ir;
    MYFLT *ifilcod;
};

// Makes, configures and opens the decoder; stores it in *slot at once so
// that every way out leaves it either held or released.
int open_decoder(QUAREL *q, void *data, MYFLT *filcod, Mp3Decoder **slot, Mp3Info *info)
{
    *slot = quarel::mp3dec_init(q);
    if (!*slot)
        return init_error(q, "%s", Str("Not enough memory\n"));
    // Forced stereo turns a mono file into two equal channels, so a decoded frame takes
    // kFrameBytes for either kind of file.
    int r = quarel::mp3dec_configure(*slot, quarel::kMp3Stereo);
    if (r != 0) {
        quarel::mp3dec_uninit(*slot);
        *slot = nullptr;
        return init_error(q, "%s", quarel::mp3dec_error(r));
    }
    char *name = strarg2name(q, nullptr, filcod, "soundin.", quarelGetInputArgSMask(data) & 1);
    const char *shown = name ? name : "";
    int fd = -1;
    FileHandle *fh = name ? quarelFileOpenWithType(q, &fd, QL_FILE_READ, name,
                                                   const_cast<char *>("rb"), "SFDIR;SSDIR",
                                                   kMp3FileType, 0)
                          : nullptr;
    if (!fh) {
        quarel::mp3dec_uninit(*slot);
        *slot = nullptr;
        // The message uses name, so it has to be made before name is freed.
        int e = init_error(q, Str("mp3in: %s: failed to open file"), shown);
        if (name)
            mfree(q, name);
        return e;
    }
    if (name)
        mfree(q, name);
    // From here the decoder owns the file and closes it when released.
    r = quarel::mp3dec_init_file(*slot, fd, fh);
    if (r == 0)
        r = quarel::mp3dec_get_info(*slot, info);
    // mp3in steps through the buffer as pairs of 16-bit samples, so another frame size is refused
    // here. The -1 equals MPG123_ERR and yields the library's general error text.
    if (r == 0 && info->decodedSampleSize != kFrameBytes)
        r = -1;
    if (r != 0) {
        quarel::mp3dec_uninit(*slot);
        *slot = nullptr;
        return init_error(q, "%s", quarel::mp3dec_error(r));
    }
    return 0;
}

// Clearing the pointer makes a second call harmless: mp3in may call this after an error, and the
// deinit callback calls it again.
int mp3in_cleanup(QUAREL *, void *data)
{
    auto *p = static_cast<Mp3inState *>(data);
    if (p->decoder) {
        quarel::mp3dec_uninit(p->decoder);
        p->decoder = nullptr;
    }
    return 0;
}

}  // namespace

extern "C" {

int mp3ininit(QUAREL *q, void *data)
{
    auto *p = static_cast<Mp3inState *>(data);
    // A tied note goes on with the decoder it has, at its position.
    if (*p->iskipinit != 0 && p->decoder)
        return 0;
    if (p->decoder) {
        quarel::mp3dec_uninit(p->decoder);
        p->decoder = nullptr;
    }
    // Zero, negative and NaN sizes take the default. The cap is applied before the cast to int,
    // and the rounding below turns 1001 into 1004.
    double b = std::trunc(static_cast<double>(*p->ibufsize));
    int size = b > 0 ? static_cast<int>(std::min(b, static_cast<double>(kMaxBufferBytes)))
                     : kDefaultBufferBytes;
    // Whole decoded frames only: a partial one would stall the skip and
    // reach past the buffer.
    size = (size + kFrameBytes - 1) / kFrameBytes * kFrameBytes;
    Mp3Info info;
    std::memset(&info, 0, sizeof info);
    if (int e = open_decoder(q, data, p->ifilcod, &p->decoder, &info))
        return e;
    double skip = std::trunc(static_cast<double>(*p->iskptim) * q->sr + 1.0);
    // A non-finite skip becomes 0, and the clamp keeps the cast within int64_t. A negative count
    // means that the loop below does not run.
    int64_t s = std::isfinite(skip) ? static_cast<int64_t>(std::clamp(skip, -1.0, 9.0e15)) : 0;
    int seconds = static_cast<int>(std::min(info.duration, 2.0e9));
    char version[32];
    std::snprintf(version, sizeof version, "%s%s", quarel::mpeg_version(info.sampleRate),
                  quarel::mpeg_layer(info.layer));
    quarelWarning(q, "Input:  %s, %s, %d kbps, %d Hz  (%d:%02d)\n", version,
                  info.channels > 1 ? "stereo" : "mono", info.bitRate, info.sampleRate,
                  seconds / 60, seconds % 60);
    int orcSr = quarel::trunc_int(q->sr + 0.5f);
    // Nothing here resamples: a 22050 Hz file in a 44100 Hz orchestra plays at twice its speed.
    if (orcSr != info.sampleRate)
        quarelWarning(q, Str("mp3in: file sample rate (%d) != orchestra sr (%d)\n"),
                      info.sampleRate, orcSr);
    p->bufSize = size;
    if (!p->auxch.auxp || p->auxch.size < static_cast<uint32_t>(size))
        quarelAuxAlloc(q, static_cast<size_t>(size), &p->auxch);
    // Set again on each full init, because the allocation above may have replaced the memory.
    p->buf = static_cast<int16_t *>(p->auxch.auxp);
    p->bytesHeld = 0;
    const int64_t framesPerBuffer = size / kFrameBytes;
    int r = 0;
    while (s > 0) {
        // A 4096-byte buffer holds 1024 frames, so an s of 2500 is decoded as 1024, 1024 and 452
        // frames, each piece overwriting the one before.
        int64_t n = std::min(s, framesPerBuffer);
        s -= n;
        r = quarel::mp3dec_decode(p->decoder, reinterpret_cast<unsigned char *>(p->buf),
                                  static_cast<size_t>(n * kFrameBytes), &p->bytesHeld);
        if (r != 0 || p->bytesHeld == 0)
            break;  // past the end of the stream: nothing more to skip
    }
    p->pos = 0;
    // A decode error is kept and not returned, so mp3in tries again in its first period.
    p->lastResult = r;
    quarelRegisterDeinitCallback(q, data, mp3in_cleanup);
    return 0;
}

int mp3in(QUAREL *q, void *data)
{
    auto *p = static_cast<Mp3inState *>(data);
    const int nsmps = q->ksmps;
    // Sample value 32767 becomes exactly zeroDbfs, so -32768 lands slightly beyond it.
    const MYFLT scale = q->zeroDbfs / 32767.0f;
    int failures = 0;
    for (int n = 0; n < nsmps; n++) {
        for (int ch = 0; ch < 2; ch++) {
            // pos counts samples and bytesHeld counts bytes: with 4096 bytes held, the refill
            // comes at pos 2048.
            while (p->lastResult != 0 || p->pos * 2 >= static_cast<int64_t>(p->bytesHeld)) {
                p->lastResult =
                    quarel::mp3dec_decode(p->decoder, reinterpret_cast<unsigned char *>(p->buf),
                                          static_cast<size_t>(p->bufSize), &p->bytesHeld);
                // No data ends the period whatever the result. Failures that still deliver data
                // are retried; the count is not reset by a good decode, so the 17th in one period
                // gives up.
                if (p->bytesHeld == 0 || (p->lastResult != 0 && ++failures > kMaxDecodeFailures)) {
                    p->bytesHeld = 0;
                    // Both channels are silenced from n on, including a left sample already
                    // written when the data runs out on the right.
                    std::fill(p->ar[0] + n, p->ar[0] + nsmps, 0.0f);
                    std::fill(p->ar[1] + n, p->ar[1] + nsmps, 0.0f);
                    goto done;
                }
                p->pos = 0;
            }
            p->ar[ch][n] = static_cast<MYFLT>(p->buf[p->pos]) * scale;
            p->pos++;
        }
    }
done:
    // The plain end of the stream leaves lastResult at 0, so the note goes on in silence. After an
    // error the decoder is gone; a later call gets MPG123_ERR and 0 bytes from mp3dec_decode,
    // writes silence and returns -1 again.
    if (p->lastResult != 0) {
        mp3in_cleanup(q, data);
        return -1;
    }
    return 0;
}

int mp3len(QUAREL *q, void *data)
{
    auto *p = static_cast<Mp3lenState *>(data);
    Mp3Decoder *decoder = nullptr;
    Mp3Info info;
    std::memset(&info, 0, sizeof info);
    if (int e = open_decoder(q, data, p->ifilcod, &decoder, &info))
        return e;
    *p->ir = static_cast<MYFLT>(std::trunc(info.duration));
    // The decoder is local to this call, so it is released here and needs no deinit callback.
    quarel::mp3dec_uninit(decoder);
    return 0;
}

}  // extern "C"

namespace {

OpcodeEntry mp3_rows[] = {
    quarel::opcode_row("mp3in", sizeof(Mp3inState), quarel::kInitAudio, "aa", "Toooo", mp3ininit,
                       nullptr, mp3in),
    quarel::opcode_row("mp3len", sizeof(Mp3lenState), quarel::kInitOnly, "i", "T", mp3len,
                       nullptr, nullptr),
};

}  // namespace

extern "C" long mp3in_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(mp3_rows, rows);
}
