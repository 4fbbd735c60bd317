// What every instrument reads and writes of the orchestra's global state,
// recorded while the grammar reads the orchestra.
#include "engine/performance/parallel.h"

#include "engine/compiler/parallel_hooks.h"
#include "engine/compiler/statement.h"
#include "engine/compiler/tree.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Opcodes that change engine-wide state no lock covers while they perform
// (the MIDI output's running status and clock, files that notes share by
// name), or read the output summed so far ("monitor"): their instruments
// run alone in a parallel period.
const char *const kEngineWideOpcodes[] = {
    "setksmps",   "subinstr",        "subinstrinit", "turnoff",   "turnoff2",  "turnoff3",
    "event",      "schedule",        "schedkwhen",   "schedwhen", "schedkwhennamed",
    "scoreline",  "reinit",          "printk",       "printk2",   "printks",   "printf",
    "prints",     "mute",            "remove",       "tempo",     "outvalue",  "monitor",
    "mclock",     "noteondur",       "noteondur2",   "moscil",    "midion",    "midion2",
    "outkc",      "outkc14",         "outkpb",       "outkat",    "outkpc",    "outkpat",
    "midiout",    "nrpn",            "mdelay",       "fout",      "foutk",     "foutir",
    "fprintks",   "fin",             "fink",
};

// Opcodes that write variables they take as inputs (vincr its first): all
// the globals of their inputs count as written.
const char *const kInputWriters[] = {
    "vincr", "clear", "scalet", "copy2ttab", "pvs2tab",
    // the note's MIDI values, copied into the variables given
    "mididefault", "midinoteoff", "midinoteonkey", "midinoteoncps", "midinoteonoct",
    "midinoteonpch", "midipolyaftertouch", "midicontrolchange", "midiprogramchange",
    "midichannelaftertouch", "midipitchbend",
};

// Opcodes that, while they perform, use state the whole engine shares and
// no lock covers: the random state (randSeed1, the Mersenne Twister, the
// linear congruential word, the pluck and denorm seeds), the timers of
// clockon and clockoff, and a partikkel's sync buffer and mask positions
// (an id left out is -1, one buffer for all). Their instruments read, or
// read and write, the space as one global, so each draw, time or pulse
// falls to the same note as in one thread. Draws at init, on the main
// thread, need nothing: what a statement does at its rate is known only
// from the row it took ("gauss" at i, k or a), so the instruments' rows
// are looked at, once, when a graph first meets them.
struct SpaceUse {
    const char *opcode;
    char *space;
    bool writes;
};
char kRandomSpace[] = "##rnd", kClockSpace[] = "##clk", kGrainSyncSpace[] = "##ptk";
const SpaceUse kSpaceUses[] = {
    // randSeed1
    {"cabasa", kRandomSpace, true}, {"crunch", kRandomSpace, true},
    {"sekere", kRandomSpace, true}, {"sandpaper", kRandomSpace, true},
    {"stix", kRandomSpace, true}, {"guiro", kRandomSpace, true},
    {"tambourine", kRandomSpace, true}, {"bamboo", kRandomSpace, true},
    {"dripwater", kRandomSpace, true}, {"sleighbells", kRandomSpace, true},
    {"wgclar", kRandomSpace, true}, {"wgflute", kRandomSpace, true},
    {"voice", kRandomSpace, true}, {"shaker", kRandomSpace, true},
    {"ATSaddnz", kRandomSpace, true}, {"ATSsinnoi", kRandomSpace, true},
    {"noise", kRandomSpace, true}, {"sndwarp", kRandomSpace, true},
    {"sndwarpst", kRandomSpace, true}, {"grain", kRandomSpace, true},
    {"bbcutm", kRandomSpace, true}, {"bbcuts", kRandomSpace, true},
    // the Mersenne Twister
    {"unirand", kRandomSpace, true}, {"linrand", kRandomSpace, true},
    {"trirand", kRandomSpace, true}, {"exprand", kRandomSpace, true},
    {"bexprnd", kRandomSpace, true}, {"gauss", kRandomSpace, true},
    {"cauchy", kRandomSpace, true}, {"pcauchy", kRandomSpace, true},
    {"betarand", kRandomSpace, true}, {"weibull", kRandomSpace, true},
    {"poisson", kRandomSpace, true}, {"exprandi", kRandomSpace, true},
    {"gaussi", kRandomSpace, true}, {"cauchyi", kRandomSpace, true},
    // the linear congruential word
    {"vibrato", kRandomSpace, true}, {"vibr", kRandomSpace, true},
    {"jitter", kRandomSpace, true}, {"jitter2", kRandomSpace, true},
    {"jspline", kRandomSpace, true}, {"rspline", kRandomSpace, true},
    {"randomi", kRandomSpace, true}, {"randomh", kRandomSpace, true},
    {"random", kRandomSpace, true}, {"cuserrnd", kRandomSpace, true},
    {"duserrnd", kRandomSpace, true}, {"urd", kRandomSpace, true},
    {"trandom", kRandomSpace, true},
    // the pluck and denorm seeds
    {"pluck", kRandomSpace, true}, {"denorm", kRandomSpace, true},
    {"clockon", kClockSpace, true}, {"clockoff", kClockSpace, true},
    {"partikkel", kGrainSyncSpace, true}, {"partikkelsync", kGrainSyncSpace, true},
    {"partikkelset", kGrainSyncSpace, true}, {"partikkelget", kGrainSyncSpace, false},
};

