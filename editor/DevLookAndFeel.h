#pragma once
// CDevLookAndFeel: the developer window's look. JUCE's plain scheme with two
// changes: toggle buttons draw a fixed 13.2-pixel tick box and a 12-pixel
// caption (the font does not follow the button height, no focus outline),
// and slider text boxes use a 10-pixel font. The window sets it on itself,
// never as the process-wide default, so other editors keep their own look.
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

class CDevLookAndFeel : public juce::LookAndFeel_V2
{
public:
    static constexpr float kTickBoxSize = 13.2f;
    static constexpr float kTickBoxX = 4.0f;

    CDevLookAndFeel() = default;
    ~CDevLookAndFeel() override = default;

    // Where the tick box of a toggle of this height goes: vertically centred.
    static juce::Rectangle<float> tickBoxArea(int buttonHeight) noexcept
    {
        return {kTickBoxX, (static_cast<float>(buttonHeight) - kTickBoxSize) * 0.5f, kTickBoxSize, kTickBoxSize};
    }

    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool isMouseOverButton,
                          bool isButtonDown) override;
    juce::Label* createSliderTextBox(juce::Slider& slider) override;
};
