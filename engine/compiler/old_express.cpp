// Expression compiler of the first translator: one infix argument group
// becomes a list of opcode calls into temporaries, chosen by operator and
// operand types, the last giving the value of the whole expression.
#include "engine/compiler/old_parser.h"
#include "engine/core/engine.h"
#include "engine/core/memory.h"
#include "engine/core/names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Codes of the single-character bitwise operators and the shifts, kept
// apart from "&&", "||" and the comparisons.
constexpr char kXor = 21, kAnd = 22, kOr = 23, kShr = 24, kShl = 25;
// Above 127, so source characters must be read as unsigned char before they are compared with it;
// a signed char would be negative and never match.
constexpr unsigned char kNot = 0xAC;
// Characters of a faulty expression that its message shows.
constexpr size_t kShownExpression = 160;

// Holds an operator or an operand. Bitwise operators and shifts are stored as their one-character
// codes, not as source text. The precedence stays 0 until precedences() fills it in.
struct Token {
    std::string text;
    int precedence = 0;
};

// Entry of the evaluation stack in calls(): the name of a value and its type letter, where 'b' and
// 'B' mark truth values and 'a', 'k' and 'i' mark rates.
struct Operand {
    std::string text;
    char type;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Expects an unsigned character value. The listed characters are those tokenize() handles itself,
// so operand() starts on none of them except the '-' of a signed number.
bool ends_operand(int c)
{
    return c == 0 || c == kNot || std::strchr("!#%&()*+-/:<=>?^|~", c) != nullptr;
}

// Thrown by any stage of Compiler and caught in express(), which turns it into a message and a
// substitute text.
struct ExprError {
    const char *message;
};

// Serves one express() call. The stages depend on each other in order: tokenize() fills tokens,
// precedences() ranks them, postfix() puts pointers to them in order, and calls() turns that order
// into made. Settings that outlast the expression live in the reader state r.
class Compiler {
public:
    Compiler(QUAREL *q, OrchestraReaderState *r, const char *text) : q(q), r(r), text(text) {}

    // Returns 0 for a string literal or fewer than two tokens, -1 when the whole expression
    // reduces to one text left in r->exprText, and otherwise the number of calls in made.
    int run()
    {
        if (text[0] == '"')
            return 0;
        tokenize();
        if (tokens.size() < 2)
            return 0;
        precedences();
        if (q->engineOptions.debug)
            print(tokens);
        postfix();
        if (q->engineOptions.debug)
            print(order);
        int operators = 0;
        // Operands rank 16 and up, so this counts what needs a call. An unclosed "(" ranks -1 and
        // counts too, which sends it on to calls() to be rejected.
        for (const Token *t : order)
            if (t->precedence <= 15)
                operators++;
        if (operators == 0) {
            // Only parentheses surrounded the operand: "(ka)" yields the text "ka". Empty
            // parentheses yield "1".
            set_text(order.empty() ? "1" : order[0]->text);
            return -1;
        }
        calls();
        return static_cast<int>(made.size());
    }

    std::vector<ExprCall> made;

private:
    QUAREL *q;
    OrchestraReaderState *r;
    const char *text;
    std::vector<Token> tokens;
    // Points into tokens, so that vector must not grow or move once postfix() has run.
    std::vector<const Token *> order;
    // Highest stack depth given a reusable temporary; -1 while there is none, so that adding
    // maxDepth + 1 to the offset changes nothing.
    int maxDepth = -1;

public:
    // Copies s into the reader's buffer, which is kept between expressions and only grows. The
    // size rises by a quarter and is rounded up to a multiple of 128: for 200 characters, 128
    // becomes 160, then 256. The test uses <= to leave room for the terminating NUL.
    void set_text(const std::string &s)
    {
        if (r->exprTextSize <= s.size()) {
            size_t size = r->exprTextSize ? r->exprTextSize : 128;
            while (size <= s.size())
                size = ((size + size / 4) | 127) + 1;
            r->exprText = static_cast<char *>(mrealloc(q, r->exprText, size + 128));
            r->exprTextSize = size;
        }
        std::memcpy(r->exprText, s.c_str(), s.size() + 1);
    }

private:
    void print(const std::vector<Token> &list)
    {
        for (const Token &t : list)
            print_one(t);
        quarelMessage(q, "\n");
    }
    void print(const std::vector<const Token *> &list)
    {
        for (const Token *t : list)
            print_one(*t);
        quarelMessage(q, "\n");
    }
    void print_one(const Token &t)
    {
        switch (t.text[0]) {
        case kXor: quarelMessage(q, "#\t"); break;
        case kAnd: quarelMessage(q, "&\t"); break;
        case kOr: quarelMessage(q, "|\t"); break;
        case kShr: quarelMessage(q, ">>\t"); break;
        case kShl: quarelMessage(q, "<<\t"); break;
        default: quarelMessage(q, "%s\t", t.text.c_str()); break;
        }
    }

