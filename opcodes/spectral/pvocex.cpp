// The PVOC-EX analysis file service: a per-engine table of open files,
// their RIFF/WAVE header and frames of 32-bit floats. Every number in a
// file is little-endian whatever the host; the helpers below are the only
// place bytes meet values. Failures are negative codes kept in the engine,
// never fatal and never printed.
#include "engine/core/engine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/stat.h>

// Written and compared as raw bytes in this exact order, so it never goes through the byte-order
// helpers; write_header copies it and parse_fmt tests against it.
extern "C" QL_API const unsigned char KSDATAFORMAT_SUBTYPE_PVOC[16] = {
    0xc2, 0xb9, 0x12, 0x83, 0x6e, 0x2e, 0xd4, 0x11,
    0xa8, 0x24, 0xde, 0x5b, 0x96, 0xc3, 0xab, 0x21};

// One record per occupied table entry. It starts zero-filled, so a pointer that is still null
// means that part was never acquired, and drop relies on this to undo a half-finished open. The
// handle is closed by the caller before drop; the name and window belong to the record.
struct PvocFile {
    PvocWaveFormatEx wfx;
    PvocAnalysisFormat pvdata;
    uint32_t dataOffset;    // file position of the first frame byte
    uint32_t frameCount;    // frames of all channels (files being read)
    int32_t currentFrame;
    FILE *fp;
    FileHandle *handle;
    // For a file being written this is also the source of both lengths patched in at close, so
    // each write must advance it by exactly the bytes it put out.
    uint64_t bytePos;       // file position after the last operation
    int readOnly;
    char *name;
    // Holds pvdata.windowLength floats, or is null when the file has no window chunk.
    float *customWindow;
};

