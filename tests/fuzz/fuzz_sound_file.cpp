// The input is a sound file, read into tables by GEN01 (whole file, and a
// fixed size from an offset) and played from them.
#include "fuzz_support.h"

namespace {
const std::string kOrchestra = std::string(fuzzsupport::kRates) +
                               "instr 1\na1 loscil 1, 1, 1\nout a1\nendin\n"
                               "instr 2\na1 oscili 1, 100, 2\nout a1\nendin\n";
constexpr const char *kScore = "f1 0 0 1 \"input.snd\" 0 0 0\n"
                               "f2 0 1024 1 \"input.snd\" 0.001 0 0\n"
                               "i1 0 0.05\ni2 0 0.05\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::enter_scratch_directory();
    fuzzsupport::write_file("input.snd", data, size);
    fuzzsupport::run(kOrchestra.c_str(), kScore, {}, 8);
    return 0;
}
