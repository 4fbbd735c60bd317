// GEN routines of the segment, sinusoid and named families.
#pragma once

#include "quarel.h"

extern "C" {

// segments and curves
int gen02(GenCallContext *, FunctionTable *);
int gen05(GenCallContext *, FunctionTable *);
int gen06(GenCallContext *, FunctionTable *);
int gen07(GenCallContext *, FunctionTable *);
int gen08(GenCallContext *, FunctionTable *);
int gen16(GenCallContext *, FunctionTable *);
int gen17(GenCallContext *, FunctionTable *);
int gen25(GenCallContext *, FunctionTable *);
int gen27(GenCallContext *, FunctionTable *);

// sinusoids and harmonics
int gen09(GenCallContext *, FunctionTable *);
int gen10(GenCallContext *, FunctionTable *);
int gen11(GenCallContext *, FunctionTable *);
int gen19(GenCallContext *, FunctionTable *);
int gen30(GenCallContext *, FunctionTable *);
int gen31(GenCallContext *, FunctionTable *);
int gen32(GenCallContext *, FunctionTable *);
int gen33(GenCallContext *, FunctionTable *);
int gen34(GenCallContext *, FunctionTable *);

// named: "tanh", "exp", "sone", "wave"
int tanh_gen(GenCallContext *, FunctionTable *);
int exp_gen(GenCallContext *, FunctionTable *);
int sone_gen(GenCallContext *, FunctionTable *);
int wave_gen(GenCallContext *, FunctionTable *);
// The list of the four, ended by a null name.
NamedGenEntry *ftest_fgens_init(QUAREL *);

}  // extern "C"
