// Gains of vector-base amplitude panning: the set that encloses a
// direction, spreading the source over neighbouring directions, and the
// normalisation to unit power.
#include "opcodes/spatial/vbap.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>

namespace {

// Turns a source direction into one gain per loudspeaker. load_sets copies the speaker sets and
// their inverse matrices from a set-up table into a VbapGainState and derives the starting
// vectors; update_gains then works from that state. It runs calc_vbap_gns for the source, again
// for each extra direction that spreading adds, sums the results and scales them to unit power.
// The sets double as working memory, since every calc_vbap_gns call overwrites their gains and
// scores, and the spread base is carried from one update to the next.
constexpr float kPi = 3.1415927f;
constexpr float kDegToRad = 0.017453292f;
// The most sets a layout of kVbapMaxSpeakers can have (every triplet).
constexpr int kMaxSets = kVbapMaxSpeakers * (kVbapMaxSpeakers - 1) * (kVbapMaxSpeakers - 2) / 6;

bool finite(const CartVector &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

void add_gains(float *to, const float *from, int n)
{
    for (int i = 0; i < n; i++)
        to[i] += from[i];
}

}  // namespace

extern "C" {

void angle_to_cart(float azi, float ele, float, CartVector *to)
{
    const double a = static_cast<double>(azi * kDegToRad), e = static_cast<double>(ele * kDegToRad);
    to->x = static_cast<float>(std::cos(a) * std::cos(e));
    to->y = static_cast<float>(std::sin(a) * std::cos(e));
    to->z = static_cast<float>(std::sin(e));
}

// Expects a unit vector, because the cosine of the elevation is taken as sqrt(1 - z * z). Dividing
// x by it leaves the cosine of the azimuth, and acos loses the sign, which is put back from y.
void cart_to_angle(float x, float y, float z, AngleVector *to)
{
    const float c = std::sqrt(1.0f - z * z);
    float a;
    if (std::fabs(c) > 0.001f) {
        float r = x / c;
        if (r > 1.0f)
            r = 1.0f;
        if (r < -1.0f)
            r = -1.0f;
        a = std::acos(r);
    } else {
        // 10000 lies outside the range of pi tested below, so azi is not written.
        a = 10000.0f;
    }
    if (std::fabs(y) > 0.001f && y < 0.0f)
        a = -a;
    // At the poles the azimuth stays as it was.
    if (std::fabs(a) <= kPi)
        to->azi = a / kDegToRad;
    to->ele = std::asin(z) / kDegToRad;
    to->length = std::sqrt(x * x + y * y + z * z);
}

// Brings the azimuth into -180 to 180 by whole turns, so 270 becomes -90, while both end values
// stay as they are. Elevation is clamped instead: 100 becomes 90.
void scale_angles(AngleVector *a)
{
    // Stepping by 360 would never end on a value too large or not a number.
    if (!std::isfinite(a->azi))
        a->azi = 0.0f;
    else if (std::fabs(a->azi) > 1.0e5f)
        a->azi = std::fmod(a->azi, 360.0f);
    while (a->azi > 180.0f)
        a->azi -= 360.0f;
    while (a->azi < -180.0f)
        a->azi += 360.0f;
    if (a->ele > 90.0f)
        a->ele = 90.0f;
    if (a->ele < -90.0f)
        a->ele = -90.0f;
}

// Multiplies the direction by each set's inverse matrix, picks the best set and writes its gains
// to the speakers it names. Needs at least one set, as sets[0] is read regardless. With dim 2 the
// z component is ignored and the third gain stays 0.
void calc_vbap_gns(int ls_set_am, int dim, VbapSpeakerSet *sets, float *gains, int ls_amount,
                   CartVector cart_dir)
{
    const float src[3] = {cart_dir.x, cart_dir.y, cart_dir.z};
    for (int i = 0; i < ls_set_am; i++) {
        VbapSpeakerSet &s = sets[i];
        s.set_gains[0] = s.set_gains[1] = s.set_gains[2] = 0.0f;
        s.smallest_wt = 1000.0f;
        s.neg_g_am = 0;
        for (int r = 0; r < dim; r++) {
            float g = 0.0f;
            for (int c = 0; c < dim; c++)
                g += src[c] * s.inv_mx[dim * r + c];
            s.set_gains[r] = g;
            if (g < s.smallest_wt)
                s.smallest_wt = g;
            // The margin of -0.05 keeps a source slightly past a set's edge from counting as
            // outside it.
            if (g < -0.05f)
                s.neg_g_am++;
        }
    }
    // Fewest negative gains wins, and ties go to the largest minimum gain. Gains of (0.9, -0.03)
    // and (0.7, 0.7) both count no negatives, so the second set wins with 0.7 against -0.03.
    int chosen = 0;
    for (int i = 1; i < ls_set_am; i++)
        if (sets[i].neg_g_am < sets[chosen].neg_g_am ||
            (sets[i].neg_g_am == sets[chosen].neg_g_am && sets[i].smallest_wt > sets[chosen].smallest_wt))
            chosen = i;
    VbapSpeakerSet &s = sets[chosen];
    // With no positive gain at all the set gets equal gains, so the clamp at the end does not
    // leave silence.
    if (s.set_gains[0] <= 0.0f && s.set_gains[1] <= 0.0f && s.set_gains[2] <= 0.0f)
        s.set_gains[0] = s.set_gains[1] = s.set_gains[2] = 1.0f;
    for (int i = 0; i < ls_amount; i++)
        gains[i] = 0.0f;
    // Loudspeakers the panner has no gain for are dropped.
    for (int r = 0; r < (dim == 3 ? 3 : 2); r++) {
        const int at = s.ls_nos[r] - 1;
        if (at >= 0 && at < ls_amount)
            gains[at] = s.set_gains[r];
    }
    for (int i = 0; i < ls_amount; i++)
        if (gains[i] < 0.0f)
            gains[i] = 0.0f;
}

// Finds the direction lying spread degrees from the source on the arc towards spread_base, by the
// sine rule. With unit vectors 90 degrees apart and spread 30, the weights are a = 0.866 and bw =
// 0.5. The base is a copy, so replacing it here does not reach the caller.
void new_spread_dir(CartVector *spreaddir, CartVector vscartdir, CartVector spread_base, float azi,
                    float spread)
{
    auto angle_of = [&](CartVector b) {
        float c = vec_prod(vscartdir, b);
        if (c > 1.0f)
            c = 1.0f;
        if (c < -1.0f)
            c = -1.0f;
        return std::acos(c) / kPi * 180.0f;
    };
    float gamma = angle_of(spread_base);
    // A base within a degree of the source fixes no plane and would make sb almost 0, so a
    // horizontal direction at azi + 90 takes its place.
    if (std::fabs(gamma) < 1.0f) {
        angle_to_cart(azi + 90.0f, 0.0f, 0.0f, &spread_base);
        gamma = angle_of(spread_base);
    }
    const float beta = 180.0f - gamma;
    const float sb = std::sin(beta * kPi / 180.0f);
    const float a = std::sin((180.0f - spread - beta) * kPi / 180.0f) / sb;
    const float bw = std::sin(spread * kPi / 180.0f) / sb;
    CartVector r = {a * vscartdir.x + bw * spread_base.x, a * vscartdir.y + bw * spread_base.y,
                    a * vscartdir.z + bw * spread_base.z};
    const float length = vec_length(r);
    spreaddir->x = r.x / length;
    spreaddir->y = r.y / length;
    spreaddir->z = r.z / length;
}

// Subtracts the part of spreaddir that lies along the source, leaving a unit vector at right
// angles to it. This holds when spreaddir is spread degrees from the source, as new_spread_dir
// makes it.
void new_spread_base(CartVector spreaddir, CartVector vscartdir, float spread, CartVector *spread_base)
{
    const float d = std::cos(spread / 180.0f * kPi);
    CartVector r = {spreaddir.x - d * vscartdir.x, spreaddir.y - d * vscartdir.y,
                    spreaddir.z - d * vscartdir.z};
    const float length = vec_length(r);
    spread_base->x = r.x / length;
    spread_base->y = r.y / length;
    spread_base->z = r.z / length;
}

void vec_print(QUAREL *q, CartVector v)
{
    quarelMessage(q, "vec_print %f %f %f\n", static_cast<double>(v.x), static_cast<double>(v.y),
                  static_cast<double>(v.z));
}

// Angle from the source in radians, negative when vec lies on the side facing away from
// spread_base.
float angle_in_base(CartVector vscartdir, CartVector spread_base, CartVector vec)
{
    const float angle = vec_angle(vscartdir, vec);
    const float side = vec_prod(vec, spread_base);
    return std::fabs(side) > 0.001f && side < 0.0f ? -angle : angle;
}

// Negative weights are cut before the power is taken, so (3, -1, 4) becomes (0.6, 0, 0.8).
void normalize_wts(float *w)
{
    for (int i = 0; i < 3; i++)
        if (w[i] < 0.0f)
            w[i] = 0.0f;
    const float power = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // All three at 0 stay 0.
    if (power > 0.0f)
        for (int i = 0; i < 3; i++)
            w[i] /= power;
}

}  // extern "C"

namespace quarel::vbap {

// The table holds dim, speaker count and set count, then for each set its dim speaker numbers
// followed by dim * dim matrix values. Values are copied into g.aux, so the state keeps no pointer
// into the table.
int load_sets(QUAREL *q, VbapGainState &g, const MYFLT *table, const char *notConfigured,
              float azi, float ele)
{
    g.dim = static_cast<int>(table[0]);
    g.ls_am = static_cast<int>(table[1]);
    const float sets = table[2];
    // Written as a negation so that a set count that is not a number is refused too.
    if (!(sets >= 1.0f))
        return init_error(q, "%s", notConfigured);
    // Only the set-up writes these tables; anything else is not read.
    if ((g.dim != 2 && g.dim != 3) || sets > static_cast<float>(kMaxSets))
        return init_error(q, "%s", notConfigured);
    g.ls_set_am = static_cast<int>(sets);
    quarelAuxAlloc(q, static_cast<size_t>(g.ls_set_am) * sizeof(VbapSpeakerSet), &g.aux);
    g.sets = static_cast<VbapSpeakerSet *>(g.aux.auxp);
    if (!g.sets)
        return init_error(q, "%s", Str("could not allocate memory"));
    const MYFLT *at = table + 3;
    for (int i = 0; i < g.ls_set_am; i++) {
        VbapSpeakerSet &s = g.sets[i];
        s.ls_nos[2] = 0;
        for (int j = 0; j < g.dim; j++)
            s.ls_nos[j] = static_cast<int>(*at++);
        for (float &v : s.inv_mx)
            v = 0.0f;
        for (int j = 0; j < g.dim * g.dim; j++)
            s.inv_mx[j] = *at++;
    }
    g.ang_dir = {azi, ele, 1.0f};
    angle_to_cart(azi, ele, 1.0f, &g.cart_dir);
    // Only a starting vector; it need not be at right angles to the source, because update_gains
    // derives such a base from it.
    g.spread_base = {g.cart_dir.y, g.cart_dir.z, -g.cart_dir.x};
    return 0;
}

// Expects azi in degrees and g.cart_dir to describe the same source, since the spread code uses
// both. The count is capped because tmp holds kVbapMaxSpeakers gains.
void update_gains(VbapGainState &g, float azi, float spread, int n, float diffuse, float *gains)
{
    if (n > kVbapMaxSpeakers)
        n = kVbapMaxSpeakers;
    calc_vbap_gns(g.ls_set_am, g.dim, g.sets, gains, n, g.cart_dir);
    if (spread > 0.0f) {
        float tmp[kVbapMaxSpeakers];
        // A direction with no defined result (a base parallel to the
        // source) adds nothing rather than non-numbers.
        auto add_direction = [&](const CartVector &d) {
            if (!finite(d))
                return;
            calc_vbap_gns(g.ls_set_am, g.dim, g.sets, tmp, n, d);
            add_gains(gains, tmp, n);
        };
        if (g.dim == 3) {
            CartVector d0;
            new_spread_dir(&d0, g.cart_dir, g.spread_base, azi, spread);
            CartVector base;
            new_spread_base(d0, g.cart_dir, spread, &base);
            // A result that is not finite leaves the previous base in place for this and later
            // updates.
            if (finite(base))
                g.spread_base = base;
            const CartVector &src = g.cart_dir;
            CartVector b[16];
            // Crossing with the source repeatedly turns the base by quarter turns, giving four
            // directions around it; b[4] to b[7] fill the gaps between them.
            b[0] = g.spread_base;
            cross_prod(b[0], src, &b[1]);
            cross_prod(b[1], src, &b[2]);
            cross_prod(b[2], src, &b[3]);
            vec_mean(b[0], b[1], &b[4]);
            vec_mean(b[1], b[2], &b[5]);
            vec_mean(b[2], b[3], &b[6]);
            vec_mean(b[3], b[0], &b[7]);
            // Means with the source are shorter and lean towards it, which yields inner rings: at
            // spread 30, b[8] gives about 18 degrees and b[12] about 12.
            vec_mean(src, b[0], &b[8]);
            vec_mean(src, b[1], &b[9]);
            vec_mean(src, b[2], &b[10]);
            vec_mean(src, b[3], &b[11]);
            vec_mean(src, b[8], &b[12]);
            vec_mean(src, b[9], &b[13]);
            vec_mean(src, b[10], &b[14]);
            vec_mean(src, b[11], &b[15]);
            for (int i = 1; i < 16; i++) {
                CartVector d;
                new_spread_dir(&d, src, b[i], azi, spread);
                add_direction(d);
            }
        } else {
            // In the plane the source is joined by three directions on each side; spread 40 adds
            // 10, 20 and 40 degrees either way.
            const float offsets[6] = {-spread, -spread / 2, -spread / 4, spread / 4, spread / 2, spread};
            for (float o : offsets) {
                CartVector d;
                angle_to_cart(azi + o, 0.0f, 1.0f, &d);
                add_direction(d);
            }
        }
    }
    if (spread > 70.0f) {
        // The uniform part grows with the square of the excess over 70: spread 85 adds a quarter
        // of diffuse to every gain, spread 100 all of it. It goes in before the normalisation, so
        // total power is unaffected.
        const float share = (spread - 70.0f) / 30.0f;
        const float add = diffuse * share * share;
        for (int i = 0; i < n; i++)
            gains[i] += add;
    }
    float power = 0.0f;
    for (int i = 0; i < n; i++)
        power += gains[i] * gains[i];
    if (power > 0.0f) {
        const float norm = std::sqrt(power);
        for (int i = 0; i < n; i++)
            gains[i] /= norm;
    }
}

}  // namespace quarel::vbap
