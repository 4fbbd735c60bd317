// Linear-prediction opcodes on analysis files the tests write: header
// detection, refused files, frame interpolation, resynthesis against the
// all-pole recursion, pole interpolation and the slot table.
#include "opcodes/core/tests/loop_recovery.h"
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/core/lpc.h"
#include "engine/core/host_api.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using sigtest::k;
using sigtest::Op;
using sigtest::sig;

// Eight samples at 1000 Hz make a control period of 8 ms. The orchestra test at the end repeats
// both values in its header, so a change here has to be made there too, and the formant values
// expected from lpform assume 1000 as well.
constexpr int kKsmps = 8;
constexpr MYFLT kSr = 1000.0f;

// Declare an Env before the opcodes that use it: locals are destroyed in reverse order, so the
// opcodes go first and the engine they point to outlives them.
struct Env : sigtest::Engine {
    Env() : sigtest::Engine(kSr, kKsmps) {}
    // The stand-in note is never deactivated: drop its deinit entries.
    ~Env()
    {
        // The entries are freed without calling them, because by this time the opcodes declared
        // after the Env, with their data, are already destroyed. The next pointer is taken before
        // the free, since the entry can't be read afterwards.
        while (DeinitCallbackEntry *d = note.deinitList) {
            note.deinitList = d->next;
            std::free(d);
        }
    }
};

// An analysis file: an optional header, then frames of floats.
struct LpcFile {
    // The file image in memory, in the machine's own byte order because put() copies the values as
    // they lie.
    std::vector<unsigned char> bytes;

    void word(int32_t v) { put(&v, 4); }
    void real(float v) { put(&v, 4); }
    void put(const void *p, size_t n)
    {
        auto *c = static_cast<const unsigned char *>(p);
        bytes.insert(bytes.end(), c, c + n);
    }
    // Writes six 4-byte fields, 24 bytes, and then pads with zeros up to headersize. The default
    // of 28 adds four zero bytes. A headersize below 24 shortens nothing: the field says 16, say,
    // while 24 bytes are still there, which is what one of the refused cases needs.
    static LpcFile with_header(int32_t magic, int32_t npoles, int32_t nvals, float rate,
                               int32_t headersize = 28, float srate = kSr)
    {
        LpcFile f;
        f.word(headersize);
        f.word(magic);
        f.word(npoles);
        f.word(nvals);
        f.real(rate);
        f.real(srate);
        // The cast keeps the comparison signed, so that a small or negative headersize simply ends
        // the loop at once.
        while (static_cast<int32_t>(f.bytes.size()) < headersize)
            f.bytes.push_back(0);
        return f;
    }
    // Appends any number of values, so a frame can be built in pieces, as pole_file does. The
    // returned reference allows calls to be chained; nothing checks the count against the header's
    // values per frame.
    LpcFile &frame(std::vector<float> values)
    {
        for (float v : values)
            real(v);
        return *this;
    }
};

