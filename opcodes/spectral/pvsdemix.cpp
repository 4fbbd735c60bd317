// pvsdemix: the components of a stereo pair of streams panned to one
// position, by azimuth discrimination.
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using namespace quarel;

namespace {

// Finds where sound sits between two channels by cancelling one amplitude against the other at a
// range of gains; the gain that cancels best marks a bin's position. pvsdemix_set checks the left
// stream, sizes the work planes and describes the output. pvsdemix then handles a new input frame
// at most once, fills both planes and sums the rows around the wanted position into the output
// amplitudes. N and beta, fixed at init, give the planes their layout, and lastSeen holds the last
// frame count handled.
struct PvsDemix {
    OpcodeInstanceHeader h;
    FsigStream *out, *left, *right;
    MYFLT *kpos, *kwidth, *ipoints;
    AuxChunk leftPlane, rightPlane, maxLeft, minLeft, maxRight, minRight;
    int32_t beta;
    int32_t N;
    uint32_t lastSeen;
};

int pvsdemix_set(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsDemix *>(data);
    const FsigStream *L = p->left;
    if (L->sliding)
        return init_error(q, "%s", Str("SDFT case not implemented yet"));
    if (!stream_shape_ok(L))
        return bad_input_stream(q, "pvsdemix", L);
    // The negated test below also turns away a NaN, for which any ordered comparison is false.
    double points = *p->ipoints;
    if (!(points >= 1.0) || points > 65536.0)
        return init_error(q, Str("pvsdemix: azimuth points %g must be from 1 to 65536"), points);
    int N = L->fftSize;
    // Computed in double so that the product cannot overflow an int. With 65536 points, an fft
    // size of 4094 gives exactly 2^28 floats and passes, while 4096 is refused.
    if (static_cast<double>(static_cast<int32_t>(points)) * (N + 2.0) > double(1 << 28))
        return init_error(q, Str("pvsdemix: %d azimuth points of %d bins need too much memory"),
                          static_cast<int>(points), N / 2 + 1);
    p->N = N;
    p->beta = static_cast<int32_t>(points);
    size_t bins = static_cast<size_t>(N / 2) + 1;
    size_t plane = static_cast<size_t>(p->beta) * (static_cast<size_t>(N) + 2);
    ensure_floats(q, &p->out->frame, static_cast<size_t>(N) + 2);
    ensure_floats(q, &p->leftPlane, plane);
    ensure_floats(q, &p->rightPlane, plane);
    for (AuxChunk *c : {&p->maxLeft, &p->minLeft, &p->maxRight, &p->minRight})
        ensure_floats(q, c, bins);
    FsigStream *f = p->out;
    f->fftSize = N;
    f->overlap = L->overlap;
    f->windowSize = L->windowSize;
    f->windowType = L->windowType;
    f->format = L->format;
    f->frameCount = 1;
    p->lastSeen = 0;
    if (f->format != 0 && f->format != 1) {
        quarelDie(q, "pvsdemix: signal format must be amp-phase or amp-freq.\n");
        return 1;
    }
    return 0;
}

int pvsdemix(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsDemix *>(data);
    const FsigStream *L = p->left, *R = p->right;
    if (L->fftSize != R->fftSize || L->overlap != R->overlap || L->windowSize != R->windowSize ||
        L->windowType != R->windowType || L->format != R->format)
        return perf_error(q, "%s", Str("pvsdemix : formats are different.\n"));
    if (!frame_of(p->out) || !p->leftPlane.auxp)
        return perf_error(q, "%s", Str("pvsdemix : not initialised \n"));
    const int N = p->N;
    const size_t need = static_cast<size_t>(N) + 2;
    // The planes and the output frame were sized for N at init, so a stream of another size must
    // not reach the loops.
    if (L->fftSize != N || frame_floats(L) < need || frame_floats(R) < need)
        return perf_error(q, Str("%s: input stream changed its size"), "pvsdemix");
    if (p->lastSeen >= L->frameCount)
        return 0;
    const int beta = p->beta;
    const MYFLT fb = static_cast<MYFLT>(beta);
    // A width or position of no number: the narrowest width, the centre.
    MYFLT w = *p->kwidth == *p->kwidth ? std::clamp(*p->kwidth, 1.0f, fb) : 1.0f;
    MYFLT pos = *p->kpos == *p->kpos ? std::clamp(*p->kpos, -1.0f, 1.0f) : 0.0f;
    const MYFLT *l = frame_of(L), *r = frame_of(R);
    MYFLT *out = frame_of(p->out);
    MYFLT *lp = static_cast<MYFLT *>(p->leftPlane.auxp), *rp = static_cast<MYFLT *>(p->rightPlane.auxp);
    MYFLT *maxl = static_cast<MYFLT *>(p->maxLeft.auxp), *minl = static_cast<MYFLT *>(p->minLeft.auxp);
    MYFLT *maxr = static_cast<MYFLT *>(p->maxRight.auxp), *minr = static_cast<MYFLT *>(p->minRight.auxp);
    const int bins = N / 2 + 1;
    // Row 0 stands for equal gain and row beta - 1 for a gain of 1 / beta. With beta 10, position
    // 0.5 and width 4, centre is 5, first 3 and last 7, so rows 3 to 6 are summed.
    const int centre = static_cast<int>(fb * std::fabs(pos));
    const int first = static_cast<int>(static_cast<MYFLT>(centre) - w / 2.0f);
    const MYFLT last = static_cast<MYFLT>(centre) + w / 2.0f;
    // lp dips where left equals g times right, which places sounds louder on the right; rp does
    // the same for the left and also serves position 0.
    const MYFLT *plane = pos > 0.0f ? lp : rp;
    for (int k = 0; k < bins; k++) {
        MYFLT La = l[2 * k], Ra = r[2 * k];
        maxl[k] = maxr[k] = 0.0f;
        minl[k] = minr[k] = FLT_MAX;
        // With beta 4, left 0.5 and right 1, lp for a = 1 to 4 is 0.25, 0, 0.25, 0.5, and the null
        // at a = 2 lands in row 2.
        for (int a = 1; a <= beta; a++) {
            MYFLT g = static_cast<MYFLT>(a) / fb;
            size_t at = static_cast<size_t>(beta - a) * bins + k;
            lp[at] = std::fabs(La - g * Ra);
            rp[at] = std::fabs(Ra - g * La);
            maxl[k] = std::max(maxl[k], lp[at]);
            minl[k] = std::min(minl[k], lp[at]);
            maxr[k] = std::max(maxr[k], rp[at]);
            minr[k] = std::min(minr[k], rp[at]);
        }
        // The null turns into a peak of height max - min and the rest into 0; in the example above
        // row 2 becomes 0.5. Where the rows are all equal, as in lp when the right is silent,
        // nothing remains.
        for (int row = 0; row < beta; row++) {
            size_t at = static_cast<size_t>(row) * bins + k;
            lp[at] = lp[at] == minl[k] ? maxl[k] - minl[k] : 0.0f;
            rp[at] = rp[at] == minr[k] ? maxr[k] - minr[k] : 0.0f;
        }
        MYFLT sum = 0.0f;
        for (int j = first; static_cast<MYFLT>(j) < last; j++) {
            int row = j < 0 ? j + beta : j;
            // Position 1 or -1 puts centre at beta, one past the last row, so the upper part of
            // the window is dropped here.
            if (row < 0 || row >= beta)
                continue;
            sum += plane[static_cast<size_t>(row) * bins + k];
        }
        out[2 * k] = sum;
        // Only the amplitude is rebuilt; phase or frequency is copied from the side the position
        // leans to, the right for position 0.
        out[2 * k + 1] = pos >= 0.0f ? r[2 * k + 1] : l[2 * k + 1];
    }
    p->out->frameCount = p->lastSeen = L->frameCount;
    return 0;
}

constexpr auto &row = quarel::opcode_row;

const OpcodeEntry pvsdemix_rows[] = {
    row("pvsdemix", sizeof(PvsDemix), kInitControl, "f", "ffkki", pvsdemix_set, pvsdemix, nullptr),
};

}  // namespace

extern "C" int pvsdemix_init_(QUAREL *q) { return quarel::append_rows(q, pvsdemix_rows); }
