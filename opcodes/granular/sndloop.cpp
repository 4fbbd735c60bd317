// Crossfading loopers (sndloop, flooper, flooper2) and the spectral
// arpeggiator, vocoder and morpher registered with them.
#include "opcodes/common/support.h"
#include "opcodes/granular/grain_phase.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

using grainphase::trunc32;
using quarel::bad_input_stream;
using quarel::ensure_floats;
using quarel::frame_floats;
using quarel::frame_of;
using quarel::stream_shape_ok;

// The product is taken in double and then truncated, so a fraction of a sample is dropped: 0.5 s
// at a rate of 44100 gives 22050, and a time shorter than one sample gives 0.
int32_t samples_of(QUAREL *q, MYFLT seconds)
{
    return trunc32(static_cast<double>(seconds) * q->sr);
}

// Position brought into [0, len).
inline double wrap(double x, double len)
{
    // NaN or infinity would survive fmod as NaN and poison a stored read position for good, so
    // such a value restarts at 0.
    if (!std::isfinite(x))
        return 0.0;
    if (x >= len || x < 0.0) {
        x = std::fmod(x, len);
        // fmod keeps the sign of x: for x = -1 and len = 4 it yields -1, which becomes 3 here.
        if (x < 0.0)
            x += len;
        // Adding len to a tiny negative remainder can round up to len itself, which is outside the
        // half-open range.
        if (x >= len)
            x = 0.0;
    }
    return x;
}

// Table value at a position kept inside 0 .. len, interpolated with the
// next point (the guard point serves the last one).
inline float table_at(const MYFLT *t, int32_t len, double pos)
{
    // Written as a negated comparison so that NaN also lands on the first point instead of
    // reaching the index conversion.
    if (!(pos > 0.0))
        return t[0];
    if (pos >= len)
        return t[len];
    // Keeping k at len - 1 or below makes t[k + 1] at most the guard point t[len], so the table
    // must have len + 1 readable points. Position 2.25 gives t[2] plus a quarter of the step to
    // t[3].
    const int32_t k = std::min(trunc32(pos), len - 1);
    const double f = pos - k;
    return static_cast<float>(t[k] + f * (t[k + 1] - t[k]));
}

// ---- sndloop ----

struct Sndloop {
    // The pointers follow the header in the order of the type strings in the sndloop row, outputs
    // first and then inputs, so the two must be changed together.
    OpcodeInstanceHeader h;
    MYFLT *out, *recon, *sig, *pitch, *on, *dur, *cfd;
    AuxChunk buffer;
    // Loop and crossfade lengths in samples, and the write position, which runs from 0 to durs +
    // cfds because the tail is recorded past the loop end.
    int32_t durs, cfds, wp;
    double rp;
    // Nonzero while a new recording is armed or under way. It drops to 0 when a recording
    // completes and is set again while the on input is zero.
    int rst;
    // Gain step per sample and current gain of the linear crossfade applied during recording.
    float inc, a;
};

int sndloop_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Sndloop *>(data);
    p->durs = samples_of(q, *p->dur);
    p->cfds = samples_of(q, *p->cfd);
    // A loop must hold at least one sample to be read or written.
    if (p->durs < 1)
        return quarel::init_error(q, "%s",
                                  Str("sndloop: loop duration must be at least one sample"));
    if (p->cfds < 0)
        p->cfds = 0;
    // The fade-out tail is added at indexes 0 to cfds - 1 of a buffer of durs samples, so a longer
    // crossfade would write past its end.
    if (p->durs < p->cfds)
        return quarel::init_error(q, "%s", Str("crossfade cannot be longer than loop\n"));
    p->inc = p->cfds > 0 ? 1.0f / static_cast<float>(p->cfds) : 0.0f;
    p->a = 0.0f;
    p->wp = 0;
    p->rst = 1;
    const size_t bytes = static_cast<size_t>(p->durs) * sizeof(MYFLT);
    // A chunk from an earlier init is kept when it is large enough. Old samples in it are not
    // played, because rst = 1 demands a complete recording before playback.
    if (p->buffer.auxp == nullptr || p->buffer.size < bytes)
        quarelAuxAlloc(q, bytes, &p->buffer);
    // The read position survives from an earlier init and may lie beyond a loop that is now
    // shorter.
    p->rp = wrap(p->rp, p->durs);
    return 0;
}

