#include "engine/core/engine.h"
#include "engine/core/globals.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct GlobalsEngine {
    QUAREL *q = quarelCreate(nullptr);
    ~GlobalsEngine() { quarelDestroy(q); }
};

// Names that share one bucket, so chains get more than one variable.
std::vector<std::string> same_bucket_names(int count)
{
    std::vector<std::string> names{"g0"};
    unsigned h = name_hash_8("g0");
    for (int i = 1; static_cast<int>(names.size()) < count; i++) {
        std::string n = "g" + std::to_string(i);
        if (name_hash_8(n.c_str()) == h)
            names.push_back(n);
    }
    return names;
}

TEST(GlobalVariables, CreatedZeroedAlignedAndUnique)
{
    GlobalsEngine e;
    ASSERT_EQ(0, quarelCreateGlobalVariable(e.q, "a", 1));
    auto *mem = static_cast<unsigned char *>(quarelQueryGlobalVariable(e.q, "a"));
    ASSERT_NE(nullptr, mem);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(mem) % 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(0, mem[i]) << i;
    mem[0] = 42;
    EXPECT_EQ(-1, quarelCreateGlobalVariable(e.q, "a", 64));
    EXPECT_EQ(mem, quarelQueryGlobalVariable(e.q, "a"));
    EXPECT_EQ(42, mem[0]);
    EXPECT_EQ(mem, quarelQueryGlobalVariableNoCheck(e.q, "a"));
}

TEST(GlobalVariables, InvalidArgumentsAreRefused)
{
    GlobalsEngine e;
    EXPECT_EQ(nullptr, quarelQueryGlobalVariable(e.q, "x"));  // no table yet
    EXPECT_EQ(nullptr, quarelQueryGlobalVariableNoCheck(e.q, "x"));
    EXPECT_EQ(-1, quarelDestroyGlobalVariable(e.q, "x"));
    struct Case {
        const char *name;
        size_t size;
    };
    for (const Case &c : {Case{nullptr, 4}, Case{"", 4}, Case{"z", 0}, Case{"z", 0x7F000000},
                          Case{"z", SIZE_MAX}})
        EXPECT_EQ(-1, quarelCreateGlobalVariable(e.q, c.name, c.size)) << c.size;
    EXPECT_NE(nullptr, e.q->globalVariables);  // the table is made before the checks
    EXPECT_EQ(nullptr, quarelQueryGlobalVariable(e.q, ""));
    EXPECT_EQ(nullptr, quarelQueryGlobalVariable(e.q, nullptr));
    EXPECT_EQ(nullptr, quarelQueryGlobalVariable(e.q, "z"));

    int r = quarelCreateGlobalVariable(e.q, "big", 0x7F000000 - 1);
    EXPECT_TRUE(r == 0 || r == -4) << r;
    if (r == 0)
        EXPECT_EQ(0, quarelDestroyGlobalVariable(e.q, "big"));
}

TEST(GlobalVariables, DestroyKeepsTheRestOfTheChain)
{
    GlobalsEngine e;
    std::vector<std::string> names = same_bucket_names(3);
    std::vector<void *> mems;
    for (const std::string &n : names) {
        ASSERT_EQ(0, quarelCreateGlobalVariable(e.q, n.c_str(), 8));
        mems.push_back(quarelQueryGlobalVariable(e.q, n.c_str()));
    }
    EXPECT_EQ(0, quarelDestroyGlobalVariable(e.q, names[1].c_str()));
    EXPECT_EQ(-1, quarelDestroyGlobalVariable(e.q, names[1].c_str()));
    EXPECT_EQ(nullptr, quarelQueryGlobalVariable(e.q, names[1].c_str()));
    EXPECT_EQ(nullptr, quarelQueryGlobalVariableNoCheck(e.q, names[1].c_str()));
    EXPECT_EQ(mems[0], quarelQueryGlobalVariable(e.q, names[0].c_str()));
    EXPECT_EQ(mems[2], quarelQueryGlobalVariable(e.q, names[2].c_str()));
    EXPECT_EQ(mems[2], quarelQueryGlobalVariableNoCheck(e.q, names[2].c_str()));

    EXPECT_EQ(0, quarelDestroyGlobalVariable(e.q, names[0].c_str()));
    EXPECT_EQ(mems[2], quarelQueryGlobalVariable(e.q, names[2].c_str()));
    EXPECT_EQ(0, quarelCreateGlobalVariable(e.q, names[1].c_str(), 8));
    EXPECT_NE(nullptr, quarelQueryGlobalVariable(e.q, names[1].c_str()));
}

TEST(GlobalVariables, ResetRemovesModuleVariables)
{
    GlobalsEngine e;
    ASSERT_EQ(0, quarelCreateGlobalVariable(e.q, "module.state", 100));
    quarelReset(e.q);
    EXPECT_EQ(nullptr, e.q->globalVariables);
    EXPECT_EQ(nullptr, quarelQueryGlobalVariable(e.q, "module.state"));

    quarelDeleteAllGlobalVariables(e.q);  // nothing left: no effect
    ASSERT_EQ(0, quarelCreateGlobalVariable(e.q, "again", 4));
    quarelDeleteAllGlobalVariables(e.q);
    EXPECT_EQ(nullptr, e.q->globalVariables);
}

}  // namespace
