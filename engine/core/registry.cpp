// Opcode registry: registration, look-up, listing and the argument
// introspection calls opcodes use on their own statement.
#include "engine/core/registry.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/modules.h"
#include "engine/core/messages.h"
#include "engine/core/names.h"
#include "engine/compiler/statement.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The row array grows in steps of this many rows and its capacity is stored nowhere: register_row
// reallocates exactly when the row count is a multiple of it. Rows therefore have to be added one
// at a time through register_row.
constexpr int kGrowRows = 128;

int row_count(const QUAREL *q)
{
    return q->opcodeEntries ? static_cast<int>(q->opcodeEntriesEnd - q->opcodeEntries) : 0;
}

// The chains' heads, which opcodeHashBuckets points at: 256 chosen by
// name_hash_8 while the rows fit an ordinary registry (about 1,400);
// doubled, and chosen by text_hash, whenever the chains would pass
// kLongestChains rows on average, so that a look-up stays short however
// many opcodes an orchestra defines. The rows themselves are counted by the
// registry.
using OpcodeHash = quarel::ChainHeads<int>;

// name_hash_8 yields 0..255, so the first table has one head for each value it can return.
constexpr unsigned kFirstOpcodeBuckets = 256;
// With 256 heads the limit is 8 * 256 = 2048, so adding row 2049 doubles the heads to 512.
constexpr unsigned kLongestChains = 8;

// Gets from the heads pointer back to the table that holds it, where the size is kept. Callers
// check opcodeHashBuckets for null first.
OpcodeHash *opcode_hash(QUAREL *q) { return OpcodeHash::of(q->opcodeHashBuckets); }

OpcodeHash *new_opcode_hash(QUAREL *q, unsigned size) { return OpcodeHash::create(q, size); }

// The bucket depends on the table's size, so linking and look-up must both pass the current size;
// otherwise a row would sit on a chain that find_opcode does not walk.
unsigned bucket_of(const char *name, unsigned size)
{
    return quarel::chain_index(name, size, kFirstOpcodeBuckets, name_hash_8);
}

// The bucket heads normally come with pre-compilation; a registration made
// before it still needs them.
int *hash_buckets(QUAREL *q)
{
    // The heads can still be null after this when memory runs out, so the caller has to test the
    // result.
    if (!q->opcodeHashBuckets)
        opcode_hash_create(q);
    return q->opcodeHashBuckets;
}

// Doubles the heads and relinks every row; on failure the smaller table
// stays.
void grow_opcode_hash(QUAREL *q)
{
    OpcodeHash *old = opcode_hash(q);
    OpcodeHash *h = new_opcode_hash(q, old->size * 2);
    if (!h)
        return;
    // Each row goes to the front of its chain, so walking backwards leaves the lowest index first:
    // rows 5 and 9 in one bucket give 5, 9, 0. Row 0 is left out because index 0 ends a chain.
    for (int i = row_count(q) - 1; i > 0; i--) {
        OpcodeEntry &e = q->opcodeEntries[i];
        if (!e.name || !e.name[0])
            continue;
        unsigned b = bucket_of(e.name, h->size);
        // This breaks the old chains, which share the same link field. The new heads are therefore
        // obtained before the loop, and nothing after this point may fail.
        e.nextIndex = h->heads[b];
        h->heads[b] = i;
    }
    q->opcodeHashBuckets = h->heads;
    mfree(q, old);
}

