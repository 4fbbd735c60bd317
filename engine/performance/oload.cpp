// Template loading: settles the rates, lays out the global pool, turns the
// compilers' variable-count argument indexes into word offsets, sizes each
// template's locals, and runs the init pass of instrument 0.
#include "engine/compiler/compiled.h"
#include "engine/core/engine.h"
#include "engine/performance/rates.h"
#include "engine/performance/insert.h"
#include "engine/performance/instance.h"
#include "io/sndfile_read.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

// The built-in reverberator's delay set-up, linked when the core opcodes are in.
extern "C" void reverbinit(QUAREL *) __attribute__((weak));

namespace {

// Argument offsets must stay clear of the label range (negative) and fit
// an int (positive).
constexpr int64_t kMaxLocalWords = -static_cast<int64_t>(LABEL_INDEX_LIMIT) - 1;
// A global offset stays below STRING_INDEX_BASE, so it cannot be mistaken for the index of a
// string constant.
constexpr int64_t kMaxGlobalWords = STRING_INDEX_BASE - 1;

// Opcode index 2 or 4 ends a template's statement list; the walks over statements in this code
// stop there and do not process it.
bool closing_statement(const OpcodeStatement *s)
{
    return s->text.opcodeIndex == 2 || s->text.opcodeIndex == 4;
}

// The anchor is only the list's head, so the first real template is the one after it. Null when
// there is no anchor or no template.
InstrumentTemplate *first_template(QUAREL *q)
{
    return q->templateAnchor ? q->templateAnchor->nextTemplate : nullptr;
}

// Header assignments of the first translator: "sr = 48000" and the like.
void read_header_statements(QUAREL *q, int *ksmps, double *K)
{
    // Only the first template's statements are read, and a later assignment to the same variable
    // replaces an earlier one.
    InstrumentTemplate *ip0 = first_template(q);
    for (OpcodeStatement *s = ip0 ? ip0->firstStatement : nullptr; s && !closing_statement(s);
         s = s->nextStatement) {
        const StatementText &t = s->text;
        if (t.opcodeIndex == 5 || !t.outputIndexes || !t.inputIndexes ||
            t.outputIndexes->count != 1 || t.inputIndexes->count != 1)
            continue;
        // Global indexes count from 1, constants first and then the header variables. With 10
        // constants, output index 11 gives d = 1, the sample rate, and input index 3 reads
        // constantPool[2].
        int d = t.outputIndexes->indexes[0] - q->poolConstantCount;
        int in = t.inputIndexes->indexes[0];
        if (d < 1 || d > 6 || in < 1 || in > q->poolConstantCount)
            continue;  // not a header variable, or not set from a constant
        double v = q->constantPool[in - 1];
        // Rounds positive values to nearest, 63.7 to 64. A value that is not finite or is too
        // large becomes 0 rather than going through an undefined cast to int; for ksmps and
        // nchnls, check_rates then refuses the 0.
        auto rounded = [](double x) {
            return std::isfinite(x) && std::fabs(x) < 1e9 ? static_cast<int>(x + 0.5) : 0;
        };
        switch (d) {
        case 1: q->sr = static_cast<float>(v); break;
        case 2: q->kr = static_cast<float>(v); break;
        // The unrounded value is kept beside the integer so that check_rates can tell a fractional
        // ksmps from a whole one.
        case 3:
            *ksmps = rounded(v);
            *K = v;
            break;
        case 4: q->nchnls = rounded(v); break;
        case 5: q->nchnls_i = rounded(v); break;
        case 6: q->zeroDbfs = static_cast<float>(v); break;
        }
    }
}

// The rates must be sound before anything is sized by them.
bool check_rates(QUAREL *q, double K)
{
    // Holds the rates in readable form; it fills the %s at the start of whichever error text is
    // chosen below.
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, Str("sr = %.7g, kr = %.7g, ksmps = %.7g\nerror:"),
                  static_cast<double>(q->sr), static_cast<double>(q->kr), K);
    const char *error = nullptr;
    // The test for ksmps below 1 comes first and guards the division. A K of 64.5 rounded to 65 is
    // off by about 0.008 and is refused. The negated comparisons that follow also catch NaN. The
    // last one wants sr = kr * K within a tolerance that forgives float rounding: 750 * 64 = 48000
    // passes.
    if (q->ksmps < 1 || std::fabs(K / q->ksmps - 1.0) > 5e-7)
        error = Str("%s invalid ksmps value");
    else if (!(q->sr > 0))
        error = Str("%s invalid sample rate");
    else if (!(q->kr > 0))
        error = Str("%s invalid control rate");
    else if (!(std::fabs(q->sr / (q->kr * K) - 1.0) <= 5e-7))
        error = Str("%s inconsistent sr, kr, ksmps");
    if (error) {
        quarelDie(q, error, prefix);
        return false;
    }
    // The period's frames of every channel are counted in an int.
    const int64_t widest = std::max(q->nchnls, q->nchnls_i);
    // The product is taken in 64 bits. Passing this test is what lets oload compute nspout and
    // nspin in plain int. Zero input channels are allowed, zero output channels are not.
    if (q->nchnls < 1 || q->nchnls_i < 0 || widest * q->ksmps > INT32_MAX) {
        quarelDie(q, Str("invalid number of channels: nchnls = %d, nchnls_i = %d"), q->nchnls,
                  q->nchnls_i);
        return false;
    }
    return true;
}

