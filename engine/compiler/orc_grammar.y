/* Grammar of the orchestra language: builds the syntax tree, registers
   user-defined opcodes as their declaration line ends, and steers the
   lexer through udoDeclarationState and instrumentHeaderFlag. */

%code requires {
#include "quarel.h"
struct SyntaxToken;
struct SyntaxTreeNode;
struct LexerState;

/* A list the grammar is building: knowing its last node, appending a
   statement or an argument does not walk the list. */
struct SyntaxTreeList {
    SyntaxTreeNode *head;
    SyntaxTreeNode *tail;
};
}

%code {
#include "engine/compiler/tree.h"
#include "engine/compiler/compiled.h"
#include "engine/compiler/symtab.h"
#include "engine/compiler/parallel_hooks.h"
#include "engine/core/engine.h"

#include <cstring>

#define qlorc_lex quarel_orclex
#define qlorc_error quarel_orcerror

/* Token names in error messages: the end of input and an unknown kind keep
   their classic spellings. */
#define yytnamerr orc_tnamerr
static std::ptrdiff_t orc_tnamerr(char *res, const char *name)
{
    if (std::strcmp(name, "\"end of file\"") == 0)
        name = "$end";
    else if (std::strcmp(name, "\"invalid token\"") == 0)
        name = "$undefined";
    std::size_t n = std::strlen(name);
    if (res)
        std::memcpy(res, name, n + 1);
    return static_cast<std::ptrdiff_t>(n);
}

#define LINE quarel_orcget_lineno(scanner)
#define LOCN quarel_orcget_locn(scanner)
#define LEAF(kind, tok) make_leaf(q, LINE, LOCN, (kind), (tok))
#define NODE(kind, l, r) make_node(q, LINE, LOCN, (kind), (l), (r))
#define GLOBALS(x) qlp_orc_sa_globals_find(q, (x))

/* A word where a variable must stand: reported under the cap of its line,
   so that a line of a hundred thousand prints no more than a few. The
   parser counts the syntax error itself. */
static void untyped_word(QUAREL *q, void *scanner, const char *word)
{
    open_line_messages(q, LINE);
    std::string text =
        bounded_message("Unexpected untyped word %s when expecting a variable\n", word);
    if (line_message_shown(q, text.c_str(), false))
        quarelMessage(q, "%s", text.c_str());
}

/* The then-leaf of the last ELSEIF_TOKEN node of a chain; from the chain's
   last ELSEIF_TOKEN node it is found at once. */
static SyntaxTreeNode *last_then(SyntaxTreeNode *p)
{
    while (p->right && p->right->next)
        p = p->right->next;
    return p->right;
}
}

%define api.pure full
%define api.prefix {qlorc_}
%define parse.error verbose
%define parse.trace
%parse-param {LexerState *lexerState} {void *scanner} {QUAREL *q} {SyntaxTreeNode *astTree}
%lex-param {QUAREL *q} {void *scanner}

%union {
    SyntaxToken *token;
    SyntaxTreeNode *node;
    SyntaxTreeList list;
}

/* Kinds from 258, in this order. */
%token <token> NEWLINE S_NEQ S_AND S_OR S_LT S_LE S_EQ S_TASSIGN S_TABREF S_GT S_GE
%token <token> S_BITSHIFT_LEFT S_BITSHIFT_RRIGHT LABEL_TOKEN IF_TOKEN T_OPCODE0 T_OPCODE
%token <token> UDO_TOKEN UDOSTART_DEFINITION UDOEND_TOKEN UDO_ANS_TOKEN UDO_ARGS_TOKEN
%token <token> T_ERROR T_FUNCTION INSTR_TOKEN ENDIN_TOKEN T_STRSET T_PSET T_CTRLINIT
%token <token> T_MASSIGN T_TURNON T_PREALLOC T_ZAKINIT T_FTGEN T_INIT GOTO_TOKEN
%token <token> KGOTO_TOKEN IGOTO_TOKEN SRATE_TOKEN KRATE_TOKEN KSMPS_TOKEN NCHNLS_TOKEN
%token <token> NCHNLSI_TOKEN ZERODBFS_TOKEN STRING_TOKEN T_IDENT T_IDENT_I T_IDENT_GI
%token <token> T_IDENT_K T_IDENT_GK T_IDENT_A T_IDENT_GA T_IDENT_W T_IDENT_GW T_IDENT_F
%token <token> T_IDENT_GF T_IDENT_S T_IDENT_GS T_IDENT_T T_IDENT_GT T_IDENT_P T_IDENT_B
%token <token> T_IDENT_b INTEGER_TOKEN NUMBER_TOKEN THEN_TOKEN ITHEN_TOKEN KTHEN_TOKEN
%token <token> ELSEIF_TOKEN ELSE_TOKEN ENDIF_TOKEN UNTIL_TOKEN DO_TOKEN OD_TOKEN T_INSTLIST

