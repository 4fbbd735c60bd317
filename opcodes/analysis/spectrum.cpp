// Constant-Q spectrum frames of an audio or control signal, every few
// control periods, from octave-decimated copies of the input.
#include "opcodes/analysis/spectrum.h"

#include "engine/compiler/statement.h"
#include "engine/core/engine.h"

#include <cmath>

using quarel::init_error;

// Turns an audio or control signal into constant-Q frames in a w variable. spectset checks the
// arguments, builds tables and octave buffers when the settings differ from the last init, and
// restarts the counters. spectrum then feeds each control period's samples into the octave buffers
// and writes a frame when its countdown runs out. Tables, buffers and counters all live in the
// Spectrum struct, so a reinit with equal settings keeps the tables.
static_assert(sizeof(SpectrumData) <= 16 * sizeof(MYFLT), "a w variable has 16 slots");

namespace {

constexpr double kOctaveZeroHz = 1.02197486;
const char *const kAmplitudeNames[] = {"mag", "db", "mag sqrd", "root mag"};

// Truncates toward zero after clamping to a billion either way, because casting an out-of-range
// double to int32_t is undefined. NaN fails the first comparison and comes out as the negative
// bound, which the range checks in spectset refuse.
int32_t whole(double x)
{
    if (!(x > -1e9))
        return -1000000000;
    return x < 1e9 ? static_cast<int32_t>(x) : 1000000000;
}

}  // namespace

int spectset(QUAREL *q, void *data)
{
    auto *p = static_cast<Spectrum *>(data);
    // The small addition keeps rounding from losing a period: a product of 1.9999 gives 2, not 1.
    const int32_t prd = whole(static_cast<double>(q->kr) * *p->iprd + 0.001);
    const int32_t octs = whole(*p->iocts);
    const int32_t freqs = whole(*p->ifrqs);
    const MYFLT Q = *p->iq;
    const int32_t hanning = *p->ihann != 0;
    const int32_t dbout = whole(*p->idbout);
    int32_t dprd = whole(static_cast<double>(q->kr) * *p->idsprd);
    if (dprd < 0)
        dprd = 0;
    if (prd <= 0)
        return init_error(q, "%s", Str("illegal iprd"));
    if (octs < 1 || octs > kMaxOctaves)
        return init_error(q, "%s", Str("illegal iocts"));
    if (freqs < 1 || freqs > kMaxFreqsPerOctave)
        return init_error(q, "%s", Str("illegal ifrqs"));
    // Written as a negation so that NaN is refused too.
    if (!(Q > 0))
        return init_error(q, "%s", Str("illegal Q value"));
    if (dbout < 0 || dbout > 3)
        return init_error(q, "%s", Str("unknown dbout code"));
    p->dbout = dbout;

    ConstantQTables &t = p->tables;
    OctdownData &od = p->octdown;
    // The amplitude code is left out of this test because it only selects the formula used in
    // spectrum(). A display request also rebuilds if its window has no id yet.
    if (od.octaveCount != octs || t.freqs != freqs || t.Q != Q || p->hanning != hanning ||
        (dprd != 0 && p->octwindow.windowId == 0)) {
        quarelWarning(q, Str("spectrum: %s window, %s out, making tables ...\n"),
                      hanning ? "hanning" : "hamming", kAmplitudeNames[dbout]);
        // A control signal has one value per period, so it is analysed at rate kr with one sample
        // a call. Without a statement the input counts as audio.
        const bool control = p->h.statement && p->h.statement->text.firstInputType == 'k';
        const double rate = control ? q->kr : q->sr;
        p->nsmps = control ? 1 : q->ksmps;
        double high = 0.375 * rate;
        double oct = std::log(high / kOctaveZeroHz) / 0.69314718056;
        if (!control) {
            // Rounds the top to the nearest twelfth of an octave. At 44100 Hz, 16537.5 Hz is
            // octave 13.982, which becomes 14.0, or about 16744 Hz.
            oct = static_cast<int32_t>(oct * 12.0 + 0.5) / 12.0;
            high = std::pow(2.0, oct) * kOctaveZeroHz;
        }
        const double low = high / std::pow(2.0, octs);
        quarelWarning(q, Str("\thigh cps %7.1f\n\t low cps %7.1f\n"), high, low);
        // Windows are worked out in a copy, so a refused Q returns before p->tables has changed.
        ConstantQTables next = t;
        if (!constq_windows(next, high, rate, freqs, Q))
            return init_error(q, "%s", Str("illegal Q value"));
        for (int32_t i = 0; i < freqs; i++) {
            t.winlen[i] = next.winlen[i];
            t.offset[i] = next.offset[i];
        }
        t.freqs = freqs;
        t.Q = Q;
        t.ncoefs = octs * freqs;
        p->hanning = hanning;
        quarelWarning(q, Str("\tQ %4.1f uses a %d sample window each octdown\n"), Q,
                      t.winlen[0]);
        od.sampleRate = static_cast<MYFLT>(rate);
        constq_build(q, t, od, high, rate, octs, hanning);
        od.lowOctave = static_cast<MYFLT>(oct - octs);
        if (*p->idsinrs != 0) {
            int32_t total = 0;
            for (int32_t i = 0; i < freqs; i++)
                total += t.winlen[i];
            dispset(q, &p->sinwindow, t.sines, total, Str("spectrum windowed sines:"), 0,
                    "spectrum");
            display(q, &p->sinwindow);
        }
        const OctaveBuffer &top = od.octaveBuffers[0];
        const long delay = static_cast<long>(top.end - top.begin);
        quarelWarning(q, Str("\t%d oct analysis window delay = %ld samples (%d msecs)\n"), octs,
                      delay, static_cast<int>(delay * 1000 / rate));
        if (dprd != 0) {
            quarelAuxAlloc(q, static_cast<size_t>(od.pointCount) * sizeof(MYFLT), &p->auxch2);
            dispset(q, &p->octwindow, static_cast<MYFLT *>(p->auxch2.auxp), od.pointCount,
                    Str("octdown buffers:"), 0, "spectrum");
        }
        SPECset(q, p->wsig, t.ncoefs);
        // The frame now points into this instance, so the pointer is good only as long as the
        // instance lives.
        p->wsig->octdownSource = &od;
    }
    // Done on every init, even when no table was rebuilt.
    octdown_reset(od);
    SpectrumData *out = p->wsig;
    out->freqsPerOctave = t.freqs;
    out->amplitudeType = p->dbout;
    out->timeStamp = 0;
    out->framePeriod = prd;
    // The countdowns start full, so with prd 3 the first frame comes in the third period.
    p->timcount = prd;
    p->scountdown = prd;
    p->dtimcnt = dprd;
    p->dcountdown = dprd;
    return 0;
}

