// SoundFont 2 images built byte by byte for the tests: presets, instruments
// and sample headers in the file's own record layouts, a ramp of samples,
// and a file on disk for the orchestras to load.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sf2test {

// Turns plain structs into the bytes of a SoundFont 2 file. A test fills or alters a Bank, bytes()
// converts its zones into bag and generator records, adds the headers that index them, and wraps
// everything in nested RIFF chunks, while write_file puts the result on disk. The helpers append
// to a byte vector in little-endian order, so the order of calls is the file layout. Indexes and
// ranges are written as given, which lets tests build malformed banks on purpose.
struct Gen {
    uint16_t oper;
    uint16_t amount;
};
// Negative amounts keep their two's complement bits: -500 is stored as 0xFE0C.
inline Gen gen(uint16_t oper, int amount) { return {oper, static_cast<uint16_t>(amount)}; }
// The low byte holds the lower bound and the high byte the upper one, so keys 10 to 20 become
// 0x140A. Both bounds have to fit in 0 to 255.
inline Gen range(uint16_t oper, int lo, int hi) { return {oper, static_cast<uint16_t>(lo | (hi << 8))}; }

using Zone = std::vector<Gen>;

struct Preset {
    std::string name;
    uint16_t prog = 0, bank = 0;
    std::vector<Zone> zones;
};
struct Instrument {
    std::string name;
    std::vector<Zone> zones;
};
struct Sample {
    std::string name = "ramp";
    // Positions count samples from the start of the whole data block, not bytes and not offsets
    // within this sample; end is one past the last sample.
    uint32_t start = 0, end = 0, loopStart = 0, loopEnd = 0, rate = 1000;
    uint8_t key = 60;
    uint16_t type = 1;
};

struct Bank {
    std::vector<Preset> presets;
    std::vector<Instrument> instruments;
    std::vector<Sample> samples;
    std::vector<int16_t> data;

    // One preset (prog 0, bank 0) of one instrument of one split over a
    // ramp s[i] = 10 i of `n` samples; `split` adds generators to the
    // sample zone before its sample generator.
    static Bank simple(int n = 200, Zone split = {})
    {
        Bank b;
        // The ramp fits 16 bits up to i = 3276; longer ones wrap to negative values.
        for (int i = 0; i < n; i++)
            b.data.push_back(static_cast<int16_t>(10 * i));
        b.samples.push_back(Sample{"ramp", 0, static_cast<uint32_t>(n), 0, static_cast<uint32_t>(n)});
        // The sample generator goes last because a zone that does not end with it is not read as a
        // split.
        split.push_back(gen(53, 0));
        b.instruments.push_back(Instrument{"inst", {split}});
        b.presets.push_back(Preset{"piano", 0, 0, {{gen(41, 0)}}});
        return b;
    }

    static void put16(std::vector<uint8_t> &o, uint32_t v)
    {
        o.push_back(static_cast<uint8_t>(v));
        o.push_back(static_cast<uint8_t>(v >> 8));
    }
    static void put32(std::vector<uint8_t> &o, uint32_t v)
    {
        put16(o, v & 0xffff);
        put16(o, v >> 16);
    }
    static void name20(std::vector<uint8_t> &o, const std::string &n)
    {
        // The field is exactly 20 bytes: longer names are cut, shorter ones filled with zeros, and
        // a name of 20 characters has no terminating zero.
        for (size_t i = 0; i < 20; i++)
            o.push_back(i < n.size() ? static_cast<uint8_t>(n[i]) : 0);
    }
    static void chunk(std::vector<uint8_t> &o, const char *id, const std::vector<uint8_t> &body)
    {
        // The size counts the body without the 8 header bytes, and no padding byte follows an odd
        // body.
        o.insert(o.end(), id, id + 4);
        put32(o, static_cast<uint32_t>(body.size()));
        o.insert(o.end(), body.begin(), body.end());
    }
    static std::vector<uint8_t> list(const char *form, const std::vector<uint8_t> &body)
    {
        std::vector<uint8_t> l;
        for (int i = 0; i < 4; i++)
            l.push_back(static_cast<uint8_t>(form[i]));
        for (uint8_t c : body)
            l.push_back(c);
        return l;
    }

