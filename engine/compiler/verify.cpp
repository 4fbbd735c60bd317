// Tree checks between parsing and expansion: constant folding, moving the
// rate-conversion function "i" inward, type letters of argument texts,
// polymorphic opcode resolution, default optional arguments and the tree
// dumps.
#include "engine/compiler/verify.h"
#include "engine/compiler/symtab.h"
#include "engine/compiler/tree.h"
#include "engine/core/engine.h"
#include "engine/core/registry.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *text_of(const SyntaxTreeNode *n)
{
    return n && n->value && n->value->lexeme ? n->value->lexeme : nullptr;
}

bool is_number_leaf(const SyntaxTreeNode *n)
{
    return n && (n->type == INTEGER_TOKEN || n->type == NUMBER_TOKEN) && n->value;
}

// The value of a number leaf in full precision: an integer leaf is read
// from its text, which its int value may not hold.
double leaf_value(const SyntaxTreeNode *n)
{
    if (n->type == NUMBER_TOKEN)
        return n->value->fvalue;
    return n->value->lexeme ? std::strtod(n->value->lexeme, nullptr) : n->value->value;
}

bool is_call_of_i(const SyntaxTreeNode *n)
{
    return n && n->type == T_FUNCTION && text_of(n) && std::strcmp(text_of(n), "i") == 0;
}

bool is_operator(const SyntaxTreeNode *n)
{
    switch (n->type) {
    case '+': case '-': case '*': case '/': case '%': case '^': case '#': case '&': case '|':
    case '~': case '?': case ':': case S_UMINUS: case S_UNOT: case S_BITSHIFT_LEFT:
    case S_BITSHIFT_RIGHT: case S_TABREF: case S_NEQ: case S_AND: case S_OR: case S_LT:
    case S_LE: case S_EQ: case S_GT: case S_GE:
        return true;
    default:
        return false;
    }
}

SyntaxTreeNode *new_call_of_i(QUAREL *q, SyntaxTreeNode *arg)
{
    SyntaxToken *t = new_token(q, T_FUNCTION);
    t->lexeme = static_cast<char *>(mmalloc(q, 2));
    t->lexeme[0] = 'i';
    t->lexeme[1] = '\0';
    SyntaxTreeNode *call = make_leaf(q, 0, 0, T_FUNCTION, t);
    call->right = arg;
    return call;
}

// Moves the call i(x) inward; returns what takes the call's place, or the
// call itself.
SyntaxTreeNode *simplify_one(QUAREL *q, SyntaxTreeNode *call)
{
    SyntaxTreeNode *x = call->right;
    if (!x || x->next)
        return call;  // not one argument: left for the type checks
    if (x->type == T_FUNCTION) {
        SyntaxTreeNode *y = x->right;
        if (y) {
            SyntaxTreeNode *wrapped = new_call_of_i(q, y);
            wrapped->next = y->next;
            y->next = nullptr;
            x->right = wrapped;
        }
        return x;
    }
    if (x->type == T_IDENT_I || x->type == T_IDENT_GI || x->type == T_IDENT_P ||
        is_number_leaf(x))
        return x;
    if (is_operator(x)) {
        // The vector of an element stays as it is; only its index changes.
        if (x->left && x->type != S_TABREF)
            x->left = new_call_of_i(q, x->left);
        if (x->right)
            x->right = new_call_of_i(q, x->right);
        return x;
    }
    return call;  // k-rate names and the rest keep their call
}

// Moves a call i(x) inward; the result takes the call's place in its list.
// i(i(x)) is i(x): the innermost call of a nest stands for all of them.
SyntaxTreeNode *simplify_i(QUAREL *q, SyntaxTreeNode *outer)
{
    SyntaxTreeNode *call = outer;
    while (call->right && !call->right->next && is_call_of_i(call->right))
        call = call->right;
    SyntaxTreeNode *result = simplify_one(q, call);
    result->next = outer->next;
    return result;
}

