// Binaural late reverberation: feedback delay network of 6, 12 or 24 lines
// with a Householder matrix and absorption filters, then block convolutions
// for interaural coherence and the diffuse-field spectrum.
#include "opcodes/spatial/hrtfreverb.h"
#include "opcodes/spatial/hrtf_data.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

namespace hr = quarel::hrtf;

// Line lengths in samples, ascending. The index S set at init plus an entry of kOffsets selects
// one; S stops at 210 because the largest offset, 18, then reaches the last entry, 228.
const int kPrimes[229] = {
    17, 23, 59, 71, 113, 127, 163, 191, 211, 229, 271, 283, 313, 337, 359, 373, 409, 461, 541, 587,
    631, 691, 709, 773, 829, 863, 919, 971, 1039, 1069, 1123, 1171, 1217, 1259, 1303, 1373, 1423,
    1483, 1511, 1597, 1627, 1669, 1733, 1787, 1847, 1867, 1913, 1951, 2027, 2081, 2131, 2179, 2213,
    2269, 2333, 2383, 2423, 2467, 2531, 2579, 2617, 2671, 2729, 2789, 2837, 2861, 2917, 2999, 3011,
    3083, 3121, 3169, 3209, 3259, 3331, 3389, 3449, 3469, 3533, 3571, 3613, 3671, 3727, 3779, 3821,
    3889, 3917, 3989, 4001, 4051, 4111, 4177, 4231, 4271, 4337, 4391, 4447, 4483, 4517, 4567, 4621,
    4691, 4733, 4787, 4817, 4861, 4919, 4967, 5023, 5077, 5113, 5167, 5233, 5297, 5309, 5351, 5441,
    5483, 5507, 5563, 5641, 5683, 5711, 5783, 5821, 5857, 5927, 5981, 6011, 6067, 6121, 6173, 6217,
    6271, 6317, 6361, 6421, 6473, 6529, 6581, 6607, 6661, 6733, 6793, 6841, 6883, 6911, 6961, 7027,
    7057, 7109, 7177, 7211, 7297, 7349, 7393, 7417, 7481, 7523, 7561, 7607, 7673, 7717, 7789, 7841,
    7879, 7919, 7963, 8017, 8081, 8111, 8167, 8209, 8287, 8317, 8377, 8443, 8467, 8521, 8563, 8623,
    8677, 8713, 8761, 8831, 8867, 8923, 8963, 9013, 9059, 9109, 9187, 9221, 9257, 9323, 9371, 9413,
    9461, 9511, 9587, 9631, 9679, 9721, 9781, 9803, 9859, 9949, 9973, 10039, 10079, 10111, 10177,
    10211, 10259, 10333, 10391, 10429, 10459, 10513, 10589, 10607, 10663, 10711, 10799, 10831, 10859,
    10909, 10979, 11003};

// Offsets from S of each line's delay, in line order.
const int kOffsets[24] = {0,  3,  -3, 6,  -6,  9,  -9, 12, -12, 15, -15, 18,
                          1, -1, 4,  -4, 7,  -7, 10, -10, 13, -13, 16, -16};

// These 26 positions count once in the diffuse-field sums and the other 342 count twice for their
// mirror images: 26 + 684 = 710, the divisor used for the diffuse filter.
bool median(int p)
{
    static const int kList[26] = {0,   28,  29,  59,  60,  96,  97,  133, 134, 170, 171, 207, 208,
                                  244, 245, 275, 276, 304, 305, 328, 346, 347, 359, 360, 366, 367};
    for (int m : kList)
        if (m == p)
            return true;
    return false;
}

// State of the reverb. The delay lines feed two mixes in stage, which are filtered by inphase and
// antiphase, combined into the ears in acc and shaped there by diffuse. The tails carry each
// convolution's overlap.
struct HrtfReverb {
    OpcodeInstanceHeader h;
    MYFLT *outL, *outR, *idel, *in, *ilowt, *ihight, *fileL, *fileR, *irate, *imfp, *iorder;
    hr::DataSet d;
    int n, pos;
    int len[24], at[24];
    float *line[24];
    float gain[24], absorb[24], ystate[24], x[24], y[24];
    float diag, off, tone, prevL, prevR;
    float *diffuse, *inphase, *antiphase, *stage[2], *stageTail[2], *acc[2], *accTail[2];
    AuxChunk lines, mem;
};

