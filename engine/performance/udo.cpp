// User-defined opcodes and sub-instruments. Every call owns a body instance
// that is never on the active list: its init chain runs inside the call's
// init routine and its performance chain inside the call's performance
// routine, with the engine's current fields saved around it.
#include "engine/performance/parallel.h"
#include "engine/performance/instance.h"
#include "engine/performance/udo.h"
#include "engine/compiler/statement.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/common/support.h"

#include <array>
#include <cstring>

namespace {

// Argument slots of the xin and xout rows.
constexpr int kXinSmall = 16;
constexpr int kXinMedium = 64;
constexpr int kXinLarge = 256;

template <size_t N>
struct XinBlock {
    OpcodeInstanceHeader h;
    MYFLT *args[N];
};

struct SetksmpsBlock {
    OpcodeInstanceHeader h;
    MYFLT *ksmps;
};

struct NstrnumBlock {
    OpcodeInstanceHeader h;
    MYFLT *result;
    MYFLT *instrument;
};

// The record of an f variable: eight header words, then its frame memory.
// Copying it shares the frames between caller and body.
struct FsigRecord {
    int32_t header[8];
    AuxChunk frame;
};

// Type strings of N "N" letters.
template <size_t N>
constexpr std::array<char, N + 1> letters(char c)
{
    std::array<char, N + 1> a{};
    for (size_t i = 0; i < N; i++)
        a[i] = c;
    return a;
}
constexpr auto kN16 = letters<kXinSmall>('N');
constexpr auto kN64 = letters<kXinMedium>('N');
constexpr auto kN256 = letters<kXinLarge>('N');

// The engine-wide rate fields a body with its own ksmps changes, and the
// global variables "kr" and "ksmps" of the pool.
struct Rates {
    int ksmps;
    MYFLT kr, onedkr, ksmpsReciprocal, maxLenByKr;
    int64_t kcounter;
};

MYFLT *global_kr(QUAREL *q) { return q->constantPool ? q->constantPool + q->poolConstantCount + 1 : nullptr; }
MYFLT *global_ksmps(QUAREL *q) { return q->constantPool ? q->constantPool + q->poolConstantCount + 2 : nullptr; }

Rates save_rates(QUAREL *q)
{
    return {q->ksmps, q->kr, q->onedkr, q->ksmpsReciprocal, q->maxLenByKr, q->kcounter};
}

void set_rate_globals(QUAREL *q, int ksmps, MYFLT kr)
{
    if (MYFLT *g = global_ksmps(q))
        *g = static_cast<MYFLT>(ksmps);
    if (MYFLT *g = global_kr(q))
        *g = kr;
}

void restore_rates(QUAREL *q, const Rates &r)
{
    q->ksmps = r.ksmps;
    q->kr = r.kr;
    q->onedkr = r.onedkr;
    q->ksmpsReciprocal = r.ksmpsReciprocal;
    q->maxLenByKr = r.maxLenByKr;
    q->kcounter = r.kcounter;
    set_rate_globals(q, r.ksmps, r.kr);
}

// Makes `n` the engine's ksmps and the call's local rates.
void apply_local_ksmps(QUAREL *q, UserOpcodeInstance *u, int n)
{
    u->localKsmps = n;
    u->localKsmpsReciprocal = 1.0f / static_cast<MYFLT>(n);
    u->localKr = q->sr / static_cast<MYFLT>(n);
    u->localKrReciprocal = 1.0f / u->localKr;
    u->localControlIncrementScale = 16777216.0f / u->localKr;
    q->ksmps = n;
    q->ksmpsReciprocal = u->localKsmpsReciprocal;
    q->kr = u->localKr;
    q->onedkr = u->localKrReciprocal;
    q->maxLenByKr = u->localControlIncrementScale;
    set_rate_globals(q, n, u->localKr);
}

bool valid_local_ksmps(int n, int ksmps) { return n >= 1 && n <= ksmps && ksmps % n == 0; }

const char *opcode_name(const OpcodeInstanceHeader *h)
{
    const char *s = h->statement ? h->statement->text.opcodeName : nullptr;
    return s ? s : "";
}

int statement_inputs(const OpcodeInstanceHeader *h)
{
    const StatementText &t = h->statement->text;
    return t.inputIndexes ? t.inputIndexes->count : t.inputNames ? t.inputNames->count : 0;
}

int statement_outputs(const OpcodeInstanceHeader *h)
{
    const StatementText &t = h->statement->text;
    return t.outputIndexes ? t.outputIndexes->count : t.outputNames ? t.outputNames->count : 0;
}

const OpcodeEntry *row_of(QUAREL *q, const OpcodeInstanceHeader *h)
{
    if (!h->statement || !q->opcodeEntries)
        return nullptr;
    int i = h->statement->text.opcodeIndex;
    if (i <= 0 || i >= q->opcodeEntriesEnd - q->opcodeEntries)
        return nullptr;
    return &q->opcodeEntries[i];
}

// Takes a free instance of template n (allocating one when none is free)
// as the body of a call; the caller's chain field passes to the body.
InstrumentInstance *take_body(QUAREL *q, int n)
{
    InstrumentTemplate *tp = q->instrumentTemplates[n];
    if (!tp->freeInstances)
        instance_alloc(q, n);
    InstrumentInstance *body = tp->freeInstances;
    if (!body)
        return nullptr;
    tp->freeInstances = body->nxtact;
    body->nxtact = nullptr;
    body->prvact = nullptr;
    body->actflg++;
    tp->activeCount++;
    tp->activationCount++;
    return body;
}

// The body's init pass. Jump opcodes move currentInitOpcode, so the walk
// continues from wherever it points after each routine.
void run_init_chain(QUAREL *q, InstrumentInstance *body)
{
    q->currentInstance = body;
    for (q->currentInitOpcode = body->nextInit; q->currentInitOpcode;
         q->currentInitOpcode = q->currentInitOpcode->nextInit)
        q->currentInitOpcode->iopadr(q, q->currentInitOpcode);
}

// One performance pass of the body's chain; a performance error moves
// currentPerfOpcode to the chain's end, which ends the walk.
void run_perf_chain(QUAREL *q, InstrumentInstance *body)
{
    for (quarel::perf_cursor(q) = body->nextPerf; quarel::perf_cursor(q);
         quarel::perf_cursor(q) = quarel::perf_cursor(q)->nextPerf)
        quarel::perf_cursor(q)->opadr(q, quarel::perf_cursor(q));
}

// After the caller was turned off inside its call, the rest of its chain
// must not run in this period.
void end_caller_chain(QUAREL *q, OpcodeInstanceHeader *call)
{
    OpcodeInstanceHeader *op = call;
    while (op->nextPerf)
        op = op->nextPerf;
    quarel::perf_cursor(q) = op;
}

// P-fields 1 to m of a body, from the instance that called it out to the
// note: each caller gives those up to its own pmax.
void fill_body_pfields(QUAREL *q, InstrumentInstance *body, InstrumentInstance *caller, int m)
{
    MYFLT *dst = pfield(body, 0);
    int k = 1;
    for (InstrumentInstance *src = caller; src && k <= m;) {
        InstrumentTemplate *tp = q->instrumentTemplates[src->insno];
        int top = tp ? tp->pmax : 3;
        if (top < 3)
            top = 3;
        for (; k <= m && k <= top; k++)
            dst[k] = *pfield(src, k);
        src = src->udoBuffers ? src->udoBuffers->callerInstance : nullptr;
    }
}

// ---- argument transfer lists ----

enum ListKind { kListI, kListS, kListA, kListK, kListF, kListT };

// The six position lists (i, S, a, k, f, t), each ended by -1.
struct PositionLists {
    const int16_t *list[6];
};

PositionLists split_lists(const int16_t *p)
{
    PositionLists r{};
    for (int k = 0; k < 6; k++) {
        r.list[k] = p;
        while (*p >= 0)
            p++;
        p++;
    }
    return r;
}

void copy_string(QUAREL *q, MYFLT *dst, const MYFLT *src)
{
    size_t max = q->strVarMaxLen > 0 ? static_cast<size_t>(q->strVarMaxLen) - 1 : 0;
    auto *d = reinterpret_cast<char *>(dst);
    const auto *s = reinterpret_cast<const char *>(src);
    size_t n = 0;
    while (n < max && s[n])
        n++;
    std::memmove(d, s, n);
    d[n] = '\0';
}

// Copies the init-time values (i and S lists) from src[pos] to dst[pos].
// Positions beyond either side's slots, or unnamed arguments, are skipped.
struct ArgSide {
    MYFLT **ptr;
    int count;
    MYFLT *at(int pos) const { return pos < count ? ptr[pos] : nullptr; }
};

void copy_init_values(QUAREL *q, const PositionLists &l, ArgSide src, ArgSide dst)
{
    for (const int16_t *p = l.list[kListI]; *p >= 0; p++)
        if (MYFLT *s = src.at(*p), *d = dst.at(*p); s && d)
            *d = *s;
    for (const int16_t *p = l.list[kListS]; *p >= 0; p++)
        if (MYFLT *s = src.at(*p), *d = dst.at(*p); s && d)
            copy_string(q, d, s);
}

// The k values as they stand at init: the body's init pass (an i() of an
// input, say) and the caller's statements after the call see them, not 0;
// every period copies them again.
void copy_control_values(const PositionLists &l, ArgSide src, ArgSide dst)
{
    for (const int16_t *p = l.list[kListK]; *p >= 0; p++)
        if (MYFLT *s = src.at(*p), *d = dst.at(*p); s && d)
            *d = *s;
}

// Writes the a, k, f and t lists at `out`; f and t records are copied now
// as well. Returns the entry after the last list.
MYFLT **build_lists(const PositionLists &l, ArgSide src, ArgSide dst, MYFLT **out)
{
    for (int kind = kListA; kind <= kListT; kind++) {
        for (const int16_t *p = l.list[kind]; *p >= 0; p++) {
            MYFLT *s = src.at(*p), *d = dst.at(*p);
            if (!s || !d)
                continue;
            if (kind == kListF)
                std::memcpy(d, s, sizeof(FsigRecord));
            else if (kind == kListT)
                std::memcpy(d, s, sizeof(VectorVariable));
            *out++ = s;
            *out++ = d;
        }
        *out++ = nullptr;
    }
    return out;
}

// Entry after the four input lists: where the output lists begin.
MYFLT **skip_lists(MYFLT **t)
{
    for (int kind = 0; kind < 4; kind++) {
        while (*t)
            t += 2;
        t++;
    }
    return t;
}

// Copies the pairs of one list: `words` floats per pair for a lists
// (with the offsets), a whole record for f and t.
inline MYFLT **copy_audio(MYFLT **t, int n, int srcOffset, int dstOffset)
{
    for (; *t; t += 2)
        std::memcpy(t[1] + dstOffset, t[0] + srcOffset, sizeof(MYFLT) * static_cast<size_t>(n));
    return t + 1;
}

inline MYFLT **copy_control(MYFLT **t)
{
    for (; *t; t += 2)
        *t[1] = *t[0];
    return t + 1;
}

template <class Record>
inline MYFLT **copy_records(MYFLT **t)
{
    for (; *t; t += 2)
        std::memcpy(t[1], t[0], sizeof(Record));
    return t + 1;
}

// k, f and t lists, from the k list on.
inline MYFLT **copy_control_lists(MYFLT **t)
{
    t = copy_control(t);
    t = copy_records<FsigRecord>(t);
    return copy_records<VectorVariable>(t);
}

inline MYFLT **skip_list(MYFLT **t)
{
    while (*t)
        t += 2;
    return t + 1;
}

UserOpcodeIoBuffers *body_buffers(QUAREL *q, OpcodeInstanceHeader *h, const char *opname)
{
    UserOpcodeIoBuffers *b = h->instance ? h->instance->udoBuffers : nullptr;
    if (!b || !b->opcodeInfo || !b->callerBlock) {
        quarel::init_error(q, Str("%s: only allowed inside a user-defined opcode"), opname);
        return nullptr;
    }
    return b;
}

// Calls nested deeper than this are refused at init: an opcode or a
// sub-instrument that calls itself without end would exhaust the stack.
constexpr int kMaxCallDepth = 1000;
thread_local int callDepth = 0;

}  // namespace

