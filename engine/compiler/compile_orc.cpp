// Compilation of the expanded syntax tree into instrument templates: the
// constant and string pools, the type checks of every statement and the
// argument index lists.
#include "engine/compiler/compile_orc.h"
#include "engine/compiler/tree.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>


namespace {

// Starting capacity of the constant pool. From there new_constant_slot adds about an eighth and
// rounds up to a multiple of 256, so the capacities run 256, 512, 768, 1024.
constexpr int kConstantStart = 256;
// Must stay a power of two: pool_string_constant notices a full array by testing whether the count
// is a power of two not below this value.
constexpr int kStringBlock = 128;

// Type letter bits of the checks.
enum : int {
    // One bit for each kind of argument, so that a single AND tells whether a found type is among
    // the accepted ones. The hexadecimal masks in fill_type_masks are sums of these: 0x3e is k, i,
    // p, c and r together, 0x3f adds a, and 0x600 is the two boolean bits.
    kBitA = 0x1, kBitK = 0x2, kBitI = 0x4, kBitP = 0x8, kBitC = 0x10, kBitR = 0x20,
    kBitS = 0x40, kBitW = 0x80, kBitF = 0x100, kBitBB = 0x200, kBitB = 0x400, kBitL = 0x800,
    kBitT = 0x1000,
};

CompilerState *cs(QUAREL *q) { return compiler_state(q); }

const char *text_of(const SyntaxTreeNode *n)
{
    return n && n->value && n->value->lexeme ? n->value->lexeme : nullptr;
}

char *pooled(QUAREL *q, const char *s) { return strsav_string(q, s); }

// Copies the lexemes of a chain of leaves into one block, the count first and the pointers after
// it. A leaf without text becomes an empty string rather than null, because the checks read the
// first character of each name unconditionally.
ArgumentNameList *name_list(QUAREL *q, SyntaxTreeNode *args, int count)
{
    auto *l = static_cast<ArgumentNameList *>(
        mcalloc(q, sizeof(ArgumentNameList) + sizeof(char *) * static_cast<size_t>(count)));
    l->count = count;
    int i = 0;
    for (SyntaxTreeNode *a = args; a && i < count; a = a->next, i++) {
        const char *t = text_of(a);
        l->names[i] = pooled(q, t ? t : "");
    }
    return l;
}

// The zeroed record reads as a count of 0. Statements without arguments get one of these instead
// of a null pointer, since later passes read the count without testing the pointer.
ArgumentNameList *empty_name_list(QUAREL *q)
{
    return static_cast<ArgumentNameList *>(mcalloc(q, sizeof(ArgumentNameList)));
}

// Builds the three tables once and keeps them in the compiler state, so a later compile with the
// same state reuses them. They need 256 entries because they are indexed by a letter cast to
// unsigned char, and they must start zeroed: a letter that is never set then matches nothing.
void make_type_masks(CompilerState *st, QUAREL *q)
{
    if (st->typeMaskFound && st->typeMaskIn && st->typeMaskOut)
        return;
    auto table = [q]() { return static_cast<int *>(mcalloc(q, 256 * sizeof(int))); };
    st->typeMaskFound = table();
    st->typeMaskIn = table();
    st->typeMaskOut = table();
    fill_type_masks(st->typeMaskFound, st->typeMaskIn, st->typeMaskOut);
}

}  // namespace

// Fills the tables in two passes: first each basic letter stands for its own bit in all three,
// then some letters of the input and output tables are replaced by wider sets. Only named letters
// are written, so the caller must pass zeroed tables. The input letters s, x and Z stay at 0 here,
// as their rules depend on position or on the outputs and are decided in set_xincod.
void fill_type_masks(int *found, int *in, int *out)
{
    struct Tables {
        int *typeMaskFound, *typeMaskIn, *typeMaskOut;
    } tables{found, in, out};
    Tables *st = &tables;
    const struct { char c; int bit; } base[] = {
        {'a', kBitA}, {'k', kBitK}, {'i', kBitI}, {'p', kBitP}, {'c', kBitC}, {'r', kBitR},
        {'S', kBitS}, {'w', kBitW}, {'f', kBitF}, {'B', kBitBB}, {'b', kBitB}, {'l', kBitL},
        {'t', kBitT},
    };
    for (auto &b : base) {
        auto i = static_cast<unsigned char>(b.c);
        st->typeMaskFound[i] = st->typeMaskIn[i] = st->typeMaskOut[i] = b.bit;
    }
    // Replaces the mask, it does not add to it, so these calls must come after the loop above. An
    // input k, for instance, goes from 0x2 to 0x3e, which lets a constant or an i-rate variable be
    // passed where a control signal is expected, while the found mask of k remains 0x2.
    auto set = [](int *t, const char *letters, int bits) {
        for (const char *p = letters; *p; p++)
            t[static_cast<unsigned char>(*p)] = bits;
    };
    set(st->typeMaskIn, "z", 0x3e);
    set(st->typeMaskIn, "y", 0x1);
    set(st->typeMaskIn, "T", 0x7c);
    set(st->typeMaskIn, "U", 0x7e);
    set(st->typeMaskIn, "M", 0x3f);
    set(st->typeMaskIn, "N", 0x7f);
    set(st->typeMaskIn, "B", 0x600);
    set(st->typeMaskIn, "k", 0x3e);
    set(st->typeMaskIn, "hijmnopqv", 0x3c);
    set(st->typeMaskIn, "OVPJ", 0x3e);
    set(st->typeMaskOut, "s", 0x3);
    set(st->typeMaskOut, "i", 0xc);
    set(st->typeMaskOut, "B", 0x600);
    set(st->typeMaskOut, "m", 0x1);
    set(st->typeMaskOut, "z", 0x2);
    set(st->typeMaskOut, "X", 0xf);
    set(st->typeMaskOut, "N", 0x4f);
    set(st->typeMaskOut, "I", 0x4c);
    set(st->typeMaskOut, "F", 0x100);
    set(st->typeMaskOut, "t", 0x1000);
}

