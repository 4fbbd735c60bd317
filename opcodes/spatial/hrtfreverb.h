// Binaural late reverberation: a feedback delay network shaped by the
// interaural coherence and diffuse-field spectrum of HRTF data files.
#pragma once

#include "quarel.h"

extern "C" {
QL_API int hrtfreverb_init(QUAREL *q, void *data);
QL_API int hrtfreverb_process(QUAREL *q, void *data);
}
