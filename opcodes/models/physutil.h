// Building blocks of the physical-model and FM instruments: one-sample
// delay lines, envelopes, filters and memoryless nonlinearities. Each is a
// plain record embedded by value in an opcode's record; all arithmetic is
// single precision with every intermediate stored as a float.
#pragma once

#include "quarel.h"
#include "opcodes/common/support.h"

extern "C" {

typedef struct Envelope {
    MYFLT value;
    MYFLT target;
    MYFLT rate;   // change per sample
    int32_t state;  // 0 at rest, 1 moving
} Envelope;

// States of an ADSR.
enum { ATTACK = 0, DECAY = 1, SUSTAIN = 2, RELEASE = 3, CLEAR = 4 };

typedef struct ADSR {
    MYFLT value;
    MYFLT target;
    MYFLT rate;
    int32_t state;
    MYFLT attackRate;
    MYFLT decayRate;
    MYFLT sustainLevel;
    MYFLT releaseRate;
} ADSR;

typedef struct DLineL {
    AuxChunk inputs;
    MYFLT lastOutput;
    int32_t inPoint;
    int32_t outPoint;
    int32_t length;
    MYFLT alpha;     // fractional part of the delay
    MYFLT omAlpha;   // 1 - alpha
} DLineL;

typedef struct DLineA {
    AuxChunk inputs;
    MYFLT lastOutput;
    int32_t inPoint;
    int32_t outPoint;
    int32_t length;
    MYFLT alpha;
    MYFLT coeff;     // all-pass coefficient
    MYFLT lastIn;    // last value read from the buffer
} DLineA;

typedef struct DLineN {
    AuxChunk inputs;
    MYFLT lastOutput;
    int32_t inPoint;
    int32_t outPoint;
    int32_t length;
} DLineN;

typedef struct OnePole {
    MYFLT gain;
    MYFLT outputs;
    MYFLT poleCoeff;
    MYFLT sgain;
} OnePole;

typedef struct OneZero {
    MYFLT gain;
    MYFLT inputs;
    MYFLT zeroCoeff;
    MYFLT sgain;
} OneZero;

typedef struct TwoZero {
    MYFLT gain;
    MYFLT lastOutput;
    MYFLT inputs[2];      // newest first
    MYFLT zeroCoeffs[2];
} TwoZero;

typedef struct DCBlock {
    MYFLT gain;           // unused
    MYFLT outputs;
    MYFLT inputs;
} DCBlock;

typedef struct BiQuad {
    MYFLT gain;
    MYFLT inputs[2];      // previous w, newest first
    MYFLT lastOutput;
    MYFLT poleCoeffs[2];
    MYFLT zeroCoeffs[2];
} BiQuad;

typedef struct FormSwep {
    MYFLT gain;
    MYFLT outputs[2];     // newest first
    MYFLT poleCoeffs[2];
    MYFLT freq;
    MYFLT reson;
    int32_t dirty;
    MYFLT targetFreq;
    MYFLT targetReson;
    MYFLT targetGain;
    MYFLT currentFreq;
    MYFLT currentReson;
    MYFLT currentGain;
    MYFLT deltaFreq;
    MYFLT deltaReson;
    MYFLT deltaGain;
    MYFLT sweepState;
    MYFLT sweepRate;
} FormSwep;

typedef struct ReedTabl {
    MYFLT offSet;
    MYFLT slope;
} ReedTabl;

typedef struct BowTabl {
    MYFLT offSet;   // not used by the lookup
    MYFLT slope;
} BowTabl;

typedef BiQuad LipFilt;

QL_API MYFLT Noise_tick(QUAREL *, MYFLT *lastOutput);

QL_API void make_DLineL(QUAREL *, DLineL *, int32_t maxLength);
QL_API void DLineL_setDelay(DLineL *, MYFLT lag);
QL_API MYFLT DLineL_tick(DLineL *, MYFLT sample);

QL_API void make_DLineA(QUAREL *, DLineA *, int32_t maxLength);
QL_API int32_t DLineA_setDelay(QUAREL *, DLineA *, MYFLT lag);
QL_API MYFLT DLineA_tick(DLineA *, MYFLT sample);

QL_API void make_Envelope(Envelope *);
QL_API void Envelope_keyOn(Envelope *);
QL_API void Envelope_keyOff(Envelope *);
QL_API void Envelope_setRate(QUAREL *, Envelope *, MYFLT rate);
QL_API void Envelope_setTarget(Envelope *, MYFLT target);
QL_API void Envelope_setValue(Envelope *, MYFLT value);
QL_API MYFLT Envelope_tick(Envelope *);
QL_API void Envelope_print(QUAREL *, Envelope *);

QL_API void make_ADSR(ADSR *);
QL_API void ADSR_keyOn(ADSR *);
QL_API void ADSR_keyOff(ADSR *);
QL_API void ADSR_setAttackRate(QUAREL *, ADSR *, MYFLT rate);
QL_API void ADSR_setDecayRate(QUAREL *, ADSR *, MYFLT rate);
QL_API void ADSR_setReleaseRate(QUAREL *, ADSR *, MYFLT rate);
QL_API void ADSR_setSustainLevel(QUAREL *, ADSR *, MYFLT level);
QL_API void ADSR_setAttackTime(QUAREL *, ADSR *, MYFLT seconds);
QL_API void ADSR_setDecayTime(QUAREL *, ADSR *, MYFLT seconds);
QL_API void ADSR_setReleaseTime(QUAREL *, ADSR *, MYFLT seconds);
QL_API void ADSR_setAllTimes(QUAREL *, ADSR *, MYFLT attack, MYFLT decay, MYFLT sustain,
                             MYFLT release);
QL_API void ADSR_setAll(QUAREL *, ADSR *, MYFLT attackRate, MYFLT decayRate, MYFLT sustain,
                        MYFLT releaseRate);
QL_API void ADSR_setTarget(QUAREL *, ADSR *, MYFLT target);
QL_API void ADSR_setValue(QUAREL *, ADSR *, MYFLT value);
QL_API MYFLT ADSR_tick(ADSR *);

QL_API MYFLT Wave_tick(MYFLT *phase, int32_t length, const MYFLT *values, MYFLT rate,
                       MYFLT offset);

QL_API void make_OnePole(OnePole *);
QL_API void OnePole_setPole(OnePole *, MYFLT pole);
QL_API void OnePole_setGain(OnePole *, MYFLT gain);
QL_API MYFLT OnePole_tick(OnePole *, MYFLT sample);
QL_API void OnePole_print(QUAREL *, OnePole *);

QL_API void make_OneZero(OneZero *);
QL_API void OneZero_setCoeff(OneZero *, MYFLT zero);
QL_API MYFLT OneZero_tick(OneZero *, MYFLT sample);

QL_API void make_TwoZero(TwoZero *);
QL_API void TwoZero_setZeroCoeffs(TwoZero *, const MYFLT *coeffs);
QL_API MYFLT TwoZero_tick(TwoZero *, MYFLT sample);

QL_API void make_DCBlock(DCBlock *);
QL_API MYFLT DCBlock_tick(DCBlock *, MYFLT sample);

QL_API void make_BiQuad(BiQuad *);
QL_API void BiQuad_clear(BiQuad *);
QL_API void BiQuad_setPoleCoeffs(BiQuad *, const MYFLT *coeffs);
QL_API void BiQuad_setZeroCoeffs(BiQuad *, const MYFLT *coeffs);
QL_API MYFLT BiQuad_tick(BiQuad *, MYFLT sample);

QL_API void FormSwep_setStates(FormSwep *, MYFLT freq, MYFLT reson, MYFLT gain);
QL_API void FormSwep_setTargets(FormSwep *, MYFLT freq, MYFLT reson, MYFLT gain);
QL_API MYFLT FormSwep_tick(QUAREL *, FormSwep *, MYFLT sample);

QL_API void LipFilt_setFreq(QUAREL *, LipFilt *, MYFLT freq);
QL_API MYFLT LipFilt_tick(LipFilt *, MYFLT mouth, MYFLT bore);

QL_API MYFLT BowTabl_lookup(QUAREL *, BowTabl *, MYFLT x);

}  // extern "C"

