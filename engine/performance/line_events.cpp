// Line events: score lines arriving while the performance runs. They are
// buffered, parsed once per control period by a sense-event callback and
// queued as real-time events timed from the moment they were read.
#include "engine/performance/line_events.h"
#include "engine/compiler/statement.h"
#include "engine/core/engine.h"
#include "opcodes/common/support.h"

#include <cerrno>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Feeds score lines, and the events made by event and event_i, into the running performance.
// RTLineset opens the device, or quarelInputMessage takes text from the host; whichever comes
// first makes the shared LineEventState and registers senseLineEvents. That callback puts device
// bytes into the same buffer as the host text, hands complete lines to parse_line and keeps an
// unfinished tail for its next pass. Events are queued with the current sample time as their base.
// RTclose undoes what RTLineset did to the descriptor and frees the state.
LineEventState *state_of(QUAREL *q) { return static_cast<LineEventState *>(q->lineEventState); }

LineEventState *new_state(QUAREL *q)
{
    auto *st = static_cast<LineEventState *>(mcalloc(q, sizeof(LineEventState)));
    if (!st)
        return nullptr;
    // No "i" line has been read yet, so a "." carry is refused until parse_line stores one here.
    st->previousEvent.opcode = ' ';
    st->writePos = st->lineBuffer;
    st->bufferEnd = st->lineBuffer + kLineBufferSize;
    return st;
}

int register_reader(QUAREL *q)
{
    if (!q->quarelRegisterSenseEventCallback)
        return QUAREL_ERROR;
    return q->quarelRegisterSenseEventCallback(q, senseLineEvents, nullptr);
}

const char *device_name(QUAREL *q)
{
    const char *d = q->engineOptions.lineEventsDevice;
    return d ? d : "stdin";
}

// ---- the "|" device: a command run without a shell ----

