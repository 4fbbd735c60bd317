// Orchestra lexer: the token stream, identifier typing, markers, extended
// strings, and the symbol table built from the opcode registry.
#include "frontend_support.h"

using namespace frontend;

namespace {

// Checks the lexer and its symbol table without the parser. A Lexer first fills the symbol table
// from the engine's opcode rows and then scans its text, so opcodes must be registered before it
// is constructed. Most token checks compare the whole stream as one string, while others pull
// single tokens to see values, lines and locations. The typing of names also depends on state kept
// in the engine, which outlives a single Lexer. The symbol table tests go on to call its functions
// directly.
struct TokenCase {
    const char *text;
    const char *tokens;
};

// "@n" yields the smallest power of two above n, so @8 is 16 and @7 is 8. "@@n" yields the
// smallest power of two not below n, plus one, so @@8 is 9 and @@9 is 17. An exponent takes a
// lower-case "e" alone, which splits "1E3" in two. A word followed by a colon is a label at the
// start of a line but a plain word later on. Names are typed by their first letter, or by the
// second after "g"; "g2" has no type letter and stays T_IDENT.
const TokenCase kTokens[] = {
    {"1e3 1.5e-3 .5 2. 1E3", "NUMBER_TOKEN(1e3) NUMBER_TOKEN(1.5e-3) NUMBER_TOKEN(.5) "
                             "NUMBER_TOKEN(2.) INTEGER_TOKEN(1) T_IDENT(E3)"},
    {"0x1F 0x", "NUMBER_TOKEN(0x1F) INTEGER_TOKEN(0) T_IDENT(x)"},
    {"@8 @7 @0 @ 3", "INTEGER_TOKEN(16) INTEGER_TOKEN(8) INTEGER_TOKEN(1) INTEGER_TOKEN(4)"},
    {"@@8 @@9 @@1", "INTEGER_TOKEN(9) INTEGER_TOKEN(17) INTEGER_TOKEN(2)"},
    {"giamp gamp g2 Sname sname", "T_IDENT_GI(giamp) T_IDENT_GA(gamp) T_IDENT(g2) "
                                  "T_IDENT_S(Sname) T_IDENT(sname)"},
    {"ifoo kx ay fz wq tv pn gk1 gf1 gS1 gt1 gw1 _x", "T_IDENT_I(ifoo) T_IDENT_K(kx) T_IDENT_A(ay) "
     "T_IDENT_F(fz) T_IDENT_W(wq) T_IDENT_T(tv) T_IDENT_P(pn) T_IDENT_GK(gk1) T_IDENT_GF(gf1) "
     "T_IDENT_GS(gS1) T_IDENT_GT(gt1) T_IDENT_GW(gw1) T_IDENT(_x)"},
    {"ifx sr2 if sr 0dbfsx", "T_IDENT_I(ifx) T_IDENT(sr2) IF_TOKEN(if) SRATE_TOKEN(sr) "
                             "ZERODBFS_TOKEN(0dbfs) T_IDENT(x)"},
    {"then ithen kthen elseif else endif until do od goto igoto kgoto",
     "THEN_TOKEN(then) ITHEN_TOKEN(ithen) KTHEN_TOKEN(kthen) ELSEIF_TOKEN(elseif) "
     "ELSE_TOKEN(else) ENDIF_TOKEN(endif) UNTIL_TOKEN(until) DO_TOKEN(do) OD_TOKEN(od) "
     "GOTO_TOKEN(goto) IGOTO_TOKEN(igoto) KGOTO_TOKEN(kgoto)"},
    {"kr ksmps nchnls nchnls_i endin opcode endop",
     "KRATE_TOKEN(kr) KSMPS_TOKEN(ksmps) NCHNLS_TOKEN(nchnls) NCHNLSI_TOKEN(nchnls_i) "
     "ENDIN_TOKEN(endin) UDOSTART_DEFINITION UDOEND_TOKEN"},
    {"!= && || << >> < <= == > >= | & # ~ \xAC", "S_NEQ S_AND S_OR S_BITSHIFT_LEFT "
     "S_BITSHIFT_RIGHT S_LT S_LE S_EQ S_GT S_GE | & # ~ ~"},
    {"()[]+-*/%^?:,!", "( ) [ ] + - * / % ^ ? : , !"},
    {"k1 = 2", "T_IDENT_K(k1) =(=) INTEGER_TOKEN(2)"},
    {"loop: k1 = 1\n  x2: kk loop: ", "LABEL_TOKEN(loop) T_IDENT_K(k1) =(=) INTEGER_TOKEN(1) NEWLINE "
     "LABEL_TOKEN(x2) T_IDENT_K(kk) T_IDENT(loop) :"},
    {"S1 = \"a\\\"b;c\"", "T_IDENT_S(S1) =(=) STRING_TOKEN(\"a\\\"b;c\")"},
    {"S1 = \"a\nb\" 1", "T_IDENT_S(S1) =(=) STRING_TOKEN(\"a\nb\") INTEGER_TOKEN(1)"},
    {"x {{a}b\r\n\"q\"}} y", "T_IDENT(x) STRING_TOKEN(\"a}b\n\"q\"\") T_IDENT(y)"},
    {"a1 \\ ; note\n b1", "T_IDENT_A(a1) T_IDENT(b1)"},
    {"k1 $ ' ` . \\ { } k2", "T_IDENT_K(k1) T_IDENT_K(k2)"},
};

TEST(Lexer, TokenStreams)
{
    for (const TokenCase &c : kTokens) {
        Engine e;
        Lexer lx(e, c.text);
        EXPECT_EQ(lx.all(), c.tokens) << c.text;
    }
}

// The stream tests see the lexeme, not the number behind it. NUMBER_TOKEN carries it in fvalue and
// INTEGER_TOKEN in value.
TEST(Lexer, NumbersCarryTheirValues)
{
    Engine e;
    Lexer lx(e, "0x1F 2.5e1 42 @@16");
    QLORC_STYPE v{};
    ASSERT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), NUMBER_TOKEN);
    // Hexadecimal constants are NUMBER_TOKEN too: 1 * 16 + 15 = 31.
    EXPECT_DOUBLE_EQ(v.token->fvalue, 31.0);
    ASSERT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), NUMBER_TOKEN);
    EXPECT_DOUBLE_EQ(v.token->fvalue, 25.0);
    ASSERT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), INTEGER_TOKEN);
    EXPECT_EQ(v.token->value, 42);
    ASSERT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), INTEGER_TOKEN);
    EXPECT_EQ(v.token->value, 17);
    // the at-sign constant stops growing at 2^26
    Lexer big(e, "@99999999");
    ASSERT_EQ(quarel_orclex(&v, e.q, big.st.scanner), INTEGER_TOKEN);
    // 67108864 is 2^26, here smaller than the number asked for.
    EXPECT_EQ(v.token->value, 67108864);
}

