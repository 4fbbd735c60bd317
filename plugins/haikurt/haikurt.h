// The Haiku real-time audio and MIDI module: its media node, the generator
// that hands the engine's buffers to it, and the MIDI input.
#pragma once

#include "haiku_kits.h"
#include "quarel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class AudioProducer;

// Media bookkeeping of a Generator.
struct Generator_Private {
    media_node producerNode;
    media_node mixerNode;
    media_source source;
    media_destination destination;
    media_format format;
    AudioProducer *producer = nullptr;
    bool connected = false;
    bool running = false;
    media_node timeSourceNode;
    // References taken by the roster calls, given back at teardown.
    bool producerNodeHeld = false;
    bool mixerNodeHeld = false;
};

// The audio output of one performance: the meeting point of the engine's
// performance thread (which posts buffers) and the media node's thread
// (which copies them into media buffers).
class Generator {
public:
    Generator(float frameRate, int channelCount, unsigned long bufferSize, long sampleSize);
    ~Generator();
    Generator(const Generator &) = delete;
    Generator &operator=(const Generator &) = delete;

    // Builds and starts the audio chain: 0, or -1 after the failure has been
    // reported through the engine and what was built has been torn down.
    int RunAudio(QUAREL *engine);

    // Engine side: blocks until the node has copied the buffer.
    void Post(const float *buffer, int byteCount);
    // Node side: copies a posted buffer (at most `capacity` bytes) into
    // `destination` and lets the engine go on. False when nothing was posted.
    bool TakePosted(void *destination, size_t capacity);

    uint32_t bufferSize;
    float frameRate;
    int32_t channelCount;
    int32_t sampleSize;
    // Written after postedByteCount with release, read with acquire.
    std::atomic<const float *> postedBuffer;
    int32_t postedByteCount;
    sem_id bufferTaken;
    Generator_Private *privateData;

private:
    void teardown();
};

// The media node that sends the engine's audio to the system mixer.
class AudioProducer : public BBufferProducer, public BMediaEventLooper {
public:
    AudioProducer(Generator *generator, float frameRate, int channelCount, unsigned long bufferBytes);
    ~AudioProducer() override;

    status_t FormatSuggestionRequested(media_type type, int32 quality, media_format *format) override;
    status_t FormatProposal(const media_source &output, media_format *format) override;
    status_t FormatChangeRequested(const media_source &source, const media_destination &destination,
                                   media_format *ioFormat, int32 *_deprecated_) override;
    status_t GetNextOutput(int32 *cookie, media_output *outOutput) override;
    status_t DisposeOutputCookie(int32 cookie) override;
    status_t SetBufferGroup(const media_source &forSource, BBufferGroup *group) override;
    status_t GetLatency(bigtime_t *outLatency) override;
    status_t PrepareToConnect(const media_source &what, const media_destination &where, media_format *format,
                              media_source *outSource, char *outName) override;
    void Connect(status_t error, const media_source &source, const media_destination &destination,
                 const media_format &format, char *ioName) override;
    void Disconnect(const media_source &what, const media_destination &where) override;
    void LateNoticeReceived(const media_source &what, bigtime_t howMuch, bigtime_t performanceTime) override;
    void EnableOutput(const media_source &what, bool enabled, int32 *_deprecated_) override;
    status_t HandleMessage(int32 message, const void *data, size_t size) override;
    void LatencyChanged(const media_source &source, const media_destination &destination,
                        bigtime_t newLatency, uint32 flags) override;
    BMediaAddOn *AddOn(int32 *internalId) const override;
    void HandleEvent(const media_timed_event *event, bigtime_t lateness, bool realTimeEvent = false) override;
    void NodeRegistered() override;
    void Start(bigtime_t performanceTime) override;
    void SetRunMode(run_mode mode) override;

    void AllocateBuffers();
    BBuffer *FillNextBuffer(bigtime_t eventTime);

    // The connected output, for the generator's own check after Connect.
    const media_output &Output() const { return output; }
    uint64 FramesSent() const { return framesSent; }
    bigtime_t InternalLatency() const { return internalLatency; }
    BBufferGroup *Buffers() const { return bufferGroup; }

private:
    uint32 framesPerBuffer() const;
    bigtime_t frameTime(uint64 frames) const;

    Generator *generator;
    BBufferGroup *bufferGroup = nullptr;
    bigtime_t downstreamLatency = 0;
    bigtime_t internalLatency = 0;
    media_output output;
    bool outputEnabled = true;
    media_format preferredFormat;
    uint32 bufferSize;
    run_mode runMode = B_RECORDING;
    int32 channelCount;
    uint64 framesSent = 0;
    bigtime_t startTime = 0;
};

