// User-defined opcode declarations: a declaration line becomes a registry
// row copied from ".userOpcode", with type strings, counts and index lists
// made from the declared type letters.
#include "engine/compiler/udo.h"
#include "engine/compiler/lexer.h"
#include "engine/compiler/symtab.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"

#include <cstring>

namespace {

constexpr int kMaxUdoArgs = 256;

// The data block of a call: the fixed fields of the call record, the
// pointer of the optional local-ksmps argument, then one pointer per
// declared argument.
struct UdoCallFixedPart {
    OpcodeInstanceHeader header;
    void *bodyInstance;
    void *callerInstance;
    void *ioBuffers;
    int localKsmps;
    int ksmpsScale;
    MYFLT localRates[4];
    MYFLT *localKsmpsArgument;
};
constexpr int kUdoBaseSize = static_cast<int>(sizeof(UdoCallFixedPart));
constexpr int kUdoArgSize = static_cast<int>(sizeof(MYFLT *));

// The six index lists, in their order.
enum ListKind { kListI, kListS, kListA, kListK, kListF, kListT, kListCount };

struct Letter {
    char rowLetter;     // 0: not allowed here
    bool perf;          // counted in the perf counts (a, k, f, t)
    unsigned lists;     // bit per ListKind
};

Letter classify(char c, bool input)
{
    switch (c) {
    case 'i': return {'i', false, 1u << kListI};
    case 'j': case 'o': case 'p':
        return input ? Letter{c, false, 1u << kListI} : Letter{0, false, 0};
    case 'K': return {'k', true, (1u << kListI) | (1u << kListK)};
    case 'k': return {'k', true, 1u << kListK};
    case 'O': case 'P': case 'V':
        return input ? Letter{c, true, 1u << kListK} : Letter{0, false, 0};
    case 'S': return {'S', false, 1u << kListS};
    case 'a': return {'a', true, 1u << kListA};
    case 'f': return {'f', true, 1u << kListF};
    case 't': return {'t', true, 1u << kListT};
    default: return {0, false, 0};
    }
}

const char *declared(const char *text)
{
    return std::strcmp(text, "0") == 0 ? "" : text;
}

struct TypeCount {
    int count = 0;
    int perf = 0;
    int invalid = 0;
};

// Walks one declared list, reporting every invalid letter; writes the row
// letters to `out` when given. More than 256 arguments abandon the compile.
TypeCount scan_types(QUAREL *q, const char *opname, const char *text, bool input, char *out)
{
    TypeCount n;
    for (const char *p = declared(text); *p; p++) {
        if (!input && n.count >= kMaxUdoArgs) {
            synterr(q, Str("too many output args for opcode %s"), opname);
            quarelLongJmp(q, 1);
            n.invalid++;
            return n;
        }
        Letter l = classify(*p, input);
        if (!l.rowLetter) {
            synterr(q, input ? Str("invalid input type for opcode %s")
                             : Str("invalid output type for opcode %s"),
                    opname);
            n.invalid++;
            continue;
        }
        if (out)
            *out++ = l.rowLetter;
        n.count++;
        if (l.perf)
            n.perf++;
        if (input && n.count > kMaxUdoArgs) {
            synterr(q, Str("too many input args for opcode %s"), opname);
            quarelLongJmp(q, 1);
            n.invalid++;
            return n;
        }
    }
    return n;
}

// Positions of the declared letters by list; each list ended by -1.
int16_t *fill_index_lists(const char *text, bool input, int16_t *out)
{
    const char *t = declared(text);
    for (int kind = 0; kind < kListCount; kind++) {
        for (int pos = 0; t[pos]; pos++)
            if (classify(t[pos], input).lists & (1u << kind))
                *out++ = static_cast<int16_t>(pos);
        *out++ = -1;
    }
    return out;
}

// Room for the six lists of one declared text: a "K" stands in two.
size_t list_entries(const char *text, bool input)
{
    size_t n = kListCount;
    for (const char *p = declared(text); *p; p++)
        for (unsigned lists = classify(*p, input).lists; lists; lists &= lists - 1)
            n++;
    return n;
}

int declaration_failed(QUAREL *q, int code)
{
    compiler_state(q)->udoDeclarationErrors++;
    return code;
}

}  // namespace

