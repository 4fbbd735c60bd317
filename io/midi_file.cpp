// Standard MIDI file input: the whole file is read at open into one sorted
// event list and a tempo list timed in control periods; each period the due
// events go into the MIDI input buffer as raw bytes.
#include "io/midi_state.h"

#include "engine/core/engine.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns a Standard MIDI File into timed raw messages for the engine. Opening reads all bytes, and
// Parser appends the events and tempo changes of one track after another to a MidiFileReader, with
// times in ticks from the track's start. The two lists are then sorted, which merges the tracks,
// and convert_times rewrites ticks as control periods; it needs the sorted order. During
// performance quarelMIDIFileRead moves two indexes forward through the lists as the period counter
// advances. A parse error is thrown as ParseFailure and caught in quarelMIDIFileOpen, which
// detaches the reader.
constexpr int kMidiFileType = 38;

// A read error: its message is printed and the open fails.
struct ParseFailure {};

// Adds an eighth plus 64 and rounds down to a multiple of 64, so capacity goes 0, 64, 128, 192 and
// the result is larger than before. The new part is zeroed. Items are moved as raw bytes, so T
// must be a plain struct.
template <class T>
void grow(QUAREL *q, T *&items, int &capacity)
{
    int next = ((capacity + capacity / 8) + 64) & ~63;
    T *grown = static_cast<T *>(mrealloc(q, items, sizeof(T) * static_cast<size_t>(next)));
    std::memset(static_cast<void *>(grown + capacity), 0,
                sizeof(T) * static_cast<size_t>(next - capacity));
    items = grown;
    capacity = next;
}

// Reads through the file bytes with a single position that carries on from the header into the
// tracks. Inside a track a second counter holds the bytes its header still allows. Results go
// straight into the reader, so a failure halfway leaves it partly filled and the caller has to
// drop it.
class Parser {
public:
    Parser(QUAREL *q, MidiFileReader *r, const std::vector<unsigned char> &data)
        : q_(q), r_(r), data_(data)
    {
    }

    // Prints the message and leaves by exception. The value is passed even when the format has no
    // place for it, which printf-style formatting ignores.
    [[noreturn]] void fail(const char *format, int value = 0)
    {
        quarelErrorMsg(q_, Str(format), value);
        throw ParseFailure{};
    }

    // A file byte outside any track.
    int file_byte()
    {
        if (pos_ >= data_.size())
            fail(" *** unexpected end of MIDI file\n");
        return data_[pos_++];
    }
    // Big-endian, most significant byte first: 00 00 01 E0 gives 480.
    uint32_t file_u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = (v << 8) | static_cast<uint32_t>(file_byte());
        return v;
    }
    int file_u16()
    {
        // The high byte is read in a statement of its own because C++ does not fix the order in
        // which the operands of | are evaluated.
        int hi = file_byte();
        return (hi << 8) | file_byte();
    }
    bool at_file_end() const { return pos_ >= data_.size(); }

    // Reads one track chunk. Its events are appended after those of earlier tracks, so the lists
    // are out of time order until sort_reader runs.
    void track(int number, bool muted)
    {
        char magic[4];
        for (char &c : magic)
            c = static_cast<char>(file_byte());
        if (std::memcmp(magic, "MTrk", 4) != 0)
            fail(" *** invalid MIDI track header\n");
        trackLeft_ = file_u32();
        // Remembered so that a muted track can be cut off again at the end.
        int keptEvents = r_->eventCount;
        uint32_t tick = 0;
        int running = 0;
        while (trackLeft_ > 0) {
            // File times are distances from the previous event; the running sum gives ticks from
            // the start of the track.
            tick += vlq();
            int b = byte();
            int status = b;
            int first = -1;
            // A byte below 0x80 where a status is due means the previous status is repeated and
            // this byte is already the first data byte. After 90 3C 40, the bytes 3C 00 following
            // the next time mean 90 3C 00.
            if (b < 0x80) {
                if (!running)
                    fail(" *** invalid MIDI file data\n");
                status = running;
                first = b;
            }
            if (status == 0xF0) {
                sysex(tick);
            } else if (status == 0xF7) {
                // An F7 block is skipped by its length, and its bytes do not become events.
                for (uint32_t n = vlq(); n > 0; n--)
                    byte();
            } else if (status == 0xFF) {
                // The end-of-track event stops the loop. A track that runs out of bytes without
                // one also ends here, but does not contribute to endTime.
                if (meta(tick, number))
                    break;
            } else {
                int length = midi_message_length(status);
                if (length < 0) {
                    if (status == 0xF9 || status == 0xFD)
                        fail(" *** unknown MIDI message: 0x%02X\n", status);
                    fail(" *** unexpected event 0x%02X\n", status);
                }
                int d[2] = {0, 0};
                // With a repeated status the first data byte has been read already, so only the
                // rest is taken from the file.
                for (int i = 0; i < length; i++)
                    d[i] = (i == 0 && first >= 0) ? first : data_byte(tick);
                add_event(tick, status, d[0], d[1]);
                // A message without data bytes, such as the clock F8, leaves the status to be
                // repeated as it was.
                if (length > 0)
                    running = status;
            }
        }
        // Muting drops the track's events by resetting the count. Its tempo changes and end time
        // stay, since the other tracks depend on them for timing.
        if (muted)
            r_->eventCount = keptEvents;
    }

