// The flag decoder: single-letter flags, file names, and the hand-off of
// "--" and "-+" arguments.
#include "engine/core/options.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/optfiles.h"
#include "engine/core/registry.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Option files being read through "-@" on this thread, innermost first, so
// that a file which names itself (directly or in a cycle) is refused instead
// of recursing until the stack runs out.
struct IndirectionFrame {
    // The engine is part of the match, because several engines can decode on one thread: a frame
    // belonging to another engine neither counts as a loop nor marks a pass as nested.
    QUAREL *engine;
    // Device and inode together identify the file itself, so two different spellings of a path, or
    // a symbolic link, still compare equal.
    dev_t device;
    ino_t inode;
    // Kept only for messages; the loop test never looks at it. The pointer is borrowed from the
    // caller of indirection() and is used only while that call is running.
    const char *name;
    IndirectionFrame *outer;
};
// Points at frames that are local variables of running indirection() calls, so each call must put
// back the outer pointer before its frame goes out of scope.
thread_local IndirectionFrame *indirectionStack = nullptr;

// Reads an optionally signed decimal integer at s. Returns the characters
// used (0 when there is no number); the value saturates at the int range.
int scan_int(const char *s, int *out)
{
    // Only a digit after the optional sign makes a number: "-12d" uses 3 characters and gives -12,
    // while "-" or "+x" uses 0 and leaves *out untouched.
    const char *p = s;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        p++;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return 0;
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Accumulation stops once v has passed INT_MAX, so v stays below about ten times that
        // limit and cannot overflow a long long. The remaining digits are still skipped and count
        // as used: "99999999999" gives INT_MAX and 11 characters.
        if (v <= INT_MAX)
            v = v * 10 + (*p - '0');
        p++;
    }
    // The sign is applied before clamping, so that "-2147483648" reaches INT_MIN exactly instead
    // of being cut to INT_MAX first.
    if (negative)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *out = static_cast<int>(v);
    return static_cast<int>(p - s);
}

// The whole argument list in one engine block: count + 2 pointers (the last
// one NULL) followed by the strings.
char **copy_arguments(QUAREL *q, int count, char **argv)
{
    // Here count is the index of the last argument, not the number of strings: slots 0 to count
    // hold strings and slot count + 1 holds the NULL. With count 3 that makes four strings and
    // five pointers.
    size_t total = (static_cast<size_t>(count) + 2) * sizeof(char *);
    // A null entry is sized as an empty string, just as the copying loop below treats it; the two
    // loops must agree or the text would run past the block.
    for (int i = 0; i <= count; i++)
        total += std::strlen(argv[i] ? argv[i] : "") + 1;
    char **copy = static_cast<char **>(mmalloc(q, total));
    if (!copy)
        return nullptr;
    // The text starts directly behind the pointer table. Chars need no alignment, so no padding is
    // required between the two.
    char *text = reinterpret_cast<char *>(copy + count + 2);
    for (int i = 0; i <= count; i++) {
        const char *s = argv[i] ? argv[i] : "";
        size_t n = std::strlen(s) + 1;
        std::memcpy(text, s, n);
        copy[i] = text;
        text += n;
    }
    copy[count + 1] = nullptr;
    return copy;
}

// A "|command" name from an untrusted source: reported, and the caller
// leaves the setting alone.
bool refused_pipe(QUAREL *q, const char *flag, const char *name)
{
    // False covers both an ordinary name and a source that is allowed to name commands. On true
    // the caller must still skip over the name, or its characters would be decoded as flags.
    if (name[0] != '|' || !untrusted_options(q))
        return false;
    std::string what = std::string(flag) + " " + name;
    report_refused(q, what.c_str(), option_source_text(q).c_str());
    return true;
}

// "-+allow_commands", "-+no-allow_commands" and "-+allow_commands=...".
bool names_allow_commands(const char *arg)
{
    std::string name;
    // Compares only the name part, up to "=" or the end. The characters with codes 3 and 24 are
    // dropped first, so a name with them mixed in still matches.
    for (const char *p = arg + 2; *p && *p != '='; p++)
        if (*p != 3 && *p != 24)
            name += *p;
    if (name.compare(0, 3, "no-") == 0)
        name.erase(0, 3);
    return name == "allow_commands";
}

