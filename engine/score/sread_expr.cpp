// Score preprocessor: [] expressions, evaluated where they are read; the
// result's text takes their place in the input.
#include "engine/core/engine.h"
#include "engine/score/sread_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace sreadint {

namespace {

// Limits on what is pending at once, not on the length of the expression, because operands and
// operators leave their stacks as they are applied. Opening brackets take operator slots too.
constexpr int kOperands = 30;
constexpr int kOperators = 60;
constexpr int kNumberText = 100;

// Evaluates one expression in a single pass with two stacks, one of values and one of operators
// not yet applied. run() reads characters and decides when a pending operator is due, while
// apply() folds the top two values into one. An object serves one expression, since nothing resets
// the counts, and q must be set before run() because reading and error reports use it.
struct Evaluator {
    QUAREL *q = nullptr;
    MYFLT operands[kOperands];
    int operandCount = 0;
    char operators[kOperators];
    int operatorCount = 0;

    void push(MYFLT v)
    {
        if (operandCount == kOperands)
            fatal(q, "[] expression too complex");
        operands[operandCount++] = v;
    }
    void push_operator(char c)
    {
        if (operatorCount == kOperators)
            fatal(q, "[] expression too complex");
        operators[operatorCount++] = c;
    }
    // Needs a non-empty stack, which the '[' pushed first by run() provides.
    char top() const { return operators[operatorCount - 1]; }

    // Rounds to nearest for the bitwise operators, halves going away from zero, so 2.5 gives 3.
    // NaN becomes 0 and values beyond 32 bits are clamped first, since casting them directly would
    // be undefined.
    static int32_t to_int(MYFLT v)
    {
        double r = std::round(static_cast<double>(v));
        if (!(r == r))
            return 0;
        if (r > 2147483647.0)
            return 2147483647;
        if (r < -2147483648.0)
            return INT32_MIN;
        return static_cast<int32_t>(r);
    }

    // Applies the top operator to the two top operands.
    void apply()
    {
        char op = top();
        if (op != '+' && op != '-' && op != '*' && op != '/' && op != '%' && op != '^' &&
            op != '&' && op != '|' && op != '#')
            die(q, "Internal error op=%c", op);
        // Catches an operator short of a value: [^2] gets here with one operand on the stack.
        if (operandCount < 2)
            fatal(q, "illegal placement of operator %c in [] expression", op);
        operatorCount--;
        MYFLT b = operands[--operandCount];
        // The left operand stays in its slot, which the result then overwrites, so the stack
        // shrinks by one.
        MYFLT a = operands[operandCount - 1];
        MYFLT r;
        switch (op) {
        case '+': r = a + b; break;
        case '-': r = a - b; break;
        case '*': r = a * b; break;
        case '/': r = a / b; break;
        // A zero divisor yields 0 instead of NaN. The result takes the sign of the left operand:
        // -7 % 3 gives -1.
        case '%': r = b == 0.0f ? 0.0f : std::fmod(a, std::fabs(b)); break;
        case '^': r = static_cast<MYFLT>(std::pow(static_cast<double>(a), static_cast<double>(b))); break;
        case '&': r = static_cast<MYFLT>(to_int(a) & to_int(b)); break;
        case '|': r = static_cast<MYFLT>(to_int(a) | to_int(b)); break;
        default: r = static_cast<MYFLT>(to_int(a) ^ to_int(b)); break;
        }
        operands[operandCount - 1] = r;
    }

    void append(char *text, int &n, int c)
    {
        // The last byte is kept for the terminator that number() writes.
        if (n == kNumberText - 1)
            fatal(q, "Number too long in [] expression");
        text[n++] = static_cast<char>(c);
    }

    // A number whose first character (digit, '.' or sign) has been read.
    MYFLT number(int c)
    {
        char text[kNumberText];
        int n = 0;
        append(text, n, c);
        while (is_digit(c = getscochar(q, 1)))
            append(text, n, c);
        while (c == '.') {
            append(text, n, c);
            while (is_digit(c = getscochar(q, 1)))
                append(text, n, c);
        }
        if (c == 'e' || c == 'E') {
            append(text, n, c);
            c = getscochar(q, 1);
            if (c == '+' || c == '-') {
                append(text, n, c);
                c = getscochar(q, 1);
            }
            while (is_digit(c)) {
                append(text, n, c);
                c = getscochar(q, 1);
            }
        }
        // The character that ended the number may be an operator or the closing bracket, so it
        // goes back for run() to read.
        ungetscochar(q, c);
        text[n] = '\0';
        return stof(q, text);
    }

