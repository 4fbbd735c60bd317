// Whole-engine renders of one instrument for the synthesis opcodes: an
// orchestra header at chosen rates and helpers over the rendered samples.
#pragma once

#include "opcodes/core/tests/signal_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace synthtest {

using sigtest::Render;

inline std::string instrument(int sr, int ksmps, const std::string &body)
{
    return "sr = " + std::to_string(sr) + "\nkr = " + std::to_string(sr / ksmps) +
           "\nksmps = " + std::to_string(ksmps) + "\nnchnls = 1\n0dbfs = 1\ninstr 1\n" + body + "endin\n";
}

inline double peak(const std::vector<MYFLT> &v, size_t from = 0, size_t to = SIZE_MAX)
{
    double m = 0;
    for (size_t i = from; i < std::min(to, v.size()); i++)
        m = std::max(m, static_cast<double>(std::fabs(v[i])));
    return m;
}

inline size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

inline bool has_error(const Render &r)
{
    return r.messages.find("ERROR") != std::string::npos;
}

// The row named `name` of a static module's table.
inline const OpcodeEntry &module_row(long (*init)(QUAREL *, OpcodeEntry **), const char *name)
{
    OpcodeEntry *rows = nullptr;
    const long n = init(nullptr, &rows) / static_cast<long>(sizeof(OpcodeEntry));
    for (long i = 0; i < n; i++)
        if (std::string(rows[i].name) == name)
            return rows[i];
    ADD_FAILURE() << "no row " << name;
    static const OpcodeEntry none{};
    return none;
}

// A data block of a module row laid out as the engine lays it out, its
// outputs ksmps samples each and its inputs the given buffers.
struct RowOp {
    const OpcodeEntry &row;
    std::vector<double> mem;
    opstest::Statement stmt;
    std::vector<std::vector<MYFLT>> out;
    std::vector<std::vector<MYFLT>> in;

    RowOp(sigtest::Engine &e, const OpcodeEntry &r, int outs, std::vector<std::vector<MYFLT>> ins,
          int audioMask = 0)
        : row(r), stmt(outs, static_cast<int>(ins.size()), audioMask), in(std::move(ins))
    {
        mem.assign(r.dataSize / sizeof(double) + 2, 0.0);
        header()->statement = &stmt.st;
        header()->instance = &e.note;
        out.assign(static_cast<size_t>(outs), std::vector<MYFLT>(static_cast<size_t>(e.ksmps()), 0.0f));
        auto **slots = reinterpret_cast<MYFLT **>(header() + 1);
        const int outSlots = static_cast<int>(std::strlen(r.outputTypes));
        for (int i = 0; i < outs; i++)
            slots[i] = out[static_cast<size_t>(i)].data();
        for (size_t i = 0; i < in.size(); i++)
            slots[outSlots + static_cast<int>(i)] = in[i].data();
    }
    RowOp(const RowOp &) = delete;
    RowOp &operator=(const RowOp &) = delete;
    OpcodeInstanceHeader *header() { return reinterpret_cast<OpcodeInstanceHeader *>(mem.data()); }
    int init(QUAREL *q) { return row.initRoutine ? row.initRoutine(q, mem.data()) : 0; }
    int audio(QUAREL *q) { return row.audioRoutine(q, mem.data()); }
};

}  // namespace synthtest