// Walks one copied argument list from left to right. run() sends each argument to file_name() or
// flags(), and value() may advance pos_ to consume the following argument, so both share that
// position. Options are written as they are met, so a later flag overrides an earlier one, and
// whatever was set before an error stays set.
class Decoder {
public:
    Decoder(QUAREL *q, int count, char **args) : q_(q), o_(q->options), args_(args), count_(count) {}

    int run()
    {
        // Slot 0 is skipped, as in a normal argv. pos_ is a member rather than a loop variable
        // because value() moves it: for "-o" "out" the loop's next step lands behind "out".
        for (pos_ = 1; pos_ <= count_; pos_++) {
            char *s = args_[pos_];
            // An empty string counts as a file name here, while a lone "-" goes to flags(), which
            // finds no letters and accepts it.
            if (*s != '-') {
                if (!file_name(s))
                    return 0;
                continue;
            }
            if (!flags(s))
                return 0;
        }
        return 1;
    }

private:
    // Arguments left, the current one included.
    int remaining() const { return count_ - pos_ + 1; }

    bool file_name(char *s)
    {
        if (q_->optionSource == 2) {
            quarelDie(q_, "%s", Str("error: orchestra and score name not allowed in .quarelrc"));
            return false;
        }
        // For the other non-zero sources a bare word is accepted and dropped, without an error and
        // without touching the names.
        if (q_->optionSource != 0)
            return true;
        // The names are tested on the engine, not on this list, so one set before this call
        // already fills its place. With both empty, "a b" makes a the orchestra and b the score.
        if (!q_->orchestraName)
            q_->orchestraName = s;
        else if (!q_->scoreName)
            q_->scoreName = s;
        else {
            quarelMessage(q_, "argc=%d Additional string \"%s\"\n", remaining(), s);
            dieu(q_, "%s", Str("too many arguments"));
            return false;
        }
        return true;
    }

    // The value of a flag: the rest of the argument when not empty, else the
    // next argument, which must exist and not begin with "-".
    char *value(char *rest, const char *missing)
    {
        if (*rest)
            return rest;
        // Only a separate value is barred from beginning with "-": "-t-5" hands over "-5", but
        // "-t" "-5" ends with the missing-value message.
        if (pos_ >= count_ || args_[pos_ + 1][0] == '-') {
            dieu(q_, "%s", Str(missing));
            return nullptr;
        }
        // The returned pointer lies in the engine-memory copy made by copy_arguments. That is why
        // the flags below can store it in the options without duplicating it.
        return args_[++pos_];
    }

    // A numeric flag's value. Returns the position after the digits used,
    // or NULL after an error. A value that is not a number leaves the field
    // alone and ends the argument.
    char *number(char *rest, const char *missing, char flag, int *out, bool *found)
    {
        char *v = value(rest, missing);
        if (!v)
            return nullptr;
        // Scanning may continue inside the next argument: for "-b" "128d" the result points at
        // "d", which flags() then decodes as a flag of its own.
        int used = scan_int(v, out);
        *found = used > 0;
        if (!*found) {
            quarelWarning(q_, Str("-%c: '%s' is not a number, ignored"), flag, v);
            return v + std::strlen(v);
        }
        return v + used;
    }

