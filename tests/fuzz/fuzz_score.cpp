// The input is a score, read, sorted and performed briefly by an orchestra
// whose instruments use their p-fields and a table.
#include "fuzz_support.h"

namespace {
const std::string kOrchestra = std::string(fuzzsupport::kRates) +
                               "instr 1\na1 oscili p4, p5, 1\nout a1\nendin\n"
                               "instr 2\nk1 = p4 + p5\nendin\n"
                               "instr 3\ni1 = p6\nendin\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string score = fuzzsupport::text_of(data, size);
    if (fuzzsupport::asks_for_ages(score))
        return -1;
    fuzzsupport::run(kOrchestra.c_str(), score.c_str(), {}, 32);
    return 0;
}
