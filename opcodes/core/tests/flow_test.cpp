// Flow control on hand-built instruments: opcode blocks linked into the
// init and performance chains and label blocks that know their
// predecessors, walked the way the performance engine walks them.
#include "opcodes/core/tests/ops_fixture.h"
#include "tests/support/orchestra_run.h"
#include "opcodes/core/flow.h"
#include "engine/performance/instance.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace opstest;

namespace {

// Mark holds a pointer to its Chain and Chain builds Marks, so the name has to be declared before
// either type is complete.
struct Chain;

// A test opcode that logs its tag in each pass it runs in.
struct Mark {
    // The header has to stay the first member. Chain::add links the block by its header address,
    // and mark_init and mark_perf cast that same address back to a Mark.
    OpcodeInstanceHeader h;
    Chain *chain;
    char tag;
};

int mark_init(QUAREL *, void *data);
int mark_perf(QUAREL *, void *data);

// Thread flags 3 pass the mask 6 in Chain::add (3 & 6 = 2), so a Mark from this row joins the
// performance chain as well as the init chain.
const OpcodeEntry kMarkRow{"mark", sizeof(Mark), 3, "", "", mark_init, mark_perf, nullptr,
                           nullptr, 0};
// With flags 1 (1 & 6 = 0) and no performance routine, this row joins the init chain alone. The
// reinit test uses it for tags that must not show up in perfLog.
const OpcodeEntry kInitMarkRow{"imark", sizeof(Mark), 1, "", "", mark_init, nullptr, nullptr,
                               nullptr, 0};

// Instruments and notes on the engine's active list, in list order.
struct Orchestra {
    QUAREL *q;
    explicit Orchestra(QUAREL *e, int instruments = 2) : q(e)
    {
        q->maxInstrumentNumber = instruments;
        // One slot more than there are instruments, so an instrument number indexes the array
        // directly and slot 0 stays unused.
        q->instrumentTemplates = static_cast<InstrumentTemplate **>(
            mcalloc(q, sizeof(InstrumentTemplate *) * (instruments + 1)));
        for (int n = 1; n <= instruments; n++)
            q->instrumentTemplates[n] =
                static_cast<InstrumentTemplate *>(mcalloc(q, sizeof(InstrumentTemplate)));
        // The anchor is a list head that stands for no note. It lets note() append to an empty
        // list without a special case, and active() starts behind it.
        q->activeAnchor = static_cast<InstrumentInstance *>(mcalloc(q, sizeof(InstrumentInstance)));
    }
    // A playing note; a held one has a negative off time.
    InstrumentInstance *note(int insno, MYFLT p1, bool held = false, int releaseTime = 0)
    {
        auto *ip = static_cast<InstrumentInstance *>(mcalloc(q, sizeof(InstrumentInstance)));
        // The number must lie between 1 and the count given to the constructor, because it indexes
        // instrumentTemplates a few lines further down.
        ip->insno = static_cast<int16_t>(insno);
        ip->p1 = p1;
        ip->actflg = 1;
        ip->offtim = ip->offBeat = held ? -1.0 : 100.0;
        ip->releaseTime = releaseTime;
        ip->engine = q;
        // Appending at the tail makes list order equal creation order. The turnoff2 tests rely on
        // this when they expect the first or the last matching note to go.
        InstrumentInstance *last = q->activeAnchor;
        while (last->nxtact)
            last = last->nxtact;
        last->nxtact = ip;
        ip->prvact = last;
        q->instrumentTemplates[insno]->activeCount++;
        return ip;
    }
    std::vector<InstrumentInstance *> active() const
    {
        // A note in its release phase is still linked, so it is part of the result. Callers that
        // want sounding notes alone have to check the releasing flag themselves.
        std::vector<InstrumentInstance *> v;
        for (InstrumentInstance *ip = q->activeAnchor->nxtact; ip; ip = ip->nxtact)
            v.push_back(ip);
        return v;
    }
};

// One instrument's chains, built statement by statement.
struct Chain {
    QUAREL *q;
    InstrumentInstance *ip;
    // Tails of the two chains. add() links behind them, and place() records them as a label's
    // predecessors, so the order of the add and place calls defines the instrument.
    OpcodeInstanceHeader *lastInit, *lastPerf;
    // Opcode headers keep pointers to these statements. A deque leaves existing elements where
    // they are when it grows at the end, while a vector would move them and leave the headers
    // dangling.
    std::deque<Statement> statements;
    // Owns the opcode and label blocks for the life of the Chain. Growing the vector moves the
    // owning pointers and not the arrays, so addresses handed out earlier stay valid.
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    std::string initLog, perfLog;

