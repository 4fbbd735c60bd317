// invalue, outvalue and sensekey against recording host callbacks.
#include "opcodes/core/tests/ops_fixture.h"
#include "tests/support/orchestra_run.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace opstest;

// The two pointers follow the row's argument order. For invalue, a is the output and b the
// channel; for outvalue, a is the channel and b the value. Text travels through the same MYFLT
// pointers by cast.
struct ValueBlock {  // invalue.k / invalue.S / outvalue: two arguments, text
    OpcodeInstanceHeader h;
    MYFLT *a, *b;
    AuxChunk text;
};

// Serves both forms of sensekey; keyDown stays null when the statement has one output.
struct KeyBlock {
    OpcodeInstanceHeader h;
    MYFLT *key, *keyDown;
    int pending;
};

struct Call {
    std::string name;
    MYFLT value;
};
// Log shared by the recording callbacks. A test that counts entries must clear it before each
// case, or calls from the case before are counted too.
std::vector<Call> calls;

int input_k(QUAREL *, const char *name, MYFLT *value)
{
    calls.push_back({name, 0});
    *value = 440;
    return 0;
}

int input_s(QUAREL *, const char *name, MYFLT *value)
{
    calls.push_back({name, 0});
    // Writes six bytes with the terminator, so this callback belongs only with invalue.S, whose
    // output points at a text buffer.
    std::strcpy(reinterpret_cast<char *>(value), "hello");
    return 0;
}

int output(QUAREL *, const char *name, MYFLT value)
{
    calls.push_back({name, value});
    return 0;
}

TEST(Invalue, NoCallbackGivesZeroAndNamesAskedAreAsTyped)
{
    Engine e;
    // Starts nonzero so that the 0 expected below must have been written by the opcode.
    MYFLT out = 7;
    std::string freq = "freq";
    Block<ValueBlock> b(1, 1);
    // Bit n marks input n as text. The channel is input 0 although it sits in field b, because
    // outputs are not counted.
    b.stmt.st.text.inputStringMask = 1;
    b.s.a = &out;
    b.s.b = reinterpret_cast<MYFLT *>(freq.data());
    EXPECT_EQ(0, run(e.q, "invalue.k", 'i', b.data()));
    EXPECT_EQ(0, out);

    struct Case {
        const char *row;
        const char *name;  // null: the number
        const char *asked;
        // Used only when name is null. The default 3.4 is cut to 3, hence the channels "3" and
        // "$3".
        MYFLT number = 3.4f;
    } cases[] = {{"invalue.k", "freq", "freq"},
                 {"invalue.S", "title", "$title"},
                 {"invalue.k", nullptr, "3"},
                 {"invalue.S", nullptr, "$3"},
                 // Numbers beyond int name its ends; NaN names channel 0.
                 {"invalue.k", nullptr, "2147483647", 1e30f},
                 {"invalue.S", nullptr, "$-2147483648", -INFINITY},
                 {"invalue.k", nullptr, "0", NAN}};
    for (const Case &c : cases) {
        calls.clear();
        // "invalue." takes eight characters, so index 8 holds the k or S of the row.
        bool isS = c.row[8] == 'S';
        quarelSetInputValueCallback(e.q, isS ? input_s : input_k);
        Block<ValueBlock> v(1, 1);
        std::string name = c.name ? c.name : "";
        MYFLT number = c.number;
        v.stmt.st.text.inputStringMask = c.name ? 1 : 0;
        v.s.b = c.name ? reinterpret_cast<MYFLT *>(name.data()) : &number;
        // Filled with x so that the comparison with "hello" holds only if the terminator was
        // copied as well.
        std::vector<char> buf(256, 'x');
        MYFLT k = 0;
        v.s.a = isS ? reinterpret_cast<MYFLT *>(buf.data()) : &k;
        ASSERT_EQ(0, run(e.q, c.row, 'i', v.data())) << c.row;
        ASSERT_EQ(0, run(e.q, c.row, 'k', v.data())) << c.row;
        ASSERT_EQ(2u, calls.size()) << c.row;  // init runs one step
        EXPECT_EQ(c.asked, calls[1].name) << c.row;
        if (isS)
            EXPECT_STREQ("hello", buf.data());
        else
            EXPECT_EQ(440, k);
    }
}

