// File opening by name and kind, and the engine's open-file registry.
#include "engine/core/files.h"
#include "engine/core/engine.h"
#include "engine/core/subsystems.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opcodes may open and close files from performance threads, so list
// updates are serialised. Opening is rare; one lock for all engines will do.
std::mutex fileListLock;

bool is_directory(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int open_for_reading(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A directory of that name is not the file asked for.
    if (fd >= 0 && is_directory(fd)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int open_for_writing(const char *path)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

FILE *open_stream(const char *path, const char *mode)
{
    FILE *f = std::fopen(path, mode);
    if (f && is_directory(fileno(f))) {
        std::fclose(f);
        f = nullptr;
    }
    return f;
}

// True when a file could be written at path. An existing file is opened
// without truncation; a missing one is created exclusively and removed
// again, so nothing that was there before is touched.
bool can_write_at(const char *path)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            unlink(path);
            return true;
        }
        if (errno != EEXIST)
            return false;
        fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != ENOENT)  // gone in between: try creating once more
            return false;
    }
    return false;
}

// Finds the path at which `tryOpen` succeeds: the name itself when reading,
// the search directories of envList, and the name relative to the working
// directory last when writing. An absolute name is never searched for.
// Returns the path (engine memory) or NULL.
template <class TryOpen>
char *search_on_path(QUAREL *q, const char *name, const char *envList, bool writing,
                     TryOpen &&tryOpen)
{
    char *converted = quarelConvertPathname(q, name);
    if (!converted)
        return nullptr;
    bool absolute = quarelIsNameFullpath(converted);
    if (!writing || absolute) {
        if (tryOpen(converted))
            return converted;
        if (absolute) {
            mfree(q, converted);
            return nullptr;
        }
    }
    if (envList && *envList) {
        char **dirs = quarelGetSearchPathFromEnv(q, envList);
        for (size_t i = 0; dirs && dirs[i]; i++) {
            char *path = quarelConcatenatePaths(q, dirs[i], converted);
            if (!path)
                continue;
            if (tryOpen(path)) {
                mfree(q, converted);
                return path;
            }
            mfree(q, path);
        }
    }
    if (writing && tryOpen(converted))
        return converted;
    mfree(q, converted);
    return nullptr;
}

// The descriptor, stream and sound file of an open under way: closed
// unless the open completes, also when a fatal error unwinds through it.
struct PendingOpen {
    int fd = -1;
    FILE *stream = nullptr;
    SNDFILE *soundFile = nullptr;

    ~PendingOpen()
    {
        if (soundFile)
            sf_close(soundFile);
        if (stream)
            std::fclose(stream);
        if (fd >= 0)
            close(fd);
    }
    void release()
    {
        fd = -1;
        stream = nullptr;
        soundFile = nullptr;
    }
};

// The caller's engine-memory path, freed on every way out.
struct EnginePath {
    QUAREL *q;
    char *path = nullptr;
    ~EnginePath() { mfree(q, path); }
};

bool ends_in_sd2(const char *name)
{
    size_t n = std::strlen(name);
    if (n <= 4)
        return false;
    const char *e = name + n - 4;
    return e[0] == '.' && (e[1] == 's' || e[1] == 'S') && (e[2] == 'd' || e[2] == 'D') &&
           e[3] == '2';
}

FileHandle *new_record(QUAREL *q, int type, const char *fullName)
{
    size_t len = std::strlen(fullName);
    auto *fh = static_cast<FileHandle *>(mmalloc(q, sizeof(FileHandle) + len + 1));
    if (!fh)
        return nullptr;
    fh->next = fh->prev = nullptr;
    fh->type = type;
    fh->fd = -1;
    fh->stream = nullptr;
    fh->soundFile = nullptr;
    fh->fullName = reinterpret_cast<char *>(fh + 1);
    std::memcpy(fh->fullName, fullName, len + 1);
    return fh;
}

void link_record(QUAREL *q, FileHandle *fh)
{
    std::lock_guard<std::mutex> lock(fileListLock);
    fh->prev = nullptr;
    fh->next = q->openFileList;
    if (fh->next)
        fh->next->prev = fh;
    q->openFileList = fh;
}

