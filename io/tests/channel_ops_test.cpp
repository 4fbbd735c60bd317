// The channel opcodes through the whole engine: a host and an orchestra
// exchanging values between control periods.
#include "io/channel_bus.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The engine's host data is the address of this object, through which the static callbacks find
// their strings. Copying is deleted because a copy would leave that address pointing at the first
// object.
struct Host {
    QUAREL *q;
    std::string messages;
    int compiled;
    std::vector<std::string> calls;  // channel I/O callback: "name type"

    Host(const std::string &instruments, const char *score = "i1 0 1\n")
    {
        q = quarelCreate(this);
        // Both callbacks are installed before compiling, so compile errors also end up in
        // messages.
        quarelSetMessageCallback(q, capture);
        quarelSetChannelIOCallback(q, io);
        std::vector<std::string> args = {"quarel", "-n", "-d"};
        std::vector<char *> argv;
        // The pointers refer to the strings inside args, which must not change until the compile
        // call has returned.
        for (std::string &a : args)
            argv.push_back(a.data());
        // The rates agree with each other: 1000 / 100 is 10 samples per period, so the default
        // one-second note lasts 100 periods.
        std::string orc = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n" + instruments;
        compiled = quarelCompileFromStrings(q, orc.c_str(), score, static_cast<int>(argv.size()),
                                            argv.data());
    }
    ~Host() { quarelDestroy(q); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    static Host *of(QUAREL *q) { return static_cast<Host *>(quarelGetHostData(q)); }
    static void capture(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        of(q)->messages += text;
    }
    static void io(QUAREL *q, const char *name, void *, int type)
    {
        of(q)->calls.push_back(std::string(name) + " " + std::to_string(type));
    }

    // Creates the channel if the orchestra has not done so, otherwise adds the direction bits to
    // it. A clash of kinds fails the test but still returns null to the caller.
    MYFLT *channel(const char *name, int type)
    {
        MYFLT *p = nullptr;
        EXPECT_EQ(quarelGetChannelPtr(q, &p, name, type), 0) << name;
        return p;
    }
    int period() { return quarelPerformKsmps(q); }
    bool said(const std::string &text) const { return messages.find(text) != std::string::npos; }
};

TEST(ChannelOps, HostWritesBetweenPeriodsAndOrchestraAnswers)
{
    Host h(R"(
instr 1
  k1 chnget "freq"
  chnset k1 * 2, "double"
  k2 chani 3
  chano k2 + 1, 0
endin
)");
    ASSERT_EQ(h.compiled, 0) << h.messages;
    // The pointers are fetched once and reused in every period, since a channel's storage stays in
    // place while the engine runs.
    MYFLT *freq = h.channel("freq", 33);
    MYFLT *dbl = h.channel("double", 17);
    for (int i = 1; i <= 4; i++) {
        *freq = 100.0f * i;
        ASSERT_EQ(quarelChanIKSet(h.q, 0.5f * i, 3), 0);
        ASSERT_EQ(h.period(), 0);
        // For i = 1 the host writes 100 and reads 200, while numbered channel 3 carries 0.5 and
        // channel 0 answers 1.5, all within one period.
        EXPECT_EQ(*dbl, 200.0f * i);
        EXPECT_EQ(quarelChanOKGetValue(h.q, 0), 0.5f * i + 1);
    }
}

TEST(ChannelOps, SetThenGetInOnePeriodAndStrings)
{
    Host h(R"(
instr 1
  k1 line 0, 1, 100
  chnset k1, "ramp"
  chnset "hello", "greeting"
endin
instr 2
  k2 chnget "ramp"
  chnset k2, "seen"
  S1 chnget "greeting"
  i1 strlen S1
  chnset i1, "length"
endin
)",
           "i1 0 1\ni2 0 1\n");
    ASSERT_EQ(h.compiled, 0) << h.messages;
    // The line starts at 0, so several periods are needed before the ramp is above zero.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(h.period(), 0);
    MYFLT *ramp = h.channel("ramp", 17), *seen = h.channel("seen", 17);
    EXPECT_GT(*ramp, 0.0f);
    // Equality shows that instrument 2 read the value written in the same period, as instrument 1
    // runs before it.
    EXPECT_EQ(*seen, *ramp);
    EXPECT_EQ(*h.channel("length", 17), 5.0f);
    EXPECT_STREQ(reinterpret_cast<char *>(h.channel("greeting", 19)), "hello");
}

