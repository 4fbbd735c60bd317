// Symbol table of the orchestra lexer and the constructors of its tokens.
#include "engine/compiler/symtab.h"
#include "engine/core/registry.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/names.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps a hash table of opcode and operator names and builds the tokens the lexer hands on.
// init_symbtab fills the table from the registry and then from the function-style operators,
// through add_token, which holds one entry per name and retypes it when the kinds differ.
// lookup_token answers with a new token copied from the entry, or types an unknown name by its
// spelling, and the engine's declaration state can override both. This global points at the chain
// heads, and growth replaces it, so don't hold its value across an add_token call.
SyntaxToken **symbolTable = nullptr;

namespace {

// An empty text passes, since no character fails the test.
bool all_of(const char *text, const char *allowed)
{
    for (; *text; text++)
        if (!std::strchr(allowed, *text))
            return false;
    return true;
}

// A new variable name is typed by its first letters.
int variable_kind(const char *name)
{
    // Only the first letter counts, or the first two after "g": "kick" is T_IDENT_K, "gain" is
    // T_IDENT_GA. A lone "g" reads its terminator as the second letter and falls to T_IDENT.
    switch (name[0]) {
    case 'a': return T_IDENT_A;
    case 'f': return T_IDENT_F;
    case 'i': return T_IDENT_I;
    case 'k': return T_IDENT_K;
    case 'p': return T_IDENT_P;
    case 'S': return T_IDENT_S;
    case 't': return T_IDENT_T;
    case 'w': return T_IDENT_W;
    case 'g':
        switch (name[1]) {
        case 'a': return T_IDENT_GA;
        case 'f': return T_IDENT_GF;
        case 'i': return T_IDENT_GI;
        case 'k': return T_IDENT_GK;
        case 'S': return T_IDENT_GS;
        case 't': return T_IDENT_GT;
        case 'w': return T_IDENT_GW;
        default: return T_IDENT;
        }
    default: return T_IDENT;
    }
}

struct FunctionName {
    const char *name;
    // Entered as kTableRead in the token's value, which lookup_token copies into the tokens it
    // returns.
    bool readsTables;
};

// Function-style operators, in the order they are entered.
const FunctionName kFunctions[] = {
    {"int", false},      {"frac", false},      {"round", false},    {"floor", false},
    {"ceil", false},     {"rnd", false},       {"birnd", false},    {"abs", false},
    {"exp", false},      {"log", false},       {"sqrt", false},     {"sin", false},
    {"cos", false},      {"tan", false},       {"sininv", false},   {"cosinv", false},
    {"taninv", false},   {"log10", false},     {"log2", false},     {"sinh", false},
    {"cosh", false},     {"tanh", false},      {"ampdb", false},    {"ampdbfs", false},
    {"dbamp", false},    {"dbfsamp", false},   {"ftcps", true},     {"ftlen", true},
    {"ftsr", true},      {"ftlptim", true},    {"ftchnls", true},   {"i", false},
    {"k", false},        {"cpsoct", false},    {"octpch", false},   {"cpspch", false},
    {"pchoct", false},   {"octcps", false},    {"nsamp", true},     {"powoftwo", false},
    {"logbtwo", false},  {"a", false},         {"tb0", true},       {"tb1", true},
    {"tb2", true},       {"tb3", true},        {"tb4", true},       {"tb5", true},
    {"tb6", true},       {"tb7", true},        {"tb8", true},       {"tb9", true},
    {"tb10", true},      {"tb11", true},       {"tb12", true},      {"tb13", true},
    {"tb14", true},      {"tb15", true},       {"urd", true},       {"not", false},
    {"cent", false},     {"octave", false},    {"semitone", false}, {"cpsmidinn", false},
    {"octmidinn", false}, {"pchmidinn", false}, {"db", false},      {"p", false},
    {"qinf", false},     {"qnan", false},      {"##error", false},
};

// What symbolTable points at: the heads of `size` chains. Past the first
// size the chains double whenever the tokens outnumber them twice over, so
// a look-up stays short with any number of opcodes.
using SymbolChains = quarel::ChainHeads<SyntaxToken *>;

SymbolChains *chains() { return SymbolChains::of(symbolTable); }

SymbolChains *new_chains(QUAREL *q, unsigned size) { return SymbolChains::create(q, size); }

// The size is a parameter because grow_chains must place tokens by the new size before the new
// chains are installed.
unsigned chain_of(const char *name, unsigned size)
{
    return quarel::chain_index(name, size, static_cast<unsigned>(kSymbolTableSize), symbol_hash);
}

// On failure the table keeps its chains.
void grow_chains(QUAREL *q)
{
    SymbolChains *old = chains();
    unsigned size = 8192;
    // At least doubles the old size: 5000 chains become 16384, and 8192 also become 16384.
    while (size < 2 * old->size)
        size *= 2;
    SymbolChains *c = new_chains(q, size);
    if (!c)
        return;
    for (unsigned i = 0; i < old->size; i++)
        for (SyntaxToken *t = old->heads[i]; t;) {
            // Saved first, because relinking overwrites t->next. The tokens are moved, not copied,
            // so pointers to them survive growth.
            SyntaxToken *next = t->next;
            unsigned h = chain_of(t->lexeme, size);
            t->next = c->heads[h];
            c->heads[h] = t;
            t = next;
        }
    c->count = old->count;
    // The old count is read before this and the old block released after it, so symbolTable never
    // points at freed chains.
    symbolTable = c->heads;
    mfree(q, old);
}

}  // namespace

