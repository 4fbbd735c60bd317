// MIDI input and output state of an engine.
#pragma once

#include "quarel.h"

struct MidiIoState {
    int (*inOpen)(QUAREL *, void **userData, const char *device);
    int (*read)(QUAREL *, void *userData, unsigned char *buf, int size);
    int (*inClose)(QUAREL *, void *userData);
    int (*outOpen)(QUAREL *, void **userData, const char *device);
    int (*write)(QUAREL *, void *userData, const unsigned char *buf, int count);
    int (*outClose)(QUAREL *, void *userData);
    const char *(*errorString)(int code);
    void *inUserData;
    void *outUserData;
    unsigned char inputBuffer[4096];
    unsigned char *bufferReadPos;
    unsigned char *bufferWritePos;
    char muteTrackPattern[256];
    int rawControllerMode;
};
