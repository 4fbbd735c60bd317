// One fixed orchestra rendered at ksmps 1, 7, 10 and 64 into one, two and
// four output channels must give exactly the samples recorded in
// tests/data/render_identity.f32: the oscillators in all their rate
// variants, the segment and release envelopes, every output opcode as
// first writer and as adder, and periods with no output at all. Faster
// loops may not change a single bit of what they compute.
//
// After a deliberate change of these samples, run the test with
// QUAREL_RECORD_RENDER_IDENTITY=1 to record the fixture anew.
#include "e2e_support.h"

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>

namespace {

using e2e::Engine;

// Output statements of each instrument for a channel count: the signals as1
// to as4 of the instrument, written so every output opcode runs.
std::string outputs(int instr, int nchnls)
{
    switch (nchnls * 10 + instr) {
    case 11: return "out as1\n";
    case 12: return "out as1 + as2\nout as3, as4\n";  // the second signal has no channel
    case 13: return "out as1 + as2 + as3 + as4\n";
    case 21: return "outs as1, as2\n";
    case 22: return "outs1 as1\nouts2 as2\nout as3\nouts as4, as1, as2\n";
    case 23: return "outch 2, as1, 3, as2, 1.4, as3\nouts as4, as4\n";
    case 41: return "outq as1, as2, as3, as4\n";
    case 42: return "outq1 as1\nouts2 as2\noutq3 as3\noutq4 as4\nouts1 as1\noutq2 as2\n";
    case 43: return "outc as1, as2, as3\nout as1, as2, as3, as4, as1\noutch 1.5, as4, 4, as2\n";
    }
    return "";
}

std::string orchestra(int ksmps, int nchnls)
{
    std::string o = "sr = 4000\nksmps = " + std::to_string(ksmps) +
                    "\nnchnls = " + std::to_string(nchnls) + "\n0dbfs = 1\n";
    // Control-rate envelopes and oscillators, audio oscillators of k-rate
    // inputs (.kk), a zero-length segment and a held end.
    o += "instr 1\n"
         "kenv linseg 0, 0.05, 0.8, 0, 0.3, 0.03, 0.6\n"
         "kf line p4, p3, p4 * 1.5\n"
         "k1 oscil 0.1, 7, 1\n"
         "k2 oscili 0.1, 11, 2, -1\n"
         "k3 oscil3 0.1, -13, 3, 0.75\n"
         "as1 oscil kenv, kf, 1\n"
         "as2 oscili kenv * 0.5, kf * 1.01, 2, 0.3\n"
         "as3 oscil3 kenv * 0.25, -kf, 1, 0.25\n"
         "as4 oscili 0.2 + k1 + k2 + k3, kf * 0.5, 3, -1\n" +
         outputs(1, nchnls) + "endin\n";
    // Audio-rate amplitudes and frequencies (.ka, .ak, .aa), audio linseg
    // and linsegb with zero-length segments.
    o += "instr 2\n"
         "aenv linseg 0, 0.03, 1, 0.05, 0.5, 0, 0.9, 0.05, 0, 0, 0.2\n"
         "aenb linsegb 0, 0.02, 0.7, 0.06, 0.2, 0.06, 0.4, 0.09, 0.1\n"
         "afm oscili 150, 3.3, 1\n"
         "acps = p4 + afm\n"
         "a1 oscil aenv, acps, 1\n"
         "a2 oscil 0.3, acps, 2\n"
         "a3 oscil aenb, p4, 1, -1\n"
         "a4 oscili aenv, acps, 2\n"
         "a5 oscili 0.4, acps * 1.5, 1\n"
         "a6 oscili aenb, p4 * 2, 3\n"
         "a7 oscil3 aenv, acps, 1\n"
         "a8 oscil3 0.3, acps, 2\n"
         "a9 oscil3 aenb, -p4, 3\n"
         // an amplitude that is the output signal itself
         "a10 = aenv\na10 oscili a10, p4 * 1.5, 2\n"
         "a11 = aenb\na11 oscil a11, p4 * 0.75, 1\n"
         "as1 = a1 + a4 + a7\nas2 = a2 + a5 + a8\nas3 = a3 + a6 + a9\nas4 = a1 - a5 + a10 + a11\n" +
         outputs(2, nchnls) + "endin\n";
    // The other segment envelopes at both rates, and a linseg whose first
    // duration of 0 skips its set-up.
    o += "instr 3\n"
         "kl linseg 0.5, 0, 1, 0.1, 0.2\n"
         "al line 0.1, p3, 0.4\n"
         "ae expon 0.5, p3, 0.01\n"
         "ke expon 0.2, p3, 0.6\n"
         "ax expseg 0.01, 0.04, 0.5, 0.04, 0.05, 0.1, 0.3\n"
         "kx expseg 0.3, 0.05, 0.05, 0.02, 0.1\n"
         "aa expsega 0.001, 0.03, 0.6, 0.05, 0.02\n"
         "ac cosseg 0, 0.04, 1, 0, 0.5, 0.05, 0\n"
         "kc cosseg 1, 0.06, 0, 0.04, 0.5\n"
         "ao oscili 0.5, p4, 1\n"
         "as1 = ao * al + kl\nas2 = ao * ae * ke\nas3 = ao * ax * kx + aa\nas4 = ao * ac * kc\n" +
         outputs(3, nchnls) + "endin\n";
    // The release forms: the notes' ends start their release segments.
    o += "instr 4\n"
         "klr linsegr 0, 0.02, 0.8, 0.03, 0.4, 0.04, 0\n"
         "ar linsegr 0, 0.03, 0.6, 0.05, 0\n"
         "axr expsegr 0.01, 0.02, 0.7, 0.05, 0.001\n"
         "kxr expsegr 0.5, 0.03, 0.05, 0.04, 0.2\n"
         "acr cossegr 0, 0.02, 1, 0.04, 0\n"
         "aad adsr 0.01, 0.02, 0.5, 0.03\n"
         "kmd madsr 0.02, 0.01, 0.6, 0.04, 0.005\n"
         "axd xadsr 0.015, 0.02, 0.4, 0.02\n"
         "amx mxadsr 0.01, 0.03, 0.3, 0.05\n"
         "ao oscili 0.5, p4, 2\n"
         "as1 = ao * (klr + ar)\nas2 = ao * axr * kxr\nas3 = ao * (acr + aad)\n"
         "as4 = ao * (kmd + axd + amx)\n" +
         outputs(3, nchnls) + "endin\n";
    return o;
}

// Overlapping notes, reused instances, a period where only one instrument
// sounds and a gap where none does.
const char *kScore =
    "f 1 0 1024 10 1\n"
    "f 2 0 256 10 1 0.5 0.3 0.25\n"
    "f 3 0 512 7 0 256 1 256 -1\n"
    "i 1 0 0.12 300\n"
    "i 1 0.05 0.1 450\n"
    "i 2 0.02 0.15 220\n"
    "i 3 0.1 0.12 170\n"
    "i 1 0.2 0.06 -500\n"
    "i 2 0.21 0.05 330\n"
    "i 3 0.29 0.03 90\n"
    "i 4 0.01 0.09 260\n"
    "i 4 0.16 0.05 410\n"
    "e\n";

struct Render {
    int ksmps, nchnls;
    std::vector<float> samples;
};

std::vector<Render> render_all()
{
    std::vector<Render> all;
    for (int ksmps : {1, 7, 10, 64}) {
        for (int nchnls : {1, 2, 4}) {
            Engine e;
            Render r{ksmps, nchnls, {}};
            EXPECT_EQ(e.compile(orchestra(ksmps, nchnls), kScore), 0) << e.messages();
            r.samples = e.performAll();
            EXPECT_EQ(e.count("ERROR"), 0u) << e.messages();
            all.push_back(std::move(r));
        }
    }
    return all;
}

// The fixture: per render its sample count (uint32) and its samples, all
// little-endian, in the order of render_all.
const std::string kFixture = e2e::fixture("render_identity.f32");

TEST(RenderIdentity, SamplesMatchTheRecordedRender)
{
    std::vector<Render> renders = render_all();
    if (std::getenv("QUAREL_RECORD_RENDER_IDENTITY")) {
        ASSERT_FALSE(HasFailure()) << "nothing recorded";
        std::ofstream f(kFixture, std::ios::binary);
        for (const Render &r : renders) {
            uint32_t n = static_cast<uint32_t>(r.samples.size());
            f.write(reinterpret_cast<const char *>(&n), sizeof n);
            f.write(reinterpret_cast<const char *>(r.samples.data()),
                    static_cast<std::streamsize>(n * sizeof(float)));
        }
        ASSERT_TRUE(f.good());
        GTEST_SKIP() << "recorded " << kFixture;
    }
    std::string data = e2e::readFile(kFixture);
    ASSERT_FALSE(data.empty()) << "missing " << kFixture;
    size_t at = 0;
    for (const Render &r : renders) {
        SCOPED_TRACE(testing::Message() << "ksmps " << r.ksmps << ", nchnls " << r.nchnls);
        uint32_t n = 0;
        ASSERT_LE(at + sizeof n, data.size());
        std::memcpy(&n, data.data() + at, sizeof n);
        at += sizeof n;
        ASSERT_LE(at + n * sizeof(float), data.size());
        ASSERT_EQ(r.samples.size(), n);
        // Some of each render must be sound, or the comparison shows little.
        size_t sounding = 0;
        for (size_t i = 0; i < n; i++) {
            float want;
            std::memcpy(&want, data.data() + at + i * sizeof(float), sizeof want);
            uint32_t a, b;
            std::memcpy(&a, &want, sizeof a);
            std::memcpy(&b, &r.samples[i], sizeof b);
            if (a != b) {
                ADD_FAILURE() << "first difference at sample " << i << " (frame " << i / r.nchnls
                              << ", channel " << i % r.nchnls + 1 << "): recorded " << want
                              << " (0x" << std::hex << a << "), rendered " << r.samples[i]
                              << " (0x" << b << ")";
                break;
            }
            sounding += want != 0.0f;
        }
        EXPECT_GT(sounding, n / 2);
        at += n * sizeof(float);
    }
    EXPECT_EQ(at, data.size()) << "the fixture holds more renders than the test makes";
}

}  // namespace
