// Threads, locks, barriers, timers, sleeping and commands.
#include "engine/core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs `body` on an engine thread and joins it.
uintptr_t run_on_thread(std::function<uintptr_t()> body)
{
    void *t = quarelCreateThread(
        [](void *ud) -> uintptr_t { return (*static_cast<std::function<uintptr_t()> *>(ud))(); },
        &body);
    EXPECT_NE(t, nullptr);
    uintptr_t r = quarelJoinThread(t);
    std::free(t);
    return r;
}

TEST(Threads, JoinReturnsTheRoutinesValueAndIdsDiffer)
{
    void *mainId = quarelGetCurrentThreadId();
    ASSERT_NE(mainId, nullptr);
    bool sameAsMain = true;
    uintptr_t r = run_on_thread([&]() -> uintptr_t {
        void *id = quarelGetCurrentThreadId();
        sameAsMain = pthread_equal(*static_cast<pthread_t *>(id), *static_cast<pthread_t *>(mainId));
        std::free(id);
        return 0xC0FFEE;
    });
    EXPECT_EQ(r, 0xC0FFEEu);
    EXPECT_FALSE(sameAsMain);
    std::free(mainId);
}

TEST(Threads, AnExceptionInTheRoutineStaysInsideItsThread)
{
    uintptr_t r = run_on_thread([]() -> uintptr_t { throw std::runtime_error("x"); });
    EXPECT_EQ(r, ~uintptr_t(0));
}

TEST(Threads, CreateWithoutRoutineFails)
{
    EXPECT_EQ(quarelCreateThread(nullptr, nullptr), nullptr);
}

TEST(ThreadLock, TimedWaitOnAHeldLock)
{
    void *lock = quarelCreateThreadLock();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(quarelWaitThreadLock(lock, 0), 0);  // free: taken at once

    // A timed wait never gives up early; a busy machine only makes it late.
    struct Case {
        size_t ms;
        int expected;
        double minMs;
    };
    const Case cases[] = {
        {0, EBUSY, 0},
        {50, ETIMEDOUT, 45},
        {1200, ETIMEDOUT, 1150},  // crosses a whole second
    };
    for (const Case &c : cases) {
        double took = 0;
        int r = static_cast<int>(run_on_thread([&]() -> uintptr_t {
            auto t0 = Clock::now();
            int res = quarelWaitThreadLock(lock, c.ms);
            took = ms_since(t0);
            return static_cast<uintptr_t>(res);
        }));
        EXPECT_EQ(r, c.expected) << c.ms << " ms";
        EXPECT_GE(took, c.minMs) << c.ms << " ms";
    }

    // Released while another thread waits: the waiter takes it. The pause
    // only makes it likely that the waiter is waiting already; taken at
    // once or on release, the result is the same, and the wait is too long
    // to run out on a busy machine.
    int got = -1;
    std::thread waiter([&] {
        got = quarelWaitThreadLock(lock, 600000);
        quarelNotifyThreadLock(lock);
    });
    quarelSleep(20);
    EXPECT_EQ(quarelNotifyThreadLock(lock), 0);
    waiter.join();
    EXPECT_EQ(got, 0);

    EXPECT_EQ(quarelWaitThreadLockNoTimeout(lock), 0);
    EXPECT_EQ(quarelNotifyThreadLock(lock), 0);
    quarelDestroyThreadLock(lock);
}

TEST(Mutex, RecursiveNeedsAsManyUnlocksAsLocks)
{
    void *m = quarelCreateMutex(1);
    ASSERT_NE(m, nullptr);
    auto tryFromOtherThread = [&] {
        return static_cast<int>(run_on_thread([&]() -> uintptr_t {
            int r = quarelLockMutexNoWait(m);
            if (r == 0)
                quarelUnlockMutex(m);
            return static_cast<uintptr_t>(r);
        }));
    };
    EXPECT_EQ(quarelLockMutex(m), 0);
    EXPECT_EQ(quarelLockMutex(m), 0);
    EXPECT_EQ(quarelUnlockMutex(m), 0);
    EXPECT_EQ(tryFromOtherThread(), EBUSY);
    EXPECT_EQ(quarelUnlockMutex(m), 0);
    EXPECT_EQ(tryFromOtherThread(), 0);
    quarelDestroyMutex(m);
    quarelDestroyMutex(nullptr);
}