TEST(Lexer, MarkersSetLineAndLocation)
{
    Engine e;
    Lexer lx(e, "#source 7\n#line 12\nk1\n  #line 30\nk2 \"a\nb\" k3\n#source 130\nk4");
    QLORC_STYPE v{};
    EXPECT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), T_IDENT_K);
    EXPECT_EQ(quarel_orcget_lineno(lx.st.scanner), 12);
    EXPECT_EQ(quarel_orcget_locn(lx.st.scanner), 7);
    EXPECT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), NEWLINE);
    EXPECT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), T_IDENT_K);
    // A marker is also recognised after leading blanks.
    EXPECT_EQ(quarel_orcget_lineno(lx.st.scanner), 30);
    EXPECT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), STRING_TOKEN);
    EXPECT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), T_IDENT_K);
    EXPECT_EQ(quarel_orcget_lineno(lx.st.scanner), 30);  // the string's line end is not counted
    EXPECT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), NEWLINE);
    EXPECT_EQ(quarel_orclex(&v, e.q, lx.st.scanner), T_IDENT_K);
    EXPECT_EQ(quarel_orcget_locn(lx.st.scanner), 130);
    EXPECT_EQ(quarel_orcget_lineno(lx.st.scanner), 31);
}

TEST(Lexer, UnterminatedStringIsReportedAndStillAString)
{
    Engine e;
    Lexer lx(e, "#line 4\nS1 = \"abc\nk1");
    // With no closing quote in the rest of the text, the string ends at the line end. Its lexeme
    // keeps the opening quote alone, and the NEWLINE is still delivered, so the next line is read
    // normally. A closing quote on a later line gives a string that spans lines, as in kTokens.
    EXPECT_EQ(lx.all(), "T_IDENT_S(S1) =(=) STRING_TOKEN(\"abc) NEWLINE T_IDENT_K(k1)");
    EXPECT_NE(e.messages.find("unterminated string found on line 4 >>\"abc<<\n"),
              std::string::npos)
        << e.messages;
}

