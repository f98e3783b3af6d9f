/*
 * Builds and runs the Settings page. The constructor creates 32 combo boxes in one array: 14 input
 * routing boxes, 16 output routing boxes, then the preset box and the knob-mode box. resized
 * places them from the panel's height, and updateLock decides which routing boxes show and which
 * can be edited under the current host. comboBoxChanged sends each user choice to the editor or
 * the control model, asks the editor to re-read the routing, and then calls updateHostDisplay. All
 * handlers do nothing while processor() finds no CQPProcessor.
 */
#include "SettingsPanel.h"

#include "Channels.h"
#include "ControlPanelLayout.h"
#include "HostProgram.h"
#include "KitResources.h"
#include "KivoFont.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "QTPro_bg_settings.h"

#include <algorithm>

namespace {

// Knob-mode box ids are index + 1 (1 "Rotary" … 4 "Horizontal+Vertical Drag"), the same 1..4 range
// the editor's validDragMode accepts; comboBoxChanged passes the id unchanged to ApplyDragMode.
const char* const knobModes[] = {"Rotary", "Horizontal Drag", "Vertical Drag", "Horizontal+Vertical Drag"};

// A routing box is 39 pixels wide: its text goes without the label's side
// margins and may narrow, so "HRs" or "LF2" is not cut to "...". The text
// label is rebuilt on every look-and-feel change.
class RoutingComboBox : public juce::ComboBox
{
public:
    void lookAndFeelChanged() override
    {
        // The base call comes first because it rebuilds the text label; the border and scale below
        // must be set on the new label, or they would be lost.
        juce::ComboBox::lookAndFeelChanged();
        for (juce::Component* child : getChildren())
            if (auto* text = dynamic_cast<juce::Label*>(child))
            {
                // BorderSize takes top, left, bottom, right, so this keeps one pixel at the left
                // and none at the right.
                text->setBorderSize(juce::BorderSize<int>(1, 1, 1, 0));
                text->setMinimumHorizontalScale(0.6f);
            }
    }
};

} // namespace

