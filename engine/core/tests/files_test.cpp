// File opening by name and kind, the open-file list, the host's file-open
// notification and the sound-file type codes.
#include "engine/core/engine.h"
#include "engine/core/environment.h"
#include "engine/core/files.h"
#include "io/sndfile_types.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises finding, opening, recording and closing files in a real scratch directory tree, and
// the mapping from libsndfile formats to numeric codes. The fixture enters the tree's work
// directory and creates an engine whose hostData points to a Capture, where the callbacks store
// what they receive. An open goes from name and search list to a handle on the engine's list and a
// notice to the host. Tests then compare notices, list contents and descriptor counts to see that
// closing, resetting and failing leave nothing open. The last test covers the format mapping alone
// and needs no engine.
struct Notice {
    std::string path;
    int type, isOutput, isTemporary;
};

// Reached by the callbacks through the engine's hostData. Both members keep growing during a test,
// so a test that checks one open at a time clears the notices first.
struct Capture {
    std::vector<Notice> notices;
    std::string messages;
};

// The count includes "." and ".." and the descriptor used by opendir itself, so only the
// difference between two calls has meaning.
int open_descriptor_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// The mask can only be read by setting it, so it is cleared and put back at once. A file made by
// another thread in between would get no mask.
mode_t current_umask()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

// F_GETFD fails on a closed descriptor and changes nothing on an open one. A closed number that
// has since been reused counts as open.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on. Existing content is replaced.
void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A short sound file of the given format, written with libsndfile.
void write_sound(const std::string &path, int format, int channels = 1, int rate = 22050)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed ASSERT leaves only this helper; the calling test continues.
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    // There is room for 64 frames of two channels, so callers must not ask for more than two.
    float frames[64 * 2] = {};
    for (int i = 0; i < 64 * channels; i++)
        frames[i] = 0.25f;
    sf_writef_float(sf, frames, 64);
    sf_close(sf);
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name into this buffer, so it must be a writable array and root
        // is taken from it afterwards.
        char pattern[] = "/tmp/quarel-files-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char *d : {"/work", "/d1", "/d2"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
        ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
        // Relative names in the tests now resolve inside the scratch tree. The old directory is
        // saved first because TearDown has to return to it.
        ASSERT_EQ(chdir((root + "/work").c_str()), 0);

        q = quarelCreate(&capture);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(quarelInitEnv(q), 0);
        // A lambda without captures converts to a plain function pointer, so it reaches the test's
        // data through hostData, which quarelCreate received. Each message is cut at 1023
        // characters.
        quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
            char buf[1024];
            std::vsnprintf(buf, sizeof buf, format, args);
            static_cast<Capture *>(e->hostData)->messages += buf;
        });
        // The path is copied into a string, so the notice stays valid whatever happens to the name
        // after the callback returns.
        q->fileOpenCallback = [](QUAREL *e, const char *name, int type, int isOutput,
                                 int isTemporary) {
            static_cast<Capture *>(e->hostData)->notices.push_back(
                {name, type, isOutput, isTemporary});
        };
    }
    void TearDown() override
    {
        // The engine goes first, while the tree and the capture still exist. The process then
        // leaves the tree before it is deleted.
        quarelDestroy(q);
        ASSERT_EQ(chdir(oldCwd), 0);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Copies and frees a string allocated by the engine, with "(null)" standing for a null pointer
    // so that failed searches fit in the same table as found paths.
    std::string take(char *s)
    {
        std::string r = s ? s : "(null)";
        mfree(q, s);
        return r;
    }

    // The list from newest to oldest, checking the back links.
    std::vector<FileHandle *> listed()
    {
        std::vector<FileHandle *> out;
        FileHandle *prev = nullptr;
        for (FileHandle *f = q->openFileList; f; f = f->next) {
            // The newest entry must have a null back link, and each later one must point to the
            // entry just visited.
            EXPECT_EQ(f->prev, prev);
            out.push_back(f);
            prev = f;
        }
        return out;
    }

    std::string root;
    char oldCwd[4096];
    Capture capture;
    QUAREL *q = nullptr;
};

