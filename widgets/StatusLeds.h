#pragma once
// Kivo::BlinkingLed, an image LED with a colour and four states, and
// Kivo::ConnectionDisplay, a caption with a round LED that shows whether the
// plug-in is connected to the graph host's session (steady yellow) or still
// trying (slowly blinking red, counted in calls of showConnected). Message
// thread only; both draw embedded images.

#include "GeneralLNF.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Kivo {

class BlinkingLed : public juce::ImageComponent, public juce::Timer
{
public:
    enum LedStates
    {
        off = 0,
        on = 1,
        blinking = 2,
        disabled = 3
    };
    enum LedColors
    {
        green = 0,
        red = 1,
        yellow = 2,
        blue = 3
    };

    BlinkingLed();
    ~BlinkingLed() override;

    void setLedColor(LedColors colour);
    void setLedState(LedStates state);
    void timerCallback() override;

    LedStates ledState = on;
    LedColors ledColour = green;
    juce::Image onImage, offImage;
    juce::Image disabledImage;
    juce::Image onImages[4], offImages[4];
    int blinkPhase = 0;
    int blinkPeriodMs = 500;
};

class ConnectionDisplay : public juce::Component
{
public:
    ConnectionDisplay();
    explicit ConnectionDisplay(float fontHeight);
    ~ConnectionDisplay() override;

    void resized() override;
    void setText(juce::String text);
    void showConnected(bool isConnected);

    bool connected = false;
    juce::Image connectedImage, connectingOnImage, connectingOffImage;
    juce::Font font;
    float fontHeight = 11.0f;
    std::unique_ptr<juce::ImageComponent> led;
    std::unique_ptr<juce::Label> label;
    std::unique_ptr<GeneralLNF> lookAndFeel;
    int blinkCounter = 0;
};

} // namespace Kivo
