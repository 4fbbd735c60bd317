// Instrument instances: allocation from a template with the opcode chains
// and argument pointers resolved, deactivation, compaction, deletion of an
// instrument, and the prealloc and remove opcodes.
#include "engine/compiler/statement.h"
#include "engine/core/auxmem.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"
#include "engine/performance/insert.h"
#include "engine/performance/udo.h"
#include "engine/core/registry.h"
#include "opcodes/core/families.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Builds playable instances from compiled instrument templates, returns them for reuse when a note
// ends, and frees them or a whole template later. An instance is one block of memory, and its
// template keeps it on an instance list from allocation until it is freed. While inactive it also
// sits on the template's free list, linked through the same field that links active notes. Ending
// a note only moves the instance back to the free list. Its memory is returned by compaction or
// instrument removal, and both go through one routine that runs the release hooks first.
struct ReleaseHookEntry {
    ReleaseHookEntry *next;
    void *data;
    void (*routine)(QUAREL *, void *);
};

namespace {

constexpr size_t kBlockAlign = alignof(std::max_align_t);

// Works for any non-zero alignment, not only powers of two: 20 bytes at alignment 16 give (20 +
// 15) / 16 * 16 = 32, and 32 stays 32.
size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Bytes of state a row keeps between the header and its argument pointers
// (quarel::StateFirstRow); 0 when the pointers follow the header.
size_t state_before_arguments(const OpcodeEntry *e)
{
#define QUAREL_STATE_FIRST(rows) rows,
    static const quarel::StateFirstRow *const tables[] = {
        QUAREL_STATE_FIRST_TABLES(QUAREL_STATE_FIRST)};
#undef QUAREL_STATE_FIRST
    // Such a row has room for the most argument pointers and its state:
    // rows of a smaller size need no search.
    if (!e->initRoutine || e->userOpcodeInfo || e->dataSize <= quarel::kArgumentListBlock)
        return 0;
    // Each table ends at a row without an init routine. The routine and the data size must both
    // match, so a row that shares its init routine but has another size is not mistaken for a
    // state-first row.
    for (const quarel::StateFirstRow *r : tables)
        for (; r->init; r++)
            if (r->init == e->initRoutine && r->dataSize == e->dataSize)
                return r->stateSize;
    return 0;
}

// Pointer slots of the statement's outputs (those the row declares and it
// leaves out included) and inputs.
size_t argument_pointers(const OpcodeEntry *e, const StatementText &t)
{
    // A row that declares 2 outputs, used with 1 output and 3 inputs, needs max(1, 2) + 3 = 5
    // slots. The omitted output keeps its slot because instance_alloc fills it with null. A
    // missing index list counts as empty.
    size_t outs = t.outputIndexes ? static_cast<size_t>(std::max(t.outputIndexes->count, 0)) : 0;
    size_t declared = e->outputTypes ? std::strlen(e->outputTypes) : 0;
    size_t ins = t.inputIndexes ? static_cast<size_t>(std::max(t.inputIndexes->count, 0)) : 0;
    return std::max(outs, declared) + ins;
}

// Bytes of a statement's opcode block: the row's data size; for a block of
// argument pointers alone, or of state and then the pointers, the room the
// statement's own arguments take.
size_t block_size(const OpcodeEntry *e, const StatementText &t)
{
    // The state comes first here, so the size is header, state and the slots this statement uses,
    // never more than the row's declared size. instance_alloc calls this function once to total
    // the sizes and again to place the blocks, so the result must depend only on the row and the
    // statement.
    if (size_t state = state_before_arguments(e)) {
        size_t size = sizeof(OpcodeInstanceHeader) + state + argument_pointers(e, t) * sizeof(MYFLT *);
        return std::min<size_t>(size, e->dataSize);
    }
    if (e->dataSize != quarel::kArgumentListBlock || e->userOpcodeInfo)
        return e->dataSize;
    // One slot more than the arguments when there is room: it stays null and
    // ends the list, so the routines walk the pointers without asking how
    // many there are.
    size_t pointers = std::min<size_t>(argument_pointers(e, t) + 1, quarel::kMaxArgumentPointers);
    return sizeof(OpcodeInstanceHeader) + pointers * sizeof(MYFLT *);
}

bool debug_on(QUAREL *q) { return q->engineOptions.debug != 0; }

// Largest p-field number a MIDI key or velocity option may write.
int midi_pfield_room(const EngineOptions &o)
{
    // The floor of 3 matches p0 to p3, which are part of the instance record, so the caller can
    // subtract 3 without going below zero.
    return std::max({3, o.midiKey, o.midiKeyCps, o.midiKeyOct, o.midiKeyPch, o.midiVelocity,
                     o.midiVelocityAmp});
}

bool closing_statement(const OpcodeStatement *s)
{
    // Both walks in instance_alloc stop at such a statement, so it gets no block of its own.
    return s->text.opcodeIndex == 2 || s->text.opcodeIndex == 4;
}

const OpcodeEntry *entry_of(QUAREL *q, int index)
{
    // The index is checked against the table's current length, so a bad index gives null instead
    // of a pointer outside the table.
    if (!q->opcodeEntries || index < 0 || index >= q->opcodeEntriesEnd - q->opcodeEntries)
        return nullptr;
    return &q->opcodeEntries[index];
}

// Grows one of the loader's label work arrays to hold `need` entries.
template <class T>
T *label_array(QUAREL *q, void **field, int16_t *capacity, int need)
{
    // The array never starts smaller than 8 entries, and its contents survive growth. Growing may
    // move it, so a pointer returned earlier must not be used after a later call; instance_alloc
    // fetches the array again for each entry it adds.
    if (!*field || need > *capacity) {
        int c = std::max<int>({need, *capacity, 8});
        if (c > INT16_MAX)
            c = INT16_MAX;
        *field = mrealloc(q, *field, sizeof(T) * static_cast<size_t>(c));
        *capacity = static_cast<int16_t>(c);
    }
    return static_cast<T *>(*field);
}

void run_release_hooks(QUAREL *q, InstrumentInstance *ip)
{
    // The entry leaves the list before its routine runs, and the loop reads the head afresh each
    // time. The routine therefore never finds its own entry on the list, and a hook it adds to
    // this instance still runs. Newest hooks run first.
    while (ReleaseHookEntry *e = ip->releaseHooks) {
        ip->releaseHooks = e->next;
        e->routine(q, e->data);
        mfree(q, e);
    }
}

void free_instance(QUAREL *q, InstrumentTemplate *tp, InstrumentInstance *ip)
{
    // Hooks run while the block and its lists are still whole, because their data may lie in
    // memory that is freed below.
    run_release_hooks(q, ip);
    // Only instances numbered above the highest instrument number own a separately allocated
    // transfer record. An ordinary instrument used as a sub-instrument body may point at the
    // record embedded in the caller's data block, which must not be freed here.
    if (ip->udoBuffers && ip->insno > q->maxInstrumentNumber)
        mfree(q, ip->udoBuffers);
    fdchclose(q, ip);
    auxchfree(q, ip);
    // Unlinks from the instance list only. The free list is not repaired, so the caller must
    // discard it or the template as well.
    if (ip->prvinst)
        ip->prvinst->nxtinst = ip->nxtinst;
    else
        tp->firstInstance = ip->nxtinst;
    if (ip->nxtinst)
        ip->nxtinst->prvinst = ip->prvinst;
    else
        tp->lastInstance = ip->prvinst;
    mfree(q, ip);
}

// Frees the inactive instances of one template; true when any was freed.
bool compact_template(QUAREL *q, InstrumentTemplate *tp)
{
    bool freed = false;
    for (InstrumentInstance *ip = tp->firstInstance, *next; ip; ip = next) {
        // The successor is read first because the instance may be gone after the call below.
        next = ip->nxtinst;
        if (!ip->actflg) {
            free_instance(q, tp, ip);
            freed = true;
        }
    }
    InstrumentInstance *last = tp->firstInstance;
    while (last && last->nxtinst)
        last = last->nxtinst;
    tp->lastInstance = last;
    // Inactive instances are what the free list holds, and they have all just been freed, so
    // keeping the old head would hand out dead memory.
    tp->freeInstances = nullptr;
    return freed;
}

}  // namespace

