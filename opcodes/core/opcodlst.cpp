// The main opcode table: the rows the compilers address by index, then the
// core families in a fixed order. The compile driver registers it first on
// every registry rebuild.
#include "opcodes/core/families.h"
#include "engine/core/subsystems.h"

#include <cstddef>

namespace {

// Block of a label statement: the opcodes after which the label stands in
// the init and the performance chain (set by the template loader).
struct LabelBlock {
    OpcodeInstanceHeader h;
    OpcodeInstanceHeader *prevInit;
    OpcodeInstanceHeader *prevPerf;
};

constexpr OpcodeEntry fixed_rows[] = {
    {"", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"instr", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"endin", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"opcode", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"endop", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"$label", static_cast<uint16_t>(sizeof(LabelBlock)), 0, "", "", nullptr, nullptr, nullptr,
     nullptr, 0},
    // The loader takes its values from the statement; it gets no block.
    {"pset", 0, 0, "", "m", nullptr, nullptr, nullptr, nullptr, 0},
};

#define QUAREL_FAMILY(rows) rows,
const OpcodeEntry *const families[] = {QUAREL_MAIN_TABLE_FAMILIES(QUAREL_FAMILY)};
#undef QUAREL_FAMILY

// Room for every row with some to spare; the rows beyond the last stay zero,
// so a full table still ends in a null name.
constexpr size_t kCapacity = 2048;

struct MainTable {
    OpcodeEntry rows[kCapacity];

    MainTable() : rows{}
    {
        size_t n = 0;
        for (const OpcodeEntry &r : fixed_rows)
            rows[n++] = r;
        for (const OpcodeEntry *family : families) {
            for (; family->name && n + 1 < kCapacity; family++)
                rows[n++] = *family;
        }
    }
};

// Built before main from tables that are constant-initialised themselves.
const MainTable mainTable;

}  // namespace

extern "C" const OpcodeEntry *const opcodlst_1 = mainTable.rows;
