// Option decoding: flags and long options against the options record,
// "-+" configuration variables, usage errors and the usage texts.
#include "engine/core/options.h"
#include "engine/core/cfgvar.h"
#include "engine/core/engine.h"
#include "engine/core/environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One message as the callback received it. The attribute is kept beside the text so that error
// lines can be told from ordinary output.
struct Line {
    int attr;
    std::string text;
};

// Gives a test its own engine, whose messages are recorded in lines. Tests decode arguments and
// then look at the engine fields, the whole output or just the error messages.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        q = quarelCreate(nullptr);
        ASSERT_NE(q, nullptr);
        // The callback finds the fixture through the host data, so this pointer must be set before
        // the first message is sent.
        q->hostData = this;
        quarelSetMessageCallback(q, collect);
        // Selects the pass being decoded. In pass 0 file names are accepted, in pass 1 they are
        // ignored, and in pass 2, the .quarelrc file, they are an error.
        q->optionSource = 0;
        // Starts at 1 so that an option which turns peaks off shows up as a change to 0.
        q->peakChunks = 1;
    }
    void TearDown() override { quarelDestroy(q); }

    static void collect(QUAREL *e, int attr, const char *format, va_list args)
    {
        // Formatted text beyond 4095 characters is cut here, so longer single messages cannot be
        // compared in full.
        char buf[4096];
        std::vsnprintf(buf, sizeof buf, format, args);
        static_cast<OptionsTest *>(e->hostData)->lines.push_back({attr, buf});
    }

    // Decodes the arguments after a program name, as an API entry would.
    int decode(std::initializer_list<const char *> args)
    {
        // The strings are copied because argdecode takes writable arguments. The pointers are
        // collected in a second loop: adding another string could move those stored before it and
        // leave their pointers dangling.
        std::vector<std::string> store{"quarel"};
        for (const char *a : args)
            store.emplace_back(a);
        std::vector<char *> argv;
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        // The count leaves out the program name, so a single argument gives 1 although argv holds
        // "quarel" in front of it.
        int n = static_cast<int>(args.size());
        // The guard gives a fatal error a place to return to, and the call then yields -1.
        // Otherwise the decoder's own result comes back, 1 for normal arguments.
        return quarel::apiGuard(q, [&] { return argdecode(q, n, argv.data()); });
    }

    std::string output() const
    {
        std::string all;
        for (const Line &l : lines)
            all += l.text;
        return all;
    }
    // Joins the messages whose type bits mark them as errors. Usage text is printed without that
    // type, so the error can be compared exactly even when the usage was printed first.
    std::string errors() const
    {
        std::string all;
        for (const Line &l : lines)
            if ((l.attr & QLMSG_TYPE_MASK) == QLMSG_ERROR)
                all += l.text;
        return all;
    }
    bool usage_printed() const { return output().find("Legal flags are:\n") != std::string::npos; }

    EngineOptions &o() { return q->engineOptions; }

    QUAREL *q = nullptr;
    std::vector<Line> lines;
};

// Arguments together with a function that checks the fields they should have set. The engine is
// passed in because some settings live there and not in the options record.
struct Case {
    std::vector<const char *> args;
    std::function<void(QUAREL *, EngineOptions &)> check;
};

}  // namespace

// Decodes each case on a fresh engine and checks the fields it sets.
class OptionTable : public OptionsTest {
protected:
    void check_cases(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            std::string label;
            for (const char *a : c.args)
                label += std::string(a) + " ";
            // The fixture's SetUp has already created an engine, so the old one is destroyed
            // before a new one is made. Otherwise settings of one case would leak into the next.
            TearDown();
            // Cleared after the old engine is gone, so that nothing it may print while closing
            // counts towards the next case.
            lines.clear();
            SetUp();
            std::vector<std::string> store{"quarel"};
            for (const char *a : c.args)
                store.emplace_back(a);
            std::vector<char *> argv;
            for (auto &s : store)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            int n = static_cast<int>(c.args.size());
            int rc = quarel::apiGuard(q, [&] { return argdecode(q, n, argv.data()); });
            // A result of 1 means decoding reached the end of the arguments. The label lists the
            // arguments, since the cases share this one line.
            EXPECT_EQ(rc, 1) << label << output();
            c.check(q, o());
        }
    }
};

