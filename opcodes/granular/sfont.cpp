// SoundFont module: bank loading, preset handles, the eight sample players
// and the crossfading loop player, with the module's opcode table.
#include "opcodes/granular/sfont_bank.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/names.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace sfont;
using quarel::init_error;

namespace {

// Float arguments as integers, truncated toward zero and saturated.
int to_int(double v)
{
    // NaN is the one value unequal to itself; it becomes 0 here because casting it to int would be
    // undefined.
    if (!(v == v))
        return 0;
    v = std::trunc(v);
    // The bounds are tested on the double, before the cast, since casting an out-of-range value is
    // undefined too. The result stays within plus or minus 2147483647, so a caller can negate it
    // without overflow.
    if (v > 2147483647.0)
        return 2147483647;
    if (v < -2147483647.0)
        return -2147483647;
    return static_cast<int>(v);
}

// ---------------------------------------------------------------- banks

struct SfLoad {
    // The pointers after the header stand in the order of the opcode's type strings in sfont_rows,
    // outputs first. A change to one needs the same change to the other.
    OpcodeInstanceHeader h;
    MYFLT *ihandle, *fname;
};
struct SfHandleArg {
    OpcodeInstanceHeader h;
    MYFLT *ihandle;
};
struct SfPassign {
    OpcodeInstanceHeader h;
    MYFLT *startNum, *ihandle, *imsgs;
};
struct SfPresetOp {
    OpcodeInstanceHeader h;
    MYFLT *ipresethandle, *iprog, *ibank, *isfhandle, *ipreindex;
};

// Orders by bank, then program: bank 0 program 127 gives 127 and comes before bank 1 program 5,
// which gives 133. The sort is stable, so duplicates keep their loaded order. It moves the
// presets, so it has to run before a preset handle points at one.
void sort_presets(SfontBank &b)
{
    std::stable_sort(b.presets.begin(), b.presets.end(), [](const SfPreset &x, const SfPreset &y) {
        return x.bank * 128 + x.prog < y.bank * 128 + y.prog;
    });
}

// Reads a bank under the resolved name, sorts its presets and returns its index in the global list
// as the handle. If reading fails, the unique_ptr frees the half-built bank and neither the list
// nor the count changes.
int SfLoad_init(QUAREL *q, void *data)
{
    auto *p = static_cast<SfLoad *>(data);
    SfontGlobals *g = globals(q);
    if (!g || !g->banks)
        return init_error(q, "%s", Str("sfload: could not open globals\n"));
    char *name = strarg2name(q, nullptr, p->fname, "sfont.", quarelGetInputArgSMask(data) & 1);
    if (!name)
        return init_error(q, "%s", Str("sfload: could not open globals\n"));
    // The bank is built apart and kept only once it is whole.
    auto bank = std::make_unique<SfontBank>();
    g->current = bank.get();
    // Frees the name and clears g->current on each way out from here. It is declared after the
    // bank and so destroyed first, which means g->current is reset before a failed bank is freed.
    struct NameGuard {
        QUAREL *q;
        char *name;
        SfontGlobals *g;
        ~NameGuard()
        {
            mfree(q, name);
            g->current = nullptr;
        }
    } guard{q, name, g};
    if (!read_bank(q, name, *bank))
        return 1;
    sort_presets(*bank);
    *p->ihandle = static_cast<MYFLT>(g->count);
    // Only the owning pointer moves into the list. The bank stays at its address when the vector
    // grows, so preset handles into earlier banks remain valid.
    g->banks->push_back(std::move(bank));
    g->count++;
    // Capacity starts at 10 and is raised ahead of need: storing the tenth bank makes it 15.
    if (g->count >= g->capacity) {
        g->capacity += 5;
        g->banks->reserve(static_cast<size_t>(g->capacity));
        quarelWarning(q, "%s", Str("Extending soundfonts"));
    }
    return 0;
}

// Turns a handle argument into a bank, truncating first, so 2.9 means bank 2. On a bad handle it
// reports the error and returns null, and the caller must then stop at once.
SfontBank *bank_arg(QUAREL *q, MYFLT *arg, const char *opname)
{
    SfontBank *b = bank_at(globals(q), to_int(*arg));
    if (!b)
        quarelDie(q, Str("%s: invalid SoundFont handle %d"), opname, to_int(*arg));
    return b;  // null when the error returned
}

// Preset name for listing: printable characters kept, others in caret
// form; at most 23 characters and the zero.
void printable_name(char out[24], const char *name)
{
    int j = 0;
    // The size test comes before the read because a name may fill its whole field with no zero.
    // Stopping at j < 22 leaves room for a two-character caret form: from j = 21 it fills places
    // 21 and 22, and the zero goes to 23.
    for (size_t i = 0; i < kNameSize && name[i] != 0 && j < 22; i++) {
        signed char c = static_cast<signed char>(name[i]);
        if (c < 32) {
            out[j++] = '^';
            // Adding 64 gives the caret letter: a tab, byte 9, is listed as ^I.
            out[j++] = static_cast<char>(c + 64);
        } else if (c < 127) {
            out[j++] = c;
        } else {
            out[j++] = '?';
        }
    }
    out[j] = 0;
}

// The number printed is the preset's index in sorted order, which is also the offset sfpassign
// adds to its starting handle.
int Sfplist(QUAREL *q, void *data)
{
    auto *p = static_cast<SfHandleArg *>(data);
    SfontBank *b = bank_arg(q, p->ihandle, "sfplist");
    if (!b)
        return 1;
    quarelMessage(q, Str("\nPreset list of \"%s\"\n"), b->name);
    int j = 0;
    for (const SfPreset &pr : b->presets) {
        char name[24];
        printable_name(name, pr.name);
        quarelMessage(q, Str("%3d) %-20s\tprog:%-3d bank:%d\n"), j++, name, pr.prog, pr.bank);
    }
    quarelMessage(q, "\n");
    return 0;
}

// The number printed is the index that the sfinstr family takes as its instrument argument.
int Sfilist(QUAREL *q, void *data)
{
    auto *p = static_cast<SfHandleArg *>(data);
    SfontBank *b = bank_arg(q, p->ihandle, "sfilist");
    if (!b)
        return 1;
    quarelMessage(q, Str("\nInstrument list of \"%s\"\n"), b->name);
    int j = 0;
    for (const SfInstrument &in : b->instruments)
        quarelMessage(q, "%3d) %-20s\n", j++, in.name);
    quarelMessage(q, "\n");
    return 0;
}

// Points consecutive handles at the bank's presets in sorted order, so preset j goes to handle h +
// j. The whole range is checked before the first write, so a refused call changes no handle.
int SfAssignAllPresets(QUAREL *q, void *data)
{
    auto *p = static_cast<SfPassign *>(data);
    SfontGlobals *g = globals(q);
    SfontBank *b = bank_arg(q, p->ihandle, "sfpassign");
    if (!b)
        return 1;
    int h = to_int(*p->startNum);
    int n = static_cast<int>(b->presets.size());
    // With h already in range, the subtraction cannot overflow. If h is two below the maximum
    // count, two presets fit and three are refused.
    if (h < 0 || h > kMaxPresetHandles - 1 || n > kMaxPresetHandles - h) {
        quarelDie(q, Str("sfpassign: preset handle too big (%d), max: %d"),
                  h < 0 ? h : h + n - 1, kMaxPresetHandles - 1);
        return 1;
    }
    bool talk = to_int(*p->imsgs) == 0;
    if (talk)
        quarelMessage(q, Str("\nAssigning all Presets of \"%s\" starting from %d (preset handle number)\n"),
                      b->name, h);
    for (int j = 0; j < n; j++) {
        SfPreset &pr = b->presets[static_cast<size_t>(j)];
        if (talk)
            quarelMessage(q, Str("%3d<--%-20s\t(prog:%-3d bank:%d)\n"), j, pr.name, pr.prog, pr.bank);
        // The handle borrows a pointer into the bank's preset vector, so that vector must not be
        // resized or sorted afterwards.
        g->presets[h + j] = &pr;
        // The sample address is more than the base for reading: player_init and sflooper_init
        // compare it with each bank's data to find which bank owns the preset.
        g->sampleBase[h + j] = b->samples.data();
    }
    if (talk)
        quarelMessage(q, Str("\nAll presets have been assigned to preset handles from %d to %d \n\n"), h,
                      h + n - 1);
    return 0;
}

// Stores the preset with the given program and bank numbers under the handle ipreindex, which is
// also the value returned. The handle's range is checked first because it indexes both global
// arrays.
int SfPreset_init(QUAREL *q, void *data)
{
    auto *p = static_cast<SfPresetOp *>(data);
    SfontGlobals *g = globals(q);
    int n = to_int(*p->ipreindex);
    if (n > kMaxPresetHandles - 1 || n < 0) {
        quarelDie(q, Str("sfpreset: preset handle too big (%d), max: %d"), n, kMaxPresetHandles - 1);
        return 1;
    }
    SfontBank *b = bank_arg(q, p->isfhandle, "sfpreset");
    if (!b)
        return 1;
    uint16_t prog = static_cast<uint16_t>(to_int(*p->iprog));
    uint16_t bankNum = static_cast<uint16_t>(to_int(*p->ibank));
    // The first match wins, so among duplicates the one loaded first is taken.
    for (SfPreset &pr : b->presets)
        if (pr.prog == prog && pr.bank == bankNum) {
            g->presets[n] = &pr;
            g->sampleBase[n] = b->samples.data();
            break;
        }
    *p->ipresethandle = static_cast<MYFLT>(n);
    if (!g->presets[n])
        quarelDie(q,
                  Str("sfpreset: cannot find any preset having prog number %d and bank number %d in "
                      "SoundFont file \"%s\""),
                  to_int(*p->iprog), to_int(*p->ibank), b->name);
    return g->presets[n] ? 0 : 1;
}

// -------------------------------------------------------------- players

// One sounding split of a note.
struct Voice {
    const int16_t *s;  // first sample of the split
    // This reaches to the end of the bank's data, not to the end of this sample.
    uint32_t limit;    // samples readable from s (the pad follows)
    // True for sample modes 1 and 3 with a loop of nonzero length. The two modes are treated
    // alike, as there is no release stage here.
    bool loops;
    // Positions counted from s and clamped to 0 ... limit. A looping voice does not stop at end.
    uint32_t end, loopStart, loopEnd;
    // Control periods played so far; envelope_step compares it with attackLen and decayLen.
    uint32_t counter;
    // si is the phase step per output sample before the frequency input multiplies it; phs is the
    // read position, in samples from s.
    double si, phs;
    // Set once the phase first reaches loopStart and then kept, so the part before the loop plays
    // once.
    bool inLoop;
    float left, right;
    // The lengths are in control periods. decayStep is added in envelope mode 1 but is a factor in
    // mode 2.
    float attackLen, decayLen, sustain, attackStep, decayStep, env;
};

struct SfPlayer {
    OpcodeInstanceHeader h;
    // The largest rows use 11 places, two outputs and nine inputs. Layout gives their meaning.
    MYFLT *arg[14];  // outputs, then inputs
    int count;
    int envMode;
    // Used as a multiplier on the sample index: with 0 the loop keeps rereading element 0, so one
    // loop serves both input rates.
    int ampStep, freqStep;  // 1 for an audio-rate input, else 0
    Voice v[kMaxSplits];
};

// Argument positions of the player kinds.
struct Layout {
    // The inputs follow the outputs, so positions shift with outs. Stereo preset players have
    // velocity at 2, the handle at 6 and the flag at 7; stereo instrument players have the bank at
    // 7 and the flag at 8.
    int outs;
    bool instrument;
    MYFLT *vel(SfPlayer *p) const { return p->arg[outs]; }
    MYFLT *key(SfPlayer *p) const { return p->arg[outs + 1]; }
    MYFLT *amp(SfPlayer *p) const { return p->arg[outs + 2]; }
    MYFLT *freq(SfPlayer *p) const { return p->arg[outs + 3]; }
    MYFLT *handle(SfPlayer *p) const { return p->arg[outs + 4]; }  // preset, or instrument
    // Valid for instrument players only; in a preset player this place holds the flag.
    MYFLT *bank(SfPlayer *p) const { return p->arg[outs + 5]; }
    int tail() const { return outs + (instrument ? 6 : 5); }
    MYFLT *flag(SfPlayer *p) const { return p->arg[tail()]; }
    MYFLT *offset(SfPlayer *p) const { return p->arg[tail() + 1]; }
    MYFLT *env(SfPlayer *p) const { return p->arg[tail() + 2]; }
};

// Stands in for a layer whose split list is null, so the loops over splits need no special case.
const std::vector<SfSplit> kNoSplits;

// Both ends of each range are inclusive, so a split with equal minimum and maximum key answers to
// that one key.
inline bool answers(int key, int vel, uint8_t minKey, uint8_t maxKey, uint8_t minVel, uint8_t maxVel)
{
    return key >= minKey && key <= maxKey && vel >= minVel && vel <= maxVel;
}

// Sample position of header value `base` plus `offset`, within the data.
uint32_t clamp_pos(int64_t v, uint32_t limit)
{
    // Callers do their arithmetic in 64 bits, so a negative offset gives a true negative here and
    // becomes 0 instead of wrapping to a huge unsigned position.
    return v < 0 ? 0u : v > limit ? limit : static_cast<uint32_t>(v);
}

// For presets these are sums of the layer's and the split's values; for instruments they are the
// split's alone.
struct SplitContext {
    double tune;   // semitones
    int atten;     // centibels
    int pan;       // tenths of a percent
};

// Prepares one voice: phase step, gains, bounds relative to the split's first sample, and
// envelope. The base must be the data of bank b, because the limit is computed from that bank's
// sample count.
void set_voice(QUAREL *q, SfontGlobals *g, Voice &v, const SfontBank *b, const int16_t *base,
               const SfSplit &sp, const SplitContext &c, int key, bool freqMode, float offset,
               int envMode, bool linearPan, bool mono)
{
    const SampleHeader *s = sp.sample;
    // A negative root key in the split means the sample's own key is used. The mask below keeps
    // the index inside the 128 entries of g->pitches.
    int root = sp.rootKey >= 0 ? sp.rootKey : s->originalKey;
    root &= 127;
    double f = g->pitches[root];
    // Corrects for differing sample rates: a 22050 Hz sample played at 44100 Hz advances by 0.5
    // per output sample.
    double rate = static_cast<double>(s->sampleRate) * static_cast<double>(q->onedsr);
    // In this mode the step is divided by the root's frequency, so the player's frequency input is
    // in Hz: with root 69 (440 Hz), an input of 880 plays at double speed. Otherwise the input is
    // a plain ratio and the key sets the pitch: with scale tuning 100, key 81 over root 69 gives
    // 2.
    if (freqMode)
        v.si = std::pow(2.0, c.tune / 12.0) * f / (f * f) * rate;
    else
        v.si = std::pow(2.0, sp.scaleTuning * 0.01 * (key - root) / 12.0) * std::pow(2.0, c.tune / 12.0) * rate;
    // The factor is one sixtieth, so 60 units of attenuation halve the gain, from 0.3 to 0.15.
    float level = 0.3f * std::pow(2.0f, -0.016666668f * static_cast<float>(c.atten));
    if (mono) {
        v.left = v.right = level;
    } else if (linearPan) {
        // Pan runs from -500 (left) to 500 (right), and 0 gives each side half the level. The
        // branch below uses square roots instead, so the centre gives about 0.707 per side and the
        // summed power stays constant.
        float pan = static_cast<float>(c.pan) / 1000.0f + 0.5f;
        pan = std::clamp(pan, 0.0f, 1.0f);
        v.left = (1.0f - pan) * level;
        v.right = pan * level;
    } else {
        double pan = std::clamp(c.pan / 1000.0 + 0.5, 0.0, 1.0);
        v.left = static_cast<float>(std::sqrt(1.0 - pan) * level);
        v.right = static_cast<float>(std::sqrt(pan) * level);
    }
    size_t total = b->sampleCount;
    v.s = base + s->start;
    v.limit = static_cast<uint32_t>(total - s->start);
    // Held as a signed 64-bit value so that the subtractions below cannot wrap. With start 1000,
    // end 5000 and an end offset of -200, v.end becomes 3800.
    int64_t hs = s->start;
    v.end = clamp_pos(int64_t(s->end) + sp.endOffset - hs, v.limit);
    v.loopStart = clamp_pos(int64_t(s->loopStart) + sp.loopStartOffset - hs, v.limit);
    v.loopEnd = clamp_pos(int64_t(s->loopEnd) + sp.loopEndOffset - hs, v.limit);
    // A loop that cannot move the phase plays once.
    v.loops = (sp.sampleModes == 1 || sp.sampleModes == 3) && v.loopEnd > v.loopStart;
    double phs = static_cast<double>(sp.startOffset) + static_cast<double>(offset);
    // An infinite or NaN offset starts at 0. A one-shot voice whose start lies at or past its end
    // is legal and stays silent.
    v.phs = std::isfinite(phs) ? std::clamp(phs, 0.0, static_cast<double>(v.limit)) : 0.0;
    v.inLoop = false;
    v.counter = 0;
    float kr = q->kr;
    // Seconds times the control rate gives periods: an attack of 0.5 s at 100 periods per second
    // lasts 50 periods and rises by 0.02 in each.
    v.attackLen = sp.attack * kr;
    v.decayLen = sp.decay * kr;
    v.sustain = sp.sustain;
    v.attackStep = sp.attack > 0 ? 1.0f / (kr * sp.attack) : 0.0f;
    // The factor is the root of the sustain level that arrives there after the decay: for sustain
    // 0.25 and two periods it is about 0.5, giving 1, 0.5, 0.25. The small constants keep a zero
    // decay from dividing by zero and a zero sustain from cutting the level at once.
    if (envMode > 1)
        v.decayStep = std::pow(sp.sustain + 0.0001f, 1.0f / (kr * sp.decay + 0.0001f));
    else
        v.decayStep = sp.decay > 0 ? (sp.sustain - 1.0f) / (kr * sp.decay) : 0.0f;
    // With no attack the envelope starts at full level, ready to decay. In mode 0 it stays at 1,
    // because envelope_step then does nothing.
    v.env = (envMode > 0 && sp.attack != 0) ? 0.0f : 1.0f;
}

// Collects the splits that answer to the key and velocity and prepares a voice for each, up to
// kMaxSplits. Instruments are looked up directly in a bank; presets go through the handle arrays
// and must match both a layer and a split within it.
template <int Outs, bool Instrument>
int player_init(QUAREL *q, void *data)
{
    auto *p = static_cast<SfPlayer *>(data);
    constexpr Layout L{Outs, Instrument};
    SfontGlobals *g = globals(q);
    int key = to_int(*L.key(p)), vel = to_int(*L.vel(p));
    bool freqMode = to_int(*L.flag(p)) != 0;
    float offset = *L.offset(p);
    float envArg = *L.env(p);
    // Zero or less means no envelope, up to 1 a linear one, and above 1 an exponential decay: 0.5
    // gives mode 1 and 1.5 gives mode 2.
    p->envMode = envArg > 1 ? 2 : envArg > 0 ? 1 : 0;
    // Cleared before the checks, so an init that fails leaves no voices from an earlier note to be
    // played.
    p->count = 0;
    // Bits 4 and 8 belong to the third and fourth inputs, amplitude and frequency.
    int amask = quarelGetInputArgAMask(data);
    p->ampStep = (amask & 4) ? 1 : 0;
    p->freqStep = (amask & 8) ? 1 : 0;
    int n = 0;
    if constexpr (Instrument) {
        SfontBank *b = bank_at(g, to_int(*L.bank(p)));
        int ins = to_int(*L.handle(p));
        if (!b || ins < 0 || static_cast<size_t>(ins) >= b->instruments.size())
            return init_error(q, "%s", Str("sfinstr: instrument out of range"));
        for (const SfSplit &sp : b->instruments[static_cast<size_t>(ins)].splits) {
            if (!answers(key, vel, sp.minKey, sp.maxKey, sp.minVel, sp.maxVel))
                continue;
            if (n == kMaxSplits)
                break;
            SplitContext c{sp.coarseTune + sp.fineTune * 0.01, sp.attenuation, sp.pan};
            set_voice(q, g, p->v[n++], b, b->samples.data(), sp, c, key, freqMode, offset, p->envMode,
                      true, Outs == 1);
        }
    } else {
        int h = to_int(*L.handle(p));
        SfPreset *pr = (g && h >= 0 && h < kMaxPresetHandles) ? g->presets[h] : nullptr;
        if (!pr)
            return init_error(q, "%s",
                              Outs == 1 ? Str("sfplaym: invalid or out-of-range preset number")
                                        : Str("sfplay: invalid or out-of-range preset number"));
        // A handle holds no reference to its bank, so the owner is searched for by its sample
        // address. It supplies the sample count that bounds the reads, and without an owner the
        // init fails before the preset is used.
        const SfontBank *owner = nullptr;
        for (const auto &b : *g->banks)
            if (b->samples.data() == g->sampleBase[h])
                owner = b.get();
        if (!owner)
            return init_error(q, "%s",
                              Outs == 1 ? Str("sfplaym: invalid or out-of-range preset number")
                                        : Str("sfplay: invalid or out-of-range preset number"));
        for (const SfLayer &l : pr->layers) {
            if (!answers(key, vel, l.minKey, l.maxKey, l.minVel, l.maxVel))
                continue;
            for (const SfSplit &sp : l.splits ? *l.splits : kNoSplits) {
                if (!answers(key, vel, sp.minKey, sp.maxKey, sp.minVel, sp.maxVel))
                    continue;
                // This leaves just the inner loop; later layers stop at the same test, so matches
                // beyond the limit are dropped.
                if (n == kMaxSplits)
                    break;
                // Layer and split values add up: coarse tunings of 1 and 0 with fine tunings of 30
                // and 20 give 1.5 semitones.
                SplitContext c{(sp.coarseTune + l.coarseTune) + (sp.fineTune + l.fineTune) * 0.01,
                               l.attenuation + sp.attenuation, sp.pan + l.pan};
                set_voice(q, g, p->v[n++], owner, g->sampleBase[h], sp, c, key, freqMode, offset,
                          p->envMode, false, Outs == 1);
            }
        }
    }
    p->count = n;
    return 0;
}

inline float read_linear(const Voice &v, double phs)
{
    // Written as a negated test so that NaN also goes to 0.
    if (!(phs >= 0.0))
        phs = 0.0;
    // At the limit the read below also takes s[limit + 1], which is why the data must be padded.
    if (phs > v.limit)
        phs = v.limit;
    uint32_t i = static_cast<uint32_t>(phs);
    float frac = static_cast<float>(phs) - static_cast<float>(i);
    float a = v.s[i];
    return a + frac * (static_cast<float>(v.s[i + 1]) - a);
}

// Fits a cubic through four neighbouring samples and evaluates it between the middle two. At phase
// 10.25, i is 9, b is sample 10 and frac is 0.25.
inline float read_cubic(const Voice &v, double phs)
{
    if (!(phs >= 0.0))
        phs = 0.0;
    if (phs > v.limit)
        phs = v.limit;
    float x = static_cast<float>(phs) - 1.0f;
    // Below phase 1 the four points start at sample 0 (frac from -1 to 0).
    int i = x < 0.0f ? 0 : static_cast<int>(x);
    float frac = x - static_cast<float>(i);
    // At phase 100 with limit 100, these are samples 99 to 102, so the bank's data needs at least
    // three padding samples after the counted ones.
    float a = v.s[i], b = v.s[i + 1], c = v.s[i + 2], d = v.s[i + 3];
    return b + frac * (c - a / 3.0f - b / 2.0f - d / 6.0f) + frac * frac * ((a + c) / 2.0f - b) +
           frac * frac * frac * ((d - a) / 6.0f + (b - c) / 2.0f);
}

// Advances the envelope by one control period and must run once per period for a sounding voice. A
// four-period attack gives 0.25, 0.5, 0.75, 1. After the decay the sustain level is assigned
// outright, which removes any accumulated rounding.
inline void envelope_step(Voice &v, int mode)
{
    if (mode <= 0)
        return;
    if (v.counter < v.attackLen)
        v.env += v.attackStep;
    else if (v.counter < v.attackLen + v.decayLen)
        v.env = mode > 1 ? v.env * v.decayStep : v.env + v.decayStep;
    else
        v.env = v.sustain;
    v.counter++;
}

// Keeps a looping phase in [loopStart, loopEnd); far excursions are
// folded at once rather than one loop length at a time.
inline double wrap(double phs, double ls, double le)
{
    // The length must be above zero or the loops below would not end; the loops flag in set_voice
    // ensures this.
    double len = le - ls;
    if (phs >= le || phs < ls) {
        // For a loop of 100 to 200, phase 250 is brought back by one subtraction to 150, while
        // 1050 is more than four lengths out and goes through fmod, also to 150.
        if (phs - ls > 4 * len || ls - phs > 4 * len) {
            phs = ls + std::fmod(phs - ls, len);
            // fmod keeps the sign of its first argument, so a phase from below the loop can still
            // be under ls.
            if (phs < ls)
                phs += len;
            // Catches rounding that lands exactly on le, and NaN.
            if (!(phs >= ls && phs < le))
                phs = ls;
        }
        while (phs >= le)
            phs -= len;
        while (phs < ls)
            phs += len;
    }
    return phs;
}

// Adds up the voices over one control period, then applies the amplitude to the mix. The template
// arguments settle outputs, argument layout and interpolation at compile time, so the sample loop
// has no tests for them at run time.
template <int Outs, bool Instrument, bool Cubic>
int player(QUAREL *q, void *data)
{
    auto *p = static_cast<SfPlayer *>(data);
    constexpr Layout L{Outs, Instrument};
    int ks = q->ksmps;
    MYFLT *out1 = p->arg[0];
    MYFLT *out2 = Outs == 2 ? p->arg[1] : nullptr;
    const MYFLT *amp = L.amp(p), *freq = L.freq(p);
    const int ampStep = p->ampStep, freqStep = p->freqStep;
    // The voices add into the outputs, so these must start at zero; with no voices the result is
    // silence.
    std::fill(out1, out1 + ks, 0.0f);
    if (out2)
        std::fill(out2, out2 + ks, 0.0f);
    for (int k = 0; k < p->count; k++) {
        Voice &v = p->v[k];
        double end = v.end;
        // A finished one-shot voice keeps its phase at or past the end, which is what skips it in
        // later periods.
        if (!v.loops && !(v.phs < end))
            continue;
        envelope_step(v, p->envMode);
        // The envelope moves once per period, so these gains are constant across the block.
        float gl = v.left * v.env, gr = v.right * v.env;
        double ls = v.loopStart, le = v.loopEnd;
        for (int n = 0; n < ks; n++) {
            float s = Cubic ? read_cubic(v, v.phs) : read_linear(v, v.phs);
            out1[n] += gl * s;
            if (out2)
                out2[n] += gr * s;
            double step = v.si * static_cast<double>(freq[n * freqStep]);
            // An infinite or NaN step would stay in the phase for good, so it counts as no
            // movement.
            if (!std::isfinite(step))
                step = 0.0;
            v.phs += step;
            if (v.loops) {
                // Before the loop is entered the phase is only kept from going negative.
                // Afterwards wrap also folds it when a negative frequency takes it below ls.
                if (!v.inLoop && v.phs >= ls)
                    v.inLoop = true;
                if (v.inLoop)
                    v.phs = wrap(v.phs, ls, le);
                else if (v.phs < 0.0)
                    v.phs = 0.0;
            } else {
                // The rest of the block keeps what other voices added.
                if (v.phs > end)
                    break;
                if (v.phs < 0.0)
                    v.phs = 0.0;
            }
        }
    }
    for (int n = 0; n < ks; n++) {
        MYFLT a = amp[n * ampStep];
        out1[n] *= a;
        if (out2)
            out2[n] *= a;
    }
    return 0;
}

// -------------------------------------------------------------- sflooper

struct LoopVoice {
    // Start of the whole bank's data, unlike Voice::s, so the positions in this struct count from
    // the start of the bank.
    const int16_t *base;
    int64_t limit;  // samples in the bank's data
    int64_t start, end;
    int64_t loopStart, loopEnd;
    // In mode 2 these are instead the forward reader and the backward reader.
    double ndx[2];  // main reader, crossfade reader
    double si;
    float left, right;
};

struct SfLooper {
    OpcodeInstanceHeader h;
    MYFLT *out1, *out2, *ivel, *inotnum, *amp, *pitch, *ipreindex, *loopStart, *loopEnd, *crossfade,
        *start, *imode, *ifn, *iskip;
    int count;
    const MYFLT *table;
    int tableLen;
    // Position and length of the crossfade belong to the note and are shared by its voices.
    float cfpos;
    int cflen;
    int mode;
    // firstPeriod makes the first performance period take up the loop inputs. firstPass suppresses
    // the fade-in of mode 2 until the forward reader has passed the opening zone. played records
    // that an init has set the readers, so that iskip has something to keep.
    bool firstPeriod, firstPass, played;
    LoopVoice v[kMaxSplits];
};

// Clamping makes the result fit an int, as the crossfade length requires, and leaves ample room
// when it is added to a 64-bit position. NaN gives 0.
int64_t seconds_to_samples(double s, double sr)
{
    double v = std::trunc(s * sr);
    if (!(v == v))
        return 0;
    return static_cast<int64_t>(std::clamp(v, -2147483647.0, 2147483647.0));
}

// Chooses splits as player_init does, then places the readers. Loop points are not computed here,
// since they come from control-rate inputs that are first read in performance.
int sflooper_init(QUAREL *q, void *data)
{
    auto *p = static_cast<SfLooper *>(data);
    SfontGlobals *g = globals(q);
    int key = to_int(*p->inotnum), vel = to_int(*p->ivel);
    int h = to_int(*p->ipreindex);
    SfPreset *pr = (g && h >= 0 && h < kMaxPresetHandles) ? g->presets[h] : nullptr;
    if (!pr)
        return init_error(q, "%s", Str("sfplay: invalid or out-of-range preset number"));
    const SfontBank *owner = nullptr;
    for (const auto &b : *g->banks)
        if (b->samples.data() == g->sampleBase[h])
            owner = b.get();
    if (!owner)
        return init_error(q, "%s", Str("sfplay: invalid or out-of-range preset number"));
    int n = 0;
    for (const SfLayer &l : pr->layers) {
        if (!answers(key, vel, l.minKey, l.maxKey, l.minVel, l.maxVel))
            continue;
        for (const SfSplit &sp : l.splits ? *l.splits : kNoSplits) {
            if (!answers(key, vel, sp.minKey, sp.maxKey, sp.minVel, sp.maxVel))
                continue;
            if (n == kMaxSplits)
                break;
            // Pitch, gains and bounds are refreshed even when iskip is set; the readers and loop
            // points are left alone here so that a skipped init can continue from them.
            LoopVoice &v = p->v[n++];
            const SampleHeader *s = sp.sample;
            int root = (sp.rootKey >= 0 ? sp.rootKey : s->originalKey) & 127;
            double tune = (sp.coarseTune + l.coarseTune) + (sp.fineTune + l.fineTune) * 0.01;
            v.si = std::pow(2.0, sp.scaleTuning * 0.01 * (key - root) / 12.0) * std::pow(2.0, tune / 12.0) *
                   static_cast<double>(s->sampleRate) * static_cast<double>(q->onedsr);
            float level = 0.3f * std::pow(2.0f, -0.016666668f * static_cast<float>(l.attenuation + sp.attenuation));
            double pan = std::clamp((sp.pan + l.pan) / 1000.0 + 0.5, 0.0, 1.0);
            v.left = static_cast<float>(std::sqrt(1.0 - pan) * level);
            v.right = static_cast<float>(std::sqrt(pan) * level);
            v.base = g->sampleBase[h];
            v.limit = static_cast<int64_t>(owner ? owner->sampleCount : 0);
            v.start = s->start;
            v.end = std::clamp<int64_t>(int64_t(s->end) + sp.endOffset, v.start, v.limit);
        }
    }
    p->count = n;
    // Cleared first, so without a usable table the fades are linear instead of using the previous
    // note's table.
    p->table = nullptr;
    p->tableLen = 0;
    if (to_int(*p->ifn) != 0) {
        if (FunctionTable *ft = quarelFTnp2Find(q, p->ifn)) {
            p->table = ft->data;
            p->tableLen = ft->flen;
        }
    }
    // Skipping keeps the previous note's readers, when there was one.
    if (*p->iskip != 0 && p->played)
        return 0;
    p->mode = to_int(*p->imode);
    if (p->mode < 0 || p->mode > 2)
        p->mode = 0;
    // Mode 1 is absent because its readers start at the loop end, which is known only once
    // sflooper has run loop_setup.
    if (p->mode == 0 || p->mode == 2) {
        double sr = quarelGetSr(q);
        for (int k = 0; k < n; k++) {
            LoopVoice &v = p->v[k];
            double pos = static_cast<double>(*p->start) * sr + static_cast<double>(v.start);
            if (!(pos >= 0))
                pos = 0;
            // A start time past the end falls back to the last sample. The max below covers an
            // empty sample at position 0, where end - 1 is -1.
            if (pos >= static_cast<double>(v.end))
                pos = static_cast<double>(v.end - 1);
            v.ndx[0] = std::max(pos, 0.0);
            v.ndx[1] = 0;
        }
    }
    p->cfpos = 0;
    p->firstPeriod = true;
    p->firstPass = true;
    p->played = true;
    return 0;
}

struct LoopInputs {
    double ls, le, cf, sr;
};

// Takes up the loop inputs; returns the loop size.
int64_t loop_setup(LoopVoice &v, const LoopInputs &in, int *cflen)
{
    // Loop times count from the sample's start. With start 1000, end 50000 and a rate of 44100,
    // 0.5 s to 1 s gives 23050 to 45100. The loop start is clamped first because the loop end is
    // then held between it and v.end, so the returned size is not negative.
    int64_t ls = v.start + seconds_to_samples(in.ls, in.sr);
    if (ls < 0)
        ls = 0;
    if (ls > v.end)
        ls = v.end;
    int64_t le = v.start + seconds_to_samples(in.le, in.sr);
    if (le > v.end)
        le = v.end;
    else if (le < ls)
        le = ls;
    v.loopStart = ls;
    v.loopEnd = le;
    *cflen = static_cast<int>(seconds_to_samples(in.cf, in.sr));
    return le - ls;
}

inline float read_at(const LoopVoice &v, double p)
{
    if (!(p >= 0.0))
        p = 0.0;
    if (p > static_cast<double>(v.limit))
        p = static_cast<double>(v.limit);
    int64_t i = static_cast<int64_t>(p);
    float a = v.base[i];
    return a + static_cast<float>(p - static_cast<double>(i)) * (static_cast<float>(v.base[i + 1]) - a);
}

// Crossfade gains, taken from the table or from a straight line when there is none. Index n itself
// can be read, so the table needs n + 1 points.
struct Fade {
    const MYFLT *table;
    int n;
    // Ratio of the crossfade position to its length, kept in 0 ... 1 (the
    // shared position can run past the length; an empty crossfade is done).
    static float ratio(float pos, int len)
    {
        if (len <= 0)
            return 1.0f;
        float r = pos / static_cast<float>(len);
        return r < 0.0f ? 0.0f : r > 1.0f ? 1.0f : (r == r ? r : 1.0f);
    }
    int index(float r) const { return std::clamp(static_cast<int>(static_cast<float>(n) * r), 0, n); }
    float in(float r) const { return table ? table[index(r)] : r; }
    // Mirrors the index, whereas out_direct mirrors the ratio, and truncation makes them differ:
    // with n = 10 and r = 0.25 this reads point 8 and out_direct reads point 7.
    float out(float r) const { return table ? table[n - index(r)] : 1.0f - r; }
    // Fade-out read as the shape at (1 - r).
    float out_direct(float r) const { return table ? table[index(1.0f - r)] : 1.0f - r; }
};

// Runs two readers per voice over the loop: mode 0 repeats forwards, mode 1 backwards, and mode 2
// alternates between them. Loop inputs are taken up in the first period and then only at a loop
// seam, so moving them does not disturb a pass under way.
int sflooper(QUAREL *q, void *data)
{
    auto *p = static_cast<SfLooper *>(data);
    int ks = q->ksmps;
    float amp = *p->amp;
    float pitch = *p->pitch;
    // Direction comes from the mode, and the end tests below rely on a step that is not negative,
    // so negative and NaN pitches hold the readers still.
    if (!(pitch >= 0.0f))
        pitch = 0.0f;
    std::fill(p->out1, p->out1 + ks, 0.0f);
    std::fill(p->out2, p->out2 + ks, 0.0f);
    LoopInputs in{*p->loopStart, *p->loopEnd, *p->crossfade, q->sr};
    Fade fade{p->table, p->tableLen};
    for (int k = 0; k < p->count; k++) {
        LoopVoice &v = p->v[k];
        double step = static_cast<float>(v.si * pitch);
        if (!std::isfinite(step))
            step = 0.0;
        if (p->firstPeriod) {
            int64_t size = loop_setup(v, in, &p->cflen);
            if (p->mode == 1) {
                // Both readers start at the end, and the position counts down from the crossfade
                // length, so a ratio of 1 gives the main reader full gain.
                v.ndx[0] = v.ndx[1] = static_cast<double>(v.loopEnd);
                if (p->cflen > size)
                    p->cflen = static_cast<int>(size);
                p->cfpos = static_cast<float>(p->cflen);
            } else if (p->mode == 2) {
                // Parks the backward reader below the loop so that it stays silent until the
                // forward reader starts it near the loop end.
                v.ndx[1] = static_cast<double>(v.loopStart - 1);
                // Keeps the fade zones at the two ends from overlapping: a loop of 1000 with a
                // crossfade of 600 gets 499.
                if (size / 2 < p->cflen)
                    p->cflen = static_cast<int>(size / 2 - 1);
            } else {
                v.ndx[1] = static_cast<double>(v.loopStart);
                if (p->cflen > size)
                    p->cflen = static_cast<int>(size);
            }
        }
        for (int n = 0; n < ks; n++) {
            double ls = static_cast<double>(v.loopStart), le = static_cast<double>(v.loopEnd);
            double cf = p->cflen;
            float u;
            if (p->mode == 0) {
                float s;
                // In the last cf samples of the loop the second reader fades in from the loop
                // start while the main one fades out.
                if (v.ndx[0] >= le - cf) {
                    float r = Fade::ratio(p->cfpos, p->cflen);
                    s = read_at(v, v.ndx[1]) * fade.in(r) + read_at(v, v.ndx[0]) * fade.out(r);
                    v.ndx[1] += step;
                    p->cfpos += static_cast<float>(step);
                } else {
                    s = read_at(v, v.ndx[0]);
                }
                u = s * amp;
                v.ndx[0] += step;
                if (v.ndx[0] >= le) {
                    int64_t size = loop_setup(v, in, &p->cflen);
                    if (size < p->cflen)
                        p->cflen = static_cast<int>(size - 1);
                    // The second reader takes over where it stands, already one crossfade into the
                    // loop. At step 1, a loop of 1000 with a crossfade of 100 thus repeats every
                    // 900 samples.
                    v.ndx[0] = v.ndx[1];
                    v.ndx[1] = static_cast<double>(v.loopStart);
                    p->cfpos = 0;
                }
            } else if (p->mode == 1) {
                float s;
                if (v.ndx[0] <= ls + cf) {
                    float r = Fade::ratio(p->cfpos, p->cflen);
                    // The main reader fades out as the position counts down.
                    s = read_at(v, v.ndx[1]) * fade.out(r) + read_at(v, v.ndx[0]) * fade.in(r);
                    v.ndx[1] -= step;
                    p->cfpos -= static_cast<float>(step);
                } else {
                    s = read_at(v, v.ndx[0]);
                }
                u = s * amp;
                v.ndx[0] -= step;
                // The mirror image of mode 0: the reader that faded in below the loop end becomes
                // the main one, and the position returns to the full length.
                if (v.ndx[0] <= ls) {
                    int64_t size = loop_setup(v, in, &p->cflen);
                    if (p->cflen > size)
                        p->cflen = static_cast<int>(size);
                    v.ndx[0] = v.ndx[1];
                    v.ndx[1] = static_cast<double>(v.loopEnd);
                    p->cfpos = static_cast<float>(p->cflen);
                }
            } else {
                u = 0.0f;
                double &fw = v.ndx[0], &bw = v.ndx[1];
                // The note's opening plays at full level, since no backward reader is fading out
                // against it yet.
                if (p->firstPass && fw < ls + cf) {
                    u = read_at(v, fw) * amp;
                    fw += step;
                } else if (fw < ls + cf) {
                    u = read_at(v, fw) * amp * fade.in(Fade::ratio(p->cfpos, p->cflen));
                    fw += step;
                    p->cfpos += static_cast<float>(step);
                } else if (fw < le - cf) {
                    u = read_at(v, fw) * amp;
                    fw += step;
                    p->firstPass = false;
                    // Entering the end zone starts the backward reader at le and restarts the
                    // shared position for the fade.
                    if (fw >= le - cf) {
                        bw = le;
                        p->cfpos = 0;
                    }
                } else if (fw < le) {
                    u = read_at(v, fw) * amp * fade.out_direct(Fade::ratio(p->cfpos, p->cflen));
                    fw += step;
                    p->cfpos += static_cast<float>(step);
                }
                // Added to the forward reader's fade-out. The position is not advanced here
                // because the forward branch above has already done so for this sample.
                if (bw > le - cf) {
                    u += read_at(v, bw) * amp * fade.in(Fade::ratio(p->cfpos, p->cflen));
                    bw -= step;
                } else if (bw > ls + cf) {
                    // Plain assignment loses nothing, as the forward reader has reached the loop
                    // end by the time the backward one leaves its fade zone.
                    u = read_at(v, bw) * amp;
                    bw -= step;
                    // The turn at the bottom: the forward reader restarts at ls and fades in while
                    // the backward one fades out.
                    if (bw <= ls + cf) {
                        fw = ls;
                        p->cfpos = 0;
                    }
                } else if (bw > ls) {
                    u += read_at(v, bw) * amp * fade.out_direct(Fade::ratio(p->cfpos, p->cflen));
                    bw -= step;
                    // The end of a full round trip, and the one place where mode 2 takes up new
                    // loop inputs.
                    if (bw <= ls) {
                        int64_t size = loop_setup(v, in, &p->cflen);
                        if (size / 2 < p->cflen)
                            p->cflen = static_cast<int>(size / 2 - 1);
                    }
                }
            }
            p->out1[n] += u * v.left;
            p->out2[n] += u * v.right;
        }
    }
    // Cleared after the voice loop, so that each voice has had its own first setup.
    p->firstPeriod = false;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

// Each row's type strings must match its struct's field order, or Layout for the players. The
// cubic variants share player_init with the linear ones, since interpolation matters only when
// reading.
const OpcodeEntry sfont_rows[] = {
    row("sfload", sizeof(SfLoad), kInitOnly, "i", "T", SfLoad_init, nullptr, nullptr),
    row("sfpreset", sizeof(SfPresetOp), kInitOnly, "i", "iiii", SfPreset_init, nullptr, nullptr),
    row("sfplay", sizeof(SfPlayer), kInitAudio, "aa", "iixxiooo", player_init<2, false>, nullptr,
        player<2, false, false>),
    row("sfplaym", sizeof(SfPlayer), kInitAudio, "a", "iixxiooo", player_init<1, false>, nullptr,
        player<1, false, false>),
    row("sfplist", sizeof(SfHandleArg), kInitOnly, "", "i", Sfplist, nullptr, nullptr),
    row("sfilist", sizeof(SfHandleArg), kInitOnly, "", "i", Sfilist, nullptr, nullptr),
    row("sfpassign", sizeof(SfPassign), kInitOnly, "", "iip", SfAssignAllPresets, nullptr, nullptr),
    row("sfinstrm", sizeof(SfPlayer), kInitAudio, "a", "iixxiiooo", player_init<1, true>, nullptr,
        player<1, true, false>),
    row("sfinstr", sizeof(SfPlayer), kInitAudio, "aa", "iixxiiooo", player_init<2, true>, nullptr,
        player<2, true, false>),
    row("sfplay3", sizeof(SfPlayer), kInitAudio, "aa", "iixxiooo", player_init<2, false>, nullptr,
        player<2, false, true>),
    row("sfplay3m", sizeof(SfPlayer), kInitAudio, "a", "iixxiooo", player_init<1, false>, nullptr,
        player<1, false, true>),
    row("sfinstr3", sizeof(SfPlayer), kInitAudio, "aa", "iixxiiooo", player_init<2, true>, nullptr,
        player<2, true, true>),
    row("sfinstr3m", sizeof(SfPlayer), kInitAudio, "a", "iixxiiooo", player_init<1, true>, nullptr,
        player<1, true, true>),
    row("sflooper", sizeof(SfLooper), kInitAudio, "aa", "iikkikkkoooo", sflooper_init, nullptr, sflooper),
};

}  // namespace

extern "C" {

int sfont_ModuleCreate(QUAREL *q)
{
    if (!quarelQueryGlobalVariable(q, kGlobalsName))
        quarelCreateGlobalVariable(q, kGlobalsName, sizeof(SfontGlobals));
    SfontGlobals *g = globals(q);
    if (!g)
        return init_error(q, "%s", Str("error... could not create sfont globals\n"));
    // The globals are allocated by size alone, so no constructor runs. The list is therefore a raw
    // pointer, created here and deleted in sfont_ModuleDestroy.
    if (!g->banks)
        g->banks = new std::vector<std::unique_ptr<SfontBank>>();
    g->banks->reserve(10);
    g->count = 0;
    g->capacity = 10;
    // Equal temperament around key 69 at 440 Hz, so key 81 gives 880. set_voice divides by these
    // values in frequency mode.
    for (int n = 0; n < 128; n++)
        g->pitches[n] = static_cast<float>(440.0 * std::pow(2.0, (n - 69) / 12.0));
    return 0;
}

int sfont_ModuleInit(QUAREL *q)
{
    int r = 0;
    // Results are combined with OR, so one failing row does not stop the others and still makes
    // the return value nonzero.
    for (const OpcodeEntry &e : sfont_rows)
        r |= q->quarelAppendOpcode(q, e.name, e.dataSize, e.threadFlags, e.outputTypes, e.inputTypes,
                                   e.initRoutine, e.controlRoutine, e.audioRoutine);
    return r;
}

int sfont_ModuleDestroy(QUAREL *q)
{
    SfontGlobals *g = globals(q);
    if (!g)
        return 0;
    // Deleting the list frees the banks, and the preset handles point into them, so no player may
    // run after this. It must come before the global variable is destroyed, as that holds the only
    // pointer to the list.
    delete g->banks;
    g->banks = nullptr;
    g->count = 0;
    quarelDestroyGlobalVariable(q, kGlobalsName);
    return 0;
}

}  // extern "C"
