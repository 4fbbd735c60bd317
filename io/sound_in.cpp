// The performance's audio input: a sound file, standard input, a pipe from
// the user's command, or a real-time device.
#include "io/audio_io.h"

#include "engine/core/engine.h"
#include "io/sndfile_types.h"
#include "opcodes/common/support.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Opens the performance's input and hands its samples to the engine one buffer at a time. sfopenin
// picks the source from the input name and installs the matching callback in audioBufferRead:
// rtRecordThroughModule for a device, readSoundBuffer for files and streams. readSoundBuffer then
// refills the engine's buffer from the SNDFILE kept in SoundIoState. sfclosein relies on the
// inputKind and inputOpen that opening left there, so it does nothing unless sfopenin ran to its
// end.
constexpr int kWav = SF_FORMAT_WAV >> 16;
constexpr int kAiff = SF_FORMAT_AIFF >> 16;
constexpr int kRaw = SF_FORMAT_RAW >> 16;
constexpr int kW64 = SF_FORMAT_W64 >> 16;

}  // namespace

extern "C" {

// Returns nbytes whatever was read: a short read is padded with zeros, so the caller cannot tell
// the end of the file from silence.
int readSoundBuffer(QUAREL *q, MYFLT *buffer, int nbytes)
{
    SoundIoState *st = soundIoGlobals(q);
    int want = nbytes / static_cast<int>(sizeof(MYFLT));
    if (!st || !st->inputFile)
        return nbytes;
    // libsndfile reads whole frames only; a frame that does not fit stays
    // for the next buffer.
    int ch = st->inputFileChannels > 0 ? st->inputFileChannels : 1;
    // sf_read_float wants a multiple of the channel count. With want = 1024 and 3 channels it is
    // asked for 341 * 3 = 1023 samples, and the loop below zeroes the last one.
    sf_count_t n = sf_read_float(st->inputFile, buffer, (want / ch) * ch);
    if (n >= 0)
        for (sf_count_t i = n; i < want; i++)
            buffer[i] = 0;
    return nbytes;
}

void sfopenin(QUAREL *q)
{
    SoundIoState *st = soundIoGlobals(q);
    if (!st)
        return;
    EngineOptions *o = q->options;
    st->inputRemaining = 0;
    int d = STDIN_FILENO;
    int t = kRaw;
    char *name = o->inputName;
    if (!name || !*name) {
        quarelDie(q, "%s", Str("error: no input file name"));
        return;
    }

    char *devName = nullptr;
    int devNum;
    bool stream = false;
    const char *shownName = name;
    // The fixed names are tested before devices, and a file is the last resort, so a file called
    // just "stdin" is not reached by that name.
    if (std::strcmp(name, "stdin") == 0) {
        st->inputKind = kSoundKindStream;
        stream = true;
    } else if (name[0] == '|') {
        // The user's own command line: running it is what the name asks for.
        st->inputPipe = popen(name + 1, "r");
        if (!st->inputPipe) {
            quarelDie(q, Str("isfinit: cannot open %s -- %s"), name, std::strerror(errno));
            return;
        }
        // libsndfile works on the descriptor under the FILE; the FILE itself stays in inputPipe
        // because pclose needs it.
        d = fileno(st->inputPipe);
        st->inputKind = kSoundKindStream;
        stream = true;
    } else if ((devNum = check_rtaudio_name(name, &devName, 0)) >= 0) {
        RealtimeAudioParams params;
        params.devName = devName;
        params.devNum = devNum;
        // inputBufferSize counts samples over all channels, the module wants frames: 1024 samples
        // on 2 channels are 512 frames.
        params.softwareBufferFrames = q->nchnls_i > 0 ? o->inputBufferSize / q->nchnls_i : 0;
        params.hardwareBufferFrames = o->hardwareBufferSize;
        params.channels = q->nchnls_i;
        params.sampleFormat = o->inputFormat;
        params.sampleRate = q->sr;
        auto open = q->recopenCallback;
        // Without a registered callback r is -1, which takes the same error path as a failed open.
        int r = open ? quarel::foreignCall(q, [&] { return open(q, &params); }) : -1;
        if (r != 0) {
            quarelDie(q, "%s", Str("Failed to initialise real time audio input"));
            return;
        }
        q->audioBufferRead = quarel::rtRecordThroughModule;
        st->inputKind = kSoundKindDevice;
    } else {
        st->inputKind = kSoundKindFile;
    }

    if (st->inputKind != kSoundKindDevice) {
        SF_INFO info;
        std::memset(&info, 0, sizeof info);
        if (stream) {
            st->inputFile = quarel::openSoundStream(d, SFM_READ, &info);
            if (!st->inputFile) {
                const char *why = sf_strerror(nullptr);
                // sfclosein will not do this, since inputOpen is still unset here.
                if (st->inputPipe) {
                    pclose(st->inputPipe);
                    st->inputPipe = nullptr;
                }
                quarelDie(q, Str("isfinit: cannot open %s -- %s"), name, why);
                return;
            }
        } else {
            char *path = quarelFindInputFile(q, name, "SFDIR;SSDIR");
            if (!path) {
                quarelDie(q, Str("isfinit: cannot find input file %s"), name);
                return;
            }
            st->inputFile = sf_open(path, SFM_READ, &info);
            if (!st->inputFile) {
                // Headerless: the orchestra's rate and the output's layout.
                std::memset(&info, 0, sizeof info);
                // Adding 0.5 before truncating rounds to the nearest rate: 47999.6 becomes 48000.
                // For a raw file libsndfile takes rate, channels and format from the caller.
                info.samplerate = quarel::trunc_int(q->sr + 0.5f);
                info.channels = q->nchnls;
                info.format = SF_FORMAT_RAW | o->sampleFormat;
                st->inputFile = sf_open(path, SFM_READ, &info);
            }
            if (!st->inputFile) {
                quarelDie(q, Str("isfinit: cannot open %s -- %s"), path, sf_strerror(nullptr));
                return;
            }
            // Sent after opening, so a file that fell back to raw is reported as raw, code 10.
            quarelNotifyFileOpened(q, path, sftype2qlfiletype(info.format), 0, 0);
            shownName = path;
        }
        // A mismatch in rate or channels only warns; nothing here resamples or remaps.
        int orchRate = quarel::trunc_int(q->sr + 0.5f);
        if (info.samplerate != orchRate)
            quarelWarning(q, Str("audio_in %s has sr = %d, orch sr = %d"), shownName,
                          info.samplerate, orchRate);
        if (info.channels != q->nchnls_i)
            quarelWarning(q, Str("audio_in %s has %d chnls, orch %d chnls_i"), shownName,
                          info.channels, q->nchnls_i);
        st->inputFileChannels = info.channels;
        // The format word is split in two: 0x010006 gives inputFormat 6, SF_FORMAT_FLOAT, and t =
        // 1, WAV.
        o->inputFormat = info.format & 0xFFFF;
        t = (info.format & 0x0FFF0000) >> 16;
        q->audioBufferRead = readSoundBuffer;
        // Float samples from types other than WAV, AIFF and W64 switch to the unscaled transfer;
        // otherwise the transfer already installed stays.
        bool isFloat = o->inputFormat == SF_FORMAT_FLOAT || o->inputFormat == SF_FORMAT_DOUBLE;
        if (isFloat && t != kWav && t != kAiff && t != kW64)
            q->spinTransfer = transferSpinUnscaled;
    }

    int samples = o->inputBufferSize > 0 ? o->inputBufferSize : 0;
    st->inputBufferBytes = static_cast<uint32_t>(samples) * sizeof(MYFLT);
    st->inputBuffer = samples ? static_cast<MYFLT *>(mcalloc(q, st->inputBufferBytes)) : nullptr;
    // For files the message gives the block size at the file's sample width: 1024 samples of
    // 16-bit PCM are 2048 bytes, though the buffer in memory takes 4096.
    if (st->inputKind == kSoundKindDevice)
        quarelMessage(q, Str("reading %d sample blks of %d-bit floats from %s \n"),
                      o->inputBufferSize, 32, shownName);
    else
        quarelMessage(q, Str("reading %d-byte blks of %s from %s (%s)\n"),
                      o->inputBufferSize * sfsampsize(o->inputFormat),
                      getstrformat(o->inputFormat), shownName, type2string(t));
    st->inputOpen = 1;
}

void sfclosein(QUAREL *q)
{
    SoundIoState *st = soundIoGlobals(q);
    if (!st || !st->inputOpen)
        return;
    if (st->inputKind == kSoundKindDevice) {
        // With a device output as well, closing the output closes the device.
        if (!(st->outputOpen && st->outputKind == kSoundKindDevice))
            quarel::rtCloseThroughModule(q);
    } else {
        // The SNDFILE goes first because it still uses the pipe's descriptor, which pclose closes.
        if (st->inputFile)
            sf_close(st->inputFile);
        if (st->inputPipe) {
            pclose(st->inputPipe);
            st->inputPipe = nullptr;
        }
        st->inputFile = nullptr;
    }
    st->inputOpen = 0;
}

}  // extern "C"