TEST_F(OptionTable, SingleLetterFlags)
{
    std::vector<Case> cases = {
        {{"-dm7b256"}, [](QUAREL *, EngineOptions &o) {
             // Flags may share one argument. Here d takes no value, m reads digits up to the b,
             // and b reads 256, which goes into both the output and the input buffer size.
             EXPECT_EQ(o.displays, 0);
             EXPECT_EQ(o.messageLevel, 7);
             EXPECT_EQ(o.outputBufferSize, 256);
             EXPECT_EQ(o.inputBufferSize, 256);
         }},
        {{"-m7d"}, [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.messageLevel, 7);
             EXPECT_EQ(o.displays, 0);
         }},
        {{"-r", "44100", "-k", "4410"}, [](QUAREL *, EngineOptions &o) {
             // A value may also stand in the next argument, which is then used up and not taken
             // for a file name.
             EXPECT_EQ(o.srOverride, 44100.0f);
             EXPECT_EQ(o.krOverride, 4410.0f);
         }},
        // -r takes the rest of its argument: the d is not a flag.
        {{"-r44100d", "-k4410.5"}, [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.srOverride, 44100.0f);
             EXPECT_EQ(o.krOverride, 4410.5f);
             EXPECT_EQ(o.displays, 1);
         }},
        {{"-b", "512", "-B1024", "-j4"}, [](QUAREL *, EngineOptions &o) {
             // The small b sets the two software buffers, the capital B just the hardware buffer,
             // so 1024 leaves the 512 untouched.
             EXPECT_EQ(o.outputBufferSize, 512);
             EXPECT_EQ(o.inputBufferSize, 512);
             EXPECT_EQ(o.hardwareBufferSize, 1024);
             EXPECT_EQ(o.numThreads, 4);
         }},
        // The most threads a run may ask for.
        {{"-j256"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.numThreads, 256); }},
        {{"-o", "stdout"}, [](QUAREL *q, EngineOptions &o) {
             EXPECT_STREQ(o.outputName, "stdout");
             EXPECT_EQ(q->stdoutUse, 1);
             EXPECT_EQ(o.soundOutput, 1);
         }},
        {{"-n", "-oout.wav"}, [](QUAREL *q, EngineOptions &o) {
             // Naming an output switches sound back on after -n had turned it off, so the order of
             // the two flags matters.
             EXPECT_STREQ(o.outputName, "out.wav");
             EXPECT_EQ(q->stdoutUse, 0);
             EXPECT_EQ(o.soundOutput, 1);
         }},
        {{"-i", "stdin", "-Lstdin", "-F", "stdin", "-Mstdin"}, [](QUAREL *q, EngineOptions &o) {
             // Each input that reads standard input owns one bit: 1 for -i, 2 for -L, 4 for -F and
             // 8 for -M. Together they give 15.
             EXPECT_EQ(q->stdinUse, 1 | 2 | 4 | 8);
             EXPECT_EQ(o.soundInput, 1);
             EXPECT_EQ(o.lineEvents, 1);
             EXPECT_EQ(o.midiFileInput, 1);
             EXPECT_EQ(o.midiDeviceInput, 1);
         }},
        // A later name that is not stdin clears the bit again.
        {{"-Fstdin", "-Ffile.mid", "-Ldev", "-Mhw:1", "-Qout", "-iin.wav"},
         [](QUAREL *q, EngineOptions &o) {
             // -F first sets bit 4 and then, given a real file name, clears it. The other inputs
             // name no stdin either, so the mask ends at 0.
             EXPECT_EQ(q->stdinUse, 0);
             EXPECT_STREQ(o.midiFileName, "file.mid");
             EXPECT_STREQ(o.lineEventsDevice, "dev");
             EXPECT_STREQ(o.midiDevice, "hw:1");
             EXPECT_STREQ(o.midiOutDevice, "out");
             EXPECT_STREQ(o.inputName, "in.wav");
         }},
        {{"-t0"}, [](QUAREL *q, EngineOptions &o) {
             // A tempo of 0 is a special case of the short flag: it asks for the sorted score to
             // be kept and does not switch to beat mode.
             EXPECT_EQ(q->keepSortedScore, 1);
             EXPECT_EQ(o.beatMode, 0);
         }},
        {{"-t", "120"}, [](QUAREL *q, EngineOptions &o) {
             EXPECT_EQ(q->keepSortedScore, 0);
             EXPECT_EQ(o.beatMode, 1);
             EXPECT_EQ(o.commandTempo, 120);
         }},
        {{"-Z"}, [](QUAREL *q, EngineOptions &) { EXPECT_EQ(q->ditherMode, 1); }},
        {{"-Z2d"}, [](QUAREL *q, EngineOptions &o) {
             // The digit after Z picks the dither mode and is used up; decoding goes on with d as
             // the next flag of the same argument.
             EXPECT_EQ(q->ditherMode, 2);
             EXPECT_EQ(o.displays, 0);
         }},
        {{"-H"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.heartbeat, 1); }},
        {{"-H3"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.heartbeat, 3); }},
        {{"-A"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.fileType, 2); }},
        {{"-J"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.fileType, 10); }},
        {{"-h"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.fileType, 4); }},
        {{"-AW"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.fileType, 1); }},
        {{"-I"}, [](QUAREL *q, EngineOptions &o) {
             // Running the init pass alone also switches sound output off, so this flag changes
             // two fields.
             EXPECT_EQ(q->initOnly, 1);
             EXPECT_EQ(o.soundOutput, 0);
         }},
        {{"-K", "-xextract.txt"}, [](QUAREL *q, EngineOptions &) {
             EXPECT_EQ(q->peakChunks, 0);
             EXPECT_STREQ(q->extractFileName, "extract.txt");
         }},
        {{"-vCDGgNRT", "-Olog.txt"}, [](QUAREL *, EngineOptions &o) {
             // The letters without values can be strung together, one field per letter. The group
             // has eight letters and the eight checks follow their order.
             EXPECT_EQ(o.debug, 1);
             EXPECT_EQ(o.useQlscore, 1);
             EXPECT_EQ(o.deferGen01, 1);
             EXPECT_EQ(o.postscriptGraphs, 1);
             EXPECT_EQ(o.asciiGraphs, 1);
             EXPECT_EQ(o.ringBell, 1);
             EXPECT_EQ(o.rewriteHeader, 1);
             EXPECT_EQ(o.terminateOnMidiEnd, 1);
         }},
        // A lone "-" does nothing.
        {{"-"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.displays, 1); }},
    };
    check_cases(cases);
}

TEST_F(OptionTable, SampleFormatLetters)
{
    const std::pair<const char *, int> letters[] = {
        {"-c", 1}, {"-s", 2}, {"-3", 3}, {"-l", 4}, {"-8", 5}, {"-f", 6}, {"-u", 16}, {"-a", 17},
    };
    for (const auto &[flag, code] : letters) {
        // These cases share one engine, which works because each letter overwrites the format code
        // left by the one before.
        EXPECT_EQ(decode({flag}), 1) << flag;
        EXPECT_EQ(o().sampleFormat, code) << flag;
    }
    // Letters that only the long options reach.
    const std::pair<char, int> more[] = {{'e', 6}, {'d', 7}, {'v', 96}};
    for (const auto &[letter, code] : more) {
        // Called directly because the same letters mean something else as short flags: -d turns
        // displays off, -v sets debug and -e is unknown.
        set_output_format(&o(), letter);
        EXPECT_EQ(o().sampleFormat, code) << letter;
    }
    set_output_format(&o(), 'x');
    // An unknown letter leaves the code as it was, here the 96 set by the last letter of the loop.
    EXPECT_EQ(o().sampleFormat, 96);
}

