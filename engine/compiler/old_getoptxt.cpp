// Statement reader of the first translator: turns split lines into
// statements, with instrument 0, labels, expression calls, polymorphic
// variants, assignments, optional defaults and the argument and block checks.
#include "engine/compiler/compile_orc.h"
#include "engine/compiler/old_parser.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Bits tested against the entries of the type mask tables, so they must agree with what
// fill_type_masks stores there.
enum : int {
    kBitA = 0x1, kBitK = 0x2, kBitI = 0x4, kBitP = 0x8, kBitC = 0x10, kBitW = 0x80,
    kBitF = 0x100,
};

char *pooled(QUAREL *q, const char *s) { return strsav_string(q, s); }

// The cast keeps the index within 0..255, the size of the tables; a plain char with the high bit
// set could index below the table.
int mask(const int *table, char c) { return table[static_cast<unsigned char>(c)]; }

// Gives the wording for an error message. For a letter without a word of its own the result points
// into the caller's two-character buffer, so it lives only as long as that buffer.
const char *type_name(char t, char *letter)
{
    switch (t) {
    case '?': return "?";
    case 'B':
    case 'b': return "boolean";
    case 'S': return "string";
    case 'c':
    case 'r': return "const";
    default:
        letter[0] = t;
        letter[1] = '\0';
        return letter;
    }
}

// The working argument list of one statement grows as needed.
void reserve_args(QUAREL *q, OrchestraReaderState *r, int n)
{
    if (n <= r->workArgCapacity)
        return;
    // Grows with 64 entries to spare: a request for 10 on an empty list makes room for 74. The
    // block may move, so a pointer into workArgs taken earlier must be read again after this call.
    int cap = n + 64;
    r->workArgs = static_cast<char **>(
        mrealloc(q, r->workArgs, sizeof(char *) * static_cast<size_t>(cap)));
    r->workArgCapacity = cap;
}

// A count of zero or less yields the shared empty list, which must therefore not be changed or
// freed by whoever holds it. Otherwise the names sit directly behind the header in one allocation.
ArgumentNameList *make_list(QUAREL *q, OrchestraReaderState *r, char *const *names, int n)
{
    if (n <= 0)
        return r->emptyArgumentList;
    auto *l = static_cast<ArgumentNameList *>(
        mmalloc(q, sizeof(ArgumentNameList) + sizeof(char *) * static_cast<size_t>(n)));
    l->count = n;
    for (int i = 0; i < n; i++)
        l->names[i] = pooled(q, names[i]);
    return l;
}

// Fills the reader's single StatementText, so each new statement overwrites the one handed out
// before. Clearing it matters because argument_checks only ORs bits into the audio and string
// masks.
StatementText *plain_statement(QUAREL *q, OrchestraReaderState *r, int index, const char *name)
{
    StatementText *tp = &r->statementText;
    std::memset(tp, 0, sizeof *tp);
    tp->lineNumber = r->currentLine;
    tp->opcodeIndex = index;
    tp->opcodeName = pooled(q, name);
    tp->inputNames = r->emptyArgumentList;
    tp->outputNames = r->emptyArgumentList;
    return tp;
}

unsigned label_hash(const char *s) { return quarel::text_hash(s); }

// The index slot of `name`, or the empty slot it would take. The index
// finds a label among thousands without a walk of the table.
int *label_slot(OrchestraReaderState *r, const char *name)
{
    // The mask works as a modulus only while labelIndexSize is a power of two; it starts at 256
    // and only doubles.
    unsigned mask = static_cast<unsigned>(r->labelIndexSize) - 1;
    unsigned i = label_hash(name) & mask;
    // Linear probing. A slot holds the table position plus one, so 0 can mean empty. The walk ends
    // because add_label keeps the index at most half full, which guarantees an empty slot.
    while (r->labelIndex[i] != 0 && std::strcmp(r->labelTable[r->labelIndex[i] - 1].name, name) != 0)
        i = (i + 1) & mask;
    return &r->labelIndex[i];
}

// Replaces the index with an empty one of the given size and enters all labels again. The size
// must be stored before the loop, since label_slot derives its mask from it.
void rebuild_label_index(QUAREL *q, OrchestraReaderState *r, int size)
{
    mfree(q, r->labelIndex);
    r->labelIndex = static_cast<int *>(mcalloc(q, sizeof(int) * static_cast<size_t>(size)));
    r->labelIndexSize = size;
    for (int i = 0; i < r->labelTableCount; i++)
        *label_slot(r, r->labelTable[i].name) = i + 1;
}

LabelEntry *find_label(QUAREL *q, OrchestraReaderState *r, const char *name)
{
    // The index is made on first use, and again after clear_labels has dropped a large one.
    if (!r->labelIndex)
        rebuild_label_index(q, r, 256);
    int entry = *label_slot(r, name);
    // This points into labelTable, which add_label may move, so it must not be kept across an
    // insertion.
    return entry ? &r->labelTable[entry - 1] : nullptr;
}

