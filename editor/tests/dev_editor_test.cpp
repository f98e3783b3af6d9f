// The developer window on a real processor: what its tables build, what the
// refresh shows, what each change sends, its look and its painting.
#include "DevEditor.h"
#include "DevLookAndFeel.h"
#include "QPPresets.h"
#include "BundleLocation.h"
#include "short_rooms_fixture.h"
#include "lipc/lipc_gain.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace proctest;

namespace dev_editor_test {

// Fixture over ShortRoomsProcessorTest with three helpers: a click that also runs the message
// loop, a wait for the processor's background work, and a whole-file read. Each test builds its
// own processor, with makeControlledProcessor or prepared, and its own editor.
class DevEditorTest : public ShortRoomsProcessorTest
{
protected:
    // A real click: JUCE toggles (radio groups only switch on) and reports it.
    static void click(juce::Button& b)
    {
        // triggerClick does not run the listener in place. Running the dispatch loop for 30 ms
        // lets JUCE deliver the click, so the editor's handler has finished before the caller
        // reads the state.
        b.triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
    }
    static void settle(CQPProcessor& p)
    {
        // The parameter applier must drain within 5000 ms and then the preset thread must finish.
        // Only then do reads of the state or the parameters see what a change sent.
        ASSERT_TRUE(p.waitForParameterApplier(5000));
        ASSERT_TRUE(p.getControl()->WaitForPresetThread());
    }
    static std::string bytesOf(const std::string& path)
    {
        // Opened in binary so the bytes come back exactly as written; a missing file gives an
        // empty string, because the failed stream yields an empty iterator range.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

using Row = CDevEditor::SSliderRow;
using Section = CDevEditor::SSection;

// PNG snapshots go to "editor/snapshots" under QP_BINARY_DIR when that variable is set, otherwise
// under the working directory. The directory is created here so a later FileOutputStream can open
// its file.
juce::File snapshotDir()
{
    const char* bin = std::getenv("QP_BINARY_DIR");
    const juce::File dir(juce::String(bin != nullptr ? bin : ".") + "/editor/snapshots");
    dir.createDirectory();
    return dir;
}

// --- construction from the tables ----------------------------------------------------------------------------------

TEST_F(DevEditorTest, EveryControlStandsWhereItsTableSaysWithItsRangeAndRadioGroup)
{
    auto p = makeControlledProcessor();
    // The second argument is the processor count. Only the threading toggles depend on it, and 16
    // leaves all of them enabled.
    CDevEditor e(p.get(), 16);
    EXPECT_EQ(e.getWidth(), 1100);
    EXPECT_EQ(e.getHeight(), 700);
    int sliders = 0, toggles = 0;
    // Walks every section table. A toggle row holds a pointer to an editor member, so e.*t.member
    // reaches the live button the table describes.
    for (const Section* s : CDevEditor::allSections())
    {
        for (const auto& t : s->toggles)
        {
            const juce::ToggleButton& b = e.*t.member;
            SCOPED_TRACE(std::string(s->name) + " / " + t.caption);
            EXPECT_EQ(b.getBounds(), juce::Rectangle<int>(t.x, t.y, t.w, t.h));
            EXPECT_EQ(b.getRadioGroupId(), t.radio);
            EXPECT_EQ(b.getButtonText(), t.caption);
            EXPECT_EQ(b.getParentComponent(), &e);
            // Sections flagged developerSide lie wholly left of x 700; the others lie right of it.
            EXPECT_EQ(b.getX() < 700, s->developerSide) << "sides split at x 700";
            ++toggles;
        }
        for (const Row& r : s->sliders)
        {
            SCOPED_TRACE(std::string(s->name) + " / " + r.name);
            // sliderOf finds the slider for a row, inside the section's stereo group when it has
            // one. hasSliderOnScreen tells apart rows that exist in the table but were never added
            // to the window.
            juce::Slider& sl = e.sliderOf(r, s->stereoGroup);
            if (!e.hasSliderOnScreen(r, s->stereoGroup))
            {
                EXPECT_EQ(sl.getParentComponent(), nullptr) << "the Left/Right group has no balance sliders";
                continue;
            }
            // Rows of a stereo group hold places relative to the group's column, so stereoX(group)
            // is added to their x; rows of other sections hold absolute places.
            const int x0 = s->stereoGroup >= 0 ? CDevEditor::stereoX(s->stereoGroup) : 0;
            EXPECT_EQ(sl.getBounds(), juce::Rectangle<int>(x0 + r.x, r.y, r.w, r.h));
            EXPECT_EQ(sl.getMinimum(), r.minimum);
            EXPECT_EQ(sl.getMaximum(), r.maximum);
            EXPECT_EQ(sl.getInterval(), r.step);
            EXPECT_EQ(sl.getTextBoxWidth(), r.textBoxWidth);
            EXPECT_EQ(sl.getTextBoxHeight(), 15);
            // Every text box is read-only, so a value can only be changed by moving the control.
            EXPECT_TRUE(sl.isTextBoxEditable() == false);
            const auto style = sl.getSliderStyle();
            switch (r.kind)
            {
            case CDevEditor::EKind::knob: EXPECT_TRUE(sl.isRotary()); break;
            case CDevEditor::EKind::vertical: EXPECT_EQ(style, juce::Slider::LinearVertical); break;
            case CDevEditor::EKind::horizontal: EXPECT_EQ(style, juce::Slider::LinearHorizontal); break;
            }
            EXPECT_EQ(sl.getX() < 700, s->developerSide);
            ++sliders;
        }
    }
    // 3+5 modes, gate, 3 early, 4 late, 5 engine 3, 2 L/R, 3 threading,
    // 4 layouts, 5 rooms/HQ, 6 centre modes; the Left/Right group has six
    // sliders, the other stereo groups eight.
    EXPECT_EQ(toggles, 41);
    // The totals are the sums of the table rows by section; adding or removing a row in any table
    // changes them.
    EXPECT_EQ(sliders, 3 + 7 + 1 + 3 + 9 + (6 + 8 * 3) + 2 + 8);

    // A few places from the layout, against table typos.
    EXPECT_EQ(e.output.getBounds(), juce::Rectangle<int>(999, 612, 60, 70));
    // Places copied by hand from the layout, so a mistyped table entry shows up as a mismatch
    // here.
    EXPECT_EQ(e.stereoGroups[3].masterFader.getBounds(), juce::Rectangle<int>(20 + 510 + 124, 514, 28, 148));
    EXPECT_EQ(e.lrcStrength.getBounds(), juce::Rectangle<int>(20, 444, 152, 20));
    EXPECT_EQ(e.inputRoutingButtons[15].getBounds(), juce::Rectangle<int>(714 + 23 * 15, 188, 24, 16));
    EXPECT_EQ(e.outputRoutingButtons[0].getBounds(), juce::Rectangle<int>(714, 218, 24, 16));
    EXPECT_EQ(e.saveOpen.getBounds(), juce::Rectangle<int>(625, 114, 53, 18));
    // The Output knob puts -6 dB at mid-travel.
    EXPECT_NEAR(e.output.valueToProportionOfLength(-6.0), 0.5, 1e-9);
    // The late lowpass shows its value with a " k" suffix.
    EXPECT_EQ(e.lateLowpass.getTextValueSuffix(), " k");
}

TEST_F(DevEditorTest, ThreadingTogglesFollowTheProcessorCount)
{
    auto p = makeControlledProcessor();
    // In these cases Light is enabled with 4 or more processors and Agressive with 8 or more; Host
    // is enabled at every count.
    struct Case { int cpus; bool light, agressive; };
    for (const Case c : {Case{16, true, true}, Case{8, true, true}, Case{4, true, false}, Case{2, false, false}})
    {
        // Each count gets a fresh editor on the same processor, because the count is taken at
        // construction.
        CDevEditor e(p.get(), c.cpus);
        EXPECT_EQ(e.thrdLight.isEnabled(), c.light) << c.cpus;
        EXPECT_EQ(e.thrdAgressive.isEnabled(), c.agressive) << c.cpus;
        EXPECT_TRUE(e.thrdHost.isEnabled());
    }
}

// --- timer and info row ---------------------------------------------------------------------------------------

TEST_F(DevEditorTest, TheFirstTickWritesTheInfoRowAlsoForZeroValues)
{
    // A processor that was never prepared reports rate and block size 0, which tells whether the
    // first tick writes zeros at all.
    auto p = makeControlledProcessor(); // never prepared: rate and block size 0
    CDevEditor e(p.get(), 16);
    // Before any tick every info label reads '?', so a later "0" can only come from a tick.
    EXPECT_EQ(e.sampleRateLabel.getText(), "? Hz");
    EXPECT_EQ(e.inputsLabel.getText(), "In: ?");
    EXPECT_EQ(e.outputsLabel.getText(), "Out: ?");
    EXPECT_EQ(e.blockSizeLabel.getText(), "Block: ?");
    EXPECT_EQ(e.buildLabel.getText(), "Release");
    EXPECT_EQ(e.versionLabel.getText(), "v2.3.1 (0)");
    e.timerCallback();
    EXPECT_EQ(e.sampleRateLabel.getText(), "0 Hz");
    EXPECT_EQ(e.blockSizeLabel.getText(), "Block: 0");
    EXPECT_EQ(e.inputsLabel.getText(), "In: " + juce::String(p->getTotalNumInputChannels()));
    EXPECT_EQ(e.outputsLabel.getText(), "Out: " + juce::String(p->getTotalNumOutputChannels()));

    // After prepareToPlay the next tick shows the new rate and block size. The final wait lets the
    // preset thread finish before the processor is destroyed.
    p->prepareToPlay(44100.0, 256);
    e.timerCallback();
    EXPECT_EQ(e.sampleRateLabel.getText(), "44100 Hz");
    EXPECT_EQ(e.blockSizeLabel.getText(), "Block: 256");
    EXPECT_TRUE(p->getControl()->WaitForPresetThread());
}

TEST_F(DevEditorTest, TicksRefreshOnlyWhenTheEngineReportsAChange)
{
    auto p = prepared();
    CQPControl& c = *p->getControl();
    // Set before the editor exists, so only the first refresh can bring 1.5 onto the slider.
    c._SetLateRT60(1.5f);
    CDevEditor e(p.get(), 16);
    // The first tick refreshes whatever the flag says, and consumes it.
    e.lateRT60.setValue(0.5, juce::dontSendNotification);
    e.timerCallback();
    EXPECT_NEAR(e.lateRT60.getValue(), 1.5, 1e-9);
    // Reading the changed flag clears it, so after the first tick _HasStateChanged reports false.
    EXPECT_FALSE(c._HasStateChanged());

    // No change reported: the controls keep what they show.
    e.lateRT60.setValue(0.5, juce::dontSendNotification);
    e.timerCallback();
    EXPECT_EQ(e.lateRT60.getValue(), 0.5);

    // A change: the next tick shows the state again.
    c._SetGlobalLate(-4.0f);
    e.timerCallback();
    EXPECT_NEAR(e.lateRT60.getValue(), 1.5, 1e-9);
    EXPECT_NEAR(e.lateMaster.getValue(), -4.0, 1e-9);
}

TEST_F(DevEditorTest, RoutingButtonsFollowTheChannelCounts)
{
    auto p = makeControlledProcessor();
    CDevEditor e(p.get(), 16);
    struct Case { int count, enabled; };
    // The labels show the raw count, but the enabled buttons are clamped to 0..kRoutingButtons: 20
    // enables 16, and -5 enables none.
    for (const Case c : {Case{0, 0}, Case{3, 3}, Case{20, 16}, Case{16, 16}, Case{-5, 0}})
    {
        SCOPED_TRACE(c.count);
        e._ShowInputCount(c.count);
        e._ShowOutputCount(c.count);
        EXPECT_EQ(e.inputsLabel.getText(), "In: " + juce::String(c.count));
        EXPECT_EQ(e.outputsLabel.getText(), "Out: " + juce::String(c.count));
        for (int i = 0; i < CDevEditor::kRoutingButtons; ++i)
        {
            const auto& in = e.inputRoutingButtons[static_cast<size_t>(i)];
            const auto& out = e.outputRoutingButtons[static_cast<size_t>(i)];
            const bool used = i < c.enabled;
            EXPECT_EQ(in.isEnabled(), used) << i;
            // Input buttons past the count are disabled and dark grey. Output buttons stay enabled
            // and turn light sky blue past the count.
            const auto inColour = used ? juce::Colours::lightgrey : juce::Colours::darkgrey;
            EXPECT_EQ(in.findColour(juce::TextButton::buttonColourId), inColour) << i;
            EXPECT_EQ(in.findColour(juce::TextButton::buttonOnColourId), inColour) << i;
            EXPECT_TRUE(out.isEnabled()) << "output buttons are never disabled";
            const auto outColour = used ? juce::Colours::lightgrey : juce::Colours::lightskyblue;
            EXPECT_EQ(out.findColour(juce::TextButton::buttonColourId), outColour) << i;
            EXPECT_EQ(out.findColour(juce::TextButton::buttonOnColourId), outColour) << i;
        }
    }
}

// --- refresh from the state --------------------------------------------------------------------------------------

TEST_F(DevEditorTest, WithTheWindowOpenTheStateStaysByteIdentical)
{
    auto p = prepared();
    CQPControl& c = *p->getControl();
    // Values off every slider's step: an echo of a shown value would round
    // them and write them back.
    c._SetTDSpread(1.2345f);
    c._SetLateRT60(1.2345f);
    c._SetLateRTHiFac(0.333f);
    c._SetLateRTLowFac(3.33f);
    c._SetLateMS(0.123f);
    c._SetLateCS(-0.321f);
    c._SetLateLowpass(12.34f);
    c._SetMS(0.123f, 2);
    c._SetCS(-0.456f, 3);
    c._SetLatePostDelay(4, 3.33f);
    c._SetGlobalDry(-3.33f);
    c._SetLateFB(0.111f);
    // -25 dB lies below the dry fader's floor of -20, so the fader shows it as off. The state must
    // still keep -25.
    c._SetDry(-25.0f, 3); // below the floor: shown as off
    settle(*p);
    // A snapshot of the state taken before the window exists, to compare byte for byte once it
    // closes.
    const SQPState before = stateOf(*p);
    {
        CDevEditor e(p.get(), 16);
        // A second of message loop lets the editor's timer ticks and any queued notifications run
        // while the window is open.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1000);
        settle(*p);
        // The slider shows 1.2345 snapped to its step, as 1.24, while the state keeps 1.2345.
        EXPECT_NEAR(e.lateRT60.getValue(), 1.24, 1e-9) << "shown on the slider's step";
    }
    const SQPState after = stateOf(*p);
    // A byte-wise comparison: any write-back from a control, even one that rounds within float
    // precision, would show.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(DevEditorTest, StateValuesShowOnTheirControls)
{
    auto p = makeControlledProcessor();
    CDevEditor e(p.get(), 16);
    // A local copy of the state, edited and handed to _FromState without going through the
    // processor.
    SQPState s = stateOf(*p);

    // Mono/stereo/sides shows the negated value.
    s.fGroupMS[2] = 0.4f;
    s.fGroupCS[4] = -0.25f;
    s.fEffGainDb[3] = 2.5f;
    // -200 dB lies below the output knob's range, so the knob sits at -144. Its text turns dark
    // blue, the colour used for a value at the floor.
    s.fVolumeDb = -200.0f;
    // -20 dB is the dry floor and shows in dark blue; -19.9 lies just above it and keeps the
    // yellow text.
    s.fDryDb[0] = -20.0f;
    s.fDryDb[2] = -19.9f;
    // Index 7 matches neither tap table, so ambience1 is lit and ambience2 is not.
    s.nTapTableIndex = 7; // neither table: "Ambience 1"
    s.nLateRoom = 1;
    e._FromState(s);
    EXPECT_NEAR(e.stereoGroups[1].monoBalance.getValue(), -0.4, 1e-6);
    EXPECT_NEAR(e.stereoGroups[3].centerBalance.getValue(), -0.25, 1e-6);
    EXPECT_NEAR(e.stereoGroups[2].masterFader.getValue(), 2.5, 1e-6);
    EXPECT_EQ(e.output.getValue(), -144.0);
    EXPECT_EQ(e.output.findColour(juce::Slider::textBoxTextColourId), juce::Colours::darkblue);
    EXPECT_EQ(e.stereoGroups[0].dryFader.getValue(), -20.0);
    EXPECT_EQ(e.stereoGroups[0].dryFader.findColour(juce::Slider::textBoxTextColourId), juce::Colours::darkblue);
    EXPECT_NEAR(e.stereoGroups[1].dryFader.getValue(), -19.9, 1e-6);
    EXPECT_EQ(e.stereoGroups[1].dryFader.findColour(juce::Slider::textBoxTextColourId), juce::Colours::yellow);
    EXPECT_TRUE(e.ambience1.getToggleState());
    EXPECT_FALSE(e.ambience2.getToggleState());
    EXPECT_TRUE(e.lateMedium.getToggleState());

    // Container names are compared exactly.
    struct ZirCase { const char* name; juce::ToggleButton CDevEditor::*lit; };
    // Names are matched exactly, including case and trailing characters. Only the first two names
    // light a button; the lowercase name and the one with a trailing space light none.
    for (const ZirCase z : {ZirCase{"QPLarge.zir", &CDevEditor::convLarge},
                            ZirCase{"QPOpen.zir", &CDevEditor::convOpen}, ZirCase{"qplarge.zir", nullptr},
                            ZirCase{"QPLarge.zir ", nullptr}})
    {
        SCOPED_TRACE(z.name);
        for (auto* b : {&e.convSmall, &e.convMedium, &e.convLarge, &e.convOpen})
            b->setToggleState(false, juce::dontSendNotification);
        std::memset(s.szZirFile, 0, sizeof s.szZirFile);
        std::strcpy(s.szZirFile, z.name);
        e._FromState(s);
        for (auto* b : {&e.convSmall, &e.convMedium, &e.convLarge, &e.convOpen})
            EXPECT_EQ(b->getToggleState(), z.lit != nullptr && b == &(e.*z.lit)) << b->getButtonText();
    }
    // A name that fills the whole field is read within it.
    std::memset(s.szZirFile, 'Q', sizeof s.szZirFile);
    e._FromState(s);
    EXPECT_FALSE(e.convLarge.getToggleState());

    // Values outside a radio group leave it as it is.
    s.nInputMode = 1;
    s.nCenterMode = 4;
    e._FromState(s);
    EXPECT_TRUE(e.inStereo.getToggleState());
    EXPECT_TRUE(e.cmAdvGeneral.getToggleState());
    EXPECT_TRUE(e.centerToSoundfield.isVisible()) << "stereo with an advanced centre mode";
    s.nInputMode = 3;
    s.nCenterMode = 9;
    s.nLateRoom = -1;
    e._FromState(s);
    EXPECT_TRUE(e.inStereo.getToggleState());
    EXPECT_FALSE(e.inMono.getToggleState());
    EXPECT_FALSE(e.in51.getToggleState());
    EXPECT_TRUE(e.cmAdvGeneral.getToggleState());
    EXPECT_TRUE(e.lateMedium.getToggleState());

    // Visibility follows the toggles.
    s.nInputMode = 0;
    s.nOutputMode = 0;
    e._FromState(s);
    EXPECT_FALSE(e.depth.isVisible());
    EXPECT_FALSE(e.height.isVisible());
    EXPECT_FALSE(e.cmBypass.isVisible());
    EXPECT_FALSE(e.centerToSoundfield.isVisible());
    s.nInputMode = 2;
    s.nOutputMode = 3;
    e._FromState(s);
    EXPECT_TRUE(e.depth.isVisible());
    EXPECT_TRUE(e.height.isVisible());
    EXPECT_TRUE(e.centerToSoundfield.isVisible());
}

TEST_F(DevEditorTest, RoutingTextsComeFromTheStateAndStayEmptyOutsideTheLabels)
{
    // Labels 0..16 are the 17 channel names; anything outside that range gives empty text instead
    // of reading past the table.
    for (int label : {-1, 17, 1000, -1000})
        EXPECT_TRUE(CDevEditor::_RoutingText(label).isEmpty()) << label;
    EXPECT_EQ(CDevEditor::_RoutingText(0), "L");
    EXPECT_EQ(CDevEditor::_RoutingText(16), "LF2");

    auto p = makeControlledProcessor();
    CDevEditor e(p.get(), 16);
    SQPState s = stateOf(*p);
    // Every label is unrouted first, so only the two routings set below can put text on a button.
    for (int l = 0; l < kNumLabels; ++l)
        s.nInputRouting[l] = s.nOutputRouting[l] = -1;
    // Routing is indexed by label and holds a button index. Button 4 of the inputs therefore reads
    // "C", and button 15 of the outputs reads "HCs".
    s.nInputRouting[kLabelC] = 4;
    s.nOutputRouting[kLabelHCs] = 15;
    e._FromState(s);
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(e.inputRoutingButtons[static_cast<size_t>(i)].getButtonText(), i == 4 ? "C" : "") << i;
        EXPECT_EQ(e.outputRoutingButtons[static_cast<size_t>(i)].getButtonText(), i == 15 ? "HCs" : "") << i;
    }
}

// --- what changes send -----------------------------------------------------------------------------------------------

TEST_F(DevEditorTest, SliderChangesReachTheirSetters)
{
    auto p = prepared();
    CDevEditor e(p.get(), 16);
    // One tick so the controls show the state. sendNotificationSync then runs each listener before
    // setValue returns, so the state can be read immediately.
    e.timerCallback();

    // Surround (S) Mono/Stereo/Sides at 0.4 sends -0.4 for group 2.
    e.stereoGroups[1].monoBalance.setValue(0.4, juce::sendNotificationSync);
    EXPECT_NEAR(stateOf(*p).fGroupMS[2], -0.4f, 1e-6f);

    // dB faders: at the floor they send -300 and hide their text.
    e.stereoGroups[2].dryFader.setValue(-20.0, juce::sendNotificationSync);
    EXPECT_EQ(stateOf(*p).fDryDb[3], -300.0f);
    EXPECT_EQ(e.stereoGroups[2].dryFader.findColour(juce::Slider::textBoxTextColourId), juce::Colours::darkblue);
    e.stereoGroups[2].dryFader.setValue(-19.9, juce::sendNotificationSync);
    EXPECT_NEAR(stateOf(*p).fDryDb[3], -19.9f, 1e-5f);
    EXPECT_EQ(e.stereoGroups[2].dryFader.findColour(juce::Slider::textBoxTextColourId), juce::Colours::yellow);

    // The Front<->Rear Gain slider reaches the floor too.
    e.frontBackGain.setValue(-20.0, juce::sendNotificationSync);
    EXPECT_EQ(stateOf(*p).fFrontGainDb, -300.0f);

    // Centers: the T trim and the CS gain.
    e.trimT.setValue(2.0, juce::sendNotificationSync);
    EXPECT_NEAR(stateOf(*p).fTrimDb[5], 2.0f, 1e-6f);
    e.gainCS.setValue(-4.0, juce::sendNotificationSync);
    EXPECT_NEAR(stateOf(*p).fEffGainDb[8], -4.0f, 1e-6f);

    // Output knob: the gain law's position, 0 at its floor.
    e.output.setValue(-6.0, juce::sendNotificationSync);
    settle(*p);
    EXPECT_FLOAT_EQ(p->getParameter(0), LIPC::dBToPTGainParameter(-6.0f));
    e.output.setValue(-144.0, juce::sendNotificationSync);
    settle(*p);
    EXPECT_EQ(p->getParameter(0), 0.0f);
    EXPECT_EQ(e.output.findColour(juce::Slider::textBoxTextColourId), juce::Colours::darkblue);

    // Customer knobs as normalised parameters.
    e.strength.setValue(3.0, juce::sendNotificationSync);
    e.frontRear.setValue(-1.5, juce::sendNotificationSync);
    settle(*p);
    EXPECT_FLOAT_EQ(p->getParameter(1), 0.75f);
    EXPECT_FLOAT_EQ(p->getParameter(5), 0.25f);
}

TEST_F(DevEditorTest, RoomTogglesAndHQSendTheAmbienceStepCentre)
{
    struct Case { bool small, medium, large, open, hq; float expected; };
    // Every expected value is an odd multiple of 1/16, the centre of a step 1/8 wide. Small with
    // HQ gives 1/16, no room 3/16, medium 7/16, large 11/16, and open with HQ 13/16.
    const Case cases[] = {{false, false, true, false, false, 0.6875f}, {false, false, false, true, true, 0.8125f},
                          {true, false, false, false, true, 0.0625f},  {false, true, false, false, false, 0.4375f},
                          {false, false, false, false, false, 0.1875f}};
    for (const Case& c : cases)
        EXPECT_EQ(CDevEditor::_AmbienceParameter(c.small, c.medium, c.large, c.open, c.hq), c.expected);

    auto p = prepared();
    CDevEditor e(p.get(), 16);
    e.timerCallback();
    // The preset load a change starts rewrites the toggles on a later tick,
    // so the clicks are delivered here without the message loop.
    e.hq.setToggleState(false, juce::dontSendNotification);
    e.roomLarge.setToggleState(true, juce::dontSendNotification);
    e.buttonClicked(&e.roomLarge);
    EXPECT_EQ(p->getParameter(2), 0.6875f);
    e.roomOpen.setToggleState(true, juce::dontSendNotification);
    e.hq.setToggleState(true, juce::dontSendNotification);
    e.buttonClicked(&e.hq);
    EXPECT_EQ(p->getParameter(2), 0.8125f);
    // Handling hq with roomOpen set clears roomLarge, leaving one room on.
    EXPECT_FALSE(e.roomLarge.getToggleState()) << "one room at a time";
    // Lets the preset load started by these changes finish before the processor goes away.
    settle(*p);
}

TEST_F(DevEditorTest, OutputTogglesGoThroughTheProcessorSoTheSessionFollows)
{
    auto p = prepared();
    CDevEditor e(p.get(), 16);
    e.timerCallback();
    // 13.1 is stored as output mode 4 and gives 14 send channels. Offline parameter 32 is kept so
    // the next layout can be shown to change it.
    click(e.out131);
    EXPECT_EQ(stateOf(*p).nOutputMode, 4);
    const float layout131 = p->getOfflineParameter(32);
    const int sends131 = p->getSendChannelCount();
    EXPECT_EQ(sends131, 14);

    // "5.1" asks for mode 0, which the engine keeps as 1.
    click(e.out51);
    EXPECT_EQ(stateOf(*p).nOutputMode, 1);
    EXPECT_NE(p->getOfflineParameter(32), layout131);
    EXPECT_EQ(p->getSendChannelCount(), 10);
    // The refreshed window shows mode 1 on the 9.1 toggle, not on 5.1, with the height control
    // visible.
    e._FromState(stateOf(*p));
    EXPECT_TRUE(e.out91.getToggleState());
    EXPECT_FALSE(e.out51.getToggleState());
    EXPECT_TRUE(e.height.isVisible());
}

TEST_F(DevEditorTest, SurroundLayoutPresetsRouteInputsOnlyWithSixOrMoreInputs)
{
    auto p = prepared();
    CQPControl& c = *p->getControl();
    CDevEditor e(p.get(), 16);
    // The test stands in for the 100 ms tick: a tick firing inside a click's
    // dispatch loop would show the prepared processor's 2 inputs again.
    e.stopTimer();
    e.timerCallback();

    // With 8 inputs shown, rtD routes the inputs as well as the outputs.
    e._ShowInputCount(8);
    click(e.rtD);
    for (int k : {1, 3})
    {
        // Under rtD, slots 1 and 3 are unrouted on both sides, slot 7 carries LFE in and out, and
        // output slot 4 carries R.
        EXPECT_EQ(c.GetInChannel(nullptr, k), -1) << k;
        EXPECT_EQ(c.GetOutChannel(nullptr, k), -1) << k;
    }
    EXPECT_EQ(c.GetInChannel(nullptr, 7), kLabelLFE);
    EXPECT_EQ(c.GetOutChannel(nullptr, 7), kLabelLFE);
    EXPECT_EQ(c.GetOutChannel(nullptr, 4), kLabelR);

    // With 2 inputs only the outputs change.
    click(e.rtSMPTE);
    int inputsBefore[16];
    for (int k = 0; k < 16; ++k)
        inputsBefore[k] = c.GetInChannel(nullptr, k);
    e._ShowInputCount(2);
    click(e.rtD);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(c.GetInChannel(nullptr, k), inputsBefore[k]) << k;
    EXPECT_EQ(c.GetOutChannel(nullptr, 7), kLabelLFE);
    EXPECT_EQ(c.GetOutChannel(nullptr, 1), -1);
    // IsRtD reports the chosen layout even though the inputs kept their routing.
    EXPECT_TRUE(c.IsRtD());
}

TEST_F(DevEditorTest, TheRoutingMenuAndItsResult)
{
    // The menu: "Off" and the 17 labels, the current one ticked.
    for (int current : {-1, 0, 5, 16, 40})
    {
        SCOPED_TRACE(current);
        // Item ids start at 1: id 1 is "Off" and ids 2..18 are labels 0..16, so a result r means
        // label r-2. The current label's item is ticked; -1 ticks "Off", and 40 ticks nothing.
        const juce::PopupMenu menu = CDevEditor::_BuildRoutingMenu(current);
        juce::PopupMenu::MenuItemIterator it(menu);
        int n = 0;
        while (it.next())
        {
            const auto& item = it.getItem();
            EXPECT_EQ(item.itemID, n + 1);
            EXPECT_EQ(item.text, n == 0 ? juce::String("Off") : juce::String(g_szChannelsShort[n - 1]));
            EXPECT_EQ(item.isTicked, current == n - 1) << n;
            ++n;
        }
        EXPECT_EQ(n, 18);
    }

    auto p = prepared();
    CQPControl& c = *p->getControl();
    CDevEditor e(p.get(), 16);
    c.SetOutChannel(9, kLabelHL);
    c.SetInChannel(1, kLabelR);
    const SQPState before = stateOf(*p);
    // A result of 0, from a dismissed menu, is ignored. So are ids outside 1..18, on both the
    // input and the output side.
    for (int ignored : {0, -1, 19, 1000})
    {
        e._HandleRoutingResult(false, 9, ignored);
        e._HandleRoutingResult(true, 1, ignored);
    }
    const SQPState unchanged = stateOf(*p);
    EXPECT_EQ(std::memcmp(&before, &unchanged, sizeof before), 0) << "a dismissed menu changes nothing";

    e._HandleRoutingResult(false, 9, 1); // "Off"
    EXPECT_EQ(c.GetOutChannel(nullptr, 9), -1);
    // Id kLabelT + 2 routes output slot 9 to label T; id 1 on input slot 1 unroutes it.
    e._HandleRoutingResult(false, 9, kLabelT + 2);
    EXPECT_EQ(c.GetOutChannel(nullptr, 9), kLabelT);
    e._HandleRoutingResult(true, 1, 1);
    EXPECT_EQ(c.GetInChannel(nullptr, 1), -1);
    e._HandleRoutingResult(true, 1, kLabelLs + 2);
    EXPECT_EQ(c.GetInChannel(nullptr, 1), kLabelLs);

    // Without a display a click shows nothing and changes nothing.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        return;
    const SQPState beforeClick = stateOf(*p);
    click(e.outputRoutingButtons[9]);
    const SQPState afterClick = stateOf(*p);
    EXPECT_EQ(std::memcmp(&beforeClick, &afterClick, sizeof beforeClick), 0);
}

TEST_F(DevEditorTest, TogglesReachTheEngine)
{
    auto p = prepared();
    CDevEditor e(p.get(), 16);
    e.timerCallback();

    EXPECT_FALSE(p->isGateOn());
    click(e.gate);
    EXPECT_TRUE(p->isGateOn());
    click(e.gate);
    EXPECT_FALSE(p->isGateOn());

    click(e.ambience2);
    EXPECT_EQ(stateOf(*p).nTapTableIndex, 2);
    click(e.convSmall);
    EXPECT_STREQ(stateOf(*p).szZirFile, "QPSmall.zir");
    const bool lrc = stateOf(*p).bLRCStrength != 0;
    click(e.lrcStrength);
    EXPECT_EQ(stateOf(*p).bLRCStrength != 0, !lrc);

    // Late room toggles count only when they end up on.
    click(e.lateSmall);
    EXPECT_EQ(stateOf(*p).nLateRoom, 0);
    click(e.lateLarge);
    EXPECT_EQ(stateOf(*p).nLateRoom, 2);

    click(e.inStereo);
    click(e.cmStandard);
    EXPECT_EQ(stateOf(*p).nCenterMode, 2);
    EXPECT_TRUE(e.cmStandard.isVisible());

    click(e.thrdLight);
    EXPECT_EQ(g_nThreading, 0) << "threading stays the engine's";
    settle(*p);
}

// --- ambience preset save --------------------------------------------------------------------------------------------

TEST_F(DevEditorTest, SaveButtonsWriteWholePresets)
{
    auto p = prepared();
    CDevEditor e(p.get(), 16);
    // The preset file for slot 2, the one saveLarge writes, under the current input mode.
    const std::string path = QPBundleFile(QPPresets::PresetFileName(2, stateOf(*p).nInputMode));
    click(e.saveLarge);
    const std::string bytes = bytesOf(path);
    // The file holds exactly one SQPState, byte-identical to the live state, and the save leaves
    // no ".tmp" file beside it.
    ASSERT_EQ(bytes.size(), sizeof(SQPState));
    const SQPState s = stateOf(*p);
    EXPECT_EQ(std::memcmp(bytes.data(), &s, sizeof s), 0);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(DevEditorTest, ASaveCutShortByAFileSizeLimitFailsAndKeepsTheOldPreset)
{
    auto p = prepared();
    CQPControl& c = *p->getControl();
    const std::string path = QPBundleFile(QPPresets::PresetFileName(1, stateOf(*p).nInputMode));
    // An old preset of the right size, filled with a filler byte, that a failed save must leave as
    // it is.
    const std::string old(sizeof(SQPState), '\x5A');
    {
        std::ofstream(path, std::ios::binary) << old;
    }
    settle(*p);
    // A file-size limit applies to the whole process: take it in a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The alarm ends a child that hangs after 20 seconds, instead of leaving the parent
        // waiting in waitpid.
        alarm(20);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child, so _SaveState can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        // Exit status 3 means the limit could not be set, which the parent's check for 0 treats as
        // a failure.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(3);
        // _exit skips the child's atexit handlers and test teardown. Status 1 means the save
        // claimed success, 0 means it reported the failure.
        _exit(c._SaveState(1) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must report the failure";
    // The old preset survives byte for byte, and the failed save leaves no ".tmp" behind.
    EXPECT_EQ(bytesOf(path), old);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // Without the limit the same save succeeds.
    EXPECT_TRUE(c._SaveState(1));
    EXPECT_EQ(bytesOf(path).size(), sizeof(SQPState));
}

// --- look and painting -----------------------------------------------------------------------------------------------

namespace {

// Look-and-feel that records the last drawTickBox arguments instead of drawing, so the box's place
// can be read after a paint.
class TickBoxProbe : public CDevLookAndFeel
{
public:
    void drawTickBox(juce::Graphics&, juce::Component&, float x, float y, float w, float h, bool ticked, bool enabled,
                     bool, bool) override
    {
        box = {x, y, w, h};
        wasTicked = ticked;
        wasEnabled = enabled;
    }
    juce::Rectangle<float> box;
    bool wasTicked = false, wasEnabled = true;
};

} // namespace

TEST_F(DevEditorTest, ToggleTickBoxesSitAtTheirPlace)
{
    TickBoxProbe lnf;
    struct Case { int height; float y; };
    // The 13.2 square is centred vertically at x 4: y is (height - 13.2) / 2. That gives 0.4 for
    // 14, 5.9 for 25 and 3.4 for 20.
    for (const Case c : {Case{14, 0.4f}, Case{25, 5.9f}, Case{20, 3.4f}})
    {
        juce::ToggleButton b("x");
        b.setLookAndFeel(&lnf);
        b.setSize(80, c.height);
        b.setToggleState(true, juce::dontSendNotification);
        b.setEnabled(false);
        juce::Image image(juce::Image::ARGB, 80, c.height, true);
        juce::Graphics g(image);
        b.paintEntireComponent(g, false);
        EXPECT_NEAR(lnf.box.getY(), c.y, 1e-4f) << c.height;
        EXPECT_FLOAT_EQ(lnf.box.getX(), 4.0f);
        EXPECT_FLOAT_EQ(lnf.box.getWidth(), 13.2f);
        EXPECT_FLOAT_EQ(lnf.box.getHeight(), 13.2f);
        EXPECT_TRUE(lnf.wasTicked);
        EXPECT_FALSE(lnf.wasEnabled);
        // Detaches the probe from the button before the button is destroyed at the end of the
        // iteration.
        b.setLookAndFeel(nullptr);
    }
}

TEST_F(DevEditorTest, DisabledTogglesShowTheirTextAtHalfOpacity)
{
    auto p = makeControlledProcessor();
    // With 2 processors both Light and Agressive are disabled, while Host stays enabled for
    // comparison.
    CDevEditor e(p.get(), 2); // "Light" and "Agressive" disabled
    // Text pixels right of the tick box: the most opaque one.
    auto textAlpha = [](juce::ToggleButton& b) {
        juce::Image image(juce::Image::ARGB, b.getWidth(), b.getHeight(), true);
        {
            juce::Graphics g(image);
            b.paintEntireComponent(g, false);
        }
        int most = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 20; x < image.getWidth(); ++x)
                most = std::max(most, static_cast<int>(image.getPixelAt(x, y).getAlpha()));
        return most;
    };
    // The text colour stays white when disabled; the dimming comes at paint. Disabled text peaks
    // at no more than 128 alpha, enabled text above 240.
    EXPECT_EQ(e.thrdAgressive.findColour(juce::ToggleButton::textColourId), juce::Colours::white);
    EXPECT_GT(textAlpha(e.thrdHost), 240);
    const int disabled = textAlpha(e.thrdAgressive);
    EXPECT_GT(disabled, 100);
    EXPECT_LE(disabled, 128);
}

TEST_F(DevEditorTest, TheLookBelongsToTheWindowAlone)
{
    auto p = makeControlledProcessor();
    auto other = makeControlledProcessor();
    // The global default is recorded to show the editor installs its look on its own controls
    // only.
    juce::LookAndFeel& before = juce::LookAndFeel::getDefaultLookAndFeel();
    juce::ToggleButton elsewhere("elsewhere"); // another instance's control
    {
        CDevEditor e(p.get(), 16);
        EXPECT_NE(dynamic_cast<CDevLookAndFeel*>(&e.gate.getLookAndFeel()), nullptr);
        EXPECT_NE(dynamic_cast<CDevLookAndFeel*>(&e.output.getLookAndFeel()), nullptr);
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), &before);
        EXPECT_EQ(dynamic_cast<CDevLookAndFeel*>(&elsewhere.getLookAndFeel()), nullptr);
        // A second editor on another processor lives in the same scope. Both end together, and the
        // default must still be the recorded one afterwards.
        CDevEditor second(other.get(), 16);
    }
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), &before);
}

