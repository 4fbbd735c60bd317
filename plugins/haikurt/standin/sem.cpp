// Kernel semaphores over C++20 semaphores. Deleting one wakes its waiters,
// which then fail with B_BAD_SEM_ID, as on the real kernel.
#include "kits.h"
#include "system.h"

#include <chrono>
#include <map>
#include <memory>
#include <semaphore>

namespace {

// Releasing this many on delete lets every present and later waiter through.
constexpr std::ptrdiff_t kWakeAll = 1 << 24;

struct Semaphore {
    std::counting_semaphore<INT32_MAX> count{0};
    std::atomic<bool> deleted{false};
    std::atomic<int> waiters{0};  // threads inside an acquire
};

// Counts a thread in for as long as its acquire lasts.
struct Waiting {
    Semaphore &s;
    explicit Waiting(Semaphore &sem) : s(sem) { s.waiters++; }
    ~Waiting() { s.waiters--; }
};

struct Table {
    // Guards the map and next only; counting and blocking happen on the Semaphore itself, outside
    // this lock.
    std::mutex lock;
    std::map<sem_id, std::shared_ptr<Semaphore>> sems;
    sem_id next = 1;
};

Table &table()
{
    static Table t;
    return t;
}

// Hands out a shared copy of the pointer, so a caller can block without the table lock and the
// semaphore outlives a delete_sem that comes meanwhile. Null for an unknown or deleted id.
std::shared_ptr<Semaphore> find(sem_id id)
{
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.sems.find(id);
    return it == t.sems.end() ? nullptr : it->second;
}

}  // namespace

sem_id create_sem(int32 count, const char *)
{
    if (count < 0)
        return B_BAD_VALUE;
    auto s = std::make_shared<Semaphore>();
    if (count > 0)
        s->count.release(count);
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    // Ids only count up, so a deleted id is not given to a later semaphore.
    sem_id id = t.next++;
    t.sems[id] = std::move(s);
    return id;
}

status_t delete_sem(sem_id id)
{
    std::shared_ptr<Semaphore> s;
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.sems.find(id);
        if (it == t.sems.end())
            return B_BAD_SEM_ID;
        s = std::move(it->second);
        t.sems.erase(it);
    }
    // Set before the release: a waiter that wakes must already see the flag, or it would report
    // B_OK.
    s->deleted = true;
    s->count.release(kWakeAll);
    return B_OK;
}

status_t acquire_sem(sem_id id) { return acquire_sem_etc(id, 1, 0, 0); }

status_t acquire_sem_etc(sem_id id, int32 count, uint32 flags, bigtime_t timeout)
{
    std::shared_ptr<Semaphore> s = find(id);
    if (!s)
        return B_BAD_SEM_ID;
    if (count < 1)
        return B_BAD_VALUE;
    Waiting waiting(*s);
    bool timed = (flags & (B_RELATIVE_TIMEOUT | B_ABSOLUTE_TIMEOUT)) != 0;
    // One deadline serves the whole loop: three units with a timeout of 1000 must all arrive
    // within the same 1000 microseconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timed ? timeout : 0);
    for (int32 i = 0; i < count; i++) {
        if (!timed)
            s->count.acquire();
        else if (!s->count.try_acquire_until(deadline))
            return B_TIMED_OUT;
        // A permit from delete_sem looks like a real one, so the flag is read after each unit.
        if (s->deleted)
            return B_BAD_SEM_ID;
    }
    return B_OK;
}

status_t release_sem(sem_id id)
{
    std::shared_ptr<Semaphore> s = find(id);
    if (!s)
        return B_BAD_SEM_ID;
    s->count.release();
    return B_OK;
}

int standin::SemaphoreWaiters(sem_id id)
{
    // A thread counts from just before its first acquire, so it may not be blocked yet.
    std::shared_ptr<Semaphore> s = find(id);
    return s ? s->waiters.load() : 0;
}
