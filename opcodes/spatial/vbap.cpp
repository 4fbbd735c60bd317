// Vector-base amplitude panners: static sources (vbap, vbapg, vbap4, vbap8,
// vbap16, vbapz) and sources moving along a path (vbapmove and its
// family), over a layout set up by vbaplsinit.
#include "opcodes/spatial/vbap.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdio>

namespace {

using quarel::init_error;
using quarel::vbap::load_sets;
using quarel::vbap::truncate;
using quarel::vbap::update_gains;

constexpr int kMax = kVbapMaxSpeakers;
// Values a moving panner's path list may hold.
constexpr int kMaxFields = 1999;
// The last argument update() hands to update_gains, which weighs the part of the spread above 70.
// Fixed panners pass this value and moving ones pass kMovingDiffuse, so the same spread acts twice
// as strongly on a fixed source.
constexpr float kStaticDiffuse = 20.0f;
constexpr float kMovingDiffuse = 10.0f;

constexpr const char *kNotConfigured = "vbap system NOT configured. \nMissing vbaplsinit opcode in orchestra?";
constexpr const char *kNotConfigured8 =
    "vbap system NOT configured.            \nMissing vbaplsinit opcode in orchestra?";
constexpr const char *kNotConfiguredMove8 = "vbap system NOT configured.\nMissing vbaplsinit opcode in orchestra?";

// Gains of one panner: they glide from `beg` to `end` over a period; `upd`
// is the latest update.
struct Gains {
    int n;
    // These point either into the inline arrays below or into aux, so a Gains must not be copied
    // bytewise: the copy would still point at the old object's arrays.
    MYFLT *beg, *end, *upd;
    MYFLT begA[kMax], endA[kMax], updA[kMax];
    AuxChunk aux;  // the three arrays when n is a channel count
    VbapGainState g;
    // Only limits the warning for a constant elevation, which cannot be reset to 0 and would
    // otherwise warn at every control pass.
    bool warnedElevation;
};

// For panners with at most kMax outputs; n is not checked here, so callers pass output_count() or
// a fixed N. The pointers must be set before any gain is computed.
void use_inline(Gains &c, int n)
{
    c.n = n;
    c.beg = c.begA;
    c.end = c.endA;
    c.upd = c.updA;
}

// One block holds the three arrays end to end: with n = 70, beg starts at 0, end at 70 and upd at
// 140. Used where the channel count is an argument and may exceed kMax.
void use_aux(QUAREL *q, Gains &c, int n)
{
    c.n = n;
    quarelAuxAlloc(q, 3 * static_cast<size_t>(n) * sizeof(MYFLT), &c.aux);
    auto *b = static_cast<MYFLT *>(c.aux.auxp);
    c.beg = b;
    c.end = b + n;
    c.upd = b + 2 * n;
}

// Layout 0 gives the name "vbap_ls_table_0". The longest int from truncate() needs 26 bytes with
// the terminator, so 32 are enough. Callers treat a null result as a layout that was not set up.
const MYFLT *find_table(QUAREL *q, int layout)
{
    char name[32];
    std::snprintf(name, sizeof name, "vbap_ls_table_%d", layout);
    return static_cast<const MYFLT *>(quarelQueryGlobalVariable(q, name));
}

void update(Gains &c, float azi, float spread, float diffuse)
{
    // Channels past the last loudspeaker a layout can have stay silent.
    update_gains(c.g, azi, spread, c.n, diffuse, c.upd);
    // Runs only for zak panners wider than kMax; with n = 70 it clears gains 64 to 69, which
    // update_gains does not compute.
    for (int i = kMax; i < c.n; i++)
        c.upd[i] = 0.0f;
}

// Puts the first gains in beg and end as well, so the first period starts at the right level
// instead of gliding up from whatever the arrays held.
void start_gains(Gains &c)
{
    for (int i = 0; i < c.n; i++)
        c.beg[i] = c.end[i] = c.upd[i];
}

// Call once per period, after the control pass has filled upd and before rendering. The old end
// must be saved in beg before it is overwritten; that keeps the gain continuous across the period
// boundary.
void next_period(Gains &c)
{
    for (int i = 0; i < c.n; i++) {
        c.beg[i] = c.end[i];
        c.end[i] = c.upd[i];
    }
}

// One output of a period: its gain moves linearly from b to e.
void render(const MYFLT *in, MYFLT *out, float b, float e, int n, float onedksmps)
{
    // A silent channel is still written, because the output buffer may hold samples from earlier.
    if (b == 0.0f && e == 0.0f) {
        for (int i = 0; i < n; i++)
            out[i] = 0.0f;
    } else if (b == e) {
        for (int i = 0; i < n; i++)
            out[i] = in[i] * b;
    } else {
        // Using i + 1 makes the last sample land on e, and the next period goes on from there.
        // With n = 4, b = 0 and e = 1 the gains are 0.25, 0.5, 0.75 and 1.
        const float step = (e - b) * onedksmps;
        for (int i = 0; i < n; i++)
            out[i] = in[i] * (b + static_cast<float>(i + 1) * step);
    }
}

void render_outputs(QUAREL *q, Gains &c, const MYFLT *in, MYFLT *const *out)
{
    for (int j = 0; j < c.n; j++)
        render(in, out[j], c.beg[j], c.end[j], q->ksmps, q->ksmpsReciprocal);
}

// The zak channels lie one after another, q->ksmps samples apart. The index is widened before the
// multiplication so that the offset is not computed in int. Samples are overwritten, not mixed
// into what the channel held.
void render_zak(QUAREL *q, Gains &c, const MYFLT *in, MYFLT *first)
{
    for (int j = 0; j < c.n; j++)
        render(in, first + static_cast<ptrdiff_t>(j) * q->ksmps, c.beg[j], c.end[j], q->ksmps,
               q->ksmpsReciprocal);
}

// First zak audio channel of `count` channels from `index`, or null after
// an init error.
MYFLT *zak_channels(QUAREL *q, MYFLT index, int count, int *result)
{
    if (!q->zaStart) {
        *result = init_error(q, "%s", Str("No za space: zakinit has not been called yet."));
        return nullptr;
    }
    // Truncation is toward zero, so an index of -0.5 counts as channel 0 and passes the test
    // below.
    const int first = truncate(index);
    if (first < 0) {
        *result = init_error(q, "%s", Str("outz index < 0. No output."));
        return nullptr;
    }
    // Every channel written must lie in the space, the last one included.
    if (first > q->zaLast || static_cast<int64_t>(first) + count - 1 > q->zaLast) {
        *result = init_error(q, "%s", Str("outz index > isizea. No output"));
        return nullptr;
    }
    // The check above also bounds count: with zaLast = 7, first = 6 and count = 3 the last channel
    // would be 8, so the call fails. The sum is made in 64 bits because count may be close to the
    // int limit.
    return q->zaStart + static_cast<ptrdiff_t>(first) * q->ksmps;
}

// ---- static sources ----

struct StaticInputs {
    // Pointers to the arguments rather than their values, since an elevation or spread out of
    // range is corrected in the caller's variable too.
    MYFLT *azi, *ele, *spread;
};

// Literals share the orchestra's constant pool: a value written back there
// would change every use of that literal, so constants keep their value.
bool is_constant(QUAREL *q, const MYFLT *arg)
{
    // Decides by address: an argument inside the pool's range is a literal. Without a pool,
    // arguments count as variables.
    return q->constantPool && arg >= q->constantPool && arg < q->constantPool + q->poolConstantCount;
}

void write_back(QUAREL *q, MYFLT *arg, MYFLT v)
{
    if (!is_constant(q, arg))
        *arg = v;
}

// The elevation a 2-D layout can use: 0, with a warning whenever the
// argument holds another value (once for a constant).
float plane_elevation(QUAREL *q, Gains &c, MYFLT *ele)
{
    if (c.g.dim != 2 || !(std::fabs(*ele) > 0.0f))
        return *ele;
    // A variable is reset to 0 below, so it warns again only when the orchestra gives it a new
    // non-zero value. A literal keeps its value and relies on the flag to stay quiet.
    if (!is_constant(q, ele) || !c.warnedElevation)
        quarelWarning(q, "%s", Str("Warning: truncating elevation to 2-D plane\n"));
    c.warnedElevation = true;
    write_back(q, ele, 0.0f);
    return 0.0f;
}

float clamp_spread(QUAREL *q, MYFLT *spread)
{
    float v = *spread;
    if (v < 0.0f)
        v = 0.0f;
    if (v > 100.0f)
        v = 100.0f;
    // Written back only when the limits changed the value, so a spread of 130 becomes 100 in the
    // variable, while one of 40 is left untouched.
    if (v != *spread)
        write_back(q, spread, v);
    return v;
}

// Computes the gains for the present arguments into c.upd and leaves beg and end alone; the caller
// decides whether they glide or go out directly. It needs the sets and spread_base that
// static_init prepares.
void static_control(QUAREL *q, Gains &c, const StaticInputs &in)
{
    const float ele = plane_elevation(q, c, in.ele);
    const float spread = clamp_spread(q, in.spread);
    c.g.ang_dir = {*in.azi, ele, 1.0f};
    // Both forms of the direction must be current before update(), because update_gains reads
    // ang_dir and cart_dir.
    angle_to_cart(c.g.ang_dir.azi, c.g.ang_dir.ele, 1.0f, &c.g.cart_dir);
    update(c, *in.azi, spread, kStaticDiffuse);
}

// Expects c.n and the gain pointers to be set already. `missing` is reported when no table exists
// for the layout, `empty` when the table has no sets. A non-zero result goes back to the host
// unchanged.
int static_init(QUAREL *q, Gains &c, const StaticInputs &in, int layout, const char *missing,
                const char *empty)
{
    const MYFLT *table = find_table(q, layout);
    if (!table)
        return init_error(q, "%s", missing);
    if (int r = load_sets(q, c.g, table, empty, *in.azi, *in.ele))
        return r;
    c.warnedElevation = false;
    // Has to follow load_sets, since the test for a plane reads c.g.dim.
    const float ele = plane_elevation(q, c, in.ele);
    c.g.ang_dir = {*in.azi, ele, 1.0f};
    angle_to_cart(*in.azi, ele, 1.0f, &c.g.cart_dir);
    // A starting direction for the spread, derived from the source direction: (1, 0, 0) gives (0,
    // 0, -1). It must exist before the first gain computation, which may carry it onward.
    c.g.spread_base = {c.g.cart_dir.y, c.g.cart_dir.z, -c.g.cart_dir.x};
    // One full control pass fills upd with the opening gains, which start_gains then copies to beg
    // and end.
    static_control(q, c, in);
    start_gains(c);
    return 0;
}

// Holds the count within 0 to kMax, the number of slots in the out arrays and in the inline gain
// arrays.
int output_count(void *data)
{
    int n = quarelGetOutputArgCnt(data);
    return n < 0 ? 0 : n > kMax ? kMax : n;
}

// The pointers stand in the order of the type strings in vbap_rows: 64 outputs, then "akOOo".
// Moving a field or changing the row alone would attach arguments to the wrong pointers.
struct Vbap {
    OpcodeInstanceHeader h;
    MYFLT *out[kMax];
    MYFLT *audio, *azi, *ele, *spread, *layout;
    Gains c;
};

int vbap_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Vbap *>(data);
    use_inline(p->c, output_count(data));
    // The layout number is read only here, so changing it during a note has no effect until the
    // next init.
    return static_init(q, p->c, {p->azi, p->ele, p->spread}, truncate(*p->layout),
                       Str(kNotConfigured), Str(kNotConfigured));
}

