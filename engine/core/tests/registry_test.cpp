/*
 * Checks the opcode registry from the name hash up through appending, lookup, the sorted list, the
 * printed listing and the argument accessors. Rows get indexes in the order they are appended, and
 * find_opcode answers with that index. Index 0 also means "not found", so a row at 0 cannot be
 * told from a miss, and many tests fill row 0 before adding the names they look up. RegistryEngine
 * supplies an engine with its messages captured, while StatementFixture builds a statement by hand
 * for the accessors, which need no engine.
 */
#include "engine/core/engine.h"
#include "engine/core/registry.h"
#include "engine/compiler/statement.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Two distinct routines, so that a test can tell a replaced row's init pointer from the one it had
// before.
int routineA(QUAREL *, void *) { return 1; }
int routineB(QUAREL *, void *) { return 2; }

// A fresh instance whose messages are collected as one text.
struct RegistryEngine {
    QUAREL *q;
    std::string out;

    RegistryEngine()
    {
        // The fixture's own address goes in as host data, which is how the static callback gets
        // back to it. The object must therefore stay where it was built.
        q = quarelCreate(this);
        quarelSetMessageCallback(q, collect);
    }
    ~RegistryEngine()
    {
        std::free(q->opcodeEntries);  // the compiler's reset owns this once it exists
        // Both pointers are nulled before the destroy call, so that nothing in it can reach the
        // rows just freed.
        q->opcodeEntries = q->opcodeEntriesEnd = nullptr;
        quarelDestroy(q);
    }
    static void collect(QUAREL *q, int, const char *format, va_list args)
    {
        // A message longer than 1023 characters is cut here. Successive messages are joined with
        // nothing between them.
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, format, args);
        static_cast<RegistryEngine *>(quarelGetHostData(q))->out += buf;
    }
    // Before the first append both pointers are null and the difference is 0.
    int rows() const { return static_cast<int>(q->opcodeEntriesEnd - q->opcodeEntries); }
    // Passes on the append's result, 0 for success and -1 for a refused row. The defaults give a
    // row with empty type strings and no routines.
    int add(const char *name, const char *outs = "", const char *ins = "", SUBR init = nullptr)
    {
        return quarelAppendOpcode(q, name, 32, 1, outs, ins, init, nullptr, nullptr);
    }
};

TEST(Registry, HashTableIsTheFixedPermutation)
{
    const unsigned char head[8] = {230, 69, 87, 14, 21, 133, 233, 229};
    EXPECT_EQ(0, std::memcmp(strhash_tabl_8, head, sizeof head));
    // 256 slots that between them show all 256 byte values must hold each value exactly once,
    // which is what makes the table a permutation.
    bool seen[256] = {};
    for (int i = 0; i < 256; i++)
        seen[strhash_tabl_8[i]] = true;
    for (int i = 0; i < 256; i++)
        EXPECT_TRUE(seen[i]) << i;
    // The hash starts from 0 and replaces it with table[hash ^ character] for each character, so
    // an empty name leaves 0 and "ab" takes two lookups.
    EXPECT_EQ(0u, name_hash_8(""));
    EXPECT_EQ(strhash_tabl_8[strhash_tabl_8['a'] ^ 'b'], name_hash_8("ab"));
}

TEST(Registry, SameNameReplacesRowInPlace)
{
    RegistryEngine e;
    // Takes row 0, so that "foo" lands in row 1, where a hit differs from a miss.
    ASSERT_EQ(0, e.add("first"));
    ASSERT_EQ(0, e.add("foo", "a", "k", routineA));
    ASSERT_EQ(0, e.add("bar"));
    int foo = find_opcode(e.q, "foo");
    ASSERT_EQ(1, foo);
    // Any non-null value will do as a marker; it is never followed, and the replacement has to
    // clear it.
    e.q->opcodeEntries[foo].userOpcodeInfo = reinterpret_cast<UserOpcodeInfo *>(&e);

    ASSERT_EQ(0, e.add("foo", "k", "kk", routineB));
    EXPECT_EQ(3, e.rows());
    EXPECT_EQ(foo, find_opcode(e.q, "foo"));
    // Taken only after the last append, since an append that grows the array may move the rows.
    const OpcodeEntry &row = e.q->opcodeEntries[foo];
    EXPECT_EQ(routineB, row.initRoutine);
    EXPECT_STREQ("kk", row.inputTypes);
    EXPECT_EQ(nullptr, row.userOpcodeInfo);
    EXPECT_EQ(2, find_opcode(e.q, "bar"));
}