// Shortest text that reads back as the same double.
char *number_text(QUAREL *q, double v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
    *r.ptr = '\0';
    size_t n = static_cast<size_t>(r.ptr - buf) + 1;
    char *t = static_cast<char *>(mmalloc(q, n));
    std::memcpy(t, buf, n);
    return t;
}

// Turns `leaf` into the number leaf of v; it takes the place of `node`.
SyntaxTreeNode *fold_into(QUAREL *q, SyntaxTreeNode *node, SyntaxTreeNode *leaf, double v)
{
    leaf->type = NUMBER_TOKEN;
    leaf->value->type = NUMBER_TOKEN;
    leaf->value->fvalue = v;
    leaf->value->lexeme = number_text(q, v);
    leaf->next = node->next;
    return leaf;
}

// Deeper trees are refused before anything walks them: the lock insertion
// and the expansion of else branches recurse once per level of statements.
constexpr int kMaxExpressionDepth = 4000;

// Reports every place where a root-level node's tree goes deeper than the
// later stages may recurse; false when there is one. A level is a left or
// right link; the nodes of a list stand at one level, and so do the parts
// of an if-block and an instrument's numbers, which the walks take in a
// loop. The walk keeps its own stack, so a sum of a million terms is
// measured like any other.
bool depth_within_limit(QUAREL *q, SyntaxTreeNode *root)
{
    struct Pending {
        SyntaxTreeNode *node;
        int depth;
    };
    std::vector<Pending> stack{{root, 0}};
    bool within = true;
    int reportedLine = -1;
    while (!stack.empty()) {
        Pending p = stack.back();
        stack.pop_back();
        if (p.depth > kMaxExpressionDepth) {
            // Siblings cross the limit together: one report per line.
            if (p.node->line != reportedLine)
                synterr(q, Str("expression nested too deeply (more than %d levels), line %d\n"),
                        kMaxExpressionDepth, p.node->line);
            reportedLine = p.node->line;
            within = false;
            continue;
        }
        // The root's followers are measured on their own.
        if (p.node->next && p.node != root)
            stack.push_back({p.node->next, p.depth});
        // An instrument list nests one level per element, but every stage
        // reads it in a loop.
        if (p.node->type == T_INSTLIST)
            continue;
        int below = p.node->type == ELSEIF_TOKEN ? p.depth : p.depth + 1;
        if (p.node->right)
            stack.push_back({p.node->right, below});
        if (p.node->left)
            stack.push_back({p.node->left, below});
    }
    return within;
}

// A node whose operands are number leaves becomes the number leaf of the
// result; returns what takes the node's place.
SyntaxTreeNode *folded(QUAREL *q, SyntaxTreeNode *n)
{
    if (n->left) {
        if (!is_number_leaf(n->left) || !is_number_leaf(n->right))
            return n;
        double a = leaf_value(n->left), b = leaf_value(n->right), r;
        switch (n->type) {
        case '*': r = a * b; break;
        case '+': r = a + b; break;
        case '-': r = a - b; break;
        case '/': r = a / b; break;
        default: return n;
        }
        // A value the pool cannot hold as a number stays an expression
        // (1/0 becomes a division at init time, not a variable).
        return std::isfinite(r) ? fold_into(q, n, n->left, r) : n;
    }
    if (n->type == S_UMINUS && is_number_leaf(n->right))
        return fold_into(q, n, n->right, -leaf_value(n->right));
    return n;
}

