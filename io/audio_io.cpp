// Audio I/O state, device names and the per-period transfers between the
// engine's spin/spout and the input and output buffers.
#include "io/audio_io.h"

#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>

namespace {

constexpr int kMaxStatChannels = 256;

// Closes what a performance left open when reset comes before its cleanup,
// so files get their headers and pipe commands are waited for.
int close_leftover_audio(QUAREL *q, void *)
{
    // Host-implemented I/O opens nothing of its own.
    if (q->soundIoState && !q->hostAudioIO) {
        sfclosein(q);
        sfcloseout(q);
    }
    return 0;
}

inline void track_sample(QUAREL *q, SoundIoState *st, MYFLT x, int c, uint32_t frame,
                         bool countRange, MYFLT limit)
{
    // NaN and infinities are never a peak but always out of range: no file
    // format can hold them as sound.
    if (!std::isfinite(x)) {
        q->outOfRangeCount[c]++;
        q->outOfRangeFlag = 1;
        if (c < kMaxStatChannels)
            st->nonFiniteCount[c]++;
        return;
    }
    MYFLT a = std::fabs(x);
    if (a > q->channelPeak[c]) {
        q->channelPeak[c] = a;
        q->channelPeakPos[c] = frame;
    }
    if (countRange && a > limit) {
        q->outOfRangeCount[c]++;
        q->outOfRangeFlag = 1;
    }
}

// One period of spout into the output buffer. Scaled: samples go out at
// +-1.0 full scale and out-of-range samples are counted; unscaled keeps the
// engine's own scale (float data in files that do not normalise).
template <bool Scaled>
void spout_transfer(QUAREL *q)
{
    SoundIoState *st = soundIoGlobals(q);
    if (!st)
        return;
    const int nch = q->nchnls;
    int n = q->ksmps * nch;
    const MYFLT *src = q->spout;
    const bool multi = Scaled ? q->multichannel != 0 : true;
    const MYFLT limit = q->zeroDbfs;
    const MYFLT scale = Scaled ? 1.0f / q->zeroDbfs : 1.0f;
    const int bufferSamples = q->options->outputBufferSize;
    int c = 0;
    uint32_t frame = st->frameCounter;

    auto track = [&](int m) {
        for (int i = 0; i < m; i++) {
            track_sample(q, st, src[i], c, frame, Scaled, limit);
            if (multi) {
                if (++c >= nch) {
                    c = 0;
                    frame++;
                }
            } else {
                frame++;
            }
        }
    };

    if (bufferSamples <= 0) {  // no buffer was ever sized: statistics only
        track(n);
        st->frameCounter = frame;
        return;
    }
    while (n > 0) {
        int m = std::min(n, static_cast<int>(st->outputRemaining));
        n -= m;
        st->outputRemaining -= m;
        if (st->outputOpen) {
            MYFLT *w = st->outputWritePos;
            // Non-finite samples go out as silence: converting them to an
            // integer is undefined, and in a float file they would spoil the
            // peak chunk and every reader.
            for (int i = 0; i < m; i++)
                w[i] = std::isfinite(src[i]) ? (Scaled ? src[i] * scale : src[i]) : MYFLT(0);
            st->outputWritePos = w + m;
        }
        track(m);
        src += m;
        if (st->outputRemaining > 0)
            break;
        if (st->outputOpen) {
            q->buffersWritten++;
            st->frameCounter = frame;
            q->audioBufferWrite(q, st->outputBuffer, static_cast<int>(st->outputBufferBytes));
            st->outputWritePos = st->outputBuffer;
        }
        st->outputRemaining = bufferSamples;
    }
    st->frameCounter = frame;
}

// One period of input into spin, refilling the input buffer from its start
// whenever it has been used up.
void spin_transfer(QUAREL *q, MYFLT scale)
{
    SoundIoState *st = soundIoGlobals(q);
    const int bufferSamples = q->options->inputBufferSize;
    if (!st || !st->inputBuffer || bufferSamples <= 0 || !q->spin)
        return;
    const int count = q->ksmps * q->nchnls_i;
    MYFLT *dst = q->spin;
    int i = bufferSamples - st->inputRemaining;
    int j = 0;
    while (j < count) {
        if (st->inputRemaining <= 0) {
            st->inputRemaining = 0;
            do {
                int room = bufferSamples - st->inputRemaining;
                int k = q->audioBufferRead(q, st->inputBuffer + st->inputRemaining, room * 4);
                // A reader cannot move the fill point backwards or past the end.
                if (k > 0)
                    st->inputRemaining += std::min(k / 4, room);
            } while (st->inputRemaining < bufferSamples);
            i = 0;
        }
        int m = std::min(count - j, static_cast<int>(st->inputRemaining));
        const MYFLT *s = st->inputBuffer + i;
        for (int t = 0; t < m; t++)
            dst[j + t] = s[t] * scale;
        j += m;
        i += m;
        st->inputRemaining -= m;
    }
}

}  // namespace

