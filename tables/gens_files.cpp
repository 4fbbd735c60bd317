// GEN routines that fill a table from a file: sound files (now or on first
// use), MP3 files, numbers in a text file and timed x/y trajectories; and
// the tuning table computed from its arguments.
#include "tables/ftstore.h"
#include "tables/gens_more.h"
#include "engine/core/engine.h"
#include "io/sndfile_read.h"
#include "io/mp3dec.h"

#include <mpg123.h>
#include <sndfile.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using quarel::gen_arg;
using quarel::round_arg;
using quarel::trunc_arg;
using quarel::Mp3Info;
using quarel::mp3dec_configure;
using quarel::mp3dec_decode;
using quarel::mp3dec_error;
using quarel::mp3dec_get_info;
using quarel::mp3dec_init;
using quarel::mp3dec_init_file;
using quarel::mp3dec_uninit;
using quarel::mpeg_layer;
using quarel::mpeg_version;

namespace {

// Stands for "all channels" once p8 = 0 has been read. gen01_read compares against it to choose
// between the file's channel count and 1.
constexpr int kAllChannels = 32767;
// Converted to the type of a p-field so that the equality test with p5 compares values of the same
// precision.
constexpr MYFLT kStringMarker = static_cast<MYFLT>(STRING_ARG_MARKER);

struct ArgList {
    const GenCallContext *ctx;
    bool traced = false;
    MYFLT operator()(int k)
    {
        if (k > PMAX && !traced) {
            traced = true;
            quarelDebugMsg(ctx->engine, "Switch to extra args\n");
        }
        return gen_arg(ctx, k);
    }
};

// The sound file of p5: the string argument without its quotes, or the
// string registered under that number, else "soundin.N".
std::string sound_file_name(const GenCallContext *ctx)
{
    QUAREL *q = ctx->engine;
    MYFLT p5 = ctx->event.p[5];
    if (p5 == kStringMarker) {
        std::string s = ctx->event.stringArgument ? ctx->event.stringArgument : "";
        // The quotes are dropped independently, at most one at each end, and a missing string
        // gives an empty name.
        if (!s.empty() && s.front() == '"')
            s.erase(0, 1);
        if (!s.empty() && s.back() == '"')
            s.pop_back();
        return s;
    }
    int n = round_arg(p5);
    // The null and range tests must come before the entry is read. A number with no string
    // registered falls through, so 5 names "soundin.5".
    if (n >= 0 && q->stringSets && n <= q->stringSetsMax && q->stringSets[n])
        return q->stringSets[n];
    char buf[32];
    std::snprintf(buf, sizeof buf, "soundin.%d", n);
    return buf;
}

// --defer-gen1 with a deferred size: only the statement is kept; the first
// lookup reads the file. A sized table has nothing to wait for and is read
// with its statement, as without the option.
bool defers(const GenCallContext *ctx)
{
    return ctx->engine->options->deferGen01 && ctx->length == 0;
}

int defer_arguments(GenCallContext *ctx)
{
    const char *name = ctx->event.stringArgument ? ctx->event.stringArgument : "";
    size_t len = std::strlen(name);
    // An equal length is refused too, as the terminating zero needs a place. The test comes before
    // ft_alloc, so a name that is too long leaves the slot as it was.
    if (len >= sizeof(static_cast<Gen01Args *>(nullptr)->fileName))
        return ft_error(ctx, Str("file name too long for a deferred table: %s"), name);
    FunctionTable *t = ft_alloc(ctx);
    if (!t)
        return -1;
    // GEN49 may stop at p7.
    t->gen01args.gen01 = gen_arg(ctx, 4);
    // gen_arg is used instead of the event's array because it gives 0 for fields the statement
    // lacks.
    t->gen01args.ifilno = gen_arg(ctx, 5);
    t->gen01args.iskptim = gen_arg(ctx, 6);
    t->gen01args.iformat = gen_arg(ctx, 7);
    t->gen01args.channel = gen_arg(ctx, 8);
    std::memcpy(t->gen01args.fileName, name, len + 1);
    // Must follow ft_alloc, since allocating a table number clears its mark.
    quarel::mark_deferred_load(ctx->engine, ctx->tableNumber);
    return 0;
}

// Smallest power of two, at least 2, that holds `size`.
int64_t size_hint(int64_t size)
{
    // Starting from size - 1 keeps exact powers as they are: 1000 and 1024 both give 1024, while
    // 1025 gives 2048.
    int64_t p = 2;
    for (int64_t n = size - 1; (n >>= 1) > 0;)
        p <<= 1;
    return p;
}

void print_size_hint(QUAREL *q, int table, int64_t size)
{
    quarelMessage(q, Str("non-deferred ftable %d needs size %lld\n"), table,
                  static_cast<long long>(size_hint(size)));
}

// Encodings of p7 codes -1 to 9 (0: the engine's output encoding).
int sample_encoding(QUAREL *q, int code)
{
    // Indexed by code + 1, so the caller must have checked that the code lies in -1 to 9. The
    // negative entry belongs to code 0 and is replaced by the engine's output encoding.
    static const int kEncodings[] = {0, -1, 1, 17, 16, 2, 4, 6, 5, 3, 7};
    int e = kEncodings[code + 1];
    return e < 0 ? q->options->sampleFormat : e;
}

// The reader's record and its file, released on every way out.
struct SoundReader {
    QUAREL *q;
    SoundFileInput *p = nullptr;
    ~SoundReader()
    {
        if (!p)
            return;
        // The file goes first because its handle is stored in the record that is freed next.
        if (p->fileHandle)
            quarelFileClose(q, p->fileHandle);
        mfree(q, p);
    }
    void close()
    {
        if (p && p->fileHandle)
            quarelFileClose(q, p->fileHandle);
        if (p) {
            // Clearing the handle keeps the destructor from closing the file a second time. The
            // record itself stays usable until then.
            p->fileHandle = nullptr;
            p->soundFile = nullptr;
        }
    }
};

// Gives 0 for no loop, 1 for a forward loop and 2 for the other kinds. An index at or past the
// instrument's loop count reads as no loop, whatever that entry holds.
int loop_mode(const SF_INSTRUMENT &inst, int i)
{
    if (i >= inst.loop_count)
        return 0;
    switch (inst.loops[i].mode) {
    case SF_LOOP_NONE: return 0;
    case SF_LOOP_FORWARD: return 1;
    default: return 2;
    }
}

// A stdio text file of the table GENs, closed on every way out.
struct TextFile {
    QUAREL *q;
    FileHandle *fh = nullptr;
    FILE *f = nullptr;
    bool open(const char *name)
    {
        // A statement without a string argument has a null name, which counts as a failure to
        // open.
        if (!name)
            return false;
        fh = quarelFileOpenWithType(q, &f, QL_FILE_STREAM, name, const_cast<char *>("r"),
                                    "SFDIR;SSDIR;INCDIR", 55, 0);
        return fh != nullptr;
    }
    ~TextFile()
    {
        if (fh)
            quarelFileClose(q, fh);
    }
};

// A table sized by its own file holds the values as the file gives them,
// whatever the sign of the GEN number: a trajectory or a list of numbers
// divided by its peak would no longer be what was written. A negative GEN
// number is what tells the finish to leave the values alone.
void finish_as_read(GenCallContext *ctx, FunctionTable *t)
{
    // Forces the sign whichever way it was written: 23 and -23 both become -23.
    ctx->event.p[4] = -std::fabs(ctx->event.p[4]);
    ft_finish(ctx, t);
}

void skip_line(FILE *f)
{
    // Kept as an int so that EOF stays distinct from a byte of the file. The newline is consumed
    // too.
    int c;
    while ((c = std::getc(f)) != EOF && c != '\n') {
    }
}

bool number_char(int c)
{
    return std::isdigit(c) || c == 'e' || c == 'E' || c == '+' || c == '-' || c == '.';
}

// The next number of a GEN23 file; 0 at the end of the file. `found`
// tells a number from the end.
MYFLT gen23_next_number(FILE *f, bool *found)
{
    *found = false;
    int c;
    // White space and commas separate numbers, ';' and '#' discard the rest of their line, and
    // other characters that cannot belong to a number are passed over.
    for (;;) {
        c = std::getc(f);
        if (c == EOF)
            return 0;
        if (std::isspace(c) || c == ',')
            continue;
        if (c == ';' || c == '#') {
            skip_line(f);
            continue;
        }
        if (number_char(c))
            break;
    }
    char buf[128];
    int n = 0;
    // Stops at 127 characters to leave room for the terminating zero.
    while (c != EOF && number_char(c) && n < 127) {
        buf[n++] = static_cast<char>(c);
        c = std::getc(f);
    }
    buf[n] = '\0';
    // A comment that touches the number is consumed with it. Any other character goes back to the
    // stream for the next call. A number cut off by the end of the file is still returned as
    // found, with the end-of-file flag already set.
    if (c == ';' || c == '#')
        skip_line(f);
    else if (c != EOF)
        std::ungetc(c, f);
    *found = true;
    return static_cast<MYFLT>(std::atof(buf));
}

// ---- MP3 decoding ----------------------------------------------------------

// Releases the decoder on every way out unless handed back.
struct DecoderGuard {
    quarel::Mp3Decoder *d;
    ~DecoderGuard() { mp3dec_uninit(d); }
    int release()
    {
        // Hands back the status of the release, which the destructor has no way to report, and
        // clears d so the same decoder is not released twice.
        int r = mp3dec_uninit(d);
        d = nullptr;
        return r;
    }
};

int gen49_read(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    std::string name = sound_file_name(ctx);
    int channel = round_arg(ctx->event.p[7]);
    if (channel < 0)
        return ft_error(ctx, Str("channel %d illegal"), channel);
    // Channel values above 4 are accepted but fall back to mode 0.
    int mode = channel <= 4 ? channel : 0;

    DecoderGuard dec{mp3dec_init(q)};
    if (!dec.d)
        return ft_error(ctx, "%s", Str("Not enough memory\n"));
    int r = mp3dec_configure(dec.d, mode);
    if (r != 0) {
        dec.release();
        return ft_error(ctx, "%s", mp3dec_error(r));
    }
    int fd = -1;
    FileHandle *fh = quarelFileOpenWithType(q, &fd, QL_FILE_READ, name.c_str(), nullptr,
                                            "SFDIR;SSDIR", 36, 0);
    if (!fh) {
        dec.release();
        return ft_error(ctx, "%s", Str("sfname"));
    }
    Mp3Info info;
    std::memset(&info, 0, sizeof info);
    r = mp3dec_init_file(dec.d, fd, fh);
    if (r == 0)
        r = mp3dec_get_info(dec.d, &info);
    // A sample size of zero or less is refused here because frameBytes is used as a divisor below.
    // When the calls themselves succeeded, a general error code is reported in its place.
    if (r != 0 || info.decodedSampleSize <= 0) {
        dec.release();
        return ft_error(ctx, "%s", mp3dec_error(r != 0 ? r : MPG123_ERR));
    }
    int seconds = static_cast<int>(info.duration);
    quarelDebugMsg(q, "Input:  %s%s, %s, %d kbps, %d Hz  (%d:%02d)\n",
                   mpeg_version(info.sampleRate), mpeg_layer(info.layer),
                   info.channels > 1 ? "stereo" : "mono", info.bitRate, info.sampleRate,
                   seconds / 60, seconds % 60);

    constexpr size_t kBufferBytes = 4096;
    std::vector<unsigned char> buffer(kBufferBytes);
    const int frameBytes = info.decodedSampleSize;
    size_t b = 0;
    // Skip by decoding and discarding.
    double skipFrames = std::trunc(static_cast<double>(ctx->event.p[6]) * info.sampleRate);
    int64_t skip = std::isfinite(skipFrames) && skipFrames > 0
                       ? static_cast<int64_t>(std::fmin(skipFrames, 9.0e15))
                       : 0;
    while (skip > 0) {
        int64_t most = static_cast<int64_t>(kBufferBytes) / frameBytes;
        // Requests are cut to whole frames that fit the buffer: at 4 bytes a frame, 4096 bytes
        // hold 1024 frames. The last request asks for just what is left, so decoding resumes at
        // the exact frame.
        int64_t want = skip < most ? skip : most;
        r = mp3dec_decode(dec.d, buffer.data(), static_cast<size_t>(want * frameBytes), &b);
        if (r != 0 || b == 0)
            break;
        skip -= static_cast<int64_t>(b) / frameBytes;
    }
    // The first block to be kept. It is decoded before the table is sized, and the fill loop
    // starts from it.
    if (r == 0)
        r = mp3dec_decode(dec.d, buffer.data(), kBufferBytes, &b);

    // Two channels are stored only for mode 2 with a stereo file; other combinations store one
    // point per frame.
    int ch = mode == 2 && info.channels == 2 ? 2 : 1;
    bool deferred = ctx->length == 0;
    if (deferred) {
        // The decoder's frame count times the samples in each gives the points of one channel: 100
        // frames of 1152 samples make 115200 points, or 230400 for two channels. The skip at p6 is
        // not subtracted.
        int64_t samples = info.frames * info.samplesPerFrame;
        int64_t length = samples * ch;
        if (length < 1) {
            dec.release();
            return ft_error(ctx, "%s", Str("deferred size, but filesize unknown"));
        }
        if (length > MAX_TABLE_LENGTH) {
            dec.release();
            return ft_error(ctx, "%s", Str("illegal table length"));
        }
        if (quarel::table_messages_on(q))
            quarelMessage(q, Str("  defer length %d\n"), static_cast<int>(length));
        // ft_alloc takes its size from the context, so the length must be stored before the call.
        ctx->length = static_cast<int32_t>(length);
        t = ft_alloc(ctx);
        if (!t)
            return -1;
        t->lenmask = 0;
    }
    // Interleaved as the table is read: ch channels per frame.
    t->flenfrms = t->flen / ch;
    t->nchnls = ch;
    t->gen01args.sample_rate = static_cast<MYFLT>(info.sampleRate);
    // Scaled by the ratio of file rate to engine rate: a 44100 Hz file in a 48000 Hz engine gives
    // 1024 * 44100 / 48000 = 940.8.
    t->cvtbas = 1024.0f * static_cast<MYFLT>(info.sampleRate) * (1.0f / q->sr);

    // Full-scale 16-bit samples reach the engine's 0 dB level.
    MYFLT scale = q->zeroDbfs / 32767.0f;
    MYFLT *d = t->data;
    int pos = 0;
    int flen = t->flen;
    bool full = false;
    while (r == 0 && b > 0 && !full) {
        int outCh = frameBytes / 2;
        // Frames may carry more channels than the table keeps. The first ones are taken and the
        // index f * outCh steps over the rest.
        int take = ch < outCh ? ch : outCh;
        size_t frames = b / static_cast<size_t>(frameBytes);
        const auto *s = reinterpret_cast<const int16_t *>(buffer.data());
        int got = 0;
        for (size_t f = 0; f < frames && !full; f++) {
            for (int c = 0; c < take; c++) {
                if (pos >= flen) {
                    full = true;
                    break;
                }
                d[pos++] = static_cast<MYFLT>(s[f * static_cast<size_t>(outCh) + c]) * scale;
                got++;
            }
        }
        // A block that yields no sample ends the loop too, as it could otherwise repeat without
        // progress. When the file runs out first, the remaining points keep the zeros from
        // ft_alloc.
        if (full || pos >= flen || got == 0)
            break;
        r = mp3dec_decode(dec.d, buffer.data(), kBufferBytes, &b);
    }
    // Released before the results are examined, so the decoder is gone on both error paths. A
    // decoding error is reported ahead of a release error.
    int released = dec.release();
    if (r != 0)
        return ft_error(ctx, "%s", mp3dec_error(r));
    if (released != 0)
        return ft_error(ctx, "%s", mp3dec_error(released));
    // A table allocated here replaced the one passed in, so it is finished here as well.
    if (deferred)
        ft_finish(ctx, t);
    return 0;
}

}  // namespace

