// Its own executable: it stands in front of the C library's mutex calls to
// count the ones the block thread makes while control threads rebuild and
// reconfigure the delay and the advanced centre (lock_counter.h).

#include "Delay.h"
#include "EffAdvCenter.h"

#include "lock_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace centre_locks_test {

using lock_hooks::LockWatch;

// What the block thread saw.
struct SBlockRun
{
    long lockCalls = 0;
    int blocks = 0;
    std::vector<std::vector<float>> out; // every output sample, per channel
};

// Runs `process` on a thread of its own, one block after another with a
// short pause between them (as a device's period would), until `done` says
// so; meanwhile `control` runs over and over on the calling thread.
SBlockRun RunWhileControlling(int channels, const std::function<void(float**, int)>& process,
                              const std::function<void(int round)>& control,
                              const std::function<bool(int blocks, int rounds)>& done, int block)
{
    SBlockRun run;
    run.out.assign(static_cast<size_t>(channels), {});
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, blocks{0};
    std::thread blocksThread([&] {
        std::vector<std::vector<float>> buf(static_cast<size_t>(channels),
                                            std::vector<float>(static_cast<size_t>(block)));
        std::vector<float*> ptr;
        for (auto& b : buf)
            ptr.push_back(b.data());
        long calls = 0;
        while (!stop.load())
        {
            {
                LockWatch watch;
                process(ptr.data(), block);
                calls += watch.Calls();
            }
            for (int c = 0; c < channels; ++c)
                run.out[static_cast<size_t>(c)].insert(run.out[static_cast<size_t>(c)].end(),
                                                       buf[static_cast<size_t>(c)].begin(),
                                                       buf[static_cast<size_t>(c)].end());
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        run.lockCalls = calls;
    });
    for (int r = 0; !done(blocks.load(), r); ++r)
    {
        control(r);
        rounds.store(r + 1);
        std::this_thread::yield();
    }
    stop.store(true);
    blocksThread.join();
    run.blocks = blocks.load();
    return run;
}

// The watch sees what the process paths used to do: the unit lock tried,
// taken, and a JUCE critical section tried.
TEST(CentreLocks, WatchCountsTriesAndLocks)
{
    if (!lock_hooks::kCounting)
        GTEST_SKIP() << "the sanitizer's interceptors stand in front of the mutex calls";
    CEffDelay unit(nullptr, 48000, 1, 16);
    juce::CriticalSection section;
    LockWatch watch;
    {
        CEffTryLock tried(unit.GetLock());
        EXPECT_TRUE(tried.IsLocked());
    }
    {
        const std::scoped_lock taken(unit.GetLock());
    }
    {
        const juce::ScopedTryLock tried(section);
        EXPECT_TRUE(tried.isLocked());
    }
    EXPECT_EQ(watch.Calls(), 3);
}

// A control thread builds new drums (rate changes, plain rebuilds) and moves
// the delays while the block thread runs: no mutex call on the block thread,
// and with a constant input every sample once the delays have filled is the
// input itself, exactly: no silent block, no step, nothing non-finite.
TEST(CentreLocks, DelayDrumsRebuiltWhileBlocksRun)
{
    struct SCase
    {
        const char* name;
        int channels;
        int maxSamples; // < 0: 20 ms maximum
        int block;
        std::function<void(CEffDelay&, int round)> control;
    };
    const SCase cases[] = {
        {"centre delay, rate changes", 1, -1, 256,
         [](CEffDelay& d, int r) {
             d.SetSampleRate(r % 2 == 0 ? 44100 : 48000);
             d.SetDelay(r % 3 == 0 ? 15.0f : 6.0f, -1);
         }},
        {"centre delay, rebuilds, 100-sample blocks", 1, -1, 100,
         [](CEffDelay& d, int r) {
             d.RebuildDrum();
             d.SetDelay(r % 2 == 0 ? 15.0f : 6.0f, -1);
         }},
        {"compensation delay, rebuilds and delays", 5, 4095, 512,
         [](CEffDelay& d, int r) {
             d.RebuildDrum();
             d.SetDelay(r % 2 == 0 ? 4095 : 17, r % 5);
         }},
    };
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(k.name);
        auto unit = k.maxSamples >= 0 ? std::make_unique<CEffDelay>(nullptr, 48000, k.channels, k.maxSamples)
                                      : std::make_unique<CEffDelay>(nullptr, 48000, k.channels, 20.0f);
        k.maxSamples >= 0 ? unit->SetDelay(k.maxSamples, -1) : unit->SetDelay(15.0f, -1);
        const std::vector<float> ones(static_cast<size_t>(k.block), 1.0f);
        std::vector<float*> in(static_cast<size_t>(k.channels), const_cast<float*>(ones.data()));
        const SBlockRun run = RunWhileControlling(
            k.channels, [&](float** out, int n) { unit->ProcessBlock(in.data(), out, k.channels, k.channels, n); },
            [&](int r) { k.control(*unit, r); }, [&](int blocks, int rounds) { return rounds >= 40 && blocks >= 400; },
            k.block);
        EXPECT_EQ(run.lockCalls, 0);
        EXPECT_GE(unit->GetRebuildCount(), 20);
        // Filled once the longest lane has passed.
        const size_t filled = static_cast<size_t>(unit->GetLaneLength() + 1024);
        for (int c = 0; c < k.channels; ++c)
        {
            const auto& ch = run.out[static_cast<size_t>(c)];
            ASSERT_GT(ch.size(), filled);
            const auto wrong =
                std::find_if(ch.begin() + static_cast<long>(filled), ch.end(), [](float v) { return v != 1.0f; });
            EXPECT_EQ(wrong, ch.end()) << "channel " << c << " sample " << (wrong - ch.begin()) << " is "
                                       << (wrong != ch.end() ? *wrong : 0.0f);
        }
    }
}