CSettingsPanel::CSettingsPanel(CQPEditor* e, CCustomLookAndFeel* lnf)
    : editor(e), outLabel(std::make_unique<juce::Label>())
{
    tabFont = Kivo::getFont(Kivo::Fonts::melbourne_reg_dat,
                            static_cast<std::size_t>(Kivo::Fonts::melbourne_reg_datSize), 14.0f);
    setLookAndFeel(lnf);
    setOpaque(true);
    setBufferedToImage(true);
    backgroundImage = Kivo::imageFromBlock(QTPro_bg_settings::bg_qrixo_settings1x_png,
                                           QTPro_bg_settings::bg_qrixo_settings1x_pngSize);
    // createCopy makes a private image, so the captions drawn below change only this copy. If
    // decoding failed, isValid is false and no captions are drawn.
    tabStripImage = Kivo::imageFromBlock(BinaryData::tabs2_png, BinaryData::tabs2_pngSize).createCopy();
    if (tabStripImage.isValid())
    {
        juce::Graphics g(tabStripImage);
        g.setFont(tabFont);
        // "Controls" is drawn at half alpha and "Settings" at full white, marking Settings as the
        // current tab on this page's strip.
        g.setColour(juce::Colours::white.withAlpha(0.5f));
        g.drawText("Controls", juce::Rectangle<int>(35, 4, 75, 50), juce::Justification::centred, true);
        g.setColour(juce::Colours::white);
        g.drawText("Settings", juce::Rectangle<int>(110, 4, 75, 50), juce::Justification::centred, true);
    }

    routingGroup.setText("Routing");
    generalGroup.setText("General");
    for (juce::GroupComponent* group : {&routingGroup, &generalGroup})
    {
        addAndMakeVisible(*group);
        group->setWantsKeyboardFocus(false);
    }

    for (int i = 0; i < numBoxes; ++i)
    {
        // Indices 0..13 are input boxes and 14..29 output boxes, all RoutingComboBox; index 30 is
        // the preset box and 31 the knob-mode box.
        std::unique_ptr<juce::ComboBox> box = i < numInputBoxes + numOutputBoxes
                                                  ? std::make_unique<RoutingComboBox>()
                                                  : std::make_unique<juce::ComboBox>(juce::String());
        addAndMakeVisible(*box);
        box->setEditableText(false);
        box->setJustificationType(juce::Justification::centred);
        box->setTextWhenNothingSelected({});
        box->setTextWhenNoChoicesAvailable({});
        box->addListener(this);
        box->setLookAndFeel(lnf);
        if (i < numInputBoxes + numOutputBoxes)
        {
            // Input boxes list 8 labels and output boxes 17. The ids are Off = 1 and label l = l +
            // 2, so input label 7 gets id 9.
            const int labels = i < numInputBoxes ? numInputLabels : numOutputLabels;
            box->addItem("Off", offId);
            for (int l = 0; l < labels; ++l)
                box->addItem(g_szChannelsShort[l], l + 2);
        }
        else if (i == presetBoxIndex)
        {
            // Custom has id 5 and the four presets 1..4. comboBoxChanged passes id − 1, so Custom
            // arrives at the editor as preset 4, which routes nothing.
            box->addItem("Custom", presetCustom);
            box->addItem("C|24/Film", presetC24);
            box->addItem("SMPTE/ITU", presetSMPTE);
            box->addItem("DTS/ProControl", presetDTS);
            box->addItem("D-Ctrl/D-Cmd", presetD);
        }
        else
        {
            for (int m = 0; m < 4; ++m)
                box->addItem(knobModes[m], m + 1);
        }
        box->setWantsKeyboardFocus(false);
        comboBoxes[static_cast<std::size_t>(i)] = std::move(box);
    }
    // Id 0 leaves the preset box unselected. Outside Pro Tools, Logic and Nuendo, the first
    // updateLock turns that into "Custom".
    presetBox().setSelectedId(0, juce::dontSendNotification);

    inLabel.setText("In", juce::dontSendNotification);
    outLabel->setText("Out", juce::dontSendNotification);
    presetLabel.setText("Surround Preset", juce::dontSendNotification);
    knobModeLabel.setText("Knob Mode", juce::dontSendNotification);
    for (juce::Label* label : {&inLabel, outLabel.get(), &presetLabel, &knobModeLabel})
    {
        addAndMakeVisible(*label);
        // With no look-and-feel, the labels keep their default font.
        if (lnf != nullptr)
            label->setFont(lnf->getFixedLabelFont());
        // "Surround Preset" in its 86 pixels.
        label->setBorderSize(juce::BorderSize<int>(1, 2, 1, 0));
        label->setMinimumHorizontalScale(0.5f);
    }

    addAndMakeVisible(aboutBox);
    juce::String version(versionText);
    aboutBox.SetAboutVersion(version);
    juce::String manual = manualFile();
    aboutBox.SetManualURL(manual);

    setSize(650, 445);
}

CSettingsPanel::~CSettingsPanel()
{
    for (auto& box : comboBoxes)
    {
        // The listener and look-and-feel are detached before each box is destroyed, so a dying box
        // neither calls comboBoxChanged nor keeps a reference to the shared look-and-feel.
        box->removeListener(this);
        box->setLookAndFeel(nullptr);
        box.reset();
    }
    setLookAndFeel(nullptr);
}

CQPProcessor* CSettingsPanel::processor() const
{
    // Gives null when there is no editor or when its processor is not a CQPProcessor; every caller
    // returns early then.
    return editor != nullptr ? dynamic_cast<CQPProcessor*>(editor->getAudioProcessor()) : nullptr;
}

