// A metronome, a table stepper driven by triggers and a sequencer of
// timed table rows.
#include "opcodes/common/support.h"
#include "opcodes/control/ctl_math.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

using quarel::init_error;
using quarel::trunc_int;

namespace {

constexpr int kMaxArgs = 1999;

// Counts the arguments after the first fixed ones and holds the result to 0..kMaxArgs, the
// declared size of the pointer arrays, so a loop over it cannot run past them. Seven inputs with
// fixed = 4 give 3.
inline int32_t list_count(void *data, int fixed)
{
    int n = quarelGetInputArgCnt(data) - fixed;
    return n < 0 ? 0 : (n > kMaxArgs ? kMaxArgs : n);
}

// ---- metro ----

struct Metro {
    OpcodeInstanceHeader h;
    MYFLT *out, *xcps, *iphs;
    double phase;
    // Nonzero until the first tick has been given; it lets metro fire at once from a phase of 0.
    int32_t first;
};

// A negative iphs leaves phase as it stands, so a new init on the same data block goes on from its
// place in the cycle. Any other value sets it: 2.25 gives the warning and starts at 0.25.
int metro_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Metro *>(data);
    MYFLT phs = *p->iphs;
    if (phs >= 0) {
        int32_t n = trunc_int(phs);
        if (n != 0)
            quarelWarning(q, "%s", Str("metro:init phase truncation"));
        // The fraction of a cycle; a phase too large to hold one is 0.
        p->phase = std::isfinite(phs) ? phs - std::trunc(phs) : 0.0f;
    }
    p->first = 1;
    return 0;
}

int metro(QUAREL *q, void *data)
{
    auto *p = static_cast<Metro *>(data);
    // The opening tick is given without advancing the phase. At 0.25 cycle a pass, ticks fall on
    // pass 1 and, after 0.25, 0.5, 0.75 and 1.0, again on pass 5.
    if (p->phase == 0 && p->first) {
        *p->out = 1;
        p->first = 0;
        return 0;
    }
    p->phase += static_cast<double>(*p->xcps * q->onedkr);
    if (p->phase >= 1.0) {
        *p->out = 1;
        p->phase -= 1.0;
        // A start phase of 0.5 with steps of 0.5 wraps to exactly 0 on this tick; with first still
        // set, the next pass would take the opening branch and fire a second time.
        p->first = 0;
    } else {
        *p->out = 0;
    }
    return 0;
}

// Reads of the sequencers' tables: anything outside t[0..flen] reads 0.
inline MYFLT at(const FunctionTable *ftp, int64_t i)
{
    // Index flen itself is admitted because the table holds a guard point after its flen values.
    return i >= 0 && i <= ftp->flen ? ftp->data[i] : 0.0f;
}

// ---- splitrig ----

struct Splitrig {
    OpcodeInstanceHeader h;
    MYFLT *trig, *ndx, *maxtics, *ifn;
    MYFLT *outargs[kMaxArgs];
    int32_t numouts;
    // The frame to give at the next trigger, counted from 0 within the block of oldndx.
    int32_t currtic;
    int32_t oldndx;
    FunctionTable *ftp;
};

int splitrig_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Splitrig *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return init_error(q, "%s", Str("splitrig: incorrect table number"));
    p->ftp = ftp;
    p->numouts = list_count(data, 4);
    p->currtic = 0;
    return 0;
}