/* Loosest first. A comparison never meets another one as lookahead (a
   condition is not an expression); the line numbers S_GEQ and S_LEQ. */
%left '?'
%left S_AND S_OR
%left '|'
%left '&'
%left S_LT S_GT S_GEQ S_LEQ S_LE S_GE S_EQ S_NEQ
%left S_BITSHIFT_LEFT S_BITSHIFT_RIGHT
%left '+' '-'
%left '*' '/' '%'
%left '^'
%left '#'
%right '~'
%right S_UNOT
%right S_UMINUS
%token S_ATAT
%token S_AT
%token S_GOTO
%token T_HIGHEST

%type <node> orcfile instlist instrdecl udodecl topstatement
%type <node> statement ifthen elseif then goto bexpr expr iexp
%type <list> rootstatement statementlist ans exprlist elseiflist
%type <node> iterm ifac function rident ident gident constant opcode0 opcode
%type <token> udoname label


%start orcfile

%%

orcfile : rootstatement
            {
                if ($1.head)
                    *astTree = *$1.head;
                q->syntaxErrorCount = yynerrs;
            }
        ;

rootstatement : rootstatement topstatement { $$ = tree_list_append($1, $2); }
              | rootstatement instrdecl { $$ = tree_list_append($1, $2); }
              | rootstatement udodecl { $$ = tree_list_append($1, $2); }
              | topstatement { $$ = tree_list($1); }
              | instrdecl { $$ = tree_list($1); }
              | udodecl { $$ = tree_list($1); }
              ;

instlist : INTEGER_TOKEN ',' instlist
            { $$ = NODE(T_INSTLIST, LEAF(INTEGER_TOKEN, $1), $3); }
         | label ',' instlist
            {
                qlp_orc_sa_instr_add(q, $1->lexeme);
                $$ = NODE(T_INSTLIST, LEAF(T_IDENT, $1), $3);
            }
         | '+' label ',' instlist
            {
                SyntaxTreeNode *l = LEAF(T_IDENT, $2);
                l->rate = '+';
                qlp_orc_sa_instr_add(q, $2->lexeme);
                $$ = NODE(T_INSTLIST, l, $4);
            }
         | '+' label
            {
                $$ = LEAF(T_IDENT, $2);
                $$->rate = '+';
            }
         | INTEGER_TOKEN { $$ = LEAF(INTEGER_TOKEN, $1); }
         | label { $$ = LEAF(T_IDENT, $1); }
         ;

headerstart : %empty { q->instrumentHeaderFlag = 1; }
            ;

headerend : %empty
            {
                q->instrumentHeaderFlag = 0;
                qlp_orc_sa_instr_add_tree(q, $<node>-1);
            }
          ;

instrdecl : INSTR_TOKEN headerstart instlist NEWLINE headerend statementlist ENDIN_TOKEN NEWLINE
            {
                $$ = NODE(INSTR_TOKEN, $3, $6.head);
                qlp_orc_sa_instr_finalize(q);
            }
          | INSTR_TOKEN NEWLINE error
            {
                q->instrumentHeaderFlag = 0;
                quarelMessage(q, "%s", Str("No number following instr\n"));
                qlp_orc_sa_instr_finalize(q);
                $$ = NULL;
            }
          ;

udoname : T_IDENT { $$ = $1; }
        | T_OPCODE { $$ = $1; }
        | T_OPCODE0 { $$ = $1; }
        ;

udoname_next : %empty { q->udoDeclarationState = -2; }
             ;
udoname_done : %empty { q->udoDeclarationState = -1; }
             ;
udoans_next : %empty { q->udoDeclarationState = 0; }
            ;
udoargs_next : %empty { q->udoDeclarationState = 1; }
             ;
udodecl_done : %empty
                {
                    q->udoDeclarationState = 2;
                    open_line_messages(q, LINE);  // its faults are its own line's
                    add_udo_definition(q, $<token>-8->lexeme, $<token>-4->lexeme,
                                       $<token>-1->lexeme);
                    qlp_orc_sa_udo_add(q, $<token>-8->lexeme);
                }
             ;