void CSettingsPanel::resized()
{
    const int W = getWidth();
    const int H = getHeight();
    // Height of the routing group. For H = 445 it is (381 × 0.56 − 4) = 209.36, truncated to 209.
    // The general group and about box then start at y = 283 and are 445 − 283 − 25 = 137 tall.
    const int h = static_cast<int>(static_cast<double>(H - 64) * 0.56 - 4.0);
    routingGroup.setBounds(25, 68, W - 50, h);
    generalGroup.setBounds(25, h + 74, W / 2 - 31, H - (h + 74) - 25);
    aboutBox.setBounds(W / 2 + 6, h + 74, W / 2 - 31, H - (h + 74) - 25);
    presetLabel.setBounds(39, 90, 86, 24);
    presetBox().setBounds(129, 90, 100, 24);
    knobModeLabel.setBounds(39, h + 94, 86, 24);
    knobModeBox().setBounds(129, h + 94, 157, 24);
    inLabel.setBounds(39, 132, 32, 24);
    // Only input boxes 0..7 get bounds here, in one row at a 38-pixel step. The boxes are 39 wide,
    // so neighbours overlap by one pixel.
    for (int i = 0; i < 8; ++i)
        inputBox(i).setBounds(129 + 38 * i, 132, 39, 24);
    outLabel->setBounds(39, 174, 32, 24);
    // Outputs 0..7 fill the row at y = 174 and outputs 8..15 the row at y = 216, both using the
    // column i % 8. Output 10 lands at x = 129 + 76 = 205, y = 216.
    for (int i = 0; i < numOutputBoxes; ++i)
        outputBox(i).setBounds(129 + 38 * (i % 8), i < 8 ? 174 : 216, 39, 24);
}

void CSettingsPanel::paint(juce::Graphics& g)
{
    g.drawImageWithin(backgroundImage, 0, 0, 650, 445,
                      juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yTop, false);
    g.drawImageWithin(tabStripImage, 467, -1, 261, 65,
                      juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yTop, false);
    // channelNumbers is only set by updateLock, and only under Pro Tools.
    if (!channelNumbers)
        return;
    // The host's own channel numbers above the routing boxes it shows.
    g.setFont(getLookAndFeel().getPopupMenuFont());
    g.setColour(findColour(juce::ComboBox::textColourId));
    for (int i = 0; i < numInputBoxes + numOutputBoxes; ++i)
    {
        const juce::ComboBox& box = *comboBoxes[static_cast<std::size_t>(i)];
        // Hidden boxes and boxes never given bounds get no number.
        if (!box.isVisible() || box.getBounds().isEmpty())
            continue;
        // Numbering restarts on each side, so output box index 14 is labelled "1". The number sits
        // in a 20-pixel strip starting 16 pixels above the box.
        const int number = (i < numInputBoxes ? i : i - numInputBoxes) + 1;
        g.drawText(juce::String(number), juce::Rectangle<int>(box.getX(), box.getY() - 16, box.getWidth(), 20),
                   juce::Justification::centred, false);
    }
}

void CSettingsPanel::mouseDown(const juce::MouseEvent& e)
{
    // The position is converted to this panel's coordinates because the event may come from a
    // child. A click outside the Controls tab area does nothing.
    const auto at = e.getEventRelativeTo(this).getPosition();
    if (ControlLayout::controlsTab.contains(at.x, at.y) && editor != nullptr)
        editor->SetTab(0);
}

juce::String CSettingsPanel::manualFile()
{
    // The fixed path below "/Library", whose root QP_LIBRARY_ROOT replaces
    // as it does for the host program.
    const juce::String fixedRoot("/Library");
    const juce::String path(manualPath);
    // substring drops the leading "/Library" (8 characters) of manualPath, and libraryRoot is put
    // in its place.
    return juce::String(HostProgram::libraryRoot()) + path.substring(fixedRoot.length());
}

void CSettingsPanel::visibilityChanged()
{
    if (!isVisible())
        return;
    // The lock is re-run each time the page is shown, so it follows channel counts or a host that
    // changed while the page was hidden.
    updateLock();
    aboutBox.refreshManualLink();
}

int CSettingsPanel::inputIdFor(int label) noexcept
{
    // For example, input label 8 is outside 0..7 and shows "Off" (id 1), as does −1.
    return label >= 0 && label < numInputLabels ? label + 2 : offId;
}

int CSettingsPanel::outputIdFor(int label) noexcept
{
    return label >= 0 && label < numOutputLabels ? label + 2 : offId;
}

void CSettingsPanel::showInputLabel(int i, int label)
{
    if (i >= 0 && i < numInputBoxes)
        inputBox(i).setSelectedId(inputIdFor(label), juce::dontSendNotification);
}

void CSettingsPanel::showOutputLabel(int i, int label)
{
    if (i >= 0 && i < numOutputBoxes)
        outputBox(i).setSelectedId(outputIdFor(label), juce::dontSendNotification);
}

