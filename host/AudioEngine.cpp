#include "host/AudioEngine.h"

#include "host/GraphHost.h"
#include "host/HostPaths.h"
#include "host/HostSignals.h"
#include "lipc/lct_log.h"
#include "lipc/lipc_thread_utils.h"

#include <chrono>

namespace Q3D {

AudioEngine::AudioEngine(GraphHost& host)
    : mHost(host), mGraph([&host] { return host.sessionRecord(); }, host.sessionNames(), processorFolder())
{
}

AudioEngine::~AudioEngine()
{
    if (isRunning())
        stop();
}

void AudioEngine::start()
{
    Lct::Log(Lct::INFO, "start", "Audio process start requested...");
    if (!mOfflineParameterThread.joinable())
        mOfflineParameterThread = startHostThread([this] { offlineParameterLoop(); });
}

void AudioEngine::stop()
{
    Lct::Log(Lct::INFO, "stop", "Audio process stop requested...");
    mStop.fetch_add(1, std::memory_order_release);
    if (mOfflineParameterThread.joinable())
        mOfflineParameterThread.join(); // sees the flag within one period
}

void AudioEngine::offlineParameterLoop()
{
    LIPC::setCurrentThreadName("LIPC updateOfflineParameter thread");
    LIPC::SessionBuffer* session = mHost.sessionRecord();
    // A fixed period, not a fixed pause: the heartbeat keeps its rate
    // whatever an update costs.
    auto next = std::chrono::steady_clock::now();
    while (mStop.load(std::memory_order_acquire) == 0)
    {
        if (mClearance.try_lock())
        {
            std::lock_guard<std::timed_mutex> held(mClearance, std::adopt_lock);
            mGraph.updateOfflineParameters();
        }
        if (session != nullptr)
            session->advanceHeartbeat();
        next += std::chrono::milliseconds(kOfflineParameterPeriodMS);
        const auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now; // after a stall, no burst of catch-up beats
        std::this_thread::sleep_until(next);
    }
}

} // namespace Q3D
