// Non-linear recursive filters whose feedback includes the square of an
// output from a chosen number of samples back (nlfilt2 saturates its
// feedback with tanh), and read access to the p-fields of the event that
// started the note.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/score/score.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int32_t kRing = 1024;  // a power of two: indexes wrap by mask
constexpr size_t kRingBytes = kRing * sizeof(MYFLT);
constexpr int kMaxOutputs = 24;

struct Nlfilt {
    OpcodeInstanceHeader h;
    MYFLT *ar, *in, *a, *b, *d, *C, *L;
    AuxChunk delay;
    int32_t point;
};

struct Pfun {  // pcount, pindex
    OpcodeInstanceHeader h;
    MYFLT *ans, *pnum;
};

struct Pinit {
    OpcodeInstanceHeader h;
    MYFLT *inits[kMaxOutputs];
    MYFLT *start;
};

int nlfiltset(QUAREL *q, void *data)
{
    auto *p = static_cast<Nlfilt *>(data);
    if (p->delay.auxp && p->delay.size >= kRingBytes)
        std::memset(p->delay.auxp, 0, kRingBytes);
    else
        quarelAuxAlloc(q, kRingBytes, &p->delay);
    p->point = 0;
    return 0;
}

template <bool Saturate>
int run_nlfilt(QUAREL *q, Nlfilt *p)
{
    auto *fp = static_cast<MYFLT *>(p->delay.auxp);
    if (!fp)
        return quarel::perf_error(q, "%s", Saturate ? Str("nlfilt2: not initialised")
                                                    : Str("nlfilt: not initialised"));
    MYFLT lag = *p->L;
    if (!(lag >= 1.0f))
        lag = 1.0f;
    else if (lag >= static_cast<MYFLT>(kRing))
        lag = static_cast<MYFLT>(kRing);
    const int32_t lt = static_cast<int32_t>(lag);
    int32_t point = p->point;
    // Every output is made from the one before (times a, even when a is 0), so
    // once one has run away so has the latest; then the whole ring goes.
    if (quarel::clear_unsound(fp[point], fp[(point - 1) & (kRing - 1)]))
        std::memset(fp, 0, kRingBytes);
    // Two's-complement masking wraps the negative differences too.
    int32_t nm1 = (point - 1) & (kRing - 1);
    int32_t nmL = (point - lt - 1) & (kRing - 1);
    MYFLT ynm1 = fp[point], ynm2 = fp[nm1], ynmL = fp[nmL];
    const MYFLT a = *p->a, b = *p->b, d = *p->d, C = *p->C;
    const MYFLT maxamp = q->zeroDbfs * 1.953125f;
    const MYFLT dvmaxamp = 1.0f / maxamp;
    const MYFLT maxampd2 = maxamp * 0.5f;
    const MYFLT *in = p->in;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        MYFLT yn = a * ynm1 + b * ynm2 + d * ynmL * ynmL - C;
        yn += in[i] * dvmaxamp;
        MYFLT o = yn * maxampd2;
        // Beyond the bound the output drops to half of it.
        if (o > maxamp)
            o = maxampd2;
        else if (o < -maxamp)
            o = -maxampd2;
        out[i] = o;
        if (Saturate)
            yn = std::tanh(yn);
        point = (point + 1) & (kRing - 1);
        fp[point] = yn;
        nmL = (nmL + 1) & (kRing - 1);
        ynm2 = ynm1;
        ynm1 = yn;
        ynmL = fp[nmL];
    }
    p->point = point;
    return 0;
}

int nlfilt(QUAREL *q, void *data) { return run_nlfilt<false>(q, static_cast<Nlfilt *>(data)); }
int nlfilt2(QUAREL *q, void *data) { return run_nlfilt<true>(q, static_cast<Nlfilt *>(data)); }

// P-field n of the event; those past the inline array come from its
// overflow array, whose element 0 counts them.
MYFLT event_pfield(const EventBlock *e, int32_t n)
{
    if (n <= PMAX)
        return e->p[n];
    if (e->overflow && n - PMAX <= static_cast<int32_t>(e->overflow[0]))
        return e->overflow[n - PMAX];
    return 0.0f;
}

int pcount(QUAREL *q, void *data)
{
    auto *p = static_cast<Pfun *>(data);
    *p->ans = q->currentEvent ? static_cast<MYFLT>(q->currentEvent->pfieldCount) : 0.0f;
    return 0;
}

int pvalue(QUAREL *q, void *data)
{
    auto *p = static_cast<Pfun *>(data);
    const EventBlock *e = q->currentEvent;
    const MYFLT index = *p->pnum;
    // Compared before truncating: an index out of every range has no value.
    if (!e || !(index >= 1.0f) || !(index < static_cast<MYFLT>(e->pfieldCount) + 1.0f)) {
        *p->ans = 0.0f;
        return 0;
    }
    *p->ans = event_pfield(e, static_cast<int32_t>(index));
    return 0;
}

int pinit(QUAREL *q, void *data)
{
    auto *p = static_cast<Pinit *>(data);
    const EventBlock *e = q->currentEvent;
    const MYFLT first = *p->start;
    if (!(first >= 0.0f))
        return quarel::init_error(q, Str("passign: p-field index %g below 0"), static_cast<double>(first));
    if (!e)
        return 0;
    int count = quarelGetOutputArgCnt(data);
    if (count > kMaxOutputs)
        count = kMaxOutputs;
    const int32_t fields = e->pfieldCount;
    if (count > fields)
        quarelWarning(q, "%s", Str("More arguments than p fields"));
    // Past the last p-field nothing is assigned.
    if (first > static_cast<MYFLT>(fields))
        return 0;
    const int32_t s = static_cast<int32_t>(first);
    const int strings = quarelGetOutputArgSMask(data);
    bool stringTaken = false;
    for (int i = 0; i < count && i <= fields - s; i++) {
        if (strings & (1 << i)) {
            auto *dst = reinterpret_cast<char *>(p->inits[i]);
            // The event carries one string: the first string output gets
            // it, any other (or all, without one) an empty string.
            const char *src = e->stringArgument;
            if (src && !stringTaken) {
                if (std::strlen(src) >= static_cast<size_t>(q->strVarMaxLen))
                    return quarel::init_error(q, "%s", Str("buffer overflow in passign"));
                std::strcpy(dst, src);
            } else {
                dst[0] = '\0';
            }
            stringTaken = true;
        } else {
            *p->inits[i] = event_pfield(e, s + i);
        }
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;
using quarel::kInitOnly;

const OpcodeEntry nlfilt_rows[] = {
    row("pcount", sizeof(Pfun), kInitOnly, "i", "", pcount, nullptr, nullptr),
    row("pindex", sizeof(Pfun), kInitOnly, "i", "i", pvalue, nullptr, nullptr),
    row("passign", sizeof(Pinit), kInitOnly, "IIIIIIIIIIIIIIIIIIIIIIII", "p", pinit, nullptr, nullptr),
    row("nlfilt", sizeof(Nlfilt), kInitAudio, "a", "akkkkk", nlfiltset, nullptr, nlfilt),
    row("nlfilt2", sizeof(Nlfilt), kInitAudio, "a", "akkkkk", nlfiltset, nullptr, nlfilt2),
};

}  // namespace

int nlfilt_init_(QUAREL *q)
{
    return quarel::append_rows(q, nlfilt_rows);
}
