/*
 * Builds and runs the plug-in's main window on the Kivo editor base. It holds two full-size pages,
 * the controls and the settings, of which SetTab shows one, plus status LEDs, a host connection
 * display and, under AAX, an HDX Aux toggle. A timer ticks the sample-rate check, the visible
 * control page and the status lights. Parameter changes arrive through SetParameter on the message
 * thread or as flag bits that handleAsyncUpdate collects. UpdateFromProcessor records the channel
 * counts that HandleRoutingLayout later uses to pick a routing preset's tables for each side.
 */
#include "PluginEditor.h"

#include "Channels.h"
#include "KitResources.h"
#include "KivoFont.h"
#include "Parameters.h"
#include "PluginProcessor.h"
#include "ProcessorLinks.h"
#include "QPControl.h"
#include "StandaloneJackPorts.h"
#include "StandaloneSignals.h"
#include "UserSettings.h"

#include <algorithm>

namespace {

// Resource blocks are unsigned bytes while the LED look-and-feel takes char pointers; this only
// reinterprets the pointer.
const char* imageBytes(const unsigned char* block) { return reinterpret_cast<const char*>(block); }

} // namespace

CQPEditor::CQPEditor(CQPProcessor* p)
    : Kivo::PluginEditor(p), processor(p), control(p->getControl()), labelFont(juce::Font(11.0f))
{
    // The base's sample-rate check now uses the processor's upper limit instead of the default
    // 192000.
    maxSampleRate = CQPProcessor::kMaxSampleRate;
    if (p->wrapperType == juce::AudioProcessor::wrapperType_Standalone)
    {
        StandaloneSignals::install();
        // JUCE's JACK device names its client after the plug-in.
        jackPorts = std::make_unique<StandaloneJackPorts>(*p, JucePlugin_Name);
    }
    setBufferedToImage(true);
    // Children without a look of their own inherit this one; the destructor clears it again before
    // editorLookAndFeel goes away.
    setLookAndFeel(&editorLookAndFeel);

    controlPanel = std::make_unique<CControlPanel>(this, &editorLookAndFeel);
    controlPanel->setBounds(0, 0, editorWidth, editorHeight);
    addAndMakeVisible(*controlPanel);
    controlPanel->updateLIPC();
    settingsPanel = std::make_unique<CSettingsPanel>(this, &editorLookAndFeel);
    settingsPanel->setBounds(0, 0, editorWidth, editorHeight);
    // Both pages cover the whole window; SetTab below decides which one is visible.
    addChildComponent(*settingsPanel);

    connectionDisplay = std::make_unique<Kivo::ConnectionDisplay>();
    addChildComponent(*connectionDisplay);
    connectionDisplay->setBounds(575, 424, 69, 23);
    connectionDisplay->setWantsKeyboardFocus(false);

    if (processor->isAAXWrapper())
    {
        hdxLookAndFeel = std::make_unique<Kivo::ToggleButtonLNF>(
            imageBytes(Kivo::BinaryData::led_square_green_on_png), Kivo::BinaryData::led_square_green_on_pngSize,
            imageBytes(Kivo::BinaryData::led_square_green_off_png), Kivo::BinaryData::led_square_green_off_pngSize, ' ',
            juce::Colours::black, juce::Colours::white);
        hdxAuxButton = std::make_unique<juce::ToggleButton>("hdx aux button");
        hdxAuxButton->setButtonText("hdx aux button");
        addAndMakeVisible(*hdxAuxButton);
        hdxAuxButton->addListener(this);
        hdxAuxButton->setLookAndFeel(hdxLookAndFeel.get());
        // Set without notification, so building the window does not call buttonClicked and write
        // the value straight back.
        hdxAuxButton->setToggleState(processor->isInsertedOnHdxAuxTrack(), juce::dontSendNotification);
        hdxAuxButton->setBounds(480, 32, 18, 18);
        hdxAuxButton->setWantsKeyboardFocus(false);
        hdxAuxLabel.setText("HDX Aux", juce::dontSendNotification);
        hdxAuxLabel.setFont(Kivo::getFont(Kivo::Fonts::PF_DinDisplay_Pro_reg_dat,
                                          static_cast<std::size_t>(Kivo::Fonts::PF_DinDisplay_Pro_reg_datSize), 10.0f));
        hdxAuxLabel.setJustificationType(juce::Justification::centredRight);
        hdxAuxLabel.setEditable(false, false, false);
        hdxAuxLabel.setBounds(421, 32, 64, 18);
        addAndMakeVisible(hdxAuxLabel);
    }

    // Without a host link the display stays hidden, and the timer then skips it.
    if (!ProcessorLinks::hostMissing(*processor))
        connectionDisplay->setVisible(true);

    setSize(editorWidth, editorHeight);

    faderLinkLabel.setText("Fader Link", juce::dontSendNotification);
    faderLinkLabel.setFont(labelFont);
    faderLinkLabel.setJustificationType(juce::Justification::centredRight);
    faderLinkLabel.setEditable(false, false, false);
    faderLinkLabel.setBounds(492, 424, 55, 23);
    addAndMakeVisible(faderLinkLabel);
    faderLinkLed = std::make_unique<Kivo::BlinkingLed>();
    faderLinkLed->setTooltip("Fader Link enabled");
    faderLinkLed->setLedColor(Kivo::BlinkingLed::blue);
    faderLinkLed->setBounds(542, 424, 23, 23);
    addAndMakeVisible(*faderLinkLed);
    highLatencyLed = std::make_unique<Kivo::BlinkingLed>();
    highLatencyLed->setLedColor(Kivo::BlinkingLed::yellow);
    highLatencyLed->setBounds(462, 424, 23, 23);
    addAndMakeVisible(*highLatencyLed);
    highLatencyLabel.setText("High Latency Mode", juce::dontSendNotification);
    highLatencyLabel.setFont(labelFont);
    highLatencyLabel.setJustificationType(juce::Justification::centredLeft);
    highLatencyLabel.setEditable(false, false, false);
    highLatencyLabel.setBounds(372, 424, 95, 23);
    addChildComponent(highLatencyLabel);
    // Its enabled state, not its visibility, marks high latency mode; UpdateFromProcessor sets it.
    highLatencyLabel.setVisible(true);

    resized(overlayTop);

    // A stored page index other than 0 or 1 would leave the window blank.
    SetTab(processor->GetPanelIndex());

    // Without a settings file, dragMode keeps its initial value.
    if (auto* settings = processor->getSettingsFile())
        dragMode = validDragMode(UserSettings::getDragMode(*settings));
    controlPanel->SetDragMode(dragMode);

    tooltipWindow = std::make_unique<juce::TooltipWindow>(this);

    // Until refreshAll records the real counts, -1234 fails every preset rule in presetMap, so
    // HandleRoutingLayout would route nothing.
    lastNumInputs = -1234;
    lastNumOutputs = -1234;
    refreshAll();
    startTimer(timerPeriodMs);
}

