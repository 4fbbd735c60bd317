// Sorted-score writer: one line of sorted-score text per statement, with
// numbers normalised and references, ramps and random values resolved.
#include "engine/core/engine.h"
#include "engine/score/score.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool field_end(char c) { return c == ' ' || c == '\n' || c == '\0'; }

// Destination of the text: the sorted-score Corfile or a host's stream.
struct Output {
    Corfile *text = nullptr;
    FILE *stream = nullptr;

    void put(char c)
    {
        if (text)
            corfile_putc(c, text);
        else
            std::fputc(c, stream);
    }
    void puts(const char *s)
    {
        while (*s)
            put(*s++);
    }
    void put_f6(float v)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(v));
        puts(buf);
    }
};

// A field being resolved through a chain of references.
struct FieldRef {
    const SortBlock *block;
    int field;
};

struct Writer {
    QUAREL *q;
    ScoreState *st;
    Output out;
    int line = 0;                  // output lines of the section so far
    std::vector<FieldRef> chain;   // references being followed

    void report(int field, const char *format)
    {
        quarelMessage(q, format, st->sectionCount, line, field);
    }

    // Report text, the field's characters up to a blank or newline, then a tail.
    void report_field(int field, const char *format, const char *s, const char *tail)
    {
        std::string chars;
        for (; !field_end(*s); s++)
            chars += *s;
        quarelMessage(q, format, st->sectionCount, line, field);
        quarelMessage(q, "%s%s", chars.c_str(), tail);
    }

    void write_section();
    void write_event(SortBlock *bp);
    const char *write_field(const SortBlock *bp, int field, const char *s);
    const char *write_string(int field, const char *s);
    const char *write_number(int field, const char *s);
    const char *write_reference(const SortBlock *bp, int field, const char *s);
    const char *write_ramp(const SortBlock *bp, int field, const char *s);
};

const char *skip_field(const char *s)
{
    while (!field_end(*s))
        s++;
    return s;
}

// Field n of a block's text (the letter is field 0); quoted strings count
// as one field even when they hold blanks. Null when the text is shorter.
const char *field_text(const SortBlock *bp, int n)
{
    const char *s = sortblock_text(bp);
    for (int i = 0; i < n; i++) {
        if (*s == '"') {
            s++;
            while (*s && *s != '"')
                s++;
            if (*s)
                s++;
        }
        while (!field_end(*s))
            s++;
        if (*s != ' ')
            return nullptr;
        s++;
    }
    return field_end(*s) ? nullptr : s;
}

char letter(const SortBlock *b) { return sortblock_text(b)[0]; }

enum RampFamily { kLinear, kExponential, kRandom };

RampFamily family_of(char c)
{
    switch (c) {
    case '<': case '>': return kLinear;
    case '~': return kRandom;
    default: return kExponential;
    }
}

bool in_family(RampFamily f, char c)
{
    switch (f) {
    case kLinear: return c == '<' || c == '>';
    case kExponential: return c == '(' || c == ')' || c == '{' || c == '}';
    case kRandom: return c == '~';
    }
    return false;
}

const char *Writer::write_string(int field, const char *s)
{
    out.put(*s++);
    while (*s && *s != '"')
        out.put(*s++);
    if (*s == '"')
        out.put(*s++);
    if (!field_end(*s)) {
        report_field(field,
                     Str("swrite: output, sect%d line%d p%d has illegally terminated string   "),
                     s, "\n");
        s = skip_field(s);
    }
    return s;
}

const char *Writer::write_number(int field, const char *start)
{
    const char *s = start;
    bool digits = false;
    if (*s == '+')
        s++;
    if (*s == '-')
        out.put(*s++);
    while (std::isdigit(static_cast<unsigned char>(*s))) {
        out.put(*s++);
        digits = true;
    }
    if (*s == '.') {
        out.put(*s++);
        while (std::isdigit(static_cast<unsigned char>(*s))) {
            out.put(*s++);
            digits = true;
        }
    }
    if (*s == 'e' || *s == 'E') {
        out.put(*s++);
        if (*s == '+' || *s == '-')
            out.put(*s++);
        while (std::isdigit(static_cast<unsigned char>(*s)))
            out.put(*s++);
    }
    if (!digits || !field_end(*s)) {
        report_field(field, Str("swrite: output, sect%d line%d p%d has illegal number  "),
                     start, Str("    String truncated\n"));
        if (!digits)
            out.put('0');
        s = skip_field(s);
    }
    return s;
}

