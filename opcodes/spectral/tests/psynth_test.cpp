// Track lists built by hand, resynthesised by the oscillator banks and
// transformed into other lists, control values and a spectrum.
#include "opcodes/core/tests/ops_fixture.h"
#include "opcodes/spectral/psynth.h"
#include "engine/core/registry.h"
#include "engine/performance/rates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace quarel::tracks;
using opstest::Block;

// One track in plain values, in the same order as the four consecutive MYFLTs a track takes in
// frame memory. The id is an int here and is converted on the way in and out, so -1 must not be
// used for a real track: it marks the end of a list.
struct T {
    float amp, freq, phase;
    int id;
};

// Engine with a chosen sample rate, plus helpers that fill function tables and call an opcode's
// routines straight from its table row, without an orchestra.
struct Fixture : opstest::Engine {
    explicit Fixture(float sr = 44100, int ksmps = 16) : Engine(ksmps)
    {
        // Both rates are written before set_rate_constants() runs, so that it sees the new pair.
        // With sr 16000 and ksmps 16, kr becomes 1000.
        q->sr = sr;
        q->kr = sr / ksmps;
        quarel::set_rate_constants(q);
    }
    // A table of `size` points holding one sine cycle, guard point included.
    void sine(int number, int size)
    {
        ASSERT_EQ(0, quarelFTAlloc(q, number, size));
        MYFLT *v = nullptr;
        ASSERT_EQ(size, quarelGetTable(q, &v, number));
        // The loop runs to i == size on purpose: the extra guard point repeats the start of the
        // cycle, so interpolation past the last point meets sin(2 pi), about 0, rather than a
        // leftover value.
        for (int i = 0; i <= size; i++)
            v[i] = static_cast<MYFLT>(std::sin(2 * M_PI * i / size));
    }
    // The last element of `v` becomes the guard point, so the table is one shorter than the
    // vector: five values make a table of four points. `v` must hold at least two values.
    void values(int number, std::vector<MYFLT> v)
    {
        ASSERT_EQ(0, quarelFTAlloc(q, number, static_cast<int>(v.size()) - 1));
        MYFLT *d = nullptr;
        quarelGetTable(q, &d, number);
        std::copy(v.begin(), v.end(), d);
    }
    // Calls one routine of the named opcode on a prepared data block: 'i' picks the init routine,
    // 'k' the control routine and any other letter the audio routine. An unknown name or an empty
    // routine slot gives -1, so callers that expect 0 fail rather than pass by accident.
    int run(const char *name, char rate, void *data)
    {
        int i = find_opcode(q, name);
        if (i <= 0) {
            ADD_FAILURE() << "no row " << name;
            return -1;
        }
        const OpcodeEntry &e = q->opcodeEntries[i];
        SUBR f = rate == 'i' ? e.initRoutine : rate == 'k' ? e.controlRoutine : e.audioRoutine;
        return f ? f(q, data) : -1;
    }
    // Gives an empty string when nothing was reported, so a search for an expected message fails
    // normally instead of reading from an empty list.
    std::string lastError() const { return errors.empty() ? "" : errors.back(); }
};

// A TRACKS stream of FFT size N whose frame memory holds exactly N/2 + 1
// tracks.
struct Tracks {
    FsigStream f{};
    Tracks(QUAREL *q, int N, int hop = 32)
    {
        f.fftSize = N;
        f.overlap = hop;
        f.windowSize = N;
        f.windowType = 1;
        f.format = 3;
        f.frameCount = 1;
        // Four values for each of N/2 + 1 tracks make 2N + 4. With N = 16 that is 36 values or
        // nine tracks; with N = 4 it is 12 values or three. The tight size matters to the tests
        // that fill every slot and expect reading to stop there.
        q->quarelAuxAlloc(q, (2 * size_t(N) + 4) * sizeof(MYFLT), &f.frame);
    }
    int bins() const { return f.fftSize / 2 + 1; }
    MYFLT *data() { return static_cast<MYFLT *>(f.frame.auxp); }
    // A new frame holding the list, ended by -1 when there is room.
    void set(const std::vector<T> &list)
    {
        // The list must not be longer than bins(), since nothing here checks it before writing.
        for (size_t i = 0; i < list.size(); i++) {
            MYFLT *t = data() + 4 * i;
            t[0] = list[i].amp;
            t[1] = list[i].freq;
            t[2] = list[i].phase;
            t[3] = static_cast<MYFLT>(list[i].id);
        }
        // Only the id of the end slot is written. Amplitude and frequency there, and all slots
        // behind it, keep what earlier frames left. A list that fills the memory has no end mark,
        // and its reader has to stop at the slot count.
        if (static_cast<int>(list.size()) < bins())
            data()[4 * list.size() + 3] = -1;
        // The opcodes recognise a new frame by this count. Values changed through data() without
        // raising it go unnoticed, which the scale and shift test relies on.
        f.frameCount++;
    }
};

