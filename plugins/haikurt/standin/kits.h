// A stand-in for the parts of the Haiku Media Kit, MIDI Kit 2 and kernel
// semaphores that the module uses, so that it builds and runs elsewhere.
// Names and calls follow the kits; what happens behind them is ours: a
// media system (standin/system.h) that is either a default one with a mixer
// on the real clock or one that a test provides.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Lets the audio and MIDI code run on ordinary C++ threads, mutexes and condition variables. On
// the audio side, a node built on BBufferProducer and BMediaEventLooper is registered with
// BMediaRoster and connected through media_source and media_destination records; timed events then
// reach its HandleEvent, and it sends BBuffers drawn from a BBufferGroup. On the MIDI side, raw
// bytes are queued for a local consumer, whose own thread turns them into calls of the virtual
// hooks. Hooks can thus run on another thread than the one that built the object, so a derived
// class must guard what it shares.
typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;
typedef unsigned char uchar;
// Signed on purpose: the error codes below are negative and success is 0, so a test for a value
// below 0 catches them.
typedef int32 status_t;
typedef int64 bigtime_t;
typedef int32 sem_id;
typedef int32 port_id;
typedef int32 media_node_id;

// ---- status codes ----
constexpr status_t B_GENERAL_ERROR_BASE = INT32_MIN;
constexpr status_t B_OS_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x1000;
// Media codes are offsets from this base: B_MEDIA_NOT_CONNECTED is INT32_MIN + 0x4000 + 120, or
// -2147467144.
constexpr status_t B_MEDIA_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x4000;
constexpr status_t B_OK = 0;
constexpr status_t B_ERROR = -1;
constexpr status_t B_NO_MEMORY = B_GENERAL_ERROR_BASE + 0;
constexpr status_t B_BAD_INDEX = B_GENERAL_ERROR_BASE + 3;
constexpr status_t B_BAD_VALUE = B_GENERAL_ERROR_BASE + 5;
constexpr status_t B_NAME_NOT_FOUND = B_GENERAL_ERROR_BASE + 7;
constexpr status_t B_TIMED_OUT = B_GENERAL_ERROR_BASE + 9;
constexpr status_t B_INTERRUPTED = B_GENERAL_ERROR_BASE + 10;
constexpr status_t B_BAD_SEM_ID = B_OS_ERROR_BASE + 0;
constexpr status_t B_NO_MORE_SEMS = B_OS_ERROR_BASE + 1;
constexpr status_t B_MEDIA_SYSTEM_FAILURE = B_MEDIA_ERROR_BASE + 100;
constexpr status_t B_MEDIA_BAD_NODE = B_MEDIA_ERROR_BASE + 101;
constexpr status_t B_MEDIA_BAD_FORMAT = B_MEDIA_ERROR_BASE + 103;
constexpr status_t B_MEDIA_BAD_BUFFER = B_MEDIA_ERROR_BASE + 104;
constexpr status_t B_MEDIA_BAD_SOURCE = B_MEDIA_ERROR_BASE + 117;
constexpr status_t B_MEDIA_BAD_DESTINATION = B_MEDIA_ERROR_BASE + 118;
constexpr status_t B_MEDIA_ALREADY_CONNECTED = B_MEDIA_ERROR_BASE + 119;
constexpr status_t B_MEDIA_NOT_CONNECTED = B_MEDIA_ERROR_BASE + 120;

// The text the system gives for a status code.
const char *status_text(status_t status);

// ---- kernel semaphores ----
enum { B_RELATIVE_TIMEOUT = 0x8, B_ABSOLUTE_TIMEOUT = 0x10 };
sem_id create_sem(int32 count, const char *name);
// Deleting a semaphore also wakes the threads waiting on it, which then get an error instead of a
// unit. MidiInHandler::CloseMailbox depends on this to cut a wait short.
status_t delete_sem(sem_id sem);
status_t acquire_sem(sem_id sem);
// The timeout is in microseconds and counts only when one of the timeout flags is given; with
// B_RELATIVE_TIMEOUT it runs from the moment of the call.
status_t acquire_sem_etc(sem_id sem, int32 count, uint32 flags, bigtime_t timeout);
status_t release_sem(sem_id sem);

