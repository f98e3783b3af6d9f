// The DAW parameter surface and the thread that applies changes.
// setParameter runs on any thread, the DAW's audio thread included. Volume
// goes to the control model at once (atomics only). Every other change is
// stored and posted to the applier (atomics and a semaphore post); only the
// message thread, while no block runs in real time, applies it itself,
// within a block period, and leaves the rest to the applier. The applier
// thread ("QP Param Apply") hands posted changes to the control model, which
// may lock, allocate and start a preset load; while blocks run in real time
// it does so just after a block has ended, so that the processor lock it may
// take is free again long before the next block tries it.
#include "PluginProcessor.h"

#include "lipc/lipc_gain.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

// --- parameters -----------------------------------------------------------------------

void CQPProcessor::setParameter(int index, float value)
{
    if (index == kParamVolume && faderLinkFlags.load(std::memory_order_relaxed) != 0)
        return;
    if (index == lastParameterIndex.load(std::memory_order_relaxed)
        && value == lastParameterValue.load(std::memory_order_relaxed))
        return;
    lastParameterIndex.store(index, std::memory_order_relaxed);
    lastParameterValue.store(value, std::memory_order_relaxed);

    parameters.set(index, value);
    if (!control)
    {
        if (index == kParamVolume)
            ramps.volumeFade.SetNext(LIPC::db2amplitude(LIPC::PTgainParameterTodB(parameters.get(kParamVolume))));
        return;
    }
    if (index < 0 || index >= kNumQPParameters)
        return;
    const float x = parameters.get(index);
    if (index == kParamVolume)
    {
        // Atomics only (the ramp target and the model's marks): safe anywhere.
        control->SetParameter(index, x);
        return;
    }
    // Every other change goes to the applier thread, whatever thread of the
    // host makes it: a host may call from a worker that is its audio thread
    // this time, and no thread the host calls on may wait here for the
    // control model. The message thread (the editor's clicks, never a block)
    // applies at once while no block runs in real time, so that what the
    // editor shows next is in force, unless a pass under way outlasts its
    // budget: the applier then takes it right after. While blocks run, a
    // pass (a room's request, a mode's units, what others marked) can
    // outlast a block period: the applier takes it at the next block's end.
    // (JUCE's own message-thread test takes a lock: the id is kept here.)
    const bool onMessageThread = messageThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    if (parameterApplier.running() && (!onMessageThread || _RealtimeBlocksRunning()))
    {
        parameterApplier.post(index, x, true);
        return;
    }
    // Here (no applier, or the message thread): through the slot, so that an
    // older value never lands after this one.
    parameterApplier.post(index, x, false);
    parameterApplier.applyPendingWithin(_CallBudget());
}

bool CQPProcessor::waitForParameterApplier(int timeoutMs) { return parameterApplier.waitUntilApplied(timeoutMs); }

// --- parameter applier ----------------------------------------------------------------------

