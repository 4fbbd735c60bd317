// Standard MIDI files built byte by byte: reading, timing, muting, errors,
// playback into the input buffer, and whole performances driven by them.
#include "io/midi_state.h"

#include "engine/compiler/statement.h"
#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes a number the MIDI way, seven bits to a byte with the highest first. It builds from the
// low end and inserts at the front; bytes before the last carry 0x80. So 96 is the single byte
// 0x60, and 500 = 3 * 128 + 116 is 0x83 0x74. Zero still gives one byte.
Bytes vlq(uint32_t v)
{
    Bytes out{static_cast<unsigned char>(v & 0x7F)};
    while (v >>= 7)
        out.insert(out.begin(), static_cast<unsigned char>(0x80 | (v & 0x7F)));
    return out;
}

// A track: (delta, event bytes) pairs; the end-of-track meta is added.
Bytes track(std::vector<std::pair<uint32_t, Bytes>> events, bool endOfTrack = true)
{
    // The body is built first because its length has to be written in front of it.
    Bytes body;
    for (auto &[delta, bytes] : events) {
        Bytes d = vlq(delta);
        body.insert(body.end(), d.begin(), d.end());
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    // Appends delta 0 and the meta event FF 2F 00. Tests that supply their own ending, good or
    // bad, switch this off.
    if (endOfTrack)
        body.insert(body.end(), {0, 0xFF, 0x2F, 0});
    Bytes out{'M', 'T', 'r', 'k'};
    uint32_t n = static_cast<uint32_t>(body.size());
    // The length goes out as four bytes, high byte first. One note-on at delta 0 plus the end of
    // track makes 8 bytes: 0 0 0 8.
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<unsigned char>(n >> s));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Builds a whole file: a 14-byte header, then the tracks as given. A negative count means the real
// number of tracks. Tests patch the result by offset: 7 is the low byte of the header length, 9
// the format, 14 the start of the first track's magic and 21 the low byte of that track's length.
Bytes smf(int format, int division, std::vector<Bytes> tracks, int count = -1)
{
    if (count < 0)
        count = static_cast<int>(tracks.size());
    Bytes out{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, static_cast<unsigned char>(format),
              static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count),
              static_cast<unsigned char>(division >> 8), static_cast<unsigned char>(division)};
    for (const Bytes &t : tracks)
        out.insert(out.end(), t.begin(), t.end());
    return out;
}

// The tempo meta event holds microseconds per quarter note in three bytes, high byte first.
// 1000000 is 0F 42 40, or 60 beats per minute; 500000 would be 120.
Bytes tempo(uint32_t usPerQuarter)
{
    return {0xFF, 0x51, 3, static_cast<unsigned char>(usPerQuarter >> 16),
            static_cast<unsigned char>(usPerQuarter >> 8), static_cast<unsigned char>(usPerQuarter)};
}

// A temporary file that exists as long as the object. The constructor closes it after writing, so
// the engine opens a finished file, and the destructor removes it.
struct ScratchFile {
    std::string path;
    explicit ScratchFile(const Bytes &data)
    {
        // mkstemp overwrites the X characters in place, so the name has to be a writable array.
        char name[] = "/tmp/quarel_midi_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            ssize_t w = write(fd, data.data(), data.size());
            (void)w;
            close(fd);
        }
    }
    ~ScratchFile() { unlink(path.c_str()); }
};

// Adds each engine message to the string given to quarelCreate as host data. One message is cut at
// 2047 characters.
void capture(QUAREL *q, int, const char *format, va_list args)
{
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<std::string *>(quarelGetHostData(q))->append(text);
}

