// SoundFont 2 bank reader: validates the RIFF layout and builds the bank
// model. Every size, count and index from the file is checked before use.
// The file is walked chunk by chunk: the preset data is read into small
// buffers and the samples straight into the bank, so a bank costs one
// copy of its sample data, never the file twice.
#include "opcodes/granular/sfont_bank.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <sys/types.h>

namespace sfont {
namespace {

// A refusal: the text says what is wrong; `unreadable` marks a failed read
// rather than a malformed file.
struct Refusal {
    std::string what;
    bool unreadable = false;
};

[[noreturn]] void refuse(const char *format, unsigned long long a = 0, unsigned long long b = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    throw Refusal{text};
}

struct RomSample {};

inline uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline bool is_id(const uint8_t *p, const char *id) { return std::memcmp(p, id, 4) == 0; }

// The bytes of a bank: a file image in memory or an open file.
class Source {
public:
    virtual ~Source() = default;
    // n bytes at offset `at` of the file; false when they cannot be read.
    virtual bool read(uint64_t at, void *out, size_t n) = 0;

    void must_read(uint64_t at, void *out, size_t n)
    {
        if (n > 0 && !read(at, out, n)) {
            char text[96];
            std::snprintf(text, sizeof text, "reading %llu bytes at byte %llu failed",
                          static_cast<unsigned long long>(n), static_cast<unsigned long long>(at));
            throw Refusal{text, true};
        }
    }
};

class MemorySource final : public Source {
public:
    MemorySource(const uint8_t *p, size_t n) : image(p), size(n) {}
    bool read(uint64_t at, void *out, size_t n) override
    {
        if (at > size || n > size - at)
            return false;
        std::memcpy(out, image + at, n);
        return true;
    }

private:
    const uint8_t *image;
    size_t size;
};

class FileSource final : public Source {
public:
    explicit FileSource(FILE *file) : f(file) {}
    bool read(uint64_t at, void *out, size_t n) override
    {
        // Chunks are mostly read in order: seek only when the walk skips.
        if (at != pos) {
            if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
                fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0)
                return false;
            pos = at;
        }
        size_t got = std::fread(out, 1, n, f);
        pos += got;
        return got == n;
    }

private:
    FILE *f;
    uint64_t pos = UINT64_MAX;  // unknown: the first read seeks
};

// A located sub-chunk: where its data start in the file, its size, and
// its bytes once read.
struct Span {
    uint64_t at = 0;
    uint32_t size = 0;
    bool found = false;
    std::vector<uint8_t> bytes;
    const uint8_t *data() const { return bytes.data(); }
};

// The generators the players read, by their numbers in the file.
enum Gen : uint16_t {
    kStartOffset = 0,
    kEndOffset = 1,
    kLoopStartOffset = 2,
    kLoopEndOffset = 3,
    kStartCoarseOffset = 4,
    kEndCoarseOffset = 12,
    kPan = 17,
    kAttackVolEnv = 34,
    kDecayVolEnv = 36,
    kSustainVolEnv = 37,
    kReleaseVolEnv = 38,
    kInstrument = 41,
    kKeyRange = 43,
    kVelRange = 44,
    kLoopStartCoarseOffset = 45,
    kInitialAttenuation = 48,
    kLoopEndCoarseOffset = 50,
    kCoarseTune = 51,
    kFineTune = 52,
    kSampleId = 53,
    kSampleModes = 54,
    kScaleTuning = 56,
    kOverridingRootKey = 58,
};

struct Generator {
    uint16_t oper;
    uint8_t lo, hi;
    int16_t amount() const { return static_cast<int16_t>(lo | (hi << 8)); }
    uint16_t uamount() const { return static_cast<uint16_t>(lo | (hi << 8)); }
};

// Zones (bag entries) and their generators, with the ranges checked.
struct ZoneLists {
    const Span *bag = nullptr, *gen = nullptr;
    size_t bagCount = 0, genCount = 0;

    // Generator range [first, last) of zone z.
    void zone(size_t z, size_t *first, size_t *last) const
    {
        if (z + 1 >= bagCount)
            refuse("zone %llu is past the zone list", z);
        *first = u16(bag->data() + z * 4);
        *last = u16(bag->data() + (z + 1) * 4);
        if (*first > *last || *last > genCount)
            refuse("generator indexes of zone %llu are out of range", z);
    }
    Generator gen_at(size_t i) const
    {
        const uint8_t *p = gen->data() + i * 4;
        return Generator{u16(p), p[2], p[3]};
    }
    // A zone is local when its last generator is `terminal` (the
    // instrument of a preset zone, the sample of an instrument zone).
    bool ends_with(size_t z, uint16_t terminal) const
    {
        size_t g0, g1;
        zone(z, &g0, &g1);
        return g1 > g0 && gen_at(g1 - 1).oper == terminal;
    }
};

// Generator values of one zone: the last amount of each generator, or
// for the offset generators the sum of their amounts.
struct ZoneValues {
    static constexpr uint16_t kCount = 64;  // the generators read here are all below 64
    bool set[kCount] = {};
    uint16_t raw[kCount] = {};
    int64_t sum[kCount] = {};

