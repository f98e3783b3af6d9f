#pragma once
// CWaitingTimer: a message-thread timer that any thread may stop, and whose
// stop waits for a callback in flight.
//
// JUCE's Timer::stopTimer, called off the message thread, only takes the
// timer out of the queue: a callback the message thread has already taken
// runs on, and it runs on the Timer object itself, which therefore must
// outlive it. Here the juce::Timer is an object of its own: stop() marks it
// stopped, takes it out of the queue, waits until a callback in progress
// has returned, and leaves the object to the message thread to delete.
//
// deleteOnMessageThread hands any object with a timer or an asynchronous
// callback of its own (JUCE's PropertiesFile saves on one) to the message
// thread, where none of its callbacks can be in flight.

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

class CWaitingTimer
{
public:
    explicit CWaitingTimer(std::function<void()> callback);
    ~CWaitingTimer(); // stop()
    CWaitingTimer(const CWaitingTimer&) = delete;
    CWaitingTimer& operator=(const CWaitingTimer&) = delete;

    // Any thread. Starts the period; nothing without a message manager (no
    // thread would call it), and nothing once stopped.
    void start(int periodMs);
    // Any thread, the callback's own included (which it does not wait for).
    // Once it returns no callback runs or will run.
    void stop();

private:
    struct Shared;
    Shared* shared = nullptr; // deleted on the message thread after stop()
};

// Deletes `object` on the message thread: at once when this is that thread
// or there is none, else from an asynchronous call (and, should that never
// run, when the message manager goes).
template <typename T>
void deleteOnMessageThread(std::unique_ptr<T> object)
{
    if (object == nullptr)
        return;
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->isThisTheMessageThread())
        return;
    std::shared_ptr<T> owned(std::move(object));
    if (!juce::MessageManager::callAsync([owned]() mutable { owned.reset(); }))
        owned.reset();
}