const char *Writer::write_reference(const SortBlock *bp, int field, const char *start)
{
    const char *s = start;
    bool forward = *s == 'n';
    bool ok = s[1] == 'p';
    int n = 999;
    if (ok) {
        s += 2;
        if (std::isdigit(static_cast<unsigned char>(*s))) {
            n = *s++ - '0';
            if (std::isdigit(static_cast<unsigned char>(*s)))
                n = n * 10 + (*s++ - '0');
        }
        ok = field_end(*s);
    }
    const SortBlock *target = nullptr;
    if (ok) {
        for (const SortBlock *b = forward ? bp->next : bp->previous; b;
             b = forward ? b->next : b->previous) {
            if (letter(b) == 'i' && b->p1 == bp->p1) {
                target = b;
                break;
            }
        }
    }
    const char *text = nullptr;
    if (target && target->pfieldCount >= n)
        text = field_text(target, n);
    // A chain that comes back to a field it passed is broken here.
    for (const FieldRef &r : chain)
        if (text && r.block == target && r.field == n)
            text = nullptr;
    if (!text) {
        report_field(field,
                     Str("swrite: output, sect%d line%d p%d makes illegal reference to "), start,
                     Str("   Zero substituted\n"));
        out.put('0');
        return skip_field(start);
    }
    chain.push_back({bp, field});
    write_field(target, n, text);
    chain.pop_back();
    return skip_field(start);
}

const char *Writer::write_ramp(const SortBlock *bp, int field, const char *s)
{
    RampFamily fam = family_of(*s);
    if (!field_end(s[1])) {
        report(field, fam == kLinear
                          ? Str("swrite: output, sect%d line%d p%d has illegal ramp symbol\n")
                          : Str("swrite: output, sect%d line%d p%d has illegal expramp symbol\n"));
        out.put('0');
        return skip_field(s);
    }
    auto endpoint = [&](bool forward) -> const SortBlock * {
        for (const SortBlock *b = forward ? bp->next : bp->previous; b;
             b = forward ? b->next : b->previous) {
            if (letter(b) != 'i' || b->p1 != bp->p1)
                continue;
            const char *t = field_text(b, field);
            if (t && !in_family(fam, *t))
                return b;
        }
        return nullptr;
    };
    const SortBlock *before = endpoint(false);
    const SortBlock *after = before ? endpoint(true) : nullptr;
    const char *refMsg =
        fam == kLinear
            ? Str("swrite: output, sect%d line%d p%d ramp has illegal forward or backward ref\n")
            : Str("swrite: output, sect%d line%d p%d expramp has illegal forward or backward ref\n");
    float t0 = before ? before->warpedP2 : 0.0f;
    float t1 = after ? after->warpedP2 : 0.0f;
    if (!before || !after || (fam == kLinear && t1 - t0 <= 0.0f)) {
        report(field, refMsg);
        out.put('0');
        return s + 1;
    }
    float b = stof(q, const_cast<char *>(field_text(before, field)));
    float c = stof(q, const_cast<char *>(field_text(after, field)));
    float t = bp->warpedP2;
    double v;
    switch (fam) {
    case kLinear:
        v = b + (c - b) * (t - t0) / (t1 - t0);
        break;
    case kExponential:
        v = b * std::pow(static_cast<double>(c / b), static_cast<double>((t - t0) / (t1 - t0)));
        break;
    default: {
        int r = quarelRand31(&q->randSeed1);
        v = b + (r - 1) / 2147483645.0 * (c - b);
        break;
    }
    }
    float value = static_cast<float>(v);
    // Endpoints of zero or of opposite signs have no exponential path, and
    // huge endpoints overflow: never write nan or inf into the text.
    if (!std::isfinite(value)) {
        report(field, fam == kLinear
                          ? Str("swrite: output, sect%d line%d p%d ramp has no finite value   Zero substituted\n")
                          : Str("swrite: output, sect%d line%d p%d expramp has no finite value   Zero substituted\n"));
        out.put('0');
        return s + 1;
    }
    out.put_f6(value);
    return s + 1;
}