extern "C" {

int useropcdset(QUAREL *q, void *p)
{
    auto *u = static_cast<UserOpcodeInstance *>(p);
    OpcodeInstanceHeader *savedInit = q->currentInitOpcode;
    InstrumentInstance *savedInstance = q->currentInstance;
    InstrumentInstance *caller = u->h.instance;
    u->localKsmps = q->ksmps;
    u->ksmpsScale = 1;

    const OpcodeEntry *row = row_of(q, &u->h);
    UserOpcodeInfo *info = row ? row->userOpcodeInfo : nullptr;
    int n = info ? info->instrumentNumber : 0;
    if (!info || n <= 0 || !q->instrumentTemplates || !q->instrumentTemplates[n])
        return quarel::init_error(q, Str("%s: opcode body not found"), opcode_name(&u->h));

    MYFLT *ksmpsArg = u->arguments[info->outputCount + info->inputCount];
    MYFLT given = ksmpsArg ? *ksmpsArg : 0.0f;
    if (given != 0.0f) {
        int m = given < 2147483647.0f && given > -2147483648.0f ? static_cast<int>(given) : -1;
        if (!valid_local_ksmps(m, q->ksmps))
            return quarel::init_error(q, Str("%s: invalid local ksmps value: %d"),
                                      info->name ? info->name : opcode_name(&u->h), m);
        u->localKsmps = m;
    }

    quarel::NestingLevel depth(callDepth);
    if (callDepth > kMaxCallDepth)
        return q->quarelInitError(q, Str("%s: user-defined opcode calls nested too deeply (over %d)"),
                                  info->name ? info->name : opcode_name(&u->h), kMaxCallDepth);

    const Rates kept = save_rates(q);
    try {
        if (u->localKsmps != q->ksmps) {
            u->ksmpsScale = q->ksmps / u->localKsmps;
            apply_local_ksmps(q, u, u->localKsmps);
            q->kcounter *= u->ksmpsScale;
        }

        if (!u->bodyInstance) {
            InstrumentInstance *body = take_body(q, n);
            if (!body) {
                restore_rates(q, kept);
                return quarel::init_error(q, Str("%s: opcode body not found"), opcode_name(&u->h));
            }
            body->udoCallChain = caller->udoCallChain;
            body->subinstrCallChain = nullptr;
            caller->udoCallChain = u;
            u->bodyInstance = body;
            UserOpcodeIoBuffers *b = body->udoBuffers;
            u->ioBuffers = b;
            b->opcodeInfo = info;
            for (int i = 0; i < 8; i++)
                b->transfers[i] = nullptr;
            b->callerBlock = u;
            b->callerInstance = caller;
            u->callerInstance = caller;
        }

        InstrumentInstance *body = u->bodyInstance;
        body->midiChannel = caller->midiChannel;
        body->noteNumber = caller->noteNumber;
        body->velocity = caller->velocity;
        body->releasing = caller->releasing;
        body->offBeat = caller->offBeat;
        body->offtim = caller->offtim;
        body->releaseTime = caller->releaseTime * u->ksmpsScale;
        body->sustained = 0;
        body->nextOverlap = nullptr;

        InstrumentTemplate *tp = q->instrumentTemplates[n];
        if (tp->pmax < 4) {
            for (int k = 1; k <= 3; k++)
                *pfield(body, k) = *pfield(caller, k);
        } else {
            fill_body_pfields(q, body, caller, tp->pmax);
        }

        run_init_chain(q, body);

        caller->releasing = body->releasing;
        caller->offBeat = body->offBeat;
        caller->offtim = body->offtim;
        caller->p3 = body->p3;
        q->currentInitOpcode = savedInit;
        q->currentInstance = savedInstance;

        if (q->ksmps != kept.ksmps) {
            restore_rates(q, kept);
            caller->releaseTime = body->releaseTime / u->ksmpsScale;
            u->h.opadr = useropcd1;
        } else {
            caller->releaseTime = body->releaseTime;
            u->h.opadr = useropcd2;
        }
    } catch (...) {
        // A fatal error leaves the call; the caller's rates must not stay local.
        restore_rates(q, kept);
        throw;
    }
    return 0;
}

int useropcd(QUAREL *q, void *p)
{
    auto *h = static_cast<OpcodeInstanceHeader *>(p);
    return quarel::perf_error(q, Str("%s: not initialised"), opcode_name(h));
}

int useropcd2(QUAREL *q, void *p)
{
    auto *u = static_cast<UserOpcodeInstance *>(p);
    InstrumentInstance *body = u->bodyInstance;
    if (!body)
        return useropcd(q, p);
    OpcodeInstanceHeader *saved = quarel::perf_cursor(q);
    // A body that works only at init ("xout 1, 2" or an i-time value given
    // to a k output) still hands its results out every period.
    body->releasing = u->h.instance->releasing;
    const int ksmps = q->ksmps;
    MYFLT **t = u->ioBuffers->transfers;
    t = copy_audio(t, ksmps, 0, 0);
    t = copy_control_lists(t);
    if (body->nextPerf)
        run_perf_chain(q, body);
    if (u->bodyInstance) {
        t = copy_audio(t, ksmps, 0, 0);
        copy_control_lists(t);
    }
    quarel::perf_cursor(q) = saved;
    if (!u->bodyInstance)
        end_caller_chain(q, &u->h);
    return 0;
}

int useropcd1(QUAREL *q, void *p)
{
    auto *u = static_cast<UserOpcodeInstance *>(p);
    InstrumentInstance *body = u->bodyInstance;
    if (!body)
        return useropcd(q, p);
    body->releasing = u->h.instance->releasing;
    OpcodeInstanceHeader *saved = quarel::perf_cursor(q);
    const Rates kept = save_rates(q);
    const int local = u->localKsmps;
    try {
        q->ksmps = local;
        q->kr = u->localKr;
        q->onedkr = u->localKrReciprocal;
        q->ksmpsReciprocal = u->localKsmpsReciprocal;
        q->maxLenByKr = u->localControlIncrementScale;
        set_rate_globals(q, local, u->localKr);
        q->kcounter *= u->ksmpsScale;

        MYFLT **in = u->ioBuffers->transfers;
        MYFLT **out = skip_lists(in);
        for (int offset = 0; offset < kept.ksmps; offset += local) {
            MYFLT **t = copy_audio(in, local, offset, 0);
            copy_control_lists(t);
            run_perf_chain(q, body);
            // A body turned off with its caller is not run again.
            if (!u->bodyInstance)
                break;
            copy_audio(out, local, 0, offset);
            q->kcounter++;
        }
        if (u->bodyInstance)
            copy_control_lists(skip_list(out));
    } catch (...) {
        restore_rates(q, kept);
        throw;
    }
    restore_rates(q, kept);
    quarel::perf_cursor(q) = saved;
    if (!u->bodyInstance)
        end_caller_chain(q, &u->h);
    return 0;
}

int xinset(QUAREL *q, void *p)
{
    auto *h = static_cast<OpcodeInstanceHeader *>(p);
    UserOpcodeIoBuffers *b = body_buffers(q, h, "xin");
    if (!b)
        return q->initErrorCount;
    UserOpcodeInfo *info = b->opcodeInfo;
    UserOpcodeInstance *call = b->callerBlock;
    const OpcodeEntry *row = row_of(q, h);
    int slots = row && row->outputTypes ? static_cast<int>(std::strlen(row->outputTypes)) : 0;
    ArgSide src{call->arguments + info->outputCount, info->inputCount};
    ArgSide dst{reinterpret_cast<XinBlock<1> *>(p)->args, slots};
    PositionLists l = split_lists(info->inputIndexLists);

    copy_init_values(q, l, src, dst);
    copy_control_values(l, src, dst);
    MYFLT **t = b->transfers;
    if (!t[0] && !t[1]) {
        t = build_lists(l, src, dst, t);
        for (int i = 0; i < 4; i++)
            t[i] = nullptr;
    }
    return 0;
}

int xoutset(QUAREL *q, void *p)
{
    auto *h = static_cast<OpcodeInstanceHeader *>(p);
    UserOpcodeIoBuffers *b = body_buffers(q, h, "xout");
    if (!b)
        return q->initErrorCount;
    UserOpcodeInfo *info = b->opcodeInfo;
    UserOpcodeInstance *call = b->callerBlock;
    const OpcodeEntry *row = row_of(q, h);
    int slots = row && row->inputTypes ? static_cast<int>(std::strlen(row->inputTypes)) : 0;
    // The row's "N" stands for the whole room of the block.
    if (row && row->dataSize > sizeof(OpcodeInstanceHeader))
        slots = static_cast<int>((row->dataSize - sizeof(OpcodeInstanceHeader)) / sizeof(MYFLT *));
    ArgSide src{reinterpret_cast<XinBlock<1> *>(p)->args, slots};
    ArgSide dst{call->arguments, info->outputCount};
    PositionLists l = split_lists(info->outputIndexLists);

    copy_init_values(q, l, src, dst);
    copy_control_values(l, src, dst);
    MYFLT **t = b->transfers;
    t = (t[0] || t[1] || t[2] || t[3]) ? skip_lists(t) : t + 4;
    if (t[0] || t[1])
        return 0;
    build_lists(l, src, dst, t);
    return 0;
}

int setksmpsset(QUAREL *q, void *p)
{
    auto *s = static_cast<SetksmpsBlock *>(p);
    MYFLT v = *s->ksmps;
    int n = v < 2147483647.0f && v > -2147483648.0f ? static_cast<int>(v) : -1;
    if (n == 0)
        return 0;
    UserOpcodeIoBuffers *b = body_buffers(q, &s->h, "setksmps");
    if (!b)
        return q->initErrorCount;
    if (!valid_local_ksmps(n, q->ksmps))
        return quarel::init_error(q, Str("setksmps: invalid ksmps value: %d"), n);
    int r = q->ksmps / n;
    UserOpcodeInstance *call = b->callerBlock;
    call->ksmpsScale *= r;
    s->h.instance->releaseTime *= r;
    apply_local_ksmps(q, call, n);
    q->kcounter *= r;
    return 0;
}

int nstrnumset(QUAREL *q, void *p)
{
    auto *s = static_cast<NstrnumBlock *>(p);
    int isString = s->h.statement ? (s->h.statement->text.inputStringMask & 1) : 0;
    int n = strarg2insno(q, s->instrument, isString);
    *s->result = static_cast<MYFLT>(n);
    return n > 0 ? 0 : -1;
}

int subinstrset(QUAREL *q, void *p)
{
    auto *s = static_cast<SubinstrumentCall *>(p);
    OpcodeInstanceHeader *savedInit = q->currentInitOpcode;
    InstrumentInstance *savedInstance = q->currentInstance;
    InstrumentInstance *caller = s->h.instance;
    const bool initOnly = s->h.opadr == nullptr;
    MYFLT **inputs = initOnly ? s->arguments : s->arguments + kSubinstrOutputs;
    const int inputCount = s->h.statement ? statement_inputs(&s->h) : 1;

    int isString = s->h.statement ? (s->h.statement->text.inputStringMask & 1) : 0;
    int n = strarg2insno(q, inputs[0], isString);
    if (n < 0)
        return -1;
    if (!initOnly && s->h.statement && statement_outputs(&s->h) > q->nchnls)
        return quarel::init_error(q, "%s",
                                  Str("subinstr: number of output args greater than nchnls"));

    quarel::NestingLevel depth(callDepth);
    if (callDepth > kMaxCallDepth)
        return q->quarelInitError(q, Str("subinstr: instrument %d calls nested too deeply (over %d)"),
                                  n, kMaxCallDepth);

    InstrumentTemplate *tp = q->instrumentTemplates[n];
    // A call whose first init failed has no body even in a reinit or tie.
    const bool fresh = (!q->reinitFlag && !q->tieFlag) || !s->bodyInstance;
    // Checked before a body is taken, so a refused call holds none.
    if (tp->pmax - 3 < inputCount - 1)
        return quarel::init_error(q, "%s", Str("subinstr: too many p-fields"));
    if (fresh) {
        InstrumentInstance *body = take_body(q, n);
        if (!body)
            return quarel::init_error(q, Str("Cannot Find Instrument %d"), n);
        body->subinstrCallChain = caller->subinstrCallChain;
        body->udoCallChain = nullptr;
        caller->subinstrCallChain = s;
        s->bodyInstance = body;
        body->p1 = static_cast<MYFLT>(n);
        s->ioBuffers.opcodeInfo = nullptr;
        s->ioBuffers.callerBlock = nullptr;
        s->ioBuffers.transfers = nullptr;
        s->ioBuffers.callerInstance = caller;
        body->udoBuffers = &s->ioBuffers;
        s->callerInstance = caller;
    }

    InstrumentInstance *body = s->bodyInstance;
    body->releaseTime = caller->releaseTime;
    body->releasing = caller->releasing;
    body->offBeat = caller->offBeat;
    body->offtim = caller->offtim;
    body->p2 = caller->p2;
    body->p3 = caller->p3;
    body->midiChannel = caller->midiChannel;
    body->noteNumber = caller->noteNumber;
    body->velocity = caller->velocity;
    body->sustained = 0;
    body->nextOverlap = nullptr;

    for (int i = 1; i < inputCount; i++)
        *pfield(body, i + 3) = inputs[i] ? *inputs[i] : 0.0f;

    if (!initOnly && (fresh || !s->outputBuffer.auxp))
        quarelAuxAlloc(q, sizeof(MYFLT) * static_cast<size_t>(q->nspout), &s->outputBuffer);

    run_init_chain(q, body);

    caller->releaseTime = body->releaseTime;
    caller->releasing = body->releasing;
    caller->offBeat = body->offBeat;
    caller->offtim = body->offtim;
    caller->p3 = body->p3;
    q->currentInitOpcode = savedInit;
    q->currentInstance = savedInstance;
    return 0;
}

int subinstr(QUAREL *q, void *p)
{
    auto *s = static_cast<SubinstrumentCall *>(p);
    InstrumentInstance *body = s->bodyInstance;
    if (!body)
        return quarel::perf_error(q, "%s", Str("subinstr: not initialised"));
    OpcodeInstanceHeader *saved = quarel::perf_cursor(q);
    int savedActive = q->spoutactive;
    MYFLT *savedSpout = q->spout;
    auto *buffer = static_cast<MYFLT *>(s->outputBuffer.auxp);
    q->spout = buffer;
    q->spoutactive = 0;
    body->releasing = s->h.instance->releasing;

    try {
        run_perf_chain(q, body);
    } catch (...) {
        q->spout = savedSpout;
        q->spoutactive = savedActive;
        throw;
    }

    const int outputs = s->h.statement ? statement_outputs(&s->h) : 0;
    const int ksmps = q->ksmps, nchnls = q->nchnls;
    for (int c = 0; c < outputs && c < kSubinstrOutputs; c++) {
        MYFLT *out = s->arguments[c];
        if (!out)
            continue;
        if (q->spoutactive)
            for (int f = 0; f < ksmps; f++)
                out[f] = buffer[f * nchnls + c];
        else
            std::memset(out, 0, sizeof(MYFLT) * static_cast<size_t>(ksmps));
    }
    q->spout = savedSpout;
    q->spoutactive = savedActive;
    quarel::perf_cursor(q) = saved;
    if (!s->bodyInstance)
        end_caller_chain(q, &s->h);
    return 0;
}

using namespace quarel::row_flags;

const OpcodeEntry udo_rows[] = {
    {".userOpcode", static_cast<uint16_t>(sizeof(UserOpcodeInstance)), kAllPasses, "", "",
     useropcdset, useropcd, useropcd, nullptr, 0},
    {"xin", static_cast<uint16_t>(sizeof(XinBlock<kXinSmall>)), kInitOnly, kN16.data(), "", xinset,
     nullptr, nullptr, nullptr, 0},
    {".xin64", static_cast<uint16_t>(sizeof(XinBlock<kXinMedium>)), kInitOnly, kN64.data(), "",
     xinset, nullptr, nullptr, nullptr, 0},
    {".xin256", static_cast<uint16_t>(sizeof(XinBlock<kXinLarge>)), kInitOnly, kN256.data(), "",
     xinset, nullptr, nullptr, nullptr, 0},
    {"xout", static_cast<uint16_t>(sizeof(XinBlock<kXinSmall>)), kInitOnly, "", "N", xoutset,
     nullptr, nullptr, nullptr, 0},
    {".xout64", static_cast<uint16_t>(sizeof(XinBlock<kXinMedium>)), kInitOnly, "", "N", xoutset,
     nullptr, nullptr, nullptr, 0},
    {".xout256", static_cast<uint16_t>(sizeof(XinBlock<kXinLarge>)), kInitOnly, "", "N", xoutset,
     nullptr, nullptr, nullptr, 0},
    {"setksmps", static_cast<uint16_t>(sizeof(SetksmpsBlock)), kInitOnly, "", "i", setksmpsset,
     nullptr, nullptr, nullptr, 0},
    {"nstrnum", static_cast<uint16_t>(sizeof(NstrnumBlock)), kInitOnly, "i", "T", nstrnumset,
     nullptr, nullptr, nullptr, 0},
    {"subinstr", static_cast<uint16_t>(sizeof(SubinstrumentCall)), kInitAudio, "mmmmmmmm", "Tm",
     subinstrset, nullptr, subinstr, nullptr, 0},
    {"subinstrinit", static_cast<uint16_t>(sizeof(SubinstrumentCall)), kInitOnly, "", "Tm",
     subinstrset, nullptr, nullptr, nullptr, 0},
    quarel::kEndOfRows,
};

}  // extern "C"