// Records the loop while passing the input through, then plays it from the buffer for as long as
// the on input stays nonzero. Switching off passes the input through and re-arms recording. The
// switch is sampled once per block, while the change from recording to playback can fall on any
// sample within it.
int sndloop_process(QUAREL *q, void *data)
{
    auto *p = static_cast<Sndloop *>(data);
    if (p->buffer.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("sndloop: not initialised"));
    auto *buf = static_cast<MYFLT *>(p->buffer.auxp);
    const int32_t durs = p->durs, cfds = p->cfds;
    const double pitch = *p->pitch;
    const bool on = trunc32(*p->on) != 0;
    bool rec = on && p->rst;
    for (int i = 0; i < q->ksmps; i++) {
        const float in = p->sig[i];
        if (rec) {
            const int32_t w = p->wp;
            // Recording has three stages. With durs 4 and cfds 2, samples 0 and 1 are stored with
            // gains 0 and 0.5, samples 2 and 3 unchanged, and samples 4 and 5 are added to slots 0
            // and 1 with gains 1 and 0.5. The two gains in each slot add up to 1.
            if (w < cfds) {
                buf[w] = in * p->a;
                p->a += p->inc;
            } else if (w < durs) {
                buf[w] = in;
            } else {
                buf[w - durs] += in * p->a;
                p->a -= p->inc;
            }
            p->out[i] = in;
            if (++p->wp == durs + cfds) {
                p->rst = 0;
                rec = false;
                // The tail just heard from the input is already mixed into the first cfds slots,
                // so playback goes on after them. When the crossfade fills the whole loop that
                // index would be durs, one past the end, so it starts at 0.
                p->rp = cfds == durs ? 0.0 : cfds;
            }
        } else if (on) {
            const int32_t k = std::clamp(trunc32(p->rp), 0, durs - 1);
            p->out[i] = buf[k];
            // Wrapping works in both directions, so a negative pitch plays the loop backwards.
            // Reading takes the nearest lower sample without interpolation.
            p->rp = wrap(p->rp + pitch, durs);
        } else {
            p->out[i] = in;
            p->rst = 1;
            p->wp = 0;
        }
    }
    *p->recon = rec ? 1.0f : 0.0f;
    return 0;
}

// ---- flooper ----

struct Flooper {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *pitch, *start, *dur, *cfd, *ifn;
    // Holds the loop with its crossfade already mixed in, plus one guard sample.
    AuxChunk buffer;
    FunctionTable *sfunc;
    int32_t strts, durs;
    double ndx;
    // Is 1 while the table itself is being played up to the loop end, and 0 once playback has
    // moved into the loop buffer.
    int loop_off;
};

// Renders the crossfaded loop once, so that performance only has to read it. The range checks come
// before the copy because they are what keeps its table and buffer indexes in bounds.
int flooper_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Flooper *>(data);
    const int32_t cfds = samples_of(q, *p->cfd);
    const int32_t starts = samples_of(q, *p->start);
    const int32_t durs = samples_of(q, *p->dur);
    if (cfds > durs)
        return quarel::init_error(q, "%s", Str("crossfade longer than loop duration\n"));
    // A loop of no samples would wrap forever.
    if (durs < 1 || cfds < 0 || starts < 0)
        return quarel::init_error(q, "%s",
                                  Str("flooper: loop start, duration or crossfade out of range"));
    FunctionTable *ft = quarelFTnp2Find(q, p->ifn);
    if (ft == nullptr)
        return quarel::init_error(q, "%s", Str("function table not found\n"));
    const int32_t len = ft->flen;
    if (starts > len)
        return quarel::init_error(q, "%s", Str("start time beyond end of table\n"));
    // The crossfade reads cfds samples beyond the loop end, so the table must cover start,
    // duration and crossfade together. The sum is formed in 64 bits because three large int32
    // values could overflow.
    if (static_cast<int64_t>(starts) + durs + cfds > len)
        return quarel::init_error(q, "%s", Str("table not long enough for loop\n"));
    const size_t bytes = (static_cast<size_t>(durs) + 1) * sizeof(MYFLT);
    if (p->buffer.auxp == nullptr || p->buffer.size < bytes)
        quarelAuxAlloc(q, bytes, &p->buffer);
    auto *buf = static_cast<MYFLT *>(p->buffer.auxp);
    const MYFLT *t = ft->data;
    const float inc = cfds > 0 ? 1.0f / static_cast<float>(cfds) : 0.0f;
    float g = 0.0f;
    // With starts 10, durs 4 and cfds 2, slot 0 becomes t[10] * 0 + t[14] * 1, slot 1 becomes
    // t[11] * 0.5 + t[15] * 0.5, and slots 2 and 3 are t[12] and t[13]. The second loop carries on
    // with the gain the first one left at about 1.
    for (int32_t i = 0; i < durs; i++) {
        if (i < cfds) {
            buf[i] = t[starts + i] * g;
            g += inc;
        } else {
            buf[i] = t[starts + i];
        }
    }
    for (int32_t i = 0; i < cfds; i++) {
        buf[i] += t[starts + durs + i] * g;
        g -= inc;
    }
    // Guard sample: interpolation between the last slot and the next one then leads back to the
    // loop start.
    buf[durs] = buf[0];
    p->sfunc = ft;
    p->strts = starts;
    p->durs = durs;
    p->ndx = 0.0;
    p->loop_off = 1;
    return 0;
}