// The checks of the tree at *root: every node's operands and arguments are
// checked before the node itself folds. The walk keeps its own stack, so
// an expression as deep as the limit allows is checked on any thread.
void check_tree(QUAREL *q, SyntaxTreeNode **root)
{
    struct Task {
        SyntaxTreeNode **place;
        bool operandsDone;
    };
    std::vector<Task> stack{{root, false}};
    while (!stack.empty()) {
        Task t = stack.back();
        stack.pop_back();
        SyntaxTreeNode *n = *t.place;
        if (t.operandsDone) {
            *t.place = folded(q, n);
            continue;
        }
        if (!n->right || n->right->type == T_INSTLIST)
            continue;
        if (n->type == IF_TOKEN) {
            // The condition and the branch of each part, then the else
            // part: the elseif parts hang one below the other.
            for (SyntaxTreeNode *part = n; part;) {
                if (part->left) {
                    if (is_call_of_i(part->left))
                        part->left = simplify_i(q, part->left);
                    stack.push_back({&part->left, false});
                }
                SyntaxTreeNode *branch = part->right;
                if (!branch)
                    break;
                stack.push_back({&part->right, false});
                SyntaxTreeNode *following = branch->next;
                if (following && following->type == ELSEIF_TOKEN) {
                    part = following;
                    continue;
                }
                if (following)
                    stack.push_back({&branch->next, false});
                break;
            }
            continue;
        }
        if (n->type == T_OPCODE || n->type == T_OPCODE0) {
            for (SyntaxTreeNode *a = n->right; a->next; a = a->next)
                if (is_call_of_i(a->next))
                    a->next = simplify_i(q, a->next);
        }
        if (is_call_of_i(n->right))
            n->right = simplify_i(q, n->right);
        if (n->left && is_call_of_i(n->left))
            n->left = simplify_i(q, n->left);
        stack.push_back({t.place, true});
        if (n->left)
            stack.push_back({&n->left, false});
        // The arguments are checked from the last to the first: one that
        // folds takes over the link to those after it, checked already.
        for (SyntaxTreeNode **a = &n->right; *a; a = &(*a)->next)
            stack.push_back({a, false});
    }
}

// ---- dumps ----

const char *const kKindNames[] = {
    "NEWLINE", "S_NEQ", "S_AND", "S_OR", "S_LT", "S_LE", "S_EQ", "S_TASSIGN", "S_TABREF",
    "S_GT", "S_GE", "S_BITSHIFT_LEFT", "S_BITSHIFT_RRIGHT", "LABEL_TOKEN", "IF_TOKEN",
    "T_OPCODE0", "T_OPCODE", "UDO_TOKEN", "UDOSTART_DEFINITION", "UDOEND_TOKEN",
    "UDO_ANS_TOKEN", "UDO_ARGS_TOKEN", "T_ERROR", "T_FUNCTION", "INSTR_TOKEN", "ENDIN_TOKEN",
    "T_STRSET", "T_PSET", "T_CTRLINIT", "T_MASSIGN", "T_TURNON", "T_PREALLOC", "T_ZAKINIT",
    "T_FTGEN", "T_INIT", "GOTO_TOKEN", "KGOTO_TOKEN", "IGOTO_TOKEN", "SRATE_TOKEN",
    "KRATE_TOKEN", "KSMPS_TOKEN", "NCHNLS_TOKEN", "NCHNLSI_TOKEN", "ZERODBFS_TOKEN",
    "STRING_TOKEN", "T_IDENT", "T_IDENT_I", "T_IDENT_GI", "T_IDENT_K", "T_IDENT_GK",
    "T_IDENT_A", "T_IDENT_GA", "T_IDENT_W", "T_IDENT_GW", "T_IDENT_F", "T_IDENT_GF",
    "T_IDENT_S", "T_IDENT_GS", "T_IDENT_T", "T_IDENT_GT", "T_IDENT_P", "T_IDENT_B",
    "T_IDENT_b", "INTEGER_TOKEN", "NUMBER_TOKEN", "THEN_TOKEN", "ITHEN_TOKEN", "KTHEN_TOKEN",
    "ELSEIF_TOKEN", "ELSE_TOKEN", "ENDIF_TOKEN", "UNTIL_TOKEN", "DO_TOKEN", "OD_TOKEN",
    "T_INSTLIST", "S_GEQ", "S_LEQ", "S_BITSHIFT_RIGHT", "S_UNOT", "S_UMINUS", "S_ATAT",
    "S_AT", "S_GOTO", "T_HIGHEST",
};

const char *kind_name(int type)
{
    int i = type - 258;
    if (i >= 0 && i < static_cast<int>(sizeof kKindNames / sizeof kKindNames[0]))
        return kKindNames[i];
    return nullptr;
}

