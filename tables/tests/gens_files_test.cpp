// File-reading GENs and the tuning GEN, on small sound, MP3 and text files
// written by the tests: values, lengths, deferred loading and every error.
#include "tables/tests/table_fixture.h"
#include "tables/gens_more.h"

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;

// Runs file-reading GEN statements against files made for one test in a directory of its own. A
// statement goes through f as p-fields (table number, 0, size, GEN number, arguments). S marks the
// p-field that a file name fills, and the name itself is passed as the second argument. After that
// a test looks at the stored table, the collected messages, or both.
class FileGenTest : public TableEngine {
protected:
    void SetUp() override
    {
        TableEngine::SetUp();
        char tmpl[] = "/tmp/quarel-gens-XXXXXX";
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // Gen01NamesFromNumbers points stringSets at an array on its own stack, which is gone by
        // now. The pointer and its maximum are cleared before the base teardown runs, so the
        // engine is not torn down with a dangling pointer.
        q->stringSets = nullptr;
        q->stringSetsMax = 0;
        TableEngine::TearDown();
        fs::remove_all(dir);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Frame f, channel c of the test signal, in +-1.
    static float sample(int f, int c) { return static_cast<float>(((f * 7 + c * 3) % 200) - 100) / 128.0f; }

    // A float WAV (or another type) of `frames` frames.
    std::string sound(const std::string &name, int frames, int channels = 1,
                      int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, const SF_INSTRUMENT *inst = nullptr)
    {
        std::string p = path(name);
        SF_INFO info{};
        info.samplerate = 22050;
        info.channels = channels;
        info.format = format;
        SNDFILE *sf = sf_open(p.c_str(), SFM_WRITE, &info);
        // After a failed open there is no handle to ask, so the reason comes from sf_strerror with
        // a null pointer.
        EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
        if (!sf)
            return p;
        // The instrument data goes in before any frame is written. sf_command takes a plain void
        // pointer, hence the cast that drops const.
        if (inst)
            EXPECT_EQ(sf_command(sf, SFC_SET_INSTRUMENT, const_cast<SF_INSTRUMENT *>(inst), sizeof *inst), SF_TRUE);
        std::vector<float> data(static_cast<size_t>(frames) * channels);
        // The values are whole multiples of 1/128 from -100/128 to 99/128, so float and 16-bit
        // files both hold them exactly. Neighbouring frames normally differ by 7 steps and
        // channels by 3, so reading one frame or channel off shows up: frame 5 gives -65/128 in
        // channel 0 and -62/128 in channel 1.
        for (int f = 0; f < frames; f++)
            for (int c = 0; c < channels; c++)
                data[static_cast<size_t>(f) * channels + c] = sample(f, c);
        // The count is in frames, not single values. With 0 frames the file gets a valid header
        // and no data, which the test on empty files relies on.
        sf_writef_float(sf, data.data(), frames);
        sf_close(sf);
        return p;
    }

    std::string text(const std::string &name, const std::string &content)
    {
        std::string p = path(name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned.
        std::ofstream(p) << content;
        return p;
    }

    // Copies the points and the guard point after them, so a table of size 1024 gives 1025 values
    // and v[flen] is the guard. A missing table is reported with the messages so far, and the
    // result is then empty.
    std::vector<double> values(int n)
    {
        FunctionTable *t = table(n);
        EXPECT_NE(t, nullptr) << messages;
        if (!t)
            return {};
        return std::vector<double>(t->data, t->data + t->flen + 1);
    }

    // Runs a statement that has to fail and checks three things: the result -1, a message starting
    // with the table's number, and an empty slot in the store. Messages are cleared only at the
    // start, so a caller can look for further text from the same statement afterwards.
    void expect_failure(const std::vector<double> &p, const char *string, const std::string &message)
    {
        messages.clear();
        int n = static_cast<int>(p[0]);
        EXPECT_EQ(f(p, string), -1) << message;
        EXPECT_TRUE(said("ftable " + std::to_string(n) + ": " + message)) << messages;
        // The slot is read only if the array exists and reaches up to n. A number beyond it has no
        // table, which counts as the expected null.
        EXPECT_EQ(table_store(q)->tables && n <= table_store(q)->maxTableNumber
                      ? table_store(q)->tables[n]
                      : nullptr,
                  nullptr)
            << message;
    }

    const double S = STRING_ARG_MARKER;
    std::string dir;
};

TEST_F(FileGenTest, Gen01ReadsSamplesOnTheEngineScale)
{
    std::string mono = sound("mono.wav", 1000);
    const double scale = q->zeroDbfs;
    ASSERT_EQ(f({1, 0, 1024, -1, S, 0, 0, 0}, mono.c_str()), 0) << messages;
    std::vector<double> v = values(1);
    // The first, a middle and the last frame of the file. Frame 999 must be read while point 1000
    // is already silence.
    for (int i : {0, 1, 500, 999})
        EXPECT_NEAR(v[i], sample(i, 0) * scale, 1e-3) << i;
    for (int i = 1000; i < 1024; i++)
        ASSERT_EQ(v[i], 0) << i;
    // With a power-of-two size the guard point repeats the first point, for reading that wraps
    // around.
    EXPECT_EQ(v[1024], v[0]);
    FunctionTable *t = table(1);
    EXPECT_EQ(t->nchnls, 1);
    EXPECT_EQ(t->soundend, 1000);
    EXPECT_EQ(t->gen01args.sample_rate, 22050);
    // cvtbas is the table length times the ratio of the file's rate to the engine's. An engine at
    // 44100 would get 1024 * 22050 / 44100 = 512.
    EXPECT_NEAR(t->cvtbas, 1024.0 * 22050 / q->sr, 1e-2);
    // The file carries no base note, so there is no pitch to convert from, and without a loop the
    // end point is the table length.
    EXPECT_EQ(t->cpscvt, 0);
    EXPECT_EQ(t->end1, 1024);

    // An odd size reads the guard point from the file too; a positive GEN
    // number normalises.
    ASSERT_EQ(f({2, 0, 1025, 1, S, 0, 0, 0}, mono.c_str()), 0);
    v = values(2);
    // The file has no frame 1024, so the guard point is 0 here, whereas in table 1 it was a copy
    // of the first point.
    EXPECT_EQ(v[1024], 0);
    double peak = 0;
    for (double x : v)
        peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, 1, 1e-6);

    // Skip time, one channel of two, and the name in quotes.
    std::string stereo = sound("stereo.wav", 3000, 2);
    std::string quoted = "\"" + stereo + "\"";
    // 100/22050 of a second skips exactly 100 frames, and the last argument picks channel 2. Point
    // 7 is therefore frame 107 of the second channel: (749 + 3) % 200 - 100 = 52, or 52/128.
    ASSERT_EQ(f({3, 0, 512, -1, S, 100.0 / 22050, 0, 2}, quoted.c_str()), 0) << messages;
    v = values(3);
    for (int i : {0, 7, 511})
        EXPECT_NEAR(v[i], sample(100 + i, 1) * scale, 1e-3) << i;
    EXPECT_EQ(table(3)->nchnls, 1);
    ASSERT_EQ(f({4, 0, 512, -1, S, 0, 0, 0}, stereo.c_str()), 0);
    v = values(4);
    // Channel 0 keeps both channels interleaved, so points 10 and 11 are the two halves of frame 5
    // and the 512 points make 256 frames.
    EXPECT_NEAR(v[10], sample(5, 0) * scale, 1e-3);
    EXPECT_NEAR(v[11], sample(5, 1) * scale, 1e-3);
    EXPECT_EQ(table(4)->nchnls, 2);
    EXPECT_EQ(table(4)->flenfrms, 256);
}

TEST_F(FileGenTest, Gen01TellsWhenTheTableIsTooShort)
{
    std::string big = sound("big.wav", 10000);
    ASSERT_EQ(f({1, 0, 4096, -1, S, 0, 0, 0}, big.c_str()), 0);
    EXPECT_TRUE(said("WARNING: GEN1: aiff file truncated by ftable size")) << messages;
    EXPECT_TRUE(said("\taudio samps 10000 exceeds ftsize 4096"));
    // The size suggested is the next power of two that holds the samples: 8192 is too small for
    // 10000, so it is 16384.
    EXPECT_TRUE(said("non-deferred ftable 1 needs size 16384\n"));

    // The first buffer takes all of a short file: nothing is left unread.
    messages.clear();
    std::string small = sound("small.wav", 3000);
    // These 3000 samples do not fit into 1024 points either. The warning hangs on samples still
    // unread in the file, not on comparing the two lengths.
    ASSERT_EQ(f({2, 0, 1024, -1, S, 0, 0, 0}, small.c_str()), 0);
    EXPECT_FALSE(said("truncated")) << messages;
}

TEST_F(FileGenTest, Gen01DeferredSizeTakesTheFileLength)
{
    std::string mono = sound("mono.wav", 1000);
    ASSERT_EQ(f({1, 0, 0, -1, S, 0, 0, 0}, mono.c_str()), 0) << messages;
    EXPECT_TRUE(said("deferred alloc\n"));
    EXPECT_TRUE(said("  defer length 1000\n"));
    FunctionTable *t = table(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flen, 1000);
    // 1000 is not a power of two, so there is no mask to wrap an index with and the field is 0.
    EXPECT_EQ(t->lenmask, 0);
    EXPECT_EQ(t->data[1000], t->data[0]);
    EXPECT_NEAR(t->data[999], sample(999, 0) * q->zeroDbfs, 1e-3);
    MYFLT one = 1;
    // The same table is found by the lookup that allows other lengths and refused by the strict
    // one, which records an init error. That error is checked to exist before back() is called, as
    // back() on an empty vector is undefined.
    EXPECT_EQ(quarelFTnp2Find(q, &one), t);
    EXPECT_EQ(quarelFTFind(q, &one), nullptr);
    ASSERT_FALSE(initErrors.empty());
    EXPECT_EQ(initErrors.back(), "deferred-size ftable 1.000000 illegal here");

    // All channels of a stereo file: (F + 1) x 2 - 1 points.
    std::string stereo = sound("stereo.wav", 300, 2);
    ASSERT_EQ(f({2, 0, 0, -1, S, 0, 0, 0}, stereo.c_str()), 0);
    t = table(2);
    // One guard frame is added to the 300 and the last point becomes the guard point: (300 + 1) *
    // 2 - 1 = 601. Point 599 is then the second channel of frame 299.
    EXPECT_EQ(t->flen, 601);
    EXPECT_EQ(t->nchnls, 2);
    EXPECT_NEAR(t->data[599], sample(299, 1) * q->zeroDbfs, 1e-3);
}

TEST_F(FileGenTest, Gen01ReadsTheInstrumentChunk)
{
    SF_INSTRUMENT inst{};
    inst.basenote = 60;
    inst.detune = 0;
    inst.velocity_hi = 127;
    inst.key_hi = 127;
    inst.loop_count = 1;
    inst.loops[0].mode = SF_LOOP_FORWARD;
    inst.loops[0].start = 100;
    inst.loops[0].end = 500;
    std::string name = sound("looped.wav", 1000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, &inst);
    ASSERT_EQ(f({1, 0, 1024, -1, S, 0, 0, 0}, name.c_str()), 0) << messages;
    FunctionTable *t = table(1);
    // Note 60 lies nine semitones below the 440 Hz of note 69, which gives 261.63 Hz.
    double base = 440 * std::pow(2.0, -9.0 / 12);
    // Dividing the two fields cancels the table length and the sample rates, leaving the base
    // frequency of the file's note.
    EXPECT_NEAR(t->cvtbas / t->cpscvt, base, 1e-2);
    EXPECT_NEAR(base, 261.63, 1e-2);
    EXPECT_EQ(t->loopmode1, 1);
    EXPECT_EQ(t->begin1, 100);
    EXPECT_EQ(t->end1, 500);
    EXPECT_EQ(t->loopmode2, 0);

    // A loop past the table's end is reported with the size it needs.
    messages.clear();
    inst.loops[0].end = 900;
    name = sound("long-loop.wav", 1000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, &inst);
    // The loop end of 900 lies outside the 512 points, and 1024 is the next power of two that
    // holds it. The 1000 frames do not fit either, but the loop warning is the one given.
    ASSERT_EQ(f({2, 0, 512, -1, S, 0, 0, 0}, name.c_str()), 0);
    EXPECT_TRUE(said("WARNING: GEN1: input file truncated by ftable size")) << messages;
    EXPECT_TRUE(said("\tlooping endpoint 900 exceeds ftsize 512\n"));
    EXPECT_TRUE(said("non-deferred ftable 2 needs size 1024\n"));
    EXPECT_FALSE(said("aiff file truncated"));
}

TEST_F(FileGenTest, Gen01LoadsOnFirstUseWithDeferGen1)
{
    std::string mono = sound("mono.wav", 1000);
    q->engineOptions.deferGen01 = 1;
    ASSERT_EQ(f({1, 0, 0, -1, S, 0, 0, 0}, mono.c_str()), 0) << messages;
    // The slot is read straight from the store, because a lookup such as quarelGetTable below
    // would load the file. Until then the table has length 0 and holds just what the load needs:
    // the name and the file argument.
    FunctionTable *t = table_store(q)->tables[1];
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flen, 0);
    EXPECT_STREQ(t->gen01args.fileName, mono.c_str());
    EXPECT_EQ(t->gen01args.ifilno, static_cast<MYFLT>(S));
    MYFLT *data = nullptr;
    // This first use loads the file and returns the length found in it. The data pointer is set by
    // the same call.
    EXPECT_EQ(quarelGetTable(q, &data, 1), 1000);
    EXPECT_NEAR(data[10], sample(10, 0) * q->zeroDbfs, 1e-3);