    void read(const ZoneLists &lists, size_t z)
    {
        size_t g0, g1;
        lists.zone(z, &g0, &g1);
        for (size_t g = g0; g < g1; g++) {
            Generator gen = lists.gen_at(g);
            if (gen.oper >= kCount)
                continue;
            set[gen.oper] = true;
            raw[gen.oper] = gen.uamount();
            sum[gen.oper] += gen.amount();
        }
    }
};

// A local zone's value of a generator over its preset's or instrument's
// global zone: the local one when the zone sets it, else the global one.
struct Merged {
    const ZoneValues &global, &local;
    const ZoneValues *pick(uint16_t g) const
    {
        return local.set[g] ? &local : global.set[g] ? &global : nullptr;
    }
    bool has(uint16_t g) const { return pick(g) != nullptr; }
    int16_t amount(uint16_t g, int16_t otherwise) const
    {
        const ZoneValues *v = pick(g);
        return v ? static_cast<int16_t>(v->raw[g]) : otherwise;
    }
    uint16_t uamount(uint16_t g) const
    {
        const ZoneValues *v = pick(g);
        return v ? v->raw[g] : 0;
    }
    int8_t low_byte(uint16_t g, int8_t otherwise) const
    {
        const ZoneValues *v = pick(g);
        return v ? static_cast<int8_t>(v->raw[g] & 0xff) : otherwise;
    }
    void range(uint16_t g, uint8_t *lo, uint8_t *hi) const
    {
        if (const ZoneValues *v = pick(g)) {
            *lo = static_cast<uint8_t>(v->raw[g] & 0xff);
            *hi = static_cast<uint8_t>(v->raw[g] >> 8);
        }
    }
    // A sample offset from its fine and coarse generators, each taken
    // from whichever zone sets it; kept within 32 bits.
    int32_t offset(uint16_t fine, uint16_t coarse) const
    {
        const ZoneValues *f = pick(fine), *c = pick(coarse);
        int64_t v = (f ? f->sum[fine] : 0) + (c ? c->sum[coarse] * 32768 : 0);
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    }
};

class Builder {
public:
    explicit Builder(SfontBank &b) : bank(b) {}

    void locate(Source &src, uint64_t bytes);
    void load(Source &src);
    void build();

private:
    SfontBank &bank;
    Span phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
    uint64_t sampleAt = 0;
    uint32_t sampleBytes = 0;
    bool sampleFound = false;
    ZoneLists presetZones{}, instZones{};
    size_t instRecords = 0, presetRecords = 0;
    std::vector<bool> layerBuilt;

