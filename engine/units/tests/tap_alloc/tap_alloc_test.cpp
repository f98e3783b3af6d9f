// Its own executable: it replaces the global operator new and delete to
// count what the tap-delay unit allocates or frees while it processes blocks,
// across table, spread and add-centre rebuilds (engine hand-overs on the
// convolution path), early-gain resets and blocks longer than its inner pass.

#include "Channels.h"
#include "EffTapDelay.h"

#include "alloc_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {
// Stereo in, three outputs, every sample 0.1.
struct SIo
{
    explicit SIo(int length)
        : in(2, std::vector<float>(static_cast<size_t>(length), 0.1f)),
          out(3, std::vector<float>(static_cast<size_t>(length)))
    {
    }
    std::vector<std::vector<float>> in, out;
    float* ip[2] = {in[0].data(), in[1].data()};
    float* op[3] = {out[0].data(), out[1].data(), out[2].data()};
};

// Dry and early at unity, the first table of the stereo input, spread.
void Configure(CEffTapDelay& unit)
{
    unit.SetGlobalDry(1.0f);
    unit.SetGlobalEarly(1.0f);
    unit.SetDry(1.0f);
    unit.SetEarly(1.0f);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 2, false));
    unit.SetSpread(1.0f, true);
}
} // namespace

TEST(TapAlloc, ProcessPathsNeitherAllocateNorFree)
{
    SIo io(10000);
    for (int hostBlock : {256, 1024})
    {
        SCOPED_TRACE(hostBlock);
        CEffTapDelay unit(nullptr, 48000, hostBlock, kGroupHLHR);
        ASSERT_NO_FATAL_FAILURE(Configure(unit));
        long news = 0, deletes = 0;
        for (int round = 0; round < 6; ++round)
        {
            // Control side (not counted): every kind of rebuild.
            unit.SetSpread(1.0f + 0.3f * static_cast<float>(round), true);
            unit.SetAddCenter(round % 2 == 1, round % 3 != 2);
            unit.ReadAmbienceFile(1 + round % 2, round == 3 ? 1 : 2, true);
            unit.SetEarly(round == 4 ? 0.0f : 1.0f);
            AllocationScope scope;
            for (int n : {hostBlock, 64, 4096, 9999, 1})
                unit.TriggerProcessBlock(io.ip, io.op, 2, 3, n);
            unit.WaitForDone();
            news += scope.News();
            deletes += scope.Deletes();
        }
        EXPECT_EQ(0, news);
        EXPECT_EQ(0, deletes);
    }
}

TEST(TapAlloc, FollowingTheBlocksThatArriveNeitherAllocatesNorFrees)
{
    const CKeepTapEngineAtStart keepEngine;
    // Announced 4096: blocks of 1024 hand over to an engine of 1024 (the
    // replaced one rings out), then blocks of 64 move the unit to the
    // per-sample path.
    SIo io(4096);
    CEffTapDelay unit(nullptr, 48000, 4096, kGroupHLHR);
    ASSERT_NO_FATAL_FAILURE(Configure(unit));
    long news = 0, deletes = 0;
    auto play = [&](int block, int count) {
        for (int b = 0; b < count; ++b)
        {
            {
                AllocationScope scope;
                unit.TriggerProcessBlock(io.ip, io.op, 2, 3, block);
                news += scope.News();
                deletes += scope.Deletes();
            }
            unit.AdaptEngineBlock(); // control side, not counted
        }
    };
    play(1024, 120);
    EXPECT_EQ(unit.EnginePartition(), 1024);
    play(64, 200);
    EXPECT_TRUE(unit.HasMovedToPerSample());
    EXPECT_EQ(news, 0);
    EXPECT_EQ(deletes, 0);
}

TEST(TapAlloc, TheCounterSeesAllocationsAndFrees)
{
    AllocationScope scope;
    {
        auto p = std::make_unique<int>(1);
    }
    EXPECT_EQ(1, scope.News());
    EXPECT_EQ(1, scope.Deletes());
}
