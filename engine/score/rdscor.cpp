// Sorted-score reader: the next event of the sorted-score text.
#include "engine/core/engine.h"
#include "engine/score/score.h"
#include "opcodes/common/support.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Turns one statement of the sorted-score text into an EventBlock on each call of rdscor, which
// returns 0 once the text runs out. The opcode letter picks the layout: "s", "t" and "w" lines
// list plain values, while other lines follow st->warpedLayout, set by "w", cleared by "s" and
// kept between calls. Reader pulls characters from the text, stores values straight into the
// block's p array and moves those past PMAX into a malloc'ed overflow array. Strings go to buffers
// of ScoreState that the next line reuses, with a marker number left in the p-field.
constexpr int kOverflowStart = 1998;  // floats in a new overflow array
constexpr int kMaxPfields = INT16_MAX;  // what pfieldCount can hold

struct Reader {
    QUAREL *q;
    ScoreState *st;
    Corfile *cf;
    EventBlock *e;

    int getc() { return corfile_getc(cf); }
    void ungetc() { corfile_ungetc(cf); }

    // A line, or part of one, dropped: an error of the run.
    void rejected() { q->perfErrorCount++; }

    // Prints the rest of the line (consuming its newline) and the flush note.
    void flush_line()
    {
        std::string rest;
        int c;
        while ((c = getc()) != -1 && c != '\n')
            rest += static_cast<char>(c);
        quarelMessage(q, "%s%s", rest.c_str(), Str("\n\tremainder of line flushed\n"));
        rejected();
    }

    void skip_comment()
    {
        int c;
        while ((c = getc()) != -1 && c != '\n') {
        }
    }

    char *string_buffer(int index)
    {
        // Index 0 is the first string of the line and 1 to 3 select extraStrings[0] to [2], so the
        // caller must keep index below 4. A buffer is made at first use and kept for later lines.
        char **slot = index == 0 ? &st->stringBuffer : &st->extraStrings[index - 1];
        if (!*slot)
            *slot = static_cast<char *>(mmalloc(q, SCORE_STRING_BUFFER_SIZE));
        return *slot;
    }

    // A quoted string (the opening quote read). Strings past the fourth
    // have no marker value: they are skipped.
    bool read_string(MYFLT *value)
    {
        // The count also advances for an ignored string, so a sixth one is reported as 6 and the
        // markers of the earlier strings stay in step.
        int index = st->stringCount++;
        char *buf = index < 4 ? string_buffer(index) : nullptr;
        int n = 0;
        int c;
        while ((c = getc()) != -1 && c != '"') {
            // A backslash is dropped and the character behind it taken as it stands, so an escaped
            // quote does not end the string.
            if (c == '\\' && (c = getc()) == -1)
                break;
            if (buf && n < SCORE_STRING_BUFFER_SIZE - 1)  // longer strings are cut
                buf[n++] = static_cast<char>(c);
        }
        if (buf)
            buf[n] = '\0';
        if (index == 0) {
            // The length counts the NUL, so even an empty first string gives 1 and rdscor still
            // sees that a string is waiting.
            st->pendingStringLength = n + 1;
            *value = static_cast<MYFLT>(STRING_ARG_MARKER);
        } else if (index < 4) {
            quarelDebugMsg(q, "***Entering dubious code; n=%d", index);
            *value = static_cast<MYFLT>(STRING_ARG_MARKER - index);
        } else {
            quarelMessage(q, Str("ERROR: too many strings in scoreline, string %d ignored\n"),
                          index + 1);
            rejected();
            *value = 0.0f;
        }
        return true;
    }