// The limit keeps later conversions to int in range for very long decay times.
float trunc_limited(double v) { return static_cast<float>(std::trunc(std::fmin(v, 1e9))); }

// Takes a real, zero-phase spectrum in h, which it overwrites. The response is centred on time
// zero, so it is turned by N/2 to become causal before padding.
void make_filter(QUAREL *q, float *h, float *spectrum, int N)
{
    q->quarelInverseRealFFT(q, h, N);
    for (int i = 0; i < N; i++)
        spectrum[i] = h[(i + N / 2) % N];
    std::memset(spectrum + N, 0, sizeof(float) * static_cast<size_t>(N));
    q->quarelRealFFT(q, spectrum, 2 * N);
}

// Sets each line's loss so that the loop decays by 60 dB in low seconds, and its one-pole
// coefficient from the ratio of high to low. At 44100, 4410 samples and low = 1 give an exponent
// of -0.3 and a gain of about 0.5. Needs n and len.
void set_gains(QUAREL *q, HrtfReverb *p, float low, float high, float sr)
{
    for (;;) {
        const float a = high / low;
        p->tone = (1.0f - a) / (1.0f + a);
        const double c = (1.0 - 1.0 / (static_cast<double>(a) * a)) * 0.5756462812423706;
        int bad = -1;
        for (int i = 0; i < p->n; i++) {
            const float qq = static_cast<float>(p->len[i]) * -3.0f * (1.0f / sr) / low;
            p->gain[i] = std::pow(10.0f, qq);
            p->absorb[i] = static_cast<float>(qq * c);
            if (bad < 0 && (p->absorb[i] > 0.99f || p->absorb[i] < -0.99f))
                bad = i;
        }
        if (bad < 0)
            return;
        q->quarelMessage(q, "%s",
                         Str("\nwarning, approaching instability, fixed with a flat late reverb!"));
        // Making both times equal turns the ratio into 1 and every coefficient into 0, so the
        // second pass returns.
        if (static_cast<double>(p->absorb[bad]) > 0.99)
            high = low;
        else
            low = high;
    }
}

}  // namespace