udodecl : UDOSTART_DEFINITION udoname_next udoname udoname_done ',' udoans_next UDO_ANS_TOKEN
          udoargs_next ',' UDO_ARGS_TOKEN NEWLINE udodecl_done statementlist UDOEND_TOKEN NEWLINE
            {
                SyntaxTreeNode *u = LEAF(UDO_TOKEN, NULL);
                SyntaxTreeNode *n = LEAF(T_IDENT, $3);
                n->left = LEAF(UDO_ANS_TOKEN, $7);
                n->right = LEAF(UDO_ARGS_TOKEN, $10);
                u->left = n;
                u->right = $13.head;
                q->udoDeclarationState = -1;
                qlp_orc_sa_instr_finalize(q);
                $$ = u;
            }
        ;

statementlist : statementlist statement { $$ = tree_list_append($1, $2); }
              | %empty { $$ = tree_list(NULL); }
              ;

topstatement : rident '=' expr NEWLINE
                {
                    $$ = LEAF('=', $<token>2);
                    $$->left = $1;
                    $$->right = $3;
                }
             | statement { $$ = $1; }
             ;

statement : ident '=' expr NEWLINE
            {
                $$ = LEAF('=', $<token>2);
                $$->left = $1;
                $$->right = $3;
                qlp_orc_sa_assignment_add(q, $1, $3);
            }
          | T_IDENT_T '=' T_IDENT_T NEWLINE
            {
                $$ = LEAF(T_OPCODE, lookup_token(q, "#copytab"));
                $$->left = LEAF(T_IDENT_T, $1);
                $$->right = LEAF(T_IDENT_T, $3);
            }
          | T_IDENT_T '[' iexp ']' '=' expr NEWLINE
            {
                $$ = LEAF('=', $<token>5);
                $$->left = LEAF(T_IDENT_T, $1);
                $$->right = appendToTree($3, $6);
            }
          | ans opcode exprlist NEWLINE
            {
                $2->left = $1.head;
                $2->right = $3.head;
                qlp_orc_sa_opcode_add(q, GLOBALS($1.head), GLOBALS($3.head));
                qlp_orc_sa_interlocks(q, $2->value);
                $$ = $2;
            }
          | opcode0 exprlist NEWLINE
            {
                $1->left = NULL;
                $1->right = $2.head;
                qlp_orc_sa_global_read_add_list(q, GLOBALS($2.head));
                qlp_orc_sa_interlocks(q, $1->value);
                $$ = $1;
            }
          | LABEL_TOKEN { $$ = LEAF(LABEL_TOKEN, $1); }
          | goto label NEWLINE
            {
                $1->left = NULL;
                $1->right = LEAF(LABEL_TOKEN, $2);
                $$ = $1;
            }
          | IF_TOKEN bexpr goto label NEWLINE
            {
                $3->left = NULL;
                $3->right = LEAF(LABEL_TOKEN, $4);
                $$ = NODE(IF_TOKEN, $2, $3);
                qlp_orc_sa_global_read_add_list(q, GLOBALS($2));
            }
          | ifthen { $$ = $1; }
          | UNTIL_TOKEN bexpr DO_TOKEN statementlist OD_TOKEN
            {
                $$ = LEAF(UNTIL_TOKEN, $1);
                qlp_orc_sa_global_read_add_list(q, GLOBALS($2));
                $$->left = $2;
                $$->right = $4.head;
            }
          | NEWLINE { $$ = NULL; }
          ;

ans : ident { $$ = tree_list($1); }
    | T_IDENT error
        {
            untyped_word(q, scanner, $1->lexeme);
            $$ = tree_list(NULL);
        }
    | ans ',' ident { $$ = tree_list_append($1, $3); }
    | ans ',' T_IDENT error
        {
            untyped_word(q, scanner, $3->lexeme);
            $$ = $1;
        }
    ;

