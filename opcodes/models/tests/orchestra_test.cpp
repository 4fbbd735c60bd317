// The model instruments through the whole engine: registration, messages
// and errors as a user meets them, and the behaviours that show in the
// rendered sound.
#include "opcodes/core/tests/fft_fixture.h"
#include "opcodes/core/tests/signal_fixture.h"
#include "engine/core/modules.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

// kr comes from an integer division, so sr must be a multiple of ksmps or the two will disagree.
// With the default ksmps, 8000 gives kr 800.
std::string header(int sr, int ksmps = 10)
{
    return "sr = " + std::to_string(sr) + "\nkr = " + std::to_string(sr / ksmps) +
           "\nksmps = " + std::to_string(ksmps) + "\nnchnls = 1\n0dbfs = 1\n";
}

// body must end with a newline, because endin is appended straight after it.
std::string instrument(int sr, const std::string &body)
{
    return header(sr) + "instr 1\n" + body + "endin\n";
}

// Table 1 a sine for vibrato and operators, table 2 silence.
const std::string kTables = "f 1 0 1024 10 1\nf 2 0 1024 7 0 1024 0\n";

// The tables come before the notes that use them. notes must end with a newline too, or the
// closing e would join the last line.
std::string score(const std::string &notes, const std::string &tables = kTables)
{
    return tables + notes + "e\n";
}

// Looks at the half-open range from..to, cut to the length of v. An empty range gives 0, and a NaN
// is passed over because comparing with it is false, so silence and finiteness need checks of
// their own.
double peak(const std::vector<MYFLT> &v, size_t from = 0, size_t to = SIZE_MAX)
{
    double m = 0;
    for (size_t i = from; i < std::min(to, v.size()); i++)
        m = std::max(m, static_cast<double>(std::fabs(v[i])));
    return m;
}

// The search moves on by one character after each hit, so overlapping matches would count
// separately.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// True for an empty vector as well, so a render that produced nothing passes this check alone.
bool all_finite(const std::vector<MYFLT> &v)
{
    return std::all_of(v.begin(), v.end(), [](MYFLT x) { return std::isfinite(x); });
}

// A WAV file written for one test and removed after it.
struct WavFixture {
    std::string path;
    explicit WavFixture(const std::string &name, const std::vector<float> &samples, int sr)
    {
        // The process id keeps test programs running at the same time apart. Within one process
        // the name has to differ between fixtures that are alive together.
        path = (std::filesystem::temp_directory_path() /
                (name + "_" + std::to_string(::getpid()) + ".wav"))
                   .string();
        SF_INFO info{};
        info.samplerate = sr;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
        // A constructor cannot use the ASSERT macros, which return from the function, so the
        // failure is recorded here and the if below avoids writing to a null file.
        EXPECT_NE(nullptr, f);
        if (f) {
            sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
            sf_close(f);
        }
    }
    // The file goes away with the fixture, so the fixture must outlive the Render that loads it.
    ~WavFixture() { std::remove(path.c_str()); }
};

// A short decaying noise burst, as a recorded strike or body would be.
std::vector<float> noise_burst(int n)
{
    std::vector<float> v(static_cast<size_t>(n));
    unsigned s = 12345;
    for (int i = 0; i < n; i++) {
        // Unsigned arithmetic wraps by definition, and the seed is fixed, so a given n always
        // yields the same burst.
        s = s * 1103515245u + 12345u;
        // Sixteen middle bits, 0..65535, are mapped to -1 up to just below 1.
        const float r = static_cast<float>((s >> 8) & 0xffff) / 32768.0f - 1.0f;
        // The envelope falls from 1 to about exp(-6) = 0.0025 at the end, whatever n is.
        v[static_cast<size_t>(i)] = r * std::exp(-6.0f * static_cast<float>(i) / static_cast<float>(n));
    }
    return v;
}

