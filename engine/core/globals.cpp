// Global variables of an engine instance.
#include "engine/core/globals.h"
#include "engine/core/registry.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps an instance's named memory blocks in a 256-bucket hash table that hangs off
// q->globalVariables. Create builds the table on demand and appends one allocation to the bucket
// its name hashes to; query and destroy hash the same way and then compare names. No lock is
// taken, so a create or destroy must not overlap other calls on the same instance.
constexpr size_t kMaxGlobalSize = 0x7F000000;

// Rounds up to a multiple of 16: 17 becomes 32, while 16 stays 16.
constexpr size_t round16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

GlobalVariable **table(QUAREL *q) { return static_cast<GlobalVariable **>(q->globalVariables); }

}  // namespace

extern "C" {

QL_API int quarelCreateGlobalVariable(QUAREL *q, const char *name, size_t nbytes)
{
    if (!table(q)) {
        auto **t = static_cast<GlobalVariable **>(std::calloc(256, sizeof(GlobalVariable *)));
        if (!t)
            return QUAREL_MEMORY;
        q->globalVariables = t;
    }
    if (!name || !name[0] || nbytes == 0 || nbytes >= kMaxGlobalSize)
        return QUAREL_ERROR;
    // With name and memory each below 0x7F000000, the sum of the parts cannot wrap even a 32-bit
    // size_t.
    size_t nameLen = std::strlen(name);
    if (nameLen >= kMaxGlobalSize)
        return QUAREL_ERROR;
    size_t head = round16(sizeof(GlobalVariable));
    size_t nameBytes = round16(nameLen + 1);
    auto *base = static_cast<char *>(std::calloc(1, head + nameBytes + round16(nbytes)));
    if (!base)
        return QUAREL_MEMORY;
    auto *v = reinterpret_cast<GlobalVariable *>(base);
    v->name = base + head;
    v->memory = base + head + nameBytes;
    std::memcpy(v->name, name, nameLen + 1);

    GlobalVariable **slot = &table(q)[name_hash_8(name)];
    // Walks the links themselves, so on leaving the loop slot is the null link at the tail, or the
    // bucket head if it was empty. A duplicate name keeps the old variable.
    for (; *slot; slot = &(*slot)->next) {
        if (std::strcmp((*slot)->name, name) == 0) {
            std::free(base);
            return QUAREL_ERROR;
        }
    }
    *slot = v;
    return QUAREL_SUCCESS;
}

QL_API void *quarelQueryGlobalVariable(QUAREL *q, const char *name)
{
    if (!table(q) || !name || !name[0])
        return nullptr;
    for (GlobalVariable *v = table(q)[name_hash_8(name)]; v; v = v->next)
        if (std::strcmp(v->name, name) == 0)
            return v->memory;
    return nullptr;
}

// For names the caller created itself; a name that is absent gives null
// rather than another variable's memory.
QL_API void *quarelQueryGlobalVariableNoCheck(QUAREL *q, const char *name)
{
    GlobalVariable **t = table(q);
    if (!t || !name)
        return nullptr;
    for (GlobalVariable *v = t[name_hash_8(name)]; v; v = v->next)
        if (std::strcmp(v->name, name) == 0)
            return v->memory;
    return nullptr;
}

QL_API int quarelDestroyGlobalVariable(QUAREL *q, const char *name)
{
    if (!quarelQueryGlobalVariable(q, name))
        return QUAREL_ERROR;
    for (GlobalVariable **slot = &table(q)[name_hash_8(name)]; *slot; slot = &(*slot)->next) {
        GlobalVariable *v = *slot;
        if (std::strcmp(v->name, name) == 0) {
            *slot = v->next;
            // One free releases header, name and memory together.
            std::free(v);
            return QUAREL_SUCCESS;
        }
    }
    return QUAREL_ERROR;
}

void quarelDeleteAllGlobalVariables(QUAREL *q)
{
    GlobalVariable **t = table(q);
    if (!t)
        return;
    for (int i = 0; i < 256; i++) {
        GlobalVariable *v = t[i];
        while (v) {
            GlobalVariable *next = v->next;
            std::free(v);
            v = next;
        }
    }
    std::free(t);
    // Cleared so that a later create builds a new table.
    q->globalVariables = nullptr;
}

}  // extern "C"