    // A file that has gone away fails to load, and says so.
    std::string gone = sound("gone.wav", 100);
    ASSERT_EQ(f({2, 0, 0, -1, S, 0, 0, 0}, gone.c_str()), 0);
    // The file is there for the statement and gone before the first use, so the failure can come
    // only from the deferred load.
    fs::remove(gone);
    messages.clear();
    EXPECT_EQ(quarelGetTable(q, &data, 2), -1);
    EXPECT_TRUE(said("Deferred load of '" + gone + "' failed")) << messages;
}

// A sized table has nothing to defer: with the option it is read with its
// statement, once, into the values it has without.
TEST_F(FileGenTest, Gen01SizedTablesReadAtOnceWithDeferGen1)
{
    std::string mono = sound("mono.wav", 1000);
    MYFLT n = 1;
    // The sizes cover a table longer than the 1000 frames, one whose guard point is read from the
    // file, and one that is too short. Each size uses two numbers, 1 and 2, then 3 and 4, then 5
    // and 6: the first without the option, the second with it.
    for (double size : {1024.0, 1025.0, 512.0}) {
        SCOPED_TRACE(size);
        q->engineOptions.deferGen01 = 0;
        ASSERT_EQ(f({n, 0, size, 1, S, 0, 0, 0}, mono.c_str()), 0) << messages;
        std::vector<double> want = values(static_cast<int>(n));
        q->engineOptions.deferGen01 = 1;
        messages.clear();
        n++;
        ASSERT_EQ(f({n, 0, size, 1, S, 0, 0, 0}, mono.c_str()), 0) << messages;
        // The number was free before this statement, so a message about replacing it could only
        // mean that the file was loaded twice.
        EXPECT_FALSE(said("replacing previous ftable")) << messages;
        EXPECT_EQ(values(static_cast<int>(n)), want);
        // The strict lookup refuses tables of deferred size, so finding the table here shows that
        // it counts as an ordinary sized one.
        EXPECT_EQ(quarelFTFind(q, &n), table(static_cast<int>(n))) << messages;
        n++;
    }
}