    Chain(QUAREL *e, InstrumentInstance *instance = nullptr) : q(e), ip(instance)
    {
        // Without a given instance the chain gets a bare note of instrument 1 that is on no active
        // list. Tests that end notes pass one made by Orchestra::note instead.
        if (!ip) {
            ip = static_cast<InstrumentInstance *>(mcalloc(q, sizeof(InstrumentInstance)));
            ip->insno = 1;
            ip->actflg = 1;
        }
        // Both chains start at the same head, so a label placed before the first opcode already
        // has a predecessor in each.
        lastInit = lastPerf = chain_head(ip);
    }

    void *block(size_t size)
    {
        // Rounds up to whole 8-byte words, so that 20 bytes take (20 + 7) / 8 = 3 words.
        // Allocating words and not bytes also aligns the block for the pointers and doubles inside
        // it.
        size_t words = (size + sizeof(uint64_t) - 1) / sizeof(uint64_t);
        blocks.emplace_back(new uint64_t[words]());
        return blocks.back().get();
    }

    // Appends an opcode of the row; the block is zero apart from its header.
    template <class S = OpcodeInstanceHeader>
    S *add(const OpcodeEntry &r, char firstInputType = 0)
    {
        // The size comes from the row and not from S, so the caller has to name the state type
        // that belongs to the row.
        auto *h = static_cast<OpcodeInstanceHeader *>(block(r.dataSize));
        statements.emplace_back(0, 0);
        // The type letter travels in the statement. The if/else test sets 'b' or 'B' here to run
        // the same cngoto row with an init-time or a control-rate condition.
        statements.back().st.text.firstInputType = firstInputType;
        h->statement = &statements.back().st;
        h->instance = ip;
        h->iopadr = r.initRoutine;
        // A row has one performance entry in the chain: its control routine where there is one,
        // otherwise its audio routine.
        h->opadr = r.controlRoutine ? r.controlRoutine : r.audioRoutine;
        if (r.initRoutine) {
            lastInit->nextInit = h;
            lastInit = h;
        }
        // Membership of the performance chain needs both a flag in the mask 6 and a routine. igoto
        // with flags 1 stays out, while kgoto with 2 and goto with 3 qualify by their flags.
        if ((r.threadFlags & 6) && h->opadr) {
            lastPerf->nextPerf = h;
            lastPerf = h;
        }
        return reinterpret_cast<S *>(h);
    }
    template <class S = OpcodeInstanceHeader>
    S *add(const char *name, char firstInputType = 0)
    {
        return add<S>(row(name), firstInputType);
    }

    void mark(char tag, bool initOnly = false)
    {
        // add() returns a zeroed block, so chain and tag have to be filled in before a pass runs:
        // the mark routines dereference chain at once.
        auto *m = add<Mark>(initOnly ? kInitMarkRow : kMarkRow);
        m->chain = this;
        m->tag = tag;
    }
    // A label is a block of its own and is linked into neither chain. Creating it apart from
    // place() lets a forward jump refer to it before its position is known.
    LabelBlock *label() { return static_cast<LabelBlock *>(block(sizeof(LabelBlock))); }
    // The label stands here: after the last opcode of each chain so far.
    void place(LabelBlock *l)
    {
        // The passes step to the successor of the current opcode after each call. Storing the
        // predecessor therefore makes a jump continue with the opcode right behind the label,
        // whatever is added there later.
        l->prevInit = lastInit;
        l->prevPerf = lastPerf;
    }
    // reinit, rigoto and tigoto are wired through here too, since the tests give them nothing but
    // a label.
    void jump(const char *name, LabelBlock *l) { add<GotoState>(name)->label = l; }
    void cond_jump(const char *name, MYFLT *cond, LabelBlock *l, char type = 'B')
    {
        auto *g = add<CondGotoState>(name, type);
        // The block keeps the address and not the value, so the caller's condition has to outlive
        // the passes.
        g->cond = cond;
        g->label = l;
    }

