// Internal entries of the message system.
#pragma once

#include "quarel.h"

extern "C" {
// The message routine a new instance starts with: writes to standard error,
// turning the attribute word into terminal colour sequences.
void quarel_default_message_writer(QUAREL *engine, int attr, const char *format,
                                   va_list args) QL_PRINTF(3, 0);

// Process start-up: numbers are read and printed with a decimal point
// whatever the user's locale.
void init_getstring(void);
}

namespace quarel {
// Whether standard error is a terminal, asked once per process: the
// default of "msg_color", so that logs and pipes get no escape codes unless
// an option asks for them.
bool stderr_is_terminal();
}  // namespace quarel
