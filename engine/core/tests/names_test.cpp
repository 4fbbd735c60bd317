/*
 * Checks how names and numeric arguments are turned into instrument numbers, opcode numbers and
 * file names, and how texts are pooled and hashed. A small engine wrapper collects the messages
 * and supplies dummy template pointers, so numbering can be tested without compiling an orchestra.
 * Named instruments first wait in a pending list and get their numbers in a separate pass, which
 * has to run before a lookup by name succeeds. Conversions that may end in a fatal report run
 * inside the API guard, which turns such a report into -1.
 */
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"
#include "engine/compiler/statement.h"
#include "engine/score/score.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// An instance with an instrument table and collected messages.
struct NamesEngine {
    QUAREL *q;
    std::string out;
    // The addresses of these integers stand in for template pointers. The tests compare the
    // pointers and do not look at what they point to.
    int fakeTemplates[500] = {};

    NamesEngine()
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, collect);
        // Instrument numbers index this table directly, so it needs one slot more than the highest
        // number. The slots start out null, which marks a number as unused.
        q->instrumentTemplates = static_cast<InstrumentTemplate **>(
            mcalloc(q, sizeof(InstrumentTemplate *) * (q->maxInstrumentNumber + 1)));
    }
    ~NamesEngine() { quarelDestroy(q); }
    static void collect(QUAREL *q, int, const char *format, va_list args)
    {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, format, args);
        // The host data is the NamesEngine itself, set when the engine was created, which is how
        // this static callback finds the string to append to.
        static_cast<NamesEngine *>(quarelGetHostData(q))->out += buf;
    }
    InstrumentTemplate *tmpl(int i) { return reinterpret_cast<InstrumentTemplate *>(&fakeTemplates[i]); }
    void define(int n) { q->instrumentTemplates[n] = tmpl(n); }
    // Runs a conversion the way an API entry would, so a fatal report ends it.
    template <class F>
    int guarded(F &&f)
    {
        return quarel::apiGuard(q, std::forward<F>(f));
    }
};

TEST(NamedInstruments, CheckName)
{
    for (const char *ok : {"_a1", "b", "Zed_9"})
        EXPECT_EQ(1, check_instr_name(ok)) << ok;
    // Rejected are the empty name, a leading digit, a character other than letter, digit or
    // underscore, and letters outside ASCII.
    for (const char *bad : {"", "1a", "a-b", "a b", "\xe9t\xe9"})
        EXPECT_EQ(0, check_instr_name(bad)) << bad;
}

TEST(NamedInstruments, NumbersFillGapsThenFollowHighest)
{
    NamesEngine e;
    e.define(1);
    e.define(3);
    EXPECT_EQ(1, named_instr_alloc(e.q, "x", e.tmpl(10), -1));
    EXPECT_EQ(1, named_instr_alloc(e.q, "y", e.tmpl(11), -2));
    EXPECT_EQ(1, named_instr_alloc(e.q, "z", e.tmpl(12), -1));
    // A name that is already waiting is refused, even with another template and another priority;
    // the first entry stays as it was.
    EXPECT_EQ(0, named_instr_alloc(e.q, "x", e.tmpl(13), -2));
    EXPECT_EQ(0, named_instr_find(e.q, "x"));  // not numbered yet

    // Numbers 1 and 3 are taken. The names with priority -1 go first and fill gaps: x gets 2 and z
    // gets 4. Then y with priority -2 follows the highest number in use and gets 5, although it
    // was added before z.
    named_instr_assign_numbers(e.q);
    EXPECT_EQ(2, named_instr_find(e.q, "x"));
    EXPECT_EQ(4, named_instr_find(e.q, "z"));
    EXPECT_EQ(5, named_instr_find(e.q, "y"));
    EXPECT_EQ(e.tmpl(10), e.q->instrumentTemplates[2]);
    EXPECT_EQ(e.tmpl(12), e.q->instrumentTemplates[4]);
    EXPECT_EQ(e.tmpl(11), e.q->instrumentTemplates[5]);
    EXPECT_EQ("instr x uses instrument number 2\n"
              "instr z uses instrument number 4\n"
              "instr y uses instrument number 5\n",
              e.out);
    EXPECT_EQ(0, named_instr_find(e.q, "nope"));

    // The pending list is used up; a second pass changes nothing.
    named_instr_assign_numbers(e.q);
    EXPECT_EQ(2, named_instr_find(e.q, "x"));
}

