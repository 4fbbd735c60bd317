// User-defined opcodes and sub-instruments: a call runs a body instance of
// its own from inside the caller's init and performance passes. The call
// records (UserOpcodeInstance, SubinstrumentCall, UserOpcodeIoBuffers) are
// in instance.h.
#pragma once

#include "quarel.h"
#include "engine/performance/instance.h"

// Output slots of subinstr; the statement may name fewer.
inline constexpr int kSubinstrOutputs = 8;

extern "C" {

// The call of a user-defined opcode: init, not initialised, and the
// performance routines with and without a local ksmps.
int useropcdset(QUAREL *, void *);
int useropcd(QUAREL *, void *);
int useropcd1(QUAREL *, void *);
int useropcd2(QUAREL *, void *);

// Init routines of xin, xout, setksmps and nstrnum.
int xinset(QUAREL *, void *);
int xoutset(QUAREL *, void *);
int setksmpsset(QUAREL *, void *);
int nstrnumset(QUAREL *, void *);

// subinstr and subinstrinit.
int subinstrset(QUAREL *, void *);
int subinstr(QUAREL *, void *);

// Rows of the opcodes above for the main opcode table, ended by a null name.
extern const OpcodeEntry udo_rows[];

}  // extern "C"