// The list a TRACKS stream holds, up to its first -1.
std::vector<T> list_of(const FsigStream &f)
{
    std::vector<T> v;
    const MYFLT *d = static_cast<const MYFLT *>(f.frame.auxp);
    // The slot count is tested before the id is read, so a full list without an end mark does not
    // run past the frame. The size comes from the stream itself, so this works for any FFT size an
    // opcode gives its output.
    for (int i = 0; i < f.fftSize / 2 + 1 && d[4 * i + 3] != -1; i++)
        v.push_back({d[4 * i], d[4 * i + 1], d[4 * i + 2], static_cast<int>(d[4 * i + 3])});
    return v;
}

std::vector<float> freqs_of(const std::vector<T> &l)
{
    std::vector<float> v;
    for (const T &t : l)
        v.push_back(t.freq);
    return v;
}

std::vector<float> amps_of(const std::vector<T> &l)
{
    std::vector<float> v;
    for (const T &t : l)
        v.push_back(t.amp);
    return v;
}

TEST(PartialTracks, TwelveRowsWithTheirTypes)
{
    using namespace quarel::row_flags;
    // Expected table row: thread flags and the output and input type strings. The input string
    // fixes how many arguments the hand-built blocks below may claim, for instance five for
    // "fkkki".
    struct Row {
        const char *name;
        unsigned flags;
        const char *outs, *ins;
    };
    const Row rows[] = {
        {"tradsyn", kInitAudio | kTableRead, "a", "fkkki"},
        {"sinsyn", kInitAudio | kTableRead, "a", "fkki"},
        {"resyn", kInitAudio | kTableRead, "a", "fkkki"},
        {"trscale", kInitControl, "f", "fz"},
        {"trshift", kInitControl, "f", "fz"},
        {"trsplit", kInitControl, "ff", "fz"},
        {"trmix", kInitControl, "f", "ff"},
        {"trlowest", kInitControl, "fkk", "fk"},
        {"trhighest", kInitControl, "fkk", "fk"},
        {"trfilter", kInitControl | kTableRead, "f", "fki"},
        {"trcross", kInitControl, "f", "ffkz"},
        {"binit", kInitControl, "f", "fi"},
    };
    Fixture e;
    for (const Row &r : rows) {
        int i = find_opcode(e.q, r.name);
        // Stops the test on a missing row, because the index is used on the table right after.
        ASSERT_GT(i, 0) << r.name;
        const OpcodeEntry &row = e.q->opcodeEntries[i];
        EXPECT_EQ(r.flags, row.threadFlags) << r.name;
        EXPECT_STREQ(r.outs, row.outputTypes) << r.name;
        EXPECT_STREQ(r.ins, row.inputTypes) << r.name;
    }
}

// ---- resynthesis ----

constexpr float kSr = 16000;
// One hop of 32 samples is two control periods of 16, which Bank::hop() depends on. N = 64 leaves
// room for 33 tracks.
constexpr int kHop = 32, kN = 64;

// One resynthesis opcode on a hand-fed track stream.
struct Bank {
    // The engine has to stay declared before `in`: members are built in order of declaration, and
    // the stream allocates its frame through e.q.
    Fixture e{kSr, 16};
    Tracks in{e.q, kN, kHop};
    // Two blocks because sinsyn has its own data layout without a pitch argument, so it takes four
    // inputs instead of five. data() picks the one that belongs to the opcode.
    Block<Psynth> p{1, 5};
    Block<Sinsyn> s{1, 4};
    std::string name;
    MYFLT scale = 1, pitch = 1, maxTracks = 100, table = 1;
    std::vector<MYFLT> out;
    MYFLT buf[16];

    // Wires both blocks to this object's own members. A test can therefore still change maxTracks,
    // table or the stream format between construction and init(). The pointers refer to this very
    // object, so a Bank must not be copied or moved.
    explicit Bank(std::string opcode, MYFLT pitch_ = 1) : name(std::move(opcode)), pitch(pitch_)
    {
        e.sine(1, 4096);
        p.s.out = s.s.out = buf;
        p.s.in = s.s.in = &in.f;
        p.s.scale = s.s.scale = &scale;
        p.s.pitch = &pitch;
        p.s.maxTracks = s.s.maxTracks = &maxTracks;
        p.s.ftable = s.s.ftable = &table;
    }
    void *data() { return name == "sinsyn" ? s.data() : p.data(); }
    int init() { return e.run(name.c_str(), 'i', data()); }
    // Plays one hop (two periods) with the list as the current frame.
    void hop(const std::vector<T> &list)
    {
        // One new frame is followed by two audio calls of 16 samples, so input frames arrive
        // exactly as fast as the 32-sample hop uses them up. Feeding more or fewer periods per
        // frame would shift every sample position the tests compute from kHop.
        in.set(list);
        for (int k = 0; k < kHop / 16; k++) {
            ASSERT_EQ(0, e.run(name.c_str(), 'a', data()));
            out.insert(out.end(), buf, buf + 16);
        }
    }
};

// Phase a steady track reports at the end of hop h.
float steady_phase(float f, int h)
{
    // The wrap to one turn happens in double, before narrowing, so late hops lose no precision.
    // For 440 Hz and h = 1 the phase is 2 pi * 0.88, about 5.53.
    double ph = std::fmod(2 * M_PI * f * kHop * h / kSr, 2 * M_PI);
    return static_cast<float>(ph);
}