// ---- media records ----
constexpr size_t B_MEDIA_NAME_LENGTH = 64;
enum media_type : int32 {
    B_MEDIA_NO_TYPE = -1,
    B_MEDIA_UNKNOWN_TYPE = 0,  // any type
    B_MEDIA_RAW_AUDIO = 1,
    B_MEDIA_RAW_VIDEO = 2,
    B_MEDIA_MIDI = 5,
    B_MEDIA_ENCODED_AUDIO = 11,
};
enum { B_MEDIA_BIG_ENDIAN = 1, B_MEDIA_LITTLE_ENDIAN = 2 };
// Separate bits, so that one node can be of several kinds at once; test them with a mask, not with
// equality.
enum { B_BUFFER_PRODUCER = 0x1, B_BUFFER_CONSUMER = 0x2, B_TIME_SOURCE = 0x4, B_SYSTEM_MIXER = 0x4000 };
enum { B_ANY_ADDRESS = 0, B_FULL_LOCK = 1 };

struct media_node {
    media_node_id node = -1;
    port_id port = -1;
    uint32 kind = 0;
    static const media_node null;
};

struct media_source {
    port_id port = -1;
    int32 id = -1;
    static const media_source null;
};
// Port and id must both match, since one port can serve several outputs. Two default-made sources
// compare equal, as both hold -1 and -1.
inline bool operator==(const media_source &a, const media_source &b) { return a.port == b.port && a.id == b.id; }
inline bool operator!=(const media_source &a, const media_source &b) { return !(a == b); }

struct media_destination {
    port_id port = -1;
    int32 id = -1;
    static const media_destination null;
};
inline bool operator==(const media_destination &a, const media_destination &b) { return a.port == b.port && a.id == b.id; }
inline bool operator!=(const media_destination &a, const media_destination &b) { return !(a == b); }

// Zero in a field means "any".
struct media_raw_audio_format {
    // The low four bits give the bytes per sample: B_AUDIO_FLOAT is 0x24, and 0x24 & 0xf is 4,
    // while B_AUDIO_SHORT gives 2.
    enum { B_AUDIO_UCHAR = 0x11, B_AUDIO_SHORT = 0x2, B_AUDIO_FLOAT = 0x24, B_AUDIO_INT = 0x4 };
    float frame_rate = 0;
    uint32 channel_count = 0;
    uint32 format = 0;
    uint32 byte_order = 0;
    // Counted in bytes, not frames: 512 frames of two float channels need 512 * 2 * 4 = 4096.
    size_t buffer_size = 0;
    static const media_raw_audio_format wildcard;
};
// A plain alias, so both names are one type here and functions cannot be overloaded on the
// difference.
typedef media_raw_audio_format media_multi_audio_format;

struct media_format {
    media_type type = B_MEDIA_UNKNOWN_TYPE;
    union {
        media_raw_audio_format raw_audio;
        // Larger than raw_audio, so this member sets the size of the union.
        char _reserved[96];
    } u;
    // The default values in media_raw_audio_format leave the union without a usable default
    // constructor, so it is initialised here. That makes raw_audio the active member, with its
    // fields at the wildcard 0, even while the type is still unknown.
    media_format() : u{} { u.raw_audio = media_raw_audio_format{}; }
};

struct media_output {
    media_node node;
    media_source source;
    media_destination destination;
    media_format format;
    // Holds at most 63 characters and the closing zero; code that copies a name in must keep to
    // that.
    char name[B_MEDIA_NAME_LENGTH] = {};
};

