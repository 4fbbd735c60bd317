// Opcode and instrument weights, their files, and the parallel
// weight-info file ("--weight-info=").
#include "engine/performance/parallel.h"

#include "engine/compiler/tree.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Keeps a table of opcode weights in the engine's ParallelState and adds them up into instrument
// weights. Loading a weights file fills the hash buckets and sets weightsLoaded; while that flag
// is clear, lookups answer the default and measurements are ignored. Measured values feed a
// running average per opcode, which the dumps turn into weights from 1 to 100 and write back in
// the row format the loader reads. Instrument weights come from a walk over the syntax tree that
// uses the lookups, so the table has to be loaded first. Four scheduling limits, read from another
// file, live apart in a mutex-guarded, process-wide record.
constexpr uint32_t kDefaultWeight = 5;

std::mutex infoMutex;
ParallelWeightInfo info;  // process-wide, as the last file read left it

// Hashes the name to its bucket and compares the strings along the chain, since different names
// can share a bucket. Null means the name has no entry.
OpcodeWeight *find_entry(ParallelState *ps, const char *name)
{
    for (OpcodeWeight *w = ps->weightBuckets[qlp_name_bucket(name)]; w; w = w->next)
        if (std::strcmp(w->name, name) == 0)
            return w;
    return nullptr;
}

char *copy_text(QUAREL *q, const char *s)
{
    size_t n = std::strlen(s) + 1;
    auto *c = static_cast<char *>(mmalloc(q, n));
    std::memcpy(c, s, n);
    return c;
}

// An average of 0 counts as not measured and is left out. With nothing measured, both results stay
// 0.
void average_range(ParallelState *ps, double &min, double &max)
{
    min = max = 0.0;
    for (OpcodeWeight *b : ps->weightBuckets)
        for (OpcodeWeight *w = b; w; w = w->next) {
            // Here 0 marks min as not yet found. The first measured value sets min here and then,
            // not being below it, falls through to set max as well. Averages 0, 4, 2, 9 give min 4
            // and max 4, then min 2, then max 9.
            if (min == 0.0)
                min = w->average;
            if (w->average != 0.0 && w->average < min)
                min = w->average;
            else if (w->average != 0.0 && w->average > max)
                max = w->average;
        }
}

const char *opcode_name(SyntaxTreeNode *n)
{
    return n->value && n->value->lexeme ? n->value->lexeme : "";
}

// Sums the looked-up weights of the statements linked by next, without descending into their
// operands. A node that is not an opcode adds 1 and a warning, and an empty body weighs 0.
uint32_t instr_weight_walk(QUAREL *q, SyntaxTreeNode *list, InstrSemantics *record)
{
    quarelMessage(q, "%s", Str("Calculating Instrument weight from AST\n"));
    uint32_t weight = 0;
    for (SyntaxTreeNode *n = list; n; n = n->next) {
        if (n->type == T_OPCODE || n->type == T_OPCODE0) {
            weight += qlp_opcode_weight_fetch(q, opcode_name(n));
        } else {
            quarelMessage(q, Str("WARNING: Unexpected node type in weight calculation walk %i\n"),
                          n->type);
            weight += 1;
        }
    }
    (void)record;
    quarelMessage(q, "%s", Str("[End Calculating Instrument weight from AST]\n"));
    return weight;
}

// Names of an instrument list, in order.
template <class F>
void each_name(SyntaxTreeNode *list, F &&f)
{
    // Names hang on the left of T_INSTLIST nodes chained to the right. The last link may be a bare
    // name node, which is also the whole list when the instrument has a single name.
    for (; list; list = list->right) {
        if (list->type != T_INSTLIST) {
            if (list->value)
                f(list->value->lexeme);
            return;
        }
        if (list->left && list->left->value)
            f(list->left->value->lexeme);
    }
}

}  // namespace

ParallelWeightInfo qlp_parallel_weight_info()
{
    // The copy is made under the lock, so a caller cannot see a half-replaced record.
    std::lock_guard<std::mutex> g(infoMutex);
    return info;
}

// When every measured average is the same, all weights are the lowest.
uint32_t qlp_weight_normalised(double average, double min, double max)
{
    if (!(max > min))
        return 1;
    // Maps min to 1 and max to 100. With min 2 and max 11 the scale is 11, so an average of 5
    // gives floor(3 * 11) + 1 = 34. An unmeasured average of 0 gives -21 and is clamped to 1.
    double scale = 99.0 / (max - min);
    double v = std::floor((average - min) * scale) + 1.0;
    if (v < 1.0)
        v = 1.0;
    if (v > 100.0)
        v = 100.0;
    return static_cast<uint32_t>(v);
}

