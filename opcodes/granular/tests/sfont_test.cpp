// SoundFont banks end to end: loading, listing and assigning presets, the
// sample players and the crossfading loop player, on banks built here.
#include "opcodes/granular/sfont_bank.h"
#include "opcodes/granular/tests/sf2_builder.h"
#include "tests/e2e_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdarg>
#include <string>
#include <vector>

using namespace sf2test;

namespace {

// In a directory of this process's own, so that two runs at once never
// read each other's banks.
std::string bank_path(const char *tag)
{
    // Created at the first call and shared by all tests of the process. A tag used twice names the
    // same file, so a loop that writes "levels" for each case overwrites the bank before it.
    static const e2e::TempDir dir;
    return dir.file(std::string("sfont_") + tag + ".sf2");
}

// Runs an orchestra at sr 1000, ksmps 10, two channels, keeping both.
struct Orchestra {
    QUAREL *q = nullptr;
    std::string messages;
    // Holds the compile code at first, and later the performance code if that is negative.
    int result = 0;
    std::vector<float> left, right;

    Orchestra(const std::string &orchestra, const char *score)
    {
        // The object itself is the host data, which is how the static callback finds the right
        // message string. It has to stay at this address while the engine lives.
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        const char *argv[] = {"quarel", "-n", "-d"};
        std::string orc = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 2\n" + orchestra;
        result = quarelCompileFromStrings(q, orc.c_str(), score, 3, const_cast<char **>(argv));
        // After a failed compile both channels stay empty; the destructor still releases the
        // engine.
        if (result != 0)
            return;
        int r = 0;
        // The cap of 10000 control periods is 100 s of sound, so a score that does not end cannot
        // hang the test. A nonzero return stops the loop.
        for (int n = 0; n < 10000 && (r = quarelPerformKsmps(q)) == 0; n++) {
            const MYFLT *spout = quarelGetSpout(q);
            // The output buffer interleaves the two channels, so frame i is at 2 * i and 2 * i +
            // 1; 10 is the ksmps set in the header above.
            for (int i = 0; i < 10; i++) {
                left.push_back(spout[2 * i]);
                right.push_back(spout[2 * i + 1]);
            }
        }
        // A positive code is the normal end of the score and leaves result at 0.
        if (r < 0)
            result = r;
    }
    ~Orchestra() { quarelDestroy(q); }
    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        // One message longer than the buffer is cut. Text printed in several calls is joined in
        // messages, so a search can match across calls.
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Orchestra *>(quarelGetHostData(q))->messages += text;
    }
    size_t count(const std::string &what) const
    {
        size_t n = 0;
        // The search moves on by one character, so overlapping matches would count separately.
        for (size_t at = messages.find(what); at != std::string::npos; at = messages.find(what, at + 1))
            n++;
        return n;
    }
};

std::string load(const std::string &path, const char *var = "gib")
{
    return std::string(var) + " sfload \"" + path + "\"\n";
}

// --------------------------------------------------------------- loading

TEST(SfontLoad, HandlesCountUpAndTheTableGrows)
{
    std::string path = write_file(bank_path("load"), Bank::simple().bytes());
    std::string orc;
    // Twelve loads of the same path have to give twelve separate handles, 0 to 11; a repeated path
    // does not reuse the first bank.
    for (int i = 0; i < 12; i++)
        orc += "gi" + std::to_string(i) + " sfload \"" + path + "\"\n";
    orc += "prints \"handles %d %d %d\\n\", gi0, gi1, gi11\n";
    Orchestra r(orc, "e");
    EXPECT_EQ(0, r.result) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("handles 0 1 11")) << r.messages;
    // Twelve banks outgrow the handle table's first size once, and the handles printed above show
    // that earlier ones survive the growth.
    EXPECT_EQ(1u, r.count("Extending soundfonts"));
}

TEST(SfontLoad, ListsSortByBankThenProgramAndShowControlCharacters)
{
    Bank b = Bank::simple();
    // The presets are stored out of order. Program 0 of bank 128 has to come last, which shows
    // that the bank outranks the program number. The control character and the full 20-character
    // name test the printed name column.
    b.presets = {{"b1p5", 5, 1, {{gen(41, 0)}}},
                 {"b128", 0, 128, {{gen(41, 0)}}},
                 {"b0p7", 7, 0, {{gen(41, 0)}}},
                 {"tab\tx", 2, 0, {{gen(41, 0)}}},
                 {"ABCDEFGHIJKLMNOPQRST", 9, 0, {{gen(41, 0)}}}};
    std::string path = write_file(bank_path("list"), b.bytes());
    // The first sfpassign leaves out its third argument and stays silent; the second passes 0 and
    // reports.
    Orchestra r(load(path) + "sfplist gib\nsfilist gib\nsfpassign 0, gib\nsfpassign 10, gib, 0\n", "e");
    ASSERT_EQ(0, r.result) << r.messages;
    const char *order[] = {"  0) tab^Ix              \tprog:2   bank:0\n",
                           "  1) b0p7                \tprog:7   bank:0\n",
                           "  2) ABCDEFGHIJKLMNOPQRST\tprog:9   bank:0\n",
                           "  3) b1p5                \tprog:5   bank:1\n",
                           "  4) b128                \tprog:0   bank:128\n"};
    size_t at = r.messages.find("Preset list of \"");
    ASSERT_NE(std::string::npos, at);
    for (const char *line : order) {
        // Each search starts at the line found before it, so the lines have to appear in this
        // order and not merely be present.
        size_t next = r.messages.find(line, at);
        EXPECT_NE(std::string::npos, next) << line << r.messages;
        // After a missing line the position stays put, so the remaining lines are still checked
        // and one gap gives one failure.
        at = next == std::string::npos ? at : next;
    }
    EXPECT_NE(std::string::npos, r.messages.find("  0) inst"));
    // The silent assignment prints nothing; the talking one its three kinds.
    EXPECT_EQ(1u, r.count("Assigning all Presets of"));
    EXPECT_NE(std::string::npos, r.messages.find("starting from 10 (preset handle number)"));
    EXPECT_NE(std::string::npos, r.messages.find("  1<--b0p7"));
    // Five presets starting at handle 10 take handles 10 to 14.
    EXPECT_NE(std::string::npos, r.messages.find("preset handles from 10 to 14 \n"));
}