int spectrum(QUAREL *q, void *data)
{
    auto *p = static_cast<Spectrum *>(data);
    OctdownData &od = p->octdown;
    if (od.samples.auxp == nullptr || p->wsig->values.auxp == nullptr)
        return 0;  // only after a failed init, which keeps the note from starting
    for (int32_t i = 0; i < p->nsmps; i++)
        octdown_sample(od, p->signal[i]);
    octdown_guard(od);

    if (p->dtimcnt && p->auxch2.auxp && --p->dcountdown <= 0) {
        MYFLT *d = static_cast<MYFLT *>(p->auxch2.auxp);
        // Goes from the last octave to the first, unrolling each ring buffer from current to its
        // end and then from its start up to current.
        for (int32_t k = od.octaveCount - 1; k >= 0; k--) {
            const OctaveBuffer &ob = od.octaveBuffers[k];
            for (const MYFLT *s = ob.current; s < ob.end; s++)
                *d++ = *s;
            for (const MYFLT *s = ob.begin; s < ob.current; s++)
                *d++ = *s;
        }
        display(q, &p->octwindow);
        p->dcountdown = p->dtimcnt;
    }

    if (--p->scountdown > 0)
        return 0;
    p->scountdown = p->timcount;
    MYFLT *out = static_cast<MYFLT *>(p->wsig->values.auxp);
    switch (p->dbout) {
    case 0:
        constq_frame(p->tables, od, out, [](MYFLT a, MYFLT b) {
            return static_cast<MYFLT>(std::sqrt(static_cast<double>(a) * a + static_cast<double>(b) * b));
        });
        break;
    case 1:
        constq_frame(p->tables, od, out, [](MYFLT a, MYFLT b) {
            double pw = static_cast<double>(a) * a + static_cast<double>(b) * b;
            // The floor keeps log10 away from zero and limits the result to -30 dB.
            if (pw < 0.001)
                pw = 0.001;
            return static_cast<MYFLT>(10.0 * std::log10(pw));
        });
        break;
    case 2:
        constq_frame(p->tables, od, out, [](MYFLT a, MYFLT b) {
            return static_cast<MYFLT>(static_cast<double>(a) * a + static_cast<double>(b) * b);
        });
        break;
    // Code 3, since spectset lets only 0 to 3 through: the root of the magnitude, so parts 3 and 4
    // give the root of 5, about 2.236.
    default:
        constq_frame(p->tables, od, out, [](MYFLT a, MYFLT b) {
            return static_cast<MYFLT>(
                std::sqrt(std::sqrt(static_cast<double>(a) * a + static_cast<double>(b) * b)));
        });
        break;
    }
    // Periods that write no frame return earlier and leave the old stamp.
    p->wsig->timeStamp = static_cast<int32_t>(q->kcounter);
    return 0;
}
