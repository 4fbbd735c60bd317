// Orchestra grammar: the tree of every construct, the resolution of the
// ambiguities, syntax-error texts and recovery, and the stack limit.
#include "frontend_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>

using namespace frontend;

namespace {

// Feeds short orchestra texts through the lexer and the parser and compares the dumped tree, the
// collected messages and the engine's counters with literal expectations. The opcode rows must be
// registered before a run, because the lexer that parse() creates fills the symbol table from them
// before it reads a token. Two tables drive the well-formed and the faulty constructs with a fresh
// engine per row, since messages and symbols pile up in an engine. The remaining tests look at
// what the compact dump does not show: node fields, file names in errors, the parser's stack
// limit, the printed trees and the trace output.
struct Orc : Engine {
    Orc()
    {
        opcode("oscil", "a", "kkio");
        // An empty output list is what makes the symbol table give T_OPCODE0, the kind of a
        // statement that starts with the opcode name. oscil above has an output and becomes
        // T_OPCODE, so it needs a variable in front of it.
        opcode("out", "", "a");
        opcode("xout", "", "M");
        opcode(".userOpcode", "", "");
    }
    Parse run(const std::string &text) { return parse(*this, "#source 1\n#line 1\n" + text + "\n"); }
};

// One well-formed text and the dump_list() form of its tree, where "_" is an absent child and "[a
// b]" is a chain through next.
struct TreeCase {
    const char *orc;
    const char *tree;
};

// A node prints two kinds when its type differs from its token's: in LABEL_TOKEN:INTEGER_TOKEN:440
// the node was turned into a label while the token still says integer. An "=" or "+" stands alone
// because its text equals its kind name. Some groupings differ from C: "- 2 ^ 2" negates first,
// "#" binds tighter than "^", and "||" and "&&" group from left to right, so "a || b && c" becomes
// (S_AND (S_OR a b) c).
const TreeCase kTrees[] = {
    // arguments: later single tokens of a label kind become labels
    {"a1 oscil 10000, 440, 1",
     "(T_OPCODE:oscil T_IDENT_A:a1 [INTEGER_TOKEN:10000 LABEL_TOKEN:INTEGER_TOKEN:440 "
     "LABEL_TOKEN:INTEGER_TOKEN:1])"},
    {"a1 oscil 10000, 440 + 0, 1",
     "(T_OPCODE:oscil T_IDENT_A:a1 [INTEGER_TOKEN:10000 (+ INTEGER_TOKEN:440 INTEGER_TOKEN:0) "
     "LABEL_TOKEN:INTEGER_TOKEN:1])"},
    {"a1 oscil kamp, kcps", "(T_OPCODE:oscil T_IDENT_A:a1 [T_IDENT_K:kamp LABEL_TOKEN:T_IDENT_K:kcps])"},
    {"out a1, kx + 1, ky, 1.5, \"s\", sr",
     "(T_OPCODE0:out _ [T_IDENT_A:a1 (+ T_IDENT_K:kx INTEGER_TOKEN:1) LABEL_TOKEN:T_IDENT_K:ky "
     "NUMBER_TOKEN:1.5 STRING_TOKEN:\"s\" SRATE_TOKEN:sr])"},
    {"out name", "(T_OPCODE0:out _ LABEL_TOKEN:T_IDENT:name)"},
    {"a1, a2 oscil", "(T_OPCODE:oscil [T_IDENT_A:a1 T_IDENT_A:a2] _)"},
    // precedence and associativity
    {"k1 = - 2 ^ 2", "(= T_IDENT_K:k1 (^ (S_UMINUS _ INTEGER_TOKEN:2) INTEGER_TOKEN:2))"},
    {"k1 = 1 + 2 * 3 ^ 4 # 5",
     "(= T_IDENT_K:k1 (+ INTEGER_TOKEN:1 (* INTEGER_TOKEN:2 (^ INTEGER_TOKEN:3 "
     "(# INTEGER_TOKEN:4 INTEGER_TOKEN:5)))))"},
    {"k1 = ka | kb & kc", "(= T_IDENT_K:k1 (| T_IDENT_K:ka (& T_IDENT_K:kb T_IDENT_K:kc)))"},
    {"k1 = ka - kb - kc", "(= T_IDENT_K:k1 (- (- T_IDENT_K:ka T_IDENT_K:kb) T_IDENT_K:kc))"},
    {"k1 = ka ^ kb ^ kc", "(= T_IDENT_K:k1 (^ (^ T_IDENT_K:ka T_IDENT_K:kb) T_IDENT_K:kc))"},
    {"k1 = ka << 1 + kb % 2", "(= T_IDENT_K:k1 (S_BITSHIFT_LEFT T_IDENT_K:ka (+ INTEGER_TOKEN:1 "
                              "(% T_IDENT_K:kb INTEGER_TOKEN:2))))"},
    {"k1 = ~ ka # kb", "(= T_IDENT_K:k1 (# (~ _ T_IDENT_K:ka) T_IDENT_K:kb))"},
    {"k1 = +ka * (kb - 1)", "(= T_IDENT_K:k1 (* T_IDENT_K:ka (- T_IDENT_K:kb INTEGER_TOKEN:1)))"},
    // conditions and conditionals
    {"k1 = ka < kb || kc < kd && ke < kf ? 1 : 2",
     "(= T_IDENT_K:k1 (? (S_AND (S_OR (S_LT T_IDENT_K:ka T_IDENT_K:kb) (S_LT T_IDENT_K:kc "
     "T_IDENT_K:kd)) (S_LT T_IDENT_K:ke T_IDENT_K:kf)) (: INTEGER_TOKEN:1 INTEGER_TOKEN:2)))"},
    {"k1 = k2 > 0 ? 1 : k3 = 0 ? 2 : 3",
     "(= T_IDENT_K:k1 (? (S_GT T_IDENT_K:k2 INTEGER_TOKEN:0) (: INTEGER_TOKEN:1 (? (S_EQ "
     "T_IDENT_K:k3 INTEGER_TOKEN:0) (: INTEGER_TOKEN:2 INTEGER_TOKEN:3)))))"},
    {"if !(k1 <= 2) && k2 != 1 then\nendif",
     "(IF_TOKEN (S_AND (S_UNOT (S_LE T_IDENT_K:k1 INTEGER_TOKEN:2) _) (S_NEQ T_IDENT_K:k2 "
     "INTEGER_TOKEN:1)) THEN_TOKEN:then)"},
    // vectors, functions, header values, globals
    {"t1 = t2", "(T_OPCODE:T_IDENT:#copytab T_IDENT_T:t1 T_IDENT_T:t2)"},
    {"t1[k1] = k2 + 1", "(= T_IDENT_T:t1 [T_IDENT_K:k1 (+ T_IDENT_K:k2 INTEGER_TOKEN:1)])"},
    {"k1 = t1[2]", "(= T_IDENT_K:k1 (S_TABREF T_IDENT_T:t1 INTEGER_TOKEN:2))"},
    {"k1 = abs(k2) + int(3)",
     "(= T_IDENT_K:k1 (+ (T_FUNCTION:abs _ T_IDENT_K:k2) (T_FUNCTION:int _ INTEGER_TOKEN:3)))"},
    {"sr = 44100", "(= SRATE_TOKEN:sr INTEGER_TOKEN:44100)"},
    {"0dbfs = 1", "(= ZERODBFS_TOKEN:0dbfs INTEGER_TOKEN:1)"},
    {"gk1 = gt1 + gi1", "(= T_IDENT_GK:gk1 (+ T_IDENT_GS:T_IDENT_GT:gt1 T_IDENT_GI:gi1))"},
    // control flow
    {"loop: a1 oscil 1, 2, 3",
     "[LABEL_TOKEN:loop (T_OPCODE:oscil T_IDENT_A:a1 [INTEGER_TOKEN:1 LABEL_TOKEN:INTEGER_TOKEN:2 "
     "LABEL_TOKEN:INTEGER_TOKEN:3])]"},
    {"goto end\nif k1 > 0 igoto loop\nkgoto x",
     "[(GOTO_TOKEN:goto _ LABEL_TOKEN:T_IDENT:end) (IF_TOKEN (S_GT T_IDENT_K:k1 INTEGER_TOKEN:0) "
     "(IGOTO_TOKEN:igoto _ LABEL_TOKEN:T_IDENT:loop)) (KGOTO_TOKEN:kgoto _ LABEL_TOKEN:T_IDENT:x)]"},
    {"until k1 > 5 do\nk1 = k1 + 1\nod",
     "(UNTIL_TOKEN:until (S_GT T_IDENT_K:k1 INTEGER_TOKEN:5) (= T_IDENT_K:k1 (+ T_IDENT_K:k1 "
     "INTEGER_TOKEN:1)))"},
    {"if k1 > 0 ithen\nk2 = 1\nelse\nk2 = 2\nendif",
     "(IF_TOKEN (S_GT T_IDENT_K:k1 INTEGER_TOKEN:0) [(ITHEN_TOKEN:ithen _ (= T_IDENT_K:k2 "
     "INTEGER_TOKEN:1)) (ELSE_TOKEN _ (= T_IDENT_K:k2 INTEGER_TOKEN:2))])"},
    {"if k1 > 0 then\nk2 = 1\nelseif k1 > 1 then\nk2 = 2\nelseif k1 > 2 kthen\nk2 = 3\nelse\n"
     "k2 = 4\nendif",
     "(IF_TOKEN (S_GT T_IDENT_K:k1 INTEGER_TOKEN:0) [(THEN_TOKEN:then _ (= T_IDENT_K:k2 "
     "INTEGER_TOKEN:1)) (ELSEIF_TOKEN (S_GT T_IDENT_K:k1 INTEGER_TOKEN:1) [(THEN_TOKEN:then _ "
     "(= T_IDENT_K:k2 INTEGER_TOKEN:2)) (ELSEIF_TOKEN (S_GT T_IDENT_K:k1 INTEGER_TOKEN:2) "
     "[(KTHEN_TOKEN:kthen _ (= T_IDENT_K:k2 INTEGER_TOKEN:3)) (ELSE_TOKEN _ (= T_IDENT_K:k2 "
     "INTEGER_TOKEN:4))])])])"},
    // definitions; empty lines leave nothing
    {"\ninstr 1, 2, +name, other\n\nkick = 1\nendin\n",
     "(INSTR_TOKEN (T_INSTLIST INTEGER_TOKEN:1 (T_INSTLIST INTEGER_TOKEN:2 (T_INSTLIST "
     "T_IDENT:name T_IDENT:other))) (= T_IDENT_K:kick INTEGER_TOKEN:1))"},
    {"opcode foo, a, kk\nxout a1\nendop\nopcode bar, 0, 0\nendop",
     "[(UDO_TOKEN (T_IDENT:foo UDO_ANS_TOKEN:a UDO_ARGS_TOKEN:kk) (T_OPCODE0:xout _ T_IDENT_A:a1)) "
     "(UDO_TOKEN (T_IDENT:bar UDO_ANS_TOKEN:0 UDO_ARGS_TOKEN:0) _)]"},
};

TEST(Grammar, TreesOfTheConstructs)
{
    for (const TreeCase &c : kTrees) {
        // A new engine per row keeps the messages and symbols of one text out of the next.
        Orc e;
        Parse p = e.run(c.orc);
        EXPECT_EQ(p.result, 0) << c.orc << "\n" << e.messages;
        EXPECT_EQ(p.tree, c.tree) << c.orc;
        // Checked besides the result, because a parse that recovered from a syntax error also
        // returns 0.
        EXPECT_EQ(e.q->syntaxErrorCount, 0) << c.orc;
    }
}

// Covers fields that dump() leaves out. The "+" before an instrument name is one: the tree of
// "instr +name" prints a plain T_IDENT:name.
TEST(Grammar, NodeFields)
{
    Orc e;
    Parse p = e.run("instr +name\nk1 = 1\nendin");
    // Stops the test here on failure, since the lines below follow pointers into the tree.
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.root.type, INSTR_TOKEN);
    // len is 2 on this node with two children and 0 on the name leaf.
    EXPECT_EQ(p.root.len, 2);
    EXPECT_EQ(p.root.value, nullptr);
    EXPECT_EQ(p.root.rate, -1);
    // Comes from the "#source 1" marker that run() puts in front.
    EXPECT_EQ(p.root.locn, 1);
    ASSERT_NE(p.root.left, nullptr);
    // The plus sign survives as the rate of the name leaf; a node without such a mark holds -1, as
    // the root does.
    EXPECT_EQ(p.root.left->rate, '+');
    EXPECT_EQ(p.root.left->len, 0);
    SyntaxTreeNode *assign = p.root.right;
    ASSERT_NE(assign, nullptr);
    EXPECT_EQ(assign->line, 3);  // made once its NEWLINE was read
    EXPECT_EQ(assign->right->rate, -1);
    // The lexer raises this flag at "instr", so 0 here shows that the parser lowered it again.
    // Left raised, it would make later names such as kick read as untyped words.
    EXPECT_EQ(e.q->instrumentHeaderFlag, 0);
}