TEST_F(FilesTest, ReadingSearchesWorkingDirectoryThenSearchPaths)
{
    std::string d1 = root + "/d1", d2 = root + "/d2";
    // With this value the search tries the working directory, then d2, then d1. That is why
    // "only1", present in both, is found in d2, and "both" comes back without a directory in
    // front.
    ASSERT_EQ(quarelSetEnv(q, "SFDIR", (d1 + ";" + d2).c_str()), 0);
    write_text("both", "cwd");
    write_text(d1 + "/both", "d1");
    write_text(d1 + "/only1", "d1");
    write_text(d2 + "/only1", "d2");
    write_text(d2 + "/only2", "d2");
    // The working directory holds a directory of this name, so the search has to pass over it and
    // go on to the regular file in d2.
    ASSERT_EQ(mkdir("adir", 0755), 0);
    ASSERT_EQ(mkdir((d1 + "/adir").c_str(), 0755), 0);
    write_text(d2 + "/adir", "d2");

    struct Case {
        const char *name;
        std::string expected;
    } cases[] = {
        {"both", "both"},                    // the working directory wins
        {"only1", d2 + "/only1"},            // the last directory of the list comes first
        {"only2", d2 + "/only2"},
        {"./only2", d2 + "/only2"},
        {"adir", d2 + "/adir"},              // a directory is not the file asked for
        {"missing", "(null)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(quarelFindInputFile(q, c.name, "SFDIR")), c.expected) << c.name;

    // An absolute name is never searched for.
    std::string absent = root + "/work/only2";
    // d2 does hold a file called only2, so null shows that the last part of an absolute name is
    // not tried in the search directories.
    EXPECT_EQ(quarelFindInputFile(q, absent.c_str(), "SFDIR"), nullptr);
    // No list: only the name itself.
    EXPECT_EQ(quarelFindInputFile(q, "only2", nullptr), nullptr);
    EXPECT_EQ(take(quarelFindInputFile(q, "both", nullptr)), "both");
}

TEST_F(FilesTest, WritingGoesToTheFirstSearchDirectoryThatAccepts)
{
    std::string d1 = root + "/d1", d2 = root + "/d2";
    ASSERT_EQ(quarelSetEnv(q, "SFDIR", (d1 + ";" + d2).c_str()), 0);
    ASSERT_EQ(quarelSetEnv(q, "SSDIR", (root + "/nonexistent").c_str()), 0);

    int fd = -2;
    // SSDIR is last in the list, so its missing directory is tried first and fails. The next
    // candidate is d2, the last entry of SFDIR, and the file is made there.
    FileHandle *fh = quarelFileOpen(q, &fd, QL_FILE_WRITE, "out.bin", nullptr, "SFDIR;SSDIR");
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(fh->fd, fd);
    EXPECT_STREQ(quarelGetFileName(fh), (d2 + "/out.bin").c_str());
    ASSERT_EQ(write(fd, "abc", 3), 3);
    EXPECT_EQ(quarelFileClose(q, fh), 0);
    EXPECT_EQ(slurp(d2 + "/out.bin"), "abc");
    struct stat st;
    ASSERT_EQ(stat((d2 + "/out.bin").c_str(), &st), 0);
    // The file is requested with mode 0644 and the process mask takes bits away: a mask of 022
    // leaves 0644, while 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~current_umask());

    // No directory accepts: the working directory.
    fh = quarelFileOpen(q, &fd, QL_FILE_WRITE, "here.bin", nullptr, "SSDIR");
    ASSERT_NE(fh, nullptr);
    EXPECT_STREQ(quarelGetFileName(fh), "here.bin");
    quarelFileClose(q, fh);
    EXPECT_EQ(access("here.bin", F_OK), 0);

    // An absolute name is opened where it says or not at all.
    std::string bad = root + "/nonexistent/x.bin";
    // Starts at a plausible descriptor number, so the -1 afterwards proves that the failed open
    // wrote to it.
    fd = 7;
    EXPECT_EQ(quarelFileOpen(q, &fd, QL_FILE_WRITE, bad.c_str(), nullptr, "SFDIR"), nullptr);
    EXPECT_EQ(fd, -1);
}

TEST_F(FilesTest, BackslashesBecomeSlashesOnlyWithAList)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_text("sub/f.txt", "x");
    write_text("sub\\f.txt", "y");  // a name that holds a backslash
    FILE *stream = nullptr;
    // An empty list still counts as a list: it turns on the conversion but adds no directories.
    // The letter read tells which of the two files was opened.
    FileHandle *fh = quarelFileOpen(q, &stream, QL_FILE_STREAM, "sub\\f.txt", (void *)"rb", "");
    ASSERT_NE(fh, nullptr);
    EXPECT_STREQ(quarelGetFileName(fh), "sub/f.txt");
    EXPECT_EQ(std::fgetc(stream), 'x');
    quarelFileClose(q, fh);
    // With a null list the name is used exactly as given, and a backslash is an ordinary character
    // in a Linux file name.
    fh = quarelFileOpen(q, &stream, QL_FILE_STREAM, "sub\\f.txt", (void *)"rb", nullptr);
    ASSERT_NE(fh, nullptr);
    EXPECT_STREQ(quarelGetFileName(fh), "sub\\f.txt");
    EXPECT_EQ(std::fgetc(stream), 'y');
    quarelFileClose(q, fh);
}

TEST_F(FilesTest, SoundFilesOpenByKindAndReportTheirFormat)
{
    std::string d1 = root + "/d1";
    ASSERT_EQ(quarelSetEnv(q, "SSDIR", d1.c_str()), 0);
    write_sound(d1 + "/a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100);
    write_sound(d1 + "/a.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    write_sound(d1 + "/f.aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT);
    // Without a header the file says nothing about itself; its 256 bytes are 128 mono frames at
    // the 16-bit format described below.
    write_text(d1 + "/a.raw", std::string(256, '\0'));

    struct Case {
        const char *name;
        int reportedType;
        int channels;
        int rate;
    } cases[] = {
        {"a.wav", 14, 2, 44100},
        {"a.aif", 12, 1, 22050},
        {"f.aif", 13, 1, 22050},
        {"a.raw", 10, 1, 8000},  // through the caller's description
    };
    int before = open_descriptor_count();
    for (const Case &c : cases) {
        capture.notices.clear();
        // Built anew for every case because opening overwrites it. The files with headers replace
        // these values with their own, and only a.raw keeps 8000 Hz mono.
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16;
        SNDFILE *sf = nullptr;
        // Code 36 asks for the reported type to be worked out from the opened file: 14 for WAV, 12
        // for AIFF with integer samples, 13 for AIFF with floats, 10 for raw data.
        FileHandle *fh = quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_READ, c.name, &info,
                                                "SSDIR", 36, 0);
        ASSERT_NE(fh, nullptr) << c.name;
        EXPECT_EQ(sf, fh->soundFile);
        // An open sound file may account for exactly one descriptor; a second one kept beside
        // libsndfile's would show here.
        EXPECT_EQ(open_descriptor_count(), before + 1) << c.name;
        EXPECT_EQ(info.channels, c.channels) << c.name;
        EXPECT_EQ(info.samplerate, c.rate) << c.name;
        ASSERT_EQ(capture.notices.size(), 1u);
        EXPECT_EQ(capture.notices[0].path, d1 + "/" + c.name);
        EXPECT_EQ(capture.notices[0].type, c.reportedType) << c.name;
        EXPECT_EQ(capture.notices[0].isOutput, 0);
        // Sized for the two channels of a.wav, since libsndfile writes a whole frame at a time.
        float frame[2];
        EXPECT_EQ(sf_readf_float(sf, frame, 1), 1) << c.name;
        EXPECT_EQ(quarelFileClose(q, fh), 0);
        EXPECT_EQ(open_descriptor_count(), before) << c.name;
    }

    // A code other than 36 is reported as given.
    capture.notices.clear();
    SF_INFO info{};
    SNDFILE *sf = nullptr;
    FileHandle *fh = quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_READ, "a.wav", &info,
                                            "SSDIR", 63, 1);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(capture.notices.at(0).type, 63);
    EXPECT_EQ(capture.notices.at(0).isTemporary, 1);
    quarelFileClose(q, fh);

    // A headerless file without a description is refused, leaving nothing open.
    sf = reinterpret_cast<SNDFILE *>(&info);
    EXPECT_EQ(quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_READ, "a.raw", nullptr, "SSDIR", 36, 0),
              nullptr);
    EXPECT_EQ(sf, nullptr);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_TRUE(listed().empty());
}

