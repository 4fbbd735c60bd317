// Channel bus internals shared with the channel opcodes.
#pragma once

#include "quarel.h"

#include "engine/core/engine.h"

#include <cstddef>
#include <new>

namespace quarel {

// Channel type bits: kind in the low two bits, then the directions.
enum : int {
    kChannelControl = 1,
    kChannelAudio = 2,
    kChannelString = 3,
    kChannelKindMask = 3,
    kChannelInput = 16,
    kChannelOutput = 32,
};

// One named channel; the name and (unless external) the data follow it in
// the same block.
struct BusChannel {
    BusChannel *next;
    ControlChannelParams *params;
    void *data;
    QuarelSpinLock lock;
    int type;
    size_t dataSize;  // bytes behind data owned by this block; 0 for external data
    char name[1];
};

// Runs an engine allocation so that running out of memory comes back as
// null instead of unwinding the caller (who may be inside a performance
// pass); the engine's pass state is left as it was.
template <class F>
void *guarded_alloc(QUAREL *q, F &&alloc)
{
    struct Saved {
        InstrumentInstance *instance;
        OpcodeInstanceHeader *initOp, *perfOp;
        int reinit, tie, initErrors, perfErrors, state, pending;
    } saved{q->currentInstance, q->currentInitOpcode, q->currentPerfOpcode, q->reinitFlag,
            q->tieFlag, q->initErrorCount, q->perfErrorCount, static_cast<int>(q->engineState),
            q->pendingJump};
    auto restore = [&] {
        q->currentInstance = saved.instance;
        q->currentInitOpcode = saved.initOp;
        q->currentPerfOpcode = saved.perfOp;
        q->reinitFlag = saved.reinit;
        q->tieFlag = saved.tie;
        q->initErrorCount = saved.initErrors;
        q->perfErrorCount = saved.perfErrors;
        q->engineState = saved.state;
        q->pendingJump = saved.pending;
    };
    JumpScope scope{static_cast<JumpScope *>(q->errorJump)};
    q->errorJump = &scope;
    void *p = nullptr;
    try {
        p = alloc();
    } catch (const FatalJump &) {
        p = nullptr;
    } catch (const std::bad_alloc &) {
        // The engine's allocator has reported its own failures; this one
        // would go unsaid.
        report_memory_failure(q, nullptr);
        p = nullptr;
    }
    q->errorJump = scope.prev;
    if (!p)
        restore();
    return p;
}

// The channel of this name, or null.
BusChannel *find_channel(QUAREL *q, const char *name);

// Creates a channel. *data null: the channel gets its own zeroed data,
// returned in *data; otherwise the channel shares the caller's storage.
// 0, -1 (bad type or name) or -4.
int create_channel(QUAREL *q, MYFLT **data, const char *name, int type);

// Grows a numbered float array to n floats, zeroing the new ones.
// 0, or -4 with the array untouched.
int grow_channel_array(QUAREL *q, MYFLT **array, int *count, long long n);

// Grows a numbered fsig array to n entries shaped like the template.
int grow_fsig_channels(QUAREL *q, FsigChannelFrame **array, int *count, long long n,
                       const FsigChannelFrame &shape);

}  // namespace quarel
