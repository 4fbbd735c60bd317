// Light pieces under -j: pieces whose periods hold a few microseconds of
// work, rendered with "-n" at -j 1, 2 and 4, taking turns, each run a whole
// render (compile, performance, cleanup) as the quarel program makes it:
// - 8 foscili voices, each writing its own output, ksmps 32, 60 s;
// - 700 short foscili notes summed into a global bus that one freeverb
//   instrument reads and clears, 57 s;
// - an FM electric piano played from a MIDI file (-F, written here), summed
//   into a bus read by a reverb, 16 s;
// - a heavy opening, 0.3 s of 64 vco2 voices into two moogladders, then two
//   foscili voices for 2,000 s;
// - the two foscili voices for 1,200 s, with a burst of the heavy voices
//   for 0.05 s every 400 s;
// and, for comparison, a heavy one: 64 voices of vco2 into two moogladders,
// own outputs, 2 s. For each it prints the middle time of `runs` runs at
// each thread count, its ratio to -j 1 and how many periods were performed
// alone and handed out to the threads. A light piece that takes more than
// `limit` times its -j 1 time at -j 2 or -j 4 is a failure (exit status 1);
// so is, in a run at full length on at least four processors, a heavy piece
// less than 2.5 times as fast at -j 4.
//
// Then the output: each piece at -j 2 and -j 4 against -j 1, period by
// period, as rendered (where a period alone gives the samples of -j 1
// exactly) and, but for the two long pieces, with every period handed out
// (where the threads' sums round otherwise): the largest difference
// relative to the peak, a failure above 1e-6 as rendered. Last, what a
// period of the first piece costs handed out and alone.
//   light_pieces [scale [runs [limit]]]
// `scale` shortens (or lengthens) every piece: 0.1 renders a tenth.
#include "quarel.h"

#include "engine/performance/parallel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void quiet(QUAREL *, int, const char *, va_list) {}

struct Piece {
    const char *name;
    std::string orc, sco;
    bool midi;   // played from the MIDI file
    bool light;  // held to the limit
    // Also compared with every period handed out (too slow for the long
    // pieces: that is what their periods alone avoid).
    bool compareHandedOut = true;
};

const char *kHeader = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n";

Piece own_outputs(double scale)
{
    Piece p{"8 foscili voices, own outputs", kHeader, "f1 0 8192 10 1\n", false, true};
    p.orc += R"(
instr 1
  kenv linseg 0, 0.5, 1, p3 - 1, 1, 0.5, 0
  a1 foscili p4*kenv, p5, 1, 1.4, 2 + kenv, 1
  outs a1, a1
endin
)";
    char line[96];
    for (int i = 0; i < 8; i++) {
        std::snprintf(line, sizeof line, "i1 0 %g 0.05 %d\n", 60 * scale, 110 + 55 * i);
        p.sco += line;
    }
    p.sco += "e\n";
    return p;
}

Piece bus_notes(double scale)
{
    Piece p{"700 short foscili notes into a freeverb bus", kHeader, "f1 0 8192 10 1\n", false, true};
    p.orc += R"(
gabus init 0
instr 1
  kenv linseg 0, 0.01, 1, p3 - 0.02, 1, 0.01, 0
  a1 foscili p4*kenv, p5, 1, 1.4, 2, 1
  gabus = gabus + a1
endin
instr 99
  al, ar freeverb gabus, gabus, 0.8, 0.5
  outs al, ar
  gabus = 0
endin
)";
    const int notes = std::max(1, static_cast<int>(700 * scale));
    char line[96];
    for (int i = 0; i < notes; i++) {
        std::snprintf(line, sizeof line, "i1 %.3f 0.3 0.05 %d\n", 0.08 * i, 220 + (i * 149) % 600);
        p.sco += line;
    }
    std::snprintf(line, sizeof line, "i99 0 %g\ne\n", 0.08 * notes + 1);
    p.sco += line;
    return p;
}

