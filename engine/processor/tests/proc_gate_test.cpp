// The processor lock's gate: a block and a control thread never work on the
// processor at once, the block never waits, and while blocks play the
// control side changes the processor through records instead of holding the
// lock, so no block misses it.
#include "proc_fixture.h"

#include "GatedLock.h"
#include "QPControl.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace proc_gate_test {

using namespace proctest;

// Spins until `flag` is set, bounded only against a hang.
bool waitFor(const std::atomic<bool>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!flag.load())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(GatedLock, AHoldTurnsBlocksAwayAndABlockInsideKeepsControlOut)
{
    CGatedLock lock;
    // A control hold: the block does not get in, and gets in once it ends.
    lock.enter();
    std::thread([&] {
        const CGatedLock::ScopedBlock gate(lock);
        EXPECT_FALSE(gate.isLocked());
    }).join();
    lock.exit();
    std::thread([&] {
        const CGatedLock::ScopedBlock gate(lock);
        EXPECT_TRUE(gate.isLocked());
    }).join();

    // A block inside: tryEnter fails, enter and WaitForBlockOutside return
    // only once it has left, and the block's own control calls are no-ops
    // that neither lock nor wait, though a control thread waits to enter.
    std::atomic<bool> inside{false}, release{false}, left{false}, controlWaiting{false};
    std::thread block([&] {
        const CGatedLock::ScopedBlock gate(lock);
        ASSERT_TRUE(gate.isLocked());
        inside = true;
        ASSERT_TRUE(waitFor(controlWaiting));
        lock.enter(); // from inside the block: must return at once
        lock.exit();
        ASSERT_TRUE(waitFor(release));
        left = true;
    });
    ASSERT_TRUE(waitFor(inside));
    std::thread([&] { EXPECT_FALSE(lock.tryEnter()); }).join();
    std::thread waiter([&] {
        lock.WaitForBlockOutside();
        EXPECT_TRUE(left.load());
    });
    std::thread control([&] {
        controlWaiting = true;
        lock.enter();
        EXPECT_TRUE(left.load());
        EXPECT_TRUE(lock.IsHeldHere());
        lock.exit();
        EXPECT_FALSE(lock.IsHeldHere());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // give the control thread a chance to slip in
    release = true;
    block.join();
    waiter.join();
    control.join();
    EXPECT_GE(lock.HoldCount(), 2u);
}

// An offline block (a patience given) that meets a hold waits it out and
// gets in, rather than miss at a block the holder's timing picks; a hold
// that outlasts the patience is still a miss, so a render never hangs.
TEST(GatedLock, APatientBlockWaitsOutAHoldWithinItsPatience)
{
    CGatedLock lock;
    lock.enter();
    std::atomic<bool> trying{false}, done{false};
    bool entered = false;
    std::thread block([&] {
        trying = true;
        const CGatedLock::ScopedBlock gate(lock, 60000);
        entered = gate.isLocked();
        done = true;
    });
    ASSERT_TRUE(waitFor(trying));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // give the block a chance to meet the hold
    EXPECT_FALSE(done.load()) << "the block went on while the hold lasted";
    lock.exit();
    block.join();
    EXPECT_TRUE(entered);

    lock.enter();
    std::thread([&] {
        const CGatedLock::ScopedBlock gate(lock, 1);
        EXPECT_FALSE(gate.isLocked());
    }).join();
    lock.exit();
    std::thread([&] {
        const CGatedLock::ScopedBlock gate(lock, 1);
        EXPECT_TRUE(gate.isLocked());
    }).join();
}

TEST(GatedLock, BlocksNeverSeeAControlChangeHalfMade)
{
    // The control thread changes two words under the lock; a block that gets
    // in must always find them equal. Both run flat out, so a reordering of
    // the gate's stores and loads shows up within the rounds.
    CGatedLock lock;
    volatile long a = 0, b = 0; // the gate alone orders them
    std::atomic<bool> stop{false};
    std::atomic<long> entered{0}, torn{0};
    std::thread block([&] {
        while (!stop.load(std::memory_order_relaxed))
        {
            const CGatedLock::ScopedBlock gate(lock);
            if (!gate.isLocked())
                continue;
            entered.fetch_add(1, std::memory_order_relaxed);
            if (a != b)
                torn.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Until the block got in many times between the holds (bounded against a
    // starved block thread).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; round < 20000 || (entered.load() < 5000 && std::chrono::steady_clock::now() < deadline);
         ++round)
    {
        const CGatedLock::ScopedLock hold(lock);
        a = a + 1;
        for (int spin = 0; spin < 300; ++spin)
            asm volatile("" ::: "memory"); // a window for a block that got in wrongly
        b = b + 1;
    }
    stop = true;
    block.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(entered.load(), 0);
}

class ProcGate : public ProcessorTest
{
};

// Paced blocks of a sine while a control thread moves every continuous
// control and switches the EQ: the changes reach the block as records, so
// the processor lock is never held and no block misses it. A machine that
// starves the block thread for longer than the processor's idea of "blocks
// running" (50 ms) sends changes through the lock again; such a run is not
// judged on holds.
TEST_F(ProcGate, ControlChangesWhileBlocksPlayNeverHoldTheProcessor)
{
    constexpr int kBlock = 256;
    constexpr double kRate = 48000.0;
    auto p = makeControlledProcessor();
    p->prepareToPlay(kRate, kBlock);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<long long> longestGapUs{0}; // written by the block thread only
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(kOutputs, kBlock);
        juce::MidiBuffer midi;
        long long t = 0;
        const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 * kBlock / kRate));
        auto next = std::chrono::steady_clock::now();
        auto last = next;
        while (!stop.load())
        {
            fillSine(buffer, kBlock, t);
            t += kBlock;
            p->processBlock(buffer, midi);
            const auto now = std::chrono::steady_clock::now();
            if (blocks.load() > 20)
                longestGapUs.store(std::max<long long>(
                    longestGapUs.load(), std::chrono::duration_cast<std::chrono::microseconds>(now - last).count()));
            last = now;
            blocks.fetch_add(1);
            next += period;
            std::this_thread::sleep_until(next);
            if (std::chrono::steady_clock::now() > next + 10 * period)
                next = std::chrono::steady_clock::now();
        }
    });
    while (blocks.load() < 40)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const unsigned holdsBefore = p->getControlHoldCount();
    const int missesBefore = p->getLockMissCount();
    const EQPParameter moved[] = {kParamStrength, kParamSpace,      kParamDepth, kParamFR,   kParamHeight,
                                  kParamCenterLevel, kParamDivergence, kParamBass,  kParamTreble};
    for (int step = 0; step < 60; ++step)
    {
        const float x = 0.5f + 0.4f * std::sin(static_cast<float>(step) * 0.3f);
        for (EQPParameter index : moved)
            p->setParameter(index, x);
        if (step % 20 == 10)
            p->setParameter(kParamEQ, step % 40 == 10 ? 0.0f : 1.0f);
        ASSERT_TRUE(p->waitForParameterApplier(10000));
        const int seen = blocks.load();
        while (blocks.load() < seen + 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    const unsigned holds = p->getControlHoldCount() - holdsBefore;
    const int misses = p->getLockMissCount() - missesBefore;
    stop = true;
    audio.join();

    if (longestGapUs.load() < 40'000)
    {
        EXPECT_EQ(holds, 0u) << "the control side held the processor lock while blocks played";
        EXPECT_EQ(misses, 0);
    }
    else
        std::printf("(blocks starved for %lld us: holds %u not judged)\n", longestGapUs.load(), holds);
}

} // namespace proc_gate_test
