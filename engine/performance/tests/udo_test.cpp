// User-defined opcodes and sub-instruments: local ksmps, argument transfer,
// p-fields and release seen through the call, body reuse, errors inside a
// body, and subinstr's outputs and p-fields.
#include "engine/performance/tests/load_fixture.h"
#include "engine/performance/udo.h"

#include <cmath>
#include <cstring>

namespace {

using perf_test::Engine;
using perf_test::instances_of;

// What the probe opcodes saw, in call order.
struct Probe {
    std::string what;
    // The ksmps and kcounter are read from the engine while the opcode runs, so inside a body they
    // are the local ones.
    int ksmps;
    int64_t kcounter;
    std::vector<MYFLT> values;
};
// Shared by all tests of this file, since the opcode functions have no other place to record to.
// The UdoEngine constructor empties it.
std::vector<Probe> probes;

// The layout the engine fills for a probe opcode: the header has to come first, then one pointer
// per argument, outputs before inputs. Four pointers are the most a probe may use.
struct Args {
    OpcodeInstanceHeader h;
    MYFLT *arg[4];
};
Args *A(void *p) { return static_cast<Args *>(p); }

// a out: 100 x kcounter + sample number.
int tramp(QUAREL *q, void *p)
{
    // Each sample names its own place: sample 3 of period 2 is 203. This holds for up to 100
    // samples a period, so the tests can tell exactly which sample arrived where.
    for (int f = 0; f < q->ksmps; f++)
        A(p)->arg[0][f] = static_cast<MYFLT>(100 * q->kcounter + f);
    return 0;
}
// k out = first sample of the a input; records the rates it runs under.
int tprobe(QUAREL *q, void *p)
{
    // Under a local ksmps of 1 the first sample is the only one, so each run records the caller's
    // sample it was given.
    probes.push_back({"tprobe", q->ksmps, q->kcounter, {A(p)->arg[1][0]}});
    *A(p)->arg[0] = A(p)->arg[1][0];
    return 0;
}
int tdbl(QUAREL *q, void *p)  // a out = 2 x a in
{
    for (int f = 0; f < q->ksmps; f++)
        A(p)->arg[0][f] = 2 * A(p)->arg[1][f];
    return 0;
}
int tkcopy(QUAREL *, void *p)  // k out = k in
{
    *A(p)->arg[0] = *A(p)->arg[1];
    return 0;
}
// Records a period of its a input and its k input.
int tcatch(QUAREL *q, void *p)
{
    Probe r{"tcatch", q->ksmps, q->kcounter, {}};
    for (int f = 0; f < q->ksmps; f++)
        r.values.push_back(A(p)->arg[0][f]);
    // The k input goes behind the audio samples, at index ksmps.
    r.values.push_back(*A(p)->arg[1]);
    probes.push_back(r);
    return 0;
}
// Output opcode: channel c gets (c + 1) x the input, first writer copies.
int tout(QUAREL *q, void *p)
{
    for (int f = 0; f < q->ksmps; f++)
        for (int c = 0; c < q->nchnls; c++) {
            MYFLT v = A(p)->arg[0][f] * static_cast<MYFLT>(c + 1);
            // The output buffer is interleaved: with two channels, sample 3 of channel 1 is at
            // index 7.
            MYFLT &s = q->spout[f * q->nchnls + c];
            s = q->spoutactive ? s + v : v;
        }
    // Set only after the whole period has been written. Set inside the loop, it would make the
    // first writer add its remaining samples to old buffer contents.
    q->spoutactive = 1;
    return 0;
}

// The number after the size goes with the function slot in use: 2 for the opcodes run once a
// period, 4 for those working on audio. The two strings give output and input types, and the row
// without a name ends the table for rows().
const OpcodeEntry kProbeRows[] = {
    {"tramp", sizeof(Args), 4, "a", "", nullptr, nullptr, tramp, nullptr, 0},
    {"tprobe", sizeof(Args), 2, "k", "a", nullptr, tprobe, nullptr, nullptr, 0},
    {"tdbl", sizeof(Args), 4, "a", "a", nullptr, nullptr, tdbl, nullptr, 0},
    {"tkcopy", sizeof(Args), 2, "k", "k", nullptr, tkcopy, nullptr, nullptr, 0},
    {"tcatch", sizeof(Args), 4, "", "ak", nullptr, nullptr, tcatch, nullptr, 0},
    {"tout", sizeof(Args), 4, "", "a", nullptr, nullptr, tout, nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

int rows(const OpcodeEntry *r)
{
    int n = 0;
    while (r[n].name)
        n++;
    return n;
}

// An engine that also knows the user-defined opcode rows and the probes. Both tables are added in
// the constructor because the orchestra passed to start() names these opcodes.
struct UdoEngine : Engine {
    UdoEngine()
    {
        probes.clear();
        EXPECT_EQ(quarelAppendOpcodes(q, udo_rows, rows(udo_rows)), 0);
        EXPECT_EQ(quarelAppendOpcodes(q, kProbeRows, rows(kProbeRows)), 0);
    }

    // The calls of user-defined opcodes in an instance's init chain.
    std::vector<UserOpcodeInstance *> calls_of(InstrumentInstance *ip)
    {
        std::vector<UserOpcodeInstance *> v;
        for (OpcodeInstanceHeader *op = ip->nextInit; op; op = op->nextInit)
            if (op->iopadr == useropcdset)
                v.push_back(reinterpret_cast<UserOpcodeInstance *>(op));
        return v;
    }

    // A body is compiled like an instrument, so its template is found through the number kept with
    // the opcode's name. Returns null for an unknown name.
    InstrumentTemplate *body_template(const char *name)
    {
        for (UserOpcodeInfo *u = q->opcodeInfo; u; u = u->next)
            if (std::strcmp(u->name, name) == 0)
                return q->instrumentTemplates[u->instrumentNumber];
        return nullptr;
    }

    std::vector<Probe> probes_named(const char *what)
    {
        std::vector<Probe> v;
        for (const Probe &p : probes)
            if (p.what == what)
                v.push_back(p);
        return v;
    }
};

// Takes audio, returns it doubled, and gives as its k output the first sample of the input period.
// A call may add one more argument, the local ksmps.
const char *kProbeOpcode = R"(
opcode probe, ak, a
 ain xin
 kv tprobe ain
 aout tdbl ain
 xout aout, kv
endop
)";

TEST(UserOpcode, LocalKsmpsOneRunsTheBodyOncePerSample)
{
    UdoEngine e;
    e.start(std::string(kProbeOpcode) + R"(
instr 1
 asig tramp
 aout, kv probe asig, 1
 tcatch aout, kv
endin
)");
    ASSERT_EQ(e.note({1, 0, -1}), 0) << e.messages;
    UserOpcodeInstance *call = e.calls_of(e.first_active())[0];
    // useropcd1 is the routine that splits the caller's period into several body runs. Ten samples
    // at a local ksmps of 1 give a scale of 10.
    EXPECT_EQ(call->h.opadr, useropcd1);
    EXPECT_EQ(call->localKsmps, 1);
    EXPECT_EQ(call->ksmpsScale, 10);

    e.period();
    e.period();
    // Ten body runs per caller period, one sample each, the local
    // kcounter advancing by ten per caller period.
    auto runs = e.probes_named("tprobe");
    ASSERT_EQ(runs.size(), 20u);
    for (int s = 0; s < 20; s++) {
        SCOPED_TRACE(s);
        // For s = 13 this gives period 2 and sample 3, so the body must have seen kcounter 23 and
        // the input value 203.
        int period = 1 + s / 10, sample = s % 10;
        EXPECT_EQ(runs[s].ksmps, 1);
        EXPECT_EQ(runs[s].kcounter, period * 10 + sample);
        EXPECT_EQ(runs[s].values[0], 100 * period + sample);
    }
    // The audio output is filled sample by sample; the k output arrives
    // once, from the tenth run.
    auto caught = e.probes_named("tcatch");
    ASSERT_EQ(caught.size(), 2u);
    EXPECT_EQ(caught[1].ksmps, 10);
    for (int f = 0; f < 10; f++)
        EXPECT_EQ(caught[1].values[f], 2 * (200 + f));
    // The last run of period 2 read sample 9, hence 209 and not 200.
    EXPECT_EQ(caught[1].values[10], 209);
    // The engine's own rates are back after the call.
    EXPECT_EQ(e.q->ksmps, 10);
    EXPECT_EQ(e.q->kcounter, 2);
    EXPECT_FLOAT_EQ(e.q->kr, 4410.0f);
}

struct KsmpsCase {
    const char *callArg;   // local ksmps argument of the call ("" none)
    const char *setksmps;  // setksmps argument in the body ("" none)
    bool local;            // useropcd1 chosen
    int localKsmps, scale;
    const char *error;     // expected message, or null
};

const KsmpsCase kKsmpsCases[] = {
    {"", "", false, 10, 1, nullptr},
    {", 0", "", false, 10, 1, nullptr},
    {", 2.9", "", true, 2, 5, nullptr},
    {", 3", "", false, 10, 1, "INIT ERROR in instr 1: probe: invalid local ksmps value: 3"},
    {", 20", "", false, 10, 1, "probe: invalid local ksmps value: 20"},
    {"", "0", false, 10, 1, nullptr},
    {"", "5", true, 5, 2, nullptr},
    {", 5", "1", true, 1, 10, nullptr},
    {"", "4", false, 10, 1, "setksmps: invalid ksmps value: 4"},
};

TEST(UserOpcode, LocalKsmpsFromTheCallOrSetksmps)
{
    for (const KsmpsCase &c : kKsmpsCases) {
        SCOPED_TRACE(std::string(c.callArg) + " / " + c.setksmps);
        UdoEngine e;
        // setksmps is placed ahead of xin, so the local rate is settled before the body touches
        // its arguments.
        std::string body = std::string("opcode probe, ak, a\n") +
                           (*c.setksmps ? std::string(" setksmps ") + c.setksmps + "\n" : "") +
                           " ain xin\n kv tprobe ain\n aout tdbl ain\n xout aout, kv\nendop\n";
        e.start(body + "instr 1\n asig tramp\n aout, kv probe asig" + c.callArg +
                "\n tcatch aout, kv\nendin\n");
        int r = e.note({1, 0, -1});
        if (c.error) {
            EXPECT_NE(r, 0);
            EXPECT_NE(e.messages.find(c.error), std::string::npos) << e.messages;
            // A failed init must not leave the note active.
            EXPECT_TRUE(e.active().empty());
            continue;
        }
        ASSERT_EQ(r, 0) << e.messages;
        UserOpcodeInstance *call = e.calls_of(e.first_active())[0];
        // Without a local ksmps the body runs at the caller's rate through useropcd2, once per
        // period.
        EXPECT_EQ(call->h.opadr, c.local ? useropcd1 : useropcd2);
        EXPECT_EQ(call->localKsmps, c.localKsmps);
        EXPECT_EQ(call->ksmpsScale, c.scale);
        EXPECT_EQ(e.q->ksmps, 10);
        e.period();
        auto runs = e.probes_named("tprobe");
        ASSERT_EQ(static_cast<int>(runs.size()), c.scale);
        EXPECT_EQ(runs.back().ksmps, c.localKsmps);
        auto caught = e.probes_named("tcatch");
        ASSERT_EQ(caught.size(), 1u);
        // However the period was split, the caller has to get the same ten samples back, in order.
        for (int f = 0; f < 10; f++)
            EXPECT_EQ(caught[0].values[f], 2 * (100 + f)) << f;
    }
}

// A local ksmps that is no number, or beyond any int, is refused like any
// other that does not divide the caller's.
TEST(UserOpcode, LocalKsmpsBeyondAnyIntIsRefused)
{
    // Converting such a float to int is undefined in C++, so it has to be caught beforehand;
    // 2147483648 is just one more than the largest 32-bit int. All of them are reported as -1.
    for (MYFLT given : {std::nanf(""), 1.0e30f, -1.0e30f, INFINITY, 2147483648.0f}) {
        SCOPED_TRACE(given);
        UdoEngine e;
        // The opcode has no inputs of its own, so p4 in the call is taken as the local ksmps.
        e.start("opcode probe, k, 0\n ain tramp\n kv tprobe ain\n xout kv\nendop\n"
                "instr 1\n kv probe p4\nendin\n");
        EXPECT_NE(e.note({1, 0, -1, given}), 0);
        EXPECT_NE(e.messages.find("probe: invalid local ksmps value: -1"), std::string::npos)
            << e.messages;
    }
}

TEST(UserOpcode, ReleaseTimeIsScaledBetweenBodyAndCaller)
{
    // The body asks for 10 of its own periods. With a local ksmps of 2 these are 20 samples, which
    // is 2 periods of the caller; at the caller's rate they stay 10.
    for (auto [arg, expected] : {std::pair{"", 10}, std::pair{", 2", 2}}) {
        SCOPED_TRACE(arg);
        UdoEngine e;
        e.start(std::string("opcode rel, 0, 0\n trel 10\nendop\ninstr 1\n rel") + arg +
                "\nendin\n");
        ASSERT_EQ(e.note({1, 0, -1}), 0) << e.messages;
        EXPECT_EQ(e.first_active()->releaseTime, expected);
    }
}

TEST(UserOpcode, BodiesReadTheCallingNotesPfieldsThroughEveryDepth)
{
    UdoEngine e;
    e.start(R"(
opcode inner, 0, 0
 i1 tset p6
endop
opcode outer, 0, 0
 i1 tset p4
 inner
endop
instr 1
 i1 tset p6
 outer
endin
)");
    ASSERT_EQ(e.note({1, 0, -1, 7, 8, 9}), 0) << e.messages;
    // The note, outer's p4 (from the note), inner's p6 (outer has pmax 4,
    // so p5 and p6 come from the note).
    ASSERT_EQ(e.count("tset"), 3);
    EXPECT_EQ(e.calls[0].value, 9);
    EXPECT_EQ(e.calls[1].value, 7);
    EXPECT_EQ(e.calls[2].value, 9);
}

TEST(UserOpcode, EveryCallHasABodyAndFreedBodiesServeLaterCalls)
{
    UdoEngine e;
    e.start(R"(
opcode kcopy, k, k
 kin xin
 kout tkcopy kin
 xout kout
endop
instr 1
 k1 tk p4
 k2 kcopy k1
 k3 kcopy k2
 kx tsig k3
endin
)");
    InstrumentTemplate *body = e.body_template("kcopy");
    ASSERT_TRUE(body);
    ASSERT_EQ(e.note({1, 0, -1, 100}), 0) << e.messages;
    // The note calls kcopy twice, and each call needs a body of its own to keep its state.
    EXPECT_EQ(instances_of(body), 2);
    // The fraction in p1 makes this a second note beside the first, so two more bodies are
    // created.
    ASSERT_EQ(e.note({1.1f, 0, -1, 200}), 0) << e.messages;
    EXPECT_EQ(instances_of(body), 4);
    EXPECT_EQ(body->activeCount, 4);

    // Ends only because xturnoff_now() takes the note off the active list at once. Turning off the
    // caller must release its bodies too.
    while (InstrumentInstance *ip = e.first_active())
        xturnoff_now(e.q, ip);
    EXPECT_EQ(body->activeCount, 0);

    // A new note takes the freed bodies and its values, not the old notes',
    // come through them.
    ASSERT_EQ(e.note({1, 0, -1, 300}), 0) << e.messages;
    // Still four, counting free ones: the two calls took bodies from the free ones instead of
    // creating more.
    EXPECT_EQ(instances_of(body), 4);
    e.calls.clear();
    e.period();
    ASSERT_EQ(e.count("tsig.k"), 1);
    // Built on p4 = 300. Arguments still linked to an earlier note would give a value based on 100
    // or 200.
    EXPECT_EQ(e.calls.back().value, 301);
}

TEST(UserOpcode, APerformanceErrorInABodyEndsTheCallersPeriod)
{
    UdoEngine e;
    e.start(R"(
opcode bad, 0, 0
 tperr 1
endop
instr 1
 bad
 kx tsig 5
endin
)");
    ASSERT_EQ(e.note({1, 0, -1}), 0) << e.messages;
    e.period();
    EXPECT_NE(e.messages.find("PERF ERROR in instr 1 (opcode bad): perf trouble 1"),
              std::string::npos)
        << e.messages;
    // tsig stands after the failing call, so the rest of the caller's period was skipped.
    EXPECT_EQ(e.count("tsig.k"), 0);
    EXPECT_TRUE(e.active().empty());
    // Removing the note also released the body in which the error occurred.
    EXPECT_EQ(e.body_template("bad")->activeCount, 0);
}

TEST(UserOpcode, BodyOpcodesOutsideABodyAreInitErrors)
{
    // These opcodes work on the call that owns the body. A plain instrument has none, so each must
    // fail at init.
    for (const char *statement : {" k1 xin", " xout 1", " setksmps 5"}) {
        SCOPED_TRACE(statement);
        UdoEngine e;
        e.start(std::string("instr 1\n") + statement + "\nendin\n");
        EXPECT_NE(e.note({1, 0, -1}), 0);
        EXPECT_NE(e.messages.find("only allowed inside a user-defined opcode"), std::string::npos)
            << e.messages;
    }
}

TEST(UserOpcode, NstrnumGivesTheNumberOfANamedInstrument)
{
    UdoEngine e;
    e.start(R"(
instr 1
 i1 nstrnum "voice"
 i2 tset i1
endin
instr voice
endin
)");
    ASSERT_EQ(e.note({1, 0, -1}), 0) << e.messages;
    // Instrument 1 is taken, so the named one gets the next number, 2.
    EXPECT_EQ(e.calls[0].value, 2);
}

TEST(Subinstrument, OutputsComeFromItsPrivateBuffer)
{
    UdoEngine e;
    e.start(R"(
nchnls = 2
instr 1
 a1, a2 subinstr 2
 tcatch a1, 0
 tcatch a2, 0
endin
instr 2
 a1 tramp
 tout a1
endin
)");
    ASSERT_EQ(e.note({1, 0, -1}), 0) << e.messages;
    // Cleared so that the check at the end shows whether this period wrote to the engine's own
    // output.
    e.q->spoutactive = 0;
    e.period();
    auto caught = e.probes_named("tcatch");
    ASSERT_EQ(caught.size(), 2u);
    for (int f = 0; f < 10; f++) {
        // tout gives channel 0 the ramp and channel 1 twice the ramp, so each output of the call
        // must carry its own channel. For sample 3 these are 103 and 206.
        EXPECT_EQ(caught[0].values[f], 100 + f);
        EXPECT_EQ(caught[1].values[f], 2 * (100 + f));
    }
    // The engine's own output buffer was not written.
    EXPECT_EQ(e.q->spoutactive, 0);
}

TEST(Subinstrument, ASilentBodyGivesZeros)
{
    UdoEngine e;
    e.start(R"(
instr 1
 a1 tramp
 a1 subinstr 2
 tcatch a1, 0
endin
instr 2
 i1 tset 1
endin
)");
    ASSERT_EQ(e.note({1, 0, -1}), 0) << e.messages;
    e.period();
    auto caught = e.probes_named("tcatch");
    ASSERT_EQ(caught.size(), 1u);
    for (int f = 0; f < 10; f++)
        EXPECT_EQ(caught[0].values[f], 0) << f;
}

struct SubinstrCase {
    const char *call;
    const char *error;  // null: accepted
};

// Instrument 2 reads no p-field beyond p4, so 440 fills the last one and 550 has no place. Three
// outputs exceed the two channels, and instrument 9 isn't defined.
const SubinstrCase kSubinstrCases[] = {
    {"a1 subinstr 2, 440", nullptr},
    {"subinstrinit 2, 440", nullptr},
    {"a1 subinstr 2, 440, 550", "subinstr: too many p-fields"},
    {"a1, a2, a3 subinstr 2, 440", "subinstr: number of output args greater than nchnls"},
    {"a1 subinstr 9", "Cannot Find Instrument 9"},
};

TEST(Subinstrument, PfieldsAndOutputCountsAreChecked)
{
    for (const SubinstrCase &c : kSubinstrCases) {
        SCOPED_TRACE(c.call);
        UdoEngine e;
        e.start(std::string("nchnls = 2\ninstr 1\n ") + c.call +
                "\nendin\ninstr 2\n i1 tset p4\n i2 tset p3\nendin\n");
        int r = e.note({1, 0, 2.5f});
        if (c.error) {
            EXPECT_NE(r, 0);
            EXPECT_NE(e.messages.find(c.error), std::string::npos) << e.messages;
            // A refused call must leave no instance of instrument 2 behind.
            EXPECT_EQ(e.instr(2)->activeCount, 0);
            continue;
        }
        ASSERT_EQ(r, 0) << e.messages;
        ASSERT_EQ(e.count("tset"), 2);
        // The arguments after the instrument number begin at p4; p3 is passed on from the calling
        // note, as the second value shows.
        EXPECT_EQ(e.calls[0].value, 440);
        EXPECT_EQ(e.calls[1].value, 2.5f);  // the caller's p3
        EXPECT_EQ(e.instr(2)->activeCount, 1);
        // The sub-instrument belongs to the calling note, so turning that note off has to release
        // it as well.
        xturnoff_now(e.q, e.first_active());
        EXPECT_EQ(e.instr(2)->activeCount, 0);
    }
}

}  // namespace
