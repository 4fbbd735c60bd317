// User-defined opcode declarations: the registry row and record a
// declaration makes, and the declarations that are refused.
#include "engine/compiler/tests/test_opcodes.h"
#include "engine/compiler/symtab.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using compiler_test::Compiler;

// Checks what add_udo_definition leaves in an engine after declarations it accepts and after ones
// it refuses. The cases that call it directly build a fresh Compiler and run init_symbtab first,
// because a token is added only when a symbol table exists. For accepted declarations, describe
// and lists flatten the row, record and token into one line of text to compare with a table.
// Refused ones must leave the rows and records as they were. The last test goes through the parser
// instead.
int row_count(QUAREL *q) { return static_cast<int>(q->opcodeEntriesEnd - q->opcodeEntries); }

std::string lists(const int16_t *l)
{
    // Same order as ListKind in udo.cpp; the lists carry no kind of their own, so only their order
    // tells them apart.
    static const char kinds[] = "iSakft";
    std::string s;
    for (int k = 0; k < 6; k++) {
        s += std::string(k ? " " : "") + kinds[k] + ":";
        // Stops on the -1 that ends each list, so an empty list prints just its letter and colon.
        // For inputs "kk" the stored values -1 -1 -1 0 1 -1 -1 -1 print as "i: S: a: k:0,1 f: t:".
        for (bool first = true; *l != -1; l++, first = false)
            s += (first ? "" : ",") + std::to_string(*l);
        l++;
    }
    return s;
}

// Row types, counts (all, perf), data size, index lists and token kind.
std::string describe(QUAREL *q, const char *name)
{
    // An unknown name gives index 0, the empty row, which has no record, so the result is "no
    // record" instead of a bad access.
    const OpcodeEntry &e = q->opcodeEntries[find_opcode(q, name)];
    const UserOpcodeInfo *u = e.userOpcodeInfo;
    if (!u)
        return "no record";
    int kind = lookup_token(q, name)->type;
    return std::string(e.inputTypes) + "|" + e.outputTypes + "|" +
           std::to_string(u->inputCount) + "," + std::to_string(u->perfInputCount) + "|" +
           std::to_string(u->outputCount) + "," + std::to_string(u->perfOutputCount) + "|" +
           std::to_string(e.dataSize) + "|" + lists(u->inputIndexLists) + "|" +
           lists(u->outputIndexLists) + "|" + (kind == T_OPCODE ? "T_OPCODE" : "T_OPCODE0");
}

struct Declaration {
    const char *name, *outs, *ins;
    const char *expected;
};

// Data blocks: the call record and the local-ksmps pointer (104 bytes),
// then 8 bytes per argument, rounded up to 16.
const Declaration kDeclarations[] = {
    {"foo", "a", "kk", "kko|a|2,2|1,1|128|i: S: a: k:0,1 f: t:|i: S: a:0 k: f: t:|T_OPCODE"},
    {"bar", "0", "0", "o||0,0|0,0|112|i: S: a: k: f: t:|i: S: a: k: f: t:|T_OPCODE0"},
    {"baz", "aK", "iKS",
     "ikSo|ak|3,1|2,2|144|i:0,1 S:2 a: k:1 f: t:|i:1 S: a:0 k:1 f: t:|T_OPCODE"},
    {"vec", "ft", "tfjopOPV",
     "tfjopOPVo|ft|8,5|2,2|192|i:2,3,4 S: a: k:5,6,7 f:1 t:0|i: S: a: k: f:0 t:1|T_OPCODE"},
};

TEST(UserOpcodeDeclaration, MakesRowRecordAndToken)
{
    for (const Declaration &d : kDeclarations) {
        SCOPED_TRACE(d.name);
        Compiler c;
        init_symbtab(c.q);
        // The record keeps the pointers to the type texts it is given, so these writable copies
        // must live as long as the checks below.
        std::string outs = d.outs, ins = d.ins;
        int rows = row_count(c.q);
        ASSERT_EQ(add_udo_definition(c.q, const_cast<char *>(d.name), outs.data(), ins.data()),
                  0)
            << c.e.messages;
        EXPECT_EQ(row_count(c.q), rows + 1);
        EXPECT_EQ(describe(c.q, d.name), d.expected);
        ASSERT_TRUE(c.q->opcodeInfo);
        EXPECT_STREQ(c.q->opcodeInfo->name, d.name);
        // Compares addresses, not text, since both sides are char pointers.
        EXPECT_EQ(c.q->opcodeInfo->inputTypes, ins.data());  // the declared text itself
        EXPECT_EQ(c.q->opcodeEntries[find_opcode(c.q, d.name)].initRoutine,
                  c.q->opcodeEntries[find_opcode(c.q, ".userOpcode")].initRoutine);
    }
}

struct Refusal {
    const char *name, *outs, *ins;
    int code;
    const char *message;
};

