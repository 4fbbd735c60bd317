// Insertion-ordered pointer sets, the barriers of the performance threads
// and a thread's place among the workers.
#include "engine/performance/parallel.h"

#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/performance/kperf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <pthread.h>


namespace {

// Sets from this size on keep a hash index: a lookup then costs the same
// in a set of a million names as in one of three.
constexpr int kIndexFrom = 8;

// Doubles from 1 until count fits, so 5 gives 8, 8 stays 8 and 0 gives 1. The cache's allocated
// size is stored nowhere: it is worked out again from the count with this function, so each
// allocation of the cache must use it.
unsigned capacity_for(int count)
{
    unsigned c = 1;
    while (c < static_cast<unsigned>(count))
        c *= 2;
    return c;
}

// Refills the cache from the list after a removal, since every later element moves down one place.
// The new block has the size append_to_cache will assume: with 8 elements left it has 8 slots, and
// the ninth makes it grow to 16.
void rebuild_cache(QUAREL *q, NameSet *set)
{
    if (set->cache)
        mfree(q, set->cache);
    // Cleared before the early return, so a set that has become empty holds no freed pointer and
    // the next append starts from null.
    set->cache = nullptr;
    if (set->count <= 0)
        return;
    set->cache = static_cast<NameSetElement **>(
        mmalloc(q, sizeof(NameSetElement *) * capacity_for(set->count)));
    int i = 0;
    for (NameSetElement *e = set->head; e; e = e->next)
        set->cache[i++] = e;
}

// The element just linked at the tail goes to the end of the cache, which
// doubles when full: adding costs the same however large the set is.
void append_to_cache(QUAREL *q, NameSet *set)
{
    // The count already includes the new element. At n = 5 the old capacity, capacity_for(4) = 4,
    // is too small and the cache grows to 8 slots; n = 6 to 8 then fit without a call to mrealloc.
    int n = set->count;
    if (n == 1 || (n > 1 && capacity_for(n - 1) < static_cast<unsigned>(n))) {
        set->cache = static_cast<NameSetElement **>(
            mrealloc(q, set->cache, sizeof(NameSetElement *) * capacity_for(n)));
    }
    set->cache[n - 1] = set->tail;
}

// Only these two equality functions are known to agree with hash_of. Another one might call two
// elements equal that hash differently, so a set using it gets no index and is searched along its
// list.
bool hashable(const NameSet *set)
{
    return set->eq == qlp_set_element_string_eq || set->eq == qlp_set_element_ptr_eq;
}

// Must follow the set's equality: texts that compare equal need the same hash even at different
// addresses, while pointer sets hash the address itself.
unsigned hash_of(const NameSet *set, const void *data)
{
    if (set->eq == qlp_set_element_string_eq)
        return quarel::text_hash(static_cast<const char *>(data));
    // The pointer's bytes, hashed as the text's are.
    uint32_t h = 2166136261u;
    auto v = reinterpret_cast<uintptr_t>(data);
    for (size_t i = 0; i < sizeof v; i++, v >>= 8)
        h = (h ^ (v & 0xff)) * 16777619u;
    return h;
}

// Linear probing: a taken slot passes the element on to the next, wrapping from the last slot to
// slot 0. The mask works only because indexSize is a power of two, and the loop ends only because
// a slot is free. Duplicates are not looked for here.
void index_insert(const NameSet *set, NameSetElement *e)
{
    unsigned mask = static_cast<unsigned>(set->indexSize) - 1;
    unsigned i = hash_of(set, e->data) & mask;
    while (set->index[i])
        i = (i + 1) & mask;
    set->index[i] = e;
}

// An index at most half full, or none for a small set.
void rebuild_index(QUAREL *q, NameSet *set)
{
    if (set->index)
        mfree(q, set->index);
    // A null index tells qlp_set_exists to walk the list, so both fields are reset before the
    // return for small or unhashable sets.
    set->index = nullptr;
    set->indexSize = 0;
    if (set->count < kIndexFrom || !hashable(set))
        return;
    // Eight elements get 32 slots. These serve up to 16 elements; the 17th fails the half-full
    // test in append_element and brings a rebuild with 128 slots.
    int size = static_cast<int>(capacity_for(set->count)) * 4;
    set->index = static_cast<NameSetElement **>(
        mcalloc(q, sizeof(NameSetElement *) * static_cast<size_t>(size)));
    set->indexSize = size;
    for (NameSetElement *e = set->head; e; e = e->next)
        index_insert(set, e);
}

bool is_set(const NameSet *set) { return std::memcmp(set->magic, "SET", 4) == 0; }

// Links a new element at the tail, without looking for it first.
void append_element(QUAREL *q, NameSet *set, void *data)
{
    // The zeroed memory leaves next null, which ends the list at the new tail.
    auto *e = static_cast<NameSetElement *>(mcalloc(q, sizeof(NameSetElement)));
    if (!e)
        quarelDie(q, "%s", Str("Failed to allocate set element"));
    std::memcpy(e->magic, "STE", 4);
    e->data = data;
    if (set->tail)
        set->tail->next = e;
    else
        set->head = e;
    set->tail = e;
    // Raised before the cache and index steps, because both work from a count that includes the
    // new element.
    set->count++;
    append_to_cache(q, set);
    // The rebuild walks the whole list and so picks up the new element itself; inserting it as
    // well would enter it twice. For an unhashable set the rebuild returns without making an
    // index.
    if (set->index && set->count * 2 <= set->indexSize)
        index_insert(set, e);
    else if (set->count >= kIndexFrom)
        rebuild_index(q, set);
}

}  // namespace

