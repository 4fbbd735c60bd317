// Reader of the older orchestra dialect: one text of lines with comments
// removed, continuations joined, macros expanded, included files inserted
// and false conditional branches dropped.
#include "engine/compiler/old_parser.h"
#include "engine/compiler/preprocessor.h"
#include "engine/core/corfile.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/names.h"
#include "engine/core/options.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The step by which the array of open input levels grows. Growth may move the array, so a
// ReaderInput pointer taken before push_level must not be used after it; callers fetch
// currentInput again.
constexpr int kInputStep = 20;
// macro_call reads a name into a buffer of kMaxMacroName + 2 bytes: the 100th character is stored
// before the length test fails, and the terminating zero then still fits at index 100.
constexpr size_t kMaxMacroName = 99;
constexpr size_t kMaxArgValue = 99;
// Definitions and include names are read whole; past this they are refused.
constexpr size_t kMaxDefinition = 1 << 20;

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_name_char(int c) { return is_letter(c) || is_digit(c) || c == '_'; }
// Leaves out line ends on purpose: directive and the backslash handling in rdorchfile skip blanks
// with it and must still see the newline that follows. is_space, used by skip_white, runs across
// lines.
bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char *dup(QUAREL *q, const std::string &s) { return copy_text(q, s.c_str(), s.size()); }

// Frees without looking at readers or heldByCall and without unlinking, so the macro must already
// be out of its list and the index. release_if_unused makes those checks; drop_all_macros skips
// them because it discards everything.
void free_macro(QUAREL *q, OldMacro *m)
{
    mfree(q, m->name);
    mfree(q, m->body);
    for (int i = 0; i < m->argCount; i++)
        mfree(q, m->argNames[i]);
    mfree(q, m->argNames);
    mfree(q, m);
}

// The list keeps the order (newest first, argument macros popped from
// the front); the index finds the newest of a name without walking it.
OldMacro *new_macro(QUAREL *q, OrchestraReaderState *r, const std::string &name, const char *body)
{
    // The record comes zeroed, so prev, nextArg, readers, detached and heldByCall start out right.
    // A name that exists already is not refused: the new macro hides the older one until it is
    // detached. This is how argument macros cover a global macro of the same name during a call.
    auto *m = static_cast<OldMacro *>(mcalloc(q, sizeof(OldMacro)));
    m->name = dup(q, name);
    m->body = copy_text(q, body);
    m->argCapacity = 3;
    m->argNames = static_cast<char **>(mcalloc(q, sizeof(char *) * 3));
    m->next = r->macros;
    if (r->macros)
        r->macros->prev = m;
    r->macros = m;
    r->macroIndex.insert(q, m);
    return m;
}

// Takes `m` out of the list and the index (an older macro of its name is
// found again), keeping it aside until nothing reads it.
void detach_macro(QUAREL *q, OrchestraReaderState *r, OldMacro *m)
{
    r->macroIndex.erase(q, m);
    if (m->prev)
        m->prev->next = m->next;
    else
        r->macros = m->next;
    if (m->next)
        m->next->prev = m->prev;
    // The links next and prev now serve the detached list, so a macro is in one of the two lists
    // at a time and release_if_unused can unlink it without a walk.
    m->prev = nullptr;
    m->next = r->detachedMacros;
    if (m->next)
        m->next->prev = m;
    r->detachedMacros = m;
    m->detached = true;
}

// Frees a detached macro once no input level reads its body and no open
// call still owns it as an argument.
void release_if_unused(QUAREL *q, OrchestraReaderState *r, OldMacro *m)
{
    // The conditions can come true in any order, so each place that changes one calls this
    // afterwards: leave_level when a reader ends, remove_pending_args when a call lets go, and
    // #undef when the macro leaves the list. The last of them frees it.
    if (!m->detached || m->readers > 0 || m->heldByCall)
        return;
    if (m->prev)
        m->prev->next = m->next;
    else
        r->detachedMacros = m->next;
    if (m->next)
        m->next->prev = m->prev;
    free_macro(q, m);
}

OldMacro *find_macro(OrchestraReaderState *r, const std::string &name)
{
    return r->macroIndex.find(name.data(), name.size());
}

// Every macro, also those a read abandoned by a fatal error left behind.
void drop_all_macros(QUAREL *q, OrchestraReaderState *r)
{
    r->macroIndex.clear(q);
    for (OldMacro **list : {&r->macros, &r->detachedMacros})
        while (OldMacro *m = *list) {
            *list = m->next;
            free_macro(q, m);
        }
    // These pointers led to macros that were just freed, so they must not survive the loop above.
    r->pendingArgs = r->oldestPendingArg = nullptr;
}

// The argument macros of the calls whose bodies ended: exactly those,
// whatever was defined or undefined since.
void remove_pending_args(QUAREL *q, OrchestraReaderState *r)
{
    while (OldMacro *m = r->pendingArgs) {
        // The next link is taken first because release_if_unused may free the macro at the end of
        // this pass.
        r->pendingArgs = m->nextArg;
        m->nextArg = nullptr;
        m->heldByCall = false;
        // An #undef inside the body may already have detached an argument macro; detaching it
        // twice would corrupt the lists.
        if (!m->detached)
            detach_macro(q, r, m);
        release_if_unused(q, r, m);
    }
    r->oldestPendingArg = nullptr;
}

