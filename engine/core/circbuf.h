// Circular buffer: a lock-free ring of 32-bit items for one producer and
// one consumer.
#pragma once

#include "quarel.h"

// One slot always stays free, so slotCount slots hold slotCount - 1 items.
// Each side writes only its own index; the other side reads it.
struct CircularBuffer {
    uint32_t *items;
    int writeIndex;
    int readIndex;
    int slotCount;
};