extern "C" int hrtfreverb_init(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfReverb *>(data);
    float low = *p->ilowt, high = *p->ihight;
    // Written as a negated test so that NaN is replaced as well as zero and negative times.
    if (!(low > 0.0f) || !std::isfinite(low))
        low = 0.01f;
    if (!(high > 0.0f) || !std::isfinite(high))
        high = 0.01f;
    double mfp = *p->imfp;
    if (!(mfp > 0.003876 && mfp <= 1.0))
        mfp = 0.01292;
    const float ord = *p->iorder;
    int order = std::isfinite(ord) && ord > -1.0f && ord < 5.0f ? static_cast<int>(ord) : 1;
    if (order < 0 || order > 4)
        order = 1;
    if (int r = hr::load(q, reinterpret_cast<const char *>(p->fileL),
                         reinterpret_cast<const char *>(p->fileR), hr::choose_rate(*p->irate),
                         &p->d,
                         "\n\nWARNING!!:\nOrchestra SR not compatible with HRTF processing SR "
                         "of: %.0f\n\n"))
        return r;
    const int N = p->d.N;
    const float sr = p->d.rate;

    // F is the mean free path in samples and E the span of the early reflections. The defaults at
    // 44100 give 569 and 1139.
    const int F = static_cast<int>(mfp * sr);
    const int E = static_cast<int>((order + 1) * mfp * sr);
    // G is the total delay to share among the lines. A shorter decay time of 1 second at 44100
    // gives 6300, or 1050, 525 and 262 samples a line for 6, 12 and 24 lines. Against F = 569 the
    // nearest is 525, so 12 lines are used.
    const float G = (low > high ? low : high) * sr / 7.0f;
    const double d6 = std::fabs(trunc_limited(G / 6.0) - F);
    const double d12 = std::fabs(trunc_limited(G / 12.0) - F);
    const double d24 = std::fabs(trunc_limited(G / 24.0) - F);
    p->n = !(d24 > d12) ? 24 : (d6 < d12 ? 6 : 12);
    q->quarelMessage(q, "%d \n", p->n);

    int P = static_cast<int>(trunc_limited(G / p->n));
    // The floors below guarantee enough shorter entries in kPrimes for the negative offsets: with
    // 6 lines, 164 leads to S = 6, whose offset -6 reaches entry 0.
    P = P < F ? F : P > 10112 ? 10112 : P;
    if (p->n == 6 && P <= 163)
        P = 164;
    if (p->n == 12 && P <= 373)
        P = 374;
    if (p->n == 24 && P <= 409)
        P = 410;
    const int o = p->n == 6 ? 6 : p->n == 12 ? 15 : 16;
    int l = 0, U = 0;
    // Finds the first length above P, with U trailing by the deepest negative offset. For 12 lines
    // and P = 569 it stops at l = 19 (587) and U = 4, so S is 18 and the shortest line is entry 3,
    // 71 samples. The reported delay is then (1139 - 71) / 44100, about 24 ms.
    for (; l <= 211; l++) {
        U = l < o ? 0 : l - o;
        if (kPrimes[l] > P || kPrimes[U] > E)
            break;
    }
    if (l > 211)
        l = 211;
    if (kPrimes[U] > E)
        q->quarelMessage(q, "\nfdn delay > earlies del..., fixed!");
    *p->idel = static_cast<float>(E - kPrimes[U > 0 ? U - 1 : 0]) / sr;
    int S = l - 1;
    const int lowest = p->n == 6 ? 6 : p->n == 12 ? 15 : 16;
    // Keeps S plus every offset in use inside the table.
    S = S < lowest ? lowest : S > 210 ? 210 : S;

    int total = 0;
    for (int i = 0; i < p->n; i++) {
        p->len[i] = kPrimes[S + kOffsets[i]];
        total += p->len[i];
    }
    const size_t lineBytes = sizeof(float) * static_cast<size_t>(total);
    if (!p->lines.auxp || p->lines.size < lineBytes)
        q->quarelAuxAlloc(q, lineBytes, &p->lines);
    std::memset(p->lines.auxp, 0, lineBytes);
    float *at = static_cast<float *>(p->lines.auxp);
    for (int i = 0; i < p->n; i++) {
        p->line[i] = at;
        at += p->len[i];
        p->at[i] = 0;
        p->ystate[i] = 0.0f;
    }

    // Every buffer starts on a 16-byte boundary for the transforms.
    const size_t floats = static_cast<size_t>(3 * 2 * N + 2 * (2 * N + N - 1) * 2 + 3 * N + 4 * 16);
    if (!p->mem.auxp || p->mem.size < floats * sizeof(float))
        q->quarelAuxAlloc(q, floats * sizeof(float), &p->mem);
    std::memset(p->mem.auxp, 0, floats * sizeof(float));
    float *m = static_cast<float *>(p->mem.auxp);
    auto take = [&m](int k) {
        float *r = m;
        m += (k + 3) / 4 * 4;
        return r;
    };
    p->diffuse = take(2 * N);
    p->inphase = take(2 * N);
    p->antiphase = take(2 * N);
    for (int e = 0; e < 2; e++) {
        p->stage[e] = take(2 * N);
        p->stageTail[e] = take(N - 1);
        p->acc[e] = take(2 * N);
        p->accTail[e] = take(N - 1);
    }
    float *power = take(N), *cross = take(N), *work = take(N);

    // Diffuse-field power and interaural cross spectrum over every position;
    // the median plane's positions have no mirror twin.
    for (int pos = 0; pos < hr::kPositions; pos++) {
        const float *L = p->d.left + static_cast<long>(pos) * N;
        const float *R = p->d.right + static_cast<long>(pos) * N;
        const bool mid = median(pos);
        for (int e = 0; e < 2; e++) {
            // A mirrored position swaps the ears, so one record supplies both its own power and
            // its twin's.
            power[e] += mid ? L[e] * L[e] : L[e] * L[e] + R[e] * R[e];
            cross[e] += mid ? L[e] * R[e] : 2.0f * L[e] * R[e];
        }
        for (int k = 1; k < N / 2; k++) {
            power[2 * k] += mid ? L[2 * k] * L[2 * k] : L[2 * k] * L[2 * k] + R[2 * k] * R[2 * k];
            const float lr = L[2 * k] * std::cos(L[2 * k + 1]), li = L[2 * k] * std::sin(L[2 * k + 1]);
            const float rr = R[2 * k] * std::cos(R[2 * k + 1]), ri = R[2 * k] * std::sin(R[2 * k + 1]);
            if (mid) {
                cross[2 * k] += lr * rr + li * ri;
                cross[2 * k + 1] += li * rr - lr * ri;
            } else {
                // The twin's cross term is the complex conjugate, so imaginary parts cancel and
                // real parts double.
                cross[2 * k] += 2.0f * (lr * rr + li * ri);
            }
        }
    }
    cross[0] = std::fabs(cross[0]);
    cross[1] = std::fabs(cross[1]);
    for (int k = 1; k < N / 2; k++) {
        cross[2 * k] = std::sqrt(cross[2 * k] * cross[2 * k] + cross[2 * k + 1] * cross[2 * k + 1]);
        cross[2 * k + 1] = 0.0f;
    }
    for (int which = 0; which < 3; which++) {
        for (int i = 0; i < N; i++) {
            if (i > 1 && (i & 1)) {
                work[i] = 0.0f;
                continue;
            }
            // Coherence of the two ears in this bin, taken as 0 where there is no power.
            const float C = power[i] != 0.0f ? cross[i] / power[i] : 0.0f;
            // The squares of the last two filters add up to 1. Coherence 1 gives 1 and 0, hence
            // identical ears; coherence 0 gives 0.707 for both. The fmax stops rounding from
            // putting a negative number under the root.
            work[i] = which == 0   ? std::sqrt(power[i] / 710.0f)
                      : which == 1 ? std::sqrt((C + 1.0f) / 2.0f)
                                   : std::sqrt(std::fmax(0.0f, (1.0f - C) / 2.0f));
        }
        make_filter(q, work, which == 0 ? p->diffuse : which == 1 ? p->inphase : p->antiphase, N);
    }

    // The matrix has 1 - 2/n on the diagonal and -2/n elsewhere, which preserves energy, so decay
    // comes from the line filters alone.
    switch (p->n) {
    case 6: p->diag = 0.6666667f; p->off = -0.33333334f; break;
    case 12: p->diag = 0.8333333f; p->off = -0.16666667f; break;
    default: p->diag = 0.9166667f; p->off = -0.083333336f; break;
    }
    set_gains(q, p, low, high, sr);
    p->pos = 0;
    p->prevL = p->prevR = 0.0f;
    return 0;
}

