#pragma once
// CDevEditor: the developer window, 1100 by 700. The left 700 pixels show the
// engine's internal settings section by section (early reflections, late
// reverberation, convolution, surround input, ambience presets, threading,
// the centre channels, four stereo groups); the right 400 the customer side
// (modes, surround layout, routing, the DAW parameters, centre mode).
//
// Nothing in the plug-in opens it: createEditor returns CQPEditor. Tests and
// developers construct it for a processor with a control model.
//
// Every control is described once, in a section table (DevEditor.cpp): its
// place, range, the state field it shows and the setter a change goes to.
// The creator, the refresh from the state, the dispatch of changes and the
// tests all walk the same tables.
//
// The window shows the control model's state record, re-read on a 100 ms
// timer whenever the model reports a change. Showing never writes back:
// controls are set without notification, so a slider's step cannot round a
// state value and send it to the engine.
//
// Threading: message thread only. It reads the processor's channel counts,
// rate and block size without a lock and writes the gate switch (an atomic).

#include "QPState.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <memory>
#include <span>

class CQPProcessor;
class CQPControl;
class CDevLookAndFeel;

class CDevEditor : public juce::AudioProcessorEditor,
                   public juce::Slider::Listener,
                   public juce::Button::Listener,
                   public juce::Timer
{
public:
    static constexpr int kWidth = 1100;
    static constexpr int kHeight = 700;
    static constexpr int kTimerMs = 100;
    static constexpr int kRoutingButtons = 16;
    static constexpr float kFloorDb = -20.0f;       // a fader at or below shows and sends "off"
    static constexpr float kOutputFloorDb = -144.0f; // the Output knob's floor
    static constexpr float kOffDb = -300.0f;        // what "off" sends

    // One stereo group's sliders (groups 0..3: L/R, S, H, HS).
    struct _SStereo
    {
        juce::Slider centerBalance, monoBalance, lateDelay, dryFader, earlyFader, lateFader, convolutionFader,
            masterFader;
    };

    enum class EKind
    {
        horizontal,
        vertical,
        knob,
    };

    // A slider of a section. Stereo-group rows name their _SStereo part and
    // give x relative to the group's x0; the others name a window member.
    struct SSliderRow
    {
        const char* name;
        juce::Slider CDevEditor::*member;
        juce::Slider _SStereo::*part;
        int x, y, w, h;
        EKind kind;
        double minimum, maximum, step;
        bool notFirstGroup;  // stereo groups 1..3 only
        bool plainValue;     // shown with setValue, without the off convention
        float floorDb;       // -20, or -144 for the Output knob
        int textBoxWidth;    // 28, or 48
        float (*shown)(const SQPState& s, int group);
        void (*change)(CDevEditor& e, int group, float v);
    };

    // A toggle of a section. shown gives 1 on, 0 off, -1 leave as it is (a
    // radio value that names another toggle or none).
    struct SToggleRow
    {
        const char* caption;
        juce::ToggleButton CDevEditor::*member;
        int x, y, w, h;
        int radio;             // JUCE radio group id, 0 none
        bool onlyWhenOn;       // the click counts only when the toggle is on afterwards
        bool refreshVisibility; // _HideShow after the click
        int (*shown)(const CDevEditor& e, const SQPState& s);
        void (*click)(CDevEditor& e, bool on);
    };

    struct SSection
    {
        const char* name;
        std::span<const SSliderRow> sliders;
        std::span<const SToggleRow> toggles;
        int stereoGroup;  // 0..3 for a stereo group, else -1
        int effectGroup;  // engine effect group of a stereo group, else -1
        bool developerSide;
    };

    // Every section: first the eleven with sliders, in the order slider
    // changes are dispatched, then those with toggles only.
    static std::span<const SSection* const> allSections();
    // The sections in the order slider changes are dispatched, and in the
    // order clicks are (the ambience and routing buttons are not in tables).
    static std::span<const SSection* const> sliderSections();
    static std::span<const SSection* const> toggleSections();
    // x0 of a stereo group.
    static int stereoX(int group) noexcept { return 20 + 170 * group; }

    // cpuCount: what enables the threading toggles (the machine's by default).
    explicit CDevEditor(CQPProcessor* processor, int cpuCount = juce::SystemStats::getNumCpus());
    ~CDevEditor() override;

    void paint(juce::Graphics& g) override;
    void timerCallback() override;
    void sliderValueChanged(juce::Slider* slider) override;
    void buttonClicked(juce::Button* button) override;

    // Sets every control from a copy of the state record, without
    // notification, then the visibility.
    void _FromState(const SQPState& state);
    void _HideShow();
    // Shows a state value on a slider without notification (at or below the
    // floor: the minimum, text hidden); returns the value set.
    float _SetFader(juce::Slider& slider, float value, float floorDb);
    // The value a slider sends: -300 at or below the floor.
    float _FaderValue(juce::Slider& slider, float floorDb);

    // Channel counts as the timer sees them: labels and routing buttons
    // change only when a count differs from the last one shown.
    void _ShowInputCount(int count);
    void _ShowOutputCount(int count);
    // Threading toggles the machine can run.
    void _ApplyCpuCount(int cpus);

    // The routing menu of a channel whose current label is `current`: id 1
    // "Off", ids 2..18 the labels, the current one ticked.
    static juce::PopupMenu _BuildRoutingMenu(int current);
    // What a menu result does: ids 1..18 route the channel (1 unroutes it),
    // anything else (0: dismissed) changes nothing.
    void _HandleRoutingResult(bool input, int channel, int result);
    // A routing button's text for a label; empty outside 0..16.
    static juce::String _RoutingText(int label);
    // Parameter 2 from the room toggles and HQ.
    static float _AmbienceParameter(bool small, bool medium, bool large, bool open, bool hq) noexcept;

    // Finds a table-described slider's component (group: stereo group 0..3).
    juce::Slider& sliderOf(const SSliderRow& row, int stereoGroup) noexcept;
    bool hasSliderOnScreen(const SSliderRow& row, int stereoGroup) const noexcept;

    CQPProcessor* getProcessor() const noexcept { return processor; }
    CQPControl* getControl() const noexcept { return control; }
    int getShownInputs() const noexcept { return shownInputs; }

    // --- controls, in construction order (public for the tests) ---------------------
    juce::ToggleButton inMono{"Mono"}, inStereo{"Stereo"}, in51{"5.1"};
    juce::ToggleButton out51{"5.1"}, out91{"Kivo 3D 9.1"}, out101{"Kivo 3D 10.1"}, out111{"Kivo 3D 11.1"},
        out131{"Kivo 3D 13.1"};
    juce::Label sampleRateLabel, inputsLabel, outputsLabel, blockSizeLabel, buildLabel, versionLabel;
    juce::ToggleButton gate{"Gate"};
    juce::ToggleButton earlyOn{"On"}, ambience1{"Ambience 1"}, ambience2{"Ambience 2"};
    juce::Slider spread, globalDry, globalEarly;
    juce::ToggleButton lateOn{"On"}, lateSmall{"Small"}, lateMedium{"Medium"}, lateLarge{"Large"};
    juce::Slider lateCS, lateMS, lateLowpass, lateHigh, lateRT60, lateLow, lateMaster;
    juce::ToggleButton convOn{"On"}, convMedium{"Medium"}, convLarge{"Large"}, convOpen{"Open"}, convSmall{"Small"};
    juce::Slider convMaster;
    std::array<_SStereo, 4> stereoGroups;
    juce::ToggleButton lrcFrontRear{"front / rear balance"}, lrcStrength{"strength compensation"};
    juce::Slider frontBackGain, frontBackDelay, lateFB;
    juce::Slider trimHC, trimT, trimHCS, trimCS, gainC, gainHC, gainT, gainHCS, gainCS;
    juce::TextButton saveSmall{"Small"}, saveMedium{"Medium"}, saveLarge{"Large"}, saveOpen{"Open"};
    juce::ToggleButton thrdHost{"Leave to host"}, thrdLight{"Light"}, thrdAgressive{"Agressive"};
    juce::ToggleButton rtC24{"L C R Ls Rs LFE (C|24/Film)"}, rtSMPTE{"L R C LFE Ls Rs (SMPTE/ITU)"},
        rtDTS{"L R Ls Rs C LFE (DTS/ProControl)"}, rtD{"L x C x R Ls Rs LFE (D-Ctrl/D-Cmd)"};
    std::array<juce::TextButton, kRoutingButtons> inputRoutingButtons, outputRoutingButtons;
    juce::Slider strength, frontRear, height;
    juce::ToggleButton roomSmall{"Small"}, roomMedium{"Medium"}, roomLarge{"Large"}, roomOpen{"Open"}, hq{"HQ"};
    juce::Slider tone, depth, bass, treble, output;
    juce::ToggleButton cmBypass{"Bypass"}, cmClassic{"Classic"}, cmStandard{"Standard"}, cmAdvMusic{"Adv Music"},
        cmAdvGeneral{"Adv General"}, cmAdvDialog{"Adv Dialog"};
    juce::Slider centerTrim, centerToSoundfield;

private:
    void _CreateControls(int cpuCount);
    void _CreateSlider(juce::Slider& slider, juce::Slider::SliderStyle style, double minimum, double maximum,
                       double step, bool developerSide);
    void _CreateRotary(juce::Slider& slider, double minimum, double maximum, double step, bool developerSide);
    void _CreateInfoControls();
    void _CreateRoutingControls();
    void _CreateAmbControls();
    void _CreateSection(const SSection& section);
    void _ApplyRoutingPreset(const int* map, int count);
    void _ShowRoutingMenu(bool input, int channel);
    void _DrawBox(juce::Graphics& g, const char* title, int x, int y, int width, int height, bool developerSide) const;

    CQPProcessor* processor;                  // the processor edited (not owned)
    CQPControl* control;                      // its control model (not owned)
    bool refreshPending = true;               // the first tick refreshes from the state
    juce::Image developerBackground;          // left half
    juce::Image customerBackground;           // right half
    std::unique_ptr<CDevLookAndFeel> lookAndFeel; // set on this window only
    int shownSampleRate = -1234;              // last values written into the info row
    int shownInputs = -1234;
    int shownOutputs = -1234;
    int shownBlockSize = -1234;
};
