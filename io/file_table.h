// The file opcodes' shared table of open files: a file named by several
// opcodes or notes is opened once for each kind of access, users that keep
// state hold a reference, and the last release closes it.
#pragma once

#include "quarel.h"

#include <cstdint>
#include <cstdio>

// One open file (engine allocator, in StandardOpcodeGlobals::openFiles).
struct OpenFileEntry {
    void *soundFile;        // SNDFILE * of a sound file, else null
    FILE *stream;           // stream of a file opened as one, else null
    FileHandle *fileHandle; // null marks a free slot
    char *name;             // the name as given (engine allocator)
    int doScale;            // 1 unless the sound file is headerless
    uint32_t references;    // FileUseRecords holding it; bit 31: close asked
    int openType;           // QL_FILE_STREAM, QL_FILE_SOUND_READ or QL_FILE_SOUND_WRITE
    int access;             // stream access bits (kFileRead, kFileWrite)
    int channels;           // of a sound file
};

inline constexpr int kFileRead = 1;
inline constexpr int kFileWrite = 2;
inline constexpr uint32_t kCloseAsked = 0x80000000u;

// A user's reference to an entry, embedded in the opcode's state. The
// header carries the owning instance so the record has its own deinit
// callback.
struct FileUseRecord {
    OpcodeInstanceHeader h;
    void *soundFile;
    FILE *stream;
    int index;  // table index + 1; 0 holds nothing
};

// Opens (or finds) the file the argument names, as a stream (`parameter`
// the mode) or a sound file (`parameter` an SF_INFO). With a record the
// user holds a reference until released. `handle` receives the stream or
// the sound handle; `opened`, when given, tells whether this call opened
// the file. The table index, or -1 after an init error.
int file_table_open(QUAREL *q, FileUseRecord *record, void *handle, int openType,
                    MYFLT *argument, bool isString, void *parameter, bool *opened = nullptr);

// Releases the record's reference; closes the file with the last one.
int file_table_release(QUAREL *q, void *record);

// The entry at `index`, or null outside the table.
OpenFileEntry *file_table_entry(QUAREL *q, int index);

extern "C" {

// Rows of the module; the text opcodes live in their own file.
int fprints_init(QUAREL *, void *);
int fprintks_init(QUAREL *, void *);
int fprintks_perf(QUAREL *, void *);
int fouti_init(QUAREL *, void *);
int foutir_init(QUAREL *, void *);
int foutir_perf(QUAREL *, void *);
int fini_init(QUAREL *, void *);

}  // extern "C"

namespace quarel {

inline constexpr int kFileArgs = 1999;
inline constexpr size_t kFormatBufferSize = 8192;

// fprints/fprintks: the file, the format text, the values.
struct FprintState {
    OpcodeInstanceHeader h;
    MYFLT *file, *format;
    MYFLT *values[kFileArgs - 2];
    FileUseRecord use;
    char converted[kFormatBufferSize];
};

// fouti/foutir: handle, iascii, iflag, the values.
struct FoutiState {
    OpcodeInstanceHeader h;
    MYFLT *ihandle, *iascii, *iflag;
    MYFLT *values[kFileArgs - 3];
    int32_t start;
    int pending;
};

// fini: file, iskipframes, iformat, the variables.
struct FiniState {
    OpcodeInstanceHeader h;
    MYFLT *file, *iskip, *iformat;
    MYFLT *values[kFileArgs - 3];
    int32_t record;
};

// Formats `converted` with the values into `out` (kFormatBufferSize
// bytes): numeric conversions only; anything else is written as text.
void format_segments(char *out, const char *converted, MYFLT *const *values, int count);

// The escapes of the format text (carets, tildes, backslashes, percent
// letters) turned into their characters; `out` holds kFormatBufferSize.
void convert_format_text(const char *in, char *out);

}  // namespace quarel
