// The host's side of the channel bus on a fresh engine.
#include "io/channel_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// GoogleTest builds a new fixture for each test, so no channel is carried over from one to the
// next. The host data is null because nothing here captures messages.
struct Bus : ::testing::Test {
    QUAREL *q = quarelCreate(nullptr);
    ~Bus() override { quarelDestroy(q); }
};

TEST_F(Bus, NumberedControlChannelsGrowAndKeepValues)
{
    // Even a read grows the array: asking for index 5 makes 6 entries, which is what allows the
    // direct write to entry 3 below.
    EXPECT_EQ(quarelChanOKGetValue(q, 5), 0.0f);
    EXPECT_EQ(q->controlOutCount, 6);
    q->controlOut[3] = 2.5f;
    MYFLT v = 0;
    EXPECT_EQ(quarelChanOKGet(q, &v, 3), 0);
    EXPECT_EQ(v, 2.5f);

    // Mind the argument order: this call takes the value and then the index, while
    // quarelChanIKSetValue takes the index first.
    EXPECT_EQ(quarelChanIKSet(q, 1.5f, 2), 0);
    EXPECT_EQ(quarelChanIKSetValue(q, 4, 7.0f), 0);
    ASSERT_EQ(q->controlInCount, 5);
    EXPECT_EQ(q->controlIn[2], 1.5f);
    EXPECT_EQ(q->controlIn[4], 7.0f);
    EXPECT_EQ(q->controlIn[3], 0.0f);  // grown entries start at zero

    EXPECT_EQ(quarelChanIKSet(q, 1, -1), QUAREL_ERROR);
    // This getter has no separate status, so an error comes back as its code in place of the
    // value. A channel that really holds -1 looks the same.
    EXPECT_EQ(quarelChanOKGetValue(q, -1), -1.0f);
    EXPECT_EQ(q->controlInCount, 5);
}

TEST_F(Bus, NumberedAudioChannelsHoldOnePeriodPerIndex)
{
    // Channel n occupies samples n * ks up to (n + 1) * ks, and the counts are in samples. Setting
    // channel 2 therefore makes 3 * ks of them, with channels 0 and 1 silent.
    const int ks = quarelGetKsmps(q);
    std::vector<MYFLT> in(ks), out(ks);
    for (int i = 0; i < ks; i++)
        in[i] = static_cast<MYFLT>(i + 1);
    ASSERT_EQ(quarelChanIASet(q, in.data(), 2), 0);
    ASSERT_EQ(q->audioInCount, 3 * ks);
    for (int i = 0; i < 2 * ks; i++)
        EXPECT_EQ(q->audioIn[i], 0.0f) << i;
    EXPECT_EQ(q->audioIn[2 * ks + 3], 4.0f);

    EXPECT_EQ(quarelChanIASetSample(q, 1, 3, 0.5f), 0);
    EXPECT_EQ(q->audioIn[ks + 3], 0.5f);

    // The read makes room for channel 1, so audioOut can be written directly on the next line.
    EXPECT_EQ(quarelChanOAGetSample(q, 1, 0), 0.0f);
    q->audioOut[ks + 2] = 9.0f;
    EXPECT_EQ(quarelChanOAGet(q, out.data(), 1), 0);
    EXPECT_EQ(out[2], 9.0f);

    EXPECT_EQ(quarelChanIASet(q, in.data(), -3), QUAREL_ERROR);
    EXPECT_EQ(quarelChanOAGetSample(q, -1, 0), -1.0f);
    // Valid frames run from 0 to ks - 1. Accepting ks would land in the first sample of the next
    // channel.
    EXPECT_EQ(quarelChanIASetSample(q, 0, ks, 1.0f), QUAREL_ERROR);  // frame past the period
}

TEST_F(Bus, GrowthFailureKeepsTheArrayAndReturnsMemoryCode)
{
    ASSERT_EQ(quarelChanIKSet(q, 3.0f, 1), 0);
    // This index asks for 0x7fffffff floats, close to 8 GiB, and the test relies on that
    // allocation being refused.
    EXPECT_EQ(quarelChanIKSet(q, 1.0f, 0x7ffffffe), QUAREL_MEMORY);
    EXPECT_EQ(quarelChanOKGetValue(q, 0x7ffffffe), -4.0f);
    ASSERT_EQ(q->controlInCount, 2);
    EXPECT_EQ(q->controlIn[1], 3.0f);
    // The failure must be reported by the return code alone, without leaving the engine marked as
    // having jumped out of a performance.
    EXPECT_EQ(q->engineState & QL_STATE_JUMPED, 0u);
}

