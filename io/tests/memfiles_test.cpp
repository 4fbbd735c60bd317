// The caches of files loaded whole: data files by name, sound files with
// their loop data.
#include "io/memfiles.h"
#include "io/tests/render_fixture.h"
#include "opcodes/core/tests/ops_fixture.h"

#include <cmath>
#include <fstream>

using rendertest::TempDir;
using rendertest::write_sound;

namespace {

// Counts the runs of swap_pairs. It outlives a single test, so a test that checks it sets it to
// zero first.
int callbackRuns = 0;

// Swaps each pair of bytes, as a byte-order conversion would.
int swap_pairs(QUAREL *, LoadedFile *f)
{
    callbackRuns++;
    // The bound b + 1 < f->end leaves an odd last byte where it is. "abcd" becomes "badc".
    for (unsigned char *b = f->begin; b + 1 < f->end; b += 2)
        std::swap(b[0], b[1]);
    return 0;
}

// A nonzero return rejects the file: the load then gives null and keeps no entry.
int refuse(QUAREL *, LoadedFile *)
{
    return 1;
}

TEST(MemoryFiles, SharedByNameAndConvertedOnce)
{
    TempDir dir;
    std::string f = dir.file("data.bin");
    std::ofstream(f, std::ios::binary) << "abcd";
    opstest::Engine e;
    callbackRuns = 0;
    LoadedFile *a = e.q->ldmemfile2withCB(e.q, f.c_str(), 40, swap_pairs);
    ASSERT_NE(a, nullptr) << e.messages;
    // The same name must give the same pointer without a second conversion. Another swap would
    // turn "badc" back into "abcd", so the content check below would notice it too.
    LoadedFile *b = e.q->ldmemfile2withCB(e.q, f.c_str(), 40, swap_pairs);
    EXPECT_EQ(a, b);
    EXPECT_EQ(1, callbackRuns);
    EXPECT_EQ(4, a->length);
    EXPECT_EQ("badc", std::string(reinterpret_cast<char *>(a->begin), 4));
    // The end pointer is one past the last byte, not the last byte itself.
    EXPECT_EQ(a->begin + 4, a->end);
    EXPECT_NE(std::string::npos, e.messages.find("file " + f + " (4 bytes) loaded into memory"));
    // A load without a callback also finds the entry, already converted.
    EXPECT_EQ(a, e.q->ldmemfile(e.q, f.c_str()));
    // Deleting gives 0 when the entry was there and -1 when the name is unknown. The tests use the
    // -1 to prove that nothing is cached.
    EXPECT_EQ(0, delete_memfile(e.q, f.c_str()));
    EXPECT_EQ(-1, delete_memfile(e.q, f.c_str()));
    // Released files load afresh.
    LoadedFile *c = e.q->ldmemfile2(e.q, f.c_str(), 40);
    ASSERT_NE(c, nullptr);
    // No callback runs this time, so the bytes are as on disk. A surviving old entry would still
    // read "badc".
    EXPECT_EQ("abcd", std::string(reinterpret_cast<char *>(c->begin), 4));
    rlsmemfiles(e.q);
    EXPECT_EQ(-1, delete_memfile(e.q, f.c_str()));
}

TEST(MemoryFiles, FailuresLeaveNoEntry)
{
    TempDir dir;
    std::string empty = dir.file("empty.bin"), data = dir.file("d.bin");
    // Opening the stream is enough to create the file with zero bytes. The temporary closes it at
    // the end of the statement, before the engine looks.
    std::ofstream(empty, std::ios::binary).flush();
    std::ofstream(data, std::ios::binary) << "xy";
    opstest::Engine e;
    // A file without bytes fails like a missing one, but with its own message.
    EXPECT_EQ(nullptr, e.q->ldmemfile(e.q, empty.c_str()));
    EXPECT_NE(std::string::npos, e.messages.find("cannot load " + empty + ", or SADIR undefined"))
        << e.messages;
    EXPECT_EQ(-1, delete_memfile(e.q, empty.c_str()));
    EXPECT_EQ(nullptr, e.q->ldmemfile(e.q, dir.file("missing.bin").c_str()));
    EXPECT_NE(std::string::npos, e.messages.find("cannot load " + dir.file("missing.bin") + "\n"));
    // Here the reading works and the callback is what refuses the data.
    EXPECT_EQ(nullptr, e.q->ldmemfile2withCB(e.q, data.c_str(), 0, refuse));
    EXPECT_NE(std::string::npos, e.messages.find("error processing file " + data));
    // If the refused file stayed cached, the plain load at the end of this test would be a hit
    // instead of a new load.
    EXPECT_EQ(-1, delete_memfile(e.q, data.c_str()));
    // A name the record cannot hold is refused, not cut short.
    std::string longName = "/" + std::string(300, 'n');
    // Clears the earlier messages so that the search below sees only this failure.
    e.messages.clear();
    EXPECT_EQ(nullptr, e.q->ldmemfile(e.q, longName.c_str()));
    EXPECT_NE(std::string::npos, e.messages.find("cannot load " + longName));
    // After the failures the good file still loads.
    EXPECT_NE(nullptr, e.q->ldmemfile(e.q, data.c_str()));
}

TEST(MemoryFiles, SoundFileWithItsLoop)
{
    TempDir dir;
    std::string looped = dir.file("loop.wav"), plain = dir.file("plain.wav");
    const int frames = 6000;
    {
        SF_INFO info{};
        info.samplerate = 22050;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *sf = sf_open(looped.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr);
        SF_INSTRUMENT inst{};
        // Note 69 with no detune is 440 Hz, which the base frequency check below expects.
        inst.basenote = 69;
        inst.detune = 0;
        inst.gain = 0;
        inst.velocity_hi = 127;
        inst.key_hi = 127;
        inst.loop_count = 1;
        inst.loops[0].mode = SF_LOOP_FORWARD;
        inst.loops[0].start = 1000;
        inst.loops[0].end = 5000;
        // The loop is set before any frames are written, since libsndfile puts the WAV sampler
        // chunk ahead of the audio data.
        ASSERT_EQ(SF_TRUE, sf_command(sf, SFC_SET_INSTRUMENT, &inst, sizeof inst));
        std::vector<float> v = rendertest::ramp(frames, 2);
        sf_writef_float(sf, v.data(), frames);
        // Closing completes the WAV header, so it must come before the engine opens the file.
        sf_close(sf);
    }
    write_sound(plain, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000, 1, rendertest::ramp(10));
    opstest::Engine e;
    LoadedSoundFile *s = e.q->quarelLoadSoundFile(e.q, looped.c_str(), nullptr);
    ASSERT_NE(s, nullptr) << e.messages;
    EXPECT_EQ(2, s->loopMode);
    EXPECT_DOUBLE_EQ(1000, s->loopStart);
    EXPECT_DOUBLE_EQ(5000, s->loopEnd);
    EXPECT_NEAR(440.0, s->baseFrequency, 1e-9);
    {
        // The gain in dB as libsndfile reports it for this chunk.
        SF_INFO in{};
        SNDFILE *sf = sf_open(looped.c_str(), SFM_READ, &in);
        SF_INSTRUMENT inst{};
        sf_command(sf, SFC_GET_INSTRUMENT, &inst, sizeof inst);
        sf_close(sf);
        // Decibels become a factor by 10^(gain / 20): 0 dB gives 1, 20 dB gives 10.
        EXPECT_NEAR(std::pow(10.0, inst.gain * 0.05), s->scale, 1e-9);
    }
    EXPECT_EQ(frames, s->frameCount);
    EXPECT_EQ(2, s->channelCount);
    EXPECT_DOUBLE_EQ(22050, s->sampleRate);
    // Samples are interleaved, so frame 100 sits at indexes 200 and 201. In 16-bit PCM 100/4096 is
    // exactly 800/32768, so storing it loses nothing.
    EXPECT_FLOAT_EQ(100.0f / 4096, s->data[2 * 100]);
    EXPECT_FLOAT_EQ(200.0f / 4096, s->data[2 * 100 + 1]);
    // Index 12000 is one past the 6000 stereo frames: the buffer carries a zero sample after the
    // audio.
    EXPECT_EQ(0.0f, s->data[2 * frames]);
    EXPECT_NE(std::string::npos, e.messages.find("(sr = 22050 Hz, 2 channel(s), 6000 sample "
                                                 "frames) loaded into memory"));
    // A hit is the same entry, and describes it to the caller.
    SF_INFO info{};
    // The first load passed no info, so what is filled in here has to come with the hit.
    EXPECT_EQ(s, e.q->quarelLoadSoundFile(e.q, looped.c_str(), &info));
    EXPECT_EQ(frames, info.frames);
    EXPECT_EQ(22050, info.samplerate);
    EXPECT_EQ(SF_FORMAT_WAV | SF_FORMAT_PCM_16, info.format);

    LoadedSoundFile *p = e.q->quarelLoadSoundFile(e.q, plain.c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    // Without loop data the mode is 0, and base frequency and scale fall back to 1.
    EXPECT_EQ(0, p->loopMode);
    EXPECT_DOUBLE_EQ(1.0, p->baseFrequency);
    EXPECT_DOUBLE_EQ(1.0, p->scale);
    EXPECT_EQ(nullptr, e.q->quarelLoadSoundFile(e.q, dir.file("no.wav").c_str(), nullptr));
    EXPECT_NE(std::string::npos, e.messages.find("quarelLoadSoundFile(): failed to open '" +
                                                 dir.file("no.wav") + "'"));
    EXPECT_EQ(nullptr, e.q->quarelLoadSoundFile(e.q, "", nullptr));
}

}  // namespace
