// The engine-wide ATS frame buffer: ATSbufread fills it every period, in
// file order and sorted by frequency; ATSpartialtap, ATSinterpread and
// ATScross read whichever buffer ran last. The link to that buffer is
// withdrawn when its instance's memory is freed, so it never dangles.
#include "opcodes/analysis/ats_synth.h"
#include "opcodes/analysis/ats_readers.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/performance/instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using quarel::AtsPartial;
using quarel::init_error;
using quarel::perf_error;

// Frequencies of the guard records placed before and after the partials, and also the open range
// in which ATSinterpread looks up an amplitude.
constexpr double kLowGuard = 20.0;
constexpr double kHighGuard = 20000.0;

const quarel::AtsWarnings kBufWarnings = {
    "ATSBUFREAD: only positive time pointer values are allowed, setting to zero\n",
    "ATSBUFREAD: time pointer out of range, truncating to last frame\n"};
const quarel::AtsWarnings kCrossWarnings = {
    "ATSCROSS: only positive time pointer values are allowed, setting to zero\n",
    "ATSCROSS: time pointer out of range, truncating to last frame\n"};

StandardOpcodeGlobals *globals(QUAREL *q) { return q->standardOpcodeGlobals; }

// The buffer the readers use now, or null when none has been filled.
AtsBufReadState *current_buffer(QUAREL *q)
{
    StandardOpcodeGlobals *g = globals(q);
    auto *b = g ? static_cast<AtsBufReadState *>(g->lastAtsBufread) : nullptr;
    // `sorted` doubles as the ready mark: atsbufreadset clears it first and sets it near the end,
    // so a buffer whose init failed counts as none.
    return b && b->sorted ? b : nullptr;
}

void forget_buffer(QUAREL *q, void *data)
{
    // Another ATSbufread may have taken the link since, so it is withdrawn only while it still
    // points at this state.
    if (StandardOpcodeGlobals *g = globals(q); g && g->lastAtsBufread == data)
        g->lastAtsBufread = nullptr;
}

// Ascending frequency, a damaged (NaN) frequency last, so the sort always
// sees a strict weak order.
bool lower_frequency(const AtsPartial &a, const AtsPartial &b)
{
    return !std::isnan(a.frequency) && (std::isnan(b.frequency) || a.frequency < b.frequency);
}

}  // namespace

