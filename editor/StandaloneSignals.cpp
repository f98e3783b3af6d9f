#include "StandaloneSignals.h"

#include <juce_events/juce_events.h>

#include <csignal>

namespace StandaloneSignals {

namespace {

volatile std::sig_atomic_t s_terminate = 0;

extern "C" void onTerminate(int) { s_terminate = 1; }

// Looks at the flag on the message thread. Deleted with JUCE's other
// shutdown objects, after the application has gone.
class TerminateWatch : public juce::Timer, private juce::DeletedAtShutdown
{
public:
    TerminateWatch() { startTimer(kPollMs); }
    ~TerminateWatch() override { stopTimer(); }

    void timerCallback() override
    {
        if (s_terminate == 0)
            return;
        stopTimer();
        // What the desktop's quit request does: the Standalone saves the
        // plug-in state, closes modal windows, then quits.
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
        else
            juce::JUCEApplicationBase::quit();
    }

private:
    static constexpr int kPollMs = 50;
};

bool s_installed = false;

} // namespace

bool install()
{
    if (!juce::JUCEApplicationBase::isStandaloneApp())
        return false;
    if (s_installed)
        return true;
    struct sigaction term{};
    term.sa_handler = onTerminate;
    sigemptyset(&term.sa_mask);
    term.sa_flags = SA_RESTART;
    // After JUCE's MessageManager put its own SIGINT handler in place.
    if (sigaction(SIGTERM, &term, nullptr) != 0 || sigaction(SIGINT, &term, nullptr) != 0)
        return false;
    // SIGHUP (its terminal closed) too, unless it was started to ignore it
    // (nohup), which it keeps.
    struct sigaction hangUp = {};
    if (sigaction(SIGHUP, nullptr, &hangUp) != 0
        || (hangUp.sa_handler != SIG_IGN && sigaction(SIGHUP, &term, nullptr) != 0))
        return false;
    new TerminateWatch();
    s_installed = true;
    return true;
}

} // namespace StandaloneSignals
