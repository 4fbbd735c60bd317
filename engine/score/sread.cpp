// Score preprocessor: reads the score one section at a time into a list of
// SortBlock statements (the letter, the p-fields as written, the start and
// duration values the sort needs).
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/score/sread_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace sreadint;

namespace {

// Reads one section of score text per sread() call into SortBlocks laid end to end in a single
// growing text space and linked from firstSortBlock. sread() takes a statement letter,
// start_block() opens a block and dispatch() runs the statement. Events store their fields as text
// plus the numbers the sort needs, while settings, marks, loops and replays only change the
// reader's state and pass their block on. Repeats, loops and replays work by repositioning or
// stacking inputs. An init call must come first, and the blocks last until the next sread() or
// sfree().
constexpr MYFLT kMarker = static_cast<MYFLT>(STRING_ARG_MARKER);

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The c > 0 test matters because strchr also finds the terminating NUL, so a character of 0 would
// otherwise count as a field.
bool starts_field(int c)
{
    return is_digit(c) || (c > 0 && std::strchr(".+-^np<>()~!z\"", c));
}

// Exponent letters may continue a field but not start one, so "1e-3" is one field. "^", "!" and
// the quote can only start one.
bool continues_field(int c)
{
    return is_digit(c) || (c > 0 && std::strchr(".+-eEnp<>()~z", c));
}

bool is_statement_letter(int c) { return c > 0 && std::strchr("abefimnqrstvwx{}", c); }

char letter_of(const SortBlock *b) { return sortblock_text(b)[0]; }

// ---- text space ----

// Grows the text space (n + n/8 rounded up to the step) and moves every
// pointer into it when the area moved.
void grow_text_space(QUAREL *q, ScoreReaderState *st)
{
    if (st->textEnd - st->textLimit >= kSreadMargin)
        die(q, "sread:  text space overrun, increase MARGIN");
    // Grows by an eighth, so a long section needs few moves. textLimit is a soft limit: the
    // allocation reaches kSreadMargin further, which takes up writes made between two checks.
    long n = st->textLimit - st->textSpace;
    long grown = n + (n + 7) / 8;
    grown = (grown + kSreadTextStep - 1) / kSreadTextStep * kSreadTextStep;
    if (grown + kSreadMargin > kSreadMaxTextSpace)
        fatal(q, "Section too long: more than %ld MB of statements", kSreadMaxTextSpace >> 20);

    ScoreState *ss = score_state(q);
    // Pointers are turned into offsets from the old base before the area moves, with all bits set
    // standing for null, and added to the new base afterwards.
    const std::uintptr_t oldBase = reinterpret_cast<std::uintptr_t>(st->textSpace);
    auto offset = [oldBase](const void *p) {
        return p ? reinterpret_cast<std::uintptr_t>(p) - oldBase : ~std::uintptr_t(0);
    };
    std::uintptr_t current = offset(st->currentBlock), same = offset(st->previousSameInstrument),
                   field = offset(st->fieldStart), end = offset(st->textEnd),
                   first = offset(ss->firstSortBlock);
    char *area = static_cast<char *>(mrealloc(q, st->textSpace, grown + kSreadMargin));
    auto at = [area](std::uintptr_t o) -> char * { return o == ~std::uintptr_t(0) ? nullptr : area + o; };
    st->textSpace = area;
    st->textLimit = area + grown;
    if (reinterpret_cast<std::uintptr_t>(area) == oldBase)
        return;
    st->currentBlock = reinterpret_cast<SortBlock *>(at(current));
    st->previousSameInstrument = reinterpret_cast<SortBlock *>(at(same));
    st->fieldStart = at(field);
    st->textEnd = at(end);
    ss->firstSortBlock = reinterpret_cast<SortBlock *>(at(first));
    // The first block is already at its new address, but the links inside still hold old ones.
    // Each next is converted before the loop follows it.
    for (SortBlock *b = ss->firstSortBlock; b; b = b->next) {
        b->next = reinterpret_cast<SortBlock *>(at(offset(b->next)));
        b->previous = reinterpret_cast<SortBlock *>(at(offset(b->previous)));
    }
}

// May move the whole text space. Any SortBlock or text pointer a caller holds in a local variable
// is stale after this, put() or read_field(), and must be fetched again from the reader state.
inline void room(QUAREL *q, ScoreReaderState *st)
{
    if (st->textEnd >= st->textLimit)
        grow_text_space(q, st);
}

inline void put(QUAREL *q, ScoreReaderState *st, char c)
{
    room(q, st);
    *st->textEnd++ = c;
}

void put_text(QUAREL *q, ScoreReaderState *st, const std::string &s)
{
    for (char c : s)
        put(q, st, c);
}

// Ends the current block's text: its last blank becomes a newline.
void end_text(QUAREL *q, ScoreReaderState *st)
{
    if (st->textEnd[-1] == ' ')
        st->textEnd[-1] = '\n';
    else if (st->textEnd[-1] != '\n')
        put(q, st, '\n');
    // The NUL is written without advancing textEnd, so a slot must exist for it even when the text
    // has just filled the space.
    room(q, st);
    *st->textEnd = '\0';  // not part of the text; overwritten by the next block
}

void start_block(QUAREL *q, ScoreReaderState *st, int c)
{
    room(q, st);
    ScoreState *ss = score_state(q);
    // Rounds up to the next multiple of 8: an address ending in 13 becomes 16. The header written
    // there may reach past textLimit into the margin.
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(st->textEnd);
    st->textEnd = reinterpret_cast<char *>((a + 7) & ~static_cast<std::uintptr_t>(7));
    auto *b = reinterpret_cast<SortBlock *>(st->textEnd);
    std::memset(b, 0, offsetof(SortBlock, text));
    b->previous = st->currentBlock;
    if (st->currentBlock)
        st->currentBlock->next = b;
    else
        ss->firstSortBlock = b;
    b->lineNumber = static_cast<int16_t>(st->lineCount);
    st->currentBlock = b;
    st->textEnd = sortblock_text(b);
    put(q, st, static_cast<char>(c));
    put(q, st, ' ');
}

// The block of a statement that only changed the reader's state takes the
// next statement letter.
void restart_block(QUAREL *q, ScoreReaderState *st, int c)
{
    // Clears only from instrumentNumber to the text, so next and previous survive and the block
    // keeps its place in the list.
    SortBlock *b = st->currentBlock;
    std::memset(reinterpret_cast<char *>(b) + offsetof(SortBlock, instrumentNumber), 0,
                offsetof(SortBlock, text) - offsetof(SortBlock, instrumentNumber));
    b->lineNumber = static_cast<int16_t>(st->lineCount);
    st->textEnd = sortblock_text(b);
    put(q, st, static_cast<char>(c));
    put(q, st, ' ');
}

// Drops the current block (end of input inside a state-changing statement).
void drop_block(QUAREL *q, ScoreReaderState *st)
{
    SortBlock *b = st->currentBlock;
    if (!b)
        return;
    st->currentBlock = b->previous;
    if (b->previous)
        b->previous->next = nullptr;
    else
        score_state(q)->firstSortBlock = nullptr;
    // The next block starts where the dropped one stood, an address that is already aligned.
    st->textEnd = reinterpret_cast<char *>(b);
}

// The current block becomes the section's closing "s".
void make_section_end(QUAREL *q, ScoreReaderState *st)
{
    // Whatever the block held, an "e" with its text included, is replaced by "s", a blank and a
    // newline.
    restart_block(q, st, 's');
    put(q, st, '\n');
    room(q, st);
    *st->textEnd = '\0';
}

void reset_clock(ScoreReaderState *st)
{
    // Clock base 0 and factor 1 leave times as written. The negative previous start means that no
    // event has set one yet, which relative_start() tests for.
    st->clockBase = 0.0f;
    st->warpFactor = 1.0f;
    st->previousStart = -1.0f;
}

// ---- fields of finished blocks ----

// Field n (1-based) of a block's text: a quoted string with its quotes, or
// the token up to the next blank.
std::string field_of(const SortBlock *b, int n)
{
    const char *p = sortblock_text(b);
    if (*p)
        p++;
    while (*p == ' ')
        p++;
    // In "i 1 0 2", field 2 is "0". A quoted field is taken up to its closing quote, so blanks
    // inside it do not split it. A field past the last one comes back empty.
    for (int k = 1;; k++) {
        if (*p == '\0' || *p == '\n')
            return std::string();
        const char *s = p;
        if (*p == '"') {
            p++;
            while (*p && *p != '"' && *p != '\n')
                p++;
            if (*p == '"')
                p++;
        }
        while (*p && *p != ' ' && *p != '\n')
            p++;
        if (k == n)
            return std::string(s, p);
        while (*p == ' ')
            p++;
    }
}

int16_t truncate16(MYFLT v)
{
    if (!(v == v))
        return 0;
    // Clamped to 32 bits before the conversion, as converting an out-of-range double to int32_t is
    // undefined. The cut to 16 bits then keeps the low half: 1.9 gives 1 and 65537 gives 1.
    double d = std::trunc(static_cast<double>(v));
    if (d > 2147483647.0)
        d = 2147483647.0;
    if (d < -2147483648.0)
        d = -2147483648.0;
    return static_cast<int16_t>(static_cast<int32_t>(d));
}

// Instrument number of the current 'i' statement and its carry source.
void lookup_instrument(QUAREL *q, ScoreReaderState *st, const std::string &p1Text)
{
    SortBlock *b = st->currentBlock;
    int16_t number;
    // Both tests are needed: a plain number may happen to equal the marker value, and only a
    // quoted text can be looked up as a name.
    if (b->p1 == kMarker && p1Text.size() >= 2 && p1Text[0] == '"') {
        std::string name = p1Text.substr(1, p1Text.size() - 2);
        int n = named_instr_find(q, name.c_str());
        if (n <= 0) {
            quarelMessage(q, Str("WARNING: instr %s not found, assuming insno = -1\n"),
                          name.c_str());
            number = -1;
        } else {
            number = static_cast<int16_t>(n);
        }
    } else {
        number = truncate16(b->p1);
    }
    b->instrumentNumber = number;
    st->previousSameInstrument = nullptr;
    // Walks back to the latest earlier "i" with the same whole number, so 1.1 and 1.2 carry from
    // each other. The search starts before the current block, which therefore never becomes its
    // own source.
    for (SortBlock *s = b->previous; s; s = s->previous) {
        if (letter_of(s) == 'i' && s->instrumentNumber == number) {
            st->previousSameInstrument = s;
            break;
        }
    }
}

// Copies fields `from` to `to` of `src` into the current statement, values
// included for p1 to p3, as the carry "." does. Everything is taken from the
// source first: writing may move the text space, the source with it.
void carry_fields(QUAREL *q, ScoreReaderState *st, const SortBlock *src, int from, int to,
                  bool implicit)
{
    std::vector<std::string> texts;
    for (int k = from; k <= to; k++)
        texts.push_back(field_of(src, k));
    // A copy of the header, since src may be left pointing into the old area after the first
    // put_text().
    const SortBlock values = *src;
    for (int k = from; k <= to; k++) {
        const std::string &text = texts[k - from];
        put_text(q, st, text);
        put(q, st, ' ');
        SortBlock *b = st->currentBlock;
        switch (k) {
        case 1:
            b->p1 = values.p1;
            lookup_instrument(q, st, text);
            break;
        case 2:
            // A "+" stays relative when carried: from a source starting at 2 with duration 1.5 the
            // new start is 3.5. fabs lets a negative duration count by its length.
            if (text == "+") {
                b->p2 = values.p2 + std::fabs(values.p3);
                b->warpedP2 = values.warpedP2 + std::fabs(values.warpedP3);
            } else {
                b->p2 = values.p2;
                b->warpedP2 = values.warpedP2;
            }
            st->previousStart = b->p2;
            // Only an implicit carry in warped input keeps the warped start computed above.
            // Elsewhere the sort must see the plain start.
            if (!implicit || !st->warpedInput)
                b->warpedP2 = b->p2;
            break;
        case 3:
            b->p3 = values.p3;
            b->warpedP3 = (implicit && st->warpedInput) ? values.warpedP3 : values.p3;
            break;
        default:
            break;
        }
        st->currentBlock->lineNumber = values.lineNumber;
    }
}

// ---- p-fields ----

bool string_allowed(int statement, int n)
{
    // Strings may name the instrument in p1 of "i" and "q". Further on they are accepted from p4,
    // as p2 and p3 have to be numbers.
    return (n == 1 && (statement == 'i' || statement == 'q')) || n >= 4;
}

// Reads the next p-field of statement `n` into the text space (followed by
// one blank). False when the statement ends instead.
bool read_field(QUAREL *q, ScoreReaderState *st, int n)
{
    int c = getstatementchar(q);
    bool field = starts_field(c);
    if (c == 'n') {
        // "np" starts a reference; any other 'n' is the replay statement,
        // which may begin the line after an event.
        int d = getscochar(q, 0);
        ungetscochar(q, d);
        field = d == 'p';
    }
    if (!field) {
        ungetscochar(q, c);
        // At the start of a line the character is simply the next statement's letter and has been
        // put back. Later in a line it cannot begin a statement, so the rest of the line goes.
        if (c != -1 && st->linePosition != 0) {
            warning(q, "unexpected char %c", c);
            flushed(q);
            flushline(q);
        }
        return false;
    }
    // Everything from here to textEnd is the new field. Callers drop a field by setting textEnd
    // back to fieldStart.
    st->fieldStart = st->textEnd;
    st->linePosition++;
    if (c == '"') {
        if (!string_allowed(st->statement, n)) {
            warning(q, "illegally placed string");
            flushed(q);
            flushline(q);
            return false;
        }
        put(q, st, '"');
        for (;;) {
            c = getscochar(q, 1);
            if (c == '\n' || c == -1) {
                warning(q, "unmatched quote");
                rejected(q);
                // Removes the partial string so that the block's text still ends in whole fields.
                st->textEnd = st->fieldStart;
                if (c == '\n') {
                    // The newline was consumed here, so the line count and position must be
                    // updated here too.
                    st->lineCount++;
                    st->linePosition = 0;
                }
                return false;
            }
            put(q, st, static_cast<char>(c));
            if (c == '"')
                break;
        }
    } else {
        put(q, st, static_cast<char>(c));
        while (continues_field(c = getscochar(q, 1)))
            put(q, st, static_cast<char>(c));
        ungetscochar(q, c);
    }
    put(q, st, ' ');
    return true;
}

std::string current_field(ScoreReaderState *st)
{
    // Leaves out the blank that read_field() puts behind the field.
    return std::string(st->fieldStart, st->textEnd - 1);
}

// p2 written relative to the previous start: ^x, ^+x, ^-x.
void relative_start(QUAREL *q, ScoreReaderState *st)
{
    char *p = st->fieldStart + 1;
    const char *symbol = "^";
    if (*p == '+') {
        p++;
        symbol = "^+";
    }
    SortBlock *b = st->currentBlock;
    bool space = *p == ' ';
    // Without an earlier start the offset counts from 0. A previous start below zero is treated
    // the same way, since negative stands for "none".
    if (st->previousStart < 0.0f) {
        warning(q, "No previous event for ^");
        b->p2 = (space ? 0.0f : stof(q, p)) * st->warpFactor;
    } else if (space) {
        warning(q, "illegal space following %s, zero substituted", symbol);
        b->p2 = st->previousStart;
    } else {
        // With a previous start of 4 and a warp factor of 2, "^+1.5" gives 4 + 3 = 7. The clock
        // base is not added again, as the previous start already includes it.
        b->p2 = st->previousStart + stof(q, p) * st->warpFactor;
    }
    st->previousStart = b->p2;
}

// A lone "." or "+".
void carry(QUAREL *q, ScoreReaderState *st, int n)
{
    SortBlock *b = st->currentBlock;
    char symbol = st->fieldStart[0];
    SortBlock *source = nullptr;
    // "." works in any p-field, "+" only in p2. From p2 on the source is the last event of the
    // same instrument and must have that many fields. For p1, with the instrument not yet known,
    // it is the statement directly before, if that is an "i".
    if (st->statement == 'i' && (symbol == '.' || n == 2)) {
        if (n > 1 && st->previousSameInstrument && st->previousSameInstrument->pfieldCount >= n)
            source = st->previousSameInstrument;
        else if (n == 1 && b->previous && letter_of(b->previous) == 'i')
            source = b->previous;
    }
    if (!source) {
        quarelMessage(q, "%s", Str("sread: illegal use of carry,   0 substituted\n"));
        const char *text = sortblock_text(b);
        quarelMessage(q, "%.*s", static_cast<int>(st->fieldStart + 1 - text), text);
        quarelMessage(q, "<=\n");
        location(q);
        // The text has to agree with the zero stored below, so the symbol itself is overwritten.
        st->fieldStart[0] = '0';
        if (n == 1) {
            b->p1 = 0.0f;
            lookup_instrument(q, st, "0");
        } else if (n == 2) {
            b->p2 = 0.0f;
        } else if (n == 3) {
            b->p3 = 0.0f;
        }
        return;
    }
    // The "+" stays in the text, so a later event that carries from this one advances again: after
    // "i1 0 1" and "i1 +", a bare "i1" starts at 2.
    if (symbol == '+') {
        b->p2 = source->p2 + std::fabs(source->p3);
        st->previousStart = b->p2;
        return;
    }
    // Takes the "." back out, and carry_fields() writes the source's text in its place.
    st->textEnd = st->fieldStart;
    carry_fields(q, st, source, n, n, false);
}

// The rest of the line is gone; the statement ends.
enum class BangResult { Continue, End, EndNoCarry };

BangResult bang(QUAREL *q, ScoreReaderState *st, int n)
{
    std::string field = current_field(st);
    // Undoes the field and the count read_event() added for it, so "!" never becomes a p-field.
    st->textEnd = st->fieldStart;
    st->currentBlock->pfieldCount--;
    if (st->statement != 'i') {
        warning(q, "ignoring '%s' in '%c' event", field.c_str(), st->statement);
        return BangResult::Continue;
    }
    if (n <= 3) {
        warning(q, "! invalid in p1, p2, or p3");
        flushed(q);
        flushline(q);
        return BangResult::End;
    }
    int after;
    // A field such as "!5" was read as one token and shows its stray character here. For a lone
    // "!" the next character is peeked at and only a space, ";" or the end of input may follow.
    if (field.size() > 1) {
        after = static_cast<unsigned char>(field[1]);
    } else {
        after = getscochar(q, 0);
        ungetscochar(q, after);
        if (after == -1 || is_space(after) || after == ';')
            after = 0;
    }
    if (after) {
        warning(q, "illegal character after !: '%c'", after);
        flushed(q);
        flushline(q);
        return BangResult::End;
    }
    // Stops the statement at the fields it has: "i1 0 1 !" keeps three even if the previous event
    // of instrument 1 had six.
    flushline(q);
    return BangResult::EndNoCarry;
}

// A statement counts its fields in 16 bits: once full, the field just read
// and every further one of the statement are dropped with a warning, so the
// count never wraps.
bool past_field_limit(QUAREL *q, ScoreReaderState *st)
{
    if (st->currentBlock->pfieldCount < INT16_MAX)
        return false;
    warning(q, "too many pfields: more than %d, the rest of the statement is dropped",
            static_cast<int>(INT16_MAX));
    rejected(q);
    // read_field() sets fieldStart anew each time, so moving textEnd back before every call throws
    // away the field just read and keeps the stored ones.
    do
        st->textEnd = st->fieldStart;
    while (read_field(q, st, INT16_MAX));
    return true;
}

// 'i', 'f', 'a' and 'q' statements.
void read_event(QUAREL *q, ScoreReaderState *st)
{
    int statement = st->statement;
    st->currentBlock->pfieldCount = 0;
    if (statement == 'i')
        st->previousSameInstrument = nullptr;
    bool implicitCarry = statement == 'i';
    while (read_field(q, st, st->currentBlock->pfieldCount + 1)) {
        if (past_field_limit(q, st))
            break;
        // Fetched again on each pass because read_field() may have moved the text space.
        SortBlock *b = st->currentBlock;
        // Counted before the field is handled: carry() and bang() expect pfieldCount to include
        // field n, and bang() takes it off again.
        int n = ++b->pfieldCount;
        char *f = st->fieldStart;
        size_t length = st->textEnd - 1 - f;
        if (n == 2 && statement == 'i' && f[0] == '^') {
            relative_start(q, st);
        } else if (length == 1 && (f[0] == '.' || f[0] == '+')) {
            carry(q, st, n);
        } else if (f[0] == '!') {
            BangResult r = bang(q, st, n);
            if (r == BangResult::Continue)
                continue;
            if (r == BangResult::EndNoCarry)
                implicitCarry = false;
            break;
        } else {
            bool isString = f[0] == '"';
            switch (n) {
            case 1:
                b->p1 = (isString && (statement == 'i' || statement == 'q')) ? kMarker : stof(q, f);
                if (statement == 'i')
                    lookup_instrument(q, st, current_field(st));
                else
                    st->previousSameInstrument = nullptr;
                break;
            case 2:
                // With a clock base of 10 and a warp factor of 2, a written start of 3 becomes 10
                // + 3 * 2 = 16.
                b->p2 = st->clockBase + stof(q, f) * st->warpFactor;
                st->previousStart = b->p2;
                break;
            case 3: {
                MYFLT v = stof(q, f);
                // Durations are scaled but not shifted by the clock base. Only for "i" is p3
                // scaled, in other events it is kept as written.
                b->p3 = statement == 'i' ? v * st->warpFactor : v;
                break;
            }
            default:
                break;
            }
        }
        b = st->currentBlock;
        if (n == 2) {
            // The sort compares warpedP2 and runs before twarp(), so plain input must copy the
            // start here. Warped input writes each time twice: in "i 1 0 0 2 1" the start is 0,
            // warped 0, and the duration 2, warped 1.
            if (!st->warpedInput) {
                b->warpedP2 = b->p2;
            } else if (read_field(q, st, 3)) {
                b = st->currentBlock;
                b->warpedP2 = st->clockBase + stof(q, st->fieldStart) * st->warpFactor;
                // The warped value is kept only as a number. Removing its text leaves the plain
                // p-fields, so field numbers in the text match pfieldCount.
                st->textEnd = st->fieldStart;
            } else {
                st->currentBlock->warpedP2 = st->currentBlock->p2;
                break;
            }
        } else if (n == 3) {
            if (st->warpedInput && (statement == 'i' || statement == 'f')) {
                if (read_field(q, st, 4)) {
                    b = st->currentBlock;
                    b->warpedP3 = stof(q, st->fieldStart) * st->warpFactor;
                    st->textEnd = st->fieldStart;
                } else {
                    st->currentBlock->warpedP3 = st->currentBlock->p3;
                    break;
                }
            } else {
                b->warpedP3 = b->p3;
            }
        }
    }
    if (implicitCarry) {
        SortBlock *b = st->currentBlock;
        const SortBlock *source = st->previousSameInstrument;
        // A bare "i" has no instrument yet, so it takes every field, p1 included, from the
        // statement directly before it, provided that is an "i".
        if (b->pfieldCount == 0)
            source = (b->previous && letter_of(b->previous) == 'i') ? b->previous : nullptr;
        if (source && source->pfieldCount > b->pfieldCount) {
            int count = source->pfieldCount;
            // After "i 2 0 1 440", the line "i 2 3" gets p3 = 1 and p4 = 440. Only fields beyond
            // those given are filled in.
            carry_fields(q, st, source, b->pfieldCount + 1, count, true);
            st->currentBlock->pfieldCount = static_cast<int16_t>(count);
        }
    }
    end_text(q, st);
}

// 't' and 'w': the fields stay text.
void read_tempo(QUAREL *q, ScoreReaderState *st)
{
    st->currentBlock->pfieldCount = 0;
    // past_field_limit() is asked after each field and before the count goes up, so the count
    // stops at INT16_MAX.
    while (read_field(q, st, st->currentBlock->pfieldCount + 1) && !past_field_limit(q, st))
        st->currentBlock->pfieldCount++;
    end_text(q, st);
}

// 'b' and 'v': one number, the rest of the line skipped.
bool read_setting(QUAREL *q, ScoreReaderState *st, MYFLT &value)
{
    if (!read_field(q, st, 1))
        return false;
    value = stof(q, st->fieldStart);
    // The number is a setting, not a p-field, so its text goes and the block stays free for the
    // next statement. Without a number the old setting stays in force.
    st->textEnd = st->fieldStart;
    flushline(q);
    return true;
}

// Copies the rest of an 's' or 'e' line and reads the time it may give.
void read_section_end(QUAREL *q, ScoreReaderState *st)
{
    int c;
    while ((c = getscochar(q, 0)) != '\n' && c != -1)
        put(q, st, static_cast<char>(c));
    put(q, st, '\n');
    room(q, st);
    *st->textEnd = '\0';
    st->lineCount++;
    st->linePosition = 0;
    SortBlock *b = st->currentBlock;
    const char *p = sortblock_text(b) + 1;
    while (is_blank(*p))
        p++;
    MYFLT v = 0.0f;
    if (is_digit(*p) || *p == '+' || *p == '-' || *p == '.') {
        // from_chars accepts a leading minus but not a plus, so the plus is skipped by hand.
        const char *s = (*p == '+') ? p + 1 : p;
        double d = 0.0;
        auto r = std::from_chars(s, s + std::strlen(s), d);
        if (r.ec == std::errc() && (*r.ptr == '\0' || is_space(*r.ptr)) && std::fabs(d) <= 3.4e38) {
            v = static_cast<MYFLT>(d);
            b->pfieldCount = 1;
        }
    }
    // A missing or unreadable time leaves 0 in all three and pfieldCount at 0, which is how it
    // differs from a written 0.
    b->p1 = b->p2 = b->warpedP2 = v;
}

void close_replays(QUAREL *q, ScoreReaderState *st)
{
    // inputCount is the index of the innermost input, 0 being the base text, which is therefore
    // never closed here.
    while (st->inputCount > 0 && current(st).isReplay)
        close_input(q);
}

// Reads the count of 'r' or '{'.
int read_count(QUAREL *q, const char *error)
{
    int c;
    do
        c = getscochar(q, 1);
    while (is_blank(c));
    long long count = 0;
    bool digits = false;
    while (is_digit(c)) {
        digits = true;
        count = count * 10 + (c - '0');
        // Tested after every digit, so the 64-bit count cannot overflow however long the number
        // is.
        if (count > std::numeric_limits<int>::max())
            fatal(q, "%s", error);
        c = getscochar(q, 1);
    }
    if (!digits || count < 1 || !(is_blank(c) || c == '\n' || c == -1))
        fatal(q, "%s", error);
    // The character behind the number goes back, as it may be the newline that says no name
    // follows.
    ungetscochar(q, c);
    return static_cast<int>(count);
}

// Reads the optional name of a repeat or loop into `name`.
void read_short_name(QUAREL *q, char *name)
{
    int c;
    do
        c = getscochar(q, 1);
    while (is_blank(c));
    int n = 0;
    while (is_name_char(c, n == 0)) {
        // Leaves the last byte of the buffer for the NUL.
        if (n == kSreadNameSize - 1)
            fatal(q, "Name too long (at most %d characters)", kSreadNameSize - 1);
        name[n++] = static_cast<char>(c);
        c = getscochar(q, 1);
    }
    name[n] = '\0';
    ungetscochar(q, c);
}

int current_position(ScoreReaderState *st) { return corfile_tell(current(st).source); }

// Adds one to the number a repeat or loop macro holds.
void step_macro(QUAREL *q, ScoreMacro *m, int step, int &value)
{
    value = 0;
    if (!m)
        return;
    // The counter lives as text in the macro body: "1" with a step of 1 becomes "2". Without a
    // macro, value is 0.
    value = std::atoi(corfile_body(m->body)) + step;
    set_macro_body(q, m, std::to_string(value).c_str());
}

// End of one pass of a repeated section. True when another pass starts:
// the current block is then the section's 's'.
bool repeat_end(QUAREL *q, ScoreReaderState *st)
{
    // The count includes the pass just finished. For "r 3" it goes 3, 2, 1, 0, and the text is
    // played three times.
    --st->repeatCount;
    if (st->repeatCount != 0 &&
        (current(st).source != st->repeatSource || st->inputCount != st->repeatLevel)) {
        // The 'r' stood in a macro body or file that has ended since: going
        // back into another input would read the 'r' again without end.
        warning(q, "%s", "r: the repeated text has ended; no further repeats");
        st->repeatCount = 0;
    }
    if (st->repeatCount == 0) {
        info(q, "Loop terminated\n");
        if (st->repeatName[0] && st->repeatMacro)
            remove_macro(q, st->repeatMacro);
        st->repeatMacro = nullptr;
        st->repeatName[0] = '\0';
        return false;
    }
    set_position(current(st), st->repeatPoint);
    if (!st->repeatName[0]) {
        info(q, "Repeat section\n");
    } else {
        int n;
        step_macro(q, st->repeatMacro, st->repeatStep, n);
        info(q, "Repeat section (%d)\n", n);
    }
    // Each pass is a section of its own, so even an "e" that closed this one turns into "s" until
    // the last pass, when the function returns false and leaves the block alone.
    make_section_end(q, st);
    reset_clock(st);
    return true;
}

// 'r': ends the section; the following text repeats.
void start_repeat(QUAREL *q, ScoreReaderState *st)
{
    // The block of the "r" closes the section before it, and the repeated text begins with the
    // next sread() call.
    make_section_end(q, st);
    int count = read_count(q, "r: invalid repeat count");
    st->repeatCount = count;
    info(q, "Repeats=%d\n", count);
    read_short_name(q, st->repeatName);
    flushline(q);
    if (st->repeatName[0])
        st->repeatMacro = add_macro(q, st->repeatName, "1");
    // Taken after flushline(), so each pass starts behind the "r" line and does not read the "r"
    // again.
    st->repeatPoint = current_position(st);
    // The position only has meaning in this input at this depth. repeat_end() checks both before
    // it jumps back.
    st->repeatSource = current(st).source;
    st->repeatLevel = st->inputCount;
    reset_clock(st);
}

void start_loop(QUAREL *q, ScoreReaderState *st)
{
    // Levels count from 1, so the deepest usable one is kSreadLoopLevels - 1.
    if (st->loopLevel + 1 >= kSreadLoopLevels)
        fatal(q, "Loops are nested too deeply");
    int level = ++st->loopLevel;
    int count = read_count(q, "{: invalid repeat count");
    if (level == 1)
        info(q, "External LOOP=%d Level:%d\n", count, level);
    else
        info(q, "%s Nested LOOP=%d Level:%d\n", std::string(level, ' ').c_str(), count, level);
    read_short_name(q, st->loopNames[level]);
    // The loop macro starts at 0 and a repeat macro at 1: with a step of 1, three passes of a loop
    // show 0, 1, 2.
    st->loopMacros[level] = add_macro(q, st->loopNames[level], "0");
    flushline(q);
    st->loopCounts[level] = count;
    st->loopPoints[level] = current_position(st);
    st->loopSources[level] = current(st).source;
    st->loopInputLevels[level] = st->inputCount;
}

void loop_end(QUAREL *q, ScoreReaderState *st)
{
    int level = st->loopLevel;
    // Counts the pass just done, as repeat_end() does, but the section stays open, so all passes
    // of a loop add to the same list of statements.
    --st->loopCounts[level];
    if (st->loopCounts[level] != 0 && (current(st).source != st->loopSources[level] ||
                                       st->inputCount != st->loopInputLevels[level])) {
        // As for repeats: the loop's start lies in an input that has ended.
        warning(q, "%s", "}: the loop's text has ended; no further passes");
        st->loopCounts[level] = 0;
    }
    if (st->loopCounts[level] == 0) {
        if (level == 1)
            info(q, "External LOOP terminated, level:%d\n", level);
        else
            info(q, "%s Nested LOOP terminated, level:%d\n", std::string(level, ' ').c_str(), level);
        if (st->loopMacros[level])
            remove_macro(q, st->loopMacros[level]);
        st->loopMacros[level] = nullptr;
        st->loopNames[level][0] = '\0';
        st->loopLevel--;
        return;
    }
    set_position(current(st), st->loopPoints[level]);
    int n;
    step_macro(q, st->loopMacros[level], st->loopStep, n);
    if (level == 1)
        info(q, " External LOOP section (%d) Level:%d\n", n, level);
    else
        info(q, "%s  Nested LOOP section (%d) Level:%d\n", std::string(level, ' ').c_str(), n, level);
}

// Name of 'm' and 'n'.
std::string read_mark_name(QUAREL *q)
{
    int c;
    do
        c = getscochar(q, 1);
    while (is_blank(c));
    std::string name;
    while (is_name_char(c, name.empty())) {
        name += static_cast<char>(c);
        c = getscochar(q, 1);
    }
    // The newline ended the name and is already consumed. Calling flushline() here would lose the
    // following line as well.
    if (c == '\n') {
        ScoreReaderState *st = state(q);
        st->lineCount++;
        st->linePosition = 0;
    } else if (c != -1) {
        flushline(q);
    }
    return name;
}

int find_mark(ScoreReaderState *st, const std::string &name)
{
    // lastMark is -1 while there are no marks, so the loop then does not run at all.
    for (int i = 0; i <= st->lastMark; i++)
        if (name == st->marks[i].name)
            return i;
    return -1;
}

void mark_section(QUAREL *q, ScoreReaderState *st)
{
    std::string name = read_mark_name(q);
    info(q, "Named section >>>%s<<<\n", name.c_str());
    int i = find_mark(st, name);
    if (i < 0) {
        if (st->lastMark + 1 >= kSreadMarkCount)
            fatal(q, "Too many named sections (at most %d)", kSreadMarkCount);
        i = ++st->lastMark;
        st->marks[i].name = static_cast<char *>(mmalloc(q, name.size() + 1));
        std::memcpy(st->marks[i].name, name.c_str(), name.size() + 1);
    } else {
        // A name used again replaces the old copy and keeps its index.
        mfree(q, st->marks[i].text);
        st->marks[i].text = nullptr;
    }
    ScoreInput &in = current(st);
    const char *text = corfile_body(in.source);
    size_t length = std::strlen(text);
    ScoreMark &m = st->marks[i];
    // The whole input is copied, not just the part behind the mark, so this position is valid in
    // the copy too.
    m.position = corfile_tell(in.source);
    m.line = in.line;
    // The copy ends in a line end as the score itself will: a replay must
    // not run out in the middle of its last line, or a replay statement on
    // that line would no longer see itself open and repeat without end.
    bool closed = length > 0 && text[length - 1] == '\n';
    // Room for the text and its NUL, plus one byte more if a newline has to be added.
    m.text = static_cast<char *>(mmalloc(q, length + (closed ? 1 : 2)));
    std::memcpy(m.text, text, length);
    if (!closed)
        m.text[length++] = '\n';
    m.text[length] = '\0';
    info(q, "%d: File %s position %ld\n", i, m.text, static_cast<long>(m.position));
}

void replay_section(QUAREL *q, ScoreReaderState *st)
{
    std::string name = read_mark_name(q);
    int i = find_mark(st, name);
    if (i < 0) {
        warning(q, "Name %s not found", name.c_str());
        return;
    }
    // A replay of a mark that is still open would push inputs without end, so it stops the run.
    // Entry 0 is the base text and needs no check.
    for (int k = 1; k <= st->inputCount; k++)
        if (st->inputs[k].isReplay && st->inputs[k].markIndex == i)
            fatal(q, "Named section %s replayed inside itself", name.c_str());
    ScoreMark &m = st->marks[i];
    info(q, "Duplicate %d: %s (%s,%ld)\n", i, name.c_str(), m.text, static_cast<long>(m.position));
    if (current(st).chain >= 0)
        charge_expansion(q, std::strlen(m.text));
    push_input(q, corfile_create_r(m.text), 1);
    ScoreInput &in = current(st);
    in.isReplay = 1;
    in.markIndex = i;
    // Line numbers continue from the mark, so messages point at the original lines.
    in.line = m.line;
    set_position(in, m.position);
}

// Unwinds a fatal error at an entry when no API entry above catches it.
template <class F>
int entry_guard(QUAREL *q, F &&body)
{
    // With errorJump set, an API entry further up catches the error and cleans up, so the body
    // runs directly.
    if (q->errorJump)
        return body();
    int r = quarel::apiGuard(q, body);
    // A failure comes back as 0, which the caller of sread() reads as the end of the input.
    return r < 0 ? 0 : r;
}

int release_at_reset(QUAREL *q, void *)
{
    ScoreState *ss = score_state(q);
    if (ss->reader && ss->reader->inputs) {
        release_run(q);
        // The base text belongs to ScoreState and is released by release_score_texts(), so only
        // the reference is cleared.
        ss->reader->inputs[0].source = nullptr;
    }
    return 0;
}

void init_run(QUAREL *q, Corfile *base)
{
    ScoreState *ss = score_state(q);
    if (!ss->reader) {
        auto *st = static_cast<ScoreReaderState *>(mcalloc(q, sizeof(ScoreReaderState)));
        // Only the defaults that differ from zero are set, as the memory comes zero-filled.
        st->previousStart = -1.0f;
        st->warpFactor = 1.0f;
        st->characterPosition = -1;
        st->removalsEnabled = 1;
        st->lastMark = -1;
        st->repeatStep = 1;
        st->loopStep = 1;
        ss->reader = st;
    }
    ScoreReaderState *st = ss->reader;
    // The state outlives single runs, so the flag keeps the callback from being registered again
    // at each init.
    if (!st->resetHookRegistered) {
        quarelRegisterResetCallback(q, nullptr, release_at_reset);
        st->resetHookRegistered = 1;
    }
    if (!st->inputs) {
        st->inputs = static_cast<ScoreInput *>(mcalloc(q, sizeof(ScoreInput) * kSreadInputStep));
        st->inputCapacity = kSreadInputStep;
    }
    release_run(q);
    // Without a text an empty one is made, and ScoreState owns it, so sfree() or a reset releases
    // it.
    if (!base) {
        base = corfile_create_r("");
        ss->scoreText = base;
    }
    corfile_rewind(base);
    st->inputCount = 0;
    st->inputs[0] = ScoreInput{};
    st->inputs[0].source = base;
    st->inputs[0].line = 1;
    st->inputs[0].chain = -1;
    st->inputs[0].markIndex = -1;
    st->removalsEnabled = 1;
    st->characterPosition = -1;
    st->callMacroName = nullptr;
    reset_clock(st);
    install_option_macros(q);
}

// Reads a statement letter; illegal characters lose their line.
int read_letter(QUAREL *q, ScoreReaderState *st)
{
    for (;;) {
        int c = getstatementchar(q);
        if (c == -1)
            return -1;
        if (is_statement_letter(c)) {
            // Marks the line as begun, so that read_field() reports a stray character behind this
            // letter instead of taking it for a new statement.
            st->linePosition++;
            return c;
        }
        warning(q, "illegal opcode %c", c);
        flushed(q);
        flushline(q);
    }
}

enum class Next { Statement, SectionEnd, InputEnd };

// Handles the statement of letter `c` in the current block. Statements that
// only change the reader's state hand their block to the next letter.
Next dispatch(QUAREL *q, ScoreReaderState *st, int c)
{
    for (;;) {
        st->statement = c;
        switch (c) {
        case 'i':
        case 'f':
        case 'a':
        case 'q':
            read_event(q, st);
            return Next::Statement;
        case 'w':
            // From here to the end of the section each time is expected twice. sread() sets the
            // count back to 0 for the next section.
            st->warpedInput++;
            [[fallthrough]];
        case 't':
            read_tempo(q, st);
            return Next::Statement;
        case 'b':
        case 'v': {
            MYFLT value;
            if (read_setting(q, st, value)) {
                if (c == 'b') {
                    st->clockBase = value;
                    info(q, "Clockbase = %f\n", static_cast<double>(value));
                } else {
                    st->warpFactor = value;
                    info(q, "Warp_factor = %f\n", static_cast<double>(value));
                }
            }
            break;
        }
        case 'm':
            mark_section(q, st);
            break;
        case 'n':
            replay_section(q, st);
            break;
        case '{':
            start_loop(q, st);
            break;
        case '}':
            if (st->loopLevel > 0 && st->loopCounts[st->loopLevel] != 0)
                loop_end(q, st);
            break;
        case 'x':
            // skip up to the next 'm', 'e', 'r' or 's', which takes the block
            while ((c = read_letter(q, st)) != -1 && !std::strchr("mers", c))
                flushline(q);
            if (c == -1) {
                drop_block(q, st);
                return Next::InputEnd;
            }
            // The letter found takes over the block of the "x", and the loop then handles it as if
            // it had been read normally.
            restart_block(q, st, c);
            continue;
        case 'r':
            // Inside a replay the "r" ends the replayed section as an "s" would: the replay is
            // closed first, then the pass is counted for the repeat around it, if there is one.
            if (st->inputCount > 0 && current(st).isReplay) {
                close_replays(q, st);
                if (st->repeatCount == 1)
                    repeat_end(q, st);
                if (st->repeatCount == 0) {
                    // the rest of the 'r' line went with the replay
                    make_section_end(q, st);
                    reset_clock(st);
                    return Next::SectionEnd;
                }
            }
            if (st->repeatCount != 0 && repeat_end(q, st))
                return Next::SectionEnd;
            start_repeat(q, st);
            return Next::SectionEnd;
        case 's':
        case 'e':
            read_section_end(q, st);
            // Closed before repeat_end(), which compares the current input with the one the repeat
            // began in. An open replay would look like a repeat whose text has ended.
            close_replays(q, st);
            if (st->repeatCount != 0 && repeat_end(q, st))
                return Next::SectionEnd;
            if (c == 's')
                reset_clock(st);
            return Next::SectionEnd;
        default:
            return Next::Statement;
        }
        // Reached only by statements that changed the reader's state. Their block has no event, so
        // the next letter reuses it, or it is dropped when the input ends.
        c = read_letter(q, st);
        if (c == -1) {
            drop_block(q, st);
            return Next::InputEnd;
        }
        restart_block(q, st, c);
    }
}

}  // namespace

