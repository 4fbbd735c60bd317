// SoundFont 2 bank reader: validates the RIFF image and builds the bank
// model. Every size, count and index from the file is checked before use;
// fields are read byte by byte (the sample data may sit at an odd offset).
#include "opcodes/granular/sfont_bank.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace sfont {
namespace {

// A refusal: the text says what is wrong; `rom` picks the ROM-sample form.
struct Refusal {
    std::string what;
    bool rom = false;
};

[[noreturn]] void refuse(const char *format, unsigned long long a = 0, unsigned long long b = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    throw Refusal{text};
}

inline uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline bool is_id(const uint8_t *p, const char *id) { return std::memcmp(p, id, 4) == 0; }

// A located sub-chunk: its data and size.
struct Span {
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    bool found = false;
};

struct Generator {
    uint16_t oper;
    uint8_t lo, hi;
    int16_t amount() const { return static_cast<int16_t>(lo | (hi << 8)); }
    uint16_t uamount() const { return static_cast<uint16_t>(lo | (hi << 8)); }
};

// Zones (bag entries) and their generators, with the ranges checked.
struct ZoneLists {
    Span bag, gen;
    size_t bagCount, genCount;
    const char *what;  // "preset" or "instrument"

    // Generator range [first, last) of zone z.
    void zone(size_t z, size_t *first, size_t *last) const
    {
        if (z + 1 >= bagCount)
            refuse("%s zone %llu is past the zone list", 0, z);
        *first = u16(bag.data + z * 4);
        *last = u16(bag.data + (z + 1) * 4);
        if (*first > *last || *last > genCount)
            refuse("generator indexes of zone %llu are out of range", z);
    }
    Generator gen_at(size_t i) const
    {
        const uint8_t *p = gen.data + i * 4;
        return Generator{u16(p), p[2], p[3]};
    }
};

class Builder {
public:
    Builder(SfontBank &b) : bank(b) {}

    void locate(const uint8_t *image, size_t bytes);
    void build();

private:
    SfontBank &bank;
    Span phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
    const uint8_t *sampleData = nullptr;
    uint32_t sampleBytes = 0;
    ZoneLists presetZones{}, instZones{};
    size_t instRecords = 0, presetRecords = 0;
    std::vector<bool> layerBuilt;

