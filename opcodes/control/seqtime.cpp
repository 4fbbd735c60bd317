// Triggers from a table of time intervals, stepping forward or backward
// through a loop of its entries.
#include "opcodes/common/support.h"
#include "opcodes/control/ctl_math.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cstdint>

using quarel::init_error;
using quarel::perf_error;
using quarel::trunc_int;

namespace {

// Steps through table entries as time intervals and outputs an entry, scaled by the time unit,
// when its event falls due. Both opcodes share seqtim_set and seqtim, with a Variant choosing
// where they differ and SeqState carrying the position between calls. An event is due once the
// clock passes start + elapsed * unit; elapsed then grows by the entry, and ndx moves forward for
// a positive loop end, backward for a negative one and not at all for 0. Init must run first,
// since it sets the table, clock origin and index.
struct SeqState {
    int32_t ndx;
    int32_t done;
    int32_t firstFlag;
    double start;
    double elapsed;
    int32_t pfn;
    FunctionTable *ftp;
    MYFLT unitInUse;
};

struct Seqtime {
    OpcodeInstanceHeader h;
    MYFLT *out, *unit, *kstart, *kloop, *initndx, *kfn;
    SeqState s;
};

struct Seqtime2 {
    OpcodeInstanceHeader h;
    MYFLT *out, *trigin, *unit, *kstart, *kloop, *initndx, *kfn;
    SeqState s;
};

// The two opcodes differ in these points only.
struct Variant {
    bool second;
    const char *badTable;
};
constexpr Variant kFirst{false, "seqtime: incorrect table number"};
constexpr Variant kSecond{true, "seqtim: incorrect table number"};

inline MYFLT entry(const SeqState &s, int64_t i)
{
    // An index equal to flen reads the guard point. Indexes outside the table count as an interval
    // of 0, so callers need no range check.
    return i >= 0 && i <= s.ftp->flen ? s.ftp->data[i] : 0.0f;
}

// Steps back up into the loop by whole (start + end) lengths; false when
// they do not move the index up, so that the loop could never end.
inline bool back_into(int32_t &ndx, int32_t floor, int32_t start, int32_t end)
{
    if (ndx >= floor)
        return true;
    // The step only leads upward when start + end is negative. Sixty-four bits keep the sum and
    // its negation from overflowing.
    int64_t span = -(static_cast<int64_t>(start) + end);
    if (span <= 0)
        return false;
    // Rounds the number of steps up, so one jump replaces a loop. With floor 0, start 3, end -5
    // and ndx -3, span is 2, k is (3 + 2 - 1) / 2 = 2 and ndx becomes 1.
    int64_t k = (static_cast<int64_t>(floor) - ndx + span - 1) / span;
    ndx = static_cast<int32_t>(ndx + k * span);
    return true;
}

int never_ends(QUAREL *q, bool init, int32_t start, int32_t end)
{
    const char *text = Str("seqtime: loop start %d and loop end %d make a backward loop that "
                           "never ends");
    return init ? init_error(q, text, start, end) : perf_error(q, text, start, end);
}

inline double now(QUAREL *q)
{
    return static_cast<double>(q->kcounter) * q->onedkr;
}

int seqtim_set(QUAREL *q, const Variant &v, SeqState &s, MYFLT *unit, MYFLT *kstart,
               MYFLT *kloop, MYFLT *initndx, MYFLT *kfn)
{
    s.pfn = trunc_int(*kfn);
    FunctionTable *ftp = quarelFTnp2Find(q, kfn);
    if (!ftp)
        return init_error(q, "%s", Str(v.badTable));
    s.ftp = ftp;
    // Above INT32_MIN, so that the backward step below stays defined.
    s.ndx = std::max(trunc_int(*initndx), -INT32_MAX);
    s.done = 0;
    // Sets when the first event falls, in units. seqtime2 waits for the entry at the index itself;
    // seqtime waits for the one before it, or not at all from index 0 or below.
    if (v.second)
        s.elapsed = entry(s, s.ndx);
    else
        s.elapsed = s.ndx >= 1 ? entry(s, static_cast<int64_t>(s.ndx) - 1) : 0.0;
    s.start = now(q);
    int32_t start = trunc_int(*kstart), end = trunc_int(*kloop);
    if (end > 0) {
        // seqtime2 has already used entry ndx for elapsed, so it moves one further. With end 4,
        // its initial index 3 becomes 4 % 4 = 0 and is then replaced by start.
        s.ndx = static_cast<int32_t>(((v.second ? static_cast<int64_t>(s.ndx) + 1 : s.ndx)) % end);
        if (s.ndx == 0)
            s.ndx = start;
    } else if (end < 0) {
        s.ndx--;
        // The floor here is start, whereas the performance step below only lifts the index back to
        // 0 or above.
        if (!back_into(s.ndx, start, start, end))
            return never_ends(q, true, start, end);
    }
    s.unitInUse = *unit;
    s.firstFlag = 1;
    return 0;
}

int seqtim(QUAREL *q, const Variant &v, SeqState &s, MYFLT *out, MYFLT *unit, MYFLT *kstart,
           MYFLT *kloop, MYFLT *kfn)
{
    if (s.done) {
        *out = 0;
        return 0;
    }
    int32_t start = trunc_int(*kstart), end = trunc_int(*kloop);
    // Only a changed table number causes a lookup. Index and elapsed time carry over, so the new
    // table is entered at the same position.
    if (trunc_int(*kfn) != s.pfn) {
        FunctionTable *ftp = quarelFTFindP(q, kfn);
        if (!ftp)
            return perf_error(q, "%s", Str(v.badTable));
        s.ftp = ftp;
        s.pfn = trunc_int(*kfn);
    }
    double t = now(q);
    if (s.unitInUse != *unit) {
        // Moves start so that a new unit leaves the pending event at its old time. With elapsed 2,
        // start 10 and unit going from 1 to 0.5, start becomes 11 and the event stays at 12.
        double oldEvent = s.elapsed * s.unitInUse + (s.start - t);
        double newEvent = s.elapsed * *unit + (s.start - t);
        s.start += oldEvent - newEvent;
        s.unitInUse = *unit;
    }
    if (t > s.elapsed * *unit + s.start) {
        // Read before the index moves, because both the output and the next due time need this
        // entry.
        MYFLT value = entry(s, s.ndx);
        // seqtime2 keeps the flag through an event, so its first later call with nothing due still
        // outputs an entry.
        if (!v.second)
            s.firstFlag = 0;
        s.elapsed += value;
        if (end > 0) {
            s.ndx = static_cast<int32_t>((static_cast<int64_t>(s.ndx) + 1) % end);
            // Index 0 marks the wrap. With start 1 and end 4 the index runs 1, 2, 3, 1. Equal
            // start and end mean a single pass, after which done silences the opcode.
            if (s.ndx == 0) {
                if (start == end) {
                    s.done = 1;
                    return 0;
                }
                s.ndx = start;
            }
        } else if (end < 0) {
            s.ndx--;
            if (s.ndx < 0) {
                if (start == end) {
                    s.done = 1;
                    return 0;
                }
                // Checked again at each wrap because start and end can change during performance.
                // On failure done is set first, so the error is raised once and later calls output
                // 0.
                if (!back_into(s.ndx, 0, start, end)) {
                    s.done = 1;
                    return never_ends(q, false, start, end);
                }
            }
        }
        *out = s.unitInUse * value;
    } else if (s.firstFlag) {
        *out = entry(s, s.ndx);
        s.firstFlag = 0;
    } else {
        *out = 0;
    }
    return 0;
}

int seqtime_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Seqtime *>(data);
    return seqtim_set(q, kFirst, p->s, p->unit, p->kstart, p->kloop, p->initndx, p->kfn);
}

