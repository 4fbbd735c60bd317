// Fast table access: tab and tabw, their init-time forms, the sixteen
// engine-wide table slots read as tb0 .. tb15; and the signal, recording
// and control opcodes registered with them.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "tables/ftstore.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Reads and writes function tables by index and supplies several signal and control opcodes. For
// most opcodes an init routine checks arguments and fills the instance block that the control or
// audio routine then uses each period. The table opcodes differ in when they look a table up: tab
// and tabw keep the pointer found at init, the init-time forms search at each call, the slots
// resolve a stored number at each read, and tabrec and tabplay compare their binding with the
// store before moving a frame. Conversions from float to index go through trunc_index before they
// are range-tested.
constexpr int kMaxArgs = 1999;

// Truncation toward zero with NaN as 0 and magnitudes bounded, so that
// range tests on the result are meaningful for any float.
inline int64_t trunc_index(double x)
{
    // The limit lies inside the int64_t range, so the cast below is defined. NaN fails both
    // comparisons and yields 0; 2.9 gives 2, and -0.5 gives 0, which passes a test for i < 0.
    if (!(x > -4.0e18 && x < 4.0e18))
        return x > 0 ? INT64_MAX / 2 : (x < 0 ? INT64_MIN / 2 : 0);
    return static_cast<int64_t>(x);
}

// The table that number `n` names now, without loading or reporting:
// null when there is none.
FunctionTable *current_table(QUAREL *q, int64_t n)
{
    // Both tests come before the store is fetched, so numbers below 1 and an engine without tables
    // end here.
    if (n < 1 || !q->functionTables)
        return nullptr;
    TableStore *st = table_store(q);
    if (n > st->maxTableNumber)
        return nullptr;
    return st->tables[n];
}

// ---- tab, tabw, tab_i, tabw_i ----

struct FastTab {
    OpcodeInstanceHeader h;
    MYFLT *rslt, *xndx, *xfn, *ixmode;
    MYFLT *table;
    // Factor applied to the index: the table length in normalised mode, otherwise 1.
    MYFLT xbmul;
    int32_t mode;
    int32_t len;
    int32_t audioIndex;  // the index (and tabw's value) came at audio rate
    int32_t audioValue;
};

int fastabset(QUAREL *q, void *data)
{
    auto *p = static_cast<FastTab *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->xfn);
    if (!ftp)
        return init_error(q, "%s", Str("fastab: incorrect table number"));
    p->table = ftp->data;
    p->len = ftp->flen;
    // The fraction of ixmode is dropped, so 0.5 counts as raw mode and 1.5 as normalised mode.
    p->mode = *p->ixmode != 0 && std::trunc(*p->ixmode) != 0 ? 1 : 0;
    // In normalised mode an index of 0.5 into a table of 1024 becomes 512.
    p->xbmul = p->mode ? static_cast<MYFLT>(ftp->flen) : 1.0f;
    return 0;
}

// tab and tabw share the block; tabw's value stands where tab's result is,
// and its index and table follow one slot later.
struct FastTabW {
    OpcodeInstanceHeader h;
    MYFLT *xval, *xndx, *xfn, *ixmode;
    MYFLT *table;
    MYFLT xbmul;
    int32_t mode;
    int32_t len;
    int32_t audioIndex;
    int32_t audioValue;
};

int fastabwset(QUAREL *q, void *data)
{
    auto *p = static_cast<FastTabW *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->xfn);
    if (!ftp)
        return init_error(q, "%s", Str("fastab: incorrect table number"));
    p->table = ftp->data;
    p->len = ftp->flen;
    p->mode = *p->ixmode != 0 && std::trunc(*p->ixmode) != 0 ? 1 : 0;
    p->xbmul = p->mode ? static_cast<MYFLT>(ftp->flen) : 1.0f;
    // Bit 0 of the mask stands for the first input, the value, and bit 1 for the index. The flags
    // let fastabw step through a vector or stay on a single value.
    int amask = quarelGetInputArgAMask(p);
    p->audioValue = (amask & 1) != 0;
    p->audioIndex = (amask & 2) != 0;
    return 0;
}

// Adds the rate of the index to the common set-up. The index is tab's first input, hence bit 0,
// where tabw has it at bit 1.
int fastabset_read(QUAREL *q, void *data)
{
    int r = fastabset(q, data);
    auto *p = static_cast<FastTab *>(data);
    p->audioIndex = (quarelGetInputArgAMask(p) & 1) != 0;
    return r;
}

// Scales in MYFLT and widens only the product, so read and write forms arrive at the same element
// for the same index.
inline int64_t fast_index(MYFLT x, int32_t mode, MYFLT mul)
{
    return trunc_index(mode ? static_cast<double>(x * mul) : static_cast<double>(x));
}

int fastabk(QUAREL *q, void *data)
{
    auto *p = static_cast<FastTab *>(data);
    if (!p->table)
        return perf_error(q, "%s", Str("tab off end"));
    int64_t i = fast_index(*p->xndx, p->mode, p->xbmul);
    // The test allows i == len, the guard point after the last regular sample; with a length of
    // 1024, index 1024 passes and 1025 is refused.
    if (i < 0 || i > p->len)
        return perf_error(q, "%s", Str("tab off end"));
    *p->rslt = p->table[i];
    return 0;
}

