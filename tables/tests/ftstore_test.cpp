// The table store: numbering, sizes, replacement and deletion, the lookups,
// named GEN registration and the GEN error report.
#include "tables/tests/table_fixture.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <filesystem>
#include <memory>

namespace {

using StoreTest = TableEngine;

// Table number 0 means two things. As a score statement, hfgens mode 0, it is accepted without
// effect; from ftgen, mode 1, it asks for the first free number counting from 101.
TEST_F(StoreTest, TableZeroDoesNothingFromTheScoreAndNumbersAutomaticallyForFtgen)
{
    EXPECT_EQ(f({0, 0, 16, 10, 1}), 0);
    EXPECT_EQ(messages, "");
    // Either outcome is accepted: the store was not created at all, or it exists with an empty
    // table array.
    EXPECT_EQ(q->functionTables == nullptr || table_store(q)->maxTableNumber == 0, true);

    EventBlock *first = statement({0, 0, 16, 10, 1});
    FunctionTable *t = nullptr;
    ASSERT_EQ(hfgens(q, &t, first, 1), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->fno, 101);
    // The chosen number is also written back into p1 of the statement, so the caller can read it
    // there as well as in fno.
    EXPECT_EQ(first->p[1], 101.0f);
    ASSERT_EQ(hfgens(q, &t, statement({0, 0, 16, 10, 1}), 1), 0);
    EXPECT_EQ(t->fno, 102);
    // A negative p1 deletes. With 101 freed and 102 still held, the next automatic number must
    // fill the gap and be 101, not 103.
    ASSERT_EQ(f({-101, 0}), 0);
    EXPECT_TRUE(said("ftable 101 now deleted\n"));
    ASSERT_EQ(hfgens(q, &t, statement({0, 0, 16, 10, 1}), 1), 0);
    EXPECT_EQ(t->fno, 101);
}

// Length times 2^lobits is 2^24 for a power-of-two table: 1024 * 2^14 = 16777216. The low 14 bits
// of a phase are then the fraction, masked by lomask 16383 and scaled by lodiv 1/16384. A length
// that is no power of two has no such split, hence lenmask -1 and lobits 0.
TEST_F(StoreTest, SizeDecidesLengthGuardPointAndPhaseFields)
{
    struct Case {
        double size;
        int flen, lenmask, lobits, lomask;
        float lodiv;
        bool guardIsPointZero;
    };
    // The guard point copies point 0 only for the plain size 1024. With 1025 or a negative size
    // the curve runs on into it: partial 1.5 at 30 degrees starts at sin 30 = 0.5 and ends one and
    // a half cycles later at sin 570 = -0.5.
    const Case cases[] = {
        {1024, 1024, 1023, 14, 16383, 1.0f / 16384, true},
        {1025, 1024, 1023, 14, 16383, 1.0f / 16384, false},
        {-1024, 1024, 1023, 14, 16383, 1.0f / 16384, false},
        {-1000, 1000, -1, 0, 0, 1.0f, false},
    };
    for (const Case &c : cases) {
        // Each case rebuilds table 1. The first three share the length 1024, so the guard point
        // has to be rewritten each time rather than left from the case before.
        SCOPED_TRACE(c.size);
        // One partial with a phase offset: its extended guard point differs
        // from point 0.
        ASSERT_EQ(f({1, 0, c.size, 9, 1.5, 1, 30}), 0) << messages;
        FunctionTable *t = table(1);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->flen, c.flen);
        EXPECT_EQ(t->lenmask, c.lenmask);
        EXPECT_EQ(t->lobits, c.lobits);
        EXPECT_EQ(t->lomask, c.lomask);
        EXPECT_FLOAT_EQ(t->lodiv, c.lodiv);
        EXPECT_EQ(t->nchnls, 1);
        EXPECT_EQ(t->flenfrms, c.flen);
        EXPECT_EQ(t->fno, 1);
        if (c.guardIsPointZero)
            EXPECT_EQ(t->data[t->flen], t->data[0]);
        else
            EXPECT_NE(t->data[t->flen], t->data[0]);
    }
}

