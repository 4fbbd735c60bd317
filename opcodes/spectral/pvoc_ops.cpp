// pvoc, vpvoc and the table morphs they weight bins by (tableseg,
// ktableseg, tablexseg), pvread, pvbufread and its consumers pvinterp and
// pvcross; the family's table, pvadd's row included.
#include "opcodes/spectral/pvoc.h"
#include "opcodes/spectral/fsig.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/names.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace quarel {

namespace {

// Row bit that the older spelling ktableseg carries; the scheduler gives
// it no meaning.
constexpr unsigned kLegacyFlag = 0x8000;

// The file argument's name: a string, or "pvoc." and a number.
char *file_name(QUAREL *q, void *data, MYFLT *arg, int argIndex)
{
    // The mask has one bit per input argument, so argIndex is the file's place in the argument
    // list, counted from 0. Each caller frees the returned name.
    int isString = (quarelGetInputArgSMask(data) >> argIndex) & 1;
    return strarg2name(q, nullptr, arg, "pvoc.", isString);
}

// Loads the named analysis; the failure text takes the name. A shape no
// resynthesis can use (no bins, no hop) is refused here too.
int load(QUAREL *q, const char *name, LoadedPvocexFile *f, const char *failure)
{
    if (PVOCEX_LoadFile(q, name, f) != 0)
        return init_error(q, Str(failure), name);
    // Later code divides by the overlap and the channel count. Needing at least one frame per
    // channel keeps the last frame index from falling below 0.
    if (f->fftSize < 2 || f->overlap < 1 || f->channels < 1 ||
        f->frameCount < static_cast<uint32_t>(f->channels))
        return init_error(q, Str("pvoc-ex file %s: unusable analysis (fft size %d, overlap %d)"),
                          name, f->fftSize, f->overlap);
    return 0;
}

void warn_rate(QUAREL *q, const char *name, const LoadedPvocexFile &f)
{
    if (f.sampleRate != q->sr)
        quarelWarning(q, Str("%s's srate = %8.0f, orch's srate = %8.0f"), name,
                      static_cast<double>(f.sampleRate), static_cast<double>(q->sr));
}

// The frame-size and channel checks of vpvoc, pvbufread, pvinterp, pvcross.
int check_frame(QUAREL *q, const char *name, const LoadedPvocexFile &f, bool sizes)
{
    // Callers pass `sizes` as false when the frame size has already been matched against a partner
    // that passed these limits.
    if (sizes && f.fftSize > kMaxFrame)
        return init_error(q, Str("PVOC frame %ld bigger than %ld in %s"),
                          static_cast<long>(f.fftSize), static_cast<long>(kMaxFrame), name);
    if (sizes && f.fftSize < kMinFrame)
        return init_error(q, Str("PVOC frame %ld seems too small in %s"),
                          static_cast<long>(f.fftSize), name);
    if (f.channels != 1)
        return init_error(q, Str("%d chans (not 1) in PVOC file %s"), f.channels, name);
    return 0;
}

// Takes the analysis into the voice's time base.
void take(QUAREL *q, PvocVoice *v, const LoadedPvocexFile &f)
{
    v->frames = f.data;
    v->N = f.fftSize;
    // frameCount covers all channels, so it is divided before the index of the last frame is
    // taken.
    v->lastFrame = static_cast<int32_t>(f.frameCount / static_cast<uint32_t>(f.channels)) - 1;
    v->rate = f.sampleRate;
    // Time is mapped with the orchestra's rate, not the file's. At 44100 with an overlap of 256
    // this is about 172.3 frames per second, so 2 seconds is position 344.5. The file's own rate
    // is kept apart for FrqToPhase.
    v->framesPerSecond = q->sr / static_cast<MYFLT>(f.overlap);
    v->scale = static_cast<MYFLT>(v->N) * 0.5f * q->quarelGetInverseRealFFTScale(q, v->N);
}

// Working memory of `floats` floats, remade only when absent or (with
// `exact`) of another size.
void ensure_work(QUAREL *q, PvocVoice *v, size_t floats, bool exact)
{
    // Without `exact` an existing block is kept whatever its size, which suits callers that always
    // ask for the same amount. The areas are laid out again either way.
    if (!v->work.auxp || (exact && v->workFloats != floats)) {
        q->quarelAuxAlloc(q, floats * sizeof(MYFLT), &v->work);
        v->workFloats = static_cast<uint32_t>(floats);
    }
    pvoc_lay_out(v);
}

// (N + 2) x (frames + 2) floats for an extracted copy, or 0 when the
// working memory could not hold it.
size_t copy_floats(int32_t N, int32_t lastFrame, size_t base)
{
    size_t per = static_cast<size_t>(N) + 2, frames = static_cast<size_t>(lastFrame) + 2, n;
    // Tests the product for overflow and the total size in bytes, `base` floats included, against
    // 32 bits. Because 0 stands for failure, callers must test for it before adding the result to
    // a size.
    if (__builtin_mul_overflow(per, frames, &n) || n > UINT32_MAX / sizeof(MYFLT) - base)
        return 0;
    return n;
}

// One float per bin, as PreWarpSpec writes. The block is replaced only when it is too small, so a
// later note with a smaller frame reuses it.
void ensure_envelope(QUAREL *q, AuxChunk *env, int32_t N)
{
    size_t need = static_cast<size_t>(N / 2 + 1) * sizeof(MYFLT);
    if (!env->auxp || env->size < need)
        q->quarelAuxAlloc(q, need, env);
}

// Debug mode of a negative warp switch: one frame, unwindowed, in the
// period the counter reaches -s.
PvocFrame frame_mode(PvocVoice *v, int32_t s, bool debugWarns, QUAREL *q)
{
    if (s > 0)
        return PvocFrame::Warp;
    if (s == 0)
        return PvocFrame::Normal;
    // Widened before negation, as the lowest 32-bit value has no positive counterpart. With s = -3
    // the counter runs 1, 2, 3, so the third period is heard and the ones before and after it are
    // silent.
    const int64_t wanted = -static_cast<int64_t>(s);
    PvocFrame mode = PvocFrame::DebugSilence;
    if (v->warnFlag == wanted) {
        if (debugWarns)
            quarelWarning(q, "%s", Str("PVOC debug: one frame gets through\n"));
        else
            q->quarelMessage(q, "%s", Str("PVOC debug: one frame gets through\n"));
        mode = PvocFrame::DebugFrame;
    }
    // Counting stops once past: the frame never comes again.
    if (v->warnFlag <= wanted)
        v->warnFlag++;
    return mode;
}

// ---- pvoc ----

int pvset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvocOp *>(data);
    PvocVoice *v = &p->v;
    v->g = pvoc_globals(q);
    char *name = file_name(q, data, p->ifile, 2);
    LoadedPvocexFile f;
    int r = load(q, name, &f, "PVOC cannot load %s");
    if (r == 0 && f.fftSize > kMaxFrame)
        r = init_error(q, Str("pvoc-ex file %s: FFT size %d too large for Quarel"), name,
                       f.fftSize);
    if (r == 0 && f.channels > 1)
        r = init_error(q, Str("pvoc-ex file %s is not mono"), name);
    if (r == 0)
        r = pvoc_check_ksmps(q, name);
    if (r != 0) {
        mfree(q, name);
        return r;
    }
    take(q, v, f);
    const int32_t mode = int_arg(*p->imode);
    const bool extract = mode == 1 || mode == 2;
    size_t floats = kWorkFloats;
    // An extracted copy lives behind the fixed areas of the same work block, so the size has to be
    // known before the block is allocated.
    if (extract) {
        size_t copy = copy_floats(v->N, v->lastFrame, kWorkFloats);
        if (!copy) {
            r = init_error(q, Str("pvoc: analysis %s too long to extract from"), name);
            mfree(q, name);
            return r;
        }
        floats += copy;
    }
    mfree(q, name);
    // The size is matched exactly here because it depends on the length of the analysis and on the
    // mode, and both can change between notes.
    ensure_work(q, v, floats, true);
    p->extracted = extract ? v->halfWindow + kHalfWindowFloats : nullptr;
    pvoc_common_init(q, v, false);
    p->gate = nullptr;
    if (*p->igatefn > 0) {
        p->gate = quarelFTnp2Find(q, p->igatefn);
        if (!p->gate)
            return lookup_failed(q);
        // Measured on the file's own frames, before any extraction, so the gate is scaled to the
        // loudest bin of the whole analysis.
        p->maxAmp = PvocMaxAmp(v->frames, v->N, v->lastFrame);
    }
    if (extract) {
        auto *copy = const_cast<float *>(p->extracted);
        SpectralExtract(v->frames, copy, v->N, v->lastFrame, mode, *p->ifreqlim);
        // From here on the voice reads the extracted copy. The next init starts again from the
        // file, as take sets the pointer anew.
        v->frames = copy;
    }
    ensure_envelope(q, &p->envelope, v->N);
    return 0;
}

