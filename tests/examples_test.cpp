// The README's example lines, run as written on the pieces in examples/:
// the orchestra and score pair, with either compiler, renders the same file
// as the unified document it was taken from.
#include "tests/e2e_support.h"

#include <string>
#include <vector>

namespace {

using e2e::RunResult;
using e2e::TempDir;

std::string example(const char *name) { return std::string(QUAREL_SOURCE_DIR) + "/examples/" + name; }

TEST(Example, OrchestraAndScoreRenderAsTheDocument)
{
    TempDir dir;
    e2e::writeFile(dir.file("hello.qld"), e2e::readFile(example("hello.qld")));
    RunResult doc = e2e::runHost({"hello.qld"}, dir);
    ASSERT_EQ(doc.exitCode, 0) << doc.err;
    const std::string reference = e2e::readFile(dir.file("hello.wav"));
    ASSERT_FALSE(reference.empty());
    for (const std::vector<std::string> &compiler : {std::vector<std::string>{}, {"--old-parser"}}) {
        std::vector<std::string> args = compiler;
        for (const char *a : {"-o", "out.wav"})
            args.emplace_back(a);
        args.push_back(example("piece.orc"));
        args.push_back(example("piece.sco"));
        RunResult r = e2e::runHost(args, dir);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(e2e::readFile(dir.file("out.wav")), reference) << (compiler.empty() ? "default" : compiler[0]);
    }
}

}  // namespace
