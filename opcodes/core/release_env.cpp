// Release envelopes and ADSR shapes. The release forms hold before their
// last segment until the note is released and then play that segment; the
// note is lengthened through the instance's release time, which their init
// routines raise.
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/release_env.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;
using quarel::kEnvelopeArgs;
using quarel::perf_error;

namespace {

// Periods of a time: x truncated toward zero, bounded so that absurd times
// cannot overflow, even once counted down.
int32_t count_of(double x)
{
    // NaN is the one value unequal to itself, so it becomes 0 periods here; the range tests below
    // would both let it through to the cast.
    if (!(x == x))
        return 0;
    if (x >= 2147483647.0)
        return INT32_MAX;
    // The lower bound is -INT32_MAX, not INT32_MIN, which leaves room for one more decrement
    // without overflow.
    if (x <= -2147483647.0)
        return -INT32_MAX;
    return static_cast<int32_t>(x);
}

// Arguments are a start value followed by pairs of time and target. Five arguments give (5 - 1) /
// 2 = 2 segments; with four, the unpaired last one is ignored. Under three there is no complete
// pair, so the result is 0.
int segment_count(void *data)
{
    int n = std::min(quarelGetInputArgCnt(data), kEnvelopeArgs);
    return n < 3 ? 0 : (n - 1) / 2;
}

int too_few(QUAREL *q, void *data)
{
    const char *name = quarelGetOpcodeName(data);
    return init_error(q, Str("%s: no segment given"), name ? name : "envelope");
}

// The instance whose release these opcodes follow and lengthen.
InstrumentInstance *owner(QUAREL *q, void *data)
{
    // The instance stored in the opcode's header comes first; the engine's current instance is
    // only the fallback. The result can still be null, so callers test it.
    InstrumentInstance *ip = static_cast<OpcodeInstanceHeader *>(data)->instance;
    return ip ? ip : q->currentInstance;
}

// p3 of the note being initialised.
double note_p3(QUAREL *q, void *data)
{
    // The order is the reverse of owner(): the engine's current instance is asked first. With
    // neither present p3 reads as 0.
    InstrumentInstance *ip = q->currentInstance ? q->currentInstance : owner(q, data);
    return ip ? ip->p3 : 0.0;
}

// Release time is only ever raised: the largest request of the note wins.
void raise_release(QUAREL *q, void *data, int32_t periods)
{
    if (InstrumentInstance *ip = owner(q, data))
        if (ip->releaseTime < periods)
            ip->releaseTime = periods;
}

bool releasing(QUAREL *q, void *data)
{
    InstrumentInstance *ip = owner(q, data);
    return ip && ip->releasing;
}

// Length of a release segment started now.
int32_t release_count(QUAREL *q, void *data, int32_t releaseLength)
{
    // A length of 0 or more is used as it stands. A negative one means the release takes as long
    // as the whole instance's release time, so it may be stretched by a longer request from
    // another opcode of the same note.
    if (releaseLength >= 0)
        return releaseLength;
    InstrumentInstance *ip = owner(q, data);
    return ip ? ip->releaseTime : 0;
}

// A list of n records in the chunk, replaced only when missing or too small.
template <class R>
R *records(QUAREL *q, AuxChunk &chunk, int n, bool *fresh = nullptr)
{
    size_t need = static_cast<size_t>(n) * sizeof(R);
    bool make = !chunk.auxp || chunk.size < need;
    if (make)
        quarelAuxAlloc(q, need, &chunk);
    // `fresh` tells the caller that the records are new: a `current` pointer kept from an earlier
    // note would refer to the old list, so it has to be reset even when the rest of the set-up is
    // skipped.
    if (fresh)
        *fresh = make;
    return static_cast<R *>(chunk.auxp);
}

// Per-period ratio of an exponential segment. A curve that cannot reach
// its end (from 0, or across 0) stays where it is instead of turning NaN.
inline double checked_ratio(double m) { return std::isfinite(m) && m >= 0.0 ? m : 1.0; }

// A count of zero or less writes nothing.
inline void fill(MYFLT *out, int n, MYFLT v)
{
    for (int i = 0; i < n; i++)
        out[i] = v;
}

// Each sample is computed from v rather than from its neighbour, so rounding does not build up: v
// = 0, step = 0.05, n = 4 gives 0, 0.05, 0.10, 0.15.
inline void ramp(MYFLT *out, int n, double v, double step)
{
    for (int i = 0; i < n; i++)
        out[i] = static_cast<MYFLT>(v + i * step);
}

// ---- straight release segments ----

// The record a segment count of `remaining` ends on, seen from `current`
// (null = the leading zero-length segment before the list).
template <class S>
Segment *last_record(S *p)
{
    // The set-ups here store the number of list segments plus one in segsRemaining. With 3
    // segments and nothing started that is 4, so base - 1 + 3 lands on base[2]. Once base[0] runs,
    // the count is 3 and base[0] + 2 gives the same record.
    auto *base = static_cast<Segment *>(p->segments.auxp);
    Segment *cur = p->current ? p->current : base - 1;
    return cur + (p->segsRemaining - 1);
}

template <class S>
Segment *following(S *p)
{
    return p->current ? p->current + 1 : static_cast<Segment *>(p->segments.auxp);
}

// One period of segment bookkeeping shared by the straight and exponential
// release forms: false when the value holds this period, true when a
// segment runs (its increment or multiplier set by `start`).
template <class S, class Start>
bool release_step(QUAREL *q, S *p, Start &&start)
{
    // A count of 0 means finished or never set up: the value holds and a release has no effect.
    if (p->segsRemaining <= 0 || !p->segments.auxp)
        return false;
    Segment *s = nullptr;
    // This test must come before the countdown, so that a release interrupts a running segment at
    // once. Setting segsRemaining to 1 makes the branch run once per note; later periods only
    // count down.
    if (releasing(q, p) && p->segsRemaining > 1) {
        // Earlier segments are cut short: the release starts from here.
        s = p->current = last_record(p);
        p->segsRemaining = 1;
        s->count = release_count(q, p, p->releaseLength);
    } else if (--p->periodsLeft > 0) {
        // The segment is still running, so `start` is not called and the step computed at its
        // beginning stays in force. A count of 3 covers the starting period plus two passes
        // through here, three steps in all.
        return true;
    }
    // Goes through records until one takes time, the list ends, or only the release is left.
    // Several zero-length segments can therefore be passed in a single period, and the last of
    // them decides the value.
    for (;;) {
        if (!s) {
            if (p->segsRemaining == 2) {  // wait for the release
                // Zero makes the next period's countdown go negative and come back to this test,
                // so the hold lasts until the release branch above takes over. A list with a
                // single segment waits here from the very first period.
                p->periodsLeft = 0;
                return false;
            }
            if (--p->segsRemaining <= 0) {
                p->segsRemaining = 0;
                return false;
            }
            s = p->current = following(p);
        }
        // On release `s` is already set, so the loop enters here without touching segsRemaining
        // and plays the last record with its replaced count.
        p->periodsLeft = s->count;
        if (s->count != 0) {
            start(s);
            return true;
        }
        p->value = s->end;  // zero length: the value jumps
        s = nullptr;
    }
}

bool lsgr_step(QUAREL *q, LinsegState *p)
{
    MYFLT invKsmps = 1.0f / static_cast<MYFLT>(q->ksmps);
    return release_step(q, p, [p, invKsmps](Segment *s) {
        // The slope is taken from the value reached so far, not from the previous record's end, so
        // a release that cuts in halfway leaves without a jump. From 0.6 to 0 in 3 periods gives
        // -0.2 per period.
        p->increment = (s->end - p->value) / s->count;
        p->sampleIncrement = p->increment * invKsmps;
    });
}

}  // namespace

