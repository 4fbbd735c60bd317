// Per-engine environment variables, the process-wide presets a host sets
// before creating engines, cached search paths and path helpers.
#include "engine/core/environment.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/registry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

// Number of chain heads in the table. find_entry and quarelSetEnv index it with name_hash_8 and no
// range check, so the hash must stay below this value.
constexpr int kBuckets = 256;

// One variable in a bucket's chain. Its name and value are separate allocations, so a value can be
// replaced without relinking the entry.
struct EnvironmentEntry {
    EnvironmentEntry *next;
    char *name;
    char *value;  // may be NULL
};

// One allocation: this header, the directory array, the list text and the
// directory texts.
struct SearchPathCacheEntry {
    // The exact variable list that was asked for, which serves as the cache key: "SFDIR;SSDIR" and
    // "SSDIR;SFDIR" get separate entries.
    char *listText;
    SearchPathCacheEntry *next;
    char **directories;  // NULL-terminated
};

const char *const processEnvNames[] = {
    "QLNOSTOP", "QUARELRC", "QLSTRNGS", "QL_LANG", "HOME",  "INCDIR", "OPCODEDIR", "OPCODEDIR64",
    "RAWWAVE_PATH", "SADIR", "SFDIR", "SFOUTYP", "SNAPDIR", "SSDIR", "MFDIR"};

constexpr int kPresetSlots = 16;
// Both sizes include the NUL, so a preset holds a name of at most 31 characters and a value of at
// most 479.
constexpr size_t kPresetNameSize = 32;
constexpr size_t kPresetValueSize = 480;

// A slot is free when name[0] is NUL; its value bytes mean nothing then.
struct GlobalEnvPreset {
    char name[kPresetNameSize];
    char value[kPresetValueSize];
};

// Process-wide: hosts may set presets while other threads create engines.
GlobalEnvPreset presets[kPresetSlots];
// Guards every read and write of presets; hold it only for short copies and look-ups.
std::mutex presetMutex;

// The underscore counts as a letter here, so it may also start a name.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts a letter or underscore followed by letters, digits or underscores. NULL and the empty
// string fail at the first test, because the NUL is not a letter; "2X" fails there too.
bool valid_env_name(const char *name)
{
    if (!name || !is_alpha(*name))
        return false;
    for (const char *p = name + 1; *p; p++)
        if (!is_alpha(*p) && !is_digit(*p))
            return false;
    return true;
}

EnvironmentEntry **env_table(QUAREL *q) { return static_cast<EnvironmentEntry **>(q->environmentTable); }