namespace {

const char *type_name(char t)
{
    switch (t) {
    case '?': return "?";
    case 'B':
    case 'b': return "boolean";
    case 'S': return "string";
    case 'c':
    case 'r': return "const";
    default: {
        // Shared by the calls on one thread: the returned text holds only until the next call that
        // reaches this branch, so use it at once or copy it.
        static thread_local char letter[2];
        letter[0] = t;
        letter[1] = '\0';
        return letter;
    }
    }
}

bool debug_on(QUAREL *q) { return q->engineOptions.debug != 0; }

const OpcodeEntry *entry_of(QUAREL *q, int index) { return &q->opcodeEntries[index]; }

// An unresolved polymorphic name is as unusable as a missing one.
bool usable_entry(QUAREL *q, int index)
{
    return index > 0 && entry_of(q, index)->dataSize <= quarel::kLastRealSize;
}

// The link after a template's last statement. Statements are appended
// through it, so building a template does not walk its list.
OpcodeStatement **statement_tail(InstrumentTemplate *ip)
{
    OpcodeStatement **link = &ip->firstStatement;
    while (*link)
        link = &(*link)->nextStatement;
    return link;
}

// Returns the link inside the new statement, which the caller must keep as its next tail; with the
// old tail the next append would overwrite this statement. The chain ends properly because
// statements are allocated zeroed.
OpcodeStatement **append_statement(OpcodeStatement **tail, OpcodeStatement *s)
{
    *tail = s;
    return &s->nextStatement;
}

// Tells where the walks over a template's statements stop. Index 2 is the one close_instrument
// gives to the endin it appends, so that statement is neither counted nor given argument indexes.
bool closing(const OpcodeStatement *s)
{
    return s->text.opcodeIndex == 2 || s->text.opcodeIndex == 4;
}

// Instrument numbers must fit the template table and an instance's 16-bit
// number.
bool instrument_number(QUAREL *q, SyntaxTreeNode *leaf, int *n)
{
    // Text without leading digits gives end == t and is refused. A number too long for long long
    // saturates in strtoll, and so fails the upper limit instead of wrapping to a small value. On
    // failure *n is left unwritten.
    const char *t = text_of(leaf);
    char *end = nullptr;
    long long v = t ? std::strtoll(t, &end, 10) : -1;
    if (!t || end == t || v < 0 || v > kMaxTemplateNumber) {
        // The list's leaves are made once its line end has been read.
        synterr(q, "%s %s, line %d\n", Str("illegal instr number"), t ? t : "", leaf->line - 1);
        return false;
    }
    *n = static_cast<int>(v);
    return true;
}

// Enters the template by name only; its number comes later, in named_instr_assign_numbers. The
// template keeps a pointer to the leaf's own text, not a copy, so that text must live as long as
// templateName is read.
void register_named_instrument(QUAREL *q, InstrumentTemplate *ip, SyntaxTreeNode *leaf)
{
    const char *name = text_of(leaf);
    if (!name || !check_instr_name(name)) {
        synterr(q, "%s", Str("invalid name for instrument"));
        return;
    }
    if (!named_instr_alloc(q, name, ip, leaf->rate == '+' ? -2 : -1))
        synterr(q, Str("instr %s redefined"), name);
    ip->templateName = const_cast<char *>(name);
}

void enter_instrument(QUAREL *q, InstrumentTemplate *ip, SyntaxTreeNode *leaf)
{
    int n;
    if (instrument_number(q, leaf, &n))
        insert_instrtxt(q, ip, n);
}

// Number of channels of a header assignment: a positive whole number.
bool channel_count(QUAREL *q, SyntaxTreeNode *node, int *n)
{
    SyntaxTreeNode *src = node->right;
    const char *t = text_of(src);
    char *end = nullptr;
    double v = t ? std::strtod(t, &end) : 0.0;
    // Written as !(v >= 1.0) so that a NaN is refused too. The whole text must be consumed, so "2"
    // and "2.0" both give 2 channels, while "2.5", "0", "2x" and 70000 are errors and leave *n
    // untouched.
    if (!t || end == t || *end || !(v >= 1.0) || v > 65535.0 || v != std::floor(v)) {
        synterr(q, Str("invalid number of channels '%s', line %d\n"), t ? t : "",
                statement_line(node));
        return false;
    }
    *n = static_cast<int>(v);
    return true;
}

// Takes the value of a header assignment at compile time, because settle_rates needs the rates
// before anything runs. The same node is still compiled as an ordinary statement of instrument 0
// by create_instrument0. An assignment to a target not listed here changes nothing.
void header_assignment(QUAREL *q, SyntaxTreeNode *node)
{
    SyntaxTreeNode *target = node->left;
    if (!target || !node->right)
        return;
    auto constant = [&]() {
        const char *t = text_of(node->right);
        return q->constantPool[pool_numeric_constant(q, t ? t : "")];
    };
    int n;
    switch (target->type) {
    case SRATE_TOKEN: q->orcSr = constant(); break;
    case KRATE_TOKEN: q->orcKr = constant(); break;
    case KSMPS_TOKEN: q->orcKsmps = constant(); break;
    case ZERODBFS_TOKEN:
        q->orcZeroDbfs = constant();
        if (!(q->orcZeroDbfs > 0.0f))
            synterr(q, "%s, line %d\n", Str("bad value for 0dbfs: must be positive."),
                    statement_line(node));
        break;
    // The input count follows the output count only while it is still negative. A header with just
    // nchnls = 2 gives 2 and 2; with nchnls_i = 4 as well the inputs are 4, whichever of the two
    // lines comes first.
    case NCHNLS_TOKEN:
        if (channel_count(q, node, &n)) {
            q->nchnls = n;
            if (q->nchnls_i < 0)
                q->nchnls_i = n;
        }
        break;
    case NCHNLSI_TOKEN:
        if (channel_count(q, node, &n))
            q->nchnls_i = n;
        break;
    default: break;
    }
}

}  // namespace

// Completes sr, kr and ksmps, where -1 means not given, and then checks them against each other.
// Given ksmps = 64 and sr = 48000, kr becomes 750; given nothing, the defaults 44100 and 4410 lead
// to ksmps = 10. It must run after instrument 0 is compiled, since header_assignment stores the
// given values there.
void settle_rates(QUAREL *q)
{
    if (q->orcKsmps == -1.0f) {
        if (q->orcSr == -1.0f)
            q->orcSr = 44100.0f;
        if (q->orcKr == -1.0f)
            q->orcKr = 4410.0f;
        // Rounds to the nearest whole number, and the last check below catches a ratio that was
        // not whole. With sr = 44100 and kr = 4400 the quotient 10.02 becomes 10, and 44100 /
        // 44000 is then too far from 1, so the three are reported as inconsistent.
        q->orcKsmps = std::floor(q->orcSr / q->orcKr + 0.5f);
    } else if (q->orcKr == -1.0f) {
        if (q->orcSr == -1.0f)
            q->orcSr = 44100.0f;
        q->orcKr = q->orcSr / q->orcKsmps;
    } else if (q->orcSr == -1.0f) {
        q->orcSr = q->orcKr * q->orcKsmps;
    }
    double sr = q->orcSr, kr = q->orcKr, ksmps = q->orcKsmps;
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, Str("sr = %.7g, kr = %.7g, ksmps = %.7g\nerror:"), sr,
                  kr, ksmps);
    if (sr <= 0.0)
        synterr(q, Str("%s invalid sample rate"), prefix);
    // Both rates are tested before returning, so that two bad values give two messages. The return
    // keeps the divisions below from running with a zero or negative rate.
    if (kr <= 0.0) {
        synterr(q, Str("%s invalid control rate"), prefix);
        return;
    }
    if (sr <= 0.0)
        return;
    // The first comparison guards the second: from 0.75 up the rounded divisor is at least 1. The
    // tolerance of 5e-7 is relative, wide enough for the rounding of rates stored as floats but
    // far too narrow for a truly fractional ksmps.
    if (ksmps < 0.75 || std::fabs(ksmps / std::floor(ksmps + 0.5) - 1.0) > 5e-7)
        synterr(q, Str("%s invalid ksmps value"), prefix);
    else if (std::fabs(sr / (kr * ksmps) - 1.0) > 5e-7)
        synterr(q, Str("%s inconsistent sr, kr, ksmps"), prefix);
}

// Performance-time statements cannot run in instrument 0.
void check_header(QUAREL *q, InstrumentTemplate *ip0)
{
    for (OpcodeStatement *s = ip0->firstStatement; s && !closing(s); s = s->nextStatement) {
        // Labels do nothing at run time, and index 0 is a name create_opcode has already reported
        // as not found; a second message for it would only confuse.
        if (s->text.opcodeIndex == 5 || s->text.opcodeIndex == 0)
            continue;
        int f = entry_of(q, s->text.opcodeIndex)->threadFlags;
        if ((f & quarel::kControlAudio) || (f == 0 && s->text.pftype != 'b')) {
            quarelDebugMsg(q, "***opcode=%s thread=%d pftype=%c\n", s->text.opcodeName, f,
                           s->text.pftype);
            synterr(q, "%s", Str("perf-pass statements illegal in header blk\n"));
        }
    }
}

// Gives the bodies of user opcodes the numbers just above the instrument table. It must run once
// maxInstrumentNumber is final: if insert_instrtxt grew the table afterwards, it would clear the
// slots that hold bodies. With a highest number of 200, the first body gets 201, the table grows
// to 400, and entries 201 to 400 are cleared first because mrealloc leaves them undefined.
void number_opcode_bodies(QUAREL *q)
{
    int n = q->maxInstrumentNumber;
    for (UserOpcodeInfo *u = q->opcodeInfo; u; u = u->next) {
        n++;
        if (n > kMaxTemplateNumber) {
            synterr(q, Str("no instrument number left for the body of opcode %s\n"), u->name);
            continue;
        }
        if (n > q->maxOpcodeInstrumentNumber) {
            int old = q->maxOpcodeInstrumentNumber < q->maxInstrumentNumber
                          ? q->maxInstrumentNumber
                          : q->maxOpcodeInstrumentNumber;
            // One step of 200 is enough, since n rises by one per body and so passes the limit by
            // at most one. The value -1 set at the start of a compile marks a table with no room
            // for bodies yet.
            q->maxOpcodeInstrumentNumber = q->maxOpcodeInstrumentNumber < 1
                                               ? q->maxInstrumentNumber + 200
                                               : q->maxOpcodeInstrumentNumber + 200;
            size_t count = static_cast<size_t>(q->maxOpcodeInstrumentNumber) + 1;
            q->instrumentTemplates = static_cast<InstrumentTemplate **>(
                mrealloc(q, q->instrumentTemplates, count * sizeof(InstrumentTemplate *)));
            for (int i = old + 1; i <= q->maxOpcodeInstrumentNumber; i++)
                q->instrumentTemplates[i] = nullptr;
        }
        u->instrumentNumber = n;
        q->instrumentTemplates[n] = u->bodyTemplate;
    }
}