// Puts the bytes on disk for as long as the object lives. It must outlive the init that opens the
// path.
struct TempFile {
    std::string path;
    explicit TempFile(const LpcFile &f)
    {
        char name[] = "/tmp/lpc_test_XXXXXX";
        // mkstemp creates the file and overwrites the X's in name, so the path can be taken from
        // the array only after this call.
        int fd = mkstemp(name);
        if (fd >= 0) {
            // An empty image still leaves a file of length 0 on disk, which tests a file that
            // exists but has no content, as opposed to a missing one.
            if (!f.bytes.empty())
                (void) !write(fd, f.bytes.data(), f.bytes.size());
            close(fd);
        }
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
};

// A string argument: the text stored in the argument's slot.
sigtest::Arg text(const std::string &s)
{
    sigtest::Arg a;
    // Whole slots are counted, and two extra cover both the remainder of the division and the
    // closing zero. With 4-byte slots a text of 20 characters gets 20 / 4 + 2 = 7 slots, 28 bytes,
    // for the 21 that are copied.
    a.v.assign(s.size() / sizeof(MYFLT) + 2, 0.0f);
    std::memcpy(a.v.data(), s.c_str(), s.size() + 1);
    return a;
}

// An lpread on a file of its own. The member file must stay declared before op: members are built
// in declaration order, and op's argument list already reads file.path. With npoles and rate left
// at 0, the file's header has to supply them.
struct Reader {
    TempFile file;
    Op op;
    Reader(Env &e, const LpcFile &f, MYFLT npoles = 0, MYFLT rate = 0)
        : file(f), op(e, "lpread", 4, {k(0), text(file.path), k(npoles), k(rate)}, 0)
    {
        // Bit 1 marks the second argument, the file name, as text; without it the slot would count
        // as a number.
        op.stmt.st.text.inputStringMask = 2;
    }
    LpreadState &s() { return op.as<LpreadState>(); }
    // The first sample of output i, which is enough for outputs at control rate.
    MYFLT out(int i) { return op.out[static_cast<size_t>(i)][0]; }
};

// Reverses the four bytes. 999 is 0x000003E7: the third term moves 03 to 0x00030000, the last
// moves E7 to 0xE7000000, and the result is 0xE7030000.
uint32_t swap32(uint32_t u) { return (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24); }

TEST(LpcFiles, HeaderDetection)
{
    // Three frames of two coefficients, or of one pole pair... two pairs.
    LpcFile coef = LpcFile::with_header(999, 2, 6, 100);
    // A frame holds four leading values and then the filter data. Two coefficients need 4 + 2 = 6
    // values, while two poles, each a magnitude and an angle, need 4 + 2 * 2 = 8.
    LpcFile pole = LpcFile::with_header(2399, 2, 8, 100);
    for (int f = 0; f < 3; f++) {
        coef.frame({1.0f + f, 2, 3, 4, 0.1f * f, 0.2f});
        pole.frame({1, 2, 3, 4, 0.9f, 0.3f, 0.9f, -0.3f});
    }
    {
        Env e;
        // The arguments 7 and 50 contradict the header's 2 poles and rate of 100, so the checks
        // below show that the header wins and that this is reported.
        Reader r(e, coef, 7, 50);
        ASSERT_EQ(0, r.op.init(e.q)) << e.messages;
        EXPECT_EQ(0, r.s().src.poles);
        EXPECT_EQ(28, r.s().headlen);
        EXPECT_EQ(2, r.s().src.npoles);
        // Frame positions have 16 fraction bits. With three frames the last has index 2, and the
        // limit sits one step below it, so that reading a frame and its successor stays inside the
        // file.
        EXPECT_EQ(2 * 65536 - 1, r.s().lastfram16);
        EXPECT_NE(std::string::npos, e.messages.find("Using filter coefficient type of file."));
        EXPECT_NE(std::string::npos, e.messages.find("lpheader overriding inputs"));
    }
    {
        Env e;
        Reader r(e, pole);
        ASSERT_EQ(0, r.op.init(e.q)) << e.messages;
        EXPECT_EQ(1, r.s().src.poles);
        EXPECT_NE(std::string::npos, e.messages.find("Using pole type of file."));
        // This reader got 0 for both arguments, so there is nothing to override and no such
        // message.
        EXPECT_EQ(std::string::npos, e.messages.find("overriding"));
    }
    // Byte-swapped magic: 999 is refused, 2399 is not recognised.
    for (int32_t magic : {999, 2399}) {
        // The swapped magic is the one field changed; the other header fields keep the native
        // order.
        LpcFile f = LpcFile::with_header(static_cast<int32_t>(swap32(static_cast<uint32_t>(magic))), 2, 6, 100);
        for (int i = 0; i < 3; i++)
            f.frame({1, 2, 3, 4, 0, 0});
        Env e;
        Reader r(e, f, 2, 100);
        int res = r.op.init(e.q);
        if (magic == 999) {
            EXPECT_NE(0, res);
            ASSERT_EQ(1u, e.errors.size());
            EXPECT_EQ("INIT: file " + r.file.path + " bytes are in wrong order", e.errors[0]);
        } else {
            // With no header recognised, the arguments 2 and 100 take over: frames start at byte 0
            // and have 2 + 4 = 6 values, the former header being read as data. The errors.at(0) in
            // the message is evaluated only when the check fails, so an empty list does no harm.
            EXPECT_EQ(0, res) << e.errors.at(0);
            EXPECT_EQ(0, r.s().headlen);
            EXPECT_EQ(6, r.s().nvals);
        }
    }
}

// Each case gets a new engine and file, so one error is expected in total, and the index 0 is the
// error of that case. The table also holds one file that must load, to show that the refusals come
// from the single field changed.
TEST(LpcFiles, UnreadableFilesAreInitErrorsNamingThem)
{
    // Takes the file by value, so a header can be passed as a temporary and the caller's copy
    // stays as it was.
    auto frames = [](LpcFile f, int count, int nvals) {
        for (int i = 0; i < count * nvals; i++)
            f.real(0.5f);
        return f;
    };
    // A null message means that init must succeed. Messages without %s are compared as they stand.
    struct Case {
        LpcFile file;
        MYFLT npoles, rate;
        const char *message;  // after "INIT: "; %s is the file name
    };
    // Each entry has to get past the checks before the one it names. The header size of 4000 with
    // no frames is a file of just 4000 bytes, so its header fits and the frame count is what
    // fails. The 1001-pole file has the right 1005 values per frame, leaving the pole limit as the
    // reason. Four coefficients, or two poles, need 8 values where the header says 6.
    std::vector<Case> cases = {
        {frames(LpcFile::with_header(999, 2, 6, 100, 16), 3, 6), 0, 0, "lpread: %s: header size 16 outside the file"},
        {frames(LpcFile::with_header(999, 2, 6, 100, 28), 3, 6), 0, 0, nullptr},
        {LpcFile::with_header(999, 2, 6, 100, 4000), 0, 0, "lpread: %s: fewer than two frames"},
        {frames(LpcFile::with_header(999, 0, 6, 100), 3, 6), 0, 0, "lpread: %s: pole count 0 below 1"},
        {frames(LpcFile::with_header(999, -3, 6, 100), 3, 6), 0, 0, "lpread: %s: pole count -3 below 1"},
        {frames(LpcFile::with_header(999, 1001, 1005, 100), 2, 1005), 0, 0, "npoles > MAXPOLES"},
        {frames(LpcFile::with_header(999, 4, 6, 100), 3, 6), 0, 0, "lpread: %s: 6 values per frame, 8 needed"},
        {frames(LpcFile::with_header(2399, 2, 6, 100), 3, 6), 0, 0, "lpread: %s: 6 values per frame, 8 needed"},
        {frames(LpcFile::with_header(999, 2, 6, 100), 1, 6), 0, 0, "lpread: %s: fewer than two frames"},
        {frames(LpcFile{}, 1, 6), 2, 100, "lpread: %s: fewer than two frames"},
        {frames(LpcFile{}, 3, 6), 0, 100, "insufficient args and no file header"},
        {frames(LpcFile{}, 3, 6), 2, 0, "insufficient args and no file header"},
        {LpcFile{}, 2, 100, "LPREAD cannot load %s"},
    };
    // Header size beyond the file: a header that claims 4000 bytes.
    LpcFile beyond = frames(LpcFile::with_header(999, 2, 6, 100), 3, 6);
    // The size field is the first word, low byte first: 0x0FA0 is 15 * 256 + 160 = 4000. The upper
    // two bytes are already 0, as the old value was 28. The file itself has 28 + 72 = 100 bytes.
    beyond.bytes[0] = 0xA0;
    beyond.bytes[1] = 0x0F;
    cases.push_back({beyond, 0, 0, "lpread: %s: header size 4000 outside the file"});
    LpcFile shortHeader;
    // Eight bytes with a known magic: enough to be taken for a header, but not enough to hold its
    // fields.
    shortHeader.word(24);
    shortHeader.word(999);
    cases.push_back({shortHeader, 0, 0, "lpread: %s: header shorter than 24 bytes"});
    for (Case &c : cases) {
        Env e;
        Reader r(e, c.file, c.npoles, c.rate);
        int res = r.op.init(e.q);
        if (!c.message) {
            EXPECT_EQ(0, res);
            continue;
        }
        EXPECT_NE(0, res) << c.message;
        ASSERT_EQ(1u, e.errors.size()) << c.message;
        std::string want = c.message;
        // The temporary name differs on every run, so the expected text is completed here.
        if (size_t at = want.find("%s"); at != std::string::npos)
            want.replace(at, 2, r.file.path);
        EXPECT_EQ("INIT: " + want, e.errors[0]);
        // After a refused init the opcode must also refuse to run, with a message of its own, and
        // not work on a half-filled state.
        EXPECT_NE(0, r.op.perf(e.q, 'k'));
        EXPECT_EQ("PERF: lpread: not initialised", e.errors.back());
    }
    Env e;
    // Built without Reader, because Reader would create the file that has to be missing here.
    Op missing(e, "lpread", 4, {k(0), text("/nonexistent/lpc"), k(2), k(100)}, 0);
    missing.stmt.st.text.inputStringMask = 2;
    EXPECT_NE(0, missing.init(e.q));
    EXPECT_EQ("INIT: LPREAD cannot load /nonexistent/lpc", e.errors.at(0));
}

TEST(LpcRead, InterpolatesBetweenFramesAndHoldsTheLast)
{
    // At 100 frames a second, time 0.005 falls on frame 0.5. The first value is ten times the
    // frame number and the coefficients are plus and minus it, so a reading gives the fractional
    // position away; the values 1, 2 and 3 must come through interpolation unchanged.
    LpcFile f = LpcFile::with_header(999, 2, 6, 100);
    for (int i = 0; i < 3; i++)
        f.frame({10.0f * i, 1, 2, 3, static_cast<float>(i), -static_cast<float>(i)});
    Env e;
    Reader r(e, f);
    ASSERT_EQ(0, r.op.init(e.q));
    struct Case {
        MYFLT time;
        double frame;  // fractional frame read
    };
    // The end holds frame 1 and frame 2 at 65535/65536.
    for (Case c : {Case{0.0f, 0.0}, Case{0.005f, 0.5}, Case{0.0125f, 1.25}, Case{0.5f, 2.0 - 1.0 / 65536},
                   Case{1e30f, 2.0 - 1.0 / 65536}}) {
        // Time 0.5 asks for frame 50 of a file that ends at 2 and gets the held end. 1e30 must
        // give the same result although its frame position fits no integer type.
        r.op.in[0].v[0] = c.time;
        ASSERT_EQ(0, r.op.perf(e.q, 'k'));
        EXPECT_NEAR(10.0 * c.frame, r.out(0), 1e-3) << c.time;
        EXPECT_FLOAT_EQ(1.0f, r.out(1));
        EXPECT_NEAR(c.frame, r.s().src.frame[0], 1e-4) << c.time;
        EXPECT_NEAR(-c.frame, r.s().src.frame[1], 1e-4) << c.time;
    }
    // Two of the periods above ran past the end, 0.5 and 1e30, yet the warning may appear once.
    // The search resumes one character after the last hit, so repeats would be counted.
    size_t warned = 0;
    for (size_t at = e.messages.find("lpread ktimpnt truncated to last frame"); at != std::string::npos;
         at = e.messages.find("lpread ktimpnt truncated", at + 1))
        warned++;
    EXPECT_EQ(1u, warned) << "once per note";
    // A time before the start is an error and isn't held at frame 0 the way a late time is held at
    // the end.
    r.op.in[0].v[0] = -0.01f;
    EXPECT_NE(0, r.op.perf(e.q, 'k'));
    EXPECT_EQ("PERF: lpread timpnt < 0", e.errors.back());
}

// y[t] = x[t] + sum coef[k] y[t - n + k]
std::vector<double> all_pole(const std::vector<double> &coef, const std::vector<MYFLT> &x)
{
    // The reference filter, in double precision. The last coefficient belongs to the newest
    // output: for {-0.2, 0.35, 0.4}, y[1] is x[1] + 0.4 * y[0]. The test on t + j skips outputs
    // from before the start, which count as 0.
    const size_t n = coef.size();
    std::vector<double> y(x.size());
    for (size_t t = 0; t < x.size(); t++) {
        double s = x[t];
        for (size_t j = 0; j < n; j++)
            if (t + j >= n)
                s += coef[j] * y[t + j - n];
        y[t] = s;
    }
    return y;
}

// A unit impulse excites the filter, and the quiet sine goes on after it, so that later samples
// still depend on the input and not just on the decay.
std::vector<MYFLT> input(int samples)
{
    std::vector<MYFLT> x(static_cast<size_t>(samples));
    for (int t = 0; t < samples; t++)
        x[static_cast<size_t>(t)] = static_cast<MYFLT>((t == 0 ? 1.0 : 0.0) + 0.1 * std::sin(0.7 * t));
    return x;
}

// Runs a reader and one consumer for `periods` periods over `x`.
std::vector<MYFLT> resynth(Env &e, Reader &r, Op &op, const std::vector<MYFLT> &x, int periods)
{
    std::vector<MYFLT> y;
    // x must hold at least periods * kKsmps samples. The reader runs first in each period because
    // the consumer filters with the frame that the reader has just put in the shared source.
    for (int n = 0; n < periods; n++) {
        EXPECT_EQ(0, r.op.perf(e.q, 'k'));
        for (int i = 0; i < kKsmps; i++)
            op.in[0].v[i] = x[static_cast<size_t>(n * kKsmps + i)];
        EXPECT_EQ(0, op.perf(e.q, 'a'));
        y.insert(y.end(), op.out[0].begin(), op.out[0].end());
    }
    return y;
}

TEST(LpcResynthesis, LpresonIsTheAllPoleRecursionAndLpfresonAtRatioOneMatches)
{
    const std::vector<double> coef = {-0.2, 0.35, 0.4};
    LpcFile f = LpcFile::with_header(999, 3, 7, 100);
    // Two frames, because lpread refuses fewer, and equal ones, so that interpolation leaves the
    // coefficients constant as all_pole assumes.
    for (int i = 0; i < 2; i++)
        f.frame({1, 1, 1, 1, -0.2f, 0.35f, 0.4f});
    Env e;
    Reader r(e, f);
    ASSERT_EQ(0, r.op.init(e.q));
    Op reson(e, "lpreson", 1, {sig(kKsmps)});
    Op freson(e, "lpfreson", 1, {sig(kKsmps), k(1)});
    // The reader's init has to come before these: it registers the source that the consumers look
    // up in their own init.
    ASSERT_EQ(0, reson.init(e.q));
    ASSERT_EQ(0, freson.init(e.q));
    std::vector<MYFLT> x = input(80);
    std::vector<double> want = all_pole(coef, x);
    std::vector<MYFLT> got = resynth(e, r, reson, x, 10);
    for (size_t t = 0; t < want.size(); t++)
        ASSERT_NEAR(want[t], got[t], 1e-4) << t;
    // lpfreson has a history of its own, still empty, so the same input from the start must give
    // the same output although lpreson has already used the reader.
    std::vector<MYFLT> warped = resynth(e, r, freson, x, 10);
    for (size_t t = 0; t < want.size(); t++)
        ASSERT_FLOAT_EQ(got[t], warped[t]) << t;

    // Another ratio warps (and stays finite); none at or below 0.
    freson.in[1].v[0] = 1.5f;
    std::vector<MYFLT> other = resynth(e, r, freson, x, 2);
    for (MYFLT v : other)
        ASSERT_TRUE(std::isfinite(v));
    // The ratio is checked while running, since it may change from period to period; a value of 0
    // fails the period.
    freson.in[1].v[0] = 0.0f;
    EXPECT_NE(0, freson.perf(e.q, 'a'));
    EXPECT_EQ("PERF: illegal frqratio,  0.00", e.errors.back());
}

// A NaN or infinite sample makes every later output so; the past outputs
// and the chain are also kept from one note to the next.
TEST(LpcResynthesis, SoundAgainAfterANaNOrInfiniteSample)
{
    LpcFile f = LpcFile::with_header(999, 3, 7, 100);
    for (int i = 0; i < 2; i++)
        f.frame({1, 1, 1, 1, -0.2f, 0.35f, 0.4f});
    struct Case {
        const char *name;
        std::vector<sigtest::Arg> args;
    };
    const Case cases[] = {{"lpreson", {sig(kKsmps)}}, {"lpfreson", {sig(kKsmps), k(1.5f)}}};
    for (const Case &c : cases)
        for (MYFLT bad : looptest::kBad) {
            Env e;
            Reader r(e, f);
            ASSERT_EQ(0, r.op.init(e.q));
            Op op(e, c.name, 1, c.args);
            // The keep flag is ignored because neither opcode has such a switch: a second init on
            // the same data block is the next note. The loop is 3 samples, one for each
            // coefficient, which recovers() rounds up to one period of 8; the bad sample lands at
            // index 4.
            const looptest::Loop l{
                [&](bool) { return op.init(e.q); },
                [&](const std::vector<MYFLT> &x) {
                    // The reader runs in every period here too, as lpreson and lpfreson take their
                    // coefficients from its source.
                    EXPECT_EQ(0, r.op.perf(e.q, 'k'));
                    std::copy(x.begin(), x.end(), op.in[0].v.begin());
                    EXPECT_EQ(0, op.perf(e.q, 'a'));
                    return op.out[0];
                },
                kKsmps, 3};
            looptest::recovers(l, bad, std::string(c.name) + " after " + std::to_string(bad));
        }
}

TEST(LpcResynthesis, PoleFramesBecomeTheirResonator)
{
    const double rad = 0.9, th = 0.3;
    LpcFile f = LpcFile::with_header(2399, 2, 8, 100);
    for (int i = 0; i < 2; i++)
        f.frame({1, 1, 1, 1, static_cast<float>(rad), static_cast<float>(th), static_cast<float>(rad),
                 static_cast<float>(-th)});
    Env e;
    Reader r(e, f);
    ASSERT_EQ(0, r.op.init(e.q));
    Op reson(e, "lpreson", 1, {sig(kKsmps)});
    ASSERT_EQ(0, reson.init(e.q));
    Op freson(e, "lpfreson", 1, {sig(kKsmps), k(1)});
    EXPECT_NE(0, freson.init(e.q));
    EXPECT_EQ("INIT: Pole file not supported for this opcode !", e.errors.back());
    std::vector<MYFLT> x = input(64);
    // A conjugate pair of magnitude r and angle th has the recursion y[t] = x[t] + 2 r cos(th)
    // y[t-1] - r * r * y[t-2]. The older output comes first in the list, so the coefficients are
    // -0.81 and about 1.72.
    std::vector<double> want = all_pole({-rad * rad, 2 * rad * std::cos(th)}, x);
    std::vector<MYFLT> got = resynth(e, r, reson, x, 8);
    for (size_t t = 0; t < want.size(); t++)
        ASSERT_NEAR(want[t], got[t], 1e-4) << t;
    // The source still holds poles for other readers.
    EXPECT_FLOAT_EQ(static_cast<float>(rad), r.s().src.frame[0]);

    // A pole of magnitude 0 has no inverse: the last filter stays.
    LpcSource &src = r.s().src;
    // Written straight into the shared source. The reader isn't run again before lpreson, as it
    // would put 0.9 back.
    src.frame[0] = 0.0f;
    for (int i = 0; i < kKsmps; i++)
        reson.in[0].v[i] = 0.0f;
    ASSERT_EQ(0, reson.perf(e.q, 'a'));
    for (MYFLT v : reson.out[0])
        ASSERT_TRUE(std::isfinite(v));
    // coef[0] belongs to the oldest output and is still -0.81 from the last period that could be
    // converted.
    EXPECT_FLOAT_EQ(static_cast<float>(-rad * rad), reson.as<LpresonState>().coef[0]);
}

TEST(LpcPoles, SortAndInterpolation)
{
    struct Case {
        std::vector<MYFLT> mag, ang, wantMag, wantAng;
    };
    for (const Case &c : std::vector<Case>{
             // by |angle|
             {{0.5f, 0.7f, 0.9f}, {0.3f, -0.1f, 0.2f}, {0.7f, 0.9f, 0.5f}, {-0.1f, 0.2f, 0.3f}},
             // equal |angle|: by magnitude, then by signed angle
             {{0.9f, 0.5f, 0.5f}, {0.2f, 0.2f, -0.2f}, {0.5f, 0.5f, 0.9f}, {-0.2f, 0.2f, 0.2f}},
         }) {
        std::vector<MYFLT> m = c.mag, a = c.ang;
        // Sorts both arrays in place as pairs, so a magnitude keeps its angle.
        sortPoles(static_cast<int>(m.size()), m.data(), a.data());
        EXPECT_EQ(c.wantMag, m);
        EXPECT_EQ(c.wantAng, a);
    }
    MYFLT m1[] = {0.8f, 0.8f}, a1[] = {0.4f, -0.4f};
    MYFLT m2[] = {0.6f, 0.5f}, a2[] = {static_cast<MYFLT>(std::numbers::pi), 0.2f};
    MYFLT mo[2], ao[2];
    // Both sets are sorted before they are paired. The first becomes -0.4, 0.4, with equal
    // magnitudes; the second becomes -0.6 at 0, then 0.5 at 0.2. A quarter of the way gives 0.45
    // at -0.3 and 0.725 at 0.35.
    ASSERT_TRUE(interpolatePoles(2, m1, a1, m2, a2, 0.25f, mo, ao));
    // The pole at pi becomes magnitude -0.6 at angle 0, which sorts first.
    EXPECT_FLOAT_EQ(0.8f + (-0.6f - 0.8f) * 0.25f, mo[0]);
    EXPECT_FLOAT_EQ(-0.4f + 0.25f * (0.0f + 0.4f), ao[0]);
    EXPECT_FLOAT_EQ(0.8f + (0.5f - 0.8f) * 0.25f, mo[1]);
    EXPECT_FLOAT_EQ(0.4f + 0.25f * (0.2f - 0.4f), ao[1]);
    EXPECT_FALSE(interpolatePoles(1, m1, a1, m2, a2, 0.5f, mo, ao));

    // An odd pole count fails every period.
    LpcFile f = LpcFile::with_header(2399, 1, 6, 100);
    // One pole needs 4 + 2 = 6 values, so the file itself is accepted, and the failure comes from
    // the interpolation.
    f.frame({1, 1, 1, 1, 0.5f, 0.1f}).frame({1, 1, 1, 1, 0.5f, 0.1f});
    Env e;
    Reader r(e, f);
    ASSERT_EQ(0, r.op.init(e.q));
    EXPECT_NE(0, r.op.perf(e.q, 'k'));
    EXPECT_EQ("PERF: Interpolation failed", e.errors.back());
}

// Makes slot n the current one, so opcodes whose init follows publish to it or read from it; the
// order of declarations in the tests is therefore part of the test. The check is an EXPECT because
// a constructor can't return the way an ASSERT needs.
struct Slot {
    Op op;
    Slot(Env &e, MYFLT n) : op(e, "lpslot", 0, {k(n)}) { EXPECT_EQ(0, op.init(e.q)); }
};

// Two equal frames of conjugate pairs: poles with an odd index get the negated angle. npoles
// should be even, or the last pole has no partner.
LpcFile pole_file(MYFLT rad, MYFLT ang, int npoles = 2)
{
    LpcFile f = LpcFile::with_header(2399, npoles, 4 + 2 * npoles, 100);
    for (int i = 0; i < 2; i++) {
        f.frame({1, 1, 1, 1});
        for (int p = 0; p < npoles; p++)
            f.frame({rad, p & 1 ? -ang : ang});
    }
    return f;
}

TEST(LpcSlots, GrowthRegistrationAndLpinterp)
{
    Env e;
    EXPECT_EQ(0, e.q->lpcSlotCount);
    Slot five(e, 5);
    // Asking for slot 5 gives a table of 25 entries. Slots 6 to 9 below lie inside it, and 100
    // lies outside, which a later case uses.
    EXPECT_EQ(25, e.q->lpcSlotCount);
    Reader a(e, pole_file(0.9f, 0.2f));
    ASSERT_EQ(0, a.op.init(e.q));
    // The table holds a pointer into the reader's data block and no copy, so the frame seen
    // through the slot changes as the reader runs.
    EXPECT_EQ(&a.s().src, e.q->lpcSlots[5]);
    Slot six(e, 6);
    Reader b(e, pole_file(0.7f, 0.4f));
    ASSERT_EQ(0, b.op.init(e.q));
    // Moves on before lpinterp starts, so that the mix gets a slot of its own and leaves its
    // second input in slot 6.
    Slot seven(e, 7);
    Op mix(e, "lpinterp", 0, {k(5), k(6), k(0.5f)});
    ASSERT_EQ(0, mix.init(e.q));
    EXPECT_EQ(e.q->lpcSlots[7], &mix.as<LpinterpState>().src);
    ASSERT_EQ(0, a.op.perf(e.q, 'k'));
    ASSERT_EQ(0, b.op.perf(e.q, 'k'));
    // Both readers must have run in this period before the mix. Halfway between 0.9 at 0.2 and 0.7
    // at 0.4 lies 0.8 at 0.3, and sorting puts the pole with the negative angle first.
    ASSERT_EQ(0, mix.perf(e.q, 'k'));
    const LpcSource &m = mix.as<LpinterpState>().src;
    EXPECT_FLOAT_EQ(0.8f, m.frame[0]);
    EXPECT_FLOAT_EQ(-0.3f, m.frame[1]);
    EXPECT_FLOAT_EQ(0.3f, m.frame[3]);

    // lpform reads formant 0 from pole 1 of the mix; beyond the frame, 0.
    Op form(e, "lpform", 2, {k(1)}, 0);
    // The current slot is still 7, so lpform takes the mix as its source. This has to happen
    // before slot 8 is selected.
    ASSERT_EQ(0, form.init(e.q));
    struct Case {
        MYFLT number;
        double cf, bw;
    };
    // The angle 0.3 at 1000 Hz is a centre frequency of about 47.7 Hz, and the magnitude 0.8 a
    // bandwidth of about 71 Hz. Numbers 0 and 1 both give this pole.
    for (Case c : {Case{0, 0.3 * 1000 / (2 * std::numbers::pi), -std::log(0.8) * 1000 / std::numbers::pi},
                   Case{1, 0.3 * 1000 / (2 * std::numbers::pi), -std::log(0.8) * 1000 / std::numbers::pi},
                   Case{2, 0, 0}, Case{900, 0, 0}}) {
        form.in[0].v[0] = c.number;
        ASSERT_EQ(0, form.perf(e.q, 'k'));
        EXPECT_NEAR(c.cf, form.out[0][0], 1e-3) << c.number;
        EXPECT_NEAR(c.bw, form.out[1][0], 1e-3) << c.number;
    }

    struct Bad {
        MYFLT a, b;
        const char *message;
    };
    Slot eight(e, 8);
    Reader coef(e, [] {
        LpcFile f = LpcFile::with_header(999, 2, 6, 100);
        return f.frame({1, 1, 1, 1, 0, 0}).frame({1, 1, 1, 1, 0, 0});
    }());
    ASSERT_EQ(0, coef.op.init(e.q));
    Slot nine(e, 9);
    Reader four(e, pole_file(0.5f, 0.1f, 4));
    ASSERT_EQ(0, four.op.init(e.q));
    // Slot 0 is inside the table but empty, 100 and -1 are outside it, slot 8 holds coefficients,
    // and slot 9 holds four poles against the two in slot 5.
    for (Bad c : {Bad{5, 0, "LPC slot is not allocated"}, Bad{5, 100, "LPC slot is not allocated"},
                  Bad{-1, 5, "LPC slot is not allocated"}, Bad{5, 8, "lpinterpol works only with poles files.."},
                  Bad{5, 9, "The poles files have different pole count"}}) {
        Op bad(e, "lpinterp", 0, {k(c.a), k(c.b), k(0.5f)});
        EXPECT_NE(0, bad.init(e.q));
        EXPECT_EQ(std::string("INIT: ") + c.message, e.errors.back());
    }
    Op negative(e, "lpslot", 0, {k(-1)});
    EXPECT_NE(0, negative.init(e.q));
    EXPECT_EQ("INIT: lpslot number should be positive", e.errors.back());
}

TEST(LpcSlots, ConsumersNeedASourceAndGoSilentWhenItGoesAway)
{
    Env e;
    // Slot 3 exists but holds no source yet, so the three inits must fail on the empty entry.
    Slot three(e, 3);
    for (const char *name : {"lpreson", "lpfreson", "lpform"}) {
        // Tells lpform from the two filters by its letters: lpreson has an r at index 2, lpfreson
        // has f and then r, lpform has f and then o. The filters take a signal and give one audio
        // output; lpform takes a number and gives two control outputs.
        bool audio = name[2] != 'f' || name[3] == 'r';
        std::vector<sigtest::Arg> in = {audio ? sig(kKsmps) : k(1)};
        if (std::string(name) == "lpfreson")
            in.push_back(k(1));
        Op op(e, name, audio ? 1 : 2, in, audio ? 1 : 0);
        EXPECT_NE(0, op.init(e.q)) << name;
        EXPECT_EQ("INIT: LPC slot is not allocated", e.errors.back());
    }
    LpcFile f = LpcFile::with_header(999, 2, 6, 100);
    f.frame({1, 1, 1, 1, 0.5f, 0.2f}).frame({1, 1, 1, 1, 0.5f, 0.2f});
    Reader r(e, f);
    ASSERT_EQ(0, r.op.init(e.q));
    Op reson(e, "lpreson", 1, {sig(kKsmps, 1.0f)});
    ASSERT_EQ(0, reson.init(e.q));
    ASSERT_EQ(0, r.op.perf(e.q, 'k'));
    ASSERT_EQ(0, reson.perf(e.q, 'a'));
    // Shows that the filter sounds while its source is there; otherwise the zeros checked below
    // would prove nothing.
    EXPECT_NE(0.0f, reson.out[0][kKsmps - 1]);
    // The reader's note ends: its slot is cleared, the consumer goes silent.
    quarelDeinitialiseOpcodes(e.q, &e.note);
    EXPECT_EQ(nullptr, e.q->lpcSlots[3]);
    // A vanished source isn't an error: the period succeeds and its output is filled with zeros,
    // with no ringing from the filter's history.
    ASSERT_EQ(0, reson.perf(e.q, 'a'));
    for (MYFLT v : reson.out[0])
        EXPECT_EQ(0.0f, v);
}

}  // namespace