    void init()
    {
        // The init pass names its instance on the engine. perf() leaves that field alone, which
        // lets the reinit test check that it comes back unchanged.
        q->currentInstance = ip;
        OpcodeInstanceHeader *op = chain_head(ip);
        while ((op = op->nextInit)) {
            // The engine's cursor is published before the call and read back after it. That round
            // trip is how a jump works: a routine that stores another opcode in currentInitOpcode
            // makes the loop go on behind that one.
            q->currentInitOpcode = op;
            op->iopadr(q, op);
            op = q->currentInitOpcode;
        }
        // Cleared so that the performance pass starts with no init opcode current, the state the
        // reinit test expects to find again afterwards.
        q->currentInitOpcode = nullptr;
    }
    // Same walk as init() over the other chain, with its own cursor. A routine can move
    // currentPerfOpcode to jump.
    void perf()
    {
        OpcodeInstanceHeader *op = chain_head(ip);
        while ((op = op->nextPerf)) {
            q->currentPerfOpcode = op;
            op->opadr(q, op);
            op = q->currentPerfOpcode;
        }
        q->currentPerfOpcode = nullptr;
    }
};

int mark_init(QUAREL *, void *data)
{
    auto *m = static_cast<Mark *>(data);
    // Tags are appended in the order the opcodes run, so the log is a trace of the pass: a skipped
    // opcode leaves a gap and a repeated one shows up again.
    m->chain->initLog += m->tag;
    return 0;
}

int mark_perf(QUAREL *, void *data)
{
    auto *m = static_cast<Mark *>(data);
    m->chain->perfLog += m->tag;
    return 0;
}

TEST(FlowRows, JumpRowsTheCompilersNameHaveTheirLetters)
{
    struct Case {
        const char *name, *in;
        int flags;
    } cases[] = {
        {"goto", "l", 3},    {"kgoto", "l", 2},   {"igoto", "l", 1},  {"cggoto", "Bl", 3},
        {"ckgoto", "Bl", 2}, {"cigoto", "Bl", 1}, {"cngoto", "Bl", 3}, {"timout", "iil", 3},
        {"reinit", "l", 2},  {"rigoto", "l", 1},  {"tigoto", "l", 1},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.in, row(c.name).inputTypes) << c.name;
        EXPECT_STREQ("", row(c.name).outputTypes) << c.name;
        // Here 1 stands for init, 2 for control rate and 3 for both, which agrees with the passes
        // in which ConditionalJumpsTakeTheirPass sees igoto, kgoto and goto jump.
        EXPECT_EQ(c.flags, row(c.name).threadFlags) << c.name;
    }
    // These are the rows under the bare names. The tests that run the opcodes ask for a suffixed
    // row instead, such as turnoff2.k, loop_ge.i or loop_ge.k.
    EXPECT_EQ(0xfffb, row("turnoff2").dataSize);
    EXPECT_EQ(0x2000, row("turnoff2").threadFlags);
    EXPECT_EQ(0xfffb, row("loop_ge").dataSize);
    // The letters stand for index, step, limit and label, the four fields that
    // CountedLoopsRunTheirBody fills in.
    EXPECT_STREQ("kkkl", row("loop_lt.k").inputTypes);
}

