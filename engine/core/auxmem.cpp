// Aux memory and open-file records of instrument instances.
#include "engine/core/auxmem.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/compiler/statement.h"
#include "engine/performance/instance.h"

#include <cstdint>
#include <cstring>

namespace {

// Name of the instrument an instance plays, for the debug listings: the
// named instrument of that number, or the user-defined opcode whose body
// it is. NULL for a numbered instrument.
const char *instrument_name(QUAREL *q, int insno)
{
    if (auto *table = static_cast<NamedInstrumentTable *>(q->namedInstruments))
        for (NamedInstrument *bucket : table->buckets)
            for (NamedInstrument *e = bucket; e; e = e->next)
                if (e->number == insno)
                    return e->name;
    for (UserOpcodeInfo *u = q->opcodeInfo; u; u = u->next)
        if (u->instrumentNumber == insno)
            return u->name;
    return nullptr;
}

void list_heading(QUAREL *q, const char *named, const char *numbered, InstrumentInstance *ip)
{
    if (const char *name = instrument_name(q, ip->insno))
        quarelMessage(q, named, name, static_cast<int>(ip->insno), static_cast<void *>(ip));
    else
        quarelMessage(q, numbered, static_cast<int>(ip->insno), static_cast<void *>(ip));
}

void print_aux_list(QUAREL *q, InstrumentInstance *ip)
{
    if (!ip)
        return;
    list_heading(q, Str("auxlist for instr %s [%d] (%p):\n"), Str("auxlist for instr %d (%p):\n"),
                 ip);
    for (AuxChunk *p = ip->auxList; p; p = p->next)
        quarelMessage(q, Str("\tauxch at %p: size %ld, auxp %p, endp %p\n"),
                      static_cast<void *>(p), static_cast<long>(p->size), p->auxp, p->endp);
}

void print_fd_list(QUAREL *q, InstrumentInstance *ip)
{
    if (!ip)
        return;
    list_heading(q, Str("fdlist for instr %s [%d] (%p):"), Str("fdlist for instr %d (%p):"), ip);
    for (FdEntry *e = ip->fdList; e; e = e->next)
        quarelMessage(q, Str("  fd %p in %p"), static_cast<void *>(e->fd), static_cast<void *>(e));
    quarelMessage(q, "\n");
}

bool debugging(QUAREL *q) { return q->options && q->options->debug; }

void unlink_chunk(InstrumentInstance *ip, AuxChunk *p)
{
    for (AuxChunk **pp = &ip->auxList; *pp; pp = &(*pp)->next)
        if (*pp == p) {
            *pp = p->next;
            return;
        }
}

}  // namespace

extern "C" {

QL_API void quarelAuxAlloc(QUAREL *q, size_t size, AuxChunk *p)
{
    if (!q || !p)
        return;
    if (size > UINT32_MAX) {
        // More than a chunk can record; the allocator's failure for it.
        quarelErrorMsg(q, Str("memory allocate failure for %lu"), static_cast<unsigned long>(size));
        quarelLongJmp(q, -4);
        return;
    }
    // Captured first: a fatal error clears currentInstance on its way out.
    InstrumentInstance *ip = q->currentInstance;
    if (p->auxp) {
        if (p->size == size) {
            std::memset(p->auxp, 0, size);
            return;
        }
        void *old = p->auxp;
        p->auxp = nullptr;
        mfree(q, old);
    } else if (ip) {
        p->next = ip->auxList;
        ip->auxList = p;
    }
    // A chunk on the list always holds a block (one byte for a zero-size
    // request), so a held chunk is never linked a second time. With several
    // performance threads an unused cache line ends it, as it ends an
    // instance: opcodes write their chunks every period, and the next block
    // may be another thread's.
    const size_t apart = q->engineOptions.numThreads > 1 ? 64 : 0;
    void *mem;
    try {
        mem = mcalloc(q, (size ? size : 1) + apart);
    } catch (...) {
        if (ip)
            unlink_chunk(ip, p);
        std::memset(p, 0, sizeof *p);
        throw;
    }
    if (!mem) {
        if (ip)
            unlink_chunk(ip, p);
        std::memset(p, 0, sizeof *p);
        return;
    }
    p->size = static_cast<uint32_t>(size);
    p->auxp = mem;
    p->endp = static_cast<char *>(mem) + size;
    if (debugging(q))
        print_aux_list(q, ip);
}

void fdrecord(QUAREL *q, FdEntry *entry)
{
    InstrumentInstance *ip = q->currentInstance;
    if (!ip || !entry)
        return;
    // Recording an entry twice (a re-initialised opcode) would close the
    // list into a loop.
    for (FdEntry *e = ip->fdList; e; e = e->next)
        if (e == entry)
            return;
    entry->next = ip->fdList;
    ip->fdList = entry;
    if (debugging(q))
        print_fd_list(q, ip);
}

void fdclose(QUAREL *q, FdEntry *entry)
{
    InstrumentInstance *ip = q->currentInstance;
    if (ip && entry) {
        for (FdEntry **pp = &ip->fdList; *pp; pp = &(*pp)->next) {
            if (*pp != entry)
                continue;
            if (FileHandle *f = entry->fd) {
                entry->fd = nullptr;
                quarelFileClose(q, f);
            }
            *pp = entry->next;
            if (debugging(q))
                print_fd_list(q, ip);
            return;
        }
    }
    print_fd_list(q, ip);
    quarelDie(q, Str("fdclose: no record of fd %p"),
              entry ? static_cast<void *>(entry->fd) : nullptr);
}

void auxchfree(QUAREL *q, InstrumentInstance *ip)
{
    if (!ip)
        return;
    if (debugging(q))
        print_aux_list(q, ip);
    while (AuxChunk *p = ip->auxList) {
        void *mem = p->auxp;
        ip->auxList = p->next;
        std::memset(p, 0, sizeof *p);
        mfree(q, mem);
    }
    if (debugging(q))
        print_aux_list(q, ip);
}

void fdchclose(QUAREL *q, InstrumentInstance *ip)
{
    if (!ip)
        return;
    if (debugging(q))
        print_fd_list(q, ip);
    while (FdEntry *e = ip->fdList) {
        ip->fdList = e->next;
        if (FileHandle *f = e->fd) {
            e->fd = nullptr;
            quarelFileClose(q, f);
        }
    }
    if (debugging(q))
        print_fd_list(q, ip);
}

}  // extern "C"