// Expects that find_label has just run and found nothing: that call creates the index, and without
// one the doubling below would start from size 0. A name already present would get a second entry.
void add_label(QUAREL *q, OrchestraReaderState *r, const char *name, int line)
{
    if (r->labelTableCount >= r->labelTableCapacity) {
        // The capacity grows by at least 100 and otherwise doubles: 0, 100, 200, 400.
        r->labelTableCapacity += r->labelTableCapacity > 100 ? r->labelTableCapacity : 100;
        r->labelTable = static_cast<LabelEntry *>(mrealloc(
            q, r->labelTable, sizeof(LabelEntry) * static_cast<size_t>(r->labelTableCapacity)));
    }
    r->labelTable[r->labelTableCount++] = {line, pooled(q, name)};
    // The count already includes the new label, so a rebuild enters it too. With 256 slots the
    // 128th label still fits, as 256 is not above 256; the 129th gives 258 and moves to 512 slots.
    if (r->labelTableCount * 2 > r->labelIndexSize)
        rebuild_label_index(q, r, r->labelIndexSize * 2);
    else
        *label_slot(r, name) = r->labelTableCount;
}

void label_defined(QUAREL *q, OrchestraReaderState *r, const char *name)
{
    if (LabelEntry *e = find_label(q, r, name)) {
        if (e->line == 0)
            old_synterr(q, "%s", Str("duplicate label"));
        e->line = 0;
        return;
    }
    add_label(q, r, name, 0);
}

// Only an unknown name is added, so the line kept is that of the first request, and a label
// already defined stays at 0.
void label_requested(QUAREL *q, OrchestraReaderState *r, const char *name)
{
    if (!find_label(q, r, name))
        add_label(q, r, name, r->currentLine);
}

// Runs when a block ends, because a label may be used before it is defined. Entries whose line is
// still nonzero were requested but not defined.
void check_labels(QUAREL *q, OrchestraReaderState *r)
{
    for (int i = 0; i < r->labelTableCount; i++) {
        const LabelEntry &e = r->labelTable[i];
        if (e.line == 0)
            continue;
        quarelMessage(q, Str("error line %d.  unknown label:\n"), e.line);
        // The stored text runs on past this line, so the precision stops the output at the
        // newline.
        if (const char *p = orchestra_line(r, e.line))
            quarelMessage(q, "%.*s\n", static_cast<int>(std::strcspn(p, "\n")), p);
        q->syntaxErrorCount++;
    }
}

const OpcodeEntry *entry_of(QUAREL *q, int index) { return &q->opcodeEntries[index]; }

// Letters required of a user-defined opcode's xin outputs or xout inputs.
std::string_view udo_letters(const char *declared) { return std::strcmp(declared, "0") == 0 ? "" : declared; }

