// Loudspeaker set-up of vector-base amplitude panning: the pairs (2-D) or
// triplets (3-D) that tile the layout, their inverse matrices, and the
// speaker table "vbap_ls_table_<layout>" the panners read.
#include "opcodes/spatial/vbap.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Converts a list of loudspeaker directions into the table of speaker sets and inverse matrices
// from which gains are computed. vbap_ls_init decodes the arguments and setup_speakers checks them
// and fills the speaker array. A 3-D layout then goes through candidate triplets, removal of
// crossing connections and build_triplet_table, while a 2-D one is sorted by azimuth and
// neighbours are paired. Both branches store their result in a global variable named after the
// layout number. The vector helpers near the end serve these steps, and the gain code uses several
// of them too.
constexpr float kPi = 3.1415927f;
constexpr float kDegToRad = 0.017453292f;

// Link of a singly linked list in engine memory. Speaker indices count from 0 here, and inv_mx is
// filled only once the table is built.
struct TripletCandidate {
    int ls_nos[3];
    float inv_mx[9];
    TripletCandidate *next;
};

// Adds at the tail, so the list, and later the table, keeps the order in which triplets were
// found.
void append_triplet(QUAREL *q, TripletCandidate **head, int i, int j, int k)
{
    auto *t = static_cast<TripletCandidate *>(q->mcalloc(q, sizeof(TripletCandidate)));
    t->ls_nos[0] = i;
    t->ls_nos[1] = j;
    t->ls_nos[2] = k;
    t->next = nullptr;
    TripletCandidate **at = head;
    while (*at)
        at = &(*at)->next;
    *at = t;
}

void free_triplets(QUAREL *q, TripletCandidate *t)
{
    while (t) {
        // The link has to be read before its node is released.
        TripletCandidate *next = t->next;
        q->mfree(q, t);
        t = next;
    }
}

// Inverse by cofactors over the determinant. Row r dotted with a direction gives the gain of
// speaker r: 1 for that speaker's own direction and 0 for the other two. Speakers on the x, y and
// z axes give the identity matrix. The three must not lie in one plane through the origin, or det
// is 0.
void triplet_inverse(const CartVector &l1, const CartVector &l2, const CartVector &l3, float *m)
{
    const float det = l1.x * (l2.y * l3.z - l2.z * l3.y) - l1.y * (l2.x * l3.z - l2.z * l3.x) +
                      l1.z * (l2.x * l3.y - l2.y * l3.x);
    const float invdet = 1.0f / det;
    m[0] = invdet * (l2.y * l3.z - l2.z * l3.y);
    m[1] = -invdet * (l2.x * l3.z - l2.z * l3.x);
    m[2] = invdet * (l2.x * l3.y - l2.y * l3.x);
    m[3] = -invdet * (l1.y * l3.z - l1.z * l3.y);
    m[4] = invdet * (l1.x * l3.z - l1.z * l3.x);
    m[5] = -invdet * (l1.x * l3.y - l1.y * l3.x);
    m[6] = invdet * (l1.y * l2.z - l1.z * l2.y);
    m[7] = -invdet * (l1.x * l2.z - l1.z * l2.x);
    m[8] = invdet * (l1.x * l2.y - l1.y * l2.x);
}

// A speaker is inside when the triplet could reproduce its direction without a negative gain. The
// tolerance of -0.001 makes one lying on an edge count as inside as well.
int speaker_inside_triplet(int a, int b, int c, const VbapSpeaker *lss, int count)
{
    float m[9];
    triplet_inverse(lss[a].coords, lss[b].coords, lss[c].coords, m);
    for (int i = 0; i < count; i++) {
        if (i == a || i == b || i == c)
            continue;
        bool inside = true;
        for (int r = 0; r < 3; r++) {
            const CartVector &l = lss[i].coords;
            const float g = l.x * m[3 * r] + l.y * m[3 * r + 1] + l.z * m[3 * r + 2];
            if (g < -0.001f)
                inside = false;
        }
        if (inside)
            return 1;
    }
    return 0;
}

