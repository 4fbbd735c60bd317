// Configuration variables: creation checks, limits, setting and parsing,
// listing and deletion.
#include "engine/core/cfgvar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Checks the engine's table of named configuration variables, each of which ties a name, type and
// limits to storage owned by the caller. Every test starts from an emptied table, creates
// variables over its own locals, then parses, sets, lists or deletes them, looking at both the
// returned code and the storage. A refused value must leave the storage as it was. The locals are
// gone by the time TearDown destroys the engine, so the tests rely on destruction not touching
// variable storage.
class CfgVarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        q = quarelCreate(nullptr);
        ASSERT_NE(q, nullptr);
        // A fresh instance has only what pre-compilation would add.
        quarelDeleteAllConfigurationVariables(q);
    }
    void TearDown() override { quarelDestroy(q); }
    QUAREL *q = nullptr;
};

TEST_F(CfgVarTest, CreationChecksInOrder)
{
    int a = 5, b = 7;
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "x", &a, QUAREL_CFG_INTEGER, 0, nullptr,
                                                nullptr, "short", nullptr), 0);
    // The second creation is refused and the first record kept.
    EXPECT_EQ(quarelCreateConfigurationVariable(q, "x", &b, QUAREL_CFG_BOOLEAN, 0, nullptr,
                                                nullptr, nullptr, nullptr), QUAREL_CFG_INVALID_NAME);
    ConfigurationVariable *v = quarelQueryConfigurationVariable(q, "x");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, &a);
    EXPECT_EQ(v->type, QUAREL_CFG_INTEGER);
    EXPECT_STREQ(v->shortDescription, "short");
    EXPECT_EQ(v->longDescription, nullptr);
    EXPECT_EQ(a, 5);  // creation never writes the storage

    // Each row breaks one rule, except the first, which breaks two to show that storage is checked
    // before the name. The names fail for a space, for being empty or null, and for bytes outside
    // ASCII; types 0 and 7 are refused, and so is flag value 2. The last row must succeed: a
    // leading digit and underscores are allowed.
    struct Case {
        const char *name;
        void *storage;
        int type, flags, expect;
    } cases[] = {
        {"bad name", nullptr, QUAREL_CFG_INTEGER, 0, QUAREL_CFG_NULL_POINTER},  // storage first
        {"bad name", &b, QUAREL_CFG_INTEGER, 0, QUAREL_CFG_INVALID_NAME},
        {"", &b, QUAREL_CFG_INTEGER, 0, QUAREL_CFG_INVALID_NAME},
        {nullptr, &b, QUAREL_CFG_INTEGER, 0, QUAREL_CFG_INVALID_NAME},
        {"caf\xc3\xa9", &b, QUAREL_CFG_INTEGER, 0, QUAREL_CFG_INVALID_NAME},
        {"t0", &b, 0, 0, QUAREL_CFG_INVALID_TYPE},
        {"t7", &b, 7, 0, QUAREL_CFG_INVALID_TYPE},
        {"f2", &b, QUAREL_CFG_INTEGER, 2, QUAREL_CFG_INVALID_FLAG},
        {"9_lead_digit_ok", &b, QUAREL_CFG_INTEGER, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quarelCreateConfigurationVariable(q, c.name, c.storage, c.type, c.flags, nullptr,
                                                    nullptr, nullptr, nullptr), c.expect)
            << (c.name ? c.name : "(null)");
}