// Closes the current level and makes the one below current. Characters given back to the lower
// level are still waiting there and are read next. The bottom level is not left this way: raw_char
// reports its end as -1 instead.
void leave_level(QUAREL *q, OrchestraReaderState *r)
{
    ReaderInput *in = r->currentInput;
    if (in->isText) {
        // Removed at the next character read outside a macro call, so that
        // a call's name that ends with the body still finds them.
        if (in->args) {
            // The level's whole chain goes in front of the pending one by joining its tail to the
            // old head. The stored tail changes only when the pending chain was empty, so the cost
            // does not depend on the number of arguments.
            in->oldestArg->nextArg = r->pendingArgs;
            if (!r->pendingArgs)
                r->oldestPendingArg = in->oldestArg;
            r->pendingArgs = in->args;
            in->args = in->oldestArg = nullptr;
        }
        if (OldMacro *m = in->macro) {
            in->macro = nullptr;
            m->readers--;
            release_if_unused(q, r, m);
        }
    } else if (in->fileHandle) {
        quarelFileClose(q, in->fileHandle);
        in->fileHandle = nullptr;
    }
    r->inputDepth--;
    r->currentInput = &r->inputs[r->inputDepth];
}

// Distinct from -1 and from characters, which are read as unsigned values from 0 to 255, so a byte
// of 255 is not mistaken for the end.
constexpr int kLevelLeft = -2;
int next_char(QUAREL *q, bool withinLevel);

// One raw character of the current level; -1 at the end of the orchestra
// text, kLevelLeft when a level ended (the one below may hold characters
// given back).
int raw_char(QUAREL *q, OrchestraReaderState *r)
{
    for (;;) {
        ReaderInput *in = r->currentInput;
        int c;
        if (in->isText) {
            c = static_cast<unsigned char>(*in->position);
            if (c == 0) {
                if (r->inputDepth == 0)
                    return -1;
                leave_level(q, r);
                return kLevelLeft;
            }
            in->position++;
            // CR LF is taken as one character and a lone CR is turned into a newline below, so the
            // rest of the reader deals with a single kind of line end. The file branch does the
            // same with a one-character look ahead.
            if (c == '\r' && *in->position == '\n')
                in->position++;
        } else {
            c = std::fgetc(in->stream);
            if (c == 26)
                continue;
            if (c == EOF) {
                leave_level(q, r);
                return kLevelLeft;
            }
            if (c == '\r') {
                int n = std::fgetc(in->stream);
                if (n != '\n' && n != EOF)
                    std::ungetc(n, in->stream);
            }
        }
        if (c == '\r')
            c = '\n';
        // Line numbers are counted here, on raw characters. Characters given back are served by
        // next_char without coming here again, so a newline that is read twice counts once.
        if (c == '\n')
            in->line++;
        return c;
    }
}

// For places where the text must not end, such as inside a definition, an include name or macro
// arguments. Loops built on it need no test for -1, since the error call does not return.
int read_char_strict(QUAREL *q)
{
    int c = get_orchestra_char(q);
    if (c == -1)
        orchestra_reader_error(q, "%s", Str("Unexpected end of orchestra file"));
    return c;
}

// A level at `depth` nested expansions and includes. The bound holds
// also where a body ending in a call left its level before the callee
// came in, which the open levels alone do not show.
void push_level(QUAREL *q, OrchestraReaderState *r, int depth)
{
    if (depth > kExpansionStackSize)
        orchestra_reader_error(q, "%s", Str("Includes nested too deeply"));
    // With 20 slots, levels 0 to 19 fit; entering level 20 enlarges the array to 40 before the
    // index moves.
    if (r->inputDepth + 1 >= r->inputCapacity) {
        r->inputCapacity += kInputStep;
        r->inputs = static_cast<ReaderInput *>(
            mrealloc(q, r->inputs, sizeof(ReaderInput) * static_cast<size_t>(r->inputCapacity)));
    }
    r->inputDepth++;
    r->currentInput = &r->inputs[r->inputDepth];
    // The slot may hold what an earlier level left behind, and new slots from mrealloc are not
    // cleared. A stale pushedBackCount would feed old characters into the new level.
    std::memset(r->currentInput, 0, sizeof(ReaderInput));
    r->currentInput->line = 1;
    r->currentInput->depth = depth;
}

// Output text with its write position.
struct Writer {
    QUAREL *q;
    OrchestraReaderState *r;
    int pos = 0;