TEST_F(FilesTest, WrittenSoundFileClipsAndReadsBack)
{
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *sf = nullptr;
    FileHandle *fh =
        quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_WRITE, "w.wav", &info, "SFDIR", 14, 0);
    ASSERT_NE(fh, nullptr);
    ASSERT_EQ(capture.notices.size(), 1u);
    EXPECT_EQ(capture.notices[0].isOutput, 1);
    // Full scale is 1.0, so the first sample is out of range and must come back as the largest
    // 16-bit value.
    float samples[2] = {2.0f, -0.5f};
    sf_writef_float(sf, samples, 2);
    // Closing comes before the read because libsndfile completes the header and writes out its
    // data at that point.
    EXPECT_EQ(quarelFileClose(q, fh), 0);

    SF_INFO in{};
    SNDFILE *r = sf_open("w.wav", SFM_READ, &in);
    ASSERT_NE(r, nullptr);
    short back[2];
    ASSERT_EQ(sf_readf_short(r, back, 2), 2);
    EXPECT_EQ(back[0], 32767);  // clipped, not wrapped
    sf_close(r);

    // A description libsndfile cannot write does not truncate the file.
    write_text("keep.wav", "precious");
    // WAV cannot hold Vorbis data, so the description is invalid. It has to be rejected before the
    // file is opened for writing, as that would already empty it.
    info.format = SF_FORMAT_WAV | SF_FORMAT_VORBIS;
    sf = reinterpret_cast<SNDFILE *>(&info);
    EXPECT_EQ(quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_WRITE, "keep.wav", &info, nullptr, 0, 0),
              nullptr);
    EXPECT_EQ(sf, nullptr);
    EXPECT_EQ(slurp("keep.wav"), "precious");
}

