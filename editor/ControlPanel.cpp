/*
 * Builds the Controls tab of the plugin editor and keeps it in step with the processor. The
 * constructor loads the images, configures every component listed in ControlLayout, and registers
 * this panel as listener for each one. User actions go through the listener methods into
 * normalised processor parameters (bracketed by change gestures) or control calls, and then ask
 * the editor to refresh. The editor pushes values back through SetLevel, SetStrength and the
 * Set*Mode methods. timerCallback polls the processor at staggered tick rates for the clip light,
 * meters, client flags, bus, name and DAW volume link. The `controls` array (indexed by layout id)
 * and `parameterSliders` (indexed by parameter) are the shared lookup tables that every loop and
 * handler relies on.
 */
#include "ControlPanel.h"

#include "KitModifiers.h"
#include "KitResources.h"
#include "KivoFont.h"
#include "OutputModeTable.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "ProcessorLinks.h"
#include "QTPro_bg_controlPanel.h"
#include "QTPro_grid_3d.h"
#include "SoloClick.h"
#include "lipc/lipc_gain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace ControlLayout;

namespace {

// Embedded image blocks are unsigned bytes; the look-and-feel and readout constructors take `const
// char*`, so this only reinterprets the pointer.
const char* bytes(const unsigned char* block)
{
    return reinterpret_cast<const char*>(block);
}

// Packs four characters into one int, with the first character in the top byte; this is the client
// type the bus combo registers in the constructor.
constexpr int busClientType = ('K' << 24) | ('B' << 16) | ('U' << 8) | 'S';
constexpr float vuRescaleFrom[2] = {0.0f, 0.75f};
constexpr float vuRescaleTo[2] = {0.0f, 1.0f};

// The VU tick marks, the VU value and every speaker light go through this one conversion, so ticks
// and levels share a scale.
float meterPosition(float dB)
{
    return LIPC::linearRescale(LIPC::dBToPTGainParameter(dB), vuRescaleFrom, vuRescaleTo);
}

// A peak as the lights take it: NaN counts as silence, anything above full
// scale (infinity too) as full scale.
float boundedPeak(float peak)
{
    if (std::isnan(peak))
        return 0.0f;
    // Negative peaks are clamped to 0 as well.
    return std::clamp(peak, 0.0f, 1.0f);
}

// The default `peakReader`; it reads the sustained peak of one label's output meter.
float outputMeterPeak(const CQPProcessor& p, int label)
{
    return p.getOutputMeter(label).getSustainedPeak();
}

// Item ids come from the layout tables; JUCE reports id 0 for "nothing selected", which is why the
// combo handlers ignore ids of 0 or less.
template <std::size_t N>
void addItems(juce::ComboBox& box, const std::array<Item, N>& items)
{
    for (const Item& item : items)
        box.addItem(item.text, item.id);
}

// The frame count is truncated to `uint8_t`, so a count above 255 would wrap.
void fillStrip(CImageList& list, const void* data, int size, int frameSize, int frames)
{
    list.image = Kivo::imageFromBlock(data, size);
    list.frameSize = frameSize;
    list.frameCount = static_cast<std::uint8_t>(frames);
}

// The layout table is indexed by the EControl value, so its order must match the enum.
juce::Rectangle<int> boundsOf(EControl id)
{
    const Control& c = ControlLayout::controls[static_cast<std::size_t>(id)];
    return {c.x, c.y, c.w, c.h};
}

const Control& entry(EControl id)
{
    return ControlLayout::controls[static_cast<std::size_t>(id)];
}

} // namespace