private:
    // Checks the track's own length first; file_byte then checks the file's, as a header may claim
    // more bytes than are there.
    int byte()
    {
        if (trackLeft_ == 0)
            fail(" *** unexpected end of MIDI track\n");
        trackLeft_--;
        return file_byte();
    }

    // Variable-length number: seven bits a byte, high part first, with the top bit set on all but
    // the last. 81 48 gives (1 << 7) + 72 = 200. A fourth byte that still has the top bit set is
    // an error.
    uint32_t vlq()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            int b = byte();
            v = (v << 7) | static_cast<uint32_t>(b & 0x7F);
            if (!(b & 0x80))
                return v;
        }
        fail(" *** invalid dynamic length data in MIDI file\n");
    }

    // A real-time status inside a message is an event of its own.
    bool realtime(uint32_t tick, int b)
    {
        if (b < 0xF8)
            return false;
        if (b == 0xF9 || b == 0xFD)
            fail(" *** unknown MIDI message: 0x%02X\n", b);
        add_event(tick, b, 0, 0);
        return true;
    }

    // Real-time bytes may stand between the data bytes of a message. They are stored at the same
    // tick, ahead of the message they interrupt, and reading goes on until a data byte turns up.
    int data_byte(uint32_t tick)
    {
        for (;;) {
            int b = byte();
            if (b < 0x80)
                return b;
            if (!realtime(tick, b))
                fail(" *** unexpected event 0x%02X\n", b);
        }
    }

    // Checks a system exclusive message and drops its content. F7 has to be the last counted byte;
    // a real-time byte inside is stored as an event and does not use up the count.
    void sysex(uint32_t tick)
    {
        uint32_t count = vlq();
        while (count > 0) {
            int b = byte();
            if (realtime(tick, b))
                continue;
            count--;
            if (b == 0xF7) {
                if (count != 0)
                    fail(" *** unexpected end of system exclusive message\n");
                return;
            }
            if (b >= 0x80)
                fail(" *** unexpected event 0x%02X\n", b);
        }
        fail(" *** invalid system exclusive message in MIDI file\n");
    }

    // True at the end of the track.
    bool meta(uint32_t tick, int number)
    {
        (void)number;
        int type = byte();
        uint32_t length = vlq();
        // The end-of-track event must have no data and must use up the track exactly.
        if (type == 0x2F) {
            if (length != 0)
                fail(" *** invalid end of track event\n");
            if (trackLeft_ != 0)
                fail(" *** trailing garbage at end of MIDI track\n");
            // The longest track decides the end time. The value is clamped because endTime is an
            // int and ticks are unsigned.
            if (static_cast<int64_t>(tick) > r_->endTime)
                r_->endTime = static_cast<int>(std::min<uint32_t>(tick, INT32_MAX));
            return true;
        }
        // The value is microseconds per quarter note, high byte first: 07 A1 20 is 500000, and
        // 6.0e7 / 500000 = 120 beats a minute. Zero is refused since it is the divisor. The time
        // is still in ticks here.
        if (type == 0x51) {
            uint64_t us = 0;
            for (uint32_t i = 0; i < length; i++)
                us = (us << 8) | static_cast<uint64_t>(byte());
            if (us == 0)
                fail(" *** invalid tempo\n");
            if (r_->tempoCount >= r_->tempoCapacity)
                grow(q_, r_->tempos, r_->tempoCapacity);
            MidiTempoEntry &t = r_->tempos[r_->tempoCount++];
            t.time = static_cast<int32_t>(tick);
            t.tempo = 6.0e7 / static_cast<double>(us);
            return false;
        }
        int level = q_->options->messageLevel;
        // Text events of types 1 to 5 are printed when the low three bits of the message level are
        // set; a track name, type 3, is printed at any non-zero level.
        bool show = type >= 1 && type <= 5 && ((level & 7) == 7 || (type == 3 && level != 0));
        if (show) {
            static const char *const labels[5] = {"  Message: ", "  Copyright info: ",
                                                  "  Track name: ", "  Instrument name: ",
                                                  "  Song lyric: "};
            quarelMessage(q_, "%s", Str(labels[type - 1]));
        }
        // The bytes are read even when not shown, to bring the position to the next event.
        for (uint32_t i = 0; i < length; i++) {
            int c = byte();
            if (show)
                quarelMessage(q_, "%c", c);
        }
        if (show)
            quarelMessage(q_, "\n");
        return false;
    }

    // The time is stored in ticks and replaced by periods in convert_times. Order of arrival
    // matters, as the stable sort keeps it for equal times.
    void add_event(uint32_t tick, int status, int d1, int d2)
    {
        if (r_->eventCount >= r_->eventCapacity)
            grow(q_, r_->events, r_->eventCapacity);
        MidiFileEvent &e = r_->events[r_->eventCount++];
        e.time = tick;
        e.status = static_cast<unsigned char>(status);
        e.data1 = static_cast<unsigned char>(d1);
        e.data2 = static_cast<unsigned char>(d2);
    }

    QUAREL *q_;
    MidiFileReader *r_;
    // Held by reference, so the vector must outlive the parser.
    const std::vector<unsigned char> &data_;
    size_t pos_ = 0;
    uint32_t trackLeft_ = 0;
};

