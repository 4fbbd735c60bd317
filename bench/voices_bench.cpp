// Voice throughput: oscili voices shaped by linseg envelopes.
//
// VoiceChain runs the opcodes' own routines, as registered in the main
// opcode table, over hand-built data blocks: one control period of every
// voice per iteration, mixed into one output period.
// RenderScore compiles an orchestra and a score of that many notes and
// renders them with "-n" (no sound written) through the engine's perform
// loop.
//
// Counters: samples/s/voice is the audio one voice gets computed per
// second; realtime_voices is how many such voices would keep up with sr.
#include "quarel.h"
#include "engine/compiler/statement.h"
#include "engine/performance/instance.h"
#include "engine/performance/rates.h"
#include "opcodes/core/families.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr float kSr = 44100.0f;
constexpr int kKsmps = 32;
constexpr int kTableLength = 16384;

// Keeps the last error text for a skipped run; everything else is dropped.
struct Quiet {
    std::string lastError;
    static void message(QUAREL *q, int attr, const char *format, va_list args)
    {
        if ((attr & QLMSG_TYPE_MASK) != QLMSG_ERROR)
            return;
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Quiet *>(quarelGetHostData(q))->lastError += text;
    }
};

const OpcodeEntry *find_row(const char *name)
{
    for (const OpcodeEntry *r = opcodlst_1 + 1; r->name; r++)
        if (std::strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

// A statement that carries only what the routines read: argument counts
// and which inputs are audio signals.
struct Statement {
    OpcodeStatement st{};
    std::unique_ptr<char[]> ins, outs;
    Statement(int nout, int nin, int audioIn)
    {
        outs = list(nout);
        ins = list(nin);
        st.text.outputIndexes = reinterpret_cast<ArgumentIndexList *>(outs.get());
        st.text.inputIndexes = reinterpret_cast<ArgumentIndexList *>(ins.get());
        st.text.inputAudioMask = audioIn;
    }
    static std::unique_ptr<char[]> list(int n)
    {
        size_t bytes = sizeof(ArgumentIndexList) + sizeof(int) * static_cast<size_t>(n);
        std::unique_ptr<char[]> m(new char[bytes]());
        reinterpret_cast<ArgumentIndexList *>(m.get())->count = n;
        return m;
    }
};

// A data block as the engine lays it out: the loader's own offset places
// the argument pointers (outputs first), which some rows keep after their
// private fields; the routines find their note through the header.
struct OpBlock {
    std::unique_ptr<double[]> mem;
    explicit OpBlock(const OpcodeEntry &row, const Statement &s, InstrumentInstance *note,
                     std::vector<MYFLT *> args)
        : mem(new double[row.dataSize / sizeof(double) + 1]())
    {
        header()->statement = const_cast<OpcodeStatement *>(&s.st);
        header()->instance = note;
        auto **slots = reinterpret_cast<MYFLT **>(reinterpret_cast<char *>(mem.get()) +
                                                  quarel::argument_offset(&row));
        for (size_t i = 0; i < args.size(); i++)
            slots[i] = args[i];
    }
    OpcodeInstanceHeader *header() { return reinterpret_cast<OpcodeInstanceHeader *>(mem.get()); }
    void *data() { return mem.get(); }
};

struct Voice {
    MYFLT env[kKsmps], sig[kKsmps];
    MYFLT envArgs[7];
    MYFLT cps, fn = 1, phase = 0;
    std::unique_ptr<OpBlock> linseg, oscili;
};

void BM_VoiceChain(benchmark::State &state)
{
    const int voices = static_cast<int>(state.range(0));
    const OpcodeEntry *ls = find_row("linseg");
    const OpcodeEntry *os = find_row("oscili.ak");
    if (!ls || !os || !ls->initRoutine || !ls->audioRoutine || !os->initRoutine || !os->audioRoutine) {
        state.SkipWithError("linseg or oscili.ak is missing from the opcode table");
        return;
    }
    Quiet quiet;
    QUAREL *q = quarelCreate(&quiet);
    quarelSetMessageCallback(q, Quiet::message);
    quarelPreCompile(q);
    q->sr = kSr;
    q->ksmps = kKsmps;
    q->kr = kSr / kKsmps;
    quarel::set_rate_constants(q);
    // The note every voice's opcodes belong to: aux memory chains on it.
    InstrumentInstance note{};
    note.p3 = 3600;
    q->currentInstance = &note;
    MYFLT *table = nullptr;
    if (quarelFTAlloc(q, 1, kTableLength) != 0 || quarelGetTable(q, &table, 1) != kTableLength) {
        state.SkipWithError("cannot allocate the sine table");
        quarelDestroy(q);
        return;
    }
    for (int i = 0; i <= kTableLength; i++)
        table[i] = static_cast<MYFLT>(std::sin(2.0 * M_PI * i / kTableLength));

    Statement lsStmt(1, 7, 0), osStmt(1, 4, 1);
    std::vector<Voice> v(static_cast<size_t>(voices));
    int errors = 0;
    for (int n = 0; n < voices; n++) {
        Voice &x = v[static_cast<size_t>(n)];
        // A long envelope, so every period ramps.
        const MYFLT args[7] = {0, 0.01f, 1.0f / voices, 3600, 0.5f / voices, 0.01f, 0};
        std::memcpy(x.envArgs, args, sizeof args);
        x.cps = 110.0f + 7.0f * (n % 64);
        std::vector<MYFLT *> la{x.env};
        for (MYFLT &a : x.envArgs)
            la.push_back(&a);
        x.linseg = std::make_unique<OpBlock>(*ls, lsStmt, &note, la);
        x.oscili = std::make_unique<OpBlock>(*os, osStmt, &note,
                                             std::vector<MYFLT *>{x.sig, x.env, &x.cps, &x.fn, &x.phase});
        errors += ls->initRoutine(q, x.linseg->data()) != 0;
        errors += os->initRoutine(q, x.oscili->data()) != 0;
    }
    if (errors) {
        state.SkipWithError(("init failed: " + quiet.lastError).c_str());
        quarelDestroy(q);
        return;
    }
    MYFLT mix[kKsmps];
    SUBR envelope = ls->audioRoutine, oscillator = os->audioRoutine;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (float &s : mix)
            s = 0;
        for (Voice &x : v) {
            envelope(q, x.linseg->data());
            oscillator(q, x.oscili->data());
            for (int i = 0; i < kKsmps; i++)
                mix[i] += x.sig[i];
        }
        benchmark::DoNotOptimize(mix);
        benchmark::ClobberMemory();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Blocks that no longer match the opcodes' records show up here first.
    if (!(v[0].env[kKsmps - 1] > 0) || !std::isfinite(v[0].sig[kKsmps - 1])) {
        state.SkipWithError("the voices rendered no envelope");
        quarelDestroy(q);
        return;
    }
    double frames = static_cast<double>(state.iterations()) * kKsmps;
    state.counters["samples/s/voice"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["realtime_voices"] = frames * voices / kSr / seconds;
    quarelDestroy(q);
}
BENCHMARK(BM_VoiceChain)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

constexpr double kNoteSeconds = 2.0;

std::string voices_score(int voices)
{
    std::string s = "f 1 0 16384 10 1\n";
    char line[96];
    for (int n = 0; n < voices; n++) {
        std::snprintf(line, sizeof line, "i 1 0 %.1f %.1f %.6f\n", kNoteSeconds, 110.0 + 7.0 * (n % 64),
                      0.5 / voices);
        s += line;
    }
    return s + "e\n";
}

const char *const kOrchestra =
    "sr = 44100\n"
    "ksmps = 32\n"
    "nchnls = 1\n"
    "0dbfs = 1\n"
    "instr 1\n"
    "  aenv linseg 0, 0.01, p5, p3 - 0.02, p5, 0.01, 0\n"
    "  asig oscili aenv, p4, 1\n"
    "  out asig\n"
    "endin\n";

void BM_RenderScore(benchmark::State &state)
{
    const int voices = static_cast<int>(state.range(0));
    const std::string score = voices_score(voices);
    char arg0[] = "quarel_bench", nosound[] = "-n", nodisplays[] = "-d";
    char *argv[] = {arg0, nosound, nodisplays, nullptr};
    double rendered = 0, seconds = 0;
    for (auto _ : state) {
        Quiet quiet;
        QUAREL *q = quarelCreate(&quiet);
        quarelSetMessageCallback(q, Quiet::message);
        int r = quarelCompileFromStrings(q, kOrchestra, score.c_str(), 3, argv);
        if (r != 0 || !q->quarelPerform) {
            std::string why = r != 0 ? "compile failed (" + std::to_string(r) + "): " + quiet.lastError
                                     : std::string("the engine offers no perform loop yet");
            quarelDestroy(q);
            state.SkipWithError(why.c_str());
            break;
        }
        auto start = std::chrono::steady_clock::now();
        int performed = q->quarelPerform(q);
        auto stop = std::chrono::steady_clock::now();
        if (q->quarelCleanup)
            q->quarelCleanup(q);
        quarelDestroy(q);
        if (performed < 0) {
            state.SkipWithError(("perform failed: " + quiet.lastError).c_str());
            break;
        }
        double t = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(t);
        seconds += t;
        rendered += kNoteSeconds * kSr;
    }
    if (seconds > 0) {
        state.counters["samples/s/voice"] = benchmark::Counter(rendered, benchmark::Counter::kIsRate);
        state.counters["realtime_voices"] = rendered * voices / kSr / seconds;
    }
}
BENCHMARK(BM_RenderScore)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