TEST(Grammar, EmptyTextLeavesTheRootZero)
{
    Orc e;
    // A stale count, so that the 0 below proves the parse resets it and does not merely leave it
    // alone.
    e.q->syntaxErrorCount = 5;
    Parse p = e.run("");
    EXPECT_EQ(p.result, 0);
    // parse() relies on this zero type to tell an empty program from a tree, and then returns an
    // empty dump.
    EXPECT_EQ(p.root.type, 0);
    EXPECT_EQ(p.root.next, nullptr);
    EXPECT_EQ(e.q->syntaxErrorCount, 0);
}

// One faulty text with its outcome. A result of 1 means the parser gave up, and 0 that it
// recovered and read on to the end. In rows with result 1 the count is a filler that is not
// compared.
struct ErrorCase {
    const char *orc;
    int result;
    int count;  // syntaxErrorCount when the parse reached the end
    const char *messages;
};

const ErrorCase kErrors[] = {
    {"kx = k1 < k2", 1, 0,
     "\nerror: syntax error, unexpected NEWLINE, expecting S_AND or S_OR or '?'  (token \"\n\") "
     "line 2:\n>>>kx = k1 < k2 <<<\n"},
    // no chains: the right side of a comparison may only be a conditional
    {"kx = k1 < k2 < k3 ? 1 : 0", 1, 0,
     "\nerror: syntax error, unexpected NEWLINE, expecting S_AND or S_OR or '?'  (token \"\n\") "
     "line 2:\n>>>kx = k1 < k2 < k3 ? 1 : 0 <<<\n"},
    {"t1 = k1", 1, 0,
     "\nerror: syntax error, unexpected T_IDENT_K, expecting T_IDENT_T  (token \"k1\") line 1:\n"
     ">>>t1 = k1 <<<\n"},
    {"until k1 > 5\nod", 1, 0,
     "\nerror: syntax error, unexpected NEWLINE, expecting S_AND or S_OR or DO_TOKEN or '?'  "
     "(token \"\n\") line 2:\n>>>until k1 > 5 <<<\n"},
    {"if k1 > 0 then a1 oscil 1, 2, 3\nendif", 1, 0,
     "\nerror: syntax error, unexpected T_IDENT_A, expecting NEWLINE  (token \"a1\") line 1:\n"
     ">>>if k1 > 0 then a1 <<<\n"},
    {"k1 = ka + kb)", 1, 0,
     "\nerror: syntax error, unexpected ')'  (token \")\") line 1:\n>>>k1 = ka + kb) <<<\n"},
    {"instr 1\nk1 = 1", 1, 0,
     "\nerror: syntax error, unexpected $end  (token \"\") line 2:\n>>> <<<\n"},
    // recovered: the parse reaches the end and counts the errors
    {"instr 1\nx oscil 1, 2\nendin", 0, 1,
     "\nerror: syntax error, unexpected T_OPCODE  (token \"oscil\") line 2:\n>>>x oscil <<<\n"
     "Unexpected untyped word x when expecting a variable\n"},
    {"a1, x oscil 1, 2, 3", 0, 1,
     "\nerror: syntax error, unexpected T_OPCODE  (token \"oscil\") line 1:\n>>>a1, x oscil <<<\n"
     "Unexpected untyped word x when expecting a variable\n"},
    {"k1 = k2 *\nk3 = 4\nk4 = (k2\nk5 = 1", 0, 2,
     "\nerror: syntax error, unexpected NEWLINE  (token \"\n\") line 2:\n>>>k1 = k2 * <<<\n"
     "\nerror: syntax error, unexpected NEWLINE  (token \"\n\") line 4:\n>>>k4 = (k2 <<<\n"},
    {"out a1, )", 1, 0,
     "\nerror: syntax error, unexpected ')'  (token \")\") line 1:\n>>>out a1, ) <<<\n"},
    {"instr\nout a1\nendin", 1, 0,
     "\nerror: syntax error, unexpected T_OPCODE0  (token \"out\") line 2:\n>>>out <<<\n"
     "No number following instr\n"
     "\nerror: syntax error, unexpected ENDIN_TOKEN, expecting $end  (token \"endin\") line 3:\n"
     ">>>endin <<<\n"},
};