// Stable top-down merge sort by time: on equal times the left one stays
// first.
template <class T>
void merge_sort(T *items, T *scratch, int n)
{
    if (n < 2)
        return;
    // Both halves can share one scratch array, since each call copies its result back into items
    // before it returns. The array needs room for n items.
    int half = n / 2;
    merge_sort(items, scratch, half);
    merge_sort(items + half, scratch, n - half);
    int i = 0, j = half, k = 0;
    while (i < half && j < n) {
        // The strict comparison keeps file order at equal times, so messages of one track that
        // share a tick, such as a controller and the note after it, are not swapped.
        if (items[j].time < items[i].time)
            scratch[k++] = items[j++];
        else
            scratch[k++] = items[i++];
    }
    while (i < half)
        scratch[k++] = items[i++];
    while (j < n)
        scratch[k++] = items[j++];
    std::memcpy(static_cast<void *>(items), scratch, sizeof(T) * static_cast<size_t>(n));
}

// One scratch block sized for the larger list serves both sorts in turn. False means it could not
// be allocated.
bool sort_reader(MidiFileReader *r)
{
    if (r->eventCount < 2 && r->tempoCount < 2)
        return true;
    size_t size = std::max(sizeof(MidiFileEvent) * static_cast<size_t>(r->eventCount),
                           sizeof(MidiTempoEntry) * static_cast<size_t>(r->tempoCount));
    void *scratch = std::malloc(size);
    if (!scratch)
        return false;
    merge_sort(r->events, static_cast<MidiFileEvent *>(scratch), r->eventCount);
    merge_sort(r->tempos, static_cast<MidiTempoEntry *>(scratch), r->tempoCount);
    std::free(scratch);
    return true;
}

// Rounds to the nearest period, so 2.5 becomes 3. The negated test sends negative values and NaN
// to 0, and the upper clamp is needed because converting an out-of-range double to an integer is
// undefined.
uint32_t to_periods(double t)
{
    double v = t + 0.5;
    if (!(v >= 0))
        return 0;
    return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
}

