// A restored state is one change like any other: the latency the host is
// told equals the outputs' delay from the first block after it, whether
// the state comes before the preparation, between it and the first block,
// or while blocks play; and a restore while playing leaves no longer gap
// than the same centre change made by its setter.
#include "proc_fixture.h"

#include "QPControl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace proc_restore_test {

using namespace proctest;

constexpr int kBlock = 256;
constexpr double kRate = 48000.0;
constexpr int kCompensation = 4095; // the advanced centre's delay

// One centre change from one class to another (Classic and Standard: 0 to
// 2; advanced: 3 to 5).
struct SCentreChange
{
    int from, to;
};
constexpr std::array<SCentreChange, 4> kClassPairs{{{0, 2}, {1, 3}, {4, 0}, {3, 5}}};

std::string nameOf(const SCentreChange& c)
{
    return "centre " + std::to_string(c.from) + " -> " + std::to_string(c.to);
}

// The processor's state with another centre mode.
juce::MemoryBlock stateWithCentre(CQPProcessor& p, int centre)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    if (xml == nullptr)
        return {};
    xml->setAttribute("Center_Mode", centre);
    juce::MemoryBlock changed;
    juce::AudioProcessor::copyXmlToBinary(*xml, changed);
    return changed;
}

void restore(CQPProcessor& p, const juce::MemoryBlock& state)
{
    p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
}

// The outputs' delay behind an impulse on the left input: where the first
// of L, R and C reaches a thousandth of their peak (-1: nothing came out).
using Fronts = std::array<const std::vector<float>*, 3>;
int delayOf(const Fronts& outs, long impulseAt)
{
    float peak = 0.0f;
    for (const auto* out : outs)
        for (float v : *out)
            peak = std::max(peak, std::fabs(v));
    if (peak <= 0.0f)
        return -1;
    long first = -1;
    for (const auto* out : outs)
        for (size_t i = static_cast<size_t>(impulseAt); i < out->size(); ++i)
            if (std::fabs((*out)[i]) >= 1e-3f * peak)
            {
                if (first < 0 || static_cast<long>(i) < first)
                    first = static_cast<long>(i);
                break;
            }
    return first < 0 ? -1 : static_cast<int>(first - impulseAt);
}

// Blocks on the calling thread: silence, then an impulse, for as long as
// the longest delay and some.
int measureOnThisThread(CQPProcessor& p)
{
    constexpr int kBlocks = 24; // 6144 samples
    constexpr long kImpulseAt = 2 * kBlock + 17;
    std::array<std::vector<float>, 3> out;
    juce::AudioBuffer<float> b(kOutputs, kBlock);
    for (int k = 0; k < kBlocks; ++k)
    {
        b.clear();
        const long first = static_cast<long>(k) * kBlock;
        if (kImpulseAt >= first && kImpulseAt < first + kBlock)
            b.setSample(0, static_cast<int>(kImpulseAt - first), 0.5f);
        process(p, b);
        for (int c = 0; c < 3; ++c)
            out[static_cast<size_t>(c)].insert(out[static_cast<size_t>(c)].end(), b.getReadPointer(c),
                                               b.getReadPointer(c) + kBlock);
    }
    return delayOf({&out[0], &out[1], &out[2]}, kImpulseAt);
}

// An audio thread paced as a DAW's: a sine, or silence with an impulse
// when asked, output by output, into buffers allocated before it starts.
class Runner
{
public:
    static constexpr size_t kStored = 2048; // blocks, 11 s

    Runner(CQPProcessor& processor, bool sine) : p(processor), withSine(sine)
    {
        for (auto& o : outputs)
            o.assign(kStored * kBlock, 0.0f);
        audio = std::thread([this] { loop(); });
    }
    ~Runner() { stop(); }
    void stop()
    {
        stopping = true;
        if (audio.joinable())
            audio.join();
    }
    bool waitBlocks(int count)
    {
        const int target = blocks.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (blocks.load() < target)
        {
            if (std::chrono::steady_clock::now() > deadline || blocks.load() >= static_cast<int>(kStored))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // An impulse at the start of the next block; returns its sample.
    long impulseNext()
    {
        impulseBlock = blocks.load() + 1;
        return static_cast<long>(impulseBlock.load()) * kBlock;
    }
    int blockCount() const { return blocks.load(); }
    // The latency the host read after each block.
    const std::vector<int>& latencies() const { return reported; }
    const std::vector<float>& output(int c) const { return outputs[static_cast<size_t>(c)]; }

private:
    void loop()
    {
        juce::AudioBuffer<float> b(kOutputs, kBlock);
        juce::MidiBuffer midi;
        reported.reserve(kStored);
        auto next = std::chrono::steady_clock::now();
        const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 * kBlock / kRate));
        while (!stopping.load() && blocks.load() < static_cast<int>(kStored))
        {
            const int k = blocks.load();
            if (withSine)
                fillSine(b, kBlock, static_cast<long long>(k) * kBlock);
            else
            {
                b.clear();
                if (k == impulseBlock.load())
                    b.setSample(0, 0, 0.5f);
            }
            p.processBlock(b, midi);
            reported.push_back(p.getLatencySamples());
            for (int c = 0; c < kOutputs; ++c)
                std::copy(b.getReadPointer(c), b.getReadPointer(c) + kBlock,
                          outputs[static_cast<size_t>(c)].begin() + static_cast<long>(k) * kBlock);
            ++blocks;
            next += period;
            std::this_thread::sleep_until(next);
            if (std::chrono::steady_clock::now() > next + 10 * period)
                next = std::chrono::steady_clock::now();
        }
    }

