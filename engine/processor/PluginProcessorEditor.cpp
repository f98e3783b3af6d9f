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