// Starts from every triplet with enough volume, drops connections crossed by shorter ones, then
// keeps the triplets whose three sides survive and which enclose no other speaker. What remains
// does not overlap and can tile the layout.
void select_speaker_triplets(QUAREL *q, const VbapSpeaker *lss, TripletCandidate **head, int count)
{
    constexpr int kPairs = kVbapMaxSpeakers * (kVbapMaxSpeakers - 1) / 2;
    std::vector<int> connections(kVbapMaxSpeakers * kVbapMaxSpeakers, 0);
    auto conn = [&](int i, int j) -> int & { return connections[i * kVbapMaxSpeakers + j]; };
    // The filler exceeds any arc length, which is at most pi, so real entries sort ahead of unused
    // slots.
    std::vector<float> distance(kPairs, 100000.0f);
    std::vector<int> first(kPairs, 0), second(kPairs, 0);

    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++)
            for (int k = j + 1; k < count; k++)
                if (vol_p_side_lgth(i, j, k, lss) > 0.01f) {
                    conn(i, j) = conn(j, i) = 1;
                    conn(i, k) = conn(k, i) = 1;
                    conn(j, k) = conn(k, j) = 1;
                    append_triplet(q, head, i, j, k);
                }

    // Connected pairs sorted by arc length, shortest first.
    int table_size = count * (count - 1) / 2;
    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++) {
            if (!conn(i, j)) {
                // The size falls as unconnected pairs turn up, yet stays at least the number of
                // connected pairs met so far, so the shift below does not push a stored entry off
                // the end.
                table_size--;
                continue;
            }
            const float d = std::fabs(vec_angle(lss[i].coords, lss[j].coords));
            int k = 0;
            // An angle that is not a number goes first rather than nowhere.
            while (k < table_size - 1 && distance[k] < d)
                k++;
            // Moves entries from the end downwards, so each is copied before it is overwritten.
            for (int l = table_size - 1; l > k; l--) {
                distance[l] = distance[l - 1];
                first[l] = first[l - 1];
                second[l] = second[l - 1];
            }
            distance[k] = d;
            first[k] = i;
            second[k] = j;
        }

    // A shorter connection wins over every longer one that crosses it.
    for (int i = 0; i < table_size; i++) {
        const int f = first[i], s = second[i];
        // A connection already removed by a shorter one must not remove others in turn.
        if (!conn(f, s))
            continue;
        for (int j = 0; j < count; j++)
            for (int k = j + 1; k < count; k++)
                if (j != f && j != s && k != f && k != s && lines_intersect(f, s, j, k, lss))
                    conn(j, k) = conn(k, j) = 0;
    }

    // Walking the address of each link lets a node be taken out in the same way at the head as
    // further on.
    for (TripletCandidate **at = head; *at;) {
        TripletCandidate *t = *at;
        const int i = t->ls_nos[0], j = t->ls_nos[1], k = t->ls_nos[2];
        if (conn(i, j) && conn(i, k) && conn(j, k) && !speaker_inside_triplet(i, j, k, lss, count)) {
            at = &t->next;
        } else {
            *at = t->next;
            q->mfree(q, t);
        }
    }
}

// Destroys any table of the same layout number first, so a layout can be set up again with a
// different size.
float *create_speaker_table(QUAREL *q, int floats, int layout)
{
    char name[32];
    std::snprintf(name, sizeof name, "vbap_ls_table_%d", layout);
    quarelDestroyGlobalVariable(q, name);
    if (quarelCreateGlobalVariable(q, name, static_cast<size_t>(floats) * sizeof(MYFLT)) != 0) {
        quarelDie(q, "%s", Str("vbap: error allocating loudspeaker table"));
        return nullptr;
    }
    return static_cast<float *>(quarelQueryGlobalVariableNoCheck(q, name));
}

// Each set takes 12 floats, 3 speaker numbers and 9 matrix values, after a header of 3; 8 triplets
// make 99. An empty list is a fatal error, which is what speakers all at elevation 0 lead to, as
// none of their triplets has volume.
void build_triplet_table(QUAREL *q, TripletCandidate *list, const VbapSpeaker *lss, int count,
                         int layout)
{
    if (!list) {
        quarelDie(q, "%s", Str("Not valid 3-D configuration"));
        return;
    }
    int sets = 0;
    for (TripletCandidate *t = list; t; t = t->next)
        sets++;
    float *table = create_speaker_table(q, 3 + 12 * sets, layout);
    table[0] = 3.0f;
    table[1] = static_cast<float>(count);
    table[2] = static_cast<float>(sets);
    float *at = table + 3;
    for (TripletCandidate *t = list; t; t = t->next) {
        triplet_inverse(lss[t->ls_nos[0]].coords, lss[t->ls_nos[1]].coords, lss[t->ls_nos[2]].coords,
                        t->inv_mx);
        // Speaker numbers in the table count from 1; calc_vbap_gns subtracts the 1 again.
        for (int n : t->ls_nos)
            *at++ = static_cast<float>(n + 1);
        for (float v : t->inv_mx)
            *at++ = v;
    }
    quarelMessage(q, "%s", Str("\nConfigured loudspeakers\n"));
    int n = 0;
    for (TripletCandidate *t = list; t; t = t->next, n++) {
        quarelMessage(q, Str("Triplet %d Loudspeakers: "), n);
        for (int ls : t->ls_nos)
            quarelMessage(q, "%d ", ls + 1);
        quarelMessage(q, "\n");
        quarelMessage(q, "\nMatrix ");
        for (int v = 0; v < 9; v++)
            quarelMessage(q, "%f%c", static_cast<double>(t->inv_mx[v]), v % 3 == 2 ? '\n' : ' ');
        quarelMessage(q, "\n\n");
    }
}