    // One value; false when there is none (the slot stays unfilled).
    bool read_value(MYFLT *value)
    {
        int c;
        do
            c = getc();
        while (c == ' ' || c == '\t');
        if (c == -1)
            return false;
        if (c == ';') {
            skip_comment();
            return false;
        }
        if (c == '"')
            return read_string(value);
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            ungetc();
            *value = corfile_get_flt(cf);
            return true;
        }
        // Put back so that flush_line prints the character with the rest. If it is a newline,
        // flush_line stops on it and the next line stays untouched.
        ungetc();
        quarelMessage(q, Str("ERROR: illegal character %c(%.2x) in scoreline: "), c,
                      static_cast<unsigned char>(c));
        flush_line();
        return false;
    }

    // Values separated by blanks and tabs, up to the end of the line.
    int read_plain()
    {
        int last = 0;
        for (;;) {
            int c;
            do
                c = getc();
            while (c == ' ' || c == '\t');
            if (c == -1 || c == '\n')
                break;
            if (c == ';') {
                skip_comment();
                break;
            }
            ungetc();
            if (!read_value(&e->p[last + 1]))
                break;
            if (++last == PMAX) {
                quarelMessage(q, "%s", Str("ERROR: too many pfields: "));
                flush_line();
                break;
            }
        }
        // A plain line gives each time once, so the unwarped fields repeat p2 and p3. On a line
        // with fewer values the slots keep what they held before the call.
        e->p2Unwarped = e->p[2];
        e->p3Unwarped = e->p[3];
        std::free(e->overflow);  // a plain line has none; do not leak the last one
        e->overflow = nullptr;
        return last;
    }

    // One separator, then a value; false at the end of the line.
    bool next_warped(MYFLT *value)
    {
        // Exactly one character is taken as the separator. For the first value it is the blank
        // behind the opcode letter.
        int c = getc();
        if (c == '\n' || c == -1)
            return false;
        return read_value(value);
    }

    void too_many_overflow()
    {
        quarelMessage(q, "%s", Str("ERROR: too many pfields: "));
        flush_line();
    }

    // p1, p2 unwarped and warped, p3 unwarped and warped, p4 on.
    int read_warped()
    {
        std::free(e->overflow);
        e->overflow = nullptr;
        if (!next_warped(&e->p[1]))
            return 0;
        // The return value counts p-fields, not numbers read: a line that stops after the unwarped
        // p2 has only p1 complete and gives 1.
        if (!next_warped(&e->p2Unwarped) || !next_warped(&e->p[2]))
            return 1;
        if (!next_warped(&e->p3Unwarped) || !next_warped(&e->p[3]))
            return 2;
        int last = 3;
        while (last < PMAX) {
            if (!next_warped(&e->p[last + 1]))
                return last;
            last++;
        }
        quarelDebugMsg(q, "Extra p-fields (%d %d %d %d)", quarel::trunc_int(e->p[1]),
                       quarel::trunc_int(e->p[2]), quarel::trunc_int(e->p[3]),
                       quarel::trunc_int(e->p[4]));
        auto *ov = static_cast<MYFLT *>(std::malloc(sizeof(MYFLT) * kOverflowStart));
        if (!ov)
            throw std::bad_alloc();
        e->overflow = ov;
        // While the array fills, element 0 holds its highest usable position less one step: 1998
        // floats are allocated and 1996 is noted. Writing element 1996 makes i 1997, which
        // triggers the first growth with element 1997 still free.
        ov[0] = 1996.0f;
        int i = 1, stored = 0;
        for (;;) {
            int c = getc();
            if (c == '\n' || c == -1)
                break;
            // Tested before the value is read, so PMAX + stored never passes 32767 and the total
            // fits pfieldCount.
            if (PMAX + stored >= kMaxPfields) {
                too_many_overflow();
                break;
            }
            bool ok = read_value(&ov[i]);
            i++;
            if (!ok)
                break;
            stored++;
            if (static_cast<int>(ov[0]) < i) {
                quarelDebugMsg(q, "and more extra p-fields [%d](%d)%d", i,
                               static_cast<int>(ov[0]),
                               static_cast<int>(ov[0] + 1998) * 4);
                // The first growth asks for 1996 + 1998 = 3994 floats and raises the mark to 3993,
                // the last valid index. The next one comes when i reaches 3994.
                size_t n = static_cast<size_t>(ov[0]) + 1998;
                auto *grown = static_cast<MYFLT *>(std::realloc(ov, sizeof(MYFLT) * n));
                if (!grown)
                    throw std::bad_alloc();
                e->overflow = ov = grown;
                ov[0] += 1997.0f;
            }
        }
        // The size mark is replaced by i, the index behind the last slot tried: one value and then
        // the end of the line give 2.
        ov[0] = static_cast<MYFLT>(i);
        return PMAX + stored;
    }
};

}  // namespace

extern "C" int rdscor(QUAREL *q, EventBlock *e)
{
    ScoreState *st = score_state(q);
    Corfile *cf = st->sortedScoreText;
    if (!cf || cf->body[0] == '\0') {
        quarelMessage(q, "%s\n", Str("THIS SHOULD NOT HAPPEN"));
        // With no text at all the caller still gets an event, an "f" 0 placed at 2147483648, and
        // the result 1.
        e->opcode = 'f';
        e->p[1] = 0.0f;
        e->p[2] = e->p2Unwarped = 2147483648.0f;
        e->pfieldCount = 2;
        return 1;
    }
    Reader r{q, st, cf, e};
    // Restarted for each event, so the first string of a line lands in stringBuffer again.
    st->stringCount = 0;
    int c;
    for (;;) {
        c = r.getc();
        if (c == -1)
            return 0;
        if (c == ' ' || c == '\t' || c == '\n')
            continue;
        if (c == ';') {
            r.skip_comment();
            continue;
        }
        break;
    }
    e->opcode = static_cast<char>(c);
    if (c == 'e') {
        e->pfieldCount = 0;
        return 1;
    }
    int last;
    if (c == 's') {
        st->warpedLayout = 0;
        last = r.read_plain();
    } else if (c == 't') {
        // A second tempo statement sorts right behind the section's "w"
        // line; the events after it are still in the warped layout.
        last = r.read_plain();
    } else if (c == 'w') {
        st->warpedLayout = 1;
        last = r.read_plain();
    } else {
        last = st->warpedLayout ? r.read_warped() : r.read_plain();
    }
    // When no score is pending, an "i" line has been read to its end but is handed on as "f" 0 at
    // the same start time. Its string is forgotten here, or the next event would receive it.
    if (!q->scorePending && c == 'i') {
        st->pendingStringLength = 0;
        e->opcode = 'f';
        e->p[1] = 0.0f;
        e->pfieldCount = 2;
        return 1;
    }
    e->pfieldCount = static_cast<int16_t>(last);
    if (st->pendingStringLength) {
        size_t n = std::strlen(st->stringBuffer) + 1;
        // The event gets its own engine-memory copy because stringBuffer is overwritten by the
        // next line that has a string.
        e->stringArgument = static_cast<char *>(mmalloc(q, n));
        std::memcpy(e->stringArgument, st->stringBuffer, n);
        st->pendingStringLength = 0;
    }
    return 1;
}
