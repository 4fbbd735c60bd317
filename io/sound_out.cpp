// The performance's sound output: a sound file, standard output, a pipe to
// the user's command, "null" or a real-time device.
#include "io/audio_io.h"

#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "io/sample_range.h"
#include "io/sndfile_types.h"
#include "opcodes/common/support.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Opens the performance's output, writes it block by block and closes it. sfopenout picks the
// target from the output name, fills SoundIoState and installs audioBufferWrite. For files and
// streams that is a plain or dithering writer; both end in write_out, which writes, counts the
// bytes and watches the size limit. sfcloseout flushes the part-filled buffer through the same
// callback before closing. A failed write itself calls sfcloseout, so outputRemaining is first
// reset to the full buffer size to keep that inner call from flushing again.
constexpr int kWav = SF_FORMAT_WAV >> 16;
constexpr int kAiff = SF_FORMAT_AIFF >> 16;
constexpr int kAu = SF_FORMAT_AU >> 16;
constexpr int kIrcam = SF_FORMAT_IRCAM >> 16;
constexpr int kW64 = SF_FORMAT_W64 >> 16;

// Expects the bare subformat; a whole word such as 0x010006 would not match.
bool is_float_format(int f) { return f == SF_FORMAT_FLOAT || f == SF_FORMAT_DOUBLE; }

// Used by sfopenout when no output name was given. Types other than these three, W64 and IRCAM
// included, get a name without an extension.
const char *default_output_name(int fileType)
{
    switch (fileType) {
    case kWav: return "test.wav";
    case kAiff: return "test.aif";
    case kAu: return "test.au";
    default: return "test";
    }
}

// Type 1 and format 2 make 0x010002, 16-bit WAV. sampleFormat must stay within the low 16 bits or
// it would alter the type.
int sf_format_word(int fileType, int sampleFormat) { return (fileType << 16) | sampleFormat; }

// write_out calls this only after a whole block was written, so a failed or cut block shows no
// progress.
void heartbeat(QUAREL *q)
{
    switch (q->options->heartbeat) {
    case 1:
        // The mask cycles through the four characters, and the backspace lets the next one
        // overwrite it: block 5 gives 5 & 3 = 1, the slash.
        quarelMessageS(q, QLMSG_REALTIME, "%c\b", "|/-\\"[q->buffersWritten & 3]);
        break;
    case 2:
        quarelMessageS(q, QLMSG_REALTIME, ".");
        break;
    case 3: {
        char text[96];
        // Half of the array is for the text, the other half for as many backspaces: at most 47 +
        // 47 characters and the terminator, 95 of 96 bytes.
        int n = std::snprintf(text, sizeof text / 2, "%ld(%.3f)",
                              static_cast<long>(q->buffersWritten),
                              static_cast<double>(q->currentTimeSamples) / q->sr);
        if (n <= 0)
            break;
        // snprintf returns the length the text would have had, so a truncated text must be cut
        // back to what is really in the buffer.
        if (n > static_cast<int>(sizeof text / 2) - 1)
            n = static_cast<int>(sizeof text / 2) - 1;
        // The backspaces overwrite the old terminator, hence the new one at 2 * n. "12(0.256)" has
        // 9 characters, gets 9 backspaces and ends at text[18], leaving the cursor where it
        // started.
        std::memset(text + n, '\b', static_cast<size_t>(n));
        text[2 * n] = '\0';
        quarelMessageS(q, QLMSG_REALTIME, "%s", text);
        break;
    }
    case 4:
        quarelMessageS(q, QLMSG_REALTIME, "%s", "\a");
        break;
    default:
        break;
    }
}

// A header that counts the file in 32 bits would wrap past this point:
// what fits stays readable, with a header that matches it, and the run ends.
void output_limit_reached(QUAREL *q, SoundIoState *st)
{
    // type2string has no entry for WAVEX, so the message names it directly.
    int type = q->options->fileType;
    quarelErrorMsg(q, Str("%s reached the 4 GiB limit of %s files"), st->outputPath,
                   type == SF_FORMAT_WAVEX >> 16 ? "WAVEX" : type2string(type));
    st->outputRemaining = q->options->outputBufferSize;  // nothing left to flush
    // Closing comes before the fatal error, so the header is brought up to date with the data that
    // fitted.
    sfcloseout(q);
    quarelDie(q, "%s", Str("\t... closed\n"));
}