TEST(NamedInstruments, TemplateTableGrowsWhenFull)
{
    NamesEngine e;
    // Occupies the slots 1 to 200, so the next name finds no gap and the table has to grow before
    // number 201 can be stored.
    for (int i = 1; i <= 200; i++)
        e.define(i);
    ASSERT_EQ(1, named_instr_alloc(e.q, "late", e.tmpl(300), -1));
    // With message level 0 the "uses instrument number" notice is not printed, which the empty
    // output at the end of the test confirms.
    e.q->engineOptions.messageLevel = 0;
    named_instr_assign_numbers(e.q);
    EXPECT_EQ(400, e.q->maxInstrumentNumber);
    EXPECT_EQ(201, named_instr_find(e.q, "late"));
    EXPECT_EQ(e.tmpl(200), e.q->instrumentTemplates[200]);
    EXPECT_EQ(e.tmpl(300), e.q->instrumentTemplates[201]);
    // The slots gained by growing must be null, since a null slot is what marks a number as
    // unused.
    for (int i = 202; i <= 400; i++)
        ASSERT_EQ(nullptr, e.q->instrumentTemplates[i]) << i;
    EXPECT_EQ("", e.out);
}

// An instance keeps its instrument number in 16 bits: a name that would
// need a number past 32767 is a compile error and gets none.
TEST(NamedInstruments, NoNumberPastTheLast)
{
    struct Case {
        const char *what;
        int highestUsed;  // numbers 1 (or only this one, when !allUsed) in use
        bool allUsed;
        int priority;
        int expected;  // number of the first name; 0 refused
    };
    const Case cases[] = {
        {"after the highest", 32767, false, -2, 0},
        {"gaps filled first", 32767, false, -1, 1},
        {"no gap left", 32767, true, -1, 0},
        {"the last number", 32766, false, -2, 32767},
    };
    for (const Case &c : cases) {
        NamesEngine e;
        e.q->engineOptions.messageLevel = 0;
        // The table has room beyond 32767, so a refusal in this test comes from the limit on
        // numbers and not from a lack of slots.
        e.q->maxInstrumentNumber = 32800;
        e.q->instrumentTemplates = static_cast<InstrumentTemplate **>(
            mcalloc(e.q, sizeof(InstrumentTemplate *) * 32801));
        for (int n = c.allUsed ? 1 : c.highestUsed; n <= c.highestUsed; n++)
            e.q->instrumentTemplates[n] = e.tmpl(0);
        ASSERT_EQ(1, named_instr_alloc(e.q, "first", e.tmpl(1), c.priority));
        // The second name has priority -2 and goes after the highest number in use. That is 32767
        // by then in the four cases, so it would need 32768 and is refused even where a gap is
        // left.
        ASSERT_EQ(1, named_instr_alloc(e.q, "second", e.tmpl(2), -2));
        named_instr_assign_numbers(e.q);

        EXPECT_EQ(c.expected, named_instr_find(e.q, "first")) << c.what;
        EXPECT_EQ(0, named_instr_find(e.q, "second")) << c.what;
        for (int n = 32768; n <= e.q->maxInstrumentNumber; n++)
            ASSERT_EQ(nullptr, e.q->instrumentTemplates[n]) << c.what << " " << n;
        // Each refused name counts as one syntax error: one when the first name got a number, two
        // when both were refused.
        EXPECT_EQ(c.expected ? 1 : 2, e.q->syntaxErrorCount) << c.what;
        EXPECT_NE(std::string::npos, e.out.find("instr second: no instrument number left\n"))
            << c.what << "\n" << e.out;
        if (!c.expected)
            EXPECT_NE(std::string::npos, e.out.find("instr first: no instrument number left\n"))
                << c.what << "\n" << e.out;
    }
}

