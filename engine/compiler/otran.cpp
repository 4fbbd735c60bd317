// The first translator's driver: reads the orchestra through the line
// reader and the statement reader and builds the same templates, pools and
// argument index lists as the default compiler.
#include "engine/compiler/compile_orc.h"
#include "engine/compiler/old_parser.h"
#include "engine/compiler/udo.h"
#include "engine/core/corfile.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/modules.h"
#include "engine/core/names.h"
#include "engine/core/registry.h"
#include "engine/core/subsystems.h"

#include <cstdlib>
#include <cstring>

namespace {

// Position in the orchestra while its statements are read. `current` and `tail` say where the next
// statement goes, and `last` is the end of the template list. Both stay set after endin; only
// `state` tells that a body was closed, and otran checks it at the end for a missing endin.
struct Translation {
    QUAREL *q;
    CompilerState *st;
    InstrumentTemplate *current = nullptr;
    OpcodeStatement **tail = nullptr;  // the link after current's last statement
    InstrumentTemplate *last = nullptr;
    int state = 0;  // -1 after endin/endop, -2 after a name, else the instrument number or 0
};

const OpcodeEntry *entry_of(QUAREL *q, int index) { return &q->opcodeEntries[index]; }

// Copies the statement record, so the list does not depend on the one getoptxt returned. The copy
// is shallow: both records point to the same argument name lists.
OpcodeStatement *copy_statement(QUAREL *q, const StatementText *tp)
{
    auto *s = static_cast<OpcodeStatement *>(mcalloc(q, sizeof(OpcodeStatement)));
    s->text = *tp;
    return s;
}

// Needs a template from new_template, because tail is null before the first one.
void append(Translation &t, OpcodeStatement *s)
{
    *t.tail = s;
    t.tail = &s->nextStatement;
}

// Links an empty template to the end of the list and makes it current. The definition statements
// call this before their checks, so the body of a rejected instrument still goes into its own
// template rather than the previous one.
InstrumentTemplate *new_template(Translation &t, const StatementText *tp)
{
    auto *ip = static_cast<InstrumentTemplate *>(mcalloc(t.q, sizeof(InstrumentTemplate)));
    ip->instrStatement = *tp;
    ip->pmax = 3;
    if (t.last)
        t.last->nextTemplate = ip;
    else
        t.q->templateAnchor->nextTemplate = ip;
    t.last = t.current = ip;
    t.tail = &ip->firstStatement;
    return ip;
}

// Restarts local names and their counters for the current template. Locals are counted across the
// whole body and copied into the template by close_template, so this must run between two
// definitions.
void start_body(Translation &t)
{
    clear_local_names(t.q);
    CompilerState *st = t.st;
    st->nextLocalScalar = st->nextLocalSpectrum = st->nextLocalAudio = st->nextLocalStream =
        st->nextLocalString = 0;
    t.current->dependencyFlags = 0;
    t.current->opcodeDataSize = 0;
    t.current->pmax = 3;
}

// Instrument numbers fit the template table and an instance's 16 bits.
bool read_instr_number(const char *s, int *n)
{
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    // strtoll stops at its largest value on overflow, so an overlong number also fails the range
    // test. `*n` is written only on success.
    if (end == s || v < 0 || v > kMaxTemplateNumber)
        return false;
    *n = static_cast<int>(v);
    return true;
}

// Enlarges the table in steps of 200 until index n fits. With a maximum of 200 and n = 450 it
// grows to 600, and entries 201 to 600 are set to null, which instr_statement reads as unused. The
// table has one more entry than the maximum because index 0 exists.
void grow_templates(QUAREL *q, int n)
{
    if (n <= q->maxInstrumentNumber)
        return;
    int old = q->maxInstrumentNumber;
    while (n > q->maxInstrumentNumber)
        q->maxInstrumentNumber += 200;
    q->instrumentTemplates = static_cast<InstrumentTemplate **>(
        mrealloc(q, q->instrumentTemplates,
                 (static_cast<size_t>(q->maxInstrumentNumber) + 1) * sizeof(InstrumentTemplate *)));
    for (int i = old + 1; i <= q->maxInstrumentNumber; i++)
        q->instrumentTemplates[i] = nullptr;
}

// Enters one template under each number and name in the statement, so "instr 1, 2" shares a single
// body. A bad entry does not stop the loop, so each one gets its own report, but any failure skips
// start_body.
void instr_statement(Translation &t, const StatementText *tp)
{
    QUAREL *q = t.q;
    InstrumentTemplate *ip = new_template(t, tp);
    if (tp->inputNames->count == 0) {
        old_synterr(q, "%s", Str("missing instrument number or name"));
        return;
    }
    bool failed = false;
    for (int i = 0; i < tp->inputNames->count; i++) {
        char *a = tp->inputNames->names[i];
        if (!a[0]) {
            old_synterr(q, "%s", Str("missing instrument number or name"));
            failed = true;
        } else if (a[0] < '0' || a[0] > '9') {
            // A leading "+" selects priority -2 instead of -1 and is not part of the name.
            int priority = a[0] == '+' ? -2 : -1;
            char *name = a[0] == '+' ? a + 1 : a;
            if (!check_instr_name(name)) {
                old_synterr(q, "%s", Str("invalid name for instrument"));
                failed = true;
            } else if (!named_instr_alloc(q, name, ip, priority)) {
                old_synterr(q, Str("instr %s redefined"), name);
                failed = true;
            } else {
                ip->templateName = name;
                t.state = -2;
            }
        } else {
            int n;
            if (!read_instr_number(a, &n)) {
                old_synterr(q, "%s", Str("illegal instr number"));
                failed = true;
                continue;
            }
            // If several names or numbers are given, the last accepted one determines the state.
            t.state = n;
            grow_templates(q, n);
            // A taken slot means a redefinition. This also catches "instr 1, 1": the first entry
            // fills slot 1 and the second finds it in use.
            if (!q->instrumentTemplates[n]) {
                q->instrumentTemplates[n] = ip;
            } else {
                old_synterr(q, Str("instr %ld redefined"), static_cast<long>(n));
                failed = true;
            }
        }
    }
    if (failed)
        return;
    // Number 0 leaves the state at 0 and is not echoed.
    if (t.state != 0)
        putop(q, const_cast<StatementText *>(tp));
    start_body(t);
}

// Declares a user opcode. Its name and type strings go into a UserOpcodeInfo, a row based on
// .userOpcode is appended to the opcode table, and the info is attached to the entry for that
// name. An early return leaves the state unchanged and does not start the body.
void opcode_statement(Translation &t, const StatementText *tp)
{
    QUAREL *q = t.q;
    InstrumentTemplate *ip = new_template(t, tp);
    ArgumentNameList *in = tp->inputNames;
    const char *name = in->count > 0 ? in->names[0] : "";
    if (!name[0]) {
        old_synterr(q, "%s", Str("No opcode name"));
        return;
    }
    if (!check_instr_name(name)) {
        old_synterr(q, "%s", Str("invalid name for opcode"));
        return;
    }
    if (in->count != 3) {
        synterr(q,
                Str("opcode declaration error (usage: opcode name, outtypes, intypes) -- "
                    "opcode %s"),
                name);
        return;
    }
    int existing = find_opcode(q, name);
    // Entries 1 to 6 are refused; they include the four statements that otran's switch uses to
    // open and close templates.
    if (existing > 0 && (existing < 7 || std::strcmp(name, "subinstr") == 0)) {
        old_synterr(q, Str("cannot redefine %s"), name);
        return;
    }
    int model = find_opcode(q, ".userOpcode");
    if (model <= 0) {
        old_synterr(q, Str("cannot define opcode %s: the opcode table has no entry .userOpcode"),
                name);
        return;
    }
    if (existing > 0)
        quarelMessage(q, Str("WARNING: redefined opcode: %s\n"), name);
    auto *u = static_cast<UserOpcodeInfo *>(mcalloc(q, sizeof(UserOpcodeInfo)));
    u->name = in->names[0];
    u->outputTypes = in->names[1];
    u->inputTypes = in->names[2];
    u->bodyTemplate = ip;
    u->next = q->opcodeInfo;
    q->opcodeInfo = u;

    // Works on a copy of the model row, so renaming it leaves the .userOpcode entry itself
    // untouched.
    OpcodeEntry row = q->opcodeEntries[model];
    row.name = u->name;
    if (quarelAppendOpcodes(q, &row, 1) != QUAREL_SUCCESS) {
        old_synterr(q, Str("cannot define opcode %s"), name);
        return;
    }
    // A redefined name keeps its old index; a new one uses the last row. Index and entry pointer
    // are taken after the append, because the table's bounds change with it.
    int index = existing > 0 ? existing : static_cast<int>(q->opcodeEntriesEnd - q->opcodeEntries) - 1;
    OpcodeEntry *e = &q->opcodeEntries[index];
    e->userOpcodeInfo = u;
    ip->templateName = u->name;
    ip->userOpcode = u;
    // Output types "0" stand for no outputs and take up no characters. One block serves both
    // strings: for outputs "aa" and inputs "k" it has 6 bytes, with the outputs at offset 0 and
    // the inputs at offset 3, behind the first string's NUL.
    size_t outLength = std::strcmp(u->outputTypes, "0") == 0 ? 0 : std::strlen(u->outputTypes);
    auto *types = static_cast<char *>(
        mmalloc(q, std::strlen(u->outputTypes) + std::strlen(u->inputTypes) + 3));
    e->outputTypes = types;
    e->inputTypes = types + outLength + 1;
    if (parse_udo_argument_types(q, e) != 0)
        return;
    t.state = -2;
    putop(q, const_cast<StatementText *>(tp));
    start_body(t);
}

// Finishes the current template: appends the closing statement, at which otran's counting loop
// stops, and stores the sizes gathered while the body was read. This has to happen before the next
// start_body resets the counters.
void close_template(Translation &t, const StatementText *tp)
{
    QUAREL *q = t.q;
    CompilerState *st = t.st;
    InstrumentTemplate *ip = t.current;
    if (!ip)
        return;
    append(t, copy_statement(q, tp));
    if (q->engineOptions.debug) {
        putop(q, const_cast<StatementText *>(tp));
        quarelMessage(q, "pmax %d, kcnt %d, wcnt %d, acnt %d, pcnt %d, scnt %d\n", ip->pmax,
                      st->nextLocalScalar, st->nextLocalSpectrum, st->nextLocalAudio,
                      st->nextLocalStream, st->nextLocalString);
    }
    // The first three p-fields are not counted here. The others take 4 bytes each, rounded up to a
    // multiple of 8: pmax 6 gives 12 bytes, stored as 16.
    ip->extraPfieldBytes = ip->pmax > 3 ? ((ip->pmax - 3) * 4 + 7) & ~7 : 0;
    ip->dependencyFlags >>= 4;
    int scalars = st->nextLocalScalar;
    // If spectra or streams follow, the scalar count is made even, for example 5 becomes 6, so
    // they start at an even word offset.
    if (st->nextLocalSpectrum + st->nextLocalStream > 0 && (scalars & 1))
        scalars++;
    ip->localScalarCount = scalars;
    ip->localSpectrumCount = st->nextLocalSpectrum;
    ip->localAudioCount = st->nextLocalAudio;
    ip->localStreamCount = st->nextLocalStream;
    ip->localStringCount = st->nextLocalString;
    // Counted in words. Audio and string variables are not included; their numbers are kept
    // separately.
    ip->localFixedSize =
        scalars + kSpectrumWords * ip->localSpectrumCount + kStreamWords * ip->localStreamCount;
    ip->enabled = 1;
    t.state = -1;
}

// Returns the constant's index in the pool. The capacity is compared before and after the call,
// because that is how growth is noticed for the message.
int pool_constant(QUAREL *q, const char *text)
{
    CompilerState *st = compiler_state(q);
    int capacity = st->constantCapacity;
    int index = pool_numeric_constant(q, text);
    if (st->constantCapacity != capacity && q->engineOptions.messageLevel)
        quarelMessage(q, Str("extending Floating pool to %d\n"), st->constantCapacity);
    return index;
}

// Sorts an argument by its text: a number goes to the constant pool, a leading quote to the string
// pool, and anything else is a variable name. Names already known are left alone. A name starting
// with g or #g becomes global, the rest local to the current template.
void register_text(QUAREL *q, const char *text)
{
    if (is_numeric_text(text)) {
        pool_constant(q, text);
    } else if (text[0] == '"') {
        pool_string_constant(q, text);
    } else if (!lgexist(q, text)) {
        if (text[0] == 'g' || (text[0] == '#' && text[1] == 'g'))
            gblnamset(q, text);
        else
            lclnamset(q, text);
    }
}

// Tells whether the text is a p-field and raises pmax to the highest one used, so p7 after p5
// gives 7. A number that is too large is reported but still returns true, which keeps the caller
// from registering it as a variable. The limit also keeps the byte count in close_template within
// int.
bool pfield(QUAREL *q, InstrumentTemplate *ip, const char *a)
{
    long long n;
    if (!pfield_number(a, &n))
        return false;
    if (n > 0x7fffff)
        old_synterr(q, Str("p-field number too large: %s"), a);
    else if (n > ip->pmax)
        ip->pmax = static_cast<int>(n);
    return true;
}

// Adds an ordinary statement to the current template, merges the opcode's flags and data size into
// it and registers its arguments. Statements before the first template are ignored.
void other_statement(Translation &t, const StatementText *tp)
{
    QUAREL *q = t.q;
    InstrumentTemplate *ip = t.current;
    if (!ip)
        return;
    append(t, copy_statement(q, tp));
    const OpcodeEntry *e = entry_of(q, tp->opcodeIndex);
    ip->dependencyFlags |= e->threadFlags;
    ip->opcodeDataSize += e->dataSize;
    if (q->engineOptions.debug)
        putop(q, const_cast<StatementText *>(tp));
    // Inputs are walked before outputs, and both from last to first. This is the order in which
    // new constants and names get registered, so reversing a loop changes that order.
    for (int i = tp->inputNames->count - 1; i >= 0; i--) {
        const char *a = tp->inputNames->names[i];
        if (!pfield(q, ip, a))
            register_text(q, a);
    }
    for (int i = tp->outputNames->count - 1; i >= 0; i--) {
        const char *a = tp->outputNames->names[i];
        if (a[0] == '"') {
            old_synterr(q, "%s", Str("string constant used as output"));
            continue;
        }
        if (!pfield(q, ip, a))
            register_text(q, a);
        // A constant assignment to one of these four names is also stored in the engine state, so
        // the value is available before anything runs. settle_rates and check_header follow only
        // after all statements have been read.
        if (i == 0 && std::strcmp(tp->opcodeName, "=.r") == 0 && tp->inputNames->count > 0) {
            float v = q->constantPool[pool_constant(q, tp->inputNames->names[0])];
            if (!std::strcmp(a, "sr"))
                q->orcSr = v;
            else if (!std::strcmp(a, "kr"))
                q->orcKr = v;
            else if (!std::strcmp(a, "ksmps"))
                q->orcKsmps = v;
            else if (!std::strcmp(a, "0dbfs"))
                q->orcZeroDbfs = v;
        }
    }
    // Marks the body as open again. Only close_template sets -1, so an orchestra that ends on an
    // ordinary statement is reported as missing its endin.
    t.state = 0;
}

// Opcode indexes 2 and 4 are the ones that otran sends to close_template.
bool closing(const OpcodeStatement *s)
{
    return s->text.opcodeIndex == 2 || s->text.opcodeIndex == 4;
}

// Platform memory of the name tables goes however the compile ends.
struct NameTablesGuard {
    QUAREL *q;
    // Runs on every way out of otran, including the early returns after errors.
    ~NameTablesGuard() { clear_name_tables(q); }
};

}  // namespace