void print_pools(QUAREL *q, CompilerState *st)
{
    quarelMessage(q, "poolcount = %ld, strpool_cnt = %ld\n", static_cast<long>(st->poolcount),
                  static_cast<long>(st->strpool_cnt));
    quarelMessage(q, "pool:");
    for (int i = 0; i < st->poolcount; i++)
        quarelMessage(q, "\t%g", static_cast<double>(q->constantPool[i]));
    quarelMessage(q, "\n");
    quarelMessage(q, "strpool:");
    for (int i = 0; i < st->strpool_cnt; i++)
        quarelMessage(q, "\t%s", st->stringConstants[i]);
    quarelMessage(q, "\n");
}

void global_layout(QUAREL *q, CompilerState *st)
{
    // Rounding the scalars is only needed when streams follow them. With 9 scalars and one stream
    // the count becomes 10, and the fixed part is 10 + kStreamWords; with no stream it stays 9.
    int scalars = st->nextGlobalScalar;
    // Streams hold pointers: after the constants (padded to an even count
    // by the caller) and the scalars, they start on an even word.
    if (st->nextGlobalStream > 0 && (scalars & 1))
        scalars++;
    st->globalScalarCountRounded = scalars;
    st->globalFixedSize = scalars + kStreamWords * st->nextGlobalStream;
    st->globalAudioCount = st->nextGlobalAudio;
    st->globalStringCount = st->nextGlobalString;
}

namespace {

// The name tables hold platform memory: they are emptied however the
// compile ends.
struct NameTablesGuard {
    QUAREL *q;
    ~NameTablesGuard() { clear_name_tables(q); }
};

// Writes the count and then one index per name at nextArgIndex, and moves that pointer past them.
// There is no bounds check here: quarel_orc_compile has sized the space by counting the same
// lists, and compares the end position with its count afterwards.
int *write_index_list(QUAREL *q, CompilerState *st, ArgumentNameList *names)
{
    int *list = st->nextArgIndex;
    list[0] = names->count;
    for (int i = 0; i < names->count; i++)
        list[1 + i] = argument_index(q, names->names[i]);
    st->nextArgIndex += names->count + 1;
    return list;
}

// Null when the capacity would leave its 16 bits (a fatal error).
template <class T>
T *grow_array(QUAREL *q, T *array, int16_t *capacity, int count, int step, int least)
{
    int wanted = *capacity + step;
    if (wanted < count + 1)
        wanted = count + least;
    if (wanted > INT16_MAX) {
        quarelDie(q, "%s", Str("too many labels in one instrument"));
        return nullptr;
    }
    *capacity = static_cast<int16_t>(wanted);
    return static_cast<T *>(mrealloc(q, array, sizeof(T) * static_cast<size_t>(wanted)));
}

}  // namespace

// ---- pools ----

