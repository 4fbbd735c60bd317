// Tempo warping: beats to seconds under a section's tempo statement.
#include "engine/core/engine.h"
#include "engine/score/score.h"

namespace {

// Turns the first tempo statement of a section into a piecewise map from beats to seconds, then
// rewrites event starts and durations through it. twarp finds the statement and hands it to
// realtset, which fills the segment table in the score state; realt then evaluates that table for
// each time. A segment count of 0 means no map, and realt returns its argument unchanged. The
// table must therefore be built before the events are walked.
constexpr float kSentinelBeat = 9.223372e18f;

bool field_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; }

// The p-fields of a tempo block's text, one at a time.
struct FieldCursor {
    char *p;
    // Returns a pointer into the block's text, without terminating the field, so a second cursor
    // can read the same text again. Null means the line has ended.
    char *next()
    {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\n' || *p == '\0')
            return nullptr;
        char *start = p;
        while (!field_end(*p))
            p++;
        return start;
    }
};

int bad_beat(QUAREL *q)
{
    quarelMessage(q, "%s", Str("twarp: t has extra or disordered beat value\n"));
    return 0;
}

int bad_tempo(QUAREL *q)
{
    quarelMessage(q, "%s", Str("twarp: t has non-positive tempo\n"));
    return 0;
}

int too_many_segments(QUAREL *q)
{
    quarelMessage(q, "%s", Str("twarp: t segments exceed twarp array\n"));
    return 0;
}

}  // namespace

extern "C" {

int realtset(QUAREL *q, SortBlock *tempoBlock)
{
    ScoreState *st = score_state(q);
    if (!st->tempoTable)
        st->tempoTable = static_cast<TempoSegment *>(
            mcalloc(q, sizeof(TempoSegment) * TEMPO_TABLE_SIZE));
    st->tempoSegmentCount = 0;  // no map in force until it is complete

    char *text = sortblock_text(tempoBlock);
    // A first pass counts the fields, because a lone tempo of 60 needs no map and must be
    // recognised before the table is filled.
    FieldCursor count{text + 1};
    int fields = 0;
    while (count.next())
        fields++;
    FieldCursor in{text + 1};
    if (fields < 2 || stof(q, in.next()) != 0.0f)
        return bad_beat(q);
    float tempo = stof(q, in.next());
    if (tempo <= 0.0f)
        return bad_tempo(q);
    if (fields == 2 && tempo == 60.0f)
        return 0;

    TempoSegment *table = st->tempoTable;
    int k = 0;
    table[0].beat = 0.0f;
    table[0].slope = 0.0f;
    table[0].secondsPerBeat = 60.0f / tempo;
    table[0].startTime = 0.0f;
    for (char *f; (f = in.next()) != nullptr;) {
        if (k + 1 >= TEMPO_TABLE_SIZE)
            return too_many_segments(q);
        float beat = stof(q, f);
        char *tf = in.next();
        if (!tf)
            return bad_beat(q);
        float t = stof(q, tf);
        if (t <= 0.0f)
            return bad_tempo(q);
        TempoSegment *cur = &table[k];
        float d = beat - cur->beat;
        if (d > 0.0f) {
            TempoSegment *nx = &table[k + 1];
            nx->beat = beat;
            nx->secondsPerBeat = 60.0f / t;
            nx->slope = 0.0f;
            // Seconds per beat change linearly, so a segment lasts its mean times its beats. For
            // "0 60 4 120" the values 1 and 0.5 average 0.75: the next segment starts at 3 s and
            // the slope is -0.0625.
            float avg = (cur->secondsPerBeat + nx->secondsPerBeat) * 0.5f;
            nx->startTime = cur->startTime + avg * d;
            cur->slope = (avg - cur->secondsPerBeat) / d;
            k++;
        } else if (d == 0.0f) {
            // A repeated beat replaces the tempo from here on; the ramp leading here keeps the
            // slope computed from the earlier value.
            cur->secondsPerBeat = 60.0f / t;  // a tempo jump
        } else {
            return bad_beat(q);
        }
    }
    table[k].slope = 0.0f;
    // The closing sentinel needs a slot too, so at most TEMPO_TABLE_SIZE - 1 segments fit.
    if (k + 1 >= TEMPO_TABLE_SIZE)
        return too_many_segments(q);
    table[k + 1].beat = kSentinelBeat;
    st->tempoSegmentCount = k + 1;
    st->lastTempoSegment = &table[0];
    return 1;
}

MYFLT realt(QUAREL *q, MYFLT x)
{
    ScoreState *st = score_state(q);
    if (st->tempoSegmentCount <= 0)
        return x;
    TempoSegment *first = st->tempoTable;
    TempoSegment *last = first + st->tempoSegmentCount - 1;
    // The search resumes at the segment used last and walks either way, since a note's end is
    // often later than the next note's start.
    TempoSegment *s = st->lastTempoSegment ? st->lastTempoSegment : first;
    while (s < last && x >= s[1].beat)
        s++;
    while (s > first && x < s->beat)
        s--;
    st->lastTempoSegment = s;
    float d = x - s->beat;
    // Before the first named beat the starting tempo holds.
    if (d < 0.0f)
        return d * s->secondsPerBeat + s->startTime;
    return d * (d * s->slope + s->secondsPerBeat) + s->startTime;
}

void twarp(QUAREL *q)
{
    ScoreState *st = score_state(q);
    SortBlock *bp = st->firstSortBlock;
    while (bp && sortblock_text(bp)[0] != 't')
        bp = bp->next;
    if (!bp)
        return;
    sortblock_text(bp)[0] = 'w';  // written as the section's tempo line
    if (!realtset(q, bp))
        return;
    for (bp = st->firstSortBlock; bp; bp = bp->next) {
        switch (sortblock_text(bp)[0]) {
        case 'i': {
            bool held = bp->warpedP3 < 0.0f;
            float dur = held ? -bp->warpedP3 : bp->warpedP3;
            // The end is taken in beats before warpedP2 is overwritten. With the ramp above, a
            // note at beat 2 lasting 2 starts at 1.75 s, ends at 3 s and gets 1.25 s; a negative
            // duration regains its sign afterwards.
            float end = bp->warpedP2 + dur;
            bp->warpedP2 = realt(q, bp->warpedP2);
            bp->warpedP3 = realt(q, end) - bp->warpedP2;
            if (held)
                bp->warpedP3 = -bp->warpedP3;
            break;
        }
        case 'a': {
            float end = bp->warpedP2 + bp->warpedP3;
            bp->warpedP2 = realt(q, bp->warpedP2);
            bp->warpedP3 = realt(q, end) - bp->warpedP2;
            break;
        }
        case 'f':
        case 'q':
            bp->warpedP2 = realt(q, bp->warpedP2);
            break;
        case 's':
        case 'e':
            // The time comes from p2 here, not from warpedP2, and a statement without p-fields has
            // none to convert.
            if (bp->pfieldCount > 0)
                bp->warpedP2 = realt(q, bp->p2);
            break;
        case 't':
        case 'w':
            break;
        default:
            quarelMessage(q, "%s", Str("twarp: illegal opcode\n"));
            break;
        }
    }
}

}  // extern "C"