Piece electric_piano(double scale)
{
    Piece p{"FM electric piano from a MIDI file, bus into a reverb", kHeader, "f1 0 16384 10 1\n",
            true, true};
    p.orc += R"(
gabus init 0
massign 0, 1
instr 1
  icps cpsmidi
  iamp veloc 0, 0.2
  kenv madsr 0.002, 0.8, 0.3, 0.3
  a1 fmrhode iamp*kenv, icps, 1, 1.2, 0.2, 5, 1, 1, 1, 1, 1
  gabus = gabus + a1
endin
instr 99
  al, ar freeverb gabus, gabus, 0.8, 0.5
  outs al + gabus, ar + gabus
  gabus = 0
endin
)";
    char line[64];
    std::snprintf(line, sizeof line, "i99 0 %g\ne\n", 16 * scale);
    p.sco += line;
    return p;
}

// The heavy voices and two light ones, for the pieces that go from one to
// the other.
const char *kHeavyAndLight = R"(
instr 1
  k1 linseg 0, 0.05, 1, p3 - 0.1, 1, 0.05, 0
  a1 vco2 p4*k1, p5
  a2 moogladder a1, p6, 0.4
  a3 moogladder a2, p6*1.5, 0.3
  outs a3, a3
endin
instr 2
  kenv linseg 0, 0.5, 1, p3 - 1, 1, 0.5, 0
  a1 foscili p4*kenv, p5, 1, 1.4, 2 + kenv, 1
  outs a1, a1
endin
)";

void heavy_voices(std::string &sco, double start, double length)
{
    char line[96];
    for (int i = 0; i < 64; i++) {
        std::snprintf(line, sizeof line, "i1 %g %g %g %d %d\n", start, length, 0.5 / 64,
                      55 + 7 * (i % 97), 800 + 30 * (i % 61));
        sco += line;
    }
}

void light_voices(std::string &sco, double start, double length)
{
    char line[96];
    for (int f : {220, 330}) {
        std::snprintf(line, sizeof line, "i2 %g %g 0.05 %d\n", start, length, f);
        sco += line;
    }
}

// The heavy opening is as long at any scale: it is what the light stretch
// after it must not inherit.
Piece heavy_then_light(double scale)
{
    Piece p{"0.3 s of the heavy voices, then 2 foscili voices for 2000 s", kHeader,
            "f1 0 8192 10 1\n", false, true, false};
    p.orc += kHeavyAndLight;
    heavy_voices(p.sco, 0, 0.3);
    light_voices(p.sco, 0.3, 2000 * scale);
    p.sco += "e\n";
    return p;
}

// The bursts are as long at any scale, and few, so that the light voices
// take most of the time of -j 1.
Piece light_with_bursts(double scale)
{
    Piece p{"2 foscili voices for 1200 s, 0.05 s of the heavy voices every 400 s", kHeader,
            "f1 0 8192 10 1\n", false, true, false};
    p.orc += kHeavyAndLight;
    light_voices(p.sco, 0, 1200 * scale);
    for (int k = 0; k < 3; k++)
        heavy_voices(p.sco, (100 + 400 * k) * scale, 0.05);
    p.sco += "e\n";
    return p;
}

Piece heavy(double scale)
{
    Piece p{"64 vco2 voices into two moogladders, own outputs", kHeader, "", false, false};
    p.orc += kHeavyAndLight;
    heavy_voices(p.sco, 0, 2 * scale);
    p.sco += "e\n";
    return p;
}

// A type-0 MIDI file of `seconds` at 120 beats a minute: a chord of four
// notes on every beat, held for most of it, and a note an octave up on the
// half beat.
std::string midi_file(double seconds)
{
    std::string track;
    auto number = [&](uint32_t v) {  // variable-length quantity
        char bytes[5];
        int n = 0;
        bytes[n++] = static_cast<char>(v & 0x7f);
        while (v >>= 7)
            bytes[n++] = static_cast<char>((v & 0x7f) | 0x80);
        while (n > 0)
            track += bytes[--n];
    };
    struct Event {
        uint32_t tick;
        int status, key, velocity;
    };
    std::vector<Event> events;
    const int chords[4][4] = {{60, 64, 67, 71}, {62, 65, 69, 72}, {57, 60, 64, 67}, {55, 59, 62, 65}};
    const int beats = std::max(1, static_cast<int>(seconds * 2) - 1);
    for (int b = 0; b < beats; b++) {
        const uint32_t t = static_cast<uint32_t>(b) * 480;
        for (int key : chords[b % 4]) {
            events.push_back({t, 0x90, key, 90});
            events.push_back({t + 440, 0x80, key, 0});
        }
        events.push_back({t + 240, 0x90, chords[b % 4][0] + 12, 70});
        events.push_back({t + 400, 0x80, chords[b % 4][0] + 12, 0});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event &a, const Event &b) { return a.tick < b.tick; });
    uint32_t at = 0;
    for (const Event &e : events) {
        number(e.tick - at);
        at = e.tick;
        track += static_cast<char>(e.status);
        track += static_cast<char>(e.key);
        track += static_cast<char>(e.velocity);
    }
    number(0);
    track += "\xff\x2f";
    track += '\0';
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // Header: format 0, one track, 480 ticks a beat.
    std::string file = "MThd" + be32(6) + std::string("\0\0\0\1\1\xe0", 6);
    return file + "MTrk" + be32(static_cast<uint32_t>(track.size())) + track;
}

