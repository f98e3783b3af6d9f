#pragma once
// Kivo::GeneralLNF: the kit's look-and-feel. A dark scheme, kit fonts, combo
// boxes from a three-part image, plain scroll bars, labels with a drop
// shadow, and image faders whose dB scale is drawn once into an image the
// fader keeps (Kivo::scaledSlider). Message thread only.
//
// JUCE 7's juce::LookAndFeel is abstract, so the base is LookAndFeel_V2; and
// since JUCE 7 has no getGroupComponentFont slot, the group outline is drawn
// here with that font.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kivo {

class GeneralLNF : public juce::LookAndFeel_V2
{
public:
    GeneralLNF();
    ~GeneralLNF() override;

    juce::Font mainFont;                   // melbourne_bold_dat, 14, bold
    juce::Font scaleFont;                  // melbourne_bold_dat, 10: fader scale labels
    juce::Font readoutFont;                // PF_DinDisplay_Pro_reg_dat, 12: readouts
    juce::Image comboBoxImage;             // three-part combo box (55x23)
    juce::Image linearThumbImage;          // drawn only by drawLinearSliderThumb
    juce::Image faderStripImage;           // fader groove (6x186)
    juce::Image faderShadowImage;          // kept, never drawn
    juce::Image sliderThumbImage;          // fader thumb (30x45)
    juce::Image sliderThumbDisabledImage;  // thumb of a disabled fader
    int thumbWidth = 0;                    // size the thumb is drawn at
    int thumbHeight = 0;
    float disabledThumbOpacity = 1.0f;     // opacity of the disabled thumb

    juce::Font getFixedLabelFont() const;
    juce::Font getGroupComponentFont(juce::GroupComponent&) const;

    void setComboBoxImage(const char* data, int size);
    // Null data: the 22x38 fader cap. The thumb size follows the image.
    void setSliderThumbImage(const char* data, int size);
    // Null data: the default disabled thumb. The thumb size stays.
    void setSliderThumbDisabledImage(const char* data, int size);

    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
    void drawScrollbarButton(juce::Graphics&, juce::ScrollBar&, int width, int height, int buttonDirection,
                             bool isScrollbarVertical, bool isMouseOverButton, bool isButtonDown) override;
    void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool isScrollbarVertical,
                       int thumbStartPosition, int thumbSize, bool isMouseOver, bool isMouseDown) override;
    int getScrollbarButtonSize(juce::ScrollBar&) override;
    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override;
    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW,
                      int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    juce::Label* createComboBoxTextBox(juce::ComboBox&) override;
    void drawLabel(juce::Graphics&, juce::Label&) override;
    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                          float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
    void drawLinearSliderBackground(juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                                    float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                                    juce::Slider&) override;
    void drawLinearSliderThumb(juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                               juce::Slider&) override;
    int getSliderThumbRadius(juce::Slider&) override;
    juce::Button* createSliderButton(juce::Slider&, bool isIncrement) override;
    void drawGroupComponentOutline(juce::Graphics&, int width, int height, const juce::String& text,
                                   const juce::Justification&, juce::GroupComponent&) override;

private:
    void drawScaleImage(juce::Image& image, class scaledSlider& slider);
};

} // namespace Kivo
