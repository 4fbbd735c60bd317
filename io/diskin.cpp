// Sound files streamed during a note: soundin (at the file's pace), diskin
// (variable speed, linear interpolation), diskin2 (kernels up to windowed
// sinc, resampling, double buffering); soundout and soundouts write raw
// audio.
#include "opcodes/core/families.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/files.h"
#include "engine/core/auxmem.h"
#include "engine/core/names.h"
#include "io/sample_range.h"
#include "io/sndfile_types.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Sizes the aout arrays of the reader states, and open_reader refuses a note with more outputs.
// The output type string in the opcode table has to stay in step with it.
constexpr int kMaxChannels = 40;
// Positions and increments are int64_t with the frame number above bit 28 and the fraction below:
// 1.5 frames is 402653184. Shifting right rounds down, so a quarter frame before the start reads
// as frame -1 with fraction 0.75.
constexpr int kFracBits = 28;
constexpr int64_t kFracOne = int64_t{1} << kFracBits;
constexpr int64_t kFracMask = kFracOne - 1;
// Positions stay far from overflow whatever the pitch or note length.
constexpr int64_t kPositionLimit = int64_t{1} << 61;
// One sample moves the position by at most 2^44 units, so clamping it to kPositionLimit once per
// period is enough: from 2^61 it takes 393216 such steps to reach the end of int64_t.
constexpr double kMaxPitch = 65536.0;

// The pointers after the header follow the argument order of the opcode's table row, outputs first
// and then inputs. The same holds for the other state structs, so reordering these members would
// misassign arguments.
struct SoundinState {
    OpcodeInstanceHeader h;
    MYFLT *aout[kMaxChannels];
    MYFLT *ifilcod, *iskptim, *iformat, *iskipinit, *ibufsize;
    int channels;
    int bufSize;  // frames
    int64_t fileLength;
    // File frame held at buf[0]. After a refill it is a multiple of bufSize, and it can be
    // negative.
    int64_t bufStart;
    // Next file frame to play. It may start below 0 after a negative skip time, which gives
    // silence until frame 0 is reached.
    int64_t readPos;
    MYFLT *buf;
    SNDFILE *sf;
    MYFLT scale;
    FdEntry fdch;
    AuxChunk auxch;
};

struct DiskinState {
    OpcodeInstanceHeader h;
    MYFLT *aout[kMaxChannels];
    MYFLT *ifilcod, *kpitch, *iskptim, *iwraparound, *iformat, *iskipinit, *ibufsize;
    int initDone;  // 0 never, -1 after init, 1 after the first period
    int channels;
    int bufSize;  // frames, a power of two; size + 1 frames are held
    int wrap;
    int32_t fileLength;
    int32_t bufStart;
    int64_t pos;  // frames, 28 fraction bits
    int64_t incr;
    SNDFILE *sf;
    // The last pitch turned into incr. Init sets both to 0, so the pair agrees before the first
    // period.
    MYFLT prevPitch;
    MYFLT scale;
    MYFLT *buf;
    AuxChunk auxch;
    FdEntry fdch;
};

struct Diskin2State {
    OpcodeInstanceHeader h;
    MYFLT *aout[kMaxChannels];
    MYFLT *ifilcod, *kpitch, *iskptim, *iwrap, *iformat, *iwsize, *ibufsize, *iskipinit;
    int initDone;
    int channels;
    int bufSize;
    int wrap;
    int32_t fileLength;
    int32_t bufStart;
    int64_t pos;
    int64_t incr;
    // First file frame of prevBuf. It must be exchanged or updated whenever the two buffer
    // pointers are swapped.
    int32_t prevBufStart;
    int winSize;
    MYFLT *buf;
    // buf and prevBuf are the two halves of one auxch allocation and trade places during play, so
    // neither can be assumed to be the start of the chunk.
    MYFLT *prevBuf;
    MYFLT prevPitch;
    // Curvature of the sinc window, computed at init only when winSize is above 2.
    MYFLT winFact;
    double rateRatio;  // file rate / orchestra rate
    MYFLT scale;
    SNDFILE *sf;
    FdEntry fdch;
    AuxChunk auxch;
};

struct SoundoutState {
    OpcodeInstanceHeader h;
    // soundout: signal, file, format; soundouts: left, right, file, format
    MYFLT *args[4];
    SNDFILE *sf;
    FileHandle *fh;
    MYFLT *writePtr;
    MYFLT *bufEnd;
    float fullScale;  // fixed-point and companded files: samples kept within it
    // Holds samples, not frames. The even length matters to soundouts, whose left and right pairs
    // then end exactly at the buffer's end.
    MYFLT buffer[1024];
};

// Adds one half and truncates, saturating outside the int range. NaN fails the comparison and
// comes back as -2147483647, so callers that replace values of 0 or less with a default also catch
// it.
int round_half_up(MYFLT v)
{
    double d = static_cast<double>(v) + 0.5;
    if (!(d > -2147483648.0 && d < 2147483647.0))
        return d > 0 ? 2147483647 : -2147483647;
    return static_cast<int>(d);
}

// Largest multiple of size not above v. Division truncates toward zero, so negative values need
// the extra step: -5 with size 64 gives quotient 0, corrected to -1, hence -64.
int64_t floor_to(int64_t v, int64_t size)
{
    int64_t q = v / size;
    if (v % size != 0 && v < 0)
        q--;
    return q * size;
}

