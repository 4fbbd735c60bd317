// Envelope followers at audio rate: the peak of the last completed window,
// held through the next one; and a peak follower with separate exponential
// attack and release.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

namespace {

struct Follow {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *len;
    MYFLT max, wgh;
    int32_t length;
    int32_t count;
};

struct Envfollow {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *attack, *release;
    MYFLT lastatt, lastrel, envelope, ga, gr;
};

int flwset(QUAREL *q, void *data)
{
    auto *p = static_cast<Follow *>(data);
    p->wgh = p->max = 0.0f;
    const double want = static_cast<double>(*p->len) * q->sr;
    if (!(want >= 1.0)) {
        quarelWarning(q, "%s", Str("follow - zero length!"));
        p->length = static_cast<int32_t>(q->sr);
    } else {
        // Only a counter: a window past the int32 range is as good as endless.
        p->length = want < static_cast<double>(INT32_MAX) ? static_cast<int32_t>(want) : INT32_MAX;
    }
    p->count = p->length;
    return 0;
}

int follow(QUAREL *q, void *data)
{
    auto *p = static_cast<Follow *>(data);
    MYFLT max = p->max, held = p->wgh;
    int32_t count = p->count;
    const int32_t length = p->length;
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const MYFLT a = std::fabs(in[i]);
        if (a > max)
            max = a;
        if (count == 1) {
            held = max;
            count = length;
            max = 0.0f;
        } else {
            count--;
        }
        out[i] = held;
    }
    p->max = max;
    p->wgh = held;
    p->count = count;
    return 0;
}

// Coefficient that covers 99.9 % of a step in t seconds; no time at all
// (or one that is not a number) behaves as 0.1 s.
MYFLT time_coefficient(QUAREL *q, MYFLT t)
{
    if (!(t > 0.0f))
        return std::exp(-69.07755f * q->onedsr);
    return std::exp(-6.9077554f / (q->sr * t));
}

int envset(QUAREL *q, void *data)
{
    auto *p = static_cast<Envfollow *>(data);
    p->lastatt = *p->attack;
    p->ga = time_coefficient(q, p->lastatt);
    p->lastrel = *p->release;
    p->gr = time_coefficient(q, p->lastrel);
    p->envelope = 0.0f;
    return 0;
}

int envext(QUAREL *q, void *data)
{
    auto *p = static_cast<Envfollow *>(data);
    quarel::clear_unsound(p->envelope);
    if (*p->attack != p->lastatt) {
        p->lastatt = *p->attack;
        p->ga = time_coefficient(q, p->lastatt);
    }
    if (*p->release != p->lastrel) {
        p->lastrel = *p->release;
        p->gr = time_coefficient(q, p->lastrel);
    }
    const MYFLT ga = p->ga, gr = p->gr;
    MYFLT env = p->envelope;
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const MYFLT a = std::fabs(in[i]);
        env = a + (env - a) * (a > env ? ga : gr);
        out[i] = env;
    }
    p->envelope = env;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

const OpcodeEntry follow_rows[] = {
    row("follow", sizeof(Follow), kInitAudio, "a", "ai", flwset, nullptr, follow),
    row("follow2", sizeof(Envfollow), kInitAudio, "a", "akk", envset, nullptr, envext),
};

}  // namespace

int follow_init_(QUAREL *q)
{
    return quarel::append_rows(q, follow_rows);
}
