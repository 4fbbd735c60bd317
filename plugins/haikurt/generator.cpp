// The generator: builds the audio chain (our node connected to the system
// mixer) and hands the engine's buffers to the node, one at a time.
#include "haikurt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A failed set-up step goes to the engine as an error message; the caller
// tears down what was built.
bool fatal_media_error(QUAREL *q, status_t status, const char *step)
{
    if (status == B_OK)
        return false;
    q->quarelMessageS(q, QLMSG_ERROR, "* FATAL ERROR (%s): %s\n", status_text(status), step);
    return true;
}

}  // namespace

Generator::Generator(float frameRate, int channelCount, unsigned long bufferSize, long sampleSize)
    : bufferSize(static_cast<uint32_t>(bufferSize)), frameRate(frameRate), channelCount(channelCount),
      sampleSize(static_cast<int32_t>(sampleSize)), postedBuffer(nullptr),
      postedByteCount(static_cast<int32_t>(bufferSize)), privateData(new Generator_Private())
{
    bufferTaken = create_sem(0, "Quarel_wait");
}

Generator::~Generator()
{
    teardown();
    if (bufferTaken >= 0)
        delete_sem(bufferTaken);
    delete privateData;
}

// Stops and disconnects only what was started and connected, and gives back
// every reference taken.
void Generator::teardown()
{
    Generator_Private *p = privateData;
    BMediaRoster *roster = BMediaRoster::Roster();
    if (p->running) {
        roster->StopNode(p->producerNode, 0, true);
        p->running = false;
    }
    if (p->connected) {
        status_t s = roster->Disconnect(p->producerNode.node, p->source, p->mixerNode.node, p->destination);
        if (s != B_OK)
            std::fprintf(stderr, "* Error disconnecting nodes:  %ld (%s)\n", static_cast<long>(s),
                         status_text(s));
        p->connected = false;
    }
    if (p->producerNodeHeld)
        roster->ReleaseNode(p->producerNode);
    if (p->mixerNodeHeld)
        roster->ReleaseNode(p->mixerNode);
    p->producerNodeHeld = p->mixerNodeHeld = false;
    // Our own reference: the roster deletes the node when it was the last.
    if (p->producer) {
        p->producer->Release();
        p->producer = nullptr;
    }
}

int Generator::RunAudio(QUAREL *q)
{
    Generator_Private *p = privateData;
    BMediaRoster *roster = BMediaRoster::Roster();
    if (bufferTaken < 0) {
        fatal_media_error(q, bufferTaken, "unable to create the buffer semaphore");
        return -1;
    }
    p->producer = new AudioProducer(this, frameRate, channelCount, bufferSize);

    auto fail = [&](status_t s, const char *step) {
        if (!fatal_media_error(q, s, step))
            return false;
        teardown();
        return true;
    };
    if (fail(roster->RegisterNode(p->producer), "unable to register Quarel node!\n"))
        return -1;
    p->producerNodeHeld = roster->GetNodeFor(p->producer->ID(), &p->producerNode) == B_OK;

    status_t s = roster->GetAudioMixer(&p->mixerNode);
    p->mixerNodeHeld = s == B_OK;
    if (fail(s, "unable to get the system mixer"))
        return -1;

    roster->GetTimeSource(&p->timeSourceNode);
    roster->SetTimeSourceFor(p->producerNode.node, p->timeSourceNode.node);

    media_output output;
    int32 count = 0;
    s = roster->GetFreeOutputsFor(p->producerNode, &output, 1, &count, B_MEDIA_UNKNOWN_TYPE);
    // No output at all is as much a failure as a failed call.
    if (fail(s == B_OK && count < 1 ? B_ERROR : s, "unable to get a free output from the producer node"))
        return -1;

    media_input input;
    count = 0;
    s = roster->GetFreeInputsFor(p->mixerNode, &input, 1, &count, B_MEDIA_UNKNOWN_TYPE);
    if (fail(s == B_OK && count < 1 ? B_ERROR : s, "unable to get a free input to the mixer"))
        return -1;

    // Every raw-audio field open: the producer's own format decides.
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    format.u.raw_audio = media_raw_audio_format::wildcard;
    s = roster->Connect(output.source, input.destination, &format, &output, &input);
    // The node may still have refused the connection in its Connect hook.
    if (s == B_OK && p->producer->Output().destination == media_destination::null)
        s = B_MEDIA_BAD_FORMAT;
    if (fail(s, "unable to connect nodes"))
        return -1;
    p->format = format;
    p->source = output.source;
    p->destination = input.destination;
    p->connected = true;

    roster->SetRunModeNode(p->producerNode, BMediaNode::B_RECORDING);

    BTimeSource *timeSource = roster->MakeTimeSourceFor(p->producerNode);
    if (!timeSource) {
        q->quarelMessageS(q, QLMSG_ERROR, "* ERROR - MakeTimeSourceFor(producer) returned NULL!\n");
        teardown();
        return -1;
    }
    bigtime_t latency = 0;
    roster->GetLatencyFor(p->producerNode, &latency);
    s = roster->StartNode(p->producerNode, timeSource->Now() + latency);
    timeSource->Release();
    // A node that never runs would leave the engine waiting for ever.
    if (fail(s, "unable to start the Quarel node"))
        return -1;
    p->running = true;
    return 0;
}

void Generator::Post(const float *buffer, int byteCount)
{
    if (static_cast<unsigned>(byteCount) > bufferSize) {
        std::fprintf(stderr, "buffer mismatch! source %d <>  dest %ld\n", byteCount, static_cast<long>(bufferSize));
        return;
    }
    postedByteCount = byteCount;
    postedBuffer.store(buffer, std::memory_order_release);
    if (acquire_sem(bufferTaken) == B_OK)
        return;
    std::fprintf(stderr, "ql_sem failed\n");
    // Withdrawn, so that the node never copies a buffer the engine refills.
    const float *expected = buffer;
    if (!postedBuffer.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
        acquire_sem(bufferTaken);  // the node is copying it: let it finish
}

bool Generator::TakePosted(void *destination, size_t capacity)
{
    const float *posted = postedBuffer.load(std::memory_order_acquire);
    if (!posted || !postedBuffer.compare_exchange_strong(posted, nullptr, std::memory_order_acq_rel))
        return false;
    size_t bytes = std::min(static_cast<size_t>(std::max(postedByteCount, 0)), capacity);
    size_t samples = sampleSize > 0 ? bytes / static_cast<size_t>(sampleSize) : 0;
    std::memcpy(destination, posted, samples * static_cast<size_t>(sampleSize));
    release_sem(bufferTaken);
    return true;
}