int seqtime(QUAREL *q, void *data)
{
    auto *p = static_cast<Seqtime *>(data);
    return seqtim(q, kFirst, p->s, p->out, p->unit, p->kstart, p->kloop, p->kfn);
}

int seqtime2_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Seqtime2 *>(data);
    return seqtim_set(q, kSecond, p->s, p->unit, p->kstart, p->kloop, p->initndx, p->kfn);
}

int seqtime2(QUAREL *q, void *data)
{
    auto *p = static_cast<Seqtime2 *>(data);
    // Moves only the index; elapsed and start stay, so the next event keeps its due time but reads
    // its entry from the new place. A trigger held nonzero resets the index on every call.
    if (*p->trigin != 0)
        p->s.ndx = std::max(trunc_int(*p->initndx), -INT32_MAX);
    return seqtim(q, kSecond, p->s, p->out, p->unit, p->kstart, p->kloop, p->kfn);
}

// ---- the module's table ----

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

const OpcodeEntry seqtime_rows[] = {
    row("seqtime", sizeof(Seqtime), kInitControl | kTableRead, "k", "kkkkk", seqtime_set,
        seqtime, nullptr),
    row("seqtime2", sizeof(Seqtime2), kInitControl | kTableRead, "k", "kkkkkk", seqtime2_set,
        seqtime2, nullptr),
};
static_assert(sizeof seqtime_rows / sizeof seqtime_rows[0] == 2);

}  // namespace

extern "C" int seqtime_init_(QUAREL *q)
{
    return quarel::append_rows(q, seqtime_rows);
}
