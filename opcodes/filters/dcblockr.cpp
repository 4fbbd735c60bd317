// DC blockers: a first-order high-pass (differentiator and leaky
// integrator), and a linear-phase one that subtracts four cascaded moving
// averages from an equally delayed copy of the input.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cstdint>
#include <cstring>

namespace {

struct Dcblock {
    OpcodeInstanceHeader h;
    MYFLT *ar, *in, *gg;
    double outputs, inputs, gain;
};

struct Dcblock2 {
    OpcodeInstanceHeader h;
    MYFLT *output, *input, *order, *iskip;
    AuxChunk delay;
    AuxChunk averages[4];
    double sums[4];
    int32_t dp1, dp2;
    double scaler;
    int32_t length;  // moving-average length the state was built for
};

// Beyond this a moving average would not fit a chunk's 32-bit size.
constexpr double kMaxOrder = 1 << 24;

int dcblockrset(QUAREL *, void *data)
{
    auto *p = static_cast<Dcblock *>(data);
    p->outputs = p->inputs = 0.0;
    p->gain = *p->gg;
    // Only a gain strictly inside (-1, 1) keeps the integrator stable.
    if (p->gain == 0.0 || !(p->gain > -1.0 && p->gain < 1.0))
        p->gain = 0.99;
    return 0;
}

int dcblockr(QUAREL *q, void *data)
{
    auto *p = static_cast<Dcblock *>(data);
    quarel::clear_unsound(p->inputs, p->outputs);
    const double g = p->gain;
    double x1 = p->inputs, y1 = p->outputs;
    const MYFLT *in = p->in;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const double x = in[i];
        const double y = x - x1 + g * y1;
        out[i] = static_cast<MYFLT>(y);
        x1 = x;
        y1 = y;
    }
    p->inputs = x1;
    p->outputs = y1;
    return 0;
}

// Makes the chunk hold at least `bytes`; true when it had to take a new
// (zeroed) block.
bool reserve(QUAREL *q, AuxChunk &chunk, size_t bytes)
{
    if (chunk.auxp && chunk.size >= bytes)
        return false;
    quarelAuxAlloc(q, bytes, &chunk);
    return true;
}

// The running sums take every value that enters the rings, so a value that
// has run away shows there; then such values leave the rings and the sums
// are taken again from what is left, which goes on sounding.
void guard_dcblock2(Dcblock2 *p)
{
    if (!quarel::clear_unsound(p->sums[0], p->sums[1], p->sums[2], p->sums[3]))
        return;
    const size_t len = static_cast<size_t>(p->length);
    auto *delay = static_cast<double *>(p->delay.auxp);
    for (size_t i = 0; i < 2 * (len - 1); i++)
        if (!quarel::state_sound(delay[i]))
            delay[i] = 0.0;
    for (int j = 0; j < 4; j++) {
        auto *ring = static_cast<double *>(p->averages[j].auxp);
        double sum = 0.0;
        for (size_t i = 0; i < len; i++) {
            if (!quarel::state_sound(ring[i]))
                ring[i] = 0.0;
            sum += ring[i];
        }
        p->sums[j] = sum;
    }
}

int dcblock2set(QUAREL *q, void *data)
{
    auto *p = static_cast<Dcblock2 *>(data);
    const MYFLT ord = *p->order;
    if (!(ord > -kMaxOrder && ord < kMaxOrder))
        return quarel::init_error(q, Str("dcblock2: order %g out of range"), static_cast<double>(ord));
    int32_t order = static_cast<int32_t>(ord);
    if (order == 0)
        order = 128;
    else if (order < 4)
        order = 4;
    const size_t delayLen = 2 * static_cast<size_t>(order - 1);
    bool fresh = reserve(q, p->delay, delayLen * sizeof(double));
    for (AuxChunk &c : p->averages)
        fresh |= reserve(q, c, static_cast<size_t>(order) * sizeof(double));
    p->scaler = 1.0 / order;
    // Kept state must match the rings it lives in: a new block or another
    // length starts from rest whatever the switch says.
    if (*p->iskip == 0.0f || fresh || p->length != order) {
        std::memset(p->delay.auxp, 0, delayLen * sizeof(double));
        for (AuxChunk &c : p->averages)
            std::memset(c.auxp, 0, static_cast<size_t>(order) * sizeof(double));
        for (double &s : p->sums)
            s = 0.0;
        p->dp1 = p->dp2 = 0;
        p->length = order;
    } else {
        guard_dcblock2(p);
    }
    return 0;
}

int dcblock2(QUAREL *q, void *data)
{
    auto *p = static_cast<Dcblock2 *>(data);
    if (!p->delay.auxp || p->length < 4)
        return quarel::perf_error(q, "%s", Str("dcblock2: not initialised"));
    guard_dcblock2(p);
    auto *delay = static_cast<double *>(p->delay.auxp);
    double *ring[4];
    for (int j = 0; j < 4; j++)
        ring[j] = static_cast<double *>(p->averages[j].auxp);
    const int32_t delayLen = 2 * (p->length - 1), len = p->length;
    const double scale = p->scaler;
    int32_t p1 = p->dp1, p2 = p->dp2;
    double *sums = p->sums;
    const MYFLT *in = p->input;
    MYFLT *out = p->output;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const double x = in[i];
        const double d = delay[p1];
        delay[p1] = x;
        double v = x;
        for (int j = 0; j < 4; j++) {
            const double old = ring[j][p2];
            ring[j][p2] = v;
            sums[j] += v - old;
            v = sums[j] * scale;
        }
        out[i] = static_cast<MYFLT>(d - v);
        if (++p1 == delayLen)
            p1 = 0;
        if (++p2 == len)
            p2 = 0;
    }
    p->dp1 = p1;
    p->dp2 = p2;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

const OpcodeEntry dcblockr_rows[] = {
    row("dcblock", sizeof(Dcblock), kInitAudio, "a", "ao", dcblockrset, nullptr, dcblockr),
    row("dcblock2", sizeof(Dcblock2), kInitAudio, "a", "aoo", dcblock2set, nullptr, dcblock2),
};

}  // namespace

int dcblockr_init_(QUAREL *q)
{
    return quarel::append_rows(q, dcblockr_rows);
}