// Doubles minimum until it reaches target, so the result is a power of two only if minimum is one,
// and minimum must be positive for the loop to end. A target of 100 from 64 gives 128.
int64_t next_pow2(int64_t target, int64_t minimum)
{
    int64_t s = minimum;
    while (s < target)
        s <<= 1;
    return s;
}

// libsndfile encoding of a headerless file by the sample-format argument;
// -1 for an argument outside -1..9. `zeroCode` is what 0 selects.
int raw_encoding(MYFLT arg, int zeroCode)
{
    // Row 0 belongs to argument -1 and means no raw encoding, so the file's header decides. The -2
    // in row 1 is a marker replaced by zeroCode, not a libsndfile code.
    static const int kCodes[] = {0, -2, SF_FORMAT_PCM_S8, SF_FORMAT_ALAW, SF_FORMAT_ULAW,
                                 SF_FORMAT_PCM_16, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT,
                                 SF_FORMAT_PCM_U8, SF_FORMAT_PCM_24, SF_FORMAT_DOUBLE};
    // The offset keeps the sum positive so that truncation rounds to nearest: argument 4 gives
    // 6.5, then 6, then row 5, which is 16-bit PCM. The negated test also turns NaN away.
    double d = static_cast<double>(arg) + 2.5;
    if (!(d >= 0.0 && d < 12.0))
        return -1;
    int row = static_cast<int>(d) - 1;
    if (row < 0 || row > 10)
        return -1;
    return kCodes[row] == -2 ? zeroCode : kCodes[row];
}

// 0dbfs scaling, except float data outside WAV, AIFF and W64, which carries
// the engine's own scale.
MYFLT file_scale(QUAREL *q, int format)
{
    // The container type is compared after shifting, with 1, 2 and 11 being WAV, AIFF and W64.
    // Headerless float data has the RAW type and therefore gets a scale of 1.
    int enc = format & SF_FORMAT_SUBMASK, type = (format & SF_FORMAT_TYPEMASK) >> 16;
    if ((enc == SF_FORMAT_FLOAT || enc == SF_FORMAT_DOUBLE) && type != 1 && type != 2 &&
        type != 11)
        return 1.0f;
    return q->zeroDbfs;
}

struct OpenedFile {
    SNDFILE *sf = nullptr;
    SF_INFO info{};
    const char *path = "";
};

// Continue means a file was newly opened and the caller must take over its handle. KeepOld means
// the earlier file is still open and the caller returns without touching its state. With Failed,
// the error code is in *result.
enum class Opened { Failed, Continue, KeepOld };

// What the opened file holds: soundin and diskin2 say it at the fullest
// message level, diskin as a warning.
void report_opened(QUAREL *q, const char *prefix, const OpenedFile &f)
{
    const long frames = static_cast<long>(f.info.frames);
    if (std::strcmp(prefix, "diskin") == 0) {
        quarelWarning(q, Str("diskin: opened '%s':\n        %d Hz, %d channel(s), "
                             "%ld sample frames\n"),
                      f.path, f.info.samplerate, f.info.channels, frames);
    } else if ((q->options->messageLevel & 7) == 7) {
        if (std::strcmp(prefix, "soundin") == 0)
            quarelMessage(q, Str("soundin: opened '%s':\n         %d Hz, %d channel(s), "
                                 "%ld sample frames\n"),
                          f.path, f.info.samplerate, f.info.channels, frames);
        else
            quarelMessage(q, Str("diskin2: opened '%s':\n         %d Hz, %d channel(s), "
                                 "%ld sample frames\n"),
                          f.path, f.info.samplerate, f.info.channels, frames);
    }
}

// The readers' shared opening. `prefix` is "soundin", "diskin" or "diskin2".
Opened open_reader(QUAREL *q, void *data, const char *prefix, FdEntry *fdch, MYFLT *filcod,
                   int encoding, bool skipInit, OpenedFile *out,
                   int *channelsOut, int *result)
{
    // The number of outputs written in the orchestra sets the channel count; the file is checked
    // against it later.
    int n = quarelGetOutputArgCnt(data);
    if (n <= 0 || n > kMaxChannels) {
        *result = init_error(q, Str("%s: invalid number of channels"), prefix);
        return Opened::Failed;
    }
    *channelsOut = n;
    // A handle is already present when the same instance is initialised again. Skipping init keeps
    // it; otherwise it is closed before fdch is reused for the new file.
    if (fdch->fd) {
        if (skipInit)
            return Opened::KeepOld;
        fdclose(q, fdch);
    }
    if (encoding < 0) {
        *result = init_error(q, Str("%s: unknown sample format"), prefix);
        return Opened::Failed;
    }
    SF_INFO &info = out->info;
    // libsndfile takes the rate, channels and format from here for a headerless file. With format
    // 0 it reads the header and overwrites them, which is why the channel count is compared after
    // opening.
    std::memset(&info, 0, sizeof info);
    info.samplerate = round_half_up(q->sr);
    info.channels = n;
    info.format = encoding ? (SF_FORMAT_RAW | encoding) : 0;
    // Bit 0 of the mask says whether the first input, the file name, is a string. The returned
    // name is released with mfree on both the failure and the success path.
    char *name = strarg2name(q, nullptr, filcod, "soundin.",
                             quarelGetInputArgSMask(data) & 1);
    if (!name) {
        *result = init_error(q, Str("%s: %s: failed to open file"), prefix, "");
        return Opened::Failed;
    }
    SNDFILE *sf = nullptr;
    FileHandle *fh = quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_READ, name, &info,
                                            "SFDIR;SSDIR", 36, 0);
    if (!fh) {
        *result = init_error(q, Str("%s: %s: failed to open file"), prefix, name);
        mfree(q, name);
        return Opened::Failed;
    }
    mfree(q, name);
    // The handle is stored and recorded before the channel check, because that check gives the
    // file back through fdclose on the same fdch.
    fdch->fd = fh;
    fdrecord(q, fdch);
    out->sf = sf;
    out->path = quarelGetFileName(fh);
    // Before the channel check, so a refused file still shows what it holds.
    report_opened(q, prefix, *out);
    // The file's channels must match the outputs whatever the message level:
    // anything else would be misframed.
    if (info.channels != n) {
        *result = init_error(q, Str("%s: number of output args inconsistent with number of "
                                    "file channels"),
                             prefix);
        fdclose(q, fdch);
        return Opened::Failed;
    }
    return Opened::Continue;
}