int fastab(QUAREL *q, void *data)
{
    auto *p = static_cast<FastTab *>(data);
    if (!p->table)
        return perf_error(q, "%s", Str("tab off end"));
    const int n = q->ksmps;
    // A step of 0 reuses the single control-rate index for each sample of the period.
    const int step = p->audioIndex ? 1 : 0;
    for (int k = 0; k < n; k++) {
        int64_t i = fast_index(p->xndx[k * step], p->mode, p->xbmul);
        // Checked per sample: an error part-way through leaves the samples before it already
        // written.
        if (i < 0 || i > p->len)
            return perf_error(q, "%s", Str("tab off end"));
        p->rslt[k] = p->table[i];
    }
    return 0;
}

int fastabwk(QUAREL *q, void *data)
{
    auto *p = static_cast<FastTabW *>(data);
    if (!p->table)
        return perf_error(q, "%s", Str("tabw off end"));
    int64_t i = fast_index(*p->xndx, p->mode, p->xbmul);
    if (i < 0 || i > p->len)
        return perf_error(q, "%s", Str("tabw off end"));
    p->table[i] = *p->xval;
    return 0;
}

int fastabw(QUAREL *q, void *data)
{
    auto *p = static_cast<FastTabW *>(data);
    if (!p->table)
        return perf_error(q, "%s", Str("tabw off end"));
    const int n = q->ksmps;
    // Index and value advance independently, so an audio value can be written at a control-rate
    // index and the other way round.
    const int istep = p->audioIndex ? 1 : 0, vstep = p->audioValue ? 1 : 0;
    for (int k = 0; k < n; k++) {
        MYFLT x = p->xndx[k * istep];
        int64_t i = fast_index(x, p->mode, p->xbmul);
        if (i < 0 || i > p->len) {
            // The raw index is printed only in normalised mode, where it differs from the table
            // position.
            if (p->mode)
                quarelMessage(q, "ndx: %f \n", static_cast<double>(x));
            return perf_error(q, "%s", Str("tabw off end"));
        }
        p->table[i] = p->xval[k * vstep];
    }
    return 0;
}

// Init-time forms: the table is looked up at every call and the guard
// point is refused. The off-end reports go to the running (init) pass.
int fastabi(QUAREL *q, void *data)
{
    auto *p = static_cast<FastTab *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->xfn);
    if (!ftp)
        return init_error(q, "%s", Str("tab_i: incorrect table number"));
    // Scaling is done in double from the length just looked up, without the factor that tab stores
    // at init.
    double x = *p->ixmode == 0 ? static_cast<double>(*p->xndx)
                               : static_cast<double>(*p->xndx) * ftp->flen;
    int64_t i = trunc_index(x);
    // Unlike tab, the upper end is exclusive: in a table of 1024 the last index accepted is 1023.
    if (i < 0 || i >= ftp->flen)
        return init_error(q, Str("tab_i off end: table number: %d\n"),
                          static_cast<int>(trunc_index(*p->xfn)));
    *p->rslt = ftp->data[i];
    return 0;
}

int fastabiw(QUAREL *q, void *data)
{
    auto *p = static_cast<FastTabW *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->xfn);
    if (!ftp)
        return init_error(q, "%s", Str("tabw_i: incorrect table number"));
    double x = *p->ixmode == 0 ? static_cast<double>(*p->xndx)
                               : static_cast<double>(*p->xndx) * ftp->flen;
    int64_t i = trunc_index(x);
    if (i < 0 || i >= ftp->flen)
        return init_error(q, "%s", Str("tabw_i off end"));
    ftp->data[i] = *p->xval;
    return 0;
}

// ---- table slots ----
// A slot holds the number of the table bound to it, not its samples, so a
// table replaced or freed later can never leave the slot pointing at freed
// memory: readers find the table of that number as it is now.

struct SlotInit {
    OpcodeInstanceHeader h;
    MYFLT *ifn;
};

struct SlotRead {
    OpcodeInstanceHeader h;
    MYFLT *r, *ndx;
    // Points at the engine-wide entry rather than a copy of the number, so rebinding the slot
    // reaches readers that are already running.
    int32_t *slot;
};

int32_t *slots(QUAREL *q)
{
    return q->standardOpcodeGlobals->tbTables;
}

// Binds slot N, fixed at compile time by the template. The slot keeps its old number when the new
// one is refused.
template <int N>
int tb_init(QUAREL *q, void *data)
{
    auto *p = static_cast<SlotInit *>(data);
    // Rounds to the nearest number, so 2.9999 names table 3. The range test that follows turns NaN
    // and values beyond int into 0, which is then rejected.
    double v = std::nearbyint(static_cast<double>(*p->ifn));
    int n = (v >= 1 && v <= 2147483647.0) ? static_cast<int>(v) : 0;
    MYFLT *values = nullptr;
    if (n < 1 || quarelGetTable(q, &values, n) < 0)
        return init_error(q, "%s", Str("tab_init: incorrect table number"));
    slots(q)[N] = n;
    return 0;
}

