// Timing and printing opcodes. Printed text goes to the message stream as
// orchestra output.
#include "opcodes/common/format_field.h"
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/print_ops.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "engine/score/score.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

using quarel::init_error;
using quarel::kPrintArgs;
using quarel::kPrintTextSize;
using quarel::perf_error;
using quarel::trunc_to_int;

namespace {

int instr_number(const OpcodeInstanceHeader &h)
{
    return h.instance ? trunc_to_int(h.instance->p1) : 0;
}

double score_seconds(const QUAREL *q)
{
    return static_cast<double>(q->currentTimeSamples) / q->sr;
}

MYFLT now_seconds(const QUAREL *q)
{
    return static_cast<MYFLT>(q->kcounter) * q->onedkr;
}

int32_t space_count(const MYFLT *arg)
{
    // A missing argument counts as 0, and the cap of 120 keeps the padding well inside the
    // 256-byte line buffers of printk and printk2.
    int32_t n = arg ? trunc_to_int(*arg) : 0;
    return n < 0 ? 0 : n > 120 ? 120 : n;
}

// At least one control period, so an interval of 0 prints every period.
MYFLT interval_of(const QUAREL *q, const MYFLT *arg)
{
    // The floor also keeps the divisor in intervals_elapsed above 0; a NaN interval fails the
    // comparison and takes the floor too.
    MYFLT v = *arg;
    return v >= q->onedkr ? v : q->onedkr;
}

// Intervals elapsed since the start; the caller prints when it grows.
int32_t intervals_elapsed(const QUAREL *q, MYFLT start, MYFLT every)
{
    // With a start of 0 and every = 0.5, 1.2 seconds give 2.4, cut to 2. Callers start their
    // stored count at -1, so the 0 of the first period already prints.
    MYFLT elapsed = static_cast<MYFLT>(static_cast<double>(q->kcounter) * q->onedkr - start);
    return trunc_to_int(static_cast<double>(elapsed / every));
}

// The text goes in as an argument of %s, so a % left in it is not read as a conversion again.
void emit(QUAREL *q, const char *text) { quarelMessageS(q, QLMSG_ORCH, "%s", text); }

// The printks escapes: ^ and ~ give terminal escapes, \ the C character
// escapes, and %!, %%, %n, %r, %t their characters. `out` is zero-filled.
void convert_text(const char *in, char *out)
{
    std::memset(out, 0, kPrintTextSize);
    size_t o = 0;
    // One byte is kept back, so the zero fill leaves a terminator in place; put drops characters
    // past that point.
    const size_t cap = kPrintTextSize - 1;
    auto put = [&](char c) {
        if (o < cap)
            out[o++] = c;
    };
    for (size_t i = 0; in[i] && o < cap;) {
        char c = in[i], next = in[i + 1];
        switch (c) {
        // ^ becomes the escape character alone, and the next character is copied on the following
        // pass. ~ below also adds the bracket, so ~31m gives ESC[31m. Either sign at the very end
        // of the text stays as it is.
        case '^':
            if (next == '^') {
                put('^');
                i += 2;
            } else {
                put(next ? '\033' : '^');
                i++;
            }
            break;
        case '~':
            if (next == '~') {
                put('~');
                i += 2;
            } else if (next) {
                put('\033');
                put('[');
                i++;
            } else {
                put('~');
                i++;
            }
            break;
        case '\\':
            if (!next)
                return;  // a trailing backslash ends the text
            switch (next) {
            case 'a': case 'A': put('\a'); break;
            case 'b': case 'B': put('\b'); break;
            case 'n': case 'N': put('\n'); break;
            case 'r': case 'R': put('\r'); break;
            case 't': case 'T': put('\t'); break;
            default: put(next); break;
            }
            i += 2;
            break;
        case '%':
            switch (next) {
            case '!': put(';'); i += 2; break;
            case '%': put('%'); i += 2; break;
            case 'n': case 'N': put('\n'); i += 2; break;
            case 'r': case 'R': put('\r'); i += 2; break;
            case 't': case 'T': put('\t'); i += 2; break;
            // A % that starts no known escape, as in %d, stays in the text for sprints to format.
            default: put('%'); i++; break;
            }
            break;
        default:
            put(c);
            i++;
            break;
        }
    }
}

// Appends [from, to) to out, bounded.
void append(char *out, size_t &len, const char *from, const char *to)
{
    size_t n = static_cast<size_t>(to - from);
    // Relies on len being at most kPrintTextSize - 1, which the cut to room preserves, so out
    // stays terminated and excess text is dropped.
    size_t room = kPrintTextSize - 1 - len;
    if (n > room)
        n = room;
    std::memcpy(out + len, from, n);
    len += n;
    out[len] = '\0';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One segment: the text from `seg` to `end`, whose conversion begins at
// the % at `pct`. Only integer and floating conversions are formatted, each
// with an argument of the type it reads; any other conversion (strings,
// pointers, counts) is copied as written, so no value is ever taken for an
// address.
void format_segment(char *out, size_t &len, const char *seg, const char *pct, const char *end,
                    MYFLT value)
{
    append(out, len, seg, pct);
    // The value's type follows the first letter after the %.
    char letter = 0;
    for (const char *s = pct + 1; s < end; s++)
        if (is_alpha(*s)) {
            letter = *s;
            break;
        }
    quarel::FieldSpec field = quarel::read_field(pct + 1, "-+ #0'");
    const char *s = field.end;
    // strchr also matches a terminating zero, so the bound on end is checked first here, and conv
    // must be nonzero in the tests below.
    while (s < end && std::strchr("hlLqjzt", *s))
        s++;
    char conv = s < end ? *s : 0;
    // NaN prints as 0 and magnitudes beyond long as its ends, where lrintf
    // has no defined result.
    long rounded = std::fabs(value) < 9.2e18f ? std::lrintf(value)
                   : value > 0                ? LONG_MAX
                   : value < 0                ? LONG_MIN
                                              : 0;
    char line[kPrintTextSize];
    // A field longer than the line is formatted only up to the line's end.
    quarel::FieldFormat conversion = quarel::bound_field(field, conv, value, sizeof line);
    int n = -1;
    // Integer conversions take the rounded value: 2.6 with %d prints 3. The length modifier is
    // rebuilt from letter to match the argument passed, so %lld goes out as %ld with a long, while
    // h narrows to short first, turning 70000 into 4464.
    if (conv && std::strchr("diouxXc", conv)) {
        if (letter == 'l' && conv != 'c') {
            conversion.add('l');
            conversion.add(conv);
            n = std::snprintf(line, sizeof line, conversion.text, rounded);
        } else {
            int v = letter == 'h' ? static_cast<short>(rounded) : static_cast<int>(rounded);
            if (letter == 'h' && conv != 'c')
                conversion.add('h');
            conversion.add(conv);
            n = std::snprintf(line, sizeof line, conversion.text, v);
        }
    } else if (conv && std::strchr("eEfFgGaA", conv)) {
        conversion.add(conv);
        n = std::snprintf(line, sizeof line, conversion.text, static_cast<double>(value));
    }
    // Nothing was formatted, as for %s, so the segment is copied from its % on, unchanged.
    if (n < 0) {
        append(out, len, pct, end);
        return;
    }
    // snprintf returns the length the full text would have had, which can be more than line holds.
    size_t got = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    append(out, len, line, line + got);
    append(out, len, s + 1, end);
}

// The text of printks and prints: a string argument, or the current
// event's string when the argument is the string marker.
int text_of(QUAREL *q, void *data, const MYFLT *arg, const char **text)
{
    // Bit 0 of the mask marks the first input as a string, in which case arg points at characters
    // and not at a number.
    if (quarelGetInputArgSMask(data) & 1) {
        *text = reinterpret_cast<const char *>(arg);
        return 0;
    }
    const char *s = q->currentEvent ? q->currentEvent->stringArgument : nullptr;
    if (*arg != static_cast<MYFLT>(STRING_ARG_MARKER) || !s)
        return init_error(q, "%s", Str("printks param 1 was not a \"quoted string\""));
    *text = s;
    return 0;
}

// The event's string may still carry its quotes.
void convert_event_text(const char *text, char *out)
{
    size_t n = std::strlen(text);
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
        char copy[kPrintTextSize];
        // Takes the text between the quotes: a quoted hi has n = 4 and m = 2. Longer text is cut
        // to fit the copy.
        size_t m = n - 2 < sizeof copy - 1 ? n - 2 : sizeof copy - 1;
        std::memcpy(copy, text + 1, m);
        copy[m] = '\0';
        convert_text(copy, out);
    } else {
        convert_text(text, out);
    }
}

int value_count(void *data, int fixed)
{
    // The fixed inputs are those before the values: 2 for printks (text and interval), 1 for
    // prints. The cap at kPrintArgs limits how many values sprints reads.
    int n = quarelGetInputArgCnt(data) - fixed;
    return n < 0 ? 0 : n > kPrintArgs ? kPrintArgs : n;
}

}  // namespace