    bool flags(char *arg)
    {
        // s is the read position for the whole argument, and cases that take a value move it.
        // Setting it to the end of a name stops the loop, while "-b128d" continues at "d" after
        // the number.
        char *s = arg + 1;
        while (char c = *s++) {
            switch (c) {
            // A refused variable is reported and skipped, and decoding goes on with the next
            // argument; the refusal is still counted by report_refused.
            case '+':
                // The whole argument names the variable; nothing after it is a flag.
                if (names_allow_commands(arg) && untrusted_options(q_)) {
                    report_refused(q_, arg, option_source_text(q_).c_str());
                    return true;
                }
                if (parse_option_as_cfgvar(q_, arg) != 0) {
                    quarelLongJmp(q_, 1);
                    return false;
                }
                return true;
            case '-':
                // s is already past the second dash, so the long name arrives without dashes,
                // along with the remaining arguments beginning at this one.
                if (!decode_long(q_, s, remaining(), args_ + pos_)) {
                    quarelLongJmp(q_, 1);
                    return false;
                }
                return true;
            // Only these letters reach set_output_format from here. It also knows "d" and "v", but
            // as single-letter flags those mean displays and debug.
            case '3': case '8': case 'a': case 'c': case 'f': case 'l': case 's': case 'u':
                set_output_format(o_, c);
                break;
            case '@': {
                char *name = value(s, "No indirection file");
                if (!name || !indirection(name))
                    return false;
                s = name + std::strlen(name);
                break;
            }
            case 'A': o_->fileType = 2; break;
            case 'B': {
                int n;
                bool found;
                if (!(s = number(s, "no hardware bufsamps", c, &n, &found)))
                    return false;
                if (found)
                    o_->hardwareBufferSize = n;
                break;
            }
            case 'C': o_->useQlscore = 1; break;
            case 'D': o_->deferGen01 = 1; break;
            case 'F': {
                char *name = value(s, "no midifile name");
                if (!name)
                    return false;
                o_->midiFileName = name;
                // Evaluated for every name, so a later "-F" with an ordinary file withdraws the
                // stdin claim an earlier "-F stdin" made.
                mark_stdin_use(q_, QL_STDIN_MIDI_FILE, !std::strcmp(name, "stdin"));
                o_->midiFileInput = 1;
                s = name + std::strlen(name);
                break;
            }
            case 'G': o_->postscriptGraphs = 1; break;
            // Takes as many digits as follow and otherwise uses 1. The value must be attached: in
            // "-H" "2" the "2" is decoded as a file name.
            case 'H': {
                int n = 1;
                if (std::isdigit(static_cast<unsigned char>(*s)))
                    s += scan_int(s, &n);
                o_->heartbeat = n;
                break;
            }
            // Order matters: this clears soundOutput, but a later "-o" sets it again.
            case 'I':
                q_->initOnly = 1;
                o_->syntaxCheckOnly = 0;
                o_->soundOutput = 0;
                break;
            case 'J': o_->fileType = 10; break;
            case 'K': q_->peakChunks = 0; break;
            case 'L': {
                char *name = value(s, "no Linein score device_name");
                if (!name)
                    return false;
                // Checked before any field is written, so a refused name leaves the device, the
                // stdin mark and lineEvents as they were.
                if (refused_pipe(q_, "-L", name)) {
                    s = name + std::strlen(name);
                    break;
                }
                o_->lineEventsDevice = name;
                mark_stdin_use(q_, QL_STDIN_LINE_EVENTS, !std::strcmp(name, "stdin"));
                o_->lineEvents = 1;
                s = name + std::strlen(name);
                break;
            }
            case 'M': {
                char *name = value(s, "no midi device_name");
                if (!name)
                    return false;
                o_->midiDevice = name;
                mark_stdin_use(q_, QL_STDIN_MIDI_DEVICE, !std::strcmp(name, "stdin"));
                o_->midiDeviceInput = 1;
                s = name + std::strlen(name);
                break;
            }
            case 'N': o_->ringBell = 1; break;
            case 'O':
                // The log file is accepted for compatibility and not used.
                return value(s, "no log file") != nullptr;
            case 'Q': {
                char *name = value(s, "no MIDI output device");
                if (!name)
                    return false;
                o_->midiOutDevice = name;
                s = name + std::strlen(name);
                break;
            }
            case 'R': o_->rewriteHeader = 1; break;
            case 'T': o_->terminateOnMidiEnd = 1; break;
            case 'U': {
                char *name = value(s, "no utility name");
                if (!name)
                    return false;
                // The utility receives the rest of the list, starting with the argument that holds
                // its name: "-Uname" itself when attached, or the separate name, since value() has
                // already advanced pos_. Its result becomes the exit code, and nothing after it is
                // decoded as a flag.
                int r = quarelRunUtility(q_, name, remaining(), args_ + pos_);
                quarelLongJmp(q_, r);
                return false;
            }
            case 'W': o_->fileType = 1; break;
            // Reads a single digit, unlike "-H": "-Z12" sets mode 1 and then fails on "2" as an
            // unknown flag.
            case 'Z': {
                int mode = 1;
                if (std::isdigit(static_cast<unsigned char>(*s)))
                    mode = *s++ - '0';
                q_->ditherMode = mode;
                break;
            }
            case 'b': {
                int n;
                bool found;
                if (!(s = number(s, "no iobufsamps", c, &n, &found)))
                    return false;
                if (found) {
                    // One number sets both the output and the input buffer size; "-B" above sets
                    // the hardware buffer separately.
                    o_->outputBufferSize = n;
                    o_->inputBufferSize = o_->outputBufferSize;
                }
                break;
            }
            case 'd': o_->displays = 0; break;
            case 'g': o_->asciiGraphs = 1; break;
            case 'h': o_->fileType = 4; break;
            case 'i': {
                char *name = value(s, "no infilename");
                if (!name)
                    return false;
                if (!std::strcmp(name, "stdout")) {
                    quarelDie(q_, "%s", Str("input cannot be stdout"));
                    return false;
                }
                if (refused_pipe(q_, "-i", name)) {
                    s = name + std::strlen(name);
                    break;
                }
                o_->inputName = name;
                mark_stdin_use(q_, QL_STDIN_SOUND, !std::strcmp(name, "stdin"));
                o_->soundInput = 1;
                s = name + std::strlen(name);
                break;
            }
            case 'j': {
                int n;
                bool found;
                if (!(s = number(s, "no number of threads", c, &n, &found)))
                    return false;
                // Too many threads is an error rather than being clamped. The limit itself is
                // accepted.
                if (found && n > kMaxPerformanceThreads) {
                    refuse_thread_count(q_, n, true);
                    return false;
                }
                if (found)
                    o_->numThreads = n;
                break;
            }
            case 'k': {
                char *v = value(s, "no control rate");
                if (!v)
                    return false;
                // atof does not report how much it used, so the argument ends here: letters behind
                // the number are ignored instead of being read as flags, and text that is no
                // number gives 0.
                o_->krOverride = static_cast<float>(std::atof(v));
                return true;
            }
            case 'm': {
                int n;
                bool found;
                if (!(s = number(s, "no message level", c, &n, &found)))
                    return false;
                if (found)
                    o_->messageLevel = n;
                break;
            }
            // "-n" and "-o" write the same field, so the later one decides: "-n -o out" produces
            // sound output, "-o out -n" does not.
            case 'n': o_->soundOutput = 0; break;
            case 'o': {
                char *name = value(s, "no outfilename");
                if (!name)
                    return false;
                if (!std::strcmp(name, "stdin")) {
                    dieu(q_, "%s", Str("-o cannot be stdin"));
                    return false;
                }
                if (refused_pipe(q_, "-o", name)) {
                    s = name + std::strlen(name);
                    break;
                }
                o_->outputName = name;
                // Like the stdin marks, this is set or cleared on each "-o", so the last output
                // name accepted determines it.
                mark_stdout_use(q_, QL_STDOUT_SOUND, !std::strcmp(name, "stdout"));
                o_->soundOutput = 1;
                s = name + std::strlen(name);
                break;
            }
            case 'r': {
                char *v = value(s, "no sample rate");
                if (!v)
                    return false;
                o_->srOverride = static_cast<float>(std::atof(v));
                return true;
            }
            case 't': {
                int n;
                bool found;
                if (!(s = number(s, "no tempo value", c, &n, &found)))
                    return false;
                if (!found)
                    break;
                if (n < 0) {
                    dieu(q_, "%s", Str("illegal tempo"));
                    return false;
                }
                // Zero is no tempo but a request to keep the sorted score: "-t0" leaves
                // commandTempo and beatMode alone, while "-t90" sets the tempo to 90 and turns
                // beat mode on.
                if (n == 0)
                    q_->keepSortedScore = 1;
                else {
                    o_->commandTempo = n;
                    o_->beatMode = 1;
                }
                break;
            }
            case 'v': o_->debug = 1; break;
            case 'x': {
                char *v = value(s, "no xfilename");
                if (!v)
                    return false;
                q_->extractFileName = v;
                return true;
            }
            case 'z': {
                int style = 0;
                if (std::isdigit(static_cast<unsigned char>(*s)))
                    style = *s++ - '0';
                // Externals are loaded and modules initialised before the listing, so that opcodes
                // they register can appear in it. The run then ends with code 0; a failed
                // initialisation ends it with 1.
                quarelLoadExternals(q_);
                if (quarelInitModules(q_) != 0) {
                    quarelLongJmp(q_, 1);
                    return false;
                }
                list_opcodes(q_, style);
                quarelLongJmp(q_, 0);
                return false;
            }
            default:
                dieu(q_, Str("unknown flag -%c"), c);
                return false;
            }
        }
        return true;
    }

