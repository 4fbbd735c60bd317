// Text and data file opcodes on the shared open-file table: fouti and
// foutir write a note's init values as an "i" line or raw floats, fini
// reads numbers into init variables, fprints and fprintks write formatted
// text.
#include "io/file_table.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/performance/instance.h"
#include "opcodes/common/format_field.h"
#include "opcodes/common/support.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

using quarel::FiniState;
using quarel::FoutiState;
using quarel::FprintState;
using quarel::init_error;
using quarel::kFormatBufferSize;

namespace {

// Rounds to the nearest int, halves away from zero, so 2.5 gives 3. NaN becomes 0 and values past
// either end are pinned to INT32_MAX or INT32_MIN before lround, whose result is unspecified when
// the value does not fit its return type.
int round_int(MYFLT v)
{
    double d = static_cast<double>(v);
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return INT32_MAX;
    if (d <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int>(std::lround(d));
}

long round_long(MYFLT v)
{
    double d = static_cast<double>(v);
    if (std::isnan(d))
        return 0;
    if (d >= 9.2e18)
        return LONG_MAX;
    if (d <= -9.2e18)
        return LONG_MIN;
    return std::lround(d);
}

int value_count(void *data, int fixed)
{
    // The open-ended tail of the argument list begins after the fixed arguments: three for fouti,
    // foutir and fini, two for fprints and fprintks. A call with no tail gives 0.
    int n = quarelGetInputArgCnt(data) - fixed;
    return n < 0 ? 0 : n;
}

// The stream of a valid handle; a bad one stops the performance.
FILE *handle_stream(QUAREL *q, MYFLT handle)
{
    int idx = round_int(handle);
    OpenFileEntry *e = file_table_entry(q, idx);
    if (!e || !e->stream) {
        quarelDie(q, "%s", Str("fouti: invalid file handle"));
        return nullptr;
    }
    return e->stream;
}

int32_t now(QUAREL *q) { return static_cast<int32_t>(q->kcounter); }

int32_t time_base(QUAREL *q) { return q->standardOpcodeGlobals->foutiTimeBase; }

// The first line with iflag 2 (or foutir's init) sets the base; iflag 3
// clears it. A flag of its own, since the base may be period 0.
void set_time_base_once(QUAREL *q)
{
    StandardOpcodeGlobals *g = q->standardOpcodeGlobals;
    if (!g->foutiTimeBaseSet) {
        g->foutiTimeBase = static_cast<int32_t>(q->kcounter);
        g->foutiTimeBaseSet = 1;
    }
}

void clear_time_base(QUAREL *q)
{
    q->standardOpcodeGlobals->foutiTimeBase = 0;
    q->standardOpcodeGlobals->foutiTimeBaseSet = 0;
}

// Writes the values as floats, or as a line with the prefix iflag asks for.
// `start` is the note's start period, `duration` its length in periods
// (negative: a held note). -1 when a binary write failed.
int write_values(QUAREL *q, FoutiState *p, FILE *f, int32_t start, double duration, bool *skip)
{
    int count = value_count(p, 3);
    *skip = false;
    // A nonzero iascii selects raw output: each value is narrowed to a float and written with no
    // separator, and iflag is not looked at. This is the record layout that fini reads with format
    // 2.
    if (*p->iascii != 0) {
        for (int i = 0; i < count; i++) {
            float v = *p->values[i];
            if (std::fwrite(&v, sizeof v, 1, f) != 1)
                return -1;
        }
        return 0;
    }
    int flag = round_int(*p->iflag);
    InstrumentInstance *ip = p->h.instance;
    int instr = ip ? static_cast<int>(ip->p1) : 0;
    double kt = q->onedkr;
    switch (flag) {
    case 1:
    case 2: {
        int32_t base = 0;
        if (flag == 2)
            base = time_base(q);
        // Only the start is scaled by onedkr; `duration` is printed as given, so callers pass it
        // already scaled. With onedkr 0.01, a base of 100 and a start of 350, the line shows a
        // start of 2.5. iflag 1 leaves base at 0 and so counts from period 0.
        double t = static_cast<double>(start - base) * kt;
        if (duration < 0)
            std::fprintf(f, "i %i %f . ", instr, t);
        else
            std::fprintf(f, "i %i %f %f ", instr, t, duration);
        break;
    }
    case 3:
        clear_time_base(q);
        *skip = true;
        return 0;
    default: break;
    }
    for (int i = 0; i < count; i++)
        std::fprintf(f, " %f", static_cast<double>(*p->values[i]));
    std::fputc('\n', f);
    return 0;
}

}  // namespace

extern "C" {

int fouti_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FoutiState *>(data);
    FILE *f = handle_stream(q, *p->ihandle);
    if (!f)
        return -1;
    // The base has to be set before write_values reads it: the first note with iflag 2 then has a
    // start equal to the base and prints time 0. Raw output carries no time, so it leaves the base
    // alone.
    if (*p->iascii == 0 && round_int(*p->iflag) == 2)
        set_time_base_once(q);
    InstrumentInstance *ip = p->h.instance;
    double p3 = ip ? static_cast<double>(ip->p3) : 0;
    bool skip;
    return write_values(q, p, f, now(q), p3 <= 0 ? -1 : p3, &skip);
}

int foutir_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FoutiState *>(data);
    // foutir_perf writes only while the instance is releasing, so the release time is raised to at
    // least 1 to give it a period in which to do so. A longer release that is already set is kept.
    if (InstrumentInstance *ip = p->h.instance)
        if (ip->releaseTime <= 0)
            ip->releaseTime = 1;
    p->start = now(q);
    p->pending = 1;
    if (round_int(*p->iflag) == 2)
        set_time_base_once(q);
    return 0;
}

