// Opcodes that show values: print (init values as a line), display (a
// signal as a graph over a period), pvsdisp (the amplitudes of a spectral
// stream), dispfft (the windowed spectrum of a signal) and tempest (tempo
// of an amplitude envelope, with its memory as a graph).
#include "io/print_display.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "opcodes/common/support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

using quarel::init_error;
using quarel::perf_error;

namespace {

int instr_number(const OpcodeInstanceHeader &h)
{
    return h.instance ? static_cast<int>(h.instance->p1) : 0;
}

int trunc_int(MYFLT v)
{
    double d = static_cast<double>(v);
    if (!(d > -2147483648.0 && d < 2147483648.0))
        return d > 0 ? INT32_MAX : INT32_MIN;
    return static_cast<int>(d);
}

// The rate that turns seconds into points for an "s" signal.
double signal_rate(QUAREL *q, void *data)
{
    return (quarelGetInputArgAMask(data) & 1) ? static_cast<double>(q->sr)
                                              : static_cast<double>(q->kr);
}

const char *arg_name(void *data, int n)
{
    const char *name = quarelGetInputArgName(data, n);
    return name ? name : "";
}

}  // namespace

extern "C" {

int printv(QUAREL *q, void *data)
{
    auto *p = static_cast<PrintState *>(data);
    int count = quarelGetInputArgCnt(data);
    if (count > kPrintValues)
        count = kPrintValues;
    char item[320];
    std::snprintf(item, sizeof item, "instr %d:", instr_number(p->h));
    std::string line = item;
    for (int i = 0; i < count; i++) {
        std::snprintf(item, sizeof item, "  %.256s = %5.3f", arg_name(data, i),
                      static_cast<double>(*p->values[i]));
        line += item;
    }
    line += '\n';
    quarelMessageS(q, QLMSG_ORCH, "%s", line.c_str());
    return 0;
}

int dspset(QUAREL *q, void *data)
{
    auto *p = static_cast<DisplayState *>(data);
    double points = static_cast<double>(*p->iprd) * signal_rate(q, data);
    int npts = points < 2147483647.0 ? trunc_int(static_cast<MYFLT>(points)) : 0;
    if (npts <= 0)
        return init_error(q, "%s", Str("illegal iprd in display"));
    int n = trunc_int(*p->inprds);
    int nprds = 0;
    int64_t totpts = npts, bufpts = npts;
    if (n > 1) {
        nprds = n;
        totpts = static_cast<int64_t>(npts) * n;
        bufpts = 2 * totpts;
    }
    // The buffer and the graph's point count must stay addressable.
    if (bufpts > (1 << 26))
        return init_error(q, "%s", Str("illegal iprd in display"));
    if (!p->buffer.auxp || p->bufpts != bufpts) {
        quarelAuxAlloc(q, static_cast<size_t>(bufpts) * sizeof(MYFLT), &p->buffer);
        p->npts = npts;
        p->nprds = nprds;
        p->totpts = static_cast<int>(totpts);
        p->bufpts = static_cast<int>(bufpts);
        p->begp = static_cast<MYFLT *>(p->buffer.auxp);
        p->endp = p->begp + totpts;
    }
    p->nxtp = p->begp;
    p->pntcnt = p->npts;
    char caption[64];
    std::snprintf(caption, sizeof caption, Str("instr %d, signal %s:"), instr_number(p->h),
                  arg_name(data, 0));
    dispset(q, &p->window, p->begp, p->totpts, caption, trunc_int(*p->iwtflg),
            Str("display"));
    return 0;
}

}  // extern "C"

namespace {

void display_value(QUAREL *q, DisplayState *p, MYFLT v)
{
    if (p->nprds == 0) {
        *p->nxtp++ = v;
        if (p->nxtp >= p->endp) {
            p->nxtp = p->begp;
            display(q, &p->window);
        }
        return;
    }
    // The second half mirrors the first, so that a window of totpts points
    // starting at the write position shows the last periods in order.
    p->nxtp[p->totpts] = v;
    *p->nxtp++ = v;
    if (--p->pntcnt <= 0) {
        p->pntcnt = p->npts;
        if (p->nxtp >= p->endp)
            p->nxtp = p->begp;
        p->window.samples = p->nxtp;
        display(q, &p->window);
    }
}

}  // namespace