    void record(const uint8_t *id, const uint8_t *data, uint32_t size);
    void read_headers();
    void read_instruments();
    void read_presets();
    // Splits of instrument record `index`; envelope generators only for
    // preset layers.
    std::vector<SfSplit> splits_of(size_t index, bool envelope);
    const SampleHeader *sample(size_t index);
};

void Builder::record(const uint8_t *id, const uint8_t *data, uint32_t size)
{
    struct Named {
        const char *id;
        Span *span;
    } names[] = {{"phdr", &phdr}, {"pbag", &pbag}, {"pmod", &pmod}, {"pgen", &pgen}, {"inst", &inst},
                 {"ibag", &ibag}, {"imod", &imod}, {"igen", &igen}, {"shdr", &shdr}};
    for (Named &n : names)
        if (is_id(id, n.id))
            *n.span = Span{data, size, true};
}

void Builder::locate(const uint8_t *image, size_t bytes)
{
    if (bytes < 12)
        refuse("the file is too short (%llu bytes)", bytes);
    uint64_t outer = u32(image + 4);
    if (outer > bytes - 8)
        refuse("the file is truncated (its header gives %llu bytes, %llu are there)", outer, bytes - 8);
    if (outer < 4)
        refuse("the outer chunk is too short");
    const uint8_t *body = image + 8;
    uint64_t pos = 4;
    while (pos < outer) {
        if (outer - pos < 8)
            refuse("a chunk header at byte %llu runs past the end", pos + 8);
        const uint8_t *chunk = body + pos;
        uint64_t size = u32(chunk + 4);
        if (size > outer - pos - 8)
            refuse("the chunk at byte %llu runs past the end of the file (size %llu)", pos + 8, size);
        if (!is_id(chunk, "LIST")) {
            pos += size + 8;
            continue;
        }
        if (size < 4)
            refuse("the list at byte %llu has no form type", pos + 8);
        const uint8_t *form = chunk + 8;
        if (is_id(form, "sdta")) {
            if (size < 12)
                refuse("the sample data list at byte %llu is empty", pos + 8);
            uint64_t sub = u32(chunk + 16);
            if (sub > size - 12)
                refuse("the sample data runs past the end of its list (size %llu)", sub);
            sampleData = chunk + 20;
            sampleBytes = static_cast<uint32_t>(sub);
            pos += size + 8;
        } else if (is_id(form, "pdta")) {
            // The walk runs on to the end of the outer body.
            pos += 12;
            while (pos < outer) {
                if (outer - pos < 8)
                    refuse("a sub-chunk header at byte %llu runs past the end", pos + 8);
                const uint8_t *sc = body + pos;
                uint64_t ss = u32(sc + 4);
                if (ss > outer - pos - 8)
                    refuse("the sub-chunk at byte %llu runs past the end of the file (size %llu)", pos + 8, ss);
                record(sc, sc + 8, static_cast<uint32_t>(ss));
                pos += ss + 8;
            }
        } else {
            pos += size + 8;
        }
    }
    const char *missing = nullptr;
    const Span *need[] = {&phdr, &pbag, &pmod, &pgen, &inst, &ibag, &imod, &igen, &shdr};
    const char *names[] = {"phdr", "pbag", "pmod", "pgen", "inst", "ibag", "imod", "igen", "shdr"};
    for (size_t i = 0; i < 9 && !missing; i++)
        if (!need[i]->found)
            missing = names[i];
    if (missing)
        throw Refusal{std::string("the \"") + missing + "\" sub-chunk is missing"};
    if (!sampleData)
        refuse("the sample data is missing");
}

void Builder::read_headers()
{
    bank.sampleCount = sampleBytes / 2;
    bank.samples.assign(bank.sampleCount + kSamplePad, 0);
    for (size_t i = 0; i < bank.sampleCount; i++)
        bank.samples[i] = static_cast<int16_t>(u16(sampleData + 2 * i));
    size_t n = shdr.size / 46;
    bank.headers.resize(n);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = shdr.data + i * 46;
        SampleHeader &h = bank.headers[i];
        std::memcpy(h.name, p, kNameSize);
        h.name[kNameSize] = 0;
        h.start = u32(p + 20);
        h.end = u32(p + 24);
        h.loopStart = u32(p + 28);
        h.loopEnd = u32(p + 32);
        h.sampleRate = u32(p + 36);
        h.originalKey = p[40];
        h.type = u16(p + 44);
    }
}

struct RomSample {};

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

