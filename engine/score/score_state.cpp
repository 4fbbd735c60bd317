// The score state of an engine.
#include "engine/core/engine.h"
#include "engine/score/score.h"

namespace {

// The in-memory texts use the platform allocator: release them at reset,
// before the engine memory holding the state goes.
int release_score_texts(QUAREL *q, void *userData)
{
    auto *st = static_cast<ScoreState *>(userData);
    if (q->engineOptions.playScore == st->sortedScoreText)
        q->engineOptions.playScore = nullptr;
    corfile_rm(&st->scoreText);
    corfile_rm(&st->sortedScoreText);
    if (q->scoreState == st)
        q->scoreState = nullptr;
    return 0;
}

}  // namespace

ScoreState *score_state(QUAREL *q)
{
    if (!q->scoreState) {
        auto *st = static_cast<ScoreState *>(mcalloc(q, sizeof(ScoreState)));
        // Failing to register only leaks the texts at reset.
        quarelRegisterResetCallback(q, st, release_score_texts);
        q->scoreState = st;
    }
    return static_cast<ScoreState *>(q->scoreState);
}

