/*
 * Implements the automation-request mixin, its forwarding listener and the control's mouse
 * trigger. A press reaches AutomationMenuTrigger::mouseDown, which finds the editor's
 * AutomationRequests with dynamic_cast and raises one of its two requests. callListeners hands
 * that request to each registered listener, and AutomationRequestForwarder turns it into an
 * identifier text and a modifier value for its handler.
 */
#include "AutomationGestures.h"

#include "KitModifiers.h"

namespace Kivo {

AutomationRequests::AutomationRequests() = default;

AutomationRequests::~AutomationRequests()
{
    // Clearing the master reference makes the weak reference held by a running callListeners read
    // null, so a listener that deletes the editor ends the walk.
    masterReference.clear();
}

void AutomationRequests::addListener(Listener* l)
{
    if (l != nullptr)
        listeners.addIfNotAlreadyThere(l);
}

void AutomationRequests::removeListener(Listener* l)
{
    listeners.removeFirstMatchingValue(l);
}

template <typename Call>
void AutomationRequests::callListeners(Call&& call)
{
    // JUCE's listener-list walk: from the end, resuming at the new end when a
    // call shrank the list, and nothing more once the owner is gone.
    juce::WeakReference<AutomationRequests> self(this);
    // With three listeners the first call goes to index 2; if that call removes two of them, the
    // size is 1, so --index gives 1, which is clamped to 0 and listener 0 is still called.
    int index = listeners.size();
    for (;;)
    {
        if (self == nullptr || index <= 0)
            return;
        const int size = listeners.size();
        if (--index >= size)
            index = size - 1;
        if (index < 0)
            return;
        call(*listeners.getUnchecked(index));
    }
}

void AutomationRequests::openParameterAutomationMenu(int parameterIndex)
{
    callListeners([parameterIndex](Listener& l) { l.openParameterAutomationMenu(parameterIndex); });
}

void AutomationRequests::displayAutomation(int parameterIndex)
{
    callListeners([parameterIndex](Listener& l) { l.displayAutomation(parameterIndex); });
}

juce::String AutomationRequests::parameterIdentifier(int parameterIndex)
{
    // The negation is done in 64 bits so that INT_MIN gives 2147483648 instead of overflowing; -5
    // gives "5".
    return juce::String(parameterIndex < 0 ? -static_cast<juce::int64>(parameterIndex)
                                           : static_cast<juce::int64>(parameterIndex));
}

void AutomationRequestForwarder::openParameterAutomationMenu(int parameterIndex)
{
    if (handler)
        handler(AutomationRequests::parameterIdentifier(parameterIndex), AutomationRequests::openMenuModifiers);
}

void AutomationRequestForwarder::displayAutomation(int parameterIndex)
{
    if (handler)
        handler(AutomationRequests::parameterIdentifier(parameterIndex), AutomationRequests::displayModifiers);
}

AutomationMenuTrigger::AutomationMenuTrigger(juce::AudioProcessorEditor* e, int index)
    : parameterIndex(index), editor(e)
{
}

AutomationMenuTrigger::~AutomationMenuTrigger() = default;

void AutomationMenuTrigger::mouseDown(const juce::MouseEvent& e)
{
    // A SafePointer to a deleted editor reads null, and an editor without the mixin casts to null;
    // either way the press is ignored.
    auto* requests = dynamic_cast<AutomationRequests*>(editor.getComponent());
    if (requests == nullptr)
        return;
    const int kit = Modifiers::of(e);
    const int all = Modifiers::control | Modifiers::option | Modifiers::command;
    // The three-modifier press is tested first, since that press may also pass the
    // automation-gesture test.
    if ((kit & all) == all)
        requests->openParameterAutomationMenu(parameterIndex);
    else if (Modifiers::isAutomationGesture(kit))
        requests->displayAutomation(parameterIndex);
}

} // namespace Kivo
