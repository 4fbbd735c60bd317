// Compile time of long generated orchestras: one instrument of 10,000,
// 100,000 and 1,000,000 lines of "k1 = k1 + 1", compiled (and loaded, with
// "-n" and no score) by each orchestra compiler in turn; prints the seconds
// and the seconds per line. Linear compiling keeps the last column flat.
//   long_orchestra [largest line count]
#include "quarel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void quiet(QUAREL *, int, const char *, va_list) {}

std::string instrument(long lines)
{
    std::string orc = "sr = 44100\nksmps = 100\ninstr 1\nk1 init 0\n";
    orc.reserve(orc.size() + static_cast<size_t>(lines) * 12 + 16);
    for (long i = 0; i < lines; i++)
        orc += "k1 = k1 + 1\n";
    return orc + "endin\n";
}

// Seconds to compile, or a negative value when the compile failed.
double compile_seconds(const std::string &orc, bool oldParser)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, quiet);
    const char *argv[] = {"quarel", "-n", "-d", "--old-parser"};
    int argc = oldParser ? 4 : 3;
    auto t0 = std::chrono::steady_clock::now();
    int r = quarelCompileFromStrings(q, orc.c_str(), "e\n", argc, const_cast<char **>(argv));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    quarelDestroy(q);
    return r == 0 ? s : -1.0;
}

}  // namespace

int main(int argc, char **argv)
{
    long largest = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::printf("%-12s %10s %10s %14s\n", "compiler", "lines", "seconds", "us per line");
    for (bool oldParser : {false, true})
        for (long lines = 10000; lines <= largest; lines *= 10) {
            double s = compile_seconds(instrument(lines), oldParser);
            const char *name = oldParser ? "--old-parser" : "default";
            if (s < 0) {
                std::printf("%-12s %10ld    compile failed\n", name, lines);
                return 1;
            }
            std::printf("%-12s %10ld %10.3f %14.3f\n", name, lines, s, 1e6 * s / lines);
            std::fflush(stdout);
        }
    return 0;
}