CQPEditor::~CQPEditor()
{
    // Stopped first, so no tick reaches the panels while they are being released.
    stopTimer();
    // The processor must not notify an editor on its way out.
    processor->_EditorClosing(this);
    // Drops any queued handleAsyncUpdate, which would otherwise run against freed panels.
    cancelPendingUpdate();
    tooltipWindow.reset();
    // Detaches the toggle so the HDX look-and-feel is no longer referenced when it is destroyed.
    if (hdxAuxButton != nullptr)
        hdxAuxButton->setLookAndFeel(nullptr);
    // Children go while the window and its look-and-feel still exist; the window's own look is
    // cleared last.
    controlPanel.reset();
    settingsPanel.reset();
    connectionDisplay.reset();
    highLatencyLed.reset();
    faderLinkLed.reset();
    hdxAuxButton.reset();
    setLookAndFeel(nullptr);
}

void CQPEditor::paint(juce::Graphics&)
{
    // The pages paint the whole window.
}

void CQPEditor::SetTab(int index)
{
    // Any other stored index, such as 2, falls back to 0, and SetPanelIndex then stores that 0.
    if (index != 0 && index != 1)
        index = 0;
    processor->SetPanelIndex(index);
    // Both pages are hidden first, so exactly one of them ends up visible.
    controlPanel->setVisible(false);
    settingsPanel->setVisible(false);
    if (index == 1)
        settingsPanel->setVisible(true);
    else
        controlPanel->setVisible(true);
}

void CQPEditor::timerCallback()
{
    timedUpdate();
    if (controlPanel->isVisible())
        controlPanel->timerCallback();
    if (!ProcessorLinks::hostMissing(*processor) && connectionDisplay->isVisible())
    {
        const bool connected = processor->isConnected();
        // While disconnected, version state 3 or 2 picks the text; any other state leaves the text
        // last set.
        if (!connected)
        {
            const int state = processor->getVersionState();
            if (state == 3)
                connectionDisplay->setText("Incomplete install");
            else if (state == 2)
                connectionDisplay->setText("Outdated plug-in");
        }
        connectionDisplay->showConnected(connected);
    }
    const bool faderLink = ProcessorLinks::faderLinkAvailable(*processor);
    faderLinkLed->setLedState(faderLink ? Kivo::BlinkingLed::on : Kivo::BlinkingLed::disabled);
    faderLinkLabel.setEnabled(faderLink);
}