// 2^24 points use up the whole phase range, so lobits falls to 0 and no fraction bits remain.
TEST_F(StoreTest, LongestTableTakesTheOddSizeOnly)
{
    ASSERT_EQ(f({1, 0, 16777217, 7, 0}), 0);
    EXPECT_EQ(table(1)->flen, 16777216);
    EXPECT_EQ(table(1)->lobits, 0);
    EXPECT_EQ(f({2, 0, 16777218, 7, 0}), -1);
    EXPECT_TRUE(said("illegal table length"));
    EXPECT_EQ(table(2), nullptr);
}

// Statements are checked before the existing table of that number is touched, so a refused
// statement must leave table 3 at the same address. A statement that gets as far as a failing GEN
// routine has already taken the table over, and it is lost.
TEST_F(StoreTest, StatementErrorsLeaveTheStoreUnchanged)
{
    struct Case {
        std::vector<double> p;
        const char *string;
        const char *message;
    };
    // Order matters: the GEN 22 case destroys table 3 and has to stay last. GEN 61 is illegal here
    // because no named GEN is registered yet, and -61 shows that the range check ignores the sign.
    const Case cases[] = {
        {{3, 0, 1023, 10, 1}, nullptr, "illegal table length"},
        {{3, 0, 1, 10, 1}, nullptr, "illegal table length"},
        {{3, 0, 0, 10, 1}, nullptr, "deferred size for GENs 1, 23, 28 or 49 only"},
        {{3, 0, 16, 10}, nullptr, "insufficient gen arguments"},
        {{3, 0, 16, 0, 1}, nullptr, "illegal gen number"},
        {{3, 0, 16, 61, 1}, nullptr, "illegal gen number"},
        {{3, 0, 16, -61, 1}, nullptr, "illegal gen number"},
        {{3, 0, 16, STRING_ARG_MARKER, 1}, "nosuch", "Named gen \"nosuch\" not defined"},
        {{20000000, 0, 16, 10, 1}, nullptr, "illegal table number 20000000"},
        {{3, 0, 16, 22, 1}, nullptr, "unknown GEN number"},
    };
    ASSERT_EQ(f({3, 0, 16, 10, 1}), 0);
    FunctionTable *before = table(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        messages.clear();
        EXPECT_EQ(f(c.p, c.string), -1);
        EXPECT_TRUE(said(c.message)) << messages;
        // Only a failing GEN routine discards the table it was given.
        if (std::string(c.message) != "unknown GEN number")
            EXPECT_EQ(table(3), before);
    }
    EXPECT_EQ(table(3), nullptr);
    // Table number 20000000 was refused before the array grew; the array still has the one step of
    // a hundred made for table 3.
    EXPECT_LE(table_store(q)->maxTableNumber, 100);
}

TEST_F(StoreTest, ErrorReportNamesTheTableAndEchoesTheStatement)
{
    // The message gives the number without its sign, while the echo keeps -5. Fields past p2 were
    // not given: p3 prints as 0.00 and p4 is left out.
    EXPECT_EQ(f({-5, 0}), -1);
    EXPECT_EQ(messages, "ftable 5: ftable does not exist\nf -5     0.00     0.00  ...\n");

    messages.clear();
    EXPECT_EQ(f({7, 0, 1000, 10, 1}), -1);
    EXPECT_EQ(messages, "ftable 7: illegal table length\n"
                        "f  7     0.00  1000.00    10.00    1.00 ...\n");

    messages.clear();
    // Both markers resolve to the same string. In p4 it is echoed bare, as a GEN name; in p5 it is
    // echoed in quotes, as an argument.
    EXPECT_EQ(f({8, 2.5, 64, STRING_ARG_MARKER, STRING_ARG_MARKER}, "snd.wav"), -1);
    EXPECT_EQ(messages, "ftable 8: Named gen \"snd.wav\" not defined\n"
                        "f  8     2.50    64.00 snd.wav  \"snd.wav\" ...\n");
}

// A positive GEN number rescales the finished table to a peak of 1; a negative one skips that
// step. The last check shows that the two tables differ by that one factor alone.
TEST_F(StoreTest, NegativeGenNumberKeepsTheRawValues)
{
    ASSERT_EQ(f({1, 0, 64, 10, 1, 1}), 0);
    ASSERT_EQ(f({2, 0, 64, -10, 1, 1}), 0);
    float peak1 = 0, peak2 = 0;
    for (int i = 0; i <= 64; i++) {
        peak1 = std::fmax(peak1, std::fabs(table(1)->data[i]));
        peak2 = std::fmax(peak2, std::fabs(table(2)->data[i]));
    }
    EXPECT_FLOAT_EQ(peak1, 1.0f);
    EXPECT_GT(peak2, 1.7f);  // sin x + sin 2x peaks near 1.76
    EXPECT_FLOAT_EQ(table(1)->data[5], table(2)->data[5] / peak2);
}