TEST(SfontLoad, PresetsAreFoundAndHandlesChecked)
{
    std::string path = write_file(bank_path("preset"), Bank::simple().bytes());
    Orchestra found(load(path) + "gih sfpreset 0, 0, gib, 3\nprints \"got %d\\n\", gih\n"
                           "instr 1\naL, aR sfplay 100, 60, 1, 1, 3\nouts aL, aR\nendin\n",
              "i1 0 0.05\ne");
    EXPECT_EQ(0, found.result) << found.messages;
    EXPECT_NE(std::string::npos, found.messages.find("got 3"));
    // Sample 20 of the ramp is 200, or about 42 after the level and pan factors, so anything above
    // 1 proves that the note sounded. at() throws if the render came out shorter.
    EXPECT_GT(std::fabs(found.left.at(20)), 1.0f);

    // Preset handles run from 0 to 511. The one-preset bank still fits at 511, so the message in
    // the double sfpassign case has to come from its second statement. Bank handle 1 is refused
    // because a single bank, handle 0, is loaded.
    struct Case {
        std::string statement, message;
    } cases[] = {
        {"gih sfpreset 0, 0, gib, 512\n", "sfpreset: preset handle too big (512), max: 511"},
        {"gih sfpreset 0, 0, gib, -1\n", "sfpreset: preset handle too big (-1), max: 511"},
        {"gih sfpreset 9, 0, gib, 0\n",
         "sfpreset: cannot find any preset having prog number 9 and bank number 0 in SoundFont file"},
        {"sfpassign 511, gib, 1\nsfpassign 512, gib, 1\n", "sfpassign: preset handle too big (512), max: 511"},
        {"sfplist 1\n", "sfplist: invalid SoundFont handle 1"},
        {"sfpassign 0, -1\n", "sfpassign: invalid SoundFont handle -1"},
    };
    for (const Case &c : cases) {
        Orchestra r(load(path) + c.statement, "e");
        EXPECT_NE(0, r.result) << c.statement;
        EXPECT_NE(std::string::npos, r.messages.find(c.message)) << c.statement << r.messages;
    }
}

// ---------------------------------------------------------- bank model

// Reads an image straight into a bank model. No API entry waits here, so
// a refusal prints its message and the reader returns false.
struct Parsed {
    // The engine serves to collect messages here; no orchestra is compiled.
    QUAREL *q = nullptr;
    std::string messages;
    sfont::SfontBank bank;
    bool ok = false;
    explicit Parsed(const std::vector<uint8_t> &image)
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        ok = sfont::parse_bank(q, "test.sf2", image.data(), image.size(), bank);
    }
    ~Parsed() { quarelDestroy(q); }
    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Parsed *>(quarelGetHostData(q))->messages += text;
    }
};