TEST(StringArgs, InstrumentNumbers)
{
    NamesEngine e;
    e.define(3);
    named_instr_alloc(e.q, "lead", e.tmpl(50), -1);
    named_instr_assign_numbers(e.q);
    e.out.clear();

    struct Case {
        float value;
        int expected;
        const char *message;
    };
    // The fraction is cut off, not rounded: 3.99 finds instrument 3 and 0.5 becomes 0. Zero,
    // negative, undefined and huge values are reported and give -1.
    const Case cases[] = {{3.0f, 3, nullptr},         {3.99f, 3, nullptr},
                          {0.5f, -1, "Cannot Find Instrument 0"},
                          {2.0f, -1, "Cannot Find Instrument 2"},
                          {201.0f, -1, "Cannot Find Instrument 201"},
                          {-3.0f, -1, "Cannot Find Instrument -3"},
                          {1e20f, -1, "Cannot Find Instrument"}};
    for (const Case &c : cases) {
        e.out.clear();
        float v = c.value;
        EXPECT_EQ(c.expected, e.guarded([&] { return strarg2insno(e.q, &v, 0); })) << c.value;
        if (c.message)
            EXPECT_NE(std::string::npos, e.out.find(c.message)) << e.out;
        else
            EXPECT_EQ("", e.out);
    }

    // With the last argument 1 the pointer is read as a string, with 0 as a number. "lead" was
    // given number 1, the first gap below instrument 3.
    EXPECT_EQ(1, e.guarded([&] { return strarg2insno(e.q, const_cast<char *>("lead"), 1); }));
    e.out.clear();
    EXPECT_EQ(-1, e.guarded([&] { return strarg2insno(e.q, const_cast<char *>("nope"), 1); }));
    EXPECT_NE(std::string::npos, e.out.find("INIT ERROR"));
    EXPECT_NE(std::string::npos, e.out.find("instr nope not found"));

    EXPECT_EQ(1, e.guarded([&] { return strarg2insno_p(e.q, const_cast<char *>("lead")); }));
    e.out.clear();
    // This variant takes names alone and reports an unknown one as a performance error, where
    // strarg2insno above reports an init error.
    EXPECT_EQ(-1, e.guarded([&] { return strarg2insno_p(e.q, const_cast<char *>("gone")); }));
    EXPECT_NE(std::string::npos, e.out.find("PERF ERROR"));
    EXPECT_NE(std::string::npos, e.out.find("instr gone not found"));
}

TEST(StringArgs, InstrumentOrUserOpcode)
{
    NamesEngine e;
    e.define(3);
    named_instr_alloc(e.q, "lead", e.tmpl(50), -1);
    named_instr_assign_numbers(e.q);
    UserOpcodeInfo older{}, newer{};
    older.name = const_cast<char *>("myop");
    older.instrumentNumber = 205;
    newer.name = const_cast<char *>("other");
    newer.instrumentNumber = 206;
    // Links the two opcode records with "other" in front, so finding "myop" means following the
    // list past its head.
    newer.next = &older;
    e.q->opcodeInfo = &newer;

    auto call = [&](const char *name, int force) {
        return e.guarded([&] { return strarg2opcno(e.q, const_cast<char *>(name), 1, force); });
    };
    EXPECT_EQ(1, call("lead", 0));
    EXPECT_EQ(205, call("myop", 0));
    EXPECT_EQ(206, call("other", 1));
    e.out.clear();
    // With force set, instrument names are not considered: "lead" resolves to 1 above but is an
    // error here, while opcode names resolve either way.
    EXPECT_EQ(-1, call("lead", 1));
    EXPECT_NE(std::string::npos, e.out.find("cannot find the specified instrument or opcode"));

    float three = 3.0f, nine = 9.0f;
    EXPECT_EQ(3, e.guarded([&] { return strarg2opcno(e.q, &three, 0, 0); }));
    e.out.clear();
    EXPECT_EQ(-1, e.guarded([&] { return strarg2opcno(e.q, &nine, 0, 0); }));
    EXPECT_NE(std::string::npos, e.out.find("Cannot Find Instrument 9"));
}

