// The input is a PVOC-EX analysis file, opened and read frame by frame
// through the file service (with a seek back), then loaded whole.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::enter_scratch_directory();
    fuzzsupport::write_file("input.pvx", data, size);
    QUAREL *q = quarelCreate(nullptr);
    if (!q)
        return 0;
    quarelSetMessageCallback(q, fuzzsupport::discard);
    if (quarelPreCompile(q) == 0) {
        PvocAnalysisFormat a;
        PvocWaveFormatEx w;
        int fd = pvoc_openfile(q, "input.pvx", &a, &w);
        if (fd >= 0) {
            // The reader vouches for this size: a frame lies in the file.
            std::vector<float> frame(static_cast<size_t>(a.analysisBins) * 2);
            int frames = pvoc_framecount(q, fd);
            for (int i = 0; i < frames && i < 64; i++)
                if (pvoc_getframes(q, fd, frame.data(), 1) != 1)
                    break;
            pvoc_fseek(q, fd, 1);
            pvoc_getframes(q, fd, frame.data(), 1);
            pvoc_closefile(q, fd);
        }
        LoadedPvocexFile loaded;
        PVOCEX_LoadFile(q, "input.pvx", &loaded);
    }
    quarelDestroy(q);
    return 0;
}
