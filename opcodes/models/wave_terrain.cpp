// Wave terrain (the product of two tables read along an ellipse) and the
// scanned mass-spring ring whose positions and velocities live in tables.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

namespace {

// Runs three opcodes that work directly on function tables. The terrain reader walks an ellipse
// and multiplies one point from each of two tables, keeping its angle between blocks. The ring
// simulation plays its positions table as a waveform, moves the masses one step per control block
// and writes positions and velocities back, so a later note starts from whatever the tables then
// hold. The hammer runs once at init and copies a scaled table into another, which can be the
// table of such a ring.
struct Wterrain {
    OpcodeInstanceHeader h;
    MYFLT *aout, *kamp, *kpch, *kcx, *kcy, *krx, *kry, *i_tabx, *i_taby;
    MYFLT *xarr, *yarr;
    MYFLT sizx, sizy;
    double theta;
};

int wtinit(QUAREL *q, void *data)
{
    auto *p = static_cast<Wterrain *>(data);
    FunctionTable *ftpx = q->quarelFTnp2Find(q, p->i_tabx);
    FunctionTable *ftpy = q->quarelFTnp2Find(q, p->i_taby);
    if (ftpx == nullptr || ftpy == nullptr)
        return quarel::init_error(q, "%s", Str("wterrain: ftable not found"));
    p->xarr = ftpx->data;
    p->yarr = ftpy->data;
    p->sizx = static_cast<MYFLT>(ftpx->flen);
    p->sizy = static_cast<MYFLT>(ftpy->flen);
    p->theta = 0.0;
    return 0;
}

// Index of a phase in 0 .. 1 into a table of `size` points.
int32_t terrain_index(MYFLT phase, MYFLT size)
{
    // A tiny negative x minus its floor can round to exactly 1, giving index size, the guard
    // point, so the test below lets at == size through.
    const MYFLT at = phase * size;
    return at >= 0.0f && at <= size ? static_cast<int32_t>(at) : 0;  // NaN reads point 0
}

int wtPerf(QUAREL *q, void *data)
{
    auto *p = static_cast<Wterrain *>(data);
    if (p->xarr == nullptr)
        return quarel::perf_error(q, "%s", Str("wterrain: not initialised"));
    MYFLT a = static_cast<MYFLT>(p->theta);
    const MYFLT amp = *p->kamp, cx = *p->kcx, cy = *p->kcy, rx = *p->krx, ry = *p->kry;
    // Radians per sample: 10 Hz at sr 1600 gives 0.0393, or 160 samples for one orbit.
    const MYFLT step = *p->kpch * q->tpidsr;
    const int nsmps = q->ksmps;
    for (int n = 0; n < nsmps; n++) {
        const MYFLT x = std::sin(a) * rx + cx;
        const MYFLT y = std::cos(a) * ry + cy;
        const MYFLT fx = x - std::floor(x), fy = y - std::floor(y);
        p->aout[n] = p->xarr[terrain_index(fx, p->sizx)] * p->yarr[terrain_index(fy, p->sizy)] * amp;
        a += step;
    }
    // Cutting the angle back to one turn after each block keeps the single-precision sum fine
    // enough. fmod keeps the sign, so a negative pitch runs the orbit backwards.
    p->theta = std::fmod(a, 6.2831855f);
    return 0;
}

struct Scantable {
    OpcodeInstanceHeader h;
    MYFLT *aout, *kamp, *kpch, *i_point, *i_mass, *i_stiff, *i_damp, *i_vel;
    // Scratch space for the next step, filled while the current positions and velocities are still
    // being read.
    AuxChunk newloca, newvela;
    MYFLT *newloc, *newvel;
    MYFLT size;
    // Read position in points, from 0 to size inclusive.
    MYFLT pos;
    FunctionTable *fpoint, *fmass, *fstiff, *fdamp, *fvel;
};

int scantinit(QUAREL *q, void *data)
{
    auto *p = static_cast<Scantable *>(data);
    struct Lookup {
        MYFLT *arg;
        FunctionTable **ftp;
        const char *missing;
    };
    const Lookup tables[] = {
        {p->i_point, &p->fpoint, Str_noop("Scantable: point table not found")},
        {p->i_mass, &p->fmass, Str_noop("Scantable: mass table not found")},
        {p->i_stiff, &p->fstiff, Str_noop("Scantable: stiffness table not found")},
        {p->i_damp, &p->fdamp, Str_noop("Scantable: damping table not found")},
        {p->i_vel, &p->fvel, Str_noop("Scantable: velocity table not found")},
    };
    for (const Lookup &t : tables) {
        *t.ftp = q->quarelFTnp2Find(q, t.arg);
        if (*t.ftp == nullptr)
            return quarel::init_error(q, "%s", Str(t.missing));
    }
    const int32_t n = p->fpoint->flen;
    // scantPerf indexes all five tables with the length of the points table, so unequal lengths
    // would run past the end of the shorter ones.
    if (p->fmass->flen != n || p->fstiff->flen != n || p->fdamp->flen != n || p->fvel->flen != n)
        return quarel::init_error(q, "%s", Str("Table lengths do not agree!!"));
    p->size = static_cast<MYFLT>(n);
    q->quarelAuxAlloc(q, static_cast<size_t>(n) * sizeof(MYFLT), &p->newloca);
    q->quarelAuxAlloc(q, static_cast<size_t>(n) * sizeof(MYFLT), &p->newvela);
    p->newloc = static_cast<MYFLT *>(p->newloca.auxp);
    p->newvel = static_cast<MYFLT *>(p->newvela.auxp);
    p->pos = 0.0f;
    return 0;
}

// Works out the next positions and velocities first, plays the old positions for the whole block,
// then copies the new state in. Copying last means each mass sees its neighbours as they were
// before the step.
int scantPerf(QUAREL *q, void *data)
{
    auto *p = static_cast<Scantable *>(data);
    if (p->newloc == nullptr || p->fpoint == nullptr)
        return quarel::perf_error(q, "%s", Str("scantable: not initialised"));
    const int32_t n = p->fpoint->flen;
    MYFLT *x = p->fpoint->data;
    const MYFLT *M = p->fmass->data, *K = p->fstiff->data, *D = p->fdamp->data;
    MYFLT *V = p->fvel->data;
    MYFLT *nx = p->newloc, *nv = p->newvel;
    const MYFLT kr = q->kr, onedkr = q->onedkr;
    for (int32_t i = 0; i < n; i++) {
        const int32_t l = i == 0 ? n - 1 : i - 1;
        const int32_t r = i == n - 1 ? 0 : i + 1;
        // Zero mass marks a fixed point, and the branch also keeps the division below away from
        // zero.
        if (M[i] == 0.0f) {
            nx[i] = x[i];
            nv[i] = 0.0f;
        } else {
            // K[i] is the spring to the right neighbour, so the left one is K[l]. With x at 0,
            // both neighbours at 0.1, springs and mass 1 and kr 100, f is -0.2; from rest with
            // damping 1 the velocity becomes 0.002 and the position 0.00002.
            const MYFLT f = (x[i] - x[l]) * K[l] + (x[i] - x[r]) * K[i];
            nv[i] = (V[i] - f / (M[i] * kr)) * D[i];
            nx[i] = x[i] + nv[i] * onedkr;
        }
    }
    const MYFLT size = p->size, amp = *p->kamp;
    const MYFLT inc = size * *p->kpch * q->onedsr;
    MYFLT pos = p->pos;
    const int nsmps = q->ksmps;
    for (int s = 0; s < nsmps; s++) {
        p->aout[s] = x[static_cast<int32_t>(pos)] * amp;
        pos += inc;
        // Any scan rate, negative or beyond sr, stays on the ring.
        if (!(pos >= 0.0f && pos <= size)) {  // NaN too
            // fmod covers any distance in one step: on 16 points 50 becomes 2, and -0.7 stays
            // negative and is lifted to 15.3. An infinite position turns into NaN here, and the
            // last test then restarts at 0.
            pos = std::fmod(pos, size);
            if (pos < 0.0f)
                pos += size;
            if (!(pos >= 0.0f && pos <= size))
                pos = 0.0f;
        }
    }
    p->pos = pos;
    for (int32_t i = 0; i < n; i++) {
        x[i] = nx[i];
        V[i] = nv[i];
    }
    return 0;
}

struct Scanhammer {
    OpcodeInstanceHeader h;
    MYFLT *isrc, *idst, *ipos, *imult;
};

int scsnux_hammer(QUAREL *q, void *data)
{
    auto *p = static_cast<Scanhammer *>(data);
    FunctionTable *src = q->quarelFTnp2Find(q, p->isrc);
    if (src == nullptr)
        return quarel::lookup_failed(q);
    FunctionTable *dst = q->quarelFTnp2Find(q, p->idst);
    if (dst == nullptr)
        return quarel::lookup_failed(q);
    if (src->flen > dst->flen)
        return quarel::init_error(q, "%s", Str("Source table must be same size or smaller than dest table\n"));
    // The write runs over indexes 0 .. flen (the guard point too), so a start
    // outside that ring is wrapped onto it.
    const double ring = static_cast<double>(dst->flen) + 1.0;
    double start = std::fmod(std::trunc(static_cast<double>(*p->ipos)), ring);
    if (start < 0.0)
        start += ring;
    // An infinite or NaN start comes out of fmod as NaN and fails this test, so the write begins
    // at slot 0.
    int32_t j = start >= 0.0 && start < ring ? static_cast<int32_t>(start) : 0;
    const MYFLT mult = *p->imult;
    for (int32_t i = 0; i < src->flen; i++) {
        // The source is shorter than the ring, so no slot is written twice.
        dst->data[j] = src->data[i] * mult;
        if (++j > dst->flen)
            j = 0;
    }
    return 0;
}

using namespace quarel::row_flags;

// The type letters follow the order of the pointer fields in each struct, outputs first; change
// both together.
const OpcodeEntry wave_terrain_rows[] = {
    quarel::opcode_row("wterrain", sizeof(Wterrain), kInitAudio | kTableRead, "a", "kkkkkkii", wtinit, nullptr,
                       wtPerf),
    quarel::opcode_row("scantable", sizeof(Scantable), kInitAudio | kTableRead, "a", "kkiiiii", scantinit,
                       nullptr, scantPerf),
    quarel::opcode_row("scanhammer", sizeof(Scanhammer), kInitOnly | kTableRead | kTableWrite, "", "iiii",
                       scsnux_hammer, nullptr, nullptr),
};

}  // namespace

int wave_terrain_init_(QUAREL *q)
{
    return quarel::append_rows(q, wave_terrain_rows);
}
