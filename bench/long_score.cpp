// Sort time of long generated scores, at two sizes each, four times apart:
// - a run of "<" ramps between two values (8,000 and 32,000 notes);
// - a run of ")" ramps that never ends (25,000 and 100,000 notes, each
//   with its report);
// - a chain of "np4" references as long as the score (25,000 and 100,000);
// - score macros each used once (5,000 and 20,000).
// It prints the processor seconds and their ratio, the middle of seven
// rounds; when four times the notes take more than 6 times as long, the
// run fails. Then a score macro defined through the one before it, 100,000
// deep, must fail with its message.
//   long_score [divisor of the sizes]
#include "quarel.h"
#include "macro_chain.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>
#include <vector>

namespace {

std::string messages;

void quiet(QUAREL *, int, const char *, va_list) {}
void keep(QUAREL *, int, const char *format, va_list args)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, args);
    messages += buf;
}

enum class Kind { Ramps, Endless, References, Macros };

std::string score(Kind kind, long n)
{
    std::string s;
    char line[128];
    switch (kind) {
    case Kind::Ramps:
        s = "i1 0 0.01 0\n";
        for (long i = 0; i < n; i++)
            s += "i1 + 0.01 <\n";
        s += "i1 + 0.01 1\n";
        break;
    case Kind::Endless:
        s = "i1 0 0.01 1\n";
        for (long i = 0; i < n; i++)
            s += "i1 + 0.01 )\n";
        break;
    case Kind::References:
        s = "i1 0 0.01 np4\n";
        for (long i = 1; i < n; i++)
            s += "i1 + 0.01 np4\n";
        s += "i1 + 0.01 5\n";
        break;
    case Kind::Macros:
        for (long i = 0; i < n; i++) {
            std::snprintf(line, sizeof line, "#define M%ld #%ld#\n", i, i);
            s += line;
        }
        for (long i = 0; i < n; i++) {
            std::snprintf(line, sizeof line, "i1 %ld 0.01 $M%ld\n", i, i);
            s += line;
        }
        break;
    }
    return s;
}

double processor_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Processor seconds to sort the score, negative when the sort failed.
double sort_seconds(const std::string &text, bool keepMessages = false)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, keepMessages ? keep : quiet);
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    FILE *out = std::fopen("/dev/null", "w");
    double p0 = processor_seconds();
    int r = quarelScoreSort(q, in, out);
    double s = processor_seconds() - p0;
    std::fclose(in);
    std::fclose(out);
    quarelDestroy(q);
    return r == 0 ? s : -1.0;
}

double middle(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool linear(long divisor)
{
    constexpr double kLimit = 6.0;  // for 4 times the notes
    constexpr int kRounds = 7;
    const struct {
        Kind kind;
        const char *name;
        long size;
    } kinds[] = {{Kind::Ramps, "ramps", 8000},
                 {Kind::Endless, "endless ramps", 25000},
                 {Kind::References, "references", 25000},
                 {Kind::Macros, "macros", 5000}};
    bool ok = true;
    std::printf("%-14s %10s %11s %12s\n", "score", "count", "cpu seconds", "x previous");
    for (const auto &k : kinds) {
        long counts[2] = {k.size / divisor, 4 * k.size / divisor};
        std::string texts[2] = {score(k.kind, counts[0]), score(k.kind, counts[1])};
        // Both sizes in each round, so that a ratio sees the machine as
        // busy for both; the middle round leaves out disturbed ones.
        std::vector<double> seconds[2], ratios;
        for (int round = 0; round < kRounds; round++) {
            for (int i = 0; i < 2; i++) {
                double s = sort_seconds(texts[i]);
                if (s < 0) {
                    std::printf("%-14s %10ld    sort failed\n", k.name, counts[i]);
                    return false;
                }
                seconds[i].push_back(s);
            }
            ratios.push_back(seconds[1].back() / seconds[0].back());
        }
        double ratio = middle(ratios);
        bool slow = ratio > kLimit;
        std::printf("%-14s %10ld %11.3f\n%-14s %10ld %11.3f %12.2f%s\n", k.name, counts[0],
                    middle(seconds[0]), k.name, counts[1], middle(seconds[1]), ratio,
                    slow ? "  (not linear)" : "");
        std::fflush(stdout);
        ok = ok && !slow;
    }
    return ok;
}

// A chain of macros far deeper than expansions may nest fails at once.
bool deep_chain()
{
    constexpr long kDepth = 100000;
    std::string s = macro_chain(kDepth);
    char line[96];
    std::snprintf(line, sizeof line, "i1 0 1 $A%ld\n", kDepth);
    s += line;
    messages.clear();
    double p0 = processor_seconds();
    bool failed = sort_seconds(s, true) < 0;
    double t = processor_seconds() - p0;
    bool said = messages.find("Includes nested too deeply") != std::string::npos;
    std::printf("\nmacro chain %ld deep: %s in %.3f s%s\n", kDepth,
                failed ? "failed" : "sorted", t,
                failed && said ? ", \"Includes nested too deeply\"" : "  (no depth error)");
    return failed && said;
}

}  // namespace

int main(int argc, char **argv)
{
    long divisor = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1;
    bool ok = linear(divisor);
    ok = deep_chain() && ok;
    return ok ? 0 : 1;
}
