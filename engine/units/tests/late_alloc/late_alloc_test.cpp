// Its own executable: it replaces the global operator new to count the
// allocations made while the late reverberation and the advanced centre
// process blocks, across room changes' aftermath, frame boundaries and blocks
// longer than the units' inner buffers.

#include "EffAdvCenter.h"
#include "EffLate.h"

#include "alloc_counter.h"
#include "lock_counter.h"
#include "paced_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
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

// Every setter, again and again on a control thread, while another thread
// plays blocks: the block thread makes no lock call at all (not even a try)
// and allocates nothing, its samples stay finite, and no block comes out
// silent while settings move. The second phase adds what restarts the tail
// on purpose (room, Reset, output list, a rate change that replaces the
// drum), so silence is allowed there.
TEST(LateAlloc, SettersNeverCostTheBlockThreadALockOrASilentBlock)
{
    constexpr int kBlock = 256;
    constexpr int kOutputs = 12;
    SChannels in(5, kBlock, 5);
    SChannels out(kOutputs, kBlock, 6);
    const int listA[kOutputs] = {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13};
    const int listB[kOutputs] = {1, 0, 2, 4, 3, 8, 7, 10, 9, 13, 12, 11};

    using Action = std::function<void(CEffLate&, int)>;
    const std::vector<Action> settings = {
        [](CEffLate& u, int i) { u.SetRT60(i % 2 ? 0.4f : 2.5f); },
        [](CEffLate& u, int i) { u.SetLowFac(i % 2 ? 1.0f : 6.0f); },
        [](CEffLate& u, int i) { u.SetHiFac(i % 2 ? 0.1f : 1.0f); },
        [](CEffLate& u, int i) { u.SetGain(i % 9, i % 2 ? 0.3f : 1.2f); },
        [](CEffLate& u, int i) { u.SetMasterGain(i % 2 ? 0.5f : 1.0f); },
        [](CEffLate& u, int i) { u.SetMS(i % 2 ? -0.9f : 0.4f); },
        [](CEffLate& u, int i) { u.SetCS(i % 3 == 0 ? -0.7f : (i % 3 == 1 ? 0.0f : 0.8f)); },
        [](CEffLate& u, int i) { u.SetFB(i % 2 ? -0.8f : 0.6f); },
        [](CEffLate& u, int i) { u.SetPreDelay(i % 2 ? 0.0f : 20.0f); },
        [](CEffLate& u, int i) { u.SetXFeedDelay(i % 2 ? 1.0f : 25.0f); },
        [](CEffLate& u, int i) { u.SetPostDelay(i % 9, i % 2 ? 0.0f : 30.0f); },
        [](CEffLate& u, int i) { u.SetLowpass(i % 2 ? 3000.0f : 12000.0f); },
    };
    std::vector<Action> restarts = settings;
    restarts.push_back([](CEffLate& u, int i) { u.SetRoom(i % 3); });
    restarts.push_back([](CEffLate& u, int) { u.Reset(); });
    restarts.push_back([&](CEffLate& u, int i) { u.SetOutConfig(i % 2 ? listA : listB, kOutputs); });
    restarts.push_back([](CEffLate& u, int i) { u.SetSampleRate(i % 2 ? 44100 : 48000); });

    struct SPhase
    {
        const char* name;
        const std::vector<Action>* actions;
        bool signalExpected;
    };
    const SPhase phases[] = {{"settings", &settings, true}, {"restarts", &restarts, false}};
    for (const SPhase& phase : phases)
    {
        SCOPED_TRACE(phase.name);
        CEffLate late(nullptr, 48000);
        late.SetRoom(1);
        late.SetRT60(0.92f);
        for (int g = 0; g < 9; ++g)
            late.SetGain(g, 0.7f);
        late.SetMasterGain(1.0f);
        late.SetOutConfig(listA, kOutputs);
        // The tail fills before the checks start.
        for (int b = 0; b < 40; ++b)
            late.ProcessBlock(in.ptrs.data(), out.ptrs.data(), 2, kOutputs, kBlock);

        constexpr int kRounds = 30;
        const paced_blocks::SPacedCounts counts = paced_blocks::PlayPacedWhile<AllocationScope>(
            late, [&] { late.ProcessBlock(in.ptrs.data(), out.ptrs.data(), 2, kOutputs, kBlock); },
            std::vector<std::span<const float>>(out.data.begin(), out.data.end()), *phase.actions, kRounds);
        EXPECT_GE(counts.blocks, kRounds * static_cast<long>(phase.actions->size()));
        paced_blocks::ExpectRealTime(counts, phase.signalExpected);
    }
}

TEST(LateAlloc, TheCountersSeeLocks) { paced_blocks::ExpectTheLockCounterSeesLocks(); }

TEST(LateAlloc, TheCounterSeesAllocations)
{
    AllocationScope scope;
    auto p = std::make_unique<int>(1);
    EXPECT_EQ(1, scope.Count());
}
