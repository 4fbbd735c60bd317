// Expansion of expressions and structured control flow: every statement
// that stands for several opcode calls becomes a chain of plain opcode
// statements writing "#" temporaries, with jumps to synthetic labels.
#include "engine/compiler/expand.h"
#include "engine/compiler/verify.h"
#include "engine/compiler/symtab.h"
#include "engine/compiler/tree.h"
#include "engine/core/engine.h"
#include "engine/core/registry.h"

#include <cstdio>
#include <cstring>

long syntheticLabelCount = 300;

namespace {

const char *text_of(const SyntaxTreeNode *n)
{
    return n && n->value && n->value->lexeme ? n->value->lexeme : nullptr;
}

char type_of(QUAREL *q, const SyntaxTreeNode *n)
{
    const char *t = text_of(n);
    return t ? argtyp2(q, t) : '?';
}

bool is_arithmetic(const SyntaxTreeNode *n)
{
    if (!n)
        return false;
    switch (n->type) {
    case '#': case '%': case '&': case '*': case '+': case '-': case '/': case '?': case '^':
    case '|': case '~': case S_TABREF: case S_BITSHIFT_LEFT: case T_FUNCTION:
    case S_BITSHIFT_RIGHT: case S_UMINUS:
        return true;
    default:
        return false;
    }
}

bool is_boolean(const SyntaxTreeNode *n)
{
    if (!n)
        return false;
    switch (n->type) {
    case S_NEQ: case S_AND: case S_OR: case S_LT: case S_LE: case S_EQ: case S_GT: case S_GE:
    case S_UNOT:
        return true;
    default:
        return false;
    }
}

SyntaxTreeNode *last_of(SyntaxTreeNode *n)
{
    while (n && n->next)
        n = n->next;
    return n;
}

const char *result_of(SyntaxTreeNode *chain)
{
    SyntaxTreeNode *last = last_of(chain);
    return last ? text_of(last->left) : nullptr;
}

// Statements being built, with the last of them: an operand's chain joins
// its expression's without a walk, so a long expression expands in time
// proportional to its length.
struct Chain {
    SyntaxTreeNode *head = nullptr;
    SyntaxTreeNode *tail = nullptr;

