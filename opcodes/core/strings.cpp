// String opcodes and the engine's numbered string table. A string variable
// is a buffer of strVarMaxLen bytes, so a value holds at most
// strVarMaxLen - 1 characters; nothing here writes beyond that.
#include "engine/performance/parallel.h"
#include "opcodes/common/format_field.h"
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/strings.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/score/score.h"
#include "io/audio_io.h"
#include "engine/core/subsystems.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Highest index the table may grow to; beyond it a typing slip would ask
// for gigabytes.
constexpr int kMaxStrsetIndex = 1 << 20;
// Output limit of printf and printf_i, terminator included.
constexpr int kPrintfSize = 3072;
// Longest piece of a format between two conversions.
constexpr int kSegmentSize = 2048;

// Nearest int, with ties going to the even neighbour under the default rounding mode: 2.5 gives 2
// and 3.5 gives 4. Converting a NaN or an out-of-range double to int is undefined in C++, so a NaN
// becomes 0 and values beyond the int range saturate at its ends.
inline int rounded_even(double v)
{
    if (!(v == v))
        return 0;
    v = std::nearbyint(v);
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int>(v);
}

// Same guards as rounded_even, but halves go away from zero: 2.5 gives 3 and -2.5 gives -3. strget
// rounds its index this way, so swapping the two helpers changes which string a half-way index
// reads.
inline int rounded_away(double v)
{
    if (!(v == v))
        return 0;
    v = std::round(v);
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int>(v);
}

// Size of a string variable in bytes, terminator included. A setting of zero or less becomes 0,
// and since callers refuse any length >= this value, even an empty string is then refused.
inline size_t max_len(const QUAREL *q) { return q->strVarMaxLen > 0 ? q->strVarMaxLen : 0; }

// An error of a string opcode, named after it: an init error in its own
// note's init pass, a performance error in a performance pass, otherwise
// fatal.
int string_error(QUAREL *q, void *data, const char *text)
{
    const char *name = quarelGetOpcodeName(data);
    if (!name)
        name = "";
    // A current init opcode is not enough: it must belong to the instance now running, otherwise
    // the error goes on to the performance or fatal branch.
    const OpcodeInstanceHeader *init = q->currentInitOpcode;
    if (init && init->instance == q->currentInstance)
        return init_error(q, "%s: %s", name, text);
    if (quarel::perf_cursor(q))
        return perf_error(q, "%s: %s", name, text);
    quarelDie(q, "%s: %s", name, text);
    // Should quarelDie return, the caller still sees a nonzero result.
    return 1;
}

// Copies src into a string variable; false (nothing written) when it
// does not fit.
bool copy_string(QUAREL *q, char *dst, const char *src)
{
    size_t n = std::strlen(src);
    // The terminator needs a byte too: with strVarMaxLen at 256, a text of 255 characters passes
    // and one of 256 is refused.
    if (n >= max_len(q))
        return false;
    // A variable copied onto itself needs no work. memmove tolerates partly overlapping buffers,
    // and n + 1 carries the terminator along.
    if (dst != src)
        std::memmove(dst, src, n + 1);
    return true;
}

// A string argument given as a string, the event's string or an index
// into the table; null when there is none.
const char *string_or_index(QUAREL *q, void *data, const MYFLT *arg)
{
    // The opcodes that call this take a single input, so any bit in the string mask means that arg
    // points at characters and not at a number.
    if (quarelGetInputArgSMask(data))
        return reinterpret_cast<const char *>(arg);
    MYFLT v = *arg;
    // The marker is tested before rounding because it is a special value, not an index. Without a
    // current event there is no string to hand out.
    if (v == static_cast<MYFLT>(STRING_ARG_MARKER))
        return q->currentEvent ? q->currentEvent->stringArgument : nullptr;
    // stringSetsMax is the highest valid index, not a count, hence the <=. An index outside the
    // table and a slot holding null look the same to the caller.
    int i = rounded_even(v);
    if (q->stringSets && i >= 0 && i <= q->stringSetsMax)
        return q->stringSets[i];
    return nullptr;
}

