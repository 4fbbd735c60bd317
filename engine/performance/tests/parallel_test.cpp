// Name sets, barriers, the orchestra's global-use records, locks, weights
// and the dependency graph of parallel performance.
#include "engine/performance/tests/perform_fixture.h"

#include "engine/compiler/statement.h"
#include "engine/compiler/tree.h"
#include "engine/core/names.h"
#include "engine/performance/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using perf_run::Perf;

std::string set_text(NameSet *s)
{
    std::string t;
    for (NameSetElement *e = s->head; e; e = e->next)
        t += (t.empty() ? "" : ",") + std::string(static_cast<char *>(e->data));
    return t;
}

NameSet *strings(QUAREL *q, std::initializer_list<const char *> names)
{
    NameSet *s;
    qlp_set_alloc_string(q, &s);
    for (const char *n : names)
        qlp_set_add(q, s, const_cast<char *>(n));
    return s;
}

TEST(ParallelSets, AlgebraKeepsInsertionOrderAndUniqueness)
{
    Perf p;
    QUAREL *q = p.q;
    NameSet *a = strings(q, {"a", "b", "a"});
    EXPECT_EQ(qlp_set_count(a), 2);
    NameSet *b = strings(q, {"b", "c"});
    NameSet *u, *i;
    qlp_set_union(q, a, b, &u);
    qlp_set_intersection(q, a, b, &i);
    EXPECT_EQ(set_text(u), "a,b,c");
    EXPECT_EQ(set_text(i), "b");
    void *second;
    qlp_set_get_num(u, 1, &second);
    EXPECT_STREQ(static_cast<char *>(second), "b");

    // Removing the tail and adding again appends after the new tail.
    qlp_set_remove(q, u, const_cast<char *>("c"));
    qlp_set_add(q, u, const_cast<char *>("d"));
    EXPECT_EQ(set_text(u), "a,b,d");

    NameSet *empty = strings(q, {});
    p.messages.clear();
    qlp_set_print(q, empty);
    EXPECT_EQ(p.messages, "{  }\n");
    for (NameSet **s : {&a, &b, &u, &i, &empty}) {
        qlp_set_dealloc(q, s);
        EXPECT_EQ(*s, nullptr);
    }
}


// An instrument may write thousands of globals: sets that large find, merge
// and number their names as small ones do, and stay in insertion order.
TEST(ParallelSets, LargeSetsFindEveryName)
{
    Perf p;
    QUAREL *q = p.q;
    constexpr int kNames = 5000;
    std::vector<std::string> names;
    for (int n = 0; n < 2 * kNames; n++)
        names.push_back("gk" + std::to_string(n));
    auto data = [&](int n) { return static_cast<void *>(names[static_cast<size_t>(n)].data()); };
    NameSet *a, *b;
    qlp_set_alloc_string(q, &a);
    qlp_set_alloc_string(q, &b);
    for (int n = 0; n < kNames; n++) {
        qlp_set_add(q, a, data(n));
        // Texts equal to those in the set, at other addresses, are no news.
        std::string copy = names[static_cast<size_t>(n / 2)];
        qlp_set_add(q, a, copy.data());
    }
    for (int n = kNames / 2; n < 2 * kNames; n++)
        qlp_set_add(q, b, data(n));
    ASSERT_EQ(qlp_set_count(a), kNames);
    for (int n = 0; n < 2 * kNames; n++)
        ASSERT_EQ(qlp_set_exists(q, a, data(n)), n < kNames) << n;
    for (int n = 0; n < kNames; n++) {
        void *at;
        qlp_set_get_num(a, n, &at);
        ASSERT_EQ(at, data(n));
    }
    NameSet *u, *i;
    qlp_set_union(q, a, b, &u);
    qlp_set_intersection(q, a, b, &i);
    EXPECT_EQ(qlp_set_count(u), 2 * kNames);
    EXPECT_EQ(qlp_set_count(i), kNames / 2);
    qlp_set_merge(q, a, b);
    EXPECT_EQ(set_text(a), set_text(u));

    // Removals leave every other name to be found, in order.
    for (int n = 0; n < 2 * kNames; n += 100)
        qlp_set_remove(q, a, data(n));
    ASSERT_EQ(qlp_set_count(a), 2 * kNames - 2 * kNames / 100);
    for (int n = 0; n < 2 * kNames; n++)
        ASSERT_EQ(qlp_set_exists(q, a, data(n)), n % 100 != 0) << n;
    void *first, *last;
    qlp_set_get_num(a, 0, &first);
    qlp_set_get_num(a, qlp_set_count(a) - 1, &last);
    EXPECT_EQ(first, data(1));
    EXPECT_EQ(last, data(2 * kNames - 1));
    for (NameSet **s : {&a, &b, &u, &i})
        qlp_set_dealloc(q, s);
}

TEST(ParallelBarrier, OneReleaserPerCycleAndReuse)
{
    ParallelBarrier b;
    EXPECT_EQ(barrier_init(&b, nullptr, 0), EINVAL);
    ASSERT_EQ(barrier_init(&b, nullptr, 3), 0);
    for (int cycle = 0; cycle < 50; cycle++) {
        std::atomic<int> releasers{0};
        std::thread t1([&] { releasers += barrier_wait(&b) == -1; });
        std::thread t2([&] { releasers += barrier_wait(&b) == -1; });
        releasers += barrier_wait(&b) == -1;
        t1.join();
        t2.join();
        EXPECT_EQ(releasers.load(), 1);
    }
    EXPECT_EQ(barrier_destroy(&b), 0);
}

TEST(ParallelBarrier, ZeroThreadsIsFatal)
{
    Perf p;
    void *barrier = nullptr;
    qlp_barrier_alloc(p.q, &barrier, 0);
    EXPECT_TRUE(p.said("Invalid Parameter thread_count must be > 0"));
    EXPECT_EQ(barrier, nullptr);
}

// ---- analysis ----

struct Uses {
    const char *instr;
    const char *read, *write, *readWrite;
    int exclusive;
};