// The direct reader: index limited to 0 .. length (the guard point
// included); an empty slot, or one whose table is gone, reads 0.
int tb_read(QUAREL *q, void *data)
{
    auto *p = static_cast<SlotRead *>(data);
    const FunctionTable *ftp = current_table(q, *p->slot);
    if (!ftp) {
        *p->r = 0;
        return 0;
    }
    // With a length of 8, an index of -3 reads sample 0 and an index of 20 reads sample 8.
    int64_t i = trunc_index(*p->ndx);
    i = i < 0 ? 0 : (i > ftp->flen ? ftp->flen : i);
    *p->r = ftp->data[i];
    return 0;
}

// First call: bind the slot and make the reader this instance's routine.
template <int N, bool Init>
int tb_first(QUAREL *q, void *data)
{
    auto *p = static_cast<SlotRead *>(data);
    // The slot address is fixed here once, which is why tb_read must be reached through this
    // routine first.
    p->slot = &slots(q)[N];
    // The routine to replace depends on the pass: the init pointer for the .i form and the
    // performance pointer for the .k form.
    if (Init)
        p->h.iopadr = tb_read;
    else
        p->h.opadr = tb_read;
    // Reads at once, so that the first call delivers a value too.
    return tb_read(q, data);
}

// ---- resonxk ----

struct ResonXK {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *kcf, *kbw, *ord, *iscl, *istor;
    int32_t scale;
    int32_t loop;
    MYFLT c1, c2, c3;
    // Two arrays in one block, yt2 straight after yt1: the last output of each layer and the one
    // before it.
    MYFLT *yt1, *yt2;
    MYFLT cosf, prvcf, prvbw;
    AuxChunk aux;
};

// Sentinel that no centre frequency or bandwidth equals on the first pass.
constexpr MYFLT kNoParameterYet = -100.0f;

int krsnsetx(QUAREL *q, void *data)
{
    auto *p = static_cast<ResonXK *>(data);
    double scl = std::trunc(static_cast<double>(*p->iscl));
    if (!(scl == 0 || scl == 1 || scl == 2))
        return init_error(q, Str("illegal reson iscl value, %f"), static_cast<double>(*p->iscl));
    p->scale = static_cast<int32_t>(scl);
    double layers = std::nearbyint(static_cast<double>(*p->ord));
    // Bounded so the state stays a sane size.
    p->loop = !(layers >= 1) ? 4 : (layers > 65536 ? 65536 : static_cast<int32_t>(layers));
    size_t bytes = static_cast<size_t>(p->loop) * 2 * sizeof(MYFLT);
    // Memory is requested only when there is none or the block is too small; otherwise earlier
    // state can be carried on.
    bool fresh = !p->aux.auxp || p->aux.size < bytes;
    // A skip request without memory to keep allocates anyway.
    if (fresh)
        quarelAuxAlloc(q, bytes, &p->aux);
    p->yt1 = static_cast<MYFLT *>(p->aux.auxp);
    // Recomputed at each init, since the layer count, and with it the start of the second half,
    // may change.
    p->yt2 = p->yt1 + p->loop;
    // Zero istor asks for a clean start, so kept memory is cleared.
    if (*p->istor == 0 && !fresh)
        std::memset(p->aux.auxp, 0, bytes);
    else
        quarel::clear_unsound(p->yt1, 2 * static_cast<size_t>(p->loop));
    // Makes the first performance call compute both parameters and the coefficients.
    p->prvcf = p->prvbw = kNoParameterYet;
    return 0;
}

int kresonx(QUAREL *q, void *data)
{
    auto *p = static_cast<ResonXK *>(data);
    if (!p->yt1)
        return perf_error(q, "%s", Str("resonxk: not initialised"));
    quarel::clear_unsound(p->yt1, 2 * static_cast<size_t>(p->loop));  // y2 follows y1
    bool changed = false;
    if (*p->kcf != p->prvcf) {
        p->prvcf = *p->kcf;
        // The filter advances once per ksmps samples, so frequency and bandwidth are scaled by
        // ksmps to suit the lower rate.
        p->cosf = std::cos(p->prvcf * q->tpidsr * static_cast<MYFLT>(q->ksmps));
        changed = true;
    }
    if (*p->kbw != p->prvbw) {
        p->prvbw = *p->kbw;
        // A negative bandwidth acts as its magnitude: it would put the
        // poles outside the unit circle.
        p->c3 = std::exp(std::fabs(p->prvbw) * q->mtpdsr * static_cast<MYFLT>(q->ksmps));
        changed = true;
    }
    // Coefficients depend on both parameters together, so they are recomputed when either has
    // moved and reused otherwise.
    if (changed) {
        MYFLT c3p1 = p->c3 + 1;
        p->c2 = 4 * p->c3 * p->cosf / c3p1;
        // Only the input gain c1 varies with the scaling mode; c2 and c3, which set the resonance,
        // stay the same.
        if (p->scale == 1)
            p->c1 = (1 - p->c3) * std::sqrt(1 - p->c2 * p->c2 / (4 * p->c3));
        else if (p->scale == 2)
            p->c1 = std::sqrt((1 - p->c3) * (c3p1 * c3p1 - p->c2 * p->c2) / c3p1);
        else
            p->c1 = 1;
    }
    MYFLT x = *p->asig;
    // Each layer's output is the next layer's input, so the number of layers sets how steep the
    // response is.
    for (int32_t j = 0; j < p->loop; j++) {
        MYFLT y = p->c1 * x + p->c2 * p->yt1[j] - p->c3 * p->yt2[j];
        // The older value must be shifted before the newer one is overwritten, or both would hold
        // y.
        p->yt2[j] = p->yt1[j];
        p->yt1[j] = y;
        x = y;
    }
    *p->ar = x;
    return 0;
}

