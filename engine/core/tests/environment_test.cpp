// Engine environment: process environment and presets, set/append/--env,
// search-path caches and path helpers.
#include "engine/core/engine.h"
#include "engine/core/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks how an engine keeps named variables, joins and parses them, turns them into directory
// lists and handles path strings. The fixture gives its tests a fresh engine whose table is
// already built; the plain tests create their own or use none, because they first arrange the
// process environment, presets or working directory. Variables in the table feed the search-path
// lookup, whose arrays stay cached in the engine until a variable is set. Presets and the process
// environment are shared by the whole process, so the tests that add to them remove their entries
// before ending.
class EnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        q = quarelCreate(nullptr);
        ASSERT_NE(q, nullptr);
        // Sets fail until the table exists, so it is built here. A failed ASSERT in SetUp keeps
        // the test body from running.
        ASSERT_EQ(quarelInitEnv(q), 0);
    }
    void TearDown() override { quarelDestroy(q); }

    // Copies the null-terminated array into strings, so a result can still be compared after a
    // later set drops the cache. The array is not freed here because it belongs to the engine's
    // cache.
    std::vector<std::string> paths(const char *list)
    {
        std::vector<std::string> out;
        char **dirs = quarelGetSearchPathFromEnv(q, list);
        EXPECT_NE(dirs, nullptr);
        for (; dirs && *dirs; dirs++)
            out.push_back(*dirs);
        return out;
    }

    // Takes ownership of a string allocated by the engine and frees it after copying. A null
    // result becomes "(null)", which keeps it distinct from an empty string in comparisons.
    std::string take(char *s)
    {
        std::string r = s ? s : "(null)";
        mfree(q, s);
        return r;
    }

    QUAREL *q = nullptr;
};

using Dirs = std::vector<std::string>;

TEST_F(EnvTest, SetGetAndNames)
{
    EXPECT_EQ(quarelSetEnv(q, "SFDIR", "/snd"), 0);
    EXPECT_STREQ(quarelGetEnv(q, "SFDIR"), "/snd");
    EXPECT_EQ(quarelSetEnv(q, "SFDIR", "/other"), 0);
    EXPECT_STREQ(quarelGetEnv(q, "SFDIR"), "/other");
    // A null value removes the variable. An empty string is different: it is stored as a value, as
    // the "EMPTY=" case further down shows.
    EXPECT_EQ(quarelSetEnv(q, "SFDIR", nullptr), 0);
    EXPECT_EQ(quarelGetEnv(q, "SFDIR"), nullptr);
    EXPECT_EQ(quarelSetEnv(q, "_x9", "v"), 0);
    // A name may start with an underscore but not with a digit, and an empty name, a hyphen or a
    // space is refused.
    for (const char *bad : {"", "9abc", "a-b", "a b"})
        EXPECT_EQ(quarelSetEnv(q, bad, "v"), -1) << bad;
    EXPECT_EQ(quarelSetEnv(q, nullptr, "v"), -1);
    EXPECT_EQ(quarelSetEnv(nullptr, "A", "v"), -1);
    EXPECT_EQ(quarelGetEnv(q, ""), nullptr);
    EXPECT_EQ(quarelGetEnv(q, nullptr), nullptr);

    // Without a table nothing is set or found.
    QUAREL *fresh = quarelCreate(nullptr);
    EXPECT_EQ(quarelSetEnv(fresh, "SFDIR", "/a"), -1);
    EXPECT_EQ(quarelGetEnv(fresh, "SFDIR"), nullptr);
    quarelDestroy(fresh);
}