// Needs an existing table, so callers test environmentTable first. Names compare case-sensitively.
EnvironmentEntry *find_entry(QUAREL *q, const char *name)
{
    for (EnvironmentEntry *e = env_table(q)[name_hash_8(name)]; e; e = e->next)
        if (std::strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

// Each entry is a single block that also holds its directory array and texts, so one mfree per
// entry releases everything, including arrays handed out earlier by quarelGetSearchPathFromEnv.
void free_search_path_cache(QUAREL *q)
{
    auto *e = static_cast<SearchPathCacheEntry *>(q->searchPathCache);
    q->searchPathCache = nullptr;
    while (e) {
        // Read before the block that holds it is released.
        SearchPathCacheEntry *next = e->next;
        mfree(q, e);
        e = next;
    }
}

// Calls `f(piece, length)` for every non-empty ';'-separated piece of `s`.
template <class F>
void for_each_piece(const char *s, F &&f)
{
    // Pieces are passed as pointer and length and are not NUL-terminated. Empty ones are skipped:
    // "a;;b;" yields "a" and "b".
    while (*s) {
        const char *end = std::strchr(s, ';');
        size_t len = end ? static_cast<size_t>(end - s) : std::strlen(s);
        if (len)
            f(s, len);
        s += len;
        if (*s == ';')
            s++;
    }
}

// Whether the piece [s, s+len) of `list` occurred earlier in it.
bool seen_before(const char *list, const char *s, size_t len)
{
    bool found = false;
    // `s` must point into `list` itself: the test p < s compares positions, which keeps a piece
    // from matching itself. In "SFDIR;SSDIR;SFDIR" only the third piece is reported as seen.
    for_each_piece(list, [&](const char *p, size_t n) {
        if (!found && p < s && n == len && std::memcmp(p, s, len) == 0)
            found = true;
    });
    return found;
}

// Writes the directory form of a path piece ('/' separators, exactly one
// trailing '/') to `out`, returns its length without the NUL.
size_t directory_form(const char *s, size_t len, char *out)
{
    // Needs room for len + 2 bytes, the worst case of an added '/' and the NUL. "/snd//" becomes
    // "/snd/", and a piece of slashes alone shrinks to nothing before the single '/' is put back,
    // so the root stays "/".
    size_t n = 0;
    for (size_t i = 0; i < len; i++)
        out[n++] = s[i] == '\\' ? '/' : s[i];
    while (n > 0 && out[n - 1] == '/')
        n--;
    out[n++] = '/';
    out[n] = '\0';
    return n;
}

}  // namespace

extern "C" {

QL_API const char *quarelGetEnv(QUAREL *q, const char *name)
{
    if (!name || !*name)
        return nullptr;
    // With an engine, only its own table answers; presets and the process environment reach it
    // through quarelInitEnv alone. A missing variable and one stored with a NULL value both give
    // NULL.
    if (q) {
        if (!q->environmentTable)
            return nullptr;
        EnvironmentEntry *e = find_entry(q, name);
        // The table keeps ownership: setting the same variable again frees this text.
        return e ? e->value : nullptr;
    }
    // A slot can change under another thread's quarelSetGlobalEnv: hand out
    // a per-thread copy rather than the slot itself.
    thread_local char value[kPresetValueSize];
    {
        std::lock_guard<std::mutex> lock(presetMutex);
        for (const GlobalEnvPreset &p : presets) {
            if (p.name[0] && std::strcmp(p.name, name) == 0) {
                // The next preset found on the same thread overwrites this copy, so a caller that
                // needs two values at once must save the first.
                std::memcpy(value, p.value, kPresetValueSize);
                return value;
            }
        }
    }
    return std::getenv(name);
}

QL_API int quarelSetGlobalEnv(const char *name, const char *value)
{
    // A name no engine could take would make every later pre-compilation fail.
    if (!valid_env_name(name) || std::strlen(name) >= kPresetNameSize)
        return -1;
    if (value && std::strlen(value) >= kPresetValueSize)
        return -1;
    // Held until return, so finding a slot and filling it are one step for other threads.
    std::lock_guard<std::mutex> lock(presetMutex);
    // The slot holding the name first, so a name is never held twice.
    GlobalEnvPreset *slot = nullptr;
    for (GlobalEnvPreset &p : presets)
        if (p.name[0] && std::strcmp(p.name, name) == 0) {
            slot = &p;
            break;
        }
    // A free slot is sought only when there is a value to store. Removing a name that is not held
    // therefore returns -1, as does adding a name when all 16 slots are taken.
    if (!slot && value)
        for (GlobalEnvPreset &p : presets)
            if (!p.name[0]) {
                slot = &p;
                break;
            }
    if (!slot)
        return -1;
    if (!value) {
        // Clearing the first character is enough to free the slot.
        slot->name[0] = '\0';
        return 0;
    }
    // Both copies fit because the lengths were checked on entry.
    std::strcpy(slot->name, name);
    std::strcpy(slot->value, value);
    return 0;
}

QL_API int quarelSetEnv(QUAREL *q, const char *name, const char *value)
{
    if (!q || !valid_env_name(name) || !q->environmentTable)
        return -1;
    // Cached directories were computed from the old values, so any change drops the whole cache.
    // Arrays from quarelGetSearchPathFromEnv must not be used after this call.
    free_search_path_cache(q);
    char *copy = nullptr;
    if (value) {
        // Copied before the old value is released: `value` may be that very text, and if memory
        // runs out the old setting survives.
        copy = copy_text(q, value);
        if (!copy)
            return QUAREL_MEMORY;
    }
    EnvironmentEntry *e = find_entry(q, name);
    if (e) {
        mfree(q, e->value);
        e->value = copy;
    } else {
        e = static_cast<EnvironmentEntry *>(mmalloc(q, sizeof(EnvironmentEntry)));
        char *nameCopy = e ? copy_text(q, name) : nullptr;
        // Covers failure of either allocation. Nothing has been linked yet, so the table is
        // unchanged.
        if (!nameCopy) {
            mfree(q, e);
            mfree(q, copy);
            return QUAREL_MEMORY;
        }
        e->name = nameCopy;
        e->value = copy;
        EnvironmentEntry **bucket = &env_table(q)[name_hash_8(name)];
        // Linked at the head of the chain only once name and value are filled in.
        e->next = *bucket;
        *bucket = e;
    }
    if (q->options->debug) {
        quarelMessage(q, Str("Environment variable '%s' has been set to "), name);
        if (value)
            quarelMessage(q, "'%s'\n", value);
        else
            quarelMessage(q, "%s", "NULL\n");
    }
    return 0;
}

}  // extern "C"

namespace {

// Shared by append and prepend. With no old value it simply sets the variable; with an old value,
// a NULL or empty addition changes nothing and returns 0.
int join_env(QUAREL *q, const char *name, const char *value, bool append)
{
    if (!q || !valid_env_name(name))
        return -1;
    const char *old = quarelGetEnv(q, name);
    if (!old)
        return quarelSetEnv(q, name, value);
    if (!value || !*value)
        return 0;
    size_t lo = std::strlen(old), lv = std::strlen(value);
    // The two extra bytes are the ';' and the NUL. Appending "/b" to "/a" takes 2 + 2 + 2 = 6
    // bytes and gives "/a;/b"; prepending gives "/b;/a".
    char *joined = static_cast<char *>(mmalloc(q, lo + lv + 2));
    if (!joined)
        return QUAREL_MEMORY;
    const char *first = append ? old : value;
    const char *second = append ? value : old;
    size_t lf = append ? lo : lv;
    std::memcpy(joined, first, lf);
    joined[lf] = ';';
    std::strcpy(joined + lf + 1, second);
    // `old` belongs to the table and is freed by this call, so the joined text has to be complete
    // beforehand.
    int r = quarelSetEnv(q, name, joined);
    mfree(q, joined);
    return r;
}

}  // namespace

extern "C" {

QL_API int quarelAppendEnv(QUAREL *q, const char *name, const char *value)
{
    return join_env(q, name, value, true);
}

QL_API int quarelPrependEnv(QUAREL *q, const char *name, const char *value)
{
    return join_env(q, name, value, false);
}

int quarelInitEnv(QUAREL *q)
{
    if (q->environmentTable)
        return 0;
    // The table must exist before the first quarelSetEnv, which refuses to work without it. Zeroed
    // memory makes every bucket an empty chain.
    q->environmentTable = mcalloc(q, kBuckets * sizeof(EnvironmentEntry *));
    if (!q->environmentTable)
        return QUAREL_MEMORY;
    for (const char *name : processEnvNames) {
        const char *v = std::getenv(name);
        if (v) {
            int r = quarelSetEnv(q, name, v);
            if (r != 0)
                return r;
        }
    }
    // Presets override the process environment. Work on a snapshot so no
    // lock is held while the engine allocates or prints.
    GlobalEnvPreset snapshot[kPresetSlots];
    {
        std::lock_guard<std::mutex> lock(presetMutex);
        std::memcpy(snapshot, presets, sizeof snapshot);
    }
    // Runs after the process variables, so a preset replaces the value of an entry that already
    // exists.
    for (const GlobalEnvPreset &p : snapshot) {
        if (p.name[0]) {
            int r = quarelSetEnv(q, p.name, p.value);
            if (r != 0)
                return r;
        }
    }
    return 0;
}

int quarelParseEnv(QUAREL *q, const char *setting)
{
    if (!setting)
        setting = "";
    char *copy = static_cast<char *>(std::malloc(std::strlen(setting) + 1));
    if (!copy) {
        quarelMessage(q, "%s", Str(" *** memory allocation failure\n"));
        return QUAREL_MEMORY;
    }
    std::strcpy(copy, setting);
    int r;
    // The split is at the first '=', so the value may itself contain '='. A missing '=' and an
    // empty name, as in "=x", are both rejected, and so is a NULL setting, which is treated as "".
    char *eq = std::strchr(copy, '=');
    if (!eq || eq == copy) {
        quarelMessage(q, "%s", Str(" *** invalid format for --env\n"));
        r = -1;
    } else {
        *eq = '\0';
        const char *value = eq + 1;
        bool append = false;
        // For "SFDIR+=/x" the '+' is cut off, leaving the name "SFDIR" and the value "/x". "+=x"
        // leaves an empty name, which the check below rejects.
        if (eq[-1] == '+') {
            append = true;
            eq[-1] = '\0';
        }
        if (!valid_env_name(copy)) {
            quarelMessage(q, "%s", Str(" *** invalid environment variable name\n"));
            r = -1;
        } else {
            r = append ? quarelAppendEnv(q, copy, value) : quarelSetEnv(q, copy, value);
            if (r == QUAREL_MEMORY)
                quarelMessage(q, "%s", Str(" *** memory allocation failure\n"));
            else if (r != 0)
                quarelMessage(q, "%s", Str(" *** error setting environment variable\n"));
        }
    }
    std::free(copy);
    return r;
}

// Turns a list of variable names into a NULL-terminated directory array, built once per list text.
// The array belongs to the engine: callers must not free it, and the next quarelSetEnv invalidates
// it.
QL_API char **quarelGetSearchPathFromEnv(QUAREL *q, const char *variableList)
{
    if (!q || !variableList)
        return nullptr;
    for (auto *e = static_cast<SearchPathCacheEntry *>(q->searchPathCache); e; e = e->next)
        if (std::strcmp(e->listText, variableList) == 0)
            return e->directories;

    // First pass: how many directories and how much text, at most.
    size_t count = 0, textBytes = 0;
    // Both passes use this one walk, so the second meets the same pieces the first one measured.
    auto each_directory_piece = [&](auto &&f) {
        for_each_piece(variableList, [&](const char *name, size_t len) {
            if (seen_before(variableList, name, len))
                return;
            // Names of up to 63 characters are terminated here without an allocation.
            char buf[64];
            char *key = len < sizeof buf ? buf : copy_text(q, name, len);
            if (!key)
                return;
            std::memcpy(key, name, len);
            key[len] = '\0';
            const char *value = quarelGetEnv(q, key);
            if (key != buf)
                mfree(q, key);
            if (value && *value)
                for_each_piece(value, f);
        });
    };
    each_directory_piece([&](const char *, size_t len) {
        count++;
        // Matches the most directory_form can write for a piece: its length, a '/' and a NUL.
        textBytes += len + 2;
    });

    size_t listLen = std::strlen(variableList);
    // With SFDIR "/a;/b" and SSDIR "/c/", the list "SFDIR;SSDIR" counts 3 directories: 4 pointers
    // including the NULL, 12 bytes of list text and 4 + 4 + 5 = 13 bytes of directory text.
    size_t size = sizeof(SearchPathCacheEntry) + (count + 1) * sizeof(char *) + listLen + 1 + textBytes;
    auto *entry = static_cast<SearchPathCacheEntry *>(mmalloc(q, size));
    if (!entry)
        return nullptr;
    entry->directories = reinterpret_cast<char **>(entry + 1);
    entry->listText = reinterpret_cast<char *>(entry->directories + count + 1);
    std::memcpy(entry->listText, variableList, listLen + 1);

    // Second pass: the directories in the order met, then reversed so the
    // last one met comes first, keeping each text only where it is first.
    char *cursor = entry->listText + listLen + 1;
    size_t n = 0;
    each_directory_piece([&](const char *s, size_t len) {
        entry->directories[n++] = cursor;
        // directory_form's result leaves out the NUL, hence the extra 1.
        cursor += directory_form(s, len, cursor) + 1;
    });
    // Here j is one past the element to swap. "/a/", "/b/", "/c/" becomes "/c/", "/b/", "/a/", so
    // a directory added with quarelAppendEnv is searched before the older ones.
    for (size_t i = 0, j = n; i + 1 < j; i++, j--) {
        char *t = entry->directories[i];
        entry->directories[i] = entry->directories[j - 1];
        entry->directories[j - 1] = t;
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        bool dup = false;
        // Compares the normalised texts, so "/a" and "/a/" count as one directory. After the
        // reversal, the occurrence met last is the one kept.
        for (size_t k = 0; k < kept && !dup; k++)
            dup = std::strcmp(entry->directories[k], entry->directories[i]) == 0;
        if (!dup)
            entry->directories[kept++] = entry->directories[i];
    }
    // Always fits: kept is at most count, and the array has count + 1 places.
    entry->directories[kept] = nullptr;

    entry->next = static_cast<SearchPathCacheEntry *>(q->searchPathCache);
    q->searchPathCache = entry;
    if (q->options->debug) {
        quarelDebugMsg(q, "Creating search path cache for '%s':", variableList);
        for (size_t i = 0; i < kept; i++)
            quarelDebugMsg(q, "%5d: \"%s\"", static_cast<int>(i + 1), entry->directories[i]);
    }
    return entry->directories;
}

QL_API char *quarelConvertPathname(QUAREL *q, const char *path)
{
    if (!path || !*path)
        return nullptr;
    size_t len = std::strlen(path);
    // A path ending in a separator names no file, so it gives NULL, as does "/" alone. The split
    // functions below rely on this: text always follows the last '/'.
    if (path[len - 1] == '/' || path[len - 1] == '\\')
        return nullptr;
    char *c = copy_text(q, path, len);
    if (c)
        for (char *p = c; *p; p++)
            if (*p == '\\')
                *p = '/';
    return c;
}

QL_API int quarelIsNameFullpath(const char *path) { return path && path[0] == '/'; }

QL_API int quarelIsNameRelativePath(const char *path)
{
    // Only '/' is recognised, so a path with backslashes should pass through quarelConvertPathname
    // first.
    return path && path[0] != '/' && std::strchr(path, '/') != nullptr;
}

// The empty string also counts as a bare filename.
QL_API int quarelIsNameJustFilename(const char *path) { return path && !std::strchr(path, '/'); }

QL_API char *quarelConcatenatePaths(QUAREL *q, const char *directory, const char *name)
{
    if (!name)
        return nullptr;
    // An absolute name ignores the directory. Either way the result is a new engine-memory string
    // that the caller frees.
    if (quarelIsNameFullpath(name))
        return copy_text(q, name);
    // Drops a single leading "./"; "../" is kept as it is.
    if (name[0] == '.' && name[1] == '/')
        name += 2;
    size_t ld = directory ? std::strlen(directory) : 0;
    // No directory: the name stays relative to the current directory.
    if (ld == 0)
        return copy_text(q, name);
    bool sep = directory[ld - 1] != '/';
    size_t ln = std::strlen(name);
    // `sep` adds 0 or 1. "/a" with "./b.wav" needs 2 + 1 + 5 + 1 = 9 bytes for "/a/b.wav".
    char *r = static_cast<char *>(mmalloc(q, ld + sep + ln + 1));
    if (!r)
        return nullptr;
    std::memcpy(r, directory, ld);
    if (sep)
        r[ld] = '/';
    std::memcpy(r + ld + sep, name, ln + 1);
    return r;
}

QL_API char *quarelSplitDirectoryFromPath(QUAREL *q, const char *path)
{
    char *c = quarelConvertPathname(q, path);
    if (!c)
        return nullptr;
    char *slash = std::strrchr(c, '/');
    // Excludes the slash: "a/b.wav" gives "a". Both "b.wav" and "/b.wav" copy zero characters, so
    // the result does not tell the root from no directory; quarelGetDirectoryForPath does.
    char *r = copy_text(q, c, slash ? static_cast<size_t>(slash - c) : 0);
    mfree(q, c);
    return r;
}

QL_API char *quarelSplitFilenameFromPath(QUAREL *q, const char *path)
{
    char *c = quarelConvertPathname(q, path);
    if (!c)
        return nullptr;
    char *slash = std::strrchr(c, '/');
    char *r = copy_text(q, slash ? slash + 1 : c);
    mfree(q, c);
    return r;
}

QL_API char *quarelGetDirectoryForPath(QUAREL *q, const char *path)
{
    char *c = quarelConvertPathname(q, path);
    if (!c)
        return nullptr;
    char *slash = std::strrchr(c, '/');
    char *r = nullptr;
    // A leading '/' guarantees that `slash` is not NULL. "/a/b" gives "/a", while "/b" needs its
    // own case to give "/" instead of an empty text.
    if (c[0] == '/') {
        r = slash == c ? copy_text(q, "/") : copy_text(q, c, static_cast<size_t>(slash - c));
        mfree(q, c);
        return r;
    }
    char cwd[512];
    if (!getcwd(cwd, sizeof cwd)) {
        // Saved first, since releasing memory may change errno.
        int err = errno;
        mfree(q, c);
        if (err == ERANGE)
            quarelDie(q, "%s", Str("Current directory path name too long\n"));
        else
            quarelDie(q, Str("Cannot read the current directory: %s\n"), std::strerror(err));
        return nullptr;
    }
    if (!slash) {
        r = copy_text(q, cwd);
    } else {
        *slash = '\0';
        // With the name cut off, "a/b.wav" becomes the working directory followed by "/a". Parts
        // such as ".." are not resolved.
        r = quarelConcatenatePaths(q, cwd, c);
    }
    mfree(q, c);
    return r;
}

}  // extern "C"