    // "-@": decodes an option file in the current pass.
    bool indirection(const char *name)
    {
        FILE *fp = nullptr;
        // Opens the file, refuses it if it is already on this engine's stack, then pushes a frame
        // and lets readOptions feed its lines back through argdecode. Those calls see the frame
        // and know they are nested.
        FileHandle *fh = quarelFileOpenWithType(q_, &fp, QL_FILE_STREAM, name, const_cast<char *>("rb"),
                                                nullptr, 8, 0);
        if (!fh || !fp) {
            dieu(q_, Str("Cannot open indirection file %s\n"), name);
            return false;
        }
        struct stat st;
        // Linked to the outer frame but not pushed yet; otherwise the search below would find the
        // file itself and refuse every first use.
        IndirectionFrame frame{q_, 0, 0, name, indirectionStack};
        if (fstat(fileno(fp), &st) == 0) {
            frame.device = st.st_dev;
            frame.inode = st.st_ino;
            for (const IndirectionFrame *f = indirectionStack; f; f = f->outer) {
                if (f->engine == q_ && f->device == st.st_dev && f->inode == st.st_ino) {
                    // The guard does not exist yet at this point, so the file has to be closed by
                    // hand before the error.
                    quarelFileClose(q_, fh);
                    quarelDie(q_, Str("option file %s is already being read (-@ loop)"), name);
                    return false;
                }
            }
        }
        // Closed and popped however decoding of the file ends.
        struct Guard {
            QUAREL *q;
            FileHandle *fh;
            IndirectionFrame *outer;
            ~Guard()
            {
                // Restores the saved pointer before closing, so the stack no longer refers to this
                // call's frame once the function is left.
                indirectionStack = outer;
                quarelFileClose(q, fh);
            }
        } guard{q_, fh, frame.outer};
        indirectionStack = &frame;
        // With inDocument 0 the file is read to its end and the result is 0 by definition, so
        // there is nothing to test.
        readOptions(q_, fp, 0);
        return true;
    }