TEST(Lexer, UnknownCharactersGoToMessagesNotToStandardOutput)
{
    Engine e;
    ::testing::internal::CaptureStdout();
    // Created after the capture has started, so that output from its set-up would be noticed as
    // well.
    Lexer lx(e, "k1 $ k2");
    EXPECT_EQ(lx.all(), "T_IDENT_K(k1) T_IDENT_K(k2)");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(e.messages, "$");
}

TEST(Lexer, LongExtendedStringGrows)
{
    Engine e;
    std::string body(500, 'z');
    Lexer lx(e, "{{" + body + "}}");
    // The double braces are replaced by quotes in the lexeme, as for an ordinary string.
    EXPECT_EQ(lx.all(), "STRING_TOKEN(\"" + body + "\")");
}

// The grammar steers identifier typing through two engine fields.
TEST(Lexer, DeclarationAndHeaderStates)
{
    Engine e;
    // State -2 expects the name of the opcode being declared, so the leading "k" does not make it
    // a variable.
    e.q->udoDeclarationState = -2;
    Lexer name(e, "kname");
    EXPECT_EQ(name.all(), "T_IDENT(kname)");
    // State 0 reads output types. "kx" holds a letter that is no output type and falls back to
    // ordinary typing.
    e.q->udoDeclarationState = 0;
    Lexer outs(e, "aa kx 0");
    EXPECT_EQ(outs.all(), "UDO_ANS_TOKEN(aa) T_IDENT_K(kx) UDO_ANS_TOKEN(0)");
    // 278 is the number of UDO_ANS_TOKEN, 258 + 20 in kind_name().
    EXPECT_EQ(e.messages, "278\n");
    // State 1 reads input types, which allow more letters than outputs do. "ab" fails on its "b"
    // and becomes an a variable.
    e.q->udoDeclarationState = 1;
    Lexer ins(e, "ik aijkftKOPVopS0 ab 12");
    EXPECT_EQ(ins.all(), "UDO_ARGS_TOKEN(ik) UDO_ARGS_TOKEN(aijkftKOPVopS0) T_IDENT_A(ab) "
                         "UDO_ARGS_TOKEN(12)");
    // Has to be put back by hand: the state belongs to the engine and would carry over into the
    // next Lexer.
    e.q->udoDeclarationState = -1;
    Lexer header(e, "instr kick, 2\nkick");
    EXPECT_EQ(header.all(), "INSTR_TOKEN T_IDENT(kick) , INTEGER_TOKEN(2) NEWLINE T_IDENT(kick)");
    // Still raised, because lowering it is the parser's part. That is why the second kick, past
    // the header line, is also T_IDENT and not T_IDENT_K.
    EXPECT_EQ(e.q->instrumentHeaderFlag, 1);
}

TEST(Lexer, UdoTypeLists)
{
    // An empty list has no letter to refuse.
    EXPECT_EQ(isUDOAnsList(""), 1);
    EXPECT_EQ(isUDOAnsList("aikftSK0"), 1);
    // "i" is accepted above, so the "j" is what fails: it is an input type but no output type.
    EXPECT_EQ(isUDOAnsList("ij"), 0);
    EXPECT_EQ(isUDOArgList("aijkftKOPVopS0"), 1);
    EXPECT_EQ(isUDOArgList("w"), 0);
}

TEST(SymbolTable, HashOfSignedCharacters)
{
    EXPECT_EQ(symbol_hash("a"), 97u);
    // 1650 = 97 * 16 + 98: the first character is weighted by 16 before the second joins.
    EXPECT_EQ(symbol_hash("ab"), 1650u);
    EXPECT_EQ(symbol_hash("\xff"), 2303u);  // sign-extended to 0xffffffff
}

