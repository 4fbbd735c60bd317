// Operators on "w" frames. Each acts only in the period its input's frame
// was made, and stamps its own output then, so a chain placed after its
// producer passes a frame on within one period.
#include "opcodes/analysis/spectral_ops.h"

#include "engine/compiler/statement.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Adds, differences, scales, accumulates, filters, sums and displays spectral frames. Set-up
// functions allocate the buffers that the performance functions need, and those that make a frame
// give it the input's shape and a time stamp of 0. In performance, data passes from one operator
// to the next through the values chunk, and the stamp tells the reader whether that chunk is new.
// specsum ends such a chain with a control value, while specdisp shows frames at a period of its
// own, without looking at the stamp. The names here are indexed by amplitudeType for its caption.
const char *const kAmplitudeNames[] = {"mag", "db", "mag sqrd", "root mag"};

bool new_frame(QUAREL *q, const SpectrumData *w)
{
    // Uses the same cast as stamp, so both sides are cut to 32 bits alike.
    return w->timeStamp == static_cast<int32_t>(q->kcounter);
}

void stamp(QUAREL *q, SpectrumData *w)
{
    w->timeStamp = static_cast<int32_t>(q->kcounter);
}

MYFLT *values(const SpectrumData *w)
{
    return static_cast<MYFLT *>(w->values.auxp);
}

void copy_shape(SpectrumData *out, const SpectrumData *in)
{
    // pointCount is left out because SPECset sets it along with the chunk's size, and callers
    // assign octdownSource themselves.
    out->framePeriod = in->framePeriod;
    out->freqsPerOctave = in->freqsPerOctave;
    out->amplitudeType = in->amplitudeType;
}

// Array entry i takes the table value at (i x s) >> lobits, s = 16777215 / n.
void sample_table(const FunctionTable *ftp, MYFLT *out, int32_t n)
{
    // n divides here and so must not be 0. With n 4 the step is 4194303; for a table whose lobits
    // is 14, the entries come from indices 0, 255, 511 and 767.
    const int64_t step = 16777215 / n;
    int64_t phase = 0;
    for (int32_t i = 0; i < n; i++, phase += step)
        out[i] = ftp->data[phase >> ftp->lobits];
}

// The window keeps its wait flag in 16 bits.
int wait_flag(MYFLT v)
{
    // The self-comparison fails for NaN, which gives 0. Clamping comes before the conversion, so
    // 40000 becomes 32767.
    return v == v ? static_cast<int>(std::clamp(v, -32768.0f, 32767.0f)) : 0;
}

}  // namespace

int spadmset(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecAddm *>(data);
    const SpectrumData *a = p->wsig1, *b = p->wsig2;
    // specaddm walks both inputs with one index and one count, so a mismatch would read past the
    // shorter frame or add unrelated bins.
    if (a->pointCount != b->pointCount)
        return init_error(q, "%s", Str("inputs have different sizes"));
    if (a->framePeriod != b->framePeriod)
        return init_error(q, "%s", Str("inputs have diff. time periods"));
    if (a->freqsPerOctave != b->freqsPerOctave)
        return init_error(q, "%s", Str("inputs have different freq resolution"));
    if (a->amplitudeType != b->amplitudeType)
        return init_error(q, "%s", Str("inputs have different amptypes"));
    if (p->wout->pointCount != a->pointCount) {
        SPECset(q, p->wout, a->pointCount);
        p->wout->octdownSource = a->octdownSource;
    }
    copy_shape(p->wout, a);
    p->wout->timeStamp = 0;
    // Read once here, so the factor stays fixed for as long as this set-up holds.
    p->mul2 = *p->imul2;
    return 0;
}

int specaddm(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecAddm *>(data);
    if (!values(p->wsig1) || !values(p->wsig2) || !values(p->wout))
        return perf_error(q, "%s", Str("specaddm: not initialised"));
    // The stamp of the first input alone decides; the second frame is read as it stands.
    if (!new_frame(q, p->wsig1))
        return 0;
    const MYFLT *in1 = values(p->wsig1), *in2 = values(p->wsig2);
    MYFLT *out = values(p->wout);
    const MYFLT mul = p->mul2;
    for (int32_t i = 0; i < p->wsig1->pointCount; i++)
        out[i] = in1[i] + in2[i] * mul;
    stamp(q, p->wout);
    return 0;
}