TEST(Invalue, DollarNameIsAnInitError)
{
    Engine e;
    MYFLT out = 0;
    std::string name = "$x";
    Block<ValueBlock> b(1, 1);
    b.stmt.st.text.inputStringMask = 1;
    b.s.a = &out;
    b.s.b = reinterpret_cast<MYFLT *>(name.data());
    // The dollar sign marks a request for text: invalue.S with "title" asks for "$title". A k-rate
    // name starting with it would look like such a request, so init refuses it.
    EXPECT_NE(0, run(e.q, "invalue.k", 'i', b.data()));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("INIT: k-rate invalue ChannelName cannot start with $", e.errors[0]);
}

TEST(Outvalue, HostGetsNameAndValueOrNameWithStringAndSplit)
{
    Engine e;
    quarelSetOutputValueCallback(e.q, output);
    // A string value is sent inside the name, and the callback's value then tells where it begins.
    // "$label$" has 7 characters, so "abc" starts at index 7; a numeric channel gets no second
    // dollar sign, so in "$2x" the text starts at index 2. A numeric value leaves the name plain.
    struct Case {
        const char *name;   // null: the number 2
        const char *sval;   // null: the number 0.5
        const char *text;
        MYFLT value;
    } cases[] = {{"label", "abc", "$label$abc", 7},
                 {nullptr, "x", "$2x", 2},
                 {"amp", nullptr, "amp", 0.5f},
                 {nullptr, nullptr, "2", 0.5f}};
    for (const Case &c : cases) {
        calls.clear();
        Block<ValueBlock> v(0, 2);
        std::string name = c.name ? c.name : "", sval = c.sval ? c.sval : "";
        MYFLT two = 2, half = 0.5f;
        // Both arguments are inputs here, so bit 0 stands for the channel and bit 1 for the value.
        v.stmt.st.text.inputStringMask = (c.name ? 1 : 0) | (c.sval ? 2 : 0);
        v.s.a = c.name ? reinterpret_cast<MYFLT *>(name.data()) : &two;
        v.s.b = c.sval ? reinterpret_cast<MYFLT *>(sval.data()) : &half;
        ASSERT_EQ(0, run(e.q, "outvalue", 'i', v.data()));
        ASSERT_EQ(0, run(e.q, "outvalue", 'k', v.data()));
        ASSERT_EQ(2u, calls.size());
        for (const Call &k : calls) {  // the text is cut back between calls
            EXPECT_EQ(c.text, k.name);
            EXPECT_FLOAT_EQ(c.value, k.value);
        }
    }
}

// Runs sensekey for the given periods on a fresh block and returns the pair (key, key-down) of
// each. 'a' is pressed just before period pressAt; -1 matches no period, so nothing is pressed.
// Without the second output the pair's second half keeps its starting -5.
std::vector<std::pair<int, int>> keys(QUAREL *q, bool withKeyDown, int periods,
                                      int pressAt = 0)
{
    Block<KeyBlock> b(withKeyDown ? 2 : 1, 0);
    MYFLT key = 0, down = -5;
    b.s.key = &key;
    b.s.keyDown = withKeyDown ? &down : nullptr;
    std::vector<std::pair<int, int>> r;
    for (int i = 0; i < periods; i++) {
        if (i == pressAt)
            quarelKeyPress(q, 'a');
        EXPECT_EQ(0, run(q, "sensekey", 'k', b.data()));
        r.push_back({static_cast<int>(key), static_cast<int>(down)});
    }
    return r;
}