TEST(ParallelAnalysis, ClassifiesEveryInstrumentsGlobalUse)
{
    Perf p;
    const char *orc = R"(
gk1 init 0
gk2 init 0
gk3 init 0
ga1 init 0
ga2 init 0
opcode acc, 0, 0
  gk3 = gk3 + 1
endop
opcode slow, 0, 0
  setksmps 1
endop
instr 1
  gk1 = gk1 + 1
endin
instr 2
  gk2 = gk1
endin
instr 3
  ga2 tone ga1, 100
endin
instr 4
  gk1 = gk1 + gk2
endin
instr 5, 6
  if gk2 > 0 then
    ga1 = ga1 + 1
  endif
endin
instr 7
  acc
endin
instr 8
  slow
  k1 table 0, 1
  tablew k1, 1, 1
endin
instr 9
  vincr ga1, ga2
  a1 = 0
  zawm a1, 1
  chnmix a1, "bus"
endin
instr 10
  midinoteoncps gk1, gk2
  outkc 1, 7, gk1, 0, 127
endin
)";
    ASSERT_EQ(p.compile(orc, "e\n", {"-j", "2"}), 0) << p.messages;
    const Uses cases[] = {
        {"1", "", "", "gk1", 0},
        {"2", "gk1", "gk2", "", 0},
        {"3", "ga1", "ga2", "", 0},
        {"4", "gk1,gk2", "gk1", "", 0},
        {"5", "gk2", "", "ga1", 0},
        {"6", "gk2", "", "ga1", 0},
        {"7", "", "", "gk3", 0},
        {"8", "##tab", "##tab", "", 1},
        // vincr counts as writing all it is given; zawm mixes into an
        // unlocked space, chnmix into a locked channel.
        {"9", "ga1,ga2,##zak", "ga1,ga2,##zak", "##chn", 0},
        // Writes the globals it is given; sends MIDI, whose output has no lock.
        {"10", "gk1,gk2", "gk1,gk2", "", 1},
    };
    for (const Uses &c : cases) {
        InstrSemantics *r = qlp_orc_sa_instr_get_by_name(p.q, c.instr);
        ASSERT_NE(r, nullptr) << c.instr;
        EXPECT_EQ(set_text(r->read), c.read) << c.instr;
        EXPECT_EQ(set_text(r->write), c.write) << c.instr;
        EXPECT_EQ(set_text(r->read_write), c.readWrite) << c.instr;
        EXPECT_EQ(r->exclusive, c.exclusive) << c.instr;
    }
    // Number lookups resolve by name and then find the record by number.
    InstrSemantics *seven = qlp_orc_sa_instr_get_by_num(p.q, 7);
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->insno, 7);
    EXPECT_EQ(qlp_orc_sa_instr_get_by_num(p.q, 7), seven);
}

// Only a global plus or minus terms that do not read it is an
// accumulation (read-write, locked, free to run beside others); any other
// statement that reads and writes one global reads and writes it, and is
// left unlocked for the graph to order.
TEST(ParallelAnalysis, OnlySumsIntoAGlobalAccumulate)
{
    const struct {
        const char *statement;
        bool accumulates;
    } cases[] = {
        {"gk1 = gk1 + p4", true},
        {"gk1 = p4 + gk1", true},
        {"gk1 = gk1 - p4", true},
        {"gk1 = -p4 + gk1 - 2*p5", true},
        {"gk1 = p4 - (p5 - gk1)", true},
        {"ga1 = ga1 + a(p4)", true},
        {"gk1 = gk1*0.5 + p4", false},
        {"gk1 = p4/(1 + gk1)", false},
        {"gk1 = p4 - gk1", false},
        {"gk1 = -gk1 + p4", false},
        {"gk1 = gk1 + gk1", false},
        {"gk1 = gk1 + abs(gk1)", false},
        {"gk1 = (p4 > 0 ? gk1 + 1 : gk1)", false},
        {"gk1 portk gk1, 0.1", false},
        {"ga1 tone ga1, 100", false},
    };
    std::string orc = "gk1 init 0\nga1 init 0\n";
    int n = 0;
    for (const auto &c : cases)
        orc += "instr " + std::to_string(++n) + "\n  " + c.statement + "\nendin\n";
    Perf p;
    ASSERT_EQ(p.compile(orc, "e\n", {"-j", "2"}), 0) << p.messages;
    n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statement);
        InstrSemantics *r = qlp_orc_sa_instr_get_by_name(p.q, std::to_string(++n).c_str());
        ASSERT_NE(r, nullptr);
        const std::string global = c.statement[1] == 'a' ? "ga1" : "gk1";
        EXPECT_EQ(set_text(r->read_write), c.accumulates ? global : "");
        EXPECT_EQ(set_text(r->read), c.accumulates ? "" : global);
        EXPECT_EQ(set_text(r->write), c.accumulates ? "" : global);
        int locks = 0;
        for (OpcodeStatement *s = p.q->instrumentTemplates[n]->firstStatement; s; s = s->nextStatement)
            locks += std::string(s->text.opcodeName) == "##globallock";
        EXPECT_EQ(locks, c.accumulates ? 1 : 0);
    }
}

// What statements do while they perform is read from the rows they took,
// once templates exist: a draw from the engine's random state at k or a
// rate orders the instrument, one at init does not; a table written while
// others perform makes the writer run alone, one written at init does not.
TEST(ParallelAnalysis, PerformingRowsAddSharedSpaces)
{
    Perf p;
    const char *orc = R"(
opcode jit, k, 0
  kj jitter 1, 1, 2
  xout kj
endop
instr 1
  irnd random 0, 1
endin
instr 2
  krnd random 0, 1
endin
instr 3
  a1 gauss 1
endin
instr 4
  tableiw 1, 0, 1
endin
instr 5
  tablew 1, 0, 1
endin
instr 6
  k1 jit
endin
instr 7
  k1 partikkelget 0, 7
endin
instr 8
  clockon 1
  clockoff 1
endin
instr 9
  tablegpw 1
endin
instr 10
  kfn = 1
  k1 = urd(kfn)
endin
)";
    ASSERT_EQ(p.compile(orc, "e\n", {"-j", "2"}), 0) << p.messages;
    const Uses cases[] = {
        {"1", "", "", "", 0},
        {"2", "##rnd", "##rnd", "", 0},
        {"3", "##rnd", "##rnd", "", 0},
        {"4", "", "##tab", "", 0},
        {"5", "", "##tab", "", 1},
        {"6", "##rnd", "##rnd", "", 0},  // through the opcode's body
        {"7", "##tab,##ptk", "", "", 0},
        {"8", "##clk", "##clk", "", 0},
        {"9", "", "##tab", "", 1},
        {"10", "##tab,##rnd", "##rnd", "", 0},  // "urd.k", of no row "urd"
    };
    for (const Uses &c : cases) {
        const int16_t n = static_cast<int16_t>(std::stoi(c.instr));
        InstrSemantics *r = qlp_orc_sa_instr_get_by_num(p.q, n);
        ASSERT_NE(r, nullptr) << c.instr;
        qlp_orc_sa_instr_rows(p.q, r, n);
        EXPECT_EQ(set_text(r->read), c.read) << c.instr;
        EXPECT_EQ(set_text(r->write), c.write) << c.instr;
        EXPECT_EQ(set_text(r->read_write), c.readWrite) << c.instr;
        EXPECT_EQ(r->exclusive, c.exclusive) << c.instr;
    }
}

// Records in definition order and calls resolved through the index of the
// opcodes by name, past the index's first size and with a redefinition.
TEST(ParallelAnalysis, ManyInstrumentsAndOpcodesKeepOrderAndFindTheirCalls)
{
    constexpr int kCount = 150;
    std::string orc = "gkr init 0\n";
    for (int i = 0; i < kCount; i++)
        orc += "gk" + std::to_string(i) + " init 0\n";
    for (int i = 0; i < kCount; i++)
        orc += "opcode op" + std::to_string(i) + ", 0, 0\ngk" + std::to_string(i) + " = gk" +
               std::to_string(i) + " + 1\nendop\n";
    orc += "opcode op7, 0, 0\ngkr = gkr + 1\nendop\n";
    for (int i = 0; i < kCount; i++)
        orc += "instr " + std::to_string(i + 1) + "\nop" + std::to_string(i) + "\nendin\n";
    orc += "instr last\nendin\n";
    Perf p;
    ASSERT_EQ(p.compile(orc, "e\n"), 0) << p.messages.substr(0, 2000);
    // Numbers find their records, a named one's through its number.
    const int last = static_cast<int>(named_instr_find(p.q, "last"));
    ASSERT_GT(last, kCount);
    for (int number : {kCount, 1, 75, last}) {
        InstrSemantics *r = qlp_orc_sa_instr_get_by_num(p.q, static_cast<int16_t>(number));
        ASSERT_NE(r, nullptr) << number;
        EXPECT_EQ(std::string(r->name), number == last ? "last" : std::to_string(number));
    }
    EXPECT_EQ(qlp_orc_sa_instr_get_by_num(p.q, static_cast<int16_t>(last + 1)), nullptr);

    int n = 0;
    for (InstrSemantics *r = parallel_state(p.q)->instruments; r && n < kCount; r = r->next, n++) {
        ASSERT_EQ(std::string(r->name), std::to_string(n + 1));
        std::string expected = n == 7 ? "gkr" : "gk" + std::to_string(n);
        EXPECT_EQ(set_text(r->read_write), expected) << r->name;
    }
    EXPECT_EQ(n, kCount);
}

