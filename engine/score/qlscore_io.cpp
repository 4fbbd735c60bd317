// The qlscore inputs (sorted scores read one event ahead), the output
// score, list play and the default routine.
#include "engine/core/engine.h"
#include "engine/performance/kperf.h"
#include "engine/score/qlscore_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace qlscore;

namespace {

constexpr int kScoreFileType = 6;  // as announced to the host's file callback
constexpr int kSectionSlots = 100;

// Runs a call of the API: running out of memory or a fatal error inside it
// ends the call with `fail`, never an exception into the host; the memory
// error is reported first, as the fatal error was.
template <class R, class F>
R guarded(QUAREL *q, R fail, F &&body)
{
    try {
        return body();
    } catch (const quarel::FatalJump &) {
        return fail;
    } catch (const std::bad_alloc &) {
        quarel::report_memory_failure(q, nullptr);
        return fail;
    }
}

Corfile *sorted_text(QUAREL *q) { return score_state(q)->sortedScoreText; }

bool has_text(QUAREL *q)
{
    Corfile *cf = sorted_text(q);
    return cf && cf->body && cf->body[0] != '\0';
}

// The stream's whole content, from its start, as the engine's sorted score.
void load_sorted_text(QUAREL *q, FILE *stream)
{
    std::rewind(stream);
    Corfile *text = corfile_create_w();
    char chunk[4096];
    size_t n;
    try {
        while ((n = std::fread(chunk, 1, sizeof chunk - 1, stream)) > 0) {
            chunk[n] = '\0';
            corfile_puts(chunk, text);
        }
    } catch (...) {
        corfile_rm(&text);
        throw;
    }
    corfile_flush(text);
    corfile_rewind(text);
    ScoreState *ss = score_state(q);
    if (q->engineOptions.playScore == ss->sortedScoreText)
        q->engineOptions.playScore = text;
    corfile_rm(&ss->sortedScoreText);
    ss->sortedScoreText = text;
}

// An empty look-ahead, sized as a whole reader event.
ScoreEvent *new_look_ahead(QUAREL *q)
{
    size_t bytes = offsetof(ScoreEvent, stringArgument) + sizeof(EventBlock);
    bytes = (bytes + alignof(void *) - 1) & ~(alignof(void *) - 1);
    auto *e = static_cast<ScoreEvent *>(allocate_block(q, bytes, 1));
    if (e)
        std::memset(as_event_block(e), 0, sizeof(EventBlock));
    return e;
}

// The next event of the current text into the look-ahead; false at the end.
bool read_ahead(QUAREL *q, ScoreEvent *la)
{
    EventBlock *eb = as_event_block(la);
    eb->stringArgument = nullptr;  // the reader sets it only for lines with a string
    if (has_text(q) && rdscor(q, eb))
        return true;
    la->opcode = 0;
    return false;
}

int find_entry(FILE *stream)
{
    State &s = state();
    if (!s.inputFiles)
        return -1;
    for (int i = 0; i < kInputFiles; i++)
        if (s.inputFiles[i].used && s.inputFiles[i].stream == stream)
            return i;
    return -1;
}

// A new entry with its own empty look-ahead; -1 (with its message) when
// there is no room.
int register_input(QUAREL *q, FILE *stream, bool openedHere)
{
    State &s = state();
    if (!s.inputFiles) {
        s.inputFiles = static_cast<InputEntry *>(engine_calloc(q, sizeof(InputEntry) * kInputFiles));
        if (!s.inputFiles)
            return -1;
        s.inputFilesOwner = q;
    }
    int slot = -1;
    for (int i = 0; i < kInputFiles && slot < 0; i++)
        if (!s.inputFiles[i].used)
            slot = i;
    if (slot < 0) {
        quarelErrorMsg(q, "%s", Str("qlscore: too many input files open"));
        return -1;
    }
    ScoreEvent *la = new_look_ahead(q);
    if (!la)
        return -1;
    s.inputFiles[slot] = InputEntry{true, openedHere, stream, la, 0.0f, 1, 0, 0};
    return slot;
}

void save_current(QUAREL *q)
{
    State &s = state();
    if (s.current < 0)
        return;
    InputEntry &in = s.inputFiles[s.current];
    in.lookAhead = s.lookAhead;
    in.until = s.until;
    in.sectionEnded = s.sectionEnded;
    in.warpedLayout = score_state(q)->warpedLayout;
    in.inputEnded = s.inputEnded;
}

int make_current(QUAREL *q, FILE *stream)
{
    State &s = state();
    int i = find_entry(stream);
    if (i < 0) {
        quarelErrorMsg(q, "%s",
                       Str("qlscore: tried to set an unknown file pointer as the current file"));
        return -1;
    }
    InputEntry &in = s.inputFiles[i];
    // Events read from here point into this engine's memory.
    if (s.reader != q && !watch_engine(q))
        return -1;
    s.reader = q;
    s.current = i;
    s.lookAhead = in.lookAhead;
    s.until = in.until;
    s.sectionEnded = in.sectionEnded;
    s.inputEnded = in.inputEnded;
    score_state(q)->warpedLayout = in.warpedLayout;
    if (!s.lookAhead->opcode && !read_ahead(q, s.lookAhead))
        s.inputEnded = 1;
    return 0;
}

// A copy of the look-ahead, p-fields past the reader's array included.
ScoreEvent *copy_look_ahead(QUAREL *q, ScoreEvent *la)
{
    int n = la->pfieldCount < 0 ? 0 : la->pfieldCount;
    ScoreEvent *c = qlscoreCreateEvent(q, n);
    if (!c)
        return nullptr;
    c->opcode = la->opcode;
    c->stringArgument = la->stringArgument;
    c->p2Unwarped = la->p2Unwarped;
    c->p3Unwarped = la->p3Unwarped;
    int inArray = n < PMAX ? n : PMAX;
    std::memcpy(c->p, la->p, sizeof(MYFLT) * (static_cast<size_t>(inArray) + 1));
    const MYFLT *ov = as_event_block(la)->overflow;
    for (int i = PMAX + 1; i <= n; i++)
        c->p[i] = ov ? ov[i - PMAX] : 0.0f;
    return c;
}

ScoreEvent *get_event(QUAREL *q)
{
    State &s = state();
    ScoreEvent *la = s.lookAhead;
    if (s.current < 0 || !la || s.inputEnded || !la->opcode)
        return nullptr;
    ScoreEvent *c = copy_look_ahead(q, la);
    if (c && !read_ahead(q, la))
        s.inputEnded = 1;
    return c;
}

bool is_one_of(const ScoreEvent *e, const char *letters)
{
    return e->opcode && std::strchr(letters, e->opcode);
}

bool can_read()
{
    State &s = state();
    return s.current >= 0 && s.lookAhead && !s.inputEnded && s.lookAhead->opcode;
}

// Moves the events of the current input into the list while `wanted`
// accepts the look-ahead, up to an 's' or 'e' event, which is dropped and
// its letter put in `end`. When an event or a longer list cannot be had,
// the list and its events are released and the result is null, so that no
// caller takes part of a section for the whole.
template <class Wanted>
ScoreEventList *fill(QUAREL *q, ScoreEventList *list, Wanted wanted, char &end)
{
    while (list && can_read() && wanted(state().lookAhead)) {
        ScoreEvent *e = get_event(q);
        if (!e) {
            qlscoreListFreeEvents(q, list);
            return nullptr;
        }
        if (e->opcode == 's' || e->opcode == 'e') {
            end = e->opcode;
            qlscoreFreeEvent(q, e);
            break;
        }
        ScoreEventList *grown = qlscoreListAppendEvent(q, list, e);
        if (!grown) {
            qlscoreFreeEvent(q, e);
            qlscoreListFreeEvents(q, list);
        }
        list = grown;
    }
    return list;
}

ScoreEventList *get_until(QUAREL *q, MYFLT time)
{
    char end = 0;
    ScoreEventList *list = fill(
        q, qlscoreListCreate(q, kSectionSlots),
        [time](const ScoreEvent *la) { return is_one_of(la, "wtse") || la->p2Unwarped < time; },
        end);
    if (end == 's')
        state().sectionEnded = 1;
    return list;
}

FILE *output_stream() { return state().output; }

void put_value(FILE *f, MYFLT v) { std::fprintf(f, " %g", static_cast<double>(v)); }

}  // namespace