// Least-squares fit of a sine of frequency f to x[from, to): its amplitude
// and the RMS of what the fit leaves.
std::pair<double, double> fit(const std::vector<MYFLT> &x, size_t from, size_t to, double f)
{
    // Accumulates the normal equations for x = a sin + b cos. Sine and cosine are both fitted, so
    // the phase of the output does not matter and hypot(a, b) is the amplitude. The angle uses the
    // absolute index n.
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t n = from; n < to; n++) {
        double s = std::sin(2 * M_PI * f * n / kSr), c = std::cos(2 * M_PI * f * n / kSr);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[n] * s;
        xc += x[n] * c;
    }
    // The determinant has to be clearly above zero, so f must not be 0 and the range should span
    // about a cycle or more.
    double det = ss * cc - sc * sc;
    double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det, res = 0;
    for (size_t n = from; n < to; n++) {
        double r = x[n] - a * std::sin(2 * M_PI * f * n / kSr) - b * std::cos(2 * M_PI * f * n / kSr);
        res += r * r;
    }
    return {std::hypot(a, b), std::sqrt(res / double(to - from))};
}

// Largest step between neighbouring samples.
double largest_step(const std::vector<MYFLT> &x, size_t from, size_t to)
{
    // Works on differences only: a result of 0 means the samples are constant, not that they are
    // zero.
    double m = 0;
    for (size_t n = from + 1; n < to; n++)
        m = std::max(m, double(std::fabs(x[n] - x[n - 1])));
    return m;
}

TEST(TrackResynthesis, SteadyTrackGivesItsSine)
{
    struct Case {
        const char *opcode;
        float pitch, heard;
    };
    const Case cases[] = {
        {"tradsyn", 1, 440}, {"tradsyn", 1.5f, 660}, {"sinsyn", 1, 440},
        {"resyn", 1, 440},   {"resyn", 2, 880},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.opcode) + " pitch " + std::to_string(c.pitch));
        Bank b(c.opcode, c.pitch);
        ASSERT_EQ(0, b.init());
        // Twenty hops give 640 samples. The phases passed in follow the track's own 440 Hz even
        // where a pitch factor makes the output sound higher.
        for (int h = 1; h <= 20; h++)
            b.hop({{1, 440, steady_phase(440, h), 7}});
        // The first hop is silent, the second fades in.
        EXPECT_EQ(0.0, largest_step(b.out, 0, kHop));
        // The second hop starts at sample 32. A bank that began at full level could start with a
        // large value here, depending on phase; a fade-in starts near zero.
        EXPECT_LT(std::fabs(b.out[kHop]), 0.2);
        // Fits samples 96 to 639, after the fade-in, at the frequency that should be heard: 440 *
        // 1.5 = 660, for example. A small residual rules out clicks, wrong pitch and phase jumps
        // between hops, which the amplitude alone would not show.
        auto [amp, residual] = fit(b.out, 3 * kHop, b.out.size(), c.heard);
        EXPECT_NEAR(1.0, amp, 0.01);
        EXPECT_LT(residual, 0.01);
    }
}

TEST(TrackResynthesis, EndedTracksFadeOutOverOneHop)
{
    for (const char *opcode : {"tradsyn", "sinsyn", "resyn"}) {
        SCOPED_TRACE(opcode);
        // The first of two tracks leaves the list; the other keeps its
        // oscillator and sounds alone a hop later.
        Bank b(opcode);
        ASSERT_EQ(0, b.init());
        // Both tracks sound for six hops. Afterwards the second one moves up to the first slot but
        // keeps id 1, so a bank that matched tracks by position instead of id would break its
        // sine.
        for (int h = 1; h <= 6; h++)
            b.hop({{0.5f, 300, steady_phase(300, h), 0}, {0.5f, 1000, steady_phase(1000, h), 1}});
        for (int h = 7; h <= 16; h++)
            b.hop({{0.5f, 1000, steady_phase(1000, h), 1}});
        // The shorter list arrives in hop 7 and the lost track fades during hop 8, samples 224 to
        // 255. From sample 256 on, the 1000 Hz sine must be alone.
        auto [amp, residual] = fit(b.out, 8 * kHop, b.out.size(), 1000);
        EXPECT_NEAR(0.5, amp, 0.01);
        EXPECT_LT(residual, 0.01);
        // Smooth throughout: no step larger than the two sines can make.
        double smooth = 2 * M_PI * (0.5 * 300 + 0.5 * 1000) / kSr * 1.2;
        // A sine steps by at most amplitude * 2 pi f / sr. The two together reach 2 pi * 650 /
        // 16000, about 0.255, and the factor 1.2 allows up to 0.306. An oscillator cut off or
        // restarted in mid-cycle would tend to exceed that.
        EXPECT_LT(largest_step(b.out, 2 * kHop, b.out.size()), smooth);

        // The last track of a list ends: it fades, then all is silent.
        Bank last(opcode);
        ASSERT_EQ(0, last.init());
        for (int h = 1; h <= 6; h++)
            last.hop({{1, 500, steady_phase(500, h), 3}});
        for (int h = 0; h < 4; h++)
            last.hop({});
        EXPECT_LT(largest_step(last.out, 2 * kHop, last.out.size()), 2 * M_PI * 500 / kSr * 1.2);
        size_t fadeEnd = 8 * kHop;  // the fade plays during the hop after the list empties
        auto [fadeAmp, r0] = fit(last.out, 7 * kHop, fadeEnd, 500);
        // A fade from 1 to 0 averages about 0.5, and at 500 Hz the hop holds exactly one cycle.
        // The bounds exclude both a hard stop at the start of the hop and a track that keeps its
        // full level.
        EXPECT_GT(fadeAmp, 0.3);
        EXPECT_LT(fadeAmp, 0.7);
        // This shows that the tail is constant, and the check of the last sample shows that the
        // constant is 0. Both are needed to prove silence.
        EXPECT_EQ(0.0, largest_step(last.out, fadeEnd, last.out.size()));
        EXPECT_EQ(0.0f, last.out.back());
    }
}

