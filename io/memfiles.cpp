// The engine's caches of files loaded whole.
#include "io/memfiles.h"
#include "engine/core/subsystems.h"
#include "engine/core/engine.h"
#include "engine/core/files.h"
#include "engine/core/registry.h"

#include <sndfile.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Keeps files in engine memory so that a second request for the same name gets the record already
// loaded. Data files sit in one linked list as raw bytes, and sound files in a hash table of 256
// buckets as floats; both hang from the engine's memoryFiles pointer, which is filled on first
// use. A lookup compares the name as the caller gave it, and a miss opens the file, reads it whole
// and links a new record. The records belong to the cache, so callers must not free them.
constexpr size_t kNameRoom = sizeof(LoadedFile::name);

struct MemoryFileState {
    LoadedFile *loadedFiles;            // load order
    LoadedSoundFile **loadedSoundFiles; // 256 buckets, made on first use
};

// Makes the state on the first call. The code relies on mcalloc returning zeroed memory, since
// both pointers must start out null. Callers check for a null result.
MemoryFileState *memory_files(QUAREL *q)
{
    if (!q->memoryFiles)
        q->memoryFiles = mcalloc(q, sizeof(MemoryFileState));
    return static_cast<MemoryFileState *>(q->memoryFiles);
}

// Frees the byte block and then the record that points to it. It does not unlink the record, so
// the caller has to take it off the list first.
void free_entry(QUAREL *q, LoadedFile *f)
{
    if (f->begin)
        mfree(q, f->begin);
    mfree(q, f);
}

// The whole file in engine memory, or null; the file is closed in every
// case.
unsigned char *read_whole(QUAREL *q, const char *path, int32_t *length, bool *opened)
{
    *opened = false;
    // Closed on every way out, the fatal one of a failed allocation too.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "rb"), std::fclose);
    FILE *f = file.get();
    if (!f)
        return nullptr;
    *opened = true;
    unsigned char *bytes = nullptr;
    // Stays -1 when the seek to the end fails, so the range test below turns that case away too.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    // An empty file gives null, as does one above INT32_MAX bytes, because the length is handed
    // back as an int32_t.
    if (size > 0 && size <= INT32_MAX && std::fseek(f, 0, SEEK_SET) == 0) {
        bytes = static_cast<unsigned char *>(mmalloc(q, static_cast<size_t>(size)));
        // A short read counts as failure: the partial block is freed and the caller sees null.
        if (bytes && std::fread(bytes, 1, static_cast<size_t>(size), f) !=
                         static_cast<size_t>(size)) {
            mfree(q, bytes);
            bytes = nullptr;
        }
    }
    *length = bytes ? static_cast<int32_t>(size) : 0;
    return bytes;
}

}  // namespace