namespace {

// Filters one block of both mixes, forms the ears as their sum and difference, then applies the
// diffuse-field spectrum. Two overlap-add stages run in sequence, each with its own tails.
void reverb_block(QUAREL *q, HrtfReverb *p)
{
    const int N = p->d.N, N2 = 2 * N;
    float *filt[2] = {p->inphase, p->antiphase};
    for (int e = 0; e < 2; e++) {
        float *s = p->stage[e];
        std::memset(s + N, 0, sizeof(float) * static_cast<size_t>(N));
        q->quarelRealFFT(q, s, N2);
        q->quarelRealFFTMult(q, s, s, filt[e], N2, 1.0f);
        q->quarelInverseRealFFT(q, s, N2);
        for (int k = 0; k < N - 1; k++) {
            s[k] += p->stageTail[e][k];
            p->stageTail[e][k] = s[N + k];
        }
    }
    for (int k = 0; k < N; k++) {
        p->acc[0][k] = p->stage[0][k] + p->stage[1][k];
        p->acc[1][k] = p->stage[0][k] - p->stage[1][k];
    }
    const float scale = p->d.rate / 38000.0f;
    for (int e = 0; e < 2; e++) {
        float *a = p->acc[e];
        // The upper half still holds the previous result and must be zero before the transform.
        std::memset(a + N, 0, sizeof(float) * static_cast<size_t>(N));
        q->quarelRealFFT(q, a, N2);
        q->quarelRealFFTMult(q, a, a, p->diffuse, N2, 1.0f);
        q->quarelInverseRealFFT(q, a, N2);
        for (int k = 0; k < N2; k++)
            a[k] /= scale;
        for (int k = 0; k < N - 1; k++) {
            a[k] += p->accTail[e][k];
            p->accTail[e][k] = a[N + k];
        }
    }
}

}  // namespace