// Checks one statement against the letters of its opcode, fills in omitted optional inputs and
// sets the type masks. On entry workArgs must hold the nOut outputs followed by the nIn inputs.
// Faults are reported and checking goes on, so one statement can give several messages.
void argument_checks(QUAREL *q, OrchestraReaderState *r, StatementText *tp, int nOut, int nIn)
{
    char **outs = r->workArgs;
    char **ins = r->workArgs + nOut;
    // Taken before xin or xout may switch the statement to a wider variant, so the name tests and
    // letters below stay those of the opcode first found.
    const OpcodeEntry *e = entry_of(q, tp->opcodeIndex);
    if (!r->instrumentOpen)
        old_synterr(q, "%s", Str("misplaced opcode"));

    // input letters
    std::string R = e->inputTypes ? e->inputTypes : "";
    if (std::strcmp(e->name, "xout") == 0) {
        if (!r->opcodeOpen) {
            old_synterr(q, "%s", Str("xout is allowed only in user defined opcodes"));
        } else if (r->opcodeFlags & 2) {
            old_synterr(q, "%s", Str("multiple uses of xout in the same opcode definition"));
        } else if (UserOpcodeInfo *u = q->opcodeInfo) {
            // Bit 2 marks that this definition has had its xout. The letters checked come from the
            // enclosing opcode's declared outputs, not from the table entry.
            r->opcodeFlags |= 2;
            if (u->outputCount > 16) {
                // Chosen by count: 17 to 64 values take .xout64, more take .xout256. If the lookup
                // fails the plain opcode stays in place.
                const char *n = u->outputCount <= 64 ? ".xout64" : ".xout256";
                if (lookup_opcode_name(q, n)) {
                    tp->opcodeIndex = r->foundOpcodeIndex;
                    tp->opcodeName = pooled(q, n);
                    quarelDebugMsg(q, "modified opcod: %s", n);
                }
            }
            R.clear();
            // Declared letters become ones for checking arguments: K becomes k, and letters
            // outside the accepted set count as i, so "aKo" turns into "aki".
            for (char c : udo_letters(u->outputTypes))
                R += c == 'K' ? 'k' : std::strchr("afikS", c) ? c : 'i';
        }
    }
    int req = static_cast<int>(R.size());
    char last = req ? R[static_cast<size_t>(req) - 1] : '\0';
    // Surplus inputs are accepted only when the last letter is a repeating one. For n the total
    // number of inputs must also be odd.
    if (nIn > req) {
        if (last == 'n') {
            if (nIn % 2 == 0)
                old_synterr(q, "%s", Str("missing or extra arg"));
        } else if (!last || !std::strchr("nmzyZMN", last)) {
            old_synterr(q, "%s", Str("too many input args"));
        }
    } else if (nIn < req) {
        // Each omitted input is replaced by the default its letter stands for. With letters "iop"
        // and one argument given, o adds "0" and p adds "1", so nIn goes from 1 to 3.
        int n = nIn;
        for (int i = nIn; i < req; i++) {
            const char *fill = nullptr;
            switch (R[static_cast<size_t>(i)]) {
            // These letters may match no argument at all, so the required count drops and nothing
            // is filled in.
            case 'F': case 'M': case 'N': case 'm': req--; continue;
            case 'J': case 'j': fill = "-1"; break;
            case 'O': case 'o': fill = "0"; break;
            case 'P': case 'p': fill = "1"; break;
            case 'V': case 'v': fill = ".5"; break;
            case 'h': fill = "127"; break;
            case 'q': fill = "10"; break;
            default: break;
            }
            if (!fill) {
                old_synterr(q, "%s", Str("insufficient required arguments"));
                break;
            }
            // Room must be made before the write, and both pointers read again, because the list
            // may have moved.
            reserve_args(q, r, nOut + n + 1);
            outs = r->workArgs;
            ins = r->workArgs + nOut;
            ins[n++] = pooled(q, fill);
        }
        if (n != nIn) {
            nIn = n;
            // The list built by the caller has room only for the written arguments, so a new one
            // is made that includes the defaults.
            tp->inputNames = make_list(q, r, ins, nIn);
        }
    }

    char letter[2];
    for (int i = nIn - 1; i >= 0; i--) {
        const char *a = ins[i];
        // Inputs past the declared letters are checked against the last letter if it is one of
        // these repeating ones, otherwise as i.
        char qc = i < req ? R[static_cast<size_t>(i)]
                          : (last && std::strchr("MNZyz", last) ? last : 'i');
        // A label argument has no type. Its name is only noted, to be settled by check_labels at
        // the end of the block.
        if (qc == 'l') {
            quarelDebugMsg(q, "treqd = l");
            label_requested(q, r, a);
            continue;
        }
        char t = argtyp(q, a);
        int m = mask(r->typeMaskFound, t);
        // argtyp sets lgprevdef only for names; for numbers, p-fields and quoted strings it leaves
        // the value of an earlier call. Those are excluded here, and the flag must be read before
        // argtyp is called again.
        if (!(m & (kBitP | kBitC)) && !r->lgprevdef && a[0] != '"')
            old_synterr(q, Str("input arg '%s' used before defined \n"), a);
        quarelDebugMsg(q, "treqd %c, tfound %c", qc, t);
        // One bit per input position, so audio inputs at 0 and 2 give 5. Positions above 30 are
        // left out, which keeps the shift clear of the sign bit of an int.
        if (t == 'a' && i <= 30)
            tp->inputAudioMask |= 1 << i;
        if (t == 'S' && i <= 30)
            tp->inputStringMask |= 1 << i;
        // The mask tables settle the plain cases; the letters below need rules that depend on
        // position or on the output.
        if (mask(r->typeMaskIn, qc) & m)
            continue;
        bool ok = false;
        if (qc == 'I') {
            ok = true;
        } else if (qc == 'Z') {
            // Z alternates: even positions, counted from 0, take control or constant values and
            // odd positions take audio.
            ok = (i & 1) ? t == 'a' : std::strchr("kipcr", t) != nullptr;
        } else if (qc == 's' || qc == 'x') {
            const char *accepted = qc == 's' ? "ak" : "akipcr";
            ok = t && std::strchr(accepted, t) != nullptr;
            // An audio input for s or x is accepted only if the first output is of an a, w or f
            // type. A statement without outputs has no such limit.
            if (ok && t == 'a' && nOut > 0)
                ok = (mask(r->typeMaskFound, argtyp(q, outs[0])) & (kBitA | kBitW | kBitF)) != 0;
        }
        if (!ok) {
            int g = r->opcodeGroup + i;
            // savedGroups still has the text as written, while groups may by now hold the name of
            // an expression's result. Defaults lie past groupCount and are shown as they are.
            const char *shown = g < r->groupCount && r->savedGroups[g] ? r->savedGroups[g] : a;
            old_synterr(q, Str("input arg '%s' of type %s not allowed when expecting %c"), shown,
                    type_name(t, letter), qc);
        }
    }
    quarelDebugMsg(q, "xincod = %d", tp->inputAudioMask);

    // output letters
    std::string O = e->outputTypes ? e->outputTypes : "";
    if (std::strcmp(e->name, "xin") == 0) {
        if (!r->opcodeOpen) {
            old_synterr(q, "%s", Str("xin is allowed only in user defined opcodes"));
        } else if (r->opcodeFlags & 1) {
            // Bit 1 does for xin what bit 2 does for xout. The outputs of xin are the inputs
            // declared for the opcode, so its letters come from inputTypes.
            old_synterr(q, "%s", Str("multiple uses of xin in the same opcode definition"));
        } else if (UserOpcodeInfo *u = q->opcodeInfo) {
            r->opcodeFlags |= 1;
            if (u->inputCount > 16) {
                const char *n = u->inputCount <= 64 ? ".xin64" : ".xin256";
                if (lookup_opcode_name(q, n)) {
                    tp->opcodeIndex = r->foundOpcodeIndex;
                    tp->opcodeName = pooled(q, n);
                    quarelDebugMsg(q, "modified opcod: %s", n);
                }
            }
            O.clear();
            // K, O, P and V all arrive as k values, S, a and f stay themselves, and the rest
            // become i: "aPo" is checked as "aki".
            for (char c : udo_letters(u->inputTypes))
                O += std::strchr("KOPVk", c) ? 'k' : std::strchr("Saf", c) ? c : 'i';
        }
    }
    int oreq = static_cast<int>(O.size());
    int checked = nOut;
    if (nOut != oreq) {
        // Fewer outputs than letters are allowed when at least one is given and the first omitted
        // letter is an optional one. With "mmmm" and two outputs, the letter at index 2 is m, so
        // the statement passes.
        bool ok = nOut > 0 && nOut < oreq && std::strchr("mzIXNF", O[static_cast<size_t>(nOut)]);
        if (!ok) {
            old_synterr(q, "%s", Str("illegal no of output args"));
            // After the error, only outputs that have a letter are checked further.
            if (nOut > oreq)
                checked = oreq;
        }
    }
    for (int i = checked - 1; i >= 0; i--) {
        const char *a = outs[i];
        char qc = i < oreq ? O[static_cast<size_t>(i)] : 'i';
        char t = argtyp(q, a);
        if (t == 'a' && i <= 30)
            tp->outputAudioMask |= 1 << i;
        if (t == 'S' && i <= 30)
            tp->outputStringMask |= 1 << i;
        quarelDebugMsg(q, "treqd %c, tfound %c", qc, t);
        // Reads the lgprevdef that argtyp has just set for this output: types with the w bit may
        // be given a value only once.
        if ((mask(r->typeMaskFound, t) & kBitW) && r->lgprevdef == 1)
            old_synterr(q, Str("output name previously used, type '%c' must be uniquely defined"), t);
        if (!(mask(r->typeMaskOut, qc) & mask(r->typeMaskFound, t)))
            old_synterr(q, Str("output arg '%s' illegal type"), a);
    }
    // An audio routine writes a whole period to each "s" output.
    if (checked > 0 && audio_routine_runs(e, argtyp(q, outs[0])))
        for (int i = 0; i < checked && i < oreq; i++)
            if (O[static_cast<size_t>(i)] == 's' && argtyp(q, outs[i]) != 'a')
                old_synterr(q, Str("output arg '%s' illegal type"), outs[i]);
    if (nIn > 0)
        tp->firstInputType = e->inputTypes && e->inputTypes[0] == 'l' ? 'l' : argtyp(q, ins[0]);
    else
        tp->firstInputType = 0;
    // The first output decides the statement's type; without outputs the first input does.
    tp->pftype = nOut > 0 ? argtyp(q, outs[0]) : tp->firstInputType;
}