// One period: fetch the frame, gate the amplitudes while they are still polar, resynthesise, then
// scale the output samples. A failure in pvoc_begin ends the period before any output is written.
int pvoc(QUAREL *q, void *data)
{
    auto *p = static_cast<PvocOp *>(data);
    PvocVoice *v = &p->v;
    const MYFLT trans = *p->kfmod;
    if (int r = pvoc_begin(q, v, "pvoc", *p->ktimpnt, trans))
        return r;
    if (p->gate)
        PvAmpGate(v->spectrum, v->N / 2 + 1, p->gate, p->maxAmp);
    PvocFrame mode = int_arg(*p->ispecwp) > 0 ? PvocFrame::Warp : PvocFrame::Normal;
    pvoc_finish(q, v, trans, mode, static_cast<MYFLT *>(p->envelope.auxp), p->out);
    const MYFLT gain = pvoc_gain(v, trans);
    for (int i = 0; i < q->ksmps; i++)
        p->out[i] *= gain;
    return 0;
}

// ---- table segments ----

int tblsetseg(QUAREL *q, void *data)
{
    auto *p = static_cast<TableSegments *>(data);
    PvocGlobals *g = pvoc_globals(q);
    // Later vpvoc inits without a table of their own attach to the table morph set up last, so the
    // order of inits decides the pairing.
    g->lastTableseg = p;
    if (int r = pvoc_track(q, p))
        return r;
    // (duration, table) pairs after the first table; an even count never
    // reads past the arguments given.
    const int32_t n = std::max(0, (quarelGetInputArgCnt(data) - 1) / 2);
    // One entry more than there are pairs leaves room for the closing entry that holds the last
    // table.
    const size_t need = (static_cast<size_t>(n) + 1) * sizeof(TableSegment);
    if (!p->segments.auxp || p->segments.size < need) {
        q->quarelAuxAlloc(q, need, &p->segments);
        auto *segs = static_cast<TableSegment *>(p->segments.auxp);
        p->current = segs;
        segs[n].remaining = INT32_MAX;
    }
    auto *segs = static_cast<TableSegment *>(p->segments.auxp);
    p->current = segs;
    p->count = 0;
    // Cleared until the new table is ready, so that after a failed lookup both vpvoc and
    // ktblsetseg refuse to run and no stale table is used.
    p->outfunc = nullptr;
    FunctionTable *first = quarelFTnp2Find(q, p->argums[0]);
    if (!first)
        return lookup_failed(q);
    // The output table lives with the instance: nothing is left behind per
    // note.
    const size_t bytes =
        sizeof(FunctionTable) + (static_cast<size_t>(first->flen) + 1) * sizeof(MYFLT);
    q->quarelAuxAlloc(q, bytes, &p->table);
    auto *out = static_cast<FunctionTable *>(p->table.auxp);
    out->flen = first->flen;
    out->lenmask = first->lenmask;
    out->lobits = first->lobits;
    out->lomask = first->lomask;
    out->lodiv = first->lodiv;
    out->flenfrms = first->flen;
    out->nchnls = 1;
    p->outfunc = out;
    // Until a segment is complete the first table is held.
    segs[0] = {first, first, 0, INT32_MAX};
    p->count = 1;
    // With no pair, or a first duration that is not above 0, the single holding entry already made
    // is the whole list.
    if (n < 1 || !(*p->argums[1] > 0))
        return 0;
    FunctionTable *cur = first;
    int32_t k = 0;
    for (; k < n; k++) {
        FunctionTable *next = quarelFTnp2Find(q, p->argums[2 + 2 * k]);
        if (!next)
            return lookup_failed(q);
        // All tables are read with the same index, so their lengths must match.
        if (next->flen != first->flen)
            return init_error(q, Str("tableseg: table %d has %d values, table %d has %d"),
                              first->fno, first->flen, next->fno, next->flen);
        const MYFLT dur = *p->argums[1 + 2 * k];
        if (!(dur > 0)) {
            // The list ends early: the table after it is held.
            cur = next;
            break;
        }
        // The duration in control periods, kept as a float for the ratio and rounded for the
        // count. At a control rate of 100, 0.5 seconds gives 50 for both. Very long durations are
        // capped before the integer conversion.
        const MYFLT d = dur * q->kr;
        const double periods = std::trunc(static_cast<double>(d) + 0.5);
        const int32_t remaining =
            periods < INT32_MAX - 1 ? static_cast<int32_t>(periods) : INT32_MAX - 1;
        segs[k] = {cur, next, d, remaining};
        cur = next;
    }
    // With a length of 0 and the largest count, the elapsed time worked out for this entry stays
    // negative, so ktblsetseg simply copies the table.
    segs[k] = {cur, cur, 0, INT32_MAX};
    p->count = k + 1;
    return 0;
}

