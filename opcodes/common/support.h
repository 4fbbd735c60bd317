// What every opcode family shares: the row flags and builder, the error
// calls of the running pass, and the conversion of arguments to integers.
#pragma once

#include "quarel.h"
#include "engine/core/registry.h"

#include <cstdint>

namespace quarel {

// Init- and performance-time error of the running opcode, formatted here;
// the reporter's running count, or 1 when no reporter is installed (then
// the error ends the API call as one outside any note).
int init_error(QUAREL *q, const char *format, ...) QL_PRINTF(2, 3);
int perf_error(QUAREL *q, const char *format, ...) QL_PRINTF(2, 3);

// Text an opcode writes on standard output by design (traces, clock
// readings). While the sound itself goes to standard output the text goes
// to the message stream instead, so the audio stays clean.
void print_stdout(QUAREL *q, const char *format, ...) QL_PRINTF(2, 3);

// Result of a routine whose table look-up failed: the look-up has reported
// and counted the error; pass a non-zero count on.
inline int lookup_failed(int count)
{
    return count > 0 ? count : 1;
}
inline int lookup_failed(QUAREL *q)
{
    return lookup_failed(q->initErrorCount);
}

// Truncation toward zero, saturated to int32; NaN gives 0. Defined for every
// value an argument can hold, where a plain cast of 1e30 or NaN is not.
inline int32_t trunc_int(double x)
{
    if (!(x == x))
        return 0;
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(x);
}

}  // namespace quarel
