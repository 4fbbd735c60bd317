/*
 * Checks a hash table that finds records by name and lets the newest of several equal names hide
 * the older ones. The fixture owns the names and records, the table merely links to them, and the
 * engine is handed to each call that changes the table. Lookups go through a C string or through a
 * length with a hash built up character by character.
 */
#include "engine/core/name_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Rec {
    char *name;
    int serial;
};

// Names and records sit behind unique_ptr, so the addresses held by the table stay put while the
// vectors grow. The destructor clears the table while engine and records still exist.
struct TableTest : ::testing::Test {
    QUAREL *q = quarelCreate(nullptr);
    quarel::NameTable<Rec> table{};
    std::vector<std::unique_ptr<std::string>> names;
    std::vector<std::unique_ptr<Rec>> recs;

    ~TableTest() override
    {
        table.clear(q);
        quarelDestroy(q);
    }
    Rec *add(const std::string &name, int serial)
    {
        names.push_back(std::make_unique<std::string>(name));
        recs.push_back(std::make_unique<Rec>(Rec{names.back()->data(), serial}));
        table.insert(q, recs.back().get());
        return recs.back().get();
    }
    int serial_of(const char *name) const
    {
        Rec *r = table.find(name);
        return r ? r->serial : -1;
    }
};

TEST_F(TableTest, NewestHidesOlderUntilItLeaves)
{
    Rec *a1 = add("A", 1);
    Rec *a2 = add("A", 2);
    Rec *a3 = add("A", 3);
    add("AB", 4);
    EXPECT_EQ(serial_of("A"), 3);
    EXPECT_EQ(serial_of("AB"), 4);
    EXPECT_EQ(serial_of("ABC"), -1);
    EXPECT_EQ(serial_of(""), -1);

    EXPECT_TRUE(table.erase(q, a2));  // a middle one: the newest stays
    EXPECT_EQ(serial_of("A"), 3);
    EXPECT_TRUE(table.erase(q, a3));
    EXPECT_EQ(serial_of("A"), 1);
    EXPECT_FALSE(table.erase(q, a3));
    EXPECT_TRUE(table.erase(q, a1));
    EXPECT_EQ(serial_of("A"), -1);
    EXPECT_EQ(table.size(), 1u);
}

TEST_F(TableTest, PrefixesByRunningHash)
{
    add("M_PI", 1);
    add("M_PI_2", 2);
    const char *call = "M_PI_2x";
    uint32_t h = quarel::kNameHashStart;
    std::vector<int> found;
    for (size_t n = 1; call[n - 1]; n++) {
        h = quarel::name_hash_step(h, static_cast<unsigned char>(call[n - 1]));
        Rec *r = table.find(call, n, h);
        found.push_back(r ? r->serial : 0);
    }
    // For "M_PI_2x" the prefix of four characters is M_PI and gives 1, the one of six is M_PI_2
    // and gives 2. The lengths between and after match no name and give 0.
    EXPECT_EQ(found, (std::vector<int>{0, 0, 0, 1, 0, 2, 0}));
}

// Growing rehashes every node: names of several records keep their order.
TEST_F(TableTest, GrowingKeepsNewestFirst)
{
    constexpr int kNames = 5000;
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < kNames; i++)
            add("name" + std::to_string(i), round * kNames + i);
    ASSERT_EQ(table.size(), 3u * kNames);
    for (int i = 0; i < kNames; i += 97)
        EXPECT_EQ(serial_of(("name" + std::to_string(i)).c_str()), 2 * kNames + i);
    // Removes the records of the third round, so the lookup has to fall back to the second round,
    // whose serials start at kNames.
    for (int i = 0; i < kNames; i++)
        table.erase(q, recs[2 * kNames + i].get());
    for (int i = 0; i < kNames; i += 89)
        EXPECT_EQ(serial_of(("name" + std::to_string(i)).c_str()), kNames + i);
}

}  // namespace
