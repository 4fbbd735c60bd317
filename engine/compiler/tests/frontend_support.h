// Shared fixture of the orchestra front-end tests: an engine that keeps its
// messages, and small drivers for the preprocessor, the lexer and the parser.
#pragma once

#include "engine/compiler/lexer.h"
#include "engine/compiler/preprocessor.h"
#include "engine/compiler/symtab.h"
#include "engine/compiler/tree.h"
#include "engine/core/corfile.h"
#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace frontend {

struct Engine {
    QUAREL *q = nullptr;
    std::string messages;

    Engine()
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        // outside any opcode declaration, as after a reset
        q->udoDeclarationState = -1;
        q->instrumentHeaderFlag = 0;
    }
    ~Engine()
    {
        corfile_rm(&q->orchestraText);
        corfile_rm(&q->expandedOrchestra);
        quarel_free_source_file_names(q);
        quarelDestroy(q);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        auto *self = static_cast<Engine *>(quarelGetHostData(q));
        char buf[4096];
        std::vsnprintf(buf, sizeof buf, format, args);
        self->messages += buf;
    }

    // Registers an opcode row: outputs "" make it an opcode without outputs.
    void opcode(const char *name, const char *outs, const char *ins, int flags = 0,
                int size = 64)
    {
        if (!q->opcodeEntries)
            quarelAppendOpcode(q, "", 0, 0, "", "", nullptr, nullptr, nullptr);
        quarelAppendOpcode(q, name, size, flags, outs, ins, nullptr, nullptr, nullptr);
    }
};

// Runs the preprocessor over `orc` (as the compile driver hands it over) and
// returns the expanded text up to its end marker. `result` gets the API-style
// result: 0, or -1 after a fatal error.
inline std::string preprocess(Engine &e, const std::string &orc, int *result = nullptr,
                              OptionMacro *omacros = nullptr, bool addExit = true)
{
    QUAREL *q = e.q;
    corfile_rm(&q->orchestraText);
    corfile_rm(&q->expandedOrchestra);
    q->orchestraText = corfile_create_w();
    corfile_puts(orc.c_str(), q->orchestraText);
    if (addExit)
        corfile_puts("\n#exit\n", q->orchestraText);
    corfile_putc('\0', q->orchestraText);
    corfile_putc('\0', q->orchestraText);
    q->expandedOrchestra = corfile_create_w();
    static PreprocessorState st;
    std::memset(&st, 0, sizeof st);
    st.line = 1;  // the first line is line 1
    int r = quarel::apiGuard(q, [&] {
        if (quarel_prelex_begin(q, &st) != 0)
            return -99;
        file_to_int(q, "**unknown**");
        st.fileIndexStack[0] = file_to_int(q, "main.orc");
        st.locn = st.lastLocn = st.fileIndexStack[0];
        ql_init_math_constants_macros(q, &st);
        ql_init_omacros(q, &st, omacros);
        quarel_prelex(q, st.scanner);
        return 0;
    });
    quarel_prelex_end(&st);
    if (result)
        *result = r;
    return std::string(corfile_body(q->expandedOrchestra));
}

