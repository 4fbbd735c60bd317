// Shared by the table-read and oscillator tests: engine rates, and tables
// whose every point is 1 inside a block poisoned with NaN on both sides, so
// that any read outside the table shows as a non-finite or wrong result.
#pragma once

#include "opcodes/core/tests/ops_fixture.h"
#include "engine/performance/rates.h"
#include "tables/ftstore.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tabletest {

// Sets the rates and the constants the template loader derives from them.
inline void set_rates(QUAREL *q, float sr, int ksmps)
{
    q->sr = sr;
    q->ksmps = ksmps;
    q->kr = sr / static_cast<float>(ksmps);
    quarel::set_rate_constants(q);
}

inline bool is_pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

// A hand-built table of `len` points (and the guard point), all 1 unless
// given, with NaN in the header bytes just before the data and in kPad
// floats after the guard point.
struct PoisonedTable {
    static constexpr int kPad = 4096;
    std::unique_ptr<double[]> mem;
    FunctionTable *t = nullptr;

    explicit PoisonedTable(int len, const std::vector<MYFLT> &values = {})
    {
        size_t bytes = offsetof(FunctionTable, data) + sizeof(MYFLT) * (len + 1 + kPad);
        mem.reset(new double[bytes / sizeof(double) + 1]);
        t = reinterpret_cast<FunctionTable *>(mem.get());
        std::memset(static_cast<void *>(t), 0, offsetof(FunctionTable, data));
        std::memset(t->gen01args.fileName, 0xff, sizeof t->gen01args.fileName);  // NaN words
        t->flen = t->flenfrms = len;
        t->nchnls = 1;
        if (is_pow2(len)) {
            t->lenmask = len - 1;
            int bits = 0;
            while ((len << bits) < 16777216)
                bits++;
            t->lobits = bits;
            t->lomask = (1 << bits) - 1;
            t->lodiv = 1.0f / static_cast<float>(1 << bits);
        } else {
            t->lenmask = -1;  // as an any-length f statement leaves it
            t->lodiv = 1.0f;
        }
        for (int i = 0; i <= len; i++)
            t->data[i] = values.empty() ? 1.0f : values[static_cast<size_t>(i)];
        for (int i = len + 1; i <= len + kPad; i++)
            t->data[i] = std::numeric_limits<float>::quiet_NaN();
    }
};

// Puts a hand-built table into the store under `number` for the lookups,
// and takes it out again before the engine frees its memory.
struct StoreSlot {
    QUAREL *q;
    int number;
    StoreSlot(QUAREL *engine, int n, FunctionTable *t) : q(engine), number(n)
    {
        EXPECT_TRUE(quarel::ftable_grow(q, n));
        table_store(q)->tables[n] = t;
        t->fno = n;
    }
    ~StoreSlot() { table_store(q)->tables[number] = nullptr; }
    StoreSlot(const StoreSlot &) = delete;
    StoreSlot &operator=(const StoreSlot &) = delete;
};

// Indexes that probe every edge: around 0 and the length, far outside,
// and values that are no number at all.
inline std::vector<MYFLT> probe_indexes(int len)
{
    const MYFLT L = static_cast<MYFLT>(len);
    const MYFLT inf = std::numeric_limits<float>::infinity();
    return {0.0f,       -0.0f,       -1e-9f,     -0.5f,       -1.0f,      0.5f,   1.0f,
            L - 1.5f,   L - 1.0f,    L - 0.5f,   L - 1e-4f,   L,          L + 0.5f,
            L + 1.0f,   2.0f * L,    -L,         -L - 0.5f,   -2.0f * L,  -L + 0.5f,
            1e9f,       -1e9f,       1e30f,      -1e30f,      inf,        -inf,
            std::numeric_limits<float>::quiet_NaN(), 3.5f * L, -3.25f * L, 16777217.0f};
}

}  // namespace tabletest