TEST_F(OptionTable, LongOptions)
{
    std::vector<Case> cases = {
        {{"--format=wav:float"}, [](QUAREL *, EngineOptions &o) {
             // The parts between colons are looked up one by one and may name a file type or a
             // sample format. A part that is absent leaves its field alone, as the ogg and 24bit
             // cases show.
             EXPECT_EQ(o.fileType, 1);
             EXPECT_EQ(o.sampleFormat, 6);
         }},
        {{"--format=ogg"}, [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.fileType, 32);
             EXPECT_EQ(o.sampleFormat, 0);
         }},
        {{"--ogg"}, [](QUAREL *, EngineOptions &o) {
             // Unlike --format=ogg, the short spelling --ogg also sets the sample format, to 96.
             EXPECT_EQ(o.fileType, 32);
             EXPECT_EQ(o.sampleFormat, 96);
         }},
        {{"--format=24bit"}, [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.fileType, 0);
             EXPECT_EQ(o.sampleFormat, 3);
         }},
        {{"--format=aiff:ulaw"}, [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.fileType, 2);
             EXPECT_EQ(o.sampleFormat, 16);
         }},
        {{"--format=rf64", "--au"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.fileType, 3); }},
        {{"--wave", "--ircam"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.fileType, 10); }},
        {{"--aiff", "--noheader"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.fileType, 4); }},
        {{"--heartbeat="}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.heartbeat, 1); }},
        {{"--heartbeat=2"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.heartbeat, 2); }},
        {{"-m0", "--m-colors=1"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.messageLevel, 96); }},
        {{"-m0", "--m-colours=1"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.messageLevel, 96); }},
        {{"-m255", "--m-colours=0"}, [](QUAREL *, EngineOptions &o) {
             // The colour option covers two bits, 32 and 64, and clears just those: 255 becomes
             // 159.
             EXPECT_EQ(o.messageLevel, 255 & ~96);
         }},
        {{"-m0", "--m-benchmarks=1"}, [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.messageLevel, 128);
         }},
        {{"-m0", "--m-amps=1", "--m-range=1", "--m-warnings=1", "--m-raw=1", "--m-dB=1"},
         [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.messageLevel, 1 | 2 | 4 | 32 | 64); }},
        // A value that is not a number leaves the bits alone.
        {{"-m0", "--m-amps=x"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.messageLevel, 0); }},
        {{"--messageolevel=207"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.messageLevel, 135); }},
        {{"-m3", "--messageolevel=9"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.messageLevel, 3); }},
        {{"--messagelevel=6"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.messageLevel, 6); }},
        // Unlike -t0, --tempo=0 means beats at tempo 0 and keeps no sorted score.
        {{"--tempo=0"}, [](QUAREL *q, EngineOptions &o) {
             // The tempo is stored and beat mode switched on even for 0, because the long option
             // lacks the special case of -t0.
             EXPECT_EQ(o.beatMode, 1);
             EXPECT_EQ(o.commandTempo, 0);
             EXPECT_EQ(q->keepSortedScore, 0);
         }},
        {{"--iobufsamps=128", "--hardwarebufsamps=2048"}, [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.outputBufferSize, 128);
             EXPECT_EQ(o.inputBufferSize, 128);
             EXPECT_EQ(o.hardwareBufferSize, 2048);
         }},
        {{"--input=stdin", "--output=stdout", "--midifile=stdin"}, [](QUAREL *q, EngineOptions &o) {
             // The long options maintain the same standard input bits as the short flags: 1 for
             // the sound input and 4 for the MIDI file.
             EXPECT_EQ(q->stdinUse, 1 | 4);
             EXPECT_EQ(q->stdoutUse, 1);
             EXPECT_EQ(o.soundInput, 1);
             EXPECT_EQ(o.midiFileInput, 1);
         }},
        {{"--score-in=stdin", "--midi-device=hw", "--midioutfile=out.mid"},
         [](QUAREL *q, EngineOptions &o) {
             EXPECT_EQ(q->stdinUse, 2);
             EXPECT_STREQ(o.midiDevice, "hw");
             EXPECT_EQ(o.midiDeviceInput, 1);
             EXPECT_EQ(o.lineEvents, 1);
             EXPECT_STREQ(o.midiOutFileName, "out.mid");
         }},
        {{"--midi-key=4", "--midi-key-cps=5", "--midi-key-oct=6", "--midi-key-pch=7",
          "--midi-velocity=8", "--midi-velocity-amp=9"},
         [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.midiKey, 4);
             EXPECT_EQ(o.midiKeyCps, 5);
             EXPECT_EQ(o.midiKeyOct, 6);
             EXPECT_EQ(o.midiKeyPch, 7);
             EXPECT_EQ(o.midiVelocity, 8);
             EXPECT_EQ(o.midiVelocityAmp, 9);
         }},
        {{"--nodisplays", "--asciidisplay", "--postscriptdisplay", "--verbose", "--nosound"},
         [](QUAREL *, EngineOptions &o) {
             // --verbose sets the same debug field as -v, and --nosound has the same effect on
             // sound output as -n or -I.
             EXPECT_EQ(o.displays, 0);
             EXPECT_EQ(o.asciiGraphs, 1);
             EXPECT_EQ(o.postscriptGraphs, 1);
             EXPECT_EQ(o.debug, 1);
             EXPECT_EQ(o.soundOutput, 0);
         }},
        {{"-d", "--displays"}, [](QUAREL *, EngineOptions &o) { EXPECT_EQ(o.displays, 1); }},
        {{"--sample-rate=48000", "--control-rate=4800"}, [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.srOverride, 48000.0f);
             EXPECT_EQ(o.krOverride, 4800.0f);
         }},
        {{"--syntax-check-only", "--i-only"}, [](QUAREL *q, EngineOptions &o) {
             // --i-only clears the syntax check that the option before it had requested, so the
             // later of the two decides.
             EXPECT_EQ(o.syntaxCheckOnly, 0);
             EXPECT_EQ(q->initOnly, 1);
             EXPECT_EQ(o.soundOutput, 0);
         }},
        {{"--orc", "--qlscore", "--keep-sorted-score", "--defer-gen1", "--extract-score=x.xtr",
          "--nopeaks", "--rewrite", "--notify", "--terminate-on-midi", "--logfile=log"},
         [](QUAREL *q, EngineOptions &o) {
             EXPECT_EQ(q->orchestraOnly, 1);
             EXPECT_EQ(o.useQlscore, 1);
             EXPECT_EQ(q->keepSortedScore, 1);
             EXPECT_EQ(o.deferGen01, 1);
             EXPECT_STREQ(q->extractFileName, "x.xtr");
             EXPECT_EQ(q->peakChunks, 0);
             EXPECT_EQ(o.rewriteHeader, 1);
             EXPECT_EQ(o.ringBell, 1);
             EXPECT_EQ(o.terminateOnMidiEnd, 1);
         }},
        {{"--dither"}, [](QUAREL *q, EngineOptions &) { EXPECT_EQ(q->ditherMode, 1); }},
        {{"--dither-uniform"}, [](QUAREL *q, EngineOptions &) { EXPECT_EQ(q->ditherMode, 2); }},
        {{"--dither-uniform", "--dither-triangular"},
         [](QUAREL *q, EngineOptions &) { EXPECT_EQ(q->ditherMode, 1); }},
        {{"--old-parser", "--expression-opt", "--no-default-paths", "--qld-line-nums=0",
          "--num-threads=3", "--compute-weights"},
         [](QUAREL *, EngineOptions &o) {
             EXPECT_EQ(o.newParser, 0);
             EXPECT_EQ(o.expressionOpt, 1);
             EXPECT_EQ(o.noDefaultPaths, 1);
             EXPECT_EQ(o.documentLineNumbers, 0);
             EXPECT_EQ(o.numThreads, 3);
             EXPECT_EQ(o.calculateWeights, 1);
         }},
        {{"--old-parser", "--new-parser", "--expression-opt", "--no-expression-opt",
          "--no-default-paths", "--default-paths", "--qld-line-nums=0", "--qld-line-nums=7"},
         [](QUAREL *, EngineOptions &o) {
             // In each opposing pair the later option wins. The line number value is reduced to a
             // switch, so 7 is stored as 1.
             EXPECT_EQ(o.newParser, 1);
             EXPECT_EQ(o.expressionOpt, 0);
             EXPECT_EQ(o.noDefaultPaths, 0);
             EXPECT_EQ(o.documentLineNumbers, 1);
         }},
        {{"--weight-info=wi", "--weight-dump=wd", "--weights=w"}, [](QUAREL *q, EngineOptions &) {
             EXPECT_STREQ(q->weightInfoFile, "wi");
             EXPECT_STREQ(q->weightDumpFile, "wd");
             EXPECT_STREQ(q->weightsFile, "w");
         }},
        {{"--opcode-lib=a", "--opcode-lib=", "--opcode-lib=b"}, [](QUAREL *q, EngineOptions &) {
             // Each use appends a comma and its value to the list. The empty value still adds its
             // comma: "a" becomes "a," and then "a,,b".
             EXPECT_STREQ(q->commandLineLibraries, "a,,b");
         }},
        {{"--omacro:A=1", "--smacro:S=3", "--omacro:B=2"}, [](QUAREL *q, EngineOptions &) {
             // New macros go to the front of the list, so B, given last, comes first. The stored
             // text starts at the option name, without the two dashes. Score macros have a list of
             // their own, which is why S does not appear between the other two.
             ASSERT_NE(q->orchestraMacros, nullptr);
             EXPECT_STREQ(q->orchestraMacros->text, "omacro:B=2");
             ASSERT_NE(q->orchestraMacros->next, nullptr);
             EXPECT_STREQ(q->orchestraMacros->next->text, "omacro:A=1");
             EXPECT_EQ(q->orchestraMacros->next->next, nullptr);
             ASSERT_NE(q->scoreMacros, nullptr);
             EXPECT_STREQ(q->scoreMacros->text, "smacro:S=3");
         }},
        {{"--strset5=abc", "--strset2=x=y"}, [](QUAREL *q, EngineOptions &) {
             // The index is read from the option name and the value starts after the first equals
             // sign, so "x=y" keeps its own. Index 5 arrives before 2, so the table must reach 5
             // at once and keep that entry when 2 is filled in.
             ASSERT_GE(q->stringSetsMax, 5);
             EXPECT_STREQ(q->stringSets[5], "abc");
             EXPECT_STREQ(q->stringSets[2], "x=y");
         }},
        // A flag group can hand its tail to a long option.
        {{"-d-nosound"}, [](QUAREL *, EngineOptions &o) {
             // After d the rest of the argument is "-nosound", which together with the dash
             // already read is handled like --nosound.
             EXPECT_EQ(o.displays, 0);
             EXPECT_EQ(o.soundOutput, 0);
         }},
    };
    check_cases(cases);
}

