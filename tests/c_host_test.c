/* A host written in C, built against the public header and the shared
 * library only. */
#include "quarel.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Two engines live side by side while the checks run: versions, host data, messages, an error
   raised during a reset, and a sorted score list. One is then destroyed and the other must still
   work. Failed checks add up here and decide the exit status; the variable's address also serves
   as host data for b. */
static int failures = 0;
/* A failed check is reported and the run goes on, so code that needs the condition must test it
   again. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                    \
        }                                                                  \
    } while (0)

static char captured[4096];

static void capture(QUAREL *q, int attr, const char *fmt, va_list args)
{
    size_t n = strlen(captured);
    (void)q;
    (void)attr;
    /* Appends after the text already held; the size passed leaves room for the terminator, so long
       output is cut. */
    if (n < sizeof captured - 1)
        vsnprintf(captured + n, sizeof captured - n, fmt, args);
}

static int die_on_reset(QUAREL *q, void *userData)
{
    (void)userData;
    /* The -1 expected in main comes from this call, since the callback's own return value is 0. */
    q->quarelDie(q, "reset refused: %d", 42);
    return 0;
}

int main(void)
{
    QUAREL *a = quarelCreate(NULL);
    QUAREL *b = quarelCreate(&failures);
    CHECK(a != NULL && b != NULL && a != b);
    if (!a || !b)
        return 1;

    CHECK(quarelGetVersion() == 5192);
    CHECK(quarelGetAPIVersion() == 206);
    CHECK(a->quarelGetVersion() == 5192);
    CHECK(a->quarelGetAPIVersion() == 206);
    CHECK(quarelGetHostData(b) == &failures);

    CHECK(quarelPreCompile(a) == 0);
    CHECK(quarelPreCompile(b) == 0);
    CHECK(quarelGetHostData(b) == &failures);

    quarelSetMessageCallback(a, capture);
    quarelMessage(a, "hello %s %d\n", "host", 7);
    CHECK(strcmp(captured, "hello host 7\n") == 0);

    /* A fatal error raised during pre-compilation comes back as -1. */
    captured[0] = '\0';
    CHECK(quarelRegisterResetCallback(a, NULL, die_on_reset) == 0);
    CHECK(quarelPreCompile(a) == -1);
    CHECK(strstr(captured, "reset refused: 42") != NULL);
    /* The engine stays usable. */
    CHECK(quarelPreCompile(a) == 0);

    /* The score API: events from text into a list, sorted. */
    {
        /* The list is reassigned after each append because the call may return a different
           pointer. */
        ScoreEventList *l = qlscoreListCreate(b, 2);
        l = qlscoreListAppendStringEvent(b, l, "i 2 1 1");
        l = qlscoreListAppendStringEvent(b, l, "i 1 +0.5 1e0");
        CHECK(l != NULL);
        if (l) {
            qlscoreListSort(b, l);
            CHECK(qlscoreListCount(b, l) == 2);
            /* Events count from 1. The event at 0.5 was appended last, so finding it first shows
               that the sort worked. */
            CHECK(l->events[1]->p[1] == 1.0f && l->events[1]->p[2] == 0.5f);
            qlscoreListFreeEvents(b, l);
        }
    }

    quarelReset(a);
    quarelReset(b);
    quarelDestroy(a);
    CHECK(quarelGetVersion() == 5192);
    CHECK(quarelPreCompile(b) == 0);
    quarelDestroy(b);

    /* The whole program counts as one test, however many checks failed. */
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}
