// The plug-in state chunk through the processor: what a saved chunk brings
// back into another instance, and which chunks are refused.
#include "short_rooms_fixture.h"

#include <cstring>
#include <string>
#include <vector>

using namespace proctest;

namespace chunk_processor_test {

class ChunkProcessor : public ShortRoomsProcessorTest
{
};

TEST_F(ChunkProcessor, ASavedChunkRestoresModesRoutingAndParameterValues)
{
    auto source = prepared();
    source->SetOutputMode(4);
    source->getControl()->SetOutChannel(15, kLabelHL);
    source->getControl()->SetCenterMode(0);
    source->setParameter(kParamDepth, 0.9f);
    source->setParameter(kParamVolume, 0.25f);
    source->setParameter(kParamAmbience, 0.625f);
    source->setParameter(kParamSpace, 1.0f / 3.0f); // no short decimal form
    juce::MemoryBlock chunk;
    source->getStateInformation(chunk);
    const std::unique_ptr<juce::XmlElement> xml = juce::AudioProcessor::getXmlFromBinary(chunk.getData(),
                                                                                         static_cast<int>(chunk.getSize()));
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("Quin-Tara-Pro"));
    EXPECT_EQ(xml->getIntAttribute("Output_Mode"), 4);
    EXPECT_EQ(xml->getIntAttribute("FollowDAWvolume"), 1);
    EXPECT_EQ(xml->getStringAttribute("Param_0"), "0.25");
    EXPECT_EQ(xml->getStringAttribute("Param_4"), "0.9");
    // The values come after every attribute an older reader knows, in index order.
    const int follow = [&] {
        for (int i = 0; i < xml->getNumAttributes(); ++i)
            if (xml->getAttributeName(i) == "FollowDAWvolume")
                return i;
        return -1;
    }();
    ASSERT_GE(follow, 0);
    ASSERT_EQ(xml->getNumAttributes(), follow + 1 + kNumQPParameters);
    for (int i = 0; i < kNumQPParameters; ++i)
        EXPECT_EQ(xml->getAttributeName(follow + 1 + i), "Param_" + juce::String(i));

    auto target = prepared();
    target->setParameter(kParamDepth, 0.2f);
    target->setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
    ASSERT_TRUE(target->getControl()->WaitForPresetThread());
    const SQPState s = stateOf(*target);
    EXPECT_EQ(s.nOutputMode, 4);
    EXPECT_EQ(s.nCenterMode, 0);
    EXPECT_EQ(s.nOutputRouting[kLabelHL], 15);
    EXPECT_EQ(target->getOutputMode(), 4);
    EXPECT_EQ(target->getCenterMode(), 0);
    EXPECT_EQ(target->getLabelOutput(kLabelHL), 15);
    for (int i = 0; i < kNumQPParameters; ++i)
    {
        EXPECT_EQ(target->getParameter(i), source->getParameter(i)) << i;
        EXPECT_EQ(s.fParams[i], source->getParameter(i)) << i;
    }
    EXPECT_FLOAT_EQ(s.fDepthValue, 0.9f);
    EXPECT_EQ(s.nRoomIndex, 2); // Ambience "Large 2"
    EXPECT_EQ(s.bConvolutionVariant, 0);
}

