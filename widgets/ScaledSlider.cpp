/*
 * Implements the fader with an owned scale and value label, and the editor fader's press handling.
 * Every path that changes the value from inside (setValue, typed label text or a mouse gesture)
 * ends with refreshValueLabel, so the label shows the scale's text for the new value.
 * LevelSlider's mouse handlers share two flags: mouseDown sets ignoreGesture or resetDone,
 * mouseDrag does nothing while either is set, and mouseUp clears them, calling the base mouseUp
 * only for presses the base mouseDown also saw.
 */
#include "ScaledSlider.h"

#include "KitModifiers.h"

namespace Kivo {

scaledSlider::scaledSlider(const juce::String& name, FaderScale* newScale)
    : juce::Slider(name), scale(newScale != nullptr ? newScale : new FaderScalePT())
{
}

scaledSlider::~scaledSlider()
{
    scale.reset();
    valueLabel.reset();
    scaleImageCache.reset();
}

void scaledSlider::setValueLabel(juce::Label* label)
{
    // Passing the label already held does nothing, since resetting with it would delete the label
    // still in use.
    if (label != valueLabel.get())
    {
        valueLabel.reset(label);
        if (label != nullptr)
            label->addListener(this);
    }
}

void scaledSlider::setValue(double newValue, juce::NotificationType notification)
{
    juce::Slider::setValue(newValue, notification);
    refreshValueLabel();
}

void scaledSlider::labelTextChanged(juce::Label* label)
{
    if (label == nullptr || label != valueLabel.get())
        return;
    // The scale parses the typed text, and the label is then rewritten with the scale's text for
    // the value the slider actually kept.
    juce::Slider::setValue(scale->textToValue(label->getText()), juce::sendNotificationAsync);
    refreshValueLabel();
}

void scaledSlider::setScaleImage(juce::Image* image)
{
    if (image != scaleImageCache.get())
        scaleImageCache.reset(image);
}

void scaledSlider::refreshValueLabel()
{
    if (valueLabel != nullptr)
        valueLabel->setText(scale->valueToText(getValue()), juce::dontSendNotification);
}

LevelSlider::LevelSlider(const juce::String& name, FaderScale* newScale) : scaledSlider(name, newScale) {}

LevelSlider::~LevelSlider() = default;

void LevelSlider::setDefaultValue(float position)
{
    scale->defaultValue = position;
}

void LevelSlider::mouseDown(const juce::MouseEvent& e)
{
    const int kitMods = Modifiers::of(e);
    if (Modifiers::isAutomationGesture(kitMods) && isEnabled())
    {
        // The DAW's automation menu takes this press; the slider sees none of it.
        ignoreGesture = true;
        return;
    }
    juce::Slider::mouseDown(e);
    if ((kitMods & Modifiers::option) != 0 && isEnabled())
    {
        // defaultValue is a proportion of the track from 0 to 1, turned into a value through the
        // slider's own range and skew.
        juce::Slider::setValue(proportionOfLengthToValue(static_cast<double>(scale->defaultValue)),
                               juce::sendNotificationSync);
        refreshValueLabel();
        resetDone = true;
        return;
    }
    refreshValueLabel();
}

void LevelSlider::mouseDrag(const juce::MouseEvent& e)
{
    if (ignoreGesture || resetDone)
        return;
    juce::Slider::mouseDrag(e);
    refreshValueLabel();
}

void LevelSlider::mouseUp(const juce::MouseEvent& e)
{
    if (ignoreGesture)
    {
        ignoreGesture = false;
        // The base mouseDown never saw this press, so the base mouseUp is skipped as well.
        return;
    }
    if (resetDone)
        resetDone = false;
    else
        refreshValueLabel();
    // Also reached after an option-click reset, so the press begun by the base mouseDown is ended.
    juce::Slider::mouseUp(e);
}

} // namespace Kivo
