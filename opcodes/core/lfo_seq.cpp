// Low-frequency oscillator and trigger sequencer.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>

using quarel::init_error;
using quarel::perf_error;
using quarel::trunc_to_int;

namespace {

// Table steps in one cycle; the table itself has one more point, so that interpolation can read
// past the last step.
constexpr int kSineSize = 4096;
constexpr uint32_t kPhaseMask = 0xffffff;
constexpr double kPhaseOne = 16777216.0;  // 2^24: one cycle
constexpr float kInvPhaseOne = 1.0f / 16777216.0f;

// Most variables one trigseq writes: the longest statement less its inputs.
constexpr int kSeqOutputs = 1994;

// The phase is a 24-bit fraction of a cycle. The table pointer is set only for wave type 0, the
// one type that reads it.
struct LfoState {
    OpcodeInstanceHeader h;
    MYFLT *res, *kamp, *xcps, *iwave;
    AuxChunk sineChunk;
    MYFLT *sine;
    int32_t waveType;
    int32_t lfoPhase;
};

// groupIndex counts groups of valueCount values, not table elements. Once finished is set, trigseq
// does nothing until the next init.
struct TrigseqState {
    OpcodeInstanceHeader h;
    MYFLT *ktrig, *kstart, *kloop, *kinitndx, *kfn;
    MYFLT *outs[kSeqOutputs];
    int32_t groupIndex;
    int32_t valueCount;
    int32_t finished;
    int32_t currentTable;
    MYFLT *tableData;
    int32_t tableLength;  // checked on every read: groups never leave the table
};

// Phase step of one cycle per second at the given rate reciprocal, folded
// into one cycle so that any frequency (negative too) steps by the mask.
inline uint32_t phase_step(MYFLT cps, float inv_rate)
{
    // At 48000 samples per second, 1 Hz gives 16777216 / 48000 = 349.5, cut to 349. A frequency of
    // -1 gives -349, which wraps as unsigned and still steps back correctly under the 24-bit mask.
    double x = std::trunc(static_cast<double>(cps) * kPhaseOne * static_cast<double>(inv_rate));
    // A NaN or infinite frequency leaves the phase standing still.
    if (!std::isfinite(x))
        return 0;
    // Keeps the size below 2^24, so the conversion to int32_t cannot overflow.
    x = std::fmod(x, kPhaseOne);
    return static_cast<uint32_t>(static_cast<int32_t>(x));
}

// Type 0 is a sine, 1 a triangle, 2 a square between 1 and -1, 3 a square between 1 and 0, 4 a
// rising and 5 a falling ramp. The phase must already be masked to 24 bits.
template <int Type>
inline MYFLT wave(const MYFLT *sine, uint32_t p)
{
    if constexpr (Type == 0) {
        uint32_t i = p >> 12;  // p < 2^24, so i <= 4095 and i + 1 <= 4096
        // The upper 12 bits of the phase pick the table point and the lower 12 are the fraction
        // towards the next one.
        MYFLT f = static_cast<MYFLT>(p & 0xfff) * (1.0f / 4096.0f);
        return sine[i] + (sine[i + 1] - sine[i]) * f;
    } else if constexpr (Type == 1) {
        // Position within the quarter cycle, from 0 up to 1. At p = 0x600000, the middle of the
        // second quarter, v is 0.5 and the result is 1 - 0.5 = 0.5.
        MYFLT v = static_cast<MYFLT>((p << 2) & kPhaseMask) * kInvPhaseOne;
        if (p <= 0x3fffff)
            return v;
        if (p <= 0x7fffff)
            return 1.0f - v;
        if (p <= 0xbfffff)
            return -v;
        return v - 1.0f;
    } else if constexpr (Type == 2) {
        return p <= 0x7fffff ? 1.0f : -1.0f;
    } else if constexpr (Type == 3) {
        return p <= 0x7fffff ? 1.0f : 0.0f;
    } else if constexpr (Type == 4) {
        return static_cast<MYFLT>(p) * kInvPhaseOne;
    } else {
        return 1.0f - static_cast<MYFLT>(p) * kInvPhaseOne;
    }
}

// Chooses the wave at run time for lfok, which needs one value per call. The default case is type
// 5, as lfoset refuses types outside 0 to 5.
inline MYFLT wave_of(int type, const MYFLT *sine, uint32_t p)
{
    switch (type) {
    case 0: return wave<0>(sine, p);
    case 1: return wave<1>(sine, p);
    case 2: return wave<2>(sine, p);
    case 3: return wave<3>(sine, p);
    case 4: return wave<4>(sine, p);
    default: return wave<5>(sine, p);
    }
}

// The type is a template argument, so the choice is made once per block and not for each sample.
// The caller must store the returned phase for the next block to join on.
template <int Type>
uint32_t lfo_block(MYFLT *out, int n, const MYFLT *sine, uint32_t phase, uint32_t inc, MYFLT amp)
{
    for (int i = 0; i < n; i++) {
        out[i] = wave<Type>(sine, phase) * amp;
        phase = (phase + inc) & kPhaseMask;
    }
    return phase;
}

}  // namespace

