// Finite-difference string and bar models: a stiff bar struck once by a
// raised-cosine velocity pulse, and a group of detuned stiff strings
// struck by one non-linear hammer, optionally with rattles and rubbers.
// Three displacement arrays are rotated by pointer every sample.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Largest grid worth building; beyond it the parameters are nonsense and
// the arrays would not fit an aux chunk.
constexpr double kMaxGrid = 1 << 20;

// Chosen so that the divisor den = 1 + sig * dt / 2 used by both models equals 10^(3 * dt / t30).
// Motion then shrinks by a factor close to den per sample, about a thousandfold (60 dB) over t30
// seconds. At 48000 Hz with t30 = 3 the result is about 4.6. Callers must reject t30 <= 0 first,
// since it is a divisor.
double loss_sigma(QUAREL *q, double t30)
{
    const double dt = 1.0 / q->sr;
    return (std::pow(10.0, 3.0 * dt / t30) - 1.0) * 2.0 * q->sr;
}

// ---- stiff bar ----

struct Bar {
    OpcodeInstanceHeader h;
    MYFLT *ar, *kbcL, *kbcR, *iK, *ib, *kscan, *iT30, *ipos, *ivel, *iwid;
    // Displacement now, one sample ago and two samples ago. All three point into w_aux and swap
    // roles every sample, so none of them can be assumed to be the start of the block.
    double *w, *w1, *w2;
    // Samples played since the arrays were set up; bar_play rebuilds the scan phase from it at the
    // start of each block.
    int32_t step;
    int32_t first;  // strike done
    // Update weights: s0, s1, s2 apply to the last step at distance 0, 1 and 2, t0 and t1 to the
    // step before it at distance 0 and 1.
    double s0, s1, s2, t0, t1;
    // Number of grid intervals. The bar's points sit at indices 2 to N + 2, with two helper points
    // beyond each end.
    int32_t N;
    AuxChunk w_aux;
};

// A stiffness of zero or more builds a fresh bar. A negative one keeps the arrays, weights and
// step of the previous note and merely arms a new strike, which is then added to whatever motion
// is left.
int bar_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Bar *>(data);
    const double K = *p->iK;
    if (K >= 0.0) {
        if (!(*p->iT30 > 0.0f))
            return quarel::init_error(q, Str("barmodel: decay time %g must be positive"),
                                      static_cast<double>(*p->iT30));
        const double dt = 1.0 / q->sr;
        const double b = *p->ib;
        const double sig = loss_sigma(q, *p->iT30);
        // Smallest grid spacing at which this explicit scheme stays stable. With b = 0 and K = 3
        // at 48000 Hz it is sqrt(6 / 48000), about 0.0112, and gives N = 89.
        const double dxmin = std::sqrt(dt * (b + std::hypot(b, 2.0 * K)));
        const double grid = std::trunc(1.0 / dxmin);
        // Written as a negated range test so that NaN fails too. K and b both zero give an
        // infinite grid, which is also refused here, before the conversion to int.
        if (!(grid >= 1.0 && grid <= kMaxGrid))
            return quarel::init_error(q, Str("barmodel: stiffness %g and loss %g give no usable grid"), K, b);
        const int N = static_cast<int>(grid);
        // Recomputed from the truncated N, so the spacing in use is never below dxmin. Rounding N
        // up instead would break the stability condition.
        const double dx = 1.0 / N;
        const double den = 1.0 + sig * dt / 2.0;
        const double dx2 = dx * dx, dx4 = dx2 * dx2, K2dt2 = K * K * dt * dt;
        // The difference equation solved for the new displacement. The weights satisfy s0 + 2 * s1
        // + 2 * s2 + t0 + 2 * t1 = 1, so a bar displaced evenly and at rest stays where it is; any
        // change to one term has to keep that sum.
        p->s0 = (2.0 - 6.0 * K2dt2 / dx4 - 2.0 * b * dt / dx2) / den;
        p->s1 = (4.0 * K2dt2 / dx4 + b * dt / dx2) / den;
        p->s2 = -K2dt2 / (dx4 * den);
        p->t0 = (sig * dt / 2.0 - 1.0 + 2.0 * b * dt / dx2) / den;
        p->t1 = -b * dt / (dx2 * den);
        p->N = N;
        // N + 1 points on the bar plus two at each end, because the update reaches two neighbours
        // to either side.
        const size_t points = static_cast<size_t>(N) + 5;
        q->quarelAuxAlloc(q, 3 * points * sizeof(double), &p->w_aux);
        p->w = static_cast<double *>(p->w_aux.auxp);
        p->w1 = p->w + points;
        p->w2 = p->w1 + points;
        p->step = 0;
    } else if (p->w_aux.auxp == nullptr) {
        return quarel::init_error(q, "%s", Str("No data to continue"));
    }
    p->first = 0;
    return 0;
}

