// Snapshot interpolation: parameter sets placed on a grid of one, two or
// three dimensions and mixed at a position, and a phase through a chain of
// tables.
#include "opcodes/common/support.h"
#include "opcodes/control/ctl_math.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;
using quarel::trunc_int;

namespace {

// Mixes stored parameter sets into an output table, by grid position in the hvs opcodes and by
// phase in vphaseseg. The three hvs init functions pass their arguments to hvs_set, which checks
// the sizes and leaves data pointers and dimensions in HvsTables; hvs_perform then finds the
// surrounding grid points, follows each to a snapshot and blends those. vphaseseg_set turns its
// argument list into breakpoints with cumulative positions, and vphaseseg blends the two tables
// around the phase. The control-rate functions rely on what init stored, so init has to run first.
constexpr int kMaxArgs = 1999;

// The tables of an hvs opcode and what the grid needs of them.
struct HvsTables {
    // confTable is set only when confFlag is 1, so the flag must be tested before it is read.
    MYFLT *outTable, *posTable, *snapTable, *confTable;
    int32_t confFlag;
    int32_t params;
    int32_t points[3];  // along x, y, z; 1 for an axis the opcode lacks
    // Kept for the control-rate test, because the positions table is read anew on each call and
    // may name any snapshot.
    int32_t snapLength;
};

struct Hvs1 {
    OpcodeInstanceHeader h;
    MYFLT *kx, *inumParms, *inumPointsX, *iOutTab, *iPositionsTab, *iSnapTab, *iConfigTab;
    HvsTables t;
};

struct Hvs2 {
    OpcodeInstanceHeader h;
    MYFLT *kx, *ky, *inumParms, *inumPointsX, *inumPointsY, *iOutTab, *iPositionsTab, *iSnapTab,
        *iConfigTab;
    HvsTables t;
};

struct Hvs3 {
    OpcodeInstanceHeader h;
    MYFLT *kx, *ky, *kz, *inumParms, *inumPointsX, *inumPointsY, *inumPointsZ, *iOutTab,
        *iPositionsTab, *iSnapTab, *iConfigTab;
    HvsTables t;
};

// Looks the tables up and checks that the grid and its parameters fit in
// them, so that the period's reads need no test besides the snapshots.
int hvs_set(QUAREL *q, HvsTables &t, int dims, MYFLT *params, MYFLT *const *points,
            MYFLT *outTab, MYFLT *posTab, MYFLT *snapTab, MYFLT *confTab, const char *tooFew)
{
    FunctionTable *out = quarelFTnp2Find(q, outTab);
    FunctionTable *pos = quarelFTnp2Find(q, posTab);
    FunctionTable *snap = quarelFTnp2Find(q, snapTab);
    if (!out || !pos || !snap)
        return quarel::lookup_failed(q);
    t.outTable = out->data;
    t.posTable = pos->data;
    t.snapTable = snap->data;
    t.snapLength = snap->flen;
    // points holds just dims pointers, so the missing axes must not be read; setting them to 1
    // keeps the products below correct.
    for (int d = 0; d < 3; d++)
        t.points[d] = d < dims ? trunc_int(*points[d]) : 1;
    if (t.points[0] < 2 || (dims > 1 && t.points[1] < 2))
        return init_error(q, "%s", Str(tooFew));
    if (t.points[2] < 1)
        return init_error(q, Str("hvs3: %d points along z"), t.points[2]);
    t.params = trunc_int(*params);
    if (t.params < 0 || t.params > out->flen)
        return init_error(q, Str("hvs: %d parameters do not fit the output table of %d"),
                          t.params, out->flen);
    // Multiplied as double since three int32_t counts can overflow an integer product: 2000 along
    // each axis is already 8e9.
    double grid = static_cast<double>(t.points[0]) * t.points[1] * t.points[2];
    if (grid > pos->flen)
        return init_error(q, Str("hvs: %.0f grid points do not fit the positions table of %d"),
                          grid, pos->flen);
    // Cleared first, so that a repeated init without a configuration table does not go on using
    // the earlier one.
    t.confFlag = 0;
    if (*confTab != 0) {
        FunctionTable *conf = quarelFTnp2Find(q, confTab);
        if (!conf)
            return quarel::lookup_failed(q);
        if (conf->flen < t.params)
            return init_error(q, Str("hvs: the configuration table has fewer than %d entries"),
                              t.params);
        t.confTable = conf->data;
        t.confFlag = 1;
    }
    return 0;
}

// One axis: the grid line below the position, the one above it (the same
// on the last line) and the weight of the upper one. Positions are held
// within 0 to 1.
struct Axis {
    int32_t i0, i1;
    MYFLT f;
};

inline Axis axis(MYFLT x, int32_t points)
{
    // Written as a negated test so that NaN also becomes 0 before the cast to integer.
    if (!(x >= 0))
        x = 0;
    if (x > 1)
        x = 1;
    MYFLT a = x * static_cast<MYFLT>(points - 1);
    int32_t i = static_cast<int32_t>(a);
    if (i > points - 1)
        i = points - 1;
    return {i, std::min(i + 1, points - 1), a - static_cast<MYFLT>(i)};
}

// The snapshot a grid point names, as an offset into the snapshots table,
// or -1 when its parameters lie outside it.
inline int64_t snapshot(const HvsTables &t, int64_t point)
{
    // With 8 parameters, a position entry of 3 gives offset 24. The product is formed in 64 bits
    // so that a large entry cannot overflow, and a negative one is turned away by the test below.
    int64_t s = static_cast<int64_t>(t.params) * trunc_int(t.posTable[point]);
    return s < 0 || s + t.params > static_cast<int64_t>(t.snapLength) + 1 ? -1 : s;
}

int outside(QUAREL *q, const HvsTables &t)
{
    return perf_error(q, Str("hvs: a snapshot lies outside the snapshots table of %d"),
                      t.snapLength);
}

int hvs_perform(QUAREL *q, const HvsTables &t, int dims, MYFLT x, MYFLT y, MYFLT z)
{
    Axis ax = axis(x, t.points[0]);
    Axis ay = dims > 1 ? axis(y, t.points[1]) : Axis{0, 0, 0};
    Axis az = dims > 2 ? axis(z, t.points[2]) : Axis{0, 0, 0};
    int64_t nx = t.points[0], nxy = nx * t.points[1];
    int64_t c[8];
    // The bits of k choose the upper line on x, y and z, so k = 5 is upper x, lower y, upper z.
    // Missing axes have both lines at 0 and repeat the same points. All corners are resolved
    // before anything is written, so an error leaves the output table unchanged.
    for (int k = 0; k < 8; k++) {
        int64_t point = ((k & 1) ? ax.i1 : ax.i0) + ((k & 2) ? ay.i1 : ay.i0) * nx +
                        ((k & 4) ? az.i1 : az.i0) * nxy;
        c[k] = snapshot(t, point);
        if (c[k] < 0)
            return outside(q, t);
    }
    const MYFLT *s = t.snapTable;
    for (int32_t j = 0; j < t.params; j++) {
        // A nonzero configuration entry excludes that parameter from the mix, and its output entry
        // keeps whatever it held.
        if (t.confFlag && trunc_int(t.confTable[j]) != 0)
            continue;
        MYFLT v;
        if (dims == 1) {
            v = (1 - ax.f) * s[c[0] + j] + ax.f * s[c[1] + j];
        } else {
            // Each layer is one z plane, blended along x and then y; the two planes are blended
            // last. With x weight 0.25 and y weight 0.5, the lower corner counts for 0.75 x 0.5 =
            // 0.375.
            MYFLT layer[2];
            for (int l = 0; l < (dims > 2 ? 2 : 1); l++) {
                // Bit 2 of the corner index is z, so the upper plane's four corners start at c[4].
                const int64_t *cc = c + 4 * l;
                MYFLT lo = (1 - ax.f) * s[cc[0] + j] + ax.f * s[cc[1] + j];
                MYFLT hi = (1 - ax.f) * s[cc[2] + j] + ax.f * s[cc[3] + j];
                layer[l] = (1 - ay.f) * lo + ay.f * hi;
            }
            v = dims > 2 ? (1 - az.f) * layer[0] + az.f * layer[1] : layer[0];
        }
        t.outTable[j] = v;
    }
    return 0;
}

int hvs1_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Hvs1 *>(data);
    // Must hold as many entries as the dims argument passed below, since hvs_set reads that many.
    MYFLT *points[] = {p->inumPointsX};
    return hvs_set(q, p->t, 1, p->inumParms, points, p->iOutTab, p->iPositionsTab, p->iSnapTab,
                   p->iConfigTab, "hvs1: a line segment must be delimited by 2 points at least");
}

