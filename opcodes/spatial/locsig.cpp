// Placement on two or four outputs from an angle and a distance, with reverb
// sends split into a global and a local part; locsend reads the sends of
// the last locsig.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "opcodes/spatial/send_slot.h"

#include <cmath>

namespace {

struct LocSig {
    OpcodeInstanceHeader h;
    MYFLT *out[4];
    MYFLT *in, *degree, *distance, *reverbamount;
    MYFLT prevDegree, prevDistance;
    MYFLT direct, send;  // 1 / distance and 1 / sqrt(distance)
    MYFLT gain[4];
    SendSlot *slot;  // the sends
    MYFLT *rev[4];
    int outputs;
    int endRegistered;  // the note-end callback is in place for this note
};

struct LocSend {
    OpcodeInstanceHeader h;
    MYFLT *out[4];
    SendSlot *source;
};

// Matches no angle or distance a score gives, so the first period computes both.
constexpr MYFLT kUnset = -918273664.0f;
// Stands for a distance of 0 or below: the gains stay finite.
constexpr MYFLT kNearest = 1e-6f;

// The note of a locsig has ended: later sends have nothing to bind to,
// and bound ones hear silence until the instance's next note.
int locsig_deinit(QUAREL *q, void *data)
{
    auto *p = static_cast<LocSig *>(data);
    if (StandardOpcodeGlobals *g = q->standardOpcodeGlobals; g && g->lastLocsig == p->slot)
        g->lastLocsig = nullptr;
    quarel::silence_slot(p->slot);
    p->endRegistered = 0;
    return 0;
}

int locsigset(QUAREL *q, void *data)
{
    auto *p = static_cast<LocSig *>(data);
    const int outs = quarelGetOutputArgCnt(data);
    if (outs != 2 && outs != 4)
        return quarel::init_error(q, "%s", Str("Wrong number of outputs in locsig; must be 2 or 4"));
    p->outputs = outs;
    quarel::prepare_slot(q, p->slot, outs, p->rev);
    p->prevDegree = kUnset;
    p->prevDistance = kUnset;
    if (StandardOpcodeGlobals *g = q->standardOpcodeGlobals)
        g->lastLocsig = p->slot;
    if (p->h.instance && !p->endRegistered) {
        quarelRegisterDeinitCallback(q, data, locsig_deinit);
        p->endRegistered = 1;
    }
    return 0;
}

int locsig(QUAREL *q, void *data)
{
    auto *p = static_cast<LocSig *>(data);
    if (*p->distance != p->prevDistance) {
        const MYFLT d = *p->distance > 0.0f ? *p->distance : kNearest;
        p->direct = 1.0f / d;
        p->send = 1.0f / std::sqrt(d);
        p->prevDistance = *p->distance;
    }
    if (*p->degree != p->prevDegree) {
        const float a = *p->degree / 360.0f;
        p->gain[0] = std::cos(a * 6.2831855f);
        p->gain[1] = std::sin(a * 6.2831855f);
        if (p->outputs == 4) {
            p->gain[2] = std::cos((a + 0.5f) * 6.2831855f);
            p->gain[3] = std::sin((a + 0.5f) * 6.2831855f);
        }
        for (MYFLT &g : p->gain)
            if (g < 0.0f)
                g = 0.0f;
        p->prevDegree = *p->degree;
    }
    const float g = p->direct, r = p->send, amount = *p->reverbamount;
    const int n = q->ksmps;
    for (int k = 0; k < p->outputs; k++) {
        MYFLT *o = p->out[k], *rev = p->rev[k];
        const float ck = p->gain[k];
        for (int i = 0; i < n; i++) {
            const float direct = p->in[i] * g;
            o[i] = direct * ck;
            const float t = p->in[i] * r * amount;
            rev[i] = t * (1.0f - g) * ck + t * g;
        }
    }
    return 0;
}

int locsendset(QUAREL *q, void *data)
{
    auto *p = static_cast<LocSend *>(data);
    StandardOpcodeGlobals *g = q->standardOpcodeGlobals;
    p->source = g ? static_cast<SendSlot *>(g->lastLocsig) : nullptr;
    if (!p->source)
        return quarel::init_error(q, "%s", Str("locsend: no locsig opcode is running"));
    if (quarelGetOutputArgCnt(data) != p->source->channels) {
        p->source = nullptr;
        return quarel::init_error(q, "%s",
                                  Str("Number of outputs must be the same as the previous locsig"));
    }
    return 0;
}

int locsend(QUAREL *q, void *data)
{
    auto *p = static_cast<LocSend *>(data);
    quarel::read_slot(q, p->source, p->out, quarelGetOutputArgCnt(data) < 4 ? 2 : 4);
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

const OpcodeEntry locsig_rows[] = {
    row("locsig", sizeof(LocSig), kInitAudio, "mmmm", "akkk", locsigset, nullptr, locsig),
    row("locsend", sizeof(LocSend), kInitAudio, "mmmm", "", locsendset, nullptr, locsend),
};

}  // namespace

int locsig_init_(QUAREL *q)
{
    return quarel::append_rows(q, locsig_rows);
}