struct media_input {
    media_node node;
    media_source source;
    media_destination destination;
    media_format format;
    char name[B_MEDIA_NAME_LENGTH] = {};
};

struct media_header {
    media_type type = B_MEDIA_UNKNOWN_TYPE;
    // Starts at 0, so a producer has to set it after filling the buffer; SizeUsed reads it back.
    size_t size_used = 0;
    media_node_id time_source = -1;
    bigtime_t start_time = 0;
};

// ---- buffers ----
class BBufferGroup;

class BBuffer {
public:
    void *Data() { return data_.data(); }
    // This is the capacity fixed when the buffer was made, whatever part of it holds data; a
    // writer must not go past it.
    size_t SizeAvailable() const { return data_.size(); }
    size_t SizeUsed() const { return header_.size_used; }
    media_header *Header() { return &header_; }
    void Recycle();

private:
    friend class BBufferGroup;
    // Private, so that buffers come only from their group. The vector zeroes its bytes, and a new
    // buffer therefore starts as silence for signed and float samples.
    BBuffer(BBufferGroup *group, size_t size) : group_(group), data_(size) {}
    // A plain pointer with no ownership: the group has to outlive any use of Recycle on its
    // buffers.
    BBufferGroup *group_;
    std::vector<unsigned char> data_;
    media_header header_;
};

class BBufferGroup {
public:
    BBufferGroup(size_t size, int32 count = 3, uint32 placement = B_ANY_ADDRESS, uint32 lock = B_FULL_LOCK);
    ~BBufferGroup();
    // A constructor cannot return a status, so a caller checks this before the first
    // RequestBuffer.
    status_t InitCheck() const { return initStatus_; }
    // Waits up to `timeout` microseconds (negative: for ever) for a free buffer.
    BBuffer *RequestBuffer(size_t size, bigtime_t timeout = -1);
    // Counts the whole group, including buffers that are out with a consumer, so it does not tell
    // whether a request would wait.
    int32 CountBuffers() const { return static_cast<int32>(buffers_.size()); }

private:
    friend class BBuffer;
    void recycle(BBuffer *buffer);
    status_t initStatus_ = B_OK;
    std::vector<BBuffer *> buffers_;
    std::vector<BBuffer *> free_;
    std::mutex lock_;
    std::condition_variable available_;
};

// ---- nodes ----
class BTimeSource;
class BMediaAddOn;
class BMessage;

class BMediaNode {
public:
    enum run_mode { B_OFFLINE = 1, B_DECREASE_PRECISION, B_INCREASE_LATENCY, B_DROP_DATA, B_RECORDING };
    enum node_error { B_NODE_FAILED_START = 0x54524930, B_NODE_FAILED_STOP, B_NODE_FAILED_SEEK,
                      B_NODE_FAILED_SET_RUN_MODE, B_NODE_FAILED_TIME_WARP, B_NODE_FAILED_PREROLL,
                      B_NODE_FAILED_SET_TIME_SOURCE_FOR };

    explicit BMediaNode(const char *name);
    virtual ~BMediaNode();

    BMediaNode *Acquire();
    BMediaNode *Release();
    const char *Name() const { return name_; }
    media_node_id ID() const { return id_; }
    uint64 Kinds() const { return kinds_; }
    media_node Node() const;
    port_id ControlPort() const { return port_; }
    run_mode RunMode() const { return runMode_; }
    BTimeSource *TimeSource() const;
    status_t ReportError(node_error what, const BMessage *info = nullptr);

    virtual BMediaAddOn *AddOn(int32 *internalId) const = 0;
    virtual void SetRunMode(run_mode mode);
    virtual void NodeRegistered();
    virtual void Start(bigtime_t performanceTime);
    virtual void Stop(bigtime_t performanceTime, bool immediate);
    virtual status_t HandleMessage(int32 message, const void *data, size_t size);