// The set-up specdiff and spechist share: a private frame beside the output.
static int keeper_set(QUAREL *q, SpectrumData *out, const SpectrumData *in, SpectrumData *keep,
                      const char *missing)
{
    // keep's count stands for both chunks, as they are sized together here.
    if (in->pointCount != keep->pointCount) {
        SPECset(q, keep, in->pointCount);
        SPECset(q, out, in->pointCount);
        out->octdownSource = in->octdownSource;
    }
    copy_shape(out, in);
    if (!values(keep) || !values(out))
        return init_error(q, "%s", Str(missing));
    // A zeroed kept frame makes the first difference equal the positive part of the first input,
    // and starts the spechist totals at nothing.
    std::memset(keep->values.auxp, 0, static_cast<size_t>(keep->pointCount) * sizeof(MYFLT));
    std::memset(out->values.auxp, 0, static_cast<size_t>(out->pointCount) * sizeof(MYFLT));
    // Drops the stamp of an earlier run, so a reader does not take the zeroed output for a current
    // frame.
    out->timeStamp = 0;
    return 0;
}

int spdifset(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecDiff *>(data);
    return keeper_set(q, p->wout, p->wsig, &p->specsave, "specdiff: local buffers not initialised");
}

int specdiff(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecDiff *>(data);
    if (!values(p->wsig) || !values(&p->specsave) || !values(p->wout))
        return perf_error(q, "%s", Str("specdiff: not initialised"));
    if (!new_frame(q, p->wsig))
        return 0;
    const MYFLT *in = values(p->wsig);
    MYFLT *saved = values(&p->specsave), *out = values(p->wout);
    for (int32_t i = 0; i < p->specsave.pointCount; i++) {
        // Only rises pass: inputs 5, 1 and 4 after a saved 2 give 3, 0 and 3.
        const MYFLT d = in[i] - saved[i];
        out[i] = d > 0 ? d : 0.0f;
        // Saves the input, not the difference, so the next frame is compared with this one.
        saved[i] = in[i];
    }
    stamp(q, p->wout);
    return 0;
}

int spsclset(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecScal *>(data);
    const int32_t n = p->wsig->pointCount;
    // One chunk holds two arrays of n floats, the scales and then the thresholds, hence the factor
    // of 2 in the size test.
    if (n != p->wout->pointCount || !p->auxch.auxp ||
        p->auxch.size < 2 * static_cast<size_t>(n) * sizeof(MYFLT)) {
        SPECset(q, p->wout, n);
        p->wout->octdownSource = p->wsig->octdownSource;
        // With no bins nothing is allocated, and a chunk that is still null is reported below.
        if (n > 0)
            quarelAuxAlloc(q, 2 * static_cast<size_t>(n) * sizeof(MYFLT), &p->auxch);
    }
    copy_shape(p->wout, p->wsig);
    p->fscale = static_cast<MYFLT *>(p->auxch.auxp);
    if (!p->fscale)
        return init_error(q, "%s", Str("specscal: local buffer not initialised"));
    p->fthresh = p->fscale + n;
    const FunctionTable *ftp = quarelFTFind(q, p->ifscale);
    if (!ftp)
        return init_error(q, "%s", Str("missing fscale table"));
    sample_table(ftp, p->fscale, n);
    // The table number also serves as the switch: 0 means no thresholds, and specscal then scales
    // alone.
    p->thresh = quarel::trunc_int(*p->ifthresh);
    if (p->thresh) {
        const FunctionTable *tt = quarelFTFind(q, p->ifthresh);
        if (!tt) {
            // Turns the switch off before failing, so it does not point to thresholds that were
            // not filled in.
            p->thresh = 0;
            // The look-up has reported; its error keeps the note from starting.
            return quarel::lookup_failed(q);
        }
        sample_table(tt, p->fthresh, n);
    }
    p->wout->timeStamp = 0;
    return 0;
}

int specscal(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecScal *>(data);
    if (!values(p->wsig) || !values(p->wout) || !p->fscale)
        return perf_error(q, "%s", Str("specscal: not initialised"));
    if (!new_frame(q, p->wsig))
        return 0;
    const MYFLT *in = values(p->wsig), *scale = p->fscale, *th = p->fthresh;
    MYFLT *out = values(p->wout);
    const int32_t n = p->wsig->pointCount;
    if (p->thresh) {
        for (int32_t i = 0; i < n; i++) {
            // The threshold is subtracted before scaling: with threshold 0.5 and scale 2, an input
            // of 0.75 gives 0.5 and one of 0.25 gives 0.
            const MYFLT v = in[i] - th[i];
            out[i] = v > 0 ? v * scale[i] : 0.0f;
        }
    } else {
        for (int32_t i = 0; i < n; i++)
            out[i] = in[i] * scale[i];
    }
    stamp(q, p->wout);
    return 0;
}