// An engine at kr 4410 with the reader opened on `data`.
struct Reader {
    // Declared before the engine and destroyed after it is gone, so messages sent during
    // quarelDestroy still have a string to go to.
    std::string messages;
    QUAREL *q;
    int result;
    Reader(const Bytes &data, const char *mute = "")
    {
        q = quarelCreate(&messages);
        quarelSetMessageCallback(q, capture);
        quarelPreCompile(q);
        // Event times count control periods. At 4410 a second, half a second is 2205, the number
        // that recurs in these tests.
        q->kr = 4410;
        // The pattern must be in place before the open, which is when muted tracks are dropped.
        std::snprintf(q->midiState->muteTrackPattern, 256, "%s", mute);
        // The scratch file is removed when the constructor ends, so the tests work with the events
        // already read.
        ScratchFile f(data);
        result = quarelMIDIFileOpen(q, f.path.c_str());
    }
    ~Reader() { quarelDestroy(q); }
    // Null after a failed open and again once playback has ended, so tests check the result before
    // they follow it. It is fetched anew at each call because the engine can clear it.
    MidiFileReader *r() { return q->midiState->fileReader; }
    bool said(const char *text) const { return messages.find(text) != std::string::npos; }
    std::vector<uint32_t> times()
    {
        std::vector<uint32_t> t;
        for (int i = 0; i < r()->eventCount; i++)
            t.push_back(r()->events[i].time);
        return t;
    }
};

const Bytes noteOn{0x90, 60, 100};

TEST(MidiFileReader, TimesEventsThroughTheTempoMap)
{
    struct Case {
        const char *what;
        Bytes file;
        std::vector<uint32_t> times;
        int endTime;
    };
    // At 120 a quarter takes 0.5 s, or 2205 periods; at 60 it takes 4410, so the second case ends
    // at 2205 + 4410 = 6615. A division with the top bit set is SMPTE: the high byte is the
    // negated frame rate, the low byte the ticks per frame. 0xE728 is 25 * 40 = 1000 ticks a
    // second, making 500 ticks half a second; 0xE201 is 30 ticks a second, making 15 ticks the
    // same.
    const Case cases[] = {
        {"one quarter at 120 is half a second", smf(0, 96, {track({{96, noteOn}})}), {2205}, 2205},
        {"tempo 60 at tick 96 halves the rate after it",
         smf(0, 96, {track({{96, tempo(1000000)}, {96, noteOn}})}),
         {6615},
         6615},
        {"tempo change and event on one tick",
         smf(0, 96, {track({{96, tempo(1000000)}, {0, noteOn}, {96, {0x80, 60, 0}}})}),
         {2205, 6615},
         6615},
        {"SMPTE 25 fps x 40 ticks", smf(0, 0xE728, {track({{500, noteOn}})}), {2205}, 2205},
        {"SMPTE 30 fps x 1 tick", smf(0, 0xE201, {track({{15, noteOn}})}), {2205}, 2205},
    };
    for (const Case &c : cases) {
        Reader rd(c.file);
        ASSERT_EQ(rd.result, 0) << c.what << rd.messages;
        EXPECT_EQ(rd.times(), c.times) << c.what;
        EXPECT_EQ(rd.r()->endTime, c.endTime) << c.what;
        // Opening uses the tempo map to place events but leaves the playback tempo at its start
        // value, even when the file holds a change.
        EXPECT_EQ(rd.r()->currentTempo, 120.0);
    }
}