// Copies a string constant without its quotes, escapes resolved.
void copy_string_constant(const char *text, char *out)
{
    // The result is never longer than the source text, so the space oload reserves from the raw
    // length, quotes included, always suffices.
    size_t len = std::strlen(text);
    const char *p = text, *end = text + len;
    if (p < end && *p == '"')
        p++;
    // Testing end > p keeps a text that is one lone quote from having that quote removed twice.
    if (end > p && end[-1] == '"')
        end--;
    while (p < end) {
        char c = *p++;
        // A backslash that is the last character has nothing to escape and is copied as it is.
        if (c != '\\' || p == end) {
            *out++ = c;
            continue;
        }
        char e = *p;
        switch (e) {
        case '"': *out++ = '"'; p++; continue;
        case '\\': *out++ = '\\'; p++; continue;
        case 'a': *out++ = 7; p++; continue;
        case 'b': *out++ = 8; p++; continue;
        case 'f': *out++ = 12; p++; continue;
        case 'n': *out++ = 10; p++; continue;
        case 'r': *out++ = 13; p++; continue;
        case 't': *out++ = 9; p++; continue;
        case 'v': *out++ = 11; p++; continue;
        default: break;
        }
        // Up to three octal digits make one byte: \101 gives 1 * 64 + 0 * 8 + 1 = 65, and \777 is
        // 511, cut to 255.
        if (e >= '0' && e <= '7') {
            int v = 0;
            for (int k = 0; k < 3 && p < end && *p >= '0' && *p <= '7'; k++)
                v = v * 8 + (*p++ - '0');
            *out++ = static_cast<char>(v & 0xFF);
            continue;
        }
        *out++ = '\\';  // an unknown escape stays as written
    }
    *out = '\0';
}

// The pool measurements that oload works out once and rewrite_index and load_template then share.
struct Layout {
    int gblabeg, gblsbeg, gblsoff;  // global audio and string bases
    int64_t globalWords;            // pool words before the string constants
    // Word offset of each string constant, counted from globalPoolBase. oload owns the array and
    // frees it on each path out once it is filled.
    int *stringPositions;
    int stringCount;
    // Words taken by one audio variable and by one string variable.
    int ksmps, stringWords;
};

