// Values exchanged with the host through its value callbacks, and keys read
// from the host or standard input.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "engine/core/engine.h"
#include "engine/compiler/statement.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Room for a channel number printed with "%d" or "$%d".
constexpr size_t kNumberText = 64;

// The init routine writes the channel name into text, and the perform routine hands that copy to
// the host without looking at name again.
struct InvalueState {  // invalue.k, invalue.S
    OpcodeInstanceHeader h;
    MYFLT *value;  // a number, or the string buffer of an S output
    MYFLT *name;
    AuxChunk text;
};

// As with invalue, text holds the channel name made at init; for a string value it also has room
// for the value, which koutval appends each period.
struct OutvalueState {
    OpcodeInstanceHeader h;
    MYFLT *name;
    MYFLT *value;  // a number, or a string
    AuxChunk text;
};

// A pending of -1 means nothing waits, another negative value is the complement of a key whose
// release is due, and a positive one is a key press held back by a release.
struct SensekeyState {
    OpcodeInstanceHeader h;
    MYFLT *key;
    MYFLT *keyDown;  // optional
    int pending;     // key-up waiting for the next period; 0 before the first
};

// Bit n of the statement's mask stands for input n, counted from 0, so the value of outvalue is
// bit 1. Without a statement the input counts as a number.
bool string_input(const OpcodeInstanceHeader &h, int n)
{
    return h.statement && ((h.statement->text.inputStringMask >> n) & 1) != 0;
}

int output_count(const OpcodeInstanceHeader &h)
{
    return h.statement && h.statement->text.outputIndexes ? h.statement->text.outputIndexes->count
                                                          : 0;
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
int rounded(MYFLT v) { return quarel::trunc_to_int(std::round(static_cast<double>(v))); }

// Keeps a block that is already large enough, so a reinit with a shorter name allocates nothing.
// The callers then write their text from the start of the block.
char *take_text(QUAREL *q, AuxChunk *chunk, size_t size)
{
    if (chunk->auxp == nullptr || chunk->size < size)
        quarelAuxAlloc(q, size, chunk);
    return static_cast<char *>(chunk->auxp);
}

}  // namespace