TEST_F(Bus, ChannelNames)
{
    // A name starts with a letter; after that, letters, digits, underscore, dot and hyphen are
    // accepted. Empty names, spaces and slashes are refused.
    struct Case {
        const char *name;
        int result;
    } cases[] = {{"amp", 0}, {"a_1.x-2", 0}, {"Zeta9", 0}, {"1amp", -1},
                 {"", -1},   {"a b", -1},    {"a/b", -1},  {"_x", -1}};
    for (const Case &c : cases) {
        // A non-null start value shows that a refused name also resets the caller's pointer to
        // null.
        MYFLT *p = reinterpret_cast<MYFLT *>(1);
        EXPECT_EQ(quarelGetChannelPtr(q, &p, c.name, 17), c.result) << c.name;
        EXPECT_EQ(p != nullptr, c.result == 0) << c.name;
    }
    MYFLT *p = nullptr;
    EXPECT_EQ(quarelGetChannelPtr(q, &p, nullptr, 17), -1);
}

TEST_F(Bus, ChannelTypes)
{
    // The low bits give the kind (1 control, 2 audio, 3 string), 0x10 marks input and 0x20 output.
    // A type needs a kind and at least one direction, so 0x10 and 0x01 fail, as do 0x51 and 0x93
    // with their extra high bits.
    const struct {
        int type;
        int result;
    } cases[] = {{0x11, 0}, {0x32, 0}, {0x23, 0}, {0x10, -1}, {0x01, -1}, {0x51, -1}, {0x13 | 0x80, -1}};
    int n = 0;
    for (const auto &c : cases) {
        // Each case gets a new name, since an existing channel would be compared by kind and could
        // change the result.
        std::string name = "t" + std::to_string(n++);
        MYFLT *p = nullptr;
        EXPECT_EQ(quarelGetChannelPtr(q, &p, name.c_str(), c.type), c.result) << c.type;
    }
}

TEST_F(Bus, ExistingChannelsAreSharedByKind)
{
    MYFLT *a = nullptr, *b = nullptr;
    ASSERT_EQ(quarelGetChannelPtr(q, &a, "amp", 17), 0);
    *a = 0.25f;
    // A clash of kinds returns the type of the existing channel, a positive number. Callers must
    // therefore compare with 0 and not merely test for a negative result.
    EXPECT_EQ(quarelGetChannelPtr(q, &b, "amp", 18), 17);  // audio asked, control found
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(quarelGetChannelPtr(q, &b, "amp", 33), 0);
    EXPECT_EQ(b, a);
    ChannelListItem *list = nullptr;
    ASSERT_EQ(quarelListChannels(q, &list), 1);
    // The channel was created with 17 and asked for again with 33; joining the direction bits
    // gives 49, and the storage stays the same.
    EXPECT_EQ(list[0].type, 49);  // the output bit was added
    quarelDeleteChannelList(q, list);

    // String channels hold a whole string variable, zeroed.
    MYFLT *s = nullptr;
    ASSERT_EQ(quarelGetChannelPtr(q, &s, "title", 35), 0);
    EXPECT_EQ(reinterpret_cast<char *>(s)[0], '\0');
    EXPECT_GE(quarel::find_channel(q, "title")->dataSize, static_cast<size_t>(q->strVarMaxLen));
}

TEST_F(Bus, ListIsSortedByName)
{
    // With no channels the count is 0 and the pointer must still be cleared, so a caller never
    // frees a stale address.
    ChannelListItem *list = reinterpret_cast<ChannelListItem *>(1);
    EXPECT_EQ(quarelListChannels(q, &list), 0);
    EXPECT_EQ(list, nullptr);
    // Creation order differs from name order on purpose, so a list in creation order would fail.
    for (const char *n : {"b", "a", "c"}) {
        MYFLT *p = nullptr;
        ASSERT_EQ(quarelGetChannelPtr(q, &p, n, 17), 0);
    }
    ASSERT_EQ(quarelListChannels(q, &list), 3);
    EXPECT_STREQ(list[0].name, "a");
    EXPECT_STREQ(list[1].name, "b");
    EXPECT_STREQ(list[2].name, "c");
    // The caller owns the list and gives it back with this call, which also accepts null.
    quarelDeleteChannelList(q, list);
    quarelDeleteChannelList(q, nullptr);
}