TEST(TrackResynthesis, TrackLimitAndOutsideValues)
{
    // At most maxTracks tracks sound; 0 leaves silence.
    Bank one("tradsyn");
    one.maxTracks = 1;
    ASSERT_EQ(0, one.init());
    // The phase is given as 0 on each hop although 440 Hz advances 0.88 of a cycle per hop. The
    // clean fit below therefore also requires that tradsyn does not reset its oscillator to the
    // phase in the list. Any trace of the 1200 Hz track would raise the residual.
    for (int h = 1; h <= 10; h++)
        one.hop({{1, 440, 0, 0}, {1, 1200, 0, 1}});
    auto [amp, residual] = fit(one.out, 3 * kHop, one.out.size(), 440);
    EXPECT_NEAR(1.0, amp, 0.01);
    EXPECT_LT(residual, 0.01);

    Bank none("resyn");
    none.maxTracks = 0;
    ASSERT_EQ(0, none.init());
    for (int h = 1; h <= 4; h++)
        none.hop({{1, 440, 0, 0}});
    EXPECT_EQ(0.0, largest_step(none.out, 0, none.out.size()));

    // Pitch factors far above sr, huge or broken values: every read stays
    // on the table and the output within the amplitude.
    for (const char *opcode : {"tradsyn", "sinsyn", "resyn"}) {
        SCOPED_TRACE(opcode);
        Bank b(opcode, 1000);
        ASSERT_EQ(0, b.init());
        // The four tracks carry a phase far outside one turn, a frequency of 3e9 Hz with a
        // negative phase, a NaN frequency, and a NaN phase with a very large id. 2000000000 is
        // 1953125 * 1024, so a float holds it exactly.
        for (int h = 1; h <= 4; h++)
            b.hop({{0.25f, 440, 1e30f, 0},
                   {0.25f, 3e9f, -7, 1},
                   {0.25f, NAN, 0, 2},
                   {0.25f, 100, NAN, 2000000000}});
        // Samples that are NaN are passed over, as NaN inputs may lead to them. The others must
        // stay within 4 * 0.25 = 1, the sum of the amplitudes.
        for (size_t n = 0; n < b.out.size(); n++)
            if (!std::isnan(b.out[n]))
                ASSERT_LE(std::fabs(b.out[n]), 1.0f) << n;
    }
}

TEST(TrackResynthesis, RefusesOtherStreamsAndMissingTables)
{
    for (const char *opcode : {"tradsyn", "sinsyn", "resyn"}) {
        SCOPED_TRACE(opcode);
        Bank amp(opcode);
        // The format is changed after construction but before init(), which is when the check
        // happens. The second half asks for table 9, which was never created; the three opcodes
        // report it with the same text.
        amp.in.f.format = 0;
        EXPECT_NE(0, amp.init());
        EXPECT_NE(std::string::npos, amp.e.lastError().find("not in TRACKS format"));
        Bank noTable(opcode);
        noTable.table = 9;
        EXPECT_NE(0, noTable.init());
        EXPECT_NE(std::string::npos, noTable.e.lastError().find("psynth: function table not found"));
    }
}

// ---- transformations ----

// A statement over hand-fed streams; `outs` and `ins` count its arguments.
template <class S>
struct Op : Block<S> {
    // The counts are what the opcode sees as the number of arguments written. Passing fewer than
    // the struct has fields stands for a statement that leaves optional arguments out.
    Op(int outs, int ins) : Block<S>(outs, ins) {}
};

