// Messages, fatal errors and localisation.
#include "engine/core/messages.h"
#include "engine/core/engine.h"
#include "engine/performance/parallel.h"

#include <libintl.h>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

// Routes engine text to a message routine, turns fatal errors into a thrown FatalJump and looks up
// translations. The variadic print functions meet in quarelMessageV, which picks the instance's
// callback or the default writer and runs it under a guard. quarelDie prints first and then enters
// quarelLongJmp, which throws, or only records the failure when it cannot unwind yet. Locale
// settings apply to the whole process, while callback, message level and error state belong to one
// instance.
constexpr const char *kTextDomain = "quarel5";

// Indexed by language code; entry 0 stands for no language.
constexpr const char *kLanguages[] = {
    "",    "af",  "sq",    "ar",    "hy", "as", "az", "eu", "be", "bn", "bg", "ca", "zh",
    "hr",  "cs",  "da",    "nl",    "en_GB", "en_US", "et", "fo", "fa", "fi", "fr", "ka",
    "de",  "el",  "gu",    "he",    "hi", "hu", "is", "id", "it", "ja", "kn", "ks", "kk",
    "kok", "ko",  "lv",    "lt",    "mk", "ms", "ml", "mni", "mr", "ne", "no", "or", "pl",
    "pt",  "pa",  "ro",    "ru",    "sa", "sr", "sd", "sk", "sl", "es", "sw", "sv", "ta",
    "tt",  "te",  "th",    "tr",    "uk", "ur", "uz", "vi", "es_CO"};
// Callers pass the index as a number, so an entry added or dropped in the middle would shift every
// later language. This catches a changed count, not a changed order.
static_assert(sizeof kLanguages / sizeof kLanguages[0] == 73);

QL_PRINTF(3, 4) void emit(QUAREL *q, int attr, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    quarelMessageV(q, attr, format, args);
    va_end(args);
}

}  // namespace

namespace quarel {

// quarelLongJmp stores a deferred jump through the returned pending member, so it has to reach the
// counter itself. Workers get thread-local counters, which keeps one worker's deferred error apart
// from another's.
ForeignCount foreign_count(QUAREL *q)
{
    // A worker thread only ever performs for one engine.
    thread_local int workerDepth = 0, workerPending = 0;
    if (on_worker_thread(q))
        return {workerDepth, workerPending};
    return {q->foreignCallDepth, q->pendingJump};
}

bool stderr_is_terminal()
{
    static const bool terminal = isatty(fileno(stderr)) == 1;
    return terminal;
}

}  // namespace quarel