void sprints(char *out, const char *text, MYFLT *const *values, int count)
{
    size_t len = 0;
    out[0] = '\0';
    const char *pct = std::strchr(text, '%');
    if (!pct) {
        append(out, len, text, text + std::strlen(text));
        return;
    }
    const char *seg = text;
    int j = 0;
    // Each pass handles one % and the text up to the next one. The first segment holds the % found
    // above and later segments begin at one, so pct is not null here.
    while (*seg) {
        pct = std::strchr(seg, '%');
        const char *end = std::strchr(pct + 1, '%');
        if (!end)
            end = pct + 1 + std::strlen(pct + 1);
        // When conversions outnumber values the last value is used again, so three %d with values
        // 1 and 2 print 1 2 2; with no values they print 0. A conversion that is copied as written
        // still uses up its value.
        MYFLT v = count > 0 ? *values[j] : 0.0f;
        if (j < count - 1)
            j++;
        format_segment(out, len, seg, pct, end, v);
        seg = end;
    }
}

extern "C" {

// ---- time ----

int timek(QUAREL *q, void *data)
{
    *static_cast<TimeState *>(data)->out = static_cast<MYFLT>(q->kcounter);
    return 0;
}

int timesr(QUAREL *q, void *data)
{
    *static_cast<TimeState *>(data)->out = now_seconds(q);
    return 0;
}

int instimset(QUAREL *q, void *data)
{
    auto *p = static_cast<InstimState *>(data);
    p->start = static_cast<int32_t>(q->kcounter);
    *p->out = 0.0f;
    return 0;
}

int instimek(QUAREL *q, void *data)
{
    auto *p = static_cast<InstimState *>(data);
    *p->out = static_cast<MYFLT>(static_cast<int32_t>(q->kcounter) - p->start);
    return 0;
}

int instimes(QUAREL *q, void *data)
{
    auto *p = static_cast<InstimState *>(data);
    *p->out = static_cast<MYFLT>(static_cast<int32_t>(q->kcounter) - p->start) * q->onedkr;
    return 0;
}

// ---- peak ----

int peakk(QUAREL *, void *data)
{
    // The output variable itself holds the running peak between calls. The rows give no init
    // routine, so the opcode does not reset it; writing a lower value to it restarts the search
    // from there. A NaN input fails the comparison and leaves the peak alone.
    auto *p = static_cast<PeakState *>(data);
    MYFLT a = std::fabs(*p->in);
    if (a > *p->out)
        *p->out = a;
    return 0;
}

int peaka(QUAREL *q, void *data)
{
    auto *p = static_cast<PeakState *>(data);
    const MYFLT *in = p->in;
    MYFLT peak = *p->out;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        MYFLT a = std::fabs(in[i]);
        peak = a > peak ? a : peak;
    }
    *p->out = peak;
    return 0;
}

