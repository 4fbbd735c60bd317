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
        return QUAREL_MEMORY;
    }
}

// Calls host or plug-in code. A fatal error it raises through the engine's
// services cannot unwind through its frames: quarelLongJmp records it and
// returns, and it is raised here once the foreign code has returned.
template <class F>
auto foreignCall(QUAREL *q, F &&call)
{
    struct Depth {
        QUAREL *q;
        explicit Depth(QUAREL *e) : q(e) { q->foreignCallDepth++; }
        ~Depth() { q->foreignCallDepth--; }
    };
    auto raisePending = [q]() {
        if (q->foreignCallDepth == 0 && q->pendingJump) {
            int v = q->pendingJump;
            q->pendingJump = 0;
            throw FatalJump{v};
        }
    };
    if constexpr (std::is_void_v<decltype(call())>) {
        {
            Depth d(q);
            call();
        }
        raisePending();
    } else {
        auto r = [&] {
            Depth d(q);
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
