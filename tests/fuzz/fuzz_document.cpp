// The input is a unified document (options, orchestra, score and embedded
// files), compiled from a file as a host would.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::enter_scratch_directory();
    fuzzsupport::write_file("input.qld", data, size);
    fuzzsupport::run(nullptr, nullptr, {"input.qld"}, 8);
    return 0;
}
