// The argument stack: instruments lay values down as frames and others
// pick them up, init-time values once per note and control- and audio-rate
// values every period; and monitor, which reads the output buffer.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Moves argument values between opcodes through one stack, held as an engine global variable and
// shared by the push and pop opcodes here. An instance's first init call finds or creates that
// stack, derives a layout from its argument types and installs its performance routine; from then
// on init calls move init-time values and performance calls move control and audio values. A pop
// takes the newest frame, so pops must mirror the pushes in reverse order and with matching types.
// The stream opcodes use the same stack with a fixed one-pointer frame, while monitor stands apart
// from it.
constexpr char kStackName[] = "qlArgStack";
// With at most 31 arguments, each one has its own bit in the 32-bit perfMask and the sign bit
// stays unused.
constexpr int kMaxStackArgs = 31;
// The largest size lies below 2^24 (16777216), so an offset inside a frame that fits the stack
// also fits the 24 offset bits of a slot word.
constexpr int32_t kMinSize = 1024, kMaxSize = 16777200, kDefaultSize = 32768;

struct ArgStack {
    unsigned char *top;   // newest frame, null when empty
    unsigned char *data;  // frame area, right after this header
    // Bytes taken from the start of data. Frame sizes are multiples of 8, so the next frame starts
    // at an 8-byte step.
    int32_t used;
    int32_t capacity;
};

// Kinds start at 1, so a slot word is non-zero even at offset 0 and the value 0 is free to end the
// list.
enum Kind : uint32_t { kInitNumber = 1, kControlNumber = 2, kAudio = 3, kString = 4, kStream = 5 };

// Rounds a non-negative count up to a multiple of 8: 20 becomes 24, and 24 stays 24.
constexpr int32_t round8(int32_t n) { return (n + 7) & ~7; }
// Packs the kind into the top 8 bits and the frame offset into the low 24: an audio value at
// offset 24 gives 0x03000018.
constexpr uint32_t slot(int32_t offset, uint32_t kind) { return static_cast<uint32_t>(offset) | kind << 24; }
constexpr uint32_t kind_of(uint32_t s) { return s >> 24; }
constexpr int32_t offset_of(uint32_t s) { return static_cast<int32_t>(s & 0xffffff); }

// A frame: link, slot words ending in 0, then the values.
constexpr int32_t kLinkBytes = round8(static_cast<int32_t>(sizeof(unsigned char *)));

// Where each argument goes in a frame. It is worked out once at init and compared word by word
// when popping, so push and pop must derive it by the same rules.
struct ArgLayout {
    // Bit k is set when argument k travels in the performance pass and clear when it travels at
    // init.
    int32_t perfMask;
    // A size of 0 means that the pass has no arguments, and push and pop then leave the stack
    // alone.
    int32_t initFrameSize;
    int32_t perfFrameSize;
    uint32_t slots[kMaxStackArgs + 2];
};

struct StackState {
    OpcodeInstanceHeader h;
    MYFLT *args[kMaxStackArgs + 1];
    ArgLayout layout;
    ArgStack *stack;
    // Set after the first successful init, so that a later init call reuses the stack pointer and
    // layout.
    int32_t ready;
};

struct StackSize {
    OpcodeInstanceHeader h;
    MYFLT *size;
};

// Ends the engine call: -2 in an init pass, -3 in a performance pass.
// Returns (non-zero) only where no API entry is there to leave.
int stack_error(QUAREL *q, void *data, const char *message)
{
    const char *name = quarelGetOpcodeName(data);
    // The performance case is tested first, and the jump code tells the engine which kind of pass
    // failed.
    if (q->currentPerfOpcode) {
        perf_error(q, "%s: %s", name, message);
        quarelLongJmp(q, -3);
    } else if (q->currentInitOpcode) {
        init_error(q, "%s: %s", name, message);
        quarelLongJmp(q, -2);
    } else {
        quarelDie(q, "%s: %s", name, message);
    }
    return 1;
}

// Makes header and frame area as one global variable. The size is clamped here too, so a caller
// cannot break the 24-bit offset limit.
ArgStack *create_arg_stack(QUAREL *q, int32_t size)
{
    if (size < kMinSize)
        size = kMinSize;
    if (size > kMaxSize)
        size = kMaxSize;
    if (quarelCreateGlobalVariable(q, kStackName, sizeof(ArgStack) + static_cast<size_t>(size)) != 0)
        quarelDie(q, "%s", Str("Error allocating argument stack"));
    auto *s = static_cast<ArgStack *>(quarelQueryGlobalVariable(q, kStackName));
    s->top = nullptr;
    s->data = reinterpret_cast<unsigned char *>(s) + sizeof(ArgStack);
    s->used = 0;
    s->capacity = size;
    return s;
}