// The expansion of if/else: a conditional jump to the else branch, an
// unconditional jump over it at the end of the then branch.
TEST(Flow, IfElseThroughBothChains)
{
    struct Case {
        char condType;       // 'b' init-time condition, 'B' control-rate
        const char *endJump; // goto for init-time ifs, kgoto for control-rate ones
        bool cond;
        const char *initLog, *perfLog;
    } cases[] = {
        {'b', "goto", true, "AC", "AC"},
        {'b', "goto", false, "BC", "BC"},
        // A control-rate condition is not known at init: both branches init.
        {'B', "kgoto", true, "ABC", "AC"},
        {'B', "kgoto", false, "ABC", "BC"},
    };
    for (const Case &c : cases) {
        Engine e;
        Chain ch(e.q);
        MYFLT cond = boolean(c.cond ? 7 : 0);
        LabelBlock *elseL = ch.label(), *endL = ch.label();
        // cngoto jumps when the condition is false. With 'b' and false it goes to the else label,
        // so B and C run. With true it falls through to A, and the end jump then skips B, giving
        // AC.
        ch.cond_jump("cngoto", &cond, elseL, c.condType);
        ch.mark('A');
        ch.jump(c.endJump, endL);
        ch.place(elseL);
        ch.mark('B');
        ch.place(endL);
        ch.mark('C');
        ch.init();
        ch.perf();
        EXPECT_EQ(c.initLog, ch.initLog) << c.condType << c.cond;
        EXPECT_EQ(c.perfLog, ch.perfLog) << c.condType << c.cond;
    }
}

TEST(Flow, ConditionalJumpsTakeTheirPass)
{
    struct Case {
        const char *name;
        int32_t cond;
        const char *initLog, *perfLog;
    } cases[] = {
        {"cigoto", 1, "B", "AB"}, {"cigoto", 0, "AB", "AB"}, {"ckgoto", -3, "AB", "B"},
        {"ckgoto", 0, "AB", "AB"}, {"cggoto", 1, "B", "B"},  {"cggoto", 0, "AB", "AB"},
        {"igoto", 0, "B", "AB"},  {"kgoto", 0, "AB", "B"},  {"goto", 0, "B", "B"},
    };
    for (const Case &c : cases) {
        Engine e;
        Chain ch(e.q);
        // A log of "B" means the jump was taken and "AB" that it was not. The condition -3 counts
        // as true, so any test for "greater than zero" would fail the ckgoto row.
        MYFLT cond = boolean(c.cond);
        LabelBlock *l = ch.label();
        // The conditional names are the ones that start with 'c'. For goto, igoto and kgoto the
        // cond column is ignored and the jump is expected regardless.
        if (c.name[0] == 'c')
            ch.cond_jump(c.name, &cond, l);
        else
            ch.jump(c.name, l);
        ch.mark('A');
        ch.place(l);
        ch.mark('B');
        ch.init();
        ch.perf();
        EXPECT_EQ(c.initLog, ch.initLog) << c.name << " " << c.cond;
        EXPECT_EQ(c.perfLog, ch.perfLog) << c.name << " " << c.cond;
    }
}

TEST(Flow, TimoutJumpsForItsDurationAfterItsStart)
{
    struct Case {
        MYFLT start, duration;
        // At 100 periods a second, 0.5 s lasts 50 periods. Starting at 0 that is 1 to 50; a start
        // of 1 s lets 100 periods pass first, so the jumps fall in 101 to 150. Zeros mean no jump
        // is expected.
        int firstJump, lastJump;  // periods, from 1
    } cases[] = {{0, 0.5f, 1, 50}, {1, 0.5f, 101, 150}, {0.2f, 0, 0, 0}};
    for (const Case &c : cases) {
        Engine e;
        e.q->kr = 100;
        Chain ch(e.q);
        MYFLT s = c.start, d = c.duration;
        LabelBlock *l = ch.label();
        auto *t = ch.add<TimoutState>("timout");
        t->start = &s;
        t->duration = &d;
        t->label = l;
        ch.mark('x');  // skipped while the jump is taken
        ch.place(l);
        ch.init();
        std::vector<int> jumped;
        // Runs well past the last expected jump at 150, so a jump that came back later would be
        // noticed.
        for (int period = 1; period <= 300; period++) {
            ch.perfLog.clear();
            ch.perf();
            if (ch.perfLog.empty())
                jumped.push_back(period);
        }
        if (c.firstJump == 0) {
            EXPECT_TRUE(jumped.empty()) << c.start;
            continue;
        }
        ASSERT_FALSE(jumped.empty()) << c.start;
        EXPECT_EQ(c.firstJump, jumped.front()) << c.start;
        EXPECT_EQ(c.lastJump, jumped.back()) << c.start;
        // First, last and count together prove the run has no holes: 50 different periods between
        // 101 and 150 must be all of them.
        EXPECT_EQ(size_t(c.lastJump - c.firstJump + 1), jumped.size()) << c.start;
    }

    Engine e;
    e.q->kr = 100;
    MYFLT s = -0.1f, d = 1;
    // No label is assigned, because init is expected to refuse the negative start before any jump
    // can happen.
    Block<TimoutState> b(0, 3);
    b.s.start = &s;
    b.s.duration = &d;
    EXPECT_NE(0, run(e.q, "timout", 'i', b.data()));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("INIT: negative time period", e.errors[0]);
}