TEST_F(OptionsTest, NamesPointIntoTheEnginesCopy)
{
    char out[] = "-ofirst.wav";
    char *argv[] = {const_cast<char *>("quarel"), out, nullptr};
    ASSERT_EQ(quarel::apiGuard(q, [&] { return argdecode(q, 1, argv); }), 1);
    // Both texts have 11 characters, so the copy exactly fills the array. If the options kept a
    // pointer to the caller's argument, the output name would now read "clobbered".
    std::strcpy(out, "-oclobbered");
    EXPECT_STREQ(o().outputName, "first.wav");
}

TEST_F(OptionsTest, FileNamesDependOnThePass)
{
    EXPECT_EQ(decode({"a.orc", "-d", "b.sco"}), 1);
    EXPECT_STREQ(q->orchestraName, "a.orc");
    EXPECT_STREQ(q->scoreName, "b.sco");

    // The command line again: names are ignored, even a third one.
    q->optionSource = 1;
    // In this pass the names have been taken already, so they are skipped without touching the
    // stored ones or being counted as too many.
    EXPECT_EQ(decode({"x.orc", "y.sco", "z"}), 1);
    EXPECT_STREQ(q->orchestraName, "a.orc");
    EXPECT_STREQ(q->scoreName, "b.sco");

    lines.clear();
    q->optionSource = 0;
    // Orchestra and score are still set from the first call, so even a single further name is one
    // too many.
    EXPECT_EQ(decode({"c"}), -1);
    EXPECT_NE(output().find("argc=1 Additional string \"c\"\n"), std::string::npos) << output();
    EXPECT_NE(errors().find("too many arguments"), std::string::npos);
    EXPECT_TRUE(usage_printed());

    lines.clear();
    q->optionSource = 2;
    EXPECT_EQ(decode({"-d", "a.orc"}), -1);
    // Names in the resource file are refused with a plain error, not a usage error, so no usage
    // text is printed.
    EXPECT_EQ(errors(), "error: orchestra and score name not allowed in .quarelrc\n");
    EXPECT_FALSE(usage_printed());
}

