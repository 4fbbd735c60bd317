// The input is what a host hands a running performance as line events:
// messages separated by zero bytes, each given to quarelInputMessage
// between two performed periods. A message that starts with byte 1 is a
// quarelScoreEvent call instead: a letter, then p-fields as 4-byte floats;
// byte 2 makes it quarelScoreEventAbsolute, the first float the offset.
// The whole input is also the "-L" file, read in the first period.
#include "fuzz_support.h"

namespace {
const std::string kOrchestra = std::string(fuzzsupport::kRates) +
                               "instr 1\na1 oscili p4, p5, 1\nout a1\nendin\n"
                               "instr 2\nk1 = p4 + p5\nendin\n"
                               "instr 3\ni1 = p6\nendin\n"
                               "instr named\nk1 = p4\nendin\n";
const char *const kScore = "f1 0 256 10 1\nf0 3600\n";
constexpr int kPeriods = 64;

void score_event(QUAREL *q, const char *data, size_t size)
{
    if (size < 2)
        return;
    char type = data[1];
    std::vector<MYFLT> p((size - 2) / sizeof(float));
    for (size_t i = 0; i < p.size(); i++) {
        float f;
        std::memcpy(&f, data + 2 + i * sizeof f, sizeof f);
        p[i] = static_cast<MYFLT>(f);
    }
    if (data[0] == '\1')
        quarelScoreEvent(q, type, p.data(), static_cast<int>(p.size()));
    else if (!p.empty())
        quarelScoreEventAbsolute(q, type, p.data() + 1, static_cast<int>(p.size()) - 1, p[0]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input = fuzzsupport::text_of(data, size);
    fuzzsupport::enter_scratch_directory();
    QUAREL *q = quarelCreate(nullptr);
    if (!q)
        return 0;
    quarelSetMessageCallback(q, fuzzsupport::discard);
    fuzzsupport::write_file("lines", data, size);
    const char *argv[] = {"quarel", "-n", "-d", "-m0", "-Llines", nullptr};
    if (quarelCompileFromStrings(q, kOrchestra.c_str(), kScore, 5, const_cast<char **>(argv)) ==
        0) {
        size_t at = 0;
        int i = 0;
        while (i < kPeriods) {
            if (at <= input.size()) {
                size_t end = input.find('\0', at);
                if (end == std::string::npos)
                    end = input.size();
                std::string message = input.substr(at, end - at);
                at = end + 1;
                if (!message.empty() && (message[0] == '\1' || message[0] == '\2'))
                    score_event(q, message.data(), message.size());
                else
                    quarelInputMessage(q, message.c_str());
            }
            if (quarelPerformKsmps(q) != 0 || quarelPerformKsmps(q) != 0)
                break;
            i += 2;
        }
    }
    quarelDestroy(q);
    return 0;
}
