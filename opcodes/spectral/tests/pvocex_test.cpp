// The PVOC-EX file service: headers byte for byte, frames, refused headers
// and the file table, and the whole-file loader on top of it.
#include "quarel.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Each test builds one of these on its stack, so it gets its own engine, message log and temporary
// directory. The directory name joins the object's address and the process id, which keeps test
// programs running at the same time apart.
struct Engine {
    QUAREL *q = nullptr;
    std::string messages;
    fs::path dir;

    Engine()
    {
        // The object hands itself over as host data. The callback is a static function and has no
        // other way back to the log it must append to.
        q = quarelCreate(this);
        // The callback goes in before the precompile step, so messages from that step land in the
        // log too.
        quarelSetMessageCallback(q, record);
        EXPECT_EQ(0, quarelPreCompile(q));
        dir = fs::temp_directory_path() /
              ("quarel_pvocex_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" +
               std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~Engine()
    {
        // The engine goes first and the directory second, so the files are removed only after the
        // engine that may have them open has been destroyed.
        quarelDestroy(q);
        fs::remove_all(dir);
    }
    // A copy would destroy the same engine and directory a second time, and the host data would
    // still point to the first object.
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    std::string path(const std::string &name) const { return (dir / name).string(); }

    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        // Longer messages are cut to 1023 characters and a terminator, so a test can only search
        // for text within that length.
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Engine *>(quarelGetHostData(q))->messages += text;
    }
};

Bytes read_file(const std::string &path)
{
    // The buffer iterator takes bytes as they are, without skipping whitespace. A file that can't
    // be opened gives an empty vector, which the callers' size or content checks then catch.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const Bytes &b)
{
    // Opening truncates, so tests can write a name again. The stream closes on return, before the
    // caller opens the file through the service.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Stores the low 16 bits, low byte first, over bytes that must already exist. Nothing here grows
// the vector or checks the position.
void put16(Bytes &b, size_t at, uint32_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
// Little-endian like put16, and it also only overwrites: callers resize first.
void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const Bytes &b, size_t at)
{
    // The top byte is widened before its shift. As a plain int, a byte of 0x80 or more shifted by
    // 24 would not fit the positive range.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Appends an 8-byte chunk head, four tag characters and a length. The length is not tied to what
// follows, which lets the tests below declare sizes that the body does not have.
void append_tag(Bytes &b, const char *tag, uint32_t length)
{
    b.insert(b.end(), tag, tag + 4);
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, length);
}
// The float's bit pattern as an integer, so that put32 can store it and header fields can be
// compared exactly, not within a tolerance.
uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The 108 header bytes the file layout gives for one channel, 16-bit source,
// Hamming window and no custom window.
Bytes expected_header(uint32_t N, uint32_t overlap, uint32_t rate, uint32_t dataLength)
{
    Bytes b;
    // The RIFF length leaves out its own 8-byte head: 108 header bytes less 8 gives the 100 added
    // to the data length.
    append_tag(b, "RIFF", dataLength ? dataLength + 100 : 0);
    b.insert(b.end(), {'W', 'A', 'V', 'E'});
    append_tag(b, "fmt ", 80);
    // The fmt body starts at file byte 20, so offset f + k here is byte 20 + k in the tests that
    // patch headers: channels at 22, window type at 74, bins at 76, window length at 80, overlap
    // at 84, frame alignment at 88.
    size_t f = b.size();
    // The resize fills with zeros, so the four bytes at f + 20, which no line below sets, are
    // expected to be 0.
    b.resize(f + 80);
    put16(b, f + 0, 0xFFFE);
    put16(b, f + 2, 1);
    put32(b, f + 4, rate);
    put32(b, f + 8, rate * 2);
    put16(b, f + 12, 2);
    put16(b, f + 14, 16);
    // The extension size counts what follows this field: 80 bytes less the 18 up to here is 62.
    put16(b, f + 16, 62);
    put16(b, f + 18, 16);
    const unsigned char guid[16] = {0xc2, 0xb9, 0x12, 0x83, 0x6e, 0x2e, 0xd4, 0x11,
                                    0xa8, 0x24, 0xde, 0x5b, 0x96, 0xc3, 0xab, 0x21};
    // These bytes take file positions 44 to 59. The wrong GUID case flips one bit at 50.
    std::memcpy(&b[f + 24], guid, 16);
    put32(b, f + 40, 1);
    // The size of the block from f + 48 to the end of the chunk, 80 - 48 = 32.
    put32(b, f + 44, 32);
    put16(b, f + 48, 0);
    put16(b, f + 50, 0);
    put16(b, f + 52, 1);
    put16(b, f + 54, 1);
    put32(b, f + 56, N / 2 + 1);
    put32(b, f + 60, N);
    put32(b, f + 64, overlap);
    // A frame holds an amplitude and a frequency, 4 bytes each, for every bin. N = 1024 gives 513
    // bins and 4104 bytes.
    put32(b, f + 68, (N / 2 + 1) * 8);
    put32(b, f + 72, bits(static_cast<float>(rate) / static_cast<float>(overlap)));
    put32(b, f + 76, 0);
    append_tag(b, "data", dataLength);
    return b;
}

// A closed file of `frames` frames whose values count up from 0.
Bytes small_file(uint32_t N, uint32_t frames)
{
    // With N = 16 a frame is 9 bins, 72 bytes or 18 floats. Values run on across frames, so frame
    // j starts with 18 j, and the first float read tells which frame a seek reached.
    uint32_t align = (N / 2 + 1) * 8;
    Bytes b = expected_header(N, N / 4, 8000, frames * align);
    for (uint32_t i = 0; i < frames * align / 4; i++) {
        b.resize(b.size() + 4);
        put32(b, b.size() - 4, bits(static_cast<float>(i)));
    }
    return b;
}

// Writes ten frames, compares the closed file with the independently built header, then reads part
// of it back. The lengths in the header can only be right once the close has gone through, so the
// bytes are read after it.
TEST(PvocexFile, CreatedHeaderMatchesTheLayoutByteForByte)
{
    Engine e;
    std::string name = e.path("a.pvx");
    int fd = pvoc_createfile(e.q, name.c_str(), 1024, 256, 1, 0, 44100, 0, 0, 0.0f, nullptr, 0);
    ASSERT_EQ(0, fd) << pvoc_errorstr(e.q);
    std::vector<float> frames(10 * 1026);
    // Quarters are exact in a float, so equality holds after a round trip. The period of 97 does
    // not divide the 1026 floats of a frame, so neighbouring frames differ and a read from the
    // wrong one would show.
    for (size_t i = 0; i < frames.size(); i++)
        frames[i] = static_cast<float>(i % 97) * 0.25f;
    ASSERT_EQ(1, pvoc_putframes(e.q, fd, frames.data(), 10));
    ASSERT_EQ(1, pvoc_closefile(e.q, fd));

    Bytes b = read_file(name);
    // Ten frames of 4104 bytes are 41040.
    ASSERT_EQ(108u + 41040u, b.size());
    Bytes head(b.begin(), b.begin() + 108);
    EXPECT_EQ(expected_header(1024, 256, 44100, 41040), head);
    // 44100 / 256 is exactly 172.265625, so the bit patterns can be compared. Byte 92 is the
    // analysis rate, f + 72 in the header builder.
    EXPECT_EQ(bits(172.265625f), get32(b, 92));
    EXPECT_EQ(bits(frames[1027]), get32(b, 108 + 4 * 1027));

    PvocAnalysisFormat a;
    PvocWaveFormatEx w;
    fd = pvoc_openfile(e.q, name.c_str(), &a, &w);
    ASSERT_GE(fd, 0) << pvoc_errorstr(e.q);
    EXPECT_EQ(513u, a.analysisBins);
    EXPECT_EQ(4104u, a.frameAlign);
    EXPECT_EQ(88200u, w.avgBytesPerSec);
    EXPECT_EQ(10, pvoc_framecount(e.q, fd));
    std::vector<float> back(2 * 1026);
    // Seeking to 3 and reading two frames must give frames 3 and 4, the slice compared below.
    ASSERT_EQ(0, pvoc_fseek(e.q, fd, 3));
    EXPECT_EQ(2, pvoc_getframes(e.q, fd, back.data(), 2));
    EXPECT_EQ(std::vector<float>(frames.begin() + 3 * 1026, frames.begin() + 5 * 1026), back);
    EXPECT_EQ(1, pvoc_closefile(e.q, fd));
}

TEST(PvocexFile, CreateArgumentsAndDefaults)
{
    Engine e;
    PvocAnalysisFormat a;
    PvocWaveFormatEx w;
    // Creates a two-channel file, closes it and picks four fields out of the raw bytes into a and
    // w. Going past pvoc_openfile means these checks do not depend on the reader.
    auto made = [&](int overlap, int window, float param, int type) {
        std::string name = e.path("d.pvx");
        int fd = pvoc_createfile(e.q, name.c_str(), 1024, overlap, 2, 1, 48000, type, window,
                                 param, nullptr, 0);
        EXPECT_GE(fd, 0);
        pvoc_closefile(e.q, fd);
        Bytes b = read_file(name);
        std::memset(&a, 0, sizeof a);
        a.overlap = get32(b, 84);
        a.windowParam = 0;
        uint32_t p = get32(b, 96);
        std::memcpy(&a.windowParam, &p, 4);
        w.bitsPerSample = static_cast<uint16_t>(b[34] | (b[35] << 8));
        w.blockAlign = static_cast<uint16_t>(b[32] | (b[33] << 8));
    };
    made(0, 3, 6.8f, 1);
    // An overlap of 0 asks for the default, here 1024 / 8 = 128.
    EXPECT_EQ(128u, a.overlap);
    EXPECT_FLOAT_EQ(6.8f, a.windowParam);
    // Source type 1 is stored as 24 bits, so a sample block of two channels takes 2 x 3 = 6 bytes.
    EXPECT_EQ(24, w.bitsPerSample);
    EXPECT_EQ(6, w.blockAlign);
    made(100, 2, 6.8f, 3);
    EXPECT_EQ(100u, a.overlap);
    // The same parameter of 6.8 is passed again, but with window type 2 it is stored as 0. Type 3
    // above kept it.
    EXPECT_EQ(0.0f, a.windowParam);
    EXPECT_EQ(32, w.bitsPerSample);

    // Sizes give -3 (an overlap larger than N, an N of 0, no channels), analysis formats outside
    // the range -4, and an unknown window type -5.
    struct Bad {
        int N, overlap, channels, format, window, code;
    } bad[] = {
        {1024, 2048, 1, 0, 0, -3}, {0, 0, 1, 0, 0, -3},  {1024, 0, 0, 0, 0, -3},
        {1024, 0, 1, 3, 0, -4},    {1024, 0, 1, -1, 0, -4}, {1024, 0, 1, 0, 6, -5},
    };
    for (const Bad &c : bad) {
        std::string name = e.path("bad.pvx");
        EXPECT_EQ(-1, pvoc_createfile(e.q, name.c_str(), c.N, c.overlap, c.channels, c.format,
                                      44100, 0, c.window, 0.0f, nullptr, 0));
        EXPECT_EQ(c.code, e.q->pvocLastError) << c.N << " " << c.overlap;
        // The arguments are refused before a file is made, so a failed call leaves nothing on
        // disk.
        EXPECT_FALSE(fs::exists(name));
    }
    EXPECT_EQ(-1, pvoc_createfile(e.q, e.path("no/such/dir.pvx").c_str(), 1024, 0, 1, 0, 44100,
                                  0, 0, 0.0f, nullptr, 0));
    EXPECT_EQ(-7, e.q->pvocLastError);
    EXPECT_STREQ("\npvsys: unable to create file", pvoc_errorstr(e.q));
}

TEST(PvocexFile, CustomWindowRoundTripsAndMismatchesAreRefused)
{
    Engine e;
    float window[16];
    for (int i = 0; i < 16; i++)
        window[i] = 0.5f + static_cast<float>(i);
    PvocAnalysisFormat a;
    PvocWaveFormatEx w;

    std::string good = e.path("w.pvx");
    int fd = pvoc_createfile(e.q, good.c_str(), 16, 4, 1, 0, 8000, 0, 5, 0.0f, window, 16);
    ASSERT_GE(fd, 0);
    float frame[18] = {1, 2, 3};
    pvoc_putframes(e.q, fd, frame, 1);
    pvoc_closefile(e.q, fd);
    Bytes b = read_file(good);
    // Header, window chunk head, 16 window floats and one frame of 18 floats. The window chunk
    // sits between fmt and data, so it starts at 100 and moves the data tag to 100 + 72 = 172.
    ASSERT_EQ(108u + 8u + 64u + 72u, b.size());
    EXPECT_EQ(0, std::memcmp(&b[100], "PVXW", 4));
    EXPECT_EQ(0, std::memcmp(&b[172], "data", 4));
    fd = pvoc_openfile(e.q, good.c_str(), &a, &w);
    ASSERT_GE(fd, 0) << pvoc_errorstr(e.q);
    EXPECT_EQ(1, pvoc_framecount(e.q, fd));
    pvoc_closefile(e.q, fd);

    // A chunk of another kind between the window and the data is skipped.
    Bytes extra(b.begin(), b.begin() + 172);
    append_tag(extra, "LIST", 4);
    extra.insert(extra.end(), {1, 2, 3, 4});
    extra.insert(extra.end(), b.begin() + 172, b.end());
    // The RIFF length must grow with the 12 inserted bytes. Left as it was, it would no longer
    // match the end of the data and the file would be refused for that instead.
    put32(extra, 4, static_cast<uint32_t>(extra.size() - 8));
    write_file(good, extra);
    fd = pvoc_openfile(e.q, good.c_str(), &a, &w);
    EXPECT_GE(fd, 0) << pvoc_errorstr(e.q);
    pvoc_closefile(e.q, fd);

    // Creating a file accepts a window type that does not fit the window given; opening it does
    // not. The lambda returns the code the open leaves behind.
    auto code_of = [&](int type, const float *win) {
        std::string name = e.path("m.pvx");
        int i = pvoc_createfile(e.q, name.c_str(), 16, 4, 1, 0, 8000, 0, type, 0.0f, win, 16);
        EXPECT_GE(i, 0);
        pvoc_putframes(e.q, i, frame, 1);
        // A second frame lifts the RIFF length from 172 to 244 when there is no window chunk. With
        // one frame the file would fall under the smallest length accepted and never reach the
        // window check.
        pvoc_putframes(e.q, i, frame, 1);
        pvoc_closefile(e.q, i);
        EXPECT_EQ(-1, pvoc_openfile(e.q, name.c_str(), &a, &w));
        return e.q->pvocLastError;
    };
    // Window samples under a standard type give -23, and type 5 without samples gives -27.
    EXPECT_EQ(-23, code_of(1, window));
    EXPECT_EQ(-27, code_of(5, nullptr));
}

// Starts from one valid file and breaks it in a single respect per case, adjusting other fields
// where an earlier check would otherwise answer first. The expected code therefore shows which
// check refused it.
TEST(PvocexFile, CraftedHeadersAreRefusedWithTheirCodes)
{
    Engine e;
    const Bytes base = small_file(16, 3);  // 108 + 3 * 72 bytes
    // Some edits keep related fields consistent. Zero bins come with an alignment of 0, and
    // 0x20000001 bins times 8 wraps to 8 in 32 bits, the alignment stored with it, so a 32-bit
    // product would appear to match.
    struct Case {
        const char *what;
        std::function<void(Bytes &)> edit;
        int code;
    } cases[] = {
        {"valid", [](Bytes &) {}, 0},
        {"not RIFF", [](Bytes &b) { b[0] = 'X'; }, -17},
        {"RIFF length 175", [](Bytes &b) { put32(b, 4, 175); }, -19},
        {"not WAVE", [](Bytes &b) { b[8] = 'X'; }, -20},
        {"fmt of 78 bytes", [](Bytes &b) { put32(b, 16, 78); }, -14},
        {"wrong GUID", [](Bytes &b) { b[50] ^= 1; }, -21},
        {"wrong version", [](Bytes &b) { put32(b, 60, 2); }, -21},
        {"wrong tag", [](Bytes &b) { put16(b, 20, 1); }, -21},
        {"no channels", [](Bytes &b) { put16(b, 22, 0); }, -21},
        {"zero bins", [](Bytes &b) { put32(b, 76, 0); put32(b, 88, 0); }, -21},
        {"wrong alignment", [](Bytes &b) { put32(b, 88, 71); }, -21},
        {"bins x 8 overflows", [](Bytes &b) { put32(b, 76, 0x20000001u); put32(b, 88, 8); }, -21},
        {"bytes after data",
         [](Bytes &b) {
             b.insert(b.end(), {0, 0, 0, 0});
             // With the RIFF length corrected, the only thing left wrong is that the data chunk
             // ends 4 bytes before the RIFF body does.
             put32(b, 4, static_cast<uint32_t>(b.size() - 8));
         },
         -25},
        {"RIFF length too short", [](Bytes &b) { put32(b, 4, get32(b, 4) - 4); }, -25},
        {"data chunk cut below one frame", [](Bytes &b) { b.resize(130); }, -25},
        {"fmt renamed data", [](Bytes &b) { std::memcpy(&b[12], "data", 4); }, -25},
        {"data before fmt",
         [](Bytes &b) {
             // Cutting after the WAVE tag leaves 12 bytes. The data chunk adds 8 + 200, so the
             // file has 220 bytes and the RIFF length is 212.
             b.resize(12);
             append_tag(b, "data", 200);
             b.resize(b.size() + 200);
             put32(b, 4, 212);
         },
         -26},
        {"no data chunk",
         [](Bytes &b) {
             // Under an unknown tag the chunk is passed over, and the search runs out of file
             // without finding data.
             std::memcpy(&b[100], "junk", 4);
         },
         -29},
        {"chunk past the RIFF body", [](Bytes &b) { put32(b, 16, 100000); }, -29},
        {"PVXW before fmt",
         [](Bytes &b) { std::memcpy(&b[12], "PVXW", 4); }, -22},
        {"window of type 5 larger than its chunk",
         [](Bytes &b) {
             // Type 5 calls for 16 floats, 64 bytes, while the chunk declares and holds 8.
             put16(b, 74, 5);
             Bytes w;
             append_tag(w, "PVXW", 8);
             w.resize(w.size() + 8);
             b.insert(b.begin() + 100, w.begin(), w.end());
             put32(b, 4, static_cast<uint32_t>(b.size() - 8));
         },
         -24},
        {"huge window length",
         [](Bytes &b) {
             put16(b, 74, 5);
             // 0x3fffc000 floats take 0xffff0000 bytes, just what the chunk declares, and the RIFF
             // length is set to its maximum to cover it. The sizes agree with each other, but the
             // file holds only a few hundred bytes.
             put32(b, 80, 0x3fffc000u);
             Bytes w;
             append_tag(w, "PVXW", 0xffff0000u);
             b.insert(b.begin() + 100, w.begin(), w.end());
             put32(b, 4, 0xffffffffu);
         },
         -24},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so edits do not add up.
        Bytes b = base;
        c.edit(b);
        std::string name = e.path("c.pvx");
        write_file(name, b);
        PvocAnalysisFormat a;
        PvocWaveFormatEx w;
        int fd = pvoc_openfile(e.q, name.c_str(), &a, &w);
        // Checked for the valid case as well: a successful open must leave the code at 0.
        EXPECT_EQ(c.code, e.q->pvocLastError) << c.what;
        if (c.code == 0) {
            ASSERT_GE(fd, 0) << c.what;
            EXPECT_EQ(3, pvoc_framecount(e.q, fd));
            pvoc_closefile(e.q, fd);
        } else {
            EXPECT_EQ(-1, fd) << c.what;
        }
    }
    // A longer fmt chunk is read to its end.
    Bytes longer(base.begin(), base.begin() + 100);
    longer.insert(longer.end(), {9, 9, 9, 9});
    longer.insert(longer.end(), base.begin() + 100, base.end());
    // The fmt chunk now declares 84 bytes and has four extra ones before the data tag. A reader
    // that took 80 for granted would look for the next chunk in the middle of them; reading 0 to
    // 17 below shows that the data was found.
    put32(longer, 16, 84);
    put32(longer, 4, static_cast<uint32_t>(longer.size() - 8));
    write_file(e.path("l.pvx"), longer);
    PvocAnalysisFormat a;
    PvocWaveFormatEx w;
    int fd = pvoc_openfile(e.q, e.path("l.pvx").c_str(), &a, &w);
    ASSERT_GE(fd, 0) << pvoc_errorstr(e.q);
    float frame[18];
    EXPECT_EQ(1, pvoc_getframes(e.q, fd, frame, 1));
    EXPECT_EQ(0.0f, frame[0]);
    EXPECT_EQ(17.0f, frame[17]);
    pvoc_closefile(e.q, fd);

    EXPECT_EQ(-1, pvoc_openfile(e.q, e.path("missing.pvx").c_str(), &a, &w));
    EXPECT_EQ(-9, e.q->pvocLastError);
    // The file exists this time, so -8 comes from the null format pointer alone.
    EXPECT_EQ(-1, pvoc_openfile(e.q, e.path("l.pvx").c_str(), nullptr, &w));
    EXPECT_EQ(-8, e.q->pvocLastError);
}

TEST(PvocexFile, CutFileSeekAndBadIndices)
{
    Engine e;
    Bytes b = small_file(16, 4);
    // The header still declares four frames while the file holds two and a half.
    b.resize(108 + 72 * 2 + 36);  // 2.5 frames left
    std::string name = e.path("cut.pvx");
    write_file(name, b);
    PvocAnalysisFormat a;
    PvocWaveFormatEx w;
    int fd = pvoc_openfile(e.q, name.c_str(), &a, &w);
    ASSERT_GE(fd, 0) << pvoc_errorstr(e.q);
    // The count follows the header, not the bytes present. Reading then returns the two whole
    // frames, and after them 0, never the half frame.
    EXPECT_EQ(4, pvoc_framecount(e.q, fd));
    std::vector<float> buf(4 * 18);
    EXPECT_EQ(2, pvoc_getframes(e.q, fd, buf.data(), 4));
    // The last float of the second frame, 2 x 18 - 1.
    EXPECT_EQ(35.0f, buf[35]);
    EXPECT_EQ(0, pvoc_getframes(e.q, fd, buf.data(), 4));
    pvoc_closefile(e.q, fd);

    // Frame 1 of a two-channel file is the second analysis time.
    Bytes two = small_file(16, 4);
    // Only the channel count changes, so the four stored frames become two analysis times of two
    // channels.
    put16(two, 22, 2);
    write_file(name, two);
    fd = pvoc_openfile(e.q, name.c_str(), &a, &w);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, pvoc_fseek(e.q, fd, 1));
    ASSERT_EQ(1, pvoc_getframes(e.q, fd, buf.data(), 1));
    // Analysis time 1 is stored frame 2, which starts with 2 x 18 = 36.
    EXPECT_EQ(36.0f, buf[0]);
    // Position 3 is past both analysis times. The seek still succeeds and lands on the last stored
    // frame, which starts with 3 x 18 = 54. A negative position is refused instead.
    ASSERT_EQ(0, pvoc_fseek(e.q, fd, 3));
    ASSERT_EQ(1, pvoc_getframes(e.q, fd, buf.data(), 1));
    EXPECT_EQ(54.0f, buf[0]);
    EXPECT_EQ(-1, pvoc_fseek(e.q, fd, -2));
    pvoc_closefile(e.q, fd);

    // A negative index, one already closed and one past the table must all be turned away. The
    // failure value differs by call: -1 from counting, reading and seeking, but 0 from writing and
    // closing, where 1 means success.
    for (int bad : {-1, fd, 99}) {
        EXPECT_EQ(-1, pvoc_framecount(e.q, bad));
        EXPECT_EQ(-38, e.q->pvocLastError);
        EXPECT_EQ(-1, pvoc_getframes(e.q, bad, buf.data(), 1));
        EXPECT_EQ(0, pvoc_putframes(e.q, bad, buf.data(), 1));
        EXPECT_EQ(-1, pvoc_fseek(e.q, bad, 0));
        EXPECT_EQ(0, pvoc_closefile(e.q, bad));
        EXPECT_EQ(-36, e.q->pvocLastError);
    }
}

TEST(PvocexFile, ErrorTextsAndInitialisation)
{
    Engine e;
    struct {
        int code;
        const char *text;
    } texts[] = {{0, "\npvsys: (no error)"},          {-2, "\npvsys: already initialised"},
                 {-21, "\npvsys: error reading format chunk"},
                 {-42, "\npvsys: unable to close file on termination"},
                 {5, "\npvsys: unknown error"},       {-50, "\npvsys: unknown error"}};
    for (const auto &t : texts) {
        // The code is set directly, so the texts can be checked without provoking each failure.
        // Positive codes and those below the known range share one text.
        e.q->pvocLastError = t.code;
        EXPECT_STREQ(t.text, pvoc_errorstr(e.q)) << t.code;
    }
    // With no file open, initialising succeeds and clears the code left by the loop above. With
    // one open it returns 0 and sets -2, as checked further down.
    EXPECT_EQ(1, init_pvsys(e.q));
    EXPECT_EQ(0, e.q->pvocLastError);
    int fd = pvoc_createfile(e.q, e.path("i.pvx").c_str(), 16, 0, 1, 0, 8000, 0, 0, 0.0f,
                             nullptr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, init_pvsys(e.q));
    EXPECT_EQ(-2, e.q->pvocLastError);
    // Release patches the header of a file still being written.
    float frames[36] = {};
    // Two frames of 72 bytes are written and the file is left open, so the release has to complete
    // the header: 144 at byte 104, and the file size less 8 at byte 4.
    pvoc_putframes(e.q, fd, frames, 2);
    EXPECT_EQ(1, pvsys_release(e.q));
    EXPECT_EQ(0, e.q->pvocFileTableSize);
    Bytes b = read_file(e.path("i.pvx"));
    EXPECT_EQ(144u, get32(b, 104));
    EXPECT_EQ(static_cast<uint32_t>(b.size() - 8), get32(b, 4));
    EXPECT_EQ(&pvoc_errorstr, e.q->pvoc_errorstr);
}

TEST(PvocexFile, TableGrowsAndReusesFreedIndices)
{
    Engine e;
    write_file(e.path("t.pvx"), small_file(16, 2));
    PvocAnalysisFormat a;
    PvocWaveFormatEx w;
    std::vector<int> fds;
    // Indices are handed out from 0 upwards, and nine open files leave the table with 16 entries.
    for (int i = 0; i < 9; i++)
        fds.push_back(pvoc_openfile(e.q, e.path("t.pvx").c_str(), &a, &w));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}), fds);
    EXPECT_EQ(16, e.q->pvocFileTableSize);
    EXPECT_EQ(1, pvoc_closefile(e.q, 3));
    // The freed index 3 is taken before the unused 9. An index is thus valid only until its file
    // is closed; after that it may name another file.
    EXPECT_EQ(3, pvoc_openfile(e.q, e.path("t.pvx").c_str(), &a, &w));
    EXPECT_EQ(9, pvoc_openfile(e.q, e.path("t.pvx").c_str(), &a, &w));
    // Ten files are still open here, and the reset must drop the table all the same.
    quarelReset(e.q);
    EXPECT_EQ(nullptr, e.q->pvocFileTable);
}

