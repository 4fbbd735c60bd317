// Init-time questions about a file: length, channels, rate, sample width,
// peak, and whether it can be found.
#include "opcodes/core/families.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/files.h"
#include "engine/core/auxmem.h"
#include "engine/core/names.h"
#include "io/sndfile_types.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Shared by the five opcodes that measure a file. In the four that use open_file_info, a nonzero
// iallowraw lets the search go on after libsndfile has refused the file.
struct FileInfoState {
    OpcodeInstanceHeader h;
    MYFLT *r;
    MYFLT *ifilcod;
    MYFLT *iallowraw;  // filepeak: the channel
};

struct FileValidState {
    OpcodeInstanceHeader h;
    MYFLT *r;
    MYFLT *ifilcod;
};

// Engine memory that goes back on every way out, the fatal one included.
struct EngineString {
    // One owner per string: a copied EngineString would free s twice, so file_name takes its
    // holder by pointer.
    QUAREL *q;
    char *s;
    ~EngineString()
    {
        if (s)
            mfree(q, s);
    }
};

// The file's name, "-i" standing for the performance's input.
const char *file_name(QUAREL *q, void *data, MYFLT *filcod, EngineString *holder)
{
    // The returned name may point into the holder, into the options or at a literal. The caller
    // must keep the holder alive while using the name and must not free the name itself.
    holder->s = strarg2name(q, nullptr, filcod, "soundin.", quarelGetInputArgSMask(data) & 1);
    const char *name = holder->s ? holder->s : "";
    if (std::strcmp(name, "-i") == 0) {
        if (!q->options->inputName)
            quarelDie(q, "%s", Str("no infile specified in the commandline"));
        return q->options->inputName;
    }
    return name;
}

// The zeros are also the answer for a refused file: open_file_info then returns 0 without touching
// them, and the opcodes report 0.
struct FileFacts {
    int64_t frames = 0;
    int sampleRate = 0;
    int channels = 0;
    int format = 0;
};

// A convolution analysis file: its 40-byte header, read as native words.
bool convolution_header(const char *path, FileFacts *facts)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    unsigned char head[40];
    size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got != sizeof head)
        return false;
    // Takes a byte offset into the header; memcpy avoids any demand on alignment.
    auto word = [&](int at) {
        int32_t v;
        std::memcpy(&v, head + at, sizeof v);
        return v;
    };
    // A file written in the other byte order already fails on the first word.
    if (word(0) != 666 || word(12) != 36 || word(32) != 1)
        return false;
    float rate;
    std::memcpy(&rate, head + 16, sizeof rate);
    facts->frames = word(28);
    // Rounds to the nearest whole rate, so 44099.7 gives 44100. Both comparisons are false for
    // NaN, which therefore ends as 0 and never reaches the cast.
    double r = static_cast<double>(rate) + 0.5;
    facts->sampleRate = r > 0 && r < 2147483647.0 ? static_cast<int>(r) : 0;
    facts->channels = word(24) == 32767 ? word(20) : 1;
    facts->format = 0;
    return true;
}

