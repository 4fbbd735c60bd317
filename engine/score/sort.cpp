// Section sort: tempo statements first, then by start time, precedence
// class and the tie-breaks below; the closing 's' or 'e' stays last.
#include "engine/core/engine.h"
#include "engine/score/score.h"

#include <cstdlib>
#include <new>

namespace {

// Orders the statements of one section, linked from firstSortBlock, by relinking them without
// moving any text. sort() gives each block a precedence letter from its opcode, collects the
// blocks in a temporary pointer array, runs Smoothsort over it and rebuilds the next and previous
// links from the result. ordered() is the only comparison, and it reads warpedP2 and warpedP3,
// which sread must have filled beforehand. A closing "s" or "e" is kept out of the sorted range.
char letter(const SortBlock *b) { return sortblock_text(b)[0]; }

// True when x may stay before y.
bool ordered(const SortBlock *x, const SortBlock *y)
{
    char cx = letter(x), cy = letter(y);
    if (cx == 'w')
        return true;
    if (cy == 'w' || cy == 't')
        return false;
    // The difference is only used for its sign. Two infinite start times give NaN, which fails
    // both tests and falls through to the next criterion like a tie.
    float d = y->warpedP2 - x->warpedP2;
    if (d < 0.0f)
        return false;
    if (d > 0.0f)
        return true;
    // Precedence letters compare as numbers: an "f" ('c') and an "i 1" ('d') at the same time give
    // 1 with the "f" as x, so the table comes before the note.
    int pd = y->precedence - x->precedence;
    if (pd < 0)
        return false;
    if (pd > 0)
        return true;
    if (cx == 'i' && cy == 'i') {
        int id = y->instrumentNumber - x->instrumentNumber;
        if (id < 0)
            return false;
        if (id > 0)
            return true;
        float dd = y->warpedP3 - x->warpedP3;
        if (dd < 0.0f)
            return false;
        if (dd > 0.0f)
            return true;
    }
    // Last tie-break: statements alike in all else keep the order of their source lines.
    return y->lineNumber > x->lineNumber;
}

// Dijkstra's smoothsort over an array of block pointers. Leonardo numbers
// b and c (b the current, c the one before) walk up and down together.
class Smoothsort {
public:
    Smoothsort(SortBlock **a, int n) : A(a), N(n) {}

    void run()
    {
        // q counts the elements taken in and r is the index of the last one. The bits of p record
        // which heap sizes are present, the lowest bit standing for the heap of size b that ends
        // at r.
        q = 1; r = 0; p = 1; b = 1; c = 1;
        while (q < N) {  // build the heaps from the left
            r1 = r;
            // The two rightmost heaps and the next element become one heap. Heaps of 3 and 1
            // elements plus one more give 5: p goes from 3 to 1 and two steps up take b from 1 to
            // 5.
            if ((p & 7) == 3) {
                b1 = b; c1 = c;
                sift();
                p = (p + 1) >> 2;
                up(b, c);
                up(b, c);
            } else if ((p & 3) == 1) {
                // If enough elements follow, this heap will be merged later and needs order only
                // inside itself. Otherwise its root is final and must also be ranked against the
                // roots to its left.
                if (q + c < N) {
                    b1 = b; c1 = c;
                    sift();
                } else {
                    trinkle();
                }
                down(b, c);
                p <<= 1;
                while (b > 1) {
                    down(b, c);
                    p <<= 1;
                }
                p++;
            }
            q++;
            r++;
        }
        r1 = r;
        trinkle();
        while (q > 1) {  // dismantle them from the right
            --q;
            if (b == 1) {
                r--;
                p--;
                // Steps to the next heap on the left. It ends because q is still at least 1 here,
                // so p has a bit set.
                while ((p & 1) == 0) {
                    p >>= 1;
                    up(b, c);
                }
            } else if (b >= 3) {
                p--;
                // Removing a root leaves two heaps. With b = 5, c = 3, r = 4 the left root is at 4
                // - 5 + 3 = 2, and after the step down the right one is at 2 + 1 = 3.
                r = r - b + c;
                if (p > 0)
                    semitrinkle();
                down(b, c);
                p = (p << 1) + 1;
                r = r + c;
                semitrinkle();
                down(b, c);
                p = (p << 1) + 1;
            }
        }
    }

private:
    static bool le(const SortBlock *x, const SortBlock *y) { return ordered(x, y); }
    static void up(int &ib, int &ic)
    {
        // Sizes run 1, 1, 3, 5, 9, each the sum of the two before plus one: (3, 1) goes up to (5,
        // 3), and down() reverses the step.
        int t = ib;
        ib += ic + 1;
        ic = t;
    }
    static void down(int &ib, int &ic)
    {
        int t = ic;
        ic = ib - ic - 1;
        ib = t;
    }

