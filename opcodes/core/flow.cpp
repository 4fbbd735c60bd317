// Flow control: jumps in the init and performance chains, timed jumps,
// reinitialisation, tied-note tests, holding and ending notes, counted loops.
//
// A jump moves the engine's chain cursor to the label's predecessor in that
// chain; the chain walk then carries on with the opcode after it.
#include "engine/performance/parallel.h"
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/flow.h"
#include "engine/compiler/statement.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/performance/insert.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// A condition slot holds an integer word in the storage of a MYFLT. The bits are copied, not
// converted, and memcpy does this without breaking the aliasing rules. Zero is false, anything
// else true.
inline int32_t bool_word(const MYFLT *slot)
{
    int32_t w;
    std::memcpy(&w, slot, sizeof w);
    return w;
}

// The cursor is set to the opcode before the label because the walk goes on through nextInit. A
// label without a predecessor in the init chain leaves the cursor alone, so execution falls
// through to the next opcode.
inline void init_jump(QUAREL *q, const LabelBlock *label)
{
    if (label && label->prevInit)
        q->currentInitOpcode = label->prevInit;
}

// The same for the performance chain. perf_cursor yields a reference, so the assignment moves the
// cursor itself.
inline void perf_jump(QUAREL *q, const LabelBlock *label)
{
    if (label && label->prevPerf)
        quarel::perf_cursor(q) = label->prevPerf;
}

// The rest of the running performance chain is skipped this period.
inline void skip_rest_of_chain(QUAREL *q, OpcodeInstanceHeader *from)
{
    // Without a current cursor the walk starts from the calling opcode, which is itself in the
    // chain.
    OpcodeInstanceHeader *op = quarel::perf_cursor(q) ? quarel::perf_cursor(q) : from;
    while (op->nextPerf)
        op = op->nextPerf;
    // The last opcode has no nextPerf, so the chain walk finds nothing more to run.
    quarel::perf_cursor(q) = op;
}

// The range is tested before the template array is indexed. Number 0 is refused along with
// negative ones, and so is a number in range that has no template.
bool is_defined_instrument(const QUAREL *q, int n)
{
    return n >= 1 && n <= q->maxInstrumentNumber && q->instrumentTemplates &&
           q->instrumentTemplates[n];
}

}  // namespace