// Stores text as string i of the table, growing it as needed.
void strset_store(QUAREL *q, int i, const char *text)
{
    // Callers rely on this test to report bad input: strset_init passes -1 for a non-finite index
    // and strset_option passes kMaxStrsetIndex + 1 for an oversized one.
    if (i < 0 || i > kMaxStrsetIndex) {
        quarelDie(q, "%s", Str("illegal strset index"));
        return;
    }
    if (!q->stringSets) {
        // Nine slots serve indices 0 to 8, which is why stringSetsMax becomes 8 below.
        q->stringSets = static_cast<char **>(mcalloc(q, 9 * sizeof(char *)));
        if (!q->stringSets)
            return;
        q->stringSetsMax = 8;
    }
    if (i > q->stringSetsMax) {
        // Rounds up to a multiple of 8 above i, so that neighbouring indices do not each cause a
        // reallocation: i = 9 gives 15 + 1 = 16, and the array then has 17 slots, 0 to 16.
        int newMax = (i | 7) + 1;
        auto **grown = static_cast<char **>(
            mrealloc(q, q->stringSets, (static_cast<size_t>(newMax) + 1) * sizeof(char *)));
        if (!grown)
            return;
        // The added slots hold garbage after the reallocation. They must be null, since readers
        // take a non-null slot for a string and the code below would compare and free it.
        for (int k = q->stringSetsMax + 1; k <= newMax; k++)
            grown[k] = nullptr;
        q->stringSets = grown;
        q->stringSetsMax = newMax;
    }
    // Storing the same text again keeps the old copy and its address, and gives no conflict
    // warning.
    if (char *old = q->stringSets[i]) {
        if (std::strcmp(old, text) == 0)
            return;
        if (q->options && (q->options->messageLevel & 4)) {
            quarelWarning(q, Str("strset index conflict at %d"), i);
            quarelWarning(q, Str("previous value: '%s', replaced with '%s'"), old, text);
        }
        // The slot is emptied before the free, so that a failed allocation below leaves a null
        // there and not a pointer to released memory.
        q->stringSets[i] = nullptr;
        mfree(q, old);
    }
    size_t n = std::strlen(text) + 1;
    // The table owns its own copy, so the caller's text need not outlive this call.
    char *copy = static_cast<char *>(mmalloc(q, n));
    if (!copy)
        return;
    std::memcpy(copy, text, n);
    q->stringSets[i] = copy;
    // This message needs all three low bits of the level, while the conflict warning above needs
    // just the bit of value 4.
    if (q->options && (q->options->messageLevel & 7) == 7)
        quarelMessage(q, Str("Strsets[%d]: '%s'\n"), i, text);
}

}  // namespace

