// Its own executable: it stands in front of the mutex calls and the global
// operator new and delete, to count what the tap-delay unit's block thread
// calls while a control thread moves every setting and rebuilds its tables
// and engines.

#include "Channels.h"
#include "EffTapDelay.h"

#include "alloc_counter.h"
#include "lock_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct SHammerCase
{
    const char* name;
    int hostBlock;
    bool history; // also resets, input fades, input-count and rate changes
};

// What the block thread saw.
struct SBlockCounts
{
    long blocks = 0;
    long lockCalls = 0;
    long allocations = 0;
    long silent = 0; // blocks with signal expected whose first output is all 0
    bool finite = true;
};

SBlockCounts Hammer(const SHammerCase& c)
{
    constexpr int kRate = 48000;
    CEffTapDelay unit(nullptr, kRate, c.hostBlock, kGroupHLHR);
    unit.SetGlobalDry(1.0f);
    unit.SetGlobalEarly(1.0f);
    unit.SetDry(0.8f);
    unit.SetEarly(1.0f);
    unit.ReadAmbienceFile(1, 2, true);
    unit.SetSpread(1.0f, true);

    // Engine rebuilds take milliseconds each: fewer rounds on that path.
    const int rounds = c.hostBlock > CEffTapDelay::kMaxPerSampleBlock ? 40 : 300;
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            unit.SetDry(0.5f + 0.1f * static_cast<float>(i % 5));
            unit.SetEarly(i % 4 == 0 ? 0.0f : 1.0f);
            unit.SetGlobalDry(0.9f + 0.05f * static_cast<float>(i % 3));
            unit.SetGlobalEarly(i % 6 == 0 ? 0.5f : 1.0f);
            unit.SetSpread(0.5f + 0.25f * static_cast<float>(i % 11), i % 3 == 0);
            unit.SetAddCenter(i % 2 == 0, i % 4 < 2);
            unit.ReadAmbienceFile(1 + i % 2, c.history ? 1 + (i / 3) % 2 : 2, i % 5 == 0);
            if (c.history)
            {
                if (i % 3 == 0)
                    unit.Reset(i % 2 == 0);
                else if (i % 3 == 1)
                    unit.StartWithInputFade();
                unit.SetSampleRate(i % 7 == 0 ? 44100 : kRate);
            }
            unit.GetCoeffs();
            done.fetch_add(1);
        }
    });

    const int n = c.hostBlock;
    std::vector<std::vector<float>> x(2, std::vector<float>(static_cast<size_t>(n)));
    std::vector<std::vector<float>> y(3, std::vector<float>(static_cast<size_t>(n)));
    float* in[2] = {x[0].data(), x[1].data()};
    float* out[3] = {y[0].data(), y[1].data(), y[2].data()};
    SBlockCounts counts;
    long t = 0;
    // Until the control side has made its rounds (an event, not a time),
    // and at least a few hundred blocks.
    while (done.load() < rounds || counts.blocks < 300)
    {
        for (int i = 0; i < n; ++i, ++t)
        {
            const float v = 0.5f * std::sin(6.2831853f * 440.0f * static_cast<float>(t % kRate) / kRate);
            x[0][static_cast<size_t>(i)] = v;
            x[1][static_cast<size_t>(i)] = -v;
        }
        {
            lock_hooks::LockWatch locks;
            AllocationScope allocations;
            unit.ProcessBlock(in, out, 2, 3, n);
            counts.lockCalls += locks.Calls();
            counts.allocations += allocations.News() + allocations.Deletes();
        }
        bool any = false;
        for (const auto& ch : y)
            for (float v : ch)
                counts.finite = counts.finite && std::isfinite(v);
        for (float v : y[0])
            any = any || v != 0.0f;
        // The first blocks fill the history up to the direct taps (at the
        // widest spread); a cleared history may be silent for as long.
        if (!any && counts.blocks >= 8 && !c.history)
            ++counts.silent;
        ++counts.blocks;
    }
    stop = true;
    control.join();
    return counts;
}

// No mutex call, no allocation, no silent block and no non-finite sample on
// the block thread, on both paths, however the control side moves.
TEST(TapRealTime, ControlThreadMovesEverythingWhileBlocksRun)
{
    const SHammerCase cases[] = {
        {"per-sample path", 256, false},
        {"engine path", 1024, false},
        {"per-sample path, resets and fades", 256, true},
        {"engine path, resets and fades", 1024, true},
    };
    for (const SHammerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const SBlockCounts counts = Hammer(c);
        EXPECT_GE(counts.blocks, 300);
        EXPECT_EQ(counts.lockCalls, 0);
        EXPECT_EQ(counts.allocations, 0);
        EXPECT_EQ(counts.silent, 0);
        EXPECT_TRUE(counts.finite);
    }
}

TEST(TapRealTime, TheCounterSeesMutexCalls)
{
    std::recursive_mutex m;
    lock_hooks::LockWatch scope;
    ASSERT_TRUE(m.try_lock());
    m.unlock();
    {
        const std::scoped_lock lock(m);
    }
    EXPECT_EQ(scope.Calls(), 2);
}

} // namespace
