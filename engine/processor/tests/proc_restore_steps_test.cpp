// A state restored while a sine plays and parameters move steps no output:
// what the restore changes of the units that play (the late list, a group's
// centre adder) reaches them with the version that plays the restored
// layout, at its fade, never before it. Rendered offline, so that the
// blocks wait for every change set before them and the result is the same
// on every run; the restore comes from another thread between two blocks,
// as a host's does.
#include "proc_fixture.h"

#include "QPControl.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace proc_restore_steps_test {

using namespace proctest;

constexpr int kBlock = 256;
constexpr double kRate = 48000.0;
constexpr float kFrequency = 440.0f;
constexpr int kRestoreAt = 24;    // the restore comes before this block
constexpr int kBlocks = 72;       // the render
constexpr int kFirstCounted = 16; // the units' echoes of the first blocks have set in

class ProcRestoreSteps : public ProcessorTest
{
};

// The parameters a host automates, at block k: glides that never stop.
void automate(CQPProcessor& p, int k)
{
    const float x = 0.5f + 0.3f * std::sin(0.21f * static_cast<float>(k));
    p.setParameter(kParamSpace, x);
    p.setParameter(kParamDepth, 1.0f - x);
    p.setParameter(kParamDivergence, 0.5f * x);
    p.setParameter(kParamStrength, 0.3f + 0.5f * x);
    p.setParameter(kParamVolume, 0.4f + 0.4f * x);
}

// The steps of an output: samples whose second difference exceeds what a
// sine of the test's frequency at the output's level can give, plus one
// sample's worth of its slope (6 % of its level). The level is the peak over
// the block and the one before, so that a fade or a glide passes and a
// step of a few percent does not.
struct SStep
{
    int block = -1, output = -1;
    float size = 0.0f; // over the output's level
};

SStep firstStep(const std::vector<std::vector<float>>& outputs, int fromBlock)
{
    const double s = std::sin(std::numbers::pi * kFrequency / kRate);
    const double bound = 4.0 * s * s + 2.0 * s;
    for (int k = fromBlock; k < kBlocks; ++k)
        for (size_t o = 0; o < outputs.size(); ++o)
        {
            const std::vector<float>& y = outputs[o];
            const auto from = static_cast<size_t>(k - 1) * kBlock;
            const auto to = static_cast<size_t>(k + 1) * kBlock;
            float level = 0.0f;
            for (size_t i = from; i < to; ++i)
                level = std::max(level, std::fabs(y[i]));
            for (size_t i = static_cast<size_t>(k) * kBlock; i < to; ++i)
            {
                const double d2 = static_cast<double>(y[i]) - 2.0 * y[i - 1] + y[i - 2];
                if (std::fabs(d2) > level * bound + 1e-5)
                    return {k, static_cast<int>(o), static_cast<float>(std::fabs(d2) / std::max(level, 1e-9f))};
            }
        }
    return {};
}

// The processor's state with another output mode.
juce::MemoryBlock stateWithOutput(CQPProcessor& p, int outputMode)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    if (xml == nullptr)
        return {};
    xml->setAttribute("Output_Mode", outputMode);
    juce::MemoryBlock changed;
    juce::AudioProcessor::copyXmlToBinary(*xml, changed);
    return changed;
}

// Both room variants (a convolution room, the late reverberation) and
// output modes that move the centre adders of groups 3 and 4 and the late
// list both ways.
TEST_F(ProcRestoreSteps, ARestoreWhileParametersMoveStepsNoOutput)
{
    struct SCase
    {
        int room; // Ambience value 0 .. 7: even a convolution room, odd the late one
        int from, to;
    };
    const SCase cases[] = {{4, 2, 4}, {4, 4, 1}, {5, 2, 4}, {5, 4, 1}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE("room " + std::to_string(c.room) + ", output mode " + std::to_string(c.from) + " -> "
                     + std::to_string(c.to));
        auto p = makeControlledProcessor();
        p->prepareToPlay(kRate, kBlock);
        p->setParameter(kParamAmbience, (static_cast<float>(c.room) + 0.5f) / 8.0f);
        p->SetOutputMode(c.from);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        ASSERT_TRUE(p->waitForParameterApplier(10000));
        const juce::MemoryBlock state = stateWithOutput(*p, c.to);
        ASSERT_GT(state.getSize(), 0u);

        std::vector<std::vector<float>> outputs(kOutputs, std::vector<float>(static_cast<size_t>(kBlocks) * kBlock));
        std::thread render([&] {
            p->setNonRealtime(true);
            juce::AudioBuffer<float> b(kOutputs, kBlock);
            for (int k = 0; k < kBlocks; ++k)
            {
                if (k == kRestoreAt)
                {
                    std::thread host(
                        [&] { p->setStateInformation(state.getData(), static_cast<int>(state.getSize())); });
                    host.join();
                }
                automate(*p, k);
                fillSine(b, kBlock, static_cast<long long>(k) * kBlock);
                process(*p, b);
                for (int o = 0; o < kOutputs; ++o)
                    std::copy(b.getReadPointer(o), b.getReadPointer(o) + kBlock,
                              outputs[static_cast<size_t>(o)].begin() + static_cast<long>(k) * kBlock);
            }
        });
        render.join();
        EXPECT_EQ(p->getPlayingOutputMode(), c.to);
        const SStep step = firstStep(outputs, kFirstCounted);
        EXPECT_EQ(step.block, -1) << "output " << step.output << " steps by " << step.size << " of its level in block "
                                  << step.block << " (the restore came before block " << kRestoreAt << ")";
    }
}

} // namespace proc_restore_steps_test