// Each error ends the call with -1; usage errors print the usage first.
TEST_F(OptionsTest, RejectedArguments)
{
    // Arguments that must be refused, the complete error text expected, and whether the usage text
    // has to appear as well.
    struct Err {
        std::vector<const char *> args;
        const char *message;
        bool usage;
    } cases[] = {
        {{"-o"}, "Quarel Command ERROR:\tno outfilename\n", true},
        {{"-o", "-d"}, "Quarel Command ERROR:\tno outfilename\n", true},
        {{"-o", "stdin"}, "Quarel Command ERROR:\t-o cannot be stdin\n", true},
        {{"--output=stdin"}, "Quarel Command ERROR:\t-o cannot be stdin\n", true},
        {{"-i", "stdout"}, "input cannot be stdout\n", false},
        {{"--input=stdout"}, "input cannot be stdout\n", false},
        {{"-t-5"}, "Quarel Command ERROR:\tillegal tempo\n", true},
        {{"-t"}, "Quarel Command ERROR:\tno tempo value\n", true},
        {{"-e"}, "Quarel Command ERROR:\tunknown flag -e\n", true},
        {{"-dq"}, "Quarel Command ERROR:\tunknown flag -q\n", true},
        {{"-b"}, "Quarel Command ERROR:\tno iobufsamps\n", true},
        {{"-B"}, "Quarel Command ERROR:\tno hardware bufsamps\n", true},
        {{"-j"}, "Quarel Command ERROR:\tno number of threads\n", true},
        {{"-j", "257"}, "Quarel Command ERROR:\ttoo many performance threads (257): at most 256\n",
         true},
        {{"-dj100000"},
         "Quarel Command ERROR:\ttoo many performance threads (100000): at most 256\n", true},
        {{"--num-threads=1000"},
         "Quarel Command ERROR:\ttoo many performance threads (1000): at most 256\n", true},
        {{"-m"}, "Quarel Command ERROR:\tno message level\n", true},
        {{"-k"}, "Quarel Command ERROR:\tno control rate\n", true},
        {{"-r"}, "Quarel Command ERROR:\tno sample rate\n", true},
        {{"-x"}, "Quarel Command ERROR:\tno xfilename\n", true},
        {{"-O"}, "Quarel Command ERROR:\tno log file\n", true},
        {{"-Q"}, "Quarel Command ERROR:\tno MIDI output device\n", true},
        {{"-F"}, "Quarel Command ERROR:\tno midifile name\n", true},
        {{"-L"}, "Quarel Command ERROR:\tno Linein score device_name\n", true},
        {{"-M"}, "Quarel Command ERROR:\tno midi device_name\n", true},
        {{"-U"}, "Quarel Command ERROR:\tno utility name\n", true},
        {{"-@"}, "Quarel Command ERROR:\tNo indirection file\n", true},
        {{"-@/nonexistent/opts"},
         "Quarel Command ERROR:\tCannot open indirection file /nonexistent/opts\n\n", true},
        {{"--format=mp3"}, "unknown output format: 'mp3'\n", false},
        {{"--heartbeat"}, "unknown long option: '--heartbeat'\n", false},
        {{"--sched"}, "unknown long option: '--sched'\n", false},
        {{"--opcode-omit=x"}, "unknown long option: '--opcode-omit=x'\n", false},
        {{"--iobufsamps="}, "Quarel Command ERROR:\tno iobufsamps\n", true},
        {{"--messagelevel="}, "Quarel Command ERROR:\tno message level\n", true},
        {{"--m-dB="}, "Quarel Command ERROR:\tno message dB\n", true},
        {{"--qld-line-nums="}, "Quarel Command ERROR:\tno value for --qld-line-nums\n", true},
        {{"--utility="}, "Quarel Command ERROR:\tno utility name\n", true},
        {{"--weights="}, "Quarel Command ERROR:\tno weights\n", true},
        {{"--strset=abc"}, "--strset: invalid format\n", false},
        {{"--strset"}, "--strset: invalid format\n", false},
    };
    for (const Err &c : cases) {
        TearDown();
        lines.clear();
        SetUp();
        std::vector<std::string> store{"quarel"};
        for (const char *a : c.args)
            store.emplace_back(a);
        std::vector<char *> argv;
        for (auto &s : store)
            argv.push_back(s.data());
        int n = static_cast<int>(c.args.size());
        EXPECT_EQ(quarel::apiGuard(q, [&] { return argdecode(q, n, argv.data()); }), -1)
            << c.args[0];
        // The joined error messages must equal the expected text exactly, so a second error
        // following the first would fail the test too.
        EXPECT_EQ(errors(), c.message) << c.args[0];
        EXPECT_EQ(usage_printed(), c.usage) << c.args[0];
    }
}