extern "C" {

void strset_option(QUAREL *q, const char *text)
{
    // A null text is treated as an empty one, which then fails the digit test below.
    const char *p = text ? text : "";
    long long index = 0;
    if (*p < '0' || *p > '9') {
        quarelDie(q, "%s", Str("--strset: invalid format"));
        return;
    }
    // Digits are still consumed once the index has passed the limit, but no longer added, so a
    // long number cannot overflow. For "99999999" the index stops at 9999999 and the loop runs on
    // to the end of the digits.
    for (; *p >= '0' && *p <= '9'; p++)
        if (index <= kMaxStrsetIndex)
            index = index * 10 + (*p - '0');
    if (*p != '=') {
        quarelDie(q, "%s", Str("--strset: invalid format"));
        return;
    }
    // An oversized index becomes the first illegal one, which strset_store reports. The value is
    // whatever follows the "=", so "5=" stores an empty string at 5.
    strset_store(q, index > kMaxStrsetIndex ? kMaxStrsetIndex + 1 : static_cast<int>(index),
                 p + 1);
}

int strset_init(QUAREL *q, void *data)
{
    auto *p = static_cast<StrsetState *>(data);
    MYFLT v = *p->index;
    // Without the finite test a NaN would round to 0 and silently replace string 0; as -1 it is
    // rejected by strset_store.
    strset_store(q, std::isfinite(v) ? rounded_even(v) : -1, p->str);
    return 0;
}

int strget_init(QUAREL *q, void *data)
{
    auto *p = static_cast<StrgetState *>(data);
    // The result is emptied first, so an unknown index or a missing event string gives an empty
    // string and no error.
    p->r[0] = '\0';
    MYFLT v = *p->index;
    const char *src = nullptr;
    if (v == static_cast<MYFLT>(STRING_ARG_MARKER)) {
        src = q->currentEvent ? q->currentEvent->stringArgument : nullptr;
    } else {
        // This lookup rounds halves away from zero, unlike string_or_index, so the two are not
        // interchangeable.
        int i = rounded_away(v);
        if (q->stringSets && i >= 0 && i <= q->stringSetsMax)
            src = q->stringSets[i];
    }
    if (!src)
        return 0;
    if (!copy_string(q, p->r, src))
        return init_error(q, "%s", Str("strget: buffer overflow"));
    return 0;
}

// A number names a string: the event's string for the marker, else a
// table string or "soundin." and the number.
int strcpy_opcode(QUAREL *q, void *data)
{
    auto *p = static_cast<StrUnaryState *>(data);
    // Source and result are the same variable, so the text is already in place.
    if (p->r == reinterpret_cast<char *>(p->str))
        return 0;
    if (quarelGetInputArgSMask(data) & 1) {
        if (!copy_string(q, p->r, reinterpret_cast<const char *>(p->str)))
            return string_error(q, data, Str("buffer overflow"));
        return 0;
    }
    // The name comes back in a buffer that this routine has to release with mfree.
    char *name = strarg2name(q, nullptr, p->str, "soundin.", 0);
    if (!name)
        return 0;
    // The outcome is kept in a flag so that the buffer is freed before string_error is called, on
    // success and on overflow alike.
    bool fits = copy_string(q, p->r, name);
    mfree(q, name);
    return fits ? 0 : string_error(q, data, Str("buffer overflow"));
}

int strcat_opcode(QUAREL *q, void *data)
{
    auto *p = static_cast<StrcatState *>(data);
    // Both lengths are taken before anything is written, because the result may share memory with
    // an input. On overflow the result variable is left as it was.
    size_t la = std::strlen(p->a), lb = std::strlen(p->b);
    if (la + lb >= max_len(q))
        return string_error(q, data, Str("buffer overflow"));
    // b first: the result may be a, b or both.
    std::memmove(p->r + la, p->b, lb + 1);
    // Only la bytes are moved here, as the terminator came with b. With a = "ab" and b = "cd"
    // where the result is b, the first move gives "cdcd" and this one "abcd"; in the other order b
    // would be lost before it was read.
    std::memmove(p->r, p->a, la);
    return 0;
}

int strcmp_opcode(QUAREL *, void *data)
{
    auto *p = static_cast<StrPairState *>(data);
    // std::strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 before it
    // reaches the score.
    int c = p->a == p->b ? 0 : std::strcmp(p->a, p->b);
    *p->r = c < 0 ? -1.0f : c > 0 ? 1.0f : 0.0f;
    return 0;
}

}  // extern "C"

namespace {

// The formatter behind sprintf and printf. The format is split before
// each conversion; each piece holds at most one conversion and goes to
// the C formatter with exactly the value it names.
struct Formatter {
    QUAREL *q;
    void *data;
    char *out;            // capacity `limit`, terminator included
    int limit;
    // One pointer per value. For a string value it points at the characters themselves, and
    // complete() casts it.
    MYFLT *const *values;
    int valueCount;
    int stringMask;       // bit j: value j is a string
    const char *output;   // the output variable, or null

    Formatter(QUAREL *engine, void *block, char *dst, int cap, MYFLT *const *v, int count,
              int mask, const char *outputVar)
        : q(engine), data(block), out(dst), limit(cap), values(v), valueCount(count),
          stringMask(mask), output(outputVar)
    {
    }

    // The piece being collected: plain text before the first conversion, later a conversion with
    // the text that follows it.
    char seg[kSegmentSize];
    int segLen = 0;
    // False only while the text before the first conversion is collected. run() sets it at the
    // first conversion and it stays set.
    bool conversion = false;
    bool specOk = true;   // only flags, width and precision before the letter
    // First alphabetic character after the percent sign, or 0 when the piece has none.
    char letter = 0;
    int used = 0;         // characters written
    int next = 0;         // next value

    // Common exit for errors: the output is emptied first, so no half-formatted text is left
    // behind, and the result of string_error is passed up through complete() and run().
    int fail(const char *text)
    {
        out[0] = '\0';
        return string_error(q, data, text);
    }

    int append(char c)
    {
        // One byte stays free for the terminator that complete() writes, so a piece holds at most
        // kSegmentSize - 1 characters.
        if (segLen >= kSegmentSize - 1)
            return fail(Str("format string too long"));
        seg[segLen++] = c;
        return 0;
    }