unsigned int symbol_hash(const char *name)
{
    uint32_t h = 0;
    // Each character shifts the hash by four bits, the top bits falling off: "ab" gives 97, then
    // 1552 ^ 98 = 1650, before the modulo. The signed char cast makes bytes above 127 hash alike
    // whether plain char is signed or not.
    for (const char *s = name; *s; s++)
        h = (h << 4) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
    return h % kSymbolTableSize;
}

SyntaxToken *new_token(QUAREL *q, int kind)
{
    auto *t = static_cast<SyntaxToken *>(mcalloc(q, sizeof(SyntaxToken)));
    t->type = kind;
    return t;
}

SyntaxToken *make_token(QUAREL *q, const char *text)
{
    SyntaxToken *t = new_token(q, STRING_TOKEN);
    t->lexeme = copy_text(q, text);
    return t;
}

SyntaxToken *make_string(QUAREL *q, const char *text)
{
    return make_token(q, text);
}

SyntaxToken *make_label(QUAREL *q, const char *text)
{
    SyntaxToken *t = new_token(q, LABEL_TOKEN);
    size_t n = std::strlen(text);
    // Drops the last character, so "loop:" becomes "loop". The test keeps n - 1 from wrapping
    // round on an empty text.
    t->lexeme = copy_text(q, text, n > 0 ? n - 1 : 0);
    return t;
}

SyntaxToken *make_int(QUAREL *q, const char *text)
{
    SyntaxToken *t = new_token(q, INTEGER_TOKEN);
    t->lexeme = copy_text(q, text);
    t->value = std::atoi(text);
    return t;
}

SyntaxToken *make_num(QUAREL *q, const char *text)
{
    SyntaxToken *t = new_token(q, NUMBER_TOKEN);
    t->lexeme = copy_text(q, text);
    t->fvalue = std::strtod(text, nullptr);
    return t;
}

SyntaxToken *do_at(QUAREL *q, int plusOne, void *scanner)
{
    const char *s = quarel_orcget_text(scanner);
    // atoi would stop at an "@" and return 0.
    while (*s == '@')
        s++;
    int n = std::atoi(s);
    int p = 1;
    // Finds the smallest power of two above n - plusOne, then plusOne is added. With plusOne 0, 5
    // gives 8 and 8 gives 16; with plusOne 1, 8 gives 8 + 1 = 9. The bound ends the doubling at
    // 67108864, before p could overflow.
    while (p <= n - plusOne && p <= 67108863)
        p *= 2;
    char text[16];
    std::snprintf(text, sizeof text, "%d", p + plusOne);
    SyntaxToken *t = new_token(q, INTEGER_TOKEN);
    t->lexeme = copy_text(q, text);
    t->value = p + plusOne;
    return t;
}

int get_opcode_type(const OpcodeEntry *entry)
{
    // Null and empty output types count alike as no outputs.
    return entry->outputTypes && entry->outputTypes[0] ? T_OPCODE : T_OPCODE0;
}

int isUDOAnsList(const char *text)
{
    // Ordinary short names such as "kS" pass too, so lookup_token asks only while
    // udoDeclarationState is 0.
    return all_of(text, "aikftSK0") ? 1 : 0;
}

int isUDOArgList(const char *text)
{
    return all_of(text, "aijkftKOPVopS0") ? 1 : 0;
}