extern "C" {

// ---- linsegr ----

int lsgrset(QUAREL *q, void *data)
{
    auto *p = static_cast<LinsegState *>(data);
    // lsgset has to run first: it fills the records that the release length is read from below.
    if (int r = lsgset(q, data))
        return r;
    // A skipped set-up keeps the release of the instance's last note
    // (none on a fresh instance).
    if (*p->args[1] > 0.0f) {
        auto *segs = static_cast<Segment *>(p->segments.auxp);
        p->releaseLength = segs[segment_count(p) - 1].count;
    } else if (p->releaseLength < 0) {
        p->releaseLength = 0;
    }
    raise_release(q, data, p->releaseLength);
    return 0;
}

int klnsegr(QUAREL *q, void *data)
{
    auto *p = static_cast<LinsegState *>(data);
    *p->out = static_cast<MYFLT>(p->value);
    // The output was written before this step, so the first period gives the start value, and a
    // jump over a zero-length segment is heard one period later than in linsegr.
    if (lsgr_step(q, p))
        p->value += p->increment;
    return 0;
}

int linsegr(QUAREL *q, void *data)
{
    auto *p = static_cast<LinsegState *>(data);
    MYFLT *out = p->out;
    int n = q->ksmps;
    bool runs = lsgr_step(q, p);
    // After a jump over zero-length segments the period starts at the jump.
    double v = p->value;
    if (!runs) {
        fill(out, n, static_cast<MYFLT>(v));
        return 0;
    }
    // The stored value moves by the whole period's increment, independent of the samples written.
    // With ksmps 4, value 0 and increment 0.2, the samples are 0, 0.05, 0.10, 0.15 and the next
    // period begins at 0.2.
    p->value = v + p->increment;
    if (p->sampleIncrement == 0.0)
        fill(out, n, static_cast<MYFLT>(v));
    else
        ramp(out, n, v, p->sampleIncrement);
    return 0;
}

// ---- expsegr ----

int xsgrset(QUAREL *q, void *data)
{
    auto *p = static_cast<ExpsegrState *>(data);
    // A negative length makes release_count use the instance's release time, so the curve reaches
    // its end value when the longest release requested in the note is over.
    p->releaseLength = -1;
    int nsegs = segment_count(p);
    if (nsegs < 1)
        return too_few(q, p);
    bool fresh;
    Segment *segs = records<Segment>(q, p->segments, nsegs, &fresh);
    // With no segments remaining, a skipped set-up on a new list just holds its value instead of
    // playing unwritten records.
    if (fresh) {
        p->current = nullptr;
        p->segsRemaining = 0;
    }
    // Only a negative first time skips the set-up. Zero is accepted and makes the value jump to
    // the first target.
    if (*p->args[1] < 0.0f)
        return 0;
    p->value = *p->args[0];
    p->periodsLeft = 0;
    p->current = nullptr;
    p->segsRemaining = nsegs + 1;
    double kr = q->kr;
    MYFLT a = *p->args[0];
    for (int i = 0; i < nsegs; i++) {
        MYFLT b = *p->args[2 * i + 2];
        // Adding 0.5 before truncation rounds to the nearest period: at kr = 100, 0.256 s gives
        // 26.1 and so 26 periods.
        int32_t c = count_of(kr * *p->args[2 * i + 1] + 0.5);
        segs[i].end = b;
        segs[i].count = c < 0 ? 0 : c;
        // Only segments that take time need a curve between their values.
        if (c > 0 && a * b <= 0.0f) {
            // Clearing the count leaves the envelope idle after the error. Values are numbered
            // from 1 in the messages: for i = 0 the segment runs from ival1 to ival2.
            p->segsRemaining = 0;
            if (a == 0.0f)
                return init_error(q, Str("ival%d is zero"), i + 1);
            if (b == 0.0f)
                return init_error(q, Str("ival%d is zero"), i + 2);
            return init_error(q, Str("ival%d sign conflict"), i + 2);
        }
        a = b;
    }
    raise_release(q, data, segs[nsegs - 1].count);
    return 0;
}

int kxpsegr(QUAREL *q, void *data)
{
    auto *p = static_cast<ExpsegrState *>(data);
    *p->out = static_cast<MYFLT>(p->value);
    bool runs = release_step(q, p, [p](Segment *s) {
        // The multiplier is the count-th root of end / value: from 1 to 0.001 in 3 periods it is
        // 0.1. Equal values skip the division, which for two zeros would give NaN.
        p->multiplier = s->end == p->value
                            ? 1.0
                            : static_cast<MYFLT>(checked_ratio(
                                  std::pow(s->end / p->value, 1.0 / s->count)));
    });
    if (runs)
        p->value *= p->multiplier;
    return 0;
}

int expsegr(QUAREL *q, void *data)
{
    auto *p = static_cast<ExpsegrState *>(data);
    MYFLT *out = p->out;
    int n = q->ksmps;
    MYFLT invKsmps = 1.0f / static_cast<MYFLT>(n);
    // Set only in the period that starts a segment; in the later periods of a level segment the
    // sample multiplier of 1 leads to the same fill.
    bool flat = false;
    bool runs = release_step(q, p, [&](Segment *s) {
        MYFLT cur = static_cast<MYFLT>(p->value);
        MYFLT end = static_cast<MYFLT>(s->end);
        flat = end == cur;
        MYFLT m = std::pow(end / cur, 1.0f / static_cast<MYFLT>(s->count));
        p->multiplier = checked_ratio(m);
        // The ksmps-th root of the period's ratio, so that ksmps multiplications amount to one
        // control period.
        p->sampleMultiplier = std::pow(static_cast<MYFLT>(p->multiplier), invKsmps);
    });
    MYFLT v = static_cast<MYFLT>(p->value);
    if (!runs || flat || p->sampleMultiplier == 1.0) {
        fill(out, n, v);
    } else {
        MYFLT m = static_cast<MYFLT>(p->sampleMultiplier);
        for (int i = 0; i < n; i++) {
            out[i] = v;
            v *= m;
        }
    }
    // The next period starts from the stored value times the period ratio, not from the sample
    // loop's v, so the loop's rounding is not carried over.
    if (runs)
        p->value *= p->multiplier;
    return 0;
}

// ---- cossegr ----

int csgrset(QUAREL *q, void *data)
{
    auto *p = static_cast<CossegState *>(data);
    if (int r = csgset(q, data))
        return r;
    if (*p->args[1] > 0.0f) {
        auto *segs = static_cast<Segment *>(p->segments.auxp);
        p->releaseLength = segs[segment_count(p) - 1].count;
    } else if (p->releaseLength < 0) {
        p->releaseLength = 0;
    }
    raise_release(q, data, p->releaseLength);
    return 0;
}

}  // extern "C"