ArgStack *get_arg_stack(QUAREL *q)
{
    // The stack is created on first use, so a push or pop that initialises before the stack opcode
    // fixes the size at the default.
    if (auto *s = static_cast<ArgStack *>(quarelQueryGlobalVariable(q, kStackName)))
        return s;
    return create_arg_stack(q, kDefaultSize);
}

int stack_init(QUAREL *q, void *data)
{
    auto *p = static_cast<StackSize *>(data);
    // Resizing would strand the frames and the pointers that instances already hold, so a second
    // allocation is refused.
    if (quarelQueryGlobalVariable(q, kStackName))
        return init_error(q, "%s", Str("the stack is already allocated"));
    // Rounds to the nearest whole byte count: 2000.6 gives 2001. The negated test below sends NaN
    // to the minimum before the integer cast is reached.
    const double size = std::trunc(static_cast<double>(*p->size) + 0.5);
    create_arg_stack(q, !(size > kMinSize) ? kMinSize : size > kMaxSize ? kMaxSize
                                                                         : static_cast<int32_t>(size));
    return 0;
}

bool performance_name(const char *name)
{
    // Names such as kamp, gkamp and #k3 count as control rate; a null name or one like ival counts
    // as init time.
    return name && (name[0] == 'k' || ((name[0] == 'g' || name[0] == '#') && name[1] == 'k'));
}

// Sorts the arguments by kind, then places each one in the frame of its pass. Both passes number
// their offsets separately, since they push separate frames.
int build_arg_layout(QUAREL *q, void *data, ArgLayout &l, bool outputs)
{
    const int n = outputs ? quarelGetOutputArgCnt(data) : quarelGetInputArgCnt(data);
    if (n > kMaxStackArgs || n < 0)
        return stack_error(q, data, Str("too many arguments"));
    const int amask = outputs ? quarelGetOutputArgAMask(data) : quarelGetInputArgAMask(data);
    const int smask = outputs ? quarelGetOutputArgSMask(data) : quarelGetInputArgSMask(data);
    uint32_t kinds[kMaxStackArgs];
    int inits = 0, perfs = 0;
    l.perfMask = 0;
    for (int k = 0; k < n; k++) {
        if ((amask >> k) & 1)
            kinds[k] = kAudio;
        else if ((smask >> k) & 1)
            kinds[k] = kString;
        else if (performance_name(outputs ? quarelGetOutputArgName(data, k)
                                          : quarelGetInputArgName(data, k)))
            kinds[k] = kControlNumber;
        else
            kinds[k] = kInitNumber;
        if (kinds[k] == kAudio || kinds[k] == kControlNumber) {
            l.perfMask |= 1 << k;
            perfs++;
        } else {
            inits++;
        }
    }
    // Values start after the link and the slot words plus their ending 0. With 8-byte pointers,
    // one init value starts at round8(8 + 8) = 16 and two performance values start at round8(8 +
    // 12) = 24.
    int32_t initAt = round8(kLinkBytes + (inits + 1) * 4);
    int32_t perfAt = round8(kLinkBytes + (perfs + 1) * 4);
    const int32_t strBytes = q->strVarMaxLen;
    for (int k = 0; k < n; k++) {
        switch (kinds[k]) {
        case kAudio:
            l.slots[k] = slot(perfAt, kAudio);
            perfAt += q->ksmps * static_cast<int32_t>(sizeof(MYFLT));
            break;
        case kControlNumber:
            l.slots[k] = slot(perfAt, kControlNumber);
            perfAt += sizeof(MYFLT);
            break;
        case kString:
            l.slots[k] = slot(initAt, kString);
            // A string reserves the full strVarMaxLen whatever its present length, so offsets
            // depend on types alone and a matching push and pop agree.
            initAt = round8(initAt + strBytes);
            break;
        default:
            l.slots[k] = slot(initAt, kInitNumber);
            initAt += sizeof(MYFLT);
        }
    }
    // The ending 0 stops the loops in push_frame and pop_frame; the array has room for it even
    // with 31 arguments.
    l.slots[n] = 0;
    l.initFrameSize = inits ? round8(initAt) : 0;
    l.perfFrameSize = perfs ? round8(perfAt) : 0;
    return 0;
}