// Azimuths become signed radians, rounded to 2^-12 by the sort's offsets.
void sort_speakers_by_azimuth(VbapSpeaker *lss, int *sorted, int count)
{
    for (int i = 0; i < count; i++) {
        AngleVector a = {lss[i].azi, lss[i].ele, 1.0f};
        angle_to_cart_II(&a, &lss[i].coords);
        // acos covers only 0 to pi, so speakers with negative y get their sign back here, which
        // puts azimuths between -pi and pi.
        float azi = std::acos(lss[i].coords.x);
        if (std::fabs(lss[i].coords.y) > 0.001f && lss[i].coords.y < 0.0f)
            azi = -azi;
        lss[i].azi = azi;
    }
    for (int i = 0; i < count; i++) {
        float least = 2000.0f;
        int index = 0;
        for (int j = 0; j < count; j++)
            if (lss[j].azi <= least) {
                least = lss[j].azi;
                index = j;
            }
        sorted[i] = index;
        // Adding 4000 lifts a chosen speaker above the starting limit of 2000, so later rounds
        // pass it over. Each speaker is raised once, and the loop below takes the same amount off
        // again.
        lss[index].azi = lss[index].azi + 4000.0f;
    }
    for (int i = 0; i < count; i++)
        lss[i].azi = lss[i].azi - 4000.0f;
}

// Pairs each speaker with its next neighbour in azimuth and closes the circle with last and first.
// Slot i of valid and matrices belongs to the pair starting at sorted[i]. Needs at least two
// speakers, which setup_speakers has checked.
void select_speaker_pairs(QUAREL *q, VbapSpeaker *lss, int count, int layout)
{
    int sorted[kVbapMaxSpeakers];
    int valid[kVbapMaxSpeakers] = {};
    float matrices[kVbapMaxSpeakers][4] = {};
    sort_speakers_by_azimuth(lss, sorted, count);
    auto deg = [](float rad) { return static_cast<double>(rad * 180.0f / kPi); };
    const int last = count - 1;
    int pairs = 0;
    for (int i = 0; i < last; i++) {
        const float a1 = lss[sorted[i]].azi, a2 = lss[sorted[i + 1]].azi;
        quarelMessage(q, "%d %d: %f %f\n", sorted[i], sorted[i + 1], static_cast<double>(a1),
                      static_cast<double>(a2));
        // The limit is slightly under pi: speakers that far apart are nearly opposite and have no
        // usable inverse, and a wider gap cannot be panned across with positive gains.
        if (a2 - a1 <= 3.124092741012573f) {
            if (calc_2D_inv_tmatrix(q, a1, a2, matrices[i])) {
                valid[i] = 1;
                pairs++;
            }
        } else {
            quarelWarning(q, Str("Pair of speakers at %f and %f ignored\n"), deg(a1), deg(a2));
        }
    }
    const float aLast = lss[sorted[last]].azi, aFirst = lss[sorted[0]].azi;
    // The gap across the rear is a full turn less the span of the sorted speakers. With speakers
    // at -110, -30, 30 and 110 degrees it is 140 and accepted; with only -30 and 30 it is 300 and
    // refused, leaving one pair.
    if (static_cast<double>(6.2831855f - aLast + aFirst) < 3.124092653589793) {
        if (calc_2D_inv_tmatrix(q, aLast, aFirst, matrices[last])) {
            valid[last] = 1;
            pairs++;
        }
    } else {
        quarelWarning(q, Str("Pair of speakers at %f and %f ignored\n"), deg(aLast), deg(aFirst));
    }
    if (pairs == 0)
        quarel::init_error(q, "%s", Str("insufficient valid speakers"));

    // A pair takes 6 floats, 2 speaker numbers and 4 matrix values, so a single pair makes a table
    // of 9.
    float *table = create_speaker_table(q, 3 + 6 * pairs, layout);
    table[0] = 2.0f;
    table[1] = static_cast<float>(count);
    table[2] = static_cast<float>(pairs);
    float *at = table + 3;
    auto put = [&](int i, int a, int b) {
        *at++ = static_cast<float>(a + 1);
        *at++ = static_cast<float>(b + 1);
        for (float v : matrices[i])
            *at++ = v;
    };
    for (int i = 0; i < last; i++)
        if (valid[i])
            put(i, sorted[i], sorted[i + 1]);
    if (valid[last])
        put(last, sorted[last], sorted[0]);

    quarelWarning(q, "%s", Str("\nConfigured loudspeakers\n"));
    const float *set = table + 3;
    for (int p = 0; p < pairs; p++, set += 6) {
        quarelWarning(q, Str("Pair %d Loudspeakers: "), p);
        quarelWarning(q, "%d ", static_cast<int>(set[0]));
        quarelWarning(q, "%d ", static_cast<int>(set[1]));
        quarelWarning(q, "\n");
        quarelMessage(q, "\nMatrix ");
        for (int v = 0; v < 4; v++)
            quarelMessage(q, "%f ", static_cast<double>(set[2 + v]));
        quarelMessage(q, "\n\n");
    }
}

