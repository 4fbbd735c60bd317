// The analysis modules hand the registry their tables: rows in order with
// their flags and type strings, and the byte size counted from the rows.
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one registry row must hold. The strings are compared by content, so the empty output string
// of specdisp has to match as an empty string, not as a null pointer.
struct Row {
    const char *name;
    unsigned flags;
    const char *outputs, *inputs;
};

TEST(AnalysisModules, RowsAndSizes)
{
    // A total left at 0 means the listed rows are the whole table, as for the three harmon rows.
    // The spectra table lists 11 of its 38 rows; the other 27 count only through the byte size.
    struct Module {
        long (*init)(QUAREL *, OpcodeEntry **);
        std::vector<Row> rows;  // the first rows of the table
        size_t total = 0;       // rows in all, when more than those listed
    } modules[] = {
        {spectra_localops_init,
         {{"spectrum", 7, "w", "siiiqoooo"},
          {"specaddm", 5, "w", "wwp"},
          {"specdiff", 5, "w", "w"},
          {"specscal", 5, "w", "wii"},
          {"spechist", 5, "w", "w"},
          {"specfilt", 5, "w", "wi"},
          {"specptrk", 5, "kk", "wkiiiiiioqooo"},
          {"specsum", 5, "k", "wo"},
          {"specdisp", 5, "", "wio"},
          {"pitch", 5, "kk", "aiiiiqooooojo"},
          {"pitchamdf", 5, "kk", "aiioppoo"}},
         38},
        {pitchtrack_localops_init,
         {{"ptrack", 5, "kk", "aio"}, {"pitchac", 5, "k", "akki"}, {"plltrack", 5, "aa", "akOOOOO"}}},
        {harmon_localops_init,
         {{"harmon2", 5, "a", "akkkiip"},
          {"harmon3", 5, "a", "akkkkiip"},
          {"harmon4", 5, "a", "akkkkkiip"}}},
    };
    for (const Module &m : modules) {
        OpcodeEntry *rows = nullptr;
        // The engine argument is null, so an init function that starts to use it breaks this test.
        const long bytes = m.init(nullptr, &rows);
        ASSERT_NE(nullptr, rows);
        const size_t total = m.total ? m.total : m.rows.size();
        // This stops the test before the loop, so rows[i] is read only once the reported size
        // covers it: three rows must give 3 * sizeof(OpcodeEntry).
        ASSERT_EQ(static_cast<long>(total * sizeof(OpcodeEntry)), bytes) << m.rows[0].name;
        for (size_t i = 0; i < m.rows.size(); i++) {
            const Row &want = m.rows[i];
            EXPECT_STREQ(want.name, rows[i].name);
            EXPECT_EQ(want.flags, rows[i].threadFlags) << want.name;
            EXPECT_STREQ(want.outputs, rows[i].outputTypes) << want.name;
            EXPECT_STREQ(want.inputs, rows[i].inputTypes) << want.name;
            // Routines and block size are checked for presence only, since their values differ
            // from row to row.
            EXPECT_NE(nullptr, rows[i].initRoutine) << want.name;
            EXPECT_NE(nullptr, rows[i].audioRoutine) << want.name;
            EXPECT_GT(rows[i].dataSize, 0) << want.name;
        }
    }
}

}  // namespace
