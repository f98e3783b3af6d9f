#pragma once
// The editor's look-and-feels on top of Kivo::GeneralLNF: CCustomLookAndFeel
// (combo boxes from three images, CFader knobs from image strips with the
// value written in the middle), Kivo::ToggleButtonLNF (a toggle drawn as one
// of two images, grey when disabled, with an optional letter) and
// Kivo::ImageLabel (a label over a background image stretched sideways).
// Message thread only.

#include "GeneralLNF.h"

#include <juce_gui_basics/juce_gui_basics.h>

class CFader;

namespace Kivo {

// A background image fitted to a width W without scaling its ends: narrower
// images have their middle column stretched, wider ones show their left and
// right halves. Height min(H, image height). Used by the image label and the
// name field.
void drawStretchedBackground(juce::Graphics& g, const juce::Image& image, int W, int H);

} // namespace Kivo

class CCustomLookAndFeel : public Kivo::GeneralLNF
{
public:
    CCustomLookAndFeel();
    ~CCustomLookAndFeel() override;

    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW,
                      int buttonH, juce::ComboBox&) override;
    void positionComboBoxText(juce::ComboBox&, juce::Label&) override;
    void drawLinearSliderBackground(juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                                    float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                                    juce::Slider&) override;
    void drawLinearSliderThumb(juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                               juce::Slider&) override;
    int getSliderThumbRadius(juce::Slider&) override;
    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                          float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
    juce::Label* createSliderTextBox(juce::Slider&) override;

    // A knob's readout: readout font, edited on double-click only, typed text
    // kept on focus loss, no keyboard focus of its own.
    void InitFaderTextBox(juce::Label* label, bool unused);

    // The strip frame a knob shows: by its value (its default value when
    // disabled) over its range; 0 for an empty range or a value that is no
    // number.
    static int knobFrameIndex(const CFader& knob);

    static constexpr int tickColourId = 0x1001313;
    static constexpr int tickTextColourId = 0x1001314;

    float shadowOpacity = 0.5f;
    juce::Image comboLeftImage;
    juce::Image comboCentreImage;
    juce::Image comboRightImage;
};

namespace Kivo {

class ToggleButtonLNF : public GeneralLNF
{
public:
    ToggleButtonLNF(const char* onData, int onSize, const char* offData, int offSize, char letter,
                    juce::Colour onLetterColour, juce::Colour offLetterColour);
    ~ToggleButtonLNF() override;

    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted,
                          bool shouldDrawButtonAsDown) override;
    void drawTableHeaderBackground(juce::Graphics&, juce::TableHeaderComponent&) override;
    void drawTableHeaderColumn(juce::Graphics&, juce::TableHeaderComponent&, const juce::String& columnName,
                               int columnId, int width, int height, bool isMouseOver, bool isMouseDown,
                               int columnFlags) override;

    void setMaxSize(int width, int height);
    void setTextMustBeDrawn(bool shouldBeDrawn);
    void setFont(const juce::Font& newFont);

    juce::Image offImage;
    juce::Image onImage;
    juce::Image disabledImage;
    juce::Image offDisabledImage;
    juce::Image onDisabledImage;
    int maxWidth = 0;
    int maxHeight = 0;
    bool textMustBeDrawn = false;
    juce::Font font;
    char letter = ' ';
    juce::Image onLetterImage;
    juce::Image offLetterImage;
};

class ImageLabel : public juce::Label
{
public:
    ImageLabel(juce::String name, juce::String text, const char* data, int size);
    ~ImageLabel() override;

    void paint(juce::Graphics& g) override;

    juce::Image backgroundImage;
};

} // namespace Kivo