TEST_F(DevEditorTest, PaintsTheWindowAndSavesASnapshot)
{
    auto p = prepared();
    CDevEditor e(p.get(), 16);
    e.timerCallback();
    juce::Image image(juce::Image::ARGB, e.getWidth(), e.getHeight(), true);
    {
        juce::Graphics g(image);
        e.paintEntireComponent(g, false);
    }
    // Both backgrounds cover their halves.
    for (const auto& pt : {juce::Point<int>{5, 690}, juce::Point<int>{350, 380}, juce::Point<int>{1095, 5},
                           juce::Point<int>{705, 690}})
        EXPECT_EQ(image.getPixelAt(pt.x, pt.y).getAlpha(), 255) << pt.toString();
    // The headings' text: white on the left, black on the right.
    auto countNear = [&](juce::Rectangle<int> area, juce::Colour c) {
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto px = image.getPixelAt(x, y);
                n += std::abs(px.getRed() - c.getRed()) < 20 && std::abs(px.getGreen() - c.getGreen()) < 20
                     && std::abs(px.getBlue() - c.getBlue()) < 20;
            }
        return n;
    };
    // More than 30 near-white pixels in the left heading band and near-black pixels in the right
    // one.
    EXPECT_GT(countNear({250, 8, 200, 16}, juce::Colours::white), 30);
    EXPECT_GT(countNear({830, 8, 140, 16}, juce::Colours::black), 30);
    // The old snapshot is deleted first, so the file holds only this paint.
    const juce::File file = snapshotDir().getChildFile("dev_editor.png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    ASSERT_TRUE(out.openedOk() && png.writeImageToStream(image, out)) << file.getFullPathName();
}

} // namespace dev_editor_test