CControlPanel::CControlPanel(CQPEditor* e, CCustomLookAndFeel* lnf)
    : editor(e),
      followDawVolumeLookAndFeel(bytes(Kivo::BinaryData::btn_xlrg_faderlink_on1x_png),
                                 Kivo::BinaryData::btn_xlrg_faderlink_on1x_pngSize,
                                 bytes(Kivo::BinaryData::btn_xlrg_faderlink_off1x_png),
                                 Kivo::BinaryData::btn_xlrg_faderlink_off1x_pngSize, ' ', juce::Colours::black,
                                 juce::Colours::white),
      clipLookAndFeel(bytes(Kivo::BinaryData::led_square_red_on_png), Kivo::BinaryData::led_square_red_on_pngSize,
                      bytes(Kivo::BinaryData::led_square_brown_off_png),
                      Kivo::BinaryData::led_square_brown_off_pngSize, ' ', juce::Colours::black,
                      juce::Colours::white),
      levelFader("level", nullptr),
      levelReadout("Level Fader Readout", "0", bytes(Kivo::BinaryData::fader_readout_wide_png),
                   Kivo::BinaryData::fader_readout_wide_pngSize),
      strengthFader("strength", new Kivo::FaderScale()),
      strengthReadout("Strength Fader Readout", "0", bytes(Kivo::BinaryData::fader_readout_wide_png),
                      Kivo::BinaryData::fader_readout_wide_pngSize),
      trackNameField(this, "TrackName")
{
    // Buffered to an image, the panel is repainted from a cache; the `repaint` calls later in this
    // file are what refresh that cache.
    setLookAndFeel(lnf);
    setOpaque(true);
    setBufferedToImage(true);

    backgroundImage = Kivo::imageFromBlock(QTPro_bg_controlPanel::bg_qrixo_controls1x_png,
                                           QTPro_bg_controlPanel::bg_qrixo_controls1x_pngSize);
    gridImage = Kivo::imageFromBlock(QTPro_grid_3d::qrixo_grid_3d1x_png, QTPro_grid_3d::qrixo_grid_3d1x_pngSize);
    // A copy is taken so the tab labels below are drawn into an image owned here rather than into
    // the one `imageFromBlock` returned.
    tabStripImage = Kivo::imageFromBlock(BinaryData::tabs1_png, BinaryData::tabs1_pngSize).createCopy();
    tabFont = Kivo::getFont(Kivo::Fonts::melbourne_reg_dat,
                            static_cast<std::size_t>(Kivo::Fonts::melbourne_reg_datSize), 14.0f);
    // The labels are drawn once into the strip; "Settings" is drawn at half alpha, and a click on
    // its area is handled in mouseDown.
    if (tabStripImage.isValid())
    {
        juce::Graphics g(tabStripImage);
        g.setFont(tabFont);
        g.setColour(juce::Colours::white);
        g.drawText("Controls", juce::Rectangle<int>(35, 4, 75, 50), juce::Justification::centred, true);
        g.setColour(juce::Colours::white.withAlpha(0.5f));
        g.drawText("Settings", juce::Rectangle<int>(110, 4, 75, 50), juce::Justification::centred, true);
    }

    // Arguments are the frame size in pixels and the frame count: buttons 24 px × 2, both knob
    // strips 65 px × 64, speaker boxes 23 px × 3.
    fillStrip(buttonImageList, BinaryData::imlBtnSmall_png, BinaryData::imlBtnSmall_pngSize, 24, 2);
    fillStrip(unipolarKnobImageList, BinaryData::knob_positif_65px_png, BinaryData::knob_positif_65px_pngSize, 65, 64);
    fillStrip(bipolarKnobImageList, BinaryData::knob_posneg_65px_png, BinaryData::knob_posneg_65px_pngSize, 65, 64);
    fillStrip(speakerImageList, BinaryData::imlBoxes_png, BinaryData::imlBoxes_pngSize, 23, 3);
    for (CSpeaker& s : speakers)
        s.SetImageList(&speakerImageList);
    // Both are function hooks; the timer and updateSpeakerLevels read meters and the link through
    // them and skip the work when a hook is null.
    peakReader = outputMeterPeak;
    linkReader = ProcessorLinks::dawVolumeLink;
    followDawVolumeLookAndFeel.disabledImage =
        Kivo::imageFromBlock(Kivo::BinaryData::btn_xlrg_faderlink_disabled1x_png,
                             Kivo::BinaryData::btn_xlrg_faderlink_disabled1x_pngSize);

    // The order must follow EControl, because every later loop looks components up as
    // `controls[c.id]`.
    controls = {&eqButton,        &clipToggle,      &followDawVolumeToggle, &muteButton,    &soloButton,
                &outputModeCombo, &inputModeCombo,  &ambienceCombo,         &centerModeCombo, &busCombo,
                &levelFader,      &levelReadout,    &vuMeter,               &vuScale,       &strengthFader,
                &strengthReadout, &bassKnob,        &trebleKnob,            &spaceKnob,     &frontRearKnob,
                &heightKnob,      &depthKnob,       &divergenceKnob,        &centerLevelKnob, &trackNameField};

    CQPProcessor* p = processor();

    // Maps button states 0 and 1 onto frames 0 and 1 of the two-frame strip.
    eqButton.imageList = &buttonImageList;
    eqButton.frameMap.add(0);
    eqButton.frameMap.add(1);
    eqButton.setWantsKeyboardFocus(false);

    clipToggle.setLookAndFeel(&clipLookAndFeel);
    clipToggle.setTooltip("Clipping");
    clipToggle.setButtonText("Clipping");
    clipToggle.setWantsKeyboardFocus(false);

    followDawVolumeToggle.setLookAndFeel(&followDawVolumeLookAndFeel);
    followDawVolumeToggle.setTooltip("follow Protools volume");
    followDawVolumeToggle.setButtonText({});
    followDawVolumeToggle.setWantsKeyboardFocus(false);

    muteButton.setTooltip("Mute");
    muteButton.setButtonText({});
    muteButton.setWantsKeyboardFocus(false);
    soloButton.setTooltip("Solo");
    soloButton.setButtonText({});
    soloButton.setWantsKeyboardFocus(false);

    addItems(outputModeCombo, outputModes);
    addItems(inputModeCombo, inputModes);
    addItems(ambienceCombo, ambiences);
    centerModeCombo.setTextWhenNothingSelected({});
    addItems(centerModeCombo, centerModes);

    busCombo.setEditableText(false);
    busCombo.setTooltip("Bus Target");
    busCombo.setTextWhenNothingSelected("<bus>");
    busCombo.setTextWhenNoChoicesAvailable("<no buses>");
    // The combo stays disabled until timerCallback sees the processor connected.
    busCombo.setEnabled(false);
    busCombo.addClientType(busClientType, {});
    busCombo.setOwnerClient(p);
    // `processor()` is null when there is no editor or processor, so anything read from `p` here
    // is guarded.
    if (p != nullptr)
        busCombo.setCurrentClient(ProcessorLinks::bus(*p));

    for (juce::ComboBox* box : {&outputModeCombo, &inputModeCombo, &ambienceCombo, &centerModeCombo,
                                static_cast<juce::ComboBox*>(&busCombo)})
    {
        box->setLookAndFeel(lnf);
        box->setJustificationType(juce::Justification::centred);
        box->setWantsKeyboardFocus(false);
    }

    for (auto* fader : {&levelFader, &strengthFader})
    {
        // Each fader takes its range and step from its own layout entry.
        const Control& c = entry(fader == &levelFader ? ControlLayout::levelFader : ControlLayout::strengthFader);
        fader->setLookAndFeel(fader == &levelFader ? &levelFaderLookAndFeel : &strengthFaderLookAndFeel);
        fader->setRange(c.minimum, c.maximum, c.step);
        fader->setSliderStyle(juce::Slider::LinearVertical);
        fader->setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
        fader->setWantsKeyboardFocus(false);
    }
    {
        auto& scale = strengthFader.getScale();
        // Falls back to 0.5 when there is no processor to ask for the default.
        scale.defaultValue = p != nullptr ? p->getParameterDefaultValue(kParamStrength) : 0.5f;
        scale.dividerValues.clear(); // the plain scale comes with marks of its own
        scale.dividerPositions.clear();
        // Puts 13 marks evenly spaced from 0 to 1; only even marks get labels, from -6 to +6.
        // Example: i=0 gives -6 at position 0, i=6 gives 0 at 0.5, i=12 gives 6 at 1, and i=3 is
        // an unlabeled mark at 0.25.
        for (int i = 0; i <= 12; ++i)
        {
            scale.dividerValues.push_back(i % 2 == 0 ? static_cast<float>(i - 6) : Kivo::noLabelValue);
            scale.dividerPositions.push_back(static_cast<float>(i) / 12.0f);
        }
    }
    for (auto* readout : {&levelReadout, &strengthReadout})
    {
        readout->setFont(juce::Font(lnf->readoutFont));
        readout->setColour(juce::Label::textColourId, juce::Colour::fromRGB(255, 192, 0));
        // Readouts open for editing on double-click only; typed text reaches typedValue through
        // labelTextChanged.
        readout->setEditable(false, true, false);
        readout->setWantsKeyboardFocus(false);
    }

    for (float dB : {-3.0f, -6.0f, -10.0f, -16.0f, -22.0f, -32.0f, -60.0f})
        vuMeter.tickPositions.push_back(meterPosition(dB));
    vuMeter.setName("VuMeter");
    vuScaleFont = juce::Font(lnf->readoutFont);
    vuScale.font = &vuScaleFont;
    vuScale.fontHeight = 10.0f;
    vuScale.rightOfMeter = 1;

    // The cast assumes every knob-kind entry in the layout is a CFader. A negative minimum selects
    // the bipolar strip: for example, a range of -1..1 gets the bipolar knob and 0..1 the unipolar
    // one.
    for (const Control& c : ControlLayout::controls)
    {
        if (c.kind != Kind::knob)
            continue;
        auto& knob = *static_cast<CFader*>(controls[c.id]);
        knob.setLookAndFeel(lnf);
        knob.readout->setLookAndFeel(lnf);
        knob.setRange(c.minimum, c.maximum, c.step);
        knob.imageList = c.minimum < 0.0 ? &bipolarKnobImageList : &unipolarKnobImageList;
        knob.setSliderStyle(juce::Slider::RotaryVerticalDrag);
        knob.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
        lnf->InitFaderTextBox(knob.readout.get(), false);
    }
    depthKnob.defaultValue = 0.5;
    // Divergence starts disabled; updateControls enables it once the input and centre modes allow
    // it.
    divergenceKnob.setEnabled(false);

    trackNameField.setText(p != nullptr ? juce::String::fromUTF8(p->configGetName().c_str()) : juce::String(),
                           juce::dontSendNotification);
    trackNameField.setWantsKeyboardFocus(false);

    // Each component is added and, if it is bound to a parameter, gets an automation-menu trigger
    // that also hears its children's mouse events. Listener dispatch takes the first matching type
    // in the order Button, ComboBox, Slider, Label.
    for (const Control& c : ControlLayout::controls)
    {
        juce::Component* comp = controls[c.id];
        addAndMakeVisible(comp);
        if (c.parameter >= 0)
        {
            triggers.push_back(std::make_unique<Kivo::AutomationMenuTrigger>(editor, c.parameter));
            comp->addMouseListener(triggers.back().get(), true);
        }
        if (auto* b = dynamic_cast<juce::Button*>(comp))
            b->addListener(this);
        else if (auto* box = dynamic_cast<juce::ComboBox*>(comp))
            box->addListener(this);
        else if (auto* s = dynamic_cast<juce::Slider*>(comp))
        {
            s->addListener(this);
            // This is the only place `parameterSliders` is filled. A slider whose parameter lies
            // outside the table is never found by parameterOf, so its drags and moves send
            // nothing.
            if (c.parameter >= 0 && c.parameter < static_cast<int>(parameterSliders.size()))
                parameterSliders[static_cast<std::size_t>(c.parameter)] = s;
        }
        else if (auto* l = dynamic_cast<juce::Label*>(comp))
            l->addListener(this);
    }

    // Captions are stored in table order; resized pairs `captions[i]` with
    // `ControlLayout::captions[i]` by that index.
    for (const Caption& c : ControlLayout::captions)
    {
        auto label = std::make_unique<juce::Label>(juce::String(), c.text);
        juce::Font font = lnf->getFixedLabelFont();
        if (c.fontHeight != font.getHeight())
            font.setHeight(c.fontHeight);
        label->setFont(font);
        if (c.centred)
            label->setJustificationType(juce::Justification::centred);
        label->setEditable(false, false, false);
        addAndMakeVisible(*label);
        captions.push_back(std::move(label));
    }

    // Mode 3 is vertical drag, the same style the knob loop set above.
    SetDragMode(3);
    // setSize triggers resized, which places everything at the layout bounds.
    setSize(650, 445);
}

