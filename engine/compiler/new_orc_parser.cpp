// Driver of the second orchestra compiler: preprocessor, lexer and parser,
// then the tree checks, the expansion and the compilation into templates.
#include "engine/performance/parallel.h"
#include "engine/compiler/compiled.h"
#include "engine/compiler/lexer.h"
#include "engine/compiler/preprocessor.h"
#include "engine/compiler/symtab.h"
#include "engine/compiler/tree.h"
#include "engine/core/corfile.h"
#include "engine/core/engine.h"

#include <cstdio>
#include <mutex>

namespace {

// The scanners are platform resources: destroyed however the call ends.
struct PreprocessorScanner {
    PreprocessorState *st;
    ~PreprocessorScanner() { quarel_prelex_end(st); }
};

// The expanded text is platform memory: an abandoned compile must not keep it.
struct ExpandedText {
    QUAREL *q;
    ~ExpandedText() { corfile_rm(&q->expandedOrchestra); }
};

struct LexerScanner {
    LexerState *st;
    ~LexerScanner() { quarel_orclex_end(st); }
};

// The symbol table and the parser's debug flag belong to the process, so
// engines on different threads compile one at a time rather than read each
// other's tables.
std::recursive_mutex compilerMutex;

}  // namespace

extern "C" int new_orc_parser(QUAREL *q)
{
    std::lock_guard<std::recursive_mutex> oneAtATime(compilerMutex);
    clear_line_messages(q);
    auto *pre = static_cast<PreprocessorState *>(mcalloc(q, sizeof(PreprocessorState)));
    if (quarel_prelex_begin(q, pre) != 0) {
        quarelMessage(q, "Parsing failed due to memory exhaustion!\n");
        return 2;
    }
    PreprocessorScanner preGuard{pre};
    // A plain orchestra has no offset: its first line is line 1.
    int firstLine = q->orchestraLineOffset > 0 ? q->orchestraLineOffset : 1;
    pre->line = static_cast<uint16_t>(firstLine);
    corfile_rm(&q->expandedOrchestra);
    q->expandedOrchestra = corfile_create_w();
    ExpandedText expandedGuard{q};
    file_to_int(q, "**unknown**");
    if (!q->orchestraName || !q->orchestraName[0])
        q->orchestraName = q->unifiedDocumentName;
    pre->fileIndexStack[0] = file_to_int(q, q->orchestraName);
    // The markers below announce this location.
    pre->locn = pre->lastLocn = pre->fileIndexStack[0];
    char marker[64];
    std::snprintf(marker, sizeof marker, "#source %d\n", pre->fileIndexStack[0]);
    corfile_puts(marker, q->expandedOrchestra);
    std::snprintf(marker, sizeof marker, "#line %d\n", firstLine);
    corfile_puts(marker, q->expandedOrchestra);
    quarelDebugMsg(q, "Calling preprocess on >>%s<<\n",
                   q->orchestraText ? corfile_body(q->orchestraText) : "");
    ql_init_math_constants_macros(q, pre);
    ql_init_omacros(q, pre, q->orchestraMacros);
    quarel_prelex(q, pre->scanner);
    if (pre->ifdefStack) {
        quarelMessage(q, "%s", Str("Unmatched #ifdef\n"));
        quarelLongJmp(q, 1);
        return 1;
    }
    quarel_prelex_end(pre);
    quarelDebugMsg(q, "yielding >>%s<<\n", corfile_body(q->expandedOrchestra));
    corfile_rm(&q->orchestraText);

    auto *root = static_cast<SyntaxTreeNode *>(mcalloc(q, sizeof(SyntaxTreeNode)));
    init_symbtab(q);
    orcDebug = q->engineOptions.debug;
    compiler_state(q)->udoDeclarationErrors = 0;

    auto *lex = static_cast<LexerState *>(mcalloc(q, sizeof(LexerState)));
    Corfile *text = q->expandedOrchestra;
    if (quarel_orclex_begin(q, lex, corfile_body(text), static_cast<size_t>(corfile_tell(text))) !=
        0) {
        corfile_rm(&q->expandedOrchestra);
        quarelMessage(q, "Parsing failed due to memory exhaustion!\n");
        return 2;
    }
    LexerScanner lexGuard{lex};
    int result = quarel_orcparse(lex, lex->scanner, q, root);
    end_line_messages(q);
    corfile_rm(&q->expandedOrchestra);

    // A failed opcode declaration fails the compile even though the parse
    // itself went on.
    if (result == 0)
        q->syntaxErrorCount += compiler_state(q)->udoDeclarationErrors;
    if (q->syntaxErrorCount != 0 && result == 0)
        result = 3;

    switch (result) {
    case 0: {
        quarelMessage(q, "Parsing successful!\n");
        // An empty orchestra leaves the root zero-filled: nothing to walk.
        SyntaxTreeNode *tree = root->type ? root : nullptr;
        tree = verify_tree(q, tree);
        const bool parallel = q->engineOptions.numThreads > 1;
        if (parallel) {
            tree = qlp_locks_insert(q, tree);
            qlp_locks_cache_build(q);
        }
        tree = quarel_orc_expand_expressions(q, tree);
        if (parallel)
            qlp_weights_calculate(q, tree);
        tree = quarel_orc_optimize(q, tree);
        quarel_orc_compile(q, tree);
        break;
    }
    case 1: quarelMessage(q, "Parsing failed due to invalid input!\n"); break;
    case 2: quarelMessage(q, "Parsing failed due to memory exhaustion!\n"); break;
    default:
        quarelMessage(q, "Parsing failed due to %d syntax error%s!\n", q->syntaxErrorCount,
                      q->syntaxErrorCount == 1 ? "" : "s");
        result = 3;
        break;
    }
    return result;
}
