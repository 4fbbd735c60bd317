// Command-line options: the flag decoder, long options, "-+" configuration
// options and the usage texts.
#pragma once

#include "quarel.h"

#include <string>

// One "--omacro:" or "--smacro:" option (engine allocator). New nodes go to
// the front of the list, so the newest option comes first.
struct OptionMacro {
    char *text;          // the whole option text, e.g. "omacro:NAME=VALUE"
    OptionMacro *next;
};

// The most performance threads a run may ask for (-j, --num-threads=, or
// the options record set by a host). Each is a thread of the system: a
// mistyped count would take every process id of the machine before the
// first period. A macro, so that the usage texts can spell it.
#define QL_MAX_PERFORMANCE_THREADS 256
inline constexpr int kMaxPerformanceThreads = QL_MAX_PERFORMANCE_THREADS;

// Reports a performance-thread count above the bound, naming the bound, and
// ends the API call with -1: as a usage error while options are decoded
// (`usage`), as a fatal error otherwise. Returns only when no API entry is
// active.
void refuse_thread_count(QUAREL *engine, int count, bool usage);

// Bits of QUAREL::stdinUse and QUAREL::stdoutUse.
enum {
    QL_STDIN_SOUND = 1,
    QL_STDIN_LINE_EVENTS = 2,
    QL_STDIN_MIDI_FILE = 4,
    QL_STDIN_MIDI_DEVICE = 8,
    QL_STDOUT_SOUND = 1
};

// QUAREL::optionOrigin: where the options being decoded come from. Options
// from a document or from .quarelrc in the current directory may come from
// someone else, so they may not run programs or load code unless the run
// allows it (--allow-commands, or the configuration variable allow_commands).
enum { QL_OPTIONS_TRUSTED = 0, QL_OPTIONS_DOCUMENT = 1, QL_OPTIONS_LOCAL_FILE = 2 };

// Sets the origin for the life of the scope and puts the old one back.
class OptionOriginScope {
public:
    OptionOriginScope(QUAREL *engine, int origin, const char *name)
        : q_(engine), origin_(engine->optionOrigin), name_(engine->optionOriginName)
    {
        engine->optionOrigin = origin;
        engine->optionOriginName = name;
    }
    ~OptionOriginScope()
    {
        q_->optionOrigin = origin_;
        q_->optionOriginName = name_;
    }
    OptionOriginScope(const OptionOriginScope &) = delete;
    OptionOriginScope &operator=(const OptionOriginScope &) = delete;

private:
    QUAREL *q_;
    int origin_;
    const char *name_;
};

// True when the options now decoded may not run programs or load code.
bool untrusted_options(QUAREL *engine);

// Reports that `what` (an option as written, or a program) from `source`
// was refused, and how to allow it. Not fatal.
void report_refused(QUAREL *engine, const char *what, const char *source);

// The source of the options now decoded, as report_refused names it
// ("document x.qld", "local option file .quarelrc", with the "-@" file
// being read when there is one).
std::string option_source_text(QUAREL *engine);

// True for the environment variables that say where plug-ins, sound files,
// analysis files and included files are read from.
bool is_search_path_variable(const char *name);

extern "C" {

// Decodes argv[1..count] (argv[0] is the program name and only copied).
// Names that options keep point into one engine-allocated copy of the
// arguments. Returns 1; every error leaves through the engine's jump target
// (0 is returned only when no API entry is active to catch it).
int argdecode(QUAREL *engine, int count, char **argv);

// Sets sampleFormat from a sample-format letter; other letters change nothing.
void set_output_format(EngineOptions *options, char letter);

// Sets (on != 0) or clears `bit` of stdinUse / stdoutUse.
void mark_stdin_use(QUAREL *engine, int bit, int on);
void mark_stdout_use(QUAREL *engine, int bit, int on);

// Decodes one long option (the text after "--"). 1 when taken, 0 when
// rejected after an error message. `count` and `argv` (remaining count and
// current position) are passed on only to a utility.
int decode_long(QUAREL *engine, char *text, int count, char **argv);

// Sets a configuration variable from a whole "-+name[=value]" argument.
// 0 on success, -1 after printing an error.
int parse_option_as_cfgvar(QUAREL *engine, const char *text);

// Prints the listing of all configuration variables.
void dump_cfg_variables(QUAREL *engine);

// Prints the short usage text and the "flag defaults" line.
void print_short_usage(QUAREL *engine);

// Prints the whole help, then ends the API call with code 0 (returns 256).
void print_long_usage(QUAREL *engine);

// Reports a usage error: usage header, short usage, then the message as an
// error; ends the API call with -1. Callers pass a localised format. Returns
// only when no API entry is active.
void dieu(QUAREL *engine, const char *format, ...) QL_PRINTF(2, 3);

}  // extern "C"
