/* The qlscore score API: a host reads a sorted score as events, builds,
 * sorts and cuts lists of them, and writes or plays the result.
 *
 * Included by quarel.h. The pool, the look-ahead and the input table are
 * process-wide: one score-processing run at a time, one thread at a time.
 * The engine argument supplies the allocator and the message output; the
 * pool and all process-wide state are cleared when the engine whose
 * allocator holds them is reset or destroyed.
 *
 * Errors: the calls that return an event, a list or a stream return null
 * after printing their message ("Not enough memory", an open that failed,
 * an unknown stream, no current input, a sixth input). Null lists and
 * events are accepted everywhere and do nothing. */
#ifndef QLSCORE_H
#define QLSCORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* At the start of every block of the pool. */
typedef struct ScoreBlockHeader {
    void *previousBlock; /* the block before this one in its segment */
    void *nextBlock;     /* the block after this one in its segment */
    int16_t kind;        /* 0 free, 1 event, 2 list, 3 segment head */
    int16_t size;        /* bytes, header included; 0 for a block too large
                            for a segment, which has a segment of its own */
} ScoreBlockHeader;

/* One event: the fields of a score event, p[0] to p[pfieldCount]. */
typedef struct ScoreEvent {
    ScoreBlockHeader header;
    char *stringArgument; /* shared by copies */
    char opcode;          /* statement letter */
    int16_t pfieldCount;
    MYFLT p2Unwarped;     /* start in beats */
    MYFLT p3Unwarped;     /* duration in beats */
    MYFLT p[1];           /* open-ended: p[0] to p[pfieldCount] */
} ScoreEvent;

/* A list: events[1] to events[eventCount]; events[0] is not used. */
typedef struct ScoreEventList {
    ScoreBlockHeader header;
    int slotCount;
    int eventCount;
    ScoreEvent *events[1]; /* open-ended: slotCount + 1 pointers */
} ScoreEventList;

/* events */
QL_API ScoreEvent *qlscoreCreateEvent(QUAREL *, int pfieldCount);
QL_API ScoreEvent *qlscoreCopyEvent(QUAREL *, const ScoreEvent *event);
/* A statement text such as "i 1 0 2 440". */
QL_API ScoreEvent *qlscoreDefineEvent(QUAREL *, const char *text);
QL_API void qlscoreFreeEvent(QUAREL *, ScoreEvent *event);

/* lists; the calls that append may move the list: use the list returned
 * (null when it could not grow; the old list is then unchanged). A full
 * list grows by 100 slots, or by as many as it has when that is more. */
QL_API ScoreEventList *qlscoreListCreate(QUAREL *, int slotCount);
QL_API ScoreEventList *qlscoreListAppendEvent(QUAREL *, ScoreEventList *list, ScoreEvent *event);
QL_API ScoreEventList *qlscoreListAppendStringEvent(QUAREL *, ScoreEventList *list,
                                                    const char *text);
QL_API ScoreEventList *qlscoreListCopy(QUAREL *, const ScoreEventList *list);
QL_API ScoreEventList *qlscoreListCopyEvents(QUAREL *, const ScoreEventList *list);
QL_API ScoreEventList *qlscoreListAppendList(QUAREL *, ScoreEventList *list,
                                             const ScoreEventList *other);
QL_API ScoreEventList *qlscoreListConcatenate(QUAREL *, ScoreEventList *list,
                                              const ScoreEventList *other);
QL_API void qlscoreListSort(QUAREL *, ScoreEventList *list);
/* Up to five instrument numbers, e.g. "1 3". */
QL_API ScoreEventList *qlscoreListExtractInstruments(QUAREL *, const ScoreEventList *list,
                                                     const char *instruments);
/* Copies cut and shifted to the window [from, to) in seconds. */
QL_API ScoreEventList *qlscoreListExtractTime(QUAREL *, const ScoreEventList *list, MYFLT from,
                                              MYFLT to);
QL_API ScoreEventList *qlscoreListSeparateF(QUAREL *, ScoreEventList *list);
QL_API ScoreEventList *qlscoreListSeparateTWF(QUAREL *, ScoreEventList *list);
QL_API void qlscoreListFree(QUAREL *, ScoreEventList *list);
QL_API void qlscoreListFreeEvents(QUAREL *, ScoreEventList *list);
QL_API int qlscoreListCount(QUAREL *, const ScoreEventList *list);

/* input: events of the current input, one event of look-ahead */
QL_API ScoreEvent *qlscoreGetEvent(QUAREL *);
QL_API ScoreEventList *qlscoreListGetSection(QUAREL *);
QL_API ScoreEventList *qlscoreListGetUntil(QUAREL *, MYFLT time);
QL_API ScoreEventList *qlscoreListGetNext(QUAREL *, MYFLT duration);

/* output to the output score; play through the performance */
QL_API void qlscorePutEvent(QUAREL *, const ScoreEvent *event);
QL_API void qlscorePutString(QUAREL *, const char *text);
QL_API void qlscoreListPut(QUAREL *, const ScoreEventList *list);
/* Performs the list (it must live until the call returns): 0, or -1. */
QL_API int qlscoreListPlay(QUAREL *, ScoreEventList *list);

/* input files: at most five at a time */
QL_API FILE *qlscoreFileOpen(QUAREL *, const char *name);
QL_API void qlscoreFileClose(QUAREL *, FILE *stream);
QL_API FILE *qlscoreFileGetCurrent(QUAREL *);
/* 0, or -1 (with its message) for a stream not opened here. */
QL_API int qlscoreFileSetCurrent(QUAREL *, FILE *stream);

/* The input (null: the engine's sorted score) and the output score:
 * 0; -2 without output; -1 when the input cannot be registered. */
QL_API int quarelInitializeQlscore(QUAREL *, FILE *input, FILE *output);
/* Forgets every event, list and input and frees the pool. */
QL_API void qlscoreRESET(QUAREL *);
/* The default routine: plays the score section by section. */
QL_API int qlscore_(QUAREL *);

#ifdef __cplusplus
}
#endif

#endif /* QLSCORE_H */
