// What every instrument reads and writes of the orchestra's global state,
// recorded while the grammar reads the orchestra.
#include "engine/performance/parallel.h"

#include "engine/compiler/parallel_hooks.h"
#include "engine/compiler/tree.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Opcodes that change engine-wide state no lock covers while they perform,
// or read the output summed so far ("monitor"): their instruments run alone
// in a parallel period.
const char *const kEngineWideOpcodes[] = {
    "setksmps",   "subinstr",        "subinstrinit", "turnoff",   "turnoff2",  "turnoff3",
    "event",      "schedule",        "schedkwhen",   "schedwhen", "schedkwhennamed",
    "scoreline",  "reinit",          "printk",       "printk2",   "printks",   "printf",
    "prints",     "mute",            "remove",       "tempo",     "outvalue",  "monitor",
};

InstrSemantics *new_record(QUAREL *q, char *name)
{
    ParallelState *ps = parallel_state(q);
    auto *r = static_cast<InstrSemantics *>(mcalloc(q, sizeof(InstrSemantics)));
    std::memcpy(r->magic, "SEM", 4);
    r->name = name;
    r->insno = -1;
    qlp_set_alloc_string(q, &r->read);
    qlp_set_alloc_string(q, &r->write);
    qlp_set_alloc_string(q, &r->read_write);
    r->weight = 1;
    r->id = ps->recordCount++;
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
        if (is_global_kind(n->type) && n->value && n->value->lexeme)
            qlp_set_add(q, set, n->value->lexeme);
        descend(n->next);
    }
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

}  // namespace

extern "C" {

void qlp_orc_sa_instr_add(QUAREL *q, char *name)
{
    ParallelState *ps = parallel_state(q);
    InstrSemantics *r = new_record(q, name);
    InstrSemantics **tail = &ps->instruments;
    while (*tail)
        tail = &(*tail)->next;
    *tail = r;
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

void qlp_orc_sa_global_read_write_add_list(QUAREL *q, NameSet *write, NameSet *read)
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
    if (write->count == 1 && read->count == 1 &&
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
    if (parallel_state(q)->current)
        record_read(q, set);
    qlp_set_dealloc(q, &set);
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
        for (InstrSemantics *u = ps->udos; u; u = u->next) {
            if (u == ps->current || !u->name || std::strcmp(u->name, name) != 0)
                continue;
            for_each_current(ps, [&](InstrSemantics *r) {
                merge_into(q, &r->read, u->read);
                merge_into(q, &r->write, u->write);
                merge_into(q, &r->read_write, u->read_write);
                r->exclusive |= u->exclusive;
                r->weight += u->weight - 1;
            });
            break;
        }
    }
    int n = find_opcode(q, name);
    if (n < 0)
        n = 0;
    qlp_orc_sa_interlocksf(q, q->opcodeEntries ? q->opcodeEntries[n].threadFlags : 0);
}

InstrSemantics *qlp_orc_sa_instr_get_by_name(QUAREL *q, const char *name)
{
    if (!name)
        return nullptr;
    for (InstrSemantics *r = parallel_state(q)->instruments; r; r = r->next)
        if (r->name && std::strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

InstrSemantics *qlp_orc_sa_instr_get_by_num(QUAREL *q, int16_t insno)
{
    ParallelState *ps = parallel_state(q);
    for (InstrSemantics *r = ps->instruments; r; r = r->next)
        if (r->insno == insno)
            return r;
    char text[8];
    std::snprintf(text, sizeof text, "%i", insno);
    InstrSemantics *r = qlp_orc_sa_instr_get_by_name(q, text);
    if (!r) {
        // A named instrument: its number comes from the name table.
        for (InstrSemantics *s = ps->instruments; s; s = s->next)
            if (s->insno < 0 && !numeric_name(s->name) && named_instr_find(q, s->name) == insno) {
                r = s;
                break;
            }
    }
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
            mfree(q, r);
            r = next;
        }
        *list = nullptr;
    }
    ps->current = ps->definition = nullptr;
    ps->recordCount = 0;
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