int hvs2_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Hvs2 *>(data);
    MYFLT *points[] = {p->inumPointsX, p->inumPointsY};
    return hvs_set(q, p->t, 2, p->inumParms, points, p->iOutTab, p->iPositionsTab, p->iSnapTab,
                   p->iConfigTab, "hvs2: a square area must be delimited by 2 lines at least");
}

int hvs3_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Hvs3 *>(data);
    MYFLT *points[] = {p->inumPointsX, p->inumPointsY, p->inumPointsZ};
    return hvs_set(q, p->t, 3, p->inumParms, points, p->iOutTab, p->iPositionsTab, p->iSnapTab,
                   p->iConfigTab, "hvs3: a square area must be delimited by 2 lines at least");
}

int hvs1(QUAREL *q, void *data)
{
    auto *p = static_cast<Hvs1 *>(data);
    return hvs_perform(q, p->t, 1, *p->kx, 0, 0);
}

int hvs2(QUAREL *q, void *data)
{
    auto *p = static_cast<Hvs2 *>(data);
    return hvs_perform(q, p->t, 2, *p->kx, *p->ky, 0);
}

int hvs3(QUAREL *q, void *data)
{
    auto *p = static_cast<Hvs3 *>(data);
    return hvs_perform(q, p->t, 3, *p->kx, *p->ky, *p->kz);
}