TEST(Grammar, SyntaxErrorsAndRecovery)
{
    for (const ErrorCase &c : kErrors) {
        Orc e;
        // A leftover value no row expects, so a recovered row passes only if counting starts
        // afresh.
        e.q->syntaxErrorCount = 99;
        Parse p = e.run(c.orc);
        EXPECT_EQ(p.result, c.result) << c.orc;
        EXPECT_EQ(e.messages, c.messages) << c.orc;
        if (c.result == 0) {
            EXPECT_EQ(e.q->syntaxErrorCount, c.count) << c.orc;
        }
    }
}

// Recovery keeps what could be read. "x oscil 1, 2" stays as an opcode node with an empty left
// side, "k1 = k2 *" shrinks to k1 = k2, and the statement after the faulty one is parsed normally.
TEST(Grammar, RecoveredStatementsStayInTheTree)
{
    Orc e;
    Parse p = e.run("instr 1\nx oscil 1, 2\nendin\nk1 = k2 *\nk3 = 4");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.tree, "[(INSTR_TOKEN INTEGER_TOKEN:1 (T_OPCODE:oscil _ [INTEGER_TOKEN:1 "
                      "LABEL_TOKEN:INTEGER_TOKEN:2])) (= T_IDENT_K:k1 T_IDENT_K:k2) "
                      "(= T_IDENT_K:k3 INTEGER_TOKEN:4)]");
}

