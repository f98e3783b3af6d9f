#pragma once
// SIGTERM ends the Standalone the way Ctrl-C does: JUCE's standalone
// message loop quits on SIGINT (its own handler sets a flag the loop checks)
// but leaves SIGTERM at its default, which kills the process before the
// processor can leave its session and remove its semaphores. Installed once,
// on the message thread, after JUCE has installed its SIGINT handler; does
// nothing outside the Standalone.

namespace StandaloneSignals {

// True when SIGTERM now asks JUCE's message loop to quit.
bool install();

} // namespace StandaloneSignals