// Plays the table from its beginning to the loop end once, then stays in the prepared buffer. With
// a crossfade the join is smooth, since slot 0 of the buffer holds the table sample at the loop
// end at full gain.
int flooper_process(QUAREL *q, void *data)
{
    auto *p = static_cast<Flooper *>(data);
    if (p->buffer.auxp == nullptr || p->sfunc == nullptr)
        return quarel::perf_error(q, "%s", Str("flooper: not initialised"));
    const auto *buf = static_cast<const MYFLT *>(p->buffer.auxp);
    const MYFLT *t = p->sfunc->data;
    const int32_t durs = p->durs;
    const double end = static_cast<double>(p->strts) + durs;
    const float amp = *p->amp;
    const double pitch = *p->pitch;
    double ndx = p->ndx;
    for (int i = 0; i < q->ksmps; i++) {
        if (p->loop_off && ndx >= 0.0 && ndx < end) {
            p->out[i] = amp * table_at(t, static_cast<int32_t>(end), ndx);
            ndx += pitch;
            continue;
        }
        if (p->loop_off) {
            // Carries the overshoot into the loop: with the loop end at 14, position 14.5 becomes
            // 0.5. A position below 0, reached with negative pitch, also comes here and is wrapped
            // on the next step.
            ndx -= end;
            p->loop_off = 0;
        }
        ndx = wrap(ndx, durs);
        // The position is below durs after wrapping, so k + 1 is at most the guard slot.
        const int32_t k = std::min(trunc32(ndx), durs - 1);
        const float f = static_cast<float>(ndx - k);
        p->out[i] = amp * (buf[k] + f * (buf[k + 1] - buf[k]));
        ndx = wrap(ndx + pitch, durs);
    }
    p->ndx = ndx;
    return 0;
}

// ---- flooper2 ----

struct Flooper2 {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *pitch, *loop_start, *loop_end, *crossfade, *ifn, *start, *imode, *ifn2,
        *iskip, *ijump;
    FunctionTable *sfunc, *efunc;
    // Progress through the current crossfade, measured in table samples and moved by the pitch.
    // Modes 0 and 2 count up from 0, mode 1 counts down from cfd.
    double count;
    int32_t lstart, lend, cfd, mode;
    // Two read positions. In modes 0 and 1 the first is the main reader and the second the one
    // fading in; in mode 2 the first runs forward and the second backward.
    double ndx[2];
    // firsttime delays the loop setup to the first performance call; init lets mode 2 play its
    // opening stretch without a fade-in.
    int firsttime, init;
    // Loop point inputs as last taken, in seconds, kept to detect a change.
    float lstart_in, lend_in;
};

// Loop points from the inputs, kept inside the table.
void take_loop(QUAREL *q, Flooper2 *p, int32_t len)
{
    p->lstart = std::clamp(samples_of(q, *p->loop_start), 0, len);
    // The lower bound is the start just computed, so lend is never below lstart and the loop size
    // cannot be negative, though it can be 0. The crossfade is not limited against that size here;
    // callers do it according to their mode.
    p->lend = std::clamp(samples_of(q, *p->loop_end), p->lstart, len);
    p->cfd = std::max(0, samples_of(q, *p->crossfade));
    p->lstart_in = *p->loop_start;
    p->lend_in = *p->loop_end;
}