// Clears samples from up to but not including to, and skips null slots, so it can be run over more
// slots than the note has outputs.
void zero_outputs(MYFLT *const *aout, int channels, int from, int to)
{
    for (int c = 0; c < channels; c++)
        if (aout[c])
            std::fill(aout[c] + from, aout[c] + to, 0.0f);
}

// Reads up to `frames` frames at `start` into `dest` (room for `frames`
// frames) and zeroes what the file does not cover.
void fill_frames(SNDFILE *sf, MYFLT *dest, int channels, int64_t start, int64_t frames,
                 int64_t fileLength)
{
    // got stays 0 when the start lies outside the file, the seek fails or the read returns an
    // error, and the whole block is then zeroed. For a 100-frame file, a block of 64 at frame 64
    // reads 36 frames and clears the other 28.
    int64_t got = 0;
    if (start >= 0 && start < fileLength && sf) {
        int64_t want = std::min(frames, fileLength - start);
        if (sf_seek(sf, start, SEEK_SET) >= 0) {
            sf_count_t r = sf_readf_float(sf, dest, want);
            got = r > 0 ? r : 0;
        }
    }
    std::fill(dest + got * channels, dest + frames * channels, 0.0f);
}

// Turns frames per sample into a 28-bit fixed-point step: 0.5 gives 134217728. NaN, the one value
// unequal to itself, gives 0 and so holds the position still.
int64_t pitch_increment(double speed)
{
    if (!(speed == speed))
        return 0;
    speed = std::clamp(speed, -kMaxPitch, kMaxPitch);
    return std::llrint(speed * static_cast<double>(kFracOne));
}

int64_t clamp_position(int64_t pos)
{
    return std::clamp(pos, -kPositionLimit, kPositionLimit);
}

}  // namespace

