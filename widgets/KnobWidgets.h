#pragma once
// The editor's image-strip widgets: the knob CFader with its typed readout,
// CBitmapButton and the clip LED Kivo::Qrixo::CLed. All of them draw frames
// of a CImageList that their owner creates and keeps alive as long as they
// are. Message thread only.
//
// The readout's number editor is a small temporary desktop window. It is
// opened modally but asynchronously: the double-click returns with the
// editor open, Return, Escape and loss of focus end it, and the editor is
// deleted from the modal callback. Deleting the label (or the knob that owns
// it) while the editor is open deletes the editor with it.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>

// An image strip cut into equal frames along x. The owner fills the members.
class CImageList
{
public:
    CImageList() = default;
    virtual ~CImageList() = default;

    // Frame k's rectangle, or an empty one for a frame the strip lacks.
    juce::Rectangle<int> frame(int k) const noexcept;

    juce::Image image;
    int frameSize = 0;
    std::uint8_t frameCount = 0;
};

// A label whose double-click opens a number editor on the desktop.
class CustomLabel : public juce::Label
{
public:
    CustomLabel(const juce::String& name = {}, const juce::String& text = {});
    ~CustomLabel() override;

    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void textEditorReturnKeyPressed(juce::TextEditor& editor) override;
    void textEditorEscapeKeyPressed(juce::TextEditor& editor) override;
    void textEditorFocusLost(juce::TextEditor& editor) override;

    // The desktop editor while it is open, else null.
    juce::TextEditor* getDesktopEditor() const noexcept { return desktopEditor.get(); }

    bool useModalEditor = true;

    static constexpr int maxEditorCharacters = 6;
    static constexpr const char* editorCharacters = "0123456789.-";

private:
    void finishEditing(bool commit);
    void editorClosed();

    std::unique_ptr<juce::TextEditor> desktopEditor;
    juce::WeakReference<juce::Component> focusTopLevel; // given the focus back afterwards
    bool editorDone = false;                            // Return, Escape or focus loss seen
};

class CFaderReadout : public CustomLabel
{
public:
    using CustomLabel::CustomLabel;
    ~CFaderReadout() override;

    void editorAboutToBeHidden(juce::TextEditor* editor) override;

    bool alwaysVisible = false;
};

// Linear-style tick of a knob's scale (read only by the linear drawing).
struct CScaleTick
{
    int value = 0;
    bool showText = false;
    juce::String text;
    int extra = 0;
};

class CFader : public juce::Slider, public juce::Label::Listener
{
public:
    explicit CFader(const juce::String& name = {});
    ~CFader() override;

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    juce::MouseCursor getMouseCursor() override;
    bool keyPressed(const juce::KeyPress& key) override;
    void labelTextChanged(juce::Label* label) override;

    // Hide the slider's own: these keep the readout's text in step.
    void setValue(double newValue, juce::NotificationType notification = juce::sendNotificationAsync);
    void setRange(double newMinimum, double newMaximum, double newInterval = 0);
    void setSliderStyle(juce::Slider::SliderStyle style);

    void CenterCustomLabel();
    void SetExternalLabel(juce::Component* parent);

    CImageList* imageList = nullptr;
    double defaultValue = 0.0;
    double keyStep = 1.0;
    double fineKeyStep = 0.1;
    std::unique_ptr<CFaderReadout> readout;
    juce::Rectangle<int> readoutBounds{10, 10, 40, 18};
    bool ignoreGesture = false;

    int linearTrackWidth = 6;
    float linearTrackCornerSize = 3.0f;
    int linearTickLength = 5;
    juce::Image thumbOverlayImage;
    juce::Array<CScaleTick>* scaleTicks = nullptr;
    int thumbOffsetX = 0;
    int thumbOffsetY = 0;
    bool linearTrackVisible = true;

private:
    bool isLinearStyle() const noexcept;
    void refreshReadoutText();
};

class CBitmapButton : public juce::Button, private juce::Timer
{
public:
    explicit CBitmapButton(const juce::String& name = {});
    ~CBitmapButton() override;

    void paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;
    bool hitTest(int x, int y) override;
    juce::MouseCursor getMouseCursor() override;
    void timerCallback() override;

    // The frame drawn for a state index (frame 0 for one the map or the strip lacks).
    int frameForState(int stateIndex) const noexcept;
    // The state index the button shows now.
    int currentStateIndex() const noexcept;

    using juce::Timer::isTimerRunning;
    using juce::Timer::startTimer;
    using juce::Timer::stopTimer;

    CImageList* imageList = nullptr;
    juce::Array<std::uint8_t> frameMap;
    std::uint8_t hoverState = 255;
    std::uint8_t blinkStateA = 0;
    std::uint8_t blinkStateB = 0;
    std::int8_t forcedState = -1; // -1 (255 as a byte): none
    float textHeight = 0.0f;
    bool boldText = false;
    bool shiftTextWhenDown = true;
    juce::Justification textJustification = juce::Justification::centred;
    int textMargin = 0;
};

namespace Kivo::Qrixo {

// A clip LED: lit by Clip(), held, then faded out step by step.
class CLed : public juce::Component, public juce::Timer
{
public:
    CLed();
    ~CLed() override;

    void paint(juce::Graphics& g) override;
    void timerCallback() override;
    void Clip();

    CImageList* imageList = nullptr;
    int fadeInterval = 50;
    int holdTime = 75;
    float fadeStep = 0.1f;
    std::uint8_t offFrame = 0;
    std::uint8_t onFrame = 1;
    float brightness = 0.0f;
};

} // namespace Kivo::Qrixo