    void sift()
    {
        int r0 = r1;
        SortBlock *t = A[r0];
        while (b1 >= 3) {
            // The left child's root is here and the right one's at r1 - 1. Choosing the right
            // child takes one extra step down, since it is the smaller heap.
            int r2 = r1 - b1 + c1;
            if (!le(A[r1 - 1], A[r2])) {
                r2 = r1 - 1;
                down(b1, c1);
            }
            if (le(A[r2], t)) {
                b1 = 1;
            } else {
                A[r1] = A[r2];
                r1 = r2;
                down(b1, c1);
            }
        }
        if (r1 != r0)
            A[r1] = t;
    }

    void trinkle()
    {
        int p1 = p;
        b1 = b;
        c1 = c;
        int r0 = r1;
        SortBlock *t = A[r0];
        while (p1 > 0) {
            while ((p1 & 1) == 0) {
                p1 >>= 1;
                up(b1, c1);
            }
            // The root of the heap to the left. It moves right only if it sorts after t and no
            // child of the current root sorts after it. Otherwise the child moves up and sift()
            // finishes inside this heap.
            int r3 = r1 - b1;
            if (p1 == 1 || le(A[r3], t)) {
                p1 = 0;
            } else {
                p1--;
                if (b1 == 1) {
                    A[r1] = A[r3];
                    r1 = r3;
                } else if (b1 >= 3) {
                    int r2 = r1 - b1 + c1;
                    if (!le(A[r1 - 1], A[r2])) {
                        r2 = r1 - 1;
                        down(b1, c1);
                        p1 <<= 1;
                    }
                    if (le(A[r2], A[r3])) {
                        A[r1] = A[r3];
                        r1 = r3;
                    } else {
                        A[r1] = A[r2];
                        r1 = r2;
                        down(b1, c1);
                        p1 = 0;
                    }
                }
            }
        }
        // Must come before sift(), which takes the element to sink from A[r1].
        if (r0 != r1)
            A[r1] = t;
        sift();
    }

    void semitrinkle()
    {
        r1 = r - c;
        if (!le(A[r1], A[r])) {
            SortBlock *t = A[r];
            A[r] = A[r1];
            A[r1] = t;
            trinkle();
        }
    }

    SortBlock **A;
    int N;
    int q = 0, r = 0, p = 0, b = 0, c = 0;
    int r1 = 0, b1 = 0, c1 = 0;
};

}  // namespace

extern "C" void sort(QUAREL *q)
{
    ScoreState *st = score_state(q);
    SortBlock *bp = st->firstSortBlock;
    if (!bp)
        return;
    int n = 0;
    for (; bp; bp = bp->next) {
        n++;
        char c = letter(bp);
        switch (c) {
        case 'w': case 't': case 's': case 'e': case 'q':
            bp->precedence = 'a';
            break;
        case 'i':
            // At equal times, negative instrument numbers come before "f" statements and the other
            // "i" statements after them.
            bp->precedence = bp->instrumentNumber < 0 ? 'b' : 'd';
            break;
        case 'f':
            bp->precedence = 'c';
            break;
        case 'a':
            bp->precedence = 'e';
            break;
        default:
            quarelMessage(q, Str("sort: illegal opcode %c(%.2x)\n"), c,
                          static_cast<unsigned char>(c));
            break;
        }
    }
    auto **a = static_cast<SortBlock **>(std::malloc(sizeof(SortBlock *) * n));
    if (!a)
        throw std::bad_alloc();
    int i = 0;
    for (bp = st->firstSortBlock; bp; bp = bp->next)
        a[i++] = bp;
    char last = letter(a[n - 1]);
    // Three events and a closing "s" make n = 4 and sorted = 3. Input that ended without a closing
    // statement is sorted whole.
    int sorted = (last == 's' || last == 'e') ? n - 1 : n;
    if (sorted > 1)
        Smoothsort(a, sorted).run();
    st->firstSortBlock = a[0];
    for (i = 0; i < n; i++) {
        a[i]->previous = i > 0 ? a[i - 1] : nullptr;
        a[i]->next = i + 1 < n ? a[i + 1] : nullptr;
    }
    std::free(a);
}
