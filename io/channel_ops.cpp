// The orchestra's side of the channel bus: named-channel opcodes and the
// numbered control and audio channels.
#include "io/channel_bus.h"
#include "engine/core/threads.h"
#include "engine/core/registry.h"

#include "engine/core/engine.h"
#include "opcodes/common/support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quarel;

namespace {

// Nearest integer, halves away from zero; NaN and huge values bounded.
int rounded(MYFLT v)
{
    // The range is tested in double before converting, because casting an out-of-range value or a
    // NaN to int is undefined. 2.5 gives 3 and -2.5 gives -3.
    double d = v;
    if (!(d == d))
        return 0;
    if (d >= 2147483647.0)
        return INT32_MAX;
    if (d <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int>(std::lround(d));
}

// String arguments arrive through the same pointer type as numbers but point at characters. A null
// argument becomes a terminated string, so callers can pass the result on untested.
const char *str_arg(MYFLT *p) { return p ? reinterpret_cast<const char *>(p) : ""; }

// Stands in the performance slot until an init routine installs the real one. An instance whose
// init failed or never ran then reports an error instead of following pointers that were never
// bound.
int notinit_opcode_stub(QUAREL *q, void *data)
{
    return quarel::perf_error(q, Str("%s: not initialised"), quarelGetOpcodeName(data));
}

// Shared by the channel-name inits for a non-zero result of the bus.
int report_channel_error(QUAREL *q, void *data, int err)
{
    auto *h = static_cast<OpcodeInstanceHeader *>(data);
    // Init-only opcodes have no performance routine, and their null slot must stay null; otherwise
    // the stub is put back, in case an earlier init had installed the real routine.
    if (h->opadr)
        h->opadr = notinit_opcode_stub;
    // Tested first because this code is negative as well. A positive code is the type of the
    // existing channel, as returned by quarelGetChannelPtr.
    if (err == QUAREL_MEMORY)
        return quarel::init_error(q, "%s", Str("memory allocation failure"));
    if (err < 0)
        return quarel::init_error(q, "%s", Str("invalid channel name"));
    return quarel::init_error(q, "%s", Str("channel already exists with incompatible type"));
}

// Floats of an audio channel and bytes of a string channel that may be
// touched: a channel created before the orchestra set its rates keeps the
// size it was made with.
size_t audio_floats(QUAREL *q, const char *name)
{
    // A dataSize of 0 means the storage is external, such as an exported global variable, and its
    // length follows from the engine's current period instead.
    BusChannel *c = find_channel(q, name);
    if (c && c->dataSize)
        return c->dataSize / sizeof(MYFLT);
    return static_cast<size_t>(std::max(q->globalKsmps, q->ksmps));
}

size_t string_bytes(QUAREL *q, const char *name)
{
    BusChannel *c = find_channel(q, name);
    if (c && c->dataSize)
        return c->dataSize;
    return static_cast<size_t>(std::max(q->strVarMaxLen, 1));
}

// Serves chnget, chnset and chnmix alike: the value, whether output or input, comes before the
// name in their table rows. The argument pointers must keep the order of the row's signature; what
// follows them is filled in at init.
struct ChnState {
    OpcodeInstanceHeader h;
    MYFLT *value;
    MYFLT *name;
    MYFLT *data;
    QuarelSpinLock *lock;
    size_t room;  // floats (audio) or bytes (string) of the channel data
};

// Separate from ChnState because chnclear has no value argument, so the name takes the first
// argument slot.
struct ChnClear {
    OpcodeInstanceHeader h;
    MYFLT *name;
    MYFLT *data;
    QuarelSpinLock *lock;
    size_t room;
};

struct ChnK {
    OpcodeInstanceHeader h;
    MYFLT *name, *imode, *itype, *idflt, *imin, *imax;
    QuarelSpinLock *lock;
};

struct ChnA {
    OpcodeInstanceHeader h;
    MYFLT *name, *imode;
};

struct ChnS {
    OpcodeInstanceHeader h;
    MYFLT *name, *imode;
    QuarelSpinLock *lock;
};

// The last four arguments exist only in the control variants' signatures; the audio and string
// variants stop at the mode, so these must not be read for them.
struct ChnExport {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *name, *imode, *itype, *idflt, *imin, *imax;
};

// Six outputs and then the name, matching the "iiiiii" and "S" of the table row.
struct ChnParams {
    OpcodeInstanceHeader h;
    MYFLT *kind, *mode, *ctype, *dflt, *minimum, *maximum;
    MYFLT *name;
};

// Behind the two arguments comes what the callback is given, cached at init so that no lookup is
// needed during performance. The name and data pointers refer to the channel's own storage.
struct ChnCallback {
    OpcodeInstanceHeader h;
    MYFLT *name, *imode;
    const char *channelName;
    void *data;
    int type;
};

// Used in both directions: for chani the value is the output, for chano the first input.
struct ChanIndexed {
    OpcodeInstanceHeader h;
    MYFLT *value;
    MYFLT *index;
};

using SpinGuard = quarel::SpinLockGuard;

// Looks the channel up for an opcode; 0 or the opcode's init-error count.
int bind(QUAREL *q, ChnState *p, int type, bool keepLock)
{
    // Creates the channel if it does not exist yet, so the reading and the writing opcode can
    // start in either order. The room is taken from the channel rather than the engine, and the
    // performance routines must stay within it.
    const char *name = str_arg(p->name);
    if (int r = quarelGetChannelPtr(q, &p->data, name, type))
        return report_channel_error(q, p, r);
    p->lock = keepLock ? static_cast<QuarelSpinLock *>(quarelGetChannelLock(q, name, type)) : nullptr;
    switch (type & kChannelKindMask) {
    case kChannelAudio: p->room = audio_floats(q, name); break;
    case kChannelString: p->room = string_bytes(q, name); break;
    default: p->room = 1; break;
    }
    return 0;
}

// Samples that can be handled this period. With a ksmps of 64 and a channel made with 10 floats
// the result is 10; a negative ksmps counts as 0.
size_t period(QUAREL *q, size_t room) { return std::min(static_cast<size_t>(std::max(q->ksmps, 0)), room); }

// chnget

int chnget_k_perf(QUAREL *, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    *p->value = *p->data;
    return 0;
}

int chnget_a_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    size_t n = period(q, p->room);
    const MYFLT *in = p->data;
    MYFLT *out = p->value;
    for (size_t i = 0; i < n; i++)
        out[i] = in[i];
    // A channel shorter than the period leaves the rest of the output silent: with 10 floats and a
    // ksmps of 64, the last 54 samples are zeroed instead of keeping old contents.
    for (size_t i = n; i < static_cast<size_t>(std::max(q->ksmps, 0)); i++)
        out[i] = 0;
    return 0;
}

int chnget_i(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    if (int r = bind(q, p, kChannelControl | kChannelInput, false))
        return r;
    *p->value = *p->data;
    return 0;
}

// Init only binds the channel; the value is first copied when chnget_k_perf runs.
int chnget_k(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    if (int r = bind(q, p, kChannelControl | kChannelInput, false))
        return r;
    p->h.opadr = chnget_k_perf;
    return 0;
}

int chnget_a(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    if (int r = bind(q, p, kChannelAudio | kChannelInput, false))
        return r;
    p->h.opadr = chnget_a_perf;
    return 0;
}

// Copies the string once, at init. Later changes to the channel do not reach the variable until
// init runs again.
int chnget_S(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    if (int r = bind(q, p, kChannelString | kChannelInput, false))
        return r;
    size_t out = static_cast<size_t>(std::max(q->strVarMaxLen, 1));
    const char *src = reinterpret_cast<const char *>(p->data);
    // The search for the terminator stops at the end of the channel's data. The length is then cut
    // to leave one byte for the terminator in the destination: with a size of 256, at most 255
    // characters are copied.
    size_t len = strnlen(src, p->room);
    len = std::min(len, out - 1);
    char *dst = reinterpret_cast<char *>(p->value);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return 0;
}

// chnset, chnmix, chnclear

int chnset_i(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    if (int r = bind(q, p, kChannelControl | kChannelOutput, true))
        return r;
    SpinGuard g(p->lock);
    *p->data = *p->value;
    return 0;
}

int chnset_k_perf(QUAREL *, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    *p->data = *p->value;
    return 0;
}

int chnset_k(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    if (int r = bind(q, p, kChannelControl | kChannelOutput, true))
        return r;
    p->h.opadr = chnset_k_perf;
    return 0;
}

int chnset_a_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    size_t n = period(q, p->room);
    // Held over the whole copy, so that anyone taking the lock from quarelGetChannelLock sees
    // either the old period or the new one, not a mixture.
    SpinGuard g(p->lock);
    MYFLT *out = p->data;
    const MYFLT *in = p->value;
    for (size_t i = 0; i < n; i++)
        out[i] = in[i];
    return 0;
}

