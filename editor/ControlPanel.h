#pragma once
// CControlPanel: the editor's "Controls" page. One control for each DAW
// parameter 0 to 13, the mode and bus combos, the name field, the clip
// light, the follow-DAW-volume switch, the output meter and the speaker plan
// (Speaker.h), laid out from ControlPanelLayout.h. Parameters go to the DAW through the processor's
// parameter objects (inside a gesture for drags and typed values), modes
// and the bus through the processor and its control model, the client's
// mute and solo requests through LIPC offline parameter 0. The page has no
// timer: the editor calls timerCallback every 50 ms while the page shows.
// Message thread only.

#include "AutomationGestures.h"
#include "ClientComboBox.h"
#include "ControlPanelLayout.h"
#include "EditableLabel.h"
#include "EditorLNF.h"
#include "GeneralLNF.h"
#include "KnobWidgets.h"
#include "MuteSolo.h"
#include "ScaledSlider.h"
#include "Speaker.h"
#include "VuMeter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <vector>

class CQPEditor;
class CQPProcessor;

class CControlPanel : public juce::Component,
                      public juce::Button::Listener,
                      public juce::Slider::Listener,
                      public juce::ComboBox::Listener,
                      public juce::Label::Listener
{
public:
    // Longest track name in bytes (the session's name field holds 63 and a
    // terminator).
    static constexpr int maxNameBytes = 63;

    CControlPanel(CQPEditor* editor, CCustomLookAndFeel* lnf);
    ~CControlPanel() override;

    void mouseDown(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    void buttonClicked(juce::Button* b) override;
    void sliderDragStarted(juce::Slider* s) override;
    void sliderDragEnded(juce::Slider* s) override;
    void sliderValueChanged(juce::Slider* s) override;
    void comboBoxChanged(juce::ComboBox* c) override;
    void labelTextChanged(juce::Label* l) override;

    // What the editor shows on the page.
    void SetLevel(float value, juce::NotificationType n);
    void SetStrength(float value, juce::NotificationType n);
    void SetInputMode(int id);
    void SetOutputMode(int id);
    void SetCenterMode(int id);
    void updateControls();
    void updateLIPC();
    // Knob mode 1..4 (any other value: 3, vertical drags).
    void SetDragMode(int mode);
    // One tick of the editor's timer while the page shows.
    void timerCallback();
    // Places and classifies the speaker lights from the modes, then repaints.
    void updateSpeakers();
    // The lights' brightness from the channel levels; repaints the plan's
    // rectangle only when a light moved by more than 0.05.
    void updateSpeakerLevels();

    // Where a channel's held peak comes from (tests put levels of their own).
    using PeakReader = float (*)(const CQPProcessor& p, int label);
    void setPeakReader(PeakReader reader) noexcept { peakReader = reader; }
    // Where the DAW-volume link word comes from (tests put words of their own).
    using LinkReader = int (*)(const CQPProcessor& p);
    void setLinkReader(LinkReader reader) noexcept { linkReader = reader; }
    // The tick (0..2, of every three) the brightness step runs on; chosen at
    // random on the first tick unless set before.
    void setSpeakerPhase(int phase) noexcept { speakerPhase = phase; }
    int getSpeakerPhase() const noexcept { return speakerPhase; }
    const std::array<CSpeaker, SpeakerPlan::numLights>& getSpeakers() const noexcept { return speakers; }
    bool areSpeakersSilent() const noexcept { return speakersSilent; }

    // The control of a layout entry, and the knob or fader of a parameter.
    juce::Component* control(ControlLayout::EControl id) const noexcept { return controls[id]; }
    juce::Slider* sliderForParameter(int parameter) const noexcept;
    const std::vector<std::unique_ptr<juce::Label>>& getCaptions() const noexcept { return captions; }
    bool isLevelPinned() const noexcept { return levelPinned; }
    // A track name cut to maxNameBytes at a UTF-8 character boundary.
    static juce::String limitName(const juce::String& name);

    // Members the editor reads and writes when it refreshes the page.
    CFader bassKnob, trebleKnob, spaceKnob, frontRearKnob, heightKnob, depthKnob, divergenceKnob, centerLevelKnob;
    juce::ComboBox ambienceCombo;
    CBitmapButton eqButton;

private:
    CQPProcessor* processor() const;
    void setParameter(int index, float value);
    void beginGesture(int index);
    void endGesture(int index);
    int parameterOf(const juce::Slider* s) const noexcept;
    int clientStateFlags() const;
    void setClientStateFlags(int value);
    void typedValue(int parameter, juce::Label& readout);
    void showName();

    CQPEditor* editor;
    Kivo::GeneralLNF strengthFaderLookAndFeel;
    Kivo::GeneralLNF levelFaderLookAndFeel;
    Kivo::ToggleButtonLNF followDawVolumeLookAndFeel;
    Kivo::ToggleButtonLNF clipLookAndFeel;

    Kivo::MuteButton muteButton{"Mute Toggle"};
    Kivo::SoloButton soloButton{"Solo Toggle"};
    juce::ToggleButton followDawVolumeToggle{"Follow DAW volume Toggle"};
    juce::ToggleButton clipToggle{"Clipping"};
    juce::ComboBox outputModeCombo, inputModeCombo, centerModeCombo;
    ClientComboBox busCombo{"bus combo"};
    Kivo::LevelSlider levelFader;
    Kivo::ImageLabel levelReadout;
    Kivo::VuMeter vuMeter{Kivo::VuMeter::vertical};
    Kivo::Scale vuScale{"vu_scale_right"};
    juce::Font vuScaleFont;
    Kivo::LevelSlider strengthFader;
    Kivo::ImageLabel strengthReadout;
    std::vector<std::unique_ptr<Kivo::AutomationMenuTrigger>> triggers;
    Kivo::EditableLabel trackNameField;
    std::vector<std::unique_ptr<juce::Label>> captions;

    juce::Image backgroundImage, gridImage, tabStripImage;
    juce::Font tabFont;
    CImageList buttonImageList, unipolarKnobImageList, bipolarKnobImageList;

    std::array<juce::Component*, ControlLayout::numControls> controls{};
    std::array<juce::Slider*, 14> parameterSliders{}; // by parameter index, null where no slider

    CImageList speakerImageList;
    std::array<CSpeaker, SpeakerPlan::numLights> speakers;
    PeakReader peakReader = nullptr;
    LinkReader linkReader = nullptr;

    int tickCount = 0;
    int speakerPhase = -1;
    bool speakersSilent = false;
    int lastDawVolumeLink = -1;
    bool levelPinned = false;
};