TEST_F(FilesTest, NotificationCarriesOutputFlagAndCodes)
{
    write_text("in.txt", "text");
    // For a stream the output flag follows the mode: "wb" sets it, while "a" and "rb" leave it at
    // 0. For descriptors it follows the kind. The code and the temporary flag are passed through
    // unchanged.
    struct Case {
        int type;
        const char *mode;
        int code;
        int isTemporary;
        int isOutput;
    } cases[] = {
        {QL_FILE_READ, nullptr, 0, 0, 0},
        {QL_FILE_WRITE, nullptr, 63, 1, 1},
        {QL_FILE_STREAM, "wb", 38, 1, 1},
        {QL_FILE_STREAM, "a", 62, 0, 0},
        {QL_FILE_STREAM, "rb", 4, 0, 0},
    };
    for (const Case &c : cases) {
        capture.notices.clear();
        // Receives either an int descriptor or a FILE pointer depending on the kind, so it is
        // zeroed storage large enough and aligned for both.
        void *handle[2] = {};
        // Opening for reading needs a file that exists, while the writing and appending rows can
        // create theirs.
        const char *name = c.type == QL_FILE_READ || (c.mode && c.mode[0] == 'r') ? "in.txt"
                                                                                  : "out.txt";
        FileHandle *fh = quarelFileOpenWithType(q, handle, c.type, name, (void *)c.mode, "",
                                                c.code, c.isTemporary);
        ASSERT_NE(fh, nullptr) << c.type << (c.mode ? c.mode : "");
        ASSERT_EQ(capture.notices.size(), 1u);
        EXPECT_EQ(capture.notices[0].path, name);
        EXPECT_EQ(capture.notices[0].type, c.code);
        EXPECT_EQ(capture.notices[0].isOutput, c.isOutput) << c.type << (c.mode ? c.mode : "");
        EXPECT_EQ(capture.notices[0].isTemporary, c.isTemporary);
        EXPECT_EQ(quarelFileClose(q, fh), 0);
    }
}

