#pragma once
// CSettingsPanel: the editor's "Settings" page. Routing boxes for 14 host
// inputs and 16 host outputs, the surround preset box, the knob-mode box and
// the about box. The boxes show what the editor's UpdateRoutingLayout reads
// from the control model; their changes go to the control model, the knob
// mode to the Controls page and the user settings file, and every change
// ends in updateHostDisplay(). Which boxes can be used (the routing lock of
// hosts with their own channel order) is decided by updateLock, run on every
// refresh and when the page is shown; painting only draws. Message thread
// only.

#include "AboutBox.h"
#include "EditorLNF.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

class CQPEditor;
class CQPProcessor;

class CSettingsPanel : public juce::Component, public juce::ComboBox::Listener
{
public:
    static constexpr int numInputBoxes = 14;
    static constexpr int numOutputBoxes = 16;
    static constexpr int presetBoxIndex = numInputBoxes + numOutputBoxes; // 30
    static constexpr int knobModeBoxIndex = presetBoxIndex + 1;           // 31
    static constexpr int numBoxes = knobModeBoxIndex + 1;
    // Routing box ids: 1 "Off", 2 + label otherwise.
    static constexpr int offId = 1;
    static constexpr int numInputLabels = 8;   // L R C LFE Ls Rs Lb Rb
    static constexpr int numOutputLabels = 17; // every internal label
    // Preset box ids (the editor's preset number is the id minus 1).
    enum EPreset
    {
        presetC24 = 1,
        presetSMPTE = 2,
        presetDTS = 3,
        presetD = 4,
        presetCustom = 5,
    };
    static constexpr const char* versionText = "version 2.3.1";
    static constexpr const char* manualPath =
        "/Library/Application Support/Kivo Technologies/Documentation/QuinTaraPro-Documentation.pdf";
    // manualPath with "/Library" replaced by QP_LIBRARY_ROOT when that is set.
    static juce::String manualFile();

    CSettingsPanel(CQPEditor* editor, CCustomLookAndFeel* lnf);
    ~CSettingsPanel() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseDown(const juce::MouseEvent& e) override;
    void visibilityChanged() override;
    void comboBoxChanged(juce::ComboBox* box) override;

    // The id a routing box shows for an engine label: "Off" for -1 and for
    // anything the box does not list.
    static int inputIdFor(int label) noexcept;
    static int outputIdFor(int label) noexcept;
    // Shows host input or output i's label without a change message.
    void showInputLabel(int i, int label);
    void showOutputLabel(int i, int label);

    // The routing lock: under Pro Tools the routing boxes beyond the channel
    // counts are hidden and all of them disabled; the routing is editable
    // only with more than two channels on a side and a routing other than
    // the host's own order (Pro Tools: film, Logic: DTS, Nuendo: SMPTE); the
    // preset box follows that. Outside those hosts an unselected preset box
    // selects "Custom" (and tells the host).
    void updateLock();

    juce::ComboBox& inputBox(int i) { return *comboBoxes[static_cast<std::size_t>(i)]; }
    juce::ComboBox& outputBox(int i) { return *comboBoxes[static_cast<std::size_t>(numInputBoxes + i)]; }
    juce::ComboBox& presetBox() { return *comboBoxes[presetBoxIndex]; }
    juce::ComboBox& knobModeBox() { return *comboBoxes[knobModeBoxIndex]; }
    Kivo::AboutBox& getAboutBox() noexcept { return aboutBox; }
    bool showsChannelNumbers() const noexcept { return channelNumbers; }

private:
    CQPProcessor* processor() const;
    void afterChange();

    CQPEditor* editor;
    juce::Image backgroundImage;
    juce::Image tabStripImage; // private copy with both tab captions drawn in
    std::array<std::unique_ptr<juce::ComboBox>, numBoxes> comboBoxes;
    juce::Label inLabel;
    std::unique_ptr<juce::Label> outLabel;
    juce::Label presetLabel;
    juce::Label knobModeLabel;
    juce::GroupComponent routingGroup;
    juce::GroupComponent generalGroup;
    Kivo::AboutBox aboutBox;
    juce::Font tabFont;
    bool channelNumbers = false; // Pro Tools: numbers above the shown routing boxes
};