// A table of no points would be taken for nothing but itself: GEN01 refuses
// to make one, even with a "soundin.0" at hand for a lookup to stray into.
TEST_F(FileGenTest, Gen01DeferredSizeOnNoFramesIsAnError)
{
    std::string empty = sound("empty.wav", 0);
    std::string mono = sound("mono.wav", 100);
    sound("soundin.0", 100);
    std::string home = fs::current_path();
    // The decoy has a relative name, so it can be found only from the directory it lies in.
    fs::current_path(dir);
    // Restores the working directory when the test leaves its scope, also when an ASSERT returns
    // early. This happens before TearDown removes the directory, so later tests are not left in
    // one that no longer exists.
    struct Back {
        std::string to;
        ~Back() { fs::current_path(to); }
    } back{home};

    auto none = [](const std::string &file) {
        return "deferred size, but " + file + " has no frames to read";
    };
    expect_failure({1, 0, 0, -1, S, 0, 0, 0}, empty.c_str(), none(empty));
    // skipping to or past the end leaves nothing either
    expect_failure({1, 0, 0, -1, S, 100.0 / 22050, 0, 0}, mono.c_str(), none(mono));
    // One second is 22050 frames, far past the end; the statement before it skips exactly the 100
    // frames there are.
    expect_failure({1, 0, 0, -1, S, 1, 0, 0}, mono.c_str(), none(mono));

    // Deferred, the first use fails the same way and the file it names
    // is the only one tried.
    q->engineOptions.deferGen01 = 1;
    // The statement succeeds although the file is empty, since nothing is read yet. The error
    // comes with the first lookup.
    ASSERT_EQ(f({2, 0, 0, -1, S, 0, 0, 0}, empty.c_str()), 0) << messages;
    messages.clear();
    MYFLT two = 2;
    EXPECT_EQ(quarelFTnp2Find(q, &two), nullptr);
    EXPECT_TRUE(said("ftable 2: " + none(empty))) << messages;
    EXPECT_TRUE(said("Deferred load of '" + empty + "' failed"));
    MYFLT *data = nullptr;
    EXPECT_EQ(quarelGetTable(q, &data, 2), -1);
    EXPECT_EQ(data, nullptr);
    // Messages are not cleared between the two lookups, so this covers both of them.
    EXPECT_FALSE(said("soundin.0")) << messages;
}

