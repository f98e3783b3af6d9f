// The editor as the processor sees it: creation, notification from other
// threads, and deletion while notifications are in flight.
#include "PluginEditor.h"
#include "UserSettings.h"
#include "proc_fixture.h"

using namespace proctest;

namespace editor_frame_test {

class EditorFrame : public ProcessorTest
{
protected:
    // As the wrappers do it.
    static CQPEditor* open(CQPProcessor& p) { return dynamic_cast<CQPEditor*>(p.createEditorIfNeeded()); }
    static void close(CQPProcessor& p, CQPEditor* editor)
    {
        p.editorBeingDeleted(editor);
        delete editor;
    }
};

TEST_F(EditorFrame, ProcessorRemembersItsEditorUntilTheEditorGoes)
{
    auto p = makeProcessor();
    EXPECT_EQ(p->getCurrentEditor(), nullptr);
    CQPEditor* editor = open(*p);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(p->getCurrentEditor(), editor);
    close(*p, editor);
    EXPECT_EQ(p->getCurrentEditor(), nullptr);
}

TEST_F(EditorFrame, NotificationsFromOtherThreadsArriveOnTheMessageThread)
{
    auto p = makeProcessor();
    CQPEditor* editor = open(*p);
    std::thread ipc([&] { p->notifyEditor(CQPEditor::levelOnlyUpdate); });
    ipc.join();
    EXPECT_EQ(editor->getLevelUpdateCount(), 0) << "nothing runs on the notifying thread";
    Inside(p)._ServiceMessageThread();
    editor->handleUpdateNowIfNeeded();
    EXPECT_EQ(editor->getLevelUpdateCount(), 1);
    EXPECT_EQ(editor->getFullUpdateCount(), 0);

    // A full refresh wins over a level-only one pending with it.
    p->notifyEditor(CQPEditor::levelOnlyUpdate);
    p->notifyEditor(CQPEditor::fullUpdate);
    Inside(p)._ServiceMessageThread();
    editor->handleUpdateNowIfNeeded();
    EXPECT_EQ(editor->getFullUpdateCount(), 1);
    EXPECT_EQ(editor->getLevelUpdateCount(), 1);

    // Through the processor's own timer and the message loop.
    p->notifyEditor(CQPEditor::fullUpdate);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    EXPECT_EQ(editor->getFullUpdateCount(), 2);
    close(*p, editor);
}

TEST_F(EditorFrame, NotificationsWithoutAnEditorAreDropped)
{
    auto p = makeProcessor();
    p->notifyEditor(CQPEditor::fullUpdate);
    Inside(p)._ServiceMessageThread();
    CQPEditor* editor = open(*p);
    Inside(p)._ServiceMessageThread();
    editor->handleUpdateNowIfNeeded();
    EXPECT_EQ(editor->getFullUpdateCount(), 0);
    close(*p, editor);
}

TEST_F(EditorFrame, EditorsComeAndGoWhileOtherThreadsKeepNotifying)
{
    auto p = makeProcessor();
    p->prepareToPlay(48000.0, 256);
    std::atomic<bool> stop{false};
    std::atomic<long> notifications{0};
    // Both notifiers are paced: the blocks as a host's audio thread plays
    // them (256 samples every 5.3 ms), the other thread's calls 0.2 ms apart,
    // still hundreds in each editor's life. Spinning, they took both cores a
    // test may have, and the editors' turns took half as long again under
    // the address sanitizer.
    std::thread audio([&] {
        auto b = noiseBuffer(14, 2, 256, 3);
        juce::MidiBuffer midi;
        const auto period = std::chrono::microseconds(5333);
        auto next = std::chrono::steady_clock::now();
        while (!stop)
        {
            p->processBlock(b, midi);
            p->notifyEditor(CQPEditor::levelOnlyUpdate);
            ++notifications;
            next += period;
            std::this_thread::sleep_until(next);
            next = std::max(next, std::chrono::steady_clock::now() - 10 * period);
        }
    });
    std::thread ipc([&] {
        while (!stop)
        {
            p->notifyEditor(CQPEditor::fullUpdate);
            ++notifications;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int served = 0;
    for (int i = 0; i < 200; ++i)
    {
        CQPEditor* editor = open(*p);
        for (int k = 0; k < 3; ++k)
        {
            Inside(p)._ServiceMessageThread();
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        }
        served += editor->getFullUpdateCount() + editor->getLevelUpdateCount();
        close(*p, editor);
        Inside(p)._ServiceMessageThread(); // no editor now: must not touch the old one
    }
    stop = true;
    audio.join();
    ipc.join();
    EXPECT_GT(notifications.load(), 0);
    EXPECT_GT(served, 0);
}

TEST_F(EditorFrame, EditorTakesTheDragModeAndTellsThePageIndex)
{
    auto p = makeProcessor();
    ASSERT_NE(p->getSettingsFile(), nullptr);
    UserSettings::setDragMode(*p->getSettingsFile(), 2);
    CQPEditor* editor = open(*p);
    EXPECT_EQ(editor->getDragMode(), 2);
    editor->SetTab(1);
    EXPECT_EQ(p->GetPanelIndex(), 1);
    close(*p, editor);
    UserSettings::setDragMode(*p->getSettingsFile(), UserSettings::kDragModeDefault);
}

} // namespace editor_frame_test
