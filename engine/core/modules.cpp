// Plug-in module loader: opens shared libraries from the plug-in directory
// and from the command line, checks them, starts them and closes them at
// reset.
#include "engine/core/modules.h"
#include "engine/core/engine.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

#ifndef QUAREL_PLUGIN_DIR
#define QUAREL_PLUGIN_DIR "/boot/common/lib/quarel/plugins"
#endif
// The installed plug-in directory as seen from the library's own directory
// (absolute when the library directory was configured absolute).
#ifndef QUAREL_PLUGINS_FROM_LIBDIR
#define QUAREL_PLUGINS_FROM_LIBDIR "quarel/plugins"
#endif
// The last resort, when the library finds no directory from where it lies.
constexpr const char *kDefaultPluginDir = QUAREL_PLUGIN_DIR;
constexpr size_t kMaxPathLength = 1024;
constexpr size_t kMaxLoaderErrorLength = 255;
constexpr int kMemoryJump = 252;  // jump value of an out-of-memory error
constexpr int kApiMajor = QUAREL_API_VERSION / 100;
constexpr int kApiMinor = QUAREL_API_VERSION % 100;

template <class T>
T symbol(void *library, const char *name)
{
    return reinterpret_cast<T>(quarelGetLibrarySymbol(library, name));
}

// Runs `call` under a jump target of the loader's own, so that a fatal
// error of a module's start-up fails that module instead of the whole API
// call. Returns the call's result; `jumpValue` is 0 or the jump's value.
template <class F>
int run_with_own_target(QUAREL *q, int &jumpValue, F &&call)
{
    quarel::JumpScope scope{static_cast<quarel::JumpScope *>(q->errorJump)};
    q->errorJump = &scope;
    jumpValue = 0;
    int r = 0;
    try {
        r = call();
    } catch (const quarel::FatalJump &j) {
        jumpValue = j.value;
    } catch (const std::bad_alloc &) {
        jumpValue = kMemoryJump;
    }
    q->errorJump = scope.prev;
    return r;
}

int jump_to_result(int jumpValue) { return jumpValue == kMemoryJump ? QUAREL_MEMORY : -2; }

// Loader messages wait for one warning at the end of pre-compilation; each
// later one goes on its own "WARNING: " line.
void add_loader_message(QUAREL *q, const std::string &text)
{
    static const char kSeparator[] = "\nWARNING: ";
    size_t oldLength = q->loaderMessages ? std::strlen(q->loaderMessages) : 0;
    size_t extra = (oldLength ? sizeof kSeparator - 1 : 0) + text.size() + 1;
    char *grown = static_cast<char *>(std::realloc(q->loaderMessages, oldLength + extra));
    if (!grown) {
        // Not kept for later, but not lost either.
        quarelWarning(q, "%s", text.c_str());
        return;
    }
    char *end = grown + oldLength;
    if (oldLength) {
        std::memcpy(end, kSeparator, sizeof kSeparator - 1);
        end += sizeof kSeparator - 1;
    }
    std::memcpy(end, text.c_str(), text.size() + 1);
    q->loaderMessages = grown;
}

template <class... Args>
std::string format_text(const char *format, Args... args)
{
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n < 0)
        return format;
    std::string s(static_cast<size_t>(n), '\0');
    std::snprintf(s.data(), s.size() + 1, format, args...);
    return s;
}

void print_module_error(QUAREL *q, const char *message, const char *fileName,
                        PluginModule *m, int code)
{
    quarelMessageS(q, QLMSG_ERROR, message, fileName);
    const char *text = nullptr;
    if (m && m->errorTextRoutine)
        text = quarel::foreignCall(q, [&] { return m->errorTextRoutine(code); });
    if (text)
        quarelMessageS(q, QLMSG_ERROR, ": %s\n", Str(text));
    else
        quarelMessageS(q, QLMSG_ERROR, "\n");
}

// Why a library was not loaded. A caller that reports the failure itself
// (the command line) takes the text; otherwise an unopenable library waits
// in the loader messages and the other refusals are warnings.
struct Refusal {
    std::string *reason;  // null: the loader's own reporting

    void cannot_open(QUAREL *q, const std::string &text) const
    {
        if (reason)
            *reason = text;
        else
            add_loader_message(q, text);
    }
    void refuse(QUAREL *q, const std::string &text, bool warn) const
    {
        if (reason)
            *reason = text;
        else if (warn)
            quarelWarning(q, "%s", text.c_str());
    }
};

