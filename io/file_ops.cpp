// The file opcodes' shared open-file table, and the opcodes that write and
// read sound files directly (fout, foutk, fin, fink), open and close
// entries by hand (fiopen, ficlose) and accumulate audio (vincr, clear).
#include "io/file_table.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/names.h"
#include "engine/performance/instance.h"
#include "io/sample_range.h"
#include "io/sndfile_types.h"
#include "opcodes/common/support.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;

namespace {

// Null is an expected result: file_table_entry answers it with null and file_table_open with an
// init error.
StandardOpcodeGlobals *globals(QUAREL *q) { return q->standardOpcodeGlobals; }

// Turns an opcode argument into an int without overflow: halves round away from zero (2.5 gives 3,
// -2.5 gives -3) and values outside the int range stick at its ends.
int round_int(MYFLT v)
{
    double d = static_cast<double>(v);
    // NaN must be caught before the range tests: it compares false with both limits and would
    // reach lround, whose result for it is unspecified.
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return INT32_MAX;
    if (d <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int>(std::lround(d));
}

// Reduces an fopen mode to access bits: "rb" gives 1, "wb" gives 2 and "r+" gives 3. A null or
// empty mode gives 0, and a first letter other than 'r' counts as writing.
int access_of(const char *mode)
{
    if (!mode || !*mode)
        return 0;
    int a = mode[0] == 'r' ? kFileRead : kFileWrite;
    if (std::strchr(mode, '+'))
        a = kFileRead | kFileWrite;
    return a;
}

// An entry serves a request of the same kind whose access it grants: a
// file held open for reading never takes writes, nor the reverse.
bool serves(const OpenFileEntry &e, int openType, int access)
{
    if (!e.fileHandle || e.openType != openType)
        return false;
    // Sound files need no access test, because reading and writing are already different kinds. A
    // stream must grant each bit asked for: an entry with access 3 serves a request for 1, but an
    // entry with access 1 does not serve 3.
    return openType != QL_FILE_STREAM || (e.access & access) == access;
}

// Empties the slot and closes its file. It looks at no reference count, so callers must first make
// sure that no FileUseRecord still counts on the entry.
void close_entry(QUAREL *q, OpenFileEntry *e)
{
    // The handle is kept in a local because the field is cleared, which frees the slot, before the
    // file is closed at the end.
    FileHandle *fh = e->fileHandle;
    if (fh && (q->options->messageLevel & 7) == 7)
        quarelMessage(q, Str("Closing file '%s'...\n"), quarelGetFileName(fh));
    e->soundFile = nullptr;
    e->stream = nullptr;
    e->doScale = 0;
    // This drops a pending kCloseAsked bit along with the count, so the slot's next file does not
    // inherit it.
    e->references = 0;
    e->fileHandle = nullptr;
    mfree(q, e->name);
    e->name = nullptr;
    if (fh)
        quarelFileClose(q, fh);
}

// A free slot (the table grown as needed); -1 when memory failed.
int free_slot(QUAREL *q, StandardOpcodeGlobals *g)
{
    // The lowest free slot is reused first. With no gap, the loop ends at openFilesLast + 1, which
    // may lie beyond the allocated table.
    int idx = 0;
    while (idx <= g->openFilesLast && g->openFiles[idx].fileHandle)
        idx++;
    if (idx >= g->openFilesSize) {
        // Rounds the size up to a multiple of four: index 0 gives 4 slots and index 4 gives 8.
        int size = (idx | 3) + 1;
        auto *grown = static_cast<OpenFileEntry *>(
            mrealloc(q, g->openFiles, static_cast<size_t>(size) * sizeof(OpenFileEntry)));
        // The table pointer and size are stored only after success, so a failure leaves both
        // fields as they were.
        if (!grown)
            return -1;
        // The added slots must be zeroed, since a null fileHandle is what marks a slot as free.
        // Growth may also move the table, so no OpenFileEntry pointer may be kept across a call
        // that can open a file.
        std::memset(grown + g->openFilesSize, 0,
                    static_cast<size_t>(size - g->openFilesSize) * sizeof(OpenFileEntry));
        g->openFiles = grown;
        g->openFilesSize = size;
    }
    // The end mark is raised before the file is opened. If the open then fails, the slot keeps its
    // null fileHandle and the next search finds it again.
    if (idx > g->openFilesLast)
        g->openFilesLast = idx;
    std::memset(&g->openFiles[idx], 0, sizeof(OpenFileEntry));
    return idx;
}

// A name arrives either as a real string or as a number equal to the marker. With isString set,
// the argument is not read as a number at all.
bool is_name_argument(MYFLT *argument, bool isString)
{
    return isString || *argument == static_cast<MYFLT>(STRING_ARG_MARKER);
}

// Opens a new entry for `name`; the index or -1 after the init error.
int open_entry(QUAREL *q, StandardOpcodeGlobals *g, char *name, int openType, void *parameter,
               int access)
{
    // The function takes over `name`: a successful entry keeps it until close_entry frees it, and
    // the failure paths free it here.
    int idx = free_slot(q, g);
    if (idx < 0) {
        mfree(q, name);
        return init_error(q, "%s", Str("memory allocation failure")), -1;
    }
    void *handle = nullptr;
    FileHandle *fh = nullptr;
    OpenFileEntry &e = g->openFiles[idx];
    if (openType == QL_FILE_STREAM) {
        const char *mode = static_cast<const char *>(parameter);
        int code = std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "wb") == 0 ? 63 : 62;
        fh = quarelFileOpenWithType(q, &handle, QL_FILE_STREAM, name, parameter, nullptr, code, 0);
        if (!fh) {
            // The message uses the name, so it has to come before the name is freed.
            init_error(q, Str("error opening file '%s'"), name);
            mfree(q, name);
            return -1;
        }
        e.stream = static_cast<FILE *>(handle);
    } else {
        auto *info = static_cast<SF_INFO *>(parameter);
        if (openType == QL_FILE_SOUND_WRITE)
            fh = quarelFileOpenWithType(q, &handle, QL_FILE_SOUND_WRITE, name, info, "SFDIR",
                                        sftype2qlfiletype(info->format), 0);
        else
            fh = quarelFileOpenWithType(q, &handle, QL_FILE_SOUND_READ, name, info,
                                        "SFDIR;SSDIR", 36, 0);
        if (!fh) {
            init_error(q, Str("error opening sound file '%s'"), name);
            mfree(q, name);
            return -1;
        }
        e.soundFile = handle;
        e.channels = info->channels;
        // Headerless files get 0, which makes fout_open and fin_open use a factor of 1 and pass
        // samples through unscaled.
        e.doScale = (info->format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW;
        // With normalisation off, libsndfile exchanges integer samples as floats in their integer
        // range: a 16-bit sample of 16384 is read as 16384.0, not as 0.5.
        if (!e.doScale)
            sf_command(static_cast<SNDFILE *>(handle), SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    }
    // Setting fileHandle is what makes the slot occupied, so it happens only after the failure
    // returns above.
    e.fileHandle = fh;
    e.name = name;
    e.openType = openType;
    e.access = access;
    return idx;
}

}  // namespace

// The result may be a free slot below the end mark, so callers that take an index from the user
// also test fileHandle. The pointer holds only until the table grows.
OpenFileEntry *file_table_entry(QUAREL *q, int index)
{
    StandardOpcodeGlobals *g = globals(q);
    if (!g || index < 0 || index > g->openFilesLast)
        return nullptr;
    return &g->openFiles[index];
}

// A name is searched for among the open entries and opened only when none serves it. A number is
// rounded to a table index and must already be open; it never opens a file.
int file_table_open(QUAREL *q, FileUseRecord *record, void *handle, int openType,
                    MYFLT *argument, bool isString, void *parameter, bool *opened)
{
    // The outputs are cleared first, so the error returns below leave a null handle and a false
    // `opened`.
    if (handle)
        *static_cast<void **>(handle) = nullptr;
    if (opened)
        *opened = false;
    StandardOpcodeGlobals *g = globals(q);
    if (!g)
        return init_error(q, "%s", Str("invalid file handle")), -1;
    // A reinitialisation lets go of its old reference only after the new
    // one is taken, so a file named again is not closed and emptied.
    FileUseRecord previous{};
    bool registerRelease = false;
    if (record) {
        previous.index = record->index;
        record->index = 0;
        record->soundFile = nullptr;
        record->stream = nullptr;
        // A record that still held a reference already has its release callback from an earlier
        // init, so only an empty one registers here.
        registerRelease = previous.index == 0;
    }
    // The destructor runs on each return below, errors included, and drops the old reference. When
    // a record names its own file again, the count goes from 1 to 2 and back to 1, never touching
    // 0, which would close the file. An empty `previous` is ignored by file_table_release.
    struct ReleaseLater {
        QUAREL *q;
        FileUseRecord *r;
        ~ReleaseLater() { file_table_release(q, r); }
    } releaseLater{q, &previous};
    int access = openType == QL_FILE_STREAM ? access_of(static_cast<const char *>(parameter))
                 : openType == QL_FILE_SOUND_READ ? kFileRead
                                                  : kFileWrite;
    int idx = -1;
    if (is_name_argument(argument, isString)) {
        char *name = strarg2name(q, nullptr, argument, "fout.", isString ? 1 : 0);
        if (!name || !*name) {
            mfree(q, name);
            return init_error(q, "%s", Str("invalid file name")), -1;
        }
        // The comparison is by text, so two spellings of one path that reach this point give two
        // entries. The first match wins.
        for (int i = 0; i <= g->openFilesLast; i++) {
            const OpenFileEntry &e = g->openFiles[i];
            if (serves(e, openType, access) && e.name && std::strcmp(e.name, name) == 0) {
                idx = i;
                break;
            }
        }
        // The found entry has its own copy of the name, so this one is not needed.
        if (idx >= 0) {
            mfree(q, name);
        } else {
            idx = open_entry(q, g, name, openType, parameter, access);
            if (idx < 0)
                return -1;
            if (opened)
                *opened = true;
        }
    } else {
        idx = round_int(*argument);
        const OpenFileEntry *e = file_table_entry(q, idx);
        // A stream request only needs an entry that holds a stream. A sound request must also
        // match in kind, so the number of a file opened for writing is refused to a reader.
        bool ok = e && e->fileHandle &&
                  (openType == QL_FILE_STREAM ? e->stream != nullptr
                                              : e->soundFile && e->openType == openType);
        if (!ok)
            return init_error(q, "%s", Str("invalid file handle")), -1;
    }
    // The entry is looked up only now, because open_entry may have moved the table.
    OpenFileEntry &e = g->openFiles[idx];
    if (handle)
        *static_cast<void **>(handle) =
            openType == QL_FILE_STREAM ? static_cast<void *>(e.stream) : e.soundFile;
    // A caller without a record, such as fiopen_init, adds no reference; its entry stays open with
    // a count of 0.
    if (record) {
        record->soundFile = e.soundFile;
        record->stream = e.stream;
        record->index = idx + 1;
        e.references++;
        if (registerRelease) {
            // The callback needs an owning instance: that of the opcode being initialised, or the
            // current instance when there is none.
            OpcodeInstanceHeader *running = q->currentInitOpcode;
            record->h.instance = running ? running->instance : q->currentInstance;
            quarelRegisterDeinitCallback(q, record, file_table_release);
        }
    }
    return idx;
}

// Serves both as deinit callback and as a direct call. The record is emptied first, so releasing
// it a second time finds index 0 and does nothing.
int file_table_release(QUAREL *q, void *data)
{
    auto *record = static_cast<FileUseRecord *>(data);
    record->soundFile = nullptr;
    record->stream = nullptr;
    int idx = record->index - 1;
    record->index = 0;
    OpenFileEntry *e = idx >= 0 ? file_table_entry(q, idx) : nullptr;
    // The count is tested without the close bit; decrementing a zero count would wrap the unsigned
    // field.
    if (!e || (e->references & ~kCloseAsked) == 0)
        return 0;
    // With a count of at least 1, the subtraction cannot borrow from bit 31: 0x80000001 becomes
    // 0x80000000, which counts as zero holders, and the file is closed.
    e->references--;
    if ((e->references & ~kCloseAsked) == 0)
        close_entry(q, e);
    return 0;
}

namespace {

using quarel::kFileArgs;

// Format words of fout by iflag: major type in bits 16-27 (0: the
// performance's type), encoding in bits 0-15 (0: the performance's).
constexpr int kEncodings[10] = {0,
                                SF_FORMAT_PCM_S8,
                                SF_FORMAT_ALAW,
                                SF_FORMAT_ULAW,
                                SF_FORMAT_PCM_16,
                                SF_FORMAT_PCM_32,
                                SF_FORMAT_FLOAT,
                                SF_FORMAT_PCM_U8,
                                SF_FORMAT_PCM_24,
                                SF_FORMAT_DOUBLE};

// Maps iflag to a libsndfile format. Single digits come from `first`; from 10 up the tens digit
// picks the file type and the units digit the encoding: 14 is WAV with 16-bit samples, 38 is
// headerless with 24-bit samples, 49 is IRCAM with doubles.
int fout_format_entry(int iflag)
{
    // Entries 2 to 9 carry no file type and leave it to complete_format, while 0 and 1 are
    // headerless outright.
    static constexpr int first[10] = {SF_FORMAT_RAW | SF_FORMAT_FLOAT,
                                      SF_FORMAT_RAW | SF_FORMAT_PCM_16,
                                      SF_FORMAT_PCM_16,
                                      SF_FORMAT_ULAW,
                                      SF_FORMAT_PCM_16,
                                      SF_FORMAT_PCM_32,
                                      SF_FORMAT_FLOAT,
                                      SF_FORMAT_PCM_U8,
                                      SF_FORMAT_PCM_24,
                                      SF_FORMAT_DOUBLE};
    static constexpr int majors[4] = {SF_FORMAT_WAV, SF_FORMAT_AIFF, SF_FORMAT_RAW,
                                      SF_FORMAT_IRCAM};
    if (iflag < 0 || iflag > 49)
        return SF_FORMAT_RAW | SF_FORMAT_PCM_16;
    if (iflag < 10)
        return first[iflag];
    // A units digit of 0 leaves the encoding bits empty, so iflag 10 gives WAV in the
    // performance's sample format once complete_format has run.
    return majors[iflag / 10 - 1] | kEncodings[iflag % 10];
}

int complete_format(QUAREL *q, int format)
{
    if ((format & SF_FORMAT_SUBMASK) == 0)
        format |= q->options->sampleFormat;
    // The option holds the type as a small number, which has to move up to the type bits: 1
    // becomes 0x10000, the value of SF_FORMAT_WAV.
    if ((format & SF_FORMAT_TYPEMASK) == 0)
        format |= q->options->fileType << 16;
    return format;
}

// State shared by fout and foutk. The buffer holds interleaved floats; `position` grows by whole
// frames and falls back to 0 when write_buffer has run.
struct FoutState {
    OpcodeInstanceHeader h;
    MYFLT *file, *iflag;
    MYFLT *signals[kFileArgs - 2];
    MYFLT scale;
    int channels;
    int position;   // samples in the buffer
    int threshold;  // samples that trigger a write
    AuxChunk buffer;
    FileUseRecord use;
    // Keeps a reinitialisation from registering the flush twice; fout_flush clears it.
    int flushRegistered;
    // Limits the short-write warning to one for each opening.
    int writeFailed;
    float fullScale;  // integer and companded files: samples kept within it
};

// State shared by fin and fink. A block of file frames is buffered and handed out pass by pass; a
// new block is read once `position` reaches `limit`.
struct FinState {
    OpcodeInstanceHeader h;
    MYFLT *file, *iskip, *iformat;
    MYFLT *signals[kFileArgs - 3];
    MYFLT scale;
    // Frame in the file where the next block starts, kept here because the sound handle may be
    // shared.
    int64_t nextFrame;
    // Falls to 0 when the file runs out; from then on the outputs are zeros until the next init.
    int reading;
    int channels;       // signals
    int fileChannels;   // samples per frame in the file
    int position;
    int limit;          // samples
    int framesPerRead;
    int64_t framesLeft;
    AuxChunk buffer;
    FileUseRecord use;
};

struct FiopenState {
    OpcodeInstanceHeader h;
    MYFLT *handle, *file, *imode;
};

struct FicloseState {
    OpcodeInstanceHeader h;
    MYFLT *file;
};

struct VincrState {
    OpcodeInstanceHeader h;
    MYFLT *acc, *inc;
};

struct ClearState {
    OpcodeInstanceHeader h;
    MYFLT *signals[kFileArgs];
};

// Called when the buffer is full, at a reinitialisation and at the note's end. An empty buffer or
// a record without a file makes it do nothing.
void write_buffer(QUAREL *q, FoutState *p)
{
    if (p->position <= 0 || !p->use.soundFile)
        return;
    auto *buf = static_cast<float *>(p->buffer.auxp);
    quarel::keep_within(buf, static_cast<size_t>(p->position), p->fullScale);
    // The count is in samples, not frames, and libsndfile wants a multiple of the channel count,
    // which holds because samples are added by whole frames.
    sf_count_t n = sf_write_float(static_cast<SNDFILE *>(p->use.soundFile), buf, p->position);
    if (n != p->position && !p->writeFailed) {
        p->writeFailed = 1;
        const OpenFileEntry *e = file_table_entry(q, p->use.index - 1);
        quarelWarning(q, Str("fout: could not write all samples to '%s'"),
                      e && e->name ? e->name : "");
    }
    // The buffer is emptied even after a short write, since the next pass appends at `position`
    // and needs the room.
    p->position = 0;
}

// Runs at the note's end, before the file's release (newer callbacks run
// first): what is still buffered is written once.
int fout_flush(QUAREL *q, void *data)
{
    auto *p = static_cast<FoutState *>(data);
    write_buffer(q, p);
    p->flushRegistered = 0;
    return 0;
}

// Common init of fout and foutk, which differ in format and rate. It takes the file, checks that
// its width matches, sizes the buffer and registers the final flush.
int fout_open(QUAREL *q, FoutState *p, int format, int rate, bool control)
{
    // A reinitialisation writes the old file's samples before letting go.
    if (p->use.index)
        write_buffer(q, p);
    p->position = 0;
    // The first two inputs are the file and iflag; the rest are signals, one channel each.
    int channels = quarelGetInputArgCnt(p) - 2;
    if (channels < 1)
        return init_error(q, "%s", Str("invalid file name"));
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    // Bit 0 of the mask stands for the first input, the file.
    bool isString = (quarelGetInputArgSMask(p) & 1) != 0;
    void *sf = nullptr;
    int idx = file_table_open(q, &p->use, &sf, QL_FILE_SOUND_WRITE, p->file, isString, &info);
    if (idx < 0)
        return -1;
    // The file may have been opened earlier by another user or named by number, so its width comes
    // from the entry and not from `info`.
    OpenFileEntry *e = file_table_entry(q, idx);
    // Frames of another width would scramble the shared file.
    if (e->channels != channels) {
        file_table_release(q, &p->use);
        return init_error(q, Str("fout: '%s' has %d channels, not %d"), e->name ? e->name : "",
                          e->channels, channels);
    }
    p->channels = channels;
    int ksmps = q->ksmps;
    // Positions in the buffer count samples in an int.
    if (static_cast<int64_t>(std::max(ksmps, 1024)) * channels > INT32_MAX) {
        file_table_release(q, &p->use);
        return init_error(q, Str("fout: %d channels of %d frames are too many for one buffer"),
                          channels, ksmps);
    }
    // Whole passes are buffered until at least 512 frames are there. With ksmps 10 the buffer has
    // 10 * 52 = 520 frames: pass 52 starts at frame 510, ends at 520 and triggers the write. The
    // rounded size stays below the 1024 used in the check above; ksmps 511 gives the largest,
    // 1022.
    int frames = ksmps < 512 ? ksmps * (512 / ksmps + 1) : ksmps;
    p->threshold = (ksmps < 512 ? 512 : ksmps) * channels;
    size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(channels) * sizeof(float);
    // A buffer from an earlier init is reused when it is large enough.
    if (!p->buffer.auxp || p->buffer.size < bytes)
        quarelAuxAlloc(q, bytes, &p->buffer);
    p->scale = e->doScale ? q->dbfsToOne : 1.0f;
    p->fullScale = quarel::sample_full_scale(static_cast<SNDFILE *>(e->soundFile), e->doScale != 0);
    p->writeFailed = 0;
    (void)control;
    // On a first init, file_table_open has already registered the release, so the flush is the
    // newer callback and still finds the file open.
    if (!p->flushRegistered) {
        p->flushRegistered = 1;
        quarelRegisterDeinitCallback(q, p, fout_flush);
    }
    return 0;
}

int fout_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FoutState *>(data);
    int format = complete_format(q, fout_format_entry(round_int(*p->iflag)));
    return fout_open(q, p, format, round_int(q->sr), false);
}

// foutk writes headerless files at the control rate. Flags 0 to 9 keep only the encoding of fout's
// table, so flag 0 gives floats and flag 2 gives 16-bit samples; other flags give 16-bit samples.
int foutk_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FoutState *>(data);
    int flag = round_int(*p->iflag);
    int format = flag >= 0 && flag <= 9 ? SF_FORMAT_RAW | (fout_format_entry(flag) & SF_FORMAT_SUBMASK)
                                        : SF_FORMAT_RAW | SF_FORMAT_PCM_16;
    return fout_open(q, p, format, round_int(q->kr), true);
}

int fout_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<FoutState *>(data);
    if (!p->buffer.auxp || !p->use.soundFile)
        return quarel::perf_error(q, "%s", Str("fout: not initialised"));
    auto *buf = static_cast<float *>(p->buffer.auxp) + p->position;
    const int channels = p->channels, ksmps = q->ksmps;
    const MYFLT scale = p->scale;
    // Interleaves the signals: sample n of channel c goes to n * channels + c, so with two
    // channels the third sample of the second one lands at offset 5.
    for (int c = 0; c < channels; c++) {
        const MYFLT *s = p->signals[c];
        for (int n = 0; n < ksmps; n++)
            buf[n * channels + c] = s[n] * scale;
    }
    p->position += ksmps * channels;
    // Testing after the append leaves room for one more whole pass whenever the function is
    // entered.
    if (p->position >= p->threshold)
        write_buffer(q, p);
    return 0;
}

