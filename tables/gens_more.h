// GEN routines of the polynomial and window, random-distribution,
// file-reading and table-combining families.
#pragma once

#include "quarel.h"

#include <cstdint>

extern "C" {

// polynomials, Chebyshev expansions, Bessel and windows
int gen03(GenCallContext *, FunctionTable *);
int gen12(GenCallContext *, FunctionTable *);
int gen13(GenCallContext *, FunctionTable *);
int gen14(GenCallContext *, FunctionTable *);
int gen15(GenCallContext *, FunctionTable *);
int gen20(GenCallContext *, FunctionTable *);

// random distributions
int gen21(GenCallContext *, FunctionTable *);
int gen40(GenCallContext *, FunctionTable *);
int gen41(GenCallContext *, FunctionTable *);
int gen42(GenCallContext *, FunctionTable *);

// files and tuning
int gen01(GenCallContext *, FunctionTable *);
int gen23(GenCallContext *, FunctionTable *);
int gen28(GenCallContext *, FunctionTable *);
int gen43(GenCallContext *, FunctionTable *);
int gen49(GenCallContext *, FunctionTable *);
int gen51(GenCallContext *, FunctionTable *);
// Reads the sound file of a GEN01 statement: now, or on first use of a
// deferred table (null or flen-0 table, context length 0).
int gen01_read(GenCallContext *, FunctionTable *);

// derived from other tables
int gen04(GenCallContext *, FunctionTable *);
int gen18(GenCallContext *, FunctionTable *);
int gen24(GenCallContext *, FunctionTable *);
int gen52(GenCallContext *, FunctionTable *);
int gen53(GenCallContext *, FunctionTable *);

}  // extern "C"

namespace quarel {

// Points of a deferred-size GEN01 table for `frames` frames of `channels`
// interleaved channels, the guard point included; reports the length and
// gives ft_error's result when no table can hold them.
int gen01_deferred_length(GenCallContext *ctx, int64_t frames, int channels, int32_t *points);

}  // namespace quarel