    void add(Chain c)
    {
        if (!c.head)
            return;
        if (tail)
            tail->next = c.head;
        else
            head = c.head;
        tail = c.tail;
    }
    // A list of statements made elsewhere: found to its end once.
    void add(SyntaxTreeNode *list) { add(Chain{list, last_of(list)}); }
    // The output of the last statement: the value of the chain.
    const char *result() const { return tail ? text_of(tail->left) : nullptr; }
};

Chain expression_chain(QUAREL *q, SyntaxTreeNode *e, int line, int locn);
Chain boolean_chain(QUAREL *q, SyntaxTreeNode *e, int line, int locn);

SyntaxToken *token(QUAREL *q, const char *text, int kind)
{
    SyntaxToken *t = make_token(q, text);
    t->type = kind;
    return t;
}

// Expands one operand in place; its chain is appended to `out`.
void expand_operand(QUAREL *q, SyntaxTreeNode **operand, int line, int locn, Chain &out)
{
    SyntaxTreeNode *op = *operand;
    Chain chain;
    if (is_boolean(op))
        chain = boolean_chain(q, op, line, locn);
    else if (is_arithmetic(op))
        chain = expression_chain(q, op, line, locn);
    if (!chain.head)
        return;
    SyntaxTreeNode *result = create_ans_token(q, chain.result());
    result->next = op->next;
    *operand = result;
    out.add(chain);
}

SyntaxTreeNode *statement_node(QUAREL *q, const char *opcode, SyntaxTreeNode *inputs,
                               const char *output, int line, int locn)
{
    SyntaxTreeNode *s = create_opcode_token(q, opcode);
    s->right = inputs;
    s->left = output ? create_ans_token(q, output) : nullptr;
    s->line = line;
    s->locn = locn;
    return s;
}

SyntaxTreeNode *label_reference(QUAREL *q, long n)
{
    char name[40];
    std::snprintf(name, sizeof name, "__synthetic_%ld", n);
    return make_leaf(q, -1, 0, T_IDENT, token(q, name, T_IDENT));
}

SyntaxTreeNode *conditional_jump(QUAREL *q, const char *opcode, const char *boolean,
                                 int controlRate, SyntaxTreeNode *target)
{
    int kind = controlRate ? T_IDENT_B : T_IDENT_b;
    SyntaxTreeNode *b = make_leaf(q, 0, 0, kind, token(q, boolean, kind));
    b->next = target;
    SyntaxTreeNode *s = create_opcode_token(q, opcode);
    s->right = b;
    return s;
}

Chain conditional(QUAREL *q, SyntaxTreeNode *e, int line, int locn)
{
    Chain out = boolean_chain(q, e->left, line, locn);
    const char *b = out.result();
    SyntaxTreeNode *colon = e->right;
    expand_operand(q, &colon->left, line, locn, out);
    expand_operand(q, &colon->right, line, locn, out);
    SyntaxTreeNode *x = colon->left, *y = colon->right;
    char tx = type_of(q, x), ty = type_of(q, y);
    const char *opcode = ":i";
    char letter = 'i';
    if (tx == 'a' || ty == 'a') {
        opcode = ":a";
        letter = 'a';
    } else if (tx == 'k' || ty == 'k' || (b && b[1] == 'B')) {
        opcode = ":k";
        letter = 'k';
    }
    SyntaxTreeNode *cond = create_ans_token(q, b ? b : "");
    cond->next = x;
    x->next = y;
    y->next = nullptr;
    out.add(statement_node(q, opcode, cond, create_out_arg(q, letter), line, locn));
    return out;
}

// "!" has no opcode of its own: the condition is negated instead.
SyntaxTreeNode *negated(QUAREL *q, SyntaxTreeNode *n)
{
    switch (n->type) {
    case S_LT: n->type = S_GE; return n;
    case S_GE: n->type = S_LT; return n;
    case S_LE: n->type = S_GT; return n;
    case S_GT: n->type = S_LE; return n;
    case S_EQ: n->type = S_NEQ; return n;
    case S_NEQ: n->type = S_EQ; return n;
    case S_AND:
    case S_OR:
        n->type = n->type == S_AND ? S_OR : S_AND;
        n->left = negated(q, n->left);
        n->right = negated(q, n->right);
        return n;
    case S_UNOT: return n->left;
    default: return n;
    }
}

const char *comparison_opcode(int type)
{
    switch (type) {
    case S_NEQ: return "!=";
    case S_AND: return "&&";
    case S_OR: return "||";
    case S_LT: return "<";
    case S_LE: return "<=";
    case S_EQ: return "==";
    case S_GT: return ">";
    case S_GE: return ">=";
    default: return nullptr;
    }
}

SyntaxTreeNode *expand_list(QUAREL *q, SyntaxTreeNode *first);

// k1 = expression: the chain's last statement writes the target.
SyntaxTreeNode *expand_assignment(QUAREL *q, SyntaxTreeNode *s)
{
    SyntaxTreeNode *src = s->right;
    Chain expanded = expression_chain(q, src, statement_line(s), src->locn);
    SyntaxTreeNode *chain = expanded.head;
    SyntaxTreeNode *r = expanded.tail;
    char t = type_of(q, s->left);
    char e = type_of(q, r->left);
    const char *conversion = t == 'a' && e != 'a'   ? "upsamp"
                             : t == 'k' && e == 'i' ? "=.k"
                                                    : nullptr;
    if (conversion) {
        SyntaxTreeNode *in = make_leaf(q, s->line, s->locn, T_IDENT_K, r->left->value);
        SyntaxTreeNode *c = statement_node(q, conversion, in, nullptr, s->line, s->locn);
        c->left = s->left;
        r->next = c;
        r = c;
    } else {
        r->left = s->left;
    }
    r->next = s->next;
    return chain;
}

// if ... then / elseif / else / endif.
SyntaxTreeNode *expand_if_then(QUAREL *q, SyntaxTreeNode *s)
{
    Chain out;
    SyntaxTreeNode *condition = s->left;
    SyntaxTreeNode *then = s->right;
    long endLabel = then->next ? syntheticLabelCount++ : -1;
    for (;;) {
        out.add(boolean_chain(q, condition, condition->line, condition->locn));
        const char *b = out.result();
        long skip = syntheticLabelCount++;
        // "kthen" makes the jumps control-rate whatever the condition
        int flag = (b && argtyp2(q, b) == 'B') ||
                   (text_of(then) && argtyp2(q, text_of(then)) == 'k');
        SyntaxTreeNode *jump = create_goto_token(q, b ? b : "", then, flag);
        jump->right->next = label_reference(q, skip);
        jump->line = condition->line;  // where a message about the jump points
        out.add(jump);
        out.add(then->right);
        if (endLabel >= 0) {
            SyntaxTreeNode *exit =
                create_simple_goto_token(q, label_reference(q, endLabel), flag ? 0 : 2);
            exit->line = condition->line;
            out.add(exit);
        }
        out.add(create_synthetic_label(q, skip));
        SyntaxTreeNode *part = then->next;
        if (part && part->type == ELSEIF_TOKEN && part->right) {
            condition = part->left;
            then = part->right;
            continue;
        }
        if (part && part->type == ELSE_TOKEN)
            out.add(expand_list(q, part->right));
        break;
    }
    if (endLabel >= 0)
        out.add(create_synthetic_label(q, endLabel));
    out.tail->next = s->next;
    return out.head;
}

// until condition do body od: S itself becomes the loop's top label.
void expand_until(QUAREL *q, SyntaxTreeNode *s)
{
    long top = syntheticLabelCount++;
    long bottom = syntheticLabelCount++;
    SyntaxTreeNode *condition = s->left, *body = s->right, *after = s->next;
    Chain out = boolean_chain(q, condition, -1, 0);
    const char *b = out.result();
    int flag = b && argtyp2(q, b) == 'B';
    out.add(conditional_jump(q, flag ? "ckgoto" : "cggoto", b ? b : "", flag,
                             label_reference(q, bottom)));
    out.add(body);
    out.add(create_simple_goto_token(q, label_reference(q, top), flag ? 0 : 1));
    out.add(create_synthetic_label(q, bottom));
    out.tail->next = after;

    SyntaxTreeNode *label = create_synthetic_label(q, top);
    s->type = LABEL_TOKEN;
    s->value = label->value;
    s->left = s->right = nullptr;
    s->line = -1;
    s->locn = 0;
    s->next = out.head;
}

bool is_vector_assignment(const SyntaxTreeNode *s)
{
    return s->left && (s->left->type == T_IDENT_T || s->left->type == T_IDENT_GT);
}

SyntaxTreeNode *expand_list(QUAREL *q, SyntaxTreeNode *first)
{
    SyntaxTreeNode *head = first;
    SyntaxTreeNode **link = &head;
    while (*link) {
        SyntaxTreeNode *s = *link;
        switch (s->type) {
        case INSTR_TOKEN:
        case UDO_TOKEN:
            s->right = expand_list(q, s->right);
            link = &s->next;
            continue;
        case LABEL_TOKEN:
            link = &s->next;
            continue;
        case IF_TOKEN: {
            SyntaxTreeNode *g = s->right;
            int kind = g ? g->type : 0;
            if (kind == GOTO_TOKEN || kind == KGOTO_TOKEN || kind == IGOTO_TOKEN) {
                SyntaxTreeNode *chain = create_boolean_expression(q, s->left, g->line, g->locn);
                SyntaxTreeNode *jump = create_goto_token(q, result_of(chain), g, 0);
                jump->line = g->line;
                if (chain)
                    last_of(chain)->next = jump;
                else
                    chain = jump;
                jump->next = s->next;
                *link = chain;
                link = &jump->next;
            } else if (kind == THEN_TOKEN || kind == ITHEN_TOKEN || kind == KTHEN_TOKEN) {
                SyntaxTreeNode *replacement = expand_if_then(q, s);
                *link = replacement;
                link = &replacement->next;
            } else {
                quarelMessage(q, "ERROR: Neither if-goto or if-then found on line %d!!!",
                              g ? g->line : s->line);
                link = &s->next;
            }
            continue;
        }
        case UNTIL_TOKEN:
            expand_until(q, s);
            link = &s->next;
            continue;
        default:
            break;
        }
        if (s->type == '=' && !is_vector_assignment(s) && s->right &&
            (s->right->left || s->right->right)) {
            SyntaxTreeNode *chain = expand_assignment(q, s);
            *link = chain;
            link = &chain->next;
            continue;
        }
        // Expressions among the arguments are computed just before the
        // statement, on its line.
        for (SyntaxTreeNode **arg = &s->right; *arg; arg = &(*arg)->next) {
            Chain chain;
            expand_operand(q, arg, statement_line(s), (*arg)->locn, chain);
            if (chain.head) {
                *link = chain.head;
                chain.tail->next = s;
                link = &chain.tail->next;
            }
        }
        handle_polymorphic_opcode(q, s);
        handle_optional_args(q, s);
        link = &s->next;
    }
    return head;
}

}  // namespace

