// An offline render is a function of its input, its block lengths and its
// parameter changes: neither the real-time blocks that played before it nor
// the timing of the threads beside it reach its samples.
#include "proc_fixture.h"

#include "EffConvolution.h"
#include "EffTapDelay.h"
#include "QPControl.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace proctest;

namespace proc_render_test {

class ProcRender : public ProcessorTest
{
};

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

struct SChange
{
    int block; // set before this block of the render
    int parameter;
    float value;
};

// Parameters of every kind: a room, the shelves and their switch, the
// gains the ramps glide to, the centre's spread.
const std::vector<SChange> kScript = {
    {0, kParamSpace, 0.3f},    {3, kParamEQ, 1.0f},          {3, kParamBass, 0.8f},      {7, kParamStrength, 0.7f},
    {9, kParamAmbience, 0.8f}, {12, kParamTreble, 0.25f},    {15, kParamDepth, 0.9f},    {18, kParamEQ, 0.0f},
    {21, kParamFR, 0.2f},      {24, kParamDivergence, 0.6f}, {27, kParamAmbience, 0.3f}, {30, kParamVolume, 0.6f},
};

// Renders `blocks` blocks of a sine offline on a thread of its own (as a
// host's render thread), the script's changes set before their blocks;
// `around(k, false)` runs there too before block k's changes are set,
// `around(k, true)` after. Every output, block after block.
std::vector<float> renderScript(CQPProcessor& p, int blocks, const std::function<void(int, bool)>& around = {})
{
    std::vector<float> out;
    std::thread render([&] {
        p.setNonRealtime(true);
        juce::AudioBuffer<float> b(kOutputs, kBlock);
        for (int k = 0; k < blocks; ++k)
        {
            if (around)
                around(k, false);
            for (const SChange& c : kScript)
                if (c.block == k)
                    p.setParameter(c.parameter, c.value);
            if (around)
                around(k, true);
            fillSine(b, kBlock, static_cast<long long>(k) * kBlock);
            process(p, b);
            for (int c = 0; c < kOutputs; ++c)
                out.insert(out.end(), b.getReadPointer(c), b.getReadPointer(c) + kBlock);
        }
    });
    render.join();
    return out;
}

// Where two renders first differ: block and output, or -1.
std::pair<long, long> firstDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
        {
            const long block = static_cast<long>(i) / (kBlock * kOutputs);
            return {block, static_cast<long>(i) / kBlock % kOutputs};
        }
    return {a.size() == b.size() ? -1 : 0, -1};
}

// Real-time blocks before a render: noise, with a room asked for before
// block `roomAt` (the control thread builds it, and the blocks take it at a
// block its timing picks), then `loudAfter` more blocks of noise once the
// room plays, so that its reverberation rings, and then silence long enough
// to have left the dry, centre and latency paths (4095 samples): what is
// left of those blocks is what the effect units hold.
struct SPrelude
{
    const char* name;
    int roomAt;
    int loudAfter;
};

void playPrelude(CQPProcessor& p, const SPrelude& prelude)
{
    std::thread audio([&] {
        constexpr int kQuietBlocks = 24;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int loudLeft = -1; // counted from the block that played the room
        int k = 0;
        for (; loudLeft != 0; ++k)
        {
            if (k == prelude.roomAt)
                p.setParameter(kParamAmbience, 3.5f / 8.0f); // Medium, late reverberation
            if (loudLeft < 0 && p.getLate() != nullptr && !p.getControl()->IsPresetThreadBusy())
                loudLeft = prelude.loudAfter;
            else if (loudLeft > 0)
                --loudLeft;
            auto b = noiseBuffer(kOutputs, 2, kBlock, 11u + static_cast<unsigned>(k), 0.0f);
            process(p, b);
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the room never came";
        }
        juce::AudioBuffer<float> silence(kOutputs, kBlock);
        for (int q = 0; q < kQuietBlocks; ++q)
        {
            silence.clear();
            process(p, silence);
        }
    });
    audio.join();
}

// The effect units hold what the real-time blocks left (a late
// reverberation rings for seconds), and the room came at a block the
// control thread's timing picked: the render's first block restarts them at
// once. Played into a fade out instead, their tails would differ in the
// render's first samples; kept, for seconds.
TEST_F(ProcRender, ARenderDoesNotDependOnTheRealTimeBlocksBeforeIt)
{
    const SPrelude preludes[] = {
        {"room before block 1, 3 loud blocks after it", 1, 3},
        {"room before block 6, 9 loud blocks after it", 6, 9},
        {"room before block 2, 20 loud blocks after it", 2, 20},
    };
    constexpr int kRenderBlocks = 40;
    std::vector<float> first;
    for (const SPrelude& prelude : preludes)
    {
        SCOPED_TRACE(prelude.name);
        auto p = makeControlledProcessor();
        p->prepareToPlay(kRate, kBlock);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        playPrelude(*p, prelude);
        const int restarts = p->getTransportRestarts();
        const std::vector<float> rendered = renderScript(*p, kRenderBlocks);
        EXPECT_EQ(p->getTransportRestarts(), restarts + 1) << "the render restarts the units once";
        if (first.empty())
        {
            first = rendered;
            continue;
        }
        const auto [block, output] = firstDifference(first, rendered);
        EXPECT_EQ(block, -1) << "differs from the first render from block " << block << ", output " << output;
    }
}

