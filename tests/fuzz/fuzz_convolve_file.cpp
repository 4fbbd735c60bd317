// The input is a convolution analysis file, read by "convolve" for one
// chosen channel, for two outputs, and by "convle" for all channels.
#include "fuzz_support.h"

namespace {
const std::string kOrchestra = std::string(fuzzsupport::kRates) +
                               "instr 1\nasig oscili 1, 100, 1\n"
                               "a1 convolve asig, \"input.qcv\", 1\nout a1\nendin\n"
                               "instr 2\nasig oscili 1, 100, 1\n"
                               "a1, a2 convolve asig, \"input.qcv\"\nout a1 + a2\nendin\n"
                               "instr 3\nasig oscili 1, 100, 1\n"
                               "a1 convle asig, \"input.qcv\"\nout a1\nendin\n";
constexpr const char *kScore = "f1 0 1024 10 1\ni1 0 0.05\ni2 0 0.05\ni3 0 0.05\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::enter_scratch_directory();
    fuzzsupport::write_file("input.qcv", data, size);
    fuzzsupport::run(kOrchestra.c_str(), kScore, {}, 8);
    return 0;
}
