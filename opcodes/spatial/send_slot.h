// Reverb-send buffers shared from a producer (space, locsig) to its readers
// (spsend, locsend). A slot belongs to the producer's data block and lives
// in engine memory until reset, so a reader bound to it never reads freed
// memory, whatever becomes of the producer's note or instance.
#pragma once

#include "quarel.h"

#include <cstdint>

struct SendSlot {
    MYFLT *buffer;  // `channels` runs of ksmps samples, engine memory
    int32_t size;   // floats in buffer
    int channels;   // the producer's send count
};

namespace quarel {

// The slot of a producer's data block, made or grown to hold `channels`
// runs of ksmps samples; `send` gets the start of each run.
inline SendSlot *prepare_slot(QUAREL *q, SendSlot *&slot, int channels, MYFLT **send)
{
    if (!slot)
        slot = static_cast<SendSlot *>(q->mcalloc(q, sizeof(SendSlot)));
    const int32_t need = 4 * q->ksmps;
    if (slot->size < need) {
        q->mfree(q, slot->buffer);
        slot->buffer = static_cast<MYFLT *>(q->mcalloc(q, static_cast<size_t>(need) * sizeof(MYFLT)));
        slot->size = need;
    }
    slot->channels = channels;
    for (int k = 0; k < 4; k++)
        send[k] = slot->buffer + k * q->ksmps;
    return slot;
}

// The producer's note has ended: it sends nothing until its next note.
inline void silence_slot(SendSlot *slot)
{
    if (slot)
        for (int32_t i = 0; i < slot->size; i++)
            slot->buffer[i] = 0.0f;
}

// Copies `channels` sends of one period into the reader's outputs; silence
// when the reader is bound to nothing.
inline void read_slot(QUAREL *q, const SendSlot *slot, MYFLT *const *out, int channels)
{
    const int n = q->ksmps;
    for (int k = 0; k < channels; k++) {
        MYFLT *o = out[k];
        if (slot && (k + 1) * n <= slot->size) {
            const MYFLT *s = slot->buffer + k * n;
            for (int i = 0; i < n; i++)
                o[i] = s[i];
        } else {
            for (int i = 0; i < n; i++)
                o[i] = 0.0f;
        }
    }
}

}  // namespace quarel