// Look-and-feel pointers are cleared before the look-and-feel members are destroyed with this
// panel, so no component is left pointing at one. Removing a trigger from a component it was never
// added to has no effect in JUCE.
CControlPanel::~CControlPanel()
{
    for (const Control& c : ControlLayout::controls)
    {
        juce::Component* comp = controls[c.id];
        for (auto& t : triggers)
            comp->removeMouseListener(t.get());
        comp->setLookAndFeel(nullptr);
        if (auto* knob = dynamic_cast<CFader*>(comp))
            knob->readout->setLookAndFeel(nullptr);
    }
    setLookAndFeel(nullptr);
}

// Every method that reaches the processor goes through this and returns early on null.
CQPProcessor* CControlPanel::processor() const
{
    return editor != nullptr ? dynamic_cast<CQPProcessor*>(editor->getAudioProcessor()) : nullptr;
}

juce::Slider* CControlPanel::sliderForParameter(int parameter) const noexcept
{
    if (parameter < 0 || parameter >= static_cast<int>(parameterSliders.size()))
        return nullptr;
    return parameterSliders[static_cast<std::size_t>(parameter)];
}

// Returns -1 for null or unbound sliders, which makes the slider handlers do nothing for them.
int CControlPanel::parameterOf(const juce::Slider* s) const noexcept
{
    for (std::size_t i = 0; i < parameterSliders.size(); ++i)
        if (s != nullptr && parameterSliders[i] == s)
            return static_cast<int>(i);
    return -1;
}