TEST(ModelRegistration, RowsCarryTheirNamesAndTypes)
{
    struct Row {
        const char *name, *in;
    };
    // Rows are compared by position, so the order here must follow the order in the module's own
    // table.
    const Row physmod[] = {
        {"wgclar", "kkkiikkkio"}, {"wgflute", "kkkiikkkiovv"}, {"wgbow", "kkkkkkio"},
        {"wgbrass", "kkkikkio"},  {"mandol", "kkkkkkio"},      {"voice", "kkkkkkii"},
        {"fmbell", "kkkkkkiiiiio"}, {"fmrhode", "kkkkkkiiiii"}, {"fmwurlie", "kkkkkkiiiii"},
        {"fmmetal", "kkkkkkiiiii"}, {"fmb3", "kkkkkkiiiii"},    {"fmvoice", "kkkkkkiiiii"},
        {"fmpercfl", "kkkkkkiiiii"}, {"moog", "kkkkkkiii"},     {"shaker", "kkkkko"},
        {"wgbowedbar", "kkkkkoooo"}};
    const Row modal[] = {{"marimba", "kkiiikkiijj"}, {"vibes", "kkiiikkii"}, {"gogobel", "kkiiikki"}};
    struct Module {
        long (*init)(QUAREL *, OpcodeEntry **);
        const Row *rows;
        size_t count;
    };
    for (Module m : {Module{physmod_localops_init, physmod, 16}, Module{modal4_localops_init, modal, 3}}) {
        OpcodeEntry *rows = nullptr;
        // The init functions run without an engine here, so they must hand over their table
        // without using the pointer.
        const long size = m.init(nullptr, &rows);
        // The returned size is in bytes, not rows. It is asserted first because the loop below
        // indexes the module's table up to m.count.
        ASSERT_EQ(static_cast<long>(m.count * sizeof(OpcodeEntry)), size);
        for (size_t i = 0; i < m.count; i++) {
            EXPECT_STREQ(m.rows[i].name, rows[i].name);
            EXPECT_STREQ("a", rows[i].outputTypes);
            EXPECT_STREQ(m.rows[i].in, rows[i].inputTypes) << rows[i].name;
            // With no control routine, the k-rate arguments have to be handled by the audio
            // routine.
            EXPECT_EQ(nullptr, rows[i].controlRoutine) << rows[i].name;
            EXPECT_NE(nullptr, rows[i].initRoutine);
            EXPECT_NE(nullptr, rows[i].audioRoutine);
            // shaker and wgbowedbar take no table number. The other rows carry the extra bit 0x400
            // on top of 0x5.
            const bool readsTables = std::string(rows[i].name) != "shaker" &&
                                     std::string(rows[i].name) != "wgbowedbar";
            EXPECT_EQ(readsTables ? 0x405 : 0x5, rows[i].threadFlags) << rows[i].name;
        }
    }
}

TEST(ModelOrchestra, EveryInstrumentSoundsAndStaysFinite)
{
    // One line for each of the 19 registered rows, so a new instrument needs a line here as well.
    const char *lines[] = {
        "a1 marimba 0.5, 220, 0.5, 0.5, 1, 6, 0.0, 1, 0.1",
        "a1 vibes 0.5, 440, 0.5, 0.5, 1, 4, 0.2, 1, 0.1",
        "a1 gogobel 0.5, 440, 0.5, 0.5, 1, 6, 0.3, 1",
        "a1 wgclar 0.5, 220, -0.3, 0.1, 0.1, 0.2, 5, 0.1, 1",
        "a1 wgflute 0.5, 440, 0.32, 0.1, 0.1, 0.15, 5, 0.05, 1",
        "a1 wgbow 0.5, 220, 3, 0.127, 5, 0.01, 1",
        "a1 wgbrass 0.5, 220, 0.4, 0.1, 5, 0.01, 1",
        "a1 mandol 0.5, 220, 0.4, 0.99, 0.99, 2, 1",
        "a1 voice 0.5, 220, 3, 1, 5, 0.01, 1, 1",
        "a1 fmbell 0.5, 440, 1, 1.2, 0.2, 5, 1, 1, 1, 1, 1",
        "a1 fmrhode 0.5, 440, 1, 1.2, 0.2, 5, 1, 1, 1, 1, 1",
        "a1 fmwurlie 0.5, 440, 1, 1.2, 0.2, 5, 1, 1, 1, 1, 1",
        "a1 fmmetal 0.5, 440, 1, 1.2, 0.2, 5, 1, 1, 1, 1, 1",
        "a1 fmb3 0.5, 440, 1, 1.2, 0.2, 5, 1, 1, 1, 1, 1",
        "a1 fmvoice 0.5, 440, 10, 60, 0.2, 5, 1, 1, 1, 1, 1",
        "a1 fmpercfl 0.5, 440, 1, 1.2, 0.2, 5, 1, 1, 1, 1, 1",
        "a1 moog 0.5, 220, 0.8, 0.001, 5, 0.01, 1, 1, 1",
        "a1 shaker 0.5, 1000, 8, 0.999, 10",
        "a1 wgbowedbar 0.5, 440, 0.5, 3, 0.99",
    };
    for (const char *line : lines) {
        Render r(instrument(22050, std::string(line) + "\nout a1\n"), score("i 1 0 0.3\n").c_str());
        // A compile failure ends the whole test, while the EXPECT checks below let the remaining
        // instruments run.
        ASSERT_EQ(0, r.compileResult) << line << r.messages;
        EXPECT_TRUE(all_finite(r.samples)) << line;
        // Needed beside the finite check, which silence would pass.
        EXPECT_GT(peak(r.samples), 1e-4) << line;
        EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << line << r.messages;
    }
}

