// How a render through the quarel program ends and what it leaves behind:
// non-finite samples, every listed file format, a score without events and
// an interrupted render.
#include "e2e_support.h"

#include <cmath>
#include <regex>

namespace {

using e2e::readSound;
using e2e::RunResult;
using e2e::runHost;
using e2e::TempDir;

// Left channel NaN (0/0 at init time), right channel a quarter of full scale.
const char *kNanOrc =
    "sr = 8000\nksmps = 8\nnchnls = 2\n"
    "instr 1\n"
    "  izero = p4\n"
    "  aleft = izero / izero\n"
    "  aright = 8192\n"
    "  outs aleft, aright\n"
    "endin\n";

// The per-channel counts of the end report's out-of-range line.
std::vector<int> overall_out_of_range(const std::string &err)
{
    std::smatch m;
    std::vector<int> counts;
    if (std::regex_search(err, m, std::regex("overall samples out of range:([ 0-9]*)"))) {
        std::istringstream in(m[1].str());
        for (int n; in >> n;)
            counts.push_back(n);
    }
    return counts;
}

TEST(NonFiniteOutput, WrittenAsSilenceAndCountedOutOfRange)
{
    struct Case {
        const char *flag;
        double right;  // stored value of the finite channel
    } cases[] = {{"-s", 8192}, {"-f", 0.25}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        TempDir dir;
        e2e::writeFile(dir.file("n.orc"), kNanOrc);
        e2e::writeFile(dir.file("n.sco"), "i 1 0 0.5 0\ne\n");
        RunResult r = runHost({"-d", "-W", c.flag, "-o", "out.wav", "n.orc", "n.sco"}, dir);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        e2e::Sound s = readSound(dir.file("out.wav"));
        ASSERT_TRUE(s.ok);
        ASSERT_EQ(s.info.frames, 4000);
        for (sf_count_t i = 0; i < s.info.frames; i++) {
            ASSERT_EQ(s.at(i, 0), 0) << "frame " << i;
            ASSERT_EQ(s.at(i, 1), c.right) << "frame " << i;
        }
        EXPECT_EQ(overall_out_of_range(r.err), (std::vector<int>{4000, 0})) << r.err;

        if (c.right != 0.25)
            continue;
        // The float file's peak chunk: the finite channel's peak, 0 for the other.
        SF_INFO info{};
        SNDFILE *f = sf_open(dir.file("out.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        double peaks[2] = {-1, -1};
        EXPECT_EQ(sf_command(f, SFC_GET_MAX_ALL_CHANNELS, peaks, sizeof peaks), SF_TRUE);
        sf_close(f);
        EXPECT_EQ(peaks[0], 0);
        EXPECT_NEAR(peaks[1], 0.25, 1e-4);
    }
}

}  // namespace