ifthen : IF_TOKEN bexpr then NEWLINE statementlist ENDIF_TOKEN NEWLINE
            {
                $3->right = $5.head;
                $$ = NODE(IF_TOKEN, $2, $3);
                qlp_orc_sa_global_read_add_list(q, GLOBALS($2));
            }
       | IF_TOKEN bexpr then NEWLINE statementlist ELSE_TOKEN statementlist ENDIF_TOKEN NEWLINE
            {
                $3->right = $5.head;
                $3->next = NODE(ELSE_TOKEN, NULL, $7.head);
                $$ = NODE(IF_TOKEN, $2, $3);
                qlp_orc_sa_global_read_add_list(q, GLOBALS($2));
            }
       | IF_TOKEN bexpr then NEWLINE statementlist elseiflist ENDIF_TOKEN NEWLINE
            {
                $3->right = $5.head;
                $3->next = $6.head;
                $$ = NODE(IF_TOKEN, $2, $3);
                qlp_orc_sa_global_read_add_list(q, GLOBALS($2));
            }
       | IF_TOKEN bexpr then NEWLINE statementlist elseiflist ELSE_TOKEN statementlist
         ENDIF_TOKEN NEWLINE
            {
                $3->right = $5.head;
                $3->next = $6.head;
                $$ = NODE(IF_TOKEN, $2, $3);
                qlp_orc_sa_global_read_add_list(q, GLOBALS($2));
                last_then($6.tail)->next = NODE(ELSE_TOKEN, NULL, $8.head);
            }
       ;

elseiflist : elseiflist elseif
                {
                    last_then($1.tail)->next = $2;
                    $$.head = $1.head;
                    $$.tail = $2;
                }
           | elseif { $$ = tree_list($1); }
           ;

elseif : ELSEIF_TOKEN bexpr then NEWLINE statementlist
            {
                $3->right = $5.head;
                $$ = NODE(ELSEIF_TOKEN, $2, $3);
                qlp_orc_sa_global_read_add_list(q, GLOBALS($2));
            }
       ;

then : THEN_TOKEN { $$ = LEAF(THEN_TOKEN, $1); }
     | KTHEN_TOKEN { $$ = LEAF(KTHEN_TOKEN, $1); }
     | ITHEN_TOKEN { $$ = LEAF(ITHEN_TOKEN, $1); }
     ;

goto : GOTO_TOKEN { $$ = LEAF(GOTO_TOKEN, $1); }
     | KGOTO_TOKEN { $$ = LEAF(KGOTO_TOKEN, $1); }
     | IGOTO_TOKEN { $$ = LEAF(IGOTO_TOKEN, $1); }
     ;

label : T_OPCODE { $$ = $1; }
      | T_OPCODE0 { $$ = $1; }
      | T_FUNCTION { $$ = $1; }
      | T_IDENT_P { $$ = $1; }
      | T_IDENT_I { $$ = $1; }
      | T_IDENT_GI { $$ = $1; }
      | T_IDENT_K { $$ = $1; }
      | T_IDENT_GK { $$ = $1; }
      | T_IDENT_A { $$ = $1; }
      | T_IDENT_GA { $$ = $1; }
      | T_IDENT_W { $$ = $1; }
      | T_IDENT_GW { $$ = $1; }
      | T_IDENT_F { $$ = $1; }
      | T_IDENT_GF { $$ = $1; }
      | T_IDENT_S { $$ = $1; }
      | T_IDENT_GS { $$ = $1; }
      | T_IDENT_T { $$ = $1; }
      | T_IDENT_GT { $$ = $1; }
      | T_IDENT { $$ = $1; }
      | IF_TOKEN { $$ = $1; }
      | THEN_TOKEN { $$ = $1; }
      | ITHEN_TOKEN { $$ = $1; }
      | KTHEN_TOKEN { $$ = $1; }
      | ELSEIF_TOKEN { $$ = $1; }
      | ENDIF_TOKEN { $$ = $1; }
      | UNTIL_TOKEN { $$ = $1; }
      | DO_TOKEN { $$ = $1; }
      | OD_TOKEN { $$ = $1; }
      | INTEGER_TOKEN { $$ = $1; }
      | ENDIN_TOKEN { $$ = $1; }
      ;

exprlist : exprlist ',' expr { $$ = tree_list_append($1, $3); }
         | exprlist ',' label { $$ = tree_list_append($1, LEAF(LABEL_TOKEN, $3)); }
         | exprlist ',' error { $$ = $1; }
         | expr { $$ = tree_list($1); }
         | bexpr { $$ = tree_list($1); }
         | T_IDENT { $$ = tree_list(LEAF(LABEL_TOKEN, $1)); }
         | T_OPCODE { $$ = tree_list(LEAF(LABEL_TOKEN, $1)); }
         | T_FUNCTION { $$ = tree_list(LEAF(LABEL_TOKEN, $1)); }
         | %empty { $$ = tree_list(NULL); }
         ;