int chnset_a(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    if (int r = bind(q, p, kChannelAudio | kChannelOutput, true))
        return r;
    p->h.opadr = chnset_a_perf;
    return 0;
}

int chnset_S(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    if (int r = bind(q, p, kChannelString | kChannelOutput, true))
        return r;
    const char *s = str_arg(p->value);
    size_t len = std::strlen(s);
    // The length must be strictly below both limits, since len + 1 bytes are copied. A string that
    // is too long is an error rather than cut short, and the channel keeps its old contents.
    if (len >= static_cast<size_t>(std::max(q->strVarMaxLen, 0)) || len >= p->room)
        return quarel::init_error(q, "%s", Str("string is too long"));
    SpinGuard g(p->lock);
    std::memcpy(p->data, s, len + 1);
    return 0;
}

// Adds to what the channel holds, so inputs of 0.25 and 0.5 leave 0.75. Nothing is reset here:
// chnclear has to run once per period, or the sum carries over into the next. The lock spans the
// read and the write back, so two mixers cannot lose each other's samples.
int chnmix_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    size_t n = period(q, p->room);
    SpinGuard g(p->lock);
    MYFLT *out = p->data;
    const MYFLT *in = p->value;
    for (size_t i = 0; i < n; i++)
        out[i] += in[i];
    return 0;
}

