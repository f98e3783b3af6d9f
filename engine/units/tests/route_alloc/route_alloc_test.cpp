// Its own executable: it replaces the global operator new to count the
// allocations made while the audio-thread paths of the routing, the drums and
// delays, the IIR filter, the ramps and the centre stages run.

#include "CenterStages.h"
#include "Channels.h"
#include "DelayFixedUnits.h"
#include "Fades.h"
#include "OutputRouting.h"

#include "alloc_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>


// Everything is built before the counting scope opens. Then eight blocks of 512 samples run the
// audio-thread calls inside it, so a single allocation in any of them fails the count at the end.
TEST(RouteAlloc, AudioThreadPathsDoNotAllocate)
{
    // Everything built up front, as the processor does outside the block.
    auto routing = std::make_unique<COutputRouting>();
    // The channel counts match the buffers handed to BeginBlock: 12 host channels and 20 input
    // copies.
    routing->SetChannelCounts(8, 12);
    for (int l = 0; l < kNumRoutedChannels; ++l)
        routing->SetOutChannel(l, l);
    routing->SetInChannel(3, kLabelLFE);
    std::vector<std::vector<float>> host(12, std::vector<float>(kMaxBlockSize, 0.1f));
    std::vector<std::vector<float>> copies(20, std::vector<float>(kMaxBlockSize, 0.2f));
    std::vector<std::vector<float>> effect(75, std::vector<float>(kMaxBlockSize, 0.3f));
    std::vector<float*> hp, cp, ep;
    for (auto& c : host)
        hp.push_back(c.data());
    for (auto& c : copies)
        cp.push_back(c.data());
    for (auto& c : effect)
        ep.push_back(c.data());

    CFixedUnits fixed;
    fixed.Prepare(48000);
    CProcessorRamps ramps;
    for (auto& g : ramps.groupFades)
        g.SetNext(0.7f);
    ramps.kivoGainFade.SetNext(0.5f);
    ramps.volumeFade.SetNext(0.9f);
    CCenterStages stages;

    const int n = 512;
    // The scope opens only now, so the allocations made while building everything above are not
    // counted.
    AllocationScope scope;
    for (int block = 0; block < 8; ++block)
    {
        ramps.SwapAll();
        routing->BeginBlock(hp.data(), 12, cp.data(), 20);
        COutputRouting::ClearGroupBuffers(ep.data(), n);
        // The first five copies are filtered in place: both shelves get the same array as input
        // and output.
        float* eq[5] = {cp[0], cp[1], cp[2], cp[3], cp[4]};
        fixed.bassShelf->ProcessBlock(eq, eq, 5, 5, n);
        fixed.trebleShelf->ProcessBlock(eq, eq, 5, 5, n);
        stages._ProcessMixedCenters(n, ep.data(), routing->InputCopy(kLabelLs), routing->InputCopy(kLabelRs), 1,
                                    fixed.compDelay1.get());
        routing->_ShuffleUntouchedChannels(n, 1, 5, fixed.compDelay4.get());
        // Both calls run, with and without a delay unit, so each path is counted.
        routing->_ShuffleUntouchedChannels(n, 1, 5, nullptr);
        routing->_MuteUnusedChannels(n, 1, 4);
        fixed._DelayCenters(n, ep.data());
        stages._ProcessGateAndKivoGain(n, cp[0], cp[1], nullptr, nullptr, nullptr, ep.data(), ramps, true, 1, 4);
        routing->_WriteOutputs(n, ep.data(), 1, 4);
        routing->_ResetOutputs(n, 1, 4);
        // All 17 outputs of the dry delay point at one dummy buffer; only the delay's allocations
        // matter here, not what it writes.
        float* dry[17];
        float* sink[17];
        for (int c = 0; c < 17; ++c)
        {
            dry[c] = cp[static_cast<size_t>(c)];
            sink[c] = s_fDummyOut;
        }
        fixed.dryDelay->ProcessBlock(dry, sink, 17, 17, n);
        // The volume ramp steps once per sample, the same way the processor drives it.
        for (int i = 0; i < n; ++i)
            ramps.volumeFade.Advance(1);
        fixed.Reset();
        routing->EndBlock();
    }
    EXPECT_EQ(0, scope.Count());
}

// One allocation by make_unique must be counted as 1, which shows the zero in the test above comes
// from a working counter.
TEST(RouteAlloc, TheCounterSeesAllocations)
{
    AllocationScope scope;
    auto p = std::make_unique<int>(1);
    EXPECT_EQ(1, scope.Count());
}