// Opcode indexes 1 to 4 are instr, endin, opcode and endop, and they move the open flags; other
// statements go to argument_checks. An opcode definition sets both instrumentOpen and opcodeOpen,
// so its body counts as an open block, and opcodeOpen has to be tested first to tell the two kinds
// apart.
void block_checks(QUAREL *q, OrchestraReaderState *r, StatementText *tp, int nOut, int nIn)
{
    switch (tp->opcodeIndex) {
    case 3:
        if (r->opcodeOpen)
            old_synterr(q, "%s", Str("opcode blks cannot be nested (missing 'endop'?)"));
        else if (r->instrumentOpen)
            old_synterr(q, "%s", Str("opcode not allowed in instr block"));
        else
            r->instrumentOpen = r->opcodeOpen = 1;
        // Forgets the xin, xout and setksmps marks (bits 1, 2 and 4) of the previous definition.
        // This and the resets below happen even after a nesting error, so the new block starts
        // with its own labels and temporaries.
        r->opcodeFlags = 0;
        reset_temporary_counters(q);
        clear_labels(q);
        break;
    case 4:
        // Must come before the next block opens, since opening one empties the label table.
        check_labels(q, r);
        if (r->opcodeOpen)
            r->instrumentOpen = r->opcodeOpen = 0;
        else if (r->instrumentOpen)
            old_synterr(q, "%s", Str("endop not allowed in instr block"));
        else
            old_synterr(q, "%s", Str("unmatched endop"));
        break;
    case 1:
        if (r->opcodeOpen)
            old_synterr(q, "%s", Str("instr not allowed in opcode block"));
        else if (r->instrumentOpen)
            old_synterr(q, "%s", Str("instr blocks cannot be nested (missing 'endin'?)"));
        else
            r->instrumentOpen = 1;
        reset_temporary_counters(q);
        clear_labels(q);
        break;
    case 2:
        check_labels(q, r);
        if (r->opcodeOpen)
            old_synterr(q, "%s", Str("endin not allowed in opcode blk"));
        else if (r->instrumentOpen)
            r->instrumentOpen = 0;
        else
            old_synterr(q, "%s", Str("unmatched endin"));
        break;
    default: argument_checks(q, r, tp, nOut, nIn); break;
    }
}