InstrSemantics *new_record(QUAREL *q, char *name)
{
    auto *r = static_cast<InstrSemantics *>(mcalloc(q, sizeof(InstrSemantics)));
    std::memcpy(r->magic, "SEM", 4);
    r->name = name;
    r->insno = -1;
    qlp_set_alloc_string(q, &r->read);
    qlp_set_alloc_string(q, &r->write);
    qlp_set_alloc_string(q, &r->read_write);
    r->weight = 1;
    return r;
}

// Every record of the definition being read: a definition naming several
// instruments records its body in each of them.
template <class F>
void for_each_current(ParallelState *ps, F &&f)
{
    if (!ps->current)
        return;
    if (!ps->definition) {
        f(ps->current);
        return;
    }
    for (InstrSemantics *r = ps->definition; r; r = r->next)
        f(r);
}

// In place: a new union for every statement would copy the instrument's
// whole set each time.
void merge_into(QUAREL *q, NameSet **into, NameSet *from) { qlp_set_merge(q, *into, from); }

void record_write(QUAREL *q, NameSet *set)
{
    for_each_current(parallel_state(q), [&](InstrSemantics *r) { merge_into(q, &r->write, set); });
}

void record_read(QUAREL *q, NameSet *set)
{
    for_each_current(parallel_state(q), [&](InstrSemantics *r) { merge_into(q, &r->read, set); });
}

bool is_global_kind(int type)
{
    switch (type) {
    case T_IDENT_GI: case T_IDENT_GK: case T_IDENT_GA:
    case T_IDENT_GW: case T_IDENT_GF: case T_IDENT_GS: return true;
    default: return false;
    }
}

// A lone name after an opcode's first argument is read as a label; its
// token keeps the kind of variable the name is, a global vector too (given
// first, one is read as a global string).
bool names_global(const SyntaxTreeNode *n)
{
    if (n->type == LABEL_TOKEN)
        return is_global_kind(n->value->type) || n->value->type == T_IDENT_GT;
    return is_global_kind(n->type);
}

