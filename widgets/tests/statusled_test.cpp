// The blinking status LED and the connection display, stepped by calling
// their timer and update functions directly.
#include "KitResources.h"
#include "StatusLeds.h"
#include "product_fixture.h"

namespace statusled_test {

using namespace widgettest;
using Led = Kivo::BlinkingLed;

// The LED is built lit and green, with a valid and distinct on and off image for each of the four
// colour indices. The table below then drives it through several states and checks which image it
// shows.
TEST(BlinkingLed, StartsLitGreenAndFollowsStateAndColour)
{
    Led led;
    EXPECT_EQ(led.getName(), "BlinkingLed");
    EXPECT_EQ(led.ledState, Led::on);
    EXPECT_EQ(led.ledColour, Led::green);
    EXPECT_TRUE(led.getImage() == led.onImages[Led::green]);
    EXPECT_TRUE(led.onImages[Led::green] ==
                Kivo::imageFromBlock(Kivo::BinaryData::led_green_on1x_png, Kivo::BinaryData::led_green_on1x_pngSize));
    for (int c = 0; c < 4; ++c)
    {
        EXPECT_TRUE(led.onImages[c].isValid()) << c;
        EXPECT_TRUE(led.offImages[c].isValid()) << c;
        EXPECT_FALSE(led.onImages[c] == led.offImages[c]) << c;
    }

    struct Step
    {
        const char* what;
        // A negative value makes the loop skip that setter, so a step can change only the state or
        // only the colour.
        int state, colour; // -1: unchanged
        const juce::Image* shown;
    };
    // The steps run in order on one LED, and each builds on the one before. A colour set while off
    // or disabled is still remembered: after yellow is set while disabled, "on again" shows the
    // yellow lit image.
    const Step steps[] = {
        {"off", Led::off, -1, &led.offImages[Led::green]},
        {"blue while off", -1, Led::blue, &led.offImages[Led::blue]},
        {"on", Led::on, -1, &led.onImages[Led::blue]},
        {"disabled", Led::disabled, -1, &led.disabledImage},
        {"a colour while disabled keeps the disabled image", -1, Led::yellow, &led.disabledImage},
        {"on again", Led::on, -1, &led.onImages[Led::yellow]},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.what);
        // Each field is cast back to its enum only when it is non-negative.
        if (s.state >= 0)
            led.setLedState(static_cast<Led::LedStates>(s.state));
        if (s.colour >= 0)
            led.setLedColor(static_cast<Led::LedColors>(s.colour));
        EXPECT_TRUE(led.getImage() == *s.shown);
    }
    led.setTooltip("Fader Link enabled");
    EXPECT_EQ(led.getTooltip(), "Fader Link enabled");
}

// Blinking starts a 500 ms timer and leaves the image alone. The test calls timerCallback()
// directly instead of waiting, and each call toggles between the on and off image of the current
// colour.
TEST(BlinkingLed, FirstChangeComesOnePeriodAfterBlinkingStarts)
{
    Led led;
    led.setLedState(Led::off);
    led.setLedState(Led::blinking);
    EXPECT_TRUE(led.isTimerRunning());
    EXPECT_EQ(led.getTimerInterval(), 500) << "the first change comes 500 ms later";
    EXPECT_TRUE(led.getImage() == led.offImages[Led::green]) << "unchanged until the first step";

    // The first tick after starting from off shows the green lit image.
    led.timerCallback();
    EXPECT_TRUE(led.getImage() == led.onImages[Led::green]);
    // The new colour is stored but not drawn until the next tick, which is why that tick shows the
    // red off image.
    led.setLedColor(Led::red); // while blinking: the display waits for the next step
    EXPECT_TRUE(led.getImage() == led.onImages[Led::green]);
    led.timerCallback();
    EXPECT_TRUE(led.getImage() == led.offImages[Led::red]);
    led.timerCallback();
    EXPECT_TRUE(led.getImage() == led.onImages[Led::red]);

    // The same state again does nothing, even though the display differs.
    led.setLedColor(Led::blue);
    // Setting blinking while already blinking changes nothing, so the pending blue stays undrawn.
    led.setLedState(Led::blinking);
    EXPECT_TRUE(led.getImage() == led.onImages[Led::red]);

    // Leaving: the lit image at once, the timer stops at its next tick.
    led.setLedState(Led::on);
    // Leaving blinking draws the lit image at once, using blue as the current colour. The timer is
    // still running and only stops at its next tick, which keeps the image as it is.
    EXPECT_TRUE(led.getImage() == led.onImages[Led::blue]);
    EXPECT_TRUE(led.isTimerRunning());
    led.timerCallback();
    EXPECT_FALSE(led.isTimerRunning());
    EXPECT_TRUE(led.getImage() == led.onImages[Led::blue]);
}