bool of_pass(const ArgLayout &l, int k, bool perf)
{
    return (((l.perfMask >> k) & 1) != 0) == perf;
}

// Reserves size bytes on top of the stack and links them to the frame below. Returns null only
// when stack_error comes back instead of jumping.
unsigned char *new_frame(QUAREL *q, void *data, ArgStack *s, int32_t size)
{
    // Compares with the room left rather than adding to used, which keeps the sum from
    // overflowing.
    if (size > s->capacity - s->used) {
        stack_error(q, data, Str("stack overflow"));
        return nullptr;
    }
    unsigned char *f = s->data + s->used;
    s->used += size;
    // The old top must be saved in the new frame before top is overwritten, or the frames below
    // would be lost.
    std::memcpy(f, &s->top, sizeof s->top);
    s->top = f;
    return f;
}

int push_frame(QUAREL *q, StackState *p, bool perf)
{
    const ArgLayout &l = p->layout;
    const int32_t size = perf ? l.perfFrameSize : l.initFrameSize;
    if (size == 0)
        return 0;
    ArgStack *s = p->stack;
    // Kept so that a failed push can put the stack back as it was.
    const int32_t before = s->used;
    unsigned char *f = new_frame(q, p, s, size);
    if (!f)
        return 1;
    // Padding reads as zeros to a pop that copies a whole frame tail.
    std::memset(f + kLinkBytes, 0, static_cast<size_t>(size - kLinkBytes));
    auto *slots = reinterpret_cast<uint32_t *>(f + kLinkBytes);
    int m = 0;
    for (int k = 0; l.slots[k]; k++) {
        if (!of_pass(l, k, perf))
            continue;
        const uint32_t w = l.slots[k];
        // Slot words are packed without gaps: if only arguments 0 and 2 belong to this pass, their
        // words land in entries 0 and 1.
        slots[m++] = w;
        unsigned char *at = f + offset_of(w);
        switch (kind_of(w)) {
        case kAudio:
            std::memcpy(at, p->args[k], static_cast<size_t>(q->ksmps) * sizeof(MYFLT));
            break;
        case kString: {
            const char *str = reinterpret_cast<const char *>(p->args[k]);
            const size_t len = strnlen(str, static_cast<size_t>(q->strVarMaxLen));
            // No terminator was found within the limit. The frame is unlinked first, because
            // stack_error may jump away and the shared stack must not keep a half-filled frame.
            if (static_cast<int64_t>(len) >= q->strVarMaxLen) {
                std::memcpy(&s->top, f, sizeof s->top);
                s->used = before;
                return stack_error(q, p, Str("string argument is too long"));
            }
            std::memcpy(at, str, len + 1);
            break;
        }
        default:
            std::memcpy(at, p->args[k], sizeof(MYFLT));
        }
    }
    slots[m] = 0;
    return 0;
}

// Walks the newest frame's slot words beside this instance's layout, copying values out, and
// releases the frame only after the whole walk succeeds.
int pop_frame(QUAREL *q, StackState *p, bool perf)
{
    const ArgLayout &l = p->layout;
    if ((perf ? l.perfFrameSize : l.initFrameSize) == 0)
        return 0;
    ArgStack *s = p->stack;
    unsigned char *f = s->top;
    if (!f)
        return stack_error(q, p, Str("cannot pop from empty stack"));
    const unsigned char *end = s->data + s->used;  // the newest frame is the last
    const auto *slots = reinterpret_cast<const uint32_t *>(f + kLinkBytes);
    int k = 0;
    for (int m = 0; slots[m]; m++) {
        // Skips arguments of the other pass. The walk may stop on the ending 0, which then fails
        // the comparison below, so a frame with more values than expected is an error.
        while (l.slots[k] && !of_pass(l, k, perf))
            k++;
        const uint32_t w = slots[m];
        // The whole word is compared, offset included, so a difference in an earlier argument that
        // shifts the offsets is caught as well.
        if (w != l.slots[k])
            return stack_error(q, p, Str("argument number or type mismatch"));
        const unsigned char *at = f + offset_of(w);
        switch (kind_of(w)) {
        case kAudio: {
            // A vector pushed under a smaller ksmps holds fewer samples.
            const size_t want = static_cast<size_t>(q->ksmps) * sizeof(MYFLT);
            // Bytes from the vector's start to the end of the used area, which bounds the read;
            // samples beyond it are set to zero.
            const size_t held = at < end ? static_cast<size_t>(end - at) : 0;
            const size_t n = want < held ? want : held;
            std::memcpy(p->args[k], at, n);
            std::memset(reinterpret_cast<unsigned char *>(p->args[k]) + n, 0, want - n);
            break;
        }
        case kString:
            std::memcpy(p->args[k], at, strnlen(reinterpret_cast<const char *>(at),
                                                static_cast<size_t>(q->strVarMaxLen) - 1) + 1);
            break;
        default:
            std::memcpy(p->args[k], at, sizeof(MYFLT));
        }
        k++;
    }
    std::memcpy(&s->top, f, sizeof s->top);
    // The released frame was the last one, so its own start becomes the new fill level.
    s->used = static_cast<int32_t>(f - s->data);
    return 0;
}