// Returns false, after the refusal, when the module's version word refuses it.
bool version_accepted(QUAREL *q, unsigned int word, const char *fileName, const Refusal &refusal)
{
    unsigned int sampleSize = word & 0xFFu;
    if (sampleSize != 0 && sampleSize != sizeof(MYFLT)) {
        refusal.refuse(q, format_text(Str("not loading '%s' (uses incompatible floating point type)"),
                                      fileName),
                       true);
        return false;
    }
    if ((word & ~0xFFu) == 0)
        return true;
    int major = static_cast<int>(word >> 16);
    int minor = static_cast<int>((word >> 8) & 0xFFu);
    if (major == kApiMajor && minor == kApiMinor)
        return true;
    refusal.refuse(q,
                   format_text(Str("not loading '%s' (incompatible with this version of Quarel (%d.%d/%d.%d)"),
                               fileName, major, minor, kApiMajor, kApiMinor),
                   true);
    return false;
}

void register_named_gens(QUAREL *q, const NamedGenEntry *list)
{
    for (; list && list->name; list++)
        allocgen(q, list->name, list->routine);
}

int start_plugin_module(QUAREL *q, PluginModule *m)
{
    if (m->createRoutine) {
        if (!m->startRoutine.init)
            return 0;
        int r = quarel::foreignCall(q, [&] { return m->startRoutine.init(q); });
        if (r != 0) {
            print_module_error(q, Str("Error starting module '%s'"), m->fileName, m, r);
            return -1;
        }
        return 0;
    }
    if (m->destroyRoutine.fgenInit)
        register_named_gens(q, quarel::foreignCall(q, [&] { return m->destroyRoutine.fgenInit(q); }));
    if (m->startRoutine.opcodeInit) {
        OpcodeEntry *rows = nullptr;
        long size = quarel::foreignCall(q, [&] { return m->startRoutine.opcodeInit(q, &rows); });
        if (size < 0)
            return -1;
        int count = static_cast<int>(size / static_cast<long>(sizeof(OpcodeEntry)));
        if (count > 0 && quarelAppendOpcodes(q, rows, count) != 0)
            return -1;
    }
    return 0;
}

bool has_plugin_suffix(const char *name)
{
    size_t n = std::strlen(name);
    return n > 3 && name[n - 3] == '.' && std::tolower(static_cast<unsigned char>(name[n - 2])) == 's' &&
           std::tolower(static_cast<unsigned char>(name[n - 1])) == 'o';
}

// True when QL_OMIT_LIBS names the library (its name up to the last '.').
bool omitted(const char *name)
{
    const char *list = std::getenv("QL_OMIT_LIBS");
    if (!list)
        return false;
    std::string stem(name, std::strrchr(name, '.') - name);
    for (const char *p = list;;) {
        const char *comma = std::strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        if (stem.size() == len && stem.compare(0, len, p, len) == 0)
            return true;
        if (!comma)
            return false;
        p = comma + 1;
    }
}

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

std::string real_path(const char *path)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path, nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory of the shared library that holds the engine, symbolic links
// resolved; empty when the engine is linked into the program itself (which
// has no plug-in directory of its own) or the loader cannot tell.
std::string library_directory()
{
    Dl_info info{};
    void *self = reinterpret_cast<void *>(&quarelLoadModules);
#ifdef __GLIBC__
    link_map *ours = nullptr;
    if (!dladdr1(self, &info, reinterpret_cast<void **>(&ours), RTLD_DL_LINKMAP) || !ours)
        return {};
    link_map *program = nullptr;
    if (void *main = dlopen(nullptr, RTLD_LAZY)) {
        if (dlinfo(main, RTLD_DI_LINKMAP, &program) != 0)
            program = nullptr;
        dlclose(main);
    }
    if (!program || ours == program)
        return {};
#else
    if (!dladdr(self, &info))
        return {};
#endif
    if (!info.dli_fname || !*info.dli_fname)
        return {};
    std::string path = real_path(info.dli_fname);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash ? slash : 1);
}

// Where the plug-ins are for this copy of the library: beside it in the
// build tree, under its own prefix once installed (wherever that is), the
// configured default when neither exists.
std::string default_plugin_directory()
{
    std::string libdir = library_directory();
    if (!libdir.empty()) {
#if defined(QUAREL_BUILD_LIBDIR) && defined(QUAREL_BUILD_PLUGINDIR)
        // Only the build's own library: a plugins/ folder beside an
        // installed one may belong to anything.
        if (libdir == real_path(QUAREL_BUILD_LIBDIR) && is_directory(QUAREL_BUILD_PLUGINDIR))
            return QUAREL_BUILD_PLUGINDIR;
#endif
        const char *installed = QUAREL_PLUGINS_FROM_LIBDIR;
        std::string dir = installed[0] == '/' ? std::string(installed) : libdir + '/' + installed;
        if (is_directory(dir))
            return dir;
    }
    return kDefaultPluginDir;
}