    // Writes a piece without going through the C formatter, so it must reduce the "%%" pairs
    // itself: "100%%" comes out as "100%".
    int literal()
    {
        // Only "%%" pairs remain in a piece without a conversion.
        int room = limit - used;
        int n = 0;
        for (int i = 0; i < segLen; i++) {
            if (seg[i] == '%' && i + 1 < segLen && seg[i + 1] == '%')
                i++;
            // Keeps one byte for the terminator. With room for 5 bytes, four characters are stored
            // and a fifth is refused.
            if (n + 1 >= room)
                return fail(Str("buffer overflow"));
            out[used + n++] = seg[i];
        }
        out[used + n] = '\0';
        used += n;
        return 0;
    }

    // The segment as the C formatter is to see it, its field bounded by
    // the room left; false when the field alone cannot fit.
    bool bounded(double value, int room, char *format) const
    {
        // Reading starts after the percent sign. f.end is where flags, width and precision stop,
        // which in a well-formed conversion is the letter.
        quarel::FieldSpec f = quarel::read_field(seg + 1, "-+ #0");
        if (*f.end != letter) {
            // A flag or digit out of place: the C formatter copies the
            // conversion as text.
            std::memcpy(format, seg, static_cast<size_t>(segLen) + 1);
            return true;
        }
        // The field is checked against the remaining room before any formatting, so a huge width
        // or precision is refused up front.
        quarel::FieldFormat field = quarel::bound_field(f, letter, value, static_cast<size_t>(room));
        if (!field.fits)
            return false;
        std::memcpy(format, field.text, field.length);
        // Appends the rest of the piece, from the letter on, behind the rewritten field. The + 1
        // takes in the terminator, so complete() must have written it before calling this.
        std::memcpy(format + field.length, f.end, static_cast<size_t>(seg + segLen - f.end) + 1);
        return true;
    }

    // Finishes the collected piece. A conversion uses up one value, and its trailing text is
    // formatted in the same call; used and next advance only once the output is known to fit.
    int complete()
    {
        if (!conversion)
            return literal();
        if (next >= valueCount)
            return fail(Str("insufficient arguments for format"));
        // Bit 0 of the mask belongs to the first value, since format_statement has already shifted
        // the skipped inputs out.
        bool isString = (stringMask >> next) & 1;
        // Must agree both ways: "%s" given a number would make the C formatter follow it as a
        // pointer, and "%d" given a string would read characters as a number.
        if ((letter == 's') != isString)
            return fail(Str("argument type inconsistent with format"));
        seg[segLen] = '\0';
        // The list has no length modifiers, so "%ld" is refused: its letter is found to be "l".
        // The values passed below are plain int or double, and a modifier would make the formatter
        // expect another type.
        if (!specOk || !std::strchr("efgEFGdiouxXcs", letter))
            return fail(Str("invalid format string"));
        const MYFLT *v = values[next];
        const char *text = letter == 's' ? reinterpret_cast<const char *>(v) : nullptr;
        // The C formatter would be reading the string while writing over it.
        if (text && text == output)
            return fail(Str("output argument may not be the same as any of the input args"));
        double number = text ? 0.0 : static_cast<double>(*v);
        int room = limit - used;
        // Large enough for a full piece plus the rewritten field, the two parts that bounded()
        // joins.
        char format[kSegmentSize + sizeof(quarel::FieldFormat::text)];
        if (!bounded(number, room, format))
            return fail(Str("buffer overflow"));
        int n;
        // The argument type has to match the letter: a pointer for "s", an int for the integer
        // letters and "c", a double for the rest. "%d" therefore rounds to even, and 2.5 prints as
        // 2.
        if (text)
            n = std::snprintf(out + used, static_cast<size_t>(room), format, text);
        else if (std::strchr("diouxXc", letter))
            n = std::snprintf(out + used, static_cast<size_t>(room), format, rounded_even(*v));
        else
            n = std::snprintf(out + used, static_cast<size_t>(room), format, number);
        // snprintf returns the length it wanted to write, so n >= room means the text was cut off.
        // A negative result is a formatting failure.
        if (n < 0 || n >= room)
            return fail(Str("buffer overflow"));
        used += n;
        next++;
        return 0;
    }