extern "C" {

int kdsplay(QUAREL *q, void *data)
{
    auto *p = static_cast<DisplayState *>(data);
    if (!p->begp)
        return perf_error(q, "%s", Str("display: not initialised"));
    display_value(q, p, *p->signal);
    return 0;
}

int dsplay(QUAREL *q, void *data)
{
    auto *p = static_cast<DisplayState *>(data);
    if (!p->begp)
        return perf_error(q, "%s", Str("display: not initialised"));
    const MYFLT *s = p->signal;
    for (int i = 0; i < q->ksmps; i++)
        display_value(q, p, s[i]);
    return 0;
}

}  // extern "C"

// ---- pvsdisp ----

namespace {

// Bins of the frame that lie inside the stream's frame memory: bin i is
// read at float 2i.
int bins_in_frame(const FsigStream *f)
{
    if (!f->frame.auxp)
        return 0;
    size_t floats = f->frame.size / sizeof(MYFLT);
    return static_cast<int>(std::min<size_t>((floats + 1) / 2, INT32_MAX));
}

}  // namespace

extern "C" {

int fdspset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsDisplayState *>(data);
    const int half = p->fin->fftSize / 2;
    int bins = half + 1;
    int asked = trunc_int(*p->ibins);
    if (asked >= 1 && asked <= half)
        bins = asked;
    // A stream whose producer has not run yet holds no frame: show one bin
    // rather than size the graph from a header nothing backs.
    bins = std::max(1, std::min(bins, std::max(1, bins_in_frame(p->fin))));
    size_t bytes = static_cast<size_t>(bins) * sizeof(MYFLT);
    if (!p->buffer.auxp || p->buffer.size < bytes)
        quarelAuxAlloc(q, bytes, &p->buffer);
    p->bins = bins;
    char caption[64];
    std::snprintf(caption, sizeof caption, Str("instr %d, pvs-signal %s:"), instr_number(p->h),
                  arg_name(data, 0));
    dispset(q, &p->window, static_cast<MYFLT *>(p->buffer.auxp), bins, caption,
            trunc_int(*p->iwtflg), Str("display"));
    p->lastFrame = 0;
    return 0;
}

int fdsplay(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsDisplayState *>(data);
    const FsigStream *f = p->fin;
    auto *shown = static_cast<MYFLT *>(p->buffer.auxp);
    if (!shown || f->frameCount <= p->lastFrame)
        return 0;
    // The producer may have been set up again with a smaller frame.
    const int n = std::min(p->bins, bins_in_frame(f));
    const auto *frame = static_cast<const MYFLT *>(f->frame.auxp);
    for (int i = 0; i < n; i++)
        shown[i] = frame[2 * i];
    for (int i = n; i < p->bins; i++)
        shown[i] = 0;
    display(q, &p->window);
    p->lastFrame = f->frameCount;
    return 0;
}

}  // extern "C"

// ---- dispfft ----

namespace {

constexpr double kTwentyOverLn10 = 8.68589;  // 20 log10(x) = ln(x) * this

// Every dispfft of an engine makes its spectrum in the engine's one buffer;
// with several performance threads two of them could meet there.
std::mutex &fft_display_lock()
{
    static std::mutex m;
    return m;
}

// Windows the N collected samples into the shared buffer, transforms them
// and leaves the N/2 scaled magnitudes (or decibels) there for the graph.
void make_spectrum(QUAREL *q, FftDisplayState *p)
{
    MYFLT *b = q->fftDisplayBuffer;
    const MYFLT *w = static_cast<const MYFLT *>(p->halfWindow.auxp);
    const MYFLT *s = p->samples;
    const int n = p->windowSize;
    const int half = p->coefficients;
    for (int i = 0; i <= half; i++)
        b[i] = s[i] * w[i];
    for (int i = half + 1; i < n; i++)
        b[i] = s[i] * w[n - i];
    q->quarelRealFFT(q, b, n);
    // Packed layout to (re, im) pairs of bins 0..N/2.
    b[n] = b[1];
    b[1] = 0;
    b[n + 1] = 0;
    // Bin k is read from 2k and 2k + 1 before slot k is written. Only the
    // magnitudes are shown, so no phases are computed.
    for (int k = 0; k <= half; k++)
        b[k] = std::hypot(b[2 * k], b[2 * k + 1]);
    if (p->decibels) {
        // A magnitude of exactly 0 (a bin-centred sine leaves some) has no
        // logarithm: it takes the lowest non-zero one's, so it neither makes
        // the graph's scale infinite nor widens it. Silence has none and sits
        // at the smallest normal float, which hosts that flush denormals
        // do not turn into 0.
        MYFLT floor = 0;
        for (int k = 0; k <= half; k++)
            if (b[k] > 0 && (floor == 0 || b[k] < floor))
                floor = b[k];
        if (floor == 0)
            floor = std::numeric_limits<MYFLT>::min();
        for (int k = 0; k <= half; k++)
            b[k] = static_cast<MYFLT>(std::log(b[k] == 0 ? floor : b[k]) * kTwentyOverLn10);
    }
    const MYFLT scale = p->scale;
    for (int k = 0; k < half; k++)
        b[k] *= scale;
    display(q, &p->window);
}

void spectrum_now(QUAREL *q, FftDisplayState *p)
{
    if (q->options->numThreads > 1) {
        std::lock_guard<std::mutex> guard(fft_display_lock());
        make_spectrum(q, p);
    } else {
        make_spectrum(q, p);
    }
}

// Takes n values of the signal: skips what is to be skipped, fills the
// window and makes a spectrum each time it is full.
void collect_values(QUAREL *q, FftDisplayState *p, const MYFLT *v, int n)
{
    const int size = p->windowSize;
    while (n > 0) {
        if (p->collect < 0) {
            int skip = std::min(n, -p->collect);
            p->collect += skip;
            v += skip;
            n -= skip;
            continue;
        }
        int take = std::min(n, size - p->collect);
        std::memcpy(p->samples + p->collect, v, static_cast<size_t>(take) * sizeof(MYFLT));
        p->collect += take;
        v += take;
        n -= take;
        if (p->collect < size)
            break;
        spectrum_now(q, p);
        // Overlapping windows keep their tail; windows further apart than
        // their length skip -overlap values first.
        if (p->overlap > 0)
            std::memmove(p->samples, p->samples + size - p->overlap,
                         static_cast<size_t>(p->overlap) * sizeof(MYFLT));
        p->collect = p->overlap;
    }
}

}  // namespace