std::string midiPath;

struct Run {
    double seconds = -1;  // below 0: failed
    uint64_t alone = 0, handedOut = 0;
};

// A compiled engine for the piece, its periods handed out by `rule`; none
// when the compile fails.
QUAREL *compiled(const Piece &p, int threads, HandOutRule rule)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, quiet);
    std::string j = std::to_string(threads);
    std::vector<const char *> argv = {"quarel", "-d", "-n", "-j", j.c_str()};
    if (p.midi) {
        argv.push_back("-F");
        argv.push_back(midiPath.c_str());
    }
    if (quarelCompileFromStrings(q, p.orc.c_str(), p.sco.c_str(), static_cast<int>(argv.size()),
                                 const_cast<char **>(argv.data())) != 0) {
        quarelDestroy(q);
        return nullptr;
    }
    if (q->parallelState)
        static_cast<ParallelState *>(q->parallelState)->handOut.rule = rule;
    return q;
}

void finish(QUAREL *q)
{
    quarelCleanup(q);
    quarelDestroy(q);
}

// One render from creation to destruction with quarelPerform.
Run render(const Piece &p, int threads, HandOutRule rule = HandOutRule::Measured)
{
    Run r;
    auto t0 = std::chrono::steady_clock::now();
    QUAREL *q = compiled(p, threads, rule);
    if (!q)
        return r;
    const bool ok = quarelPerform(q) >= 0;
    if (q->parallelState) {
        const HandOut &h = static_cast<ParallelState *>(q->parallelState)->handOut;
        r.alone = h.periodsAlone;
        r.handedOut = h.periodsHandedOut;
    }
    finish(q);
    if (ok)
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

double middle(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The largest differences of the piece at -j 2 and -j 4 from -j 1,
// relative to the peak of -j 1, the three rendered side by side period by
// period; negative values when they differ in length or -j 1 is silent.
std::array<double, 2> differences(const Piece &p, HandOutRule rule)
{
    QUAREL *engines[3] = {compiled(p, 1, HandOutRule::Measured), compiled(p, 2, rule),
                          compiled(p, 4, rule)};
    double peak = 0;
    std::array<double, 2> worst{0, 0};
    bool same = engines[0] && engines[1] && engines[2];
    while (same) {
        int ended = 0;
        for (QUAREL *q : engines)
            ended += quarelPerformKsmps(q) != 0;
        if (ended) {
            same = ended == 3;
            break;
        }
        const int n = quarelGetKsmps(engines[0]) * quarelGetNchnls(engines[0]);
        const MYFLT *one = quarelGetSpout(engines[0]);
        for (int i = 0; i < n; i++)
            peak = std::max(peak, std::fabs(static_cast<double>(one[i])));
        for (int k = 0; k < 2; k++) {
            const MYFLT *many = quarelGetSpout(engines[k + 1]);
            for (int i = 0; i < n; i++)
                worst[k] = std::max(worst[k], std::fabs(static_cast<double>(one[i]) -
                                                        static_cast<double>(many[i])));
        }
    }
    for (QUAREL *q : engines)
        if (q)
            finish(q);
    if (!same || peak <= 0)
        return {-1, -1};
    return {worst[0] / peak, worst[1] / peak};
}

int processors()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const double scale = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 1.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const double limit = argc > 3 ? std::atof(argv[3]) : 1.25;
    const bool full = scale >= 1 && processors() >= 4;

    char dir[] = "/tmp/quarel-light-XXXXXX";
    if (!mkdtemp(dir)) {
        std::fprintf(stderr, "no scratch directory\n");
        return 1;
    }
    midiPath = std::string(dir) + "/piano.mid";
    {
        const std::string bytes = midi_file(16 * scale);
        FILE *f = std::fopen(midiPath.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", midiPath.c_str());
            return 1;
        }
        std::fclose(f);
    }
    const Piece pieces[] = {own_outputs(scale),       bus_notes(scale),
                            electric_piano(scale),    heavy_then_light(scale),
                            light_with_bursts(scale), heavy(scale)};
    const int counts[] = {1, 2, 4};
    std::printf("whole renders with -n, the middle of %d runs, durations x%g, %d processors\n", runs,
                scale, processors());
    bool ok = true;
    for (const Piece &p : pieces) {
        std::vector<double> times[3];
        Run last[3];
        // The thread counts take turns, so that a machine that slows down
        // or speeds up meanwhile weighs on all of them alike.
        for (int k = 0; k < runs && ok; k++)
            for (int i = 0; i < 3; i++) {
                Run r = render(p, counts[i]);
                if (r.seconds < 0) {
                    std::printf("  %s, -j %d: FAILED: the render did not end cleanly\n", p.name,
                                counts[i]);
                    ok = false;
                    break;
                }
                times[i].push_back(r.seconds);
                last[i] = r;
            }
        if (!ok)
            break;
        std::printf("%s:\n", p.name);
        const double one = middle(times[0]);
        for (int i = 0; i < 3; i++) {
            const double t = middle(times[i]);
            std::printf("  -j %d: %7.3f s  x%.2f of -j 1", counts[i], t, t / one);
            if (i > 0)
                std::printf("  periods alone %llu, handed out %llu",
                            static_cast<unsigned long long>(last[i].alone),
                            static_cast<unsigned long long>(last[i].handedOut));
            if (p.light && i > 0 && t > limit * one) {
                std::printf("  FAILED: more than x%.2f the time of -j 1", limit);
                ok = false;
            }
            std::printf("\n");
        }
        if (!p.light) {
            const double speedUp = one / middle(times[2]);
            std::printf("  speed-up at -j 4: %.2f", speedUp);
            if (full && speedUp < 2.5) {
                std::printf("  FAILED: less than 2.5");
                ok = false;
            }
            std::printf("\n");
        }
    }

    std::printf("output against -j 1, largest difference relative to the peak:\n");
    for (const Piece &p : pieces) {
        std::printf("  %s:", p.name);
        const std::array<double, 2> rendered = differences(p, HandOutRule::Measured);
        std::array<double, 2> handed{0, 0};
        if (p.compareHandedOut)
            handed = differences(p, HandOutRule::Always);
        for (int k = 0; k < 2; k++) {
            std::printf("  -j %d %.2g", 2 << k, rendered[k]);
            if (p.compareHandedOut)
                std::printf(" (every period handed out %.2g)", handed[k]);
            if (rendered[k] < 0 || rendered[k] > 1e-6 || handed[k] < 0) {
                std::printf(" FAILED");
                ok = false;
            }
        }
        std::printf("\n");
    }

    // What handing out costs: the first piece with every period alone and
    // with every period handed out.
    {
        const Piece &p = pieces[0];
        const double periods = 60 * scale * 44100 / 32;
        std::printf("a period of %s, in microseconds:\n", p.name);
        for (int threads : {2, 4}) {
            std::vector<double> alone, handed;
            for (int k = 0; k < runs; k++) {
                alone.push_back(render(p, threads, HandOutRule::Never).seconds);
                handed.push_back(render(p, threads, HandOutRule::Always).seconds);
            }
            const double a = middle(alone) / periods * 1e6, h = middle(handed) / periods * 1e6;
            std::printf("  -j %d: alone %.2f, handed out %.2f: %.2f beyond a share of the work\n",
                        threads, a, h, h - a / threads);
        }
    }
    std::remove(midiPath.c_str());
    rmdir(dir);
    return ok ? 0 : 1;
}