    // Zones into bag and generator records, closed by their terminals.
    static void zones(const std::vector<std::vector<Zone>> &owners, std::vector<uint8_t> &bag,
                      std::vector<uint8_t> &gens, std::vector<uint16_t> &firstBag)
    {
        // Both counters run on across all owners, since bag and generator records form one shared
        // list for the whole file.
        uint16_t z = 0, g = 0;
        for (const auto &o : owners) {
            // Owner i has the zones firstBag[i] up to firstBag[i + 1], so the list gets one entry
            // more than there are owners.
            firstBag.push_back(z);
            for (const Zone &zone : o) {
                put16(bag, g);
                put16(bag, 0);
                for (const Gen &x : zone) {
                    put16(gens, x.oper);
                    put16(gens, x.amount);
                    g++;
                }
                z++;
            }
        }
        firstBag.push_back(z);
        // The closing bag marks where the last zone's generators end.
        put16(bag, g);
        put16(bag, 0);
        put32(gens, 0);
    }

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> info, sdta, pdta;
        chunk(info, "ifil", {2, 0, 1, 0});
        chunk(info, "INAM", {'a', 'b', 0});  // odd size: the samples start at an odd offset
        std::vector<uint8_t> smpl;
        for (int16_t v : data)
            put16(smpl, static_cast<uint16_t>(v));
        chunk(sdta, "smpl", smpl);

        std::vector<std::vector<Zone>> pz, iz;
        for (const Preset &p : presets)
            pz.push_back(p.zones);
        for (const Instrument &i : instruments)
            iz.push_back(i.zones);
        // A single zeroed 10-byte record is the closing modulator, matching the modulator index 0
        // in the bags.
        std::vector<uint8_t> pbag, pgen, ibag, igen, phdr, inst, shdr, pmod(10, 0), imod(10, 0);
        std::vector<uint16_t> pfirst, ifirst;
        zones(pz, pbag, pgen, pfirst);
        zones(iz, ibag, igen, ifirst);
        // The loop runs one step past the presets to write the closing record, whose bag index
        // ends the last preset's range.
        for (size_t i = 0; i <= presets.size(); i++) {
            bool end = i == presets.size();
            name20(phdr, end ? "EOP" : presets[i].name);
            put16(phdr, end ? 0 : presets[i].prog);
            put16(phdr, end ? 0 : presets[i].bank);
            put16(phdr, pfirst[i]);
            // Library, genre and morphology, unused by the format, complete the 38-byte record.
            put32(phdr, 0);
            put32(phdr, 0);
            put32(phdr, 0);
        }
        for (size_t i = 0; i <= instruments.size(); i++) {
            name20(inst, i == instruments.size() ? "EOI" : instruments[i].name);
            put16(inst, ifirst[i]);
        }
        for (size_t i = 0; i <= samples.size(); i++) {
            Sample s = i == samples.size() ? Sample{"EOS", 0, 0, 0, 0, 0, 0, 0} : samples[i];
            name20(shdr, s.name);
            put32(shdr, s.start);
            put32(shdr, s.end);
            put32(shdr, s.loopStart);
            put32(shdr, s.loopEnd);
            put32(shdr, s.rate);
            shdr.push_back(s.key);
            // Pitch correction and sample link are 0; with the type the record comes to 46 bytes.
            shdr.push_back(0);
            put16(shdr, 0);
            put16(shdr, s.type);
        }
        chunk(pdta, "phdr", phdr);
        chunk(pdta, "pbag", pbag);
        chunk(pdta, "pmod", pmod);
        chunk(pdta, "pgen", pgen);
        chunk(pdta, "inst", inst);
        chunk(pdta, "ibag", ibag);
        chunk(pdta, "imod", imod);
        chunk(pdta, "igen", igen);
        chunk(pdta, "shdr", shdr);

        std::vector<uint8_t> body = {'s', 'f', 'b', 'k'};
        chunk(body, "LIST", list("INFO", info));
        chunk(body, "LIST", list("sdta", sdta));
        chunk(body, "LIST", list("pdta", pdta));
        std::vector<uint8_t> out;
        chunk(out, "RIFF", body);
        return out;
    }
};

inline std::string write_file(const std::string &path, const std::vector<uint8_t> &image)
{
    // The path is returned whether or not the open succeeds, which lets the call be nested inside
    // load().
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    }
    return path;
}

}  // namespace sf2test