// Appends one frame per control pass, so with ksmps below 512 the file is written every 512
// passes.
int foutk_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<FoutState *>(data);
    if (!p->buffer.auxp || !p->use.soundFile)
        return quarel::perf_error(q, "%s", Str("foutk: not initialised"));
    auto *buf = static_cast<float *>(p->buffer.auxp) + p->position;
    for (int c = 0; c < p->channels; c++)
        buf[c] = *p->signals[c] * p->scale;
    p->position += p->channels;
    if (p->position >= p->threshold)
        write_buffer(q, p);
    return 0;
}

// Common init of fin and fink, which differ only in the rate. No samples are read here; the first
// performance pass does that.
int fin_open(QUAREL *q, FinState *p, int rate)
{
    int channels = quarelGetInputArgCnt(p) - 3;
    if (channels < 1)
        return init_error(q, "%s", Str("invalid file name"));
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // An iformat that rounds to 0 asks for floats, any other value for 16-bit samples.
    info.format = SF_FORMAT_RAW | (round_int(*p->iformat) != 0 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    bool isString = (quarelGetInputArgSMask(p) & 1) != 0;
    void *sf = nullptr;
    int idx = file_table_open(q, &p->use, &sf, QL_FILE_SOUND_READ, p->file, isString, &info);
    if (idx < 0)
        return -1;
    OpenFileEntry *e = file_table_entry(q, idx);
    p->channels = channels;
    // The buffer holds the file's frames, whatever the number of signals.
    p->fileChannels = e->channels > 0 ? e->channels : channels;
    p->scale = e->doScale ? q->zeroDbfs : 1.0f;
    int skip = round_int(*p->iskip);
    // A negative skip starts at the first frame.
    p->nextFrame = skip > 0 ? skip : 0;
    p->reading = 1;
    int ksmps = q->ksmps;
    // Positions in the buffer count samples in an int.
    if (static_cast<int64_t>(std::max(ksmps, 1024)) * p->fileChannels > INT32_MAX) {
        file_table_release(q, &p->use);
        return init_error(q, Str("fin: %d channels of %d frames are too many for one buffer"),
                          p->fileChannels, ksmps);
    }
    // The block is a whole number of passes, so `position` lands exactly on `limit`: with ksmps 10
    // it is 510 frames, or 51 passes. The buffer is allocated one pass larger, 520 frames.
    p->framesPerRead = ksmps < 512 ? ksmps * (512 / ksmps) : ksmps;
    size_t frames = static_cast<size_t>(ksmps < 512 ? (512 / ksmps + 1) * ksmps : ksmps);
    size_t bytes = frames * static_cast<size_t>(p->fileChannels) * sizeof(float);
    if (!p->buffer.auxp || p->buffer.size < bytes)
        quarelAuxAlloc(q, bytes, &p->buffer);
    p->limit = p->framesPerRead * p->fileChannels;
    // Starting at the limit makes the first pass read a block.
    p->position = p->limit;
    p->framesLeft = 0;
    return 0;
}

void fin_read_block(FinState *p)
{
    auto *sf = static_cast<SNDFILE *>(p->use.soundFile);
    // Each reader keeps its own place in a shared file.
    sf_seek(sf, p->nextFrame, SEEK_SET);
    // The place advances by a full block even if fewer frames arrive: with a skip of 100 and
    // blocks of 510, reads start at frames 100, 610 and 1120.
    p->nextFrame += p->framesPerRead;
    sf_count_t got = sf_readf_float(sf, static_cast<float *>(p->buffer.auxp), p->framesPerRead);
    // A negative result counts as no frames, which the perform functions treat as the end of the
    // file.
    p->framesLeft = got > 0 ? got : 0;
    p->position = 0;
}

int fin_init(QUAREL *q, void *data)
{
    return fin_open(q, static_cast<FinState *>(data), round_int(q->sr));
}

int fink_init(QUAREL *q, void *data)
{
    return fin_open(q, static_cast<FinState *>(data), round_int(q->kr));
}

int fin_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<FinState *>(data);
    const int ksmps = q->ksmps;
    if (!p->buffer.auxp || !p->use.soundFile)
        return quarel::perf_error(q, "%s", Str("fin: not initialised"));
    int done = 0;
    if (p->reading) {
        if (p->position >= p->limit)
            fin_read_block(p);
        // At the end of the file a pass may be only partly filled: with 7 frames left and ksmps
        // 10, 7 are copied and the loop at the bottom zeroes the other 3.
        int64_t n64 = p->framesLeft < ksmps ? p->framesLeft : ksmps;
        int n = static_cast<int>(n64);
        const float *buf = static_cast<const float *>(p->buffer.auxp) + p->position;
        const int fch = p->fileChannels;
        // Signals beyond the file's channels get zeros, and file channels beyond the signals are
        // skipped because the stride is the file's width.
        for (int c = 0; c < p->channels; c++) {
            MYFLT *out = p->signals[c];
            if (c < fch)
                for (int k = 0; k < n; k++)
                    out[k] = buf[k * fch + c] * p->scale;
            else
                for (int k = 0; k < n; k++)
                    out[k] = 0;
        }
        done = n;
        p->position += ksmps * fch;
        p->framesLeft -= ksmps;
        // Running out of frames before the limit means that the block came up short, so the file
        // has ended. Running out exactly at the limit only means that the next pass reads another
        // block.
        if (p->framesLeft <= 0 && p->position < p->limit)
            p->reading = 0;
    }
    // `done` is still 0 when reading has stopped, so the whole pass is silent.
    for (int c = 0; c < p->channels; c++)
        for (int k = done; k < ksmps; k++)
            p->signals[c][k] = 0;
    return 0;
}

