// Shared fixture of the template-loading, instance and note tests: an engine
// that keeps its messages, compiles orchestras with the real compiler over a
// small table of test opcodes whose routines record their calls, loads them,
// starts notes and steps control periods.
#pragma once

#include "engine/compiler/compiled.h"
#include "engine/compiler/preprocessor.h"
#include "engine/core/corfile.h"
#include "engine/core/engine.h"
#include "engine/performance/insert.h"
#include "engine/performance/instance.h"
#include "engine/score/score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Gives tests a real engine whose opcodes leave a trace. Engine creates a QUAREL with itself as
// host data, so the static routines and the message callback, which receive just the QUAREL
// pointer, get back to the recorder through engine_of. Orchestra text goes through compile() and
// load(), note() then inserts events, and period() steps the clock and performs the active list,
// in that order, since each step uses what the one before left in the QUAREL. Routines append to
// calls as they run, so a test reads back what ran, for which note and with what value.
extern "C" void quarel_aops_init_tables(QUAREL *);

namespace perf_test {

// One routine call seen by the recorder.
struct Call {
    std::string what;  // "tset", "tk", "tsig.k", "tsig.a", ...
    int insno;
    MYFLT p1;
    MYFLT value;
    // Copied from the engine at the moment of the call, so it tells what the routine could see
    // then, not what the flag became later.
    int tieFlag;
};

// Block handed to the routines as a void pointer. The header has to come first because the same
// address is used as an OpcodeInstanceHeader; argument pointers follow with outputs before inputs,
// so "i1 tset 5" has i1 in arg[0] and the 5 in arg[1].
struct Args {
    OpcodeInstanceHeader h;
    MYFLT *arg[8];
};

struct Engine;
// Declared ahead because the bodies inside Engine call it, while its definition comes after the
// class.
inline Engine *engine_of(QUAREL *q);

struct Engine {
    QUAREL *q = nullptr;
    std::string messages;
    std::vector<Call> calls;
    std::vector<MYFLT *> recordedArgs;  // argument pointers seen by "targs"
    std::string lastString;             // text seen by "tstr"