TEST(ParallelAnalysis, ThreadFlagsNamePseudoGlobals)
{
    Perf p;
    qlp_orc_sa_instr_add(p.q, const_cast<char *>("1"));
    qlp_orc_sa_interlocksf(p.q, 0x100 | 0x200);
    qlp_orc_sa_interlocksf(p.q, 0x400);
    qlp_orc_sa_interlocksf(p.q, 0x4000);
    qlp_orc_sa_interlocksf(p.q, 0x1000 | 0x2000);
    qlp_orc_sa_interlocksf(p.q, 0x7);  // rate bits only: nothing
    InstrSemantics *r = qlp_orc_sa_instr_get_by_name(p.q, "1");
    // Reading and writing one space is an accumulation only on a bus
    // channel, whose updates are locked.
    EXPECT_EQ(set_text(r->read_write), "##chn");
    EXPECT_EQ(set_text(r->read), "##zak,##tab,##stk");
    EXPECT_EQ(set_text(r->write), "##zak,##stk");
}

// ---- locks ----

TEST(ParallelLocks, AccumulationsEverywhereGetOneLockPerGlobal)
{
    Perf p;
    const char *orc = R"(
gk1 init 0
gk2 init 0
gk9 init 0
opcode acc, 0, 0
  gk2 = gk2 + 1
endop
instr 1
  gk1 = gk1 + 1
  gk9 = gk1
endin
instr 2
  if gk9 > 0 then
    gk1 = gk1 * 2
  endif
  acc
endin
)";
    ASSERT_EQ(p.compile(orc, "e\n", {"-j", "2"}), 0) << p.messages;
    EXPECT_TRUE(p.said("Inserting Parallelism Constructs into AST\n"));
    ParallelState *ps = parallel_state(p.q);
    ASSERT_EQ(ps->lockCount, 2);
    EXPECT_STREQ(ps->lockArray[0]->name, "gk2");  // the opcode body comes first
    EXPECT_STREQ(ps->lockArray[1]->name, "gk1");
    EXPECT_EQ(ps->lockArray[1]->index, 1);

    p.messages.clear();
    qlp_locks_lock(p.q, 2);
    EXPECT_TRUE(p.said("Poorly specified global lock index: 2 [max: 2]")) << p.messages;
    qlp_locks_lock(p.q, 1);
    qlp_locks_unlock(p.q, 1);
}

TEST(ParallelLocks, EveryPartOfAnIfBlockGetsItsLocks)
{
    Perf p;
    const char *orc = R"(
gk1 init 0
gk2 init 0
gk3 init 0
gk4 init 0
instr 1
  if p4 == 1 then
    gk1 = gk1 + 1
  elseif p4 == 2 then
    gk2 = gk2 + 1
  elseif p4 == 3 then
    gk3 = gk3 + 1
  else
    gk4 = gk4 + 1
  endif
endin
)";
    ASSERT_EQ(p.compile(orc, "e\n", {"-j", "2"}), 0) << p.messages;
    ParallelState *ps = parallel_state(p.q);
    ASSERT_EQ(ps->lockCount, 4);
    int locked = 0;
    for (OpcodeStatement *s = p.q->instrumentTemplates[1]->firstStatement; s;
         s = s->nextStatement)
        if (std::string(s->text.opcodeName) == "##globallock")
            locked++;
    EXPECT_EQ(locked, 4);
}

// However deep the if-blocks the grammar takes, the accumulation at the
// bottom is locked.
TEST(ParallelLocks, DeeplyNestedAccumulationsGetTheirLocks)
{
    Perf p;
    std::string orc = "gk1 init 0\ninstr 1\n";
    for (int i = 0; i < 1500; i++)
        orc += "if p4 > 0 then\n";
    orc += "gk1 = gk1 + 1\n";
    for (int i = 0; i < 1500; i++)
        orc += "endif\n";
    orc += "endin\n";
    ASSERT_EQ(p.compile(orc, "e\n", {"-j", "2"}), 0) << p.messages.substr(0, 2000);
    EXPECT_EQ(parallel_state(p.q)->lockCount, 1);
    int locked = 0;
    for (OpcodeStatement *s = p.q->instrumentTemplates[1]->firstStatement; s;
         s = s->nextStatement)
        if (std::string(s->text.opcodeName) == "##globallock")
            locked++;
    EXPECT_EQ(locked, 1);
}

TEST(ParallelLocks, SingleThreadCompileInsertsNone)
{
    Perf p;
    ASSERT_EQ(p.compile("gk1 init 0\ninstr 1\ngk1 = gk1 + 1\nendin\n", "e\n"), 0);
    EXPECT_FALSE(p.said("Inserting Parallelism Constructs"));
    EXPECT_EQ(parallel_state(p.q)->lockCount, 0);
}

// ---- weights ----

TEST(ParallelWeights, InstrumentWeightIsOnePlusItsStatements)
{
    Perf p;
    QUAREL *q = p.q;
    qlp_orc_sa_instr_add(q, const_cast<char *>("1"));
    qlp_orc_sa_instr_add(q, const_cast<char *>("2"));
    qlp_orc_sa_instr_finalize(q);
    SyntaxToken one{INTEGER_TOKEN, const_cast<char *>("1"), 1, 0, nullptr};
    SyntaxToken two{INTEGER_TOKEN, const_cast<char *>("2"), 2, 0, nullptr};
    SyntaxToken osc{T_OPCODE, const_cast<char *>("oscil"), 0, 0, nullptr};
    SyntaxTreeNode ops[3]{}, label{}, a{}, b{}, list{}, instr{};
    for (int i = 0; i < 3; i++) {
        ops[i].type = T_OPCODE;
        ops[i].value = &osc;
        ops[i].next = i < 2 ? &ops[i + 1] : &label;
    }
    label.type = LABEL_TOKEN;
    a = {INTEGER_TOKEN, &one, -1, 0, 0, 0, nullptr, nullptr, nullptr};
    b = {INTEGER_TOKEN, &two, -1, 0, 0, 0, nullptr, nullptr, nullptr};
    list = {T_INSTLIST, nullptr, -1, 2, 0, 0, &a, &b, nullptr};
    instr = {INSTR_TOKEN, nullptr, -1, 2, 0, 0, &list, &ops[0], nullptr};
    qlp_weights_calculate(q, &instr);
    EXPECT_EQ(qlp_orc_sa_instr_get_by_name(q, "1")->weight, 17u);
    EXPECT_EQ(qlp_orc_sa_instr_get_by_name(q, "2")->weight, 17u);
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text)
    {
        char name[] = "/tmp/quarel-weights-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }
    ~TempFile() { std::remove(path.c_str()); }
};