int chnmix_init(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnState *>(data);
    if (int r = bind(q, p, kChannelAudio | kChannelOutput, true))
        return r;
    p->h.opadr = chnmix_perf;
    return 0;
}

// Clears no further than the period or the channel's room, the same stretch that chnmix_perf adds
// to.
int chnclear_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnClear *>(data);
    size_t n = period(q, p->room);
    SpinGuard g(p->lock);
    MYFLT *out = p->data;
    for (size_t i = 0; i < n; i++)
        out[i] = 0;
    return 0;
}

// Does the work of bind for the different struct layout. The channel is created if needed, so the
// clearing instrument may start before the first chnmix.
int chnclear_init(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnClear *>(data);
    const char *name = str_arg(p->name);
    if (int r = quarelGetChannelPtr(q, &p->data, name, kChannelAudio | kChannelOutput))
        return report_channel_error(q, p, r);
    p->lock = static_cast<QuarelSpinLock *>(quarelGetChannelLock(q, name, 0));
    p->room = audio_floats(q, name);
    p->h.opadr = chnclear_perf;
    return 0;
}

// chn_k, chn_a, chn_S, chnexport

// Direction bits of a mode argument; 0 for a mode outside 1..3.
int direction_bits(MYFLT imode)
{
    int mode = rounded(imode);
    if (mode < 1 || mode > 3)
        return 0;
    // Mode 1 gives 16 (input), 2 gives 32 (output) and 3 gives 48 (both). A valid mode sets at
    // least one bit, so 0 is free to mean an error.
    return ((mode & 1) ? kChannelInput : 0) | ((mode & 2) ? kChannelOutput : 0);
}

// Repeating a declaration is allowed: a channel of the same kind keeps its data and gains the new
// directions, while one of another kind is an error.
int declare(QUAREL *q, void *data, const char *name, MYFLT imode, int kind)
{
    int dir = direction_bits(imode);
    if (!dir)
        return quarel::init_error(q, "%s", Str("invalid mode parameter"));
    MYFLT *ptr = nullptr;
    if (int r = quarelGetChannelPtr(q, &ptr, name, kind | dir))
        return report_channel_error(q, data, r);
    return 0;
}