// The order matters: new gains into upd, then the shift to beg and end, then the audio that glides
// between them.
int vbap(QUAREL *q, void *data)
{
    auto *p = static_cast<Vbap *>(data);
    static_control(q, p->c, {p->azi, p->ele, p->spread});
    next_period(p->c);
    render_outputs(q, p->c, p->audio, p->out);
    return 0;
}

struct VbapG {
    OpcodeInstanceHeader h;
    MYFLT *out[kMax];
    MYFLT *azi, *ele, *spread, *layout;
    Gains c;
};

int vbap1_init(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapG *>(data);
    use_inline(p->c, output_count(data));
    return static_init(q, p->c, {p->azi, p->ele, p->spread}, truncate(*p->layout),
                       Str("No speaker layout\n"), Str(kNotConfigured));
}

// Puts out the gains themselves as control values. There is no audio to smooth, so beg and end are
// not used and upd is copied straight out.
int vbap1(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapG *>(data);
    static_control(q, p->c, {p->azi, p->ele, p->spread});
    for (int j = 0; j < p->c.n; j++)
        *p->out[j] = p->c.upd[j];
    return 0;
}

// Fixed-width form for 4, 8 and 16 outputs. It has no layout argument and reads layout 0.
template <int N>
struct VbapN {
    OpcodeInstanceHeader h;
    MYFLT *out[N];
    MYFLT *audio, *azi, *ele, *spread;
    Gains c;
};