TEST(TrackTransforms, ScaleShiftAndSplit)
{
    Fixture e;  // sr 44100: Nyquist 22050
    Tracks in(e.q, 16);
    FsigStream out{}, low{}, high{};
    struct Case {
        const char *opcode;
        MYFLT value, gain;
        std::vector<float> freqs, amps;
    };
    const Case cases[] = {
        {"trscale", 2, 1, {1000, 22050, 1600}, {1, 0.5f, 0.25f}},
        {"trscale", 0.5f, 2, {250, 7500, 400}, {2, 1, 0.5f}},
        {"trshift", 100, 1, {600, 15100, 900}, {1, 0.5f, 0.25f}},
        {"trshift", 10000, 0.5f, {10500, 22050, 10800}, {0.5f, 0.25f, 0.125f}},
    };
    // Example: scaling by 2 turns 500 into 1000 and 800 into 1600, while 15000 would be 30000 and
    // is held at the Nyquist frequency, 22050. Gain multiplies amplitudes only. `out` is shared by
    // the cases, so init also runs on a stream that an earlier case has used.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.opcode) + " " + std::to_string(c.value));
        Op<TrScale> op(1, 3);
        MYFLT value = c.value, gain = c.gain;
        op.s.out = &out;
        op.s.in = &in.f;
        op.s.value = &value;
        op.s.gain = &gain;
        ASSERT_EQ(0, e.run(c.opcode, 'i', op.data()));
        in.set({{1, 500, 0.1f, 4}, {0.5f, 15000, 0.2f, 5}, {0.25f, 800, 0.3f, 6}});
        ASSERT_EQ(0, e.run(c.opcode, 'k', op.data()));
        std::vector<T> l = list_of(out);
        EXPECT_EQ(c.freqs, freqs_of(l));
        EXPECT_EQ(c.amps, amps_of(l));
        // Identity and phase pass through unchanged, and the output takes over the input's frame
        // count so that opcodes further down notice the new frame.
        EXPECT_EQ(5, l[1].id);
        EXPECT_EQ(0.2f, l[1].phase);
        EXPECT_EQ(in.f.frameCount, out.frameCount);
        // Without a new frame nothing changes.
        in.data()[1] = 1;
        // The first track's frequency was overwritten in place, but the frame count is the same,
        // so the output must still hold the earlier result.
        ASSERT_EQ(0, e.run(c.opcode, 'k', op.data()));
        EXPECT_EQ(c.freqs, freqs_of(list_of(out)));
    }

    Op<TrSplit> split(2, 4);
    MYFLT at = 1000, lowGain = 1, highGain = 0.5f;
    split.s.low = &low;
    split.s.high = &high;
    split.s.in = &in.f;
    split.s.split = &at;
    split.s.lowGain = &lowGain;
    split.s.highGain = &highGain;
    ASSERT_EQ(0, e.run("trsplit", 'i', split.data()));
    // The high track sits between the two low ones, so the low output must be packed to 500, 800
    // without a gap.
    in.set({{1, 500, 0, 1}, {1, 1500, 0, 2}, {1, 800, 0, 3}});
    ASSERT_EQ(0, e.run("trsplit", 'k', split.data()));
    EXPECT_EQ((std::vector<float>{500, 800}), freqs_of(list_of(low)));
    EXPECT_EQ((std::vector<float>{1500}), freqs_of(list_of(high)));
    EXPECT_EQ((std::vector<float>{0.5f}), amps_of(list_of(high)));
    // Now nothing lies above 1000. The high output has to get its end mark in the first slot, or
    // the 1500 Hz track of the last frame would still be read.
    in.set({{1, 500, 0, 1}, {1, 999, 0, 3}});
    ASSERT_EQ(0, e.run("trsplit", 'k', split.data()));
    EXPECT_EQ(2u, list_of(low).size());
    EXPECT_TRUE(list_of(high).empty());
}

// The blocks claim too few inputs: only the stream for scale, shift and split, and two streams
// plus the ratio for the cross. The missing value is caught at init, before a control pass could
// use it.
TEST(TrackTransforms, MissingFirstListValueIsRefused)
{
    Fixture e;
    Tracks in(e.q, 16);
    FsigStream out{}, out2{};
    MYFLT one = 1;
    Op<TrScale> scale(1, 1);
    scale.s.out = &out;
    scale.s.in = &in.f;
    Op<TrSplit> split(2, 1);
    split.s.low = &out;
    split.s.high = &out2;
    split.s.in = &in.f;
    Op<TrCross> cross(1, 3);
    cross.s.out = &out;
    cross.s.in1 = cross.s.in2 = &in.f;
    cross.s.ratio = &one;
    const std::pair<const char *, void *> cases[] = {
        {"trscale", scale.data()}, {"trshift", scale.data()},
        {"trsplit", split.data()}, {"trcross", cross.data()}};
    for (auto [opcode, data] : cases) {
        // The count before the call shows that a refusal reports exactly one error, not none and
        // not several.
        int before = e.errorCount;
        EXPECT_NE(0, e.run(opcode, 'i', data)) << opcode;
        EXPECT_EQ(before + 1, e.errorCount) << opcode;
    }
}