// The variant of a polymorphic opcode by its argument types; false when
// the statement is dropped.
bool resolve_variant(QUAREL *q, OrchestraReaderState *r)
{
    const OpcodeEntry *e = entry_of(q, r->lineOpcodeIndex);
    char name[256];
    int firstIn = r->opcodeGroup;  // index of the first input group
    int nIn = r->groupCount - firstIn;
    if (e->dataSize == quarel::kByOutput) {
        const char *out = r->groups[r->nextGroup];
        char c = argtyp(q, out);
        // A p-field output uses the i variant, and an output of unknown type is taken as audio.
        if (c == 'p')
            c = 'i';
        if (c == '?')
            c = 'a';
        std::snprintf(name, sizeof name, "%s.%c", e->name, c);
        if (!lookup_opcode_name(q, name)) {
            old_synterr(q, Str("failed to find %s, output arg '%s' illegal type"), name, out);
            return false;
        }
    } else if (e->dataSize > quarel::kLastRealSize) {
        // A missing input is an omitted optional one: a constant default.
        char c = nIn > 0 ? argtyp(q, r->groups[firstIn]) : 'c';
        char c2 = nIn > 1 ? argtyp(q, r->groups[firstIn + 1]) : 'c';
        // Everything that is not audio counts as control rate when the suffix is built.
        auto ak = [](char x) { return x == 'a' ? 'a' : 'k'; };
        switch (e->dataSize) {
        case quarel::kByFirstLetter:
            if (mask(r->typeMaskFound, c) & (kBitI | kBitP))
                c = 'i';
            std::snprintf(name, sizeof name, "%s.%c", e->name, c);
            break;
        case quarel::kByInitOrRate: {
            // Only two i or constant inputs select ".ii". An i input beside an audio one gives
            // ".ka", because ak turns i into k.
            bool ii = (c == 'i' || c == 'c') && (c2 == 'i' || c2 == 'c');
            if (ii)
                std::snprintf(name, sizeof name, "%s.ii", e->name);
            else
                std::snprintf(name, sizeof name, "%s.%c%c", e->name, ak(c), ak(c2));
            break;
        }
        case quarel::kByFirstInput:
            std::snprintf(name, sizeof name, "%s.%c", e->name, ak(c));
            break;
        default:
            std::snprintf(name, sizeof name, "%s.%c%c", e->name, ak(c), ak(c2));
            break;
        }
        if (!lookup_opcode_name(q, name)) {
            old_synterr(q, Str("failed to find %s, input arg illegal type"), name);
            return false;
        }
    } else {
        return true;
    }
    r->lineOpcodeIndex = r->foundOpcodeIndex;
    r->lineOpcodeName = r->foundOpcodeName;
    quarelDebugMsg(q, "modified opcod: %s", r->lineOpcodeName);
    return true;
}

// Picks the opcode behind "=" from the target's type. An audio target takes "=.a" from an audio
// source and "upsamp" from any other, a string takes "strcpy", and a p-field shares "=.i". False
// means that no statement is produced.
bool resolve_assignment(QUAREL *q, OrchestraReaderState *r)
{
    if (q->engineOptions.expressionOpt && r->assignFlag < 0)
        return false;
    const char *target = r->groups[r->nextGroup];
    const char *first = r->opcodeGroup < r->groupCount ? r->groups[r->opcodeGroup] : "";
    char t = argtyp(q, target);
    char name[16];
    if (t == 'a')
        std::snprintf(name, sizeof name, "%s", argtyp(q, first) == 'a' ? "=.a" : "upsamp");
    else if (t == 'S')
        std::snprintf(name, sizeof name, "strcpy");
    else
        std::snprintf(name, sizeof name, "=.%c", t == 'p' ? 'i' : t);
    if (!lookup_opcode_name(q, name)) {
        old_synterr(q, Str("failed to find %s, output arg '%s' illegal type"), name, target);
        return false;
    }
    // Copying a name onto itself does nothing, so it is dropped. The test follows the lookup, so a
    // target of illegal type is still reported.
    if (std::strcmp(target, first) == 0)
        return false;
    r->lineOpcodeIndex = r->foundOpcodeIndex;
    r->lineOpcodeName = r->foundOpcodeName;
    quarelDebugMsg(q, "modified opcod: %s", name);
    return true;
}

}  // namespace

