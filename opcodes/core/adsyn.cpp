// adsyn: additive resynthesis from the breakpoint tracks of an analysis
// file of 16-bit words.
#include "opcodes/core/families.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "io/memfiles.h"
#include "engine/core/names.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Must stay a power of two equal to 0x7FFF + 1, because adsyn wraps the phase with that mask and
// scales frequency by 32768.
constexpr int kSineSize = 32768;
constexpr int kDefaultPartials = 50;
// Also the largest 16-bit value, so a point stamped 32767 reads as the end of its track.
constexpr int16_t kTrackEnd = 32767;
// Passed to the file cache as the type of the loaded file.
constexpr int kAdsynFileType = 40;

// Tracks are word indices into the loaded file, so every read can be
// checked against its length.
struct AdsynPartial {
    // Node 0 is only the list head; sounding partials start at node 1.
    AdsynPartial *next;
    int32_t amp;  // current point (time word) of the amplitude track
    int32_t frq;
    // Current interpolated values, which move toward the next point once per control period.
    int16_t amplitude;
    int16_t frequency;
    int32_t phase;  // 0..32767
};

// The argument pointers follow the order of the "a" and "kkkTo" strings in the opcode row. The
// list nodes live in auxch, while the tracks stay in the loaded file and are only read.
struct AdsynState {
    OpcodeInstanceHeader h;
    MYFLT *rslt;
    MYFLT *kamod, *kfmod, *ksmod, *ifilcod, *iunused;
    LoadedFile *mfp;
    int64_t elapsed;  // analysis time in 1/1024 ms
    AuxChunk auxch;
};

struct Words {
    const unsigned char *bytes;
    int32_t count;
    int16_t at(int32_t i) const
    {
        // Copying the bytes avoids any alignment demand on the file buffer; words are taken in
        // host byte order.
        int16_t v;
        std::memcpy(&v, bytes + 2 * static_cast<size_t>(i), sizeof v);
        return v;
    }
    // Time of the point after `point`, or kTrackEnd when the track stops
    // there: its end mark, a code word of the next track, or the file's end.
    int16_t next_time(int32_t point) const
    {
        int32_t t = point + 2;
        // The value word must fit as well: with 10 words, point 6 has a successor at 8 and 9, but
        // point 7 has none.
        if (t + 1 >= count)
            return kTrackEnd;
        int16_t v = at(t);
        return v < 0 ? kTrackEnd : v;
    }
    int16_t value(int32_t point) const
    {
        return point >= 0 && point + 1 < count ? at(point + 1) : 0;
    }
};

Words words_of(const LoadedFile *f)
{
    return Words{f->begin, f->length / 2};
}

bool build_sine_table(QUAREL *q)
{
    // The table hangs off the engine and is shared, so only the first instance builds it.
    if (q->adsynSineTable)
        return true;
    auto *t = static_cast<int16_t *>(mmalloc(q, kSineSize * sizeof(int16_t)));
    if (!t)
        return false;
    for (int i = 0; i < kSineSize; i++)
        t[i] = static_cast<int16_t>(std::sin(6.283185307179586 * i / kSineSize) * 32767.0);
    q->adsynSineTable = t;
    return true;
}

}  // namespace

