// Control curves: a linear range, exponential and logarithmic curves of a
// steepness, and a fader law.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>

namespace {

// Computes four control-rate mappings, each callback reading its inputs through the pointers of
// its instance struct and writing one output. Nothing is kept between calls except the output
// itself. Each callback casts the raw instance pointer, so the size in its table row must belong
// to the same struct. expcurve and logcurve share a struct and undo each other at equal steepness.
struct Scale {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kmax, *kmin;
};

struct Curve {
    OpcodeInstanceHeader h;
    MYFLT *out, *index, *steepness;
};

struct Gain {
    OpcodeInstanceHeader h;
    MYFLT *out, *index;
};

// An empty range holds the previous result.
int scale(QUAREL *, void *data)
{
    auto *p = static_cast<Scale *>(data);
    const MYFLT lo = *p->kmin, hi = *p->kmax;
    if (lo != hi)
        *p->out = *p->in * (hi - lo) + lo;
    return 0;
}

// Evaluates (s^x - 1) / (s - 1), which takes 0 to 0 and 1 to 1; steepness 10 at index 0.5 gives
// about 0.24.
int expcurve(QUAREL *, void *data)
{
    auto *p = static_cast<Curve *>(data);
    const MYFLT s = *p->steepness;
    *p->out = (std::exp(std::log(s) * *p->index) - 1.0f) / (s - 1.0f);
    return 0;
}

int logcurve(QUAREL *, void *data)
{
    auto *p = static_cast<Curve *>(data);
    const MYFLT s = *p->steepness;
    *p->out = std::log((s - 1.0f) * *p->index + 1.0f) / std::log(s);
    return 0;
}

int gainslider(QUAREL *, void *data)
{
    auto *p = static_cast<Gain *>(data);
    // Raising the index by 10 about doubles the gain, as exp(0.6907) is near 2. Zero and below
    // give exactly 0, not 0.000145.
    const MYFLT x = *p->index;
    *p->out = x > 0 ? std::exp(x * 0.06907f) * 0.000145f : 0.0f;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kControlOnly;

const OpcodeEntry curves_rows[] = {
    row("scale", sizeof(Scale), kControlOnly, "k", "kkk", nullptr, scale, nullptr),
    row("expcurve", sizeof(Curve), kControlOnly, "k", "kk", nullptr, expcurve, nullptr),
    row("logcurve", sizeof(Curve), kControlOnly, "k", "kk", nullptr, logcurve, nullptr),
    row("gainslider", sizeof(Gain), kControlOnly, "k", "k", nullptr, gainslider, nullptr),
};

}  // namespace

extern "C" long curves_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(curves_rows, rows);
}
