#pragma once
// The host's stop signals: SIGINT (a terminal) and SIGTERM (a service
// manager) both ask for the orderly stop. The handler only records the
// signal; the main thread polls for it. Every host thread is started with
// both signals blocked, so they always land on the main thread.

#include <functional>
#include <thread>

namespace Q3D {

// Installs the handler for SIGINT and SIGTERM.
void installStopHandlers();
// True once a stop signal arrived.
bool stopRequested() noexcept;
// The number of the signal that asked for the stop (0 before).
int stopSignal() noexcept;

// Starts `body` on a new thread that blocks SIGINT and SIGTERM.
std::thread startHostThread(std::function<void()> body);

} // namespace Q3D
