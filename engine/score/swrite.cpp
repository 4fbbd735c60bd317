// Sorted-score writer: one line of sorted-score text per statement, with
// numbers normalised and references, ramps and random values resolved.
#include "engine/core/engine.h"
#include "engine/score/score.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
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

char letter(const SortBlock *b) { return sortblock_text(b)[0]; }

enum RampFamily { kLinear, kExponential, kRandom };

// Equal p1 values share a key (0 and -0 included); NaN has none.
bool p1_key(const SortBlock *b, uint32_t *key)
{
    if (b->p1 != b->p1)
        return false;
    MYFLT v = b->p1 == 0 ? 0 : b->p1;
    std::memcpy(key, &v, sizeof *key);
    return true;
}

// Neighbours of the section's blocks, so that references and ramps find
// the notes they depend on without walking the section for every field.
struct SectionIndex {
    std::vector<const SortBlock *> blocks;
    std::unordered_map<const SortBlock *, int> position;
    // nearest earlier and later 'i' block with the same p1, -1 none
    std::vector<int> earlier, later;

    void build(const SortBlock *first)
    {
        for (const SortBlock *b = first; b; b = b->next) {
            position.emplace(b, static_cast<int>(blocks.size()));
            blocks.push_back(b);
        }
        int n = static_cast<int>(blocks.size());
        earlier.assign(n, -1);
        later.assign(n, -1);
        std::unordered_map<uint32_t, int> last;
        for (int i = 0; i < n; i++) {
            uint32_t key;
            if (!p1_key(blocks[i], &key))
                continue;
            auto it = last.find(key);
            if (it != last.end())
                earlier[i] = it->second;
            if (letter(blocks[i]) == 'i')
                last[key] = i;
        }
        last.clear();
        for (int i = n - 1; i >= 0; i--) {
            uint32_t key;
            if (!p1_key(blocks[i], &key))
                continue;
            auto it = last.find(key);
            if (it != last.end())
                later[i] = it->second;
            if (letter(blocks[i]) == 'i')
                last[key] = i;
        }
    }
};

// The anchors of a run of ramp symbols: every note of the same p1 between
// them holds a symbol of the family in the field, or lacks the field.
struct RampSpan {
    int before;   // -1: none
    bool valued;  // b and c read
    float b, c;   // the anchors' values
};

// Where a reference leads once the references it meets are followed: the
// field to write, or the reference that fails and is reported.
struct ReferenceEnd {
    int block;
    int field;
    bool fails;
};

struct Writer {
    Writer(QUAREL *engine, ScoreState *state) : q(engine), st(state) {}

    QUAREL *q;
    ScoreState *st;
    Output out;
    int line = 0;                  // output lines of the section so far
    SectionIndex index;
    bool indexed = false;
    // spans by p1 key, field and family; each map is keyed by the later anchor
    std::unordered_map<uint64_t, std::map<int, RampSpan>> spans;
    std::unordered_map<uint64_t, ReferenceEnd> referenceEnds;

    const SectionIndex &section()
    {
        if (!indexed) {
            index.build(st->firstSortBlock);
            indexed = true;
        }
        return index;
    }
    int position_of(const SortBlock *bp) { return section().position.at(bp); }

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
    bool reference_target(int at, const char *s, int *target, int *n);
    ReferenceEnd follow_references(int at, int field);
    RampSpan *ramp_span(int at, int field, RampFamily fam, int *after);
    float anchor_value(int block, int field);
};

uint64_t span_key(uint32_t p1, int field, RampFamily fam)
{
    return (uint64_t(p1) << 32) | (uint64_t(uint32_t(field)) << 2) | fam;
}

// The rest of a field, up to a blank or the line's end.
const char *to_field_end(const char *s)
{
    while (!field_end(*s))
        s++;
    return s;
}

// Past the field that starts at `s`: a quoted string counts as one field
// even when it holds blanks. Every walk over a block's fields uses this, so
// that a field the writer meets is one that references can find.
const char *skip_field(const char *s)
{
    if (*s == '"') {
        s++;
        while (*s && *s != '"')
            s++;
        if (*s)
            s++;
    }
    return to_field_end(s);
}

// Field n of a block's text (the letter is field 0). Null when the text is
// shorter.
const char *field_text(const SortBlock *bp, int n)
{
    const char *s = sortblock_text(bp);
    for (int i = 0; i < n; i++) {
        s = skip_field(s);
        if (*s != ' ')
            return nullptr;
        s++;
    }
    return field_end(*s) ? nullptr : s;
}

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
        s = to_field_end(s);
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
        s = to_field_end(s);
    }
    return s;
}

bool is_reference(const char *s) { return *s == 'n' || *s == 'p'; }

// The field that the reference `s` in block `at` names: false when it
// names none.
bool Writer::reference_target(int at, const char *s, int *target, int *n)
{
    if (!s)
        return false;
    bool forward = *s == 'n';
    if (s[1] != 'p')
        return false;
    s += 2;
    *n = 999;
    if (std::isdigit(static_cast<unsigned char>(*s))) {
        *n = *s++ - '0';
        if (std::isdigit(static_cast<unsigned char>(*s)))
            *n = *n * 10 + (*s++ - '0');
    }
    if (!field_end(*s))
        return false;
    const SectionIndex &x = section();
    *target = forward ? x.later[at] : x.earlier[at];
    if (*target < 0)
        return false;
    const SortBlock *t = x.blocks[*target];
    return t->pfieldCount >= *n && field_text(t, *n);
}

