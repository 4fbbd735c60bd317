// The program as users run it: unified documents, syntax checks, located
// compile errors, usage, refused options, and scores whose tempo decides
// when notes sound.
#include "e2e_support.h"

#include <algorithm>
#include <cmath>

namespace {

using e2e::Engine;
using e2e::RunResult;
using e2e::runHost;
using e2e::TempDir;

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

const char *kConstantOrc =
    "sr = 1000\nksmps = 10\nnchnls = 1\n0dbfs = 1\n"
    "instr 1\n  a1 = p4\n  out a1\nendin\n";

// A document with options, orchestra and score renders what its options
// say; the command line still overrides the document.
TEST(UnifiedDocument, RendersWithItsOwnOptions)
{
    TempDir dir;
    e2e::writeFile(dir.file("piece.qld"),
                   std::string("<QuarelSynthesizer>\n<QlOptions>\n-d -W -f -o fromdoc.wav\n</QlOptions>\n"
                               "<QlInstruments>\n") +
                       kConstantOrc +
                       "</QlInstruments>\n<QlScore>\ni 1 0 0.5 0.25\ni 1 0.5 0.25 -0.5\ne\n</QlScore>\n"
                       "</QuarelSynthesizer>\n");
    RunResult r = runHost({"piece.qld"}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "UnifiedQLD: piece.qld")) << r.err;
    e2e::Sound s = e2e::readSound(dir.file("fromdoc.wav"));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_EQ(s.info.frames, 750);
    EXPECT_EQ(s.at(0), 0.25);
    EXPECT_EQ(s.at(499), 0.25);
    EXPECT_EQ(s.at(500), -0.5);
    EXPECT_EQ(s.at(749), -0.5);

    RunResult again = runHost({"-o", "override.wav", "piece.qld"}, dir);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(e2e::fileExists(dir.file("override.wav")));
}

std::string base64(const std::string &bytes)
{
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += alphabet[(v >> k) & 63];
        if (out.size() % 77 == 76)
            out += '\n';
    }
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= uint8_t(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A sound file embedded in the document is decoded, read as audio input,
// and removed with the other temporary files; an embedded name that could
// leave the temporary directory is refused.
TEST(UnifiedDocument, EmbeddedFileFeedsInputAndIsRemoved)
{
    TempDir dir;
    std::vector<float> in(200);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<float>((static_cast<int>(i) * 37 % 8000 - 4000) / 32768.0);
    ASSERT_TRUE(e2e::writeSound(dir.file("src.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000, 1, in));
    auto document = [&](const std::string &name) {
        return "<QuarelSynthesizer>\n<QlOptions>\n-d -W -s -i embedded.wav -o out.wav\n</QlOptions>\n"
               "<QlInstruments>\nsr = 1000\nksmps = 10\nnchnls = 1\ninstr 1\n  a1 in\n  out a1\nendin\n"
               "</QlInstruments>\n<QlScore>\ni 1 0 0.2\ne\n</QlScore>\n<QlFileB filename=\"" +
               name + "\">\n" + base64(e2e::readFile(dir.file("src.wav"))) +
               "\n</QlFileB>\n</QuarelSynthesizer>\n";
    };
    e2e::writeFile(dir.file("emb.qld"), document("embedded.wav"));
    RunResult r = runHost({"emb.qld"}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    e2e::Sound s = e2e::readSound(dir.file("out.wav"), false);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.info.frames, 200);
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(s.samples[i], in[i]) << "sample " << i;
    const std::string removing = "Removing temporary file ";
    size_t at = r.err.find(removing);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string path = r.err.substr(at + removing.size());
    path = path.substr(0, path.find(" ..."));
    EXPECT_NE(path.find("embedded.wav"), std::string::npos) << path;
    EXPECT_FALSE(e2e::fileExists(path)) << path;

    e2e::writeFile(dir.file("evil.qld"), document("../evil.wav"));
    RunResult refused = runHost({"evil.qld"}, dir);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "../evil.wav")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "line 18 of evil.qld")) << refused.err;
}

// A pipe a document or a local .quarelrc names is refused, and the run
// fails before any output is opened: no file of the default name appears.
TEST(UnifiedDocument, ARefusedOutputFailsTheRunBeforeAnythingIsWritten)
{
    const std::string orchestra = std::string("<QlInstruments>\n") + kConstantOrc + "</QlInstruments>\n";
    const std::string score = "<QlScore>\ni 1 0 0.1 0.5\ne\n</QlScore>\n";
    struct Case {
        const char *name;
        std::string document;
        std::string quarelrc;  // in the current directory; empty: none
        const char *refusal;
        const char *stopped;
    } cases[] = {
        {"document",
         "<QuarelSynthesizer>\n<QlOptions>\n-o |cat>out.wav\n</QlOptions>\n" + orchestra + score +
             "</QuarelSynthesizer>\n",
         "", "-o |cat>out.wav from document pipe.qld refused", "Reading QLD failed ... stopping"},
        {"local option file", "<QuarelSynthesizer>\n" + orchestra + score + "</QuarelSynthesizer>\n",
         "--output=|cat>out.wav\n", "--output=|cat>out.wav from local option file .quarelrc refused",
         "Reading .quarelrc failed ... stopping"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        e2e::writeFile(dir.file("pipe.qld"), c.document);
        if (!c.quarelrc.empty())
            e2e::writeFile(dir.file(".quarelrc"), c.quarelrc);
        RunResult r = runHost({"pipe.qld"}, dir);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.refusal)) << r.err;
        EXPECT_TRUE(contains(r.err, c.stopped)) << r.err;
        EXPECT_FALSE(e2e::fileExists(dir.file("test.wav")));
        EXPECT_FALSE(e2e::fileExists(dir.file("out.wav")));
    }
}