// ---- nlalp ----

struct Nlalp {
    OpcodeInstanceHeader h;
    MYFLT *aout, *ain, *klfact, *knfact, *istor, *iextra;
    // The filter's memory between periods, kept in double although the signal is MYFLT.
    double m0, m1;
};

int nlalp_set(QUAREL *, void *data)
{
    auto *p = static_cast<Nlalp *>(data);
    // A non-zero istor skips the reset and continues from the previous state.
    if (*p->istor == 0)
        p->m0 = p->m1 = 0;
    return 0;
}

// A one-sample recursion with a linear factor and one acting on the magnitude. From zero state
// with factors 0.5 and 0, the inputs 1 and 0 give 0.5 and then 1 - 0.25 = 0.75.
int nlalp(QUAREL *q, void *data)
{
    auto *p = static_cast<Nlalp *>(data);
    const double lf = *p->klfact, nf = *p->knfact;
    double m0 = p->m0, m1 = p->m1;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        // The output needs the previous m0, so it is saved before the new one replaces it.
        double prev = m0;
        m0 = static_cast<double>(p->ain[i]) - m1;
        m1 = lf * m0 + nf * std::fabs(m0);
        p->aout[i] = static_cast<MYFLT>(prev + m1);
    }
    p->m0 = m0;
    p->m1 = m1;
    return 0;
}

// ---- adsynt2 ----

struct Adsynt2 {
    OpcodeInstanceHeader h;
    MYFLT *sr, *kamp, *kcps, *ifn, *ifreqtbl, *iamptbl, *icnt, *iphs;
    FunctionTable *ftp, *freqtp, *amptp;
    int32_t count;
    // Raised by a failed init so that the audio routine refuses to run with missing or short
    // tables.
    int32_t inerr;
    // One 24-bit phase per partial, kept between periods.
    AuxChunk lphs;
    // Amplitude each partial reached at the end of the last period, where the next ramp begins.
    AuxChunk pamp;
};

int adsynt2_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Adsynt2 *>(data);
    p->inerr = 0;
    FunctionTable *ftp = quarelFTFind(q, p->ifn);
    if (!ftp) {
        p->inerr = 1;
        return init_error(q, "%s", Str("adsynt2: wavetable not found!"));
    }
    p->ftp = ftp;
    double cnt = std::trunc(static_cast<double>(*p->icnt));
    // NaN or less than 1 gives one partial, and 1048576 is the most, which bounds the memory
    // requested below.
    int32_t count = !(cnt >= 1) ? 1 : (cnt > 1048576 ? 1048576 : static_cast<int32_t>(cnt));
    p->count = count;
    FunctionTable *fr = quarelFTnp2Find(q, p->ifreqtbl);
    if (!fr) {
        p->inerr = 1;
        return init_error(q, "%s", Str("adsynt2: freqtable not found!"));
    }
    // The table is indexed by partial number and not bounds-checked in the audio loop, so it must
    // hold at least count entries.
    if (fr->flen < count) {
        p->inerr = 1;
        return init_error(q, "%s", Str("adsynt2: partial count is greater than freqtable size!"));
    }
    p->freqtp = fr;
    FunctionTable *am = quarelFTnp2Find(q, p->iamptbl);
    if (!am) {
        p->inerr = 1;
        return init_error(q, "%s", Str("adsynt2: amptable not found!"));
    }
    if (am->flen < count) {
        p->inerr = 1;
        return init_error(q, "%s", Str("adsynt2: partial count is greater than amptable size!"));
    }
    p->amptp = am;
    const size_t bytes = static_cast<size_t>(count) * sizeof(uint32_t);
    bool fresh = !p->lphs.auxp || p->lphs.size < bytes;
    if (fresh)
        quarelAuxAlloc(q, bytes, &p->lphs);
    auto *lphs = static_cast<uint32_t *>(p->lphs.auxp);
    // Above 1 each partial gets a random phase, 0 to 1 sets a common one, and a negative value
    // leaves the phases as they are.
    MYFLT iphs = *p->iphs;
    if (iphs > 1) {
        for (int32_t i = 0; i < count; i++) {
            float r = static_cast<float>((quarelRand31(&q->randSeed1) - 1) / 2147483645.0);
            // Scales 0 .. 1 to 24 bits. The mask wraps a full turn to 0, so a draw of exactly 1
            // stays in range.
            lphs[i] = static_cast<uint32_t>(static_cast<int32_t>(r * 16777216.0f)) & 0xffffffu;
        }
    } else if (iphs >= 0) {
        // A start phase of 0.25 becomes 4194304; 1 gives 16777216, which the mask turns into 0.
        uint32_t ph = static_cast<uint32_t>(static_cast<int32_t>(iphs * 16777216.0f)) & 0xffffffu;
        for (int32_t i = 0; i < count; i++)
            lphs[i] = ph;
    }
    // Clears the kept amplitudes, so that partials fade in from silence after a new init.
    if (p->pamp.auxp && p->pamp.size >= static_cast<size_t>(count) * sizeof(MYFLT))
        std::memset(p->pamp.auxp, 0, static_cast<size_t>(count) * sizeof(MYFLT));
    else
        quarelAuxAlloc(q, static_cast<size_t>(count) * sizeof(MYFLT), &p->pamp);
    return 0;
}