TEST(Registry, GrowthKeepsIndexesAndChains)
{
    RegistryEngine e;
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++)
        names.push_back("op" + std::to_string(i));
    for (int i = 0; i < 129; i++)
        ASSERT_EQ(0, e.add(names[i].c_str()));
    // Row 200 lies beyond the end but must already be allocated, so the next check relies on the
    // array growing in steps that reach past it at 129 rows.
    EXPECT_EQ(129, e.rows());
    // The rows past the end are zero-filled.
    EXPECT_EQ(nullptr, e.q->opcodeEntries[200].name);
    for (int i = 129; i < 300; i++)
        ASSERT_EQ(0, e.add(names[i].c_str()));
    // Starts at 1 because "op0" sits in row 0, where a hit looks like a miss.
    for (int i = 1; i < 300; i++)
        EXPECT_EQ(i, find_opcode(e.q, names[i].c_str())) << names[i];
}

TEST(Registry, FindRefusesWithoutSearching)
{
    RegistryEngine e;
    EXPECT_EQ(0, find_opcode(e.q, "x"));  // no registry yet
    e.add("zero");
    e.add("2x");
    e.add("x");
    // "2x" is row 1 and is still refused, because it starts with a digit. "zero" is present as row
    // 0, and "x.k" does not fall back to "x".
    for (const char *name : {"", "2x", "zero", "y", "x.k"})
        EXPECT_EQ(0, find_opcode(e.q, name)) << name;
    EXPECT_EQ(0, find_opcode(e.q, nullptr));
    EXPECT_EQ(2, find_opcode(e.q, "x"));
}

// Far more rows than an ordinary registry's, as an orchestra of thousands
// of its own opcodes makes: each stays findable, a name given again takes
// its own row, and a rebuild after the heads have grown finds them all.
TEST(Registry, ManyRowsStayFindableThroughGrowthAndRebuild)
{
    RegistryEngine e;
    constexpr int kRows = 20000;
    // The empty row 0 makes opN land in row N: "op77" is row 77, and its text is names[76].
    ASSERT_EQ(0, e.add(""));
    std::vector<std::string> names;
    for (int i = 1; i <= kRows; i++)
        names.push_back("op" + std::to_string(i));
    for (const std::string &n : names)
        ASSERT_EQ(0, e.add(n.c_str()));
    // Replaces row 77, so the count stays at 20001.
    ASSERT_EQ(0, e.add("op77", "k", "k"));
    EXPECT_EQ(kRows + 1, e.rows());
    for (int i = 1; i <= kRows; i++)
        ASSERT_EQ(i, find_opcode(e.q, names[i - 1].c_str())) << names[i - 1];
    EXPECT_STREQ("k", e.q->opcodeEntries[77].outputTypes);
    EXPECT_EQ(0, find_opcode(e.q, "op0"));

    OpcodeEntry *old = e.q->opcodeEntries;
    // Counted before the pointers are nulled, because rows() works from them.
    int n = e.rows();
    e.q->opcodeEntries = e.q->opcodeEntriesEnd = nullptr;
    // The heads still refer to rows of the detached array, so they are cleared before anything is
    // appended to the new one.
    opcode_hash_clear(e.q);
    ASSERT_EQ(0, e.add(""));
    ASSERT_EQ(0, e.add("instr"));
    // Skips the old empty row, which would be refused a second time. "instr" now holds row 1, so
    // every old name moves up by one: "op77" goes from 77 to 78.
    EXPECT_EQ(0, quarelAppendOpcodes(e.q, old + 1, n - 1));
    std::free(old);
    EXPECT_EQ(1, find_opcode(e.q, "instr"));
    for (int i = 1; i <= kRows; i++)
        ASSERT_EQ(i + 1, find_opcode(e.q, names[i - 1].c_str())) << names[i - 1];
}