extern "C" {

int fftset(QUAREL *q, void *data)
{
    auto *p = static_cast<FftDisplayState *>(data);
    const int n = trunc_int(*p->iwsiz);
    if (n > kFftDisplayMaxPoints)
        return init_error(q, "%s", Str("too many points requested"));
    if (n < 16)
        return init_error(q, "%s", Str("too few points requested"));
    if ((n & (n - 1)) != 0)
        return init_error(q, "%s", Str("window size must be power of two"));
    const double rate = signal_rate(q, data);
    const int hop = trunc_int(static_cast<MYFLT>(static_cast<double>(*p->iprd) * rate));
    if (hop <= 0)
        return init_error(q, "%s", Str("illegal iprd in ffy display"));
    p->decibels = trunc_int(*p->idbout);
    p->overlap = n - hop;
    const int type = trunc_int(*p->iwtyp);
    if (n != p->windowSize || type != p->windowType || !p->halfWindow.auxp) {
        p->windowSize = n;
        p->windowType = type;
        p->collect = 0;
        p->scale = 1.0f / static_cast<MYFLT>(n);
        const int half = n / 2;
        p->coefficients = half;
        quarelAuxAlloc(q, static_cast<size_t>(half + 1) * sizeof(MYFLT), &p->halfWindow);
        auto *w = static_cast<MYFLT *>(p->halfWindow.auxp);
        const double a = type == 0 ? 0.54 : 0.5;
        const double b = type == 0 ? 0.46 : 0.5;
        for (int i = 0; i <= half; i++)
            w[i] = static_cast<MYFLT>(a - b * std::cos(i * M_PI / half));
        if (!q->fftDisplayBuffer) {
            size_t bytes = kFftDisplayBufferFloats * sizeof(MYFLT);
            if (q->options->numThreads > 1) {
                std::lock_guard<std::mutex> guard(fft_display_lock());
                if (!q->fftDisplayBuffer)
                    q->fftDisplayBuffer = static_cast<MYFLT *>(mmalloc(q, bytes));
            } else {
                q->fftDisplayBuffer = static_cast<MYFLT *>(mmalloc(q, bytes));
            }
        }
        char caption[64];
        std::snprintf(caption, sizeof caption, Str("instr %d, signal %s, fft (%s):"),
                      instr_number(p->h), arg_name(data, 0),
                      p->decibels ? Str("db") : Str("mag"));
        dispset(q, &p->window, q->fftDisplayBuffer, half, caption, trunc_int(*p->iwtflg),
                Str("fft"));
    }
    return 0;
}

int kdspfft(QUAREL *q, void *data)
{
    auto *p = static_cast<FftDisplayState *>(data);
    if (!p->halfWindow.auxp || !q->fftDisplayBuffer)
        return perf_error(q, "%s", Str("dispfft: not initialised"));
    collect_values(q, p, p->signal, 1);
    return 0;
}

int dspfft(QUAREL *q, void *data)
{
    auto *p = static_cast<FftDisplayState *>(data);
    if (!p->halfWindow.auxp || !q->fftDisplayBuffer)
        return perf_error(q, "%s", Str("dispfft: not initialised"));
    collect_values(q, p, p->signal, q->ksmps);
    return 0;
}

}  // extern "C"

