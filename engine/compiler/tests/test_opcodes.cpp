// Test-only opcode rows: names and type letters as the main opcode table
// has them, routines left null. Flag words: 1 init, 2 control, 4 audio.
#include "engine/compiler/tests/test_opcodes.h"

namespace compiler_test {

namespace {

// Supplies the opcode rows the compiler tests run on and appends them to an engine's registry in
// one call. Compiler's constructor makes that call, so a test that builds a Compiler starts with
// these rows in place. The code under test reads names, type letters, sizes and flag words from
// them, while the routine pointers stay null. Row order matters too, since other code knows
// several of the first rows by index.
#define N24(c) c c c c c c c c c c c c c c c c c c c c c c c c
// Adjacent string literals join into one, so N16("N") is a single string of sixteen letters. The
// argument has to be a literal, as a variable would not join.
#define N16(c) c c c c c c c c c c c c c c c c
// Four runs of sixteen give 64 letters. The .xin256 row joins four of these into 256, as many as
// udo.cpp accepts in one declared list.
#define N64(c) N16(c) N16(c) N16(c) N16(c)

// Goes in the data size field, where ordinary rows have 64 or 0. The "tone" row carrying it has no
// type letters of its own; those are in "tone.k" and "tone.a".
constexpr uint16_t kPolyOut = 0xffff;
// Used the same way by "poly", with "poly.ii" and "poly.kk" as its typed rows.
constexpr uint16_t kPolyTwoIn = 0xfffc;

// The first seven rows must keep their places, so new ones belong after pset. Compiler::statements
// drops index 2 (endin) and prints index 5 ($label) as a label, and add_udo_definition refuses to
// redefine indexes 1 to 6 and takes 0 as "not found". Fields run name, data size, flag word,
// output letters, input letters: oscil makes an "a" from "kkio" with flags 5, init plus audio.
// Declarations copy the .userOpcode row, and without it they fail with -3.
const OpcodeEntry kRows[] = {
    {"", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"instr", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"endin", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"opcode", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"endop", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"$label", 64, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"pset", 0, 0, "", "m", nullptr, nullptr, nullptr, nullptr, 0},
    // assignments
    {"=.r", 64, 1, "r", "i", nullptr, nullptr, nullptr, nullptr, 0},
    {"=.i", 64, 1, N24("I"), "m", nullptr, nullptr, nullptr, nullptr, 0},
    {"=.k", 64, 3, N24("z"), "z", nullptr, nullptr, nullptr, nullptr, 0},
    {"=.a", 64, 5, "a", "x", nullptr, nullptr, nullptr, nullptr, 0},
    {"=.t", 64, 3, "t", "kk", nullptr, nullptr, nullptr, nullptr, 0},
    {"=.f", 64, 3, "f", "f", nullptr, nullptr, nullptr, nullptr, 0},
    {"upsamp", 64, 5, "a", "k", nullptr, nullptr, nullptr, nullptr, 0},
    {"strcpy", 64, 1, "S", "T", nullptr, nullptr, nullptr, nullptr, 0},
    // comparisons and logic: their rate follows the statement
    {">", 64, 0, "B", "kk", nullptr, nullptr, nullptr, nullptr, 0},
    {">=", 64, 0, "B", "kk", nullptr, nullptr, nullptr, nullptr, 0},
    {"<", 64, 0, "B", "kk", nullptr, nullptr, nullptr, nullptr, 0},
    {"<=", 64, 0, "B", "kk", nullptr, nullptr, nullptr, nullptr, 0},
    {"==", 64, 0, "B", "kk", nullptr, nullptr, nullptr, nullptr, 0},
    {"!=", 64, 0, "B", "kk", nullptr, nullptr, nullptr, nullptr, 0},
    {"&&", 64, 0, "B", "BB", nullptr, nullptr, nullptr, nullptr, 0},
    {"||", 64, 0, "B", "BB", nullptr, nullptr, nullptr, nullptr, 0},
    // selections
    {":i", 64, 1, "i", "bii", nullptr, nullptr, nullptr, nullptr, 0},
    {":k", 64, 2, "k", "Bkk", nullptr, nullptr, nullptr, nullptr, 0},
    {":a", 64, 4, "a", "Bxx", nullptr, nullptr, nullptr, nullptr, 0},
    // arithmetic
#define ARITH(stem)                                                        \
    {stem ".ii", 64, 1, "i", "ii", nullptr, nullptr, nullptr, nullptr, 0}, \
    {stem ".kk", 64, 2, "k", "kk", nullptr, nullptr, nullptr, nullptr, 0}, \
    {stem ".ka", 64, 4, "a", "ka", nullptr, nullptr, nullptr, nullptr, 0}, \
    {stem ".ak", 64, 4, "a", "ak", nullptr, nullptr, nullptr, nullptr, 0}, \
    {stem ".aa", 64, 4, "a", "aa", nullptr, nullptr, nullptr, nullptr, 0}
    ARITH("add"), ARITH("sub"), ARITH("mul"), ARITH("div"), ARITH("mod"),
    ARITH("and"), ARITH("or"), ARITH("xor"), ARITH("shl"), ARITH("shr"),
#undef ARITH
    {"pow.i", 64, 1, "i", "iip", nullptr, nullptr, nullptr, nullptr, 0},
    {"pow.k", 64, 2, "k", "kkp", nullptr, nullptr, nullptr, nullptr, 0},
    {"pow.a", 64, 4, "a", "akp", nullptr, nullptr, nullptr, nullptr, 0},
    {"not.i", 64, 1, "i", "i", nullptr, nullptr, nullptr, nullptr, 0},
    {"not.k", 64, 2, "k", "k", nullptr, nullptr, nullptr, nullptr, 0},
    {"not.a", 64, 4, "a", "a", nullptr, nullptr, nullptr, nullptr, 0},
    {"##tabref", 64, 3, "k", "tk", nullptr, nullptr, nullptr, nullptr, 0},
    {"##error", 64, 1, "i", "i", nullptr, nullptr, nullptr, nullptr, 0},
    // jumps
    {"goto", 64, 3, "", "l", nullptr, nullptr, nullptr, nullptr, 0},
    {"kgoto", 64, 2, "", "l", nullptr, nullptr, nullptr, nullptr, 0},
    {"igoto", 64, 1, "", "l", nullptr, nullptr, nullptr, nullptr, 0},
    {"cggoto", 64, 3, "", "Bl", nullptr, nullptr, nullptr, nullptr, 0},
    {"ckgoto", 64, 2, "", "Bl", nullptr, nullptr, nullptr, nullptr, 0},
    {"cigoto", 64, 1, "", "Bl", nullptr, nullptr, nullptr, nullptr, 0},
    {"cngoto", 64, 3, "", "Bl", nullptr, nullptr, nullptr, nullptr, 0},
    // function-style operators
    {"abs.i", 64, 1, "i", "i", nullptr, nullptr, nullptr, nullptr, 0},
    {"abs.k", 64, 2, "k", "k", nullptr, nullptr, nullptr, nullptr, 0},
    {"abs.a", 64, 4, "a", "a", nullptr, nullptr, nullptr, nullptr, 0},
    {"i.k", 64, 1, "i", "k", nullptr, nullptr, nullptr, nullptr, 0},
    // user-defined opcodes and vectors
    {".userOpcode", 64, 7, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"xin", 64, 1, N16("N"), "", nullptr, nullptr, nullptr, nullptr, 0},
    {".xin64", 64, 1, N64("N"), "", nullptr, nullptr, nullptr, nullptr, 0},
    {".xin256", 64, 1, N64("N") N64("N") N64("N") N64("N"), "", nullptr, nullptr, nullptr,
     nullptr, 0},
    {"xout", 64, 1, "", "N", nullptr, nullptr, nullptr, nullptr, 0},
    {"subinstr", 64, 5, "mmmmmmmm", "Tm", nullptr, nullptr, nullptr, nullptr, 0},
    {"#copytab", 64, 3, "t", "t", nullptr, nullptr, nullptr, nullptr, 0},
    // ordinary opcodes the tests call
    {"vector", 64, 1, "t", "i", nullptr, nullptr, nullptr, nullptr, 0},
    {"oscil", 64, 5, "a", "kkio", nullptr, nullptr, nullptr, nullptr, 0},
    {"linseg", 64, 3, "k", "iin", nullptr, nullptr, nullptr, nullptr, 0},
    {"out", 64, 4, "", "a", nullptr, nullptr, nullptr, nullptr, 0},
    {"spectrum", 64, 3, "w", "k", nullptr, nullptr, nullptr, nullptr, 0},
    {"opt3", 64, 1, "", "ioo", nullptr, nullptr, nullptr, nullptr, 0},
    {"optm", 64, 1, "", "im", nullptr, nullptr, nullptr, nullptr, 0},
    {"tone", kPolyOut, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"tone.k", 64, 2, "k", "kk", nullptr, nullptr, nullptr, nullptr, 0},
    {"tone.a", 64, 4, "a", "ak", nullptr, nullptr, nullptr, nullptr, 0},
    {"poly", kPolyTwoIn, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"poly.ii", 64, 1, "i", "ii", nullptr, nullptr, nullptr, nullptr, 0},
    {"poly.kk", 64, 2, "k", "kk", nullptr, nullptr, nullptr, nullptr, 0},
};

}  // namespace

// A row's position in kRows is its registry index only if nothing was registered before. With one
// row already there, endin would land at 3 and the code that looks for index 2 would miss it.
int register_test_opcodes(QUAREL *q)
{
    // The division counts the elements, so a row added to the table needs no other change. It
    // works because kRows is an array here and not a pointer.
    return quarelAppendOpcodes(q, kRows, static_cast<int>(sizeof kRows / sizeof kRows[0]));
}

}  // namespace compiler_test
