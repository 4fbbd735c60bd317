// The crossfade name of the main table: its i-, k- and a-rate forms come
// with the control generators and are chosen by the output's type.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"

using namespace quarel::row_flags;

extern "C" const OpcodeEntry crossfade_rows[] = {
    quarel::opcode_row("ntrpol", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    quarel::kEndOfRows,
};