// Writes one period of the morph to the output table. The linear form moves by k / d, the other by
// its square: at k = 2 of d = 4 they stand at 0.5 and 0.25 of the way.
template <bool Exp>
int ktblsetseg(QUAREL *q, void *data)
{
    auto *p = static_cast<TableSegments *>(data);
    if (!p->segments.auxp || !p->current || !p->outfunc)
        return perf_error(q, "%s",
                          Str(Exp ? "tablexseg: not initialised" : "tableseg: not initialised"));
    // Tables and elapsed time are taken before the countdown below, so the period in which a
    // segment runs out still writes that segment's end point.
    TableSegment *seg = p->current;
    const MYFLT *from = seg->from->data, *to = seg->to->data;
    const double d = seg->d;
    // Periods elapsed in this segment. For d = 3 the four calls see 0, 1, 2 and 3: the first
    // copies the starting table, the last reaches the target.
    const double k = std::trunc(d) - seg->remaining;
    double f = 0;
    if (k > 0)
        f = Exp ? k / d : d / k;
    // The last entry holds for ever and is never counted down.
    TableSegment *last = static_cast<TableSegment *>(p->segments.auxp) + p->count - 1;
    // A spent segment hands over at once, and the next one is counted down in the same call, since
    // its starting table has just been written as the old one's end. Segments rounded to 0 periods
    // are stepped over.
    while (p->current < last && --p->current->remaining < 0)
        p->current++;
    MYFLT *out = p->outfunc->data;
    const int32_t n = std::min(p->current->from->flen, p->outfunc->flen);
    if (f > 0) {
        if (Exp) {
            const MYFLT f2 = static_cast<MYFLT>(f * f);
            for (int32_t i = 0; i < n; i++)
                out[i] = from[i] + (to[i] - from[i]) * f2;
        } else {
            const MYFLT ff = static_cast<MYFLT>(f);
            for (int32_t i = 0; i < n; i++)
                out[i] = from[i] + (to[i] - from[i]) / ff;
        }
    } else {
        for (int32_t i = 0; i < n; i++)
            out[i] = from[i];
    }
    return 0;
}

