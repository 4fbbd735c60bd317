// The init-time sound-file reader and the type tables.
#include "audio_fixture.h"

#include "io/sndfile_read.h"
#include "io/sndfile_types.h"

using iotest::Engine;
using iotest::TempDir;

namespace {

// A stereo 16-bit WAV: left 2i, right -(2i + 1) for frame i.
std::string write_stereo(const TempDir &dir, int frames)
{
    std::string path = dir.file("st.wav");
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> v;
    for (int i = 0; i < frames; i++) {
        // The values stay exact in 16 bits up to 16384 frames, where the last pair is 32766 and
        // -32767. A test that writes more can rely on lengths but not on this formula.
        v.push_back(static_cast<short>(2 * i));
        v.push_back(static_cast<short>(-(2 * i + 1)));
    }
    // sf_write_short counts single samples, not frames, so the size of the whole interleaved
    // vector is right.
    sf_write_short(sf, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(sf);
    return path;
}

// Fills in a request and opens it in the constructor. A null sf means that the open failed. There
// is no destructor, so a test that opened a file closes it through in.fileHandle.
struct Reader {
    SoundFileInput in{};
    void *sf = nullptr;
    Reader(Engine &e, const std::string &path, int channel, float skip)
    {
        std::snprintf(in.fileName, sizeof in.fileName, "%s", path.c_str());
        in.channel = channel;
        in.skipTime = skip;
        sf = sndgetset(e.q, &in);
    }
};

}  // namespace

// One file of known values is opened with different channels and skip times, so each expected
// sample follows from its frame number.
TEST(SoundFileReader, ChannelsAndSkips)
{
    TempDir dir;
    std::string path = write_stereo(dir, 5000);
    Engine e;

    Reader right(e, path, 2, 0);
    ASSERT_NE(right.sf, nullptr) << e.messages;
    EXPECT_EQ(right.in.channelCount, 2);
    // 4096 samples are 2048 stereo frames, so reading 5000 frames takes three fills: 2048, 2048
    // and 904.
    EXPECT_EQ(right.in.bufferSamples, 4096);
    std::vector<MYFLT> v(5000);
    EXPECT_EQ(getsndin(e.q, right.sf, v.data(), 5000, &right.in), 5000);
    for (int i = 0; i < 5000; i++)  // across a buffer refill
        ASSERT_EQ(v[static_cast<size_t>(i)], -(2 * i + 1)) << i;
    quarelFileClose(e.q, right.in.fileHandle);

    // Channel 32767 asks for all channels interleaved, so four samples are frames 0 and 1: 0, -1,
    // 2, -3.
    Reader both(e, path, 32767, 0);
    ASSERT_EQ(getsndin(e.q, both.sf, v.data(), 4, &both.in), 4);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], -1.0f);
    EXPECT_EQ(v[2], 2.0f);
    quarelFileClose(e.q, both.in.fileHandle);

    // -0.01 s at 44100 Hz: 441 frames of silence before the data.
    Reader early(e, path, 1, -0.01f);
    ASSERT_NE(early.sf, nullptr);
    // 441 silent frames and two from the file. Index 441 is frame 0, whose left value is itself 0,
    // so index 442 is the first to show data.
    ASSERT_EQ(getsndin(e.q, early.sf, v.data(), 443, &early.in), 443);
    EXPECT_EQ(v[440], 0.0f);
    EXPECT_EQ(v[441], 0.0f);
    EXPECT_EQ(v[442], 2.0f);
    quarelFileClose(e.q, early.in.fileHandle);

    // A seek: 3000 frames is past the first buffer.
    Reader late(e, path, 1, 3000.0f / 44100.0f);
    ASSERT_EQ(getsndin(e.q, late.sf, v.data(), 1, &late.in), 1);
    EXPECT_EQ(v[0], 6000.0f);
    // Frame 3000 holds 2 * 3000 = 6000 on the left, and 5000 - 3000 = 2000 frames are left after
    // the skip.
    EXPECT_EQ(late.in.framesRemaining, 2000);
    quarelFileClose(e.q, late.in.fileHandle);

    // One second is 44100 frames, far beyond the 5000 in the file. The open still succeeds but is
    // marked as being at the end.
    Reader past(e, path, 1, 1.0f);
    ASSERT_NE(past.sf, nullptr);
    EXPECT_EQ(past.in.endOfFile, 1);
    std::fill(v.begin(), v.end(), 7.0f);
    // The count returned is one buffer's worth of mono samples, 4096 / 2, yet the whole
    // destination is zeroed: the 7s at the far end are gone too.
    EXPECT_EQ(getsndin(e.q, past.sf, v.data(), 5000, &past.in), 2048);
    EXPECT_EQ(v[2047], 0.0f);
    EXPECT_EQ(v[4999], 0.0f);
    quarelFileClose(e.q, past.in.fileHandle);
}

