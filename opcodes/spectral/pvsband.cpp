// pvsbandp and pvsbandr: keep or remove the bins whose frequency lies in a
// band, with linear or exponential ramps at its edges.
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cmath>

using namespace quarel;

namespace {

// Copies bins, stored as amplitude and frequency pairs, from an input stream to an output stream,
// then silences or scales them by where their frequency falls among four edges. pvsband_set
// records the input's size at init; pvsband orders the edges, builds the ramp and hands the bins
// one at a time to pass_bin or reject_bin, as the template flag chooses. A normal stream is
// processed when its frame count passes lastSeen, while a sliding one carries a frame per sample
// and can take new edges at each sample.
struct PvsBand {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *klowcut, *klowbnd, *khigbnd, *khigcut, *ktype;
    uint32_t lastSeen;
    int32_t N;
    bool sliding;
};

// The bin functions rely on 0 <= lowcut <= lowbnd <= highbnd <= highcut, which order() sets up
// from the bottom upwards: 300, 200, 400, 100 becomes 300, 300, 400, 400.
struct Edges {
    MYFLT lowcut, lowbnd, highbnd, highcut;

    // Puts the edges in order, each raised to the one below it.
    void order()
    {
        if (lowcut < 0.0f)
            lowcut = 0.0f;
        if (lowbnd < lowcut)
            lowbnd = lowcut;
        if (highbnd < lowbnd)
            highbnd = lowbnd;
        if (highcut < highbnd)
            highcut = highbnd;
    }
};

struct Ramp {
    // e holds 1 - exp(t), so the curve runs from 0 at x = 0 to 1 at x = 1. With t = 2, x = 0.5
    // gives about 0.27; t = 0 would divide zero by zero, hence the linear case.
    MYFLT t, e;
    MYFLT gain(MYFLT x) const { return t == 0.0f ? x : (1.0f - std::exp(x * t)) / e; }
};

// One bin of the band-pass: amplitude and frequency in place.
inline void pass_bin(MYFLT *bin, const Edges &b, const Ramp &r)
{
    MYFLT a = std::fabs(bin[1]);
    if (a < b.lowcut || a > b.highcut) {
        bin[0] = 0.0f;
        bin[1] = -1.0f;
    } else if (a < b.lowbnd) {
        // Reaching this branch means lowcut <= a < lowbnd, so the divisor is above zero. Edges of
        // 100 and 200 put 150 Hz at x = 0.5.
        bin[0] *= r.gain((a - b.lowcut) / (b.lowbnd - b.lowcut));
    } else if (a > b.highbnd) {
        bin[0] *= r.gain((b.highcut - a) / (b.highcut - b.highbnd));
    }
}

// One bin of the band-reject.
inline void reject_bin(MYFLT *bin, const Edges &b, const Ramp &r)
{
    MYFLT a = std::fabs(bin[1]);
    if (a < b.lowcut || a > b.highcut)
        return;
    if (a > b.lowbnd && a < b.highbnd) {
        bin[0] = 0.0f;
        bin[1] = -1.0f;
    } else if (a <= b.lowbnd) {
        // an edge ramp of no width takes the band's value
        bin[0] = b.lowcut < b.lowbnd ? bin[0] * r.gain((b.lowbnd - a) / (b.lowbnd - b.lowcut)) : 0.0f;
    } else {
        bin[0] = b.highbnd < b.highcut ? bin[0] * r.gain((a - b.highbnd) / (b.highcut - b.highbnd))
                                       : 0.0f;
    }
}

int pvsband_set(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBand *>(data);
    if (p->out == p->in)
        warn_same_fsig(q);
    if (!stream_shape_ok(p->in))
        return bad_input_stream(q, "pvsband", p->in);
    setup_output(q, p->out, p->in, true);
    p->out->binCount = p->in->binCount;
    p->N = p->in->fftSize;
    p->sliding = p->in->sliding != 0;
    p->lastSeen = 0;
    return 0;
}

template <bool Pass>
int pvsband(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBand *>(data);
    const size_t frame = static_cast<size_t>(p->N) + 2;
    // A sliding stream stores ksmps frames back to back, so both memories must hold all of them.
    const size_t need = p->sliding ? frame * q->ksmps : frame;
    if (!frame_of(p->out) || frame_floats(p->out) < need)
        return perf_error(q, "%s", Str("pvsband: not initialised"));
    if (frame_floats(p->in) < need)
        return perf_error(q, Str("%s: input stream changed its size"), "pvsband");
    Edges b{*p->klowcut, *p->klowbnd, *p->khigbnd, *p->khigcut};
    b.order();
    Ramp r{*p->ktype, 1.0f - std::exp(*p->ktype)};
    const MYFLT *in = frame_of(p->in);
    MYFLT *out = frame_of(p->out);
    auto bin = [&](MYFLT *v, const Edges &e) {
        if (Pass)
            pass_bin(v, e, r);
        else
            reject_bin(v, e, r);
    };
    if (!p->sliding) {
        if (p->lastSeen >= p->in->frameCount)
            return 0;
        for (int k = 0; k < p->N / 2; k++) {
            out[2 * k] = in[2 * k];
            out[2 * k + 1] = in[2 * k + 1];
            bin(out + 2 * k, b);
        }
        p->out->frameCount = p->lastSeen = p->in->frameCount;
        return 0;
    }
    const int mask = quarelGetInputArgAMask(data);
    const int bins = std::min(p->N / 2 + 1, p->in->binCount);
    for (int n = 0; n < q->ksmps; n++) {
        Edges e = b;
        // Bits 1 to 4 mark the four edges as audio-rate arguments. The new values can arrive out
        // of order, so the edges are sorted out again before use.
        if (mask & 0x1e) {
            if (mask & 2)
                e.lowcut = p->klowcut[n];
            if (mask & 4)
                e.lowbnd = p->klowbnd[n];
            if (mask & 8)
                e.highbnd = p->khigbnd[n];
            if (mask & 16)
                e.highcut = p->khigcut[n];
            e.order();
        }
        const MYFLT *fi = in + n * frame;
        MYFLT *fo = out + n * frame;
        for (int k = 0; k < bins - 1; k++) {
            fo[2 * k] = fi[2 * k];
            fo[2 * k + 1] = fi[2 * k + 1];
            bin(fo + 2 * k, e);
        }
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;

const OpcodeEntry pvsband_rows[] = {
    row("pvsbandp", sizeof(PvsBand), kInitControl, "f", "fxxxxO", pvsband_set, pvsband<true>,
        nullptr),
    row("pvsbandr", sizeof(PvsBand), kInitControl, "f", "fxxxxO", pvsband_set, pvsband<false>,
        nullptr),
};

}  // namespace

extern "C" int pvsband_init_(QUAREL *q) { return quarel::append_rows(q, pvsband_rows); }