    // Stand-in: serialises the node's hooks, as the kit's control port does.
    std::recursive_mutex &HookLock() { return hookLock_; }

protected:
    // Adds bits without clearing earlier ones, so each base class of a node can contribute its own
    // kind from its constructor.
    void AddNodeKind(uint64 kind) { kinds_ |= kind; }

private:
    friend class BMediaRoster;
    friend struct StandinNodeAccess;
    char name_[B_MEDIA_NAME_LENGTH] = {};
    media_node_id id_ = -1;
    port_id port_ = -1;
    uint64 kinds_ = 0;
    run_mode runMode_ = B_INCREASE_LATENCY;
    media_node_id timeSource_ = -1;
    // The creator starts with one reference. The count is atomic because the roster and other
    // threads may take and give back references at the same time.
    std::atomic<int32> refs_{1};
    // Recursive, so that a hook may lead to another hook of the same node on the same thread
    // without blocking itself.
    std::recursive_mutex hookLock_;
};

class BTimeSource : public BMediaNode {
public:
    explicit BTimeSource(const char *name = "time source") : BMediaNode(name) { AddNodeKind(B_TIME_SOURCE); }
    // Performance time in microseconds.
    bigtime_t Now() const;
    // A time source comes from no add-on; the override is still needed, as the function is pure in
    // BMediaNode and the class could not be created without it.
    BMediaAddOn *AddOn(int32 *) const override { return nullptr; }
};

// Virtual inheritance gives AudioProducer, which is both a producer and an event looper, a single
// BMediaNode with one id, one port and one reference count. The most derived class has to pass the
// node's name to BMediaNode itself, because that base has no default constructor.
class BBufferProducer : public virtual BMediaNode {
public:
    explicit BBufferProducer(media_type producerType);

    virtual status_t FormatSuggestionRequested(media_type type, int32 quality, media_format *format) = 0;
    virtual status_t FormatProposal(const media_source &output, media_format *format) = 0;
    virtual status_t FormatChangeRequested(const media_source &source, const media_destination &destination,
                                           media_format *ioFormat, int32 *_deprecated_) = 0;
    virtual status_t GetNextOutput(int32 *cookie, media_output *outOutput) = 0;
    virtual status_t DisposeOutputCookie(int32 cookie) = 0;
    virtual status_t SetBufferGroup(const media_source &forSource, BBufferGroup *group) = 0;
    virtual status_t GetLatency(bigtime_t *outLatency);
    // Comes before Connect and may still refuse. The name written to outName must fit in
    // B_MEDIA_NAME_LENGTH bytes.
    virtual status_t PrepareToConnect(const media_source &what, const media_destination &where,
                                      media_format *format, media_source *outSource, char *outName) = 0;
    // Called for failures too: unless error is B_OK there is no connection, and what
    // PrepareToConnect reserved has to be given up.
    virtual void Connect(status_t error, const media_source &source, const media_destination &destination,
                         const media_format &format, char *ioName) = 0;
    virtual void Disconnect(const media_source &what, const media_destination &where) = 0;
    virtual void LateNoticeReceived(const media_source &what, bigtime_t howMuch, bigtime_t performanceTime) = 0;
    virtual void EnableOutput(const media_source &what, bool enabled, int32 *_deprecated_) = 0;
    virtual void LatencyChanged(const media_source &source, const media_destination &destination,
                                bigtime_t newLatency, uint32 flags);

    // On success the buffer belongs to the receiving side, which recycles it. On an error it stays
    // with the caller, who must recycle it or the group runs short.
    status_t SendBuffer(BBuffer *buffer, const media_source &source, const media_destination &destination);
    status_t FindLatencyFor(const media_destination &forDestination, bigtime_t *outLatency,
                            media_node_id *outTimeSource);

private:
    media_type producerType_;
};

