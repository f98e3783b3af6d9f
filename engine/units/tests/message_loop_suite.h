#pragma once
// A message thread for a whole suite of unit tests: the convolution unit's
// timer retires its replaced engines there. Units made before the message
// manager existed left JUCE's timer thread unstarted; the suite's start
// starts it.

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

namespace qp_test {
template <class Base = ::testing::Test>
class MessageLoopSuite : public Base
{
protected:
    static void SetUpTestSuite()
    {
        s_gui = new juce::ScopedJuceInitialiser_GUI();
        juce::Timer::callPendingTimersSynchronously();
    }
    static void TearDownTestSuite()
    {
        delete s_gui;
        s_gui = nullptr;
    }
    static void Dispatch(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

private:
    static inline juce::ScopedJuceInitialiser_GUI* s_gui = nullptr;
};
} // namespace qp_test