// The table is a run of equal blocks, each a tic count followed by frames of numouts values. With
// 2 outputs and maxtics 4 a block is 9 long, so ndx 1 reads its count at 9 and its frames at 10,
// 12, 14 and 16. A pass without a trigger zeroes the outputs and keeps the place.
int splitrig(QUAREL *, void *data)
{
    auto *p = static_cast<Splitrig *>(data);
    int32_t outs = p->numouts;
    if (*p->trig == 0) {
        for (int32_t k = 0; k < outs; k++)
            *p->outargs[k] = 0;
        return 0;
    }
    int32_t n = trunc_int(*p->ndx);
    int64_t block = static_cast<int64_t>(outs) * trunc_int(*p->maxtics) + 1;
    // Any block past the table puts every index but 0 outside it alike;
    // held to just past it, the product cannot overflow.
    const int64_t past = static_cast<int64_t>(p->ftp->flen) + 2;
    block = std::clamp(block, -past, past);
    int64_t base = n * block;
    int32_t tics = trunc_int(at(p->ftp, base));
    // Moving to another block starts it from its first frame; coming back later does not resume
    // where it was left.
    if (n != p->oldndx) {
        p->currtic = 0;
        p->oldndx = n;
    }
    // A block without tics has no frame to give.
    if (tics <= 0) {
        for (int32_t k = 0; k < outs; k++)
            *p->outargs[k] = 0;
        p->currtic = 0;
        return 0;
    }
    int64_t frame = base + 1 + static_cast<int64_t>(p->currtic) * outs;
    for (int32_t k = 0; k < outs; k++)
        *p->outargs[k] = at(p->ftp, frame + k);
    // The count stored in the block, not maxtics, decides when the frames repeat; it is above 0
    // here, so the remainder is defined.
    p->currtic = (p->currtic + 1) % tics;
    return 0;
}

// ---- timedseq ----

struct Timedseq {
    OpcodeInstanceHeader h;
    MYFLT *ktrig, *ktime, *ifn;
    MYFLT *args[kMaxArgs];
    // The loop length, taken from the time column of the end row.
    MYFLT endSeq;
    FunctionTable *ftp;
    MYFLT oldtime;
    int32_t numParm;
    int32_t endIndex;
    int32_t prevIndex, nextIndex;
    MYFLT prevActime, nextActime;
    int32_t searchFlag;
};

// The number of variables given sets the row width. Column 0 of a row is its kind, column 1 its
// time, and the first row with a negative kind ends the sequence. Its index is also the number of
// playable rows.
int timedseq_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Timedseq *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::lookup_failed(q);
    p->ftp = ftp;
    p->numParm = list_count(data, 2);
    // The scan below reads column 1 of the end row, so narrower rows could not hold a loop length.
    if (p->numParm < 2)
        return init_error(q, "%s", Str("timedseq: rows need at least a kind and a time"));
    int32_t end = -1;
    for (int64_t pos = 0; pos < ftp->flen; pos += p->numParm) {
        if (ftp->data[pos] < 0) {
            p->endSeq = ftp->data[pos + 1];
            end = static_cast<int32_t>(pos / p->numParm);
            break;
        }
    }
    // Without an end row, or with nothing before it, there is no sequence
    // to loop through.
    if (end < 0)
        return init_error(q, "%s", Str("timedseq: the table has no end row"));
    if (end == 0)
        return init_error(q, "%s", Str("timedseq: the end row comes first"));
    if (!(p->endSeq > 0))
        return init_error(q, Str("timedseq: loop length %f is not positive"),
                          static_cast<double>(p->endSeq));
    p->endIndex = end;
    p->searchFlag = 1;
    return 0;
}

// Row -1 stands for the stretch before the first row and starts at time 0. Row endIndex gives the
// loop length, so it can serve as the upper bound after the last row.
inline MYFLT row_time(const Timedseq *p, int32_t r)
{
    return r < 0 ? 0.0f : at(p->ftp, static_cast<int64_t>(r) * p->numParm + 1);
}

inline MYFLT row_value(const Timedseq *p, int32_t r, int k)
{
    return r < 0 ? 0.0f : at(p->ftp, static_cast<int64_t>(r) * p->numParm + k);
}

void copy_row(Timedseq *p, int32_t r)
{
    if (r < 0)
        return;
    for (int32_t k = 0; k < p->numParm; k++)
        *p->args[k] = row_value(p, r, k);
}

// Wraps into the loop; a time of exactly the loop length stays.
inline MYFLT loop_time(MYFLT t, MYFLT len)
{
    // One subtraction serves the usual small overrun; fmod is left for larger ones. With len 4, 5
    // gives 1, 9 gives 1, and 12 gives 4 because a zero remainder is turned into the end of the
    // loop. Below zero, -1 gives 3.
    if (t > len) {
        t -= len;
        if (t > len) {
            t = std::fmod(t, len);
            if (t == 0)
                t = len;
        }
    } else if (t < 0) {
        t += len;
        if (t < 0) {
            t = std::fmod(t, len);
            if (t < 0)
                t += len;
        }
    }
    return t;
}

