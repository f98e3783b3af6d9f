#pragma once
// Kivo::Rotary: a self-contained knob that shows one frame of a film strip
// chosen by its value, with a small value label that can be edited by typing
// and its own listener interface. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kivo {

struct RotarySetup
{
    int numFrames = 64;           // frames in the film strip
    int frameWidth = 0;           // one frame, pixels
    int frameHeight = 0;
    int currentFrame = 0;         // frame shown; recomputed from the value
    float minValue = 0.0f;
    float maxValue = 1.0f;
    float defaultValue = 0.0f;    // at construction and after an option-click
    bool noOptionReset = false;   // option-clicks are ordinary clicks
    float minusInfThreshold = 0.0f; // scale 3: values below read "-inf"
    int imageKind = 0;            // 1 big, 2 small, 3 small +/-; else nothing drawn
};

class Rotary;

// The value label: hands presses to its knob and opens its editor on a
// double-click.
class RotaryLabel : public juce::Label
{
public:
    RotaryLabel(const juce::String& name, const juce::String& text, Rotary* owner);
    ~RotaryLabel() override;

    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override;
    void textWasEdited() override;

    void setTheDisplayText(const juce::String& text);

private:
    Rotary* owner; // not owned
};

class Rotary : public juce::Component
{
public:
    enum eScale
    {
        eScaleWhole = 0,    // whole numbers
        eScaleTenths = 1,   // one decimal
        eScaleHundredths = 2,
        eScaleMinusInf = 3, // one decimal, "-inf" below the threshold
        eScaleGainLaw = 4,  // dB on the fader gain law
    };

    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void rotaryValueChanged(Rotary*) = 0;
        virtual void rotaryDragStarted(Rotary*) = 0;
        virtual void rotaryDragEnded(Rotary*) = 0;
        virtual void rotaryMouseUp(Rotary*, const juce::ModifierKeys&) = 0;
    };

    // A setup with numFrames <= 0, a range that is empty, inverted or not a
    // number, or a default that is not a number is a caller error: it is
    // logged (WARN) and limited so that no frame or step divides by zero.
    Rotary(const juce::String& name, RotarySetup setup, eScale scale);
    ~Rotary() override;

    void initialise(RotarySetup newSetup);
    // Limits to the range; never notifies. A NaN keeps the current value.
    void setValue(float newValue, bool force);
    float getValue() const noexcept { return value; }
    juce::String getDisplayString(float v) const;

    void addListener(Listener* listener);
    void removeListener(Listener* listener);
    void sendDragStart();
    void sendValueChanged();
    void sendDragEnd();
    void sendMouseUp(const juce::ModifierKeys& mods);

    // A text typed into the label.
    void textWasEntered(juce::String text);

    const RotarySetup& getSetup() const noexcept { return setup; }
    RotaryLabel& getLabel() noexcept { return *label; }
    const juce::String& getDisplayText() const noexcept { return displayText; }

    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    void resized() override;

private:
    static RotarySetup checkedSetup(RotarySetup s);
    float framePosition(float v) const;
    template <typename Call>
    void callListeners(Call&& call);

    std::unique_ptr<RotaryLabel> label;
    RotarySetup setup;
    eScale scale;
    int lastMouseX = 0, lastMouseY = 0;
    float value = 0.0f;
    juce::String displayText{"0"};
    juce::Image imagePositiveBig, imagePositiveSmall, imagePosNegSmall;
    bool ignoreGesture = false;  // a control+command press is in progress
    bool resetDone = false;      // an option-click reset the value
    bool dragStarted = false;    // this press sent a drag start: its release ends it
    juce::Array<Listener*> listeners;
};

// True when every character is one of " +-.0123456789"; empty text is numeric.
bool isNumeric(const char* text);

} // namespace Kivo