// Phase increment of a frequency: 24-bit phase units, wrapped, with
// non-finite frequencies standing still.
inline uint32_t phase_increment(double units)
{
    if (!(std::fabs(units) < 4.0e18))
        return 0;
    // A negative value wraps modulo 2^32, and after the 24-bit mask it steps the phase backwards:
    // phase 10 with -1 goes to 9.
    return static_cast<uint32_t>(static_cast<int64_t>(units));
}

int adsynt2(QUAREL *q, void *data)
{
    auto *p = static_cast<Adsynt2 *>(data);
    if (p->inerr || !p->ftp || !p->lphs.auxp || !p->pamp.auxp)
        return perf_error(q, "%s", Str("adsynt2: not initialised"));
    const int n = q->ksmps;
    MYFLT *out = p->sr;
    // Partials are added into the output, so it has to start from zero.
    std::memset(out, 0, static_cast<size_t>(n) * sizeof(MYFLT));
    const MYFLT *wave = p->ftp->data;
    const int lobits = p->ftp->lobits;
    const MYFLT *freqs = p->freqtp->data, *amps = p->amptp->data;
    auto *lphs = static_cast<uint32_t *>(p->lphs.auxp);
    auto *pamp = static_cast<MYFLT *>(p->pamp.auxp);
    const MYFLT amp = *p->kamp, cps = *p->kcps;
    // Phase units per sample for 1 Hz. At a rate of 48000 that is about 349.525, so 440 Hz
    // advances by 153791 after truncation.
    const MYFLT sicvt = 16777216.0f / q->sr;
    for (int32_t c = 0; c < p->count; c++) {
        MYFLT target = amps[c] * amp;
        MYFLT a = pamp[c];
        // Ramps linearly over the period to avoid an amplitude step. With ksmps 4 a rise from 0 to
        // 1 uses 0, 0.25, 0.5 and 0.75.
        MYFLT step = (target - a) * q->ksmpsReciprocal;
        uint32_t inc = phase_increment(static_cast<double>(sicvt * (freqs[c] * cps)));
        uint32_t phs = lphs[c];
        for (int i = 0; i < n; i++) {
            // The shift turns the 24-bit phase into a table index; with lobits 14 the indices run
            // from 0 to 1023.
            out[i] += wave[phs >> lobits] * a;
            phs = (phs + inc) & 0xffffffu;
            a += step;
        }
        // Stores the target itself rather than the summed ramp, so rounding does not build up from
        // period to period.
        pamp[c] = target;
        lphs[c] = phs;
    }
    return 0;
}

// ---- max_k ----

struct MaxK {
    OpcodeInstanceHeader h;
    MYFLT *kout, *asig, *ktrig, *imaxflag;
    // Running extreme, or the running sum in mode 4, carried across periods until a trigger.
    MYFLT max;
    // Samples added since the last trigger; used by mode 4 alone.
    int32_t counter;
};

int maxk_set(QUAREL *, void *data)
{
    auto *p = static_cast<MaxK *>(data);
    p->max = 0;
    p->counter = 0;
    return 0;
}

int maxk(QUAREL *q, void *data)
{
    auto *p = static_cast<MaxK *>(data);
    const int n = q->ksmps;
    const MYFLT *a = p->asig;
    MYFLT m = p->max;
    // The mode is read each period and its fraction is dropped, so 1.7 acts as 1.
    double mode = std::trunc(static_cast<double>(*p->imaxflag));
    if (mode == 1) {
        for (int i = 0; i < n; i++)
            m = std::fabs(a[i]) > m ? std::fabs(a[i]) : m;
    } else if (mode == 2) {
        for (int i = 0; i < n; i++)
            m = a[i] > m ? a[i] : m;
    } else if (mode == 3) {
        for (int i = 0; i < n; i++)
            m = a[i] < m ? a[i] : m;
    } else if (mode == 4) {
        p->counter += n;
        for (int i = 0; i < n; i++)
            m += a[i];
    } else {
        return perf_error(q, "%s", Str("max_k: invalid imaxflag value"));
    }
    p->max = m;
    // The output is written only on a trigger and otherwise keeps its last value. The current
    // period is already included at this point.
    if (*p->ktrig != 0) {
        // Three periods of 64 samples since the last trigger divide the sum by 192. The counter is
        // reset with the sum so the next average starts afresh.
        if (mode == 4) {
            *p->kout = p->counter ? p->max / static_cast<MYFLT>(p->counter) : 0;
            p->counter = 0;
        } else {
            *p->kout = p->max;
        }
        p->max = 0;
    }
    return 0;
}

