#pragma once
// Kivo::Button: an image button, a caption label and a background picture;
// presses on the component itself go to another component.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kivo {

class Button : public juce::Component
{
public:
    Button(const juce::String& caption, juce::Component* target);
    ~Button() override;

    // juce::ImageButton::setImages, argument for argument.
    void setTheImage(bool resizeButtonNowToFitThisImage, bool rescaleImagesWhenButtonSizeChanges,
                     bool preserveImageProportions, const juce::Image& normalImage, float imageOpacityWhenNormal,
                     const juce::Colour& overlayColourWhenNormal, const juce::Image& overImage,
                     float imageOpacityWhenOver, const juce::Colour& overlayColourWhenOver,
                     const juce::Image& downImage, float imageOpacityWhenDown,
                     const juce::Colour& overlayColourWhenDown, float hitTestAlphaThreshold);
    void setImage(juce::Image& image);

    juce::ImageButton& getImageButton() noexcept { return *imageButton; }
    juce::Label& getCaptionLabel() noexcept { return *captionLabel; }

    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    void resized() override;

private:
    juce::Component* target; // not owned; may be null
    std::unique_ptr<juce::ImageButton> imageButton;
    std::unique_ptr<juce::Label> captionLabel;
    juce::Image background;
    juce::String caption;
};

} // namespace Kivo
