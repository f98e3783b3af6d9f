#pragma once
// A unit's blocks played paced on a thread of their own while the calling
// thread makes control calls, with what that block thread did: its mutex
// calls (lock_counter.h), its allocations and frees, silent blocks and
// samples that are not finite. For the allocation and lock test programs:
// include it after lock_counter.h and the program's allocation counter.

#include "lock_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace paced_blocks {

// What the block thread saw.
struct SPacedCounts
{
    long blocks = 0;
    long locks = -1;    // mutex calls
    long news = -1;     // allocations
    long deletes = -1;  // frees
    long silent = 0;    // blocks whose outputs held nothing but zeros
    long nonFinite = 0; // samples
};

// Plays `play()` on a block thread, a short sleep after each block so that
// the control side gets the processor in between, and scans `outputs` after
// each. Meanwhile calls every action `rounds` times over with the unit and
// the round; each call meets at least one block before the next. `Scope`
// counts the block thread's allocations while it lives (News(), Deletes()).
template <class Scope, class Unit, class Play>
SPacedCounts PlayPacedWhile(Unit& unit, Play play, const std::vector<std::span<const float>>& outputs,
                            const std::vector<std::function<void(Unit&, int)>>& actions, int rounds)
{
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    SPacedCounts counts;
    std::thread audio([&] {
        lock_hooks::LockWatch lockScope;
        Scope allocScope;
        while (!stop.load())
        {
            play();
            bool sound = false;
            for (const std::span<const float> output : outputs)
                for (const float y : output)
                {
                    sound = sound || y != 0.0f;
                    counts.nonFinite += std::isfinite(y) ? 0 : 1;
                }
            counts.silent += sound ? 0 : 1;
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        counts.locks = lockScope.Calls();
        counts.news = allocScope.News();
        counts.deletes = allocScope.Deletes();
    });
    for (int round = 0; round < rounds; ++round)
        for (const auto& act : actions)
        {
            act(unit, round);
            const long seen = blocks.load();
            while (blocks.load() == seen)
                std::this_thread::yield();
        }
    stop.store(true);
    audio.join();
    counts.blocks = blocks.load();
    return counts;
}

// No mutex call at all on the block thread (where they are counted), nothing
// allocated or freed, every sample finite; with `signalExpected`, no block
// came out silent.
inline void ExpectRealTime(const SPacedCounts& c, bool signalExpected)
{
    if (lock_hooks::kCounting)
    {
        EXPECT_EQ(c.locks, 0);
    }
    EXPECT_EQ(c.news, 0);
    EXPECT_EQ(c.deletes, 0);
    EXPECT_EQ(c.nonFinite, 0);
    if (signalExpected)
    {
        EXPECT_EQ(c.silent, 0);
    }
}

// The lock counter sees a lock and a try of a plain mutex: a program's
// check that its counts of zero mean something.
inline void ExpectTheLockCounterSeesLocks()
{
    if (!lock_hooks::kCounting)
        GTEST_SKIP() << "the sanitizer's runtime stands in front of the mutex calls";
    std::mutex m;
    lock_hooks::LockWatch scope;
    {
        const std::lock_guard lock(m);
    }
    if (m.try_lock())
        m.unlock();
    EXPECT_EQ(scope.Calls(), 2);
}

} // namespace paced_blocks