// The upper limit on count has to be tested before the loop, which fills a fixed array. In 3-D the
// arguments alternate azimuth and elevation, so speaker 2 reads slots 4 and 5; in 2-D there is one
// azimuth per speaker.
int setup_speakers(QUAREL *q, int dim, int count, MYFLT *const *directions, int layout)
{
    quarelWarning(q, "dim : %d\n", dim);
    if (dim != 2 && dim != 3) {
        quarelDie(q, "%s", Str("Error in loudspeaker dimension."));
        return 0;
    }
    // Every working array holds kVbapMaxSpeakers, and 3-D directions fill
    // all the argument slots at that count.
    if (count > kVbapMaxSpeakers)
        return quarel::init_error(q, Str("vbaplsinit: at most %d loudspeakers, not %d"),
                                  kVbapMaxSpeakers, count);
    VbapSpeaker lss[kVbapMaxSpeakers];
    for (int n = 0; n < count; n++) {
        AngleVector a;
        if (dim == 3) {
            a.azi = *directions[2 * n];
            a.ele = *directions[2 * n + 1];
        } else {
            a.azi = *directions[n];
            a.ele = 0.0f;
        }
        a.length = 1.0f;
        angle_to_cart_II(&a, &lss[n].coords);
        lss[n].azi = a.azi;
        lss[n].ele = a.ele;
        lss[n].length = 1.0f;
    }
    if (count < dim) {
        quarelDie(q, "%s", Str("Too few loudspeakers"));
        return 0;
    }
    if (dim == 3) {
        TripletCandidate *list = nullptr;
        // The list is engine memory; a fatal error on the way leaves it to the reset.
        select_speaker_triplets(q, lss, &list, count);
        build_triplet_table(q, list, lss, count, layout);
        free_triplets(q, list);
    } else {
        select_speaker_pairs(q, lss, count, layout);
    }
    return 0;
}

}  // namespace

