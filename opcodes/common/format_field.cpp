// Bounded widths and precisions for the C formatter.
#include "opcodes/common/format_field.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace quarel {

namespace {

// One past the largest int: the C formatter refuses such a number.
constexpr int64_t kBeyondInt = int64_t{INT32_MAX} + 1;

// A double's exact decimal expansion has at most 767 significant digits
// and a decimal exponent of at most 308, so from here on a %g precision
// shows the same characters.
constexpr int64_t kExactDigits = 800;

// strchr also finds the terminator of the set, so without the first test a '\0' would count as a
// member and read_field would run past the end of its text.
bool has(const char *set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

int64_t read_number(const char *&s)
{
    int64_t v = 0;
    // The test before multiplying keeps v below 2^31, so v * 10 + 9 fits in 64 bits. Further
    // digits are still consumed, which leaves s behind the whole number. No digits give 0.
    for (; *s >= '0' && *s <= '9'; s++)
        v = v < kBeyondInt ? v * 10 + (*s - '0') : kBeyondInt;
    return v < kBeyondInt ? v : kBeyondInt;
}

}  // namespace

FieldSpec read_field(const char *s, const char *flagSet)
{
    FieldSpec f;
    size_t n = 0;
    // A repeated flag is skipped but still read past.
    for (; has(flagSet, *s); s++)
        if (!std::strchr(f.flags, *s) && n + 1 < sizeof f.flags)
            f.flags[n++] = *s;
    if (*s >= '0' && *s <= '9')
        f.width = read_number(s);
    if (*s == '.') {
        s++;
        f.precision = read_number(s);
    }
    f.end = s;
    return f;
}

void FieldFormat::add(char c)
{
    // Characters that would leave no room for the terminator are dropped.
    if (length + 1 < sizeof text) {
        text[length++] = c;
        text[length] = '\0';
    }
}

FieldFormat bound_field(const FieldSpec &field, char conversion, double value, size_t room)
{
    FieldFormat out;
    // For 256 bytes the limit is 255 characters; an enormous room is held to the largest int.
    const int64_t limit = room >= size_t{kBeyondInt} ? kBeyondInt - 1
                          : room > 0                 ? static_cast<int64_t>(room) - 1
                                                     : 0;
    int64_t width = field.width, precision = field.precision;
    if (width >= kBeyondInt || precision >= kBeyondInt)
        out.fits = false;
    if (width > limit) {
        out.fits = false;
        width = limit;
    }
    bool real = has("eEfFgGaA", conversion);
    // %g drops trailing zeros unless '#' is given, so with '#' its precision counts as real
    // characters and reaches the last branch. There "%.500f" for 256 bytes is marked as not
    // fitting and held to 255, whereas %s merely has its precision lowered.
    if (precision >= 0) {
        if (conversion == 'c' || (real && !std::isfinite(value))) {
            precision = -1;
        } else if ((conversion == 'g' || conversion == 'G') && !std::strchr(field.flags, '#')) {
            if (precision > kExactDigits)
                precision = kExactDigits;
        } else if (conversion == 's') {
            if (precision > limit)
                precision = limit;
        } else if (precision > limit) {
            out.fits = false;
            precision = limit;
        }
    }
    out.add('%');
    for (const char *f = field.flags; *f; f++)
        out.add(*f);
    char digits[24];
    // -1 means none was given, so nothing is written and the formatter uses its default.
    if (width >= 0) {
        std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(width));
        for (const char *d = digits; *d; d++)
            out.add(*d);
    }
    if (precision >= 0) {
        std::snprintf(digits, sizeof digits, ".%lld", static_cast<long long>(precision));
        for (const char *d = digits; *d; d++)
            out.add(*d);
    }
    return out;
}

}  // namespace quarel