TEST(MidiFileReader, MergesTracksStablyAndMutesByPattern)
{
    // The notes all fall on tick 10, so only the track order can decide how they are sorted. The
    // last event has no status byte and takes over 0x92 from the one before it.
    Bytes file = smf(1, 96,
                     {track({{10, {0x90, 1, 1}}}), track({{10, {0x91, 2, 2}}, {0, tempo(1000000)}}),
                      track({{10, {0x92, 3, 3}}, {0, {3, 3}}})});
    Reader all(file);
    ASSERT_EQ(all.result, 0) << all.messages;
    // The tempo change is kept in its own list and does not count among the four events.
    ASSERT_EQ(all.r()->eventCount, 4);
    EXPECT_EQ(all.r()->events[0].status, 0x90);
    EXPECT_EQ(all.r()->events[1].status, 0x91);
    EXPECT_EQ(all.r()->events[2].status, 0x92);
    EXPECT_EQ(all.r()->events[3].data1, 3);  // running status

    EXPECT_FALSE(all.said("format 0"));
    Bytes format0 = file;
    // Turns format 1 into format 0, which should hold one track. The file is still accepted, with
    // a warning.
    format0[9] = 0;
    Reader single(format0);
    EXPECT_EQ(single.result, 0);
    EXPECT_TRUE(single.said("WARNING: format 0 MIDI file with multiple tracks\n"));

    // One digit for each track, starting from track 0, where 1 mutes. Track 2 has no digit and
    // plays.
    Reader muted(file, "01");
    ASSERT_EQ(muted.result, 0) << muted.messages;
    ASSERT_EQ(muted.r()->eventCount, 3);
    EXPECT_EQ(muted.r()->events[1].status, 0x92);
    EXPECT_EQ(muted.r()->tempoCount, 1);  // the muted track's tempo still applies
    EXPECT_TRUE(muted.said(" Track  1 is muted\n"));
    EXPECT_TRUE(muted.said(" Track  2\n"));
}

TEST(MidiFileReader, SysexRealTimeAndMetaText)
{
    // The sysex length of 3 covers 1, 2 and F7; the real-time F8 among them is not counted and
    // becomes an event of its own. The F7 packet and the two meta events add no events. FE arrives
    // between a program change and its data byte, so it is stored first. That leaves three events.
    Bytes file = smf(0, 96,
                     {track({{0, {0xF0, 3, 1, 0xF8, 2, 0xF7}},
                             {0, {0xF7, 2, 9, 9}},
                             {0, {0xFF, 3, 4, 'L', 'e', 'a', 'd'}},
                             {0, {0xFF, 0x7F, 1, 0}},
                             {4, {0xC0, 0xFE, 7}}})});
    Reader rd(file);
    ASSERT_EQ(rd.result, 0) << rd.messages;
    ASSERT_EQ(rd.r()->eventCount, 3);
    EXPECT_EQ(rd.r()->events[0].status, 0xF8);
    EXPECT_EQ(rd.r()->events[1].status, 0xFE);  // inside the program change
    EXPECT_EQ(rd.r()->events[2].status, 0xC0);
    EXPECT_EQ(rd.r()->events[2].data1, 7);
    EXPECT_TRUE(rd.said("  Track name: Lead\n")) << rd.messages;
}