bexpr : '(' bexpr ')' { $$ = $2; }
      | expr S_LE expr { $$ = NODE(S_LE, $1, $3); }
      | expr S_LE error { $$ = $1; }
      | expr S_GE expr { $$ = NODE(S_GE, $1, $3); }
      | expr S_GE error { $$ = $1; }
      | expr S_NEQ expr { $$ = NODE(S_NEQ, $1, $3); }
      | expr S_NEQ error { $$ = $1; }
      | expr S_EQ expr { $$ = NODE(S_EQ, $1, $3); }
      | expr S_EQ error { $$ = $1; }
      | expr '=' expr { $$ = NODE(S_EQ, $1, $3); }
      | expr '=' error { $$ = $1; }
      | expr S_GT expr { $$ = NODE(S_GT, $1, $3); }
      | expr S_GT error { $$ = $1; }
      | expr S_LT expr { $$ = NODE(S_LT, $1, $3); }
      | expr S_LT error { $$ = $1; }
      | bexpr S_AND bexpr { $$ = NODE(S_AND, $1, $3); }
      | bexpr S_AND error { $$ = $1; }
      | bexpr S_OR bexpr { $$ = NODE(S_OR, $1, $3); }
      | bexpr S_OR error { $$ = $1; }
      | '!' bexpr %prec S_UNOT { $$ = NODE(S_UNOT, $2, NULL); }
      | '!' error { $$ = NULL; }
      ;

expr : bexpr '?' expr ':' expr { $$ = NODE('?', $1, NODE(':', $3, $5)); }
     | bexpr '?' expr ':' error { $$ = $1; }
     | bexpr '?' expr error { $$ = $1; }
     | bexpr '?' error { $$ = $1; }
     | iexp { $$ = $1; }
     ;

iexp : iexp '+' iexp { $$ = NODE('+', $1, $3); }
     | iexp '+' error { $$ = $1; }
     | iexp '-' iexp { $$ = NODE('-', $1, $3); }
     | iexp '-' error { $$ = $1; }
     | '-' iexp %prec S_UMINUS { $$ = NODE(S_UMINUS, NULL, $2); }
     | '-' error { $$ = NULL; }
     | '+' iexp %prec S_UMINUS { $$ = $2; }
     | '+' error { $$ = NULL; }
     | iterm { $$ = $1; }
     ;

iterm : iexp '*' iexp { $$ = NODE('*', $1, $3); }
      | iexp '*' error { $$ = $1; }
      | iexp '/' iexp { $$ = NODE('/', $1, $3); }
      | iexp '/' error { $$ = $1; }
      | iexp '^' iexp { $$ = NODE('^', $1, $3); }
      | iexp '^' error { $$ = $1; }
      | iexp '%' iexp { $$ = NODE('%', $1, $3); }
      | iexp '%' error { $$ = $1; }
      | ifac { $$ = $1; }
      ;

ifac : ident { $$ = $1; }
     | constant { $$ = $1; }
     | T_IDENT_T '[' iexp ']' { $$ = NODE(S_TABREF, LEAF(T_IDENT_T, $1), $3); }
     | iexp '|' iexp { $$ = NODE('|', $1, $3); }
     | iexp '|' error { $$ = $1; }
     | iexp '&' iexp { $$ = NODE('&', $1, $3); }
     | iexp '&' error { $$ = $1; }
     | iexp '#' iexp { $$ = NODE('#', $1, $3); }
     | iexp '#' error { $$ = $1; }
     | iexp S_BITSHIFT_LEFT iexp { $$ = NODE(S_BITSHIFT_LEFT, $1, $3); }
     | iexp S_BITSHIFT_LEFT error { $$ = $1; }
     | iexp S_BITSHIFT_RIGHT iexp { $$ = NODE(S_BITSHIFT_RIGHT, $1, $3); }
     | iexp S_BITSHIFT_RIGHT error { $$ = $1; }
     | '~' iexp { $$ = NODE('~', NULL, $2); }
     | '~' error { $$ = NULL; }
     | '(' expr ')' { $$ = $2; }
     | '(' expr error { $$ = NULL; }
     | '(' error { $$ = NULL; }
     | function '(' exprlist ')'
        {
            $1->left = NULL;
            $1->right = $3.head;
            $$ = $1;
        }
     | function '(' error { $$ = $1; }
     ;

function : T_FUNCTION
            {
                qlp_orc_sa_interlocksf(q, $1->value);
                $$ = LEAF(T_FUNCTION, $1);
            }
         ;