TEST(Flow, CountedLoopsRunTheirBody)
{
    struct Case {
        const char *name;
        MYFLT start, step, limit;
        size_t runs;
        // The body stands before the test, so it runs once more than the loop jumps back. loop_lt
        // steps to 1 and 2, jumps, and stops at 3 after three runs. loop_ge subtracts its step,
        // jumps at 2, 1 and 0, and stops at -1 after four.
        MYFLT final;
    } cases[] = {
        {"loop_lt", 0, 1, 3, 3, 3}, {"loop_le", 0, 1, 3, 4, 4},
        {"loop_gt", 3, 1, 0, 3, 0}, {"loop_ge", 3, 1, 0, 4, -1},
    };
    for (const Case &c : cases)
        for (bool atInit : {true, false}) {
            Engine e;
            Chain ch(e.q);
            // Fresh copies for each run, because the opcode writes the stepped index back through
            // its pointer.
            MYFLT x = c.start, d = c.step, m = c.limit;
            LabelBlock *top = ch.label();
            // The chain is still empty here, so the label's predecessor is the chain head and a
            // jump back resumes at the first mark.
            ch.place(top);
            ch.mark('b');
            std::string name = std::string(c.name) + (atInit ? ".i" : ".k");
            auto *lp = ch.add<LoopState>(name.c_str());
            lp->index = &x;
            lp->step = &d;
            lp->limit = &m;
            lp->label = top;
            if (atInit) {
                ch.init();
                EXPECT_EQ(c.runs, ch.initLog.size()) << name;
            } else {
                ch.perf();
                EXPECT_EQ(c.runs, ch.perfLog.size()) << name;
            }
            EXPECT_EQ(c.final, x) << name;
        }
}

// reinit L: the init routines from L up to rireturn run again inside the
// performance pass; rigoto jumps only then.
TEST(Flow, ReinitRunsTheSectionAgain)
{
    for (bool withReturn : {true, false}) {
        Engine e;
        Chain ch(e.q);
        LabelBlock *section = ch.label(), *skip = ch.label();
        ch.mark('A');
        ch.place(section);
        // Falls through in the normal init pass, which is why B is in the first log. In the reinit
        // pass it jumps to skip, so the second log begins with C.
        ch.jump("rigoto", skip);
        ch.mark('B', true);
        ch.place(skip);
        ch.mark('C', true);
        if (withReturn)
            ch.add("rireturn");
        // Tells the two variants apart. With rireturn the rerun stops before D; without it the
        // rerun goes on to the end of the init chain and logs D and E as well.
        ch.mark('D', true);
        ch.jump("reinit", section);
        ch.mark('E');
        ch.init();
        EXPECT_EQ("ABCDE", ch.initLog);
        ch.initLog.clear();
        OpcodeInstanceHeader *cursorBefore = e.q->currentInitOpcode;
        // With no current instance set, the reinit pass has to supply one for its init routines
        // and put the null back afterwards. The checks at the end cover that along with the init
        // cursor and the flag.
        e.q->currentInstance = nullptr;
        ch.perf();
        EXPECT_EQ(withReturn ? "C" : "CDE", ch.initLog);
        EXPECT_EQ("AE", ch.perfLog) << "the performance chain goes on after reinit";
        EXPECT_EQ(0, e.q->reinitFlag);
        EXPECT_EQ(cursorBefore, e.q->currentInitOpcode);
        EXPECT_EQ(nullptr, e.q->currentInstance);
    }
}