TEST_F(OptionsTest, OptionsBeforeAnErrorKeepTheirEffect)
{
    // The parts of the format are applied from left to right: wav sets the file type, mp3 ends
    // decoding, and float is not reached, so the sample format stays 0. The displays were turned
    // off by -d before that.
    EXPECT_EQ(decode({"-d", "--format=wav:mp3:float", "-W"}), -1);
    EXPECT_EQ(o().displays, 0);
    EXPECT_EQ(o().fileType, 1);
    EXPECT_EQ(o().sampleFormat, 0);
}

TEST_F(OptionsTest, EnvironmentSettings)
{
    // Prepares the engine's environment table, which the --env options below write to and
    // quarelGetEnv reads from.
    ASSERT_EQ(quarelInitEnv(q), 0);
    // The form with = sets the variable, the one with += extends it, so both values must be found
    // in the result. The separator between them is not checked.
    EXPECT_EQ(decode({"--env:QL_OPT_TEST=one", "--env:QL_OPT_TEST+=two"}), 1);
    const char *v = quarelGetEnv(q, "QL_OPT_TEST");
    ASSERT_NE(v, nullptr);
    EXPECT_NE(std::string(v).find("one"), std::string::npos) << v;
    EXPECT_NE(std::string(v).find("two"), std::string::npos) << v;

    EXPECT_EQ(decode({"--env:JUSTANAME"}), -1);
    EXPECT_NE(output().find("invalid format for --env"), std::string::npos) << output();
}

TEST_F(OptionsTest, NumericFlagWithoutNumberKeepsTheField)
{
    // A start value of 64 makes it visible that the field is left alone. Text that is not a number
    // is no error here, whereas -b with nothing behind it is.
    o().outputBufferSize = 64;
    EXPECT_EQ(decode({"-bxyz", "-d"}), 1);
    EXPECT_EQ(o().outputBufferSize, 64);
    EXPECT_EQ(o().displays, 0);
}

// "-+" arguments against a boolean, an integer and a string variable.
class CfgOptionTest : public OptionsTest {
protected:
    void SetUp() override
    {
        // The base fixture has to create the engine first, since the variables are registered with
        // it.
        OptionsTest::SetUp();
        ASSERT_EQ(quarelCreateConfigurationVariable(q, "b", &b, QUAREL_CFG_BOOLEAN, 0, nullptr,
                                                    nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(quarelCreateConfigurationVariable(q, "i", &i, QUAREL_CFG_INTEGER, 0, nullptr,
                                                    nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(quarelCreateConfigurationVariable(q, "s", s, QUAREL_CFG_STRING, 0, nullptr,
                                                    nullptr, nullptr, nullptr), 0);
    }
    // The engine writes straight into these members through the registered pointers, so they must
    // outlive it. TearDown destroys the engine before the fixture's members go away.
    int b = 0, i = 0;
    char s[256] = "";
};

TEST_F(CfgOptionTest, SettingVariables)
{
    // A bare name sets a boolean variable to 1, and the prefix "no-" sets it to 0. Other types
    // need the form with an equals sign.
    EXPECT_EQ(decode({"-+b"}), 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(decode({"-+no-b"}), 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(decode({"-+b=yes", "-+i=42"}), 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(i, 42);
    // Quote and escape marks left by the option-file reader are dropped.
    EXPECT_EQ(decode({"-+s=\x03hello \x18\"world\x03"}), 1);
    // Byte 3 marks where a quote stood and is removed. Byte 24 marks an escape: it is removed as
    // well, but the quote character after it stays in the value.
    EXPECT_STREQ(s, "hello \"world");
    EXPECT_EQ(output(), "");
}

TEST_F(CfgOptionTest, RejectedVariables)
{
    struct Bad {
        const char *arg;
        std::string message;
    } cases[] = {
        {"-+", " *** '-+' is not a valid Quarel command line option.\n"
               " *** Type 'quarel --help' for the list of available options.\n"},
        {"-+=", " *** '-+=' is not a valid Quarel command line option.\n"
                " *** Type 'quarel --help' for the list of available options.\n"},
        {"-+i", " *** type of option 'i' is not boolean\n"},
        {"-+no-i", " *** type of option 'no-i' is not boolean\n"},
        {"-+no-x", " *** 'no-x': invalid option name\n"},
        {"-+zzz", " *** 'zzz': invalid option name\n"},
        {"-+nosuch=1", std::string(" *** error setting option 'nosuch' to '1': ") +
                           quarelCfgErrorCodeToString(QUAREL_CFG_INVALID_NAME) + "\n"},
        {"-+b=maybe", std::string(" *** error setting option 'b' to 'maybe': ") +
                          quarelCfgErrorCodeToString(QUAREL_CFG_INVALID_BOOLEAN) + "\n"},
    };
    for (const Bad &c : cases) {
        lines.clear();
        // The engine is kept from case to case, so the recorded lines are cleared first and the
        // output holds just the message of this argument.
        EXPECT_EQ(decode({c.arg}), -1) << c.arg;
        EXPECT_EQ(output(), c.message) << c.arg;
    }
    EXPECT_EQ(b, 0);
    // The "-+" must open the argument.
    lines.clear();
    // Called directly, because argdecode would read this argument as the flag d and not pass it on
    // to the variable parser.
    EXPECT_EQ(parse_option_as_cfgvar(q, "-d+b"), -1);
    EXPECT_NE(output().find("'-d+b' is not a valid"), std::string::npos);
}

TEST_F(OptionsTest, ConfigurationListing)
{
    int plain = 0, ranged = 0, flag = 0;
    float f = 0;
    double d = 0;
    char str[256] = "";
    int lo = 1, hi = 64, maxLen = 256;
    float fmax = 2.5f;
    double dmin = -1.5;
    // Drops the variables the engine registered by itself, so the listing contains just the six
    // created here.
    quarelDeleteAllConfigurationVariables(q);
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "a_plain", &plain, QUAREL_CFG_INTEGER, 0,
                                                nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "b_ranged", &ranged, QUAREL_CFG_INTEGER,
                                                cfgPowerOfTwo, &lo, &hi, "short text",
                                                "long text"), 0);
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "c_flag", &flag, QUAREL_CFG_BOOLEAN, 0, nullptr,
                                                nullptr, "short only", nullptr), 0);
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "d_float", &f, QUAREL_CFG_MYFLT, 0, nullptr,
                                                &fmax, nullptr, nullptr), 0);
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "e_double", &d, QUAREL_CFG_DOUBLE, 0, &dmin,
                                                nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "f_string", str, QUAREL_CFG_STRING, 0, nullptr,
                                                &maxLen, nullptr, nullptr), 0);
    dump_cfg_variables(q);
    // Limits are printed only where a pointer was given, so d_float shows a maximum alone and
    // e_double a minimum alone. The long description is preferred, with the short one used when
    // there is no long one. The string limit of 256 bytes includes the terminating zero, hence 255
    // characters.
    EXPECT_EQ(output(),
              "\n"
              "-+a_plain=<integer>\n"
              "-+b_ranged=<integer>, min: 1, max: 64, must be power of two\n"
              "\tlong text\n"
              "-+c_flag=<boolean>\n"
              "\tshort only\n"
              "-+d_float=<float>, max: 2.5\n"
              "-+e_double=<float>, min: -1.5\n"
              "-+f_string=<string> (max. length = 255 characters)\n");

    lines.clear();
    quarelDeleteAllConfigurationVariables(q);
    dump_cfg_variables(q);
    // Without variables nothing is printed at all, not even the blank line that opens the listing.
    EXPECT_EQ(output(), "");
}