int flooper2_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Flooper2 *>(data);
    FunctionTable *ft = quarelFTnp2Find(q, p->ifn);
    if (ft == nullptr)
        return quarel::init_error(q, "%s", Str("function table not found\n"));
    FunctionTable *shape = nullptr;
    // A zero table number selects linear fades; any other number must name a table that can be
    // found.
    if (*p->ifn2 != 0.0f) {
        shape = quarelFTnp2Find(q, p->ifn2);
        if (shape == nullptr)
            return quarel::lookup_failed(q);
    }
    p->sfunc = ft;
    p->efunc = shape;
    // With the skip input set, only the table pointers are refreshed. Positions, mode and loop
    // points stay as they were, so playback continues.
    if (*p->iskip != 0.0f)
        return 0;
    p->mode = trunc32(*p->imode);
    if (p->mode == 0 || p->mode == 2) {
        const double pos = static_cast<double>(*p->start) * quarelGetSr(q);
        // The start position is kept inside the table. Mode 1 is not set here because it starts
        // from the loop end, a control input read on the first performance call.
        p->ndx[0] = pos < 0.0 ? 0.0 : pos >= ft->flen ? ft->flen - 1 : pos;
        p->count = 0.0;
    }
    p->firsttime = 1;
    p->init = 1;
    return 0;
}