extern "C" {

MYFLT stof(QUAREL *q, char *text)
{
    const char *s = text;
    // from_chars rejects a leading plus. Before a second sign the plus stays, so "+-3" fails as an
    // illegal number.
    if (*s == '+' && s[1] != '+' && s[1] != '-')
        s++;
    double d = 0.0;
    const char *end = s;
    // A field ends at a blank, which need not be followed by a NUL.
    const char *fieldEnd = s;
    while (*fieldEnd && !is_space(static_cast<unsigned char>(*fieldEnd)))
        fieldEnd++;
    auto r = std::from_chars(s, fieldEnd, d);
    if (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) {
        end = r.ptr;
        // from_chars leaves d unchanged when the value is out of range. strtod supplies infinity
        // or a value near zero instead, according to the size of the number.
        if (r.ec == std::errc::result_out_of_range)
            d = std::strtod(s, nullptr);
    }
    // A field that is just "z", or a number followed by "z", stands for a very long time.
    if (*end == 'z')
        return 800000000000.0f;
    // A number must fill its field: "1.2.3" stops at the second dot and is refused.
    if (end == s || (*end != '\0' && !is_space(static_cast<unsigned char>(*end)))) {
        quarelMessage(q, "%s", Str("sread: illegal number format:  "));
        char *p = text;
        while (*p && !is_space(static_cast<unsigned char>(*p)))
            p++;
        quarelMessage(q, "%.*s", static_cast<int>(p - text), text);
        // The field is overwritten with zeros of the same length, "1.2.3" becoming "00000", so the
        // text kept in the block agrees with the 0 returned and later fields do not shift.
        std::fill(text, p, '0');
        quarelMessage(q, "%s", Str("   zero substituted.\n"));
        if (state(q))
            location(q);
        return 0.0f;
    }
    // Converting a double beyond the float range is undefined, so it is turned into infinity by
    // hand.
    if (d > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    return static_cast<MYFLT>(d);
}

void sread_initstr(QUAREL *q)
{
    entry_guard(q, [&] {
        init_run(q, score_state(q)->scoreText);
        return 0;
    });
}

QL_API void sread_init(QUAREL *q)
{
    entry_guard(q, [&] {
        ScoreState *ss = score_state(q);
        if (!ss->sortedScoreText)
            ss->sortedScoreText = corfile_create_r("");
        init_run(q, ss->sortedScoreText);
        return 0;
    });
}

int sread(QUAREL *q)
{
    return entry_guard(q, [&]() -> int {
        ScoreState *ss = score_state(q);
        ScoreReaderState *st = ss->reader;
        // Covers a call before any init and one after sfree(), which clears the base source: both
        // look like exhausted input.
        if (!st || !st->inputs || !st->inputs[0].source)
            return 0;
        if (!st->textSpace) {
            st->textSpace = static_cast<char *>(mmalloc(q, kSreadTextInitial));
            // The margin is kept behind the limit from the start, as grow_text_space() does later.
            st->textLimit = st->textSpace + (kSreadTextInitial - kSreadMargin);
        }
        st->currentBlock = nullptr;
        st->previousSameInstrument = nullptr;
        st->fieldStart = nullptr;
        ss->firstSortBlock = nullptr;
        // The space is reused from its beginning, so the blocks of the previous section are
        // overwritten. Callers must be done with them before the next call.
        st->textEnd = st->textSpace;
        st->warpedInput = 0;
        st->lineCount = 1;
        ss->sectionCount++;

        bool something = false;
        int c;
        while ((c = read_letter(q, st)) != -1) {
            something = true;
            start_block(q, st, c);
            Next next = dispatch(q, st, c);
            if (next == Next::SectionEnd)
                return 1;
            if (next == Next::InputEnd)
                break;
        }
        // Input that runs out inside a repeat ends the pass as an "e" would. If another pass
        // follows, repeat_end() turns this block into an "s". If not, the lines below finish its
        // text.
        if (st->repeatCount != 0) {
            start_block(q, st, 'e');
            if (!repeat_end(q, st)) {
                put(q, st, '\n');
                room(q, st);
                *st->textEnd = '\0';
            }
            return 1;
        }
        // Also 1 when only settings were read and their block was dropped. The list is then empty,
        // which sort() accepts by returning at once.
        if (something)
            return 1;
        // Macros last across sections and go only when a call finds no more statements.
        undefine_all(q);
        return 0;
    });
}

void sfree(QUAREL *q)
{
    entry_guard(q, [&] {
        ScoreState *ss = score_state(q);
        ScoreReaderState *st = ss->reader;
        if (st) {
            mfree(q, st->textSpace);
            st->textSpace = st->textLimit = st->textEnd = st->fieldStart = nullptr;
            st->currentBlock = st->previousSameInstrument = nullptr;
            ss->firstSortBlock = nullptr;
            // Closes macro, file and replay inputs from the innermost outwards and stops at the
            // base text.
            while (st->inputs && st->inputCount > 0)
                close_input(q);
            // Cleared before scoreText is released below, so no pointer to it remains. A base that
            // is sortedScoreText is only let go and survives.
            if (st->inputs)
                st->inputs[0].source = nullptr;
        }
        corfile_rm(&ss->scoreText);
        return 0;
    });
}

}  // extern "C"