TEST(SfontModel, GlobalZonesAreTheDefaultsOfEveryZone)
{
    Bank b = Bank::simple();
    b.samples[0].key = 255;  // unpitched: plays as key 60
    b.presets[0].zones = {
        {gen(17, 100), gen(51, 2), range(43, 10, 20), gen(48, 140)},  // global
        {gen(41, 0)},
        {gen(48, 30), range(43, 0, 127), gen(41, 0)},  // its own attenuation and keys
        {gen(17, -50)},                                // no instrument: no layer
        {gen(41, 1)},
    };
    b.instruments[0].zones = {
        {gen(0, 5), gen(17, 200), gen(58, 64), gen(34, -1200), gen(37, 60), gen(54, 1), range(44, 30, 90)},
        {gen(0, 5), gen(0, 5), gen(4, 1), gen(12, -1), gen(53, 0)},  // offsets add up
        {gen(17, -100), gen(37, 0), range(44, 0, 127), gen(53, 0)},
        {gen(17, 300)},  // a later zone without a sample is no zone
        {gen(4, 2), gen(53, 0)},
    };
    // One zone that does not end with its sample: global, so no split.
    b.instruments.push_back(Instrument{"odd", {{gen(53, 0), gen(17, 10)}}});
    Parsed p(b.bytes());
    ASSERT_TRUE(p.ok) << p.messages;
    ASSERT_EQ(1u, p.bank.presets.size());
    const auto &layers = p.bank.presets[0].layers;
    // Five zones give three layers: the first is the global zone, and the one with pan -50 names
    // no instrument.
    ASSERT_EQ(3u, layers.size());
    // Pan 100 and coarse tune 2 come from the global zone, as no layer sets them itself. The -50
    // belongs to the dropped zone and must not leak into its neighbours.
    for (const sfont::SfLayer &l : layers) {
        EXPECT_EQ(100, l.pan);
        EXPECT_EQ(2, l.coarseTune);
    }
    // The first layer sets no attenuation and inherits 140, while the second replaces it with its
    // own 30 instead of adding the two.
    EXPECT_EQ(140, layers[0].attenuation);
    EXPECT_EQ(30, layers[1].attenuation);
    EXPECT_EQ(10, layers[0].minKey);
    EXPECT_EQ(20, layers[0].maxKey);
    EXPECT_EQ(0, layers[1].minKey);
    EXPECT_EQ(127, layers[1].maxKey);
    EXPECT_EQ(layers[0].splits, layers[1].splits);  // one instrument, one split list
    // The instrument without splits still gives its layer a list, empty rather than null, so a
    // player can loop over it without a check.
    ASSERT_NE(nullptr, layers[2].splits);
    EXPECT_TRUE(layers[2].splits->empty());
    EXPECT_TRUE(p.bank.instruments[1].splits.empty());

    ASSERT_NE(nullptr, layers[0].splits);
    const auto &splits = *layers[0].splits;
    // Three of the five instrument zones end with a sample. The first is global, and the one with
    // pan 300 is dropped.
    ASSERT_EQ(3u, splits.size());
    for (const sfont::SfSplit &s : splits) {
        EXPECT_EQ(64, s.rootKey);
        EXPECT_EQ(1, s.sampleModes);
        // Attack is in timecents: -1200 is 2^(-1200 / 1200) = 0.5 s.
        EXPECT_FLOAT_EQ(0.5f, s.attack);
        // The header's key 255 has been replaced by 60 in the sample itself, while the splits'
        // root key 64 comes from the global zone.
        EXPECT_EQ(60, s.sample->originalKey);
    }
    EXPECT_EQ(10 + 32768, splits[0].startOffset);  // the zone's own fine offset, not 5 more
    // Coarse offsets count in signed steps of 32768 samples, so -1 moves the end back by one step.
    EXPECT_EQ(-32768, splits[0].endOffset);
    EXPECT_EQ(200, splits[0].pan);
    EXPECT_EQ(30, splits[0].minVel);
    EXPECT_EQ(90, splits[0].maxVel);
    // 60 centibels below full is 10^(-60 / 200) = 0.501187.
    EXPECT_NEAR(0.501187, splits[0].sustain, 1e-5);
    EXPECT_EQ(5, splits[1].startOffset);
    EXPECT_EQ(-100, splits[1].pan);
    // The split's own sustain of 0 cB overrides the global 60 and means full level, not silence.
    EXPECT_EQ(1.0f, splits[1].sustain);
    EXPECT_EQ(0, splits[1].minVel);
    EXPECT_EQ(5 + 2 * 32768, splits[2].startOffset);  // global fine, own coarse
    EXPECT_EQ(200, splits[2].pan);
    // Instrument splits take the global zone too, but carry no envelope.
    const auto &own = p.bank.instruments[0].splits;
    ASSERT_EQ(3u, own.size());
    EXPECT_EQ(200, own[0].pan);
    EXPECT_EQ(64, own[2].rootKey);
    EXPECT_EQ(0.0f, own[0].sustain);
    EXPECT_EQ(0.0f, own[0].attack);
    EXPECT_EQ(200u, p.bank.sampleCount);
    EXPECT_EQ(10 * 199, p.bank.samples[199]);

    // Without a global zone a split without a sustain generator sustains at 0.
    Parsed plain(Bank::simple().bytes());
    ASSERT_TRUE(plain.ok);
    ASSERT_EQ(1u, plain.bank.layerSplits[0].size());
    EXPECT_EQ(0.0f, plain.bank.layerSplits[0][0].sustain);
    // -1 marks a split without a root key generator, which keeps it distinct from key 0.
    EXPECT_EQ(-1, plain.bank.layerSplits[0][0].rootKey);
}

TEST(SfontModel, MalformedFilesAreRefused)
{
    std::vector<uint8_t> good = Bank::simple().bytes();
    ASSERT_TRUE(Parsed(good).ok);
    // Cuts the image at every seventh length, starting with the empty one. Each cut has to be
    // refused with a message that names the file.
    for (size_t n = 0; n < good.size(); n += 7) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
        Parsed p(cut);
        EXPECT_FALSE(p.ok) << n;
        EXPECT_NE(std::string::npos, p.messages.find("\"test.sf2\"")) << n << p.messages;
    }
    // Applies a change to a fresh simple bank and returns its bytes, so each case is broken in one
    // respect.
    auto with = [](auto change) {
        Bank b = Bank::simple();
        change(b);
        return b.bytes();
    };
    // Works on a copy and renames the first match. The new id has the same length, so chunk sizes
    // and offsets stay right and the renamed chunk just appears to be absent.
    auto patch_id = [](std::vector<uint8_t> v, const char *from, const char *to) {
        for (size_t i = 0; i + 4 <= v.size(); i++)
            if (std::memcmp(&v[i], from, 4) == 0) {
                std::memcpy(&v[i], to, 4);
                break;
            }
        return v;
    };
    std::vector<uint8_t> bigChunk = good;
    for (size_t i = 0; i + 8 <= bigChunk.size(); i++)
        if (std::memcmp(&bigChunk[i], "pgen", 4) == 0) {
            // Byte 7 is the top byte of the little-endian chunk size, so the chunk now claims over
            // 2 GB.
            bigChunk[i + 7] = 0x7f;
            break;
        }
    struct Case {
        const char *name;
        std::vector<uint8_t> image;
        const char *message;
    } cases[] = {
        {"chunk past end", bigChunk, "runs past the end"},
        {"missing sub-chunk", patch_id(good, "imod", "xmod"), "\"imod\" sub-chunk is missing"},
        {"no sample data", patch_id(good, "sdta", "xdta"), "sample data is missing"},
        {"sample index", with([](Bank &b) { b.instruments[0].zones[0].back() = gen(53, 9); }),
         "past the sample list"},
        {"instrument index", with([](Bank &b) { b.presets[0].zones[0] = {gen(41, 4)}; }),
         "past the instrument list"},
        {"sample past data", with([](Bank &b) { b.samples[0].end = 201; }), "outside the sample data"},
        {"loop past data", with([](Bank &b) { b.samples[0].loopEnd = 900; }), "outside the sample data"},
        {"root key", with([](Bank &b) { b.instruments[0].zones[0].insert(b.instruments[0].zones[0].begin(), gen(58, 200)); }),
         "root key"},
        {"rom sample", with([](Bank &b) { b.samples[0].type = 0x8001; }), "contains ROM samples !"},
        {"too many splits",
         with([](Bank &b) { b.instruments[0].zones.assign(256, Zone{gen(53, 0)}); }), "at most 255"},
        {"root key in a global zone",
         with([](Bank &b) {
             // The valid split stays in place after the new zone. Key 128 is one past the highest
             // MIDI key and has to be refused even though it stands in a zone that has no sample.
             auto &zones = b.instruments[0].zones;
             zones.insert(zones.begin(), Zone{gen(58, 128)});
         }),
         "root key"},
        {"no closing preset", with([](Bank &b) { b.presets[0].name = "x"; }), nullptr},
    };
    for (Case &c : cases) {
        // A null message marks the one case whose damage is done here, after the bytes are built.
        if (!c.message) {
            // A list with its terminal renamed loses its closing record.
            for (size_t i = 0; i + 4 <= c.image.size(); i++)
                if (std::memcmp(&c.image[i], "EOP", 4) == 0)
                    c.image[i] = 'X';
            c.message = "no closing record";
        }
        Parsed p(c.image);
        EXPECT_FALSE(p.ok) << c.name;
        EXPECT_NE(std::string::npos, p.messages.find(c.message)) << c.name << ": " << p.messages;
    }
}