TEST(ModelOrchestra, MissingTablesGiveEachInstrumentsOwnText)
{
    struct Case {
        const char *line, *text;
    };
    // Table 9 is not in the score, which defines only 1 and 2. Instruments that read several
    // tables get the 9 in different places, so voice and marimba each appear twice with different
    // texts.
    const Case cases[] = {
        {"a1 wgclar 0.5, 220, 0, 0.1, 0.1, 0, 5, 0.1, 9", "No table for Clarinet"},
        {"a1 wgflute 0.5, 440, 0.32, 0.1, 0.1, 0, 5, 0.05, 9", "No table for Flute"},
        {"a1 wgbow 0.5, 220, 3, 0.127, 5, 0.01, 9", "No table for wgbow vibrato"},
        {"a1 wgbrass 0.5, 220, 0.4, 0.1, 5, 0.01, 9", "No table for Brass"},
        {"a1 mandol 0.5, 220, 0.4, 0.99, 0.99, 2, 9", "No table for Mandolin"},
        {"a1 voice 0.5, 220, 3, 1, 5, 0.01, 9, 1", "No table for Singwave"},
        {"a1 voice 0.5, 220, 3, 1, 5, 0.01, 1, 9", "No table for Modulatr"},
        {"a1 marimba 0.5, 220, 0.5, 0.5, 9, 6, 0, 1, 0.1", "No table for Marimba strike"},
        {"a1 marimba 0.5, 220, 0.5, 0.5, 1, 6, 0, 9, 0.1", "No table for Modal4 case"},
        {"a1 vibes 0.5, 220, 0.5, 0.5, 9, 6, 0, 1, 0.1", "No table for Vibraphone strike"},
        {"a1 gogobel 0.5, 220, 0.5, 0.5, 9, 6, 0, 1", "No table for Agogobell strike"},
        {"a1 fmbell 0.5, 440, 1, 1, 0, 5, 1, 1, 1, 1, 9", "No table for VibWaveato"},
        {"a1 fmb3 0.5, 440, 1, 1, 0, 5, 1, 1, 9, 1, 1", "No table for FM4Op"},
        {"a1 moog 0.5, 220, 0.8, 0.001, 5, 0.01, 1, 9, 1", "Invalid ftable no. 9"},
    };
    for (const Case &c : cases) {
        Render r(instrument(8000, std::string(c.line) + "\nout a1\n"), score("i 1 0 0.1\n").c_str());
        EXPECT_NE(std::string::npos, r.messages.find(std::string("INIT ERROR in instr 1: ")))
            << c.line << r.messages;
        EXPECT_NE(std::string::npos, r.messages.find(c.text)) << c.line << r.messages;
        // The failed init must keep the note from performing at all, so the output is exactly zero
        // and not merely quiet.
        EXPECT_EQ(0.0, peak(r.samples)) << c.line;
    }
}

TEST(ModelOrchestra, ContinuingWithoutAPreviousNoteIsRefused)
{
    // The final -1 asks the instrument to carry on from the state of an earlier note. As the first
    // note in a new engine there is no such state, and it has to fail at init.
    const char *lines[] = {
        "a1 wgclar 0.5, 220, 0, 0.1, 0.1, 0, 5, 0.1, 1, -1",
        "a1 wgflute 0.5, 440, 0.32, 0.1, 0.1, 0, 5, 0.05, 1, -1",
        "a1 wgbow 0.5, 220, 3, 0.127, 5, 0.01, 1, -1",
    };
    for (const char *line : lines) {
        Render r(instrument(8000, std::string(line) + "\nout a1\n"), score("i 1 0 0.1\n").c_str());
        EXPECT_NE(std::string::npos, r.messages.find("needs a previous note")) << line << r.messages;
        EXPECT_EQ(0.0, peak(r.samples)) << line;
    }
    // After a full note the same instance continues.
    Render r(instrument(8000, "a1 wgclar 0.5, 220, 0, 0.1, 0.1, 0, 5, 0.1, 1, p4\nout a1\n"),
             score("i 1 0 0.2 0\ni 1 0.5 0.2 -1\n").c_str());
    // The second note starts 0.3 s after the first has ended and takes -1 from p4, so it can only
    // work by reusing the first note's instance and the lines that instance holds.
    EXPECT_EQ(std::string::npos, r.messages.find("needs a previous note")) << r.messages;
    // The message appears once for two notes because the continuing note skips the set-up that
    // prints it.
    EXPECT_EQ(1u, count(r.messages, "offtim="));
    EXPECT_EQ(std::string::npos, r.messages.find("INIT ERROR")) << r.messages;
}

