// Shared by the table tests: an engine that keeps its messages and its
// init and performance errors, and f statements built from numbers.
#pragma once

#include "engine/core/engine.h"
#include "engine/score/score.h"
#include "tables/ftstore.h"
#include "tables/gens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Gives each test a fresh engine whose host data is the fixture itself, so that the static
// callbacks can find their way back through self() and store what they receive. A test calls f(),
// which packs numbers into an event with statement() and hands it to hfgens; it then looks at the
// result code, at table() and at the collected texts. Events stay allocated until TearDown.
class TableEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        q = quarelCreate(this);
        ASSERT_NE(q, nullptr);
        // The lambda captures nothing because it must convert to a plain function pointer. Text
        // beyond 4095 characters is cut.
        quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
            char buf[4096];
            std::vsnprintf(buf, sizeof buf, format, args);
            self(e)->messages += buf;
        });
        q->quarelInitError = initError;
        q->quarelPerfError = perfError;
        q->engineOptions.displays = 0;
    }
    void TearDown() override
    {
        for (EventBlock *e : events) {
            // overflow is null for events of up to PMAX fields, which free() accepts.
            // stringArgument is borrowed from the caller and must not be freed here.
            std::free(e->overflow);
            std::free(e);
        }
        quarelDestroy(q);
    }

    static TableEngine *self(QUAREL *e) { return static_cast<TableEngine *>(quarelGetHostData(e)); }

    static std::string format(const char *fmt, va_list args)
    {
        char buf[4096];
        std::vsnprintf(buf, sizeof buf, fmt, args);
        return buf;
    }
    static int initError(QUAREL *e, const char *fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        self(e)->initErrors.push_back(format(fmt, args));
        va_end(args);
        // The count includes the error just stored, so the result is never 0.
        return static_cast<int>(self(e)->initErrors.size());
    }
    static int perfError(QUAREL *e, const char *fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        self(e)->perfErrors.push_back(format(fmt, args));
        va_end(args);
        return static_cast<int>(self(e)->perfErrors.size());
    }

    // An f statement of the given p-fields (p1 first); fields past p1998 go
    // to the overflow array as the score reader stores them.
    EventBlock *statement(const std::vector<double> &p, const char *string = nullptr)
    {
        // Zeroed memory makes p-fields that the test leaves out read as 0.
        auto *e = static_cast<EventBlock *>(std::calloc(1, sizeof(EventBlock)));
        events.push_back(e);
        e->opcode = 'f';
        e->pfieldCount = static_cast<int16_t>(p.size());
        e->stringArgument = const_cast<char *>(string);
        // With PMAX + 2 fields, extra is 2: overflow[0] holds that count, and the last two fields
        // go to overflow[1] and overflow[2].
        int extra = static_cast<int>(p.size()) - PMAX;
        if (extra > 0) {
            e->overflow = static_cast<MYFLT *>(std::calloc(static_cast<size_t>(extra) + 1, sizeof(MYFLT)));
            e->overflow[0] = static_cast<MYFLT>(extra);
        }
        for (size_t i = 0; i < p.size(); i++) {
            int k = static_cast<int>(i) + 1;
            if (k <= PMAX)
                e->p[k] = static_cast<MYFLT>(p[i]);
            else
                e->overflow[k - PMAX] = static_cast<MYFLT>(p[i]);
        }
        // No tempo warping takes place here, so the unwarped times equal p2 and p3.
        e->p2Unwarped = e->p[2];
        e->p3Unwarped = e->p[3];
        return e;
    }

    // Carries out the statement; the result code of hfgens.
    int f(const std::vector<double> &p, const char *string = nullptr, int allowAutoNumber = 0)
    {
        FunctionTable *t = nullptr;
        return hfgens(q, &t, statement(p, string), allowAutoNumber);
    }

    // The table of that number, or null.
    FunctionTable *table(int n)
    {
        MYFLT *data = nullptr;
        // Checked before the store is indexed, so a number the engine does not know never reaches
        // tables[n].
        if (quarelGetTable(q, &data, n) < 0)
            return nullptr;
        return table_store(q)->tables[n];
    }

    // Searches all text since messages was last cleared, across message boundaries.
    bool said(const std::string &text) const { return messages.find(text) != std::string::npos; }

    QUAREL *q = nullptr;
    std::string messages;
    std::vector<std::string> initErrors, perfErrors;
    std::vector<EventBlock *> events;
};