extern "C" {

uint32_t hash32(uint32_t a)
{
    a = (a + 0x7ed55d16u) + (a << 12);
    a = (a ^ 0xc761c23cu) ^ (a >> 19);
    a = (a + 0x165667b1u) + (a << 5);
    a = (a + 0xd3a2646cu) ^ (a << 9);
    a = (a + 0xfd7046c5u) + (a << 3);
    a = (a ^ 0xb55a4f09u) ^ (a >> 16);
    return a;
}

uint32_t qlp_name_bucket(const char *name)
{
    uint32_t h = 0;
    // Characters go through signed char before widening, so that a byte above 127 hashes the same
    // whether or not the platform's char is signed.
    for (const char *c = name; *c; c++)
        h = hash32(h ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c))));
    return h % 128;
}

uint32_t qlp_opcode_weight_fetch(QUAREL *q, const char *name)
{
    ParallelState *ps = parallel_state(q);
    if (!ps->weightsLoaded)
        return kDefaultWeight;
    if (OpcodeWeight *w = find_entry(ps, name))
        return w->weight;
    quarelMessage(q, Str("WARNING: no weight found for opcode: %s\n"), name);
    return kDefaultWeight;
}

// The first entry for a name wins: adding it again leaves the stored weight alone. The name is
// copied, so the caller's buffer can be reused at once.
void opcode_weight_add(QUAREL *q, const char *name, uint32_t weight)
{
    ParallelState *ps = parallel_state(q);
    if (find_entry(ps, name))
        return;
    auto *w = static_cast<OpcodeWeight *>(mcalloc(q, sizeof(OpcodeWeight)));
    if (!w)
        quarelDie(q, "%s", Str("Failed to allocate Opcode Weight cache entry"));
    w->hash = qlp_name_bucket(name);
    w->name = copy_text(q, name);
    w->weight = weight;
    w->next = ps->weightBuckets[w->hash];
    ps->weightBuckets[w->hash] = w;
    ps->weightCount++;
}

// Records one measurement for an opcode, creating an entry with the default weight if it has none.
// The average changes but the entry's weight does not; new weights are worked out from the
// averages when they are dumped.
void qlp_opcode_weight_set(QUAREL *q, const char *name, double value)
{
    ParallelState *ps = parallel_state(q);
    if (!ps->weightsLoaded)
        return;
    OpcodeWeight *w = find_entry(ps, name);
    if (!w) {
        opcode_weight_add(q, name, kDefaultWeight);
        w = find_entry(ps, name);
    }
    // The first value is taken whole, and later ones move the average by a tenth: 10 followed by
    // 20 gives 0.9 * 10 + 0.1 * 20 = 11.
    w->average = w->average == 0.0 ? value : 0.9 * w->average + 0.1 * value;
}

// The body of an instrument is weighed once and added to the record of each name it was defined
// under. Names without a record are skipped.
void qlp_weights_calculate(QUAREL *q, SyntaxTreeNode *root)
{
    quarelMessage(q, "%s", Str("Calculating Instrument weights from AST\n"));
    for (SyntaxTreeNode *n = root; n; n = n->next) {
        if (n->type != INSTR_TOKEN)
            continue;
        uint32_t body = instr_weight_walk(q, n->right, nullptr);
        each_name(n->left, [&](const char *name) {
            // This adds to the weight already in the record, so running the calculation twice over
            // the same tree counts the body twice.
            if (InstrSemantics *r = qlp_orc_sa_instr_get_by_name(q, name))
                r->weight += body;
        });
    }
    quarelMessage(q, "%s", Str("[End Calculating Instrument weights from AST]\n"));
}

void qlp_weights_dump(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    if (!ps->weightsLoaded) {
        quarelMessage(q, "%s", Str("No Weights to Dump (Using Defaults)\n"));
        return;
    }
    quarelMessage(q, "%s", Str("Weights Dump\n"));
    for (OpcodeWeight *b : ps->weightBuckets)
        for (OpcodeWeight *w = b; w; w = w->next)
            quarelMessage(q, "%s => %u\n", w->name, w->weight);
    quarelMessage(q, "%s", Str("[Weights Dump end]\n"));
}

void qlp_weights_dump_normalised(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    if (!ps->weightsLoaded) {
        quarelMessage(q, "%s", Str("No Weights to Dump (Using Defaults)\n"));
        return;
    }
    quarelMessage(q, "%s", Str("Weights Dump\n"));
    double min, max;
    average_range(ps, min, max);
    quarelMessage(q, "min: %g\n", min);
    quarelMessage(q, "max: %g\n", max);
    quarelMessage(q, "scale: %g\n", max > min ? 99.0 / (max - min) : 0.0);
    for (OpcodeWeight *b : ps->weightBuckets)
        for (OpcodeWeight *w = b; w; w = w->next)
            quarelMessage(q, "%s => %u, %g\n", w->name, qlp_weight_normalised(w->average, min, max),
                          w->average);
    // With calculateWeights set, the dump also updates the weights file.
    if (q->engineOptions.calculateWeights)
        qlp_weights_dump_file(q);
    quarelMessage(q, "%s", Str("[Weights Dump end]\n"));
}

