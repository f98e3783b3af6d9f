#pragma once
// The host's processing engine. This cut runs the offline-parameter thread
// only: it propagates offline parameters every 100 ms under the processing
// clearance and advances the session heartbeat, by which clients tell that
// the host is alive. The frame threads ("LIPC Process", "LIPC Data Update")
// come with the graph; their members are here in their final order.
//
// Threading: start() and stop() belong to the GraphHost's constructing and
// stopping thread. The clearance serialises every call into the graph: the
// session thread holds it for one registration, the offline-parameter thread
// takes it by try only.

#include "host/ClientGraph.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Q3D {

class GraphHost;

class AudioEngine
{
public:
    static constexpr int kOfflineParameterPeriodMS = 100;

    explicit AudioEngine(GraphHost& host);
    // Stops the threads if the owner has not.
    ~AudioEngine();

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    void start();
    void stop();
    bool isRunning() const noexcept { return mOfflineParameterThread.joinable(); }

    ClientGraph& graph() noexcept { return mGraph; }
    std::timed_mutex& clearance() noexcept { return mClearance; }

private:
    void offlineParameterLoop();

    GraphHost& mHost;                       // reaches the session segment
    std::thread mProcessThread;             // "LIPC Process" (with the graph)
    std::thread mDataUpdateThread;          // "LIPC Data Update" (with the graph)
    std::thread mOfflineParameterThread;    // "LIPC updateOfflineParameter thread"
    std::atomic<std::uint32_t> mStop{0};    // 0 while running; stop() adds 1
    ClientGraph mGraph;
    std::timed_mutex mClearance;            // processing clearance
};

} // namespace Q3D