// Type 0 discards parameters set earlier. Running out of memory is told apart from a refused type
// or range, so each gets its own message.
int set_params(QUAREL *q, void *data, const char *name, MYFLT *itype, MYFLT *idflt, MYFLT *imin,
               MYFLT *imax)
{
    int r = quarelSetControlChannelParams(q, name, rounded(*itype), *idflt, *imin, *imax);
    if (r == QUAREL_MEMORY)
        return report_channel_error(q, data, r);
    if (r)
        return quarel::init_error(q, "%s", Str("invalid channel parameters"));
    return 0;
}

// The order matters: parameters can be attached only to an existing control channel, which declare
// provides.
int chn_k_init(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnK *>(data);
    const char *name = str_arg(p->name);
    if (int r = declare(q, data, name, *p->imode, kChannelControl))
        return r;
    if (int r = set_params(q, data, name, p->itype, p->idflt, p->imin, p->imax))
        return r;
    p->lock = static_cast<QuarelSpinLock *>(quarelGetChannelLock(q, name, 0));
    return 0;
}

int chn_a_init(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnA *>(data);
    return declare(q, data, str_arg(p->name), *p->imode, kChannelAudio);
}

int chn_S_init(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnS *>(data);
    const char *name = str_arg(p->name);
    if (int r = declare(q, data, name, *p->imode, kChannelString))
        return r;
    p->lock = static_cast<QuarelSpinLock *>(quarelGetChannelLock(q, name, 0));
    return 0;
}

// Makes a global variable the storage of a new channel, so whoever reads or writes the channel
// works directly on the variable without a copy.
int chnexport_init(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnExport *>(data);
    // The kind is read from the variable's name: "gkVol" gives a control channel and "gaMix" an
    // audio one. Names without the leading 'g' are refused, because the channel keeps the address
    // and needs storage that outlasts this instance.
    const char *var = quarelGetOutputArgCnt(data) == 1 ? quarelGetOutputArgName(data, 0) : nullptr;
    int kind = 0;
    if (var && var[0] == 'g') {
        switch (var[1]) {
        case 'S': kind = kChannelString; break;
        case 'i':
        case 'k': kind = kChannelControl; break;
        case 'a': kind = kChannelAudio; break;
        default: break;
        }
    }
    if (!kind)
        return quarel::init_error(q, "%s", Str("invalid export variable"));
    int dir = direction_bits(*p->imode);
    if (!dir)
        return quarel::init_error(q, "%s", Str("invalid mode parameter"));
    const char *name = str_arg(p->name);
    // An existing channel already has storage that others may point at, so it cannot be moved onto
    // the variable. create_channel does not check for duplicates itself.
    if (find_channel(q, name))
        return quarel::init_error(q, "%s", Str("channel already exists"));
    // A non-null pointer tells create_channel to use the caller's storage. The channel's dataSize
    // stays 0, and free_channels leaves the variable alone.
    MYFLT *storage = p->out;
    if (int r = create_channel(q, &storage, name, kind | dir))
        return report_channel_error(q, data, r);
    if (kind == kChannelControl)
        return set_params(q, data, name, p->itype, p->idflt, p->imin, p->imax);
    return 0;
}

int chnparams_init(QUAREL *q, void *data)
{
    auto *p = static_cast<ChnParams *>(data);
    MYFLT *outs[] = {p->kind, p->mode, p->ctype, p->dflt, p->minimum, p->maximum};
    // Cleared first, so that an unknown channel simply reads as six zeros instead of raising an
    // error.
    for (MYFLT *o : outs)
        *o = 0;
    BusChannel *c = find_channel(q, str_arg(p->name));
    if (!c)
        return 0;
    *p->kind = static_cast<MYFLT>(c->type & 0xF);
    *p->mode = static_cast<MYFLT>((c->type >> 4) & 3);
    // The two values above undo the packing of the type: 17 gives kind 1 and mode 1, 50 gives kind
    // 2 and mode 3. The remaining outputs stay 0 unless this is a control channel with parameters
    // set.
    if ((c->type & kChannelKindMask) == kChannelControl) {
        MYFLT d = 0, lo = 0, hi = 0;
        int t = quarelGetControlChannelParams(q, c->name, &d, &lo, &hi);
        if (t > 0) {
            *p->ctype = static_cast<MYFLT>(t);
            *p->dflt = d;
            *p->minimum = lo;
            *p->maximum = hi;
        }
    }
    return 0;
}

