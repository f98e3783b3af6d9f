/*
 * Implements the warning overlay and the editor base that drives it. Warnings are bits in
 * currentWarnings, and setOverlayWarning flips one of them. The overlay text is then rebuilt from
 * the whole set, so two warnings show together with the sample-rate text first, and the overlay
 * hides once no bit is left.
 */
#include "KivoPluginEditor.h"

#include "KitResources.h"
#include "KivoFont.h"

namespace Kivo {

Overlay::Overlay() : juce::Label({}, {})
{
    setEditable(false, false, false);
    setJustificationType(juce::Justification::centred);
    setFont(Kivo::getFont(Fonts::PF_DinDisplay_Pro_bold_dat, Fonts::PF_DinDisplay_Pro_bold_datSize, 25.0f));
    setAlwaysOnTop(true);
    setColour(juce::Label::backgroundColourId, juce::Colours::darkgrey.withAlpha(0.7f));
    setColour(juce::Label::textColourId, juce::Colours::white);
    setMinimumHorizontalScale(1.0f);
    setVisible(false);
}

Overlay::~Overlay() = default;

void Overlay::show(const juce::String& text)
{
    setText(text, juce::dontSendNotification);
    setVisible(true);
}

void Overlay::hide()
{
    setVisible(false);
}

PluginEditor::PluginEditor(juce::AudioProcessor* owner)
    : juce::AudioProcessorEditor(owner), overlay(std::make_unique<Overlay>())
{
    addChildComponent(*overlay);
}

PluginEditor::~PluginEditor()
{
    overlay.reset();
}

void PluginEditor::resized(int top)
{
    overlay->setBounds(0, top, getWidth(), getHeight() - top);
}

void PluginEditor::timedUpdate()
{
    const double rate = processor.getSampleRate();
    // A rate of 0 (not yet prepared) or NaN also fails this test and raises the warning. With the
    // default maximum, 48000 clears the warning and 384000 sets it.
    setOverlayWarning(sampleRateNotSupported, !(rate >= double(minSampleRate) && rate <= double(maxSampleRate)));
}

void PluginEditor::setOverlayWarning(eOverlayWarning warning, bool on)
{
    // Example: with warning 1 set, turning faderLinkOff (4) on gives 5, and turning 1 off from 5
    // gives 4. Setting a bit that is already set returns below without touching the overlay.
    const int next = on ? (currentWarnings | warning) : (currentWarnings & ~int(warning));
    if (next == currentWarnings)
        return;
    currentWarnings = next;
    const juce::String text = textFor(currentWarnings);
    if (text.isNotEmpty())
        overlay->show(text);
    else
        overlay->hide();
}

juce::String PluginEditor::getCurrentWarningText() const
{
    return textFor(currentWarnings);
}

juce::String PluginEditor::textFor(int warnings)
{
    juce::String text;
    if ((warnings & sampleRateNotSupported) != 0)
        text << sampleRateWarningText;
    if ((warnings & faderLinkOff) != 0)
        text << faderLinkWarningText;
    return text;
}

} // namespace Kivo