namespace {

// On release the last record starts at once; y1 stays, so the ramp leaves
// from the start value of the segment it interrupts.
void cossegr_release(QUAREL *q, CossegState *p)
{
    if (!p->segments.auxp || p->segsRemaining <= 1 || !releasing(q, p))
        return;
    // `next` is taken to be one past the running segment's record, so with 3 segments remaining
    // the last is next + 1. The count drops to 1 below, and the early return above then keeps the
    // release from restarting each period.
    Segment *last = p->next + (p->segsRemaining - 2);
    p->segsRemaining = 1;
    int32_t c = release_count(q, p, p->releaseLength);
    last->count = c;
    p->next = last + 1;
    p->y2 = last->end;
    // A release of 0 periods gets increment 0 instead of a division by zero.
    p->increment = c ? 1.0 / c : 0.0;
    p->x = 0.0;
    p->periodsLeft = c;
}

}  // namespace

extern "C" {

int kcssegr(QUAREL *q, void *data)
{
    auto *p = static_cast<CossegState *>(data);
    if (!p->segments.auxp)
        return perf_error(q, "%s", Str("cosseg not initialised (krate)\n"));
    // The release has to be applied before kosseg runs, so that this period already belongs to the
    // release ramp; cossegr does the same ahead of cosseg.
    cossegr_release(q, p);
    return kosseg(q, data);
}

int cossegr(QUAREL *q, void *data)
{
    auto *p = static_cast<CossegState *>(data);
    if (!p->segments.auxp)
        return perf_error(q, "%s", Str("cossegr: not initialised (arate)\n"));
    cossegr_release(q, p);
    return cosseg(q, data);
}

// ---- adsr, madsr ----

void adsrsegs(QUAREL *q, LinsegState *p, int madsr)
{
    MYFLT iatt = *p->args[0], idec = *p->args[1], islev = *p->args[2], irel = *p->args[3];
    MYFLT idel = *p->args[4];
    double p3 = note_p3(q, p);
    // A p3 of zero or less stands for a note without a fixed length and is planned as 100000
    // seconds.
    double len = p3 <= 0.0 ? 100000.0 : p3;
    double release = irel;
    len -= release;
    // A release longer than the note is cut to the note's length, leaving no time for the other
    // stages.
    if (len < 0.0) {
        release = p3;
        len = 0.0;
    }
    bool fresh;
    auto *segs = records<Segment>(q, p->segments, 6, &fresh);
    if (fresh) {
        p->current = nullptr;
        p->segsRemaining = 0;
        segs[5].count = INT32_MAX;
    } else if (iatt > 0.0f) {
        std::memset(segs, 0, 6 * sizeof(Segment));
    }
    // An attack of zero or less skips the set-up, so an envelope already running goes on from its
    // present state.
    if (iatt <= 0.0f)
        return;
    p->value = 0.0;
    p->periodsLeft = 0;
    p->current = nullptr;
    p->segsRemaining = 6;
    double kr = q->kr;
    // Hands out the time left in order, so early stages win when the note is short. With p3 = 1,
    // release 0.3, no delay, attack 0.5 and decay 0.5, 0.7 s are left: attack gets 0.5, decay 0.2
    // and sustain nothing.
    auto take = [&len](double t) {
        double d = std::min(t, len);
        len -= d;
        return d;
    };
    segs[0] = {count_of(kr * take(idel) + 0.5), 0.0};
    segs[1] = {count_of(kr * take(iatt) + 0.5), 1.0};
    segs[2] = {count_of(kr * take(idec) + 0.5), static_cast<double>(islev)};
    segs[3] = {count_of(kr * len + 0.5), static_cast<double>(islev)};
    segs[4] = {count_of(kr * release + 0.5), 0.0};
    // madsr holds at the sustain level until the note is released and then plays segs[4], so it
    // asks for extra time. For adsr the release was already subtracted from p3, so the note is not
    // lengthened.
    if (madsr) {
        p->releaseLength = segs[4].count;
        raise_release(q, p, segs[4].count);
    } else {
        p->releaseLength = 0;
    }
}

int adsrset(QUAREL *q, void *data)
{
    adsrsegs(q, static_cast<LinsegState *>(data), 0);
    return 0;
}

int madsrset(QUAREL *q, void *data)
{
    adsrsegs(q, static_cast<LinsegState *>(data), 1);
    return 0;
}

// ---- xadsr ----

int xdsrset(QUAREL *q, void *data)
{
    auto *p = static_cast<ExpsegState *>(data);
    MYFLT iatt = *p->args[0], idec = *p->args[1], islev = *p->args[2], irel = *p->args[3];
    MYFLT idel = *p->args[4];
    double p3 = note_p3(q, data);
    // Unlike in adsrsegs, a p3 of exactly 0 is kept as a length of 0 here.
    double len = p3 < 0.0 ? 100000.0 : p3;
    double release = irel;
    len -= release;
    if (len < 0.0) {
        release = p3;
        len = 0.0;
    }
    bool fresh;
    auto *segs = records<ExpSegment>(q, p->segments, 5, &fresh);
    if (fresh)
        p->current = nullptr;
    segs[4].count = INT32_MAX;
    if (iatt <= 0.0f)
        return 0;
    p->current = segs;
    p->segCount = 5;
    // An exponential curve cannot leave 0, so the envelope starts and ends at 0.001. The same
    // number is also used as a time: one millisecond moves from the attack to the delay, which
    // leaves their sum unchanged.
    constexpr MYFLT kFloor = 0.001f;
    auto take = [&len](double t) {
        double d = std::min(t, len);
        len -= d;
        return d;
    };
    double delay = take(static_cast<double>(idel) + kFloor);
    double attack = take(static_cast<double>(iatt) - kFloor);
    double decay = take(idec);
    double sustain = len;
    double kr = q->kr;
    auto periods = [kr](double t) { return static_cast<MYFLT>(kr * t); };
    MYFLT nAtt = periods(attack), nDec = periods(decay), nRel = periods(release);
    // A level of 0 would make the release 0 times an infinite ratio.
    auto ratio = [](MYFLT m) { return static_cast<MYFLT>(checked_ratio(m)); };
    // These records hold a count, the value the segment starts from and its ratio per period,
    // where Segment holds the value it ends on.
    segs[0] = {count_of(kr * delay + 0.5), kFloor, 1.0f};
    // The attack climbs from 0.001 to 1, a factor of 1000. Over 3 periods the ratio is 10: 0.001,
    // 0.01, 0.1, 1. An attack of 0 periods gives an infinite power, which `ratio` turns into 1.
    segs[1] = {count_of(nAtt + 0.5), kFloor, ratio(std::pow(1000.0f, 1.0f / nAtt))};
    segs[2] = {count_of(nDec + 0.5), 1.0f, ratio(std::pow(islev, 1.0f / nDec))};
    segs[3] = {count_of(kr * sustain + 0.5), islev, 1.0f};
    // The count has no practical end: the level keeps falling at this ratio for as long as the
    // note sounds, passing 0.001 after nRel periods.
    segs[4] = {INT32_MAX, islev, ratio(std::pow(kFloor / islev, 1.0f / nRel))};
    return 0;
}

// ---- mxadsr ----

int mxdsrset(QUAREL *q, void *data)
{
    auto *p = static_cast<ExpsegrState *>(data);
    MYFLT iatt = *p->args[0], idec = *p->args[1], islev = *p->args[2], irel = *p->args[3];
    MYFLT idel = *p->args[4], ireltim = *p->args[5];
    bool fresh;
    auto *segs = records<Segment>(q, p->segments, 4, &fresh);
    if (fresh) {
        p->current = nullptr;
        p->segsRemaining = 0;
    }
    if (iatt <= 0.0f)
        return 0;
    constexpr MYFLT kFloor = 0.001f;
    p->current = nullptr;
    // Four records plus one, as release_step expects. After the decay the count is 2, so the level
    // holds until the release.
    p->segsRemaining = 5;
    p->value = kFloor;
    p->periodsLeft = 0;
    double kr = q->kr;
    segs[0] = {count_of(kr * (static_cast<double>(idel) + kFloor) + 0.5), kFloor};
    segs[1] = {count_of(kr * (static_cast<double>(iatt) - kFloor) + 0.5), 1.0};
    // A sustain level of 0 gives a ratio of 0, which checked_ratio accepts: the value drops to 0
    // after one period and then stays there, release included.
    segs[2] = {count_of(kr * idec + 0.5), static_cast<double>(islev)};
    segs[3] = {count_of(kr * irel + 0.5), kFloor};
    // A negative ireltim gives a negative count once it exceeds the rounding: -1 at kr = 1000 is
    // -999. The release then lasts as long as the instance's release time. Otherwise this count
    // replaces the one in segs[3] when the release starts.
    p->releaseLength = count_of(static_cast<double>(ireltim) * kr + 0.5);
    raise_release(q, data, segs[3].count);
    return 0;
}

}  // extern "C"