TEST(ChannelOps, MixAddsAndClearZeroesForTheNextPeriod)
{
    Host h(R"(
instr 1
  a1 = 0.25
  chnmix a1, "bus"
endin
instr 2
  a1 = 0.5
  chnmix a1, "bus"
  a2 chnget "bus"
  chnset a2, "copy"
endin
instr 3
  chnclear "bus"
endin
)",
           "i1 0 1\ni2 0 1\ni3 0 1\n");
    ASSERT_EQ(h.compiled, 0) << h.messages;
    // Type 34 is audio output and 18 audio input, so both pointers lead to a whole period of 10
    // samples.
    MYFLT *copy = h.channel("copy", 34), *bus = h.channel("bus", 18);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(h.period(), 0);
        for (int s = 0; s < 10; s++)
            EXPECT_EQ(copy[s], 0.75f) << s;  // not 1.5: cleared after each period
        EXPECT_EQ(bus[0], 0.0f);
    }
}

TEST(ChannelOps, NumberedAudioChannels)
{
    Host h(R"(
instr 1
  a1 chani 1
  chano a1 * 2, 2
endin
)");
    ASSERT_EQ(h.compiled, 0) << h.messages;
    // The host writes a single sample, so a doubled 1.0 may appear in frame 3 and nothing in the
    // frame before it.
    ASSERT_EQ(quarelChanIASetSample(h.q, 1, 3, 0.5f), 0);
    ASSERT_EQ(h.period(), 0);
    EXPECT_EQ(quarelChanOAGetSample(h.q, 2, 3), 1.0f);
    EXPECT_EQ(quarelChanOAGetSample(h.q, 2, 2), 0.0f);
    // Writing channel 2 needs three channels of 10 samples.
    EXPECT_GE(h.q->audioOutCount, 30);
}

TEST(ChannelOps, ExportSharesTheGlobalVariable)
{
    Host h(R"(
gkvol chnexport "vol", 3, 2, 0.5, 0, 1
instr 1
  chnset gkvol + 1, "out"
endin
)");
    ASSERT_EQ(h.compiled, 0) << h.messages;
    // This pointer is the storage of gkvol itself. Writing 0.25 through it changes the global
    // variable, and the instrument then sends 1.25.
    MYFLT *vol = h.channel("vol", 17);
    MYFLT d = 0, lo = 0, hi = 0;
    EXPECT_EQ(quarelGetControlChannelParams(h.q, "vol", &d, &lo, &hi), 2);
    EXPECT_EQ(d, 0.5f);
    *vol = 0.25f;
    ASSERT_EQ(h.period(), 0);
    EXPECT_EQ(*h.channel("out", 17), 1.25f);
}

TEST(ChannelOps, DeclarationsAndParams)
{
    Host h(R"(
chn_k "cut", 3, 3, 1000, 20, 20000
chn_a "wet", 2
chn_S "label", 1
instr 1
  i1, i2, i3, i4, i5, i6 chnparams "cut"
  chnset i1 + 10 * i2 + 100 * i3, "code"
  chnset i4, "dflt"
  i7, i8, i9, i10, i11, i12 chnparams "nothing"
  chnset i7 + i8 + i9 + i10 + i11 + i12, "zeros"
endin
)");
    ASSERT_EQ(h.compiled, 0) << h.messages;
    ASSERT_EQ(h.period(), 0);
    // The digits pack three answers into one number: kind 1 (control), mode 3 (input and output)
    // and parameter type 3, giving 331.
    EXPECT_EQ(*h.channel("code", 17), 1 + 30 + 300.0f);
    EXPECT_EQ(*h.channel("dflt", 17), 1000.0f);
    // Asking about a channel that does not exist yields zeros instead of an error.
    EXPECT_EQ(*h.channel("zeros", 17), 0.0f);
    ChannelListItem *list = nullptr;
    int n = quarelListChannels(h.q, &list);
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < n; i++)
        got.emplace_back(list[i].name, list[i].type);
    quarelDeleteChannelList(h.q, list);
    // The mode becomes the direction bits: output audio is 32 + 2 = 34, and input string is 16 + 3
    // = 19.
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(std::string("wet"), 34)), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(std::string("label"), 19)), got.end());
}