extern "C" {

// ---- soundin ----

int sndinset(QUAREL *q, void *data)
{
    auto *p = static_cast<SoundinState *>(data);
    bool skip = *p->iskipinit != 0;
    // Format 0 means headerless data in the encoding set by the engine's sampleFormat option;
    // diskin2_init uses 16-bit PCM there instead.
    int enc = raw_encoding(*p->iformat, q->options->sampleFormat & SF_FORMAT_SUBMASK);
    OpenedFile f;
    int result = 0;
    Opened o = open_reader(q, data, "soundin", &p->fdch, p->ifilcod, enc, skip, &f,
                           &p->channels, &result);
    if (o == Opened::Failed)
        return result;
    if (o == Opened::KeepOld)
        return 0;
    p->sf = f.sf;
    // With a buffer left from an earlier init, skipping init replaces just the file handle.
    // Position, buffer, length and scale carry on as they were.
    if (p->buf && skip)
        return 0;
    p->fileLength = f.info.frames;
    int orcSr = round_half_up(q->sr);
    // soundin does no rate conversion, so a mismatch changes the pitch and is merely reported.
    if (f.info.samplerate != orcSr)
        quarelWarning(q, Str("soundin: file sample rate (%d) != orchestra sr (%d)\n"),
                      f.info.samplerate, orcSr);
    p->scale = file_scale(q, f.info.format);
    // The skip time is counted at the file's own rate: 0.5 seconds at 44100 Hz is frame 22050. The
    // clamp comes before the cast because converting an out-of-range double to an integer is
    // undefined.
    double start = std::round(static_cast<double>(*p->iskptim) * f.info.samplerate);
    p->readPos = std::isfinite(start) ? static_cast<int64_t>(std::clamp(start, -4.0e18, 4.0e18))
                                      : 0;
    // The argument counts samples over all channels, so 2048 with two channels gives 1024 frames.
    // The result is a power of two from 64 to 1048576 frames.
    int b = round_half_up(*p->ibufsize);
    if (b <= 0)
        b = 2048;
    int64_t size = next_pow2(std::min<int64_t>(b / p->channels, 1048576), 64);
    p->bufSize = static_cast<int>(size);
    size_t bytes = static_cast<size_t>(size) * p->channels * sizeof(MYFLT);
    if (!p->auxch.auxp || p->auxch.size != bytes)
        quarelAuxAlloc(q, bytes, &p->auxch);
    p->buf = static_cast<MYFLT *>(p->auxch.auxp);
    // Places the empty buffer where the first frame cannot be inside it, forcing a read. For
    // readPos 0 and size 1024, bufStart -1024 gives offset 1024, just past the end; a negative
    // readPos with bufStart at size gives a negative offset.
    p->bufStart = p->readPos < 0 ? size : -size;
    return 0;
}

int soundin(QUAREL *q, void *data)
{
    auto *p = static_cast<SoundinState *>(data);
    if (!p->fdch.fd || !p->buf)
        return perf_error(q, "%s", Str("soundin: not initialised"));
    const int n = p->channels, nsmps = q->ksmps;
    const int64_t size = p->bufSize;
    const MYFLT scale = p->scale;
    for (int i = 0; i < nsmps; i++) {
        int64_t offset = p->readPos - p->bufStart;
        // Refills on the block boundary below readPos: with size 1024, position 1030 loads frames
        // 1024 to 2047 and continues at offset 6. Past the end of the file the refills yield
        // zeros, so the note goes on silently.
        if (offset < 0 || offset >= size) {
            p->bufStart = floor_to(p->readPos, size);
            fill_frames(p->sf, p->buf, n, p->bufStart, size, p->fileLength);
            offset = p->readPos - p->bufStart;
        }
        const MYFLT *frame = p->buf + offset * n;
        for (int c = 0; c < n; c++)
            p->aout[c][i] = scale * frame[c];
        p->readPos++;
    }
    return 0;
}

// ---- diskin ----

int newsndinset(QUAREL *q, void *data)
{
    auto *p = static_cast<DiskinState *>(data);
    bool skip = *p->iskipinit != 0;
    int enc = raw_encoding(*p->iformat, q->options->sampleFormat & SF_FORMAT_SUBMASK);
    OpenedFile f;
    int result = 0;
    Opened o = open_reader(q, data, "diskin", &p->fdch, p->ifilcod, enc, skip, &f,
                           &p->channels, &result);
    if (o == Opened::Failed)
        return result;
    if (o == Opened::KeepOld)
        return 0;
    p->sf = f.sf;
    if (p->initDone && skip)
        return 0;
    p->fileLength = static_cast<int32_t>(std::min<sf_count_t>(f.info.frames, INT32_MAX - 1));
    int orcSr = round_half_up(q->sr);
    if (f.info.samplerate != orcSr)
        quarelWarning(q, Str("diskin: warning: file sample rate (%d) != orchestra sr (%d)\n"),
                      f.info.samplerate, orcSr);
    p->scale = file_scale(q, f.info.format);
    // Wrapping is refused for an empty file, where folding by a length of 0 would do nothing.
    p->wrap = *p->iwraparound != 0 && p->fileLength > 0;
    double start = static_cast<double>(*p->iskptim) * f.info.samplerate;
    // Written as a negated comparison so that a NaN skip time also falls back to zero. A start
    // exactly at the file's length is accepted.
    if (!(start <= p->fileLength)) {
        quarelWarning(q, "%s", Str("skip time larger than audio data, substituting zero."));
        start = 0;
    } else if (start < 0) {
        quarelWarning(q, "%s", Str("negative skip time, substituting zero."));
        start = 0;
    }
    p->pos = static_cast<int64_t>(start + 0.5) << kFracBits;
    p->incr = 0;
    p->prevPitch = 0;
    double b = std::trunc(static_cast<double>(*p->ibufsize));
    if (!(b > 0))
        b = 4096;
    // The limit of 1.0e9 is applied before the cast to keep it defined. The default of 4096
    // samples becomes 2048 frames for two channels, and sizes stay between 128 and 1048576 frames.
    int64_t target = static_cast<int64_t>(std::min(b, 1.0e9)) / p->channels;
    int64_t size = std::min<int64_t>(next_pow2(target, 128), 1048576);
    p->bufSize = static_cast<int>(size);
    quarelWarning(q, Str("bufsize %d\n"), p->bufSize);
    // Marks the buffer as holding nothing useful: for any frame from 0 up the offset is at least 2
    // * size, beyond the size + 1 frames held, so the first access reads the file.
    p->bufStart = static_cast<int32_t>(-2 * size);
    size_t bytes = static_cast<size_t>(2 * size) * p->channels * sizeof(MYFLT);
    if (!p->auxch.auxp || p->auxch.size < bytes)
        quarelAuxAlloc(q, bytes, &p->auxch);
    p->buf = static_cast<MYFLT *>(p->auxch.auxp);
    // Leaves a note for soundinew, which settles the starting end of the file in its first period
    // from the sign of kpitch.
    p->initDone = -1;
    return 0;
}

namespace {

// Frame j of a diskin file; size + 1 frames are held, so the two frames of
// one interpolation rarely need two refills.
inline const MYFLT *diskin_frame(DiskinState *p, int64_t j)
{
    // Folds the neighbour frame across the loop point: in a file of 100 frames, idx + 1 = 100
    // becomes frame 0, so the last frame interpolates into the first.
    if (p->wrap) {
        if (j >= p->fileLength)
            j -= p->fileLength;
        else if (j < 0)
            j += p->fileLength;
    }
    int64_t offset = j - p->bufStart;
    if (offset < 0 || offset > p->bufSize) {
        int64_t start = floor_to(j, p->bufSize);
        // A position may reach 2^33 frames, more than int32_t holds. After clamping, a frame that
        // far out still lies outside the block, and the test below returns null.
        p->bufStart = static_cast<int32_t>(std::clamp<int64_t>(start, INT32_MIN / 2, INT32_MAX / 2));
        fill_frames(p->sf, p->buf, p->channels, p->bufStart, p->bufSize + 1, p->fileLength);
        offset = j - p->bufStart;
        if (offset < 0 || offset > p->bufSize)
            return nullptr;  // far outside the file: silence
    }
    return p->buf + offset * p->channels;
}

}  // namespace

int soundinew(QUAREL *q, void *data)
{
    auto *p = static_cast<DiskinState *>(data);
    if (p->initDone == 0 || !p->fdch.fd)
        return perf_error(q, "%s", Str("diskin: not initialised"));
    const int n = p->channels, nsmps = q->ksmps;
    if (p->initDone == -1) {
        p->initDone = 1;
        // Backward play from the start would have nothing to read, so it begins at the end of the
        // file instead. A positive skip time is left alone.
        if (p->pos <= 0 && *p->kpitch < 0)
            p->pos = static_cast<int64_t>(p->fileLength) << kFracBits;
    }
    if (*p->kpitch != p->prevPitch) {
        p->prevPitch = *p->kpitch;
        p->incr = pitch_increment(p->prevPitch);
    }
    // Needed because both interpolation terms are added to the outputs, and a null frame adds
    // nothing.
    zero_outputs(p->aout, n, 0, nsmps);
    const MYFLT scale = p->scale;
    const int64_t len = p->fileLength, lenFix = len << kFracBits;
    for (int i = 0; i < nsmps; i++) {
        int64_t idx = p->pos >> kFracBits;
        MYFLT f = static_cast<MYFLT>(p->pos & kFracMask) * (1.0f / static_cast<MYFLT>(kFracOne));
        // The file scale is folded into the two weights. At fraction 0.25 they are 0.75 and 0.25
        // times scale.
        MYFLT w0 = scale * (1.0f - f), w1 = scale * f;
        if (const MYFLT *a = diskin_frame(p, idx))
            for (int c = 0; c < n; c++)
                p->aout[c][i] += a[c] * w0;
        if (const MYFLT *b = diskin_frame(p, idx + 1))
            for (int c = 0; c < n; c++)
                p->aout[c][i] += b[c] * w1;
        p->pos += p->incr;
        // Moves by a whole file length, so the fraction survives the loop: with 1000 frames at
        // speed 1, position 999.5 steps to 1000.5 and becomes 0.5.
        if (p->wrap) {
            idx = p->pos >> kFracBits;
            if (idx >= len)
                p->pos -= lenFix;
            else if (idx < 0)
                p->pos += lenFix;
        }
    }
    p->pos = clamp_position(p->pos);
    return 0;
}

// ---- diskin2 ----

int diskin2_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Diskin2State *>(data);
    bool skip = *p->iskipinit != 0;
    int enc = raw_encoding(*p->iformat, SF_FORMAT_PCM_16);
    OpenedFile f;
    int result = 0;
    Opened o = open_reader(q, data, "diskin2", &p->fdch, p->ifilcod, enc, skip, &f,
                           &p->channels, &result);
    if (o == Opened::Failed)
        return result;
    if (o == Opened::KeepOld)
        return 0;
    p->sf = f.sf;
    if (p->initDone && skip)
        return 0;
    // The kernel size ends up as 1, 2 or a multiple of 4 up to 1024: 3 and 5 give 4, 6 gives 8, 0
    // or less gives 4. diskin2_perf's switch and the sign rule in sinc_sample both depend on this.
    int w = round_half_up(*p->iwsize);
    if (w <= 0)
        w = 4;
    else if (w > 2)
        w = std::min(((std::min(w, 1024) + 2) / 4) * 4, 1024);
    p->winSize = w;
    // Dividing by the half width squared makes the window 1 - c * x * x end at the value of the
    // power term. For w = 8 it falls from 1 at the centre to about 0.18 at x = 4, and is squared
    // when applied.
    if (w > 2)
        p->winFact = (1.0f - std::pow(static_cast<float>(w) * 0.85172f, -0.89624f)) /
                     (static_cast<float>(w * w) / 4.0f);
    p->fileLength = static_cast<int32_t>(std::min<sf_count_t>(f.info.frames, INT32_MAX - 1));
    p->rateRatio = 1.0;
    int orcSr = round_half_up(q->sr);
    if (f.info.samplerate != orcSr) {
        // Nearest-frame mode keeps a ratio of 1 and plays the file at the orchestra's rate. Other
        // kernels resample: a 44100 Hz file at sr 48000 gets ratio 0.91875.
        if (w == 1)
            quarelWarning(q,
                          Str("diskin2: warning: file sample rate (%d) != orchestra sr (%d)\n"),
                          f.info.samplerate, orcSr);
        else
            p->rateRatio = static_cast<double>(f.info.samplerate) / static_cast<double>(q->sr);
    }
    p->scale = file_scale(q, f.info.format);
    p->wrap = *p->iwrap != 0 && p->fileLength > 0;
    // Multiplying sr by the ratio gives the file's rate, so the skip time is exact when
    // resampling. With kernel size 1 the ratio is 1, and the skip counts frames at the orchestra's
    // rate.
    double start = std::round(static_cast<double>(*p->iskptim) * q->sr * p->rateRatio *
                              static_cast<double>(kFracOne));
    if (!std::isfinite(start))
        start = 0;
    start = std::clamp(start, -4.0e18, 4.0e18);
    int64_t pos = static_cast<int64_t>(start);
    if (p->wrap) {
        int64_t lenFix = static_cast<int64_t>(p->fileLength) << kFracBits;
        // The remainder keeps the sign of pos, so a negative skip time needs one length added to
        // land inside the file.
        pos %= lenFix;
        if (pos < 0)
            pos += lenFix;
    }
    p->pos = pos;
    p->incr = 0;
    p->prevPitch = 0;
    int b = round_half_up(*p->ibufsize);
    if (b <= 0)
        b = 4096;
    int64_t m = b / p->channels;
    // A block never holds fewer frames than the kernel. Away from the loop point a kernel then
    // touches at most two neighbouring blocks, which the two buffers can hold together.
    int64_t target = m >= w ? std::min<int64_t>(m, 1048576) : w;
    int64_t size = next_pow2(target, 128);
    p->bufSize = static_cast<int>(size);
    size_t bytes = static_cast<size_t>(2 * size) * p->channels * sizeof(MYFLT);
    if (!p->auxch.auxp || p->auxch.size != bytes)
        quarelAuxAlloc(q, bytes, &p->auxch);
    p->buf = static_cast<MYFLT *>(p->auxch.auxp);
    p->prevBuf = p->buf + size * p->channels;
    // Both halves: a kept chunk would otherwise replay an earlier note.
    std::fill(p->buf, p->buf + 2 * size * p->channels, 0.0f);
    // Both halves claim the frames just before the file, which are silent, and both are zeroed. A
    // kernel reaching back to frame -1 without wrapping is thus served without a read, while frame
    // 0 triggers one.
    p->bufStart = p->prevBufStart = static_cast<int32_t>(-size);
    p->initDone = 1;
    return 0;
}

