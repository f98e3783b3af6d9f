#pragma once
// Kivo::AboutBox: the "About" group with the product version and a link that
// opens the user manual. The link's target is a file:// URL of the manual's
// path, which JUCE hands to xdg-open. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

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

    static constexpr const char* defaultManualPath =
        "/Library/Application Support/Kivo Technologies/Documentation/Kivo-3D_Authoring_Tools_Documentation.pdf";

    juce::Typeface::Ptr typeface;
    juce::GroupComponent group;
    juce::Label versionLabel;
    juce::HyperlinkButton manualLink;
    float versionHeight = 15.0f;
    float linkHeight = 14.0f;
};

} // namespace Kivo
