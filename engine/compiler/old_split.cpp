// Line splitter of the first translator: cuts one reader line into groups
// (labels, outputs, opcode, inputs), rewrites if/elseif/else/endif into
// jumps with generated labels and turns "{{ }}" blocks into strings.
#include "engine/compiler/old_parser.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"

#include <cstdio>
#include <cstring>

namespace {

// Tests ASCII letters, digits and underscore only. The terminating NUL is not a name character, so
// the end of the text counts as a word boundary in word_at.
bool is_name_char(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Scratch state for splitting a single line; split_next_line builds a fresh one per line. The text
// goes into the reader's splitBuffer, which grows as needed, so a group is remembered by its
// offset until finish turns the offsets into pointers. inToken means the last group is still open
// and has no terminating NUL yet. The paren, question and relation counters decide which operators
// are legal in the current argument.
struct Splitter {
    QUAREL *q;
    OrchestraReaderState *r;
    const char *line;      // start of the current line
    int count = 0;
    bool inToken = false;
    int parenDepth = 0;
    int questionCount = 0;
    int relationCount = 0;
    int ifPending = 0;
    bool elseifFlag = false;

    // The write position lives in the reader state, so setting splitUsed to 0 and calling pos()
    // concern the same counter.
    int &pos() { return r->splitUsed; }

    // Makes room for `more` bytes plus one spare. The buffer is 16 bytes larger than
    // lineBufferSize: with 256 it holds 272, and a need of 273 reallocates to 528 and sets
    // lineBufferSize to 512. lineBufferSize must be above zero, because doubling zero would never
    // end the loop. A reallocation may move the buffer, so pointers into it do not outlive a put.
    void ensure(size_t more)
    {
        size_t need = static_cast<size_t>(pos()) + more + 1;
        size_t size = static_cast<size_t>(r->lineBufferSize) + 16;
        if (!r->splitBuffer) {
            r->splitBuffer = static_cast<char *>(mcalloc(q, size));
        }
        while (need > size) {
            size_t bigger = 2 * static_cast<size_t>(r->lineBufferSize) + 16;
            r->splitBuffer = static_cast<char *>(mrealloc(q, r->splitBuffer, bigger));
            // Clears just the added part; the bytes before `size` hold the groups written so far.
            std::memset(r->splitBuffer + size, 0, bigger - size);
            r->lineBufferSize *= 2;
            size = bigger;
        }
    }
    void put(int c)
    {
        ensure(1);
        r->splitBuffer[pos()++] = static_cast<char>(c);
    }
    void put_text(const char *s)
    {
        while (*s)
            put(static_cast<unsigned char>(*s++));
    }
    // Opens a group at the current write position without setting inToken; the caller does that if
    // more characters are to follow.
    void new_group()
    {
        // Growing one step early keeps an entry free behind the last group for the null pointer
        // that finish stores. With capacity 4, the call made at count 3 already grows the arrays
        // to capacity 9.
        if (count + 1 >= r->groupCapacity) {
            // Doubled, so a line of a million arguments is not copied a
            // thousand times over.
            int cap = r->groupCapacity * 2 + 1;
            size_t bytes = sizeof(char *) * static_cast<size_t>(cap + 1);
            r->groups = static_cast<char **>(mrealloc(q, r->groups, bytes));
            r->savedGroups = static_cast<char **>(mrealloc(q, r->savedGroups, bytes));
            r->groupOffsets = static_cast<int *>(
                mrealloc(q, r->groupOffsets, sizeof(int) * static_cast<size_t>(cap + 1)));
            r->groupCapacity = cap;
        }
        // An offset is stored rather than a pointer, since a later put can move the buffer.
        r->groupOffsets[count++] = pos();
    }
    void end_group()
    {
        put('\0');
        inToken = false;
    }
    // The returned pointer holds until the next put, which may reallocate the buffer.
    char *group(int k)
    {
        ensure(0);
        return r->splitBuffer + r->groupOffsets[k];
    }
    // Replaces the text of the last group.
    void rewrite_last(const char *text)
    {
        // Moving the write position back is allowed only because nothing follows the last group;
        // the new text may therefore be longer than the old. inToken stays as it was.
        pos() = r->groupOffsets[count - 1];
        put_text(text);
        put('\0');
    }
    void located(const char *at, const char *message)
    {
        // Callers pass positions such as p - 1 or p - 2, which can lie before the start of the
        // line; those are clamped to column 0.
        int col = static_cast<int>(at - line);
        if (col < 0)
            col = 0;
        report_located_error(q, col, message);
    }
};

// Writes the stem and a running number into `out`, which must hold 32 bytes. The counter is shared
// by both stems, so a first if block starting at 0 gets __endif_0 and __else_1.
void make_label(QUAREL *q, OrchestraReaderState *r, char *out, const char *stem)
{
    (void) q;
    std::snprintf(out, 32, "%s%d", stem, r->labelCounter++);
}

// Publishes the split line to the reader. It must come after the last put, because only then are
// the buffer's address and the group pointers final. The list ends with a null pointer, and the
// pointers last until the next line is split, which reuses the same buffer.
void finish(Splitter &s)
{
    OrchestraReaderState *r = s.r;
    s.ensure(0);
    for (int k = 0; k < s.count; k++)
        r->groups[k] = r->splitBuffer + r->groupOffsets[k];
    r->groups[s.count] = nullptr;
    r->lineOpcodeIndex = r->foundOpcodeIndex;
    r->lineOpcodeName = r->foundOpcodeName;
    if (s.q->engineOptions.debug) {
        quarelMessage(s.q, "groups:\t");
        for (int k = 0; k < s.count; k++)
            quarelMessage(s.q, "%s ", r->groups[k]);
        quarelMessage(s.q, "\n");
    }
}

// A block opened with "then" has thenKind -1 and leaves its branch by kgoto; one opened with
// "ithen" has 1 and uses goto.
const char *jump_for(const IfBlockRecord *b) { return b->thenKind < 1 ? "kgoto" : "goto"; }

// Whole word `word` at p (the character before p is not part of a name).
bool word_at(const char *p, const char *word)
{
    // The test reads p[-1], so p must not be the first character of the text. The call sites keep
    // to this by asking only once an opcode group has been read. "gotox" does not match "goto",
    // because the x continues the name.
    size_t n = std::strlen(word);
    return std::strncmp(p, word, n) == 0 && !is_name_char(static_cast<unsigned char>(p[n])) &&
           !is_name_char(static_cast<unsigned char>(p[-1]));
}

// Takes lines until one yields groups and returns their count, or 0 at the end of the orchestra.
// Blank lines and lines dropped after an error are skipped here. The keywords elseif, else and
// endif may need two output lines from one source line: the first call returns a generated line
// and steps currentLine back, so the next call reads the same line again. elseifPass, elsePass and
// an emptied elseLabel tell the second reading from the first.
int split_next_line(QUAREL *q)
{
    OrchestraReaderState *r = reader_state(q);
    for (;;) {
        // The line before is done, also when it was dropped.
        end_line_messages(q);
        r->currentLine++;
        const char *line = orchestra_line(r, r->currentLine);
        if (!line) {
            // Pins the counter just past the end, so repeated calls keep returning 0 without
            // counting further.
            r->currentLine = r->lineCount + 1;
            return 0;
        }
        // Until the next line is taken, the statements made of this one
        // report under its cap.
        open_line_messages(q, r->currentLine);
        if (q->engineOptions.debug) {
            // The offset is the document line of the orchestra's first line.
            int offset = q->engineOptions.documentLineNumbers && q->orchestraLineOffset > 0
                             ? q->orchestraLineOffset - 1
                             : 0;
            quarelDebugMsg(q, "LINE %d:", r->currentLine + offset);
        }
        // opcodeGroup is the opcode's position counted from 1, with 0 for not found yet. For
        // "k1=3" the groups are k1, = and 3, and opcodeGroup is 2.
        r->opcodeGroup = 0;
        r->lineLabelCount = 0;
        r->splitUsed = 0;
        Splitter s{q, r, line};
        bool drop = false;
        bool returnNow = false;
        const char *p = line;

        while (*p && *p != '\n' && !drop && !returnNow) {
            int c = static_cast<unsigned char>(*p);
            // 1. blanks and "(" end the groups before the opcode
            if (c == ' ' || c == '\t' || c == '(') {
                // Before the opcode a blank ends a group; after it blanks are merely skipped, so
                // "k1 + 2" in an argument is stored as k1+2 and the group stays open.
                if (!r->opcodeGroup && s.inToken) {
                    s.end_group();
                    char *g = s.group(s.count - 1);
                    if (std::strcmp(g, "if") == 0) {
                        // The condition becomes the first argument of cggoto. Step 9 later
                        // replaces the second letter once the jump keyword is known.
                        s.rewrite_last("cggoto");
                        s.ifPending++;
                    } else if (std::strcmp(g, "elseif") == 0) {
                        IfBlockRecord *b = r->ifStack;
                        if (!b) {
                            old_synterr(q, "%s", Str("invalid 'elseif' statement.  must have a "
                                                 "corresponding 'if'"));
                            drop = true;
                            break;
                        }
                        // An emptied elseLabel marks that the block's else has already been read.
                        if (!b->elseLabel[0]) {
                            old_synterr(q, "%s",
                                    Str("'elseif' statement cannot occur after an 'else'"));
                            drop = true;
                            break;
                        }
                        // First reading: emits only a jump to the endif label, for example "kgoto
                        // __endif_0", so that the previous branch skips the remaining ones. The
                        // second reading arrives with elseifPass set and handles the condition.
                        if (!r->elseifPass) {
                            // The jump ends the previous branch; the line's own
                            // labels come with its second reading.
                            s.count = 0;
                            r->splitUsed = 0;
                            r->lineLabelCount = 0;
                            s.new_group();
                            s.put_text(jump_for(b));
                            s.end_group();
                            if (lookup_opcode_name(q, jump_for(b)))
                                r->opcodeGroup = 1;
                            s.new_group();
                            s.put_text(b->endifLabel);
                            s.end_group();
                            r->currentLine--;
                            r->elseifPass = 1;
                            returnNow = true;
                            break;
                        }
                        // Second reading: the word elseif turns into the old else label, which is
                        // where the previous failed condition lands, and a new cggoto follows it
                        // on the same line. The label text is copied now because step 9 overwrites
                        // elseLabel with a new one.
                        s.rewrite_last(b->elseLabel);
                        r->lineLabelCount++;
                        s.new_group();
                        s.put_text("cggoto");
                        s.end_group();
                        s.ifPending++;
                        s.elseifFlag = true;
                        r->elseifPass = 0;
                    }
                    // Each finished group is tried as an opcode name. One that is not found stays
                    // a label or an output, and the search goes on with the next group.
                    if (lookup_opcode_name(q, s.group(s.count - 1)))
                        r->opcodeGroup = s.count;
                }
                // A "(" is also part of the expression, so it falls through to step 10, which
                // stores and counts it.
                if (c != '(') {
                    p++;
                    continue;
                }
            }
            // 2. comment
            if (c == ';')
                break;
            // 3. block comment over lines
            if (c == '/' && p[1] == '*') {
                const char *e = std::strstr(p + 1, "*/");
                const char *scan = p;
                if (!e) {
                    s.located(p - 2, Str("Unmatched comment"));
                    break;
                }
                // Newlines inside the comment are counted so that the next call continues after
                // it. An open group is not ended by a comment.
                for (; scan < e; scan++)
                    if (*scan == '\n')
                        r->currentLine++;
                p = e + 2;
                continue;
            }
            // 4. string. A group being written ends first: run on into the
            // string, it would hold the rest of a line of such strings,
            // and a long line would copy itself once per string.
            if (c == '"') {
                if (s.inToken)
                    s.end_group();
                s.new_group();
                s.put(c);
                const char *t = p + 1;
                bool closed = false;
                while (*t && *t != '\n') {
                    // Both characters of an escaped quote are stored as written, and the pair does
                    // not close the string.
                    if (*t == '\\' && t[1] == '"') {
                        s.put('\\');
                        s.put('"');
                        t += 2;
                        continue;
                    }
                    s.put(static_cast<unsigned char>(*t));
                    if (*t++ == '"') {
                        closed = true;
                        break;
                    }
                }
                if (!closed) {
                    s.located(t, Str("unmatched quotes"));
                    // The scan stopped at the newline or the end of the text, so the group is
                    // closed here and the main loop ends on its next test.
                    s.end_group();
                    p = t;
                    continue;
                }
                // The group stays open behind the closing quote; otherwise the comma after a
                // string would be reported as misplaced.
                s.inToken = true;
                p = t;
                continue;
            }
            // 5. "{{ }}" string
            if (c == '{' && p[1] == '{') {
                // Text up to "}}" is copied as it stands, newlines included, and wrapped in plain
                // quotes. Backslashes get no special treatment. The newlines count as source
                // lines, so reading resumes behind the block.
                if (s.inToken)
                    s.end_group();
                s.new_group();
                s.put('"');
                const char *t = p + 2;
                while (*t && !(t[0] == '}' && t[1] == '}')) {
                    if (*t == '\n')
                        r->currentLine++;
                    s.put(static_cast<unsigned char>(*t++));
                }
                s.put('"');
                s.inToken = true;
                // If the text ends before "}}", p stays on the NUL instead of stepping past it.
                p = *t ? t + 2 : t;
                continue;
            }
            // 6. label
            if (c == ':' && s.inToken && s.count - 1 == r->lineLabelCount && !r->opcodeGroup) {
                r->lineLabelCount++;
                s.end_group();
                p++;
                continue;
            }
            // 7. assignment
            if (c == '=' && !r->opcodeGroup) {
                if (s.inToken)
                    s.end_group();
                s.new_group();
                s.put('=');
                s.end_group();
                lookup_opcode_name(q, "=");
                r->opcodeGroup = s.count;
                p++;
                continue;
            }
            // 8. argument separator
            if (c == ',') {
                if (!s.inToken) {
                    s.located(p, Str("misplaced comma"));
                } else {
                    if (s.parenDepth > 0) {
                        s.located(p - 1, Str("unbalanced parens"));
                        // Reset after the report, so the same open parenthesis is not reported
                        // again at the end of the line.
                        s.parenDepth = 0;
                    }
                    s.end_group();
                }
                // A comparison or "?" counts only for the argument it stands in.
                s.questionCount = s.relationCount = 0;
                s.inToken = false;
                p++;
                continue;
            }
            // 9. jump keywords of an "if"
            if (s.ifPending && s.inToken && s.parenDepth == 0 && r->opcodeGroup) {
                char *op = s.group(r->opcodeGroup - 1);
                if (word_at(p, "goto")) {
                    s.end_group();
                    s.ifPending = 0;
                    p += 4;
                    continue;
                }
                if ((c == 'i' || c == 'k') && std::strncmp(p + 1, "goto", 4) == 0 &&
                    !is_name_char(static_cast<unsigned char>(p[5])) &&
                    !is_name_char(static_cast<unsigned char>(p[-1]))) {
                    // Patches the opcode in place: cggoto becomes cigoto or ckgoto, and a plain
                    // goto leaves it unchanged. The length stays the same, and it has to happen
                    // before end_group, whose put may move the buffer that op points into.
                    op[1] = static_cast<char>(c);
                    lookup_opcode_name(q, op);
                    s.end_group();
                    s.ifPending = 0;
                    p += 5;
                    continue;
                }
                bool then = word_at(p, "then");
                bool ithen = !then && word_at(p, "ithen");
                if (then || ithen) {
                    // "then" and "ithen" use cngoto with the else label as target, so "if k1 > 3
                    // then" gives cngoto, k1>3, __else_1.
                    op[1] = 'n';
                    lookup_opcode_name(q, op);
                    s.end_group();
                    s.ifPending = 0;
                    p += then ? 4 : 5;
                    IfBlockRecord *b;
                    // An elseif keeps the open block with its endif label and only gets a fresh
                    // else label for the next branch. An if pushes a new block, which the matching
                    // endif pops and frees.
                    if (s.elseifFlag) {
                        b = r->ifStack;
                        make_label(q, r, b->elseLabel, "__else_");
                        s.elseifFlag = false;
                    } else {
                        b = static_cast<IfBlockRecord *>(mcalloc(q, sizeof(IfBlockRecord)));
                        b->prev = r->ifStack;
                        r->ifStack = b;
                        make_label(q, r, b->endifLabel, "__endif_");
                        make_label(q, r, b->elseLabel, "__else_");
                    }
                    b->thenKind = then ? -1 : 1;
                    s.new_group();
                    s.put_text(b->elseLabel);
                    s.end_group();
                    continue;
                }
            }
            // 10. any other character
            bool started = false;
            if (!s.inToken) {
                s.new_group();
                s.inToken = true;
                started = true;
            }
            s.put(c);
            p++;
            if (is_name_char(c))
                continue;
            // Reports the character and takes `taken` bytes back out of the buffer: 1 for a single
            // character, 2 for a doubled operator. Splitting then goes on, so one line can give
            // several reports.
            auto illegal = [&](int taken) {
                char message[64];
                std::snprintf(message, sizeof message, Str("illegal character %c"), c);
                s.located(p - 1, message);
                r->splitUsed -= taken;
                if (started) {
                    s.count--;
                    s.inToken = false;
                }
            };
            // Labels, outputs and opcode names consist of name characters only; operators are
            // accepted from the first argument on.
            if (!r->opcodeGroup) {
                illegal(1);
                continue;
            }
            // Comparisons and logical operators are legal only in the condition of an if or inside
            // parentheses.
            bool inCondition = s.ifPending > 0 || s.parenDepth > 0;
            if (std::strchr("#%*+-./^~", c) || c == 0xAC)
                continue;
            switch (c) {
            case '(': s.parenDepth++; break;
            case ')':
                if (s.parenDepth == 0) {
                    s.located(p - 1, Str("unbalanced parens"));
                    r->splitUsed--;
                    if (started) {
                        s.count--;
                        s.inToken = false;
                    }
                } else {
                    s.parenDepth--;
                }
                break;
            case '!':
            case '=':
                if (inCondition)
                    s.relationCount++;
                else
                    illegal(1);
                break;
            case '&':
            case '|':
                // A single "&" or "|" is kept anywhere in an argument; only the doubled form
                // counts as a logical operator and needs a condition.
                if (*p == c) {
                    s.put(c);
                    p++;
                    if (inCondition)
                        s.relationCount++;
                    else
                        illegal(2);
                }
                break;
            case '<':
            case '>':
                // "<<" and ">>" are stored as shifts and are legal outside conditions too, whereas
                // a single "<" or ">" is a comparison.
                if (*p == c) {
                    s.put(c);
                    p++;
                } else if (inCondition) {
                    s.relationCount++;
                } else {
                    illegal(1);
                }
                break;
            case '?':
                // A "?" needs an earlier comparison in the same argument, and a ":" needs an
                // earlier "?". In "(k1 > 0 ? 1 : 2)" the ">" raises relationCount to 1, which
                // admits the "?", and that in turn admits the ":".
                if (s.relationCount > 0)
                    s.questionCount++;
                else
                    illegal(1);
                break;
            case ':':
                if (s.questionCount == 0)
                    illegal(1);
                break;
            case 0xC2:
                // The two-byte UTF-8 form of the not sign is folded into the single byte 0xAC, the
                // form that the operator test above accepts directly.
                if (static_cast<unsigned char>(*p) == 0xAC) {
                    r->splitBuffer[r->splitUsed - 1] = static_cast<char>(0xAC);
                    p++;
                } else {
                    illegal(1);
                }
                break;
            default: illegal(1); break;
            }
        }
        if (drop)
            continue;
        // Remembered before the group is closed: a last group that ran up to the end of the line
        // has not yet been tried as an opcode.
        bool writing = s.inToken;
        if (s.inToken)
            s.end_group();
        if (returnNow) {
            finish(s);
            return s.count;
        }
        if (s.count == 0)
            continue;  // empty line
        char *last = s.group(s.count - 1);
        // else and endif count as keywords only when they are the sole group after the line's
        // labels.
        bool alone = s.count == r->lineLabelCount + 1;
        if (alone && std::strcmp(last, "else") == 0) {
            IfBlockRecord *b = r->ifStack;
            if (!b) {
                old_synterr(q, "%s",
                        Str("invalid 'else' statement.  must have a corresponding 'if'"));
                continue;
            }
            // First reading of else: returns only a jump to the endif label, which ends the branch
            // above. The second reading places the else label.
            if (!r->elsePass) {
                const char *jump = jump_for(b);
                s.count = 0;
                r->splitUsed = 0;
                r->lineLabelCount = 0;
                r->opcodeGroup = 0;
                s.new_group();
                s.put_text(jump);
                s.end_group();
                if (lookup_opcode_name(q, jump))
                    r->opcodeGroup = 1;
                s.new_group();
                s.put_text(b->endifLabel);
                s.end_group();
                r->currentLine--;
                r->elsePass = 1;
                finish(s);
                return s.count;
            }
            // Cleared before the duplicate check, so that the error path does not leave the next
            // else in its second pass.
            r->elsePass = 0;
            if (!b->elseLabel[0]) {
                old_synterr(q, "%s", Str("duplicate 'else' statement"));
                continue;
            }
            s.rewrite_last(b->elseLabel);
            // Emptying the label records that else was seen: a later elseif or else in this block
            // is refused, and endif knows that the label is already placed.
            b->elseLabel[0] = '\0';
            r->lineLabelCount++;
            r->opcodeGroup = 0;
            finish(s);
            return s.count;
        }
        if (alone && std::strcmp(last, "endif") == 0) {
            IfBlockRecord *b = r->ifStack;
            if (!b) {
                old_synterr(q, "%s",
                        Str("invalid 'endif' statement.  must have a corresponding 'if'"));
                continue;
            }
            // Without an else, the target of the last failed condition is still to be placed. The
            // first reading returns __else_1 as a label line and empties the field; the second
            // then returns the endif label and removes the block.
            if (b->elseLabel[0]) {
                // The line's own labels come with its second reading.
                s.count = 0;
                r->splitUsed = 0;
                r->lineLabelCount = 0;
                s.new_group();
                s.put_text(b->elseLabel);
                s.end_group();
                b->elseLabel[0] = '\0';
                r->currentLine--;
            } else {
                s.rewrite_last(b->endifLabel);
                r->ifStack = b->prev;
                mfree(q, b);
            }
            r->lineLabelCount++;
            r->opcodeGroup = 0;
            finish(s);
            return s.count;
        }
        // Covers an opcode without arguments that ends the line, since no blank followed it to
        // trigger the lookup in step 1.
        if (writing && !r->opcodeGroup && s.count > r->lineLabelCount &&
            lookup_opcode_name(q, s.group(s.count - 1)))
            r->opcodeGroup = s.count;
        if (s.parenDepth > 0)
            s.located(p, Str("unbalanced parens"));
        // A line holding only labels is complete without an opcode. Otherwise a missing opcode is
        // reported and the loop moves on to the next line.
        if (s.count == r->lineLabelCount || r->opcodeGroup) {
            finish(s);
            return s.count;
        }
        old_synterr(q, "%s", Str("no legal opcode"));
    }
}

}  // namespace

int split_statement_line(QUAREL *q) { return split_next_line(q); }