// A default event has type 0, which is B_ANY_EVENT and no real event, so the type has to be set
// before queueing.
struct media_timed_event {
    media_timed_event() = default;
    media_timed_event(bigtime_t inTime, int32 inType) : event_time(inTime), type(inType) {}
    bigtime_t event_time = 0;
    int32 type = 0;
    void *pointer = nullptr;
    uint32 cleanup = 0;
    void *user_data = nullptr;
    int64 data = 0;
    int64 bigdata = 0;
};

class BTimedEventQueue {
public:
    // Numbered on from 0, which gives B_START 1, B_STOP 2 and B_HANDLE_BUFFER 6.
    enum event_type { B_NO_EVENT = -1, B_ANY_EVENT = 0, B_START, B_STOP, B_SEEK, B_WARP, B_TIMER,
                      B_HANDLE_BUFFER, B_DATA_STATUS, B_HARDWARE, B_PARAMETER };
    enum time_direction { B_ALWAYS = -1, B_BEFORE_TIME = 0, B_AT_TIME, B_AFTER_TIME };

    // Events have to go in by event_time and not in order of arrival, because FirstEvent and
    // FirstEventTime look only at the front.
    status_t AddEvent(const media_timed_event &event);
    // Removes the events of a type (B_ANY_EVENT: all) on the given side of a time.
    status_t FlushEvents(bigtime_t time, time_direction direction, bool inclusive = true,
                         int32 event = B_ANY_EVENT);
    bool HasEvents() const { return !events_.empty(); }
    int32 EventCount() const { return static_cast<int32>(events_.size()); }
    // Points into the queue itself, so it must not be kept across a call that adds, flushes or
    // pops events.
    const media_timed_event *FirstEvent() const { return events_.empty() ? nullptr : &events_.front(); }
    // An empty queue reports the latest possible time, so a comparison with the clock finds
    // nothing due and needs no separate test for emptiness.
    bigtime_t FirstEventTime() const { return events_.empty() ? INT64_MAX : events_.front().event_time; }
    // Stand-in: a copy of the queue, earliest first.
    std::vector<media_timed_event> Events() const { return {events_.begin(), events_.end()}; }
    // Returns a copy, which stays valid after the entry has left the queue, unlike the pointer
    // from FirstEvent.
    media_timed_event PopFirst();

private:
    std::deque<media_timed_event> events_;
};

class BMediaEventLooper : public virtual BMediaNode {
public:
    enum run_state { B_IN_DISTRESS = -1, B_UNREGISTERED, B_STOPPED, B_STARTED, B_QUITTING, B_TERMINATED,
                     B_USER_RUN_STATES = 0x4000 };

    explicit BMediaEventLooper(uint32 apiVersion = 0x500);
    ~BMediaEventLooper() override;

    BTimedEventQueue *EventQueue() { return &queue_; }
    // The same queue as EventQueue: an event added through one shows up in the other, and flushing
    // either empties both.
    BTimedEventQueue *RealTimeQueue() { return &queue_; }
    int32 RunState() const { return runState_; }
    int32 Priority() const { return priority_; }
    void SetPriority(int32 priority) { priority_ = priority; }
    bigtime_t EventLatency() const { return eventLatency_; }
    void SetEventLatency(bigtime_t latency) { eventLatency_ = latency; }
    bigtime_t BufferDuration() const { return bufferDuration_; }
    void SetBufferDuration(bigtime_t duration) { bufferDuration_ = duration; }
    bigtime_t SchedulingLatency() const { return kSchedulingLatency; }
    void Run();
    // A derived class should call this in its own destructor. The thread calls the virtual
    // HandleEvent, and by the time the base destructor runs the derived part is already gone.
    void Quit();

    void NodeRegistered() override;
    void Start(bigtime_t performanceTime) override;
    void Stop(bigtime_t performanceTime, bool immediate) override;
    virtual void HandleEvent(const media_timed_event *event, bigtime_t lateness, bool realTimeEvent = false) = 0;