rident : SRATE_TOKEN { $$ = LEAF(SRATE_TOKEN, $1); }
       | KRATE_TOKEN { $$ = LEAF(KRATE_TOKEN, $1); }
       | KSMPS_TOKEN { $$ = LEAF(KSMPS_TOKEN, $1); }
       | NCHNLS_TOKEN { $$ = LEAF(NCHNLS_TOKEN, $1); }
       | NCHNLSI_TOKEN { $$ = LEAF(NCHNLSI_TOKEN, $1); }
       | ZERODBFS_TOKEN { $$ = LEAF(ZERODBFS_TOKEN, $1); }
       ;

ident : T_IDENT_I { $$ = LEAF(T_IDENT_I, $1); }
      | T_IDENT_K { $$ = LEAF(T_IDENT_K, $1); }
      | T_IDENT_F { $$ = LEAF(T_IDENT_F, $1); }
      | T_IDENT_W { $$ = LEAF(T_IDENT_W, $1); }
      | T_IDENT_S { $$ = LEAF(T_IDENT_S, $1); }
      | T_IDENT_T { $$ = LEAF(T_IDENT_T, $1); }
      | T_IDENT_A { $$ = LEAF(T_IDENT_A, $1); }
      | T_IDENT_P { $$ = LEAF(T_IDENT_P, $1); }
      | gident { $$ = $1; }
      ;

gident : T_IDENT_GI { $$ = LEAF(T_IDENT_GI, $1); }
       | T_IDENT_GK { $$ = LEAF(T_IDENT_GK, $1); }
       | T_IDENT_GF { $$ = LEAF(T_IDENT_GF, $1); }
       | T_IDENT_GW { $$ = LEAF(T_IDENT_GW, $1); }
       | T_IDENT_GS { $$ = LEAF(T_IDENT_GS, $1); }
       | T_IDENT_GT { $$ = LEAF(T_IDENT_GS, $1); }
       | T_IDENT_GA { $$ = LEAF(T_IDENT_GA, $1); }
       ;

constant : INTEGER_TOKEN { $$ = LEAF(INTEGER_TOKEN, $1); }
         | NUMBER_TOKEN { $$ = LEAF(NUMBER_TOKEN, $1); }
         | STRING_TOKEN { $$ = LEAF(STRING_TOKEN, $1); }
         | SRATE_TOKEN { $$ = LEAF(SRATE_TOKEN, $1); }
         | KRATE_TOKEN { $$ = LEAF(KRATE_TOKEN, $1); }
         | KSMPS_TOKEN { $$ = LEAF(KSMPS_TOKEN, $1); }
         | NCHNLS_TOKEN { $$ = LEAF(NCHNLS_TOKEN, $1); }
         | NCHNLSI_TOKEN { $$ = LEAF(NCHNLSI_TOKEN, $1); }
         | ZERODBFS_TOKEN { $$ = LEAF(ZERODBFS_TOKEN, $1); }
         ;

opcode0 : T_OPCODE0 { $$ = LEAF(T_OPCODE0, $1); }
        ;

opcode : T_OPCODE { $$ = LEAF(T_OPCODE, $1); }
       ;

%%

int quarel_orcparse(LexerState *state, void *scanner, QUAREL *q, SyntaxTreeNode *root)
{
    qlorc_debug = orcDebug;
    return qlorc_parse(state, scanner, q, root);
}

void quarel_orcerror(LexerState *, void *scanner, QUAREL *q, SyntaxTreeNode *,
                     const char *message)
{
    const char *start = quarel_orcget_buffer_start(scanner);
    const char *p = quarel_orcget_current_pointer(scanner);
    int line = quarel_orcget_lineno(scanner);
    if (p && p > start)
        p--;
    if (!p || *p == '\0')
        line--;
    quarelMessage(q, Str("\nerror: %s  (token \"%s\")"), message, quarel_orcget_text(scanner));
    quarelMessage(q, Str(" line %d:\n>>>"), line);
    if (p) {
        // From the start of the token's line, a NEWLINE showing the line it
        // ends; on a generated line of megabytes, only its last stretch.
        constexpr std::ptrdiff_t kMostShown = 1000;
        const char *s = p;
        while (s > start && s[-1] != '\n' && p - s < kMostShown)
            s--;
        const char *e = s;
        while (e <= p && *e != '\n' && *e != '\0')
            e++;
        quarelMessage(q, "%.*s", static_cast<int>(e - s), s);
    }
    quarelMessage(q, " <<<\n");
    int index = quarel_orcget_locn(scanner) & 63;
    const char *file = q->sourceFileNames[index];
    if (index != 0 && file)
        quarelMessage(q, Str(" from file %s\n"), file);
}
