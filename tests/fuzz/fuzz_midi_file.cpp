// The input is a standard MIDI file, played into an orchestra whose
// instrument reads the note it is given.
#include "fuzz_support.h"

namespace {
const std::string kOrchestra = std::string(fuzzsupport::kRates) +
                               "massign 0, 1\n"
                               "instr 1\ni1 cpsmidi\ni2 veloc\nk1 = p3\nendin\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::enter_scratch_directory();
    fuzzsupport::write_file("input.mid", data, size);
    fuzzsupport::run(kOrchestra.c_str(), "f0 1\n", {"-F", "input.mid"}, 100);
    return 0;
}