    void ensure()
    {
        // Keeps at least five bytes free before a character is written. The block is one byte
        // larger than textSize, which leaves a place for the terminating zero.
        if (r->textSize - pos >= 5)
            return;
        if (r->textSize > INT_MAX / 4)
            quarelDie(q, "%s", Str("file too large for ortext space"));
        // Grows by a sixteenth, rounded up to a multiple of 512: 1000 becomes 1063 and then 1536.
        // The limit checked above keeps this sum inside an int.
        int size = r->textSize + r->textSize / 16 + 1;
        size = (size + 511) & ~511;
        r->orchestraLines =
            static_cast<char *>(mrealloc(q, r->orchestraLines, static_cast<size_t>(size) + 1));
        r->textSize = size;
    }
    void put(int c)
    {
        ensure();
        r->orchestraLines[pos++] = static_cast<char>(c);
    }
    // Takes back the last character written. rdorchfile stores a character before it knows what it
    // means, then removes it when it turns out to start a directive, macro call, comment or
    // continuation. Each use must therefore follow a put.
    void unput() { pos--; }
};

// Drops the rest of the line (a ";" comment); the line end is consumed.
// The end of a macro body or an included file ends the comment too.
void drop_line(QUAREL *q, OrchestraReaderState *)
{
    for (;;) {
        int c = next_char(q, true);
        if (c == -1 || c == kLevelLeft || c == '\n')
            return;
    }
}

// Drops a block comment after "/*"; the line ends dropped.
int drop_block_comment(QUAREL *q, OrchestraReaderState *)
{
    int lines = 0;
    int prev = 0;
    for (;;) {
        int c = next_char(q, true);
        if (c == -1 || c == kLevelLeft)
            return lines;
        if (c == '\n')
            lines++;
        if (prev == '*' && c == '/')
            return lines;
        prev = c;
    }
}

// Newlines are skipped too. Without strict, the end of the text comes back as -1; with it, the end
// is an error.
int skip_white(QUAREL *q, bool strict)
{
    int c;
    do
        c = strict ? read_char_strict(q) : get_orchestra_char(q);
    while (is_space(c));
    return c;
}

// A name of letters first, then letters, digits or "_"; `c` receives the
// character after it.
std::string read_name(QUAREL *q, int *c, bool strict)
{
    // If the first character is not a letter the result is empty and nothing is consumed beyond
    // `c`, which the caller already holds. Callers give that character back or go on to interpret
    // it.
    std::string name;
    int ch = *c;
    while (ch != -1 && (name.empty() ? is_letter(ch) : is_name_char(ch))) {
        if (name.size() >= kMaxDefinition)
            orchestra_reader_error(q, "%s", Str("name too long"));
        name += static_cast<char>(ch);
        ch = strict ? read_char_strict(q) : get_orchestra_char(q);
    }
    *c = ch;
    return name;
}

// Source lines count what was read and output lines what was written. They drift apart because
// directives, block comments and continuations use up source lines without making output lines.
// Both start at 1, the line being read or filled.
struct ReadCounters {
    int sourceLines = 1;
    int outputLines = 1;
};

// Reads "NAME(a'b) #body#". Argument names are separated by "'" or "#", and whatever stands
// between the name or the closing parenthesis and the next "#" is skipped. The macro is created
// only once its body is complete, so a definition cut short leaves none behind.
void define_macro(QUAREL *q, OrchestraReaderState *r, ReadCounters &n)
{
    int c = skip_white(q, true);
    std::string name = read_name(q, &c, true);
    if (q->engineOptions.messageLevel & 7)
        quarelMessage(q, Str("Macro definition for %s\n"), name.c_str());
    std::vector<std::string> args;
    if (c == '(') {
        do {
            c = skip_white(q, true);
            args.push_back(read_name(q, &c, true));
            if (is_space(c))
                c = skip_white(q, true);
        } while (c == '\'' || c == '#');
        if (c != ')')
            quarelMessage(q, "%s", Str("macro error\n"));
    }
    while (c != '#')
        c = read_char_strict(q);
    std::string body;
    for (;;) {
        c = read_char_strict(q);
        if (c == '#')
            break;
        if (c == '\n') {
            n.sourceLines++;
            continue;
        }
        body += static_cast<char>(c);
        // A backslash keeps the next character from being tested as the end of the body, so "\#"
        // does not close it; both characters stay in the body.
        if (c == '\\') {
            int d = read_char_strict(q);
            if (d == '\n')
                n.sourceLines++;
            else
                body += static_cast<char>(d);
        }
        if (body.size() > kMaxDefinition)
            orchestra_reader_error(q, "%s", Str("macro body too long"));
    }
    OldMacro *m = new_macro(q, r, name, body.c_str());
    if (!args.empty()) {
        mfree(q, m->argNames);
        // Rounds the number of names up to a multiple of three: 4 arguments give (4 + 2) / 3 * 3 =
        // 6 slots. The default array made by new_macro is replaced, and it held no names yet.
        m->argCapacity = static_cast<int>((args.size() + 2) / 3 * 3);
        m->argNames =
            static_cast<char **>(mcalloc(q, sizeof(char *) * static_cast<size_t>(m->argCapacity)));
        for (const std::string &a : args)
            m->argNames[m->argCount++] = dup(q, a);
    }
}