void set_rows(Timedseq *p, int32_t prev, int32_t next)
{
    p->prevIndex = prev;
    p->prevActime = row_time(p, prev);
    p->nextIndex = next;
    p->nextActime = row_time(p, next);
}

// Keeps the pair of neighbouring rows around the current time and acts when time leaves that
// interval. The first pass after init has no pair yet, so it goes straight to the search.
int timedseq(QUAREL *q, void *data)
{
    auto *p = static_cast<Timedseq *>(data);
    MYFLT t = loop_time(*p->ktime, p->endSeq);
    int32_t count = p->endIndex;
    if (!p->searchFlag) {
        // Both bounds belong to the interval, so reaching a row's time exactly does not trigger
        // yet; passing it does.
        if (!(t > p->nextActime) && !(t < p->prevActime)) {
            *p->ktrig = 0;
            p->oldtime = t;
            return 0;
        }
        copy_row(p, p->nextIndex);
        if (row_value(p, p->nextIndex, 0) != -1)
            *p->ktrig = row_value(p, p->nextIndex, 3);
        if (t > p->nextActime) {
            // With the last row behind and the first row ahead, a time that is still rising has
            // not come round the loop, so the trigger is held back until it drops.
            if (p->prevIndex > p->nextIndex && t > p->oldtime) {
                *p->ktrig = 0;
                p->oldtime = t;
                return 0;
            }
            if (!(std::fabs(t - p->nextActime) > q->onedkr)) {
                int32_t next = (p->nextIndex + 1) % count;
                set_rows(p, p->nextIndex, next);
                p->oldtime = t;
                return 0;
            }
        } else if (!(std::fabs(t - p->nextActime) > q->onedkr)) {
            int32_t prev = p->prevIndex - 1;
            if (prev < 0)
                prev += count;
            set_rows(p, prev, p->prevIndex);
            p->oldtime = t;
            return 0;
        }
    }
    // Looks from both ends at once: j for the first row later than t, i for the last row earlier
    // than t. This relies on times rising down the table. With times 0, 1, 2 and length 4, t = 1.5
    // settles on rows 1 and 2, and t = 3 on row 2 and the end row.
    for (int32_t j = 0, i = count; j < count; j++, i--) {
        if (row_time(p, j) > t) {
            set_rows(p, j - 1, j);
            break;
        }
        if (row_time(p, i) < t) {
            set_rows(p, i, i + 1);
            break;
        }
    }
    // Landing exactly on a row's time counts as reaching it, so a sequence started at time 0
    // triggers a first row placed at 0.
    if (p->prevIndex != -1 && t == p->prevActime) {
        *p->ktrig = 1;
        copy_row(p, p->prevIndex);
    } else if (p->nextIndex != -1 && t == p->nextActime) {
        *p->ktrig = 1;
        copy_row(p, p->nextIndex);
    }
    p->searchFlag = 0;
    return 0;
}

// ---- the module's table ----

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

// The pointer fields of each struct follow its output string and then its input string; changing
// one means changing the other. The variables that splitrig and timedseq write are listed as
// inputs.
const OpcodeEntry metro_rows[] = {
    row("metro", sizeof(Metro), kInitControl, "k", "ko", metro_set, metro, nullptr),
    row("splitrig", sizeof(Splitrig), kInitControl, "", "kkiiz", splitrig_set, splitrig,
        nullptr),
    row("timedseq", sizeof(Timedseq), kInitControl | kTableRead, "k", "kiz", timedseq_set,
        timedseq, nullptr),
};
static_assert(sizeof metro_rows / sizeof metro_rows[0] == 3);

}  // namespace

extern "C" int metro_init_(QUAREL *q)
{
    return quarel::append_rows(q, metro_rows);
}