namespace {

TEST(LpcResynthesis, OrchestraResynthesisesFromANamedFile)
{
    // One coefficient of 0.5 on the previous output: an impulse decays by
    // halves. lpread publishes in slot 0, lpreson reads it.
    LpcFile f = LpcFile::with_header(999, 1, 5, 100);
    f.frame({1, 2, 3, 4, 0.5f}).frame({1, 2, 3, 4, 0.5f});
    // Named, so that the file is still there when the render below opens it.
    TempFile file(f);
    // upsamp copies kimp before the line that clears it, so the first period carries eight ones
    // and later ones are 0. The pole count and rate are left out and come from the header. 0.016
    // seconds are 16 samples, two periods.
    sigtest::Render r("sr = 1000\nksmps = 8\nnchnls = 1\n0dbfs = 1\n"
                      "instr 1\n"
                      "kimp init 1\n"
                      "a1 upsamp kimp\n"
                      "kimp = 0\n"
                      "k1, k2, k3, k4 lpread 0, \"" + file.path + "\"\n"
                      "a2 lpreson a1\n"
                      "out a2\n"
                      "endin\n",
                      "i1 0 0.016\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 16u) << r.messages;
    // Eight samples of 1 in, then silence: y = x + 0.5 y[t-1].
    double y = 0;
    for (size_t t = 0; t < 16; t++) {
        // The output climbs 1, 1.5, 1.75 up to 1.9921875 at sample 7, then halves from sample to
        // sample.
        y = (t < 8 ? 1.0 : 0.0) + 0.5 * y;
        EXPECT_NEAR(y, r.samples[t], 1e-5) << t;
    }
}

}  // namespace