// Frame counts are told as they are, also past what an int holds.
TEST_F(FileGenTest, Gen01DeferredLengthOfAFrameCount)
{
    // An accepted count gives (frames + 1) * channels points, guard included: (300 + 1) * 2 = 602.
    // 16777216 frames pass in mono, but twice that is refused. For INT64_MAX even 64-bit
    // arithmetic would overflow in this formula, so the count has to be checked before it is used.
    const struct {
        int64_t frames;
        int channels;
        int32_t points;  // 0: refused
        const char *message;
    } cases[] = {
        {1000, 1, 1001, "  defer length 1000\n"},
        {300, 2, 602, "  defer length 300\n"},
        {16777216, 1, 16777217, "  defer length 16777216\n"},
        {16777216, 2, 0, "ftable 1: illegal table length"},
        {int64_t{1} << 31, 1, 0, "  defer length 2147483648\n"},
        {INT64_MAX, 4, 0, "  defer length 9223372036854775807\n"},
        {-1, 1, 0, "ftable 1: deferred size, but filesize unknown"},
    };
    for (const auto &c : cases) {
        auto ctx = std::make_unique<GenCallContext>();
        ctx->engine = q;
        ctx->tableNumber = 1;
        messages.clear();
        int32_t points = 0;
        // The length function is called directly, so the huge counts need no files.
        int r = quarel::gen01_deferred_length(ctx.get(), c.frames, c.channels, &points);
        EXPECT_EQ(r, c.points ? 0 : -1) << c.frames;
        if (c.points)
            EXPECT_EQ(points, c.points) << c.frames;
        EXPECT_TRUE(said(c.message)) << c.frames << "\n" << messages;
        // This is what 2 to the 31st turns into when it is squeezed into a 32-bit int.
        EXPECT_FALSE(said("-2147483648")) << messages;
    }
}

