#pragma once
// The host's stop signals: SIGINT (Ctrl-C), SIGTERM (a service manager) and
// SIGHUP (its terminal closed) all ask for the orderly stop. The handler only
// records the signal; the main thread polls for it. Every host thread is
// started with these signals blocked, so they always land on the main
// thread. SIGPIPE is ignored: a log pipe whose reader went with the terminal
// must not end the stop half way.

#include <functional>
#include <thread>

namespace Q3D {

// Installs the handler for SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE.
void installStopHandlers();
// True once a stop signal arrived.
bool stopRequested() noexcept;
// The number of the signal that asked for the stop (0 before).
int stopSignal() noexcept;

// Starts `body` on a new thread that blocks the stop signals.
std::thread startHostThread(std::function<void()> body);

} // namespace Q3D
