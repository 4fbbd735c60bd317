// Internal declarations shared by every part of the engine.
#pragma once

#include "quarel.h"

#include <new>
#include <type_traits>

namespace quarel {

// A fatal error on its way to the API entry that started the work.
// `value` is the jump value (1..256); the entry returns (value - 256) | 256.
struct FatalJump {
    int value;
};

// One active API entry that catches fatal errors. Entries nest; the
// innermost one catches.
struct JumpScope {
    JumpScope *prev;
};

inline int jumpResult(int value) { return (value - 256) | 256; }

// The jump value of memory exhaustion (the code -4).
inline constexpr int kMemoryJumpValue = 252;

// Prints the engine's memory error, naming what was being read when that
// is known (`reading` may be null). A fixed text: the heap may be spent.
void report_memory_failure(QUAREL *q, const char *reading);

// Memory ran out while reading `reading`: the report, then the fatal exit
// with -4.
[[noreturn]] void memory_exhausted(QUAREL *q, const char *reading);

// Runs `body` as an API entry: a fatal error inside it becomes the entry's
// result code, never an exception across the C interface.
template <class F>
int apiGuard(QUAREL *q, F &&body)
{
    JumpScope scope{static_cast<JumpScope *>(q->errorJump)};
    q->errorJump = &scope;
    try {
        int r = body();
        q->errorJump = scope.prev;
        return r;
    } catch (const FatalJump &j) {
        q->errorJump = scope.prev;
        return jumpResult(j.value);
    } catch (const std::bad_alloc &) {
        q->errorJump = scope.prev;
        report_memory_failure(q, nullptr);
        return QUAREL_MEMORY;
    }
}

// The count of foreign calls in progress on the calling thread, and the
// fatal error one of them raised: the host thread keeps them in the
// record, each worker thread of a parallel period its own, so threads
// calling host code at once never share a counter.
struct ForeignCount {
    int &depth;
    int &pending;
};
ForeignCount foreign_count(QUAREL *q);

// Calls host or plug-in code. A fatal error it raises through the engine's
// services cannot unwind through its frames: quarelLongJmp records it and
// returns, and it is raised here once the foreign code has returned.
template <class F>
auto foreignCall(QUAREL *q, F &&call)
{
    ForeignCount count = foreign_count(q);
    struct Depth {
        int &depth;
        explicit Depth(int &d) : depth(d) { depth++; }
        ~Depth() { depth--; }
    };
    auto raisePending = [&count]() {
        if (count.depth == 0 && count.pending) {
            int v = count.pending;
            count.pending = 0;
            throw FatalJump{v};
        }
    };
    if constexpr (std::is_void_v<decltype(call())>) {
        {
            Depth d(count.depth);
            call();
        }
        raisePending();
    } else {
        auto r = [&] {
            Depth d(count.depth);
            return call();
        }();
        raisePending();
        return r;
    }
}

// The built-in default record copied into every new or reset instance.
const QUAREL &engineDefaults();

}  // namespace quarel

// Translated message text.
#define Str(x) quarelLocalizeString(x)
// Marks a text for translation that is translated only when it is shown,
// so hot routines never pay for the look-up.
#define Str_noop(x) (x)
