// Stereo panner: one signal between two outputs under four pan laws.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

namespace {

// Splits one input between two outputs. Init rounds the law number, refuses what falls outside 0
// to 3 and stores the result in `type`; the audio routine switches on that once per period and
// runs a loop compiled for the one law. Since the audio routine reads just the stored type, a
// change of law after init has no effect.
struct Pan2 {
    OpcodeInstanceHeader h;
    MYFLT *left, *right, *in, *pan, *law;
    int32_t type;
};

enum Law { kEqualPower, kSquareRoot, kLinear, kAltEqualPower };

int pan2set(QUAREL *q, void *data)
{
    auto *p = static_cast<Pan2 *>(data);
    float law = std::nearbyint(*p->law);
    // Negated so that NaN fails as well. In the default rounding mode 2.5 becomes 2, but 3.5
    // becomes 4 and is refused.
    if (!(law >= 0.0f && law <= 3.0f))
        return quarel::init_error(q, "%s", Str("Unknown panning type"));
    p->type = static_cast<int32_t>(law);
    return 0;
}

// `step` is 1 for an audio-rate position, 0 for one value per period.
template <int L>
void pan_loop(const MYFLT *in, const MYFLT *pos, int step, MYFLT *a, MYFLT *b, int n)
{
    for (int i = 0; i < n; i++) {
        const float x = in[i], pp = pos[i * step];
        if constexpr (L == kEqualPower) {
            const float t = pp * 1.5707964f;
            a[i] = x * std::cos(t);
            b[i] = x * std::sin(t);
        } else if constexpr (L == kSquareRoot) {
            a[i] = x * std::sqrt(1.0f - pp);
            b[i] = x * std::sqrt(pp);
        } else if constexpr (L == kLinear) {
            a[i] = x * (1.0f - pp);
            b[i] = x * pp;
        } else {
            // Position 0 is the centre: c = 1 and s = 0 give about 0.707 on both sides. At 0.5 the
            // whole signal goes to `a`, at -0.5 to `b`.
            const float t = static_cast<float>(pp * 3.141592653589793 * 0.5);
            const float c = std::cos(t), s = std::sin(t);
            a[i] = x * (c + s) * 1.4142135f * 0.5f;
            b[i] = x * (c - s) * 1.4142135f * 0.5f;
        }
    }
}

int pan2run(QUAREL *q, void *data)
{
    auto *p = static_cast<Pan2 *>(data);
    // Bit 1 stands for the second input, the position.
    const int step = (quarelGetInputArgAMask(p) & 2) ? 1 : 0;
    const int n = q->ksmps;
    switch (p->type) {
    case kEqualPower: pan_loop<kEqualPower>(p->in, p->pan, step, p->left, p->right, n); break;
    case kSquareRoot: pan_loop<kSquareRoot>(p->in, p->pan, step, p->left, p->right, n); break;
    case kLinear: pan_loop<kLinear>(p->in, p->pan, step, p->left, p->right, n); break;
    default: pan_loop<kAltEqualPower>(p->in, p->pan, step, p->left, p->right, n); break;
    }
    return 0;
}

OpcodeEntry pan2_rows[] = {
    quarel::opcode_row("pan2", sizeof(Pan2), quarel::kInitAudio, "aa", "axo", pan2set, nullptr,
                       pan2run),
};

}  // namespace

long pan2_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(pan2_rows, rows);
}
