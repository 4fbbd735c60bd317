// The error calls of the running pass, shared by every opcode family.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/options.h"

#include <cstdarg>
#include <cstdio>

namespace quarel {

namespace {

// Formats the message once, cut to 1023 characters, and gives it to the pass's reporter. Without
// one it prints the text with a prefix and leaves through quarelLongJmp.
int report(QUAREL *q, bool init, const char *format, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, ap);
    auto reporter = init ? q->quarelInitError : q->quarelPerfError;
    // Passed as an argument to "%s", so a '%' inside the finished text is not read as a
    // conversion.
    if (reporter)
        return reporter(q, "%s", text);
    quarelErrorMsg(q, "%s%s", init ? Str("\nINIT ERROR: ") : Str("\nPERF ERROR: "), text);
    quarelLongJmp(q, 1);
    return 1;
}

}  // namespace

int init_error(QUAREL *q, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = report(q, true, format, ap);
    va_end(ap);
    return r;
}

int perf_error(QUAREL *q, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = report(q, false, format, ap);
    va_end(ap);
    return r;
}

void print_stdout(QUAREL *q, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // A null engine has no message stream to use, so its text goes to standard output.
    if (q && (q->stdoutUse & QL_STDOUT_SOUND)) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, ap);
        quarelMessage(q, "%s", text);
    } else {
        std::vprintf(format, ap);
    }
    va_end(ap);
}

}  // namespace quarel