template <int N>
int vbapN_init(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapN<N> *>(data);
    // N must not exceed kMax, the size of the inline arrays.
    use_inline(p->c, N);
    const char *text = N == 8 ? kNotConfigured8 : kNotConfigured;
    return static_init(q, p->c, {p->azi, p->ele, p->spread}, 0, Str(text), Str(text));
}

template <int N>
int vbapN(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapN<N> *>(data);
    static_control(q, p->c, {p->azi, p->ele, p->spread});
    next_period(p->c);
    render_outputs(q, p->c, p->audio, p->out);
    return 0;
}

// Has no outputs of its own; zout points at the first zak channel it writes and numb tells how
// many follow from there.
struct VbapZ {
    OpcodeInstanceHeader h;
    MYFLT *numb, *ndx, *audio, *azi, *ele, *spread;
    Gains c;
    MYFLT *zout;
};

int vbap_zak_init(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapZ *>(data);
    const int n = truncate(*p->numb);
    if (n < 1)
        return init_error(q, Str("vbapz: %d channels"), n);
    int result = 0;
    // Checked before any memory is reserved. Success means n is at most zaLast + 1, so an absurd
    // channel count fails here and does not reach the allocation in use_aux.
    p->zout = zak_channels(q, *p->ndx, n, &result);
    if (!p->zout)
        return result;
    // Must come before static_init, which writes gains through c.upd.
    use_aux(q, p->c, n);
    return static_init(q, p->c, {p->azi, p->ele, p->spread}, 0, Str(kNotConfigured),
                       Str(kNotConfigured));
}