// 1 with `facts` filled, or 0 for a file libsndfile does not know when raw
// reading is not allowed.
int open_file_info(QUAREL *q, FileInfoState *p, FileFacts *facts, const char *opname)
{
    EngineString held{q, nullptr};
    const char *name = file_name(q, p, p->ifilcod, &held);
    // SADIR is searched only when the sound directories have no match, so a name present in both
    // places means the sound file.
    EngineString path{q, quarelFindInputFile(q, name, "SFDIR;SSDIR")};
    if (!path.s)
        path.s = quarelFindInputFile(q, name, "SADIR");
    if (!path.s)
        quarelDie(q, Str("%s cannot open \"%s\""), opname, name);
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    int kind = 0;
    SNDFILE *sf = sf_open(path.s, SFM_READ, &info);
    if (!sf) {
        if (*p->iallowraw == 0)
            return 0;
        PvocAnalysisFormat pvdata;
        PvocWaveFormatEx wfx;
        int fd = -1;
        // The analysis formats are tried before the raw open because a raw open takes practically
        // any bytes and would report an analysis file as plain samples.
        if (convolution_header(path.s, facts)) {
            kind = 43;
        } else if ((fd = pvoc_openfile(q, path.s, &pvdata, &wfx)) >= 0) {
            // The duration of the analysed sound: analysis times by hop.
            int count = pvoc_framecount(q, fd);
            // 200 analysis frames over 2 channels with an overlap of 256 give 200 / 2 * 256 =
            // 25600 sample frames.
            facts->frames = static_cast<int64_t>(count > 0 ? count : 0) / wfx.channels *
                            static_cast<int64_t>(pvdata.overlap);
            facts->sampleRate = wfx.samplesPerSec > 0x7fffffffu
                                    ? 0
                                    : static_cast<int>(wfx.samplesPerSec);
            facts->channels = wfx.channels;
            facts->format = 0;
            pvoc_closefile(q, fd);
            return 1;
        } else {
            // The failed open may have left values in info, so it is cleared again. For raw data
            // libsndfile relies on the caller for rate, channels and format, so all three are set
            // here, with one channel assumed.
            std::memset(&info, 0, sizeof info);
            double r = static_cast<double>(q->sr) + 0.5;
            info.samplerate = r > 0 && r < 2147483647.0 ? static_cast<int>(r) : 0;
            info.channels = 1;
            info.format = SF_FORMAT_RAW | (q->options->sampleFormat & SF_FORMAT_SUBMASK);
            sf = sf_open(path.s, SFM_READ, &info);
            if (!sf)
                quarelDie(q, Str("%s cannot open \"%s\""), opname, path.s);
        }
    }
    // sf is null at this point only for a convolution file, whose facts convolution_header has
    // already filled.
    if (sf) {
        kind = sftype2qlfiletype(info.format);
        facts->frames = info.frames;
        facts->sampleRate = info.samplerate;
        facts->channels = info.channels;
        facts->format = info.format;
        sf_close(sf);
    }
    quarelNotifyFileOpened(q, path.s, kind, 0, 0);
    return 1;
}

}  // namespace