extern "C" {

int igoto(QUAREL *q, void *data)
{
    init_jump(q, static_cast<GotoState *>(data)->label);
    return 0;
}

int kgoto(QUAREL *q, void *data)
{
    perf_jump(q, static_cast<GotoState *>(data)->label);
    return 0;
}

int icgoto(QUAREL *q, void *data)
{
    auto *p = static_cast<CondGotoState *>(data);
    if (bool_word(p->cond))
        init_jump(q, p->label);
    return 0;
}

int kcgoto(QUAREL *q, void *data)
{
    auto *p = static_cast<CondGotoState *>(data);
    if (bool_word(p->cond))
        perf_jump(q, p->label);
    return 0;
}

// At init only an init-time condition is known; a control-rate one is
// decided every period.
int ingoto(QUAREL *q, void *data)
{
    auto *p = static_cast<CondGotoState *>(data);
    const OpcodeStatement *st = p->h.statement;
    // Type 'b' marks an init-time condition. For any other type the word is not decided yet, and a
    // leftover zero would count as false and make this negated jump fire.
    if (st && st->text.firstInputType == 'b' && !bool_word(p->cond))
        init_jump(q, p->label);
    return 0;
}

int kngoto(QUAREL *q, void *data)
{
    auto *p = static_cast<CondGotoState *>(data);
    if (!bool_word(p->cond))
        perf_jump(q, p->label);
    return 0;
}

// Converts seconds to whole control periods, rounding to the nearest: 0.0126 s at a kr of 1000
// gives 12.6 + 0.5 = 13.1, truncated to 13. Both counters are set afresh by each init, so a reinit
// pass over this opcode restarts the timing.
int timset(QUAREL *q, void *data)
{
    auto *p = static_cast<TimoutState *>(data);
    double kr = q->kr;
    p->startPeriods = quarel::trunc_int(static_cast<double>(*p->start) * kr + 0.5);
    p->durationPeriods = quarel::trunc_int(static_cast<double>(*p->duration) * kr + 0.5);
    if (p->startPeriods < 0 || p->durationPeriods < 0)
        return init_error(q, "%s", Str("negative time period"));
    return 0;
}

// Waits out the start periods, then jumps for the duration periods, then falls through for good.
// With start 2 and duration 3, calls 1 and 2 fall through, calls 3 to 5 jump while the counter
// goes 2, 1, 0, and call 6 takes it to -1, where it stays.
int timout(QUAREL *q, void *data)
{
    auto *p = static_cast<TimoutState *>(data);
    if (p->startPeriods > 0) {
        p->startPeriods--;
        return 0;
    }
    // Stops counting once spent, so a long note cannot wrap it.
    if (p->durationPeriods >= 0 && --p->durationPeriods >= 0)
        perf_jump(q, p->label);
    return 0;
}

int rireturn(QUAREL *, void *) { return 0; }

// Runs a second init pass for one stretch of the chain while the note is performing. reinitFlag
// tells opcodes such as rigoto, tigoto, tival and ihold which kind of pass they are in. The
// performance cursor is not saved or moved here, so performance goes on after this opcode.
int reinit(QUAREL *q, void *data)
{
    auto *p = static_cast<GotoState *>(data);
    if (!p->label || !p->label->prevInit)
        return 0;
    // Restored afterwards: the pass runs inside a performance pass, and
    // error reports after it must not take it for a running init pass.
    OpcodeInstanceHeader *savedCursor = q->currentInitOpcode;
    InstrumentInstance *savedInstance = q->currentInstance;
    q->reinitFlag = 1;
    // Init routines that look at currentInstance must find the note this opcode belongs to.
    q->currentInstance = p->h.instance;
    q->currentInitOpcode = p->label->prevInit;
    // The next opcode is looked up from the cursor on each turn, so an init jump made inside the
    // pass, for example by rigoto or loop_lt.i, is followed.
    while (OpcodeInstanceHeader *op = q->currentInitOpcode->nextInit) {
        if (op->iopadr == rireturn)
            break;
        // The cursor has to move before the routine is called; moved afterwards, it would
        // overwrite a jump the routine had just made.
        q->currentInitOpcode = op;
        if (op->iopadr)
            op->iopadr(q, op);
    }
    q->reinitFlag = 0;
    q->currentInitOpcode = savedCursor;
    q->currentInstance = savedInstance;
    return 0;
}

// Jumps only in a reinit pass, which lets such a pass leave out init code that the note's first
// init ran.
int rigoto(QUAREL *q, void *data)
{
    if (q->reinitFlag)
        init_jump(q, static_cast<GotoState *>(data)->label);
    return 0;
}

// Jumps when the note is tied to a previous one, but not in a reinit pass, where the tie is no
// longer the reason for running init code.
int tigoto(QUAREL *q, void *data)
{
    if (q->tieFlag && !q->reinitFlag)
        init_jump(q, static_cast<GotoState *>(data)->label);
    return 0;
}

// During a reinit pass the output keeps the value from the note's own init.
int tival(QUAREL *q, void *data)
{
    if (!q->reinitFlag)
        *static_cast<TivalState *>(data)->r = q->tieFlag ? 1.0f : 0.0f;
    return 0;
}

// Holding is decided once, at the note's own init, so a reinit pass leaves it alone. The block's
// own instance is used when the engine names no current one.
int ihold(QUAREL *q, void *data)
{
    if (q->reinitFlag)
        return 0;
    InstrumentInstance *ip = q->currentInstance;
    if (!ip)
        ip = static_cast<OpcodeInstanceHeader *>(data)->instance;
    if (ip)
        hold_note(q, ip);
    return 0;
}

int turnoff(QUAREL *q, void *data)
{
    auto *h = static_cast<OpcodeInstanceHeader *>(data);
    InstrumentInstance *ip = h->instance;
    if (!ip)
        return 0;
    // The note is the outermost caller of any user-defined opcode body.
    while (ip->udoBuffers && ip->udoBuffers->callerInstance)
        ip = ip->udoBuffers->callerInstance;
    xturnoff(q, ip);
    // With no release time the note is over at once, so the opcodes after this one must not run.
    // With a release time the chain goes on, so that the release can be performed.
    if (ip->releaseTime <= 0)
        skip_rest_of_chain(q, h);
    return 0;
}

}  // extern "C"

