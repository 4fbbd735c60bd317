// The media node "Quarel": one raw float audio output to the system mixer,
// one buffer per buffer period, each filled from the generator.
#include "haikurt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int32 kRealTimePriority = 120;
constexpr uint32 kApiVersion = 0x500;
// More buffers than this never serve a latency: it only bounds the group.
constexpr bigtime_t kMaxBuffers = 1024;

// The target must have room for B_MEDIA_NAME_LENGTH bytes, because strncpy also pads a shorter
// name with zeros up to that length.
void copy_name(char *to, const char *from)
{
    // The kit's names fill all 64 bytes without a terminator when they must.
    std::strncpy(to, from, B_MEDIA_NAME_LENGTH);
}

}  // namespace

// The generator is borrowed: it creates this node, the destructor here leaves it alone, and it
// must outlive the last FillNextBuffer.
AudioProducer::AudioProducer(Generator *generator, float frameRate, int channelCount, unsigned long bufferBytes)
    : BMediaNode("Quarel"), BBufferProducer(B_MEDIA_RAW_AUDIO), BMediaEventLooper(kApiVersion),
      generator(generator), bufferSize(static_cast<uint32>(bufferBytes)), channelCount(channelCount)
{
    preferredFormat.type = B_MEDIA_RAW_AUDIO;
    media_raw_audio_format &raw = preferredFormat.u.raw_audio;
    raw.frame_rate = frameRate;
    raw.channel_count = static_cast<uint32>(channelCount);
    raw.format = media_raw_audio_format::B_AUDIO_FLOAT;
    raw.byte_order = B_MEDIA_LITTLE_ENDIAN;
    // A byte count of 0 leaves the size open here, but PrepareToConnect then fills in bufferSize,
    // also 0, and refuses the connection for having no whole frame.
    raw.buffer_size = bufferBytes ? bufferBytes : media_raw_audio_format::wildcard.buffer_size;
    // A null destination is the mark of an unconnected node, tested by PrepareToConnect, by
    // HandleEvent and by the generator after its Connect call.
    output.destination = media_destination::null;
    output.format = preferredFormat;
}

AudioProducer::~AudioProducer()
{
    // The looper's thread has to end before the group is deleted, or an event still being handled
    // could use freed buffers.
    Quit();
    // Normally gone with the disconnect; a node never disconnected keeps it.
    delete bufferGroup;
}

// Counts whole frames of 4-byte float samples in the current output format: 4096 bytes in 2
// channels give 4096 / 8 = 512. A partial frame is dropped.
uint32 AudioProducer::framesPerBuffer() const
{
    if (channelCount <= 0)
        return 0;
    return static_cast<uint32>(output.format.u.raw_audio.buffer_size / (static_cast<uint32>(channelCount) * 4u));
}

// Converts a running total rather than adding up rounded periods, so rounding never accumulates.
// At 44100 Hz, 1024 frames give 23219 microseconds, while twice the 11609 of 512 frames would give
// 23218.
bigtime_t AudioProducer::frameTime(uint64 frames) const
{
    double rate = output.format.u.raw_audio.frame_rate;
    // Put as a negation so that a NaN rate ends here too, along with zero and negative ones.
    if (!(rate > 0))
        return 0;
    return static_cast<bigtime_t>(static_cast<double>(frames) / rate * 1000000.0);
}

status_t AudioProducer::FormatSuggestionRequested(media_type type, int32, media_format *format)
{
    if (!format)
        return B_BAD_VALUE;
    *format = preferredFormat;
    if (type == B_MEDIA_UNKNOWN_TYPE)
        type = B_MEDIA_RAW_AUDIO;
    return type == B_MEDIA_RAW_AUDIO ? B_OK : B_MEDIA_BAD_FORMAT;
}

status_t AudioProducer::FormatProposal(const media_source &source, media_format *format)
{
    if (source != output.source)
        return B_MEDIA_BAD_SOURCE;
    // Saved first, since the next line overwrites the proposal. The caller gets our format back
    // even when the type is refused.
    media_type proposed = format->type;
    *format = preferredFormat;
    return proposed == B_MEDIA_UNKNOWN_TYPE || proposed == B_MEDIA_RAW_AUDIO ? B_OK : B_MEDIA_BAD_FORMAT;
}

// Buffer duration and buffer group are worked out in Connect alone, so a format stays fixed for as
// long as its connection lasts.
status_t AudioProducer::FormatChangeRequested(const media_source &, const media_destination &, media_format *,
                                              int32 *)
{
    return B_ERROR;
}

status_t AudioProducer::GetNextOutput(int32 *cookie, media_output *outOutput)
{
    // The cookie is a plain counter: 0 yields the single output, and any other value ends the
    // caller's iteration.
    if (*cookie != 0)
        return B_BAD_INDEX;
    *outOutput = output;
    (*cookie)++;
    return B_OK;
}

status_t AudioProducer::DisposeOutputCookie(int32) { return B_OK; }

