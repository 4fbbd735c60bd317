// The constants every opcode derives from the engine's rates.
#pragma once

#include "quarel.h"

namespace quarel {

// Sets the reciprocals and phase increments of sr, kr and ksmps; the
// orchestra loader calls it, and so must anything that sets rates itself.
void set_rate_constants(QUAREL *q);

}  // namespace quarel