// Internal to the instrument modules.
void make_FormSwep(FormSwep *);
MYFLT ReedTabl_lookup(ReedTabl *, MYFLT x);
MYFLT JetTabl_lookup(MYFLT x);
void make_DLineN(QUAREL *, DLineN *, int32_t maxDelay);
void DLineN_setDelay(QUAREL *, DLineN *, int32_t lag);
MYFLT DLineN_tick(DLineN *, MYFLT sample);

namespace physmod {

// A table read at position t with the guard point as the right neighbour.
inline MYFLT table_at(const FunctionTable *ftp, MYFLT t)
{
    int32_t i = quarel::trunc_int(t);
    if (i < 0)
        i = 0;
    else if (i >= ftp->flen)
        i = ftp->flen > 0 ? ftp->flen - 1 : 0;
    const MYFLT *v = ftp->data;
    return v[i] + (v[i + 1] - v[i]) * (t - static_cast<MYFLT>(i));
}

// 1/0dBFS of the running orchestra (the record's reciprocal is not kept up
// to date with the orchestra header).
inline MYFLT dbfs_recip(const QUAREL *q) { return 1.0f / q->zeroDbfs; }

// Brings a delay into [0, length) in bounded time, whatever its size.
MYFLT wrap_delay(MYFLT o, int32_t length);

}  // namespace physmod