int vbap_zak(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapZ *>(data);
    // zak_channels gives null when the channels do not fit, and the pointer is stored as it is, so
    // such an instance does nothing here.
    if (!p->zout)
        return 0;
    static_control(q, p->c, {p->azi, p->ele, p->spread});
    next_period(p->c);
    render_zak(q, p->c, p->audio, p->zout);
    return 0;
}

// ---- moving sources ----

struct Texts {
    const char *name;
    const char *notConfigured;
    const char *tooFew;   // "%d": the least number of values
    const char *missing;
};

// Shared by vbapmove and vbap1move, so messages from the latter also say vbapmove.
constexpr Texts kMoveTexts = {"vbapmove", kNotConfigured, "Have to have at least %d directions in vbapmove",
                              "Missing fields in vbapmove\n"};
constexpr Texts kZakMoveTexts = {"vbapzmove", kNotConfigured,
                                 "Have to have at least %d directions in vbapzmove",
                                 "Missing fields in vbapzmove\n"};

struct Path {
    // Ends of the current leg in degrees, rebuilt from the list at each pass in position mode;
    // they carry no state between periods.
    AngleVector prev, next;
    // Control periods per leg, at least 1 because moving_control divides by it.
    int interval;
    int counter;
    // Positions in the value list. In 2-D they are the azimuths of the leg's two ends. In 3-D curr
    // is the elevation of the pair just left and nextIndex the azimuth of the pair ahead, so the
    // first leg has curr = 1 and nextIndex = 2.
    int curr, nextIndex;
    float eleVel;  // +1 rising, -1 falling
    int fields;    // |F|
    // Set by a negative field count: the list then holds a starting direction followed by speeds
    // in degrees per second, not a row of positions.
    bool velocity;
    int given;  // list values in the statement
    MYFLT *const *values;
    const char *missing;
};

struct MovingInputs {
    MYFLT *dur, *spread, *fields;
    MYFLT **list;
};

// The field count is an argument of its own and may promise more than the statement holds. With a
// count of 6 and four values given, reading index 4 ends in quarelDie with the "Missing fields"
// text.
MYFLT value(QUAREL *q, const Path &p, int i)
{
    if (i < 0 || i >= p.given) {
        quarelDie(q, "%s", Str(p.missing));
        return 0.0f;
    }
    return *p.values[i];
}

// Steps one value and wraps at the end of the list, so a path repeats for as long as the note
// lasts. Four positions give nextIndex 1, 2, 3, 0. In velocity mode the wrap goes to 1, because
// value 0 is the starting azimuth and not a speed.
void advance_index(Path &p)
{
    p.curr = p.nextIndex;
    p.nextIndex++;
    if (p.nextIndex >= p.fields)
        p.nextIndex = p.velocity ? 1 : 0;
}