// Runs the delay network sample by sample, collecting mixes in stage while playing the block
// finished last in acc. All lines are read before any is written, since each new input depends on
// every output.
extern "C" int hrtfreverb_process(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfReverb *>(data);
    const int n = p->n, N = p->d.N;
    const float inScale = 32767.0f / q->zeroDbfs, outScale = q->zeroDbfs / 32767.0f;
    const float t = p->tone;
    for (int j = 0; j < q->ksmps; j++) {
        float left = 0.0f, right = 0.0f;
        for (int i = 0; i < n; i++) {
            const float v = p->line[i][p->at[i]];
            p->x[i] = v;
            // Left alternates the signs of the lines. Right adds them all, except that with 24
            // lines the odd ones from 12 up are subtracted.
            left += (i & 1) ? -v : v;
            right += (n == 24 && i >= 12 && (i & 1)) ? -v : v;
        }
        // Offsets the high-frequency loss of the loop: gain is 1 at DC and (1 + t) / (1 - t) at
        // the top. With high half of low, t is 1/3 and that is 2. prevL keeps the unfiltered sum.
        p->stage[0][p->pos] = (left / (1.0f - t) - t / (1.0f - t) * p->prevL) / static_cast<float>(n);
        p->stage[1][p->pos] = (right / (1.0f - t) - t / (1.0f - t) * p->prevR) / static_cast<float>(n);
        p->prevL = left;
        p->prevR = right;
        float sum = 0.0f;
        for (int i = 0; i < n; i++) {
            // One-pole filter whose gain at DC is exactly gain[i]; the factor 1 - absorb cancels
            // the boost from the feedback.
            p->y[i] = p->gain[i] * (1.0f - p->absorb[i]) * p->x[i] + p->absorb[i] * p->ystate[i];
            p->ystate[i] = p->y[i];
            sum += p->y[i];
        }
        const float s = p->in[j] * inScale;
        for (int i = 0; i < n; i++) {
            // Row i of the Householder matrix: diagonal, and off elsewhere.
            const float v = p->diag * p->y[i] + p->off * (sum - p->y[i]);
            // Overwrites the sample just read, so the delay is exactly len[i] samples. The input
            // enters every line equally.
            p->line[i][p->at[i]] = v + s;
            if (++p->at[i] == p->len[i])
                p->at[i] = 0;
        }
        p->outL[j] = p->acc[0][p->pos] * outScale;
        p->outR[j] = p->acc[1][p->pos] * outScale;
        if (++p->pos == N) {
            reverb_block(q, p);
            p->pos = 0;
        }
    }
    return 0;
}

namespace {
// The strings match the pointer order in HrtfReverb: two audio outputs and the init-time delay
// idel, then the inputs.
OpcodeEntry hrtfreverb_rows[] = {
    quarel::opcode_row("hrtfreverb", sizeof(HrtfReverb), quarel::kInitAudio, "aai", "aiiSSoop",
                       hrtfreverb_init, nullptr, hrtfreverb_process),
};
}  // namespace

long hrtfreverb_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(hrtfreverb_rows, rows);
}
