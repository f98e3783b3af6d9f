#pragma once
// SIGTERM, SIGINT (Ctrl-C in its terminal) and SIGHUP (its terminal closed;
// kept ignored under nohup) end the Standalone the way closing its window
// does: the plug-in state is saved into the Standalone's settings, then the
// application quits in order (the processor leaves its session and removes
// its semaphores) and the process exits with status 0. JUCE's standalone
// message loop quits on SIGINT without saving, and leaves SIGTERM and SIGHUP
// at their default, which kills the process at once; this handler
// replaces JUCE's for SIGINT. It only sets a flag; a message-thread timer
// sees it and asks the application to quit as the desktop would
// (JUCEApplication::systemRequestedQuit, which saves the state first).
// Installed once, on the message thread; does nothing outside the Standalone.

namespace StandaloneSignals {

// True when SIGTERM, SIGINT and SIGHUP now quit the Standalone through a saving quit.
bool install();

} // namespace StandaloneSignals