TEST_F(Bus, ControlParameters)
{
    MYFLT *p = nullptr;
    ASSERT_EQ(quarelGetChannelPtr(q, &p, "gain", 17), 0);
    ASSERT_EQ(quarelGetChannelPtr(q, &p, "wave", 18), 0);
    MYFLT d = -9, lo = -9, hi = -9;
    EXPECT_EQ(quarelGetControlChannelParams(q, "gain", &d, &lo, &hi), 0);
    EXPECT_EQ(d, -9.0f);  // untouched without params

    // Type 1 rounds all three values to whole numbers: 2.6 becomes 3, 0.4 becomes 0 and 9.5
    // becomes 10.
    ASSERT_EQ(quarelSetControlChannelParams(q, "gain", 1, 2.6f, 0.4f, 9.5f), 0);
    EXPECT_EQ(quarelGetControlChannelParams(q, "gain", &d, &lo, &hi), 1);
    EXPECT_EQ(d, 3.0f);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 10.0f);

    // Refused are a default outside the range, an empty range, a type 3 range from -1 to 1 and the
    // types 4 and -1. The last case fails through rounding: 0.4 and 0.49 both become 0, leaving no
    // range.
    const struct {
        int type;
        MYFLT dflt, minimum, maximum;
        int result;
    } cases[] = {
        {2, 0.5f, 0, 1, 0},   {3, 1, 0.1f, 10, 0},  {3, 0, -1, 1, -1}, {2, 2, 0, 1, -1},
        {2, 0, 1, 1, -1},     {4, 0, 0, 1, -1},     {-1, 0, 0, 1, -1}, {1, 0.45f, 0.4f, 0.49f, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quarelSetControlChannelParams(q, "gain", c.type, c.dflt, c.minimum, c.maximum),
                  c.result)
            << c.type << " " << c.dflt << " " << c.minimum << " " << c.maximum;
    // The result is the parameter type, here 3 from the second case; the six refused calls after
    // it changed nothing.
    EXPECT_EQ(quarelGetControlChannelParams(q, "gain", &d, &lo, &hi), 3);  // last good one kept

    // Type 0 removes the parameters, so the next query answers 0 again.
    EXPECT_EQ(quarelSetControlChannelParams(q, "gain", 0, 0, 0, 0), 0);
    EXPECT_EQ(quarelGetControlChannelParams(q, "gain", &d, &lo, &hi), 0);
    // Parameters belong to existing control channels: an audio channel, an unknown name and a null
    // name all give -1.
    EXPECT_EQ(quarelSetControlChannelParams(q, "wave", 2, 0, 0, 1), -1);
    EXPECT_EQ(quarelSetControlChannelParams(q, "nope", 2, 0, 0, 1), -1);
    EXPECT_EQ(quarelGetControlChannelParams(q, "wave", &d, &lo, &hi), -1);
    EXPECT_EQ(quarelGetControlChannelParams(q, nullptr, &d, &lo, &hi), -1);
}

TEST_F(Bus, LocksAreOnePerChannel)
{
    MYFLT *p = nullptr;
    ASSERT_EQ(quarelGetChannelPtr(q, &p, "x", 17), 0);
    ASSERT_EQ(quarelGetChannelPtr(q, &p, "y", 17), 0);
    void *lx = quarelGetChannelLock(q, "x", 0);
    ASSERT_NE(lx, nullptr);
    // Separate locks let the host hold one channel without blocking another.
    EXPECT_NE(lx, quarelGetChannelLock(q, "y", 0));
    EXPECT_EQ(quarelGetChannelLock(q, "z", 0), nullptr);
    EXPECT_EQ(quarelGetChannelLock(q, nullptr, 0), nullptr);
    auto *l = static_cast<QuarelSpinLock *>(lx);
    quarelSpinLock(l);
    quarelSpinUnLock(l);
}

TEST_F(Bus, ResetFreesEveryChannel)
{
    MYFLT *p = nullptr;
    ASSERT_EQ(quarelGetChannelPtr(q, &p, "x", 17), 0);
    ASSERT_EQ(quarelChanIKSet(q, 1, 3), 0);
    // A reset ends the life of the channel storage, so p must be fetched again afterwards. Asking
    // for "x" as audio next succeeds because its earlier control kind is forgotten.
    quarelReset(q);
    EXPECT_EQ(q->channelTable, nullptr);
    EXPECT_EQ(q->controlInCount, 0);
    ChannelListItem *list = nullptr;
    EXPECT_EQ(quarelListChannels(q, &list), 0);
    // and the bus works again afterwards
    ASSERT_EQ(quarelGetChannelPtr(q, &p, "x", 18), 0);
    quarelReset(q);
    EXPECT_EQ(q->channelTable, nullptr);
}

