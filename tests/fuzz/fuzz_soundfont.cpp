// The input is a SoundFont 2 bank: loaded, listed, assigned and played by
// a preset player, an instrument player and the looper.
#include "fuzz_support.h"

namespace {
const std::string kOrchestra = std::string(fuzzsupport::kRates) +
                               "gib sfload \"input.sf2\"\n"
                               "sfplist gib\nsfilist gib\n"
                               "sfpassign 0, gib\n"
                               "instr 1\n"
                               "aL, aR sfplay3 100, 60, 1, 1, 0\n"
                               "a1 sfinstrm 100, 72, 1, 1, 0, gib\n"
                               "aX, aY sflooper 100, 48, 1, 1, 0, 0, 0.01, 0.005\n"
                               "out aL + aR + a1 + aX + aY\n"
                               "endin\n";
constexpr const char *kScore = "i1 0 0.05\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::enter_scratch_directory();
    fuzzsupport::write_file("input.sf2", data, size);
    fuzzsupport::run(kOrchestra.c_str(), kScore, {}, 8);
    return 0;
}