extern "C" {

int adset(QUAREL *q, void *data)
{
    auto *p = static_cast<AdsynState *>(data);
    if (!build_sine_table(q))
        return init_error(q, "%s", Str("adsyn: not initialised"));
    char *name = strarg2name(q, nullptr, p->ifilcod, "adsyn.",
                             (quarelGetInputArgSMask(data) & 8) != 0);
    if (!name)
        return init_error(q, Str("ADSYN cannot load %s"), "");
    // Always through the cache: a section end may have released the file
    // this instance used before.
    LoadedFile *mfp = ldmemfile2(q, name, kAdsynFileType);
    if (!mfp) {
        int r = init_error(q, Str("ADSYN cannot load %s"), name);
        // Freed only after the error message has used it.
        mfree(q, name);
        return r;
    }
    mfree(q, name);
    p->mfp = mfp;
    Words w = words_of(mfp);
    int32_t i = 0;
    int partials = kDefaultPartials;
    // A first word of -1 is already an amplitude mark, so there is no count and the scan starts at
    // word 0. Otherwise the word is the partial count and the scan starts at 1.
    if (w.count > 0 && w.at(0) != -1) {
        if (w.at(0) < -1)
            return init_error(q, Str("illegal code %d encountered"), w.at(0));
        partials = w.at(0);
        i = 1;
    }
    // One extra node for the list head.
    size_t bytes = static_cast<size_t>(partials + 1) * sizeof(AdsynPartial);
    if (!p->auxch.auxp || p->auxch.size < bytes)
        quarelAuxAlloc(q, bytes, &p->auxch);
    auto *nodes = static_cast<AdsynPartial *>(p->auxch.auxp);
    if (!nodes)
        return init_error(q, Str("ADSYN cannot load %s"), mfp->name);
    AdsynPartial *last = nodes + partials;
    AdsynPartial *ampNode = nodes, *frqNode = nodes;
    nodes->next = nullptr;
    // Every negative word is taken as a code, so times and values must be non-negative. The nth
    // amplitude track pairs with the nth frequency track, however the two kinds are interleaved,
    // since each kind advances its own node pointer.
    for (; i < w.count; i++) {
        int16_t v = w.at(i);
        if (v >= 0)
            continue;
        if (v == -1) {
            if (ampNode >= last)
                return init_error(q, "%s", Str("partial count exceeds MAXPTLS"));
            ampNode->next = ampNode + 1;
            ampNode++;
            // The mark is followed by time and value pairs, so the first point starts one word
            // later.
            ampNode->amp = i + 1;
            ampNode->amplitude = w.value(i + 1);
        } else if (v == -2) {
            if (frqNode >= last)
                return init_error(q, "%s", Str("partial count exceeds MAXPTLS"));
            frqNode++;
            frqNode->frq = i + 1;
            frqNode->frequency = w.value(i + 1);
            frqNode->phase = 0;
        } else {
            return init_error(q, Str("illegal code %d encountered"), v);
        }
    }
    // Unequal counts would leave a node with only half of its tracks set.
    if (ampNode != frqNode)
        return init_error(q, Str("%d amp tracks, %d freq tracks"),
                          static_cast<int>(ampNode - nodes), static_cast<int>(frqNode - nodes));
    ampNode->next = nullptr;
    p->elapsed = 0;
    return 0;
}

int adsyn(QUAREL *q, void *data)
{
    auto *p = static_cast<AdsynState *>(data);
    const int16_t *sine = q->adsynSineTable;
    if (!sine || !p->mfp || !p->auxch.auxp)
        return perf_error(q, "%s", Str("adsyn: not initialised"));
    const int nsmps = q->ksmps;
    MYFLT *out = p->rslt;
    for (int n = 0; n < nsmps; n++)
        out[n] = 0;
    const float ampscale = static_cast<float>(*p->kamod * q->zeroDbfs);
    // Turns Hz into table steps per sample: 440 at a rate of 44100 gives about 326.9, cut to 326
    // below.
    const float frqscale = static_cast<float>(*p->kfmod * 32768.0f * q->onedsr);
    // Analysis time runs forward only; a speed of 0 holds it.
    double stepD = std::trunc(static_cast<double>(*p->ksmod) * 1024000.0 * q->onedkr);
    // With speed 1 and 100 control periods a second, the step is 10240, or 10 ms. The cap keeps
    // the conversion within 32 bits.
    const int32_t step = stepD > 0 ? static_cast<int32_t>(std::fmin(stepD, 1.0e9)) : 0;
    const int64_t now = p->elapsed >> 10;
    const Words w = words_of(p->mfp);
    // Undoes both 16-bit scales: full amplitude times the sine peak, over 2^31, gives about half
    // of ampscale.
    const float gain = ampscale / 2147483648.0f;
    auto *head = static_cast<AdsynPartial *>(p->auxch.auxp);
    for (AdsynPartial *prev = head, *pp = head->next; pp; pp = prev->next) {
        // A loop, because one large step can pass several points.
        while (w.next_time(pp->amp) != kTrackEnd && w.next_time(pp->amp) <= now)
            pp->amp += 2;
        while (w.next_time(pp->frq) != kTrackEnd && w.next_time(pp->frq) <= now)
            pp->frq += 2;
        if (pp->amplitude != 0) {
            const float amp = gain * static_cast<float>(pp->amplitude);
            const float f = static_cast<float>(pp->frequency) * frqscale;
            // Going through a signed integer lets a negative frequency run the phase backward
            // under the mask; values out of range, or NaN, give a standstill.
            const uint32_t inc =
                std::fabs(f) < 2.0e9f ? static_cast<uint32_t>(static_cast<int32_t>(f)) : 0u;
            uint32_t phase = static_cast<uint32_t>(pp->phase);
            for (int n = 0; n < nsmps; n++) {
                out[n] += static_cast<float>(sine[phase]) * amp;
                phase = (phase + inc) & 0x7FFF;
            }
            pp->phase = static_cast<int32_t>(phase);
        }
        int16_t ampTime = w.next_time(pp->amp);
        if (ampTime == kTrackEnd) {
            // prev stays where it is, so the loop goes on with the node after the removed one.
            // Only adset links it again.
            prev->next = pp->next;  // silent from now on
            continue;
        }
        auto ramp = [&](int16_t time, int16_t target, int16_t current) -> int16_t {
            if (target == current || step == 0)
                return current;
            // Control periods left, rounded up. With time 100, elapsed 71680 and step 10240, 30720
            // units remain, so 3 periods; going from 1000 to 1300 then adds 100 now.
            int64_t left = (static_cast<int64_t>(time) * 1024 - p->elapsed + step - 1) / step;
            int16_t remaining = static_cast<int16_t>(left);
            if (remaining == 0)
                return target;
            return static_cast<int16_t>(current + (target - current) / remaining);
        };
        pp->amplitude = ramp(ampTime, w.value(pp->amp + 2), pp->amplitude);
        int16_t frqTime = w.next_time(pp->frq);
        // A finished frequency track holds its last value while the amplitude track goes on.
        if (frqTime != kTrackEnd)
            pp->frequency = ramp(frqTime, w.value(pp->frq + 2), pp->frequency);
        prev = pp;
    }
    // Advanced after the loop so that all partials see the same time.
    p->elapsed += step;
    return 0;
}

}  // extern "C"

extern "C" const OpcodeEntry adsyn_rows[] = {
    quarel::opcode_row("adsyn", sizeof(AdsynState), quarel::kInitAudio, "a", "kkkTo", adset,
                       nullptr, adsyn),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