namespace {

inline const MYFLT *diskin2_frame(Diskin2State *p, int64_t j)
{
    if (p->wrap) {
        if (j >= p->fileLength)
            j -= p->fileLength;
        else if (j < 0)
            j += p->fileLength;
    }
    const int64_t size = p->bufSize;
    int64_t offset = j - p->bufStart;
    if (offset < 0 || offset >= size) {
        // The swap comes first in either case. If the other buffer holds frame j, the start
        // positions are swapped too and nothing is read. If not, the older block is now in buf to
        // be overwritten, and the more recent one survives as prevBuf. A kernel straddling two
        // blocks therefore switches between them without reading the file.
        std::swap(p->buf, p->prevBuf);
        int64_t prevOffset = j - p->prevBufStart;
        if (prevOffset >= 0 && prevOffset < size) {
            std::swap(p->bufStart, p->prevBufStart);
            offset = prevOffset;
        } else {
            p->prevBufStart = p->bufStart;
            int64_t start = floor_to(j, size);
            p->bufStart = static_cast<int32_t>(std::clamp<int64_t>(start, INT32_MIN / 2, INT32_MAX / 2));
            fill_frames(p->sf, p->buf, p->channels, p->bufStart, size, p->fileLength);
            offset = j - p->bufStart;
            if (offset < 0 || offset >= size)
                return nullptr;
        }
    }
    return p->buf + offset * p->channels;
}

// Adds one weighted frame to sample i of each output. The sums are unscaled; diskin2_perf applies
// the file scale after the whole period.
inline void add_frame(Diskin2State *p, int i, int64_t j, double weight)
{
    if (const MYFLT *fr = diskin2_frame(p, j)) {
        MYFLT wt = static_cast<MYFLT>(weight);
        for (int c = 0; c < p->channels; c++)
            p->aout[c][i] += fr[c] * wt;
    }
}

void sinc_sample(Diskin2State *p, int i, int64_t idx, double f, bool faster, double r,
                 double c, double piR, double cosTerm)
{
    const int h = p->winSize / 2;
    // Distance from the play position to the kernel's first frame, idx + 1 - h. With 8 points and
    // f = 0.25, x runs from -3.25 to 3.75 over frames idx - 3 to idx + 4.
    double x0 = (1.0 - h) - f;
    if (faster) {
        // Successive values of sin(piR * x) come from a recurrence instead of a sine call per
        // frame: d is the latest difference, and adding cosTerm * u, with cosTerm = 2cos(piR) - 2,
        // gives the next one. At k = 0 the difference is already known from u1, so the update is
        // skipped.
        double u = std::sin(piR * x0), u1 = std::sin(piR * x0 + piR);
        double d = u1 - u;
        for (int k = 0; k < p->winSize; k++) {
            double x = x0 + k;
            double weight;
            // These are the two places where x can be almost 0, being -f at k = h - 1 and 1 - f at
            // k = h. The quotient tends to r there, so the limit is used instead of dividing by
            // nearly zero.
            if ((k == h - 1 && f < 0.00003) || (k == h && f > 0.99997))
                weight = r;
            else
                weight = u / (M_PI * x);
            double win = 1.0 - c * x * x;
            add_frame(p, i, idx + 1 - h + k, weight * win * win);
            if (k > 0)
                d += cosTerm * u;
            u += d;
        }
    } else {
        // At full bandwidth one sine serves the whole kernel: x advances by 1, so sin(pi * x) just
        // changes sign. Even k takes the plus sign because h is even, the sizes here being
        // multiples of 4. The caller handles fractions close to 0 or 1, where x would vanish.
        double s = std::sin(M_PI * f) / M_PI;
        for (int k = 0; k < p->winSize; k++) {
            double x = x0 + k;
            double win = 1.0 - c * x * x;
            double sk = (k & 1) ? -s : s;
            add_frame(p, i, idx + 1 - h + k, sk / x * win * win);
        }
    }
}

}  // namespace