TEST(StringArgs, FileNames)
{
    NamesEngine e;
    char *sets[4] = {nullptr, nullptr, const_cast<char *>("set2.wav"), nullptr};
    e.q->stringSets = sets;
    e.q->stringSetsMax = 3;

    struct Case {
        float value;
        const char *expected;
    };
    // Numbers are rounded to the nearest integer, halves away from zero: 2.5 becomes 3 and -1.5
    // becomes -2. Only then is the string table consulted, so 2.4 becomes 2 and finds set2.wav. A
    // null entry, a negative number or one above the maximum of 3 gives base name plus number.
    const Case cases[] = {{2.5f, "soundin.3"}, {-1.5f, "soundin.-2"}, {7.0f, "soundin.7"},
                          {2.4f, "set2.wav"},  {1.0f, "soundin.1"},   {4.0f, "soundin.4"}};
    for (const Case &c : cases) {
        float v = c.value;
        EXPECT_STREQ(c.expected, strarg2name(e.q, nullptr, &v, "soundin.", 0)) << c.value;
    }
    EXPECT_STREQ("take.aif",
                 strarg2name(e.q, nullptr, const_cast<char *>("take.aif"), "soundin.", 1));

    char buf[64];
    float v = 12.0f;
    // A caller's buffer receives the name and is itself returned; with a null buffer, as above,
    // the function supplies the storage.
    EXPECT_EQ(buf, strarg2name(e.q, buf, &v, "fout.", 0));
    EXPECT_STREQ("fout.12", buf);

    // The marker stands for the event's string, quotes dropped.
    float marker = static_cast<float>(STRING_ARG_MARKER);
    struct {
        // A leading quote is dropped and the text then ends at the next quote, so "a"b" in quotes
        // gives just a. An event without a string gives an empty name, as does having no current
        // event.
        const char *eventString;
        const char *expected;
    } const events[] = {{"\"x.wav\"", "x.wav"}, {"plain.wav", "plain.wav"}, {"\"a\"b\"", "a"},
                        {nullptr, ""}};
    auto ev = std::make_unique<EventBlock>();
    for (const auto &c : events) {
        ev->stringArgument = const_cast<char *>(c.eventString);
        e.q->currentEvent = ev.get();
        EXPECT_STREQ(c.expected, strarg2name(e.q, nullptr, &marker, "soundin.", 0));
    }
    e.q->currentEvent = nullptr;
    EXPECT_STREQ("", strarg2name(e.q, nullptr, &marker, "soundin.", 0));
    // The string table is a local array of this test, so it is detached before the engine's
    // destructor runs.
    e.q->stringSets = nullptr;
}

TEST(StringPool, EqualTextsShareOneCopy)
{
    NamesEngine e;
    ASSERT_NE(nullptr, strsav_create(e.q));
    // A second create call returns the pool that exists instead of starting a new one, which would
    // lose the texts already shared.
    EXPECT_EQ(e.q->stringPool, strsav_create(e.q));

    std::vector<std::string> texts;
    std::vector<char *> pooled;
    // Enough texts for the buckets to double a few times on the way.
    for (int i = 0; i < 20000; i++)
        texts.push_back("name_" + std::to_string(i));
    for (const std::string &t : texts)
        pooled.push_back(strsav_string(e.q, t.c_str()));
    for (size_t i = 0; i < texts.size(); i++) {
        EXPECT_STREQ(texts[i].c_str(), pooled[i]);
        // Saving the same text again must return the very same pointer. It also shows that entries
        // saved early are still found after the buckets have doubled.
        EXPECT_EQ(pooled[i], strsav_string(e.q, texts[i].c_str()));
    }
    std::string copy = "name_7";
    EXPECT_NE(copy.c_str(), strsav_string(e.q, copy.c_str()));
}