// Builds the three tables once per reader; typeMaskFound doubles as the mark that they exist.
// Entries start at zero, so a letter that fill_type_masks leaves alone matches nothing.
void make_old_type_masks(QUAREL *q, OrchestraReaderState *r)
{
    if (r->typeMaskFound)
        return;
    auto table = [q]() { return static_cast<int *>(mcalloc(q, 256 * sizeof(int))); };
    r->typeMaskFound = table();
    r->typeMaskIn = table();
    r->typeMaskOut = table();
    fill_type_masks(r->typeMaskFound, r->typeMaskIn, r->typeMaskOut);
}

// Classifies an argument by its spelling: "-1" gives c, "p4" gives p, "gk1" gives k, "ksmps" gives
// r and "x1" gives ?. As a side effect it updates lgprevdef, but only for arguments that get past
// the number, p-field and string tests.
char argtyp(QUAREL *q, const char *s)
{
    OrchestraReaderState *r = reader_state(q);
    char c = s[0];
    // "0dbfs" starts with a digit but is a reserved name, so it must not be taken for a number.
    if ((c >= '1' && c <= '9') || c == '+' || c == '-' || c == '.' ||
        (c == '0' && std::strcmp(s, "0dbfs") != 0))
        return 'c';
    if ((c == 'p' || c == 'P') && s[1] >= '0' && s[1] <= '9')
        return 'p';
    if (c == '"')
        return 'S';
    r->lgprevdef = lgexist(q, s);
    if (!std::strcmp(s, "sr") || !std::strcmp(s, "kr") || !std::strcmp(s, "0dbfs") ||
        !std::strcmp(s, "nchnls_i") || !std::strcmp(s, "ksmps") || !std::strcmp(s, "nchnls"))
        return 'r';
    if (c == 'w')
        return 'w';
    const char *p = s;
    // An optional # and then an optional g come before the type letter, so both are stepped over.
    if (*p == '#')
        p++;
    if (*p == 'g')
        p++;
    // The test for the end of the string is needed because strchr also finds the terminating zero.
    if (*p && std::strchr("akiBbfS", *p))
        return *p;
    return '?';
}

namespace {

// The line around `position`, at most this many characters either side:
// a long line is shown clipped, not whole for every fault.
constexpr int kLineContext = 70;

}  // namespace

void old_synterr(QUAREL *q, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report_syntax_error(q, 1023, format, args);
    va_end(args);
}

// The message, the line and a caret under the position.
void report_located_error(QUAREL *q, int position, const char *message)
{
    OrchestraReaderState *r = reader_state(q);
    if (!line_message_shown(q, message, true))
        return;
    print_syntax_error(q, message);
    const char *line = orchestra_line(r, r->currentLine);
    if (!line)
        return;
    int length = 0;
    while (line[length] && line[length] != '\n')
        length++;
    // Clamping first keeps the window inside the line. With length 200 and position 100 it runs
    // from 30 to 170, with dots at both ends and the caret after 73 columns of padding.
    position = std::clamp(position, 0, length);
    int from = std::max(0, position - kLineContext);
    int to = std::min(length, position + kLineContext);
    const char *before = from > 0 ? "..." : "";
    quarelMessageS(q, QLMSG_ERROR, "%s%.*s%s\n", before, to - from, line + from,
                   to < length ? "..." : "");
    // The caret under the column, tabs kept so that it lines up.
    std::string under(std::strlen(before) + static_cast<size_t>(position - from), ' ');
    for (int i = from; i < position; i++)
        if (line[i] == '\t')
            under[std::strlen(before) + static_cast<size_t>(i - from)] = '\t';
    quarelMessageS(q, QLMSG_ERROR, "%s", under.c_str());
    quarelErrorMsg(q, "^");
}

// On success the result is left in foundOpcodeIndex and foundOpcodeName until the next successful
// lookup. A failure leaves the older values there, so callers must test the return value before
// using them.
int lookup_opcode_name(QUAREL *q, const char *name)
{
    OrchestraReaderState *r = reader_state(q);
    int index = find_opcode(q, name);
    if (index <= 0)
        return 0;
    r->foundOpcodeIndex = index;
    r->foundOpcodeName = q->opcodeEntries[index].name;
    return 1;
}

void clear_labels(QUAREL *q)
{
    OrchestraReaderState *r = reader_state(q);
    // The table's memory is kept for the next block; only the count goes back to zero.
    r->labelTableCount = 0;
    // After a block of many labels the next one starts with a small index.
    if (r->labelIndexSize > 256) {
        mfree(q, r->labelIndex);
        r->labelIndex = nullptr;
        r->labelIndexSize = 0;
    } else if (r->labelIndex) {
        // Slots left over from the previous block would refer to entries beyond the new count, so
        // a small index is wiped and reused.
        std::memset(r->labelIndex, 0, sizeof(int) * static_cast<size_t>(r->labelIndexSize));
    }
}