// ---- printk ----

int printkset(QUAREL *q, void *data)
{
    auto *p = static_cast<PrintkState *>(data);
    p->every = interval_of(q, p->interval);
    p->spaceCount = space_count(p->spaces);
    p->startTime = now_seconds(q);
    // Counts from 0 up exceed -1, so the first control pass prints. The -1 stored in initialised
    // is the mark printk looks for, and without it printk reports an error.
    p->printed = -1;
    p->initialised = -1;
    return 0;
}

int printk(QUAREL *q, void *data)
{
    auto *p = static_cast<PrintkState *>(data);
    if (p->initialised != -1)
        return perf_error(q, "%s", Str("printk not initialised"));
    int32_t n = intervals_elapsed(q, p->startTime, p->every);
    if (n > p->printed) {
        // Storing n, and not adding one, means that several intervals passing at once produce a
        // single line.
        p->printed = n;
        char line[256];
        std::snprintf(line, sizeof line, " i%4d time %11.5f: %*s%11.5f\n", instr_number(p->h),
                      score_seconds(q), static_cast<int>(p->spaceCount), "",
                      static_cast<double>(*p->value));
        emit(q, line);
    }
    return 0;
}

// ---- printks, prints ----

int printksset(QUAREL *q, void *data)
{
    auto *p = static_cast<PrintksState *>(data);
    p->every = interval_of(q, p->interval);
    p->startTime = now_seconds(q);
    p->printed = -1;
    p->initialised = -1;
    const char *text = nullptr;
    if (int r = text_of(q, data, p->text, &text))
        return r;
    // Escapes are converted once here; printks then formats the stored text with the current
    // values each time it prints.
    convert_event_text(text, p->converted);
    return 0;
}

