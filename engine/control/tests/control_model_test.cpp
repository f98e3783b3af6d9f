// The control model: linking, applying the state, what each parameter drives,
// and the centre modes.
#include "control_fixture.h"

#include "EffAdvCenter.h"
#include "EffConvolution.h"
#include "EffEQ.h"
#include "EffLate.h"
#include "EffTapDelay.h"
#include "ParameterTexts.h"
#include "lipc/lipc_gain.h"

#include <cmath>
#include <cstring>

using namespace controltest;

namespace control_model_test {

float fac(float dB) { return CQPControl::dBToFac(dB); }

TEST(ControlGainRule, DecibelsAndFactors)
{
    EXPECT_FLOAT_EQ(CQPControl::dBToFac(0.0f), 1.0f);
    EXPECT_NEAR(CQPControl::dBToFac(-6.0f), 0.501187f, 1e-6f);
    EXPECT_EQ(CQPControl::dBToFac(-300.0f), 0.0f);
    EXPECT_EQ(CQPControl::dBToFac(-1000.0f), 0.0f);
    EXPECT_GT(CQPControl::dBToFac(-299.0f), 0.0f);
    EXPECT_EQ(CQPControl::FacTodB(0.0f), -300.0f);
    EXPECT_NEAR(CQPControl::FacTodB(2.0f), 6.0206f, 1e-4f);
}

TEST(ControlParameterTable, ForwardsTheTable)
{
    EXPECT_EQ(CQPControl::GetParameterName(2), "Ambience");
    EXPECT_EQ(CQPControl::GetParameterName(15), "");
    EXPECT_EQ(CQPControl::GetParameterNumSteps(2), 8);
    EXPECT_EQ(CQPControl::GetParameterTextForValue(0, 0.0f), "-inf");
    EXPECT_EQ(CQPControl::GetParameterTextForValue(0, 0.75f), "0.0");
    EXPECT_EQ(CQPControl::GetParameterTextForValue(0, 1.0f), "12.0");
    EXPECT_EQ(CQPControl::GetParameterTextForValue(2, 1.0f), "Open 2");
    EXPECT_EQ(CQPControl::GetParameterTextForValue(2, 0.3f), "Medium 1");
    EXPECT_EQ(CQPControl::GetParameterTextForValue(9, 0.5f), "On");
    EXPECT_EQ(CQPControl::GetParameterTextForValue(14, 0.9f), "---");
    EXPECT_FLOAT_EQ(CQPControl::GetParameterValueForText(2, "Open 1"), 0.75f);
    EXPECT_FLOAT_EQ(CQPControl::GetParameterValueForText(2, "medium 2"), 0.375f);
    EXPECT_FLOAT_EQ(CQPControl::GetParameterValueForText(12, "YES"), 1.0f);
    EXPECT_EQ(CQPControl::_FloatDot1(-0.46f), "-0.5");
    EXPECT_EQ(CQPControl::_FloatDot2(0.004f), "0.00");
}

TEST_F(ControlTest, LinkingLoadsTheDefaultStateAndRoomWithoutUnits)
{
    processor = std::make_unique<FakeProcessor>();
    processor->identity.aaxWrapper = true;
    processor->identity.logic = true;
    control = std::make_unique<CQPControl>();
    processor->Link(*control);
    control->SetProcessor(processor.get());
    ASSERT_TRUE(control->WaitForPresetThread());

    EXPECT_TRUE(processor->hostProTools); // AAX means Pro Tools
    EXPECT_TRUE(processor->hostLogic);
    EXPECT_FALSE(processor->hostNuendo);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(control->GetParameter(i), QPParams::GetParameterDefaultValue(i)) << i;
    EXPECT_EQ(control->GetParameterText(2), "Medium 1");

    const SQPState s = State();
    // The embedded Medium Stereo preset's fields, taken but not applied.
    EXPECT_STREQ(s.szZirFile, "QPMedium.zir");
    EXPECT_FLOAT_EQ(s.fLateRT60, 0.86f);
    EXPECT_FLOAT_EQ(s.fLateLowpassKHz, 12.0f);
    const float post[9] = {10, 0, 15, 10, 20, 20, 10, 20, 15};
    for (int g = 0; g < 9; ++g)
        EXPECT_FLOAT_EQ(s.fLatePostDelayMs[g], post[g]) << g;
    EXPECT_EQ(s.nRoomIndex, 1);
    EXPECT_EQ(s.bConvolutionVariant, 1);
    EXPECT_EQ(control->GetPresetLoadCount(), 1);
    EXPECT_EQ(processor->installs.load(), 0);
    EXPECT_FALSE(control->IsStateApplied());
    // Space 0.5 gives +3 dB on the rooms and 3 dB of early reflections.
    EXPECT_FLOAT_EQ(s.fGlobalConvDb, 3.0f);
    EXPECT_FLOAT_EQ(s.fGlobalEarlyDb, 3.0f);
    EXPECT_FLOAT_EQ(s.fGlobalDryDb, 1.5f);
    // Neutral F/R, Height and Strength: every group at unity.
    EXPECT_FLOAT_EQ(s.fHeightDb, 0.0f);
    for (int g = 0; g < 9; ++g)
        EXPECT_FLOAT_EQ(processor->ramps.groupFades[g].GetNext(), 1.0f) << g;
}

TEST_F(ControlTest, ApplyingTheStateBuildsTheUnitsOfTheModes)
{
    Prepare();
    EXPECT_TRUE(control->IsStateApplied());
    // Stereo input, output mode 3, centre mode 2, Medium variant 1.
    EXPECT_EQ(processor->inputMode, 1);
    EXPECT_EQ(processor->outputMode, 3);
    EXPECT_EQ(processor->centerMode, 2);
    EXPECT_TRUE(processor->eqOn);
    EXPECT_TRUE(processor->tapDelaysOn);
    EXPECT_TRUE(processor->convolutionsOn);
    EXPECT_FALSE(processor->lateOn);
    EXPECT_EQ(processor->TapDelay(0), nullptr); // the L/R group only for mono input
    ASSERT_NE(processor->TapDelay(1), nullptr); // the centre of mode 2
    for (int i : {2, 3, 4})
    {
        auto* tap = dynamic_cast<CEffTapDelay*>(processor->TapDelay(i));
        auto* conv = dynamic_cast<CEffConvolution*>(processor->Convolution(i));
        ASSERT_NE(tap, nullptr) << i;
        ASSERT_NE(conv, nullptr) << i;
        EXPECT_EQ(conv->GetRoomFileName(), "QPMedium.zir");
        EXPECT_EQ(conv->GetInputCount(), 2);
    }
    for (int i : {5, 6, 7, 8})
        EXPECT_EQ(processor->TapDelay(i), nullptr);
    EXPECT_TRUE(dynamic_cast<CEffConvolution*>(processor->Convolution(3))->GetAddCenter()); // HC from mode 3
    EXPECT_TRUE(dynamic_cast<CEffConvolution*>(processor->Convolution(4))->GetAddCenter()); // T from mode 2
    EXPECT_EQ(processor->late, nullptr);
    EXPECT_EQ(processor->advCenter, nullptr);
    // The late output list of stereo input in mode 3, and the routing mirrors.
    EXPECT_EQ(processor->lateOut, (std::vector<int>{3, 4, 7, 8, 9, 10, 11, 12}));
    const SQPState s = State();
    for (int l = 0; l < kNumLabels; ++l)
    {
        EXPECT_EQ(processor->labelToInput[static_cast<size_t>(l)], s.nInputRouting[l]) << l;
        EXPECT_EQ(processor->labelToOutput[static_cast<size_t>(l)], s.nOutputRouting[l]) << l;
    }
    // The preset was applied: the unit gains follow the preset's groups.
    auto* conv2 = dynamic_cast<CEffConvolution*>(processor->Convolution(2));
    EXPECT_NEAR(conv2->GetGain(), fac(s.fConvGainDb[2] + s.fGlobalConvDb) * CEffConvolution::GetBaseGain(), 1e-7f);
    EXPECT_FALSE(processor->runningUnitInstalled);
}

TEST_F(ControlTest, ParametersDriveRampsUnitsAndFlags)
{
    Prepare();
    FakeProcessor& p = *processor;
    auto effGain = [&](int g) { return State().fEffGainDb[g]; };

    control->SetParameter(QPParams::kStrength, 1.0f); // +6 dB
    EXPECT_FLOAT_EQ(p.ramps.kivoGainFade.GetNext(), fac(6.0f));
    EXPECT_FLOAT_EQ(effGain(0), -3.0f); // stereo: L/R and C give back half the Strength
    EXPECT_FLOAT_EQ(effGain(1), -3.0f);
    EXPECT_FLOAT_EQ(effGain(2), 0.0f);
    EXPECT_FLOAT_EQ(p.ramps.groupFades[1].GetNext(), fac(-3.0f));
    control->SetParameter(QPParams::kStrength, 0.5f);

    control->SetParameter(QPParams::kFrontRear, 1.0f); // F = +3 dB
    control->SetParameter(QPParams::kHeight, 0.0f);    // H = -3 dB
    const float expected[9] = {-3, -3, 3, -6, 0, -3, -6, 0, 3};
    for (int g = 0; g < 9; ++g)
    {
        EXPECT_FLOAT_EQ(effGain(g), expected[g]) << g;
        EXPECT_NEAR(p.ramps.groupFades[g].GetNext(), fac(expected[g]), 1e-6f) << g;
    }

    control->SetParameter(QPParams::kCenterLevel, 1.0f); // trim +6 dB on C
    EXPECT_FLOAT_EQ(State().fTrimDb[1], 6.0f);
    EXPECT_NEAR(p.ramps.groupFades[1].GetNext(), fac(6.0f) * fac(-3.0f), 1e-6f);

    control->SetParameter(QPParams::kEQ, 0.49f);
    EXPECT_FALSE(p.eqOn);
    control->SetParameter(QPParams::kEQ, 0.5f);
    EXPECT_TRUE(p.eqOn);

    control->SetParameter(QPParams::kBass, 1.0f);
    control->SetParameter(QPParams::kTreble, 0.0f);
    EXPECT_FLOAT_EQ(p.fixed.bassShelf->GetGain(), 6.0f);
    EXPECT_FLOAT_EQ(p.fixed.trebleShelf->GetGain(), -6.0f);

    control->SetParameter(QPParams::kDepth, 1.0f);
    EXPECT_FLOAT_EQ(p.groupMS[2], -0.45f);
    EXPECT_FLOAT_EQ(p.groupMS[3], 0.3f); // stereo input
    EXPECT_FLOAT_EQ(p.groupMS[4], -0.66f);
    EXPECT_FLOAT_EQ(State().fLateMS, -0.9f);

    control->SetParameter(QPParams::kDivergence, 0.8f);
    EXPECT_FLOAT_EQ(p.groupCS[0], 0.2f);
    EXPECT_FLOAT_EQ(p.groupCS[2], 0.7f); // a surround group
    EXPECT_FLOAT_EQ(State().fLateCS, 0.7f);

    control->SetParameter(QPParams::kSpace, 0.0f); // rooms -6 dB, early +6 dB
    EXPECT_FLOAT_EQ(State().fGlobalConvDb, -6.0f);
    EXPECT_FLOAT_EQ(State().fGlobalEarlyDb, 6.0f);
    auto* conv3 = dynamic_cast<CEffConvolution*>(p.Convolution(3));
    EXPECT_NEAR(conv3->GetGain(), fac(-6.0f) * fac(State().fConvGainDb[3]) * CEffConvolution::GetBaseGain(), 1e-7f);

    // Mute and Solo are bits of offline parameter 0; other bits stay.
    p.offline[0] = 16.0f;
    control->SetParameter(QPParams::kMute, 1.0f);
    control->SetParameter(QPParams::kSolo, 0.7f);
    EXPECT_EQ(p.offline[0], 19.0f);
    control->SetParameter(QPParams::kMute, 0.2f);
    EXPECT_EQ(p.offline[0], 18.0f);

    // Volume goes straight to its ramp; the record follows.
    control->SetParameter(QPParams::kVolume, 0.5f);
    EXPECT_FLOAT_EQ(p.ramps.volumeFade.GetNext(), fac(LIPC::PTgainParameterTodB(0.5f)));
    EXPECT_FLOAT_EQ(State().fVolumeDb, LIPC::PTgainParameterTodB(0.5f));
    EXPECT_FLOAT_EQ(State().fParams[QPParams::kVolume], 0.5f);

    // Indexes outside 0..14 and NaN change nothing.
    control->SetParameter(15, 1.0f);
    control->SetParameter(QPParams::kDepth, std::nanf(""));
    EXPECT_FLOAT_EQ(control->GetParameter(QPParams::kDepth), 1.0f);
    EXPECT_EQ(control->GetParameter(15), 0.0f);
}

TEST_F(ControlTest, ValuesSetBeforePreparingTakeEffectOnceApplied)
{
    Link();
    control->SetParameter(QPParams::kStrength, 1.0f);
    control->SetParameter(QPParams::kBass, 0.75f); // +3 dB
    control->SetParameter(QPParams::kMute, 1.0f);
    // Stored only; the session's mute bit alone is set at once (the editor
    // shows it), and Solo clears its own bit at once too.
    EXPECT_FLOAT_EQ(control->GetParameter(QPParams::kStrength), 1.0f);
    EXPECT_FLOAT_EQ(State().fParams[QPParams::kStrength], 1.0f);
    EXPECT_FLOAT_EQ(processor->ramps.kivoGainFade.GetNext(), 1.0f);
    EXPECT_EQ(processor->offline[0], 1.0f);
    control->SetParameter(QPParams::kSolo, 1.0f);
    EXPECT_EQ(processor->offline[0], 3.0f);
    control->SetParameter(QPParams::kSolo, 0.0f);
    EXPECT_EQ(processor->offline[0], 1.0f);

    control->ApplyState();
    ASSERT_TRUE(control->WaitForPresetThread());
    EXPECT_FLOAT_EQ(processor->ramps.kivoGainFade.GetNext(), fac(6.0f));
    EXPECT_FLOAT_EQ(processor->fixed.bassShelf->GetGain(), 3.0f);
    EXPECT_EQ(processor->offline[0], 1.0f);
    // Parameters the DAW did not set keep the linked state's values.
    EXPECT_FLOAT_EQ(State().fDivergenceValue, QPState::s_StateDefault.fDivergenceValue);

    // Bass and Treble survive a later prepareToPlay, and the model puts them
    // back on shelves that were built flat.
    processor->fixed.Prepare(44100);
    EXPECT_FLOAT_EQ(processor->fixed.bassShelf->GetGain(), 3.0f);
    processor->fixed.bassShelf->SetParameters(150.0f, 0.0f, 1.0f);
    control->ApplyShelves();
    EXPECT_FLOAT_EQ(processor->fixed.bassShelf->GetGain(), 3.0f);
    EXPECT_FLOAT_EQ(processor->fixed.trebleShelf->GetGain(), 0.0f);
}

TEST_F(ControlTest, CentreModesShareOneRunningUnitAndSetTheLatency)
{
    Prepare();
    FakeProcessor& p = *processor;
    control->SetCenterMode(3);
    ASSERT_NE(p.pendingAdvCenter, nullptr);
    EXPECT_EQ(p.AnyTapDelay(1), nullptr); // the advanced centre replaces the centre tap delay
    p.Promote();
    auto* unit = dynamic_cast<CEffAdvCenter*>(p.advCenter);
    ASSERT_NE(unit, nullptr);
    EXPECT_NEAR(unit->GetCGain(), fac(-7.5f), 1e-6f);
    EXPECT_NEAR(unit->GetMono(), fac(-11.5f), 1e-6f);
    EXPECT_EQ(p.latencyCalls, (std::vector<int>{4095}));

    // 3 -> 4 -> 5: the running pair takes the new settings in place.
    control->SetCenterMode(4);
    EXPECT_EQ(p.pendingAdvCenter, nullptr);
    EXPECT_EQ(p.advCenter, unit);
    EXPECT_NEAR(unit->GetCGain(), fac(-6.6f), 1e-6f);
    control->SetCenterMode(5);
    EXPECT_EQ(p.pendingAdvCenter, nullptr);
    EXPECT_NEAR(unit->GetCGain(), fac(2.0f), 1e-6f);
    EXPECT_EQ(unit->GetMono(), 0.0f);
    p.Promote();
    EXPECT_EQ(p.advCenter, unit);
    EXPECT_FALSE(p.runningUnitInstalled);
    EXPECT_EQ(p.latencyCalls.size(), 1u);
    EXPECT_EQ(p.centerMode, 5);

    // Back to mode 1: the advanced centre goes, the latency drops to 0.
    control->SetCenterMode(1);
    EXPECT_EQ(p.AnyAdvCenter(), nullptr);
    EXPECT_EQ(p.latencyCalls, (std::vector<int>{4095, 0}));
    // Mode 2 brings the centre tap delay back; out-of-range modes do nothing.
    control->SetCenterMode(2);
    EXPECT_NE(p.AnyTapDelay(1), nullptr);
    control->SetCenterMode(6);
    control->SetCenterMode(-1);
    EXPECT_EQ(State().nCenterMode, 2);
}

TEST_F(ControlTest, StereoWithAdvancedCentreNarrowsTheDepth)
{
    Prepare();
    control->SetCenterMode(3);
    control->SetParameter(QPParams::kDepth, 0.9f);
    EXPECT_FLOAT_EQ(processor->groupMS[2], -0.45f * 0.6f);
    EXPECT_FLOAT_EQ(State().fLateMS, -0.81f);
}

// The output mode is announced by the model once it is set (the processor
// never calls the model back): once per change, with the mode still to be
// made (none here, so the processor announces the decided one, -1).
TEST_F(ControlTest, TheOutputModeIsAnnouncedOnceItIsSet)
{
    Prepare();
    FakeProcessor& p = *processor;
    EXPECT_EQ(p.announcedLayouts, std::vector<int>{-1}); // the state's application
    for (const int mode : {5, 0, 12})
    {
        p.announcedLayouts.clear();
        control->SetOutputModeAndAnnounce(mode);
        EXPECT_EQ(p.announcedLayouts, std::vector<int>{-1}) << mode;
    }
    EXPECT_EQ(p.outputMode, 6);
}

TEST_F(ControlTest, InputAndOutputModesRebuildUnitsAndLists)
{
    Prepare();
    FakeProcessor& p = *processor;
    control->SetInputMode(0); // mono: the L/R group gets its units
    ASSERT_TRUE(control->WaitForPresetThread());
    p.Promote();
    EXPECT_EQ(p.inputMode, 0);
    EXPECT_NE(p.TapDelay(0), nullptr);
    EXPECT_NE(p.Convolution(0), nullptr);
    EXPECT_EQ(dynamic_cast<CEffConvolution*>(p.Convolution(2))->GetInputCount(), 1);
    EXPECT_EQ(p.lateOut, (std::vector<int>{0, 1, 3, 4, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(p.surroundDelays[0], nullptr);

    control->SetInputMode(2); // 5.1: no L/R or LS/RS units; surround delays
    ASSERT_TRUE(control->WaitForPresetThread());
    p.Promote();
    EXPECT_EQ(p.TapDelay(0), nullptr);
    EXPECT_EQ(p.TapDelay(2), nullptr);
    EXPECT_EQ(p.Convolution(2), nullptr);
    ASSERT_NE(p.surroundDelays[0], nullptr);
    ASSERT_NE(p.surroundDelays[1], nullptr);
    EXPECT_EQ(p.surroundDelays[0]->GetChannelCount(), 3);
    // The Medium Surround preset has no front delay and applied its gain.
    EXPECT_FLOAT_EQ(p.surroundDelays[0]->GetDelayMs(0), State().fFrontDelayMs);
    EXPECT_FLOAT_EQ(p.frontGain, fac(State().fFrontGainDb));

    control->SetInputMode(9); // clamped to 7.1
    EXPECT_EQ(p.inputMode, 3);

    control->SetOutputMode(1); // Kivo 9.1: no group above g_nMaxEffectChannel[1]
    p.Promote();
    for (int i = g_nMaxEffectChannel[1] + 1; i < 9; ++i)
        EXPECT_EQ(p.AnyConvolution(i), nullptr) << i;
    control->SetOutputMode(0); // runs as 1
    EXPECT_EQ(p.outputMode, 1);
    control->SetOutputMode(12);
    EXPECT_EQ(p.outputMode, 6);
}

} // namespace control_model_test