// Frees the buffers for lines, groups and expressions once the text is used up. Labels and type
// masks are not touched here.
void release_line_data(QUAREL *q)
{
    OrchestraReaderState *r = reader_state(q);
    mfree(q, r->lineStarts);
    mfree(q, r->orchestraLines);
    mfree(q, r->splitBuffer);
    mfree(q, r->groups);
    mfree(q, r->savedGroups);
    mfree(q, r->groupOffsets);
    mfree(q, r->exprTokens);
    mfree(q, r->exprPostfix);
    mfree(q, r->exprText);
    mfree(q, r->exprCalls);
    mfree(q, r->workArgs);
    r->lineStarts = nullptr;
    r->orchestraLines = nullptr;
    r->splitBuffer = nullptr;
    r->groups = r->savedGroups = nullptr;
    r->groupOffsets = nullptr;
    r->exprTokens = nullptr;
    r->exprPostfix = nullptr;
    r->exprText = nullptr;
    r->exprCalls = nullptr;
    r->workArgs = nullptr;
    // The capacities must fall to zero together with the pointers; otherwise reserve_args would
    // see enough room and its callers would write through null.
    r->exprTokenCapacity = r->exprCallCapacity = r->workArgCapacity = 0;
    r->exprTextSize = 0;
    r->lineCount = 0;
    r->lineBufferSize = 4096;
    r->splitUsed = 0;
    while (IfBlockRecord *b = r->ifStack) {
        // The next record is read before the current one is freed.
        r->ifStack = b->prev;
        mfree(q, b);
    }
}

