// Table morphing: a value read from the mix of two mixes of neighbouring
// tables in a list.
#include "opcodes/common/support.h"
#include "opcodes/control/ctl_math.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>

using quarel::init_error;

namespace {

// Reads one element from a list of equally long tables, blending neighbouring tables at two list
// positions and then blending those two results by a weight. tabmorph_set resolves the tables at
// init and keeps their data pointers, the shared length and the count; the perform functions work
// from that state and need it set first. Positions pass through split, and pair_value or mix_at
// turns the result into a value. The variants differ in how the index is scaled, whether elements
// are interpolated and how the weight is limited.
constexpr int kMaxArgs = 1999;

struct Tabmorph {
    OpcodeInstanceHeader h;
    MYFLT *out, *xindex, *xinterpoint, *xtabndx1, *xtabndx2;
    // Holds the list as passed, one pointer to a table number per entry; tabmorph_set turns these
    // into the data pointers in table.
    MYFLT *argums[kMaxArgs];
    MYFLT *table[kMaxArgs + 1];  // the list, then its first table again
    int32_t length;
    int32_t numOfTabs;
};

int tabmorph_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Tabmorph *>(data);
    // Four inputs come before the list, so a call with 7 inputs has 3 tables. Entries past
    // kMaxArgs are ignored.
    int n = quarelGetInputArgCnt(data) - 4;
    if (n > kMaxArgs)
        n = kMaxArgs;
    if (n < 1)
        return init_error(q, "%s", Str("tabmorph: no tables listed"));
    int32_t length = 0;
    for (int j = 0; j < n; j++) {
        FunctionTable *ftp = quarelFTnp2Find(q, p->argums[j]);
        if (!ftp)
            return init_error(q, "%s", Str("tabmorph: invalid table number"));
        // Length 0 means no table has been seen yet: the first one sets the length and the later
        // ones must match it.
        if (length && ftp->flen != length)
            return init_error(q, "%s", Str("tabmorph: all tables must have the same length!"));
        length = ftp->flen;
        p->table[j] = ftp->data;
    }
    // Lets pair_value read whole + 1 from the last position: with 3 tables, position 2.5 mixes
    // table 2 with table 0.
    p->table[n] = p->table[0];
    p->length = length;
    p->numOfTabs = n;
    return 0;
}

// Whole part and fraction of a position; a negative one counts back from
// the end of its cycle instead of reaching before its start.
struct Split {
    int32_t whole;
    MYFLT frac;
};

// Needs a positive cycle. With cycle 3, -0.25 floors to -1, wraps to 2 and keeps the fraction
// 0.75. NaN and infinities give position 0.
inline Split split(MYFLT x, int32_t cycle)
{
    double d = x;
    if (!std::isfinite(d))
        return {0, 0};
    double w = std::floor(d);
    // Wrapping in double before the cast lets positions beyond int32_t still land inside the
    // cycle.
    double m = std::fmod(w, static_cast<double>(cycle));
    if (m < 0)
        m += cycle;
    return {static_cast<int32_t>(m), static_cast<MYFLT>(d - w)};
}

// The pair value of a table position at element e.
inline MYFLT pair_value(const Tabmorph *p, Split pos, int32_t e)
{
    const MYFLT *a = p->table[pos.whole], *b = p->table[pos.whole + 1];
    return (1 - pos.frac) * a[e] + pos.frac * b[e];
}

inline MYFLT mix_at(const Tabmorph *p, Split pos, Split ix)
{
    // For the last element, whole + 1 is index length, so the table data must have a guard point
    // there.
    MYFLT a = pair_value(p, pos, ix.whole), b = pair_value(p, pos, ix.whole + 1);
    return a + (b - a) * ix.frac;
}

// Truncation goes toward zero, so the sign is kept: 1.25 gives 0.25, -0.25 stays, and 1 gives 0,
// which selects the first mix alone.
inline MYFLT weight_frac(MYFLT w)
{
    return std::isfinite(w) ? w - std::trunc(w) : 0.0f;
}