void include_file(QUAREL *q, OrchestraReaderState *r)
{
    // Taken before reading on, because the characters that follow may end this level and make a
    // shallower one current.
    int depth = r->currentInput->depth + 1;
    // Whatever character comes first is the delimiter, and the name runs to its next occurrence,
    // so quotes are usual but not required.
    int delim = skip_white(q, true);
    std::string name;
    for (;;) {
        int c = read_char_strict(q);
        if (c == delim)
            break;
        if (name.size() >= kMaxDefinition)
            orchestra_reader_error(q, "%s", Str("include name too long"));
        name += static_cast<char>(c);
    }
    // The rest of the directive line is read before the new level opens. Once pushed, that level
    // is read first, and the remainder would otherwise turn up after the included text.
    drop_line(q, r);
    push_level(q, r, depth);
    ReaderInput *in = r->currentInput;
    in->isText = 0;
    in->fileHandle = fopen_path(q, &in->stream, name.c_str(), q->orchestraName, "INCDIR", 0);
    if (!in->fileHandle) {
        // A file that cannot be opened is reported and reading goes on with the next line. The
        // level is taken back by hand since it has no handle to close.
        quarelMessage(q, Str("Cannot open #include'd file %s\n"), name.c_str());
        r->inputDepth--;
        r->currentInput = &r->inputs[r->inputDepth];
        return;
    }
    in->fileName = const_cast<char *>(quarelGetFileName(in->fileHandle));
    // The next character counts as the first of a line, so a "#" that opens the file is seen as a
    // directive.
    r->column = -1;
}

bool dropping(OrchestraReaderState *r) { return r->conditionals && r->conditionals->skip; }

// directive and drop_branch call each other, but only one deep: inside a dropped branch directive
// gets inDrop and returns to the running loop instead of starting another. Nested conditionals
// live in the linked list, not on the call stack.
void drop_branch(QUAREL *q, OrchestraReaderState *r, ReadCounters &n);
bool directive(QUAREL *q, OrchestraReaderState *r, ReadCounters &n, bool inDrop);

// One directive after its "#" (already taken back out of the output).
// Returns when reading goes on normally.
bool directive(QUAREL *q, OrchestraReaderState *r, ReadCounters &n, bool inDrop)
{
    int c;
    do
        c = get_orchestra_char(q);
    while (is_blank(c));
    std::string word;
    while (c != -1 && is_name_char(c)) {
        // A long word is cut at 64 characters but still consumed whole; it matches no directive in
        // either form.
        if (word.size() < 64)
            word += static_cast<char>(c);
        c = get_orchestra_char(q);
    }
    if (word.empty() && (c == '\n' || c == -1)) {
        if (c == '\n')
            n.sourceLines++;
        if (!inDrop)
            orchestra_reader_error(q, "%s", Str("Unexpected # character"));
        return c == '\n';
    }
    // Given back so that a newline right after the word still ends the line for drop_line, which
    // would otherwise swallow the next line.
    if (c != -1)
        ungetorchar(q, c);
    if (word == "ifdef" || word == "ifndef") {
        auto *rc = static_cast<ReaderConditional *>(mcalloc(q, sizeof(ReaderConditional)));
        rc->prev = r->conditionals;
        rc->inverted = word == "ifndef";
        int d = skip_white(q, false);
        std::string name = read_name(q, &d, false);
        if (d != -1)
            ungetorchar(q, d);
        // From here `inverted` means that the branch is kept: #ifdef of a defined name turns 0
        // into 1, and #ifndef of a defined name turns 1 into 0.
        if (find_macro(r, name))
            rc->inverted ^= 1;
        // Bit 1 says this branch's own condition fails, bit 2 that the enclosing branch is
        // dropped. #else flips only the first bit, so inside a dropped branch 2 becomes 3 or 3
        // becomes 2, and both alternatives stay dropped.
        rc->skip = static_cast<unsigned char>((rc->inverted ^ 1) |
                                              (rc->prev && rc->prev->skip ? 2 : 0));
        r->conditionals = rc;
        drop_line(q, r);
        n.sourceLines++;
        if (!inDrop && rc->skip)
            drop_branch(q, r, n);
        return true;
    }
    if (word == "else") {
        // isElse makes a second #else for the same conditional an error; without it the branch
        // would simply flip back.
        if (!r->conditionals || r->conditionals->isElse)
            orchestra_reader_error(q, "%s", Str("Unmatched #else"));
        drop_line(q, r);
        n.sourceLines++;
        r->conditionals->isElse = 1;
        r->conditionals->skip ^= 1;
        if (!inDrop && r->conditionals->skip)
            drop_branch(q, r, n);
        return true;
    }
    if (word == "end" || word == "endif") {
        if (!r->conditionals)
            orchestra_reader_error(q, "%s", Str("Unmatched #endif"));
        drop_line(q, r);
        n.sourceLines++;
        ReaderConditional *rc = r->conditionals;
        r->conditionals = rc->prev;
        mfree(q, rc);
        if (!inDrop && dropping(r))
            drop_branch(q, r, n);
        return true;
    }
    // False tells drop_branch that the end of the line has not been read, so the rest of the line
    // is skipped as ordinary text. Conditionals return true because drop_line has already brought
    // them to the next line.
    if (inDrop)
        return false;  // other directives have no effect in a dropped branch
    if (word == "define") {
        define_macro(q, r, n);
        return false;
    }
    if (word == "include") {
        include_file(q, r);
        n.sourceLines++;
        return true;
    }
    if (word == "undef") {
        int d = skip_white(q, false);
        std::string name = read_name(q, &d, false);
        if (d != -1)
            ungetorchar(q, d);
        if (q->engineOptions.messageLevel)
            quarelMessage(q, Str("macro %s undefined\n"), name.c_str());
        OldMacro *m = find_macro(r, name);
        if (!m)
            orchestra_reader_error(q, "%s", Str("Undefining undefined macro"));
        // Gone for every later call; a body being read is read to its end.
        detach_macro(q, r, m);
        release_if_unused(q, r, m);
        drop_line(q, r);
        n.sourceLines++;
        return true;
    }
    if (word == "exit") {
        get_orchestra_char(q);
        return false;
    }
    orchestra_reader_error(q, Str("Unknown # option: '%s'"), word.c_str());
}