    // Flag 2 records that the expression reads the variable being assigned. result_name() then
    // stops using that variable for intermediate results: in ka = kb*2 + ka, storing kb*2 in ka
    // would destroy a value still needed.
    void add(const std::string &s)
    {
        tokens.push_back({s, 0});
        if (r->assignFlag == 1 && r->assignTarget && s == r->assignTarget)
            r->assignFlag = 2;
    }

    void tokenize()
    {
        // True where an operand must follow, which is what separates a sign from a binary plus or
        // minus.
        bool wantOperand = true;
        const char *p = text;
        while (*p) {
            int c = static_cast<unsigned char>(*p);
            if (wantOperand) {
                // A unary plus has no effect and is dropped.
                if (c == '+') {
                    p++;
                    continue;
                }
                if (c == '-') {
                    int n = static_cast<unsigned char>(p[1]);
                    // A minus directly before a number becomes part of it. A digit followed by 'd'
                    // is treated as the start of a name, so -0dbfs becomes -1 * 0dbfs.
                    bool number = n == '.' || (is_digit(n) && p[2] != 'd');
                    if (!number) {
                        // Operators of equal rank group from the left, so a/-b would become
                        // (a/-1)*b, which is not the quotient.
                        if (!tokens.empty() && tokens.back().text == "/")
                            throw ExprError{Str("divide by unary minus")};
                        add("-1");
                        add("*");
                        p++;
                        continue;
                    }
                    p = operand(p);
                    wantOperand = false;
                    continue;
                }
                if (c == '*' || c == '/' || c == '%')
                    throw ExprError{Str("unary mult or divide")};
                wantOperand = false;
            }
            // Pairs are matched before single characters; otherwise "<=" would split into "<" and
            // "=", and "&&" into two bitwise operators.
            static const char *const pairs[] = {"&&", "||", "<=", ">=", "==", "!="};
            bool paired = false;
            for (const char *two : pairs)
                if (p[0] == two[0] && p[1] == two[1]) {
                    add(std::string(two, 2));
                    p += 2;
                    wantOperand = true;
                    paired = true;
                    break;
                }
            if (paired)
                continue;
            if ((c == '<' || c == '>') && p[1] == c) {
                // Stored as a one-character code because precedences() looks at the first
                // character, and "<<" would be ranked as a comparison.
                add(std::string(1, c == '<' ? kShl : kShr));
                p += 2;
                wantOperand = true;
                continue;
            }
            if (c == '&' || c == '|' || c == '#') {
                add(std::string(1, c == '&' ? kAnd : c == '|' ? kOr : kXor));
                p++;
                wantOperand = true;
                continue;
            }
            if (c == kNot || std::strchr("(+-*/%><=?:~", c)) {
                add(std::string(1, static_cast<char>(c)));
                p++;
                wantOperand = true;
                continue;
            }
            if (c == ')' || c == '^' || c == '!') {
                add(std::string(1, static_cast<char>(c)));
                p++;
                continue;
            }
            p = operand(p);
        }
    }

