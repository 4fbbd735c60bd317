// Dynamic amplitude modifier: a running power estimate over a sliding
// window of 1000 samples sets a target gain through a threshold and two
// ratios; the applied gain walks toward it by a fixed step per sample.
#include "opcodes/common/support.h"
#include "engine/core/modules.h"

#include <cmath>

namespace {

constexpr int kWindow = 1000;

struct Dam {
    OpcodeInstanceHeader h;
    MYFLT *aout, *ain, *kthreshold, *icomp1, *icomp2, *rtime, *ftime;
    MYFLT rspeed, fspeed;
    MYFLT gain;
    MYFLT power;
    MYFLT powerBuffer[kWindow];
    MYFLT *powerPos;
    MYFLT kthr;  // threshold the ring was filled from; negative: not filled yet
};

int daminit(QUAREL *q, void *data)
{
    auto *p = static_cast<Dam *>(data);
    p->gain = 1.0f;
    // Rates are in gain units per millisecond.
    p->rspeed = *p->rtime * q->onedsr * 1000.0f;
    p->fspeed = *p->ftime * q->onedsr * 1000.0f;
    p->kthr = -1.0f;
    return 0;
}

int dam(QUAREL *q, void *data)
{
    auto *p = static_cast<Dam *>(data);
    // A threshold that is not a number leaves kthr unordered; the position
    // then tells whether the ring was ever filled.
    if (p->kthr < 0.0f || !p->powerPos) {
        const MYFLT t0 = *p->kthreshold;
        p->kthr = t0;
        p->power = t0;
        for (MYFLT &slot : p->powerBuffer)
            slot = t0 / static_cast<MYFLT>(kWindow);
        p->powerPos = p->powerBuffer;
    }
    const MYFLT threshold = *p->kthreshold, comp1 = *p->icomp1, comp2 = *p->icomp2;
    const MYFLT inverse2 = 1.0f / comp2;
    MYFLT gain = p->gain, power = p->power;
    MYFLT *pos = p->powerPos;
    MYFLT *const end = p->powerBuffer + kWindow;
    const MYFLT *in = p->ain;
    MYFLT *out = p->aout;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const MYFLT x = in[i];
        const MYFLT v = std::fabs(x) / 1414.2135f;
        *pos = v;
        power += v;
        if (++pos == end)
            pos = p->powerBuffer;
        power -= *pos;
        const MYFLT target = power > threshold
                                 ? (threshold + (power - threshold) * comp1) / power
                                 : threshold * std::pow(power / threshold, inverse2) / power;
        // A target that is not a number compares false and the gain falls.
        if (target > gain)
            gain += p->rspeed;
        else
            gain -= p->fspeed;
        out[i] = x * gain;
    }
    p->gain = gain;
    p->power = power;
    p->powerPos = pos;
    return 0;
}

const OpcodeEntry dam_rows[] = {
    quarel::opcode_row("dam", sizeof(Dam), quarel::kInitAudio, "a", "akiiii", daminit, nullptr, dam),
};

}  // namespace

int dam_init_(QUAREL *q)
{
    return quarel::append_rows(q, dam_rows);
}
