// Device names, the per-period transfers and host-implemented audio I/O.
#include "audio_fixture.h"

#include <vector>

using iotest::Engine;

// A result of -1 means the name is no realtime device for that direction: "dac" is for output and
// "adc" for input, while "devaudio" serves both. Without a number the result is 1024, which is why
// 1023 is the highest number accepted. Text after a colon is returned through the device pointer,
// even when it is empty.
TEST(RtAudioName, Grammar)
{
    struct Case {
        const char *name;
        int isOutput;
        int expect;
        const char *device;
    } cases[] = {
        {"dac", 1, 1024, nullptr},      {"dac3", 1, 3, nullptr},
        {"dac:hw0", 1, 1024, "hw0"},    {"dac1024", 1, -1, nullptr},
        {"dac1023", 1, 1023, nullptr},  {"dac3x", 1, -1, nullptr},
        {"adc", 1, -1, nullptr},        {"adc", 0, 1024, nullptr},
        {"dac", 0, -1, nullptr},        {"devaudio7", 0, 7, nullptr},
        {"devaudio7", 1, 7, nullptr},   {"devaudio:", 1, 1024, ""},
        {"out.wav", 1, -1, nullptr},    {"dac99999999999", 1, -1, nullptr},
    };
    for (const Case &c : cases) {
        std::string name = c.name;
        // Starting from a non-null pointer makes the nullptr expectations prove that the function
        // writes it, on rejected names too.
        char *device = name.data();  // must be cleared
        EXPECT_EQ(check_rtaudio_name(name.data(), &device, c.isOutput), c.expect) << c.name;
        if (c.device)
            EXPECT_STREQ(device, c.device) << c.name;
        else
            EXPECT_EQ(device, nullptr) << c.name;
    }
    EXPECT_EQ(check_rtaudio_name(nullptr, nullptr, 1), -1);
}

namespace {

// The write callback has no parameter for a destination, so it goes through this pointer. A test
// must set it before the engine can deliver a buffer, and its target must outlive the engine.
std::vector<std::vector<MYFLT>> *written;

void record_buffer(QUAREL *q, MYFLT *buffer, int nbytes)
{
    // The size arrives in bytes and a sample takes 4, so 1024 bytes become 256 samples.
    written->emplace_back(buffer, buffer + nbytes / 4);
}

// Opens an output whose buffers go to record_buffer.
void open_recorded_output(QUAREL *q)
{
    // Call iotranset first, as both tests using this do; the fields below are then set by hand in
    // place of a real open.
    SoundIoState *st = soundIoGlobals(q);
    st->outputBufferBytes = static_cast<uint32_t>(q->options->outputBufferSize) * 4;
    st->outputBuffer = static_cast<MYFLT *>(mcalloc(q, st->outputBufferBytes));
    st->outputWritePos = st->outputBuffer;
    // This counts the samples still free in the buffer, whereas the size above is in bytes.
    st->outputRemaining = q->options->outputBufferSize;
    st->outputOpen = 1;
    q->audioBufferWrite = record_buffer;
}

}  // namespace

TEST(SpoutTransfer, FillsBuffersAcrossPeriodsAndScales)
{
    std::vector<std::vector<MYFLT>> got;  // outlives the engine's closing flush
    written = &got;
    Engine e(44100, 10, 1);
    iotranset(e.q);
    open_recorded_output(e.q);
    int next = 0;
    // Periods of 10 do not divide 256, so one period has to be split across two buffers: 25
    // periods give 250 samples and the 26th brings the total to 260.
    for (int k = 0; k < 26; k++) {
        for (MYFLT &x : e.spout)
            x = static_cast<MYFLT>(next++);
        e.q->spoutTransfer(e.q);
        EXPECT_EQ(got.size(), k < 25 ? 0u : 1u) << "period " << k + 1;
    }
    // The 26th period's first 6 samples complete the 256-sample buffer.
    ASSERT_EQ(got[0].size(), 256u);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(got[0][i], i / 32768.0f);
    // The 4 samples left over from 260 already sit at the start of the reused buffer, the first of
    // them being number 256.
    EXPECT_EQ(e.state()->outputRemaining, 256 - 4);
    EXPECT_EQ(e.state()->outputBuffer[0], 256 / 32768.0f);
    EXPECT_EQ(e.q->buffersWritten, 1);
}

TEST(SpoutTransfer, PeaksAndOutOfRange)
{
    Engine e(44100, 4, 2);
    iotranset(e.q);
    sfnopenout(e.q);  // nothing open: statistics are still kept
    // Samples alternate between channels. Channel 0 gets 10, 32768, -3, 1 and channel 1 gets -20,
    // 5, a value just above full scale, 1, so the peaks fall in frames 2 and 3.
    MYFLT period1[] = {10, -20, 32768.0f, 5, -3, 32768.0f * 1.0001f, 1, 1};
    // The -40 is larger in size than the 10 that opened the first period but below the peak so
    // far, so the peak and its position must survive a second period.
    MYFLT period2[] = {-40, 0, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(period1), std::end(period1), e.spout.begin());
    e.q->spoutTransfer(e.q);
    std::copy(std::begin(period2), std::end(period2), e.spout.begin());
    e.q->spoutTransfer(e.q);
    EXPECT_EQ(e.q->channelPeak[0], 32768.0f);
    EXPECT_EQ(e.q->channelPeakPos[0], 2u);  // frames counted from 1
    EXPECT_EQ(e.q->channelPeak[1], 32768.0f * 1.0001f);
    EXPECT_EQ(e.q->channelPeakPos[1], 3u);
    EXPECT_EQ(e.q->outOfRangeCount[0], 0);  // exactly 0dBFS is in range
    EXPECT_EQ(e.q->outOfRangeCount[1], 1);
    EXPECT_EQ(e.q->outOfRangeFlag, 1);
    EXPECT_EQ(e.q->buffersWritten, 0);
    // The counter starts at 1 and two periods of 4 frames bring it to 9.
    EXPECT_EQ(e.state()->frameCounter, 9u);
}