TEST_F(ChunkProcessor, OnlyTheParameterValuesAChunkHoldsChange)
{
    auto source = prepared();
    juce::MemoryBlock chunk;
    source->getStateInformation(chunk);
    const std::unique_ptr<juce::XmlElement> saved = juce::AudioProcessor::getXmlFromBinary(chunk.getData(),
                                                                                           static_cast<int>(chunk.getSize()));
    ASSERT_NE(saved, nullptr);

    // Values a chunk may hold in place of ours, and what becomes of them:
    // non-numbers and non-finite numbers are ignored, finite numbers clamped.
    struct Case
    {
        const char* text;
        float expected; // < 0: the value stays
    };
    const Case cases[] = {{"0.5", 0.5f},  {"1.5", 1.0f},   {"-2", 0.0f},  {"1e-3", 0.001f}, {"nan", -1},
                          {"inf", -1},    {"-inf", -1},    {"1e99", -1},  {"abc", -1},      {"", -1},
                          {" 0.5", -1},   {"0.5 ", -1},    {"0,5", -1},   {"+0.5", -1},     {"0x1p-1", -1}};
    for (const Case& c : cases)
    {
        auto target = prepared();
        target->setParameter(kParamDepth, 0.2f);
        target->setParameter(kParamVolume, 0.6f);
        juce::XmlElement xml(*saved);
        for (int i = 0; i < kNumQPParameters; ++i)
            xml.removeAttribute("Param_" + juce::String(i));
        xml.setAttribute("Param_4", c.text);
        juce::MemoryBlock edited;
        juce::AudioProcessor::copyXmlToBinary(xml, edited);
        target->setStateInformation(edited.getData(), static_cast<int>(edited.getSize()));
        ASSERT_TRUE(target->getControl()->WaitForPresetThread());
        EXPECT_EQ(target->getParameter(kParamDepth), c.expected < 0 ? 0.2f : c.expected) << c.text;
        EXPECT_EQ(target->getParameter(kParamVolume), 0.6f) << c.text;
        EXPECT_FLOAT_EQ(stateOf(*target).fDepthValue, c.expected < 0 ? 0.2f : c.expected) << c.text;
    }

    // A new instance takes Volume 0 from a chunk, although the repeat filter
    // of setParameter starts at (0, 0).
    auto fresh = makeControlledProcessor();
    juce::XmlElement xml(*saved);
    xml.setAttribute("Param_0", "0");
    juce::MemoryBlock zero;
    juce::AudioProcessor::copyXmlToBinary(xml, zero);
    fresh->setStateInformation(zero.getData(), static_cast<int>(zero.getSize()));
    EXPECT_EQ(fresh->getParameter(kParamVolume), 0.0f);
}

TEST_F(ChunkProcessor, BeforeTheFirstPrepareARestoreOnlyFillsTheState)
{
    auto source = prepared();
    source->SetOutputMode(6);
    juce::MemoryBlock chunk;
    source->getStateInformation(chunk);

    auto target = makeControlledProcessor();
    const int before = target->getOutputMode();
    target->setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
    EXPECT_EQ(target->getOutputMode(), before);
    EXPECT_EQ(stateOf(*target).nOutputMode, 6);
    target->prepareToPlay(48000.0, 512);
    ASSERT_TRUE(target->getControl()->WaitForPresetThread());
    EXPECT_EQ(target->getOutputMode(), 6);
}

TEST_F(ChunkProcessor, OtherChunksGoToTheLegacyReaderWhichTakesOneSize)
{
    auto p = prepared();
    const SQPState before = stateOf(*p);

    // Binary XML with another root, and plain bytes of the wrong sizes.
    juce::XmlElement other("Other");
    other.setAttribute("Output_Mode", 6);
    juce::MemoryBlock otherChunk;
    juce::AudioProcessor::copyXmlToBinary(other, otherChunk);
    p->setStateInformation(otherChunk.getData(), static_cast<int>(otherChunk.getSize()));
    std::vector<unsigned char> bytes(2791, 0x5a);
    p->setStateInformation(bytes.data(), 2791);
    p->setStateInformation(bytes.data(), 0);
    p->setStateInformation(nullptr, 2792);
    SQPState now = stateOf(*p);
    EXPECT_EQ(std::memcmp(&before, &now, sizeof now), 0);

    // 2792 bytes that are not XML: the legacy state, bounded and applied;
    // its parameter block is not taken.
    p->setParameter(kParamDepth, 0.2f);
    SQPState legacy = QPState::s_StateDefault;
    for (float& v : legacy.fParams)
        v = 0.9f;
    legacy.nOutputMode = 5;
    legacy.nCenterMode = 77;
    legacy.nOutputRouting[kLabelT] = 300;
    bytes.assign(2792, 0);
    std::memcpy(bytes.data(), &legacy, sizeof legacy);
    p->setStateInformation(bytes.data(), 2792);
    ASSERT_TRUE(p->getControl()->WaitForPresetThread());
    now = stateOf(*p);
    EXPECT_EQ(now.nOutputMode, 5);
    EXPECT_EQ(now.nCenterMode, 5);
    for (int l = 0; l < kNumLabels; ++l)
    {
        EXPECT_GE(now.nOutputRouting[l], -1) << l;
        EXPECT_LE(now.nOutputRouting[l], 15) << l;
    }
    EXPECT_EQ(p->getOutputMode(), 5);
    EXPECT_EQ(p->getCenterMode(), 5);
    EXPECT_EQ(p->getParameter(kParamDepth), 0.2f);
    EXPECT_EQ(p->getParameter(kParamVolume), QPParams::GetParameterDefaultValue(kParamVolume));
}

