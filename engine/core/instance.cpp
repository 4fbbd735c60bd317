// Engine instance lifecycle: process initialisation, creation, pre-compilation,
// reset and destruction, plus the version and yield entries.
#include "engine/core/engine.h"
#include "engine/core/instance.h"
#include "engine/core/files.h"
#include "engine/core/tmpfiles.h"
#include "engine/core/modules.h"
#include "engine/core/memory.h"
#include "engine/core/messages.h"
#include "engine/core/globals.h"
#include "engine/core/cfgvar.h"
#include "engine/core/compile.h"
#include "engine/core/environment.h"
#include "engine/core/threads.h"
#include "engine/core/random.h"
#include "engine/core/registry.h"
#include "engine/core/subsystems.h"
#include "engine/core/host_api.h"
#include "engine/compiler/preprocessor.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// 0 not initialised, 2 initialising, 1 ready, -1 failed or ended; changed
// under the engine lock, read without it by engines created on any thread.
std::atomic<int> process_state{0};

// List of live engines, newest first. quarelCreate allocates a node per engine and quarelDestroy
// unlinks and frees it, so being on the list is what marks an engine as not yet destroyed.
struct InstanceNode {
    QUAREL *engine;
    InstanceNode *next;
};
// Read and changed only between quarelLock and quarelUnLock. Both quarelCreate and the exit
// handler rely on this, since engines may come and go on several threads.
InstanceNode *instance_list = nullptr;

}  // namespace

