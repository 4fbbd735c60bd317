// Light pieces under -j: pieces whose periods hold a few microseconds of
// work, rendered with "-n" at -j 1, 2 and 4, taking turns, each run a whole
// render (compile, performance, cleanup) as the quarel program makes it:
// - 8 foscili voices, each writing its own output, ksmps 32, 60 s;
// - 700 short foscili notes summed into a global bus that one freeverb
//   instrument reads and clears, 57 s;
// - an FM electric piano played from a MIDI file (-F, written here), summed
//   into a bus read by a reverb, 16 s;
// and, for comparison, a heavy one: 64 voices of vco2 into two moogladders,
// own outputs, 2 s. For each it prints the middle time of `runs` runs at
// each thread count, its ratio to -j 1 and how many periods were performed
// alone and handed out to the threads. A light piece that takes more than
// `limit` times its -j 1 time at -j 2 or -j 4 is a failure (exit status 1);
// so is, in a run at full length on at least four processors, a heavy piece
// less than 2.5 times as fast at -j 4.
//
// Then the output: each piece at -j 2 and -j 4 against -j 1, as rendered
// (where a period alone gives the samples of -j 1 exactly) and with every
// period handed out (where the threads' sums round otherwise): the largest
// difference relative to the peak, a failure above 1e-6 as rendered. Last,
// what a period of the first piece costs handed out and alone.
//   light_pieces [scale [runs [limit]]]
// `scale` shortens (or lengthens) every piece: 0.1 renders a tenth.
#include "quarel.h"

#include "engine/performance/parallel.h"

#include <algorithm>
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

Piece heavy(double scale)
{
    Piece p{"64 vco2 voices into two moogladders, own outputs", kHeader, "", false, false};
    p.orc += R"(
instr 1
  k1 linseg 0, 0.05, 1, p3 - 0.1, 1, 0.05, 0
  a1 vco2 p4*k1, p5
  a2 moogladder a1, p6, 0.4
  a3 moogladder a2, p6*1.5, 0.3
  outs a3, a3
endin
)";
    char line[96];
    for (int i = 0; i < 64; i++) {
        std::snprintf(line, sizeof line, "i1 0 %g %g %d %d\n", 2 * scale, 0.5 / 64, 55 + 7 * (i % 97),
                      800 + 30 * (i % 61));
        p.sco += line;
    }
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
    std::vector<float> out;  // when collected
};

// One render from creation to destruction: with quarelPerform, or period
// by period collecting the output.
Run render(const Piece &p, int threads, bool collect, HandOutRule rule = HandOutRule::Measured)
{
    Run r;
    auto t0 = std::chrono::steady_clock::now();
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, quiet);
    std::string j = std::to_string(threads);
    std::vector<const char *> argv = {"quarel", "-d", "-n", "-j", j.c_str()};
    if (p.midi) {
        argv.push_back("-F");
        argv.push_back(midiPath.c_str());
    }
    int result = quarelCompileFromStrings(q, p.orc.c_str(), p.sco.c_str(), static_cast<int>(argv.size()),
                                          const_cast<char **>(argv.data()));
    if (result == 0 && q->parallelState)
        static_cast<ParallelState *>(q->parallelState)->handOut.rule = rule;
    if (result == 0 && collect) {
        const int n = quarelGetKsmps(q) * quarelGetNchnls(q);
        while ((result = quarelPerformKsmps(q)) == 0) {
            const MYFLT *spout = quarelGetSpout(q);
            r.out.insert(r.out.end(), spout, spout + n);
        }
        result = result > 0 ? 0 : result;
    } else if (result == 0) {
        result = quarelPerform(q) < 0 ? -1 : 0;
    }
    if (q->parallelState) {
        const HandOut &h = static_cast<ParallelState *>(q->parallelState)->handOut;
        r.alone = h.periodsAlone;
        r.handedOut = h.periodsHandedOut;
    }
    quarelCleanup(q);
    quarelDestroy(q);
    if (result == 0)
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

double middle(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The largest difference of two renders relative to the first's peak; a
// negative value when they differ in length or the first is silent.
double difference(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != b.size() || a.empty())
        return -1;
    double peak = 0, worst = 0;
    for (size_t i = 0; i < a.size(); i++) {
        peak = std::max(peak, std::fabs(static_cast<double>(a[i])));
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
    }
    return peak > 0 ? worst / peak : -1;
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
    const Piece pieces[] = {own_outputs(scale), bus_notes(scale), electric_piano(scale), heavy(scale)};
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
                Run r = render(p, counts[i], false);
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
        const Run one = render(p, 1, true);
        std::printf("  %s:", p.name);
        for (int threads : {2, 4}) {
            const double rendered = difference(one.out, render(p, threads, true).out);
            const double handed =
                difference(one.out, render(p, threads, true, HandOutRule::Always).out);
            std::printf("  -j %d %.2g (every period handed out %.2g)", threads, rendered, handed);
            if (rendered < 0 || rendered > 1e-6 || handed < 0) {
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
                alone.push_back(render(p, threads, false, HandOutRule::Never).seconds);
                handed.push_back(render(p, threads, false, HandOutRule::Always).seconds);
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