// ---- mandel ----

struct Mandel {
    OpcodeInstanceHeader h;
    MYFLT *kr, *koutrig, *ktrig, *kx, *ky, *kmaxIter;
    // Last point computed, compared with the inputs so that an unmoved point is not iterated
    // again.
    MYFLT oldx, oldy;
    int32_t oldCount;
};

// Coordinates no point is first asked for.
constexpr MYFLT kNoPointYet = -99999.0f;

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Instrumented for fuzzing, a billion iterations take minutes.
constexpr int64_t kMostIterations = 1000000;
#else
// The cap also keeps the count within the 32 bits of oldCount.
constexpr int64_t kMostIterations = 1000000000;
#endif

int mandel_set(QUAREL *, void *data)
{
    auto *p = static_cast<Mandel *>(data);
    p->oldx = p->oldy = kNoPointYet;
    // No iteration count is negative, so the first computed point always reports a change.
    p->oldCount = -1;
    return 0;
}

// Iterates z = z*z + c from zero and returns the steps completed before |z| reaches 2. For c = 1 +
// 0i, z is 1 and then 2, so the loop breaks with a count of 1; a point that stays inside returns
// the limit.
int mandel(QUAREL *, void *data)
{
    auto *p = static_cast<Mandel *>(data);
    const MYFLT px = *p->kx, py = *p->ky;
    if (*p->ktrig != 0 && (px != p->oldx || py != p->oldy)) {
        double lim = std::trunc(static_cast<double>(*p->kmaxIter));
        int64_t maxIter = !(lim > 0) ? 0 : (lim > kMostIterations ? kMostIterations : static_cast<int64_t>(lim));
        MYFLT zr = 0, zi = 0;
        int64_t i = 0;
        for (; i < maxIter; i++) {
            // Both new parts are computed from the old pair before either is stored.
            MYFLT nr = zr * zr - zi * zi + px;
            MYFLT ni = 2 * zr * zi + py;
            zr = nr;
            zi = ni;
            if (!(zr * zr + zi * zi < 4))  // a NaN point escapes at once
                break;
        }
        p->oldx = px;
        p->oldy = py;
        *p->koutrig = i == p->oldCount ? 0 : 1;
        // Kept for later calls without a trigger or with an unmoved point, which repeat this count
        // and report no change.
        p->oldCount = static_cast<int32_t>(i);
        *p->kr = static_cast<MYFLT>(i);
    } else {
        *p->kr = static_cast<MYFLT>(p->oldCount);
        *p->koutrig = 0;
    }
    return 0;
}

// ---- exitnow ----

struct NoArgs {
    OpcodeInstanceHeader h;
};

// Leaves through the engine's jump with code 0 instead of returning an error to the caller.
int exitnow(QUAREL *q, void *)
{
    quarelLongJmp(q, 0);
    return 0;
}

// ---- tabrec, tabplay ----

struct TabRec {
    OpcodeInstanceHeader h;
    MYFLT *ktrig_start, *ktrig_stop, *numtics, *kfn;
    MYFLT *inargs[kMaxArgs];
    int32_t recording;
    int32_t numins;
    int32_t currtic;
    // Frame number since the start; it is multiplied by the number of inputs to find the place in
    // the table.
    int64_t ndx;
    int32_t tablen;
    MYFLT *table;
    // Table number of the present binding; another number in kfn causes a new binding at the next
    // start trigger.
    MYFLT old_fn;
    FunctionTable *ftp;  // the table `table` belongs to
};

struct TabPlay {
    OpcodeInstanceHeader h;
    MYFLT *ktrig, *numtics, *kfn;
    // These pointers come from the input list, as the table row declares no outputs, and playback
    // writes through them.
    MYFLT *outargs[kMaxArgs];
    int32_t playing;
    int32_t numouts;
    int32_t currtic;
    int64_t ndx;
    int32_t tablen;
    MYFLT *table;
    MYFLT old_fn;
    FunctionTable *ftp;
};

int tabrec_set(QUAREL *, void *data)
{
    auto *p = static_cast<TabRec *>(data);
    p->recording = 0;
    p->currtic = 0;
    p->ndx = 0;
    // The first four inputs are the two triggers, the tic count and the table number; the rest are
    // recorded.
    p->numins = quarelGetInputArgCnt(p) - 4;
    return 0;
}

int tabplay_set(QUAREL *, void *data)
{
    auto *p = static_cast<TabPlay *>(data);
    p->playing = 0;
    p->currtic = 0;
    p->ndx = 0;
    p->numouts = quarelGetInputArgCnt(p) - 3;
    return 0;
}