TEST_F(StoreTest, ReplacingKeepsTheBlockOfTheSameLengthOnly)
{
    ASSERT_EQ(f({4, 0, 256, 10, 1}), 0);
    FunctionTable *t = table(4);
    messages.clear();
    ASSERT_EQ(f({4, 0, 256, 10, 0, 1}), 0);
    // The same address proves that the block was refilled in place, so no relocation warning is
    // due.
    EXPECT_EQ(table(4), t);
    EXPECT_TRUE(said("WARNING: replacing previous ftable 4"));
    EXPECT_FALSE(said("relocating"));

    // While a note plays, a new length warns that the block moves.
    InstrumentInstance anchor{}, note{};
    // A non-null nxtact on the active anchor is what makes the store believe that a note is
    // playing.
    anchor.nxtact = &note;
    q->activeAnchor = &anchor;
    messages.clear();
    ASSERT_EQ(f({4, 0, 512, 10, 1}), 0);
    EXPECT_EQ(table(4)->flen, 512);
    EXPECT_TRUE(said("ftable 4 relocating due to size change\n"
                     "         currently active instruments may find this disturbing"))
        << messages;
    // The notes that looked the old table up go on reading it, deleted
    // tables too, until no note plays.
    const float sample = t->data[64];
    // Fetched before the deletion, because afterwards table(4) no longer finds the block.
    FunctionTable *larger = table(4);
    ASSERT_EQ(f({-4, 0}), 0);
    EXPECT_EQ(t->flen, 256);
    EXPECT_EQ(t->data[64], sample);
    EXPECT_EQ(larger->flen, 512);
    TableStore *st = table_store(q);
    // Two blocks wait here: the 256-point one replaced by a new length and the 512-point one
    // deleted by number. Both count with their full block size.
    EXPECT_EQ(st->retiredBytes, quarel::table_block_size(256) + quarel::table_block_size(512));
    q->activeAnchor = nullptr;
    // The first statement that finds no note playing frees the whole retired list. From here on t
    // and larger point at released memory and must not be read.
    ASSERT_EQ(f({5, 0, 16, 10, 1}), 0);
    EXPECT_EQ(st->retired, nullptr);
    EXPECT_EQ(st->retiredBytes, 0u);
}

TEST_F(StoreTest, RetiredTablesPastTheLimitGoOldestFirst)
{
    InstrumentInstance anchor{}, note{};
    anchor.nxtact = &note;
    q->activeAnchor = &anchor;
    TableStore *st = table_store(q);
    // The limit fits the first two blocks exactly. Building 2048 retires 1024, building 4096
    // retires 2048, and the total then equals the limit, so both stay. Building 8192 retires 4096,
    // which pushes the total over.
    st->retiredLimit = quarel::table_block_size(1024) + quarel::table_block_size(2048);
    for (int size : {1024, 2048, 4096, 8192})
        ASSERT_EQ(f({6, 0, static_cast<double>(size), 10, 1}), 0);
    // When 8192 came, 1024 and then 2048 went; the newest stays even past
    // the limit.
    ASSERT_NE(st->retired, nullptr);
    EXPECT_EQ(st->retired->table->flen, 4096);
    EXPECT_EQ(st->retired->next, nullptr);
    EXPECT_EQ(st->retiredBytes, quarel::table_block_size(4096));
    // The anchor and the note are local variables, so the engine has to let go of them before they
    // leave scope.
    q->activeAnchor = nullptr;
}

TEST_F(StoreTest, ArrayGrowsInStepsOfAHundred)
{
    ASSERT_EQ(f({5, 0, 16, 10, 1}), 0);
    EXPECT_EQ(table_store(q)->maxTableNumber, 100);
    ASSERT_EQ(f({250, 0, 16, 10, 1}), 0);
    // The array size is rounded up to the next hundred: 5 gives 100 and 250 gives 300. Table 5,
    // stored before the growth, must still be found after it.
    EXPECT_EQ(table_store(q)->maxTableNumber, 300);
    EXPECT_NE(table(5), nullptr);
    EXPECT_NE(table(250), nullptr);
}

