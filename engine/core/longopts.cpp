// Long options: the arguments that begin with "--".
#include "engine/core/options.h"
#include "engine/core/engine.h"
#include "engine/core/environment.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"
#include "engine/core/subsystems.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Everything a handler may need for one option. text and value point into the caller's argument
// and are not copies, so a handler that stores one of them relies on the argument staying in
// memory.
struct Call {
    QUAREL *q;
    EngineOptions *o;
    char *text;   // the whole option, after "--"
    char *value;  // after the name of a prefix option; empty for exact ones
    int count;
    char **argv;
};

// 1 taken, 0 rejected after a message.
using Handler = int (*)(Call &);

// One row of the option table. With prefix set, name has only to match the start of the argument
// and the rest becomes the value; otherwise the whole argument must match.
struct LongOption {
    const char *name;
    bool prefix;
    const char *missing;  // usage error when the value is empty
    Handler run;
};

// Reads a number and limits it to the range of int instead of letting it wrap: 99999999999 gives
// INT_MAX. Text without a leading number gives 0, and anything after the number is ignored, so
// 12abc gives 12.
int decimal(const char *s)
{
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// A "m-" option: sets or clears `bits` of the message level. A value that is
// not a number leaves the level alone.
int message_bits(Call &c, int bits)
{
    char *end;
    long v = std::strtol(c.value, &end, 10);
    // strtol leaves end at the start when it found no digits, which tells a missing number from a
    // real 0.
    if (end == c.value)
        return 1;
    // Any number but 0 sets the bits. From the default level 135, m-raw=1 gives 135 + 32 = 167 and
    // m-amps=0 gives 134. The colours options pass 96, that is 32 + 64, and so switch the m-raw
    // and m-dB bits together.
    if (v)
        c.o->messageLevel |= bits;
    else
        c.o->messageLevel &= ~bits;
    return 1;
}

// The single-word options such as aiff, au and ogg store these same codes directly, so a changed
// code must be changed in kOptions as well.
const struct {
    const char *name;
    int code;
} kFileTypes[] = {
    {"wav", 1},    {"aiff", 2},   {"au", 3},     {"raw", 4},    {"paf", 5},
    {"svx", 6},    {"nist", 7},   {"voc", 8},    {"ircam", 10}, {"w64", 11},
    {"mat4", 12},  {"mat5", 13},  {"pvf", 14},   {"xi", 15},    {"htk", 16},
    {"sds", 17},   {"avr", 18},   {"wavex", 19}, {"sd2", 22},   {"flac", 23},
    {"caf", 24},   {"wve", 25},   {"ogg", 32},   {"mpc2k", 33}, {"rf64", 34},
};

// The letters are what set_output_format takes as its second argument.
const struct {
    const char *name;
    char letter;
} kSampleFormats[] = {
    {"alaw", 'a'}, {"schar", 'c'}, {"uchar", '8'}, {"float", 'f'}, {"double", 'd'},
    {"long", 'l'}, {"short", 's'}, {"ulaw", 'u'},  {"24bit", '3'}, {"vorbis", 'v'},
};

// Takes one or more names separated by colons, in any order. For wav:24bit the first pass stores
// file type 1 and the second passes the letter 3 to set_output_format. When two names of the same
// kind are given, the later one wins.
int output_format(Call &c)
{
    char *name = c.value;
    for (;;) {
        char *colon = std::strchr(name, ':');
        // Cuts the argument in place so that each name ends with a terminator. The text must
        // therefore be writable, and it is left cut at the colons.
        if (colon)
            *colon = '\0';
        bool known = false;
        for (const auto &t : kFileTypes)
            if (!std::strcmp(name, t.name)) {
                c.o->fileType = t.code;
                known = true;
                break;
            }
        // Sample formats are searched only when no file type matched, so a name present in both
        // tables would count as a file type.
        if (!known)
            for (const auto &f : kSampleFormats)
                if (!std::strcmp(name, f.name)) {
                    set_output_format(c.o, f.letter);
                    known = true;
                    break;
                }
        if (!known) {
            // Names before the unknown one have already taken effect. An empty name also ends
            // here, so both an empty value and a trailing colon are rejected.
            quarelErrorMsg(c.q, Str("unknown output format: '%s'"), name);
            return 0;
        }
        if (!colon)
            return 1;
        name = colon + 1;
    }
}

// Puts a macro at the front of the list, so the list runs from the newest to the oldest. Returns 0
// when there is no memory.
int add_macro(Call &c, OptionMacro **list)
{
    auto *m = static_cast<OptionMacro *>(mmalloc(c.q, sizeof(OptionMacro)));
    if (!m)
        return 0;
    // Keeps the whole option, including its omacro: or smacro: start, rather than the value alone.
    // The text is not copied, so the argument must outlive the list.
    m->text = c.text;
    m->next = *list;
    *list = m;
    return 1;
}

// Collects the libraries of repeated options in one string with commas between them. Unlike the
// macros, the names are copied, so the argument need not last.
int add_library(Call &c)
{
    size_t add = std::strlen(c.value);
    char *old = c.q->commandLineLibraries;
    if (!old) {
        char *copy = static_cast<char *>(mmalloc(c.q, add + 1));
        if (!copy)
            return 0;
        std::memcpy(copy, c.value, add + 1);
        c.q->commandLineLibraries = copy;
        return 1;
    }
    size_t have = std::strlen(old);
    // Room for the old text, a comma, the new text and a terminator: a followed by b needs 1 + 1 +
    // 1 + 1 = 4 bytes. If the block cannot grow, the stored list is left as it was.
    char *grown = static_cast<char *>(mrealloc(c.q, old, have + 1 + add + 1));
    if (!grown)
        return 0;
    // The comma replaces the old terminator; the copy on the next line brings its own.
    grown[have] = ',';
    std::memcpy(grown + have + 1, c.value, add + 1);
    c.q->commandLineLibraries = grown;
    return 1;
}

// The option name has no equals sign, so the style digit follows it directly: list-opcodes3 gives
// style 3. No digit gives style 0, and only the first character counts.
int list_opcodes_and_stop(Call &c)
{
    int style = std::isdigit(static_cast<unsigned char>(c.value[0])) ? c.value[0] - '0' : 0;
    // Externals are loaded and modules initialised before listing, since an option is read before
    // these steps would otherwise have run.
    quarelLoadExternals(c.q);
    if (quarelInitModules(c.q) != 0) {
        quarelLongJmp(c.q, 1);
        return 0;
    }
    list_opcodes(c.q, style);
    quarelLongJmp(c.q, 0);
    return 0;
}

// The value names the utility, and count and argv are handed on unchanged. Its result goes to
// quarelLongJmp, which ends the API call with it.
int run_utility(Call &c)
{
    int r = quarelRunUtility(c.q, c.value, c.count, c.argv);
    quarelLongJmp(c.q, r);
    return 0;
}

bool is(const char *a, const char *b) { return !std::strcmp(a, b); }

// Options that run a program or load code, from a source that may not: the
// refusal is reported and the option is taken without effect.
bool refused(Call &c)
{
    // True means the caller must skip the option but still return 1, so that the remaining
    // arguments are read as usual. The message is already printed by then, so a caller must test
    // its own condition first, as the two helpers below do.
    if (!untrusted_options(c.q))
        return false;
    std::string what = std::string("--") + c.text;
    report_refused(c.q, what.c_str(), option_source_text(c.q).c_str());
    return true;
}

// The leading bar is tested first, because refused prints a message whenever it refuses. Plain
// file names never reach it.
bool refused_pipe(Call &c) { return c.value[0] == '|' && refused(c); }

// "--env:NAME=..." or "--env:NAME+=..." for a variable that says where
// plug-ins or input files are read from.
bool refused_env(Call &c)
{
    // Without an equals sign there is no name to check, and the text goes on to quarelParseEnv.
    const char *eq = std::strchr(c.value, '=');
    if (!eq)
        return false;
    std::string name(c.value, static_cast<size_t>(eq - c.value));
    // Drops the plus sign of the appending form, so NAME+=dir is checked under NAME just like
    // NAME=dir.
    if (!name.empty() && name.back() == '+')
        name.pop_back();
    return is_search_path_variable(name.c_str()) && refused(c);
}

// Makes a handler that runs the given statements and returns 1. It takes variable arguments so
// that a comma in the statements does not split them, and it captures nothing, as a Handler is a
// plain function pointer.
#define FLAG(...) [](Call &c) -> int { __VA_ARGS__; return 1; }

// Searched from top to bottom, and the first match is used. The equals sign in names such as
// midi-key= keeps them apart from midi-key-cps=. A prefix without such a mark, like strset, takes
// every argument that begins with it, so a longer name sharing that start would have to stand
// above it.
const LongOption kOptions[] = {
    // output format, file and buffers
    {"format=", true, nullptr, output_format},
    {"aiff", false, nullptr, FLAG(c.o->fileType = 2)},
    {"au", false, nullptr, FLAG(c.o->fileType = 3)},
    {"wave", false, nullptr, FLAG(c.o->fileType = 1)},
    {"ircam", false, nullptr, FLAG(c.o->fileType = 10)},
    {"ogg", false, nullptr, FLAG(c.o->fileType = 32; c.o->sampleFormat = 96)},
    {"noheader", false, nullptr, FLAG(c.o->fileType = 4)},
    {"nopeaks", false, nullptr, FLAG(c.q->peakChunks = 0)},
    {"rewrite", false, nullptr, FLAG(c.o->rewriteHeader = 1)},
    {"heartbeat=", true, nullptr, FLAG(c.o->heartbeat = c.value[0] ? decimal(c.value) : 1)},
    {"dither", false, nullptr, FLAG(c.q->ditherMode = 1)},
    {"dither-triangular", false, nullptr, FLAG(c.q->ditherMode = 1)},
    {"dither-uniform", false, nullptr, FLAG(c.q->ditherMode = 2)},
    {"iobufsamps=", true, "no iobufsamps",
     FLAG(c.o->outputBufferSize = decimal(c.value); c.o->inputBufferSize = c.o->outputBufferSize)},
    {"hardwarebufsamps=", true, "no hardware bufsamps",
     FLAG(c.o->hardwareBufferSize = decimal(c.value))},
    {"input=", true, "no infilename",
     [](Call &c) -> int {
         if (is(c.value, "stdout")) {
             quarelDie(c.q, "%s", Str("input cannot be stdout"));
             return 0;
         }
         // A refused pipe leaves the input name and the soundInput flag as they were.
         if (refused_pipe(c))
             return 1;
         c.o->inputName = c.value;
         // Called for every name, with false for anything but stdin, so the record follows the
         // latest input option.
         mark_stdin_use(c.q, QL_STDIN_SOUND, is(c.value, "stdin"));
         c.o->soundInput = 1;
         return 1;
     }},
    {"output=", true, "no outfilename",
     [](Call &c) -> int {
         if (is(c.value, "stdin")) {
             dieu(c.q, "%s", Str("-o cannot be stdin"));
             return 0;
         }
         if (refused_pipe(c))
             return 1;
         c.o->outputName = c.value;
         mark_stdout_use(c.q, QL_STDOUT_SOUND, is(c.value, "stdout"));
         // Turns sound output back on when nosound was given earlier; of the two options, the one
         // read last decides.
         c.o->soundOutput = 1;
         return 1;
     }},
    {"nosound", false, nullptr, FLAG(c.o->soundOutput = 0)},
    {"i-only", false, nullptr,
     FLAG(c.q->initOnly = 1; c.o->syntaxCheckOnly = 0; c.o->soundOutput = 0)},
    // accepted for compatibility; the log file is not used
    {"logfile=", true, "no log file", FLAG((void)c)},

    // displays and messages
    {"nodisplays", false, nullptr, FLAG(c.o->displays = 0)},
    {"displays", false, nullptr, FLAG(c.o->displays = 1)},
    {"asciidisplay", false, nullptr, FLAG(c.o->asciiGraphs = 1)},
    {"postscriptdisplay", false, nullptr, FLAG(c.o->postscriptGraphs = 1)},
    {"messagelevel=", true, "no message level", FLAG(c.o->messageLevel = decimal(c.value))},
    {"messageolevel=", true, "no message level",
     [](Call &c) -> int {
         char *end;
         // The level is read in octal here: 207 means 2 * 64 + 7 = 135. A value that is not a
         // number or does not fit an int leaves the level alone, whereas messagelevel= stores 0 or
         // the nearest limit.
         long v = std::strtol(c.value, &end, 8);
         if (end != c.value && v >= INT_MIN && v <= INT_MAX)
             c.o->messageLevel = static_cast<int>(v);
         return 1;
     }},
    {"m-amps=", true, "no message amps", [](Call &c) { return message_bits(c, 1); }},
    {"m-range=", true, "no message range", [](Call &c) { return message_bits(c, 2); }},
    {"m-warnings=", true, "no message warnings", [](Call &c) { return message_bits(c, 4); }},
    {"m-raw=", true, "no message raw", [](Call &c) { return message_bits(c, 32); }},
    {"m-dB=", true, "no message dB", [](Call &c) { return message_bits(c, 64); }},
    {"m-colours=", true, "no message colours", [](Call &c) { return message_bits(c, 96); }},
    {"m-colors=", true, "no message colours", [](Call &c) { return message_bits(c, 96); }},
    {"m-benchmarks=", true, "no benchmark level", [](Call &c) { return message_bits(c, 128); }},
    {"verbose", false, nullptr, FLAG(c.o->debug = 1)},
    {"qld-line-nums=", true, "no value for --qld-line-nums",
     FLAG(c.o->documentLineNumbers = decimal(c.value) != 0)},

    // rates, orchestra and score
    {"sample-rate=", true, nullptr,
     FLAG(c.o->srOverride = static_cast<float>(std::atof(c.value)))},
    {"control-rate=", true, "no control rate",
     FLAG(c.o->krOverride = static_cast<float>(std::atof(c.value)))},
    {"tempo=", true, nullptr, FLAG(c.o->commandTempo = decimal(c.value); c.o->beatMode = 1)},
    {"orc", false, nullptr, FLAG(c.q->orchestraOnly = 1)},
    {"qlscore", false, nullptr, FLAG(c.o->useQlscore = 1)},
    {"extract-score=", true, "no xfilename", FLAG(c.q->extractFileName = c.value)},
    {"keep-sorted-score", false, nullptr, FLAG(c.q->keepSortedScore = 1)},
    {"syntax-check-only", false, nullptr, FLAG(c.o->syntaxCheckOnly = 1)},
    {"defer-gen1", false, nullptr, FLAG(c.o->deferGen01 = 1)},
    {"omacro:", true, nullptr, [](Call &c) { return add_macro(c, &c.q->orchestraMacros); }},
    {"smacro:", true, nullptr, [](Call &c) { return add_macro(c, &c.q->scoreMacros); }},
    {"strset", true, nullptr, FLAG(strset_option(c.q, c.value))},

    // MIDI and real-time input
    {"midifile=", true, "no midifile name",
     FLAG(c.o->midiFileName = c.value;
          mark_stdin_use(c.q, QL_STDIN_MIDI_FILE, is(c.value, "stdin"));
          c.o->midiFileInput = 1)},
    {"midioutfile=", true, "no midi output file name", FLAG(c.o->midiOutFileName = c.value)},
    {"midi-device=", true, "no midi device_name",
     FLAG(c.o->midiDevice = c.value;
          mark_stdin_use(c.q, QL_STDIN_MIDI_DEVICE, is(c.value, "stdin"));
          c.o->midiDeviceInput = 1)},
    {"score-in=", true, "no Linein score device_name",
     [](Call &c) -> int {
         // As with input= and output=, a refused pipe leaves the device and its flag unchanged and
         // the option counts as taken.
         if (refused_pipe(c))
             return 1;
         c.o->lineEventsDevice = c.value;
         mark_stdin_use(c.q, QL_STDIN_LINE_EVENTS, is(c.value, "stdin"));
         c.o->lineEvents = 1;
         return 1;
     }},
    {"terminate-on-midi", false, nullptr, FLAG(c.o->terminateOnMidiEnd = 1)},
    {"notify", false, nullptr, FLAG(c.o->ringBell = 1)},
    {"midi-key=", true, nullptr, FLAG(c.o->midiKey = decimal(c.value))},
    {"midi-key-cps=", true, nullptr, FLAG(c.o->midiKeyCps = decimal(c.value))},
    {"midi-key-oct=", true, nullptr, FLAG(c.o->midiKeyOct = decimal(c.value))},
    {"midi-key-pch=", true, nullptr, FLAG(c.o->midiKeyPch = decimal(c.value))},
    {"midi-velocity=", true, nullptr, FLAG(c.o->midiVelocity = decimal(c.value))},
    {"midi-velocity-amp=", true, nullptr, FLAG(c.o->midiVelocityAmp = decimal(c.value))},

    // compiler, environment, libraries and threads
    {"new-parser", false, nullptr, FLAG(c.o->newParser = 1)},
    {"old-parser", false, nullptr, FLAG(c.o->newParser = 0)},
    {"expression-opt", false, nullptr, FLAG(c.o->expressionOpt = 1)},
    {"no-expression-opt", false, nullptr, FLAG(c.o->expressionOpt = 0)},
    {"default-paths", false, nullptr, FLAG(c.o->noDefaultPaths = 0)},
    {"no-default-paths", false, nullptr, FLAG(c.o->noDefaultPaths = 1)},
    {"env:", true, nullptr,
     [](Call &c) { return refused_env(c) || quarelParseEnv(c.q, c.value) == 0 ? 1 : 0; }},
    {"opcode-lib=", true, nullptr, [](Call &c) { return refused(c) ? 1 : add_library(c); }},
    {"allow-commands", false, nullptr,
     [](Call &c) {
         // This option passes the same check as the ones it permits, so a source that is refused
         // cannot grant itself the permission.
         if (!refused(c))
             c.q->allowCommands = 1;
         return 1;
     }},
    {"num-threads=", true, nullptr,
     [](Call &c) -> int {
         int n = decimal(c.value);
         // A number too large for int arrives from decimal as INT_MAX and is refused here instead
         // of wrapping to a small count. The maximum itself is accepted.
         if (n > kMaxPerformanceThreads) {
             refuse_thread_count(c.q, n, true);
             return 0;
         }
         c.o->numThreads = n;
         return 1;
     }},
    {"weight-info=", true, "no weight-info", FLAG(c.q->weightInfoFile = c.value)},
    {"weight-dump=", true, "no weight-dump", FLAG(c.q->weightDumpFile = c.value)},
    {"weights=", true, "no weights", FLAG(c.q->weightsFile = c.value)},
    {"compute-weights", false, nullptr, FLAG(c.o->calculateWeights = 1)},

    // actions: these end the API call
    {"help", false, nullptr, [](Call &c) { print_long_usage(c.q); return 0; }},
    {"list-opcodes", true, nullptr, list_opcodes_and_stop},
    {"utility=", true, "no utility name", run_utility},
};

#undef FLAG

}  // namespace