namespace {

constexpr int kFirstConstantBuckets = 256;

// Mixes the high bits into the low ones, as only the low bits pick a chain. Without this, common
// floats would collide: 1.0 is 0x3f800000 and 2.0 is 0x40000000, whose low eight bits are all
// zero, so with 256 chains they would share the first.
unsigned float_hash(uint32_t bits)
{
    bits ^= bits >> 16;
    bits *= 0x85ebca6bu;
    bits ^= bits >> 13;
    bits *= 0xc2b2ae35u;
    return bits ^ (bits >> 16);
}

uint32_t bits_of(float f)
{
    // Copied with memcpy because reading a float through an integer pointer breaks the aliasing
    // rules of C++.
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Heads and links share one allocation, the links starting right after the heads. A pointer
// obtained here is stale as soon as the block is reallocated or the number of heads changes.
int *constant_links(CompilerState *st) { return st->constantHash + st->constantBuckets; }

// Heads for `buckets` chains and links for `capacity` slots, the pooled
// constants linked in.
void rehash_constants(QUAREL *q, CompilerState *st, int buckets, int capacity)
{
    // The number of heads must be a power of two, since it is used as a mask. Heads and links hold
    // the constant's index plus 1, which leaves 0, the value the memory is cleared to, as the end
    // of a chain. The block is built in full before the old one is freed and replaced.
    auto *hash = static_cast<int *>(
        mcalloc(q, sizeof(int) * (static_cast<size_t>(buckets) + static_cast<size_t>(capacity))));
    int *links = hash + buckets;
    for (int i = 0; i < st->poolcount; i++) {
        unsigned h = float_hash(bits_of(q->constantPool[i])) & static_cast<unsigned>(buckets - 1);
        links[i] = hash[h];
        hash[h] = i + 1;
    }
    mfree(q, st->constantHash);
    st->constantHash = hash;
    st->constantBuckets = buckets;
}

// The next slot of the constant pool, grown when full; the chains stay
// short by doubling the heads whenever there are more constants than them.
int new_constant_slot(QUAREL *q, CompilerState *st)
{
    int index = st->poolcount++;
    if (index >= st->constantCapacity) {
        int old = st->constantCapacity;
        // Adds an eighth, then rounds up to the next multiple of 256: for 256 that is 288, then
        // 511 after the OR, then 512. For 768 it gives 864, 1023, 1024.
        int capacity = ((old + old / 8) | 255) + 1;
        q->constantPool = static_cast<MYFLT *>(
            mrealloc(q, q->constantPool, sizeof(MYFLT) * static_cast<size_t>(capacity)));
        int buckets = st->constantBuckets;
        // Only doubled, so the count stays a power of two. At capacity 768 the heads go from 512
        // to 1024; at capacity 1024 they already suffice, and only the links are lengthened. The
        // new links are not cleared then, so a caller that links its slot must write the link
        // before the chain is walked.
        while (buckets < capacity)
            buckets *= 2;
        if (buckets != st->constantBuckets) {
            st->poolcount = index;  // the new slot is not linked yet
            rehash_constants(q, st, buckets, capacity);
            st->poolcount = index + 1;
        } else {
            // The heads stay; the links grow.
            st->constantHash = static_cast<int *>(mrealloc(
                q, st->constantHash,
                sizeof(int) * (static_cast<size_t>(buckets) + static_cast<size_t>(capacity))));
        }
        st->constantCapacity = capacity;
    }
    return index;
}

}  // namespace

void start_constant_pool(QUAREL *q)
{
    CompilerState *st = cs(q);
    // The constant 0 is pooled first and so has index 0. That is also the index
    // pool_numeric_constant returns after a syntax error, which means the caller always gets the
    // index of an existing constant.
    q->constantPool = static_cast<MYFLT *>(mmalloc(q, sizeof(MYFLT) * kConstantStart));
    st->poolcount = 0;
    st->constantCapacity = kConstantStart;
    rehash_constants(q, st, kFirstConstantBuckets, kConstantStart);
    pool_numeric_constant(q, "0");
}

// Frees only the lookup structure. The values remain in q->constantPool, which the engine goes on
// using, so no constant may be pooled after this until start_constant_pool runs again.
void end_constant_pool(QUAREL *q)
{
    CompilerState *st = cs(q);
    mfree(q, st->constantHash);
    st->constantHash = nullptr;
    st->constantBuckets = 0;
}

int pool_numeric_constant(QUAREL *q, const char *text)
{
    CompilerState *st = cs(q);
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // The text has to be a number from start to end; an empty text or trailing characters give an
    // error.
    if (end == text || *end) {
        synterr(q, Str("numeric syntax '%s'"), text);
        return 0;
    }
    // Narrowed before the search, so that spellings differing only beyond float precision share
    // one slot: "0.5", ".5" and "5e-1" are one constant.
    float f = static_cast<float>(v);
    // Equal bits, not equal values: 0 and -0 stay two constants.
    uint32_t bits = bits_of(f);
    unsigned h = float_hash(bits) & static_cast<unsigned>(st->constantBuckets - 1);
    int *heads = st->constantHash;
    int *links = constant_links(st);
    // Walks the chain by the address of each link rather than by index, so a found entry can be
    // unlinked without remembering its predecessor. If a chain holds A, B, C and C is found, the
    // order becomes C, A, B; the constants keep their indexes, only the links change.
    for (int *link = &heads[h]; *link != 0; link = &links[*link - 1]) {
        int index = *link - 1;
        if (bits_of(q->constantPool[index]) == bits) {
            // Frequent constants stay near the heads of their chains.
            if (link != &heads[h]) {
                *link = links[index];
                links[index] = heads[h];
                heads[h] = index + 1;
            }
            return index;
        }
    }
    // Growing may move the block and change the number of heads, so the hash, the heads and the
    // links are all fetched again below. Using the values from the search would write into freed
    // memory or into the wrong chain.
    int index = new_constant_slot(q, st);
    q->constantPool[index] = f;
    h = float_hash(bits) & static_cast<unsigned>(st->constantBuckets - 1);
    links = constant_links(st);
    links[index] = st->constantHash[h];
    st->constantHash[h] = index + 1;
    return index;
}

namespace {

using quarel::text_hash;

// The slot of `text` in the string index, or the empty slot it would take.
int *string_slot(CompilerState *st, const char *text)
{
    // Linear probing with the size as a mask, so the size must be a power of two. The loop needs
    // an empty slot to end on when the text is new; pool_string_constant ensures one by keeping
    // the index at most half full.
    unsigned mask = static_cast<unsigned>(st->stringIndexSize) - 1;
    unsigned i = text_hash(text) & mask;
    while (st->stringIndex[i] != 0 &&
           std::strcmp(st->stringConstants[st->stringIndex[i] - 1], text) != 0)
        i = (i + 1) & mask;
    return &st->stringIndex[i];
}

void rebuild_string_index(QUAREL *q, CompilerState *st, int size)
{
    // Only the index is replaced, the pooled strings stay where they are. Entries hold position
    // plus 1, so that 0 can mean an empty slot.
    mfree(q, st->stringIndex);
    st->stringIndex = static_cast<int *>(mcalloc(q, sizeof(int) * static_cast<size_t>(size)));
    st->stringIndexSize = size;
    for (int i = 0; i < st->strpool_cnt; i++)
        *string_slot(st, st->stringConstants[i]) = i + 1;
}

}  // namespace

// Pools a string with its quotes and gives its position; equal texts share one. The text is
// copied, so the caller's buffer need not last. A text without both quotes is reported and gives
// position 0.
int pool_string_constant(QUAREL *q, const char *text)
{
    CompilerState *st = cs(q);
    size_t n = std::strlen(text);
    // The length is tested first: a lone quote character would otherwise pass as both the opening
    // and the closing one.
    if (n < 2 || text[0] != '"' || text[n - 1] != '"') {
        synterr(q, Str("string syntax '%s'"), text);
        return 0;
    }
    // A compile starts its strings anew.
    if (st->strpool_cnt == 0 || !st->stringIndex)
        rebuild_string_index(q, st, 256);
    int *slot = string_slot(st, text);
    if (*slot != 0)
        return *slot - 1;
    // Room in blocks of 128 at first, then doubled.
    int count = st->strpool_cnt;
    // The array is full exactly when the count is 0, 128, 256, 512 and so on. At 0 it gets room
    // for 128 strings, at 128 for 256, at 256 for 512.
    if (count == 0 || (count >= kStringBlock && (count & (count - 1)) == 0))
        st->stringConstants = static_cast<char **>(
            mrealloc(q, st->stringConstants,
                     sizeof(char *) * static_cast<size_t>(count < kStringBlock ? kStringBlock
                                                                             : 2 * count)));
    char *copy = static_cast<char *>(mmalloc(q, n + 1));
    std::memcpy(copy, text, n + 1);
    st->stringConstants[count] = copy;
    st->strpool_cnt++;
    // The rebuild enters the new string itself, as the count already includes it, and it frees the
    // memory that slot points into; hence the slot is written only in the other case. With 256
    // slots the 129th string triggers it, since 258 exceeds 256.
    if (st->strpool_cnt * 2 > st->stringIndexSize)
        rebuild_string_index(q, st, st->stringIndexSize * 2);
    else
        *slot = count + 1;
    return count;
}

// Encodes an argument as one integer whose range tells its kind. Constants are 1 and up, globals
// follow them, strings start above STRING_INDEX_BASE, and p-fields and locals are zero or
// negative. With a pmax of 5, p4 gives -4 and the local at position 0 gives -6, directly after p5.
int argument_index(QUAREL *q, const char *text)
{
    CompilerState *st = cs(q);
    if (is_numeric_text(text))
        return pool_numeric_constant(q, text) + 1;
    if (text[0] == '"')
        return STRING_INDEX_BASE + 1 + pool_string_constant(q, text);
    long long n;
    if (pfield_number(text, &n))
        return -static_cast<int>(n);
    // Globals are counted from the end of the constants, so the pool must not grow once the first
    // index has been given out. This holds because register_argument has pooled the constants
    // before, and they are only found again here. The name lookup catches globals such as sr that
    // do not start with g.
    if (text[0] == 'g' || (text[0] == '#' && text[1] == 'g') || find_name(st->globalNames, text))
        return st->poolcount + 1 + global_name_position(q, text);
    return -(st->currentPmax + 1 + local_name_position(q, text));
}

// ---- statements ----

void register_argument(QUAREL *q, const char *text, int isInput)
{
    // Runs while the statements are created, so that the pools and variable counts are complete
    // before indexes are assigned. An unknown variable is entered only when it is an output: an
    // input does not define a name, which lets set_xincod report its use before definition.
    if (is_numeric_text(text)) {
        pool_numeric_constant(q, text);
    } else if (text[0] == '"') {
        pool_string_constant(q, text);
    } else if (!isInput && !lgexist(q, text)) {
        if (text[0] == 'g' || (text[0] == '#' && text[1] == 'g'))
            gblnamset(q, text);
        else
            lclnamset(q, text);
    }
}

// Checks each input against the letter the opcode expects and records which inputs are audio
// signals or strings. The entry passed in may be a changed copy of the registry's row, as
// create_opcode makes for xin and xout.
void set_xincod(QUAREL *q, StatementText *tp, const OpcodeEntry *e, int line)
{
    CompilerState *st = cs(q);
    const char *types = e->inputTypes ? e->inputTypes : "";
    int r = static_cast<int>(std::strlen(types));
    int n = tp->inputNames->count;
    char last = r ? types[r - 1] : '\0';
    // More arguments than letters are allowed only if the last letter repeats. A final n needs an
    // odd number of them in total, while m, z, y, Z, M and N take any number.
    if (n > r) {
        if (last == 'n') {
            if (n % 2 == 0)
                synterr(q, Str("missing or extra arg, line %d"), line);
        } else if (!last || !std::strchr("mzyZMN", last)) {
            synterr(q, Str("too many input args, line %d\n"), line);
        }
    }
    for (int i = n - 1; i >= 0; i--) {
        const char *a = tp->inputNames->names[i];
        char req;
        if (i < r) {
            req = types[i];
        } else {
            // Arguments past the last letter are checked against it again; after m or n they must
            // be i-rate values, which is what the letter i accepts.
            req = last && std::strchr("MNZyz", last) ? last : 'i';
            quarelDebugMsg(q, "%s(%d): type required: %c\n", __FILE__, __LINE__, req);
        }
        quarelDebugMsg(q, "%s(%d): treqd: %c\n", __FILE__, __LINE__, req);
        // A label is not a variable, so it has no type and need not appear before the jump. It is
        // resolved at the end of assign_argument_indexes.
        if (req == 'l') {
            quarelDebugMsg(q, "treqd = l");
            continue;
        }
        char t = argtyp2(q, a);
        int m = st->typeMaskFound[static_cast<unsigned char>(t)];
        quarelDebugMsg(q, "%s(%d): treqd: %c, tfound %c\n", __FILE__, __LINE__, req, t);
        quarelDebugMsg(q, "treqd %c, tfound_m %d ST(lgprevdef) %d\n", req, m, st->lgprevdef);
        // Constants, p-fields and quoted strings exist without a definition; any other name must
        // have been the output of an earlier statement or a reserved global.
        if (!(m & (kBitP | kBitC)) && !st->lgprevdef && a[0] != '"')
            synterr(q, Str("input arg '%s' used before defined (in opcode %s), line %d\n"), a,
                    e->name, line);
        // The mask is an int, so only the first 31 arguments can have a bit; the shift would reach
        // the sign bit beyond that.
        if (t == 'a' && i <= 30)
            tp->inputAudioMask |= 1 << i;
        if (t == 'S' && i <= 30)
            tp->inputStringMask |= 1 << i;
        bool ok = (st->typeMaskIn[static_cast<unsigned char>(req)] & m) != 0;
        if (!ok) {
            // These letters have no entry in the input table. An s takes audio or control signals,
            // an x also takes i-rate values and constants, but either takes audio only if the
            // first output is of type a or w, or there is no output. An audio input for an x is
            // thus refused when the statement writes a k variable.
            if (req == 's' || req == 'x') {
                bool audioOk = tp->outputNames->count == 0 ||
                               (st->typeMaskFound[static_cast<unsigned char>(
                                    argtyp2(q, tp->outputNames->names[0]))] &
                                (kBitA | kBitW));
                int accepted = req == 's' ? (kBitA | kBitK) : 0x3f;
                ok = (m & accepted) && (!(m & kBitA) || audioOk);
            } else if (req == 'Z') {
                // Z alternates, starting with a control or slower value at position 0 and an audio
                // signal at position 1.
                ok = (i & 1) ? (m & kBitA) != 0 : (m & 0x3e) != 0;
            }
        }
        if (!ok)
            synterr(q,
                    Str("input arg %d '%s' of type %s not allowed when expecting %c (for opcode "
                        "%s), line %d\n"),
                    i + 1, a, type_name(t), req, e->name, line);
    }
    quarelDebugMsg(q, "xincod = %d", tp->inputAudioMask);
}

// An audio-only opcode still runs its control routine when the first output is of type k or c and
// such a routine exists; set_xoutcod needs to know which, because the audio routine writes a whole
// period.
bool audio_routine_runs(const OpcodeEntry *e, char first)
{
    return (e->threadFlags & quarel::kAudioOnly) &&
           !((first == 'k' || first == 'c') && e->controlRoutine);
}

// Checks the number of outputs, then the type of each, and records the audio and string ones in
// the masks. It may run only after the outputs have been registered.
void set_xoutcod(QUAREL *q, StatementText *tp, const OpcodeEntry *e, int line)
{
    CompilerState *st = cs(q);
    const char *types = e->outputTypes ? e->outputTypes : "";
    int r = static_cast<int>(std::strlen(types));
    // Every output the opcode writes must be given: only a letter that takes
    // any number of results may be left out.
    int given = tp->outputNames->count;
    // Looks at the first letter left without an output. For the types "aam" and one output that is
    // a second a, so the call is refused and the message says 2 are needed; with two outputs the
    // first missing letter is m, and the call is accepted.
    if (given < r && !std::strchr("mzIXNF*", types[given])) {
        int needed = given;
        while (needed < r && !std::strchr("mzIXNF*", types[needed]))
            needed++;
        synterr(q, Str("illegal no of output args (opcode %s needs %d, %d given), line %d\n"),
                e->name, needed, given, line);
    }
    for (int i = tp->outputNames->count - 1; i >= 0; i--) {
        const char *a = tp->outputNames->names[i];
        // An output beyond the declared letters gets the letter 0, whose mask is 0, and is
        // therefore reported below as an illegal type.
        char req = i < r ? types[i] : '\0';
        char t = argtyp2(q, a);
        if (t == 'a' && i <= 30)
            tp->outputAudioMask |= 1 << i;
        if (t == 'S' && i <= 30)
            tp->outputStringMask |= 1 << i;
        quarelDebugMsg(q, "treqd %c, tfound %c", req ? req : ' ', t);
        if (!(st->typeMaskOut[static_cast<unsigned char>(req)] &
              st->typeMaskFound[static_cast<unsigned char>(t)]))
            synterr(q, Str("output arg '%s' illegal type (for opcode %s), line %d\n"), a,
                    e->name, line);
    }
    // An audio routine writes a whole period to each "s" output: none of
    // them may then be a control-rate variable.
    if (tp->outputNames->count > 0 &&
        audio_routine_runs(e, argtyp2(q, tp->outputNames->names[0]))) {
        for (int i = 0; i < tp->outputNames->count && i < r; i++) {
            const char *a = tp->outputNames->names[i];
            if (types[i] == 's' && argtyp2(q, a) != 'a')
                synterr(q, Str("output arg '%s' illegal type (for opcode %s), line %d\n"), a,
                        e->name, line);
        }
    }
}

// Whether argument `a` is a p-field; one raises the template's highest
// p-field number (or is refused when too large).
bool note_pfield(QUAREL *q, InstrumentTemplate *ip, const char *a, int line)
{
    // A p-field that is too large still returns true: it has been reported, and the caller must
    // not go on to register it as a variable. Raising pmax matters because locals are placed after
    // the highest p-field.
    long long pn;
    if (!pfield_number(a, &pn))
        return false;
    if (pn > 0x7fffff)
        synterr(q, Str("p-field number too large: %s, line %d\n"), a, line);
    else if (pn > ip->pmax)
        ip->pmax = static_cast<int>(pn);
    return true;
}

// The letters xin's outputs (or xout's inputs) are checked against: where
// the opcode declares an audio, spectral, string or vector argument the
// variable must be of that kind, since the call moves a whole vector, stream
// record or string there; scalar positions keep the registry's "N". The
// registry's letters alone refuse spectral streams and let a scalar stand
// where the call moves more than one word.
std::string declared_letters(const char *declared, int count)
{
    // Every position starts as N, and only declared a, f, S and t letters replace it. A
    // declaration "aSk" with three arguments gives "aSN"; arguments beyond the declaration keep N,
    // and letters beyond the arguments are ignored.
    std::string letters(static_cast<size_t>(count > 0 ? count : 0), 'N');
    if (!declared || std::strcmp(declared, "0") == 0)
        return letters;
    size_t k = 0;
    for (const char *c = declared; *c && k < letters.size(); c++, k++)
        if (std::strchr("afSt", *c))
            letters[k] = *c;
    return letters;
}

// Turns one syntax node into a statement: it finds the opcode, copies the argument names,
// registers them and checks their types. Errors are reported but a statement is still returned,
// with both name lists set, so that one compile can report many errors and the later walks need no
// null tests.
OpcodeStatement *create_opcode(QUAREL *q, SyntaxTreeNode *node, InstrumentTemplate *ip)
{
    auto *op = static_cast<OpcodeStatement *>(mcalloc(q, sizeof(OpcodeStatement)));
    StatementText *tp = &op->text;
    switch (node->type) {
    case T_OPCODE:
    case T_OPCODE0:
    case '=':
    case GOTO_TOKEN:
    case KGOTO_TOKEN:
    case IGOTO_TOKEN: {
        int nOut = tree_arg_list_count(node->left);
        int nIn = tree_arg_list_count(node->right);
        int line = statement_line(node);
        const char *name = text_of(node);
        if (!name)
            name = "";
        int index;
        // Calls with many arguments need the rows with room for them.
        if (std::strcmp(name, "xin") == 0 && nOut > 16)
            index = find_opcode(q, nOut <= 64 ? ".xin64" : ".xin256");
        else if (std::strcmp(name, "xout") == 0 && nIn > 16)
            index = find_opcode(q, nIn <= 64 ? ".xout64" : ".xout256");
        else
            index = find_opcode(q, name);
        const OpcodeEntry *e = entry_of(q, index);
        tp->opcodeIndex = index;
        tp->opcodeName = pooled(q, index ? e->name : name);
        // Collects the flags and the data size of the whole instrument, which close_instrument and
        // the users of the template then read as totals.
        ip->dependencyFlags |= e->threadFlags;
        ip->opcodeDataSize += e->dataSize;
        tp->inputNames = name_list(q, node->right, nIn);
        tp->outputNames = name_list(q, node->left, nOut);
        bool usable = usable_entry(q, index);
        if (index == 0)
            synterr(q, Str("opcode %s not found, line %d\n"), name, line);
        else if (!usable)
            synterr(q, Str("no opcode %s for these argument types, line %d\n"), name, line);

        // A copy, because the letters differ from one user opcode to the next and the registry's
        // row must not change. The string is declared in this scope since the copy points into it
        // until both checks are done.
        OpcodeEntry checked = *e;
        std::string letters;
        if (UserOpcodeInfo *u = cs(q)->currentOpcode; u && usable) {
            if (std::strcmp(name, "xin") == 0) {
                letters = declared_letters(u->inputTypes, nOut);
                checked.outputTypes = letters.c_str();
            } else if (std::strcmp(name, "xout") == 0) {
                letters = declared_letters(u->outputTypes, nIn);
                checked.inputTypes = letters.c_str();
            }
        }
        for (int i = 0; i < nIn; i++) {
            const char *a = tp->inputNames->names[i];
            if (!note_pfield(q, ip, a, line))
                register_argument(q, a, 1);
        }
        // The inputs are checked before the outputs are registered. Otherwise a statement like k1
        // = k1 as the first use of k1 would count as its own definition, and the error would be
        // lost.
        if (usable)
            set_xincod(q, tp, &checked, line);
        for (int i = 0; i < nOut; i++) {
            const char *a = tp->outputNames->names[i];
            if (note_pfield(q, ip, a, line))
                continue;
            // Must be tested before register_argument enters the name, since afterwards it would
            // always be found.
            if (a[0] == 'w' && lgexist(q, a))
                synterr(q,
                        Str("output name previously used, type 'w' must be uniquely defined, "
                            "line %d"),
                        line);
            register_argument(q, a, 0);
        }
        if (usable)
            set_xoutcod(q, tp, &checked, line);
        if (nIn > 0) {
            const char *types = e->inputTypes;
            tp->firstInputType =
                types && types[0] == 'l' ? 'l' : argtyp2(q, tp->inputNames->names[0]);
        }
        // The first output decides the type of the statement; without outputs the first input
        // does. With neither it stays 0 from the cleared allocation. check_header compares it with
        // 'b'.
        tp->pftype = nOut > 0 ? argtyp2(q, tp->outputNames->names[0]) : tp->firstInputType;
        break;
    }
    case LABEL_TOKEN: {
        int label = find_opcode(q, "$label");
        const OpcodeEntry *e = entry_of(q, label);
        // The index is fixed at 5 because check_header and assign_argument_indexes recognise a
        // label by it. The label's own text takes the place of the opcode name, and that is what
        // jumps are matched against.
        tp->opcodeIndex = 5;
        const char *name = text_of(node);
        tp->opcodeName = pooled(q, name ? name : "");
        tp->inputNames = empty_name_list(q);
        tp->outputNames = empty_name_list(q);
        ip->dependencyFlags |= e->threadFlags;
        ip->opcodeDataSize += e->dataSize;
        break;
    }
    default:
        // A statement without a rule would leave an unrunnable entry behind.
        synterr(q, Str("create_opcode: No rule to handle statement of type %d\n"), node->type);
        tp->inputNames = empty_name_list(q);
        tp->outputNames = empty_name_list(q);
        break;
    }
    return op;
}

// Ends the statement list and fixes the instance layout. It must come after the last create_opcode
// of the template, when pmax and the counters of local variables have reached their final values.
void close_instrument(QUAREL *q, InstrumentTemplate *ip)
{
    CompilerState *st = cs(q);
    auto *end = static_cast<OpcodeStatement *>(mcalloc(q, sizeof(OpcodeStatement)));
    end->text.opcodeIndex = 2;
    end->text.opcodeName = pooled(q, "endin");
    append_statement(statement_tail(ip), end);

    // Locals follow p0 to pmax in the instance; spectra and streams hold
    // pointers, so they must start on an even word counted from the record.
    int scalars = st->nextLocalScalar;
    constexpr int kP0Word = static_cast<int>(offsetof(InstrumentInstance, p0) / sizeof(MYFLT));
    // Counts from the start of the record, not from p0. If p0 lies at an even word and pmax is 3,
    // five scalars end at word offset 9, an odd one, so a sixth is added as padding and the
    // pointers that follow begin at 10.
    if (st->nextLocalSpectrum + st->nextLocalStream > 0 &&
        ((kP0Word + ip->pmax + 1 + scalars) & 1))
        scalars++;
    ip->localScalarCount = scalars;
    ip->localSpectrumCount = st->nextLocalSpectrum;
    ip->localAudioCount = st->nextLocalAudio;
    ip->localStreamCount = st->nextLocalStream;
    ip->localStringCount = st->nextLocalString;
    ip->localFixedSize =
        scalars + kSpectrumWords * ip->localSpectrumCount + kStreamWords * ip->localStreamCount;
    // Shifted only here, once every statement has added its flags; a statement added later would
    // mix unshifted bits in.
    ip->dependencyFlags >>= 4;
    // Room for the p-fields above p3, 4 bytes each and rounded up to a multiple of 8: a pmax of 4
    // or 5 gives 8 bytes, 6 gives 16, and 3 gives none.
    ip->extraPfieldBytes = ip->pmax > 3 ? ((ip->pmax - 3) * 4 + 7) & ~7 : 0;
    ip->enabled = 1;
}

void insert_instrtxt(QUAREL *q, InstrumentTemplate *ip, int n)
{
    if (n < 0)
        return;
    // Grows in steps of 200 until n fits: from a limit of 200, instrument 450 raises it to 600.
    // The new entries are cleared because a non-null entry means the number is taken.
    if (n > q->maxInstrumentNumber) {
        int old = q->maxInstrumentNumber;
        while (n > q->maxInstrumentNumber)
            q->maxInstrumentNumber += 200;
        size_t count = static_cast<size_t>(q->maxInstrumentNumber) + 1;
        q->instrumentTemplates = static_cast<InstrumentTemplate **>(
            mrealloc(q, q->instrumentTemplates, count * sizeof(InstrumentTemplate *)));
        for (int i = old + 1; i <= q->maxInstrumentNumber; i++)
            q->instrumentTemplates[i] = nullptr;
    }
    // A number used twice is reported, and the later template then takes the slot.
    if (q->instrumentTemplates[n])
        synterr(q, Str("instr %ld redefined"), static_cast<long>(n));
    q->instrumentTemplates[n] = ip;
}

UserOpcodeInfo *find_opcode_info(QUAREL *q, const char *name)
{
    if (!q->opcodeInfo) {
        quarelMessage(q, "!!! quarel->opcodeInfo is NULL !!!\n");
        return nullptr;
    }
    for (UserOpcodeInfo *u = q->opcodeInfo; u; u = u->next)
        if (std::strcmp(u->name, name) == 0)
            return u;
    return nullptr;
}

void reset_temporary_counters(QUAREL *q)
{
    q->tempCountA = q->tempCountK = q->tempCountI = q->tempCountB = q->tempCountb = 0;
}

namespace {

InstrumentTemplate *new_template(QUAREL *q, const char *number)
{
    CompilerState *st = cs(q);
    auto *ip = static_cast<InstrumentTemplate *>(mcalloc(q, sizeof(InstrumentTemplate)));
    // The local names and their counters live in the compiler state, not in the template, so only
    // one template can be under construction at a time. A new one may be started only after
    // close_instrument has copied the counters of the last.
    clear_local_names(q);
    st->nextLocalScalar = st->nextLocalSpectrum = st->nextLocalAudio = st->nextLocalStream =
        st->nextLocalString = 0;
    // p1 to p3 belong to every note, so locals start after them even if the instrument names no
    // p-field.
    ip->pmax = 3;
    ip->instrStatement.opcodeIndex = 1;
    ip->instrStatement.opcodeName = pooled(q, "instr");
    ip->instrStatement.outputNames = empty_name_list(q);
    auto *in = static_cast<ArgumentNameList *>(
        mcalloc(q, sizeof(ArgumentNameList) + sizeof(char *)));
    in->count = 1;
    in->names[0] = number ? pooled(q, number) : nullptr;
    ip->instrStatement.inputNames = in;
    return ip;
}

bool is_udo_name(const SyntaxTreeNode *n)
{
    return n->left && n->left->type == UDO_ANS_TOKEN;
}

}  // namespace

// Compiles the body of an instrument or of a user opcode; both have the same tree shape. A single
// name is registered here, while numbers and lists of identifiers are entered by
// quarel_orc_compile once the template is returned.
InstrumentTemplate *create_instrument(QUAREL *q, SyntaxTreeNode *node)
{
    SyntaxTreeNode *id = node->left;
    char number[32];
    const char *entry = nullptr;
    if (id && id->type == INTEGER_TOKEN && text_of(id)) {
        // Parsed and printed again so that the stored text has no leading zeros: "007" becomes
        // "7".
        std::snprintf(number, sizeof number, "%lld", std::strtoll(text_of(id), nullptr, 10));
        entry = number;
    }
    InstrumentTemplate *ip = new_template(q, entry);
    if (id && id->type == T_IDENT && !is_udo_name(id))
        register_named_instrument(q, ip, id);
    OpcodeStatement **tail = &ip->firstStatement;
    for (SyntaxTreeNode *s = node->right; s; s = s->next) {
        open_line_messages(q, statement_line(s));
        tail = append_statement(tail, create_opcode(q, s, ip));
    }
    end_line_messages(q);
    close_instrument(q, ip);
    return ip;
}

InstrumentTemplate *create_instrument0(QUAREL *q, SyntaxTreeNode *tree)
{
    InstrumentTemplate *ip = new_template(q, "0");
    OpcodeStatement **tail = &ip->firstStatement;
    for (SyntaxTreeNode *n = tree; n; n = n->next) {
        // Only the top level is walked: instruments and user opcodes are compiled separately, and
        // what remains is the header, in source order.
        if (n->type == INSTR_TOKEN || n->type == UDO_TOKEN || n->type == 0)
            continue;
        open_line_messages(q, statement_line(n));
        if (n->type == '=' && text_of(n) && std::strcmp(text_of(n), "=.r") == 0)
            header_assignment(q, n);
        tail = append_statement(tail, create_opcode(q, n, ip));
    }
    end_line_messages(q);
    close_instrument(q, ip);
    return ip;
}

// Second pass over a template: turns names into indexes and jumps into label positions. Returns -1
// after a fatal error. It relies on the first pass having pooled the constants and counted the
// variables, and on the index space being allocated at its full size.
int assign_argument_indexes(QUAREL *q, InstrumentTemplate *ip)
{
    CompilerState *st = cs(q);
    if (q->labelCapacity < 5)
        q->labelCapacity = 5;
    if (q->labelReferenceCapacity < 40)
        q->labelReferenceCapacity = 40;
    struct LabelRequest {
        const char *name;
        int *slot;
    };
    auto *labels = static_cast<const char **>(
        mmalloc(q, sizeof(char *) * static_cast<size_t>(q->labelCapacity)));
    auto *requests = static_cast<LabelRequest *>(
        mmalloc(q, sizeof(LabelRequest) * static_cast<size_t>(q->labelReferenceCapacity)));
    int labelCount = 0, requestCount = 0;

    st->layoutScalarCount = ip->localScalarCount;
    st->layoutSpectrumCount = ip->localSpectrumCount;
    st->layoutFixedSize = ip->localFixedSize;
    st->layoutStreamCount = ip->localStreamCount;
    st->layoutStringCount = ip->localStringCount;
    st->layoutAudioCount = ip->localAudioCount;
    // The first pass left the names of the last compiled template in the table; without the reset
    // this template's variables would be placed among them.
    clear_local_names(q);
    st->nextLocalScalar = st->nextLocalSpectrum = st->nextLocalAudio = st->nextLocalStream =
        st->nextLocalString = 0;
    st->currentPmax = ip->pmax;
    bool debug = debug_on(q);

    for (OpcodeStatement *s = ip->firstStatement; s && !closing(s); s = s->nextStatement) {
        StatementText *tp = &s->text;
        if (tp->opcodeIndex == 5) {
            if (labelCount >= q->labelCapacity)
                labels = grow_array(q, labels, &q->labelCapacity, labelCount, 5, 2);
            if (!labels)
                return -1;
            labels[labelCount++] = tp->opcodeName;
            continue;
        }
        const OpcodeEntry *e = entry_of(q, tp->opcodeIndex);
        if (debug)
            quarelMessage(q, "%s argndxs:", e->name);
        if (tp->outputNames->count > 0) {
            tp->outputIndexes =
                reinterpret_cast<ArgumentIndexList *>(write_index_list(q, st, tp->outputNames));
            if (debug)
                for (int i = 0; i < tp->outputIndexes->count; i++)
                    quarelMessage(q, "\t%d", tp->outputIndexes->indexes[i]);
        } else {
            tp->outputIndexes = st->emptyIndexList;
        }
        int nIn = tp->inputNames->count;
        if (nIn > 0) {
            const char *types = e->inputTypes ? e->inputTypes : "";
            int r = static_cast<int>(std::strlen(types));
            int *list = st->nextArgIndex;
            list[0] = nIn;
            for (int i = 0; i < nIn; i++) {
                const char *a = tp->inputNames->names[i];
                if (i < r && types[i] == 'l') {
                    if (requestCount >= q->labelReferenceCapacity)
                        requests = grow_array(q, requests, &q->labelReferenceCapacity,
                                              requestCount, 40, 1);
                    if (!requests)
                        return -1;
                    // A jump may go forward, so its label's position is not known yet. The address
                    // of the slot is kept and filled in after the walk; it stays valid because the
                    // index space is never reallocated during the pass.
                    requests[requestCount++] = {a, &list[1 + i]};
                    list[1 + i] = 0;
                    if (debug)
                        quarelMessage(q, "\t***lbl");
                } else {
                    list[1 + i] = argument_index(q, a);
                    if (debug)
                        quarelMessage(q, "\t%d", list[1 + i]);
                }
            }
            st->nextArgIndex += nIn + 1;
            tp->inputIndexes = reinterpret_cast<ArgumentIndexList *>(list);
        } else {
            tp->inputIndexes = st->emptyIndexList;
        }
        if (debug)
            quarelMessage(q, "\n");
    }

    // The first label of each name, found without a walk of the labels for
    // every jump.
    std::unordered_map<std::string_view, int> firstLabel;
    firstLabel.reserve(static_cast<size_t>(labelCount));
    // Inserting does not replace an existing entry, so a label given twice leads to its first
    // occurrence.
    for (int i = 0; i < labelCount; i++)
        firstLabel.emplace(labels[i], i);
    int result = 0;
    for (int r = requestCount - 1; r >= 0; r--) {
        // The stored value is the label's position among the labels of this instrument, counted
        // from 0: a jump to the second label gets LABEL_INDEX_BASE + 1.
        auto at = firstLabel.find(requests[r].name);
        int found = at == firstLabel.end() ? -1 : at->second;
        if (found < 0) {
            // Freed here because the fatal error path skips the release after the loop; the result
            // of -1 keeps it from being freed twice.
            mfree(q, labels);
            quarelDie(q, Str("target label '%s' not found"), requests[r].name);
            result = -1;
            break;
        }
        *requests[r].slot = LABEL_INDEX_BASE + found;
    }
    if (result == 0)
        mfree(q, labels);
    mfree(q, requests);
    return result;
}

// Compiles the whole tree in two passes. The first builds every template, starting with instrument
// 0, and fills the pools and name tables; then numbers are given, rates settled and errors
// counted. Only an orchestra without errors reaches the second pass, where each argument becomes
// an index. The split is needed because global indexes depend on the final number of constants.
void quarel_orc_compile(QUAREL *q, SyntaxTreeNode *tree)
{
    strsav_create(q);
    CompilerState *st = compiler_state(q);
    NameTablesGuard guard{q};
    clear_name_tables(q);
    st->nextGlobalScalar = st->nextGlobalStream = st->nextGlobalAudio = st->nextGlobalString = 0;
    st->strpool_cnt = 0;
    st->stringConstants = nullptr;
    q->maxOpcodeInstrumentNumber = -1;  // the new table holds no opcode bodies yet
    q->instrumentTemplates = static_cast<InstrumentTemplate **>(mcalloc(
        q, (static_cast<size_t>(q->maxInstrumentNumber) + 1) * sizeof(InstrumentTemplate *)));

    pool_string_constant(q, "\"\"");
    // Entered before any statement is read, so that an orchestra can use sr or ksmps as an input
    // without defining it, and argument_index finds these names among the globals although they
    // have no leading g.
    static const char *const reserved[] = {"sr",       "kr",  "ksmps", "nchnls", "nchnls_i",
                                           "0dbfs",    "$sr", "$kr",   "$ksmps"};
    for (const char *name : reserved)
        gblnamset(q, pooled(q, name));

    start_constant_pool(q);
    make_type_masks(st, q);

    // Compiled first, wherever its statements stand in the source, so globals set in the header
    // count as defined when the instruments are checked.
    InstrumentTemplate *ip0 = create_instrument0(q, tree);
    q->templateAnchor = static_cast<InstrumentTemplate *>(mcalloc(q, sizeof(InstrumentTemplate)));
    q->templateAnchor->nextTemplate = ip0;
    insert_instrtxt(q, ip0, 0);
    InstrumentTemplate *last = ip0;

    // The records by name, the first of each name as find_opcode_info gives
    // it: a search of the list for every body would cost bodies x opcodes.
    std::unordered_map<std::string_view, UserOpcodeInfo *> opcodeInfoByName;
    for (UserOpcodeInfo *u = q->opcodeInfo; u; u = u->next)
        if (u->name)
            opcodeInfoByName.emplace(u->name, u);

    for (SyntaxTreeNode *n = tree; n; n = n->next) {
        switch (n->type) {
        case INSTR_TOKEN: {
            reset_temporary_counters(q);
            InstrumentTemplate *ip = create_instrument(q, n);
            // Each template is linked into the chain once, however many numbers or names it has.
            // The second pass follows this chain and not the number table, so a shared body is not
            // indexed twice.
            last = last->nextTemplate = ip;
            SyntaxTreeNode *id = n->left;
            if (!id)
                break;
            if (id->type == INTEGER_TOKEN) {
                enter_instrument(q, ip, id);
            } else if (id->type == T_INSTLIST) {
                // A list node holds an element on the left and the rest on the right, where the
                // last element may be a bare leaf. For "instr 1, 2, lead" the same template is
                // entered under 1 and 2 and registered by name as lead.
                for (SyntaxTreeNode *l = id; l;) {
                    SyntaxTreeNode *el = l->type == T_INSTLIST ? l->left : l;
                    if (el->type == INTEGER_TOKEN)
                        enter_instrument(q, ip, el);
                    else if (el->type == T_IDENT)
                        register_named_instrument(q, ip, el);
                    else
                        break;
                    l = l->type == T_INSTLIST ? l->right : nullptr;
                }
            }
            break;
        }
        case UDO_TOKEN: {
            reset_temporary_counters(q);
            const char *name = text_of(n->left);
            UserOpcodeInfo *u = nullptr;
            if (name && !q->opcodeInfo) {
                u = find_opcode_info(q, name);  // reports the empty list
            } else if (name) {
                auto found = opcodeInfoByName.find(name);
                u = found == opcodeInfoByName.end() ? nullptr : found->second;
            }
            // Cleared however the body's compile ends.
            struct Current {
                CompilerState *st;
                ~Current() { st->currentOpcode = nullptr; }
            } current{st};
            // Set before the body is compiled, as create_opcode uses it to check xin and xout
            // against the declared types; it is null for ordinary instruments.
            st->currentOpcode = u;
            InstrumentTemplate *ip = create_instrument(q, n);
            last = last->nextTemplate = ip;
            if (u) {
                u->bodyTemplate = ip;
                ip->templateName = pooled(q, name);
                ip->userOpcode = u;
            } else {
                quarelMessage(q, "ERROR: Could not find OPCODINFO for opname: %s\n",
                              name ? name : "");
            }
            break;
        }
        case T_OPCODE0:
        case T_OPCODE:
        case '=':
        case T_INIT:
        case LABEL_TOKEN:
        case GOTO_TOKEN:
        case KGOTO_TOKEN:
        case IGOTO_TOKEN:
        case 0:
            break;  // header statements: already in instrument 0
        default:
            quarelMessage(q, "Unknown TREE node of type %d found in root.\n", n->type);
            break;
        }
    }

    // The order matters: bodies are numbered above the instruments, so the named instruments must
    // have their numbers first, and check_header runs while the statements are still looked at by
    // opcode index alone.
    named_instr_assign_numbers(q);
    number_opcode_bodies(q);
    settle_rates(q);
    check_header(q, ip0);

    if (q->syntaxErrorCount) {
        print_opcodedir_warning(q);
        quarelDie(q, Str("%d syntax errors in orchestra.  compilation invalid\n"),
                  q->syntaxErrorCount);
        return;
    }
    if (debug_on(q))
        print_pools(q, st);
    global_layout(q, st);
    // The globals follow the constants in one pool, and vectors and streams
    // among them hold pointers: they must start on an even word.
    if (st->poolcount & 1)
        q->constantPool[new_constant_slot(q, st)] = 0.0f;

    // Counts one word for the length and one for each name of every non-empty list. A statement
    // with one output and three inputs takes 2 + 4 = 6 words. Empty lists take none, as they share
    // a single one.
    long words = 0;
    for (InstrumentTemplate *ip = ip0; ip; ip = ip->nextTemplate)
        for (OpcodeStatement *s = ip->firstStatement; s && !closing(s); s = s->nextStatement) {
            if (s->text.inputNames && s->text.inputNames->count > 0)
                words += s->text.inputNames->count + 1;
            if (s->text.outputNames && s->text.outputNames->count > 0)
                words += s->text.outputNames->count + 1;
        }
    st->argIndexSpaceSize = static_cast<int>(4 * words + 4);
    q->argumentIndexSpace = static_cast<int *>(
        mcalloc(q, sizeof(int) * (static_cast<size_t>(words) + 1)));
    // The first word stays 0 and is read as a list with a count of 0. All statements without
    // inputs or outputs point to it, so it must never be written; the real lists start one word
    // later.
    st->emptyIndexList = reinterpret_cast<ArgumentIndexList *>(q->argumentIndexSpace);
    st->nextArgIndex = q->argumentIndexSpace + 1;
    st->argIndexLimit = st->nextArgIndex + words;

    for (InstrumentTemplate *ip = ip0; ip; ip = ip->nextTemplate)
        if (assign_argument_indexes(q, ip) != 0)
            return;
    if (debug_on(q)) {
        quarelMessage(q, "argoff array:\n");
        for (int *p = q->argumentIndexSpace; p == q->argumentIndexSpace || p < st->nextArgIndex;
             p++)
            quarelMessage(q, "\t%d", *p);
        quarelMessage(q, "\n");
    }
    // Both passes must agree on the length of the lists. A difference means some indexes were
    // written outside their place or left out, so the compile ends here.
    if (st->nextArgIndex != st->argIndexLimit) {
        quarelDie(q, "%s", Str("inconsistent argoff sumcount"));
        return;
    }
    // Taken after the second pass and including the padding constant, so the globals are found at
    // the position argument_index assumed for them.
    q->poolConstantCount = st->poolcount;
    q->poolFixedSize = st->globalFixedSize;
    q->poolAudioCount = st->nextGlobalAudio;
    q->poolStringCount = st->nextGlobalString;
    end_constant_pool(q);
}

// Adds a template at the end of the chain, creating the anchor if no orchestra has been compiled.
// The link of the added template is cleared, so only one is appended per call. It gets no number
// and no argument indexes here.
extern "C" QL_API void append_instrument(QUAREL *q, InstrumentTemplate *ip)
{
    if (!q->templateAnchor)
        q->templateAnchor =
            static_cast<InstrumentTemplate *>(mcalloc(q, sizeof(InstrumentTemplate)));
    InstrumentTemplate *t = q->templateAnchor;
    while (t->nextTemplate)
        t = t->nextTemplate;
    t->nextTemplate = ip;
    ip->nextTemplate = nullptr;
}