// Hands out one frame per control pass. With no frames left, even after a fresh read, it stops
// reading and falls through to the zeros.
int fink_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<FinState *>(data);
    if (!p->buffer.auxp || !p->use.soundFile)
        return quarel::perf_error(q, "%s", Str("fink: not initialised"));
    if (p->reading) {
        if (p->position >= p->limit)
            fin_read_block(p);
        if (p->framesLeft > 0) {
            const float *buf = static_cast<const float *>(p->buffer.auxp) + p->position;
            for (int c = 0; c < p->channels; c++)
                *p->signals[c] = c < p->fileChannels ? buf[c] * p->scale : 0;
            // The step is the file's width, not the number of signals, to stay on a frame
            // boundary.
            p->position += p->fileChannels;
            p->framesLeft--;
            return 0;
        }
        p->reading = 0;
    }
    for (int c = 0; c < p->channels; c++)
        *p->signals[c] = 0;
    return 0;
}

int fiopen_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FiopenState *>(data);
    // Indexed by imode; values outside 0 to 3 fall back to "w", which empties an existing file.
    static const char *const modes[4] = {"w", "r", "wb", "rb"};
    int m = round_int(*p->imode);
    if (m < 0 || m > 3)
        m = 0;
    FILE *f = nullptr;
    bool opened = false;
    bool isString = (quarelGetInputArgSMask(data) & 1) != 0;
    // The null record means that no reference is taken and nothing is released at the note's end,
    // so the handle outlives this opcode's note. Index 0 is a valid handle.
    int idx = file_table_open(q, nullptr, &f, QL_FILE_STREAM, p->file, isString,
                              const_cast<char *>(modes[m]), &opened);
    if (idx < 0)
        return -1;
    // Buffering may be chosen only before the stream's first use.
    if (opened && m >= 2)
        std::setvbuf(f, nullptr, _IONBF, 0);
    *p->handle = static_cast<MYFLT>(idx);
    return 0;
}

