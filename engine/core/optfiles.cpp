// Option files and the unified document.
#include "engine/core/optfiles.h"
#include "engine/core/corfile.h"
#include "engine/core/engine.h"
#include "engine/core/options.h"
#include "engine/core/tmpfiles.h"
#include "engine/score/score.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

// A file or directory made in the private directory of embedded files.
struct EmbeddedPath {
    // Newest first, because remember_path prepends.
    EmbeddedPath *next;
    bool isDirectory;
    // The one declared byte holds the terminating NUL, so remember_path adds just the path length
    // to the struct size.
    char path[1];  // sized to hold the path
};

namespace {

// The NUL is included, so a longer line reaches the section readers in pieces of at most 4095
// characters.
constexpr int kLineSize = 4096;       // every reader's line buffer
// The argv array of readOptions has two slots more: one for the program name and one for the
// closing null.
constexpr int kMaxOptionArgs = 100;   // arguments of one option line
constexpr size_t kMaxProgramName = 203;
constexpr size_t kMaxEmbeddedName = 255;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char *skip_blanks(char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

// A text shorter than the prefix does not match, because strncmp stops at its NUL.
bool starts_with(const char *p, const char *prefix)
{
    return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
}

// Only blanks up to the line end, a '\n' or a ';'.
bool blank_line(const char *p)
{
    while (is_blank(*p))
        p++;
    return *p == '\0' || *p == '\n' || *p == ';';
}

// Peeks one character and pushes it back, which stdio guarantees for a single character.
// readOptions needs it to tell a last line that exactly fills the buffer from one that goes on.
bool at_end(FILE *stream)
{
    int c = std::getc(stream);
    if (c == EOF)
        return true;
    std::ungetc(c, stream);
    return false;
}

// Removes what the document embedded and the orchestra text nobody
// compiled, before the engine memory holding the state goes.
int release_document(QUAREL *q, void *userData)
{
    auto *st = static_cast<UnifiedDocumentState *>(userData);
    // The list runs from newest to oldest. A directory is remembered before what is put in it, so
    // files and subdirectories go first and rmdir finds each directory empty.
    while (EmbeddedPath *e = st->embeddedPaths) {
        st->embeddedPaths = e->next;
        quarelMessage(q, Str("Removing temporary file %s ...\n"), e->path);
        if ((e->isDirectory ? rmdir(e->path) : unlink(e->path)) != 0)
            quarelMessage(q, Str("WARNING: could not remove %s\n"), e->path);
        mfree(q, e);
    }
    // Comes after the loop because rmdir fails on a directory that still has entries.
    if (st->embedDirectory && rmdir(st->embedDirectory) != 0)
        quarelMessage(q, Str("WARNING: could not remove %s\n"), st->embedDirectory);
    corfile_rm(&q->orchestraText);
    // With the pointer cleared, the next document_state call makes a fresh state instead of
    // returning the released one.
    if (q->documentState == st)
        q->documentState = nullptr;
    return 0;
}

void remember_path(QUAREL *q, UnifiedDocumentState *st, const char *path, bool isDirectory)
{
    size_t n = std::strlen(path);
    auto *e = static_cast<EmbeddedPath *>(mmalloc(q, sizeof(EmbeddedPath) + n));
    if (!e)
        return;
    e->isDirectory = isDirectory;
    std::memcpy(e->path, path, n + 1);
    e->next = st->embeddedPaths;
    st->embeddedPaths = e;
}

// An output file of a section: removed unless the section commits it.
struct PendingFile {
    std::string name;
    // Set only after the last step that can fail. Until then every return, and an exception
    // passing through, removes the file.
    bool committed = false;
    ~PendingFile()
    {
        if (!committed && !name.empty())
            unlink(name.c_str());
    }
};

// A Corfile owned by a section until it hands it on.
struct OwnedCorfile {
    Corfile *f = nullptr;
    ~OwnedCorfile() { corfile_rm(&f); }
    // Clearing f hands ownership to the caller, so the destructor no longer frees the text.
    Corfile *release()
    {
        Corfile *r = f;
        f = nullptr;
        return r;
    }
};

// ---- option lines ----

// Skips a block comment that begins at p ("/*"), reading further lines into
// a buffer of its own so the arguments already taken stay intact.
void skip_block_comment(QUAREL *q, char *p, FILE *stream)
{
    // The search starts after the opening mark, so the star of that mark cannot also serve as the
    // start of the closing one.
    if (std::strstr(p + 2, "*/"))
        return;
    char more[kLineSize];
    // The line that holds the closing mark is used up whole; text behind the mark is not read as
    // options.
    while (read_document_line(q, more, kLineSize, stream))
        if (std::strstr(more, "*/"))
            return;
}

// Splits one option line (ending in "\n") into argv; returns the element
// count, or -1 after the too-many-arguments error.
int tokenise(QUAREL *q, char *p, FILE *stream, char **argv)
{
    // Cuts the line in place by writing NULs, so the argv entries point into the caller's buffer
    // and last only until it is refilled. A line starting with '-' gets a supplied program name,
    // otherwise its first word takes that place: "-o out.wav" gives "quarel", "-o", "out.wav" and
    // a count of 3.
    int n;
    static char programName[] = "quarel";
    if (*p == '-') {
        argv[0] = programName;
        argv[1] = p;
        n = 2;
    } else {
        argv[0] = p;
        n = 1;
    }
    auto take = [&](char *arg) {
        // n counts the program name too, so it is 101 once 100 arguments are stored. Refusing
        // there keeps argv[101], the last slot, free for the closing null.
        if (n > kMaxOptionArgs) {
            quarelDie(q, Str("More than %d arguments in <QlOptions>"), kMaxOptionArgs);
            return false;
        }
        argv[n++] = arg;
        return true;
    };
    for (;;) {
        char c = *p;
        if (c == '\0')
            break;
        if (c == '\n') {
            *p = '\0';
            break;
        }
        if (is_blank(c)) {
            *p++ = '\0';
            p = skip_blanks(p);
            if (*p == '"') {
                // A quoted argument: backslash escapes are kept as written.
                char *s = p + 1;
                if (!take(s))
                    return -1;
                // A backslash takes the next character with it, so an escaped quote does not end
                // the argument.
                while (*s && *s != '"') {
                    if (*s == '\\' && s[1])
                        s++;
                    s++;
                }
                // With a blank or the line end behind it, the closing quote just ends the
                // argument. Otherwise it turns into byte 3 and the word goes on to the next blank:
                // "a b"c becomes a b, byte 3, c.
                if (*s == '"') {
                    if (is_blank(s[1]) || s[1] == '\n' || s[1] == '\0') {
                        *s = '\0';
                    } else {
                        // Text glued to the closing quote stays in the argument.
                        *s++ = '\3';
                        s += std::strcspn(s, " \t\n");
                        *s = '\0';
                    }
                }
                break;  // nothing after it is read
            }
            // These marks start a comment only after a blank. Inside a word, as in a;b, they stay
            // part of the argument.
            if (*p == ';' || *p == '#' || (p[0] == '/' && p[1] == '/')) {
                *p = '\0';
                break;
            }
            if (p[0] == '/' && p[1] == '*') {
                // Later lines may be read to find the end of the comment, but this line ends here
                // even when text follows the closing mark.
                skip_block_comment(q, p, stream);
                *p = '\0';
                break;
            }
            // Blanks at the end of the line must not produce an empty argument.
            if (*p == '\n' || *p == '\0') {
                *p = '\0';
                break;
            }
            if (!take(p))
                return -1;
            p++;
            continue;
        }
        if (c == '"') {
            // A quoted stretch inside a word: quote and escape marks stay
            // as control characters 3 and 24 for the "-+" handler.
            *p++ = '\3';
            // Blanks are passed over here without ending the word, so x"a b"c stays one argument:
            // x, byte 3, a b, byte 3, c.
            while (*p && *p != '"') {
                if (*p == '\\' && p[1]) {
                    *p = '\30';
                    // Steps past the mark so that the increment below skips the escaped character,
                    // even when it is a quote.
                    p++;
                }
                p++;
            }
            if (!*p)
                break;
            // A closing quote at the end of a word becomes the terminator instead of a byte 3, and
            // the rest of the line is not read.
            if (is_blank(p[1]) || p[1] == '\n' || p[1] == '\0') {
                *p = '\0';
                break;
            }
            *p++ = '\3';
            continue;
        }
        p++;
    }
    argv[n] = nullptr;
    return n;
}

// ---- document sections ----

int base64_value(int c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // Padding, blanks and line breaks also give -1, so decode_base64 must deal with them before it
    // asks for a value.
    return -1;
}

// Decodes base64 from the document into out, up to '=', '<' (left for the
// line reader) or the end. False after a fatal error that returned.
bool decode_base64(QUAREL *q, UnifiedDocumentState *st, FILE *in, FILE *out)
{
    // held is the number of low bits in bits not yet written, below 8 at the top of each round.
    // For "TWFu" the values are 19, 22, 5 and 46: after W, 12 bits are held, the upper 8 give 77
    // ('M') and 4 stay; F then gives 'a' and u gives 'n', leaving none.
    unsigned bits = 0, held = 0;
    for (;;) {
        int c = std::getc(in);
        if (c == EOF || c == '=')
            break;
        if (c == '<') {
            // The end tag has to be whole for skip_to_end_tag, which looks for it at the start of
            // a line.
            std::ungetc(c, in);
            break;
        }
        if (c == ' ' || c == '\t')
            continue;
        if (c == '\n') {
            // These characters bypass read_document_line, so lines must be counted here or later
            // error messages would name the wrong line.
            st->lineCount++;
            continue;
        }
        if (c == '\r') {
            // CR LF counts as one line; after a lone CR the character read ahead belongs to the
            // data and goes back.
            int d = std::getc(in);
            if (d != '\n' && d != EOF)
                std::ungetc(d, in);
            st->lineCount++;
            continue;
        }
        int v = base64_value(c);
        if (v < 0) {
            quarelDie(q, Str("Non base64 character %c(%2x)"), c, c);
            return false;
        }
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            std::putc(static_cast<int>((bits >> held) & 0xff), out);
            // Drops the bits just written, so bits stays small and the next shift cannot overflow.
            bits &= (1u << held) - 1;
        }
    }
    // Left-over bits must be zero, as they are with correct padding. "TQ" holds 19 and 16, which
    // gives byte 77 and four zero bits; "TR" would leave a 1 and is refused.
    if (held > 0 && bits != 0) {
        quarelDie(q, "%s", Str("Truncated byte at end of base64 stream"));
        return false;
    }
    return true;
}

// Skips lines up to the one that begins, after blanks, with endTag.
bool skip_to_end_tag(QUAREL *q, FILE *fp, const char *endTag)
{
    // Uses up the end tag line, so the caller goes on with the line after the section.
    char line[kLineSize];
    while (read_document_line(q, line, kLineSize, fp))
        if (starts_with(skip_blanks(line), endTag))
            return true;
    quarelErrorMsg(q, Str("Missing end tag %s"), endTag);
    return false;
}

// Decodes a base64 section into the opened file, then finds its end tag.
// The file is kept only when all of that succeeded.
bool embed_section(QUAREL *q, UnifiedDocumentState *st, FILE *fp, OpenStream &out,
                   const char *name, const char *endTag)
{
    if (!decode_base64(q, st, fp, out.fp))
        return false;
    // Buffered output may fail only when it is flushed, so the result of closing decides whether
    // the file is complete.
    if (out.close() != 0) {
        quarelDie(q, Str("Cannot write embedded file %s"), name);
        return false;
    }
    return skip_to_end_tag(q, fp, endTag);
}

int orchestra_section(QUAREL *q, UnifiedDocumentState *st, FILE *fp)
{
    OwnedCorfile orc;
    orc.f = corfile_create_w();
    // lineCount already includes the tag line, so this is the number of the first line of
    // orchestra text.
    q->orchestraLineOffset = st->lineCount + 1;
    char line[kLineSize];
    while (read_document_line(q, line, kLineSize, fp)) {
        if (starts_with(skip_blanks(line), "</QlInstruments>")) {
            if (q->engineOptions.newParser)
                corfile_puts("\n#exit\n", orc.f);
            corfile_putc('\0', orc.f);
            corfile_putc('\0', orc.f);
            // An earlier orchestra section is replaced only now that this one is complete. Without
            // an end tag the partial text goes with orc and the earlier text stays.
            corfile_rm(&q->orchestraText);
            q->orchestraText = orc.release();
            return 1;
        }
        corfile_puts(line, orc.f);
    }
    quarelErrorMsg(q, "%s", Str("Missing end tag </QlInstruments>"));
    return 0;
}

int score_section(QUAREL *q, UnifiedDocumentState *st, FILE *fp)
{
    ScoreState *ss = score_state(q);
    // Score sections add up: a later one appends to the text already there, whereas a later
    // orchestra section replaces the earlier one.
    if (!ss->scoreText)
        ss->scoreText = corfile_create_w();
    // The number of the tag line itself, one less than the orchestra section would store.
    q->scoreLineOffset = st->lineCount;
    char line[kLineSize];
    while (read_document_line(q, line, kLineSize, fp)) {
        if (starts_with(skip_blanks(line), "</QlScore>"))
            return 1;
        corfile_puts(line, ss->scoreText);
    }
    quarelErrorMsg(q, "%s", Str("Missing end tag </QlScore>"));
    return 0;
}

// Appends a whole file to a Corfile (its text up to any NUL byte).
void append_file(FILE *in, Corfile *to)
{
    char chunk[1024];
    size_t n;
    // Reads one byte less than the buffer holds, which leaves room for the NUL that corfile_puts
    // needs.
    while ((n = std::fread(chunk, 1, sizeof chunk - 1, in)) > 0) {
        chunk[n] = '\0';
        corfile_puts(chunk, to);
    }
}

// A score generator the run does not allow fails like one that failed:
// without its score the orchestra would play the endless empty score.
int refuse_generator(QUAREL *q, UnifiedDocumentState *st, FILE *fp, const char *program,
                     const char *documentName)
{
    std::string what = std::string(Str("score generator")) + " \"" + program + "\"";
    char source[1024];
    std::snprintf(source, sizeof source, Str("document %s"), documentName);
    report_refused(q, what.c_str(), source);
    q->scoreLineOffset = st->lineCount;
    char line[kLineSize];
    // The section is still read to its end, so its lines are not taken for document tags. Both
    // ways out return 0, which makes the whole document fail.
    while (read_document_line(q, line, kLineSize, fp))
        if (starts_with(line, "</QlScore>"))
            return 0;
    quarelErrorMsg(q, "%s", Str("Missing end tag </QlScore>"));
    return 0;
}

// <QlScore bin="program">: the program reads the section from one file and
// writes the score to another. It runs from an argument vector, never
// through a shell, so nothing in the document becomes a command line.
int score_generator(QUAREL *q, UnifiedDocumentState *st, FILE *fp, const char *tagLine,
                    const char *documentName)
{
    const char *bin = std::strstr(tagLine, "bin=\"");
    const char *end = bin ? std::strchr(bin + 5, '"') : nullptr;
    // The 5 is the length of bin=" up to and including the quote. An empty name between the quotes
    // is refused like a missing one.
    if (!bin || !end || end == bin + 5) {
        quarelErrorMsg(q, "%s", Str("Missing program in tag <QlScore>"));
        return 0;
    }
    size_t length = static_cast<size_t>(end - (bin + 5));
    if (length > kMaxProgramName) {
        quarelErrorMsg(q, Str("Program name in tag <QlScore> longer than %d characters"),
                       static_cast<int>(kMaxProgramName));
        return 0;
    }
    char program[kMaxProgramName + 1];
    std::memcpy(program, bin + 5, length);
    program[length] = '\0';
    if (!q->allowCommands)
        return refuse_generator(q, st, fp, program, documentName);

    if (!quarelTmpFileName(q, st->generatedScoreName, ".sco"))
        return 0;
    // Neither this file nor the input is ever committed, so both are removed on every return.
    // After success that loses nothing, because the score has by then been copied into scoreText.
    PendingFile output;
    output.name = st->generatedScoreName;
    char inputName[204];
    if (!quarelTmpFileName(q, inputName, ".ext"))
        return 0;
    PendingFile input;
    input.name = inputName;

    OpenStream in(q);
    in.fh = quarelFileOpenWithType(q, &in.fp, QL_FILE_STREAM, inputName,
                                   const_cast<char *>("we"), nullptr, 3, 1);
    q->documentFlags |= qlScoInMask;
    quarelMessage(q, Str("Creating %s (%p)\n"), inputName, static_cast<void *>(in.fp));
    if (!in.fh)
        return 0;
    q->scoreLineOffset = st->lineCount;
    char line[kLineSize];
    bool ended = false;
    while (read_document_line(q, line, kLineSize, fp)) {
        // The tag must begin the line here, unlike in score_section; an indented one is passed to
        // the program as input.
        if (starts_with(line, "</QlScore>")) {
            ended = true;
            break;
        }
        std::fputs(line, in.fp);
    }
    // Without the end tag the program is not run, since its input would be the whole rest of the
    // document.
    if (!ended) {
        quarelErrorMsg(q, "%s", Str("Missing end tag </QlScore>"));
        return 0;
    }
    // Closed before the program starts, so that it finds all of its input on disk and a failed
    // write is noticed.
    if (in.close() != 0) {
        quarelErrorMsg(q, Str("Cannot write score generator input %s"), inputName);
        return 0;
    }
    // The bin text is a single element, so blanks in it belong to the program name and do not
    // separate arguments.
    const char *argv[] = {program, inputName, st->generatedScoreName, nullptr};
    long status = quarelRunCommand(argv, 0);
    if (status != 0) {
        quarelErrorMsg(q, "%s", Str("External generation failed"));
        return 0;
    }
    ScoreState *ss = score_state(q);
    // Generated text goes to the same place as literal score sections and is appended after
    // theirs.
    if (!ss->scoreText)
        ss->scoreText = corfile_create_w();
    OpenStream out(q);
    out.fh = quarelFileOpen(q, &out.fp, QL_FILE_STREAM, st->generatedScoreName,
                            const_cast<char *>("r"), nullptr);
    if (!out.fh)
        return 0;
    append_file(out.fp, ss->scoreText);
    return 1;
}

// The name is kept in the document state rather than in a local buffer, because read_unified_file
// later points the MIDI file option at it.
int midi_section(QUAREL *q, UnifiedDocumentState *st, FILE *fp)
{
    if (!quarelTmpFileName(q, st->midiTempName, ".mid"))
        return 0;
    PendingFile file;
    file.name = st->midiTempName;
    OpenStream out(q);
    out.fh = quarelFileOpenWithType(q, &out.fp, QL_FILE_STREAM, st->midiTempName,
                                    const_cast<char *>("wbe"), nullptr, 38, 1);
    if (!out.fh) {
        quarelDie(q, Str("Cannot open temporary file (%s) for MIDI subfile"), st->midiTempName);
        return 0;
    }
    q->documentFlags |= qlMidiScoMask;
    if (!embed_section(q, st, fp, out, st->midiTempName, "</QlMidifileB>"))
        return 0;
    // Registered first and committed after, so the file has an owner before PendingFile lets go of
    // it.
    add_tmpfile(q, st->midiTempName);
    file.committed = true;
    st->hasMidiFile = 1;
    return 1;
}

// Creates the file exclusively, so an existing file is never overwritten.
// False after the fatal error (which names the file).
bool create_embedded(QUAREL *q, OpenStream &out, const char *path, const char *shownName,
                     int fileTypeCode, const char *openFailure)
{
    struct stat sb;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing.
    if (lstat(path, &sb) == 0) {
        quarelDie(q, Str("File %s already exists"), shownName);
        return false;
    }
    out.fh = quarelFileOpenWithType(q, &out.fp, QL_FILE_STREAM, path, const_cast<char *>("wbxe"),
                                    nullptr, fileTypeCode, 1);
    // The x mode makes the open itself fail if the file appeared after the lstat above, and EEXIST
    // then gives the same message. openFailure is used as a format and must take exactly one
    // string.
    if (!out.fh) {
        if (errno == EEXIST)
            quarelDie(q, Str("File %s already exists"), shownName);
        else
            quarelDie(q, openFailure, shownName);
        return false;
    }
    return true;
}

int sample_section(QUAREL *q, UnifiedDocumentState *st, FILE *fp, const char *tag)
{
    int number = 0;
    if (std::sscanf(tag, "<QlSampleB filename=\"%d\">", &number) != 1) {
        quarelErrorMsg(q, Str("Invalid sample number in tag: %s"), tag);
        return 0;
    }
    // Room for "soundin." and the longest int: 8 characters, up to 11 more and the NUL. Number 7
    // gives soundin.7, created in the current directory and not in the private one.
    char name[32];
    std::snprintf(name, sizeof name, "soundin.%d", number);
    OpenStream out(q);
    if (!create_embedded(q, out, name, name, 36, Str("Cannot open sample file (%s) subfile")))
        return 0;
    // Made only after create_embedded succeeded. Any earlier, a refusal because the file exists
    // would delete that existing file.
    PendingFile file;
    file.name = name;
    if (!embed_section(q, st, fp, out, name, "</QlSampleB>"))
        return 0;
    add_tmpfile(q, name);
    file.committed = true;
    return 1;
}

// A relative name whose components are neither empty nor "..".
bool acceptable_embedded_name(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos
                                                                          : slash - start);
        // "a/b.wav" passes with the parts "a" and "b.wav". "a//b" and "a/" fail on an empty part,
        // "a/../b" on its middle one.
        if (part.empty() || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// The private directory of embedded files; placed first on the input
// search paths so the orchestra and score find the files by their names.
const char *embed_directory(QUAREL *q, UnifiedDocumentState *st)
{
    // Made once and shared by all embedded files, which also keeps the search paths below from
    // getting the directory twice.
    if (st->embedDirectory)
        return st->embedDirectory;
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarel-XXXXXX";
    // mkdtemp overwrites the six X in place, so it works on a copy and the error message can still
    // show the pattern.
    std::string made = pattern;
    if (!mkdtemp(made.data())) {
        quarelDie(q, Str("Cannot create a directory for embedded files (%s): %s"),
                  pattern.c_str(), std::strerror(errno));
        return nullptr;
    }
    st->embedDirectory = static_cast<char *>(mmalloc(q, made.size() + 1));
    if (!st->embedDirectory) {
        // Without the stored name release_document could not find the directory, so it is removed
        // at once.
        rmdir(made.c_str());
        return nullptr;
    }
    std::memcpy(st->embedDirectory, made.c_str(), made.size() + 1);
    for (const char *env : {"SADIR", "SSDIR", "INCDIR", "MFDIR"})
        quarelPrependEnv(q, env, st->embedDirectory);
    return st->embedDirectory;
}

int file_section(QUAREL *q, UnifiedDocumentState *st, FILE *fp, const char *tag)
{
    // The caller has matched this prefix, so p stays inside the tag. The name may be quoted, where
    // it ends at the next quote, or bare, where it ends at '>'; with neither mark found it runs to
    // the line end.
    const char *p = tag + std::strlen("<QlFileB filename=");
    const char *end;
    if (*p == '"') {
        p++;
        end = std::strchr(p, '"');
    } else {
        end = std::strchr(p, '>');
    }
    if (!end)
        end = p + std::strcspn(p, "\n");
    std::string name(p, static_cast<size_t>(end - p));
    if (name.size() > kMaxEmbeddedName) {
        quarelDie(q, Str("Embedded file name longer than %d characters"),
                  static_cast<int>(kMaxEmbeddedName));
        return 0;
    }
    if (!acceptable_embedded_name(name)) {
        quarelDie(q, Str("Embedded file name \"%s\" refused: it must be a relative path "
                         "without \"..\" components"),
                  name.c_str());
        return 0;
    }
    // The name must not shadow a file the orchestra would otherwise find.
    struct stat sb;
    if (lstat(name.c_str(), &sb) == 0) {
        quarelDie(q, Str("File %s already exists"), name.c_str());
        return 0;
    }
    // Asked for only after the name has passed every check, so a refused name does not create the
    // directory.
    const char *dir = embed_directory(q, st);
    if (!dir)
        return 0;
    std::string path = dir;
    // Makes each parent in turn, outermost first: "a/b/c.txt" creates a, then a/b.
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        std::string sub = path + "/" + name.substr(0, slash);
        // Only a directory made by this call is remembered. EEXIST means an earlier section
        // already made it, and a second entry would fail on removal.
        if (mkdir(sub.c_str(), 0700) == 0)
            remember_path(q, st, sub.c_str(), true);
        else if (errno != EEXIST) {
            quarelDie(q, Str("Cannot open file (%s) subfile"), name.c_str());
            return 0;
        }
    }
    path += "/" + name;
    OpenStream out(q);
    if (!create_embedded(q, out, path.c_str(), name.c_str(), 0, Str("Cannot open file (%s) subfile")))
        return 0;
    PendingFile file;
    file.name = path;
    if (!embed_section(q, st, fp, out, name.c_str(), "</QlFileB>"))
        return 0;
    // Remembered after its directories, so release_document deletes the file before them.
    remember_path(q, st, path.c_str(), false);
    file.committed = true;
    return 1;
}

int version_section(QUAREL *q, FILE *fp)
{
    long long version = quarelGetVersion();
    int major = 0, minor = 0;
    char line[kLineSize];
    // Brings a requirement to the scale of the engine's version number: 6.18 becomes 6180. It
    // captures by reference and so uses the values scanned last.
    auto required = [&] { return major * 1000LL + minor * 10LL; };
    while (read_document_line(q, line, kLineSize, fp)) {
        char *p = skip_blanks(line);
        if (std::strstr(p, "</QlVersion>"))
            return 1;
        if (std::strstr(p, "Before")) {
            std::sscanf(p, "Before %d.%d", &major, &minor);
            // The limit itself is excluded: "Before 6.18" refuses 6180 and accepts 6179.
            if (version >= required()) {
                quarelDie(q, Str("This QLD file requires a version of Quarel before %d.%02d"),
                          major, minor);
                return 0;
            }
            continue;
        }
        if (std::strstr(p, "After")) {
            std::sscanf(p, "After %d.%d", &major, &minor);
        } else {
            // A bare "6.18" acts like "After 6.18". It is scanned into copies so that a line
            // holding no complete number pair, such as a blank one, is skipped without changing
            // the values.
            int a = major, b = minor;
            if (std::sscanf(p, "%d.%d", &a, &b) != 2)
                continue;
            major = a;
            minor = b;
        }
        // Here too the limit is excluded: at 6.18, version 6180 is refused and 6181 passes.
        if (required() >= version) {
            quarelDie(q, Str("This QLD file requires a version of Quarel after %d.%02d"), major,
                      minor);
            return 0;
        }
    }
    quarelErrorMsg(q, "%s", Str("Missing end tag </QlVersion>"));
    return 0;
}

int licence_section(QUAREL *q, FILE *fp)
{
    quarelMessage(q, "%s", Str("**** Licence Information ****\n"));
    std::string text;
    char line[kLineSize];
    while (read_document_line(q, line, kLineSize, fp)) {
        if (std::strstr(line, "</QlLicence>") || std::strstr(line, "</QlLicense>")) {
            quarelMessage(q, "%s", Str("**** End of Licence Information ****\n"));
            // Stored only once the end tag is found. The old text is freed after the new copy
            // exists, so a failed allocation leaves it in place.
            auto *copy = static_cast<char *>(mmalloc(q, text.size() + 1));
            if (!copy)
                return 0;
            std::memcpy(copy, text.c_str(), text.size() + 1);
            mfree(q, q->licenceText);
            q->licenceText = copy;
            return 1;
        }
        quarelMessage(q, "%s", line);
        text += line;
    }
    quarelErrorMsg(q, "%s", Str("Missing end tag </QlLicence>"));
    return 0;
}

int options_section(QUAREL *q, FILE *fp, const char *documentName)
{
    // Skipped options must still be read up to the end tag, or read_sections would go through them
    // as document lines.
    if (q->ignoreQlOptions) {
        quarelMessage(q, "%s", Str("Skipping <QlOptions>\n"));
        return skip_to_end_tag(q, fp, "</QlOptions>") ? 1 : 0;
    }
    quarelMessage(q, "%s", Str("Creating options\n"));
    q->orchestraName = nullptr;
    OptionOriginScope origin(q, QL_OPTIONS_DOCUMENT, documentName);
    // A refused option fails the section, as a refused score generator
    // does: rendering on would ignore what the document asked for (a refused
    // "-o |cmd" would write the default file instead).
    UnifiedDocumentState *st = document_state(q);
    // readOptions can return 1 although an option was refused, so the count is compared before and
    // after.
    int refusals = st ? st->refusals : 0;
    int r = readOptions(q, fp, 1);
    return st && st->refusals != refusals ? 0 : r;
}

// Reads the sections of an open document up to its closing tag. A section
// that fails is reported with its line and the rest are still read; the
// result is 1, or 0 when any section failed.
int read_sections(QUAREL *q, UnifiedDocumentState *st, FILE *fp, const char *documentName,
                  bool &started)
{
    int result = 1;
    char line[kLineSize];
    while (read_document_line(q, line, kLineSize, fp)) {
        char *p = skip_blanks(line);
        // The tag line is already counted, so this is its number. It is saved now because reading
        // the section moves the count on.
        int tagLine = st->lineCount;
        int r = 1;
        try {
            if (starts_with(p, "<QuarelSynthesizer>") || starts_with(p, "<QuarelSynthesiser>")) {
                started = true;
                quarelDebugMsg(q, "STARTING FILE\n");
                continue;
            }
            // Ends the reading at once; anything behind the closing tag is ignored.
            if (starts_with(p, "</QuarelSynthesizer>") || starts_with(p, "</QuarelSynthesiser>"))
                return result;
            if (starts_with(p, "<QlOptions>")) {
                r = options_section(q, fp, documentName);
            } else if (starts_with(p, "<QlInstruments>")) {
                quarelMessage(q, "%s", Str("Creating orchestra\n"));
                r = orchestra_section(q, st, fp);
            } else if (starts_with(p, "<QlScore")) {
                quarelMessage(q, "%s", Str("Creating score\n"));
                // Only the bare tag holds a literal score. With anything after the name, such as a
                // bin attribute, it goes to the generator path.
                r = starts_with(p, "<QlScore>") ? score_section(q, st, fp)
                                                : score_generator(q, st, fp, p, documentName);
            } else if (starts_with(p, "<QlMidifileB>")) {
                r = midi_section(q, st, fp);
            } else if (starts_with(p, "<QlSampleB filename=")) {
                r = sample_section(q, st, fp, p);
            } else if (starts_with(p, "<QlFileB filename=")) {
                r = file_section(q, st, fp, p);
            } else if (starts_with(p, "<QlVersion>")) {
                r = version_section(q, fp);
            } else if (starts_with(p, "<QlLicence>") || starts_with(p, "<QlLicense>")) {
                r = licence_section(q, fp);
            } else if (!blank_line(line) && started && line[0] == '<') {
                // Just a message: the result stays 1 and the lines that follow are examined like
                // any others. Only a '<' in the first column, after the opening tag, is reported.
                quarelMessage(q, Str("unknown QLD tag: %s\n"), line);
            }
        } catch (const quarel::FatalJump &) {
            // A fatal error that jumps out of a section gets the same location line as one that
            // returns 0, and then continues on its way.
            quarelErrorMsg(q, Str("in the section at line %d of %s"), tagLine, documentName);
            throw;
        }
        if (!r) {
            quarelErrorMsg(q, Str("in the section at line %d of %s"), tagLine, documentName);
            result = 0;
        }
    }
    // Reached at the end of the file without a closing tag, which by itself does not count as a
    // failure.
    return result;
}

}  // namespace

