// Buffered reading of sound files for init-time readers (tables, impulse
// responses, analysis utilities), and the engine's full-scale amplitude.
#include "io/sndfile_read.h"

#include "engine/core/engine.h"
#include "io/sndfile_types.h"
#include "engine/core/subsystems.h"
#include "opcodes/common/support.h"

#include <sndfile.h>

#include <cstdint>
#include <cstring>

namespace {

// Channel request that stands for every channel, interleaved, instead of a single one.
constexpr int kAllChannels = 32767;
// Counts samples over all channels, so a stereo file gets 2048 frames per fill.
constexpr int kBufferSamples = 4096;

// Gives nullptr for counts without a word of their own; sndgetset then prints the number.
const char *channel_word(int n)
{
    switch (n) {
    case 1: return Str("monaural");
    case 2: return Str("stereo");
    case 4: return Str("quad");
    case 6: return Str("hex");
    case 8: return Str("oct");
    default: return nullptr;
    }
}

// Closes the file if it was opened and clears both handles, so the record keeps no pointer to a
// closed file. The null result lets sndgetset return it directly.
void *fail(QUAREL *q, SoundFileInput *p)
{
    if (p->fileHandle)
        quarelFileClose(q, p->fileHandle);
    p->fileHandle = nullptr;
    p->soundFile = nullptr;
    return nullptr;
}

// Overwrites the buffer from its start, so call it only when readPos has reached bufferEnd. On
// failure the two pointers stay put and the buffer still counts as empty.
bool refill(QUAREL *q, void *sf, SoundFileInput *p)
{
    int n = readSoundChunk(q, sf, p->buffer, p->bufferSamples, p);
    if (n <= 0)
        return false;
    p->readPos = p->buffer;
    p->bufferEnd = p->buffer + n;
    return true;
}

}  // namespace

