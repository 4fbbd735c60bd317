// Farey-sequence lengths, table filtering by the indigestibility of each
// value's denominator or into differences, and table shuffling.
#include "opcodes/control/fareyseq.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Builds a prime table at compile time and uses it to factor integers and score them, then wraps
// that arithmetic in opcodes that measure Farey sequences and filter or shuffle function tables.
// The filter turns each table value into a fraction with float2frac, scores the denominator with
// Digest and compares it with the score of the threshold. Each opcode has an init and a
// control-rate form made from one template, whose flag selects the error reporter and, for the
// table opcodes, the lookup function. Table pointers are kept in the instance and looked up again
// when the table number changes.
constexpr std::array<int32_t, quarel::MAX_PRIMES> sieve()
{
    std::array<int32_t, quarel::MAX_PRIMES> out{};
    int count = 0;
    for (int32_t n = 2; n < 10000 && count < quarel::MAX_PRIMES; n++) {
        bool prime = true;
        for (int32_t d = 2; d * d <= n; d++)
            if (n % d == 0) {
                prime = false;
                break;
            }
        if (prime)
            out[count++] = n;
    }
    return out;
}

constexpr std::array<int32_t, quarel::MAX_PRIMES> kPrimes = sieve();
// Proves that the sieve filled every slot. A leftover zero would become a divisor in the n % p
// loops of PrimeFactors and Digest.
static_assert(kPrimes[quarel::MAX_PRIMES - 1] == 9973);

}  // namespace