// Discards characters until the innermost conditional no longer skips. Only "#" as the very first
// character of a line is looked at; "$" is not expanded here, and quotes and comments have no
// meaning, so a directive inside a block comment still counts.
void drop_branch(QUAREL *q, OrchestraReaderState *r, ReadCounters &n)
{
    // Entered at the start of a line: the directive line's end is read.
    bool lineStart = true;
    while (dropping(r)) {
        int c = get_orchestra_char(q);
        if (c == -1)
            orchestra_reader_error(q, "%s", Str("unmatched #ifdef"));
        if (lineStart && c == '#') {
            lineStart = directive(q, r, n, true);
            continue;
        }
        lineStart = c == '\n';
        if (lineStart)
            n.sourceLines++;
    }
}

// Replaces "$NAME" or "$NAME(a'b)" by opening a level on the macro's body, which the main loop
// then reads like any other text, so calls inside it expand in turn. Arguments become ordinary
// macros named after the parameters.
void macro_call(QUAREL *q, OrchestraReaderState *r, Writer &w, ReadCounters &n)
{
    // The "$" was just read from the current level.
    int depth = r->currentInput->depth + 1;
    // Arguments of bodies that ended before the "$" go now. Those of bodies
    // that end while the call is read live on in its body: the call was
    // started inside them, and an argument lives until every expansion
    // started inside its macro's body has been read.
    if (r->pendingArgs)
        remove_pending_args(q, r);
    r->popsEnabled = 0;
    char name[kMaxMacroName + 2];
    size_t length = 0;
    uint32_t hash = quarel::kNameHashStart;
    OldMacro *match = nullptr;
    int c = get_orchestra_char(q);
    while (c != -1 && (length == 0 ? is_letter(c) : is_name_char(c))) {
        name[length++] = static_cast<char>(c);
        if (length > kMaxMacroName) {
            name[length] = '\0';
            orchestra_reader_error(q, Str("Undefined macro: '%s'"), name);
        }
        // Every prefix is tried; the running hash keeps that one step each.
        hash = quarel::name_hash_step(hash, static_cast<unsigned char>(c));
        // The last hit wins, so the longest defined prefix is used: with A and AB defined, "$ABC"
        // expands AB and leaves "C" in the text.
        if (OldMacro *m = r->macroIndex.find(name, length, hash))
            match = m;
        c = get_orchestra_char(q);
    }
    name[length] = '\0';
    if (!match) {
        if (length == 0)
            orchestra_reader_error(q, "%s", Str("Macro expansion symbol ($) without macro name"));
        orchestra_reader_error(q, Str("Undefined macro: '%s'"), name);
    }
    size_t matched = std::strlen(match->name);
    if (matched == length) {
        // A "." directly after a full match is swallowed, which lets a name be followed at once by
        // letters: "$AB.C" gives the body of AB and then "C".
        if (c != '.' && c != -1)
            ungetorchar(q, c);
    } else {
        quarelWarning(q, Str("$%s matches macro name $%s"), name, match->name);
        if (c != -1)
            ungetorchar(q, c);
        // Given back last first, because the level returns them in reverse. For "$ABCD" matching
        // AB the following character goes back, then D, then C, so C is read next.
        for (size_t i = length; i > matched; i--)
            ungetorchar(q, static_cast<unsigned char>(name[i - 1]));
    }
    OldMacro *args = nullptr, *oldestArg = nullptr;
    if (match->argCount > 0) {
        int d = get_orchestra_char(q);
        if (d != '(')
            orchestra_reader_error(q, "%s", Str("Syntax error in macro call"));
        for (int i = 0; i < match->argCount; i++) {
            bool last = i == match->argCount - 1;
            std::string value;
            for (;;) {
                int e = read_char_strict(q);
                // Only the last argument ends at ")"; earlier ones end at "'" or "#". A ")" in an
                // earlier argument, or a "'" in the last one, is part of the value.
                if (last ? e == ')' : (e == '\'' || e == '#'))
                    break;
                if (e == '\n')
                    n.sourceLines++;
                // Values are stored as written. A "$" inside one is expanded later, when the body
                // refers to the argument and its text is read as a macro body.
                value += static_cast<char>(e);
                if (value.size() > kMaxArgValue)
                    quarelDie(q, Str("Missing argument terminator\n%.98s"), value.c_str());
            }
            OldMacro *a = new_macro(q, r, match->argNames[i], value.c_str());
            a->heldByCall = true;
            a->nextArg = args;
            args = a;
            if (!oldestArg)
                oldestArg = a;
        }
    }
    // Bodies that call each other twice over multiply the text without
    // end: the read stops once the expansions pass the bound.
    r->expandedBytes += std::strlen(match->body) + kExpansionCost;
    if (r->expandedBytes > kMaxExpandedText)
        orchestra_reader_error(q, Str("Expanding $%s: macro expansions pass %d MB of text"),
                               match->name, static_cast<int>(kMaxExpandedText >> 20));
    w.unput();  // the "$"
    push_level(q, r, depth);
    ReaderInput *in = r->currentInput;
    in->isText = 1;
    in->position = match->body;
    in->argCount = match->argCount;
    // Arguments of bodies that ended while this call was read are joined behind the call's own and
    // belong to the new level. Emptying the pending list before popsEnabled returns to 1 keeps
    // next_char from removing them at the next character.
    if (OldMacro *inherited = r->pendingArgs) {
        if (oldestArg)
            oldestArg->nextArg = inherited;
        else
            args = inherited;
        oldestArg = r->oldestPendingArg;
        r->pendingArgs = r->oldestPendingArg = nullptr;
    }
    in->args = args;
    in->oldestArg = oldestArg;
    in->macro = match;
    // Keeps the body allocated while it is read, even if the body undefines its own macro;
    // leave_level lowers the count.
    match->readers++;
    r->popsEnabled = 1;
}

