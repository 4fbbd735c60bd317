// The older phase vocoder: resynthesis of PVOC-EX analyses held in memory
// (pvoc, vpvoc, pvinterp, pvcross, pvadd, pvread, pvbufread) and the table
// morphs vpvoc weights its bins by. Records, the shared per-engine record
// and the frame building blocks the opcodes share.
#pragma once

#include "quarel.h"

#include <cstddef>
#include <cstdint>

namespace quarel {

struct PvBufRead;
struct TableSegments;

// Per-engine record in the global variable "pvocGlobals".
struct PvocGlobals {
    QUAREL *engine;
    MYFLT *sinc;                 // kSincPoints values, engine memory
    PvBufRead *lastBufread;      // initialised last; null once its memory is freed
    TableSegments *lastTableseg;
    // Records whose memory still exists, so that a consumer holding one can
    // tell when it has gone; `releases` counts the ones freed so far.
    PvBufRead *liveBufreads;
    TableSegments *liveTablesegs;
    uint32_t releases;
};

inline constexpr int kSincPoints = 97;

// Resynthesis working memory, in floats: phase accumulators, spectrum,
// resampled frame, output ring and half window, in this order.
inline constexpr size_t kAccumFloats = 4097;
inline constexpr size_t kSpectrumFloats = 16384;
inline constexpr size_t kResampledFloats = 16384;
inline constexpr size_t kRingFloats = 16384;
inline constexpr size_t kHalfWindowFloats = 4097;
// One float after the accumulators keeps the spectrum on an 8-byte
// boundary, as the transforms read it in pairs.
inline constexpr size_t kAccumPad = 1;
inline constexpr size_t kWorkFloats = kAccumFloats + kAccumPad + kSpectrumFloats +
                                      kResampledFloats + kRingFloats + kHalfWindowFloats;
static_assert(kWorkFloats == 57346 + kAccumPad);
inline constexpr int32_t kMaxFrame = 8192;
inline constexpr int32_t kMinFrame = 128;
inline constexpr int32_t kMaxHalfWindow = 4097;

// State every resynthesising opcode carries: the analysis in use, the time
// base and the working memory with its parts.
struct PvocVoice {
    const float *frames;
    int32_t lastFrame, N;
    int32_t warnFlag;            // truncation not yet warned; the debug counter too
    int32_t ringPos;
    MYFLT framesPerSecond, rate, scale, prevTrans;
    uint32_t workFloats;         // size of `work`, to tell when it must be remade
    AuxChunk work;
    MYFLT *accum, *spectrum, *resampled, *ring, *halfWindow;
    PvocGlobals *g;
};

struct PvocOp {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *ktimpnt, *kfmod, *ifile, *ispecwp, *imode, *ifreqlim, *igatefn;
    PvocVoice v;
    MYFLT maxAmp;
    const float *extracted;
    FunctionTable *gate;
    AuxChunk envelope;
};

struct TableSegment {
    FunctionTable *from, *to;
    MYFLT d;                     // duration in control periods
    int32_t remaining;
};

struct TableSegments {
    OpcodeInstanceHeader h;
    MYFLT *argums[1999];
    TableSegment *current;
    FunctionTable *outfunc;
    AuxChunk segments;           // count + 1 entries
    AuxChunk table;              // outfunc: header and flen + 1 values
    int32_t count;
    int32_t listed;              // on the live list of PvocGlobals
    TableSegments *liveNext, *livePrev;
};

struct Vpvoc {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *ktimpnt, *kfmod, *ifile, *ispecwp, *ifnmagctrl;
    PvocVoice v;
    TableSegments *tableseg;
    uint32_t releasesSeen;       // of PvocGlobals, when tableseg was checked
    AuxChunk own;                // a private TableSegments for ifnmagctrl
    AuxChunk envelope;
};

struct PvRead {
    OpcodeInstanceHeader h;
    MYFLT *kfreq, *kamp;
    MYFLT *ktimpnt, *ifile, *ibin;
    int32_t lastFrame, N, warnFlag;
    MYFLT framesPerSecond, rate;
    const float *frames;
    int32_t bin;
};

struct PvBufRead {
    OpcodeInstanceHeader h;
    MYFLT *ktimpnt, *ifile;
    int32_t lastFrame, N, warnFlag;
    MYFLT framesPerSecond, rate;
    const float *frames;
    AuxChunk work;
    MYFLT *buf;                  // the fetched frame, published each period
    int32_t listed;
    PvBufRead *liveNext, *livePrev;
};

struct PvInterp {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *ktimpnt, *kfmod, *ifile, *kfreqscale1, *kfreqscale2, *kampscale1, *kampscale2,
        *kfreqinterp, *kampinterp;
    PvocVoice v;
    PvBufRead *bufread;
    uint32_t releasesSeen;
};

struct PvCross {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *ktimpnt, *kfmod, *ifile, *kamp1, *kamp2, *ispecwp;
    PvocVoice v;
    PvBufRead *bufread;
    uint32_t releasesSeen;
    AuxChunk envelope;
};

struct PvAdd {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *ktimpnt, *kfmod, *ifilno, *ifn, *inoscs, *ibinoffset, *ibinincr, *imode,
        *ifreqlim, *igatefn;
    FunctionTable *table, *gate;
    AuxChunk work;
    uint32_t *phases;
    MYFLT *buf;
    MYFLT maxAmp, framesPerSecond, rate;
    const float *frames;
    const float *extracted;
    int32_t lastFrame, N, warnFlag, workFloats, endBin;
    int32_t firstBin, binStep;
};

// ---- the shared record ----

// Creates "pvocGlobals" (fatal when that fails) and returns it cleared.
PvocGlobals *PVOC_AllocGlobals(QUAREL *q);
// The record, created on first use.
PvocGlobals *pvoc_globals(QUAREL *q);

// Puts the record on its live list and arranges that, when its instance's
// memory is freed, it leaves the list and every link to it is cleared.
// 0, or an init error's result.
int pvoc_track(QUAREL *q, PvBufRead *p);
int pvoc_track(QUAREL *q, TableSegments *p);
// True while `p` is a record whose memory still exists.
bool pvoc_alive(const PvocGlobals *g, const PvBufRead *p);
bool pvoc_alive(const PvocGlobals *g, const TableSegments *p);

// ---- frame building blocks ----

void FetchIn(const float *frames, MYFLT *buf, int32_t N, MYFLT position);
void FetchInForAdd(const float *frames, MYFLT *buf, int32_t N, MYFLT position,
                   int32_t firstBin, int32_t endBin, int32_t step);
MYFLT PvocMaxAmp(const float *frames, int32_t N, int32_t lastFrame);
// Weights bins 0 .. bins - 1 by the table at their amplitude's share of
// maxAmp; the index is held inside the table, guard point included.
void PvAmpGate(MYFLT *buf, int32_t bins, const FunctionTable *table, MYFLT maxAmp);
void SpectralExtract(const float *frames, float *out, int32_t N, int32_t lastFrame, int mode,
                     MYFLT limit);
MYFLT reduce_pi(MYFLT x);
MYFLT reduce_2pi(MYFLT x);
void FrqToPhase(MYFLT *buf, int32_t bins, MYFLT increment, MYFLT rate, MYFLT fixUp);
void RewrapPhase(MYFLT *buf, int32_t bins, MYFLT *accumulators);
void PreWarpSpec(MYFLT *buf, int32_t bins, MYFLT warpFactor, MYFLT *envelope);
void Polar2Real_PVOC(QUAREL *q, MYFLT *buf, int32_t N);
void MakeSinc(PvocGlobals *g);
void UDSample(const PvocGlobals *g, const MYFLT *in, MYFLT start, MYFLT *out, int32_t inLength,
              int32_t outLength, MYFLT factor);
void ApplyHalfWin(MYFLT *buf, const MYFLT *halfWindow, int32_t length);
void addToCircBuf(const MYFLT *src, MYFLT *ring, int32_t start, int32_t count, int32_t ringSize);
void writeClrFromCircBuf(MYFLT *ring, MYFLT *dst, int32_t start, int32_t count,
                         int32_t ringSize);

// ---- the resynthesis step ----

// Lays out the parts of v->work (kWorkFloats at least).
void pvoc_lay_out(PvocVoice *v);
// The common init: flag, ring, previous transposition, accumulators, half
// window (double-precision cosine when asked), ring cleared, sinc table.
void pvoc_common_init(QUAREL *q, PvocVoice *v, bool doubleWindow);
// The init error of a ksmps the half window cannot hold, or 0.
int pvoc_check_ksmps(QUAREL *q, const char *name);

// Checks the transposition, finds the position and fetches the frame into
// v->spectrum. 0, or a performance error's result.
int pvoc_begin(QUAREL *q, PvocVoice *v, const char *opcode, MYFLT time, MYFLT trans);
// How a frame goes on after its amplitudes are processed.
enum class PvocFrame { Normal, Warp, DebugFrame, DebugSilence };
// Turns the fetched frame into ksmps output samples: frequencies to phases,
// back to the time domain, resampled by the transposition, windowed and
// overlap-added through the ring.
void pvoc_finish(QUAREL *q, PvocVoice *v, MYFLT trans, PvocFrame mode, MYFLT *envelope,
                 MYFLT *out);
// scale / p for p > 1, else scale.
inline MYFLT pvoc_gain(const PvocVoice *v, MYFLT p) { return p > 1 ? v->scale / p : v->scale; }

// The position of `time` in a file of lastFrame + 1 frames: -1 when it is
// negative (the caller reports), else clamped to the last frame, warning
// once through `flag`.
MYFLT pvoc_position(QUAREL *q, MYFLT time, MYFLT framesPerSecond, int32_t lastFrame,
                    int32_t *flag, const char *warning);

// pvadd, registered with the rest of the family.
int pvaddset(QUAREL *q, void *data);
int pvadd(QUAREL *q, void *data);

}  // namespace quarel
