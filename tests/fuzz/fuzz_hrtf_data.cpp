// The input is an HRTF data file: the first byte says whether it is used
// as it stands (sizes the loaders must refuse) or repeated to the sizes the
// spectral and compact files need (contents the spatialisers must survive).
// Every binaural opcode then plays a moving source through it.
#include "fuzz_support.h"

namespace {
constexpr const char *kOrchestra =
    "sr = 44100\nksmps = 128\nnchnls = 2\n0dbfs = 1\n"
    "instr 1\nasrc rand 1\nkaz line -400, p3, 800\nkel line -60, p3, 200\n"
    "a1, a2 hrtfmove asrc, kaz, kel, \"hrtf.dat\", \"hrtf.dat\", 0, 2\n"
    "a3, a4 hrtfmove asrc, kaz, kel, \"hrtf.dat\", \"hrtf.dat\", 1\n"
    "a5, a6 hrtfstat asrc, 123, 45, \"hrtf.dat\", \"hrtf.dat\", 9\n"
    "a7, a8 hrtfmove2 asrc, kaz, kel, \"hrtf.dat\", \"hrtf.dat\", 8\n"
    "a9, a10 hrtfmove asrc, kaz, kel, \"hrtf96.dat\", \"hrtf96.dat\", 0, 3, 96000\n"
    "a11, a12 hrtfer asrc, kaz, kel, \"HRTFcompact\"\n"
    "outs a1 + a3 + a5 + a7 + a9 + a11, a2 + a4 + a6 + a8 + a10 + a12\nendin\n";
constexpr const char *kScore = "i1 0 0.05\n";

void write_sized(const char *name, const uint8_t *data, size_t size, size_t want)
{
    std::vector<uint8_t> v(want);
    for (size_t i = 0; i < want; i++)
        v[i] = data[i % size];
    fuzzsupport::write_file(name, v.data(), v.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzzsupport::enter_scratch_directory();
    const bool asIs = data[0] & 1;
    data++;
    size--;
    if (asIs) {
        for (const char *name : {"hrtf.dat", "hrtf96.dat", "HRTFcompact"})
            fuzzsupport::write_file(name, data, size);
    } else {
        write_sized("hrtf.dat", data, size, 368 * 128 * 4);
        write_sized("hrtf96.dat", data, size, 368 * 256 * 4);
        write_sized("HRTFcompact", data, size, 368 * 512);
    }
    fuzzsupport::run(kOrchestra, kScore, {}, 20);
    return 0;
}
