// Engine memory allocator: every block an instance takes is chained on the
// instance so that reset can give all of them back.
#pragma once

#include "quarel.h"

#include <cstddef>
#include <cstdint>

// Precedes every block; the caller sees only the bytes after it.
struct MemBlockHeader {
    uint32_t magic;         // kMemBlockMagic while live, 0 once freed
    void *userArea;         // address handed out; checked on free
    MemBlockHeader *prev;   // newer neighbour, NULL for the newest block
    MemBlockHeader *next;   // older neighbour, NULL for the oldest block
};

inline constexpr uint32_t kMemBlockMagic = 0x6D426C6B;

extern "C" {
// Releases every block of the instance. Runs while no other thread uses it.
void memRESET(QUAREL *engine);
}

// A NUL-terminated copy in engine memory of the first `length` bytes of `s`
// (of all of `s`); NULL when memory fails outside an API entry.
char *copy_text(QUAREL *engine, const char *s, size_t length);
char *copy_text(QUAREL *engine, const char *s);
