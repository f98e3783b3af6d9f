/*
 * Loads the LED pictures from embedded data and switches between them for the two status widgets.
 * BlinkingLed keeps an on and off picture for each colour: setLedColor picks the pair, and
 * setLedState picks which picture shows. In the blinking state a timer alternates the pair every
 * blinkPeriodMs until a tick finds another state and stops itself. ConnectionDisplay has no timer;
 * each showConnected call advances a counter that blinks the red LED while not connected, so the
 * blink rate follows how often the caller calls it.
 */
#include "StatusLeds.h"

#include "KitResources.h"
#include "KivoFont.h"

namespace Kivo {

namespace {

juce::Image ledImage(const unsigned char* data, int size) { return imageFromBlock(data, size); }

} // namespace

// ---------------------------------------------------------------------------
// BlinkingLed

BlinkingLed::BlinkingLed() : juce::ImageComponent("BlinkingLed")
{
    // Every picture is decoded once here, so later colour and state changes only swap images
    // already held.
    disabledImage = ledImage(BinaryData::led_disbled1x_png, BinaryData::led_disbled1x_pngSize);
    onImages[green] = ledImage(BinaryData::led_green_on1x_png, BinaryData::led_green_on1x_pngSize);
    offImages[green] = ledImage(BinaryData::led_green_of1x_png, BinaryData::led_green_of1x_pngSize);
    onImages[red] = ledImage(BinaryData::led_red_on1x_png, BinaryData::led_red_on1x_pngSize);
    offImages[red] = ledImage(BinaryData::led_red_off1x_png, BinaryData::led_red_off1x_pngSize);
    onImages[yellow] = ledImage(BinaryData::led_yellow_on1x_png, BinaryData::led_yellow_on1x_pngSize);
    offImages[yellow] = ledImage(BinaryData::led_yellow_off1x_png, BinaryData::led_yellow_off1x_pngSize);
    onImages[blue] = ledImage(BinaryData::led_blue_on1x_png, BinaryData::led_blue_on1x_pngSize);
    offImages[blue] = ledImage(BinaryData::led_blue_off1x_png, BinaryData::led_blue_off1x_pngSize);
    // A new LED is green and on, matching the defaults of ledState and ledColour.
    onImage = onImages[green];
    offImage = offImages[green];
    setImage(onImage);
}

BlinkingLed::~BlinkingLed()
{
    // Stopped first so that no tick arrives while the LED is being destroyed.
    stopTimer();
}

void BlinkingLed::setLedColor(LedColors colour)
{
    const int index = static_cast<int>(colour);
    // Values outside 0 to 3 would index past the four-entry picture arrays and are ignored.
    if (index < 0 || index > 3)
        return;
    ledColour = colour;
    onImage = onImages[index];
    offImage = offImages[index];
    switch (ledState)
    {
    case off: setImage(offImage); break;
    case on: setImage(onImage); break;
    case disabled: setImage(disabledImage); break;
    case blinking: break; // the next blink step takes the new colour
    }
}

void BlinkingLed::setLedState(LedStates state)
{
    // Setting the same state again does nothing; in particular, a blinking LED does not restart
    // its timer.
    if (state == ledState)
        return;
    ledState = state;
    switch (state)
    {
    case off: setImage(offImage); break;
    // The picture stays as it was until the first tick, one period later. Leaving the blinking
    // state does not stop the timer here; the next tick does.
    case blinking: startTimer(blinkPeriodMs); break;
    case disabled: setImage(disabledImage); break;
    default: setImage(onImage); break;
    }
}

void BlinkingLed::timerCallback()
{
    if (ledState != blinking)
    {
        stopTimer();
        return;
    }
    // blinkPhase 0 shows on and 1 shows off, so each tick flips between them.
    if (blinkPhase <= 0)
    {
        setImage(onImage);
        blinkPhase = 1;
    }
    else
    {
        setImage(offImage);
        blinkPhase = 0;
    }
}

// ---------------------------------------------------------------------------
// ConnectionDisplay

ConnectionDisplay::ConnectionDisplay() : ConnectionDisplay(11.0f) {}

ConnectionDisplay::ConnectionDisplay(float height)
    : juce::Component("Connection display"),
      connectedImage(ledImage(BinaryData::led_yellow_on1x_png, BinaryData::led_yellow_on1x_pngSize)),
      connectingOnImage(ledImage(BinaryData::led_round_red_on1_png, BinaryData::led_round_red_on1_pngSize)),
      connectingOffImage(ledImage(BinaryData::led_round_red_off_png, BinaryData::led_round_red_off_pngSize)),
      fontHeight(height)
{
    // The caption draws with this look-and-feel, which the display owns.
    lookAndFeel = std::make_unique<GeneralLNF>();
    font = getFont(Fonts::PF_DinDisplay_Pro_reg_dat, static_cast<std::size_t>(Fonts::PF_DinDisplay_Pro_reg_datSize),
                   fontHeight);

    led = std::make_unique<juce::ImageComponent>(juce::String());
    addAndMakeVisible(led.get());
    // Starts in the connecting look, matching connected being false.
    led->setImage(connectingOnImage);
    led->setTooltip("Connection: connecting...");

    label = std::make_unique<juce::Label>();
    addAndMakeVisible(label.get());
    label->setText("Connection", juce::dontSendNotification);
    label->setFont(font);
    label->setJustificationType(juce::Justification::centredRight);
    label->setBorderSize(juce::BorderSize<int>(0, 0, 0, 0));
    label->setLookAndFeel(lookAndFeel.get());
}

ConnectionDisplay::~ConnectionDisplay()
{
    // The caption borrows the look-and-feel: it goes first.
    label.reset();
    led.reset();
    lookAndFeel.reset();
}

void ConnectionDisplay::resized()
{
    // Fixed layout: the caption fills the left 46 pixels, and the LED sits in a 23-pixel square to
    // its right.
    label->setBounds(0, 0, 46, 23);
    led->setBounds(46, 0, 23, 23);
}

void ConnectionDisplay::setText(juce::String text)
{
    // Setting unchanged text is skipped, which avoids a needless repaint.
    if (label->getText() != text)
        label->setText(text, juce::dontSendNotification);
}

void ConnectionDisplay::showConnected(bool isConnected)
{
    // A change of state resets the counter, so each connecting phase starts with the LED on.
    if (isConnected != connected)
    {
        connected = isConnected;
        led->setImage(connected ? connectedImage : connectingOnImage);
        led->setTooltip(connected ? "Connection: connected." : "Connection: connecting...");
        blinkCounter = 0;
    }
    if (connected)
        return;
    // While connecting, counts 0 to 7 leave it on, 8 turns it off, and 16 turns it on again before
    // the counter wraps to 0, giving a 17-call cycle.
    if (blinkCounter == 8)
        led->setImage(connectingOffImage);
    else if (blinkCounter == 16)
        led->setImage(connectingOnImage);
    blinkCounter = blinkCounter < 16 ? blinkCounter + 1 : 0;
}

} // namespace Kivo
