// Generated HRTF data files in a directory of their own, removed after the
// test, and string arguments for the opcodes that name them.
#pragma once

#include "opcodes/spatial/tests/spatial_fixture.h"
#include "opcodes/spatial/hrtf_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace spatialtest {

struct DataDir {
    std::filesystem::path dir;
    DataDir()
    {
        dir = std::filesystem::temp_directory_path() /
              ("hrtf_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    ~DataDir() { std::filesystem::remove_all(dir); }

    // 368 records of N floats: magnitude `mag` and phase 0 in every bin.
    std::string flat(const char *name, int N = 128, float mag = 1.0f, size_t floats = 0)
    {
        std::vector<float> v(floats ? floats : static_cast<size_t>(quarel::hrtf::kPositions) * N, 0.0f);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (i % static_cast<size_t>(N)) % 2 == 0 || i % static_cast<size_t>(N) == 1 ? mag : 0.0f;
        return write(name, v);
    }
    std::string write(const char *name, const std::vector<float> &v)
    {
        std::string path = (dir / name).string();
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(v.data(), sizeof(float), v.size(), f);
        std::fclose(f);
        return path;
    }
};

inline Arg str(const std::string &s)
{
    Arg a;
    a.v.assign(s.size() / sizeof(MYFLT) + 2, 0.0f);
    std::memcpy(a.v.data(), s.c_str(), s.size() + 1);
    return a;
}

}  // namespace spatialtest