// Boundary condition of one end on the previous step; `d` steps inward.
void bar_end(double *w1, int edge, int d, int code)
{
    // The left end is called with edge 2 and d = 1, the right with edge N + 2 and d = -1, so edge
    // - d is always a helper point outside the bar. Code 0 reaches the default branch and changes
    // nothing.
    switch (code) {
    case 1:  // clamped
        w1[edge] = 0.0;
        w1[edge + d] = 0.0;
        break;
    case 2:  // pivoting
        w1[edge] = 0.0;
        // The odd mirror image makes the curvature at the support zero.
        w1[edge - d] = -w1[edge + d];
        break;
    case 3:  // free
        // Zero second difference at the edge, then zero third difference, which needs the value
        // just written. With 0.3 inside and 0.5 at the edge the helpers become 0.7 and 0.9,
        // continuing the straight line.
        w1[edge - d] = 2.0 * w1[edge] - w1[edge + d];
        w1[edge - 2 * d] = 3.0 * w1[edge - d] - 3.0 * w1[edge] + w1[edge + d];
        break;
    default:
        break;
    }
}

int bar_play(QUAREL *q, void *data)
{
    auto *p = static_cast<Bar *>(data);
    if (p->w_aux.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("barmodel: not initialised"));
    // Limiting to -1..4 before the cast keeps the conversion to int defined for huge values, while
    // both limits still fail the check below.
    const int bcL = static_cast<int>(std::fmax(-1.0f, std::fmin(4.0f, *p->kbcL)));
    const int bcR = static_cast<int>(std::fmax(-1.0f, std::fmin(4.0f, *p->kbcR)));
    if (bcL < 0 || bcL > 3 || bcR < 0 || bcR > 3)
        return quarel::perf_error(q, "%s", Str("Ends must be clamped(1), pivoting(2) or free(3)"));
    const int N = p->N;
    const double dt = 1.0 / q->sr;
    const double om = *p->kscan * kTwoPi / q->sr;
    const double sinom = std::sin(om), cosom = std::cos(om);
    // The scan oscillator is restarted from step each block and then advanced by rotation, so
    // rounding error builds up over one block at most.
    double sn = std::sin(p->step * om), cs = std::cos(p->step * om);
    const double s0 = p->s0, s1 = p->s1, s2 = p->s2, t0 = p->t0, t1 = p->t1;
    double *w = p->w, *w1 = p->w1, *w2 = p->w2;
    MYFLT *ar = p->ar;
    const int nsmps = q->ksmps;
    for (int n = 0; n < nsmps; n++) {
        // The ends must be set on w1 before the update, which reads their helper points for the
        // outermost positions.
        bar_end(w1, 2, 1, bcL);
        bar_end(w1, N + 2, -1, bcR);
        // Reads indices 0 to N + 4, the full width of each array.
        for (int j = 2; j <= N + 2; j++)
            w[j] = s0 * w1[j] + s1 * (w1[j + 1] + w1[j - 1]) + s2 * (w1[j + 2] + w1[j - 2]) +
                   t0 * w2[j] + t1 * (w2[j + 1] + w2[j - 1]);
        if (p->first == 0) {
            p->first = 1;
            // A strike of no width leaves the bar at rest.
            const double pos = *p->ipos, wid = *p->iwid;
            // The pulse is added to the new step alone, so its difference from w1 acts as a
            // velocity. The cosine term peaks at 2, making the largest push dt * ivel: 0.01 for
            // ivel = 480 at 48000 Hz. It falls to zero at distance iwid.
            const double height = dt * *p->ivel * 0.5;
            for (int j = 0; j < N; j++) {
                const double x = static_cast<double>(j) / N - pos;
                // The width test comes first because wid divides in the next line.
                if (wid > 0.0 && std::fabs(x) <= wid)
                    w[j + 2] += (std::cos(std::numbers::pi * x / wid) + 1.0) * height;
            }
        }
        const double sn1 = sn * cosom + cs * sinom;
        cs = cs * cosom - sn * sinom;
        sn = sn1;
        // Maps the sine from -1..1 to 0..N; with N = 100 a sine of 0.5 reads at 75.
        const double pos = N * (0.5 + 0.5 * sn);
        // Rounding can push the sine slightly past 1. The clamp keeps i + 3 at N + 3 or below,
        // still inside the array.
        const int i = std::clamp(quarel::trunc_int(pos), 0, N);
        const double f = pos - i;
        ar[n] = static_cast<MYFLT>(q->zeroDbfs * ((1.0 - f) * w[i + 2] + f * w[i + 3]));
        p->step++;
        // The oldest step becomes the buffer for the next result, so nothing is copied.
        double *old = w2;
        w2 = w1;
        w1 = w;
        w = old;
    }
    // The rotation ran on local pointers. Without storing them back, the next block would take the
    // wrong array as the latest step unless ksmps were a multiple of 3.
    p->w = w;
    p->w1 = w1;
    p->w2 = w2;
    return 0;
}