// ---- vphaseseg ----

struct Breakpoint {
    // The blend runs from this table to the start table of the next breakpoint, which is why the
    // list needs a closing breakpoint for the last table.
    FunctionTable *start;
    FunctionTable *end;
    // Holds the segment's distance while the list is being built, and afterwards the phase from 0
    // to 1 at which the segment begins.
    double pos;
};

struct Vphaseseg {
    OpcodeInstanceHeader h;
    MYFLT *kphase, *ioutfunc, *initLen;
    // Tables sit at even indexes and distances at odd ones: table, distance, table, distance,
    // table.
    MYFLT *argums[kMaxArgs];
    Breakpoint *bkpts;
    MYFLT *outfunc;
    int32_t elements;
    int32_t nsegs;
    AuxChunk auxch;
};

int vphaseseg_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vphaseseg *>(data);
    // The three fixed arguments are not part of the list. Five remaining arguments make two
    // segments; four make one, and the trailing distance is ignored.
    int n = quarelGetInputArgCnt(data) - 3;
    if (n > kMaxArgs)
        n = kMaxArgs;
    // The first table, then pairs of distance and table; a distance
    // without its table ends nothing.
    int32_t nsegs = n > 0 ? (n - 1) / 2 : 0;
    if (nsegs < 1)
        return init_error(q, "%s", Str("vphaseseg: the list needs two tables and a distance"));
    size_t need = static_cast<size_t>(nsegs + 1) * sizeof(Breakpoint);
    if (!p->auxch.auxp || p->auxch.size < need)
        quarelAuxAlloc(q, need, &p->auxch);
    auto *b = static_cast<Breakpoint *>(p->auxch.auxp);
    std::memset(b, 0, need);
    p->bkpts = nullptr;  // until the whole list is checked
    FunctionTable *first = quarelFTnp2Find(q, p->argums[0]);
    if (!first)
        return init_error(q, "%s", Str("vphaseseg: the first function is invalid or missing"));
    FunctionTable *out = quarelFTnp2Find(q, p->ioutfunc);
    if (!out)
        return quarel::lookup_failed(q);
    int32_t elements = trunc_int(*p->initLen);
    // Each table is checked against the element count here and in the loop below, because the
    // control-rate loop indexes them without a test.
    if (elements < 0 || out->flen < elements || first->flen < elements)
        return init_error(q, "%s", Str("vphaseseg: invalid num. of elements"));
    p->outfunc = out->data;
    p->elements = elements;
    std::memset(out->data, 0, static_cast<size_t>(elements) * sizeof(MYFLT));
    double sum = 0;
    FunctionTable *prev = first;
    for (int32_t k = 0; k < nsegs; k++) {
        MYFLT d = *p->argums[2 * k + 1];
        FunctionTable *next = quarelFTnp2Find(q, p->argums[2 * k + 2]);
        if (!next)
            return init_error(q, "%s", Str("vphaseseg: function invalid or missing"));
        if (next->flen < elements)
            return init_error(q, "%s", Str("vphaseseg: invalid num. of elements"));
        // Every segment needs a length: a list cut short would leave
        // breakpoints without tables.
        if (!(d > 0))
            return init_error(q, Str("vphaseseg: distance %d is not positive"), k + 1);
        // The raw distance is parked in pos until the sum is known.
        b[k] = {prev, next, d};
        sum += d;
        prev = next;
    }
    b[nsegs] = {prev, prev, 0};
    // Goes downward so that each distance is read before its slot is overwritten. Distances 1 and
    // 3 become 0, 0.25, 0.75 here and 0, 0.25, 1 after the running sum.
    for (int32_t k = nsegs; k > 0; k--)
        b[k].pos = b[k - 1].pos / sum;
    b[0].pos = 0;
    for (int32_t k = 1; k <= nsegs; k++)
        b[k].pos += b[k - 1].pos;
    p->nsegs = nsegs;
    // Set last, so a non-null pointer means that the whole list passed its checks.
    p->bkpts = b;
    return 0;
}