// Adds a row, or replaces the row of the same name in place so that its index stays valid. The
// struct is copied but its texts are not, so the name and type strings must outlive the registry.
// Pointers to rows do not survive a later registration that grows the array; indexes do.
int register_row(QUAREL *q, const OpcodeEntry &row)
{
    if (!row.name)
        return QUAREL_ERROR;
    // Only the very first row may have no name: it is row 0, which ends
    // every chain and so is never found.
    if (!row.name[0] && q->opcodeEntries)
        return QUAREL_ERROR;
    int *buckets = hash_buckets(q);
    if (!buckets)
        return QUAREL_MEMORY;
    unsigned h = row.name[0] ? bucket_of(row.name, opcode_hash(q)->size) : 0;
    if (q->opcodeEntries) {
        for (int i = buckets[h]; i != 0; i = q->opcodeEntries[i].nextIndex) {
            OpcodeEntry &e = q->opcodeEntries[i];
            if (std::strcmp(e.name, row.name) == 0) {
                // The assignment below also overwrites the link with the caller's value, often 0,
                // which would cut off the rows behind this one. The link is saved and put back.
                int next = e.nextIndex;
                e = row;
                e.nextIndex = next;
                e.userOpcodeInfo = nullptr;
                return QUAREL_SUCCESS;
            }
        }
    }
    int n = row_count(q);
    // True at 0, 128, 256 and so on, when the array is exactly full. At 0 the array is null and
    // realloc acts as malloc.
    if (n % kGrowRows == 0) {
        // Chains hold indexes, not pointers, so the array may move.
        auto *grown = static_cast<OpcodeEntry *>(
            std::realloc(q->opcodeEntries, sizeof(OpcodeEntry) * (static_cast<size_t>(n) + kGrowRows)));
        // A failed realloc leaves the old block valid, and neither pointer has been changed yet,
        // so the registry stays usable.
        if (!grown)
            return QUAREL_MEMORY;
        std::memset(grown + n, 0, sizeof(OpcodeEntry) * kGrowRows);
        q->opcodeEntries = grown;
        // The end pointer is rebuilt from the new block, since the old one may point into freed
        // memory.
        q->opcodeEntriesEnd = grown + n;
    }
    OpcodeEntry &e = q->opcodeEntries[n];
    e = row;
    e.userOpcodeInfo = nullptr;
    e.nextIndex = buckets[h];
    // For row 0 this stores 0, the same value as an empty bucket, so that row joins no chain even
    // if it has a name.
    buckets[h] = n;
    q->opcodeEntriesEnd++;
    // Growing comes last because it frees the heads that `buckets` points at.
    if (static_cast<unsigned>(n) > kLongestChains * opcode_hash(q)->size)
        grow_opcode_hash(q);
    return QUAREL_SUCCESS;
}

// Treats the opcode pointer as the header at the start of its instance. Null comes back for a null
// pointer or an instance without a statement, and the query functions below turn that into 0 or
// null.
const StatementText *statement_of(void *opcode)
{
    auto *h = static_cast<OpcodeInstanceHeader *>(opcode);
    if (!h || !h->statement)
        return nullptr;
    return &h->statement->text;
}

int list_count(const ArgumentIndexList *l) { return l ? l->count : 0; }

char *arg_name(const ArgumentIndexList *indexes, const ArgumentNameList *names, int n)
{
    // The cast turns a negative n into a huge number, so one comparison rejects both ends of the
    // range. The name list has its own count and is checked separately.
    if (static_cast<unsigned>(n) >= static_cast<unsigned>(list_count(indexes)))
        return nullptr;
    if (!names || static_cast<unsigned>(n) >= static_cast<unsigned>(names->count))
        return nullptr;
    return names->names[n];
}

void print_spaces(QUAREL *q, int n)
{
    if (n > 0)
        quarelMessage(q, "%*s", n, "");
}

}  // namespace