// Samples far past full scale in a companded or fixed-point output file
// come out as full scale (non-finite ones as silence): the sound-file
// library would index its companding tables by them.
TEST(SoundOutput, SamplesPastFullScaleInCompandedAndFixedPointFiles)
{
    TempDir dir;
    e2e::writeFile(dir.file("a.orc"), "sr = 1000\nksmps = 10\nnchnls = 1\n0dbfs = 1\n"
                                      "instr 1\niinf = 1e39\nkc timeinstk\n"
                                      "kv = (kc <= 5 ? 1e30 : (kc <= 10 ? -1e30 : iinf - iinf))\n"
                                      "av = kv\nout av\nendin\n");
    e2e::writeFile(dir.file("a.sco"), "i 1 0 0.15\ne\n");
    for (const char *format : {"--format=ulaw", "--format=alaw", "--format=short"}) {
        RunResult r = runHost({"-W", format, "-o", "out.wav", "a.orc", "a.sco"}, dir);
        ASSERT_EQ(r.exitCode, 0) << format << r.err;
        e2e::Sound s = e2e::readSound(dir.file("out.wav"), false);
        ASSERT_TRUE(s.ok) << format;
        ASSERT_EQ(s.info.frames, 150) << format;
        EXPECT_GT(s.at(10), 0.95) << format;
        EXPECT_LT(s.at(60), -0.95) << format;
        EXPECT_LT(std::fabs(s.at(110)), 0.001) << format;
    }
}

// A syntax check compiles and sorts, returns its own code, and performs
// nothing: no output file appears.
TEST(SyntaxCheck, ReturnsItsCodeWithoutPerforming)
{
    Engine e;
    EXPECT_EQ(e.compile(kConstantOrc, "i 1 0 1 0.5\ne\n", {"--syntax-check-only"}), 256);
    EXPECT_EQ(e.count("Syntax check completed.\n"), 1u) << e.messages();

    TempDir dir;
    e2e::writeFile(dir.file("a.orc"), kConstantOrc);
    e2e::writeFile(dir.file("a.sco"), "i 1 0 1 0.5\ne\n");
    RunResult r = runHost({"--syntax-check-only", "-o", "never.wav", "a.orc", "a.sco"}, dir);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Syntax check completed.")) << r.err;
    EXPECT_FALSE(e2e::fileExists(dir.file("never.wav")));
}

