// The compilers' working state, their variable name tables and the typing
// of argument texts: below the tree checks and the compilation, which both
// use them.
#include "engine/compiler/compiler_state.h"
#include "engine/compiler/tree.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

CompilerState *cs(QUAREL *q) { return compiler_state(q); }

// Classifies by first significant letter, after an optional '#' and, for globals only, an optional
// 'g': "gaOut" is audio as a global name, while a local name is judged without skipping the 'g'.
// Letters without a case of their own, such as 'k' or 'i', count as scalars.
int name_kind(const char *name, bool global)
{
    const char *p = name;
    if (*p == '#')
        p++;
    if (global && *p == 'g')
        p++;
    switch (*p) {
    // Globals have no spectrum counter and no spectrum region in global_name_position, so a global
    // 'w' name takes a scalar position.
    case 'w': return global ? kScalarKind : kSpectrumKind;
    case 'a': return kAudioKind;
    case 'f':
    case 't': return kStreamKind;
    case 'S': return kStringKind;
    default: return kScalarKind;
    }
}

// Must be a power of two: bucket choice masks the hash with size - 1, and doubling keeps that
// valid.
constexpr unsigned kFirstBuckets = 256;

unsigned name_hash(const char *name) { return quarel::text_hash(name); }

// Frees the entries, and the buckets unless `keepSmall` and they are the
// first ones: after a large instrument the next one starts small again, so
// emptying the table costs what filling it did.
void free_table(NameTable &table, bool keepSmall)
{
    if (!table.buckets)
        return;
    for (unsigned i = 0; i < table.size; i++) {
        NameEntry *e = table.buckets[i];
        while (e) {
            NameEntry *next = e->next;
            // Only the entry is freed; its name belongs to the argument text pool.
            std::free(e);
            e = next;
        }
        table.buckets[i] = nullptr;
    }
    if (!keepSmall || table.size > kFirstBuckets) {
        std::free(table.buckets);
        table.buckets = nullptr;
        table.size = 0;
    }
    table.count = 0;
}

// Allocates the new buckets before touching the old ones, so a failure leaves the table usable as
// it was. An empty table goes from 0 to 256 buckets, a full one from 256 to 512.
bool grow_table(NameTable &table)
{
    unsigned size = table.size ? table.size * 2 : kFirstBuckets;
    auto **buckets = static_cast<NameEntry **>(std::calloc(size, sizeof(NameEntry *)));
    if (!buckets)
        return false;
    for (unsigned i = 0; i < table.size; i++)
        for (NameEntry *e = table.buckets[i]; e;) {
            // Relinking overwrites e->next, so the rest of the old chain is saved first.
            NameEntry *next = e->next;
            unsigned h = name_hash(e->name) & (size - 1);
            e->next = buckets[h];
            buckets[h] = e;
            e = next;
        }
    std::free(table.buckets);
    table.buckets = buckets;
    table.size = size;
    return true;
}

// Does not look for duplicates: callers search the table first. The counter advances only on
// success, so positions within a kind stay consecutive from its starting value.
NameEntry *add_name(QUAREL *q, NameTable &table, const char *name, int kind, int *counter,
                    const char *failure)
{
    auto *e = static_cast<NameEntry *>(std::malloc(sizeof(NameEntry)));
    // The first name finds count 0 and size 0, which makes the first buckets. Growing must come
    // before the hash is masked below, since it changes size.
    if (!e || (table.count >= table.size && !grow_table(table))) {
        std::free(e);
        quarelDie(q, "%s", Str(failure));
        return nullptr;
    }
    unsigned h = name_hash(name) & (table.size - 1);
    e->name = name;
    e->kind = kind;
    e->position = (*counter)++;
    e->next = table.buckets[h];
    table.buckets[h] = e;
    table.count++;
    return e;
}

}  // namespace

CompilerState *compiler_state(QUAREL *q)
{
    if (!q->compilerState)
        q->compilerState = mcalloc(q, sizeof(CompilerState));
    return static_cast<CompilerState *>(q->compilerState);
}

