// String opcodes on hand-built blocks: results, the numbered string table,
// the formatter and the errors, reported under the opcode's name in the
// pass that runs it.
#include "opcodes/core/tests/ops_fixture.h"
#include "tests/support/orchestra_run.h"
#include "opcodes/core/strings.h"
#include "engine/core/engine.h"
#include "engine/score/score.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace opstest;

namespace {

// A block of an opcode named `name` whose inputs in `stringMask` are strings.
template <class S>
struct Op : Block<S> {
    // Bit n of stringMask marks input n, counted from 0, as a string, so 1 means the first input,
    // 2 the second and 3 both. An input left unmarked is taken as a pointer to a number.
    Op(const char *name, int outs, int ins, int stringMask = 0) : Block<S>(outs, ins)
    {
        this->stmt.st.text.inputStringMask = stringMask;
        this->stmt.st.text.opcodeName = const_cast<char *>(name);
    }
};

// A string variable of the engine's default size.
struct Var {
    // The 256 bytes include the terminator, so a longer initial text is cut to 255 characters by
    // snprintf.
    char s[256];
    explicit Var(const char *v = "") { std::snprintf(s, sizeof s, "%s", v); }
    // Fields that take either a string or a number are declared as MYFLT pointers. The cast only
    // fits the type; the statement's string mask tells the opcode which of the two it got.
    MYFLT *arg() { return reinterpret_cast<MYFLT *>(s); }
};

// Runs the routine as the init pass of a note would.
template <class S>
int init(Engine &e, const char *row, Op<S> &op)
{
    // The current opcode has to be set before the call, because errors take their "INIT: name:"
    // prefix from the running pass and its opcode.
    e.q->currentInitOpcode = &op.s.h;
    // The parameter hides the function of the same name, hence the qualified call.
    int r = opstest::row(row).initRoutine(e.q, op.data());
    e.q->currentInitOpcode = nullptr;
    return r;
}

// Runs the control-rate routine as a performance pass would.
template <class S>
int perf(Engine &e, const char *row, Op<S> &op)
{
    // Setting the performance opcode instead of the init one makes the same routine report its
    // errors with "PERF:".
    e.q->currentPerfOpcode = &op.s.h;
    int r = opstest::row(row).controlRoutine(e.q, op.data());
    e.q->currentPerfOpcode = nullptr;
    return r;
}

// Stores text in the numbered table by running the opcode itself. The init result is dropped, so
// callers judge by the engine's messages and errors.
void strset(Engine &e, MYFLT index, const char *text)
{
    Var v(text);
    Op<StrsetState> op("strset", 0, 2, 2);
    op.s.index = &index;
    op.s.str = v.s;
    init(e, "strset", op);
}

// Reads one table entry back through the opcode. The output starts as "junk", so an empty result
// proves that the opcode wrote it and did not just leave the variable alone.
std::string strget(Engine &e, MYFLT index)
{
    Var r("junk");
    Op<StrgetState> op("strget", 1, 1);
    op.s.r = r.s;
    op.s.index = &index;
    init(e, "strget", op);
    return r.s;
}

TEST(StringRows, RatesOfTheRows)
{
    EXPECT_STREQ("S", row("strcpy").outputTypes);
    EXPECT_STREQ("T", row("strcpy").inputTypes);
    for (const char *name : {"strcpy", "strcat", "strcmp", "strtod", "strtol", "strsub",
                             "strchar", "strlen", "strupper", "strlower", "strindex",
                             "strrindex"}) {
        // Each opcode has a twin row with a "k" suffix. Flag value 1 is init only and 3 is init
        // plus control rate, and the twin must run one and the same routine in both passes.
        std::string k = std::string(name) + "k";
        EXPECT_EQ(1, row(name).threadFlags) << name;
        EXPECT_EQ(3, row(k.c_str()).threadFlags) << k;
        EXPECT_EQ(row(k.c_str()).initRoutine, row(k.c_str()).controlRoutine) << k;
    }
    EXPECT_STREQ("SUN", row("sprintfk").inputTypes);
    EXPECT_STREQ("SkUN", row("printf").inputTypes);
}

TEST(StringTable, StoreGrowAndRead)
{
    Engine e;
    // The capacity seen here moves in steps of eight: index 5 makes the table 8 long, and index 20
    // makes it 24.
    strset(e, 5, "abc");
    EXPECT_EQ("abc", strget(e, 5));
    EXPECT_EQ(8, e.q->stringSetsMax);
    strset(e, 20, "far");
    EXPECT_EQ(24, e.q->stringSetsMax);
    EXPECT_EQ("abc", strget(e, 5)) << "growing keeps the entries";
    // Truncating would look at entry 19, which was not set, and give an empty string instead of
    // "far".
    EXPECT_EQ("far", strget(e, 19.5f)) << "strget rounds half away from zero";
    // Index 100 lies beyond the table and 6 is inside it but unset. Both read as an empty string
    // without an error.
    EXPECT_EQ("", strget(e, 100));
    EXPECT_EQ("", strget(e, 6));

    // The same text again is quiet; another one replaces it with warnings.
    strset(e, 5, "abc");
    EXPECT_EQ(std::string::npos, e.messages.find("conflict"));
    strset(e, 5, "xyz");
    EXPECT_EQ("xyz", strget(e, 5));
    // Replacing an entry goes to the messages only; the error list checked below stays empty.
    EXPECT_NE(std::string::npos, e.messages.find("strset index conflict at 5"));
    EXPECT_NE(std::string::npos, e.messages.find("previous value: 'abc', replaced with 'xyz'"));
    EXPECT_TRUE(e.errors.empty());

    // The event's own string.
    auto ev = std::make_unique<EventBlock>();
    char text[] = "take.wav";
    ev->stringArgument = text;
    // The engine only points at the event here, so the event must live until the pointer is
    // cleared below.
    e.q->currentEvent = ev.get();
    EXPECT_EQ("take.wav", strget(e, static_cast<MYFLT>(STRING_ARG_MARKER)));
    e.q->currentEvent = nullptr;

    // "abcd" needs five bytes with its terminator, one more than allowed. Storing it is accepted;
    // it is the read into a string variable that fails, and it leaves that variable empty.
    e.q->strVarMaxLen = 4;
    strset(e, 1, "abcd");
    EXPECT_EQ("", strget(e, 1));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("INIT: strget: buffer overflow", e.errors[0]);
}

TEST(StringTable, IllegalIndexesAndOptionTexts)
{
    Engine e;
    // A negative index does not come back as an opcode error: control leaves strset and the guard
    // turns that into a negative code. The lambda's 0 is reached only if strset returns normally.
    int r = quarel::apiGuard(e.q, [&] {
        strset(e, -1, "x");
        return 0;
    });
    EXPECT_LT(r, 0);
    EXPECT_NE(std::string::npos, e.messages.find("illegal strset index"));

    Engine o;
    strset_option(o.q, "5=abc");
    strset_option(o.q, "12=");
    // The text begins after the first equals sign, so a further one belongs to the value and the
    // entry becomes "a=b".
    strset_option(o.q, "3=a=b");
    EXPECT_EQ("abc", strget(o, 5));
    EXPECT_EQ("", strget(o, 12));
    // strget gives an empty string for an unset entry too, so only a look at the slot itself shows
    // that "12=" stored an empty text there.
    EXPECT_STREQ("", o.q->stringSets[12]);
    EXPECT_EQ("a=b", strget(o, 3));
    // These cover a non-numeric index, a missing equals sign, empty text, a missing index and a
    // number too large for 64 bits. Either of the two messages is accepted for each.
    for (const char *bad : {"x=1", "5abc", "", "=5", "99999999999999999999=x"}) {
        o.messages.clear();
        int rc = quarel::apiGuard(o.q, [&] {
            strset_option(o.q, bad);
            return 0;
        });
        EXPECT_LT(rc, 0) << bad;
        EXPECT_TRUE(o.messages.find("--strset: invalid format") != std::string::npos ||
                    o.messages.find("illegal strset index") != std::string::npos)
            << bad;
    }
}

TEST(Strings, CopyAndConcatenate)
{
    Engine e;
    Var out("junk"), src("hello");
    Op<StrUnaryState> cp("strcpy", 1, 1, 1);
    cp.s.r = out.s;
    cp.s.str = src.arg();
    EXPECT_EQ(0, init(e, "strcpy", cp));
    EXPECT_STREQ("hello", out.s);

    // A number names the event's string, a table string or "soundin.N".
    auto ev = std::make_unique<EventBlock>();
    // The quotes are part of the event's text, and strcpy must drop them.
    char text[] = "\"take.wav\"";
    ev->stringArgument = text;
    e.q->currentEvent = ev.get();
    MYFLT num = static_cast<MYFLT>(STRING_ARG_MARKER);
    // With a mask of 0 the input is read as a number. The block keeps the address of num, so
    // changing num is enough to choose another source on the next run.
    Op<StrUnaryState> cn("strcpy", 1, 1, 0);
    cn.s.r = out.s;
    cn.s.str = &num;
    init(e, "strcpy", cn);
    EXPECT_STREQ("take.wav", out.s);
    num = 7;
    // Entry 7 is still unset, so the name is made from the number. Once strset fills the entry,
    // the same input gives the table text instead.
    init(e, "strcpy", cn);
    EXPECT_STREQ("soundin.7", out.s);
    strset(e, 7, "seven");
    init(e, "strcpy", cn);
    EXPECT_STREQ("seven", out.s);

    Var a("ab"), b("cde");
    // The order of the cases matters. The second doubles "ab" in place to "abab", and the third
    // joins that to "cde" while writing over its own second input.
    struct Case {
        char *r, *x, *y;
        const char *want;
    } cases[] = {{out.s, a.s, b.s, "abcde"}, {a.s, a.s, a.s, "abab"}, {b.s, a.s, b.s, "ababcde"}};
    for (const Case &c : cases) {
        Op<StrcatState> op("strcat", 1, 2, 3);
        op.s.r = c.r;
        op.s.a = c.x;
        op.s.b = c.y;
        EXPECT_EQ(0, init(e, "strcat", op));
        EXPECT_STREQ(c.want, c.r);
    }
    EXPECT_TRUE(e.errors.empty());

    // Results that do not fit leave the output as it was.
    e.q->strVarMaxLen = 8;
    // Both results have eight characters and need nine bytes with the terminator, one more than
    // the limit of eight.
    Var x("abcd"), y("efgh"), z("12345678");
    Op<StrcatState> cat("strcatk", 1, 2, 3);
    std::snprintf(out.s, sizeof out.s, "kept");
    cat.s.r = out.s;
    cat.s.a = x.s;
    cat.s.b = y.s;
    // Running the k row as a performance pass gives the error its "PERF:" prefix, while the strcpy
    // below fails at init.
    EXPECT_NE(0, perf(e, "strcatk", cat));
    cp.s.str = z.arg();
    EXPECT_NE(0, init(e, "strcpy", cp));
    EXPECT_STREQ("kept", out.s);
    // The comparison also fixes the order of the errors and that there are no others.
    std::vector<std::string> want = {"PERF: strcatk: buffer overflow",
                                     "INIT: strcpy: buffer overflow"};
    EXPECT_EQ(want, e.errors);
}

TEST(Strings, CompareSearchMeasure)
{
    Engine e;
    // Positions count from 0 and a failed search gives -1. An empty search text matches at the
    // near end: 0 for strindex, the length 5 for strrindex on "hello". In "aab" the search for
    // "ab" must start again at position 1 after failing at 0.
    struct Pair {
        const char *row, *a, *b;
        MYFLT want;
    } pairs[] = {
        {"strcmp", "abc", "abd", -1}, {"strcmp", "b", "a", 1},      {"strcmp", "x", "x", 0},
        {"strindex", "hello", "l", 2}, {"strrindex", "hello", "l", 3}, {"strindex", "hello", "", 0},
        {"strrindex", "hello", "", 5}, {"strindex", "hello", "z", -1}, {"strindex", "aab", "ab", 1},
        {"strrindex", "abab", "ab", 2},
    };
    for (const Pair &p : pairs) {
        Var a(p.a), b(p.b);
        // No case expects -9, so a routine that fails to write its result is noticed.
        MYFLT r = -9;
        Op<StrPairState> op(p.row, 1, 2, 3);
        op.s.r = &r;
        op.s.a = a.s;
        op.s.b = b.s;
        init(e, p.row, op);
        EXPECT_EQ(p.want, r) << p.row << "(" << p.a << ", " << p.b << ")";
    }

    Var s("A");
    MYFLT r, pos = 0;
    Op<StrcharState> ch("strchar", 1, 2, 1);
    ch.s.r = &r;
    ch.s.str = s.s;
    ch.s.pos = &pos;
    init(e, "strchar", ch);
    EXPECT_EQ(65, r);
    // Position 1 is just past the only character of "A", which reads as 0 and is no error.
    pos = 1;
    init(e, "strchar", ch);
    EXPECT_EQ(0, r);
    // Where char is signed, the byte 0xe9 would come out as -23 unless it is read as unsigned.
    Var hi("\xe9t\xe9");
    ch.s.str = hi.s;
    pos = 0;
    init(e, "strchar", ch);
    EXPECT_EQ(0xe9, r) << "codes are 0..255";

    Op<StrNumberState> len("strlen", 1, 1, 1);
    len.s.r = &r;
    len.s.str = s.arg();
    init(e, "strlen", len);
    EXPECT_EQ(1, r);
}

TEST(Strings, SubstringsAndCase)
{
    Engine e;
    // The pair selects a half-open range, and a start above the end reads that range backwards: 3,
    // 1 covers positions 1 and 2 and gives "le". A negative bound stands for the length, so -3, 2
    // is 5, 2, the reversed "llo". An end beyond the text, such as 99, is cut to the length.
    struct Case {
        MYFLT start, end;
        const char *want;
    } cases[] = {{1, 3, "el"}, {3, 1, "le"}, {2, -1, "llo"}, {0, 99, "hello"},
                 {4, 4, ""},   {-3, 2, "oll"}};
    for (const Case &c : cases)
        for (bool inPlace : {false, true}) {
            // The variable is rebuilt for each run because the in-place form overwrites its
            // source. Reversed ranges matter most there, since reading and writing run in opposite
            // directions over the same bytes.
            Var s("hello"), out("junk");
            MYFLT a = c.start, b = c.end;
            Op<StrsubState> op("strsub", 1, 3, 1);
            op.s.r = inPlace ? s.s : out.s;
            op.s.str = s.s;
            op.s.start = &a;
            op.s.end = &b;
            EXPECT_EQ(0, init(e, "strsub", op));
            EXPECT_STREQ(c.want, op.s.r) << c.start << ", " << c.end << (inPlace ? " in place" : "");
        }

    Var mixed("MiXed 12"), out;
    Op<StrUnaryState> up("strupper", 1, 1, 1);
    up.s.r = out.s;
    up.s.str = mixed.arg();
    init(e, "strupper", up);
    EXPECT_STREQ("MIXED 12", out.s);
    // The second run reads and writes the same variable. The first wrote elsewhere, so the
    // mixed-case text is still there to convert.
    up.s.r = mixed.s;
    init(e, "strlower", up);
    EXPECT_STREQ("mixed 12", mixed.s);
    EXPECT_TRUE(e.errors.empty());
}

// Values for the formatter: numbers, or strings when given as text.
struct Value {
    // The implicit constructors let cases list plain values in braces. A literal 0 would fit both
    // the double and the pointer constructor and be ambiguous, so a zero has to be written as 0.0.
    MYFLT number = 0;
    std::string text;
    bool isString = false;
    Value(double v) : number(static_cast<MYFLT>(v)) {}
    Value(const char *s) : text(s), isString(true) {}
};

// Holds copies, because the engine and the buffers of a formatter run are gone when the helper
// returns.
struct Formatted {
    std::string out;
    std::vector<std::string> errors;
};

// Formats the values with a fresh engine, so the returned errors belong to this call alone. The
// two flags make the output variable double as the first value or as the format.
Formatted sprintf_of(const char *format, std::vector<Value> values, bool outputAsArg = false,
                     bool formatIsOutput = false)
{
    Engine e;
    Var out("junk");
    std::string fmt(format);
    // Both vectors get their full size here because the block stores pointers to their elements;
    // growing them later would leave those pointers dangling.
    std::vector<Var> strings(values.size());
    std::vector<MYFLT> numbers(values.size());
    // Bit 0 is the format, so value j has bit j + 1, which is 2 << j. For two numbers followed by
    // a string the mask is 1 | 8 = 9.
    int mask = 1;
    Op<SprintfState> op("sprintf", 1, static_cast<int>(1 + values.size()), 0);
    for (size_t j = 0; j < values.size(); j++) {
        if (values[j].isString) {
            std::snprintf(strings[j].s, sizeof strings[j].s, "%s", values[j].text.c_str());
            op.s.values[j] = strings[j].arg();
            mask |= 2 << j;
        } else {
            numbers[j] = values[j].number;
            op.s.values[j] = &numbers[j];
        }
    }
    // Only the pointer is swapped and the mask stays as built, so the first value must be given as
    // text when this flag is set.
    if (outputAsArg)
        op.s.values[0] = out.arg();
    if (formatIsOutput)
        std::snprintf(out.s, sizeof out.s, "%s", format);
    op.stmt.st.text.inputStringMask = mask;
    op.s.r = out.s;
    op.s.format = formatIsOutput ? out.s : fmt.data();
    init(e, "sprintf", op);
    return {out.s, e.errors};
}

TEST(Formatter, ResultsAndErrors)
{
    // The %d cases show halves rounded to the even neighbour: 2.5 prints as 2 and 3.5 as 4, where
    // truncation would print 3. The length modifier, the star and %n are refused, and so is a
    // mismatch between fields and values in number or type.
    struct Case {
        const char *format;
        std::vector<Value> values;
        const char *want;  // or the error after "INIT: sprintf: "
        bool error;
    } cases[] = {
        {"%5.2f|%d|%s", {3.14159, 2.5, "x"}, " 3.14|2|x", false},
        {"%x|%o|%c|%e|%-3d|", {255, 8, 65, 1.5, 3.5}, "ff|10|A|1.500000e+00|4  |", false},
        {"abc", {}, "abc", false},
        {"100%%", {}, "100%", false},
        {"%d%%%s", {1, "b"}, "1%b", false},
        {"%ld", {3}, "invalid format string", true},
        {"%*d", {3}, "invalid format string", true},
        {"%n", {3}, "invalid format string", true},
        {"%d %d", {1}, "insufficient arguments for format", true},
        {"%d", {1, 2}, "too many arguments for format", true},
        {"%s", {1}, "argument type inconsistent with format", true},
        {"%d", {"x"}, "argument type inconsistent with format", true},
        {"%300d", {1}, "buffer overflow", true},
    };
    for (const Case &c : cases) {
        Formatted f = sprintf_of(c.format, c.values);
        if (c.error) {
            EXPECT_EQ("", f.out) << c.format << ": an error leaves the output empty";
            // The assertion ends the test when the count is wrong, which keeps the access to the
            // first error below within the list.
            ASSERT_EQ(1u, f.errors.size()) << c.format;
            EXPECT_EQ(std::string("INIT: sprintf: ") + c.want, f.errors[0]);
        } else {
            EXPECT_EQ(c.want, f.out) << c.format;
            EXPECT_TRUE(f.errors.empty()) << c.format;
        }
    }
    Formatted self = sprintf_of("%s", {"x"}, true);
    ASSERT_EQ(1u, self.errors.size());
    EXPECT_EQ("INIT: sprintf: output argument may not be the same as any of the input args",
              self.errors[0]);
    EXPECT_EQ("v=3", sprintf_of("v=%d", {3}, false, true).out) << "the format may be the output";

    // The format travels in a std::string, not in a 256-byte variable, so all 2100 characters
    // reach the opcode.
    std::string longFormat(2100, 'a');
    EXPECT_EQ("INIT: sprintf: format string too long", sprintf_of(longFormat.c_str(), {}).errors.at(0));
}

// The formatter hands each field to the C formatter with its width and
// precision bounded: what fits comes out as the C formatter writes it, and
// a field longer than the room (256 here) is refused before it is built.
TEST(Formatter, BoundedFieldsPrintAsTheCFormatterDoes)
{
    // The limit counts the terminator: a width of 255 fills the room exactly and 256 is refused. A
    // huge precision can still fit, since %g drops trailing zeros, %s uses it only as an upper
    // bound and infinity ignores it.
    struct Case {
        const char *format;
        Value value;
    } fits[] = {
        {"%255d", 5},          {"%.255d", 5},           {"%-+08.3f", -2.5},  {"%00005d", 7},
        {"%.d", 0.0},          {"% #.0e", 1500},        {"%#.20g", 0.1},     {"%.900g", 1.4e-45},
        {"%.3000G", 3e38},     {"%.300f", INFINITY},    {"%+.999e", -INFINITY},
        {"%.999c", 65},        {"%.2000s", "abc"},      {"%5-3d", 1},        {"%1.2.3f", 1},
    };
    for (const Case &c : fits) {
        // The buffer is larger than the formatter's 256, so an expected text beyond that limit
        // would not be cut to look right.
        char want[300];
        // The conversion letter decides which type goes through the variable arguments, as the C
        // formatter reads an int for d and c but a double for the floating-point forms.
        char letter = c.format[std::strlen(c.format) - 1];
        if (c.value.isString)
            std::snprintf(want, sizeof want, c.format, c.value.text.c_str());
        else if (letter == 'd' || letter == 'c')
            std::snprintf(want, sizeof want, c.format, static_cast<int>(c.value.number));
        else
            std::snprintf(want, sizeof want, c.format, static_cast<double>(c.value.number));
        Formatted f = sprintf_of(c.format, {c.value});
        EXPECT_EQ(want, f.out) << c.format;
        EXPECT_TRUE(f.errors.empty()) << c.format;
    }
    // The # flag keeps the trailing zeros of %g, so 300 digits really are needed here, unlike in
    // the fitting %g cases above.
    for (const char *format : {"%256d", "%.256d", "%.256f", "%#.300g", "%-300s"}) {
        // A number given to %s would fail on its type before the length could be tested.
        Formatted f = format[std::strlen(format) - 1] == 's' ? sprintf_of(format, {"x"})
                                                             : sprintf_of(format, {5});
        EXPECT_EQ("", f.out) << format;
        EXPECT_EQ(std::vector<std::string>{"INIT: sprintf: buffer overflow"}, f.errors) << format;
    }
}

TEST(Formatter, RefusedStatements)
{
    Engine e;
    Var out("junk"), fmt("%f");
    MYFLT sig[4] = {1, 2, 3, 4};
    Op<SprintfState> op("sprintf", 1, 2, 1);
    // Bit 1 is the second input, the first value after the format.
    op.stmt.st.text.inputAudioMask = 2;
    op.s.r = out.s;
    op.s.format = fmt.s;
    op.s.values[0] = sig;
    init(e, "sprintf", op);
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("INIT: sprintf: a-rate argument not allowed", e.errors[0]);

    // The 32 inputs are the format and 31 values. This refusal leaves through the guard with a
    // negative code, unlike the a-rate one above, which is an ordinary init error.
    Op<SprintfState> many("sprintf", 1, 32, 1);
    many.s.r = out.s;
    many.s.format = fmt.s;
    int r = quarel::apiGuard(e.q, [&] { return init(e, "sprintf", many); });
    EXPECT_LT(r, 0);
    EXPECT_NE(std::string::npos, e.messages.find("sprintf: too many arguments"));
}

// Counts matches by moving on one character at a time, so overlapping ones count too: "aa" is
// found twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A trigger of 1 at init and then 1, 1, 0, 1: printf prints in the first
// and the fourth period, puts once at init.
TEST(Printing, Triggers)
{
    Engine e;
    Var fmt("v=%d;"), text("said");
    MYFLT trig = 1, v = 42, flag = 0;
    Op<PrintfState> pf("printf", 0, 3, 1);
    pf.s.format = fmt.s;
    pf.s.trigger = &trig;
    pf.s.values[0] = &v;
    Op<PutsState> ps("puts", 0, 3, 1);
    ps.s.str = text.s;
    // Both blocks point at the same trigger, so one assignment in the loop drives the two opcodes
    // together.
    ps.s.trigger = &trig;
    ps.s.noNewlineFlag = &flag;
    e.messages.clear();

    init(e, "printf", pf);
    init(e, "puts", ps);
    // printf stays silent at init even with a positive trigger; the text comes from puts alone.
    EXPECT_EQ("said\n", e.messages);
    std::vector<std::string> seen;
    for (MYFLT t : {1, 1, 0, 1}) {
        trig = t;
        e.messages.clear();
        perf(e, "printf", pf);
        perf(e, "puts", ps);
        seen.push_back(e.messages);
    }
    // The 0 in the third period arms printf again, so the next 1 prints. It does not arm puts,
    // which has already printed for a trigger of 1.
    std::vector<std::string> want = {"v=42;", "", "", "v=42;"};
    EXPECT_EQ(want, seen);

    e.messages.clear();
    Op<PrintfState> pi("printf_i", 0, 3, 1);
    pi.s.format = fmt.s;
    pi.s.trigger = &trig;
    pi.s.values[0] = &v;
    // printf_i prints in the init pass itself, but only for a positive trigger: nothing for 0,
    // once for 2.
    trig = 0;
    init(e, "printf_i", pi);
    trig = 2;
    init(e, "printf_i", pi);
    // A nonzero flag suppresses the newline that puts added in its first run.
    flag = 1;
    init(e, "puts", ps);
    EXPECT_EQ("v=42;said", e.messages);
    EXPECT_EQ(1u, count(e.messages, "v=42"));
    EXPECT_TRUE(e.errors.empty());
}

TEST(Conversions, StrtodAndStrtol)
{
    Engine e;
    // Leading blanks are skipped but trailing ones are an error, and a text of blanks alone counts
    // as empty. strtol takes the base from the prefix, so "010" is 8 and "09" fails on a digit
    // that is not octal. Results wrap at 32 bits: 4294967297 is 2^32 + 1 and gives 1.
    struct Case {
        const char *row, *text;
        MYFLT want;
        const char *error;
    } cases[] = {
        {"strtod", " 1.5", 1.5f, nullptr},  {"strtod", "\t-2e3", -2000, nullptr},
        {"strtod", "1.5 ", 0, "invalid format"}, {"strtod", "x", 0, "invalid format"},
        {"strtod", "  ", 0, "empty string"},   {"strtol", "0x1F", 31, nullptr},
        {"strtol", "010", 8, nullptr},         {"strtol", "-12", -12, nullptr},
        {"strtol", "0", 0, nullptr},           {"strtol", "+7", 7, nullptr},
        {"strtol", "09", 0, "invalid format"}, {"strtol", "0x", 0, "invalid format"},
        {"strtol", "-", 0, "invalid format"},  {"strtol", "12a", 0, "invalid format"},
        {"strtol", "4294967297", 1, nullptr},
    };
    for (const Case &c : cases) {
        e.errors.clear();
        Var s(c.text);
        MYFLT r = -99;
        Op<StrNumberState> op(c.row, 1, 1, 1);
        op.s.r = &r;
        op.s.str = s.arg();
        init(e, c.row, op);
        if (c.error) {
            // A failed conversion must leave the output untouched, so the preset -99 is still
            // there.
            EXPECT_EQ(-99, r) << c.text;
            ASSERT_EQ(1u, e.errors.size()) << c.text;
            EXPECT_EQ(std::string("INIT: ") + c.row + ": " + c.error, e.errors[0]);
        } else {
            EXPECT_EQ(c.want, r) << c.row << "(" << c.text << ")";
            EXPECT_TRUE(e.errors.empty()) << c.text;
        }
    }

    // A number names a table string or, as the marker, the event's string.
    e.errors.clear();
    strset(e, 2, "2.5");
    MYFLT index = 2, r = 0;
    Op<StrNumberState> op("strtodk", 1, 1, 0);
    op.s.r = &r;
    op.s.str = &index;
    perf(e, "strtodk", op);
    EXPECT_EQ(2.5f, r);
    // Entry 3 was not set, and an unset entry fails like an empty text.
    index = 3;
    perf(e, "strtodk", op);
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("PERF: strtodk: empty string", e.errors[0]);
    auto ev = std::make_unique<EventBlock>();
    char text[] = "0x10";
    ev->stringArgument = text;
    e.q->currentEvent = ev.get();
    index = static_cast<MYFLT>(STRING_ARG_MARKER);
    perf(e, "strtolk", op);
    EXPECT_EQ(16, r);
}

TEST(Getcfg, OptionCodes)
{
    Engine e;
    // Code 3 reports this name, which the init-only run below must hide although the option stays
    // set.
    e.q->options->outputName = const_cast<char *>("dac:2");
    e.q->options->soundOutput = 1;
    // Results are text even for numeric settings. The 255 for code 1 is the default 256-byte
    // string variable less its terminator.
    struct Case {
        MYFLT code;
        const char *want;
    } cases[] = {{1, "255"}, {2, ""}, {3, "dac:2"}, {4, "1"}, {5, "0"}, {6, "unknown"}, {7, "0"}};
    for (const Case &c : cases) {
        Var out("junk");
        MYFLT code = c.code;
        Op<GetcfgState> op("getcfg", 1, 1);
        op.s.r = out.s;
        op.s.code = &code;
        EXPECT_EQ(0, init(e, "getcfg", op)) << c.code;
        EXPECT_STREQ(c.want, out.s) << c.code;
    }
    e.q->initOnly = 1;
    Var out;
    MYFLT code = 3;
    Op<GetcfgState> op("getcfg", 1, 1);
    op.s.r = out.s;
    op.s.code = &code;
    init(e, "getcfg", op);
    EXPECT_STREQ("", out.s) << "an init-only run writes no sound";
    // The value is reported as given, 9.5, and this message carries no opcode name.
    code = 9.5f;
    EXPECT_NE(0, init(e, "getcfg", op));
    // "unknown" needs eight bytes, so a limit of four makes a valid code fail.
    e.q->strVarMaxLen = 4;
    code = 6;
    EXPECT_NE(0, init(e, "getcfg", op));
    std::vector<std::string> want = {"INIT: invalid option code: 9.5", "INIT: getcfg: buffer overflow"};
    EXPECT_EQ(want, e.errors);
}

TEST(StringOrchestra, StringsPerformAndErrorsAreLocated)
{
    // Runs the opcodes in a compiled orchestra, each feeding the next. S3 is 6 + 1 + 1 + 1 + 5 =
    // 14 characters long, strsub from 3 to 0 reverses its first three to "cba", and entry 3 comes
    // from the command-line option.
    orchestratest::Performance run(R"(
instr 1
 S1 = "abc"
 S2 strcat S1, "def"
 S3 sprintf "%s|%d|%5.2f", S2, 7, 3.14159
 puts S3, 1
 i1 strlen S3
 S4 strsub S3, 3, 0
 i2 strtol "0x1F"
 S5 strget 3
 printf_i "len %d %s hex %d %s\n", 1, i1, S4, i2, S5
 kc init 0
 kc = kc + 1
 S6 sprintfk "k%d", kc
 puts S6, kc
endin
instr 2
 S1 sprintf "%d %d", 1
 printf "performed %d\n", 1, 1
endin
)",
                                   "i1 0 0.03\ni2 0.1 0.01\n", {"--strset3=hello"});
    ASSERT_EQ(0, run.compileResult) << run.messages;
    EXPECT_EQ(1u, run.count("abcdef|7| 3.14\n")) << run.messages;
    EXPECT_EQ(1u, run.count("len 14 cba hex 31 hello\n")) << run.messages;
    // The trigger kc is 0 at init and then rises by one each period, so puts prints once in each
    // of the note's three periods.
    EXPECT_EQ(1u, run.count("k1\nk2\nk3\n")) << run.messages;
    EXPECT_EQ(1u, run.count("INIT ERROR in instr 2: sprintf: insufficient arguments for format"))
        << run.messages;
    // The init error in instr 2 keeps the note from performing, so its printf is not reached.
    EXPECT_EQ(0u, run.count("performed"));
}

}  // namespace