// chnrecv, chnsend

int callback_perf(QUAREL *q, void *data)
{
    // The callback is read again each time, so one the host has since replaced or removed is
    // respected.
    auto *p = static_cast<ChnCallback *>(data);
    if (QuarelChannelIoRoutine cb = q->channelIoCallback)
        foreignCall(q, [&] { cb(q, p->channelName, p->data, p->type); });
    return 0;
}

// Fills the performance slot of an instance that has nothing to do there; with the stub left in
// place, each pass would report an error.
int nothing_perf(QUAREL *, void *) { return 0; }

// Shared init of chnrecv and chnsend. Unlike bind it does not create the channel: it must already
// exist and carry the requested direction, otherwise the stub is installed and init fails.
int bind_channel_callback(QUAREL *q, void *data, int direction)
{
    auto *p = static_cast<ChnCallback *>(data);
    const char *name = str_arg(p->name);
    BusChannel *c = find_channel(q, name);
    if (!c) {
        p->h.opadr = notinit_opcode_stub;
        return quarel::init_error(q, Str("channel '%s' does not exist"), name);
    }
    if (!(c->type & direction)) {
        p->h.opadr = notinit_opcode_stub;
        return quarel::init_error(q, Str("channel '%s' is not an %s channel"), name,
                                  direction == kChannelInput ? "input" : "output");
    }
    int kind = c->type & kChannelKindMask;
    p->channelName = c->name;
    p->data = c->data;
    // Only the direction of this opcode is passed on: chnrecv on a control channel open both ways
    // (49) reports 17 to the host.
    p->type = direction | kind;
    // In the mode, bit 1 asks for a call at init and bit 2 for calls during performance. Audio
    // channels use performance only, whatever the argument says. Without a usable argument,
    // strings default to init only and control channels to both.
    int mode;
    if (kind == kChannelAudio) {
        mode = 2;
    } else if (!(*p->imode >= MYFLT(0.5))) {
        mode = kind == kChannelString ? 1 : 3;
    } else {
        // Rounds to the nearest whole mode, so 2.4 becomes 2 and 2.5 becomes 3. The bound keeps a
        // huge argument from overflowing the conversion; it then fails the range test below.
        double m = static_cast<double>(*p->imode) + 0.5;
        mode = m >= 2147483647.0 ? INT32_MAX : static_cast<int>(m);
        if (mode > 3) {
            p->h.opadr = notinit_opcode_stub;
            return quarel::init_error(q, Str("invalid mode parameter: %d"), mode);
        }
    }
    QuarelChannelIoRoutine cb = q->channelIoCallback;
    // Decided once per init: if the host has no callback at this point, the instance stays idle
    // even when one is set later.
    p->h.opadr = (cb && (mode & 2)) ? callback_perf : nothing_perf;
    // Comes last because the call passes the fields filled in above.
    if (cb && (mode & 1))
        foreignCall(q, [&] { cb(q, p->channelName, p->data, p->type); });
    return 0;
}

int chnrecv_init(QUAREL *q, void *data) { return bind_channel_callback(q, data, kChannelInput); }
int chnsend_init(QUAREL *q, void *data) { return bind_channel_callback(q, data, kChannelOutput); }

// chani, chano

