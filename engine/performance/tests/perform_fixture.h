// Shared fixture of the performance tests: a pre-compiled engine that keeps
// its messages, knows a few test opcodes that record or disturb the
// performance, compiles an orchestra and a score without sound output and
// lets the test drive the perform calls.
#pragma once

#include "engine/core/engine.h"
#include "engine/performance/insert.h"
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace perf_run {

// One performance pass of an instance, as "trec" saw it.
struct Pass {
    int insno;
    MYFLT p1;
    int64_t period;
};

struct Message {
    int attr;
    std::string text;
};

struct TwoArgs {
    OpcodeInstanceHeader h;
    MYFLT *a;
    MYFLT *b;
};

inline const char *kHeader = "sr = 44100\nkr = 4410\nksmps = 10\nnchnls = 1\n";

struct Perf {
    QUAREL *q = nullptr;
    std::string messages;
    std::vector<Message> attributed;
    std::vector<Pass> passes;
    int yields = 0;
    std::function<int(Perf &)> onYield;  // the host's yield answer; 1 when unset

    Perf()
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, collect);
        EXPECT_EQ(quarelPreCompile(q), 0) << messages;
        EXPECT_EQ(quarelAppendOpcodes(q, rows(), 4), 0);
        quarelSetYieldCallback(q, yield);
    }
    ~Perf() { quarelDestroy(q); }
    Perf(const Perf &) = delete;
    Perf &operator=(const Perf &) = delete;

    static Perf *of(QUAREL *q) { return static_cast<Perf *>(quarelGetHostData(q)); }

    // Compiles without sound output or displays; the result of the compile.
    int compile(const std::string &orchestra, const std::string &score,
                std::vector<std::string> flags = {}, const std::string &header = kHeader)
    {
        std::vector<std::string> args = {"quarel", "-n", "-d"};
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string orc = header + orchestra;
        return quarelCompileFromStrings(q, orc.c_str(), score.c_str(),
                                        static_cast<int>(args.size()), argv.data());
    }

    // Periods in which instrument n was performed.
    std::vector<int64_t> periods_of(int n) const
    {
        std::vector<int64_t> v;
        for (const Pass &p : passes)
            if (p.insno == n)
                v.push_back(p.period);
        return v;
    }
    // Instruments performed in period k, in order.
    std::vector<int> performed_in(int64_t k) const
    {
        std::vector<int> v;
        for (const Pass &p : passes)
            if (p.period == k)
                v.push_back(p.insno);
        return v;
    }
    bool said(const std::string &text) const { return messages.find(text) != std::string::npos; }

    static void collect(QUAREL *q, int attr, const char *format, va_list args)
    {
        char buf[8192];
        std::vsnprintf(buf, sizeof buf, format, args);
        of(q)->messages += buf;
        of(q)->attributed.push_back({attr, buf});
    }
    static int yield(QUAREL *q)
    {
        Perf *r = of(q);
        r->yields++;
        return r->onYield ? r->onYield(*r) : 1;
    }

    // ---- test opcodes ----
    static TwoArgs *args(void *p) { return static_cast<TwoArgs *>(p); }
    static int noop(QUAREL *, void *) { return 0; }
    // trec: records each performance pass of its instance.
    static int trec(QUAREL *q, void *p)
    {
        InstrumentInstance *ip = args(p)->h.instance;
        of(q)->passes.push_back({ip->insno, ip->p1, q->kcounter});
        return 0;
    }
    // tkill n, k: in period k turns every other active note of instrument n off.
    static int tkill(QUAREL *q, void *p)
    {
        if (q->kcounter != static_cast<int64_t>(*args(p)->b))
            return 0;
        std::vector<InstrumentInstance *> victims;
        for (InstrumentInstance *ip = q->activeAnchor->nxtact; ip; ip = ip->nxtact)
            if (ip->insno == static_cast<int>(*args(p)->a) && ip != args(p)->h.instance)
                victims.push_back(ip);
        for (InstrumentInstance *ip : victims)
            xturnoff_now(q, ip);
        return 0;
    }
    // tend k, both: in period k ends its own note, and with `both` set also
    // the note after it on the active list.
    static int tend(QUAREL *q, void *p)
    {
        if (q->kcounter != static_cast<int64_t>(*args(p)->a))
            return 0;
        InstrumentInstance *own = args(p)->h.instance;
        InstrumentInstance *next = own->nxtact;
        xturnoff_now(q, own);
        if (*args(p)->b != 0 && next)
            xturnoff_now(q, next);
        return 0;
    }
    // tout v: adds v to every output sample of the period.
    static int tout(QUAREL *q, void *p)
    {
        for (int i = 0; i < q->nspout; i++)
            q->spout[i] = (q->spoutactive ? q->spout[i] : 0.0f) + *args(p)->a;
        q->spoutactive = 1;
        return 0;
    }

    static const OpcodeEntry *rows()
    {
        static const uint16_t S = sizeof(TwoArgs);
        static const OpcodeEntry table[] = {
            {"trec", S, 2, "", "", nullptr, trec, nullptr, nullptr, 0},
            {"tkill", S, 2, "", "ii", nullptr, tkill, nullptr, nullptr, 0},
            {"tend", S, 2, "", "ii", nullptr, tend, nullptr, nullptr, 0},
            {"tout", S, 2, "", "i", nullptr, tout, nullptr, nullptr, 0},
        };
        return table;
    }
};

}  // namespace perf_run