int diskin2_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Diskin2State *>(data);
    const int nsmps = q->ksmps;
    const int n = p->channels > 0 && p->channels <= kMaxChannels ? p->channels : 0;
    if (!p->fdch.fd || !p->initDone || !p->buf) {
        // Every output slot: absent outputs are null.
        zero_outputs(p->aout, kMaxChannels, 0, nsmps);
        return perf_error(q, "%s", Str("diskin2: file descriptor closed or invalid\n"));
    }
    if (*p->kpitch != p->prevPitch) {
        p->prevPitch = *p->kpitch;
        // The rate ratio is part of the step, so pitch 1 plays a file at its natural speed
        // whatever its rate, except with kernel size 1.
        p->incr = pitch_increment(static_cast<double>(p->prevPitch) * p->rateRatio);
    }
    zero_outputs(p->aout, n, 0, nsmps);
    const int w = p->winSize;
    const int64_t len = p->fileLength, lenFix = len << kFracBits;
    // The sinc kernel's band limit, once per period.
    const int64_t absIncr = p->incr < 0 ? -p->incr : p->incr;
    // The threshold is one frame per sample plus about 0.02 percent, so normal speed with slight
    // rounding still takes the cheaper path.
    const bool faster = absIncr > 0x10010000;
    double r = 1.0, c = p->winFact, piR = M_PI, cosTerm = 0.0;
    if (w >= 8) {
        int h = w / 2;
        if (faster) {
            // Lowers the kernel's cut-off in proportion to speed to limit aliasing: at twice
            // normal speed r is about 0.5.
            r = static_cast<double>(0x10010000) / static_cast<double>(absIncr);
            double ih2 = 1.0 / (static_cast<double>(h) * h);
            // Blends two window shapes. When r * h is whole, 4 * dev * dev is 1 and c equals
            // winFact, because the sinc itself crosses zero at the kernel's edge. Halfway between
            // whole numbers dev is 0 and c is 1 / (h * h), which brings the window to zero there.
            double rh = r * h, dev = rh - (std::floor(rh) + 0.5);
            c = ih2 + (static_cast<double>(p->winFact) - ih2) * 4.0 * dev * dev;
            piR = M_PI * r;
            cosTerm = 2.0 * std::cos(piR) - 2.0;
        }
    }
    for (int i = 0; i < nsmps; i++) {
        int64_t idx = p->pos >> kFracBits;
        int64_t frac = p->pos & kFracMask;
        float f = static_cast<float>(frac) * (1.0f / static_cast<float>(kFracOne));
        switch (w) {
        case 1:
            // Bit 27 is worth half a frame, so fractions from 0.5 up select the next frame.
            if (frac & (int64_t{1} << 27))
                idx++;
            add_frame(p, i, idx, 1.0);
            break;
        case 2:
            add_frame(p, i, idx, 1.0f - f);
            add_frame(p, i, idx + 1, f);
            break;
        case 4: {
            // Cubic interpolation through four frames around the position. At f = 0.5 the weights
            // are -0.0625, 0.5625, 0.5625 and -0.0625; at f = 0 only frame idx counts.
            float a = (f * f - 1.0f) / 6.0f;
            float w0 = f * ((f + 1.0f) * 0.5f - 1.0f - a);
            float w1 = 1.0f + f * (3.0f * a - f);
            float w2 = f * ((f + 1.0f) * 0.5f - 3.0f * a);
            float w3 = f * a;
            add_frame(p, i, idx - 1, w0);
            add_frame(p, i, idx, w1);
            add_frame(p, i, idx + 1, w2);
            add_frame(p, i, idx + 2, w3);
            break;
        }
        default: {
            double fd = static_cast<double>(frac) / static_cast<double>(kFracOne);
            // Almost on a whole frame, the frame is copied directly, since the full-bandwidth
            // kernel would divide by an x near 0. A fraction near 1 means the next frame.
            if (!faster && (fd < 0.00001 || fd > 0.99999)) {
                add_frame(p, i, fd >= 0.5 ? idx + 1 : idx, 1.0);
                break;
            }
            sinc_sample(p, i, idx, fd, faster, r, c, piR, cosTerm);
            break;
        }
        }
        p->pos += p->incr;
        if (p->wrap) {
            idx = p->pos >> kFracBits;
            if (idx >= len)
                p->pos -= lenFix;
            else if (idx < 0)
                p->pos += lenFix;
        }
    }
    p->pos = clamp_position(p->pos);
    const MYFLT scale = p->scale;
    for (int ch = 0; ch < n; ch++) {
        MYFLT *o = p->aout[ch];
        for (int i = 0; i < nsmps; i++)
            o[i] *= scale;
    }
    return 0;
}