int chani_k(QUAREL *q, void *data)
{
    auto *p = static_cast<ChanIndexed *>(data);
    // The index is a control-rate argument and may change from one pass to the next, so it is
    // rounded and checked on each pass. There is no init step.
    int index = rounded(*p->index);
    if (index < 0)
        return quarel::perf_error(q, "%s", Str("chani: invalid index"));
    // Growing makes any valid index readable; a channel not yet written gives 0. The array may
    // move, so it is read through the engine afterwards.
    if (grow_channel_array(q, &q->controlIn, &q->controlInCount, index + 1LL))
        return quarel::perf_error(q, "%s", Str("chani: memory allocation failure"));
    *p->value = q->controlIn[index];
    return 0;
}

// The counterpart of chani_k on the output array, which the host reads with quarelChanOKGet. The
// value replaces the previous one, so with several writers in a period the last one counts.
int chano_k(QUAREL *q, void *data)
{
    auto *p = static_cast<ChanIndexed *>(data);
    int index = rounded(*p->index);
    if (index < 0)
        return quarel::perf_error(q, "%s", Str("chano: invalid index"));
    if (grow_channel_array(q, &q->controlOut, &q->controlOutCount, index + 1LL))
        return quarel::perf_error(q, "%s", Str("chano: memory allocation failure"));
    q->controlOut[index] = *p->value;
    return 0;
}

// Start of the period's samples of numbered audio channel `index`, grown
// as needed; -1 for a bad index, -4 when growing fails.
long long audio_position(QUAREL *q, MYFLT **array, int *count, MYFLT indexArg)
{
    // Channels are spaced by the global period, so an instrument running with a smaller ksmps of
    // its own still finds the same start. With a global period of 64, channel 3 starts at sample
    // 192 and the array must reach 256.
    long long global = std::max(q->globalKsmps, 1);
    long long pos = static_cast<long long>(rounded(indexArg)) * global;
    if (pos < 0)
        return -1;
    // A very large index still gives a correct 64-bit position, which the growth limit then
    // refuses. That is reported as a memory failure, not as a bad index.
    if (grow_channel_array(q, array, count, pos + std::max<long long>(global, q->ksmps)))
        return -4;
    return pos;
}

int chani_a(QUAREL *q, void *data)
{
    auto *p = static_cast<ChanIndexed *>(data);
    long long pos = audio_position(q, &q->audioIn, &q->audioInCount, *p->index);
    if (pos == -1)
        return quarel::perf_error(q, "%s", Str("chani: invalid index"));
    if (pos < 0)
        return quarel::perf_error(q, "%s", Str("chani: memory allocation failure"));
    // Taken after audio_position, which may have moved the array.
    const MYFLT *in = q->audioIn + pos;
    MYFLT *out = p->value;
    int n = q->ksmps;
    for (int i = 0; i < n; i++)
        out[i] = in[i];
    return 0;
}

