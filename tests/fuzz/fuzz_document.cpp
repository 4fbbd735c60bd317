// The input is a unified document (options, orchestra, score and embedded
// files), compiled from a file as a host would.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text = fuzzsupport::text_of(data, size);
    if (fuzzsupport::may_loop_forever(text) || fuzzsupport::may_write_elsewhere(text) ||
        fuzzsupport::performs_whole_score(text))
        return -1;
    // The score sections (from a score tag to the end) obey the score's rule.
    size_t score = text.find("<QlScore");
    if (score != std::string::npos && fuzzsupport::asks_for_ages(text.substr(score)))
        return -1;
    fuzzsupport::enter_scratch_directory();
    fuzzsupport::write_file("input.qld", data, size);
    fuzzsupport::run(nullptr, nullptr, {"input.qld"}, 8);
    return 0;
}