namespace quarel {

const std::array<int32_t, MAX_PRIMES> primes = kPrimes;

int PrimeFactors(int64_t n, PrimeFactor *f)
{
    // Clearing the whole array supplies the terminating entry with prime 0. An int64_t has at most
    // 15 distinct prime factors, so one of the 16 slots stays free for it.
    std::memset(f, 0, sizeof(PrimeFactor) * MAX_PFACTOR);
    if (n <= 0)
        return 0;
    int count = 0;
    for (int k = 0; k < MAX_PRIMES && count < MAX_PFACTOR; k++) {
        const int32_t p = kPrimes[k];
        if (n < p)
            break;
        // Once the rest is itself a listed prime the work is done: 12 gives {2, 2}, leaves 3, adds
        // {1, 3} and returns 2. A remaining factor above 9973 is not recorded.
        if (n == p) {
            f[count++] = {1, p};
            return count;
        }
        int32_t e = 0;
        while (n % p == 0) {
            n /= p;
            e++;
        }
        if (e > 0)
            f[count++] = {e, p};
    }
    return count;
}

int64_t EulerPhi(int64_t n)
{
    if (n <= 1)
        return n == 1 ? 1 : 0;
    // n x product of (1 - 1/p), in double precision and rounded, over every
    // prime factor: exact for the integers this meets.
    double r = static_cast<double>(n);
    // m is what remains to be factored, while n's value lives on in r. Dividing m down also
    // shortens the loop, whose bound is p * p <= m.
    int64_t m = n;
    for (int64_t p = 2; p * p <= m; p += p == 2 ? 1 : 2) {
        if (m % p != 0)
            continue;
        while (m % p == 0)
            m /= p;
        r *= 1.0 - 1.0 / static_cast<double>(p);
    }
    // Whatever is left above 1 is a single prime. For 14, removing 2 leaves 7, the loop stops at
    // 3, and 14 x 1/2 x 6/7 gives 6.
    if (m > 1)
        r *= 1.0 - 1.0 / static_cast<double>(m);
    return static_cast<int64_t>(std::llround(r));
}

int64_t FareyLength(int64_t n)
{
    // The leading 1 counts the term 0/1. Order 5 gives 1 + 1 + 1 + 2 + 2 + 4 = 11, and an order of
    // zero or less gives 1.
    int64_t sum = 1;
    for (int64_t i = 1; i <= n; i++)
        sum += EulerPhi(i);
    return sum;
}

// Sums e x (p - 1)^2 / p over the prime factors and doubles it. For 12, 2 squared adds 1 and 3
// adds 4/3, giving about 4.67. The value 1 scores 0, and factors above 9973 add nothing.
float Digest(int64_t n)
{
    if (n <= 0)
        return 0;
    float s = 0;
    for (int k = 0; k < MAX_PRIMES; k++) {
        const int32_t p = kPrimes[k];
        const float w = static_cast<float>(p - 1) * static_cast<float>(p - 1) / static_cast<float>(p);
        if (n == p)
            return (s + w) * 2;
        int32_t e = 0;
        while (n % p == 0) {
            n /= p;
            e++;
        }
        if (e)
            s += static_cast<float>(e) * w;
    }
    return s * 2;
}

// The caller provides terms + 1 doubles in a and terms + 2 in both p and q. For 2.5 the terms are
// 2 and 2, so the convergents run 1/0, 2/1, 5/2. Zero and non-finite input clear all three arrays,
// which leaves every q at 0.
void float_to_cfrac(double x, int terms, double *a, double *p, double *q)
{
    if (x == 0 || !std::isfinite(x)) {
        std::memset(a, 0, sizeof(double) * static_cast<size_t>(terms + 1));
        std::memset(p, 0, sizeof(double) * static_cast<size_t>(terms + 2));
        std::memset(q, 0, sizeof(double) * static_cast<size_t>(terms + 2));
        return;
    }
    const double c = std::fabs(x);
    p[0] = 1;
    q[0] = 0;
    a[0] = std::trunc(c);
    p[1] = a[0];
    q[1] = 1;
    double r = c;
    // Stays set once the expansion has ended. From then on r is stale and a[i - 1] is 0, so rest
    // no longer means anything and must not restart the expansion.
    bool exact = false;
    for (int i = 1; i <= terms; i++) {
        const double rest = r - a[i - 1];
        // An exact expansion ends: later terms repeat an earlier convergent.
        if (exact || rest == 0 || !std::isfinite(1.0 / rest) || 1.0 / rest > 1e15) {
            exact = true;
            a[i] = 0;
        } else {
            r = 1.0 / rest;
            a[i] = std::trunc(r);
        }
        p[i + 1] = a[i] * p[i] + p[i - 1];
        q[i + 1] = a[i] * q[i] + q[i - 1];
    }
    if (x < 0)
        for (int i = 0; i <= terms + 1; i++)
            p[i] = -p[i];
}

void float2frac(double x, int64_t &numerator, int64_t &denominator)
{
    constexpr int kTerms = 10;
    double a[kTerms + 1], p[kTerms + 2], q[kTerms + 2];
    float_to_cfrac(x, kTerms, a, p, q);
    numerator = denominator = 0;
    // Starts at 1 because p[0] / q[0] is the 1/0 seed. For zero or non-finite x every q is 0, so
    // all are skipped and the result stays (0, 0).
    for (int k = 1; k <= kTerms + 1; k++) {
        if (q[k] == 0)
            continue;
        // 0.33333 is accepted as 1/3, being about 0.000003 away, while 0.3333 is about 0.00003
        // away and goes on to a later convergent.
        const float d = static_cast<float>(std::fabs(x - p[k] / q[k]));
        if (d < 0.00001f) {
            // Keeps the casts within int64_t. A close convergent that is too large still ends the
            // search, with (0, 0) as the result.
            if (std::fabs(p[k]) < 9e18 && q[k] < 9e18) {
                numerator = static_cast<int64_t>(p[k]);
                denominator = static_cast<int64_t>(q[k]);
            }
            return;
        }
    }
}

}  // namespace quarel

