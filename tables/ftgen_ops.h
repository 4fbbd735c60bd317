// Table opcodes: ftgen and its family (a module of their own) and the
// resize routine, whose rows stand in the main opcode table.
#pragma once

#include "quarel.h"

#include <cstddef>

// ftresizei / ftresize: output (never written), table number, new length.
struct FtResizeState {
    OpcodeInstanceHeader h;
    MYFLT *out, *fn, *length;
};

extern "C" {

// Init (ftresizei) and control-rate (ftresize) routines.
int resize_table_i(QUAREL *, void *);
int resize_table_k(QUAREL *, void *);

}  // extern "C"

namespace quarel {

// The binary table-file header: 88 bytes, the leading fields of a table,
// in this layout on every platform.
inline constexpr size_t kTableFileHeaderSize = 88;

}  // namespace quarel
