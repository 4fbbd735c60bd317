// "-+" configuration options, the configuration listing, the usage texts
// and the usage-error reporter.
#include "engine/core/options.h"
#include "engine/core/engine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Two steps are needed because # does not expand its operand. QL_QUOTE expands the argument first
// and QL_QUOTE_ then quotes the result, so the usage text shows the value of the thread limit and
// not the macro's name.
#define QL_QUOTE_(x) #x
#define QL_QUOTE(x) QL_QUOTE_(x)

namespace {

// The entries carry no newline; print_short_usage adds it. With that newline and the NUL, an entry
// has to stay within 254 characters to fit its line buffer.
const char *const kShortUsage[] = {
    "--help\tprint long usage options",
    "-U unam\trun utility program unam",
    "-C\tuse Qlscore processing of scorefile",
    "-j N\tuse N processes (at most " QL_QUOTE(QL_MAX_PERFORMANCE_THREADS) ")",
    "-I\tI-time only orch run",
    "-n\tno sound onto disk",
    "-i fnam\tsound input filename",
    "-o fnam\tsound output filename",
    "-b N\tsample frames (or -kprds) per software sound I/O buffer",
    "-B N\tsamples per hardware sound I/O buffer",
    "-A\tcreate an AIFF format output soundfile",
    "-W\tcreate a WAV format output soundfile",
    "-J\tcreate an IRCAM format output soundfile",
    "-h\tno header on output soundfile",
    "-c\t8-bit signed_char sound samples",
    "-8\t8-bit unsigned_char sound samples",
    "-u\tulaw sound samples",
    "-s\tshort_int sound samples",
    "-l\tlong_int sound samples",
    "-f\tfloat sound samples",
    "-3\t24bit sound samples",
    "-r N\torchestra srate override",
    "-k N\torchestra krate override",
    "-K\tDo not generate PEAK chunks",
    "-v\tverbose orch translation",
    "-m N\ttty message level. Sum of:",
    "\t\t1=note amps, 2=out-of-range msg, 4=warnings",
    "\t\t0/32/64/96=note amp format (raw,dB,colors)",
    "\t\t128=print benchmark information",
    "-d\tsuppress all displays",
    "-g\tsuppress graphics, use ascii displays",
    "-G\tsuppress graphics, use Postscript displays",
    "-x fnam\textract from score.srt using extract file 'fnam'",
    "-t N\tuse uninterpreted beats of the score, initially at tempo N",
    "-t 0\tuse score.srt for sorted score rather than a temporary",
    "-L dnam\tread Line-oriented realtime score events from device 'dnam'",
    "-M dnam\tread MIDI realtime events from device 'dnam'",
    "-F fnam\tread MIDIfile event stream from file 'fnam'",
    "-R\tcontinually rewrite header while writing soundfile (WAV/AIFF)",
    "-H#\tprint heartbeat style 1, 2 or 3 at each soundfile write",
    "-N\tnotify (ring the bell) when score or miditrack is done",
    "-T\tterminate the performance when miditrack is done",
    "-D\tdefer GEN01 soundfile loads until performance time",
    "-Q dnam\tselect MIDI output device",
    "-z\tList opcodes in this version",
    "-Z\tDither output",
};
// A forgotten comma would silently join two neighbouring strings into one entry. The fixed count
// turns that into a compile error, so adding or removing an entry means changing this number too.
static_assert(sizeof kShortUsage / sizeof kShortUsage[0] == 46);

// Printed one entry per line by print_long_usage, which adds the newline. An entry holding a
// single space gives the gap between groups, and an entry starting with tabs or spaces continues
// the one above it.
const char *const kLongUsage[] = {
    "--format={wav,aiff,au,raw,paf,svx,nist,voc,ircam,w64,mat4,mat5",
    "          pvf,xi,htk,sds,avr,wavex,sd2,flac,caf,wve,ogg,mpc2k,rf64}",
    "--format={alaw,ulaw,schar,uchar,float,double,short,long,24bit,vorbis}",
    "\t\t\tSet output file format",
    "--aiff\t\t\tSet AIFF format",
    "--au\t\t\tSet AU format",
    "--wave\t\t\tSet WAV format",
    "--ircam\t\t\tSet IRCAM format",
    "--ogg\t\t\tSet OGG/VORBIS format",
    "--noheader\t\tRaw format",
    "--nopeaks\t\tDo not write peak information",
    " ",
    "--nodisplays\t\tSuppress all displays",
    "--asciidisplay\t\tSuppress graphics, use ascii displays",
    "--postscriptdisplay\tSuppress graphics, use Postscript displays",
    " ",
    "--defer-gen1\t\tDefer GEN01 soundfile loads until performance time",
    "--iobufsamps=N\t\tSample frames (or -kprds) per software sound I/O buffer",
    "--hardwarebufsamps=N\tSamples per hardware sound I/O buffer",
    "--qlscore\t\tUse Qlscore processing of scorefile",
    "--orc\t\t\tUse orchfile without scorefile",
    " ",
    "--midifile=FNAME\tRead MIDIfile event stream from file",
    "--midioutfile=FNAME\tWrite MIDI output to file FNAME",
    "--midi-device=FNAME\tRead MIDI realtime events from device",
    "--terminate-on-midi\tTerminate the performance when miditrack is done",
    " ",
    "--heartbeat=N\t\tPrint a heartbeat style 1, 2 or 3 at each soundfile write",
    "--notify\t\tNotify (ring the bell) when score or miditrack is done",
    "--rewrite\t\tContinually rewrite header while writing soundfile (WAV/AIFF)",
    " ",
    "--input=FNAME\t\tSound input filename",
    "--output=FNAME\t\tSound output filename",
    "--logfile=FNAME\t\tLog output to file",
    " ",
    "--nosound\t\tNo sound onto disk or device",
    "--tempo=N\t\tUse uninterpreted beats of the score, initially at tempo N",
    "--i-only\t\tI-time only orch run",
    "--syntax-check-only\tStop after checking orchestra and score syntax",
    "--control-rate=N\tOrchestra krate override",
    "--sample-rate=N\t\tOrchestra srate override",
    "--score-in=FNAME\tRead Line-oriented realtime score events from device",
    "--messagelevel=N\ttty message level, sum of:",
    "--messageolevel=O\ttty message level in octal, of:",
    "\t\t\t\t1=note amps, 2=out-of-range msg, 4=warnings,",
    "\t\t\t\t0/32/64/96=note amp format (raw,dB,colors),",
    "\t\t\t\t128=print benchmark information",
    " ",
    "--m-amps=[01]\tmessages on note amps",
    "--m-range=[01]\tMessages on range errors",
    "--m-warnings=[01]\tMesage on warnings",
    "--m-raw=[01]\tRaw amp messages",
    "--m-dB=[01]\tAmp messages in dB",
    "--m-colours=[01]\tColour amp messages",
    "--m-benchmarks=[01]\tPrint benchmark information",
    "--qld-line-nums=[01]\tControls how error line numbers are printed:",
    "\t\t\t1=use QLD line #s (default), 0=use ORC/SCO-relative line #s",
    "--extract-score=FNAME\tExtract from score.srt using extract file",
    "--keep-sorted-score",
    "--expression-opt\tOptimise use of temporary variables in expressions",
    "--env:NAME=VALUE\tSet environment variable NAME to VALUE",
    "--env:NAME+=VALUE\tAppend VALUE to environment variable NAME",
    "--strsetN=VALUE\t\tSet strset table at index N to VALUE",
    "--utility=NAME\t\tRun utility program",
    "--verbose\t\tVerbose orch translation",
    "--list-opcodes\t\tList opcodes in this version",
    "--list-opcodesN\t\tList opcodes in style N in this version",
    "--dither\t\tDither output",
    "--dither-triangular\t\tDither output with triangular distribution",
    "--dither-uniform\t\tDither output with rectanular distribution",
    "--sched\t\t\tSet real-time scheduling priority and lock memory",
    "--sched=N\t\tSet priority to N and lock memory",
    "--num-threads=N\tUse N performance threads (at most " QL_QUOTE(QL_MAX_PERFORMANCE_THREADS) ")",
    "--opcode-lib=NAMES\tDynamic libraries to load",
    "--opcode-omit=NAMES\tDynamic libraries not to load",
    "--allow-commands\tLet QLD files and a local .quarelrc run programs",
    "\t\t\t(pipes, score generators) and load libraries",
    "--omacro:XXX=YYY\tSet orchestra macro XXX to value YYY",
    "--smacro:XXX=YYY\tSet score macro XXX to value YYY",
    "--midi-key=N\t\tRoute MIDI note on message",
    "\t\t\tkey number to pfield N as MIDI value [0-127]",
    "--midi-key-cps=N\tRoute MIDI note on message",
    "\t\t\tkey number to pfield N as cycles per second",
    "--midi-key-oct=N\tRoute MIDI note on message",
    "\t\t\tkey number to pfield N as linear octave",
    "--midi-key-pch=N\tRoute MIDI note on message",
    "\t\t\tkey number to pfield N as oct.pch",
    "--midi-velocity=N\tRoute MIDI note on message",
    "\t\t\tvelocity number to pfield N as MIDI value [0-127]",
    "--midi-velocity-amp=N\tRoute MIDI note on message",
    "\t\t\tvelocity number to pfield N as amplitude",
    "--no-default-paths\tTurn off relative paths from QLD/ORC/SCO",
    "--new-parser\t\tUse new Bison-based parser",
    "--old-parser\t\tUse old parser",
    " ",
    "--help\t\t\tLong help",
};
static_assert(sizeof kLongUsage / sizeof kLongUsage[0] == 96);

// Only reports; the caller still has to return its own failure code.
void not_an_option(QUAREL *q, const char *text)
{
    quarelMessage(q, Str(" *** '%s' is not a valid Quarel command line option.\n"), text);
    quarelMessage(q, "%s", Str(" *** Type 'quarel --help' for the list of available options.\n"));
}

// The option-file reader marks removed quotes and escapes with these bytes.
bool is_mark(char c) { return c == 3 || c == 24; }

// Copy of `s` without the marks (platform allocator), or NULL.
char *without_marks(const char *s)
{
    // Dropping marks can only shorten the text, so the source length plus the NUL is always
    // enough. The caller releases the copy with std::free, not with the engine's allocator.
    char *copy = static_cast<char *>(std::malloc(std::strlen(s) + 1));
    if (!copy)
        return nullptr;
    // Copies forward and skips marks: the bytes 'a', 3, 'b', 24 become "ab".
    char *d = copy;
    for (; *s; s++)
        if (!is_mark(*s))
            *d++ = *s;
    *d = '\0';
    return copy;
}

// The setter takes the value by address, hence the local of the exact 32-bit type. Any error code
// from it is folded into -1, and no message is printed here.
int set_boolean(QUAREL *q, ConfigurationVariable *v, int value)
{
    int32_t b = value;
    return quarelSetConfigurationVariable(q, v->name, &b) == 0 ? 0 : -1;
}

// Handles an option without "=". The full name is tried first, so a variable whose real name
// begins with "no-" is switched on by it; only when that lookup fails does "no-" act as a
// negation. For example, "no-x" sets x to 0 if there is a boolean x and no variable called "no-x".
// Returns 0 on success and -1 otherwise, with a message for a bad name or a wrong type.
int boolean_option(QUAREL *q, const char *name)
{
    if (ConfigurationVariable *v = quarelQueryConfigurationVariable(q, name)) {
        if (v->type == QUAREL_CFG_BOOLEAN)
            return set_boolean(q, v, 1);
        // An exact match of another type ends the search, so the "no-" reading is not tried after
        // it.
        quarelMessage(q, Str(" *** type of option '%s' is not boolean\n"), name);
        return -1;
    }
    // The length test keeps a bare "no-" from being looked up as an empty name; it falls through
    // to the invalid name message.
    if (std::strlen(name) > 3 && !std::strncmp(name, "no-", 3)) {
        ConfigurationVariable *v = quarelQueryConfigurationVariable(q, name + 3);
        if (v && v->type == QUAREL_CFG_BOOLEAN)
            return set_boolean(q, v, 0);
        // The message quotes the name as typed, with its "no-", although the type belongs to the
        // variable without it.
        if (v)
            quarelMessage(q, Str(" *** type of option '%s' is not boolean\n"), name);
        else
            quarelMessage(q, Str(" *** '%s': invalid option name\n"), name);
        return -1;
    }
    quarelMessage(q, Str(" *** '%s': invalid option name\n"), name);
    return -1;
}

void print_usage_header(QUAREL *q)
{
    quarelMessage(q, "%s", Str("Usage:\tquarel [-flags] orchfile scorefile\n"));
    quarelMessage(q, "%s", Str("Legal flags are:\n"));
}

}  // namespace