    // Splits the format and hands on each piece as the next conversion or the end is reached.
    // "a=%d%% b=%s" becomes "a=", "%d%% b=" and "%s".
    int run(const char *format)
    {
        out[0] = '\0';
        for (size_t i = 0;;) {
            char c = format[i];
            // The pair is kept whole inside the piece. literal() or the C formatter turns it into
            // a single percent sign later.
            if (c == '%' && format[i + 1] == '%') {
                if (int r = append('%'))
                    return r;
                if (int r = append('%'))
                    return r;
                i += 2;
                continue;
            }
            if (c == '%' || c == '\0') {
                // A format that starts with a conversion has nothing collected yet, so there is no
                // piece to finish.
                if (segLen > 0)
                    if (int r = complete())
                        return r;
                if (c == '\0')
                    break;
                segLen = 0;
                conversion = true;
                specOk = true;
                letter = 0;
                // Looks ahead for the letter without consuming anything; the main loop then
                // appends the same characters. The scan stops at the next percent sign, so a
                // letter from a later conversion is not taken.
                for (size_t k = i + 1; format[k] && format[k] != '%'; k++) {
                    if (std::isalpha(static_cast<unsigned char>(format[k]))) {
                        letter = format[k];
                        break;
                    }
                    // A "*" would make the C formatter read a value not given.
                    if (!std::strchr("-+ #0123456789.", format[k]))
                        specOk = false;
                }
                // std::strchr also finds the terminating zero of its list, so a letter of 0 would
                // pass the check in complete(). Clearing specOk is what rejects such a conversion.
                if (!letter)
                    specOk = false;
                if (int r = append('%'))
                    return r;
                i++;
                continue;
            }
            if (int r = append(c))
                return r;
            i++;
        }
        // Leftover values are an error as well. By now the text is complete, and fail() empties it
        // again.
        if (next < valueCount)
            return fail(Str("too many arguments for format"));
        return 0;
    }
};

// Formats into out (capacity limit); 0 or the error count, out empty on
// an error. `skip` inputs come before the values.
int format_statement(QUAREL *q, void *data, char *out, int limit, const char *format,
                     MYFLT *const *values, int skip, const char *output)
{
    // A format that is also the output is read from a copy.
    std::string copy;
    // Clearing the output just below would otherwise wipe out the format. The copy lives until the
    // function returns, which covers the whole run.
    if (format == output) {
        copy = std::string_view(format);
        format = copy.c_str();
    }
    out[0] = '\0';
    if (quarelGetInputArgAMask(data))
        return string_error(q, data, Str("a-rate argument not allowed"));
    int inputs = quarelGetInputArgCnt(data);
    // With at most 31 inputs, the shifts of the string mask stay below the width of an int.
    if (inputs > 31) {
        const char *name = quarelGetOpcodeName(data);
        quarelDie(q, "%s: %s", name ? name : "", Str("too many arguments"));
        return 1;
    }
    // Drops the inputs before the values from both the count and the mask. For sprintf with a
    // format, a number and a string, the mask 101 in binary becomes 10: value 0 is a number and
    // value 1 a string.
    int count = std::clamp(inputs - skip, 0, kFormatSlots);
    Formatter f(q, data, out, limit, values, count, quarelGetInputArgSMask(data) >> skip, output);
    return f.run(format);
}

int print_formatted(QUAREL *q, PrintfState *p)
{
    char text[kPrintfSize];
    if (int r = format_statement(q, p, text, kPrintfSize, p->format, p->values, 2, nullptr))
        return r;
    // The finished text goes through "%s", so a percent sign in it is not read as a conversion
    // again.
    quarelMessageS(q, QLMSG_ORCH, "%s", text);
    return 0;
}

}  // namespace

extern "C" {

int sprintf_opcode(QUAREL *q, void *data)
{
    auto *p = static_cast<SprintfState *>(data);
    int limit = static_cast<int>(std::min<size_t>(max_len(q), INT32_MAX));
    // There is not even room for a terminator, so nothing is written.
    if (limit < 1)
        return 0;
    return format_statement(q, data, p->r, limit, p->format, p->values, 1, p->r);
}

int printf_opcode_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PrintfState *>(data);
    // Prints once, in the init pass, and only for a positive trigger.
    return *p->trigger > 0 ? print_formatted(q, p) : 0;
}