extern "C" {

int qlp_set_alloc(QUAREL *q, NameSet **set, int (*eq)(NameSetElement *, NameSetElement *),
                  void (*print)(QUAREL *, NameSetElement *))
{
    if (!set)
        quarelDie(q, "%s", Str("Invalid NULL Parameter set"));
    auto *s = static_cast<NameSet *>(mcalloc(q, sizeof(NameSet)));
    if (!s)
        quarelDie(q, "%s", Str("Failed to allocate set"));
    std::memcpy(s->magic, "SET", 4);
    s->eq = eq;
    s->print = print;
    *set = s;
    return 0;
}

int qlp_set_alloc_string(QUAREL *q, NameSet **set)
{
    return qlp_set_alloc(q, set, qlp_set_element_string_eq, qlp_set_element_string_print);
}

// Frees the cache, the index, the elements and the set, but not the data the elements point to,
// which stays with whoever added it. The caller's pointer is nulled at the end.
int qlp_set_dealloc(QUAREL *q, NameSet **set)
{
    if (!set || !*set)
        quarelDie(q, "%s", Str("Invalid NULL Parameter set"));
    NameSet *s = *set;
    if (!is_set(s))
        quarelDie(q, "%s", Str("Invalid Parameter set not a set"));
    if (s->cache)
        mfree(q, s->cache);
    if (s->index)
        mfree(q, s->index);
    for (NameSetElement *e = s->head; e;) {
        NameSetElement *next = e->next;
        mfree(q, e);
        e = next;
    }
    mfree(q, s);
    *set = nullptr;
    return 0;
}

// Returns 1 for equal texts, the reverse of strcmp's 0. Both data pointers must be non-null,
// terminated strings.
int qlp_set_element_string_eq(NameSetElement *a, NameSetElement *b)
{
    return std::strcmp(static_cast<const char *>(a->data), static_cast<const char *>(b->data)) == 0;
}

int qlp_set_element_ptr_eq(NameSetElement *a, NameSetElement *b) { return a->data == b->data; }

void qlp_set_element_string_print(QUAREL *q, NameSetElement *e)
{
    quarelMessage(q, "%s", static_cast<const char *>(e->data));
}

void qlp_set_element_ptr_print(QUAREL *q, NameSetElement *e) { quarelMessage(q, "%p", e->data); }

// Reads only: the graph builders of several threads may ask at once.
int qlp_set_exists(QUAREL *, NameSet *set, void *data)
{
    // A stack element wraps the data because eq compares two elements, so a lookup allocates
    // nothing.
    NameSetElement probe{{'S', 'T', 'E', 0}, data, nullptr};
    if (set->index) {
        unsigned mask = static_cast<unsigned>(set->indexSize) - 1;
        // An empty slot ends the search, which is valid because removals rebuild the index instead
        // of leaving gaps in a probe run.
        for (unsigned i = hash_of(set, data) & mask; set->index[i]; i = (i + 1) & mask)
            if (set->eq(set->index[i], &probe))
                return 1;
        return 0;
    }
    for (NameSetElement *e = set->head; e; e = e->next)
        if (set->eq(e, &probe))
            return 1;
    return 0;
}

// Returns 0 whether the data was added or already present, so a caller that needs to know must
// compare counts. Only the pointer is stored: a text must outlive the set, and for equal texts the
// first pointer stays.
int qlp_set_add(QUAREL *q, NameSet *set, void *data)
{
    if (!data)
        quarelDie(q, "%s", Str("Invalid NULL Parameter data"));
    if (qlp_set_exists(q, set, data))
        return 0;
    append_element(q, set, data);
    return 0;
}

int qlp_set_remove(QUAREL *q, NameSet *set, void *data)
{
    NameSetElement probe{{'S', 'T', 'E', 0}, data, nullptr};
    NameSetElement *prev = nullptr;
    for (NameSetElement *e = set->head; e; prev = e, e = e->next) {
        if (!set->eq(e, &probe))
            continue;
        if (prev)
            prev->next = e->next;
        else
            set->head = e->next;
        // Removing the last element moves the tail back to prev, which is null if it was the only
        // one.
        if (set->tail == e)
            set->tail = prev;
        mfree(q, e);
        set->count--;
        break;
    }
    rebuild_cache(q, set);
    rebuild_index(q, set);
    return 0;
}

int qlp_set_print(QUAREL *q, NameSet *set)
{
    quarelMessage(q, "{ ");
    for (NameSetElement *e = set->head; e; e = e->next) {
        set->print(q, e);
        if (e->next)
            quarelMessage(q, ", ");
    }
    quarelMessage(q, " }\n");
    return 0;
}

int qlp_set_count(NameSet *set) { return set->count; }

// Gives the element at a position in insertion order straight from the cache. The index must lie
// between 0 and count - 1; it is not checked.
int qlp_set_get_num(NameSet *set, int index, void **data)
{
    *data = set->cache[index]->data;
    return 0;
}

// The result takes over a's equality and print functions and lists a's elements first, then those
// of b that a lacks.
int qlp_set_union(QUAREL *q, NameSet *a, NameSet *b, NameSet **result)
{
    qlp_set_alloc(q, result, a->eq, a->print);
    // a holds no element twice: its elements need no look-up.
    for (NameSetElement *e = a->head; e; e = e->next)
        append_element(q, *result, e->data);
    for (NameSetElement *e = b->head; e; e = e->next)
        qlp_set_add(q, *result, e->data);
    return 0;
}

int qlp_set_merge(QUAREL *q, NameSet *into, NameSet *from)
{
    for (NameSetElement *e = from->head; e; e = e->next)
        qlp_set_add(q, into, e->data);
    return 0;
}

// Membership is judged by b's equality, while the order and the result's own functions come from
// a.
int qlp_set_intersection(QUAREL *q, NameSet *a, NameSet *b, NameSet **result)
{
    qlp_set_alloc(q, result, a->eq, a->print);
    for (NameSetElement *e = a->head; e; e = e->next)
        if (qlp_set_exists(q, b, e->data))
            qlp_set_add(q, *result, e->data);
    return 0;
}

int barrier_init(ParallelBarrier *b, void *, unsigned count)
{
    if (count == 0)
        return EINVAL;
    if (pthread_mutex_init(&b->mutex, nullptr) != 0)
        return -1;
    // The mutex already exists here, so it is destroyed before reporting failure.
    if (pthread_cond_init(&b->cond, nullptr) != 0) {
        pthread_mutex_destroy(&b->mutex);
        return -1;
    }
    b->arrived = 0;
    b->cycle = 0;
    b->sleepers = 0;
    b->threadCount = count;
    return 0;
}

namespace {

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The threads meet at start-up and the waits are short: a waiter spins a
// while before it sleeps.
constexpr auto kSpinFor = std::chrono::microseconds(1000);

// A cycle number other than the one read on entry means the barrier has opened since. The acquire
// load also makes visible what the opening thread wrote before it.
bool opened(ParallelBarrier *b, unsigned cycle)
{
    return __atomic_load_n(&b->cycle, __ATOMIC_ACQUIRE) != cycle;
}

}  // namespace

// Arrivals count without the mutex; it guards only the sleepers, whom the
// opening thread wakes when there are any.
int barrier_wait(ParallelBarrier *b)
{
    // Read before arriving. If it were read afterwards, the last thread could open the barrier in
    // between, and this one would wait for a cycle that has already passed.
    const unsigned cycle = __atomic_load_n(&b->cycle, __ATOMIC_ACQUIRE);
    const unsigned arrived = __atomic_add_fetch(&b->arrived, 1, __ATOMIC_ACQ_REL);
    // Read after arriving: a resize before the last arrival is seen.
    if (arrived >= __atomic_load_n(&b->threadCount, __ATOMIC_ACQUIRE)) {
        // Reset before the new cycle is published, because a released thread may arrive for the
        // next round at once and a later reset would wipe out its arrival.
        __atomic_store_n(&b->arrived, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&b->cycle, cycle + 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&b->sleepers, __ATOMIC_SEQ_CST) != 0) {
            // Holding the mutex means a sleeper that saw the old cycle is already inside
            // pthread_cond_wait, so the broadcast cannot fall between its check and its sleep.
            pthread_mutex_lock(&b->mutex);
            pthread_cond_broadcast(&b->cond);
            pthread_mutex_unlock(&b->mutex);
        }
        // The thread that opens the barrier gets -1 and the waiters get 0, so a caller can pick
        // one thread for serial work.
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 1;; i++) {
        if (opened(b, cycle))
            return 0;
        cpu_relax();
        // The clock is read only on every 256th turn, which keeps the spin cheap.
        if ((i & 255) == 0 && std::chrono::steady_clock::now() - start > kSpinFor)
            break;
    }
    pthread_mutex_lock(&b->mutex);
    __atomic_add_fetch(&b->sleepers, 1, __ATOMIC_SEQ_CST);
    // Checked again under the mutex, since the barrier may have opened after the spin ended, and
    // in a loop, since a condition wait may return without a broadcast.
    while (!opened(b, cycle))
        pthread_cond_wait(&b->cond, &b->mutex);
    __atomic_sub_fetch(&b->sleepers, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&b->mutex);
    return 0;
}