inline const char *kind_name(int kind)
{
    static const char *const names[] = {
        "NEWLINE", "S_NEQ", "S_AND", "S_OR", "S_LT", "S_LE", "S_EQ", "S_TASSIGN", "S_TABREF",
        "S_GT", "S_GE", "S_BITSHIFT_LEFT", "S_BITSHIFT_RRIGHT", "LABEL_TOKEN", "IF_TOKEN",
        "T_OPCODE0", "T_OPCODE", "UDO_TOKEN", "UDOSTART_DEFINITION", "UDOEND_TOKEN",
        "UDO_ANS_TOKEN", "UDO_ARGS_TOKEN", "T_ERROR", "T_FUNCTION", "INSTR_TOKEN",
        "ENDIN_TOKEN", "T_STRSET", "T_PSET", "T_CTRLINIT", "T_MASSIGN", "T_TURNON",
        "T_PREALLOC", "T_ZAKINIT", "T_FTGEN", "T_INIT", "GOTO_TOKEN", "KGOTO_TOKEN",
        "IGOTO_TOKEN", "SRATE_TOKEN", "KRATE_TOKEN", "KSMPS_TOKEN", "NCHNLS_TOKEN",
        "NCHNLSI_TOKEN", "ZERODBFS_TOKEN", "STRING_TOKEN", "T_IDENT", "T_IDENT_I",
        "T_IDENT_GI", "T_IDENT_K", "T_IDENT_GK", "T_IDENT_A", "T_IDENT_GA", "T_IDENT_W",
        "T_IDENT_GW", "T_IDENT_F", "T_IDENT_GF", "T_IDENT_S", "T_IDENT_GS", "T_IDENT_T",
        "T_IDENT_GT", "T_IDENT_P", "T_IDENT_B", "T_IDENT_b", "INTEGER_TOKEN", "NUMBER_TOKEN",
        "THEN_TOKEN", "ITHEN_TOKEN", "KTHEN_TOKEN", "ELSEIF_TOKEN", "ELSE_TOKEN",
        "ENDIF_TOKEN", "UNTIL_TOKEN", "DO_TOKEN", "OD_TOKEN", "T_INSTLIST", "S_GEQ", "S_LEQ",
        "S_BITSHIFT_RIGHT", "S_UNOT", "S_UMINUS",
    };
    static char single[2][4];
    if (kind >= 258 && kind < 258 + static_cast<int>(sizeof names / sizeof names[0]))
        return names[kind - 258];
    static int flip = 0;
    flip ^= 1;
    std::snprintf(single[flip], sizeof single[flip], "%c", kind);
    return single[flip];
}

// A lexer run over an expanded text (markers included, no end NULs needed).
struct Lexer {
    Engine &e;
    std::string text;
    LexerState st{};

    Lexer(Engine &engine, const std::string &expanded) : e(engine), text(expanded)
    {
        init_symbtab(e.q);
        text.push_back('\0');
        text.push_back('\0');
        EXPECT_EQ(quarel_orclex_begin(e.q, &st, text.data(), text.size()), 0);
    }
    ~Lexer() { quarel_orclex_end(&st); }

    // Every token as KIND or KIND(text) when it carries a new value.
    std::string all()
    {
        std::string out;
        QLORC_STYPE v{};
        for (;;) {
            v.token = nullptr;
            int kind = quarel_orclex(&v, e.q, st.scanner);
            if (kind == 0)
                break;
            if (!out.empty())
                out += ' ';
            out += kind_name(kind);
            if (v.token && v.token->lexeme)
                out += std::string("(") + v.token->lexeme + ")";
        }
        return out;
    }
};

// Compact dump: a leaf is KIND or KIND:text; an inner node or a leaf with
// children is (KIND left right); a list of several nodes is [a b ...].
inline std::string dump(const SyntaxTreeNode *n);

inline std::string dump_list(const SyntaxTreeNode *n)
{
    if (!n)
        return "_";
    if (!n->next)
        return dump(n);
    std::string s = "[";
    for (; n; n = n->next) {
        s += dump(n);
        if (n->next)
            s += ' ';
    }
    return s + "]";
}

inline std::string dump(const SyntaxTreeNode *n)
{
    if (!n)
        return "_";
    std::string s = kind_name(n->type);
    if (n->value && n->value->lexeme && s == n->value->lexeme)
        ;  // an operator leaf: its text is its kind
    else if (n->value && n->value->lexeme && n->type != n->value->type)
        s += std::string(":") + kind_name(n->value->type) + ":" + n->value->lexeme;
    else if (n->value && n->value->lexeme)
        s += std::string(":") + n->value->lexeme;
    if (!n->left && !n->right)
        return s;
    return "(" + s + " " + dump_list(n->left) + " " + dump_list(n->right) + ")";
}

// A parse of an expanded text.
struct Parse {
    int result = -1;
    SyntaxTreeNode root{};
    std::string tree;
};

inline Parse parse(Engine &e, const std::string &expanded)
{
    Parse p;
    Lexer lx(e, expanded);
    p.result = quarel::apiGuard(e.q, [&] {
        return quarel_orcparse(&lx.st, lx.st.scanner, e.q, &p.root);
    });
    p.tree = p.root.type ? dump_list(&p.root) : "";
    return p;
}

}  // namespace frontend
