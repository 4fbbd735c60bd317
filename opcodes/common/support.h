// What every opcode family shares: the row flags and builder, and the error
// calls of the running pass.
#pragma once

#include "quarel.h"
#include "engine/core/registry.h"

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

}  // namespace quarel