// ---- vpvoc ----

int vpvocset(QUAREL *q, void *data)
{
    auto *p = static_cast<Vpvoc *>(data);
    PvocVoice *v = &p->v;
    PvocGlobals *g = v->g = pvoc_globals(q);
    p->tableseg = nullptr;
    if (*p->ifnmagctrl != 0) {
        if (!p->own.auxp)
            q->quarelAuxAlloc(q, sizeof(TableSegments), &p->own);
        // A private record that serves only to carry the table, so vpvoc can read weights the same
        // way in both cases. It is never put in the live list.
        auto *own = static_cast<TableSegments *>(p->own.auxp);
        own->outfunc = quarelFTnp2Find(q, p->ifnmagctrl);
        if (!own->outfunc)
            return init_error(q, Str("vpvoc: Could not find ifnmagctrl table %f"),
                              static_cast<double>(*p->ifnmagctrl));
        p->tableseg = own;
    } else {
        TableSegments *t = g->lastTableseg;
        if (!t || !t->outfunc)
            return init_error(q, "%s", Str("vpvoc: associated tableseg not found"));
        p->tableseg = t;
    }
    // Taken while the partner is known to exist; a later difference means that something was
    // released since.
    p->releasesSeen = g->releases;
    ensure_work(q, v, kWorkFloats, false);
    char *name = file_name(q, data, p->ifile, 2);
    LoadedPvocexFile f;
    int r = load(q, name, &f, "VPVOC cannot load %s");
    if (r == 0) {
        warn_rate(q, name, f);
        r = check_frame(q, name, f, true);
    }
    // The value past the table's length counts as well: 1024-point frames need 513 weights, which
    // a table of length 512 just provides.
    const int32_t values = p->tableseg->outfunc->flen + 1;
    if (r == 0 && values < f.fftSize / 2 + 1)
        r = init_error(q, Str("vpvoc: magnitude table holds %d values, needs %d"), values,
                       f.fftSize / 2 + 1);
    if (r == 0)
        r = pvoc_check_ksmps(q, name);
    mfree(q, name);
    if (r != 0)
        return r;
    take(q, v, f);
    pvoc_common_init(q, v, false);
    ensure_envelope(q, &p->envelope, v->N);
    return 0;
}