    CQPProcessor& p;
    const bool withSine;
    std::array<std::vector<float>, kOutputs> outputs;
    std::vector<int> reported;
    std::atomic<bool> stopping{false};
    std::atomic<int> blocks{0};
    std::atomic<int> impulseBlock{-1};
    std::thread audio;
};

bool playsCentre(const CQPProcessor& p, Runner& runner, int m)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (p.getPlayingCenterMode() != m && std::chrono::steady_clock::now() < deadline)
        if (!runner.waitBlocks(1))
            return false;
    return p.getPlayingCenterMode() == m;
}

// The longest run of silent samples on output c from block `first` on.
long longestSilence(const Runner& runner, int c, int first, int end)
{
    const auto& x = runner.output(c);
    long longest = 0;
    long run = 0;
    for (size_t i = static_cast<size_t>(first) * kBlock; i < static_cast<size_t>(end) * kBlock; ++i)
    {
        run = x[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class ProcRestore : public ProcessorTest
{
protected:
    static std::unique_ptr<CQPProcessor> preparedIn(int centre)
    {
        auto p = makeControlledProcessor();
        p->prepareToPlay(kRate, kBlock);
        p->getControl()->SetCenterMode(centre);
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        return p;
    }
};

// Restored before the preparation (a VST3 host sets the state before it
// activates the plug-in, and asks for the latency before that too), or
// between the preparation and the first block (an LV2 host: the wrapper
// prepares at instantiation): the latency read before the first block is the
// delay the outputs then play with.
TEST_F(ProcRestore, AStateRestoredBeforeTheFirstBlockReportsTheOutputsDelay)
{
    for (const SCentreChange& c : kClassPairs)
        for (const bool beforePreparation : {true, false})
        {
            SCOPED_TRACE(nameOf(c) + (beforePreparation ? ", before the preparation" : ", before the first block"));
            juce::MemoryBlock state;
            {
                const auto donor = preparedIn(c.to);
                state = stateWithCentre(*donor, c.to);
            }
            ASSERT_GT(state.getSize(), 0u);
            std::unique_ptr<CQPProcessor> p;
            if (beforePreparation)
            {
                p = makeControlledProcessor();
                p->getControl()->SetCenterMode(c.from);
                restore(*p, state);
                EXPECT_EQ(p->getLatencySamples(), c.to >= 3 ? kCompensation : 0) << "before the preparation";
                p->prepareToPlay(kRate, kBlock);
            }
            else
            {
                p = preparedIn(c.from);
                restore(*p, state);
            }
            ASSERT_TRUE(p->getControl()->WaitForPresetThread());
            const int reported = p->getLatencySamples();
            EXPECT_EQ(p->getCenterMode(), c.to);
            EXPECT_EQ(reported, c.to >= 3 ? kCompensation : 0);
            EXPECT_EQ(measureOnThisThread(*p), reported);
            EXPECT_EQ(p->getLatencySamples(), reported) << "after the blocks";
        }
}

// While blocks play in real time: once the restored mode plays, the latency
// the host reads after each block is the delay the outputs play with, in
// both directions.
TEST_F(ProcRestore, AStateRestoredWhilePlayingReportsTheOutputsDelay)
{
    for (const SCentreChange& c : kClassPairs)
    {
        SCOPED_TRACE(nameOf(c));
        auto p = preparedIn(c.from);
        const juce::MemoryBlock state = stateWithCentre(*p, c.to);
        ASSERT_GT(state.getSize(), 0u);
        Runner runner(*p, false);
        ASSERT_TRUE(runner.waitBlocks(40));
        restore(*p, state);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        ASSERT_TRUE(playsCentre(*p, runner, c.to)) << "the blocks never played the restored mode";
        ASSERT_TRUE(runner.waitBlocks(10)); // past the fade
        const int after = runner.blockCount();
        const long impulseAt = runner.impulseNext();
        ASSERT_TRUE(runner.waitBlocks(30));
        runner.stop();
        const int delay = delayOf({&runner.output(0), &runner.output(1), &runner.output(2)}, impulseAt);
        EXPECT_EQ(delay, c.to >= 3 ? kCompensation : 0);
        const auto& latencies = runner.latencies();
        ASSERT_GT(latencies.size(), static_cast<size_t>(after));
        EXPECT_EQ(std::count_if(latencies.begin() + after, latencies.end(), [&](int l) { return l != delay; }), 0)
            << "blocks after which the host read another latency than " << delay;
    }
}

// A restore while a sine plays changes the centre as SetCenterMode does:
// the outputs that play before and after (L and R, and C where both modes
// feed it) are silent no longer than with the setter.
TEST_F(ProcRestore, AStateRestoredWhilePlayingLeavesNoLongerGapThanTheModeChange)
{
    for (const SCentreChange& c : kClassPairs)
    {
        SCOPED_TRACE(nameOf(c));
        std::array<std::array<long, 3>, 2> gaps{}; // by setter / restore, by output L R C
        std::array<bool, 3> plays{};
        for (const bool byRestore : {false, true})
        {
            auto p = preparedIn(c.from);
            const juce::MemoryBlock state = stateWithCentre(*p, c.to);
            ASSERT_GT(state.getSize(), 0u);
            Runner runner(*p, true);
            ASSERT_TRUE(runner.waitBlocks(60));
            const int first = runner.blockCount();
            if (byRestore)
                restore(*p, state);
            else
                p->getControl()->SetCenterMode(c.to);
            ASSERT_TRUE(p->getControl()->WaitForPresetThread());
            ASSERT_TRUE(playsCentre(*p, runner, c.to));
            ASSERT_TRUE(runner.waitBlocks(40));
            runner.stop();
            const int end = runner.blockCount();
            for (int o = 0; o < 3; ++o)
            {
                const auto& x = runner.output(o);
                const auto peak = [&](int from, int to) {
                    float m = 0.0f;
                    for (size_t i = static_cast<size_t>(from) * kBlock; i < static_cast<size_t>(to) * kBlock; ++i)
                        m = std::max(m, std::fabs(x[i]));
                    return m;
                };
                plays[static_cast<size_t>(o)] = peak(first - 20, first) > 1e-3f && peak(end - 20, end) > 1e-3f;
                gaps[byRestore ? 1 : 0][static_cast<size_t>(o)] = longestSilence(runner, o, first, end);
            }
        }
        for (int o = 0; o < 3; ++o)
            if (plays[static_cast<size_t>(o)])
            {
                EXPECT_LE(gaps[1][static_cast<size_t>(o)], gaps[0][static_cast<size_t>(o)] + kBlock)
                    << "output " << o << ": the restore's longest silence against the setter's";
            }
    }
}

// Two changes made one right after the other while a sine plays, an input
// mode and then a centre mode without the advanced centre, leave no block
// silent on every output: the centre change is the difference from what
// the input change left, not a second switch on top of a silenced one.
TEST_F(ProcRestore, AnInputModeAndThenACentreModeLeaveNoSilentBlock)
{
    struct SCase
    {
        int fromInput, fromCentre, input, centre;
        int between; // blocks
    };
    // To a stereo input in an advanced centre mode a new centre fills first
    // (16 blocks): the centre change comes at once, or while it fills.
    const SCase cases[] = {{2, 3, 1, 1, 0}, {2, 3, 1, 1, 8}, {0, 4, 1, 2, 12}, {1, 3, 2, 1, 8}, {1, 1, 2, 0, 8}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE("input mode " + std::to_string(c.fromInput) + ", centre " + std::to_string(c.fromCentre)
                     + " -> input mode " + std::to_string(c.input) + ", centre " + std::to_string(c.centre) + " after "
                     + std::to_string(c.between) + " blocks");
        auto p = preparedIn(c.fromCentre);
        p->getControl()->SetInputMode(c.fromInput);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        Runner runner(*p, true);
        ASSERT_TRUE(runner.waitBlocks(60));
        const int first = runner.blockCount();
        p->getControl()->SetInputMode(c.input);
        ASSERT_TRUE(runner.waitBlocks(c.between));
        p->getControl()->SetCenterMode(c.centre);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        ASSERT_TRUE(playsCentre(*p, runner, c.centre));
        ASSERT_TRUE(runner.waitBlocks(40));
        runner.stop();
        EXPECT_EQ(p->getPlayingInputMode(), c.input);
        int silent = 0;
        for (int k = first; k < runner.blockCount(); ++k)
        {
            bool all = true;
            for (int o = 0; o < kOutputs && all; ++o)
            {
                const auto& x = runner.output(o);
                all = std::all_of(x.begin() + static_cast<long>(k) * kBlock,
                                  x.begin() + static_cast<long>(k + 1) * kBlock, [](float v) { return v == 0.0f; });
            }
            silent += all ? 1 : 0;
        }
        EXPECT_EQ(silent, 0) << "blocks silent on every output";
    }
}

} // namespace proc_restore_test