TEST(SfontModel, CorruptedBytesNeverReadOutsideTheImage)
{
    Bank b = Bank::simple(64, {gen(54, 1), range(43, 0, 127)});
    // A second preset with a global zone and two layers gives the corruption more kinds of record
    // to hit.
    b.presets.push_back(Preset{"two", 1, 0, {{gen(17, 10)}, {gen(41, 0)}, {gen(41, 0)}}});
    const std::vector<uint8_t> good = b.bytes();
    // One engine serves all 3000 rounds, so its message text is cleared before each parse.
    Parsed engine(good);
    ASSERT_TRUE(engine.ok);
    // The fixed seed makes the same byte changes in each run, so a failure can be repeated.
    // Unsigned overflow wraps by definition.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    int refused = 0;
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> image = good;
        // Each round changes one to four bytes. The shifts drop the generator's low bits, which
        // repeat after short periods.
        for (int k = 0, hits = 1 + static_cast<int>(next() % 4); k < hits; k++)
            image[(next() >> 8) % image.size()] = static_cast<uint8_t>(next() >> 16);
        // A new bank each round keeps what an earlier parse filled in out of the next one.
        sfont::SfontBank bank;
        engine.messages.clear();
        // Acceptance is no failure, since a changed sample value or name still makes a valid file;
        // a refusal has to leave a message. A read outside the image would show as a crash or a
        // sanitizer report, not as a failed check.
        if (!sfont::parse_bank(engine.q, "test.sf2", image.data(), image.size(), bank)) {
            refused++;
            EXPECT_FALSE(engine.messages.empty());
        }
    }
    // Makes sure the changes reach the parser's checks at all, instead of landing mostly in
    // harmless bytes.
    EXPECT_GT(refused, 100);
}

TEST(SfontModel, LoadFailuresEndTheRunWithTheFileNamed)
{
    std::vector<uint8_t> cut = Bank::simple().bytes();
    // Three bytes fewer leave the last sample header incomplete and the outer chunk size larger
    // than the file.
    cut.resize(cut.size() - 3);
    std::string path = write_file(bank_path("cut"), cut);
    Orchestra r(load(path), "e");
    EXPECT_NE(0, r.result);
    EXPECT_NE(std::string::npos, r.messages.find("sfont_cut.sf2\" is malformed: the file is truncated"))
        << r.messages;
    Orchestra missing(load(bank_path("nothing-here")), "e");
    EXPECT_NE(0, missing.result);
    EXPECT_NE(std::string::npos, missing.messages.find("sfload: cannot open SoundFont file"));
}

// --------------------------------------------------------------- players

const char *kPlayers = R"(
sfpassign 0, gib
instr 1
aL, aR sfplay 100, p4, 1, p5, 0, p6
outs aL, aR
endin
instr 2
aL, aR sfinstr 100, p4, 1, p5, 0, gib, p6
outs aL, aR
endin
instr 3
aL, aR sfplay3 100, p4, 1, p5, 0, p6
outs aL, aR
endin
instr 4
a1 sfplaym 100, p4, 1, p5, 0, p6
outs a1, a1
endin
instr 10
a1 sfinstrm 100, p4, 1, p5, 0, gib, p6
outs a1, a1
endin
instr 11
a1 sfplay3m 100, p4, 1, p5, 0, p6
outs a1, a1
endin
instr 12
aL, aR sfinstr3 100, p4, 1, p5, 0, gib, p6
outs aL, aR
endin
instr 13
a1 sfinstr3m 100, p4, 1, p5, 0, gib, p6
outs a1, a1
endin
instr 5
aL, aR sflooper 100, 60, 1, 1, 0, p4, p5, p6, 0, p7, p8, p9
outs aL, aR
endin
)";

std::string players(const Bank &b, const char *tag)
{
    // The load line has to come first, because the player text starts by assigning presets from
    // gib. In the instruments other than 5, p4 is the key, p5 the frequency or factor and p6 the
    // frequency mode; instrument 5 passes p4 to p9 on to sflooper.
    return load(write_file(bank_path(tag), b.bytes())) + kPlayers;
}

// The relative part covers float rounding on large values. The absolute part is needed because the
// ramp starts at 0, where a relative bound alone would demand equality.
bool near(float got, double want) { return std::fabs(got - want) <= 1e-3 * std::fabs(want) + 1e-2; }