int sphstset(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecHist *>(data);
    // The shared set-up clears accumer, so totals start afresh at each init.
    return keeper_set(q, p->wout, p->wsig, &p->accumer, "spechist: local buffers not intiialised");
}

int spechist(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecHist *>(data);
    if (!values(p->wsig) || !values(&p->accumer) || !values(p->wout))
        return perf_error(q, "%s", Str("spechist: not initialised"));
    if (!new_frame(q, p->wsig))
        return 0;
    const MYFLT *in = values(p->wsig);
    MYFLT *acc = values(&p->accumer), *out = values(p->wout);
    for (int32_t i = 0; i < p->accumer.pointCount; i++) {
        // Nothing decays or limits the total: a bin that holds 1 in three frames reads 1, 2 and 3.
        acc[i] += in[i];
        out[i] = acc[i];
    }
    stamp(q, p->wout);
    return 0;
}

int spfilset(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecFilt *>(data);
    const int32_t n = p->wsig->pointCount;
    if (n != p->wout->pointCount || !p->auxch.auxp ||
        p->auxch.size < 2 * static_cast<size_t>(n) * sizeof(MYFLT)) {
        SPECset(q, p->wout, n);
        // As in spsclset, two arrays share the chunk: the decay coefficients, then the filter
        // states.
        if (n > 0)
            quarelAuxAlloc(q, 2 * static_cast<size_t>(n) * sizeof(MYFLT), &p->auxch);
    }
    p->coefs = static_cast<MYFLT *>(p->auxch.auxp);
    p->states = p->coefs ? p->coefs + n : nullptr;
    if (!p->coefs || !p->states)
        return init_error(q, "%s", Str("specfilt: local buffers not initialised"));
    copy_shape(p->wout, p->wsig);
    p->wout->octdownSource = p->wsig->octdownSource;
    const FunctionTable *ftp = quarelFTFind(q, p->ifhtim);
    if (!ftp)
        return init_error(q, "%s", Str("missing htim ftable"));
    sample_table(ftp, p->coefs, n);
    // Seconds between frames, from a period counted in control cycles: 20 cycles at a kr of 1000
    // are 0.02.
    const double frameSeconds = p->wsig->framePeriod * (1.0 / q->kr);
    for (int32_t i = 0; i < n; i++) {
        const double h = p->coefs[i];
        // Written as a negated test so that NaN fails along with zero and negative times; zero
        // would divide below.
        if (!(h > 0))
            return init_error(q, "%s", Str("htim ftable must be all-positive"));
        // Turns a half-time into a decay per frame. With frames 0.02 s apart and a half-time of
        // 0.04, the factor is 0.5 to the power 0.5, about 0.707, so two frames halve the state.
        p->coefs[i] = static_cast<MYFLT>(std::pow(0.5, frameSeconds / h));
    }
    // Without bins there is no first or last coefficient to print.
    if (n > 0)
        quarelWarning(q, Str("coef range: %6.3f - %6.3f\n"), p->coefs[0], p->coefs[n - 1]);
    // Filtering starts from silence; a kept chunk could still hold the states of an earlier run.
    std::memset(p->states, 0, static_cast<size_t>(n) * sizeof(MYFLT));
    p->wout->timeStamp = 0;
    return 0;
}

int specfilt(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecFilt *>(data);
    if (!new_frame(q, p->wsig))
        return 0;
    if (!values(p->wsig) || !values(p->wout) || !p->coefs || !p->states)
        return perf_error(q, "%s", Str("specfilt: not initialised"));
    const MYFLT *in = values(p->wsig), *c = p->coefs;
    MYFLT *out = values(p->wout), *s = p->states;
    for (int32_t i = 0; i < p->wsig->pointCount; i++) {
        // The state goes out before the input is added, which delays the result by one frame. With
        // coefficient 0.5, inputs 1, 0, 0 give outputs 0, 1, 0.5; swapping these two lines would
        // remove the delay.
        out[i] = s[i];
        s[i] = c[i] * s[i] + in[i];
    }
    stamp(q, p->wout);
    return 0;
}

