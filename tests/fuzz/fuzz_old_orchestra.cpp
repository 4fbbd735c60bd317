// The input is an orchestra in the older dialect, compiled with
// "--old-parser" and performed briefly with a score that starts the first
// instruments. Seeds and dictionary are the orchestra target's.
#include "fuzz_support.h"

namespace {
constexpr const char *kScore = "f1 0 1024 10 1\ni1 0 0.05\ni2 0 0.05\ni3 0 0.05\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string orchestra = fuzzsupport::text_of(data, size);
    if (fuzzsupport::may_loop_forever(orchestra) ||
        fuzzsupport::may_write_elsewhere(orchestra))
        return -1;
    fuzzsupport::run(orchestra.c_str(), kScore, {"--old-parser"}, 8);
    return 0;
}
