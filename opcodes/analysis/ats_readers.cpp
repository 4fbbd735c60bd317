// ATS analysis files and their readers. A file is outside data: its
// header is checked against its length before any frame is read, and time
// pointers are clamped to the frames it holds.
#include "opcodes/analysis/ats_readers.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/names.h"
#include "io/memfiles.h"

#include <cctype>
#include <cmath>
#include <cstring>

namespace quarel {

namespace {

constexpr double kMagic = 123.0;
// Ten doubles: the magic number, then the nine values that atsinfo addresses as 0 to 8.
constexpr size_t kHeaderBytes = 80;
constexpr int kAtsFileType = 45;
constexpr int kBands = 25;

double read_double(const unsigned char *at, bool swapped)
{
    // Copying through a byte array avoids reading a double from an address that may not be aligned
    // for it. Swapping bytes 0 and 7, 1 and 6, 2 and 5, 3 and 4 reverses the order.
    unsigned char b[8];
    std::memcpy(b, at, 8);
    if (swapped)
        for (int i = 0; i < 4; i++)
            std::swap(b[i], b[7 - i]);
    double v;
    std::memcpy(&v, b, 8);
    return v;
}

}  // namespace

double ats_value(const unsigned char *at, int32_t swapped) { return read_double(at, swapped != 0); }

// Returns null for a usable file, else a message whose two %s take the opcode name and the file
// name. `out` is filled only on success.
const char *ats_check(const unsigned char *begin, size_t length, bool *swapped, AtsLayout *out)
{
    if (length < kHeaderBytes)
        return "%s: either %s is not an ATS file or the byte endianness is wrong";
    double magic = read_double(begin, false);
    if (magic == kMagic) {
        *swapped = false;
    } else {
        // If the magic number does not match as stored, the bytes are tried in reverse. The
        // magnitude test, written negated, also rejects NaN.
        double r = read_double(begin, true);
        if (!(std::fabs(r) < 1e9) || std::trunc(r) != kMagic)
            return "%s: either %s is not an ATS file or the byte endianness is wrong";
        *swapped = true;
    }
    // Index 0 is the double after the magic number, so header(3) reads bytes 32 to 39.
    auto header = [&](int i) { return read_double(begin + 8 * (i + 1), *swapped); };
    const double p = header(3), f = header(4), duration = header(7), type = header(8);
    if (!(type >= 1.0 && type < 5.0))
        return "%s: %s is of an ATS type other than 1 to 4";
    // The upper limits keep the integer casts below in range and bound the size product; the
    // negated form rejects NaN.
    if (!(p >= 1.0 && p < 1e6) || !(f >= 1.0 && f < 2147483647.0))
        return "%s: %s has no partials or no frames";
    if (!(duration > 0.0) || !std::isfinite(duration))
        return "%s: %s has no positive duration";
    const int t = static_cast<int>(type);
    const int64_t partials = static_cast<int64_t>(p), frameCount = static_cast<int64_t>(f);
    const int64_t record = (t == 1 || t == 3) ? 2 : 3;
    // Length in doubles: one leading value, the partials, and 25 bands for types 3 and 4. Type 4
    // with 40 partials gives 40 * 3 + 1 + 25 = 146, so 100 frames need 80 + 100 * 146 * 8 = 116880
    // bytes.
    const int64_t frameLength = partials * record + 1 + (t >= 3 ? kBands : 0);
    // frames * length * 8 stays far below 2^63 with these bounds
    const int64_t need = static_cast<int64_t>(kHeaderBytes) + frameCount * frameLength * 8;
    // A file longer than needed is accepted. The second test keeps the total count of doubles
    // within int32_t, whatever the file's length.
    if (need > static_cast<int64_t>(length) || frameCount * frameLength > INT32_MAX)
        return "%s: %s is shorter than its header says";
    out->frames = begin + kHeaderBytes;
    out->lastFrame = static_cast<int32_t>(frameCount - 1);
    out->framesPerSecond = f / duration;
    out->partials = static_cast<int32_t>(partials);
    out->type = t;
    out->frameLength = static_cast<int32_t>(frameLength);
    out->swapped = *swapped ? 1 : 0;
    return nullptr;
}

// Resolves the name, loads the file and checks it, reporting a failure through init_error before
// returning false. `name` is owned here and is freed on each path that obtained it; `*file` is set
// only on success.
bool ats_open(QUAREL *q, void *data, MYFLT *fileArg, LoadedFile **file, AtsLayout *out)
{
    char opname[65] = "ATS";
    if (const char *n = quarelGetOpcodeName(data)) {
        size_t i = 0;
        for (; i < 64 && n[i]; i++)
            opname[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[i])));
        opname[i] = '\0';
    }
    // the file is the only argument that may be a string
    char *name = strarg2name(q, nullptr, fileArg, "ats.", quarelGetInputArgSMask(data) != 0);
    if (!name) {
        init_error(q, Str("%s: Ats file %s not read (does it exist?)"), opname, "");
        return false;
    }
    LoadedFile *mf = ldmemfile2(q, name, kAtsFileType);
    if (!mf) {
        init_error(q, Str("%s: Ats file %s not read (does it exist?)"), opname, name);
        mfree(q, name);
        return false;
    }
    bool swapped = false;
    // A length of zero or less becomes 0, which ats_check refuses.
    const size_t length = mf->length > 0 ? static_cast<size_t>(mf->length) : 0;
    if (const char *fault = ats_check(mf->begin, length, &swapped, out)) {
        init_error(q, Str(fault), opname, name);
        mfree(q, name);
        return false;
    }
    StandardOpcodeGlobals *g = q->standardOpcodeGlobals;
    // The flag lives in the engine's globals, so one warning covers every ATS file opened through
    // here.
    if (swapped && g && !g->atsSwapWarned) {
        quarelWarning(q,
                      Str("%s: %s is byte-swapped\n\tno future byte-swapping warnings will be given, "
                          "byte-swapped files\n\twill not result in different audio, but they may "
                          "slow down processing."),
                      opname, name);
        g->atsSwapWarned = 1;
    }
    mfree(q, name);
    *file = mf;
    return true;
}