// Takes each option's text as a prefix, ":", a name and an optional "=body". With ":N=3" the macro
// N gets the body "3", with ":N" an empty one. A missing colon, one behind the "=", or an empty
// name ends the run.
void option_macros(QUAREL *q, OrchestraReaderState *r)
{
    for (OptionMacro *om = q->orchestraMacros; om; om = om->next) {
        const char *t = om->text;
        const char *eq = std::strchr(t, '=');
        const char *e = eq ? eq : t + std::strlen(t);
        if (q->engineOptions.messageLevel & 7)
            quarelMessage(q, Str("Macro definition for %*s\n"), static_cast<int>(e - t), t);
        const char *colon = std::strchr(t, ':');
        if (!colon || colon >= e || colon + 1 == e)
            quarelDie(q, "%s", Str("Invalid macro name for --omacro"));
        std::string name(colon + 1, e);
        const char *body = eq ? eq + 1 : "";
        if (OldMacro *m = find_macro(r, name)) {
            // Replaces the body instead of adding a second macro, so an option can change one of
            // the M_ constants. Freeing the old text needs no check of readers, since this runs
            // before the first input level is set up.
            mfree(q, m->body);
            m->body = copy_text(q, body);
        } else {
            new_macro(q, r, name, body);
        }
    }
}

void record_line(QUAREL *q, OrchestraReaderState *r, int line, int start)
{
    if (line + 1 >= r->lineStartCapacity) {
        // Doubled: a step of 100 lines would copy the map once per 100
        // lines of a long orchestra.
        if (r->lineStartCapacity > INT_MAX / 2)
            orchestra_reader_error(q, "%s", Str("orchestra has too many lines"));
        r->lineStartCapacity *= 2;
        r->lineStarts = static_cast<int *>(
            mrealloc(q, r->lineStarts, sizeof(int) * static_cast<size_t>(r->lineStartCapacity)));
    }
    r->lineStarts[line] = start;
}

}  // namespace

// Created at the first request and kept by the engine, so values set here, such as labelCounter,
// are not reset when another orchestra is read. What must start fresh is reset in rdorchfile.
OrchestraReaderState *reader_state(QUAREL *q)
{
    if (!q->readerState) {
        auto *r = static_cast<OrchestraReaderState *>(mcalloc(q, sizeof(OrchestraReaderState)));
        r->lineBufferSize = 4096;
        r->groupCapacity = 1999;
        r->popsEnabled = 1;
        r->column = -1;
        r->labelCounter = 300;
        r->nextGroup = 1;
        q->readerState = r;
    }
    return static_cast<OrchestraReaderState *>(q->readerState);
}

const char *orchestra_line(OrchestraReaderState *r, int n)
{
    if (!r->orchestraLines || !r->lineStarts || n < 1 || n > r->lineCount)
        return nullptr;
    return r->orchestraLines + r->lineStarts[n];
}

int get_orchestra_char(QUAREL *q) { return next_char(q, false); }

namespace {

// With `withinLevel`, the end of a macro body or an included file is
// returned as kLevelLeft (the level is left) instead of reading on below.
int next_char(QUAREL *q, bool withinLevel)
{
    OrchestraReaderState *r = reader_state(q);
    int c;
    for (;;) {
        ReaderInput *in = r->currentInput;
        // Characters given back come before the level's own text. They were counted in `column`
        // when first read and are not counted again; only a newline sets it, since the next
        // character starts a line in any case.
        if (in->pushedBackCount > 0) {
            c = static_cast<unsigned char>(in->pushedBack[--in->pushedBackCount]);
            if (c == '\n')
                r->column = -1;
            return c;
        }
        c = raw_char(q, r);
        if (c != kLevelLeft)
            break;
        if (withinLevel)
            return kLevelLeft;
    }
    if (c == '\n')
        r->column = -1;
    else if (c != -1)
        r->column++;
    // Removal waits while macro_call reads a name and its arguments, because popsEnabled is then
    // 0. Otherwise an argument macro could vanish between being matched and being expanded.
    if (r->popsEnabled && r->pendingArgs)
        remove_pending_args(q, r);
    return c;
}

}  // namespace

