// The granular rows as the registry holds them after pre-compilation.
#include "opcodes/filters/tests/filter_fixture.h"

#include <cstring>
#include <string>

namespace {

// Looks up ten opcode names through filtertest::row in one engine and compares each row's thread
// flags, output types and input types with literals, so a changed signature fails with the
// opcode's name in the message.
TEST(GranularRows, NamesFlagsAndTypes)
{
    struct Case {
        const char *name;
        unsigned flags;
        const char *outs, *ins;
    } cases[] = {
        {"fof", 0x405, "a", "xxxkkkkkiiiiooo"},
        {"fof2", 0x405, "a", "xxxkkkkkiiiikko"},
        {"harmon", 0x5, "a", "akkkkiii"},
        {"fog", 0x405, "a", "xxxakkkkkiiiiooo"},
        {"partikkel", 0x405, "ammmmmmm", "xkiakiiikkkkikkiiaikikkkikkkkkiaaaakkkkioj"},
        {"partikkelsync", 0x405, "am", "i"},
        {"partikkelget", 0x403, "k", "ki"},
        {"partikkelset", 0x403, "", "kki"},
        {"bbcutm", 0x5, "a", "aiiiiipop"},
        {"bbcuts", 0x5, "aa", "aaiiiiipop"},
    };
    sigtest::Engine e(1000.0, 10);
    for (const Case &c : cases) {
        const OpcodeEntry &r = filtertest::row(e.q, c.name);
        EXPECT_EQ(c.flags, r.threadFlags) << c.name;
        // partikkelset has no outputs, and a row may hold that as a null pointer; null and an
        // empty string both count as "" here.
        EXPECT_STREQ(c.outs, r.outputTypes ? r.outputTypes : "") << c.name;
        EXPECT_STREQ(c.ins, r.inputTypes) << c.name;
        EXPECT_GT(r.dataSize, 0u) << c.name;
    }
}

}  // namespace