int vpvoc(QUAREL *q, void *data)
{
    auto *p = static_cast<Vpvoc *>(data);
    PvocVoice *v = &p->v;
    PvocGlobals *g = v->g;
    TableSegments *t = p->tableseg;
    if (!t)
        return perf_error(q, "%s", Str("vpvoc: not initialised"));
    // A shared table morph may have been freed with its instance.
    if (t != p->own.auxp && g->releases != p->releasesSeen) {
        if (!pvoc_alive(g, t)) {
            p->tableseg = nullptr;
            return perf_error(q, "%s", Str("vpvoc: associated tableseg not found"));
        }
        p->releasesSeen = g->releases;
    }
    // A table morph set up again for a later note may hold fewer values.
    if (!t->outfunc || t->outfunc->flen < v->N / 2)
        return perf_error(q, Str("vpvoc: magnitude table holds %d values, needs %d"),
                          t->outfunc ? t->outfunc->flen + 1 : 0, v->N / 2 + 1);
    const MYFLT trans = *p->kfmod;
    if (int r = pvoc_begin(q, v, "vpvoc", *p->ktimpnt, trans))
        return r;
    const MYFLT gain = pvoc_gain(v, trans);
    const MYFLT *weights = t->outfunc->data;
    MYFLT *buf = v->spectrum;
    // Weight and gain are applied to the amplitudes before resynthesis, so the output needs no
    // scaling afterwards. Bin N/2 is included.
    for (int32_t i = 0; i <= v->N / 2; i++)
        buf[2 * i] *= weights[i] * gain;
    PvocFrame mode = frame_mode(v, int_arg(*p->ispecwp), true, q);
    pvoc_finish(q, v, trans, mode, static_cast<MYFLT *>(p->envelope.auxp), p->out);
    return 0;
}

// ---- pvread ----

int pvreadset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvRead *>(data);
    char *name = file_name(q, data, p->ifile, 1);
    LoadedPvocexFile f;
    int r = load(q, name, &f, "PVREAD cannot load %s");
    if (r == 0 && f.channels > 1)
        r = init_error(q, Str("pvoc-ex file %s is not mono"), name);
    mfree(q, name);
    if (r != 0)
        return r;
    p->N = f.fftSize;
    p->frames = f.data;
    p->lastFrame = static_cast<int32_t>(f.frameCount) - 1;
    p->rate = f.sampleRate;
    p->framesPerSecond = q->sr / static_cast<MYFLT>(f.overlap);
    p->warnFlag = 1;
    // Bins outside the frame read its nearest edge.
    MYFLT b = std::nearbyint(*p->ibin);
    p->bin = b > 0 ? (b < static_cast<MYFLT>(p->N / 2) ? static_cast<int32_t>(b) : p->N / 2) : 0;
    return 0;
}