namespace {

// Turns off instances of instrument v by the mode bits: 8 held notes only,
// 4 exact p1 only, low bits 0 all, 1 the first, 2 the last.
int turnoff2_number(QUAREL *q, Turnoff2State *p, MYFLT v)
{
    // Written as a negated test so that NaN is turned away too. Zero, negative and NaN values do
    // nothing and are not errors.
    if (!(v > 0))
        return 0;
    // Only the whole part selects the instrument. The unrounded v is kept for the exact p1 test:
    // 4.25 looks at instrument 4, and with mode bit 4 ends only instances whose p1 equals 4.25.
    int n = quarel::trunc_int(v);
    if (!is_defined_instrument(q, n))
        return perf_error(q, "%s", Str("turnoff2: invalid instrument number"));
    int mode = quarel::trunc_int(static_cast<double>(*p->mode) + 0.5);
    bool allowRelease = *p->release != 0.0f;
    // The low two bits choose all, first or last, and 3 has no meaning. That rules out 3, 7, 11
    // and 15, so 14 is the highest mode accepted: held notes, exact p1, last one.
    if (mode < 0 || mode > 15 || (mode & 3) == 3)
        return perf_error(q, "%s", Str("turnoff2: invalid mode parameter"));

    // A held note is one with a negative offtim. Notes already releasing are passed over only when
    // releases are allowed; otherwise they still qualify and can be cut off during their release.
    auto qualifies = [&](const InstrumentInstance *ip) {
        return !((mode & 8) && ip->offtim >= 0.0) && !((mode & 4) && ip->p1 != v) &&
               !(allowRelease && ip->releasing);
    };
    auto end_note = [&](InstrumentInstance *ip) {
        if (allowRelease)
            xturnoff(q, ip);
        else
            xturnoff_now(q, ip);
    };
    // The walk begins after activeAnchor, which is the list head and not a note. The loops below
    // stop at the first instance with another insno, so they rely on instances of one instrument
    // standing next to each other in the list.
    auto first_of_n = [&]() -> InstrumentInstance * {
        InstrumentInstance *ip = q->activeAnchor ? q->activeAnchor->nxtact : nullptr;
        while (ip && ip->insno != n)
            ip = ip->nxtact;
        return ip;
    };

    if ((mode & 3) == 0) {
        InstrumentInstance *ip = first_of_n();
        while (ip && ip->insno == n) {
            // The link is read first because ending ip may take it off the active list.
            InstrumentInstance *next = ip->nxtact;
            if (!qualifies(ip)) {
                ip = next;
                continue;
            }
            end_note(ip);
            // Ending a note can end others (its deinit work); then the
            // saved link may lead into a free list, so start over.
            // Already ended notes no longer qualify or are off the list.
            ip = next && !next->actflg ? first_of_n() : next;
        }
    } else {
        // The first and last modes share this scan. If A, B and C qualify in list order, mode 1
        // breaks at A, while mode 2 keeps overwriting the choice and ends with C. Finding none is
        // not an error.
        InstrumentInstance *chosen = nullptr;
        for (InstrumentInstance *ip = first_of_n(); ip && ip->insno == n; ip = ip->nxtact) {
            if (!qualifies(ip))
                continue;
            chosen = ip;
            if ((mode & 3) == 1)
                break;
        }
        if (chosen)
            end_note(chosen);
    }
    // The note that called this opcode may have been among those ended; its remaining opcodes must
    // then not run.
    if (p->h.instance && !p->h.instance->actflg)
        skip_rest_of_chain(q, &p->h);
    return 0;
}

}  // namespace

