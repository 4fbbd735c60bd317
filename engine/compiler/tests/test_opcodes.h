// Opcode rows the compiler tests register before compiling: the rows of the
// main table that the compiler names itself, and a few ordinary opcodes.
#pragma once

#include "quarel.h"

namespace compiler_test {

// Registers every test row on an engine whose registry is still empty
// (row 0, the empty name, comes first). 0 on success.
int register_test_opcodes(QUAREL *engine);

}  // namespace compiler_test

#include "engine/compiler/compiled.h"
#include "engine/compiler/tests/frontend_support.h"
#include "engine/core/corfile.h"

#include <string>

namespace compiler_test {

// An engine with the test rows that compiles orchestra texts.
struct Compiler {
    frontend::Engine e;
    QUAREL *q = e.q;
    long labelBase = 0;

    Compiler() { EXPECT_EQ(register_test_opcodes(q), 0); }

    // The API-style result of the second compiler on `orc`: 0, a parser
    // result 1 to 3, or -1 after a fatal error.
    int compile(const std::string &orc)
    {
        corfile_rm(&q->orchestraText);
        q->orchestraText = corfile_create_w();
        corfile_puts(orc.c_str(), q->orchestraText);
        corfile_puts("\n#exit\n", q->orchestraText);
        corfile_putc('\0', q->orchestraText);
        corfile_putc('\0', q->orchestraText);
        static char name[] = "test.orc";
        q->orchestraName = name;
        labelBase = syntheticLabelCount;
        return quarel::apiGuard(q, [&] { return new_orc_parser(q); });
    }

    InstrumentTemplate *instr(int n) const
    {
        return n <= q->maxInstrumentNumber || n <= q->maxOpcodeInstrumentNumber
                   ? q->instrumentTemplates[n]
                   : nullptr;
    }

    // Synthetic labels numbered from this compile's first one: L0, L1, ...
    std::string label(const char *name) const
    {
        static const char prefix[] = "__synthetic_";
        if (std::strncmp(name, prefix, sizeof prefix - 1) != 0)
            return name;
        return "L" + std::to_string(std::atol(name + sizeof prefix - 1) - labelBase);
    }

    // The template's statements, "outs opcode ins" joined by " | ", labels
    // as "name:", from statement `skip` on and without the closing one.
    std::string statements(const InstrumentTemplate *ip, int skip = 0) const
    {
        std::string out;
        int n = 0;
        for (const OpcodeStatement *s = ip->firstStatement; s; s = s->nextStatement) {
            const StatementText &t = s->text;
            if (t.opcodeIndex == 2 || n++ < skip)
                continue;
            if (!out.empty())
                out += " | ";
            if (t.opcodeIndex == 5) {
                out += label(t.opcodeName) + ":";
                continue;
            }
            auto join = [&](const ArgumentNameList *l) {
                std::string j;
                for (int i = 0; l && i < l->count; i++)
                    j += (i ? "," : "") + label(l->names[i]);
                return j;
            };
            std::string outs = join(t.outputNames);
            out += outs.empty() ? "" : outs + " ";
            out += t.opcodeName;
            std::string ins = join(t.inputNames);
            out += ins.empty() ? "" : " " + ins;
        }
        return out;
    }
};

}  // namespace compiler_test