int foutir_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<FoutiState *>(data);
    InstrumentInstance *ip = p->h.instance;
    if (!p->pending || !ip || !ip->releasing)
        return 0;
    FILE *f = handle_stream(q, *p->ihandle);
    if (!f)
        return -1;
    bool skip;
    // Length in periods times onedkr: a note begun at period 100 and released at 350 with onedkr
    // 0.01 gets 2.5. The start is passed unscaled, since write_values does that multiplication
    // itself.
    double duration = static_cast<double>(now(q) - p->start) * q->onedkr;
    if (write_values(q, p, f, p->start, duration, &skip) != 0)
        return -1;
    // Clearing `pending` after a successful write keeps the remaining release periods from writing
    // the same note again.
    if (!skip)
        p->pending = 0;
    return 0;
}

}  // extern "C"

namespace {

constexpr int kTokenSize = 64;
// A file that holds too few tokens would otherwise be read round forever.
constexpr int kMaxRewinds = 2;

// Skips 'i' and white space; the first other character, or EOF.
int skip_to_token(FILE *f)
{
    int c;
    do
        c = std::getc(f);
    while (c != EOF && (c == 'i' || std::isspace(c)));
    return c;
}

// The token beginning with `first`; the character that ends it is consumed
// and returned. Characters beyond the buffer are read and dropped.
int read_token(FILE *f, int first, char *token)
{
    // `first` is stored without a test, so the read moves forward even on a character that is not
    // numeric, for which atof yields 0. Storage stops at 63 characters to leave room for the
    // terminating zero.
    int n = 0;
    token[n++] = static_cast<char>(first);
    int c;
    while ((c = std::getc(f)) != EOF && (std::isdigit(c) || c == '.' || c == '+' || c == '-'))
        if (n < kTokenSize - 1)
            token[n++] = static_cast<char>(c);
    token[n] = '\0';
    return c;
}

// Fills `values` from the numbers in the file, starting wherever the stream stands now. If no
// further token is found, looping mode rewinds and starts again at values[0], while the other mode
// zeroes the value it was about to read and leaves later ones unchanged.
void read_text(FILE *f, MYFLT *const *values, int count, bool looping)
{
    char token[kTokenSize];
    int rewinds = 0;
    for (int i = 0; i < count;) {
        int c = skip_to_token(f);
        if (c == EOF) {
            if (!looping) {
                *values[i] = 0;
                return;
            }
            std::rewind(f);
            // With a count of 3 and a file of "1 2" plus a newline, each pass runs out at i = 2.
            // The first two ends of file bring `rewinds` to 1 and 2 and start over; the third
            // makes it 3 and gives up, leaving the third value untouched.
            if (++rewinds > kMaxRewinds)
                return;
            i = 0;
            continue;
        }
        int end = read_token(f, c, token);
        *values[i++] = static_cast<MYFLT>(std::atof(token));
        if (end == EOF) {
            if (looping)
                std::rewind(f);
            return;
        }
    }
}

}  // namespace