TEST(SoundFileReader, Errors)
{
    TempDir dir;
    std::string path = write_stereo(dir, 100);
    Engine e;
    struct Case {
        std::string name;
        int channel;
        float skip;
        const char *message;
    } cases[] = {
        {path, 3, 0, "error: req chan 3, file"},
        {path, 1, -0.2f, "soundin: invalid skip time"},
        {dir.file("missing.wav"), 1, 0, "soundin cannot open"},
    };
    for (const Case &c : cases) {
        // The cases share one engine, so old messages are dropped before each open.
        e.messages.clear();
        Reader r(e, c.name, c.channel, c.skip);
        EXPECT_EQ(r.sf, nullptr);
        EXPECT_EQ(r.in.fileHandle, nullptr);
        EXPECT_NE(e.messages.find(c.message), std::string::npos) << e.messages;
    }
    EXPECT_EQ(e.q->openFileList, nullptr);  // nothing left open

    MYFLT start = 0, duration = 0, rate = 0;
    SoundFileInput *in = nullptr;
    // Channel 0 is refused and the input pointer is left null, so there is nothing to close.
    EXPECT_EQ(SAsndgetset(e.q, path.c_str(), &in, &start, &duration, &rate, 0), nullptr);
    EXPECT_EQ(in, nullptr);
    EXPECT_NE(e.messages.find("channel request 0 illegal"), std::string::npos);
}

TEST(SoundFileReader, AnalysisFrontEnd)
{
    TempDir dir;
    std::string path = write_stereo(dir, 44100);
    Engine e;
    // A duration of 0 asks for everything from the start time on. One second of sound from 0.5 s
    // leaves 22050 frames, and the call writes the resulting 0.5 s back into duration.
    MYFLT start = 0.5f, duration = 0, rate = 0;
    SoundFileInput *in = nullptr;
    void *sf = SAsndgetset(e.q, path.c_str(), &in, &start, &duration, &rate, 32767);
    ASSERT_NE(sf, nullptr) << e.messages;
    EXPECT_EQ(in->framesToRead, 22050);
    EXPECT_FLOAT_EQ(duration, 0.5f);
    EXPECT_NE(e.messages.find("analysing 22050 sample frames (0.5 secs) from timepoint 0.5"),
              std::string::npos)
        << e.messages;
    quarelFileClose(e.q, in->fileHandle);
}

// The file types are libsndfile's major format codes shifted down 16 bits, and the encodings are
// its subtype codes.
TEST(SoundFileTypes, Tables)
{
    EXPECT_EQ(type2qlfiletype(2, 2), 12);
    EXPECT_EQ(type2qlfiletype(2, 6), 13);
    EXPECT_EQ(type2qlfiletype(9, 2), 36);
    // The size depends on the low half alone: the WAV type bits above the 16-bit PCM code make no
    // difference.
    EXPECT_EQ(sfsampsize(0x00010002), 2);
    EXPECT_EQ(sfsampsize(7), 8);
    EXPECT_STREQ(type2string(10), "IRCAM");
    // Codes without an entry give "unknown" rather than a null pointer, so callers can print the
    // result directly.
    EXPECT_STREQ(type2string(18), "unknown");
    EXPECT_STREQ(type2string(34), "RF64");
    EXPECT_STREQ(getstrformat(3), "24bit ints");
    EXPECT_STREQ(getstrformat(96), "vorbis encoding");
    EXPECT_STREQ(getstrformat(8), "unknown");
}

TEST(FullScale, SetsTheLevelAndItsReciprocal)
{
    Engine e;
    // A full scale of 1.0 is its own reciprocal, so both fields are 1.
    dbfs_init(e.q, 1.0f);
    EXPECT_EQ(e.q->zeroDbfs, 1.0f);
    EXPECT_EQ(e.q->dbfsToOne, 1.0f);
    EXPECT_NE(e.messages.find("0dBFS level = 1.0\n"), std::string::npos);
}