TEST(SfontPlayers, LevelsPanLawsAndIncrements)
{
    // 0.3 is the level the tests expect from a split at full gain, and the preset players' centre
    // pan gives each side sqrt(0.5) of it, about 0.212.
    const double c = std::sqrt(0.5) * 0.3;
    struct Case {
        const char *name;
        Zone split;
        int instr, key;
        double freq;
        int mode;
        // Gains per unit of sample value, and source samples per output sample. The instrument
        // players pan linearly: pan -250 gives 0.3 * 0.75 = 0.225 left and 0.075 right. With scale
        // tuning 50, twelve keys up are 600 cents, a step of sqrt(2).
        double left, right, increment;
    } cases[] = {
        {"centre", {}, 1, 60, 1, 0, c, c, 1},
        {"hard left", {gen(17, -500)}, 1, 60, 1, 0, 0.3, 0, 1},
        {"attenuation 60 halves", {gen(48, 60)}, 1, 60, 1, 0, c / 2, c / 2, 1},
        {"instrument linear law", {}, 2, 60, 1, 0, 0.15, 0.15, 1},
        {"instrument hard right", {gen(17, 500)}, 2, 60, 1, 0, 0, 0.3, 1},
        {"cubic on a ramp", {gen(17, -500)}, 3, 60, 1, 0, 0.3, 0, 1},
        {"cubic between samples", {gen(17, -500)}, 3, 60, 0.5, 0, 0.3, 0, 0.5},
        {"mono", {}, 4, 60, 1, 0, 0.3, 0.3, 1},
        {"mono instrument", {gen(17, 500)}, 10, 60, 1, 0, 0.3, 0.3, 1},
        {"mono cubic", {}, 11, 60, 0.5, 0, 0.3, 0.3, 0.5},
        {"cubic instrument", {gen(17, -250)}, 12, 60, 0.5, 0, 0.225, 0.075, 0.5},
        {"mono cubic instrument", {}, 13, 60, 1, 0, 0.3, 0.3, 1},
        {"an octave up by key", {}, 1, 72, 1, 0, c, c, 2},
        {"scale tuning 50", {gen(56, 50)}, 1, 72, 1, 0, c, c, std::sqrt(2.0)},
        {"scale tuning 0", {gen(56, 0)}, 1, 84, 1, 0, c, c, 1},
        {"coarse tune", {gen(51, 12)}, 1, 60, 1, 0, c, c, 2},
        {"frequency mode at the root", {}, 1, 60, 261.625565, 1, c, c, 1},
        {"frequency factor", {}, 1, 60, 1.5, 0, c, c, 1.5},
    };
    for (const Case &k : cases) {
        std::string score = "i" + std::to_string(k.instr) + " 0 0.05 " + std::to_string(k.key) + " " +
                            std::to_string(k.freq) + " " + std::to_string(k.mode) + "\ne";
        Orchestra r(players(Bank::simple(200, k.split), "levels"), score.c_str());
        ASSERT_EQ(0, r.result) << k.name << r.messages;
        ASSERT_GE(r.left.size(), 50u) << k.name;
        for (int n = 0; n < 50; n++) {
            // The source is a straight ramp, so linear and cubic interpolation agree with this
            // line between samples too. The largest step, 2, ends at index 98 of 200, short of the
            // sample's end.
            double v = 10.0 * n * k.increment;
            // The bound is tight enough to tell the halving by attenuation 60 from 10^(-60 / 200)
            // = 0.501: at n = 49 that would be off by about 0.12 where 0.06 is allowed.
            EXPECT_TRUE(near(r.left[n], k.left * v)) << k.name << " left " << n << ": " << r.left[n];
            EXPECT_TRUE(near(r.right[n], k.right * v)) << k.name << " right " << n << ": " << r.right[n];
        }
    }
}

TEST(SfontPlayers, AudioRateInputsAreReadPerSample)
{
    const double c = std::sqrt(0.5) * 0.3;
    // Both lines take 10 samples for their first unit and go on rising after it, so the amplitude
    // is n / 10 and reaches 3.9 at the last checked sample.
    std::string orc = players(Bank::simple(), "arate") +
                      "instr 6\naamp line 0, 0.01, 1\naL, aR sfplay 100, 60, aamp, 1, 0\nouts aL, aR\nendin\n"
                      "instr 7\nafrq line 1, 0.01, 2\naL, aR sfplay3 100, 60, 1, afrq, 0\nouts aL, aR\nendin\n";
    // The second note starts at 0.1 s, which is index 100 in the output.
    Orchestra r(orc, "i6 0 0.05\ni7 0.1 0.05\ne");
    ASSERT_EQ(0, r.result) << r.messages;
    double phase = 0;
    for (int n = 0; n < 40; n++) {
        EXPECT_TRUE(near(r.left[static_cast<size_t>(n)], c * 10 * n * (n / 10.0))) << n;
        // The rate grows by a tenth every sample.
        EXPECT_TRUE(near(r.left[static_cast<size_t>(100 + n)], c * 10 * phase)) << n;
        // The phase advances after the comparison, so sample 0 reads index 0 and sample 2 reads 1
        // + 1.1 = 2.1. It ends near 113, inside the 200-sample ramp.
        phase += 1 + n / 10.0;
    }
}