int pvread(QUAREL *q, void *data)
{
    auto *p = static_cast<PvRead *>(data);
    if (!p->frames)
        return perf_error(q, "%s", Str("pvread: not initialised"));
    MYFLT pos = pvoc_position(q, *p->ktimpnt, p->framesPerSecond, p->lastFrame, &p->warnFlag,
                              "PVOC ktimpnt truncated to last frame");
    if (pos < 0)
        return perf_error(q, "%s", Str("PVOC timpnt < 0"));
    const size_t n = static_cast<size_t>(p->N) + 2;
    const size_t base = static_cast<size_t>(pos);
    const MYFLT frac = pos - static_cast<MYFLT>(base);
    // Points at the bin's amplitude and frequency pair; the same pair of the next frame lies n
    // floats further on.
    const float *a = p->frames + base * n + 2 * static_cast<size_t>(p->bin);
    MYFLT amp = a[0], freq = a[1];
    // The next frame is read only when there is a fraction, as the last frame has none after it.
    if (frac != 0) {
        amp += frac * (a[n] - a[0]);
        freq += frac * (a[n + 1] - a[1]);
    }
    *p->kfreq = freq;
    *p->kamp = amp;
    return 0;
}

// ---- pvbufread ----

int pvbufreadset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvBufRead *>(data);
    PvocGlobals *g = pvoc_globals(q);
    // Consumers attach to the reader set up last, so this must happen before their init runs.
    g->lastBufread = p;
    if (int r = pvoc_track(q, p))
        return r;
    // Stays null until the file has passed every check. Consumers test it, so a failed init is
    // never used as a partner.
    p->frames = nullptr;
    if (!p->work.auxp)
        q->quarelAuxAlloc(q, kWorkFloats * sizeof(MYFLT), &p->work);
    p->buf = static_cast<MYFLT *>(p->work.auxp) + kAccumFloats;
    char *name = file_name(q, data, p->ifile, 1);
    LoadedPvocexFile f;
    int r = load(q, name, &f, "PVBUFREAD cannot load %s");
    if (r == 0) {
        warn_rate(q, name, f);
        r = check_frame(q, name, f, true);
    }
    if (r == 0)
        r = pvoc_check_ksmps(q, name);
    mfree(q, name);
    if (r != 0)
        return r;
    p->N = f.fftSize;
    p->frames = f.data;
    p->lastFrame = static_cast<int32_t>(f.frameCount) - 1;
    p->rate = f.sampleRate;
    p->framesPerSecond = q->sr / static_cast<MYFLT>(f.overlap);
    p->warnFlag = 1;
    return 0;
}

// Leaves the interpolated frame in p->buf as amplitude and frequency pairs. The consumers read it
// from there, so this has to run before them for them to get the current period's frame.
int pvbufread(QUAREL *q, void *data)
{
    auto *p = static_cast<PvBufRead *>(data);
    if (!p->work.auxp || !p->frames)
        return perf_error(q, "%s", Str("pvbufread: not initialised"));
    MYFLT pos = pvoc_position(q, *p->ktimpnt, p->framesPerSecond, p->lastFrame, &p->warnFlag,
                              "PVOC ktimpnt truncated to last frame");
    if (pos < 0)
        return perf_error(q, "%s", Str("PVOC timpnt < 0"));
    FetchIn(p->frames, p->buf, p->N, pos);
    return 0;
}

// ---- pvinterp, pvcross ----

struct ConsumerTexts {
    const char *notFound, *cannotLoad, *frameSize;
};