TEST(MidiFileReader, MalformedFilesFailTheOpenWithTheirMessage)
{
    // The patched files below start from this valid track, so only the altered bytes can explain
    // the failure.
    Bytes okTrack = track({{0, noteOn}});
    Bytes longHeader = smf(0, 96, {okTrack});
    longHeader[7] = 8;
    Bytes noTrackMagic = smf(0, 96, {okTrack});
    noTrackMagic[14] = 'X';
    Bytes truncated = smf(0, 96, {okTrack});
    // Cuts off the last two bytes while the track still declares its full length.
    truncated.resize(truncated.size() - 2);
    Bytes shortTrack = smf(0, 96, {okTrack});
    shortTrack[21] -= 1;  // the declared length ends inside the end-of-track event
    struct Case {
        Bytes file;
        const char *mute;
        const char *message;
    };
    // Some causes are not plain from the bytes. 58634 is 0xE50A, a rate of 27 frames, and 59136 is
    // 0xE700, 25 frames with no ticks. {60, 1} is data with no running status to apply to it. The
    // first sysex uses up its length of 3 without reaching F7; the second meets F7 after two
    // bytes. The dynamic length runs to five bytes, one more than MIDI files allow.
    const Case cases[] = {
        {smf(2, 96, {okTrack}), "", " *** MIDI file format 2 is not supported\n"},
        {longHeader, "", " *** invalid MIDI file header\n"},
        {smf(0, 96, {}, 0), "", " *** invalid number of tracks\n"},
        {smf(0, 0, {okTrack}), "", " *** invalid time code: 0\n"},
        {smf(0, 0xE500 | 10, {okTrack}), "", " *** invalid time code: 58634\n"},
        {smf(0, 0xE700, {okTrack}), "", " *** invalid time code: 59136\n"},
        {noTrackMagic, "", " *** invalid MIDI track header\n"},
        {truncated, "", " *** unexpected end of MIDI file\n"},
        {shortTrack, "", " *** unexpected end of MIDI track\n"},
        {smf(0, 96, {track({{0, {60, 1}}})}), "", " *** invalid MIDI file data\n"},
        {smf(0, 96, {track({{0, {0xF0, 3, 1, 2, 3, 0xF7}}})}), "",
         " *** invalid system exclusive message in MIDI file\n"},
        {smf(0, 96, {track({{0, {0xF0, 3, 1, 0xF7}}})}), "",
         " *** unexpected end of system exclusive message\n"},
        {smf(0, 96, {track({{0, {0xFF, 0x2F, 1, 0}}}, false)}), "",
         " *** invalid end of track event\n"},
        {smf(0, 96, {track({{0, {0xFF, 0x2F, 0}}, {0, noteOn}}, false)}), "",
         " *** trailing garbage at end of MIDI track\n"},
        {smf(0, 96, {track({{0, tempo(0)}})}), "", " *** invalid tempo\n"},
        {smf(0, 96, {track({{0, {0xF9}}})}), "", " *** unknown MIDI message: 0xF9\n"},
        {smf(0, 96, {track({{0, {0x90, 60, 0x90}}})}), "", " *** unexpected event 0x90\n"},
        {smf(0, 96, {track({{0, {0xF4}}})}), "", " *** unexpected event 0xF4\n"},
        {smf(0, 96, {track({{0, {0xFF, 1, 0x81, 0x81, 0x81, 0x81, 0x01}}}, false)}), "",
         " *** invalid dynamic length data in MIDI file\n"},
        {smf(0, 96, {okTrack}), "x", " *** invalid mute track list format\n"},
    };
    for (const Case &c : cases) {
        Reader rd(c.file, c.mute);
        EXPECT_EQ(rd.result, -1) << c.message;
        // A failed open leaves no reader behind.
        EXPECT_EQ(rd.r(), nullptr) << c.message;
        EXPECT_TRUE(rd.said(c.message)) << c.message << " got: " << rd.messages;
    }
    // Used only for its engine and its message string; the opens below are what is tested.
    Reader missing(Bytes{});
    EXPECT_EQ(quarelMIDIFileOpen(missing.q, "/nonexistent/x.mid"), -1);
    EXPECT_TRUE(missing.said(" *** error opening MIDI file '/nonexistent/x.mid': "));
    EXPECT_EQ(quarelMIDIFileOpen(missing.q, ""), -1);
    EXPECT_EQ(quarelMIDIFileOpen(missing.q, nullptr), -1);
}