int printf_opcode_set(QUAREL *, void *data)
{
    // Starting from 0 lets a trigger that is already positive print in the first performance pass.
    static_cast<PrintfState *>(data)->previousTrigger = 0;
    return 0;
}

int printf_opcode_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<PrintfState *>(data);
    MYFLT t = *p->trigger;
    // Prints when the trigger changes to a positive value. The sequence 1, 1, 2, 0, 2 prints at
    // the first, third and fifth pass.
    if (t == p->previousTrigger)
        return 0;
    p->previousTrigger = t;
    return t > 0 ? print_formatted(q, p) : 0;
}

int puts_opcode_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PutsState *>(data);
    // The newline choice is read here once, and later passes use the stored result.
    p->noNewline = *p->noNewlineFlag != 0.0f;
    MYFLT t = *p->trigger;
    if (t > 0)
        quarelMessageS(q, QLMSG_ORCH, p->noNewline ? "%s" : "%s\n", p->str);
    // Remembering the trigger stops the first performance pass from printing the same line again.
    p->previousTrigger = t;
    return 0;
}

int puts_opcode_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<PutsState *>(data);
    MYFLT t = *p->trigger;
    // Unlike printf, a zero or negative trigger is not remembered here, so the sequence 1, 0, 1
    // prints once and not twice.
    if (t != p->previousTrigger && t > 0) {
        p->previousTrigger = t;
        quarelMessageS(q, QLMSG_ORCH, p->noNewline ? "%s" : "%s\n", p->str);
    }
    return 0;
}

int strtod_opcode(QUAREL *q, void *data)
{
    auto *p = static_cast<StrNumberState *>(data);
    const char *s = string_or_index(q, data, p->str);
    if (!s)
        return string_error(q, data, Str("empty string"));
    while (*s == ' ' || *s == '\t')
        s++;
    if (!*s)
        return string_error(q, data, Str("empty string"));
    // std::strtod would skip a newline or other white space on its own. This test keeps spaces and
    // tabs as the only leading blanks accepted.
    if (std::isspace(static_cast<unsigned char>(*s)))
        return string_error(q, data, Str("invalid format"));
    char *end = nullptr;
    double v = std::strtod(s, &end);
    // The whole text has to be a number, so even a trailing blank, as in "1.5 ", is refused.
    if (end == s || *end)
        return string_error(q, data, Str("invalid format"));
    *p->r = static_cast<MYFLT>(v);
    return 0;
}

int strtol_opcode(QUAREL *q, void *data)
{
    auto *p = static_cast<StrNumberState *>(data);
    const char *s = string_or_index(q, data, p->str);
    if (!s)
        return string_error(q, data, Str("empty string"));
    while (*s == ' ' || *s == '\t')
        s++;
    if (!*s)
        return string_error(q, data, Str("empty string"));
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    // The prefix picks the base after the sign is taken: "0x1F" is 31, "017" is 15 and "-0x10" is
    // -16. A lone "0" is answered at once, as its zero is not an octal prefix.
    uint32_t base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0' && s[1]) {
        base = 8;
        s++;
    } else if (s[0] == '0') {
        *p->r = 0;
        return 0;
    }
    uint32_t v = 0;  // wraps like a 32-bit accumulator
    int digits = 0;
    for (; *s; s++, digits++) {
        uint32_t d;
        char c = *s;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
        // Hex letters are decoded for any base and filtered here, so "08" and "12ab" stop early
        // and are then reported as invalid.
        if (d >= base)
            break;
        v = v * base + d;
    }
    // Refuses trailing characters, and also a prefix without digits such as "0x".
    if (*s || digits == 0)
        return string_error(q, data, Str("invalid format"));
    // Negating the unsigned value avoids signed overflow for -2147483648. Values above the int
    // range wrap, so "4294967295" gives -1.
    if (negative)
        v = 0u - v;
    *p->r = static_cast<MYFLT>(static_cast<int32_t>(v));
    return 0;
}

