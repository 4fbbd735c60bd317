// pvsfwrite and pvsdiskin: a stream written frame by frame to a new PVOC-EX
// file, and a file streamed back at any speed, looping over its frames.
#include "opcodes/spectral/pvsfile.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"

#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace quarel {

namespace {

// Stream window numbering to the file's, and back.
int file_window(int streamType)
{
    // 0, 1 and 2 move up by one; other values pass through unchanged.
    switch (streamType) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return streamType;
    }
}

int stream_window(int fileType)
{
    // Undoes file_window for 2 and 3; file type 1 and unknown codes both become window 0.
    switch (fileType) {
    case 2: return 1;
    case 3: return 2;
    default: return 0;
    }
}

// Bit argIndex of the mask tells whether that input is a string or a number: index 1 for
// pvsfwrite, whose stream comes first, and 0 for pvsdiskin. The caller frees the returned name
// with mfree.
char *file_name(QUAREL *q, void *data, MYFLT *arg, int argIndex)
{
    int isString = (quarelGetInputArgSMask(data) >> argIndex) & 1;
    return strarg2name(q, nullptr, arg, "pvoc.", isString);
}

int pvsfwrite_deinit(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFileWrite *>(data);
    if (p->fd >= 0)
        pvoc_closefile(q, p->fd);
    // A later init must never close an index the service has handed on.
    p->fd = -1;
    // Cleared so that a later init registers the callback again.
    p->closeQueued = 0;
    return 0;
}

int pvsdiskin_deinit(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsDiskIn *>(data);
    if (p->fd >= 0)
        pvoc_closefile(q, p->fd);
    p->fd = -1;
    p->closeQueued = 0;
    return 0;
}

// Bytes of the file on disk, or 0 when it cannot be found.
uint64_t file_bytes(QUAREL *q, const char *name)
{
    // The found path belongs to this function and is freed after stat. Returning 0 lets the size
    // check in pvsdiskin_init refuse a file that cannot be measured.
    char *path = quarelFindInputFile(q, name, "SADIR");
    if (!path)
        return 0;
    struct stat st;
    uint64_t size = stat(path, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    mfree(q, path);
    return size;
}

}  // namespace

int pvsfwrite_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFileWrite *>(data);
    FsigStream *in = p->in;
    if (in->sliding)
        return init_error(q, "%s", Str("SDFT Not implemented in this case yet"));
    if (!stream_shape_ok(in) || in->fftSize > kMaxStreamSize)
        return bad_input_stream(q, "pvsfwrite", in);
    // A re-init within the note starts a new file: the old one is finished.
    if (p->closeQueued && p->fd >= 0)
        pvoc_closefile(q, p->fd);
    // Set before the create call, so that a failure leaves pvsfwrite reporting an error instead of
    // writing to a closed index.
    p->fd = -1;
    char *name = file_name(q, data, p->file, 1);
    int fd = pvoc_createfile(q, name, in->fftSize, in->overlap, 1, in->format,
                             static_cast<int>(q->sr), 0, file_window(in->windowType), 0.0f,
                             nullptr, in->windowSize);
    if (fd < 0) {
        int r = init_error(q, Str("pvsfwrite: could not open file %s\n"), name);
        mfree(q, name);
        return r;
    }
    mfree(q, name);
    p->fd = fd;
    ensure_floats(q, &p->frame, static_cast<size_t>(in->fftSize) + 2);
    // closeQueued stays set across a re-init, so the callback is not queued twice. It also guards
    // the close above: index 0 counts as open, and a zeroed record would otherwise pass for one
    // with an open file.
    if (!p->closeQueued && p->h.instance) {
        quarelRegisterDeinitCallback(q, data, pvsfwrite_deinit);
        p->closeQueued = 1;
    }
    p->lastSeen = 0;
    return 0;
}