TEST(Grammar, ErrorInAnIncludedFileNamesTheFile)
{
    Orc e;
    // The names are registered before the parse so that the location in the second "#source"
    // marker can be turned back into "inc.orc". parse() is called directly because this text
    // brings its own markers.
    file_to_int(e.q, "**unknown**");
    file_to_int(e.q, "main.orc");
    file_to_int(e.q, "inc.orc");
    Parse p = parse(e, "#source 1\n#line 1\nk1 = 1\n#source 66\n#line 1\nk2 = )\n");
    EXPECT_EQ(p.result, 1);
    EXPECT_NE(e.messages.find(" line 1:\n>>>k2 = ) <<<\n from file inc.orc\n"), std::string::npos)
        << e.messages;
}

// A generated line of megabytes is shown by its last stretch, in one
// message, not character by character.
TEST(Grammar, ErrorOnAVeryLongLineShowsItsEnd)
{
    Orc e;
    std::string sum = "k1 = 1";
    // 2^19 rounds of "+2" give a line of 1048582 characters. The sum groups to the left, so terms
    // are folded as they are read and the parser's stack stays shallow; the result is therefore 1,
    // a syntax error, and not 2, an exhausted stack.
    for (int i = 0; i < 1 << 19; i++)
        sum += "+2";
    Parse p = e.run(sum + " )");
    EXPECT_EQ(p.result, 1);
    // The stretch shown is the last 999 characters of the sum followed by " )", 1001 characters in
    // total.
    const std::string shown = ">>>" + sum.substr(sum.size() - 999) + " ) <<<\n";
    EXPECT_NE(e.messages.find(shown), std::string::npos);
    // Leaves room for that stretch and the error text, but not for the megabyte line.
    EXPECT_LT(e.messages.size(), 2048u);
}