// --- layout and painting ----------------------------------------------------------------------

void CControlPanel::resized()
{
    for (const Control& c : ControlLayout::controls)
        controls[c.id]->setBounds(boundsOf(c.id));
    for (std::size_t i = 0; i < captions.size(); ++i)
    {
        const Caption& c = ControlLayout::captions[i];
        captions[i]->setBounds(c.x, c.y, c.w, c.h);
    }
    // Knob readouts are centred again after the knobs have their new bounds.
    for (CFader* knob : {&bassKnob, &trebleKnob, &spaceKnob, &frontRearKnob, &heightKnob, &depthKnob,
                         &divergenceKnob, &centerLevelKnob})
        knob->CenterCustomLabel();
}

void CControlPanel::paint(juce::Graphics& g)
{
    g.drawImageAt(backgroundImage, 0, 0);
    g.drawImageWithin(tabStripImage, 467, -1, 261, 65,
                      juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yTop, false);
    // The grid is stretched to fill a 168×188 area at (114, 137), whatever its own size.
    if (gridImage.isValid())
        g.drawImage(gridImage, 114, 137, 168, 188, 0, 0, gridImage.getWidth(), gridImage.getHeight());
    // All lights are drawn with one shared silent flag, which updateSpeakerLevels maintains.
    for (const CSpeaker& s : speakers)
        s.draw(g, speakersSilent);
}