int printks(QUAREL *q, void *data)
{
    auto *p = static_cast<PrintksState *>(data);
    if (p->initialised != -1)
        return perf_error(q, "%s", Str("printks not initialised"));
    int32_t n = intervals_elapsed(q, p->startTime, p->every);
    if (n > p->printed) {
        p->printed = n;
        char line[kPrintTextSize];
        sprints(line, p->converted, p->values, value_count(data, 2));
        emit(q, line);
    }
    return 0;
}

int printsset(QUAREL *q, void *data)
{
    auto *p = static_cast<PrintsState *>(data);
    const char *text = nullptr;
    if (int r = text_of(q, data, p->text, &text))
        return r;
    // prints does all its work in the init pass, so local buffers suffice and no text is kept in
    // the data block.
    char converted[kPrintTextSize];
    convert_event_text(text, converted);
    char line[kPrintTextSize];
    sprints(line, converted, p->values, value_count(data, 1));
    emit(q, line);
    return 0;
}

// ---- printk2 ----

int printk2set(QUAREL *, void *data)
{
    auto *p = static_cast<Printk2State *>(data);
    p->spaceCount = space_count(p->spaces);
    // A far-off start value, so that an ordinary first value, 0 included, counts as a change and
    // prints.
    p->last = -1.12123e35f;
    return 0;
}

int printk2(QUAREL *q, void *data)
{
    auto *p = static_cast<Printk2State *>(data);
    MYFLT v = *p->value;
    // Prints on change alone; a NaN compares unequal even to itself, so it prints at every pass.
    if (v != p->last) {
        char line[256];
        std::snprintf(line, sizeof line, " i%d %*s%11.5f\n", instr_number(p->h),
                      static_cast<int>(p->spaceCount), "", static_cast<double>(v));
        emit(q, line);
        p->last = v;
    }
    return 0;
}

}  // extern "C"

namespace {

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

static_assert(sizeof(PrintksState) <= 0xfff0 && sizeof(PrintsState) <= 0xfff0,
              "data blocks must fit the 16-bit size of a row");

}  // namespace

// timek and timesr each serve an init and a control row, as they keep no state. peak is chosen by
// its first input and not its output, because both variants put out a control value.
extern "C" const OpcodeEntry print_rows[] = {
    row("timek", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("timek.i", sizeof(TimeState), kInitOnly, "i", "", timek, nullptr, nullptr),
    row("timek.k", sizeof(TimeState), kControlOnly, "k", "", nullptr, timek, nullptr),
    row("times", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("times.i", sizeof(TimeState), kInitOnly, "i", "", timesr, nullptr, nullptr),
    row("times.k", sizeof(TimeState), kControlOnly, "k", "", nullptr, timesr, nullptr),
    row("timeinstk", sizeof(InstimState), kInitControl, "k", "", instimset, instimek, nullptr),
    row("timeinsts", sizeof(InstimState), kInitControl, "k", "", instimset, instimes, nullptr),
    row("peak", kByFirstInput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("peak.k", sizeof(PeakState), kControlOnly, "k", "k", nullptr, peakk, nullptr),
    row("peak.a", sizeof(PeakState), kAudioOnly, "k", "a", nullptr, nullptr, peaka),
    row("printk", sizeof(PrintkState), kInitControl, "", "iko", printkset, printk, nullptr),
    row("printks", sizeof(PrintksState), kInitControl, "", "TiM", printksset, printks, nullptr),
    row("prints", sizeof(PrintsState), kInitOnly, "", "TM", printsset, nullptr, nullptr),
    row("printk2", sizeof(Printk2State), kInitControl, "", "ko", printk2set, printk2, nullptr),
    quarel::kEndOfRows,
};