int parse_udo_argument_types(QUAREL *q, OpcodeEntry *row)
{
    UserOpcodeInfo *u = row->userOpcodeInfo;
    int size = kUdoBaseSize;

    char *ins = const_cast<char *>(row->inputTypes);
    TypeCount in = scan_types(q, u->name, u->inputTypes, true, ins);
    ins[in.count] = 'o';  // the optional local ksmps every call takes
    ins[in.count + 1] = '\0';
    u->inputCount = static_cast<int16_t>(in.count);
    u->perfInputCount = static_cast<int16_t>(in.perf);
    size += kUdoArgSize * in.count;

    char *outs = const_cast<char *>(row->outputTypes);
    TypeCount out = scan_types(q, u->name, u->outputTypes, false, outs);
    outs[out.count] = '\0';
    u->outputCount = static_cast<int16_t>(out.count);
    u->perfOutputCount = static_cast<int16_t>(out.perf);
    size += kUdoArgSize * out.count;
    row->dataSize = static_cast<uint16_t>((size + 15) & ~15);

    size_t words = list_entries(u->inputTypes, true) + list_entries(u->outputTypes, false);
    auto *lists = static_cast<int16_t *>(mmalloc(q, words * sizeof(int16_t)));
    u->inputIndexLists = lists;
    u->outputIndexLists = fill_index_lists(u->inputTypes, true, lists);
    fill_index_lists(u->outputTypes, false, u->outputIndexLists);
    return in.invalid + out.invalid;
}

int add_udo_definition(QUAREL *q, char *name, char *outtypes, char *intypes)
{
    if (!check_instr_name(name)) {
        synterr(q, "%s", Str("invalid name for opcode"));
        return declaration_failed(q, -1);
    }
    int existing = find_opcode(q, name);
    if (existing != 0 && (existing < 7 || std::strcmp(name, "subinstr") == 0)) {
        synterr(q, Str("cannot redefine %s"), name);
        return declaration_failed(q, -2);
    }
    // The letters are checked before anything is registered: a broken
    // declaration must not take the place of the opcode of that name.
    int invalid = scan_types(q, name, intypes, true, nullptr).invalid;
    invalid += scan_types(q, name, outtypes, false, nullptr).invalid;
    if (invalid)
        return declaration_failed(q, -3);

    int model = find_opcode(q, ".userOpcode");
    if (model == 0) {
        synterr(q, Str("cannot define opcode %s: the opcode table has no entry .userOpcode"),
                name);
        return declaration_failed(q, -3);
    }
    if (existing != 0)
        quarelMessage(q, Str("WARNING: redefined opcode: %s\n"), name);

    OpcodeEntry row = q->opcodeEntries[model];
    row.name = copy_text(q, name);
    if (quarelAppendOpcodes(q, &row, 1) != QUAREL_SUCCESS)
        return declaration_failed(q, -3);

    auto *u = static_cast<UserOpcodeInfo *>(mcalloc(q, sizeof(UserOpcodeInfo)));
    u->name = copy_text(q, name);
    u->inputTypes = intypes;
    u->outputTypes = outtypes;
    u->next = q->opcodeInfo;
    q->opcodeInfo = u;

    int index = existing ? existing : static_cast<int>(q->opcodeEntriesEnd - q->opcodeEntries) - 1;
    OpcodeEntry *e = &q->opcodeEntries[index];
    e->userOpcodeInfo = u;
    size_t outLength = std::strlen(declared(outtypes));
    auto *types = static_cast<char *>(
        mmalloc(q, std::strlen(outtypes) + std::strlen(intypes) + 3));
    e->outputTypes = types;
    e->inputTypes = types + outLength + 1;
    parse_udo_argument_types(q, e);

    if (symbolTable)
        add_token(q, name, std::strcmp(outtypes, "0") == 0 ? T_OPCODE0 : T_OPCODE);
    return 0;
}