TEST(ConnectionDisplay, LayoutTooltipsAndBlinkCounting)
{
    Kivo::ConnectionDisplay display;
    EXPECT_EQ(display.getName(), "Connection display");
    display.setBounds(0, 0, 200, 40);
    // At 200x40, the label takes a 46x23 box at the origin and the LED a 23x23 box just to its
    // right.
    EXPECT_EQ(display.label->getBounds(), juce::Rectangle<int>(0, 0, 46, 23));
    EXPECT_EQ(display.led->getBounds(), juce::Rectangle<int>(46, 0, 23, 23));
    EXPECT_EQ(display.label->getText(), "Connection");
    EXPECT_EQ(display.led->getTooltip(), "Connection: connecting...");
    EXPECT_TRUE(display.led->getImage() == display.connectingOnImage);
    EXPECT_EQ(display.fontHeight, 11.0f);
    EXPECT_EQ(display.label->getFont().getHeight(), 11.0f);
    EXPECT_EQ(&display.label->getLookAndFeel(), display.lookAndFeel.get());
    // This writes a PNG at zoom 4 into the build tree for inspection; it does not compare
    // anything.
    snapshot(render(display), "connection_connecting", 4);

    // From construction: 9 lit calls, then 8 dark, then lit again.
    std::string pattern;
    // The pattern repeats every 17 updates: 9 lit, then 8 dark. The image shown at construction
    // counts as the first lit one, so the 34 calls give 8 L, 8 d, 9 L, 8 d and 1 L.
    for (int i = 0; i < 34; ++i)
    {
        display.showConnected(false);
        pattern += display.led->getImage() == display.connectingOnImage ? 'L' : 'd';
    }
    EXPECT_EQ(pattern, "LLLLLLLLdddddddd" "LLLLLLLLLdddddddd" "L");

    // Connected switches to its own image and tooltip at once, and repeated calls do not make it
    // blink.
    display.showConnected(true);
    EXPECT_TRUE(display.led->getImage() == display.connectedImage);
    EXPECT_EQ(display.led->getTooltip(), "Connection: connected.");
    for (int i = 0; i < 20; ++i)
        display.showConnected(true);
    EXPECT_TRUE(display.led->getImage() == display.connectedImage);
    snapshot(render(display), "connection_connected", 4);

    display.showConnected(false);
    EXPECT_TRUE(display.led->getImage() == display.connectingOnImage);
    EXPECT_EQ(display.led->getTooltip(), "Connection: connecting...");
    // The first disconnected call after being connected leaves blinkCounter at 1, so the lit phase
    // starts over from the beginning.
    EXPECT_EQ(display.blinkCounter, 1) << "the count starts again";

    display.setText("Link");
    EXPECT_EQ(display.label->getText(), "Link");
    // The constructor argument sets the label's font height; a default-built display uses 11.
    Kivo::ConnectionDisplay bigger(14.0f);
    EXPECT_EQ(bigger.label->getFont().getHeight(), 14.0f);
}

} // namespace statusled_test