TEST(PvocexLoad, LoadsScalesCachesAndRefuses)
{
    Engine e;
    // A full-scale level other than 1 makes the scaling visible: amplitudes are multiplied by it
    // and frequencies are not.
    e.q->zeroDbfs = 2.0f;
    e.q->sr = 8000;
    Bytes two = small_file(16, 4);
    put16(two, 22, 2);
    put16(two, 74, 2);
    write_file(e.path("ok.pvx"), two);
    LoadedPvocexFile f;
    ASSERT_EQ(0, PVOCEX_LoadFile(e.q, e.path("ok.pvx").c_str(), &f)) << e.messages;
    // Counts the stored frames over both channels, not the two analysis times.
    EXPECT_EQ(4u, f.frameCount);
    EXPECT_EQ(2, f.channels);
    EXPECT_EQ(16, f.fftSize);
    EXPECT_EQ(4, f.overlap);
    // The file stores window type 2 and the loader reports 1, one lower.
    EXPECT_EQ(1, f.windowType);
    EXPECT_EQ(8000.0f, f.sampleRate);
    // Index 20 is 18 + 2, the amplitude of bin 1 in frame 1. The stored 20 becomes 40, while its
    // frequency at 21 stays.
    EXPECT_EQ(2.0f * 20, f.data[20]);  // amplitude, scaled
    EXPECT_EQ(21.0f, f.data[21]);      // frequency, as stored
    EXPECT_NE(std::string::npos, e.messages.find("loaded into memory"));
    // Later requests come from the cache, even once the file has gone.
    fs::remove(e.path("ok.pvx"));
    LoadedPvocexFile again;
    ASSERT_EQ(0, PVOCEX_LoadFile(e.q, e.path("ok.pvx").c_str(), &again));
    EXPECT_EQ(f.data, again.data);

    // Word format 1, analysis format 1 and a file cut after two of its four frames are refused by
    // the loader. The bad alignment already fails in the open, whose error text must reach the
    // message.
    struct Case {
        const char *what;
        std::function<void(Bytes &)> edit;
        const char *text;
    } cases[] = {
        {"words", [](Bytes &b) { put16(b, 68, 1); }, "is not 32bit floats"},
        {"format", [](Bytes &b) { put16(b, 70, 1); }, "not in AMP_FREQ format"},
        {"empty",
         [](Bytes &b) {
             // Padded past the smallest RIFF length, with a frame's worth
             // short of one frame of data.
             b.resize(100);
             append_tag(b, "LIST", 100);
             b.resize(b.size() + 100);
             // 40 bytes are less than the 72 of one frame, so the count is 0. The padding brings
             // the RIFF length to 248.
             append_tag(b, "data", 40);
             b.resize(b.size() + 40);
             put32(b, 4, static_cast<uint32_t>(b.size() - 8));
         },
         "is empty!"},
        {"cut", [](Bytes &b) { b.resize(108 + 72 * 2 + 10); }, "after 2 frames"},
        {"header", [](Bytes &b) { put32(b, 88, 7); }, "error reading format chunk"},
    };
    int n = 0;
    for (const Case &c : cases) {
        Bytes b = small_file(16, 4);
        c.edit(b);
        // A new name each time keeps the loader's cache from answering for an earlier file.
        std::string name = e.path("bad" + std::to_string(n++) + ".pvx");
        write_file(name, b);
        // Clearing the log makes sure the text found below comes from this case.
        e.messages.clear();
        EXPECT_EQ(-1, PVOCEX_LoadFile(e.q, name.c_str(), &f)) << c.what;
        EXPECT_NE(std::string::npos, e.messages.find("PVOCEX_LoadFile(): error:")) << c.what;
        EXPECT_NE(std::string::npos, e.messages.find(c.text)) << c.what << ": " << e.messages;
    }
    EXPECT_EQ(-1, PVOCEX_LoadFile(e.q, "", &f));
    EXPECT_NE(std::string::npos, e.messages.find("Empty or NULL file name"));
    // Every file the loader opened is closed again.
    for (int i = 0; i < e.q->pvocFileTableSize; i++)
        EXPECT_EQ(nullptr, e.q->pvocFileTable[i]);
}

}  // namespace