void CControlPanel::mouseDown(const juce::MouseEvent& e)
{
    const auto at = e.getEventRelativeTo(this).getPosition();
    // Clicks on child controls go to those controls, so only clicks on the panel itself can reach
    // this tab test.
    if (ControlLayout::settingsTab.contains(at.x, at.y) && editor != nullptr)
        editor->SetTab(1);
}

// --- DAW parameters ---------------------------------------------------------------------------

void CControlPanel::setParameter(int index, float value)
{
    // `value` is normalised from 0 to 1. Out-of-range indices are ignored, and
    // setValueNotifyingHost also informs the host.
    CQPProcessor* p = processor();
    if (p == nullptr)
        return;
    const auto& objects = p->getParameters();
    if (index >= 0 && index < objects.size())
        objects[index]->setValueNotifyingHost(value);
}

// Begin and end gestures let the host record a drag or a typed value as one automation move.
void CControlPanel::beginGesture(int index)
{
    if (CQPProcessor* p = processor())
        if (index >= 0 && index < p->getParameters().size())
            p->getParameters()[index]->beginChangeGesture();
}

void CControlPanel::endGesture(int index)
{
    if (CQPProcessor* p = processor())
        if (index >= 0 && index < p->getParameters().size())
            p->getParameters()[index]->endChangeGesture();
}

// The flags are stored as a float in offline parameter 0 and rounded on the way back. Example:
// 0x110 is written as 272.0f and read back as 272.
int CControlPanel::clientStateFlags() const
{
    CQPProcessor* p = processor();
    return p != nullptr ? static_cast<int>(LIPC::round(p->getOfflineParameter(0))) : 0;
}

void CControlPanel::setClientStateFlags(int value)
{
    if (CQPProcessor* p = processor())
        p->setOfflineParameter(0, static_cast<float>(value));
}

// --- listeners --------------------------------------------------------------------------------

void CControlPanel::buttonClicked(juce::Button* b)
{
    // Ctrl is the kit's command and Alt its option: read through the kit, a
    // plain Ctrl-click is no automation gesture.
    if (b == nullptr
        || Kivo::Modifiers::isAutomationGesture(Kivo::Modifiers::fromJuce(juce::ModifierKeys::getCurrentModifiers())))
        return;
    // Buttons need the processor for every case below, so nothing happens without one.
    CQPProcessor* p = processor();
    if (p == nullptr)
        return;
    if (b == &eqButton)
    {
        // The engine switches the equaliser on at 0.5 and above.
        const bool on = p->getParameter(kParamEQ) >= 0.5f;
        // The new state comes from the processor's value, not the button. Example: a parameter
        // value of 0.7 counts as on, so the button turns off and 0 is written.
        eqButton.setToggleState(!on, juce::dontSendNotification);
        setParameter(kParamEQ, on ? 0.0f : 1.0f);
    }
    else if (b == &muteButton)
    {
        // An option-click on mute sets bit 0x10 in the client flags instead of writing the mute
        // parameter.
        if ((Kivo::Modifiers::fromJuce(muteButton.modifier()) & Kivo::Modifiers::option) != 0)
            setClientStateFlags(clientStateFlags() | 0x10);
        else
            setParameter(kParamMute, muteButton.getState() == Kivo::MuteButton::on ? 1.0f : 0.0f);
    }
    else if (b == &soloButton)
        Kivo::soloButtonClicked(*p, soloButton, static_cast<int>(kParamSolo));
    else if (b == &clipToggle)
    {
        // The timer copies `getClipFlag()` into the light on every tick, so the processor flag has
        // to be cleared as well as the light.
        p->clearClipFlag();
        clipToggle.setToggleState(false, juce::dontSendNotification);
    }
    else if (b == &followDawVolumeToggle)
        p->setFollowDAWvolume(followDawVolumeToggle.getToggleState() ? 1 : 0);
}