char *create_out_arg(QUAREL *q, char letter)
{
    int *counter;
    switch (letter) {
    case 'a': counter = &q->tempCountA; break;
    case 'k': counter = &q->tempCountK; break;
    case 'B': counter = &q->tempCountB; break;
    case 'b': counter = &q->tempCountb; break;
    default: counter = &q->tempCountI; break;
    }
    char *name = static_cast<char *>(mcalloc(q, 16));
    std::snprintf(name, 16, "#%c%d", letter, (*counter)++);
    return name;
}

char *get_boolean_arg(QUAREL *q, int controlRate)
{
    char *name = static_cast<char *>(mcalloc(q, 16));
    std::snprintf(name, 16, controlRate ? "#B%d" : "#b%d", q->tempCountB++);
    return name;
}

char *set_expression_type(QUAREL *q, char *name, char t1, char t2)
{
    const char *suffix;
    char letter;
    if (t1 == 'a' && t2 == 'a') {
        suffix = ".aa";
        letter = 'a';
    } else if (t1 == 'a') {
        suffix = ".ak";
        letter = 'a';
    } else if (t2 == 'a') {
        suffix = ".ka";
        letter = 'a';
    } else if (t1 == 'k' || t2 == 'k') {
        suffix = ".kk";
        letter = 'k';
    } else {
        suffix = ".ii";
        letter = 'i';
    }
    std::strcat(name, suffix);
    return create_out_arg(q, letter);
}