int flooper2_process(QUAREL *q, void *data)
{
    auto *p = static_cast<Flooper2 *>(data);
    const FunctionTable *ft = p->sfunc;
    if (ft == nullptr)
        return quarel::perf_error(q, "%s", Str("flooper2: not initialised"));
    const MYFLT *t = ft->data;
    const int32_t len = ft->flen;
    const float amp = *p->amp;
    // Direction comes from the mode, not from the sign of the pitch: a negative value holds the
    // readers still.
    const double pitch = std::max(0.0f, *p->pitch);
    const MYFLT *shape = p->efunc ? p->efunc->data : nullptr;
    const int32_t sn = p->efunc ? p->efunc->flen : 0;
    const int mode = p->mode;
    const int jump = trunc32(*p->ijump);
    // Mode 2 fades at both ends of the loop, so each fade is limited to about half of it. A loop
    // of 100 samples with a crossfade of 80 gets 49, leaving the two zones apart.
    auto half_limit = [&]() {
        const int32_t size = p->lend - p->lstart;
        if (p->cfd > size / 2)
            p->cfd = std::max(0, size / 2 - 1);
    };
    if (p->firsttime) {
        take_loop(q, p, len);
        const int32_t size = p->lend - p->lstart;
        if (mode == 1) {
            p->ndx[0] = p->ndx[1] = p->lend;
            p->count = p->cfd;
            p->cfd = std::min(p->cfd, size);
        } else if (mode == 2) {
            // Parks the backward reader below the loop start, where none of its branches run,
            // until the forward reader reaches the far end.
            p->ndx[1] = p->lstart - 1.0;
            half_limit();
        } else {
            p->ndx[1] = p->lstart;
            p->cfd = std::min(p->cfd, size);
        }
        // In mode 0 a nonzero jump input lets a changed loop point act before the loop turns. The
        // new start is taken at once; the end stays until the turn unless the input is above 1.
        p->firsttime = 0;
    } else if (mode == 0 && *p->ijump != 0.0f &&
               (*p->loop_start != p->lstart_in || *p->loop_end != p->lend_in)) {
        p->lstart = std::clamp(samples_of(q, *p->loop_start), 0, len);
        if (*p->ijump > 1.0f)
            p->lend = std::clamp(trunc32(p->ndx[0] + p->cfd), p->lstart, len);
        p->lstart_in = *p->loop_start;
        p->lend_in = *p->loop_end;
    }
    // Ratio of the crossfade done, 0 .. 1 (a crossfade of nothing is done).
    auto ratio = [&]() {
        if (p->cfd <= 0)
            return 1.0;
        return std::clamp(p->count / p->cfd, 0.0, 1.0);
    };
    // A ratio of 1 reads index sn, the guard point. The opposite fade in modes 0 and 1 reads the
    // same curve mirrored, at sn minus this index.
    auto shaped = [&](double r) { return shape[std::clamp(trunc32(sn * r), 0, sn)]; };
    auto at = [&](double pos) { return table_at(t, len, pos); };
    for (int i = 0; i < q->ksmps; i++) {
        float out = 0.0f;
        if (mode == 1) {
            // Backward loop. With a loop of 100 to 200, crossfade 20 and pitch 1, the main reader
            // plays alone down to 121, then fades out from 120 while the second reader fades in
            // from 200.
            if (p->ndx[0] > p->lstart + p->cfd) {
                out = amp * at(p->ndx[0]);
            } else {
                const double r = ratio();
                const float fo = shape ? shaped(r) : static_cast<float>(r);
                const float fi =
                    shape ? shape[std::clamp(sn - trunc32(sn * r), 0, sn)] : 1.0f - fo;
                out = amp * (fo * at(p->ndx[0]) + fi * at(p->ndx[1]));
                p->ndx[1] -= pitch;
                p->count -= pitch;
            }
            p->ndx[0] -= pitch;
            if (p->ndx[0] <= p->lstart) {
                // New loop points are taken only at the turn. In the example above the second
                // reader has reached 180 by then; it becomes the main reader, and a fresh one
                // waits at the new loop end.
                take_loop(q, p, len);
                p->cfd = std::min(p->cfd, p->lend - p->lstart);
                p->ndx[0] = p->ndx[1];
                p->ndx[1] = p->lend;
                p->count = p->cfd;
            }
        } else if (mode == 2) {
            // These are copies for the current sample, so loop points taken further down apply
            // from the next sample on.
            const double ls = p->lstart, le = p->lend, cf = p->cfd;
            double &f = p->ndx[0];
            if (p->init && f < ls + cf) {
                out = amp * at(f);
                f += pitch;
            } else if (f < ls + cf) {
                const double r = ratio();
                out += amp * (shape ? shaped(r) : static_cast<float>(r)) * at(f);
                f += pitch;
                p->count += pitch;
            } else if (f < le - cf) {
                out = amp * at(f);
                f += pitch;
                p->init = 0;
                // Starts the turn at the top: the backward reader is placed at the loop end and
                // fades in with the same count that fades the forward reader out. Only the forward
                // reader advances count, which keeps one step per sample.
                if (f >= le - cf) {
                    p->ndx[1] = le;
                    p->count = 0.0;
                }
            } else if (f < le) {
                const double r = 1.0 - ratio();
                out += amp * (shape ? shaped(r) : static_cast<float>(r)) * at(f);
                f += pitch;
                p->count += pitch;
            }
            double &b = p->ndx[1];
            if (b > le - cf) {
                const double r = ratio();
                out += amp * (shape ? shaped(r) : static_cast<float>(r)) * at(b);
                b -= pitch;
            } else if (b > ls + cf) {
                out = amp * at(b);
                b -= pitch;
                // Mirror of the turn at the top: the forward reader restarts at the loop start and
                // fades in while the backward one fades out.
                if (b <= ls + cf) {
                    f = ls;
                    p->count = 0.0;
                }
            } else if (b > ls) {
                const double r = 1.0 - ratio();
                out += amp * (shape ? shaped(r) : static_cast<float>(r)) * at(b);
                b -= pitch;
                // The loop points are renewed once the backward reader has finished, when the
                // forward reader alone is sounding.
                if (b <= ls) {
                    take_loop(q, p, len);
                    half_limit();
                }
            }
        } else {
            if (p->ndx[0] < p->lend - p->cfd) {
                out = amp * at(p->ndx[0]);
                // Keeps the waiting reader on a loop start that may have been moved by a jump.
                if (jump != 0)
                    p->ndx[1] = p->lstart;
            } else {
                const double r = ratio();
                const float fi = shape ? shaped(r) : static_cast<float>(r);
                const float fo =
                    shape ? shape[std::clamp(sn - trunc32(sn * r), 0, sn)] : 1.0f - fi;
                out = amp * (fo * at(p->ndx[0]) + fi * at(p->ndx[1]));
                p->ndx[1] += pitch;
                p->count += pitch;
            }
            p->ndx[0] += pitch;
            if (p->ndx[0] >= p->lend) {
                // With a loop of 100 to 200 and a crossfade of 20, the fade starts at 180 and the
                // second reader stands at 120 here. It takes over from there, so the faded-in part
                // is not played twice.
                take_loop(q, p, len);
                const int32_t size = p->lend - p->lstart;
                if (p->cfd > size)
                    p->cfd = std::max(0, size - 1);
                p->ndx[0] = p->ndx[1];
                p->ndx[1] = p->lstart;
                p->count = 0.0;
            }
        }
        p->out[i] = out;
    }
    return 0;
}

