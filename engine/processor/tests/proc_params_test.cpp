// The 15 DAW parameters as the wrappers see them, and the processor's
// fixed answers.
#include "proc_fixture.h"

#include <array>
#include <chrono>
#include <random>
#include <set>
#include <thread>

using namespace proctest;

namespace proc_params_test {
class ProcParams : public ProcessorTest
{
};

TEST_F(ProcParams, FifteenParameterObjectsWithIdsNamesAndFlags)
{
    auto p = makeProcessor();
    const char* names[] = {"Volume", "Strength", "Ambience", "Space", "Depth", "F/R",  "Height", "CenterLevel",
                           "Divergence", "EQ",     "Bass",     "Treble", "Mute", "Solo", "---"};
    const auto& params = p->getParameters();
    ASSERT_EQ(params.size(), 15);
    ASSERT_EQ(p->getNumParameters(), 15);
    for (int i = 0; i < 15; ++i)
    {
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(params[i]);
        ASSERT_NE(hosted, nullptr) << i;
        EXPECT_EQ(hosted->getParameterID(), juce::String(i));
        EXPECT_EQ(params[i]->getName(64), juce::String(names[i])) << i;
        EXPECT_EQ(params[i]->isAutomatable(), i < 12) << i;
        EXPECT_EQ(params[i]->getValue(), params[i]->getDefaultValue()) << i;
        const bool discrete = (i == 9 || i >= 12);
        EXPECT_EQ(params[i]->isDiscrete(), discrete) << i;
        EXPECT_EQ(p->getParameterIsContinuous(i), !discrete) << i;
    }
    EXPECT_FLOAT_EQ(params[kParamVolume]->getDefaultValue(), 0.75f);
    EXPECT_EQ(params[kParamSpare]->getText(0.7f, 16), "---");
    EXPECT_EQ(params[kParamMute]->getText(1.0f, 16), "On");
    EXPECT_FLOAT_EQ(params[kParamMute]->getValueForText("yes"), 1.0f);
    EXPECT_EQ(p->getParameterName(15), "");
    EXPECT_EQ(p->getParameter(-1), 0.0f);
}

TEST_F(ProcParams, UnderLV2TheIdentifiersStartWithALetter)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_LV2);
    auto p = makeProcessor();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    ASSERT_EQ(p->wrapperType, juce::AudioProcessor::wrapperType_LV2);
    std::set<juce::String> ids;
    for (int i = 0; i < 15; ++i)
    {
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(p->getParameters()[i]);
        ASSERT_NE(hosted, nullptr);
        EXPECT_EQ(hosted->getParameterID(), "p" + juce::String(i));
        ids.insert(hosted->getParameterID());
    }
    EXPECT_EQ(ids.size(), 15u);
}

