// In-memory text files: growth, appends that keep trailing NULs, reading,
// seeking and whole-file copies.
#include "engine/core/corfile.h"
#include "engine/core/environment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

struct CorfileDeleter {
    Corfile *f;
    ~CorfileDeleter() { corfile_rm(&f); }
};

TEST(Corfile, WritingGrowsAndStaysTerminated)
{
    Corfile *f = corfile_create_w();
    CorfileDeleter d{f};
    EXPECT_EQ(f->capacity, 100);
    for (int i = 0; i < 99; i++)
        corfile_putc('a' + i % 26, f);
    EXPECT_EQ(f->capacity, 100);
    EXPECT_EQ(f->body[99], '\0');
    corfile_putc('z', f);
    EXPECT_EQ(f->capacity, 200);
    EXPECT_EQ(corfile_length(f), 100);
    EXPECT_EQ(f->body[100], '\0');

    corfile_flush(f);
    EXPECT_EQ(f->capacity, 101);
    EXPECT_EQ(corfile_tell(f), 0);
    EXPECT_EQ(corfile_getc(f), 'a');

    // A long text grows by a share of its size: a few dozen reallocations
    // for a megabyte, not ten thousand copies of ever longer texts.
    Corfile *g = corfile_create_w();
    CorfileDeleter dg{g};
    int growths = 0;
    for (int i = 0; i < 1000000; i++) {
        int before = g->capacity;
        corfile_putc('x', g);
        growths += g->capacity != before;
    }
    EXPECT_EQ(corfile_length(g), 1000000);
    EXPECT_LT(growths, 50);
    EXPECT_LT(g->capacity, 1500000 + 100);
}

TEST(Corfile, PutsKeepsTrailingNulsLast)
{
    Corfile *f = corfile_create_w();
    CorfileDeleter d{f};
    corfile_puts("ab", f);
    corfile_putc('\0', f);
    corfile_putc('\0', f);
    corfile_puts("cd", f);
    EXPECT_EQ(corfile_tell(f), 6);
    EXPECT_EQ(std::memcmp(f->body, "abcd\0\0", 7), 0);
}

TEST(Corfile, ReadingStopsAtTheEndWithoutMoving)
{
    Corfile *f = corfile_create_r("x\xff");
    CorfileDeleter d{f};
    EXPECT_EQ(f->capacity, 3);
    EXPECT_EQ(corfile_getc(f), 'x');
    EXPECT_EQ(corfile_getc(f), -1);  // 0xFF reads as -1 like the end
    EXPECT_EQ(corfile_tell(f), 2);
    EXPECT_EQ(corfile_getc(f), -1);
    EXPECT_EQ(corfile_getc(f), -1);
    EXPECT_EQ(corfile_tell(f), 2);
    corfile_ungetc(f);
    corfile_ungetc(f);
    corfile_ungetc(f);  // never before the start
    EXPECT_EQ(corfile_tell(f), 0);
}

TEST(Corfile, NumbersEndAtWhiteSpaceOrTheEnd)
{
    Corfile *f = corfile_create_r("12.5 7");
    CorfileDeleter d{f};
    EXPECT_FLOAT_EQ(corfile_get_flt(f), 12.5f);
    EXPECT_EQ(*corfile_current(f), ' ');
    corfile_getc(f);
    EXPECT_FLOAT_EQ(corfile_get_flt(f), 7.0f);
    EXPECT_EQ(corfile_tell(f), 6);
    EXPECT_FLOAT_EQ(corfile_get_flt(f), 0.0f);  // at the end: stays there
    EXPECT_EQ(corfile_tell(f), 6);
}

// Every number reads as the float of its correctly rounded double, as the
// C library's conversion gives it: plain decimals on the short path, the
// rest (exponents, too many digits, trailing text) through the library.
TEST(Corfile, NumbersReadAsTheLibraryConvertsThem)
{
    const char *cases[] = {"0",         "-0",          "+3",          "5.",
                           ".5",        "-.25",        "0.1",         "103.7",
                           "3796.3",    "0.001",       "44100",       "-2.7182818",
                           "123456789012345", "1234567890.12345", "1234567890.123456",
                           "0.30000000000000004", "16777217", "1e3",   "2.5E-2",
                           "12abc",     "-",           ".",           "1.2.3",
                           "inf",       "nan",         "0x10",        "99999999999999999999"};
    for (const char *text : cases) {
        Corfile *f = corfile_create_r(text);
        CorfileDeleter d{f};
        const float want = static_cast<float>(std::strtod(text, nullptr));
        const float got = corfile_get_flt(f);
        uint32_t a, b;
        std::memcpy(&a, &want, sizeof a);
        std::memcpy(&b, &got, sizeof b);
        if (want != want)
            EXPECT_NE(got, got) << text;
        else
            EXPECT_EQ(a, b) << text << ": " << got << " for " << want;
        EXPECT_EQ(corfile_tell(f), static_cast<int>(std::strlen(text))) << text;
    }
}

TEST(Corfile, SeekIsChecked)
{
    Corfile *f = corfile_create_r("hello");
    CorfileDeleter d{f};
    struct Case {
        int offset, whence, result, position;
    } cases[] = {
        {2, 0, 0, 2}, {1, 1, 0, 3}, {0, 2, 0, 5}, {5, 2, 0, 0},
        {6, 0, -1, 0}, {-1, 0, -1, 0}, {6, 2, -1, 0}, {3, 7, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " " << c.whence);
        EXPECT_EQ(corfile_seek(f, c.offset, c.whence), c.result);
        EXPECT_EQ(corfile_tell(f), c.position);
    }
    corfile_reset(f);
    EXPECT_EQ(corfile_length(f), 0);
    corfile_rm(&d.f);
    EXPECT_EQ(d.f, nullptr);
    corfile_rm(&d.f);  // a cleared pointer is ignored
}

TEST(Corfile, CopyOfAWholeFile)
{
    char dir[] = "/tmp/corfile_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/t.sco";
    std::string big(1500, 'x');
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
    std::string empty = std::string(dir) + "/empty.sco";
    std::fclose(std::fopen(empty.c_str(), "wb"));

    QUAREL *q = quarelCreate(nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(quarelInitEnv(q), 0);
    // Score texts are rewound for reading; the second NUL goes with the shrink.
    Corfile *c = copy_to_corefile(q, path.c_str(), nullptr, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(corfile_body(c)), big);
    EXPECT_EQ(corfile_tell(c), 0);
    EXPECT_EQ(c->capacity, 1501);
    corfile_rm(&c);
    // Orchestra texts stay positioned behind their two NULs.
    c = copy_to_corefile(q, path.c_str(), nullptr, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(corfile_tell(c), 1502);
    EXPECT_EQ(std::memcmp(corfile_body(c) + 1499, "x\0\0", 3), 0);
    corfile_rm(&c);
    c = copy_to_corefile(q, empty.c_str(), nullptr, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(corfile_length(c), 0);
    corfile_rm(&c);
    // Found on a search path, and not at all.
    ASSERT_EQ(quarelSetEnv(q, "INCDIR", dir), 0);
    c = copy_to_corefile(q, "t.sco", "INCDIR", 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(corfile_length(c), 1500);
    corfile_rm(&c);
    EXPECT_EQ(copy_to_corefile(q, "t.sco", nullptr, 1), nullptr);
    EXPECT_EQ(copy_to_corefile(q, "missing.sco", "INCDIR", 1), nullptr);
    EXPECT_EQ(q->openFileList, nullptr);  // every file closed again
    quarelDestroy(q);
    unlink(path.c_str());
    unlink(empty.c_str());
    rmdir(dir);
}

}  // namespace