// ---- spectral transformers ----

// Output set up from the first input; 0, or the init error.
int spectral_setup(QUAREL *q, FsigStream *out, const FsigStream *in, const char *opcode,
                   const char *formatError)
{
    if (!stream_shape_ok(in) || in->sliding)
        return bad_input_stream(q, opcode, in);
    // N / 2 + 1 bins of two floats each make N + 2 floats.
    const size_t floats = static_cast<size_t>(in->fftSize) + 2;
    ensure_floats(q, &out->frame, floats);
    out->fftSize = in->fftSize;
    out->overlap = in->overlap;
    out->windowSize = in->windowSize;
    out->windowType = in->windowType;
    out->format = in->format;
    out->sliding = 0;
    out->frameCount = 1;
    if (in->format != 0 && in->format != 1)
        return quarel::init_error(q, "%s", Str(formatError));
    return 0;
}

// A second stream must carry frames of the first one's size.
int same_size(QUAREL *q, const char *opcode, const FsigStream *a, const FsigStream *b)
{
    if (b->fftSize != a->fftSize || b->sliding)
        return quarel::init_error(q, Str("%s: the two streams must have the same FFT size"),
                                  opcode);
    return 0;
}

// True when the streams hold the frames the first input's size needs.
bool frames_there(const FsigStream *out, const FsigStream *in, const FsigStream *in2 = nullptr)
{
    const size_t floats = static_cast<size_t>(in->fftSize) + 2;
    return frame_of(out) && frame_floats(out) >= floats && frame_of(in) &&
           frame_floats(in) >= floats && out->fftSize == in->fftSize &&
           (in2 == nullptr || (frame_of(in2) && frame_floats(in2) >= floats));
}

struct Pvsarp {
    OpcodeInstanceHeader h;
    FsigStream *fout, *fin;
    MYFLT *cf, *kdepth, *gain;
    // Count of the last input frame handled. It starts at 0, so an input whose count is 1 is
    // processed at once.
    uint32_t lastframe;
};

int pvsarp_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Pvsarp *>(data);
    p->lastframe = 0;
    return spectral_setup(q, p->fout, p->fin, "pvsarp",
                          "pvsarp: signal format must be amp-phase or amp-freq.\n");
}

int pvsarp_process(QUAREL *q, void *data)
{
    auto *p = static_cast<Pvsarp *>(data);
    if (!frames_there(p->fout, p->fin))
        return quarel::perf_error(q, "%s", Str("pvsarp: not initialised\n"));
    // Control cycles can come more often than spectral frames; without a new frame the previous
    // output is left in place.
    if (p->lastframe >= p->fin->frameCount)
        return 0;
    const int32_t N = p->fin->fftSize, bins = N / 2 + 1;
    const float c = *p->cf;
    // Maps 0 .. 1 onto the bins: with N = 1024 there are 513 bins, and 0.5 selects bin 256. Values
    // of 1 or more select the last bin.
    const int32_t target = c < 0.0f ? 0 : c < 1.0f ? trunc32(c * bins) : bins - 1;
    const float depth = std::clamp(*p->kdepth, 0.0f, 1.0f), g = *p->gain;
    const MYFLT *in = frame_of(p->fin);
    MYFLT *out = frame_of(p->fout);
    for (int32_t j = 0; j < bins; j++) {
        out[2 * j] = in[2 * j] * (j == target ? g : 1.0f - depth);
        out[2 * j + 1] = in[2 * j + 1];
    }
    // Passing on the input's count tells later readers of the stream that a new frame is ready.
    p->fout->frameCount = p->lastframe = p->fin->frameCount;
    return 0;
}

