// The MPEG audio decoder kit over libmpg123: 16-bit samples in host order,
// full quality, no replay gain. A decoder owns the file it is given and
// closes it (through the engine's record of it) when released. Shared by
// GEN49 and the MP3 input opcodes.
#pragma once

#include "quarel.h"

#include <cstddef>
#include <cstdint>

namespace quarel {

struct Mp3Decoder;

struct Mp3Info {
    int layer;
    int channels;           // of the stream
    int sampleRate;
    int bitRate;            // kbps
    int64_t frames;         // MPEG frames
    int decodedSampleSize;  // bytes of one decoded sample frame
    int samplesPerFrame;
    double duration;        // seconds
};

// Channel modes of the configuration.
enum Mp3Mode { kMp3FileChannels = 0, kMp3MonoMix = 1, kMp3Stereo = 2, kMp3Left = 3, kMp3Right = 4 };

// A new decoder, or null when memory runs out.
Mp3Decoder *mp3dec_init(QUAREL *q);
int mp3dec_configure(Mp3Decoder *d, int mode);
// The decoder reads the stream from `fd` and owns `file` from now on.
int mp3dec_init_file(Mp3Decoder *d, int fd, FileHandle *file);
int mp3dec_get_info(Mp3Decoder *d, Mp3Info *info);
// Up to `bytes` bytes of samples into `buf`; *done is set first, to 0, so a
// null decoder or buffer yields nothing and a non-zero result. 0 bytes with
// result 0 is the end of the stream.
int mp3dec_decode(Mp3Decoder *d, unsigned char *buf, size_t bytes, size_t *done);
// Releases the decoder and closes its file; a null decoder is ignored.
int mp3dec_uninit(Mp3Decoder *d);
const char *mp3dec_error(int code);

// "MPEG-1 ", "MPEG-2 " or "MPEG-2.5 " by the sampling rate; "Layer I" ...
const char *mpeg_version(int sampleRate);
const char *mpeg_layer(int layer);

}  // namespace quarel
