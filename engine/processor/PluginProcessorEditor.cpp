// The editor's side of the processor, message thread only: createEditor, the
// editor's goodbye, the tail, and the 40 ms service that deletes retired
// units, publishes the latencies the audio thread left and the room's tail,
// and hands pending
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

void CQPProcessor::_UpdateRoomTail()
{
    // The model is asked without waiting: a busy model (a room being built)
    // is asked again at the next tick.
    double seconds = 0.0;
    if (!control || !control->TryGetRoomTail(seconds) || !std::isfinite(seconds))
        return;
    seconds = std::ceil(std::max(seconds, 0.0) * 1000.0) / 1000.0;
    if (seconds == roomTail.load(std::memory_order_relaxed))
        return;
    roomTail.store(seconds, std::memory_order_relaxed);
    // Hosts read the tail with the latency.
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withLatencyChanged(true));
}

void CQPProcessor::_ServiceMessageThread()
{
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