// Writes one buffer of samples at +-1.0 (or the engine's scale for
// unnormalised float files).
void write_out(QUAREL *q, SoundIoState *st, MYFLT *buffer, int nbytes)
{
    sf_count_t n = nbytes / static_cast<int>(sizeof(MYFLT));
    sf_count_t fit = n;
    int64_t sampleBytes = q->options->sampleSize;
    // Besides skipping types without a limit, these tests keep the division below from dividing by
    // zero.
    if (st->outputDataLimit > 0 && sampleBytes > 0 && q->nchnls > 0) {
        // Whole frames that still fit. With 2040 bytes left and 16-bit stereo, 2040 / 4 = 510
        // frames, so 1020 samples of a 1024-sample block are written.
        int64_t frames = (st->outputDataLimit - st->outputDataBytes) / (sampleBytes * q->nchnls);
        fit = std::min<sf_count_t>(n, std::max<int64_t>(frames, 0) * q->nchnls);
    }
    quarel::keep_within(buffer, static_cast<size_t>(fit), st->outputFullScale);
    // The header update sits inside the lambda so that, for a stream, it runs under withoutSigpipe
    // together with the write. It is skipped after a short write.
    auto write = [&] {
        sf_count_t written = sf_write_float(st->outputFile, buffer, fit);
        if (written == fit && q->options->rewriteHeader)
            rewriteheader(st->outputFile);
        return written;
    };
    // A stream's reader may have gone away; SIGPIPE would by default end the process, while a
    // short count can be reported below.
    sf_count_t written = fit == 0                           ? 0
                         : st->outputKind == kSoundKindStream ? quarel::withoutSigpipe(write)
                                                              : write();
    // Counts bytes as stored in the file, not in memory: 1024 samples of 16-bit PCM add 2048.
    st->outputDataBytes += written * sampleBytes;
    // A failed write is dealt with before the size limit. Both sizes passed on are in-memory
    // bytes, so 1024 samples are reported as 4096.
    if (written < fit) {
        soundWriteFailed(q, static_cast<int>(written) * static_cast<int>(sizeof(MYFLT)),
                         static_cast<int>(fit) * static_cast<int>(sizeof(MYFLT)));
        return;
    }
    // What fitted was written in full, but the block had to be cut: the limit is reached.
    if (fit < n) {
        output_limit_reached(q, st);
        return;
    }
    heartbeat(q);
}

// Triangular averages two successive generator values, which makes middling noise more frequent
// than extreme noise; Rectangular uses one value as it is. The kind is a template argument, so the
// sample loop does not test it at run time.
enum class Dither { Triangular, Rectangular };

// Adds about one step of noise of the target word size before writing.
template <Dither kind, int bits>
void dither_and_write(QUAREL *q, MYFLT *buffer, int nbytes)
{
    SoundIoState *st = soundIoGlobals(q);
    if (!st || !st->outputFile)
        return;
    // Size of one integer step relative to a full scale of 1.0: 1/32767 for 16 bits, 1/127 for 8.
    const float steps = bits == 16 ? 32767.0f : 127.0f;
    // The seed carries on from the previous block, so the noise does not restart with each buffer.
    unsigned seed = static_cast<unsigned>(st->ditherSeed) & 0xFFFFu;
    int n = nbytes / static_cast<int>(sizeof(MYFLT));
    for (int i = 0; i < n; i++) {
        int r;
        if constexpr (kind == Dither::Triangular) {
            // A 16-bit linear congruential generator that runs through all 65536 values before
            // repeating. The largest product, 65535 * 15625, still fits in 32 unsigned bits. Seed
            // 0 gives r1 = 1 and r2 = 15626, and their average is r = 7813.
            unsigned r1 = (seed * 15625u + 1u) & 0xFFFFu;
            unsigned r2 = (r1 * 15625u + 1u) & 0xFFFFu;
            seed = r2;
            r = static_cast<int>((r1 + r2) >> 1);
        } else {
            seed = (seed * 15625u + 1u) & 0xFFFFu;
            r = static_cast<int>(seed);
        }
        // r lies in 0..65535, so the noise runs from -0.5 to just under +0.5 of a step; r = 49152
        // adds 0.25 of a step. The caller's buffer is changed in place.
        buffer[i] += static_cast<float>(r - 32768) / 65536.0f / steps;
    }
    st->ditherSeed = static_cast<int>(seed);
    // Noise goes in before write_out, so the range check there covers the dithered values.
    write_out(q, st, buffer, nbytes);
}

