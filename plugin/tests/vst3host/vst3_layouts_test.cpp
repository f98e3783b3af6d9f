// The VST3's bus layouts as JUCE 7.0.5's VST3 wrapper maps them. The wrapper
// copies the host's buffers by speaker, through a map from each speaker of
// the bus's VST3 arrangement to the processor's channel of that speaker; a
// layout whose channels it cannot find again (plain discrete channels, which
// it turns into speaker bits that come back as other speakers) leaves that
// map at -1, and the copy reads before the buffer. Every layout the processor
// takes as a VST3, and the one it starts with, must map both ways; the LV2,
// whose ports are plain channels, keeps its 14 outputs.
#include "proc_fixture.h"
#include "wrapper_flavour.h"

// JUCE's own VST3 helpers, as its wrapper uses them (headers only: this
// program hosts no plug-in).
#ifndef JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor" // the SDK's interfaces, as JUCE declares them
#include <juce_audio_processors/utilities/juce_FlagCache.h>
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#include <juce_audio_processors/format_types/juce_VST3Common.h>
#pragma GCC diagnostic pop

#include <map>
#include <vector>

namespace vst3_layouts_test {

using namespace proctest;
using S = juce::AudioChannelSet;
using Wrapper = juce::AudioProcessor::WrapperType;

// The set becomes an arrangement of as many speakers that comes back as the
// same set, and the wrapper's map from speakers to channels reaches every
// channel once.
testing::AssertionResult mapsBothWays(const S& set)
{
    const Steinberg::Vst::SpeakerArrangement arrangement = juce::getVst3SpeakerArrangement(set);
    const int speakers = Steinberg::Vst::SpeakerArr::getChannelCount(arrangement);
    if (speakers != set.size())
        return testing::AssertionFailure() << set.getDescription() << ": " << speakers << " speakers";
    const S back = juce::getChannelSetForSpeakerArrangement(arrangement);
    if (back != set)
        return testing::AssertionFailure() << set.getDescription() << " comes back as " << back.getDescription();
    const juce::ChannelMapping map(set);
    std::vector<bool> seen(static_cast<size_t>(set.size()), false);
    for (size_t j = 0; j < map.size(); ++j)
    {
        const int c = map.getJuceChannelForVst3Channel(static_cast<int>(j));
        if (c < 0 || c >= set.size() || seen[static_cast<size_t>(c)])
            return testing::AssertionFailure() << set.getDescription() << ": speaker " << j << " maps to channel " << c;
        seen[static_cast<size_t>(c)] = true;
    }
    if (map.size() != static_cast<size_t>(set.size()))
        return testing::AssertionFailure() << set.getDescription() << ": " << map.size() << " mapped";
    return testing::AssertionSuccess();
}

// What a host may ask for: JUCE's layouts of 1 to 18 channels (plain
// channels included) and what the wrapper makes of every arrangement the
// SDK names (the validator's list among them).
std::vector<S> candidateSets()
{
    std::vector<S> sets;
    for (int n = 1; n <= 18; ++n)
    {
        sets.push_back(S::discreteChannels(n));
        for (const S& s : S::channelSetsWithNumberOfChannels(n))
            sets.push_back(s);
    }
    using namespace Steinberg::Vst::SpeakerArr;
    const auto add = [&](std::initializer_list<Steinberg::Vst::SpeakerArrangement> arrangements) {
        for (const auto arrangement : arrangements)
            sets.push_back(juce::getChannelSetForSpeakerArrangement(arrangement));
    };
    add({kMono, kStereo, kStereoSurround, kStereoCenter, kStereoSide, kStereoCLfe, kStereoTF, kStereoTS});
    add({kStereoTR, kStereoBF, kCineFront, k30Cine, k31Cine, k30Music, k31Music, k40Cine});
    add({k41Cine, k40Music, k41Music, k50, k51, k60Cine, k61Cine, k60Music});
    add({k61Music, k70Cine, k71Cine, k71CineFullFront, k70Music, k71Music, k71CineFullRear, k71CineSideFill});
    add({k71Proximity, k80Cine, k81Cine, k80Music, k81Music, k90Cine, k91Cine, k100Cine});
    add({k101Cine, kAmbi1stOrderACN, kAmbi2cdOrderACN, kAmbi3rdOrderACN, k80Cube, k71CineTopCenter, k71CineCenterHigh,
         k71CineFrontHigh});
    add({k71MPEG3D, k71CineSideHigh, k81MPEG3D, k90, k50_4, k91, k51_4, k70_2});
    add({k71_2, k91Atmos, k70_4, k71_4, k111MPEG3D, k70_6, k71_6, k90_4});
    add({k91_4, k90_6, k91_6, k100, k101, k101MPEG3D, k102, k110});
    add({k111, k122, k130, k131, k140, k220, k222});
    return sets;
}

class Vst3Layouts : public ProcessorTest
{
protected:
    static std::unique_ptr<CQPProcessor> makeAs(Wrapper format)
    {
        const qptest::MadeBy madeBy(format);
        auto p = makeProcessor();
        EXPECT_EQ(p->wrapperType, format);
        return p;
    }
};

TEST_F(Vst3Layouts, TheVst3StartsWithLayoutsThatMapBothWays)
{
    // What the VST3 once started with: its speakers map to channel -1.
    EXPECT_FALSE(mapsBothWays(S::discreteChannels(kOutputs)));

    auto p = makeAs(juce::AudioProcessor::wrapperType_VST3);
    const S in = p->getChannelLayoutOfBus(true, 0);
    const S out = p->getChannelLayoutOfBus(false, 0);
    EXPECT_TRUE(mapsBothWays(in));
    EXPECT_TRUE(mapsBothWays(out));
    EXPECT_EQ(in, S::stereo());
    // Room for every output mode's layout, as before.
    EXPECT_EQ(out.size(), kOutputs);
    EXPECT_EQ(p->getTotalNumOutputChannels(), kOutputs);
    EXPECT_TRUE(p->checkBusesLayoutSupported(p->getBusesLayout()));
    // A host that asks for nothing keeps it through a re-enable.
    p->enableAllBuses();
    EXPECT_EQ(p->getChannelLayoutOfBus(false, 0), out);
}

TEST_F(Vst3Layouts, EveryLayoutTheVst3TakesMapsBothWaysAndEveryCountIsOffered)
{
    auto p = makeAs(juce::AudioProcessor::wrapperType_VST3);
    const std::vector<S> sets = candidateSets();
    std::map<int, int> outputsTaken; // channel count -> layouts taken
    std::map<int, int> inputsTaken;
    for (const S& in : {S::mono(), S::stereo(), S::create5point1(), S::create7point1()})
        for (const S& out : sets)
            if (p->checkBusesLayoutSupported(makeLayout(in, out)))
            {
                EXPECT_TRUE(mapsBothWays(out)) << "taken as output with " << in.getDescription();
                ++outputsTaken[out.size()];
            }
    for (const S& in : sets)
        if (p->checkBusesLayoutSupported(makeLayout(in, p->getChannelLayoutOfBus(false, 0))))
        {
            EXPECT_TRUE(mapsBothWays(in)) << "taken as input";
            ++inputsTaken[in.size()];
        }
    // The counts the engine handles stay open to a VST3 host.
    for (int n = 1; n <= kNumRoutedChannels; ++n)
        EXPECT_GT(outputsTaken[n], 0) << "no layout of " << n << " outputs";
    for (int n : {1, 2, 6, 8})
        EXPECT_GT(inputsTaken[n], 0) << "no layout of " << n << " inputs";
    EXPECT_EQ(outputsTaken.rbegin()->first, kNumRoutedChannels);
    EXPECT_EQ(inputsTaken.size(), 4u);
}

TEST_F(Vst3Layouts, PlainChannelFormatsKeepTheirPlainOutputs)
{
    // The LV2's ports and the Standalone's device channels follow the
    // default layout: stereo in, 14 plain outputs, as before; layouts there
    // are counted only.
    for (const Wrapper format : {juce::AudioProcessor::wrapperType_LV2, juce::AudioProcessor::wrapperType_Standalone,
                                 juce::AudioProcessor::wrapperType_Undefined})
    {
        auto p = makeAs(format);
        EXPECT_EQ(p->getChannelLayoutOfBus(true, 0), S::stereo()) << format;
        EXPECT_EQ(p->getChannelLayoutOfBus(false, 0), S::discreteChannels(kOutputs)) << format;
        EXPECT_TRUE(p->checkBusesLayoutSupported(makeLayout(S::discreteChannels(6), S::discreteChannels(12))))
            << format;
    }
}

} // namespace vst3_layouts_test
