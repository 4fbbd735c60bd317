// Inputs shared by the long-input benchmarks.
#pragma once

#include <cstdio>
#include <string>

// Macros A0 to A<depth>, each defined through the one before it: the
// orchestra and score languages write them alike.
inline std::string macro_chain(long depth)
{
    std::string s = "#define A0 #1#\n";
    char line[96];
    for (long i = 1; i <= depth; i++) {
        std::snprintf(line, sizeof line, "#define A%ld #$A%ld#\n", i, i - 1);
        s += line;
    }
    return s;
}