// Closes an entry given by name or number. An unknown name or number only warns and returns 0, so
// the init still succeeds.
int ficlose_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FicloseState *>(data);
    StandardOpcodeGlobals *g = globals(q);
    bool isString = (quarelGetInputArgSMask(data) & 1) != 0;
    int idx = -1;
    if (is_name_argument(p->file, isString)) {
        char *name = strarg2name(q, nullptr, p->file, "fout.", isString ? 1 : 0);
        if (!name || !*name) {
            mfree(q, name);
            return init_error(q, "%s", Str("invalid file name"));
        }
        // Unlike the search in file_table_open, this one ignores kind and access: the first open
        // entry with that name is taken.
        for (int i = 0; g && i <= g->openFilesLast; i++)
            if (g->openFiles[i].fileHandle && g->openFiles[i].name &&
                std::strcmp(g->openFiles[i].name, name) == 0) {
                idx = i;
                break;
            }
        if (idx < 0)
            quarelWarning(q, Str("cannot close '%s': not found in list of open files"), name);
        mfree(q, name);
        if (idx < 0)
            return 0;
    } else {
        idx = round_int(*p->file);
        OpenFileEntry *e = file_table_entry(q, idx);
        if (!e || !e->fileHandle) {
            quarelWarning(q, Str("cannot close file #%d: not a valid handle"), idx);
            return 0;
        }
    }
    // Getting here means that an entry was found, so the table exists and `g` is not null.
    OpenFileEntry *e = &g->openFiles[idx];
    // An entry nobody holds is closed at once. Otherwise the close bit is set and the last
    // file_table_release does the closing; testing the bit keeps a repeated ficlose from warning
    // again.
    if ((e->references & ~kCloseAsked) == 0) {
        close_entry(q, e);
    } else if (!(e->references & kCloseAsked)) {
        e->references |= kCloseAsked;
        quarelWarning(q, Str("file #%d (%s) is in use, will be closed when released"), idx,
                      e->name ? e->name : "");
    }
    return 0;
}