// Advances the source by one period and computes its gains into c.upd. It changes the counter and,
// in velocity mode, adds to the direction, so it must run exactly once per period; moving_init
// makes the first call.
void moving_control(QUAREL *q, Gains &c, Path &p, MYFLT *spread)
{
    VbapGainState &g = c.g;
    if (g.dim == 2 && std::fabs(g.ang_dir.ele) > 0.0f) {
        quarelWarning(q, "%s", Str("Warning: truncating elevation to 2-D plane\n"));
        g.ang_dir.ele = 0.0f;
    }
    const float width = clamp_spread(q, spread);
    // The old count is tested, so r reaches 1 before the leg changes. With an interval of 4 and a
    // fresh counter, r is 0.25, 0.5, 0.75, 1, then 0 on the next leg, which is the same point as
    // the end of the last.
    const int before = p.counter++;
    if (before >= p.interval) {
        p.counter = 0;
        advance_index(p);
        if (g.dim == 3) {
            // Values come in pairs, so a leg moves two places. With six velocity fields nextIndex
            // goes from 4 to 5 and wraps to 1, the starting elevation, which the test below moves
            // on to 2.
            advance_index(p);
            // The velocity pairs follow the starting azimuth and elevation.
            if (p.velocity && p.nextIndex == 1)
                p.nextIndex = 2;
        }
        // Read only for the range check, so that a list that is too short is reported as the new
        // leg begins.
        value(q, p, p.nextIndex);
        if (g.dim == 3)
            value(q, p, p.nextIndex + 1);
        if (!p.velocity && g.dim == 2) {
            // Half a turn apart, both ways round are equally long. Positions of 10 and 190 trigger
            // the warning, as does any difference within one degree of 180.
            const float d = std::fabs(value(q, p, p.nextIndex) - value(q, p, p.curr));
            if (std::fabs(d - 180.0f) < 1.0f)
                quarelWarning(q, "%s", Str("Warning: Ambiguous transition 180 degrees.\n"));
        }
    }
    const float r = static_cast<float>(p.counter) / static_cast<float>(p.interval);
    if (!p.velocity) {
        if (g.dim == 3) {
            p.prev = {value(q, p, p.curr - 1), value(q, p, p.curr), 1.0f};
            p.next = {value(q, p, p.nextIndex), value(q, p, p.nextIndex + 1), 1.0f};
            CartVector a, b;
            angle_to_cart(p.prev.azi, p.prev.ele, 1.0f, &a);
            angle_to_cart(p.next.azi, p.next.ele, 1.0f, &b);
            CartVector v = {(1.0f - r) * a.x + r * b.x, (1.0f - r) * a.y + r * b.y,
                            (1.0f - r) * a.z + r * b.z};
            // The point interpolated between two unit vectors lies inside the sphere and has to be
            // scaled back to length 1. Halfway from (1, 0, 0) to (0, 1, 0) it is (0.5, 0.5, 0)
            // with length 0.707, which becomes (0.707, 0.707, 0).
            const float length = vec_length(v);
            cart_to_angle(v.x / length, v.y / length, v.z / length, &g.ang_dir);
        } else if (g.dim == 2) {
            p.prev = {value(q, p, p.curr), 0.0f, 1.0f};
            p.next = {value(q, p, p.nextIndex), 0.0f, 1.0f};
            scale_angles(&p.prev);
            scale_angles(&p.next);
            // Brings the difference into -180 to 180 so the source takes the shorter way round.
            // From 170 to -170 it is 340, reduced to -20, and the azimuth runs 170, 180, 190 as r
            // goes 0, 0.5, 1.
            float d = p.prev.azi - p.next.azi;
            while (d > 180.0f)
                d -= 360.0f;
            while (d < -180.0f)
                d += 360.0f;
            g.ang_dir.azi = p.prev.azi - d * r;
            g.ang_dir.ele = 0.0f;
        } else {
            quarelDie(q, "%s", Str("Wrong dimension\n"));
        }
    } else {
        // A speed in degrees per second times the length of a control period: 50 at 100 periods a
        // second adds 0.5 degrees. The sum lives in g.ang_dir, so the direction depends on all
        // earlier calls.
        g.ang_dir.azi += value(q, p, p.nextIndex) * q->onedkr;
        if (g.dim == 3) {
            g.ang_dir.ele += p.eleVel * value(q, p, p.nextIndex + 1) * q->onedkr;
            // Elevation bounces between 0 and 90. Rising 2 degrees a period from 89 gives 91,
            // which is held at 90, and the flipped eleVel brings the next period to 88. The sign
            // lasts beyond the current leg.
            if (g.ang_dir.ele > 90.0f) {
                g.ang_dir.ele = 90.0f;
                p.eleVel = -p.eleVel;
            }
            if (g.ang_dir.ele < 0.0f) {
                g.ang_dir.ele = 0.0f;
                p.eleVel = -p.eleVel;
            }
        }
        scale_angles(&g.ang_dir);
    }
    // Both modes above settle only the angles in 2-D and 3-D; the Cartesian form must be refreshed
    // before update() uses it.
    angle_to_cart(g.ang_dir.azi, g.ang_dir.ele, 1.0f, &g.cart_dir);
    update(c, g.ang_dir.azi, width, kMovingDiffuse);
}

