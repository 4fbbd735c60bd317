// The input is the byte stream a host's MIDI read routine hands over: the
// first byte sets how many bytes each period's read gives (1 to 64) and, in
// its top two bits, options (note and velocity into p-fields, or raw
// controller mode), the next four are channel and controller numbers the orchestra passes to the
// MIDI opcodes (byte - 8, so a few lie out of range), and the rest arrives
// in those chunks over the periods, driving MIDI-activated instruments.
#include "fuzz_support.h"

#include <algorithm>

namespace {
constexpr int kPeriods = 48;

struct Feed {
    const uint8_t *data = nullptr;
    size_t size = 0, at = 0, chunk = 1;
    int period = 0, lastRead = -1;
};
Feed feed;

int in_open(QUAREL *, void **user, const char *)
{
    *user = &feed;
    return 0;
}

// One chunk a period; the engine reads until a call gives nothing.
int in_read(QUAREL *, void *user, unsigned char *buf, int size)
{
    auto *f = static_cast<Feed *>(user);
    if (f->lastRead == f->period || f->at >= f->size || size <= 0)
        return 0;
    f->lastRead = f->period;
    size_t n = std::min({f->chunk, f->size - f->at, static_cast<size_t>(size)});
    std::memcpy(buf, f->data + f->at, n);
    f->at += n;
    return static_cast<int>(n);
}

int in_close(QUAREL *, void *) { return 0; }

std::string orchestra(const int v[4])
{
    auto n = [&](int i) { return std::to_string(v[i]); };
    return std::string(fuzzsupport::kRates) +
           "ctrlinit 1, 7, 100, 64, 0\n"
           "pgmassign 5, 2\n"
           "instr 1\n"
           "inum notnum\nivel veloc 0, 1\nich midichn\nicps cpsmidi\n"
           "k1 ctrl7 ich, inum, 0, 1\nk2 midictrl inum\nk3 pchbend -1, 1\n"
           "k4 aftouch 0, 1\nk5 polyaft inum\nk6 chanctrl ich, inum\n"
           "kb cpsmidib 2\nio octmidi\nip pchmidi\nia ampmidi 1\nik = p4 + p5\n"
           "krel release\nxtratim 0.02\n"
           "a1 oscili ivel * (k1 + k4), kb, 1\nout a1\nendin\n"
           "instr 2\n"
           "k1 ctrl7 " + n(0) + ", " + n(1) + ", 0, 127\n"
           "k2 ctrl14 " + n(0) + ", " + n(1) + ", " + n(2) + ", 0, 1\n"
           "k3 midictrl " + n(2) + "\nk4 polyaft " + n(3) + "\n"
           "k5 chanctrl " + n(0) + ", " + n(3) + "\n"
           "i6 midipgm " + n(0) + "\n"
           "initc7 " + n(0) + ", " + n(2) + ", 0.5\nendin\n"
           "instr 3\n"
           "ks, kc, kd1, kd2 midiin\nkp, kpc pgmchn\nkcl, kv, kch ctlchn\n"
           "k1 linsegr 0, 0.1, 1, 0.1, 0\nendin\n"
           "instr 4\n"
           "massign " + n(0) + ", " + std::to_string(v[1] & 3) + "\n"
           "k1 midic7 " + n(3) + ", 0, 1\nendin\n";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return -1;
    feed = Feed{};
    feed.chunk = 1 + data[0] % 64;
    int v[4];
    for (int i = 0; i < 4; i++)
        v[i] = static_cast<int>(data[1 + i]) - 8;
    feed.data = data + 5;
    feed.size = size - 5;
    std::string orc = orchestra(v);

    fuzzsupport::enter_scratch_directory();
    QUAREL *q = quarelCreate(nullptr);
    if (!q)
        return 0;
    quarelSetMessageCallback(q, fuzzsupport::discard);
    if (quarelPreCompile(q) == 0) {
        quarelSetExternalMidiInOpenCallback(q, in_open);
        quarelSetExternalMidiReadCallback(q, in_read);
        quarelSetExternalMidiInCloseCallback(q, in_close);
        static const char *const kOptions[4][2] = {
            {"-m0", "-m0"},
            {"--midi-key=4", "--midi-velocity=5"},
            {"--midi-key-cps=4", "--midi-velocity-amp=5"},
            {"-+raw_controller_mode=1", "-m0"},
        };
        const char *const *extra = kOptions[data[0] >> 6];
        const char *argv[] = {"quarel", "-n", "-d", "-m0", "-Mhost", extra[0], extra[1], nullptr};
        if (quarelCompileFromStrings(q, orc.c_str(), "f1 0 256 10 1\ni4 0 3600\n", 7,
                                     const_cast<char **>(argv)) == 0) {
            for (; feed.period < kPeriods && quarelPerformKsmps(q) == 0; feed.period++) {
            }
        }
    }
    quarelDestroy(q);
    return 0;
}