// ---- prepared piano ----

struct Piano {
    OpcodeInstanceHeader h;
    MYFLT *left, *right;
    MYFLT *ifreq, *iNS, *iD, *iK, *iT30, *iB, *kbcl, *kbcr, *imass, *ihvfreq, *iinit, *ipos,
        *ivel, *isfreq, *isspread, *irattles, *irubbers;
    // Same roles as in the bar, but holding all strings interleaved: string k at grid index j is
    // at k + NS * j, so neighbours along a string lie NS apart.
    MYFLT *w, *w1, *w2;
    MYFLT *rat, *rat1, *rat2;
    MYFLT *rub, *rub1, *rub2;
    // One entry per string, since tuning enters only these two weights; s2, t0 and t1 are shared.
    MYFLT *s0, *s1;
    MYFLT s2, t0, t1;
    MYFLT *hammer_force;
    int32_t stereo;
    int32_t NS;
    int32_t N;
    // Set by init_pp and cleared by the first play_pp block, which then places the hammer.
    int32_t init;
    int32_t step;
    int32_t rattle_num;
    int32_t rubber_num;
    int32_t hammer_index;
    int32_t hammer_on;
    // Set once the hammer has touched a string; it tells the approach before the strike from the
    // release after it.
    int32_t hammer_contact;
    MYFLT ham, ham1, ham2;
    AuxChunk auxch;
    MYFLT *rattle;  // rows of four: position, m, F, L
    MYFLT *rubber;  // rows of four: position, m, F, loss
    // Copies of the rows, so a table replaced during the note is never read.
    AuxChunk rows;
};

// Rows of a rattle or rubber table, checked against what it holds; -1 after
// an init error.
int preparation_rows(QUAREL *q, MYFLT *ifn, const char *what, const MYFLT **rows)
{
    *rows = nullptr;
    // Table number 0 means no preparations: no rows and a null pointer.
    if (*ifn == 0.0f)
        return 0;
    FunctionTable *ftp = q->quarelFTnp2Find(q, ifn);
    if (ftp == nullptr) {
        quarel::lookup_failed(q);
        return -1;
    }
    const double count = std::trunc(static_cast<double>(ftp->data[0]));
    // One count value plus four per row must fit, so 3 rows need a table of at least 13. The first
    // comparison is negated to catch a NaN count.
    if (!(count >= 0.0) || count * 4.0 + 1.0 > ftp->flen) {
        quarel::init_error(q, Str("prepiano: %s table %d holds %d values, too few for %g rows"), what,
                           ftp->fno, ftp->flen, count);
        return -1;
    }
    const int n = static_cast<int>(count);
    for (int r = 0; r < n; r++) {
        const MYFLT pos = ftp->data[1 + 4 * r];
        // Positions within 0..1 keep the grid index computed in play_pp inside the arrays.
        if (!(pos >= 0.0f && pos <= 1.0f)) {
            quarel::init_error(q, Str("prepiano: %s %d at position %g lies off the strings"), what, r + 1,
                               static_cast<double>(pos));
            return -1;
        }
    }
    *rows = ftp->data + 1;
    return n;
}