TEST(TrackTransforms, RefuseInputsNotTracks)
{
    Fixture e;
    Tracks good(e.q, 16), bad(e.q, 16);
    bad.f.format = 0;
    FsigStream out{}, out2{};
    MYFLT one = 1, tab = 1, size = 16;
    e.sine(1, 16);
    Op<TrScale> scale(1, 2);
    scale.s.out = &out;
    scale.s.in = &bad.f;
    scale.s.value = &one;
    Op<TrSplit> split(2, 2);
    split.s.low = &out;
    split.s.high = &out2;
    split.s.in = &bad.f;
    split.s.split = &one;
    // The same bad stream is placed once first and once second, because each input of the mix has
    // its own check and message.
    Op<TrMix> mix1(1, 2), mix2(1, 2);
    mix1.s.out = mix2.s.out = &out;
    mix1.s.in1 = mix2.s.in2 = &bad.f;
    mix1.s.in2 = mix2.s.in1 = &good.f;
    Op<TrPick> pick(3, 2);
    pick.s.out = &out;
    pick.s.in = &bad.f;
    Op<TrFilter> filt(1, 3);
    filt.s.out = &out;
    filt.s.in = &bad.f;
    filt.s.amount = &one;
    filt.s.ftable = &tab;
    Op<TrCross> cross(1, 4);
    cross.s.out = &out;
    cross.s.in1 = &good.f;
    cross.s.in2 = &bad.f;
    cross.s.ratio = cross.s.depth = &one;
    Op<Binit> bin(1, 2);
    bin.s.out = &out;
    bin.s.in = &bad.f;
    bin.s.size = &size;
    struct Case {
        const char *opcode;
        void *data;
        const char *message;
    };
    const Case cases[] = {
        {"trscale", scale.data(), "Input not in TRACKS format"},
        {"trlowest", pick.data(), "Input not in TRACKS format"},
        {"trsplit", split.data(), "trsplit: input not in TRACKS format"},
        {"trmix", mix1.data(), "trmix: first input not in TRACKS format"},
        {"trmix", mix2.data(), "trmix: second input not in TRACKS format"},
        {"trfilter", filt.data(), "trfil: input not in TRACKS format"},
        {"trcross", cross.data(), "trmix: second input not in TRACKS format"},
        {"binit", bin.data(), "binit: first input not in TRACKS format"},
    };
    // The message prefixes are part of what is tested and need not equal the opcode name: trfilter
    // reports as "trfil" and trcross uses the "trmix" text.
    for (const Case &c : cases) {
        EXPECT_NE(0, e.run(c.opcode, 'i', c.data)) << c.opcode;
        EXPECT_NE(std::string::npos, e.lastError().find(c.message)) << c.opcode << e.lastError();
    }
    // A missing table, and an FFT size binit cannot make.
    filt.s.in = &good.f;
    // With a good input stream in place, the missing table 5 is the one thing left to refuse.
    tab = 5;
    EXPECT_NE(0, e.run("trfilter", 'i', filt.data()));
    EXPECT_NE(std::string::npos, e.lastError().find("trfil: could not find function table"));
    bin.s.in = &good.f;
    // Zero, an odd size, a negative size and NaN must all be refused at init, before the value can
    // decide how large the output frame is.
    for (MYFLT n : {0.0f, 15.0f, -8.0f, NAN}) {
        size = n;
        EXPECT_NE(0, e.run("binit", 'i', bin.data())) << n;
    }
}

TEST(TrackTransforms, MixStopsAtEachStreamsOwnSize)
{
    Fixture e;
    // N = 1024 has 513 track slots and N = 16 has nine. The 300-track lists each fit their own
    // input but not together in one output.
    Tracks a(e.q, 1024), b(e.q, 1024), small(e.q, 16);
    std::vector<T> la, lb, ls;
    for (int i = 0; i < 300; i++) {
        la.push_back({1, 100.0f + i, 0, i});
        lb.push_back({2, 5000.0f + i, 0, 300 + i});
    }
    for (int i = 0; i < 9; i++)  // all nine slots used: no -1 to stop at
        ls.push_back({3, 9000.0f + i, 0, 900 + i});
    FsigStream out{};
    Op<TrMix> mix(1, 2);
    mix.s.out = &out;
    mix.s.in1 = &a.f;
    mix.s.in2 = &b.f;
    ASSERT_EQ(0, e.run("trmix", 'i', mix.data()));
    a.set(la);
    b.set(lb);
    ASSERT_EQ(0, e.run("trmix", 'k', mix.data()));
    const MYFLT *d = static_cast<MYFLT *>(out.frame.auxp);
    // Slot 299 is the last track of the first list and slot 300 the first of the second. The
    // remaining 213 slots take ids 300 to 512, and the other 87 tracks are dropped.
    EXPECT_EQ(299.0f, d[4 * 299 + 3]);
    EXPECT_EQ(300.0f, d[4 * 300 + 3]);
    EXPECT_EQ(512.0f, d[4 * 512 + 3]);  // 300 + 213 tracks fill all 513 slots

    // The second input is exchanged without a new init, so its size has to be taken from the
    // stream on each pass. Its nine full slots have no end mark: reading on by the output's 513
    // slots would leave its memory. The result is 1 + 9 tracks, ending with id 908.
    mix.s.in2 = &small.f;
    a.set({{1, 100, 0, 0}});
    small.set(ls);
    ASSERT_EQ(0, e.run("trmix", 'k', mix.data()));
    std::vector<T> l = list_of(out);
    ASSERT_EQ(10u, l.size());
    EXPECT_EQ(908, l.back().id);
}