// Stands in the opcode table as the performance routine until init replaces it, so an instance
// that was never initialised reports an error instead of using unset fields.
int not_initialised(QUAREL *q, void *data)
{
    return perf_error(q, Str("%s: not initialised"), quarelGetOpcodeName(data));
}

int push_perf(QUAREL *q, void *data)
{
    return push_frame(q, static_cast<StackState *>(data), true);
}

int pop_perf(QUAREL *q, void *data)
{
    return pop_frame(q, static_cast<StackState *>(data), true);
}

// One-time set-up shared by push and pop; Outputs chooses which argument list is described. ready
// is set last, so a failed layout is tried again at the next init.
template <bool Outputs>
int first_init(QUAREL *q, StackState *p, SUBR perf)
{
    if (p->ready)
        return 0;
    p->stack = get_arg_stack(q);
    if (int err = build_arg_layout(q, p, p->layout, Outputs))
        return err;
    p->h.opadr = perf;
    p->ready = 1;
    return 0;
}

int push_init(QUAREL *q, void *data)
{
    auto *p = static_cast<StackState *>(data);
    if (int err = first_init<false>(q, p, push_perf))
        return err;
    return push_frame(q, p, false);
}

int pop_init(QUAREL *q, void *data)
{
    auto *p = static_cast<StackState *>(data);
    if (int err = first_init<true>(q, p, pop_perf))
        return err;
    return pop_frame(q, p, false);
}

// Stream frames carry only the stream's address; the stream stays with
// its producer.
constexpr int32_t kStreamAt = round8(kLinkBytes + 2 * 4);
constexpr int32_t kStreamFrame = round8(kStreamAt + static_cast<int32_t>(sizeof(void *)));

// Fixed layout for one stream argument. With 8-byte pointers the address lies at offset 16 and the
// frame takes 24 bytes.
void stream_layout(StackState *p)
{
    p->layout.perfMask = 1;
    p->layout.initFrameSize = p->layout.perfFrameSize = kStreamFrame;
    p->layout.slots[0] = slot(kStreamAt, kStream);
    p->layout.slots[1] = 0;
}

// Runs at init as well as in performance, so each pass pushes a frame of its own for pop_f to
// match.
int push_f_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<StackState *>(data);
    unsigned char *f = new_frame(q, p, p->stack, kStreamFrame);
    if (!f)
        return 1;
    auto *slots = reinterpret_cast<uint32_t *>(f + kLinkBytes);
    slots[0] = slot(kStreamAt, kStream);
    slots[1] = 0;
    void *stream = p->args[0];
    std::memcpy(f + kStreamAt, &stream, sizeof stream);
    return 0;
}

int push_f_init(QUAREL *q, void *data)
{
    auto *p = static_cast<StackState *>(data);
    if (!p->ready) {
        p->stack = get_arg_stack(q);
        stream_layout(p);
        p->h.opadr = push_f_perf;
        p->ready = 1;
    }
    return push_f_perf(q, data);
}

// The popped stream into the output: its description, frame memory of
// (N + 2) floats, and the frame when it is a newer one.
int copy_fsig(QUAREL *q, FsigStream *dst, const FsigStream *src)
{
    // A stream without frame memory has nothing to copy from, and this is checked before any field
    // of the output changes.
    if (!src || !src->frame.auxp) {
        quarelDie(q, "%s", Str("fsig = : source signal is not initialised"));
        return 1;
    }
    if (dst == src)
        return 0;
    // Bounds the size before it enters the byte count, since a negative value would turn into a
    // huge unsigned one.
    if (src->fftSize < 0 || src->fftSize > (1 << 24)) {
        quarelDie(q, "%s", Str("fsig = : source signal is not initialised"));
        return 1;
    }
    dst->fftSize = src->fftSize;
    dst->overlap = src->overlap;
    dst->windowSize = src->windowSize;
    dst->windowType = src->windowType;
    dst->format = src->format;
    const size_t bytes = (static_cast<size_t>(src->fftSize) + 2) * sizeof(MYFLT);
    // Memory is requested only when the frame size changes, so steady performance copies without
    // allocating.
    if (!dst->frame.auxp || dst->frame.size != bytes)
        q->quarelAuxAlloc(q, bytes, &dst->frame);
    // The same frame count means this frame was already taken over, so the copy is skipped until
    // the producer advances.
    if (dst->frameCount != src->frameCount) {
        // the source's chunk may be shorter than its header says
        std::memcpy(dst->frame.auxp, src->frame.auxp, std::min<size_t>(bytes, src->frame.size));
        dst->frameCount = src->frameCount;
    }
    return 0;
}

