// The small modules hand the registry their tables: names in order, and
// the byte size counted from the rows.
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Calls the listed init functions with a null engine and compares the table each hands back with
// expected names, first by total bytes, then row by row. It then picks single rows by index to
// check thread flags and type strings, which relies on the row order confirmed before.
TEST(ControlModules, RowsAndSizes)
{
    // Position matters: names[i] is compared with rows[i], so an opcode added or moved in a module
    // must change at the same place here.
    struct Module {
        long (*init)(QUAREL *, OpcodeEntry **);
        std::vector<std::string> names;
    } modules[] = {
        {stackops_localops_init, {"stack", "push", "pop", "push_f", "pop_f", "monitor"}},
        {modmatrix_localops_init, {"modmatrix"}},
        {minmax_localops_init,
         {"maxaccum", "minaccum", "maxabsaccum", "minabsaccum", "max", "min", "maxabs", "minabs",
          "max.a", "min.a", "maxabs.a", "minabs.a", "max.k", "min.k", "maxabs.k", "minabs.k"}},
        {tabvars_localops_init,
         {"plustab", "multtab", "maxtab", "mintab", "sumtab", "scalet", "#copytab", "copy2ftab",
          "copy2ttab"}},
        {cpumeter_localops_init, {"cpumeter"}},
        {vaops_localops_init, {"vaget", "vaset"}},
        {curves_localops_init, {"scale", "expcurve", "logcurve", "gainslider"}},
        {tabsum_localops_init, {"tabsum"}},
        {fareyseq_localops_init,
         {"tablefilteri", "tablefilter", "fareyleni", "fareylen", "tableshufflei", "tableshuffle"}},
    };
    for (const Module &m : modules) {
        OpcodeEntry *rows = nullptr;
        const long bytes = m.init(nullptr, &rows);
        ASSERT_NE(nullptr, rows) << m.names[0];
        // Fatal because the loop below indexes rows by the expected count: six stackops names need
        // exactly 6 * sizeof(OpcodeEntry) bytes, and a shorter table would be read past its end.
        ASSERT_EQ(static_cast<long>(m.names.size() * sizeof(OpcodeEntry)), bytes) << m.names[0];
        for (size_t i = 0; i < m.names.size(); i++)
            EXPECT_EQ(m.names[i], rows[i].name);
    }
    OpcodeEntry *rows = nullptr;
    stackops_localops_init(nullptr, &rows);
    // Counting from 0, row 2 is pop and row 5 is monitor.
    EXPECT_EQ(quarel::kStackUse | quarel::kInitControl, rows[2].threadFlags);
    EXPECT_EQ(std::string(31, 'N'), rows[2].outputTypes);
    EXPECT_EQ(std::string(24, 'm'), rows[5].outputTypes);
    cpumeter_localops_init(nullptr, &rows);
    EXPECT_EQ(quarel::kInitAudio, rows[0].threadFlags);
    EXPECT_STREQ("kzzzzzzzz", rows[0].outputTypes);
    tabvars_localops_init(nullptr, &rows);
    // Row 7 is copy2ftab, row 5 scalet.
    EXPECT_EQ(quarel::kControlOnly | quarel::kTableWrite, rows[7].threadFlags);
    EXPECT_STREQ("tkkOJ", rows[5].inputTypes);
}

}  // namespace
