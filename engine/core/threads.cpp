// Threads, locks, barriers, timers and external commands: a thin portable
// layer over POSIX threads and processes. Handles are opaque to callers.
#include "engine/core/threads.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Factor that turns time-of-day differences into seconds.
double realTimeResolution = 1.0;

// The engine lock: guards the process-wide list of instances.
pthread_mutex_t engineLock = PTHREAD_MUTEX_INITIALIZER;

struct ThreadStart {
    QuarelThreadRoutine routine;
    void *userData;
};

void *thread_trampoline(void *arg)
{
    ThreadStart start = *static_cast<ThreadStart *>(arg);
    std::free(arg);
    // An exception must not leave the thread: it would end the process.
    try {
        return reinterpret_cast<void *>(start.routine(start.userData));
    } catch (...) {
        return reinterpret_cast<void *>(~uintptr_t(0));
    }
}

struct Barrier {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int arrived;
    int threadCount;
    int cycle;
};

int64_t time_of_day_seconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec);
}

// The processor clock as an unsigned 32-bit number of microseconds.
uint32_t cpu_clock()
{
    return static_cast<uint32_t>(static_cast<unsigned long>(std::clock()));
}

}  // namespace

int quarel::barrier_waiting(void *barrier)
{
    if (!barrier)
        return 0;
    auto *b = static_cast<Barrier *>(barrier);
    pthread_mutex_lock(&b->mutex);
    int n = b->arrived;
    pthread_mutex_unlock(&b->mutex);
    return n;
}

extern "C" {

// ---- threads ----

QL_API void *quarelCreateThread(QuarelThreadRoutine routine, void *userData)
{
    if (!routine)
        return nullptr;
    auto *handle = static_cast<pthread_t *>(std::malloc(sizeof(pthread_t)));
    auto *start = static_cast<ThreadStart *>(std::malloc(sizeof(ThreadStart)));
    if (!handle || !start) {
        std::free(handle);
        std::free(start);
        return nullptr;
    }
    start->routine = routine;
    start->userData = userData;
    if (pthread_create(handle, nullptr, thread_trampoline, start) != 0) {
        std::free(handle);
        std::free(start);
        return nullptr;
    }
    return handle;
}

QL_API uintptr_t quarelJoinThread(void *thread)
{
    if (!thread)
        return static_cast<uintptr_t>(EINVAL);
    void *result = nullptr;
    int err = pthread_join(*static_cast<pthread_t *>(thread), &result);
    if (err != 0)
        return static_cast<uintptr_t>(err);
    return reinterpret_cast<uintptr_t>(result);
}

QL_API void *quarelGetCurrentThreadId(void)
{
    auto *id = static_cast<pthread_t *>(std::malloc(sizeof(pthread_t)));
    if (id)
        *id = pthread_self();
    return id;
}

// ---- thread locks (plain mutexes with a timed wait) ----

QL_API void *quarelCreateThreadLock(void)
{
    auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (!m)
        return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        std::free(m);
        return nullptr;
    }
    return m;
}

QL_API int quarelWaitThreadLock(void *lock, size_t milliseconds)
{
    if (!lock)
        return EINVAL;
    auto *m = static_cast<pthread_mutex_t *>(lock);
    int r = pthread_mutex_trylock(m);
    if (r == 0 || milliseconds == 0)
        return r;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec until;
    size_t wholeSeconds = milliseconds / 1000;
    // A wait too long to express is a wait for as long as the clock reaches.
    if (wholeSeconds > static_cast<size_t>(LONG_MAX - now.tv_sec - 1))
        until.tv_sec = LONG_MAX;
    else
        until.tv_sec = now.tv_sec + static_cast<time_t>(wholeSeconds);
    long ns = static_cast<long>(milliseconds % 1000) * 1000000L +
              static_cast<long>(now.tv_usec) * 1000L;
    if (ns >= 1000000000L) {
        ns -= 1000000000L;
        if (until.tv_sec < LONG_MAX)
            until.tv_sec++;
    }
    until.tv_nsec = ns;
    return pthread_mutex_timedlock(m, &until);
}

QL_API int quarelWaitThreadLockNoTimeout(void *lock)
{
    if (!lock)
        return EINVAL;
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(lock));
}

QL_API int quarelNotifyThreadLock(void *lock)
{
    if (!lock)
        return EINVAL;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(lock));
}

QL_API void quarelDestroyThreadLock(void *lock)
{
    if (!lock)
        return;
    int err = pthread_mutex_destroy(static_cast<pthread_mutex_t *>(lock));
    if (err != 0) {
        // Still in use: keep the memory rather than free a live mutex.
        std::fprintf(stderr, "quarelDestroyThreadLock: %s\n", std::strerror(err));
        return;
    }
    std::free(lock);
}

// ---- mutexes ----

QL_API void *quarelCreateMutex(int isRecursive)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return nullptr;
    void *result = nullptr;
    if (pthread_mutexattr_settype(&attr, isRecursive ? PTHREAD_MUTEX_RECURSIVE
                                                     : PTHREAD_MUTEX_DEFAULT) == 0) {
        auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
        if (m && pthread_mutex_init(m, &attr) == 0)
            result = m;
        else
            std::free(m);
    }
    pthread_mutexattr_destroy(&attr);
    return result;
}