// Made on first use and kept in the engine, so every caller shares one line count and one list of
// embedded files. Null only when memory ran out.
UnifiedDocumentState *document_state(QUAREL *q)
{
    if (!q->documentState) {
        auto *st = static_cast<UnifiedDocumentState *>(mcalloc(q, sizeof(UnifiedDocumentState)));
        if (!st)
            return nullptr;
        // Failing to register only leaves the embedded files until the next reset.
        quarelRegisterResetCallback(q, st, release_document);
        q->documentState = st;
    }
    return static_cast<UnifiedDocumentState *>(q->documentState);
}

extern "C" {

// Works like fgets, but turns CR LF and a lone CR into '\n' and counts lines as it goes. size
// includes the NUL.
char *read_document_line(QUAREL *q, char *buffer, int size, FILE *stream)
{
    // A size of 1 has room for the NUL only; the loop would read nothing and callers would get
    // empty lines without end.
    if (size <= 1 || !buffer || !stream)
        return nullptr;
    UnifiedDocumentState *st = document_state(q);
    int n = 0;
    bool atEnd = false;
    // When the buffer fills first, the piece is returned without a '\n' and the next call goes on
    // from there. Only the piece with the line end is counted, so a long line still counts once.
    while (n < size - 1) {
        int c = std::getc(stream);
        if (c == EOF) {
            atEnd = true;
            break;
        }
        if (c == '\r') {
            int d = std::getc(stream);
            if (d != '\n' && d != EOF)
                std::ungetc(d, stream);
            c = '\n';
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') {
            if (st)
                st->lineCount++;
            break;
        }
    }
    buffer[n] = '\0';
    // A last line without a line end is still returned, and the call after it gives null. After a
    // read error the partial line is dropped.
    if (atEnd && (n == 0 || std::ferror(stream)))
        return nullptr;
    return buffer;
}

// Returns 1 only on reaching the end tag inside a document. An option file read to its end also
// returns 0, so there the result does not mean failure.
int readOptions(QUAREL *q, FILE *stream, int inDocument)
{
    UnifiedDocumentState *st = document_state(q);
    if (!st)
        return 0;
    // An option file counts its own lines; a "-@" file named inside a
    // document leaves the document's count as it was.
    int savedCount = st->lineCount;
    if (!inDocument)
        st->lineCount = 0;
    // The destructor restores the count on every way out, including a fatal jump out of argdecode
    // or tokenise.
    struct RestoreCount {
        UnifiedDocumentState *st;
        int saved;
        bool active;
        ~RestoreCount()
        {
            if (active)
                st->lineCount = saved;
        }
    } restore{st, savedCount, !inDocument};

    char line[kLineSize + 2];  // room for the '\n' added to an unended last line
    char *argv[kMaxOptionArgs + 2];
    while (read_document_line(q, line, kLineSize, stream)) {
        size_t len = std::strlen(line);
        bool ended = len > 0 && line[len - 1] == '\n';
        // A full buffer without a line end is too long only if more follows; a last line of
        // exactly 4095 characters is accepted.
        if (!ended && len == static_cast<size_t>(kLineSize - 1) && !at_end(stream)) {
            quarelErrorMsg(q, Str("Option line longer than %d characters ignored"), kLineSize - 1);
            // Discards the remaining pieces, so the tail of the long line is not read as options
            // of its own.
            while (read_document_line(q, line, kLineSize, stream)) {
                size_t m = std::strlen(line);
                if (m > 0 && line[m - 1] == '\n')
                    break;
            }
            continue;
        }
        // Cuts trailing blanks, so "-d  " becomes "-d". The first character is kept even if blank;
        // skip_blanks passes over it below.
        if (ended) {
            len--;
            while (len > 1 && is_blank(line[len - 1]))
                len--;
        }
        // From here every line ends in '\n', the last one of a file too, and tokenise relies on
        // that.
        line[len] = '\n';
        line[len + 1] = '\0';

        char *p = skip_blanks(line);
        if (inDocument && starts_with(p, "</QlOptions>"))
            return 1;
        if (*p == '\n' || *p == ';' || *p == '#' || (p[0] == '/' && p[1] == '/'))
            continue;
        // A comment at the line start is a comment too, not a program name.
        if (p[0] == '/' && p[1] == '*') {
            skip_block_comment(q, p, stream);
            continue;
        }
        int n = tokenise(q, p, stream, argv);
        if (n < 0)
            return 0;
        // A count of 1 means a lone word without a leading '-', which is reported before reading
        // goes on. In "foo -d" the first word is taken as the program name.
        if (n > 1) {
            argdecode(q, n - 1, argv);
        } else if (inDocument) {
            quarelErrorMsg(q, Str("Invalid arguments in <QlOptions>: %s"), p);
        } else {
            quarelErrorMsg(q, Str("Invalid arguments in .quarelrc or -@ file: %s"), p);
        }
    }
    if (inDocument)
        quarelErrorMsg(q, "%s", Str("Missing end tag </QlOptions>"));
    return 0;
}

int read_unified_file(QUAREL *q, char **orchestraName, char **scoreName)
{
    const char *name = *orchestraName;
    OpenStream doc(q);
    doc.fh = quarelFileOpenWithType(q, &doc.fp, QL_FILE_STREAM, name, const_cast<char *>("rbe"),
                                    nullptr, 1, 0);
    if (!doc.fh) {
        // Saved first, because the calls that build the message may change errno.
        int err = errno;
        quarelErrorMsg(q, Str("Failed to open qld file: %s"), std::strerror(err));
        return 0;
    }
    UnifiedDocumentState *st = document_state(q);
    if (!st)
        return 0;
    // The state outlives a document, so what an earlier one left must be cleared.
    st->documentOrchestraName[0] = '\0';
    st->generatedScoreName[0] = '\0';
    st->midiTempName[0] = '\0';
    st->hasMidiFile = 0;
    // The name is the caller's and may go when the options section
    // replaces the orchestra name.
    std::string shownName = name ? name : "";

    bool started = false;
    int result = read_sections(q, st, doc.fp, shownName.c_str(), started);
    // Sections standing before or without the opening tag have still been read and acted on; only
    // the result becomes 0.
    if (!started) {
        quarelMessage(q, "%s", Str("Could not find <QuarelSynthesizer> tag in QLD file.\n"));
        result = 0;
    }
    // Ready for the sorter also when the document has no end tag.
    if (ScoreState *ss = score_state(q); ss->scoreText)
        corfile_flush(ss->scoreText);

    *orchestraName = st->documentOrchestraName;
    *scoreName = st->generatedScoreName;
    // The option points into the document state, as do the two names handed to the caller, so all
    // of them last only as long as that state.
    if (st->hasMidiFile) {
        q->engineOptions.midiFileName = st->midiTempName;
        q->engineOptions.midiFileInput = 1;
    }
    doc.close();
    return result;
}

// Points into the document state, so the caller must not free it. Null only when the state could
// not be made.
char *get_sconame(QUAREL *q)
{
    UnifiedDocumentState *st = document_state(q);
    return st ? st->generatedScoreName : nullptr;
}

}  // extern "C"