TEST(SymbolTable, OpcodesAndFunctions)
{
    Engine e;
    e.opcode("oscil", "a", "kkio");
    e.opcode("out", "", "a");
    // The variants of poly disagree, poly.a having an output and poly.k none; the name is expected
    // as T_OPCODE0.
    e.opcode("poly", "", "", 0, 0xffff);
    e.opcode("poly.a", "a", "a");
    e.opcode("poly.k", "", "k");
    e.opcode("frac", "i", "i");  // a function takes over silently
    e.opcode("abs", "", "i");    // ... but not from an opcode without outputs
    // int, ftlen, tb15, a and p were not registered here; they are built-in functions the table
    // holds anyway. A lone "a" would otherwise be typed as a variable.
    Lexer lx(e, "oscil out poly frac abs int ftlen tb15 a p");
    EXPECT_EQ(lx.all(), "T_OPCODE(oscil) T_OPCODE0(out) T_OPCODE0(poly) T_FUNCTION(frac) "
                        "T_FUNCTION(abs) T_FUNCTION(int) T_FUNCTION(ftlen) T_FUNCTION(tb15) "
                        "T_FUNCTION(a) T_FUNCTION(p)");
    // The numbers are the new and the old kind: 281 is T_FUNCTION and 273 is T_OPCODE0.
    EXPECT_NE(e.messages.find("Type confusion for abs (281,273), replacing"), std::string::npos)
        << e.messages;
    EXPECT_EQ(e.messages.find("Type confusion for frac"), std::string::npos);
    // Functions carry a value besides their kind, and it has to survive the lookup.
    EXPECT_EQ(lookup_token(e.q, "ftlen")->value, 1024);
    EXPECT_EQ(lookup_token(e.q, "int")->value, 0);
}

// Thousands of an orchestra's own opcodes, past the first chains: every
// name keeps its kind, those entered first as well.
TEST(SymbolTable, ManyNamesKeepTheirKinds)
{
    Engine e;
    e.opcode("oscil", "a", "kkio");
    init_symbtab(e.q);
    constexpr int kNames = 20000;
    // Kinds alternate, even numbers being T_OPCODE0, so a lookup that lands on a neighbouring name
    // is likely to show a wrong kind.
    for (int i = 0; i < kNames; i++)
        add_token(e.q, ("op" + std::to_string(i)).c_str(), i % 2 ? T_OPCODE : T_OPCODE0);
    EXPECT_EQ(lookup_token(e.q, "oscil")->type, T_OPCODE);
    EXPECT_EQ(lookup_token(e.q, "ftlen")->value, 1024);
    for (int i = 0; i < kNames; i++)
        ASSERT_EQ(lookup_token(e.q, ("op" + std::to_string(i)).c_str())->type,
                  i % 2 ? T_OPCODE : T_OPCODE0)
            << i;
    // A name that was never entered is still typed by its first letter, even with a full table.
    EXPECT_EQ(lookup_token(e.q, "kvalue")->type, T_IDENT_K);
    // A name entered again changes its kind in place, with the warning.
    add_token(e.q, "op4", T_OPCODE);
    // op4 was entered as T_OPCODE0, so this is a real change of kind.
    EXPECT_EQ(lookup_token(e.q, "op4")->type, T_OPCODE);
    EXPECT_NE(e.messages.find("Type confusion for op4"), std::string::npos);
}

TEST(SymbolTable, LookupGivesCopies)
{
    Engine e;
    e.opcode("oscil", "a", "kkio");
    init_symbtab(e.q);
    SyntaxToken *t = lookup_token(e.q, "oscil");
    // Both the kind and the text of the result are overwritten; the second lookup must show
    // neither change, so the lexeme has to be copied along with the token.
    t->type = T_IDENT;
    t->lexeme[0] = 'X';
    SyntaxToken *again = lookup_token(e.q, "oscil");
    EXPECT_EQ(again->type, T_OPCODE);
    EXPECT_STREQ(again->lexeme, "oscil");
    // A copy is cut loose from the table's chain, so a caller cannot walk from it into other
    // entries.
    EXPECT_EQ(again->next, nullptr);
    EXPECT_NE(again, t);
}

}  // namespace