// A list longer than the data block's slots has run over the panner's own
// state: nothing of that state may be used.
bool list_fits(QUAREL *q, void *data, int fixedInputs, const char *name, int *result)
{
    if (quarelGetInputArgCnt(data) - fixedInputs <= kMaxFields)
        return true;
    *result = init_error(q, Str("%s: more than %d values"), name, kMaxFields);
    return false;
}

// Expects the list to have passed list_fits and c to have its gain pointers. fixedInputs is the
// number of inputs ahead of the list and must match the opcode's struct: 4 for vbapmove, 3 for
// vbap1move, 6 for vbapzmove.
int moving_init(QUAREL *q, void *data, Gains &c, Path &p, const MovingInputs &in, int fixedInputs,
                const Texts &t)
{
    p.missing = t.missing;
    const MYFLT *table = find_table(q, 0);
    if (!table)
        return init_error(q, "%s", Str(t.notConfigured));
    // The zero direction is a placeholder; the real start is read from the list below, once the
    // dimension is known.
    if (int r = load_sets(q, c.g, table, Str(t.notConfigured), 0.0f, 0.0f))
        return r;
    p.given = quarelGetInputArgCnt(data) - fixedInputs;
    p.values = in.list;
    p.eleVel = 1.0f;
    const float f = *in.fields;
    p.velocity = f < 0.0f;
    const float magnitude = std::fabs(f);
    // Limited before the conversion, since a float too large for int has no defined result. The
    // cap is one more than a list can hold, so an oversized count stays recognisable as too large.
    p.fields = magnitude > static_cast<float>(kMaxFields) ? kMaxFields + 1 : static_cast<int>(magnitude);
    const int dim = c.g.dim;
    // Two directions are the least that make a leg: two values in 2-D, four in 3-D. This also
    // keeps steps at 1 or more for the division below.
    if (p.fields < 2 * dim - 2) {
        quarelDie(q, Str(t.tooFew), 2 * dim - 2);
        return 0;
    }
    // Azimuth and elevation go in pairs; an odd count reads the list out of step.
    if (dim == 3 && p.fields % 2 != 0)
        return init_error(q, Str("%s: odd number of values for 3-D directions"), t.name);
    // Legs from the first direction to the last: four values in 2-D give 3, and six values in 3-D
    // are three pairs and give 2.
    float steps;
    if (dim == 2)
        steps = static_cast<float>(p.fields - 1);
    else if (dim == 3)
        steps = static_cast<float>(p.fields) * 0.5f - 1.0f;
    else {
        quarelDie(q, "%s", Str("Wrong dimension"));
        return 0;
    }
    // Duration in control periods shared among the legs: 6 seconds at 100 periods a second over 3
    // legs gives 200.
    const float interval = q->kr * *in.dur / steps;
    // Less than a period per step still moves one step a period.
    p.interval = interval >= 1.0f ? (interval < 2.0e9f ? static_cast<int>(interval) : 2000000000) : 1;
    p.counter = 0;
    p.curr = 0;
    p.nextIndex = 1;
    // In either mode the list begins with the starting direction. Velocity mode builds on it,
    // while position mode replaces it in the first control pass.
    c.g.ang_dir = {value(q, p, 0), dim == 3 ? value(q, p, 1) : 0.0f, 1.0f};
    if (dim == 3) {
        p.curr = 1;
        p.nextIndex = 2;
    }
    angle_to_cart(c.g.ang_dir.azi, c.g.ang_dir.ele, 1.0f, &c.g.cart_dir);
    c.g.spread_base = {c.g.cart_dir.y, c.g.cart_dir.z, -c.g.cart_dir.x};
    // Needs the path indices, counter and spread_base set above. It already moves one period along
    // the path, and start_gains then takes those gains as the opening level.
    moving_control(q, c, p, in.spread);
    start_gains(c);
    return 0;
}