// Looks up one long option, given without its two dashes, and runs its handler. Returns 1 when it
// was taken and 0 when it was rejected after a message. The text must be writable and must stay in
// memory, because handlers cut it and store pointers into it.
extern "C" int decode_long(QUAREL *q, char *text, int count, char **argv)
{
    if (q->options->debug)
        quarelMessage(q, "decode_long %s\n", text);
    for (const LongOption &opt : kOptions) {
        size_t n = std::strlen(opt.name);
        char *value;
        if (opt.prefix) {
            if (std::strncmp(text, opt.name, n) != 0)
                continue;
            value = text + n;
        } else {
            if (std::strcmp(text, opt.name) != 0)
                continue;
            // For an exact option this is the terminator, so value is an empty string and a
            // handler never sees null.
            value = text + n;
        }
        // Checked here so that handlers with a message can count on a value. Rows without one must
        // cope with an empty value themselves: heartbeat= then gives 1, and tempo= gives 0.
        if (opt.missing && !*value) {
            dieu(q, "%s", Str(opt.missing));
            return 0;
        }
        Call c{q, q->options, text, value, count, argv};
        return opt.run(c);
    }
    // Reached only when no row matched, since a matching row returns from inside the loop.
    quarelErrorMsg(q, Str("unknown long option: '--%s'"), text);
    return 0;
}