bool is_single_char(int type) { return type > 0 && type < 256; }

// Identifier kinds are dumped as IDENT_I ..., the plain one as T_IDENT.
const char *ident_name(int type)
{
    if (type == T_IDENT)
        return "T_IDENT";
    if (type >= T_IDENT_I && type <= T_IDENT_b)
        return kind_name(type) + 2;
    return nullptr;
}

void print_attributes(QUAREL *q, const SyntaxTreeNode *n)
{
    const char *s = text_of(n);
    const char *txt = s ? s : "";
    if (is_single_char(n->type)) {
        quarelMessage(q, "name=\"%c\"", n->type);
        return;
    }
    switch (n->type) {
    case LABEL_TOKEN: quarelMessage(q, "name=\"LABEL_TOKEN\" label=\"%s\"", txt); return;
    case T_OPCODE0: quarelMessage(q, "name=\"T_OPCODE0\" opname0=\"%s\"", txt); return;
    case T_OPCODE: quarelMessage(q, "name=\"T_OPCODE\" opname=\"%s\"", txt); return;
    case T_FUNCTION: quarelMessage(q, "name=\"T_FUNCTION\" fname=\"%s\"", txt); return;
    case STRING_TOKEN: quarelMessage(q, "name=\"T_STRCONST\" str=\"%s\"", txt); return;
    case INTEGER_TOKEN:
        quarelMessage(q, "name=\"INTEGER_TOKEN\" value=\"%d\"", n->value ? n->value->value : 0);
        return;
    case NUMBER_TOKEN:
        quarelMessage(q, "name=\"NUMBER_TOKEN\" value=\"%f\" type=%d",
                      n->value ? n->value->fvalue : 0.0, n->value ? n->value->type : 0);
        return;
    case UDO_ANS_TOKEN: quarelMessage(q, "name=\"UDO_ANS_TOKEN\" signature=\"%s\"", txt); return;
    case UDO_ARGS_TOKEN:
        quarelMessage(q, "name=\"UDO_ARGS_TOKEN\" signature=\"%s\"", txt);
        return;
    default: break;
    }
    if (const char *id = ident_name(n->type)) {
        quarelMessage(q, "name=\"%s\" varname=\"%s\"", id, txt);
        return;
    }
    if (const char *k = kind_name(n->type))
        quarelMessage(q, "name=\"%s\"", k);
    else
        quarelMessage(q, "name=\"unknown\"(%d)", n->type);
}

// Each node opens its element, then come its left and right subtrees and
// its closing tag, then the node after it. The dump keeps its own stack:
// any tree the grammar builds can be dumped.
void print_node(QUAREL *q, const SyntaxTreeNode *first)
{
    struct Frame {
        const SyntaxTreeNode *node;
        int depth;
        const char *which;
        int stage;  // 0 open, 1 left done, 2 right done
    };
    std::vector<Frame> stack{{first, 0, "", 0}};
    while (!stack.empty()) {
        Frame f = stack.back();
        const SyntaxTreeNode *n = f.node;
        if (!n) {
            stack.pop_back();
            continue;
        }
        stack.back().stage++;
        switch (f.stage) {
        case 0:
            quarelMessage(q, "%*s<tree%s type=\"%d\" ", f.depth, "", f.which, n->type);
            print_attributes(q, n);
            quarelMessage(q, " (%d:%d)>\n", n->line, n->locn);
            stack.push_back({n->left, f.depth + 1, "left", 0});
            break;
        case 1: stack.push_back({n->right, f.depth + 1, "right", 0}); break;
        default:
            quarelMessage(q, "%*s</tree%s>\n", f.depth, "", f.which);
            stack.back() = {n->next, f.depth, "next", 0};
            break;
        }
    }
}