// Mode 1 is triangular, any other non-zero mode rectangular. Only 16-bit and signed 8-bit PCM have
// dithering writers; with 24-bit PCM, for example, the plain writer stays whatever the mode.
void choose_writer(QUAREL *q)
{
    int format = q->options->sampleFormat;
    int mode = q->ditherMode;
    q->audioBufferWrite = writeSoundBuffer;
    if (mode == 0 || is_float_format(format))
        return;
    if (format == SF_FORMAT_PCM_16)
        q->audioBufferWrite = mode == 1 ? writeSoundBufferTriangular16
                                        : writeSoundBufferRectangular16;
    else if (format == SF_FORMAT_PCM_S8)
        q->audioBufferWrite = mode == 1 ? writeSoundBufferTriangular8
                                        : writeSoundBufferRectangular8;
}

// Null and empty texts are skipped, so the file gets no entry for them.
void set_header_string(SNDFILE *sf, int which, const char *text)
{
    if (text && *text)
        sf_set_string(sf, which, text);
}

// Standard output or a pipe: WAV and AIFF need a seekable file, so an
// unusable type is swapped for one that streams, once.
void open_stream_output(QUAREL *q, SoundIoState *st, int d, SF_INFO *info)
{
    EngineOptions *o = q->options;
    // The command of a pipe that will not be written is not left running.
    auto endPipe = [&] {
        if (st->outputPipe)
            pclose(st->outputPipe);
        st->outputPipe = nullptr;
    };
    // Opening writes the header, which a pipe may already refuse.
    auto open = [&] {
        return quarel::withoutSigpipe([&] { return quarel::openSoundStream(d, SFM_WRITE, info); });
    };
    st->outputFile = open();
    if (st->outputFile)
        return;
    // Eight bytes per sample means double floats, which IRCAM cannot hold but AU can.
    int retry = o->sampleSize == 8 ? kAu : kIrcam;
    // The fallback type itself was refused, so a second attempt would only repeat the first.
    if (o->fileType == retry) {
        // The reason is fetched before the pipe is closed, so it belongs to the failed open.
        const char *why = sf_strerror(nullptr);
        endPipe();
        quarelDie(q, Str("sfinit: cannot open fd %d [%d]\n%s"), d, retry == kAu ? 689 : 696, why);
        return;
    }
    // The new type is stored in the options, not just in info, because sfopenout goes on to derive
    // the size limit, the transfer function and its messages from it.
    o->fileType = retry;
    quarelMessage(q, Str("Output file type changed to %s for use in pipe\n"),
                  type2string(o->fileType));
    info->format = sf_format_word(o->fileType, o->sampleFormat);
    st->outputFile = open();
    if (!st->outputFile) {
        const char *why = sf_strerror(nullptr);
        endPipe();
        quarelDie(q, Str("sfinit: cannot open fd %d\n%s"), d, why);
    }
}

}  // namespace

namespace quarel {

// Sets the default and ties the variable to the field. sfopenout reads the field once while
// opening, so a later change does not affect an output that is already open.
void create_sound_output_settings(QUAREL *q)
{
    SoundIoState *st = soundIoGlobals(q);
    if (!st)
        return;
    st->vorbisQuality = 0.4;
    const double low = 0.0, high = 1.0;
    quarelCreateConfigurationVariable(q, "vorbis_quality", &st->vorbisQuality, QUAREL_CFG_DOUBLE,
                                      0, &low, &high,
                                      "Ogg Vorbis output quality, 0 (smallest) to 1 (best)",
                                      nullptr);
}

}  // namespace quarel