std::vector<SfSplit> Builder::splits_of(size_t index, bool envelope)
{
    size_t zfirst = u16(inst.data + index * 22 + 20);
    size_t zlast = u16(inst.data + (index + 1) * 22 + 20);
    if (zfirst > zlast)
        refuse("zones of instrument %llu are out of order", index);
    size_t count = 0;
    for (size_t z = zfirst; z < zlast; z++) {
        size_t g0, g1;
        instZones.zone(z, &g0, &g1);
        for (size_t g = g0; g < g1; g++)
            if (instZones.gen_at(g).oper == 53)
                count++;
    }
    if (count > 255)
        refuse("instrument %llu has %llu sample zones (at most 255)", index, count);
    std::vector<SfSplit> splits(count);
    // Values of a global zone: set flags and values.
    bool set[7] = {};
    int16_t global[7] = {};
    enum { kPan, kAtten, kCoarse, kFine, kModes, kScale, kRoot };
    size_t cursor = 0;
    for (size_t z = zfirst; z < zlast; z++) {
        size_t g0, g1;
        instZones.zone(z, &g0, &g1);
        bool sampleZone = false;
        for (size_t g = g0; g < g1; g++)
            if (instZones.gen_at(g).oper == 53)
                sampleZone = true;
        if (!sampleZone) {
            for (size_t g = g0; g < g1; g++) {
                Generator gen = instZones.gen_at(g);
                int slot = -1;
                switch (gen.oper) {
                case 17: slot = kPan; break;
                case 48: slot = kAtten; break;
                case 51: slot = kCoarse; break;
                case 52: slot = kFine; break;
                case 54: slot = kModes; break;
                case 56: slot = kScale; break;
                case 58: slot = kRoot; break;
                default: break;
                }
                if (slot == kRoot && (gen.amount() < -1 || gen.amount() > 127))
                    refuse("root key %llu is outside 0 to 127", gen.uamount());
                if (slot >= 0) {
                    set[slot] = true;
                    global[slot] = gen.amount();
                }
            }
            continue;
        }
        {
            SfSplit &s = splits[cursor];
            s.attack = s.decay = s.sustain = s.release = 0;
            if (set[kRoot]) s.rootKey = static_cast<int8_t>(global[kRoot]);
            if (set[kCoarse]) s.coarseTune = static_cast<int8_t>(global[kCoarse]);
            if (set[kFine]) s.fineTune = static_cast<int8_t>(global[kFine]);
            if (set[kScale]) s.scaleTuning = global[kScale];
            if (set[kPan]) s.pan = global[kPan];
            if (set[kModes]) s.sampleModes = static_cast<uint8_t>(global[kModes]);
            if (set[kAtten]) s.attenuation = global[kAtten];
        }
        for (size_t g = g0; g < g1; g++) {
            Generator gen = instZones.gen_at(g);
            if (cursor >= count) {
                refuse("instrument %llu has generators after its last sample", index);
            }
            SfSplit &s = splits[cursor];
            int32_t a = gen.amount();
            switch (gen.oper) {
            case 0: s.startOffset += a; break;
            case 1: s.endOffset += a; break;
            case 2: s.loopStartOffset += a; break;
            case 3: s.loopEndOffset += a; break;
            case 4: s.startOffset += a * 32768; break;
            case 12: s.endOffset += a * 32768; break;
            case 45: s.loopStartOffset += a * 32768; break;
            case 50: s.loopEndOffset += a * 32768; break;
            case 17: s.pan = gen.amount(); break;
            case 34: if (envelope) s.attack = std::pow(2.0f, static_cast<float>(a) / 1200.0f); break;
            case 36: if (envelope) s.decay = std::pow(2.0f, static_cast<float>(a) / 1200.0f); break;
            case 37: if (envelope) s.sustain = std::pow(10.0f, static_cast<float>(-a) / 200.0f); break;
            case 38: if (envelope) s.release = std::pow(2.0f, static_cast<float>(a) / 1200.0f); break;
            case 43: s.minKey = gen.lo; s.maxKey = gen.hi; break;
            case 44: s.minVel = gen.lo; s.maxVel = gen.hi; break;
            case 48: s.attenuation = gen.amount(); break;
            case 51: s.coarseTune = static_cast<int8_t>(gen.lo); break;
            case 52: s.fineTune = static_cast<int8_t>(gen.lo); break;
            case 53:
                s.num = gen.uamount();
                s.sample = sample(gen.uamount());
                cursor++;
                break;
            case 54: s.sampleModes = gen.lo; break;
            case 56: s.scaleTuning = gen.amount(); break;
            case 58:
                if (a < -1 || a > 127)
                    refuse("root key %llu is outside 0 to 127", gen.uamount());
                s.rootKey = static_cast<int8_t>(a);
                break;
            default: break;
            }
        }
    }
    for (const SfSplit &s : splits)
        if (s.rootKey < 0 && s.sample->originalKey > 127)
            refuse("sample %llu has the recorded key %llu (not 0 to 127)", static_cast<unsigned>(s.num),
                   s.sample->originalKey);
    return splits;
}

void Builder::read_instruments()
{
    instRecords = inst.size / 22;
    size_t n = instRecords;
    for (size_t i = 0; i < instRecords; i++)
        if (is_id(inst.data + i * 22, "EOI")) {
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
        std::memcpy(in.name, inst.data + i * 22, kNameSize);
        in.splits = splits_of(i, false);
    }
}

