// Quadraphonic placement from an x, y position with distance attenuation and
// four reverb sends; spsend reads the sends of the last space.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "opcodes/spatial/send_slot.h"

#include <cmath>
#include <cstdint>

namespace {

// Spreads a signal over four outputs by its position in a square and lowers it with distance. The
// position comes from a trajectory table when `ifn` is above 0, otherwise from kx and ky. Each
// period the producer also writes four reverb sends into a slot and, at init, publishes that slot
// in the engine globals; a reader binds to the published slot at its own init and copies from it
// from then on. So the producer must be initialised before its reader. The distance opcode repeats
// the position and distance steps alone.
struct Space {
    OpcodeInstanceHeader h;
    MYFLT *out[4];
    MYFLT *in, *ifn, *ktime, *ksend, *kx, *ky;
    FunctionTable *ftp;
    SendSlot *slot;  // the four sends
    MYFLT *send[4];
    int endRegistered;  // the note-end callback is in place for this note
};

struct SpaceSend {
    OpcodeInstanceHeader h;
    MYFLT *out[4];
    SendSlot *source;
};

struct Distance {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *ifn, *ktime, *kx, *ky;
    FunctionTable *ftp;
};

// Finds the trajectory table when one is named; false after an error.
bool find_trajectory(QUAREL *q, MYFLT *ifn, FunctionTable **ftp, const char *opcode, int *result)
{
    *ftp = nullptr;
    // Success with a null table: the caller then takes its position from kx and ky.
    if (*ifn <= 0.0f)
        return true;
    FunctionTable *t = quarelFTnp2Find(q, ifn);
    if (!t) {
        *result = -1;
        return false;
    }
    // One x, y pair is the least a trajectory can hold.
    if (t->flen < 2) {
        *result = quarel::init_error(q, Str("%s: trajectory table %d holds no x, y pair"), opcode,
                                     static_cast<int>(*ifn));
        return false;
    }
    *ftp = t;
    return true;
}

// Position at `time` on a trajectory of x, y pairs 1/100 s apart.
void trajectory_at(const FunctionTable *ftp, MYFLT time, float &x, float &y)
{
    const MYFLT *v = ftp->data;
    // Index of the last whole pair: a length of 8 gives 3. The check for flen >= 2 at init keeps
    // this from going below 0.
    const int32_t last = static_cast<int32_t>(static_cast<float>(ftp->flen) * 0.5f) - 1;
    const float d = time * 100.0f;
    int32_t i;
    if (d > static_cast<float>(last))
        i = last;
    else if (!(d >= 0.0f))  // NaN too
        i = 0;
    else {
        i = static_cast<int32_t>(d);
        // With 4 pairs, time 0.015 gives d = 1.5, so i = 1 and f = 0.5: halfway between pairs 1
        // and 2. At i = last there is no next pair to read, so the last one is returned as it is.
        if (i < last) {
            const float f = d - static_cast<float>(i);
            x = v[2 * i] + (v[2 * i + 2] - v[2 * i]) * f;
            y = v[2 * i + 1] + (v[2 * i + 3] - v[2 * i + 1]) * f;
            return;
        }
    }
    x = v[2 * i];
    y = v[2 * i + 1];
}

StandardOpcodeGlobals *globals(QUAREL *q) { return q->standardOpcodeGlobals; }

// The note of a space has ended: later sends have nothing to bind to, and
// bound ones hear silence until the instance's next note.
int space_deinit(QUAREL *q, void *data)
{
    auto *p = static_cast<Space *>(data);
    // A later space may have published its own slot since; that one must stay in place for new
    // readers.
    if (StandardOpcodeGlobals *g = globals(q); g && g->lastSpace == p->slot)
        g->lastSpace = nullptr;
    quarel::silence_slot(p->slot);
    p->endRegistered = 0;
    return 0;
}

int spaceset(QUAREL *q, void *data)
{
    auto *p = static_cast<Space *>(data);
    int result = 0;
    if (!find_trajectory(q, p->ifn, &p->ftp, "space", &result))
        return result;
    // Must come before the slot is published, since the first call is what creates it.
    quarel::prepare_slot(q, p->slot, 4, p->send);
    if (StandardOpcodeGlobals *g = globals(q))
        g->lastSpace = p->slot;
    // Init can run again within one note; the flag keeps the callback from being registered twice.
    // The callback clears it for the next note.
    if (p->h.instance && !p->endRegistered) {
        quarelRegisterDeinitCallback(q, data, space_deinit);
        p->endRegistered = 1;
    }
    return 0;
}

int space(QUAREL *q, void *data)
{
    auto *p = static_cast<Space *>(data);
    float x, y;
    if (*p->ifn > 0.0f) {
        // The table is null here if init failed or never found one.
        if (!p->ftp)
            return quarel::perf_error(q, "%s", Str("space: not initialised"));
        trajectory_at(p->ftp, *p->ktime, x, y);
    } else {
        x = *p->kx;
        y = *p->ky;
    }
    // Taken before x and y are pulled onto the edge of the square, so a far source still loses
    // level. For (3, 4) the distance is 5 and the position becomes (0.75, 1).
    float dist = std::hypot(x, y);
    const float ax = std::fabs(x), ay = std::fabs(y);
    if (ax > 1.0f || ay > 1.0f) {
        const float edge = ax > ay ? ax : ay;
        x /= edge;
        y /= edge;
    }
    if (dist < 1.0f)
        dist = 1.0f;
    // The direct sound falls with the distance, the send with its square root, so the reverberant
    // share grows as the source recedes: at distance 4 they are 0.25 and 0.5.
    const float g = 1.0f / dist, r = 1.0f / std::sqrt(dist);
    const float xs = (x + 1.0f) * 0.5f, ys = (y + 1.0f) * 0.5f;
    const float h = 1.5707964f, s = 1.4142135f;
    // Order of outputs: (-1, 1), (1, 1), (-1, -1), (1, -1). The squares of the four gains add up
    // to 2 at any position in the square; in the centre each gain is about 0.707.
    const float gain[4] = {
        std::sin((1.0f - xs) * h) * std::sin(ys * h) * s,
        std::sin(xs * h) * std::sin(ys * h) * s,
        std::sin((1.0f - xs) * h) * std::sin((1.0f - ys) * h) * s,
        std::sin(xs * h) * std::sin((1.0f - ys) * h) * s,
    };
    const float amount = *p->ksend;
    const int n = q->ksmps;
    for (int k = 0; k < 4; k++) {
        MYFLT *o = p->out[k], *snd = p->send[k];
        const float gk = gain[k];
        for (int i = 0; i < n; i++) {
            const float direct = p->in[i] * g;
            o[i] = direct * gk;
            const float t = p->in[i] * r * amount;
            // A local part that follows the panning plus a global part equal on all four. At
            // distance 1, g is 1 and the send is all global; far away it is nearly all local.
            snd[i] = t * (1.0f - g) * gk + t * g;
        }
    }
    return 0;
}

int spsendset(QUAREL *q, void *data)
{
    auto *p = static_cast<SpaceSend *>(data);
    StandardOpcodeGlobals *g = globals(q);
    // Bound once: a space started later does not take over this reader.
    p->source = g ? static_cast<SendSlot *>(g->lastSpace) : nullptr;
    if (!p->source)
        return quarel::init_error(q, "%s", Str("spsend: no space opcode is running"));
    return 0;
}

int spsend(QUAREL *q, void *data)
{
    auto *p = static_cast<SpaceSend *>(data);
    quarel::read_slot(q, p->source, p->out, 4);
    return 0;
}

int spdistset(QUAREL *q, void *data)
{
    auto *p = static_cast<Distance *>(data);
    int result = 0;
    if (!find_trajectory(q, p->ifn, &p->ftp, "spdist", &result))
        return result;
    return 0;
}

int spdist(QUAREL *q, void *data)
{
    auto *p = static_cast<Distance *>(data);
    float x, y;
    if (*p->ifn > 0.0f) {
        if (!p->ftp)
            return quarel::perf_error(q, "%s", Str("spdist: not initialised"));
        trajectory_at(p->ftp, *p->ktime, x, y);
    } else {
        x = *p->kx;
        y = *p->ky;
    }
    // The same floor of 1 as in space, so 1 divided by this output is the direct gain used there.
    const float d = std::hypot(x, y);
    *p->out = d < 1.0f ? 1.0f : d;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;
using quarel::kInitControl;
using quarel::kTableRead;

const OpcodeEntry space_rows[] = {
    row("space", sizeof(Space), kInitAudio | kTableRead, "aaaa", "aikkkk", spaceset, nullptr, space),
    row("spsend", sizeof(SpaceSend), kInitAudio, "aaaa", "", spsendset, nullptr, spsend),
    row("spdist", sizeof(Distance), kInitControl, "k", "ikkk", spdistset, spdist, nullptr),
};

}  // namespace

int space_init_(QUAREL *q)
{
    return quarel::append_rows(q, space_rows);
}