TEST(Flow, TiedNotesAndHeldNotes)
{
    struct Case {
        int tie, reinit;
        bool jumps;
        MYFLT tival;
    } cases[] = {{0, 0, false, 0}, {1, 0, true, 1}, {1, 1, false, -5}};
    for (const Case &c : cases) {
        Engine e;
        Chain ch(e.q);
        LabelBlock *l = ch.label();
        ch.jump("tigoto", l);
        ch.mark('A');
        ch.place(l);
        // The flags belong to the engine and are set before the pass, as the opcodes look at them
        // while it runs. A tie together with a reinit pass must not count as a tied start, hence
        // the third case.
        e.q->tieFlag = c.tie;
        e.q->reinitFlag = c.reinit;
        ch.init();
        EXPECT_EQ(c.jumps ? "" : "A", ch.initLog) << c.tie << c.reinit;

        // A value tival would not produce itself. The third case expects it still there, which
        // shows that a reinit pass leaves the output untouched.
        MYFLT r = -5;
        Block<TivalState> b(1, 0);
        b.s.r = &r;
        run(e.q, "tival", 'i', b.data());
        EXPECT_EQ(c.tival, r) << c.tie << c.reinit;

        // ihold holds the note being initialised, except in a reinit pass.
        e.q->currentInstance = ch.ip;
        // Starts from positive off times, so a hold shows up as the change to -1.0 in both fields.
        ch.ip->offtim = ch.ip->offBeat = 1.0;
        run(e.q, "ihold", 'i', b.data());
        EXPECT_EQ(c.reinit ? 1.0 : -1.0, ch.ip->offtim);
        EXPECT_EQ(c.reinit ? 1.0 : -1.0, ch.ip->offBeat);
    }
}

TEST(Flow, TurnoffEndsTheNoteAndSkipsTheRestOfThePeriod)
{
    for (int release : {0, 2}) {
        Engine e;
        e.q->sr = 100;
        Orchestra o(e.q);
        InstrumentInstance *ip = o.note(1, 1, false, release);
        // The chain runs on the note from the active list, so turnoff acts on the same instance
        // that o.active() and the flags are checked on.
        Chain ch(e.q, ip);
        ch.mark('A');
        ch.add("turnoff");
        ch.mark('B');
        ch.perf();
        if (release) {
            EXPECT_EQ("AB", ch.perfLog) << "a releasing note performs its release";
            EXPECT_TRUE(ip->actflg);
            EXPECT_TRUE(ip->releasing);
        } else {
            EXPECT_EQ("A", ch.perfLog);
            EXPECT_FALSE(ip->actflg);
            EXPECT_TRUE(o.active().empty());
        }
    }
}

TEST(Flow, TurnoffInAnOpcodeBodyEndsTheCallingNote)
{
    Engine e;
    Orchestra o(e.q);
    InstrumentInstance *note = o.note(1, 1);
    // The body is an instance of its own that is not on the active list. Its one tie to the
    // playing note is callerInstance in the I/O buffers, and turnoff has to follow that to find
    // the note to end.
    auto *body = static_cast<InstrumentInstance *>(mcalloc(e.q, sizeof(InstrumentInstance)));
    body->insno = 2;
    body->actflg = 1;
    UserOpcodeIoBuffers io{};
    io.callerInstance = note;
    body->udoBuffers = &io;
    Block<TivalState> b(0, 0);
    b.s.h.instance = body;
    // No Chain walks here, so the test sets the cursor that perf() would otherwise publish.
    e.q->currentPerfOpcode = &b.s.h;
    run(e.q, "turnoff", 'k', b.data());
    EXPECT_FALSE(note->actflg);
}

