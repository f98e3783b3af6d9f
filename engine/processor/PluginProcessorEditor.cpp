// The editor's side of the processor, message thread only: createEditor, the
// editor's goodbye, and the 40 ms service that deletes retired units,
// publishes the latencies the audio thread left and hands pending
// notifications to the open editor. The only file of the processor that
// includes the editor's header; the others name updates by
// EditorNotifications.h.
#include "PluginProcessor.h"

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

void CQPProcessor::_ServiceMessageThread()
{
    messageThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    unitHandOver.DeleteRetired(true);
    _PublishLatencies(true);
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
