// Sample-by-sample minimum and maximum of any number of signals, of their
// magnitudes, and running forms kept in an audio variable.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>

namespace {

// The accumulator is passed as an input argument yet written in place, which is why its rows list
// no output.
struct Accum {
    OpcodeInstanceHeader h;
    MYFLT *acc, *in;
};

struct Extremum {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *in[2000];
};

// Comparisons on floats: a NaN never replaces a number, and a NaN first
// value stays the result.
struct Max {
    // The four rule types share one shape: start turns the first input into the running result,
    // replaces tells whether v beats the result c, and value is what is then stored.
    static MYFLT start(MYFLT x) { return x; }
    static bool replaces(MYFLT v, MYFLT c) { return v > c; }
    static MYFLT value(MYFLT v) { return v; }
};
struct Min {
    static MYFLT start(MYFLT x) { return x; }
    static bool replaces(MYFLT v, MYFLT c) { return c > v; }
    static MYFLT value(MYFLT v) { return v; }
};
struct MaxAbs {
    static MYFLT start(MYFLT x) { return std::fabs(x); }
    // c is taken as it is, without fabs, because start and value have already made it a magnitude.
    // An input of -3 against a result of 2 wins and is stored as 3.
    static bool replaces(MYFLT v, MYFLT c) { return std::fabs(v) > c; }
    static MYFLT value(MYFLT v) { return std::fabs(v); }
};
struct MinAbs {
    static MYFLT start(MYFLT x) { return std::fabs(x); }
    static bool replaces(MYFLT v, MYFLT c) { return c > std::fabs(v); }
    static MYFLT value(MYFLT v) { return std::fabs(v); }
};

// Unlike the extremum forms this does not call start: the accumulator's present content is the
// value to beat. It therefore has to be preset to suit the rule; one holding 0 is never lowered by
// MinAbs, since no magnitude is below 0.
template <class R>
int accum(QUAREL *q, void *data)
{
    auto *p = static_cast<Accum *>(data);
    MYFLT *acc = p->acc;
    const MYFLT *in = p->in;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++)
        if (R::replaces(in[i], acc[i]))
            acc[i] = R::value(in[i]);
    return 0;
}

// The lower bound matches the unconditional read of in[0], the upper one the size of the in array.
int inputs(void *data)
{
    const int n = quarelGetInputArgCnt(data);
    return n < 1 ? 1 : n > 2000 ? 2000 : n;
}

template <class R>
int extremum_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Extremum *>(data);
    const int count = inputs(data), n = q->ksmps;
    MYFLT *out = p->out;
    const MYFLT *first = p->in[0];
    for (int i = 0; i < n; i++)
        out[i] = R::start(first[i]);
    // Goes through the signals one by one, with out holding the result so far. For one sample of
    // 0.2, -0.7 and 0.5, MaxAbs goes from 0.2 to 0.7 and stays there.
    for (int k = 1; k < count; k++) {
        const MYFLT *in = p->in[k];
        for (int i = 0; i < n; i++)
            if (R::replaces(in[i], out[i]))
                out[i] = R::value(in[i]);
    }
    return 0;
}

template <class R>
int extremum_k(QUAREL *, void *data)
{
    auto *p = static_cast<Extremum *>(data);
    const int count = inputs(data);
    // The result is kept in a local until all inputs are read, so the output may be the same
    // variable as one of them.
    MYFLT c = R::start(*p->in[0]);
    for (int k = 1; k < count; k++)
        if (R::replaces(*p->in[k], c))
            c = R::value(*p->in[k]);
    *p->out = c;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kAudioOnly;
using quarel::kByOutput;
using quarel::kControlOnly;

// The bare names carry no functions; the .a and .k rows do the work. Both list one fixed input
// before the open list, so in[0] is present.
const OpcodeEntry minmax_rows[] = {
    row("maxaccum", sizeof(Accum), kAudioOnly, "", "aa", nullptr, nullptr, accum<Max>),
    row("minaccum", sizeof(Accum), kAudioOnly, "", "aa", nullptr, nullptr, accum<Min>),
    row("maxabsaccum", sizeof(Accum), kAudioOnly, "", "aa", nullptr, nullptr, accum<MaxAbs>),
    row("minabsaccum", sizeof(Accum), kAudioOnly, "", "aa", nullptr, nullptr, accum<MinAbs>),
    row("max", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("min", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("maxabs", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("minabs", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("max.a", sizeof(Extremum), kAudioOnly, "a", "ay", nullptr, nullptr, extremum_a<Max>),
    row("min.a", sizeof(Extremum), kAudioOnly, "a", "ay", nullptr, nullptr, extremum_a<Min>),
    row("maxabs.a", sizeof(Extremum), kAudioOnly, "a", "ay", nullptr, nullptr, extremum_a<MaxAbs>),
    row("minabs.a", sizeof(Extremum), kAudioOnly, "a", "ay", nullptr, nullptr, extremum_a<MinAbs>),
    row("max.k", sizeof(Extremum), kControlOnly, "k", "kz", nullptr, extremum_k<Max>, nullptr),
    row("min.k", sizeof(Extremum), kControlOnly, "k", "kz", nullptr, extremum_k<Min>, nullptr),
    row("maxabs.k", sizeof(Extremum), kControlOnly, "k", "kz", nullptr, extremum_k<MaxAbs>, nullptr),
    row("minabs.k", sizeof(Extremum), kControlOnly, "k", "kz", nullptr, extremum_k<MinAbs>, nullptr),
};
static_assert(sizeof minmax_rows / sizeof minmax_rows[0] == 16);

}  // namespace

// Unlike the modules that append their rows to the engine, this one hands its table back through
// rows and returns the result of hand_rows.
extern "C" long minmax_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(minmax_rows, rows);
}