    // Adds one operand token and returns the position after it. At least one character is consumed
    // each time, so tokenize() cannot stall.
    const char *operand(const char *p)
    {
        const char *start = p;
        if (is_digit(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-') {
            char *end = nullptr;
            // strtod takes the sign inside an exponent, as in 1e-3, which ends_operand() would cut
            // at the minus. Letters after the number still join the token, so 0dbfs stays whole.
            std::strtod(p, &end);
            p = end > p ? end : p + 1;
        } else {
            p++;
        }
        while (!ends_operand(static_cast<unsigned char>(*p)))
            p++;
        add(std::string(start, p));
        return p;
    }

    // Ranks run from 0 for ")" to 18; a higher rank binds tighter. Ranks up to 15 are operators,
    // functions and parentheses, and 16 and up are operands, a boundary that run() and calls()
    // both rely on.
    void precedences()
    {
        for (size_t i = 0; i < tokens.size(); i++) {
            Token &t = tokens[i];
            int c = static_cast<unsigned char>(t.text[0]);
            int pr;
            switch (c) {
            case ')': pr = 0; break;
            case ',': pr = 1; break;
            case '?':
            case ':': pr = 2; break;
            case '<':
            case '>':
            case '=':
            case '!': pr = 5; break;
            case kOr: pr = 6; break;
            case kXor: pr = 7; break;
            case kAnd: pr = 8; break;
            case kShl:
            case kShr: pr = 9; break;
            case '+':
            // A longer text is a signed number such as "-1", an operand; a lone sign is the binary
            // operator.
            case '-': pr = t.text.size() > 1 ? 18 : 10; break;
            case '*':
            case '/':
            case '%': pr = 11; break;
            case '^': pr = 12; break;
            case '~':
            case kNot: pr = 13; break;
            case '(': pr = 15; break;
            default:
                // A name directly before "(" is a function. Its rank 14 is below the 15 of "(", so
                // postfix() holds it back until its argument has been output.
                if (t.text == "||")
                    pr = 3;
                else if (t.text == "&&")
                    pr = 4;
                else if (is_letter(c) && i + 1 < tokens.size() && tokens[i + 1].text == "(")
                    pr = 14;
                else {
                    char type = argtyp(q, t.text.c_str());
                    pr = type == 'a' ? 16 : type == 'k' ? 17 : 18;
                }
                break;
            }
            if (t.text == "||")
                pr = 3;
            else if (t.text == "&&")
                pr = 4;
            t.precedence = pr;
        }
    }

    // Reorders tokens so that operands precede their operator, using a stack of waiting operators:
    // a+b*c comes out as a b c * +. Parentheses disappear in the process.
    void postfix()
    {
        // Ranks below every token, so nothing pops it except its matching ")".
        static const Token open{"(", -1};
        std::vector<const Token *> stack;
        for (size_t i = 0; i < tokens.size(); i++) {
            const Token *t = &tokens[i];
            if (t->text == "(") {
                stack.push_back(&open);
                continue;
            }
            // Waiting operators of equal or higher rank are output before this token is placed,
            // which makes a-b-c group as (a-b)-c.
            for (;;) {
                if (stack.empty() || stack.back()->precedence < t->precedence) {
                    if (t->text == ")") {
                        if (stack.empty() || stack.back() != &open)
                            throw ExprError{Str("within parens")};
                        stack.pop_back();
                    } else if (i + 1 < tokens.size() &&
                               tokens[i + 1].precedence > t->precedence) {
                        stack.push_back(t);
                    } else {
                        order.push_back(t);
                    }
                    break;
                }
                // The ":" takes the place of its waiting "?", so a conditional leaves a single
                // operator after its three operands: c ? x : y becomes c x y :.
                if (t->text == ":" && stack.back()->text == "?") {
                    stack.back() = t;
                    break;
                }
                order.push_back(stack.back());
                stack.pop_back();
            }
        }
        // An unclosed "(" also lands in the order here, and calls() rejects it as "insufficient
        // terms".
        while (!stack.empty()) {
            order.push_back(stack.back());
            stack.pop_back();
        }
    }

    static bool boolean(char t) { return t == 'B' || t == 'b'; }

    // Picks the variable for a call's result. depth is the stack slot the result will occupy,
    // counted after its inputs are removed.
    std::string result_name(char type, int depth)
    {
        char name[48];
        bool opt = q->engineOptions.expressionOpt != 0;
        // With the optimization on, a result in the bottom slot goes straight into the assigned
        // variable, provided the types agree and the expression does not read that variable.
        if (opt && r->assignFlag == 1 && depth == 0 && type == r->assignType &&
            std::strchr("aki", type) && r->assignTarget)
            return r->assignTarget;
        // Temporaries are numbered by slot and so reused. With offset 0 and no assignment,
        // (ka+kb)*(kc+kd) puts the sums in #k0 and #k1 and the product in #k0 again.
        if (opt && (type == 'a' || type == 'k')) {
            std::snprintf(name, sizeof name, "#%c%d", type, depth + r->exprArgumentOffset);
            if (depth > maxDepth)
                maxDepth = depth;
            return name;
        }
        switch (type) {
        case 'B': std::snprintf(name, sizeof name, "#B%d", q->tempCountB++); break;
        case 'K':
            // The underscore keeps these names apart from the slot-numbered #k ones, so no later
            // result overwrites the converted value.
            std::snprintf(name, sizeof name, opt ? "#k_%d" : "#k%d", q->tempCountK++);
            break;
        case 'k': std::snprintf(name, sizeof name, "#k%d", q->tempCountK++); break;
        case 'a': std::snprintf(name, sizeof name, "#a%d", q->tempCountA++); break;
        case 'b': std::snprintf(name, sizeof name, "#b%d", q->tempCountb++); break;
        default: std::snprintf(name, sizeof name, "#i%d", q->tempCountI++); break;
        }
        return name;
    }

    // Evaluates the postfix order on a stack of names and types. Each operator takes its inputs
    // from the top, records one call, and pushes the name of its result in their place.
    void calls()
    {
        std::vector<Operand> stack;
        for (const Token *t : order) {
            if (t->precedence >= 16) {
                stack.push_back({t->text, argtyp(q, t->text.c_str())});
                continue;
            }
            int pr = t->precedence;
            int c = static_cast<unsigned char>(t->text[0]);
            size_t D = stack.size();
            std::string op;
            char result = 'i';
            int inputs = 0;
            // Counts from 1 at the top, so for a binary operator top(2) is the left operand and
            // top(1) the right.
            auto top = [&](size_t k) -> Operand & { return stack[stack.size() - k]; };
            if (pr == 14 && D >= 1) {
                inputs = 1;
                char t1 = top(1).type;
                if (boolean(t1))
                    throw ExprError{Str("misplaced relational op")};
                // Types other than 'a' and 'k', constants included, count as 'i'. A function
                // applied to ka gets the suffix ".k".
                char ty = t1 == 'a' ? 'a' : t1 == 'k' ? 'k' : 'i';
                op = t->text + "." + ty;
                result = ty;
                // For these three conversions the result type differs from the argument's, so the
                // type set above is replaced.
                if (op == "i.k") {
                    result = 'i';
                    // Names starting with "#k" are temporaries from earlier calls, not variables
                    // of the orchestra. They are refused when temporaries are reused and otherwise
                    // bring a warning.
                    if (top(1).text.rfind("#k", 0) == 0) {
                        if (q->engineOptions.expressionOpt)
                            throw ExprError{Str(
                                "i() with expression argument not allowed with --expression-opt")};
                        const char *warning =
                            Str("WARNING: i() should not be used with expression argument\n");
                        if (line_message_shown(q, warning, false))
                            quarelMessage(q, "%s", warning);
                    }
                } else if (op == "a.k") {
                    result = 'a';
                } else if (op == "k.i") {
                    result = 'K';
                }
            } else if (pr == 13 && D >= 1) {
                inputs = 1;
                char t1 = top(1).type;
                if (boolean(t1))
                    throw ExprError{Str("misplaced relational op")};
                result = t1 == 'a' ? 'a' : t1 == 'k' ? 'k' : 'i';
                op = std::string("not.") + result;
            } else if (pr >= 6 && pr <= 12 && D >= 2) {
                inputs = 2;
                char t1 = top(2).type, t2 = top(1).type;
                if (boolean(t1) || boolean(t2))
                    throw ExprError{Str("misplaced relational op")};
                switch (c) {
                case kOr: op = "or"; break;
                case kXor: op = "xor"; break;
                case kAnd: op = "and"; break;
                case kShr: op = "shr"; break;
                case kShl: op = "shl"; break;
                case '+': op = "add"; break;
                case '-': op = "sub"; break;
                case '*': op = "mul"; break;
                case '/': op = "div"; break;
                case '%': op = "mod"; break;
                case '^': op = "pow"; break;
                default:
                    quarelMessage(q, "%s", Str("Expression got lost\n"));
                    op = t->text;
                    break;
                }
                bool power = c == '^';
                // An audio operand on either side makes the result audio, and the other side
                // counts as 'k' even when it is 'i': 2*asig selects mul.ka. Powers of an audio
                // base with a slower exponent use the short suffix, so asig^2 selects pow.a.
                if (t1 == 'a') {
                    op += power && std::strchr("ckip", t2) ? ".a" : t2 != 'a' ? ".ak" : ".aa";
                    result = 'a';
                } else if (t2 == 'a') {
                    op += ".ka";
                    result = 'a';
                } else if (t1 == 'k' || t2 == 'k') {
                    op += power ? ".k" : ".kk";
                    result = 'k';
                } else {
                    op += power ? ".i" : ".ii";
                    result = 'i';
                }
            } else if (pr == 5 && D >= 2) {
                inputs = 2;
                char t1 = top(2).type, t2 = top(1).type;
                if (t1 == 'a' || t2 == 'a')
                    throw ExprError{Str("audio relational")};
                if (boolean(t1) || boolean(t2))
                    throw ExprError{Str("misplaced relational op")};
                // A single "=" inside an expression means equality. The name carries no rate
                // suffix; the rate shows only in the result, 'B' if either side is 'k' and 'b'
                // otherwise.
                op = t->text == "=" ? "==" : t->text;
                result = t1 == 'k' || t2 == 'k' ? 'B' : 'b';
            } else if ((pr == 3 || pr == 4) && D >= 2) {
                inputs = 2;
                char t1 = top(2).type, t2 = top(1).type;
                op = t->text;
                // The result is 'b' only when both sides are; one 'B' makes it 'B'.
                if (t1 == 'b' && t2 == 'b')
                    result = 'b';
                else if (boolean(t1) && boolean(t2))
                    result = 'B';
                else
                    throw ExprError{Str("incorrect logical arguments")};
            } else if (pr == 2 && c == ':' && D >= 3) {
                inputs = 3;
                char tc = top(3).type, t1 = top(2).type, t2 = top(1).type;
                // The first input must be a truth value and the other two must not be. Audio is
                // accepted only for both values or neither.
                if (!boolean(tc) || boolean(t1) || boolean(t2) || ((t1 == 'a') != (t2 == 'a')))
                    throw ExprError{Str("incorrect cond value format")};
                result = 'i';
                // A 'B' condition lifts the result to 'k' even when both values are constants: ka
                // > 0 ? 1 : 2 selects ":k".
                if (tc == 'B' || t1 == 'k' || t2 == 'k')
                    result = 'k';
                if (t1 == 'a' || t2 == 'a')
                    result = 'a';
                op = std::string(":") + result;
            } else {
                throw ExprError{Str("insufficient terms")};
            }
            ExprCall call{};
            // The strings are saved through the engine because the call list is used after this
            // object and its stack are gone.
            call.opcodeName = strsav_string(q, op.c_str());
            call.inputCount = inputs;
            for (int k = 0; k < inputs; k++)
                call.inputs[k] = strsav_string(q, stack[stack.size() - inputs + k].text.c_str());
            // The inputs must leave the stack before result_name() is called, so that its depth
            // argument is the slot the result takes.
            stack.resize(stack.size() - inputs);
            std::string name = result_name(result, static_cast<int>(stack.size()));
            call.result = strsav_string(q, name.c_str());
            made.push_back(call);
            // Later operators treat the converted value as an ordinary 'k'; 'K' matters only for
            // choosing its name.
            stack.push_back({name, result == 'K' ? 'k' : result});
        }
        // More than one value means an operator is missing somewhere: (ka)(kb)+kc leaves ka
        // beneath the sum.
        if (stack.size() != 1)
            throw ExprError{Str("term count")};
        // The next expression starts numbering above the temporaries used here, so it leaves their
        // values intact. If slots 0 and 1 were used, the offset rises by 2.
        if (q->engineOptions.expressionOpt)
            r->exprArgumentOffset += maxDepth + 1;
        char final = stack[0].type;
        // The last call can write the assigned variable even if the expression reads it, since its
        // inputs are already gathered by then. Flag -1 records that the assignment has been
        // absorbed.
        if (r->assignFlag != 0 && r->assignTarget && final == r->assignType &&
            std::strchr("aki", final) && !made.empty()) {
            made.back().result = r->assignTarget;
            r->assignFlag = -1;
        }
    }
};

}  // namespace

// Returns what run() returns, with the calls placed in r->exprCalls when the count is positive. A
// faulty expression is reported and gives -1 with the text "1", so the reader still gets a usable
// argument.
int express(QUAREL *q, const char *text)
{
    OrchestraReaderState *r = reader_state(q);
    Compiler c(q, r, text);
    int n;
    try {
        n = c.run();
    } catch (const ExprError &e) {
        // A long expression is shown by its start.
        int shown = static_cast<int>(std::min(std::strlen(text), kShownExpression));
        const char *more = text[shown] ? "..." : "";
        // The key joins the message and the visible start of the expression, so different faults
        // on one line are told apart.
        std::string key = std::string(e.message) + ": " + std::string(text, static_cast<size_t>(shown));
        if (line_message_shown(q, key.c_str(), true)) {
            print_syntax_error(q, Str("expression syntax"));
            quarelMessage(q, " %s: %.*s%s\n", e.message, shown, text, more);
        }
        c.set_text("1");
        return -1;
    }
    if (n <= 0)
        return n;
    // Grows with 30 entries to spare, so slightly longer expressions later need no new allocation.
    if (n > r->exprCallCapacity) {
        int cap = n + 30;
        r->exprCalls = static_cast<ExprCall *>(
            mrealloc(q, r->exprCalls, sizeof(ExprCall) * static_cast<size_t>(cap)));
        r->exprCallCapacity = cap;
    }
    for (int i = 0; i < n; i++)
        r->exprCalls[i] = c.made[static_cast<size_t>(i)];
    // Set only when calls were made; after a result of 0 or -1 it still holds the count of an
    // earlier expression.
    r->exprCallCountMade = n;
    return n;
}