SyntaxToken *add_token(QUAREL *q, const char *name, int kind)
{
    unsigned h = chain_of(name, chains()->size);
    for (SyntaxToken *t = symbolTable[h]; t; t = t->next) {
        if (std::strcmp(t->lexeme, name) != 0)
            continue;
        if (t->type != kind) {
            // Operators silently take over opcode names that have outputs.
            if (!(kind == T_FUNCTION && t->type == T_OPCODE))
                quarelWarning(q, Str("Type confusion for %s (%d,%d), replacing\n"), name, kind,
                              t->type);
            // Retyped in place, so the entry keeps its chain position and its value.
            t->type = kind;
        }
        return t;
    }
    SyntaxToken *t = new_token(q, T_IDENT);
    t->lexeme = copy_text(q, name);
    t->type = kind;
    t->next = symbolTable[h];
    symbolTable[h] = t;
    // With 100 chains, the 201st token triggers growth. t stays valid because growth only relinks
    // it.
    if (++chains()->count > 2 * chains()->size)
        grow_chains(q);
    return t;
}

SyntaxToken *add_token_with_value(QUAREL *q, const char *name, int kind, int value)
{
    SyntaxToken *t = add_token(q, name, kind);
    t->value = value;
    return t;
}

void init_symbtab(QUAREL *q)
{
    SymbolChains *c = new_chains(q, kSymbolTableSize);
    symbolTable = c ? c->heads : nullptr;
    if (!symbolTable)
        return;
    OpcodeEntry *first = q->opcodeEntries;
    OpcodeEntry *end = first ? q->opcodeEntriesEnd : nullptr;
    for (OpcodeEntry *e = first; e && e < end; e++) {
        if (!e->name)
            continue;
        // Rows with a larger dataSize are not entered by their own output types; their kind comes
        // from the variants below.
        if (e->dataSize <= quarel::kLastRealSize) {
            add_token(q, e->name, get_opcode_type(e));
            continue;
        }
        // A polymorphic name takes the kind of its dotted variants.
        size_t n = std::strlen(e->name);
        // "foo" matches "foo.a" but not "foobar", as the character after the prefix must be a dot.
        // With several variants the last one's kind stands; with none, this row enters nothing.
        for (OpcodeEntry *v = first; v < end; v++)
            if (v != e && v->name && std::strncmp(v->name, e->name, n) == 0 && v->name[n] == '.')
                add_token(q, e->name, get_opcode_type(v));
    }
    // Entered after the opcodes, so that an operator sharing an opcode's name ends up as
    // T_FUNCTION.
    for (const FunctionName &f : kFunctions) {
        if (f.readsTables)
            add_token_with_value(q, f.name, T_FUNCTION, quarel::kTableRead);
        else
            add_token(q, f.name, T_FUNCTION);
    }
}

SyntaxToken *lookup_token(QUAREL *q, const char *name)
{
    // Tested before the table, because "a", "i" and "k" are also operator names: in state 0, "k"
    // must come back as an output type list, not as T_FUNCTION.
    if (q->udoDeclarationState == 0 && isUDOAnsList(name)) {
        SyntaxToken *t = new_token(q, UDO_ANS_TOKEN);
        t->lexeme = copy_text(q, name);
        return t;
    }
    if (q->udoDeclarationState == 1 && isUDOArgList(name)) {
        SyntaxToken *t = new_token(q, UDO_ARGS_TOKEN);
        t->lexeme = copy_text(q, name);
        return t;
    }
    if (symbolTable) {
        for (SyntaxToken *e = symbolTable[chain_of(name, chains()->size)]; e; e = e->next) {
            if (std::strcmp(e->lexeme, name) != 0)
                continue;
            // A copy, so a caller may change or link its token without disturbing the table's
            // chain.
            SyntaxToken *t = new_token(q, e->type);
            t->lexeme = copy_text(q, name);
            t->value = e->value;
            t->fvalue = e->fvalue;
            return t;
        }
    }
    SyntaxToken *t = new_token(q, T_IDENT);
    t->lexeme = copy_text(q, name);
    // Unknown names are typed but not entered in the table. In state -2 or within an instrument
    // header the name stays T_IDENT, so "kick" is not taken for a k variable there.
    if (q->udoDeclarationState != -2 && q->instrumentHeaderFlag != 1)
        t->type = variable_kind(name);
    return t;
}
