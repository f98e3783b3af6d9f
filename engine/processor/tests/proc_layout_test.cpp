// Bus layouts, host identity, the LFE input, routing bounds, channel names and
// the bypass path's dry outputs and fold-down.
#include "proc_fixture.h"

#include "HostIdentity.h"
#include "lipc/lipc_gain.h"

using namespace proctest;

namespace proc_layout_test {

class ProcLayout : public ProcessorTest
{
protected:
    // Runs after every test, even one stopped early by a failed ASSERT, so a Pro Tools or AAX
    // override set by one test never reaches the processors of the next.
    void TearDown() override { clearHostIdentityOverride(); }
};

// A processor that accepts any layout, to reach counts the real one refuses.
class AnyLayoutProcessor : public CQPProcessor
{
public:
    AnyLayoutProcessor() : CQPProcessor(EControl::bare) {}
    // Answering true for every layout lets setPlayConfigDetails claim 20 channels, more than the
    // 16 slots of the routing maps.
    bool isBusesLayoutSupported(const BusesLayout&) const override { return true; }
};

TEST_F(ProcLayout, SupportedBusLayouts)
{
    auto p = makeProcessor();
    using S = juce::AudioChannelSet;
    struct Case
    {
        S in, out;
        bool ok;
    };
    // Outputs up to 16 discrete channels pass and 17 fail; a disabled bus on either side fails;
    // LCR and 7.1.2 inputs fail even with an accepted output; 6 discrete inputs to mono pass.
    const Case cases[] = {
        {S::mono(), S::stereo(), true},
        {S::stereo(), S::discreteChannels(14), true},
        {S::create5point1(), S::discreteChannels(12), true},
        {S::create7point1(), S::discreteChannels(16), true},
        {S::discreteChannels(6), S::mono(), true},
        {S::stereo(), S::discreteChannels(17), false},
        {S::stereo(), S::disabled(), false},
        {S::disabled(), S::stereo(), false},
        {S::createLCR(), S::stereo(), false},
        {S::create7point1point2(), S::discreteChannels(14), false},
    };
    // Streaming both descriptions makes a failing case name its own layout pair.
    for (const auto& c : cases)
        EXPECT_EQ(p->checkBusesLayoutSupported(makeLayout(c.in, c.out)), c.ok)
            << c.in.getDescription() << " -> " << c.out.getDescription();
}

TEST_F(ProcLayout, HostIdentityIsOffOnLinuxAndOnThroughTheTestHook)
{
    {
        // Made before any override, so every host query answers false.
        auto p = makeProcessor();
        EXPECT_FALSE(p->isHostProTools());
        EXPECT_FALSE(p->isHostLogic());
        EXPECT_FALSE(p->isHostNuendo());
        EXPECT_FALSE(p->isAAXWrapper());
    }
    HostIdentity id;
    id.aaxWrapper = true;
    id.proTools = true;
    // The override affects only processors made after it; the first processor's scope has already
    // closed.
    setHostIdentityOverride(id);
    {
        auto p = makeProcessor();
        EXPECT_TRUE(p->isHostProTools());
        EXPECT_TRUE(p->isAAXWrapper());
        EXPECT_FALSE(p->isHostLogic());
    }
    clearHostIdentityOverride();
    // Once the override is cleared, an AAX wrapper type alone still gives aaxWrapper but no longer
    // proTools.
    EXPECT_FALSE(currentHostIdentity(juce::AudioProcessor::wrapperType_AAX).proTools);
    EXPECT_TRUE(currentHostIdentity(juce::AudioProcessor::wrapperType_AAX).aaxWrapper);
}

// On Linux the LV2 wrapper's surround inputs come in the WAV order of its
// ports and the VST3 wrapper's by speaker; other wrappers keep the default
// order of other hosts.
TEST_F(ProcLayout, LinuxWrappersNameTheOrderTheirSurroundInputsComeIn)
{
    using P = juce::AudioProcessor;
    const struct
    {
        P::WrapperType wrapper;
        ERoutingHost host;
    } cases[] = {{P::wrapperType_LV2, ERoutingHost::Wave},
                 {P::wrapperType_VST3, ERoutingHost::Speakers},
                 {P::wrapperType_Standalone, ERoutingHost::Other},
                 {P::wrapperType_Undefined, ERoutingHost::Other}};
    for (const auto& c : cases)
    {
        const HostIdentity id = currentHostIdentity(c.wrapper);
        // The first two arguments are fixed at false, so only the identity's wave-order and
        // speaker-order flags choose the host here.
        EXPECT_EQ(RoutingHostFrom(false, false, id.waveOrder, id.speakerOrder), c.host) << c.wrapper;
    }
    // The processor these tests make is no wrapper's.
    EXPECT_EQ(makeProcessor()->getRoutingHost(), ERoutingHost::Other);
}

TEST_F(ProcLayout, LfeInputFollowsTheLayoutOrThePro_ToolsTable)
{
    using S = juce::AudioChannelSet;
    {
        auto p = makeProcessor();
        // The default layout gives no LFE input, reported as -1.
        EXPECT_EQ(p->getLfeInputChannel(), -1);
        ASSERT_TRUE(p->setBusesLayout(makeLayout(S::create5point1(), S::discreteChannels(14))));
        // For a named layout the index comes from the channel set's own LFE position.
        EXPECT_EQ(p->getLfeInputChannel(), S::create5point1().getChannelIndexForType(S::LFE));
        ASSERT_TRUE(p->setBusesLayout(makeLayout(S::discreteChannels(6), S::discreteChannels(14))));
        EXPECT_EQ(p->getLfeInputChannel(), -1) << "no LFE in a discrete layout";
    }
    HostIdentity id;
    id.proTools = true;
    // Under Pro Tools the LFE index follows the channel count, not the set's types: 6 discrete
    // channels still give 5, 7.1 gives 7, and stereo gives -1.
    setHostIdentityOverride(id);
    auto p = makeProcessor();
    const struct
    {
        S in;
        int lfe;
    } cases[] = {{S::stereo(), -1}, {S::discreteChannels(6), 5}, {S::create7point1(), 7}};
    for (const auto& c : cases)
    {
        ASSERT_TRUE(p->setBusesLayout(makeLayout(c.in, S::discreteChannels(14))));
        EXPECT_EQ(p->getLfeInputChannel(), c.lfe) << c.in.size();
    }
}

TEST_F(ProcLayout, RoutesOutsideTheMapsAreRefusedAndNamesFollowTheRoutes)
{
    auto p = makeProcessor();
    // Input route indexes run from 0 to 15, so 16 and -1 are refused as channels.
    EXPECT_FALSE(Inside(p)._SetInputRoute(16, kLabelL));
    EXPECT_FALSE(Inside(p)._SetInputRoute(-1, kLabelL));
    // An output label must lie below kNumLabels; -2 is refused, while -1 is accepted for inputs
    // below as clearing the route.
    EXPECT_FALSE(Inside(p)._SetOutputRoute(0, kNumLabels));
    EXPECT_FALSE(Inside(p)._SetOutputRoute(0, -2));
    EXPECT_TRUE(Inside(p)._SetOutputRoute(12, kLabelHC));
    EXPECT_EQ(p->getOutputChannelName(12), "HC");
    // An unrouted output is named by its 1-based index, 11 giving "12", even past the map's size,
    // 40 giving "41".
    EXPECT_EQ(p->getOutputChannelName(11), "12");
    EXPECT_EQ(p->getOutputChannelName(40), "41");
    // A channel belongs to one label: routing it again takes it away.
    EXPECT_TRUE(Inside(p)._SetOutputRoute(12, kLabelT));
    EXPECT_EQ(p->getLabelOutput(kLabelHC), -1);
    EXPECT_EQ(p->getOutputChannelName(12), "T");
    EXPECT_TRUE(Inside(p)._SetInputRoute(1, kLabelR));
    EXPECT_EQ(p->getInputChannelName(1), "R");
    // Route -1 unroutes input 1, and its name falls back to "2".
    EXPECT_TRUE(Inside(p)._SetInputRoute(1, -1));
    EXPECT_EQ(p->getInputChannelName(1), "2");
}

TEST_F(ProcLayout, MoreChannelsThanTheMapsHoldStayInBounds)
{
    AnyLayoutProcessor p;
    p.setPlayConfigDetails(20, 20, 48000.0, 4096);
    // The cached count must really be 20, or the loop below would not reach past the maps.
    ASSERT_EQ(p.getCachedNumInputs(), 20);
    p.prepareToPlay(48000.0, 4096);
    // Every slot of both maps is filled, so each routed index is used while channels 16 to 19 have
    // none.
    for (int c = 0; c < 16; ++c)
    {
        Inside(p)._SetInputRoute(c, c);
        Inside(p)._SetOutputRoute(c, c);
    }
    auto b = noiseBuffer(20, 20, 4096, 60);
    process(p, b);
    processBypassed(p, b);
    // 4100 samples is longer than the 4096 given to prepareToPlay.
    auto longer = noiseBuffer(20, 20, 4100, 61);
    processBypassed(p, longer);
    // A buffer with fewer channels than the layout claims.
    auto narrow = noiseBuffer(3, 3, 4096, 62);
    process(p, narrow);
    processBypassed(p, narrow);
    SUCCEED(); // the sanitizer build checks the bounds
}

TEST_F(ProcLayout, BypassWritesTheDryInputsToTheirRoutedOutputs)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 256);
    Inside(p)._SetInputRoute(0, kLabelL);
    Inside(p)._SetInputRoute(1, kLabelR);
    Inside(p)._SetOutputRoute(0, kLabelL);
    Inside(p)._SetOutputRoute(5, kLabelR);
    // Output 0 keeps input 0 under the L route, while input 1 must move to output 5 under R.
    const auto in = noiseBuffer(14, 2, 256, 70);
    auto b = in;
    processBypassed(*p, b);
    EXPECT_TRUE(channelsEqual(b, in, 0));
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(b.getSample(5, i), in.getSample(1, i));
    for (int c : {1, 2, 3, 4, 6, 13})
        EXPECT_EQ(channelPeak(b, c), 0.0f) << c;
    // The output meter for R reads the bypassed signal, so it is above zero.
    EXPECT_GT(p->getOutputPeak(kLabelR), 0.0f);
}