TEST_F(OptionsTest, ShortUsage)
{
    // The last usage line shows the message level in force, so a value other than the usual 135
    // proves that it is read from the options.
    o().messageLevel = 7;
    print_short_usage(q);
    // The count and the indexes rely on the usage being sent one message per line: 47 lines, from
    // index 0 to 46.
    ASSERT_EQ(lines.size(), 47u);
    EXPECT_EQ(lines.front().text, "--help\tprint long usage options\n");
    EXPECT_EQ(lines[3].text, "-j N\tuse N processes (at most 256)\n");
    EXPECT_EQ(lines[25].text, "-m N\ttty message level. Sum of:\n");
    EXPECT_EQ(lines[45].text, "-Z\tDither output\n");
    EXPECT_EQ(lines.back().text, "flag defaults: quarel -s -otest -b256 -B1024 -m7\n");
}

TEST_F(OptionsTest, HelpPrintsEverythingAndReturns256)
{
    int v = 0;
    // Leaves only_var as the sole variable, so the place of the variable listing within the help
    // text is known.
    quarelDeleteAllConfigurationVariables(q);
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "only_var", &v, QUAREL_CFG_BOOLEAN, 0, nullptr,
                                                nullptr, nullptr, nullptr), 0);
    // Help ends decoding with 256, which a caller can tell apart from 1 for normal arguments and
    // from the negative error results.
    EXPECT_EQ(decode({"--help"}), 256);
    std::string out = output();
    std::vector<std::string> inOrder = {
        "Usage:\tquarel [-flags] orchfile scorefile\nLegal flags are:\nLong format:\n\n"
        "--format={wav,aiff,au,raw,paf,svx,nist,voc,ircam,w64,mat4,mat5\n",
        "--m-warnings=[01]\tMesage on warnings\n",
        "--num-threads=N\tUse N performance threads (at most 256)\n",
        "--old-parser\t\tUse old parser\n \n--help\t\t\tLong help\n\n-+only_var=<boolean>\n",
        "\nShort form:\n--help\tprint long usage options\n",
        "-Z\tDither output\nflag defaults: quarel -s -otest -b256 -B1024 -m135\n",
    };
    size_t at = 0;
    for (const std::string &part : inOrder) {
        // Each search starts where the last match ended, so the parts must appear in this order
        // and cannot overlap. The check after the loop demands that the last part also ends the
        // output.
        size_t found = out.find(part, at);
        ASSERT_NE(found, std::string::npos) << part;
        at = found + part.size();
    }
    EXPECT_EQ(at, out.size());
    EXPECT_EQ(errors(), "");
}

TEST_F(OptionsTest, UsageErrorPrintsUsageThenTheError)
{
    EXPECT_EQ(decode({"-e"}), -1);
    ASSERT_GE(lines.size(), 50u);
    EXPECT_EQ(lines[0].text, "Usage:\tquarel [-flags] orchfile scorefile\n");
    EXPECT_EQ(lines[1].text, "Legal flags are:\n");
    EXPECT_EQ(lines[2].text, "--help\tprint long usage options\n");
    // Two heading lines come before the 47 lines of the short usage, which puts the defaults at
    // index 2 + 46 = 48 and the error at 49.
    EXPECT_EQ(lines[48].text, "flag defaults: quarel -s -otest -b256 -B1024 -m135\n");
    std::string tail;
    // The error may arrive as several messages, so they are joined before comparing, and each one
    // has to carry the error type.
    for (size_t k = 49; k < lines.size(); k++) {
        EXPECT_EQ(lines[k].attr & QLMSG_TYPE_MASK, QLMSG_ERROR);
        tail += lines[k].text;
    }
    EXPECT_EQ(tail, "Quarel Command ERROR:\tunknown flag -e\n");
}

// Without an API entry to leave, errors stop decoding and report 0.
TEST_F(OptionsTest, WithoutAnApiEntryErrorsReturnZero)
{
    char a0[] = "quarel", a1[] = "-e", a2[] = "-d";
    char *argv[] = {a0, a1, a2, nullptr};
    // Called without the guard, so there is nothing to jump back to and the error is returned as
    // 0. Displays stay at 1, which shows that the -d after the bad flag was not read.
    EXPECT_EQ(argdecode(q, 2, argv), 0);
    EXPECT_EQ(o().displays, 1);
}

