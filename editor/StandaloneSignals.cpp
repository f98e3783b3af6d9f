#include "StandaloneSignals.h"

#include <juce_events/juce_events.h>

#include <csignal>

namespace StandaloneSignals {

namespace {

// JUCE's SIGINT handler: it only sets the flag its loop reads, so calling it
// from another handler is as safe as the signal itself.
void (*quitHandler)(int) = nullptr;

extern "C" void onTerminate(int)
{
    if (quitHandler != nullptr)
        quitHandler(SIGINT);
}

} // namespace

bool install()
{
    if (!juce::JUCEApplicationBase::isStandaloneApp())
        return false;
    if (quitHandler != nullptr)
        return true;
    struct sigaction current{};
    if (sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0
        || current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
        return false;
    quitHandler = current.sa_handler;
    struct sigaction term{};
    term.sa_handler = onTerminate;
    sigemptyset(&term.sa_mask);
    term.sa_flags = 0;
    return sigaction(SIGTERM, &term, nullptr) == 0;
}

} // namespace StandaloneSignals
