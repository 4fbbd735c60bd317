// The compile driver.
#include "engine/core/compile.h"
#include "engine/compiler/compiled.h"
#include "engine/core/corfile.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/optfiles.h"
#include "engine/core/options.h"
#include "engine/core/registry.h"
#include "engine/performance/parallel.h"
#include "engine/core/subsystems.h"
#include "engine/performance/kperf.h"
#include "engine/score/score.h"

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include <sys/stat.h>

namespace {

constexpr const char *kDummyScore = "f0 800000000000.0\n";

// Leaves the running API call with -1.
int leave(QUAREL *q)
{
    quarelLongJmp(q, 1);
    return -1;
}

// Opens an option file for reading through the file service.
bool open_option_file(OpenStream &f, const char *name)
{
    f.fh = quarelFileOpenWithType(f.q, &f.fp, QL_FILE_STREAM, name, const_cast<char *>("r"),
                                  nullptr, 8, 0);
    return f.fh != nullptr;
}

// Steps shared by both compile calls before any option is decoded.
void begin_compile(QUAREL *q)
{
    // Registers the reset release of the orchestra text and document files.
    document_state(q);
    init_pvsys(q);
    auto *timer = static_cast<TimerStruct *>(mcalloc(q, sizeof(TimerStruct)));
    if (timer)
        quarelInitTimerStruct(timer);
    q->compileTimer = timer;
    q->engineState |= QL_STATE_COMPILED | QL_STATE_CLEANUP;

    quarelMessage(q, Str("Quarel version %s beta (float samples) %s\n"), QUAREL_VERSION_STRING,
                  "Feb 17 2013");
    char version[128] = {0};
    sf_command(nullptr, SFC_GET_LIB_VERSION, version, sizeof version);
    quarelDebugMsg(q, "%s", version);

    q->engineOptions.fileType = -1;
    q->engineOptions.writeHeader = 0;
    q->peakChunks = 1;
    rebuild_opcode_list(q);
}

bool same_file(FILE *a, FILE *b)
{
    struct stat sa, sb;
    return a && b && fstat(fileno(a), &sa) == 0 && fstat(fileno(b), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The start-up option files: $QUARELRC or else $HOME/.quarelrc, then
// .quarelrc in the current directory. A missing file is not an error.
// The local file may belong to whoever owns the directory, so it is
// untrusted unless it is the user's own file.
void read_option_files(QUAREL *q)
{
    OpenStream file(q);
    const char *rc = quarelGetEnv(q, "QUARELRC");
    if (rc && *rc) {
        if (open_option_file(file, rc))
            quarelMessage(q, Str("Reading options from $QUARELRC: %s \n"), rc);
        else
            quarelMessage(q, Str("WARNING: cannot open quarelrc file %s\n"), rc);
    }
    if (!file.fh) {
        const char *home = quarelGetEnv(q, "HOME");
        if (home && *home) {
            char *path = quarelConcatenatePaths(q, home, ".quarelrc");
            if (path && open_option_file(file, path))
                quarelMessage(q, "%s", Str("Reading options from $HOME/.quarelrc\n"));
            mfree(q, path);
        }
    }
    if (file.fh)
        readOptions(q, file.fp, 0);
    OpenStream local(q);
    if (open_option_file(local, ".quarelrc")) {
        bool own = same_file(file.fp, local.fp);
        OptionOriginScope origin(q, own ? QL_OPTIONS_TRUSTED : QL_OPTIONS_LOCAL_FILE,
                                 ".quarelrc");
        UnifiedDocumentState *st = document_state(q);
        int refusals = st ? st->refusals : 0;
        readOptions(q, local.fp, 0);
        quarelMessage(q, "%s", Str("Reading options from local directory .quarelrc \n"));
        // Every refusal of the file is reported first; then the run ends, as
        // for a document, before anything is opened or rendered.
        if (st && st->refusals != refusals)
            quarelDie(q, "%s", Str("Reading .quarelrc failed ... stopping"));
    }
}

void flush_loader_messages(QUAREL *q)
{
    if (!q->loaderMessages)
        return;
    if (q->engineOptions.messageLevel > 8)
        quarelWarning(q, "%s", q->loaderMessages);
    std::free(q->loaderMessages);
    q->loaderMessages = nullptr;
}

void append_directory(QUAREL *q, const char *path, std::initializer_list<const char *> envs)
{
    char *dir = quarelGetDirectoryForPath(q, path);
    if (!dir)
        return;
    for (const char *env : envs)
        quarelAppendEnv(q, env, dir);
    mfree(q, dir);
}

bool more_than_one_bit(int v) { return (v & (v - 1)) != 0; }

// Consistency checks and defaults after the last option pass.
bool settle_options(QUAREL *q)
{
    EngineOptions &o = q->engineOptions;
    if (more_than_one_bit(q->stdinUse)) {
        quarelDie(q, "%s", Str("error: multiple uses of stdin"));
        return false;
    }
    if (more_than_one_bit(q->stdoutUse)) {
        quarelDie(q, "%s", Str("error: multiple uses of stdout"));
        return false;
    }
    if (o.fileType <= 0) {
        const char *t = quarelGetEnv(q, "SFOUTYP");
        if (!t || !*t)
            o.fileType = 1;
        else if (!std::strcmp(t, "AIFF"))
            o.fileType = 2;
        else if (!std::strcmp(t, "WAV") || !std::strcmp(t, "WAVE"))
            o.fileType = 1;
        else if (!std::strcmp(t, "IRCAM"))
            o.fileType = 10;
        else if (!std::strcmp(t, "RAW"))
            o.fileType = 4;
        else {
            dieu(q, Str("%s not a recognised SFOUTYP env setting"), t);
            return false;
        }
    }
    // A host may have written the count into the record itself.
    if (o.numThreads > kMaxPerformanceThreads) {
        refuse_thread_count(q, o.numThreads, false);
        return false;
    }
    o.writeHeader = o.fileType == 4 ? 0 : 1;
    if (o.lineEvents || o.midiDeviceInput || o.midiFileInput)
        o.realtimeEvents = 1;
    if (!o.writeHeader)
        o.rewriteHeader = 0;
    if ((o.srOverride != 0) != (o.krOverride != 0)) {
        dieu(q, "%s", Str("srate and krate overrides must occur jointly"));
        return false;
    }
    // A type that cannot hold shorts gets its own format, so "--format=ogg"
    // alone writes Vorbis.
    if (o.sampleFormat == 0)
        o.sampleFormat = default_sample_format(o.fileType);
    o.sampleSize = sfsampsize(o.sampleFormat);
    o.inputFormat = o.sampleFormat;
    return true;
}

void use_dummy_score(QUAREL *q)
{
    ScoreState *ss = score_state(q);
    ss->scoreText = corfile_create_r(kDummyScore);
    ss->endIfEventless = 1;  // kept only for the compile of files, see finish_compile
    if (q->engineOptions.realtimeEvents)
        quarelMessage(q, "%s", Str("realtime performance using dummy numeric scorefile\n"));
}

// The end every orchestra text gets before it is compiled.
void terminate_orchestra(QUAREL *q)
{
    if (q->engineOptions.newParser)
        corfile_puts("\n#exit\n", q->orchestraText);
    corfile_putc('\0', q->orchestraText);
    corfile_putc('\0', q->orchestraText);
}

// Modules and the orchestra compile. False when the host asked to stop.
bool compile_orchestra(QUAREL *q)
{
    quarelLoadExternals(q);
    if (quarelInitModules(q) != 0) {
        leave(q);
        return false;
    }
    if (q->engineOptions.newParser) {
        if (new_orc_parser(q) != 0) {
            quarelDie(q, "%s", Str("Stopping on parser failure\n"));
            return false;
        }
    } else {
        quarelMessage(q, "********************\n");
        quarelMessage(q, "%s", Str("* USING OLD PARSER *\n"));
        quarelMessage(q, "********************\n");
        otran(q);
    }
    print_benchmark_info(q, Str("end of orchestra compile"));
    return quarel::foreignCall(q, [&] { return quarelYield(q); }) != 0;
}

bool presorted_name(const char *name)
{
    size_t n = name ? std::strlen(name) : 0;
    return n > 4 && (!std::strcmp(name + n - 4, ".srt") || !std::strcmp(name + n - 4, ".xtr"));
}

void write_sorted_score(Corfile *sorted)
{
    FILE *f = std::fopen("score.srt", "w");
    if (!f)
        return;
    if (sorted)
        std::fputs(corfile_body(sorted), f);
    std::fclose(f);
}

bool extract_score(QUAREL *q, ScoreState *ss)
{
    const char *name = q->extractFileName;
    FILE *stream = std::fopen(name, "r");
    if (!stream) {
        quarelDie(q, Str("cannot open extract file %s"), name);
        return false;
    }
    struct Closer {
        FILE *f;
        ~Closer() { std::fclose(f); }
    } closer{stream};
    quarelNotifyFileOpened(q, name, 9, 0, 0);
    quarelMessage(q, "%s", Str("  ... extracting ...\n"));
    // The extractor takes the sorted text over and makes a new one.
    Corfile *sorted = ss->sortedScoreText;
    ss->sortedScoreText = nullptr;
    if (scxtract(q, sorted, stream) != 0) {
        leave(q);
        return false;
    }
    return true;
}

void start_worker_threads(QUAREL *q)
{
    int n = q->engineOptions.numThreads;
    if (qlp_barrier_alloc(q, &q->barrierStart, n) != 0 ||
        qlp_barrier_alloc(q, &q->barrierEnd, n) != 0) {
        quarelDie(q, "%s", Str("Failed to allocate barrier"));
        return;
    }
    q->performanceComplete = 0;
    // Made here, before any worker can ask for it from its own thread.
    begin_parallel_performance(q);
    WorkerThreadNode **tail = &q->workerThreads;
    while (*tail)
        tail = &(*tail)->next;
    for (int i = 1; i < n; i++) {
        auto *node = static_cast<WorkerThreadNode *>(mcalloc(q, sizeof(WorkerThreadNode)));
        if (!node)
            return;
        node->threadId = quarelCreateThread(kperfThread, q);
        if (!node->threadId) {
            // The workers already running wait for all n threads: they are
            // let through their start with the threads that exist, then
            // ended.
            for (void *b : {q->barrierStart, q->barrierEnd})
                barrier_resize(static_cast<ParallelBarrier *>(b), static_cast<unsigned>(i));
            barrier_wait(static_cast<ParallelBarrier *>(q->barrierEnd));
            barrier_wait(static_cast<ParallelBarrier *>(q->barrierEnd));
            stop_worker_threads(q);
            quarelDie(q, Str("Failed to start performance thread %d"), i);
            return;
        }
        *tail = node;
        tail = &node->next;
    }
    // Once so that every worker finds itself on the list, once after their
    // start lines.
    barrier_wait(static_cast<ParallelBarrier *>(q->barrierEnd));
    barrier_wait(static_cast<ParallelBarrier *>(q->barrierEnd));
    try {
        qlp_parallel_compute_spec_setup(q);
    } catch (...) {
        stop_worker_threads(q);
        throw;
    }
}

// The orchestra or score file as a text; null when it cannot be opened.
// A file too large for memory ends the compile with a report naming it.
Corfile *read_text_file(QUAREL *q, const char *name, int isScore)
{
    try {
        return copy_to_corefile(q, name, nullptr, isScore);
    } catch (const std::bad_alloc &) {
        quarel::memory_exhausted(q, name);
    }
}

// Score sort or extraction, then the start of the performance.
int finish_compile(QUAREL *q, bool fromFiles)
{
    ScoreState *ss = score_state(q);
    EngineOptions &o = q->engineOptions;
    const char *scoreName = q->scoreName;
    if (fromFiles && presorted_name(scoreName)) {
        quarelMessage(q, Str("using previous %s\n"), scoreName);
        Corfile *f = read_text_file(q, scoreName, 1);
        if (!f) {
            quarelDie(q, Str("cannot open scorefile %s"), scoreName);
            return -1;
        }
        if (o.playScore == ss->sortedScoreText)
            o.playScore = nullptr;
        corfile_rm(&ss->sortedScoreText);
        ss->sortedScoreText = f;
    } else {
        if (!ss->scoreText) {
            ss->scoreText = scoreName ? read_text_file(q, scoreName, 1) : nullptr;
            if (!ss->scoreText) {
                quarelDie(q, Str("cannot open scorefile %s"), scoreName ? scoreName : "");
                return -1;
            }
        }
        quarelMessage(q, "%s", Str("Sorting score\n"));
        scsortstr(q);
        if (q->keepSortedScore)
            write_sorted_score(ss->sortedScoreText);
    }
    if (q->extractFileName && !extract_score(q, ss))
        return -1;
    // A score with no events only makes sense with events from elsewhere;
    // the performance decides once it knows what could bring any.
    ss->endIfEventless = ss->endIfEventless || ss->sortedWithoutSection;
    o.playScore = ss->sortedScoreText;
    print_benchmark_info(q, Str("end of score sort"));

    if (o.syntaxCheckOnly) {
        quarelMessage(q, "%s", Str("Syntax check completed.\n"));
        return QUAREL_EXITJMP_SUCCESS;
    }
    if (o.midiOutDevice && !*o.midiOutDevice)
        o.midiOutDevice = nullptr;
    if (o.midiOutFileName && !*o.midiOutFileName)
        o.midiOutFileName = nullptr;
    if (o.midiOutDevice || o.midiOutFileName)
        openMIDIout(q);
    if (o.numThreads >= 2)
        start_worker_threads(q);
    return musmon(q);
}

int compile_arguments(QUAREL *q, int argc, char **argv)
{
    begin_compile(q);
    if (argc - 1 < 1) {
        dieu(q, "%s", Str("insufficient arguments"));
        return -1;
    }
    q->optionSource = 0;
    if (!argdecode(q, argc - 1, argv))
        return leave(q);
    q->optionSource = 2;
    read_option_files(q);
    flush_loader_messages(q);
    if (!q->orchestraName) {
        dieu(q, "%s", Str("no orchestra name"));
        return -1;
    }

    EngineOptions &o = q->engineOptions;
    bool document = false;
    if (!q->orchestraOnly && (!q->scoreName || !*q->scoreName) && *q->orchestraName) {
        q->optionSource = 0;
        quarelMessage(q, "UnifiedQLD: %s\n", q->orchestraName);
        if (!o.noDefaultPaths)
            append_directory(q, q->orchestraName, {"SADIR", "SSDIR", "INCDIR", "MFDIR"});
        q->unifiedDocumentName = q->orchestraName;
        if (!read_unified_file(q, &q->orchestraName, &q->scoreName)) {
            quarelDie(q, "%s", Str("Reading QLD failed ... stopping"));
            return -1;
        }
        document = true;
    }
    q->optionSource = 1;
    argdecode(q, argc - 1, argv);
    if (!settle_options(q))
        return -1;

    ScoreState *ss = score_state(q);
    // A document without a score gets the dummy score too (its score name
    // is the empty generated name).
    if ((!q->scoreName || !*q->scoreName) && !ss->scoreText)
        use_dummy_score(q);
    else if (!document && !o.noDefaultPaths && q->scoreName)
        append_directory(q, q->scoreName, {"SADIR", "SSDIR", "MFDIR"});
    if (!document && !o.noDefaultPaths)
        append_directory(q, q->orchestraName, {"SADIR", "SSDIR", "MFDIR"});

    if (!q->orchestraText) {
        if (document) {
            quarelDie(q, Str("No <QlInstruments> section in QLD file %s"), q->unifiedDocumentName);
            return -1;
        }
        quarelMessage(q, Str("orchname: %s\n"), q->orchestraName);
        q->orchestraText = read_text_file(q, q->orchestraName, 0);
        if (!q->orchestraText) {
            quarelDie(q, Str("Failed to open input file %s\n"), q->orchestraName);
            return -1;
        }
        terminate_orchestra(q);
    }
    if (q->extractFileName)
        quarelMessage(q, "xfilename: %s\n", q->extractFileName);
    if (!compile_orchestra(q))
        return -1;
    return finish_compile(q, true);
}

int compile_strings(QUAREL *q, const char *orchestra, const char *score, int argc, char **argv)
{
    begin_compile(q);
    // The host's arguments are decoded after the option files, but the
    // switch must already hold for the local one.
    for (int i = 1; i < argc && argv; i++)
        if (argv[i] && !std::strcmp(argv[i], "--allow-commands"))
            q->allowCommands = 1;
    q->optionSource = 2;
    read_option_files(q);
    flush_loader_messages(q);
    q->optionSource = 1;
    if (argc > 1)
        argdecode(q, argc - 1, argv);
    if (!settle_options(q))
        return -1;
    if (!score)
        use_dummy_score(q);
    if (!orchestra) {
        quarelDie(q, "%s", Str("no orchestra text"));
        return -1;
    }
    try {
        corfile_rm(&q->orchestraText);
        q->orchestraText = corfile_create_w();
        corfile_puts(orchestra, q->orchestraText);
    } catch (const std::bad_alloc &) {
        quarelDie(q, Str("Failed to commit orch to memory:\n %s\n"), orchestra);
        return -1;
    }
    terminate_orchestra(q);
    if (!compile_orchestra(q))
        return -1;
    ScoreState *ss = score_state(q);
    if (!ss->scoreText) {
        try {
            ss->scoreText = corfile_create_r(score);
            corfile_flush(ss->scoreText);
        } catch (const std::bad_alloc &) {
            quarelDie(q, Str("cannot read score string %s"), score);
            return -1;
        }
    }
    return finish_compile(q, false);
}

// Pre-compiles first unless the engine is freshly pre-compiled.
int ensure_precompiled(QUAREL *q)
{
    if (q->engineState == QL_STATE_PRECOMPILED)
        return 0;
    q->holdLoaderMessages = 1234;
    return quarelPreCompile(q);
}

}  // namespace

bool host_may_send_events(QUAREL *q)
{
    ConfigurationVariable *v = quarelQueryConfigurationVariable(q, kHostEventsVariable);
    return !v || !v->data || *static_cast<const int *>(v->data) != 0;
}

extern "C" {

void rebuild_opcode_list(QUAREL *q)
{
    OpcodeEntry *old = q->opcodeEntries;
    int count = old ? static_cast<int>(q->opcodeEntriesEnd - old) : 0;
    q->opcodeEntries = nullptr;
    q->opcodeEntriesEnd = nullptr;
    if (old)
        opcode_hash_clear(q);
    int r = quarelAppendOpcodes(q, opcodlst_1, -1);
    // The main table brings row 0; an earlier one would be refused.
    int first = count > 0 && old[0].name && !old[0].name[0] ? 1 : 0;
    int s = count > first ? quarelAppendOpcodes(q, old + first, count - first) : 0;
    std::free(old);
    if (r != 0 || s != 0)
        quarelDie(q, "%s", Str("Error allocating opcode list"));
}

QL_API int quarelCompile(QUAREL *q, int argc, char **argv)
{
    if (int r = ensure_precompiled(q))
        return r;
    return quarel::apiGuard(q, [&] { return compile_arguments(q, argc, argv); });
}

QL_API int quarelCompileFromStrings(QUAREL *q, const char *orchestra, const char *score,
                                    int argc, char **argv)
{
    if (int r = ensure_precompiled(q))
        return r;
    return quarel::apiGuard(q, [&] { return compile_strings(q, orchestra, score, argc, argv); });
}

}  // extern "C"