TEST(ParallelWeights, WeightsFileAndRunningAverage)
{
    Perf p;
    TempFile f("osc, 7\nfilt,12, 3.5\nlast, 3");
    p.q->weightsFile = const_cast<char *>(f.path.c_str());
    qlp_weights_load(p.q);
    EXPECT_EQ(qlp_opcode_weight_fetch(p.q, "osc"), 7u);
    EXPECT_EQ(qlp_opcode_weight_fetch(p.q, "filt"), 12u);
    EXPECT_EQ(qlp_opcode_weight_fetch(p.q, "last"), 5u);  // no newline: not read
    EXPECT_TRUE(p.said("WARNING: no weight found for opcode: last\n"));
    qlp_opcode_weight_set(p.q, "new", 10);
    qlp_opcode_weight_set(p.q, "new", 20);
    ParallelState *ps = parallel_state(p.q);
    OpcodeWeight *w = ps->weightBuckets[qlp_name_bucket("new")];
    while (w && std::string(w->name) != "new")
        w = w->next;
    ASSERT_NE(w, nullptr);
    EXPECT_DOUBLE_EQ(w->average, 11.0);
    p.q->weightsFile = nullptr;
}

TEST(ParallelWeights, NormalisedRangeAndFlatCase)
{
    EXPECT_EQ(qlp_weight_normalised(2.0, 2.0, 4.0), 1u);
    EXPECT_EQ(qlp_weight_normalised(4.0, 2.0, 4.0), 100u);
    EXPECT_EQ(qlp_weight_normalised(3.0, 3.0, 3.0), 1u);
    EXPECT_EQ(hash32(0), 0x6b4ed927u);
}

TEST(ParallelWeights, WeightInfoFile)
{
    struct Case {
        const char *text;
        const char *said;
    } cases[] = {
        {"1 100 2 8\n", "  weight_min:      1\n  weight_max:      100\n  roots_avail_min: 2\n"
                        "  roots_avail_max: 8\n"},
        {"1 x\n", "Parallel Spec File invalid format expected weight_max parameter"},
        {"", "Parallel Spec File invalid format expected weight_min parameter"},
        {"1 2 0x10\n", "Parallel Spec File invalid format expected roots_avail_max parameter"},
    };
    for (const Case &c : cases) {
        Perf p;
        TempFile f(c.text);
        p.q->weightInfoFile = const_cast<char *>(f.path.c_str());
        qlp_parallel_compute_spec_setup(p.q);
        EXPECT_TRUE(p.said(c.said)) << c.text << p.messages;
        p.q->weightInfoFile = nullptr;
    }
}

// ---- graph ----

struct ParallelGraph : ::testing::Test {
    Perf p;
    std::vector<InstrumentInstance *> instances;

    InstrSemantics *record(const char *name, std::initializer_list<const char *> read,
                           std::initializer_list<const char *> write,
                           std::initializer_list<const char *> rw)
    {
        qlp_orc_sa_instr_add(p.q, const_cast<char *>(name));
        qlp_orc_sa_instr_finalize(p.q);
        InstrSemantics *r = qlp_orc_sa_instr_get_by_name(p.q, name);
        for (const char *n : read) qlp_set_add(p.q, r->read, const_cast<char *>(n));
        for (const char *n : write) qlp_set_add(p.q, r->write, const_cast<char *>(n));
        for (const char *n : rw) qlp_set_add(p.q, r->read_write, const_cast<char *>(n));
        return r;
    }
    // An active list of the given instrument numbers.
    InstrumentInstance *active(std::initializer_list<int> insnos)
    {
        return active(std::vector<int>(insnos));
    }
    InstrumentInstance *active(const std::vector<int> &insnos)
    {
        InstrumentInstance *first = nullptr, *prev = nullptr;
        for (int n : insnos) {
            auto *ip = static_cast<InstrumentInstance *>(std::calloc(1, sizeof(InstrumentInstance)));
            ip->insno = static_cast<int16_t>(n);
            ip->actflg = 1;
            if (prev)
                prev->nxtact = ip;
            else
                first = ip;
            prev = ip;
            instances.push_back(ip);
        }
        return first;
    }
    ~ParallelGraph() override
    {
        qlp_dag_cache_clear(p.q);
        for (InstrumentInstance *ip : instances)
            std::free(ip);
    }
    // Whether node j waits for node i, directly or through others.
    static bool ordered(Dag *d, int i, int j)
    {
        std::vector<int> stack{i};
        std::vector<uint8_t> seen(static_cast<size_t>(d->count), 0);
        while (!stack.empty()) {
            const int u = stack.back();
            stack.pop_back();
            for (int k = d->successorStart[u]; k < d->successorStart[u + 1]; k++) {
                const int v = d->successors[k];
                if (v == j)
                    return true;
                if (!seen[static_cast<size_t>(v)]) {
                    seen[static_cast<size_t>(v)] = 1;
                    stack.push_back(v);
                }
            }
        }
        return false;
    }
    // The nodes of the instances, in list order, past joining nodes.
    static std::vector<int> instance_nodes(Dag *d)
    {
        std::vector<int> at;
        for (int i = 0; i < d->count; i++)
            if (!qlp_dag_is_join(d->nodes[i]))
                at.push_back(i);
        return at;
    }
    static std::vector<int> drain(Dag *d)
    {
        std::vector<int> order;
        for (;;) {
            DagNode *n;
            int i;
            qlp_dag_consume(d, &n, &i);
            if (i < 0)
                break;
            order.push_back(i);
            qlp_dag_consume_update(d, i);
        }
        return order;
    }
};

TEST_F(ParallelGraph, EdgesAndRoots)
{
    record("1", {}, {"gk1"}, {});      // writes gk1
    record("2", {"gk1"}, {}, {});      // reads it
    record("3", {}, {}, {"ga1"});      // accumulates
    record("4", {"gx"}, {}, {});       // unrelated
    struct Case {
        std::initializer_list<int> list;
        std::vector<int> cells;  // ordered(0, 1), (0, 2), (1, 2) ...
        unsigned maxRoots;
    } cases[] = {
        {{1, 1}, {1}, 1},          // two writers: ordered
        {{3, 3}, {0}, 2},          // two accumulations: both ready
        {{2, 1}, {1}, 1},          // reader first: still ordered, earlier first
        {{1, 2}, {1}, 1},
        {{4, 4, 4}, {0, 0, 0}, 3}, // independent
        {{1, 2, 4}, {1, 0, 0}, 2},
    };
    for (const Case &c : cases) {
        Dag *d = nullptr;
        qlp_dag_build(p.q, &d, active(c.list));
        ASSERT_NE(d, nullptr);
        std::vector<int> cells;
        for (int i = 0; i < d->count; i++)
            for (int j = i + 1; j < d->count; j++)
                cells.push_back(ordered(d, i, j));
        EXPECT_EQ(cells, c.cells);
        EXPECT_EQ(d->maxRootsAvailable, c.maxRoots);
        EXPECT_EQ(drain(d).size(), static_cast<size_t>(d->count));
        EXPECT_TRUE(qlp_dag_is_finished(d));
        qlp_dag_dealloc(p.q, &d);
        EXPECT_EQ(d, nullptr);
    }
}