TEST(MidiFileReader, PlaybackDeliversDueEventsWithinTheSpaceGiven)
{
    std::vector<std::pair<uint32_t, Bytes>> events;
    // Five note-ons, keys 60 to 64, all due at time 0.
    for (int i = 0; i < 5; i++)
        events.push_back({0, {0x90, static_cast<unsigned char>(60 + i), 100}});
    events.push_back({0, {0xC0, 3}});
    // 96 ticks on, so due at period 2205.
    events.push_back({96, {0x80, 60, 0}});
    Reader rd(smf(0, 96, {track(events)}));
    ASSERT_EQ(rd.result, 0) << rd.messages;
    // The open was called directly, so the test sets the playback flag itself. The end of the
    // track clears it again.
    rd.q->options->midiFileInput = 1;
    unsigned char buf[64];
    rd.q->kcounter = 0;
    // Events are not split: two take 6 bytes, and a third would need 9. It stays queued for the
    // next read.
    EXPECT_EQ(quarelMIDIFileRead(rd.q, buf, 7), 6);  // two note-ons; the third waits
    EXPECT_TRUE(rd.said(" *** buffer overflow while reading MIDI file events\n"));
    EXPECT_EQ(buf[3], 0x90);
    EXPECT_EQ(buf[4], 61);
    // 3 * 3 + 2 = 11, as a program change has one data byte. It follows the nine bytes of notes,
    // hence index 9 below.
    EXPECT_EQ(quarelMIDIFileRead(rd.q, buf, 64), 11);  // three note-ons and the program
    EXPECT_EQ(buf[9], 0xC0);
    // Zero here means nothing is due yet, not the end: the note-off is still waiting.
    EXPECT_EQ(quarelMIDIFileRead(rd.q, buf, 64), 0);
    rd.q->kcounter = 2205;
    EXPECT_EQ(quarelMIDIFileRead(rd.q, buf, 64), 3);
    // Delivering the last event does not end the track. That takes one more read, as the second
    // pass shows.
    EXPECT_FALSE(rd.said("end of midi track"));

    // Rewind starts over at tempo 120.
    rd.r()->currentTempo = 60;
    midifile_rewind_score(rd.q);
    rd.q->kcounter = 0;
    EXPECT_EQ(rd.r()->currentTempo, 120.0);
    // The whole first batch again in one read: 5 * 3 + 2 = 17.
    EXPECT_EQ(quarelMIDIFileRead(rd.q, buf, 64), 17);
    rd.q->kcounter = 2205;
    EXPECT_EQ(quarelMIDIFileRead(rd.q, buf, 64), 3);
    // With no events left, this read reports the end, sets midiTrackEnded, switches off file input
    // and drops the reader.
    EXPECT_EQ(quarelMIDIFileRead(rd.q, buf, 64), 0);
    EXPECT_TRUE(rd.said("end of midi track in"));
    EXPECT_TRUE(rd.said("0 forced decays, 0 extra noteoffs\n"));
    EXPECT_EQ(rd.q->midiTrackEnded, 1);
    EXPECT_EQ(rd.q->options->midiFileInput, 0);
    EXPECT_EQ(rd.r(), nullptr);
}

TEST(MidiFileReader, TempoIsPassedWithPlayback)
{
    // The change lies at tick 96, period 2205, and the note a slower quarter later at 6615.
    // Neither read returns the note, so the tempo has to move with the clock and not with
    // delivered bytes.
    Reader rd(smf(0, 96, {track({{96, tempo(500000 * 2)}, {96, noteOn}})}));
    ASSERT_EQ(rd.result, 0);
    unsigned char buf[16];
    rd.q->kcounter = 2204;
    quarelMIDIFileRead(rd.q, buf, 16);
    EXPECT_EQ(rd.r()->currentTempo, 120.0);
    rd.q->kcounter = 2205;
    quarelMIDIFileRead(rd.q, buf, 16);
    EXPECT_EQ(rd.r()->currentTempo, 60.0);
}

// ---- whole performances ----

struct Performance {
    std::string messages;
    QUAREL *q;
    // Initialized before the constructor body, which needs its path for the arguments. It stays on
    // disk for the whole performance.
    ScratchFile file;
    int compiled;
    Performance(const Bytes &data, const char *orchestra, std::vector<std::string> extra = {})
        : file(data)
    {
        q = quarelCreate(&messages);
        quarelSetMessageCallback(q, capture);
        std::vector<std::string> args = {"quarel", "-n", "-d", "-F", file.path};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        // These pointers lead into the strings of args, so the vector must not grow after this
        // point.
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        compiled = quarelCompileFromStrings(q, orchestra, "f0 30\n",
                                            static_cast<int>(args.size()), argv.data());
        // Moving a vector hands over its storage, so the strings stay at the addresses the engine
        // was given and live as long as this object.
        argStore = std::move(args);
    }
    // The engine goes first; the members, with the scratch file and the message string, are
    // destroyed after this body.
    ~Performance() { quarelDestroy(q); }
    int active(int insno) { return q->instrumentTemplates[insno]->activeCount; }
    // Runs until control period `k` has been performed.
    void run_to(int64_t k)
    {
        // A failed ASSERT leaves only this helper, and the test goes on after the call. A target
        // already passed does nothing.
        while (q->globalKcounter < k)
            ASSERT_EQ(quarelPerformKsmps(q), 0) << messages;
    }
    std::vector<std::string> argStore;
};