int load_external(QUAREL *q, const char *libraryPath, const Refusal &refusal)
{
    if (!libraryPath || !*libraryPath)
        return -1;
    const char *slash = std::strrchr(libraryPath, '/');
    const char *fileName = slash ? slash + 1 : libraryPath;
    if (!*fileName)
        return -1;

    void *library = nullptr;
    if (quarelOpenLibrary(&library, libraryPath) != 0) {
        const char *error = dlerror();
        std::string reason(error ? error : "");
        if (reason.size() > kMaxLoaderErrorLength)
            reason.resize(kMaxLoaderErrorLength);
        refusal.cannot_open(q, format_text(Str("could not open library '%s' (%s)"), libraryPath,
                                           reason.c_str()));
        return -1;
    }

    if (auto info = symbol<int (*)(void)>(library, "quarelModuleInfo")) {
        unsigned int word = static_cast<unsigned int>(quarel::foreignCall(q, [&] { return info(); }));
        if (!version_accepted(q, word, fileName, refusal)) {
            quarelCloseLibrary(library);
            return -1;
        }
    }

    for (PluginModule *m = q->pluginModules; m; m = m->next) {
        if (m->library == library) {
            quarelCloseLibrary(library);  // drops only the extra reference
            return 0;
        }
    }

    auto create = symbol<int (*)(QUAREL *)>(library, "quarelModuleCreate");
    auto opcodeInit = symbol<OpcodeTableRoutine>(library, "quarel_opcode_init");
    auto fgenInit = symbol<NamedGenListRoutine>(library, "quarel_fgen_init");
    if (!create && !opcodeInit && !fgenInit) {
        quarelCloseLibrary(library);
        refusal.refuse(q, format_text(Str("'%s' is not a Quarel plugin library"), libraryPath),
                       (q->engineOptions.messageLevel & 0x400) != 0);
        return -1;
    }

    size_t nameLength = std::strlen(fileName);
    auto *m = static_cast<PluginModule *>(
        std::calloc(1, offsetof(PluginModule, fileName) + nameLength + 1));
    if (!m) {
        quarelCloseLibrary(library);
        quarelErrorMsg(q, "%s", Str("quarelLoadExternal(): memory allocation failure"));
        return QUAREL_MEMORY;
    }
    m->library = library;
    m->errorTextRoutine = symbol<const char *(*)(int)>(library, "quarelModuleErrorCodeToString");
    if (create) {
        m->createRoutine = create;
        m->startRoutine.init = symbol<int (*)(QUAREL *)>(library, "quarelModuleInit");
        m->destroyRoutine.destroy = symbol<int (*)(QUAREL *)>(library, "quarelModuleDestroy");
    } else {
        m->startRoutine.opcodeInit = opcodeInit;
        m->destroyRoutine.fgenInit = fgenInit;
    }
    std::memcpy(m->fileName, fileName, nameLength + 1);
    m->next = q->pluginModules;
    q->pluginModules = m;

    if (!create)
        return 0;
    // The record stays on the list whether or not its pre-initialisation works.
    int jump = 0;
    int r = run_with_own_target(q, jump, [&] { return quarel::foreignCall(q, [&] { return create(q); }); });
    if (jump) {
        print_module_error(q, Str("Error in pre-initialisation function of module '%s'"),
                           m->fileName, nullptr, 0);
        return jump_to_result(jump);
    }
    if (r != 0) {
        print_module_error(q, Str("Error in pre-initialisation function of module '%s'"),
                           m->fileName, m, r);
        return -2;
    }
    return 0;
}

}  // namespace