extern "C" {

SoundIoState *soundIoGlobals(QUAREL *q)
{
    if (q->soundIoState)
        return static_cast<SoundIoState *>(q->soundIoState);
    auto *st = static_cast<SoundIoState *>(mcalloc(q, sizeof(SoundIoState)));
    if (!st)
        return nullptr;
    st->frameCounter = 1;
    q->soundIoState = st;
    quarelRegisterResetCallback(q, nullptr, close_leftover_audio);
    return st;
}

int check_rtaudio_name(char *name, char **devName, int isOutput)
{
    if (devName)
        *devName = nullptr;
    if (!name)
        return -1;
    const char *s;
    if (std::strncmp(name, "dac", 3) == 0) {
        if (!isOutput)
            return -1;
        s = name + 3;
    } else if (std::strncmp(name, "adc", 3) == 0) {
        if (isOutput)
            return -1;
        s = name + 3;
    } else if (std::strncmp(name, "devaudio", 8) == 0) {
        s = name + 8;
    } else {
        return -1;
    }
    if (*s == '\0')
        return 1024;
    if (*s == ':') {
        if (devName)
            *devName = const_cast<char *>(s + 1);
        return 1024;
    }
    int n = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return -1;
        n = n * 10 + (*s - '0');
        if (n > 1023)
            return -1;
    }
    return n;
}

void transferSpoutScaled(QUAREL *q) { spout_transfer<true>(q); }
void transferSpoutUnscaled(QUAREL *q) { spout_transfer<false>(q); }
void transferSpinScaled(QUAREL *q) { spin_transfer(q, q->zeroDbfs); }
void transferSpinUnscaled(QUAREL *q) { spin_transfer(q, 1.0f); }

// The host reads and writes the buffers itself between periods.
int hostAudioRead(QUAREL *, MYFLT *, int nbytes) { return nbytes; }
void hostAudioWrite(QUAREL *, MYFLT *, int) {}

void iotranset(QUAREL *q)
{
    q->spinTransfer = transferSpinScaled;
    q->spoutTransfer = transferSpoutScaled;
    // The peak and out-of-range statistics hold 256 channels.
    if (q->nchnls > kMaxStatChannels) {
        quarelDie(q, Str("too many output channels: %d (at most %d)"), q->nchnls,
                  kMaxStatChannels);
        return;
    }
    if (!q->hostAudioIO)
        return;
    SoundIoState *st = soundIoGlobals(q);
    if (!st)
        return;
    EngineOptions *o = q->options;
    q->audioBufferRead = hostAudioRead;
    q->audioBufferWrite = hostAudioWrite;
    st->inputRemaining = o->inputBufferSize;
    st->outputRemaining = o->outputBufferSize;
    if (q->hostAudioBufferSize != 0) {
        st->inputBufferBytes = static_cast<uint32_t>(std::max(o->inputBufferSize, 0)) * 4;
        st->outputBufferBytes = static_cast<uint32_t>(std::max(o->outputBufferSize, 0)) * 4;
        if (st->inputBufferBytes)
            st->inputBuffer = static_cast<MYFLT *>(mcalloc(q, st->inputBufferBytes));
        if (st->outputBufferBytes)
            st->outputBuffer = static_cast<MYFLT *>(mcalloc(q, st->outputBufferBytes));
        st->outputWritePos = st->outputBuffer;
        o->soundInput = 1;
        o->soundOutput = 1;
        st->outputOpen = 1;
    } else {
        o->soundInput = 0;
        o->soundOutput = 0;
        st->outputOpen = 0;
    }
}

QL_API MYFLT *quarelGetInputBuffer(QUAREL *q)
{
    auto *st = static_cast<SoundIoState *>(q->soundIoState);
    return st ? st->inputBuffer : nullptr;
}

QL_API MYFLT *quarelGetOutputBuffer(QUAREL *q)
{
    auto *st = static_cast<SoundIoState *>(q->soundIoState);
    return st ? st->outputBuffer : nullptr;
}

}  // extern "C"

namespace quarel {

SNDFILE *openSoundStream(int d, int mode, SF_INFO *info)
{
    int copy = fcntl(d, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    return sf_open_fd(copy, mode, info, SF_TRUE);
}

void rtPlayThroughModule(QUAREL *q, MYFLT *buffer, int nbytes)
{
    if (auto play = q->rtplayCallback)
        foreignCall(q, [&] { play(q, buffer, nbytes); });
}

int rtRecordThroughModule(QUAREL *q, MYFLT *buffer, int nbytes)
{
    auto record = q->rtrecordCallback;
    if (!record) {
        std::memset(buffer, 0, static_cast<size_t>(nbytes));
        return nbytes;
    }
    return foreignCall(q, [&] { return record(q, buffer, nbytes); });
}

void rtCloseThroughModule(QUAREL *q)
{
    if (auto close = q->rtcloseCallback)
        foreignCall(q, [&] { close(q); });
}

}  // namespace quarel