TEST(Flow, Turnoff2SelectsByMode)
{
    struct Case {
        // Modes add up: 0 takes all matches, 1 the first, 2 the last, 4 asks for an exact p1 and 8
        // for held notes. So 9 is 8 + 1, the first held note, which is the third note on the list.
        MYFLT instr, mode, release;
        const char *left;  // p1 of the notes still active and not releasing, in order
        int releasing;     // notes now releasing
    } cases[] = {
        {1, 0, 0, "2", 0},          // every instance of 1 at once
        {1, 1, 0, "1.2 1 1 2", 0},  // only the first
        {1, 2, 0, "1 1.2 1 2", 0},  // only the last
        {1, 1, 1, "1.2 1 1 2", 1},  // the first, with its release
        {1.2f, 4, 0, "1 1 1 2", 0}, // exact p1 only
        {1, 8, 0, "1 1.2 2", 0},    // held notes only
        {1, 9, 0, "1 1.2 1 2", 0},  // the first held note
        {0, 0, 0, "1 1.2 1 1 2", 0},
        {-1, 0, 0, "1 1.2 1 1 2", 0},
    };
    for (const Case &c : cases) {
        Engine e;
        e.q->sr = 100;
        Orchestra o(e.q);
        // The four notes of instrument 1 all have a release time, so the opcode's release argument
        // alone decides whether a match stops at once or stays on the list releasing.
        o.note(1, 1, false, 3);
        o.note(1, 1.2f, false, 3);
        o.note(1, 1, true, 3);
        o.note(1, 1, true, 3);
        // The caller belongs to instrument 2, which no case selects, so its "2" must end every
        // expected string.
        InstrumentInstance *self = o.note(2, 2);
        MYFLT instr = c.instr, mode = c.mode, release = c.release;
        Block<Turnoff2State> b(0, 3);
        b.s.h.instance = self;
        b.s.instrument = &instr;
        b.s.mode = &mode;
        b.s.release = &release;
        e.q->currentPerfOpcode = &b.s.h;
        EXPECT_EQ(0, run(e.q, "turnoff2.k", 'k', b.data()));
        std::string left;
        int releasing = 0;
        for (InstrumentInstance *ip : o.active()) {
            if (ip->releasing) {
                releasing++;
                continue;
            }
            char t[16];
            // %g prints six significant digits, so a p1 stored in single precision as roughly
            // 1.20000005 still reads 1.2.
            std::snprintf(t, sizeof t, "%s%g", left.empty() ? "" : " ", double(ip->p1));
            left += t;
        }
        EXPECT_EQ(c.left, left) << c.instr << " mode " << c.mode << " release " << c.release;
        EXPECT_EQ(c.releasing, releasing) << c.instr << " mode " << c.mode;
        EXPECT_TRUE(e.errors.empty());
    }
}

TEST(Flow, Turnoff2Errors)
{
    struct Case {
        // Mode 3 would ask for the first (1) and the last (2) at once, and 16 and -2 lie outside
        // the sums of 1, 2, 4 and 8. Instrument 3 is past the two that Orchestra sets up by
        // default.
        MYFLT instr, mode;
        const char *error;
    } cases[] = {
        {1, 3, "PERF: turnoff2: invalid mode parameter"},
        {1, 16, "PERF: turnoff2: invalid mode parameter"},
        {1, -2, "PERF: turnoff2: invalid mode parameter"},
        {3, 0, "PERF: turnoff2: invalid instrument number"},
    };
    for (const Case &c : cases) {
        Engine e;
        Orchestra o(e.q);
        o.note(1, 1);
        MYFLT instr = c.instr, mode = c.mode, release = 0;
        Block<Turnoff2State> b(0, 3);
        b.s.instrument = &instr;
        b.s.mode = &mode;
        b.s.release = &release;
        EXPECT_NE(0, run(e.q, "turnoff2.k", 'k', b.data()));
        ASSERT_EQ(1u, e.errors.size()) << c.error;
        EXPECT_EQ(c.error, e.errors[0]);
        // An error must leave the notes as they were, the matching one included.
        EXPECT_EQ(1u, o.active().size());
    }
}

// A note that turns itself off with turnoff2 skips the rest of its chain.
TEST(Flow, Turnoff2OfItsOwnNote)
{
    Engine e;
    Orchestra o(e.q);
    InstrumentInstance *ip = o.note(1, 1);
    Chain ch(e.q, ip);
    MYFLT instr = 1, mode = 0, release = 0;
    // The selected instrument is the one the chain plays, so the opcode ends its own note in the
    // middle of the walk. The empty log shows that the cursor moved past the mark.
    auto *t = ch.add<Turnoff2State>("turnoff2.k");
    t->instrument = &instr;
    t->mode = &mode;
    t->release = &release;
    ch.mark('A');
    ch.perf();
    EXPECT_EQ("", ch.perfLog);
    EXPECT_FALSE(ip->actflg);
}

