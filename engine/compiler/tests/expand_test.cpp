// Expressions and control flow against the plain statement lists they
// compile to.
#include "engine/compiler/tests/test_opcodes.h"

#include <gtest/gtest.h>

namespace {

using compiler_test::Compiler;

// Variables every case may read; these statements are not compared.
const char kPrelude[] = "i1 = p4\ni2 = p5\nk2 = 1\nk3 = 2\na1 = 0\nt1 vector 8\n";
// Has to equal the number of statements kPrelude compiles to, one per line at present. If they
// differ, each comparison starts at the wrong statement.
constexpr int kPreludeStatements = 6;

// A body placed after the prelude, and the statements it must become, joined by " | ". Synthetic
// labels are written from L0 in each case, although their real numbers go on rising from compile
// to compile.
struct Case {
    const char *body;
    const char *statements;
};

// The suffix of an opcode follows the rates of its operands, and work stays at the slowest rate
// that will do: k2 + 1 is added at k-rate and only then raised to audio by upsamp. The last
// operation writes straight into the assigned variable, so one operator needs no temporary.
// Comparisons go into #b at init time and into #B at k-rate.
const Case kExpressions[] = {
    {"k1 = k2 + k3 * 2", "#k0 mul.kk k3,2 | k1 add.kk k2,#k0"},
    {"a2 = k2 + 1", "#k0 add.kk k2,1 | a2 upsamp #k0"},
    {"k1 = i1 * 2", "#i0 mul.ii i1,2 | k1 =.k #i0"},
    {"a2 = a1 * k2", "a2 mul.ak a1,k2"},
    {"a2 = k2 - a1", "a2 sub.ka k2,a1"},
    {"a2 = a1 / a1", "a2 div.aa a1,a1"},
    {"k1 = k2 % 3", "k1 mod.kk k2,3"},
    {"k1 = -k2", "k1 mul.kk -1,k2"},
    {"k1 = k2 ^ 2", "k1 pow.k k2,2,1"},
    {"i3 = i1 ^ 2", "i3 pow.i i1,2,1"},
    {"k1 = k2 & k3 | 1", "#k0 and.kk k2,k3 | k1 or.kk #k0,1"},
    {"k1 = k2 # k3", "k1 xor.kk k2,k3"},
    {"k1 = k2 << 1", "k1 shl.kk k2,1"},
    {"k1 = k2 >> 1", "k1 shr.kk k2,1"},
    {"k1 = ~k2", "k1 not.k k2"},
    {"k1 = abs(k2)", "k1 abs.k k2"},
    {"i3 = abs(i1)", "i3 abs.i i1"},
    {"i3 = sqrt(i1)", "i3 ##error i1"},
    // i() moves inward and disappears around init-time values
    {"i3 = i(abs(k2))", "#i0 i.k k2 | i3 abs.i #i0"},
    {"i3 = i(k2 + 2)", "#i0 i.k k2 | i3 add.ii #i0,2"},
    {"i3 = i(5)", "i3 =.i 5"},
    // folding keeps every digit and leaves what it cannot hold
    {"i3 = 2 * 3", "i3 =.i 6"},
    {"i3 = 2 * 0.0000001", "i3 =.i 2e-07"},
    {"i3 = 1 / 3", "i3 =.i 0.3333333333333333"},
    {"i3 = -4", "i3 =.i -4"},
    {"i3 = 1 / 0", "i3 div.ii 1,0"},
    {"i3 = 2147483648 * 2", "i3 =.i 4294967296"},
    // conditional expressions compute both alternatives
    {"k1 = k2 > 0 ? k2 : k3", "#B0 > k2,0 | k1 :k #B0,k2,k3"},
    {"k1 = k2 > 0 ? k2 + 1 : k3 * 2",
     "#B0 > k2,0 | #k0 add.kk k2,1 | #k1 mul.kk k3,2 | k1 :k #B0,#k0,#k1"},
    {"a2 = i1 > 0 ? a1 : 0", "#b0 > i1,0 | a2 :a #b0,a1,0"},
    {"i3 = i1 > 0 ? 1 : 2", "#b0 > i1,0 | i3 :i #b0,1,2"},
    // vectors
    {"k1 = t1[k2]", "k1 ##tabref t1,k2"},
    {"t1[k2] = k3 + 1", "#k0 add.kk k3,1 | t1 =.t k2,#k0"},
    {"t2 = t1", "t2 #copytab t1"},
    // arguments, defaults and variants
    {"a2 oscil k2 * 2, 440, 1", "#k0 mul.kk k2,2 | a2 oscil #k0,440,1,0"},
    {"opt3 1", "opt3 1,0,0"},
    {"optm 1", "optm 1"},
    {"i3 poly 1, i1", "i3 poly.ii 1,i1"},
    {"k1 poly i1, k2", "k1 poly.kk i1,k2"},
    {"a2 tone a1, k2", "a2 tone.a a1,k2"},
    {"k1 tone k2, 1", "k1 tone.k k2,1"},
    {"S1 = \"abc\"", "S1 strcpy \"abc\""},
    {"a2 = a1", "a2 =.a a1"},
    {"a2 = k2", "a2 upsamp k2"},
    {"k1 = i1", "k1 =.k i1"},
};

// An if-block keeps its test as written and uses cngoto to jump past the body when the test fails,
// while until leaves its loop when the test holds. With an else or elseif, L0 is the common end
// and L1 onwards are the starts of the later parts. A negated condition is rewritten inward: !(a
// || b) becomes both opposite comparisons joined by &&. #b and #B share one count, so #b0 is
// followed by #B1.
const Case kControlFlow[] = {
    {"if k2 > 0 kgoto skip\nk1 = 1\nskip:", "#B0 > k2,0 | ckgoto #B0,skip | k1 =.k 1 | skip:"},
    {"if i1 > 0 goto skip\nskip:", "#b0 > i1,0 | cggoto #b0,skip | skip:"},
    {"if i1 > 0 igoto skip\nskip:", "#b0 > i1,0 | cigoto #b0,skip | skip:"},
    {"if i1 == 1 then\nk1 = 1\nendif", "#b0 == i1,1 | cngoto #b0,L0 | k1 =.k 1 | L0:"},
    {"if i1 == 1 then\nk1 = 1\nelse\nk1 = 2\nendif",
     "#b0 == i1,1 | cngoto #b0,L1 | k1 =.k 1 | goto L0 | L1: | k1 =.k 2 | L0:"},
    {"if i1 == 1 kthen\nk1 = 1\nelse\nk1 = 2\nendif",
     "#b0 == i1,1 | cngoto #b0,L1 | k1 =.k 1 | kgoto L0 | L1: | k1 =.k 2 | L0:"},
    {"if k2 > 1 then\nk1 = 1\nelseif k2 > 0 then\nk1 = 2\nelse\nk1 = 3\nendif",
     "#B0 > k2,1 | cngoto #B0,L1 | k1 =.k 1 | kgoto L0 | L1: | #B1 > k2,0 | cngoto #B1,L2 | "
     "k1 =.k 2 | kgoto L0 | L2: | k1 =.k 3 | L0:"},
    {"if k2 > 0 then\nk1 = k2 * 2 + 1\nendif",
     "#B0 > k2,0 | cngoto #B0,L0 | #k0 mul.kk k2,2 | k1 add.kk #k0,1 | L0:"},
    {"if k2 + 1 > k3 then\nk1 = 1\nendif",
     "#k0 add.kk k2,1 | #B0 > #k0,k3 | cngoto #B0,L0 | k1 =.k 1 | L0:"},
    {"if k2 > 0 && k3 < 1 then\nk1 = 1\nendif",
     "#B0 > k2,0 | #B1 < k3,1 | #B2 && #B0,#B1 | cngoto #B2,L0 | k1 =.k 1 | L0:"},
    {"if !(k2 > 0 || k3 < 1) then\nk1 = 1\nendif",
     "#B0 <= k2,0 | #B1 >= k3,1 | #B2 && #B0,#B1 | cngoto #B2,L0 | k1 =.k 1 | L0:"},
    {"if i1 > 0 then\nif k2 > 0 then\nk1 = 1\nendif\nendif",
     "#b0 > i1,0 | cngoto #b0,L0 | #B1 > k2,0 | cngoto #B1,L1 | k1 =.k 1 | L1: | L0:"},
    {"until k2 >= 10 do\nk2 = k2 + 1\nod",
     "L0: | #B0 >= k2,10 | ckgoto #B0,L1 | k2 add.kk k2,1 | kgoto L0 | L1:"},
    {"until i1 >= 10 do\ni1 = i1 + 1\nod",
     "L0: | #b0 >= i1,10 | cggoto #b0,L1 | i1 add.ii i1,1 | igoto L0 | L1:"},
};

// Compiles each case in an engine of its own, so temporaries start from 0 every time. A case that
// fails to compile ends the whole table, because ASSERT returns from this function; a wrong
// statement list only marks its case and the loop goes on.
void check_cases(const Case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].body);
        Compiler c;
        std::string orc = std::string("instr 1\n") + kPrelude + cases[i].body + "\nendin\n";
        ASSERT_EQ(c.compile(orc), 0) << c.e.messages;
        EXPECT_EQ(c.statements(c.instr(1), kPreludeStatements), cases[i].statements);
    }
}

