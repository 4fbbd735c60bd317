// Compile time of long generated orchestras, with each orchestra compiler
// in turn (compiled and loaded, with "-n" and no score):
// - one instrument of 10,000, 100,000 and 1,000,000 lines of "k1 = k1 + 1":
//   the seconds and the seconds per line, which linear compiling keeps flat;
// - many instruments (numbered, named) and many user-defined opcodes, at
//   n, 4n and 8n (up to 32,000: instruments and opcode bodies share 32,767
//   instrument numbers): the processor seconds and their ratio to the
//   size before, the middle of seven rounds. Linear compiling keeps the
//   ratio near the ratio of the sizes (a little above it: larger tables
//   miss the caches more); when 4n takes more than 6 times as long as n,
//   the run fails.
// - macros each used once, n and 4n of them (10,000 and 40,000), with the
//   same ratio and limit;
// - and two inputs that must fail at once, each with its message: a macro
//   defined through the one before it, 100,000 deep ("Includes nested too
//   deeply"), and a 30 KB line of "(1," that opens a bracket after every
//   comma, whose messages must stay under 1 MB.
//   long_orchestra [largest line count] [smallest count] [largest count]
//                  [smaller macro count]
#include "quarel.h"
#include "macro_chain.h"

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>
#include <vector>

namespace {

void quiet(QUAREL *, int, const char *, va_list) {}

std::string messages;
void keep(QUAREL *, int, const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n <= 0)
        return;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    messages += text;
}

std::string instrument(long lines)
{
    std::string orc = "sr = 44100\nksmps = 100\ninstr 1\nk1 init 0\n";
    orc.reserve(orc.size() + static_cast<size_t>(lines) * 12 + 16);
    for (long i = 0; i < lines; i++)
        orc += "k1 = k1 + 1\n";
    return orc + "endin\n";
}

enum class Kind { Numbered, Named, Opcodes, Macros };

// Instruments under numbers 1 to n or names i1 to in, or n opcodes all
// called by one instrument (the bodies take instrument numbers too).
std::string many(Kind kind, long n)
{
    std::string orc = "sr = 44100\nksmps = 100\n";
    char line[160];
    for (long i = 1; i <= n; i++) {
        switch (kind) {
        case Kind::Numbered:
            std::snprintf(line, sizeof line, "instr %ld\nk1 init %ld\nendin\n", i, i);
            break;
        case Kind::Named:
            std::snprintf(line, sizeof line, "instr i%ld\nk1 init %ld\nendin\n", i, i);
            break;
        case Kind::Opcodes:
            std::snprintf(line, sizeof line, "opcode op%ld, k, k\nkin xin\nxout kin + %ld\nendop\n",
                          i, i);
            break;
        case Kind::Macros:
            std::snprintf(line, sizeof line, "#define M%ld #%ld#\n", i, i);
            break;
        }
        orc += line;
    }
    if (kind == Kind::Opcodes) {
        orc += "instr 1\n";
        for (long i = 1; i <= n; i++) {
            std::snprintf(line, sizeof line, "k%ld op%ld 1\n", i, i);
            orc += line;
        }
        orc += "endin\n";
    }
    if (kind == Kind::Macros) {
        orc += "instr 1\n";
        for (long i = 1; i <= n; i++) {
            std::snprintf(line, sizeof line, "k%ld = $M%ld\n", i % 100, i);
            orc += line;
        }
        orc += "endin\n";
    }
    return orc;
}

double processor_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds to compile, wall clock or processor time, or a negative value
// when the compile failed.
double compile_seconds(const std::string &orc, bool oldParser, bool processor = false,
                       bool keepMessages = false)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, keepMessages ? keep : quiet);
    const char *argv[] = {"quarel", "-n", "-d", "--old-parser"};
    int argc = oldParser ? 4 : 3;
    auto t0 = std::chrono::steady_clock::now();
    double p0 = processor_seconds();
    int r = quarelCompileFromStrings(q, orc.c_str(), "e\n", argc, const_cast<char **>(argv));
    double s = processor ? processor_seconds() - p0
                         : std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    quarelDestroy(q);
    return r == 0 ? s : -1.0;
}

const char *compiler_name(bool oldParser) { return oldParser ? "--old-parser" : "default"; }

bool long_instruments(long largest)
{
    std::printf("%-12s %10s %10s %14s\n", "compiler", "lines", "seconds", "us per line");
    for (bool oldParser : {false, true})
        for (long lines = 10000; lines <= largest; lines *= 10) {
            double s = compile_seconds(instrument(lines), oldParser);
            if (s < 0) {
                std::printf("%-12s %10ld    compile failed\n", compiler_name(oldParser), lines);
                return false;
            }
            std::printf("%-12s %10ld %10.3f %14.3f\n", compiler_name(oldParser), lines, s,
                        1e6 * s / lines);
            std::fflush(stdout);
        }
    return true;
}

