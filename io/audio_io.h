// The performance's audio input and output: the per-engine state, device
// names, the per-period transfers and the opening and closing of the sound
// input and output.
#pragma once

#include "quarel.h"

#include <sndfile.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>

// Audio I/O state of one engine (engine memory, made by soundIoGlobals).
struct SoundIoState {
    SNDFILE *outputFile;       // also for standard output and pipes; NULL for null/devices
    SNDFILE *inputFile;
    char *outputPath;          // name used in messages
    MYFLT *inputBuffer;
    MYFLT *outputBuffer;
    MYFLT *outputWritePos;
    int32_t inputRemaining;    // samples of inputBuffer not yet consumed
    int32_t outputRemaining;   // free samples left in outputBuffer
    uint32_t inputBufferBytes;
    uint32_t outputBufferBytes;
    int inputOpen;
    int outputOpen;
    int inputKind;             // 0 sound file, 1 stdin or pipe, 2 device
    int outputKind;            // 0 sound file, 1 stdout or pipe, 2 device
    uint32_t frameCounter;     // number of the next output frame, from 1
    FILE *inputPipe;
    FILE *outputPipe;
    int ditherSeed;
    int inputFileChannels;     // channels of the input file (reads keep whole frames)
    int32_t nonFiniteCount[256];  // per output channel: NaN and infinite samples, all run
    double vorbisQuality;      // Ogg Vorbis encoder quality, 0..1
    float outputFullScale;     // fixed-point and companded files: samples kept within it
    int64_t outputDataBytes;   // sample data written to the output file
    int64_t outputDataLimit;   // most sample data its header can count; 0 when unlimited
};

enum { kSoundKindFile = 0, kSoundKindStream = 1, kSoundKindDevice = 2 };

extern "C" {

// The engine's state, made zero-filled on first use.
SoundIoState *soundIoGlobals(QUAREL *engine);

// Device number (0..1023, 1024 when none given) when `name` names a
// real-time device ("dac" for output, "adc" for input, "devaudio" either),
// else -1. *devName (when given) gets NULL, or the text after ':'.
int check_rtaudio_name(char *name, char **devName, int isOutput);

// Installs the default per-period transfers; sets up host-implemented I/O.
void iotranset(QUAREL *engine);

void transferSpoutScaled(QUAREL *engine);
void transferSpoutUnscaled(QUAREL *engine);
void transferSpinScaled(QUAREL *engine);
void transferSpinUnscaled(QUAREL *engine);
int hostAudioRead(QUAREL *engine, MYFLT *buffer, int nbytes);
void hostAudioWrite(QUAREL *engine, MYFLT *buffer, int nbytes);

// Sound output; failures are fatal.
void sfopenout(QUAREL *engine);
void sfnopenout(QUAREL *engine);
void sfcloseout(QUAREL *engine);
void writeSoundBuffer(QUAREL *engine, MYFLT *buffer, int nbytes);
void writeSoundBufferTriangular16(QUAREL *engine, MYFLT *buffer, int nbytes);
void writeSoundBufferTriangular8(QUAREL *engine, MYFLT *buffer, int nbytes);
void writeSoundBufferRectangular16(QUAREL *engine, MYFLT *buffer, int nbytes);
void writeSoundBufferRectangular8(QUAREL *engine, MYFLT *buffer, int nbytes);
// Reports a short write, closes the output and leaves through the fatal jump.
void soundWriteFailed(QUAREL *engine, int written, int expected);

// Sound input; failures are fatal.
void sfopenin(QUAREL *engine);
void sfclosein(QUAREL *engine);
int readSoundBuffer(QUAREL *engine, MYFLT *buffer, int nbytes);

}  // extern "C"

namespace quarel {

// Configuration variables of the sound output ("-+vorbis_quality=").
void create_sound_output_settings(QUAREL *engine);

// Runs `write` with SIGPIPE held back, so a pipe whose reader has gone
// makes the write fail instead of ending the process.
template <class F>
auto withoutSigpipe(F &&write)
{
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    auto r = write();
    sigpending(&pending);
    if (!wasPending && sigismember(&pending, SIGPIPE) == 1) {
        struct timespec none = {0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return r;
}

// libsndfile on a copy of descriptor d (standard input or output, or a
// pipe), which it closes with the sound file; d itself stays open.
SNDFILE *openSoundStream(int d, int mode, SF_INFO *info);

// Real-time callbacks called through the buffer slots: module code never
// sees an unwinding fatal error.
void rtPlayThroughModule(QUAREL *engine, MYFLT *buffer, int nbytes);
int rtRecordThroughModule(QUAREL *engine, MYFLT *buffer, int nbytes);
void rtCloseThroughModule(QUAREL *engine);
}  // namespace quarel