extern "C" {

// A fixed permutation of 0..255, exported through its declaration in
// quarel.h. Plug-ins reach it through the engine record, so it must never
// change.
const unsigned char strhash_tabl_8[256] = {
    230,  69,  87,  14,  21, 133, 233, 229,  18, 112, 188,  81, 239,  96, 174, 206,
    237, 140, 156,  43, 110, 246, 109, 162, 236,  35, 113, 138, 179, 103, 186,   2,
    185,  26, 151, 200, 242, 238, 157,  95,  68, 251, 129,  28, 213, 198, 139,  80,
    241, 176,  22, 227, 192,   9, 211, 235, 104,  59,  88, 134,   3, 136, 255,  45,
    175,  53, 163,  75, 128, 194,  74, 122, 254, 191, 167, 143, 214, 144,   4,  98,
     31,  54,  60,  20, 106,  42, 161, 195, 240, 111, 126, 249,  36, 118,  76,  65,
     58, 199, 159, 170,  94,  49, 158,  64, 121, 228,  83,  67, 145,  73,   6, 120,
     46, 201, 210, 168, 105, 253, 221, 196, 154,  19,  79, 108, 142,  52, 190, 222,
    123, 117,  93,  84,  51,  56, 245,  99, 180, 247, 208,  25, 219,  47,  89,  48,
     29, 116, 115, 207, 248,  97,  90, 244, 149, 155,  16, 250, 204, 215, 252,  63,
    182,  40,  34,  24, 171, 165,  72, 197, 209, 181, 187, 232, 218,  15, 216, 184,
     57, 178,  55,  70,  86, 226,   0, 114,  30, 150, 102,  27, 132,  41, 225, 169,
    135,  44, 189,   1, 137,  12, 141, 203, 202,  38,   7, 243, 124, 205, 173,  32,
    224,  13, 100, 131,  39,  92,  61, 177,  17,  50,  11,  78,  33, 160,  77, 119,
    193, 130,   5, 107,  66,   8, 231, 152, 217,  62, 223,  85,  10,  71, 147, 127,
     82,  91, 164,  37, 101, 234, 172, 146, 166, 220, 183, 153, 125,  23, 148, 212,
};

// Each byte is XORed with the hash so far and looked up in the table, so the order of letters
// matters: "ab" goes 199, 165 while "ba" goes 159, 148. Reading the bytes as unsigned keeps
// characters above 127 from giving an index outside the table.
unsigned int name_hash_8(const char *name)
{
    unsigned h = 0;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(name); *s; s++)
        h = strhash_tabl_8[*s ^ h];
    return h;
}

// Does not free an earlier table, so it is called when there is none or after the old one was
// freed. If allocation fails the heads stay null, and the next registration tries again.
void opcode_hash_create(QUAREL *q)
{
    OpcodeHash *h = new_opcode_hash(q, kFirstOpcodeBuckets);
    q->opcodeHashBuckets = h ? h->heads : nullptr;
}

// Empties the heads but leaves the rows and their links alone; names are not found again until
// their rows are registered. A grown table is swapped for one of the first size.
void opcode_hash_clear(QUAREL *q)
{
    if (!q->opcodeHashBuckets)
        return;
    OpcodeHash *h = opcode_hash(q);
    if (h->size == kFirstOpcodeBuckets) {
        std::memset(h->heads, 0, sizeof(int) * h->size);
        return;
    }
    mfree(q, h);
    opcode_hash_create(q);
}

// Fields without a parameter are zero. The size and flags must fit 16 bits, as the casts keep just
// the low 16.
QL_API int quarelAppendOpcode(QUAREL *q, const char *opname, int dsblksiz, int flags,
                              const char *outypes, const char *intypes, SUBR iopadr,
                              SUBR kopadr, SUBR aopadr)
{
    OpcodeEntry row;
    std::memset(&row, 0, sizeof row);
    row.name = opname;
    row.dataSize = static_cast<uint16_t>(dsblksiz);
    row.threadFlags = static_cast<uint16_t>(flags);
    row.outputTypes = outypes;
    row.inputTypes = intypes;
    row.initRoutine = iopadr;
    row.controlRoutine = kopadr;
    row.audioRoutine = aopadr;
    int r = register_row(q, row);
    if (r != QUAREL_SUCCESS)
        quarelErrorMsg(q, "%s", Str("Failed to allocate new opcode entry."));
    return r;
}

// A positive n takes exactly n rows; otherwise the table is walked to its first null name. A row
// that fails is reported and the rest are still tried, so the result is the code of the last
// failure.
QL_API int quarelAppendOpcodes(QUAREL *q, const OpcodeEntry *opcodeList, int n)
{
    if (!opcodeList)
        return QUAREL_ERROR;
    int result = QUAREL_SUCCESS;
    for (int i = 0; n > 0 ? i < n : opcodeList[i].name != nullptr; i++) {
        int r = register_row(q, opcodeList[i]);
        if (r != QUAREL_SUCCESS) {
            const char *name = opcodeList[i].name;
            quarelErrorMsg(q, Str("Failed to allocate opcode entry for %s."), name ? name : "(null)");
            result = r;
        }
    }
    return result;
}