void CSettingsPanel::updateLock()
{
    CQPProcessor* p = processor();
    if (p == nullptr)
        return;
    CQPControl* control = p->getControl();
    const int n = p->getTotalNumInputChannels();
    const int m = p->getTotalNumOutputChannels();
    const bool proTools = p->isHostProTools();
    const bool logic = p->isHostLogic();
    const bool nuendo = p->isHostNuendo();

    const bool numbers = proTools;
    // Under Pro Tools, every routing box is first disabled and those beyond the channel counts are
    // hidden; the unlock step below may re-enable the ones within the counts. Other hosts get no
    // visibility change here.
    if (proTools)
    {
        for (int i = 0; i < numInputBoxes; ++i)
        {
            inputBox(i).setVisible(i < n);
            inputBox(i).setEnabled(false);
        }
        for (int i = 0; i < numOutputBoxes; ++i)
        {
            outputBox(i).setVisible(i < m);
            outputBox(i).setEnabled(false);
        }
    }
    else if (!logic && !nuendo && presetBox().getSelectedId() == 0)
    {
        // What choosing "Custom" does: routes nothing, tells the host.
        presetBox().setSelectedId(presetCustom, juce::dontSendNotification);
        // The host is told because the preset selection changed without a change message reaching
        // comboBoxChanged.
        p->updateHostDisplay();
    }

    bool unlocked = false;
    // With at most two channels on both sides, everything stays locked. For example, Pro Tools at
    // 6 in and 6 out is locked with C24 routing but unlocked with SMPTE; Logic is locked with DTS
    // and Nuendo with SMPTE. A missing control model leaves the routing unlocked.
    if (n > 2 || m > 2)
    {
        unlocked = !(proTools && control != nullptr && control->IsRtC24());
        if (logic && control != nullptr && control->IsRtDTS())
            unlocked = false;
        if (nuendo && control != nullptr && control->IsRtSMPTE())
            unlocked = false;
    }
    if (unlocked && n > 2)
        for (int i = 0; i < std::min(n, numInputBoxes); ++i)
            inputBox(i).setEnabled(true);
    if (unlocked && m > 2)
        for (int i = 0; i < std::min(m, numOutputBoxes); ++i)
            outputBox(i).setEnabled(true);
    presetBox().setEnabled(unlocked);

    // The repaint happens only when the number display changes, because the panel is buffered to
    // an image.
    if (numbers != channelNumbers)
    {
        channelNumbers = numbers;
        repaint();
    }
}

void CSettingsPanel::comboBoxChanged(juce::ComboBox* box)
{
    CQPProcessor* p = processor();
    if (box == nullptr || p == nullptr || editor == nullptr)
        return;
    const int id = box->getSelectedId();
    CQPControl* control = p->getControl();
    if (box == &presetBox())
    {
        // Preset ids 1..4 become presets 0..3. Custom (5) becomes 4, and an unselected box (0)
        // becomes −1; both are outside 0..3.
        editor->HandleRoutingLayout(id - 1);
        // Re-reading the routing makes the preset box show the preset the routing now matches,
        // which can differ from the one just chosen.
        editor->UpdateRoutingLayout();
    }
    else if (box == &knobModeBox())
        editor->ApplyDragMode(id);
    else
    {
        // The search covers only the routing boxes. If the box is not among them, i comes out as
        // 30 and the handler returns without updateHostDisplay.
        const auto at = std::find_if(comboBoxes.begin(), comboBoxes.begin() + numInputBoxes + numOutputBoxes,
                                     [box](const auto& b) { return b.get() == box; });
        const int i = static_cast<int>(at - comboBoxes.begin());
        if (i >= numInputBoxes + numOutputBoxes)
            return;
        // Off (id 1) sends channel −1 and label ids send their label. An id of 0 (nothing
        // selected) changes nothing.
        if (control != nullptr && id >= offId)
        {
            if (i < numInputBoxes)
                control->SetInChannel(i, id - 2);
            else
                control->SetOutChannel(i - numInputBoxes, id - 2);
        }
        // The routing is re-read so the preset box shows whether the edited routing still matches
        // a preset, or "Custom".
        editor->UpdateRoutingLayout();
    }
    // Every handled change, including a knob-mode change, ends by telling the host.
    p->updateHostDisplay();
}