// The declaration line is read in the states the grammar sets, and the
// state is back outside once "endop" has been parsed.
// The name is an opcode from the end of its declaration line on: in its own
// body and after it.
TEST(Grammar, DeclaredOpcodeIsKnownAfterItsDeclarationLine)
{
    Orc e;
    // foo has an output and becomes T_OPCODE, so "a1 foo 1" parses inside its own body and after
    // it. bar is declared with "0, 0" and becomes T_OPCODE0, which lets it stand alone as a
    // statement. In the declarations themselves both names are still T_IDENT.
    Parse p = e.run("opcode foo, a, k\na1 foo 1\nxout a1\nendop\na2 foo 2\nopcode bar, 0, 0\n"
                    "endop\nbar");
    EXPECT_EQ(p.result, 0) << e.messages;
    EXPECT_EQ(p.tree, "[(UDO_TOKEN (T_IDENT:foo UDO_ANS_TOKEN:a UDO_ARGS_TOKEN:k) "
                      "[(T_OPCODE:foo T_IDENT_A:a1 INTEGER_TOKEN:1) (T_OPCODE0:xout _ T_IDENT_A:a1)]) "
                      "(T_OPCODE:foo T_IDENT_A:a2 INTEGER_TOKEN:2) (UDO_TOKEN (T_IDENT:bar "
                      "UDO_ANS_TOKEN:0 UDO_ARGS_TOKEN:0) _) T_OPCODE0:bar]");
}