TEST_F(FilesTest, FailuresLeaveNothingOpenAndTheHandleCleared)
{
    int before = open_descriptor_count();
    // Both handles start with values that look valid, so the checks after each failure show that
    // they were really overwritten.
    int fd = 5;
    EXPECT_EQ(quarelFileOpen(q, &fd, QL_FILE_READ, "missing", nullptr, "SFDIR"), nullptr);
    EXPECT_EQ(fd, -1);
    FILE *stream = stdout;
    EXPECT_EQ(quarelFileOpen(q, &stream, QL_FILE_STREAM, "missing", (void *)"r", nullptr), nullptr);
    EXPECT_EQ(stream, nullptr);
    // A name the search refuses (ends in '/').
    EXPECT_EQ(quarelFileOpen(q, &fd, QL_FILE_READ, "dir/", nullptr, ""), nullptr);
    // A file that cannot be found is an ordinary result for the caller to handle: the host gets
    // neither a notice nor a message.
    EXPECT_TRUE(capture.notices.empty());
    EXPECT_TRUE(capture.messages.empty());

    // An invalid kind is reported and the handle left alone.
    fd = 5;
    EXPECT_EQ(quarelFileOpen(q, &fd, 6, "missing", nullptr, nullptr), nullptr);
    // The kind tells what type the handle has, so with an unknown kind there is no right value to
    // store in it.
    EXPECT_EQ(fd, 5);
    EXPECT_NE(capture.messages.find("internal error: quarelFileOpen(): invalid type: 6"),
              std::string::npos);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_TRUE(listed().empty());
}

TEST_F(FilesTest, ListStaysLinkedAndResetClosesEverything)
{
    write_text("f", "x");
    int fds[3];
    FileHandle *h[3];
    for (int i = 0; i < 3; i++) {
        // Opening one name three times gives three separate handles and descriptors, so each can
        // be closed without affecting the others.
        h[i] = quarelFileOpen(q, &fds[i], QL_FILE_READ, "f", nullptr, nullptr);
        ASSERT_NE(h[i], nullptr);
    }
    EXPECT_EQ(listed(), (std::vector<FileHandle *>{h[2], h[1], h[0]}));
    // The middle entry is closed because its removal has to repair the links on both sides, which
    // listed() checks.
    EXPECT_EQ(quarelFileClose(q, h[1]), 0);
    EXPECT_FALSE(fd_is_open(fds[1]));
    EXPECT_EQ(listed(), (std::vector<FileHandle *>{h[2], h[0]}));

    // A handle that is not on the list is refused, not dereferenced.
    EXPECT_EQ(quarelFileClose(q, h[1]), -1);
    EXPECT_NE(capture.messages.find("unknown file handle"), std::string::npos);

    // Files opened elsewhere can be recorded too.
    int own = open("f", O_RDONLY);
    // The system hands out the lowest free number, so this may be the one just released by h[1].
    // For that reason fds[1] is not checked again below.
    ASSERT_GE(own, 0);
    FileHandle *rec = quarelCreateFileHandle(q, &own, QL_FILE_READ, "f");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->fd, own);
    // An unknown kind and an empty name are both refused without adding an entry, so the list
    // holds the two remaining files and the recorded one.
    EXPECT_EQ(quarelCreateFileHandle(q, &own, 9, "f"), nullptr);
    EXPECT_EQ(quarelCreateFileHandle(q, &own, QL_FILE_READ, ""), nullptr);
    EXPECT_EQ(listed().size(), 3u);

    // Reset closes the recorded descriptor along with the engine's own, so a caller that hands one
    // over must not close it again.
    quarelReset(q);
    EXPECT_EQ(q->openFileList, nullptr);
    EXPECT_FALSE(fd_is_open(fds[0]));
    EXPECT_FALSE(fd_is_open(fds[2]));
    EXPECT_FALSE(fd_is_open(own));
}