TEST_F(CfgVarTest, LimitsAndFlagsByType)
{
    int i = 0, bo = 0;
    float f = 0;
    double d = 0;
    // The array sizes equal the maximum lengths expected after adjustment: 8, 16384 and 256. If
    // the limits came out larger, a long value could run past its array.
    char s1[8] = "", s2[16384] = "", s3[256] = "";
    float fmax = 2.5f;
    int smallMax = 4, bigMax = 100000;
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "i", &i, QUAREL_CFG_INTEGER, 0, nullptr, nullptr,
                                                "", ""), 0);
    // Flag 1 is accepted for a boolean, float or double but has no meaning there, so the stored
    // flags are expected to be 0.
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "b", &bo, QUAREL_CFG_BOOLEAN, 1, nullptr,
                                                nullptr, nullptr, nullptr), 0);
    // The two limits are independent: the null minimum takes the default while the maximum is the
    // 2.5 given.
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "f", &f, QUAREL_CFG_MYFLT, 1, nullptr, &fmax,
                                                nullptr, nullptr), 0);
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "d", &d, QUAREL_CFG_DOUBLE, 1, nullptr, nullptr,
                                                nullptr, nullptr), 0);
    // The minimum of 100000 is passed on purpose: for strings it has no effect, and only the
    // maximum of 4 counts.
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "s1", s1, QUAREL_CFG_STRING, 0, &bigMax,
                                                &smallMax, nullptr, nullptr), 0);
    // A maximum of 100000 is cut down to 16384, the upper bound for strings; with no maximum at
    // all, as for s3, the length is 256.
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "s2", s2, QUAREL_CFG_STRING, 0, nullptr, &bigMax,
                                                nullptr, nullptr), 0);
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "s3", s3, QUAREL_CFG_STRING, 0, nullptr, nullptr,
                                                nullptr, nullptr), 0);

    ConfigurationVariable *v = quarelQueryConfigurationVariable(q, "i");
    // The default range is symmetric, so the lowest int, -2147483648, falls outside it and is
    // refused below as too low.
    EXPECT_EQ(v->limits.i.minimum, -2147483647);
    EXPECT_EQ(v->limits.i.maximum, 2147483647);
    EXPECT_EQ(v->shortDescription, nullptr);  // empty texts are not kept
    EXPECT_EQ(quarelQueryConfigurationVariable(q, "b")->flags, 0);
    v = quarelQueryConfigurationVariable(q, "f");
    EXPECT_EQ(v->flags, 0);
    EXPECT_FLOAT_EQ(v->limits.f.minimum, -1.0e30f);
    EXPECT_FLOAT_EQ(v->limits.f.maximum, 2.5f);
    v = quarelQueryConfigurationVariable(q, "d");
    EXPECT_EQ(v->flags, 0);
    EXPECT_DOUBLE_EQ(v->limits.d.maximum, 1.0e30);
    // A maximum below 8 is raised to 8: every string variable's storage
    // holds at least that much.
    EXPECT_EQ(quarelQueryConfigurationVariable(q, "s1")->limits.s.maxLength, 8);
    EXPECT_EQ(quarelQueryConfigurationVariable(q, "s2")->limits.s.maxLength, 16384);
    EXPECT_EQ(quarelQueryConfigurationVariable(q, "s3")->limits.s.maxLength, 256);

    // Limits hold for parsed and binary values alike.
    EXPECT_EQ(quarelParseConfigurationVariable(q, "i", "-2147483647"), 0);
    EXPECT_EQ(i, -2147483647);
    EXPECT_EQ(quarelParseConfigurationVariable(q, "i", "-2147483648"), QUAREL_CFG_TOO_LOW);
    // This number does not fit in an int. It has to be reported as too high, not wrapped into some
    // value that passes the limits.
    EXPECT_EQ(quarelParseConfigurationVariable(q, "i", "99999999999"), QUAREL_CFG_TOO_HIGH);
    EXPECT_EQ(i, -2147483647);
    // 3.0 is above the limit of 2.5, while 2.5 itself is accepted next: limits are inclusive.
    float big = 3.0f;
    EXPECT_EQ(quarelSetConfigurationVariable(q, "f", &big), QUAREL_CFG_TOO_HIGH);
    EXPECT_EQ(quarelParseConfigurationVariable(q, "f", "2.5"), 0);
    EXPECT_FLOAT_EQ(f, 2.5f);
    EXPECT_EQ(quarelParseConfigurationVariable(q, "d", "-1e31"), QUAREL_CFG_TOO_LOW);
    EXPECT_EQ(quarelParseConfigurationVariable(q, "d", "0.125"), 0);
    EXPECT_DOUBLE_EQ(d, 0.125);

    // At most maxLength - 2 characters fit.
    EXPECT_EQ(quarelParseConfigurationVariable(q, "s1", "abcdef"), 0);
    EXPECT_STREQ(s1, "abcdef");
    EXPECT_EQ(quarelParseConfigurationVariable(q, "s1", "abcdefg"), QUAREL_CFG_STRING_LENGTH);
    EXPECT_STREQ(s1, "abcdef");
    // The same rule at the default length: 256 - 2 = 254 characters fit and 255 do not.
    EXPECT_EQ(quarelParseConfigurationVariable(q, "s3", std::string(254, 'x').c_str()), 0);
    EXPECT_EQ(quarelParseConfigurationVariable(q, "s3", std::string(255, 'x').c_str()),
              QUAREL_CFG_STRING_LENGTH);
}