NameEntry *find_name(const NameTable &table, const char *name)
{
    if (!table.buckets)
        return nullptr;
    for (NameEntry *e = table.buckets[name_hash(name) & (table.size - 1)]; e; e = e->next)
        if (std::strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

// ---- names ----

void gblnamset(QUAREL *q, const char *name)
{
    CompilerState *st = cs(q);
    // A repeated declaration keeps its first position and leaves the counters alone.
    if (find_name(st->globalNames, name))
        return;
    int kind = name_kind(name, true);
    int *counter = kind == kStreamKind   ? &st->nextGlobalStream
                   : kind == kAudioKind  ? &st->nextGlobalAudio
                   : kind == kStringKind ? &st->nextGlobalString
                                         : &st->nextGlobalScalar;
    add_name(q, st->globalNames, name, kind, counter, "gblnamset(): memory allocation failure");
}

NameEntry *lclnamset(QUAREL *q, const char *name)
{
    CompilerState *st = cs(q);
    if (NameEntry *e = find_name(st->localNames, name))
        return e;
    int kind = name_kind(name, false);
    int *counter = kind == kStreamKind     ? &st->nextLocalStream
                   : kind == kAudioKind    ? &st->nextLocalAudio
                   : kind == kStringKind   ? &st->nextLocalString
                   : kind == kSpectrumKind ? &st->nextLocalSpectrum
                                           : &st->nextLocalScalar;
    return add_name(q, st->localNames, name, kind, counter,
                    "lclnamset(): memory allocation failure");
}

int global_name_position(QUAREL *q, const char *name)
{
    CompilerState *st = cs(q);
    NameEntry *e = find_name(st->globalNames, name);
    if (!e) {
        quarelDie(q, "%s", Str("unexpected global name"));
        return 0;
    }
    // Scalars come first, then streams of kStreamWords slots each, then audio and string entries
    // from globalFixedSize on. With a rounded scalar count of 12, the stream at position 2 starts
    // at 12 + 16 * 2 = 44. The totals must be settled before this is called.
    switch (e->kind) {
    case kStreamKind: return st->globalScalarCountRounded + kStreamWords * e->position;
    case kAudioKind: return st->globalFixedSize + e->position;
    case kStringKind: return st->globalFixedSize + st->globalAudioCount + e->position;
    default: return e->position;
    }
}

int local_name_position(QUAREL *q, const char *name)
{
    CompilerState *st = cs(q);
    // This lookup declares the name when it is absent, so it can advance a local counter.
    NameEntry *e = lclnamset(q, name);
    if (!e)
        return 0;
    // Regions follow in the order scalars, spectra, streams, audio, strings, using the layout
    // totals rather than the running counters. With 10 scalars and 2 spectra, the stream at
    // position 1 starts at 10 + 32 + 16 = 58.
    switch (e->kind) {
    case kScalarKind: return e->position;
    case kSpectrumKind: return st->layoutScalarCount + kSpectrumWords * e->position;
    case kStreamKind:
        return st->layoutScalarCount + kSpectrumWords * st->layoutSpectrumCount +
               kStreamWords * e->position;
    case kAudioKind: return st->layoutFixedSize + e->position;
    case kStringKind: return st->layoutFixedSize + st->layoutAudioCount + e->position;
    default:
        quarelDie(q, "%s", Str("unknown nametype"));
        return 0;
    }
}

int lgexist(QUAREL *q, const char *name)
{
    CompilerState *st = cs(q);
    return find_name(st->globalNames, name) || find_name(st->localNames, name) ? 1 : 0;
}

void clear_local_names(QUAREL *q)
{
    // Tests the pointer directly because cs() would create the state just to empty it. The
    // position counters are not reset here.
    if (q->compilerState)
        free_table(cs(q)->localNames, true);
}

void clear_name_tables(QUAREL *q)
{
    if (!q->compilerState)
        return;
    free_table(cs(q)->localNames, false);
    free_table(cs(q)->globalNames, false);
}

// ---- argument texts and tree nodes ----

char argtyp2(QUAREL *q, const char *s)
{
    CompilerState *st = compiler_state(q);
    char c = s[0];
    long long n;
    // The order of tests matters: numbers, p-fields and quoted strings return before the name
    // lookup, so they leave lgprevdef at its previous value.
    if (is_numeric_text(s))
        return 'c';
    if (pfield_number(s, &n))
        return 'p';
    if (c == '"')
        return 'S';
    st->lgprevdef = lgexist(q, s);
    // These reserved names must be matched before the letter tests, or "kr" and "ksmps" would be
    // typed 'k' and "sr" would end as '?'.
    if (!std::strcmp(s, "sr") || !std::strcmp(s, "kr") || !std::strcmp(s, "0dbfs") ||
        !std::strcmp(s, "nchnls_i") || !std::strcmp(s, "ksmps") || !std::strcmp(s, "nchnls"))
        return 'r';
    // Looks at the very first character, before any prefix is skipped, so "gw1" is not typed 'w'
    // but falls through to '?'.
    if (c == 'w')
        return 'w';
    const char *p = s;
    if (*p == '#')
        p++;
    if (*p == 'g')
        p++;
    // strchr also matches the terminating null, hence the test of *p for a bare "#" or "g". "#B3"
    // gives 'B' and "gkAmp" gives 'k'.
    if (*p && std::strchr("akiBbfSt", *p))
        return *p;
    return '?';
}

int statement_line(const SyntaxTreeNode *n)
{
    // An assignment without a target falls back to its own line.
    return n->type == '=' && n->left ? n->left->line : n->line;
}

int tree_arg_list_count(SyntaxTreeNode *n)
{
    int c = 0;
    for (; n; n = n->next)
        c++;
    return c;
}