TEST(SpoutTransfer, UnscaledKeepsEngineScaleAndSkipsRangeCount)
{
    std::vector<std::vector<MYFLT>> got;
    written = &got;
    Engine e(44100, 2, 2);
    // Two stereo frames are exactly one period, so a single transfer fills the buffer and hands it
    // over.
    e.frames(2);
    iotranset(e.q);
    open_recorded_output(e.q);
    // The new contents have the same four samples as the vector already held, which keeps the
    // storage that q->spout points to.
    e.spout = {40000.0f, -1.5f, 2.0f, 3.0f};
    transferSpoutUnscaled(e.q);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<MYFLT>{40000.0f, -1.5f, 2.0f, 3.0f}));
    EXPECT_EQ(e.q->outOfRangeCount[0], 0);
    // Peaks are still tracked here: channel 1 holds -1.5 and then 3, so its peak lies in frame 2.
    EXPECT_EQ(e.q->channelPeakPos[1], 2u);
}

TEST(Iotranset, RefusesMoreChannelsThanTheStatisticsHold)
{
    Engine e(44100, 1, 257);
    EXPECT_EQ(e.guarded([&] { iotranset(e.q); }), QUAREL_ERROR);
    EXPECT_NE(e.messages.find("too many output channels: 257"), std::string::npos);
}

TEST(HostAudio, BuffersBelongToTheHost)
{
    Engine e(44100, 4, 2, 1);
    EXPECT_EQ(quarelGetOutputBuffer(e.q), nullptr);
    EXPECT_EQ(quarelGetInputBuffer(e.q), nullptr);
    e.q->hostAudioIO = 1;
    e.q->hostAudioBufferSize = 8;
    // Eight frames are two periods of 4, giving 16 output samples and 8 input samples.
    e.frames(8);
    // Cleared so that the check below shows iotranset turning input on by itself.
    e.q->options->soundInput = 0;
    iotranset(e.q);
    MYFLT *in = quarelGetInputBuffer(e.q);
    MYFLT *out = quarelGetOutputBuffer(e.q);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(e.q->options->soundInput, 1);
    EXPECT_EQ(e.q->options->soundOutput, 1);
    for (int i = 0; i < 8; i++)
        in[i] = i * 0.125f;
    for (int k = 0; k < 2; k++) {
        e.q->spinTransfer(e.q);
        // The host buffer is in units of full scale, so values are multiplied by 32768 on the way
        // in; the second period goes on at sample 4.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(e.spin[i], (k * 4 + i) * 0.125f * 32768.0f);
        for (int i = 0; i < 8; i++)
            e.spout[i] = 16384.0f;
        e.q->spoutTransfer(e.q);
    }
    // 16384 divided by 32768 is 0.5, and the last of the 16 samples is reached in the second
    // period.
    EXPECT_EQ(out[15], 0.5f);
    EXPECT_EQ(e.q->buffersWritten, 1);

    Engine off(44100, 4, 1, 1);
    off.q->hostAudioIO = 1;
    // With a size of zero, host audio stays off: sound output is disabled and no buffer is handed
    // out.
    off.q->hostAudioBufferSize = 0;
    iotranset(off.q);
    EXPECT_EQ(off.q->options->soundOutput, 0);
    EXPECT_EQ(quarelGetOutputBuffer(off.q), nullptr);
}

namespace {

int record_step;

// Delivers a ramp a few samples at a time, after one failing call.
int partial_record(QUAREL *, MYFLT *buffer, int nbytes)
{
    static int value;
    // The first call after a test resets record_step reports failure and restarts the ramp, so the
    // expected samples begin at 0.
    if (record_step++ == 0) {
        value = 0;
        return -4;
    }
    // At most 3 samples arrive per call, so the 8-sample buffer needs at least three calls to
    // fill.
    int n = std::min(nbytes / 4, 3);
    for (int i = 0; i < n; i++)
        buffer[i] = static_cast<MYFLT>(value++) / 32768.0f;
    return n * 4;
}

int accept_open(QUAREL *, const RealtimeAudioParams *) { return 0; }

}  // namespace

TEST(SpinTransfer, CompletesPartialDeliveriesInOrder)
{
    Engine e(44100, 5, 1, 1);
    e.frames(8);
    e.input("adc");
    e.q->recopenCallback = accept_open;
    e.q->rtrecordCallback = partial_record;
    record_step = 0;
    ASSERT_EQ(e.guarded([&] {
        iotranset(e.q);
        sfopenin(e.q);
    }),
              0);
    // Seven periods of 5 samples need 35, which crosses several 8-sample buffers. A sample lost,
    // repeated or taken from the failing call would shift the ramp and break every later
    // comparison.
    for (int k = 0; k < 7; k++) {
        e.q->spinTransfer(e.q);
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(e.spin[i], static_cast<MYFLT>(k * 5 + i)) << "period " << k;
    }
}
