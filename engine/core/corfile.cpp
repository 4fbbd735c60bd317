// In-memory text files.
#include "engine/core/corfile.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kGrowthStep = 100;

// Exhaustion unwinds to the API entry (which returns the memory code);
// the text being grown stays intact.
void *checked_realloc(void *p, size_t n)
{
    void *r = std::realloc(p, n);
    if (!r)
        throw std::bad_alloc();
    return r;
}

// The value of [+-]digits[.digits] filling [s, end) with at most 15 digits
// (the sorted score's numbers): the digits as an integer and the power of
// ten are exact doubles, so their quotient is the correctly rounded value
// strtod gives, without its general machinery. False for any other text.
bool plain_decimal(const char *s, const char *end, double *value)
{
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-'))
        negative = *s++ == '-';
    int64_t digits = 0;
    int count = 0, fraction = -1;
    for (; s < end; s++) {
        if (*s == '.' && fraction < 0) {
            fraction = 0;
            continue;
        }
        if (*s < '0' || *s > '9' || ++count > 15)
            return false;
        digits = digits * 10 + (*s - '0');
        if (fraction >= 0)
            fraction++;
    }
    if (count == 0)
        return false;
    double v = static_cast<double>(digits);
    if (fraction > 0)
        v /= kPowers[fraction];
    *value = negative ? -v : v;
    return true;
}

Corfile *new_corfile(size_t capacity)
{
    auto *f = static_cast<Corfile *>(std::malloc(sizeof(Corfile)));
    if (!f)
        throw std::bad_alloc();
    f->body = static_cast<char *>(std::calloc(capacity, 1));
    if (!f->body) {
        std::free(f);
        throw std::bad_alloc();
    }
    f->capacity = static_cast<int>(capacity);
    f->position = 0;
    return f;
}

}  // namespace

extern "C" {

Corfile *corfile_create_w(void) { return new_corfile(kGrowthStep); }

Corfile *corfile_create_r(const char *text)
{
    size_t n = std::strlen(text);
    Corfile *f = new_corfile(n + 1);
    std::memcpy(f->body, text, n + 1);
    return f;
}

void corfile_putc(int c, Corfile *f)
{
    f->body[f->position++] = static_cast<char>(c);
    if (f->position >= f->capacity) {
        // Half again beyond the first steps: where realloc cannot grow a
        // block in place, fixed steps copy a long text over and over.
        int step = std::max(kGrowthStep, f->capacity / 2);
        if (f->capacity > INT_MAX - step)
            throw std::bad_alloc();
        f->body = static_cast<char *>(checked_realloc(f->body, static_cast<size_t>(f->capacity) + step));
        f->capacity += step;
    }
    f->body[f->position] = '\0';
}

void corfile_puts(const char *s, Corfile *f)
{
    // Trailing NULs (the double NUL the compilers expect) stay last.
    int nuls = 0;
    while (f->position > 0 && f->body[f->position - 1] == '\0') {
        f->position--;
        nuls++;
    }
    for (const char *c = s; *c; c++)
        corfile_putc(*c, f);
    while (nuls-- > 0)
        corfile_putc('\0', f);
    f->body[f->position] = '\0';
}

void corfile_flush(Corfile *f)
{
    int n = static_cast<int>(std::strlen(f->body)) + 1;
    f->body = static_cast<char *>(checked_realloc(f->body, n));
    f->capacity = n;
    f->position = 0;
}

int corfile_length(Corfile *f) { return static_cast<int>(std::strlen(f->body)); }

void corfile_rm(Corfile **f)
{
    if (!f || !*f)
        return;
    std::free((*f)->body);
    std::free(*f);
    *f = nullptr;
}

int corfile_getc(Corfile *f)
{
    int c = static_cast<signed char>(f->body[f->position]);
    if (c == 0)
        return -1;
    f->position++;
    return c;
}

void corfile_ungetc(Corfile *f)
{
    if (f->position > 0)
        f->position--;
}

MYFLT corfile_get_flt(Corfile *f)
{
    int start = f->position;
    if (f->body[f->position] != '\0')
        f->position++;
    while (f->body[f->position] != '\0' &&
           !std::isspace(static_cast<unsigned char>(f->body[f->position])))
        f->position++;
    double v;
    if (plain_decimal(f->body + start, f->body + f->position, &v))
        return static_cast<MYFLT>(v);
    return static_cast<MYFLT>(std::atof(f->body + start));
}

void corfile_rewind(Corfile *f) { f->position = 0; }

void corfile_reset(Corfile *f)
{
    f->position = 0;
    f->body[0] = '\0';
}

int corfile_tell(Corfile *f) { return f->position; }

void corfile_set(Corfile *f, int n) { f->position = n; }

int corfile_seek(Corfile *f, int offset, int whence)
{
    long length = static_cast<long>(std::strlen(f->body));
    long p;
    switch (whence) {
    case 0: p = offset; break;
    case 1: p = static_cast<long>(f->position) + offset; break;
    case 2: p = length - offset; break;
    default: return 0;
    }
    // Out of range is refused instead of ending the process.
    if (p < 0 || p > length)
        return -1;
    f->position = static_cast<int>(p);
    return 0;
}

char *corfile_body(Corfile *f) { return f->body; }

char *corfile_current(Corfile *f) { return f->body + f->position; }

}  // extern "C"