// Unlinks fh when it is on the engine's list; false when it is not.
bool unlink_record(QUAREL *q, FileHandle *fh)
{
    std::lock_guard<std::mutex> lock(fileListLock);
    FileHandle *p = q->openFileList;
    while (p && p != fh)
        p = p->next;
    if (!p)
        return false;
    if (fh->prev)
        fh->prev->next = fh->next;
    else
        q->openFileList = fh->next;
    if (fh->next)
        fh->next->prev = fh->prev;
    return true;
}

void store_handle(void *handle, int type, int fd, FILE *stream, SNDFILE *soundFile)
{
    if (!handle)
        return;
    switch (type) {
    case QL_FILE_READ:
    case QL_FILE_WRITE: *static_cast<int *>(handle) = fd; break;
    case QL_FILE_STREAM: *static_cast<FILE **>(handle) = stream; break;
    default: *static_cast<SNDFILE **>(handle) = soundFile; break;
    }
}

}  // namespace

extern "C" {

QL_API FileHandle *quarelFileOpenWithType(QUAREL *q, void *handle, int type, const char *name,
                                          void *parameter, const char *envList,
                                          int fileTypeCode, int isTemporary)
{
    if (!q)
        return nullptr;
    if (type < QL_FILE_READ || type > QL_FILE_SOUND_WRITE) {
        quarelErrorMsg(q, Str("internal error: quarelFileOpen(): invalid type: %d"), type);
        return nullptr;
    }
    PendingOpen pending;
    EnginePath found{q};
    auto fail = [&]() -> FileHandle * {
        store_handle(handle, type, -1, nullptr, nullptr);
        return nullptr;
    };

    const char *mode = type == QL_FILE_STREAM ? static_cast<const char *>(parameter) : nullptr;
    auto *info = static_cast<SF_INFO *>(parameter);
    if (!name || (type == QL_FILE_STREAM && !mode))
        return fail();
    // Refused before anything is created, so a bad description cannot
    // truncate an existing file.
    if (type == QL_FILE_SOUND_WRITE && (!info || !sf_format_check(info)))
        return fail();
    bool writing = type == QL_FILE_WRITE || type == QL_FILE_SOUND_WRITE;

    const char *fullName = name;
    if (envList) {
        if (type == QL_FILE_STREAM)
            found.path = search_on_path(q, name, envList, mode[0] == 'w', [&](const char *p) {
                return (pending.stream = open_stream(p, mode)) != nullptr;
            });
        else
            found.path = search_on_path(q, name, envList, writing, [&](const char *p) {
                pending.fd = writing ? open_for_writing(p) : open_for_reading(p);
                return pending.fd >= 0;
            });
        if (!found.path)
            return fail();
        fullName = found.path;
    } else if (type == QL_FILE_STREAM) {
        pending.stream = open_stream(name, mode);
    } else {
        pending.fd = writing ? open_for_writing(name) : open_for_reading(name);
    }
    if (!pending.stream && pending.fd < 0)
        return fail();

    // libsndfile closes the descriptor of a failed open whatever it is told,
    // so each attempt gets a descriptor of its own to keep or close; the
    // sound file owns the descriptor it reads or writes through.
    auto sound_open = [&](int sfMode, SF_INFO *with) -> SNDFILE * {
        int d = fcntl(pending.fd, F_DUPFD_CLOEXEC, 0);
        return d < 0 ? nullptr : sf_open_fd(d, sfMode, with, SF_TRUE);
    };
    int reportedType = fileTypeCode;
    if (type == QL_FILE_SOUND_READ) {
        SF_INFO own;
        std::memset(&own, 0, sizeof own);
        pending.soundFile = sound_open(SFM_READ, &own);
        if (!pending.soundFile && ends_in_sd2(fullName)) {
            // libsndfile reads these only by name.
            std::memset(&own, 0, sizeof own);
            pending.soundFile = sf_open(fullName, SFM_READ, &own);
        }
        int format = own.format;
        if (pending.soundFile) {
            if (info)
                *info = own;
        } else {
            // A headerless file: the caller's description says what it holds.
            if (!info || lseek(pending.fd, 0, SEEK_SET) != 0)
                return fail();
            pending.soundFile = sound_open(SFM_READ, info);
            if (!pending.soundFile)
                return fail();
            format = info->format;
        }
        if (reportedType == 36)
            reportedType = sftype2qlfiletype(format);
    } else if (type == QL_FILE_SOUND_WRITE) {
        pending.soundFile = sound_open(SFM_WRITE, info);
        if (!pending.soundFile)
            return fail();
        sf_command(pending.soundFile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    if (pending.soundFile) {
        close(pending.fd);
        pending.fd = -1;
    }

    FileHandle *fh = new_record(q, type, fullName);
    if (!fh)
        return fail();
    fh->fd = pending.fd;
    fh->stream = pending.stream;
    fh->soundFile = pending.soundFile;
    pending.release();
    store_handle(handle, type, fh->fd, fh->stream, fh->soundFile);
    link_record(q, fh);

    if (auto callback = q->fileOpenCallback) {
        int isOutput = writing || (type == QL_FILE_STREAM && mode[0] == 'w');
        quarel::foreignCall(q, [&] {
            callback(q, fh->fullName, reportedType, isOutput, isTemporary);
        });
    }
    return fh;
}

QL_API FileHandle *quarelFileOpen(QUAREL *q, void *handle, int type, const char *name,
                                  void *parameter, const char *envList)
{
    return quarelFileOpenWithType(q, handle, type, name, parameter, envList, 0, 0);
}

QL_API FileHandle *quarelCreateFileHandle(QUAREL *q, void *openHandle, int type,
                                          const char *fullName)
{
    if (!q || !openHandle || !fullName || !*fullName)
        return nullptr;
    if (type < QL_FILE_READ || type > QL_FILE_SOUND_WRITE) {
        quarelErrorMsg(q, Str("internal error: quarelCreateFileHandle(): invalid type: %d"),
                       type);
        return nullptr;
    }
    FileHandle *fh = new_record(q, type, fullName);
    if (!fh)
        return nullptr;
    switch (type) {
    case QL_FILE_READ:
    case QL_FILE_WRITE: fh->fd = *static_cast<int *>(openHandle); break;
    case QL_FILE_STREAM: fh->stream = *static_cast<FILE **>(openHandle); break;
    default: fh->soundFile = *static_cast<SNDFILE **>(openHandle); break;
    }
    link_record(q, fh);
    return fh;
}

QL_API const char *quarelGetFileName(FileHandle *fh) { return fh ? fh->fullName : nullptr; }

QL_API int quarelFileClose(QUAREL *q, FileHandle *fh)
{
    if (!q || !fh)
        return -1;
    // Only records on this engine's list are read: a stale or foreign
    // pointer is reported, not dereferenced.
    if (!unlink_record(q, fh)) {
        quarelErrorMsg(q, Str("internal error: quarelFileClose(): unknown file handle %p"),
                       static_cast<void *>(fh));
        return -1;
    }
    int r;
    switch (fh->type) {
    case QL_FILE_READ:
    case QL_FILE_WRITE: r = close(fh->fd); break;
    case QL_FILE_STREAM: r = std::fclose(fh->stream); break;
    case QL_FILE_SOUND_READ:
    case QL_FILE_SOUND_WRITE:
        r = sf_close(fh->soundFile);
        if (fh->fd >= 0)
            r |= close(fh->fd);
        break;
    default: r = -1; break;
    }
    mfree(q, fh);
    return r;
}

void close_all_files(QUAREL *q)
{
    while (q->openFileList)
        quarelFileClose(q, q->openFileList);
}

QL_API char *quarelFindInputFile(QUAREL *q, const char *name, const char *envList)
{
    if (!q || !name)
        return nullptr;
    return search_on_path(q, name, envList, false, [](const char *p) {
        int fd = open_for_reading(p);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    });
}

QL_API char *quarelFindOutputFile(QUAREL *q, const char *name, const char *envList)
{
    if (!q || !name)
        return nullptr;
    return search_on_path(q, name, envList, true, can_write_at);
}

}  // extern "C"
