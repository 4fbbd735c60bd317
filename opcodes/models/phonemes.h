// The phoneme tables of the singing voice, shared with the FM voice.
#pragma once

#include "quarel.h"

extern "C" {
QL_API extern const char phonemes[32][4];
QL_API extern const MYFLT phonGains[32][2];      // voiced, noise
QL_API extern const MYFLT phonParams[32][4][3];  // per formant: Hz, pole radius, dB
}