// Binds the numbered table: length, recording position (sample 1) and the
// tic count in sample 0. A table replaced or freed since is bound anew on
// the next start, and frames are never moved through a stale pointer.
template <class P>
bool bind_rec_table(QUAREL *q, P *p, int *result)
{
    MYFLT *values = nullptr;
    int64_t n = trunc_index(*p->kfn);
    // The number is range-tested before the cast to int, and a number out of range takes the same
    // error path as a missing table.
    int len = (n >= 1 && n <= 2147483647) ? quarelGetTable(q, &values, static_cast<int>(n)) : -1;
    if (len < 0) {
        *result = perf_error(q, Str("Invalid ftable no. %f"), static_cast<double>(*p->kfn));
        return false;
    }
    p->ftp = current_table(q, n);
    p->tablen = len;
    values[0] = *p->numtics;
    // Frames start after sample 0, which carries the tic count, so table is one sample ahead of
    // the data pointer. binding_current relies on this offset.
    p->table = values + 1;
    p->old_fn = *p->kfn;
    return true;
}

// The bound table is still the one in the store (it may have been
// replaced or freed since the binding).
template <class P>
bool binding_current(QUAREL *q, P *p)
{
    if (!p->table || !p->ftp)
        return false;
    FunctionTable *now = current_table(q, trunc_index(p->old_fn));
    // Pointer, sample address and length must all agree, since a table may keep its header while
    // its data is replaced or resized.
    return now == p->ftp && now->data + 1 == p->table && now->flen == p->tablen;
}

// Handles start, then stop, then one frame, so a start trigger records its first frame in the same
// period.
int tabrec_k(QUAREL *q, void *data)
{
    auto *p = static_cast<TabRec *>(data);
    if (*p->ktrig_start != 0) {
        if (*p->kfn != p->old_fn || !binding_current(q, p)) {
            int r;
            if (!bind_rec_table(q, p, &r))
                return r;
        }
        p->recording = 1;
        p->ndx = 0;
        p->currtic = 0;
    }
    if (*p->ktrig_stop != 0) {
        // Stop triggers are counted as tics. With numtics 4 and a tic on the start period, the
        // count is 1 at once and the fourth tic after the start ends the recording.
        if (static_cast<MYFLT>(p->currtic) >= *p->numtics) {
            p->recording = 0;
            return 0;
        }
        p->currtic++;
    }
    if (p->recording) {
        // Checked each period, because the table can change while a recording is running.
        if (!binding_current(q, p)) {
            p->recording = 0;
            return 0;
        }
        const int64_t count = p->numins;
        // The whole frame must fit. With length 8 and two inputs, frames 0, 1 and 2 fill samples 1
        // to 6, and frame 3 fails because 2 + 3 * 2 is not below 8. Beyond the end, frames are
        // dropped without an error.
        if (count > 0 && count + p->ndx * count < p->tablen) {
            MYFLT *frame = p->table + p->ndx * count;
            for (int64_t k = 0; k < count; k++)
                frame[k] = *p->inargs[k];
        }
        if (p->ndx < INT64_MAX / 4)
            p->ndx++;
    }
    return 0;
}

// Each trigger counts one tic, and playback goes back to the first frame whenever the count has
// come round to 0.
int tabplay_k(QUAREL *q, void *data)
{
    auto *p = static_cast<TabPlay *>(data);
    if (*p->ktrig != 0) {
        if (*p->kfn != p->old_fn || !binding_current(q, p)) {
            int r;
            if (!bind_rec_table(q, p, &r))
                return r;
            p->currtic = 0;
            p->ndx = 0;
        }
        p->playing = 1;
        // With numtics 4, the triggers 1, 5 and 9 rewind, and those between let the playback run
        // on.
        if (p->currtic == 0)
            p->ndx = 0;
        // Reached when numtics is zero or negative, or has dropped to the current count or below
        // it.
        if (static_cast<MYFLT>(p->currtic) >= *p->numtics) {
            p->playing = 0;
            return 0;
        }
        int64_t tics = trunc_index(*p->numtics);
        // Fewer than one whole tic: every trigger restarts the playback.
        p->currtic = tics > 0 ? static_cast<int32_t>((p->currtic + 1) % tics) : 0;
    }
    if (p->playing) {
        if (!binding_current(q, p)) {
            p->playing = 0;
            return 0;
        }
        const int64_t count = p->numouts;
        // The same fit test as in tabrec_k; past the last full frame the outputs keep their
        // values.
        if (count > 0 && count + p->ndx * count < p->tablen) {
            const MYFLT *frame = p->table + p->ndx * count;
            for (int64_t k = 0; k < count; k++)
                *p->outargs[k] = frame[k];
        }
        if (p->ndx < INT64_MAX / 4)
            p->ndx++;
    }
    return 0;
}

// ---- changed ----

struct Changed {
    OpcodeInstanceHeader h;
    MYFLT *r;
    MYFLT *args[kMaxArgs];
    int32_t numargs;
    MYFLT old[kMaxArgs];
};