// 44100 / 10 gives 4410 control periods a second, the rate of the reader tests, so a quarter is
// again 2205 periods. Each instrument prints p4, which shows the key where an option puts it
// there.
const char *const kTwoInstruments =
    "sr = 44100\nksmps = 10\nnchnls = 1\n"
    "instr 1\nprints \"key %d\\n\", p4\nendin\n"
    "instr 2\nprints \"key %d\\n\", p4\nendin\n";

TEST(MidiFilePerformance, NotesStartAndEndInstrumentsByChannel)
{
    // Channel 1 plays instrument 1, channel 2 instrument 2, channel 3 the
    // lowest one; controllers and pitch bend reach the channel state.
    Bytes data = smf(0, 96,
                     {track({{0, {0x90, 60, 100}},
                             {0, {0x91, 62, 90}},
                             {0, {0xB1, 7, 99}},
                             {0, {0xE1, 0, 96}},
                             {96, {0x80, 60, 0}},
                             {0, {0x91, 62, 0}},
                             {0, {0x92, 64, 80}},
                             {96, {0x82, 64, 0}}})});
    // --midi-key=4 writes the key number to p4, so the note on key 60 prints "key 60".
    Performance p(data, kTwoInstruments, {"--midi-key=4", "-T"});
    ASSERT_EQ(p.compiled, 0) << p.messages;
    EXPECT_NE(p.messages.find("midi channel 3 using instr 1\n"), std::string::npos);
    p.run_to(10);
    EXPECT_EQ(p.active(1), 1);
    EXPECT_EQ(p.active(2), 1);
    // The array counts channels from 0, so index 1 is channel 2.
    EXPECT_EQ(p.q->midiChannels[1]->controllers[7], 99);
    // The bend bytes 0 and 96 make 96 * 128 = 12288. Less the centre of 8192 and divided by 8192,
    // that is 0.5.
    EXPECT_FLOAT_EQ(p.q->midiChannels[1]->pitchBend, 0.5f);
    EXPECT_NE(p.messages.find("key 60\n"), std::string::npos) << p.messages;
    p.run_to(2300);
    EXPECT_EQ(p.active(1), 1);  // the channel 3 note
    // A note-on with velocity 0 counts as a note-off, which ended the channel 2 note.
    EXPECT_EQ(p.active(2), 0);
    // -T: the performance ends at the end of the file, long before the score.
    int r = 0;
    // The limit of 20000 periods keeps the test from running on if the end of the file were
    // missed.
    while ((r = quarelPerformKsmps(p.q)) == 0 && p.q->globalKcounter < 20000) {
    }
    EXPECT_NE(r, 0) << p.messages;
    EXPECT_LT(p.q->globalKcounter, 4500);
    // The last event is at tick 192, or period 4410, so the end may not come before that.
    EXPECT_GE(p.q->globalKcounter, 4410);
    EXPECT_NE(p.messages.find("end of midi track in"), std::string::npos);
    EXPECT_NE(p.messages.find("terminating.\n"), std::string::npos) << p.messages;
}