int spsumset(QUAREL *, void *data)
{
    auto *p = static_cast<SpecSum *>(data);
    p->kinterp = *p->interp != 0;
    // With interpolation the output therefore ramps up from 0 to the first sum.
    p->kval = 0;
    p->kinc = 0;
    return 0;
}

int specsum(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecSum *>(data);
    if (!values(p->wsig))
        return perf_error(q, "%s", Str("specsum: not initialised"));
    // Unlike the operators that make frames, this one goes on between frames, because its output
    // needs a value in each period.
    if (new_frame(q, p->wsig)) {
        const MYFLT *in = values(p->wsig);
        MYFLT sum = 0;
        for (int32_t i = 0; i < p->wsig->pointCount; i++)
            sum += in[i];
        // Spreads the change over the periods until the next frame. From 0 to a sum of 10 with
        // framePeriod 5, the step is 2 and the output reads 0, 2, 4, 6, 8, reaching 10 as the next
        // frame is due.
        if (p->kinterp)
            p->kinc = (sum - p->kval) / static_cast<MYFLT>(p->wsig->framePeriod);
        else
            p->kval = sum;
    }
    *p->ksum = p->kval;
    // Stepping after the output is written makes a ramp begin at the old value.
    if (p->kinterp)
        p->kval += p->kinc;
    return 0;
}

int spdspset(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecDisp *>(data);
    const SpectrumData *w = p->wsig;
    if (!values(w))
        return init_error(q, "%s", Str("specdisp: not initialised"));
    const double period = static_cast<double>(q->kr) * *p->iprd;
    // The range test precedes the conversion, so NaN and values too large for an int become 0 and
    // are refused below. A kr of 1000 and an iprd of 0.05 give 50 periods.
    p->timcount = period >= 1 && period < 1e9 ? static_cast<int32_t>(period) : 0;
    if (p->timcount <= 0)
        return init_error(q, "%s", Str("illegal iperiod"));
    // The window is set up while it has no id; a later init with an id keeps the window and its
    // caption.
    if (p->dwindow.windowId == 0) {
        // The source may be null, in which case the caption shows zero octaves and 0 Hz limits.
        const OctdownData *od = w->octdownSource;
        const int instr = p->h.instance ? static_cast<int>(p->h.instance->p1) : 0;
        // Statement and name list are both checked, and the name stays empty if either is absent
        // or the list has no entries.
        const ArgumentNameList *names = p->h.statement ? p->h.statement->text.inputNames : nullptr;
        const char *name = names && names->count > 0 ? names->names[0] : "";
        const char *type = w->amplitudeType >= 0 && w->amplitudeType <= 3
                               ? kAmplitudeNames[w->amplitudeType]
                               : "";
        const long octaves = od ? od->octaveCount : 0;
        const MYFLT low = od ? od->lowFreq : 0, high = od ? od->highFreq : 0;
        // snprintf cuts a long caption to fit, terminator included.
        char caption[256];
        // Low limits of 5 Hz or less get one decimal, since whole numbers would blur them: 4.5
        // would print as 4.
        if (low > 5.0f)
            std::snprintf(caption, sizeof caption,
                          Str("instr %d %s, dft (%s), %ld octaves (%d - %d Hz):"), instr, name,
                          type, octaves, static_cast<int>(low), static_cast<int>(high));
        else
            std::snprintf(caption, sizeof caption,
                          Str("instr %d %s, dft (%s), %ld octaves (%3.1f - %3.1f Hz):"), instr,
                          name, type, octaves, low, high);
        dispset(q, &p->dwindow, values(w), w->pointCount, caption,
                wait_flag(*p->iwtflg), "specdisp");
    }
    // Starts at a full count, so the first display comes after one whole period, not at once.
    p->countdown = p->timcount;
    return 0;
}

int specdisp(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecDisp *>(data);
    if (!values(p->wsig))
        return perf_error(q, "%s", Str("specdisp: not initialised"));
    // The count goes down on each call, whether or not a frame is new: a timcount of 3 displays on
    // calls 3, 6 and 9.
    if (--p->countdown <= 0) {
        display(q, &p->dwindow);
        p->countdown = p->timcount;
    }
    return 0;
}