// Wrong orchestras fail with the error and its line, before any output is
// opened; the program reports failure.
TEST(CompileErrors, LocatedAndNothingWritten)
{
    struct Case {
        const char *orc;
        std::vector<std::string> expected;
        const char *fromFile = nullptr;  // shown when the orchestra came from a file
    };
    const Case cases[] = {
        {"sr = 1000\nksmps = 10\ninstr 1\n  k1 = 1\n  t1 = k1\n  out a1\nendin\n",
         {"error: syntax error, unexpected T_IDENT_K, expecting T_IDENT_T", "line 5:\n>>>  t1 = k1 <<<"},
         " from file bad.orc"},
        {"sr = 44100\nkr = 4000\ninstr 1\nendin\n", {"inconsistent sr, kr, ksmps"}},
        {"sr = 1000\nksmps = 10\ninstr 1\n  a1 nosuchopcode 1\n  out a1\nendin\n",
         {"nosuchopcode", "line 4"}},
        {"sr = 1000\nksmps = 10\ninstr 1\n  a1 = 0\n  out a1\n", {"syntax error, unexpected $end"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.orc);
        TempDir dir;
        e2e::writeFile(dir.file("bad.orc"), c.orc);
        e2e::writeFile(dir.file("bad.sco"), "i 1 0 1\ne\n");
        RunResult r = runHost({"-o", "out.wav", "bad.orc", "bad.sco"}, dir);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        for (const std::string &text : c.expected)
            EXPECT_TRUE(contains(r.err, text)) << "missing \"" << text << "\" in:\n" << r.err;
        if (c.fromFile)
            EXPECT_TRUE(contains(r.err, c.fromFile)) << r.err;
        EXPECT_FALSE(e2e::fileExists(dir.file("out.wav")));
        EXPECT_EQ(r.out, "");

        Engine e;
        EXPECT_LT(e.compile(c.orc, "i 1 0 1\ne\n"), 0);
        for (const std::string &text : c.expected)
            EXPECT_TRUE(contains(e.messages(), text)) << e.messages();
    }
}

// Usage and refused command lines: the message, the exit status, and
// nothing on standard output.
TEST(CommandLine, UsageAndRefusals)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"--help"}, 0, {"Usage:\tquarel [-flags] orchfile scorefile", "--help", "--syntax-check-only"}},
        {{}, 1, {"insufficient arguments"}},
        {{"-e", "a.orc", "a.sco"}, 1, {"unknown flag -e"}},
        {{"-o", "stdin", "a.orc", "a.sco"}, 1, {"-o cannot be stdin"}},
        {{"--format=mp3", "a.orc", "a.sco"}, 1, {"unknown output format: 'mp3'"}},
        {{"-r", "44100", "a.orc", "a.sco"}, 1, {"srate and krate overrides must occur jointly"}},
        // A value that begins with "-" is no value; attached, it reaches the
        // rate checks, which run before anything is sized from the rates.
        {{"-n", "-r", "44100", "-k", "-441", "a.orc", "a.sco"}, 1, {"no control rate"}},
        {{"-n", "-r44100", "-k-441", "a.orc", "a.sco"}, 1,
         {"sr = 44100, kr = -441, ksmps = -100\nerror: invalid ksmps value"}},
        {{"-n", "-r", "44100", "-k", "4000", "a.orc", "a.sco"}, 1, {"invalid ksmps value"}},
        {{"-n", "a.orc", "missing.sco"}, 1, {"cannot open scorefile missing.sco"}},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        TempDir dir;
        e2e::writeFile(dir.file("a.orc"), kConstantOrc);
        e2e::writeFile(dir.file("a.sco"), "i 1 0 0.1 0.5\ne\n");
        RunResult r = runHost(c.args, dir);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        for (const std::string &text : c.expected)
            EXPECT_TRUE(contains(r.err, text)) << "missing \"" << text << "\" in:\n" << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The API refuses the same rates with the fatal-error code and stays
// usable for a correct compile afterwards.
TEST(CommandLine, RefusedRatesLeaveEngineUsable)
{
    Engine e;
    EXPECT_EQ(e.compile(kConstantOrc, "i 1 0 0.1 0.5\ne\n", {"-n", "-r44100", "-k-441"}), -1);
    EXPECT_TRUE(contains(e.messages(), "invalid ksmps value")) << e.messages();
    ASSERT_EQ(e.compile(kConstantOrc, "i 1 0 0.1 0.5\ne\n"), 0) << e.messages();
    std::vector<float> out = e.performAll();
    ASSERT_EQ(out.size(), 100u);
    EXPECT_EQ(out[50], 0.5f);
}

