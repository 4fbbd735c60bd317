// The syntax-error report of both orchestra compilers, and the cap on the
// messages of one source line: each text is shown once, only the first
// few texts are, and the others are counted. A line with a fault repeated
// along it would otherwise print itself once per fault.
#pragma once

#include "engine/core/engine.h"

#include <cstdarg>
#include <string>

inline constexpr int kLineMessagesShown = 10;

// Messages of the line being compiled (in CompilerState). The texts shown
// are engine memory, freed when the line ends.
struct LineMessages {
    char *shown[kLineMessagesShown];
    int shownCount;
    int hiddenCount;
    int line;     // the line open
    bool open;    // a line is being compiled: its messages share the cap
};

extern "C" {
// Syntax error of either compiler: "error:  " and the message on a line of
// its own, counted in syntaxErrorCount; past the line's cap only counted.
void synterr(QUAREL *engine, const char *format, ...) QL_PRINTF(2, 3);
}

// The message formatted with no more of each string argument than a
// message shows.
std::string bounded_message(const char *format, ...) QL_PRINTF(1, 2);
std::string bounded_vmessage(const char *format, va_list args);
// A syntax error of at most `longest` characters, under the line's cap: a
// hidden one is only counted, and then not formatted at all.
void report_syntax_error(QUAREL *engine, size_t longest, const char *format, va_list args);
// "error:  " and the text on a line of its own, counted, whatever the cap.
void print_syntax_error(QUAREL *engine, const char *text);

// The messages that follow are those of `line`; the line open before, if
// another, ends first.
void open_line_messages(QUAREL *engine, int line);
// Whether a message of the open line is to be printed; a hidden error is
// counted. Any message outside a line is printed.
bool line_message_shown(QUAREL *engine, const char *text, bool isError);
// Whether the open line shows no more texts; an error then is only counted
// and need not be formatted at all.
bool line_messages_full(QUAREL *engine, bool isError);
// Ends the open line: says how many of its errors were not shown.
void end_line_messages(QUAREL *engine);
// Forgets the line a compile abandoned.
void clear_line_messages(QUAREL *engine);
