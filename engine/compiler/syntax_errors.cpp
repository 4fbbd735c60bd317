// The syntax-error report of both orchestra compilers and the cap on the
// messages of one source line.
#include "engine/compiler/syntax_errors.h"
#include "engine/compiler/compiler_state.h"
#include "engine/core/memory.h"
#include "engine/core/names.h"

#include <cstdio>
#include <cstring>

namespace {

// The precision that bounds the part of a string argument a message shows.
// A message may name a piece of a line that macros made megabytes long;
// formatting it whole for each of the line's faults would cost the line's
// length every time.
constexpr const char *kArgumentShown = ".1000";

// `format` with kArgumentShown given to each %s that has no precision, so
// that formatting reads no more of a string than it can show.
std::string bounded_format(const char *format)
{
    std::string f;
    for (const char *p = format; *p;) {
        f += *p;
        if (*p++ != '%')
            continue;
        if (*p == '%') {
            f += *p++;
            continue;
        }
        while (*p && std::strchr("-+ #0123456789*", *p))
            f += *p++;
        const bool precision = *p == '.';
        const char *length = p;
        while (*length && std::strchr("hlLqjzt", *length))
            length++;
        if (!precision && *length == 's')
            f += kArgumentShown;
    }
    return f;
}

LineMessages &line_messages(QUAREL *q) { return compiler_state(q)->lineMessages; }

void forget_shown(QUAREL *q, LineMessages &m)
{
    for (int i = 0; i < m.shownCount; i++)
        mfree(q, m.shown[i]);
    m.shownCount = 0;
    m.hiddenCount = 0;
}

}  // namespace

std::string bounded_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = bounded_vmessage(format, args);
    va_end(args);
    return text;
}

std::string bounded_vmessage(const char *format, va_list args)
{
    const std::string bounded = bounded_format(format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, bounded.c_str(), copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, bounded.c_str(), args);
    return text;
}

void print_syntax_error(QUAREL *q, const char *text)
{
    size_t n = std::strlen(text);
    quarelMessageS(q, QLMSG_ERROR, "%s", Str("error:  "));
    quarelMessageS(q, QLMSG_ERROR, n > 0 && text[n - 1] == '\n' ? "%s" : "%s\n", text);
    q->syntaxErrorCount++;
}

void open_line_messages(QUAREL *q, int line)
{
    LineMessages &m = line_messages(q);
    if (m.open && m.line == line)
        return;
    end_line_messages(q);
    m.open = true;
    m.line = line;
}

bool line_messages_full(QUAREL *q, bool isError)
{
    LineMessages &m = line_messages(q);
    if (!m.open || m.shownCount < kLineMessagesShown)
        return false;
    if (isError) {
        q->syntaxErrorCount++;
        m.hiddenCount++;
    }
    return true;
}

bool line_message_shown(QUAREL *q, const char *text, bool isError)
{
    LineMessages &m = line_messages(q);
    if (!m.open)
        return true;
    bool hide = m.shownCount >= kLineMessagesShown;
    for (int i = 0; i < m.shownCount && !hide; i++)
        hide = std::strcmp(m.shown[i], text) == 0;
    if (!hide) {
        m.shown[m.shownCount++] = copy_text(q, text);
        return true;
    }
    if (isError) {
        q->syntaxErrorCount++;
        m.hiddenCount++;
    }
    return false;
}

void end_line_messages(QUAREL *q)
{
    LineMessages &m = line_messages(q);
    if (m.hiddenCount == 1)
        quarelErrorMsg(q, "%s", Str("1 more error in this line not shown"));
    else if (m.hiddenCount > 1)
        quarelErrorMsg(q, Str("%d more errors in this line not shown"), m.hiddenCount);
    forget_shown(q, m);
    m.open = false;
}

void clear_line_messages(QUAREL *q)
{
    LineMessages &m = line_messages(q);
    forget_shown(q, m);
    m.open = false;
}

void report_syntax_error(QUAREL *q, size_t longest, const char *format, va_list args)
{
    if (line_messages_full(q, true))
        return;
    std::string text = bounded_vmessage(format, args);
    if (text.size() > longest)
        text.resize(longest);
    if (line_message_shown(q, text.c_str(), true))
        print_syntax_error(q, text.c_str());
}

// Each report ends its line, whether or not its text does.
extern "C" void synterr(QUAREL *q, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report_syntax_error(q, std::string::npos, format, args);
    va_end(args);
}
