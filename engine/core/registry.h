// Opcode registry: the rows the orchestra compilers may use, a hash over
// their names (256 buckets, more as rows are added), and the engine's 8-bit
// name hash.
#pragma once

#include "quarel.h"

extern "C" {

// 8-bit hash of a name over strhash_tabl_8; buckets every 256-bucket name
// table of the engine. The empty text hashes to 0.
unsigned int name_hash_8(const char *name);

// Index of the row named `name`, or 0 when it is absent, empty or begins
// with a digit (row 0 is never found by name).
int find_opcode(QUAREL *engine, const char *name);

// Empty bucket heads for the registry's rows: made anew (pre-compilation),
// or emptied before the rows are registered again.
void opcode_hash_create(QUAREL *engine);
void opcode_hash_clear(QUAREL *engine);

// Prints the registry: four columns of names, or one row per line with its
// argument types when `verbose` is non-zero.
void list_opcodes(QUAREL *engine, int verbose);

}  // extern "C"

#include <cstddef>
#include <cstdint>

namespace quarel {

// Row flags and variant sizes; a family's table says
// `using namespace quarel::row_flags;` to write them bare.
inline namespace row_flags {

// Thread flags of a row. The low three bits name the passes the opcode runs
// in; the template loader links its routines into those chains.
inline constexpr uint16_t kInitOnly = 1;
inline constexpr uint16_t kControlOnly = 2;
inline constexpr uint16_t kInitControl = 3;
inline constexpr uint16_t kAudioOnly = 4;
inline constexpr uint16_t kInitAudio = 5;
inline constexpr uint16_t kControlAudio = 6;
inline constexpr uint16_t kAllPasses = 7;
inline constexpr unsigned kPassMask = 7;
// What the opcode touches besides its arguments, so that parallel
// performance orders it against the others that touch the same.
inline constexpr uint16_t kZakRead = 0x100;
inline constexpr uint16_t kZakWrite = 0x200;
inline constexpr uint16_t kTableRead = 0x400;
inline constexpr uint16_t kTableWrite = 0x800;
inline constexpr uint16_t kChannelRead = 0x1000;
inline constexpr uint16_t kChannelWrite = 0x2000;
inline constexpr uint16_t kStackUse = 0x4000;

// Data sizes of a name whose real row is a dotted variant chosen by the
// argument types; sizes up to kLastRealSize are real data-block sizes.
inline constexpr uint16_t kByOutput = 0xffff;       // first output's letter
inline constexpr uint16_t kByFirstTwo = 0xfffe;     // first two inputs, a or k
inline constexpr uint16_t kByFirstInput = 0xfffd;   // first input, a or k
inline constexpr uint16_t kByInitOrRate = 0xfffc;   // both inputs "ii", else a/k each
inline constexpr uint16_t kByFirstLetter = 0xfffb;  // first input's letter
inline constexpr uint16_t kLastRealSize = 0xfffa;

}  // namespace row_flags

// Most argument pointers one statement may carry.
inline constexpr int kMaxArgumentPointers = 1999;
// Data size of a block that is the header and the statement's argument
// pointers and nothing else (the output family): the loader gives each such
// statement only the room its own arguments take, so instances stay small,
// and a null pointer after them that ends the list.
inline constexpr size_t kArgumentListBlock =
    sizeof(OpcodeInstanceHeader) + kMaxArgumentPointers * sizeof(MYFLT *);

// Most rows' blocks are the header, the argument pointers, then the
// opcode's own state. A row whose state comes first, between the header and
// the pointers (as the call fields of a user-defined opcode's block do), is
// named in a family's table of StateFirstRow: each statement's block then
// takes only the room its own arguments need, however many the row admits,
// and the state its routines read every period lies beside the header
// instead of past room for pointers that few statements use. Such a row is
// larger than kArgumentListBlock; a table of them ends with a null routine.
struct StateFirstRow {
    SUBR init;           // the row's init routine
    uint16_t dataSize;   // the row's data size, so that no other row matches
    uint16_t stateSize;  // bytes between the header and the pointers
};

// One row of an opcode table, as the families write their tables.
constexpr OpcodeEntry opcode_row(const char *name, size_t dataSize, unsigned threadFlags,
                                 const char *outputTypes, const char *inputTypes, SUBR init,
                                 SUBR control, SUBR audio)
{
    return OpcodeEntry{name,       static_cast<uint16_t>(dataSize),
                       static_cast<uint16_t>(threadFlags),
                       outputTypes, inputTypes, init, control, audio, nullptr, 0};
}

// Ends a table of the main opcode table's families, which is walked to
// its first null name.
inline constexpr OpcodeEntry kEndOfRows{};

// Hands a static module's table to the registry: the byte size the
// registration entry returns, counted from the table itself.
template <size_t N>
long hand_rows(OpcodeEntry (&rows)[N], OpcodeEntry **out)
{
    *out = rows;
    return static_cast<long>(N * sizeof(OpcodeEntry));
}
// The same for a constant table: the registry copies the rows and never
// writes through the pointer.
template <size_t N>
long hand_rows(const OpcodeEntry (&rows)[N], OpcodeEntry **out)
{
    *out = const_cast<OpcodeEntry *>(rows);
    return static_cast<long>(N * sizeof(OpcodeEntry));
}

// Appends a module's table to the registry (quarelAppendOpcodes), counted
// from the table itself; 0 on success.
template <size_t N>
int append_rows(QUAREL *q, const OpcodeEntry (&rows)[N])
{
    return q->quarelAppendOpcodes(q, rows, static_cast<int>(N));
}

}  // namespace quarel