TEST_F(ProcLayout, BypassFoldsTheBacksIntoTheSurroundsWithoutTouchingTheSilentBlock)
{
    using S = juce::AudioChannelSet;
    auto p = makeProcessor();
    ASSERT_TRUE(p->setBusesLayout(makeLayout(S::discreteChannels(8), S::discreteChannels(14))));
    p->prepareToPlay(48000.0, 128);
    Inside(p)._SetModeCopies(3, 3); // 7.1 in, Kivo 11.1 out (no back channels)
    Inside(p)._SetInputRoute(4, kLabelLs);
    Inside(p)._SetInputRoute(6, kLabelLb);
    Inside(p)._SetInputRoute(7, kLabelRb); // Rs has no input
    Inside(p)._SetOutputRoute(4, kLabelLs);
    Inside(p)._SetOutputRoute(9, kLabelRb);

    const auto in = noiseBuffer(14, 8, 128, 80);
    auto b = in;
    processBypassed(*p, b);
    // -3 dB is about 0.708 of amplitude, applied separately to Ls and Lb.
    const float a = LIPC::db2amplitude(-3.0f);
    for (int i = 0; i < 128; ++i)
        ASSERT_NEAR(b.getSample(4, i), a * in.getSample(4, i) + a * in.getSample(6, i), 1e-6f) << i;
    // The fold may read the silent block, but a write into it would make later reads of it
    // non-silent.
    for (int i = 0; i < kMaxBlockSize; ++i)
        ASSERT_EQ(s_fDummyIn[i], 0.0f) << "silent block written at " << i;

    // With the Rs input missing too, the fold still only touches scratch space.
    Inside(p)._SetInputRoute(4, -1);
    auto again = noiseBuffer(14, 8, 128, 81);
    processBypassed(*p, again);
    // The same check as above: the silent block must still be all zero after the second bypassed
    // block.
    for (int i = 0; i < kMaxBlockSize; ++i)
        ASSERT_EQ(s_fDummyIn[i], 0.0f) << "silent block written at " << i;
}

} // namespace proc_layout_test