    void record(const uint8_t *id, uint64_t at, uint32_t size);
    void read_headers();
    void read_instruments();
    void read_presets();
    // Splits of instrument record `index`; envelope generators only for
    // preset layers.
    std::vector<SfSplit> splits_of(size_t index, bool envelope);
    SfSplit split_of(const Merged &m, bool envelope);
    const SampleHeader *sample(size_t index);
};

void Builder::record(const uint8_t *id, uint64_t at, uint32_t size)
{
    struct Named {
        const char *id;
        Span *span;
    } names[] = {{"phdr", &phdr}, {"pbag", &pbag}, {"pmod", &pmod}, {"pgen", &pgen}, {"inst", &inst},
                 {"ibag", &ibag}, {"imod", &imod}, {"igen", &igen}, {"shdr", &shdr}};
    for (Named &n : names)
        if (is_id(id, n.id)) {
            n.span->at = at;
            n.span->size = size;
            n.span->found = true;
        }
}

void Builder::locate(Source &src, uint64_t bytes)
{
    if (bytes < 12)
        refuse("the file is too short (%llu bytes)", bytes);
    uint8_t head[12];
    src.must_read(0, head, 8);
    uint64_t outer = u32(head + 4);
    if (outer > bytes - 8)
        refuse("the file is truncated (its header gives %llu bytes, %llu are there)", outer, bytes - 8);
    if (outer < 4)
        refuse("the outer chunk is too short");
    // Positions count from the start of the outer body, 8 bytes into the file.
    const uint64_t body = 8;
    uint64_t pos = 4;
    while (pos < outer) {
        if (outer - pos < 8)
            refuse("a chunk header at byte %llu runs past the end", pos + 8);
        src.must_read(body + pos, head, 8);
        uint64_t size = u32(head + 4);
        if (size > outer - pos - 8)
            refuse("the chunk at byte %llu runs past the end of the file (size %llu)", pos + 8, size);
        if (!is_id(head, "LIST")) {
            pos += size + 8;
            continue;
        }
        if (size < 4)
            refuse("the list at byte %llu has no form type", pos + 8);
        src.must_read(body + pos + 8, head + 8, 4);
        const uint8_t *form = head + 8;
        if (is_id(form, "sdta")) {
            if (size < 12)
                refuse("the sample data list at byte %llu is empty", pos + 8);
            uint8_t sub[8];
            src.must_read(body + pos + 12, sub, 8);
            uint64_t subSize = u32(sub + 4);
            if (subSize > size - 12)
                refuse("the sample data runs past the end of its list (size %llu)", subSize);
            sampleAt = body + pos + 20;
            sampleBytes = static_cast<uint32_t>(subSize);
            sampleFound = true;
            pos += size + 8;
        } else if (is_id(form, "pdta")) {
            // The walk runs on to the end of the outer body.
            pos += 12;
            while (pos < outer) {
                if (outer - pos < 8)
                    refuse("a sub-chunk header at byte %llu runs past the end", pos + 8);
                uint8_t sc[8];
                src.must_read(body + pos, sc, 8);
                uint64_t ss = u32(sc + 4);
                if (ss > outer - pos - 8)
                    refuse("the sub-chunk at byte %llu runs past the end of the file (size %llu)", pos + 8, ss);
                record(sc, body + pos + 8, static_cast<uint32_t>(ss));
                pos += ss + 8;
            }
        } else {
            pos += size + 8;
        }
    }
    const Span *need[] = {&phdr, &pbag, &pmod, &pgen, &inst, &ibag, &imod, &igen, &shdr};
    const char *names[] = {"phdr", "pbag", "pmod", "pgen", "inst", "ibag", "imod", "igen", "shdr"};
    for (size_t i = 0; i < 9; i++)
        if (!need[i]->found)
            throw Refusal{std::string("the \"") + names[i] + "\" sub-chunk is missing"};
    if (!sampleFound)
        refuse("the sample data is missing");
}

void Builder::load(Source &src)
{
    // The modulator lists are located only; their bytes are never read.
    for (Span *s : {&phdr, &pbag, &pgen, &inst, &ibag, &igen, &shdr}) {
        s->bytes.resize(s->size);
        src.must_read(s->at, s->bytes.data(), s->size);
    }
    bank.sampleCount = sampleBytes / 2;
    bank.samples.assign(bank.sampleCount + kSamplePad, 0);
    src.must_read(sampleAt, bank.samples.data(), bank.sampleCount * 2);
    if constexpr (std::endian::native == std::endian::big)
        for (size_t i = 0; i < bank.sampleCount; i++) {
            uint16_t v = static_cast<uint16_t>(bank.samples[i]);
            bank.samples[i] = static_cast<int16_t>((v >> 8) | (v << 8));
        }
}

void Builder::read_headers()
{
    size_t n = shdr.size / 46;
    bank.headers.resize(n);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = shdr.data() + i * 46;
        SampleHeader &h = bank.headers[i];
        std::memcpy(h.name, p, kNameSize);
        h.name[kNameSize] = 0;
        h.start = u32(p + 20);
        h.end = u32(p + 24);
        h.loopStart = u32(p + 28);
        h.loopEnd = u32(p + 32);
        h.sampleRate = u32(p + 36);
        // 255 marks an unpitched sample; the format plays it, and any
        // other key above 127, as key 60.
        h.originalKey = p[40] > 127 ? 60 : p[40];
        h.type = u16(p + 44);
    }
}

const SampleHeader *Builder::sample(size_t index)
{
    if (index >= bank.headers.size())
        refuse("sample %llu is past the sample list (%llu samples)", index, bank.headers.size());
    const SampleHeader *h = &bank.headers[index];
    if (h->type & 0x8000)
        throw RomSample{};
    uint64_t n = bank.sampleCount;
    if (h->start > h->end || h->end > n || h->loopStart > n || h->loopEnd > n)
        refuse("sample %llu lies outside the sample data (%llu values)", index, n);
    return h;
}

