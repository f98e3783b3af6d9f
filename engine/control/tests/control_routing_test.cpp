// The control model's routing: channel setters, channel counts and host
// orders, and the routing presets the editor shows.
#include "control_fixture.h"

using namespace controltest;

namespace control_routing_test {

TEST_F(ControlTest, RoutingAChannelTakesItFromEveryOtherLabel)
{
    Prepare();
    const int updates = processor->hostDisplayUpdates.load();
    control->SetInChannel(3, kLabelC);
    SQPState s = State();
    EXPECT_EQ(s.nInputRouting[kLabelC], 3);
    EXPECT_EQ(s.nInputRouting[kLabelLFE], -1); // had input 3 by default
    EXPECT_EQ(control->GetInChannel(nullptr, 3), kLabelC);
    EXPECT_EQ(processor->labelToInput[kLabelC], 3);
    EXPECT_EQ(processor->labelToInput[kLabelLFE], -1);
    EXPECT_GT(processor->hostDisplayUpdates.load(), updates);

    // Values outside the maps are ignored; -1 only frees the channel.
    control->SetInChannel(16, kLabelC);
    control->SetInChannel(-1, kLabelC);
    control->SetInChannel(3, kNumLabels);
    control->SetInChannel(3, -2);
    EXPECT_EQ(State().nInputRouting[kLabelC], 3);
    control->SetInChannel(3, -1);
    EXPECT_EQ(State().nInputRouting[kLabelC], -1);
    EXPECT_EQ(control->GetInChannel(nullptr, 3), -1);

    control->SetOutChannel(15, kLabelHL);
    control->SetOutChannel(0, kLabelHL);
    s = State();
    EXPECT_EQ(s.nOutputRouting[kLabelHL], 0);
    EXPECT_EQ(s.nOutputRouting[kLabelL], -1);
    EXPECT_EQ(control->GetOutChannel(0), kLabelHL);
    EXPECT_EQ(control->GetOutChannel(15), -1);
    EXPECT_EQ(processor->labelToOutput[kLabelHL], 0);
}

TEST_F(ControlTest, ChannelCountsChooseTheInputMode)
{
    Link();
    struct Case
    {
        int inputs;
        int mode;
    };
    // Stereo to start with; each row follows the one before.
    const Case cases[] = {{4, 1}, {6, 2}, {8, 3}, {0, 3}, {1, 0}, {2, 1}, {7, 3}, {5, 2}};
    for (const Case& c : cases)
    {
        control->UpdateNumInOut(c.inputs, 12, true);
        EXPECT_EQ(State().nInputMode, c.mode) << c.inputs;
    }
    control->UpdateNumInOut(1, 12, false); // not asked to follow
    EXPECT_EQ(State().nInputMode, 2);
    EXPECT_EQ(processor->installs.load(), 0); // nothing built before the state is applied

    // Once applied, a count change switches the mode (and the units).
    processor->numInputs = 6;
    control->ApplyState();
    ASSERT_TRUE(control->WaitForPresetThread());
    control->UpdateNumInOut(2, 12, true);
    EXPECT_EQ(processor->inputMode, 1);
    ASSERT_TRUE(control->WaitForPresetThread());
}

TEST_F(ControlTest, HostOrdersComeFromTheHostBeforeTheStateIsApplied)
{
    struct Case
    {
        const char* name;
        HostIdentity id;
        int inputs, outputs;
        const int* in;
        const int* out;
        bool proTools, logic, nuendo;
    };
    HostIdentity none;
    HostIdentity aax;
    aax.aaxWrapper = true;
    const Case cases[] = {
        {"ProTools", none, 2, 6, s_nProToolsInputs, s_nProToolsOutputs, true, false, false},
        {"Host", aax, 8, 16, s_nProToolsInputs_7x, s_nProToolsOutputs_7x, true, false, false},
        {"LogicProX", none, 2, 12, s_nLogicInputs, s_nLogicOutputs, false, true, false},
        {"Nuendo12", none, 2, 12, QPState::s_StateDefault.nInputRouting, QPState::s_StateDefault.nOutputRouting,
         false, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Link();
        processor->hostName = c.name;
        processor->identity = c.id;
        control->UpdateNumInOut(c.inputs, c.outputs, true);
        const SQPState s = State();
        for (int l = 0; l < kNumLabels; ++l)
        {
            EXPECT_EQ(s.nInputRouting[l], c.in[l]) << l;
            EXPECT_EQ(s.nOutputRouting[l], c.out[l]) << l;
        }
        EXPECT_EQ(processor->hostProTools, c.proTools);
        EXPECT_EQ(processor->hostLogic, c.logic);
        EXPECT_EQ(processor->hostNuendo, c.nuendo);
    }
    // After the state is applied the host is not looked at again.
    processor->hostName = "ProTools";
    processor->numInputs = 2;
    control->ApplyState();
    ASSERT_TRUE(control->WaitForPresetThread());
    control->UpdateNumInOut(2, 12, true);
    EXPECT_FALSE(processor->hostProTools);
}

TEST_F(ControlTest, TheInputModeSetsTheDefaultInputRouting)
{
    Prepare();
    processor->numInputs = 1;
    control->SetInputMode(0);
    ASSERT_TRUE(control->WaitForPresetThread());
    SQPState s = State();
    EXPECT_EQ(s.nInputRouting[kLabelC], 0);
    EXPECT_EQ(s.nInputRouting[kLabelL], -1);
    processor->numInputs = 6;
    control->SetInputMode(2);
    ASSERT_TRUE(control->WaitForPresetThread());
    s = State();
    const int other[6] = {0, 1, 4, 5, 2, 3}; // L R Ls Rs C LFE on 0..5
    const int labels[6] = {kLabelL, kLabelR, kLabelC, kLabelLFE, kLabelLs, kLabelRs};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(s.nInputRouting[labels[i]], other[i]) << i;
}

TEST_F(ControlTest, RoutingPresetsCompareWhatTheDawHas)
{
    Link();
    control->UpdateNumInOut(2, 6, false);
    EXPECT_TRUE(control->IsRtSMPTE()); // the default outputs 0..5
    EXPECT_FALSE(control->IsRtDTS());
    const int dts[6] = {0, 1, 4, 5, 2, 3};
    for (int l = 0; l < 6; ++l)
        control->SetOutChannel(dts[l], l);
    EXPECT_TRUE(control->IsRtDTS());
    EXPECT_FALSE(control->IsRtSMPTE());

    // C24 with stereo input on two channels and six outputs.
    for (int l = 0; l < 6; ++l)
        control->SetOutChannel(CQPControl::scPresetRtC24_5_1[l], l);
    control->SetInChannel(0, kLabelL);
    control->SetInChannel(1, kLabelR);
    EXPECT_TRUE(control->IsRtC24());
    // Sixteen outputs compare only as far as the preset goes.
    control->UpdateNumInOut(2, 16, false);
    for (int l = 0; l < 6; ++l)
        control->SetOutChannel(CQPControl::scPresetRtC24_7_1[l], l);
    EXPECT_TRUE(control->IsRtC24());

    EXPECT_TRUE(control->IsRtUnknown());
    EXPECT_FALSE(control->IsRtUnknown());
}

TEST_F(ControlTest, WithoutTheDawsChannelCountsNoPresetMatches)
{
    // The linked default routes stereo on inputs 0 and 1 and L R C LFE Ls Rs
    // on outputs 0..5: compared over no channels at all, "C|24/Film" would
    // hold as well as "SMPTE/ITU".
    Link();
    EXPECT_EQ(control->GetLastInputCount(), 0);
    EXPECT_EQ(control->GetLastOutputCount(), 0);
    EXPECT_FALSE(control->IsRtC24());
    EXPECT_FALSE(control->IsRtSMPTE());
    EXPECT_FALSE(control->IsRtDTS());
    EXPECT_FALSE(control->IsRtD());

    control->UpdateNumInOut(2, 14, true);
    EXPECT_EQ(control->GetLastInputCount(), 2);
    EXPECT_EQ(control->GetLastOutputCount(), 14);
    EXPECT_FALSE(control->IsRtC24());
    EXPECT_TRUE(control->IsRtSMPTE());

    // No outputs is no layout, whatever the inputs.
    control->UpdateNumInOut(2, 0, false);
    EXPECT_FALSE(control->IsRtSMPTE());
    EXPECT_FALSE(control->IsRtC24());
}

} // namespace control_routing_test
