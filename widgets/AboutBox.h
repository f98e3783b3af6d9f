#pragma once
// Kivo::AboutBox: the "About" group with the product version and a link that
// opens the user manual. The link's target is a file:// URL of the manual's
// path, which JUCE hands to xdg-open. Message thread only.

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
    void SetManualURL(juce::String& path);

    // A manual path as the link's target.
    static juce::URL manualURL(const juce::String& path);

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
};

} // namespace Kivo
