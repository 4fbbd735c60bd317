// Shared by the score tests: an engine that keeps its messages, and
// sections of statements built directly as SortBlock lists.
#pragma once

#include "engine/core/engine.h"
#include "engine/score/score.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

class ScoreEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        q = quarelCreate(this);
        ASSERT_NE(q, nullptr);
        quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
            char buf[4096];
            std::vsnprintf(buf, sizeof buf, format, args);
            static_cast<ScoreEngine *>(quarelGetHostData(e))->messages += buf;
        });
    }
    void TearDown() override { quarelDestroy(q); }

    ScoreState *state() { return score_state(q); }

    // Builds a section from statement texts. Values come from the text as
    // the preprocessor would leave them for plain numeric fields: p2 and p3
    // are also the warped times; 's' and 'e' take an optional time.
    SortBlock *section(const std::vector<std::string> &lines)
    {
        size_t bytes = 0;
        for (const std::string &l : lines)
            bytes += sizeof(SortBlock) + l.size() + 16;
        space.assign(bytes / 8 + 1, 0);
        char *at = reinterpret_cast<char *>(space.data());
        SortBlock *prev = nullptr, *first = nullptr;
        int lineNumber = 1;
        for (const std::string &l : lines) {
            auto *b = reinterpret_cast<SortBlock *>(at);
            std::memset(b, 0, sizeof *b);
            char *text = sortblock_text(b);
            std::string t = l + "\n";
            std::memcpy(text, t.c_str(), t.size() + 1);
            std::vector<std::string> f;
            for (size_t i = 2; i < l.size();) {
                size_t j = l.find(' ', i);
                if (j == std::string::npos)
                    j = l.size();
                f.push_back(l.substr(i, j - i));
                i = j + 1;
            }
            char op = l[0];
            auto val = [&](size_t i) {
                if (i >= f.size())
                    return 0.0f;
                if (f[i][0] == '"')
                    return static_cast<float>(STRING_ARG_MARKER);
                return static_cast<float>(std::atof(f[i].c_str()));
            };
            if (op == 's' || op == 'e') {
                b->pfieldCount = f.empty() ? 0 : 1;
                b->p1 = b->p2 = b->warpedP2 = val(0);
            } else {
                b->pfieldCount = static_cast<int16_t>(f.size());
                if (op != 't' && op != 'w') {
                    b->p1 = val(0);
                    b->p2 = b->warpedP2 = val(1);
                    b->p3 = b->warpedP3 = val(2);
                }
                if (op == 'i') {
                    // As the reader does: truncated to 32 bits, then wrapped to 16
                    // (a string marker is far outside both).
                    double d = std::trunc(static_cast<double>(b->p1));
                    d = std::fmax(-2147483648.0, std::fmin(2147483647.0, d));
                    b->instrumentNumber = static_cast<int16_t>(static_cast<int32_t>(d));
                }
            }
            b->lineNumber = static_cast<int16_t>(lineNumber++);
            b->previous = prev;
            if (prev)
                prev->next = b;
            else
                first = b;
            prev = b;
            size_t used = offsetof(SortBlock, text) + t.size() + 1;
            at += (used + 7) & ~size_t(7);
        }
        state()->firstSortBlock = first;
        return first;
    }

    // The statement letters and first fields of the section, in list order.
    std::vector<std::string> order()
    {
        std::vector<std::string> out;
        for (SortBlock *b = state()->firstSortBlock; b; b = b->next) {
            std::string t = sortblock_text(b);
            out.push_back(t.substr(0, t.size() - 1));
        }
        return out;
    }

    // Writes the current section alone and returns its text.
    std::string written()
    {
        corfile_rm(&state()->sortedScoreText);
        state()->sortedScoreText = corfile_create_w();
        swritestr(q);
        return corfile_body(state()->sortedScoreText);
    }

    QUAREL *q = nullptr;
    std::string messages;
    std::vector<uint64_t> space;
};
