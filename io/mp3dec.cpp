// The MPEG audio decoder kit over libmpg123.
#include "io/mp3dec.h"
#include "engine/core/engine.h"
#include "engine/core/files.h"

#include <mpg123.h>

#include <cstdlib>
#include <mutex>

namespace quarel {

// Wraps a libmpg123 handle so that callers read 16-bit samples from an open file. The order is
// mp3dec_init, mp3dec_configure, mp3dec_init_file, then mp3dec_get_info and mp3dec_decode;
// mp3dec_uninit comes last, also after a failed step. outChannels is set on opening, used for the
// decoded frame size and refreshed when the stream changes format. Apart from mp3dec_init, these
// calls report success as 0.
struct Mp3Decoder {
    QUAREL *q;
    mpg123_handle *mh;
    FileHandle *file;
    int outChannels;
};


Mp3Decoder *mp3dec_init(QUAREL *q)
{
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    int err = 0;
    mpg123_handle *mh = mpg123_new(nullptr, &err);
    if (!mh)
        return nullptr;
    // Zeroed memory leaves file null, so mp3dec_uninit also works on a decoder that never got a
    // file.
    auto *d = static_cast<Mp3Decoder *>(std::calloc(1, sizeof(Mp3Decoder)));
    if (!d) {
        mpg123_delete(mh);
        return nullptr;
    }
    d->q = q;
    d->mh = mh;
    return d;
}

int mp3dec_configure(Mp3Decoder *d, int mode)
{
    // Indexed by Mp3Mode, so the order must match that enum.
    static const long kFlags[] = {0, MPG123_MONO_MIX, MPG123_FORCE_STEREO, MPG123_MONO_LEFT,
                                  MPG123_MONO_RIGHT};
    if (mode < 0 || mode > 4)
        return MPG123_BAD_PARAM;
    int r = mpg123_param(d->mh, MPG123_ADD_FLAGS, kFlags[mode] | MPG123_QUIET, 0);
    // Without gapless trimming the encoder's padding stays in the output, which agrees with a
    // duration computed from whole frames.
    if (r == MPG123_OK)
        r = mpg123_param(d->mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    if (r != MPG123_OK)
        return r;
    // Clears the accepted formats, then allows signed 16-bit alone at each rate the library lists.
    r = mpg123_format_none(d->mh);
    const long *rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; r == MPG123_OK && i < count; i++)
        r = mpg123_format(d->mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    return r;
}

int mp3dec_init_file(Mp3Decoder *d, int fd, FileHandle *file)
{
    // Stored before anything can fail, so mp3dec_uninit closes the file even if opening fails.
    d->file = file;
    int r = mpg123_open_fd(d->mh, fd);
    if (r != MPG123_OK)
        return r;
    // Scans the whole stream, so that the frame count is exact and not an estimate.
    r = mpg123_scan(d->mh);
    if (r != MPG123_OK)
        return r;
    long rate = 0;
    int channels = 0, encoding = 0;
    r = mpg123_getformat(d->mh, &rate, &channels, &encoding);
    if (r != MPG123_OK)
        return r;
    d->outChannels = channels;
    return MPG123_OK;
}

int mp3dec_get_info(Mp3Decoder *d, Mp3Info *info)
{
    mpg123_frameinfo fi;
    int r = mpg123_info(d->mh, &fi);
    if (r != MPG123_OK)
        return r;
    info->layer = fi.layer;
    info->channels = fi.mode == MPG123_M_MONO ? 1 : 2;
    info->sampleRate = static_cast<int>(fi.rate);
    info->bitRate = fi.bitrate;
    info->frames = mpg123_framelength(d->mh);
    info->samplesPerFrame = mpg123_spf(d->mh);
    info->decodedSampleSize = 2 * d->outChannels;
    if (info->frames < 0 || info->samplesPerFrame < 0)
        return MPG123_ERR;
    // For example, 1000 frames of 1152 samples at 44100 Hz last about 26.12 seconds.
    info->duration =
        info->sampleRate > 0 ? static_cast<double>(info->frames) * info->samplesPerFrame / info->sampleRate : 0;
    return MPG123_OK;
}

int mp3dec_decode(Mp3Decoder *d, unsigned char *buf, size_t bytes, size_t *done)
{
    *done = 0;
    if (!d || !buf)
        return MPG123_ERR;
    for (;;) {
        *done = 0;
        int r = mpg123_read(d->mh, buf, bytes, done);
        if (r == MPG123_NEW_FORMAT) {
            long rate;
            int channels, encoding;
            if (mpg123_getformat(d->mh, &rate, &channels, &encoding) == MPG123_OK)
                d->outChannels = channels;
            // A format change without data must not be returned, since 0 bytes with result 0 means
            // the end of the stream.
            if (*done == 0)
                continue;
            return 0;
        }
        if (r == MPG123_OK || r == MPG123_DONE)
            return 0;
        return r;
    }
}

int mp3dec_uninit(Mp3Decoder *d)
{
    if (!d)
        return MPG123_ERR;
    // The handle goes first because it reads from the file's descriptor, which libmpg123 does not
    // close itself.
    int r = mpg123_close(d->mh);
    mpg123_delete(d->mh);
    int c = d->file ? quarelFileClose(d->q, d->file) : 0;
    std::free(d);
    return r != MPG123_OK ? r : (c != 0 ? MPG123_ERR : 0);
}

const char *mp3dec_error(int code) { return mpg123_plain_strerror(code); }

const char *mpeg_version(int sampleRate)
{
    if (sampleRate >= 32000)
        return "MPEG-1 ";
    if (sampleRate >= 16000)
        return "MPEG-2 ";
    return "MPEG-2.5 ";
}

const char *mpeg_layer(int layer)
{
    return layer == 1 ? "Layer I" : layer == 2 ? "Layer II" : "Layer III";
}

}  // namespace quarel