// ---- tempest ----

namespace {

constexpr MYFLT kMultipliers[5] = {3.0f, 2.0f, 1.0f, 0.5f, 0.333f};
constexpr MYFLT kFractions[5][2] = {
    {0.3f, 0.3667f}, {0.45f, 0.55f}, {0.92f, 1.08f}, {1.88f, 2.12f}, {2.85f, 3.15f}};

}  // namespace

extern "C" {

int tempeset(QUAREL *q, void *data)
{
    auto *p = static_cast<TempestState *>(data);
    double kr = q->kr;
    int period = trunc_int(static_cast<MYFLT>(kr * *p->iprd));
    if (period < 1)
        return init_error(q, "%s", Str("illegal iperiod"));
    int dperiod = trunc_int(static_cast<MYFLT>(kr * *p->idisprd));
    if (dperiod < 0)
        return init_error(q, "%s", Str("illegal idisprd"));
    if (*p->itweek <= 0)
        return init_error(q, "%s", Str("illegal itweek"));
    int minlam = trunc_int(*p->imindur / *p->iprd);
    if (minlam < 1)
        return init_error(q, "%s", Str("illegal imindur"));
    int npts = trunc_int(*p->imemdur / *p->iprd);
    if (npts < 1)
        return init_error(q, "%s", Str("illegal imemdur"));
    if (*p->ihtim <= 0)
        return init_error(q, "%s", Str("illegal ihtim"));
    if (*p->istartempo <= 0)
        return init_error(q, "%s", Str("illegal startempo"));
    // The memory lives in aux memory; bound it so that its size is sane.
    if (npts > (1 << 22))
        return init_error(q, "%s", Str("illegal imemdur"));
    FunctionTable *ftp = quarelFTFind(q, p->ifn);
    if (!ftp)
        return -1;
    if (ftp->data[0] == 0)
        return init_error(q, "%s", Str("ifn table begins with zero"));

    if (npts != p->npts || minlam != p->minlam || !p->auxch.auxp) {
        p->npts = npts;
        p->minlam = minlam;
        p->maxlam = (npts - 1) / 3;
        int lamspan = p->maxlam - minlam + 1;
        if (lamspan < 0)
            lamspan = 0;
        // Each of the five ranges may reach the whole span, and they may
        // share end points: room for every candidate of all five.
        p->candidateCapacity = 5 * lamspan;
        size_t floats = 5 * static_cast<size_t>(npts) + static_cast<size_t>(p->candidateCapacity);
        size_t bytes = floats * sizeof(MYFLT) +
                       static_cast<size_t>(p->candidateCapacity) * sizeof(int16_t);
        quarelAuxAlloc(q, bytes, &p->auxch);
        auto *f = static_cast<MYFLT *>(p->auxch.auxp);
        p->hbeg = f;
        p->hend = f + npts;
        p->xbeg = p->hend;
        p->xend = p->xbeg + npts;
        p->stmemp = p->xend;
        p->linexp = p->stmemp + npts;
        p->expect = p->linexp + npts;
        p->lmults = p->expect + npts;
        p->lambdas = reinterpret_cast<int16_t *>(p->lmults + p->candidateCapacity);
        p->stmemnow = p->stmemp + npts - 1;
    }
    if (dperiod > 0 && p->window.windowId == 0) {
        char caption[64];
        std::snprintf(caption, sizeof caption, "instr %d tempest:", instr_number(p->h));
        dispset(q, &p->window, p->stmemp, 2 * npts, caption, 0, Str("tempest"));
        p->window.flags = 1;
    }
    for (MYFLT *v = p->hbeg; v < p->expect; v++)
        *v = 0;
    int64_t step = 16777215 / npts;
    for (int k = 0; k < npts; k++) {
        int64_t index = (k * step) >> ftp->lobits;
        if (index > ftp->flen)
            index = ftp->flen;
        p->expect[npts - 1 - k] = ftp->data[index];
    }
    p->fdbkdiv = 12.0f;
    double b = 2.0 - std::cos(static_cast<double>(*p->ihp) * 6.28318 * q->onedkr);
    p->coef2 = static_cast<MYFLT>(b - std::sqrt(b * b - 1.0));
    p->coef1 = 1.0f - p->coef2;
    p->yt1 = 0;
    p->fwdcoef = static_cast<MYFLT>(
        std::pow(0.5, static_cast<double>(period) * q->onedkr / *p->ihtim));
    p->fwdmask = 0;
    p->thresh = *p->ithresh;
    p->xfdbak = *p->ixfdbak;
    p->tempscal = static_cast<MYFLT>(60.0 * kr / period);
    p->avglam = p->tempscal / *p->istartempo;
    p->tempo = 0;
    p->hcur = p->hbeg;
    p->xcur = p->xbeg;
    p->period = period;
    p->countdown = period;
    p->dperiod = dperiod;
    p->dcntdown = dperiod;
    p->tweek = *p->itweek;
    return 0;
}

}  // extern "C"

