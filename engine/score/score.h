// Score processing: the event and statement records, the per-engine score
// state and the entry points between the preprocessor, the sorter, the
// tempo warp, the writer and the reader.
#pragma once

#include "quarel.h"
#include "engine/core/corfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Highest index of EventBlock::p; p-fields beyond it go to `overflow`.
#define PMAX 1998

// Values that stand for the second to fourth string of an event line.
#define STRING_ARG_MARKER_2 3945466.0
#define STRING_ARG_MARKER_3 3945465.0
#define STRING_ARG_MARKER_4 3945464.0

// Size of each string buffer of the score reader (terminating NUL included).
#define SCORE_STRING_BUFFER_SIZE 200

// One score or line event.
struct EventBlock {
    char *stringArgument;  // first quoted string of the line; see STRING_ARG_MARKER
    char opcode;           // statement letter
    int16_t pfieldCount;   // p-fields, p1 onward (overflow included)
    MYFLT p2Unwarped;      // start before tempo warping (beats)
    MYFLT p3Unwarped;      // duration before tempo warping (beats)
    MYFLT p[PMAX + 1];     // p[1] instrument, p[2] start, p[3] duration (seconds)
    // p-fields past p[PMAX] (platform allocator): element 0 holds the count
    // kept by the reader, elements 1 on p1999 onward; null when none.
    MYFLT *overflow;
};

// One score statement inside the sorter. The text runs on directly behind
// the header in the preprocessor's text space; blocks start on 8-byte
// boundaries. Reach the text through sortblock_text().
struct SortBlock {
    SortBlock *next;
    SortBlock *previous;
    int16_t instrumentNumber;  // 'i': instrument (-1 for an unknown name); else 0
    int16_t pfieldCount;       // 's', 'e': 1 when a time is given, else 0
    MYFLT p1;                  // STRING_ARG_MARKER when p1 is a quoted name
    MYFLT p2;                  // start before warping (beats)
    MYFLT p3;                  // duration before warping
    MYFLT warpedP2;            // start after warping (seconds)
    MYFLT warpedP3;            // duration after warping
    int16_t lineNumber;        // source line within the section (last tie-break)
    char precedence;           // sort class, set by sort()
    char text[1];              // open-ended: letter, blank, fields, newline
};

inline char *sortblock_text(SortBlock *b)
{
    return reinterpret_cast<char *>(b) + offsetof(SortBlock, text);
}
inline const char *sortblock_text(const SortBlock *b)
{
    return reinterpret_cast<const char *>(b) + offsetof(SortBlock, text);
}

// One segment of the tempo map (seconds per beat changing linearly).
struct TempoSegment {
    MYFLT beat;            // beat at which the segment starts
    MYFLT slope;           // half the rate of change of secondsPerBeat
    MYFLT secondsPerBeat;  // at the segment's start
    MYFLT startTime;       // seconds at the segment's start
};

// Records of the tempo table: at most 99 segments plus the sentinel.
#define TEMPO_TABLE_SIZE 100

// One "--smacro:" option text (engine allocator), the last given first.
struct ScoreMacroOption {
    ScoreMacroOption *next;
    char *text;  // "smacro:NAME=VALUE"
};

struct ScoreReaderState;  // the preprocessor's own state
struct ExtractState;      // the extractor's state

// The score state of one engine, reached through QUAREL::scoreState
// (engine allocator, zero-filled at first use; see score_state()).
struct ScoreState {
    Corfile *scoreText;        // the unsorted score text
    Corfile *sortedScoreText;  // the sorted-score text the performance reads
    SortBlock *firstSortBlock; // first statement of the section being processed
    int sectionCount;          // sections read since the driver started
    int sortedWithoutSection;  // the last sort found no section: its text is the dummy one
    int endIfEventless;        // set by the compile driver: end when nothing plays and
                               // nothing but the score could bring events

    // sorted-score reader
    int warpedLayout;          // lines being read have the warped layout
    int pendingStringLength;   // length + 1 of the line's first string, 0 when none
    char *stringBuffer;        // first string of a line (SCORE_STRING_BUFFER_SIZE)
    int stringCount;           // strings seen on the current line
    char *extraStrings[3];     // second to fourth strings of a line

    // tempo warping
    TempoSegment *tempoTable;  // TEMPO_TABLE_SIZE records, made at first use
    TempoSegment *lastTempoSegment;
    int tempoSegmentCount;     // segments of the map in force, 0 when none

    // writer: stream used by swrite() instead of sortedScoreText; cleared by
    // the sort drivers, set only by a host
    FILE *sortedScoreStream;

    ScoreMacroOption *scoreMacroOptions;  // "--smacro:" option texts

    ScoreReaderState *reader;  // preprocessor state, null until first use
    ExtractState *extract;     // extractor state, null until first use

    // ---- preprocessor section (owned by sread*.cpp) ----
    // ---- end of preprocessor section ----
};

// The engine's score state, made at first use. Its in-memory texts are
// released at engine reset.
ScoreState *score_state(QUAREL *q);

extern "C" {

// sorted-score reader: 1 when an event was stored, 0 at the end of the text
int rdscor(QUAREL *q, EventBlock *event);

// preprocessor; sread_init (over sortedScoreText) is in quarel.h
void sread_initstr(QUAREL *q);  // over scoreText
int sread(QUAREL *q);           // 1: a section hangs from firstSortBlock; 0: input exhausted
void sfree(QUAREL *q);          // releases the text space and scoreText
MYFLT stof(QUAREL *q, char *text);

// section sort, tempo warp and writer
void sort(QUAREL *q);
void twarp(QUAREL *q);
int realtset(QUAREL *q, SortBlock *tempoBlock);
MYFLT realt(QUAREL *q, MYFLT beat);
void swritestr(QUAREL *q);

// sort and extract drivers
void scsortstr(QUAREL *q);
int scxtract(QUAREL *q, Corfile *score, FILE *extractStream);

// extraction: reads the control text and starts a run; filters one section
void readxfil(QUAREL *q, FILE *control);
void extract(QUAREL *q);

}  // extern "C"