TEST_F(CfgVarTest, IntegerPowerOfTwoAndParsing)
{
    int n = 0;
    int lo = -8, hi = 1024;
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "n", &n, QUAREL_CFG_INTEGER, cfgPowerOfTwo, &lo,
                                                &hi, nullptr, nullptr), 0);
    // The rows depend on their order, since stored is the value n must hold after the row, and a
    // refused row repeats the value of the one before. "12abc" reads as 12, which is no power of
    // two; 0 and -4 are within the limits but fail the same check. -9 breaks both rules and
    // reports the range, so the limits are tested first. "  16xyz" shows that leading blanks and
    // trailing text are ignored.
    struct Case {
        const char *text;
        int expect, stored;
    } cases[] = {
        {"64", 0, 64},        {"12abc", QUAREL_CFG_NOT_POWER_OF_TWO, 64},
        {"1", 0, 1},          {"0", QUAREL_CFG_NOT_POWER_OF_TWO, 1},
        {"-4", QUAREL_CFG_NOT_POWER_OF_TWO, 1}, {"2048", QUAREL_CFG_TOO_HIGH, 1},
        {"-9", QUAREL_CFG_TOO_LOW, 1}, {"  16xyz", 0, 16},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(quarelParseConfigurationVariable(q, "n", c.text), c.expect) << c.text;
        EXPECT_EQ(n, c.stored) << c.text;
    }

    int m = 0;
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "m", &m, QUAREL_CFG_INTEGER, 0, nullptr, nullptr,
                                                nullptr, nullptr), 0);
    // Without the power-of-two flag the same text is accepted and its leading number, 12, is
    // stored.
    EXPECT_EQ(quarelParseConfigurationVariable(q, "m", "12abc"), 0);
    EXPECT_EQ(m, 12);
    // A null text or value is an error of its own and does not reset the variable.
    EXPECT_EQ(quarelParseConfigurationVariable(q, "m", nullptr), QUAREL_CFG_NULL_POINTER);
    EXPECT_EQ(quarelSetConfigurationVariable(q, "m", nullptr), QUAREL_CFG_NULL_POINTER);
    EXPECT_EQ(quarelParseConfigurationVariable(q, "nosuch", "1"), QUAREL_CFG_INVALID_NAME);
    EXPECT_EQ(quarelSetConfigurationVariable(q, "nosuch", &m), QUAREL_CFG_INVALID_NAME);
}