extern "C" {

QL_API int quarelInitializeQlscore(QUAREL *q, FILE *input, FILE *output)
{
    if (!q)
        return -1;
    return guarded(q, -1, [&]() -> int {
        if (input)
            load_sorted_text(q, input);
        if (!output) {
            quarelErrorMsg(q, "%s", Str("quarelInitializeQlscore: no output score given."));
            return -2;
        }
        State &s = state();
        s.output = output;
        // Starting again over the same input restarts it.
        int i = find_entry(input);
        if (i >= 0) {
            if (s.current == i) {
                s.current = -1;
                s.lookAhead = nullptr;
            }
            release_look_ahead(s.inputFiles[i].lookAhead);
            s.inputFiles[i].used = false;
        }
        save_current(q);
        if (register_input(q, input, false) < 0)
            return -1;
        return make_current(q, input);
    });
}

QL_API ScoreEvent *qlscoreGetEvent(QUAREL *q)
{
    return guarded<ScoreEvent *>(q, nullptr, [&] { return get_event(q); });
}

QL_API ScoreEventList *qlscoreListGetSection(QUAREL *q)
{
    return guarded<ScoreEventList *>(q, nullptr, [&]() -> ScoreEventList * {
        ScoreEventList *list = qlscoreListCreate(q, kSectionSlots);
        if (!list || !has_text(q))
            return list;
        char end = 0;
        return fill(q, list, [](const ScoreEvent *) { return true; }, end);
    });
}

QL_API ScoreEventList *qlscoreListGetUntil(QUAREL *q, MYFLT time)
{
    return guarded<ScoreEventList *>(q, nullptr, [&] { return get_until(q, time); });
}

QL_API ScoreEventList *qlscoreListGetNext(QUAREL *q, MYFLT duration)
{
    State &s = state();
    if (s.sectionEnded) {
        s.sectionEnded = 0;
        s.until = duration;
    } else {
        s.until += duration;
    }
    return qlscoreListGetUntil(q, s.until);
}

QL_API void qlscorePutEvent(QUAREL *, const ScoreEvent *e)
{
    FILE *f = output_stream();
    if (!f || !e)
        return;
    State &s = state();
    if (e->opcode == 's')
        s.warpedOutput = 0;
    std::fputc(e->opcode, f);
    int n = e->pfieldCount;
    if (n >= 1)
        put_value(f, e->p[1]);
    if (n >= 2) {
        if (s.warpedOutput)
            put_value(f, e->p2Unwarped);
        put_value(f, e->p[2]);
    }
    if (n >= 3) {
        if (s.warpedOutput)
            put_value(f, e->p3Unwarped);
        for (int i = 3; i <= n; i++)
            put_value(f, e->p[i]);
    }
    std::fputc('\n', f);
    // The lines after a tempo line carry both times, as the sorted score does.
    if (e->opcode == 'w')
        s.warpedOutput = 1;
}

QL_API void qlscorePutString(QUAREL *, const char *text)
{
    FILE *f = output_stream();
    if (!f || !text)
        return;
    std::fputs(text, f);
    std::fputc('\n', f);
    if (text[0] == 's')
        state().warpedOutput = 0;
    else if (text[0] == 'w')
        state().warpedOutput = 1;
}

QL_API void qlscoreListPut(QUAREL *q, const ScoreEventList *list)
{
    if (!list)
        return;
    for (int i = 1; i <= list->eventCount; i++)
        qlscorePutEvent(q, list->events[i]);
}

QL_API int qlscoreListPlay(QUAREL *q, ScoreEventList *list)
{
    if (!q)
        return -1;
    return guarded(q, -1, [&] { return lplay(q, list); });
}

QL_API FILE *qlscoreFileOpen(QUAREL *q, const char *name)
{
    if (!q)
        return nullptr;
    return guarded<FILE *>(q, nullptr, [&]() -> FILE * {
        char *path = name ? quarelFindInputFile(q, name, "INCDIR") : nullptr;
        FILE *f = path ? std::fopen(path, "r") : nullptr;
        if (!f) {
            mfree(q, path);
            quarelErrorMsg(q, Str("qlscoreFileOpen: error opening %s"), name ? name : "(null)");
            return nullptr;
        }
        quarelNotifyFileOpened(q, path, kScoreFileType, 0, 0);
        mfree(q, path);
        if (register_input(q, f, true) < 0) {
            std::fclose(f);
            return nullptr;
        }
        return f;
    });
}

QL_API void qlscoreFileClose(QUAREL *q, FILE *stream)
{
    if (!stream) {
        quarelMessage(q, "%s", Str("qlscoreFileClose: NULL file pointer\n"));
        return;
    }
    int i = find_entry(stream);
    if (i < 0) {
        quarelMessage(q, "%s", Str("qlscoreFileClose: fp not recorded\n"));
        return;
    }
    State &s = state();
    InputEntry &in = s.inputFiles[i];
    release_look_ahead(in.lookAhead);
    in = InputEntry{};
    if (s.current == i) {
        s.current = -1;
        s.lookAhead = nullptr;
    }
    std::fclose(stream);
}

QL_API FILE *qlscoreFileGetCurrent(QUAREL *q)
{
    State &s = state();
    FILE *f = s.current >= 0 ? s.inputFiles[s.current].stream : nullptr;
    if (!f)
        quarelErrorMsg(q, "%s", Str("qlscoreFileGetCurrent: no fp current"));
    return f;
}

QL_API int qlscoreFileSetCurrent(QUAREL *q, FILE *stream)
{
    if (!q)
        return -1;
    return guarded(q, -1, [&]() -> int {
        int i = find_entry(stream);
        if (i < 0) {
            quarelErrorMsg(q, "%s",
                           Str("qlscore: tried to set an unknown file pointer as the current file"));
            return -1;
        }
        State &s = state();
        save_current(q);
        if (stream) {
            // Every switch restarts the input at its first event.
            load_sorted_text(q, stream);
            s.inputFiles[i].lookAhead->opcode = 0;
            s.inputFiles[i].inputEnded = 0;
            s.inputFiles[i].warpedLayout = 0;
        }
        return make_current(q, stream);
    });
}

QL_API int qlscore_(QUAREL *q)
{
    for (;;) {
        ScoreEventList *list = qlscoreListGetSection(q);
        if (!list)
            return -1;
        if (list->eventCount == 0) {
            qlscoreListFree(q, list);
            break;
        }
        if (ScoreEventList *ended = qlscoreListAppendStringEvent(q, list, "s"))
            list = ended;
        qlscoreListPlay(q, list);
        qlscoreListFreeEvents(q, list);
    }
    ScoreEventList *end = qlscoreListCreate(q, 1);
    if (!end)
        return -1;
    if (ScoreEventList *withEnd = qlscoreListAppendStringEvent(q, end, "e"))
        end = withEnd;
    qlscoreListPlay(q, end);
    qlscoreListFreeEvents(q, end);
    return 0;
}

}  // extern "C"