// Gives a character back to the level that is current now, which may be lower than the one where a
// name began. Callers must test for -1 first: stored as a char it would come back as byte 255.
void ungetorchar(QUAREL *q, int c)
{
    OrchestraReaderState *r = reader_state(q);
    ReaderInput *in = r->currentInput;
    if (in->pushedBackCount >= 128)
        quarelDie(q, "%s", Str("ungetorchar(): buffer overflow"));
    in->pushedBack[in->pushedBackCount++] = static_cast<char>(c);
}

void orchestra_reader_error(QUAREL *q, const char *format, ...)
{
    OrchestraReaderState *r = reader_state(q);
    va_list args;
    va_start(args, format);
    quarelErrMsgV(q, Str("error:  "), format, args);
    va_end(args);
    // Lists the open levels from the innermost outwards, giving the path by which the text was
    // reached. Level 0, the orchestra itself, is not listed.
    for (int d = r->inputDepth; d > 0; d--) {
        ReaderInput *in = &r->inputs[d];
        if (in->isText)
            quarelErrorMsg(q, Str("called from line %d of macro %s"), in->line,
                           in->macro ? in->macro->name : "");
        else
            quarelErrorMsg(q, Str("in line %d of file input %s"), in->line,
                           in->fileName ? in->fileName : "");
    }
    quarelLongJmp(q, 1);
    // The function is declared as not returning, so the throw covers the case where quarelLongJmp
    // comes back.
    throw quarel::FatalJump{1};
}

// Tries the name as given, then in the directory of `base`, and last through the search list named
// by `envList`. The first hit wins, so a file in the working directory hides one beside the
// orchestra. The result is null if all three fail.
extern "C" QL_API FileHandle *fopen_path(QUAREL *q, FILE **stream, const char *name,
                                         const char *base, const char *envList, int scoreFlag)
{
    int code = scoreFlag ? 5 : 4;
    char mode[] = "rb";
    FileHandle *h = quarelFileOpenWithType(q, stream, QL_FILE_STREAM, name, mode, nullptr, code, 0);
    if (h)
        return h;
    if (base) {
        char *dir = quarelSplitDirectoryFromPath(q, base);
        char *path = dir ? quarelConcatenatePaths(q, dir, name) : nullptr;
        if (path)
            h = quarelFileOpenWithType(q, stream, QL_FILE_STREAM, path, mode, nullptr, code, 0);
        mfree(q, path);
        mfree(q, dir);
        if (h)
            return h;
    }
    return quarelFileOpenWithType(q, stream, QL_FILE_STREAM, name, mode, envList, code, 0);
}