// The EQ parameter is the EQ switch: a fresh instance plays with the EQ on
// and its parameter says so. Set before the first block, either value takes
// effect; a wrapper sends a value only when it differs from the parameter's,
// so the two must agree from the start.
TEST_F(ChunkProcessor, TheEQParameterIsWhatTheFirstBlockPlays)
{
    for (const float value : {-1.0f, 0.0f, 1.0f}) // -1: none set
    {
        SCOPED_TRACE(value);
        auto p = makeControlledProcessor();
        juce::AudioProcessorParameter* eq = p->getParameters()[kParamEQ];
        EXPECT_EQ(eq->getDefaultValue(), 1.0f);
        EXPECT_EQ(eq->getValue(), 1.0f);
        if (value >= 0.0f && value != eq->getValue()) // as the wrappers do
            eq->setValueNotifyingHost(value);
        p->prepareToPlay(48000.0, 512);
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        ASSERT_TRUE(p->waitForParameterApplier(10000));
        auto b = noiseBuffer(kOutputs, 2, 512, 7);
        process(*p, b);
        const bool on = value != 0.0f;
        EXPECT_EQ(p->isEQOn(), on);
        EXPECT_EQ(stateOf(*p).nEqOn, on ? 1 : 0);
        EXPECT_EQ(eq->getValue(), on ? 1.0f : 0.0f);
    }
}

// A stored state whose "EQ_On" and EQ value disagree (older instances saved
// "EQ_On" 1 with the value at 0) loads as its "EQ_On" says, into an instance
// with the EQ on or off, and the parameter the host sees reports it; saved
// again, the two agree. The older binary state carries only the switch: the
// parameter follows it too.
TEST_F(ChunkProcessor, AStateLoadsTheEQItsSwitchSaysAndTheParameterReportsIt)
{
    for (const bool targetOn : {true, false})
        for (const int eqOn : {0, 1})
            for (const char* value : {"0", "1", ""})
            {
                SCOPED_TRACE(std::string("target ") + (targetOn ? "on" : "off") + ", EQ_On " + std::to_string(eqOn)
                             + ", Param_9 " + value);
                auto target = prepared();
                juce::AudioProcessorParameter* eq = target->getParameters()[kParamEQ];
                if (!targetOn)
                    eq->setValueNotifyingHost(0.0f);
                juce::XmlElement xml("Quin-Tara-Pro");
                xml.setAttribute("EQ_On", eqOn);
                if (*value != 0)
                    xml.setAttribute("Param_9", value);
                juce::MemoryBlock chunk;
                juce::AudioProcessor::copyXmlToBinary(xml, chunk);
                target->setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
                ASSERT_TRUE(target->waitForParameterApplier(10000));
                ASSERT_TRUE(target->getControl()->WaitForPresetThread());
                auto b = noiseBuffer(kOutputs, 2, 512, 8);
                process(*target, b);
                EXPECT_EQ(target->isEQOn(), eqOn != 0);
                EXPECT_EQ(stateOf(*target).nEqOn, eqOn);
                EXPECT_EQ(eq->getValue(), static_cast<float>(eqOn));

                juce::MemoryBlock again;
                target->getStateInformation(again);
                const auto saved =
                    juce::AudioProcessor::getXmlFromBinary(again.getData(), static_cast<int>(again.getSize()));
                ASSERT_NE(saved, nullptr);
                EXPECT_EQ(saved->getIntAttribute("EQ_On"), eqOn);
                EXPECT_EQ(saved->getStringAttribute("Param_9"), eqOn != 0 ? "1" : "0");
            }

    for (const int eqOn : {0, 1})
    {
        auto p = prepared();
        juce::AudioProcessorParameter* eq = p->getParameters()[kParamEQ];
        eq->setValueNotifyingHost(eqOn != 0 ? 0.0f : 1.0f);
        ASSERT_TRUE(p->waitForParameterApplier(10000));
        SQPState legacy = QPState::s_StateDefault;
        legacy.nEqOn = eqOn;
        std::vector<char> bytes(2792, 0);
        std::memcpy(bytes.data(), &legacy, sizeof legacy);
        p->setStateInformation(bytes.data(), 2792);
        ASSERT_TRUE(p->waitForParameterApplier(10000));
        ASSERT_TRUE(p->getControl()->WaitForPresetThread());
        auto b = noiseBuffer(kOutputs, 2, 512, 9);
        process(*p, b);
        EXPECT_EQ(p->isEQOn(), eqOn != 0) << "binary state, EQ " << eqOn;
        EXPECT_EQ(eq->getValue(), static_cast<float>(eqOn)) << "binary state, EQ " << eqOn;
    }
}

} // namespace chunk_processor_test