bool many_instruments(long smallest, long largest, long macros)
{
    constexpr double kLimit = 6.0;  // for 4 times the count
    constexpr long kMostInstruments = 32000;
    constexpr int kRounds = 7;
    bool linear = true;
    std::printf("\n%-12s %-12s %10s %11s %12s\n", "compiler", "kind", "count", "cpu seconds",
                "x previous");
    const struct { Kind kind; const char *name; } kinds[] = {
        {Kind::Numbered, "numbered"}, {Kind::Named, "named"}, {Kind::Opcodes, "opcodes"},
        {Kind::Macros, "macros"}};
    for (bool oldParser : {false, true})
        for (const auto &k : kinds) {
            std::vector<long> counts;
            if (k.kind == Kind::Macros) {
                if (macros <= 0)
                    continue;
                counts = {macros, 4 * macros};
            } else {
                for (long n : {smallest, 4 * smallest, 8 * smallest})
                    if (n <= kMostInstruments && n <= largest)
                        counts.push_back(n);
            }
            std::vector<std::string> orchestras;
            for (long n : counts)
                orchestras.push_back(many(k.kind, n));
            // Rounds in which each size is compiled once, one after the
            // other: a ratio within a round sees the machine as busy for
            // both sizes, and the middle one of the rounds' ratios leaves
            // out the rounds that other work disturbed.
            std::vector<std::vector<double>> seconds(counts.size());
            for (int round = 0; round < kRounds; round++)
                for (size_t i = 0; i < counts.size(); i++) {
                    double s = compile_seconds(orchestras[i], oldParser, true);
                    if (s < 0) {
                        std::printf("%-12s %-12s %10ld    compile failed\n",
                                    compiler_name(oldParser), k.name, counts[i]);
                        return false;
                    }
                    seconds[i].push_back(s);
                }
            auto middle = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v[v.size() / 2];
            };
            for (size_t i = 0; i < counts.size(); i++) {
                std::printf("%-12s %-12s %10ld %11.3f", compiler_name(oldParser), k.name,
                            counts[i], middle(seconds[i]));
                if (i > 0) {
                    std::vector<double> ratios;
                    for (int r = 0; r < kRounds; r++)
                        ratios.push_back(seconds[i][r] / seconds[i - 1][r]);
                    double ratio = middle(ratios);
                    bool slow = i == 1 && ratio > kLimit;
                    std::printf(" %12.2f%s", ratio, slow ? "  (not linear)" : "");
                    linear = linear && !slow;
                }
                std::printf("\n");
            }
            std::fflush(stdout);
        }
    return linear;
}

// Inputs that must fail at once with their message, under each compiler.
bool hostile_inputs()
{
    constexpr long kDepth = 100000;
    std::string chain = macro_chain(kDepth);
    char line[96];
    std::snprintf(line, sizeof line, "instr 1\nk1 = $A%ld\nendin\n", kDepth);
    chain += line;
    std::string flood = "instr 1\nk1 = ";
    for (int i = 0; i < 10000; i++)
        flood += "(1,";
    flood += "\nendin\n";
    constexpr size_t kMostMessages = 1 << 20;
    bool ok = true;
    std::printf("\n%-12s %-22s %10s %14s\n", "compiler", "input", "seconds", "message bytes");
    for (bool oldParser : {false, true}) {
        messages.clear();
        auto t0 = std::chrono::steady_clock::now();
        bool failed = compile_seconds(chain, oldParser, false, true) < 0;
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bool said = messages.find("Includes nested too deeply") != std::string::npos;
        std::printf("%-12s %-22s %10.3f %14zu%s\n", compiler_name(oldParser), "macro chain 100,000",
                    s, messages.size(), failed && said ? "" : "  (no depth error)");
        ok = ok && failed && said;

        messages.clear();
        t0 = std::chrono::steady_clock::now();
        failed = compile_seconds(flood, oldParser, false, true) < 0;
        s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bool bounded = messages.size() < kMostMessages;
        std::printf("%-12s %-22s %10.3f %14zu%s\n", compiler_name(oldParser), "30 KB line of \"(1,\"",
                    s, messages.size(),
                    !failed ? "  (compiled)" : bounded ? "" : "  (over 1 MB of messages)");
        ok = ok && failed && bounded;
        std::fflush(stdout);
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    long largest = argc > 1 ? std::atol(argv[1]) : 1000000;
    long smallest = argc > 2 ? std::atol(argv[2]) : 4000;
    long most = argc > 3 ? std::atol(argv[3]) : 8 * smallest;
    long macros = argc > 4 ? std::atol(argv[4]) : 10000;
    if (!long_instruments(largest))
        return 1;
    if (smallest > 0 && !many_instruments(smallest, most, macros))
        return 1;
    if (!hostile_inputs())
        return 1;
    return 0;
}