// Returns one statement per call, or null at the end of the text. One line can yield several: its
// labels first, then the calls of its expressions, then its own opcode. The reader state remembers
// how far the line has got, and the result is valid only until the next call.
StatementText *getoptxt(QUAREL *q, int *init)
{
    OrchestraReaderState *r = reader_state(q);
    if (*init) {
        // With no groups and nextGroup at 1 the line counts as used up, so the loop below starts
        // by reading one.
        r->groupCount = 0;
        r->nextGroup = 1;
        r->expressionGroup = 0;
        r->polishCount = 0;
        r->instrumentOpen = r->instrumentCount = r->opcodeOpen = 0;
        r->elsePass = r->elseifPass = 0;
        *init = 0;
        std::memset(&r->statementText, 0, sizeof r->statementText);
    }
    for (;;) {
        if (r->nextGroup >= r->groupCount) {
            r->exprArgumentOffset = 0;
            r->groupCount = split_statement_line(q);
            if (r->groupCount == 0) {
                release_line_data(q);
                return nullptr;
            }
            // express works on the saved text, while results replace entries in groups; the two
            // arrays part from here on.
            std::memcpy(r->savedGroups, r->groups,
                        sizeof(char *) * static_cast<size_t>(r->groupCount + 1));
            r->expressionGroup = r->groupCount - 1;
            r->nextGroup = 0;
            r->polishCount = 0;
            r->assignFlag = 0;
            r->assignType = 0;
            r->assignTarget = nullptr;
            if (q->engineOptions.expressionOpt) {
                int t = r->lineLabelCount;
                // Looks past the labels for "target =", so that the target's name and type are on
                // record before any expression of the line is worked out.
                if (t + 1 < r->groupCount && std::strcmp(r->groups[t + 1], "=") == 0) {
                    r->assignFlag = 1;
                    r->assignType = argtyp(q, r->groups[t]);
                    r->assignTarget = pooled(q, r->groups[t]);
                }
            }
        }
        // Statements ahead of the first block belong to instrument 0, so an "instr 0" is made up
        // before anything else. The line just read is not consumed and is handled by the next
        // call.
        if (r->instrumentCount == 0) {
            StatementText *tp = plain_statement(q, r, 1, "instr");
            char zero[] = "0";
            char *in[] = {zero};
            tp->inputNames = make_list(q, r, in, 1);
            r->instrumentOpen = 1;
            r->instrumentCount = 1;
            return tp;
        }
        if (r->lineLabelCount > 0) {
            char *name = pooled(q, r->groups[r->nextGroup]);
            if (!r->instrumentOpen)
                old_synterr(q, "%s", Str("misplaced opcode"));
            label_defined(q, r, name);
            // A label becomes a statement with index 5 that carries the label as its name. Each
            // call takes one label off the line, so several are returned in turn.
            StatementText *tp = plain_statement(q, r, 5, name);
            r->lineLabelCount--;
            r->nextGroup++;
            return tp;
        }
        // The first instr or opcode line ends instrument 0, so an "endin" goes out ahead of it.
        // The line itself waits for the next call, when instrumentOpen is 0 and block_checks finds
        // no nesting. The count of 2 makes this happen once.
        if (r->instrumentCount == 1 && r->instrumentOpen &&
            (r->lineOpcodeIndex == 1 || r->lineOpcodeIndex == 3)) {
            r->instrumentOpen = 0;
            r->instrumentCount = 2;
            return plain_statement(q, r, 2, "endin");
        }

        // expressions, from the last group to the first
        bool emitted = false;
        StatementText *tp = nullptr;
        // polishCount holds the calls still to be returned for the current group. It survives
        // between calls of getoptxt, so the loop resumes in the middle of an expression, even
        // after expressionGroup has reached -1.
        while (r->expressionGroup >= 0 || r->polishCount > 0) {
            if (r->polishCount == 0) {
                int g = r->expressionGroup--;
                int n = express(q, r->savedGroups[g]);
                r->polishCount = n;
                // A thenKind of -1 is still undecided; the type of the expression's final result
                // settles it, 1 for b and 0 for anything else.
                if (n > 0 && r->ifStack && r->ifStack->thenKind == -1) {
                    const ExprCall &fin = r->exprCalls[n - 1];
                    r->ifStack->thenKind = argtyp(q, fin.result) == 'b' ? 1 : 0;
                }
                // A negative count means that no calls are needed but the text has changed, so the
                // group takes the new text. Zero leaves the group as written.
                if (n < 0) {
                    r->groups[g] = pooled(q, r->exprText);
                    r->polishCount = 0;
                    continue;
                }
                if (n == 0)
                    continue;
            }
            // calls run in list order; polishCount counts down to the last
            int index = r->exprCallCountMade - r->polishCount;
            r->polishCount--;
            const ExprCall &call = r->exprCalls[index];
            bool lastCall = r->polishCount == 0;
            // expressionGroup has already stepped down, so the group being worked on is one above
            // it. Its text becomes the name of the final result, which the line's own statement
            // then takes as its argument.
            if (lastCall)
                r->groups[r->expressionGroup + 1] = call.result;
            if (!lookup_opcode_name(q, call.opcodeName)) {
                old_synterr(q, "%s", Str("illegal opcod from expr anal"));
                continue;
            }
            tp = plain_statement(q, r, r->foundOpcodeIndex, r->foundOpcodeName);
            char *out[] = {call.result};
            tp->outputNames = make_list(q, r, out, 1);
            tp->inputNames = make_list(q, r, const_cast<char *const *>(call.inputs),
                                       call.inputCount);
            // Puts the result first and the inputs after it, the layout argument_checks expects
            // for one output.
            reserve_args(q, r, call.inputCount + 1);
            r->workArgs[0] = call.result;
            for (int i = 0; i < call.inputCount; i++)
                r->workArgs[1 + i] = call.inputs[i];
            block_checks(q, r, tp, 1, call.inputCount);
            emitted = true;
            break;
        }
        if (emitted)
            return tp;

        // the line's own statement
        if (r->opcodeGroup == 0) {
            // There is no opcode on this line, as when it held only labels, so it is marked as
            // used up and the next one is read.
            r->nextGroup = r->groupCount;
            continue;
        }
        bool assignment = std::strcmp(r->lineOpcodeName, "=") == 0;
        // Comes after the expressions because the choice depends on the types of their results.
        bool keep = assignment ? resolve_assignment(q, r) : resolve_variant(q, r);
        if (!keep) {
            r->nextGroup = r->groupCount;
            continue;
        }
        tp = plain_statement(q, r, r->lineOpcodeIndex, r->lineOpcodeName);
        if (std::strcmp(r->lineOpcodeName, "setksmps") == 0) {
            if (r->opcodeOpen) {
                // Bit 4 of opcodeFlags allows one setksmps per definition.
                if (r->opcodeFlags & 4)
                    old_synterr(q, "%s",
                            Str("multiple uses of setksmps in the same opcode definition"));
                r->opcodeFlags |= 4;
            } else {
                old_synterr(q, "%s", Str("setksmps is allowed only in user defined opcodes"));
            }
        }
        // opcodeGroup is one past the opcode, and nextGroup has moved beyond the labels. For the
        // groups "a1 a2 op x y" they are 3 and 0, so there are 3 - 1 - 0 = 2 outputs and 5 - 3 = 2
        // inputs.
        int nOut = r->opcodeGroup - 1 - r->nextGroup;
        if (nOut < 0)
            nOut = 0;
        int nIn = r->groupCount - r->opcodeGroup;
        reserve_args(q, r, nOut + nIn + 1);
        for (int i = 0; i < nOut; i++)
            r->workArgs[i] = r->groups[r->nextGroup + i];
        for (int i = 0; i < nIn; i++)
            r->workArgs[nOut + i] = r->groups[r->opcodeGroup + i];
        tp->outputNames = make_list(q, r, r->workArgs, nOut);
        tp->inputNames = make_list(q, r, r->workArgs + nOut, nIn);
        // Marks the line as used up, so the next call reads a new one.
        r->nextGroup = r->groupCount;
        block_checks(q, r, tp, nOut, nIn);
        return tp;
    }
}
