// The input is an ATS analysis file, opened by every reader: header values,
// a partial at several time pointers, a noise band, the resynthesisers and
// the frame buffer with its readers.
#include "fuzz_support.h"

namespace {
// The time pointers that start at -0.1 ask for a moment before the file's first frame, and the one
// scaled by 3 starts at -0.3 and climbs three times as fast. In instrument 5 ATSbufread has to
// come first, because ATSpartialtap, ATSinterpread and ATScross read the frame buffer it fills.
const std::string kOrchestra = std::string(fuzzsupport::kRates) +
                               "instr 1\n"
                               "i0 ATSinfo \"input.ats\", 3\n"
                               "i1 ATSinfo \"input.ats\", 8\n"
                               "kt line -0.1, p3, 2\n"
                               "kf, ka ATSread kt, \"input.ats\", 1\n"
                               "kf2, ka2 ATSread kt * 3, \"input.ats\", 2\n"
                               "endin\n"
                               "instr 2\n"
                               "kt line 0, p3, 1\n"
                               "ke ATSreadnz kt, \"input.ats\", 25\n"
                               "endin\n"
                               "instr 3\n"
                               "kt line -0.1, p3, 2\n"
                               "a1 ATSadd kt, 1, \"input.ats\", 1, 2, 0, 1, 2\n"
                               "a3 ATSsinnoi kt, 1, 1, 1, \"input.ats\", 2\n"
                               "endin\n"
                               "instr 4\n"
                               "a2 ATSaddnz p4, \"input.ats\", 3, 1, 2\n"
                               "endin\n"
                               "instr 5\n"
                               "kt line -0.1, p3, 2\n"
                               "ATSbufread kt, 1, \"input.ats\", 2\n"
                               "kf, ka ATSpartialtap 2\n"
                               "ki ATSinterpread 440\n"
                               "a4 ATScross kt, 1, \"input.ats\", 1, 0.5, 0.5, 1\n"
                               "endin\n";
// Table 1 is a sine and table 2 a straight ramp from 0 to 1. The five notes overlap from time 0,
// and the extra 0.1 on i4 is the p4 that holds ATSaddnz at one fixed time.
constexpr const char *kScore = "f1 0 256 10 1\nf2 0 256 7 0 256 1\ni1 0 0.05\ni2 0 0.05\ni3 0 0.05\ni4 0 0.05 0.1\ni5 0 0.05\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::enter_scratch_directory();
    // The name is relative, so the scratch directory must be entered first, and it must match the
    // one in the orchestra. An empty input still writes a file and runs.
    fuzzsupport::write_file("input.ats", data, size);
    fuzzsupport::run(kOrchestra.c_str(), kScore, {}, 8);
    return 0;
}
