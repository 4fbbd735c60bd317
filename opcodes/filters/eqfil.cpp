// A peaking or notching equaliser around a second-order all-pass section:
// half the sum of input and all-pass output, plus the gain times half their
// difference. At the centre the all-pass inverts its input, so the response
// there is the gain; far from it the response is 1.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/modules.h"

#include <cmath>
#include <numbers>

namespace {

struct Eqfil {
    OpcodeInstanceHeader h;
    MYFLT *out, *sig, *kcf, *kbw, *kgain, *istor;
    double z1, z2;
    MYFLT frq, bw;
    double c, d;
};

// The all-pass coefficient (1 - c)/(1 + c) stays inside (-1, 1) only for
// c above 0: a bandwidth below 0 acts as its size, and one past sr/2 folds
// back as a frequency would. Towards sr/2 c runs to infinity and the poles to
// the unit circle, so c is held where the coefficient is -0.99.
constexpr double kWidestBandwidth = 199.0;

void design(QUAREL *q, Eqfil *p)
{
    const double sr = quarelGetSr(q);
    p->frq = *p->kcf;
    p->bw = *p->kbw;
    p->d = std::cos(2.0 * std::numbers::pi * p->frq / sr);
    p->c = std::fmin(std::fabs(std::tan(std::numbers::pi * p->bw / sr)), kWidestBandwidth);
}

int eqfil_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Eqfil *>(data);
    if (*p->istor == 0.0f) {
        p->z1 = p->z2 = 0.0;
        design(q, p);
    } else {
        quarel::clear_unsound(p->z1, p->z2);
    }
    return 0;
}

int eqfil(QUAREL *q, void *data)
{
    auto *p = static_cast<Eqfil *>(data);
    quarel::clear_unsound(p->z1, p->z2);
    if (*p->kbw != p->bw || *p->kcf != p->frq)
        design(q, p);
    const double a = (1.0 - p->c) / (1.0 + p->c);
    const double ad = (1.0 + a) * p->d;
    const double g = *p->kgain;
    double z1 = p->z1, z2 = p->z2;
    const MYFLT *in = p->sig;
    MYFLT *out = p->out;
    const int n = quarelGetKsmps(q);
    for (int i = 0; i < n; i++) {
        const double x = in[i];
        const double w = x + ad * z1 - a * z2;
        const double y = a * w - ad * z1 + z2;
        z2 = z1;
        z1 = w;
        out[i] = static_cast<MYFLT>(0.5 * (x + y + g * (x - y)));
    }
    p->z1 = z1;
    p->z2 = z2;
    return 0;
}

OpcodeEntry eqfil_rows[] = {
    quarel::opcode_row("eqfil", sizeof(Eqfil), quarel::kInitAudio, "a", "akkko", eqfil_set, nullptr,
                       eqfil),
};

}  // namespace

long eqfil_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(eqfil_rows, rows);
}