size_t quarel::argument_offset(const OpcodeEntry *e)
{
    // User-defined opcode calls are tested first because state_before_arguments returns 0 for
    // them. For other rows the offset uses the same state size as block_size, so the pointers
    // begin where room was reserved for them.
    if (e->userOpcodeInfo)
        return sizeof(UserOpcodeInstance);
    return sizeof(OpcodeInstanceHeader) + state_before_arguments(e);
}

int quarel::on_instance_release(QUAREL *q, InstrumentInstance *ip, void *data,
                                void (*routine)(QUAREL *, void *))
{
    // Data and routine must both match to count as a duplicate; the same data with another routine
    // gets its own entry.
    for (ReleaseHookEntry *e = ip->releaseHooks; e; e = e->next)
        if (e->data == data && e->routine == routine)
            return 0;
    auto *e = static_cast<ReleaseHookEntry *>(mmalloc(q, sizeof(ReleaseHookEntry)));
    if (!e)
        return -1;
    *e = {ip->releaseHooks, data, routine};
    ip->releaseHooks = e;
    return 0;
}

extern "C" {

// Works in two walks over the statements: the first adds up the block sizes, the second places
// each opcode block, links it into the chains and fills its argument pointers. Label arguments are
// filled in after the second walk. The instance joins the template's lists only at the end, so a
// failure on the way leaves the template unchanged. The template for n must exist.
void instance_alloc(QUAREL *q, int n)
{
    InstrumentTemplate *tp = q->instrumentTemplates[n];
    bool debug = debug_on(q);

    // The p-fields a MIDI option may name get room even when the
    // instrument names fewer; blocks start aligned for pointers.
    int m = midi_pfield_room(q->engineOptions);
    // The record already holds p0 to p3, so only m - 3 further p-fields are added: a MIDI option
    // naming p5 adds 2. The compiled extra p-fields are added on top of that room, not merged with
    // it.
    size_t instancePart =
        round_up(sizeof(InstrumentInstance) + static_cast<size_t>(m - 3) * sizeof(MYFLT) +
                     static_cast<size_t>(tp->extraPfieldBytes),
                 kBlockAlign);
    size_t localsPart = round_up(static_cast<size_t>(tp->localsSize), kBlockAlign);
    // With several performance threads an unused cache line ends the
    // block: what a thread writes while it performs the instance shares no
    // line with the next instance, which another thread may perform.
    const size_t apart = q->engineOptions.numThreads > 1 ? 64 : 0;

    // Opcode blocks start on pointer boundaries; their sizes must add up to
    // what the template was compiled with.
    size_t opcodeBytes = 0, opcodeArea = 0;
    for (OpcodeStatement *s = tp->firstStatement; s && !closing_statement(s);
         s = s->nextStatement) {
        if (s->text.opcodeIndex == 6)
            continue;
        const OpcodeEntry *e = entry_of(q, s->text.opcodeIndex);
        if (!e) {
            quarelDie(q, "%s", Str("inconsistent opds total"));
            return;
        }
        // Two totals are kept: the plain sizes are compared with the compiled total, while the
        // rounded sizes give the space reserved. A 20-byte block with 8-byte pointers adds 20 to
        // the first and 24 to the second.
        size_t size = block_size(e, s->text);
        opcodeBytes += size;
        opcodeArea += round_up(size, alignof(void *));
    }
    if (opcodeBytes > static_cast<size_t>(std::max(tp->opcodeDataSize, 0))) {
        quarelDie(q, "%s", Str("inconsistent opds total"));
        return;
    }

    auto *block = static_cast<char *>(mcalloc(q, instancePart + localsPart + opcodeArea + apart));
    if (!block)
        return;
    auto *ip = reinterpret_cast<InstrumentInstance *>(block);
    // Leaves out the spare cache line at the end, and stops at the largest 32-bit value instead of
    // wrapping.
    ip->blockBytes = static_cast<uint32_t>(
        std::min<size_t>(instancePart + localsPart + opcodeArea, UINT32_MAX));
    char *lclbas = block + instancePart;
    char *opds = lclbas + localsPart;
    char *end = opds + opcodeArea;
    ip->engine = q;
    ip->midiChannel = nullptr;
    ip->insno = static_cast<int16_t>(n);

    // Numbers above the highest instrument number belong to user-defined opcode bodies. Their
    // record and its pointer table share one allocation: 3 performance inputs and 1 output give 2
    // * 4 + 12 = 20 table entries. Only the table pointer is set here.
    if (n > q->maxInstrumentNumber) {
        UserOpcodeInfo *u = tp->userOpcode;
        size_t entries = u ? 2 * static_cast<size_t>(u->perfInputCount + u->perfOutputCount) + 12
                           : 12;
        auto *b = static_cast<UserOpcodeIoBuffers *>(
            mmalloc(q, sizeof(UserOpcodeIoBuffers) + entries * sizeof(MYFLT *)));
        if (!b) {
            mfree(q, block);
            return;
        }
        b->transfers = reinterpret_cast<MYFLT **>(b + 1);
        ip->udoBuffers = b;
    }
    if (debug)
        quarelMessage(q, Str("instr %d allocated at %p\n\tlclbas %p, opds %p\n"), n,
                      static_cast<void *>(ip), static_cast<void *>(lclbas),
                      static_cast<void *>(opds));

    // A failure from here on must not leave a half-built instance behind.
    struct Undo {
        QUAREL *q;
        InstrumentInstance *ip;
        bool done = false;
        // Covers each early return below. Until the instance is published, its transfer record can
        // only be the one allocated above, so it is freed without the ownership test that
        // free_instance needs.
        ~Undo()
        {
            if (done)
                return;
            if (ip->udoBuffers)
                mfree(q, ip->udoBuffers);
            mfree(q, ip);
        }
    } undo{q, ip};

    // The tail pointers say where the next opcode is linked in; the last-opcode pointers are what
    // a label records. Both start at the instance itself, whose chain fields lie at the same
    // offsets as in an opcode header, so the first opcode or a leading label needs no special
    // case.
    OpcodeInstanceHeader **initTail = &ip->nextInit, **perfTail = &ip->nextPerf;
    OpcodeInstanceHeader *lastInit = chain_head(ip), *lastPerf = chain_head(ip);
    int labelCount = 0, referenceCount = 0;
    MYFLT *pool = q->globalPoolBase;
    MYFLT *p0 = pfield(ip, 0);
    char *pos = opds;

    for (OpcodeStatement *s = tp->firstStatement; s && !closing_statement(s);
         s = s->nextStatement) {
        StatementText &t = s->text;
        if (t.opcodeIndex == 6) {
            ip->p1 = static_cast<MYFLT>(n);
            continue;
        }
        // No null test is needed, as the first walk looked up these same statements and stopped on
        // a bad index.
        const OpcodeEntry *e = entry_of(q, t.opcodeIndex);
        auto *op = reinterpret_cast<OpcodeInstanceHeader *>(pos);
        const size_t size = block_size(e, t);
        pos += round_up(size, alignof(void *));
        if (size < sizeof(OpcodeInstanceHeader) || pos > end) {
            quarelDie(q, "%s", Str("inconsistent opds total"));
            return;
        }
        if (debug)
            quarelMessage(q, "op %d (%s) allocated at %p\n", t.opcodeIndex, e->name,
                          static_cast<void *>(op));
        op->statement = s;
        op->instance = ip;

        if (t.opcodeIndex == 5) {
            auto *label = reinterpret_cast<LabelBlock *>(op);
            if (e->dataSize < sizeof(LabelBlock)) {
                quarelDie(q, "%s", Str("inconsistent opds total"));
                return;
            }
            // A label is not linked into either chain. It remembers the opcodes before it, so a
            // jump resumes at whatever follows them. Its position in the array is its number,
            // counted from 0 in statement order.
            label->prevInit = lastInit;
            label->prevPerf = lastPerf;
            auto *labels = label_array<OpcodeInstanceHeader *>(q, &q->labelOpcodes,
                                                               &q->labelCapacity, labelCount + 1);
            labels[labelCount++] = op;
            continue;
        }

        unsigned flags = e->threadFlags;
        bool toInit = false, toPerf = false;
        // A row without pass flags is placed by the statement: type 'b' runs the init routine, any
        // other type runs the control routine at performance time. Otherwise the flags decide, and
        // a row may join both chains.
        if ((flags & quarel::kPassMask) == 0) {
            if (t.pftype == 'b') {
                op->iopadr = e->initRoutine;
                toInit = true;
            } else {
                op->opadr = e->controlRoutine;
                toPerf = true;
            }
        } else {
            if (flags & quarel::kInitOnly) {
                op->iopadr = e->initRoutine;
                toInit = true;
            }
            if (flags & quarel::kControlAudio) {
                // The control routine is chosen unless the row is marked audio-only. Even then a
                // 'k' or 'c' statement uses it when the row has one; all other cases take the
                // audio routine.
                bool control = !(flags & quarel::kAudioOnly) ||
                               ((t.pftype == 'k' || t.pftype == 'c') && e->controlRoutine);
                op->opadr = control ? e->controlRoutine : e->audioRoutine;
                toPerf = true;
                if (debug)
                    quarelMessage(q, "opadr = %p\n", reinterpret_cast<void *>(op->opadr));
            }
        }
        if (toInit && !op->iopadr) {
            quarelDie(q, "%s", Str("null iopadr"));
            return;
        }
        if (toPerf && !op->opadr) {
            quarelDie(q, "%s", Str("null opadr"));
            return;
        }
        // Opcodes are appended in statement order, so each chain runs in the order of the
        // orchestra text. An opcode in both chains uses a separate link for each.
        if (toInit) {
            *initTail = op;
            initTail = &op->nextInit;
            lastInit = op;
        }
        if (toPerf) {
            *perfTail = op;
            perfTail = &op->nextPerf;
            lastPerf = op;
        }

        // Argument pointers: the statement's outputs, null for the outputs
        // it leaves out, then its inputs.
        size_t argOffset = quarel::argument_offset(e);
        auto **argp = reinterpret_cast<MYFLT **>(reinterpret_cast<char *>(op) + argOffset);
        auto **argEnd = reinterpret_cast<MYFLT **>(reinterpret_cast<char *>(op) + size);
        const ArgumentIndexList *outs = t.outputIndexes, *ins = t.inputIndexes;
        int outCount = outs ? outs->count : 0, inCount = ins ? ins->count : 0;
        int padCount = std::max(
            0, static_cast<int>(e->outputTypes ? std::strlen(e->outputTypes) : 0) - outCount);
        // Checked before any slot is written. The limit is the block's own size, not the rounded
        // one, so the pointers cannot run into the next opcode.
        if (argp + outCount + padCount + inCount > argEnd) {
            quarelDie(q, "%s", Str("inconsistent opds total"));
            return;
        }
        if (debug)
            quarelMessage(q, "argptrs:");
        // A positive index counts from the global pool. Zero or a moderately negative one counts
        // up from p0, so -4 becomes p0 + 4, which is p4 or a local further on. Indexes below the
        // label limit name a label: the slot is noted for later and false is returned.
        auto resolve = [&](int i, MYFLT **slot) {
            if (i > 0) {
                *slot = pool + i;
            } else if (i < LABEL_INDEX_LIMIT) {
                auto *refs = label_array<LabelReference>(q, &q->labelReferences,
                                                         &q->labelReferenceCapacity,
                                                         referenceCount + 1);
                refs[referenceCount++] = {i - LABEL_INDEX_BASE, slot};
                return false;
            } else {
                *slot = p0 - i;
            }
            return true;
        };
        for (int k = 0; k < outCount; k++) {
            resolve(outs->indexes[k], argp);
            if (debug)
                quarelMessage(q, "\t%p", static_cast<void *>(*argp));
            argp++;
        }
        // Nulls keep the inputs at their declared places: 4 declared outputs with 1 written give 3
        // nulls. A routine can test the slot to see whether that output is wanted.
        for (int k = 0; k < padCount; k++) {
            *argp++ = nullptr;
            if (debug)
                quarelMessage(q, "\tPADOUT");
        }
        for (int k = 0; k < inCount; k++) {
            bool resolved = resolve(ins->indexes[k], argp);
            if (debug) {
                if (resolved)
                    quarelMessage(q, "\t%p", static_cast<void *>(*argp));
                else
                    quarelMessage(q, "\t***lbl");
            }
            argp++;
        }
        if (debug)
            quarelMessage(q, "\n");
    }

    // Read again from the engine because the arrays may have moved while growing. References wait
    // until now because a jump may name a label that stands later in the instrument.
    auto *labels = static_cast<OpcodeInstanceHeader **>(q->labelOpcodes);
    auto *refs = static_cast<LabelReference *>(q->labelReferences);
    for (int r = referenceCount - 1; r >= 0; r--) {
        if (refs[r].label < 0 || refs[r].label >= labelCount) {
            quarelDie(q, Str("label %d not found in instr %d"), refs[r].label, n);
            return;
        }
        *refs[r].slot = reinterpret_cast<MYFLT *>(labels[refs[r].label]);
    }

    // Nothing can fail from here on, so the instance is handed to the template: appended to its
    // instance list and pushed on the front of its free list.
    undo.done = true;
    ip->prvinst = tp->lastInstance;
    if (tp->lastInstance)
        tp->lastInstance->nxtinst = ip;
    else
        tp->firstInstance = ip;
    tp->lastInstance = ip;
    ip->nxtact = tp->freeInstances;
    tp->freeInstances = ip;
}

// Call it only for an active instance: the counts drop unconditionally, and a second push would
// tie the free list into a loop. Deinit routines run first, while the instance and its call bodies
// are still linked.
void deactivate_instance(QUAREL *q, InstrumentInstance *ip)
{
    InstrumentTemplate *tp = q->instrumentTemplates[ip->insno];
    if (ip->deinitList)
        quarelDeinitialiseOpcodes(q, ip);
    tp->activeCount--;
    // Bodies of calls were never counted as notes.
    if (!ip->udoBuffers) {
        if (ip->releaseTime > 0)
            tp->releasingCount--;
        q->cpuLoadTotal -= tp->cpuLoad;
    }
    // The links between call and body are cut before the body is ended, so the body's own clean-up
    // cannot come back through this call. The recursion ends bodies nested deeper in the same way.
    // The call's performance routine goes back to useropcd for the next use of this instance.
    if (UserOpcodeInstance *call = ip->udoCallChain) {
        ip->udoCallChain = nullptr;
        if (InstrumentInstance *body = call->bodyInstance) {
            call->bodyInstance = nullptr;
            if (body->actflg)
                deactivate_instance(q, body);
        }
        call->h.opadr = useropcd;
    }
    if (SubinstrumentCall *call = ip->subinstrCallChain) {
        ip->subinstrCallChain = nullptr;
        if (InstrumentInstance *body = call->bodyInstance) {
            call->bodyInstance = nullptr;
            if (body->actflg)
                deactivate_instance(q, body);
        }
    }
    if (debug_on(q)) {
        if (tp->templateName)
            quarelMessage(q, Str("removed instance of instr %s\n"), tp->templateName);
        else
            quarelMessage(q, Str("removed instance of instr %d\n"), ip->insno);
    }
    // A null back link means the instance is not on the active list, so there is nothing to
    // unlink. This must come before the push on the free list below, which overwrites nxtact.
    if (ip->prvact) {
        ip->prvact->nxtact = ip->nxtact;
        if (ip->nxtact)
            ip->nxtact->prvact = ip->prvact;
        ip->prvact = nullptr;
        if (auto *ps = static_cast<PerformanceState *>(q->performanceState))
            ps->activeRemovals++;
    }
    ip->actflg = 0;
    ip->nxtoff = nullptr;
    forget_placement(q, ip);
    ip->nxtact = tp->freeInstances;
    tp->freeInstances = ip;
    if (ip->fdList)
        fdchclose(q, ip);
}

void orcompact(QUAREL *q)
{
    bool freed = false;
    // The anchor only heads the template chain, so the walk starts at the template after it.
    for (InstrumentTemplate *tp = q->templateAnchor ? q->templateAnchor->nextTemplate : nullptr;
         tp; tp = tp->nextTemplate)
        freed |= compact_template(q, tp);
    if (freed)
        quarelMessage(q, "%s", Str("inactive allocs returned to freespace\n"));
}

void print_instance_table(QUAREL *q)
{
    quarelMessage(q, "insno\tinstanc\tnxtinst\tprvinst\tnxtact\tprvact\tnxtoff\tactflg\tofftim\n");
    for (InstrumentTemplate *tp = q->templateAnchor ? q->templateAnchor->nextTemplate : nullptr;
         tp; tp = tp->nextTemplate)
        for (InstrumentInstance *ip = tp->firstInstance; ip; ip = ip->nxtinst)
            quarelMessage(q, "%d\t%p\t%p\t%p\t%p\t%p\t%p\t%d\t%3.1f\n", ip->insno,
                          static_cast<void *>(ip), static_cast<void *>(ip->nxtinst),
                          static_cast<void *>(ip->prvinst), static_cast<void *>(ip->nxtact),
                          static_cast<void *>(ip->prvact), static_cast<void *>(ip->nxtoff),
                          ip->actflg, ip->offtim);
}

int prealloc(QUAREL *q, void *data)
{
    auto *p = static_cast<PreallocCall *>(data);
    int isString = p->h.statement ? p->h.statement->text.inputStringMask & 1 : 0;
    // The flag counts as its integer part; NaN is not zero.
    const bool isOpcode = !(std::fabs(*p->isOpcode) < 1.0f);
    int n = strarg2opcno(q, p->instrument, isString, isOpcode ? 1 : 0);
    int highest = std::max(q->maxInstrumentNumber, q->maxOpcodeInstrumentNumber);
    if (n <= 0 || n > highest || !q->instrumentTemplates[n])
        return -1;
    InstrumentTemplate *tp = q->instrumentTemplates[n];
    const double wanted = *p->count;
    if (!(wanted > -2147483648.0 && wanted < 2147483648.0))  // NaN too
        return quarelInitError(q, Str("prealloc: %g is not a count of instances"), wanted);
    // Counts against active instances only: a count of 3.9 with 1 active allocates 3 - 1 = 2, even
    // if free ones exist already. A count at or below the active number allocates nothing. The
    // 64-bit counter keeps the subtraction from overflowing.
    for (int64_t k = static_cast<int64_t>(wanted) - tp->activeCount; k > 0; k--)
        instance_alloc(q, n);
    return 0;
}

int delete_instr(QUAREL *q, void *data)
{
    auto *p = static_cast<RemoveCall *>(data);
    int isString = p->h.statement ? p->h.statement->text.inputStringMask & 1 : 0;
    int n = 0;
    // Numbers round to the nearest whole, so 4.6 means 5 and 0.3 means 0. An unknown or
    // out-of-range instrument is ignored and reported as success.
    if (isString)
        n = strarg2insno(q, p->instrument, 1);
    else if (*p->instrument > 0.0f && *p->instrument < 32768.0f)
        n = static_cast<int>(*p->instrument + 0.5f);
    if (n <= 0 || n > q->maxInstrumentNumber || !q->instrumentTemplates[n])
        return 0;
    InstrumentTemplate *tp = q->instrumentTemplates[n];
    // All instances are checked before anything is changed, so a refused removal leaves the
    // instrument intact.
    for (InstrumentInstance *ip = tp->firstInstance; ip; ip = ip->nxtinst)
        if (ip->actflg) {
            if (tp->templateName)
                return quarelInitError(q, Str("Instrument %s is still active"),
                                       tp->templateName);
            return quarelInitError(q, Str("Instrument %d is still active"), n);
        }

    q->instrumentTemplates[n] = nullptr;
    // Still playable under another number: only this number goes.
    for (int k = 0; k <= q->maxInstrumentNumber; k++)
        if (q->instrumentTemplates[k] == tp) {
            // Drops n from the list in place and keeps the -1 end mark: 3, 7, -1 becomes 7, -1
            // when 3 is removed. The template and its instances stay for the other numbers.
            if (int *numbers = tp->instrumentNumbers) {
                int *w = numbers;
                for (int *r = numbers; *r != -1; r++)
                    if (*r != n)
                        *w++ = *r;
                *w = -1;
            }
            return 0;
        }

    InstrumentTemplate *prev = q->templateAnchor;
    while (prev && prev->nextTemplate != tp)
        prev = prev->nextTemplate;
    // Leaves before anything is freed if the template is not on the chain.
    if (!prev)
        return -1;
    // No instance is active at this point, so each can be freed. The template goes last because
    // free_instance still updates its list ends, and the statements are read from it.
    for (InstrumentInstance *ip = tp->firstInstance, *next; ip; ip = next) {
        next = ip->nxtinst;
        free_instance(q, tp, ip);
    }
    prev->nextTemplate = tp->nextTemplate;
    for (OpcodeStatement *s = tp->firstStatement, *next; s; s = next) {
        next = s->nextStatement;
        mfree(q, s);
    }
    mfree(q, tp->instrumentNumbers);
    mfree(q, tp->psetData);
    mfree(q, tp);
    return 0;
}

using namespace quarel::row_flags;

// Both opcodes carry only the init flag, so instance_alloc links them into the init chain and they
// need no performance routine.
const OpcodeEntry instance_rows[] = {
    {"prealloc", sizeof(PreallocCall), kInitOnly, "", "Tio", prealloc, nullptr, nullptr, nullptr,
     0},
    {"remove", sizeof(RemoveCall), kInitOnly, "", "T", delete_instr, nullptr, nullptr, nullptr, 0},
    quarel::kEndOfRows,
};

}  // extern "C"