int strsub_opcode(QUAREL *q, void *data)
{
    auto *p = static_cast<StrsubState *>(data);
    const char *s = p->str;
    int n = static_cast<int>(std::min<size_t>(std::strlen(s), INT32_MAX));
    int start = rounded_even(*p->start), end = rounded_even(*p->end);
    // A negative or too large position means the end of the string, so start 0 and end -1 take all
    // of it.
    if (start < 0 || start > n)
        start = n;
    if (end < 0 || end > n)
        end = n;
    // A start after the end selects the same characters reversed: from "abcdef", 1 and 4 give
    // "bcd" while 4 and 1 give "dcb".
    size_t len = static_cast<size_t>(start < end ? end - start : start - end);
    if (len >= max_len(q)) {
        p->r[0] = '\0';
        return string_error(q, data, Str("buffer overflow"));
    }
    // The output may be the input: move first, then reverse in place.
    std::memmove(p->r, s + std::min(start, end), len);
    p->r[len] = '\0';
    if (start > end)
        std::reverse(p->r, p->r + len);
    return 0;
}

int strchar_opcode(QUAREL *, void *data)
{
    auto *p = static_cast<StrcharState *>(data);
    // A position outside the string, the terminator included, gives 0. Bytes are read as unsigned,
    // so values above 127 do not turn negative.
    int pos = rounded_even(*p->pos);
    size_t n = std::strlen(p->str);
    *p->r = pos >= 0 && static_cast<size_t>(pos) < n
                ? static_cast<MYFLT>(static_cast<unsigned char>(p->str[pos]))
                : 0.0f;
    return 0;
}

int strlen_opcode(QUAREL *, void *data)
{
    auto *p = static_cast<StrNumberState *>(data);
    *p->r = static_cast<MYFLT>(std::strlen(reinterpret_cast<const char *>(p->str)));
    return 0;
}

}  // extern "C"

namespace {

template <int (*Map)(int)>
int map_case(QUAREL *q, void *data)
{
    auto *p = static_cast<StrUnaryState *>(data);
    const char *s = reinterpret_cast<const char *>(p->str);
    size_t n = std::strlen(s);
    // A long constant must not run past the variable.
    if (n >= max_len(q))
        return string_error(q, data, Str("buffer overflow"));
    // Reading and writing the same index lets the result be the input variable. The cast to
    // unsigned char matters because toupper and tolower are undefined for negative values other
    // than EOF.
    for (size_t i = 0; i < n; i++)
        p->r[i] = static_cast<char>(Map(static_cast<unsigned char>(s[i])));
    p->r[n] = '\0';
    return 0;
}

int upper(int c) { return std::toupper(c); }
int lower(int c) { return std::tolower(c); }

// The name counts only when sound input is enabled and the engine is not in init-only mode;
// otherwise the result is null.
const char *input_name(QUAREL *q)
{
    const EngineOptions *o = q->options;
    return o && o->soundInput && !q->initOnly && o->inputName ? o->inputName : nullptr;
}

const char *output_name(QUAREL *q)
{
    const EngineOptions *o = q->options;
    return o && o->soundOutput && !q->initOnly && o->outputName ? o->outputName : nullptr;
}

}  // namespace

extern "C" {

int strupper_opcode(QUAREL *q, void *data) { return map_case<upper>(q, data); }
int strlower_opcode(QUAREL *q, void *data) { return map_case<lower>(q, data); }

int getcfg_opcode(QUAREL *q, void *data)
{
    auto *p = static_cast<GetcfgState *>(data);
    p->r[0] = '\0';
    // Declared outside the switch because v may still point at it when the text is copied at the
    // end.
    char number[16];
    const char *v;
    switch (rounded_even(*p->code)) {
    case 1:
        // The longest text a variable can hold, without its terminator: a size of 256 reports
        // "255".
        std::snprintf(number, sizeof number, "%d", q->strVarMaxLen - 1);
        v = number;
        break;
    case 2: v = input_name(q) ? input_name(q) : ""; break;
    case 3: v = output_name(q) ? output_name(q) : ""; break;
    case 4: {
        // One side is enough: a result of zero or more from the name check, for input or for
        // output, gives "1".
        const char *in = input_name(q), *out = output_name(q);
        bool rt = (in && check_rtaudio_name(const_cast<char *>(in), nullptr, 0) >= 0) ||
                  (out && check_rtaudio_name(const_cast<char *>(out), nullptr, 1) >= 0);
        v = rt ? "1" : "0";
        break;
    }
    case 5: v = q->options && q->options->beatMode ? "1" : "0"; break;
    case 6: v = "unknown"; break;
    case 7: v = q->channelIoCallback ? "1" : "0"; break;
    default:
        return init_error(q, Str("invalid option code: %g"), static_cast<double>(*p->code));
    }
    if (!copy_string(q, p->r, v))
        return init_error(q, "%s", Str("getcfg: buffer overflow"));
    return 0;
}

int strindex_opcode(QUAREL *, void *data)
{
    auto *p = static_cast<StrPairState *>(data);
    // A byte offset from 0, or -1 when b does not occur. "bc" in "abcabc" gives 1, and an empty b
    // gives 0.
    size_t at = std::string_view(p->a).find(p->b);
    *p->r = at == std::string_view::npos ? -1.0f : static_cast<MYFLT>(at);
    return 0;
}

int strrindex_opcode(QUAREL *, void *data)
{
    auto *p = static_cast<StrPairState *>(data);
    // The last occurrence: "bc" in "abcabc" gives 4, and an empty b gives the length of a.
    size_t at = std::string_view(p->a).rfind(p->b);
    *p->r = at == std::string_view::npos ? -1.0f : static_cast<MYFLT>(at);
    return 0;
}

}  // extern "C"