int pvsfwrite(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFileWrite *>(data);
    FsigStream *in = p->in;
    if (p->fd < 0 || !p->frame.auxp)
        return perf_error(q, "%s", Str("pvsfwrite: not initialised"));
    // A stream frame lasts over several control periods when the overlap exceeds ksmps; the count
    // lets it be written once.
    if (in->frameCount <= p->lastSeen)
        return 0;
    size_t floats = static_cast<size_t>(in->fftSize) + 2;
    if (frame_floats(in) < floats)
        return 0;
    const MYFLT *src = frame_of(in);
    auto *dst = static_cast<MYFLT *>(p->frame.auxp);
    // Amplitudes are stored relative to full scale, and pvsdiskin multiplies them back. With
    // zeroDbfs 32768, an amplitude of 16384 is written as 0.5. The odd slots hold frequency or
    // phase and stay as they are.
    MYFLT scale = 1.0f / q->zeroDbfs;
    for (size_t k = 0; k < floats; k += 2) {
        dst[k] = src[k] * scale;
        dst[k + 1] = src[k + 1];
    }
    if (!pvoc_putframes(q, p->fd, dst, 1))
        return perf_error(q, "%s", Str("pvsfwrite: could not write data\n"));
    // Reached only after a successful write, so a failed frame is not marked as done.
    p->lastSeen = in->frameCount;
    return 0;
}

int pvsdiskin_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsDiskIn *>(data);
    FsigStream *out = p->out;
    if (out->sliding)
        return init_error(q, "%s", Str("SDFT Not implemented in this case yet"));
    if (p->closeQueued && p->fd >= 0)
        pvoc_closefile(q, p->fd);
    p->fd = -1;
    char *name = file_name(q, data, p->file, 0);
    PvocAnalysisFormat a;
    PvocWaveFormatEx w;
    int fd = pvoc_openfile(q, name, &a, &w);
    if (fd < 0) {
        int r = init_error(q, Str("pvsdiskin: could not open file %s\n"), name);
        mfree(q, name);
        return r;
    }
    // Closed with the note from here on, whatever happens below.
    p->fd = fd;
    if (!p->closeQueued && p->h.instance) {
        quarelRegisterDeinitCallback(q, data, pvsdiskin_deinit);
        p->closeQueued = 1;
    }
    // 513 bins give an fft size of 1024. In unsigned 64-bit arithmetic 0 bins wrap to a huge value
    // and 1 bin gives 0, and the range test below refuses both.
    uint64_t N = 2 * static_cast<uint64_t>(a.analysisBins) - 2;
    uint32_t channels = w.channels;
    int count = pvoc_framecount(q, fd);
    // Two analysis times of every channel are read at once: a file without
    // them would have nothing to wrap over.
    uint64_t bufferBytes = 2u * channels * static_cast<uint64_t>(a.frameAlign);
    // Errors are collected in r so that the name, which the messages use, is freed in one place.
    // Comparing the buffer with the size on disk keeps a header with a huge frame size from
    // causing an allocation larger than the file.
    int r = 0;
    if (N < 2 || N > static_cast<uint64_t>(kMaxStreamSize) || a.overlap < 1 ||
        a.overlap > static_cast<uint32_t>(kMaxStreamSize))
        r = init_error(q, Str("pvsdiskin: unusable analysis (fft size %d, overlap %d) in %s"),
                       static_cast<int>(N), static_cast<int>(a.overlap), name);
    else if (count < 0 || static_cast<uint64_t>(count) < 2u * channels ||
             bufferBytes > file_bytes(q, name))
        r = init_error(q, Str("pvsdiskin: file %s needs at least two frames of each channel"),
                       name);
    mfree(q, name);
    if (r) {
        // Closed at once, with fd reset so that the deinit routine registered above does not close
        // it again.
        pvoc_closefile(q, fd);
        p->fd = -1;
        return r;
    }
    ensure_floats(q, &out->frame, static_cast<size_t>(N) + 2);
    ensure_floats(q, &p->buffer, static_cast<size_t>(bufferBytes / sizeof(MYFLT)), true);
    p->usable = static_cast<uint32_t>(count) - 1;
    p->channels = static_cast<int32_t>(channels);
    out->fftSize = static_cast<int32_t>(N);
    out->overlap = static_cast<int32_t>(a.overlap);
    out->windowSize = static_cast<int32_t>(a.windowLength);
    out->windowType = stream_window(a.windowType);
    out->format = a.analysisFormat;
    out->frameCount = 1;
    // A full hop already elapsed makes the first performance call produce a frame.
    p->elapsed = out->overlap;
    p->position = static_cast<double>(*p->ioff) * q->sr / static_cast<double>(N);
    if (!std::isfinite(p->position))
        p->position = 0;
    // No wrapped position is negative, so the first call is sure to read from the file.
    p->lastRead = -1;
    // Channels are numbered from 1 and clamped: in a stereo file 5 selects index 1, and 0 or less
    // selects index 0.
    int32_t c = int_arg(*p->ichan);
    if (c > p->channels)
        c = p->channels;
    p->channel = c - 1 < 0 ? 0 : c - 1;
    return 0;
}

