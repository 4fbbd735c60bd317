// Locks around accumulating assignments to global variables, so that
// instances allowed to run at once never lose an update.
#include "engine/performance/parallel.h"

#include "engine/compiler/symtab.h"
#include "engine/compiler/tree.h"
#include "engine/core/engine.h"
#include "engine/core/registry.h"
#include "opcodes/core/families.h"
#include "opcodes/common/support.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

SyntaxTreeNode *lock_statement(QUAREL *q, SyntaxTreeNode *at, const char *opcode,
                               SyntaxToken *number)
{
    SyntaxTreeNode *n = make_leaf(q, at->line, at->locn, T_OPCODE, lookup_token(q, opcode));
    n->right = make_leaf(q, at->line, at->locn, INTEGER_TOKEN, number);
    return n;
}

// The statement lists nested in a statement, in the order they run:
// if-blocks and their branches, loops, instrument and opcode bodies.
void nested_lists(SyntaxTreeNode *node, std::vector<SyntaxTreeNode **> &out)
{
    out.clear();
    switch (node->type) {
    case IF_TOKEN:
        // The right child is the then-leaf; the first elseif or the else
        // part follows it, and each elseif part's own then-leaf links the
        // part after it.
        for (SyntaxTreeNode *t = node->right; t;) {
            if (t->type == ELSEIF_TOKEN) {
                t = t->right;
                continue;
            }
            if (t->type == ELSE_TOKEN || t->type == THEN_TOKEN || t->type == KTHEN_TOKEN ||
                t->type == ITHEN_TOKEN)
                out.push_back(&t->right);
            t = t->next;
        }
        break;
    case UNTIL_TOKEN:
    case INSTR_TOKEN:
    case UDO_TOKEN: out.push_back(&node->right); break;
    default: break;
    }
}

// Wraps every accumulation of the list at `*root` and of every list nested
// in it, depth first in statement order (the order the locks are numbered
// in). The walk keeps its own stack: nesting as deep as the grammar takes
// costs no stack of the thread's.
void insert_lists(QUAREL *q, SyntaxTreeNode **root)
{
    struct Pending {
        SyntaxTreeNode **head;  // where the list's first statement is linked
        SyntaxTreeNode *node;   // the statement to go on from
        SyntaxTreeNode *prev;   // the one before it, null at the head
    };
    std::vector<Pending> stack{{root, *root, nullptr}};
    std::vector<SyntaxTreeNode **> nested;
    while (!stack.empty()) {
        Pending at = stack.back();
        stack.pop_back();
        SyntaxTreeNode *node = at.node, *prev = at.prev;
        while (node) {
            // Only accumulations may run beside each other; any other
            // update of a global is ordered by the graph and needs no lock.
            const char *name =
                node->type == '=' ? qlp_orc_sa_accumulation(q, node->left, node->right) : nullptr;
            if (!name) {
                nested_lists(node, nested);
                prev = node;
                node = node->next;
                if (!nested.empty()) {
                    // The nested lists first, then the rest of this one.
                    stack.push_back({at.head, node, prev});
                    for (auto it = nested.rbegin(); it != nested.rend(); ++it)
                        stack.push_back({*it, **it, nullptr});
                    break;
                }
                continue;
            }
            GlobalVarLock *lock = gvl_find_or_add(q, name);
            char text[16];
            std::snprintf(text, sizeof text, "%i", lock->index);
            SyntaxToken *number = make_int(q, text);
            SyntaxTreeNode *on = lock_statement(q, node, "##globallock", number);
            SyntaxTreeNode *off = lock_statement(q, node, "##globalunlock", number);
            off->next = node->next;
            node->next = off;
            on->next = node;
            if (prev)
                prev->next = on;
            else
                *at.head = on;
            prev = off;
            node = off->next;
        }
    }
}

struct GlobalLockArgs {
    OpcodeInstanceHeader h;
    MYFLT *number;
};

int globallock(QUAREL *q, void *p)
{
    qlp_locks_lock(q, quarel::trunc_int(*static_cast<GlobalLockArgs *>(p)->number));
    return 0;
}

int globalunlock(QUAREL *q, void *p)
{
    qlp_locks_unlock(q, quarel::trunc_int(*static_cast<GlobalLockArgs *>(p)->number));
    return 0;
}

}  // namespace

extern "C" {

// Every accumulating assignment is wrapped, whatever else its instrument
// reads or writes, inside if-blocks, loops and opcode bodies too: the graph
// may run any two instances that only accumulate into a global at once.
SyntaxTreeNode *qlp_locks_insert(QUAREL *q, SyntaxTreeNode *first)
{
    quarelMessage(q, "%s", Str("Inserting Parallelism Constructs into AST\n"));
    insert_lists(q, &first);
    quarelMessage(q, "%s", Str("[End Inserting Parallelism Constructs into AST]\n"));
    return first;
}

void qlp_locks_cache_build(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    if (ps->lockCount <= 0)
        return;
    ps->lockArray = static_cast<GlobalVarLock **>(
        mcalloc(q, sizeof(GlobalVarLock *) * static_cast<size_t>(ps->lockCount)));
    int i = 0;
    for (GlobalVarLock *l = ps->locks; l && i < ps->lockCount; l = l->next)
        ps->lockArray[i++] = l;
}

static GlobalVarLock *checked_lock(QUAREL *q, int index)
{
    // Made at compile, with the locks.
    auto *ps = static_cast<ParallelState *>(q->parallelState);
    if (!ps)
        ps = parallel_state(q);
    if (index < 0 || index >= ps->lockCount || !ps->lockArray) {
        quarelDie(q, Str("Poorly specified global lock index: %i [max: %i]\n"), index,
                  ps->lockCount);
        return nullptr;  // outside an API entry the die returns
    }
    return ps->lockArray[index];
}

// Outside the threads' part of a parallel period one thread performs, and
// the sums need no lock.
void qlp_locks_lock(QUAREL *q, int index)
{
    GlobalVarLock *l = checked_lock(q, index);
    if (l && quarel::in_parallel_period(q))
        quarelSpinLock(&l->lock);
}

void qlp_locks_unlock(QUAREL *q, int index)
{
    GlobalVarLock *l = checked_lock(q, index);
    if (l && quarel::in_parallel_period(q))
        quarelSpinUnLock(&l->lock);
}

GlobalVarLock *gvl_find_or_add(QUAREL *q, const char *name)
{
    if (!name)
        quarelDie(q, "%s", Str("Invalid NULL parameter name for a global variable\n"));
    ParallelState *ps = parallel_state(q);
    GlobalVarLock **tail = &ps->locks;
    for (; *tail; tail = &(*tail)->next)
        if (std::strcmp((*tail)->name, name) == 0)
            return *tail;
    auto *l = static_cast<GlobalVarLock *>(mcalloc(q, sizeof(GlobalVarLock)));
    std::memcpy(l->magic, "GVL", 4);
    l->name = name;
    l->index = ps->lockCount++;
    quarelSpinInit(&l->lock);
    *tail = l;
    return l;
}

const OpcodeEntry global_lock_rows[] = {
    quarel::opcode_row("##globallock", sizeof(GlobalLockArgs), quarel::row_flags::kInitControl, "", "k",
                       globallock, globallock, nullptr),
    quarel::opcode_row("##globalunlock", sizeof(GlobalLockArgs), quarel::row_flags::kInitControl, "", "k",
                       globalunlock, globalunlock, nullptr),
    quarel::kEndOfRows,
};

}  // extern "C"