    QUAREL *q_;
    EngineOptions *o_;
    char **args_;
    int count_;
    int pos_ = 1;
};

}  // namespace

// One wording for the limit wherever it is checked; usage selects dieu, as the "-j" flag does,
// over quarelDie.
void refuse_thread_count(QUAREL *q, int count, bool usage)
{
    const char *format = Str("too many performance threads (%d): at most %d");
    if (usage)
        dieu(q, format, count, kMaxPerformanceThreads);
    else
        quarelDie(q, format, count, kMaxPerformanceThreads);
}

bool untrusted_options(QUAREL *q)
{
    // Both conditions are needed: allowCommands lifts the restriction for every origin, and a
    // trusted origin never has it.
    return q->optionOrigin != QL_OPTIONS_TRUSTED && !q->allowCommands;
}

void report_refused(QUAREL *q, const char *what, const char *source)
{
    // The count is what later fails the run, so it is raised before the message. Without a
    // document state the refusal is still reported but not counted.
    if (UnifiedDocumentState *st = document_state(q))
        st->refusals++;
    quarelErrorMsg(q,
                   Str("%s from %s refused: documents and local option files may not run "
                       "programs, load code or change search paths. Give --allow-commands on the "
                       "command line (hosts: set the configuration variable allow_commands) to "
                       "allow it"),
                   what, source);
}