TEST(Registry, RowZeroBecomesFindableAfterRebuild)
{
    RegistryEngine e;
    ASSERT_EQ(0, e.add("first"));
    ASSERT_EQ(0, e.add("second"));
    EXPECT_EQ(0, find_opcode(e.q, "first"));

    // The compile rebuild: detach, main table (empty first row), old rows.
    OpcodeEntry *old = e.q->opcodeEntries;
    int n = e.rows();
    e.q->opcodeEntries = e.q->opcodeEntriesEnd = nullptr;
    std::memset(e.q->opcodeHashBuckets, 0, 256 * sizeof(int));
    const OpcodeEntry mainTable[] = {{"", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
                                     {"instr", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
                                     {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
    // A count of -1 reads up to the null-named row, giving rows 0 and 1. The two old rows then
    // follow as 2 and 3, which takes "first" off row 0.
    EXPECT_EQ(0, quarelAppendOpcodes(e.q, mainTable, -1));
    EXPECT_EQ(0, quarelAppendOpcodes(e.q, old, n));
    std::free(old);
    EXPECT_EQ(1, find_opcode(e.q, "instr"));
    EXPECT_EQ(2, find_opcode(e.q, "first"));
    EXPECT_EQ(3, find_opcode(e.q, "second"));

    // A second empty name is refused, with the message.
    EXPECT_EQ(-1, e.add(""));
    EXPECT_NE(std::string::npos, e.out.find("Failed to allocate new opcode entry."));
    // The refused row leaves the count as it was.
    EXPECT_EQ(4, e.rows());
}

TEST(Registry, AppendRowsReportsFailedRows)
{
    RegistryEngine e;
    EXPECT_EQ(-1, quarelAppendOpcodes(e.q, nullptr, 3));
    const OpcodeEntry rows[] = {{"a", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
                                {"", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
                                {"b", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
                                {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
                                {"after", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0}};
    // A count of 0 also stops at the null name. "a" takes row 0, the empty name is refused because
    // it is not the first row, and "b" still gets row 1; the one failure makes the whole result
    // -1.
    EXPECT_EQ(-1, quarelAppendOpcodes(e.q, rows, 0));
    EXPECT_EQ(2, e.rows());
    EXPECT_EQ(0, find_opcode(e.q, "after"));
    EXPECT_NE(std::string::npos, e.out.find("Failed to allocate opcode entry for ."));
    // An explicit count reads past a null-named row, which fails.
    EXPECT_EQ(-1, quarelAppendOpcodes(e.q, rows + 2, 3));
    // "b" was replaced in row 1, so "after" lands in row 2 despite the failed row before it.
    EXPECT_EQ(2, find_opcode(e.q, "after"));
}

TEST(Registry, OpcodeListIsSortedAndFiltered)
{
    RegistryEngine e;
    // Starts out non-null, so the test can see that a failed call sets it to null.
    OpcodeListEntry *lst = reinterpret_cast<OpcodeListEntry *>(&e);
    EXPECT_EQ(-1, quarelNewOpcodeList(e.q, &lst));
    EXPECT_EQ(nullptr, lst);

    e.add("");                 // row 0
    e.add("oscil.kk", "a", "kkio");
    e.add("##internal", "", "");
    e.add("_under", "", "");
    e.add("9lives", "", "");
    e.add("bypass", "a", "a");
    e.add("oscil.ka", "a", "akio");
    e.add("abs.a", "a", "a");
    quarelAppendOpcode(e.q, "notypes", 0, 0, nullptr, "i", nullptr, nullptr, nullptr);
    e.add("Upper", "i", "");

    int n = quarelNewOpcodeList(e.q, &lst);
    // Ten rows go in and five come out. Dropped are the empty name, those starting with '#', '_'
    // or a digit, and "notypes", whose output types are null.
    ASSERT_EQ(5, n);
    // Names are cut at the dot and sorted by character code, so "Upper" comes before "abs". The
    // "akio" form of oscil precedes "kkio" although it was added later.
    const char *expected[][3] = {{"Upper", "i", ""},
                                 {"abs", "a", "a"},
                                 {"bypass", "a", "a"},
                                 {"oscil", "a", "akio"},
                                 {"oscil", "a", "kkio"}};
    for (int i = 0; i < n; i++) {
        EXPECT_STREQ(expected[i][0], lst[i].name) << i;
        EXPECT_STREQ(expected[i][1], lst[i].outputTypes) << i;
        EXPECT_STREQ(expected[i][2], lst[i].inputTypes) << i;
    }
    // An entry of nulls closes the list, so it can be walked without the count.
    EXPECT_EQ(nullptr, lst[n].name);
    EXPECT_EQ(nullptr, lst[n].outputTypes);
    EXPECT_EQ(nullptr, lst[n].inputTypes);
    quarelDisposeOpcodeList(e.q, lst);
}

TEST(Registry, ListingColumns)
{
    {
        RegistryEngine e;
        list_opcodes(e.q, 0);
        EXPECT_NE(std::string::npos, e.out.find("Error creating opcode list"));
    }
    {
        RegistryEngine e;
        e.add("");
        e.add("bb", "", "");
        e.add("a", "", "");
        e.add("a.k", "k", "k");
        list_opcodes(e.q, 0);
        // "a" and "a.k" both shorten to "a": the heading counts both, but the name is printed
        // once. Columns are 20 wide, hence 1 + 19.
        EXPECT_EQ("3 opcodes\n\na" + std::string(19, ' ') + "bb\n", e.out);
    }
    {
        // A long name pushes the next column right by its overflow.
        RegistryEngine e;
        e.add("");
        for (const char *n : {"abcdefghijklmnopqrstuvw", "b", "c", "d", "e"})
            e.add(n, "", "");
        list_opcodes(e.q, 0);
        // The first name is 23 long, so "b" starts at 24 instead of 20. It is padded by 15 to
        // bring "c" back to 40, "d" follows at 60, and a fifth name starts a new line.
        EXPECT_EQ("5 opcodes\n\nabcdefghijklmnopqrstuvw b" + std::string(15, ' ') + "c" +
                      std::string(19, ' ') + "d\ne\n",
                  e.out);
    }
    {
        RegistryEngine e;
        e.add("");
        e.add("out", "a", "kk");
        e.add("averyverylongname", "", "i");
        list_opcodes(e.q, 1);
        // Columns normally start at 12 and 24. The 17-letter name and one space push the types to
        // 18, and here the shift carries on, with the inputs at 30. Empty output types print as
        // "(null)".
        EXPECT_EQ("2 opcodes\n"
                  "averyverylongname (null)" + std::string(6, ' ') + "i\n" +
                  "out" + std::string(9, ' ') + "a" + std::string(11, ' ') + "kk\n\n",
                  e.out);
    }
}

// One statement with its lists, laid out as the compilers make them.
struct StatementFixture {
    std::unique_ptr<char[]> block;
    OpcodeStatement st{};
    OpcodeInstanceHeader header{};

    StatementFixture(std::vector<const char *> outs, std::vector<const char *> ins)
    {
        // Room for eight entries past each list's own size, so a test may pass up to eight inputs
        // and eight outputs.
        size_t names = sizeof(ArgumentNameList) + sizeof(char *) * 8;
        size_t idx = sizeof(ArgumentIndexList) + sizeof(int) * 8;
        // One zero-filled block holds the input names, output names, input indexes and output
        // indexes, in that order.
        block.reset(new char[2 * (names + idx)]());
        char *p = block.get();
        auto *in = reinterpret_cast<ArgumentNameList *>(p);
        auto *out = reinterpret_cast<ArgumentNameList *>(p + names);
        auto *inIdx = reinterpret_cast<ArgumentIndexList *>(p + 2 * names);
        auto *outIdx = reinterpret_cast<ArgumentIndexList *>(p + 2 * names + idx);
        in->count = inIdx->count = static_cast<int>(ins.size());
        out->count = outIdx->count = static_cast<int>(outs.size());
        for (size_t i = 0; i < ins.size(); i++)
            in->names[i] = const_cast<char *>(ins[i]);
        for (size_t i = 0; i < outs.size(); i++)
            out->names[i] = const_cast<char *>(outs[i]);
        st.text.opcodeName = const_cast<char *>("oscil.kk");
        st.text.inputNames = in;
        st.text.outputNames = out;
        st.text.inputIndexes = inIdx;
        st.text.outputIndexes = outIdx;
        // Four different bits, so an accessor that read the wrong mask would return a wrong value.
        st.text.inputAudioMask = 0x2;
        st.text.outputAudioMask = 0x1;
        st.text.inputStringMask = 0x4;
        st.text.outputStringMask = 0x8;
        // Points into this same object, so the fixture must not be moved once built.
        header.statement = &st;
    }
};

TEST(Registry, ArgumentIntrospection)
{
    StatementFixture f({"asig"}, {"kamp", "asrc", "\"name\""});
    void *p = &f.header;
    EXPECT_STREQ("oscil.kk", quarelGetOpcodeName(p));
    EXPECT_EQ(3, quarelGetInputArgCnt(p));
    EXPECT_EQ(1, quarelGetOutputArgCnt(p));
    EXPECT_EQ(0x2, quarelGetInputArgAMask(p));
    EXPECT_EQ(0x1, quarelGetOutputArgAMask(p));
    EXPECT_EQ(0x4, quarelGetInputArgSMask(p));
    EXPECT_EQ(0x8, quarelGetOutputArgSMask(p));
    EXPECT_STREQ("kamp", quarelGetInputArgName(p, 0));
    EXPECT_STREQ("\"name\"", quarelGetInputArgName(p, 2));
    EXPECT_STREQ("asig", quarelGetOutputArgName(p, 0));
    // 3 equals the count and is the first index out of range.
    for (int n : {-1, 3, 1 << 30})
        EXPECT_EQ(nullptr, quarelGetInputArgName(p, n)) << n;
    EXPECT_EQ(nullptr, quarelGetOutputArgName(p, 1));
    EXPECT_EQ(nullptr, quarelGetOutputArgName(p, -1));

    // The closing statement of a body has no lists.
    OpcodeStatement endin{};
    OpcodeInstanceHeader h{};
    h.statement = &endin;
    // Null list pointers count as no arguments.
    EXPECT_EQ(0, quarelGetInputArgCnt(&h));
    EXPECT_EQ(nullptr, quarelGetInputArgName(&h, 0));
}

}  // namespace