// Splits a command line into words: blanks separate them; single quotes
// keep text as it stands, double quotes and a backslash protect blanks and
// quotes. False for an empty command or an open quote.
bool split_command(const char *text, std::vector<std::string> &words)
{
    // Pieces that touch join into one word: a"b c"d gives ab cd. The flag is kept apart from the
    // text so that '' still yields an empty word.
    std::string word;
    bool inWord = false;
    for (const char *p = text; *p; p++) {
        char c = *p;
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\\' && p[1]) {
            word += *++p;
        } else if (c == '\'') {
            const char *close = std::strchr(p + 1, '\'');
            if (!close)
                return false;
            word.append(p + 1, close);
            p = close;
        } else if (c == '"') {
            for (p++; *p != '"'; p++) {
                if (!*p)
                    return false;
                if (*p == '\\' && (p[1] == '"' || p[1] == '\\'))
                    p++;
                word += *p;
            }
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(word);
    return !words.empty();
}

// Starts the command with its standard output on a pipe; the read end, or
// -1 when it cannot be started (exec failures are reported back by the
// child through a second pipe that closes on a successful exec).
int start_command(const char *command, pid_t *pid)
{
    std::vector<std::string> words;
    if (!split_command(command, words))
        return -1;
    // The pointers lead into the strings of words, which must stay alive and unchanged until the
    // child has called execvp. The null entry ends the list, as execvp requires.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2], status[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(status, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        if (dup2(out[1], STDOUT_FILENO) >= 0)
            execvp(argv[0], argv.data());
        int e = errno;
        ssize_t ignored = write(status[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    // The parent's write ends must go before the read below: while it held status[1], that read
    // would not see end of file after a successful exec, and the command's end would not show on
    // out[0].
    close(out[1]);
    close(status[1]);
    if (child < 0) {
        close(out[0]);
        close(status[0]);
        return -1;
    }
    int childErrno = 0;
    ssize_t n;
    do
        n = read(status[0], &childErrno, sizeof childErrno);
    while (n < 0 && errno == EINTR);
    close(status[0]);
    // Bytes on the status pipe are the child's errno, so the start failed, and the child is reaped
    // here to leave no zombie. No bytes mean the pipe closed on a successful exec.
    if (n > 0) {
        close(out[0]);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    *pid = child;
    return out[0];
}

void finish_command(QUAREL *q)
{
    // The read end closes before the wait: a command still writing then fails on a broken pipe
    // instead of blocking on a full one while waitpid waits for it.
    if (q->Linefd >= 0)
        close(q->Linefd);
    pid_t child = static_cast<pid_t>(q->linePipe);
    if (child > 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    q->linePipe = 0;
}

// ---- the line parser ----

bool blank(char c) { return c == ' ' || c == '\t'; }

locale_t c_numeric_locale()
{
    // Made once and kept. Numbers in score lines use a decimal point even when the host has set a
    // locale with a decimal comma.
    static locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return c;
}

// Reports a line with a caret under the offending character and drops it.
void illegal_line(QUAREL *q, const char *line, const char *newline, const char *at)
{
    // The buffer goes on after the newline, so the message needs a copy that ends there. For an
    // error four characters in, the width is 5: four spaces, then the caret.
    std::string text(line, newline);
    quarelErrorMsg(q, Str("illegal RT scoreline:\n%s\n%*s"), text.c_str(),
                   static_cast<int>(at - line) + 1, "^");
}

void bad_line(QUAREL *q, const char *message, const char *line, const char *newline,
              const char *at)
{
    quarelErrorMsg(q, "%s", Str(message));
    illegal_line(q, line, newline, at);
}

// Parses one line (`newline` points at its '\n') and queues its event.
void parse_line(QUAREL *q, LineEventState *st, const char *line, const char *newline)
{
    const char *c = line;
    while (blank(*c))
        c++;
    if (c == newline)
        return;
    char letter = *c;
    // The null test comes first because strchr also finds the terminating null of its string.
    if (!letter || !std::strchr("aefiq", letter)) {
        quarelErrorMsg(q, Str("unknown opcode %c"), letter);
        illegal_line(q, line, newline, c);
        return;
    }
    EventBlock &e = st->event;
    e.stringArgument = nullptr;
    e.opcode = letter;
    e.pfieldCount = 0;
    e.p2Unwarped = e.p3Unwarped = 0.0f;
    e.overflow = nullptr;
    // An "e" without fields or a short "f" is queued with zeros here. Higher fields are not
    // cleared and mean something only up to pfieldCount.
    e.p[0] = e.p[1] = e.p[2] = e.p[3] = 0.0f;
    int count = 0;
    bool full = false;

    for (;;) {
        // Each round starts on the last character already read (the letter, a digit, a dot or a
        // closing quote) and steps over it. In "i1 0 2.5" the rounds read 1, 0 and 2.5 into p[1]
        // to p[3].
        c++;
        while (blank(*c))
            c++;
        if (c == newline)
            break;
        // Fields beyond PMAX do not spoil the line: the event is queued with the first PMAX, after
        // a message.
        if (count == PMAX) {
            full = true;
            break;
        }
        count++;
        if (*c == '"') {
            if (e.stringArgument)
                return bad_line(q, "multiple string p-fields", line, newline, c);
            const char *open = c;
            size_t n = 0;
            for (c++; *c != '"'; c++) {
                if (c == newline)
                    return bad_line(q, "unmatched quotes", line, newline, open);
                // The limit leaves the last byte of stringField for the terminating null: 199
                // characters fit, the 200th is refused.
                if (n == kLineStringMax)
                    return bad_line(q, "string p-field is too long", line, newline, c);
                st->stringField[n++] = *c;
            }
            st->stringField[n] = '\0';
            e.stringArgument = st->stringField;
            e.p[count] = static_cast<MYFLT>(STRING_ARG_MARKER);
        } else if (*c == '.' && (blank(c[1]) || c + 1 == newline)) {
            const EventBlock &prev = st->previousEvent;
            if (letter != 'i' || prev.opcode != 'i' || prev.pfieldCount < count)
                return bad_line(q, "dot carry has no reference", line, newline, c);
            if (prev.p[count] == static_cast<MYFLT>(STRING_ARG_MARKER))
                return bad_line(q, "cannot carry string p-field", line, newline, c);
            // After "i1 0 2 440", the line "i1 1 . ." gets p3 = 2 and p4 = 440. Carried values are
            // stored in turn, so the next line can carry them again.
            e.p[count] = prev.p[count];
        } else if ((*c >= '0' && *c <= '9') || *c == '+' || *c == '-' || *c == '.') {
            char *end = nullptr;
            double v = strtod_l(c, &end, c_numeric_locale());
            // A sign or point that starts no number, and a value that is no
            // finite float, make the line illegal.
            auto f = static_cast<MYFLT>(v);
            if (!end || end == c || end > newline || !std::isfinite(f))
                return illegal_line(q, line, newline, c);
            e.p[count] = f;
            // The next round steps onto the first character after the number, so "2x" reads 2 and
            // then fails at the x.
            c = end - 1;
        } else {
            return illegal_line(q, line, newline, c);
        }
    }

    // A table deletion such as "f -2" needs p1 alone, and "e" needs no field; the other lines need
    // p1 to p3.
    bool deletesTable = letter == 'f' && count >= 1 && e.p[1] < 0.0f;
    if (letter != 'e' && !deletesTable && count < 3)
        return bad_line(q, "too few pfields", line, newline, c);
    if (count >= 2 && e.p[2] < 0.0f)
        return bad_line(q, "-L with negative p2 illegal", line, newline, c);

    e.pfieldCount = static_cast<int16_t>(count);
    // The carry reference changes only after the checks have passed, so a refused line leaves the
    // previous one in force. A string is not kept, only its marker, which the carry above refuses.
    // The count + 1 values include p[0].
    if (letter == 'i') {
        EventBlock &prev = st->previousEvent;
        prev.opcode = 'i';
        prev.pfieldCount = e.pfieldCount;
        prev.stringArgument = nullptr;
        std::memcpy(prev.p, e.p, sizeof(MYFLT) * (static_cast<size_t>(count) + 1));
    }
    if (full)
        quarelErrorMsg(q, "%s", Str("too many pfields"));
    if (q->insert_score_event_at_sample)
        q->insert_score_event_at_sample(q, &e, q->currentTimeSamples);
}

// ---- event and event_i ----

// Builds the event of an event or event_i call; false after the error
// (whose count is in *result).
bool build_call_event(QUAREL *q, EventOpcodeCall *p, EventBlock &e, bool init, int *result)
{
    auto report = init ? quarel::init_error : quarel::perf_error;
    const char *letterText = reinterpret_cast<const char *>(p->args[0]);
    char letter = letterText ? letterText[0] : '\0';
    if (!letter || letterText[1] || !std::strchr("aiqfe", letter)) {
        *result = report(q, "%s",
                         Str("event: param 1 must be \"a\", \"i\", \"q\", \"f\", or \"e\""));
        return false;
    }
    const StatementText *t = p->h.statement ? &p->h.statement->text : nullptr;
    // The argument count comes from the statement's text, by its indexes if present, else by its
    // names. For "i", 1, 0, 2 it is 4, giving pfieldCount 3, with p[k] taken from args[k].
    int inputs = t ? (t->inputIndexes ? t->inputIndexes->count
                                      : t->inputNames ? t->inputNames->count : 1)
                   : 1;
    if (inputs > PMAX + 1)
        inputs = PMAX + 1;
    int count = inputs - 1;
    e.stringArgument = nullptr;
    e.opcode = letter;
    e.pfieldCount = static_cast<int16_t>(count);
    e.p2Unwarped = e.p3Unwarped = 0.0f;
    e.overflow = nullptr;
    e.p[0] = e.p[1] = e.p[2] = e.p[3] = 0.0f;
    if (count >= 1) {
        // Bit value 2 of the mask stands for args[1]. The event then points at the caller's string
        // without copying it.
        if (t && (t->inputStringMask & 2)) {
            if (letter != 'i' && letter != 'q') {
                *result = report(q, "%s",
                                 Str("event: string name is allowed only for \"i\" and \"q\" events"));
                return false;
            }
            e.p[1] = static_cast<MYFLT>(STRING_ARG_MARKER);
            e.stringArgument = reinterpret_cast<char *>(p->args[1]);
        } else {
            e.p[1] = *p->args[1];
        }
    }
    for (int k = 2; k <= count; k++)
        e.p[k] = *p->args[k];
    return true;
}

}  // namespace

extern "C" {

void RTLineset(QUAREL *q)
{
    // Text the host handed in before the performance started is kept.
    LineEventState *st = state_of(q);
    bool fresh = !st;
    if (fresh && !(st = new_state(q)))
        return;
    const char *dev = device_name(q);
    if (std::strcmp(dev, "stdin") == 0) {
        q->Linefd = STDIN_FILENO;
        // Non-blocking reads keep senseLineEvents from stalling the performance while no input
        // waits. The old flags go to stdmode for RTclose to restore.
        int flags = fcntl(q->Linefd, F_GETFL);
        if (flags < 0 || fcntl(q->Linefd, F_SETFL, flags | O_NONBLOCK) < 0) {
            // A state made here is not yet linked to the engine and is freed before quarelDie,
            // which may not return. One that holds host text stays linked.
            if (fresh)
                mfree(q, st);
            quarelDie(q, "%s", Str("-L stdin fcntl failed"));
            return;
        }
        st->stdmode = flags;
    } else if (dev[0] == '|') {
        pid_t pid = 0;
        int fd = start_command(dev + 1, &pid);
        if (fd < 0) {
            if (fresh)
                mfree(q, st);
            quarelDie(q, Str("Cannot open %s"), dev);
            return;
        }
        q->Linefd = fd;
        q->linePipe = pid;
    } else {
        // With O_NONBLOCK, opening a FIFO that has no writer yet returns at once instead of
        // waiting for one.
        int fd = open(dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (fresh)
                mfree(q, st);
            quarelDie(q, Str("Cannot open %s"), dev);
            return;
        }
        q->Linefd = fd;
    }
    q->lineEventState = st;
    quarelMessage(q, Str("stdmode = %.8x Linefd = %d\n"), st->stdmode, q->Linefd);
    // A state found at entry was already registered by quarelInputMessage when it was made.
    if (fresh)
        register_reader(q);
}

void RTclose(QUAREL *q)
{
    LineEventState *st = state_of(q);
    // With the device option off, a state made for host text alone is left in place. The option is
    // cleared next, so a second call returns here.
    if (!q->engineOptions.lineEvents || !st)
        return;
    q->engineOptions.lineEvents = 0;
    quarelMessage(q, Str("stdmode = %.8x Linefd = %d\n"), st->stdmode, q->Linefd);
    const char *dev = device_name(q);
    if (dev[0] == '|') {
        finish_command(q);
        q->Linefd = STDIN_FILENO;
    } else if (std::strcmp(dev, "stdin") != 0) {
        if (q->Linefd > STDIN_FILENO)
            close(q->Linefd);
        q->Linefd = STDIN_FILENO;
    } else if (q->Linefd >= 0) {
        // Status flags belong to the open file description, which the parent shell may share, so
        // O_NONBLOCK left set could disturb it after the engine ends.
        fcntl(q->Linefd, F_SETFL, st->stdmode);
    }
    q->lineEventState = nullptr;
    mfree(q, st);
}

void senseLineEvents(QUAREL *q, void *)
{
    LineEventState *st = state_of(q);
    if (!st)
        return;
    char *const start = st->lineBuffer;
    char *end = st->writePos;
    for (;;) {
        bool gotData = false;
        // A descriptor of -1 means host text only. End of file, an error and no waiting data all
        // leave gotData false, yet text already buffered is still parsed below.
        if (q->Linefd >= 0 && end < st->bufferEnd) {
            ssize_t n = read(q->Linefd, end, static_cast<size_t>(st->bufferEnd - end));
            if (n > 0) {
                end += n;
                gotData = true;
            }
        }
        if (end == start)
            return;
        char *line = start;
        if (st->droppingLine) {
            // The rest of a line too long for the buffer goes up to its newline.
            auto *nl = static_cast<char *>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
            if (nl) {
                line = nl + 1;
                st->droppingLine = 0;
            } else {
                line = end;
            }
        }
        // A tail without a newline waits: from "i1 0 1\ni2 0" the first line is parsed and "i2 0"
        // moves to the front of the buffer.
        while (char *nl = static_cast<char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)))) {
            parse_line(q, st, line, nl);
            line = nl + 1;
        }
        if (line == start && end == st->bufferEnd) {
            // A full buffer without a newline would stop all reading.
            quarelErrorMsg(q, Str("illegal RT scoreline: longer than %d characters, dropped"),
                           kLineBufferSize - 1);
            // The buffer is emptied, and later passes discard text up to the newline that ends
            // this line.
            st->droppingLine = 1;
            line = end;
        }
        if (line != start) {
            std::memmove(start, line, static_cast<size_t>(end - line));
            end -= line - start;
        }
        st->writePos = end;
        if (!gotData)
            return;
    }
}

QL_API void quarelInputMessage(QUAREL *q, const char *message)
{
    if (!state_of(q)) {
        // No device is open yet, and -1 keeps the callback from reading one until RTLineset sets
        // it.
        q->Linefd = -1;
        // Out of memory here loses the message, not the caller's pass.
        LineEventState *st = nullptr;
        int r = quarel::apiGuard(q, [&]() -> int {
            st = new_state(q);
            return st ? 0 : QUAREL_MEMORY;
        });
        if (r != 0 || !st)
            return;
        q->lineEventState = st;
        if (register_reader(q) != 0) {
            q->lineEventState = nullptr;
            mfree(q, st);
            quarelErrorMsg(q, "%s", Str("line events cannot be read: the reader is not registered"));
            return;
        }
    }
    if (!message || !*message)
        return;
    LineEventState *st = state_of(q);
    size_t length = std::strlen(message);
    // One byte is reserved for the newline added below: with 10 bytes free, 9 characters fit and
    // 10 are refused. A message that does not fit is refused whole, not cut.
    if (length >= static_cast<size_t>(st->bufferEnd - st->writePos)) {
        quarelErrorMsg(q, "%s", Str("LineBuffer Overflow - Input Data has been Lost"));
        return;
    }
    std::memcpy(st->writePos, message, length);
    st->writePos += length;
    // The parser takes only lines that end in a newline, so without this the last line would stay
    // in the buffer.
    if (message[length - 1] != '\n')
        *st->writePos++ = '\n';
}

int eventOpcode(QUAREL *q, void *dataBlock)
{
    auto *p = static_cast<EventOpcodeCall *>(dataBlock);
    EventBlock e;
    int result = 0;
    if (!build_call_event(q, p, e, false, &result))
        return result;
    int r = q->insert_score_event_at_sample
                ? q->insert_score_event_at_sample(q, &e, q->currentTimeSamples)
                : QUAREL_ERROR;
    if (r != 0)
        return quarel::perf_error(q, Str("event: error creating '%c' event"), e.opcode);
    return 0;
}

int eventOpcodeI(QUAREL *q, void *dataBlock)
{
    auto *p = static_cast<EventOpcodeCall *>(dataBlock);
    EventBlock e;
    int result = 0;
    if (!build_call_event(q, p, e, true, &result))
        return result;
    int r;
    // A table due now is built at once through hfgens instead of waiting in the queue, and a
    // positive p2 is queued like other events.
    if (e.opcode == 'f' && e.pfieldCount >= 2 && e.p[2] <= 0.0f) {
        FunctionTable *table = nullptr;
        r = q->hfgens ? q->hfgens(q, &table, &e, 0) : QUAREL_ERROR;
    } else {
        r = q->insert_score_event_at_sample
                ? q->insert_score_event_at_sample(q, &e, q->currentTimeSamples)
                : QUAREL_ERROR;
    }
    if (r != 0) {
        quarel::init_error(q, Str("event_i: error creating '%c' event"), e.opcode);
        return -1;
    }
    return 0;
}

using namespace quarel::row_flags;

const OpcodeEntry line_event_rows[] = {
    {"event", static_cast<uint16_t>(sizeof(EventOpcodeCall)), kControlOnly, "", "SUz", nullptr,
     eventOpcode, nullptr, nullptr, 0},
    {"event_i", static_cast<uint16_t>(sizeof(EventOpcodeCall)), kInitOnly, "", "STm", eventOpcodeI,
     nullptr, nullptr, nullptr, 0},
    quarel::kEndOfRows,
};

}  // extern "C"
