#pragma once
// Kivo::AboutBox: the "About" group with the product version and a link that
// opens the user manual. The link opens the manual's file with the desktop's
// opener (xdg-open) while the file exists; without it the link is shown
// disabled and its tooltip says where the manual is looked for, so a click
// is never lost without a word. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Kivo {

class AboutBox : public juce::Component
{
public:
    AboutBox();
    ~AboutBox() override;

    void paint(juce::Graphics&) override;
    void resized() override;

    void SetAboutVersion(juce::String& text);
    // The manual's path: the link's target, enabled while the file is there.
    void SetManualURL(juce::String& path);
    // Looks for the manual again (the page that shows the box calls it when
    // it is shown): a manual installed or removed since shows as such.
    void refreshManualLink();
    bool isManualFound() const noexcept { return manualFound; }
    const juce::String& getManualPath() const noexcept { return manualPath; }
    // The link's tooltip for a manual at `path`, found or not.
    static juce::String manualTooltip(const juce::String& path, bool found);
    // What the link does when clicked: the manual opens with the desktop's
    // opener; a manual gone since the last look disables the link instead.
    void openManual();

    // A manual path as the link's target.
    static juce::URL manualURL(const juce::String& path);
    // Hands a file to the desktop's opener (xdg-open, found on PATH), which
    // runs on by itself: false when there is no opener or it could not be
    // started. Waits only for the shell that starts it.
    static bool openWithDesktop(const juce::File& file);

    void makeManualLink(const juce::URL& target);

    static constexpr const char* defaultManualPath =
        "/Library/Application Support/Kivo Technologies/Documentation/Kivo-3D_Authoring_Tools_Documentation.pdf";

    juce::Typeface::Ptr typeface;
    juce::GroupComponent group;
    juce::Label versionLabel;
    // Rebuilt for a new target: JUCE's HyperlinkButton::setURL copy-assigns a
    // URL, whose empty post-data block JUCE copies with memcpy from null
    // (undefined behaviour that the sanitizer tree halts on); construction
    // copies it safely.
    std::unique_ptr<juce::HyperlinkButton> manualLink;
    juce::Font linkFont;
    float versionHeight = 15.0f;
    float linkHeight = 14.0f;

private:
    juce::String manualPath;
    bool manualFound = false;
};

} // namespace Kivo