extern "C" {

// Repeats the library read until count samples have arrived or the file ends, then trims the
// result to samplesRemaining. Returns the number of valid samples, 0 at the end or after an error.
int readSoundChunk(QUAREL *q, void *soundFile, MYFLT *destination, int count,
                   SoundFileInput *p)
{
    auto *sf = static_cast<SNDFILE *>(soundFile);
    int got = 0;
    while (got < count) {
        sf_count_t r = sf_read_float(sf, destination + got, count - got);
        if (r < 0) {
            quarelDie(q, "%s", Str("soundfile read error"));
            return 0;
        }
        if (r == 0)
            break;
        got += static_cast<int>(r);
    }
    if (p->samplesRemaining <= 0)
        return 0;
    // With 1000 samples remaining and 4096 read, 1000 are reported and the next call returns 0.
    if (got > p->samplesRemaining)
        got = static_cast<int>(p->samplesRemaining);
    p->samplesRemaining -= got;
    return got;
}

// Opens the file, replaces the request fields in the record with what the header says, and fills
// the first buffer at the skip time. The caller must have set fileName, channel, skipTime, format,
// analysisOnly and, for analysis, sampleRate. Returns the library handle, or null after fail has
// closed everything.
void *sndgetset(QUAREL *q, SoundFileInput *p)
{
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    // Only used when the file turns out to be headerless.
    info.format = p->format ? (p->format | SF_FORMAT_RAW) : 0;
    info.channels = 1;
    info.samplerate = p->analysisOnly ? p->sampleRate : quarel::trunc_int(q->sr + 0.5f);
    // An analysis request may leave the rate at 0, which is no usable rate for headerless data.
    if (info.samplerate <= 0)
        info.samplerate = 44100;

    p->fileName[sizeof p->fileName - 1] = '\0';
    SNDFILE *sf = nullptr;
    p->fileHandle = quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_READ, p->fileName, &info,
                                           "SFDIR;SSDIR", 36, 0);
    if (!p->fileHandle) {
        quarelErrorMsg(q, Str("soundin cannot open %s"), p->fileName);
        return fail(q, p);
    }
    p->soundFile = sf;
    const char *path = quarelGetFileName(p->fileHandle);

    // From here format holds only the encoding, the low 16 bits, and no longer the caller's
    // request.
    p->format = info.format & 0xFFFF;
    p->frameBytes = sfsampsize(info.format) * info.channels;
    p->channelCount = info.channels;
    // Rounded down to whole frames, since the library reads only multiples of the channel count: 6
    // channels give 682 * 6 = 4092.
    p->bufferSamples = (kBufferSamples / p->channelCount) * p->channelCount;
    p->endOfFile = 0;
    // The container type is kept shifted down by 16 bits, so comparisons must shift the library's
    // constants too, as getsndin does.
    p->fileType = (info.format & 0x0FFF0000) >> 16;

    int orchRate = quarel::trunc_int(q->sr + 0.5f);
    int rate = info.samplerate;
    // For analysis, a nonzero requested rate wins over the header's. It changes how seconds
    // convert to frames, not the samples: a skip of 1 s at 48000 passes 48000 frames even in a
    // 44100 file.
    if (p->analysisOnly) {
        if (p->sampleRate != 0 && p->sampleRate != info.samplerate) {
            quarelWarning(q, Str("-s %d overriding soundfile sr %d"), p->sampleRate,
                          info.samplerate);
            rate = p->sampleRate;
        }
    } else if (info.samplerate != orchRate) {
        quarelWarning(q, "%s sr = %d, orch sr = %7.1f", path, info.samplerate,
                      static_cast<double>(q->sr));
    }
    if (p->channel != kAllChannels && p->channel > p->channelCount) {
        quarelErrorMsg(q, Str("error: req chan %d, file %s has only %d"), p->channel, path,
                       p->channelCount);
        return fail(q, p);
    }
    p->sampleRate = rate;

    if (q->options->messageLevel & 3) {
        quarelMessage(q, Str("audio sr = %d, "), rate);
        if (const char *w = channel_word(p->channelCount))
            quarelMessage(q, "%s", w);
        else
            quarelMessage(q, Str("%d-channels"), p->channelCount);
        if (p->channelCount > 1) {
            if (p->channel == kAllChannels)
                quarelMessage(q, Str(", reading %s channels"),
                              p->channelCount == 2 ? Str("both") : Str("all"));
            else
                quarelMessage(q, Str(", reading channel %d"), p->channel);
        }
        quarelMessage(q, Str("\nopening %s infile %s\n"), type2string(p->fileType), path);
    }

    // libsndfile gives SF_COUNT_MAX when a length cannot be known.
    bool knownLength = info.frames >= 0 && info.frames != SF_COUNT_MAX;
    // -1 marks an unknown length. The sample limit is then so large that only the end of the file
    // stops reading.
    p->framesRemaining = knownLength ? info.frames : -1;
    p->samplesRemaining = knownLength ? info.frames * info.channels : INT64_MAX;

    double skip = static_cast<double>(p->skipTime) * rate;
    // The cast truncates toward zero, so the half must carry the sign of the skip to round to the
    // nearest frame.
    int64_t s = static_cast<int64_t>(p->skipTime < 0 ? skip - 0.5 : skip + 0.5);
    const int framesPerBuffer = kBufferSamples / p->channelCount;
    // A negative skip puts silence before the file. The zeros fill the buffer and the file stays
    // at its start for the first refill: -0.01 s at 44100 in stereo gives 441 frames, 882 zeros.
    // The silence has to fit in one buffer.
    if (s < 0) {
        if (-s > framesPerBuffer) {
            quarelErrorMsg(q, "%s", Str("soundin: invalid skip time"));
            return fail(q, p);
        }
        int zeros = static_cast<int>(-s) * p->channelCount;
        std::memset(p->buffer, 0, static_cast<size_t>(zeros) * sizeof(MYFLT));
        p->readPos = p->buffer;
        p->bufferEnd = p->buffer + zeros;
    } else if (s < framesPerBuffer) {
        // A skip shorter than one buffer needs no seek: the file is read from its start and
        // readPos moves past the unwanted frames.
        int n = readSoundChunk(q, sf, p->buffer, p->bufferSamples, p);
        p->bufferEnd = p->buffer + n;
        p->readPos = p->buffer + s * p->channelCount;
        // The skip reached the end of what was read, or the file is empty. Clamping keeps readPos
        // inside the buffer, and the zero limit makes later refills fail.
        if (p->readPos >= p->bufferEnd) {
            p->readPos = p->bufferEnd;
            p->samplesRemaining = 0;
            p->endOfFile = 1;
        }
    } else if (p->framesRemaining >= 0 && s >= p->framesRemaining) {
        // A start at or past the known end yields one buffer of silence, after which refill finds
        // nothing left.
        int zeros = framesPerBuffer * p->channelCount;
        std::memset(p->buffer, 0, static_cast<size_t>(zeros) * sizeof(MYFLT));
        p->readPos = p->buffer;
        p->bufferEnd = p->buffer + zeros;
        p->samplesRemaining = 0;
        p->endOfFile = 1;
    } else {
        // The seek counts frames, not samples, so s is not multiplied by the channels.
        if (sf_seek(sf, s, SEEK_SET) < 0) {
            quarelErrorMsg(q, "%s", Str("soundin seek error"));
            return fail(q, p);
        }
        int n = readSoundChunk(q, sf, p->buffer, p->bufferSamples, p);
        if (n == 0)
            p->endOfFile = 1;
        p->readPos = p->buffer;
        p->bufferEnd = p->buffer + n;
    }
    // Makes the count run from the start point. A negative skip lengthens it: 44100 frames with s
    // = -441 become 44541.
    if (p->framesRemaining != -1)
        p->framesRemaining -= s;
    return sf;
}