// Rewrites one output or ordinary input index into a word offset.
bool rewrite_index(QUAREL *q, const Layout &g, const InstrumentTemplate *tp, int *index,
                   bool input)
{
    // The compilers number each variable as one slot; here audio variables widen to ksmps words
    // and string variables to stringWords. Zero and negative indexes are the template's own,
    // positive ones are global. P-fields and fixed-size variables come before the widened ones and
    // keep their index.
    int o = *index;
    if (o < LABEL_INDEX_LIMIT)
        return true;  // labels are the allocator's
    int64_t r = o;
    if (o <= 0) {
        // With pmax 5, 10 fixed words, 2 audio variables and ksmps 64, lclabeg is 16, lclsbeg 18
        // and lclsoff 144. Index -17 becomes -(16 + 64) = -80, and -18, the first string variable,
        // becomes -(16 + 2 * 64) = -144, which is lclsoff.
        int64_t k = -static_cast<int64_t>(o);
        int64_t lclabeg = tp->pmax + tp->localFixedSize + 1;
        int64_t lclsbeg = lclabeg + tp->localAudioCount;
        int64_t lclsoff = lclabeg + static_cast<int64_t>(tp->localAudioCount) * g.ksmps;
        if (k >= lclsbeg + tp->localStringCount)
            goto bad;
        if (k > lclsbeg)
            r = -(lclsoff + (k - lclsbeg) * g.stringWords);
        else if (k > lclabeg)
            r = -(lclabeg + (k - lclabeg) * g.ksmps);
    } else if (o >= STRING_INDEX_BASE) {
        if (!input) {
            quarelDie(q, "%s", Str("internal error: string constant outarg"));
            return false;
        }
        // String constants are numbered from STRING_INDEX_BASE + 1, so the base itself gives -1
        // and is refused.
        int64_t n = static_cast<int64_t>(o) - STRING_INDEX_BASE - 1;
        if (n < 0 || n >= g.stringCount)
            goto bad;
        r = g.stringPositions[n];
    } else {
        // Same scheme as for locals. With gblabeg 31, 2 audio variables and ksmps 64, index 32
        // becomes 31 + 64 = 95.
        if (o >= g.gblsbeg + q->poolStringCount)
            goto bad;
        if (o > g.gblsbeg)
            r = g.gblsoff + static_cast<int64_t>(o - g.gblsbeg) * g.stringWords;
        else if (o > g.gblabeg)
            r = g.gblabeg + static_cast<int64_t>(o - g.gblabeg) * g.ksmps;
    }
    *index = static_cast<int>(r);
    return true;
bad:
    quarelDie(q, Str("internal error: argument index %d out of range"), o);
    return false;
}