extern "C" {

float vec_length(CartVector v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

float vec_prod(CartVector a, CartVector b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Angle in radians from 0 to pi. The clamp keeps rounding from pushing the cosine outside the
// domain of acos; a vector of length 0 still gives a result that is not a number.
float vec_angle(CartVector a, CartVector b)
{
    float c = vec_prod(a, b) / (vec_length(a) * vec_length(b));
    if (c > 1.0f)
        c = 1.0f;
    if (c < -1.0f)
        c = -1.0f;
    return std::acos(c);
}

// The result is scaled to unit length, so it carries only the direction of the normal. Parallel
// inputs divide 0 by 0 and give non-numbers, which callers have to expect. The inputs are copies,
// so r may point at either of them.
void cross_prod(CartVector a, CartVector b, CartVector *r)
{
    r->x = a.y * b.z - a.z * b.y;
    r->y = a.z * b.x - a.x * b.z;
    r->z = a.x * b.y - a.y * b.x;
    const float length = vec_length(*r);
    r->x /= length;
    r->y /= length;
    r->z /= length;
}

// The midpoint is not scaled back to unit length; two unit vectors at right angles give a length
// of about 0.707.
void vec_mean(CartVector a, CartVector b, CartVector *r)
{
    r->x = (a.x + b.x) * 0.5f;
    r->y = (a.y + b.y) * 0.5f;
    r->z = (a.z + b.z) * 0.5f;
}

void angle_to_cart_II(const AngleVector *from, CartVector *to)
{
    const float a = from->azi * kDegToRad, e = from->ele * kDegToRad;
    to->x = std::cos(a) * std::cos(e);
    to->y = std::sin(a) * std::cos(e);
    to->z = std::sin(e);
}

// Rates how far a triplet is from flat: the distance of speaker k from the plane through i and j,
// over the sum of the three arcs. Speakers on three perpendicular axes score 1 / 4.71, about 0.21.
// If i and j coincide the result is not a number, which fails the caller's test against 0.01.
float vol_p_side_lgth(int i, int j, int k, const VbapSpeaker *lss)
{
    CartVector xp;
    cross_prod(lss[i].coords, lss[j].coords, &xp);
    const float volper = std::fabs(vec_prod(xp, lss[k].coords));
    const float lgth = std::fabs(vec_angle(lss[i].coords, lss[j].coords)) +
                       std::fabs(vec_angle(lss[i].coords, lss[k].coords)) +
                       std::fabs(vec_angle(lss[j].coords, lss[k].coords));
    return lgth > 0.00001f ? volper / lgth : 0.0f;
}

// Each pair spans a great circle, and the two circles meet at c and at the opposite point nc. The
// arcs cross if one of these points lies on both.
int lines_intersect(int i, int j, int k, int l, const VbapSpeaker *lss)
{
    const CartVector &li = lss[i].coords, &lj = lss[j].coords, &lk = lss[k].coords,
                     &ll = lss[l].coords;
    CartVector v1, v2, c, nc;
    cross_prod(li, lj, &v1);
    cross_prod(lk, ll, &v2);
    cross_prod(v1, v2, &c);
    nc = {-c.x, -c.y, -c.z};
    const float a_ic = vec_angle(li, c), a_cj = vec_angle(c, lj);
    const float a_kc = vec_angle(lk, c), a_cl = vec_angle(c, ll);
    const float a_inc = vec_angle(li, nc), a_ncj = vec_angle(nc, lj);
    const float a_knc = vec_angle(lk, nc), a_ncl = vec_angle(nc, ll);
    // The circles meet at a loudspeaker: no crossing.
    for (float a : {a_ic, a_cj, a_kc, a_cl, a_inc, a_ncj, a_knc, a_ncl})
        if (std::fabs(a) <= 0.01f)
            return 0;
    const float a_ij = vec_angle(li, lj), a_kl = vec_angle(lk, ll);
    // A point lies on an arc when its angles to the two ends add up to the arc itself. The same
    // point has to pass for both arcs, so c and nc are tested separately.
    if (std::fabs(a_ij - (a_ic + a_cj)) <= 0.01f && std::fabs(a_kl - (a_kc + a_cl)) <= 0.01f)
        return 1;
    if (std::fabs(a_ij - (a_inc + a_ncj)) <= 0.01f && std::fabs(a_kl - (a_knc + a_ncl)) <= 0.01f)
        return 1;
    return 0;
}

// Inverts the matrix whose rows are the two speaker directions; azimuths are in radians. The
// determinant equals sin(azi2 - azi1), so coinciding or opposite speakers are refused with a zero
// matrix. For -30 and 30 degrees it is 0.866, and a source straight ahead gets 0.5 / 0.866, about
// 0.577, from both rows.
int calc_2D_inv_tmatrix(QUAREL *q, float azi1, float azi2, float *m)
{
    const float x1 = std::cos(azi1), y1 = std::sin(azi1), x2 = std::cos(azi2), y2 = std::sin(azi2);
    const float det = x1 * y2 - x2 * y1;
    if (std::fabs(det) <= 0.001f) {
        quarelMessage(q, "unusable pair, det %f\n", static_cast<double>(det));
        m[0] = m[1] = m[2] = m[3] = 0.0f;
        return 0;
    }
    m[0] = y2 / det;
    m[1] = -x2 / det;
    m[2] = -y1 / det;
    m[3] = x1 / det;
    return 1;
}

int vbap_ls_init(QUAREL *q, void *data)
{
    auto *p = static_cast<VbapLsInit *>(data);
    const int dim = quarel::vbap::truncate(*p->dim);
    // The first two decimals of the dimension carry the layout number: 2.03 means 2-D, layout 3.
    // In float the product comes out slightly under 3, so it is rounded before the conversion;
    // cutting off the decimals would give 2.
    const float fraction = (*p->dim - static_cast<float>(dim)) * 100.0f;
    const int layout = quarel::vbap::truncate(std::nearbyint(fraction));
    const int count = quarel::vbap::truncate(*p->ls_amount);
    return setup_speakers(q, dim, count, p->f, layout);
}

}  // extern "C"