namespace {

// Truncates toward zero, with NaN becoming 0 and large values held at 9e15 either way, because
// casting an out-of-range double to an integer is undefined.
int64_t whole(MYFLT x)
{
    const double t = std::trunc(static_cast<double>(x));
    if (!(t == t))
        return 0;
    return t > 9e15 ? static_cast<int64_t>(9e15) : t < -9e15 ? static_cast<int64_t>(-9e15) : static_cast<int64_t>(t);
}

struct Fareylen {
    OpcodeInstanceHeader h;
    MYFLT *out, *order;
    int64_t lastOrder;  // the sum is recomputed only when the order changes
    MYFLT lastLength;
    // Nonzero once lastLength has been computed. Comparing orders alone could not tell a first
    // call from a repeated one.
    int32_t cached;
};

// The sum takes about n^1.5 steps: a quarter second at this order.
constexpr int64_t kMaxFareyOrder = 1000000;

template <bool Init>
int fareylen(QUAREL *q, void *data)
{
    auto *p = static_cast<Fareylen *>(data);
    const int64_t n = whole(*p->order);
    // Tested before the cache is touched, so a rejected order leaves both the stored length and
    // the output as they were.
    if (n > kMaxFareyOrder)
        return (Init ? init_error : perf_error)(q, Str("Farey: order %.0f above %lld"),
                                                static_cast<double>(*p->order),
                                                static_cast<long long>(kMaxFareyOrder));
    if (!p->cached || n != p->lastOrder) {
        p->lastOrder = n;
        p->lastLength = static_cast<MYFLT>(quarel::FareyLength(n));
        p->cached = 1;
    }
    *p->out = p->lastLength;
    return 0;
}

struct Tablefilter {
    OpcodeInstanceHeader h;
    MYFLT *out, *dft, *sft, *type, *threshold;
    // Numbers for which dest and source were last found; they are updated only after a successful
    // lookup.
    int32_t destNumber, sourceNumber;
    FunctionTable *dest, *source;
};

// Runs over the destination's length and packs the kept values at its front. The output is their
// count, and entries from that count on keep their old contents. Since j never passes k and x is
// read before the write, source and destination may be the same table.
void filter_step(Tablefilter *p)
{
    const int64_t type = whole(*p->type);
    // The threshold is an integer scored like a denominator, not a limit used directly. A
    // threshold of 5 gives 6.4, so type 1 keeps 2/3 (about 2.67) and drops 1/7 (about 10.3).
    const float limit = quarel::Digest(whole(*p->threshold));
    const int32_t n = p->dest->flen, slen = p->source->flen;
    const MYFLT *src = p->source->data;
    MYFLT *dst = p->dest->data;
    int32_t j = 0;
    MYFLT previous = 0;
    for (int32_t k = 0; k < n; k++) {
        // Sources of any length wrap by their own length.
        const MYFLT x = slen > 0 ? src[k % slen] : 0;
        int64_t num, den;
        switch (type) {
        case 1:
        case 2: {
            quarel::float2frac(x, num, den);
            const float d = quarel::Digest(den);
            // A score equal to the limit is kept by both types.
            if (type == 1 ? d <= limit : d >= limit)
                dst[j++] = x;
            break;
        }
        // Differences between successive nonzero values, the first one taken from 0: 1, 0, 3, 7
        // becomes 1, 2, 4 and the count is 3.
        case 3:
            if (x != 0) {
                dst[j++] = x - previous;
                previous = x;
            }
            break;
        default:
            dst[j++] = x;
        }
    }
    *p->out = static_cast<MYFLT>(j);
}

template <bool Init>
int tablefilter(QUAREL *q, void *data)
{
    auto *p = static_cast<Tablefilter *>(data);
    auto report = Init ? init_error : perf_error;
    const double dft = *p->dft, sft = *p->sft;
    if (*p->dft < 1 || *p->sft < 1)
        return report(q, Str("Farey: Table no. < 1 dft=%.2f  sft=%.2f"), dft, sft);
    if (*p->type < 1)
        return report(q, Str("Farey: Filter type < 1 dft=%.2f  sft=%.2f"), dft, sft);
    auto find = Init ? quarelFTnp2Find : quarelFTFindP;
    const int32_t d = quarel::trunc_int(*p->dft), s = quarel::trunc_int(*p->sft);
    // A failed lookup leaves dest null but destNumber unchanged, so the null test is what makes
    // the next call search again.
    if (d != p->destNumber || !p->dest) {
        if (!(p->dest = find(q, p->dft)))
            return report(q, Str("Farey: Destination dft table %.2f not found."), dft);
        p->destNumber = d;
    }
    if (s != p->sourceNumber || !p->source) {
        if (!(p->source = find(q, p->sft)))
            return report(q, Str("Farey: Source sft table %.2f not found."), sft);
        p->sourceNumber = s;
    }
    filter_step(p);
    return 0;
}

struct Tableshuffle {
    OpcodeInstanceHeader h;
    MYFLT *sft;
    int32_t number;
    FunctionTable *table;
    AuxChunk scratch;  // n floats, then n taken-flags
};

// Gives each entry a random slot in a scratch copy, then writes the copy back over the table.
void shuffle_step(QUAREL *q, Tableshuffle *p)
{
    const int32_t n = p->table->flen;
    if (n <= 0)
        return;
    const size_t bytes = static_cast<size_t>(n) * (sizeof(MYFLT) + 1);
    if (!p->scratch.auxp || p->scratch.size != bytes)
        quarelAuxAlloc(q, bytes, &p->scratch);
    auto *values = static_cast<MYFLT *>(p->scratch.auxp);
    // The flags follow the floats because single bytes need no alignment.
    auto *taken = reinterpret_cast<unsigned char *>(values + n);
    std::memset(taken, 0, static_cast<size_t>(n));
    // A generator of its own, seeded from the clock's seconds at each call.
    std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    MYFLT *t = p->table->data;
    for (int32_t e = 0; e < n; e++) {
        int32_t r = static_cast<int32_t>(rng() % static_cast<uint32_t>(n));
        // A taken slot sends the search downward, wrapping from 0 to n - 1. With slots 2 and 1
        // taken, a draw of 2 ends at 0. It must end, since only e of the n slots are taken at this
        // point.
        while (taken[r])
            r = r == 0 ? n - 1 : r - 1;
        taken[r] = 1;
        values[r] = t[e];
    }
    // Copied back only after the loop, as the table is still being read until then.
    std::memcpy(t, values, static_cast<size_t>(n) * sizeof(MYFLT));
}

template <bool Init>
int tableshuffle(QUAREL *q, void *data)
{
    auto *p = static_cast<Tableshuffle *>(data);
    auto report = Init ? init_error : perf_error;
    if (*p->sft < 1)
        return report(q, Str("Table no. < 1 sft=%.2f"), static_cast<double>(*p->sft));
    const int32_t s = quarel::trunc_int(*p->sft);
    if (s != p->number || !p->table) {
        auto find = Init ? quarelFTnp2Find : quarelFTFindP;
        if (!(p->table = find(q, p->sft)))
            return report(q, Str("Source sft table %.2f not found."), static_cast<double>(*p->sft));
        p->number = s;
    }
    shuffle_step(q, p);
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kControlOnly;
using quarel::kInitOnly;
using quarel::kTableRead;
using quarel::kTableWrite;

// The init forms fill the first function slot and the control forms the second, and the template
// flag must match the slot. The shuffle rows have an empty output string because their result is
// the table itself.
const OpcodeEntry fareyseq_rows[] = {
    row("tablefilteri", sizeof(Tablefilter), kInitOnly | kTableRead | kTableWrite, "i", "iiii",
        tablefilter<true>, nullptr, nullptr),
    row("tablefilter", sizeof(Tablefilter), kControlOnly | kTableRead | kTableWrite, "k", "kkkk",
        nullptr, tablefilter<false>, nullptr),
    row("fareyleni", sizeof(Fareylen), kInitOnly | kTableRead, "i", "i", fareylen<true>, nullptr,
        nullptr),
    row("fareylen", sizeof(Fareylen), kControlOnly | kTableRead, "k", "k", nullptr, fareylen<false>,
        nullptr),
    row("tableshufflei", sizeof(Tableshuffle), kInitOnly | kTableRead | kTableWrite, "", "i",
        tableshuffle<true>, nullptr, nullptr),
    row("tableshuffle", sizeof(Tableshuffle), kControlOnly | kTableRead | kTableWrite, "", "k",
        nullptr, tableshuffle<false>, nullptr),
};

}  // namespace

extern "C" long fareyseq_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(fareyseq_rows, rows);
}