void print_one_line(QUAREL *q, const SyntaxTreeNode *n, int indent)
{
    quarelMessage(q, "%*sTYPE: %d ", indent, "", n->type);
    const char *s = text_of(n);
    const char *txt = s ? s : "";
    if (is_single_char(n->type)) {
        quarelMessage(q, "%c:(%d:%d)\n", n->type, n->line, n->locn);
    } else if (n->type == INTEGER_TOKEN) {
        quarelMessage(q, "INTEGER_TOKEN: %d\n", n->value ? n->value->value : 0);
    } else if (n->type == NUMBER_TOKEN) {
        quarelMessage(q, "NUMBER_TOKEN: %f\n", n->value ? n->value->fvalue : 0.0);
    } else if (n->type == STRING_TOKEN) {
        quarelMessage(q, "STRING_TOKEN: %s\n", txt);
    } else if (n->type == LABEL_TOKEN || n->type == T_OPCODE || n->type == T_OPCODE0 ||
               n->type == T_FUNCTION) {
        quarelMessage(q, "%s: %s\n", kind_name(n->type), txt);
    } else if (const char *id = ident_name(n->type)) {
        quarelMessage(q, "%s: %s\n", id, txt);
    } else if (n->type == ZERODBFS_TOKEN) {
        quarelMessage(q, "ZERODFFS_TOKEN:(%d:%d)\n", n->line, n->locn);
    } else if (const char *k = kind_name(n->type)) {
        quarelMessage(q, "%s:(%d:%d)\n", k, n->line, n->locn);
    } else {
        quarelMessage(q, "unknown:%d(%d:%d)\n", n->type, n->line, n->locn);
    }
}

}  // namespace

SyntaxTreeNode *verify_tree(QUAREL *q, SyntaxTreeNode *tree)
{
    if (!tree || tree->type == 0)
        return tree;
    bool within = true;
    for (SyntaxTreeNode *n = tree; n; n = n->next)
        within = depth_within_limit(q, n) && within;
    // The later stages must not see such a tree.
    if (!within) {
        quarelLongJmp(q, 1);
        return tree;
    }
    SyntaxTreeNode *first = tree;
    check_tree(q, &first);
    for (SyntaxTreeNode *n = first; n->next; n = n->next)
        check_tree(q, &n->next);
    return first;
}

char tree_argtyp(QUAREL *q, SyntaxTreeNode *n)
{
    if (n->type == INTEGER_TOKEN || n->type == NUMBER_TOKEN)
        return 'i';
    const char *t = text_of(n);
    return t ? argtyp2(q, t) : '?';
}

char *get_assignment_type(QUAREL *q, const char *target, SyntaxTreeNode *source)
{
    char *name = static_cast<char *>(mcalloc(q, 65));
    char t = argtyp2(q, target);
    const char *src = text_of(source);
    if (t == 'a')
        std::strcpy(name, src && argtyp2(q, src) == 'a' ? "=.a" : "upsamp");
    else if (t == 'S')
        std::strcpy(name, "strcpy");
    else if (t == 'p')
        std::strcpy(name, "=.i");
    else
        std::snprintf(name, 65, "=.%c", t);
    return name;
}