void CControlPanel::sliderDragStarted(juce::Slider* s)
{
    if (const int index = parameterOf(s); index >= 0)
        beginGesture(index);
}

void CControlPanel::sliderDragEnded(juce::Slider* s)
{
    if (const int index = parameterOf(s); index >= 0)
        endGesture(index);
}

void CControlPanel::sliderValueChanged(juce::Slider* s)
{
    if (const int index = parameterOf(s); index >= 0)
        setParameter(index, static_cast<float>(s->valueToProportionOfLength(s->getValue())));
}

void CControlPanel::comboBoxChanged(juce::ComboBox* c)
{
    CQPProcessor* p = processor();
    if (c == nullptr || p == nullptr)
        return;
    // A mode index is the selected id minus 1; for example, id 3 selects mode 2.
    const int id = c->getSelectedId();
    CQPControl* control = p->getControl();
    if (c == &outputModeCombo)
    {
        if (id <= 0)
            return;
        // The output mode goes to the processor directly. Input and centre modes go through the
        // control, so with a null control only the display is refreshed.
        p->SetOutputMode(id - 1);
        updateSpeakers();
    }
    else if (c == &inputModeCombo)
    {
        if (id <= 0)
            return;
        if (control != nullptr)
            control->SetInputMode(id - 1);
        updateControls();
        updateSpeakers();
    }
    else if (c == &centerModeCombo)
    {
        if (id <= 0)
            return;
        if (control != nullptr)
            control->SetCenterMode(id - 1);
        updateControls();
    }
    else if (c == &ambienceCombo)
    {
        if (id <= 0)
            return;
        setParameter(kParamAmbience, ControlLayout::ambienceValue(id));
    }
    else if (c == &busCombo)
    {
        // The bus is set from the current client id; unlike the other combos, no selected id is
        // checked here.
        if (control != nullptr)
            control->setBus(busCombo.getCurrentClientID().toRawUTF8());
    }
    else
        return;
    if (editor != nullptr)
        editor->UpdateFromProcessor(false);
}

void CControlPanel::typedValue(int parameter, juce::Label& readout)
{
    CQPProcessor* p = processor();
    if (p == nullptr)
        return;
    // Text that parses to a non-finite value puts the parameter's own text back. Otherwise the
    // value is clamped to 0..1 and sent as one gesture; for example, text parsing to 1.3 sends
    // 1.0.
    const float value = p->getParameterValueForText(parameter, readout.getText().toRawUTF8());
    if (!std::isfinite(value))
    {
        // Nothing the parameter can take: show what it holds.
        readout.setText(p->getParameterTextForValue(parameter, p->getParameter(parameter)),
                        juce::dontSendNotification);
        return;
    }
    beginGesture(parameter);
    setParameter(parameter, std::clamp(value, 0.0f, 1.0f));
    endGesture(parameter);
}

void CControlPanel::labelTextChanged(juce::Label* l)
{
    if (l == &levelReadout)
        typedValue(kParamVolume, levelReadout);
    else if (l == &strengthReadout)
        typedValue(kParamStrength, strengthReadout);
    else if (l == &trackNameField)
    {
        CQPProcessor* p = processor();
        if (p == nullptr)
            return;
        // The name is cut to its byte limit before the client sees it.
        const juce::String name = limitName(trackNameField.getText());
        p->configSetName(name.toRawUTF8());
        // Whatever the client made of it (refused, cut, made unique) is what shows.
        showName();
    }
}

void CControlPanel::showName()
{
    if (CQPProcessor* p = processor())
    {
        const juce::String actual = juce::String::fromUTF8(p->configGetName().c_str());
        if (trackNameField.getText() != actual)
            trackNameField.setText(actual, juce::dontSendNotification);
    }
}

// `utf8[cut]` lies inside the string, because the length is larger than `maxNameBytes`.
// Continuation bytes match 10xxxxxx, so stepping back until one is not found puts the cut before a
// whole character. Example: a two-byte character starting at cut-1 is dropped entirely.
juce::String CControlPanel::limitName(const juce::String& name)
{
    const char* utf8 = name.toRawUTF8();
    const std::size_t length = std::strlen(utf8);
    if (length <= static_cast<std::size_t>(maxNameBytes))
        return name;
    std::size_t cut = static_cast<std::size_t>(maxNameBytes);
    // Back to the first byte of a character.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0u) == 0x80u)
        --cut;
    return juce::String::fromUTF8(utf8, static_cast<int>(cut));
}

// --- what the editor shows --------------------------------------------------------------------