int changed_set(QUAREL *, void *data)
{
    auto *p = static_cast<Changed *>(data);
    int n = quarelGetInputArgCnt(p);
    p->numargs = n < 0 ? 0 : (n > kMaxArgs ? kMaxArgs : n);
    // Starting from 0, an input that is non-zero at the first call is reported as changed.
    for (int32_t j = 0; j < p->numargs; j++)
        p->old[j] = 0;
    return 0;
}

// Reports 1 in a period where at least one input differs from its remembered value. A NaN input
// differs from itself, so it is reported each time.
int changed(QUAREL *, void *data)
{
    auto *p = static_cast<Changed *>(data);
    bool any = false;
    for (int32_t j = 0; j < p->numargs; j++) {
        if (*p->args[j] != p->old[j]) {
            any = true;
            break;
        }
    }
    // The search stops at the first difference, so all values are refreshed here; otherwise a
    // second input that changed in the same period would be reported again later.
    if (any)
        for (int32_t j = 0; j < p->numargs; j++)
            p->old[j] = *p->args[j];
    *p->r = any ? 1 : 0;
    return 0;
}

// ---- the module's table ----

constexpr auto &row = quarel::opcode_row;
using quarel::kAllPasses;
using quarel::kControlOnly;
using quarel::kInitAudio;
using quarel::kInitControl;
using quarel::kInitOnly;
using quarel::kTableRead;
using quarel::kTableWrite;

// Expands a row macro for 0 to 15. The numbers must be literals, since they become part of the
// opcode name and a template argument.
#define QL_SIXTEEN(M)                                                                           \
    M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), M(12), M(13),     \
        M(14), M(15)
#define QL_SLOT_INIT(N)                                                                         \
    row("tb" #N "_init", sizeof(SlotInit), kInitOnly | kTableRead, "", "i", tb_init<N>, nullptr, \
        nullptr)
// There is no init routine: tb_first runs at the first control pass and then installs tb_read in
// its place.
#define QL_SLOT_K(N)                                                                            \
    row("tb" #N ".k", sizeof(SlotRead), kControlOnly, "k", "k", nullptr, tb_first<N, false>,    \
        nullptr)
#define QL_SLOT_I(N)                                                                            \
    row("tb" #N ".i", sizeof(SlotRead), kInitOnly, "i", "i", tb_first<N, true>, nullptr, nullptr)

// Block sizes and type strings must agree with the structs, whose pointer members are laid out as
// outputs first and inputs after them.
const OpcodeEntry tabaccess_rows[] = {
    row("resonxk", sizeof(ResonXK), kInitControl, "k", "kkkooo", krsnsetx, kresonx, nullptr),
    row("tab_i", sizeof(FastTab), kInitOnly | kTableRead, "i", "iio", fastabi, nullptr, nullptr),
    row("tab", sizeof(FastTab), kAllPasses | kTableRead, "s", "xio", fastabset_read, fastabk,
        fastab),
    row("tabw_i", sizeof(FastTabW), kInitOnly | kTableWrite, "", "iiio", fastabiw, nullptr,
        nullptr),
    row("tabw", sizeof(FastTabW), kAllPasses | kTableWrite, "", "xxio", fastabwset, fastabwk,
        fastabw),
    QL_SIXTEEN(QL_SLOT_INIT),
    QL_SIXTEEN(QL_SLOT_K),
    QL_SIXTEEN(QL_SLOT_I),
    row("nlalp", sizeof(Nlalp), kInitAudio, "a", "akkoo", nlalp_set, nullptr, nlalp),
    row("adsynt2", sizeof(Adsynt2), kInitAudio | kTableRead, "a", "kkiiiio", adsynt2_set, nullptr,
        adsynt2),
    row("exitnow", sizeof(NoArgs), kInitOnly, "", "", exitnow, nullptr, nullptr),
    // tabrec writes its table: ordered against readers
    row("tabrec", sizeof(TabRec), kInitControl | kTableWrite, "", "kkkkz", tabrec_set, tabrec_k,
        nullptr),
    row("tabplay", sizeof(TabPlay), kInitControl | kTableRead, "", "kkkz", tabplay_set,
        tabplay_k, nullptr),
    row("changed", sizeof(Changed), kInitControl, "k", "z", changed_set, changed, nullptr),
    row("max_k", sizeof(MaxK), kInitAudio, "k", "aki", maxk_set, nullptr, maxk),
    row("mandel", sizeof(Mandel), kInitControl, "kk", "kkkk", mandel_set, mandel, nullptr),
};
// 5 rows before the slot rows, 3 times 16 slot rows and 8 after them make 61; adding or removing a
// row means changing this number.
static_assert(sizeof tabaccess_rows / sizeof tabaccess_rows[0] == 61);

#undef QL_SLOT_I
#undef QL_SLOT_K
#undef QL_SLOT_INIT
#undef QL_SIXTEEN

}  // namespace

extern "C" int tabaccess_init_(QUAREL *q)
{
    return quarel::append_rows(q, tabaccess_rows);
}
