// The sort driver: the whole score text into sorted-score text.
#include "engine/core/engine.h"
#include "engine/score/score.h"

extern "C" void scsortstr(QUAREL *q)
{
    ScoreState *st = score_state(q);
    st->sortedScoreStream = nullptr;
    Corfile *old = st->sortedScoreText;
    st->sortedScoreText = corfile_create_w();
    if (old) {
        // The performance reads the same text through the options.
        if (q->engineOptions.playScore == old)
            q->engineOptions.playScore = st->sortedScoreText;
        corfile_rm(&old);
    }
    st->sectionCount = 0;
    st->warpedLayout = 0;
    sread_initstr(q);
    int sections = 0;
    while (sread(q) > 0) {
        sort(q);
        twarp(q);
        swritestr(q);
        sections++;
    }
    st->sortedWithoutSection = sections == 0;
    corfile_puts(sections ? "e\n" : "f0 800000000000.0\ne\n", st->sortedScoreText);
    corfile_flush(st->sortedScoreText);
    sfree(q);
}
