// Its own executable: it replaces the global operator new to count the
// allocations made while the late reverberation and the advanced centre
// process blocks, across room changes' aftermath, frame boundaries and blocks
// longer than the units' inner buffers.

#include "EffAdvCenter.h"
#include "EffLate.h"

#include "alloc_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>


namespace {

struct SChannels
{
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
    SChannels(int count, int length, unsigned seed) : data(static_cast<size_t>(count))
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (auto& c : data)
        {
            c.resize(static_cast<size_t>(length));
            for (auto& x : c)
                x = d(rng);
            ptrs.push_back(c.data());
        }
    }
};

} // namespace

TEST(LateAlloc, ProcessPathsDoNotAllocate)
{
    constexpr int kLength = 10000;
    SChannels in(5, kLength, 1);
    SChannels out(15, kLength, 2);

    CEffLate late(nullptr, 48000);
    late.SetRoom(2);
    late.SetRT60(1.0f);
    late.SetLowFac(6.0f);
    late.SetHiFac(0.18f);
    late.SetPreDelay(2.0f);
    late.SetXFeedDelay(1.0f);
    for (int g = 0; g < 9; ++g)
    {
        late.SetPostDelay(g, 10.0f + g);
        late.SetGain(g, 0.5f);
    }
    late.SetMasterGain(1.0f);
    const int list[12] = {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13};
    late.SetOutConfig(list, 12);

    CEffAdvCenter centre(nullptr, 48000);
    centre.SetCGain(0.47f);
    centre.SetMono(0.37f);
    centre.SetC2LR(0.5f);

    AllocationScope scope;
    for (int n : {64, 256, 1000, 4096, 9999, 1})
        for (int numIn : {1, 2, 3, 4, 5})
        {
            late.TriggerProcessBlock(in.ptrs.data(), out.ptrs.data(), numIn, 12, n);
            late.WaitForDone(out.ptrs.data(), n);
            late.TriggerProcessBlock(in.ptrs.data(), out.ptrs.data(), numIn, 7, n); // count mismatch: cleared
        }
    for (int n : {64, 256, 1000, 4096, 9999, 1, 255})
        for (int round = 0; round < 3; ++round)
            centre.ProcessBlock(in.ptrs.data(), out.ptrs.data(), 2, 7, n);
    EXPECT_EQ(0, scope.Count());
}

// The centre's frames (transforms, per-bin solution) while the control side
// redesigns its bass filter and windows on another thread: the audio thread
// installs them through try-locked slots and allocates nothing doing so.
TEST(LateAlloc, CentreTakesNewFiltersWithoutAllocating)
{
    constexpr int kLength = 4096;
    SChannels in(2, kLength, 3);
    SChannels out(7, kLength, 4);
    CEffAdvCenter centre(nullptr, 48000);
    std::atomic<bool> stop{false};
    std::atomic<int> designs{0};
    std::thread control([&] {
        const float corners[] = {70.0f, 120.0f, 0.0f, 40.0f, 20000.0f};
        for (int i = 0; !stop.load(); ++i)
        {
            centre.SetLowLimit(corners[i % 5]);
            centre.SetOverlap(i % 2 == 0 ? 13 : 14);
            designs.fetch_add(1);
        }
    });
    long news = 0;
    {
        AllocationScope scope;
        for (int round = 0; round < 400 || designs.load() < 20; ++round)
            for (int n : {64, 256, 1000, 37})
                centre.ProcessBlock(in.ptrs.data(), out.ptrs.data(), 2, 7, n);
        news = scope.Count();
    }
    stop.store(true);
    control.join();
    EXPECT_EQ(0, news);
    EXPECT_GE(designs.load(), 20);
}

TEST(LateAlloc, TheCounterSeesAllocations)
{
    AllocationScope scope;
    auto p = std::make_unique<int>(1);
    EXPECT_EQ(1, scope.Count());
}