// Each row reaches a different check. "pset" is refused for its index, 6, and "subinstr" by name.
// A "0" means no arguments only when it is the whole text, so in "a0" it is an invalid letter. "x"
// is no declared type at all, and "o" is accepted for inputs only.
const Refusal kRefusals[] = {
    {"2bad", "a", "k", -1, "invalid name for opcode"},
    {"pset", "a", "k", -2, "cannot redefine pset"},
    {"subinstr", "a", "k", -2, "cannot redefine subinstr"},
    {"oscil", "a0", "k", -3, "invalid output type for opcode oscil"},
    {"oscil", "a", "kxk", -3, "invalid input type for opcode oscil"},
    {"newop", "o", "k", -3, "invalid output type for opcode newop"},
};

TEST(UserOpcodeDeclaration, RefusalLeavesRegistryAsItWas)
{
    for (const Refusal &r : kRefusals) {
        SCOPED_TRACE(std::string(r.name) + " " + r.outs + " " + r.ins);
        Compiler c;
        init_symbtab(c.q);
        int rows = row_count(c.q);
        int oscil = find_opcode(c.q, "oscil");
        std::string outs = r.outs, ins = r.ins;
        EXPECT_EQ(add_udo_definition(c.q, const_cast<char *>(r.name), outs.data(), ins.data()),
                  r.code);
        EXPECT_NE(c.e.messages.find(std::string("error:  ") + r.message), std::string::npos)
            << c.e.messages;
        EXPECT_EQ(row_count(c.q), rows);
        EXPECT_EQ(find_opcode(c.q, "oscil"), oscil);
        // Still the letters from kRows: the declared types are scanned before any row is appended.
        EXPECT_STREQ(c.q->opcodeEntries[oscil].inputTypes, "kkio");
        EXPECT_FALSE(c.q->opcodeEntries[oscil].userOpcodeInfo);
        EXPECT_FALSE(c.q->opcodeInfo);
        // Counts refused declarations, not invalid letters.
        EXPECT_EQ(compiler_state(c.q)->udoDeclarationErrors, 1);
        EXPECT_EQ(lookup_token(c.q, "newop")->type, T_IDENT);
    }
}

TEST(UserOpcodeDeclaration, RedefiningAnOrdinaryOpcodeKeepsItsRow)
{
    Compiler c;
    init_symbtab(c.q);
    int oscil = find_opcode(c.q, "oscil");
    char outs[] = "a", ins[] = "kk";
    ASSERT_EQ(add_udo_definition(c.q, const_cast<char *>("oscil"), outs, ins), 0);
    EXPECT_NE(c.e.messages.find("WARNING: redefined opcode: oscil\n"), std::string::npos);
    EXPECT_EQ(find_opcode(c.q, "oscil"), oscil);
    EXPECT_EQ(c.q->opcodeEntries[oscil].userOpcodeInfo, c.q->opcodeInfo);
    // The declared "kk" plus the optional "o" added to every declaration replaces the old "kkio".
    EXPECT_STREQ(c.q->opcodeEntries[oscil].inputTypes, "kko");
}

TEST(UserOpcodeDeclaration, AtMost256ArgumentsEachWay)
{
    for (int n : {256, 257}) {
        SCOPED_TRACE(n);
        Compiler c;
        init_symbtab(c.q);
        std::string many(static_cast<size_t>(n), 'k'), one = "k";
        int rows = row_count(c.q);
        // Too many arguments leave add_udo_definition through quarelLongJmp, so the call needs
        // apiGuard around it, which then returns -1.
        int in = quarel::apiGuard(c.q, [&] {
            return add_udo_definition(c.q, const_cast<char *>("wide"), one.data(), many.data());
        });
        int out = quarel::apiGuard(c.q, [&] {
            return add_udo_definition(c.q, const_cast<char *>("tall"), many.data(), one.data());
        });
        if (n == 256) {
            EXPECT_EQ(in, 0);
            EXPECT_EQ(out, 0);
            EXPECT_EQ(c.q->opcodeEntries[find_opcode(c.q, "wide")].userOpcodeInfo->inputCount, 256);
        } else {
            EXPECT_EQ(in, -1);
            EXPECT_EQ(out, -1);
            EXPECT_NE(c.e.messages.find("too many input args for opcode wide"), std::string::npos);
            EXPECT_NE(c.e.messages.find("too many output args for opcode tall"),
                      std::string::npos);
            // The limit is hit in the first scan of the letters, before anything is appended, so
            // neither name gains a row.
            EXPECT_EQ(row_count(c.q), rows);
        }
    }
}

TEST(UserOpcodeDeclaration, FailedDeclarationFailsTheCompile)
{
    Compiler c;
    // Only the declaration counts as an error. The call with three arguments still fits the kept
    // oscil row, "kkio", whose last input is optional.
    EXPECT_EQ(c.compile("opcode oscil, a0, kk\nendop\ninstr 1\na1 oscil 1, 1, 1\nendin\n"), 3);
    EXPECT_NE(c.e.messages.find("Parsing failed due to 1 syntax error!"), std::string::npos)
        << c.e.messages;
    int oscil = find_opcode(c.q, "oscil");
    EXPECT_STREQ(c.q->opcodeEntries[oscil].inputTypes, "kkio");
    EXPECT_FALSE(c.q->opcodeEntries[oscil].userOpcodeInfo);
}

}  // namespace