// Needs the filled global pool and the lists from number_templates. Returns false after reporting
// an error, and oload then stops loading.
bool load_template(QUAREL *q, const Layout &g, InstrumentTemplate *tp)
{
    int lclabeg = tp->pmax + tp->localFixedSize + 1;
    if (q->engineOptions.debug)
        quarelMessage(q, Str("lclabeg %d, lclsbeg %d\n"), lclabeg, lclabeg + tp->localAudioCount);
    int isno = tp->instrumentNumbers[0];
    int64_t words = static_cast<int64_t>(tp->localFixedSize) +
                    static_cast<int64_t>(tp->localAudioCount) * g.ksmps +
                    static_cast<int64_t>(tp->localStringCount) * g.stringWords;
    // Checked in 64 bits before any narrowing. The quarter limit leaves room for the byte size
    // below to fit an int, and keeps rewritten offsets out of the label range.
    if (tp->pmax + 1 + words > kMaxLocalWords / 4) {
        quarelDie(q, Str("instr %d: local variables too large for ksmps %d"),
                  isno, g.ksmps);
        return false;
    }
    // Four bytes a word, rounded up to a multiple of 8: 3 words are 12 bytes and become 16.
    tp->localsSize = static_cast<int>((4 * words + 7) / 8 * 8);

    for (OpcodeStatement *s = tp->firstStatement; s && !closing_statement(s);
         s = s->nextStatement) {
        StatementText &t = s->text;
        if (t.opcodeIndex == 5)
            continue;
        // Indexes are replaced in place, so a second pass over the same list would take finished
        // offsets for indexes.
        if (ArgumentIndexList *outs = t.outputIndexes)
            for (int i = 0; i < outs->count; i++)
                if (!rewrite_index(q, g, tp, &outs->indexes[i], false))
                    return false;
        ArgumentIndexList *ins = t.inputIndexes;
        if (t.opcodeIndex == 6) {
            quarelMessage(q, Str("PSET: isno=%d, pmax=%d\n"), isno, tp->pmax);
            int n = ins ? ins->count : 0;
            int size = n;
            if (n != tp->pmax) {
                quarelWarning(q, Str("i%d pset args != pmax"), isno);
                if (tp->pmax > size)
                    size = tp->pmax;
            }
            // Sized to the larger of the two counts and zeroed: 3 arguments with pmax 5 leave the
            // last two values 0.
            tp->psetData = static_cast<MYFLT *>(mcalloc(q, sizeof(MYFLT) * size));
            for (int i = 0; i < n; i++) {
                int idx = ins->indexes[i];
                // These inputs are not rewritten; the raw index reads the pool directly, which
                // works for constants because their index is also their offset. Local and string
                // constant indexes fall outside the range and give 0.
                MYFLT v = idx >= 1 && idx <= g.globalWords ? q->globalPoolBase[idx] : 0;
                tp->psetData[i] = v;
                quarelMessage(q, "..%f..", static_cast<double>(v));
            }
            quarelMessage(q, "\n");
        } else if (t.opcodeIndex >= 7 && ins) {
            // Inputs of opcodes below 7 do not come here and keep the compilers' numbering.
            for (int i = 0; i < ins->count; i++)
                if (!rewrite_index(q, g, tp, &ins->indexes[i], true))
                    return false;
        }
    }
    return true;
}

// Every template's numbers, ascending and ended by -1, from one walk of the
// number table: a walk per template would cost templates x numbers.
void number_templates(QUAREL *q)
{
    std::unordered_map<const InstrumentTemplate *, int> count;
    for (int n = 0; q->instrumentTemplates && n <= q->maxInstrumentNumber; n++)
        if (const InstrumentTemplate *tp = q->instrumentTemplates[n])
            count[tp]++;
    // Next free place in each template's list. The table is walked upwards, so a template found at
    // 3 and 7 gets 3, 7, -1; one without a number gets just -1.
    std::unordered_map<const InstrumentTemplate *, int *> cursor;
    cursor.reserve(count.size());
    for (InstrumentTemplate *tp = first_template(q); tp; tp = tp->nextTemplate) {
        auto c = count.find(tp);
        size_t numbers = c == count.end() ? 0 : static_cast<size_t>(c->second);
        tp->instrumentNumbers = static_cast<int *>(mmalloc(q, sizeof(int) * (numbers + 1)));
        tp->instrumentNumbers[numbers] = -1;
        cursor[tp] = tp->instrumentNumbers;
    }
    for (int n = 0; q->instrumentTemplates && n <= q->maxInstrumentNumber; n++) {
        // Empty table entries, and templates that are not on the list, have no cursor and are
        // passed over.
        auto w = cursor.find(q->instrumentTemplates[n]);
        if (w != cursor.end())
            *w->second++ = n;
    }
}

}  // namespace