TEST(ChannelOps, CallbackOnceAtInitAndEveryPeriod)
{
    Host h(R"(
chn_k "ctl", 3
chn_a "sig", 2
chn_S "txt", 1
instr 1
  chnrecv "ctl"
  chnsend "sig"
  chnrecv "txt"
endin
)");
    ASSERT_EQ(h.compiled, 0) << h.messages;
    ASSERT_EQ(h.period(), 0);
    ASSERT_EQ(h.period(), 0);
    // ctl: mode 3 (once now, then each period); sig: mode 2; txt: mode 1.
    std::vector<std::string> want = {"ctl 17", "txt 19", "ctl 17", "sig 34", "ctl 17", "sig 34"};
    EXPECT_EQ(h.calls, want) << h.messages;
}

TEST(ChannelOps, InitAndPerformanceErrors)
{
    const struct {
        const char *body;
        const char *message;
    } cases[] = {
        {"k1 chnget \"wave\"\n", "channel already exists with incompatible type"},
        {"k1 chnget \"bad name\"\n", "invalid channel name"},
        {"chn_k \"m0\", 0\n", "invalid mode parameter"},
        {"chn_k \"m4\", 4\n", "invalid mode parameter"},
        {"chn_k \"e\", 3, 3, 1, 0, 10\n", "invalid channel parameters"},
        {"klocal chnexport \"loc\", 3\n", "invalid export variable"},
        {"gkw chnexport \"wave\", 3\n", "channel already exists"},
        {"chnrecv \"absent\"\n", "channel 'absent' does not exist"},
        {"chnsend \"inonly\"\n", "channel 'inonly' is not an output channel"},
        {"chnrecv \"inonly\", 5\n", "invalid mode parameter: 5"},
        {"k1 chani -0.6\n", "chani: invalid index"},
        {"chano 1, -1\n", "chano: invalid index"},
        {"a1 chani -1\n", "chani: invalid index"},
    };
    for (const auto &c : cases) {
        // Each case runs on a new engine, so one failure cannot add its message to the next.
        Host h(std::string("instr 1\n") + c.body + "endin\n");
        // These orchestras are valid to the compiler; the faults appear when the instrument
        // initializes or performs.
        ASSERT_EQ(h.compiled, 0) << c.body << h.messages;
        // The conflicting channels must exist before the first period, because the note is
        // initialized there.
        h.channel("wave", 18);
        h.channel("inonly", 17);
        // Stops early if a period reports an end or an error; the expected text is searched for
        // afterwards in either case.
        for (int i = 0; i < 3 && h.period() == 0; i++) {
        }
        EXPECT_TRUE(h.said(c.message)) << c.body << "---\n" << h.messages;
    }
}

TEST(ChannelOps, IndexIsRoundedToNearest)
{
    // Rounding gives -0.4 the valid index 0, whereas the -0.6 in the error cases above becomes -1
    // and is refused.
    Host h(R"(
instr 1
  k1 chani -0.4
  chnset k1, "got"
endin
)");
    ASSERT_EQ(h.compiled, 0) << h.messages;
    ASSERT_EQ(quarelChanIKSet(h.q, 6.0f, 0), 0);
    ASSERT_EQ(h.period(), 0);
    EXPECT_EQ(*h.channel("got", 17), 6.0f);  // index -0.4 is channel 0
    EXPECT_FALSE(h.said("INIT ERROR")) << h.messages;
}

}  // namespace