TEST_F(StoreTest, AllocAndDeleteByNumber)
{
    // The lowest table number is 1, and lengths run from 1 to 16777216 (2^24); values just outside
    // are refused with -1.
    EXPECT_EQ(quarelFTAlloc(q, 0, 16), -1);
    EXPECT_EQ(quarelFTAlloc(q, 1, 0), -1);
    EXPECT_EQ(quarelFTAlloc(q, 1, 16777217), -1);

    ASSERT_EQ(quarelFTAlloc(q, 9, 1024), 0);
    FunctionTable *t = table(9);
    EXPECT_EQ(t->lenmask, 1023);
    EXPECT_EQ(t->lobits, 14);
    EXPECT_EQ(t->lomask, 16383);
    EXPECT_FLOAT_EQ(t->lodiv, 1.0f / 16384);
    t->data[3] = 0.25f;
    // A marker in the header. It must vanish when the same length is allocated again, while the
    // marker in data[3] survives.
    t->cvtbas = 7;
    ASSERT_EQ(quarelFTAlloc(q, 9, 1024), 0);
    EXPECT_EQ(table(9), t);
    EXPECT_EQ(t->data[3], 0.25f);  // same length: data kept, header cleared
    EXPECT_EQ(t->cvtbas, 0.0f);

    ASSERT_EQ(quarelFTAlloc(q, 9, 1000), 0);
    t = table(9);
    EXPECT_EQ(t->flen, 1000);
    // An f statement of size -1000 sets lenmask to -1, but quarelFTAlloc leaves 0 here. That is
    // why quarelFTFind answers with the deferred-size message, although the table has 1000 points.
    EXPECT_EQ(t->lenmask, 0);
    MYFLT number = 9;
    EXPECT_EQ(quarelFTFind(q, &number), nullptr);
    ASSERT_EQ(initErrors.size(), 1u);
    EXPECT_EQ(initErrors[0], "deferred-size ftable 9.000000 illegal here");
    MYFLT *data = nullptr;
    EXPECT_EQ(quarelGetTable(q, &data, 9), 1000);
    EXPECT_EQ(data, t->data);

    EXPECT_EQ(quarelFTDelete(q, 9), 0);
    EXPECT_EQ(quarelFTDelete(q, 9), -1);
    EXPECT_EQ(quarelFTDelete(q, 0), -1);
    EXPECT_EQ(quarelFTDelete(q, 100000), -1);
    // data still holds the address from the successful call, so the null below shows that a
    // failing call clears the caller's pointer.
    EXPECT_EQ(quarelGetTable(q, &data, 9), -1);
    EXPECT_EQ(data, nullptr);
}

// quarelFTFind wants a power-of-two length, while quarelFTFindP and quarelFTnp2Find also take the
// 1000-point table. Errors differ in route: quarelFTFindP reports as a performance error, the
// other two as init errors.
TEST_F(StoreTest, LookupsAcceptWhatTheirCallersCanUse)
{
    ASSERT_EQ(f({1, 0, 1024, 10, 1}), 0);
    ASSERT_EQ(f({2, 0, -1000, 10, 1}), 0);
    MYFLT one = 1.9f, two = 2, seven = 7, minus = -1;

    EXPECT_EQ(quarelFTFind(q, &one), table(1));  // truncated to 1
    EXPECT_EQ(quarelFTFindP(q, &one), table(1));
    EXPECT_EQ(quarelFTnp2Find(q, &one), table(1));

    EXPECT_EQ(quarelFTFind(q, &two), nullptr);
    EXPECT_EQ(quarelFTFindP(q, &two), table(2));
    EXPECT_EQ(quarelFTnp2Find(q, &two), table(2));

    EXPECT_EQ(quarelFTFind(q, &seven), nullptr);
    EXPECT_EQ(quarelFTnp2Find(q, &minus), nullptr);
    EXPECT_EQ(quarelFTFindP(q, &seven), nullptr);
    const std::vector<std::string> init = {"illegal table length 1000 in table 2.000000",
                                           "Invalid ftable no. 7.000000",
                                           "Invalid ftable no. -1.000000"};
    EXPECT_EQ(initErrors, init);
    EXPECT_EQ(perfErrors, std::vector<std::string>{"Invalid ftable no. 7.000000"});
}