extern "C" {

// Length in seconds: 88200 frames at 44100 give 2. A rate of 0 leaves the result at 0 and avoids
// the division.
int filelen(QUAREL *q, void *data)
{
    auto *p = static_cast<FileInfoState *>(data);
    FileFacts f;
    *p->r = 0;
    if (open_file_info(q, p, &f, "filelen") && f.sampleRate > 0)
        *p->r = static_cast<MYFLT>(static_cast<double>(f.frames) / f.sampleRate);
    return 0;
}

int filenchnls(QUAREL *q, void *data)
{
    auto *p = static_cast<FileInfoState *>(data);
    FileFacts f;
    // The return value can be ignored, because a refused file leaves channels at 0.
    open_file_info(q, p, &f, "filenchnls");
    *p->r = static_cast<MYFLT>(f.channels);
    return 0;
}

int filesr(QUAREL *q, void *data)
{
    auto *p = static_cast<FileInfoState *>(data);
    FileFacts f;
    open_file_info(q, p, &f, "filesr");
    *p->r = static_cast<MYFLT>(f.sampleRate);
    return 0;
}

int filebit(QUAREL *q, void *data)
{
    auto *p = static_cast<FileInfoState *>(data);
    FileFacts f;
    open_file_info(q, p, &f, "filebit");
    // The libsndfile codes 1 to 4 are signed PCM of 8 to 32 bits, hence 8 * e: code 3 gives 24.
    // Other encodings answer with negative numbers, for example -16 for u-law (0x10), and a format
    // of 0 gives 0.
    int e = f.format & SF_FORMAT_SUBMASK;
    int bits;
    if (e <= 4)
        bits = 8 * e;
    else if (e == SF_FORMAT_PCM_U8)
        bits = 8;
    else if (e == SF_FORMAT_FLOAT)
        bits = -1;
    else if (e == SF_FORMAT_DOUBLE)
        bits = -2;
    else
        bits = -e;
    *p->r = static_cast<MYFLT>(bits);
    return 0;
}

int filepeak(QUAREL *q, void *data)
{
    auto *p = static_cast<FileInfoState *>(data);
    // The channel is rounded, so 1.6 means channel 2. Zero, negative and out-of-range numbers ask
    // for the peak over all channels.
    double cd = static_cast<double>(*p->iallowraw) + 0.5;
    int c = cd > -2147483648.0 && cd < 2147483647.0 ? static_cast<int>(cd) : 0;
    // A negative peak marks failure until a command delivers a real one; the test after both
    // branches relies on this.
    double peak = -1.0;
    EngineString held{q, nullptr};
    const char *name = file_name(q, p, p->ifilcod, &held);
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE *sf = nullptr;
    FileHandle *fh =
        quarelFileOpenWithType(q, &sf, QL_FILE_SOUND_READ, name, &info, "SFDIR;SSDIR", 36, 0);
    if (!fh)
        quarelDie(q, Str("filepeak cannot open \"%s\""), name);
    // The file goes back on the fatal ways out too.
    struct Closer {
        // Declared after held, so it is destroyed first: the file is closed before its name is
        // freed.
        QUAREL *q;
        FileHandle *fh;
        ~Closer() { quarelFileClose(q, fh); }
    } closer{q, fh};
    if (c <= 0) {
        // The two commands report in opposite ways. The GET command returns SF_FALSE, which is 0,
        // when the header has no peak, while the CALC command returns 0 on success.
        if (sf_command(sf, SFC_GET_SIGNAL_MAX, &peak, sizeof peak) == SF_FALSE) {
            quarelWarning(q, Str("%s: no PEAK chunk was found, scanning file for maximum "
                                 "amplitude"),
                          name);
            if (sf_command(sf, SFC_CALC_NORM_SIGNAL_MAX, &peak, sizeof peak) != 0)
                peak = -1.0;
        }
    } else {
        if (c > info.channels)
            quarelDie(q, "%s", Str("Input channel for peak exceeds number of channels in file"));
        // libsndfile expects exactly one double per channel and checks the byte count it is given.
        std::vector<double> peaks(static_cast<size_t>(info.channels), -1.0);
        int bytes = static_cast<int>(peaks.size() * sizeof(double));
        if (sf_command(sf, SFC_GET_MAX_ALL_CHANNELS, peaks.data(), bytes) == SF_FALSE) {
            quarelWarning(q, Str("%s: no PEAK chunk was found, scanning file for maximum "
                                 "amplitude"),
                          name);
            if (sf_command(sf, SFC_CALC_NORM_MAX_ALL_CHANNELS, peaks.data(), bytes) != 0)
                peaks.assign(peaks.size(), -1.0);
        }
        // Channels count from 1; the test against info.channels above keeps this index in range.
        peak = peaks[static_cast<size_t>(c - 1)];
    }
    if (peak < 0)
        quarelDie(q, "%s", Str("filepeak: error getting peak value"));
    int enc = info.format & SF_FORMAT_SUBMASK, type = (info.format & SF_FORMAT_TYPEMASK) >> 16;
    // With zeroDbfs at 32768, a peak of 0.5 becomes 16384. Float and double files of a type other
    // than 1, 2 and 11 keep the 0.5 as measured.
    bool ownScale = (enc == SF_FORMAT_FLOAT || enc == SF_FORMAT_DOUBLE) && type != 1 &&
                    type != 2 && type != 11;
    *p->r = static_cast<MYFLT>(ownScale ? peak : peak * q->zeroDbfs);
    return 0;
}

// Answers 1 or 0 and does not stop the performance over a missing file. It handles "-i" itself
// because file_name dies when no input was given. SADIR is not searched, so an analysis file found
// only there counts as missing here.
int filevalid(QUAREL *q, void *data)
{
    auto *p = static_cast<FileValidState *>(data);
    *p->r = 0;
    EngineString held{q, strarg2name(q, nullptr, p->ifilcod, "soundin.",
                                     quarelGetInputArgSMask(data) & 1)};
    const char *name = held.s ? held.s : "";
    if (std::strcmp(name, "-i") == 0) {
        *p->r = q->options->inputName ? 1 : 0;
        return 0;
    }
    EngineString path{q, quarelFindInputFile(q, name, "SFDIR;SSDIR")};
    if (path.s)
        *p->r = 1;
    return 0;
}

}  // extern "C"

namespace {
using quarel::kInitOnly;
using quarel::opcode_row;
}  // namespace

// These opcodes work at init time only, so the perf entries are null. The row of null pointers
// closes the table and must stay last.
extern "C" const OpcodeEntry file_info_rows[] = {
    opcode_row("filelen", sizeof(FileInfoState), kInitOnly, "i", "Tp", filelen, nullptr, nullptr),
    opcode_row("filenchnls", sizeof(FileInfoState), kInitOnly, "i", "Tp", filenchnls, nullptr,
               nullptr),
    opcode_row("filesr", sizeof(FileInfoState), kInitOnly, "i", "Tp", filesr, nullptr, nullptr),
    opcode_row("filebit", sizeof(FileInfoState), kInitOnly, "i", "Tp", filebit, nullptr, nullptr),
    opcode_row("filepeak", sizeof(FileInfoState), kInitOnly, "i", "To", filepeak, nullptr,
               nullptr),
    opcode_row("filevalid", sizeof(FileValidState), kInitOnly, "i", "T", filevalid, nullptr,
               nullptr),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
