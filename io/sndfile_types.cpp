// Names, file-type codes and sample sizes of libsndfile's file types and
// sample formats.
#include "io/sndfile_types.h"

#include "engine/core/engine.h"
#include "engine/core/subsystems.h"

#include <sndfile.h>

namespace {

// Maps libsndfile's major file types and subformats to the engine's file-type codes, sample sizes,
// default formats, display names and data limits. The functions are plain switches that share no
// state, and an unknown value ends in the default branch instead of raising an error. Type
// arguments are the major format already shifted right by 16, and this helper shifts the case
// labels to match: SF_FORMAT_WAV, 0x010000, becomes 1.
constexpr int major(int sfMajor) { return sfMajor >> 16; }

}  // namespace

extern "C" {

// Only AIFF depends on `format`; for the other types the argument is ignored. AIFF with
// SF_FORMAT_FLOAT gives 13, with SF_FORMAT_PCM_16 it gives 12.
int type2qlfiletype(int type, int format)
{
    switch (type) {
    case major(SF_FORMAT_WAV): return 14;
    case major(SF_FORMAT_AIFF):
        // Plain AIFF holds only signed integer PCM; anything else is AIFC.
        switch (format) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32: return 12;
        default: return 13;
        }
    case major(SF_FORMAT_AU): return 15;
    case major(SF_FORMAT_RAW): return 10;
    case major(SF_FORMAT_PAF): return 30;
    case major(SF_FORMAT_SVX): return 33;
    case major(SF_FORMAT_NIST): return 29;
    case major(SF_FORMAT_VOC): return 34;
    case major(SF_FORMAT_IRCAM): return 11;
    case major(SF_FORMAT_W64): return 17;
    case major(SF_FORMAT_MAT4): return 27;
    case major(SF_FORMAT_MAT5): return 28;
    case major(SF_FORMAT_PVF): return 31;
    case major(SF_FORMAT_XI): return 35;
    case major(SF_FORMAT_HTK): return 26;
    case major(SF_FORMAT_SDS): return 32;
    case major(SF_FORMAT_AVR): return 25;
    case major(SF_FORMAT_WAVEX): return 18;
    case major(SF_FORMAT_SD2): return 16;
    case major(SF_FORMAT_FLAC): return 19;
    case major(SF_FORMAT_CAF): return 20;
    case major(SF_FORMAT_WVE): return 21;
    case major(SF_FORMAT_OGG): return 22;
    case major(SF_FORMAT_MPC2K): return 23;
    case major(SF_FORMAT_RF64): return 24;
    default: return 36;
    }
}

int sftype2qlfiletype(int sfFormat)
{
    // The 0xFFF mask drops the byte-order bits that sit above the major type. 0x10010002,
    // little-endian 16-bit WAV, splits into type 1 and format 2 and so gives 14.
    return type2qlfiletype((sfFormat >> 16) & 0xFFF, sfFormat & 0xFFFF);
}

int sfsampsize(int format)
{
    // The mask lets a caller pass a whole format word: 0x010002 is reduced to 2, SF_FORMAT_PCM_16,
    // and gives 2 bytes instead of the fallback 1.
    switch (format & 0xFFFF) {
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_DPCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 1;
    }
}

int default_sample_format(int type)
{
    switch (type) {
    case major(SF_FORMAT_OGG): return SF_FORMAT_VORBIS;
    case major(SF_FORMAT_XI): return SF_FORMAT_DPCM_16;
    case major(SF_FORMAT_WVE): return SF_FORMAT_ALAW;
    default: return SF_FORMAT_PCM_16;
    }
}

const char *type2string(int type)
{
    switch (type) {
    case major(SF_FORMAT_WAV): return "WAV";
    case major(SF_FORMAT_AIFF): return "AIFF";
    case major(SF_FORMAT_AU): return "AU";
    case major(SF_FORMAT_RAW): return "RAW";
    case major(SF_FORMAT_PAF): return "PAF";
    case major(SF_FORMAT_SVX): return "SVX";
    case major(SF_FORMAT_NIST): return "NIST";
    case major(SF_FORMAT_VOC): return "VOC";
    case major(SF_FORMAT_IRCAM): return "IRCAM";
    case major(SF_FORMAT_W64): return "W64";
    case major(SF_FORMAT_MAT4): return "MAT4";
    case major(SF_FORMAT_MAT5): return "MAT5";
    case major(SF_FORMAT_PVF): return "PVF";
    case major(SF_FORMAT_XI): return "XI";
    case major(SF_FORMAT_HTK): return "HTK";
    case major(SF_FORMAT_SDS): return "SDS";
    case major(SF_FORMAT_SD2): return "SD2";
    case major(SF_FORMAT_FLAC): return "FLAC";
    case major(SF_FORMAT_CAF): return "CAF";
    case major(SF_FORMAT_WVE): return "WVE";
    case major(SF_FORMAT_OGG): return "OGG";
    case major(SF_FORMAT_MPC2K): return "MPC2K";
    case major(SF_FORMAT_RF64): return "RF64";
    default: return Str("unknown");
    }
}

// Unlike in sfsampsize, nothing is masked here, so `format` must be the bare subformat; a whole
// format word such as 0x010002 ends as "unknown".
const char *getstrformat(int format)
{
    switch (format) {
    case SF_FORMAT_PCM_S8: return Str("signed chars");
    case SF_FORMAT_PCM_16: return Str("shorts");
    case SF_FORMAT_PCM_24: return Str("24bit ints");
    case SF_FORMAT_PCM_32: return Str("longs");
    case SF_FORMAT_PCM_U8: return Str("unsigned bytes");
    case SF_FORMAT_FLOAT: return Str("floats");
    case SF_FORMAT_DOUBLE: return Str("double floats");
    case SF_FORMAT_ULAW: return Str("ulaw bytes");
    case SF_FORMAT_ALAW: return Str("alaw bytes");
    case SF_FORMAT_VORBIS: return Str("vorbis encoding");
    case SF_FORMAT_DPCM_16: return Str("16-bit DPCM");
    default: return Str("unknown");
    }
}

}  // extern "C"

namespace quarel {

// The limit is 4294967296 - 1048576 = 4293918720 bytes, which is 1073479680 frames of 16-bit
// stereo. The 64-bit operands are needed because 1 << 32 does not fit a 32-bit int.
int64_t sound_data_limit(int type)
{
    switch (type) {
    case major(SF_FORMAT_WAV):
    case major(SF_FORMAT_WAVEX):
    case major(SF_FORMAT_AIFF):
    case major(SF_FORMAT_SVX):
        // The header and its chunks (format, PEAK, strings) are counted in
        // the same 32 bits; libsndfile keeps them far below the 1 MiB left.
        return (int64_t{1} << 32) - (int64_t{1} << 20);
    // write_out in sound_out.cpp tests for a limit above 0 before it counts, so 0 switches the
    // check off.
    default: return 0;
    }
}

}  // namespace quarel
