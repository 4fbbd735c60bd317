// Names, file-type codes and sample sizes of libsndfile's file types and
// sample formats.
#pragma once

#include "quarel.h"

extern "C" {

// File-type code (what the host's file-open callback receives) of a sound
// file of major format `type` (the libsndfile major format shifted right by
// 16) holding samples of `format` (the libsndfile subformat). 36 when the
// format is not known.
int type2qlfiletype(int type, int format);

// File-type code of a libsndfile format word.
int sftype2qlfiletype(int sfFormat);

// Bytes per sample of an output sample format (its low 16 bits); 1 for
// 8-bit, compressed and unknown formats.
int sfsampsize(int format);

// The sample format a file type gets when none was chosen: the one format
// of types that cannot hold 16-bit PCM, else 16-bit PCM.
int default_sample_format(int type);

// Display name of a file type code ("unknown" when it has none).
const char *type2string(int type);

// Display name of a sample format code (localised).
const char *getstrformat(int format);

}  // extern "C"

namespace quarel {

// Bytes of sample data a file of type `type` can hold while the sizes in its
// header, which count the whole file in 32 bits, stay true; 0 when the type
// has no such limit.
int64_t sound_data_limit(int type);

}  // namespace quarel