namespace {

using namespace quarel::row_flags;

constexpr OpcodeEntry row(const char *name, size_t dataSize, uint16_t flags, const char *out,
                          const char *in, SUBR init, SUBR control)
{
    // The size is narrowed to 16 bits without a check, so a data block must stay below 65536
    // bytes.
    return OpcodeEntry{name, static_cast<uint16_t>(dataSize), flags, out, in, init, control,
                       nullptr, nullptr, 0};
}

// An init-time row and its "k" twin, which runs again every period.
#define IK(name, size, outI, outK, inI, inK, f)                                                    \
    row(name, size, kInitOnly, outI, inI, f, nullptr),                                             \
        row(name "k", size, kInitControl, outK, inK, f, f)

constexpr size_t SU = sizeof(StrUnaryState);
constexpr size_t SP = sizeof(StrPairState);
constexpr size_t SN = sizeof(StrNumberState);

}  // namespace

// Each size must be that of the struct its routine casts the data to. Where a "k" twin exists, one
// routine serves both passes and picks its error kind in string_error. The end marker has to stay
// last.
extern "C" const OpcodeEntry string_rows[] = {
    row("strset", sizeof(StrsetState), kInitOnly, "", "iS", strset_init, nullptr),
    row("strget", sizeof(StrgetState), kInitOnly, "S", "i", strget_init, nullptr),
    IK("strcpy", SU, "S", "S", "T", "T", strcpy_opcode),
    IK("strcat", sizeof(StrcatState), "S", "S", "SS", "SS", strcat_opcode),
    IK("strcmp", SP, "i", "k", "SS", "SS", strcmp_opcode),
    row("sprintf", sizeof(SprintfState), kInitOnly, "S", "STN", sprintf_opcode, nullptr),
    row("sprintfk", sizeof(SprintfState), kInitControl, "S", "SUN", sprintf_opcode, sprintf_opcode),
    row("printf_i", sizeof(PrintfState), kInitOnly, "", "SiTN", printf_opcode_init, nullptr),
    row("printf", sizeof(PrintfState), kInitControl, "", "SkUN", printf_opcode_set,
        printf_opcode_perf),
    row("puts", sizeof(PutsState), kInitControl, "", "Sko", puts_opcode_init, puts_opcode_perf),
    IK("strtod", SN, "i", "k", "T", "U", strtod_opcode),
    IK("strtol", SN, "i", "k", "T", "U", strtol_opcode),
    IK("strsub", sizeof(StrsubState), "S", "S", "Soj", "Skk", strsub_opcode),
    IK("strchar", sizeof(StrcharState), "i", "k", "So", "SO", strchar_opcode),
    IK("strlen", SN, "i", "k", "S", "S", strlen_opcode),
    IK("strupper", SU, "S", "S", "S", "S", strupper_opcode),
    IK("strlower", SU, "S", "S", "S", "S", strlower_opcode),
    row("getcfg", sizeof(GetcfgState), kInitOnly, "S", "i", getcfg_opcode, nullptr),
    IK("strindex", SP, "i", "k", "SS", "SS", strindex_opcode),
    IK("strrindex", SP, "i", "k", "SS", "SS", strrindex_opcode),
    quarel::kEndOfRows,
};
