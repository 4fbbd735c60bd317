// Threads, locks, barriers, timers and external commands.
//
// The exported calls (threads, thread locks, mutexes, barriers, spin locks,
// the process-wide lock, timers, sleeping and commands) are declared in
// quarel.h; this header adds what only the engine itself calls.
#pragma once

#include "quarel.h"

extern "C" {

// Sets the process-wide time resolution; process initialisation calls it
// once. Returns 0.
int set_time_resolution(void);

}  // extern "C"

namespace quarel {

// Threads waiting in the barrier's current cycle, 0 for a null barrier.
// quarelDestroyBarrier refuses while this is not 0.
int barrier_waiting(void *barrier);

// Holds a spin lock for the enclosing scope; a null lock is not taken.
class SpinLockGuard {
public:
    explicit SpinLockGuard(QuarelSpinLock *lock) : lock_(lock)
    {
        if (lock_)
            quarelSpinLock(lock_);
    }
    ~SpinLockGuard()
    {
        if (lock_)
            quarelSpinUnLock(lock_);
    }
    SpinLockGuard(const SpinLockGuard &) = delete;
    SpinLockGuard &operator=(const SpinLockGuard &) = delete;

private:
    QuarelSpinLock *lock_;
};

}  // namespace quarel