extern "C" {

// Sets one configuration variable from "-+name", "-+no-name" or "-+name=value". Without "=" the
// text goes to boolean_option; with it, name and value go to the configuration parser as strings.
// Returns 0 when the variable was set and -1 after printing why not, so the caller need not report
// again.
int parse_option_as_cfgvar(QUAREL *q, const char *text)
{
    size_t len = std::strlen(text);
    // Also refuses a bare "-+", which has length 2 and names nothing.
    if (len <= 2 || std::strncmp(text, "-+", 2) != 0) {
        not_an_option(q, text);
        return -1;
    }
    if (!std::strchr(text, '=')) {
        // Marks are removed before the lookup, because a name still holding them would not match
        // the variable's name.
        char *name = without_marks(text + 2);
        if (!name) {
            quarelMessage(q, "%s", Str(" *** memory allocation failure\n"));
            return -1;
        }
        int r = boolean_option(q, name);
        std::free(name);
        return r;
    }
    // Reached only when there is an "=", so length 3 means exactly "-+=", which has neither name
    // nor value.
    if (len <= 3) {
        not_an_option(q, text);
        return -1;
    }
    // One copy holds both halves. It is cut in two at the first "=", so "-+x=a=b" gives the name
    // "x" and the value "a=b", while "-+x=" gives an empty value.
    char *name = without_marks(text + 2);
    if (!name) {
        quarelMessage(q, "%s", Str(" *** memory allocation failure\n"));
        return -1;
    }
    // The "=" lies after "-+", so the copy holds it too.
    char *eq = std::strchr(name, '=');
    *eq = '\0';
    const char *value = eq + 1;
    int result = 0;
    int code = quarelParseConfigurationVariable(q, name, value);
    if (code != 0) {
        // The message has to come before the free below, since name and value both point into the
        // copy.
        quarelMessage(q, Str(" *** error setting option '%s' to '%s': %s\n"), name, value,
                      quarelCfgErrorCodeToString(code));
        result = -1;
    }
    std::free(name);
    return result;
}

// Prints each variable as "-+name=<type>", followed by its limits where they narrow the type, then
// a description line if it has one. The list is an array of pointers ended by a null, and once
// obtained it is released on every path, including the empty one.
void dump_cfg_variables(QUAREL *q)
{
    ConfigurationVariable **list = quarelListConfigurationVariables(q);
    if (!list)
        return;
    // An empty list prints nothing at all, not even the leading blank line, but the array itself
    // still has to be deleted.
    if (!list[0]) {
        quarelDeleteCfgVarList(list);
        return;
    }
    quarelMessage(q, "\n");
    for (ConfigurationVariable **p = list; *p; p++) {
        const ConfigurationVariable *v = *p;
        quarelMessage(q, "-+%s=", v->name);
        switch (v->type) {
        case QUAREL_CFG_INTEGER:
            quarelMessage(q, "%s", Str("<integer>"));
            // The two lowest 32-bit values, -2147483648 and -2147483647, both count as no lower
            // limit, so the minimum is shown only from -2147483646 upwards. On the upper side only
            // 2147483647 means no limit.
            if (v->limits.i.minimum >= -2147483646)
                quarelMessage(q, ", %s%d", Str("min: "), static_cast<int>(v->limits.i.minimum));
            if (v->limits.i.maximum != 2147483647)
                quarelMessage(q, ", %s%d", Str("max: "), static_cast<int>(v->limits.i.maximum));
            if (v->flags & cfgPowerOfTwo)
                quarelMessage(q, ", %s", Str("must be power of two"));
            break;
        case QUAREL_CFG_BOOLEAN:
            quarelMessage(q, "%s", Str("<boolean>"));
            break;
        case QUAREL_CFG_FLOAT:
        case QUAREL_CFG_MYFLT:
            quarelMessage(q, "%s", Str("<float>"));
            // Bounds at or beyond 1.0e24 in size stand for no limit. The comparison is strict, so
            // a minimum of exactly -1.0e24 is left out while -100 is printed. Both types of this
            // case keep their bounds in limits.f.
            if (v->limits.f.minimum > -1.0e24f)
                quarelMessage(q, ", %s%g", Str("min: "), static_cast<double>(v->limits.f.minimum));
            if (v->limits.f.maximum < 1.0e24f)
                quarelMessage(q, ", %s%g", Str("max: "), static_cast<double>(v->limits.f.maximum));
            break;
        // Shown to the user as "<float>" like the case above, but kept apart because its bounds
        // are read from limits.d.
        case QUAREL_CFG_DOUBLE:
            quarelMessage(q, "%s", Str("<float>"));
            if (v->limits.d.minimum > -1.0e24)
                quarelMessage(q, ", %s%g", Str("min: "), v->limits.d.minimum);
            if (v->limits.d.maximum < 1.0e24)
                quarelMessage(q, ", %s%g", Str("max: "), v->limits.d.maximum);
            break;
        case QUAREL_CFG_STRING:
            // Shows one less than the stored length, so a maxLength of 256 is listed as 255
            // characters.
            quarelMessage(q, Str("<string> (max. length = %d characters)"),
                          static_cast<int>(v->limits.s.maxLength - 1));
            break;
        default:
            quarelMessage(q, "%s", Str("<unknown>"));
            break;
        }
        quarelMessage(q, "\n");
        // The long description wins and the short one is only a fallback; with neither, the
        // variable gets no second line.
        if (v->longDescription)
            quarelMessage(q, "\t%s\n", Str(v->longDescription));
        else if (v->shortDescription)
            quarelMessage(q, "\t%s\n", Str(v->shortDescription));
    }
    // Comes last because the loop reads the variables through this list.
    quarelDeleteCfgVarList(list);
}

void print_short_usage(QUAREL *q)
{
    char line[256];
    for (const char *text : kShortUsage) {
        // The newline is joined on before the text goes through Str, so the string looked up is
        // the entry with its newline. The long usage passes its entries without one, and a
        // translation has to match the form used by each table.
        std::snprintf(line, sizeof line, "%s\n", text);
        quarelMessage(q, "%s", Str(line));
    }
    // The two buffer sizes are fixed numbers here, but the message level is read from the engine's
    // options at the time of printing. An earlier option that changed the level therefore changes
    // this line.
    quarelMessage(q, Str("flag defaults: quarel -s -otest -b%d -B%d -m%d\n"), 256, 1024,
                  q->options->messageLevel);
}

// Prints the header, the long options, the live list of configuration variables and then the short
// flags, which makes the "-+" names appear between the two tables. It finishes by leaving through
// quarelLongJmp with code 0, so a request for help ends as a success and code placed after a call
// should not count on running.
void print_long_usage(QUAREL *q)
{
    print_usage_header(q);
    quarelMessage(q, "%s", Str("Long format:\n\n"));
    // The text is an argument and not the format, so a percent sign in an entry would be printed
    // as it stands.
    for (const char *text : kLongUsage)
        quarelMessage(q, "%s\n", Str(text));
    dump_cfg_variables(q);
    quarelMessage(q, "%s", Str("\nShort form:\n"));
    print_short_usage(q);
    quarelLongJmp(q, 0);
}

// Reports a command line error and gives up. The short usage is printed first, which leaves the
// actual error as the last thing on the screen. The format and its arguments follow printf rules,
// and the prefix is handed over separately. Unlike print_long_usage, it leaves with code 1.
void dieu(QUAREL *q, const char *format, ...)
{
    print_usage_header(q);
    print_short_usage(q);
    va_list args;
    va_start(args, format);
    quarelErrMsgV(q, Str("Quarel Command ERROR:\t"), format, args);
    // Has to be done before the jump below, because control is not expected to come back here to
    // end the argument list.
    va_end(args);
    quarelLongJmp(q, 1);
}

}  // extern "C"
