// Runs opcode routines of the main opcode table on hand-built data blocks:
// a pre-compiled engine whose error reporters and messages are recorded, and
// statements that carry only the argument counts and audio masks.
#pragma once

#include "quarel.h"
#include "engine/compiler/statement.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/families.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace opstest {

struct Engine {
    QUAREL *q = nullptr;
    std::vector<std::string> errors;  // "INIT: ..." and "PERF: ..."
    std::string messages;
    int errorCount = 0;

    explicit Engine(int ksmps = 4, int nchnls = 1, int nchnls_i = 1)
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record_message);
        EXPECT_EQ(0, quarelPreCompile(q));
        q->ksmps = ksmps;
        q->nchnls = nchnls;
        q->nchnls_i = nchnls_i;
        q->quarelInitError = record_init;
        q->quarelPerfError = record_perf;
    }
    ~Engine() { quarelDestroy(q); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    static Engine *of(QUAREL *q) { return static_cast<Engine *>(quarelGetHostData(q)); }

    static void record_message(QUAREL *q, int, const char *format, va_list args)
    {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        of(q)->messages += text;
    }
    static int record(QUAREL *q, const char *kind, const char *format, va_list args)
    {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        Engine *e = of(q);
        e->errors.push_back(std::string(kind) + text);
        return ++e->errorCount;
    }
    static int record_init(QUAREL *q, const char *format, ...)
    {
        va_list ap;
        va_start(ap, format);
        int r = record(q, "INIT: ", format, ap);
        va_end(ap);
        return r;
    }
    static int record_perf(QUAREL *q, const char *format, ...)
    {
        va_list ap;
        va_start(ap, format);
        int r = record(q, "PERF: ", format, ap);
        va_end(ap);
        return r;
    }

    // A table of the given values (any length), as an f statement leaves it:
    // the guard point copies point 0. The allocation leaves the data as the
    // memory held it, so every point is written here.
    void table(int number, const std::vector<MYFLT> &values)
    {
        ASSERT_EQ(0, quarelFTAlloc(q, number, static_cast<int>(values.size())));
        MYFLT *data = nullptr;
        ASSERT_EQ(static_cast<int>(values.size()), quarelGetTable(q, &data, number));
        std::copy(values.begin(), values.end(), data);
        data[values.size()] = values.empty() ? 0 : values[0];
    }
};

// The row of the main opcode table with that name.
inline const OpcodeEntry &row(const char *name)
{
    for (const OpcodeEntry *r = opcodlst_1 + 1; r->name; r++)
        if (std::strcmp(r->name, name) == 0)
            return *r;
    ADD_FAILURE() << "no row " << name;
    static const OpcodeEntry none{};
    return none;
}

// A statement with `outs` outputs and `ins` inputs; bit n of `audioIn`
// marks input n as an audio signal.
struct Statement {
    OpcodeStatement st{};
    Statement(int outs, int ins, int audioIn = 0)
    {
        st.text.outputIndexes = list(outs);
        st.text.inputIndexes = list(ins);
        st.text.inputAudioMask = audioIn;
    }
    ~Statement()
    {
        std::free(st.text.outputIndexes);
        std::free(st.text.inputIndexes);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    static ArgumentIndexList *list(int n)
    {
        auto *l = static_cast<ArgumentIndexList *>(
            std::calloc(1, sizeof(ArgumentIndexList) + sizeof(int) * static_cast<size_t>(n + 1)));
        l->count = n;
        return l;
    }
};

// A data block of state S bound to its statement.
template <class S>
struct Block {
    S s{};
    Statement stmt;
    Block(int outs, int ins, int audioIn = 0) : stmt(outs, ins, audioIn) { s.h.statement = &stmt.st; }
    void *data() { return &s; }
};

// Runs the routine the row has for that rate: 'i' init, 'k' control, 'a' audio.
inline int run(QUAREL *q, const char *name, char rate, void *data)
{
    const OpcodeEntry &r = row(name);
    SUBR f = rate == 'i' ? r.initRoutine : rate == 'k' ? r.controlRoutine : r.audioRoutine;
    if (!f) {
        ADD_FAILURE() << name << " has no " << rate << " routine";
        return -1;
    }
    return f(q, data);
}

// Boolean words of b and B variables.
inline int32_t word(const MYFLT &slot)
{
    int32_t w;
    std::memcpy(&w, &slot, sizeof w);
    return w;
}

inline MYFLT boolean(int32_t w)
{
    MYFLT f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

}  // namespace opstest