extern "C" {

int atsbufreadset(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsBufReadState *>(data);
    p->sorted = p->fileOrder = nullptr;
    forget_buffer(q, p);
    LoadedFile *mf = nullptr;
    quarel::AtsLayout l{};
    if (!quarel::ats_open(q, p, p->file, &mf, &l))
        return -1;
    const int32_t record = (l.type == 1 || l.type == 3) ? 2 : 3;
    int32_t n = 0;
    if (!quarel::ats_partials_in_range(l.partials, *p->count, *p->offset, *p->step, &n, &p->firstPartial,
                                       &p->partialDistance, record))
        return init_error(q, Str("ATSBUFREAD: Partial out of range, max partial is %i"), l.partials);
    // The release hook is registered before the link is set below; if registering fails, init
    // stops and no link is left that nothing would withdraw.
    if (p->h.instance && quarel::on_instance_release(q, p->h.instance, p, forget_buffer) != 0)
        return init_error(q, "%s", Str("ATSBUFREAD: not initialised"));
    // One block holds two tables of n + 2 records. With n = 10 each has 12: `sorted` starts at
    // record 0 and `fileOrder` at record 12, with guards at index 0 and 11 of each table and the
    // partials at 1 to 10.
    const size_t records = static_cast<size_t>(n) + 2;
    quarelAuxAlloc(q, records * 2 * sizeof(AtsPartial), &p->memory);
    auto *sorted = static_cast<AtsPartial *>(p->memory.auxp);
    AtsPartial *fileOrder = sorted + records;
    for (AtsPartial *a : {sorted, fileOrder}) {
        a[0] = {0.0, kLowGuard};
        a[n + 1] = {0.0, kHighGuard};
    }
    p->partials = n;
    p->lastFrame = l.lastFrame;
    p->framesPerSecond = l.framesPerSecond;
    p->frames = l.frames;
    p->frameLength = l.frameLength;
    p->swapped = l.swapped;
    p->warningArmed = 1;
    p->sorted = sorted;
    p->fileOrder = fileOrder;
    if (StandardOpcodeGlobals *g = globals(q))
        g->lastAtsBufread = p;
    return 0;
}

int atsbufread(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsBufReadState *>(data);
    if (!p->sorted)
        return perf_error(q, "%s", Str("ATSBUFREAD: not initialised"));
    // Claiming the link every period, not just at init, makes the buffer that ran last the one
    // readers see when several are active.
    if (StandardOpcodeGlobals *g = globals(q))
        g->lastAtsBufread = p;
    const float pos =
        quarel::ats_position(q, *p->timePointer, p->framesPerSecond, p->lastFrame, p->warningArmed, kBufWarnings);
    const int32_t n = p->partials;
    // Stepping past the low guard confines fetch, scaling and sort to the n partials, so both
    // guards stay at the ends.
    AtsPartial *fileOrder = p->fileOrder + 1, *sorted = p->sorted + 1;
    quarel::ats_fetch_partials(p->frames, p->frameLength, p->lastFrame, p->swapped, pos, p->firstPartial,
                               p->partialDistance, n, fileOrder);
    // The factor is applied before the copy, so ATSpartialtap and the readers of the sorted table
    // see the same scaled frequencies.
    const double factor = *p->frequencyFactor;
    for (int32_t k = 0; k < n; k++) {
        fileOrder[k].frequency *= factor;
        sorted[k] = fileOrder[k];
    }
    std::sort(sorted, sorted + n, lower_frequency);
    return 0;
}

int atspartialtapset(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsPartialTapState *>(data);
    const AtsBufReadState *b = current_buffer(q);
    if (!b)
        return init_error(q, "%s", Str("ATSPARTIALTAP: you must have an atsbufread before an atspartialtap"));
    const double partial = std::trunc(static_cast<double>(*p->partial));
    if (static_cast<double>(b->partials) < partial)
        return init_error(q, Str("ATSPARTIALTAP: exceeded max partial %i"), b->partials);
    // Written as a negated comparison so that NaN, which passes the test above, is refused here.
    // Truncation comes first, so 0.9 counts as 0 and fails too.
    if (!(partial > 0.0))
        return init_error(q, "%s", Str("ATSPARTIALTAP: partial must be positive and nonzero"));
    return 0;
}

int atspartialtap(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsPartialTapState *>(data);
    const AtsBufReadState *b = current_buffer(q);
    if (!b)
        return perf_error(q, "%s", Str("ATSPARTIALTAP: you must have an atsbufread before an atspartialtap"));
    const double partial = std::trunc(static_cast<double>(*p->partial));
    // the buffer may have changed since init: never read past its partials
    if (!(partial > 0.0 && partial <= static_cast<double>(b->partials)))
        return perf_error(q, Str("ATSPARTIALTAP: exceeded max partial %i"), b->partials);
    // The low guard sits at index 0, so a partial number counted from 1 is the index itself.
    const AtsPartial &r = b->fileOrder[static_cast<int32_t>(partial)];
    *p->frequency = static_cast<MYFLT>(r.frequency);
    *p->amplitude = static_cast<MYFLT>(r.amplitude);
    return 0;
}

int atsinterpreadset(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsInterpReadState *>(data);
    if (!current_buffer(q))
        return init_error(q, "%s", Str("ATSINTERPREAD: you must have an atsbufread before an atsinterpread"));
    p->warningArmed = 1;
    return 0;
}

int atsinterpread(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsInterpReadState *>(data);
    const AtsBufReadState *b = current_buffer(q);
    if (!b)
        return perf_error(q, "%s", Str("ATSINTERPREAD: you must have an atsbufread before an atsinterpread"));
    const double f = *p->frequency;
    if (!(f > kLowGuard && f < kHighGuard)) {
        *p->amplitude = 0.0f;
        // Nothing in atsinterpread arms the warning again, so it is given at most once per init.
        if (p->warningArmed) {
            quarelWarning(q, "%s", Str("ATSINTERPREAD: frequency must be greater than 20 and less than 20000 Hz"));
            p->warningArmed = 0;
        }
        return 0;
    }
    const AtsPartial *s = b->sorted;
    const int32_t n = b->partials;
    // records 1..n at or below f, compared at single precision
    const int32_t i = static_cast<int32_t>(
        std::upper_bound(s + 1, s + 1 + n, f,
                         [](double v, const AtsPartial &r) { return v < static_cast<float>(r.frequency); }) -
        (s + 1));
    // Below the lowest partial the answer is 0, with no interpolation from the low guard.
    if (i == 0) {
        *p->amplitude = 0.0f;
        return 0;
    }
    // Straight line between neighbours: partials at 400 Hz with amplitude 0.2 and 600 Hz with 0.4
    // give, for 450 Hz, a share of 0.25 and an amplitude of 0.25. Above the top partial i equals n
    // and s[n + 1] is the high guard, so the amplitude falls towards 0 at 20000 Hz.
    const float share = static_cast<float>((f - s[i].frequency) / (s[i + 1].frequency - s[i].frequency));
    *p->amplitude = static_cast<MYFLT>(s[i].amplitude + share * (s[i + 1].amplitude - s[i].amplitude));
    return 0;
}

int atscrossset(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsCrossState *>(data);
    // Cleared first, so that an init that stops early leaves atscross refusing to run.
    p->loaded = nullptr;
    if (!(p->wave = quarelFTFind(q, p->waveNumber)))
        return init_error(q, "%s", Str("ATSCROSS: Function table number for synthesis waveform not valid"));
    LoadedFile *mf = nullptr;
    quarel::AtsLayout l{};
    if (!quarel::ats_open(q, p, p->file, &mf, &l))
        return -1;
    const int32_t record = (l.type == 1 || l.type == 3) ? 2 : 3;
    int32_t n = 0;
    if (!quarel::ats_partials_in_range(l.partials, *p->count, *p->offset, *p->step, &n, &p->firstPartial,
                                       &p->partialDistance, record))
        return init_error(q, Str("ATSCROSS: Partial(s) out of range, max partial allowed is %i"), l.partials);
    // phases and ramps start from zero every note
    if (n > 0)
        quarelAuxAlloc(q, static_cast<size_t>(n) * quarel::kAtsBankBytes, &p->memory);
    quarel::ats_bank_setup(p, l, mf, n);
    return 0;
}

int atscross(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsCrossState *>(data);
    if (!p->loaded || !p->wave)
        return perf_error(q, "%s", Str("ATSCROSS: not initialised"));
    // The buffer is looked up afresh each period, since atscrossset does not ask for one and the
    // link can change or vanish between periods.
    const AtsBufReadState *b = current_buffer(q);
    if (!b)
        return perf_error(q, "%s", Str("ATSCROSS: you must have an ATSbufread before an ATScross"));
    const int32_t last = static_cast<int32_t>(p->lastFrame);
    const float pos =
        quarel::ats_position(q, *p->timePointer, p->framesPerSecond, last, p->warningArmed, kCrossWarnings);
    const int32_t n = p->oscillators;
    AtsPartial *partials = p->partials;
    quarel::ats_fetch_partials(p->frames, p->frameLength, last, p->swapped, pos, p->firstPartial,
                               p->partialDistance, n, partials);
    const AtsPartial *B = b->sorted;
    const int32_t m = b->partials;
    const double own = *p->ownLevel, level = *p->bufferLevel, threshold = *p->threshold;
    for (int32_t i = 0; i < n; i++) {
        const double a = partials[i].amplitude, f = partials[i].frequency;
        // the guard record and the m - 1 lowest buffered partials
        const int32_t j = static_cast<int32_t>(
            std::upper_bound(B, B + m, f, [](double v, const AtsPartial &r) { return v < r.frequency; }) - B);
        // `d` is the buffer's amplitude at f and stays 0 when f lies outside the searched records.
        // Here the low guard does take part: with the lowest buffered partial at 220 Hz and
        // amplitude 0.5, and f at 120 Hz, the share is (120 - 20) / 200 = 0.5 and d is 0.25.
        double d = 0.0;
        if (j > 0 && j < m) {
            const float share = static_cast<float>((f - B[j - 1].frequency) / (B[j].frequency - B[j - 1].frequency));
            d = static_cast<float>(B[j - 1].amplitude + share * (B[j].amplitude - B[j - 1].amplitude));
        } else if (j == m && m > 0 && f == B[m - 1].frequency) {
            d = B[m - 1].amplitude;
        }
        // The threshold is compared with the file's own amplitude, before `own` scales it. With
        // own 0.5, a 0.4, d 0.2 and level 1, a partial that takes the buffer's share gets 0.2 +
        // 0.2 = 0.4; one at or under the threshold gets 0.2.
        partials[i].amplitude = i < m && a > threshold ? own * a + d * level : own * a;
    }
    std::memset(p->out, 0, sizeof(MYFLT) * static_cast<size_t>(q->ksmps));
    // The frequency factor goes only to the bank, so the lookups above used the file's unscaled
    // frequencies, against buffer frequencies that ATSbufread has already scaled by its own
    // factor.
    quarel::ats_oscillator_bank(q, p->out, p->wave, partials, p->phases, p->previous, n, *p->frequencyFactor);
    return 0;
}

}  // extern "C"