TEST(Expansion, ExpressionsBecomeOpcodeChains)
{
    // The element count by sizeof works only on the array itself; inside check_cases the table is
    // a mere pointer, so the count is passed along.
    check_cases(kExpressions, sizeof kExpressions / sizeof kExpressions[0]);
}

TEST(Expansion, ControlFlowBecomesJumpsAndLabels)
{
    check_cases(kControlFlow, sizeof kControlFlow / sizeof kControlFlow[0]);
}

TEST(Expansion, MissingFunctionVariantWarnsAndCompilesErrorOpcode)
{
    Compiler c;
    ASSERT_EQ(c.compile("instr 1\ni1 = p4\ni3 = sqrt(i1)\nendin\n"), 0) << c.e.messages;
    EXPECT_NE(c.e.messages.find("error: function sqrt with arg type i not found, line 3"),
              std::string::npos)
        << c.e.messages;
}

TEST(Expansion, SyntheticLabelsContinueAcrossCompiles)
{
    const char orc[] = "instr 1\ni1 = p4\nif i1 == 1 then\ni1 = 2\nendif\nendin\n";
    Compiler first;
    ASSERT_EQ(first.compile(orc), 0);
    // Read before the second compile, which moves the process-wide count on. An if without an else
    // uses one label, so the count rises by exactly one.
    long after = syntheticLabelCount;
    EXPECT_EQ(after, first.labelBase + 1);
    Compiler second;
    ASSERT_EQ(second.compile(orc), 0);
    EXPECT_EQ(second.labelBase, after);
    // Only a lower bound can be tested, since tests run earlier in the same process may have used
    // labels already.
    EXPECT_GE(first.labelBase, 300);
}

TEST(Expansion, TemporariesRestartInEveryInstrument)
{
    Compiler c;
    ASSERT_EQ(c.compile("instr 1\nk2 = 1\nk1 = k2 * 2 + 1\nendin\n"
                        "instr 2\nk2 = 1\nk1 = k2 * 2 + 1\nendin\n"),
              0)
        << c.e.messages;
    // numbered across the orchestra when expanded, so names differ...
    EXPECT_EQ(c.statements(c.instr(1), 1), "#k0 mul.kk k2,2 | k1 add.kk #k0,1");
    EXPECT_EQ(c.statements(c.instr(2), 1), "#k2 mul.kk k2,2 | k1 add.kk #k2,1");
    // ...but each instrument gets its own locals all the same
    EXPECT_EQ(c.instr(1)->localScalarCount, c.instr(2)->localScalarCount);
}

}  // namespace