TEST(SfontPlayers, OneShotEndsAndLoopsWrap)
{
    const double c = std::sqrt(0.5) * 0.3;
    // One shot: silent once past the end of its 50 samples.
    Orchestra once(players(Bank::simple(50), "once"), "i1 0 0.1 60 1 0\ne");
    ASSERT_EQ(0, once.result) << once.messages;
    EXPECT_TRUE(near(once.left[40], c * 400));
    // Samples 50 and 51 are left out, so the check does not pin the exact sample on which the note
    // falls silent.
    for (size_t n = 52; n < 100; n++)
        EXPECT_EQ(0.0f, once.left[n]) << n;

    Bank looped = Bank::simple(50, {gen(54, 1)});
    looped.samples[0].loopStart = 20;
    looped.samples[0].loopEnd = 40;
    Orchestra loop(players(looped, "loop"), "i1 0 0.1 60 1 0\ni1 0.2 0.1 60 7.5 0\ne");
    ASSERT_EQ(0, loop.result) << loop.messages;
    // The loop end is exclusive: sample 40 already reads index 20 again, and the period is 20.
    for (int n = 40; n < 100; n++)
        EXPECT_TRUE(near(loop.left[n], c * 10 * (20 + (n - 40) % 20))) << n;
    // Faster than a loop length per sample: the phase stays inside the loop.
    for (size_t n = 210; n < 300; n++)
        EXPECT_TRUE(loop.left[n] >= c * 200 - 0.01 && loop.left[n] <= c * 400) << n;

    // A loop that cannot move the phase plays once; a negative rate holds at 0.
    Bank stuck = Bank::simple(50, {gen(54, 1)});
    stuck.samples[0].loopStart = stuck.samples[0].loopEnd = 30;
    Orchestra s(players(stuck, "stuck"), "i1 0 0.1 60 1 0\ni1 0.2 0.1 60 -1 0\ne");
    ASSERT_EQ(0, s.result) << s.messages;
    // Index 45 lies past the empty loop at 30, so sound here shows that playback ran on through
    // it.
    EXPECT_GT(s.left[45], 1.0f);
    // This range also covers the second note, from 200 on. Held at index 0 it reads the ramp's
    // first value, which is 0.
    for (size_t n = 52; n < s.left.size(); n++)
        EXPECT_EQ(0.0f, s.left[n]) << n;
}

TEST(SfontPlayers, AtMostTenSplitsSound)
{
    Bank b = Bank::simple();
    // Twelve identical layers add up in phase, so the output counts the splits that sound: ten
    // give about 636 at sample 30, twelve would give about 764.
    b.presets[0].zones.assign(12, Zone{gen(41, 0)});
    Orchestra r(players(b, "many"), "i1 0 0.05 60 1 0\ni5 0.1 0.05 0 1 0 0 0 0\ne");
    ASSERT_EQ(0, r.result) << r.messages;
    const double c = std::sqrt(0.5) * 0.3;
    EXPECT_TRUE(near(r.left[30], 10 * c * 300)) << r.left[30];
    // The loop player's note starts at 100, so sample 130 is its index 30 and has to obey the same
    // limit.
    EXPECT_TRUE(near(r.left[130], 10 * c * 300)) << r.left[130];
}

// A bank whose presets and instruments keep their attenuation, pan, loop
// and envelope in global zones, over three velocity layers or splits.
// The sample is a constant 1000, so every output sample is its gain.
Bank global_zone_bank()
{
    Bank b;
    b.data.assign(100, 1000);
    b.samples.push_back(Sample{"flat", 0, 100, 10, 90});
    // Attack 0.25 s, decay 0.5 s, sustain 60 cB below full.
    Zone envelope = {gen(54, 1), gen(34, -2400), gen(36, -1200), gen(37, 60)};
    b.instruments.push_back(Instrument{"env", {envelope, {gen(53, 0)}}});
    // The envelope is shared, but the second instrument's global zone also holds the attenuation
    // and pan that the first preset keeps in its own global zone. Each preset therefore tests
    // inheritance at a different level.
    Zone global = envelope;
    global.insert(global.end(), {gen(48, 60), gen(17, -500)});
    b.instruments.push_back(Instrument{"splits",
                                       {global,
                                        {range(44, 0, 40), gen(53, 0)},
                                        {range(44, 41, 80), gen(53, 0)},
                                        {range(44, 81, 127), gen(48, 120), gen(17, 0), gen(53, 0)}}});
    // The velocity ranges 0 to 40, 41 to 80 and 81 to 127 do not overlap, so the velocities 20, 60
    // and 100 each pick a single layer.
    b.presets.push_back(Preset{"layers", 0, 0,
                               {{gen(48, 60), gen(17, -500)},
                                {range(44, 0, 40), gen(41, 0)},
                                {range(44, 41, 80), gen(41, 0)},
                                {range(44, 81, 127), gen(48, 120), gen(17, 0), gen(41, 0)}}});
    // This preset zone sets nothing but its instrument, so all the values heard have to come from
    // the instrument's zones.
    b.presets.push_back(Preset{"splits", 1, 0, {{gen(41, 1)}}});
    return b;
}

// The envelope of period k (0 from the note's start) at kr 100.
double envelope_at(int k, int mode)
{
    // Sustain of 60 centibels is a gain of about 0.501.
    const double sustain = std::pow(10.0, -60 / 200.0);
    if (mode == 0)
        return 1;
    // An attack of 0.25 s is 25 control periods. The first period already has 1 / 25 = 0.04 and
    // period 24 reaches 1.
    if (k < 25)
        return (k + 1) / 25.0;
    // Attack and decay together take 25 + 50 periods.
    if (k >= 75)
        return sustain;
    // Mode 1 falls in a straight line: period 40 is 16 steps into the decay, 1 - 16 * 0.4988 / 50
    // = 0.84.
    if (mode == 1)
        return 1 + (k - 24) * (sustain - 1) / 50;
    // Other modes multiply by a constant factor each period, giving about 0.80 at period 40. The
    // small added terms keep the root defined for a sustain or decay of 0.
    return std::pow(std::pow(sustain + 0.0001, 1 / (50 + 0.0001)), k - 24);
}

