// Command-line options: the flag decoder, long options, "-+" configuration
// options and the usage texts.
#pragma once

#include "quarel.h"

// One "--omacro:" or "--smacro:" option (engine allocator). New nodes go to
// the front of the list, so the newest option comes first.
struct OptionMacro {
    char *text;          // the whole option text, e.g. "omacro:NAME=VALUE"
    OptionMacro *next;
};

// Bits of QUAREL::stdinUse and QUAREL::stdoutUse.
enum {
    QL_STDIN_SOUND = 1,
    QL_STDIN_LINE_EVENTS = 2,
    QL_STDIN_MIDI_FILE = 4,
    QL_STDIN_MIDI_DEVICE = 8,
    QL_STDOUT_SOUND = 1
};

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