// ---- soundout, soundouts ----

namespace {

// Both writers share one init function and one state struct, and the opcode name decides how args
// is laid out.
bool is_stereo_writer(void *data)
{
    const char *name = quarelGetOpcodeName(data);
    return name && std::strcmp(name, "soundouts") == 0;
}

// Sends the pending samples and always rewinds writePtr, so the callers can store straight after
// it. The count is in samples, which for stereo must be whole pairs; soundouts stores them that
// way.
void write_buffer(SoundoutState *p)
{
    sf_count_t n = p->writePtr - p->buffer;
    if (p->sf && n > 0) {
        quarel::keep_within(p->buffer, static_cast<size_t>(n), p->fullScale);
        sf_write_float(p->sf, p->buffer, n);
    }
    p->writePtr = p->buffer;
}

// Writes the partly filled buffer before closing, or the end of the note would be lost. Clearing
// fh makes a second call do nothing.
int soundout_deinit(QUAREL *q, void *data)
{
    auto *p = static_cast<SoundoutState *>(data);
    if (p->fh) {
        write_buffer(p);
        quarelFileClose(q, p->fh);
    }
    p->fh = nullptr;
    p->sf = nullptr;
    return 0;
}

}  // namespace

int sndo1set(QUAREL *q, void *data)
{
    auto *p = static_cast<SoundoutState *>(data);
    const char *opname = quarelGetOpcodeName(data);
    bool stereo = is_stereo_writer(data);
    quarelWarning(q, Str("%s is deprecated; use fout instead\n"), opname);
    // With the file already open, initialising again carries on writing to it and keeps the
    // samples still in the buffer.
    if (p->fh)
        return 0;
    MYFLT *filcod = p->args[stereo ? 2 : 1];
    MYFLT *format = p->args[stereo ? 3 : 2];
    int fmt = round_half_up(*format), enc;
    // The accepted numbers mean the same encodings as in raw_encoding, but only this subset can be
    // written.
    switch (fmt) {
    case 0: enc = q->options->sampleFormat & SF_FORMAT_SUBMASK; break;
    case 1: enc = SF_FORMAT_PCM_S8; break;
    case 4: enc = SF_FORMAT_PCM_16; break;
    case 5: enc = SF_FORMAT_PCM_32; break;
    case 6: enc = SF_FORMAT_FLOAT; break;
    default: return init_error(q, Str("%s: invalid sample format: %d"), opname, fmt);
    }
    // The mask has one bit per input argument: the file name is the second input of soundout, bit
    // value 2, and the third of soundouts, bit value 4.
    int sArg = stereo ? 4 : 2;
    char *name = strarg2name(q, nullptr, filcod, "soundout.",
                             (quarelGetInputArgSMask(data) & sArg) != 0);
    if (!name)
        return init_error(q, Str("%s cannot open %s"), opname, "");
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.frames = -1;
    info.samplerate = round_half_up(q->sr);
    info.channels = stereo ? 2 : 1;
    info.format = SF_FORMAT_RAW | enc;
    SNDFILE *sf = nullptr;
    FileHandle *fh = quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_WRITE, name, &info, "SFDIR",
                                            type2qlfiletype(4, enc), 0);
    if (!fh) {
        int r = init_error(q, Str("%s cannot open %s"), opname, name);
        mfree(q, name);
        return r;
    }
    mfree(q, name);
    p->fh = fh;
    p->sf = sf;
    // Registered once the file is open, so a failed init leaves no callback behind. It is what
    // gets the last buffered samples written.
    quarelRegisterDeinitCallback(q, data, soundout_deinit);
    // Makes libsndfile saturate out-of-range samples when converting from float instead of letting
    // them wrap around.
    if (enc != SF_FORMAT_FLOAT)
        sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Samples go out on the engine's scale.
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    p->fullScale = quarel::sample_full_scale(sf, false);
    quarelWarning(q, Str("%s: opening RAW outfile %s\n"), opname, quarelGetFileName(fh));
    p->writePtr = p->buffer;
    p->bufEnd = p->buffer + 1024;
    return 0;
}