TEST(SfontPlayers, GlobalZonesReachEveryLayerAndSplit)
{
    // In these instruments p4 is the velocity, p5 the preset handle and p6 the envelope mode.
    // sfinstr names instrument 1 directly, and sflooper gets a loop from 0.01 to 0.09 s with a
    // 0.01 s crossfade, which leaves a constant sample unchanged.
    std::string orc = load(write_file(bank_path("global"), global_zone_bank().bytes())) + R"(
sfpassign 0, gib
instr 1
aL, aR sfplay p4, 60, 1, 1, p5, 0, 0, p6
outs aL, aR
endin
instr 2
a1 sfplay3m p4, 60, 1, 1, p5, 0, 0, p6
outs a1, a1
endin
instr 3
aL, aR sfinstr p4, 60, 1, 1, 1, gib
outs aL, aR
endin
instr 4
aL, aR sflooper p4, 60, 1, 1, p5, 0.01, 0.09, 0.01
outs aL, aR
endin
)";
    // Layers and splits 1 and 2 take the global attenuation (60 cB) and
    // hard-left pan; the third sets 120 cB and the centre itself.
    const double half = 0.15, quarter = 0.075, centre = std::sqrt(0.5);
    struct Case {
        const char *name;
        int instr, vel, handle, mode;
        double left, right;  // before the envelope
    } cases[] = {
        {"preset layer 1", 1, 20, 0, 1, half, 0},
        {"preset layer 2", 1, 60, 0, 2, half, 0},
        {"preset layer 3", 1, 100, 0, 1, quarter * centre, quarter * centre},
        {"instrument split 1", 1, 20, 1, 2, half, 0},
        {"instrument split 2", 1, 60, 1, 1, half, 0},
        {"instrument split 3", 1, 100, 1, 2, quarter * centre, quarter * centre},
        {"mono layer 2", 2, 60, 0, 1, half, half},
        {"mono layer 3", 2, 100, 0, 2, quarter, quarter},
        {"mono split 1", 2, 20, 1, 1, half, half},
        {"sfinstr split 2", 3, 60, 0, 0, half, 0},
        {"sfinstr split 3", 3, 100, 0, 0, quarter / 2, quarter / 2},
        {"sflooper layer 2", 4, 60, 0, 0, half, 0},
        {"sflooper layer 3", 4, 100, 0, 0, quarter * centre, quarter * centre},
        {"sflooper split 1", 4, 20, 1, 0, half, 0},
    };
    for (const Case &c : cases) {
        std::string score = "i" + std::to_string(c.instr) + " 0 1 " + std::to_string(c.vel) + " " +
                            std::to_string(c.handle) + " " + std::to_string(c.mode) + "\ne";
        Orchestra r(orc, score.c_str());
        ASSERT_EQ(0, r.result) << c.name << r.messages;
        ASSERT_GE(r.left.size(), 1000u) << c.name;
        // One period each from the attack's first step, the attack, the decay and the sustain.
        for (int k : {0, 10, 40, 90}) {
            double g = 1000 * envelope_at(k, c.mode);
            // Takes the middle of the ten samples in period k, away from the steps where the gain
            // changes.
            size_t n = static_cast<size_t>(10 * k + 5);
            EXPECT_TRUE(near(r.left[n], c.left * g)) << c.name << " period " << k << ": " << r.left[n];
            EXPECT_TRUE(near(r.right[n], c.right * g)) << c.name << " period " << k << ": " << r.right[n];
        }
    }
}

TEST(SfontPlayers, BadHandlesStopTheNote)
{
    std::string orc = players(Bank::simple(), "badhandle");
    // Each note fails in its own way: handle 7 is in range but unassigned, 600 lies beyond the
    // table, and instrument 3 is past the bank's single instrument.
    Orchestra bad(orc + "instr 9\naL, aR sfplay 100, 60, 1, 1, 7\nouts aL, aR\nendin\n"
                        "instr 8\na1 sfplaym 100, 60, 1, 1, 600\nouts a1, a1\nendin\n"
                        "instr 7\naL, aR sfinstr 100, 60, 1, 1, 3, gib\nouts aL, aR\nendin\n",
                  "i9 0 0.05\ni8 0 0.05\ni7 0 0.05\ne");
    EXPECT_NE(std::string::npos, bad.messages.find("sfplay: invalid or out-of-range preset number"));
    EXPECT_NE(std::string::npos, bad.messages.find("sfplaym: invalid or out-of-range preset number"));
    EXPECT_NE(std::string::npos, bad.messages.find("sfinstr: instrument out of range"));
    // A refused note has to leave silence, not leftover buffer contents.
    for (float v : bad.left)
        EXPECT_EQ(0.0f, v);
}

// ------------------------------------------------------------- sflooper

// Sample indexes the loop player reads on the ramp, per mode, with the
// loop from 50 to 80 and no crossfade (half a sample off in seconds, so
// that the truncation lands on whole samples).
std::vector<int> loop_model(int mode, int count)
{
    std::vector<int> v;
    for (int n = 0; n < count; n++) {
        // The end is exclusive: sample 80 reads index 50, and the cycle is 30 long.
        if (mode == 0)
            v.push_back(n < 80 ? n : 50 + (n - 80) % 30);
        else if (mode == 1)
            v.push_back(80 - n % 30);
        else if (n < 79)
            v.push_back(n);
        else {
            // One cycle is 80 once, 29 values down and 29 values up, 59 in all. Both turning
            // points are read once a cycle, and the way up goes from 78 straight to 80.
            int k = (n - 79) % 59;  // 80, then 79 down to 51, then 50 up to 78
            v.push_back(k == 0 ? 80 : k < 30 ? 80 - k : 50 + (k - 30));
        }
    }
    return v;
}