extern "C" {

// On a hit the stored record is returned at once, without running the callback or using
// fileTypeCode. The key is the name as given, not the path found, so two spellings of one path are
// loaded separately.
LoadedFile *ldmemfile2withCB(QUAREL *q, const char *name, int fileTypeCode,
                             QuarelLoadedFileRoutine callback)
{
    if (!name)
        return nullptr;
    MemoryFileState *st = memory_files(q);
    if (!st)
        return nullptr;
    // Follows the search and ends up at the null link after the last record, which is where a new
    // record is attached to keep load order.
    LoadedFile **tail = &st->loadedFiles;
    for (LoadedFile *f = st->loadedFiles; f; f = f->next) {
        if (std::strcmp(f->name, name) == 0)
            return f;
        tail = &f->next;
    }
    // The record holds names of up to 255 characters.
    if (std::strlen(name) >= kNameRoom) {
        quarelMessage(q, Str("cannot load %s\n"), name);
        return nullptr;
    }
    // The path is engine memory owned here, so each return below frees it.
    char *path = quarelFindInputFile(q, name, "SADIR");
    if (!path) {
        quarelMessage(q, Str("cannot load %s\n"), name);
        return nullptr;
    }
    int32_t length = 0;
    bool opened = false;
    unsigned char *bytes = read_whole(q, path, &length, &opened);
    // The host is told about a file that was opened even if reading it then failed.
    if (opened)
        quarelNotifyFileOpened(q, path, fileTypeCode, 0, 0);
    auto *entry = bytes ? static_cast<LoadedFile *>(mcalloc(q, sizeof(LoadedFile))) : nullptr;
    if (!entry) {
        if (bytes)
            mfree(q, bytes);
        quarelMessage(q, Str("cannot load %s, or SADIR undefined\n"), path);
        mfree(q, path);
        return nullptr;
    }
    std::memcpy(entry->name, name, std::strlen(name) + 1);
    // The record takes over the bytes here; end points one past the last of them.
    entry->begin = bytes;
    entry->end = bytes + length;
    entry->length = length;
    *tail = entry;
    // The record is already linked when the callback runs, so a refusal can be undone by name:
    // delete_memfile unlinks it and frees both record and bytes.
    if (callback && callback(q, entry) != 0) {
        quarelMessage(q, Str("error processing file %s\n"), name);
        mfree(q, path);
        delete_memfile(q, name);
        return nullptr;
    }
    quarelMessage(q, Str("file %s (%ld bytes) loaded into memory\n"), path,
                  static_cast<long>(length));
    mfree(q, path);
    return entry;
}

LoadedFile *ldmemfile2(QUAREL *q, const char *name, int fileTypeCode)
{
    return ldmemfile2withCB(q, name, fileTypeCode, nullptr);
}

LoadedFile *ldmemfile(QUAREL *q, const char *name)
{
    return ldmemfile2withCB(q, name, 0, nullptr);
}

// Moves the head on before freeing, so the list stays valid throughout. The sound file table is
// left alone, and pointers handed out earlier by ldmemfile become stale.
void rlsmemfiles(QUAREL *q)
{
    auto *st = static_cast<MemoryFileState *>(q->memoryFiles);
    if (!st)
        return;
    while (LoadedFile *f = st->loadedFiles) {
        st->loadedFiles = f->next;
        free_entry(q, f);
    }
}

// Walks by the address of the link rather than by the record, so removing the first record needs
// no special case. It does not create the state when there is none.
int delete_memfile(QUAREL *q, const char *name)
{
    auto *st = static_cast<MemoryFileState *>(q->memoryFiles);
    if (!st || !name)
        return -1;
    for (LoadedFile **pp = &st->loadedFiles; *pp; pp = &(*pp)->next) {
        if (std::strcmp((*pp)->name, name) == 0) {
            LoadedFile *f = *pp;
            *pp = f->next;
            free_entry(q, f);
            return 0;
        }
    }
    return -1;
}

LoadedSoundFile *quarelLoadSoundFile(QUAREL *q, const char *name, void *sfInfo)
{
    if (!name || !*name)
        return nullptr;
    MemoryFileState *st = memory_files(q);
    if (!st)
        return nullptr;
    if (!st->loadedSoundFiles) {
        st->loadedSoundFiles =
            static_cast<LoadedSoundFile **>(mcalloc(q, 256 * sizeof(LoadedSoundFile *)));
        if (!st->loadedSoundFiles)
            return nullptr;
    }
    // The low eight bits choose one of the 256 buckets; the strcmp below settles names that share
    // one.
    unsigned h = name_hash_8(name) & 0xFF;
    auto *info = static_cast<SF_INFO *>(sfInfo);
    for (LoadedSoundFile *f = st->loadedSoundFiles[h]; f; f = f->next) {
        if (std::strcmp(f->name, name) != 0)
            continue;
        // Rebuilds the description from the record. The format joins the two parts split at load:
        // 16-bit PCM WAV, 0x010002, is kept as type 1 and sample format 2, and (1 << 16) | 2 gives
        // it back.
        if (info) {
            std::memset(info, 0, sizeof *info);
            info->frames = f->frameCount;
            info->samplerate = static_cast<int>(f->sampleRate);
            info->channels = f->channelCount;
            info->format = f->sampleFormat | (f->fileType << 16);
        }
        return f;
    }
    // libsndfile wants a zeroed SF_INFO when it opens an ordinary file for reading, so one is
    // supplied if the caller gave none.
    SF_INFO local;
    if (!info) {
        std::memset(&local, 0, sizeof local);
        info = &local;
    }
    SNDFILE *sf = nullptr;
    FileHandle *fh =
        quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_READ, name, info, "SFDIR;SSDIR", 36, 0);
    if (!fh) {
        quarelErrorMsg(q, Str("quarelLoadSoundFile(): failed to open '%s'"), name);
        return nullptr;
    }
    // Sizes come from the file: refuse what the record cannot hold.
    int64_t frames = info->frames, channels = info->channels;
    // The first two limits keep frames * channels below 2^41, so the product cannot overflow
    // int64_t. The last one caps the audio at 2^40 bytes, or 2^38 floats: with 1024 channels that
    // is 2^28 frames.
    if (frames < 0 || frames > INT32_MAX || channels <= 0 || channels > 1024 ||
        frames * channels > (int64_t{1} << 40) / static_cast<int64_t>(sizeof(float))) {
        quarelFileClose(q, fh);
        quarelErrorMsg(q, Str("quarelLoadSoundFile(): error reading '%s'"), name);
        return nullptr;
    }
    size_t samples = static_cast<size_t>(frames * channels);
    // The samples follow the record in the same block, so one mfree releases both. One more float
    // is reserved for the zero written after the last sample.
    size_t bytes = offsetof(LoadedSoundFile, data) + (samples + 1) * sizeof(float);
    auto *f = static_cast<LoadedSoundFile *>(mcalloc(q, bytes));
    const char *full = quarelGetFileName(fh);
    size_t nameLen = std::strlen(name), fullLen = std::strlen(full);
    char *nameCopy = f ? static_cast<char *>(mmalloc(q, nameLen + 1)) : nullptr;
    char *fullCopy = nameCopy ? static_cast<char *>(mmalloc(q, fullLen + 1)) : nullptr;
    // Each allocation is tried only if the one before succeeded, so testing the last covers all
    // three.
    if (!fullCopy) {
        if (nameCopy)
            mfree(q, nameCopy);
        if (f)
            mfree(q, f);
        quarelFileClose(q, fh);
        quarelErrorMsg(q, Str("quarelLoadSoundFile(): error reading '%s'"), name);
        return nullptr;
    }
    std::memcpy(nameCopy, name, nameLen + 1);
    std::memcpy(fullCopy, full, fullLen + 1);
    f->name = nameCopy;
    f->fullName = fullCopy;
    f->frameCount = static_cast<int32_t>(frames);
    f->sampleRate = info->samplerate;
    f->channelCount = static_cast<int>(channels);
    f->sampleFormat = info->format & SF_FORMAT_SUBMASK;
    f->fileType = (info->format & SF_FORMAT_TYPEMASK) >> 16;
    f->loopMode = 0;
    f->baseFrequency = 1.0;
    f->scale = 1.0;
    // If the file has no instrument data, the defaults set above stand, with loopMode 0.
    SF_INSTRUMENT inst;
    std::memset(&inst, 0, sizeof inst);
    if (sf_command(sf, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE) {
        // Mode 1 means instrument data without a loop; 2 is forward, 3 backward and 4 any other
        // loop mode.
        if (inst.loop_count <= 0 || inst.loops[0].mode == SF_LOOP_NONE) {
            f->loopMode = 1;
        } else {
            int m = inst.loops[0].mode;
            f->loopMode = m == SF_LOOP_FORWARD ? 2 : m == SF_LOOP_BACKWARD ? 3 : 4;
            f->loopStart = inst.loops[0].start;
            f->loopEnd = inst.loops[0].end;
        }
        // Note and detune are combined in cents, with note 69 at 440 Hz. Note 60 without detune
        // gives (6000 - 6900) / 1200 = -0.75 octave, about 261.6 Hz. The casts keep negative
        // values negative where plain char is unsigned.
        double note = static_cast<signed char>(inst.basenote);
        double detune = static_cast<signed char>(inst.detune);
        f->baseFrequency = 440.0 * std::pow(2.0, (note * 100.0 + detune - 6900.0) / 1200.0);
        // Converts decibels to a factor: a gain of -6 gives about 0.501.
        f->scale = std::pow(10.0, inst.gain * 0.05);
    }
    // Counts frames, not single samples. The record is not linked yet, so a short read can simply
    // free it.
    if (sf_readf_float(sf, f->data, frames) != frames) {
        quarelFileClose(q, fh);
        mfree(q, nameCopy);
        mfree(q, fullCopy);
        mfree(q, f);
        quarelErrorMsg(q, Str("quarelLoadSoundFile(): error reading '%s'"), name);
        return nullptr;
    }
    f->data[samples] = 0.0f;
    quarelMessage(q, Str("File '%s' (sr = %d Hz, %d channel(s), %lu sample frames) loaded "
                         "into memory\n"),
                  fullCopy, info->samplerate, f->channelCount,
                  static_cast<unsigned long>(frames));
    quarelFileClose(q, fh);
    // Linked only after a full read, so a failed load leaves nothing in the cache to be found
    // later.
    f->next = st->loadedSoundFiles[h];
    st->loadedSoundFiles[h] = f;
    return f;
}

}  // extern "C"
