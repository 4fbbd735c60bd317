// Control-signal dump files: dumpk, readk and readks. Their rows stand in
// the main opcode table.
#pragma once

#include "quarel.h"

#include <cstddef>
#include <cstdio>

// The signal pointers come before ifilcod, which is why dump_init passes N as the file name's
// input number. stream and fdch refer to the same open file.
template <int N>
struct DumpState {
    OpcodeInstanceHeader h;
    MYFLT *signals[N];
    MYFLT *ifilcod, *iformat, *iprd;
    int format, countdown, period;
    FILE *stream;
    FdEntry fdch;
};

template <int N>
struct ReadState {
    OpcodeInstanceHeader h;
    MYFLT *outputs[N];
    MYFLT *ifilcod, *iformat, *iprd;
    int format, countdown, period;
    // Four places whatever N is; read_record fills the first N, and read_perf copies them to the
    // outputs on every call.
    MYFLT last[4];
    FILE *stream;
    FdEntry fdch;
};

// kreads takes its fgets limit from lineSize, so line and lineSize must change together.
struct ReadLineState {
    OpcodeInstanceHeader h;
    MYFLT *out, *ifilcod, *iprd;
    int countdown, period;
    char *line;  // engine allocator
    size_t lineSize;
    FILE *stream;
    FdEntry fdch;
};

extern "C" {

int kdmpset(QUAREL *, void *);
int kdmp2set(QUAREL *, void *);
int kdmp3set(QUAREL *, void *);
int kdmp4set(QUAREL *, void *);
int kdump(QUAREL *, void *);
int kdump2(QUAREL *, void *);
int kdump3(QUAREL *, void *);
int kdump4(QUAREL *, void *);
int krdset(QUAREL *, void *);
int krd2set(QUAREL *, void *);
int krd3set(QUAREL *, void *);
int krd4set(QUAREL *, void *);
int kread(QUAREL *, void *);
int kread2(QUAREL *, void *);
int kread3(QUAREL *, void *);
int kread4(QUAREL *, void *);
int krdsset(QUAREL *, void *);
int kreads(QUAREL *, void *);

}  // extern "C"
