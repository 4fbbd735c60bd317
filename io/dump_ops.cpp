// Control-signal dump files: dumpk to dumpk4 write one to four control
// signals at a fixed period in one of six headerless formats, readk to
// readk4 read them back, readks reads a text file line by line.
#include "io/dump_ops.h"
#include "engine/core/auxmem.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "opcodes/common/support.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Truncation toward zero, bounded to the 32-bit range (NaN gives 0).
int32_t trunc32(MYFLT v)
{
    double d = static_cast<double>(v);
    if (std::isnan(d))
        return 0;
    // The bounds are tested before the cast because converting a double outside the int32_t range
    // is undefined in C++. 3e9 gives 2147483647, and -7.9 gives -7.
    if (d >= 2147483647.0)
        return INT32_MAX;
    if (d <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(d);
}

// Checks the format code; 0 or the init error's count.
int check_format(QUAREL *q, MYFLT code, int *format)
{
    // The fraction is dropped first, so 5.9 selects format 5, while 0.7 and NaN become 0 and are
    // refused. *format is written only for an accepted code: 1, 4, 5, 6, 7 or 8.
    int f = trunc32(code);
    if (f <= 0 || f > 8)
        return init_error(q, "%s", Str("unknown format request"));
    if (f == 2 || f == 3)
        return init_error(q, "%s", Str("alaw and ulaw not implemented here"));
    *format = f;
    return 0;
}

// File type codes reported to the host for each format.
int file_type_of(int format)
{
    switch (format) {
    case 6: return 56;  // binary floats
    case 7: return 57;  // text integers
    case 8: return 55;  // text floats
    default: return 58; // binary integers
    }
}

// Bytes per value in the binary formats. The text formats fall into the default too, but
// write_record and read_record return before they use the width.
size_t element_size(int format)
{
    switch (format) {
    case 1: return 1;
    case 4: return 2;
    default: return 4;
    }
}

// Opens the named file on the instance's file list; 0 or the init error.
int open_on_instance(QUAREL *q, void *data, int fileArg, MYFLT *ifilcod, const char *base,
                     const char *mode, const char *paths, int typeCode, FILE **stream,
                     FdEntry *entry)
{
    // On a repeated init the entry still holds the earlier file, so that one is closed before the
    // entry is reused. The stream is cleared next, so a failed open leaves a null that the perf
    // functions can test.
    if (entry->fd)
        fdclose(q, entry);
    *stream = nullptr;
    // fileArg is the file name's position among the inputs, counted from 0. With three signals in
    // front it is 3, so the mask is tested against 8.
    bool isString = (quarelGetInputArgSMask(data) & (1 << fileArg)) != 0;
    char *name = strarg2name(q, nullptr, ifilcod, base, isString ? 1 : 0);
    if (!name)
        return init_error(q, Str("Cannot open %s"), base);
    FILE *f = nullptr;
    FileHandle *fh = quarelFileOpenWithType(q, &f, QL_FILE_STREAM, name, const_cast<char *>(mode),
                                            paths, typeCode, 0);
    if (!fh || !f) {
        // The message still needs the name, so the name is freed only after init_error has
        // returned.
        int r = init_error(q, Str("Cannot open %s"), name);
        mfree(q, name);
        return r;
    }
    mfree(q, name);
    entry->fd = fh;
    fdrecord(q, entry);
    *stream = f;
    return 0;
}

int period_of(QUAREL *q, MYFLT iprd)
{
    int period = trunc32(static_cast<MYFLT>(static_cast<double>(iprd) * q->kr));
    return period <= 0 ? 1 : period;
}

// One record of `count` values; false when the write did not complete.
bool write_record(const MYFLT *values, int count, FILE *f, int format)
{
    // Four 4-byte integers fill this block exactly, so a count above 4 would need a larger one.
    unsigned char block[16];
    size_t width = element_size(format);
    switch (format) {
    case 1:
    case 4:
    case 5:
        for (int i = 0; i < count; i++) {
            int32_t v = trunc32(values[i]);
            if (format == 1) {
                // Keeps the low eight bits without clipping: 300 is stored as 44, and 200 comes
                // back from read_record as -56 because the byte is read as signed.
                block[i] = static_cast<unsigned char>(static_cast<int16_t>(v) & 0xff);
            } else if (format == 4) {
                // Wraps instead of clipping: 40000 is stored as -25536.
                auto s = static_cast<int16_t>(v);
                std::memcpy(block + 2 * i, &s, 2);
            } else {
                std::memcpy(block + 4 * i, &v, 4);
            }
        }
        break;
    case 6: std::memcpy(block, values, static_cast<size_t>(count) * sizeof(MYFLT)); break;
    default: {
        char line[256];
        size_t used = 0;
        // snprintf returns the length it wanted, not what fitted, so used can pass the end of the
        // line. The loop test stops there; otherwise sizeof line - used would wrap to a huge size.
        for (int i = 0; i < count && used < sizeof line; i++) {
            // Values are parted by tabs and the record ends with a newline: 3.9 and -2 in format 7
            // become 3, a tab, -2 and a newline.
            char end = i + 1 < count ? '\t' : '\n';
            int n = format == 7
                        ? std::snprintf(line + used, sizeof line - used, "%ld%c",
                                        static_cast<long>(trunc32(values[i])), end)
                        : std::snprintf(line + used, sizeof line - used, "%6.4f%c",
                                        static_cast<double>(values[i]), end);
            if (n < 0)
                return false;
            used += static_cast<size_t>(n);
        }
        // At 256 or more the text was cut and the last byte holds the terminator, so only the 255
        // characters before it are written.
        if (used >= sizeof line)
            used = sizeof line - 1;
        return std::fwrite(line, 1, used, f) == used;
    }
    }
    size_t bytes = width * static_cast<size_t>(count);
    return std::fwrite(block, 1, bytes, f) == bytes;
}

// A text token of at most 255 characters; longer tokens are cut and the
// rest of them skipped. False at the end of the file.
bool read_token(FILE *f, char *token, bool integerSet)
{
    int c;
    do
        c = std::getc(f);
    while (c != EOF && std::isspace(c));
    if (c == EOF)
        return false;
    size_t n = 0;
    // The integer set also takes signs, points and exponents, so 1.5e3 stays one token in format 7
    // and strtod turns it into 1500.
    auto accepts = [&](int ch) {
        if (ch == EOF)
            return false;
        if (integerSet)
            return std::isdigit(ch) || std::strchr("-+.eE", ch) != nullptr;
        return !std::isspace(ch);
    };
    while (accepts(c)) {
        if (n < 255)
            token[n++] = static_cast<char>(c);
        c = std::getc(f);
    }
    token[n] = '\0';
    // Pushing the stopping character back lets the next call see it. In format 7, 12;34 gives the
    // token 12, then an empty token that swallows the semicolon and converts to 0, then 34.
    if (c != EOF)
        std::ungetc(c, f);
    // A character outside the integer set: consume it so that reading
    // moves on.
    if (n == 0 && c != EOF)
        std::getc(f);
    return true;
}

// Reads `count` values; values that cannot be read keep their last value.
void read_record(MYFLT *values, int count, FILE *f, int format)
{
    if (format == 7 || format == 8) {
        char token[256];
        // read_token fails only at the end of the file, so the values from that point on stay as
        // they were.
        for (int i = 0; i < count; i++)
            if (read_token(f, token, format == 7))
                values[i] = static_cast<MYFLT>(std::strtod(token, nullptr));
        return;
    }
    unsigned char block[16];
    size_t width = element_size(format);
    // fread counts whole elements. In format 4 with a count of 4 and five bytes left, got is 2:
    // the first two values change and the other two hold.
    size_t got = std::fread(block, width, static_cast<size_t>(count), f);
    for (size_t i = 0; i < got; i++) {
        switch (format) {
        case 1: values[i] = static_cast<MYFLT>(static_cast<int8_t>(block[i])); break;
        case 4: {
            int16_t s;
            std::memcpy(&s, block + 2 * i, 2);
            values[i] = static_cast<MYFLT>(s);
            break;
        }
        case 5: {
            int32_t v;
            std::memcpy(&v, block + 4 * i, 4);
            values[i] = static_cast<MYFLT>(v);
            break;
        }
        default: std::memcpy(&values[i], block + 4 * i, 4); break;
        }
    }
}

// The format is checked before the open, because opening with "wb" empties an existing file and a
// bad code should not cost the user that file. The countdown starts at a full period, so with a
// period of 3 records are written on calls 3, 6 and 9.
template <int N>
int dump_init(QUAREL *q, void *data)
{
    auto *p = static_cast<DumpState<N> *>(data);
    if (int r = check_format(q, *p->iformat, &p->format))
        return r;
    if (int r = open_on_instance(q, data, N, p->ifilcod, "dumpk.", "wb", nullptr,
                                 file_type_of(p->format), &p->stream, &p->fdch))
        return r;
    p->period = period_of(q, *p->iprd);
    p->countdown = p->period;
    return 0;
}

// The signals are sampled only on the call that writes; what they did in between is neither stored
// nor averaged. A null stream and an incomplete write end in the same error.
template <int N>
int dump_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<DumpState<N> *>(data);
    if (--p->countdown > 0)
        return 0;
    p->countdown = p->period;
    MYFLT values[N];
    for (int i = 0; i < N; i++)
        values[i] = *p->signals[i];
    if (!p->stream || !write_record(values, N, p->stream, p->format))
        return perf_error(q, "%s", Str("write failure in dumpk"));
    return 0;
}