// Real-time blocks shorter than the announced one move the tap delays' and
// the room units' engines to their size (the units' threads build them, at
// a block their timing picks): a render after them goes back to the
// announced block's engines, so it gives what a render after real-time
// blocks of the announced size gives.
TEST_F(ProcRender, ARenderAfterShorterRealTimeBlocksRendersAsAfterAnnouncedOnes)
{
    const CKeepTapEngineAtStart keepEngine; // the tap delays' engines follow the blocks
    constexpr int kAnnounced = 2048;
    constexpr int kRenderBlocks = 24;
    auto tapPartitions = [](CQPProcessor& p) {
        std::vector<int> partitions;
        for (int g = 0; g < 9; ++g)
            if (auto* tap = dynamic_cast<CEffTapDelay*>(p.getTapDelay(g)); tap != nullptr && tap->IsConvolutionPath())
                partitions.push_back(tap->EnginePartition());
        return partitions;
    };
    auto roomBlocks = [](CQPProcessor& p) {
        std::vector<int> blocks;
        for (int g = 0; g < 9; ++g)
            if (auto* room = dynamic_cast<CEffConvolution*>(p.getConvolution(g)))
                blocks.push_back(room->GetEngineBlock());
        return blocks;
    };
    std::vector<float> first;
    for (const int realTimeBlock : {kAnnounced, 1024})
    {
        SCOPED_TRACE(testing::Message() << "real-time blocks of " << realTimeBlock);
        auto p = makeControlledProcessor();
        p->prepareToPlay(kRate, kAnnounced);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        ASSERT_FALSE(tapPartitions(*p).empty());
        ASSERT_FALSE(roomBlocks(*p).empty());
        std::thread audio([&] {
            // Noise until every tap delay and room unit plays the engine of
            // the blocks that arrive, then silence past the dry and centre
            // paths' 4095.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (unsigned k = 0;; ++k)
            {
                auto b = noiseBuffer(kOutputs, 2, realTimeBlock, 31u + k, 0.0f);
                process(*p, b);
                const std::vector<int> partitions = tapPartitions(*p);
                const std::vector<int> rooms = roomBlocks(*p);
                const auto moved = [&](int n) { return n == realTimeBlock; };
                if (k >= 16 && std::all_of(partitions.begin(), partitions.end(), moved)
                    && std::all_of(rooms.begin(), rooms.end(), moved))
                    break;
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tap delays or room units never moved";
            }
            juce::AudioBuffer<float> silence(kOutputs, realTimeBlock);
            for (int q = 0; q < 8192 / realTimeBlock + 2; ++q)
            {
                silence.clear();
                process(*p, silence);
            }
        });
        audio.join();
        std::vector<float> rendered;
        std::thread render([&] {
            p->setNonRealtime(true);
            for (int k = 0; k < kRenderBlocks; ++k)
            {
                auto b = noiseBuffer(kOutputs, 2, kAnnounced, 900u + static_cast<unsigned>(k), 0.0f);
                process(*p, b);
                for (int c = 0; c < kOutputs; ++c)
                    rendered.insert(rendered.end(), b.getReadPointer(c), b.getReadPointer(c) + kAnnounced);
            }
        });
        render.join();
        for (int n : tapPartitions(*p))
            EXPECT_EQ(n, kAnnounced);
        for (int n : roomBlocks(*p))
            EXPECT_EQ(n, kAnnounced);
        if (first.empty())
        {
            first = rendered;
            continue;
        }
        ASSERT_EQ(first.size(), rendered.size());
        size_t at = 0;
        while (at < first.size() && first[at] == rendered[at])
            ++at;
        EXPECT_EQ(at, first.size()) << "differs from block " << at / (kAnnounced * kOutputs) << ", output "
                                    << at / kAnnounced % kOutputs;
    }
}

// Holds the thread that builds an advanced centre, with the control mutex
// it builds under, until the render thread has set its change and the
// parameter applier has tried it, as the message thread's tick holds the
// mutex for a moment: the applier's pass leaves its values to the holder.
class MutexHolder
{
public:
    explicit MutexHolder(CQPProcessor& p) : processor(p)
    {
        processor.getControl()->beforeCentreBuildForTests = [this] {
            std::unique_lock<std::mutex> lock(m);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return set; });
            lock.unlock();
            processor.waitForParameterApplier(60000);
        };
    }
    ~MutexHolder()
    {
        if (helper.joinable())
            helper.join();
        processor.getControl()->beforeCentreBuildForTests = nullptr;
    }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

    // Starts the centre switch and returns once it holds the mutex.
    void hold(int centreMode)
    {
        helper = std::thread([this, centreMode] { processor.getControl()->SetCenterMode(centreMode); });
        std::unique_lock<std::mutex> lock(m);
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return held; });
    }
    // The render thread has set its change: the holder goes on once the
    // applier's pass is over.
    void changeSet()
    {
        const std::lock_guard<std::mutex> lock(m);
        set = true;
        changed.notify_all();
    }