// Init common to pvinterp and pvcross: the pvbufread partner, working
// memory, the analysis and the voice.
int consumer_init(QUAREL *q, void *data, PvocVoice *v, PvBufRead **partner, uint32_t *seen,
                  MYFLT *file, const ConsumerTexts &t)
{
    PvocGlobals *g = v->g = pvoc_globals(q);
    PvBufRead *b = g->lastBufread;
    // A reader that was released is no longer the last one, and one whose own init failed has no
    // frames; both cases end here.
    if (!b || !b->frames)
        return init_error(q, "%s", Str(t.notFound));
    *partner = b;
    *seen = g->releases;
    ensure_work(q, v, kWorkFloats, false);
    char *name = file_name(q, data, file, 2);
    LoadedPvocexFile f;
    int r = load(q, name, &f, t.cannotLoad);
    if (r == 0) {
        warn_rate(q, name, f);
        // The two spectra are combined bin by bin, so both files must have the same frame size.
        if (f.fftSize != b->N)
            r = init_error(q, Str(t.frameSize), name, f.fftSize, b->N);
    }
    if (r == 0)
        r = check_frame(q, name, f, false);
    if (r == 0)
        r = pvoc_check_ksmps(q, name);
    mfree(q, name);
    if (r != 0)
        return r;
    take(q, v, f);
    pvoc_common_init(q, v, true);
    return 0;
}

// The partner of a running consumer, or null (after the performance error)
// once its memory has gone.
PvBufRead *partner_of(QUAREL *q, PvocGlobals *g, PvBufRead **partner, uint32_t *seen,
                      const char *notFound, int *error)
{
    // The list is walked only after a release, and the pointer is not followed until it has been
    // found there. Once cleared it stays null, so each later period reports the error again.
    if (*partner && g->releases != *seen) {
        if (!pvoc_alive(g, *partner))
            *partner = nullptr;
        *seen = g->releases;
    }
    if (!*partner || !(*partner)->frames) {
        *error = perf_error(q, "%s", Str(notFound));
        return nullptr;
    }
    return *partner;
}

constexpr ConsumerTexts kInterpTexts{
    "pvinterp: associated pvbufread not found", "PVINTERP cannot load %s",
    "pvinterp: %s: frame size %d does not match pvbufread frame size %d\n"};
constexpr ConsumerTexts kCrossTexts{
    "pvcross: associated pvbufread not found", "PVCROSS cannot load %s",
    "pvcross: %s: frame size %d does not match pvbufread frame size %d\n"};

// The start of a consumer's period: its partner found and its own frame
// read. Null with `*result` set when the period ends here.
PvBufRead *consumer_begin(QUAREL *q, PvocVoice *v, PvBufRead **partner, uint32_t *seen,
                          const ConsumerTexts &texts, const char *name, const char *notInitialised,
                          MYFLT timpnt, MYFLT trans, int *result)
{
    *result = 0;
    // Tested before the partner is looked for, because the shared record is reached through v->g.
    if (!v->work.auxp || !v->g) {
        *result = perf_error(q, "%s", Str(notInitialised));
        return nullptr;
    }
    PvBufRead *b = partner_of(q, v->g, partner, seen, texts.notFound, result);
    if (!b)
        return nullptr;
    if ((*result = pvoc_begin(q, v, name, timpnt, trans)) != 0)
        return nullptr;
    return b;
}

int pvinterpset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvInterp *>(data);
    return consumer_init(q, data, &p->v, &p->bufread, &p->releasesSeen, p->ifile, kInterpTexts);
}

// Blends its own frame with the reader's, after each has been scaled by its own factors, and
// resynthesises the result.
int pvinterp(QUAREL *q, void *data)
{
    auto *p = static_cast<PvInterp *>(data);
    PvocVoice *v = &p->v;
    const MYFLT trans = *p->kfmod;
    int result;
    PvBufRead *b = consumer_begin(q, v, &p->bufread, &p->releasesSeen, kInterpTexts, "pvinterp",
                                  Str_noop("pvinterp: not initialised"), *p->ktimpnt, trans, &result);
    if (!b)
        return result;
    const MYFLT gain = pvoc_gain(v, trans);
    const MYFLT fs1 = *p->kfreqscale1, fs2 = *p->kfreqscale2;
    const MYFLT as1 = *p->kampscale1, as2 = *p->kampscale2;
    const MYFLT fi = *p->kfreqinterp, ai = *p->kampinterp;
    MYFLT *own = v->spectrum, *other = b->buf;
    for (int32_t i = 0; i <= v->N / 2; i++) {
        MYFLT &a = own[2 * i], &f = own[2 * i + 1];
        MYFLT &oa = other[2 * i], &of = other[2 * i + 1];
        a *= as2;
        oa *= as1;
        f *= fs2;
        of *= fs1;
        // A weight of 0 keeps the own value and 1 takes the reader's. With own 2, other 4 and a
        // weight of 0.25 the amplitude is 2.5 before the gain. Frequencies blend alike but take no
        // gain.
        a = (a + (oa - a) * ai) * gain;
        f = f + (of - f) * fi;
    }
    pvoc_finish(q, v, trans, PvocFrame::Normal, nullptr, p->out);
    return 0;
}