TEST_F(ParallelGraph, OrderedNodeWaitsForItsPredecessor)
{
    record("1", {}, {"gk1"}, {});
    Dag *d = nullptr;
    qlp_dag_build(p.q, &d, active({1, 1}));
    DagNode *n;
    int first, second;
    qlp_dag_consume(d, &n, &first);
    EXPECT_EQ(first, 0);
    qlp_dag_consume(d, &n, &second);
    EXPECT_EQ(second, -1);  // not ready before node 0 is done
    EXPECT_FALSE(qlp_dag_is_finished(d));
    qlp_dag_consume_update(d, first);
    qlp_dag_consume(d, &n, &second);
    EXPECT_EQ(second, 1);
    qlp_dag_dealloc(p.q, &d);
}

// A node done hands one node it made ready to its thread, already taken;
// the others it made ready are queued for any thread.
TEST_F(ParallelGraph, DoneNodeHandsOnOneItMadeReady)
{
    record("1", {}, {"gk1"}, {});
    record("2", {"gk1"}, {}, {});
    Dag *d = nullptr;
    qlp_dag_build(p.q, &d, active({1, 1, 2, 2}));
    DagNode *n;
    int i;
    qlp_dag_consume(d, &n, &i);
    ASSERT_EQ(i, 0);
    EXPECT_EQ(qlp_dag_consume_update_take(d, 0), 1);
    qlp_dag_consume(d, &n, &i);
    EXPECT_EQ(i, -1);  // node 1 is in hand, 2 and 3 wait for it
    EXPECT_FALSE(qlp_dag_is_finished(d));
    EXPECT_EQ(qlp_dag_consume_update_take(d, 1), 2);
    qlp_dag_consume(d, &n, &i);
    EXPECT_EQ(i, 3);
    EXPECT_TRUE(qlp_dag_is_finished(d));
    EXPECT_EQ(qlp_dag_consume_update_take(d, 2), -1);
    EXPECT_EQ(qlp_dag_consume_update_take(d, 3), -1);
    qlp_dag_dealloc(p.q, &d);
}