QL_API int quarelLockMutex(void *mutex)
{
    if (!mutex)
        return EINVAL;
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex));
}

QL_API int quarelLockMutexNoWait(void *mutex)
{
    if (!mutex)
        return EINVAL;
    return pthread_mutex_trylock(static_cast<pthread_mutex_t *>(mutex));
}

QL_API int quarelUnlockMutex(void *mutex)
{
    if (!mutex)
        return EINVAL;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex));
}

QL_API void quarelDestroyMutex(void *mutex)
{
    if (!mutex)
        return;
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(mutex));
    std::free(mutex);
}

// ---- barriers ----

QL_API void *quarelCreateBarrier(unsigned int threadCount)
{
    // A cycle of no threads could never open.
    if (threadCount == 0 || threadCount > static_cast<unsigned int>(INT_MAX))
        return nullptr;
    auto *b = static_cast<Barrier *>(std::malloc(sizeof(Barrier)));
    if (!b)
        return nullptr;
    if (pthread_mutex_init(&b->mutex, nullptr) != 0) {
        std::free(b);
        return nullptr;
    }
    if (pthread_cond_init(&b->cond, nullptr) != 0) {
        pthread_mutex_destroy(&b->mutex);
        std::free(b);
        return nullptr;
    }
    b->arrived = 0;
    b->cycle = 0;
    b->threadCount = static_cast<int>(threadCount);
    return b;
}

QL_API int quarelDestroyBarrier(void *barrier)
{
    if (!barrier)
        return EINVAL;
    if (quarel::barrier_waiting(barrier) > 0)
        return EBUSY;
    auto *b = static_cast<Barrier *>(barrier);
    pthread_cond_destroy(&b->cond);
    pthread_mutex_destroy(&b->mutex);
    std::free(b);
    return 0;
}

QL_API int quarelWaitBarrier(void *barrier)
{
    if (!barrier)
        return EINVAL;
    auto *b = static_cast<Barrier *>(barrier);
    pthread_mutex_lock(&b->mutex);
    b->arrived++;
    int cycle = b->cycle;
    if (b->arrived < b->threadCount) {
        while (cycle == b->cycle)
            pthread_cond_wait(&b->cond, &b->mutex);
        pthread_mutex_unlock(&b->mutex);
        return 0;
    }
    b->arrived = 0;
    b->cycle++;
    pthread_cond_broadcast(&b->cond);
    pthread_mutex_unlock(&b->mutex);
    return -1;
}

// ---- spin locks (process-private) ----
// 0 is unlocked, so a lock word in zero-filled memory (a fresh or reset
// engine record, a calloc'ed channel) is a valid unlocked lock.

QL_API int quarelSpinInit(QuarelSpinLock *lock)
{
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    return 0;
}

QL_API int quarelSpinLock(QuarelSpinLock *lock)
{
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    return 0;
}

QL_API int quarelSpinUnLock(QuarelSpinLock *lock)
{
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    return 0;
}

QL_API int quarelSpinDestroy(QuarelSpinLock *lock)
{
    (void)lock;
    return 0;
}

// ---- the process-wide engine lock ----

QL_API void quarelLock(void) { pthread_mutex_lock(&engineLock); }

QL_API void quarelUnLock(void) { pthread_mutex_unlock(&engineLock); }

// ---- timers ----

int set_time_resolution(void)
{
    realTimeResolution = 1.0;
    std::fprintf(stderr, "time resolution is %.3f ns\n", 1.0e9);
    return 0;
}

QL_API void quarelInitTimerStruct(TimerStruct *timer)
{
    timer->realStart = time_of_day_seconds();
    timer->cpuStart = cpu_clock();
}

QL_API double quarelGetRealTime(TimerStruct *timer)
{
    return static_cast<double>(time_of_day_seconds() - timer->realStart) * realTimeResolution;
}

QL_API double quarelGetCPUTime(TimerStruct *timer)
{
    // The clock wraps at 2^32 microseconds; the difference is taken modulo that.
    uint32_t ticks = cpu_clock() - static_cast<uint32_t>(timer->cpuStart);
    return static_cast<double>(ticks) * 0.000001;
}

QL_API uint32_t quarelGetRandomSeedFromTime(void)
{
    return static_cast<uint32_t>(time_of_day_seconds());
}

// ---- processes ----

QL_API long quarelRunCommand(const char *const *argv, int noWait)
{
    if (!argv || !argv[0])
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // No shell: the vector is the program and its arguments as given.
        execvp(argv[0], const_cast<char *const *>(argv));
        // _exit, not exit: the child must not run the host's exit handlers
        // or flush the parent's copied stdio buffers.
        _exit(255);
    }
    if (pid <= 0 || noWait)
        return static_cast<long>(pid);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // ECHILD: the child was reaped elsewhere; its status is lost.
            return errno == ECHILD ? 255 : -1;
        }
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 255;
    }
}

QL_API void quarelSleep(size_t milliseconds)
{
    struct timespec ts;
    size_t seconds = milliseconds / 1000;
    ts.tv_sec = seconds > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    struct timespec rest;
    while (nanosleep(&ts, &rest) != 0 && errno == EINTR)
        ts = rest;
}

}  // extern "C"
