// Named instruments, conversions of string-or-number arguments, the string
// pool of the orchestra compilers and the 32-bit string hash.
#pragma once

#include "quarel.h"

#include <cstddef>
#include <cstdint>

// One instrument defined by name (engine allocator). The name is the
// caller's text, not a copy.
struct NamedInstrument {
    int number;                              // 0 until numbers are assigned
    const char *name;
    InstrumentTemplate *instrumentTemplate;
    NamedInstrument *next;                   // next entry of the same bucket
};

// A named instrument still waiting for its number, in registration order.
struct NamedInstrumentPending {
    int priority;                            // -1 lowest free numbers, -2 after all others
    NamedInstrument *entry;
    void *reserved;
    NamedInstrumentPending *next;
};

// What `namedInstruments` points at: 256 bucket heads, then the pending list.
struct NamedInstrumentTable {
    NamedInstrument *buckets[256];
    NamedInstrumentPending *pendingHead;
    NamedInstrumentPending *pendingTail;
    // Every entry again, open-addressed by text_hash and at most half full
    // (engine allocator): the 256 chains alone grow with the orchestra, and
    // each new name would walk one of them.
    NamedInstrument **index;
    unsigned indexSize, indexCount;
};

// One block the pool carves its strings from (engine allocator).
struct StringPoolBlock {
    char *text;                              // the block's memory
    int size;
    int used;
    StringPoolBlock *next;                   // the older block
};

// A pooled string inside a block: the bucket link, then the text.
struct StringPoolEntry {
    StringPoolEntry *next;
    char text[1];
};

extern "C" {

// 1 when the text is a valid instrument name: a letter or '_', then
// letters, digits or '_'.
int check_instr_name(const char *name);

// Number assigned to the name, or 0 (unknown or not numbered yet).
int named_instr_find(QUAREL *engine, const char *name);

// Registers a named instrument for numbering; 0 when the name is taken.
int named_instr_alloc(QUAREL *engine, const char *name, InstrumentTemplate *ip, int priority);

// Numbers every pending named instrument: priority -1 fills the gaps among
// numbered instruments, -2 continues after the highest one.
void named_instr_assign_numbers(QUAREL *engine);

// Instrument number of an argument that is a name (is_string) or points at a
// number; -1 after an init error.
int strarg2insno(QUAREL *engine, void *p, int is_string);

// Instrument number of a name at performance time; -1 after a perf error.
int strarg2insno_p(QUAREL *engine, char *s);

// As strarg2insno, also accepting the name of a user-defined opcode.
int strarg2opcno(QUAREL *engine, void *p, int is_string, int force_opcode);

// File or GEN name of an argument: the string itself, the event's string
// for the string-argument marker, a numbered string set, or baseName
// followed by the number. Written into s, or into new engine memory when s
// is null.
char *strarg2name(QUAREL *engine, char *s, void *p, const char *baseName, int is_string);

// The string pool (its newest block), made when needed.
StringPoolBlock *strsav_create(QUAREL *engine);

// The pooled copy of a text.
char *strsav_string(QUAREL *engine, const char *s);

}  // extern "C"

namespace quarel {

// 32-bit FNV-1a hash of a text: the buckets of the tables that grow with
// an orchestra (names, strings, labels, name sets).
inline uint32_t text_hash(const char *s)
{
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

// Heads of hash chains that their users hold as a plain array (a pointer
// to `heads`), with the number of chains and of entries just before them,
// so that a table can give way to a larger one (engine allocator).
template <class Head>
struct ChainHeads {
    unsigned size;
    unsigned count;
    Head heads[1];

    static ChainHeads *of(Head *first)
    {
        return reinterpret_cast<ChainHeads *>(reinterpret_cast<char *>(first) -
                                              offsetof(ChainHeads, heads));
    }
    // All chains empty; null when memory ran out.
    static ChainHeads *create(QUAREL *q, unsigned size)
    {
        auto *c = static_cast<ChainHeads *>(mcalloc(q, offsetof(ChainHeads, heads) + sizeof(Head) * size));
        if (c)
            c->size = size;
        return c;
    }
};

// The chain of `name` among `size`: the table's own first hash at its first
// size, so that an ordinary table keeps its order; text_hash once it has
// grown to a power of two.
inline unsigned chain_index(const char *name, unsigned size, unsigned firstSize,
                            unsigned (*firstHash)(const char *))
{
    return size == firstSize ? firstHash(name) : text_hash(name) & (size - 1);
}

}  // namespace quarel