void Builder::read_presets()
{
    presetRecords = phdr.size / 38;
    size_t n = presetRecords;
    for (size_t i = 0; i < presetRecords; i++)
        if (is_id(phdr.data + i * 38, "EOP")) {
            n = i;
            break;
        }
    if (n >= presetRecords)
        refuse("the preset list has no closing record");
    bank.presets.resize(n);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *r = phdr.data + i * 38;
        SfPreset &p = bank.presets[i];
        std::memcpy(p.name, r, kNameSize);
        p.num = static_cast<int>(i);
        p.prog = u16(r + 20);
        p.bank = u16(r + 22);
        size_t zfirst = u16(r + 24), zlast = u16(r + 38 + 24);
        if (zfirst > zlast)
            refuse("zones of preset %llu are out of order", i);
        size_t layers = 0;
        for (size_t z = zfirst; z < zlast; z++) {
            size_t g0, g1;
            presetZones.zone(z, &g0, &g1);
            for (size_t g = g0; g < g1; g++)
                if (presetZones.gen_at(g).oper == 41)
                    layers++;
        }
        p.layers.resize(layers);
        size_t cursor = 0;
        for (size_t z = zfirst; z < zlast; z++) {
            size_t g0, g1;
            presetZones.zone(z, &g0, &g1);
            for (size_t g = g0; g < g1; g++) {
                Generator gen = presetZones.gen_at(g);
                switch (gen.oper) {
                case 17: case 41: case 43: case 44: case 48: case 51: case 52: break;
                default: continue;
                }
                if (cursor >= layers)
                    refuse("preset %llu has generators after its last instrument", i);
                SfLayer &l = p.layers[cursor];
                switch (gen.oper) {
                case 17: l.pan = gen.amount(); break;
                case 43: l.minKey = gen.lo; l.maxKey = gen.hi; break;
                case 44: l.minVel = gen.lo; l.maxVel = gen.hi; break;
                case 48: l.attenuation = gen.amount(); break;
                case 51: l.coarseTune = static_cast<int8_t>(gen.amount()); break;
                case 52: l.fineTune = static_cast<int8_t>(gen.amount()); break;
                case 41:
                    if (gen.uamount() >= bank.instruments.size())
                        refuse("preset %llu names instrument %llu, past the instrument list", i,
                               gen.uamount());
                    l.num = gen.uamount();
                    if (!layerBuilt[l.num]) {
                        bank.layerSplits[l.num] = splits_of(gen.uamount(), true);
                        layerBuilt[l.num] = true;
                    }
                    l.splits = &bank.layerSplits[l.num];
                    cursor++;
                    break;
                default: break;
                }
            }
        }
    }
}

void Builder::build()
{
    presetZones = ZoneLists{pbag, pgen, pbag.size / 4u, pgen.size / 4u, "preset"};
    instZones = ZoneLists{ibag, igen, ibag.size / 4u, igen.size / 4u, "instrument"};
    read_headers();
    read_instruments();
    read_presets();
}

}  // namespace

bool parse_bank(QUAREL *q, const char *label, const uint8_t *image, size_t bytes, SfontBank &bank)
{
    std::string fault;
    bool rom = false;
    try {
        Builder b(bank);
        b.locate(image, bytes);
        b.build();
        return true;
    } catch (const Refusal &r) {
        fault = r.what;
    } catch (const RomSample &) {
        rom = true;
    }
    if (rom)
        quarelDie(q, Str("SoundFont file \"%s\" contains ROM samples !\n"
                         "At present time only RAM samples are allowed by sfload.\n"
                         "Session aborted !"),
                  label);
    else
        quarelDie(q, Str("sfload: SoundFont file \"%s\" is malformed: %s"), label, fault.c_str());
    return false;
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
    // The whole file, never more: the outer size is checked against it.
    std::vector<uint8_t> image;
    bool readError = false;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long len = std::ftell(f);
        if (len < 0 || std::fseek(f, 0, SEEK_SET) != 0)
            readError = true;
        else {
            image.resize(static_cast<size_t>(len));
            if (len > 0 && std::fread(image.data(), 1, image.size(), f) != image.size())
                readError = true;
        }
    } else {
        readError = true;
    }
    quarelFileClose(q, fh);
    if (readError || image.empty()) {
        quarelDie(q, "%s", Str("Sfont format not compatible"));
        return false;
    }
    return parse_bank(q, fileName, image.data(), image.size(), bank);
}

}  // namespace sfont
