// Envelope, noise and control opcodes of the spectra module on hand-built
// data blocks, their rows looked up in the registry as pre-compilation
// leaves it.
#pragma once

#include "opcodes/filters/tests/filter_fixture.h"

#include <vector>

namespace misctest {

using sigtest::Arg;
using sigtest::k;
using sigtest::sig;

// Builds an opcode's data block by hand and calls the registry row's routines on it directly. The
// block is a header, then pointers to the output buffers, then pointers to the input buffers, so a
// test feeds the opcode by writing into `in` and reads `out` after each period. Those buffers may
// be rewritten but not reallocated, and the engine must outlive the object.
struct Op {
    QUAREL *q;
    const OpcodeEntry &r;
    std::vector<double> mem;
    opstest::Statement stmt;
    std::vector<std::vector<MYFLT>> out;
    // Declared after `stmt`, whose initialiser still reads the argument list before it is moved
    // from here.
    std::vector<Arg> in;

    // `audioOut`: the outputs are audio variables.
    Op(sigtest::Engine &e, const char *name, int outs, std::vector<Arg> ins, bool audioOut)
        : q(e.q), r(filtertest::row(e.q, name)),
          stmt(outs, static_cast<int>(ins.size()), sigtest::Op::mask(ins)), in(std::move(ins))
    {
        stmt.st.text.outputAudioMask = audioOut ? (1 << outs) - 1 : 0;
        // The division rounds down, so the extra elements cover the remainder: 20 bytes give 2 + 2
        // doubles, 32 bytes.
        mem.assign(r.dataSize / sizeof(double) + 2, 0.0);
        header()->statement = &stmt.st;
        header()->instance = &e.note;
        out.assign(static_cast<size_t>(outs),
                   std::vector<MYFLT>(static_cast<size_t>(e.ksmps()), 0.0f));
        // Inputs start after every declared output, even when fewer are used; the skipped slots
        // stay null.
        int outSlots = std::max(outs, r.outputTypes ? static_cast<int>(std::strlen(r.outputTypes)) : 0);
        auto **slots = reinterpret_cast<MYFLT **>(header() + 1);
        for (int i = 0; i < outs; i++)
            slots[i] = out[static_cast<size_t>(i)].data();
        for (size_t i = 0; i < in.size(); i++)
            slots[outSlots + static_cast<int>(i)] = in[i].v.data();
    }
    // A copy's slots would still point into the source's buffers.
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;

    OpcodeInstanceHeader *header() { return reinterpret_cast<OpcodeInstanceHeader *>(mem.data()); }
    void *data() { return mem.data(); }
    template <class S>
    S &as() { return *static_cast<S *>(data()); }

    // The block is not cleared, so a second call meets the state left by earlier periods.
    int init() { return r.initRoutine(q, data()); }
    int perf(char rate) { return (rate == 'a' ? r.audioRoutine : r.controlRoutine)(q, data()); }

    // Output 0 over `periods` periods (one value per period at 'k');
    // `before(n)` runs ahead of period n.
    template <class F>
    std::vector<MYFLT> run(char rate, int periods, F &&before)
    {
        std::vector<MYFLT> v;
        for (int n = 0; n < periods; n++) {
            before(n);
            EXPECT_EQ(0, perf(rate)) << r.name << " period " << n;
            const std::vector<MYFLT> &o = out[0];
            v.insert(v.end(), o.begin(), o.begin() + (rate == 'k' ? 1 : static_cast<long>(o.size())));
        }
        return v;
    }
    std::vector<MYFLT> run(char rate, int periods) { return run(rate, periods, [](int) {}); }
};

inline std::vector<Arg> scalars(std::initializer_list<MYFLT> v)
{
    std::vector<Arg> a;
    for (MYFLT x : v)
        a.push_back(k(x));
    return a;
}

}  // namespace misctest
