// The input-mode chains inside the processor, driven through the setters the
// control model uses, with stand-in units whose output is known: which
// buffers each stage feeds and writes, how two stages add up, what reaches the
// outputs, and what happens when no effect stage runs.
#include "EffEQ.h"
#include "proc_fixture.h"

#include "OutputModeTable.h"

#include "lipc/lipc_gain.h"

#include <cmath>
#include <vector>

using namespace proctest;

namespace chain_stages_test {

constexpr int kBlock = 256;

// A unit that writes a constant per output channel and keeps what it was given.
class SignatureUnit : public CEffBase
{
public:
    explicit SignatureUnit(std::vector<float> values) : CEffBase(nullptr, 48000), _values(std::move(values)) {}
    void ProcessBlock(float** in, float** out, int numIn, int numOut, int n) noexcept override
    {
        lastIn = numIn;
        lastOut = numOut;
        inputs.assign(static_cast<size_t>(numIn), std::vector<float>());
        for (int c = 0; c < numIn; ++c)
            inputs[static_cast<size_t>(c)].assign(in[c], in[c] + n);
        for (int c = 0; c < numOut; ++c)
            for (int i = 0; i < n; ++i)
                out[c][i] = c < static_cast<int>(_values.size()) ? _values[static_cast<size_t>(c)] : 0.0f;
        ++blocks;
    }
    void Reset() noexcept override {}

    int lastIn = 0, lastOut = 0, blocks = 0;
    std::vector<std::vector<float>> inputs; // what the unit was given in its last block

private:
    std::vector<float> _values;
};

class ChainStages : public ProcessorTest
{
protected:
    // A bare processor with every gain at unity and no ramp in the way: the
    // group ramps take their targets at once.
    void SetUp() override
    {
        p = makeProcessor();
        p->prepareToPlay(48000.0, kBlock);
        for (auto& g : Inside(p).getRamps().groupFades)
        {
            g.SetDuration(0.0f);
            g.SetNext(1.0f);
        }
    }

    // Routing of the input and output modes as the control model would set
    // it, from an empty record.
    void setModes(int inputMode, int outputMode, int centerMode = 0)
    {
        Inside(p)._SetModeCopies(inputMode, outputMode);
        Inside(p)._SetCenterModeCopy(centerMode);
        for (int c = 0; c < kNumRoutedChannels; ++c)
        {
            Inside(p)._SetInputRoute(c, -1);
            Inside(p)._SetOutputRoute(c, -1);
        }
        Inside(p).setInputChannelsFromMode();
        p->setOutputChannels();
    }

    juce::AudioBuffer<float> block(unsigned seed)
    {
        auto b = noiseBuffer(kOutputs, p->getTotalNumInputChannels(), kBlock, seed, 0.5f);
        process(*p, b);
        return b;
    }

    // The first block after units handed over have taken their slots and
    // faded in (the blocks before it fade the old units out and the new in,
    // or cross from the old units to the new).
    juce::AudioBuffer<float> settled(unsigned seed)
    {
        for (int i = 0; i < 16 && (p->hasPendingUnits() || p->isCrossingUnits() || p->getSwitchFade().GetGain() < 1.0f);
             ++i)
            block(seed);
        return block(seed);
    }

    int out(int label) const { return p->getLabelOutput(label); }

