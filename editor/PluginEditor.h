#pragma once
// CQPEditor: the plug-in's editor window, 650 x 445.
//
// Two pages cover the window, Controls and Settings, one visible at a time
// (the page index travels in the plug-in state); along the bottom edge the
// High Latency Mode and Fader Link indicators and the connection display;
// under AAX an "HDX Aux" switch near the top; over everything below the tab
// strip the warning overlay of the base.
//
// What the processor relies on: the constructor takes the processor, the
// destructor tells the processor the editor is gone before anything else,
// and updates arrive through juce::AsyncUpdater on the message thread with
// the update-flag byte saying what to refresh (a full refresh wins over a
// level-only one). A 50 ms timer checks the sample rate, runs the visible
// Controls page's tick and the status row. Message thread only, apart from
// addUpdateFlags.

#include "ControlPanel.h"
#include "EditorLNF.h"
#include "EditorNotifications.h"
#include "KivoPluginEditor.h"
#include "SettingsPanel.h"
#include "StatusLeds.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>

class CQPProcessor;
class CQPControl;
class StandaloneJackPorts;

class CQPEditor : public Kivo::PluginEditor,
                  public juce::Timer,
                  public juce::AsyncUpdater,
                  public juce::Button::Listener
{
public:
    // Update-flag bits: what the processor's notifications ask for.
    static constexpr std::uint8_t fullUpdate = EditorNotifications::fullUpdate;
    static constexpr std::uint8_t levelOnlyUpdate = EditorNotifications::levelOnlyUpdate;

    static constexpr int editorWidth = 650;
    static constexpr int editorHeight = 445;
    static constexpr int overlayTop = 55;
    static constexpr int timerPeriodMs = 50;

    explicit CQPEditor(CQPProcessor* processor);
    ~CQPEditor() override;

    void paint(juce::Graphics& g) override;
    void timerCallback() override;
    // Message thread: refreshes what the flags ask for and clears them.
    void handleAsyncUpdate() override;
    void buttonClicked(juce::Button* button) override;

    // Adds update flags (any thread); the next handleAsyncUpdate serves them.
    void addUpdateFlags(std::uint8_t bits) noexcept { updateFlags.fetch_or(bits); }

    // Shows page 1 (Settings) or 0 (Controls) and tells the processor, which
    // keeps the index; any other index shows Controls and keeps 0.
    void SetTab(int index);
    // Refreshes the widgets from the processor; the parameter controls only
    // when `all`.
    void UpdateFromProcessor(bool all = true);
    // Refreshes one parameter's control (message thread only).
    void SetParameter(int index, float value);
    // Shows the control model's routing on the Settings page without change
    // messages, the surround preset that routing is ("Custom" for none),
    // then the page's lock.
    void UpdateRoutingLayout();
    // Applies a surround routing preset (0 "C|24/Film", 1 "SMPTE/ITU",
    // 2 "DTS/ProControl", 3 "D-Ctrl/D-Cmd"; others route nothing) to the
    // channel counts of the last refresh, inputs and outputs independently.
    void HandleRoutingLayout(int preset);
    // A knob mode the user chose: the Controls page's knobs take it and the
    // user settings keep it ("DragMode").
    void ApplyDragMode(int mode);

    CControlPanel* getControlPanel() const noexcept { return controlPanel.get(); }
    CSettingsPanel* getSettingsPanel() const noexcept { return settingsPanel.get(); }
    juce::ToggleButton* getHdxAuxButton() const noexcept { return hdxAuxButton.get(); }
    Kivo::ConnectionDisplay* getConnectionDisplay() const noexcept { return connectionDisplay.get(); }
    Kivo::BlinkingLed& getFaderLinkLed() noexcept { return *faderLinkLed; }
    Kivo::BlinkingLed& getHighLatencyLed() noexcept { return *highLatencyLed; }
    juce::Label& getFaderLinkLabel() noexcept { return faderLinkLabel; }
    juce::Label& getHighLatencyLabel() noexcept { return highLatencyLabel; }

    int getDragMode() const noexcept { return dragMode; }
    int getFullUpdateCount() const noexcept { return fullUpdates; }
    int getLevelUpdateCount() const noexcept { return levelUpdates; }

    // The knob mode a stored value stands for: 1..4, anything else 3.
    static int validDragMode(int mode) noexcept { return mode >= 1 && mode <= 4 ? mode : 3; }

private:
    void refreshAll();

    CQPProcessor* processor;
    CQPControl* control;
    CCustomLookAndFeel editorLookAndFeel;
    std::unique_ptr<Kivo::ToggleButtonLNF> hdxLookAndFeel;
    juce::Font labelFont;
    std::unique_ptr<CControlPanel> controlPanel;
    std::unique_ptr<CSettingsPanel> settingsPanel;
    std::unique_ptr<Kivo::ConnectionDisplay> connectionDisplay;
    std::unique_ptr<juce::ToggleButton> hdxAuxButton; // AAX only
    juce::Label hdxAuxLabel;
    std::unique_ptr<Kivo::BlinkingLed> faderLinkLed;
    juce::Label faderLinkLabel;
    juce::Label highLatencyLabel;
    std::unique_ptr<Kivo::BlinkingLed> highLatencyLed;
    // Shows the widgets' tooltips (JUCE shows none without one), inside the
    // window, above everything else.
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;
    // Standalone only: the JACK ports named after the layout.
    std::unique_ptr<StandaloneJackPorts> jackPorts;

    int lastNumInputs = -1234;
    int lastNumOutputs = -1234;
    std::atomic<std::uint8_t> updateFlags{0}; // fullUpdate | levelOnlyUpdate
    int dragMode = 3;                         // knob drag mode from the settings
    int fullUpdates = 0;                      // full refreshes served
    int levelUpdates = 0;                     // level-only refreshes served
};