TEST_F(CfgVarTest, BooleanWords)
{
    // 7 is neither of the values a boolean may store, so it reveals whether a call wrote to the
    // variable; it is put back before each word.
    int b = 7;
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "b", &b, QUAREL_CFG_BOOLEAN, 0, nullptr, nullptr,
                                                nullptr, nullptr), 0);
    for (const char *w : {"1", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"}) {
        b = 7;
        EXPECT_EQ(quarelParseConfigurationVariable(q, "b", w), 0) << w;
        EXPECT_EQ(b, 1) << w;
    }
    for (const char *w : {"0", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"}) {
        b = 7;
        EXPECT_EQ(quarelParseConfigurationVariable(q, "b", w), 0) << w;
        EXPECT_EQ(b, 0) << w;
    }
    // Only all lower case, all upper case or a capital first letter will do, and the whole text
    // must match: a trailing blank, a lone "y", an empty text or the number 2 is refused.
    for (const char *w : {"yEs", "tRUE", "2", "", "1 ", "y"}) {
        b = 7;
        EXPECT_EQ(quarelParseConfigurationVariable(q, "b", w), QUAREL_CFG_INVALID_BOOLEAN) << w;
        EXPECT_EQ(b, 7) << w;
    }
    // Binary values are held to the same rule: 2 is refused and not reduced to 1.
    int two = 2, one = 1;
    EXPECT_EQ(quarelSetConfigurationVariable(q, "b", &two), QUAREL_CFG_INVALID_BOOLEAN);
    EXPECT_EQ(quarelSetConfigurationVariable(q, "b", &one), 0);
    EXPECT_EQ(b, 1);
}

TEST_F(CfgVarTest, ListSortedAndDelete)
{
    // An empty table still gives a real array whose first element is the closing null, and the
    // caller has to release it; a null list may be released too.
    ConfigurationVariable **empty = quarelListConfigurationVariables(q);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    quarelDeleteCfgVarList(empty);
    quarelDeleteCfgVarList(nullptr);

    int x[4] = {};
    // All four share one storage cell, which is allowed because only names have to be unique.
    for (const char *n : {"b", "a", "c", "B"})
        ASSERT_EQ(quarelCreateConfigurationVariable(q, n, &x[0], QUAREL_CFG_INTEGER, 0, nullptr,
                                                    nullptr, nullptr, nullptr), 0);
    ConfigurationVariable **list = quarelListConfigurationVariables(q);
    ASSERT_NE(list, nullptr);
    // The order follows character codes, so the capital "B" (66) comes before "a" (97).
    const char *expected[] = {"B", "a", "b", "c"};
    for (int k = 0; k < 4; k++)
        ASSERT_STREQ(list[k]->name, expected[k]);
    EXPECT_EQ(list[4], nullptr);
    // Releases only the array; the variables stay in the table, as the deletions below show.
    quarelDeleteCfgVarList(list);

    x[0] = 42;
    EXPECT_EQ(quarelDeleteConfigurationVariable(q, "a"), 0);
    // Deleting a name that is no longer there gives -1, not one of the QUAREL_CFG codes used
    // elsewhere.
    EXPECT_EQ(quarelDeleteConfigurationVariable(q, "a"), -1);
    EXPECT_EQ(quarelQueryConfigurationVariable(q, "a"), nullptr);
    EXPECT_NE(quarelQueryConfigurationVariable(q, "b"), nullptr);
    EXPECT_EQ(x[0], 42);  // the storage is not touched
    // A name can be created again once deleted.
    EXPECT_EQ(quarelCreateConfigurationVariable(q, "a", &x[1], QUAREL_CFG_INTEGER, 0, nullptr,
                                                nullptr, nullptr, nullptr), 0);

    EXPECT_EQ(quarelDeleteAllConfigurationVariables(q), 0);
    // The table itself goes, not just its entries, so lookup and deletion have to cope with a null
    // table, as the next two calls check.
    EXPECT_EQ(q->cfgVarTable, nullptr);
    EXPECT_EQ(quarelQueryConfigurationVariable(q, "b"), nullptr);
    EXPECT_EQ(quarelDeleteConfigurationVariable(q, "b"), -1);
}

TEST_F(CfgVarTest, DescriptionsAndLongNamesAreCopied)
{
    int x = 0;
    std::string name(100, 'n'), desc(300, 'd');
    std::string longDesc = "long " + desc;
    ASSERT_EQ(quarelCreateConfigurationVariable(q, name.c_str(), &x, QUAREL_CFG_INTEGER, 0, nullptr,
                                                nullptr, desc.c_str(), longDesc.c_str()), 0);
    // Altering the caller's strings after creation would show through if the record had kept their
    // pointers. The lookup by the original 100-character name also proves that the name was
    // copied, and that none of it was cut.
    name[0] = desc[0] = longDesc[0] = '!';  // the caller's texts may go away
    ConfigurationVariable *v = quarelQueryConfigurationVariable(q, std::string(100, 'n').c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v->shortDescription), std::string(300, 'd'));
    EXPECT_EQ(std::string(v->longDescription), "long " + std::string(300, 'd'));
}

TEST(CfgErrorText, Codes)
{
    EXPECT_STREQ(quarelCfgErrorCodeToString(0), "(no error)");
    EXPECT_STREQ(quarelCfgErrorCodeToString(-1), "invalid variable name");
    EXPECT_STREQ(quarelCfgErrorCodeToString(-7), "the specified value is not an integer power of two");
    EXPECT_STREQ(quarelCfgErrorCodeToString(-10), "string exceeds maximum allowed length");
    // 1 and -11 lie just beyond the two ends of the known codes, 0 down to -10, and must give a
    // fixed text instead of reading outside the table.
    EXPECT_STREQ(quarelCfgErrorCodeToString(1), "(unknown error)");
    EXPECT_STREQ(quarelCfgErrorCodeToString(-11), "(unknown error)");
}

}  // namespace