// Adds in place, so `acc` keeps growing from pass to pass until something such as clear zeroes it.
int vincr(QUAREL *q, void *data)
{
    auto *p = static_cast<VincrState *>(data);
    MYFLT *acc = p->acc;
    const MYFLT *inc = p->inc;
    for (int n = 0; n < q->ksmps; n++)
        acc[n] += inc[n];
    return 0;
}

int clear_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<ClearState *>(data);
    int count = quarelGetInputArgCnt(data);
    for (int j = 0; j < count && j < kFileArgs; j++)
        std::memset(p->signals[j], 0, static_cast<size_t>(q->ksmps) * sizeof(MYFLT));
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::FiniState;
using quarel::FoutiState;
using quarel::FprintState;
using quarel::kAudioOnly;
using quarel::kInitAudio;
using quarel::kInitControl;
using quarel::kInitOnly;

static_assert(sizeof(FprintState) <= quarel::kLastRealSize &&
                  sizeof(FoutState) <= quarel::kLastRealSize &&
                  sizeof(FinState) <= quarel::kLastRealSize,
              "data blocks must fit the 16-bit size of a row");

// The size and the functions of a row belong together: the functions receive the block as a void
// pointer and cast it to the state type named in the size. The argument letters must likewise
// follow the order of the pointers in that state.
const OpcodeEntry foutRows[] = {
    row("fprints", sizeof(FprintState), kInitOnly, "", "TSM", fprints_init, nullptr, nullptr),
    row("fprintks", sizeof(FprintState), kInitControl, "", "TSM", fprintks_init, fprintks_perf,
        nullptr),
    row("vincr", sizeof(VincrState), kAudioOnly, "", "aa", nullptr, nullptr, vincr),
    row("clear", sizeof(ClearState), kAudioOnly, "", "y", nullptr, nullptr, clear_audio),
    row("fout", sizeof(FoutState), kInitAudio, "", "Tiy", fout_init, nullptr, fout_perf),
    row("foutk", sizeof(FoutState), kInitControl, "", "Tiz", foutk_init, foutk_perf, nullptr),
    row("fouti", sizeof(FoutiState), kInitOnly, "", "iiim", fouti_init, nullptr, nullptr),
    row("foutir", sizeof(FoutiState), kInitControl, "", "iiim", foutir_init, foutir_perf,
        nullptr),
    row("fiopen", sizeof(FiopenState), kInitOnly, "i", "Ti", fiopen_init, nullptr, nullptr),
    row("ficlose", sizeof(FicloseState), kInitOnly, "", "T", ficlose_init, nullptr, nullptr),
    row("fin", sizeof(FinState), kInitAudio, "", "Tiiy", fin_init, nullptr, fin_perf),
    row("fink", sizeof(FinState), kInitControl, "", "Tiiz", fink_init, fink_perf, nullptr),
    row("fini", sizeof(FiniState), kInitOnly, "", "Tiim", fini_init, nullptr, nullptr),
};

}  // namespace

extern "C" int fout_init_(QUAREL *q) { return quarel::append_rows(q, foutRows); }