private:
    CQPProcessor& processor;
    std::thread helper;
    std::mutex m;
    std::condition_variable changed;
    bool held = false;
    bool set = false;
};

// A change set before a block is taken at that block even when the
// applier finds the control mutex held (the message thread reads the room's
// tail under it every 40 ms): the block waits until the holder has applied
// it. Both renders switch the centre from another thread before block
// kChange; in the second that thread holds the mutex while the script's
// changes of that block come.
TEST_F(ProcRender, AChangeLeftToTheHolderOfTheControlMutexIsTakenAtItsBlock)
{
    constexpr int kRenderBlocks = 40;
    constexpr int kChange = 9; // the script's Ambience change
    std::array<std::vector<float>, 2> renders;
    for (const bool holding : {false, true})
    {
        SCOPED_TRACE(holding ? "mutex held" : "mutex free");
        auto p = makeControlledProcessor();
        p->prepareToPlay(kRate, kBlock);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        std::optional<MutexHolder> holder;
        if (holding)
            holder.emplace(*p);
        renders[holding ? 1 : 0] = renderScript(*p, kRenderBlocks, [&](int k, bool changesSet) {
            if (k != kChange)
                return;
            if (!holding && !changesSet)
                std::thread([&] { p->getControl()->SetCenterMode(3); }).join();
            else if (holding && !changesSet)
                holder->hold(3);
            else if (holding)
                holder->changeSet();
        });
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        EXPECT_EQ(p->getPlayingCenterMode(), 3);
    }
    const auto [block, output] = firstDifference(renders[0], renders[1]);
    EXPECT_EQ(block, -1) << "the renders differ from block " << block << ", output " << output;
}

// Waits until `ms` have passed since `from` on the steady clock.
void waitPast(std::chrono::steady_clock::time_point from, int ms)
{
    const auto until = from + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_until(until);
}

// A render whose blocks come a second apart (a slow host, a room being
// built) keeps what waits for its next block: the message timer's tick,
// which carries a version left by stopped blocks out at once, leaves a
// render's to it. Here a new advanced centre fills its history over the
// blocks after kSwitch before the blocks take it over with its version;
// the pause comes while it fills, or after.
TEST_F(ProcRender, TheMessageTimerLeavesWhatARenderWaitsForToItsNextBlock)
{
    constexpr int kRenderBlocks = 24;
    constexpr int kSwitch = 4;
    const auto render = [&](int pauseAt) {
        auto p = makeControlledProcessor();
        p->prepareToPlay(kRate, kBlock);
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        return renderScript(*p, kRenderBlocks, [&](int k, bool changesSet) {
            if (changesSet)
                return;
            if (k == kSwitch)
                std::thread([&] { p->getControl()->SetCenterMode(3); }).join();
            if (k == pauseAt)
            {
                // The timer's tick once no block has ended for a second
                // (the block before ended just now).
                waitPast(std::chrono::steady_clock::now(), 1100);
                Inside(p)._ServiceMessageThread();
            }
        });
    };
    const std::vector<float> expected = render(-1);
    for (const int pauseAt : {kSwitch + 2, kSwitch + 12})
    {
        SCOPED_TRACE("a pause of a second before block " + std::to_string(pauseAt));
        const auto [block, output] = firstDifference(expected, render(pauseAt));
        EXPECT_EQ(block, -1) << "the render differs from block " << block << ", output " << output;
    }
}

// A render that starts right after real-time blocks takes its changes as
// one that starts a while later: however recently the last real-time
// block ended, none counts as running once the host renders offline (a
// switch would otherwise go to the control thread and wait for real-time
// blocks that never come). The render's first block switches the output
// mode, from the render thread as a host's automation would.
TEST_F(ProcRender, ARenderRightAfterRealTimeBlocksTakesItsChangesAsALaterOne)
{
    constexpr int kRenderBlocks = 16;
    constexpr int kRealtimeBlocks = 20;
    std::array<std::vector<float>, 2> renders;
    for (const int pauseMs : {0, 400})
    {
        SCOPED_TRACE("the render " + std::to_string(pauseMs) + " ms after the real-time blocks");
        auto p = makeControlledProcessor();
        p->prepareToPlay(kRate, kBlock);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        std::thread([&] {
            juce::AudioBuffer<float> silence(kOutputs, kBlock);
            for (int k = 0; k < kRealtimeBlocks; ++k)
            {
                silence.clear();
                process(*p, silence);
            }
        }).join();
        waitPast(std::chrono::steady_clock::now(), pauseMs);
        renders[pauseMs == 0 ? 0 : 1] = renderScript(*p, kRenderBlocks, [&](int k, bool changesSet) {
            if (k == 0 && !changesSet)
                p->SetOutputMode(1);
        });
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        EXPECT_EQ(p->getPlayingOutputMode(), 1);
    }
    const auto [block, output] = firstDifference(renders[0], renders[1]);
    EXPECT_EQ(block, -1) << "the renders differ from block " << block << ", output " << output;
}

} // namespace proc_render_test