int get_expression_ans_type(const char *name)
{
    switch (name && name[0] ? name[1] : 0) {
    case 'B': return T_IDENT_B;
    case 'a': return T_IDENT_A;
    case 'b': return T_IDENT_b;
    case 'k': return T_IDENT_K;
    default: return T_IDENT_I;
    }
}

SyntaxTreeNode *create_empty_token(QUAREL *q)
{
    return make_leaf(q, 0, 0, 0, nullptr);
}

SyntaxTreeNode *create_minus_token(QUAREL *q)
{
    return make_leaf(q, 0, 0, INTEGER_TOKEN, make_int(q, "-1"));
}

SyntaxTreeNode *create_opcode_token(QUAREL *q, const char *name)
{
    return make_leaf(q, 0, 0, T_OPCODE, token(q, name, T_OPCODE));
}

SyntaxTreeNode *create_ans_token(QUAREL *q, const char *name)
{
    int kind = get_expression_ans_type(name);
    return make_leaf(q, 0, 0, kind, token(q, name, kind));
}

SyntaxTreeNode *create_goto_token(QUAREL *q, const char *booleanName, SyntaxTreeNode *node,
                                  int controlRate)
{
    const char *opcode;
    switch (node->type) {
    case IGOTO_TOKEN: opcode = "cigoto"; break;
    case THEN_TOKEN:
    case ITHEN_TOKEN:
    case KTHEN_TOKEN: opcode = "cngoto"; break;
    case KGOTO_TOKEN: opcode = "ckgoto"; break;
    default: opcode = controlRate ? "ckgoto" : "cggoto"; break;
    }
    return conditional_jump(q, opcode, booleanName ? booleanName : "", controlRate, node->right);
}

SyntaxTreeNode *create_simple_goto_token(QUAREL *q, SyntaxTreeNode *label, int which)
{
    static const char *const names[] = {"kgoto", "igoto", "goto"};
    SyntaxTreeNode *s = create_opcode_token(q, names[which >= 0 && which <= 2 ? which : 2]);
    s->right = label;
    return s;
}

SyntaxTreeNode *create_synthetic_label(QUAREL *q, long n)
{
    char text[48];
    std::snprintf(text, sizeof text, "__synthetic_%ld:", n);
    return make_leaf(q, -1, 0, LABEL_TOKEN, make_label(q, text));
}

