/* The oscillator bank as plain C loops: every voice a fixed-point phase
 * with linear interpolation in a power-of-two sine table (the lookup oscili
 * makes), summed into one output period; in the enveloped form every sample
 * is also scaled by the straight segments linseg computes, with linseg's
 * arithmetic. What the engine's figures are compared with. */
#include "reference_loop.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#define PHASE_MASK 0xFFFFFFu

enum { kLobits = 11, kLen = 1 << (24 - kLobits), kSegments = 3 };

/* The frequency of voice v, as the benchmark's score gives it. */
static double voice_cps(int v) { return 100.0 + 3.7 * (v % 1000); }

/* One straight segment of the envelope: its length in periods, its end. */
typedef struct {
    int32_t count;
    double end;
} Segment;

/* The envelope of a voice as linseg keeps it. */
typedef struct {
    int next;       /* segment taken when the current one ends */
    int remaining;  /* segments not yet ended, the leading empty one included */
    int left;       /* periods left in the current one */
    double value;
    double increment;        /* per period */
    double sampleIncrement;  /* per sample */
} Envelope;

typedef struct {
    float *table;
    uint32_t *phase, *inc;
    Envelope *env;
    float *out, *sig;
} Bank;

static void bank_free(Bank *b)
{
    free(b->table), free(b->phase), free(b->inc), free(b->env);
    free(b->out), free(b->sig);
}

static int bank_make(Bank *b, int voices, int ksmps, double sr)
{
    b->table = malloc(sizeof(float) * (kLen + 1));
    b->phase = calloc((size_t)voices, sizeof(uint32_t));
    b->inc = malloc(sizeof(uint32_t) * (size_t)voices);
    b->env = calloc((size_t)voices, sizeof(Envelope));
    b->out = malloc(sizeof(float) * (size_t)ksmps);
    b->sig = malloc(sizeof(float) * (size_t)ksmps);
    if (!b->table || !b->phase || !b->inc || !b->env || !b->out || !b->sig) {
        bank_free(b);
        return 0;
    }
    for (int i = 0; i <= kLen; i++)
        b->table[i] = (float)sin(6.283185307179586 * i / kLen);
    for (int v = 0; v < voices; v++)
        b->inc[v] = (uint32_t)(int64_t)(voice_cps(v) * (double)(float)(16777216.0 / sr));
    return 1;
}

/* The lookup of phase ph. */
static inline float lookup(const float *table, uint32_t ph)
{
    const float lodiv = 1.0f / (float)(1 << kLobits);
    uint32_t i = ph >> kLobits;
    float f = (float)(int32_t)(ph & ((1u << kLobits) - 1)) * lodiv;
    float a = table[i];
    return a + (table[i + 1] - a) * f;
}

/* One voice's period added into out, at a fixed amplitude. */
static void voice_plain(const Bank *b, int v, int ksmps, float amp)
{
    uint32_t ph = b->phase[v], step = b->inc[v];
    for (int n = 0; n < ksmps; n++) {
        b->sig[n] = lookup(b->table, ph) * amp;
        ph = (ph + step) & PHASE_MASK;
    }
    b->phase[v] = ph;
    for (int n = 0; n < ksmps; n++)
        b->out[n] += b->sig[n];
}

/* The same shaped by the envelope: sample n's amplitude is v + n step,
 * rounded to float, as linseg writes it. */
static void voice_shaped(const Bank *b, int v, int ksmps, double start, double step)
{
    uint32_t ph = b->phase[v], inc = b->inc[v];
    for (int n = 0; n < ksmps; n++) {
        b->sig[n] = lookup(b->table, ph) * (float)(start + n * step);
        ph = (ph + inc) & PHASE_MASK;
    }
    b->phase[v] = ph;
    for (int n = 0; n < ksmps; n++)
        b->out[n] += b->sig[n];
}

/* One period of a voice's envelope as the audio form of linseg steps it:
 * the segments passed at their ends, the last value held. Gives the
 * period's start value and its step per sample. */
static void envelope_period(Envelope *e, const Segment *segs, int ksmps, double *start,
                            double *step)
{
    double v = e->value;
    *step = 0.0;
    if (e->remaining == 0) {
        *start = v;
        return;
    }
    if (--e->left <= 0) {
        for (;;) {
            if (--e->remaining <= 0) {
                e->remaining = 0;
                if (e->next > 0)
                    e->value = segs[e->next - 1].end;
                *start = e->value;
                return;
            }
            const Segment *s = &segs[e->next++];
            e->left = s->count;
            if (s->count == 0) {
                v = e->value = s->end;
                continue;
            }
            e->increment = (s->end - v) / s->count;
            e->sampleIncrement = e->increment * (double)(1.0f / (float)ksmps);
            break;
        }
    }
    e->value = v + e->increment;
    *start = v;
    *step = e->sampleIncrement;
}

static double run(int voices, int ksmps, double sr, double seconds, int shaped, float *sink)
{
    Bank b;
    if (!bank_make(&b, voices, ksmps, sr))
        return 0;
    /* linseg 0, 0.01, 0.001, p3 - 0.02, 0.001, 0.01, 0: its arguments
     * and kr are floats */
    const double kr = (float)(sr / ksmps);
    const float durs[kSegments] = {0.01f, (float)seconds - 0.02f, 0.01f};
    const float ends[kSegments] = {0.001f, 0.001f, 0.0f};
    Segment segs[kSegments];
    for (int i = 0; i < kSegments; i++) {
        segs[i].count = (int32_t)(kr * durs[i] + 0.5);
        segs[i].end = ends[i];
    }
    for (int v = 0; v < voices; v++) {
        b.env[v].remaining = kSegments + 1;
        b.env[v].value = 0.0;
    }
    long periods = (long)(seconds * sr / ksmps);
    double total = 0;
    for (long k = 0; k < periods; k++) {
        for (int n = 0; n < ksmps; n++)
            b.out[n] = 0;
        for (int v = 0; v < voices; v++) {
            if (shaped) {
                double start, step;
                envelope_period(&b.env[v], segs, ksmps, &start, &step);
                voice_shaped(&b, v, ksmps, start, step);
            } else {
                voice_plain(&b, v, ksmps, 0.001f);
            }
        }
        total += b.out[0];
    }
    *sink = (float)total;
    bank_free(&b);
    return (double)periods * ksmps * voices;
}

double reference_bank(int voices, int ksmps, double sr, double seconds, float *sink)
{
    return run(voices, ksmps, sr, seconds, 0, sink);
}

double reference_bank_enveloped(int voices, int ksmps, double sr, double seconds, float *sink)
{
    return run(voices, ksmps, sr, seconds, 1, sink);
}