void CQPEditor::handleAsyncUpdate()
{
    // exchange(0) reads and clears the flags in one step, so a flag set after this point is kept
    // for the next call. A full update also refreshes the level, so a level flag that arrives with
    // it needs no separate handling.
    const std::uint8_t bits = updateFlags.exchange(0);
    if ((bits & fullUpdate) != 0)
    {
        ++fullUpdates;
        refreshAll();
    }
    else if ((bits & levelOnlyUpdate) != 0)
    {
        ++levelUpdates;
        controlPanel->SetLevel(processor->getParameter(kParamVolume), juce::dontSendNotification);
    }
}

void CQPEditor::refreshAll()
{
    UpdateFromProcessor(true);
    const ProcessorLinks::Modes modes = ProcessorLinks::modes(*processor);
    // ProcessorLinks counts modes from 0 and the panel from 1: input mode 0 shows as 1.
    controlPanel->SetInputMode(modes.input + 1);
    controlPanel->SetOutputMode(modes.output + 1);
    controlPanel->SetCenterMode(modes.center + 1);
    controlPanel->updateLIPC();
}

void CQPEditor::buttonClicked(juce::Button* button)
{
    // Outside AAX hdxAuxButton is null; the first test keeps a null button from matching it.
    if (button != nullptr && button == hdxAuxButton.get())
        processor->setInsertedOnHdxAuxTrack(hdxAuxButton->getToggleState());
}

void CQPEditor::SetParameter(int index, float)
{
    // Only the message thread may touch components. Calls from other threads are dropped, not
    // queued.
    if (!juce::MessageManager::getInstance()->isThisTheMessageThread())
        return;
    // This index carries no control of its own; it triggers the non-parameter part of the refresh.
    if (index == kParamSpare)
    {
        UpdateFromProcessor(false);
        return;
    }
    // The value argument is ignored: the parameter is re-read from the processor, so what is shown
    // is its current value.
    const float v = processor->getParameter(index);
    CControlPanel& page = *controlPanel;
    // Parameters without a dedicated setter go to their page fader, if that is a CFader. The
    // normalised value is clamped to 0..1 and mapped through the fader's own range, so 1.3 shows
    // as the maximum. For EQ, 0.5 and above shows as on.
    if (index == kParamVolume)
        page.SetLevel(v, juce::dontSendNotification);
    else if (index == kParamStrength)
        page.SetStrength(v, juce::dontSendNotification);
    else if (index == kParamAmbience)
        page.ambienceCombo.setSelectedId(ControlLayout::ambienceId(v), juce::dontSendNotification);
    else if (index == kParamEQ)
        page.eqButton.setToggleState(v >= 0.5f, juce::dontSendNotification);
    else if (auto* knob = dynamic_cast<CFader*>(page.sliderForParameter(index)))
        knob->setValue(knob->proportionOfLengthToValue(std::clamp(static_cast<double>(v), 0.0, 1.0)),
                       juce::dontSendNotification);
}

void CQPEditor::UpdateFromProcessor(bool all)
{
    if (hdxAuxButton != nullptr)
        hdxAuxButton->setToggleState(processor->isInsertedOnHdxAuxTrack(), juce::dontSendNotification);
    UpdateRoutingLayout();
    // The drag mode is re-read on every refresh; without a file the last value stays.
    if (auto* settings = processor->getSettingsFile())
        dragMode = validDragMode(UserSettings::getDragMode(*settings));
    settingsPanel->knobModeBox().setSelectedId(dragMode, juce::dontSendNotification);
    if (all)
    {
        // The 0.0 passed is never used, since SetParameter reads each value itself.
        for (int index : {kParamBass, kParamTreble, kParamSpace, kParamFR, kParamHeight, kParamDepth,
                          kParamDivergence, kParamCenterLevel, kParamVolume, kParamStrength, kParamAmbience,
                          kParamEQ})
            SetParameter(index, 0.0f);
    }
    // These counts are the ones HandleRoutingLayout checks the preset rules against.
    lastNumInputs = processor->getTotalNumInputChannels();
    lastNumOutputs = processor->getTotalNumOutputChannels();
    // A centre mode of 3 or more counts as high latency: the label is enabled and the LED lit,
    // otherwise the LED is off.
    const bool highLatency = ProcessorLinks::modes(*processor).center > 2;
    highLatencyLabel.setEnabled(highLatency);
    highLatencyLed->setLedState(highLatency ? Kivo::BlinkingLed::on : Kivo::BlinkingLed::off);
}