TEST_F(EnvTest, AppendPrependAndParse)
{
    EXPECT_EQ(quarelAppendEnv(q, "SSDIR", "/x"), 0);  // unset: plain set
    EXPECT_STREQ(quarelGetEnv(q, "SSDIR"), "/x");
    EXPECT_EQ(quarelAppendEnv(q, "SSDIR", "/y"), 0);
    EXPECT_STREQ(quarelGetEnv(q, "SSDIR"), "/x;/y");
    EXPECT_EQ(quarelPrependEnv(q, "SSDIR", "/w"), 0);
    EXPECT_STREQ(quarelGetEnv(q, "SSDIR"), "/w;/x;/y");
    // Adding an empty or null value succeeds and leaves no stray ";" behind, which would otherwise
    // show in the next comparison.
    EXPECT_EQ(quarelAppendEnv(q, "SSDIR", ""), 0);
    EXPECT_EQ(quarelAppendEnv(q, "SSDIR", nullptr), 0);
    EXPECT_STREQ(quarelGetEnv(q, "SSDIR"), "/w;/x;/y");
    EXPECT_EQ(quarelAppendEnv(q, "1A", "/y"), -1);

    // The rows run in order on one engine, so the second appends to what the first stored and
    // gives "/inc;/more". The name ends at the first "=", which is why "SNAPDIR=a=b" stores "a=b".
    struct Case {
        const char *setting;
        int expect;
        const char *name, *value;
    } cases[] = {
        {"INCDIR=/inc", 0, "INCDIR", "/inc"},
        {"INCDIR+=/more", 0, "INCDIR", "/inc;/more"},
        {"MFDIR+=/m", 0, "MFDIR", "/m"},
        {"SNAPDIR=a=b", 0, "SNAPDIR", "a=b"},
        {"EMPTY=", 0, "EMPTY", ""},
        {"=x", -1, nullptr, nullptr},
        {"noequals", -1, nullptr, nullptr},
        {"9X=1", -1, "9X", nullptr},
        {"+=1", -1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(quarelParseEnv(q, c.setting), c.expect) << c.setting;
        // Rows without a usable name skip the lookup. A name with a null value, as in "9X=1", is
        // looked up to confirm that the refused setting stored nothing.
        if (c.name) {
            const char *v = quarelGetEnv(q, c.name);
            if (c.value)
                EXPECT_STREQ(v, c.value) << c.setting;
            else
                EXPECT_EQ(v, nullptr) << c.setting;
        }
    }
}

TEST_F(EnvTest, SearchPathOrderAndForms)
{
    quarelSetEnv(q, "SFDIR", "/a;/b/");
    quarelSetEnv(q, "SSDIR", "/c");
    // Later entries are searched first, both within a variable and across the list: "/a;/b/"
    // followed by "/c" gives /c/, /b/, /a/. Each directory comes back with exactly one trailing
    // slash.
    EXPECT_EQ(paths("SFDIR;SSDIR"), (Dirs{"/c/", "/b/", "/a/"}));
    // A variable named twice and the empty names between semicolons add no directories.
    EXPECT_EQ(paths("SFDIR;SSDIR;SFDIR;;"), (Dirs{"/c/", "/b/", "/a/"}));
    EXPECT_EQ(paths("SSDIR;SFDIR"), (Dirs{"/b/", "/a/", "/c/"}));

    // Read from the end, the value gives /a, /b, /a. The occurrence met first is kept and the
    // later repeat dropped, so /a/ leads.
    quarelSetEnv(q, "SFDIR", "/a;/b;/a");
    EXPECT_EQ(paths("SFDIR"), (Dirs{"/a/", "/b/"}));

    // Backslashes become slashes, runs of trailing slashes shrink to one and empty entries vanish.
    // Both "///" and the lone backslash reduce to "/", which is then listed once.
    quarelSetEnv(q, "SFDIR", "C:\\snd\\\\;;rel/dir//;///;\\");
    EXPECT_EQ(paths("SFDIR"), (Dirs{"/", "rel/dir/", "C:/snd/"}));

    // An empty value and an unset name both give an array with no entries, not a null pointer; the
    // helper checks for that.
    quarelSetEnv(q, "SADIR", "");
    EXPECT_EQ(paths("SADIR;NOSUCH;;"), Dirs{});

    std::string longName(100, 'L');
    quarelSetEnv(q, longName.c_str(), "/long");
    EXPECT_EQ(paths((longName + ";SSDIR").c_str()), (Dirs{"/c/", "/long/"}));
}

TEST_F(EnvTest, SearchPathCacheLifetime)
{
    quarelSetEnv(q, "SFDIR", "/a");
    char **first = quarelGetSearchPathFromEnv(q, "SFDIR");
    // The same pointer means the cached array was reused. Asking for another list adds an entry
    // without disturbing this one.
    EXPECT_EQ(quarelGetSearchPathFromEnv(q, "SFDIR"), first);
    char **other = quarelGetSearchPathFromEnv(q, "SFDIR;SSDIR");
    EXPECT_NE(other, first);
    EXPECT_EQ(quarelGetSearchPathFromEnv(q, "SFDIR"), first);

    quarelSetEnv(q, "SFDIR", "/b");  // drops every cached array
    EXPECT_EQ(q->searchPathCache, nullptr);
    EXPECT_EQ(paths("SFDIR"), Dirs{"/b/"});

    quarelReset(q);
    EXPECT_EQ(q->environmentTable, nullptr);
    EXPECT_EQ(q->searchPathCache, nullptr);
}

TEST(EnvProcess, OnlyListedNamesAndPresetsOverride)
{
    // Everything is arranged before quarelInitEnv because the table is filled at that moment.
    // SADIR has both sources and the preset wins, MFDIR has only the process value, and EXTRA
    // exists only as a preset.
    setenv("SADIR", "/from/process", 1);
    setenv("QUAREL_NOT_LISTED", "seen", 1);
    setenv("MFDIR", "/process/midi", 1);
    ASSERT_EQ(quarelSetGlobalEnv("SADIR", "/from/preset"), 0);
    ASSERT_EQ(quarelSetGlobalEnv("EXTRA", "1"), 0);

    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(quarelInitEnv(q), 0);
    EXPECT_STREQ(quarelGetEnv(q, "SADIR"), "/from/preset");
    EXPECT_STREQ(quarelGetEnv(q, "MFDIR"), "/process/midi");
    EXPECT_STREQ(quarelGetEnv(q, "EXTRA"), "1");
    EXPECT_EQ(quarelGetEnv(q, "QUAREL_NOT_LISTED"), nullptr);
    // Already built: a second call changes nothing.
    quarelSetEnv(q, "SADIR", "/mine");
    EXPECT_EQ(quarelInitEnv(q), 0);
    EXPECT_STREQ(quarelGetEnv(q, "SADIR"), "/mine");

    // Without an engine: presets first, then the process environment.
    EXPECT_STREQ(quarelGetEnv(nullptr, "SADIR"), "/from/preset");
    // Without an engine the process lookup is not limited to the listed names, so this variable is
    // visible here although the table left it out.
    EXPECT_STREQ(quarelGetEnv(nullptr, "QUAREL_NOT_LISTED"), "seen");
    EXPECT_EQ(quarelGetEnv(nullptr, ""), nullptr);

    // Presets act only on engines whose table is built afterwards.
    ASSERT_EQ(quarelSetGlobalEnv("SADIR", nullptr), 0);
    EXPECT_STREQ(quarelGetEnv(nullptr, "SADIR"), "/from/process");
    EXPECT_STREQ(quarelGetEnv(q, "SADIR"), "/mine");
    quarelDestroy(q);

    EXPECT_EQ(quarelSetGlobalEnv("EXTRA", nullptr), 0);
    unsetenv("SADIR");
    unsetenv("MFDIR");
    unsetenv("QUAREL_NOT_LISTED");
}

TEST(EnvPresets, SlotLimits)
{
    // Names may have up to 31 characters and values up to 479; one more is refused, not cut short.
    EXPECT_EQ(quarelSetGlobalEnv(std::string(32, 'N').c_str(), "v"), -1);
    EXPECT_EQ(quarelSetGlobalEnv(std::string(31, 'N').c_str(), "v"), 0);
    EXPECT_EQ(quarelSetGlobalEnv("V", std::string(480, 'v').c_str()), -1);
    EXPECT_EQ(quarelSetGlobalEnv("V", std::string(479, 'v').c_str()), 0);
    EXPECT_EQ(quarelGetEnv(nullptr, "V"), std::string(479, 'v'));
    EXPECT_EQ(quarelSetGlobalEnv("", "v"), -1);
    EXPECT_EQ(quarelSetGlobalEnv("NOT-A-NAME", "v"), -1);  // would break every engine's start
    EXPECT_EQ(quarelSetGlobalEnv(nullptr, "v"), -1);
    // Removing a preset that was never set is reported as a failure.
    EXPECT_EQ(quarelSetGlobalEnv("NEVER_SET", nullptr), -1);

    // 2 slots used; fill the other 14, then a seventeenth name is refused.
    for (int i = 0; i < 14; i++)
        ASSERT_EQ(quarelSetGlobalEnv(("P" + std::to_string(i)).c_str(), "x"), 0) << i;
    EXPECT_EQ(quarelSetGlobalEnv("P14", "x"), -1);
    EXPECT_EQ(quarelSetGlobalEnv("P3", "changed"), 0);  // an existing name still updates
    EXPECT_STREQ(quarelGetEnv(nullptr, "P3"), "changed");

    // Free an early slot, then update a later name: it keeps its own slot
    // rather than leaving a stale copy behind.
    ASSERT_EQ(quarelSetGlobalEnv("V", nullptr), 0);
    ASSERT_EQ(quarelSetGlobalEnv("P13", "new"), 0);
    ASSERT_EQ(quarelSetGlobalEnv("P13", nullptr), 0);
    // If the update had gone into the slot freed by "V", the removal would have cleared one copy
    // and this lookup would still find the other.
    EXPECT_EQ(quarelGetEnv(nullptr, "P13"), nullptr);

    quarelSetGlobalEnv(std::string(31, 'N').c_str(), nullptr);
    // P13 is already gone, so the loop ends at P12 and every slot is free again.
    for (int i = 0; i < 13; i++)
        quarelSetGlobalEnv(("P" + std::to_string(i)).c_str(), nullptr);
}

TEST(EnvPresets, ConcurrentSetAndGet)
{
    // The two values differ in length and letters, so a read that caught a half-written value
    // would match neither.
    std::thread writer([] {
        for (int i = 0; i < 2000; i++)
            quarelSetGlobalEnv("RACE", (i & 1) ? "aaaaaaaaaaaaaaaaaaaaaaaa" : "b");
    });
    for (int i = 0; i < 2000; i++) {
        const char *v = quarelGetEnv(nullptr, "RACE");
        // Null is a valid answer until the writer has made its first set. The value is copied once
        // so that both comparisons see the same text.
        if (v) {
            std::string s = v;
            EXPECT_TRUE(s == "b" || s == "aaaaaaaaaaaaaaaaaaaaaaaa") << s;
        }
    }
    // The writer must finish before the removal, or a late set would put RACE back and keep a slot
    // occupied.
    writer.join();
    quarelSetGlobalEnv("RACE", nullptr);
}

TEST_F(EnvTest, PathHelpers)
{
    EXPECT_EQ(take(quarelConvertPathname(q, "a\\b\\c")), "a/b/c");
    // A name that ends in either kind of separator, or is empty, has no file part and gives null.
    EXPECT_EQ(take(quarelConvertPathname(q, "dir/")), "(null)");
    EXPECT_EQ(take(quarelConvertPathname(q, "dir\\")), "(null)");
    EXPECT_EQ(take(quarelConvertPathname(q, "")), "(null)");

    EXPECT_TRUE(quarelIsNameFullpath("/a"));
    EXPECT_FALSE(quarelIsNameFullpath("a/b"));
    EXPECT_TRUE(quarelIsNameRelativePath("a/b"));
    EXPECT_FALSE(quarelIsNameRelativePath("/a/b"));
    // A relative path needs a separator, so a bare "a" counts as just a filename and not as a
    // relative path.
    EXPECT_FALSE(quarelIsNameRelativePath("a"));
    EXPECT_TRUE(quarelIsNameJustFilename("a"));
    EXPECT_FALSE(quarelIsNameJustFilename("a/b"));

    // A leading "./" is dropped, exactly one slash joins the parts, an absolute name ignores the
    // directory, and an empty directory adds no slash.
    struct Join {
        const char *dir, *name, *expect;
    } joins[] = {
        {"/dir", "./f", "/dir/f"}, {"/dir/", "f", "/dir/f"},   {"/dir", "/abs/f", "/abs/f"},
        {"rel", "sub/f", "rel/sub/f"}, {"", "./f", "f"},       {"/", "f", "/f"},
    };
    for (const Join &j : joins)
        EXPECT_EQ(take(quarelConcatenatePaths(q, j.dir, j.name)), j.expect) << j.dir << " " << j.name;

    EXPECT_EQ(take(quarelSplitDirectoryFromPath(q, "/a/b/f")), "/a/b");
    EXPECT_EQ(take(quarelSplitDirectoryFromPath(q, "a\\f")), "a");
    // A bare filename has an empty directory part, which is a valid result; null is kept for names
    // without a file part.
    EXPECT_EQ(take(quarelSplitDirectoryFromPath(q, "f")), "");
    EXPECT_EQ(take(quarelSplitDirectoryFromPath(q, "a/")), "(null)");
    EXPECT_EQ(take(quarelSplitFilenameFromPath(q, "/a/b/f.wav")), "f.wav");
    EXPECT_EQ(take(quarelSplitFilenameFromPath(q, "f.wav")), "f.wav");
    EXPECT_EQ(take(quarelSplitFilenameFromPath(q, "a/")), "(null)");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string here = cwd;
    // The root keeps its slash, while other directories come back without one. Relative names are
    // resolved against the working directory.
    EXPECT_EQ(take(quarelGetDirectoryForPath(q, "/f")), "/");
    EXPECT_EQ(take(quarelGetDirectoryForPath(q, "/a/b/f")), "/a/b");
    EXPECT_EQ(take(quarelGetDirectoryForPath(q, "f.orc")), here);
    EXPECT_EQ(take(quarelGetDirectoryForPath(q, "sub\\f.orc")),
              here + (here == "/" ? "" : "/") + "sub");
    EXPECT_EQ(take(quarelGetDirectoryForPath(q, "")), "(null)");
}

TEST(EnvPaths, OverlongWorkingDirectoryIsReportedNotFatal)
{
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    std::string base = "/tmp/quarel_env_longcwd_" + std::to_string(getpid());
    std::string dir = base;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::vector<std::string> made{dir};
    // Each level adds 51 characters, a slash and 50 letters. Many short components make the whole
    // path long while each name stays within the file system's limit.
    while (dir.size() < 600) {
        dir += "/" + std::string(50, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        made.push_back(dir);
    }
    ASSERT_EQ(chdir(dir.c_str()), 0);

    QUAREL *q = quarelCreate(nullptr);
    // Outside any API entry the failure is recorded and NULL comes back.
    q->engineState = 0;
    EXPECT_EQ(quarelGetDirectoryForPath(q, "f.orc"), nullptr);
    EXPECT_NE(q->engineState & QL_STATE_JUMPED, 0);
    // Inside an API entry it ends that entry with -1.
    EXPECT_EQ(quarel::apiGuard(q, [&] {
                  quarelGetDirectoryForPath(q, "f.orc");
                  return 0;
              }),
              -1);
    quarelDestroy(q);

    // The process leaves the deep directory before it is removed. Removal then runs from the
    // innermost level outwards, since rmdir accepts only empty directories.
    ASSERT_EQ(chdir(saved), 0);
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        rmdir(it->c_str());
}

}  // namespace