// Copies scaled samples out of the buffer, refilling as it empties. count is the number of values
// written: with all channels of a stereo file, 512 values use 256 frames, while a single channel
// uses 512. Returns how many came from the buffer; the rest are zeros.
int getsndin(QUAREL *q, void *soundFile, MYFLT *destination, int count, SoundFileInput *p)
{
    MYFLT k = q->zeroDbfs;
    if (p->format == SF_FORMAT_FLOAT || p->format == SF_FORMAT_DOUBLE) {
        // Only these file types store floats at +-1.0 full scale.
        int t = p->fileType;
        // Floats from other containers are taken at their stored size, without the full-scale
        // factor.
        if (t != (SF_FORMAT_WAV >> 16) && t != (SF_FORMAT_AIFF >> 16) &&
            t != (SF_FORMAT_W64 >> 16))
            k = 1.0f;
        // This extra factor applies to float encodings alone and multiplies whichever scale was
        // chosen above.
        if (p->floatScaling)
            k *= p->floatScale;
    }
    int i = 0;
    if (p->channelCount == 1 || p->channel == kAllChannels) {
        for (; i < count; i++) {
            if (p->readPos >= p->bufferEnd && !refill(q, soundFile, p))
                break;
            destination[i] = *p->readPos++ * k;
        }
    } else {
        for (; i < count; i++) {
            if (p->readPos >= p->bufferEnd && !refill(q, soundFile, p))
                break;
            // A channel outside the file leaves zeros, never stale values.
            destination[i] = 0;
            // Steps through the whole frame even after the wanted channel is found, so that
            // readPos ends on the next frame.
            for (int c = 1; c <= p->channelCount && p->readPos < p->bufferEnd; c++) {
                if (c == p->channel)
                    destination[i] = *p->readPos * k;
                p->readPos++;
            }
        }
    }
    for (int j = i; j < count; j++)
        destination[j] = 0;
    return i;
}

// Opens a file for an analysis utility and works out how many frames to analyse. An illegal
// channel leaves *input null; if the open fails, *input still holds the record. A *duration of 0
// or less is replaced by the length found.
QL_API void *SAsndgetset(QUAREL *q, const char *name, SoundFileInput **input,
                         MYFLT *startTime, MYFLT *duration, MYFLT *sampleRate, int channel)
{
    q->sr = 0;
    auto *p = static_cast<SoundFileInput *>(mcalloc(q, sizeof(SoundFileInput)));
    *input = p;
    if (!p)
        return nullptr;
    std::strncpy(p->fileName, name ? name : "", sizeof p->fileName - 1);
    if (channel < 1 && channel != kAllChannels) {
        quarelMessage(q, Str("channel request %d illegal\n"), channel);
        mfree(q, p);
        *input = nullptr;
        return nullptr;
    }
    p->channel = channel;
    // Must be set before sndgetset, which otherwise ignores the requested rate. A rate of 0
    // accepts the header's.
    p->analysisOnly = 1;
    p->sampleRate = static_cast<int>(*sampleRate + 0.5f);
    p->skipTime = *startTime;
    void *sf = sndgetset(q, p);
    if (!sf)
        return nullptr;
    // Without a length the request cannot be checked, so framesToRead is not worked out and the
    // caller must rely on its own duration.
    if (p->framesRemaining < 0) {
        quarelWarning(q, "%s", Str("undetermined file length, will attempt requested duration"));
        return sf;
    }
    if (*duration <= 0) {
        // framesRemaining already excludes the skip: a 10 s file started at 4 s gives 6 s.
        p->framesToRead = p->framesRemaining;
        *duration = static_cast<MYFLT>(p->framesToRead) / p->sampleRate;
    } else {
        // Rounded to the nearest frame, then limited to what the file still has: 1.5 s at 44100
        // asks for 66150 frames.
        p->framesToRead = static_cast<int64_t>(*duration * p->sampleRate + 0.5f);
        if (p->framesToRead > p->framesRemaining) {
            p->framesToRead = p->framesRemaining;
            quarelWarning(q, "%s", Str("full requested duration not available"));
        }
    }
    quarelMessage(q, Str("analysing %ld sample frames (%3.1f secs)"),
                  static_cast<long>(p->framesToRead), static_cast<double>(*duration));
    if (*startTime == 0)
        quarelMessage(q, "\n");
    else
        quarelMessage(q, Str(" from timepoint %3.1f\n"), static_cast<double>(*startTime));
    return sf;
}

// Sets the level and its reciprocal together, so the two must not be changed apart. The level must
// not be 0, as it is divided by. getsndin picks up a new level on its next call.
void dbfs_init(QUAREL *q, MYFLT level)
{
    q->zeroDbfs = level;
    q->dbfsToOne = 1.0f / level;
    quarelMessage(q, Str("0dBFS level = %.1f\n"), static_cast<double>(level));
}

}  // extern "C"