extern "C" {

int lfoset(QUAREL *q, void *data)
{
    auto *p = static_cast<LfoState *>(data);
    // The fraction is dropped, so 1.9 selects type 1.
    int32_t type = trunc_to_int(*p->iwave);
    if (type == 0) {
        if (!p->sineChunk.auxp)
            q->quarelAuxAlloc(q, sizeof(MYFLT) * (kSineSize + 1), &p->sineChunk);
        p->sine = static_cast<MYFLT *>(p->sineChunk.auxp);
        for (int j = 0; j < kSineSize; j++)
            p->sine[j] = sinf(static_cast<float>(j) * 6.2831855f / 4096.0f);
        // The extra point equals the first one, so index 4095 interpolates smoothly into the next
        // cycle.
        p->sine[kSineSize] = 0.0f;
    } else if (type < 0 || type > 5) {
        return init_error(q, Str("LFO: unknown oscilator type %d"), type);
    }
    p->waveType = type;
    p->lfoPhase = 0;
    return 0;
}

int lfok(QUAREL *q, void *data)
{
    auto *p = static_cast<LfoState *>(data);
    uint32_t phase = static_cast<uint32_t>(p->lfoPhase) & kPhaseMask;
    *p->res = *p->kamp * wave_of(p->waveType, p->sine, phase);
    // Stepped after the output, so the first period gives the wave at phase 0. The step is per
    // control period here and per sample in lfoa.
    phase = (phase + phase_step(*p->xcps, q->onedkr)) & kPhaseMask;
    p->lfoPhase = static_cast<int32_t>(phase);
    return 0;
}

int lfoa(QUAREL *q, void *data)
{
    auto *p = static_cast<LfoState *>(data);
    const int n = q->ksmps;
    const uint32_t inc = phase_step(*p->xcps, q->onedsr);
    const MYFLT amp = *p->kamp;
    uint32_t phase = static_cast<uint32_t>(p->lfoPhase) & kPhaseMask;
    MYFLT *out = p->res;
    const MYFLT *sine = p->sine;
    switch (p->waveType) {
    case 0: phase = lfo_block<0>(out, n, sine, phase, inc, amp); break;
    case 1: phase = lfo_block<1>(out, n, sine, phase, inc, amp); break;
    case 2: phase = lfo_block<2>(out, n, sine, phase, inc, amp); break;
    case 3: phase = lfo_block<3>(out, n, sine, phase, inc, amp); break;
    case 4: phase = lfo_block<4>(out, n, sine, phase, inc, amp); break;
    default: phase = lfo_block<5>(out, n, sine, phase, inc, amp); break;
    }
    p->lfoPhase = static_cast<int32_t>(phase);
    return 0;
}

int trigseq_set(QUAREL *q, void *data)
{
    auto *p = static_cast<TrigseqState *>(data);
    FunctionTable *ftp = q->quarelFTnp2Find(q, p->kfn);
    if (!ftp)
        return init_error(q, "%s", Str("trigseq: incorrect table number"));
    p->finished = 0;
    p->tableData = ftp->data;
    p->tableLength = ftp->flen;
    p->currentTable = trunc_to_int(*p->kfn);
    // Start group for the first trigger; trigseq checks it against the table when it reads.
    p->groupIndex = trunc_to_int(*p->kinitndx);
    // The variables to write are passed as trailing inputs after the five fixed ones: 8 arguments
    // mean 3 values per group.
    int n = quarelGetInputArgCnt(data) - 5;
    p->valueCount = n < 0 ? 0 : (n > kSeqOutputs ? kSeqOutputs : n);
    return 0;
}

int trigseq(QUAREL *q, void *data)
{
    auto *p = static_cast<TrigseqState *>(data);
    if (p->finished)
        return 0;
    int32_t fn = trunc_to_int(*p->kfn);
    // The table is changed even in a period without a trigger, and only when the whole part of the
    // number differs.
    if (fn != p->currentTable) {
        FunctionTable *ftp = q->quarelFTFindP(q, p->kfn);
        if (!ftp)
            return perf_error(q, "%s", Str("trigseq: incorrect table number"));
        p->currentTable = fn;
        p->tableData = ftp->data;
        p->tableLength = ftp->flen;
    }
    if (*p->ktrig == 0.0f)
        return 0;
    const int32_t start = trunc_to_int(*p->kstart);
    const int32_t loop = trunc_to_int(*p->kloop);
    const int32_t nvals = p->valueCount;
    // With 4 values per group, group 2 reads elements 8 to 11. The product is 64-bit, so a large
    // group number cannot overflow before the range check.
    const int64_t base = static_cast<int64_t>(p->groupIndex) * nvals;
    if (base < 0 || base + nvals > p->tableLength)
        return perf_error(q, Str("trigseq: group %d is outside table %d"),
                          static_cast<int>(p->groupIndex), static_cast<int>(p->currentTable));
    for (int32_t j = 0; j < nvals; j++)
        *p->outs[j] = p->tableData[base + j];

    int64_t g = p->groupIndex;
    // With start 1 and loop 4 the groups run 0, 1, 2, 3 and then 1, 2, 3 again. Equal start and
    // loop play one pass and stop. A loop of 0 keeps the same group.
    if (loop > 0) {
        g = (g + 1) % loop;
        if (g == 0) {
            if (start == loop)
                p->finished = 1;
            else
                g = start;
        }
    } else if (loop < 0) {
        // Backwards, with start 0 and loop -4: group 0 goes to -1, the step is 4, and the next
        // group is 3.
        g -= 1;
        if (g < start) {
            if (start == loop) {
                p->finished = 1;
            } else {
                // Each step adds -(start + loop); one that adds nothing would
                // never end, so the group then returns to start.
                int64_t step = -(static_cast<int64_t>(start) + loop);
                // Rounds the division up to reach start or above in one move, however far below g
                // is: from -9 with start 0 and step 4 it adds 12 and lands on 3.
                if (step <= 0)
                    g = start;
                else
                    g += ((start - g + step - 1) / step) * step;
            }
        }
    }
    p->groupIndex = static_cast<int32_t>(g);
    return 0;
}

}  // extern "C"

using namespace quarel::row_flags;

// One lfo state serves both rates: lfoset prepares it, then either lfok or lfoa moves its phase.
extern "C" const OpcodeEntry lfo_seq_rows[] = {
    quarel::opcode_row("lfo", sizeof(LfoState), kAllPasses, "s", "kko", lfoset, lfok, lfoa),
    quarel::opcode_row("trigseq", sizeof(TrigseqState), kInitControl, "", "kkkkkz", trigseq_set,
                       trigseq, nullptr),
    quarel::kEndOfRows,
};