TEST(ModelOrchestra, ClarinetAnnouncesItsCountdown)
{
    // kr 800: truncate(0.5 * 800) - truncate(800 * 0.1) periods.
    Render r(instrument(8000, "a1 wgclar 0.5, 220, 0, 0.1, 0.1, 0, 5, 0.1, 1\nout a1\n"),
             score("i 1 0 0.5\n").c_str());
    // In numbers this is 400 - 80 = 320 periods, and 320 / 800 gives the 0.4 s in the next
    // message.
    EXPECT_NE(std::string::npos, r.messages.find("offtim=0.500000  kloop=320\n")) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("Set off phase time = 0.4"));
}

}  // namespace

namespace {

TEST(ModalOrchestra, TripleStrikesAreAnnouncedOnEveryNote)
{
    Render r(instrument(8000, "a1 marimba 0.5, 220, 0.5, 0.5, 1, 0, 0, 1, 0.1, -1, 100\nout a1\n"),
             score("i 1 0 0.1\ni 1 0.2 0.1\ni 1 0.4 0.1\n").c_str());
    // The last two arguments, -1 and 100, rule out double strikes and make every strike a triple
    // one. Three separate notes show that the choice is made again at each init.
    EXPECT_EQ(3u, count(r.messages, "striking three times here!!!")) << r.messages;
    EXPECT_EQ(0u, count(r.messages, "striking twice"));
}

TEST(ModalOrchestra, NoDecayTimeDampsInTheNotesLastPeriod)
{
    // The same strike held longer: identical until the shorter note's last
    // period, when its modes are damped.
    const std::string orc = instrument(8000, "a1 marimba 1, 220, 0.5, 0.5, 1, 0, 0, 1, 0\nout a1\n");
    // The strike is a fixed shape of 64 + 64 + 128 = 256 points, going from 1 to -1 to 0.5 to 0.
    const std::string strike = "f 3 0 256 7 1 64 -1 64 0.5 128 0\n";
    Render shorter(orc, score("i 1 0 0.5\n", kTables + strike).c_str());
    Render longer(orc, score("i 1 0 1\n", kTables + strike).c_str());
    // 0.5 s at 8000 is 4000 samples. The sizes are asserted because the loops below index both
    // renders up to there.
    ASSERT_GE(shorter.samples.size(), 4000u);
    ASSERT_GE(longer.samples.size(), 4000u);
    // One control period is 10 samples, so the damping may show only in samples 3990 to 3999.
    const size_t lastPeriod = 4000 - 10;
    // Equality is exact: the length of a note must not influence a single sample before its last
    // period.
    for (size_t i = 0; i < lastPeriod; i++)
        ASSERT_EQ(shorter.samples[i], longer.samples[i]) << i;
    bool differs = false;
    for (size_t i = lastPeriod; i < 4000; i++)
        differs = differs || shorter.samples[i] != longer.samples[i];
    EXPECT_TRUE(differs);
    // No extra release: the shorter render ends with its note.
    EXPECT_EQ(4000u, shorter.samples.size());
}

TEST(VoiceOrchestra, ReportsTheRoundedPhonemeAndKeepsInsideTheTables)
{
    Render r(instrument(8000, "a1 voice 0.5, 220, 2.6, 1, 5, 0.01, 1, 1\nout a1\n"),
             score("i 1 0 0.1\n").c_str());
    // 2.6 is rounded to 3, not cut to 2, and the message gives the rounded number.
    EXPECT_NE(std::string::npos, r.messages.find("Found Formant: aaa (number 3)")) << r.messages;
    Render change(instrument(8000, "kph line 0, p3, 2.6\n"
                                   "a1 voice 0.5, 220, kph, 1, 5, 0.01, 1, 1\nout a1\n"),
                  score("i 1 0 0.1\n").c_str());
    // The line climbs from 0 to 2.6, so phoneme 3 is reached during the note, once the value
    // passes 2.5.
    EXPECT_NE(std::string::npos, change.messages.find("Setting Phoneme: 3 1.000000"));
    Render high(instrument(44100, "a1 voice 0.5, 2005, 0, 1, 5, 0.01, 1, 1\nout a1\n"),
                score("i 1 0 0.05\n").c_str());
    // The warning does not stop the note, so its samples are still checked.
    EXPECT_NE(std::string::npos, high.messages.find("WARNING: This note is too high!!"));
    EXPECT_TRUE(all_finite(high.samples));

    // Out-of-range phonemes, also changing during the note.
    for (const char *k : {"-3", "31.6", "40", "1e9", "-1e12"}) {
        // Each start value runs to 100 within the note. The one from -3 crosses the whole valid
        // range and leaves it at the top, while 1e9 and -1e12 are too large for an int conversion
        // to be relied on in the periods near the start.
        Render o(instrument(8000, std::string("kph line ") + k + ", p3, 100\n"
                                  "a1 voice 0.5, 220, kph, 1, 5, 0.01, 1, 1\nout a1\n"),
                 score("i 1 0 0.1\n").c_str());
        ASSERT_EQ(0, o.compileResult);
        EXPECT_TRUE(all_finite(o.samples)) << k;
        for (size_t at = o.messages.find("(number "); at != std::string::npos;
             at = o.messages.find("(number ", at + 1)) {
            // The text "(number " is 8 characters long, so atoi starts on the number and stops at
            // the closing bracket. The valid range is 0 to 31.
            const int n = std::atoi(o.messages.c_str() + at + 8);
            EXPECT_GE(n, 0) << k;
            EXPECT_LT(n, 32) << k;
        }
    }
}

TEST(ModelOrchestra, NoDampingOrNoStrikePositionIsExactlySilent)
{
    // A zero for the shaker's damping and a zero for the bar's third argument both take away the
    // excitation, so the expected peak is exactly 0 at an otherwise loud amplitude.
    const char *lines[] = {
        "a1 shaker 0.8, 1000, 8, 0, 10",
        "a1 wgbowedbar 0.8, 440, 0, 3, 0.99",
    };
    for (const char *line : lines) {
        Render r(instrument(22050, std::string(line) + "\nout a1\n"), score("i 1 0 0.3\n").c_str());
        // peak gives 0 for an empty vector, so without this a render with no samples would pass as
        // silent.
        ASSERT_FALSE(r.samples.empty());
        EXPECT_EQ(0.0, peak(r.samples)) << line;
    }
}

TEST(ModelOrchestra, ShakerDampingPastOneHoldsTheEnergy)
{
    // A damping above 1 multiplies the shake energy every sample: it sounds
    // as 1 does, the energy kept but never grown.
    auto render = [](const char *damping) {
        Render r(instrument(22050, std::string("a1 shaker 0.5, 1000, 8, ") + damping + ", 10\nout a1\n"),
                 score("i 1 0 2\n").c_str());
        EXPECT_FALSE(r.samples.empty());
        return r.samples;
    };
    const std::vector<MYFLT> one = render("1");
    // The reference must be audible, or the equality below could hold between silent renders.
    EXPECT_GT(peak(one), 1e-3);
    for (const char *damping : {"1.001", "1e30"})
        EXPECT_EQ(one, render(damping)) << damping;
    // For a huge negative damping only finite output is required, not any particular sound.
    const std::vector<MYFLT> below = render("-1e30");
    EXPECT_TRUE(std::all_of(below.begin(), below.end(), [](MYFLT x) { return std::isfinite(x); }));
}

TEST(ModelOrchestra, RendersRepeatInAFreshEngine)
{
    const std::string orc = instrument(22050, "a1 shaker 0.8, 1000, 8, 0.999, 10\n"
                                              "a2 marimba 0.5, 220, 0.5, 0.5, 1, 0, 0, 1, 0.1\n"
                                              "out a1 + a2\n");
    // Two notes per render, so the second also depends on what the first left behind, including
    // the state of any random generator.
    Render a(orc, score("i 1 0 0.2\ni 1 0.2 0.2\n").c_str());
    Render b(orc, score("i 1 0 0.2\ni 1 0.2 0.2\n").c_str());
    EXPECT_GT(peak(a.samples), 1e-3);
    // The match is bit for bit, so a fresh engine has to start from the same seeds and no state
    // may leak from one Render to the next.
    EXPECT_EQ(a.samples, b.samples);
}

TEST(FmOrchestra, BellWithoutSustainFallsToExactSilence)
{
    Render r(instrument(8000, "a1 fmbell 0.5, 440, 1, 1.2, 0, 5, 1, 1, 1, 1, 1\nout a1\n"),
             score("i 1 0 5\n").c_str());
    // 5 s at 8000. The windows below are 0 to 1 s, 3 to 3.75 s, and from 4.125 s to the end, which
    // leaves an eighth of a second of margin after the decay.
    ASSERT_EQ(40000u, r.samples.size());
    EXPECT_GT(peak(r.samples, 0, 8000), 1e-3);
    EXPECT_GT(peak(r.samples, 24000, 30000), 0.0);  // still decaying after 3 s
    EXPECT_EQ(0.0, peak(r.samples, 33000));          // silent after the 4 s decay
}

TEST(FmOrchestra, WurlieKeepsItsFixedOperatorsWhateverTheFrequency)
{
    // With control 2 at 2 only the pair 3 -> 2 sounds; operator 3 reads a
    // silent table, so the output is operator 2 alone.
    const std::string body = "a1 fmwurlie 0.5, p4, 1, 2, 0, 5, 1, 1, 1, 2, 1\nout a1\n";
    // p4 holds the frequency at 200 Hz here, while the second render sweeps it from 900 to 1500
    // Hz. If the frequency argument reached either operator, the two outputs would differ.
    Render low(instrument(8000, body), score("i 1 0 0.2 200\n").c_str());
    Render high(instrument(8000, "kf line 900, p3, 1500\n" +
                                     std::string("a1 fmwurlie 0.5, kf, 1, 2, 0, 5, 1, 1, 1, 2, 1\nout a1\n")),
                score("i 1 0 0.2 0\n").c_str());
    ASSERT_EQ(low.samples.size(), high.samples.size());
    EXPECT_GT(peak(low.samples), 1e-3);
    EXPECT_EQ(low.samples, high.samples);
    // Read backwards at 510 Hz: about 102 zero crossings in 0.1 s.
    int crossings = 0;
    // Samples 400 to 1199 are 0.1 s at 8000, starting 0.05 s into the note. A 510 Hz wave crosses
    // zero twice per cycle, so 2 * 510 * 0.1 = 102.
    for (size_t i = 401; i < 1200; i++)
        crossings += (low.samples[i - 1] < 0) != (low.samples[i] < 0);
    EXPECT_NEAR(102, crossings, 3);
}

TEST(FmOrchestra, VowelsAndTiltOutsideTheirRangesStayInsideTheTables)
{
    // Each pair is a vowel and a tilt, with values below, just at and far beyond the ends of their
    // ranges. Every pair is run at frequency 0 and at 220.
    for (const char *args : {"-5, 60", "127.5, 200", "128, -3", "40, 1e9"}) {
        Render r(instrument(8000, std::string("a1 fmvoice 0.5, 0, ") + args +
                                      ", 0.2, 5, 1, 1, 1, 1, 1\na2 fmvoice 0.5, 220, " + args +
                                      ", 0.2, 5, 1, 1, 1, 1, 1\nout a1 + a2\n"),
                 score("i 1 0 0.1\n").c_str());
        ASSERT_EQ(0, r.compileResult);
        EXPECT_TRUE(all_finite(r.samples)) << args;
    }
}

TEST(MandolinOrchestra, BodyTableFromASoundFileSoundsAtThePeriodOfTheFrequency)
{
    WavFixture body("mandol_body", noise_burst(400), 8000);
    // A table size of 0 takes the length from the sound file, here 400 points, so the instrument
    // also has to cope with a length that is not a power of two.
    const std::string tables = kTables + "f 3 0 0 1 \"" + body.path + "\" 0 0 0\n";
    Render r(instrument(8000, "a1 mandol 0.8, 200, 0.4, 1, 0.99, 1, 3\nout a1\n"),
             score("i 1 0 0.5\n", tables).c_str());
    ASSERT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    // The correlation below reads up to sample 2999 + 80, so the render must be longer than that.
    ASSERT_GE(r.samples.size(), 4000u);
    // Autocorrelation over the ringing strings peaks at sr / kfreq = 40.
    auto corr = [&](int lag) {
        double s = 0;
        for (size_t i = 1000; i < 3000; i++)
            s += static_cast<double>(r.samples[i]) * r.samples[i + static_cast<size_t>(lag)];
        return s;
    };
    int best = 0;
    // The lags run from half to twice the expected period of 40. Only a strictly larger sum
    // replaces the best one, so an equal peak at the double period, 80, would not displace 40.
    for (int lag = 20; lag <= 80; lag++)
        if (best == 0 || corr(lag) > corr(best))
            best = lag;
    EXPECT_NEAR(40, best, 1);
    EXPECT_GT(peak(r.samples, 1000), 1e-3);
}

TEST(ModalOrchestra, RecordedStrikeFromASoundFile)
{
    WavFixture strike("marimba_strike", noise_burst(200), 8000);
    // As with the mandolin body, size 0 gives the table the file's own length, 200 points.
    const std::string tables = kTables + "f 3 0 0 1 \"" + strike.path + "\" 0 0 0\n";
    Render r(instrument(8000, "a1 marimba 0.8, 220, 0.5, 0.5, 3, 0, 0, 1, 0.1\nout a1\n"),
             score("i 1 0 0.3\n", tables).c_str());
    ASSERT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    EXPECT_GT(peak(r.samples), 1e-3);
    EXPECT_TRUE(all_finite(r.samples));
}

TEST(BowedBarOrchestra, LowRateAndFallingFrequencyStayFiniteInsideTheLines)
{
    // sr 4000: above 1568 Hz no mode has a 5-sample lag; the fundamental
    // keeps sounding. Then kfreq drops below the frequency the lines hold.
    Render r(header(4000) + "instr 1\nkf expon 3000, p3, 40\n"
                            "a1 wgbowedbar 0.8, kf, 0.5, 3, 0.99\nout a1\nendin\n",
             score("i 1 0 1\n").c_str());
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // 1 s at sr 4000. A note that stopped early would be too short to show what happens once the
    // frequency has fallen.
    ASSERT_EQ(4000u, r.samples.size());
    EXPECT_TRUE(all_finite(r.samples));
    EXPECT_GT(peak(r.samples), 1e-4);
    // The message shows that the falling frequency really asked for more delay than the lines
    // hold, and that the request was clamped while the note went on.
    EXPECT_NE(std::string::npos, r.messages.find("DLineN: Delay length too big"));

    Render zero(header(4000) + "instr 1\na1 wgbowedbar 0.8, 0, 0.5, 3, 0.99, 0, 0, 0, 100\nout a1\nendin\n",
                score("i 1 0 0.2\n").c_str());
    EXPECT_TRUE(all_finite(zero.samples));
}

// Frequency in Hz of the strongest bin of a Hann-windowed FFT over the
// first 2^m samples of v from `from`.
double strongest_hz(const std::vector<MYFLT> &v, size_t from, int m, double sr)
{
    // v must hold at least from + n samples, which the callers assert beforehand. m = 14 gives
    // 16384.
    const size_t n = size_t{1} << m;
    const double tau = 2 * std::numbers::pi;
    std::vector<std::complex<double>> x(n);
    // The window fades both ends to zero, so a partial that falls between bins does not spread
    // over the spectrum and hide the strongest one.
    for (size_t i = 0; i < n; i++)
        x[i] = v[from + i] * (0.5 - 0.5 * std::cos(tau * static_cast<double>(i) / static_cast<double>(n)));
    ffttest::fft(x);
    size_t best = 1;
    // Bin 0 is left out so that a constant offset cannot win, and the mirrored upper half is not
    // searched. At 44100 with n = 16384 one bin is about 2.7 Hz wide.
    for (size_t k = 1; k < n / 2; k++)
        if (std::abs(x[k]) > std::abs(x[best]))
            best = k;
    return static_cast<double>(best) * sr / static_cast<double>(n);
}

// from must lie below v.size(), or the division has no samples to count.
double rms(const std::vector<MYFLT> &v, size_t from)
{
    double s = 0;
    for (size_t i = from; i < v.size(); i++)
        s += static_cast<double>(v[i]) * v[i];
    return std::sqrt(s / static_cast<double>(v.size() - from));
}

// Above 1568 Hz the bar is held at 1568: it rings as that note, and a
// frequency that keeps moving above the limit leaves it ringing, instead
// of re-tuning and clearing the resonators every period.
TEST(BowedBarOrchestra, FrequenciesAboveTheLimitRingAsTheHeldNote)
{
    // `kf`: the frequency argument, after any lines that make it.
    auto render = [](const std::string &kf) {
        // Without a newline rfind gives npos, and adding 1 wraps to 0, so the whole string is the
        // argument. With one, the lines up to it go ahead of the opcode and only the last piece,
        // kf, becomes the argument.
        const size_t cut = kf.rfind('\n') + 1;
        // kr is left out here: 44100 / 32 is 1378.125, and header() would write the truncated
        // 1378.
        const std::string orc = "sr = 44100\nksmps = 32\nnchnls = 1\n0dbfs = 1\ninstr 1\n" +
                                kf.substr(0, cut) + "a1 wgbowedbar 0.5, " + kf.substr(cut) +
                                ", 0.5, 3, 0.99\nout a1\nendin\n";
        return std::make_unique<Render>(orc, score("i 1 0 0.6\n").c_str());
    };
    // Skips about 93 ms, so the start of the note does not weigh on the pitch and level measured
    // after it.
    const size_t from = 4096;
    auto held = render("1568");
    ASSERT_EQ(0, held->compileResult) << held->messages;
    // 0.6 s is 26460 samples, enough for the 4096 skipped and the 16384 analysed.
    ASSERT_GT(held->samples.size(), from + 16384);
    const double heldHz = strongest_hz(held->samples, from, 14, 44100);
    const double heldRms = rms(held->samples, from);
    // heldRms is a divisor below, and a silent reference would make the ratio meaningless.
    ASSERT_GT(heldRms, 1e-4);
    // Three fixed frequencies and one that moves from 2000 to 3000 in every control period, all
    // above the limit.
    for (const char *kf : {"1569", "2000", "3000", "kf line 2000, p3, 3000\nkf"}) {
        auto r = render(kf);
        ASSERT_GT(r->samples.size(), from + 16384) << kf;
        EXPECT_NEAR(heldHz, strongest_hz(r->samples, from, 14, 44100), 0.03 * heldHz) << kf;
        // Only the level is compared, within a factor of two either way. Resonators cleared every
        // period could not build up and would end far below the held note.
        const double ratio = rms(r->samples, from) / heldRms;
        EXPECT_LT(ratio, 2.0) << kf;
        EXPECT_GT(ratio, 0.5) << kf;
        EXPECT_EQ(std::string::npos, r->messages.find("DLineN")) << kf;
    }
}

// NaN reaching a read position (scan rate, hardness, string frequency) reads
// the first point instead of converting NaN to an index.
TEST(ModelOrchestra, NonFiniteReadPositionsStayOnTheTable)
{
    // sqrt(-1) is how a NaN gets into the orchestra. finite is false where the NaN may also reach
    // the sound itself, so there the test only asks that the note runs without an error and
    // produces samples.
    struct Case {
        const char *line;
        bool finite;
    } cases[] = {
        {"a1 barmodel 1, 1, 32, 0.001, sqrt(-1), 1, 0.3, 500, 0.1", false},
        {"a1 prepiano 60, 3, 10, 100, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.3, 20, sqrt(-1), 0.1", false},
        {"a1 marimba 0.5, 220, sqrt(-1), 0.5, 1, 0, 0, 1, 0.1", false},
        {"a1 scantable 0.5, sqrt(-1), 3, 4, 5, 5, 6", true},
    };
    // The negative generator number turns off rescaling, so the constant 0.1 in table 4 stays 0.1
    // instead of being normalised to 1.
    const std::string tables = kTables + "f 3 0 16 -7 1 16 1\nf 4 0 16 -7 0.1 16 0.1\nf 5 0 16 -7 1 16 1\n"
                                         "f 6 0 16 -7 0 16 0\n";
    for (const Case &c : cases) {
        Render r(instrument(8000, std::string(c.line) + "\nout a1\n"), score("i 1 0 0.05\n", tables).c_str());
        ASSERT_EQ(0, r.compileResult) << c.line;
        EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << c.line << r.messages;
        EXPECT_FALSE(r.samples.empty()) << c.line;
        if (c.finite)
            EXPECT_TRUE(all_finite(r.samples)) << c.line;
    }
}

TEST(ModelOrchestra, ZeroAndNonFiniteFrequenciesNeverHang)
{
    // Zero or 1e-30 as a frequency would make a period infinite or enormous, and 1e30 as a count
    // would make a loop endless if it were used directly.
    const char *lines[] = {
        "a1 wgclar 0.5, 0, 0, 0.1, 0.1, 0, 5, 0.1, 1, 100",
        "a1 wgflute 0.5, 0, 0.32, 0.1, 0.1, 0, 5, 0.05, 1, 100",
        "a1 wgbow 0.5, 0, 3, 0.127, 5, 0.01, 1, 100",
        "a1 wgbrass 0.5, 0, 0.4, 0.1, 5, 0.01, 1, 100",
        "a1 mandol 0.5, 0, 0.4, 0.99, 0.99, 2, 1, 100",
        "a1 voice 0.5, 0, 3, 1, 5, 0.01, 1, 1",
        "a1 moog 0.5, 0, 0.8, 0.001, 5, 0.01, 1, 1, 1",
        "a1 shaker 0.5, 0, 8, 0.999, 10",
        "a1 shaker 0.5, 1000, -4, 0.999, 1e30",
        "a1 marimba 0.5, 0, 0.5, 0.5, 1, 0, 0, 1, 0.1, 1e30, 1e30",
        "a1 wgbowedbar 0.5, 1e-30, 0.5, 3, 0.99",
    };
    for (const char *line : lines) {
        // There is no time limit in the test itself, so a hang shows up as a run that does not
        // finish on this line.
        Render r(instrument(8000, std::string(line) + "\nout a1\n"), score("i 1 0 0.1\n").c_str());
        ASSERT_EQ(0, r.compileResult) << line;
        EXPECT_TRUE(all_finite(r.samples)) << line;
    }
}

}  // namespace
