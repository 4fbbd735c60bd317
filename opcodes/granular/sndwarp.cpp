// Windowed time stretching and pitch shifting of a table sound (sndwarp,
// sndwarpst): overlapping windowed reads whose starts move on by a stretch
// factor or follow a time pointer.
#include "opcodes/common/support.h"
#include "opcodes/granular/grain_phase.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

using grainphase::trunc32;

// One record per overlap, held in auxch so that a window can span many control cycles. cnt and
// windx advance together once a sample, while off stays put until the window restarts.
struct Window {
    int32_t cnt;   // samples into the window
    int32_t wsize; // window length
    float ainc;    // window-table step per sample
    float windx;   // window-table position
    float off;     // source offset in frames
};

// State common to the mono and stereo opcodes. The MYFLT pointers refer to the statement's
// arguments, and run reads them afresh in each cycle.
struct Sndwarp {
    MYFLT *xamp, *xtimewarp, *xresample, *isampfun, *ibegin, *iwsize, *irandw, *ioverlap, *ifn,
        *itimemode;
    FunctionTable *ftpWind, *ftpSamp;
    // maxFr and beginFr count frames, so in stereo one unit is two table points.
    int32_t flen, flenWind, maxFr, beginFr;
    int32_t allocated; // windows the records were made for
    bool warned, ampAudio, warpAudio, ratioAudio;
    int outs;
    AuxChunk auxch;
};

// The statement's arguments: N output slots, then the inputs and the state.
template <int N>
struct Block {
    OpcodeInstanceHeader h;
    MYFLT *out[N];
    Sndwarp s;
};

float rnd01(QUAREL *q)
{
    // The seed belongs to the engine, not to the instance, so the lengths drawn here depend on
    // what else uses it.
    return static_cast<float>(static_cast<double>(quarelRand31(&q->randSeed1) - 1) /
                              2147483648.0);
}

int32_t random_length(QUAREL *q, const Sndwarp *p)
{
    // With iwsize 1000 and irandw 200 the lengths spread from 1000 to about 1200.
    return trunc32(rnd01(q) * *p->irandw + *p->iwsize);
}

// Window lengths under two samples still give a finite step.
float window_step(int32_t flenWind, int32_t len)
{
    // Dividing by len - 1 puts the last sample on the guard point: a 1024-point window over 5
    // samples steps by 256 and is read at 0, 256, 512, 768 and 1024.
    return static_cast<float>(flenWind) / static_cast<float>(std::max(len, 2) - 1);
}

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Instrumented for fuzzing, a million overlaps outlast any time limit.
constexpr int32_t kMostOverlaps = 4096;
#else
constexpr int32_t kMostOverlaps = INT32_MAX;
#endif

int setup(QUAREL *q, void *data, Sndwarp *p, bool stereo)
{
    const int outs = quarelGetOutputArgCnt(data);
    if (stereo && outs != 2 && outs != 4)
        return quarel::init_error(q, "%s",
                                  Str("Wrong number of outputs in sndwarpst; must be 2 or 4"));
    p->outs = outs;
    // trunc32 already yields an int32_t, so the cap changes the count only in fuzzing builds.
    const int32_t n = std::min(trunc32(*p->ioverlap), kMostOverlaps);
    if (n < 1)
        return quarel::init_error(q, "%s",
                                  Str("sndwarp: the number of overlaps must be at least 1"));
    // A repeated init with the same count keeps the memory. Nothing carries over, as the loop
    // below sets every field of each record.
    if (p->auxch.auxp == nullptr || n != p->allocated) {
        quarelAuxAlloc(q, static_cast<size_t>(n) * sizeof(Window), &p->auxch);
        p->allocated = n;
    }
    FunctionTable *samp = quarelFTFind(q, p->isampfun);
    if (samp == nullptr)
        return quarel::lookup_failed(q);
    FunctionTable *wind = quarelFTFind(q, p->ifn);
    if (wind == nullptr)
        return quarel::lookup_failed(q);
    p->ftpSamp = samp;
    p->ftpWind = wind;
    p->flen = samp->flen;
    p->flenWind = wind->flen;
    // The last frame that may be read. A table of 16384 points gives 16383 in mono and 8191 in
    // stereo, and max keeps tiny tables at frame 0.
    p->maxFr = std::max(0, stereo ? trunc32(samp->flen * 0.5) - 1 : samp->flen - 1);
    p->beginFr = trunc32(static_cast<double>(*p->ibegin) * q->sr);
    p->warned = false;
    auto *w = static_cast<Window *>(p->auxch.auxp);
    for (int32_t i = 0; i < n; i++) {
        // The first window starts whole and takes no random length. The others start partway
        // through so that their restarts are spread out: with 4 overlaps of 1000 samples, window 1
        // begins at sample 250 and a quarter of the way into the window table.
        if (i == 0) {
            w[i].wsize = trunc32(*p->iwsize);
            w[i].cnt = 0;
            w[i].windx = 0.0f;
        } else {
            w[i].wsize = random_length(q, p);
            w[i].cnt = trunc32(static_cast<double>(w[i].wsize) * i / n);
            w[i].windx = static_cast<float>(static_cast<double>(p->flenWind) * i / n);
        }
        w[i].off = static_cast<float>(p->beginFr);
        w[i].ainc = window_step(p->flenWind, w[i].wsize);
    }
    // Bits 0, 1 and 2 stand for amplitude, warp and ratio. A set bit makes run step that argument
    // once a sample; otherwise its first value serves the whole cycle.
    const int mask = quarelGetInputArgAMask(data);
    p->ampAudio = (mask & 1) != 0;
    p->warpAudio = (mask & 2) != 0;
    p->ratioAudio = (mask & 4) != 0;
    return 0;
}