void handle_polymorphic_opcode(QUAREL *q, SyntaxTreeNode *n)
{
    if (n->type == '=') {
        if (n->value && n->left)
            n->value->lexeme = get_assignment_type(q, text_of(n->left), n->right);
        return;
    }
    if (n->type == 0) {
        quarelDie(q, "%s", Str("Null type in tree -- aborting\n"));
        return;
    }
    const char *name = text_of(n);
    if (!name)
        return;
    int index = find_opcode(q, name);
    unsigned size = q->opcodeEntries ? q->opcodeEntries[index].dataSize : 0;
    if (size <= quarel::kLastRealSize)
        return;
    SyntaxTreeNode *in1 = n->right;
    SyntaxTreeNode *in2 = in1 ? in1->next : nullptr;
    // An input that is not there takes the letter its default constant
    // would give.
    auto ak = [&](SyntaxTreeNode *a) { return a && tree_argtyp(q, a) == 'a' ? 'a' : 'k'; };
    char suffix[3] = {0, 0, 0};
    switch (size) {
    case quarel::kByOutput: {
        char c = n->left ? tree_argtyp(q, n->left) : 'i';
        suffix[0] = c == 'p' ? 'i' : c == '?' ? 'a' : c;
        break;
    }
    case quarel::kByFirstTwo:
        suffix[0] = ak(in1);
        suffix[1] = ak(in2);
        break;
    case quarel::kByFirstInput:
        suffix[0] = ak(in1);
        break;
    case quarel::kByInitOrRate: {
        auto ic = [&](SyntaxTreeNode *a) {
            char c = a ? tree_argtyp(q, a) : 'i';
            return c == 'i' || c == 'c';
        };
        if (ic(in1) && ic(in2)) {
            suffix[0] = suffix[1] = 'i';
        } else {
            suffix[0] = ak(in1);
            suffix[1] = ak(in2);
        }
        break;
    }
    default: {  // kByFirstLetter
        char c = in1 ? tree_argtyp(q, in1) : 'i';
        suffix[0] = c == 'p' ? 'i' : c;
        break;
    }
    }
    size_t len = std::strlen(name);
    char *variant = static_cast<char *>(mmalloc(q, len + 4));
    std::snprintf(variant, len + 4, "%s.%s", name, suffix);
    n->value->lexeme = variant;
    if (size == quarel::kByOutput)
        quarelDebugMsg(q, "modified opcod: %s", variant);
}

void handle_optional_args(QUAREL *q, SyntaxTreeNode *n)
{
    if (!n || n->type == LABEL_TOKEN)
        return;
    const char *name = text_of(n);
    int index = name ? find_opcode(q, name) : 0;
    if (index == 0)
        return;
    const OpcodeEntry *e = &q->opcodeEntries[index];
    int count = tree_arg_list_count(n->right);
    int r = e->inputTypes ? static_cast<int>(std::strlen(e->inputTypes)) : 0;
    SyntaxTreeNode *last = n->right;
    while (last && last->next)
        last = last->next;
    for (; count < r; count++) {
        const char *value = nullptr;
        bool real = false;
        switch (e->inputTypes[count]) {
        case 'o': case 'O': value = "0"; break;
        case 'p': case 'P': value = "1"; break;
        case 'q': value = "10"; break;
        case 'h': value = "127"; break;
        case 'j': case 'J': value = "-1"; break;
        case 'v': case 'V': value = ".5"; real = true; break;
        case 'm': case 'M': case 'N': r--; continue;
        default:
            synterr(q, Str("insufficient required arguments for opcode %s on line %d\n"), name,
                    statement_line(n));
            continue;
        }
        SyntaxTreeNode *leaf =
            real ? make_leaf(q, n->line, n->locn, NUMBER_TOKEN, make_num(q, value))
                 : make_leaf(q, n->line, n->locn, INTEGER_TOKEN, make_int(q, value));
        if (last)
            last->next = leaf;
        else
            n->right = leaf;
        last = leaf;
    }
}

extern "C" {

QL_API void print_tree(QUAREL *q, const char *heading, SyntaxTreeNode *tree)
{
    quarelMessage(q, "%s", heading ? heading : "Printing Tree\n");
    quarelMessage(q, "<ast>\n");
    print_node(q, tree);
    quarelMessage(q, "</ast>\n");
}

QL_API void print_tree_i(QUAREL *q, SyntaxTreeNode *tree, int indent)
{
    // A node, its left and right subtrees one deeper, then the node after it.
    struct Pending {
        const SyntaxTreeNode *node;
        int indent;
    };
    std::vector<Pending> stack{{tree, indent}};
    while (!stack.empty()) {
        Pending p = stack.back();
        stack.pop_back();
        const SyntaxTreeNode *n = p.node;
        if (!n)
            continue;
        print_one_line(q, n, p.indent);
        stack.push_back({n->next, p.indent});
        stack.push_back({n->right, p.indent + 1});
        stack.push_back({n->left, p.indent + 1});
    }
}

}  // extern "C"