struct Pvsvoc {
    OpcodeInstanceHeader h;
    FsigStream *fout, *fin, *ffr;
    MYFLT *kdepth, *gain, *coefs;
    // Work space: the spectral envelope, the interleaved complex cepstrum, and the amplitudes of
    // the second stream with their envelope divided out.
    AuxChunk fenv, ceps, fexc;
    uint32_t lastframe;
};

int pvsvoc_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Pvsvoc *>(data);
    p->lastframe = 0;
    if (int r = spectral_setup(q, p->fout, p->fin, "pvsvoc",
                               "signal format must be amp-phase or amp-freq.\n"))
        return r;
    if (int r = same_size(q, "pvsvoc", p->fin, p->ffr))
        return r;
    const int32_t N = p->fin->fftSize;
    // The cepstrum takes complex transforms of N/2 points.
    if ((N / 2) & (N / 2 - 1))
        return quarel::init_error(q, "%s", Str("pvsvoc: the FFT size must be a power of two"));
    const size_t floats = static_cast<size_t>(N) + 2;
    ensure_floats(q, &p->ceps, floats, true);
    ensure_floats(q, &p->fenv, floats);
    ensure_floats(q, &p->fexc, floats);
    return 0;
}

// Imposes the envelope of the first stream on the second. Each envelope is found by smoothing the
// log amplitudes through a cepstrum in which only the ends are kept.
int pvsvoc_process(QUAREL *q, void *data)
{
    auto *p = static_cast<Pvsvoc *>(data);
    const size_t floats = static_cast<size_t>(p->fin->fftSize) + 2;
    const size_t bytes = floats * sizeof(MYFLT);
    if (!frames_there(p->fout, p->fin, p->ffr) || p->ceps.size < bytes || p->fenv.size < bytes ||
        p->fexc.size < bytes)
        return quarel::perf_error(q, "%s", Str("pvsvoc: not initialised\n"));
    if (p->lastframe >= p->fin->frameCount)
        return 0;
    const int32_t N = p->fin->fftSize, half = N / 2;
    const MYFLT *fin = frame_of(p->fin), *ffr = frame_of(p->ffr);
    MYFLT *fout = frame_of(p->fout);
    auto *fenv = static_cast<MYFLT *>(p->fenv.auxp);
    auto *ceps = static_cast<MYFLT *>(p->ceps.auxp);
    auto *fexc = static_cast<MYFLT *>(p->fexc.auxp);
    int32_t coefs = trunc32(*p->coefs);
    if (coefs < 1)
        coefs = 80;
    // Pass 0 takes the second stream and flattens its amplitudes into fexc; pass 1 takes the first
    // stream. The order matters, since both share fenv and the output needs the first stream's
    // envelope left in it.
    for (int pass = 0; pass < 2; pass++) {
        float maxa = 0.0f;
        for (int32_t k = 0; k < half; k++) {
            float a;
            if (pass == 0) {
                a = ffr[2 * k];
                fexc[k] = a;
            } else {
                a = fin[2 * k];
            }
            if (a > maxa)
                maxa = a;
            // The logarithm needs a positive argument, so silent bins get a tiny floor.
            if (a <= 0.0f)
                a = 1e-20f;
            fenv[k] = std::log(a);
        }
        for (int32_t k = 0; k < half; k++) {
            ceps[2 * k] = fenv[k];
            ceps[2 * k + 1] = 0.0f;
        }
        quarelInverseComplexFFT(q, ceps, half);
        // The index counts floats, not complex pairs. With N = 1024 and 80 coefficients, floats 80
        // to 943 are cleared and 40 pairs remain at each end. If coefs is N / 2 or more, nothing
        // is cleared and no smoothing takes place.
        for (int32_t k = coefs; k < N - coefs; k++)
            ceps[k] = 0.0f;
        quarelComplexFFT(q, ceps, half);
        float maxe = 0.0f;
        for (int32_t k = 0; k < half; k++) {
            fenv[k] = std::exp(ceps[2 * k]);
            maxe = std::max(maxe, fenv[k]);
        }
        if (maxe != 0.0f) {
            for (int32_t k = 0; k < half; k++) {
                // Pass 1 rescales the envelope so that its peak equals the loudest input bin. Pass
                // 0 scales it to a peak of 1 before dividing, and skips zero points to avoid a
                // division by zero.
                if (pass == 1) {
                    fenv[k] *= maxa / maxe;
                } else if (fenv[k] != 0.0f) {
                    fenv[k] /= maxe;
                    fexc[k] /= fenv[k];
                }
            }
        }
    }
    const float depth = std::clamp(*p->kdepth, 0.0f, 1.0f), g = *p->gain;
    // The transforms cover bins 0 to N / 2 - 1, so the last bin has no envelope value; zero
    // silences it in the output.
    fenv[half] = 0.0f;
    fexc[half] = ffr[N];
    for (int32_t k = 0; k <= half; k++) {
        fout[2 * k] = fenv[k] * (fexc[k] * depth + fin[2 * k] * (1.0f - depth)) * g;
        // The second value of each pair is blended by depth alone, without envelope or gain.
        fout[2 * k + 1] = ffr[2 * k + 1] * depth + fin[2 * k + 1] * (1.0f - depth);
    }
    p->fout->frameCount = p->lastframe = p->fin->frameCount;
    return 0;
}