TEST_F(FileGenTest, Gen01NamesFromNumbers)
{
    std::string mono = sound("mono.wav", 100);
    // The strings are indexed by the number in the statement, so 3 finds the file and the maximum
    // is the last index, not the count. Entry 2 is null, and that number falls back to the name
    // soundin.2.
    char *sets[4] = {nullptr, nullptr, nullptr, const_cast<char *>(mono.c_str())};
    q->stringSets = sets;
    q->stringSetsMax = 3;
    ASSERT_EQ(f({1, 0, 128, -1, 3, 0, 0, 0}), 0) << messages;
    EXPECT_NEAR(values(1)[5], sample(5, 0) * q->zeroDbfs, 1e-3);
    expect_failure({2, 0, 128, -1, 2, 0, 0, 0}, nullptr, "Failed to open file");
    // Still the messages of the statement above, since expect_failure clears them only before it
    // runs.
    EXPECT_TRUE(said("soundin cannot open soundin.2"));
}

TEST_F(FileGenTest, Gen01RefusesBadStatements)
{
    std::string mono = sound("mono.wav", 100);
    const char *m = mono.c_str();
    const double nan = std::nan("");
    expect_failure({1, 0, 128, -1, S, 0, 0}, m, "insufficient arguments");
    expect_failure({1, 0, 128, -1, S, 0, 10, 0}, m, "invalid sample format: 10");
    expect_failure({1, 0, 128, -1, S, 0, -2, 0}, m, "invalid sample format: -2");
    expect_failure({1, 0, 128, -1, S, 0, 0, -1}, m, "channel -1 illegal");
    // A mono file has no channel 2, but that is known only once the file is opened, so the error
    // differs from that of channel -1, which is wrong for any file.
    expect_failure({1, 0, 128, -1, S, 0, 0, 2}, m, "Failed to open file");
    expect_failure({1, 0, 128, -1, S, 0, 0, 0}, "/nonexistent/x.wav", "Failed to open file");
    // Absurd skip times read silence or are refused, never crash.
    ASSERT_EQ(f({1, 0, 128, -1, S, 1e30, 0, 0}, m), 0);
    EXPECT_EQ(values(1)[3], 0);
    ASSERT_EQ(f({1, 0, 128, -1, S, nan, 0, 0}, m), 0);
    // Table 1 exists from the statement before. expect_failure wants its slot empty, so this also
    // shows that a failed statement takes away the earlier table of that number.
    expect_failure({1, 0, 128, -1, S, -1e30, 0, 0}, m, "Failed to open file");
    // Headerless data read with the encoding of p7.
    std::string raw = path("data.raw");
    {
        std::ofstream out(raw, std::ios::binary);
        // As 16-bit samples these are 16384/32768 = 0.5, -8192/32768 = -0.25 and 0.125 of full
        // scale. They are written in the machine's own byte order.
        for (int16_t v : {int16_t(16384), int16_t(-8192), int16_t(4096)})
            out.write(reinterpret_cast<const char *>(&v), 2);
    }
    ASSERT_EQ(f({2, 0, 4, -1, S, 0, 4, 0}, raw.c_str()), 0) << messages;
    std::vector<double> v = values(2);
    EXPECT_NEAR(v[0], 0.5 * q->zeroDbfs, 1e-2);
    EXPECT_NEAR(v[1], -0.25 * q->zeroDbfs, 1e-2);
}