// Only a table made deferred is loaded on first use: one of no points is
// refused by every lookup, and no file is looked for.
TEST_F(StoreTest, LookupsLoadOnlyTablesMadeDeferred)
{
    auto ctx = std::make_unique<GenCallContext>();
    ctx->engine = q;
    ctx->tableNumber = 3;
    // No length is set in the context, so table 3 exists with a header but no points, which looks
    // much like a table awaiting its file.
    ASSERT_NE(ft_alloc(ctx.get()), nullptr);
    MYFLT three = 3;
    EXPECT_EQ(quarelFTnp2Find(q, &three), nullptr);
    EXPECT_EQ(quarelFTFind(q, &three), nullptr);
    EXPECT_EQ(quarelFTFindP(q, &three), nullptr);
    MYFLT *data = nullptr;
    EXPECT_EQ(quarelGetTable(q, &data, 3), -1);
    EXPECT_EQ(data, nullptr);
    const std::vector<std::string> init = {"ftable 3.000000 has no points",
                                           "deferred-size ftable 3.000000 illegal here"};
    EXPECT_EQ(initErrors, init);
    EXPECT_EQ(perfErrors.size(), 1u);
    EXPECT_EQ(messages.find("Deferred load"), std::string::npos) << messages;

    // The mark goes with the table: a later one of that number is plain.
    quarel::mark_deferred_load(q, 3);
    ASSERT_EQ(f({3, 0, 16, 10, 1}), 0);
    EXPECT_EQ(quarelFTnp2Find(q, &three), table(3));
    EXPECT_EQ(messages.find("Deferred load"), std::string::npos) << messages;
}

int first_routine(GenCallContext *, FunctionTable *) { return 0; }
// A non-zero return means failure. The two routines differ in their result so that a test can tell
// which one was called.
int second_routine(GenCallContext *, FunctionTable *) { return 1; }

// Named GENs are numbered from 61. Registering a known name again returns its old number and keeps
// the old routine. genCount is one past the highest number, so two names give 63.
TEST_F(StoreTest, NamedGensTakeTheNextNumbersAndKeepTheirFirstRoutine)
{
    EXPECT_EQ(allocgen(q, "mine", first_routine), 61);
    EXPECT_EQ(allocgen(q, "other", second_routine), 62);
    EXPECT_EQ(allocgen(q, "mine", second_routine), 61);
    EXPECT_EQ(table_store(q)->genCount, 63);
    EXPECT_EQ(table_store(q)->genRoutines[61], first_routine);
    // New names go to the head of the list, so the latest registration comes first.
    EXPECT_STREQ(q->namedGens->name, "other");

    // Numbered GENs still work after the dispatch table was extended.
    ASSERT_EQ(f({1, 0, 16, 10, 1}), 0);
    ASSERT_EQ(f({2, 0, 16, STRING_ARG_MARKER, 0}, "mine"), 0);
    EXPECT_EQ(f({3, 0, 16, 62, 0}), -1);  // the routine's failure discards the table
    EXPECT_EQ(table(3), nullptr);
}

TEST_F(StoreTest, PreCompilationRegistersTheBuiltInNamedGens)
{
    std::filesystem::path empty = std::filesystem::temp_directory_path() / "quarel-tables-noplugins";
    std::filesystem::create_directories(empty);
    // An empty plugin directory keeps GENs from installed plugins out of the list, which would
    // otherwise shift the numbers expected below.
    quarelSetGlobalEnv("OPCODEDIR", empty.c_str());
    ASSERT_EQ(quarelPreCompile(q), 0);
    quarelSetGlobalEnv("OPCODEDIR", nullptr);
    std::vector<std::pair<std::string, int>> seen;
    for (NamedGen *g = q->namedGens; g; g = g->next)
        seen.emplace_back(g->name, g->genNumber);
    // Newest first, so the numbers run downwards; 65 is then the first illegal one.
    const std::vector<std::pair<std::string, int>> expected = {
        {"wave", 64}, {"sone", 63}, {"exp", 62}, {"tanh", 61}};
    EXPECT_EQ(seen, expected);
    messages.clear();
    EXPECT_EQ(f({1, 0, 16, 65, 1}), -1);
    EXPECT_TRUE(said("illegal gen number"));
    // Size 17 gives 16 points and an extended guard point, so point 16 holds the end of the range,
    // tanh 1. The last argument keeps the raw values; rescaling would have made it 1.
    EXPECT_EQ(f({1, 0, 17, 61, -1, 1, 1}), 0);  // by number, as ftgen passes it
    EXPECT_FLOAT_EQ(table(1)->data[16], std::tanh(1.0f));
}

