// Temporary files. A fresh name is always an existing file that this
// engine created exclusively, so no other process can slip a file or a
// link in under that name before the engine writes it.
#include "engine/core/tmpfiles.h"
#include "engine/core/engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file to remove at reset.
struct TempFileEntry {
    char *name;
    TempFileEntry *next;
};

// A file made by quarelTmpFileName, with the descriptor that proves at
// reset that the name still means that file.
struct CreatedTempFile {
    char *name;
    int fd;
    CreatedTempFile *next;
};

struct TempFileState {
    TempFileEntry *tempFiles;  // newest first
    CreatedTempFile *created;  // newest first
};

TempFileState *state_of(QUAREL *q)
{
    if (!q->tempFiles)
        q->tempFiles = mcalloc(q, sizeof(TempFileState));
    return static_cast<TempFileState *>(q->tempFiles);
}

const char *tmp_directory()
{
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : nullptr;
}

// Writes the pattern into buf; false when it does not fit in size bytes.
bool write_pattern(char *buf, size_t size)
{
    const char *dir = tmp_directory();
    int n = dir ? std::snprintf(buf, size, "%s/quarel-XXXXXX", dir)
                : std::snprintf(buf, size, "%s", "/tmp/quarel-XXXXXX");
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool same_file(int fd, const char *name)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(name, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void remove_reporting(QUAREL *q, const char *name)
{
    quarelMessage(q, Str("Removing temporary file %s ...\n"), name);
    if (unlink(name) != 0)
        quarelMessage(q, Str("WARNING: could not remove %s\n"), name);
}

}  // namespace

extern "C" {

char *quarelTmpFileName(QUAREL *q, char *buffer, const char *extension)
{
    if (!q)
        return nullptr;
    size_t extLen = extension && *extension ? std::strlen(extension) : 0;
    size_t size = buffer ? 204 : 200 + extLen;
    TempFileState *st = state_of(q);
    char *buf = buffer ? buffer : static_cast<char *>(mmalloc(q, size));
    // Made before the file, so a failure here leaves nothing on disk.
    auto *rec = static_cast<CreatedTempFile *>(mmalloc(q, sizeof(CreatedTempFile) + size));
    int fd = -1;
    if (st && buf && rec && write_pattern(buf, size) && std::strlen(buf) + extLen < size) {
        // The generated part has no '.', so the extension is simply added.
        if (extLen)
            std::strcat(buf, extension);
        fd = mkstemps(buf, static_cast<int>(extLen));
    }
    if (fd < 0) {
        mfree(q, rec);
        if (!buffer)
            mfree(q, buf);
        quarelDie(q, "%s", Str(" *** cannot create temporary file"));
        return nullptr;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    rec->name = reinterpret_cast<char *>(rec + 1);
    std::strcpy(rec->name, buf);
    rec->fd = fd;
    rec->next = st->created;
    st->created = rec;
    return buf;
}

char *mytmpnam(char *buffer)
{
    const char *dir = tmp_directory();
    std::strcpy(buffer, dir ? dir : "/tmp");
    std::strcat(buffer, "/quarel-XXXXXX");
    int fd = mkstemp(buffer);
    if (fd < 0)
        return nullptr;
    close(fd);
    return buffer;
}

int tmpfile_descriptor(QUAREL *q, const char *name)
{
    auto *st = q && name ? static_cast<TempFileState *>(q->tempFiles) : nullptr;
    for (CreatedTempFile *c = st ? st->created : nullptr; c; c = c->next)
        if (std::strcmp(c->name, name) == 0)
            return c->fd;
    return -1;
}

void add_tmpfile(QUAREL *q, const char *name)
{
    if (!q || !name)
        return;
    TempFileState *st = state_of(q);
    size_t len = std::strlen(name);
    auto *e = static_cast<TempFileEntry *>(mmalloc(q, sizeof(TempFileEntry) + len + 1));
    if (!st || !e)
        return;
    e->name = reinterpret_cast<char *>(e + 1);
    std::memcpy(e->name, name, len + 1);
    e->next = st->tempFiles;
    st->tempFiles = e;
}

void remove_tmpfiles(QUAREL *q)
{
    auto *st = static_cast<TempFileState *>(q->tempFiles);
    if (!st)
        return;
    while (TempFileEntry *e = st->tempFiles) {
        st->tempFiles = e->next;
        remove_reporting(q, e->name);
        mfree(q, e);
    }
    // Files made but never listed (their users removed them, or a failure
    // came before the listing): removed only while the name is still ours.
    while (CreatedTempFile *c = st->created) {
        st->created = c->next;
        if (same_file(c->fd, c->name))
            remove_reporting(q, c->name);
        close(c->fd);
        mfree(q, c);
    }
    q->tempFiles = nullptr;
    mfree(q, st);
}

}  // extern "C"