    std::unique_ptr<CQPProcessor> p;
};

void expectConstant(const juce::AudioBuffer<float>& b, int channel, float value, const char* what)
{
    ASSERT_GE(channel, 0) << what;
    for (int i = 0; i < b.getNumSamples(); ++i)
        ASSERT_EQ(b.getSample(channel, i), value) << what << " sample " << i;
}

TEST_F(ChainStages, WithNoEffectStageTheEffectOutputsAreClearedAndTheDirectOnesWritten)
{
    setModes(1, 4, 1); // stereo, Kivo 13.1, centre = (L + R) / 2
    const auto in = noiseBuffer(kOutputs, 2, kBlock, 1, 0.5f);
    auto b = in;
    process(*p, b);
    for (int i = 0; i < kBlock; ++i)
    {
        ASSERT_EQ(b.getSample(out(kLabelL), i), in.getSample(0, i));
        ASSERT_EQ(b.getSample(out(kLabelR), i), in.getSample(1, i));
        ASSERT_EQ(b.getSample(out(kLabelC), i), (in.getSample(0, i) + in.getSample(1, i)) * 0.5f);
    }
    for (int label : {kLabelLs, kLabelRs, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC, kLabelCs,
                      kLabelHCs, kLabelLFE})
        expectConstant(b, out(label), 0.0f, g_szChannelsShort[label]);
}

// The shelves' gains travel in the block state and are never heard as a
// switch: the block retunes the shelves to the newest version it has taken,
// also one that waits for silence behind a fade out.
TEST_F(ChainStages, TheShelvesTakeTheirGainsFromTheNewestVersionEvenWhileItWaits)
{
    setModes(1, 4, 1);
    Inside(p).SetEQOn(true);
    settled(1);
    const CEffIIR& bass = *Inside(p).getFixedUnits().bassShelf;
    const CEffIIR& treble = *Inside(p).getFixedUnits().trebleShelf;
    ASSERT_EQ(bass.GetGain(), 0.0f);
    // Published beside the blocks, as a control thread does while they play:
    // an output mode (heard, so its version waits for silence), then gains.
    std::thread control([&] {
        Inside(p)._SetModeCopies(1, 3);
        Inside(p)._SetShelves(6.0f, -4.0f);
    });
    control.join();
    EXPECT_EQ(bass.GetGain(), 0.0f) << "no block has taken the version yet";
    block(2);
    EXPECT_EQ(p->getPlayingOutputMode(), 4) << "the output mode waits for the fade out";
    EXPECT_EQ(bass.GetGain(), 6.0f);
    EXPECT_EQ(treble.GetGain(), -4.0f);
    settled(3);
    EXPECT_EQ(p->getPlayingOutputMode(), 3);
    EXPECT_EQ(bass.GetGain(), 6.0f);
    EXPECT_EQ(treble.GetGain(), -4.0f);
}

TEST_F(ChainStages, TheSurroundGroupsOutputReachesLsAndRsAndNothingStaleAfterIt)
{
    setModes(1, 4);
    Inside(p)._SetConvolutionsOn(true);
    auto* surround = new SignatureUnit({0.25f, -0.5f});
    Inside(p)._NewConvolution(kGroupLsRs, surround);
    auto b = block(2);
    expectConstant(b, out(kLabelLs), 0.25f, "Ls");
    expectConstant(b, out(kLabelRs), -0.5f, "Rs");
    EXPECT_EQ(surround->lastOut, 2);

    // The unit goes (crossing out); then Ls and Rs are silent, not the last
    // block's.
    Inside(p)._RemoveUnit(IQPControlProcessor::EUnit::convolution, kGroupLsRs);
    b = settled(3);
    expectConstant(b, out(kLabelLs), 0.0f, "Ls after");
    expectConstant(b, out(kLabelRs), 0.0f, "Rs after");

    // The late reverberation's surround outputs land on the same pair.
    Inside(p)._SetConvolutionsOn(false);
    Inside(p)._SetLateOn(true);
    int list[OutputModeTable::kMaxLateOutputs];
    const int count = OutputModeTable::LateOutList(1, 4, list);
    Inside(p)._SetLateOutConfig(list, count);
    std::vector<float> values;
    for (int k = 0; k < count; ++k)
        values.push_back(0.01f * static_cast<float>(list[k] + 1));
    Inside(p)._NewLate(new SignatureUnit(values));
    b = settled(4);
    const int ls = g_EffChannels[kGroupLsRs].buffers[0];
    const int rs = g_EffChannels[kGroupLsRs].buffers[1];
    expectConstant(b, out(kLabelLs), 0.01f * static_cast<float>(ls + 1), "late Ls");
    expectConstant(b, out(kLabelRs), 0.01f * static_cast<float>(rs + 1), "late Rs");
}

// A room change that empties a group's slot crosses its unit out over one
// fade: the unit goes on hearing the group's input of each block (not the
// last one its group was prepared for) while its output falls to silence.
TEST_F(ChainStages, AUnitLeavingItsGroupCrossesOutOnFreshInput)
{
    setModes(1, 4);
    Inside(p)._SetConvolutionsOn(true);
    auto* leaving = new SignatureUnit({0.25f, -0.5f});
    Inside(p)._NewConvolution(kGroupLsRs, leaving);
    settled(1);
    auto heard = leaving->inputs;
    const float fade = static_cast<float>(p->getSwitchFade().GetFadeSamples());
    Inside(p)._BeginUnitChange();
    Inside(p)._RemoveUnit(IQPControlProcessor::EUnit::convolution, kGroupLsRs);
    Inside(p)._EndUnitChange();
    const int before = leaving->blocks;
    int played = 0;
    for (unsigned seed = 2; seed < 20; ++seed)
    {
        const auto b = block(seed);
        if (!p->isCrossingUnits())
            break; // the block that retired it did not run it
        ASSERT_EQ(leaving->blocks, before + played + 1);
        EXPECT_TRUE(leaving->inputs != heard) << "the same input again in block " << played << " of the crossfade";
        heard = leaving->inputs;
        for (const int i : {0, kBlock - 1})
        {
            const float gain = std::max(0.0f, 1.0f - static_cast<float>(played * kBlock + i + 1) / fade);
            EXPECT_NEAR(b.getSample(out(kLabelLs), i), 0.25f * gain, 1e-6f) << "sample " << i;
            EXPECT_NEAR(b.getSample(out(kLabelRs), i), -0.5f * gain, 1e-6f) << "sample " << i;
        }
        ++played;
    }
    EXPECT_EQ(played, static_cast<int>(std::ceil(fade / kBlock)));
    const auto b = block(30);
    expectConstant(b, out(kLabelLs), 0.0f, "Ls after");
}

TEST_F(ChainStages, StagesAddUpAndEachGroupFeedsItsOwnOutputs)
{
    setModes(1, 4);
    Inside(p)._SetConvolutionsOn(true);
    Inside(p)._SetTapDelaysOn(true);
    // Upper fronts: L, R and (Kivo 13.1 has HC) a third output for HC.
    Inside(p)._NewConvolution(kGroupHLHR, new SignatureUnit({0.125f, 0.25f, 0.5f}));
    Inside(p)._NewTapDelay(kGroupHLHR, new SignatureUnit({0.0625f, 0.0625f, 0.0625f}));
    // Upper surrounds: their third output feeds T.
    auto* upperSurround = new SignatureUnit({0.1f, 0.2f, 0.3f});
    Inside(p)._NewTapDelay(kGroupHLsHRs, upperSurround);
    auto b = block(5);
    expectConstant(b, out(kLabelHL), 0.125f + 0.0625f, "HL");
    expectConstant(b, out(kLabelHR), 0.25f + 0.0625f, "HR");
    EXPECT_EQ(upperSurround->lastOut, 3);
    // HLs and HRs as written; T delayed by its 15 ms; HCs is their mix at -10 dB.
    expectConstant(b, out(kLabelHLs), 0.1f, "HLs");
    expectConstant(b, out(kLabelHRs), 0.2f, "HRs");
    const float mix = LIPC::db2amplitude(-10.0f);
    expectConstant(b, out(kLabelHC), 0.5f + 0.0625f, "HC");
    // T and HCs sit behind their fixed delays (15 and 6 ms).
    expectConstant(b, out(kLabelT), 0.0f, "T (still in its delay)");
    expectConstant(b, out(kLabelHCs), 0.0f, "HCs (still in its delay)");
    for (int k = 0; k < 3; ++k)
        b = block(6 + static_cast<unsigned>(k));
    expectConstant(b, out(kLabelT), 0.3f, "T");
    const float hcs = (0.1f + 0.2f) * mix;
    for (int i = 0; i < kBlock; ++i)
        ASSERT_NEAR(b.getSample(out(kLabelHCs), i), hcs, 1e-6f) << i;

    // In Kivo 10.1 the upper fronts' unit is given two outputs, no HC.
    Inside(p)._SetModeCopies(1, 2);
    p->setOutputChannels();
    block(9);
    EXPECT_EQ(upperSurround->lastOut, 3) << "T stays in 10.1";
    Inside(p)._SetModeCopies(1, 1);
    block(10);
    EXPECT_EQ(upperSurround->lastOut, 2) << "9.1 has no T";
}

TEST_F(ChainStages, StereoPreparesEachGroupsInputWithItsCrossFeed)
{
    setModes(1, 4);
    Inside(p)._SetTapDelaysOn(true);
    auto* upper = new SignatureUnit({0.0f, 0.0f});
    Inside(p)._NewTapDelay(kGroupHLHR, upper);
    Inside(p)._SetMS(kGroupHLHR, 0.5f);
    const auto in = noiseBuffer(kOutputs, 2, kBlock, 11, 0.5f);
    auto b = in;
    process(*p, b);
    ASSERT_EQ(upper->lastIn, 2);
    for (int i = 0; i < kBlock; ++i)
    {
        const float l = in.getSample(0, i);
        const float r = in.getSample(1, i);
        ASSERT_FLOAT_EQ(upper->inputs[0][static_cast<size_t>(i)], l + 0.5f * r);
        ASSERT_FLOAT_EQ(upper->inputs[1][static_cast<size_t>(i)], r + 0.5f * l);
    }
}

TEST_F(ChainStages, SurroundInputFeedsTheUpperGroupsFromTheOtherRing)
{
    // 5.1: the upper fronts hear the (delayed) surrounds at backToFrontGain,
    // the upper surrounds the (delayed) fronts at frontToBackGain.
    using S = juce::AudioChannelSet;
    ASSERT_TRUE(p->setBusesLayout(makeLayout(S::create5point1(), S::discreteChannels(kOutputs))));
    p->prepareToPlay(48000.0, kBlock);
    setModes(2, 4);
    Inside(p)._SetTapDelaysOn(true);
    auto* upperFront = new SignatureUnit({0.0f, 0.0f});
    auto* upperSurround = new SignatureUnit({0.0f, 0.0f});
    Inside(p)._NewTapDelay(kGroupHLHR, upperFront);
    Inside(p)._NewTapDelay(kGroupHLsHRs, upperSurround);
    Inside(p)._SetSurroundGains(0.25f, 0.5f); // no surround delays: the rings pass undelayed
    for (int g : {kGroupHLHR, kGroupHLsHRs})
    {
        Inside(p)._SetMS(g, 0.0f);
        Inside(p)._SetCS(g, 0.0f); // side 1, centre 1 x the surround centre factor
    }
    const float centre = p->getCenterStages().groupCenterGain[kGroupHLHR];
    const auto in = noiseBuffer(kOutputs, 6, kBlock, 12, 0.5f);
    auto b = in;
    process(*p, b);
    // Default routing (other hosts): L R Ls Rs C LFE.
    for (int i = 0; i < kBlock; ++i)
    {
        const float L = in.getSample(0, i), R = in.getSample(1, i), Ls = in.getSample(2, i),
                    Rs = in.getSample(3, i), C = in.getSample(4, i);
        ASSERT_NEAR(upperFront->inputs[0][static_cast<size_t>(i)], L + centre * C + 0.5f * Ls, 1e-6f) << i;
        ASSERT_NEAR(upperFront->inputs[1][static_cast<size_t>(i)], R + centre * C + 0.5f * Rs, 1e-6f) << i;
        ASSERT_NEAR(upperSurround->inputs[0][static_cast<size_t>(i)], (L + centre * C) * 0.25f + Ls, 1e-6f) << i;
        ASSERT_NEAR(upperSurround->inputs[1][static_cast<size_t>(i)], (R + centre * C) * 0.25f + Rs, 1e-6f) << i;
    }
}

TEST_F(ChainStages, MonoTakesTheCentreWhenTwoInputsAreRoutedLAndC)
{
    Inside(p)._SetModeCopies(0, 3);
    Inside(p)._SetInputRoute(0, kLabelL);
    Inside(p)._SetInputRoute(1, kLabelC);
    p->setOutputChannels();
    Inside(p)._SetConvolutionsOn(true);
    auto* front = new SignatureUnit({0.0f, 0.0f});
    Inside(p)._NewConvolution(kGroupLR, front);
    const auto in = noiseBuffer(kOutputs, 2, kBlock, 13, 0.5f);
    auto b = in;
    process(*p, b);
    ASSERT_EQ(front->lastIn, 1);
    for (int i = 0; i < kBlock; ++i)
    {
        ASSERT_EQ(front->inputs[0][static_cast<size_t>(i)], in.getSample(1, i));
        ASSERT_EQ(b.getSample(out(kLabelC), i), in.getSample(1, i));
    }
}

TEST_F(ChainStages, CentreMode2WithoutTheCentreTapDelayIsSilent)
{
    setModes(1, 3, 2);
    auto b = block(14);
    expectConstant(b, out(kLabelC), 0.0f, "C");
    Inside(p)._NewTapDelay(kGroupC, new SignatureUnit({0.75f}));
    b = settled(15);
    expectConstant(b, out(kLabelC), 0.75f, "C from the centre's unit");
}

TEST_F(ChainStages, SevenOneRampsItsSurroundsAsFiveOneDoes)
{
    // The surround ramp moves once per sample, whatever the input layout.
    using S = juce::AudioChannelSet;
    std::vector<float> gains[2];
    for (int variant = 0; variant < 2; ++variant)
    {
        SetUp();
        const S surround = variant == 0 ? S::create5point1() : S::create7point1();
        ASSERT_TRUE(p->setBusesLayout(makeLayout(surround, S::discreteChannels(kOutputs))));
        p->prepareToPlay(48000.0, kBlock);
        setModes(variant == 0 ? 2 : 3, 6);
        Inside(p)._SetInputRoute(6, kLabelLb);
        Inside(p)._SetInputRoute(7, kLabelRb);
        auto& ramp = Inside(p).getRamps().groupFades[kGroupLsRs];
        ramp.SetDuration(15.0f);
        ramp.SetNext(0.0f);
        block(16); // settles at 0 (duration 15 ms from 1.0 ... cut to its target)
        ramp.CutShort();
        block(17);
        ramp.SetNext(1.0f);
        for (int k = 0; k < 4; ++k)
        {
            auto in = juce::AudioBuffer<float>(kOutputs, kBlock);
            in.clear();
            for (int c = 0; c < in.getNumChannels(); ++c)
                for (int i = 0; i < kBlock; ++i)
                    in.setSample(c, i, 0.5f);
            process(*p, in);
            for (int i = 0; i < kBlock; ++i)
                gains[variant].push_back(in.getSample(out(kLabelLs), i) / 0.5f);
        }
    }
    ASSERT_EQ(gains[0].size(), gains[1].size());
    for (size_t i = 0; i < gains[0].size(); ++i)
        ASSERT_FLOAT_EQ(gains[0][i], gains[1][i]) << i;
    EXPECT_EQ(gains[1].back(), 1.0f);
    EXPECT_LT(gains[1][300], 0.1f) << "still ramping after 300 samples";
}

TEST_F(ChainStages, OnlyRealOutputsSetTheClipIndicator)
{
    setModes(1, 4);
    Inside(p)._SetConvolutionsOn(true);
    // A loud unit on a group whose labels have no output ...
    Inside(p)._SetOutputRoute(out(kLabelLs), -1);
    Inside(p)._SetOutputRoute(out(kLabelRs), -1);
    Inside(p)._NewConvolution(kGroupLsRs, new SignatureUnit({0.999f, 0.999f}));
    block(18);
    EXPECT_FALSE(p->getClipFlag());
    // ... and on one that has: -0.1 dBFS sets it.
    Inside(p)._NewConvolution(kGroupHLHR, new SignatureUnit({0.9884962f, 0.0f}));
    settled(19);
    EXPECT_TRUE(p->getClipFlag());
    // (The block that fades the loud unit out still meets it at full level.)
    Inside(p)._NewConvolution(kGroupHLHR, new SignatureUnit({0.98849f, 0.0f}));
    settled(20);
    p->clearClipFlag();
    block(21);
    EXPECT_FALSE(p->getClipFlag());
}

TEST_F(ChainStages, AnOutputModeAnnouncesTheLayoutTheEngineRuns)
{
    auto controlled = makeControlledProcessor();
    controlled->prepareToPlay(48000.0, kBlock);
    struct Case
    {
        int mode, runs, layout, channels;
    };
    // A stored 0 runs as Kivo 9.1, and that is what the session hears.
    const Case cases[] = {{4, 4, 17, 14}, {0, 1, 11, 10}, {6, 6, 15, 14}, {2, 2, 12, 11}};
    for (const Case& c : cases)
    {
        controlled->SetOutputMode(c.mode);
        EXPECT_EQ(controlled->getOutputMode(), c.runs) << c.mode;
        EXPECT_EQ(controlled->getOfflineParameter(32), static_cast<float>(c.layout)) << c.mode;
        EXPECT_EQ(controlled->getSendChannelCount(), c.channels) << c.mode;
    }
}

TEST_F(ChainStages, EveryOutputModeWritesExactlyItsLayoutsLabels)
{
    // Output mode 0 (Surround 5.1) included, which only a bare processor
    // reaches (the control model runs a stored 0 as 1).
    const std::vector<int> layouts[kNumOutputModes] = {
        {kLabelL, kLabelR, kLabelC, kLabelLs, kLabelRs},
        {kLabelL, kLabelR, kLabelC, kLabelLs, kLabelRs, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs},
        {kLabelL, kLabelR, kLabelC, kLabelLs, kLabelRs, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT},
        {kLabelL, kLabelR, kLabelC, kLabelLs, kLabelRs, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC},
        {kLabelL, kLabelR, kLabelC, kLabelLs, kLabelRs, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC,
         kLabelCs, kLabelHCs},
        {kLabelL, kLabelR, kLabelC, kLabelLs, kLabelRs, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs},
        {kLabelL, kLabelR, kLabelC, kLabelLs, kLabelRs, kLabelHL, kLabelHR, kLabelHLs, kLabelHRs, kLabelT, kLabelHC},
    };
    for (int mode = 0; mode < kNumOutputModes; ++mode)
    {
        SetUp();
        setModes(1, mode, 1);
        Inside(p)._SetConvolutionsOn(true);
        for (int g : {kGroupLsRs, kGroupHLHR, kGroupHLsHRs})
            Inside(p)._NewConvolution(g, new SignatureUnit({0.25f, 0.25f, 0.25f}));
        juce::AudioBuffer<float> b;
        for (int k = 0; k < 4; ++k) // past the fixed delays of T, HCs and Cs
            b = block(40 + static_cast<unsigned>(k));
        const auto& labels = layouts[mode];
        for (int h = 0; h < kOutputs; ++h)
        {
            const int label = p->getOutputLabel(h);
            const bool sounds = std::find(labels.begin(), labels.end(), label) != labels.end();
            if (sounds)
                EXPECT_GT(channelPeak(b, h), 0.0f) << "mode " << mode << " output " << h << " label " << label;
            else
                EXPECT_EQ(channelPeak(b, h), 0.0f) << "mode " << mode << " output " << h << " label " << label;
        }
    }
}

} // namespace chain_stages_test