TEST(Mutex, PlainMutexNoWaitIsBusyWhenHeld)
{
    void *m = quarelCreateMutex(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(quarelLockMutexNoWait(m), 0);
    // Busy, not blocked: a waiting call could not return while this thread
    // holds the mutex.
    EXPECT_EQ(static_cast<int>(run_on_thread(
                  [&]() -> uintptr_t { return static_cast<uintptr_t>(quarelLockMutexNoWait(m)); })),
              EBUSY);
    EXPECT_EQ(quarelUnlockMutex(m), 0);
    quarelDestroyMutex(m);
}

// Every kind of lock keeps a shared counter exact under contention.
TEST(Locks, MutualExclusion)
{
    struct Kind {
        const char *name;
        std::function<void()> lock, unlock;
    };
    QuarelSpinLock spin;
    ASSERT_EQ(quarelSpinInit(&spin), 0);
    void *threadLock = quarelCreateThreadLock();
    void *mutex = quarelCreateMutex(0);
    const Kind kinds[] = {
        {"spin", [&] { quarelSpinLock(&spin); }, [&] { quarelSpinUnLock(&spin); }},
        {"engine", [] { quarelLock(); }, [] { quarelUnLock(); }},
        {"thread lock", [&] { quarelWaitThreadLockNoTimeout(threadLock); },
         [&] { quarelNotifyThreadLock(threadLock); }},
        {"mutex", [&] { quarelLockMutex(mutex); }, [&] { quarelUnlockMutex(mutex); }},
    };
    for (const Kind &k : kinds) {
        long counter = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; t++)
            workers.emplace_back([&] {
                for (int i = 0; i < 20000; i++) {
                    k.lock();
                    long v = counter;
                    counter = v + 1;
                    k.unlock();
                }
            });
        for (auto &w : workers)
            w.join();
        EXPECT_EQ(counter, 80000) << k.name;
    }
    EXPECT_EQ(quarelSpinDestroy(&spin), 0);
    quarelDestroyThreadLock(threadLock);
    quarelDestroyMutex(mutex);
}

// Engine records and channels are zero-filled before their locks are used:
// a zero word is taken at once (a held one would spin here for ever).
TEST(Locks, ZeroFilledSpinLockIsFree)
{
    QuarelSpinLock zero = 0;
    EXPECT_EQ(quarelSpinLock(&zero), 0);
    EXPECT_NE(zero, 0);
    EXPECT_EQ(quarelSpinUnLock(&zero), 0);
    EXPECT_EQ(zero, 0);
}

TEST(Barrier, ExactlyOneOpenerPerCycleAcrossManyCycles)
{
    constexpr int kThreads = 3, kCycles = 200;
    void *b = quarelCreateBarrier(kThreads);
    ASSERT_NE(b, nullptr);
    std::vector<std::atomic<int>> openers(kCycles);
    std::vector<std::atomic<int>> passed(kCycles);
    std::atomic<bool> overtaken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int c = 0; c < kCycles; c++) {
                passed[c]++;
                int r = quarelWaitBarrier(b);
                // Nobody leaves a cycle before all have arrived in it.
                if (passed[c].load() != kThreads)
                    overtaken = true;
                if (r == -1)
                    openers[c]++;
                else if (r != 0)
                    overtaken = true;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(overtaken);
    for (int c = 0; c < kCycles; c++)
        ASSERT_EQ(openers[c].load(), 1) << "cycle " << c;
    EXPECT_EQ(quarelDestroyBarrier(b), 0);
}

TEST(Barrier, DestroyWhileAThreadWaitsIsRefused)
{
    void *b = quarelCreateBarrier(2);
    ASSERT_NE(b, nullptr);
    std::thread waiter([&] { quarelWaitBarrier(b); });
    while (quarel::barrier_waiting(b) == 0)
        quarelSleep(1);
    EXPECT_EQ(quarelDestroyBarrier(b), EBUSY);
    EXPECT_EQ(quarelWaitBarrier(b), -1);
    waiter.join();
    EXPECT_EQ(quarelDestroyBarrier(b), 0);
}