void CQPEditor::UpdateRoutingLayout()
{
    CSettingsPanel& page = *settingsPanel;
    // Without a control model only the lock state below is updated.
    if (control != nullptr)
    {
        // Once the state is applied the processor's mirrors of the routing
        // hold the same and are read without the control model's lock, which
        // a room load holds for as long as it takes (this runs every 250 ms).
        const bool mirrors = control->IsStateApplied();
        for (int i = 0; i < CSettingsPanel::numInputBoxes; ++i)
            page.showInputLabel(i, mirrors ? processor->getInputLabel(i) : control->GetInChannel(nullptr, i));
        for (int i = 0; i < CSettingsPanel::numOutputBoxes; ++i)
            page.showOutputLabel(i, mirrors ? processor->getOutputLabel(i) : control->GetOutChannel(nullptr, i));
        // The preset box names the layout the routing is, whoever changed it
        // (a restore, a new bus layout, a routing box): "Custom" when none.
        int id = CSettingsPanel::presetCustom;
        // The first matching layout wins, in the order C|24, SMPTE, DTS, D.
        if (control->IsRtC24())
            id = CSettingsPanel::presetC24;
        else if (control->IsRtSMPTE())
            id = CSettingsPanel::presetSMPTE;
        else if (control->IsRtDTS())
            id = CSettingsPanel::presetDTS;
        else if (control->IsRtD())
            id = CSettingsPanel::presetD;
        page.presetBox().setSelectedId(id, juce::dontSendNotification);
    }
    page.updateLock();
}

namespace {

// Host channel 0, 1, 2, ... to label; -1 leaves the channel unrouted.
constexpr int kLabelOff = -1;
constexpr int kFilm8[] = {kLabelL, kLabelC, kLabelR, kLabelLs, kLabelRs, kLabelLb, kLabelRb, kLabelLFE};
constexpr int kFilm6[] = {kLabelL, kLabelC, kLabelR, kLabelLs, kLabelRs, kLabelLFE};
constexpr int kSMPTE[] = {kLabelL, kLabelR, kLabelC, kLabelLFE, kLabelLs, kLabelRs};
constexpr int kDTS[] = {kLabelL, kLabelR, kLabelLs, kLabelRs, kLabelC, kLabelLFE};
// Host channels 1 and 3 stay unrouted here; eight entries in all.
constexpr int kDCtrl[] = {kLabelL, kLabelOff, kLabelC, kLabelOff, kLabelR, kLabelLs, kLabelRs, kLabelLFE};

// A count of 0 means the preset does not apply to that side; callers loop over count, so nothing
// is set.
struct PresetMap
{
    const int* labels = nullptr;
    int count = 0;
};

// The count comes from the array's type, so it always matches the table's length.
template <std::size_t N>
PresetMap mapOf(const int (&labels)[N])
{
    return {labels, static_cast<int>(N)};
}

// The map of a preset for `channels` host channels on one side, none when its
// rule does not hold. "C|24/Film" keeps its maps with 5 or 7 channels: LFE
// then goes to the one channel past the side's last, which carries nothing.
PresetMap presetMap(int preset, int channels, bool outputs)
{
    // Example: preset 1 with 18 output channels gives no map (over 16), but with 18 inputs gives
    // SMPTE. Preset 3 needs exactly 8 outputs but accepts 8 or more inputs.
    switch (preset)
    {
        case 0:
            if (channels >= 7)
                return mapOf(kFilm8);
            if (channels >= 5)
                return mapOf(kFilm6);
            return {};
        case 1:
            return channels >= 6 && (!outputs || channels <= 16) ? mapOf(kSMPTE) : PresetMap{};
        case 2:
            return channels >= 6 && (!outputs || channels <= 16) ? mapOf(kDTS) : PresetMap{};
        case 3:
            return (outputs ? channels == 8 : channels >= 8) ? mapOf(kDCtrl) : PresetMap{};
        default:
            return {};
    }
}

} // namespace

// Each side is checked on its own, so one side may be remapped while the other's rule fails and it
// keeps its routing.
void CQPEditor::HandleRoutingLayout(int preset)
{
    if (control == nullptr)
        return;
    const PresetMap inputs = presetMap(preset, lastNumInputs, false);
    for (int i = 0; i < inputs.count; ++i)
        control->SetInChannel(i, inputs.labels[i]);
    const PresetMap outputs = presetMap(preset, lastNumOutputs, true);
    for (int i = 0; i < outputs.count; ++i)
        control->SetOutChannel(i, outputs.labels[i]);
    // The processor is told only when the output side was remapped.
    if (outputs.count > 0)
        processor->setOutputChannels();
}

void CQPEditor::ApplyDragMode(int mode)
{
    // The panel and the settings file get mode as passed. The window's copy goes through
    // validDragMode, as later reads of the file also do.
    controlPanel->SetDragMode(mode);
    dragMode = validDragMode(mode);
    if (auto* settings = processor->getSettingsFile())
        UserSettings::setDragMode(*settings, mode);
}