int soundout(QUAREL *q, void *data)
{
    auto *p = static_cast<SoundoutState *>(data);
    if (!p->fh)
        return perf_error(q, "%s", Str("soundout: not initialised"));
    const MYFLT *sig = p->args[0];
    for (int i = 0; i < q->ksmps; i++) {
        // Flushes only when another sample needs room, so a full buffer can wait until the next
        // period or until soundout_deinit.
        if (p->writePtr >= p->bufEnd)
            write_buffer(p);
        *p->writePtr++ = sig[i];
    }
    return 0;
}

int soundouts(QUAREL *q, void *data)
{
    auto *p = static_cast<SoundoutState *>(data);
    if (!p->fh)
        return perf_error(q, "%s", Str("soundouts: not initialised"));
    const MYFLT *l = p->args[0], *r = p->args[1];
    for (int i = 0; i < q->ksmps; i++) {
        // One test per pair is enough: writePtr advances by two in a buffer of even length, so if
        // any room is left there is room for both samples.
        if (p->writePtr >= p->bufEnd)
            write_buffer(p);
        *p->writePtr++ = l[i];
        *p->writePtr++ = r[i];
    }
    return 0;
}

}  // extern "C"

namespace {

using quarel::kInitAudio;
using quarel::opcode_row;

constexpr uint16_t kDiskFlags = 0x8000 | kInitAudio;

#define QL_M40 "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"

}  // namespace

// Each row's size must be that of the struct its init and perform functions cast to, and its type
// strings must match that struct's pointer order. The row of nulls ends the table.
extern "C" const OpcodeEntry sound_stream_rows[] = {
    opcode_row("soundin", sizeof(SoundinState), kInitAudio, QL_M40, "Toooo", sndinset, nullptr,
               soundin),
    opcode_row("diskin", sizeof(DiskinState), kDiskFlags, QL_M40, "Tkooooo", newsndinset,
               nullptr, soundinew),
    opcode_row("diskin2", sizeof(Diskin2State), kInitAudio, QL_M40, "Tkoooooo", diskin2_init,
               nullptr, diskin2_perf),
    opcode_row("soundout", sizeof(SoundoutState), kDiskFlags, "", "aTo", sndo1set, nullptr,
               soundout),
    opcode_row("soundouts", sizeof(SoundoutState), kDiskFlags, "", "aaTo", sndo1set, nullptr,
               soundouts),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