int pop_f_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<StackState *>(data);
    ArgStack *s = p->stack;
    unsigned char *f = s->top;
    if (!f)
        return stack_error(q, p, Str("cannot pop from empty stack"));
    const auto *slots = reinterpret_cast<const uint32_t *>(f + kLinkBytes);
    // Only a frame holding exactly one stream is accepted; frames made by push fail here and stay
    // on the stack.
    if (slots[0] != slot(kStreamAt, kStream) || slots[1] != 0)
        return stack_error(q, p, Str("argument number or type mismatch"));
    void *stream;
    std::memcpy(&stream, f + kStreamAt, sizeof stream);
    // The frame is released before the copy, so a failure in copy_fsig still leaves the stack
    // balanced.
    std::memcpy(&s->top, f, sizeof s->top);
    s->used = static_cast<int32_t>(f - s->data);
    return copy_fsig(q, reinterpret_cast<FsigStream *>(p->args[0]),
                     static_cast<const FsigStream *>(stream));
}

int pop_f_init(QUAREL *q, void *data)
{
    auto *p = static_cast<StackState *>(data);
    if (!p->ready) {
        p->stack = get_arg_stack(q);
        stream_layout(p);
        p->h.opadr = pop_f_perf;
        p->ready = 1;
    }
    return pop_f_perf(q, data);
}

constexpr int kMonitorOutputs = 24;

struct Monitor {
    OpcodeInstanceHeader h;
    MYFLT *out[kMonitorOutputs];
};

// Splits the interleaved output buffer into one vector per channel: with 2 channels, sample 3 of
// channel 1 is read from spout[7].
int monitor_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Monitor *>(data);
    const int n = q->ksmps, channels = q->nchnls;
    if (q->spoutactive) {
        const MYFLT *spout = q->spout;
        for (int c = 0; c < channels; c++) {
            MYFLT *out = p->out[c];
            for (int i = 0; i < n; i++)
                out[i] = spout[i * channels + c];
        }
    } else {
        // With no active output the buffer is not read, and the outputs are silenced instead.
        for (int c = 0; c < channels; c++)
            std::memset(p->out[c], 0, static_cast<size_t>(n) * sizeof(MYFLT));
    }
    return 0;
}

int monitor_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Monitor *>(data);
    // monitor_perf writes through one output pointer per channel, so the counts must be equal
    // before it is installed.
    if (quarelGetOutputArgCnt(data) != q->nchnls)
        return init_error(q, "%s", Str("number of arguments != nchnls"));
    p->h.opadr = monitor_perf;
    return 0;
}

}  // namespace

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kInitControl;
using quarel::kInitOnly;
using quarel::kStackUse;

// Each row gives name, block size, flags, output and input types, then the init, control and audio
// routines. The block size must match the struct its routines cast to.
const OpcodeEntry stackops_rows[] = {
    row("stack", sizeof(StackSize), kStackUse | kInitOnly, "", "i", stack_init, nullptr, nullptr),
    row("push", sizeof(StackState), kStackUse | kInitControl, "", "N", push_init, not_initialised,
        nullptr),
    row("pop", sizeof(StackState), kStackUse | kInitControl, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", "",
        pop_init, not_initialised, nullptr),
    row("push_f", sizeof(StackState), kStackUse | kInitControl, "", "f", push_f_init,
        not_initialised, nullptr),
    row("pop_f", sizeof(StackState), kStackUse | kInitControl, "f", "", pop_f_init,
        not_initialised, nullptr),
    row("monitor", sizeof(Monitor), kInitControl, "mmmmmmmmmmmmmmmmmmmmmmmm", "", monitor_init,
        not_initialised, nullptr),
};

}  // namespace

extern "C" long stackops_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(stackops_rows, rows);
}