    // Passing this as host data and setting the callback come first, so that messages from the
    // opcode appends below can already be recorded.
    Engine()
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record_message);
        q->udoDeclarationState = -1;
        q->instrumentHeaderFlag = 0;
        static const OpcodeEntry *rows = test_rows();
        int n = 0;
        // A null name ends the table. The first row has an empty but non-null name, so it is
        // counted and does not stop the loop.
        while (rows[n].name)
            n++;
        EXPECT_EQ(quarelAppendOpcodes(q, rows, n), 0);
        n = 0;
        while (instance_rows[n].name)
            n++;
        EXPECT_EQ(quarelAppendOpcodes(q, instance_rows, n), 0);
    }
    ~Engine()
    {
        // Both texts and the file names are reached through q, so they are released before
        // quarelDestroy ends it.
        corfile_rm(&q->orchestraText);
        corfile_rm(&q->expandedOrchestra);
        quarel_free_source_file_names(q);
        quarelDestroy(q);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    static void record_message(QUAREL *q, int, const char *format, va_list args)
    {
        // One message keeps at most 4095 characters; vsnprintf cuts the rest. Pieces are appended
        // without separators, so a line printed in several calls can be searched for as one text.
        char buf[4096];
        std::vsnprintf(buf, sizeof buf, format, args);
        engine_of(q)->messages += buf;
    }

    // Takes the instrument number and p1 from the instance the header points to, so it works just
    // for blocks that belong to a note.
    void log(OpcodeInstanceHeader *h, const char *what, MYFLT value)
    {
        calls.push_back({what, h->instance->insno, h->instance->p1, value, q->tieFlag});
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> v;
        for (const Call &c : calls)
            v.push_back(c.what);
        return v;
    }

    // ---- routines of the test rows ----
    static Args *A(void *p) { return static_cast<Args *>(p); }
    static int noop(QUAREL *, void *) { return 0; }
    // The logged value is read from the input after the copy.
    static int tset(QUAREL *q, void *p)  // out = in
    {
        *A(p)->arg[0] = *A(p)->arg[1];
        engine_of(q)->log(&A(p)->h, "tset", *A(p)->arg[1]);
        return 0;
    }
    // Leaves no record, so "tk" entries in calls come from performance alone.
    static int tk_init(QUAREL *q, void *p)
    {
        *A(p)->arg[0] = *A(p)->arg[1];
        return 0;
    }
    // Starts from the value tk_init copied and does not read its input again: with an input of 5
    // the first period logs 6, the second 7.
    static int tk(QUAREL *q, void *p)  // out += 1 every period
    {
        *A(p)->arg[0] += 1;
        engine_of(q)->log(&A(p)->h, "tk", *A(p)->arg[0]);
        return 0;
    }
    // Shares its opcode name with tsig_a; the recorded "tsig.k" or "tsig.a" shows which of the
    // row's two routines was bound. The output is not written by either.
    static int tsig_k(QUAREL *q, void *p)
    {
        engine_of(q)->log(&A(p)->h, "tsig.k", *A(p)->arg[1]);
        return 0;
    }
    static int tsig_a(QUAREL *q, void *p)
    {
        engine_of(q)->log(&A(p)->h, "tsig.a", *A(p)->arg[1]);
        return 0;
    }
    // Logs before it tests the value, so a failing call is on record too. Zero passes; other
    // values go into the error text.
    static int terr(QUAREL *q, void *p)
    {
        engine_of(q)->log(&A(p)->h, "terr", *A(p)->arg[0]);
        if (*A(p)->arg[0] != 0)
            return quarelInitError(q, "bad value %g", static_cast<double>(*A(p)->arg[0]));
        return 0;
    }
    // Reads its argument afresh in each period, so a k-rate value that turns non-zero fails in
    // that very period.
    static int tperr(QUAREL *q, void *p)
    {
        engine_of(q)->log(&A(p)->h, "tperr", *A(p)->arg[0]);
        if (*A(p)->arg[0] != 0)
            return quarelPerfError(q, "perf trouble %g", static_cast<double>(*A(p)->arg[0]));
        return 0;
    }
    static int trel(QUAREL *q, void *p)  // raises the release time, in periods
    {
        InstrumentInstance *ip = A(p)->h.instance;
        // Takes the larger of the two, so a later, smaller request cannot shorten the release: 3
        // followed by 2 stays 3. Fractions are cut off by the cast.
        ip->releaseTime = std::max(ip->releaseTime, static_cast<int>(*A(p)->arg[0]));
        engine_of(q)->log(&A(p)->h, "trel", *A(p)->arg[0]);
        return 0;
    }
    static int thold(QUAREL *q, void *p)  // makes the note held
    {
        A(p)->h.instance->offtim = -1;
        engine_of(q)->log(&A(p)->h, "thold", 0);
        return 0;
    }
    static int tigoto(QUAREL *q, void *p)
    {
        engine_of(q)->log(&A(p)->h, "tigoto", 0);
        // The argument is the label's block, not a number. An init loop steps to nextInit before
        // it calls, so pointing it at the block before the label makes the label's successor chain
        // run next.
        q->currentInitOpcode = reinterpret_cast<LabelBlock *>(A(p)->arg[0])->prevInit;
        return 0;
    }
    // Logged before quarelDie, so the record shows that the routine was reached although the pass
    // ends there.
    static int tdie(QUAREL *q, void *p)
    {
        engine_of(q)->log(&A(p)->h, "tdie", 0);
        quarelDie(q, "%s", "giving up");
        return 0;
    }
    static int tstr(QUAREL *q, void *p)
    {
        // String arguments point straight at their characters. The text is copied, so it stays
        // readable after the instance changes.
        engine_of(q)->lastString = reinterpret_cast<const char *>(A(p)->arg[0]);
        return 0;
    }
    static int tsets(QUAREL *q, void *p)  // string out = in
    {
        // The limit counts the closing zero, so at most strVarMaxLen - 1 characters are copied and
        // the next variable is not overrun.
        std::snprintf(reinterpret_cast<char *>(A(p)->arg[0]), static_cast<size_t>(q->strVarMaxLen),
                      "%s", reinterpret_cast<const char *>(A(p)->arg[1]));
        return 0;
    }
    static int targs(QUAREL *q, void *p)
    {
        Engine *e = engine_of(q);
        // Cleared first, so the list describes the latest call. It takes the eight slots however
        // many arguments were written.
        e->recordedArgs.clear();
        for (MYFLT *a : A(p)->arg)
            e->recordedArgs.push_back(a);
        return 0;
    }

    static const OpcodeEntry *test_rows()
    {
        static const uint16_t S = sizeof(Args);
        // In the third column 1 goes with an init routine, 2 with a k routine, and 6 (2 + 4) with
        // the k and a pair of tsig. The label row is sized for a LabelBlock because tigoto follows
        // one. The tnoinit row claims an init pass but has a null routine.
        static const OpcodeEntry rows[] = {
            {"", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
            {"instr", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
            {"endin", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
            {"opcode", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
            {"endop", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
            {"$label", sizeof(LabelBlock), 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
            {"pset", 0, 0, "", "m", nullptr, nullptr, nullptr, nullptr, 0},
            {"=.r", S, 1, "r", "i", noop, nullptr, nullptr, nullptr, 0},
            {"tset", S, 1, "i", "i", tset, nullptr, nullptr, nullptr, 0},
            {"tk", S, 3, "k", "k", tk_init, tk, nullptr, nullptr, 0},
            {"tsig", S, 6, "s", "k", nullptr, tsig_k, tsig_a, nullptr, 0},
            {"terr", S, 1, "", "i", terr, nullptr, nullptr, nullptr, 0},
            {"tperr", S, 2, "", "k", nullptr, tperr, nullptr, nullptr, 0},
            {"trel", S, 1, "", "i", trel, nullptr, nullptr, nullptr, 0},
            {"thold", S, 1, "", "", thold, nullptr, nullptr, nullptr, 0},
            {"tigoto", S, 1, "", "l", tigoto, nullptr, nullptr, nullptr, 0},
            {"tstr", S, 1, "", "S", tstr, nullptr, nullptr, nullptr, 0},
            {"tsets", S, 1, "S", "S", tsets, nullptr, nullptr, nullptr, 0},
            {"targs", S, 1, "", "NNNNNNNN", targs, nullptr, nullptr, nullptr, 0},
            {"tnoinit", S, 1, "", "", nullptr, nullptr, nullptr, nullptr, 0},
            {"tdie", S, 1, "", "", tdie, nullptr, nullptr, nullptr, 0},
            {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
        };
        return rows;
    }

    // ---- compile, load, notes, periods ----

    // The second compiler on `orc`: 0, or non-zero after errors.
    int compile(const std::string &orc)
    {
        // Drops the text of an earlier compile, so one Engine can compile several times.
        corfile_rm(&q->orchestraText);
        q->orchestraText = corfile_create_w();
        corfile_puts(orc.c_str(), q->orchestraText);
        // The leading newline puts #exit on a line of its own even if the orchestra does not end
        // with one.
        corfile_puts("\n#exit\n", q->orchestraText);
        corfile_putc('\0', q->orchestraText);
        corfile_putc('\0', q->orchestraText);
        // Static and writable: orchestraName keeps the pointer after this function returns.
        static char name[] = "test.orc";
        q->orchestraName = name;
        return quarel::apiGuard(q, [&] { return new_orc_parser(q); });
    }

    // oload as the API sees it: 0, or -1 after a fatal error.
    int load()
    {
        // The lambda supplies the 0, so another result can only come from the guard.
        return quarel::apiGuard(q, [&] {
            oload(q);
            return 0;
        });
    }

    // Compiles and loads; a failure fails the test.
    void start(const std::string &orc)
    {
        // A failed ASSERT leaves start() but not the calling test, which goes on with an engine
        // that is not loaded.
        ASSERT_EQ(compile(orc), 0) << messages;
        ASSERT_EQ(load(), 0) << messages;
    }

    InstrumentTemplate *instr(int n) const { return q->instrumentTemplates[n]; }

    // An "i" event with p1, p2, p3 and the further values.
    static std::unique_ptr<EventBlock> event(std::vector<MYFLT> p)
    {
        auto e = std::make_unique<EventBlock>();
        // Zeroes the p-fields and members that are not set below.
        std::memset(e.get(), 0, sizeof(EventBlock));
        e->opcode = 'i';
        e->pfieldCount = static_cast<int16_t>(p.size());
        // P-fields count from one: {1, 0, 2} gives pfieldCount 3 with p[1] = 1, p[2] = 0 and p[3]
        // = 2.
        for (size_t i = 0; i < p.size(); i++)
            e->p[i + 1] = p[i];
        return e;
    }

    // insert() of an event under the API guard.
    int note(std::vector<MYFLT> p)
    {
        auto e = event(p);
        // Sign and fraction of p1 do not choose the template: 1.5 gives 1 and -2.1 gives 2. The
        // event itself keeps the full p1.
        int n = static_cast<int>(std::fabs(p[0]));
        return quarel::apiGuard(q, [&] { return insert(q, n, e.get()); });
    }

    // The p1 values of the active list, in order.
    std::vector<MYFLT> active() const
    {
        std::vector<MYFLT> v;
        // The anchor is no note, so the walk begins behind it; without an anchor the result is
        // empty.
        for (InstrumentInstance *ip = q->activeAnchor ? q->activeAnchor->nxtact : nullptr; ip;
             ip = ip->nxtact)
            v.push_back(ip->p1);
        return v;
    }

    // Needs a loaded engine, as the anchor is followed unchecked; null when no note is active.
    InstrumentInstance *first_active() const { return q->activeAnchor->nxtact; }

    // One control period as the engine runs it: due notes end, then the
    // clock moves on and every active instance performs.
    void period()
    {
        // Looks a little over half a period ahead, so a note ends at the period boundary nearest
        // its end time. At sample 0 with ksmps 10 and sr 44100, x is 5.05 / 44100, about 0.000115
        // s.
        double x = (static_cast<double>(q->currentTimeSamples) + 0.505 * q->ksmps) / q->sr;
        if (q->frstoff && x >= q->frstoff->offtim)
            timexpire(q, x);
        // Counted up before performing, so opcodes see 1 in the first period.
        q->kcounter = ++q->globalKcounter;
        q->currentTimeSamples += q->ksmps;
        for (InstrumentInstance *ip = q->activeAnchor->nxtact, *next; ip; ip = next) {
            // Read before the instance performs, since a routine may end the note and take it off
            // the list.
            next = ip->nxtact;
            q->currentPerfOpcode = chain_head(ip);
            // The position lives in the engine and is read again after each call, so a routine can
            // move it or end the chain.
            while ((q->currentPerfOpcode = q->currentPerfOpcode->nextPerf) != nullptr)
                q->currentPerfOpcode->opadr(q, q->currentPerfOpcode);
        }
        q->currentPerfOpcode = nullptr;
    }

    int count(const char *what) const
    {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const Call &c) { return c.what == what; }));
    }
};

// Valid just for a QUAREL made by Engine, whose constructor passed itself as host data.
inline Engine *engine_of(QUAREL *q) { return static_cast<Engine *>(quarelGetHostData(q)); }

// Follows the template's own chain, so idle instances count as well as sounding ones.
inline int instances_of(const InstrumentTemplate *tp)
{
    int n = 0;
    for (InstrumentInstance *ip = tp->firstInstance; ip; ip = ip->nxtinst)
        n++;
    return n;
}

}  // namespace perf_test