TEST(StringPool, HitMovesToFrontOfItsChain)
{
    NamesEngine e;
    // Two texts of one bucket.
    std::string a = "k0", b;
    // Tries k1, k2 and so on until one has the same 8-bit hash as k0. There are at most 256 such
    // values, so a match turns up soon.
    for (int i = 1; b.empty(); i++) {
        std::string t = "k" + std::to_string(i);
        if (name_hash_8(t.c_str()) == name_hash_8(a.c_str()))
            b = t;
    }
    char *pa = strsav_string(e.q, a.c_str());
    char *pb = strsav_string(e.q, b.c_str());
    auto **buckets = static_cast<StringPoolEntry **>(e.q->stringPoolBuckets);
    unsigned h = name_hash_8(a.c_str());
    // A new text goes to the front of its chain, so b stands before a. The repeated save of a then
    // finds it and moves it to the front, with b right behind.
    EXPECT_EQ(pb, buckets[h]->text);
    EXPECT_EQ(pa, strsav_string(e.q, a.c_str()));
    EXPECT_EQ(pa, buckets[h]->text);
    EXPECT_EQ(pb, buckets[h]->next->text);
}

TEST(StringPool, LongTextsGetBlocksThatHoldThem)
{
    NamesEngine e;
    // Size of an entry: header, text and terminating zero, rounded up to the alignment. With a
    // header and an alignment of 8 bytes, for example, five characters need 14 bytes and take 16.
    auto entryLen = [](size_t n) {
        size_t a = alignof(StringPoolEntry);
        return (offsetof(StringPoolEntry, text) + n + 1 + a - 1) & ~(a - 1);
    };
    char *small = strsav_string(e.q, "small");
    std::string big(3000, 'b');
    char *pbig = strsav_string(e.q, big.c_str());
    auto *block = static_cast<StringPoolBlock *>(e.q->stringPool);
    // A text too long for the current block gets a new block with the size of its entry plus 2000.
    // That block becomes the head of the list, and its used count covers just this entry.
    EXPECT_EQ(static_cast<int>(entryLen(3000)) + 2000, block->size);
    EXPECT_EQ(static_cast<int>(entryLen(3000)), block->used);

    // Longer than a standard block but not fitting into the newest big one.
    std::string mid(2500, 'm');
    // 2500 characters do not fit into the 2000 bytes left in the big block, so this entry must not
    // be squeezed in there; the checks below compare used against size in each block.
    char *pmid = strsav_string(e.q, mid.c_str());
    block = static_cast<StringPoolBlock *>(e.q->stringPool);
    EXPECT_LE(block->used, block->size);
    EXPECT_GE(block->size, static_cast<int>(entryLen(2500)));
    EXPECT_EQ(big, pbig);
    EXPECT_EQ(mid, pmid);
    EXPECT_STREQ("small", small);
    for (StringPoolBlock *b = block; b; b = b->next)
        EXPECT_LE(b->used, b->size);
}

uint32_t mix(uint32_t h)
{
    // The factor is widened to 64 bits before multiplying; in 32 bits the upper half, which is
    // folded back in below, would be lost.
    uint64_t p = static_cast<uint64_t>(h) * 0xC2B0C3CCu;
    return static_cast<uint32_t>(p >> 32) ^ static_cast<uint32_t>(p);
}

TEST(StringHash32, MixesAfterEveryGroupAndPartialTail)
{
    const uint32_t abcd = 'a' | 'b' << 8 | 'c' << 16 | static_cast<uint32_t>('d') << 24;
    EXPECT_EQ(0u, quarel_str_hash_32(""));
    EXPECT_EQ(mix('a'), quarel_str_hash_32("a"));
    EXPECT_EQ(mix(abcd), quarel_str_hash_32("abcd"));
    // The first four bytes form one group with the first character in the lowest byte, and are
    // mixed. The leftover e is then xored in and mixed once more.
    EXPECT_EQ(mix(mix(abcd) ^ 'e'), quarel_str_hash_32("abcde"));
    EXPECT_EQ(mix(mix(abcd) ^ abcd), quarel_str_hash_32("abcdabcd"));
    // Bytes count as unsigned.
    EXPECT_EQ(mix(0xE9u), quarel_str_hash_32("\xe9"));
}

}  // namespace
