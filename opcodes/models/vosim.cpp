// VOSIM: each period of the fundamental holds a train of table pulses,
// each shorter than the period, their amplitude falling by a fixed step
// and their width changing by a fixed factor, then silence.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

namespace {

// Produces output sample by sample from counters that persist between blocks: samples left in the
// period, pulses left to play and the phase through the current pulse. When the period runs out,
// an event reads the control inputs and sets up a train, so control changes wait for the next
// period. When the phase leaves its range, the next pulse starts or the rest of the period goes
// silent. The event presets count, amplitude and width one step back, since starting a pulse
// applies one step, the first pulse included.
constexpr int32_t kPhaseMask = 0xFFFFFF;  // one pulse is 2^24 phase units
constexpr int32_t kPulseEnd = 0x1000000;
constexpr int32_t kEndless = 2147483647;
// Keeps phase + increment inside int32; a pulse of 1/64 sample is silence anyway.
constexpr double kMaxIncrement = 1073741824.0;

struct Vosim {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amp, *fund, *form, *decay, *pulses, *width, *ifn, *iskip;
    FunctionTable *ftp;
    int32_t timrem;   // samples left in the period
    int32_t pulstogo;
    int32_t pulsephs;
    int32_t pulseinc;
    MYFLT pulseamp;
    MYFLT ampdecay;
    MYFLT lenfact;
};

// Converting an out-of-range or NaN double to int32 is undefined in C++, so such values are pinned
// to a bound first; NaN gives lo.
int32_t saturate(double x, double lo, double hi)
{
    if (!(x > lo))  // NaN too
        return static_cast<int32_t>(lo);
    if (x > hi)
        return static_cast<int32_t>(hi);
    return static_cast<int32_t>(x);
}

int vosimset(QUAREL *q, void *data)
{
    auto *p = static_cast<Vosim *>(data);
    if (*p->iskip != 0.0f)
        return 0;
    p->ftp = q->quarelFTFind(q, p->ifn);
    if (p->ftp == nullptr)
        return quarel::init_error(q, "%s", Str("vosim: pulse table not found"));
    // With timrem at 0 the first performance pass starts an event at once.
    p->timrem = p->pulstogo = p->pulsephs = p->pulseinc = 0;
    p->pulseamp = p->ampdecay = p->lenfact = 0.0f;
    return 0;
}

void vosim_event(QUAREL *q, Vosim *p)
{
    const MYFLT fundabs = std::fabs(*p->fund);
    // One extra because vosim_pulse counts down before the first pulse too: 3 pulses give 4, and
    // the count reaches 0 at the fourth start.
    p->pulstogo = saturate(std::trunc(static_cast<double>(*p->pulses)), -kMaxIncrement, kMaxIncrement) + 1;
    if (fundabs == 0.0f) {
        p->timrem = kEndless;
        quarelWarning(q, "%s", Str("vosim: zero kfund. 'Infinite' length event generated."));
    } else {
        p->timrem = saturate(static_cast<double>(q->sr / fundabs), 0.0, kEndless);
        // A period under one sample, or a NaN kfund, could keep the main loop from advancing, so
        // it becomes ksmps samples of silence.
        if (p->timrem == 0) {
            p->timrem = q->ksmps;
            p->pulstogo = 0;
            quarelWarning(q, Str("vosim: kfund (%f) > sr. Generating ksmps silence."),
                          static_cast<double>(*p->fund));
        }
    }
    p->pulseinc = saturate(static_cast<double>(*p->form * q->sicvt), -kMaxIncrement, kMaxIncrement);
    // Both starting phases lie just outside the pulse range, which makes vosim_pulse run before
    // the first sample. -1 masks to the last phase, so a negative increment reads the table
    // backwards.
    p->pulsephs = p->pulseinc >= 0 ? kPulseEnd : -1;
    p->ampdecay = *p->decay;
    p->pulseamp = *p->amp + p->ampdecay;
    p->lenfact = *p->width;
    if (p->lenfact != 0.0f)
        p->pulseinc = saturate(static_cast<double>(p->pulseinc) / p->lenfact, -kMaxIncrement, kMaxIncrement);
}

void vosim_pulse(Vosim *p)
{
    p->pulsephs &= kPhaseMask;
    p->pulseinc = saturate(static_cast<double>(p->pulseinc) * p->lenfact, -kMaxIncrement, kMaxIncrement);
    // An increment of 2097152 gives 16777216 / 2097152 = 8 samples. In a period of 20, pulses
    // start with 20 and 12 samples left, and the 4 that remain stay silent.
    const int32_t pulselen =
        p->pulseinc == 0 ? kEndless : static_cast<int32_t>(std::fabs(16777216.0 / p->pulseinc));
    if (p->pulstogo <= 0 || p->timrem < pulselen)
        p->pulstogo = 0;
    else
        p->pulstogo -= 1;
    p->pulseamp -= p->ampdecay;
}

int vosim(QUAREL *q, void *data)
{
    auto *p = static_cast<Vosim *>(data);
    const FunctionTable *ftp = p->ftp;
    if (ftp == nullptr)
        return quarel::perf_error(q, "%s", Str("vosim: not initialised"));
    MYFLT *ar = p->ar;
    const MYFLT *ft = ftp->data;
    const int32_t lobits = ftp->lobits;
    const int nsmps = q->ksmps;
    int n = 0;
    while (n < nsmps) {
        if (p->timrem <= 0)
            vosim_event(q, p);
        if (p->pulsephs > kPhaseMask || p->pulsephs < 0)
            vosim_pulse(p);
        if (p->pulstogo <= 0) {
            while (p->timrem > 0 && n < nsmps) {
                ar[n++] = 0.0f;
                p->timrem--;
            }
        } else {
            p->pulsephs &= kPhaseMask;
            ar[n++] = ft[p->pulsephs >> lobits] * p->pulseamp;
            p->timrem--;
            p->pulsephs += p->pulseinc;
        }
    }
    return 0;
}

using namespace quarel::row_flags;

OpcodeEntry vosim_rows[] = {
    quarel::opcode_row("vosim", sizeof(Vosim), kInitAudio | kTableRead, "a", "kkkkkkio", vosimset,
                       nullptr, vosim),
};

}  // namespace

long vosim_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(vosim_rows, rows);
}