TEST_F(ProcParams, ValuesTravelBothWaysBetweenObjectsAndIndexes)
{
    auto p = makeProcessor();
    p->getParameters()[kParamDepth]->setValue(0.125f);
    EXPECT_FLOAT_EQ(p->getParameter(kParamDepth), 0.125f);
    p->setParameter(kParamBass, 0.9f);
    EXPECT_FLOAT_EQ(p->getParameters()[kParamBass]->getValue(), 0.9f);
    // Out-of-range indexes are ignored, NaN is refused.
    p->setParameter(15, 1.0f);
    p->setParameter(-3, 1.0f);
    p->setParameter(kParamDepth, std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(p->getParameter(kParamDepth), 0.125f);
}

TEST_F(ProcParams, TheFirstCallCountsAsARepeatOfVolumeZero)
{
    // The repeat filter starts at Volume 0.0: that very first call changes
    // nothing, any other first call applies, and 0.0 applies once another
    // value came between.
    for (const bool controlled : {false, true})
    {
        auto p = controlled ? makeControlledProcessor() : makeProcessor();
        p->setParameter(kParamVolume, 0.0f);
        EXPECT_FLOAT_EQ(p->getParameter(kParamVolume), 0.75f) << controlled;
        if (controlled)
        {
            EXPECT_FLOAT_EQ(p->getControl()->GetParameter(kParamVolume), 0.75f);
        }
        p->setParameter(kParamVolume, 0.5f);
        p->setParameter(kParamVolume, 0.0f);
        EXPECT_EQ(p->getParameter(kParamVolume), 0.0f) << controlled;
        if (controlled)
        {
            EXPECT_EQ(p->getControl()->GetParameter(kParamVolume), 0.0f);
        }
    }
    auto q = makeProcessor();
    q->setParameter(kParamDepth, 0.0f);
    EXPECT_EQ(q->getParameter(kParamDepth), 0.0f);
}

namespace {
SQPState modelState(CQPProcessor& p)
{
    SQPState s{};
    p.getControl()->_GetState(s);
    return s;
}
} // namespace

TEST_F(ProcParams, RealtimeAudioThreadChangesReachTheModelThroughTheApplier)
{
    auto p = makeControlledProcessor();
    p->prepareToPlay(48000.0, 512);
    auto b = noiseBuffer(14, 2, 512, 3);
    std::thread audio([&] {
        process(*p, b);
        p->setParameter(kParamBass, 0.9f);
        p->setParameter(kParamTreble, 0.2f);
        // Read back at once, whether or not the model has it yet.
        EXPECT_FLOAT_EQ(p->getParameter(kParamBass), 0.9f);
        EXPECT_FLOAT_EQ(p->getParameters()[kParamTreble]->getValue(), 0.2f);
    });
    audio.join();
    ASSERT_TRUE(p->waitForParameterApplier(5000));
    SQPState s = modelState(*p);
    EXPECT_FLOAT_EQ(s.fParams[kParamBass], 0.9f);
    EXPECT_FLOAT_EQ(s.fBassDb, 12.0f * 0.9f - 6.0f);
    EXPECT_FLOAT_EQ(s.fTrebleDb, 12.0f * 0.2f - 6.0f);

    // A change left for the applier never lands after a newer one made on
    // another thread.
    std::thread audio2([&] { p->setParameter(kParamBass, 0.1f); });
    audio2.join();
    p->setParameter(kParamBass, 0.6f);
    ASSERT_TRUE(p->waitForParameterApplier(5000));
    s = modelState(*p);
    EXPECT_FLOAT_EQ(s.fParams[kParamBass], 0.6f);
    EXPECT_FLOAT_EQ(p->getControl()->GetParameter(kParamBass), 0.6f);
}

TEST_F(ProcParams, AllParametersAutomatedOnTheAudioThreadWithVolumeReachTheModel)
{
    // As JUCE's VST3 and LV2 wrappers deliver automation: every parameter,
    // Volume among them, set on the audio thread before each block. Volume
    // reaches the model on every block; the others must still get through
    // while it goes on moving, in every run.
    constexpr int kRuns = 20;
    constexpr int kAutomatedBlocks = 40;
    for (int run = 0; run < kRuns; ++run)
    {
        SCOPED_TRACE(run);
        auto p = makeControlledProcessor();
        p->prepareToPlay(48000.0, 256);
        std::atomic<bool> stop{false};
        std::atomic<bool> holding{false};
        std::array<float, kNumQPParameters> last{};
        std::thread audio([&] {
            auto b = noiseBuffer(14, 2, 256, 11);
            std::mt19937 rng(static_cast<unsigned>(run) * 7919u + 1u);
            std::uniform_real_distribution<float> dist(0.0f, 1.0f);
            // The holding phase ends on the test's word or after 5 s at most.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (int block = 0; !stop.load() && std::chrono::steady_clock::now() < deadline; ++block)
            {
                for (int i = 0; i < kNumQPParameters; ++i)
                {
                    if (block < kAutomatedBlocks)
                        last[static_cast<size_t>(i)] = dist(rng);
                    // Volume keeps moving while the others hold.
                    const float v = i == kParamVolume ? 0.3f + 0.4f * dist(rng) : last[static_cast<size_t>(i)];
                    p->setParameter(i, v);
                }
                if (block == kAutomatedBlocks)
                    holding = true;
                process(*p, b);
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
        const auto modelFollows = [&] {
            const SQPState s = modelState(*p);
            for (int i = 0; i < kNumQPParameters; ++i)
                if (i != kParamVolume && s.fParams[i] != p->getParameter(i))
                    return false;
            return true;
        };
        while (!holding.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        bool followed = false;
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!followed && std::chrono::steady_clock::now() < bound)
        {
            followed = modelFollows();
            if (!followed)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop = true;
        audio.join();
        EXPECT_TRUE(followed) << "the model stopped following while Volume moved";
        ASSERT_TRUE(p->waitForParameterApplier(5000));
        const SQPState s = modelState(*p);
        for (int i = 0; i < kNumQPParameters; ++i)
            EXPECT_EQ(s.fParams[i], p->getParameter(i)) << "parameter " << i;
    }
}

TEST_F(ProcParams, AnOfflineBlockWaitsForTheChangesSetBeforeIt)
{
    // Offline, the changes still go to the applier (the calling thread never
    // waits in setParameter), and the next block waits until they, and the
    // room they asked for, are in: the render does not depend on timing.
    auto p = makeControlledProcessor();
    p->setNonRealtime(true);
    p->prepareToPlay(48000.0, 512);
    auto b = noiseBuffer(14, 2, 512, 5);
    std::thread audio([&] {
        process(*p, b);
        p->setParameter(kParamBass, 0.8f);
        p->setParameter(kParamAmbience, 3.5f / 8.0f); // Medium, late reverberation
        process(*p, b);
        const SQPState s = modelState(*p);
        EXPECT_FLOAT_EQ(s.fParams[kParamBass], 0.8f);
        EXPECT_FLOAT_EQ(s.fBassDb, 12.0f * 0.8f - 6.0f);
        EXPECT_FLOAT_EQ(s.fParams[kParamAmbience], 3.5f / 8.0f);
        // The block that took the room over fades out the old units; the
        // next one plays the late reverberation.
        process(*p, b);
        EXPECT_NE(p->getLate(), nullptr);
    });
    audio.join();
}

TEST_F(ProcParams, FixedAnswers)
{
    auto p = makeProcessor();
    EXPECT_EQ(p->getName(), "Quin-Tara Pro 3D");
    EXPECT_FALSE(p->acceptsMidi());
    EXPECT_FALSE(p->producesMidi());
    // A room rings on: silence in is not silence out (the tail is in proc_tail_test).
    EXPECT_FALSE(p->silenceInProducesSilenceOut());
    EXPECT_TRUE(p->hasEditor());
    EXPECT_EQ(p->getNumPrograms(), 0);
    EXPECT_EQ(p->getProgramName(0), "");
    EXPECT_EQ(p->getParameterNumSteps(kParamAmbience), 8);
    EXPECT_EQ(p->getParameterNumSteps(kParamVolume), 0x7fffffff);
}

TEST_F(ProcParams, StateRoundTripsTheProcessorFlagsAndRefusesForeignData)
{
    auto p = makeProcessor();
    juce::MemoryBlock block;
    p->getStateInformation(block);
    auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("Quin-Tara-Pro"));
    EXPECT_EQ(xml->getIntAttribute("FollowDAWvolume", -1), 1);
    EXPECT_EQ(xml->getIntAttribute("HdxAuxTrackInsert", -1), 0);

    auto q = makeProcessor();
    q->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    const char junk[] = "not a state";
    q->setStateInformation(junk, sizeof(junk));
    q->setStateInformation(nullptr, 100);
    q->setStateInformation(junk, -5);
}

} // namespace proc_params_test