// However the users of names mix, a node waits for another exactly when a
// chain of ordered pairs (one thread's order) leads from one to the other:
// no order is lost, none is added, and no node waits for a later one.
TEST_F(ParallelGraph, OrdersExactlyWhatOneThreadOrders)
{
    record("1", {}, {"x"}, {});
    record("2", {"x"}, {}, {});
    record("3", {}, {}, {"x"});
    record("4", {"x"}, {}, {"y"});
    record("5", {"y"}, {"z"}, {});
    record("6", {}, {}, {"x", "y"});
    record("7", {}, {}, {})->exclusive = 1;
    record("8", {}, {}, {});
    record("9", {"x"}, {}, {"x"});  // reads and adds: as a writer
    record("10", {"z"}, {}, {});
    uint32_t seed = 12345;
    auto next = [&](uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    for (int round = 0; round < 300; round++) {
        // Long runs of one record now and then, so that runs of readers and
        // adders meet.
        std::vector<int> list;
        const int length = 1 + static_cast<int>(next(40));
        while (static_cast<int>(list.size()) < length) {
            const int insno = 1 + static_cast<int>(next(round % 3 ? 10 : 6));
            const int repeat = next(4) ? 1 : 1 + static_cast<int>(next(8));
            list.insert(list.end(), static_cast<size_t>(repeat), insno);
        }
        Dag *d = nullptr;
        qlp_dag_build(p.q, &d, active(list));
        const std::vector<int> at = instance_nodes(d);
        ASSERT_EQ(at.size(), list.size());
        const size_t n = list.size();
        std::vector<std::vector<uint8_t>> expected(n, std::vector<uint8_t>(n, 0));
        for (size_t j = 0; j < n; j++)
            for (size_t i = j; i-- > 0;) {
                if (qlp_relation(p.q, d->nodes[at[i]]->record, d->nodes[at[j]]->record) != 1)
                    continue;
                expected[i][j] = 1;
                for (size_t h = 0; h < i; h++)
                    expected[h][j] |= expected[h][i];
            }
        for (size_t i = 0; i < n; i++)
            for (size_t j = i + 1; j < n; j++) {
                ASSERT_EQ(ordered(d, at[i], at[j]), expected[i][j] != 0)
                    << "round " << round << ": " << i << " before " << j;
                ASSERT_FALSE(ordered(d, at[j], at[i])) << "round " << round;
            }
        EXPECT_EQ(drain(d).size(), static_cast<size_t>(d->count));
        qlp_dag_dealloc(p.q, &d);
    }
}

// Many users of one name, and instances that run alone among many that
// share nothing, need a few edges each: the graph grows with the notes.
TEST_F(ParallelGraph, EdgesGrowWithTheNotes)
{
    record("1", {}, {"x"}, {});
    record("2", {"x"}, {}, {});
    record("3", {}, {}, {"x"});
    record("4", {}, {}, {});
    record("5", {}, {}, {})->exclusive = 1;
    constexpr int kNotes = 6000;
    const struct {
        const char *name;
        std::vector<int> runs;  // instrument, count, ...
        int joins;
    } cases[] = {
        {"writers", {1, kNotes}, 0},
        {"readers, adders and readers", {2, kNotes / 3, 3, kNotes / 3, 2, kNotes / 3}, 2},
        {"alternating runs", {2, 500, 3, 500, 2, 500, 1, 1, 3, 500, 2, 500, 3, 500}, 4},
        {"one alone in every hundred", {4, 99, 5, 1, 4, 99, 5, 1, 4, 99, 5, 1}, 0},
    };
    for (const auto &c : cases) {
        std::vector<int> list;
        for (size_t k = 0; k < c.runs.size(); k += 2)
            list.insert(list.end(), static_cast<size_t>(c.runs[k + 1]), c.runs[k]);
        Dag *d = nullptr;
        qlp_dag_build(p.q, &d, active(list));
        const int instances = static_cast<int>(list.size());
        EXPECT_EQ(d->count - instances, c.joins) << c.name;
        EXPECT_LE(d->successorStart[d->count], 2 * instances) << c.name;
        EXPECT_EQ(drain(d).size(), static_cast<size_t>(d->count)) << c.name;
        qlp_dag_dealloc(p.q, &d);
    }
}

// The relation of two records, which the graph's order must follow.
TEST_F(ParallelGraph, RelationsOfRecords)
{
    InstrSemantics *writer = record("w", {}, {"gk1"}, {});
    InstrSemantics *reader = record("r", {"gk1"}, {}, {});
    InstrSemantics *adder1 = record("a1", {}, {}, {"ga1"});
    InstrSemantics *adder2 = record("a2", {}, {}, {"ga1"});
    InstrSemantics *other = record("o", {"gk9"}, {}, {});
    const struct {
        InstrSemantics *a, *b;
        int relation;
    } cases[] = {
        {writer, reader, 1}, {reader, writer, 1}, {adder1, adder2, 2}, {adder2, adder1, 2},
        {adder1, adder1, 2}, {writer, other, 0},  {reader, other, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qlp_relation(p.q, c.a, c.b), c.relation) << c.a->name << " " << c.b->name;
}

// How many threads a graph can keep busy, by the records' weights: all its
// weight over that of its heaviest chain of nodes that wait for each other.
TEST_F(ParallelGraph, SpreadIsTheWeightOverTheHeaviestChain)
{
    record("1", {}, {"gk1"}, {})->weight = 30;  // writes gk1
    record("2", {"gk1"}, {}, {})->weight = 10;  // reads it
    record("3", {}, {}, {})->weight = 20;       // shares nothing
    const struct {
        std::vector<int> list;
        float spread;
    } cases[] = {
        {{3, 3, 3}, 3.0f},
        {{1, 2}, 1.0f},
        {{1, 2, 2, 2, 3}, 2.0f},  // 80 over 30 + 10
        {{2, 2, 1, 3}, 1.75f},    // 70 over 10 + 30 (the readers before the writer)
    };
    for (const auto &c : cases) {
        Dag *d = nullptr;
        qlp_dag_build(p.q, &d, active(c.list));
        EXPECT_FLOAT_EQ(d->spread, c.spread) << ::testing::PrintToString(c.list);
        qlp_dag_dealloc(p.q, &d);
    }
}

TEST_F(ParallelGraph, CacheReusesTheGraphOfASequence)
{
    record("1", {}, {}, {});
    record("2", {}, {}, {});
    ParallelState *ps = parallel_state(p.q);
    Dag *a = nullptr, *b = nullptr, *c = nullptr;
    InstrumentInstance *first = active({1, 2});
    qlp_dag_cache_fetch(p.q, &a, first);
    qlp_dag_cache_fetch(p.q, &b, active({1, 2}));
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->first->instance, instances[2]);  // bound to the newer list
    qlp_dag_cache_fetch(p.q, &c, active({2, 1}));
    EXPECT_NE(c, a);
    EXPECT_EQ(ps->cacheEntries, 2);
    p.messages.clear();
    qlp_dag_cache_print(p.q);
    EXPECT_TRUE(p.said("Dag2 Max Uses: 2\n")) << p.messages;
    EXPECT_TRUE(p.said("Dag2 Min Uses: 1\n"));
    EXPECT_TRUE(p.said("Number Optimized: "));
}

// Levels of nodes dealt into one list node per thread. Each node of the
// graph as its record's name, a group as its members' in brackets.
std::string layout(Dag *d)
{
    std::string text;
    for (int i = 0; i < d->count; i++) {
        DagNode *n = d->nodes[i];
        text += i ? " " : "";
        if (n->kind == 0) {
            text += n->record->name;
            continue;
        }
        text += "[";
        for (int m = 0; m < n->count; m++)
            text += (m ? "," : "") + std::string(n->members[m]->record->name);
        text += "]";
    }
    return text;
}

unsigned long long groupings_so_far(Perf &p)
{
    p.messages.clear();
    qlp_dag_cache_print(p.q);
    size_t at = p.messages.find("Number Optimized: ");
    return at == std::string::npos ? 0 : std::strtoull(p.messages.c_str() + at + 18, nullptr, 10);
}

TEST_F(ParallelGraph, LevelsOfNodesBecomeOneGroupPerThread)
{
    // 1 writes gk1, which 2, 4 and 5 read; 4 and 10 write gk2, which 6 and
    // 7 read; 3 has no global; 8 adds into ga1, which 9 reads and clears.
    record("1", {}, {"gk1"}, {});
    record("2", {"gk1"}, {}, {});
    record("3", {}, {}, {});
    record("4", {"gk1"}, {"gk2"}, {});
    record("5", {"gk1"}, {}, {"ga1"});
    record("6", {"gk2"}, {}, {});
    record("7", {"gk2"}, {}, {});
    record("8", {}, {}, {"ga1"});
    record("9", {"ga1"}, {"ga1"}, {});
    record("10", {}, {"gk2"}, {});
    struct Case {
        const char *name;
        int threads;
        std::vector<int> active;
        std::vector<std::pair<int, unsigned>> weights;
        const char *layout;
        unsigned maxRoots;
        unsigned long long groupings = 1;
    } cases[] = {
        {"accumulating voices and their reader", 4, {8, 8, 8, 8, 8, 8, 8, 8, 9}, {},
         "[8,8] [8,8] [8,8] [8,8] 9", 4},
        {"voices after the writer of what they read", 4, {1, 5, 5, 5, 5, 5, 5, 5, 5, 9}, {},
         "1 [5,5] [5,5] [5,5] [5,5] 9", 4},
        {"a writer grouped with nodes free of it", 2, {1, 2, 3, 3, 3, 3, 3}, {},
         "[1,3,3] 2 [3,3,3]", 2},
        // 1, 10 and 3 wait for nothing, the two 2 for 1 and 7 for 10: two
        // levels, each cut apart into runs of about the same weight, so
        // that the readers of 1 wait for 1 alone.
        {"two writers and their readers", 2, {1, 2, 2, 10, 7, 3}, {{10, 10}, {1, 5}},
         "[1] [2,2] [7] [10,3]", 2, 2},
        // 4 waits for 1 and 6 waits for 4: 6 may not share a group with 1.
        {"a node reached through another", 2, {1, 2, 3, 4, 6, 3}, {}, "[1,3] 2 [3] 4 6", 3},
    };
    for (const Case &c : cases) {
        p.q->engineOptions.numThreads = c.threads;
        for (auto [insno, weight] : c.weights)
            qlp_orc_sa_instr_get_by_num(p.q, static_cast<int16_t>(insno))->weight = weight;
        const unsigned long long before = groupings_so_far(p);
        Dag *d = nullptr;
        qlp_dag_cache_fetch(p.q, &d, active(c.active));
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_EQ(layout(d), c.layout) << c.name;
        EXPECT_EQ(d->maxRootsAvailable, c.maxRoots) << c.name;
        EXPECT_EQ(groupings_so_far(p) - before, c.groupings) << c.name;
        // No group holds two members that must be ordered, and every node
        // is handed out: no group waits for itself.
        for (int i = 0; i < d->count; i++)
            for (int a = 0; d->nodes[i]->kind == 1 && a < d->nodes[i]->count; a++)
                for (int b = a + 1; b < d->nodes[i]->count; b++)
                    EXPECT_NE(qlp_relation(p.q, d->nodes[i]->members[a]->record,
                                           d->nodes[i]->members[b]->record),
                              1)
                        << c.name;
        EXPECT_EQ(drain(d).size(), static_cast<size_t>(d->count)) << c.name;
        EXPECT_TRUE(qlp_dag_is_finished(d)) << c.name;
        for (auto [insno, weight] : c.weights)
            qlp_orc_sa_instr_get_by_num(p.q, static_cast<int16_t>(insno))->weight = 1;
        qlp_dag_cache_clear(p.q);
    }
}

// Threads taking nodes at once get every node, and every member of a group,
// exactly once and in order, period after period, while the groups' ranges
// move with the measured time: the groups wait for the writer, the reader
// waits for the groups.
TEST_F(ParallelGraph, ThreadsTakeEveryNodeOnceInOrder)
{
    constexpr int kThreads = 4, kVoices = 80;
    p.q->engineOptions.numThreads = kThreads;
    record("1", {}, {"gk1"}, {});
    record("3", {"gk1"}, {}, {"ga1"});
    record("9", {"ga1"}, {"ga1"}, {});
    std::vector<int> list = {1};
    list.insert(list.end(), kVoices, 3);
    list.push_back(9);
    InstrumentInstance *first = active(list);
    Dag *d = nullptr;
    qlp_dag_cache_fetch(p.q, &d, first);
    ASSERT_EQ(d->groupCount, kThreads);
    ASSERT_EQ(d->memberCount, kVoices);
    ASSERT_EQ(d->count, kThreads + 2);
    ASSERT_TRUE(d->groupsMovable[0]);
    auto index_of = [&](InstrumentInstance *ip) {
        return static_cast<size_t>(std::find(instances.begin(), instances.end(), ip) -
                                   instances.begin());
    };
    for (int round = 0; round < 40; round++) {
        std::vector<std::atomic<int>> taken(static_cast<size_t>(d->count));
        std::vector<std::atomic<int>> ran(instances.size());
        std::atomic<int> writerDone{0}, membersDone{0}, misordered{0};
        auto run_members = [&](int g, bool helping) {
            for (int m, n; (m = helping ? qlp_dag_group_take_last(d, g, &n) : qlp_dag_group_take(d, g, &n)) >= 0;) {
                misordered += !writerDone.load();
                for (int k = 0; k < n; k++)
                    ran[index_of(d->nodes[d->groupSlot[g]]->members[m + k]->instance)]++;
                membersDone += n;
                qlp_dag_group_done(d, g, n);
            }
        };
        auto take = [&](int thread) {
            while (!qlp_dag_is_finished(d)) {
                for (int g = thread; g < d->groupCount; g += kThreads)
                    run_members(g, false);
                for (;;) {
                    DagNode *n;
                    int i;
                    qlp_dag_consume_as(d, thread, &n, &i);
                    if (i < 0)
                        break;
                    taken[static_cast<size_t>(i)]++;
                    if (n->record->name == std::string("1"))
                        writerDone = 1;
                    else
                        misordered += membersDone.load() != kVoices;
                    qlp_dag_consume_update(d, i);
                }
                for (int g; (g = qlp_dag_group_to_help(d, thread)) >= 0;)
                    run_members(g, true);
            }
        };
        std::vector<std::thread> others;
        for (int t = 1; t < kThreads; t++)
            others.emplace_back(take, t);
        take(0);
        for (std::thread &t : others)
            t.join();
        ASSERT_EQ(misordered.load(), 0) << "round " << round;
        // Groups never come through the queue to a thread.
        for (size_t i = 0; i < taken.size(); i++)
            ASSERT_EQ(taken[i].load(), d->nodes[i]->kind == 1 ? 0 : 1)
                << "node " << i << " in round " << round;
        for (size_t i = 0; i < ran.size(); i++)
            if (instances[i]->insno == 3)
                ASSERT_EQ(ran[i].load(), 1) << "instance " << i << " in round " << round;
        EXPECT_EQ(qlp_dag_group_to_help(d, 0), -1);
        // The first member takes as long as all others: after enough
        // periods it is the first thread's whole share.
        d->memberCost[0] += 1000000;
        for (int m = 1; m < d->memberCount; m++)
            d->memberCost[m] += 1000000 / (d->memberCount - 1);
        qlp_dag_balance(d);
        Dag *again = nullptr;
        qlp_dag_cache_fetch(p.q, &again, first);
        ASSERT_EQ(again, d);
    }
    EXPECT_EQ(d->rangeStart[0], 0);
    EXPECT_EQ(d->rangeStart[1], 1);
    EXPECT_EQ(d->nodes[d->groupSlot[0]]->count, 1);
    EXPECT_EQ(d->rangeStart[kThreads], d->memberCount);
    int members = 0;
    for (int g = 0; g < d->groupCount; g++) {
        EXPECT_GT(d->nodes[d->groupSlot[g]]->count, 0);
        members += d->nodes[d->groupSlot[g]]->count;
    }
    EXPECT_EQ(members, d->memberCount);
}

TEST_F(ParallelGraph, MissingRecordIsFatal)
{
    record("1", {}, {}, {});
    Dag *d = nullptr;
    int r = quarel::apiGuard(p.q, [&] {
        qlp_dag_build(p.q, &d, active({1, 5}));
        return 0;
    });
    EXPECT_LT(r, 0);
    EXPECT_TRUE(p.said("Failed to find semantic information for instrument '5'")) << p.messages;
    EXPECT_EQ(d, nullptr);
}

}  // namespace