// Compiles in two passes. The first reads statements into templates while filling the pools and
// name tables; the second lays out the globals and turns argument names into indexes. Syntax
// errors are collected over the first pass and end the compile only between the two, so one run
// can report many.
extern "C" void otran(QUAREL *q)
{
    CompilerState *st = compiler_state(q);
    NameTablesGuard guard{q};
    strsav_create(q);
    clear_name_tables(q);
    st->nextGlobalScalar = st->nextGlobalStream = st->nextGlobalAudio = st->nextGlobalString = 0;
    st->strpool_cnt = 0;
    st->stringConstants = nullptr;
    q->maxOpcodeInstrumentNumber = -1;
    // One entry more than the highest number, since instrument numbers are used directly as
    // indexes.
    q->instrumentTemplates = static_cast<InstrumentTemplate **>(mcalloc(
        q, (static_cast<size_t>(q->maxInstrumentNumber) + 1) * sizeof(InstrumentTemplate *)));
    q->opcodeInfo = nullptr;
    // An empty head node: the first real template hangs on its nextTemplate, so later code starts
    // there and not at the anchor itself.
    q->templateAnchor = static_cast<InstrumentTemplate *>(mcalloc(q, sizeof(InstrumentTemplate)));

    pool_string_constant(q, "\"\"");
    // These names are registered as globals before the orchestra is read, and in list order, so
    // they come ahead of any global the orchestra introduces.
    static const char *const reserved[] = {"sr",    "kr",  "ksmps", "nchnls", "nchnls_i",
                                           "0dbfs", "$sr", "$kr",   "$ksmps"};
    for (const char *name : reserved)
        gblnamset(q, strsav_string(q, name));

    rdorchfile(q);
    corfile_rm(&q->orchestraText);

    // Has to come before the loop, whose statements pool their constants. The syntax-check return
    // and the normal end both pair it with end_constant_pool.
    start_constant_pool(q);

    Translation t{q, st};
    int first = 1;
    while (StatementText *tp = getoptxt(q, &first)) {
        // 1 and 3 open a template, 2 and 4 close one. The counters for temporaries restart with
        // each opening.
        switch (tp->opcodeIndex) {
        case 1:
            reset_temporary_counters(q);
            instr_statement(t, tp);
            break;
        case 3:
            reset_temporary_counters(q);
            opcode_statement(t, tp);
            break;
        case 2:
        case 4: close_template(t, tp); break;
        default: other_statement(t, tp); break;
        }
    }
    if (t.state != -1)
        old_synterr(q, "%s", Str("Missing endin"));
    // Runs after the whole orchestra has been read, when every explicit instrument number already
    // occupies its slot in the template table.
    named_instr_assign_numbers(q);
    number_opcode_bodies(q);
    settle_rates(q);
    InstrumentTemplate *ip0 = q->templateAnchor->nextTemplate;
    if (ip0)
        check_header(q, ip0);
    // Nothing below this point runs on an orchestra with syntax errors.
    if (q->syntaxErrorCount) {
        print_opcodedir_warning(q);
        quarelDie(q, Str("%d syntax errors in orchestra.  compilation invalid"),
                  q->syntaxErrorCount);
        return;
    }
    if (q->engineOptions.syntaxCheckOnly) {
        end_constant_pool(q);
        return;
    }
    if (q->engineOptions.debug)
        print_pools(q, st);
    global_layout(q, st);

    long words = 0;
    // Counts the ints needed for index lists: each non-empty list takes its length plus one entry
    // per argument. One output and two inputs need 2 + 3 = 5. Empty lists take none, and the count
    // stops at the closing statement.
    for (InstrumentTemplate *ip = ip0; ip; ip = ip->nextTemplate)
        for (OpcodeStatement *s = ip->firstStatement; s && !closing(s); s = s->nextStatement) {
            if (s->text.inputNames->count > 0)
                words += s->text.inputNames->count + 1;
            if (s->text.outputNames->count > 0)
                words += s->text.outputNames->count + 1;
        }
    st->argIndexSpaceSize = static_cast<int>(4 * words + 4);
    // One int more than counted: the first serves as the empty list shared by statements without
    // arguments, and the real lists start right behind it. With 5 words the block holds 6 ints,
    // and argIndexLimit lies just past the last.
    q->argumentIndexSpace =
        static_cast<int *>(mcalloc(q, sizeof(int) * (static_cast<size_t>(words) + 1)));
    st->emptyIndexList = reinterpret_cast<ArgumentIndexList *>(q->argumentIndexSpace);
    st->nextArgIndex = q->argumentIndexSpace + 1;
    st->argIndexLimit = st->nextArgIndex + words;
    for (InstrumentTemplate *ip = ip0; ip; ip = ip->nextTemplate) {
        // The capacities are remembered to notice growth during the call. Growth from below 5
        // labels or 40 gotos is not mentioned.
        int labels = q->labelCapacity, gotos = q->labelReferenceCapacity;
        if (assign_argument_indexes(q, ip) != 0)
            return;
        if (q->engineOptions.messageLevel && labels >= 5 && q->labelCapacity > labels)
            quarelMessage(q, Str("LABELS list is full...extending to %d\n"), q->labelCapacity);
        if (q->engineOptions.messageLevel && gotos >= 40 && q->labelReferenceCapacity > gotos)
            quarelMessage(q, Str("GOTOS list is full..extending to %d\n"),
                          q->labelReferenceCapacity);
    }
    if (q->engineOptions.debug) {
        quarelMessage(q, "argoff array:\n");
        for (int *p = q->argumentIndexSpace; p < st->argIndexLimit; p++)
            quarelMessage(q, "\t%d", *p);
        quarelMessage(q, "\n");
    }
    // The assignment pass must use exactly the number of ints counted above. A difference means
    // that the two passes disagree about which lists take space.
    if (st->nextArgIndex != st->argIndexLimit) {
        quarelDie(q, "%s", Str("inconsistent argoff sumcount"));
        return;
    }
    // The final pool sizes are handed to the engine only once every template has been resolved.
    q->poolConstantCount = st->poolcount;
    q->poolFixedSize = st->globalFixedSize;
    q->poolAudioCount = st->nextGlobalAudio;
    q->poolStringCount = st->nextGlobalString;
    end_constant_pool(q);
}