TEST(MidiFilePerformance, SustainPedalHoldsReleasedKeysOnly)
{
    // Forty-eight ticks are 1102.5 periods. Key 60 is released there, the pedal lifts at 2205 and
    // key 62 is released near 3307; the stops below fall between these points.
    Bytes data = smf(0, 96,
                     {track({{0, {0x90, 60, 100}},
                             {0, {0x90, 62, 100}},
                             {0, {0xB0, 64, 127}},
                             {48, {0x80, 60, 0}},
                             {48, {0xB0, 64, 0}},
                             {48, {0x80, 62, 0}}})});
    Performance p(data, kTwoInstruments);
    ASSERT_EQ(p.compiled, 0) << p.messages;
    p.run_to(1500);  // key 60 released under the pedal
    EXPECT_EQ(p.active(1), 2);
    // Counts notes whose key is up but which the pedal keeps sounding. Key 62 is still held down
    // and does not count.
    EXPECT_EQ(p.q->midiChannels[0]->sustainCount, 1);
    p.run_to(2300);  // pedal up: only the sustained note ends
    EXPECT_EQ(p.active(1), 1);
    EXPECT_EQ(p.q->midiChannels[0]->sustainCount, 0);
    p.run_to(3400);
    EXPECT_EQ(p.active(1), 0);
}

TEST(MidiFilePerformance, AllNotesOffOnAnyChannelEndsEveryChannelsNotes)
{
    // Controller 123 is sent on channel 5, which plays nothing, while the notes are on channels 1
    // and 2. It is due near period 1102, before the second stop.
    Bytes data = smf(0, 96,
                     {track({{0, {0x90, 60, 100}}, {0, {0x91, 61, 100}}, {48, {0xB4, 123, 0}}})});
    Performance p(data, kTwoInstruments);
    ASSERT_EQ(p.compiled, 0) << p.messages;
    p.run_to(10);
    EXPECT_EQ(p.active(1) + p.active(2), 2);
    p.run_to(1200);
    EXPECT_EQ(p.active(1) + p.active(2), 0);
}

TEST(MidiFilePerformance, AssignmentReappliesTheProgramOfAMutedChannel)
{
    Performance p(smf(0, 96, {track({{0, {0xB0, 1, 1}}})}), kTwoInstruments);
    ASSERT_EQ(p.compiled, 0) << p.messages;
    // Instrument 0 mutes the channel, which shows as -1.
    EXPECT_EQ(m_chinsno(p.q, 0, 0, 0), 0);
    EXPECT_EQ(p.q->midiChannels[0]->instrument, -1);
    // Program 1 on the first channel, passed straight to m_chanmsg rather than read from the file.
    MidiInputEvent program{0xC0, 0, 1, 0};
    m_chanmsg(p.q, &program);
    EXPECT_EQ(p.q->midiChannels[0]->program, 1);
    // A muted channel remembers the program but does not take its instrument until it is assigned
    // one.
    EXPECT_EQ(p.q->midiChannels[0]->instrument, -1);
    // The call asks for instrument 1, yet the remembered program decides and the channel ends on
    // 2.
    EXPECT_EQ(m_chinsno(p.q, 0, 1, 0), 0);
    EXPECT_EQ(p.q->midiChannels[0]->instrument, 2);  // program 1 maps to instrument 2
    EXPECT_NE(p.messages.find("midi channel 1 now using instr 2\n"), std::string::npos);
    // miditempo follows the file, then falls back to the score tempo.
    struct {
        OpcodeInstanceHeader h;
        // miditempo writes its result through this pointer, which follows the header in the block.
        MYFLT *out;
    } block{};
    MYFLT value = 0;
    block.out = &value;
    miditempo(p.q, &block);
    EXPECT_EQ(value, 120.0f);
    quarelMIDIFileClose(p.q);
    miditempo(p.q, &block);
    // Starting from the 120 of the first call, this proves only that the score tempo is positive.
    EXPECT_GT(value, 0.0f);
}

TEST(MidiFilePerformance, UnloadableFileStopsTheCompile)
{
    // The file stops right after the magic, so the header cannot be read, and the failed open must
    // make the compile fail as well.
    Performance p(Bytes{'M', 'T', 'h', 'd'}, kTwoInstruments);
    EXPECT_NE(p.compiled, 0);
    EXPECT_NE(p.messages.find("Failed to load MIDI file."), std::string::npos) << p.messages;
}

}  // namespace