// Names in the order of a walk of left subtree, right subtree, the node
// itself, then the following nodes. The walk keeps its own stack: a long
// sum is a tree as deep as it has terms.
void add_globals(QUAREL *q, NameSet *set, SyntaxTreeNode *node)
{
    struct Pending {
        SyntaxTreeNode *node;
        bool childrenDone;
    };
    std::vector<Pending> stack;
    auto descend = [&](SyntaxTreeNode *n) {
        for (; n; n = n->left)
            stack.push_back({n, false});
    };
    descend(node);
    while (!stack.empty()) {
        Pending &top = stack.back();
        SyntaxTreeNode *n = top.node;
        if (!top.childrenDone) {
            top.childrenDone = true;
            descend(n->right);
            continue;
        }
        stack.pop_back();
        if (n->value && n->value->lexeme && names_global(n))
            qlp_set_add(q, set, n->value->lexeme);
        descend(n->next);
    }
}

// How often the global `name` appears in the tree below `node`, and how
// often as a term the whole expression adds: reached from the top through
// sums, differences and negations alone, with a positive sign.
struct Occurrences {
    int all = 0, added = 0;
};

bool is_name(const SyntaxTreeNode *n, const char *name)
{
    return n->value && n->value->lexeme && names_global(n) && std::strcmp(n->value->lexeme, name) == 0;
}

Occurrences occurrences(SyntaxTreeNode *expr, const char *name)
{
    Occurrences o;
    std::vector<SyntaxTreeNode *> all;
    // Every node, by its own stack: a long sum is a deep tree.
    for (SyntaxTreeNode *n = expr; n;) {
        if (is_name(n, name))
            o.all++;
        for (SyntaxTreeNode *c : {n->next, n->right, n->left})
            if (c)
                all.push_back(c);
        if (all.empty())
            break;
        n = all.back();
        all.pop_back();
    }
    struct Term {
        SyntaxTreeNode *node;
        bool positive;
    };
    std::vector<Term> terms{{expr, true}};
    while (!terms.empty()) {
        const Term t = terms.back();
        terms.pop_back();
        SyntaxTreeNode *n = t.node;
        if (!n)
            continue;
        if (n->type == '+' || n->type == '-') {
            terms.push_back({n->left, t.positive});
            terms.push_back({n->right, n->type == '+' ? t.positive : !t.positive});
        } else if (n->type == S_UMINUS) {
            terms.push_back({n->right, !t.positive});
        } else if (t.positive && is_name(n, name)) {
            o.added++;
        }
    }
    return o;
}