TEST_F(FileGenTest, Gen23ReadsNumbersFromText)
{
    // Sized by the file, the table keeps the numbers as written whatever
    // the sign of the GEN number; with a size given, a positive one
    // normalises.
    std::string plain = text("plain.txt", "1, 2, 3\n");
    for (double gen : {-23.0, 23.0}) {
        messages.clear();
        ASSERT_EQ(f({1, 0, 0, gen, S}, plain.c_str()), 0) << messages;
        EXPECT_TRUE(said("4 elements in " + plain));
        FunctionTable *t = table(1);
        EXPECT_EQ(t->lenmask, -1);
        // Three numbers make a table of 4 points, as the message says: the extra point is 0, and
        // so is the guard point, which does not repeat the first value here.
        EXPECT_EQ(values(1), (std::vector<double>{1, 2, 3, 0, 0})) << gen;
    }
    std::string powers = text("powers.txt", "1 2 4 8\n");
    ASSERT_EQ(f({1, 0, 4, 23, S}, powers.c_str()), 0) << messages;
    // Dividing by the peak of 8 is exact in binary, so the values can be compared for equality.
    // With a given size the guard point repeats the first one.
    EXPECT_EQ(values(1), (std::vector<double>{0.125, 0.25, 0.5, 1, 0.125}));

    // Text after # or ; is dropped up to the end of the line, so the 9s and the 7 do not count.
    // Words are skipped, and two commas in a row do not make a zero. What is left is 0.5, -2.25,
    // 100, 4 and 0.5, then zeros.
    std::string noisy = text("noisy.txt", "# header line 9 9\n 0.5 abc -2.25;comment 7\n1e2,,+4 x .5\n");
    ASSERT_EQ(f({2, 0, 8, -23, S}, noisy.c_str()), 0);
    EXPECT_EQ(values(2), (std::vector<double>{0.5, -2.25, 100, 4, 0.5, 0, 0, 0, 0.5}));

    messages.clear();
    std::string many = text("many.txt", "1 2 3 4 5 6\n");
    ASSERT_EQ(f({3, 0, 4, -23, S}, many.c_str()), 0);
    EXPECT_TRUE(said("WARNING: Numbers after table full in GEN23")) << messages;
    messages.clear();
    // Blank space after the last number is not taken for more data, so a file that fits exactly
    // gives no warning.
    std::string exact = text("exact.txt", "1 2 3 4\n\n");
    ASSERT_EQ(f({4, 0, 4, -23, S}, exact.c_str()), 0);
    EXPECT_FALSE(said("Numbers after table full")) << messages;

    expect_failure({5, 0, 4, -23, S}, path("none.txt").c_str(), "error opening ASCII file");
    expect_failure({5, 0, 4, -23, 1}, nullptr, "error opening ASCII file");
}

TEST_F(FileGenTest, Gen28LaysOutTheTrajectory)
{
    // The trajectory keeps its size whatever the sign of the GEN number.
    std::string traj = text("traj.txt", "0 0 0\n1 1 2\n");
    for (double gen : {-28.0, 28.0}) {
        ASSERT_EQ(f({1, 0, 0, gen, S}, traj.c_str()), 0) << messages;
        std::vector<double> v = values(1);
        // One second at 100 steps makes 100 x, y pairs, and the closing pair makes 202 points;
        // values adds the guard. The size is asserted because the checks below index up to 201.
        ASSERT_EQ(v.size(), 203u);
        for (int k = 0; k < 100; k++) {
            // Pairs are interpolated linearly between the two lines of the file: step 50 is x 0.5
            // and y 1.
            EXPECT_NEAR(v[2 * k], 0.01 * k, 1e-5) << gen << " " << k;
            EXPECT_NEAR(v[2 * k + 1], 0.02 * k, 1e-5) << gen << " " << k;
        }
        EXPECT_EQ(v[200], 1) << gen;
        EXPECT_EQ(v[201], 2) << gen;
        EXPECT_EQ(table(1)->lenmask, 0);
    }

    // Negative times cannot push the pairs past the table.
    std::string back = text("back.txt", "-5 0 0\n0.5 1 1\n");
    ASSERT_EQ(f({2, 0, 0, -28, S}, back.c_str()), 0) << messages;
    // The length follows the last time alone: 0.5 s is 50 pairs plus the closing one, or 102
    // points. Counting from -5 would give 1102.
    EXPECT_EQ(table(2)->flen, 102);

    expect_failure({3, 0, 16, -28, S}, traj.c_str(), "GEN28 requires zero table length");
    expect_failure({3, 0, 0, -28, S}, path("none.txt").c_str(), "could not open space file");
    std::string bad = text("bad.txt", "0 0 0\n2 1 1\n1 0 0\n");
    expect_failure({3, 0, 0, -28, S}, bad.c_str(), "Time values must be in increasing order");
    std::string empty = text("empty.txt", "nothing here\n");
    expect_failure({3, 0, 0, -28, S}, empty.c_str(), "GEN28: no time, x, y triples in the file");
}