// One MIDI message packed into a word: byte count in the low byte, then
// status, data 1 and data 2. No message packs to 0.
struct MidiEvent {
    MidiEvent(uint8_t count, uint8_t status, uint8_t data1, uint8_t data2)
        : byteCount(count), statusByte(status), data1(data1), data2(data2) {}
    explicit MidiEvent(uint32_t word)
        : byteCount(static_cast<uint8_t>(word)), statusByte(static_cast<uint8_t>(word >> 8)),
          data1(static_cast<uint8_t>(word >> 16)), data2(static_cast<uint8_t>(word >> 24)) {}
    uint32_t Word() const
    {
        return byteCount | (uint32_t(statusByte) << 8) | (uint32_t(data1) << 16) | (uint32_t(data2) << 24);
    }
    // A message is at most three bytes on the wire.
    int Size() const { return byteCount > 3 ? 3 : byteCount; }
    const uint8_t *Bytes() const { return &statusByte; }

    uint8_t byteCount;
    uint8_t statusByte;
    uint8_t data1;
    uint8_t data2;
};

class MidiIn;

// The consumer that receives MIDI on the kit's thread and hands each
// message over through a one-word mailbox.
class MidiInHandler : public BMidiLocalConsumer {
public:
    MidiInHandler(MidiIn *owner, const char *name = nullptr);

    void NoteOff(uchar channel, uchar note, uchar velocity, bigtime_t time) override;
    void NoteOn(uchar channel, uchar note, uchar velocity, bigtime_t time) override;
    void KeyPressure(uchar channel, uchar note, uchar pressure, bigtime_t time) override;
    void ControlChange(uchar channel, uchar controlNumber, uchar controlValue, bigtime_t time) override;
    void ProgramChange(uchar channel, uchar programNumber, bigtime_t time) override;
    void ChannelPressure(uchar channel, uchar pressure, bigtime_t time) override;
    void PitchBend(uchar channel, uchar lsb, uchar msb, bigtime_t time) override;
    void SystemExclusive(void *data, size_t length, bigtime_t time) override;
    void SystemCommon(uchar status, uchar data1, uchar data2, bigtime_t time) override;
    void SystemRealTime(uchar status, bigtime_t time) override;

    void midiEventIn(MidiEvent event, bigtime_t time);
    void midiSysExIn(void *data, size_t length, bigtime_t time);
    // Engine side: the waiting message, 0 when none.
    uint32_t Take();
    // Stops every wait for the engine, so that the consumer can go.
    void CloseMailbox();

    MidiIn *owner;
    std::atomic<uint32_t> mailbox{0};
    sem_id mailboxTaken;

protected:
    ~MidiInHandler() override;

private:
    std::atomic<bool> closed{false};
};

// MIDI input from a named source, or from whoever connects to a consumer
// published under the device name.
class MidiIn {
public:
    explicit MidiIn(const char *deviceName);
    ~MidiIn();
    MidiIn(const MidiIn &) = delete;
    MidiIn &operator=(const MidiIn &) = delete;

    uint32_t GetEvent();
    // Withdraws and releases the consumer; the MidiIn then delivers nothing.
    void Shutdown();

    const char *name = nullptr;
    BMidiProducer *producer = nullptr;
    MidiInHandler *consumer = nullptr;
};

// The MIDI source of that name (with a reference), or null; a name
// beginning with "?" lists the sources instead.
BMidiProducer *find_midi_producer(const char *name);

extern "C" {
QL_API int quarelModuleInfo(void);
QL_API int quarelModuleCreate(QUAREL *engine);
QL_API int quarelModuleInit(QUAREL *engine);
}

// The callbacks the module installs.
int haiku_playopen(QUAREL *engine, const RealtimeAudioParams *params);
void haiku_rtplay(QUAREL *engine, const MYFLT *buffer, int byteCount);
int haiku_recopen(QUAREL *engine, const RealtimeAudioParams *params);
int haiku_rtrecord(QUAREL *engine, MYFLT *buffer, int byteCount);
void haiku_rtclose(QUAREL *engine);
int haiku_midi_in_open(QUAREL *engine, void **userData, const char *deviceName);
int haiku_midi_read(QUAREL *engine, void *userData, unsigned char *buffer, int size);
int haiku_midi_in_close(QUAREL *engine, void *userData);
int haiku_midi_out_open(QUAREL *engine, void **userData, const char *deviceName);
int haiku_midi_write(QUAREL *engine, void *userData, const unsigned char *buffer, int count);
int haiku_midi_out_close(QUAREL *engine, void *userData);