int tabmorph(QUAREL *, void *data)
{
    auto *p = static_cast<Tabmorph *>(data);
    // The fraction is dropped, so this variant steps between elements.
    int32_t e = split(*p->xindex, p->length).whole;
    MYFLT first = pair_value(p, split(*p->xtabndx1, p->numOfTabs), e);
    MYFLT second = pair_value(p, split(*p->xtabndx2, p->numOfTabs), e);
    MYFLT w = *p->xinterpoint;
    w = w < 0 ? 0.0f : (w > 1 ? 1.0f : w);
    // NaN fails both comparisons above and comes through unchanged, so it is caught here.
    if (!(w == w))
        w = 0;
    *p->out = (1 - w) * first + w * second;
    return 0;
}

int tabmorphi(QUAREL *, void *data)
{
    auto *p = static_cast<Tabmorph *>(data);
    Split ix = split(*p->xindex, p->length);
    MYFLT first = mix_at(p, split(*p->xtabndx1, p->numOfTabs), ix);
    MYFLT second = mix_at(p, split(*p->xtabndx2, p->numOfTabs), ix);
    MYFLT w = weight_frac(*p->xinterpoint);
    *p->out = (1 - w) * first + w * second;
    return 0;
}

int tabmorpha(QUAREL *q, void *data)
{
    auto *p = static_cast<Tabmorph *>(data);
    MYFLT len = static_cast<MYFLT>(p->length);
    for (int n = 0; n < q->ksmps; n++) {
        // The index is a fraction of the table, unlike the element index of tabmorph and
        // tabmorphi: 0.5 with length 8 reads element 4.
        Split ix = split(p->xindex[n] * len, p->length);
        MYFLT first = mix_at(p, split(p->xtabndx1[n], p->numOfTabs), ix);
        MYFLT second = mix_at(p, split(p->xtabndx2[n], p->numOfTabs), ix);
        MYFLT w = p->xinterpoint[n] = weight_frac(p->xinterpoint[n]);
        p->out[n] = (1 - w) * first + w * second;
    }
    return 0;
}

int tabmorphak(QUAREL *q, void *data)
{
    auto *p = static_cast<Tabmorph *>(data);
    MYFLT len = static_cast<MYFLT>(p->length);
    // These inputs hold one value per block, so they are split once, outside the loop.
    Split t1 = split(*p->xtabndx1, p->numOfTabs), t2 = split(*p->xtabndx2, p->numOfTabs);
    MYFLT w = weight_frac(*p->xinterpoint);
    for (int n = 0; n < q->ksmps; n++) {
        Split ix = split(p->xindex[n] * len, p->length);
        p->out[n] = (1 - w) * mix_at(p, t1, ix) + w * mix_at(p, t2, ix);
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

}  // namespace

extern "C" {

// Exported under this spelling.
extern const OpcodeEntry tabmoroph_localops[];
// The rows share one struct and one init function; each fills either the control or the audio
// slot.
const OpcodeEntry tabmoroph_localops[] = {
    row("tabmorph", sizeof(Tabmorph), kInitControl | kTableRead, "k", "kkkkm", tabmorph_set,
        tabmorph, nullptr),
    row("tabmorphi", sizeof(Tabmorph), kInitControl | kTableRead, "k", "kkkkm", tabmorph_set,
        tabmorphi, nullptr),
    row("tabmorpha", sizeof(Tabmorph), kInitAudio | kTableRead, "a", "aaaam", tabmorph_set,
        nullptr, tabmorpha),
    row("tabmorphak", sizeof(Tabmorph), kInitAudio | kTableRead, "a", "akkkm", tabmorph_set,
        nullptr, tabmorphak),
};
static_assert(sizeof tabmoroph_localops / sizeof tabmoroph_localops[0] == 4);

int tabmorph_init_(QUAREL *q)
{
    return quarel::append_rows(q, tabmoroph_localops);
}

}  // extern "C"
