#pragma once
// Helpers of the product widget tests: synthesized mouse events, the current
// modifier state, a message pump for asynchronous editors and the guard of
// tests that need a real window (run by the widgets_window_tests entry under
// xvfb-run, which sets QP_WINDOW_TESTS).

#include "KitModifiers.h"
#include "widget_fixture.h"

#include <functional>

namespace widgettest {

inline juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> at, int kitModifiers, int clicks = 1,
                                bool dragged = false, int buttons = juce::ModifierKeys::leftButtonModifier)
{
    const juce::Time now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at,
                            Kivo::Modifiers::toJuce(kitModifiers, buttons), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now,
                            at, now, clicks, dragged);
}

// Sets juce::ModifierKeys::currentModifiers for the scope (the state that
// widgets read for option-clicks and drags) and restores it afterwards.
class ScopedModifiers
{
public:
    explicit ScopedModifiers(int kitModifiers, int buttons = juce::ModifierKeys::leftButtonModifier)
        : saved(juce::ModifierKeys::currentModifiers)
    {
        juce::ModifierKeys::currentModifiers = Kivo::Modifiers::toJuce(kitModifiers, buttons);
    }
    ~ScopedModifiers() { juce::ModifierKeys::currentModifiers = saved; }

private:
    juce::ModifierKeys saved;
};

// Runs the message loop until the condition holds or the time is up; true
// when it held. Used for JUCE's own asynchronous steps (command messages of
// the text editor, the modal manager's callbacks), never to measure time.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 2000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

inline void pumpFor(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

inline bool windowTestsEnabled()
{
    return envOr("QP_WINDOW_TESTS", "0") == "1";
}

} // namespace widgettest

// Tests that open desktop windows skip unless run under a display by the
// window test entry.
#define QP_NEEDS_WINDOW()                                                                                              \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!widgettest::windowTestsEnabled())                                                                         \
            GTEST_SKIP() << "needs a window: run by widgets_window_tests under xvfb-run";                             \
    } while (false)