void convert_times(QUAREL *q, MidiFileReader *r)
{
    double kr = q->kr;
    // A negative time code is ticks per second, negated, so tempo has no effect and one factor
    // serves the whole file. At kr = 100 and -1000, tick 500 lands on period 50.
    if (r->timeCode < 0) {
        double scale = kr / -r->timeCode;
        for (int i = 0; i < r->eventCount; i++)
            r->events[i].time = to_periods(r->events[i].time * scale);
        for (int i = 0; i < r->tempoCount; i++)
            r->tempos[i].time = static_cast<int32_t>(to_periods(r->tempos[i].time * scale));
        r->endTime = static_cast<int>(std::min<uint32_t>(to_periods(r->endTime * scale), INT32_MAX));
        return;
    }
    // Control periods per tick. A positive time code is ticks per quarter note, and 120 beats a
    // minute holds until the first tempo change: at kr = 100 and 480 ticks, tick 480 lands on
    // period 50.
    double rate = kr / (r->timeCode * 120.0 / 60.0);
    // The time reached so far, in unrounded periods, so that rounding errors do not add up from
    // event to event.
    double t = 0;
    double before = 0;
    int ei = 0, ti = 0;
    // Stands in for the time of a list that has run out; it is later than any 32-bit tick, so the
    // other list is taken.
    const double none = 1e300;
    while (ei < r->eventCount || ti < r->tempoCount) {
        double et = ei < r->eventCount ? r->events[ei].time : none;
        double tt = ti < r->tempoCount ? static_cast<double>(r->tempos[ti].time) : none;
        if (tt <= et) {
            // Ticks up to the change are counted at the old rate, and the new one applies from
            // there. In the example above, a change to 60 at tick 480 makes the next 480 ticks
            // last 100 periods.
            t += rate * (tt - before);
            before = tt;
            MidiTempoEntry &entry = r->tempos[ti++];
            entry.time = static_cast<int32_t>(to_periods(t));
            rate = kr / (r->timeCode * entry.tempo / 60.0);
        } else {
            t += rate * (et - before);
            before = et;
            r->events[ei++].time = to_periods(t);
        }
    }
    // An end of track before the last event ends with that event.
    r->endTime = static_cast<int>(
        std::min<uint32_t>(to_periods(t + rate * std::max(0.0, r->endTime - before)), INT32_MAX));
}

// Reads in chunks because the size of standard input is not known beforehand. The final test tells
// a read error from the normal end.
bool read_all(FILE *f, std::vector<unsigned char> &data)
{
    unsigned char chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    return !std::ferror(f);
}

void read_header(Parser &p, MidiFileReader *&reader, QUAREL *q, int &tracks)
{
    char magic[4];
    for (char &c : magic)
        c = static_cast<char>(p.file_byte());
    uint32_t length = p.file_u32();
    // The header is accepted only with a length of exactly 6, the three 16-bit values read next.
    if (std::memcmp(magic, "MThd", 4) != 0 || length != 6)
        p.fail(" *** invalid MIDI file header\n");
    int format = p.file_u16();
    if (format > 1)
        p.fail(" *** MIDI file format %d is not supported\n", format);
    tracks = p.file_u16();
    if (tracks < 1)
        p.fail(" *** invalid number of tracks\n");
    if (format == 0 && tracks > 1)
        quarelMessageS(q, QLMSG_WARNING, "%s",
                       Str("WARNING: format 0 MIDI file with multiple tracks\n"));
    int d = p.file_u16();
    double timeCode = 0;
    // With the top bit clear, the value is ticks per quarter note.
    if (d >= 1 && d <= 0x7FFF) {
        timeCode = d;
    } else if (d > 0x7FFF && (d & 0xFF) != 0) {
        // Otherwise the high byte is a negative frame rate in two's complement and the low byte is
        // ticks per frame: E7 28 is -25 * 40 = -1000 ticks a second. E3, which is -29, stands for
        // 29.97. An unlisted rate leaves zero and is refused below.
        double fps = 0;
        switch (d >> 8) {
        case 0xE8: fps = -24.0; break;
        case 0xE7: fps = -25.0; break;
        case 0xE3: fps = -29.97; break;
        case 0xE2: fps = -30.0; break;
        default: break;
        }
        timeCode = fps * (d & 0xFF);
    }
    if (timeCode == 0)
        p.fail(" *** invalid time code: %d\n", d);
    // The sign is kept, as convert_times uses it to tell the two kinds of timing apart.
    reader->timeCode = timeCode;
    reader->currentTempo = 120.0;
}

}  // namespace