TEST(Grammar, OpcodeDeclarationStates)
{
    Orc e;
    // By its first letter kfoo would be a k variable; the declaration state keeps it T_IDENT. The
    // k1 after "endop" must be typed normally again.
    Parse p = e.run("opcode kfoo, kS, 0\nendop\nk1 = 1");
    EXPECT_EQ(p.result, 0) << e.messages;
    EXPECT_EQ(p.tree, "[(UDO_TOKEN (T_IDENT:kfoo UDO_ANS_TOKEN:kS UDO_ARGS_TOKEN:0) _) "
                      "(= T_IDENT_K:k1 INTEGER_TOKEN:1)]");
    EXPECT_EQ(e.q->udoDeclarationState, -1);
}

// Builds one header with n numbers; n = 3 gives "instr 1, 2, 3" and then "endin". Such a list
// nests to the right in the tree, so the parser holds its items until the last one is read, and
// its stack grows with n.
std::string instrument_list(int n)
{
    std::string s = "instr 1";
    for (int i = 2; i <= n; i++)
        s += ", " + std::to_string(i);
    return s + "\nendin";
}

// Pins the exact edge: 4998 numbers fit, one more ends the parse with result 2. A grammar change
// that alters how many stack entries an item takes moves this edge.
TEST(Grammar, StackLimit)
{
    Orc e;
    EXPECT_EQ(e.run(instrument_list(4998)).result, 0);
    // A second engine, so the messages searched below come from the failing run alone.
    Orc e2;
    EXPECT_EQ(e2.run(instrument_list(4999)).result, 2);
    EXPECT_NE(e2.messages.find("\nerror: memory exhausted  (token \""), std::string::npos)
        << e2.messages.substr(0, 200);
}

// Counts the lines of the messages, whatever their length.
struct LineCount {
    long lines = 0;
    // Stands in for Engine::record as message callback, so the host data must point to a LineCount
    // while it is installed; the cast is unchecked.
    static void count(QUAREL *q, int, const char *format, va_list args)
    {
        char text[64];
        va_list copy;
        // Formatting uses up a va_list, so it works on a copy and leaves the caller's list
        // untouched.
        va_copy(copy, args);
        // vsnprintf returns the length the full text would have, so n is right even when the 64
        // bytes cut the text.
        int n = std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        // A message that ends a line ends with it, however long its indent.
        const char *f = format + std::strlen(format);
        // The newline is looked for in the format, because a cut text would have lost it. The
        // pointer comparison keeps f[-1] from reading before an empty format.
        if (n > 0 && f > format && f[-1] == '\n')
            static_cast<LineCount *>(quarelGetHostData(q))->lines++;
    }
};

