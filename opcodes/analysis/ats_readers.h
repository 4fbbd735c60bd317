// ATS analysis files: opening and checking them, and the readers ATSinfo,
// ATSread and ATSreadnz.
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel {

// The header and frame layout of an opened ATS file.
struct AtsLayout {
    const unsigned char *frames;  // the first frame, 80 bytes in
    int32_t lastFrame;            // F - 1
    double framesPerSecond;       // F / duration
    int32_t partials;             // P
    int32_t type;                 // 1 to 4
    int32_t frameLength;          // in doubles
    int32_t swapped;              // 1: the file is in the reverse byte order
};

// Opens the file named by `fileArg` for the opcode `data`, checking that it
// is a whole ATS file; false after an init error naming the file.
bool ats_open(QUAREL *q, void *data, MYFLT *fileArg, LoadedFile **file, AtsLayout *out);

// Checks an ATS image in memory: 0 with its layout, else the message of
// what is wrong (a format with one "%s" for the file name).
const char *ats_check(const unsigned char *begin, size_t length, bool *swapped, AtsLayout *out);

// The double at index `i` of a file in the given byte order.
double ats_value(const unsigned char *at, int32_t swapped);

// The two warnings of an opcode's time pointer.
struct AtsWarnings {
    const char *negative;
    const char *beyond;
};

// Frame position of a time pointer, clamped to the file's frames; the
// warning of a clamp is given once until the pointer is back in range.
float ats_position(QUAREL *q, MYFLT t, double fps, int32_t lastFrame, int32_t &armed, AtsWarnings w);

// Value `index` of the frame at `pos`, interpolated towards the next one.
double ats_frame_value(const unsigned char *frames, int32_t length, int32_t lastFrame, float pos,
                       int32_t index, int32_t swapped);

}  // namespace quarel

struct AtsInfoState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *file, *location;
};

struct AtsReadState {
    OpcodeInstanceHeader h;
    MYFLT *frequency, *amplitude;
    MYFLT *timePointer, *file, *partial;
    int32_t lastFrame;
    int32_t warningArmed;
    const unsigned char *frames;
    int32_t valueIndex;
    int32_t frameLength;
    LoadedFile *loaded;
    double framesPerSecond;
    int32_t swapped;
};

struct AtsReadNzState {
    OpcodeInstanceHeader h;
    MYFLT *energy;
    MYFLT *timePointer, *file, *band;
    int32_t lastFrame;
    int32_t warningArmed;
    const unsigned char *frames;
    int32_t valueIndex;
    int32_t frameLength;
    LoadedFile *loaded;
    double framesPerSecond;
    int32_t swapped;
};

extern "C" {
int atsinfo(QUAREL *, void *);
int atsreadset(QUAREL *, void *);
int atsread(QUAREL *, void *);
int atsreadnzset(QUAREL *, void *);
int atsreadnz(QUAREL *, void *);
}
