// A modulation matrix: parameters from base values plus modulators
// weighted by a routing table, computed from a compacted copy of the
// matrix while it holds still.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;

namespace {

// Adds routing-weighted modulators to base parameter values and writes the sums into a result
// table on each performance call. modmatrix_init resolves the four tables, checks their lengths
// and splits one workspace into the compact arrays. While the update argument is above 0,
// modmatrix works from the full matrix; once it is 0, compact builds a copy without the all-zero
// rows and columns. The flags recompactPending and useCompact carry that choice between calls, and
// the compact arrays hold valid data only while useCompact is set.
struct Modmatrix {
    OpcodeInstanceHeader h;
    MYFLT *iresfn, *imodfn, *iparmfn, *imatfn, *inmod, *inparm, *kupdate;
    FunctionTable *resultTable, *modulatorTable, *parameterTable, *matrixTable;
    int32_t modulatorCount, parameterCount;
    int32_t recompactPending, useCompact;
    AuxChunk workspace;
    MYFLT *compactMatrix;
    int32_t *activeModulators, *activeParameters;
    MYFLT *compactModulatorValues, *spare;
    int32_t activeModulatorCount, activeParameterCount;
};

int32_t count_of(MYFLT x)
{
    // Truncation comes before the test, so 2.9 counts as 2, while 0.5, negatives and NaN all give
    // 0, which init refuses. Larger values saturate because the cast to int32 would be undefined
    // for them.
    const double t = std::trunc(static_cast<double>(x));
    if (!(t > 0))
        return 0;
    return t > 2147483647.0 ? INT32_MAX : static_cast<int32_t>(t);
}

int modmatrix_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Modmatrix *>(data);
    p->resultTable = quarelFTnp2Find(q, p->iresfn);
    p->modulatorTable = quarelFTnp2Find(q, p->imodfn);
    p->parameterTable = quarelFTnp2Find(q, p->iparmfn);
    p->matrixTable = quarelFTnp2Find(q, p->imatfn);
    if (!p->resultTable)
        return init_error(q, "%s", Str("modmatrix: unable to load result table"));
    if (!p->modulatorTable)
        return init_error(q, "%s", Str("modmatrix: unable to load modulator table"));
    if (!p->parameterTable)
        return init_error(q, "%s", Str("modmatrix: unable to load parameter value table"));
    if (!p->matrixTable)
        return init_error(q, "%s", Str("modmatrix: unable to load routing matrix table"));
    const int32_t m = p->modulatorCount = count_of(*p->inmod);
    if (m <= 0)
        return init_error(q, "%s", Str("modmatrix: number of modulators must be a positive integer"));
    const int32_t n = p->parameterCount = count_of(*p->inparm);
    if (n <= 0)
        return init_error(q, "%s", Str("modmatrix: number of parameters must be a positive integer"));
    // Every table must hold what the counts read and write.
    const int64_t cells = static_cast<int64_t>(m) * n;
    if (p->modulatorTable->flen < m)
        return init_error(q, Str("modmatrix: modulator table is shorter than %d"), m);
    if (p->parameterTable->flen < n || p->resultTable->flen < n)
        return init_error(q, Str("modmatrix: parameter and result tables must hold %d values"), n);
    // The product is held in 64 bits: 65536 modulators by 65536 parameters make 4294967296 cells,
    // which would wrap to 0 in 32 bits and pass this test.
    if (p->matrixTable->flen < cells)
        return init_error(q, Str("modmatrix: routing matrix table is shorter than %lld"),
                          static_cast<long long>(cells));
    // Counted in MYFLT words: m * n for the matrix, m and n for the two index lists, m for
    // gathered modulator values, n for spare. With m = 2 and n = 3 that is 2 * 5 + 6 = 16, the
    // same as 6 + 2 + 3 + 2 + 3.
    const int64_t words = static_cast<int64_t>(m) * (n + 2) + 2 * static_cast<int64_t>(n);
    const size_t bytes = static_cast<size_t>(words) * sizeof(MYFLT);
    // A block from an earlier init is reused when it is large enough. Its stale contents go
    // unread, because compact fills the arrays before useCompact turns on.
    if (!p->workspace.auxp || p->workspace.size < bytes)
        quarelAuxAlloc(q, bytes, &p->workspace);
    if (!p->workspace.auxp)
        return init_error(q, "%s", Str("modmatrix: memory allocation error"));
    auto *base = static_cast<MYFLT *>(p->workspace.auxp);
    p->compactMatrix = base;
    p->activeModulators = reinterpret_cast<int32_t *>(base + cells);
    p->activeParameters = p->activeModulators + m;
    p->compactModulatorValues = reinterpret_cast<MYFLT *>(p->activeParameters + n);
    p->spare = p->compactModulatorValues + m;
    p->useCompact = 0;
    // Pending from the start, so the first call with update at 0 builds the compact copy.
    p->recompactPending = 1;
    return 0;
}

