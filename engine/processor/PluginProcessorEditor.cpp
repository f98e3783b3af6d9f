// The editor's side of the processor, message thread only: createEditor, the
// editor's goodbye, the tail (which the model sets from any thread), and the
// 40 ms service that deletes retired units, publishes the latencies the
// audio thread left, tells the host of a new tail, and hands pending
// notifications to the open editor. The only file of the processor that
// includes the editor's header; the others name updates by
// EditorNotifications.h.
#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "editor/PluginEditor.h"

// --- editor -----------------------------------------------------------------------------------

juce::AudioProcessorEditor* CQPProcessor::createEditor()
{
    auto* editor = new CQPEditor(this);
    currentEditor.store(editor);
    return editor;
}

void CQPProcessor::_EditorClosing(CQPEditor* editor) noexcept
{
    CQPEditor* expected = editor;
    currentEditor.compare_exchange_strong(expected, nullptr);
}

double CQPProcessor::getTailLengthSeconds() const
{
    const int rate = sampleRate;
    const double latency = rate > 0 ? static_cast<double>(getLatencySamples()) / rate : 0.0;
    return roomTail.load(std::memory_order_relaxed) + latency;
}

void CQPProcessor::_SetRoomTail(double seconds) noexcept
{
    if (!std::isfinite(seconds))
        return;
    roomTail.store(std::ceil(std::max(seconds, 0.0) * 1000.0) / 1000.0, std::memory_order_relaxed);
}

void CQPProcessor::_UpdateRoomTail()
{
    // The model tells the tail as it builds a room; this only tells the
    // host, here on the message thread, that it changed.
    const double seconds = roomTail.load(std::memory_order_relaxed);
    if (seconds == toldRoomTail)
        return;
    toldRoomTail = seconds;
    // Hosts read the tail with the latency.
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withLatencyChanged(true));
}

void CQPProcessor::_ServiceMessageThread()
{
    if (auto* hook = inServiceForTests.load(std::memory_order_relaxed))
        hook(this);
    messageThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    _ApplyStaleBlockState();
    _PublishLatencies(true);
    _UpdateRoomTail();
    const std::uint8_t flags = pendingEditorFlags.exchange(0);
    if (flags == 0)
        return;
    // The editor is created and deleted on this thread, so it cannot go away
    // between this load and its use.
    if (CQPEditor* editor = currentEditor.load())
    {
        editor->addUpdateFlags(flags);
        editor->triggerAsyncUpdate();
    }
}
