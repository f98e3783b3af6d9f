#include "AboutBox.h"

#include "KitResources.h"
#include "KivoFont.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace Kivo {

namespace {

// The manual link: a click goes to its box, which opens the file with the
// desktop's opener rather than through JUCE's browser list.
class ManualLink : public juce::HyperlinkButton
{
public:
    ManualLink(AboutBox& owner, const juce::URL& target) : juce::HyperlinkButton("user manual", target), box(owner) {}

protected:
    void clicked() override { box.openManual(); }

private:
    AboutBox& box;
};

} // namespace

juce::URL AboutBox::manualURL(const juce::String& path)
{
    return juce::URL(juce::File(path));
}

juce::String AboutBox::manualTooltip(const juce::String& path, bool found)
{
    return found ? "Opens the user manual: " + path : "User manual not installed. Looked for: " + path;
}

bool AboutBox::openWithDesktop(const juce::File& file)
{
    // A shell starts the opener in the background and ends at once: the
    // opener (and the viewer it starts) keeps none of our descriptors, and
    // nothing is left to reap.
    static const char* const script =
        "command -v xdg-open >/dev/null 2>&1 || exit 127; xdg-open \"$1\" </dev/null >/dev/null 2>&1 & exit 0";
    const std::string path = file.getFullPathName().toStdString();
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),         const_cast<char*>(script),
                          const_cast<char*>("sh"), const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    pid_t reaped = -1;
    do
        reaped = waitpid(pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (reaped < 0)
        return true; // reaped elsewhere (SIGCHLD ignored): it was started
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

AboutBox::AboutBox()
{
    const juce::Font base =
        getFont(Fonts::PF_DinDisplay_Pro_reg_dat, static_cast<std::size_t>(Fonts::PF_DinDisplay_Pro_reg_datSize),
                versionHeight);
    typeface = base.getTypefacePtr();

    group.setText("About");
    addAndMakeVisible(group);
    group.setWantsKeyboardFocus(false);

    versionLabel.setFont(base.withHeight(versionHeight));
    versionLabel.setEditable(false, false, false);
    versionLabel.setJustificationType(juce::Justification::right);
    versionLabel.setText("version X.X.X", juce::dontSendNotification);
    addAndMakeVisible(versionLabel);

    // setUnderline keeps the kit typeface; withStyle would drop it for a
    // system face of the same name.
    linkFont = base.withHeight(linkHeight);
    linkFont.setUnderline(true);
    juce::String path(defaultManualPath);
    SetManualURL(path);
}

AboutBox::~AboutBox() = default;

void AboutBox::makeManualLink(const juce::URL& target)
{
    const auto bounds = manualLink != nullptr ? manualLink->getBounds() : juce::Rectangle<int>();
    if (manualLink != nullptr)
        removeChildComponent(manualLink.get());
    manualLink = std::make_unique<ManualLink>(*this, target);
    manualLink->setFont(linkFont, false, juce::Justification::left);
    manualLink->setWantsKeyboardFocus(false);
    manualLink->setBounds(bounds);
    addAndMakeVisible(manualLink.get());
    refreshManualLink();
}

void AboutBox::refreshManualLink()
{
    manualFound = manualPath.isNotEmpty() && juce::File(manualPath).existsAsFile();
    if (manualLink == nullptr)
        return;
    manualLink->setEnabled(manualFound);
    manualLink->setTooltip(manualTooltip(manualPath, manualFound));
}

void AboutBox::openManual()
{
    refreshManualLink();
    if (!manualFound)
        return; // the link now shows disabled, its tooltip where it looked
    if (!openWithDesktop(juce::File(manualPath)) && manualLink != nullptr)
        manualLink->setTooltip("The desktop's opener (xdg-open) could not be started for " + manualPath);
}

void AboutBox::paint(juce::Graphics&) {}

void AboutBox::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int y = static_cast<int>(0.17 * h);
    group.setBounds(0, 0, w, h);
    versionLabel.setBounds(w / 2, y, w / 2 - 16, static_cast<int>(versionHeight));
    manualLink->setBounds(16, y, w / 2 - 32, static_cast<int>(linkHeight));
}

void AboutBox::SetAboutVersion(juce::String& text)
{
    versionLabel.setText(text, juce::dontSendNotification);
}

void AboutBox::SetManualURL(juce::String& path)
{
    manualPath = path;
    makeManualLink(manualURL(path));
}

} // namespace Kivo
