// Shared fixture of the option-file, document and compile tests: a
// pre-compiled engine whose messages are collected, run inside a fresh
// working directory with its own TMPDIR, HOME and no QUARELRC.
#pragma once

#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace driver_test {

// Gives the driver tests a private directory tree, a few file helpers and a pre-compiled engine
// whose messages are gathered in strings. SetUp makes the directories, enters the working one and
// sets the environment before it creates the engine; TearDown destroys the engine, goes back and
// deletes the tree. The static callback finds its test through the engine's hostData and appends
// to `all`, and for errors to `errors` too. Tests enter the engine through compile, or through
// guarded for inner functions. read_file gives the bytes unchanged, or "" when the file cannot be
// opened.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &text)
{
    // An existing file is emptied first. The unnamed stream closes at the end of the statement, so
    // the text is written out before the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

inline bool exists(const std::string &path)
{
    struct stat sb;
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // does not.
    return lstat(path.c_str(), &sb) == 0;
}

inline void remove_tree(const std::string &path)
{
    struct stat sb;
    // Links are not followed: one that leads to a directory is unlinked below, and its target is
    // left alone.
    if (lstat(path.c_str(), &sb) != 0)
        return;
    if (S_ISDIR(sb.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                // Following "." would never end, and ".." would climb out of the tree.
                if (n != "." && n != "..")
                    remove_tree(path + "/" + n);
            }
            closedir(d);
        }
        // rmdir takes only an empty directory, so the entries have to go first.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Entries of a directory, "." and ".." left out.
inline std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, the same as an empty one.
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// An environment variable set for one test and put back afterwards.
class ScopedEnv {
public:
    // A copy would put the variable back a second time when it is destroyed.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        // Keeps a variable that was unset apart from one set to an empty string, since the two are
        // restored differently.
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array, not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char pattern[] = "/tmp/quarel-driver-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        work = root + "/work";
        tmp = root + "/tmp";
        home = root + "/home";
        for (const std::string *d : {&work, &tmp, &home})
            ASSERT_EQ(mkdir(d->c_str(), 0700), 0);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(work.c_str()), 0);
        env.emplace_back("TMPDIR", tmp.c_str());
        env.emplace_back("HOME", home.c_str());
        // Null removes the variable, so the settings of whoever runs the tests cannot change the
        // results.
        env.emplace_back("QUARELRC", nullptr);
        env.emplace_back("SFOUTYP", nullptr);
        q = quarelCreate(nullptr);
        ASSERT_NE(q, nullptr);
        // Set before the callback, which casts this pointer back to the test on each message.
        q->hostData = this;
        quarelSetMessageCallback(q, collect);
        ASSERT_EQ(quarelPreCompile(q), 0);
    }

    void TearDown() override
    {
        // The engine is still null when SetUp stopped at an earlier assertion.
        if (q)
            quarelDestroy(q);
        // The process has to leave the working directory before the tree that contains it is
        // removed.
        if (chdir(oldCwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << oldCwd;
        remove_tree(root);
    }

    static void collect(QUAREL *e, int attr, const char *format, va_list args)
    {
        char buf[8192];
        // A message longer than 8191 characters is cut to fit.
        std::vsnprintf(buf, sizeof buf, format, args);
        auto *t = static_cast<DriverTest *>(e->hostData);
        t->all += buf;
        // The type is only part of the attribute, so the other bits are masked off before the
        // comparison.
        if ((attr & QLMSG_TYPE_MASK) == QLMSG_ERROR)
            t->errors += buf;
    }

    // Sets a process variable for the rest of the test and pre-compiles
    // again, so the engine's environment picks it up.
    void set_env(const char *name, const char *value)
    {
        env.emplace_back(name, value);
        ASSERT_EQ(quarelPreCompile(q), 0);
    }

    bool printed(const std::string &text) const { return all.find(text) != std::string::npos; }

    // Runs body as an API entry would, so fatal errors become -1.
    int guarded(const std::function<int()> &body)
    {
        return quarel::apiGuard(q, [&] { return body(); });
    }

    int compile(std::initializer_list<const char *> args)
    {
        std::vector<std::string> store{"quarel"};
        for (const char *a : args)
            store.emplace_back(a);
        std::vector<char *> argv;
        // The strings own writable characters, as argv requires. Their addresses are taken after
        // the last one is added, because growth of the vector may move them.
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        return quarelCompile(q, static_cast<int>(store.size()), argv.data());
    }

    QUAREL *q = nullptr;
    std::string root, work, tmp, home, oldCwd;
    std::string all, errors;
    // A list keeps its elements in place as it grows, which a type that cannot be copied needs.
    std::list<ScopedEnv> env;  // put back after the engine is gone
};

}  // namespace driver_test
