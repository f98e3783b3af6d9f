// The knob's gestures and typed readout, the bitmap button and the clip LED.
#include "KitResources.h"
#include "KnobWidgets.h"
#include "product_fixture.h"

using namespace widgettest;
namespace KM = Kivo::Modifiers;

namespace knob_test {

// Records callback kinds in arrival order, so tests can compare the exact sequence.
struct SliderRecorder : juce::Slider::Listener
{
    std::vector<std::string> events;
    void sliderValueChanged(juce::Slider*) override { events.push_back("value"); }
    void sliderDragStarted(juce::Slider*) override { events.push_back("start"); }
    void sliderDragEnded(juce::Slider*) override { events.push_back("end"); }
};

// A rotary knob -6..6 in 0.1 steps, as the Controls page builds its bipolar knobs.
struct Knob
{
    // The value is set to 2.0 without notification, and the recorder is attached last, so every
    // test starts with an empty event list. The readout becomes editable by double-click.
    Knob()
    {
        knob = std::make_unique<CFader>("knob");
        knob->setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        knob->setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
        knob->setRange(-6.0, 6.0, 0.1);
        knob->setBounds(0, 0, 65, 65);
        knob->setValue(2.0, juce::dontSendNotification);
        knob->readout->setEditable(false, true, false);
        knob->addListener(&recorder);
    }
    // Some tests reset knob themselves, either directly or from a listener, so the listener is
    // removed only when the knob still exists.
    ~Knob()
    {
        if (knob != nullptr)
            knob->removeListener(&recorder);
    }
    std::unique_ptr<CFader> knob;
    SliderRecorder recorder;
};

TEST(CFader, ConstructionAndReadoutText)
{
    CFader knob("k");
    EXPECT_FALSE(knob.getWantsKeyboardFocus());
    ASSERT_NE(knob.readout, nullptr);
    EXPECT_EQ(knob.readout->getParentComponent(), &knob);
    EXPECT_FALSE(knob.readout->isVisible());
    // By default the readout is hidden and placed at 10,10 with size 40x18.
    EXPECT_EQ(knob.readout->getBounds(), juce::Rectangle<int>(10, 10, 40, 18));
    EXPECT_TRUE(knob.readout->useModalEditor);
    EXPECT_EQ(knob.defaultValue, 0.0);

    knob.setRange(-6.0, 6.0, 0.1);
    knob.setValue(1.25, juce::dontSendNotification);
    EXPECT_EQ(knob.readout->getText(), knob.getTextFromValue(knob.getValue()));

    knob.setSliderStyle(juce::Slider::LinearVertical);
    // A linear style makes the readout always visible. Going back to a rotary style clears the
    // flag but does not hide the label.
    EXPECT_TRUE(knob.readout->alwaysVisible);
    EXPECT_TRUE(knob.readout->isVisible());
    knob.setSliderStyle(juce::Slider::Rotary);
    EXPECT_FALSE(knob.readout->alwaysVisible);
    EXPECT_TRUE(knob.readout->isVisible()) << "leaving a linear style keeps the readout's visibility";

    knob.setSize(65, 65);
    knob.CenterCustomLabel();
    // Centring in 65x65 gives (65 - 40) / 2 = 12 and (65 - 18) / 2 = 23 with integer division.
    EXPECT_EQ(knob.readout->getBounds(), juce::Rectangle<int>(12, 23, 40, 18));
}

TEST(CFader, GesturesTable)
{
    // eventMods are the modifiers the mouse event carries. currentMods are the modifiers
    // ScopedModifiers reports as held while the press runs.
    struct Case
    {
        const char* what;
        int eventMods, currentMods;
        double defaultValue, expect;
        bool ignoring;
        bool dragNotifications;
    };
    // Option-click resets the value to defaultValue. Control+command on the event makes the
    // gesture ignored, even with option held, so the value stays at 2.0. A plain click goes
    // through the slider's drag.
    const Case cases[] = {
        {"option-click sets the default", 0, KM::option, 0.0, 0.0, false, false},
        {"option-click with a default of 0.5", 0, KM::option, 0.5, 0.5, false, false},
        {"control+command does nothing", KM::control | KM::command, 0, 0.0, 2.0, true, false},
        {"control+option+command does nothing", KM::control | KM::command | KM::option, KM::option, 0.0, 2.0, true,
         false},
        {"plain click starts a drag", 0, 0, 0.0, 2.0, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Knob k;
        k.knob->defaultValue = c.defaultValue;
        {
            ScopedModifiers held(c.currentMods);
            k.knob->mouseDown(mouseAt(*k.knob, {32, 32}, c.eventMods));
            EXPECT_EQ(k.knob->ignoreGesture, c.ignoring);
            k.knob->mouseUp(mouseAt(*k.knob, {32, 32}, c.eventMods));
        }
        // ignoreGesture is cleared by mouseUp, so it cannot leak into the next press.
        EXPECT_FALSE(k.knob->ignoreGesture) << "the release ends the ignored gesture";
        EXPECT_DOUBLE_EQ(k.knob->getValue(), c.expect);
        const auto& ev = k.recorder.events;
        const bool sawDrag = std::count(ev.begin(), ev.end(), "start") + std::count(ev.begin(), ev.end(), "end") > 0;
        EXPECT_EQ(sawDrag, c.dragNotifications);
        // A changed value means a reset: exactly one value notification, and no drag start or end
        // around it.
        if (c.expect != 2.0)
        {
            EXPECT_EQ(ev, std::vector<std::string>{"value"}) << "the reset reached the listeners synchronously";
        }
    }
}

TEST(CFader, ControlCommandDragIsSwallowedUntilRelease)
{
    Knob k;
    ScopedModifiers held(KM::control | KM::command);
    k.knob->mouseDown(mouseAt(*k.knob, {32, 32}, KM::control | KM::command));
    // A drag to the top edge would raise the value, but while the gesture is ignored it stays at
    // 2.0 and no callback reaches the listener.
    k.knob->mouseDrag(mouseAt(*k.knob, {32, 0}, KM::control | KM::command, 1, true));
    EXPECT_DOUBLE_EQ(k.knob->getValue(), 2.0);
    k.knob->mouseUp(mouseAt(*k.knob, {32, 0}, KM::control | KM::command, 1, true));
    EXPECT_TRUE(k.recorder.events.empty());
}

TEST(CFader, ArrowKeysStepAndOtherKeysPass)
{
    Knob k;
    // An unmodified arrow moves by 1.0 (2.0 to 3.0). With shift held it moves by 0.1 (3.0 to 2.9).
    EXPECT_TRUE(k.knob->keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    EXPECT_DOUBLE_EQ(k.knob->getValue(), 3.0);
    {
        ScopedModifiers shift(KM::shift, 0);
        EXPECT_TRUE(k.knob->keyPressed(juce::KeyPress(juce::KeyPress::downKey)));
    }
    EXPECT_NEAR(k.knob->getValue(), 2.9, 1e-9);
    // Any other key returns false, so it goes on to other handlers. The readout text follows the
    // stepped value.
    EXPECT_FALSE(k.knob->keyPressed(juce::KeyPress('a')));
    EXPECT_EQ(k.knob->readout->getText(), k.knob->getTextFromValue(k.knob->getValue()));
}

TEST(CFader, TypedTextGoesThroughTheSlidersRange)
{
    Knob k;
    // Typed text is clamped and snapped like any slider value: "9" becomes the maximum 6.0, and
    // "-1.04" becomes -1.0 on the 0.1 grid.
    for (const auto& [text, value] : std::vector<std::pair<const char*, double>>{{"1.5", 1.5}, {"9", 6.0}, {"-1.04", -1.0}})
    {
        k.knob->readout->setText(text, juce::sendNotificationSync);
        EXPECT_DOUBLE_EQ(k.knob->getValue(), value) << text;
        EXPECT_FALSE(k.knob->readout->isVisible());
    }
    // Another label's change is none of the knob's business.
    juce::Label other;
    other.setText("3", juce::dontSendNotification);
    // A change reported by a label other than the readout leaves the value at -1.0.
    k.knob->labelTextChanged(&other);
    EXPECT_DOUBLE_EQ(k.knob->getValue(), -1.0);
}

// The readout's number editor: a desktop window, opened without a nested
// modal loop.
class WindowedCustomLabel : public ::testing::Test
{
protected:
    void SetUp() override { QP_NEEDS_WINDOW(); }

    // The default point (32, 19) lies inside the readout's 10,10 40x18 bounds. The click count 2
    // makes it a double-click.
    void openEditor(Knob& k, juce::Point<float> at = {32, 19})
    {
        k.knob->mouseDoubleClick(mouseAt(*k.knob, at, 0, 2));
    }
    // The editor lives on the desktop, not inside the knob, so it is reached through the readout.
    static juce::TextEditor* editorOf(Knob& k) { return k.knob->readout->getDesktopEditor(); }
    // Each character goes through keyPressed, so the editor's input filter sees it as typed input.
    static void type(juce::TextEditor& ed, const juce::String& text)
    {
        for (auto c : text)
            ed.keyPressed(juce::KeyPress(0, juce::ModifierKeys(), c));
    }
};

TEST_F(WindowedCustomLabel, DoubleClickReturnsWithTheEditorOpen)
{
    Knob k;
    openEditor(k);
    auto* ed = editorOf(k);
    ASSERT_NE(ed, nullptr) << "the double-click returned and the editor is open";
    EXPECT_TRUE(ed->isOnDesktop());
    EXPECT_TRUE(ed->isCurrentlyModal(false));
    EXPECT_TRUE(ed->isAlwaysOnTop());
    EXPECT_EQ(ed->getText(), k.knob->getTextFromValue(2.0));
    // Everything is selected, so typing replaces the old value instead of adding to it.
    EXPECT_EQ(ed->getHighlightedRegion().getLength(), ed->getText().length()) << "all of it selected";
    EXPECT_EQ(ed->findColour(juce::TextEditor::backgroundColourId), juce::Colours::white);
    EXPECT_EQ(ed->findColour(juce::TextEditor::highlightColourId), juce::Colour(0xFFA5A5A5u));
    EXPECT_EQ(ed->getScreenBounds().getX(), k.knob->readout->getScreenBounds().getX());
    EXPECT_EQ(ed->getWidth(), 40);
    // The editor is the only modal component.
    EXPECT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 1);

    // A second double-click while it is open opens no second editor.
    openEditor(k);
    EXPECT_EQ(editorOf(k), ed);
}

TEST_F(WindowedCustomLabel, ReturnEscapeAndFocusLoss)
{
    struct Case
    {
        const char* what;
        const char* typed;
        int endKey; // 0: focus loss
        double expect;
    };
    const Case cases[] = {
        {"Return commits", "1.5", juce::KeyPress::returnKey, 1.5},
        {"Escape keeps the value", "1.5", juce::KeyPress::escapeKey, 2.0},
        {"focus loss commits", "-3", 0, -3.0},
        {"six characters at most, digits, point and minus only", "-1a.2#345", juce::KeyPress::returnKey, -1.2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Knob k;
        openEditor(k);
        auto* ed = editorOf(k);
        ASSERT_NE(ed, nullptr);
        // The SafePointer turns null once the editor is deleted, which is what pumpUntil waits
        // for.
        juce::Component::SafePointer<juce::TextEditor> watch(ed);
        ed->selectAll();
        type(*ed, c.typed);
        if (std::string(c.typed) == "-1a.2#345")
        {
            EXPECT_EQ(ed->getText(), "-1.234");
        }
        if (c.endKey != 0)
            ed->keyPressed(juce::KeyPress(c.endKey));
        else
            k.knob->readout->textEditorFocusLost(*ed);
        ASSERT_TRUE(pumpUntil([&] { return watch == nullptr; })) << "the modal callback deletes the editor";
        EXPECT_EQ(editorOf(k), nullptr);
        EXPECT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
        pumpFor(20); // the slider's asynchronous notification
        EXPECT_DOUBLE_EQ(k.knob->getValue(), c.expect);
        EXPECT_FALSE(k.knob->readout->isVisible()) << "a rotary knob's readout stays hidden";
    }
}

TEST_F(WindowedCustomLabel, OnlyStrictlyInsideTheReadoutAndOnlyWhenEnabled)
{
    const std::pair<juce::Point<float>, bool> clicks[] = {
        {{10, 19}, false}, {{32, 10}, false}, {{11, 11}, true}, {{50, 19}, false}, {{49, 27}, true}, {{5, 5}, false}};
    for (const auto& [at, opens] : clicks)
    {
        Knob k;
        openEditor(k, at);
        EXPECT_EQ(editorOf(k) != nullptr, opens) << at.x << "," << at.y;
    }
    Knob disabled;
    disabled.knob->setEnabled(false);
    openEditor(disabled);
    EXPECT_EQ(editorOf(disabled), nullptr);

    Knob kitControl; // a pop-up-menu click opens nothing
    // A double-click with control held opens no editor.
    kitControl.knob->mouseDoubleClick(mouseAt(*kitControl.knob, {32, 19}, KM::control, 2));
    EXPECT_EQ(editorOf(kitControl), nullptr);
}

TEST_F(WindowedCustomLabel, DeletingTheKnobWhileEditingRemovesTheEditor)
{
    // Runs once with no pending commit and once with Return's command already queued, so the knob
    // dies at both points.
    for (const bool afterReturn : {false, true})
    {
        SCOPED_TRACE(afterReturn ? "with a pending commit" : "while typing");
        auto k = std::make_unique<Knob>();
        openEditor(*k);
        juce::Component::SafePointer<juce::TextEditor> ed(editorOf(*k));
        ASSERT_NE(ed, nullptr);
        if (afterReturn)
            ed->keyPressed(juce::KeyPress(juce::KeyPress::returnKey)); // its command message is still queued
        // Deleting the knob must remove the editor at once, not on a later message.
        k->knob.reset();
        EXPECT_EQ(ed, nullptr) << "the editor went with the knob";
        pumpFor(50); // the modal manager's callback and the queued messages find nothing
        EXPECT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
        EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), 0);
    }
}

TEST_F(WindowedCustomLabel, AListenerThatDeletesTheKnobOnCommit)
{
    // The knob deleted from inside its own commit: nothing touches it afterwards.
    auto k = std::make_unique<Knob>();
    // Resets the knob's owner from inside sliderValueChanged, so the commit path runs with its
    // knob already gone.
    struct Deleter : juce::Slider::Listener
    {
        std::unique_ptr<Knob>* owner = nullptr;
        void sliderValueChanged(juce::Slider*) override { owner->reset(); }
    } deleter;
    deleter.owner = &k;
    k->knob->addListener(&deleter);
    openEditor(*k);
    juce::Component::SafePointer<juce::TextEditor> ed(editorOf(*k));
    ASSERT_NE(ed, nullptr);
    type(*ed, "4");
    ed->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    // The commit arrives asynchronously, so the knob is gone only after messages are pumped.
    ASSERT_TRUE(pumpUntil([&] { return k == nullptr; }));
    pumpFor(30);
    EXPECT_EQ(ed, nullptr);
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), 0);
}