    // Hands one event to HandleEvent and applies its effect on the run
    // state, on the calling thread (the looper thread, or a test).
    void DispatchEvent(const media_timed_event *event, bigtime_t lateness, bool realTimeEvent = false);

    // Stand-in: wakes the thread and waits until it has handled every event
    // due at the current time.
    void Settle();

    static constexpr bigtime_t kSchedulingLatency = 1000;

private:
    void loop();
    BTimedEventQueue queue_;
    // The "any" variant accepts a lock on the recursive HookLock; std::condition_variable works
    // only with a plain std::mutex.
    std::condition_variable_any wake_;
    // Must be joined before it is destroyed, since destroying a joinable std::thread ends the
    // program.
    std::thread thread_;
    bool quit_ = false;
    bool running_ = false;
    // Starts below every real time, so that no moment counts as settled yet.
    bigtime_t settledAt_ = INT64_MIN;
    int32 runState_ = B_UNREGISTERED;
    int32 priority_ = 10;
    bigtime_t eventLatency_ = 0;
    bigtime_t bufferDuration_ = 0;
};

// Has no data members: what it knows about nodes and connections is kept outside the object.
class BMediaRoster {
public:
    static BMediaRoster *Roster(status_t *outError = nullptr);

    status_t RegisterNode(BMediaNode *node);
    status_t UnregisterNode(BMediaNode *node);
    status_t GetNodeFor(media_node_id node, media_node *clone);
    // The record comes with a reference, to be given back through ReleaseNode; Generator_Private
    // keeps a flag for that.
    status_t GetAudioMixer(media_node *outNode);
    status_t GetTimeSource(media_node *outNode);
    status_t SetTimeSourceFor(media_node_id node, media_node_id timeSource);
    // The array holds bufNumOutputs entries, and outNumOutputs tells how many were filled in.
    // Entries past that number are not results.
    status_t GetFreeOutputsFor(const media_node &node, media_output *outFreeOutputs, int32 bufNumOutputs,
                               int32 *outNumOutputs, media_type filterType = B_MEDIA_UNKNOWN_TYPE);
    status_t GetFreeInputsFor(const media_node &node, media_input *outFreeInputs, int32 bufNumInputs,
                              int32 *outNumInputs, media_type filterType = B_MEDIA_UNKNOWN_TYPE);
    // The format goes both ways: it carries the proposal in and the agreed format out, so read
    // buffer size and rate from it after the call and not from the proposal.
    status_t Connect(const media_source &from, const media_destination &to, media_format *ioFormat,
                     media_output *outOutput, media_input *outInput);
    status_t Disconnect(media_node_id sourceNode, const media_source &source, media_node_id destinationNode,
                        const media_destination &destination);
    status_t SetRunModeNode(const media_node &node, BMediaNode::run_mode mode);
    BTimeSource *MakeTimeSourceFor(const media_node &for_node);
    status_t GetLatencyFor(const media_node &producer, bigtime_t *outLatency);
    status_t StartNode(const media_node &node, bigtime_t atPerformanceTime);
    status_t StopNode(const media_node &node, bigtime_t atPerformanceTime, bool immediate = false);
    status_t ReleaseNode(const media_node &node);
};

// ---- MIDI Kit 2 ----
class BMidiConsumer;
class BMidiProducer;

class BMidiEndpoint {
public:
    const char *Name() const { return name_.c_str(); }
    int32 ID() const { return id_; }
    bool IsProducer() const { return producer_; }
    // One flag decides both answers, so an endpoint is either a producer or a consumer and cannot
    // be both.
    bool IsConsumer() const { return !producer_; }
    bool IsRemote() const { return false; }
    bool IsLocal() const { return true; }
    status_t Acquire();
    status_t Release();
    status_t Register();
    status_t Unregister();

protected:
    BMidiEndpoint(const char *name, bool producer);
    // Protected, so outside code cannot delete an endpoint and has to go through Release.
    virtual ~BMidiEndpoint();
    // Called by Release before the last reference goes, while the object is whole.
    virtual void prepareToDelete() {}

private:
    friend class BMidiRoster;
    friend class BMidiProducer;
    std::string name_;
    int32 id_;
    bool producer_;
    // The constructor's caller holds the first reference; MidiIn gives that one back when it
    // releases its consumer.
    std::atomic<int32> refs_{1};
};

