// Runs the score preprocessor over a text and keeps what it produced: the
// statements of every section and the messages.
#pragma once

#include "engine/core/engine.h"
#include "engine/score/score.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

// Holds copies of the block fields, because run() calls sfree before it returns and the tests look
// at the statements afterwards.
struct SreadStatement {
    std::string text;  // without the final newline
    int instrument;
    int count;
    float p1, p2, p3, warpedP2, warpedP3;
    int line;
};

using SreadSection = std::vector<SreadStatement>;

class SreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        q = quarelCreate(this);
        ASSERT_NE(q, nullptr);
        // The callback captures nothing and finds the fixture through the host data given to
        // quarelCreate. A single message is cut after 8191 characters.
        quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
            char buf[8192];
            std::vsnprintf(buf, sizeof buf, format, args);
            static_cast<SreadTest *>(quarelGetHostData(e))->messages += buf;
        });
    }
    void TearDown() override { quarelDestroy(q); }

    // Preprocesses the whole score; `result` is 0 or the code of a fatal error.
    std::vector<SreadSection> run(const std::string &score)
    {
        std::vector<SreadSection> sections;
        // Keeps said() to the messages of the latest run.
        messages.clear();
        ScoreState *ss = score_state(q);
        corfile_rm(&ss->scoreText);
        ss->scoreText = corfile_create_r(score.c_str());
        ss->sectionCount = 0;
        // A fatal error leaves the reading loop early with its code in result; the sections stored
        // before it are still returned.
        result = quarel::apiGuard(q, [&] {
            sread_initstr(q);
            // The bound ends the test even if a score keeps producing sections.
            for (int guard = 0; guard < 10000 && sread(q) > 0; guard++) {
                SreadSection s;
                for (SortBlock *b = ss->firstSortBlock; b; b = b->next) {
                    std::string t = sortblock_text(b);
                    // Without a newline find() gives npos, and substr keeps the whole text.
                    t = t.substr(0, t.find('\n'));
                    s.push_back({t, b->instrumentNumber, b->pfieldCount, b->p1, b->p2, b->p3,
                                 b->warpedP2, b->warpedP3, b->lineNumber});
                }
                sections.push_back(s);
            }
            return 0;
        });
        // Runs after a failed read as well, in a guard of its own whose return value is dropped,
        // so result keeps the code of the read.
        quarel::apiGuard(q, [&] {
            sfree(q);
            return 0;
        });
        return sections;
    }

    // Statement texts of all sections, one string per section.
    std::string texts(const std::string &score)
    {
        std::string out;
        for (const SreadSection &s : run(score)) {
            // The separator needs earlier text, so empty sections at the start leave no trace in
            // the string.
            if (!out.empty())
                out += " | ";
            for (size_t i = 0; i < s.size(); i++)
                out += (i ? "; " : "") + s[i].text;
        }
        return out;
    }

    bool said(const std::string &text) const { return messages.find(text) != std::string::npos; }

    QUAREL *q = nullptr;
    std::string messages;
    int result = 0;
};
