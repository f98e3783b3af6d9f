#pragma once
// Kivo::PluginEditor, the base of the plug-in's editor window, and its
// warning overlay: a translucent grey label with large white text, always on
// top, that covers the controls (and takes their clicks) while a warning is
// set. The derived editor places it and runs the sample-rate check from its
// timer. Message thread only.

#include "AutomationGestures.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Kivo {

class Overlay : public juce::Label
{
public:
    Overlay();
    ~Overlay() override;

    // Sets the text without a change message and shows the overlay.
    void show(const juce::String& text);
    // Hides the overlay; the text stays.
    void hide();
};

class PluginEditor : public juce::AudioProcessorEditor, public AutomationRequests
{
public:
    enum eOverlayWarning
    {
        sampleRateNotSupported = 1,
        faderLinkOff = 4,
    };

    static constexpr const char* sampleRateWarningText = "Current sample rate not supported!\n";
    static constexpr const char* faderLinkWarningText = "Fader Link is switched off\nKivo-Aux Engine will be bypassed";
    static constexpr int minSampleRate = 44100;

    explicit PluginEditor(juce::AudioProcessor* owner);
    ~PluginEditor() override;

    using juce::AudioProcessorEditor::resized;
    // Places the overlay below `top`, over the rest of the window.
    void resized(int top);
    // The sample-rate check: warning 1 while the processor's rate lies
    // outside minSampleRate..maxSampleRate (both accepted).
    void timedUpdate();
    // Sets or clears one warning; the overlay changes only when the set does.
    void setOverlayWarning(eOverlayWarning warning, bool on);
    juce::String getCurrentWarningText() const;

    int getCurrentWarnings() const noexcept { return currentWarnings; }
    Overlay& getOverlay() noexcept { return *overlay; }

protected:
    int currentWarnings = 0;
    std::unique_ptr<Overlay> overlay;
    int maxSampleRate = 192000;

private:
    static juce::String textFor(int warnings);
};

} // namespace Kivo
