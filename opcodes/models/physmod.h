// The instrument-model module: the routines and record sizes of the
// families whose rows its table holds.
#pragma once

#include "quarel.h"

#include <cstddef>

namespace physmod {

int mandolinset(QUAREL *, void *);
int mandolin(QUAREL *, void *);
extern const size_t kMandolinSize;

int voicformset(QUAREL *, void *);
int voicform(QUAREL *, void *);
extern const size_t kVoicformSize;

int tubebellset(QUAREL *, void *);
int tubebell(QUAREL *, void *);
int rhodeset(QUAREL *, void *);
int wurleyset(QUAREL *, void *);
int wurley(QUAREL *, void *);
int heavymetset(QUAREL *, void *);
int heavymet(QUAREL *, void *);
int b3set(QUAREL *, void *);
int hammondB3(QUAREL *, void *);
int FMVoiceset(QUAREL *, void *);
int FMVoice(QUAREL *, void *);
int percfluteset(QUAREL *, void *);
int percflute(QUAREL *, void *);
extern const size_t kFM4OpSize;
extern const size_t kFMVoiceSize;

int Moog1set(QUAREL *, void *);
int Moog1(QUAREL *, void *);
extern const size_t kMoog1Size;

int shakerset(QUAREL *, void *);
int shaker(QUAREL *, void *);
extern const size_t kShakerSize;

int bowedbarset(QUAREL *, void *);
int bowedbar(QUAREL *, void *);
extern const size_t kBowedBarSize;

// Shared steps of the models.
// Delay-line length for a lowest frequency f: truncate(sr / f + 1), or -1
// when that is not a usable size.
int32_t line_length(QUAREL *q, double f);
// Extends the instance's release to t periods.
void extend_release(OpcodeInstanceHeader *h, int32_t t);
// Truncation toward zero, saturated at about +-2e9 (NaN gives the top).
int32_t periods(double v);
// Table points per sample of a vibrato of f Hz.
inline MYFLT vibrato_rate(QUAREL *q, MYFLT f, const FunctionTable *ftp)
{
    return f * static_cast<MYFLT>(ftp->flen) * q->onedsr;
}

}  // namespace physmod