// Score processing decides when notes sound: tempo in beats, carry and
// relative starts, ramps, and sections that restart the clock.
TEST(Score, TimingAfterSortAndWarp)
{
    struct Span {
        size_t from, to;  // samples [from, to) hold `value`
        float value;
    };
    struct Case {
        const char *score;
        size_t length;
        std::vector<Span> spans;
    };
    const Case cases[] = {
        // 120 beats a minute: beat 1 is at 0.5 s.
        {"t 0 120\ni 1 1 1 0.5\ne\n", 1000, {{0, 500, 0}, {500, 1000, 0.5}}},
        // Carry and "+": the second note starts where the first ended.
        {"i 1 0 0.2 0.25\ni . + . 0.5\ne\n", 400, {{0, 200, 0.25}, {200, 400, 0.5}}},
        // A ramp between two notes.
        {"i 1 0 0.1 0.1\ni 1 0.1 0.1 <\ni 1 0.2 0.1 0.3\ne\n", 300,
         {{0, 100, 0.1f}, {100, 200, 0.2f}, {200, 300, 0.3f}}},
        // A section end restarts score time.
        {"i 1 0 0.1 0.25\ns\ni 1 0.1 0.1 0.5\ne\n", 300, {{0, 100, 0.25}, {100, 200, 0}, {200, 300, 0.5}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        Engine e;
        ASSERT_EQ(e.compile(kConstantOrc, c.score), 0) << e.messages();
        std::vector<float> out = e.performAll();
        ASSERT_EQ(out.size(), c.length) << e.messages();
        for (const Span &s : c.spans)
            for (size_t i = s.from; i < s.to; i++)
                ASSERT_FLOAT_EQ(out[i], s.value) << "sample " << i;
    }
}

}  // namespace

namespace {

// The example piece renders as the README says: four notes, 2.5 seconds,
// peaks just under the 0.3 amplitude the score gives.
TEST(Example, HelloPieceRenders)
{
    TempDir dir;
    e2e::writeFile(dir.file("hello.qld"), e2e::readFile(std::string(QUAREL_SOURCE_DIR) + "/examples/hello.qld"));
    RunResult r = runHost({"hello.qld"}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char *note : {"note  8.00 at 261.6 Hz", "note  8.04 at 329.6 Hz", "note  8.07 at 392.0 Hz",
                             "note  9.00 at 523.3 Hz"})
        EXPECT_TRUE(contains(r.err, note)) << note << "\n" << r.err;
    e2e::Sound s = e2e::readSound(dir.file("hello.wav"), false);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.info.samplerate, 44100);
    EXPECT_EQ(s.info.channels, 1);
    EXPECT_EQ(s.info.frames, 110240);  // 2.5 s rounded to whole periods of 32 samples
    double peak = 0;
    for (double v : s.samples)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.29);
    EXPECT_LE(peak, 0.3);
}

}  // namespace

namespace {

// A host that drives the engine itself may send events whenever it likes:
// a score without any, rendered to a file, waits for them.
TEST(EventlessScore, ALibraryHostIsNotCutOff)
{
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), kConstantOrc);
    e2e::writeFile(dir.file("q.sco"), "");
    std::vector<std::string> args = {"quarel", "-d", "-o", dir.file("out.wav"), dir.file("q.orc"),
                                     dir.file("q.sco")};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Engine e;
    ASSERT_EQ(quarelCompile(e.q(), static_cast<int>(args.size()), argv.data()), 0) << e.messages();
    std::vector<float> out;
    for (int k = 0; k < 10; k++)
        ASSERT_EQ(e.period(out), 0) << e.messages();
    const MYFLT note[] = {1, 0, 0.1f, 0.5f};
    ASSERT_EQ(quarelScoreEvent(e.q(), 'i', note, 4), 0);
    for (int k = 0; k < 20; k++)
        ASSERT_EQ(e.period(out), 0) << e.messages();
    ASSERT_EQ(out.size(), 300u);
    EXPECT_EQ(out[99], 0.0f);
    EXPECT_EQ(out[100], 0.5f);
    EXPECT_EQ(out[199], 0.5f);
    EXPECT_EQ(out[200], 0.0f);
    EXPECT_EQ(e.count("no events"), 0u) << e.messages();
}

}  // namespace
