// Process-wide state of the qlscore API, shared by its pool, list and
// input/output files.
#pragma once

#include "engine/score/score.h"

#include <cstddef>
#include <cstdio>

namespace qlscore {

// One registered input: its stream (null: the engine's sorted score) and
// the reading state saved while another input is current.
struct InputEntry {
    bool used;
    bool openedHere;  // by qlscoreFileOpen: closed with the table
    FILE *stream;
    ScoreEvent *lookAhead;
    MYFLT until;
    int sectionEnded;
    int warpedLayout;
    int inputEnded;
};

constexpr int kInputFiles = 5;

struct SegmentHead;

struct State {
    // pool
    SegmentHead *firstSegment;
    ScoreBlockHeader *nextFree;
    ScoreEvent *workEvent;  // qlscoreDefineEvent's, PMAX p-fields
    // input and output
    ScoreEvent *lookAhead;  // of the current input, a whole EventBlock
    MYFLT until;
    int sectionEnded;
    int inputEnded;
    int warpedOutput;
    InputEntry *inputFiles;  // kInputFiles entries
    QUAREL *inputFilesOwner;
    int current;             // entry of the current input; -1 none
    QUAREL *reader;          // engine whose texts the inputs are read from
    FILE *output;
};

State &state();

// Engine memory that the state holds: the engine is watched, so that its
// reset or destruction clears the state first.
void *engine_calloc(QUAREL *q, size_t bytes);
// Arranges the same for state that points into the engine; false on failure.
bool watch_engine(QUAREL *q);

// A block of the pool of `bytes` (header included) and the kind given;
// null, with "Not enough memory", when it cannot be had.
void *allocate_block(QUAREL *q, size_t bytes, int kind);
void release_block(void *block);

// A new event with room for p[0] to p[n], other fields unset; null on failure.
ScoreEvent *new_event(QUAREL *q, int n);
// The look-ahead event seen as the reader's EventBlock.
EventBlock *as_event_block(ScoreEvent *e);
// Releases an event made with as_event_block in use: its overflow too.
void release_look_ahead(ScoreEvent *e);

}  // namespace qlscore