int pvcrossset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvCross *>(data);
    if (int r = consumer_init(q, data, &p->v, &p->bufread, &p->releasesSeen, p->ifile,
                              kCrossTexts))
        return r;
    // Only pvcross can ask for warping, so it adds the envelope that pvinterp does without. It
    // comes last because its size depends on the frame size just loaded.
    ensure_envelope(q, &p->envelope, p->v.N);
    return 0;
}

// Mixes the amplitudes of both frames but keeps its own frequencies, so the reader shapes the
// loudness of the bins and not their pitch.
int pvcross(QUAREL *q, void *data)
{
    auto *p = static_cast<PvCross *>(data);
    PvocVoice *v = &p->v;
    const MYFLT trans = *p->kfmod;
    int result;
    PvBufRead *b = consumer_begin(q, v, &p->bufread, &p->releasesSeen, kCrossTexts, "pvcross",
                                  Str_noop("pvcross: not initialised"), *p->ktimpnt, trans, &result);
    if (!b)
        return result;
    const MYFLT gain = pvoc_gain(v, trans);
    const MYFLT w1 = *p->kamp1, w2 = *p->kamp2;
    MYFLT *own = v->spectrum;
    const MYFLT *other = b->buf;
    for (int32_t i = 0; i <= v->N / 2; i++)
        own[2 * i] = (own[2 * i] * w2 + other[2 * i] * w1) * gain;
    PvocFrame mode = frame_mode(v, int_arg(*p->ispecwp), false, q);
    pvoc_finish(q, v, trans, mode, static_cast<MYFLT *>(p->envelope.auxp), p->out);
    return 0;
}

constexpr auto &row = opcode_row;

// Each row ties a name to its record size, argument types and routines. The first routine runs at
// init, the second once per control period, the third for audio output; a null marks a stage that
// is not used.
const OpcodeEntry pvoc_rows[] = {
    row("pvoc", sizeof(PvocOp), kInitAudio, "a", "kkToooo", pvset, nullptr, pvoc),
    row("tableseg", sizeof(TableSegments), kInitControl | kTableRead, "", "iin", tblsetseg,
        ktblsetseg<false>, nullptr),
    row("ktableseg", sizeof(TableSegments), kInitControl | kTableRead | kLegacyFlag, "", "iin",
        tblsetseg, ktblsetseg<false>, nullptr),
    row("tablexseg", sizeof(TableSegments), kInitControl | kTableWrite, "", "iin", tblsetseg,
        ktblsetseg<true>, nullptr),
    row("vpvoc", sizeof(Vpvoc), kInitAudio | kTableRead, "a", "kkToo", vpvocset, nullptr, vpvoc),
    row("pvread", sizeof(PvRead), kInitControl, "kk", "kTi", pvreadset, pvread, nullptr),
    row("pvcross", sizeof(PvCross), kInitAudio, "a", "kkTkko", pvcrossset, nullptr, pvcross),
    row("pvbufread", sizeof(PvBufRead), kInitControl, "", "kT", pvbufreadset, pvbufread, nullptr),
    row("pvinterp", sizeof(PvInterp), kInitAudio, "a", "kkTkkkkkk", pvinterpset, nullptr,
        pvinterp),
    row("pvadd", sizeof(PvAdd), kInitAudio, "a", "kkTiiopooo", pvaddset, nullptr, pvadd),
};
// Fails the build when a row is added or dropped without this count being changed too.
static_assert(sizeof pvoc_rows / sizeof pvoc_rows[0] == 10);

}  // namespace

}  // namespace quarel

long pvoc_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(quarel::pvoc_rows, rows);
}