SfSplit Builder::split_of(const Merged &m, bool envelope)
{
    SfSplit s;
    s.num = m.local.raw[kSampleId];
    s.sample = sample(m.local.raw[kSampleId]);
    s.sampleModes = static_cast<uint8_t>(m.uamount(kSampleModes) & 0xff);
    m.range(kKeyRange, &s.minKey, &s.maxKey);
    m.range(kVelRange, &s.minVel, &s.maxVel);
    s.startOffset = m.offset(kStartOffset, kStartCoarseOffset);
    s.endOffset = m.offset(kEndOffset, kEndCoarseOffset);
    s.loopStartOffset = m.offset(kLoopStartOffset, kLoopStartCoarseOffset);
    s.loopEndOffset = m.offset(kLoopEndOffset, kLoopEndCoarseOffset);
    int root = m.amount(kOverridingRootKey, -1);
    if (root < -1 || root > 127)
        refuse("root key %llu is outside 0 to 127", m.uamount(kOverridingRootKey));
    s.rootKey = static_cast<int8_t>(root);
    s.coarseTune = m.low_byte(kCoarseTune, 0);
    s.fineTune = m.low_byte(kFineTune, 0);
    s.scaleTuning = m.amount(kScaleTuning, 100);
    s.attenuation = m.amount(kInitialAttenuation, 0);
    s.pan = m.amount(kPan, 0);
    if (envelope) {
        auto seconds = [&m](uint16_t g) {
            return m.has(g) ? std::pow(2.0f, static_cast<float>(m.amount(g, 0)) / 1200.0f) : 0.0f;
        };
        s.attack = seconds(kAttackVolEnv);
        s.decay = seconds(kDecayVolEnv);
        s.sustain = m.has(kSustainVolEnv)
                        ? std::pow(10.0f, static_cast<float>(-m.amount(kSustainVolEnv, 0)) / 200.0f)
                        : 0.0f;
        s.release = seconds(kReleaseVolEnv);
    }
    return s;
}

std::vector<SfSplit> Builder::splits_of(size_t index, bool envelope)
{
    size_t zfirst = u16(inst.data() + index * 22 + 20);
    size_t zlast = u16(inst.data() + (index + 1) * 22 + 20);
    if (zfirst > zlast)
        refuse("zones of instrument %llu are out of order", index);
    // The first zone is global unless it ends with a sample: its values
    // are the defaults of every other zone. Any later zone without a
    // closing sample is no zone at all.
    ZoneValues global;
    size_t z0 = zfirst;
    if (z0 < zlast && !instZones.ends_with(z0, kSampleId))
        global.read(instZones, z0++);
    size_t count = 0;
    for (size_t z = z0; z < zlast; z++)
        if (instZones.ends_with(z, kSampleId))
            count++;
    if (count > 255)
        refuse("instrument %llu has %llu sample zones (at most 255)", index, count);
    std::vector<SfSplit> splits;
    splits.reserve(count);
    for (size_t z = z0; z < zlast; z++) {
        if (!instZones.ends_with(z, kSampleId))
            continue;
        ZoneValues local;
        local.read(instZones, z);
        splits.push_back(split_of(Merged{global, local}, envelope));
    }
    return splits;
}

void Builder::read_instruments()
{
    instRecords = inst.size / 22;
    size_t n = instRecords;
    for (size_t i = 0; i < instRecords; i++)
        if (is_id(inst.data() + i * 22, "EOI")) {
            n = i;
            break;
        }
    if (n >= instRecords)
        refuse("the instrument list has no closing record");
    bank.instruments.resize(n);
    bank.layerSplits.resize(n);
    layerBuilt.assign(n, false);
    for (size_t i = 0; i < n; i++) {
        SfInstrument &in = bank.instruments[i];
        in.num = static_cast<int>(i);
        std::memcpy(in.name, inst.data() + i * 22, kNameSize);
        in.splits = splits_of(i, false);
    }
}