// Stores the count and wakes nobody: the new value takes effect when the next thread arrives and
// compares against it. A count of 0 becomes 1.
void barrier_resize(ParallelBarrier *b, unsigned count)
{
    __atomic_store_n(&b->threadCount, count ? count : 1, __ATOMIC_RELEASE);
}

// Refuses with EBUSY and leaves the barrier intact while arrivals or sleepers are still counted.
int barrier_destroy(ParallelBarrier *b)
{
    if (__atomic_load_n(&b->arrived, __ATOMIC_ACQUIRE) != 0 ||
        __atomic_load_n(&b->sleepers, __ATOMIC_ACQUIRE) != 0)
        return EBUSY;
    pthread_cond_destroy(&b->cond);
    pthread_mutex_destroy(&b->mutex);
    return 0;
}

int qlp_barrier_alloc(QUAREL *q, void **barrier, int threadCount)
{
    if (!barrier) {
        quarelDie(q, "%s", Str("Invalid NULL Parameter barrier"));
        return -1;
    }
    if (threadCount < 1) {
        quarelDie(q, "%s", Str("Invalid Parameter thread_count must be > 0"));
        return -1;
    }
    auto *b = static_cast<ParallelBarrier *>(mcalloc(q, sizeof(ParallelBarrier)));
    if (!b)
        quarelDie(q, "%s", Str("Failed to allocate barrier"));
    *barrier = b;
    return barrier_init(b, nullptr, static_cast<unsigned>(threadCount));
}

// The record stays in engine memory until reset.
void qlp_barrier_dealloc(QUAREL *q, void **barrier)
{
    if (!barrier || !*barrier)
        quarelDie(q, "%s", Str("Invalid NULL Parameter barrier"));
    barrier_destroy(static_cast<ParallelBarrier *>(*barrier));
}

QL_API int qlp_thread_index_get(QUAREL *q)
{
    // The returned id is a heap block that belongs to this function, so it is freed once the
    // lookup is done.
    void *self = quarelGetCurrentThreadId();
    int index = getThreadIndex(q, self);
    std::free(self);
    return index;
}

}  // extern "C"
