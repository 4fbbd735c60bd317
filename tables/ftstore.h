// The function-table store of an engine and the services GEN routines use:
// the call context of one f statement, table allocation, finishing and the
// GEN error report.
#pragma once

#include "quarel.h"
#include "engine/score/score.h"

#include <cstddef>
#include <cstdint>

// Number of numbered GEN slots (0 to 60); named GENs follow.
#define GEN_ROUTINE_COUNT 61
// Longest table: 2^24 points, the reach of a 24-bit phase.
#define MAX_TABLE_LENGTH 16777216

// One GEN call, built by hfgens.
struct GenCallContext {
    QUAREL *engine;
    int32_t length;         // points asked for; 0 for a deferred size
    int32_t tableNumber;
    int32_t extendedGuard;  // 1: the guard point is data, not a copy of point 0
    // Copy of the f statement; p-fields above the count are undefined. When
    // the count exceeds PMAX, `overflow` is a private copy living until the
    // GEN returns.
    EventBlock event;
};

// What the store knows of a slot beyond its table: the points its block
// holds (a resize may shorten flen below it) and the creation that filled it,
// so that a deferred deletion can tell its own table from a later one.
struct TableSlotInfo {
    int32_t allocatedLength;
    uint32_t serial;
    // Made by "--defer-gen1" with a deferred size: its file is read on first
    // use. Only this says so; a table of no points is never taken for one.
    bool deferredLoad;
};

// The store, reached through QUAREL::functionTables (engine allocator, made
// at first use, gone with all engine memory at reset).
// A table replaced at another length or deleted while notes play: their
// opcodes may still read it, so its block waits here, newest first.
struct RetiredTable {
    RetiredTable *next;
    FunctionTable *table;
    size_t bytes;
};

struct TableStore {
    FunctionTable **tables;    // by number; entry 0 unused; null = free
    int maxTableNumber;        // highest index `tables` holds
    GenRoutine *genRoutines;   // by GEN number; null until the first f statement or named GEN
    int genCount;
    int tableAutoNumberBase;
    TableSlotInfo *slots;      // parallel to `tables`
    uint32_t lastSerial;       // serial of the newest creation
    // Retired blocks are freed once no note plays; past `retiredLimit`
    // bytes the oldest go at once, all but the newest.
    RetiredTable *retired;
    size_t retiredBytes;
    size_t retiredLimit;
};

// The engine's store, made when first needed.
TableStore *table_store(QUAREL *q);

extern "C" {

// The table for the context's number and length: the old one of the same
// length zeroed and reused, else a new zero-filled block.
FunctionTable *ft_alloc(GenCallContext *ctx);

// Guard point, normalisation and display of a filled table.
void ft_finish(GenCallContext *ctx, FunctionTable *table);

// Reports a GEN error with the table number and the statement echo; -1.
int ft_error(const GenCallContext *ctx, const char *format, ...) QL_PRINTF(2, 3);

// Loads a deferred sound-file table; the table now in the slot, or null.
FunctionTable *gen01_deferred_load(QUAREL *q, int tableNumber);

// Entry of every GEN number without a routine.
int gen_unknown(GenCallContext *ctx, FunctionTable *table);

}  // extern "C"

namespace quarel {

// Bytes of a table block of `length` points plus the guard point.
inline size_t table_block_size(int length)
{
    return offsetof(FunctionTable, data) + (static_cast<size_t>(length) + 1) * sizeof(MYFLT);
}

// Grows the store's array so that `number` is a valid index; false when
// memory ran out.
bool ftable_grow(QUAREL *q, int number);

// The slot record of table `number`, or null when no table is there.
const TableSlotInfo *table_slot(QUAREL *q, int number);

// Whether the look-ups find a table (loaded or deferred) for the argument
// `number`, truncated as they truncate it; reports and loads nothing.
bool table_named(QUAREL *q, MYFLT number);

// Marks table `number` as one whose sound file is read on first use; the
// next allocation of that number clears the mark.
void mark_deferred_load(QUAREL *q, int number);

// True when any of the three lowest bits of the message level is set.
bool table_messages_on(QUAREL *q);

// P-field k (k >= 1) of the statement as one sequence: p1 to p1998 from the
// event, then the overflow array. 0 for fields beyond the statement.
MYFLT gen_arg(const GenCallContext *ctx, int k);

// Truncation toward zero and rounding half away from zero of an argument;
// NaN gives 0 and magnitudes are bounded to +-2^30 so that counts and
// indexes derived from them stay sane.
int trunc_arg(double v);
int round_arg(double v);

// Long-list GENs: warns "using extended arguments" when the statement has
// more p-fields than the event block holds from p5 on.
void warn_extended_args(const GenCallContext *ctx);

}  // namespace quarel