TEST(Sensekey, KeyPressWithAndWithoutKeyDown)
{
    Engine e;
    e.q->lastKey = 0;  // no standard-input reads
    auto single = keys(e.q, false, 2);
    // 'a' is 97. The press is reported for one period, then -1 says that no key is waiting.
    EXPECT_EQ(97, single[0].first);
    EXPECT_EQ(-1, single[1].first);
    // With the second output one press takes two periods, (97, 1) for down and (97, 0) for up,
    // before the key returns to -1.
    auto updown = keys(e.q, true, 3);
    EXPECT_EQ((std::pair<int, int>{97, 1}), updown[0]);
    EXPECT_EQ((std::pair<int, int>{97, 0}), updown[1]);
    EXPECT_EQ((std::pair<int, int>{-1, 0}), updown[2]);
    // A key read during the key-up period waits for the next one.
    Block<KeyBlock> b(2, 0);
    MYFLT key = 0, down = 0;
    b.s.key = &key;
    b.s.keyDown = &down;
    // 'b' is pressed before period 1, which is still needed for the release of 'a', so 98 first
    // appears in period 2.
    int expect[][2] = {{97, 1}, {97, 0}, {98, 1}, {98, 0}};
    for (int i = 0; i < 4; i++) {
        if (i < 2)
            quarelKeyPress(e.q, static_cast<char>('a' + i));
        run(e.q, "sensekey", 'k', b.data());
        EXPECT_EQ(expect[i][0], key) << i;
        EXPECT_EQ(expect[i][1], down) << i;
    }
}

// Supplies the key by writing an int through data, and checks that the request is of type 1.
int host_key(void *, void *data, unsigned int type)
{
    EXPECT_EQ(1u, type);
    *static_cast<int *>(data) = 65;
    return 0;
}

TEST(Sensekey, HostCallbackAnswers)
{
    Engine e;
    e.q->lastKey = 0;
    quarelSetCallback(e.q, host_key, nullptr, 3);
    // No key is pressed in this run, so 65 can come only from the callback.
    auto r = keys(e.q, true, 1, -1);
    EXPECT_EQ((std::pair<int, int>{65, 1}), r[0]);
}

TEST(HostValues, OrchestraCompilesEveryVariant)
{
    orchestratest::Performance p("instr 1\n"
                                 "kv invalue \"freq\"\n"
                                 "kn invalue 3\n"
                                 "Sv invalue \"title\"\n"
                                 "outvalue \"amp\", kv\n"
                                 "outvalue 2, \"x\"\n"
                                 "outvalue \"label\", Sv\n"
                                 "endin\n",
                                 "i1 0 0.05\n");
    EXPECT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("error")) << p.messages;
    // Compiling alone performs nothing; this shows that the k-rate side of the statements ran too.
    EXPECT_GT(p.periods, 0);
}

}  // namespace

namespace {

// Holds copies of the names, since they are compared after the engine is destroyed.
std::vector<std::string> asked;

// One callback answers both kinds of request, so it must look at the leading dollar sign to choose
// between text and number. A null name is logged as "(null)", because a std::string cannot be
// built from a null pointer, and gets the number.
int record_input(QUAREL *, const char *name, MYFLT *value)
{
    asked.push_back(name ? name : "(null)");
    if (name && name[0] == '$')
        std::strcpy(reinterpret_cast<char *>(value), "t");
    else
        *value = 440;
    return 0;
}

// Through the compiler: the opcode's name text reaches the host.
TEST(HostValues, CompiledInvalueAsksTheHostByName)
{
    asked.clear();
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, [](QUAREL *, int, const char *, va_list) {});
    quarelSetInputValueCallback(q, record_input);
    const char *argv[] = {"quarel", "-n", "-d"};
    std::string orc = std::string(orchestratest::kHeader) +
                      "instr 1\nkv invalue \"freq\"\nSv invalue \"title\"\nendin\n";
    ASSERT_EQ(0, quarelCompileFromStrings(q, orc.c_str(), "i1 0 0.01\n", 3,
                                          const_cast<char **>(argv)));
    // A nonzero return ends the performance, here at the end of the short score.
    while (quarelPerformKsmps(q) == 0) {
    }
    quarelDestroy(q);
    // Repeated periods may add more names, so only a minimum is checked; the first two follow the
    // order of the statements. The assertion also guards the indexing below.
    ASSERT_GE(asked.size(), 2u) << ::testing::PrintToString(asked);
    EXPECT_EQ("freq", asked[0]);
    EXPECT_EQ("$title", asked[1]);
}

}  // namespace