extern "C" {

int turnoff2k(QUAREL *q, void *data)
{
    auto *p = static_cast<Turnoff2State *>(data);
    return turnoff2_number(q, p, *p->instrument);
}

// Looked up at performance time, so an unknown name is a performance
// error of this note rather than an init error outside any init pass.
int turnoff2S(QUAREL *q, void *data)
{
    auto *p = static_cast<Turnoff2State *>(data);
    int n = strarg2insno_p(q, reinterpret_cast<char *>(p->instrument));
    if (n <= 0)
        return 0;
    // A name yields a whole number, so with mode bit 4 only instances whose p1 has no fraction
    // match.
    return turnoff2_number(q, p, static_cast<MYFLT>(n));
}

}  // extern "C"

namespace {

enum class LoopTest { Less, LessEqual, Greater, GreaterEqual };

// Steps the index, stores it and tells whether to loop again. The step comes before the test:
// index 0, step 1, limit 3 with Less gives 1 and 2 (jump), then 3 (stop), so a body placed before
// the opcode runs three times. The Greater forms subtract, so a positive step counts down. The
// stepped index is stored on the final pass too.
template <LoopTest T>
bool loop_step(LoopState *p)
{
    MYFLT x = *p->index;
    // Step and limit are read before the index is written, so the result does not depend on
    // whether the arguments share a variable.
    MYFLT d = *p->step, m = *p->limit;
    if constexpr (T == LoopTest::Less || T == LoopTest::LessEqual)
        x += d;
    else
        x -= d;
    *p->index = x;
    switch (T) {
    case LoopTest::Less: return x < m;
    case LoopTest::LessEqual: return x <= m;
    case LoopTest::Greater: return x > m;
    case LoopTest::GreaterEqual: return x >= m;
    }
    // Not reached for the four enumerators; it gives the function a return value after the switch.
    return false;
}

template <LoopTest T>
int loop_i(QUAREL *q, void *data)
{
    auto *p = static_cast<LoopState *>(data);
    if (loop_step<T>(p))
        init_jump(q, p->label);
    return 0;
}

// The jump stays within the current chain walk, so a loop back to an earlier label runs all its
// turns inside one control period.
template <LoopTest T>
int loop_k(QUAREL *q, void *data)
{
    auto *p = static_cast<LoopState *>(data);
    if (loop_step<T>(p))
        perf_jump(q, p->label);
    return 0;
}

}  // namespace

extern "C" {

// Templates cannot have C linkage, so these plain functions give each instantiation a name that
// the header can declare and the rows can use.
int loop_l_i(QUAREL *q, void *data) { return loop_i<LoopTest::Less>(q, data); }
int loop_le_i(QUAREL *q, void *data) { return loop_i<LoopTest::LessEqual>(q, data); }
int loop_g_i(QUAREL *q, void *data) { return loop_i<LoopTest::Greater>(q, data); }
int loop_ge_i(QUAREL *q, void *data) { return loop_i<LoopTest::GreaterEqual>(q, data); }
int loop_l_p(QUAREL *q, void *data) { return loop_k<LoopTest::Less>(q, data); }
int loop_le_p(QUAREL *q, void *data) { return loop_k<LoopTest::LessEqual>(q, data); }
int loop_g_p(QUAREL *q, void *data) { return loop_k<LoopTest::Greater>(q, data); }
int loop_ge_p(QUAREL *q, void *data) { return loop_k<LoopTest::GreaterEqual>(q, data); }

}  // extern "C"