int find_opcode(QUAREL *q, const char *name)
{
    if (!name || !name[0] || (name[0] >= '0' && name[0] <= '9'))
        return 0;
    // A look-up never creates the heads; before any registration every name is simply absent.
    if (!q->opcodeEntries || !q->opcodeHashBuckets)
        return 0;
    unsigned b = bucket_of(name, opcode_hash(q)->size);
    for (int i = q->opcodeHashBuckets[b]; i != 0; i = q->opcodeEntries[i].nextIndex)
        if (std::strcmp(q->opcodeEntries[i].name, name) == 0)
            return i;
    return 0;
}

// Returns the number of entries, or an error code with *list left null. The first pass measures
// and the second fills one malloc block, holding the entries followed by their texts, so a single
// free releases it.
QL_API int quarelNewOpcodeList(QUAREL *q, OpcodeListEntry **list)
{
    if (!list)
        return QUAREL_ERROR;
    *list = nullptr;
    // Row pointers and counts are taken after this call, because registering rows may move the
    // array.
    int r = quarelLoadAllPluginOpcodes(q);
    if (r != 0)
        return r;
    if (!q->opcodeEntries)
        return QUAREL_ERROR;

    // Leaves out nameless rows and names that do not begin with a letter. Both type texts must
    // exist, since their lengths are taken below.
    auto listed = [](const OpcodeEntry &e) {
        unsigned char c = e.name ? static_cast<unsigned char>(e.name[0]) : 0;
        return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && e.outputTypes && e.inputTypes;
    };
    int rows = row_count(q);
    size_t count = 0, textBytes = 0;
    for (int i = 0; i < rows; i++) {
        const OpcodeEntry &e = q->opcodeEntries[i];
        if (!listed(e))
            continue;
        count++;
        // The name is cut at its first dot, and 3 covers the terminators: "oscil.kk" with types
        // "a" and "kk" needs 5 + 1 + 2 + 3 = 11 bytes.
        textBytes += std::strcspn(e.name, ".") + std::strlen(e.outputTypes) +
                     std::strlen(e.inputTypes) + 3;
    }
    // The extra entry holds three null pointers and marks the end of the list.
    size_t headBytes = sizeof(OpcodeListEntry) * (count + 1);
    auto *block = static_cast<OpcodeListEntry *>(std::malloc(headBytes + textBytes));
    if (!block)
        return QUAREL_MEMORY;
    char *text = reinterpret_cast<char *>(block) + headBytes;
    auto put = [&text](const char *s, size_t len) {
        char *start = text;
        std::memcpy(text, s, len);
        text[len] = '\0';
        text += len + 1;
        return start;
    };
    size_t k = 0;
    for (int i = 0; i < rows; i++) {
        const OpcodeEntry &e = q->opcodeEntries[i];
        if (!listed(e))
            continue;
        block[k].name = put(e.name, std::strcspn(e.name, "."));
        block[k].outputTypes = put(e.outputTypes, std::strlen(e.outputTypes));
        block[k].inputTypes = put(e.inputTypes, std::strlen(e.inputTypes));
        k++;
    }
    block[count].name = block[count].outputTypes = block[count].inputTypes = nullptr;
    // Sorting moves the pointers while the texts stay put. Variants of one name end up side by
    // side, which list_opcodes relies on to print the name once.
    std::stable_sort(block, block + count, [](const OpcodeListEntry &a, const OpcodeListEntry &b) {
        int c = std::strcmp(a.name, b.name);
        if (c == 0)
            c = std::strcmp(a.outputTypes, b.outputTypes);
        if (c == 0)
            c = std::strcmp(a.inputTypes, b.inputTypes);
        return c < 0;
    });
    *list = block;
    return static_cast<int>(count);
}

QL_API void quarelDisposeOpcodeList(QUAREL *, OpcodeListEntry *list)
{
    std::free(list);
}