// Largest absolute sample of a block of every channel.
float BlockPeak(const std::vector<std::vector<float>>& out, size_t from, size_t n)
{
    float peak = 0.0f;
    for (const auto& ch : out)
        for (size_t i = from; i < from + n && i < ch.size(); ++i)
            peak = std::max(peak, std::fabs(ch[i]));
    return peak;
}

// The advanced centre: new filters, windows and gains while blocks run make
// no mutex call on the block thread and leave no silent block once the
// history has filled; new cores (rate, block size) and restart requests make
// none either, and the output stays finite.
TEST(CentreLocks, AdvancedCentreReconfiguredWhileBlocksRun)
{
    constexpr int kBlock = 256;
    constexpr int kOuts = 7;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> l(1 << 16), r(1 << 16);
    for (size_t i = 0; i < l.size(); ++i)
    {
        const float common = u(rng);
        l[i] = common + 0.3f * u(rng);
        r[i] = common + 0.3f * u(rng);
    }
    struct SCase
    {
        const char* name;
        bool silenceAllowed; // the case restarts the history
        std::function<void(CEffAdvCenter&, int round)> control;
    };
    const SCase cases[] = {
        {"filters, windows, gains", false,
         [](CEffAdvCenter& c, int round) {
             c.SetLowLimit(round % 3 == 0 ? 70.0f : 120.0f);
             c.SetOverlap(round % 2 == 0 ? 13 : 14);
             c.SetCGain(round % 2 == 0 ? 0.5f : 0.8f);
             c.SetWet(round % 4 == 0 ? 80.0f : 100.0f);
         }},
        {"new cores and restarts", true,
         [](CEffAdvCenter& c, int round) {
             switch (round % 3)
             {
             case 0: c.setSampleRate(round % 2 == 0 ? 44100 : 48000); break;
             case 1: c.SetBufSize(round % 2 == 0 ? 128 : 256); break;
             default: c.RequestRestart(); break;
             }
         }},
    };
    for (const SCase& k : cases)
    {
        SCOPED_TRACE(k.name);
        CEffAdvCenter unit(nullptr, 48000);
        unit.SetCGain(0.5f);
        unit.SetMono(0.2f);
        unit.SetC2LR(0.5f);
        size_t at = 0;
        const SBlockRun run = RunWhileControlling(
            kOuts,
            [&](float** out, int n) {
                float* in[2] = {l.data() + at, r.data() + at};
                unit.ProcessBlock(in, out, 2, kOuts, n);
                at = (at + static_cast<size_t>(n)) % (l.size() - kBlock);
            },
            [&](int round) { k.control(unit, round); },
            [&](int blocks, int rounds) { return rounds >= 12 && blocks >= 300; }, kBlock);
        EXPECT_EQ(run.lockCalls, 0);
        if (k.silenceAllowed)
        {
            EXPECT_GE(unit.GetRebuildCount(), 8);
        }
        for (const auto& ch : run.out)
            for (float v : ch)
                ASSERT_TRUE(std::isfinite(v));
        if (k.silenceAllowed)
            continue;
        for (size_t b = CEffAdvCenter::kLatency + kBlock; b + kBlock <= run.out[0].size(); b += kBlock)
            ASSERT_GT(BlockPeak(run.out, b, kBlock), 0.01f) << "block at " << b;
    }
}

} // namespace centre_locks_test
