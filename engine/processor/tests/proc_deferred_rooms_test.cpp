// An LV2 instance's rooms wait for its first block: JUCE's wrapper prepares
// an instance as it makes it and hosts restore it right after, so building
// the default room at the preparation only built what the restore replaced.
// A restore first builds only its own room; without one the first block
// asks for the default room, offline before it plays (the render is the one
// of an instance prepared as the other wrappers do), in real time on the
// parameter applier's thread.
#include "proc_fixture.h"

#include "EffConvolution.h"
#include "QPControl.h"

#include <chrono>
#include <string>
#include <vector>

namespace proc_deferred_rooms_test {

using namespace proctest;

constexpr int kBlock = 512;

class ProcDeferredRooms : public ProcessorTest
{
};

std::unique_ptr<CQPProcessor> preparedInstance(bool lv2)
{
    // As the wrappers make their processors: the type is taken at construction.
    juce::AudioProcessor::setTypeOfNextNewPlugin(lv2 ? juce::AudioProcessor::wrapperType_LV2
                                                     : juce::AudioProcessor::wrapperType_Undefined);
    auto p = std::make_unique<CQPProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    p->prepareToPlay(48000.0, kBlock);
    return p;
}

// The rooms of the convolution units installed, one per unit.
std::vector<std::string> rooms(const CQPProcessor& p)
{
    std::vector<std::string> names;
    for (int g = 0; g < kNumEffectGroups; ++g)
        if (const auto* u = dynamic_cast<const CEffConvolution*>(p.getConvolution(g)))
            names.push_back(u->GetRoomFileName());
    return names;
}

// p's state with the Ambience parameter at `value`.
juce::MemoryBlock stateWithAmbience(CQPProcessor& p, float value)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    if (xml == nullptr)
        return {};
    xml->setAttribute("Param_" + juce::String(kParamAmbience), value);
    juce::MemoryBlock changed;
    juce::AudioProcessor::copyXmlToBinary(*xml, changed);
    return changed;
}

TEST_F(ProcDeferredRooms, ARestoreBeforeTheFirstBlockBuildsOnlyItsOwnRoom)
{
    auto p = preparedInstance(true);
    CQPControl& control = *p->getControl();
    ASSERT_TRUE(control.WaitForPresetThread());
    EXPECT_TRUE(control.HasDeferredPreset());
    EXPECT_EQ(control.GetPresetApplyCount(), 0);
    EXPECT_TRUE(rooms(*p).empty()); // the default room was not built

    const juce::MemoryBlock state = stateWithAmbience(*p, 0.5625f); // "Large 1"
    ASSERT_GT(state.getSize(), 0u);
    p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_FALSE(control.HasDeferredPreset()); // the restore's application took its place
    p->setNonRealtime(true);
    auto b = noiseBuffer(kOutputs, 2, kBlock, 3);
    process(*p, b);
    const auto built = rooms(*p);
    ASSERT_FALSE(built.empty());
    for (const std::string& room : built)
        EXPECT_EQ(room, "QPLarge.zir");
}

TEST_F(ProcDeferredRooms, WithoutARestoreAnOfflineRenderIsTheUsualOne)
{
    // The deferred instance asks for its room at its first block and waits
    // for it there, as the usual one waits for the room its preparation
    // asked for: the same samples from the first block on.
    auto deferred = preparedInstance(true);
    auto usual = preparedInstance(false);
    ASSERT_FALSE(usual->getControl()->HasDeferredPreset());
    deferred->setNonRealtime(true);
    usual->setNonRealtime(true);
    for (int k = 0; k < 24; ++k)
    {
        auto a = noiseBuffer(kOutputs, 2, kBlock, 40u + static_cast<unsigned>(k));
        auto b = a;
        process(*deferred, a);
        process(*usual, b);
        if (k == 0)
        {
            ASSERT_FALSE(rooms(*deferred).empty());
        }
        for (int c = 0; c < kOutputs; ++c)
            ASSERT_EQ(std::memcmp(a.getReadPointer(c), b.getReadPointer(c), sizeof(float) * kBlock), 0)
                << "block " << k << ", output " << c;
    }
    EXPECT_EQ(rooms(*deferred), rooms(*usual));
}

TEST_F(ProcDeferredRooms, InRealTimeTheFirstBlocksBringTheDefaultRoom)
{
    auto p = preparedInstance(true);
    ASSERT_TRUE(p->getControl()->HasDeferredPreset());
    // The blocks go on while the applier's thread asks for the room and the
    // control thread builds it; they never wait for either.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int k = 0;
    while ((rooms(*p).empty() || p->hasPendingUnits()) && std::chrono::steady_clock::now() < deadline)
    {
        auto b = noiseBuffer(kOutputs, 2, kBlock, 70u + static_cast<unsigned>(k++));
        process(*p, b);
    }
    EXPECT_FALSE(p->getControl()->HasDeferredPreset());
    const auto built = rooms(*p);
    ASSERT_FALSE(built.empty());
    for (const std::string& room : built)
        EXPECT_EQ(room, "QPMedium.zir");
}

} // namespace proc_deferred_rooms_test