void Builder::read_presets()
{
    presetRecords = phdr.size / 38;
    size_t n = presetRecords;
    for (size_t i = 0; i < presetRecords; i++)
        if (is_id(phdr.data() + i * 38, "EOP")) {
            n = i;
            break;
        }
    if (n >= presetRecords)
        refuse("the preset list has no closing record");
    bank.presets.resize(n);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *r = phdr.data() + i * 38;
        SfPreset &p = bank.presets[i];
        std::memcpy(p.name, r, kNameSize);
        p.num = static_cast<int>(i);
        p.prog = u16(r + 20);
        p.bank = u16(r + 22);
        size_t zfirst = u16(r + 24), zlast = u16(r + 38 + 24);
        if (zfirst > zlast)
            refuse("zones of preset %llu are out of order", i);
        // As for instruments: a first zone without a closing instrument
        // gives its values to every layer.
        ZoneValues global;
        size_t z0 = zfirst;
        if (z0 < zlast && !presetZones.ends_with(z0, kInstrument))
            global.read(presetZones, z0++);
        for (size_t z = z0; z < zlast; z++) {
            if (!presetZones.ends_with(z, kInstrument))
                continue;
            ZoneValues local;
            local.read(presetZones, z);
            Merged m{global, local};
            SfLayer l;
            uint16_t ins = local.raw[kInstrument];
            if (ins >= bank.instruments.size())
                refuse("preset %llu names instrument %llu, past the instrument list", i, ins);
            l.num = ins;
            m.range(kKeyRange, &l.minKey, &l.maxKey);
            m.range(kVelRange, &l.minVel, &l.maxVel);
            l.attenuation = m.amount(kInitialAttenuation, 0);
            l.pan = m.amount(kPan, 0);
            l.coarseTune = m.low_byte(kCoarseTune, 0);
            l.fineTune = m.low_byte(kFineTune, 0);
            if (!layerBuilt[ins]) {
                bank.layerSplits[ins] = splits_of(ins, true);
                layerBuilt[ins] = true;
            }
            l.splits = &bank.layerSplits[ins];
            p.layers.push_back(l);
        }
    }
}

void Builder::build()
{
    presetZones = ZoneLists{&pbag, &pgen, pbag.size / 4u, pgen.size / 4u};
    instZones = ZoneLists{&ibag, &igen, ibag.size / 4u, igen.size / 4u};
    read_headers();
    read_instruments();
    read_presets();
}

// Builds `bank` from `src`; on failure `fault` says why, or `rom` is set.
bool build_bank(Source &src, uint64_t bytes, SfontBank &bank, std::string &fault, bool &rom, bool &unreadable)
{
    try {
        Builder b(bank);
        b.locate(src, bytes);
        b.load(src);
        b.build();
        return true;
    } catch (const Refusal &r) {
        fault = r.what;
        unreadable = r.unreadable;
    } catch (const RomSample &) {
        rom = true;
    } catch (const std::bad_alloc &) {
        fault = "there is not enough memory for the bank";
    }
    return false;
}

bool refuse_bank(QUAREL *q, const char *label, const std::string &fault, bool rom, bool unreadable)
{
    if (rom)
        quarelDie(q, Str("SoundFont file \"%s\" contains ROM samples !\n"
                         "At present time only RAM samples are allowed by sfload.\n"
                         "Session aborted !"),
                  label);
    else if (unreadable)
        quarelDie(q, Str("sfload: cannot read SoundFont file \"%s\": %s"), label, fault.c_str());
    else
        quarelDie(q, Str("sfload: SoundFont file \"%s\" is malformed: %s"), label, fault.c_str());
    return false;
}

}  // namespace

bool parse_bank(QUAREL *q, const char *label, const uint8_t *image, size_t bytes, SfontBank &bank)
{
    MemorySource src(image, bytes);
    std::string fault;
    bool rom = false, unreadable = false;
    if (build_bank(src, bytes, bank, fault, rom, unreadable))
        return true;
    return refuse_bank(q, label, fault, rom, unreadable);
}

bool read_bank(QUAREL *q, const char *fileName, SfontBank &bank)
{
    FILE *f = nullptr;
    FileHandle *fh = quarelFileOpenWithType(q, &f, QL_FILE_STREAM, fileName, const_cast<char *>("rb"),
                                            "SFDIR;SSDIR", 37, 0);
    if (!fh || !f) {
        quarelDie(q, Str("sfload: cannot open SoundFont file \"%s\" (error %s)"), fileName,
                  std::strerror(errno));
        return false;
    }
    const char *path = quarelGetFileName(fh);
    if (!path || std::strlen(path) >= kPathSize) {
        quarelFileClose(q, fh);
        quarelDie(q, Str("sfload: the path of SoundFont file \"%s\" is too long"), fileName);
        return false;
    }
    std::strcpy(bank.name, path);
    // The file's length bounds every size it gives.
    off_t len = -1;
    if (fseeko(f, 0, SEEK_END) == 0)
        len = ftello(f);
    std::string fault;
    bool rom = false, unreadable = false, built = false;
    if (len > 0) {
        FileSource src(f);
        built = build_bank(src, static_cast<uint64_t>(len), bank, fault, rom, unreadable);
    }
    quarelFileClose(q, fh);
    if (len <= 0) {
        quarelDie(q, "%s", Str("Sfont format not compatible"));
        return false;
    }
    return built || refuse_bank(q, fileName, fault, rom, unreadable);
}

}  // namespace sfont
