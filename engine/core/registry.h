// Opcode registry: the rows the orchestra compilers may use, a 256-bucket
// hash over their names, and the engine's 8-bit name hash.
#pragma once

#include "quarel.h"

extern "C" {

// 8-bit hash of a name over strhash_tabl_8; buckets every 256-bucket name
// table of the engine. The empty text hashes to 0.
unsigned int name_hash_8(const char *name);

// Index of the row named `name`, or 0 when it is absent, empty or begins
// with a digit (row 0 is never found by name).
int find_opcode(QUAREL *engine, const char *name);

// Prints the registry: four columns of names, or one row per line with its
// argument types when `verbose` is non-zero.
void list_opcodes(QUAREL *engine, int verbose);

}  // extern "C"

#include <cstddef>
#include <cstdint>

namespace quarel {

// One row of an opcode table, as the families write their tables.
constexpr OpcodeEntry opcode_row(const char *name, size_t dataSize, unsigned threadFlags,
                                 const char *outputTypes, const char *inputTypes, SUBR init,
                                 SUBR control, SUBR audio)
{
    return OpcodeEntry{name,       static_cast<uint16_t>(dataSize),
                       static_cast<uint16_t>(threadFlags),
                       outputTypes, inputTypes, init, control, audio, nullptr, 0};
}

}  // namespace quarel