namespace {

using namespace quarel::row_flags;

// The two routines go into the init and control slots; the audio slot stays null for all flow
// opcodes. The size is narrowed to 16 bits, so a block has to stay below 65536 bytes.
constexpr OpcodeEntry row(const char *name, size_t dataSize, uint16_t flags, const char *out,
                          const char *in, SUBR init, SUBR control)
{
    return OpcodeEntry{name, static_cast<uint16_t>(dataSize), flags, out, in, init, control,
                       nullptr, nullptr, 0};
}

constexpr size_t GO = sizeof(GotoState);
constexpr size_t CG = sizeof(CondGotoState);
constexpr size_t LP = sizeof(LoopState);
constexpr size_t T2 = sizeof(Turnoff2State);
// Opcodes without arguments still need room for the header, which ihold and turnoff read.
constexpr size_t NONE = sizeof(OpcodeInstanceHeader);

}  // namespace

// A row marked kByFirstLetter has no types or routines of its own; the suffixed rows below it
// supply them for the type of the first argument. The argument strings must match the order of the
// pointers after the header in each block. kEndOfRows has to stay last, as it marks the end of the
// table.
extern "C" const OpcodeEntry flow_rows[] = {
    row("igoto", GO, kInitOnly, "", "l", igoto, nullptr),
    row("kgoto", GO, kControlOnly, "", "l", nullptr, kgoto),
    row("goto", GO, kInitControl, "", "l", igoto, kgoto),
    row("cigoto", CG, kInitOnly, "", "Bl", icgoto, nullptr),
    row("ckgoto", CG, kControlOnly, "", "Bl", nullptr, kcgoto),
    row("cggoto", CG, kInitControl, "", "Bl", icgoto, kcgoto),
    row("cngoto", CG, kInitControl, "", "Bl", ingoto, kngoto),
    row("timout", sizeof(TimoutState), kInitControl, "", "iil", timset, timout),
    row("reinit", GO, kControlOnly, "", "l", nullptr, reinit),
    row("rigoto", GO, kInitOnly, "", "l", rigoto, nullptr),
    row("rireturn", NONE, kInitOnly, "", "", rireturn, nullptr),
    row("tigoto", GO, kInitOnly, "", "l", tigoto, nullptr),
    row("tival", sizeof(TivalState), kInitOnly, "i", "", tival, nullptr),
    row("ihold", NONE, kInitOnly, "", "", ihold, nullptr),
    row("turnoff", NONE, kControlOnly, "", "", nullptr, turnoff),
    row("turnoff2", kByFirstLetter, kChannelWrite, nullptr, nullptr, nullptr, nullptr),
    row("turnoff2.S", T2, kControlOnly, "", "Skk", nullptr, turnoff2S),
    row("turnoff2.c", T2, kControlOnly, "", "ikk", nullptr, turnoff2k),
    row("turnoff2.k", T2, kControlOnly, "", "kkk", nullptr, turnoff2k),
    row("turnoff2.i", T2, kControlOnly, "", "ikk", nullptr, turnoff2k),
    row("turnoff2.r", T2, kControlOnly, "", "ikk", nullptr, turnoff2k),
    row("loop_lt", kByFirstLetter, 0, nullptr, nullptr, nullptr, nullptr),
    row("loop_le", kByFirstLetter, 0, nullptr, nullptr, nullptr, nullptr),
    row("loop_gt", kByFirstLetter, 0, nullptr, nullptr, nullptr, nullptr),
    row("loop_ge", kByFirstLetter, 0, nullptr, nullptr, nullptr, nullptr),
    row("loop_lt.i", LP, kInitOnly, "", "iiil", loop_l_i, nullptr),
    row("loop_le.i", LP, kInitOnly, "", "iiil", loop_le_i, nullptr),
    row("loop_gt.i", LP, kInitOnly, "", "iiil", loop_g_i, nullptr),
    row("loop_ge.i", LP, kInitOnly, "", "iiil", loop_ge_i, nullptr),
    row("loop_lt.k", LP, kControlOnly, "", "kkkl", nullptr, loop_l_p),
    row("loop_le.k", LP, kControlOnly, "", "kkkl", nullptr, loop_le_p),
    row("loop_gt.k", LP, kControlOnly, "", "kkkl", nullptr, loop_g_p),
    row("loop_ge.k", LP, kControlOnly, "", "kkkl", nullptr, loop_ge_p),
    quarel::kEndOfRows,
};
