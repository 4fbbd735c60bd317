// MIDI input from the MIDI Kit: a local consumer packs each message into a
// word and waits (up to a second) until the engine has taken it.
#include "haikurt.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns calls arriving on the MIDI thread into single words that the engine polls for. MidiIn
// picks the route: it connects a MidiInHandler to the source that find_midi_producer returns, or
// registers the handler under the device name when there is none. Channel and real-time hooks go
// through midiEventIn, which fills the mailbox and waits on mailboxTaken for at most this long;
// GetEvent calls Take, which empties the mailbox and ends the wait.
constexpr bigtime_t kMailboxWait = 1000000;  // microseconds

}  // namespace

BMidiProducer *find_midi_producer(const char *name)
{
    if (!name || !*name)
        return nullptr;
    int32 id = 0;
    if (name[0] == '?') {
        std::fputs("\n===========================\nAvailable MIDI Sources:\n", stderr);
        while (BMidiProducer *source = BMidiRoster::NextProducer(&id)) {
            std::fprintf(stderr, "    %s\n", source->Name());
            source->Release();
        }
        std::fputs("===========================\n\n", stderr);
        return nullptr;
    }
    // The roster hands over a reference with each source, so those passed over are released and
    // the match keeps its reference for the caller. Of two sources with the same name, the first
    // one found wins.
    while (BMidiProducer *source = BMidiRoster::NextProducer(&id)) {
        if (std::strcmp(source->Name(), name) == 0)
            return source;
        source->Release();
    }
    return nullptr;
}

// ---- the consumer ----

MidiInHandler::MidiInHandler(MidiIn *owner, const char *name) : BMidiLocalConsumer(name), owner(owner)
{
    // The count starts at 0, so the first post blocks until Take releases the semaphore.
    mailboxTaken = create_sem(0, "midi input");
}

MidiInHandler::~MidiInHandler()
{
    // The exchange lets just one of the destructor and CloseMailbox delete the semaphore,
    // whichever comes first.
    if (!closed.exchange(true))
        delete_sem(mailboxTaken);
}

void MidiInHandler::CloseMailbox()
{
    // Deleting the semaphore ends a wait in progress at once.
    if (!closed.exchange(true))
        delete_sem(mailboxTaken);
}

void MidiInHandler::midiEventIn(MidiEvent event, bigtime_t)
{
    mailbox.store(event.Word(), std::memory_order_release);
    if (!closed.load(std::memory_order_acquire))
        acquire_sem_etc(mailboxTaken, 1, B_RELATIVE_TIMEOUT, kMailboxWait);
}

void MidiInHandler::midiSysExIn(void *, size_t, bigtime_t) {}

uint32_t MidiInHandler::Take()
{
    // Taken whole: a message the MIDI thread posts meanwhile is not lost.
    uint32_t word = mailbox.exchange(0, std::memory_order_acq_rel);
    if (word != 0)
        release_sem(mailboxTaken);
    return word;
}

void MidiInHandler::NoteOff(uchar channel, uchar note, uchar velocity, bigtime_t time)
{
    midiEventIn(MidiEvent(3, 0x80 + channel, note, velocity), time);
}

void MidiInHandler::NoteOn(uchar channel, uchar note, uchar velocity, bigtime_t time)
{
    // Channels run from 0 to 15; 16 would carry into the next status, 0xA0. Channel 2, note 60,
    // velocity 100 gives status 0x92 and the word 0x643C9203.
    midiEventIn(MidiEvent(3, 0x90 + channel, note, velocity), time);
}

void MidiInHandler::KeyPressure(uchar channel, uchar note, uchar pressure, bigtime_t time)
{
    midiEventIn(MidiEvent(3, 0xA0 + channel, note, pressure), time);
}

void MidiInHandler::ControlChange(uchar channel, uchar controlNumber, uchar controlValue, bigtime_t time)
{
    midiEventIn(MidiEvent(3, 0xB0 + channel, controlNumber, controlValue), time);
}

void MidiInHandler::ProgramChange(uchar channel, uchar programNumber, bigtime_t time)
{
    // The count of 2 marks the last byte as padding: program 5 on channel 0 packs to 0x0005C002.
    midiEventIn(MidiEvent(2, 0xC0 + channel, programNumber, 0), time);
}

void MidiInHandler::ChannelPressure(uchar channel, uchar pressure, bigtime_t time)
{
    midiEventIn(MidiEvent(2, 0xD0 + channel, pressure, 0), time);
}

void MidiInHandler::PitchBend(uchar channel, uchar lsb, uchar msb, bigtime_t time)
{
    midiEventIn(MidiEvent(3, 0xE0 + channel, lsb, msb), time);
}

void MidiInHandler::SystemExclusive(void *data, size_t length, bigtime_t time) { midiSysExIn(data, length, time); }

void MidiInHandler::SystemCommon(uchar, uchar, uchar, bigtime_t) {}

void MidiInHandler::SystemRealTime(uchar status, bigtime_t time) { midiEventIn(MidiEvent(1, status, 0, 0), time); }

// ---- the input ----

MidiIn::MidiIn(const char *deviceName) : name(deviceName)
{
    if (!name || !*name)
        return;
    producer = find_midi_producer(name);
    // A listing request also comes back as null, so it has to leave here, or a consumer would be
    // published under the "?" name.
    if (name[0] == '?')
        return;
    if (producer) {
        consumer = new MidiInHandler(this);
        if (producer->Connect(consumer) == B_OK) {
            std::fprintf(stderr, "Connected to MIDI source %s\n", name);
            // Only a marker from here on: the source is not ours to keep.
            producer->Release();
        } else {
            consumer->CloseMailbox();
            consumer->Release();
            producer->Release();
            consumer = nullptr;
            producer = nullptr;
            std::fprintf(stderr, "Failed to connect to %s!!\n", name);
        }
        return;
    }
    consumer = new MidiInHandler(this, name);
    BMidiRoster::Register(consumer);
    std::fprintf(stderr, "Providing MIDI Input %s\n", name);
}

MidiIn::~MidiIn() { Shutdown(); }

void MidiIn::Shutdown()
{
    if (!consumer)
        return;
    // A null producer means that the consumer was published under the device name, and only then
    // is there a registration to withdraw.
    if (!producer)
        BMidiRoster::Unregister(consumer);
    // Closing first frees a MIDI thread still waiting in midiEventIn, so the release need not sit
    // out the timeout.
    consumer->CloseMailbox();
    consumer->Release();
    consumer = nullptr;
}

uint32_t MidiIn::GetEvent() { return consumer ? consumer->Take() : 0; }