// Grid point of a preparation at `pos` along the strings.
int preparation_point(int N, MYFLT pos)
{
    // Gives 0 to N for positions 0 to 1, for instance 50 for N = 100 and pos = 0.5. Callers add 2
    // to skip the helper points.
    return static_cast<int>(N * pos + 2.0f) - 2;
}

// Everything is checked before the first allocation. As with the bar, a negative stiffness
// continues the previous strings with their tuning, grid and preparations, and only the hammer is
// launched afresh.
int init_pp(QUAREL *q, void *data)
{
    auto *p = static_cast<Piano *>(data);
    const double K = *p->iK;
    if (K >= 0.0) {
        const double dt = 1.0 / q->sr;
        const double strings = std::trunc(static_cast<double>(*p->iNS));
        // Two is the minimum because the detuning divides by NS - 1.
        if (!(strings >= 2.0 && strings <= 1024.0))
            return quarel::init_error(q, Str("prepiano: needs 2 to 1024 strings, not %g"),
                                      static_cast<double>(*p->iNS));
        if (!(*p->iT30 > 0.0f))
            return quarel::init_error(q, Str("prepiano: decay time %g must be positive"),
                                      static_cast<double>(*p->iT30));
        const double pos = *p->ipos;
        if (!(pos >= 0.0 && pos <= 1.0))
            return quarel::init_error(q, Str("prepiano: strike position %g lies off the strings"), pos);
        const int NS = static_cast<int>(strings);
        const MYFLT *rattle, *rubber;
        const int R = preparation_rows(q, p->irattles, "rattle", &rattle);
        if (R < 0)
            return quarel::lookup_failed(q);
        const int U = preparation_rows(q, p->irubbers, "rubber", &rubber);
        if (U < 0)
            return quarel::lookup_failed(q);
        const double f = *p->ifreq, D = *p->iD, B = *p->iB;
        const double sig = loss_sigma(q, *p->iT30);
        double dxmax = 0.0;
        for (int i = 0; i < NS; i++) {
            // Spreads the strings evenly over D cents around the pitch: 3 strings with D = 10 lie
            // at -5, 0 and +5. The factor 2 turns a fundamental into the wave speed of a string of
            // length 1.
            const double fi = std::pow(2.0, (i * D / (NS - 1) - D / 2.0) / 1200.0) * 2.0 * f;
            const double a = dt * dt * fi * fi + 2.0 * B * dt;
            const double dx = std::sqrt(std::hypot(a, 4.0 * K * dt) + a) / 1.4142135623730951;
            // All strings share one grid, so the string needing the widest spacing decides it.
            dxmax = std::max(dxmax, dx);
        }
        const double grid = std::trunc(1.0 / dxmax);
        // Must match the pointer split below: three arrays of NS * (N + 5), three of NS, and three
        // each of R and U. With NS = 3, N = 100, R = 2 and U = 0 that is 945 + 9 + 6 = 960.
        const double floats = 3.0 * (strings * (grid + 6.0) + R + U);
        if (!(grid >= 1.0 && floats * sizeof(MYFLT) < 2147483647.0))
            return quarel::init_error(q, Str("prepiano: these string parameters give no usable grid"));
        const int N = static_cast<int>(grid);
        q->quarelAuxAlloc(q, static_cast<size_t>(floats) * sizeof(MYFLT), &p->auxch);
        auto *m = static_cast<MYFLT *>(p->auxch.auxp);
        const size_t points = static_cast<size_t>(NS) * (static_cast<size_t>(N) + 5);
        p->s0 = m;
        p->s1 = p->s0 + NS;
        p->hammer_force = p->s1 + NS;
        p->w = p->hammer_force + NS;
        p->w1 = p->w + points;
        p->w2 = p->w1 + points;
        p->rat = p->w2 + points;
        p->rat1 = p->rat + R;
        p->rat2 = p->rat1 + R;
        p->rub = p->rat2 + R;
        p->rub1 = p->rub + U;
        p->rub2 = p->rub1 + U;
        const double den = 1.0 + sig * dt / 2.0;
        const double N2 = static_cast<double>(N) * N, N4 = N2 * N2, K2dt2 = K * K * dt * dt;
        for (int i = 0; i < NS; i++) {
            const double fi = std::pow(2.0, (i * D / (NS - 1) - D / 2.0) / 1200.0) * 2.0 * f;
            const double f2dt2 = fi * fi * dt * dt;
            // The bar's weights with a tension term f2dt2 added. It cancels in the sum, so the
            // weights of each string still add up to 1.
            p->s0[i] = static_cast<MYFLT>((2.0 - 6.0 * K2dt2 * N4 - 2.0 * B * dt * N2 - 2.0 * f2dt2 * N2) / den);
            p->s1[i] = static_cast<MYFLT>((4.0 * K2dt2 * N4 + B * dt * N2 + f2dt2 * N2) / den);
        }
        p->s2 = static_cast<MYFLT>(-K2dt2 * N4 / den);
        p->t0 = static_cast<MYFLT>((sig * dt / 2.0 + 2.0 * B * dt * N2 - 1.0) / den);
        p->t1 = static_cast<MYFLT>(-B * dt * N2 / den);
        p->NS = NS;
        p->N = N;
        p->rattle_num = R;
        p->rubber_num = U;
        const size_t rowValues = 4 * static_cast<size_t>(R + U);
        // Asks for at least one value, so a note without preparations does not request an empty
        // block.
        q->quarelAuxAlloc(q, std::max<size_t>(rowValues, 1) * sizeof(MYFLT), &p->rows);
        p->rattle = static_cast<MYFLT *>(p->rows.auxp);
        p->rubber = p->rattle + 4 * R;
        std::copy(rattle, rattle + 4 * R, p->rattle);
        std::copy(rubber, rubber + 4 * U, p->rubber);
        p->ham = p->ham1 = p->ham2 = 0.0f;
        p->step = 0;
    } else if (p->auxch.auxp == nullptr) {
        return quarel::init_error(q, "%s", Str("prepiano: a negative stiffness needs a previous note to continue"));
    }
    // Set on both paths, so a continued note is struck again too.
    p->init = 1;
    p->stereo = q->quarelGetOutputArgCnt(p) != 1;
    return 0;
}

