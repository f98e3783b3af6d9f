// The DAW parameter surface and the thread that applies changes.
// setParameter runs on any thread, the DAW's audio thread included: there it
// stores the value and posts it to the applier (atomics and a semaphore post)
// and returns. The applier thread ("QP Param Apply") hands posted changes to
// the control model, which may lock, allocate and start a preset load.
#include "PluginProcessor.h"

#include "lipc/lipc_gain.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

// --- parameters -----------------------------------------------------------------------

const juce::String CQPProcessor::getParameterName(int index) { return CQPParameterBlock::info(index).name; }

float CQPProcessor::getParameterDefaultValue(int index) { return CQPParameterBlock::info(index).defaultValue; }

float CQPProcessor::getParameter(int index) { return parameters.get(index); }

const juce::String CQPProcessor::getParameterText(int index)
{
    return getParameterTextForValue(index, getParameter(index));
}

juce::String CQPProcessor::getParameterTextForValue(int index, float value)
{
    return CQPParameterBlock::textForValue(index, value);
}

float CQPProcessor::getParameterValueForText(int index, const char* text)
{
    return CQPParameterBlock::valueForText(index, juce::String::fromUTF8(text != nullptr ? text : ""));
}

int CQPProcessor::getParameterNumSteps(int index) { return CQPParameterBlock::info(index).numSteps; }

bool CQPProcessor::getParameterIsContinuous(int index)
{
    return !(index == kParamEQ || index == kParamMute || index == kParamSolo || index == kParamSpare);
}

bool CQPProcessor::isParameterAutomatable(int index) const { return index < kParamMute || index > kParamSpare; }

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
    if (parameterApplier.running() && _OnRealtimeAudioThread())
    {
        parameterApplier.post(index, x, true);
        return;
    }
    // Through the slot as well, so that a value the audio thread left for the
    // applier never lands after this newer one.
    parameterApplier.post(index, x, false);
    parameterApplier.applyPending();
}

bool CQPProcessor::waitForParameterApplier(int timeoutMs) { return parameterApplier.waitUntilApplied(timeoutMs); }

bool CQPProcessor::_OnRealtimeAudioThread() const noexcept
{
    return !isNonRealtime() && audioThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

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
        thread.join();
    }
    if (semaphoreReady)
    {
        sem_destroy(&wakeUp);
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

void CQPProcessor::ParameterApplier::applyPending()
{
    const std::lock_guard<std::mutex> lock(passMutex);
    std::uint32_t bits = pendingMask.exchange(0, std::memory_order_acq_rel);
    for (int i = 0; bits != 0 && i < kNumQPParameters; ++i, bits >>= 1)
        if ((bits & 1u) != 0 && processor.control)
            processor.control->SetParameter(i, values[static_cast<size_t>(i)].load(std::memory_order_relaxed));
}

bool CQPProcessor::ParameterApplier::waitUntilApplied(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;)
    {
        if (pendingMask.load(std::memory_order_acquire) == 0)
        {
            // A pass that already took the marks finishes before this lock.
            const std::lock_guard<std::mutex> lock(passMutex);
            if (pendingMask.load(std::memory_order_acquire) == 0)
                return true;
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