// Follows a chain of references without recursion, and remembers where
// each link leads: a long chain is walked once, not once per note. A chain
// that comes back to a link it passed fails at the link that closes it.
ReferenceEnd Writer::follow_references(int at, int field)
{
    auto key = [](int block, int f) { return (uint64_t(uint32_t(block)) << 32) | uint32_t(f); };
    std::vector<std::pair<int, int>> path;
    std::unordered_map<uint64_t, size_t> onPath;
    int block = at, f = field;
    ReferenceEnd end;
    for (;;) {
        auto known = referenceEnds.find(key(block, f));
        if (known != referenceEnds.end()) {
            end = known->second;
            break;
        }
        path.emplace_back(block, f);
        onPath.emplace(key(block, f), path.size() - 1);
        const char *text = field_text(section().blocks[block], f);
        int target, n;
        if (!reference_target(block, text, &target, &n)) {
            end = {block, f, true};
            break;
        }
        auto loop = onPath.find(key(target, n));
        if (loop != onPath.end()) {
            // Each link of the loop fails at the link before it, started
            // there; links leading into the loop fail where it closes.
            size_t first = loop->second;
            for (size_t i = first; i < path.size(); i++) {
                auto [pb, pf] = i == first ? path.back() : path[i - 1];
                referenceEnds[key(path[i].first, path[i].second)] = {pb, pf, true};
            }
            path.resize(first);
            end = {block, f, true};
            break;
        }
        if (!is_reference(field_text(section().blocks[target], n))) {
            end = {target, n, false};
            break;
        }
        block = target;
        f = n;
    }
    for (auto [pb, pf] : path)
        referenceEnds[key(pb, pf)] = end;
    return referenceEnds.at(key(at, field));
}

const char *Writer::write_reference(const SortBlock *bp, int field, const char *start)
{
    ReferenceEnd end = follow_references(position_of(bp), field);
    const SortBlock *b = section().blocks[end.block];
    const char *text = field_text(b, end.field);
    if (!text)  // only the field being written can be missing
        text = start;
    if (end.fails) {
        report_field(end.field,
                     Str("swrite: output, sect%d line%d p%d makes illegal reference to "), text,
                     Str("   Zero substituted\n"));
        out.put('0');
    } else {
        write_field(b, end.field, text);
    }
    return skip_field(start);
}

// The span of anchors around block `at` for a ramp of `fam` in `field`:
// found once per run of symbols and kept. `after` is -1 when there is no
// later anchor.
RampSpan *Writer::ramp_span(int at, int field, RampFamily fam, int *after)
{
    const SectionIndex &x = section();
    uint32_t p1;
    if (!p1_key(x.blocks[at], &p1))
        return nullptr;
    auto &known = spans[span_key(p1, field, fam)];
    const int n = static_cast<int>(x.blocks.size());
    auto it = known.upper_bound(at);
    if (it == known.end() || it->second.before >= at) {
        auto anchor = [&](int b) {
            const char *t = field_text(x.blocks[b], field);
            return t && !in_family(fam, *t);
        };
        int before = x.earlier[at];
        while (before >= 0 && !anchor(before))
            before = x.earlier[before];
        int later = x.later[at];
        while (later >= 0 && !anchor(later))
            later = x.later[later];
        it = known.emplace(later >= 0 ? later : n, RampSpan{before, false, 0, 0}).first;
    }
    *after = it->first < n ? it->first : -1;
    return &it->second;
}

// An anchor's number. An illegal one is zeroed in the text as it is
// reported, which may make it an anchor of other spans, or end a chain of
// references that passed through it: what was kept of those goes.
float Writer::anchor_value(int block, int field)
{
    const SectionIndex &x = section();
    char *t = const_cast<char *>(field_text(x.blocks[block], field));
    char first = *t;
    float v = stof(q, t);
    uint32_t p1;
    if (*t == first || !p1_key(x.blocks[block], &p1))
        return v;
    for (RampFamily fam : {kLinear, kExponential, kRandom}) {
        auto m = spans.find(span_key(p1, field, fam));
        if (m == spans.end())
            continue;
        auto it = m->second.upper_bound(block);
        if (it != m->second.end() && it->second.before < block)
            m->second.erase(it);
    }
    if (is_reference(&first))
        referenceEnds.clear();
    return v;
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
    int after = -1;
    RampSpan *span = ramp_span(position_of(bp), field, fam, &after);
    const SortBlock *before = span && span->before >= 0 ? section().blocks[span->before] : nullptr;
    const SortBlock *later = before && after >= 0 ? section().blocks[after] : nullptr;
    const char *refMsg =
        fam == kLinear
            ? Str("swrite: output, sect%d line%d p%d ramp has illegal forward or backward ref\n")
            : Str("swrite: output, sect%d line%d p%d expramp has illegal forward or backward ref\n");
    float t0 = before ? before->warpedP2 : 0.0f;
    float t1 = later ? later->warpedP2 : 0.0f;
    if (!before || !later || (fam == kLinear && t1 - t0 <= 0.0f)) {
        report(field, refMsg);
        out.put('0');
        return s + 1;
    }
    if (!span->valued) {
        int first = span->before;
        span->b = anchor_value(first, field);
        span->c = anchor_value(after, field);
        span->valued = true;
    }
    float b = span->b;
    float c = span->c;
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
    for (const char *end = skip_field(s); s < end;)  // p1 as written, a quoted name whole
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
    Writer w(q, st);
    w.out.text = st->sortedScoreText;
    w.write_section();
}

QL_API void swrite(QUAREL *q)
{
    ScoreState *st = score_state(q);
    if (!st->sortedScoreStream)
        return;
    Writer w(q, st);
    w.out.stream = st->sortedScoreStream;
    w.write_section();
}

}  // extern "C"
