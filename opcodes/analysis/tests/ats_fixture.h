// Writes small ATS analysis files: a header of ten doubles and frames whose
// values follow simple rules, in either byte order, optionally damaged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace atstest {

struct AtsSpec {
    int type = 1;
    int partials = 2;
    int frames = 3;
    double duration = 0.3;
    double noiseNorm = 1.0;
    double ampMax = 1.0;
    bool swapped = false;
    double magic = 123.0;
    long truncateBy = 0;  // bytes cut from the end
    double (*frequency)(int p, int n) = nullptr;  // in place of freq() below
};

// Amplitude, frequency and band energy of partial p / band b at frame n.
inline double amp(int p, int n) { return 0.1 * p + 0.01 * n; }
inline double freq(int p, int n) { return 100.0 * p + 10.0 * n; }
inline double energy(int b, int n) { return 0.001 * b + 0.0001 * n; }

inline std::vector<double> values(const AtsSpec &s)
{
    std::vector<double> v = {s.magic, 44100, 512, s.noiseNorm, double(s.partials), double(s.frames),
                             s.ampMax, 1000, s.duration, double(s.type)};
    const bool phases = s.type == 2 || s.type == 4;
    for (int n = 0; n < s.frames; n++) {
        v.push_back(n * s.duration / s.frames);
        for (int p = 1; p <= s.partials; p++) {
            v.push_back(amp(p, n));
            v.push_back(s.frequency ? s.frequency(p, n) : freq(p, n));
            if (phases)
                v.push_back(0.5);
        }
        if (s.type >= 3)
            for (int b = 1; b <= 25; b++)
                v.push_back(energy(b, n));
    }
    return v;
}

inline std::vector<unsigned char> bytes(const AtsSpec &s)
{
    std::vector<double> v = values(s);
    std::vector<unsigned char> out(v.size() * 8);
    for (size_t i = 0; i < v.size(); i++) {
        unsigned char b[8];
        std::memcpy(b, &v[i], 8);
        for (int k = 0; k < 8; k++)
            out[i * 8 + k] = s.swapped ? b[7 - k] : b[k];
    }
    out.resize(out.size() - static_cast<size_t>(s.truncateBy));
    return out;
}

// A scratch directory of this test process, removed at the end.
struct Dir {
    std::filesystem::path path;
    Dir()
    {
        path = std::filesystem::temp_directory_path() / ("quarel_ats_" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
    }
    ~Dir() { std::filesystem::remove_all(path); }
    std::string write(const std::string &name, const AtsSpec &s) const
    {
        std::string file = (path / name).string();
        std::vector<unsigned char> b = bytes(s);
        FILE *f = std::fopen(file.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        return file;
    }
};

}  // namespace atstest
