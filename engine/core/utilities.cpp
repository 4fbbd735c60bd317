// Utilities registry, and the score sort and extract entries that run the
// score processor on stdio streams.
#include "engine/core/utilities.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/corfile.h"
#include "engine/core/modules.h"
#include "engine/score/score.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps a linked list of named routines on the engine and runs one by name, and passes score text
// from stdio streams through the score sorter or extractor. Registration appends to the list;
// running, describing and listing walk it, and a failed run prints the sorted names. Both score
// entries read their whole input into memory first, then write out and release the sorted text
// left in the engine's score state.
UtilityEntry *find_utility(QUAREL *q, const char *name)
{
    for (UtilityEntry *e = q->utilityList; e; e = e->next)
        if (std::strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

void list_available_utilities(QUAREL *q)
{
    if (!q->utilityList)
        return;
    // The array is a sorted snapshot whose strings still belong to the registry entries, so only
    // the array is released below.
    char **names = quarelListUtilities(q);
    if (!names)
        return;
    quarelMessage(q, "The available utilities are:\n");
    for (char **n = names; *n; n++) {
        const char *description = quarelGetUtilityDescription(q, *n);
        if (description)
            quarelMessage(q, "    %s\t%s\n", *n, Str(description));
        else
            quarelMessage(q, "    %s\n", *n);
    }
    quarelDeleteUtilityList(q, names);
}

// Reads the whole stream into a new text ready to be read from its start.
Corfile *read_stream(FILE *in)
{
    Corfile *f = corfile_create_w();
    try {
        // The int keeps EOF distinct from a 0xFF byte, which a char could confuse with it.
        for (int c; (c = std::getc(in)) != EOF;)
            corfile_putc(c, f);
    } catch (...) {
        // An exception while reading would otherwise leak the partly filled text, which no caller
        // has seen yet.
        corfile_rm(&f);
        throw;
    }
    corfile_rewind(f);
    return f;
}

// Writes the sorted text to the stream and releases it.
void write_sorted_score(QUAREL *q, FILE *out)
{
    ScoreState *st = score_state(q);
    if (!st->sortedScoreText)
        return;
    for (int c; (c = corfile_getc(st->sortedScoreText)) != -1;)
        std::putc(c, out);
    // The engine may be playing this same text; its pointer is dropped first so that it can't
    // refer to released memory.
    if (q->engineOptions.playScore == st->sortedScoreText)
        q->engineOptions.playScore = nullptr;
    corfile_rm(&st->sortedScoreText);
}

// Returns false after naming the calling entry in the error. An entry with only two streams passes
// one of them twice.
bool streams_given(QUAREL *q, const char *entry, FILE *a, FILE *b, FILE *c)
{
    if (a && b && c)
        return true;
    quarelErrorMsg(q, Str("%s: missing input or output stream"), entry);
    return false;
}

}  // namespace

extern "C" {

QL_API int quarelAddUtility(QUAREL *q, const char *name, QuarelUtilityRoutine routine)
{
    if (!q || !name || !*name || !routine)
        return -1;
    // Pointing at the link rather than the entry lets one assignment append to an empty or a
    // filled list. The same walk rejects a name already registered.
    UtilityEntry **tail = &q->utilityList;
    for (; *tail; tail = &(*tail)->next)
        if (std::strcmp((*tail)->name, name) == 0)
            return -1;
    auto *e = static_cast<UtilityEntry *>(q->utilityList ? mmalloc(q, sizeof(UtilityEntry))
                                                         : mcalloc(q, sizeof(UtilityEntry)));
    if (!e)
        return -1;
    e->name = copy_text(q, name);
    if (!e->name) {
        mfree(q, e);
        return -1;
    }
    e->routine = routine;
    e->description = nullptr;
    // Must be null before the entry is linked, since every walk of the list stops there.
    e->next = nullptr;
    *tail = e;
    return 0;
}

QL_API int quarelRunUtility(QUAREL *q, const char *name, int argc, char **argv)
{
    if (!q)
        return -1;
    return quarel::apiGuard(q, [&]() -> int {
        // A null or empty name skips the search and gets the error text that quotes no name.
        UtilityEntry *e = name && *name ? find_utility(q, name) : nullptr;
        if (e) {
            q->engineState |= QL_STATE_UTILITY;
            // Both names share the entry's own string; no copy is made.
            q->orchestraName = q->scoreName = e->name;
            quarelMessage(q, "util %s:\n", e->name);
            auto routine = e->routine;
            return quarel::foreignCall(q, [&] { return routine(q, argc, argv); });
        }
        if (name && *name) {
            print_opcodedir_warning(q);
            quarelErrorMsg(q, "Error: utility '%s' not found", name);
        } else {
            quarelErrorMsg(q, "Error: utility not found");
        }
        list_available_utilities(q);
        return -1;
    });
}

QL_API char **quarelListUtilities(QUAREL *q)
{
    if (!q)
        return nullptr;
    size_t n = 0;
    for (UtilityEntry *e = q->utilityList; e; e = e->next)
        n++;
    // One extra slot holds the terminator: three utilities take four pointers, with names[3] null.
    auto **names = static_cast<char **>(std::malloc((n + 1) * sizeof(char *)));
    if (!names)
        return nullptr;
    size_t i = 0;
    for (UtilityEntry *e = q->utilityList; e; e = e->next)
        names[i++] = e->name;
    names[n] = nullptr;
    // The range leaves out the null terminator, which strcmp couldn't take. Order is by byte
    // value, so "Zed" comes before "abc".
    std::sort(names, names + n, [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    return names;
}

QL_API void quarelDeleteUtilityList(QUAREL *, char **list) { std::free(list); }

// A null or empty description clears the stored one. An unknown name gives -1, a failed copy
// QUAREL_MEMORY.
QL_API int quarelSetUtilityDescription(QUAREL *q, const char *name, const char *description)
{
    if (!q || !name)
        return -1;
    UtilityEntry *e = find_utility(q, name);
    if (!e)
        return -1;
    char *copy = nullptr;
    if (description && *description) {
        // Copied before the old text is freed, so a failed allocation leaves the previous
        // description in place.
        copy = copy_text(q, description);
        if (!copy)
            return QUAREL_MEMORY;
    }
    if (e->description)
        mfree(q, e->description);
    e->description = copy;
    return 0;
}

QL_API const char *quarelGetUtilityDescription(QUAREL *q, const char *name)
{
    if (!q || !name)
        return nullptr;
    UtilityEntry *e = find_utility(q, name);
    return e ? e->description : nullptr;
}

QL_API int quarelScoreSort(QUAREL *q, FILE *input, FILE *output)
{
    if (!q)
        return -1;
    return quarel::apiGuard(q, [&]() -> int {
        if (!streams_given(q, "quarelScoreSort", input, output, output))
            return -1;
        Corfile *text = read_stream(input);
        ScoreState *st = score_state(q);
        // The old score goes only once the input has been read in full; an exception during
        // reading leaves it untouched.
        corfile_rm(&st->scoreText);
        st->scoreText = text;
        // Takes no text argument: it works from the score state set just above, and its result is
        // picked up from there.
        scsortstr(q);
        write_sorted_score(q, output);
        return 0;
    });
}

QL_API int quarelScoreExtract(QUAREL *q, FILE *input, FILE *output, FILE *extract)
{
    if (!q)
        return -1;
    return quarel::apiGuard(q, [&]() -> int {
        if (!streams_given(q, "quarelScoreExtract", input, output, extract))
            return -1;
        Corfile *text = read_stream(input);
        int r = scxtract(q, text, extract);
        // A nonzero result is passed to the caller before anything is written to the output
        // stream.
        if (r != 0)
            return r;
        write_sorted_score(q, output);
        return 0;
    });
}

}  // extern "C"
