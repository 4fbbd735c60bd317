// Helpers shared by the spectral stream opcodes.
#pragma once

#include "quarel.h"
#include "opcodes/common/support.h"

#include <cstddef>
#include <cstdint>

namespace quarel {

// An i-time size or code with its fraction dropped, held inside int32
// (NaN reads as 0).
inline int32_t int_arg(MYFLT v)
{
    if (!(v > -2147483520.0f))
        return v != v ? 0 : INT32_MIN + 128;
    if (v > 2147483520.0f)
        return INT32_MAX - 127;
    return static_cast<int32_t>(v);
}

// Largest FFT or window size the stream opcodes take.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Instrumented for fuzzing, a sliding analysis of a million points takes
// minutes per period: sizes that large are refused there instead.
inline constexpr int32_t kMaxStreamSize = 1 << 16;
#else
inline constexpr int32_t kMaxStreamSize = 1 << 24;
#endif

// Frame memory of a stream, as floats.
inline MYFLT *frame_of(const FsigStream *f) { return static_cast<MYFLT *>(f->frame.auxp); }

// Floats the stream's frame memory holds.
inline size_t frame_floats(const FsigStream *f)
{
    return f->frame.auxp ? f->frame.size / sizeof(MYFLT) : 0;
}

// Makes the chunk hold at least `floats` floats; a large enough chunk is
// kept (and cleared only when asked).
void ensure_floats(QUAREL *q, AuxChunk *chunk, size_t floats, bool clear = false);

// Sizes a stream header may carry: an even N of at least 2 and an overlap
// of at least 1 (sliding streams need only N).
bool stream_shape_ok(const FsigStream *f);

// The init error of an input stream whose producer has not set it up.
int bad_input_stream(QUAREL *q, const char *opcode, const FsigStream *f);

// Copies the header of `in` to `out` and sizes `out`'s frame memory: the
// usual set-up of an opcode that reads one stream and writes another.
void setup_output(QUAREL *q, FsigStream *out, const FsigStream *in, bool clear = false);

// 1 when a and b have the same shape.
int streams_equal(const FsigStream *a, const FsigStream *b);

// The shared "Unsafe to have same fsig as in and out" warning.
void warn_same_fsig(QUAREL *q);

// Init error "<name>: signal format must be amp-phase or amp-freq." unless
// the format is 0 or 1; 0 when it is.
int check_format(QUAREL *q, const char *opcode, const FsigStream *f);

// Fills the centre and right half of a window of length M; 0 or the init
// error's result.
int make_window(QUAREL *q, MYFLT *centre, int type, int M);

}  // namespace quarel

extern "C" QL_API int pvs_make_window(QUAREL *q, MYFLT *centre, int32_t type, int32_t M);
