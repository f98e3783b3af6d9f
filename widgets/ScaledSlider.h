#pragma once
// Kivo::scaledSlider: the kit's linear fader. It owns its scale, the image of
// that scale that Kivo::GeneralLNF draws once and reuses, and an optional
// value label kept in step with the value. Kivo::LevelSlider adds the editor
// faders' gestures: control+command is left to the DAW's automation, and an
// option-click returns the fader to the scale's default position.

#include "FaderScale.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Kivo {

class scaledSlider : public juce::Slider, public juce::Label::Listener
{
public:
    // Takes ownership of the scale; a null scale gets a new FaderScalePT.
    scaledSlider(const juce::String& name, FaderScale* scale);
    ~scaledSlider() override;

    // Owns the label from now on (deleting the previous one) and listens to it.
    void setValueLabel(juce::Label* label);
    juce::Label* getValueLabel() const noexcept { return valueLabel.get(); }

    // Hides juce::Slider::setValue: also refreshes the value label.
    void setValue(double newValue, juce::NotificationType notification = juce::sendNotificationAsync);

    void labelTextChanged(juce::Label* label) override;

    juce::Image* scaleImage() const noexcept { return scaleImageCache.get(); }
    // Replaces the cached scale image; null makes the look-and-feel draw it
    // again at the next paint.
    void setScaleImage(juce::Image* image);

    FaderScale& getScale() const noexcept { return *scale; }

    std::unique_ptr<juce::Image> scaleImageCache;          // the drawn scale, built at first paint
    std::unique_ptr<juce::Label> valueLabel;               // optional value text
    std::unique_ptr<FaderScale> scale;                     // never null
    bool showDividerLabels = true;                         // dB labels beside the ticks
    int highlightBackground = 0;                           // non-zero: highlight instead of the strip
    juce::Colour highlightColour{0xFF00DFFFu};             // of that highlight

protected:
    void refreshValueLabel();
};

class LevelSlider : public scaledSlider
{
public:
    LevelSlider(const juce::String& name, FaderScale* scale);
    ~LevelSlider() override;

    void setDefaultValue(float position);

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;

    bool ignoreGesture = false; // a control+command press is in progress
    bool resetDone = false;     // an option-click has reset the value
};

} // namespace Kivo