extern "C" {

void oload(QUAREL *q)
{
    EngineOptions &o = q->engineOptions;
    q->sr = q->orcSr;
    q->kr = q->orcKr;
    double K = q->orcKsmps;
    // Truncated here, not rounded; check_rates still compares with K, so a fraction is refused.
    q->ksmps = std::isfinite(K) && std::fabs(K) < 1e9 ? static_cast<int>(K) : 0;
    q->zeroDbfs = q->orcZeroDbfs;
    if (!o.newParser) {
        read_header_statements(q, &q->ksmps, &K);
        if (!(q->zeroDbfs > 0)) {
            quarelDie(q, "%s", Str("bad value for 0dbfs: must be positive."));
            return;
        }
        if (o.debug)
            quarelMessage(q, Str("esr = %7.1f, ekr = %7.1f, ksmps = %d, nchnls = %d 0dbfs = %.1f\n"),
                          static_cast<double>(q->sr), static_cast<double>(q->kr), q->ksmps,
                          q->nchnls, static_cast<double>(q->zeroDbfs));
    }
    // An override replaces both rates, and ksmps follows from them: 48000 / 750 gives 64. A ratio
    // such as 44.1 rounds to 44 and fails in check_rates.
    if (o.srOverride != 0) {
        q->sr = o.srOverride;
        q->kr = o.krOverride;
        K = static_cast<double>(q->sr / q->kr);
        q->ksmps = std::isfinite(K) && std::fabs(K) < 1e9 ? static_cast<int>(K + 0.5) : 0;
        quarelMessage(q, Str("sample rate overrides: esr = %7.4f, ekr = %7.4f, ksmps = %d\n"),
                      static_cast<double>(q->sr), static_cast<double>(q->kr), q->ksmps);
    }
    // A negative input channel count stands for "same as the outputs", and must be settled before
    // check_rates, which refuses negatives.
    if (q->nchnls_i < 0)
        q->nchnls_i = q->nchnls;
    if (!check_rates(q, K))
        return;

    // Rounded up to whole words, and the length is then raised to match: 257 bytes become 65
    // words, 260 bytes.
    q->stringVarWords = (q->strVarMaxLen + 3) / 4;
    q->strVarMaxLen = 4 * q->stringVarWords;

    Layout g{};
    g.ksmps = q->ksmps;
    g.stringWords = q->stringVarWords;
    g.gblabeg = q->poolConstantCount + q->poolFixedSize + 1;
    g.gblsbeg = g.gblabeg + q->poolAudioCount;
    int64_t gblsoff = g.gblabeg + static_cast<int64_t>(q->poolAudioCount) * g.ksmps;
    int64_t G = q->poolConstantCount + static_cast<int64_t>(q->poolFixedSize) +
                static_cast<int64_t>(q->poolStringCount) * g.stringWords +
                static_cast<int64_t>(q->poolAudioCount) * g.ksmps;
    // The six header values sit at the start of the fixed globals.
    if (G < q->poolConstantCount + 6)
        G = q->poolConstantCount + 6;

    CompilerState *st = static_cast<CompilerState *>(q->compilerState);
    g.stringCount = st ? st->strpool_cnt : 0;
    g.stringPositions =
        static_cast<int *>(mmalloc(q, sizeof(int) * (static_cast<size_t>(g.stringCount) + 1)));
    int64_t total = G;
    for (int i = 0; i < g.stringCount; i++) {
        // Offsets are 1-based, hence total + 1. The clamp only keeps the cast in range until the
        // size check below can refuse the load.
        g.stringPositions[i] = static_cast<int>(std::min<int64_t>(total + 1, kMaxGlobalWords));
        // Room for the raw text and its terminator: 5 characters take 2 words.
        total += static_cast<int64_t>(std::strlen(st->stringConstants[i]) + 4) / 4;
    }
    if (total > kMaxGlobalWords / 4) {
        mfree(q, g.stringPositions);
        quarelDie(q, Str("global variables too large for ksmps %d"), g.ksmps);
        return;
    }
    g.gblsoff = static_cast<int>(gblsoff);
    // The total includes the string constants by now, so this is the highest offset valid from
    // globalPoolBase.
    g.globalWords = total;

    auto *pool = static_cast<MYFLT *>(mcalloc(q, sizeof(MYFLT) * static_cast<size_t>(total)));
    if (q->constantPool && q->poolConstantCount > 0)
        std::memcpy(pool, q->constantPool, sizeof(MYFLT) * q->poolConstantCount);
    // The old pool may go only after its constants have been copied; the new one takes over its
    // pointer.
    mfree(q, q->constantPool);
    q->constantPool = pool;
    // Same order as the variables 1 to 6 in read_header_statements.
    MYFLT *header = pool + q->poolConstantCount;
    header[0] = q->sr;
    header[1] = q->kr;
    header[2] = static_cast<MYFLT>(q->ksmps);
    header[3] = static_cast<MYFLT>(q->nchnls);
    header[4] = static_cast<MYFLT>(q->nchnls_i);
    header[5] = q->zeroDbfs;
    // Moved back one word so that the 1-based indexes address the pool directly; entry 0 must not
    // be touched.
    q->globalPoolBase = pool - 1;

    for (int i = 0; i < g.stringCount; i++) {
        copy_string_constant(st->stringConstants[i],
                             reinterpret_cast<char *>(q->globalPoolBase + g.stringPositions[i]));
        mfree(q, st->stringConstants[i]);
    }
    if (st) {
        mfree(q, st->stringConstants);
        st->stringConstants = nullptr;
        st->strpool_cnt = 0;
    }

    // Must come before load_template, which reads each template's first number.
    number_templates(q);
    for (InstrumentTemplate *tp = first_template(q); tp; tp = tp->nextTemplate)
        if (!load_template(q, g, tp)) {
            mfree(q, g.stringPositions);
            return;
        }
    mfree(q, g.stringPositions);

    float sr = q->sr, kr = q->kr;
    quarel::set_rate_constants(q);
    q->globalKsmps = q->ksmps;
    q->globalKr = kr;
    q->globalKcounter = q->kcounter;

    // A weak symbol that was not linked has a null address.
    if (reverbinit)
        reverbinit(q);
    dbfs_init(q, q->zeroDbfs);

    q->nspout = q->ksmps * q->nchnls;
    q->nspin = q->ksmps * q->nchnls_i;
    // The extra word keeps the request above zero bytes when there are no input channels.
    q->spin = static_cast<MYFLT *>(mcalloc(q, sizeof(MYFLT) * (static_cast<size_t>(q->nspin) + 1)));
    q->spout =
        static_cast<MYFLT *>(mcalloc(q, sizeof(MYFLT) * (static_cast<size_t>(q->nspout) + 1)));

    q->previousSegmentBeat = q->currentSegmentBeat = q->nextEventBeat = 0;
    q->sectionTimeOffset = q->sectionBeatOffset = 0;
    q->currentSegmentTime = q->nextEventTime = 0;
    q->currentTimeSamples = 0;
    // Beats per control period, and samples per beat: tempo 120 at kr 750 and sr 48000 gives 120 /
    // 45000 = 0.00267 and 24000. The cap keeps a tiny tempo from overflowing the cast.
    if (o.beatMode && o.commandTempo > 0) {
        q->beatIncrement = o.commandTempo / (static_cast<double>(kr) * 60.0);
        double samples = static_cast<double>(sr) * 60.0 / o.commandTempo;
        q->beatTimeSamples = static_cast<int64_t>(samples < 9.0e18 ? samples : 9.0e18);
    } else {
        // Without a tempo a beat is one second, so each control period adds 1 / kr.
        q->beatIncrement = 1.0 / kr;
        q->beatTimeSamples = 1;
    }
    q->cyclesRemaining = 0;

    // At least one slot is requested even when the capacity is 0.
    q->labelOpcodes = mmalloc(q, sizeof(OpcodeInstanceHeader *) *
                                     static_cast<size_t>(std::max<int16_t>(q->labelCapacity, 1)));
    q->labelReferences =
        mmalloc(q, sizeof(LabelReference) *
                       static_cast<size_t>(std::max<int16_t>(q->labelReferenceCapacity, 1)));
    if (!q->activeAnchor)
        q->activeAnchor =
            static_cast<InstrumentInstance *>(mcalloc(q, sizeof(InstrumentInstance)));

    // Runs last, once the pool, offsets, rates and buffers set up above are in place.
    if (init0(q) != 0)
        quarelDie(q, "%s", Str("header init errors"));
}

}  // extern "C"