// Takes ownership of the group passed in. A null group asks for one of our own, sized by
// AllocateBuffers.
status_t AudioProducer::SetBufferGroup(const media_source &forSource, BBufferGroup *group)
{
    if (forSource != output.source)
        return B_MEDIA_BAD_SOURCE;
    // Without this test, handing back the current group would delete it and then keep the dead
    // pointer.
    if (group == bufferGroup)
        return B_OK;
    delete bufferGroup;
    // AllocateBuffers may return without making a group, so the old pointer must not survive the
    // delete.
    bufferGroup = nullptr;
    if (group)
        bufferGroup = group;
    else
        AllocateBuffers();
    return B_OK;
}

status_t AudioProducer::GetLatency(bigtime_t *outLatency)
{
    *outLatency = EventLatency() + SchedulingLatency();
    return B_OK;
}

status_t AudioProducer::PrepareToConnect(const media_source &what, const media_destination &where,
                                         media_format *format, media_source *outSource, char *outName)
{
    if (what != output.source)
        return B_MEDIA_BAD_SOURCE;
    if (output.destination != media_destination::null)
        return B_MEDIA_ALREADY_CONNECTED;
    media_raw_audio_format &raw = format->u.raw_audio;
    const media_raw_audio_format &ours = preferredFormat.u.raw_audio;
    if (format->type != B_MEDIA_RAW_AUDIO || raw.format != media_raw_audio_format::B_AUDIO_FLOAT)
        return B_MEDIA_BAD_FORMAT;
    const media_raw_audio_format &any = media_raw_audio_format::wildcard;
    // Open fields are settled before the comparisons below, which would otherwise take a wildcard
    // for a mismatch.
    if (raw.buffer_size == any.buffer_size)
        raw.buffer_size = bufferSize;
    if (raw.frame_rate == any.frame_rate)
        raw.frame_rate = ours.frame_rate;
    if (raw.channel_count == any.channel_count)
        raw.channel_count = ours.channel_count;
    // The engine's buffers are interleaved at its own rate and channel count:
    // anything else would play them wrongly.
    if (raw.frame_rate != ours.frame_rate || raw.channel_count != ours.channel_count)
        return B_MEDIA_BAD_FORMAT;
    // A buffer shorter than a frame, or a rate below 1 Hz, has no duration.
    if (channelCount <= 0 || raw.buffer_size / (static_cast<uint32>(channelCount) * 4u) == 0 ||
        !(std::fabs(raw.frame_rate) >= 1))
        return B_MEDIA_BAD_FORMAT;
    // Reserves the output: a second attempt gets B_MEDIA_ALREADY_CONNECTED until Connect refuses
    // or Disconnect clears it.
    output.destination = where;
    output.format = *format;
    *outSource = output.source;
    copy_name(outName, output.name);
    return B_OK;
}

void AudioProducer::Connect(status_t error, const media_source &, const media_destination &destination,
                            const media_format &format, char *ioName)
{
    // Undoes the reservation made in PrepareToConnect. This hook returns no status, so the
    // generator learns of a refusal from the null destination.
    auto refuse = [&] {
        output.destination = media_destination::null;
        output.format = preferredFormat;
    };
    if (error != B_OK) {
        refuse();
        return;
    }
    output.destination = destination;
    output.format = format;
    copy_name(ioName, output.name);

    media_node_id timeSource = -1;
    FindLatencyFor(output.destination, &downstreamLatency, &timeSource);
    uint32 frames = framesPerBuffer();
    SetEventLatency(downstreamLatency);
    // Whole frames a second; at 2^63 and beyond no buffer lasts a microsecond.
    const double rate = output.format.u.raw_audio.frame_rate;
    // Integer division rounds down: 512 frames at 44100 Hz last 11609 microseconds. The range test
    // comes first because it keeps the cast to int64 defined and the divisor above zero.
    bigtime_t duration = rate >= 1 && rate < 9.2e18
                             ? static_cast<bigtime_t>(frames) * 1000000 / static_cast<int64>(rate)
                             : 0;
    if (duration <= 0) {
        // Nothing could be timed by it, nor divided by it.
        refuse();
        return;
    }
    SetBufferDuration(duration);
    // A group already supplied through SetBufferGroup is kept. Ours can only be sized once the
    // duration is set.
    if (!bufferGroup)
        AllocateBuffers();
}

void AudioProducer::AllocateBuffers()
{
    bigtime_t duration = BufferDuration();
    if (duration <= 0)
        return;
    // Enough buffers to cover the downstream latency, plus two: 30000 / 11609 + 2 makes 4. The
    // lower bound of 2 on the next line catches a negative latency.
    bigtime_t count = std::min(downstreamLatency / duration + 2, kMaxBuffers);
    bufferGroup = new BBufferGroup(output.format.u.raw_audio.buffer_size, static_cast<int32>(std::max<bigtime_t>(count, 2)));
}