// The file name is input 0 here, since the signals are outputs. A countdown of 0 makes the first
// read_perf call read at once, and clearing last gives zeros when the file has too few values.
template <int N>
int read_init(QUAREL *q, void *data)
{
    auto *p = static_cast<ReadState<N> *>(data);
    if (int r = check_format(q, *p->iformat, &p->format))
        return r;
    if (int r = open_on_instance(q, data, 0, p->ifilcod, "readk.", "rb", "SFDIR;SSDIR",
                                 file_type_of(p->format), &p->stream, &p->fdch))
        return r;
    p->period = period_of(q, *p->iprd);
    p->countdown = 0;
    for (MYFLT &v : p->last)
        v = 0;
    return 0;
}

// With a period of 3 this reads on calls 1, 4 and 7 and repeats the last values in between. The
// end of the file is no error: read_record then leaves last alone and the outputs hold.
template <int N>
int read_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<ReadState<N> *>(data);
    if (--p->countdown <= 0) {
        p->countdown = p->period;
        if (p->stream)
            read_record(p->last, N, p->stream, p->format);
    }
    for (int i = 0; i < N; i++)
        *p->outputs[i] = p->last[i];
    return 0;
}

}  // namespace

extern "C" {

// N fixes both the layout of the state and the width of a record, so an init function and its perf
// function must use the same one.
int kdmpset(QUAREL *q, void *p) { return dump_init<1>(q, p); }
int kdmp2set(QUAREL *q, void *p) { return dump_init<2>(q, p); }
int kdmp3set(QUAREL *q, void *p) { return dump_init<3>(q, p); }
int kdmp4set(QUAREL *q, void *p) { return dump_init<4>(q, p); }
int kdump(QUAREL *q, void *p) { return dump_perf<1>(q, p); }
int kdump2(QUAREL *q, void *p) { return dump_perf<2>(q, p); }
int kdump3(QUAREL *q, void *p) { return dump_perf<3>(q, p); }
int kdump4(QUAREL *q, void *p) { return dump_perf<4>(q, p); }
int krdset(QUAREL *q, void *p) { return read_init<1>(q, p); }
int krd2set(QUAREL *q, void *p) { return read_init<2>(q, p); }
int krd3set(QUAREL *q, void *p) { return read_init<3>(q, p); }
int krd4set(QUAREL *q, void *p) { return read_init<4>(q, p); }
int kread(QUAREL *q, void *p) { return read_perf<1>(q, p); }
int kread2(QUAREL *q, void *p) { return read_perf<2>(q, p); }
int kread3(QUAREL *q, void *p) { return read_perf<3>(q, p); }
int kread4(QUAREL *q, void *p) { return read_perf<4>(q, p); }

int krdsset(QUAREL *q, void *data)
{
    auto *p = static_cast<ReadLineState *>(data);
    if (int r = open_on_instance(q, data, 0, p->ifilcod, "readk.", "rb", "SFDIR;SSDIR", 0,
                                 &p->stream, &p->fdch))
        return r;
    p->period = period_of(q, *p->iprd);
    p->countdown = 0;
    // With strVarMaxLen at 256 the buffer has 257 bytes and kreads passes 256 to fgets, which
    // stores up to 255 characters. The floor of 2 leaves fgets a limit of at least 2; with 1 it
    // could never take a character.
    size_t size = static_cast<size_t>(q->strVarMaxLen > 1 ? q->strVarMaxLen : 2) + 1;
    // A buffer of the right size is kept over repeated inits. lineSize changes only once the
    // allocation has succeeded.
    if (!p->line || p->lineSize != size) {
        p->line = static_cast<char *>(mmalloc(q, size));
        if (!p->line)
            return init_error(q, "%s", Str("memory allocation failure"));
        p->lineSize = size;
    }
    p->line[0] = '\0';
    return 0;
}

// Follows the same countdown as read_perf, but the end of the file is an error here. A line too
// long for the buffer is not cut: the next read goes on with its remainder.
int kreads(QUAREL *q, void *data)
{
    auto *p = static_cast<ReadLineState *>(data);
    if (--p->countdown <= 0) {
        p->countdown = p->period;
        // At most strVarMaxLen - 1 characters, the newline included.
        int room = static_cast<int>(p->lineSize) - 1;
        if (!p->stream || !std::fgets(p->line, room, p->stream))
            return perf_error(q, "%s", Str("Read failure in readks"));
    }
    size_t max = q->strVarMaxLen > 0 ? static_cast<size_t>(q->strVarMaxLen) : 0;
    // The copy is made on every call, not only after a read. Zero is excluded because max - 1
    // would wrap, and the last byte is set by hand because strncpy adds no terminator when the
    // text fills its limit.
    if (max > 0) {
        char *out = reinterpret_cast<char *>(p->out);
        std::strncpy(out, p->line, max - 1);
        out[max - 1] = '\0';
    }
    return 0;
}

}  // extern "C"