extern "C" {

QL_API int quarelOpenLibrary(void **library, const char *path)
{
    if (!library)
        return -1;
    *library = nullptr;
    if (!path)
        return -1;
    static const char kGlobalLibrary[] = "/libtarrow.so";
    size_t n = std::strlen(path), k = sizeof kGlobalLibrary - 1;
    int flags = RTLD_NOW;
    // Its symbols serve the libraries opened after it.
    flags |= (n >= k && std::strcmp(path + n - k, kGlobalLibrary) == 0) ? RTLD_GLOBAL : RTLD_LOCAL;
    *library = dlopen(path, flags);
    return *library ? 0 : -1;
}

QL_API int quarelCloseLibrary(void *library)
{
    if (!library)
        return -1;
    return dlclose(library) == 0 ? 0 : -1;
}

QL_API void *quarelGetLibrarySymbol(void *library, const char *symbolName)
{
    if (!library || !symbolName)
        return nullptr;
    return dlsym(library, symbolName);
}

int quarelCheckOpcodePluginFile(QUAREL *, const char *) { return 0; }

int quarelLoadAllPluginOpcodes(QUAREL *) { return 0; }

void print_opcodedir_warning(QUAREL *) {}

int quarelLoadExternal(QUAREL *q, const char *libraryPath)
{
    return load_external(q, libraryPath, Refusal{nullptr});
}

int quarelLoadModules(QUAREL *q)
{
    if (q->pluginModules)
        return -1;
    const char *env = quarelGetEnv(q, "OPCODEDIR");
    // A module may change the environment while the directory is scanned.
    const std::string dir(env ? env : default_plugin_directory());

    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
        if (!d) {
            quarelWarning(q, Str("Error opening plugin directory '%s': %s"), dir.c_str(),
                          std::strerror(errno));
            return 0;
        }
        while (dirent *e = readdir(d.get()))
            names.emplace_back(e->d_name);
    }

    int result = 0;
    for (const std::string &name : names) {
        const char *n = name.c_str();
        if (n[0] == '_' || !has_plugin_suffix(n))
            continue;
        if (dir.size() + name.size() + 2 > kMaxPathLength) {
            quarelWarning(q, Str("path name too long, skipping '%s'"), n);
            continue;
        }
        if (omitted(n)) {
            quarelWarning(q, Str("Library %s omitted\n"), n);
            continue;
        }
        if (quarelCheckOpcodePluginFile(q, n) != 0)
            continue;
        std::string path = dir + '/' + name;
        int r = quarelLoadExternal(q, path.c_str());
        if (r != -1)
            result = std::min(result, r);
    }
    return result == -2 ? -1 : result;
}

int quarelLoadExternals(QUAREL *q)
{
    char *text = q->commandLineLibraries;
    if (!text || !*text)
        return 0;
    q->commandLineLibraries = nullptr;
    quarelMessage(q, "%s", Str("Loading command-line libraries:\n"));

    std::vector<std::string> items;
    for (const char *p = text;;) {
        const char *comma = std::strchr(p, ',');
        items.emplace_back(p, comma ? static_cast<size_t>(comma - p) : std::strlen(p));
        if (!comma)
            break;
        p = comma + 1;
    }
    mfree(q, text);
    std::sort(items.begin(), items.end());

    for (size_t i = 0; i < items.size(); i++) {
        const std::string &item = items[i];
        if (item.empty() || (i > 0 && item == items[i - 1]))
            continue;
        // The user asked for this library: the reason is shown now, and the
        // run does not go on without it.
        std::string reason;
        int r = load_external(q, item.c_str(), Refusal{&reason});
        if (r == 0) {
            quarelMessage(q, "  %s\n", item.c_str());
            continue;
        }
        if (!reason.empty())
            quarelErrorMsg(q, "%s", reason.c_str());
        quarelDie(q, Str(" *** error loading '%s'"), item.c_str());
    }
    return 0;
}

int quarelInitModules(QUAREL *q)
{
    int result = 0;
    for (PluginModule *m = q->pluginModules; m; m = m->next)
        result = std::min(result, start_plugin_module(q, m));
    return result;
}

QL_API int quarelLoadAndInitModule(QUAREL *q, const char *libraryPath)
{
    int r = quarelLoadExternal(q, libraryPath);
    if (r != 0)
        return r;
    int jump = 0;
    r = run_with_own_target(q, jump, [&] { return start_plugin_module(q, q->pluginModules); });
    return jump ? jump_to_result(jump) : r;
}

int quarelDestroyModules(QUAREL *q)
{
    int result = 0;
    while (PluginModule *m = q->pluginModules) {
        // Unlinked first: whatever its destroy routine does, it runs once.
        q->pluginModules = m->next;
        if (m->createRoutine && m->destroyRoutine.destroy) {
            int jump = 0;
            // Reset always goes on to close every library.
            int r = run_with_own_target(
                q, jump, [&] { return quarel::foreignCall(q, [&] { return m->destroyRoutine.destroy(q); }); });
            if (jump || r != 0) {
                print_module_error(q, Str("Error de-initialising module '%s'"), m->fileName,
                                   jump ? nullptr : m, r);
                result = -1;
            }
        }
        quarelCloseLibrary(m->library);
        std::free(m);
    }
    sfont_ModuleDestroy(q);
    return result;
}

}  // extern "C"

namespace quarel {

std::string_view realtime_module_name(const PluginModule *m)
{
    if (!m->createRoutine || !m->startRoutine.init)
        return {};
    std::string_view name(m->fileName);
    if (!has_plugin_suffix(m->fileName))
        return {};
    name.remove_suffix(3);
    if (name.substr(0, 3) == "lib")
        name.remove_prefix(3);
    if (name.size() <= 2 || name.substr(name.size() - 2) != "rt")
        return {};
    name.remove_suffix(2);
    return name;
}

}  // namespace quarel