struct Pvsmorph {
    OpcodeInstanceHeader h;
    FsigStream *fout, *fin, *ffr;
    MYFLT *kinter, *kfinter;
    uint32_t lastframe;
};

int pvsmorph_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Pvsmorph *>(data);
    p->lastframe = 0;
    if (int r = spectral_setup(q, p->fout, p->fin, "pvsmorph",
                               "signal format must be amp-phase or amp-freq.\n"))
        return r;
    return same_size(q, "pvsmorph", p->fin, p->ffr);
}

int pvsmorph_process(QUAREL *q, void *data)
{
    auto *p = static_cast<Pvsmorph *>(data);
    if (!frames_there(p->fout, p->fin, p->ffr))
        return quarel::perf_error(q, "%s", Str("pvsmorph: not initialised\n"));
    if (p->lastframe >= p->fin->frameCount)
        return 0;
    const int32_t N = p->fin->fftSize;
    // Amplitude and the second value of each pair have separate blend controls. Amplitudes 0.2 and
    // 0.6 at 0.25 give 0.3.
    const float a = std::clamp(*p->kinter, 0.0f, 1.0f), f = std::clamp(*p->kfinter, 0.0f, 1.0f);
    const MYFLT *in1 = frame_of(p->fin), *in2 = frame_of(p->ffr);
    MYFLT *out = frame_of(p->fout);
    for (int32_t k = 0; k < N + 2; k += 2) {
        out[k] = in1[k] * (1.0f - a) + in2[k] * a;
        out[k + 1] = in1[k + 1] * (1.0f - f) + in2[k + 1] * f;
    }
    p->fout->frameCount = p->lastframe = p->fin->frameCount;
    return 0;
}

using namespace quarel::row_flags;

// The audio loopers fill the last function slot and the spectral opcodes the one before it,
// matching their flags. The type strings must agree with the pointer order in each struct.
OpcodeEntry sndloop_rows[] = {
    quarel::opcode_row("sndloop", sizeof(Sndloop), kInitAudio, "ak", "akkii", sndloop_init,
                       nullptr, sndloop_process),
    quarel::opcode_row("flooper", sizeof(Flooper), kInitAudio | kTableRead, "a", "kkiiii",
                       flooper_init, nullptr, flooper_process),
    quarel::opcode_row("pvsarp", sizeof(Pvsarp), kInitControl, "f", "fkkk", pvsarp_init,
                       pvsarp_process, nullptr),
    quarel::opcode_row("pvsvoc", sizeof(Pvsvoc), kInitControl, "f", "ffkkO", pvsvoc_init,
                       pvsvoc_process, nullptr),
    quarel::opcode_row("flooper2", sizeof(Flooper2), kInitAudio | kTableRead, "a",
                       "kkkkkiooooO", flooper2_init, nullptr, flooper2_process),
    quarel::opcode_row("pvsmorph", sizeof(Pvsmorph), kInitControl, "f", "ffkk", pvsmorph_init,
                       pvsmorph_process, nullptr),
};

}  // namespace

// Differs by its trailing underscore from sndloop_init, which sets up one opcode instance; this
// one registers the whole table.
int sndloop_init_(QUAREL *q)
{
    return quarel::append_rows(q, sndloop_rows);
}