namespace {

void analyse(TempestState *p)
{
    const int npts = p->npts;
    MYFLT expect = *p->xcur;
    *p->xcur = 0;
    if (++p->xcur >= p->xend)
        p->xcur = p->xbeg;
    MYFLT onset = *p->kin - p->yt1;
    if (onset < 0)
        onset = 0;
    *p->hcur = p->xfdbak * expect + onset;
    if (++p->hcur >= p->hend)
        p->hcur = p->hbeg;
    // Oldest first: the newest value lands in the last slot.
    int start = static_cast<int>(p->hcur - p->hbeg);
    for (int j = 0; j < npts; j++) {
        int h = start + j;
        if (h >= npts)
            h -= npts;
        p->stmemp[j] = p->hbeg[h] * p->expect[j];
    }
    if (p->yt1 > p->thresh && onset > p->fwdmask) {
        double sumsq = 0;
        for (int j = 0; j < npts; j++)
            sumsq += static_cast<double>(p->stmemp[j]) * p->stmemp[j];
        MYFLT rms = static_cast<MYFLT>(std::sqrt(sumsq / npts));
        int candidates = 0;
        for (int m = 0; m < 5; m++) {
            auto lo = static_cast<int16_t>(trunc_int(p->avglam * kFractions[m][0]));
            auto hi = static_cast<int16_t>(trunc_int(p->avglam * kFractions[m][1]));
            if (lo < p->minlam || hi > p->maxlam)
                continue;
            for (int lam = lo; lam <= hi && candidates < p->candidateCapacity; lam++) {
                p->lambdas[candidates] = static_cast<int16_t>(lam);
                p->lmults[candidates++] = kMultipliers[m];
            }
        }
        double sum = 0, weight = 0;
        for (int c = 0; c < candidates; c++) {
            int lam = p->lambdas[c];
            const MYFLT *now = p->stmemnow;
            MYFLT v[4] = {now[0], now[-lam], now[-2 * lam], now[-3 * lam]};
            MYFLT s = v[0] + v[1] + v[2] + v[3];
            MYFLT sq = v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3];
            MYFLT cross = s * s - sq;
            MYFLT r = cross >= 0 ? std::sqrt(cross / p->fdbkdiv) : 0;
            if (r < 1.4f * rms)
                continue;
            sum += static_cast<double>(lam) * p->lmults[c] * r;
            weight += r;
            r /= 5;
            int read = static_cast<int>(p->xcur - p->xbeg);
            for (int k = 1; k <= 3; k++) {
                MYFLT share = r / k;
                for (int s2 = k * lam; s2 < k * lam + k; s2++) {
                    int slot = (read + s2 - 1) % npts;
                    p->xbeg[slot] += share;
                }
            }
        }
        if (weight != 0) {
            p->avglam = static_cast<MYFLT>((p->avglam + sum / weight) / 2);
            p->avglam /= p->tweek;
            p->tempo = p->tempscal / p->avglam;
        }
    }
    p->fwdmask = p->fwdmask * p->fwdcoef + onset;
}

}  // namespace

extern "C" int tempest(QUAREL *q, void *data)
{
    auto *p = static_cast<TempestState *>(data);
    p->yt1 = p->coef1 * *p->kin + p->coef2 * p->yt1;
    if (!p->auxch.auxp)
        return perf_error(q, "%s", Str("tempest: not initialised"));
    if (--p->countdown <= 0) {
        p->countdown = p->period;
        analyse(p);
    }
    // Without a display period the countdown is never started.
    if (p->dperiod > 0 && --p->dcntdown == 0) {
        MYFLT *out = p->linexp;
        for (const MYFLT *x = p->xcur; x < p->xend; x++)
            *out++ = *x;
        for (const MYFLT *x = p->xbeg; x < p->xcur; x++)
            *out++ = *x;
        display(q, &p->window);
        p->dcntdown = p->dperiod;
    }
    *p->kout = p->tempo;
    return 0;
}