TEST_F(Bus, FsigChannels)
{
    // A frame holds fftSize + 2 floats: 10 for size 8, 6 for size 4 and 66 for size 64.
    MYFLT host[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    FsigChannelFrame f{8, 1, 5, 2, 8, 1, 0, 7, host};
    ASSERT_EQ(quarelPvsinSet(q, &f, 1), 0);
    ASSERT_EQ(q->fsigInCount, 2);
    // The reference stays usable because later calls write to the same index and so need no growth
    // of the array.
    const FsigChannelFrame &e = q->fsigIn[1];
    EXPECT_EQ(e.fftSize, 8);
    EXPECT_EQ(e.sliding, 0);  // not taken from the template
    EXPECT_EQ(e.binCount, 0);
    EXPECT_EQ(e.frameCount, 7u);
    EXPECT_EQ(e.frame[9], 10.0f);
    // Entry 0 came into being through growth to index 1 and takes its size from the same template.
    EXPECT_EQ(q->fsigIn[0].fftSize, 8);

    // A later, smaller frame: all eight fields taken, only its floats copied.
    MYFLT small[6] = {-1, -2, -3, -4, -5, -6};
    FsigChannelFrame g{4, 0, 3, 1, 4, 2, 1, 9, small};
    ASSERT_EQ(quarelPvsinSet(q, &g, 1), 0);
    EXPECT_EQ(e.fftSize, 4);
    EXPECT_EQ(e.frameCount, 9u);
    EXPECT_EQ(e.frame[5], -6.0f);
    // Floats beyond the smaller frame keep their values from the first one, where this was the
    // seventh.
    EXPECT_EQ(e.frame[6], 7.0f);
    // A larger one again: the entry's block was made for 8 and is never overrun.
    MYFLT big[66] = {};
    FsigChannelFrame b{64, 0, 33, 16, 64, 1, 0, 10, big};
    ASSERT_EQ(quarelPvsinSet(q, &b, 1), 0);
    EXPECT_LE(e.fftSize, 8);

    // Never written: the host frame stays as it was.
    FsigChannelFrame h{8, 1, 5, 2, 8, 1, 0, 3, host};
    // The first get creates entries up to index 4, which is what makes the direct writes to
    // fsigOut[4] below possible.
    ASSERT_EQ(quarelPvsoutGet(q, &h, 4), 0);
    EXPECT_EQ(h.frameCount, 3u);
    EXPECT_EQ(host[0], 1.0f);
    q->fsigOut[4].frameCount = 11;
    q->fsigOut[4].frame[2] = 0.75f;
    ASSERT_EQ(quarelPvsoutGet(q, &h, 4), 0);
    EXPECT_EQ(h.frameCount, 11u);
    // Data is copied into the host's own block; its pointer must not be replaced by the engine's.
    EXPECT_EQ(h.frame, host);
    EXPECT_EQ(host[2], 0.75f);

    EXPECT_EQ(quarelPvsinSet(q, &f, -1), -1);
    EXPECT_EQ(quarelPvsoutGet(q, nullptr, 0), -1);
}

}  // namespace

namespace {

// Exhaustion inside a growth neither unwinds the caller nor disturbs the
// pass state of a running performance.
TEST_F(Bus, GuardedAllocationSwallowsTheFatalJump)
{
    // Arbitrary nonzero values, so that a guard which reset these fields instead of restoring them
    // would be noticed.
    q->reinitFlag = 7;
    q->initErrorCount = 2;
    void *p = quarel::guarded_alloc(q, [&]() -> void * {
        // The jump leaves the lambda here, so the return below merely satisfies its signature.
        quarelLongJmp(q, QUAREL_MEMORY);
        return nullptr;
    });
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(q->reinitFlag, 7);
    EXPECT_EQ(q->initErrorCount, 2);
    EXPECT_EQ(q->engineState & QL_STATE_JUMPED, 0u);
    // The guard's temporary jump target must be gone, or a later error would jump into a frame
    // that no longer exists.
    EXPECT_EQ(q->errorJump, nullptr);
}

}  // namespace
