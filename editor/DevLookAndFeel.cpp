/*
 * Draws the developer window's toggles as a tick box with a caption and shrinks the slider
 * text-box font, by overriding two LookAndFeel_V2 hooks.
 */
#include "DevLookAndFeel.h"

void CDevLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool isMouseOverButton,
                                       bool isButtonDown)
{
    const juce::Rectangle<float> box = tickBoxArea(button.getHeight());
    drawTickBox(g, button, box.getX(), box.getY(), box.getWidth(), box.getHeight(), button.getToggleState(),
                button.isEnabled(), isMouseOverButton, isButtonDown);

    g.setColour(button.findColour(juce::ToggleButton::textColourId));
    g.setFont(12.0f);
    if (!button.isEnabled())
        g.setOpacity(0.5f);
    // The caption starts at x 18, just past the tick box's right edge at 4 + 13.2 = 17.2, and may
    // squeeze to 70% of its width over up to ten lines.
    g.drawFittedText(button.getButtonText(), 18, 0, button.getWidth() - 20, button.getHeight(),
                     juce::Justification::centredLeft, 10, 0.7f);
}

juce::Label* CDevLookAndFeel::createSliderTextBox(juce::Slider& slider)
{
    juce::Label* box = juce::LookAndFeel_V2::createSliderTextBox(slider);
    box->setFont(juce::Font(10.0f, juce::Font::plain));
    return box;
}
