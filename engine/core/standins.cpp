// Minimal stand-ins for services whose subsystems are not built yet.
// Each keeps the engine's start-up and reset paths complete; the owning
// subsystem replaces it (and removes it from here) when it lands.
#include "engine/core/standins.h"
#include "engine/core/engine.h"
#include "io/midi_state.h"
#include "engine/score/score.h"

#include <cstdlib>
#include <cstring>

struct HostCallbackEntry {
    HostCallbackEntry *next;
};

extern "C" {

QL_API int quarelCleanup(QUAREL *q)
{
    q->engineState &= ~QL_STATE_CLEANUP;
    return 0;
}

void tranRESET(QUAREL *) {}
void pvsys_release(QUAREL *) {}
void rlsmemfiles(QUAREL *) {}
int qlscore_(QUAREL *) { return 0; }
int quarel_host_callback_dispatch(QUAREL *, void *, unsigned int) { return 0; }

// Score extraction: takes the score over as the score processor will, and
// refuses the extract.
int scxtract(QUAREL *q, Corfile *score, FILE *)
{
    ScoreState *st = score_state(q);
    corfile_rm(&st->scoreText);
    st->scoreText = score;
    quarelErrorMsg(q, "%s", Str("score extraction is not available"));
    return -1;
}

}  // extern "C"

namespace quarel {

void clear_xyin_window(XyInputWindow *) {}

void free_host_callbacks(QUAREL *q)
{
    while (HostCallbackEntry *e = q->hostCallbacks) {
        q->hostCallbacks = e->next;
        std::free(e);
    }
}

}  // namespace quarel

extern "C" {

// Stores the string in the table that strarg2name reads; the string opcodes
// take this over with their own strset table.
void strset_option(QUAREL *q, const char *text)
{
    const char *p = text;
    long long index = 0;
    while (*p >= '0' && *p <= '9' && index <= INT32_MAX) {
        index = index * 10 + (*p - '0');
        p++;
    }
    if (p == text || *p != '=' || index >= INT32_MAX) {
        quarelDie(q, "%s", Str("--strset: invalid format"));
        return;
    }
    const char *value = p + 1;
    int n = static_cast<int>(index);
    if (!q->stringSets || n > q->stringSetsMax) {
        int oldCount = q->stringSets ? q->stringSetsMax + 1 : 0;
        auto **grown = static_cast<char **>(mcalloc(q, (static_cast<size_t>(n) + 1) * sizeof(char *)));
        if (!grown)
            return;
        for (int i = 0; i < oldCount; i++)
            grown[i] = q->stringSets[i];
        q->stringSets = grown;
        q->stringSetsMax = n;
    }
    size_t len = std::strlen(value) + 1;
    char *copy = static_cast<char *>(mmalloc(q, len));
    if (!copy)
        return;
    std::memcpy(copy, value, len);
    q->stringSets[n] = copy;
}

}  // extern "C"

extern "C" {

int init_pvsys(QUAREL *) { return 1; }

void otran(QUAREL *q) { corfile_rm(&q->orchestraText); }

void print_benchmark_info(QUAREL *, const char *) {}

void quarelNotifyFileOpened(QUAREL *q, const char *path, int fileTypeCode, int isOutput,
                            int isTemporary)
{
    if (auto callback = q->fileOpenCallback)
        quarel::foreignCall(q, [&] { callback(q, path, fileTypeCode, isOutput, isTemporary); });
}

void openMIDIout(QUAREL *) {}

int qlp_barrier_alloc(QUAREL *q, void **barrier, int threadCount)
{
    if (!barrier || threadCount < 1) {
        quarelDie(q, "%s", Str("Invalid Parameter thread_count must be > 0"));
        return -1;
    }
    *barrier = quarelCreateBarrier(static_cast<unsigned>(threadCount));
    return *barrier ? 0 : -1;
}

void qlp_parallel_compute_spec_setup(QUAREL *) {}

// Meets the other threads once, then ends: there is no performance loop yet.
uintptr_t kperfThread(void *engine)
{
    auto *q = static_cast<QUAREL *>(engine);
    quarelWaitBarrier(q->barrierEnd);
    return 0;
}

int musmon(QUAREL *) { return 0; }

}  // extern "C"
