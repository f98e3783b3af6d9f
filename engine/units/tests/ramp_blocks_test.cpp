// Gain ramps driven the way the processor drives them: one Swap at the start
// of every block, then one Advance per sample. A ramp must run across blocks
// and arrive after its duration whatever the block size.
#include "Fades.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ramp_blocks_test {

// Runs `total` samples in blocks of `block`, with a Swap at each block start;
// `next` is given before the first block. Returns the gain of every sample.
std::vector<float> RunInBlocks(CFadeBase& f, float next, int block, int total)
{
    std::vector<float> gains;
    f.SetNext(next);
    for (int done = 0; done < total; done += block)
    {
        f.Swap();
        for (int i = 0; i < block && done + i < total; ++i)
        {
            gains.push_back(f.GetValue());
            f.Advance(1);
        }
    }
    return gains;
}

int FirstIndexHolding(const std::vector<float>& g, float target)
{
    int first = -1;
    for (int i = static_cast<int>(g.size()) - 1; i >= 0 && g[static_cast<size_t>(i)] == target; --i)
        first = i;
    return first;
}

TEST(ProcRampBlocks, ARampArrivesAcrossShortAndLongBlocksAsInOneBlock)
{
    struct Case
    {
        bool log;
        float from, to;
    };
    const Case cases[] = {
        {true, 1.0f, 0.5f}, {true, 0.0f, 1.0f}, {true, 1.0f, 0.0f}, {true, 0.25f, 2.0f}, {false, 0.0f, 1.0f},
    };
    constexpr int kTotal = 4096;
    for (const Case& c : cases)
    {
        auto make = [&]() -> std::unique_ptr<CFadeBase> {
            if (c.log)
                return std::make_unique<CFadeLog>(48000, c.from, 15.0f);
            return std::make_unique<CFadeLin>(48000, c.from, 15.0f);
        };
        auto whole = make();
        const std::vector<float> reference = RunInBlocks(*whole, c.to, kTotal, kTotal);
        const int arrival = FirstIndexHolding(reference, c.to);
        // 15 ms at 48 kHz: 720 steps, the last one taken before sample 719
        // (to zero the floor may be crossed one step late).
        ASSERT_GE(arrival, 718) << c.from << "->" << c.to;
        ASSERT_LE(arrival, 721) << c.from << "->" << c.to;
        for (int block : {64, 512, 100, 1})
        {
            auto f = make();
            const std::vector<float> g = RunInBlocks(*f, c.to, block, kTotal);
            EXPECT_EQ(g, reference) << "block " << block << " " << c.from << "->" << c.to;
            EXPECT_FALSE(f->IsRunning());
            EXPECT_EQ(c.to, f->GetValue());
        }
    }
}

TEST(ProcRampBlocks, ANewTargetInMidRampStartsFromWhereTheRampStands)
{
    CFadeLog f(48000, 1.0f, 15.0f);
    f.SetNext(0.5f);
    f.Swap();
    f.Advance(300); // 300 of 720 steps of the first ramp, over a few blocks
    const float reached = f.GetValue();
    ASSERT_LT(reached, 1.0f);
    ASSERT_GT(reached, 0.5f);
    f.SetNext(1.0f);
    f.Swap(); // takes the new target over, one step from `reached`
    EXPECT_GT(f.GetValue(), reached);
    EXPECT_TRUE(f.IsRunning());
    // The new ramp needs its whole duration from where it started.
    std::vector<float> g;
    for (int block = 0; block < 12; ++block)
    {
        if (block > 0)
            f.Swap();
        for (int i = 0; i < 64; ++i)
        {
            g.push_back(f.GetValue());
            f.Advance(1);
        }
    }
    const int arrival = FirstIndexHolding(g, 1.0f);
    EXPECT_GE(arrival, 718);
    EXPECT_LE(arrival, 720);
}

TEST(ProcRampBlocks, TheProcessorsGroupRampsRiseFromSilenceInShortBlocks)
{
    // The group ramps start at 0 and the control model sets their targets;
    // the processor swaps all eleven at every block.
    CProcessorRamps ramps;
    for (auto& g : ramps.groupFades)
        g.SetNext(1.0f);
    ramps.kivoGainFade.SetNext(0.5f);
    for (int block = 0; block < 12; ++block) // 768 samples
    {
        ramps.SwapAll();
        for (int i = 0; i < 64; ++i)
        {
            for (auto& g : ramps.groupFades)
                g.Advance(1);
            ramps.kivoGainFade.Advance(1);
        }
    }
    for (auto& g : ramps.groupFades)
    {
        EXPECT_EQ(1.0f, g.GetValue());
        EXPECT_FALSE(g.IsRunning());
    }
    EXPECT_EQ(0.5f, ramps.kivoGainFade.GetValue());
}

} // namespace ramp_blocks_test