class BMidiConsumer : public BMidiEndpoint {
protected:
    BMidiConsumer(const char *name) : BMidiEndpoint(name, false) {}
};

class BMidiLocalConsumer : public BMidiConsumer {
public:
    explicit BMidiLocalConsumer(const char *name = nullptr);

    virtual void NoteOff(uchar channel, uchar note, uchar velocity, bigtime_t time);
    virtual void NoteOn(uchar channel, uchar note, uchar velocity, bigtime_t time);
    virtual void KeyPressure(uchar channel, uchar note, uchar pressure, bigtime_t time);
    virtual void ControlChange(uchar channel, uchar controlNumber, uchar controlValue, bigtime_t time);
    virtual void ProgramChange(uchar channel, uchar programNumber, bigtime_t time);
    virtual void ChannelPressure(uchar channel, uchar pressure, bigtime_t time);
    virtual void PitchBend(uchar channel, uchar lsb, uchar msb, bigtime_t time);
    virtual void SystemExclusive(void *data, size_t length, bigtime_t time);
    virtual void SystemCommon(uchar status, uchar data1, uchar data2, bigtime_t time);
    virtual void SystemRealTime(uchar status, bigtime_t time);

    // Stand-in: queues raw MIDI bytes for the consumer's thread.
    void Deliver(const std::vector<uchar> &bytes, bigtime_t time);
    // Stand-in: waits until the thread has nothing queued and is not in a hook.
    void WaitIdle();

protected:
    ~BMidiLocalConsumer() override;
    // The consumer's thread calls virtual hooks, so it has to stop before destruction starts. Once
    // ~MidiInHandler has run, such a call would reach the base class version instead.
    void prepareToDelete() override;

private:
    void loop();
    void dispatch(const std::vector<uchar> &bytes, bigtime_t time);
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::pair<std::vector<uchar>, bigtime_t>> queue_;
    bool quit_ = false;
    // An empty queue is not enough for WaitIdle, because the last message may have been taken off
    // it while its hook is still running.
    bool busy_ = false;
    // Declared last, so that it is constructed after the lock, the queue and the flags that its
    // loop uses.
    std::thread thread_;
};

class BMidiProducer : public BMidiEndpoint {
public:
    status_t Connect(BMidiConsumer *consumer);
    status_t Disconnect(BMidiConsumer *consumer);
    bool IsConnected(BMidiConsumer *consumer) const;

protected:
    explicit BMidiProducer(const char *name) : BMidiEndpoint(name, true) {}
    ~BMidiProducer() override;
    // Stand-in: sends raw bytes to every connected local consumer.
    void spray(const std::vector<uchar> &bytes, bigtime_t time);
    // Open to derived producers, which can set it to have connections turned down; MidiIn then
    // takes its failure branch and ends up without a consumer.
    bool refuseConnections_ = false;
};

class BMidiRoster {
public:
    static BMidiEndpoint *NextEndpoint(int32 *id);
    // The id is both input and output: start it at 0 and pass the same variable again to move on.
    // Null marks the end, and a source that is returned has to be released.
    static BMidiProducer *NextProducer(int32 *id);
    static BMidiConsumer *NextConsumer(int32 *id);
    static status_t Register(BMidiEndpoint *endpoint);
    static status_t Unregister(BMidiEndpoint *endpoint);
    // Stand-in: the registered endpoint of a name, with a reference, or null.
    static BMidiEndpoint *FindEndpoint(const char *name);
};