void compact(Modmatrix *p)
{
    const int32_t m = p->modulatorCount, n = p->parameterCount;
    const MYFLT *w = p->matrixTable->data;
    // Borrows the start of compactMatrix for n column flags, which fit because m is at least 1.
    // They must be read out before the copy loop at the end overwrites them.
    auto *marks = reinterpret_cast<int32_t *>(p->compactMatrix);
    std::memset(marks, 0, static_cast<size_t>(n) * sizeof(int32_t));
    int32_t mods = 0, parms = 0;
    // One nonzero weight keeps a modulator's row. The scan stops there, so marks records only the
    // first nonzero column of each row.
    for (int32_t j = 0; j < m; j++)
        for (int32_t i = 0; i < n; i++)
            if (w[j * n + i] != 0) {
                p->activeModulators[mods++] = j;
                marks[i] = 1;
                break;
            }
    // Columns left unmarked may still hold weights, so they get a scan of their own. With m = 2, n
    // = 3 and weights 0, 0, 0, 0, 0.5, 0, modulator 1 and parameter 1 survive and the copy is the
    // single value 0.5.
    for (int32_t i = 0; i < n; i++) {
        bool active = marks[i] != 0;
        for (int32_t j = 0; j < m && !active; j++)
            active = w[j * n + i] != 0;
        if (active)
            p->activeParameters[parms++] = i;
    }
    for (int32_t r = 0; r < mods; r++)
        for (int32_t k = 0; k < parms; k++)
            p->compactMatrix[r * parms + k] = w[p->activeModulators[r] * n + p->activeParameters[k]];
    p->activeModulatorCount = mods;
    p->activeParameterCount = parms;
    p->useCompact = 1;
    p->recompactPending = 0;
}

int modmatrix(QUAREL *, void *data)
{
    auto *p = static_cast<Modmatrix *>(data);
    const MYFLT update = *p->kupdate;
    // A negative update matches neither branch and keeps the current mode. Matrix edits made while
    // update stays at 0 are not picked up until it has gone above 0 and back.
    if (update > 0 && p->recompactPending == 0) {
        p->recompactPending = 1;
        p->useCompact = 0;
    } else if (update == 0 && p->recompactPending == 1) {
        compact(p);
    }
    const int32_t m = p->modulatorCount, n = p->parameterCount;
    const MYFLT *mod = p->modulatorTable->data, *base = p->parameterTable->data;
    MYFLT *result = p->resultTable->data;
    if (p->useCompact) {
        const int32_t mods = p->activeModulatorCount, parms = p->activeParameterCount;
        for (int32_t r = 0; r < mods; r++)
            p->compactModulatorValues[r] = mod[p->activeModulators[r]];
        // Parameters with an all-zero column are absent from the sums below, so every result must
        // first receive its base value.
        std::memmove(result, base, static_cast<size_t>(n) * sizeof(MYFLT));
        for (int32_t k = 0; k < parms; k++) {
            MYFLT sum = 0;
            for (int32_t r = 0; r < mods; r++)
                sum += p->compactMatrix[r * parms + k] * p->compactModulatorValues[r];
            result[p->activeParameters[k]] += sum;
        }
    } else {
        const MYFLT *w = p->matrixTable->data;
        for (int32_t i = 0; i < n; i++) {
            MYFLT sum = 0;
            for (int32_t j = 0; j < m; j++)
                sum += w[j * n + i] * mod[j];
            result[i] = base[i] + sum;
        }
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitControl;
using quarel::kTableRead;
using quarel::kTableWrite;

const OpcodeEntry modmatrix_rows[] = {
    row("modmatrix", sizeof(Modmatrix), kInitControl | kTableRead | kTableWrite, "", "iiiiiik",
        modmatrix_init, modmatrix, nullptr),
};

}  // namespace

extern "C" long modmatrix_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(modmatrix_rows, rows);
}