// Overwrites the channel's samples for this period instead of adding to them, so two instances
// writing the same index do not mix.
int chano_a(QUAREL *q, void *data)
{
    auto *p = static_cast<ChanIndexed *>(data);
    long long pos = audio_position(q, &q->audioOut, &q->audioOutCount, *p->index);
    if (pos == -1)
        return quarel::perf_error(q, "%s", Str("chano: invalid index"));
    if (pos < 0)
        return quarel::perf_error(q, "%s", Str("chano: memory allocation failure"));
    MYFLT *out = q->audioOut + pos;
    const MYFLT *in = p->value;
    int n = q->ksmps;
    for (int i = 0; i < n; i++)
        out[i] = in[i];
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

// A row without signature or routines, for a name whose variants follow it. The selection code
// takes the place where the other rows give the size of their instance struct.
constexpr OpcodeEntry parent(const char *name, uint16_t code, unsigned flags)
{
    return row(name, code, flags, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// The struct size, signature and routines of a row must agree, since the routines cast the
// instance to that struct. After the signatures come the init, control-rate and audio-rate
// routines. Opcodes whose init installs the real performance routine start with the stub in that
// slot; chani and chano have no init and name theirs directly. kEndOfRows must stay last.
extern "C" const OpcodeEntry channel_rows[] = {
    parent("chnget", kByOutput, kChannelRead),
    row("chnget.i", sizeof(ChnState), kChannelRead | kInitOnly, "i", "S", chnget_i, nullptr,
        nullptr),
    row("chnget.k", sizeof(ChnState), kChannelRead | kInitControl, "k", "S", chnget_k,
        notinit_opcode_stub, nullptr),
    row("chnget.a", sizeof(ChnState), kChannelRead | kInitAudio, "a", "S", chnget_a, nullptr,
        notinit_opcode_stub),
    row("chnget.S", sizeof(ChnState), kChannelRead | kInitOnly, "S", "S", chnget_S, nullptr,
        nullptr),
    parent("chnset", kByFirstLetter, kChannelWrite),
    row("chnset.i", sizeof(ChnState), kChannelWrite | kInitOnly, "", "iS", chnset_i, nullptr,
        nullptr),
    row("chnset.r", sizeof(ChnState), kChannelWrite | kInitOnly, "", "iS", chnset_i, nullptr,
        nullptr),
    row("chnset.c", sizeof(ChnState), kChannelWrite | kInitOnly, "", "iS", chnset_i, nullptr,
        nullptr),
    row("chnset.k", sizeof(ChnState), kChannelWrite | kInitControl, "", "kS", chnset_k,
        notinit_opcode_stub, nullptr),
    row("chnset.a", sizeof(ChnState), kChannelWrite | kInitAudio, "", "aS", chnset_a, nullptr,
        notinit_opcode_stub),
    row("chnset.S", sizeof(ChnState), kChannelWrite | kInitOnly, "", "SS", chnset_S, nullptr,
        nullptr),
    row("chnmix", sizeof(ChnState), kChannelRead | kChannelWrite | kInitAudio, "", "aS",
        chnmix_init, nullptr, notinit_opcode_stub),
    row("chnclear", sizeof(ChnClear), kChannelWrite | kInitAudio, "", "S", chnclear_init, nullptr,
        notinit_opcode_stub),
    row("chn_k", sizeof(ChnK), kChannelWrite | kInitOnly, "", "Sioooo", chn_k_init, nullptr,
        nullptr),
    row("chn_a", sizeof(ChnA), kChannelWrite | kInitOnly, "", "Si", chn_a_init, nullptr, nullptr),
    row("chn_S", sizeof(ChnS), kChannelWrite | kInitOnly, "", "Si", chn_S_init, nullptr, nullptr),
    parent("chnexport", kByOutput, 0),
    row("chnexport.i", sizeof(ChnExport), kInitOnly, "i", "Sioooo", chnexport_init, nullptr,
        nullptr),
    row("chnexport.k", sizeof(ChnExport), kInitOnly, "k", "Sioooo", chnexport_init, nullptr,
        nullptr),
    row("chnexport.a", sizeof(ChnExport), kInitOnly, "a", "Si", chnexport_init, nullptr, nullptr),
    row("chnexport.S", sizeof(ChnExport), kInitOnly, "S", "Si", chnexport_init, nullptr, nullptr),
    row("chnparams", sizeof(ChnParams), kChannelRead | kInitOnly, "iiiiii", "S", chnparams_init,
        nullptr, nullptr),
    row("chnrecv", sizeof(ChnCallback), kChannelRead | kInitControl, "", "So", chnrecv_init,
        notinit_opcode_stub, nullptr),
    row("chnsend", sizeof(ChnCallback), kInitControl, "", "So", chnsend_init, notinit_opcode_stub,
        nullptr),
    parent("chani", kByOutput, kChannelRead),
    row("chani.k", sizeof(ChanIndexed), kChannelRead | kControlOnly, "k", "k", nullptr, chani_k,
        nullptr),
    row("chani.a", sizeof(ChanIndexed), kChannelRead | kAudioOnly, "a", "k", nullptr, nullptr,
        chani_a),
    parent("chano", kByFirstInput, kChannelWrite),
    row("chano.k", sizeof(ChanIndexed), kChannelWrite | kControlOnly, "", "kk", nullptr, chano_k,
        nullptr),
    row("chano.a", sizeof(ChanIndexed), kChannelWrite | kAudioOnly, "", "ak", nullptr, nullptr,
        chano_a),
    quarel::kEndOfRows,
};
