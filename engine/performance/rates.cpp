/*
 * Derives reciprocals and per-sample phase steps from the rates in single precision; sr, kr and
 * ksmps must be set and nonzero beforehand.
 */
#include "engine/performance/rates.h"

namespace quarel {

void set_rate_constants(QUAREL *q)
{
    float sr = q->sr, kr = q->kr;
    q->tpidsr = 6.2831855f / sr;
    q->mtpdsr = -q->tpidsr;
    q->pidsr = 3.1415927f / sr;
    q->mpidsr = -q->pidsr;
    q->ksmpsReciprocal = 1.0f / static_cast<float>(q->ksmps);
    q->sicvt = 16777216.0f / sr;
    q->maxLenByKr = 16777216.0f / kr;
    q->onedsr = 1.0f / sr;
    q->onedkr = 1.0f / kr;
}

}  // namespace quarel