const char *Writer::write_field(const SortBlock *bp, int field, const char *s)
{
    switch (*s) {
    case '"':
        return write_string(field, s);
    case '(': case ')': case '<': case '>': case '~':
        return write_ramp(bp, field, s);
    case 'n': case 'p':
        return write_reference(bp, field, s);
    default:
        return write_number(field, s);
    }
}

void Writer::write_event(SortBlock *bp)
{
    const char *s = sortblock_text(bp);
    char op = *s++;
    out.put(op);
    if (*s == '\n' || *s == '\0') {  // no p-fields at all
        out.put('\n');
        return;
    }
    out.put(*s++);
    while (!field_end(*s))  // p1 as written
        out.put(*s++);
    if (*s != ' ') {
        out.put('\n');
        return;
    }
    out.put(*s++);
    out.put_f6(bp->p2);
    out.put(' ');
    out.put_f6(bp->warpedP2);
    s = skip_field(s);
    if (*s != ' ') {
        out.put('\n');
        return;
    }
    out.put(*s++);
    if (op == 'f') {
        auto whole = [](float v) -> long long {
            if (!(v == v))
                return 0;
            if (v >= 9.2e18f)
                return INT64_MAX;
            if (v <= -9.2e18f)
                return INT64_MIN;
            return static_cast<long long>(v);
        };
        char buf[48];
        std::snprintf(buf, sizeof buf, "%lld ", whole(bp->p3));
        write_number(3, buf);
        out.put(' ');
        std::snprintf(buf, sizeof buf, "%lld ", whole(bp->warpedP3));
        write_number(3, buf);
    } else {
        out.put_f6(bp->p3);
        out.put(' ');
        out.put_f6(bp->warpedP3);
    }
    s = skip_field(s);
    int field = 3;
    while (*s == ' ') {
        s++;
        if (field_end(*s))  // a stray trailing blank
            break;
        field++;
        out.put(' ');
        s = write_field(bp, field, s);
    }
    out.put('\n');
}

void Writer::write_section()
{
    SortBlock *bp = st->firstSortBlock;
    if (!bp)
        return;
    char first = letter(bp);
    if (first != 'w' && first != 's' && first != 'e') {
        out.puts("w 0 60\n");
        line++;
    }
    for (; bp; bp = bp->next) {
        line++;
        const char *s = sortblock_text(bp);
        switch (*s) {
        case 's':
        case 'e':
            if (bp->pfieldCount > 0) {
                char buf[128];
                std::snprintf(buf, sizeof buf, "f 0 %f %f\n", static_cast<double>(bp->p2),
                              static_cast<double>(bp->warpedP2));
                out.puts(buf);
            }
            out.put(*s);
            out.put('\n');
            break;
        case 'i': case 'a': case 'q': case 'f':
            write_event(bp);
            break;
        case 't': case 'w':
            while (*s && *s != '\n')
                out.put(*s++);
            out.put('\n');
            break;
        default:
            quarelMessage(q, Str("swrite: unexpected opcode, section %d line %d\n"),
                          st->sectionCount, line);
            break;
        }
    }
}

}  // namespace

extern "C" {

void swritestr(QUAREL *q)
{
    ScoreState *st = score_state(q);
    if (!st->sortedScoreText)
        st->sortedScoreText = corfile_create_w();
    Writer w{q, st, {}, 0, {}};
    w.out.text = st->sortedScoreText;
    w.write_section();
}

QL_API void swrite(QUAREL *q)
{
    ScoreState *st = score_state(q);
    if (!st->sortedScoreStream)
        return;
    Writer w{q, st, {}, 0, {}};
    w.out.stream = st->sortedScoreStream;
    w.write_section();
}

}  // extern "C"
