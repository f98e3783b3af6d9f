/*
 * A component that holds a juce::ImageButton and a caption label as children, paints a background
 * picture behind them, and forwards presses on its own area to a target component. The children
 * are created in the constructor and released in the destructor, so both accessors are valid for
 * the button's whole life. setTheImage updates the child button's images, and setImage replaces
 * the background.
 */
#include "KivoButton.h"

namespace Kivo {

Button::Button(const juce::String& captionText, juce::Component* targetComponent)
    : target(targetComponent), caption(captionText)
{
    imageButton = std::make_unique<juce::ImageButton>(juce::String());
    addAndMakeVisible(*imageButton);
    captionLabel = std::make_unique<juce::Label>(juce::String(), juce::String());
    captionLabel->setText(caption, juce::dontSendNotification);
    captionLabel->setFont(juce::Font(10.0f, juce::Font::plain));
    addAndMakeVisible(*captionLabel);
}

Button::~Button()
{
    // The children are released explicitly before the remaining fields are destroyed.
    imageButton.reset();
    captionLabel.reset();
}

void Button::setTheImage(bool resizeToFit, bool rescale, bool keepProportions, const juce::Image& normal,
                         float normalOpacity, const juce::Colour& normalOverlay, const juce::Image& over,
                         float overOpacity, const juce::Colour& overOverlay, const juce::Image& down,
                         float downOpacity, const juce::Colour& downOverlay, float alphaThreshold)
{
    imageButton->setImages(resizeToFit, rescale, keepProportions, normal, normalOpacity, normalOverlay, over,
                           overOpacity, overOverlay, down, downOpacity, downOverlay, alphaThreshold);
}

void Button::setImage(juce::Image& image)
{
    background = image;
    repaint();
}

void Button::mouseDown(const juce::MouseEvent& e)
{
    // Only presses that reach this component itself, not its children, arrive here; with a null
    // target they are dropped.
    if (target != nullptr)
        target->mouseDown(e);
}

void Button::paint(juce::Graphics& g)
{
    // The background is drawn at its own size from the top-left, without scaling.
    g.drawImageAt(background, 0, 0);
}

void Button::resized()
{
    imageButton->setTopLeftPosition(0, 0);
    captionLabel->setBounds(20, 20, 50, 50);
}

} // namespace Kivo