namespace {

using namespace quarel::row_flags;

// The size is narrowed to 16 bits without a check here, so a state struct that outgrows them would
// be registered with a wrong size; the assertion below guards ExpsegrState.
constexpr OpcodeEntry row(const char *name, size_t size, const char *in, SUBR init, SUBR kr,
                          SUBR ar)
{
    return OpcodeEntry{
        name, static_cast<uint16_t>(size), kAllPasses, "s", in, init, kr, ar, nullptr, 0};
}

static_assert(sizeof(ExpsegrState) <= 0xfff0, "data blocks must fit the 16-bit size of a row");

}  // namespace

// adsr and xadsr use the plain segment generators, since their release lies inside p3. The other
// rows use the release forms defined above, and madsr and mxadsr share theirs with linsegr and
// expsegr, so a change to those affects both.
extern "C" const OpcodeEntry release_env_rows[] = {
    row("linsegr", sizeof(LinsegState), "iin", lsgrset, klnsegr, linsegr),
    row("expsegr", sizeof(ExpsegrState), "iin", xsgrset, kxpsegr, expsegr),
    row("cossegr", sizeof(CossegState), "iin", csgrset, kcssegr, cossegr),
    row("adsr", sizeof(LinsegState), "iiiio", adsrset, klnseg, linseg),
    row("madsr", sizeof(LinsegState), "iiiioj", madsrset, klnsegr, linsegr),
    row("xadsr", sizeof(ExpsegState), "iiiio", xdsrset, kxpseg, expseg),
    row("mxadsr", sizeof(ExpsegrState), "iiiioj", mxdsrset, kxpsegr, expsegr),
    quarel::kEndOfRows,
};

// Each row ties an init routine to the state struct that routine casts its data to, so the two
// have to be changed together. The null row ends the list.
extern "C" const quarel::StateFirstRow release_env_state_first[] = {
    quarel::state_first_row<LinsegState>(lsgrset),
    quarel::state_first_row<ExpsegrState>(xsgrset),
    quarel::state_first_row<CossegState>(csgrset),
    quarel::state_first_row<LinsegState>(adsrset),
    quarel::state_first_row<LinsegState>(madsrset),
    quarel::state_first_row<ExpsegState>(xdsrset),
    quarel::state_first_row<ExpsegrState>(mxdsrset),
    {nullptr, 0, 0},
};
