#include "WaitingTimer.h"

#include <atomic>
#include <mutex>
#include <thread>

struct CWaitingTimer::Shared final : juce::Timer
{
    explicit Shared(std::function<void()> f) : callback(std::move(f)) {}
    ~Shared() override { stopTimer(); }

    void timerCallback() override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopped.load())
            return;
        caller.store(std::this_thread::get_id());
        callback();
        caller.store({});
    }

    std::mutex mutex; // held through a callback
    std::function<void()> callback;
    std::atomic<bool> stopped{false};
    std::atomic<std::thread::id> caller{}; // the thread inside the callback
};

CWaitingTimer::CWaitingTimer(std::function<void()> callback) : shared(new Shared(std::move(callback))) {}

CWaitingTimer::~CWaitingTimer() { stop(); }

void CWaitingTimer::start(int periodMs)
{
    if (shared == nullptr || shared->stopped.load() || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;
    shared->startTimer(periodMs);
}

void CWaitingTimer::stop()
{
    Shared* s = shared;
    if (s == nullptr)
        return;
    shared = nullptr;
    s->stopped.store(true);
    s->stopTimer();
    const bool fromCallback = s->caller.load() == std::this_thread::get_id();
    if (!fromCallback)
    {
        // A callback taken from the queue before the stop ends first.
        const std::lock_guard<std::mutex> wait(s->mutex);
    }
    // The message thread may still hold the object between taking it from
    // the queue and calling it, or be inside it when stopped from there.
    if (!fromCallback)
        deleteOnMessageThread(std::unique_ptr<Shared>(s));
    else
    {
        // Stopped from its own callback: deleted once that has returned (left
        // unfreed should the message loop already be ending).
        juce::MessageManager::callAsync([s] { delete s; });
    }
}