TEST(Barrier, BadArguments)
{
    EXPECT_EQ(quarelCreateBarrier(0), nullptr);
    EXPECT_EQ(quarelDestroyBarrier(nullptr), EINVAL);
    EXPECT_EQ(quarelWaitBarrier(nullptr), EINVAL);
    void *one = quarelCreateBarrier(1);  // a lone thread opens every cycle
    EXPECT_EQ(quarelWaitBarrier(one), -1);
    EXPECT_EQ(quarelWaitBarrier(one), -1);
    EXPECT_EQ(quarelDestroyBarrier(one), 0);
}

TEST(Timer, RealTimeCountsWholeSecondsAndCpuTimeAdvances)
{
    TimerStruct t;
    quarelInitTimerStruct(&t);
    volatile double sink = 0;
    // Busy until the processor clock has advanced; a loaded machine only
    // makes this take longer.
    auto t0 = Clock::now();
    double cpu = 0;
    while ((cpu = quarelGetCPUTime(&t)) < 0.05 && ms_since(t0) < 20000)
        for (int i = 0; i < 10000; i++)
            sink = sink + i;
    EXPECT_GE(cpu, 0.05);
    EXPECT_LT(cpu, 5.0);
    // Whole seconds of the clock: at least the whole seconds slept, at most
    // one more than the seconds that passed around the readings, however
    // late the sleep ends.
    auto outer = Clock::now();
    quarelInitTimerStruct(&t);
    auto inner = Clock::now();
    quarelSleep(1400);
    const double slept = ms_since(inner) / 1000;
    const double real = quarelGetRealTime(&t);
    const int64_t seedLead =
        static_cast<int64_t>(quarelGetRandomSeedFromTime()) - static_cast<uint32_t>(t.realStart);
    const double passed = ms_since(outer) / 1000;
    EXPECT_EQ(real, std::floor(real));
    EXPECT_GE(real, std::floor(slept));
    EXPECT_LE(real, std::floor(passed) + 1);
    EXPECT_GE(seedLead, real);
    EXPECT_LE(seedLead, std::floor(passed) + 1);
}

std::atomic<int> interrupts{0};
void on_usr1(int) { interrupts++; }

// Signals keep coming for as long as the sleep lasts, so it is interrupted
// however the two threads are scheduled; should none arrive in time, the
// sleep is tried again.
TEST(Sleep, LastsTheWholeTimeEvenWhenInterrupted)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_usr1;  // no SA_RESTART: the sleep sees EINTR
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t self = pthread_self();
    std::mutex gate;
    bool sleeping = false, done = false;
    std::thread kicker([&] {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(gate);
                if (done)
                    return;
                if (sleeping)
                    pthread_kill(self, SIGUSR1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto set = [&](bool &flag, bool value) {
        std::lock_guard<std::mutex> g(gate);
        flag = value;
    };
    int interrupted = 0;
    for (int attempt = 0; attempt < 100 && interrupted == 0; attempt++) {
        const int before = interrupts;
        set(sleeping, true);
        auto t0 = Clock::now();
        quarelSleep(150);
        const double took = ms_since(t0);
        set(sleeping, false);
        interrupted = interrupts - before;
        if (interrupted)
            EXPECT_GE(took, 149.0) << interrupted << " interruptions";
    }
    set(done, true);
    kicker.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(interrupted, 0) << "no signal reached the sleep";
}

TEST(RunCommand, ExitStatusesAndFailures)
{
    struct Case {
        std::vector<const char *> argv;
        long expected;
    };
    const Case cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3", nullptr}, 3},
        {{"sh", "-c", "kill -9 $$", nullptr}, 255},              // ended by a signal
        {{"no-such-program-quarel-test", nullptr}, 255},         // exec fails in the child
        // The arguments reach the program untouched: no shell in between.
        {{"sh", "-c", "test \"$1\" = 'a b;$(x)'", "sh", "a b;$(x)", nullptr}, 0},
        {{nullptr}, -1},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv = c.argv;
        if (argv.back())
            argv.push_back(nullptr);
        EXPECT_EQ(quarelRunCommand(argv.data(), 0), c.expected) << (c.argv[0] ? c.argv[0] : "(null)");
    }
    EXPECT_EQ(quarelRunCommand(nullptr, 0), -1);
}

TEST(RunCommand, NoWaitReturnsTheChildsProcessId)
{
    const char *argv[] = {"sh", "-c", "exit 7", nullptr};
    long pid = quarelRunCommand(argv, 1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