void CControlPanel::SetLevel(float value, juce::NotificationType n)
{
    CQPProcessor* p = processor();
    // While the level is pinned, the fader sits at the bottom, but the readout below still shows
    // the real value.
    if (levelPinned)
        levelFader.setValue(levelFader.proportionOfLengthToValue(0.0), juce::dontSendNotification);
    else
        levelFader.setValue(levelFader.proportionOfLengthToValue(std::clamp(static_cast<double>(value), 0.0, 1.0)),
                            n);
    if (p != nullptr)
    {
        const juce::String text = p->getParameterTextForValue(kParamVolume, value);
        // Text is set only when it differs, which avoids needless label repaints.
        if (text != levelReadout.getText())
            levelReadout.setText(text, juce::dontSendNotification);
    }
}

void CControlPanel::SetStrength(float value, juce::NotificationType n)
{
    CQPProcessor* p = processor();
    strengthFader.setValue(strengthFader.proportionOfLengthToValue(std::clamp(static_cast<double>(value), 0.0, 1.0)),
                           n);
    if (p != nullptr)
    {
        const juce::String text = p->getParameterTextForValue(kParamStrength, value);
        if (text != strengthReadout.getText())
            strengthReadout.setText(text, juce::dontSendNotification);
    }
}

void CControlPanel::SetInputMode(int id)
{
    // Sending no notification keeps comboBoxChanged from firing and writing the mode back to the
    // processor.
    inputModeCombo.setSelectedId(id, juce::dontSendNotification);
    updateControls();
    updateSpeakers();
}

void CControlPanel::SetOutputMode(int id)
{
    outputModeCombo.setSelectedId(id, juce::dontSendNotification);
    updateSpeakers();
}

void CControlPanel::SetCenterMode(int id)
{
    centerModeCombo.setSelectedId(id, juce::dontSendNotification);
    updateControls();
}

// Enable rules from the input channel count and the current modes. Example: with 6 input channels,
// input mode 1 and centre 3, the input combo, centre combo, centre level, depth and divergence are
// all enabled, and item 4 is disabled because it needs 7 or more channels.
void CControlPanel::updateControls()
{
    CQPProcessor* p = processor();
    if (p == nullptr)
        return;
    const int n = p->getTotalNumInputChannels();
    const ProcessorLinks::Modes modes = ProcessorLinks::modes(*p);
    const int inMode = modes.input;
    const int centre = modes.center;
    inputModeCombo.setEnabled(n > 2);
    // Item 4 is changed only when its state differs, and only with at least 3 channels.
    if (n >= 3 && inputModeCombo.isItemEnabled(4) != (n >= 7))
        inputModeCombo.setItemEnabled(4, n >= 7);
    centerModeCombo.setEnabled(inMode == 1);
    centerLevelKnob.setEnabled(inMode == 1 && centre != 0);
    depthKnob.setEnabled(inMode > 0);
    divergenceKnob.setEnabled(inMode > 0 && centre > 2);
}

void CControlPanel::updateLIPC()
{
    CQPProcessor* p = processor();
    // The bus is only shown while the processor is connected.
    if (p != nullptr && p->isConnected())
        busCombo.setCurrentClient(ProcessorLinks::bus(*p));
}

void CControlPanel::SetDragMode(int mode)
{
    juce::Slider::SliderStyle style = juce::Slider::RotaryVerticalDrag;
    // Modes 1 to 4 choose the knob drag style; any other value keeps vertical drag.
    switch (mode)
    {
        case 1: style = juce::Slider::Rotary; break;
        case 2: style = juce::Slider::RotaryHorizontalDrag; break;
        case 3: style = juce::Slider::RotaryVerticalDrag; break;
        case 4: style = juce::Slider::RotaryHorizontalVerticalDrag; break;
        default: break;
    }
    for (CFader* knob : {&bassKnob, &trebleKnob, &spaceKnob, &frontRearKnob, &heightKnob, &depthKnob,
                         &divergenceKnob, &centerLevelKnob})
        knob->setSliderStyle(style);
}

// --- periodic update --------------------------------------------------------------------------