namespace {

struct OneArg {
    OpcodeInstanceHeader h;
    MYFLT *period;
};

// tperr k: a performance error in period k; tdie k: a fatal error in it.
int tperr(QUAREL *q, void *p)
{
    auto *a = static_cast<OneArg *>(p);
    if (q->kcounter == static_cast<int64_t>(*a->period))
        return quarelPerfError(q, "%s", "tperr");
    return 0;
}

int tdie(QUAREL *q, void *p)
{
    auto *a = static_cast<OneArg *>(p);
    if (q->kcounter == static_cast<int64_t>(*a->period))
        quarelDie(q, "%s", "tdie");
    return 0;
}

// tnomem k: memory runs out in period k, past the engine's allocator.
int tnomem(QUAREL *q, void *p)
{
    auto *a = static_cast<OneArg *>(p);
    if (q->kcounter == static_cast<int64_t>(*a->period))
        throw std::bad_alloc();
    return 0;
}

// The hand-out rule of an engine with four threads, fed made-up times
// for an active list of spread 8 and weight 100.
struct FedRule {
    Perf p;
    HandOut &h;
    FedRule() : h(parallel_state(p.q)->handOut)
    {
        p.q->engineOptions.numThreads = 4;
        h.spread = 8;
        h.weight = 100;
    }
    // Periods of the kind the state asks for, taking `alone` ticks alone
    // and `handed` handed out; `newList`: the active list changed in each.
    void periods(uint64_t alone, uint64_t handed, int n, bool newList = false)
    {
        for (int k = 0; k < n; k++) {
            h.newList = newList;
            if (!h.alone)
                period_handed_out_took(p.q, handed, !newList);
            else if (alone_period_timed(p.q))
                period_alone_took(p.q, alone);
        }
    }
};

// Where periods go as their times come in, in windows of HandOut::kWindow:
// a period's time alone is the work, the threads take up periods foreseen
// to take well under it, and keep them while they do.
TEST(ParallelHandOut, PeriodsGoWhereTheyTakeLess)
{
    FedRule rule;
    HandOut &h = rule.h;
    auto periods = [&](uint64_t alone, uint64_t handed, int n) { rule.periods(alone, handed, n); };
    constexpr int W = HandOut::kWindow;
    // The first window runs alone; nothing is known of handing out yet.
    EXPECT_TRUE(h.alone);
    periods(1000, 950, W);
    EXPECT_FALSE(h.alone);
    // Light periods take nearly as long handed out: alone again, and the
    // tries that follow come seldom.
    periods(1000, 950, 4 + W);
    EXPECT_TRUE(h.alone);
    EXPECT_NEAR(h.cost, 950 - 1000 / 4.0, 1);
    uint64_t handedBefore = h.periodsHandedOut;
    periods(1000, 950, 2000 * W);
    EXPECT_LT(h.periodsHandedOut - handedBefore, 2000u * W / 50);
    EXPECT_GT(h.cooldownLength, 64);
    // Work that grows with new notes goes to the threads at once, however
    // long the wait.
    while (!h.alone)
        periods(1000, 950, 1);
    rule.periods(20000, 5000, W, true);
    EXPECT_FALSE(h.alone);
    // A clear saving needs no check; a saving that is not clear is checked
    // now and then with a window alone, and kept while it holds.
    uint64_t aloneBefore = h.periodsAlone;
    periods(20000, 5000, 4 + 100 * W);
    EXPECT_FALSE(h.alone);
    EXPECT_EQ(h.periodsAlone, aloneBefore);
    periods(20000, 14000, 100 * W);
    EXPECT_GE(h.periodsAlone - aloneBefore, 2u * W);
    EXPECT_LT(h.periodsAlone - aloneBefore, 20u * W);
    // A saving that goes is given up within a window.
    while (h.alone)
        periods(20000, 14000, 1);
    periods(20000, 19000, 4 + W);
    EXPECT_TRUE(h.alone);
    EXPECT_FALSE(h.checking);
}

// After heavy periods handed out, a stretch that weighs far less, or whose
// periods take far less, is not judged by the heavy ones' time alone: it is
// measured alone again at once and stays there when that is cheaper. A
// stretch only a little lighter stays with the threads.
TEST(ParallelHandOut, FarLighterStretchesAreMeasuredAloneAgain)
{
    constexpr int W = HandOut::kWindow;
    const struct {
        const char *name;
        unsigned weight;  // of the new active list
        uint64_t alone, handed;
        int within;       // periods until alone, the one it changed in first; 0: never
    } cases[] = {
        {"far less weight", 4, 20, 300, 1},
        {"the same weight, far less time", 100, 20, 950, 1 + W},
        {"a little less weight", 70, 14000, 4200, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FedRule rule;
        HandOut &h = rule.h;
        // Heavy periods, a clear saving handed out: 1000 ticks beyond a share.
        rule.periods(20000, 6000, W + 4 + 10 * W);
        ASSERT_FALSE(h.alone);
        h.weight = c.weight;
        rule.periods(c.alone, c.handed, 1, true);
        int until = h.alone ? 1 : 0;
        for (int k = 2; k <= 100 * W; k++) {
            rule.periods(c.alone, c.handed, 1);
            if (!until && h.alone)
                until = k;
        }
        if (c.within) {
            EXPECT_GE(until, 1);
            EXPECT_LE(until, c.within);
            EXPECT_TRUE(h.alone);
        } else {
            EXPECT_EQ(until, 0);
        }
    }
}

// A heavy list that turns light amid a check alone may pass the check on
// its heavy periods: the first window handed out then tells of the light
// list, which is checked again and stays alone.
TEST(ParallelHandOut, ALightListAfterACheckOfTheHeavyOneIsCheckedAgain)
{
    constexpr int W = HandOut::kWindow;
    FedRule rule;
    HandOut &h = rule.h;
    rule.periods(20000, 6000, W + 4 + 10 * W);
    ASSERT_FALSE(h.alone);
    // A check, as the rule starts one.
    h.alone = h.checking = true;
    h.samples = 0;
    h.timedInARow = W;
    rule.periods(20000, 6000, W / 2);
    h.weight = 4;
    rule.periods(20, 300, 1, true);
    rule.periods(20, 300, W / 2 - 1);
    ASSERT_FALSE(h.alone);  // passed on the heavy periods
    int until = 0;
    for (int k = 1; k <= 100 * W && !until; k++) {
        rule.periods(20, 300, 1);
        if (h.alone)
            until = k;
    }
    EXPECT_GE(until, 1);
    EXPECT_LE(until, 4 + W);
    rule.periods(20, 300, 100 * W);
    EXPECT_TRUE(h.alone);
}

// Errors on worker threads need periods that the workers perform.
void every_period_to_the_threads(QUAREL *q)
{
    parallel_state(q)->handOut.rule = HandOutRule::Always;
}

int active_notes(QUAREL *q, int insno)
{
    int n = 0;
    for (InstrumentInstance *ip = q->activeAnchor->nxtact; ip; ip = ip->nxtact)
        n += ip->insno == insno;
    return n;
}

TEST(ParallelErrors, PerformanceErrorsOnAnyThreadEndTheirNotesAfterThePeriod)
{
    Perf p;
    ASSERT_EQ(quarelAppendOpcode(p.q, "tperr", sizeof(OneArg), 2, "", "i", nullptr, tperr, nullptr), 0);
    const char *orc = "instr 1\n  tperr 3\nendin\ninstr 2\n  a1 oscili 0.1, 440, 1\n  out a1\nendin\n";
    std::string sco = "f1 0 1024 10 1\n";
    for (int i = 0; i < 8; i++)
        sco += "i1 0 1\ni2 0 1\n";
    ASSERT_EQ(p.compile(orc, sco + "e\n", {"-j", "4"}), 0) << p.messages;
    every_period_to_the_threads(p.q);
    for (int k = 0; k < 5; k++)
        ASSERT_EQ(quarelPerformKsmps(p.q), 0) << p.messages;
    EXPECT_EQ(active_notes(p.q, 1), 0);
    EXPECT_EQ(active_notes(p.q, 2), 8);
    EXPECT_EQ(p.messages.find("PERF ERROR") != std::string::npos, true);
    EXPECT_EQ(quarelCleanup(p.q), 0);
}

TEST(ParallelErrors, FatalErrorOnAWorkerEndsTheCallOnTheMainThread)
{
    const struct {
        const char *opcode;
        SUBR routine;
        int code;
        const char *said;  // what tells of the error
    } cases[] = {
        {"tdie", tdie, -1, "tdie"},
        {"tnomem", tnomem, QUAREL_MEMORY, "memory allocate failure"},
    };
    for (const auto &c : cases) {
        Perf p;
        ASSERT_EQ(quarelAppendOpcode(p.q, c.opcode, sizeof(OneArg), 2, "", "i", nullptr, c.routine,
                                     nullptr),
                  0);
        std::string sco;
        for (int i = 0; i < 16; i++)
            sco += "i1 0 1\n";
        ASSERT_EQ(p.compile("instr 1\n  " + std::string(c.opcode) + " 2\nendin\n", sco + "e\n",
                            {"-j", "4"}),
                  0)
            << p.messages;
        every_period_to_the_threads(p.q);
        EXPECT_EQ(quarelPerformKsmps(p.q), 0) << c.opcode;
        EXPECT_EQ(quarelPerformKsmps(p.q), c.code) << c.opcode;
        EXPECT_TRUE(p.said(c.said)) << c.opcode << p.messages;
        EXPECT_TRUE(p.said("Early return from quarelPerformKsmps().\n")) << c.opcode;
        EXPECT_EQ(quarelCleanup(p.q), 0) << c.opcode;
    }
}

}  // namespace