// Resets the translator's part of the engine state. The name tables are cleared first, while
// compilerState is still set. A second call finds null pointers: it skips the clearing, and
// std::free does nothing on null.
extern "C" void tranRESET(QUAREL *q)
{
    if (q->compilerState)
        clear_name_tables(q);
    // The table is released with std::free and not mfree, so code that allocates or grows it has
    // to use the C heap.
    std::free(q->opcodeEntries);
    q->opcodeEntries = nullptr;
    q->opcodeEntriesEnd = nullptr;
    q->compilerState = nullptr;
    q->readerState = nullptr;
}

// Prints a statement as tab-separated outputs, opcode and inputs. Missing name lists count as
// empty and a missing opcode name prints as nothing.
extern "C" QL_API void putop(QUAREL *q, StatementText *tp)
{
    int nOut = tp->outputNames ? tp->outputNames->count : 0;
    int nIn = tp->inputNames ? tp->inputNames->count : 0;
    for (int i = 0; i < nOut; i++)
        quarelMessage(q, "%s\t", tp->outputNames->names[i]);
    // A lone tab stands in for the missing outputs, so that the opcode does not slip into the
    // first column.
    if (nOut == 0)
        quarelMessage(q, "\t");
    quarelMessage(q, "%s\t", tp->opcodeName ? tp->opcodeName : "");
    for (int i = 0; i < nIn; i++)
        quarelMessage(q, "%s\t", tp->inputNames->names[i]);
    quarelMessage(q, "\n");
}