    // Expects the opening '[' to have been read already and consumes everything through the
    // matching ']'.
    MYFLT run()
    {
        // Marks the bottom of the stack, where the loop at ']' stops.
        push_operator('[');
        // True when a complete value has just been read. It tells a sign from a binary operator
        // and rejects two values in a row.
        bool operand = false;
        for (;;) {
            int c = getscochar(q, 1);
            switch (c) {
            case ' ':
            case '\t':
                continue;
            case '+':
            case '-':
                // With no value before it, the sign belongs to the number that follows: 2*-3 gives
                // -6, and -2^2 gives 4 because the minus is already part of the operand.
                if (!operand) {
                    push(number(c));
                    operand = true;
                    continue;
                }
                if (top() != '[' && top() != '(')
                    apply();
                push_operator(static_cast<char>(c));
                operand = false;
                continue;
            case '*':
            case '/':
            case '%':
                if (!operand)
                    fatal(q, "illegal placement of operator %c in [] expression", c);
                // Equal rank groups from the left: in 8/4*2 the division is applied when '*'
                // arrives, giving 4 and not 1.
                if (top() == '*' || top() == '/' || top() == '%')
                    apply();
                push_operator(static_cast<char>(c));
                operand = false;
                continue;
            case '&':
            case '|':
            case '#':
                if (!operand)
                    fatal(q, "illegal placement of operator %c in [] expression", c);
                // These three share one rank, also grouped from the left: 6&3|8 becomes 2|8, which
                // is 10.
                if (top() == '&' || top() == '|' || top() == '#')
                    apply();
                push_operator(static_cast<char>(c));
                operand = false;
                continue;
            case '^':
                // Pushed without applying an earlier '^', so powers group from the right: 2^3^2 is
                // 2^9, or 512.
                push_operator('^');
                operand = false;
                continue;
            case '(':
                if (operand)
                    fatal(q, "illegal placement of '(' in [] expression");
                // Shields the operators below it until ')' arrives. The operand flag stays false,
                // so a sign may follow.
                push_operator('(');
                continue;
            case ')':
                if (!operand)
                    fatal(q, "missing operand before ')' in [] expression");
                while (top() != '(')
                    apply();
                // Drops the '(' and leaves the operand flag true, so the whole group counts as one
                // value for what follows.
                operatorCount--;
                continue;
            case '~':
                if (operand)
                    fatal(q, "illegal placement of operator ~ in [] expression");
                // The seed lives in the engine and is passed by address, so the generator's state
                // outlasts this expression.
                push(static_cast<MYFLT>((quarelRand31(&q->randSeed1) - 1) / 2147483648.0));
                operand = true;
                continue;
            case '@': {
                if (operand)
                    fatal(q, "illegal placement of operator @ or @@ in [] expression");
                int k = 0;
                int d = getscochar(q, 1);
                if (d == '@') {
                    k = 1;
                    d = getscochar(q, 1);
                }
                long long limit = 0;
                while (is_digit(d)) {
                    // Stops the accumulation before it can overflow; further digits are still
                    // consumed.
                    if (limit < 1000000000)
                        limit = limit * 10 + (d - '0');
                    d = getscochar(q, 1);
                }
                ungetscochar(q, d);
                long long p = 1;
                // Finds the first power of two above limit - k, stopping at 67108864. @11 gives
                // 16; @@11 compares with 10 and adds 1, giving 17. An exact power moves on with
                // '@', so @16 gives 32, while @@16 gives 17.
                while (p <= limit - k && p <= 67108863)
                    p *= 2;
                push(static_cast<MYFLT>(k + p));
                operand = true;
                continue;
            }
            case ']':
                if (!operand)
                    fatal(q, "missing operand before closing bracket in []");
                // Applies what is still pending, latest first; for a lone value such as [5] there
                // is nothing to do.
                while (top() != '[')
                    apply();
                return operands[operandCount - 1];
            case -1:
                fatal(q, "missing closing bracket in [] expression");
            default:
                if (is_digit(c) || c == '.') {
                    if (operand)
                        fatal(q, "illegal placement of number in [] expression");
                    push(number(c));
                    operand = true;
                    continue;
                }
                fatal(q, "illegal character %c(%.2x) in [] expression", c, c);
            }
        }
    }
};

}  // namespace

void expression(QUAREL *q)
{
    ScoreReaderState *st = state(q);
    if (st->nesting >= kSreadMaxNesting)
        fatal(q, "Macro calls and [] expressions nested too deeply");
    // Counted while run() reads, as macro calls and expressions met during that reading share this
    // limit.
    st->nesting++;
    Evaluator e;
    e.q = q;
    MYFLT v = e.run();
    st->nesting--;
    char text[64];
    // %g keeps six significant digits, so 1/3 is passed on as 0.333333 and 1234567 as 1.23457e+06.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    // Pushed only after run() has consumed the ']', so the reader meets the result first and then
    // the text that followed the bracket.
    push_input(q, corfile_create_r(text), 1);
}

}  // namespace sreadint