namespace {

// A strip of `frames` frames, each w x h, frame k filled with grey level
// 16 k + 15 and frame 0 transparent in its left half.
CImageList makeStrip(int frames, int w, int h)
{
    // Frame k has grey level 16k + 15: 15, 31, 47 and 63 for four frames. The level fits a byte
    // only up to 16 frames, where frame 15 gives 255. Frame 0's transparent left half lets tests
    // tell it apart by transparency.
    CImageList list;
    list.image = juce::Image(juce::Image::ARGB, frames * w, h, true);
    for (int k = 0; k < frames; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                const auto level = static_cast<juce::uint8>(16 * k + 15);
                const bool hole = k == 0 && x < w / 2;
                list.image.setPixelAt(k * w + x, y, hole ? juce::Colour(0u) : juce::Colour(level, level, level));
            }
    list.frameSize = w;
    list.frameCount = static_cast<std::uint8_t>(frames);
    return list;
}

int frameShown(const juce::Image& image, int x, int y)
{
    const auto c = image.getPixelAt(x, y);
    // The inverse of the strip's grey levels, for example red 47 gives (47 - 15) / 16 = 2. A
    // transparent pixel gives -1.
    return c.getAlpha() == 0 ? -1 : (c.getRed() - 15) / 16;
}

} // namespace