void list_opcodes(QUAREL *q, int verbose)
{
    OpcodeListEntry *lst = nullptr;
    int n = quarelNewOpcodeList(q, &lst);
    // Zero entries also count as failure. The list may then be null or an empty block, and
    // disposing of it suits both.
    if (n <= 0) {
        quarelErrorMsg(q, "%s", Str("Error creating opcode list"));
        quarelDisposeOpcodeList(q, lst);
        return;
    }
    quarelMessage(q, Str("%d opcodes\n"), n);
    if (!verbose) {
        int k = -1, w = 0, o = 0;
        for (int j = 0; j < n; j++) {
            if (j > 0 && std::strcmp(lst[j - 1].name, lst[j].name) == 0)
                continue;
            k++;
            o = 0;
            if (k % 4 == 0) {
                quarelMessage(q, "\n");
            } else {
                // A name too long for its column still gets one space, and the excess is charged
                // to the next name. After 25 characters o is 6, so a following 4-letter name
                // counts as 10 and is padded by 10, which ends at column 40 again.
                if (w > 19) {
                    o = w - 19;
                    w = 19;
                }
                print_spaces(q, 20 - w);
            }
            quarelMessage(q, "%s", lst[j].name);
            w = static_cast<int>(std::strlen(lst[j].name)) + o;
        }
    } else {
        for (int j = 0; j < n; j++) {
            const char *outs = lst[j].outputTypes;
            const char *ins = lst[j].inputTypes;
            quarelMessage(q, "%s", lst[j].name);
            int w = static_cast<int>(std::strlen(lst[j].name)), o = 0;
            // The same carry with 12-character columns: a 14-letter name leaves o = 3, so a
            // one-letter output type counts as 4 and gets 8 spaces, ending at column 24.
            if (w > 11) {
                o = w - 11;
                w = 11;
            }
            print_spaces(q, 12 - w);
            quarelMessage(q, "%s", outs[0] ? outs : "(null)");
            w = std::min(static_cast<int>(std::strlen(outs)) + o, 11);
            print_spaces(q, 12 - w);
            quarelMessage(q, "%s\n", ins[0] ? ins : "(null)");
        }
    }
    quarelMessage(q, "\n");
    quarelDisposeOpcodeList(q, lst);
}

// The statement keeps a pooled copy of its registry row's name, so the name
// is found without reaching the engine.
QL_API const char *quarelGetOpcodeName(void *opcode)
{
    const StatementText *t = statement_of(opcode);
    return t ? t->opcodeName : nullptr;
}

QL_API int quarelGetInputArgCnt(void *opcode)
{
    const StatementText *t = statement_of(opcode);
    return t ? list_count(t->inputIndexes) : 0;
}

QL_API int quarelGetInputArgAMask(void *opcode)
{
    const StatementText *t = statement_of(opcode);
    // A 0 does not tell an empty mask from an instance without a statement.
    return t ? t->inputAudioMask : 0;
}

QL_API int quarelGetInputArgSMask(void *opcode)
{
    const StatementText *t = statement_of(opcode);
    return t ? t->inputStringMask : 0;
}

QL_API const char *quarelGetInputArgName(void *opcode, int n)
{
    const StatementText *t = statement_of(opcode);
    // The result is the statement's own text, not a copy; null means n is out of range or there is
    // no statement.
    return t ? arg_name(t->inputIndexes, t->inputNames, n) : nullptr;
}

QL_API int quarelGetOutputArgCnt(void *opcode)
{
    const StatementText *t = statement_of(opcode);
    return t ? list_count(t->outputIndexes) : 0;
}

QL_API int quarelGetOutputArgAMask(void *opcode)
{
    const StatementText *t = statement_of(opcode);
    return t ? t->outputAudioMask : 0;
}

QL_API int quarelGetOutputArgSMask(void *opcode)
{
    const StatementText *t = statement_of(opcode);
    return t ? t->outputStringMask : 0;
}

QL_API const char *quarelGetOutputArgName(void *opcode, int n)
{
    const StatementText *t = statement_of(opcode);
    return t ? arg_name(t->outputIndexes, t->outputNames, n) : nullptr;
}

}  // extern "C"