namespace {

constexpr int kFileTypePvocex = 42;

// Indexed by the negated error code: -3 selects entry 3, "bad arguments". Inserting or reordering
// entries would change the message of every later code, so new ones belong at the end.
const char *const kErrors[] = {
    Str_noop("\npvsys: (no error)"),
    Str_noop("\npvsys: unknown error"),
    Str_noop("\npvsys: already initialised"),
    Str_noop("\npvsys: bad arguments"),
    Str_noop("\npvsys: bad format parameter"),
    Str_noop("\npvsys: bad window type"),
    Str_noop("\npvsys: too many files open"),
    Str_noop("\npvsys: unable to create file"),
    Str_noop("\npvsys: Internal error: NULL data arrays"),
    Str_noop("\npvsys: unable to open file"),
    Str_noop("\npvsys: error reading Source format data"),
    Str_noop("\npvsys: not a WAVE_EX file"),
    Str_noop("\npvsys: bad size for fmt chunk"),
    Str_noop("\npvsys: error reading Extended format data"),
    Str_noop("\npvsys: not a PVOC-EX file"),
    Str_noop("\npvsys: error reading Extended pvoc format data"),
    Str_noop("\npvsys: unknown pvocex Version"),
    Str_noop("\npvsys: error reading header"),
    Str_noop("\npvsys: not a RIFF file"),
    Str_noop("\npvsys: file too small"),
    Str_noop("\npvsys: not a WAVE file"),
    Str_noop("\npvsys: error reading format chunk"),
    Str_noop("\npvsys: PVXW chunk found before fmt chunk."),
    Str_noop("\npvsys: PVXW chunk found but custom window not specified"),
    Str_noop("\npvsys: error reading window data."),
    Str_noop("\npvsys: bad RIFF file"),
    Str_noop("\npvsys: bad format, data chunk before fmt chunk"),
    Str_noop("\npvsys: custom window chunk PVXW not found"),
    Str_noop("\npvsys: error skipping unknown WAVE chunk"),
    Str_noop("\npvsys: bad format in RIFF file"),
    Str_noop("\npvsys: error writing header"),
    Str_noop("\npvsys: error writing fmt chunk"),
    Str_noop("\npvsys: error writing window data."),
    Str_noop("\npvsys: error updating data chunk"),
    Str_noop("\npvsys: error updating riff chunk"),
    Str_noop("\npvsys: error seeking to end of file"),
    Str_noop("\npvsys: file does not exist"),
    Str_noop("\npvsys: file not open"),
    Str_noop("\npvsys: bad file descriptor"),
    Str_noop("\npvsys: error writing data"),
    Str_noop("\npvsys: error reading data"),
    Str_noop("\npvsys: error rewinding file"),
    Str_noop("\npvsys: unable to close file on termination"),
};
// The 43 entries above give 42, the highest code that has a message.
constexpr int kLastCode = static_cast<int>(sizeof kErrors / sizeof kErrors[0]) - 1;

// ---- byte order ----

void put16(unsigned char *b, uint16_t v)
{
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *b, uint32_t v)
{
    // Byte i takes bits 8i to 8i+7, so 0x01020304 is stored as 04 03 02 01 on any host.
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char *b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
uint32_t get32(const unsigned char *b)
{
    // Each byte is widened before its shift: an unsigned char promotes to int, and a top byte of
    // 0x80 or more shifted by 24 would not fit there.
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
uint32_t float_bits(float f)
{
    uint32_t u;
    // Copying the bytes keeps the exact bit pattern and avoids reading a float through an integer
    // pointer, which the aliasing rules forbid.
    std::memcpy(&u, &f, 4);
    return u;
}
float bits_float(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// True means the stream accepted the bytes, which may still be buffered; that is why
// pvoc_closefile also checks the result of closing.
bool write_bytes(FILE *fp, const void *b, size_t n) { return std::fwrite(b, 1, n, fp) == n; }
bool write_tag(FILE *fp, const char *tag) { return write_bytes(fp, tag, 4); }
bool write_u32(FILE *fp, uint32_t v)
{
    unsigned char b[4];
    put32(b, v);
    return write_bytes(fp, b, 4);
}
bool read_bytes(FILE *fp, void *b, size_t n) { return std::fread(b, 1, n, fp) == n; }

// Writes `count` floats in file order, a block at a time.
bool write_floats(FILE *fp, const float *v, size_t count)
{
    unsigned char block[1024];
    while (count > 0) {
        // The block holds 256 floats, so 600 values go out as 256, 256 and 88.
        size_t n = count < sizeof block / 4 ? count : sizeof block / 4;
        for (size_t i = 0; i < n; i++)
            put32(block + 4 * i, float_bits(v[i]));
        // Blocks already accepted are not taken back, so a failure can leave part of the data in
        // the file.
        if (!write_bytes(fp, block, 4 * n))
            return false;
        v += n;
        count -= n;
    }
    return true;
}

// Reads up to `count` floats; returns the bytes that arrived (a trailing
// partial value is counted but not stored).
size_t read_floats(FILE *fp, float *v, size_t count)
{
    unsigned char block[1024];
    size_t total = 0;
    while (count > 0) {
        size_t n = count < sizeof block / 4 ? count : sizeof block / 4;
        size_t got = std::fread(block, 1, 4 * n, fp);
        // Only complete groups of four bytes are converted: if 10 bytes arrive, two floats are
        // stored and 10 is still added to the total.
        for (size_t i = 0; i + 4 <= got; i += 4)
            *v++ = bits_float(get32(block + i));
        total += got;
        // A short block ends the loop for end of file and for a read error alike; the caller tells
        // them apart, by ferror or by comparing the byte total.
        if (got < 4 * n)
            break;
        count -= n;
    }
    return total;
}

// ---- the file table ----

int fail(QUAREL *q, int code, int result)
{
    // Records the code and hands back the caller's own failure value, since some entry points
    // report failure as 0 and others as -1.
    q->pvocLastError = code;
    return result;
}

PvocFile *file_at(QUAREL *q, int index)
{
    // A bad index, a missing table and a free entry all come back as null, so callers need a
    // single test.
    if (index < 0 || index >= q->pvocFileTableSize || !q->pvocFileTable)
        return nullptr;
    return q->pvocFileTable[index];
}

// The first free entry, holding a new zero-filled record; -1 when no
// memory could be had.
int take_index(QUAREL *q)
{
    int i = 0;
    // A null pointer is what marks an entry as free, so the index of a closed file is handed out
    // again.
    while (i < q->pvocFileTableSize && q->pvocFileTable[i])
        i++;
    if (i == q->pvocFileTableSize) {
        // The first allocation has 8 entries and later ones double: 8, 16, 32.
        int32_t size = q->pvocFileTableSize == 0 ? 8 : q->pvocFileTableSize;
        if (q->pvocFileTableSize > 0) {
            // Doubling beyond this would overflow the signed 32-bit size.
            if (size > std::numeric_limits<int32_t>::max() / 2)
                return -1;
            size *= 2;
        }
        // The result goes to a separate pointer because a failed realloc leaves the old table
        // valid and still in use.
        auto *grown = static_cast<PvocFile **>(
            std::realloc(q->pvocFileTable, sizeof(PvocFile *) * static_cast<size_t>(size)));
        if (!grown)
            return -1;
        // realloc does not clear the added space, and the search above would take leftover bytes
        // for open files.
        for (int32_t k = q->pvocFileTableSize; k < size; k++)
            grown[k] = nullptr;
        q->pvocFileTable = grown;
        q->pvocFileTableSize = size;
    }
    auto *f = static_cast<PvocFile *>(std::calloc(1, sizeof(PvocFile)));
    if (!f)
        return -1;
    q->pvocFileTable[i] = f;
    return i;
}

// Frees the record and what it owns, each with the partner of its allocator: mfree for the name
// and window, std::free for the calloc'd record. It does not close the stream, so an open handle
// must be closed first or the only pointer to it is lost.
void drop(QUAREL *q, int index)
{
    PvocFile *f = q->pvocFileTable[index];
    if (f->name)
        mfree(q, f->name);
    if (f->customWindow)
        mfree(q, f->customWindow);
    std::free(f);
    q->pvocFileTable[index] = nullptr;
}

char *copy_name(QUAREL *q, const char *name)
{
    size_t n = std::strlen(name) + 1;
    auto *s = static_cast<char *>(mmalloc(q, n));
    std::memcpy(s, name, n);
    return s;
}

// ---- header ----

int write_header(PvocFile *f)
{
    FILE *fp = f->fp;
    if (!write_tag(fp, "RIFF") || !write_u32(fp, 0) || !write_tag(fp, "WAVE") ||
        !write_tag(fp, "fmt ") || !write_u32(fp, 80))
        return -30;
    unsigned char fmt[80];
    const PvocWaveFormatEx &w = f->wfx;
    put16(fmt + 0, w.formatTag);
    put16(fmt + 2, w.channels);
    put32(fmt + 4, w.samplesPerSec);
    put32(fmt + 8, w.avgBytesPerSec);
    put16(fmt + 12, w.blockAlign);
    put16(fmt + 14, w.bitsPerSample);
    // The extension counts the bytes after this field: the 80-byte chunk less the 18 up to here
    // gives 62, the value parse_fmt insists on.
    put16(fmt + 16, w.extensionSize);
    // The extensible WAVE layout has a second field for the valid bits in a sample, and here it
    // equals the container size.
    put16(fmt + 18, w.bitsPerSample);
    put32(fmt + 20, 0);
    std::memcpy(fmt + 24, KSDATAFORMAT_SUBTYPE_PVOC, 16);
    // parse_fmt accepts no other value here. The 32 after it is the size of the analysis fields,
    // which fill offsets 48 to 79.
    put32(fmt + 40, 1);
    put32(fmt + 44, 32);
    const PvocAnalysisFormat &a = f->pvdata;
    put16(fmt + 48, a.wordFormat);
    put16(fmt + 50, a.analysisFormat);
    put16(fmt + 52, a.sourceFormat);
    put16(fmt + 54, a.windowType);
    put32(fmt + 56, a.analysisBins);
    put32(fmt + 60, a.windowLength);
    put32(fmt + 64, a.overlap);
    put32(fmt + 68, a.frameAlign);
    put32(fmt + 72, float_bits(a.analysisRate));
    put32(fmt + 76, float_bits(a.windowParam));
    if (!write_bytes(fp, fmt, sizeof fmt))
        return -31;
    // The window goes between fmt and data because read_header needs the fmt fields to size it and
    // stops at the data chunk.
    if (f->customWindow) {
        if (!write_tag(fp, "PVXW") || !write_u32(fp, a.windowLength * 4u))
            return -30;
        if (!write_floats(fp, f->customWindow, a.windowLength))
            return -32;
    }
    // This zero occupies the four bytes just before dataOffset, which is how pvoc_closefile finds
    // it again.
    if (!write_tag(fp, "data") || !write_u32(fp, 0))
        return -30;
    long pos = std::ftell(fp);
    if (pos < 0)
        return -30;
    f->dataOffset = static_cast<uint32_t>(pos);
    f->bytePos = static_cast<uint64_t>(pos);
    return 0;
}

// The 80 bytes of the fmt chunk; 0 or -21. Every field the rest of the
// service divides or multiplies by is checked here.
int parse_fmt(PvocFile *f, const unsigned char *b)
{
    PvocWaveFormatEx &w = f->wfx;
    w.formatTag = get16(b + 0);
    w.channels = get16(b + 2);
    w.samplesPerSec = get32(b + 4);
    w.avgBytesPerSec = get32(b + 8);
    w.blockAlign = get16(b + 12);
    w.bitsPerSample = get16(b + 14);
    w.extensionSize = get16(b + 16);
    if (w.formatTag != 0xFFFE || w.extensionSize != 62)
        return -21;
    if (std::memcmp(b + 24, KSDATAFORMAT_SUBTYPE_PVOC, 16) != 0 || get32(b + 40) != 1)
        return -21;
    PvocAnalysisFormat &a = f->pvdata;
    a.wordFormat = get16(b + 48);
    a.analysisFormat = get16(b + 50);
    a.sourceFormat = get16(b + 52);
    a.windowType = get16(b + 54);
    a.analysisBins = get32(b + 56);
    a.windowLength = get32(b + 60);
    a.overlap = get32(b + 64);
    a.frameAlign = get32(b + 68);
    a.analysisRate = bits_float(get32(b + 72));
    a.windowParam = bits_float(get32(b + 76));
    // The product is taken in 64 bits: 0x20000001 bins times 8 would wrap to 8 in 32 bits and
    // could match a tiny frameAlign. Passing this test also makes frameAlign nonzero, so later
    // divisions by it are defined.
    if (w.channels == 0 || a.analysisBins == 0 ||
        static_cast<uint64_t>(a.analysisBins) * 8u != a.frameAlign)
        return -21;
    return 0;
}

// Walks the chunks until data and leaves the stream at the first frame byte. It returns 0 or a
// negative code; on failure a window may already hang on the record, and the caller's drop frees
// it.
int read_header(QUAREL *q, PvocFile *f)
{
    FILE *fp = f->fp;
    unsigned char b[80];
    if (!read_bytes(fp, b, 8) || std::memcmp(b, "RIFF", 4) != 0)
        return -17;
    uint32_t riffLength = get32(b + 4);
    if (riffLength <= 175)
        return -19;
    if (!read_bytes(fp, b, 4) || std::memcmp(b, "WAVE", 4) != 0)
        return -20;
    // The RIFF length includes the four bytes of "WAVE" just read; from here on this is the number
    // of body bytes not yet accounted for.
    uint32_t remaining = riffLength - 4;
    // Sizes in the header are claims: nothing is allocated for, or promised
    // from, bytes the file does not have.
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || st.st_size < 0)
        return -17;
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    bool fmtSeen = false, windowSeen = false;
    while (remaining != 0) {
        if (remaining < 8 || !read_bytes(fp, b, 8))
            return -17;
        remaining -= 8;
        uint32_t length = get32(b + 4);
        if (std::memcmp(b, "data", 4) == 0) {
            // The data chunk has to be last and fill the body exactly. For two frames of 4104
            // bytes after a 108-byte header, the RIFF length is 8308; taking off 4, 8, 80 and 8
            // leaves 8208, the data length.
            if (length != remaining)
                return -25;
            // Must come before the uses of frameAlign below, which is still zero until a fmt chunk
            // has been parsed.
            if (!fmtSeen)
                return -26;
            if (f->pvdata.windowType == 5 && !windowSeen)
                return -27;
            long pos = std::ftell(fp);
            if (pos < 0 || static_cast<unsigned long>(pos) > 0xffffffffu)
                return -25;
            // A file cut short still yields the frames it holds, but one
            // that cannot hold its first frame is refused.
            if (length >= f->pvdata.frameAlign &&
                static_cast<uint64_t>(pos) + f->pvdata.frameAlign > fileSize)
                return -25;
            f->dataOffset = static_cast<uint32_t>(pos);
            f->bytePos = static_cast<uint64_t>(pos);
            // A trailing partial frame is not counted. The count follows the stated length, so
            // reads from a file cut short can end before it.
            f->frameCount = length / f->pvdata.frameAlign;
            return 0;
        }
        // Every other chunk lies inside the RIFF body.
        if (length > remaining)
            return -29;
        remaining -= length;
        if (std::memcmp(b, "fmt ", 4) == 0) {
            if (length < 80)
                return -14;
            // The buffer that held the chunk tag and length is overwritten here; the length has
            // already been saved.
            if (!read_bytes(fp, b, 80) || parse_fmt(f, b) != 0)
                return -21;
            // A longer chunk carries bytes this reader has no use for.
            if (length > 80 && std::fseek(fp, static_cast<long>(length - 80), SEEK_CUR) != 0)
                return -21;
            fmtSeen = true;
        } else if (std::memcmp(b, "PVXW", 4) == 0) {
            if (!fmtSeen)
                return -22;
            if (f->pvdata.windowType != 5)
                return -23;
            // Computed in 64 bits, since a windowLength of 0x40000001 times 4 would wrap to 4 in
            // 32 bits.
            uint64_t bytes = static_cast<uint64_t>(f->pvdata.windowLength) * 4u;
            long pos = std::ftell(fp);
            // Besides the size checks, an existing customWindow refuses a second PVXW chunk, whose
            // allocation would replace the first and leak it.
            if (f->pvdata.windowLength == 0 || bytes > length || f->customWindow || pos < 0 ||
                static_cast<uint64_t>(pos) + bytes > fileSize)
                return -24;
            // Attached to the record before the read, so that a short read still leaves it where
            // drop will free it.
            f->customWindow = static_cast<float *>(mmalloc(q, static_cast<size_t>(bytes)));
            if (read_floats(fp, f->customWindow, f->pvdata.windowLength) != bytes)
                return -24;
            if (length > bytes &&
                std::fseek(fp, static_cast<long>(length - bytes), SEEK_CUR) != 0)
                return -24;
            windowSeen = true;
        } else if (std::fseek(fp, static_cast<long>(length), SEEK_CUR) != 0) {
            return -28;
        }
    }
    // Reached when the body is used up without a data chunk.
    return -29;
}

}  // namespace

extern "C" {

// The table itself is allocated by the first take_index, so this only clears the error, and it
// refuses only once a table exists.
QL_API int init_pvsys(QUAREL *q)
{
    if (q->pvocFileTableSize != 0)
        return fail(q, -2, 0);
    q->pvocLastError = 0;
    return 1;
}

QL_API const char *pvoc_errorstr(QUAREL *q)
{
    // Codes are negative, so the sign is flipped; anything outside 0 to 42 falls back to entry 1,
    // "unknown error".
    int n = -q->pvocLastError;
    if (n < 0 || n > kLastCode)
        n = 1;
    return Str(kErrors[n]);
}

// Arguments are checked before anything is acquired; after take_index each failure has to drop the
// entry. On success the header is in the file, the stream stands at the first frame byte, and the
// index returned is the handle for later calls. The lengths become valid only through
// pvoc_closefile.
QL_API int pvoc_createfile(QUAREL *q, const char *name, int fftSize, int overlap, int channels,
                           int format, int sampleRate, int sampleType, int windowType,
                           MYFLT windowParam, const MYFLT *customWindow, int windowLength)
{
    q->pvocLastError = -1;
    // A negative size or window length, or a window without its length,
    // would describe memory that is not there.
    if (fftSize <= 0 || channels < 1 || channels > 0xffff || !name || overlap < 0 ||
        overlap > fftSize || windowLength < 0 || (customWindow && windowLength == 0) ||
        sampleRate <= 0)
        return fail(q, -3, -1);
    if (format < 0 || format > 2)
        return fail(q, -4, -1);
    if (windowType < 0 || windowType > 5)
        return fail(q, -5, -1);
    if (windowType == 0)
        windowType = 1;
    // The parameter is kept for window type 3 alone; the other types store 0.
    float param = (windowType == 3 && windowParam != 0) ? windowParam : 0.0f;

    int index = take_index(q);
    if (index < 0)
        return fail(q, -6, -1);
    PvocFile *f = q->pvocFileTable[index];
    f->name = copy_name(q, name);

    PvocWaveFormatEx &w = f->wfx;
    w.formatTag = 0xFFFE;
    w.channels = static_cast<uint16_t>(channels);
    w.samplesPerSec = static_cast<uint32_t>(sampleRate);
    // Types 1, 2 and 3 give 3, 4 and 4 bytes, anything else 2. Two channels of type 1 at 44100
    // therefore give a blockAlign of 6 and 264600 bytes per second.
    uint32_t bytesPerSample = sampleType == 1 ? 3 : (sampleType == 2 || sampleType == 3) ? 4 : 2;
    w.bitsPerSample = static_cast<uint16_t>(bytesPerSample * 8);
    w.blockAlign = static_cast<uint16_t>(static_cast<uint32_t>(channels) * bytesPerSample);
    w.avgBytesPerSec = w.samplesPerSec * w.blockAlign;
    w.extensionSize = 62;

    PvocAnalysisFormat &a = f->pvdata;
    a.wordFormat = 0;
    a.analysisFormat = static_cast<uint16_t>(format);
    a.sourceFormat = sampleType == 3 ? 3 : 1;
    a.windowType = static_cast<uint16_t>(windowType);
    // Each bin is a pair of floats, 8 bytes: an fftSize of 1024 gives 513 bins and a frameAlign of
    // 4104, the relation parse_fmt checks.
    a.analysisBins = static_cast<uint32_t>(fftSize / 2) + 1;
    a.windowLength = static_cast<uint32_t>(windowLength ? windowLength : fftSize);
    // A zero overlap means an eighth of fftSize, 128 for 1024. Below 8 that division gives 0,
    // which the next statement guards against.
    a.overlap = static_cast<uint32_t>(overlap ? overlap : fftSize / 8);
    a.frameAlign = a.analysisBins * 8;
    a.analysisRate = a.overlap ? static_cast<float>(sampleRate) / static_cast<float>(a.overlap)
                               : 0.0f;
    a.windowParam = param;
    if (customWindow) {
        size_t bytes = sizeof(float) * a.windowLength;
        f->customWindow = static_cast<float *>(mmalloc(q, bytes));
        // The caller must supply windowLength values. A plain byte copy is enough because MYFLT is
        // float here, as the direct use of MYFLT pointers by write_floats also requires.
        std::memcpy(f->customWindow, customWindow, bytes);
    }

    FILE *fp = nullptr;
    f->handle = quarelFileOpenWithType(q, &fp, QL_FILE_STREAM, name, const_cast<char *>("wb"),
                                       "", kFileTypePvocex, 0);
    if (!f->handle) {
        drop(q, index);
        return fail(q, -7, -1);
    }
    f->fp = fp;
    int code = write_header(f);
    if (code != 0) {
        // Removed by the path it was opened under, which a search may have
        // moved away from the given name.
        const char *opened = quarelGetFileName(f->handle);
        // The path is copied while the handle is still open, because the file is closed before it
        // is removed.
        char *path = copy_name(q, opened ? opened : name);
        quarelFileClose(q, f->handle);
        std::remove(path);
        mfree(q, path);
        drop(q, index);
        return fail(q, code, -1);
    }
    q->pvocLastError = 0;
    return index;
}

// The two output structures are filled only after the whole header has been accepted, so on
// failure they keep what they held.
QL_API int pvoc_openfile(QUAREL *q, const char *name, PvocAnalysisFormat *analysisFormat,
                         PvocWaveFormatEx *waveFormat)
{
    q->pvocLastError = -1;
    if (!analysisFormat || !waveFormat)
        return fail(q, -8, -1);
    if (!name)
        return fail(q, -9, -1);
    int index = take_index(q);
    if (index < 0)
        return fail(q, -6, -1);
    PvocFile *f = q->pvocFileTable[index];
    FILE *fp = nullptr;
    f->handle = quarelFileOpenWithType(q, &fp, QL_FILE_STREAM, name, const_cast<char *>("rb"),
                                       "SADIR", kFileTypePvocex, 0);
    if (!f->handle) {
        drop(q, index);
        return fail(q, -9, -1);
    }
    f->fp = fp;
    f->name = copy_name(q, name);
    f->readOnly = 1;
    int code = read_header(q, f);
    if (code != 0) {
        // The stream is closed before drop frees the record that holds its handle.
        quarelFileClose(q, f->handle);
        drop(q, index);
        return fail(q, code, -1);
    }
    *analysisFormat = f->pvdata;
    *waveFormat = f->wfx;
    q->pvocLastError = 0;
    return index;
}

// Returns 1 or 0, but for an open index the entry is released either way, so the index must not be
// used again even after a failure.
QL_API int pvoc_closefile(QUAREL *q, int index)
{
    q->pvocLastError = 0;
    PvocFile *f = file_at(q, index);
    if (!f)
        return fail(q, -36, 0);
    int result = 1;
    if (f->handle) {
        if (!f->readOnly) {
            FILE *fp = f->fp;
            // With dataOffset 108 and bytePos 8316, the data length is 8208 and the RIFF length
            // 8308, as the latter leaves out the first 8 bytes of the file.
            uint64_t dataLength = f->bytePos - f->dataOffset;
            uint64_t riffLength = f->bytePos - 8;
            // The conditions run in order: the data length goes in at dataOffset - 4, then the
            // stream moves to offset 4, ready for the RIFF length written in the next branch.
            if (dataLength > 0xffffffffu || riffLength > 0xffffffffu ||
                std::fseek(fp, static_cast<long>(f->dataOffset) - 4, SEEK_SET) != 0 ||
                !write_u32(fp, static_cast<uint32_t>(dataLength)) ||
                std::fseek(fp, 4, SEEK_SET) != 0) {
                q->pvocLastError = -33;
                result = 0;
            } else if (!write_u32(fp, static_cast<uint32_t>(riffLength))) {
                q->pvocLastError = -34;
                result = 0;
            } else if (std::fseek(fp, 0, SEEK_END) != 0) {
                q->pvocLastError = -35;
                result = 0;
            }
        }
        // The close stands first in the condition so it runs even after an earlier error, while
        // the test of result keeps that earlier code.
        if (quarelFileClose(q, f->handle) != 0 && result) {
            // The last buffered bytes may not have reached the file.
            q->pvocLastError = -33;
            result = 0;
        }
    } else {
        q->pvocLastError = -37;
        result = 0;
    }
    drop(q, index);
    return result;
}

// One frame is the bins of one channel, so a stereo caller passes two frames per analysis time.
// Success leaves pvocLastError as it was; the return value is what tells the outcome.
QL_API int pvoc_putframes(QUAREL *q, int index, const MYFLT *frames, int count)
{
    PvocFile *f = file_at(q, index);
    if (!f)
        return fail(q, -38, 0);
    if (!f->handle)
        return fail(q, -37, 0);
    if (count < 0 || (count > 0 && !frames) || f->readOnly)
        return fail(q, -39, 0);
    uint64_t values = static_cast<uint64_t>(count) * f->pvdata.analysisBins * 2u;
    uint64_t bytes = values * 4u;
    // The RIFF lengths are 32-bit: a file may not outgrow them.
    if (f->bytePos + bytes > 0xffffffffu)
        return fail(q, -39, 0);
    if (!write_floats(f->fp, frames, static_cast<size_t>(values)))
        return fail(q, -39, 0);
    f->currentFrame += count;
    f->bytePos += bytes;
    return 1;
}

// Returns the number of whole frames read, which may be fewer than asked, or 0 at the end of the
// file; -1 is kept for errors.
QL_API int pvoc_getframes(QUAREL *q, int index, MYFLT *frames, int count)
{
    PvocFile *f = file_at(q, index);
    if (!f)
        return fail(q, -38, -1);
    if (!f->handle)
        return fail(q, -37, -1);
    if (count < 0 || (count > 0 && !frames))
        return fail(q, -40, -1);
    uint64_t values = static_cast<uint64_t>(count) * f->pvdata.analysisBins * 2u;
    if (values > std::numeric_limits<size_t>::max() / 4)
        return fail(q, -40, -1);
    size_t got = read_floats(f->fp, frames, static_cast<size_t>(values));
    // End of file also gives a short count, so only the stream's error flag makes this a failure.
    if (std::ferror(f->fp))
        return fail(q, -40, -1);
    f->bytePos += got;
    // If 10000 bytes arrive with a frameAlign of 4104, two frames are reported though bytePos
    // moves by all 10000. The stream then stands inside a frame, and pvoc_fseek brings it back to
    // a boundary.
    int whole = static_cast<int>(got / f->pvdata.frameAlign);
    f->currentFrame += whole;
    return whole;
}

// Counts the frames of all channels together, capped at the largest int. Only read_header sets the
// count, so it stays 0 for a file being created.
QL_API int pvoc_framecount(QUAREL *q, int index)
{
    PvocFile *f = file_at(q, index);
    if (!f)
        return fail(q, -38, -1);
    return f->frameCount > static_cast<uint32_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(f->frameCount);
}

QL_API int pvoc_fseek(QUAREL *q, int index, int frame)
{
    PvocFile *f = file_at(q, index);
    if (!f)
        return fail(q, -38, -1);
    if (!f->handle)
        return fail(q, -37, -1);
    // Frame 1 names the second analysis time, whatever the channel count.
    if (frame == 1)
        frame = f->wfx.channels;
    if (frame < 0)
        return fail(q, -41, -1);
    // With two channels a request for frame 1 has become 2, giving 108 + 2 * 4104 = 8316. The
    // limit test below matters where long has 32 bits.
    uint64_t pos = f->dataOffset + static_cast<uint64_t>(frame) * f->pvdata.frameAlign;
    if (pos > static_cast<uint64_t>(std::numeric_limits<long>::max()) ||
        std::fseek(f->fp, static_cast<long>(pos), SEEK_SET) != 0)
        return fail(q, -41, -1);
    // A successful seek clears the end-of-file flag but not the error flag, which would make every
    // later pvoc_getframes fail.
    std::clearerr(f->fp);
    f->bytePos = pos;
    f->currentFrame = frame;
    return 0;
}

// Closes whatever is still open and goes on past failures, so that no entry is left behind.
// Resetting the size to 0 lets init_pvsys succeed again.
QL_API int pvsys_release(QUAREL *q)
{
    q->pvocLastError = 0;
    bool failed = false;
    for (int i = 0; i < q->pvocFileTableSize; i++)
        if (q->pvocFileTable[i] && !pvoc_closefile(q, i))
            failed = true;
    std::free(q->pvocFileTable);
    q->pvocFileTable = nullptr;
    q->pvocFileTableSize = 0;
    // Set after the loop because each pvoc_closefile begins by clearing the code, which would hide
    // an earlier failure.
    if (failed)
        q->pvocLastError = -42;
    return failed ? 0 : 1;
}

}  // extern "C"