bool numeric_name(const char *s)
{
    if (!s || !*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

unsigned name_slot(const RecordIndex &index, const char *name)
{
    unsigned mask = static_cast<unsigned>(index.size - 1);
    unsigned i = quarel::text_hash(name) & mask;
    while (index.slots[i] && std::strcmp(index.slots[i]->name, name) != 0)
        i = (i + 1) & mask;
    return i;
}

InstrSemantics *find_by_name(const RecordIndex &index, const char *name)
{
    return index.size ? index.slots[name_slot(index, name)] : nullptr;
}

// Enters a record under its name, replacing an earlier one of that name
// only when `replace`. The index stays at most half full, so a record
// costs the same however many there are.
void index_record(QUAREL *q, RecordIndex &index, InstrSemantics *r, bool replace)
{
    if (!r->name)
        return;
    if (2 * (index.count + 1) > index.size) {
        int size = index.size ? 2 * index.size : 64;
        auto *slots = static_cast<InstrSemantics **>(
            mcalloc(q, sizeof(InstrSemantics *) * static_cast<size_t>(size)));
        RecordIndex grown{slots, size, index.count};
        for (int i = 0; i < index.size; i++)
            if (index.slots[i])
                grown.slots[name_slot(grown, index.slots[i]->name)] = index.slots[i];
        mfree(q, index.slots);
        index = grown;
    }
    InstrSemantics *&slot = index.slots[name_slot(index, r->name)];
    if (!slot)
        index.count++;
    if (!slot || replace)
        slot = r;
}

void clear_index(QUAREL *q, RecordIndex &index)
{
    mfree(q, index.slots);
    index = RecordIndex{};
}

// The body a call of this name runs: the newest of that name. A body that
// calls itself adds nothing to itself.
InstrSemantics *called_udo(const ParallelState *ps, const char *name)
{
    InstrSemantics *u = find_by_name(ps->udoNames, name);
    return u == ps->current ? nullptr : u;
}

}  // namespace

extern "C" {

void qlp_orc_sa_instr_add(QUAREL *q, char *name)
{
    ParallelState *ps = parallel_state(q);
    InstrSemantics *r = new_record(q, name);
    if (!ps->instruments) {
        ps->lastInstrument = nullptr;
        clear_index(q, ps->instrumentNames);
    }
    if (ps->lastInstrument)
        ps->lastInstrument->next = r;
    else
        ps->instruments = r;
    ps->lastInstrument = r;
    index_record(q, ps->instrumentNames, r, false);
    ps->current = r;
    if (!ps->definition)
        ps->definition = r;
}

void qlp_orc_sa_instr_add_tree(QUAREL *q, SyntaxTreeNode *list)
{
    while (list) {
        if (list->type == INTEGER_TOKEN || list->type == T_IDENT) {
            qlp_orc_sa_instr_add(q, list->value ? list->value->lexeme : nullptr);
            return;
        }
        if (list->type != T_INSTLIST) {
            quarelDebugMsg(q, "type %d not T_INSTLIST\n", list->type);
            quarelDie(q, "%s", Str("Not a proper list of ints"));
        }
        SyntaxTreeNode *leaf = list->left;
        if (leaf)
            qlp_orc_sa_instr_add(q, leaf->value ? leaf->value->lexeme : nullptr);
        list = list->right;
    }
}

void qlp_orc_sa_instr_finalize(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    ps->current = nullptr;
    ps->definition = nullptr;
}

// A user-defined opcode's body is recorded on its own; instruments calling
// the opcode take its uses over.
void qlp_orc_sa_udo_add(QUAREL *q, char *name)
{
    ParallelState *ps = parallel_state(q);
    InstrSemantics *r = new_record(q, name);
    r->next = ps->udos;
    ps->udos = r;
    index_record(q, ps->udoNames, r, true);  // a redefinition stands from now on
    ps->current = r;
    ps->definition = nullptr;
}

NameSet *qlp_orc_sa_globals_find(QUAREL *q, SyntaxTreeNode *node)
{
    NameSet *set;
    qlp_set_alloc_string(q, &set);
    add_globals(q, set, node);
    return set;
}

}  // extern "C"

namespace {

// One statement's globals. One global that it alone reads and writes is an
// accumulation (read-write) only when `accumulates` says that its updates
// give the same result in any order; otherwise it is read and written.
void record_statement(QUAREL *q, NameSet *write, NameSet *read, bool accumulates)
{
    ParallelState *ps = parallel_state(q);
    if (!write || !read)
        quarelDie(q, "%s", Str("Invalid NULL parameter set to add to global read, write lists\n"));
    if (!ps->current) {
        quarelDebugMsg(q, "Add global read, write lists without any instruments\n");
        qlp_set_dealloc(q, &write);
        qlp_set_dealloc(q, &read);
        return;
    }
    if (accumulates && write->count == 1 && read->count == 1 &&
        std::strcmp(static_cast<char *>(write->head->data), static_cast<char *>(read->head->data)) ==
            0) {
        for_each_current(ps, [&](InstrSemantics *r) {
            qlp_set_add(q, r->read_write, write->head->data);
        });
        qlp_set_dealloc(q, &write);
        qlp_set_dealloc(q, &read);
        return;
    }
    qlp_orc_sa_global_write_add_list(q, write);
    qlp_orc_sa_global_read_add_list(q, read);
}

// The global of `written` and `read` when both hold it alone and the
// expression only adds it to terms that do not read it.
const char *accumulated(NameSet *written, NameSet *read, SyntaxTreeNode *expr)
{
    if (written->count != 1 || read->count != 1)
        return nullptr;
    const char *name = static_cast<char *>(written->head->data);
    if (std::strcmp(name, static_cast<char *>(read->head->data)) != 0)
        return nullptr;
    const Occurrences o = occurrences(expr, name);
    return o.all == 1 && o.added == 1 ? name : nullptr;
}

}  // namespace

extern "C" {

// Reading and writing one shared space and nothing else: an accumulation,
// as where an opcode's thread flags name one space both ways (chnmix, whose
// every update is locked).
void qlp_orc_sa_global_read_write_add_list(QUAREL *q, NameSet *write, NameSet *read)
{
    record_statement(q, write, read, true);
}

const char *qlp_orc_sa_accumulation(QUAREL *q, SyntaxTreeNode *target, SyntaxTreeNode *expr)
{
    NameSet *written = qlp_orc_sa_globals_find(q, target);
    NameSet *read = qlp_orc_sa_globals_find(q, expr);
    const char *name = accumulated(written, read, expr);
    qlp_set_dealloc(q, &written);
    qlp_set_dealloc(q, &read);
    return name;
}

void qlp_orc_sa_assignment_add(QUAREL *q, SyntaxTreeNode *target, SyntaxTreeNode *expr)
{
    NameSet *written = qlp_orc_sa_globals_find(q, target);
    NameSet *read = qlp_orc_sa_globals_find(q, expr);
    const bool accumulates = accumulated(written, read, expr) != nullptr;
    record_statement(q, written, read, accumulates);
}

void qlp_orc_sa_opcode_add(QUAREL *q, NameSet *write, NameSet *read)
{
    record_statement(q, write, read, false);
}

void qlp_orc_sa_global_write_add_list(QUAREL *q, NameSet *set)
{
    if (!set)
        quarelDie(q, "%s", Str("Invalid NULL parameter set to add to a global write_list\n"));
    if (!parallel_state(q)->current) {
        quarelMessage(q, "%s", Str("Add a global write_list without any instruments\n"));
    } else {
        record_write(q, set);
    }
    qlp_set_dealloc(q, &set);
}

void qlp_orc_sa_global_read_add_list(QUAREL *q, NameSet *set)
{
    if (!set)
        quarelDie(q, "%s", Str("Invalid NULL parameter set to add to a global read_list\n"));
    ParallelState *ps = parallel_state(q);
    if (ps->current)
        record_read(q, set);
    if (ps->statementInputs)
        qlp_set_dealloc(q, &ps->statementInputs);
    ps->statementInputs = set;
}

void qlp_orc_sa_interlocksf(QUAREL *q, int flags)
{
    using namespace quarel::row_flags;
    if (!(flags & 0xfff8))
        return;
    NameSet *read, *write;
    qlp_set_alloc_string(q, &read);
    qlp_set_alloc_string(q, &write);
    static char zak[] = "##zak", tab[] = "##tab", chn[] = "##chn", stk[] = "##stk";
    if (flags & kZakRead) qlp_set_add(q, read, zak);
    if (flags & kZakWrite) qlp_set_add(q, write, zak);
    if (flags & kTableRead) qlp_set_add(q, read, tab);
    if (flags & kTableWrite) qlp_set_add(q, write, tab);
    if (flags & kChannelRead) qlp_set_add(q, read, chn);
    if (flags & kChannelWrite) qlp_set_add(q, write, chn);
    if (flags & kStackUse) {
        qlp_set_add(q, read, stk);
        qlp_set_add(q, write, stk);
    }
    // Only a bus channel has a lock around each update (chnmix). Any other
    // space an opcode reads and writes makes it a reader and a writer of
    // that space, ordered against every other user, never an accumulation
    // left to run beside another.
    constexpr int kUnlocked = kZakRead | kZakWrite | kTableRead | kTableWrite | kStackUse;
    if ((flags & kUnlocked) && parallel_state(q)->current) {
        qlp_orc_sa_global_write_add_list(q, write);
        qlp_orc_sa_global_read_add_list(q, read);
        return;
    }
    qlp_orc_sa_global_read_write_add_list(q, write, read);
}

void qlp_orc_sa_interlocks(QUAREL *q, SyntaxToken *opcode)
{
    if (!opcode || !opcode->lexeme)
        return;
    const char *name = opcode->lexeme;
    ParallelState *ps = parallel_state(q);
    if (ps->current) {
        for (const char *w : kEngineWideOpcodes)
            if (std::strcmp(w, name) == 0)
                for_each_current(ps, [](InstrSemantics *r) { r->exclusive = 1; });
        // A call of a user-defined opcode counts what its body does.
        if (InstrSemantics *u = called_udo(ps, name))
            for_each_current(ps, [&](InstrSemantics *r) {
                merge_into(q, &r->read, u->read);
                merge_into(q, &r->write, u->write);
                merge_into(q, &r->read_write, u->read_write);
                r->exclusive |= u->exclusive;
                r->weight += u->weight - 1;
            });
    }
    if (ps->current && ps->statementInputs)
        for (const char *w : kInputWriters)
            if (std::strcmp(w, name) == 0)
                record_write(q, ps->statementInputs);
    int n = find_opcode(q, name);
    if (n < 0)
        n = 0;
    qlp_orc_sa_interlocksf(q, q->opcodeEntries ? q->opcodeEntries[n].threadFlags : 0);
}

InstrSemantics *qlp_orc_sa_instr_get_by_name(QUAREL *q, const char *name)
{
    if (!name)
        return nullptr;
    ParallelState *ps = parallel_state(q);
    return ps->instruments ? find_by_name(ps->instrumentNames, name) : nullptr;
}

InstrSemantics *qlp_orc_sa_instr_get_by_num(QUAREL *q, int16_t insno)
{
    ParallelState *ps = parallel_state(q);
    if (insno < 0)
        return nullptr;
    // Every graph looks up the record of each active note: by number, from
    // a table filled in one pass over the records whenever a number is
    // missing from it (instruments compiled since come in then).
    if (!ps->recordsByNumber)
        ps->recordsByNumber = static_cast<InstrSemantics **>(
            mcalloc(q, sizeof(InstrSemantics *) * (size_t{INT16_MAX} + 1)));
    if (!ps->recordsByNumber[insno]) {
        for (InstrSemantics *r = ps->instruments; r; r = r->next) {
            if (!r->name)
                continue;
            // The first record of a number or name stands, as by name.
            long n = numeric_name(r->name) ? std::strtol(r->name, nullptr, 10)
                                           : named_instr_find(q, r->name);
            if (n >= 0 && n <= INT16_MAX && !ps->recordsByNumber[n])
                ps->recordsByNumber[n] = r;
        }
    }
    InstrSemantics *r = ps->recordsByNumber[insno];
    if (r)
        r->insno = insno;
    return r;
}

void qlp_orc_sa_cleanup(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    for (InstrSemantics **list : {&ps->instruments, &ps->udos}) {
        for (InstrSemantics *r = *list; r;) {
            InstrSemantics *next = r->next;
            qlp_set_dealloc(q, &r->read);
            qlp_set_dealloc(q, &r->write);
            qlp_set_dealloc(q, &r->read_write);
            if (r->uses)
                mfree(q, r->uses);
            mfree(q, r);
            r = next;
        }
        *list = nullptr;
    }
    clear_index(q, ps->instrumentNames);
    clear_index(q, ps->udoNames);
    mfree(q, ps->recordsByNumber);
    ps->recordsByNumber = nullptr;
    ps->lastInstrument = nullptr;
    if (ps->statementInputs)
        qlp_set_dealloc(q, &ps->statementInputs);
    ps->current = ps->definition = nullptr;
    mfree(q, ps->sharedNames);
    mfree(q, ps->sharedNameIds);
    ps->sharedNames = nullptr;
    ps->sharedNameIds = nullptr;
    ps->sharedNameSlots = ps->sharedNameCount = 0;
}

void qlp_orc_sa_print_list(QUAREL *q)
{
    quarelMessage(q, "Semantic Analysis\n");
    for (InstrSemantics *r = parallel_state(q)->instruments; r; r = r->next) {
        quarelMessage(q, "Instr: %s\n", r->name ? r->name : "");
        quarelMessage(q, "  read: ");
        qlp_set_print(q, r->read);
        quarelMessage(q, "  write: ");
        qlp_set_print(q, r->write);
        quarelMessage(q, "  read_write: ");
        qlp_set_print(q, r->read_write);
        quarelMessage(q, "  weight: %u\n", r->weight);
    }
    quarelMessage(q, "Semantic Analysis Ends\n");
}

}  // extern "C"

namespace {

// A variant's name up to its dot ("tablew" for "tablew.kk"; "urd" for
// "urd.k", which has no row of that name): the name the statement wrote.
bool written_name(const OpcodeEntry &e, char (&name)[64])
{
    if (!e.name)
        return false;
    const char *dot = std::strchr(e.name, '.');
    const size_t length = dot ? static_cast<size_t>(dot - e.name) : std::strlen(e.name);
    if (length == 0 || length >= sizeof name)
        return false;
    std::memcpy(name, e.name, length);
    name[length] = '\0';
    return true;
}

// A statement of the performance chain, as the template loader links it.
bool performs(const OpcodeEntry &e, const StatementText &t)
{
    using namespace quarel::row_flags;
    const unsigned passes = e.threadFlags & kPassMask;
    return (passes & (kControlOnly | kAudioOnly)) != 0 || (passes == 0 && t.pftype != 'b');
}

void add_performing_uses(QUAREL *q, InstrSemantics *r, const InstrumentTemplate *t,
                         std::vector<const InstrumentTemplate *> &bodies)
{
    using namespace quarel::row_flags;
    if (!t || std::find(bodies.begin(), bodies.end(), t) != bodies.end())
        return;
    bodies.push_back(t);
    const long rows = q->opcodeEntries ? q->opcodeEntriesEnd - q->opcodeEntries : 0;
    for (const OpcodeStatement *s = t->firstStatement; s; s = s->nextStatement) {
        const int n = s->text.opcodeIndex;
        if (n == 2 || n == 4)
            break;  // endin, endop
        if (n <= 0 || n >= rows)
            continue;
        const OpcodeEntry &e = q->opcodeEntries[n];
        if (e.userOpcodeInfo) {
            add_performing_uses(q, r, e.userOpcodeInfo->bodyTemplate, bodies);
            continue;
        }
        if (!performs(e, s->text))
            continue;
        char name[64];
        const bool named = written_name(e, name);
        // What a variant's name touches is on the row of that name.
        unsigned flags = e.threadFlags;
        if (named && std::strcmp(name, e.name) != 0)
            if (const int base = find_opcode(q, name); base > 0)
                flags |= q->opcodeEntries[base].threadFlags;
        // A table written while the others perform may be read by any of
        // them, and not every reader's row says so (tabsum): the writer
        // runs alone, after every note before it and before every note
        // after it, as in one thread.
        if (flags & kTableWrite)
            r->exclusive = 1;
        if (!named)
            continue;
        for (const SpaceUse &u : kSpaceUses)
            if (std::strcmp(u.opcode, name) == 0) {
                qlp_set_add(q, r->read, u.space);
                if (u.writes)
                    qlp_set_add(q, r->write, u.space);
                break;
            }
    }
}

}  // namespace

void qlp_orc_sa_instr_rows(QUAREL *q, InstrSemantics *r, int insno)
{
    if (r->rowsSeen)
        return;
    r->rowsSeen = 1;
    if (!q->instrumentTemplates || insno <= 0 || insno > q->maxInstrumentNumber)
        return;
    std::vector<const InstrumentTemplate *> bodies;
    add_performing_uses(q, r, q->instrumentTemplates[insno], bodies);
}