namespace {

Chain expression_chain(QUAREL *q, SyntaxTreeNode *e, int line, int locn)
{
    if (e->type == '?')
        return conditional(q, e, line, locn);
    Chain chain;
    if (e->left)
        expand_operand(q, &e->left, line, locn, chain);
    // Every argument of a call, not only the first, must be a plain value.
    for (SyntaxTreeNode **a = &e->right; *a; a = &(*a)->next) {
        expand_operand(q, a, line, locn, chain);
        if (e->type != T_FUNCTION)
            break;
    }
    char t1 = e->left ? type_of(q, e->left) : 0;
    char t2 = e->right ? type_of(q, e->right) : 0;

    char name[80] = "";
    const char *out = nullptr;
    const char *stem = nullptr;
    switch (e->type) {
    case '+': stem = "add"; break;
    case '-': stem = "sub"; break;
    case '*': stem = "mul"; break;
    case '/': stem = "div"; break;
    case '%': stem = "mod"; break;
    case '&': stem = "and"; break;
    case '|': stem = "or"; break;
    case '#': stem = "xor"; break;
    case S_BITSHIFT_LEFT: stem = "shl"; break;
    case S_BITSHIFT_RIGHT: stem = "shr"; break;
    case S_UMINUS:
        std::strcpy(name, "mul");
        out = set_expression_type(q, name, 'i', t2);
        e->left = create_minus_token(q);
        break;
    case '^':
        if (t1 == 'a' || t2 == 'a') {
            std::strcpy(name, "pow.a");
            out = create_out_arg(q, 'a');
        } else if (t1 != 'k' && t2 != 'k') {
            std::strcpy(name, "pow.i");
            out = create_out_arg(q, 'i');
        } else {
            std::strcpy(name, "pow.k");
            out = create_out_arg(q, 'k');
        }
        break;
    case '~': {
        char c = t2 == 'a' ? 'a' : t2 == 'k' ? 'k' : 'i';
        std::snprintf(name, sizeof name, "not.%c", c);
        out = create_out_arg(q, c);
        break;
    }
    case S_TABREF:
        std::strcpy(name, "##tabref");
        out = create_out_arg(q, 'k');
        break;
    case T_FUNCTION: {
        const char *f = text_of(e) ? text_of(e) : "";
        char c = t2 == 'p' || t2 == 'c' ? 'i' : t2 ? t2 : '?';
        std::snprintf(name, sizeof name, "%s.%c", f, c);
        int index = find_opcode(q, name);
        if (index == 0) {
            quarelWarning(q, "error: function %s with arg type %c not found, line %d \n", f, c,
                          line);
            std::strcpy(name, "##error");
            index = find_opcode(q, name);
        }
        const char *outs = index ? q->opcodeEntries[index].outputTypes : nullptr;
        out = create_out_arg(q, outs && outs[0] ? outs[0] : 'i');
        break;
    }
    default: break;
    }
    if (stem) {
        std::strcpy(name, stem);
        out = set_expression_type(q, name, t1, t2);
    }
    SyntaxTreeNode *inputs = e->right;
    if (e->left) {
        e->left->next = e->right;
        inputs = e->left;
    }
    SyntaxTreeNode *s = statement_node(q, name, inputs, out, line, locn);
    // Generated statements are not visited by the walk: their optional
    // arguments are filled here.
    handle_optional_args(q, s);
    chain.add(s);
    return chain;
}

Chain boolean_chain(QUAREL *q, SyntaxTreeNode *e, int line, int locn)
{
    if (e->type == S_UNOT)
        return boolean_chain(q, negated(q, e->left), line, locn);
    const char *opcode = comparison_opcode(e->type);
    if (!opcode) {
        synterr(q, Str("condition expected, line %d\n"), line);
        return {};
    }
    Chain out;
    expand_operand(q, &e->left, line, locn, out);
    expand_operand(q, &e->right, line, locn, out);
    if (!e->left || !e->right) {
        synterr(q, Str("condition expected, line %d\n"), line);
        return out;
    }
    char t1 = type_of(q, e->left), t2 = type_of(q, e->right);
    int control = t1 == 'k' || t1 == 'B' || t2 == 'k' || t2 == 'B';
    e->left->next = e->right;
    e->right->next = nullptr;
    out.add(statement_node(q, opcode, e->left, get_boolean_arg(q, control), line, locn));
    return out;
}

}  // namespace

SyntaxTreeNode *create_expression(QUAREL *q, SyntaxTreeNode *e, int line, int locn)
{
    return expression_chain(q, e, line, locn).head;
}

SyntaxTreeNode *create_boolean_expression(QUAREL *q, SyntaxTreeNode *e, int line, int locn)
{
    return boolean_chain(q, e, line, locn).head;
}

SyntaxTreeNode *quarel_orc_expand_expressions(QUAREL *q, SyntaxTreeNode *list)
{
    if (!list || list->type == 0)
        return list;
    return expand_list(q, list);
}

SyntaxTreeNode *quarel_orc_optimize(QUAREL *q, SyntaxTreeNode *list)
{
    for (SyntaxTreeNode *n = list; n; n = n->next)
        if (n->type == INSTR_TOKEN || n->type == UDO_TOKEN)
            quarel_orc_optimize(q, n->right);
    return list;
}
