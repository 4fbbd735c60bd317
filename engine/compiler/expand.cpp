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
#include <deque>
#include <string>
#include <vector>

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

Chain expression_chain(QUAREL *q, SyntaxTreeNode *e, int line, int locn, bool condition);
Chain operand_chain(QUAREL *q, SyntaxTreeNode **place, int line, int locn);

SyntaxToken *token(QUAREL *q, const char *text, int kind)
{
    SyntaxToken *t = make_token(q, text);
    t->type = kind;
    return t;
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

// c ? x : y once c, x and y are values; `b` is the condition's.
SyntaxTreeNode *selection(QUAREL *q, SyntaxTreeNode *e, const char *b, int line, int locn)
{
    SyntaxTreeNode *colon = e->right;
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
    return statement_node(q, opcode, cond, create_out_arg(q, letter), line, locn);
}

// "!" has no opcode of its own: the condition is negated instead, an "and"
// becoming an "or" of its negated operands. The walk keeps its own stack.
SyntaxTreeNode *negated(SyntaxTreeNode *n)
{
    SyntaxTreeNode *top = n;
    std::vector<SyntaxTreeNode **> pending{&top};
    while (!pending.empty()) {
        SyntaxTreeNode **place = pending.back();
        pending.pop_back();
        SyntaxTreeNode *c = *place;
        if (!c)
            continue;
        switch (c->type) {
        case S_LT: c->type = S_GE; break;
        case S_GE: c->type = S_LT; break;
        case S_LE: c->type = S_GT; break;
        case S_GT: c->type = S_LE; break;
        case S_EQ: c->type = S_NEQ; break;
        case S_NEQ: c->type = S_EQ; break;
        case S_AND:
        case S_OR:
            c->type = c->type == S_AND ? S_OR : S_AND;
            pending.push_back(&c->left);
            pending.push_back(&c->right);
            break;
        case S_UNOT: *place = c->left; break;
        default: break;
        }
    }
    return top;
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
    Chain expanded = expression_chain(q, src, statement_line(s), src->locn, false);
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

// An if ... then / elseif / else / endif block expanded up to its else
// branch, which is expanded as a list of its own before the block ends.
struct IfBlock {
    SyntaxTreeNode *s = nullptr;
    Chain out;
    long endLabel = -1;
    bool hasElse = false;
    SyntaxTreeNode *elseBody = nullptr;
};

IfBlock expand_if_parts(QUAREL *q, SyntaxTreeNode *s)
{
    IfBlock block;
    block.s = s;
    Chain &out = block.out;
    SyntaxTreeNode *condition = s->left;
    SyntaxTreeNode *then = s->right;
    block.endLabel = then->next ? syntheticLabelCount++ : -1;
    for (;;) {
        out.add(expression_chain(q, condition, condition->line, condition->locn, true));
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
        if (block.endLabel >= 0) {
            SyntaxTreeNode *exit =
                create_simple_goto_token(q, label_reference(q, block.endLabel), flag ? 0 : 2);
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
        if (part && part->type == ELSE_TOKEN) {
            block.hasElse = true;
            block.elseBody = part->right;
        }
        return block;
    }
}

// The block with its expanded else branch: what takes the if's place.
SyntaxTreeNode *finish_if(QUAREL *q, IfBlock &block, SyntaxTreeNode *expandedElse)
{
    block.out.add(expandedElse);
    if (block.endLabel >= 0)
        block.out.add(create_synthetic_label(q, block.endLabel));
    block.out.tail->next = block.s->next;
    return block.out.head;
}

// until condition do body od: S itself becomes the loop's top label.
void expand_until(QUAREL *q, SyntaxTreeNode *s)
{
    long top = syntheticLabelCount++;
    long bottom = syntheticLabelCount++;
    SyntaxTreeNode *condition = s->left, *body = s->right, *after = s->next;
    Chain out = expression_chain(q, condition, -1, 0, true);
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

// A statement list being expanded. A nested list (an instrument's body,
// an else branch) is a walk of its own on the expansion's stack, so else
// branches nested a thousand deep expand on any thread.
struct Walk {
    SyntaxTreeNode *head;
    SyntaxTreeNode **link;   // the place of the statement to look at next
    SyntaxTreeNode **body;   // an instrument's body: where the list goes
    IfBlock block;           // an else branch: the block it ends
};

// Expands statements of `w` until its end (false) or until a nested list
// must be expanded first (true, with `nested` set).
bool walk(QUAREL *q, Walk &w, Walk &nested)
{
    SyntaxTreeNode **&link = w.link;
    while (*link) {
        SyntaxTreeNode *s = *link;
        open_line_messages(q, statement_line(s));
        switch (s->type) {
        case INSTR_TOKEN:
        case UDO_TOKEN:
            link = &s->next;
            nested = {s->right, nullptr, &s->right, {}};
            return true;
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
                IfBlock block = expand_if_parts(q, s);
                if (block.hasElse) {
                    // The walk resumes at the if once its else branch is done.
                    nested = {block.elseBody, nullptr, nullptr, block};
                    return true;
                }
                SyntaxTreeNode *replacement = finish_if(q, block, nullptr);
                *link = replacement;
                link = &replacement->next;
            } else {
                quarelMessage(q, "ERROR: Neither if-goto or if-then found on line %d!!!",
                              g ? g->line : s->line);
                quarelMessage(q, "\n");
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
            Chain chain = operand_chain(q, arg, statement_line(s), (*arg)->locn);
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
    return false;
}

SyntaxTreeNode *expand_list(QUAREL *q, SyntaxTreeNode *first)
{
    // A deque: a walk's link may point at its own head, which must not move.
    std::deque<Walk> walks;
    walks.push_back({first, nullptr, nullptr, {}});
    walks.back().link = &walks.back().head;
    for (;;) {
        Walk nested{};
        if (walk(q, walks.back(), nested)) {
            walks.push_back(nested);
            walks.back().link = &walks.back().head;
            continue;
        }
        Walk done = walks.back();
        walks.pop_back();
        if (walks.empty())
            return done.head;
        Walk &outer = walks.back();
        if (done.body) {
            *done.body = done.head;
        } else {
            SyntaxTreeNode *replacement = finish_if(q, done.block, done.head);
            *outer.link = replacement;
            outer.link = &replacement->next;
        }
    }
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

// The statement of an operator or a call once its operands are values.
SyntaxTreeNode *operation(QUAREL *q, SyntaxTreeNode *e, int line, int locn)
{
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
            std::string text = bounded_message(
                "error: function %s with arg type %c not found, line %d \n", f, c, line);
            if (line_message_shown(q, text.c_str(), false))
                quarelWarning(q, "%s", text.c_str());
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
    return s;
}

// The statement of a comparison or a logical operator once its operands
// are values; none when one is missing.
SyntaxTreeNode *comparison(QUAREL *q, SyntaxTreeNode *e, const char *opcode, int line, int locn)
{
    if (!e->left || !e->right) {
        synterr(q, Str("condition expected, line %d\n"), line);
        return nullptr;
    }
    char t1 = type_of(q, e->left), t2 = type_of(q, e->right);
    int control = t1 == 'k' || t1 == 'B' || t2 == 'k' || t2 == 'B';
    e->left->next = e->right;
    e->right->next = nullptr;
    return statement_node(q, opcode, e->left, get_boolean_arg(q, control), line, locn);
}

// Expands an expression into its statements, each operand's before the
// statement that uses it, and puts each operand's value in its place. The
// expander keeps its own stack: an expression as deep as the depth limit
// allows expands on any thread.
class Expander {
public:
    Expander(QUAREL *q, int line, int locn) : q(q), line(line), locn(locn)
    {
        open_line_messages(q, line);
    }

    // `e` as a value, or as a condition.
    Chain run(SyntaxTreeNode *e, bool condition)
    {
        begin(e, nullptr, condition);
        return finish_all();
    }

    // The operand at *place, replaced by its value; nothing for a plain value.
    Chain run_operand(SyntaxTreeNode **place)
    {
        if (operand(place))
            finish_all();
        return out;
    }

private:
    struct Pending {
        SyntaxTreeNode *e;
        SyntaxTreeNode **place;    // where the value goes; null: nowhere
        bool condition;
        int stage;                 // operands begun so far
        SyntaxTreeNode **argument; // a call's argument being expanded
        SyntaxTreeNode *mark;      // the last statement when the node began
        const char *opcode;        // a condition's
        const char *value;         // the condition of c ? x : y
    };

    QUAREL *q;
    int line, locn;
    Chain out;
    std::vector<Pending> stack;

    void begin(SyntaxTreeNode *e, SyntaxTreeNode **place, bool condition)
    {
        stack.push_back({e, place, condition, 0, nullptr, out.tail, nullptr, nullptr});
    }

    // Begins the operand at *place when it is an expression.
    bool operand(SyntaxTreeNode **place)
    {
        SyntaxTreeNode *op = *place;
        if (is_boolean(op))
            begin(op, place, true);
        else if (is_arithmetic(op))
            begin(op, place, false);
        else
            return false;
        return true;
    }

    // The output of the last statement made since `mark`, or none.
    const char *value_since(const SyntaxTreeNode *mark) const
    {
        return out.tail != mark ? text_of(out.tail->left) : nullptr;
    }

    Chain finish_all()
    {
        while (!stack.empty()) {
            size_t top = stack.size() - 1;
            if (!advance(top))
                finish(top);
        }
        return out;
    }

    // Begins the next operand of node i; false once they are all values.
    bool advance(size_t i)
    {
        for (;;) {
            Pending &p = stack[i];  // begin() may move it: return right after
            SyntaxTreeNode *e = p.e;
            if (p.condition) {
                switch (p.stage) {
                case 0:
                    while (p.e->type == S_UNOT)
                        p.e = negated(p.e->left);
                    p.opcode = comparison_opcode(p.e->type);
                    if (!p.opcode) {
                        synterr(q, Str("condition expected, line %d\n"), line);
                        return false;
                    }
                    p.stage = 1;
                    if (operand(&p.e->left))
                        return true;
                    continue;
                case 1:
                    p.stage = 2;
                    if (operand(&e->right))
                        return true;
                    continue;
                default: return false;
                }
            }
            if (e->type == '?') {
                SyntaxTreeNode *colon = e->right;
                switch (p.stage) {
                case 0:
                    p.stage = 1;
                    if (e->left) {
                        begin(e->left, nullptr, true);
                        return true;
                    }
                    continue;
                case 1:
                    p.value = value_since(p.mark);
                    p.stage = 2;
                    if (operand(&colon->left))
                        return true;
                    continue;
                case 2:
                    p.stage = 3;
                    if (operand(&colon->right))
                        return true;
                    continue;
                default: return false;
                }
            }
            switch (p.stage) {
            case 0:
                p.stage = 1;
                if (e->left && operand(&e->left))
                    return true;
                continue;
            case 1:
                p.stage = 2;
                p.argument = &e->right;
                if (operand(p.argument))
                    return true;
                continue;
            default:
                // Every argument of a call, not only the first, must be a
                // plain value.
                if (e->type != T_FUNCTION || !*p.argument)
                    return false;
                p.argument = &(*p.argument)->next;
                if (!*p.argument)
                    return false;
                if (operand(p.argument))
                    return true;
                continue;
            }
        }
    }

    // Node i's own statement, and its value in its place.
    void finish(size_t i)
    {
        Pending p = stack[i];
        stack.pop_back();
        SyntaxTreeNode *s;
        if (p.condition)
            s = p.opcode ? comparison(q, p.e, p.opcode, line, locn) : nullptr;
        else if (p.e->type == '?')
            s = selection(q, p.e, p.value, line, locn);
        else
            s = operation(q, p.e, line, locn);
        if (s)
            out.add(Chain{s, s});
        const char *value = value_since(p.mark);
        if (!p.place || !value)
            return;
        SyntaxTreeNode *result = create_ans_token(q, value);
        result->next = (*p.place)->next;
        *p.place = result;
    }
};

Chain expression_chain(QUAREL *q, SyntaxTreeNode *e, int line, int locn, bool condition)
{
    return Expander(q, line, locn).run(e, condition);
}

Chain operand_chain(QUAREL *q, SyntaxTreeNode **place, int line, int locn)
{
    return Expander(q, line, locn).run_operand(place);
}

}  // namespace

SyntaxTreeNode *create_expression(QUAREL *q, SyntaxTreeNode *e, int line, int locn)
{
    return expression_chain(q, e, line, locn, false).head;
}

SyntaxTreeNode *create_boolean_expression(QUAREL *q, SyntaxTreeNode *e, int line, int locn)
{
    return expression_chain(q, e, line, locn, true).head;
}

SyntaxTreeNode *quarel_orc_expand_expressions(QUAREL *q, SyntaxTreeNode *list)
{
    if (!list || list->type == 0)
        return list;
    SyntaxTreeNode *expanded = expand_list(q, list);
    end_line_messages(q);
    return expanded;
}

SyntaxTreeNode *quarel_orc_optimize(QUAREL *q, SyntaxTreeNode *list)
{
    for (SyntaxTreeNode *n = list; n; n = n->next)
        if (n->type == INSTR_TOKEN || n->type == UDO_TOKEN)
            quarel_orc_optimize(q, n->right);
    return list;
}