TEST_F(FilesTest, FindOutputFileLeavesExistingFilesAlone)
{
    std::string d1 = root + "/d1";
    ASSERT_EQ(quarelSetEnv(q, "SFDIR", d1.c_str()), 0);
    write_text(d1 + "/exists.wav", "keep me");
    // The path is returned although the file exists, and its content must survive: the search may
    // test that it can be written but must not empty it.
    EXPECT_EQ(take(quarelFindOutputFile(q, "exists.wav", "SFDIR")), d1 + "/exists.wav");
    EXPECT_EQ(slurp(d1 + "/exists.wav"), "keep me");

    // A new name: found where it could be made, nothing left behind.
    EXPECT_EQ(take(quarelFindOutputFile(q, "new.wav", "SFDIR")), d1 + "/new.wav");
    // The search only answers where the file could go, so a caller still has to open it
    // afterwards.
    EXPECT_NE(access((d1 + "/new.wav").c_str(), F_OK), 0);

    std::string abs = root + "/work/abs.wav";
    write_text(abs, "mine");
    EXPECT_EQ(take(quarelFindOutputFile(q, abs.c_str(), "SFDIR")), abs);
    EXPECT_EQ(slurp(abs), "mine");
    std::string nowhere = root + "/nonexistent/x.wav";
    // The missing directory makes the absolute name fail outright; SFDIR is not used as a fallback
    // even though d1 would accept the file.
    EXPECT_EQ(quarelFindOutputFile(q, nowhere.c_str(), "SFDIR"), nullptr);
}

TEST(SoundFileTypes, CodesAndSampleSizes)
{
    // For most containers here the code depends on the container alone. AIFF also looks at the
    // samples: signed integers give 12, while unsigned 8-bit and floating-point samples give 13.
    // An unknown container gives 36.
    struct TypeCase {
        int sfFormat;
        int code;
    } types[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 14},   {SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 12},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 12},  {SF_FORMAT_AIFF | SF_FORMAT_PCM_U8, 13},
        {SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, 13},  {SF_FORMAT_AU | SF_FORMAT_ULAW, 15},
        {SF_FORMAT_RAW | SF_FORMAT_PCM_16, 10},   {SF_FORMAT_IRCAM | SF_FORMAT_FLOAT, 11},
        {SF_FORMAT_W64 | SF_FORMAT_PCM_24, 17},   {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 18},
        {SF_FORMAT_SD2 | SF_FORMAT_PCM_16, 16},   {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 19},
        {SF_FORMAT_CAF | SF_FORMAT_PCM_16, 20},   {SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22},
        {SF_FORMAT_MPC2K | SF_FORMAT_PCM_16, 23}, {SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 24},
        {SF_FORMAT_AVR | SF_FORMAT_PCM_16, 25},   {SF_FORMAT_XI | SF_FORMAT_DPCM_16, 35},
        {SF_FORMAT_PAF | SF_FORMAT_PCM_16, 30},   {SF_FORMAT_SVX | SF_FORMAT_PCM_16, 33},
        {0x7F0000 | SF_FORMAT_PCM_16, 36},
    };
    for (const TypeCase &t : types)
        EXPECT_EQ(sftype2qlfiletype(t.sfFormat), t.code) << std::hex << t.sfFormat;
    // Only 12 bits of the major format count.
    EXPECT_EQ(sftype2qlfiletype(0x10000000 | SF_FORMAT_WAV | SF_FORMAT_PCM_16), 14);

    // Pairs of sample format and bytes per sample. Float (6) takes 4 bytes and double (7) takes 8,
    // while compressed kinds such as 16, 17 and 96 count as 1. The last pair shows that the
    // container bits are ignored.
    int sizes[][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 1}, {6, 4}, {7, 8},
                      {16, 1}, {17, 1}, {96, 1}, {SF_FORMAT_WAV | 6, 4}};
    for (auto &s : sizes)
        EXPECT_EQ(sfsampsize(s[0]), s[1]) << s[0];
}

}  // namespace