extern "C" {

// With a callback, nothing is written here first, so the output keeps its earlier value if the
// host leaves it alone. Without one it becomes 0.
int kinval(QUAREL *q, void *data)
{
    auto *p = static_cast<InvalueState *>(data);
    if (q->inputValueCallback) {
        const char *name = static_cast<const char *>(p->text.auxp);
        MYFLT *out = p->value;
        quarel::foreignCall(q, [&] { return q->inputValueCallback(q, name, out); });
    } else {
        *p->value = 0;
    }
    return 0;
}

int kinvalS(QUAREL *q, void *data)
{
    auto *p = static_cast<InvalueState *>(data);
    char *out = reinterpret_cast<char *>(p->value);
    // Emptied first so that a host which writes nothing leaves an empty string and not the last
    // period's text.
    out[0] = '\0';
    if (q->inputValueCallback) {
        const char *name = static_cast<const char *>(p->text.auxp);
        quarel::foreignCall(q, [&] {
            return q->inputValueCallback(q, name, reinterpret_cast<MYFLT *>(out));
        });
    }
    return 0;
}

int invalset(QUAREL *q, void *data)
{
    auto *p = static_cast<InvalueState *>(data);
    if (string_input(p->h, 0)) {
        const char *s = reinterpret_cast<const char *>(p->name);
        // The "$" prefix marks string channels, which invalset_S adds itself; a numeric name
        // starting with it would look like a string request.
        if (s[0] == '$')
            return quarel::init_error(q, "k-rate invalue ChannelName cannot start with $");
        size_t n = std::strlen(s) + 1;
        std::memcpy(take_text(q, &p->text, n), s, n);
    } else {
        std::snprintf(take_text(q, &p->text, kNumberText), kNumberText, "%d", rounded(*p->name));
    }
    // Asks the host during init too, so the output has a value before the first control period.
    return kinval(q, data);
}

int invalset_S(QUAREL *q, void *data)
{
    auto *p = static_cast<InvalueState *>(data);
    if (string_input(p->h, 0)) {
        const char *s = reinterpret_cast<const char *>(p->name);
        // Two extra bytes for the "$" and the terminator: "vol" takes 5 bytes as "$vol".
        size_t n = std::strlen(s) + 2;
        std::snprintf(take_text(q, &p->text, n), n, "$%s", s);
    } else {
        std::snprintf(take_text(q, &p->text, kNumberText), kNumberText, "$%d",
                      rounded(*p->name));
    }
    return kinvalS(q, data);
}

int koutval(QUAREL *q, void *data)
{
    auto *p = static_cast<OutvalueState *>(data);
    if (!q->outputValueCallback)
        return 0;
    char *text = static_cast<char *>(p->text.auxp);
    if (string_input(p->h, 1)) {
        // The host splits "<name><string>" at n.
        size_t n = std::strlen(text);
        // Room counts the terminator, and snprintf cuts a value that is too long. With the name
        // "$vol$" n is 5, and the value "hi" makes "$vol$hi".
        size_t room = p->text.size > n ? p->text.size - n : 0;
        if (room > 0)
            std::snprintf(text + n, room, "%s", reinterpret_cast<const char *>(p->value));
        MYFLT split = static_cast<MYFLT>(n);
        quarel::foreignCall(q, [&] { return q->outputValueCallback(q, text, split); });
        // Cuts the text back to the bare name; otherwise strlen would count this value as part of
        // the name in the next period.
        text[n] = '\0';
    } else {
        MYFLT v = *p->value;
        quarel::foreignCall(q, [&] { return q->outputValueCallback(q, text, v); });
    }
    return 0;
}

int outvalset(QUAREL *q, void *data)
{
    auto *p = static_cast<OutvalueState *>(data);
    bool stringValue = string_input(p->h, 1);
    // A length of zero or less becomes 0, since a negative one would turn into a huge size_t.
    size_t maxString = q->strVarMaxLen > 0 ? static_cast<size_t>(q->strVarMaxLen) : 0;
    if (string_input(p->h, 0)) {
        const char *s = reinterpret_cast<const char *>(p->name);
        size_t len = std::strlen(s);
        if (stringValue) {
            size_t n = maxString + len + 2;
            std::snprintf(take_text(q, &p->text, n), n, "$%s$", s);
        } else {
            std::memcpy(take_text(q, &p->text, len + 1), s, len + 1);
        }
    } else {
        // A string value is appended to the number, so it needs room too.
        size_t n = kNumberText + (stringValue ? maxString : 0);
        // Channel 3 becomes "$3" for a string value and "3" for a number. The numbered form has no
        // closing "$", so the split passed by koutval marks where the value starts.
        std::snprintf(take_text(q, &p->text, n), n, stringValue ? "$%d" : "%d",
                      rounded(*p->name));
    }
    return koutval(q, data);
}

int sensekey_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<SensekeyState *>(data);
    bool keyDown = output_count(p->h) > 1 && p->keyDown != nullptr;
    int key = 0;
    // Starts positive so that, with no dispatcher, the key comes from lastKey or standard input.
    int r = 1;
    if (q->hostCallbackDispatcher) {
        auto dispatch = q->hostCallbackDispatcher;
        r = quarel::foreignCall(q, [&] { return dispatch(q, &key, keyDown ? 1u : 2u); });
    }
    if (r > 0) {
        // There is no init routine, so the first period with a positive result turns the initial 0
        // into -1, the idle value.
        if (p->pending == 0)
            p->pending = -1;
        // A negative lastKey selects standard input, where getchar may block; end of input counts
        // as no key. A positive one is a key left by the host, taken once and then cleared.
        if (q->lastKey < 0) {
            int c = std::getchar();
            key = c == EOF ? 0 : static_cast<unsigned char>(c);
        } else if (q->lastKey > 0) {
            key = q->lastKey;
            q->lastKey = 0;
        }
        // The waiting event goes out now. If it was a release, the key just read waits in its
        // place; if it was a press, its own release is queued next.
        if (p->pending != -1) {
            int t = key;
            key = p->pending;
            p->pending = key >= 0 ? ~key : t;
            if (p->pending == 0)
                p->pending = -1;
        } else if (keyDown) {
            p->pending = ~key;
        }
        // A release of key 65 waits as -66 and becomes 65601, which is 0x10041: the low 16 bits
        // still give 65, while the excess over 0xFFFF marks it as a release for the keyDown test
        // below.
        if (key < 0)
            key = 0xFFFF - key;
    } else if (r < 0) {
        key = 0;
    }
    int out = key & 0xFFFF;
    *p->key = out != 0 ? static_cast<MYFLT>(out) : MYFLT(-1);
    if (keyDown)
        *p->keyDown = key > 0 && key <= 0xFFFF ? MYFLT(1) : MYFLT(0);
    return 0;
}

using namespace quarel::row_flags;

// The init routines of invalue and outvalue must run before their perform routines, which read the
// name from text. Both sense names share one routine and state layout.
const OpcodeEntry host_value_rows[] = {
    // The compiler picks the variant by the output type.
    quarel::opcode_row("invalue", kByOutput, kChannelRead, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
    // Both passes: the init routine makes the name the host is asked for.
    quarel::opcode_row("invalue.k", sizeof(InvalueState), kInitControl | kChannelRead, "k", "T",
                       invalset, kinval, nullptr),
    quarel::opcode_row("invalue.S", sizeof(InvalueState), kInitControl | kChannelRead, "S", "T",
                       invalset_S, kinvalS, nullptr),
    quarel::opcode_row("outvalue", sizeof(OutvalueState), kChannelWrite | kInitControl, "", "TU",
                       outvalset, koutval, nullptr),
    quarel::opcode_row("sense", sizeof(SensekeyState), 0, "kz", "", nullptr, sensekey_perf,
                       nullptr),
    quarel::opcode_row("sensekey", sizeof(SensekeyState), 0, "kz", "", nullptr, sensekey_perf,
                       nullptr),
    quarel::kEndOfRows,
};

}  // extern "C"