std::string option_source_text(QUAREL *q)
{
    const char *name = q->optionOriginName ? q->optionOriginName : "";
    // Each piece is formatted into this buffer, and snprintf cuts a very long name to fit; the
    // joined text itself is a string and has no such limit.
    char text[1024];
    if (q->optionOrigin == QL_OPTIONS_DOCUMENT)
        std::snprintf(text, sizeof text, Str("document %s"), name);
    else if (q->optionOrigin == QL_OPTIONS_LOCAL_FILE)
        std::snprintf(text, sizeof text, Str("local option file %s"), name);
    else
        std::snprintf(text, sizeof text, "%s", Str("the command line"));
    std::string source = text;
    // The stack runs from the innermost frame outwards, so stopping at this engine's first match
    // names the file being read now, not the one that included it.
    for (const IndirectionFrame *f = indirectionStack; f; f = f->outer) {
        if (f->engine == q) {
            std::snprintf(text, sizeof text, Str(" (in -@ file %s)"), f->name);
            source += text;
            break;
        }
    }
    return source;
}

bool is_search_path_variable(const char *name)
{
    // The whole name must match, including case, which is why OPCODEDIR64 has its own entry beside
    // OPCODEDIR.
    for (const char *v : {"OPCODEDIR", "OPCODEDIR64", "SFDIR", "SSDIR", "SADIR", "INCDIR",
                          "MFDIR", "SNAPDIR"})
        if (!std::strcmp(name, v))
            return true;
    return false;
}

extern "C" {

int argdecode(QUAREL *q, int count, char **argv)
{
    if (count < 0 || !argv)
        count = 0;
    // Stands in for a missing list: count is then 0, and copy_arguments still reads slot 0.
    char *empty[1] = {const_cast<char *>("")};
    char **args = copy_arguments(q, count, argv ? argv : empty);
    if (!args)
        return 0;
    // Each pass starts without it; a "-@" file is part of the pass that names it.
    bool nested = false;
    // Only frames of this engine count. Without this test, each line of a "-@" file would clear
    // the keepSortedScore that a "-t0" earlier in the same pass had set.
    for (const IndirectionFrame *f = indirectionStack; f; f = f->outer)
        nested = nested || f->engine == q;
    if (!nested)
        q->keepSortedScore = 0;
    return Decoder(q, count, args).run();
}

void set_output_format(EngineOptions *o, char letter)
{
    // Each letter replaces the previous format, so "-sf" ends with 6. An unknown letter changes
    // nothing and reports nothing.
    switch (letter) {
    case 'c': o->sampleFormat = 1; break;
    case 's': o->sampleFormat = 2; break;
    case '3': o->sampleFormat = 3; break;
    case 'l': o->sampleFormat = 4; break;
    case '8': o->sampleFormat = 5; break;
    case 'f':
    case 'e': o->sampleFormat = 6; break;
    case 'd': o->sampleFormat = 7; break;
    case 'u': o->sampleFormat = 16; break;
    case 'a': o->sampleFormat = 17; break;
    case 'v': o->sampleFormat = 96; break;
    default: break;
    }
}

void mark_stdin_use(QUAREL *q, int bit, int on)
{
    // Each user of stdin has its own bit, so clearing one leaves the claims of the others in
    // place.
    if (on)
        q->stdinUse |= bit;
    else
        q->stdinUse &= ~bit;
}

void mark_stdout_use(QUAREL *q, int bit, int on)
{
    // Kept in a separate mask from stdin, so a bit value may be used in both without the two
    // mixing.
    if (on)
        q->stdoutUse |= bit;
    else
        q->stdoutUse &= ~bit;
}

}  // extern "C"
