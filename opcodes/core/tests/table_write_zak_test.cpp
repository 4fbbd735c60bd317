// Table writes in every index mode, mixes, copies and block transfers that
// never leave the table, and the zak patch space with its index checks.
#include "tests/support/orchestra_run.h"
#include "opcodes/core/tests/table_ops_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using opstest::Block;
using opstest::Engine;
using opstest::run;
using tabletest::PoisonedTable;
using tabletest::StoreSlot;

namespace {

// run() gets a bare void pointer to this block, so the layout is the contract: the six argument
// pointers come first, in the order of the opcode's arguments, and the opcode's own fields follow.
// Reordering a member would make the opcode read the wrong one.
struct WriteState {
    OpcodeInstanceHeader h;
    MYFLT *xsig, *xndx, *xfn, *ixmode, *ixoff, *iwgmode;
    int32_t pfn, xbmul, iwgm;
    MYFLT offset;
    FunctionTable *ftp;
};

// Owns the six arguments and points the block at them, so a test changes an argument by assigning
// the member, even between two passes. The pointers lead into this very object, so a copied Write
// would still refer to the members of the first. The 16-element arrays leave room for audio
// signals; control rows use element 0.
struct Write {
    MYFLT sig[16]{}, ndx[16]{};
    MYFLT fn = 1, mode = 0, off = 0, wrap = 0;
    Block<WriteState> b{0, 6};
    Write()
    {
        b.s.xsig = sig;
        b.s.xndx = ndx;
        b.s.xfn = &fn;
        b.s.ixmode = &mode;
        b.s.ixoff = &off;
        b.s.iwgmode = &wrap;
    }
    void *data() { return b.data(); }
};

// Indexes of the values (guard point included) that differ from 0.
std::vector<int> written(const FunctionTable *t)
{
    std::vector<int> at;
    for (int i = 0; i <= t->flen; i++)
        if (t->data[i] != 0)
            at.push_back(i);
    return at;
}

// Clears up to and including the guard point and stops there, so the NaN one place further stays
// as a marker for writes that run past the end. Returns the table itself so that the call can sit
// inside the StoreSlot arguments.
FunctionTable *zeroed(PoisonedTable &t)
{
    for (int i = 0; i <= t.t->flen; i++)
        t.t->data[i] = 0;
    return t.t;
}

// The wrap mode decides what happens to an index outside the table. Mode 0 limits it, so 20
// becomes 15 and -3 becomes 0. Mode 1 wraps, so 17 becomes 1 in 16 values and 13 becomes 3 in 10.
// Mode 2 rounds, wraps and keeps the guard point equal to value 0: 15.5 rounds to 16, wraps to 0
// and is written at both 0 and 16. A normalised index is scaled by the length together with its
// offset: (0.5 + 0.25) * 16 = 12.
TEST(TableWrite, IndexModesWriteTheExpectedValueOnly)
{
    // For ptablew a negative index counts back from the length, length - (-index mod length). So
    // -3 in 10 values gives 7, and -10 gives 10 - 0 = 10, which is the guard point.
    struct Case {
        const char *row;
        int len;
        MYFLT mode, normalised, offset, index;
        std::vector<int> at;
    } cases[] = {
        {"tablew.kk", 16, 0, 0, 0, 20, {15}},
        {"tablew.kk", 16, 0, 0, 0, -3, {0}},
        {"tablew.kk", 16, 2, 0, 0, 0, {0, 16}},
        {"tablew.kk", 16, 2, 0, 0, -0.4f, {0, 16}},
        {"tablew.kk", 16, 2, 0, 0, 15.5f, {0, 16}},
        {"tablew.kk", 16, 2, 0, 0, 3.5f, {4}},
        {"tablew.kk", 16, 1, 0, 0, 17, {1}},
        {"tablew.kk", 16, 7, 0, 0, -1, {15}},
        {"tablew.kk", 16, 1, 1, 0, 0.5f, {8}},
        {"tablew.kk", 16, 1, 1, 0.25f, 0.5f, {12}},
        {"tablew.kk", 16, 0, 0, 3, 2, {5}},
        {"tablew.kk", 10, 1, 0, 0, 13, {3}},
        {"tablew.kk", 10, 1, 0, 0, -1, {9}},
        {"tablew.kk", 10, 2, 0, 0, 9.5f, {0, 10}},
        {"tablew.kk", 10, 1, 0, 0, 1e30f, {4}},  // bounded to 2^62, then mod 10
        {"ptablew.kk", 10, 1, 0, 0, -10, {10}},
        {"ptablew.kk", 10, 1, 0, 0, 13, {3}},
        {"ptablew.kk", 10, 1, 0, 0, -3, {7}},
        {"ptablew.kk", 10, 0, 0, 0, 12, {9}},
        {"ptablew.kk", 10, 2, 0, 0, -0.2f, {0, 10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.row) + " len " + std::to_string(c.len) + " mode " +
                     std::to_string(c.mode) + " index " + std::to_string(c.index));
        // A new engine and table for each case, so a value written by one case can't show up in
        // the next one's list.
        Engine e;
        PoisonedTable t(c.len);
        StoreSlot slot(e.q, 1, zeroed(t));
        Write w;
        // The names cross over here: Write::mode is the normalised flag (ixmode), while the mode
        // of the case is the wrap mode and goes into Write::wrap (iwgmode).
        w.mode = c.normalised;
        w.off = c.offset;
        w.wrap = c.mode;
        w.sig[0] = 7;
        w.ndx[0] = c.index;
        // Both passes get the same block, so what init leaves in the opcode's fields is there when
        // the 'k' pass runs.
        ASSERT_EQ(0, run(e.q, c.row, 'i', w.data()));
        ASSERT_EQ(0, run(e.q, c.row, 'k', w.data()));
        EXPECT_EQ(c.at, written(t.t));
        for (int i : written(t.t))
            EXPECT_EQ(7, t.t->data[i]);
        // One place past the guard point, which written() doesn't look at; it is still NaN if
        // nothing was stored there.
        EXPECT_TRUE(std::isnan(t.t->data[c.len + 1]));
    }
}

TEST(TableWrite, AudioFormWritesEverySampleAndInitFormsWriteOnce)
{
    Engine e(4);
    PoisonedTable t(8);
    StoreSlot slot(e.q, 1, zeroed(t));
    Write w;
    w.wrap = 1;
    // Wrapped in 8 values the indexes become 1, 1, 7 and 3. The first two samples meet at 1 and
    // the later one wins, so 20 stays and 10 is gone.
    const MYFLT ndx[4] = {1, 9, -1, 3}, sig[4] = {10, 20, 30, 40};
    std::copy(ndx, ndx + 4, w.ndx);
    std::copy(sig, sig + 4, w.sig);
    ASSERT_EQ(0, run(e.q, "tablew.aa", 'i', w.data()));
    ASSERT_EQ(0, run(e.q, "tablew.aa", 'a', w.data()));
    EXPECT_EQ((std::vector<MYFLT>{0, 20, 0, 40, 0, 0, 0, 30, 0}),
              std::vector<MYFLT>(t.t->data, t.t->data + 9));

    // The init-time forms do their whole job in the 'i' pass, so no performance pass follows.
    Write once;
    once.sig[0] = 5;
    once.ndx[0] = 2;
    ASSERT_EQ(0, run(e.q, "tableiw", 'i', once.data()));
    EXPECT_EQ(5, t.t->data[2]);
    once.sig[0] = 6;
    once.ndx[0] = -20;
    once.wrap = 1;
    ASSERT_EQ(0, run(e.q, "ptableiw", 'i', once.data()));
    EXPECT_EQ(6, t.t->data[4]);  // 8 - (20 mod 8)
}

TEST(TableWrite, OffsetOutsideTheTableIsAnInitError)
{
    Engine e;
    PoisonedTable t(16);
    StoreSlot slot(e.q, 1, zeroed(t));
    // One value below the range and one above it for a table of 16. The length itself is still
    // accepted, as the edge case at the end shows.
    for (MYFLT off : {-1.0f, 17.0f}) {
        Write w;
        w.off = off;
        EXPECT_NE(0, run(e.q, "tablew.kk", 'i', w.data()));
    }
    // Each failed init adds exactly one error, so errors[0] belongs to the offset of -1.
    ASSERT_EQ(2u, e.errors.size());
    EXPECT_EQ("INIT: Table write offset -1.000000 < 0 or > tablelength", e.errors[0]);
    Write edge;
    edge.off = 1;
    edge.mode = 1;  // normalised: 16 is the length, allowed
    EXPECT_EQ(0, run(e.q, "tablew.kk", 'i', edge.data()));
}

// Index 0.5 is scaled by whichever table is current: 0.5 * 8 = 4 in table 1, then 0.5 * 16 = 8 in
// table 2. A scale kept from the first table would put the second write at 4.
TEST(TableWrite, ControlRateTableNumberFollowsTheNumber)
{
    Engine e;
    PoisonedTable a(8), b(16);
    StoreSlot sa(e.q, 1, zeroed(a)), sb(e.q, 2, zeroed(b));
    Write w;
    w.mode = 1;  // normalised: the scale follows the table
    w.ndx[0] = 0.5f;
    w.sig[0] = 3;
    ASSERT_EQ(0, run(e.q, "tablewkt.kk", 'i', w.data()));
    ASSERT_EQ(0, run(e.q, "tablewkt.kk", 'k', w.data()));
    EXPECT_EQ(3, a.t->data[4]);
    // Changing the argument is enough: the block isn't initialised again, and the next 'k' pass
    // picks up the new number.
    w.fn = 2;
    ASSERT_EQ(0, run(e.q, "tablewkt.kk", 'k', w.data()));
    EXPECT_EQ(3, b.t->data[8]);
    w.fn = 0.5f;
    EXPECT_NE(0, run(e.q, "tablewkt.kk", 'k', w.data()));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("PERF: Table write k rate function table no. 0.500000 < 1", e.errors[0]);
}

struct OneIn {
    OpcodeInstanceHeader h;
    MYFLT *out, *fn;
};

TEST(TableLength, ReportsTheLengthOrZeroWithTheError)
{
    Engine e;
    PoisonedTable t(10);
    StoreSlot slot(e.q, 3, t.t);
    // Starts at -1 so that neither expected result, 10 or 0, can be there without a write.
    MYFLT out = -1, fn = 3;
    Block<OneIn> b{1, 1};
    b.s.out = &out;
    b.s.fn = &fn;
    ASSERT_EQ(0, run(e.q, "tableng.i", 'i', b.data()));
    EXPECT_EQ(10, out);
    // No table is stored under 9. The output still holds 10 from the call before, so reading 0
    // afterwards shows that the failing call writes it too.
    fn = 9;
    EXPECT_NE(0, run(e.q, "tableng.k", 'k', b.data()));
    EXPECT_EQ(0, out);
    ASSERT_FALSE(e.errors.empty());
    EXPECT_EQ("PERF: Table 9.000000 not found", e.errors.back());
}

TEST(TableGuardPoint, CopiesTheFirstValue)
{
    Engine e;
    PoisonedTable t(8);
    StoreSlot slot(e.q, 1, zeroed(t));
    t.t->data[0] = 4;
    MYFLT fn = 1;
    struct S {
        OpcodeInstanceHeader h;
        MYFLT *fn;
    };
    Block<S> b{0, 1};
    b.s.fn = &fn;
    ASSERT_EQ(0, run(e.q, "tablegpw", 'k', b.data()));
    EXPECT_EQ(4, t.t->data[8]);
    // A new first value, because the guard point already holds 4 from the control-rate form and
    // would otherwise prove nothing about the init form.
    t.t->data[0] = 5;
    ASSERT_EQ(0, run(e.q, "tableigpw", 'i', b.data()));
    EXPECT_EQ(5, t.t->data[8]);
}

// Mix fills the nine argument pointers by stepping on from dft, so they have to stay adjacent and
// in the order of Mix::a.
struct MixState {
    OpcodeInstanceHeader h;
    MYFLT *dft, *doff, *len, *s1ft, *s1off, *s1g, *s2ft, *s2off, *s2g;
    int32_t pdft, ps1ft, ps2ft;
    FunctionTable *funcd, *funcs1, *funcs2;
};

struct Mix {
    MYFLT a[9] = {1, 16, 10, 2, 10, 1, 3, 10, 1};  // dft doff len s1 off g s2 off g
    Block<MixState> b{0, 9};
    Mix()
    {
        MYFLT **p = &b.s.dft;
        for (int i = 0; i < 9; i++)
            p[i] = &a[i];
    }
    void *data() { return b.data(); }
};

// With length -4 the step j runs from 0 to 3 and the positions 10, 9, 8 and 7 are visited in all
// three tables, each wrapped by its own length. The 4-value source is therefore read at 2, 1, 0
// and 3.
TEST(TableMix, NegativeLengthRunsDownwardAndMasksEveryTable)
{
    Engine e;
    PoisonedTable d(16), s1(16), s2(4);
    StoreSlot sd(e.q, 1, zeroed(d)), ss1(e.q, 2, s1.t), ss2(e.q, 3, s2.t);
    for (int i = 0; i < 16; i++)
        s1.t->data[i] = static_cast<MYFLT>(i);
    for (int i = 0; i < 4; i++)
        s2.t->data[i] = static_cast<MYFLT>(100 * i);
    Mix m;
    m.a[1] = 10;   // dest offset
    m.a[2] = -4;   // length
    m.a[4] = 10;   // source 1 offset
    m.a[5] = 2;    // gain 1
    m.a[7] = 10;   // source 2 offset: 10 & 3 = 2
    ASSERT_EQ(0, run(e.q, "tablemix", 'i', m.data()));
    ASSERT_EQ(0, run(e.q, "tablemix", 'k', m.data()));
    // dest[10 - j] = 2 * s1[10 - j] + s2[(10 - j) & 3]
    EXPECT_EQ((std::vector<int>{7, 8, 9, 10}), written(d.t));
    EXPECT_EQ(2 * 10 + 200, d.t->data[10]);
    EXPECT_EQ(2 * 9 + 100, d.t->data[9]);
    EXPECT_EQ(2 * 8 + 0, d.t->data[8]);
    EXPECT_EQ(2 * 7 + 300, d.t->data[7]);

    // Gain 2 of 0 leaves source 2 unread: a NaN there shows any read.
    for (int i = 0; i <= 4; i++)
        s2.t->data[i] = NAN;
    m.a[8] = 0;
    // Three steps from 14 land on 14, 15 and 0, and take source 1 at 10, 11 and 12 with gain 2.
    m.a[2] = 3;
    m.a[1] = 14;  // wraps past the end of the destination, never its guard point
    ASSERT_EQ(0, run(e.q, "tableimix", 'i', m.data()));
    EXPECT_EQ(2 * 10, d.t->data[14]);
    EXPECT_EQ(2 * 12, d.t->data[0]);
    EXPECT_EQ(0, d.t->data[16]);
}

// The lengths 16 and 4 divide evenly, so each lap of 16 stores the same sums again: dest[i] =
// s1[(i + 5) % 16] + s2[i % 4]. That is why a huge length, in either direction, must give the same
// table as a single lap.
TEST(TableMix, LengthsOfManyLapsKeepTheLastLap)
{
    Engine e;
    PoisonedTable d(16), s1(16), s2(4);
    StoreSlot sd(e.q, 1, zeroed(d)), ss1(e.q, 2, s1.t), ss2(e.q, 3, s2.t);
    for (int i = 0; i < 16; i++)
        s1.t->data[i] = static_cast<MYFLT>(i);
    for (int i = 0; i < 4; i++)
        s2.t->data[i] = static_cast<MYFLT>(100 * i);
    Mix m;
    m.a[1] = 0;
    m.a[4] = 5;
    m.a[7] = 0;
    // 1e30 is beyond any integer type, and 16003 stops three values into a lap; both still have to
    // leave a completely filled table.
    for (MYFLT len : {1e9f, -1e9f, 1e30f, 16.0f * 1000 + 3}) {
        m.a[2] = len;
        ASSERT_EQ(0, run(e.q, "tableimix", 'i', m.data())) << len;
        for (int i = 0; i < 16; i++)
            ASSERT_EQ((i + 5) % 16 + 100 * (i % 4), d.t->data[i]) << len << " " << i;
    }
    // from its own destination every lap counts: past the longest table it is refused
    m.a[3] = 1;
    m.a[2] = 1e9f;
    EXPECT_NE(0, run(e.q, "tableimix", 'i', m.data()));
    ASSERT_FALSE(e.errors.empty());
    EXPECT_EQ("INIT: tableimix: length 1000000000 longer than any table, from its own destination",
              e.errors.back());
    // 40 is two and a half laps of 16, so more than one lap over its own destination is still
    // accepted; only the huge length is refused.
    m.a[2] = 40;
    EXPECT_EQ(0, run(e.q, "tableimix", 'i', m.data()));
}

TEST(TableMix, ErrorsNameTheTable)
{
    Engine e;
    PoisonedTable d(16);
    // One table under both numbers lets the destination and source 1 be found, which leaves source
    // 2 as the only cause of the two init errors.
    StoreSlot sd(e.q, 1, d.t), ss1(e.q, 2, d.t);
    Mix m;
    m.a[6] = 0;
    EXPECT_NE(0, run(e.q, "tableimix", 'i', m.data()));
    m.a[6] = 9;  // source 2 must exist even with gain 0
    m.a[8] = 0;
    EXPECT_NE(0, run(e.q, "tableimix", 'i', m.data()));
    ASSERT_GE(e.errors.size(), 2u);
    EXPECT_EQ("INIT: Table number < 1 dft=1.00  s1ft=2.00  s2ft=0.00", e.errors[0]);
    EXPECT_EQ("INIT: Source 2 s2ft table 9.00 not found.", e.errors.back());
    // Source 2 is still 9 here and init succeeds all the same: this form reports bad table numbers
    // in its 'k' pass, with a message that ends in a newline.
    ASSERT_EQ(0, run(e.q, "tablemix", 'i', m.data()));
    m.a[0] = 0;
    EXPECT_NE(0, run(e.q, "tablemix", 'k', m.data()));
    EXPECT_EQ("PERF: Table no. < 1 dft=0.00  s1ft=2.00  s2ft=9.00\n", e.errors.back());
}

struct CopyState {
    OpcodeInstanceHeader h;
    MYFLT *dft, *sft;
    int32_t pdft, psft;
    FunctionTable *funcd, *funcs;
};

// The guard value 99 of the source must not be copied: position 4 takes source value 0 again,
// which is 1.
TEST(TableCopy, ShortSourceRepeatsAndTheGuardPointStays)
{
    Engine e;
    PoisonedTable d(16), s(4, {1, 2, 3, 4, 99});
    StoreSlot sd(e.q, 1, zeroed(d)), ss(e.q, 2, s.t);
    MYFLT dft = 1, sft = 2;
    Block<CopyState> b{0, 2};
    b.s.dft = &dft;
    b.s.sft = &sft;
    ASSERT_EQ(0, run(e.q, "tablecopy", 'i', b.data()));
    ASSERT_EQ(0, run(e.q, "tablecopy", 'k', b.data()));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(static_cast<MYFLT>(i % 4 + 1), d.t->data[i]) << i;
    EXPECT_EQ(0, d.t->data[16]);

    PoisonedTable odd(3, {5, 6, 7, 0});  // any length: wraps by its length
    StoreSlot so(e.q, 3, odd.t);
    sft = 3;
    ASSERT_EQ(0, run(e.q, "tableicopy", 'i', b.data()));
    // 3 mod 3 = 0 gives 5. Masking with length - 1 would give 3 & 2 = 2 and read 7, so this
    // position tells the two ways of wrapping apart.
    EXPECT_EQ(5, d.t->data[3]);
    EXPECT_EQ(7, d.t->data[14]);
    EXPECT_EQ(0, d.t->data[16]);

    sft = 0;
    EXPECT_NE(0, run(e.q, "tableicopy", 'i', b.data()));
    EXPECT_EQ("INIT: Table no. < 1 dft=1.00  sft=0.00", e.errors.back());
}

// Serves both tablewa and tablera, whose four arguments mean different things: a is the start for
// the writer but the output signal for the reader, and c is the signal for the writer but the
// start for the reader.
struct BlockState {
    OpcodeInstanceHeader h;
    MYFLT *a, *b, *c, *d;
    int32_t pfn;
    FunctionTable *ftp;
};

// The block size is 10. From 28 a full block fits, so the start moves to 38. From 123 there is
// room for 128 - 123 = 5 samples, and the writer stops there instead of wrapping, so value 0 and
// the guard point keep their zeros.
TEST(TableBlocks, WriteAdvancesTheStartAndResetsItAtTheEnd)
{
    Engine e(10);
    PoisonedTable t(128);
    StoreSlot slot(e.q, 1, zeroed(t));
    MYFLT start = 28, fn = 1, off = 0, sig[10];
    for (int i = 0; i < 10; i++)
        sig[i] = static_cast<MYFLT>(i + 1);
    Block<BlockState> w{1, 3, 2};
    w.s.a = &start;
    w.s.b = &fn;
    w.s.c = sig;
    w.s.d = &off;
    ASSERT_EQ(0, run(e.q, "tablewa", 'i', w.data()));
    ASSERT_EQ(0, run(e.q, "tablewa", 'a', w.data()));  // 100 left
    EXPECT_EQ(38, start);
    EXPECT_EQ(1, t.t->data[28]);
    EXPECT_EQ(10, t.t->data[37]);
    start = 123;  // 5 left: five samples, start back to 0
    ASSERT_EQ(0, run(e.q, "tablewa", 'a', w.data()));
    EXPECT_EQ(0, start);
    EXPECT_EQ(5, t.t->data[127]);
    EXPECT_EQ(0, t.t->data[128]);
    EXPECT_EQ(0, t.t->data[0]);

    MYFLT out[10];
    // Filled with -1 to show which output samples the reader leaves alone.
    std::fill(out, out + 10, -1.0f);
    // The start alone limits the count, 128 - 120 = 8 samples, while the offset only shifts where
    // they are read. Positions 125 to 127 hold 3, 4 and 5 from the second write above.
    MYFLT rstart = 120, roff = 5;
    Block<BlockState> r{1, 3};
    r.s.a = out;
    r.s.b = &fn;
    r.s.c = &rstart;
    r.s.d = &roff;
    ASSERT_EQ(0, run(e.q, "tablera", 'i', r.data()));
    ASSERT_EQ(0, run(e.q, "tablera", 'a', r.data()));
    // table[(5 + 120 + m) & 127] for m < 8; the last two untouched
    EXPECT_EQ(3, out[0]);  // 125
    EXPECT_EQ(5, out[2]);  // 127
    EXPECT_EQ(0, out[3]);  // 0
    EXPECT_EQ(-1, out[8]);

    // 128 is the first start outside the table.
    rstart = 128;
    EXPECT_NE(0, run(e.q, "tablera", 'a', r.data()));
    EXPECT_EQ("PERF: kstart 128.00 is outside table 1.00 range 0 to 127", e.errors.back());
    PoisonedTable small(8);
    StoreSlot ss(e.q, 2, small.t);
    fn = 2;
    // Back to a valid start, so that the length of 8 against a block of 10 is what gets refused.
    rstart = 0;
    EXPECT_NE(0, run(e.q, "tablera", 'a', r.data()));
    EXPECT_EQ("PERF: Table kfn=2.00 length 8 shorter than ksmps 10", e.errors.back());
}

// ---- zak

struct Z3 {
    OpcodeInstanceHeader h;
    MYFLT *a, *b, *c;
};

struct Zak {
    Engine e;
    // Takes nchnls before ksmps, while Engine takes them the other way round.
    explicit Zak(MYFLT sizea = 10, MYFLT sizek = 10, int nchnls = 1, int ksmps = 4)
        : e(ksmps, nchnls)
    {
        MYFLT a = sizea, k = sizek;
        Block<Z3> b{0, 2};
        b.s.a = &a;
        b.s.b = &k;
        // EXPECT, because the ASSERT macros return from the function and can't be used in a
        // constructor.
        EXPECT_EQ(0, run(e.q, "zakinit", 'i', b.data()));
    }
    // Runs a row on up to three argument slots.
    int op(const char *name, char rate, MYFLT *a, MYFLT *b = nullptr, MYFLT *c = nullptr)
    {
        // A new block for each call, so rows run at 'k' or 'a' here without an init pass of their
        // own. Results come back through the argument pointers or the zak space.
        Block<Z3> blk{0, 3};
        blk.s.a = a;
        blk.s.b = b;
        blk.s.c = c;
        return run(e.q, name, rate, blk.data());
    }
};

TEST(Zak, InitSizesTheSpacesOnce)
{
    Zak z(10, 10, 1, 4);
    // The size is itself the last valid index, so a size of 10 gives the channels 0 to 10.
    EXPECT_EQ(10, z.e.q->zkLast);
    EXPECT_EQ(10, z.e.q->zaLast);
    // Kept to show that the refused second call leaves both the memory and the sizes as they were.
    MYFLT *zk = z.e.q->zkStart;
    MYFLT a = 20, k = 20;
    EXPECT_NE(0, z.op("zakinit", 'i', &a, &k));
    EXPECT_EQ("INIT: zakinit should only be called once.", z.e.errors.back());
    EXPECT_EQ(zk, z.e.q->zkStart);
    EXPECT_EQ(10, z.e.q->zkLast);

    Engine fresh;
    MYFLT bad = 0;
    Block<Z3> b{0, 2};
    b.s.a = &a;
    b.s.b = &bad;
    EXPECT_NE(0, run(fresh.q, "zakinit", 'i', b.data()));
    EXPECT_EQ("INIT: zakinit: both isizea and isizek should be > 0.", fresh.errors.back());
    EXPECT_EQ(nullptr, fresh.q->zkStart);
    Block<Z3> r{1, 1};
    EXPECT_NE(0, run(fresh.q, "zkr", 'i', r.data()));
    EXPECT_NE(0, run(fresh.q, "zar", 'i', r.data()));
    EXPECT_EQ("INIT: No za space: zakinit has not been called yet.", fresh.errors.back());
}

// Reads and writes treat a bad index differently at control and init rate: a read succeeds,
// returns 0 and leaves a warning among the messages, while a write fails with an error.
TEST(Zak, ControlValuesReadWriteMixAndCheckTheirIndex)
{
    Zak z;
    MYFLT v = 2.5f, n = 10, out = -1;
    EXPECT_EQ(0, z.op("zkw", 'k', &v, &n));
    EXPECT_EQ(0, z.op("zkr", 'k', &out, &n));
    EXPECT_EQ(2.5f, out);
    MYFLT one = 1;
    EXPECT_EQ(0, z.op("zkwm", 'k', &v, &n, &one));  // the default mix flag adds
    EXPECT_EQ(5, z.e.q->zkStart[10]);
    MYFLT zero = 0;
    EXPECT_EQ(0, z.op("ziwm", 'i', &v, &n, &zero));
    EXPECT_EQ(2.5f, z.e.q->zkStart[10]);

    n = 11;
    EXPECT_EQ(0, z.op("zkr", 'k', &out, &n));
    EXPECT_EQ(0, out);
    EXPECT_NE(std::string::npos, z.e.messages.find("zkr index > isizek. Returning 0."));
    n = -1;
    EXPECT_EQ(0, z.op("zir", 'i', &out, &n));
    EXPECT_NE(std::string::npos, z.e.messages.find("zir index < 0. Returning 0."));
    n = 11;
    EXPECT_NE(0, z.op("zkw", 'k', &v, &n));
    EXPECT_EQ("PERF: zkw index > isizek. Not writing.", z.e.errors.back());
    n = -0.5f;  // truncates to 0
    EXPECT_EQ(0, z.op("ziw", 'i', &v, &n));
    n = -1;
    EXPECT_NE(0, z.op("ziw", 'i', &v, &n));
    EXPECT_EQ("INIT: ziw index < 0. Not writing.", z.e.errors.back());
    EXPECT_TRUE(std::isfinite(z.e.q->zkStart[0]));
}

// The sign of the index picks the operation on channel 3, which holds 4: -3 multiplies, 3 * 4 =
// 12, and 3 adds, 3 + 4 = 7. Index 0 passes the signal through, and -3.9 truncates to -3. The
// range check applies to the size of a negative index, so -11 is refused.
TEST(Zak, ModulationAndClearing)
{
    Zak z;
    z.e.q->zkStart[3] = 4;
    struct Case {
        MYFLT index, expect;
    } cases[] = {{-3, 12}, {3, 7}, {0, 3}, {-3.9f, 12}};
    for (const Case &c : cases) {
        MYFLT sig = 3, out = 0, n = c.index;
        EXPECT_EQ(0, z.op("zkmod", 'k', &out, &sig, &n));
        EXPECT_EQ(c.expect, out) << c.index;
    }
    MYFLT sig = 3, out = 0, n = -11;
    EXPECT_NE(0, z.op("zkmod", 'k', &out, &sig, &n));
    EXPECT_EQ("PERF: zkmod kzkmod > isizek. Not writing.", z.e.errors.back());

    for (int i = 0; i <= 10; i++)
        z.e.q->zkStart[i] = 1;
    MYFLT first = 5, last = 2;
    EXPECT_NE(0, z.op("zkcl", 'k', &first, &last));
    EXPECT_EQ("PERF: zkcl first > last. Not clearing.", z.e.errors.back());
    // Both ends belong to the range, so first = last = 2 clears exactly one channel.
    first = 2;
    EXPECT_EQ(0, z.op("zkcl", 'k', &first, &last));
    EXPECT_EQ(0, z.e.q->zkStart[2]);
    EXPECT_EQ(1, z.e.q->zkStart[1]);
    EXPECT_EQ(1, z.e.q->zkStart[3]);
    last = 11;
    EXPECT_NE(0, z.op("zacl", 'a', &first, &last));
    EXPECT_EQ("PERF: zacl first or last > isizea. Not clearing.", z.e.errors.back());
}

// Writing and then mixing the same signal doubles channel 10 to 2, 4, 6, 8, and the read gain of 2
// gives 4, 8, 12, 16. Modulation then works sample by sample: 4 * 8 = 32 for the last one with
// index -10, and 4 + 8 = 12 with index 10.
TEST(Zak, AudioChannels)
{
    Zak z(10, 10, 1, 4);
    MYFLT sig[4] = {1, 2, 3, 4}, out[4], n = 10, one = 1, gain = 2;
    EXPECT_EQ(0, z.op("zaw", 'a', sig, &n));
    EXPECT_EQ(0, z.op("zawm", 'a', sig, &n, &one));
    EXPECT_EQ(0, z.op("zarg", 'a', out, &n, &gain));
    EXPECT_EQ((std::vector<MYFLT>{4, 8, 12, 16}), std::vector<MYFLT>(out, out + 4));
    // Each channel takes ksmps samples, so channel 10 starts at 40 and this is the sample just
    // before it.
    EXPECT_EQ(0, z.e.q->zaStart[9 * 4 + 3]);  // the neighbour is untouched
    MYFLT m = -10, mod[4];
    EXPECT_EQ(0, z.op("zamod", 'a', mod, sig, &m));
    EXPECT_EQ((std::vector<MYFLT>{2, 8, 18, 32}), std::vector<MYFLT>(mod, mod + 4));
    m = 10;
    EXPECT_EQ(0, z.op("zamod", 'a', mod, sig, &m));
    EXPECT_EQ((std::vector<MYFLT>{3, 6, 9, 12}), std::vector<MYFLT>(mod, mod + 4));

    n = 11;
    std::fill(out, out + 4, 9.0f);
    // Unlike zkr, the audio read treats a bad index as an error, though it also clears its output.
    EXPECT_NE(0, z.op("zar", 'a', out, &n));
    EXPECT_EQ((std::vector<MYFLT>{0, 0, 0, 0}), std::vector<MYFLT>(out, out + 4));
    EXPECT_EQ("PERF: zar index > isizea. Returning 0.", z.e.errors.back());
    n = -1;
    EXPECT_NE(0, z.op("zawm", 'a', sig, &n, &one));
    // zawm reports this error under the name zaw.
    EXPECT_EQ("PERF: zaw index < 0. Not writing.", z.e.errors.back());
}

TEST(Zak, InputAndOutputBuffersCoverNchnlsChannels)
{
    Zak z(10, 10, 2, 2);
    QUAREL *q = z.e.q;
    // One input channel against two output channels, so spin holds just the two samples of a
    // single channel.
    q->nchnls_i = 1;
    MYFLT spin[2] = {5, 6};
    MYFLT spout[4] = {0, 0, 0, 0};
    q->spin = spin;
    q->spout = spout;
    q->spoutactive = 0;
    for (int first = 0; first <= 8; first++) {
        MYFLT n = static_cast<MYFLT>(first);
        int r = z.op("inz", 'a', &n);
        EXPECT_EQ(first <= 7, r == 0) << first;
    }
    // The loop ends on 8, its one refused start, so that message is the latest.
    EXPECT_EQ("PERF: inz index > isizea. Not writing.", z.e.errors.back());
    MYFLT n = 0;
    // The pass that started at 1 left 5 and 6 in channel 1. Zeros there now show that inz clears
    // the channels that have no input.
    ASSERT_EQ(0, z.op("inz", 'a', &n));
    EXPECT_EQ((std::vector<MYFLT>{5, 6, 0, 0}), std::vector<MYFLT>(q->zaStart, q->zaStart + 4));
    q->zaStart[2] = 1;  // channel 1
    ASSERT_EQ(0, z.op("outz", 'a', &n));
    // The zak space keeps a channel's samples together, while spout is interleaved by frame: 5 and
    // 1 are the first samples of channels 0 and 1, then 6 and 0 the second ones.
    EXPECT_EQ((std::vector<MYFLT>{5, 1, 6, 0}), std::vector<MYFLT>(spout, spout + 4));
    EXPECT_EQ(1, q->spoutactive);
    ASSERT_EQ(0, z.op("outz", 'a', &n));  // a second output adds
    EXPECT_EQ((std::vector<MYFLT>{10, 2, 12, 0}), std::vector<MYFLT>(spout, spout + 4));
    n = -1;
    EXPECT_NE(0, z.op("outz", 'a', &n));
    EXPECT_EQ("PERF: outz index < 0. No output.", z.e.errors.back());
    // The arrays are locals declared after z and are gone before its engine is destroyed, so the
    // engine must not keep pointers to them.
    q->spin = nullptr;
    q->spout = nullptr;
}

TEST(TableWriteZakOrchestra, InstrumentsPatchThroughZakAndWriteTables)
{
    // Both notes are short on purpose for the checks below: instr 1 writes kc at index kc, and it
    // has to stop before 8, where the audio write puts 0.25.
    orchestratest::Performance p(
        "zakinit 4, 4\n"
        "instr 1\n"
        "  kc init 0\n"
        "  kc = kc + 1\n"
        "  zkw kc, 2\n"
        "  tablew kc, kc, 1\n"
        "  asig init 0.25\n"
        "  andx init 8\n"
        "  tablew asig, andx, 1\n"
        "endin\n"
        "instr 2\n"
        "  k1 zkr 2\n"
        "  tablew k1, 12, 1, 0, 0, 1\n"
        "  ilen tableng 1\n"
        "  tableiw ilen, 15, 1\n"
        "endin\n",
        "f 1 0 16 -2 0\ni 1 0 0.03\ni 2 0 0.03\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("error")) << p.messages;
    MYFLT *t = nullptr;
    ASSERT_EQ(16, quarelGetTable(p.q, &t, 1));
    // kc counts the periods; instr 2 reads it through zk 2 in the same period.
    const MYFLT last = p.q->zkStart[2];
    // At least two periods, so that the loop below covers more than one increment of kc.
    ASSERT_GE(last, 2);
    for (int i = 1; i <= static_cast<int>(last); i++)
        EXPECT_EQ(static_cast<MYFLT>(i), t[i]) << i;
    EXPECT_EQ(0.25f, t[8]);
    EXPECT_EQ(last, t[12]);
    EXPECT_EQ(16, t[15]);
}

}  // namespace