// The dumps keep a stack of their own: a tree as deep as a long sum dumps
// on a thread of small stack, in the order of a small one.
TEST(Grammar, DumpsOfTrees)
{
    Orc e;
    Parse p = e.run("a1 oscil k1 + 1, 440\nk2 = 3");
    ASSERT_EQ(p.result, 0) << e.messages;
    e.messages.clear();
    // Without a title the dump begins with "Printing Tree".
    print_tree(e.q, nullptr, &p.root);
    EXPECT_EQ(e.messages,
              "Printing Tree\n<ast>\n"
              "<tree type=\"274\" name=\"T_OPCODE\" opname=\"oscil\" (1:1)>\n"
              " <treeleft type=\"308\" name=\"IDENT_A\" varname=\"a1\" (1:1)>\n"
              " </treeleft>\n"
              " <treeright type=\"43\" name=\"+\" (1:1)>\n"
              "  <treeleft type=\"306\" name=\"IDENT_K\" varname=\"k1\" (1:1)>\n"
              "  </treeleft>\n"
              "  <treeright type=\"321\" name=\"INTEGER_TOKEN\" value=\"1\" (1:1)>\n"
              "  </treeright>\n"
              " </treeright>\n"
              " <treenext type=\"271\" name=\"LABEL_TOKEN\" label=\"440\" (2:1)>\n"
              " </treenext>\n"
              "</tree>\n"
              "<treenext type=\"61\" name=\"=\" (3:1)>\n"
              " <treeleft type=\"306\" name=\"IDENT_K\" varname=\"k2\" (2:1)>\n"
              " </treeleft>\n"
              " <treeright type=\"321\" name=\"INTEGER_TOKEN\" value=\"3\" (2:1)>\n"
              " </treeright>\n"
              "</treenext>\n"
              "</ast>\n");
    e.messages.clear();
    // This form prints one line per node with no closing line, and puts the next statement at the
    // indentation of the first.
    print_tree_i(e.q, &p.root, 0);
    EXPECT_EQ(e.messages, "TYPE: 274 T_OPCODE: oscil\n"
                          " TYPE: 308 IDENT_A: a1\n"
                          " TYPE: 43 +:(1:1)\n"
                          "  TYPE: 306 IDENT_K: k1\n"
                          "  TYPE: 321 INTEGER_TOKEN: 1\n"
                          " TYPE: 271 LABEL_TOKEN: 440\n"
                          "TYPE: 61 =:(3:1)\n"
                          " TYPE: 306 IDENT_K: k2\n"
                          " TYPE: 321 INTEGER_TOKEN: 3\n");

    // Deeper than a stack of 128 KiB holds frames of a recursive walk; the
    // indentation makes longer dumps quadratic in size.
    constexpr int kTerms = 5000;
    SyntaxTreeNode *sum = make_leaf(e.q, 1, 0, INTEGER_TOKEN, make_int(e.q, "1"));
    // Each round hangs the sum so far on the left of a new "+", so the depth grows with the number
    // of terms: 5000 leaves and 4999 operators make 9999 nodes.
    for (int i = 1; i < kTerms; i++)
        sum = make_node(e.q, 1, 0, '+', sum,
                        make_leaf(e.q, 1, 0, INTEGER_TOKEN, make_int(e.q, "1")));
    LineCount tree, lines;
    // Host data and callback are switched together, since each callback casts the host data to its
    // own type. Counting avoids storing the huge indented text.
    auto dump = [&](LineCount *counter, bool indented) {
        quarelSetHostData(e.q, counter);
        quarelSetMessageCallback(e.q, LineCount::count);
        if (indented)
            print_tree(e.q, "deep\n", sum);
        else
            print_tree_i(e.q, sum, 0);
    };
    pthread_attr_t small;
    pthread_attr_init(&small);
    // 131072 bytes over 5000 levels is about 26 bytes a level, less than a recursive call would
    // need.
    pthread_attr_setstacksize(&small, 128 * 1024);
    for (bool indented : {true, false}) {
        // A thread entry takes a single pointer, so the callable, its counter and the form to
        // print travel in one object. It lives in the loop body and stays valid because the thread
        // is joined before the round ends.
        struct Job {
            decltype(dump) *run;
            LineCount *counter;
            bool indented;
        } job{&dump, indented ? &tree : &lines, indented};
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, &small,
                                 [](void *j) -> void * {
                                     auto *job = static_cast<Job *>(j);
                                     (*job->run)(job->counter, job->indented);
                                     return nullptr;
                                 },
                                 &job),
                  0);
        // Also makes the counter complete before it is read below.
        pthread_join(t, nullptr);
    }
    pthread_attr_destroy(&small);
    // The counters are destroyed before the engine, so it must not keep pointing at them.
    quarelSetHostData(e.q, &e);
    quarelSetMessageCallback(e.q, Engine::record);
    // Each node opens and closes its element; then <ast> and </ast>.
    EXPECT_EQ(tree.lines, 2 * (2 * kTerms - 1) + 2);
    // One line per node: 2 * 5000 - 1 = 9999.
    EXPECT_EQ(lines.lines, 2 * kTerms - 1);
}

}  // namespace

namespace {

// The trace goes to standard error; standard output may carry audio.
TEST(Grammar, TraceLeavesStandardOutputAlone)
{
    Orc e;
    // A global switch, not a field of the engine, so it has to be cleared below or later tests
    // would trace too.
    orcDebug = 1;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Parse p = e.run("k1 = 1");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    orcDebug = 0;
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(out, "");
    // Proves the trace was really on; otherwise the empty standard output would show nothing.
    EXPECT_NE(err.find("Reducing"), std::string::npos);
}

}  // namespace