int sndwarpgetset(QUAREL *q, void *data)
{
    return setup(q, data, &static_cast<Block<2> *>(data)->s, false);
}
int sndwarpstgetset(QUAREL *q, void *data)
{
    return setup(q, data, &static_cast<Block<4> *>(data)->s, true);
}

template <bool Stereo>
int run(QUAREL *q, MYFLT *const *out, Sndwarp *p)
{
    if (p->auxch.auxp == nullptr)
        return quarel::perf_error(q, "%s",
                                  Stereo ? Str("sndwarpst: not initialised")
                                         : Str("sndwarp: not initialised"));
    const int n = q->ksmps;
    const int main = Stereo ? 2 : 1;
    const bool extra = p->outs > main;
    // The windows add into the outputs, so these must be cleared first. Slots beyond the outputs
    // in use are left alone.
    for (int c = 0; c < main + (extra ? main : 0); c++)
        std::fill(out[c], out[c] + n, 0.0f);
    auto *w = static_cast<Window *>(p->auxch.auxp);
    const MYFLT *src = p->ftpSamp->data, *win = p->ftpWind->data;
    const int32_t W = p->flenWind;
    const float maxFr = static_cast<float>(p->maxFr);
    const bool pointer = *p->itimemode != 0.0f;
    // Each window runs through the whole cycle before the next one, so the argument pointers are
    // rewound for each. Swapping the loops would change which window gets which random length.
    for (int32_t s = 0; s < p->allocated; s++) {
        Window &x = w[s];
        const MYFLT *amp = p->xamp, *warp = p->xtimewarp, *ratio = p->xresample;
        for (int j = 0; j < n; j++) {
            // Tested before the read, so a window of zero or negative length still gives one
            // sample and then restarts.
            if (x.cnt >= x.wsize) {
                // The pointer is in seconds and is sampled only at a restart. In stretch mode the
                // start moves by the length just finished, so this must come before the new length
                // is drawn: 1000 samples at a warp of 2 move it 500 frames, doubling the duration.
                if (pointer)
                    x.off = q->sr * *warp + static_cast<float>(p->beginFr);
                else
                    x.off += static_cast<float>(x.wsize) / *warp;
                x.cnt = 0;
                x.wsize = random_length(q, p);
                x.windx = 0.0f;
                x.ainc = window_step(W, x.wsize);
            }
            float t = static_cast<float>(x.cnt) * *ratio + x.off;
            x.cnt++;
            // Also catches an infinite start, as from a warp of 0. The warning is given once per
            // init, whichever window gets there first.
            if (t > maxFr) {
                t = maxFr;
                if (!p->warned) {
                    quarelWarning(q, "%s", Str("SNDWARP at last sample frame"));
                    p->warned = true;
                }
            }
            // Negative warps, pointers or ratios stop at the first frame.
            if (!(t >= 0.0f))
                t = 0.0f;
            // The last interval runs to the guard point, and a position past
            // it reads the guard point: the summed steps often end just over
            // W, and a staggered first window ends up to a step beyond.
            const float wi = std::min(x.windx, static_cast<float>(W));
            // Keeps k + 1 within the guard point. For W = 1024 and wi = 1024, k is 1023 and wfrac
            // is 1, which yields win[1024].
            const int32_t k = std::max(0, std::min(trunc32(wi), W - 1));
            const float wfrac = wi - static_cast<float>(k);
            const float wv = win[k] + (win[k + 1] - win[k]) * wfrac;
            x.windx += x.ainc;
            const int32_t m = trunc32(t);
            const float f = t - static_cast<float>(m);
            const float a = *amp;
            if (Stereo) {
                const MYFLT *fr = src + 2 * static_cast<size_t>(m);
                // A whole position must not touch the next frame. With 8 points the last frame is
                // 3, at points 6 and 7, and fr[3] would be point 9, beyond the guard point at 8.
                const float l = f == 0.0f ? fr[0] : fr[0] + f * (fr[2] - fr[0]);
                const float r = f == 0.0f ? fr[1] : fr[1] + f * (fr[3] - fr[1]);
                out[0][j] += l * wv * a;
                out[1][j] += r * wv * a;
                // The extra outputs carry the first overlap alone, scaled by the amplitude but
                // without the window.
                if (s == 0 && extra) {
                    out[2][j] += l * a;
                    out[3][j] += r * a;
                }
            } else {
                const float v = f == 0.0f ? src[m] : src[m] + f * (src[m + 1] - src[m]);
                out[0][j] += v * wv * a;
                if (s == 0 && extra)
                    out[1][j] += v * a;
            }
            if (p->ampAudio)
                amp++;
            if (p->warpAudio)
                warp++;
            if (p->ratioAudio)
                ratio++;
        }
    }
    return 0;
}

int sndwarp(QUAREL *q, void *data)
{
    auto *b = static_cast<Block<2> *>(data);
    return run<false>(q, b->out, &b->s);
}
int sndwarpst(QUAREL *q, void *data)
{
    auto *b = static_cast<Block<4> *>(data);
    return run<true>(q, b->out, &b->s);
}

using namespace quarel::row_flags;

// Each size must match the Block that the row's functions cast to, since the state lies after the
// output slots.
OpcodeEntry sndwarp_rows[] = {
    quarel::opcode_row("sndwarp", sizeof(Block<2>), kInitAudio | kTableRead, "mm", "xxxiiiiiii",
                       sndwarpgetset, nullptr, sndwarp),
    quarel::opcode_row("sndwarpst", sizeof(Block<4>), kInitAudio | kTableRead, "mmmm",
                       "xxxiiiiiii", sndwarpstgetset, nullptr, sndwarpst),
};

}  // namespace

int sndwarp_init_(QUAREL *q)
{
    return quarel::append_rows(q, sndwarp_rows);
}