TEST(TrackTransforms, LowestAndHighest)
{
    Fixture e;
    Tracks in(e.q, 16);
    FsigStream out{};
    // The outputs start at -1, which is no valid result, so an output that is never written is
    // noticed.
    MYFLT freq = -1, amp = -1, scale = 2;
    Op<TrPick> op(3, 2);
    op.s.out = &out;
    op.s.freq = &freq;
    op.s.amp = &amp;
    op.s.in = &in.f;
    op.s.scale = &scale;
    for (bool lowest : {true, false}) {
        const char *opcode = lowest ? "trlowest" : "trhighest";
        SCOPED_TRACE(opcode);
        ASSERT_EQ(0, e.run(opcode, 'i', op.data()));
        // The silent tracks at 100 and 21000 Hz are the true extremes, and must be passed over in
        // favour of 300 and 20000 Hz.
        in.set({{0.5f, 800, 0.1f, 1}, {0, 100, 0, 2}, {0.25f, 300, 0.2f, 3},
                {0.75f, 20000, 0, 4}, {0, 21000, 0, 5}});
        // A stale track behind the list's end is not part of it.
        in.data()[4 * 5] = 9;
        // Slot 5 holds the end mark from set(), but now also a loud amplitude and a more extreme
        // frequency. A search that looked at values before the id would choose it.
        in.data()[4 * 5 + 1] = lowest ? 10.0f : 21500.0f;
        ASSERT_EQ(0, e.run(opcode, 'k', op.data()));
        std::vector<T> l = list_of(out);
        ASSERT_EQ(1u, l.size());
        EXPECT_EQ(lowest ? 300.0f : 20000.0f, freq);
        EXPECT_EQ(lowest ? 0.5f : 1.5f, amp);
        EXPECT_EQ(freq, l[0].freq);
        EXPECT_EQ(amp, l[0].amp);
        EXPECT_EQ(lowest ? 3 : 4, l[0].id);

        // With silent tracks only, nothing is picked: the list is empty, amplitude is 0, and the
        // frequency is the limit the search starts from, Nyquist for the lowest and 0 for the
        // highest.
        in.set({{0, 500, 0, 1}, {0, 700, 0, 2}});
        ASSERT_EQ(0, e.run(opcode, 'k', op.data()));
        EXPECT_TRUE(list_of(out).empty());
        EXPECT_EQ(lowest ? 22050.0f : 0.0f, freq);
        EXPECT_EQ(0.0f, amp);
    }
}

TEST(TrackTransforms, FilterByTableResponse)
{
    Fixture e;
    Tracks in(e.q, 16);  // room for nine tracks
    // Response over 0 ... Nyquist: 1, 0.5, 0, 0, guard 0.25.
    e.values(2, {1, 0.5f, 0, 0, 0.25f});
    FsigStream out{};
    MYFLT amount = 1, tab = 2;
    Op<TrFilter> op(1, 3);
    op.s.out = &out;
    op.s.in = &in.f;
    op.s.amount = &amount;
    op.s.ftable = &tab;
    ASSERT_EQ(0, e.run("trfilter", 'i', op.data()));
    const float n = 22050;
    struct Case {
        MYFLT amount;
        std::vector<float> amps;
    };
    // At 0, n/8, n/4, n/2, n (the guard), 3n and -3n (clamped to the guard).
    const Case cases[] = {
        {1, {1, 0.75f, 0.5f, 0, 0.25f, 0.25f, 0.25f}},
        {0.5f, {1, 0.875f, 0.75f, 0.5f, 0.625f, 0.625f, 0.625f}},
        {7, {1, 0.75f, 0.5f, 0, 0.25f, 0.25f, 0.25f}},
        {-1, {1, 1, 1, 1, 1, 1, 1}},
    };
    // The table has four points over 0 to Nyquist, so n/8 falls at position 0.5 and reads halfway
    // between 1 and 0.5, which is 0.75. Amount mixes this with the dry level: at 0.5 it gives 0.5
    // + 0.5 * 0.75 = 0.875. Amounts are limited to 0 ... 1, so 7 acts like 1 and -1 like 0.
    for (const Case &c : cases) {
        amount = c.amount;
        in.set({{1, 0, 0, 0}, {1, n / 8, 0, 1}, {1, n / 4, 0, 2}, {1, n / 2, 0, 3},
                {1, n, 0, 4}, {1, 3 * n, 0, 5}, {1, -3 * n, 0, 6}});
        ASSERT_EQ(0, e.run("trfilter", 'k', op.data()));
        std::vector<T> l = list_of(out);
        EXPECT_EQ(c.amps, amps_of(l)) << c.amount;
        EXPECT_EQ((std::vector<float>{0, n / 8, n / 4, n / 2, n, n, 3 * n}), freqs_of(l));
    }
    // A list that fills every slot loses its last track.
    std::vector<T> full;
    for (int i = 0; i < 9; i++)
        full.push_back({1, 100.0f * i, 0, i});
    // Nine tracks fill all nine slots. The filter keeps the last output slot for its end mark, so
    // eight remain.
    in.set(full);
    ASSERT_EQ(0, e.run("trfilter", 'k', op.data()));
    EXPECT_EQ(8u, list_of(out).size());
}

