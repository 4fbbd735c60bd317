// The input is a data file that an opcode or a table GEN names: its first
// byte picks the reader (LPC analysis, additive analysis, numbers in text,
// a saved table as text or binary, a binary or text dump, MP3, PVOC-EX),
// the rest is the file, read at init and played for a few periods.
#include "fuzz_support.h"

namespace {

struct Reader {
    const char *file;
    const char *instruments;
    const char *score;
};

const Reader kReaders[] = {
    // LPC analysis: a header's file read as it stands and the same bytes
    // without a header; poles and coefficients feed every consumer.
    {"input.lpc",
     "instr 1\nkt line 0, p3, 3\nasig rand 1\nlpslot 0\n"
     "krmr, krmo, kerr, kcps lpread kt, \"input.lpc\"\n"
     "a1 lpreson asig\nout a1 * krmr\nendin\n"
     "instr 2\nkt line 0, p3, 1\nasig rand 1\nlpslot 1\n"
     "k1, k2, k3, k4 lpread kt, \"input.lpc\", 6, 100\n"
     "a1 lpfreson asig, 1.5\na2 lpreson asig\nout a1 + a2\nendin\n"
     "instr 3\nasig rand 1\nlpslot 2\nk1, k2, k3, k4 lpread 0.02, \"input.lpc\"\n"
     "lpslot 3\nk5, k6, k7, k8 lpread 0.5, \"input.lpc\"\n"
     "lpslot 4\nlpinterp 2, 3, 0.3\na1 lpreson asig\nkcf, kbw lpform 1\nout a1\nendin\n"
     "instr 4\nasig rand 1\nlpslot 5\nk1, k2, k3, k4 lpread 1e9, \"input.lpc\"\n"
     "a1 lpfreson asig, 0.5\nout a1\nendin\n",
     "i1 0 0.1\ni2 0 0.1\ni3 0 0.1\ni4 0 0.1\n"},
    // Additive analysis, at normal, fast and held speed.
    {"input.ads",
     "instr 1\na1 adsyn 1, 1, 1, \"input.ads\"\nout a1\nendin\n"
     "instr 2\na1 adsyn 0.5, 2, 40, \"input.ads\"\nout a1\nendin\n"
     "instr 3\na1 adsyn 1, -1, 0, \"input.ads\"\nout a1\nendin\n",
     "i1 0 0.1\ni2 0 0.1\ni3 0 0.1\n"},
    // Numbers in text: GEN23 at deferred and fixed size, GEN28's
    // trajectory moving a source, fini looping and not.
    {"input.txt",
     "gi1 ftgen 0, 0, 0, -23, \"input.txt\"\n"
     "instr 1\nk1 table 3, 1\nk2 tablei 0.5, 2, 1\na1 oscili 1, 100, 2\n"
     "ilen = ftlen(1)\nout a1 + k1 + k2\nendin\n"
     "instr 2\nasig rand 1\na1, a2, a3, a4 space asig, 3, 0, 0, 0, 0\nout a1 + a2 + a3 + a4\nendin\n"
     "instr 3\ni1 init 0\ni2 init 0\ni3 init 0\nfini \"input.txt\", 0, 0, i1, i2, i3\n"
     "i4 init 0\nfini \"input.txt\", 0, 1, i4, i1, i2, i3, i4, i1\nendin\n",
     "f1 0 0 -23 \"input.txt\"\nf2 0 16 -23 \"input.txt\"\nf3 0 0 -28 \"input.txt\"\n"
     "i1 0 0.1\ni2 0 0.1\ni3 0 0.01\ni3 0.02 0.01\n"},
    // A saved table as text, loaded at init and every period, then played.
    {"input.tab",
     "instr 1\nftload \"input.tab\", 1, 1, 2\na1 loscil 1, 100, 1\na2 oscili 1, 100, 2\n"
     "k1 tablei 0.5, 1, 1\nk2 table 2.5, 2\nout a1 + a2 + k1 + k2\nendin\n"
     "instr 2\nftloadk \"input.tab\", 1, 1, 3\na1 loscil3 1, 50, 3\nout a1\nendin\n",
     "f3 0 8 10 1\ni1 0 0.1\ni2 0 0.05\n"},
    // A saved table in binary.
    {"input.tab",
     "instr 1\nftload \"input.tab\", 0, 1, 2\na1 loscil 1, 100, 1\na2 oscili 1, 100, 2\n"
     "k1 tablei 0.5, 1, 1\nk2 table 2.5, 2\nout a1 + a2 + k1 + k2\nendin\n"
     "instr 2\nftloadk \"input.tab\", 1, 0, 3\na1 loscil3 1, 50, 3, 1, 1\nout a1\nendin\n",
     "f3 0 8 10 1\ni1 0 0.1\ni2 0 0.05\n"},
    // Binary dumps and raw samples: readk in each binary format, fini's
    // records, fin and fink.
    {"input.dat",
     "instr 1\nk1 readk \"input.dat\", 1, 0.01\nk2 readk \"input.dat\", 4, 0.01\n"
     "k3 readk \"input.dat\", 5, 0.02\nk4 readk \"input.dat\", 6, 0.01\n"
     "k5, k6 readk2 \"input.dat\", 4, 0.01\nk7, k8, k9 readk3 \"input.dat\", 5, 0.01\n"
     "ka, kb, kc, kd readk4 \"input.dat\", 6, 0.01\nendin\n"
     "instr 2\ni1 init 0\ni2 init 0\nfini \"input.dat\", 0, 2, i1, i2\nendin\n"
     "instr 3\na1 init 0\na2 init 0\nfin \"input.dat\", 0, 0, a1\n"
     "fin \"input.dat\", 1, 1, a1, a2\nk1 init 0\nfink \"input.dat\", 0, 1, k1\n"
     "out a1 + a2 + k1\nendin\n",
     "i1 0 0.1\ni2 0 0.01\ni2 0.02 0.01\ni3 0 0.1\n"},
    // Text dumps: readk's integers and reals, readks's lines.
    {"input.dmp",
     "instr 1\nk1 readk \"input.dmp\", 7, 0.01\nk2 readk \"input.dmp\", 8, 0.01\n"
     "k3, k4 readk2 \"input.dmp\", 8, 0.02\nk5, k6, k7, k8 readk4 \"input.dmp\", 7, 0.01\n"
     "S1 readks \"input.dmp\", 0.01\nendin\n",
     "i1 0 0.1\n"},
    // MP3: GEN49 at deferred and fixed size in each channel mode, mp3in
    // with skips and buffer sizes, mp3len.
    {"input.mp3",
     "instr 1\na1, a2 mp3in \"input.mp3\"\nout a1 + a2\nendin\n"
     "instr 2\na1, a2 mp3in \"input.mp3\", 0.01, 0, 0, 6\nout a1 + a2\nendin\n"
     "instr 3\nilen mp3len \"input.mp3\"\na1 loscil 1, 1, 1\na2 oscili 1, 100, 2\n"
     "a3 oscili 1, 100, 3\nout a1 + a2 + a3\nendin\n",
     "f1 0 0 49 \"input.mp3\" 0 0\nf2 0 1024 49 \"input.mp3\" 0.01 2\n"
     "f3 0 256 49 \"input.mp3\" 0 4\nf4 0 0 49 \"input.mp3\" 0 1\n"
     "i1 0 0.1\ni2 0 0.1\ni3 0 0.1\n"},
    // PVOC-EX magnitudes averaged by GEN43, over all channels and one.
    {"input.pvx",
     "instr 1\na1 oscili 1, 100, 1\nk1 tablei 3.5, 2\nout a1 + k1\nendin\n",
     "f1 0 1024 43 \"input.pvx\" 0\nf2 0 64 43 \"input.pvx\" 1\ni1 0 0.05\n"},
};

constexpr size_t kReaderCount = sizeof kReaders / sizeof kReaders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const Reader &r = kReaders[data[0] % kReaderCount];
    fuzzsupport::enter_scratch_directory();
    fuzzsupport::write_file(r.file, data + 1, size - 1);
    std::string orchestra = std::string(fuzzsupport::kRates) + r.instruments;
    fuzzsupport::run(orchestra.c_str(), r.score, {}, 12);
    return 0;
}
