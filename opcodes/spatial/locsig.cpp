// Placement on two or four outputs from an angle and a distance, with reverb
// sends split into a global and a local part; locsend reads the sends of
// the last locsig.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>

namespace {

struct LocSend;

struct LocSig {
    OpcodeInstanceHeader h;
    MYFLT *out[4];
    MYFLT *in, *degree, *distance, *reverbamount;
    MYFLT prevDegree, prevDistance;
    MYFLT direct, send;  // 1 / distance and 1 / sqrt(distance)
    MYFLT gain[4];
    AuxChunk auxch;  // four send buffers of ksmps samples
    MYFLT *rev[4];
    int outputs;
    LocSend *readers;  // sends bound to this instance
};

struct LocSend {
    OpcodeInstanceHeader h;
    MYFLT *out[4];
    LocSig *source;
    LocSend *nextReader;
};

// Matches no angle or distance a score gives, so the first period computes both.
constexpr MYFLT kUnset = -918273664.0f;
// Stands for a distance of 0 or below: the gains stay finite.
constexpr MYFLT kNearest = 1e-6f;

int locsig_deinit(QUAREL *q, void *data)
{
    auto *p = static_cast<LocSig *>(data);
    if (StandardOpcodeGlobals *g = q->standardOpcodeGlobals; g && g->lastLocsig == p)
        g->lastLocsig = nullptr;
    for (LocSend *r = p->readers, *next; r; r = next) {
        next = r->nextReader;
        r->source = nullptr;
        r->nextReader = nullptr;
    }
    p->readers = nullptr;
    return 0;
}

void unbind(LocSend *p)
{
    if (LocSig *s = p->source) {
        for (LocSend **at = &s->readers; *at; at = &(*at)->nextReader)
            if (*at == p) {
                *at = p->nextReader;
                break;
            }
    }
    p->source = nullptr;
    p->nextReader = nullptr;
}

int locsend_deinit(QUAREL *, void *data)
{
    unbind(static_cast<LocSend *>(data));
    return 0;
}

int locsigset(QUAREL *q, void *data)
{
    auto *p = static_cast<LocSig *>(data);
    const int outs = quarelGetOutputArgCnt(data);
    if (outs != 2 && outs != 4)
        return quarel::init_error(q, "%s", Str("Wrong number of outputs in locsig; must be 2 or 4"));
    p->outputs = outs;
    const size_t bytes = 4 * static_cast<size_t>(q->ksmps) * sizeof(MYFLT);
    if (!p->auxch.auxp || p->auxch.size < bytes) {
        quarelAuxAlloc(q, bytes, &p->auxch);
        auto *b = static_cast<MYFLT *>(p->auxch.auxp);
        for (int k = 0; k < 4; k++)
            p->rev[k] = b + k * q->ksmps;
    }
    p->prevDegree = kUnset;
    p->prevDistance = kUnset;
    if (StandardOpcodeGlobals *g = q->standardOpcodeGlobals) {
        if (g->lastLocsig != p && p->h.instance)
            quarelRegisterDeinitCallback(q, data, locsig_deinit);
        g->lastLocsig = p;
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
    unbind(p);
    StandardOpcodeGlobals *g = q->standardOpcodeGlobals;
    auto *s = g ? static_cast<LocSig *>(g->lastLocsig) : nullptr;
    if (!s)
        return quarel::init_error(q, "%s", Str("locsend: no locsig opcode is running"));
    if (quarelGetOutputArgCnt(data) != s->outputs)
        return quarel::init_error(q, "%s",
                                  Str("Number of outputs must be the same as the previous locsig"));
    p->source = s;
    p->nextReader = s->readers;
    s->readers = p;
    if (p->h.instance)
        quarelRegisterDeinitCallback(q, data, locsend_deinit);
    return 0;
}

int locsend(QUAREL *q, void *data)
{
    auto *p = static_cast<LocSend *>(data);
    const int n = q->ksmps;
    const int outs = quarelGetOutputArgCnt(data) < 4 ? 2 : 4;
    const LocSig *s = p->source;
    for (int k = 0; k < outs; k++) {
        MYFLT *o = p->out[k];
        if (s && s->rev[k])
            for (int i = 0; i < n; i++)
                o[i] = s->rev[k][i];
        else
            for (int i = 0; i < n; i++)
                o[i] = 0.0f;
    }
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
