// No synchronous modal loop in the editor or the widget kit: a DAW's editor
// window that spins its own event loop blocks the host's message thread
// (and has no loop to spin at all in some hosts). What the compiled
// archives call is checked, so comments, strings and look-alike names of
// our own (Kivo::Overlay::show) cannot hide or fake a call.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace no_modal_loop_test {

#if defined(QP_NM_PATH) && defined(QP_EDITOR_ARCHIVE) && defined(QP_WIDGETS_ARCHIVE)
constexpr bool archivesKnown = true;
constexpr const char* nmPath = QP_NM_PATH;
constexpr std::array<const char*, 2> archives{QP_EDITOR_ARCHIVE, QP_WIDGETS_ARCHIVE};
#else
constexpr bool archivesKnown = false;
constexpr const char* nmPath = "";
constexpr std::array<const char*, 0> archives{};
#endif

// JUCE's functions that run a modal loop of their own, or pump the message
// loop from inside a callback.
constexpr const char* forbidden[] = {
    "juce::Component::runModalLoop(",
    "juce::ModalComponentManager::runEventLoopForCurrentComponent(",
    "juce::MessageManager::runDispatchLoop(",
    "juce::MessageManager::runDispatchLoopUntil(",
    "juce::PopupMenu::show(",
    "juce::PopupMenu::showAt(",
    "juce::AlertWindow::showMessageBox(",
    "juce::AlertWindow::showOkCancelBox(",
    "juce::AlertWindow::showYesNoCancelBox(",
    "juce::AlertWindow::showNativeDialogBox(",
    "juce::NativeMessageBox::show(",
    "juce::NativeMessageBox::showMessageBox(",
    "juce::NativeMessageBox::showOkCancelBox(",
    "juce::NativeMessageBox::showYesNoBox(",
    "juce::NativeMessageBox::showYesNoCancelBox(",
    "juce::DialogWindow::showModalDialog(",
    "juce::DialogWindow::LaunchOptions::runModal(",
    "juce::FileChooser::browseForFileToOpen(",
    "juce::FileChooser::browseForFileToSave(",
    "juce::FileChooser::browseForDirectory(",
    "juce::FileChooser::browseForMultipleFilesToOpen(",
    "juce::FileChooser::browseForMultipleFilesOrDirectories(",
    "juce::FileChooser::showDialog(",
    "juce::FileChooserDialogBox::show(",
    "juce::FileChooserDialogBox::showAt(",
    "juce::ThreadWithProgressWindow::runThread(",
};

// The demangled names of the functions the archive calls from outside.
std::set<std::string> undefinedSymbols(const std::string& archive)
{
    std::set<std::string> names;
    const std::string command = std::string(nmPath) + " -C --undefined-only '" + archive + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return names;
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr)
    {
        std::string s(line.data());
        const auto u = s.find(" U ");
        if (u == std::string::npos)
            continue;
        s = s.substr(u + 3);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        names.insert(s);
    }
    pclose(pipe);
    return names;
}

TEST(NoModalLoops, TheEditorAndTheKitCallOnlyAsynchronousMenusAndAlerts)
{
    ASSERT_TRUE(archivesKnown) << "the build did not name the editor's and the kit's archives";
    std::set<std::string> all;
    for (const char* archive : archives)
    {
        const auto names = undefinedSymbols(archive);
        EXPECT_GT(names.size(), 100u) << archive << ": nm gave nothing";
        all.insert(names.begin(), names.end());
    }
    // The scan sees what is there: the developer window's routing menu is asynchronous.
    bool asyncMenuSeen = false;
    for (const auto& name : all)
    {
        asyncMenuSeen = asyncMenuSeen || name.rfind("juce::PopupMenu::showMenuAsync(", 0) == 0;
        for (const char* f : forbidden)
            EXPECT_NE(name.rfind(f, 0), 0u) << "synchronous modal call: " << name;
    }
    EXPECT_TRUE(asyncMenuSeen);
}

} // namespace no_modal_loop_test
