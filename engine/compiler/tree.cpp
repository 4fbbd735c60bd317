// Nodes of the syntax tree.
#include "engine/compiler/tree.h"
#include "engine/core/memory.h"

// Creates syntax tree nodes in engine memory and chains them into lists through next. Both makers
// set every field themselves, and the list functions accept null for an empty list. appendToTree
// walks from the head on each call, while SyntaxTreeList remembers its tail to shorten that walk.
int orcDebug = 0;

SyntaxTreeNode *make_node(QUAREL *q, int line, int locn, int type, SyntaxTreeNode *left,
                          SyntaxTreeNode *right)
{
    auto *n = static_cast<SyntaxTreeNode *>(mmalloc(q, sizeof(SyntaxTreeNode)));
    n->type = type;
    n->value = nullptr;
    n->rate = -1;
    n->len = 2;
    n->line = line;
    n->locn = locn;
    n->left = left;
    n->right = right;
    n->next = nullptr;
    quarelDebugMsg(q, "make_node line %d", line);
    return n;
}

SyntaxTreeNode *make_leaf(QUAREL *q, int line, int locn, int type, SyntaxToken *token)
{
    auto *n = static_cast<SyntaxTreeNode *>(mmalloc(q, sizeof(SyntaxTreeNode)));
    n->type = type;
    n->value = token;
    n->rate = -1;
    n->len = 0;
    n->line = line;
    n->locn = locn;
    n->left = nullptr;
    n->right = nullptr;
    n->next = nullptr;
    quarelDebugMsg(q, "make_leaf line %d", line);
    return n;
}

SyntaxTreeNode *appendToTree(SyntaxTreeNode *a, SyntaxTreeNode *b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    // Passing a list that already contains `b` would close the chain into a loop, and later walks
    // would not end.
    SyntaxTreeNode *last = a;
    while (last->next)
        last = last->next;
    last->next = b;
    return a;
}

SyntaxTreeList tree_list(SyntaxTreeNode *first)
{
    SyntaxTreeNode *last = first;
    while (last && last->next)
        last = last->next;
    return {first, last};
}

SyntaxTreeList tree_list_append(SyntaxTreeList list, SyntaxTreeNode *b)
{
    if (!b)
        return list;
    if (!list.head)
        return tree_list(b);
    // Nodes may have been linked behind the stored tail, so tree_list walks on to the real end
    // first.
    tree_list(list.tail).tail->next = b;
    list.tail = tree_list(b).tail;
    return list;
}