TEST(TrackTransforms, CrossSynthesis)
{
    Fixture e;
    Tracks a(e.q, 16), b(e.q, 16), small(e.q, 4);
    FsigStream out{};
    MYFLT ratio = 1.1f, depth = 0, mode = 1;
    Op<TrCross> op(1, 5);
    op.s.out = &out;
    op.s.in1 = &a.f;
    op.s.in2 = &b.f;
    op.s.ratio = &ratio;
    op.s.depth = &depth;
    op.s.mode = &mode;
    ASSERT_EQ(0, e.run("trcross", 'i', op.data()));
    struct Case {
        MYFLT depth, mode;
        std::vector<float> amps;
    };
    // Tracks at 100 (partners 105 at 0.2 and 95 at 0.8), 1000 (partner 1050
    // at 0.4) and 5000 Hz (none); the second list's loudest is 0.9.
    const Case cases[] = {
        {0, 1, {1, 0.5f, 0.25f}},
        {1, 1, {0.8f, 0.4f, 0}},
        {0.5f, 1, {0.9f, 0.45f, 0.125f}},
        {1, 0, {0.8f / 0.9f, 0.5f * 0.4f / 0.9f, 0}},
        {2, 0, {0.8f / 0.9f, 0.5f * 0.4f / 0.9f, 0}},
    };
    // In mode 1 a track moves towards its partner's amplitude: depth 0.5 gives 0.5 * 1 + 0.5 * 0.8
    // = 0.9. In mode 0 it is multiplied by the partner over the loudest of the second list: 0.5 *
    // 0.4 / 0.9. A track without partner goes to 0 at full depth, and depth 2 acts like 1.
    for (const Case &c : cases) {
        depth = c.depth;
        mode = c.mode;
        a.set({{1, 100, 0.5f, 1}, {0.5f, 1000, 0, 2}, {0.25f, 5000, 0, 3}});
        // Ratio 1.1 lets 100 Hz match from about 91 to 110 Hz. Both 105 and 95 qualify, and the
        // louder one counts although it comes second. The 0.9 track at 1200 Hz matches nothing but
        // still sets the normalising level.
        b.set({{0.2f, 105, 0, 7}, {0.8f, 95, 0, 8}, {0.4f, 1050, 0, 9}, {0.9f, 1200, 0, 10}});
        ASSERT_EQ(0, e.run("trcross", 'k', op.data()));
        std::vector<T> l = list_of(out);
        ASSERT_EQ(3u, l.size());
        for (size_t i = 0; i < 3; i++)
            EXPECT_NEAR(c.amps[i], l[i].amp, 1e-6) << c.depth << " " << c.mode << " " << i;
        EXPECT_EQ((std::vector<float>{100, 1000, 5000}), freqs_of(l));
        EXPECT_EQ(0.5f, l[0].phase);
    }
    // A second input of three slots, all used: read no further than them.
    op.s.in2 = &small.f;
    // The range around 300 Hz is about 273 to 330, so only 290 Hz in the last slot fits. The
    // search has to reach that slot and stop there, since no end mark follows.
    depth = 1;
    mode = 1;
    a.set({{1, 300, 0, 1}});
    small.set({{0.1f, 100, 0, 1}, {0.2f, 200, 0, 2}, {0.3f, 290, 0, 3}});
    ASSERT_EQ(0, e.run("trcross", 'k', op.data()));
    EXPECT_NEAR(0.3f, list_of(out)[0].amp, 1e-6);
}

TEST(TrackTransforms, BinsTracksIntoSpectrum)
{
    Fixture e;
    Tracks in(e.q, 64);
    FsigStream out{};
    MYFLT size = 1024;
    Op<Binit> op(1, 2);
    op.s.out = &out;
    op.s.in = &in.f;
    op.s.size = &size;
    ASSERT_EQ(0, e.run("binit", 'i', op.data()));
    // The output size comes from the argument, not from the 64-point input. Format 0 holds pairs
    // of amplitude and frequency, hence the 2 * k indexing below.
    EXPECT_EQ(1024, out.fftSize);
    EXPECT_EQ(0, out.format);
    // Bins are 44100 / 1024, about 43.07 Hz, wide and centred on their multiples, so 968.9 Hz just
    // misses bin 23 and lands in 22. 22060 Hz lies above Nyquist and must vanish: at 0.9 it would
    // otherwise beat the 0.2 expected in bin 511. The 0 Hz track must not show up in bin 0.
    in.set({{0.5f, 1000, 0, 1}, {0.7f, 1010, 0, 2}, {0.7f, 1012, 0, 3}, {0.3f, 968.9f, 0, 4},
            {0.6f, 20, 0, 5}, {0.2f, 22050, 0, 6}, {0.9f, 22060, 0, 7}, {0.4f, 0, 0, 8}});
    ASSERT_EQ(0, e.run("binit", 'k', op.data()));
    const MYFLT *d = static_cast<MYFLT *>(out.frame.auxp);
    // Bin 23 (968.99 ... 1012.06 Hz): the first of the two loudest.
    EXPECT_EQ(0.7f, d[2 * 23]);
    EXPECT_EQ(1010.0f, d[2 * 23 + 1]);
    EXPECT_EQ(0.3f, d[2 * 22]);
    EXPECT_EQ(0.6f, d[2 * 1]);     // bin 1 starts at 0 Hz
    EXPECT_EQ(0.2f, d[2 * 511]);   // the last bin reaches the Nyquist frequency
    EXPECT_EQ(0.0f, d[2 * 24]);
    EXPECT_EQ(0.0f, d[2 * 24 + 1]);
    EXPECT_EQ(0.0f, d[0]);
    EXPECT_EQ(0.0f, d[2 * 512]);
    int filled = 0;
    // Counts over all 513 bins, so a track written to a bin not checked above is found too. The
    // four filled ones are 1, 22, 23 and 511.
    for (int k = 0; k <= 512; k++)
        filled += d[2 * k] != 0;
    EXPECT_EQ(4, filled);
}

}  // namespace