namespace {

// Runs and frees the newest reset callback; the list is unlinked first so a
// fatal error in the callback cannot run it twice.
void run_newest_reset_callback(QUAREL *q)
{
    // The list must not be empty; quarelReset tests that before each call. Routine and user data
    // are copied out because the entry is freed before the routine runs.
    ResetCallbackEntry *e = q->resetCallbacks;
    q->resetCallbacks = e->next;
    auto routine = e->routine;
    void *userData = e->userData;
    std::free(e);
    quarel::foreignCall(q, [&] { return routine(q, userData); });
}

constexpr size_t kTagTextSize = 208;  // 201 rounded up to a multiple of 8

// Exit handler registered by quarelInitialize unless flag 2 is given. It destroys the engines the
// host left behind, newest first, by taking the head of the list until none remains.
void exit_destroy_instances()
{
    quarelLock();
    // Set even when the list is empty: from here on quarelCreate returns null, so the list can
    // only shrink while the loop below empties it.
    process_state = -1;
    if (!instance_list) {
        quarelUnLock();
        return;
    }
    quarelUnLock();
    quarelSleep(250);
    for (;;) {
        quarelLock();
        // The head is read afresh on each pass because quarelDestroy unlinks it. The lock is
        // released before that call, as quarelDestroy takes the lock itself.
        InstanceNode *n = instance_list;
        QUAREL *q = n ? n->engine : nullptr;
        quarelUnLock();
        if (!q)
            break;
        quarelDestroy(q);
    }
}

int default_yield(QUAREL *) { return 1; }
int default_exit_graph(QUAREL *) { return 0; }

// Left in place for a host that draws graphs itself but gives no xyin
// routine: there is no window to follow, so the whole record is cleared.
void default_make_xyin(QUAREL *q, XyInputWindow *w, MYFLT, MYFLT)
{
    *w = XyInputWindow{};
    quarelWarning(q, "%s", Str("xyin not supported. use invalue opcode instead."));
}
void default_xyin_noop(QUAREL *, XyInputWindow *) {}

// Keeps the head of the record across a copy of the defaults.
void restore_defaults_keeping(QUAREL *q)
{
    // The whole record is saved on the stack, overwritten with the defaults, and then the kept
    // parts are copied back. A new field that must survive a reset has to be added to the list
    // below, unless it lies in the head before currentInitOpcode; otherwise it silently returns to
    // its default.
    QUAREL keep;
    std::memcpy(&keep, q, sizeof keep);
    std::memcpy(q, &quarel::engineDefaults(), sizeof *q);
    // head: function table, reserved slots, loader messages
    std::memcpy(q, &keep, offsetof(QUAREL, currentInitOpcode));
    q->hostData = keep.hostData;
    q->inputValueCallback = keep.inputValueCallback;
    q->outputValueCallback = keep.outputValueCallback;
    q->messageCallback = keep.messageCallback;
    q->makeGraphCallback = keep.makeGraphCallback;
    q->drawGraphCallback = keep.drawGraphCallback;
    q->killGraphCallback = keep.killGraphCallback;
    q->exitGraphCallback = keep.exitGraphCallback;
    q->yieldCallback = keep.yieldCallback;
    q->makeXYinCallback = keep.makeXYinCallback;
    q->readXYinCallback = keep.readXYinCallback;
    q->killXYinCallback = keep.killXYinCallback;
    q->qlscoreCallback = keep.qlscoreCallback;
    q->fileOpenCallback = keep.fileOpenCallback;
    q->channelIoCallback = keep.channelIoCallback;
    // Only the pointer is carried over, so the host callback entries themselves stay allocated
    // across a reset and are freed by quarelDestroy.
    q->hostCallbacks = keep.hostCallbacks;
    q->errorJump = keep.errorJump;
    // The defaults hold a null options pointer, because it must point into each engine's own
    // record. Without this line the first use of options after a reset would go through null.
    q->options = &q->engineOptions;
}

// Destroys before it initialises, so the locks must already be valid; the copy of the defaults
// guarantees that for a new engine. No thread may hold or wait for one of them during the call.
void reinit_spin_locks(QUAREL *q)
{
    quarelSpinDestroy(&q->spoutBufferLock);
    quarelSpinDestroy(&q->spinBufferLock);
    quarelSpinDestroy(&q->memoryLock);
    quarelSpinInit(&q->spoutBufferLock);
    quarelSpinInit(&q->spinBufferLock);
    quarelSpinInit(&q->memoryLock);
}

// Creates a 21-byte global holding the module name and returns it.
char *create_module_name_global(QUAREL *q, const char *name)
{
    // The same 21 is passed as the size when quarelPreCompile registers the option on this buffer,
    // so the two numbers must change together.
    quarelCreateGlobalVariable(q, name, 21);
    char *s = static_cast<char *>(quarelQueryGlobalVariable(q, name));
    if (s)
        std::strcpy(s, "haiku");
    // Null when the variable cannot be found; the caller receives it unchanged.
    return s;
}

// For a string option the size goes where numeric options pass their maximum, and there is no
// minimum. The option works on the buffer given in data, so that buffer must last as long as the
// option does.
void create_string_cfg(QUAREL *q, const char *name, void *data, int size, const char *desc)
{
    quarelCreateConfigurationVariable(q, name, data, QUAREL_CFG_STRING, 0, nullptr, &size,
                                      desc, nullptr);
}

// Builds the record that every new or reset engine is copied from. It can hold only values that
// stay right after a byte copy, which is why options is left null here.
QUAREL build_defaults()
{
    QUAREL d;
    // Every field not assigned below is therefore zero or null in a new engine.
    std::memset(&d, 0, sizeof d);
    quarel::fill_function_table(&d);
    d.ksmps = d.globalKsmps = 10;
    d.nchnls = 1;
    d.nchnls_i = -1;
    // The rates have to agree with each other: 44100 samples a second in blocks of 10 give the
    // 4410 control periods set on the next line.
    d.sr = 44100.0f;
    d.kr = d.globalKr = 4410.0f;
    d.onedsr = d.sicvt = d.tpidsr = d.pidsr = -1.0f;
    d.zeroDbfs = 32768.0f;
    d.dbfsToOne = 1.0f / 32768.0f;
    d.lcgSeed = 2345678u;
    d.strVarMaxLen = 256;
    d.maxInstrumentNumber = 200;
    d.messageCallback = quarel_default_message_writer;
    d.makeGraphCallback = MakeAscii;
    d.drawGraphCallback = DrawAscii;
    d.killGraphCallback = KillAscii;
    d.exitGraphCallback = default_exit_graph;
    d.yieldCallback = default_yield;
    d.internalYieldCallback = default_yield;
    d.makeXYinCallback = default_make_xyin;
    d.readXYinCallback = default_xyin_noop;
    d.killXYinCallback = default_xyin_noop;
    d.qlscoreCallback = qlscore_;
    quarel::install_null_rtaudio(&d);
    d.scorePending = 1;
    d.orcSr = -1.0f;
    d.orcKr = -1.0f;
    d.orcKsmps = -1;
    d.orcZeroDbfs = 32768.0f;
    d.orcNchnls = 1;
    d.messageAttributesEnabled = quarel::stderr_is_terminal();
    d.lastKey = -1;
    d.peakChunks = 1;
    d.udoDeclarationState = -1;
    d.rndState = 0.5;
    d.pluckSeed16 = d.pluckSeed15 = 1000;
    d.hostCallbackDispatcher = quarel_host_callback_dispatch;
    d.pearsonTable = strhash_tabl_8;
    d.stringHash32 = quarel_str_hash_32;
    quarel::default_engine_options(&d.engineOptions);
    // A copied lock word must already be a valid, unlocked lock.
    quarelSpinInit(&d.spoutBufferLock);
    quarelSpinInit(&d.spinBufferLock);
    quarelSpinInit(&d.memoryLock);
    return d;
}

}  // namespace

