// Power followers (rms, gain, balance), rate conversion between the audio
// and the control rate, integration, differentiation and sample-and-hold.
// Powers are followed in double precision; sqrt runs once per period.
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "engine/compiler/statement.h"

#include <cmath>
#include <cstring>

using quarel::init_error;

namespace {

struct RmsState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *ihp, *istor;
    double c1, c2, q;
};

struct GainState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *krms, *ihp, *istor;
    double c1, c2, q, prvg;
};

struct BalanceState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *comp, *ihp, *istor;
    double c1, c2, q, r, prvg;
};

struct DownsampState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *ilen;
    int n;
};

struct UpsampState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in;
};

// interp; a.k uses the same block without the two optional arguments, so
// its routines never read istor or imode.
struct InterpState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *istor, *imode;
    int startAtValue;
    MYFLT prev;
};

struct InteDiffState {  // integ, diff
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *istor;
    MYFLT state;
};

struct SampholdState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *gate, *ival, *istor;
    MYFLT held;
    int audioGate;
};

// Whether input `i` of the statement is an audio variable; the audio
// routines of the "x" inputs read a control input as one value.
inline bool audio_input(const OpcodeInstanceHeader &h, int i)
{
    return h.statement && (h.statement->text.inputAudioMask >> i & 1) != 0;
}

// First-order low-pass coefficients of the followers, half-power frequency f.
void follower_coefs(QUAREL *q, MYFLT f, double *c1, double *c2)
{
    double b = 2.0 - std::cos(static_cast<double>(f) * static_cast<double>(q->tpidsr));
    *c2 = b - std::sqrt(b * b - 1.0);
    *c1 = 1.0 - *c2;
}

// The power of one period's samples, followed from *state.
inline double follow_power(const MYFLT *x, int n, double c1, double c2, double q)
{
    for (int i = 0; i < n; i++) {
        double v = static_cast<double>(x[i]);
        q = c1 * v * v + c2 * q;
    }
    return q;
}

// out = x times the gain: constant, or a ramp from the previous gain that
// ends one step short of g (a running sum, no division per sample).
inline void apply_gain(QUAREL *q, MYFLT *out, const MYFLT *x, int n, double g, double *prvg)
{
    if (g == *prvg) {
        MYFLT gf = static_cast<MYFLT>(g);
        for (int i = 0; i < n; i++)
            out[i] = x[i] * gf;
        return;
    }
    double m = *prvg;
    double step = (g - *prvg) * static_cast<double>(q->ksmpsReciprocal);
    for (int i = 0; i < n; i++) {
        out[i] = static_cast<MYFLT>(static_cast<double>(x[i]) * m);
        m += step;
    }
    *prvg = g;
}

}  // namespace

extern "C" {

int rmsset(QUAREL *q, void *data)
{
    auto *p = static_cast<RmsState *>(data);
    follower_coefs(q, *p->ihp, &p->c1, &p->c2);
    if (*p->istor == 0.0f)
        p->q = 0.0;
    return 0;
}

int rms(QUAREL *q, void *data)
{
    auto *p = static_cast<RmsState *>(data);
    p->q = follow_power(p->in, q->ksmps, p->c1, p->c2, p->q);
    *p->out = static_cast<MYFLT>(std::sqrt(p->q));
    return 0;
}

int gainset(QUAREL *q, void *data)
{
    auto *p = static_cast<GainState *>(data);
    follower_coefs(q, *p->ihp, &p->c1, &p->c2);
    if (*p->istor == 0.0f) {
        p->q = 0.0;
        p->prvg = 0.0;
    }
    return 0;
}

int gain(QUAREL *q, void *data)
{
    auto *p = static_cast<GainState *>(data);
    int n = q->ksmps;
    p->q = follow_power(p->in, n, p->c1, p->c2, p->q);
    double want = static_cast<double>(*p->krms);
    double g = p->q > 0.0 ? want / std::sqrt(p->q) : want;
    apply_gain(q, p->out, p->in, n, g, &p->prvg);
    return 0;
}

int balnset(QUAREL *q, void *data)
{
    auto *p = static_cast<BalanceState *>(data);
    follower_coefs(q, *p->ihp, &p->c1, &p->c2);
    if (*p->istor == 0.0f) {
        p->q = 0.0;
        p->r = 0.0;
        p->prvg = 0.0;
    }
    return 0;
}

int balance(QUAREL *q, void *data)
{
    auto *p = static_cast<BalanceState *>(data);
    int n = q->ksmps;
    p->q = follow_power(p->in, n, p->c1, p->c2, p->q);
    p->r = follow_power(p->comp, n, p->c1, p->c2, p->r);
    double g = p->q != 0.0 ? std::sqrt(p->r / p->q) : std::sqrt(p->r);
    apply_gain(q, p->out, p->in, n, g, &p->prvg);
    return 0;
}

int downset(QUAREL *q, void *data)
{
    auto *p = static_cast<DownsampState *>(data);
    p->n = quarel::trunc_to_int(static_cast<double>(*p->ilen));
    if (p->n > q->ksmps)
        return init_error(q, "ilen > ksmps");
    return 0;
}

int downsamp(QUAREL *, void *data)
{
    auto *p = static_cast<DownsampState *>(data);
    if (p->n > 1) {
        MYFLT sum = 0.0f;
        for (int i = 0; i < p->n; i++)
            sum += p->in[i];
        *p->out = sum / static_cast<MYFLT>(p->n);
    } else {
        *p->out = p->in[0];
    }
    return 0;
}

int upsamp(QUAREL *q, void *data)
{
    auto *p = static_cast<UpsampState *>(data);
    MYFLT v = *p->in;
    MYFLT *out = p->out;
    int n = q->ksmps;
    for (int i = 0; i < n; i++)
        out[i] = v;
    return 0;
}

int interpset(QUAREL *, void *data)
{
    auto *p = static_cast<InterpState *>(data);
    if (*p->istor == 0.0f) {
        p->prev = 0.0f;
        p->startAtValue = *p->imode != 0.0f;
    }
    return 0;
}

int a_k_set(QUAREL *, void *data)
{
    auto *p = static_cast<InterpState *>(data);
    p->prev = 0.0f;
    p->startAtValue = 0;
    return 0;
}

int interp(QUAREL *q, void *data)
{
    auto *p = static_cast<InterpState *>(data);
    MYFLT target = *p->in;
    if (p->startAtValue) {
        p->startAtValue = 0;
        p->prev = target;
    }
    MYFLT v = p->prev;
    MYFLT step = (target - v) * q->ksmpsReciprocal;
    MYFLT *out = p->out;
    int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        v += step;
        out[i] = v;
    }
    p->prev = v;
    return 0;
}

