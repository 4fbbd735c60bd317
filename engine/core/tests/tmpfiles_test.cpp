// Temporary files: fresh names, and their removal at reset.
#include "engine/core/engine.h"
#include "engine/core/tmpfiles.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives each test its own directory, with TMPDIR pointing at it, and an engine whose messages
// collect in one string.
class TmpFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *t = std::getenv("TMPDIR");
        hadTmpdir = t != nullptr;
        // Copied at once, because a later setenv may invalidate the pointer from getenv. The flag
        // keeps an unset variable apart from an empty one when it is restored.
        if (t)
            oldTmpdir = t;
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/quarel-tmpfiles-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("TMPDIR", dir.c_str(), 1);
        q = quarelCreate(&messages);
        ASSERT_NE(q, nullptr);
        quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
            char buf[1024];
            std::vsnprintf(buf, sizeof buf, format, args);
            *static_cast<std::string *>(e->hostData) += buf;
        });
    }
    void TearDown() override
    {
        // The engine goes first, while the directory holding its files still exists.
        quarelDestroy(q);
        if (hadTmpdir)
            setenv("TMPDIR", oldTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // A name made inside an API entry; "" when the entry failed.
    std::string make(const char *ext, int *result = nullptr)
    {
        std::string name;
        // The guard turns a fatal error inside the call into a result code. The assignment is then
        // never reached, so the name stays empty.
        int r = quarel::apiGuard(q, [&] {
            char *s = quarelTmpFileName(q, nullptr, ext);
            name = s;
            mfree(q, s);
            return 0;
        });
        if (result)
            *result = r;
        return name;
    }

    bool hadTmpdir = false;
    std::string oldTmpdir, dir, messages;
    QUAREL *q = nullptr;
};

TEST_F(TmpFilesTest, NamesAreFreshPrivateFiles)
{
    std::string a = make(nullptr), b = make(""), mid = make(".mid");
    for (const std::string &n : {a, b, mid}) {
        // rfind with position 0 tests only whether the name starts with this prefix.
        ASSERT_EQ(n.rfind(dir + "/quarel-", 0), 0u) << n;
        struct stat st;
        ASSERT_EQ(lstat(n.c_str(), &st), 0) << n;  // created, not merely named
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    // "/quarel-" is 8 characters and the unique part 6, making 14; ".mid" brings it to 18. An
    // empty extension adds nothing, just like a null one.
    EXPECT_EQ(a.size(), dir.size() + 14);
    EXPECT_NE(a, b);
    EXPECT_EQ(mid.size(), dir.size() + 18);
    EXPECT_EQ(mid.substr(mid.size() - 4), ".mid");

    // The engine holds the file open; writing through it reaches the name.
    int fd = tmpfile_descriptor(q, mid.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "MThd", 4), 4);
    struct stat st;
    ASSERT_EQ(stat(mid.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(tmpfile_descriptor(q, "/no/such/file"), -1);

    // A caller's buffer receives the name.
    char buffer[204];
    // With a buffer given, the result is that buffer, so there is nothing to free.
    int r = quarel::apiGuard(q, [&] { return quarelTmpFileName(q, buffer, ".sco") == buffer ? 0 : 1; });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(exists(buffer));

    // An unset TMPDIR and an empty one both fall back to /tmp.
    unsetenv("TMPDIR");
    std::string inTmp = make(".ext");
    EXPECT_EQ(inTmp.rfind("/tmp/quarel-", 0), 0u) << inTmp;
    setenv("TMPDIR", "", 1);
    std::string inTmp2 = make(nullptr);
    EXPECT_EQ(inTmp2.rfind("/tmp/quarel-", 0), 0u) << inTmp2;
    // The last two files lie outside the test's directory, where TearDown would not reach them, so
    // this reset is also their cleanup.
    quarelReset(q);
    EXPECT_FALSE(exists(inTmp));
    EXPECT_FALSE(exists(inTmp2));
}

TEST_F(TmpFilesTest, NoFileCanBeMadeIsFatal)
{
    std::string longDir(300, 'x');
    // One directory does not exist, and the other has a 300-character name, beyond the usual limit
    // of 255. The second value stays set after the loop, so the last call below fails too.
    for (const std::string &bad : {dir + "/nonexistent", "/" + longDir}) {
        setenv("TMPDIR", bad.c_str(), 1);
        messages.clear();
        int r = 0;
        EXPECT_EQ(make(".sco", &r), "");
        EXPECT_EQ(r, QUAREL_ERROR) << bad.substr(0, 40);
        EXPECT_NE(messages.find(" *** cannot create temporary file"), std::string::npos);
    }
    // Outside an API entry the call returns NULL.
    EXPECT_EQ(quarelTmpFileName(q, nullptr, nullptr), nullptr);
}

TEST_F(TmpFilesTest, ResetRemovesListedAndMadeFiles)
{
    std::string listed = make(".mid");
    std::string unlisted = make(".sco");       // made, never listed
    std::string gone = make(".ext");           // listed, then removed by someone
    std::string userRemoved = make(".ext");    // made, removed by its user
    std::string embedded = dir + "/soundin.1"; // listed, not made here
    FILE *f = std::fopen(embedded.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Listing is separate from making: the engine already tracks the files it made, and this also
    // lets it remove one it did not make, such as the embedded file.
    add_tmpfile(q, listed.c_str());
    add_tmpfile(q, gone.c_str());
    add_tmpfile(q, embedded.c_str());
    ASSERT_EQ(unlink(gone.c_str()), 0);
    ASSERT_EQ(unlink(userRemoved.c_str()), 0);

    // A name reused by another file after its user removed it is not ours.
    f = std::fopen(userRemoved.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    messages.clear();
    quarelReset(q);
    for (const std::string &n : {listed, unlisted, embedded})
        EXPECT_FALSE(exists(n)) << n;
    // The file has the old name but is a different file, so going by the name alone would delete
    // it.
    EXPECT_TRUE(exists(userRemoved));
    for (const std::string &n : {listed, unlisted, embedded})
        EXPECT_NE(messages.find("Removing temporary file " + n + " ...\n"), std::string::npos) << n;
    // Only a listed name warns when its file is already gone; the made file that its user removed
    // is passed over without any message.
    EXPECT_NE(messages.find("WARNING: could not remove " + gone + "\n"), std::string::npos)
        << messages;
    EXPECT_EQ(messages.find(userRemoved), std::string::npos);

    // The lists ended empty.
    messages.clear();
    // A second reset must find nothing left to remove.
    quarelReset(q);
    EXPECT_EQ(messages.find("temporary file"), std::string::npos);
    EXPECT_EQ(q->tempFiles, nullptr);
}

TEST_F(TmpFilesTest, NameWithoutAnEngineIsCreatedForTheCaller)
{
    char buffer[256];
    ASSERT_EQ(mytmpnam(buffer), buffer);
    EXPECT_EQ(std::string(buffer).rfind(dir + "/quarel-", 0), 0u);
    EXPECT_TRUE(exists(buffer));
    // No engine knows of this file, so no reset would remove it.
    unlink(buffer);
}

}  // namespace