// Number of data bytes after a status, or -1 for one that is not a plain message, such as F0 or
// FF. The parser and quarelMIDIFileRead both use it, so they agree on the size of a message.
int midi_message_length(int status)
{
    if (status >= 0x80 && status <= 0xBF)
        return 2;
    if (status >= 0xC0 && status <= 0xDF)
        return 1;
    if (status >= 0xE0 && status <= 0xEF)
        return 2;
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    case 0xF6:
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
        return 0;
    default:
        return -1;
    }
}

extern "C" {

QL_API int quarelMIDIFileOpen(QUAREL *q, const char *name)
{
    MidiIoState *m = q->midiState;
    if (!m || !name || !*name)
        return -1;
    // A reader that is already attached counts as success, and the file is not read again.
    if (m->fileReader)
        return 0;
    quarelMessage(q, Str("Reading MIDI file '%s'...\n"), name);

    std::vector<unsigned char> data;
    bool fromStdin = std::strcmp(name, "stdin") == 0;
    if (fromStdin) {
        if (!read_all(stdin, data)) {
            quarelErrorMsg(q, Str(" *** error opening MIDI file '%s': %s"), name,
                           std::strerror(errno));
            return -1;
        }
    } else {
        FILE *f = nullptr;
        FileHandle *fh = quarelFileOpenWithType(q, &f, QL_FILE_STREAM, name,
                                                const_cast<char *>("rb"), "SFDIR;SSDIR;MFDIR",
                                                kMidiFileType, 0);
        if (!fh || !f) {
            quarelErrorMsg(q, Str(" *** error opening MIDI file '%s': %s"), name,
                           std::strerror(errno));
            return -1;
        }
        bool ok = read_all(f, data);
        // Saved before closing, which may change errno.
        int err = errno;
        quarelFileClose(q, fh);
        if (!ok) {
            quarelErrorMsg(q, Str(" *** error opening MIDI file '%s': %s"), name,
                           std::strerror(err));
            return -1;
        }
    }

    auto *reader = static_cast<MidiFileReader *>(mcalloc(q, sizeof(MidiFileReader)));
    // Attached before parsing, so that the failure path can detach it through quarelMIDIFileClose.
    m->fileReader = reader;
    Parser p(q, reader, data);
    try {
        int tracks = 0;
        read_header(p, reader, q, tracks);
        const char *mute = m->muteTrackPattern;
        bool muteLeft = true;
        for (int t = 0; t < tracks; t++) {
            bool muted = false;
            // One character a track, counted from 0: "01" mutes the second track. Tracks beyond
            // the end of the string play.
            if (muteLeft && *mute) {
                if (*mute == '1')
                    muted = true;
                else if (*mute != '0')
                    p.fail(" *** invalid mute track list format\n");
                mute++;
            } else {
                muteLeft = false;
            }
            quarelMessage(q, muted ? Str(" Track %2d is muted\n") : Str(" Track %2d\n"), t);
            p.track(t, muted);
        }
        // Sorting has to come first, because convert_times walks both lists together in time
        // order.
        if (!sort_reader(reader)) {
            quarelErrorMsg(q, "%s", Str(" *** out of memory sorting MIDI file events\n"));
            throw ParseFailure{};
        }
        convert_times(q, reader);
    } catch (const ParseFailure &) {
        quarelMIDIFileClose(q);
        return -1;
    }
    quarelMessage(q, "%s", Str("done.\n"));
    return 0;
}

// Writes the messages due by the current period into buffer and returns the number of bytes, or 0
// without a reader.
QL_API int quarelMIDIFileRead(QUAREL *q, unsigned char *buffer, int space)
{
    MidiIoState *m = q->midiState;
    MidiFileReader *r = m ? m->fileReader : nullptr;
    if (!r || !buffer)
        return 0;
    uint64_t k = q->kcounter > 0 ? static_cast<uint64_t>(q->kcounter) : 0;
    if (r->eventIndex < r->eventCount || r->tempoIndex < r->tempoCount) {
        // Passes over all tempo changes now due, so currentTempo ends up as the latest of them.
        while (r->tempoIndex < r->tempoCount &&
               static_cast<int64_t>(r->tempos[r->tempoIndex].time) <= q->kcounter) {
            r->currentTempo = r->tempos[r->tempoIndex].tempo;
            r->tempoIndex++;
        }
        int n = 0;
        while (r->eventIndex < r->eventCount && r->events[r->eventIndex].time <= k) {
            const MidiFileEvent &e = r->events[r->eventIndex];
            int length = midi_message_length(e.status);
            // A stored status with no message length, such as an FF met inside another message, is
            // passed over without output.
            if (length >= 0) {
                // A message goes in whole or not at all. When it does not fit, the index stays put
                // and the next call starts with it: with room for 4 bytes, a second 3-byte note
                // waits.
                if (n + 1 + length > space) {
                    quarelMessage(
                        q, "%s", Str(" *** buffer overflow while reading MIDI file events\n"));
                    break;
                }
                buffer[n++] = e.status;
                if (length > 0)
                    buffer[n++] = e.data1;
                if (length > 1)
                    buffer[n++] = e.data2;
            }
            r->eventIndex++;
        }
        return n;
    }
    // Reached once both lists are used up; the end-of-track time can lie later than the last
    // event, so it is awaited too. The flag keeps the report from repeating.
    if (static_cast<int64_t>(k) >= r->endTime && !q->midiTrackEnded) {
        EngineOptions *o = q->options;
        quarelMessage(q, Str("end of midi track in '%s'\n"),
                      o->midiFileName ? o->midiFileName : "");
        quarelMessage(q, Str("%d forced decays, %d extra noteoffs\n"), q->forcedMidiDecays,
                      q->extraMidiNoteOffs);
        q->midiTrackEnded = 1;
        // Detaches the reader, so further reads return 0 straight away.
        quarelMIDIFileClose(q);
        o->midiFileInput = 0;
        if (o->ringBell && !o->terminateOnMidiEnd)
            quarelMessage(q, "\a");
    }
    return 0;
}

QL_API int quarelMIDIFileClose(QUAREL *q)
{
    if (q->midiState)
        q->midiState->fileReader = nullptr;
    return 0;
}

// miditempo: the tempo the MIDI file has reached, else the score tempo.
struct MiditempoState {
    OpcodeInstanceHeader h;
    MYFLT *result;
};

// With a file attached, the tempo is the one set by quarelMIDIFileRead. Otherwise it comes from
// the length of a beat in samples: 22050 at a rate of 44100 gives 120. With no beat length it is
// 60.
int miditempo(QUAREL *q, void *data)
{
    auto *p = static_cast<MiditempoState *>(data);
    MidiIoState *m = q->midiState;
    if (m && m->fileReader)
        *p->result = static_cast<MYFLT>(m->fileReader->currentTempo);
    else if (q->beatTimeSamples > 0)
        *p->result = static_cast<MYFLT>(static_cast<double>(q->sr) * 60.0 /
                                        static_cast<double>(q->beatTimeSamples));
    else
        *p->result = 60.0f;
    return 0;
}

// Starts the file again without parsing it, since the converted lists are kept. The tempo returns
// to the 120 set by read_header, and the controllers of the 16 channels are reset so that values
// from the first run do not carry over.
void midifile_rewind_score(QUAREL *q)
{
    MidiIoState *m = q->midiState;
    MidiFileReader *r = m ? m->fileReader : nullptr;
    if (!r)
        return;
    r->currentTempo = 120.0;
    r->eventIndex = r->tempoIndex = 0;
    q->forcedMidiDecays = 0;
    q->extraMidiNoteOffs = 0;
    q->midiTrackEnded = 0;
    for (int16_t c = 0; c < 16; c++)
        midi_ctl_reset(q, c);
}

using namespace quarel::row_flags;

// The same routine fills the init and control slots, so the result is set at init and updated at
// control rate.
const OpcodeEntry midi_file_rows[] = {
    {"miditempo", static_cast<uint16_t>(sizeof(MiditempoState)), kInitControl, "k", "", miditempo,
     miditempo, nullptr, nullptr, 0},
    quarel::kEndOfRows,
};

}  // extern "C"
