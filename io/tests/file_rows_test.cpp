// The rows the file, dump, display and table opcodes register: names,
// argument types and the passes and resources named in their thread flags.
#include "quarel.h"
#include "engine/core/modules.h"
#include "opcodes/core/families.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What a test demands of one registered row, found by its name. The flags are compared as a whole
// number, so an additional bit in a row counts as a mismatch.
struct Expected {
    const char *name, *out, *in;
    unsigned flags;
};

// The engine's registration hook is a plain function pointer and cannot carry test state, so the
// rows it receives are kept here.
std::vector<OpcodeEntry> captured;

// Stands in for the engine's own routine and reports success. Each call replaces the earlier rows,
// so a module's rows are complete only when it registers them in a single call.
int capture(QUAREL *, const OpcodeEntry *rows, int count)
{
    captured.assign(rows, rows + count);
    return 0;
}

// Looks up each expected row by name, so the order of registration does not matter. Rows that
// nobody expects go unnoticed here, so the module tests check the number of rows first.
void expect_rows(const std::vector<OpcodeEntry> &rows, const std::vector<Expected> &expected)
{
    for (const Expected &e : expected) {
        const OpcodeEntry *found = nullptr;
        // Entries without a name are passed over, since strcmp cannot take a null pointer. If a
        // name occurs twice, the last row is the one compared.
        for (const OpcodeEntry &r : rows)
            if (r.name && std::strcmp(r.name, e.name) == 0)
                found = &r;
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_STREQ(found->outputTypes, e.out) << e.name;
        EXPECT_STREQ(found->inputTypes, e.in) << e.name;
        EXPECT_EQ(found->threadFlags, e.flags) << e.name;
        // The data block must be larger than the common header, because it also has to hold the
        // opcode's own arguments.
        EXPECT_GT(found->dataSize, sizeof(OpcodeInstanceHeader)) << e.name;
    }
}

TEST(FileOpcodeRows, ModuleRegistersItsThirteenRows)
{
    QUAREL *q = quarelCreate(nullptr);
    // The hook is swapped only around the init call and put back before the engine is destroyed,
    // so the engine never runs its own teardown with the test's hook in place.
    auto saved = q->quarelAppendOpcodes;
    q->quarelAppendOpcodes = capture;
    EXPECT_EQ(fout_init_(q), 0);
    q->quarelAppendOpcodes = saved;
    quarelDestroy(q);
    // The engine is gone by now, but captured holds copies of the rows. The count is checked
    // first, so a row that was added without a matching line here shows up.
    ASSERT_EQ(captured.size(), 13u);
    expect_rows(captured, {
                              {"fprints", "", "TSM", 1},
                              {"fprintks", "", "TSM", 3},
                              {"vincr", "", "aa", 4},
                              {"clear", "", "y", 4},
                              {"fout", "", "Tiy", 5},
                              {"foutk", "", "Tiz", 3},
                              {"fouti", "", "iiim", 1},
                              {"foutir", "", "iiim", 3},
                              {"fiopen", "i", "Ti", 1},
                              {"ficlose", "", "T", 1},
                              {"fin", "", "Tiiy", 5},
                              {"fink", "", "Tiiz", 3},
                              {"fini", "", "Tiim", 1},
                          });
}

TEST(FileOpcodeRows, MainTableRows)
{
    std::vector<OpcodeEntry> rows;
    // The walk starts at the second entry and stops at the first one without a name, which ends
    // the table.
    for (const OpcodeEntry *r = opcodlst_1 + 1; r->name; r++)
        rows.push_back(*r);
    // No count is checked for this table. It is searched for these rows, and others may stand
    // between them.
    expect_rows(rows, {
                          {"print", "", "m", 1},
                          {"display", "", "sioo", 7},
                          {"pvsdisp", "", "foo", 3},
                          {"dispfft", "", "siiooo", 7},
                          {"tempest", "k", "kiiiiiiiiiop", 5},
                          {"dumpk", "", "kTii", 3},
                          {"dumpk2", "", "kkTii", 3},
                          {"dumpk3", "", "kkkTii", 3},
                          {"dumpk4", "", "kkkkTii", 3},
                          {"readk", "k", "Tii", 3},
                          {"readk2", "kk", "Tii", 3},
                          {"readk3", "kkk", "Tii", 3},
                          {"readk4", "kkkk", "Tii", 3},
                          {"readks", "S", "Ti", 3},
                          {"ftresizei", "i", "ii", 0xc01},
                          {"ftresize", "k", "kk", 0xc02},
                      });
}

TEST(FileOpcodeRows, TableModuleRegistersItsSevenRows)
{
    QUAREL *q = quarelCreate(nullptr);
    auto saved = q->quarelAppendOpcodes;
    // The rows caught here replace those left by the other module's test, so the two tests can run
    // in either order.
    q->quarelAppendOpcodes = capture;
    EXPECT_EQ(ftgen_init_(q), 0);
    q->quarelAppendOpcodes = saved;
    quarelDestroy(q);
    ASSERT_EQ(captured.size(), 7u);
    // Each flag value here joins one high bit with the low pass bits: 0x803, for example, is 0x800
    // plus 3.
    expect_rows(captured, {
                              {"ftgen", "i", "iiiTTm", 0x801},
                              {"ftgentmp", "i", "iiiiTm", 0x801},
                              {"ftfree", "", "ii", 0x801},
                              {"ftsave", "", "Tim", 0x401},
                              {"ftload", "", "Tim", 0x401},
                              {"ftsavek", "", "Tkim", 0x803},
                              {"ftloadk", "", "Tkim", 0x803},
                          });
}

}  // namespace
