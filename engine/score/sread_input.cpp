// Score preprocessor: the stack of inputs under the statement reader, the
// character source with macro calls, directives, and the preprocessor's
// messages.
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/options.h"
#include "engine/score/sread_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sreadint {

namespace {

int message_level(QUAREL *q) { return q->engineOptions.messageLevel; }

// Skips blanks and tabs; returns the first other character.
int skip_blanks(QUAREL *q, int expand)
{
    int c;
    // With expand set, a macro call among the blanks is replaced by its text before the test, so
    // the character returned may come from a macro body. The end of the score, -1, ends the loop
    // too.
    do
        c = getscochar(q, expand);
    while (c == ' ' || c == '\t');
    return c;
}

// Reads a name (a letter, then letters, digits and '_'); `c` is its first
// character. Returns the character that ended it.
int read_name(QUAREL *q, int c, int expand, std::string &name)
{
    // An empty name means the next character must be a letter; digits and '_' count only after
    // that. If `c` is no letter, nothing more is read and `name` stays empty, which callers test
    // for.
    while (is_name_char(c, name.empty())) {
        name += static_cast<char>(c);
        c = getscochar(q, expand);
    }
    return c;
}

// Skips the rest of a line whose character `c` has been read already.
void finish_line(QUAREL *q, int c)
{
    ScoreReaderState *st = state(q);
    // The newline has been consumed already, so calling flushline here would throw away the whole
    // next line; only its bookkeeping is left to do. At -1 there is nothing to skip.
    if (c == '\n') {
        st->lineCount++;
        st->linePosition = 0;
    } else if (c != -1) {
        flushline(q);
    }
}

// Reads the letters that must follow a directive's first letter.
bool expect_word(QUAREL *q, const char *rest)
{
    for (const char *p = rest; *p; p++) {
        int c = getscochar(q, 0);
        // The mismatching character goes to finish_line because it may itself be the newline. The
        // caller gets false with the line already skipped, so it only has to report and return.
        if (c != *p) {
            finish_line(q, c);
            return false;
        }
    }
    return true;
}

// Takes an argument macro off the chain that `head` (null: a call cut
// short, whose chain nothing holds) starts.
void unchain_argument(ScoreMacro **head, ScoreMacro *m)
{
    if (m->previousArgument)
        m->previousArgument->nextArgument = m->nextArgument;
    else if (head && *head == m)
        *head = m->nextArgument;
    if (m->nextArgument)
        m->nextArgument->previousArgument = m->previousArgument;
    m->nextArgument = m->previousArgument = nullptr;
}

// Takes `m` off the list and out of the index, and frees it.
void free_macro(QUAREL *q, ScoreMacro *m)
{
    ScoreReaderState *st = state(q);
    if (m->previousMacro)
        m->previousMacro->nextMacro = m->nextMacro;
    else
        st->macros = m->nextMacro;
    if (m->nextMacro)
        m->nextMacro->previousMacro = m->previousMacro;
    // close_input has already taken a pending argument out of the index.
    if (!m->pendingRemoval)
        st->macroIndex.erase(q, m);
    // An argument macro hangs on one of two chains: the pending list once its call has ended, or
    // the arguments of the open input with the same callSerial, which the loop below looks for.
    ScoreMacro **argumentHead = m->pendingRemoval ? &st->pendingArguments : nullptr;
    // An input still reading the body keeps it and frees it when it ends.
    for (int i = 0; i <= st->inputCount; i++) {
        ScoreInput &in = st->inputs[i];
        if (m->argumentOf && in.callSerial == m->argumentOf && !m->pendingRemoval)
            argumentHead = &in.arguments;  // #undef inside its call
        if (in.macro != m)
            continue;
        // Reports print the name of an input's macro, so no input may keep pointing at one about
        // to be freed.
        in.macro = nullptr;
        // The input becomes the owner of the body, and close_input then frees it instead of
        // rewinding it. macro_call gives a second reader a copy, so handing the body to one input
        // is enough.
        if (in.source == m->body && !in.ownsSource) {
            in.ownsSource = 1;
            m->body = nullptr;
        }
    }
    if (m->argumentOf)
        unchain_argument(argumentHead, m);
    // The state also holds plain pointers to macros for repeats, loops and the outermost call.
    // They are cleared here so that none outlives the macro.
    if (st->repeatMacro == m)
        st->repeatMacro = nullptr;
    if (st->outerMacro == m)
        st->outerMacro = nullptr;
    for (auto &lm : st->loopMacros)
        if (lm == m)
            lm = nullptr;
    corfile_rm(&m->body);
    for (int i = 0; i < m->parameterCount; i++)
        mfree(q, m->parameterNames[i]);
    mfree(q, m->parameterNames);
    mfree(q, m->name);
    mfree(q, m);
}

void remove_pending_arguments(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    // free_macro moves the head of the pending list on to the next argument, which is what ends
    // this loop.
    while (ScoreMacro *m = st->pendingArguments)
        free_macro(q, m);
}

ScoreMacro *new_macro(QUAREL *q, const char *name, size_t nameLength, const char *body)
{
    ScoreReaderState *st = state(q);
    auto *m = static_cast<ScoreMacro *>(mcalloc(q, sizeof(ScoreMacro)));
    m->name = copy_text(q, name, nameLength);
    m->body = corfile_create_r(body);
    // Ids grow with each macro, so the larger of two ids is the newer macro; undefine relies on
    // this. Expansion links store the id and not the pointer, so they stay valid as values after
    // the macro is freed.
    m->id = ++st->nextMacroId;
    // The new macro goes to the front of the list. An older macro of the same name is not removed
    // here.
    m->nextMacro = st->macros;
    if (st->macros)
        st->macros->previousMacro = m;
    st->macros = m;
    st->macroIndex.insert(q, m);
    return m;
}

int expansion_depth(const ScoreReaderState *st, int chain)
{
    // A chain of -1 means no expansion is open, so the first link made under it gets depth 1.
    return chain < 0 ? 0 : st->expansions[chain].depth;
}

// Starts a new expansion chain link under `parent`.
int new_expansion(QUAREL *q, int macroId, int parent)
{
    ScoreReaderState *st = state(q);
    if (st->expansionCount == st->expansionCapacity) {
        // Doubled: one call may hold a million links before its bound.
        int n = st->expansionCapacity < 64 ? 64 : st->expansionCapacity * 2;
        // The array may move when it grows, which is why links refer to each other by index and
        // not by pointer.
        st->expansions = static_cast<ScoreExpansion *>(
            mrealloc(q, st->expansions, sizeof(ScoreExpansion) * n));
        st->expansionCapacity = n;
    }
    // A call in the score text has parent -1 and depth 1; a call met in that macro's body gets the
    // first link's index as parent and depth 2.
    st->expansions[st->expansionCount] = {macroId, parent, expansion_depth(st, parent) + 1};
    return st->expansionCount++;
}

bool chain_contains(ScoreReaderState *st, int chain, int macroId)
{
    // Walks from the link where the '$' stood up to the outermost call. If A's body calls B and
    // B's body calls A, the walk passes B, then A, and finds the repeat. In $A($A(1)) the inner
    // call is written in the score text, outside A's body, so its chain does not contain A.
    for (; chain >= 0; chain = st->expansions[chain].parent)
        if (st->expansions[chain].macroId == macroId)
            return true;
    return false;
}

std::string read_file(FILE *f)
{
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

void include_file(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    // Whatever character comes first is the delimiter, and the name runs to its next occurrence on
    // the same line, so the name may contain blanks when the delimiter is not one.
    int delimiter = skip_blanks(q, 0);
    std::string name;
    int c = delimiter;
    if (delimiter != '\n' && delimiter != -1) {
        while ((c = getscochar(q, 0)) != delimiter && c != '\n' && c != -1)
            name += static_cast<char>(c);
    }
    // The two extra tests cover a line with no name at all: the loop above never ran, so `c` still
    // equals the delimiter.
    if (c != delimiter || delimiter == '\n' || delimiter == -1)
        fatal(q, "Cannot open #include'd file %s", name.c_str());
    // The rest of the directive's line must go before the file is pushed, since flushline reads
    // from the current input and would otherwise eat the file's first line.
    flushline(q);
    // A file that includes itself stops here after 64 levels. close_input lowers the count when an
    // included file ends.
    if (st->includeDepth >= kSreadMaxIncludeDepth)
        fatal(q, "#include'd files nested too deeply (%s)", name.c_str());

    char *path = quarelFindInputFile(q, name.c_str(), "INCDIR");
    FILE *f = std::fopen(path ? path : name.c_str(), "rb");
    if (path)
        mfree(q, path);
    if (!f)
        fatal(q, "Cannot open #include'd file %s", name.c_str());
    // An endless file ends the run with a report, its text released first.
    std::string text;
    try {
        text = read_file(f);
    } catch (const std::bad_alloc &) {
        std::fclose(f);
        quarel::memory_exhausted(q, name.c_str());
    }
    std::fclose(f);
    // Only a file included from within a macro expansion counts against the bound; one included
    // from plain score text costs nothing.
    if (current(st).chain >= 0)
        charge_expansion(q, text.size());
    Corfile *included = nullptr;
    try {
        included = corfile_create_r(text.c_str());
    } catch (const std::bad_alloc &) {
        // Swapping with an empty string gives the memory back at once, which clearing the string
        // need not do.
        std::string().swap(text);
        quarel::memory_exhausted(q, name.c_str());
    }
    // The input owns the text, so close_input frees it. It also inherits the current expansion
    // chain, so a macro cannot call itself by way of a file it includes.
    push_input(q, included, 1);
    current(st).isInclude = 1;
    st->includeDepth++;
}

void define_macro(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    std::string name;
    // Everything is read without expansion, so calls in the body stay as written until the macro
    // is used. "#define P(a'b) #i1 0 $a $b#" gives the name P, the parameters a and b, and the
    // body "i1 0 $a $b".
    int c = read_name(q, skip_blanks(q, 0), 0, name);
    if (name.empty()) {
        quarelMessage(q, "%s", Str("macro error\n"));
        finish_line(q, c);
        return;
    }
    info(q, "Macro definition for %s\n", name.c_str());

    // parameter names
    char **names = nullptr;
    int count = 0, capacity = 0;
    // The names come from the engine allocator and belong to no object with a destructor, so each
    // exit before the macro takes them over must call this, and before fatal, which does not
    // return.
    auto drop = [&] {
        for (int i = 0; i < count; i++)
            mfree(q, names[i]);
        mfree(q, names);
    };
    if (c == ' ' || c == '\t')
        c = skip_blanks(q, 0);
    if (c == '(') {
        for (;;) {
            std::string param;
            c = read_name(q, skip_blanks(q, 0), 0, param);
            if (c == ' ' || c == '\t')
                c = skip_blanks(q, 0);
            // Each parameter needs a name and must be followed by a quote, '#' or ')'. An empty
            // list "()" is therefore an error.
            if (param.empty() || (c != '\'' && c != '#' && c != ')')) {
                quarelMessage(q, "%s", Str("macro error\n"));
                drop();
                finish_line(q, c);
                return;
            }
            if (count == capacity) {
                capacity += 3;
                names = static_cast<char **>(mrealloc(q, names, sizeof(char *) * capacity));
            }
            names[count++] = copy_text(q, param.data(), param.size());
            if (c == ')')
                break;
        }
        c = getscochar(q, 0);
    }
    // the body runs between the next two '#'
    while (c != '#') {
        if (c == -1) {
            drop();
            fatal(q, "Syntax error in macro definition");
        }
        // Text between the name or parameters and the opening '#' is ignored, but its newlines
        // still count as score lines.
        if (c == '\n')
            st->lineCount++;
        c = getscochar(q, 0);
    }
    std::string body;
    for (;;) {
        c = getscochar(q, 0);
        if (c == -1) {
            drop();
            fatal(q, "Syntax error in macro definition");
        }
        if (c == '#')
            break;
        // The backslash is kept and the next character is taken without testing it, so "\#" does
        // not end the body: "a\#b#" is stored as "a\#b".
        if (c == '\\') {
            body += '\\';
            c = getscochar(q, 0);
            if (c == -1) {
                drop();
                fatal(q, "Syntax error in macro definition");
            }
        }
        if (c == '\n')
            st->lineCount++;
        body += static_cast<char>(c);
    }
    ScoreMacro *m = new_macro(q, name.data(), name.size(), body.c_str());
    // From here the macro owns the names and free_macro releases them, so drop must not be called
    // any more.
    m->parameterNames = names;
    m->parameterCount = count;
    m->parameterCapacity = capacity;
    flushline(q);
}

}  // namespace

ScoreReaderState *state(QUAREL *q) { return score_state(q)->reader; }

// The reference points into an array that push_input may move. Fetch it again after anything that
// can push an input, which includes reading a character with expansion on.
ScoreInput &current(ScoreReaderState *st) { return st->inputs[st->inputCount]; }

// ---- messages ----

void info(QUAREL *q, const char *format, ...)
{
    if (!(message_level(q) & 128))
        return;
    va_list args;
    va_start(args, format);
    quarelMessageV(q, QLMSG_DEFAULT, Str(format), args);
    va_end(args);
}

void location(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    ScoreState *ss = score_state(q);
    quarelMessage(q, Str("  section %d:  at position %d%s"), ss->sectionCount,
                  st->characterPosition, "\n");
    // The input stack may not exist yet. Text outside a macro body has no macro, and then only
    // section and position are printed.
    if (st->inputs) {
        ScoreInput &in = current(st);
        if (in.macro)
            quarelMessage(q, Str("  in line %d of macro %s%s"), in.line, in.macro->name, "\n");
    }
}

void warning(QUAREL *q, const char *format, ...)
{
    // Unlike flushed(), this does not add to the run's error count.
    quarelMessage(q, "%s", Str("sread: "));
    va_list args;
    va_start(args, format);
    quarelMessageV(q, QLMSG_DEFAULT, Str(format), args);
    va_end(args);
    quarelMessage(q, "\n");
    location(q);
}

void rejected(QUAREL *q) { q->perfErrorCount++; }

void flushed(QUAREL *q)
{
    quarelMessage(q, "%s", Str("      remainder of line flushed\n"));
    rejected(q);
}

void fatal(QUAREL *q, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    quarelErrMsgV(q, Str("score error:  "), Str(format), args);
    va_end(args);
    ScoreReaderState *st = state(q);
    if (st) {
        quarelErrorMsg(q, Str("  section %d:  at position %d%s"), score_state(q)->sectionCount,
                       st->characterPosition, "");
        // macro_call sets this name when it reports an error of the call itself, because by then
        // the current input may no longer be the one that held the '$'.
        if (st->callMacroName) {
            quarelErrorMsg(q, Str("  in line %d of macro %s%s"), st->callLine, st->callMacroName, "");
        } else if (st->inputs) {
            ScoreInput &in = current(st);
            if (in.macro)
                quarelErrorMsg(q, Str("  in line %d of macro %s%s"), in.line, in.macro->name, "");
        }
        // The name points into a string of the macro_call frame that is about to be left, so it
        // must not survive this function.
        st->callMacroName = nullptr;
    }
    quarelLongJmp(q, 1);
    // Only reached when the jump was deferred: the entry guard catches this.
    throw quarel::FatalJump{255};
}

void die(QUAREL *q, const char *format, ...)
{
    char buf[512];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 511 characters and its terminator.
    std::vsnprintf(buf, sizeof buf, Str(format), args);
    va_end(args);
    quarelDie(q, "%s", buf);
    throw quarel::FatalJump{255};
}

// ---- inputs ----

void set_position(ScoreInput &in, int position)
{
    // A position equal to the length is allowed: it is the terminating zero, which getscochar
    // takes as the end of the input.
    int length = corfile_length(in.source);
    corfile_set(in.source, position < 0 ? 0 : position > length ? length : position);
}

void push_input(QUAREL *q, Corfile *text, int ownsText)
{
    ScoreReaderState *st = state(q);
    // The highest index allowed is 9999, which with the base input makes 10000. Owned text is
    // freed first, as fatal does not return and no input holds the text yet.
    if (st->inputCount + 1 >= kSreadMaxInputs) {
        if (ownsText)
            corfile_rm(&text);
        fatal(q, "Too many nested inputs (macros, #include files, named sections)");
    }
    if (st->inputCount + 1 >= st->inputCapacity) {
        int n = st->inputCapacity + kSreadInputStep;
        st->inputs = static_cast<ScoreInput *>(mrealloc(q, st->inputs, sizeof(ScoreInput) * n));
        st->inputCapacity = n;
    }
    // The chain is read before the count moves. An input starts in the chain of the one below it,
    // so included files and put-back characters stay part of the expansion; macro_call then
    // replaces it with the new link.
    int chain = current(st).chain;
    ScoreInput &in = st->inputs[++st->inputCount];
    in = ScoreInput{};
    in.source = text;
    in.ownsSource = ownsText;
    in.line = 1;
    in.chain = chain;
    in.markIndex = -1;
}

void close_input(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    ScoreInput &in = current(st);
    // A macro body that is only borrowed must be back at its start for the next call, and freeing
    // it here would leave the macro with a dead pointer.
    if (in.ownsSource)
        corfile_rm(&in.source);
    else
        corfile_rewind(in.source);
    // The call's arguments can no longer be found; they go at the next
    // character read outside a call, whose name may still need them.
    if (ScoreMacro *first = in.arguments) {
        ScoreMacro *last = first;
        for (ScoreMacro *m = first; m; m = m->nextArgument) {
            m->pendingRemoval = 1;
            // Out of the index, the argument's name can no longer be found by a call, though the
            // macro itself still exists.
            st->macroIndex.erase(q, m);
            last = m;
        }
        // The whole chain is put in front of the arguments already waiting. Both directions are
        // linked, since unchain_argument needs them to take out a single macro.
        last->nextArgument = st->pendingArguments;
        if (st->pendingArguments)
            st->pendingArguments->previousArgument = last;
        st->pendingArguments = first;
        in.arguments = nullptr;
    }
    if (in.isInclude)
        st->includeDepth--;
    in.source = nullptr;
    st->inputCount--;
}

void ungetscochar(QUAREL *q, int c)
{
    // The end of the score needs no putting back: the base input stays at its end and gives -1
    // again.
    if (c < 0)
        return;
    ScoreReaderState *st = state(q);
    ScoreInput &in = current(st);
    int pos = corfile_tell(in.source);
    char *body = corfile_body(in.source);
    if (c == '\n')
        in.line--;
    else
        st->characterPosition--;
    // The usual case: the character is the one just before the position, so stepping back is
    // enough and the text is not touched.
    if (pos > 0 && static_cast<unsigned char>(body[pos - 1]) == c) {
        corfile_set(in.source, pos - 1);
    } else if (pos > 0 && (in.ownsSource || st->inputCount == 0)) {
        // The character can differ from the text, for example a newline that was read from a lone
        // '\r'. Overwriting is limited to the base and to owned texts; in a shared macro body it
        // would change every later call.
        body[pos - 1] = static_cast<char>(c);
        corfile_set(in.source, pos - 1);
    } else {
        // Nowhere to write it (start of a text, or a macro body that is
        // kept): it becomes an input of its own.
        char text[2] = {static_cast<char>(c), '\0'};
        int line = in.line;
        push_input(q, corfile_create_r(text), 1);
        current(st).line = line;
    }
}

int getscochar(QUAREL *q, int expand)
{
    ScoreReaderState *st = state(q);
    for (;;) {
        // Fetched anew on each turn, since closing an input, a macro call or an expression can
        // change the stack.
        ScoreInput &in = current(st);
        Corfile *f = in.source;
        int pos = corfile_tell(f);
        // The cast keeps bytes above 127 positive, so none of them can be mistaken for -1.
        int c = static_cast<unsigned char>(corfile_body(f)[pos]);
        if (c == 0) {
            if (st->inputCount == 0) {
                // The score always ends in a newline.
                if (pos == 0 || corfile_body(f)[pos - 1] != '\n')
                    corfile_puts("\n", f);
                // The position stays on the terminating zero, so further reads give -1 again.
                corfile_set(f, corfile_length(f));
                return -1;
            }
            // The end of a pushed input is invisible to the caller: reading goes on in the input
            // below, so one word or number may be made up of several inputs.
            close_input(q);
            continue;
        }
        corfile_set(f, pos + 1);
        if (c == '\r') {
            // "\r\n" and a lone '\r' both come out as one '\n'. Looking one byte ahead is within
            // the text, as it is at worst the terminating zero.
            int d = static_cast<unsigned char>(corfile_body(f)[pos + 1]);
            if (d == 0)
                continue;  // ignored at the end of its input
            if (d == '\n')
                corfile_set(f, pos + 2);
            c = '\n';
        }
        if (c == '\n') {
            in.line++;
            // The next character raises this to 0, so positions count from 0 on each line.
            st->characterPosition = -1;
        } else {
            st->characterPosition++;
        }
        if (st->removalsEnabled && st->pendingArguments)
            remove_pending_arguments(q);
        if (expand && c == '$') {
            // Inputs above a macro body take its chain, so an input of no
            // chain has no expansion open below it; with no call being
            // read either, no link is in use.
            if (in.chain < 0 && st->callsOpen == 0)
                st->expansionCount = 0;
            // The chain is passed by value because `in` may dangle once the call has pushed its
            // body. The loop then reads the body's first character, or passes over an empty body.
            macro_call(q, in.chain);
            continue;
        }
        if (expand && c == '[') {
            expression(q);
            continue;
        }
        return c;
    }
}

// ---- lines ----

void flushline(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    int c;
    // Without expansion, a '$' or '[' in the skipped text, such as a comment, starts nothing and
    // cannot fail.
    while ((c = getscochar(q, 0)) != '\n' && c != -1) {
    }
    if (c == '\n') {
        st->lineCount++;
        st->linePosition = 0;
    }
}

int getstatementchar(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    for (;;) {
        // Expansion is on, so a macro may supply the statement's letter, or even a comment or
        // directive.
        int c = getscochar(q, 1);
        switch (c) {
        case ' ':
        case '\t':
            continue;
        case '\n':
            st->lineCount++;
            st->linePosition = 0;
            continue;
        case ';':
        // A line whose statement letter is 'c' is a comment, just like one starting with ';'.
        case 'c':
            flushline(q);
            continue;
        case '/': {
            int d = getscochar(q, 0);
            if (d != '*') {
                // A '/' that opens no comment is returned as the statement character, so the one
                // after it must be readable again.
                ungetscochar(q, d);
                return c;
            }
            int prev = 0;
            for (;;) {
                d = getscochar(q, 0);
                if (d == -1)
                    return -1;
                if (d == '\n') {
                    st->lineCount++;
                    st->linePosition = 0;
                }
                if (prev == '*' && d == '/')
                    break;
                prev = d;
            }
            continue;
        }
        case '\\': {
            int d = skip_blanks(q, 0);
            // A backslash followed only by blanks, or by a ';' comment as below, is passed over
            // together with its newline. Other text after it is reported and dropped.
            if (d == '\n' || d == -1)
                continue;
            if (d == ';') {
                while ((d = getscochar(q, 0)) != '\n' && d != -1) {
                }
                continue;
            }
            quarelMessage(q, "%s\n", Str("Improper \\"));
            finish_line(q, d);
            continue;
        }
        case '#':
            // The directive has consumed its own line, or left an included file as the current
            // input, so reading simply goes on.
            directive(q);
            continue;
        default:
            return c;
        }
    }
}

// ---- directives ----

void directive(QUAREL *q)
{
    int c = skip_blanks(q, 0);
    switch (c) {
    case 'd':
        // The first letter picks the directive and expect_word checks the others. On a mismatch
        // the line is already gone, and the run continues.
        if (!expect_word(q, "efine")) {
            quarelMessage(q, "%s\n", Str("Not #define"));
            return;
        }
        define_macro(q);
        return;
    case 'i':
        if (!expect_word(q, "nclude")) {
            quarelMessage(q, "%s\n", Str("Not #include"));
            return;
        }
        include_file(q);
        return;
    case 'u': {
        if (!expect_word(q, "ndef")) {
            quarelMessage(q, "%s\n", Str("Not #undef"));
            return;
        }
        std::string name;
        int e = read_name(q, skip_blanks(q, 0), 0, name);
        info(q, "macro %s undefined\n", name.c_str());
        // A name that is not defined ends the run, whereas a misspelled directive only loses its
        // line.
        undefine(q, name.c_str());
        finish_line(q, e);
        return;
    }
    default:
        warning(q, "unknown # option");
        finish_line(q, c);
        return;
    }
}

// ---- macros ----

ScoreMacro *add_macro(QUAREL *q, const char *name, const char *body)
{
    return new_macro(q, name, std::strlen(name), body);
}

void set_macro_body(QUAREL *q, ScoreMacro *m, const char *body)
{
    ScoreReaderState *st = state(q);
    for (int i = 0; i <= st->inputCount; i++) {
        ScoreInput &in = st->inputs[i];
        // As in free_macro, an input in the middle of the old body becomes its owner. It reads
        // that text to its end, and the new body serves from the next call on.
        if (in.source == m->body && !in.ownsSource) {
            in.ownsSource = 1;  // the reader keeps the old text
            m->body = nullptr;
        }
    }
    corfile_rm(&m->body);
    m->body = corfile_create_r(body);
}

void remove_macro(QUAREL *q, ScoreMacro *m) { free_macro(q, m); }

void undefine(QUAREL *q, const char *name)
{
    ScoreReaderState *st = state(q);
    // If the index finds id 5 and an argument of the same name with id 8 is still waiting for
    // removal, the loop below picks 8.
    ScoreMacro *m = st->macroIndex.find(name);
    // The arguments of a call that ended at the end of the score are not
    // removed yet: the newest macro of the name may be one of them.
    for (ScoreMacro *a = st->pendingArguments; a; a = a->nextArgument)
        if ((!m || a->id > m->id) && std::strcmp(a->name, name) == 0)
            m = a;
    if (!m)
        fatal(q, "Undefining undefined macro");
    free_macro(q, m);
}

void undefine_all(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    // Argument macros are on this list as well, so the pending list empties along with it.
    while (ScoreMacro *m = st->macros)
        free_macro(q, m);
    st->macroIndex.clear(q);
}

void macro_call(QUAREL *q, int originChain)
{
    ScoreReaderState *st = state(q);
    // Names and arguments are read by recursion through getscochar, so this bound also limits the
    // depth of the C++ stack.
    if (st->nesting >= kSreadMaxNesting)
        fatal(q, "Macro calls and [] expressions nested too deeply");
    // A call written in the score text itself starts a new count.
    bool outermost = originChain < 0 && st->callsOpen == 0;
    if (outermost) {
        st->outerMacro = nullptr;
        st->expandedBytes = 0;
    }
    st->nesting++;
    st->callsOpen++;
    // A call read inside this one (in its name or arguments) must not
    // turn removals back on: this call's match may be an argument of a
    // call that has just ended.
    int removalsWere = st->removalsEnabled;
    st->removalsEnabled = 0;
    // The call's own errors are reported where its '$' stood.
    const ScoreInput &origin = current(st);
    // Copied now because reading the name and arguments can move the stack, close this input or
    // free its macro. `origin` must not be used after that.
    std::string originMacro = origin.macro ? origin.macro->name : "";
    int originLine = origin.line;
    auto fail = [&](const char *format, const char *arg) {
        if (!originMacro.empty()) {
            st->callMacroName = originMacro.c_str();
            st->callLine = originLine;
        }
        fatal(q, format, arg);
    };

    std::string name;
    ScoreMacro *match = nullptr;
    size_t matchLength = 0;
    uint32_t hash = quarel::kNameHashStart;
    int c;
    // Looks up each prefix as it grows, extending the hash by one character, and remembers the
    // longest that is a macro. Expansion is on, so an inner call can supply part of the name.
    while (is_name_char(c = getscochar(q, 1), name.empty())) {
        name += static_cast<char>(c);
        hash = quarel::name_hash_step(hash, static_cast<unsigned char>(c));
        if (ScoreMacro *m = st->macroIndex.find(name.data(), name.size(), hash)) {
            match = m;
            matchLength = name.size();
        }
    }
    if (!match) {
        if (name.empty())
            fail("%s", "Macro expansion symbol ($) without macro name");
        fail("Undefined macro: '%s'", name.c_str());
    }
    if (matchLength == name.size()) {
        // A '.' right after a full name only marks its end and is dropped: with A defined as 1,
        // "$A.5" reads as "15". Other terminators are put back.
        if (c != '.')
            ungetscochar(q, c);
    } else {
        quarelWarning(q, Str("$%s matches macro name $%s"), name.c_str(), match->name);
        // With AB the only match, "$ABCx " puts back the blank, then 'x', then 'C', so that after
        // AB's body the reader gets "Cx " in the right order.
        ungetscochar(q, c);
        for (size_t i = name.size(); i-- > matchLength;)
            ungetscochar(q, static_cast<unsigned char>(name[i]));
    }
    if (chain_contains(st, originChain, match->id))
        fail("Macro %s used inside its own expansion", match->name);
    if (expansion_depth(st, originChain) >= kSreadMaxExpansionDepth)
        fail("%s", "Includes nested too deeply");
    // Calls inside this one's name or arguments see callsOpen above 0, so they are charged to this
    // macro and do not start a count of their own.
    if (outermost)
        st->outerMacro = match;

    int serial = 0;
    ScoreMacro *arguments = nullptr, *lastArgument = nullptr;
    if (match->parameterCount > 0) {
        if (getscochar(q, 1) != '(')
            fatal(q, "Syntax error in macro call");
        // The serial ties the argument macros to the input pushed below, so that free_macro can
        // find their chain. It stays 0 for a call without parameters.
        serial = ++st->callSerial;
        for (int i = 0; i < match->parameterCount; i++) {
            bool last = i == match->parameterCount - 1;
            std::string arg;
            for (;;) {
                c = getscochar(q, 1);
                if (c == -1)
                    fatal(q, "Syntax error in macro call");
                // All arguments but the last end at a quote or '#', the last only at ')'. For
                // parameters a and b, "(1'2)" gives a = 1 and b = 2; a quote within the last
                // argument is plain text.
                if (last ? c == ')' : (c == '\'' || c == '#'))
                    break;
                arg += static_cast<char>(c);
            }
            // Arguments are stored as ordinary macros, with calls in them already expanded, so the
            // body's "$a" needs no special lookup.
            ScoreMacro *a = add_macro(q, match->parameterNames[i], arg.c_str());
            a->argumentOf = serial;
            a->previousArgument = lastArgument;
            if (lastArgument)
                lastArgument->nextArgument = a;
            else
                arguments = a;
            lastArgument = a;
        }
    }
    // A body already being read (a call inside an argument of the same
    // macro) is read from a copy, so the two readers do not share a position.
    bool inUse = false;
    for (int i = 0; i <= st->inputCount; i++)
        if (st->inputs[i].source == match->body)
            inUse = true;
    // Charged before the body is opened. An empty body still costs 64 bytes, so a bound of 64 MB
    // admits 1048576 empty expansions.
    charge_expansion(q, static_cast<size_t>(corfile_length(match->body)) + kSreadExpansionCost);
    // The parent is the chain where the '$' stood, not that of the current input: reading the
    // character after the name may already have closed the body that held the call.
    int chain = new_expansion(q, match->id, originChain);
    if (inUse)
        push_input(q, corfile_create_r(corfile_body(match->body)), 1);
    else
        push_input(q, match->body, 0);
    ScoreInput &in = current(st);
    in.macro = match;
    in.argumentCount = static_cast<int16_t>(match->parameterCount);
    in.callSerial = serial;
    in.arguments = arguments;
    in.chain = chain;
    // Restored and not simply switched on, so an enclosing call that is still reading its
    // arguments keeps removals off.
    st->removalsEnabled = removalsWere;
    st->nesting--;
    st->callsOpen--;
}

void charge_expansion(QUAREL *q, size_t textBytes)
{
    ScoreReaderState *st = state(q);
    st->expandedBytes += textBytes;
    // A total equal to the bound still passes.
    if (st->expandedBytes <= kSreadMaxExpandedText)
        return;
    // The outermost call may have been undefined inside its own expansion.
    const ScoreMacro *named = st->outerMacro ? st->outerMacro : current(st).macro;
    fatal(q, "Expanding %s: macro expansions pass %d MB of text", named ? named->name : "$",
          static_cast<int>(kSreadMaxExpandedText >> 20));
}

void install_option_macros(QUAREL *q)
{
    for (OptionMacro *o = q->scoreMacros; o; o = o->next) {
        const char *text = o->text;
        // What precedes the first ':' is ignored, and the first '=' after it splits name from
        // value: "x:A=b=c" defines A as "b=c", "x:A" gives an empty body, and "x:=5" is refused.
        const char *colon = std::strchr(text, ':');
        if (!colon)
            die(q, "Invalid macro name for --smacro");
        const char *name = colon + 1;
        const char *eq = std::strchr(name, '=');
        size_t n = eq ? static_cast<size_t>(eq - name) : std::strlen(name);
        if (n == 0)
            die(q, "Invalid macro name for --smacro");
        if (message_level(q) & 7)
            quarelMessage(q, Str("Macro definition for %.*s\n"), static_cast<int>(n), name);
        std::string key(name, n);
        const char *value = eq ? eq + 1 : "";
        // An option that repeats a name replaces the body, so the last one in the list wins and no
        // second macro is added.
        if (ScoreMacro *m = state(q)->macroIndex.find(key.c_str()))
            set_macro_body(q, m, value);
        else
            add_macro(q, key.c_str(), value);
    }
    // This is a macro like the others, so a score can undefine it.
    add_macro(q, "INF", "800000000000.0");
}

void release_run(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    // Inputs go before macros: closing one may rewind a borrowed body and moves argument macros to
    // the pending list, so the macros must still exist. Input 0, the base, stays.
    while (st->inputs && st->inputCount > 0)
        close_input(q);
    undefine_all(q);
    // lastMark is the index of the last mark in use, and -1 means there are none.
    for (int i = 0; i <= st->lastMark && i < kSreadMarkCount; i++) {
        mfree(q, st->marks[i].name);
        mfree(q, st->marks[i].text);
        st->marks[i] = ScoreMark{};
    }
    st->lastMark = -1;
    st->repeatName[0] = '\0';
    st->repeatCount = 0;
    st->repeatMacro = nullptr;
    st->loopLevel = 0;
    for (int i = 0; i < kSreadLoopLevels; i++) {
        st->loopNames[i][0] = '\0';
        st->loopCounts[i] = 0;
        st->loopMacros[i] = nullptr;
    }
    // Only the count is reset; the array and its capacity stay for reuse.
    st->expansionCount = 0;
    st->outerMacro = nullptr;
    st->expandedBytes = 0;
    // When fatal leaves a macro call early, the decrements at its end never run, so these counters
    // are set to 0 here and not assumed to be so.
    st->nesting = 0;
    st->callsOpen = 0;
    st->includeDepth = 0;
}

}  // namespace sreadint
