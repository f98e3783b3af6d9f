// Its own executable: it replaces the global operator new and delete to count
// what the thread that plays the audio thread allocates and frees while the
// message thread changes rooms and runs the unit's timer.
#include "EffConvolution.h"

#include "Channels.h"
#include "lock_counter.h"
#include "message_loop_suite.h"
#include "paced_blocks.h"

#include <gtest/gtest.h>

#include <array>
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

namespace
{
thread_local bool t_count = false;  // this thread's calls are counted
std::atomic<long> g_news{0};        // operator new calls while counting
std::atomic<long> g_deletes{0};     // operator delete calls (non-null) while counting

void* CountedAlloc(std::size_t size)
{
    if (t_count)
        ++g_news;
    return std::malloc(size ? size : 1);
}

void* CountedAlignedAlloc(std::size_t size, std::align_val_t alignment)
{
    if (t_count)
        ++g_news;
    void* p = nullptr;
    const auto a = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    return posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
}

void CountedFree(void* p) noexcept
{
    if (t_count && p != nullptr)
        ++g_deletes;
    std::free(p);
}

// The block thread's side of the counters above, which a run sets to 0 first.
struct SCounting
{
    SCounting() { t_count = true; }
    ~SCounting() { t_count = false; }
    static long News() { return g_news.load(); }
    static long Deletes() { return g_deletes.load(); }
};
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    if (void* p = CountedAlloc(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t a)
{
    if (void* p = CountedAlignedAlloc(size, a))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) { return operator new(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return CountedAlignedAlloc(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return CountedAlignedAlloc(size, a);
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }
#pragma GCC diagnostic pop

namespace
{
class ConvUnitAlloc : public qp_test::MessageLoopSuite<>
{
protected:
    void SetUp() override
    {
        g_news = 0;
        g_deletes = 0;
    }
};

// Plays blocks on its own thread, counting its allocations and frees.
class AudioThread
{
public:
    // resetEvery: blocks between resets (0: none).
    AudioThread(CEffConvolution& unit, int block, int resetEvery = 64)
        : thread([this, &unit, block, resetEvery] { Run(unit, block, resetEvery); })
    {
    }
    ~AudioThread() { Stop(); }
    void Stop()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    long Blocks() const { return blocks.load(); }

private:
    void Run(CEffConvolution& unit, int block, int resetEvery)
    {
        std::vector<float> in(2 * static_cast<size_t>(block)), out(3 * static_cast<size_t>(block));
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (float& x : in)
            x = d(rng);
        float* ip[2] = {in.data(), in.data() + block};
        float* op[3] = {out.data(), out.data() + block, out.data() + 2 * block};
        t_count = true;
        while (!stop.load())
        {
            unit.TriggerProcessBlock(ip, op, 2, 3, block);
            if (const long b = blocks.fetch_add(1); resetEvery > 0 && b % resetEvery == 0)
                unit.Reset();
        }
        t_count = false;
    }

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::thread thread;
};

// Waits (dispatching messages) until the audio thread took the pending
// engine over and played a few more blocks.
void WaitTakenOver(CEffConvolution& unit, const AudioThread& audio)
{
    while (unit.HasPendingEngine())
        std::this_thread::yield();
    const long seen = audio.Blocks();
    while (audio.Blocks() < seen + 3)
        std::this_thread::yield();
}
} // namespace

TEST_F(ConvUnitAlloc, RoomChangesNeverAllocateOrFreeOnTheAudioThread)
{
    CEffConvolution unit(nullptr, 48000, 256, kGroupHLHR);
    unit.SetAddCenter(true);
    ASSERT_TRUE(unit.LoadIR("QPSmall.zir", 2));
    AudioThread audio(unit, 256);

    struct Step
    {
        const char* room;
        int numIn;
        bool addCenter;
    };
    const Step steps[] = {
        {"QPMedium.zir", 2, true}, {"QPLarge.zir", 2, false}, {"QPOpen.zir", 1, false},
        {"QPOpen.zir", 1, true},   {"QPSmall.zir", 2, true},
    };
    for (const Step& s : steps)
    {
        ASSERT_TRUE(unit.LoadIR(s.room, s.numIn));
        unit.SetAddCenter(s.addCenter);
        unit.SetGain(0.5f);
        WaitTakenOver(unit, audio);
        Dispatch(50);
    }
    unit.Set4KLatency(true);
    WaitTakenOver(unit, audio);
    // The delayed engine sounds 4095 samples later: the one it replaces
    // plays on until then, and retires after the crossfade.
    while (unit.GetRetiredCount() < 1)
        std::this_thread::yield();
    audio.Stop();

    EXPECT_EQ(g_news.load(), 0);
    EXPECT_EQ(g_deletes.load(), 0);
    // The replaced engine waits for the timer on the message thread.
    EXPECT_GE(unit.GetRetiredCount(), 1);
    Dispatch(150);
    EXPECT_EQ(unit.GetRetiredCount(), 0);
}

TEST_F(ConvUnitAlloc, AHandOverToTheBlockThatArrivesNeitherAllocatesNorFrees)
{
    // Announced 4096, sent 64: the unit's thread builds an engine of 64, the
    // audio thread takes it over and lets the replaced one ring out, then
    // hands that back for the timer.
    CEffConvolution unit(nullptr, 48000, 4096, kGroupHLHR);
    unit.SetFollowArrivingBlocks(true);
    unit.SetAddCenter(true);
    ASSERT_TRUE(unit.LoadIR("QPSmall.zir", 2));
    AudioThread audio(unit, 64, 0);
    while (unit.GetEngineBlock() != 64 || unit.HasPendingEngine())
        std::this_thread::yield();
    while (unit.GetRetiredCount() < 1)
        std::this_thread::yield();
    audio.Stop();
    EXPECT_EQ(g_news.load(), 0);
    EXPECT_EQ(g_deletes.load(), 0);
    Dispatch(150);
    EXPECT_EQ(unit.GetRetiredCount(), 0);
}

TEST_F(ConvUnitAlloc, TheProcessorStageAllocatesNothing)
{
    std::array<std::unique_ptr<CEffConvolution>, 4> units;
    std::array<CEffBase*, kNumEffectGroups> slots{};
    const int groups[4] = {kGroupLR, kGroupLsRs, kGroupHLHR, kGroupHLsHRs};
    for (int r = 0; r < 4; ++r)
    {
        units[static_cast<size_t>(r)] = std::make_unique<CEffConvolution>(nullptr, 48000, 512, groups[r]);
        units[static_cast<size_t>(r)]->SetAddCenter(true);
        ASSERT_TRUE(units[static_cast<size_t>(r)]->LoadIR("QPLarge.zir", 2));
        slots[static_cast<size_t>(groups[r])] = units[static_cast<size_t>(r)].get();
    }
    std::vector<float> buffers(75 * static_cast<size_t>(kMaxBlockSize), 0.1f);
    SConvolutionStage stage;
    stage.units = slots.data();
    stage.numUnits = kNumEffectGroups;
    stage.effectBuffers = buffers.data();
    stage.numEffectBuffers = 75;
    stage.inputMode = 1;
    stage.outputMode = 4;

    std::thread audio([&] {
        t_count = true;
        for (int b = 0; b < 40; ++b)
            ProcessConvolutionStage(stage, b % 2, 512, nullptr, nullptr);
        t_count = false;
    });
    audio.join();
    EXPECT_EQ(g_news.load(), 0);
    EXPECT_EQ(g_deletes.load(), 0);
}

// Every control-side call, again and again on another thread, while a thread
// plays paced blocks: that thread makes no lock call at all (not even a try),
// allocates and frees nothing, its samples stay finite, and no block comes
// out silent: rebuilds, rate reloads and gain changes only ever change what
// the next block plays, and a new engine (which has no input history) takes
// over only once it sounds. The second phase adds what silences on purpose
// and so leaves out the silence check: Reset forgets the history, and the 4K
// latency delays the room.
TEST_F(ConvUnitAlloc, ControlCallsNeverCostTheAudioThreadALockOrASilentBlock)
{
    constexpr int kBlock = 256;
    using Action = std::function<void(CEffConvolution&, int)>;
    const char* rooms[] = {"QPSmall.zir", "QPMedium.zir", "QPLarge.zir", "QPOpen.zir"};
    const std::vector<Action> calls = {
        [&](CEffConvolution& u, int i) { EXPECT_TRUE(u.LoadIR(rooms[i % 4], i % 3 == 2 ? 1 : 2)); },
        [](CEffConvolution& u, int i) { u.SetAddCenter(i % 2 == 0); },
        [](CEffConvolution& u, int) { EXPECT_TRUE(u.CreateConvolution(-1)); },
        [](CEffConvolution& u, int i) { u.SetGain(i % 2 ? 0.3f : 0.8f); },
        [](CEffConvolution& u, int i) { u.SetSampleRate(i % 2 ? 44100 : 48000); },
    };
    std::vector<Action> silencing = calls;
    silencing.push_back([](CEffConvolution& u, int) { u.Reset(); });
    silencing.push_back([](CEffConvolution& u, int i) { u.Set4KLatency(i % 2 == 0); });

    struct SPhase
    {
        const char* name;
        const std::vector<Action>* actions;
        int rounds;
        bool signalExpected;
    };
    const SPhase phases[] = {{"rebuilds", &calls, 8, true}, {"Reset and 4K latency", &silencing, 4, false}};
    for (const SPhase& phase : phases)
    {
        SCOPED_TRACE(phase.name);
        CEffConvolution unit(nullptr, 48000, kBlock, kGroupHLHR);
        ASSERT_TRUE(unit.LoadIR("QPSmall.zir", 2));
        std::vector<float> in(2 * kBlock), out(3 * kBlock);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (float& x : in)
            x = d(rng);
        float* ip[2] = {in.data(), in.data() + kBlock};
        float* op[3] = {out.data(), out.data() + kBlock, out.data() + 2 * kBlock};

        g_news = 0;
        g_deletes = 0;
        const paced_blocks::SPacedCounts counts = paced_blocks::PlayPacedWhile<SCounting>(
            unit,
            [&] {
                unit.TriggerProcessBlock(ip, op, 2, 3, kBlock);
                unit.WaitForDone();
            },
            {std::span<const float>(out.data(), 2 * kBlock)}, *phase.actions, phase.rounds);
        Dispatch(150);
        paced_blocks::ExpectRealTime(counts, phase.signalExpected);
    }
}

TEST_F(ConvUnitAlloc, TheLockCounterSeesLocks) { paced_blocks::ExpectTheLockCounterSeesLocks(); }

TEST_F(ConvUnitAlloc, TheCountersSeeTheCountedThread)
{
    std::thread([] {
        t_count = true;
        delete new int(1);
        t_count = false;
    }).join();
    EXPECT_EQ(g_news.load(), 1);
    EXPECT_EQ(g_deletes.load(), 1);
}
