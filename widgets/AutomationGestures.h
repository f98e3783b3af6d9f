#pragma once
// The DAW's automation gestures on the editor's controls. A control+option+
// command press on a control asks the DAW to open the automation menu of its
// parameter, a control+command press to show its automation.
//
// JUCE's editor class carries no listener list for this, so the list and the
// two requests live in a mixin that the plug-in's editor base derives from;
// the trigger attached to a control finds it with dynamic_cast. Whatever
// format wrapper can serve the requests registers a listener; with none
// registered (LV2, VST3, Standalone) the gestures do nothing. Message thread
// only.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Kivo {

class AutomationRequests
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void openParameterAutomationMenu(int parameterIndex) = 0;
        virtual void displayAutomation(int parameterIndex) = 0;
    };

    AutomationRequests();
    virtual ~AutomationRequests();

    // Appends the listener unless it is null or registered already.
    void addListener(Listener* l);
    // Removes its first occurrence.
    void removeListener(Listener* l);
    int getNumListeners() const noexcept { return listeners.size(); }

    // Call the listeners from the last registered to the first. A listener
    // may remove listeners (the loop goes on from the new end) or delete the
    // editor (the loop stops).
    void openParameterAutomationMenu(int parameterIndex);
    void displayAutomation(int parameterIndex);

    // The modifier values the DAW's view container takes with a request.
    static constexpr int openMenuModifiers = 14;
    static constexpr int displayModifiers = 10;

    // A parameter's identifier as the wrappers register it: its index in
    // decimal, without sign or leading zeros.
    static juce::String parameterIdentifier(int parameterIndex);

private:
    template <typename Call>
    void callListeners(Call&& call);

    juce::Array<Listener*> listeners;

    JUCE_DECLARE_WEAK_REFERENCEABLE(AutomationRequests)
};

// A listener that hands each request on as the view container takes it: the
// parameter's identifier text and the modifier value.
class AutomationRequestForwarder : public AutomationRequests::Listener
{
public:
    using Handler = std::function<void(const juce::String& identifier, int modifiers)>;
    explicit AutomationRequestForwarder(Handler h) : handler(std::move(h)) {}

    void openParameterAutomationMenu(int parameterIndex) override;
    void displayAutomation(int parameterIndex) override;

private:
    Handler handler;
};

// Attached to a control as a mouse listener, with its parameter's index.
class AutomationMenuTrigger : public juce::MouseListener
{
public:
    AutomationMenuTrigger(juce::AudioProcessorEditor* editor, int parameterIndex);
    ~AutomationMenuTrigger() override;

    void mouseDown(const juce::MouseEvent& e) override;

    int parameterIndex;
    juce::Component::SafePointer<juce::AudioProcessorEditor> editor;
};

} // namespace Kivo