extern "C" int fini_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FiniState *>(data);
    int format = round_int(*p->iformat);
    const char *mode = format == 2 ? "rb" : "r";
    FILE *f = nullptr;
    bool isString = (quarelGetInputArgSMask(data) & 1) != 0;
    if (file_table_open(q, nullptr, &f, QL_FILE_STREAM, p->file, isString,
                        const_cast<char *>(mode)) < 0)
        return -1;
    int count = value_count(data, 3);
    switch (format) {
    case 0: read_text(f, p->values, count, true); break;
    case 1: read_text(f, p->values, count, false); break;
    case 2: {
        // Each init of this state reads the next record: with 3 values, record 2 begins at 2 * 3 *
        // 4 = 24 bytes. The seek is absolute, so the stream's earlier position does not matter.
        // The first cast makes the whole product a long.
        long offset = static_cast<long>(p->record) * count * static_cast<long>(sizeof(float));
        p->record++;
        bool placed = offset >= 0 && std::fseek(f, offset, SEEK_SET) == 0;
        for (int i = 0; i < count; i++) {
            float v = 0;
            // A failed seek or a short read yields 0, so past the end of the file the variables
            // are cleared. v is reset after a failed read because fread may have stored part of
            // it.
            if (!placed || std::fread(&v, sizeof v, 1, f) != 1)
                v = 0;
            *p->values[i] = v;
        }
        break;
    }
    default: break;
    }
    return 0;
}

namespace quarel {

// Turns escapes in the format into control characters, leaving printf conversions in place for
// format_segments. A single ^ becomes ESC and a single ~ becomes ESC plus [, while a doubled one
// stands for itself; %! gives a semicolon.
void convert_format_text(const char *in, char *out)
{
    // Zeroing the whole buffer means the text is terminated wherever the loop stops, including the
    // early return for a trailing backslash. `put` stores at most kFormatBufferSize - 1 characters
    // and drops the rest.
    std::memset(out, 0, kFormatBufferSize);
    size_t o = 0;
    const size_t cap = kFormatBufferSize - 1;
    auto put = [&](char c) {
        if (o < cap)
            out[o++] = c;
    };
    for (size_t i = 0; in[i];) {
        char c = in[i], next = in[i + 1];
        switch (c) {
        case '^':
        case '~':
            if (next == c) {
                put(c);
                i += 2;
            } else {
                put('\033');
                if (c == '~')
                    put('[');
                i++;
            }
            break;
        case '\\': {
            if (!next)
                return;
            char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(next)));
            switch (lower) {
            case 'a': put('\a'); break;
            case 'b': put('\b'); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            default: put(next); break;
            }
            i += 2;
            break;
        }
        case '%': {
            char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(next)));
            if (next == '!') {
                put(';');
                i += 2;
            } else if (lower == 'n') {
                put('\n');
                i += 2;
            } else if (lower == 'r') {
                put('\r');
                i += 2;
            } else if (lower == 't') {
                put('\t');
                i += 2;
            } else {
                put('%');
                i++;
            }
            break;
        }
        default:
            put(c);
            i++;
            break;
        }
    }
}