int vphaseseg(QUAREL *q, void *data)
{
    auto *p = static_cast<Vphaseseg *>(data);
    if (!p->bkpts)
        return perf_error(q, "%s", Str("vphaseseg: not initialised"));
    double ph = *p->kphase;
    // Phases from 1 up wrap to their fraction, so 1.25 acts as 0.25 and exactly 1 as 0.
    if (ph >= 1)
        ph -= std::floor(ph);
    // Negative phases are held at 0 rather than wrapped. NaN ends up here as well, including the
    // one an infinite phase leaves after the subtraction above.
    if (!(ph >= 0))
        ph = 0;
    const Breakpoint *b = p->bkpts;
    int32_t k = 0;
    // Stops at the last segment at the latest, so b[k + 1] exists even if rounding leaves the
    // final position slightly below 1.
    while (k < p->nsegs - 1 && !(ph < b[k + 1].pos))
        k++;
    const MYFLT *start = b[k].start->data, *end = b[k + 1].start->data;
    // Fraction of the way through the segment: with positions 0, 0.25 and 1, phase 0.5 falls in
    // segment 1 at 0.25 / 0.75, about 0.33.
    MYFLT t = static_cast<MYFLT>((ph - b[k].pos) / (b[k + 1].pos - b[k].pos));
    for (int32_t e = 0; e < p->elements; e++)
        p->outfunc[e] = start[e] + (end[e] - start[e]) * t;
    return 0;
}

// ---- the module's table ----

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;
constexpr unsigned kTables = kTableRead | kTableWrite;

}  // namespace

extern "C" {

// Exported: the table is the module's interface.
extern const OpcodeEntry hvs_localops[];
// A const array at namespace scope has internal linkage by default; the extern declaration above
// is what makes it visible to other modules.
const OpcodeEntry hvs_localops[] = {
    row("hvs1", sizeof(Hvs1), kInitControl | kTables, "", "kiiiiio", hvs1_set, hvs1, nullptr),
    row("hvs2", sizeof(Hvs2), kInitControl | kTables, "", "kkiiiiiio", hvs2_set, hvs2, nullptr),
    row("hvs3", sizeof(Hvs3), kInitControl | kTables, "", "kkkiiiiiiio", hvs3_set, hvs3,
        nullptr),
    row("vphaseseg", sizeof(Vphaseseg), kInitControl | kTables, "", "kiim", vphaseseg_set,
        vphaseseg, nullptr),
};
static_assert(sizeof hvs_localops / sizeof hvs_localops[0] == 4);

int hvs_init_(QUAREL *q)
{
    return quarel::append_rows(q, hvs_localops);
}

}  // extern "C"