extern "C" {

void quarel_default_message_writer(QUAREL *q, int attr, const char *format, va_list args)
{
    if (!format)
        return;
    FILE *f = stderr;
    // Without an instance there is no colour setting to consult, so the text goes out plain.
    if (attr == 0 || !q || !q->messageAttributesEnabled) {
        std::vfprintf(f, format, args);
        return;
    }
    // Background only for orchestra output: other kinds keep the terminal's.
    if ((attr & QLMSG_TYPE_MASK) == QLMSG_ORCH && (attr & QLMSG_BG_MASK))
        std::fprintf(f, "\033[4%cm", '0' + ((attr >> 4) & 7));
    if (attr & QLMSG_FG_BOLD)
        std::fputs("\033[1m", f);
    if (attr & QLMSG_FG_UNDERLINE)
        std::fputs("\033[4m", f);
    if (attr & QLMSG_FG_MASK)
        std::fprintf(f, "\033[3%cm", '0' + (attr & 7));
    std::vfprintf(f, format, args);
    // Resets the terminal after each call, so a message printed in several pieces sets its
    // attributes again for each piece.
    std::fputs("\033[m", f);
}

void init_getstring(void)
{
    std::setlocale(LC_NUMERIC, "C");
#ifdef QUAREL_LOCALEDIR
    bindtextdomain(kTextDomain, QUAREL_LOCALEDIR);
#endif
}

QL_API void quarelSetMessageCallback(QUAREL *q, QuarelMessageRoutine routine)
{
    // Null restores the default writer.
    q->messageCallback = routine ? routine : quarel_default_message_writer;
}

QL_API void quarelMessageV(QUAREL *q, int attr, const char *format, va_list args)
{
    QuarelMessageRoutine r =
        q && q->messageCallback ? q->messageCallback : quarel_default_message_writer;
    // quarelErrMsgV already holds such a guard when it gets here, so the guard must admit the same
    // thread twice.
    quarel::ParallelMessageGuard one_thread_at_a_time(q);
    r(q, attr, format, args);
}

QL_API void quarelMessage(QUAREL *q, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    quarelMessageV(q, QLMSG_DEFAULT, format, args);
    va_end(args);
}

QL_API void quarelMessageS(QUAREL *q, int attr, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    quarelMessageV(q, attr, format, args);
    va_end(args);
}

QL_API void quarelWarning(QUAREL *q, const char *format, ...)
{
    if (!(q->engineOptions.messageLevel & 4))
        return;
    emit(q, QLMSG_WARNING, "%s", Str("WARNING: "));
    va_list args;
    va_start(args, format);
    quarelMessageV(q, QLMSG_WARNING, format, args);
    va_end(args);
    emit(q, QLMSG_WARNING, "\n");
}

QL_API void quarelDebugMsg(QUAREL *q, const char *format, ...)
{
    if (!q->engineOptions.debug)
        return;
    va_list args;
    va_start(args, format);
    quarelMessageV(q, QLMSG_DEFAULT, format, args);
    va_end(args);
    emit(q, QLMSG_DEFAULT, "\n");
}

QL_API void quarelErrMsgV(QUAREL *q, const char *prefix, const char *format, va_list args)
{
    // Held across prefix, text and newline so that another thread's message cannot land inside the
    // report.
    quarel::ParallelMessageGuard whole_report(q);
    if (prefix)
        emit(q, QLMSG_ERROR, "%s", prefix);
    quarelMessageV(q, QLMSG_ERROR, format, args);
    emit(q, QLMSG_ERROR, "\n");
}

QL_API void quarelErrorMsg(QUAREL *q, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    quarelErrMsgV(q, nullptr, format, args);
    va_end(args);
}

// Can return to its caller: when no API entry is active, or when the jump is deferred. Code after
// a call therefore still needs a failure path, as memory_failure has with its null result.
QL_API void quarelLongJmp(QUAREL *q, int code)
{
    long long c = code;
    // Folds the code into 1 to 256, because 0 in a pending field means no jump. Code -4 gives 252,
    // 1 and -1 both give 255, and 0 gives 256.
    long long v = (c < 0 ? c + 256 : 256 - c) % 256;
    if (v < 0)
        v += 256;
    if (v == 0)
        v = 256;

    // A worker leaves its part of the period; the main thread raises the
    // error once all threads have met.
    if (quarel::on_worker_thread(q)) {
        quarel::ForeignCount count = quarel::foreign_count(q);
        if (count.depth > 0) {
            // The first error wins; later ones during the same foreign call do not replace its
            // value.
            if (!count.pending)
                count.pending = static_cast<int>(v);
            return;
        }
        throw quarel::FatalJump{static_cast<int>(v)};
    }
    // A later API call must not resume a half-done pass.
    q->currentInstance = nullptr;
    q->currentInitOpcode = nullptr;
    q->currentPerfOpcode = nullptr;
    q->reinitFlag = 0;
    q->tieFlag = 0;
    // Added before the reset below, so 2 init errors and 3 performance errors become 5 and 0.
    q->perfErrorCount += q->initErrorCount;
    q->initErrorCount = 0;
    q->engineState |= QL_STATE_JUMPED;

    if (!q->errorJump)
        return;  // no API entry to leave; the state bit records the failure
    if (q->foreignCallDepth > 0) {
        // Host or plug-in frames are on the stack: raised when they return.
        if (!q->pendingJump)
            q->pendingJump = static_cast<int>(v);
        return;
    }
    throw quarel::FatalJump{static_cast<int>(v)};
}

QL_API void quarelDie(QUAREL *q, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    quarelErrMsgV(q, nullptr, format, args);
    va_end(args);
    // The count is shared by the instance, so a worker leaves it alone.
    if (!quarel::on_worker_thread(q))
        q->perfErrorCount++;
    quarelLongJmp(q, 1);
}

QL_API int quarelGetMessageLevel(QUAREL *q) { return q->engineOptions.messageLevel; }

QL_API void quarelSetMessageLevel(QUAREL *q, int messageLevel)
{
    q->engineOptions.messageLevel = messageLevel;
}

QL_API const char *quarelLocalizeString(const char *text)
{
    // The empty msgid is the catalogue header, never a translation.
    if (!text || !*text)
        return text;
    // Gives back the same pointer when no translation is found, so the result must not be freed or
    // modified.
    return dgettext(kTextDomain, text);
}

QL_API void quarelSetLanguage(int languageCode)
{
    // Codes 0 to 72 pass; others are ignored without a message.
    if (languageCode < 0 || languageCode >= static_cast<int>(sizeof kLanguages / sizeof kLanguages[0]))
        return;
    if (languageCode == 0) {
        std::fprintf(stderr, "%s",
                     Str("Localisation of messages is disabled, using default language.\n"));
        return;
    }
    const char *name = kLanguages[languageCode];
    // Printed before the switch, so this line still appears in the previous language.
    std::fprintf(stderr, Str("Setting language of messages to %s ...\n"), name);
    std::setlocale(LC_MESSAGES, name);
}

}  // extern "C"
