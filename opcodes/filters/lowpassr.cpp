// Two-pole resonant low-pass sections: one ("lowres"), a cascade of up to
// ten with shared coefficients ("lowresx"), and a cascade whose cut-offs
// spread upward from a base value ("vlowres").
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

using quarel::init_error;

namespace {

constexpr int kMaxSections = 10;

struct Lowres {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfco, *kres, *istor;
    double y1, y2, coef1, coef2, okf, okr, k;
};

struct Lowresx {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfco, *kres, *ord, *istor;
    MYFLT ynm1[kMaxSections], ynm2[kMaxSections];
    int32_t loop;
    MYFLT coef1, coef2, okf, okr, k;
};

struct Vlowres {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfco, *kres, *ord, *ksep;
    MYFLT ynm1[kMaxSections], ynm2[kMaxSections];
    int32_t loop;
};

int lowresset(QUAREL *, void *data)
{
    auto *p = static_cast<Lowres *>(data);
    if (*p->istor == 0.0f)
        p->y1 = p->y2 = 0.0;
    p->okf = p->okr = p->k = 0.0;
    return 0;
}

int lowres(QUAREL *q, void *data)
{
    auto *p = static_cast<Lowres *>(data);
    const double kfco = *p->kfco, kres = *p->kres;
    if (kfco != p->okf || kres != p->okr) {
        double b = 10.0 / (std::sqrt(kfco) * kres) - 1.0;
        p->k = 1000.0 / kfco;
        p->coef1 = 2.0 * p->k + b;
        p->coef2 = 1.0 / (b + 1.0 + p->k);
        p->okf = kfco;
        p->okr = kres;
    }
    const double c1 = p->coef1, c2 = p->coef2, k = p->k;
    double y1 = p->y1, y2 = p->y2;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        double y = (c1 * y1 - k * y2 + p->in[i]) * c2;
        y2 = y1;
        y1 = y;
        p->out[i] = static_cast<MYFLT>(y);
    }
    p->y1 = y1;
    p->y2 = y2;
    return 0;
}

// Section count: the argument truncated, 4 when not positive, above 10 an error.
bool section_count(MYFLT ord, int32_t *n)
{
    double t = std::trunc(static_cast<double>(ord));
    if (t > kMaxSections)
        return false;
    *n = t >= 1.0 ? static_cast<int32_t>(t) : 4;
    return true;
}

int lowresxset(QUAREL *q, void *data)
{
    auto *p = static_cast<Lowresx *>(data);
    if (!section_count(*p->ord, &p->loop))
        return init_error(q, "%s", Str("illegal order num. (min 1, max 10)"));
    if (*p->istor == 0.0f)
        for (int j = 0; j < p->loop; j++)
            p->ynm1[j] = p->ynm2[j] = 0.0f;
    p->okf = p->okr = p->k = -1.0f;  // never a live value: the first period designs
    return 0;
}

// One section over the period, from `in` into `out` (which may be the same).
inline void section(const MYFLT *in, MYFLT *out, int n, MYFLT c1, MYFLT c2, MYFLT k, MYFLT &y1,
                    MYFLT &y2)
{
    MYFLT a = y1, b = y2;
    for (int i = 0; i < n; i++) {
        MYFLT y = (c1 * a - k * b + in[i]) * c2;
        b = a;
        a = y;
        out[i] = y;
    }
    y1 = a;
    y2 = b;
}

int lowresx(QUAREL *q, void *data)
{
    auto *p = static_cast<Lowresx *>(data);
    const MYFLT kfco = *p->kfco, kres = *p->kres;
    if (kfco != p->okf || kres != p->okr) {
        MYFLT b = 10.0f / (std::sqrt(kfco) * kres) - 1.0f;
        p->k = 1000.0f / kfco;
        p->coef1 = 2.0f * p->k + b;
        p->coef2 = 1.0f / (b + 1.0f + p->k);
        p->okf = kfco;
        p->okr = kres;
    }
    const int n = q->ksmps;
    const int32_t loop = p->loop < 0 ? 0 : p->loop > kMaxSections ? kMaxSections : p->loop;
    for (int32_t j = 0; j < loop; j++)
        section(j == 0 ? p->in : p->out, p->out, n, p->coef1, p->coef2, p->k, p->ynm1[j],
                p->ynm2[j]);
    return 0;
}

int vlowresset(QUAREL *q, void *data)
{
    auto *p = static_cast<Vlowres *>(data);
    if (!section_count(*p->ord, &p->loop))
        return init_error(q, "%s", Str("illegal order num. (min 1, max 10)"));
    for (int j = 0; j < p->loop; j++)
        p->ynm1[j] = p->ynm2[j] = 0.0f;
    return 0;
}

int vlowres(QUAREL *q, void *data)
{
    auto *p = static_cast<Vlowres *>(data);
    const int32_t loop = p->loop < 1 ? 1 : p->loop > kMaxSections ? kMaxSections : p->loop;
    const MYFLT sep = *p->ksep / static_cast<MYFLT>(loop), kres = *p->kres, base = *p->kfco;
    const int n = q->ksmps;
    for (int32_t j = 0; j < loop; j++) {
        MYFLT c = (static_cast<MYFLT>(j) * sep + 1.0f) * base;
        MYFLT root = static_cast<MYFLT>(std::sqrt(static_cast<double>(c)));
        MYFLT b = 10.0f / (root * kres) - 1.0f;
        MYFLT k = 1000.0f / c;
        MYFLT c1 = 2.0f * k + b, c2 = 1.0f / (b + 1.0f + k);
        section(j == 0 ? p->in : p->out, p->out, n, c1, c2, k, p->ynm1[j], p->ynm2[j]);
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

const OpcodeEntry lowpassr_rows[] = {
    row("lowres", sizeof(Lowres), kInitAudio, "a", "akko", lowresset, nullptr, lowres),
    row("lowresx", sizeof(Lowresx), kInitAudio, "a", "akkoo", lowresxset, nullptr, lowresx),
    row("vlowres", sizeof(Vlowres), kInitAudio, "a", "akkik", vlowresset, nullptr, vlowres),
};

}  // namespace

int lowpassr_init_(QUAREL *q)
{
    return quarel::append_rows(q, lowpassr_rows);
}