void AudioProducer::Disconnect(const media_source &what, const media_destination &where)
{
    if (what != output.source || where != output.destination)
        return;
    output.destination = media_destination::null;
    output.format = preferredFormat;
    // The buffers have the size of the ended connection, so the next Connect has to allocate
    // afresh.
    delete bufferGroup;
    bufferGroup = nullptr;
}

void AudioProducer::LateNoticeReceived(const media_source &what, bigtime_t howMuch, bigtime_t)
{
    if (what != output.source)
        return;
    switch (RunMode()) {
    case B_RECORDING:
        return;  // the mode the node runs in
    case B_INCREASE_LATENCY:
        // Lateness adds up over successive notices and is kept apart from the downstream share, so
        // LatencyChanged can replace that share without losing it.
        internalLatency += howMuch;
        SetEventLatency(downstreamLatency + internalLatency);
        return;
    default:
        // Skips one buffer period on the timeline, so that later buffers are stamped and scheduled
        // further ahead.
        framesSent += framesPerBuffer();
        return;
    }
}

void AudioProducer::EnableOutput(const media_source &what, bool enabled, int32 *)
{
    if (what == output.source)
        outputEnabled = enabled;
}

status_t AudioProducer::HandleMessage(int32, const void *, size_t) { return B_ERROR; }

void AudioProducer::LatencyChanged(const media_source &source, const media_destination &destination,
                                   bigtime_t newLatency, uint32)
{
    if (source == output.source && destination == output.destination) {
        downstreamLatency = newLatency;
        SetEventLatency(downstreamLatency + internalLatency);
    }
}

BMediaAddOn *AudioProducer::AddOn(int32 *) const { return nullptr; }

void AudioProducer::NodeRegistered()
{
    SetPriority(kRealTimePriority);
    Run();
    // Until this point the output has no valid source, and the hooks that compare against
    // output.source depend on it.
    output.node = Node();
    output.source.port = ControlPort();
    output.source.id = 0;
    copy_name(output.name, "Quarel Output");
}

void AudioProducer::Start(bigtime_t performanceTime)
{
    BMediaRoster::Roster()->SetRunModeNode(Node(), runMode);
    BMediaEventLooper::Start(performanceTime);
}

void AudioProducer::SetRunMode(run_mode mode)
{
    if (mode == B_OFFLINE)
        ReportError(B_NODE_FAILED_SET_RUN_MODE);
}

void AudioProducer::HandleEvent(const media_timed_event *event, bigtime_t, bool)
{
    switch (event->type) {
    case BTimedEventQueue::B_START:
        // A start while already running is ignored; it would reset the time base and set a second
        // chain of buffer events going.
        if (RunState() != B_STARTED) {
            framesSent = 0;
            startTime = event->event_time;
            EventQueue()->AddEvent(media_timed_event(startTime, BTimedEventQueue::B_HANDLE_BUFFER));
        }
        break;
    case BTimedEventQueue::B_STOP:
        EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true, BTimedEventQueue::B_HANDLE_BUFFER);
        break;
    case BTimedEventQueue::B_HANDLE_BUFFER:
        // Each buffer event queues its successor, so failing this test ends the chain until a new
        // start.
        if (RunState() == B_STARTED && output.destination != media_destination::null) {
            if (BBuffer *buffer = FillNextBuffer(event->event_time)) {
                // A sent buffer belongs to the receiver; one not sent must be recycled or the
                // group runs dry. Disabled output still fills buffers, which keeps releasing the
                // engine from its wait in Post.
                if (!outputEnabled || SendBuffer(buffer, output.source, output.destination) != B_OK)
                    buffer->Recycle();
            }
            // Advances even when no buffer was free, so the schedule keeps to real time instead of
            // slipping.
            framesSent += framesPerBuffer();
            EventQueue()->AddEvent(
                media_timed_event(startTime + frameTime(framesSent), BTimedEventQueue::B_HANDLE_BUFFER));
        }
        break;
    default:
        break;
    }
}

BBuffer *AudioProducer::FillNextBuffer(bigtime_t eventTime)
{
    if (!bufferGroup)
        return nullptr;
    size_t size = output.format.u.raw_audio.buffer_size;
    // Waits at most one buffer period. On failure nothing is taken from the generator, and the
    // posted data stays for the next event.
    BBuffer *buffer = bufferGroup->RequestBuffer(size, BufferDuration());
    if (!buffer)
        return nullptr;
    // Never more than the media buffer holds, whatever was posted.
    generator->TakePosted(buffer->Data(), std::min(size, buffer->SizeAvailable()));
    media_header *h = buffer->Header();
    h->type = B_MEDIA_RAW_AUDIO;
    h->size_used = size;
    h->time_source = TimeSource()->ID();
    // Outside recording mode the stamp is recomputed, because a late notice may have moved
    // framesSent after this event was queued.
    h->start_time = RunMode() == B_RECORDING ? eventTime : startTime + frameTime(framesSent);
    return buffer;
}