namespace {

// Keeps copies of the arguments a utility received, because the strings behind argv are gone once
// decode returns.
struct UtilityCall {
    int argc = 0;
    std::vector<std::string> argv;
};
UtilityCall lastUtilityCall;

int record_utility(QUAREL *, int argc, char **argv)
{
    lastUtilityCall.argc = argc;
    lastUtilityCall.argv.assign(argv, argv + argc);
    // Success is 0 for a utility; the decoder reports it as 256 so that it still reads as "stop
    // here" and not as 0.
    return 0;
}

int failing_utility(QUAREL *, int, char **) { return 2; }

}  // namespace

// A utility ends the call with its own result; 0 arrives as 256.
TEST_F(OptionsTest, UtilitiesEndTheCall)
{
    ASSERT_EQ(quarelAddUtility(q, "rec", record_utility), 0);
    ASSERT_EQ(quarelAddUtility(q, "fail", failing_utility), 0);

    // The utility gets the arguments from its own name onwards, with the name as argument 0. The
    // -d before it is not passed on.
    EXPECT_EQ(decode({"-d", "-U", "rec", "in.wav", "out.wav"}), 256);
    EXPECT_EQ(lastUtilityCall.argc, 3);
    EXPECT_EQ(lastUtilityCall.argv, (std::vector<std::string>{"rec", "in.wav", "out.wav"}));

    EXPECT_EQ(decode({"--utility=rec", "x"}), 256);
    // With the long form the whole option takes the place of the name, since it is a single
    // argument.
    EXPECT_EQ(lastUtilityCall.argv, (std::vector<std::string>{"--utility=rec", "x"}));

    // A utility result of 2 comes back negated as -2, while a utility that does not exist gives
    // the ordinary error result -1.
    EXPECT_EQ(decode({"-Ufail"}), -2);
    EXPECT_EQ(decode({"-U", "nosuch"}), -1);
}

TEST_F(OptionsTest, OpcodeListingEndsTheCall)
{
    // The -e behind the listing option would give -1 if it were read, so the 256 shows that
    // decoding stopped before it.
    for (const char *arg : {"-z", "-z1", "--list-opcodes", "--list-opcodes3"})
        EXPECT_EQ(decode({arg, "-e"}), 256) << arg;
}

// Adds a temporary directory for option files. Files made through write are remembered and removed
// at the end of the test, together with the directory.
class IndirectionTest : public OptionsTest {
protected:
    void SetUp() override
    {
        OptionsTest::SetUp();
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ql_opts_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // The files have to go first, because rmdir refuses a directory that is not empty.
        for (const std::string &f : files)
            std::remove(f.c_str());
        rmdir(dir.c_str());
        OptionsTest::TearDown();
    }
    std::string write(const char *name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(IndirectionTest, FileIsDecodedInTheCurrentPass)
{
    std::string path = write("opts", "-d\n-W first.orc second.sco\n");
    std::string arg = "-@" + path;
    // The file is decoded at the point where -@ stands, and the rest of the command line follows.
    // So -W in the file sets type 1 and the later -A changes it to 2. File names are allowed in
    // the file because the pass is still 0.
    EXPECT_EQ(decode({arg.c_str(), "-A"}), 1) << output();
    EXPECT_EQ(o().displays, 0);
    EXPECT_EQ(o().fileType, 2);
    EXPECT_STREQ(q->orchestraName, "first.orc");
    EXPECT_STREQ(q->scoreName, "second.sco");
    // The list of files being read must be empty again, or a later -@ with the same path would be
    // refused as a loop.
    EXPECT_EQ(q->openFileList, nullptr);
}

TEST_F(IndirectionTest, SortedScoreFlagSurvivesAnOptionFileOfTheSamePass)
{
    std::string path = write("opts", "-d\n");
    std::string arg = "-@" + path;
    // Reading the file decodes its lines in the middle of the pass. The flag set before it must
    // not be reset there, as happens at the start of the next pass below.
    EXPECT_EQ(decode({"-t0", arg.c_str()}), 1) << output();
    EXPECT_EQ(q->keepSortedScore, 1);
    // The next pass starts without it.
    EXPECT_EQ(decode({"-d"}), 1);
    EXPECT_EQ(q->keepSortedScore, 0);
}

TEST_F(IndirectionTest, FileThatNamesItselfIsRefused)
{
    std::string a = dir + "/a", b = dir + "/b";
    write("a", "-d -@" + b + "\n");
    write("b", "-W -@" + a + "\n");
    std::string arg = "-@" + a;
    // File a applies -d and opens b, which applies -W and names a again. As a is still open, that
    // is refused and the whole call fails, but the two flags read on the way keep their effect.
    EXPECT_EQ(decode({arg.c_str()}), -1);
    EXPECT_NE(errors().find("is already being read"), std::string::npos) << output();
    EXPECT_EQ(o().displays, 0);
    EXPECT_EQ(o().fileType, 1);
    // The error leaves two nested files at once, so this checks that both entries were taken off
    // the list on the way out.
    EXPECT_EQ(q->openFileList, nullptr);
}

TEST_F(IndirectionTest, QuotedValueReachesTheVariableWithoutQuotes)
{
    char s[64] = "";
    ASSERT_EQ(quarelCreateConfigurationVariable(q, "title", s, QUAREL_CFG_STRING, 0, nullptr,
                                                nullptr, nullptr, nullptr), 0);
    std::string path = write("opts", "-+title=\"two words\"\n");
    std::string arg = "-@" + path;
    // Covers the whole path: the file reader turns the quotes inside the word into marks, keeping
    // the blank from splitting it, and the variable parser then removes the marks.
    EXPECT_EQ(decode({arg.c_str()}), 1) << output();
    EXPECT_STREQ(s, "two words");
}