TEST(CBitmapButton, FramesByStateTable)
{
    auto strip = makeStrip(4, 20, 10);
    struct Case
    {
        const char* what;
        int mapSize;
        bool on, enabled;
        int forced;
        int frame;
    };
    // A 4-entry map gives off, on, disabled off and disabled on frames 0 to 3. With 2 entries,
    // disabled states show frame 0. A forced state overrides the toggle state. Without a map,
    // frame 0 is shown.
    const Case cases[] = {
        {"off", 4, false, true, -1, 0},       {"on", 4, true, true, -1, 1},
        {"off disabled", 4, false, false, -1, 2}, {"on disabled", 4, true, false, -1, 3},
        {"2-entry map, disabled off", 2, false, false, -1, 0}, {"2-entry map, disabled on", 2, true, false, -1, 0},
        {"forced state 3", 4, false, true, 3, 3}, {"no map", 0, true, true, -1, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CBitmapButton b;
        b.imageList = &strip;
        for (int i = 0; i < c.mapSize; ++i)
            b.frameMap.add(static_cast<std::uint8_t>(i));
        b.setSize(20, 10);
        b.setToggleState(c.on, juce::dontSendNotification);
        b.setEnabled(c.enabled);
        b.forcedState = static_cast<std::int8_t>(c.forced);
        const auto image = render(b);
        // (15, 5) is in the right half, which is opaque in every frame, so the frame index can
        // always be read there.
        EXPECT_EQ(frameShown(image, 15, 5), c.frame);
        if (c.frame == 0)
        {
            EXPECT_FALSE(painted(image, 2, 5)) << "frame 0's transparent half";
        }
    }
    CBitmapButton none;
    none.setSize(20, 10);
    EXPECT_FALSE(painted(render(none), 15, 5)) << "no strip, nothing drawn";
}

TEST(CBitmapButton, HitTestAnswersFromFrameZeroWhateverIsShown)
{
    auto strip = makeStrip(2, 20, 10);
    CBitmapButton b;
    b.imageList = &strip;
    b.frameMap.addArray({0, 1});
    b.setSize(20, 10);
    for (bool on : {false, true})
    {
        b.setToggleState(on, juce::dontSendNotification);
        // In both toggle states, hit testing follows frame 0's transparency, not the frame on
        // show.
        EXPECT_FALSE(b.hitTest(3, 5)) << "transparent in frame 0, opaque in frame 1";
        EXPECT_TRUE(b.hitTest(15, 5));
        EXPECT_FALSE(b.hitTest(25, 5)) << "outside the frame";
    }
    CBitmapButton bare;
    // Without a strip, every point hits.
    EXPECT_TRUE(bare.hitTest(3, 5));

    // The blink timer alternates the forced state.
    b.blinkStateA = 0;
    b.blinkStateB = 1;
    b.timerCallback();
    EXPECT_EQ(b.forcedState, 0);
    b.timerCallback();
    EXPECT_EQ(b.forcedState, 1);
}

TEST(CLed, HoldThenFadeInSteps)
{
    auto strip = makeStrip(2, 10, 10);
    Kivo::Qrixo::CLed led;
    led.setSize(10, 10);
    led.brightness = 1.0f; // lit, but with no strip to draw from
    EXPECT_FALSE(painted(render(led), 5, 5)) << "lit without a strip, nothing drawn";
    led.brightness = 0.0f;
    EXPECT_FALSE(painted(render(led), 5, 5)) << "no strip, nothing drawn";
    led.imageList = &strip;

    // Clip lights the LED fully and starts a 75 ms hold.
    led.Clip();
    EXPECT_TRUE(led.isTimerRunning());
    EXPECT_EQ(led.getTimerInterval(), 75);
    EXPECT_EQ(led.brightness, 1.0f);
    led.brightness = 0.5f;
    led.Clip(); // during the hold: brightness back to 1, the hold is not restarted
    EXPECT_EQ(led.brightness, 1.0f);
    EXPECT_EQ(led.getTimerInterval(), 75);

    led.timerCallback(); // 75 ms: the hold ends, nothing changes yet
    EXPECT_EQ(led.getTimerInterval(), 50);
    EXPECT_EQ(led.brightness, 1.0f);
    std::vector<float> steps;
    // The cap of 20 ticks ends the loop even if the timer never stops.
    while (led.isTimerRunning() && steps.size() < 20)
    {
        led.timerCallback();
        steps.push_back(led.brightness);
    }
    ASSERT_GE(steps.size(), 10u);
    // After the hold, the interval is 50 ms and each tick lowers brightness by 0.1 until it
    // reaches zero or below, where the timer stops.
    EXPECT_NEAR(steps.front(), 0.9f, 1e-6f) << "first visible at 125 ms, at 0.9";
    for (std::size_t i = 1; i < steps.size(); ++i)
        EXPECT_NEAR(steps[i - 1] - steps[i], 0.1f, 1e-5f);
    EXPECT_LE(steps.back(), 0.0f);
    EXPECT_FALSE(led.isTimerRunning());

    // Off frame underneath, the on frame over it at the brightness.
    led.brightness = 0.0f;
    // At brightness 0 only the off frame shows (red 15). At 0.5 the on frame, red 31, is blended
    // over it, so the red lands strictly between the two.
    EXPECT_EQ(render(led).getPixelAt(7, 5).getRed(), 15);
    led.brightness = 0.5f;
    const int mixed = render(led).getPixelAt(7, 5).getRed();
    EXPECT_GT(mixed, 15);
    EXPECT_LT(mixed, 31);
    snapshot(render(led), "clip_led_half", 6);
}

TEST(CBitmapButton, HoverFrameAndCaption)
{
    auto strip = makeStrip(4, 40, 20);
    CBitmapButton b("Go");
    b.imageList = &strip;
    b.frameMap.addArray({0, 1, 2, 3});
    // The hover frame index used when the mouse is over an enabled button.
    b.hoverState = 3;
    b.setSize(40, 20);
    b.setButtonText({});
    const auto paintWith = [&](bool over) {
        juce::Image image(juce::Image::ARGB, 40, 20, true);
        juce::Graphics g(image);
        b.paintButton(g, over, false);
        return image;
    };
    EXPECT_EQ(frameShown(paintWith(true), 30, 10), 3) << "the hover frame over the state's";
    EXPECT_EQ(frameShown(paintWith(false), 30, 10), 0);
    b.setEnabled(false);
    // Disabled, the hover frame is skipped and the disabled-off frame, 2, is shown.
    EXPECT_EQ(frameShown(paintWith(true), 30, 10), 2) << "no hover frame when disabled";
    b.setEnabled(true);

    // The caption: shifted one pixel right and down while on.
    b.hoverState = 255;
    b.frameMap = {1, 1}; // the same opaque frame under both captions
    b.setButtonText("Go");
    b.setColour(juce::TextButton::textColourOnId, juce::Colours::red);
    b.textHeight = 14.0f;
    // Columns are the outer loop, so this returns the leftmost column holding a strongly red
    // pixel, or -1 when there is none.
    const auto firstRedColumn = [](const juce::Image& image) {
        for (int x = 0; x < image.getWidth(); ++x)
            for (int y = 0; y < image.getHeight(); ++y)
                if (const auto c = image.getPixelAt(x, y); c.getRed() > 200 && c.getGreen() < 80)
                    return x;
        return -1;
    };
    const int offX = firstRedColumn(render(b));
    b.setToggleState(true, juce::dontSendNotification);
    const auto onImage = render(b);
    ASSERT_GE(offX, 0);
    // Switching on moves the caption one pixel right.
    EXPECT_EQ(firstRedColumn(onImage), offX + 1);
    snapshot(onImage, "bitmap_button_caption_on", 6);
    b.shiftTextWhenDown = false; // the off colour instead of the shift
    // Without the shift, the on state's red is not used, so no red column is found.
    EXPECT_EQ(firstRedColumn(render(b)), -1);
}

} // namespace knob_test