TEST_F(FileGenTest, Gen51BuildsATuning)
{
    // Twelve ratios repeating at 2, with 261.63 Hz at index 60: the equal-tempered scale.
    std::vector<double> p = {1, 0, 128, -51, 12, 2, 261.63, 60};
    for (int k = 0; k < 12; k++)
        p.push_back(std::pow(2.0, k / 12.0));
    ASSERT_EQ(f(p), 0) << messages;
    std::vector<double> v = values(1);
    EXPECT_NEAR(v[60], 261.63, 1e-3);
    EXPECT_NEAR(v[72], 523.26, 1e-3);
    // Below the base the grade wraps to the last one and the octave drops: index 59 is grade 11,
    // halved, about 246.94 Hz. Index 0 is five octaves down, a factor of 32, and index 127 is 67 =
    // 5 * 12 + 7 steps up.
    EXPECT_NEAR(v[59], 261.63 * std::pow(2.0, 11.0 / 12) / 2, 1e-3);
    EXPECT_NEAR(v[69], 440.0, 0.01);
    EXPECT_NEAR(v[0], 261.63 / 32, 1e-4);
    EXPECT_NEAR(v[127], 261.63 * 32 * std::pow(2.0, 7.0 / 12), 1e-2);

    // Twelve grades are announced and two ratios given.
    expect_failure({2, 0, 16, -51, 12, 2, 261.63, 60, 1, 2}, nullptr,
                   "gen51: invalid number of p-fields (too few grades)");
    expect_failure({2, 0, 16, -51, 0, 2, 261.63, 60}, nullptr,
                   "gen51: the number of grades must be positive");
}

class Mp3GenTest : public FileGenTest {
protected:
    // A one-second MP3 of a 441 Hz sine, written by libsndfile.
    std::string mp3(const std::string &name, int channels)
    {
        std::string p = path(name);
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = channels;
        info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        SNDFILE *sf = sf_open(p.c_str(), SFM_WRITE, &info);
        // Whether MP3 can be written depends on how the library was built, so a failed open is not
        // an error here; the test skips itself instead.
        if (!sf)
            return "";
        std::vector<float> data(44100 * static_cast<size_t>(channels));
        // At 441 Hz a cycle is exactly 100 samples, so the crest falls on a sample and the peak is
        // the amplitude itself. The channels have different amplitudes, so swapping or mixing them
        // is noticed.
        for (int i = 0; i < 44100; i++)
            for (int c = 0; c < channels; c++)
                data[static_cast<size_t>(i) * channels + c] =
                    (c == 0 ? 0.5f : 0.25f) * static_cast<float>(std::sin(6.283185307179586 * 441 * i / 44100));
        sf_writef_float(sf, data.data(), 44100);
        sf_close(sf);
        return p;
    }
    // Peak of the table's channel c.
    static double peak(const FunctionTable *t, int channels, int c, int from)
    {
        double m = 0;
        // The start is given in frames, and the step of one frame keeps the index on channel c.
        // The tests begin some way in, past the silence and settling at the start of a decoded
        // MP3.
        for (int i = from * channels + c; i < t->flen; i += channels)
            m = std::max(m, static_cast<double>(std::fabs(t->data[i])));
        return m;
    }
};