float ats_position(QUAREL *q, MYFLT t, double fps, int32_t lastFrame, int32_t &armed, AtsWarnings w)
{
    // Turns a time into a fractional frame, held to 0..lastFrame. At 50 frames a second with
    // lastFrame 99, t = 1.5 gives 75 and t = 3 gives 150, cut to 99.
    float pos = static_cast<float>(t * fps);
    if (pos < 0.0f || std::isnan(pos)) {
        if (armed) {
            armed = 0;
            quarelWarning(q, "%s", Str(w.negative));
        }
        return 0.0f;
    }
    if (pos > static_cast<float>(lastFrame)) {
        if (armed) {
            armed = 0;
            quarelWarning(q, "%s", Str(w.beyond));
        }
        return static_cast<float>(lastFrame);
    }
    // An in-range position arms the warning again, so a pointer that stays outside warns once, not
    // every period, and warns anew after it has come back and left again.
    armed = 1;
    return pos;
}

double ats_frame_value(const unsigned char *frames, int32_t length, int32_t lastFrame, float pos,
                       int32_t index, int32_t swapped)
{
    int32_t frame = static_cast<int32_t>(pos);
    if (frame > lastFrame)
        frame = lastFrame;
    const unsigned char *at = frames + (static_cast<size_t>(frame) * length + index) * 8;
    double v = ats_value(at, swapped);
    // The last frame has no successor, so its value is returned as it is; reading on would pass
    // the end of the frames.
    if (frame == lastFrame)
        return v;
    const float f = pos - static_cast<float>(frame);
    double next = ats_value(at + static_cast<size_t>(length) * 8, swapped);
    // For pos 75.25, with 0.4 in frame 75 and 0.8 in frame 76, f is 0.25 and the result 0.5.
    return v + f * (next - v);
}

}  // namespace quarel

namespace {

using quarel::init_error;
using quarel::perf_error;
using quarel::ats_position;
using quarel::ats_frame_value;

// The file is kept (`loaded`) only once the whole init has succeeded.
template <class S>
LoadedFile *open_reader(QUAREL *q, S *p, quarel::AtsLayout &l)
{
    LoadedFile *mf = nullptr;
    p->loaded = nullptr;
    if (!quarel::ats_open(q, p, p->file, &mf, &l))
        return nullptr;
    p->lastFrame = l.lastFrame;
    p->framesPerSecond = l.framesPerSecond;
    p->frames = l.frames;
    p->frameLength = l.frameLength;
    p->swapped = l.swapped;
    p->warningArmed = 1;
    return mf;
}

}  // namespace