void CControlPanel::timerCallback()
{
    CQPProcessor* p = processor();
    if (p == nullptr)
        return;
    // Work is staggered by `tickCount`. The clip light and solo blink run every tick, the VU meter
    // every second tick, speaker levels every third tick at a fixed phase, and state polling every
    // fifth tick.
    ++tickCount;
    if (speakerPhase < 0)
        speakerPhase = static_cast<int>(::random() % 3);
    clipToggle.setToggleState(p->getClipFlag(), juce::dontSendNotification);
    if (tickCount % 3 == speakerPhase)
        updateSpeakerLevels();
    soloButton.triggerBlink();
    if (tickCount % 5 == 0)
    {
        if (editor != nullptr)
            editor->UpdateFromProcessor(true);
        const int stateFlags = clientStateFlags();
        muteButton.setClientState(stateFlags);
        soloButton.setClientState(stateFlags);
        busCombo.setEnabled(p->isConnected());
        busCombo.updateClients(ProcessorLinks::bus(*p));
        // The name is not overwritten while the user is typing it.
        if (!trackNameField.isBeingEdited())
            showName();
        followDawVolumeToggle.setEnabled(ProcessorLinks::faderLinkAvailable(*p));
        // Acts only when the link value changes. Any nonzero link disables the fader, mute and
        // solo, and writes client flags 0x110. Bit 0x4 shows the link thumb and leaves the fader
        // free; otherwise the fader is pinned unless bit 0x8 is set. Example: 0x1 pins it, 0x9
        // does not.
        const int link = linkReader != nullptr ? linkReader(*p) : 0;
        if (link != lastDawVolumeLink)
        {
            lastDawVolumeLink = link;
            if (link != 0)
            {
                levelFader.setEnabled(false);
                if ((link & 0x4) != 0)
                {
                    levelFaderLookAndFeel.setSliderThumbDisabledImage(
                        bytes(Kivo::BinaryData::sliderknob_faderlink1x_png),
                        Kivo::BinaryData::sliderknob_faderlink1x_pngSize);
                    levelPinned = false;
                }
                else
                {
                    levelFaderLookAndFeel.setSliderThumbDisabledImage(nullptr, 0);
                    levelPinned = (link & 0x8) == 0;
                }
                // The thumb image changed, so the buffered image has to be redrawn.
                repaint();
                setClientStateFlags(0x110);
                muteButton.setEnabled(false);
                soloButton.setEnabled(false);
            }
            else
            {
                levelFader.setEnabled(true);
                levelPinned = false;
                muteButton.setEnabled(true);
                soloButton.setEnabled(true);
            }
        }
        followDawVolumeToggle.setToggleState(p->getFollowDAWvolume() != 0, juce::dontSendNotification);
    }
    if (tickCount % 2 == 0)
    {
        // The largest held peak of the output meters (one per label).
        float peak = 0.0f;
        // Example: label peaks of 0.2 and 0.5 drive the meter from 0.5.
        for (int label = 0; label < kNumLabels && peakReader != nullptr; ++label)
            peak = std::max(peak, boundedPeak(peakReader(*p, label)));
        vuMeter.setValue(meterPosition(LIPC::amplitude2db(peak)));
    }
}

// --- speaker plan -----------------------------------------------------------------------------

void CControlPanel::updateSpeakers()
{
    CQPProcessor* p = processor();
    if (p == nullptr)
        return;
    const ProcessorLinks::Modes modes = ProcessorLinks::modes(*p);
    // The light positions depend on both the output mode and the input mode.
    SpeakerPlan::layout(speakers, modes.output, modes.input);
    repaint();
}

void CControlPanel::updateSpeakerLevels()
{
    CQPProcessor* p = processor();
    if (p == nullptr || peakReader == nullptr)
        return;
    const int outMode = ProcessorLinks::modes(*p).output;
    const bool sides = OutputModeTable::HasSideBacks(outMode);
    // Channels map to lights by table; entries outside 0..numLights are skipped.
    const auto& map = sides ? SpeakerPlan::cSpeakerMap_71 : SpeakerPlan::cSpeakerMap_51;
    bool silent = true;
    bool changed = false;
    for (int c = 0; c < SpeakerPlan::numChannels; ++c)
    {
        const int light = map[static_cast<std::size_t>(c)];
        if (light < 0 || light >= SpeakerPlan::numLights)
            continue;
        const float peak = boundedPeak(peakReader(*p, c));
        const float v = meterPosition(LIPC::amplitude2db(peak));
        // The plan counts as silent only while every mapped level is 0.
        if (v != 0.0f)
            silent = false;
        CSpeaker& s = speakers[static_cast<std::size_t>(light)];
        // A level changes only when the new value differs by more than 0.05. Example: with 0.30
        // stored, 0.33 is ignored and 0.36 is stored.
        if (std::abs(s.level - v) > 0.05f)
        {
            s.level = v;
            changed = true;
        }
    }
    if (!sides)
    {
        // Without side backs, lights 6 and 5 are forced dark.
        for (int light : {6, 5})
        {
            CSpeaker& s = speakers[static_cast<std::size_t>(light)];
            if (s.level != 0.0f)
            {
                s.level = 0.0f;
                changed = true;
            }
        }
    }
    // A change of the silent flag alone also changes every lit frame.
    changed = changed || silent != speakersSilent;
    speakersSilent = silent;
    // Only the speaker area is repainted.
    if (changed)
        repaint(SpeakerPlan::areaX, SpeakerPlan::areaY, SpeakerPlan::areaW, SpeakerPlan::areaH);
}