extern "C" {

// Makes the sizes in the header match the data written so far, so the file is readable even if the
// run stops early. A null handle does nothing and returns 0.
QL_API int rewriteheader(void *soundFile)
{
    if (!soundFile)
        return 0;
    return sf_command(static_cast<SNDFILE *>(soundFile), SFC_UPDATE_HEADER_NOW, nullptr, 0);
}

void writeSoundBuffer(QUAREL *q, MYFLT *buffer, int nbytes)
{
    SoundIoState *st = soundIoGlobals(q);
    // With "null" output there is no SNDFILE, and the samples are dropped here.
    if (!st || !st->outputFile)
        return;
    write_out(q, st, buffer, nbytes);
}

// This wrapper and the ones below give the template instances plain function names with the
// signature audioBufferWrite needs.
void writeSoundBufferTriangular16(QUAREL *q, MYFLT *b, int n)
{
    dither_and_write<Dither::Triangular, 16>(q, b, n);
}
void writeSoundBufferTriangular8(QUAREL *q, MYFLT *b, int n)
{
    dither_and_write<Dither::Triangular, 8>(q, b, n);
}
void writeSoundBufferRectangular16(QUAREL *q, MYFLT *b, int n)
{
    dither_and_write<Dither::Rectangular, 16>(q, b, n);
}
void writeSoundBufferRectangular8(QUAREL *q, MYFLT *b, int n)
{
    dither_and_write<Dither::Rectangular, 8>(q, b, n);
}

// May run inside sfcloseout's own flush. The inner sfcloseout then does the closing and clears
// outputOpen, which the outer one tests before going on.
void soundWriteFailed(QUAREL *q, int written, int expected)
{
    quarelErrorMsg(q, Str("soundfile write returned bytecount of %d, not %d"), written, expected);
    quarelErrorMsg(q, "%s", Str("(disk may be full...\n closing the file ...)"));
    if (SoundIoState *st = soundIoGlobals(q))
        st->outputRemaining = q->options->outputBufferSize;  // nothing left to flush
    sfcloseout(q);
    quarelDie(q, "%s", Str("\t... closed\n"));
}

// Names are tried in order: "stdout", a leading '|', a device, "null", and last a file. The error
// paths leave before outputOpen is set, so a later sfcloseout has nothing to close.
void sfopenout(QUAREL *q)
{
    SoundIoState *st = soundIoGlobals(q);
    if (!st)
        return;
    EngineOptions *o = q->options;
    int d = STDOUT_FILENO;
    if (!o->outputName)
        o->outputName = copy_text(q, default_output_name(o->fileType));
    if (!o->outputName)
        return;
    char *name = o->outputName;
    // Holds the name for messages until a file's full path replaces it. For a pipe it keeps the
    // '|', which sfcloseout skips with + 1.
    st->outputPath = name;

    bool stream = false;
    char *devName = nullptr;
    int devNum;
    if (std::strcmp(name, "stdout") == 0) {
        st->outputKind = kSoundKindStream;
        stream = true;
    } else if (name[0] == '|') {
        // The user's own command line: running it is what the name asks for.
        st->outputPipe = popen(name + 1, "w");
        if (!st->outputPipe) {
            quarelDie(q, Str("sfinit: cannot start output pipe %s"), name + 1);
            return;
        }
        d = fileno(st->outputPipe);
        st->outputKind = kSoundKindStream;
        stream = true;
        // These types need seeking, which a pipe cannot do, so they are swapped before the first
        // attempt. For standard output the swap waits until opening fails, in open_stream_output.
        if (o->fileType == kAiff || o->fileType == kWav) {
            o->fileType = o->sampleSize == 8 ? kAu : kIrcam;
            quarelMessage(q, Str("Output file type changed to %s for use in pipe\n"),
                          type2string(o->fileType));
        }
    } else if ((devNum = check_rtaudio_name(name, &devName, 1)) >= 0) {
        RealtimeAudioParams params;
        params.devName = devName;
        params.devNum = devNum;
        // Converts samples over all channels to frames: 1024 samples on 2 channels are 512.
        params.softwareBufferFrames = q->nchnls > 0 ? o->outputBufferSize / q->nchnls : 0;
        params.hardwareBufferFrames = o->hardwareBufferSize;
        params.channels = q->nchnls;
        params.sampleFormat = o->sampleFormat;
        params.sampleRate = q->sr;
        q->spoutTransfer = transferSpoutScaled;
        auto open = q->playopenCallback;
        int r = open ? quarel::foreignCall(q, [&] { return open(q, &params); }) : -1;
        if (r != 0) {
            quarelDie(q, "%s", Str("Failed to initialise real time audio output"));
            return;
        }
        q->audioBufferWrite = quarel::rtPlayThroughModule;
        st->outputKind = kSoundKindDevice;
    } else if (std::strcmp(name, "null") == 0) {
        st->outputFile = nullptr;
        // A writer is installed even here, so audioBufferWrite can be called; it returns at once
        // because outputFile is null.
        choose_writer(q);
    } else {
        st->outputKind = kSoundKindFile;
    }

    if (st->outputKind != kSoundKindDevice && std::strcmp(name, "null") != 0) {
        SF_INFO info;
        std::memset(&info, 0, sizeof info);
        info.frames = 0;  // FLAC refuses any other value
        info.samplerate = quarel::trunc_int(q->sr + 0.5f);
        info.channels = q->nchnls;
        info.format = sf_format_word(o->fileType, o->sampleFormat);
        if (stream) {
            open_stream_output(q, st, d, &info);
            if (!st->outputFile)
                return;
        } else {
            // Cleared so that a value found after the search comes from the search and not from an
            // earlier call.
            errno = 0;
            char *path = quarelFindOutputFile(q, name, "SFDIR");
            if (!path) {
                // The last place tried is the name itself: its failure says why.
                int err = errno;
                size_t len = std::strlen(name);
                // A name such as "out/" can fail without setting errno; it is then reported as a
                // directory.
                if (err == 0 && len > 0 && name[len - 1] == '/')
                    err = EISDIR;
                if (err)
                    quarelDie(q, Str("sfinit: cannot create output file %s: %s"), name,
                              std::strerror(err));
                else
                    quarelDie(q, Str("sfinit: cannot create output file %s"), name);
                return;
            }
            st->outputPath = path;
            // Checked first: libsndfile would truncate the file before refusing.
            bool usable = sf_format_check(&info) != 0;
            if (usable)
                st->outputFile = sf_open(path, SFM_WRITE, &info);
            if (!st->outputFile) {
                if (usable)
                    quarelErrorMsg(q, "%s", sf_strerror(nullptr));
                else
                    quarelErrorMsg(q, Str("%s files cannot hold %s"), type2string(o->fileType),
                                   getstrformat(o->sampleFormat));
                quarelDie(q, Str("sfinit: cannot open %s [%d]"), path, 718);
                return;
            }
            quarelNotifyFileOpened(q, path, type2qlfiletype(o->fileType, o->sampleFormat), 1, 0);
        }
        SNDFILE *sf = st->outputFile;
        st->outputDataBytes = 0;
        // Looked up after opening because a stream may have changed type: WAV that became IRCAM
        // has no limit.
        st->outputDataLimit = quarel::sound_data_limit(o->fileType);
        if (o->sampleFormat == SF_FORMAT_VORBIS) {
            // sf_command takes a pointer to a double, and the quality must be set before any
            // samples are written.
            double quality = st->vorbisQuality;
            sf_command(sf, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
        }
        // Without clipping, libsndfile's conversion from float to integer can wrap, turning a loud
        // peak into the opposite sign. Float formats need no such conversion.
        if (!is_float_format(o->sampleFormat))
            sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        st->outputFullScale = quarel::sample_full_scale(sf, true);
        // Has to come before the first samples; libsndfile otherwise adds the PEAK chunk to float
        // WAV and AIFF files by default.
        sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, q->peakChunks ? SF_TRUE : SF_FALSE);
        int t = o->fileType;
        // Same rule as for input in sfopenin: float data is scaled only for WAV, AIFF and W64. t
        // is the final type, so float WAV that became IRCAM on a stream is written unscaled.
        q->spoutTransfer = is_float_format(o->sampleFormat) && t != kWav && t != kAiff && t != kW64
                               ? transferSpoutUnscaled
                               : transferSpoutScaled;
        choose_writer(q);
        set_header_string(sf, SF_STR_TITLE, q->idTitle);
        set_header_string(sf, SF_STR_COPYRIGHT,
                          q->licenceText && *q->licenceText ? q->licenceText : q->idCopyright);
        set_header_string(sf, SF_STR_SOFTWARE, q->idSoftware);
        set_header_string(sf, SF_STR_ARTIST, q->idArtist);
        set_header_string(sf, SF_STR_COMMENT, q->idComment);
        set_header_string(sf, SF_STR_DATE, q->idDate);
        st->outputOpen = 1;
    }

    // Derived again from the sample format, because write_out multiplies by it to count the bytes
    // in the file.
    o->sampleSize = sfsampsize(o->sampleFormat);
    int samples = o->outputBufferSize > 0 ? o->outputBufferSize : 0;
    st->outputBufferBytes = static_cast<uint32_t>(samples) * sizeof(MYFLT);
    st->outputBuffer =
        samples ? static_cast<MYFLT *>(mcalloc(q, st->outputBufferBytes)) : nullptr;
    st->outputWritePos = st->outputBuffer;
    if (st->outputKind == kSoundKindDevice)
        quarelMessage(q, Str("writing %d sample blks of %d-bit floats to %s \n"),
                      o->outputBufferSize, 32, st->outputPath);
    else {
        quarelMessage(q, Str("writing %d-byte blks of %s to %s"),
                      o->outputBufferSize * o->sampleSize, getstrformat(o->sampleFormat),
                      st->outputPath);
        if (o->writeHeader == 0)
            quarelMessage(q, "%s", Str(" (raw)\n"));
        else
            quarelMessage(q, " (%s)\n", type2string(o->fileType));
    }
    st->outputOpen = 1;
    // Counts the free samples, so the full size means an empty buffer.
    st->outputRemaining = o->outputBufferSize;
}

// outputOpen is left alone: if no output was opened, sfcloseout returns at once.
void sfnopenout(QUAREL *q)
{
    SoundIoState *st = soundIoGlobals(q);
    if (!st)
        return;
    quarelMessage(q, "%s", Str("not writing to sound disk\n"));
    st->outputRemaining = q->options->outputBufferSize;
}

void sfcloseout(QUAREL *q)
{
    SoundIoState *st = soundIoGlobals(q);
    if (!st || !st->outputOpen)
        return;
    EngineOptions *o = q->options;
    // Samples waiting in the buffer, in bytes: size 1024 with 300 free leaves 724 samples, or 2896
    // bytes.
    int nb = (o->outputBufferSize - st->outputRemaining) * static_cast<int>(sizeof(MYFLT));
    if (nb > 0 && st->outputBuffer) {
        // Counted before the call, so the heartbeat and the closing message include this last,
        // possibly short, block.
        q->buffersWritten++;
        q->audioBufferWrite(q, st->outputBuffer, nb);
    }
    if (!st->outputOpen)
        return;  // the flush failed and closed the output already
    // Input and output can share the device; while the input is still open on it, closing is left
    // to sfclosein.
    if (st->outputKind == kSoundKindDevice &&
        !(st->inputOpen && st->inputKind == kSoundKindDevice))
        quarel::rtCloseThroughModule(q);
    if (st->outputKind != kSoundKindDevice) {
        if (st->outputFile) {
            SNDFILE *sf = st->outputFile;
            // Cleared before closing, so a writer called from here on finds no file and returns.
            st->outputFile = nullptr;
            // A stream may not be able to seek back to its header, so only files get the update,
            // and Vorbis is left out.
            if (st->outputKind == kSoundKindFile && o->sampleFormat != SF_FORMAT_VORBIS)
                sf_command(sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
            // Closing can still write, so a stream needs the same SIGPIPE guard as in write_out.
            if (st->outputKind == kSoundKindStream)
                quarel::withoutSigpipe([&] { return sf_close(sf); });
            else
                sf_close(sf);
        }
        if (FILE *pipe = st->outputPipe) {
            st->outputPipe = nullptr;
            // Runs after sf_close, so the command receives all the data before its input ends;
            // pclose then waits for it to finish.
            int status = pclose(pipe);
            // A command that exits with 3 yields status 768, which WEXITSTATUS turns back into 3.
            // A pclose failure (-1) or death by a signal is printed as the raw status.
            if (status != 0)
                quarelErrorMsg(q, Str("output pipe command %s ended with status %d"),
                               st->outputPath + 1,
                               status > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : status);
        }
    }
    if (st->outputKind == kSoundKindDevice)
        quarelMessage(q, Str("%ld %d sample blks of %d-bit floats written to %s\n"),
                      static_cast<long>(q->buffersWritten), o->outputBufferSize, 32,
                      st->outputPath);
    else {
        quarelMessage(q, Str("%ld %d sample blks of %s written to %s"),
                      static_cast<long>(q->buffersWritten), o->outputBufferSize * o->sampleSize,
                      getstrformat(o->sampleFormat), st->outputPath);
        if (o->writeHeader == 0)
            quarelMessage(q, "%s", Str(" (raw)\n"));
        else
            quarelMessage(q, " (%s)\n", type2string(o->fileType));
    }
    // Cleared last; a second call then returns at the top.
    st->outputOpen = 0;
}

}  // extern "C"