int indfset(QUAREL *, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    if (*p->istor == 0.0f)
        p->state = 0.0f;
    return 0;
}

int kntegrate(QUAREL *, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    p->state = p->state + *p->in;
    *p->out = p->state;
    return 0;
}

int integrate(QUAREL *q, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    MYFLT s = p->state;
    int n = q->ksmps;
    if (!audio_input(p->h, 0)) {  // a control input counts once per sample
        MYFLT x = *in;
        for (int i = 0; i < n; i++) {
            s = x + s;
            out[i] = s;
        }
        p->state = s;
        return 0;
    }
    for (int i = 0; i < n; i++) {
        s = in[i] + s;
        out[i] = s;
    }
    p->state = s;
    return 0;
}

int kdiff(QUAREL *, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    MYFLT x = *p->in;
    *p->out = x - p->state;
    p->state = x;
    return 0;
}

int diff(QUAREL *q, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    MYFLT s = p->state;
    int n = q->ksmps;
    if (!audio_input(p->h, 0)) {  // a control input: only the first sample differs
        MYFLT x = *in;
        for (int i = 0; i < n; i++) {
            out[i] = x - s;
            s = x;
        }
        p->state = s;
        return 0;
    }
    for (int i = 0; i < n; i++) {
        MYFLT x = in[i];  // read first: out may be the input variable
        out[i] = x - s;
        s = x;
    }
    p->state = s;
    return 0;
}

int samphset(QUAREL *, void *data)
{
    auto *p = static_cast<SampholdState *>(data);
    if (*p->istor == 0.0f)
        p->held = *p->ival;
    p->audioGate = audio_input(p->h, 1);
    return 0;
}

int ksmphold(QUAREL *, void *data)
{
    auto *p = static_cast<SampholdState *>(data);
    if (*p->gate > 0.0f)
        p->held = *p->in;
    *p->out = p->held;
    return 0;
}

int samphold(QUAREL *q, void *data)
{
    auto *p = static_cast<SampholdState *>(data);
    const MYFLT *in = p->in;
    const MYFLT *gate = p->gate;
    MYFLT *out = p->out;
    MYFLT held = p->held;
    int n = q->ksmps;
    if (p->audioGate) {
        size_t stride = audio_input(p->h, 0) ? 1 : 0;
        for (int i = 0; i < n; i++) {
            if (gate[i] > 0.0f)
                held = in[stride * static_cast<size_t>(i)];
            out[i] = held;
        }
    } else if (*gate > 0.0f && !audio_input(p->h, 0)) {
        held = *in;
        for (int i = 0; i < n; i++)
            out[i] = held;
    } else if (*gate > 0.0f) {
        if (out != in)
            std::memmove(out, in, static_cast<size_t>(n) * sizeof(MYFLT));
        held = out[n - 1];
    } else {
        for (int i = 0; i < n; i++)
            out[i] = held;
    }
    p->held = held;
    return 0;
}

}  // extern "C"

namespace {

constexpr OpcodeEntry row(const char *name, size_t size, uint16_t flags, const char *out,
                          const char *in, SUBR init, SUBR kr, SUBR ar)
{
    return OpcodeEntry{name, static_cast<uint16_t>(size), flags, out, in, init, kr, ar, nullptr, 0};
}

}  // namespace

extern "C" const OpcodeEntry sched_signal_rows[] = {
    row("rms", sizeof(RmsState), 3, "k", "aqo", rmsset, rms, nullptr),
    row("gain", sizeof(GainState), 5, "a", "akqo", gainset, nullptr, gain),
    row("balance", sizeof(BalanceState), 5, "a", "aaqo", balnset, nullptr, balance),
    row("downsamp", sizeof(DownsampState), 3, "k", "ao", downset, downsamp, nullptr),
    row("upsamp", sizeof(UpsampState), 4, "a", "k", nullptr, nullptr, upsamp),
    row("interp", sizeof(InterpState), 5, "a", "koo", interpset, nullptr, interp),
    row("a.k", sizeof(InterpState), 5, "a", "k", a_k_set, nullptr, interp),
    row("integ", sizeof(InteDiffState), 7, "s", "xo", indfset, kntegrate, integrate),
    row("diff", sizeof(InteDiffState), 7, "s", "xo", indfset, kdiff, diff),
    row("samphold", sizeof(SampholdState), 7, "s", "xxoo", samphset, ksmphold, samphold),
    row(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
};
