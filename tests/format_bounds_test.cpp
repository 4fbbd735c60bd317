// Formats whose fields could never fit their text: a precision or width
// near 2^31, or of 1e8. The C formatter would build the whole field before
// anything cut it (gigabytes for a precision, seconds of padding for a
// width); every formatting opcode ends at once instead, with its error or
// its output cut where its buffer ends. One run of the program, in a child
// held to an address space and a generous time.
#include "e2e_support.h"

#include <string>
#include <vector>

namespace {

using e2e::RunResult;
using e2e::runHost;
using e2e::TempDir;

struct Case {
    std::string statement;
    std::string said;  // in the run's messages
};

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(FormatBounds, HugeFieldsEndAtOnce)
{
    struct Field {
        const char *spec, *value;
    } fields[] = {
        {"%.2147483647f", "5"}, {"%2147483647d", "5"},       {"%.100000000e", "5"},
        {"%100000000x", "5"},   {"%-2147483647s", "\"x\""},
    };
    struct Opcode {
        const char *statement;  // F: the format, V: the value
        const char *error;      // before the instrument's number
        const char *name;
    } opcodes[] = {
        {"printf_i \"F\\n\", 1, V", "INIT ERROR in instr ", "printf_i"},
        {"printf \"F\\n\", 1, V", "PERF ERROR in instr ", "printf"},
        {"S1 sprintf \"F\", V", "INIT ERROR in instr ", "sprintf"},
        {"S1 sprintfk \"F\", V", "INIT ERROR in instr ", "sprintfk"},
    };
    std::vector<Case> cases;
    for (const Opcode &o : opcodes)
        for (const Field &f : fields)
            cases.push_back({replaced(replaced(o.statement, "F", f.spec), "V", f.value),
                             o.error + std::to_string(cases.size() + 1) + ": " + o.name +
                                 ": buffer overflow"});
    // What fits prints as ever: a %g precision adds no digits, a %s one
    // none past the string.
    cases.push_back({"printf_i \"[%.2147483647g]\\n\", 1, 1.5", "[1.5]\n"});
    cases.push_back({"S1 sprintfk \"[%.2147483647s]\", \"x\"\nputs S1, 1", "[x]\n"});
    // These print what their 8,192-byte line holds, fprints a field that
    // does not fit as text.
    cases.push_back({"prints \"%.2147483647f\\n\", 5", "5." + std::string(8189, '0')});
    cases.push_back({"printks \"%2147483647d\\n\", 1, 5", std::string(8190, ' ') + "5"});
    cases.push_back({"fprints \"f.txt\", \"%.100000000e|\", 5", ""});

    std::string orc = e2e::kSmallRates, sco;
    for (size_t i = 0; i < cases.size(); i++) {
        orc += "instr " + std::to_string(i + 1) + "\n" + cases[i].statement + "\nendin\n";
        sco += "i" + std::to_string(i + 1) + " 0 0.02\n";
    }
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), orc);
    e2e::writeFile(dir.file("q.sco"), sco);
#if defined(QUAREL_TEST_ASAN) || defined(QUAREL_TEST_TSAN)
    const rlim_t space = RLIM_INFINITY;
#else
    const rlim_t space = rlim_t{1} << 30;
#endif
    RunResult r = runHost({"-n", "-d", "q.orc", "q.sco"}, dir, "/dev/null", 20, space);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(2, r.exitCode) << r.err.substr(0, 4000);
    for (const Case &c : cases)
        EXPECT_NE(std::string::npos, r.err.find(c.said)) << c.statement;
    EXPECT_EQ("%.100000000e|", e2e::readFile(dir.file("f.txt")));
#if !defined(QUAREL_TEST_ASAN) && !defined(QUAREL_TEST_TSAN)
    EXPECT_LT(r.peakKb, 200 * 1024) << "kB at the peak";
#endif
}

}  // namespace
