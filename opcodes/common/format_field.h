// The width and precision of one C conversion, read before the C formatter
// sees them. The C formatter builds a whole field before anything cuts it,
// so "%.2147483647f" would take gigabytes and "%2147483647d" seconds of
// padding for a line that never fits. Every formatter of orchestra text
// (sprintf, printf, prints, fprints and their k forms) reads its fields
// here and bounds them by the buffer the field is written into.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarel {

// What follows a conversion's '%' up to its length modifier or letter.
struct FieldSpec {
    char flags[8] = {};         // each flag once: the C formatter reads them as a set
    int64_t width = -1;         // -1: none
    int64_t precision = -1;     // -1: none; "." alone is 0
    const char *end = nullptr;  // first character after the precision
};

// Reads flags (characters of `flagSet`), width and precision from `s`, the
// text after the '%'. Reading stops at the first other character, '*'
// included. Numbers saturate just past the largest int instead of
// wrapping.
FieldSpec read_field(const char *s, const char *flagSet);

// "%", the flags, the width and the precision as the C formatter is to see
// them; the caller appends the length modifier and the letter.
struct FieldFormat {
    char text[48];
    size_t length = 0;
    bool fits = true;  // false: the field alone cannot fit its buffer
    void add(char c);
};

// The field of `conversion` for a buffer of `room` bytes, terminator
// included. It cannot fit when its width, or a precision that many
// characters follow from (an integer's digits, a finite number's
// decimals), exceeds room - 1, or is beyond what the C formatter accepts;
// both are then held to room - 1, so what is formatted anyway is only cut
// where the buffer ends. Precisions that add nothing are reduced without
// changing a character: a %g one past the digits a double can have, a %s
// one past the buffer, a %c one, and any for infinity or NaN.
FieldFormat bound_field(const FieldSpec &field, char conversion, double value, size_t room);

}  // namespace quarel