// A table number too large for an int is held at 2^30 = 1073741824, which is what the message
// prints. NaN and huge GEN numbers must fail the range check before they can index the dispatch
// table, also when the statement is long enough to need extended arguments.
TEST_F(StoreTest, LongStatementsWithExtremeNumbersAreRefused)
{
    struct Case {
        double table, gen;
        const char *message;
    };
    const Case cases[] = {
        {1e30, -2, "illegal table number 1073741824"},
        {1, NAN, "illegal gen number"},
        {1, -1e30, "illegal gen number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<double> p = {c.table, 0, 4096, c.gen};
        p.resize(2500, 1);
        messages.clear();
        EXPECT_EQ(f(p), -1);
        EXPECT_TRUE(said(c.message)) << messages;
    }
}

// Arguments start at p5, so point i comes from p(i + 5). The checks sit on both sides of the seam
// between p1998 and p1999, where an offset error of one would show.
TEST_F(StoreTest, ExtendedArgumentsReachTheGenThroughTheOverflowArray)
{
    const int values = 2500;
    std::vector<double> p = {1, 0, 4096, -2};
    for (int i = 0; i < values; i++)
        p.push_back(i + 1);
    ASSERT_EQ(f(p), 0) << messages;
    EXPECT_TRUE(said("WARNING: using extended arguments\n"));
    FunctionTable *t = table(1);
    EXPECT_EQ(t->data[0], 1.0f);
    EXPECT_EQ(t->data[1993], 1994.0f);  // p1998
    EXPECT_EQ(t->data[1994], 1995.0f);  // p1999, the first overflow element
    EXPECT_EQ(t->data[values - 1], static_cast<float>(values));
    EXPECT_EQ(t->data[values], 0.0f);
}

TEST_F(StoreTest, ScoreStatementsBuildReplaceAndDeleteTables)
{
    std::filesystem::path empty = std::filesystem::temp_directory_path() / "quarel-tables-noplugins";
    std::filesystem::create_directories(empty);
    quarelSetGlobalEnv("OPCODEDIR", empty.c_str());
    // Registers the built-in named GENs; without it "exp" in the score could not be resolved.
    ASSERT_EQ(quarelPreCompile(q), 0);
    quarelSetGlobalEnv("OPCODEDIR", nullptr);
    ScoreState *st = score_state(q);
    st->scoreText = corfile_create_r("f 1 0 16 10 1\n"
                                     "f 2 0 33 \"exp\" 0 1 1\n"
                                     "f 1 1 16 -7 0 16 1\n"
                                     "f -2 2\n"
                                     "e\n");
    scsortstr(q);
    auto *e = static_cast<EventBlock *>(std::calloc(1, sizeof(EventBlock)));
    events.push_back(e);
    FunctionTable *t = nullptr;
    int fStatements = 0;
    FunctionTable *exp2 = nullptr;
    // One event block is reused for each statement, so whatever is needed from it must be taken
    // before the next read.
    while (rdscor(q, e)) {
        if (e->opcode != 'f')
            continue;
        fStatements++;
        EXPECT_EQ(hfgens(q, &t, e, 0), 0) << messages;
        // Table 2 has to be examined inside the loop, because the fourth statement deletes it.
        if (fStatements == 2) {
            exp2 = t;
            ASSERT_NE(exp2, nullptr);
            EXPECT_FLOAT_EQ(exp2->data[32], std::exp(1.0f));  // p7 kept the raw values
        }
    }
    // Guards against a loop that read nothing, in which case the checks inside it would pass
    // unseen.
    EXPECT_EQ(fStatements, 4);
    ASSERT_NE(table(1), nullptr);
    // Halfway along a line from 0 to 1 over 16 points is 0.5; the sine it replaced is 0 there.
    EXPECT_FLOAT_EQ(table(1)->data[8], 0.5f);  // the line replaced the sine
    EXPECT_EQ(table(2), nullptr);
}

}  // namespace