TEST_F(Mp3GenTest, Gen49DecodesMp3)
{
    std::string mono = mp3("mono.mp3", 1);
    if (mono.empty())
        GTEST_SKIP() << "libsndfile here writes no MP3";
    q->engineOptions.debug = 1;
    ASSERT_EQ(f({1, 0, 0, -49, S, 0, 0}, mono.c_str()), 0) << messages;
    EXPECT_TRUE(said("Input:  MPEG-1 Layer III, mono, ")) << messages;
    EXPECT_TRUE(said(" Hz  (0:01)\n"));
    q->engineOptions.debug = 0;
    FunctionTable *t = table(1);
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->flen, 44100);
    EXPECT_LT(t->flen, 44100 + 4 * 1152);
    // The decoder delivers whole frames of 1152 samples. 44100 samples need at least 39 of them,
    // or 44928, and the bound above leaves room for the encoder's delay and padding.
    EXPECT_EQ(t->flen % 1152, 0);
    EXPECT_EQ(t->lenmask, 0);
    EXPECT_EQ(t->gen01args.sample_rate, 44100);
    EXPECT_NEAR(peak(t, 1, 0, 4096) / q->zeroDbfs, 0.5, 0.05);

    // Stereo asked for and present: both channels interleaved.
    std::string stereo = mp3("stereo.mp3", 2);
    ASSERT_EQ(f({2, 0, 0, -49, S, 0, 2}, stereo.c_str()), 0) << messages;
    t = table(2);
    EXPECT_EQ(t->nchnls, 2);
    EXPECT_NEAR(peak(t, 2, 0, 4096) / q->zeroDbfs, 0.5, 0.05);
    EXPECT_NEAR(peak(t, 2, 1, 4096) / q->zeroDbfs, 0.25, 0.05);
    // The file's own channels with mode 0: the first channel, mono.
    ASSERT_EQ(f({3, 0, 32768, -49, S, 0, 0}, stereo.c_str()), 0) << messages;
    EXPECT_NEAR(peak(table(3), 1, 0, 4096) / q->zeroDbfs, 0.5, 0.05);
    // A skip of half a second leaves the table short of the file.
    ASSERT_EQ(f({4, 0, 32768, -49, S, 0.5, 1}, mono.c_str()), 0) << messages;
    t = table(4);
    EXPECT_NEAR(peak(t, 1, 0, 1000), 0.5 * q->zeroDbfs, 0.05 * q->zeroDbfs);
    // The file decodes to fewer than 48708 samples, so after skipping 22050 the data ends before
    // point 30000 and the rest stays 0.
    EXPECT_EQ(t->data[30000], 0);

    expect_failure({5, 0, 1024, -49, S, 0}, mono.c_str(), "insufficient arguments");
    expect_failure({5, 0, 1024, -49, S, 0, -1}, mono.c_str(), "channel -1 illegal");
    expect_failure({5, 0, 1024, -49, S, 0, 1}, path("none.mp3").c_str(), "sfname");
    // Sized, the option changes nothing.
    q->engineOptions.deferGen01 = 1;
    messages.clear();
    ASSERT_EQ(f({6, 0, 32768, -49, S, 0.5, 1}, mono.c_str()), 0) << messages;
    EXPECT_FALSE(said("replacing previous ftable")) << messages;
    // Tables 4 and 6 come from the same arguments, without and with the option, and have to agree
    // in their 32768 points and the guard.
    EXPECT_EQ(std::vector<MYFLT>(t->data, t->data + 32769),
              std::vector<MYFLT>(table(6)->data, table(6)->data + 32769));
    q->engineOptions.deferGen01 = 0;

    std::string junk = text("junk.mp3", "not an mp3 at all");
    messages.clear();
    EXPECT_EQ(f({5, 0, 0, -49, S, 0, 1}, junk.c_str()), -1);
    EXPECT_EQ(table_store(q)->tables[5], nullptr);
}

}  // namespace

TEST_F(FileGenTest, Gen43AveragesTheMagnitudesOfTheChosenChannel)
{
    // Two channels, three analysis times, 5 bins: frame g has amplitude
    // 10 g + k in bin k.
    q->zeroDbfs = 1;
    std::string name = path("two.pvx");
    int fd = pvoc_createfile(q, name.c_str(), 8, 1, 2, 0, 22050, 0, 0, 0.0f, nullptr, 0);
    ASSERT_GE(fd, 0) << pvoc_errorstr(q);
    // The frames alternate between the channels, two for each analysis time. Channel 1 gets g = 0,
    // 2, 4 with the mean 20, channel 2 gets 1, 3, 5 with the mean 30, and bin k adds k. The
    // constant 1000 in the frequency half must not show up in a table.
    for (int g = 0; g < 6; g++) {
        float frame[10];
        for (int k = 0; k < 5; k++) {
            frame[2 * k] = static_cast<float>(10 * g + k);
            frame[2 * k + 1] = 1000.0f;
        }
        ASSERT_EQ(pvoc_putframes(q, fd, frame, 1), 1);
    }
    ASSERT_EQ(pvoc_closefile(q, fd), 1);

    // The last bin lands on the guard point, which the table store then sets.
    ASSERT_EQ(f({1, 0, 4, -43, S, 1}, name.c_str()), 0) << messages;
    EXPECT_EQ(values(1), (std::vector<double>{20, 21, 22, 23, 20}));
    ASSERT_EQ(f({2, 0, 4, -43, S, 2}, name.c_str()), 0) << messages;
    EXPECT_EQ(values(2), (std::vector<double>{30, 31, 32, 33, 30}));
    ASSERT_EQ(f({3, 0, 4, -43, S, 0}, name.c_str()), 0) << messages;
    // Channel 0 averages over both channels: the mean of 0 to 50 in tens is 25.
    EXPECT_EQ(values(3), (std::vector<double>{25, 26, 27, 28, 25}));

    expect_failure({4, 0, 4, -43, S, 3}, name.c_str(), "illegal channel number");
    // Five bins fit into 4 points and the guard, but not into 2 and the guard.
    expect_failure({4, 0, 2, -43, S, 1}, name.c_str(), "ftable size too small");
    expect_failure({4, 0, 4, -43, S}, name.c_str(), "wrong number of ftable arguments");
}