TEST(SfontLooper, ModesFollowTheLoop)
{
    const double c = std::sqrt(0.5) * 0.3;
    for (int mode = 0; mode < 3; mode++) {
        // After the loop start and end come the crossfade, the mode, the fade table and the skip
        // switch. 0.0505 s is 50.5 samples and is cut to 50, where an exact 0.05 could round to
        // just below 50.
        std::string score = "i5 0 0.3 0.0505 0.0805 0 " + std::to_string(mode) + " 0 0\ne";
        Orchestra r(players(Bank::simple(), "looper"), score.c_str());
        ASSERT_EQ(0, r.result) << r.messages;
        std::vector<int> want = loop_model(mode, 300);
        for (size_t n = 0; n < 300; n++)
            ASSERT_TRUE(near(r.left[n], c * 10 * want[n])) << "mode " << mode << " sample " << n << ": "
                                                         << r.left[n] / (c * 10);
    }
}

TEST(SfontLooper, CrossfadesLinearAndThroughATable)
{
    const double c = std::sqrt(0.5) * 0.3;
    // Forward loop 50..80 with a crossfade of 10 samples: the first 70
    // samples plain, then fades of s[50 + j] in and s[70 + j] out, and the
    // plain stretch 60..69 between them.
    auto model = [](int n, bool ones) {
        // The fade out starts 10 samples before the loop end, at 70.
        if (n < 70)
            return 10.0 * n;
        // The loop of 30 shares 10 samples between its end and its start, so it repeats after 20.
        int k = (n - 70) % 20;
        if (k >= 10)
            return 10.0 * (60 + k - 10);
        // Halfway through the fade, k = 5, the linear shape gives 550 / 2 + 750 / 2 = 650. With a
        // table of ones both reads pass at full level and add up to 1300.
        double r = k / 10.0;
        return ones ? 10.0 * (50 + k) + 10.0 * (70 + k) : 10.0 * (50 + k) * r + 10.0 * (70 + k) * (1 - r);
    };
    const char *table = "f1 0 16 -7 1 16 1\n";
    for (int ones = 0; ones < 2; ones++) {
        // The last but one field is the fade table: 0 selects the built-in linear fade and 1 the
        // table of ones from the score.
        std::string score = std::string(table) + "i5 0 0.3 0.0505 0.0805 0.0105 0 " + std::to_string(ones) + " 0\ne";
        Orchestra r(players(Bank::simple(), "xfade"), score.c_str());
        ASSERT_EQ(0, r.result) << r.messages;
        for (int n = 0; n < 300; n++)
            ASSERT_TRUE(near(r.left[static_cast<size_t>(n)], c * model(n, ones)))
                << "table " << ones << " sample " << n << ": " << r.left[static_cast<size_t>(n)] / c;
    }
    // Two splits share one crossfade position, which runs past the length:
    // the shape index stays inside the table.
    Bank two = Bank::simple();
    two.presets[0].zones = {{gen(41, 0)}, {gen(41, 0)}};
    Orchestra r(players(two, "xfade2"), (std::string(table) + "i5 0 0.3 0.0505 0.0805 0.0105 0 1 0\ne").c_str());
    ASSERT_EQ(0, r.result) << r.messages;
    // Both layers play the same sample, so the output is exactly twice the single-split model,
    // including inside the fades.
    for (int n = 0; n < 300; n++)
        ASSERT_TRUE(near(r.left[static_cast<size_t>(n)], 2 * c * model(n, true))) << n;
}

TEST(SfontLooper, EmptyLoopsMissingTablesAndFreshSkips)
{
    const char *table = "f1 0 16 -7 1 16 1\n";
    // Empty loops and crossfades of 0 or less never divide by zero.
    for (const char *args : {"0.05 0.05 0.01 0 1", "0.05 0.05 0.01 1 1", "0.05 0.05 0.01 2 1",
                             "0.05 0.04 -0.01 0 0", "0.05 0.05 0 2 0", "0.05 0.09 0.2 1 1",
                             "0.05 0.09 0.2 2 0", "-1 9 0.01 0 1"}) {
        // Each argument list gives loop start, loop end, crossfade, mode and fade table; the skip
        // switch is added here. The lists include a reversed loop, a crossfade longer than the
        // loop, and bounds far outside the sample.
        std::string score = std::string(table) + "i5 0 0.2 " + args + " 0\ne";
        Orchestra r(players(Bank::simple(), "empty"), score.c_str());
        ASSERT_EQ(0, r.result) << args << r.messages;
        ASSERT_GE(r.left.size(), 200u);
        // The ramp peaks at 1990, so the bound catches a runaway gain or a read of foreign memory
        // with large values, and the finite check catches a division by zero.
        for (float v : r.left)
            ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 2000.0f) << args << ": " << v;
    }
    // The score defines no table 5, so the note has to stop with the message.
    Orchestra missing(players(Bank::simple(), "notable"), "i5 0 0.1 0.0505 0.0805 0.0105 0 5 0\ne");
    EXPECT_NE(std::string::npos, missing.messages.find("Invalid ftable no."));
    // The skip switch on an instance that never played starts afresh.
    const double c = std::sqrt(0.5) * 0.3;
    // The last field sets the skip switch on a first note, which has no earlier state to keep.
    Orchestra skip(players(Bank::simple(), "skip"), "i5 0 0.2 0.0505 0.0805 0 0 0 1\ne");
    ASSERT_EQ(0, skip.result) << skip.messages;
    // The expected indexes are those of an ordinary forward loop from sample 0.
    std::vector<int> want = loop_model(0, 200);
    for (size_t n = 0; n < 200; n++)
        ASSERT_TRUE(near(skip.left[n], c * 10 * want[n])) << n;
}

}  // namespace