// Interpolated read-out of all strings at scan sine `s`.
MYFLT scan_strings(const MYFLT *w, int N, int NS, double s)
{
    // Scans from 0 to about two thirds of the length: with N = 300 the read point swings between 0
    // and 200 around 100. The strings are summed, not averaged.
    const MYFLT pos = static_cast<MYFLT>(N * static_cast<MYFLT>(0.3333f * s + 0.3333f));
    const int i = std::clamp(quarel::trunc_int(pos), 0, N);
    const MYFLT u = pos - i;
    MYFLT sum = 0.0f;
    for (int k = 0; k < NS; k++)
        sum += (1.0f - u) * w[k + NS * (i + 2)] + u * w[k + NS * (i + 3)];
    return sum;
}

// The order within a sample matters: ends are fixed on w1, w is computed, then rattles, rubbers
// and hammer judge contact from w1 and add their forces to w, and only then are the strings
// scanned and the arrays rotated.
int play_pp(QUAREL *q, void *data)
{
    auto *p = static_cast<Piano *>(data);
    if (p->auxch.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("prepiano: not initialised"));
    const int NS = p->NS, N = p->N, R = p->rattle_num, U = p->rubber_num;
    const MYFLT dt = static_cast<MYFLT>(1.0 / q->sr);
    const MYFLT dt2 = dt * dt;
    const int bcl = static_cast<int>(std::fmax(-1.0f, std::fmin(4.0f, *p->kbcl)));
    const int bcr = static_cast<int>(std::fmax(-1.0f, std::fmin(4.0f, *p->kbcr)));
    double omL, omR;
    if (p->stereo) {
        // The two channels scan at rates half the spread below and above isfreq: 0.9 and 1.1 for a
        // rate of 1 and a spread of 0.2.
        omL = kTwoPi * (*p->isfreq - *p->isspread * 0.5) / q->sr;
        omR = kTwoPi * (*p->isfreq + *p->isspread * 0.5) / q->sr;
    } else {
        omL = omR = kTwoPi * *p->isfreq / q->sr;
    }
    const double sinL = std::sin(omL), cosL = std::cos(omL), sinR = std::sin(omR), cosR = std::cos(omR);
    double snL = std::sin(p->step * omL), csL = std::cos(p->step * omL);
    double snR = std::sin(p->step * omR), csR = std::cos(p->step * omR);
    if (p->init) {
        p->hammer_on = 1;
        p->hammer_contact = 0;
        p->hammer_index = static_cast<int>(*p->ipos * N) + 2;
        // Two past positions one step apart carry the starting velocity, since the hammer equation
        // has no velocity variable.
        p->ham2 = *p->iinit;
        p->ham1 = *p->iinit + *p->ivel * dt;
        p->init = 0;
    }
    const MYFLT *s0 = p->s0, *s1 = p->s1;
    const MYFLT s2 = p->s2, t0 = p->t0, t1 = p->t1;
    const MYFLT hw = static_cast<MYFLT>(kTwoPi * *p->ihvfreq);
    const MYFLT hw2 = hw * hw;
    MYFLT *w = p->w, *w1 = p->w1, *w2 = p->w2, *force = p->hammer_force;
    const int h = p->hammer_index;
    const int nsmps = q->ksmps;
    for (int n = 0; n < nsmps; n++) {
        for (int k = 0; k < NS; k++)
            force[k] = 0.0f;
        for (int k = 0; k < NS; k++) {
            // The same clamped and pivoting rules as bar_end, applied to each string. Other codes
            // set nothing here.
            if (bcl == 1) {
                w1[k + NS * 2] = 0.0f;
                w1[k + NS * 3] = 0.0f;
            } else if (bcl == 2) {
                w1[k + NS * 2] = 0.0f;
                w1[k + NS * 1] = -w1[k + NS * 3];
            }
            if (bcr == 1) {
                w1[k + NS * (N + 1)] = 0.0f;
                w1[k + NS * (N + 2)] = 0.0f;
            } else if (bcr == 2) {
                w1[k + NS * (N + 2)] = 0.0f;
                w1[k + NS * (N + 3)] = -w1[k + NS * (N + 1)];
            }
        }
        for (int j = 2; j < N + 2; j++) {
            for (int k = 0; k < NS; k++) {
                const int at = k + NS * j;
                w[at] = s0[k] * w1[at] + s1[k] * (w1[at + NS] + w1[at - NS]) +
                        s2 * (w1[at + 2 * NS] + w1[at - 2 * NS]) + t0 * w2[at] +
                        t1 * (w2[at + NS] + w2[at - NS]);
            }
        }
        for (int r = 0; r < R; r++) {
            const MYFLT *row = p->rattle + 4 * r;
            const int at = NS * (preparation_point(N, row[0]) + 2);
            const MYFLT m = row[1], F = row[2], L = row[3];
            const MYFLT kf = dt2 * static_cast<MYFLT>(kTwoPi * F) * static_cast<MYFLT>(kTwoPi * F);
            for (int k = 0; k < NS; k++) {
                const MYFLT d = w1[at + k] - p->rat1[r];
                // The rattle has length L and acts only when the string is more than L / 2 from
                // its centre; e is the signed excess. With L = 0.002, d = 0.003 gives e = 0.002,
                // while d = 0.0005 gives 0.
                const MYFLT o = std::fabs(d) - L * 0.5f;
                const MYFLT e = (o + std::fabs(o)) * 0.5f * (d > 0.0f ? 1.0f : -1.0f);
                if (e != 0.0f)
                    w[at + k] -= kf * m * e;
                // The contact force moves the rattle toward the string, and the last term is
                // gravity.
                p->rat[r] = 2.0f * p->rat1[r] - p->rat2[r] + kf * e - 9.8f * dt2;
                p->rat2[r] = p->rat1[r];
                p->rat1[r] = p->rat[r];
            }
        }
        for (int r = 0; r < U; r++) {
            const MYFLT *row = p->rubber + 4 * r;
            const int at = NS * (preparation_point(N, row[0]) + 2);
            const MYFLT m = row[1], F = row[2], loss = row[3];
            const MYFLT kf = dt2 * static_cast<MYFLT>(kTwoPi * F) * static_cast<MYFLT>(kTwoPi * F);
            MYFLT S = 0.0f;
            for (int k = 0; k < NS; k++) {
                const MYFLT d = w1[at + k] - p->rub1[r];
                // Keeps only negative distances, so a rubber acts on strings below it: -0.2 counts
                // in full, 0.3 counts as 0.
                S += (d - std::fabs(d)) * 0.5f;
            }
            const MYFLT g = loss * dt * 0.5f;
            for (int k = 0; k < NS; k++) {
                w[at + k] -= kf * m * S;
                // Unlike a rattle, the rubber is also pulled back to zero by its own spring. The
                // loss is split between old and new step, hence the division by 1 + g.
                p->rub[r] = (2.0f * p->rub1[r] - (1.0f - g) * p->rub2[r] + kf * (S - p->rub1[r])) / (1.0f + g);
                p->rub2[r] = p->rub1[r];
                p->rub1[r] = p->rub[r];
            }
        }
        if (p->hammer_on) {
            MYFLT minimum = 100.0f, sum = 0.0f;
            for (int k = 0; k < NS; k++) {
                // Contact means the string lies below the hammer, which strikes from underneath.
                const MYFLT d = std::fmin(w1[k + NS * h] - p->ham1, 0.0f);
                minimum = std::fmin(minimum, d);
                if (minimum < 0.0f)
                    p->hammer_contact = 1;
                // The force grows with the cube of the compression: 0.001 at a depth of 0.1, eight
                // times that at 0.2.
                force[k] = -d * d * d;
                sum += force[k];
            }
            // Once contact has been made and no string is touched any more, the hammer is taken
            // out until the next init. Without the contact flag it would be dropped while still
            // approaching.
            if (p->hammer_contact && minimum >= 0.0f) {
                p->hammer_contact = 0;
                p->hammer_on = 0;
            }
            // The summed force drives the hammer down while each string is pushed up by its own
            // share, scaled by imass.
            p->ham = 2.0f * p->ham1 - p->ham2 - dt2 * sum * hw2;
            p->ham2 = p->ham1;
            p->ham1 = p->ham;
            for (int k = 0; k < NS; k++)
                w[k + NS * h] += dt2 * *p->imass * hw2 * force[k];
        }
        {
            const double sn1 = snL * cosL + csL * sinL;
            csL = csL * cosL - snL * sinL;
            snL = sn1;
            p->left[n] = scan_strings(w, N, NS, snL) * 200.0f * q->zeroDbfs;
        }
        if (p->stereo) {
            p->right[n] = scan_strings(w, N, NS, snR) * 200.0f * q->zeroDbfs;
            const double sn1 = snR * cosR + csR * sinR;
            csR = csR * cosR - snR * sinR;
            snR = sn1;
        }
        p->step++;
        MYFLT *old = w2;
        w2 = w1;
        w1 = w;
        w = old;
        for (int k = 0; k < NS; k++) {
            // The update writes only indices 2 to N + 1, so a mirror value left by a pivoting end
            // would otherwise return when this buffer becomes w1.
            w[k + NS * 1] = 0.0f;
            w[k + NS * (N + 3)] = 0.0f;
        }
    }
    p->w = w;
    p->w1 = w1;
    p->w2 = w2;
    return 0;
}

using namespace quarel::row_flags;

// The type letters follow the order of the pointer fields after the header in Bar and Piano,
// outputs first. Reordering either side alone would attach arguments to the wrong fields.
OpcodeEntry bilbar_rows[] = {
    quarel::opcode_row("barmodel", sizeof(Bar), kInitAudio, "a", "kkiikiiii", bar_init, nullptr, bar_play),
    quarel::opcode_row("prepiano", sizeof(Piano), kInitAudio, "mm", "iiiiiikkiiiiiiioo", init_pp, nullptr,
                       play_pp),
};

}  // namespace

long bilbar_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(bilbar_rows, rows);
}
