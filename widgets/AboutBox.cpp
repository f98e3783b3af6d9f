#include "AboutBox.h"

#include "KitResources.h"
#include "KivoFont.h"

namespace Kivo {

juce::URL AboutBox::manualURL(const juce::String& path)
{
    // A plain path gives JUCE no scheme to open; as a file:// URL it goes
    // through xdg-open.
    return juce::URL(juce::File(path));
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
    makeManualLink(manualURL(defaultManualPath));
}

AboutBox::~AboutBox() = default;

void AboutBox::makeManualLink(const juce::URL& target)
{
    const auto bounds = manualLink != nullptr ? manualLink->getBounds() : juce::Rectangle<int>();
    if (manualLink != nullptr)
        removeChildComponent(manualLink.get());
    manualLink = std::make_unique<juce::HyperlinkButton>("user manual", target);
    manualLink->setFont(linkFont, false, juce::Justification::left);
    manualLink->setWantsKeyboardFocus(false);
    manualLink->setBounds(bounds);
    addAndMakeVisible(manualLink.get());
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
    makeManualLink(manualURL(path));
}

} // namespace Kivo
