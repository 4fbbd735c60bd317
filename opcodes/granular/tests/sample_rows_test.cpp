// Rows of the table granulators, loopers and sample players as the registry
// holds them after pre-compilation.
#include "opcodes/filters/tests/filter_fixture.h"

namespace {

// Checks the registry rows of fifteen granulators, loopers, sample players and spectral opcodes
// against literal thread flags and type strings, all in one engine. The loop uses EXPECT, so one
// wrong row does not hide the rows after it, and each failure names its opcode.
TEST(SamplePlayerRows, NamesFlagsAndTypes)
{
    struct Case {
        const char *name;
        unsigned flags;
        const char *outs, *ins;
    } cases[] = {
        {"granule", 0x405, "a", "xiiiiiiiiikikiiivppppo"},
        {"syncgrain", 0x405, "a", "kkkkkiii"},
        {"syncloop", 0x405, "a", "kkkkkkkiiioo"},
        {"diskgrain", 0x405, "mmmm", "Skkkkkiipo"},
        {"grain", 0x405, "a", "xxxkkkiiio"},
        {"sndwarp", 0x405, "mm", "xxxiiiiiii"},
        {"sndwarpst", 0x405, "mmmm", "xxxiiiiiii"},
        {"sndloop", 0x5, "ak", "akkii"},
        {"flooper", 0x405, "a", "kkiiii"},
        {"pvsarp", 0x3, "f", "fkkk"},
        {"pvsvoc", 0x3, "f", "ffkkO"},
        {"flooper2", 0x405, "a", "kkkkkiooooO"},
        {"pvsmorph", 0x3, "f", "ffkk"},
        {"sndload", 0x1, "", "Tooooojjoo"},
        {"loscilx", 0x405, "mmmmmmmmmmmmmmmm", "xkToojjoo"},
    };
    sigtest::Engine e(1000.0, 10);
    for (const Case &c : cases) {
        const OpcodeEntry &r = filtertest::row(e.q, c.name);
        EXPECT_EQ(c.flags, r.threadFlags) << c.name;
        // sndload has no outputs, and its row may hold that as a null pointer, which is compared
        // as an empty string.
        EXPECT_STREQ(c.outs, r.outputTypes ? r.outputTypes : "") << c.name;
        EXPECT_STREQ(c.ins, r.inputTypes) << c.name;
        // Guards against a row registered with a zero instance size.
        EXPECT_GT(r.dataSize, 0u) << c.name;
    }
}

}  // namespace