extern "C" {

int atsinfo(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsInfoState *>(data);
    LoadedFile *mf = nullptr;
    quarel::AtsLayout l{};
    if (!quarel::ats_open(q, p, p->file, &mf, &l))
        return -1;
    const double loc = std::nearbyint(static_cast<double>(*p->location));
    // The negated test refuses NaN too. Location 8 is read from bytes 72 to 79, the end of the
    // header.
    if (!(loc >= 0.0 && loc <= 8.0))
        return init_error(q, "%s", Str("ATSINFO: location is out of bounds: 0-8 are the only possible selections"));
    *p->out = static_cast<MYFLT>(quarel::ats_value(mf->begin + 8 * (static_cast<int>(loc) + 1), l.swapped));
    return 0;
}

int atsreadset(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsReadState *>(data);
    quarel::AtsLayout l{};
    LoadedFile *mf = open_reader(q, p, l);
    if (!mf)
        return -1;
    const MYFLT a = *p->partial;
    // Converting an out-of-range float to int is undefined, so such a value, NaN included, becomes
    // 0 and is refused by the check below.
    const int partial = a > -2147483648.0f && a < 2147483647.0f ? static_cast<int>(a) : 0;
    if (partial > l.partials || partial <= 0)
        return init_error(q, Str("ATSREAD: partial %i out of range, max allowed is %i"), partial, l.partials);
    const int record = (l.type == 1 || l.type == 3) ? 2 : 3;
    // Index 0 of a frame is the leading value. With two values per partial, partial 3 starts at 2
    // * 2 + 1 = 5: amplitude at 5, frequency at 6.
    p->valueIndex = (partial - 1) * record + 1;
    // Set last: atsread takes a non-null `loaded` as the sign that valueIndex has been checked and
    // stored.
    p->loaded = mf;
    return 0;
}

int atsread(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsReadState *>(data);
    if (!p->loaded)
        return perf_error(q, "%s", Str("ATSREAD: not initialised"));
    const float pos = ats_position(q, *p->timePointer, p->framesPerSecond, p->lastFrame, p->warningArmed,
                               {"ATSREAD: only positive time pointer values allowed, setting to zero\n",
                                "ATSREAD: timepointer out of range, truncated to last frame\n"});
    *p->amplitude = static_cast<MYFLT>(
        ats_frame_value(p->frames, p->frameLength, p->lastFrame, pos, p->valueIndex, p->swapped));
    *p->frequency = static_cast<MYFLT>(
        ats_frame_value(p->frames, p->frameLength, p->lastFrame, pos, p->valueIndex + 1, p->swapped));
    return 0;
}

int atsreadnzset(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsReadNzState *>(data);
    quarel::AtsLayout l{};
    LoadedFile *mf = open_reader(q, p, l);
    if (!mf)
        return -1;
    const MYFLT a = *p->band;
    const int band = a > -2147483648.0f && a < 2147483647.0f ? static_cast<int>(a) : 0;
    if (band > 25 || band <= 0)
        return init_error(q, Str("ATSREADNZ: band %i out of range, 1-25 are the valid band values"), band);
    // The bands follow the partials. In a type 3 file with 40 partials, band 1 is at 1 + 80 = 81
    // and band 25 at 105, the last slot of a 106-value frame.
    if (l.type == 3)
        p->valueIndex = band + 2 * l.partials;
    else if (l.type == 4)
        p->valueIndex = band + 3 * l.partials;
    else
        return init_error(q, "%s", Str("ATSREADNZ: Type either not implemented or does not contain noise"));
    p->loaded = mf;
    return 0;
}

int atsreadnz(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsReadNzState *>(data);
    if (!p->loaded)
        return perf_error(q, "%s", Str("ATSREADNZ: not initialised"));
    const float pos = ats_position(q, *p->timePointer, p->framesPerSecond, p->lastFrame, p->warningArmed,
                               {"ATSREADNZ: only positive time pointer values allowed, setting to zero\n",
                                "ATSREADNZ: timepointer out of range, truncated to last frame\n"});
    *p->energy = static_cast<MYFLT>(
        ats_frame_value(p->frames, p->frameLength, p->lastFrame, pos, p->valueIndex, p->swapped));
    return 0;
}

}  // extern "C"