extern "C" {

int gen01(GenCallContext *ctx, FunctionTable *t)
{
    if (ctx->event.pfieldCount < 8)
        return ft_error(ctx, "%s", Str("insufficient arguments"));
    // With the option set and no size given, the statement's arguments are stored and no file is
    // opened. Otherwise the file is read at once.
    if (defers(ctx))
        return defer_arguments(ctx);
    return gen01_read(ctx, t);
}

// Reads the sound file into a table of given size, or, when the context's length is 0, sizes the
// table from the file, allocates it and finishes it here. The reader record carries the request to
// sndgetset and brings back the file's channels, rate and remaining frames, which getsndin then
// works from.
int gen01_read(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    bool messages = quarel::table_messages_on(q);
    std::string name = sound_file_name(ctx);
    int code = trunc_arg(ctx->event.p[7]);
    // sample_encoding indexes its list with this code, so the range must be checked before that
    // call.
    if (code < -1 || code > 9)
        return ft_error(ctx, Str("invalid sample format: %d"), code);
    int channel = round_arg(ctx->event.p[8]);
    if (channel < 0)
        return ft_error(ctx, Str("channel %d illegal"), channel);
    if (channel == 0)
        channel = kAllChannels;

    SoundReader reader{q};
    reader.p = static_cast<SoundFileInput *>(mcalloc(q, sizeof(SoundFileInput)));
    if (!reader.p)
        return -1;
    SoundFileInput *p = reader.p;
    // Strictly shorter than the array, which leaves a place for the terminating zero copied with
    // the name.
    if (name.size() >= sizeof p->fileName)
        return ft_error(ctx, "%s", Str("Failed to open file"));
    std::memcpy(p->fileName, name.c_str(), name.size() + 1);
    p->format = sample_encoding(q, code);
    p->channel = channel;
    // Kept finite and bounded: far past any end reads as silence.
    double skip = ctx->event.p[6];
    if (std::isnan(skip))
        skip = 0;
    p->skipTime = static_cast<MYFLT>(std::fmax(-1.0e9, std::fmin(skip, 1.0e9)));
    p->floatScaling = 0;
    p->analysisOnly = 0;

    bool deferred = ctx->length == 0;
    if (deferred && messages)
        quarelMessage(q, "%s", Str("deferred alloc\n"));
    void *sf = sndgetset(q, p);
    if (!sf)
        return ft_error(ctx, "%s", Str("Failed to open file"));

    int count;
    if (deferred) {
        // A table of no points would stand for nothing, not for this file.
        if (p->endOfFile || p->framesRemaining == 0)
            return ft_error(ctx, Str("deferred size, but %s has no frames to read"), name.c_str());
        int32_t length;
        // Reserves one frame more than the file holds. The guard point is part of that size, so
        // the length is lowered by one after allocation: 1000 stereo frames allocate 2002 points,
        // and 2001 is the length used from there on.
        if (quarel::gen01_deferred_length(ctx, p->framesRemaining,
                                          channel == kAllChannels ? p->channelCount : 1,
                                          &length) != 0)
            return -1;
        // Set before ft_alloc and ft_finish see the context: the last point counts as data here,
        // and the wrap-around copy is made by hand at the end.
        ctx->extendedGuard = 1;
        ctx->length = length;
        t = ft_alloc(ctx);
        if (!t)
            return -1;
        t->lenmask = 0;
        ctx->length -= 1;
        count = ctx->length;
    } else {
        // A sized table has its guard point read from the file too, one sample past flen.
        count = t->flen + 1;
    }

    int nchnls = channel == kAllChannels ? p->channelCount : 1;
    // For 1000 stereo frames, 2001 / 2 rounds down to 1000, so the extra points do not count as a
    // frame.
    t->nchnls = nchnls;
    t->flenfrms = ctx->length / nchnls;
    t->gen01args.sample_rate = static_cast<MYFLT>(p->sampleRate);
    t->cvtbas = 1024.0f * static_cast<MYFLT>(p->sampleRate) * (1.0f / q->sr);

    bool loopWarned = false;
    SF_INSTRUMENT inst;
    // The loop entries are read below even when the instrument has fewer loops, so they must start
    // as zeros.
    std::memset(&inst, 0, sizeof inst);
    if (sf_command(static_cast<SNDFILE *>(sf), SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE) {
        if ((q->options->messageLevel & 7) == 7)
            quarelMessage(
                q,
                Str("Base Note : %u\tDetune    : %u\nLow  Note : %u\tHigh Note : %u\n"
                    "Low  Vel. : %u\tHigh Vel. : %u\nGain      : %d\tCount     : %d\n"
                    "mode      : %d\nstart     : %u\tend       : %u\tcount  :%u\n"
                    "mode      : %d\nstart     : %u\tend       : %u\tcount  :%u\n\n"),
                static_cast<unsigned>(inst.basenote), static_cast<unsigned>(inst.detune),
                static_cast<unsigned>(inst.key_lo), static_cast<unsigned>(inst.key_hi),
                static_cast<unsigned>(inst.velocity_lo), static_cast<unsigned>(inst.velocity_hi),
                inst.gain, inst.loop_count, inst.loops[0].mode, inst.loops[0].start,
                inst.loops[0].end, inst.loops[0].count, inst.loops[1].mode,
                inst.loops[1].start, inst.loops[1].end, inst.loops[1].count);
        // Note 69 is 440 Hz and the detune is in hundredths of a semitone. Note 60 with no detune
        // gives about 261.6 Hz.
        double base = 440.0 * std::pow(2.0, ((inst.basenote - 69) + inst.detune * 0.01) / 12.0);
        t->cpscvt = static_cast<MYFLT>(t->cvtbas / base);
        t->loopmode1 = static_cast<int16_t>(loop_mode(inst, 0));
        t->loopmode2 = static_cast<int16_t>(loop_mode(inst, 1));
        t->begin1 = static_cast<int32_t>(inst.loops[0].start);
        t->begin2 = static_cast<int32_t>(inst.loops[1].start);
        // Loop points are unsigned in the file: compared and told as they are.
        int64_t end1 = t->loopmode1 ? int64_t{inst.loops[0].end} : t->flenfrms;
        int64_t end2 = inst.loops[1].end;
        t->end1 = static_cast<int32_t>(end1);
        t->end2 = static_cast<int32_t>(end2);
        // Either loop may run past the table. The further endpoint is the one reported, and it
        // also decides the suggested size.
        if (end1 > ctx->length || end2 > ctx->length) {
            int64_t end = end1 > end2 ? end1 : end2;
            quarelWarning(q, "%s", Str("GEN1: input file truncated by ftable size"));
            quarelMessage(q, Str("\tlooping endpoint %lld exceeds ftsize %d\n"),
                          static_cast<long long>(end), ctx->length);
            print_size_hint(q, ctx->tableNumber, end);
            // Keeps the truncation warning after the read from telling the user the same thing
            // again.
            loopWarned = true;
        }
    } else {
        // A file without instrument data gets no base pitch and no loops, and its end is the last
        // whole frame.
        t->cpscvt = 0;
        t->loopmode1 = t->loopmode2 = 0;
        t->end1 = t->flenfrms;
    }

    int delivered = getsndin(q, sf, t->data, count, p);
    if (delivered < 0)
        return ft_error(ctx, "%s", Str("GEN1 read error"));
    if (p->samplesRemaining > 0 && !loopWarned && p->framesRemaining > ctx->length) {
        quarelWarning(q, "%s", Str("GEN1: aiff file truncated by ftable size"));
        quarelWarning(q, Str("\taudio samps %lld exceeds ftsize %d"),
                      static_cast<long long>(p->framesRemaining), ctx->length);
        print_size_hint(q, ctx->tableNumber, p->framesRemaining);
    }
    // Counted in frames, so the samples delivered are divided by the channels. It marks where the
    // sound stops when the file is shorter than the table.
    t->soundend = delivered / nchnls;
    reader.close();

    if (deferred) {
        // The order matters: ft_finish may rescale the data, so the guard point is copied from
        // point 0 afterwards. Lowering flen last turns the final allocated point into the guard:
        // 1000 mono frames took 1001 points and leave a length of 1000.
        ft_finish(ctx, t);
        t->data[ctx->length] = t->data[0];
        t->flen -= 1;
    }
    return 0;
}

}  // extern "C"

namespace quarel {

// Gives the points to allocate, (frames + 1) * channels, so 1000 stereo frames give 2002. Channel
// counts below 1 are taken as 1. The frame count is tested against the limit before it is
// multiplied, which keeps the product within 64 bits, and the limit itself leaves out the guard
// point. On an error, *points is not written.
int gen01_deferred_length(GenCallContext *ctx, int64_t frames, int channels, int32_t *points)
{
    if (frames < 0)
        return ft_error(ctx, "%s", Str("deferred size, but filesize unknown"));
    if (table_messages_on(ctx->engine))
        quarelMessage(ctx->engine, Str("  defer length %lld\n"), static_cast<long long>(frames));
    // frames + 1 points a channel, the last one a guard point
    if (frames > MAX_TABLE_LENGTH ||
        (frames + 1) * static_cast<int64_t>(channels > 1 ? channels : 1) - 1 > MAX_TABLE_LENGTH)
        return ft_error(ctx, "%s", Str("illegal table length"));
    *points = static_cast<int32_t>((frames + 1) * (channels > 1 ? channels : 1));
    return 0;
}

}  // namespace quarel

extern "C" {

int gen49(GenCallContext *ctx, FunctionTable *t)
{
    // p7, the channel, is the last field GEN49 needs, so seven p-fields are enough.
    if (ctx->event.pfieldCount <= 6)
        return ft_error(ctx, "%s", Str("insufficient arguments"));
    if (defers(ctx))
        return defer_arguments(ctx);
    return gen49_read(ctx, t);
}

int gen23(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    TextFile file{q};
    const char *name = ctx->event.stringArgument;
    if (!file.open(name))
        return ft_error(ctx, "%s", Str("error opening ASCII file"));
    bool found;
    bool deferred = ctx->length == 0;
    if (deferred) {
        // A deferred size takes two passes over the file, one to count and one to store. Counting
        // gives up just past the longest table allowed, so a huge file is not read to its end.
        long count = 0;
        do {
            gen23_next_number(file.f, &found);
            count++;
        } while (!std::feof(file.f) && count <= MAX_TABLE_LENGTH);
        if (count > MAX_TABLE_LENGTH)
            return ft_error(ctx, "%s", Str("illegal table length"));
        quarelMessage(q, Str("%ld elements in %s\n"), count, name);
        // Also clears the end-of-file flag, without which the storing loop below would stop before
        // its first number.
        std::rewind(file.f);
        ctx->length = static_cast<int32_t>(count);
        t = ft_alloc(ctx);
        if (!t)
            return -1;
        t->lenmask = -1;
    }
    int j = 0;
    while (j < t->flen && !std::feof(file.f)) {
        MYFLT v = gen23_next_number(file.f, &found);
        // Trailing blanks or comments can lead to the end of the file without another number. The
        // points not reached keep the zeros from ft_alloc.
        if (!found)
            break;
        t->data[j++] = v;
    }
    // Reads one number further to tell real leftover data from trailing blanks, which do not
    // deserve a warning.
    if (j >= t->flen && !std::feof(file.f)) {
        gen23_next_number(file.f, &found);
        if (found)
            quarelWarning(q, "%s", Str("Numbers after table full in GEN23"));
    }
    if (deferred)
        finish_as_read(ctx, t);
    return 0;
}

int gen28(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    // The length follows from the last time in the file, so a size in the statement is refused.
    if (ctx->length != 0)
        return ft_error(ctx, "%s", Str("GEN28 requires zero table length"));
    TextFile file{q};
    if (!file.open(ctx->event.stringArgument))
        return ft_error(ctx, "%s", Str("could not open space file"));
    struct Point {
        MYFLT time, x, y;
    };
    std::vector<Point> pts;
    for (;;) {
        Point p;
        // Reading ends at the first group that is not three complete numbers, be it the end of the
        // file or text. Groups before it are kept.
        if (std::fscanf(file.f, "%f%f%f", &p.time, &p.x, &p.y) != 3)
            break;
        pts.push_back(p);
    }
    if (pts.empty())
        return ft_error(ctx, "%s", Str("GEN28: no time, x, y triples in the file"));
    for (size_t i = 1; i < pts.size(); i++) {
        // Equal times are allowed and make a jump. Written as a negated comparison so that a NaN
        // time is refused too.
        if (!(pts[i - 1].time <= pts[i].time))
            return ft_error(ctx, "%s", Str("Time values must be in increasing order"));
    }
    double last = pts.back().time;
    // One x, y pair per hundredth of a second, plus a closing pair: a last time of 1.5 gives 300 +
    // 2 = 302 points.
    double points = std::trunc(last * 100 * 2) + 2;
    // The comparison is negated so that NaN fails it as well, before the conversion to an integer.
    if (!(points >= 2 && points <= MAX_TABLE_LENGTH))
        return ft_error(ctx, "%s", Str("illegal table length"));
    ctx->length = static_cast<int32_t>(points);
    t = ft_alloc(ctx);
    if (!t)
        return -1;
    int len = t->flen;
    MYFLT *d = t->data;
    int pos = 0;
    for (size_t i = 1; i < pts.size() && pos < len; i++) {
        const Point &a = pts[i - 1], &b = pts[i];
        // Steps of a hundredth of a second in this segment. Points less than one step apart give 0
        // and are skipped, which also avoids dividing by 0 below.
        int n = trunc_arg(100 * (static_cast<double>(b.time) - a.time));
        if (n <= 0)
            continue;
        MYFLT dx = (b.x - a.x) / static_cast<MYFLT>(n), dy = (b.y - a.y) / static_cast<MYFLT>(n);
        // Restarting from the stored point keeps rounding from the repeated additions from
        // carrying over into the next segment.
        MYFLT x = a.x, y = a.y;
        for (int k = 0; k < n && pos < len; k++) {
            d[pos++] = x;
            if (pos < len)
                d[pos++] = y;
            x += dx;
            y += dy;
        }
    }
    const Point &end = pts.back();
    // Holds the last position for the closing pair and for steps lost when segment lengths were
    // truncated.
    while (pos < len) {
        d[pos++] = end.x;
        if (pos < len)
            d[pos++] = end.y;
    }
    finish_as_read(ctx, t);
    return 0;
}

// Fills a table with one value per key: p5 is the number of grades, p6 the interval at which the
// scale repeats, p7 the base value and p8 the key that receives it, with the ratios from p9 on.
int gen51(GenCallContext *ctx, FunctionTable *t)
{
    int count = ctx->event.pfieldCount;
    int grades = trunc_arg(ctx->event.p[5]);
    if (count - 8 < grades)
        return ft_error(ctx, "%s", Str("gen51: invalid number of p-fields (too few grades)"));
    // A negative count gets past the test above, so it is caught here. At least one grade is also
    // needed for the divisions and remainders below.
    if (grades < 1)
        return ft_error(ctx, "%s", Str("gen51: the number of grades must be positive"));
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    std::vector<MYFLT> ratio(static_cast<size_t>(grades));
    for (int i = 0; i < grades; i++)
        ratio[static_cast<size_t>(i)] = arg(9 + i);
    MYFLT interval = ctx->event.p[6];
    MYFLT base = ctx->event.p[7];
    // 64 bits, because the key may be as large as 2^30 and the sum g + key - i - 1 could leave the
    // range of an int.
    int64_t key = trunc_arg(ctx->event.p[8]);
    int64_t g = grades;
    MYFLT *d = t->data;
    for (int i = 0; i < t->flen; i++) {
        int64_t power, degree;
        if (i < key) {
            // C++ division truncates toward zero, so keys below the reference need their own form
            // to round downward. With 12 grades and key 60, i = 59 gives power -1 and degree 11,
            // and i = 48 gives power -1 and degree 0.
            power = -((g + key - i - 1) / g);
            degree = (g - (key - i) % g) % g;
        } else {
            // Above the key plain division will do: i = 73 gives power 1 and degree 1.
            power = (i - key) / g;
            degree = (i - key) % g;
        }
        d[i] = ratio[static_cast<size_t>(degree)] *
               std::pow(interval, static_cast<MYFLT>(power)) * base;
    }
    return 0;
}

}  // extern "C"
