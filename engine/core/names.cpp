// Named instruments, string-or-number argument conversions, the string pool
// and the 32-bit string hash.
#include "engine/core/names.h"
#include "engine/compiler/compile_orc.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/messages.h"
#include "engine/core/registry.h"
#include "engine/compiler/statement.h"
#include "engine/score/score.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Maps instrument names to numbers and keeps one shared copy of each pooled text.
// named_instr_alloc enters a name in a hash index and on a pending list;
// named_instr_assign_numbers later gives the pending entries free slots in q->instrumentTemplates,
// and until then lookups return 0. The strarg2 functions turn an argument that is either text or a
// number into an instrument number, an opcode's instrument number or a name, using those tables.
// The string pool stores texts in large blocks and finds them through hash chains that grow with
// the number of texts.
constexpr int kPoolBlockSize = 2000;
constexpr int kTemplateGrowth = 200;

// Formats twice: once to measure, on a copy because measuring consumes the list, and once into a
// string of that size. A formatting error gives an empty string, as an empty result does.
std::string vformat(const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string s(static_cast<size_t>(n), '\0');
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

void report(QUAREL *q, bool init, const char *fmt, ...) QL_PRINTF(3, 4);
// The finished text is passed on as an argument of "%s", so a percent sign in an instrument name
// is not read as a conversion.
void report(QUAREL *q, bool init, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    if (init)
        quarelInitError(q, "%s", msg.c_str());
    else
        quarelPerfError(q, "%s", msg.c_str());
}

NamedInstrumentTable *named_table(QUAREL *q)
{
    return static_cast<NamedInstrumentTable *>(q->namedInstruments);
}

// The index slot of a name: its entry, or the empty slot it would take.
unsigned name_slot(const NamedInstrumentTable *t, const char *name)
{
    // The mask works because indexSize is a power of two, 256 doubled as needed. Probing wraps
    // from the last slot to 0 and is sure to end, since index_entry keeps at least half the slots
    // empty.
    unsigned mask = t->indexSize - 1;
    unsigned i = quarel::text_hash(name) & mask;
    while (t->index[i] && std::strcmp(t->index[i]->name, name) != 0)
        i = (i + 1) & mask;
    return i;
}

NamedInstrument *find_entry(const NamedInstrumentTable *t, const char *name)
{
    return t->indexSize ? t->index[name_slot(t, name)] : nullptr;
}

// False when the index cannot grow.
bool index_entry(QUAREL *q, NamedInstrumentTable *t, NamedInstrument *e)
{
    // With 256 slots, the 129th name gives 2 * 129 = 258 and doubles the index to 512. The same
    // test makes the first 256 slots when indexSize is 0.
    if (2 * (t->indexCount + 1) > t->indexSize) {
        unsigned size = t->indexSize ? 2 * t->indexSize : 256;
        auto *index = static_cast<NamedInstrument **>(mcalloc(q, sizeof(NamedInstrument *) * size));
        if (!index)
            return false;
        NamedInstrument **old = t->index;
        unsigned oldSize = t->indexSize;
        t->index = index;
        t->indexSize = size;
        // Slots depend on the mask, so each old entry is placed anew under the larger size.
        for (unsigned i = 0; i < oldSize; i++)
            if (old[i])
                t->index[name_slot(t, old[i]->name)] = old[i];
        mfree(q, old);
    }
    t->index[name_slot(t, e->name)] = e;
    t->indexCount++;
    return true;
}

// Instrument numbers and string-set indexes from a float argument; values
// beyond int (and NaN) are clamped so they fail the range checks cleanly.
int clamp_to_int(double v)
{
    if (std::isnan(v))
        return 0;
    // The limits are tested before the cast, because converting a double outside the range of int
    // is undefined.
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    // The cast drops the fraction: 3.9 becomes 3. strarg2name rounds before it calls this, so
    // there 3.9 becomes 4.
    return static_cast<int>(v);
}

bool is_defined_instrument(QUAREL *q, int n)
{
    return n >= 1 && n <= q->maxInstrumentNumber && q->instrumentTemplates &&
           q->instrumentTemplates[n];
}

const char *text_or_empty(const char *s) { return s ? s : ""; }

const char *event_string(QUAREL *q)
{
    return q->currentEvent ? q->currentEvent->stringArgument : nullptr;
}

// Copies `len` bytes and terminates them, so `src` may be part of a longer text. A buffer passed
// as `dst` must have room for len + 1 bytes; a null one is replaced by engine memory.
char *copy_into(QUAREL *q, char *dst, const char *src, size_t len)
{
    if (!dst) {
        dst = static_cast<char *>(mmalloc(q, len + 1));
        if (!dst)
            return nullptr;
    }
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

StringPoolBlock *new_pool_block(QUAREL *q, int size)
{
    auto *b = static_cast<StringPoolBlock *>(mcalloc(q, sizeof(StringPoolBlock) + static_cast<size_t>(size)));
    if (!b)
        return nullptr;
    // The characters follow the header in the same allocation, so freeing the block frees its
    // texts too.
    b->text = reinterpret_cast<char *>(b + 1);
    b->size = size;
    b->used = 0;
    return b;
}

// The pool's hash buckets and how full they are; stringPoolBuckets points
// at `heads`. The first 256 buckets are chosen by name_hash_8; the table
// doubles whenever it holds twice as many texts as buckets, so a lookup
// stays short however many names an orchestra has.
using StringPoolIndex = quarel::ChainHeads<StringPoolEntry *>;

constexpr unsigned kFirstPoolBuckets = 256;

StringPoolIndex *pool_index(QUAREL *q)
{
    return StringPoolIndex::of(static_cast<StringPoolEntry **>(q->stringPoolBuckets));
}

StringPoolIndex *new_pool_index(QUAREL *q, unsigned size) { return StringPoolIndex::create(q, size); }

unsigned pool_bucket(const char *s, unsigned size)
{
    return quarel::chain_index(s, size, kFirstPoolBuckets, name_hash_8);
}

// Doubles the buckets; on failure the pool keeps its smaller table.
void grow_pool_index(QUAREL *q)
{
    StringPoolIndex *old = pool_index(q);
    StringPoolIndex *index = new_pool_index(q, old->size * 2);
    if (!index)
        return;
    for (unsigned i = 0; i < old->size; i++)
        for (StringPoolEntry *e = old->heads[i]; e;) {
            // Relinking overwrites e->next, so the old successor is saved first. Entries are only
            // relinked, not moved, and text pointers handed out earlier stay valid.
            StringPoolEntry *next = e->next;
            unsigned h = pool_bucket(e->text, index->size);
            e->next = index->heads[h];
            index->heads[h] = e;
            e = next;
        }
    index->count = old->count;
    q->stringPoolBuckets = index->heads;
    mfree(q, old);
}

// Multiplies to 64 bits and folds the high half into the low one. For h = 2 the product is
// 0x185618798, and the result is 0x85618798 ^ 1 = 0x85618799. Zero stays zero.
uint32_t mix32(uint32_t h)
{
    uint64_t p = static_cast<uint64_t>(h) * 0xC2B0C3CCu;
    return static_cast<uint32_t>(p >> 32) ^ static_cast<uint32_t>(p);
}

}  // namespace

extern "C" {

// Accepts an ASCII letter or underscore followed by letters, digits or underscores: "_a1" passes,
// "1a" does not. Null and empty names fail, the latter because its terminator is not a letter.
int check_instr_name(const char *s)
{
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!s || !letter(static_cast<unsigned char>(*s)))
        return 0;
    for (s++; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return 0;
    }
    return 1;
}

// Returns 0 both for an unknown name and for one that is still waiting for its number.
int named_instr_find(QUAREL *q, const char *name)
{
    NamedInstrumentTable *t = named_table(q);
    if (!t || !name)
        return 0;
    NamedInstrument *e = find_entry(t, name);
    return e ? e->number : 0;
}

// Returns 1 when the name was entered, and 0 when it is null, already known or memory runs out.
// The entry keeps the `name` pointer itself, so the text must outlive the entry.
int named_instr_alloc(QUAREL *q, const char *name, InstrumentTemplate *ip, int priority)
{
    if (!name)
        return 0;
    NamedInstrumentTable *t = named_table(q);
    if (!t) {
        t = static_cast<NamedInstrumentTable *>(mcalloc(q, sizeof(NamedInstrumentTable)));
        if (!t)
            return 0;
        q->namedInstruments = t;
    }
    unsigned h = name_hash_8(name);
    if (find_entry(t, name))
        return 0;
    auto *e = static_cast<NamedInstrument *>(mcalloc(q, sizeof(NamedInstrument)));
    auto *p = static_cast<NamedInstrumentPending *>(mcalloc(q, sizeof(NamedInstrumentPending)));
    // index_entry hashes and compares through e->name, so the name has to be set before that call.
    if (e)
        e->name = name;
    // The index comes last in this test: when it fails, nothing refers to the two records yet and
    // both can be freed.
    if (!e || !p || !index_entry(q, t, e)) {
        mfree(q, e);
        mfree(q, p);
        return 0;
    }
    e->instrumentTemplate = ip;
    e->next = t->buckets[h];
    t->buckets[h] = e;
    p->priority = priority;
    p->entry = e;
    // Appending at the tail keeps the order of definition, in which the numbers are handed out.
    if (t->pendingTail)
        t->pendingTail->next = p;
    else
        t->pendingHead = p;
    t->pendingTail = p;
    if (q->options->debug)
        quarelMessage(q, "named instr name = \"%s\", hash = %d, txtp = %p\n", name,
                      static_cast<int>(h), static_cast<void *>(ip));
    return 1;
}

void named_instr_assign_numbers(QUAREL *q)
{
    NamedInstrumentTable *t = named_table(q);
    if (!t)
        return;
    if (!q->instrumentTemplates && t->pendingHead) {
        q->instrumentTemplates = static_cast<InstrumentTemplate **>(
            mcalloc(q, sizeof(InstrumentTemplate *) * (static_cast<size_t>(q->maxInstrumentNumber) + 1)));
    }
    bool ok = q->instrumentTemplates != nullptr;
    // Priority -1 names take the lowest free numbers, then priority -2 names go above the highest
    // one in use. With 1, 2 and 5 taken, three names of priority -1 get 3, 4 and 6, and a
    // following -2 name gets 7.
    for (int priority = -1; ok && priority >= -2; priority--) {
        int n = 0;
        if (priority == -2) {
            n = q->maxInstrumentNumber;
            while (n > 0 && !q->instrumentTemplates[n])
                n--;
        }
        for (NamedInstrumentPending *p = t->pendingHead; p; p = p->next) {
            if (p->priority != priority)
                continue;
            // Continues from the number given last, so one pass over the templates serves all
            // names of this priority.
            do
                n++;
            while (n <= q->maxInstrumentNumber && q->instrumentTemplates[n]);
            if (n > kMaxTemplateNumber) {
                // Past the numbers an instance can hold: the compile fails
                // rather than the number wrapping.
                synterr(q, Str("instr %s: no instrument number left\n"), p->entry->name);
                continue;
            }
            // Here n is at most one past the old maximum, since the scan stops at the first number
            // beyond it. One growth step of 200 is therefore enough.
            if (n > q->maxInstrumentNumber) {
                int oldMax = q->maxInstrumentNumber;
                int newMax = oldMax + kTemplateGrowth;
                auto *grown = static_cast<InstrumentTemplate **>(mrealloc(
                    q, q->instrumentTemplates, sizeof(InstrumentTemplate *) * (static_cast<size_t>(newMax) + 1)));
                if (!grown) {
                    // Ends both passes; names not reached keep number 0, and the pending list is
                    // still released below.
                    ok = false;
                    break;
                }
                // The added slots must be null, which marks a number as free for the scan above
                // and as undefined for is_defined_instrument.
                for (int i = oldMax + 1; i <= newMax; i++)
                    grown[i] = nullptr;
                q->instrumentTemplates = grown;
                q->maxInstrumentNumber = newMax;
            }
            p->entry->number = n;
            q->instrumentTemplates[n] = p->entry->instrumentTemplate;
            if (q->options->messageLevel != 0)
                quarelMessage(q, Str("instr %s uses instrument number %d\n"), p->entry->name, n);
        }
    }
    // Only the pending records go. The entries they point to stay in the index for later lookups.
    NamedInstrumentPending *p = t->pendingHead;
    while (p) {
        NamedInstrumentPending *next = p->next;
        mfree(q, p);
        p = next;
    }
    t->pendingHead = t->pendingTail = nullptr;
}

// `p` points at characters when is_string is set and at a MYFLT otherwise. A failure is reported
// as an initialisation error and gives -1, while strarg2insno_p reports a performance error.
int strarg2insno(QUAREL *q, void *p, int is_string)
{
    if (is_string) {
        const char *name = static_cast<const char *>(p);
        int n = named_instr_find(q, name);
        if (n > 0)
            return n;
        report(q, true, Str("instr %s not found"), text_or_empty(name));
        return -1;
    }
    int n = clamp_to_int(*static_cast<MYFLT *>(p));
    if (!is_defined_instrument(q, n)) {
        report(q, true, Str("Cannot Find Instrument %d"), n);
        return -1;
    }
    return n;
}

int strarg2insno_p(QUAREL *q, char *s)
{
    int n = named_instr_find(q, s);
    if (n == 0) {
        report(q, false, Str("instr %s not found"), text_or_empty(s));
        return -1;
    }
    return n;
}

// A named instrument wins over a user-defined opcode of the same name unless force_opcode skips
// the instrument lookup. A number can only mean an instrument, so a number with force_opcode ends
// in the error.
int strarg2opcno(QUAREL *q, void *p, int is_string, int force_opcode)
{
    const char *name = is_string ? static_cast<const char *>(p) : nullptr;
    int n = 0;
    if (!force_opcode) {
        if (is_string) {
            n = named_instr_find(q, name);
        } else {
            n = clamp_to_int(*static_cast<MYFLT *>(p));
            if (!is_defined_instrument(q, n)) {
                report(q, true, Str("Cannot Find Instrument %d"), n);
                return -1;
            }
        }
    }
    if (n == 0 && name) {
        for (UserOpcodeInfo *u = q->opcodeInfo; u; u = u->next) {
            if (u->name && std::strcmp(u->name, name) == 0) {
                n = u->instrumentNumber;
                break;
            }
        }
    }
    if (n > 0)
        return n;
    report(q, true, "%s", Str("cannot find the specified instrument or opcode"));
    return -1;
}

// Tries the sources in turn: a text argument, the current event's string, a string set with that
// number, and last baseName followed by the number. A null `s` makes the result engine memory;
// otherwise the caller's buffer must hold it.
char *strarg2name(QUAREL *q, char *s, void *p, const char *baseName, int is_string)
{
    if (is_string) {
        const char *src = text_or_empty(static_cast<const char *>(p));
        return copy_into(q, s, src, std::strlen(src));
    }
    MYFLT v = *static_cast<MYFLT *>(p);
    if (v == static_cast<MYFLT>(STRING_ARG_MARKER)) {
        const char *src = text_or_empty(event_string(q));
        if (*src == '"')
            src++;
        // Takes the text up to the closing quote or, without one, to the end: `"a.wav" 1` gives
        // a.wav.
        return copy_into(q, s, src, std::strcspn(src, "\""));
    }
    int i = clamp_to_int(std::round(static_cast<double>(v)));
    if (i >= 0 && i <= q->stringSetsMax && q->stringSets && q->stringSets[i])
        return copy_into(q, s, q->stringSets[i], std::strlen(q->stringSets[i]));
    baseName = text_or_empty(baseName);
    // The 21 extra bytes cover the digits, sign and terminator of an int; "soundin." with 7
    // becomes "soundin.7".
    size_t size = std::strlen(baseName) + 21;
    if (!s) {
        s = static_cast<char *>(mmalloc(q, size));
        if (!s)
            return nullptr;
    }
    std::snprintf(s, size, "%s%d", baseName, i);
    return s;
}

StringPoolBlock *strsav_create(QUAREL *q)
{
    if (q->stringPool)
        return static_cast<StringPoolBlock *>(q->stringPool);
    StringPoolIndex *index = new_pool_index(q, kFirstPoolBuckets);
    StringPoolBlock *b = new_pool_block(q, kPoolBlockSize);
    // Both parts are installed or neither, so a non-null stringPool also means that the buckets
    // exist.
    if (!index || !b) {
        mfree(q, index);
        mfree(q, b);
        return nullptr;
    }
    q->stringPoolBuckets = index->heads;
    q->stringPool = b;
    return b;
}

// Returns the pooled copy, the same pointer for equal texts. Callers must not change or free it,
// as others may share it.
char *strsav_string(QUAREL *q, const char *s)
{
    if (!s || !strsav_create(q))
        return nullptr;
    StringPoolIndex *index = pool_index(q);
    StringPoolEntry **buckets = index->heads;
    unsigned h = pool_bucket(s, index->size);
    StringPoolEntry *prev = nullptr;
    for (StringPoolEntry *e = buckets[h]; e; prev = e, e = e->next) {
        if (std::strcmp(e->text, s) != 0)
            continue;
        // Frequent names stay near the heads of their chains.
        if (prev) {
            // Unlinks the match and puts it first; a match already at the head has no `prev` and
            // needs no move.
            prev->next = e->next;
            e->next = buckets[h];
            buckets[h] = e;
        }
        return e->text;
    }
    constexpr size_t align = alignof(StringPoolEntry);
    size_t textLen = std::strlen(s);
    // Rounds the record up to a multiple of the alignment, so the next one in the block starts
    // aligned. With alignment 8 and the text at offset 8, "abc" needs 12 bytes and takes 16.
    size_t len = (offsetof(StringPoolEntry, text) + textLen + 1 + align - 1) & ~(align - 1);
    // Keeps len + kPoolBlockSize within int for the block size computed below.
    if (len > static_cast<size_t>(INT_MAX - kPoolBlockSize))
        return nullptr;
    auto *b = static_cast<StringPoolBlock *>(q->stringPool);
    // Only the newest block is tried; space left at the end of older ones stays unused.
    if (static_cast<size_t>(b->used) + len > static_cast<size_t>(b->size)) {
        // A text that a standard block cannot hold gets a block of its own
        // size plus the standard size.
        int size = kPoolBlockSize;
        if (len > static_cast<size_t>(kPoolBlockSize)) {
            // A record of 3000 bytes gets a block of 5000, leaving 2000 for the texts after it.
            size = static_cast<int>(len) + kPoolBlockSize;
            quarelDebugMsg(q, "internal message: strsav: buffer length now %d\n", size);
        }
        StringPoolBlock *nb = new_pool_block(q, size);
        if (!nb)
            return nullptr;
        nb->next = b;
        q->stringPool = nb;
        b = nb;
    }
    auto *e = reinterpret_cast<StringPoolEntry *>(b->text + b->used);
    std::memcpy(e->text, s, textLen + 1);
    e->next = buckets[h];
    buckets[h] = e;
    b->used += static_cast<int>(len);
    // With 256 buckets, the 513th text triggers the doubling. It comes after the linking because
    // growth frees the old table that `buckets` points into.
    if (++index->count > 2 * index->size)
        grow_pool_index(q);
    return e->text;
}

QL_API unsigned int quarel_str_hash_32(const char *s)
{
    uint32_t h = 0;
    if (!s)
        return h;
    // Unsigned bytes keep characters from 0x80 up from being sign-extended into the upper bits.
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    for (;;) {
        // Reached with the length a multiple of four, where the last group is already mixed, so
        // "abcd" is mixed once. Null and empty texts hash to 0.
        if (!p[0])
            return h;
        // Bytes are packed lowest first by shifts, so the hash does not depend on the machine's
        // byte order: "abcd" enters as 0x64636261.
        h ^= p[0];
        if (!p[1])
            break;
        h ^= static_cast<uint32_t>(p[1]) << 8;
        if (!p[2])
            break;
        h ^= static_cast<uint32_t>(p[2]) << 16;
        if (!p[3])
            break;
        h ^= static_cast<uint32_t>(p[3]) << 24;
        h = mix32(h);
        p += 4;
    }
    // Mixes a last group of one to three bytes: in "abcde" the "e" is added to the mixed first
    // four and mixed again.
    return mix32(h);
}

}  // extern "C"