void rdorchfile(QUAREL *q)
{
    OrchestraReaderState *r = reader_state(q);
    static const char *const constants[][2] = {
        {"E", "2.7182818284590452354"},       {"LOG2E", "1.4426950408889634074"},
        {"LOG10E", "0.43429448190325182765"}, {"LN2", "0.69314718055994530942"},
        {"LN10", "2.30258509299404568402"},   {"PI", "3.14159265358979323846"},
        {"PI_2", "1.57079632679489661923"},   {"PI_4", "0.78539816339744830962"},
        {"1_PI", "0.31830988618379067154"},   {"2_PI", "0.63661977236758134308"},
        {"2_SQRTPI", "1.12837916709551257390"}, {"SQRT2", "1.41421356237309504880"},
        {"SQRT1_2", "0.70710678118654752440"}, {"INF", "800000000000.0"},
    };
    // Macros of an abandoned read go now.
    drop_all_macros(q, r);
    r->conditionals = nullptr;
    while (IfBlockRecord *b = r->ifStack) {
        r->ifStack = b->prev;
        mfree(q, b);
    }
    r->elsePass = r->elseifPass = 0;
    // An error inside macro_call leaves this at 0, and argument macros of ended bodies would then
    // not be removed by next_char.
    r->popsEnabled = 1;
    r->expandedBytes = 0;
    clear_line_messages(q);
    for (auto &c : constants)
        new_macro(q, r, std::string("M_") + c[0], c[1]);
    // Runs after the constants so that options can replace them.
    option_macros(q, r);
    make_old_type_masks(q, r);
    quarelMessage(q, "%s", Str("orch compiler:\n"));

    r->inputCapacity = kInputStep;
    r->inputs = static_cast<ReaderInput *>(mcalloc(q, sizeof(ReaderInput) * kInputStep));
    r->inputDepth = 0;
    r->currentInput = &r->inputs[0];
    r->currentInput->line = 1;
    if (!q->orchestraText)
        quarelDie(q, Str("cannot open orch file %s"), q->orchestraName ? q->orchestraName : "");
    r->currentInput->isText = 1;
    r->currentInput->position = corfile_body(q->orchestraText);
    size_t length = std::strlen(r->currentInput->position);
    // The text and its line table are indexed with ints.
    if (length > static_cast<size_t>(INT_MAX / 4))
        quarelDie(q, "%s", Str("file too large for ortext space"));
    r->textSize = static_cast<int>(length);
    r->orchestraLines = static_cast<char *>(mmalloc(q, static_cast<size_t>(r->textSize) + 1));
    r->lineStartCapacity = 1001;
    r->lineStarts = static_cast<int *>(mmalloc(q, sizeof(int) * 1001));
    r->lineCount = 0;
    r->lineStarts[0] = 0;
    r->lineStarts[1] = 0;
    strsav_create(q);
    r->groups = static_cast<char **>(mcalloc(q, sizeof(char *) * 2000));
    r->savedGroups = static_cast<char **>(mcalloc(q, sizeof(char *) * 2000));
    r->groupOffsets = static_cast<int *>(mcalloc(q, sizeof(int) * 2000));
    r->groupCapacity = 1999;
    if (!r->labelTable) {
        r->labelTable = static_cast<LabelEntry *>(mcalloc(q, sizeof(LabelEntry) * 100));
        r->labelTableCapacity = 100;
    }
    clear_labels(q);
    r->column = -1;

    ReadCounters n;
    Writer w{q, r};
    bool inQuotes = false, inBraces = false;
    // Each character is written first and judged afterwards. Between "{{" and "}}" the characters
    // ";", "\", "#" and "$" keep no special meaning and go to the output as they are.
    for (int c = get_orchestra_char(q); c != -1; c = get_orchestra_char(q)) {
        w.put(c);
        if (c == '{' && !inQuotes) {
            int d = get_orchestra_char(q);
            if (d == '{') {
                inBraces = true;
                w.put(d);
            } else if (d != -1) {
                ungetorchar(q, d);
            }
        } else if (c == '}' && inBraces) {
            int d = get_orchestra_char(q);
            if (d == '}') {
                inBraces = false;
                w.put(d);
            } else if (d != -1) {
                ungetorchar(q, d);
            }
        }
        if (c == ';' && !inBraces) {
            drop_line(q, r);
            w.unput();
            w.put('\n');
            // The comment's line end was consumed by drop_line, so the character is turned into a
            // newline and handled below as one: "a = 1 ;x" is stored as "a = 1 " with its line
            // end, and the next line start is recorded.
            c = '\n';
        }
        if (c == '"' && !inBraces)
            inQuotes = !inQuotes;
        if (c == '\\' && !inQuotes && !inBraces) {
            int d;
            do
                d = get_orchestra_char(q);
            while (is_blank(d));
            if (d == ';') {
                drop_line(q, r);
                d = '\n';
            }
            // The backslash is removed and no newline is written, so the next source line
            // continues this output line. A comment after the backslash is dropped first and does
            // not prevent the joining.
            if (d == '\n') {
                w.unput();
                n.sourceLines++;
            } else if (d != -1) {
                // Written directly without further tests, so in "\$NAME" the "$" starts no macro
                // call. Blanks between the backslash and this character are lost.
                w.put(d);
            }
        } else if (c == '/') {
            int d = get_orchestra_char(q);
            if (d == '*') {
                n.sourceLines += drop_block_comment(q, r);
                w.unput();
            } else if (d != -1) {
                ungetorchar(q, d);
            }
        } else if (c == '\n') {
            n.sourceLines++;
            n.outputLines++;
            // The position just after the newline is the start of the next output line.
            record_line(q, r, n.outputLines, w.pos);
        } else if (c == '#' && r->column == 0 && !inBraces) {
            w.unput();
            directive(q, r, n, false);
        } else if (c == '$' && !inBraces) {
            macro_call(q, r, w, n);
        }
    }
    if (r->conditionals)
        orchestra_reader_error(q, "%s", Str("Unmatched #ifdef"));
    int lines;
    // After a final newline outputLines already counts the empty line behind it: "a\nb\n" ends
    // with 3 and has 2 lines. Without one, "a\nb" ends with 2 and gets its newline here. An empty
    // text becomes one empty line, and the test of pos keeps the index from going below 0.
    if (w.pos > 0 && r->orchestraLines[w.pos - 1] == '\n') {
        lines = n.outputLines - 1;
    } else {
        w.put('\n');
        lines = n.outputLines;
    }
    w.ensure();
    r->orchestraLines[w.pos] = '\0';
    // The end mark replaces the start that a final newline recorded for a line that does not
    // exist.
    record_line(q, r, lines + 1, -1);
    r->lineCount = lines;
    quarelMessage(q, Str("%d (%d) lines read\n"), lines, n.sourceLines);
    r->currentLine = 0;
    // Macros matter only while the text is read; from here on the later stages work on the
    // expanded lines.
    drop_all_macros(q, r);
    if (!r->emptyArgumentList)
        r->emptyArgumentList =
            static_cast<ArgumentNameList *>(mcalloc(q, sizeof(ArgumentNameList)));
}