static_assert(std::atomic<std::thread::id>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(kNumQPParameters <= 32);

CQPProcessor::ParameterApplier::ParameterApplier(CQPProcessor& owner) : processor(owner)
{
    for (auto& v : values)
        v.store(0.0f, std::memory_order_relaxed);
}

CQPProcessor::ParameterApplier::~ParameterApplier() { stop(); }

void CQPProcessor::ParameterApplier::start()
{
    if (thread.joinable())
        return;
    semaphoreReady = sem_init(&wakeUp, 0, 0) == 0;
    if (semaphoreReady && sem_init(&gap, 0, 0) != 0)
    {
        sem_destroy(&wakeUp);
        semaphoreReady = false;
    }
    if (!semaphoreReady)
        return; // every change is then applied on the thread that makes it
    stopping.store(false);
    try
    {
        thread = std::thread([this] { run(); });
        active.store(true);
    }
    catch (const std::system_error&)
    {
        sem_destroy(&wakeUp);
        sem_destroy(&gap);
        semaphoreReady = false;
    }
}

void CQPProcessor::ParameterApplier::stop()
{
    active.store(false);
    if (thread.joinable())
    {
        stopping.store(true);
        sem_post(&wakeUp);
        sem_post(&gap);
        thread.join();
    }
    if (semaphoreReady)
    {
        sem_destroy(&wakeUp);
        sem_destroy(&gap);
        semaphoreReady = false;
    }
}

void CQPProcessor::ParameterApplier::post(int index, float value, bool wake) noexcept
{
    if (index < 0 || index >= kNumQPParameters)
        return;
    values[static_cast<size_t>(index)].store(value, std::memory_order_relaxed);
    const std::uint32_t before = pendingMask.fetch_or(1u << index, std::memory_order_release);
    // Only the first change after a pass wakes the thread: it takes every
    // marked slot in one go. sem_post never blocks and never allocates.
    if (wake && before == 0 && semaphoreReady)
        sem_post(&wakeUp);
}

void CQPProcessor::ParameterApplier::startDeferredPreset() noexcept
{
    if (!presetWanted.load(std::memory_order_relaxed) && !presetWanted.exchange(true) && semaphoreReady)
        sem_post(&wakeUp);
}

void CQPProcessor::ParameterApplier::blockEnded() noexcept
{
    if (gapWanted.load(std::memory_order_relaxed) && gapWanted.exchange(false) && semaphoreReady)
        sem_post(&gap);
}

void CQPProcessor::ParameterApplier::waitForGap()
{
    if (!semaphoreReady || !processor._RealtimeBlocksRunning())
        return;
    // Posts left from a wait that timed out do not count.
    while (sem_trywait(&gap) == 0)
    {
    }
    gapWanted.store(true);
    // A block takes a few milliseconds; the bound covers blocks that stop.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += 50'000'000;
    if (deadline.tv_nsec >= 1'000'000'000)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    while (sem_clockwait(&gap, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR && !stopping.load())
    {
    }
    gapWanted.store(false);
}

void CQPProcessor::ParameterApplier::applyPendingWithin(std::chrono::microseconds budget)
{
    if (!thread.joinable() || !semaphoreReady)
    {
        applyPending();
        return;
    }
    const std::unique_lock<std::timed_mutex> lock(passMutex, budget);
    if (!lock.owns_lock())
    {
        // A pass under way outlasts the budget: the slots keep the values
        // in order, and the thread takes them with its next pass.
        sem_post(&wakeUp);
        return;
    }
    applyLocked();
}

void CQPProcessor::ParameterApplier::applyPending()
{
    const std::lock_guard<std::timed_mutex> lock(passMutex);
    applyLocked();
}

void CQPProcessor::ParameterApplier::applyLocked()
{
    if (presetWanted.load(std::memory_order_acquire) && processor.control)
    {
        processor.control->StartDeferredPreset();
        presetWanted.store(false, std::memory_order_release);
    }
    const std::uint32_t bits = pendingMask.exchange(0, std::memory_order_acq_rel);
    if (bits == 0 || !processor.control)
        return;
    // Every marked value in one pass of the model: automation of many
    // parameters at once is one change, not one per parameter.
    std::array<float, kNumQPParameters> taken{};
    for (int i = 0; i < kNumQPParameters; ++i)
        if ((bits & (1u << i)) != 0)
            taken[static_cast<size_t>(i)] = values[static_cast<size_t>(i)].load(std::memory_order_relaxed);
    processor.control->SetParameters(bits, taken.data());
}

bool CQPProcessor::ParameterApplier::waitUntilApplied(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;)
    {
        if (pendingMask.load(std::memory_order_acquire) == 0)
        {
            // A pass that already took the marks finishes before this lock
            // (tried, so that a switch it publishes meanwhile is seen).
            std::unique_lock<std::timed_mutex> lock(passMutex, std::try_to_lock);
            if (lock.owns_lock() && pendingMask.load(std::memory_order_acquire) == 0)
                return true;
            if (!lock.owns_lock())
            {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
        }
        if (!thread.joinable())
        {
            applyPending(); // no applier: this thread does it
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void CQPProcessor::ParameterApplier::run()
{
    pthread_setname_np(pthread_self(), "QP Param Apply"); // 15 characters at most
    while (!stopping.load())
    {
        if (sem_wait(&wakeUp) != 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (stopping.load())
            break;
        waitForGap();
        if (stopping.load())
            break;
        try
        {
            applyPending();
        }
        catch (const std::exception&)
        {
            // A change the model could not take (out of memory) is dropped,
            // as it would be on the thread that made it.
        }
    }
}