namespace {

// Appends at most what fits, keeping the terminating zero.
struct Output {
    char *text;
    size_t used = 0;
    void add(const char *s, size_t n)
    {
        size_t room = kFormatBufferSize - 1 - used;
        if (n > room)
            n = room;
        std::memcpy(text + used, s, n);
        used += n;
        text[used] = '\0';
    }
    void add(const char *s) { add(s, std::strlen(s)); }
};

// The test for a zero character is needed because strchr also finds the terminating zero of its
// string, which would make the end of the format count as a conversion.
bool is_int_conversion(char c) { return c && std::strchr("diouxXc", c) != nullptr; }
bool is_real_conversion(char c) { return c && std::strchr("eEfFgG", c) != nullptr; }

// Formats one conversion beginning at `at` (its '%'); returns the number
// of characters it took, or 0 when it is not a numeric conversion or its
// field does not fit the buffer (the caller then writes the text as it is).
size_t format_one(const char *at, MYFLT value, Output &out)
{
    FieldSpec field = read_field(at + 1, "-+ #0");
    size_t i = static_cast<size_t>(field.end - at);
    char modifier = 0, conv = at[i];
    // %ld and %hd are accepted, %lf and %lc are not: returning 0 makes format_segments write the
    // percent sign as text and carry on with the next character.
    if (conv == 'l' || conv == 'h') {
        modifier = conv;
        conv = at[++i];
        if (!is_int_conversion(conv) || conv == 'c')
            return 0;
    } else if (!is_int_conversion(conv) && !is_real_conversion(conv)) {
        return 0;
    }
    i++;
    char buffer[kFormatBufferSize];
    FieldFormat format = bound_field(field, conv, value, sizeof buffer);
    if (!format.fits)
        return 0;
    if (modifier)
        format.add(modifier);
    format.add(conv);
    // For 'h' the rounded value is cut to 16 bits first, so 70000 prints as 4464 with %hd.
    int n;
    if (modifier == 'l')
        n = std::snprintf(buffer, sizeof buffer, format.text, round_long(value));
    else if (modifier == 'h')
        n = std::snprintf(buffer, sizeof buffer, format.text,
                          static_cast<int>(static_cast<int16_t>(round_int(value))));
    else if (is_int_conversion(conv))
        n = std::snprintf(buffer, sizeof buffer, format.text, round_int(value));
    else
        n = std::snprintf(buffer, sizeof buffer, format.text, static_cast<double>(value));
    if (n > 0)
        out.add(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                                : sizeof buffer - 1);
    return i;
}

}  // namespace

void format_segments(char *out, const char *converted, MYFLT *const *values, int count)
{
    Output o{out};
    out[0] = '\0';
    int next = 0;
    for (const char *s = converted; *s;) {
        if (*s != '%') {
            const char *end = std::strchr(s, '%');
            size_t n = end ? static_cast<size_t>(end - s) : std::strlen(s);
            o.add(s, n);
            s += n;
            continue;
        }
        // A pair of percent signs is one percent sign and uses no value.
        if (s[1] == '%') {
            o.add("%", 1);
            s += 2;
            continue;
        }
        MYFLT value = 0;
        // With more conversions than values the last value is used again: with two values, a third
        // conversion finds `next` at 2 and takes values[1]. With no values at all, conversions
        // print 0.
        if (count > 0)
            value = *values[next < count ? next : count - 1];
        size_t used = format_one(s, value, o);
        if (used == 0) {
            o.add("%", 1);
            s++;
            continue;
        }
        // `next` moves on only after a conversion was accepted, so text that merely looks like one
        // uses up no value.
        if (next < count)
            next++;
        s += used;
    }
}

}  // namespace quarel

namespace {

int fprint_open(QUAREL *q, FprintState *p, bool keep)
{
    std::memset(p->converted, 0, sizeof p->converted);
    FILE *f = nullptr;
    bool opened = false;
    bool isString = (quarelGetInputArgSMask(p) & 1) != 0;
    if (file_table_open(q, keep ? &p->use : nullptr, &f, QL_FILE_STREAM, p->file, isString,
                        const_cast<char *>("w"), &opened) < 0)
        return -1;
    if (!keep)
        p->use.stream = f;
    // Buffering may be chosen only before the stream's first use.
    if (opened)
        std::setvbuf(f, nullptr, _IOLBF, BUFSIZ);
    const char *text = (quarelGetInputArgSMask(p) & 2) ? reinterpret_cast<const char *>(p->format)
                                                       : "";
    // The format is converted once, at init; fprintks_perf reuses `converted` each period and
    // reads only the values afresh.
    quarel::convert_format_text(text, p->converted);
    return 0;
}

void fprint_write(FprintState *p)
{
    char out[kFormatBufferSize];
    quarel::format_segments(out, p->converted, p->values, value_count(p, 2));
    if (p->use.stream)
        std::fputs(out, p->use.stream);
}

}  // namespace

extern "C" {

int fprints_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FprintState *>(data);
    if (fprint_open(q, p, false) != 0)
        return -1;
    fprint_write(p);
    return 0;
}

int fprintks_init(QUAREL *q, void *data)
{
    return fprint_open(q, static_cast<FprintState *>(data), true);
}

int fprintks_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<FprintState *>(data);
    if (!p->use.stream)
        return quarel::perf_error(q, "%s", Str("fprintks: not initialised"));
    fprint_write(p);
    return 0;
}

}  // extern "C"