// Replaces the contents of the file the weights were loaded from. A row is "name, weight, average"
// with the normalised weight, so the next load starts from weights derived from the measured
// averages.
void qlp_weights_dump_file(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    if (!ps->weightsLoaded) {
        quarelMessage(q, "%s", Str("No Weights to Dump to file\n"));
        return;
    }
    if (!q->weightsFile)
        return;
    FILE *f = std::fopen(q->weightsFile, "w+");
    if (!f)
        quarelDie(q, Str("Opcode Weight Spec File not found at: %s"), q->weightsFile);
    double min, max;
    average_range(ps, min, max);
    for (OpcodeWeight *b : ps->weightBuckets)
        for (OpcodeWeight *w = b; w; w = w->next)
            std::fprintf(f, "%s, %u, %g\n", w->name, qlp_weight_normalised(w->average, min, max),
                         w->average);
    std::fclose(f);
}

// Having no file name is a valid setup: the flag is cleared and lookups then answer the default
// weight. A named file that cannot be opened is fatal.
QL_API void qlp_weights_load(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    if (!q->weightsFile) {
        ps->weightsLoaded = 0;
        return;
    }
    // Must be set before the rows are read, because qlp_opcode_weight_set ignores its value while
    // the flag is clear.
    ps->weightsLoaded = 1;
    for (OpcodeWeight *&b : ps->weightBuckets)
        b = nullptr;
    FILE *f = std::fopen(q->weightsFile, "r");
    if (!f)
        quarelDie(q, Str("Opcode Weight Spec File not found at: %s"), q->weightsFile);
    // Closes the file on the way out even when an error raised while storing a row leaves the
    // function by an exception.
    struct Closer {
        FILE *f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    char field[3][1024];
    size_t len[3] = {0, 0, 0};
    int state = 0;
    // Stores a finished row and readies the parser for the next. For "oscil, 7, 2.5" the fields
    // are "oscil", " 7" and " 2.5"; the number conversions skip the leading blanks. The weight is
    // added before the average, as otherwise the entry would be created with the default weight.
    auto finish = [&](int fields) {
        for (int i = 0; i < 3; i++)
            field[i][len[i]] = '\0';
        unsigned long weight = std::strtoul(field[1], nullptr, 10);
        opcode_weight_add(q, field[0], static_cast<uint32_t>(weight));
        if (fields == 3)
            qlp_opcode_weight_set(q, field[0], std::strtod(field[2], nullptr));
        len[0] = len[1] = len[2] = 0;
        state = 0;
    };
    // The state is the index of the field being filled: name, weight, average. A row may end after
    // the weight or after the average, and is stored when its newline is read.
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (state == 0 && c == ',') {
            state = 1;
        } else if (state == 1 && c == '\n') {
            finish(2);
        } else if (state == 1 && c == ',') {
            state = 2;
        } else if (state == 2 && c == '\n') {
            // Characters beyond 1023 in a field are dropped, which leaves room for the terminator
            // that finish writes.
            finish(3);
        } else if (len[state] < sizeof field[0] - 1) {
            field[state][len[state]++] = static_cast<char>(c);
        }
    }
}

// Reads four whole numbers in fixed order: weight_min, weight_max, roots_avail_min,
// roots_avail_max. They go into a local record first, so a malformed file leaves the shared one as
// it was.
void qlp_orc_sa_parallel_compute_spec_read(QUAREL *q, const char *name)
{
    FILE *f = std::fopen(name, "r");
    if (!f)
        quarelDie(q, Str("Parallel Spec File not found at: %s"), name);
    ParallelWeightInfo s{};
    const char *failure = nullptr;
    if (std::fscanf(f, "%u\n", &s.weight_min) != 1)
        failure = "Parallel Spec File invalid format expected weight_min parameter";
    else if (std::fscanf(f, "%u\n", &s.weight_max) != 1)
        failure = "Parallel Spec File invalid format expected weight_max parameter";
    else if (std::fscanf(f, "%i\n", &s.roots_avail_min) != 1)
        failure = "Parallel Spec File invalid format expected roots_avail_min parameter";
    else if (std::fscanf(f, "%i\n", &s.roots_avail_max) != 1)
        failure = "Parallel Spec File invalid format expected roots_avail_max parameter";
    // The file is closed before the failure is reported, because quarelDie does not come back
    // here.
    std::fclose(f);
    if (failure)
        quarelDie(q, "%s", Str(failure));
    std::lock_guard<std::mutex> g(infoMutex);
    info = s;
}

// Without a file, the limits printed are those already in the process-wide record, which another
// engine's file may have set.
void qlp_parallel_compute_spec_setup(QUAREL *q)
{
    if (q->weightInfoFile)
        qlp_orc_sa_parallel_compute_spec_read(q, q->weightInfoFile);
    ParallelWeightInfo s = qlp_parallel_weight_info();
    quarelMessage(q,
                  "InstrWeightInfo: [%s]\n  weight_min:      %u\n  weight_max:      %u\n"
                  "  roots_avail_min: %i\n  roots_avail_max: %i\n",
                  q->weightInfoFile ? q->weightInfoFile : "Default", s.weight_min, s.weight_max,
                  s.roots_avail_min, s.roots_avail_max);
}

}  // extern "C"