// Pointer order follows the row's "aiiim": four fixed inputs, then the list. The list has a fixed
// number of slots and the working state lies right behind it.
struct VbapMove {
    OpcodeInstanceHeader h;
    MYFLT *out[kMax];
    MYFLT *audio, *dur, *spread, *fields;
    MYFLT *list[kMaxFields];
    Gains c;
    Path p;
};

int vbap_moving_init(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapMove *>(data);
    // Comes first because the lines after it write to the state that an overlong list would share.
    if (int r = 0; !list_fits(q, data, 4, "vbapmove", &r))
        return r;
    use_inline(p->c, output_count(data));
    return moving_init(q, data, p->c, p->p, {p->dur, p->spread, p->fields, p->list}, 4,
                       kMoveTexts);
}

int vbap_moving(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapMove *>(data);
    moving_control(q, p->c, p->p, p->spread);
    next_period(p->c);
    render_outputs(q, p->c, p->audio, p->out);
    return 0;
}

// Like VbapMove but with no audio input, so three inputs precede the list.
struct Vbap1Move {
    OpcodeInstanceHeader h;
    MYFLT *out[kMax];
    MYFLT *dur, *spread, *fields;
    MYFLT *list[kMaxFields];
    Gains c;
    Path p;
};

int vbap1_moving_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Vbap1Move *>(data);
    if (int r = 0; !list_fits(q, data, 3, "vbapmove", &r))
        return r;
    use_inline(p->c, output_count(data));
    int r = moving_init(q, data, p->c, p->p, {p->dur, p->spread, p->fields, p->list}, 3,
                        kMoveTexts);
    // The outputs get the opening gains at init already, but only after success, since upd is not
    // filled otherwise.
    if (r == 0)
        for (int j = 0; j < p->c.n; j++)
            *p->out[j] = p->c.upd[j];
    return r;
}

int vbap1_moving(QUAREL *q, void *data)
{
    auto *p = static_cast<Vbap1Move *>(data);
    moving_control(q, p->c, p->p, p->spread);
    for (int j = 0; j < p->c.n; j++)
        *p->out[j] = p->c.upd[j];
    return 0;
}

template <int N>
struct VbapNMove {
    OpcodeInstanceHeader h;
    MYFLT *out[N];
    MYFLT *audio, *dur, *spread, *fields;
    MYFLT *list[kMaxFields];
    Gains c;
    Path p;
};

// Picks the message set at compile time; any width other than 4 or 8 gets the vbap16move texts.
template <int N>
constexpr Texts moving_texts()
{
    if constexpr (N == 4)
        return {"vbap4move", kNotConfigured, "Have to have at least %d directions in vbap4move",
                "Missing fields in vbap4move\n"};
    else if constexpr (N == 8)
        return {"vbap8move", kNotConfiguredMove8, "Have to have at least %d directions in vbap8move",
                "Missing fields in vbap8move\n"};
    else
        return {"vbap16move", kNotConfiguredMove8, "Have to have at least %d directions in vbap16move",
                "Missing fields in vbap16move\n"};
}

template <int N>
int vbapN_moving_init(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapNMove<N> *>(data);
    if (int r = 0; !list_fits(q, data, 4, moving_texts<N>().name, &r))
        return r;
    use_inline(p->c, N);
    return moving_init(q, data, p->c, p->p, {p->dur, p->spread, p->fields, p->list}, 4,
                       moving_texts<N>());
}

template <int N>
int vbapN_moving(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapNMove<N> *>(data);
    moving_control(q, p->c, p->p, p->spread);
    next_period(p->c);
    render_outputs(q, p->c, p->audio, p->out);
    return 0;
}

struct VbapZMove {
    OpcodeInstanceHeader h;
    MYFLT *numb, *ndx, *audio, *dur, *spread, *fields;
    MYFLT *list[kMaxFields];
    Gains c;
    Path p;
    MYFLT *zout;
};