namespace quarel {

// Built on the first call; the language makes that initialisation happen once even when several
// threads arrive together. Callers copy from the result and never change it.
const QUAREL &engineDefaults()
{
    static const QUAREL defaults = build_defaults();
    return defaults;
}

void default_engine_options(EngineOptions *o)
{
    std::memset(o, 0, sizeof *o);
    o->soundOutput = 1;
    o->writeHeader = 1;
    o->displays = 1;
    // 135 is 128 + 4 + 2 + 1, which are the bits that the long options m-benchmarks, m-warnings,
    // m-range and m-amps switch.
    o->messageLevel = 135;
    o->numThreads = 1;
    o->documentLineNumbers = 1;
    o->newParser = 1;
}

}  // namespace quarel

extern "C" {

// Returns 0 to the caller that did the work, 1 when it was already done, and -1 after a failure or
// once exit has begun. A failure is final: later calls return -1 without trying again. The first
// two arguments are ignored.
QL_API int quarelInitialize(int *, char ***, int flags)
{
    for (;;) {
        quarelLock();
        int s = process_state;
        // Another thread is initialising. The lock is given up before the sleep so that thread can
        // take it to store its result.
        if (s == 2) {
            quarelUnLock();
            quarelSleep(1);
            continue;
        }
        if (s == 1 || s == -1) {
            quarelUnLock();
            return s;
        }
        // Claimed under the same lock as the test above, so only one caller gets past the loop.
        // The work below then runs without the lock, while others wait on state 2.
        process_state = 2;
        quarelUnLock();
        break;
    }
    init_getstring();
    if (set_time_resolution() != 0) {
        quarelLock();
        process_state = -1;
        quarelUnLock();
        return -1;
    }
    // No signals are handled on this platform, so flag 1 changes nothing.
    if (!(flags & 2))
        std::atexit(exit_destroy_instances);
    // Ready is stored last. Other threads leave the wait only now, when the timer is set up and
    // the exit handler is registered.
    quarelLock();
    process_state = 1;
    quarelUnLock();
    return 0;
}

// Returns null when the process is not ready or memory runs out. Initialises the process on first
// use with flags 0, so the exit handler is then installed; a host that does not want it must call
// quarelInitialize with flag 2 beforehand.
QL_API QUAREL *quarelCreate(void *hostData)
{
    if (process_state != 1 && quarelInitialize(nullptr, nullptr, 0) < 0)
        return nullptr;
    // Tested again because exit may have moved the state to -1 since the first test.
    if (process_state != 1)
        return nullptr;
    QUAREL *q = static_cast<QUAREL *>(std::malloc(sizeof(QUAREL)));
    if (!q)
        return nullptr;
    std::memcpy(q, &quarel::engineDefaults(), sizeof *q);
    q->options = &q->engineOptions;
    q->hostData = hostData;
    // Allocated before the engine is put on the list, so a failure here has only the engine itself
    // to free.
    auto *node = static_cast<InstanceNode *>(std::malloc(sizeof(InstanceNode)));
    if (!node) {
        std::free(q);
        return nullptr;
    }
    node->engine = q;
    quarelLock();
    node->next = instance_list;
    instance_list = node;
    quarelUnLock();
    // A reset ends by copying the defaults again; hostData set above survives because it is among
    // the fields carried over.
    quarelReset(q);
    return q;
}

// Brings the engine from reset to ready for compiling: environment, random generator, options,
// opcode table, then modules. It all runs inside apiGuard. The reset must come first, since it
// deletes every global and configuration variable, including those created here.
QL_API int quarelPreCompile(QUAREL *q)
{
    return quarel::apiGuard(q, [&]() -> int {
        quarelReset(q);
        reinit_spin_locks(q);
        int r = quarelInitEnv(q);
        if (r != 0) {
            q->engineState |= QL_STATE_JUMPED;
            return r;
        }
        quarel_init_rand(q);

        char *rtaudio = create_module_name_global(q, "_RTAUDIO");
        create_string_cfg(q, "rtaudio", rtaudio, 21, "Real time audio module name");
        quarel::create_sound_output_settings(q);

        // Created before create_midi_cfg, which is given this state.
        q->midiState = quarel::create_midi_state(q);

        char *rtmidi = create_module_name_global(q, "_RTMIDI");
        create_string_cfg(q, "rtmidi", rtmidi, 21, "Real time MIDI module name");

        quarel::create_midi_cfg(q, q->midiState);

        // One block of 6 * 208 = 1248 bytes serves all six tags. Tag i starts at i * 208, so
        // id_software, with i = 2, starts at byte 416.
        char *tags = static_cast<char *>(mcalloc(q, 6 * kTagTextSize));
        char **fields[6] = {&q->idTitle, &q->idCopyright, &q->idSoftware,
                            &q->idArtist, &q->idComment, &q->idDate};
        static const char *const names[6] = {"id_title", "id_copyright", "id_software",
                                             "id_artist", "id_comment", "id_date"};
        static const char *const descs[6] = {
            "Title tag in output soundfile (no spaces)",
            "Copyright tag in output soundfile (no spaces)",
            "Software tag in output soundfile (no spaces)",
            "Artist tag in output soundfile (no spaces)",
            "Comment tag in output soundfile (no spaces)",
            "Date tag in output soundfile (no spaces)"};
        for (int i = 0; i < 6; i++) {
            *fields[i] = tags + i * kTagTextSize;
            create_string_cfg(q, names[i], *fields[i], 201, descs[i]);
        }
        // Limits for the option only; the starting value is the 256 from the defaults.
        int minLen = 10, maxLen = 10000;
        quarelCreateConfigurationVariable(q, "max_str_len", &q->strVarMaxLen, QUAREL_CFG_INTEGER,
                                          0, &minLen, &maxLen,
                                          "Maximum length of string variables + 1", nullptr);
        quarelCreateConfigurationVariable(q, "msg_color", &q->messageAttributesEnabled,
                                          QUAREL_CFG_BOOLEAN, 0, nullptr, nullptr,
                                          "Enable message attributes (colors etc.)", nullptr);
        float minSkip = 0.0f;
        quarelCreateConfigurationVariable(q, "skip_seconds", &q->scoreOffsetSeconds,
                                          QUAREL_CFG_MYFLT, 0, &minSkip, nullptr,
                                          "Start score playback at the specified time, skipping earlier events",
                                          nullptr);
        quarelCreateConfigurationVariable(q, "ignore_qlopts", &q->ignoreQlOptions,
                                          QUAREL_CFG_BOOLEAN, 0, nullptr, nullptr,
                                          "Ignore <QlOptions> in QLD files (default: no)", nullptr);
        quarelCreateConfigurationVariable(
            q, "allow_commands", &q->allowCommands, QUAREL_CFG_BOOLEAN, 0, nullptr, nullptr,
            "Let QLD files and a local .quarelrc run programs and load libraries (default: no)",
            nullptr);
        // When this allocation fails the option is just not registered, and precompilation goes
        // on.
        if (auto *hostEvents = static_cast<int *>(mcalloc(q, sizeof(int)))) {
            *hostEvents = 1;
            quarelCreateConfigurationVariable(
                q, kHostEventsVariable, hostEvents, QUAREL_CFG_BOOLEAN, 0, nullptr, nullptr,
                "The host may send score events while it performs (default: yes); "
                "no: a score without events ends at once",
                nullptr);
        }

        opcode_hash_create(q);
        q->engineState |= QL_STATE_PRECOMPILED;
        quarel_aops_init_tables(q);

        // Prints the collected loader messages once, then frees them and clears the pointer so
        // neither the second call nor quarelDestroy frees them again. While holdLoaderMessages is
        // not zero they are kept for later.
        auto flushLoaderMessages = [&]() {
            if (q->loaderMessages && q->holdLoaderMessages == 0) {
                quarelWarning(q, "%s", q->loaderMessages);
                std::free(q->loaderMessages);
                q->loaderMessages = nullptr;
            }
        };
        int s = quarelInitStaticModules(q);
        // Flushed before the result is tested, so the messages appear even when the start of the
        // static modules fails.
        flushLoaderMessages();
        // Only -1 stops here. With any other result the modules are still loaded, and the result
        // of that step is returned.
        if (s == -1)
            return -1;
        r = quarelLoadModules(q);
        flushLoaderMessages();
        return r;
    });
}

// Returns the engine to its defaults but keeps it allocated and on the instance list. Callbacks
// run first, before modules, variables, files and memory are released. The defaults come last,
// because the earlier steps find what they must free through fields that the copy overwrites.
QL_API void quarelReset(QUAREL *q)
{
    quarelCleanup(q);
    // The head is tested again after each routine, so a callback registered by a running callback
    // is also run in this reset.
    while (q->resetCallbacks)
        run_newest_reset_callback(q);
    quarelDestroyModules(q);
    quarelDeleteAllConfigurationVariables(q);
    quarelDeleteAllGlobalVariables(q);
    tranRESET(q);
    quarel_free_source_file_names(q);
    // The registry rows come from the platform allocator.
    std::free(q->opcodeEntries);
    q->opcodeEntries = nullptr;
    q->opcodeEntriesEnd = nullptr;
    // The defaults copied at the end clear this anyway; doing it here turns debugging off for the
    // release steps that follow.
    q->engineOptions.debug = 0;
    pvsys_release(q);
    close_all_files(q);
    reinit_spin_locks(q);
    remove_tmpfiles(q);
    rlsmemfiles(q);
    memRESET(q);
    restore_defaults_keeping(q);
}

// Unlinks the engine under the lock before tearing it down. If two threads pass the same engine,
// one finds the node and the other returns at once. A pointer that is not on the list is only
// compared, not read through.
QL_API void quarelDestroy(QUAREL *q)
{
    quarelLock();
    InstanceNode **pp = &instance_list;
    // pp points at the link rather than the node, so the head needs no special case. With A, B, C
    // on the list and B to go, pp ends at A's next, which is then set to C.
    while (*pp && (*pp)->engine != q)
        pp = &(*pp)->next;
    InstanceNode *n = *pp;
    if (!n) {
        quarelUnLock();
        return;
    }
    *pp = n->next;
    quarelUnLock();
    std::free(n);
    quarelReset(q);
    // These last steps free what a reset keeps on purpose: the host callbacks and any loader
    // messages still held.
    quarel::free_host_callbacks(q);
    quarelDestroyMessageBuffer(q);
    std::free(q->loaderMessages);
    std::free(q);
}

// Returns 1 for an unknown name and 0 for QUAREL. Either output may be null. The engine stored in
// iface is new and the caller must destroy it; it is null if creation failed, although the return
// value is still 0.
QL_API int quarelQueryInterface(const char *name, void **iface, int *version)
{
    if (!name || std::strcmp(name, "QUAREL") != 0)
        return 1;
    if (iface)
        *iface = quarelCreate(nullptr);
    if (version)
        *version = quarelGetAPIVersion();
    return 0;
}

QL_API int quarelGetVersion(void) { return QUAREL_VERSION; }
QL_API int quarelGetAPIVersion(void) { return QUAREL_API_VERSION; }
QL_API void *quarelGetHostData(QUAREL *q) { return q->hostData; }
QL_API void quarelSetHostData(QUAREL *q, void *hostData) { q->hostData = hostData; }

// The internal routine runs first and its result is ignored. The host's routine decides the
// answer, and without one the answer is 1, the same as default_yield gives.
QL_API int quarelYield(QUAREL *q)
{
    if (q->internalYieldCallback)
        q->internalYieldCallback(q);
    return q->yieldCallback ? q->yieldCallback(q) : 1;
}

QL_API void quarelSetYieldCallback(QUAREL *q, QuarelYieldRoutine r) { q->yieldCallback = r; }

void quarelSetInternalYieldCallback(QUAREL *q, QuarelYieldRoutine r)
{
    q->internalYieldCallback = r;
}

}  // extern "C"