// The compiled forms: if/elseif/else at both rates, a backward igoto
// loop, loop_lt, turnoff, timout and reinit.
TEST(FlowOrchestra, StructuredControlFlowPerforms)
{
    // Three notes of instrument 1 take one branch each. In every one ix counts to 4 by igoto and
    // iy to 3 by loop_lt, and turnoff comes in period 4. Instrument 2 starts at 1 s, plays ten
    // periods, jumps by timout in periods 3 to 5 and runs its section again in period 7.
    orchestratest::Performance run(R"(
gicount init 0
instr 1
 if p4 == 1 then
   puts "one", 1
 elseif p4 == 2 then
   puts "two", 1
 else
   puts "other", 1
 endif
 ix = 0
top:
 ix = ix + 1
 if ix < 4 igoto top
 iy = 0
again:
 loop_lt iy, 1, 3, again
 printf_i "ix %d iy %d\n", 1, ix, iy
 kc init 0
 kc = kc + 1
 if kc == 2 then
   printf "period %d\n", kc, kc
 elseif kc >= 4 then
   turnoff
 endif
 printf "k%d;", kc, kc
endin
instr 2
 kc init 0
 kc = kc + 1
 timout 0.02, 0.03, skip
 printf "n%d;", kc, kc
skip:
 if kc == 7 then
   reinit section
 endif
section:
 gicount = gicount + 1
 printf_i "init %d\n", 1, gicount
 rireturn
endin
)",
                                   "i1 0 1 1\ni1 0 1 2\ni1 0 1 3\ni2 1 0.1\n");
    ASSERT_EQ(0, run.compileResult) << run.messages;
    for (const char *branch : {"one\n", "two\n", "other\n"})
        EXPECT_EQ(1u, run.count(branch)) << branch << run.messages;
    EXPECT_EQ(3u, run.count("ix 4 iy 3\n"));
    EXPECT_EQ(3u, run.count("period 2\n"));
    // turnoff in period 4 skips the rest of that period and ends the note.
    EXPECT_EQ(3u, run.count("k3;"));
    EXPECT_EQ(0u, run.count("k4;"));
    // The tags can be matched as one unbroken run because instrument 1 ended long before
    // instrument 2 started, and the reinit output of period 7 comes after n7.
    EXPECT_NE(std::string::npos, run.messages.find("n1;n2;n6;n7;")) << run.messages;
    for (const char *jumped : {"n3;", "n4;", "n5;"})
        EXPECT_EQ(0u, run.count(jumped)) << jumped;
    EXPECT_EQ(1u, run.count("n10;")) << "performance goes on after the reinit";
    EXPECT_EQ(1u, run.count("init 1\n"));
    EXPECT_EQ(1u, run.count("init 2\n")) << "reinit runs the section once more";
    EXPECT_EQ(0u, run.count("ERROR")) << run.messages;
}

// ihold keeps a note of one second playing until turnoff2 ends it.
TEST(FlowOrchestra, HeldNoteEndsByTurnoff2)
{
    // The score gives instrument 3 one second, so reaching kc 150, at 1.5 s, proves the hold.
    // Instrument 4 starts at 1.6 s and turns off all instances of 3 without release, so kc 170
    // must not be reached.
    orchestratest::Performance run(R"(
instr 3
 ihold
 kc init 0
 kc = kc + 1
 if kc == 150 then
   printf "at %g\n", 1, 1.5
 elseif kc == 170 then
   printf "at %g\n", 1, 1.7
 endif
endin
instr 4
 turnoff2 3, 0, 0
endin
)",
                                   "i3 0 1\ni4 1.6 0.01\n");
    ASSERT_EQ(0, run.compileResult) << run.messages;
    EXPECT_EQ(1u, run.count("at 1.5\n")) << run.messages;
    EXPECT_EQ(0u, run.count("at 1.7\n"));
    // The performance has to finish by itself soon after 1.6 s. At 100 periods a second, 200 would
    // be two full seconds.
    EXPECT_LT(run.periods, 200);
}

}  // namespace