// The order is deliberate: the list check guards the state, the zak check limits n, and the gain
// arrays must exist before moving_init computes into them.
int vbap_zak_moving_init(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapZMove *>(data);
    if (int r = 0; !list_fits(q, data, 6, "vbapzmove", &r))
        return r;
    const int n = truncate(*p->numb);
    if (n < 1)
        return init_error(q, Str("vbapzmove: %d channels"), n);
    int result = 0;
    p->zout = zak_channels(q, *p->ndx, n, &result);
    if (!p->zout)
        return result;
    use_aux(q, p->c, n);
    return moving_init(q, data, p->c, p->p, {p->dur, p->spread, p->fields, p->list}, 6,
                       kZakMoveTexts);
}

int vbap_zak_moving(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapZMove *>(data);
    // As in vbap_zak, a null pointer left by a failed channel check means there is nowhere to
    // write.
    if (!p->zout)
        return 0;
    moving_control(q, p->c, p->p, p->spread);
    next_period(p->c);
    render_zak(q, p->c, p->audio, p->zout);
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;
using quarel::kInitControl;
using quarel::kInitOnly;
using quarel::kTableRead;
using quarel::kZakWrite;

// Adjacent literals join, so eight of these make 64 type letters, one for each slot of an
// out[kMax] array.
#define M8 "mmmmmmmm"
#define Z8 "zzzzzzzz"
#define O8 "oooooooo"
constexpr const char *kOut64m = M8 M8 M8 M8 M8 M8 M8 M8;
constexpr const char *kOut64z = Z8 Z8 Z8 Z8 Z8 Z8 Z8 Z8;
// Two fixed inputs and 16 groups of eight, 128 optional ones, matching the f array of VbapLsInit.
constexpr const char *kLsInitInputs =
    "ii" O8 O8 O8 O8 O8 O8 O8 O8 O8 O8 O8 O8 O8 O8 O8 O8;
#undef M8
#undef Z8
#undef O8

// Each row ties a name to its block size, flags, output and input types, and init, control and
// audio functions. The type strings must agree with the field order of the struct. vbapg has its
// function in the control slot; the other panners use the audio slot.
OpcodeEntry vbap_rows[] = {
    row("vbap", sizeof(Vbap), kInitAudio | kTableRead, kOut64m, "akOOo", vbap_init, nullptr, vbap),
    row("vbapg", sizeof(VbapG), kInitControl | kTableRead, kOut64z, "kOOo", vbap1_init, vbap1, nullptr),
    row("vbap4", sizeof(VbapN<4>), kInitAudio | kTableRead, "aaaa", "akOO", vbapN_init<4>, nullptr,
        vbapN<4>),
    row("vbap8", sizeof(VbapN<8>), kInitAudio | kTableRead, "aaaaaaaa", "akOO", vbapN_init<8>,
        nullptr, vbapN<8>),
    row("vbap16", sizeof(VbapN<16>), kInitAudio | kTableRead, "aaaaaaaaaaaaaaaa", "akOO",
        vbapN_init<16>, nullptr, vbapN<16>),
    row("vbapz", sizeof(VbapZ), kInitAudio | kZakWrite | kTableRead, "", "iiakOO", vbap_zak_init,
        nullptr, vbap_zak),
    row("vbaplsinit", sizeof(VbapLsInit), kInitOnly | kTableRead, "", kLsInitInputs, vbap_ls_init,
        nullptr, nullptr),
    row("vbapmove", sizeof(VbapMove), kInitAudio | kTableRead, kOut64m, "aiiim", vbap_moving_init,
        nullptr, vbap_moving),
    row("vbap1move", sizeof(Vbap1Move), kInitAudio | kTableRead, kOut64z, "iiim", vbap1_moving_init,
        nullptr, vbap1_moving),
    row("vbap4move", sizeof(VbapNMove<4>), kInitAudio | kTableRead, "aaaa", "aiiim",
        vbapN_moving_init<4>, nullptr, vbapN_moving<4>),
    row("vbap8move", sizeof(VbapNMove<8>), kInitAudio | kTableRead, "aaaaaaaa", "aiiim",
        vbapN_moving_init<8>, nullptr, vbapN_moving<8>),
    row("vbap16move", sizeof(VbapNMove<16>), kInitAudio | kTableRead, "aaaaaaaaaaaaaaaa", "aiiim",
        vbapN_moving_init<16>, nullptr, vbapN_moving<16>),
    row("vbapzmove", sizeof(VbapZMove), kInitAudio | kZakWrite | kTableRead, "", "iiaiiim",
        vbap_zak_moving_init, nullptr, vbap_zak_moving),
};

}  // namespace

// The functions above have internal linkage, so the host reaches them only through the pointers in
// this table.
long vbap_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(vbap_rows, rows);
}