int pvsdiskin(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsDiskIn *>(data);
    FsigStream *out = p->out;
    if (p->fd < 0 || !out->frame.auxp || !p->buffer.auxp)
        return perf_error(q, "%s", Str("pvsdiskin: not initialised"));
    // At most one frame is made per call. With an overlap of 256 and ksmps 64, a frame comes on
    // the first call and then on every fourth one after it.
    if (p->elapsed >= out->overlap) {
        // Wrapped for reading only; the stored position runs on.
        double usable = static_cast<double>(p->usable);
        // fmod keeps the sign of the position: with usable 99, -3.5 stays -3.5 and becomes 95.5. A
        // NaN falls to 0, and so does a tiny negative whose sum rounds up to usable.
        double x = std::fmod(p->position, usable);
        if (!(x >= 0))
            x = x < 0 ? x + usable : 0;
        if (x >= usable)
            x = 0;
        int32_t i = static_cast<int32_t>(x);
        // At slow speeds several output frames fall between the same two file frames, and the
        // buffer is used again without a read.
        if (i != p->lastRead) {
            pvoc_fseek(q, p->fd, i);
            pvoc_getframes(q, p->fd, static_cast<MYFLT *>(p->buffer.auxp), 2 * p->channels);
            p->lastRead = i;
        }
        size_t floats = static_cast<size_t>(out->fftSize) + 2;
        const MYFLT *buf = static_cast<const MYFLT *>(p->buffer.auxp);
        // Frames of the channels alternate in the buffer. For the second channel of a stereo file,
        // f1 is buffer frame 1 and f2 is buffer frame 3.
        const MYFLT *f1 = buf + static_cast<size_t>(p->channel) * floats;
        const MYFLT *f2 = buf + static_cast<size_t>(p->channels + p->channel) * floats;
        MYFLT *dst = frame_of(out);
        MYFLT a = q->zeroDbfs * *p->kgain;
        if (*p->kinterp == 0) {
            for (size_t k = 0; k < floats; k += 2) {
                dst[k] = f1[k] * a;
                dst[k + 1] = f1[k + 1];
            }
        } else {
            // The fraction of the position blends the two analysis times: at x = 7.25 the result
            // is three quarters f1 and one quarter f2.
            MYFLT t = static_cast<MYFLT>(x - i);
            for (size_t k = 0; k < floats; k += 2) {
                dst[k] = (f1[k] + (f2[k] - f1[k]) * t) * a;
                dst[k + 1] = f1[k + 1] + (f2[k + 1] - f1[k + 1]) * t;
            }
        }
        // Counted in single-channel frames, so speed 1 in a stereo file moves on by 2.
        p->position += p->channels * static_cast<double>(*p->kspeed);
        p->elapsed -= out->overlap;
        out->frameCount++;
    }
    p->elapsed += static_cast<int32_t>(q->ksmps);
    return 0;
}

}  // namespace quarel
