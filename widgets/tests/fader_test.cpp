// Fader scales and the level fader's gestures, with synthesized mouse events.
#include "FaderScale.h"
#include "KitModifiers.h"
#include "ScaledSlider.h"
#include "lipc/lipc_gain.h"
#include "widget_fixture.h"

#include <cmath>

// A plain scale has ten evenly spaced divider positions 0, 0.1, ..., 0.9, with no divider values,
// precision 0 and default 0.
TEST(FaderScale, NewScalesHaveTheirMarks)
{
    Kivo::FaderScale plain;
    ASSERT_EQ(plain.dividerPositions.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(plain.dividerPositions[static_cast<std::size_t>(i)], static_cast<float>(i) * 0.1f);
    EXPECT_TRUE(plain.dividerValues.empty());
    EXPECT_EQ(plain.getPrecision(), 0);
    EXPECT_EQ(plain.defaultValue, 0.0f);
    EXPECT_EQ(plain.valueToText(3.0), "3");
    // Raising precision changes rounding of the text: 0.456 at precision 2 gives "0.46".
    plain.precision = 2;
    EXPECT_EQ(plain.valueToText(0.456), "0.46");
    EXPECT_DOUBLE_EQ(plain.textToValue("3.5"), 3.5);

    Kivo::FaderScalePT pt;
    // FaderScalePT pairs eleven dB marks, from 12 down to -144, with positions on the gain law. 0
    // dB sits at 0.75, which is also the default.
    const float dB[] = {12, 6, 0, -5, -10, -15, -20, -30, -40, -60, -144};
    const float positions[] = {1.0f, 0.8739f, 0.75f, 0.6549f, 0.5601f, 0.4653f, 0.3705f, 0.2493f, 0.1290f, 0.0684f, 0.0f};
    ASSERT_EQ(pt.dividerPositions.size(), 11u);
    ASSERT_EQ(pt.dividerValues.size(), 11u);
    for (std::size_t i = 0; i < 11; ++i)
    {
        EXPECT_EQ(pt.dividerValues[i], dB[i]);
        // The gain law's inverse answers whole steps of its 1024-point table.
        EXPECT_NEAR(pt.dividerPositions[i], positions[i], 1.5f / 1023.0f) << dB[i];
    }
    EXPECT_EQ(pt.defaultValue, 0.75f);
}

TEST(FaderScale, GainLawTextsBothWays)
{
    Kivo::FaderScalePT pt;
    // "-inf", "nan" and -144 all give position 0. Values past either end clamp: 40 gives 1 and
    // -200 gives 0. Text that is no number, such as "abc", reads as 0 dB and gives 0.75.
    const std::pair<const char*, double> toValue[] = {
        {"-inf", 0.0}, {"0", 0.75}, {"12", 1.0}, {"abc", 0.75}, {"nan", 0.0}, {"40", 1.0}, {"-200", 0.0}, {"-144", 0.0},
    };
    for (const auto& [text, value] : toValue)
        EXPECT_DOUBLE_EQ(pt.textToValue(text), value) << text;
    // The reverse direction clamps too. A position below 0 or NaN prints "-144", and one above 1
    // prints "12".
    EXPECT_EQ(pt.valueToText(0.75), "0");
    EXPECT_EQ(pt.valueToText(0.0), "-144");
    EXPECT_EQ(pt.valueToText(-1.0), "-144");
    EXPECT_EQ(pt.valueToText(1.5), "12");
    EXPECT_EQ(pt.valueToText(std::nan("")), "-144");
}

namespace fader_test {

// Records what a fader tells its listeners, in order.
struct FaderRecorder : juce::Slider::Listener
{
    // Event names in arrival order, with one entry in values for each "value" event.
    std::vector<std::string> events;
    std::vector<double> values;
    void sliderValueChanged(juce::Slider* s) override
    {
        events.push_back("value");
        values.push_back(s->getValue());
    }
    void sliderDragStarted(juce::Slider*) override { events.push_back("start"); }
    void sliderDragEnded(juce::Slider*) override { events.push_back("end"); }
};

class LevelGestures : public ::testing::Test
{
protected:
    // A 48x210 vertical fader over 0..1, starting at 0.2 without notification. The listener is
    // added last, so setup records no events.
    void SetUp() override
    {
        fader.setSliderStyle(juce::Slider::LinearVertical);
        fader.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
        fader.setRange(0.0, 1.0);
        fader.setBounds(0, 0, 48, 210);
        fader.setValue(0.2, juce::dontSendNotification);
        fader.addListener(&recorder);
    }
    void TearDown() override { fader.removeListener(&recorder); }

    // Builds an event at x 24, the fader's horizontal middle, at the given y. Kit modifier bits
    // are converted to JUCE keys, the fader is both event and originator components, and `dragged`
    // marks drag events.
    juce::MouseEvent event(float y, int kitModifiers, bool dragged = false) const
    {
        const juce::Point<float> at(24.0f, y);
        const juce::Time now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at,
                                Kivo::Modifiers::toJuce(kitModifiers), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                const_cast<Kivo::LevelSlider*>(&fader), const_cast<Kivo::LevelSlider*>(&fader), now,
                                at, now, 1, dragged);
    }

    Kivo::LevelSlider fader{"level", nullptr};
    FaderRecorder recorder;
};

// On this platform Ctrl maps to command, and the raw control bit maps to control. Mouse buttons
// carry no kit bits. All 16 combinations of the four bits round-trip. An automation gesture needs
// both control and command; command with option is not one.
TEST(KitModifiers, LinuxKeysMapToTheKitBits)
{
    using namespace Kivo::Modifiers;
    EXPECT_EQ(fromJuce(juce::ModifierKeys(juce::ModifierKeys::shiftModifier)), shift);
    EXPECT_EQ(fromJuce(juce::ModifierKeys(juce::ModifierKeys::ctrlModifier)), command) << "Ctrl is command";
    EXPECT_EQ(fromJuce(juce::ModifierKeys(juce::ModifierKeys::altModifier)), option);
    EXPECT_EQ(fromJuce(juce::ModifierKeys(rawControlBit)), control);
    EXPECT_EQ(fromJuce(juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier)), 0);
    for (int flags = 0; flags < 16; ++flags)
        EXPECT_EQ(fromJuce(toJuce(flags)), flags);
    EXPECT_TRUE(isAutomationGesture(control | command));
    EXPECT_TRUE(isAutomationGesture(control | command | option));
    EXPECT_FALSE(isAutomationGesture(command | option));
}

// An option-click jumps to 0.75 wherever it lands. resetDone holds until mouseUp, so the following
// drag is ignored. Listeners get exactly one start and one end, and the last value they see is
// 0.75.
TEST_F(LevelGestures, OptionClickResetsInsideOneDragAndIgnoresTheDrag)
{
    using namespace Kivo::Modifiers;
    fader.mouseDown(event(150.0f, option));
    EXPECT_DOUBLE_EQ(fader.getValue(), fader.proportionOfLengthToValue(0.75));
    EXPECT_DOUBLE_EQ(fader.getValue(), 0.75);
    EXPECT_TRUE(fader.resetDone);
    fader.mouseDrag(event(190.0f, option, true));
    EXPECT_DOUBLE_EQ(fader.getValue(), 0.75) << "the drag after the reset changes nothing";
    fader.mouseUp(event(190.0f, option, true));
    EXPECT_FALSE(fader.resetDone);
    ASSERT_GE(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events.front(), "start");
    EXPECT_EQ(recorder.events.back(), "end");
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "start"), 1);
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "end"), 1);
    EXPECT_DOUBLE_EQ(recorder.values.back(), 0.75) << "the reset value reached the listeners synchronously";
}

TEST_F(LevelGestures, ControlCommandMovesNothingAndSwallowsTheRelease)
{
    using namespace Kivo::Modifiers;
    // Both control+command combinations raise ignoreGesture on mouse-down and clear it on
    // mouse-up. The value stays at 0.2, and listeners hear nothing, not even start or end.
    for (int mods : {control | command, control | command | option})
    {
        SCOPED_TRACE(mods);
        recorder.events.clear();
        fader.mouseDown(event(30.0f, mods));
        EXPECT_TRUE(fader.ignoreGesture);
        fader.mouseDrag(event(60.0f, mods, true));
        fader.mouseUp(event(60.0f, mods, true));
        EXPECT_FALSE(fader.ignoreGesture);
        EXPECT_FALSE(fader.resetDone);
        EXPECT_DOUBLE_EQ(fader.getValue(), 0.2);
        EXPECT_TRUE(recorder.events.empty());
    }
}

TEST_F(LevelGestures, PlainDragMovesAndDisabledOptionClickDoesNot)
{
    // y 23 of a 210-high vertical fader is near the top, where the maximum lies, so the value must
    // exceed 0.9.
    fader.mouseDown(event(23.0f, 0));
    fader.mouseDrag(event(23.0f, 0, true));
    fader.mouseUp(event(23.0f, 0, true));
    EXPECT_GT(fader.getValue(), 0.9) << "a click near the top of the travel";
    EXPECT_EQ(recorder.events.front(), "start");
    EXPECT_EQ(recorder.events.back(), "end");

    fader.setValue(0.2, juce::dontSendNotification);
    // Disabled, an option-click neither resets the value nor notifies anyone.
    fader.setEnabled(false);
    recorder.events.clear();
    fader.mouseDown(event(150.0f, Kivo::Modifiers::option));
    fader.mouseUp(event(150.0f, Kivo::Modifiers::option));
    EXPECT_DOUBLE_EQ(fader.getValue(), 0.2);
    EXPECT_FALSE(fader.resetDone);
    EXPECT_TRUE(recorder.events.empty());
}

TEST(ScaledSlider, ValueLabelFollowsAndTypedTextIsRewritten)
{
    Kivo::scaledSlider fader("level", nullptr);
    fader.setRange(0.0, 1.0);
    auto* label = new juce::Label("value", "");
    // The fader takes ownership of the raw label, and replacing it deletes the old one.
    fader.setValueLabel(label);
    fader.setValue(0.75, juce::dontSendNotification);
    // The label follows the value through the gain law: 0.75 shows "0".
    EXPECT_EQ(label->getText(), "0");
    label->setText("abc", juce::dontSendNotification);
    // Typed text is parsed and then rewritten in canonical form. "abc" becomes 0.75 and shows "0";
    // "-inf" becomes 0 and shows "-144".
    fader.labelTextChanged(label);
    EXPECT_DOUBLE_EQ(fader.getValue(), 0.75) << "text that is no number reads as 0 dB";
    EXPECT_EQ(label->getText(), "0");
    label->setText("-inf", juce::dontSendNotification);
    fader.labelTextChanged(label);
    EXPECT_DOUBLE_EQ(fader.getValue(), 0.0);
    EXPECT_EQ(label->getText(), "-144");

    // Replacing the label deletes the old one.
    juce::Component::SafePointer<juce::Label> old(label);
    fader.setValueLabel(new juce::Label());
    EXPECT_EQ(old.getComponent(), nullptr);
}

TEST(ScaledSlider, DeletingTheFaderDeletesItsScaleLabelAndImage)
{
    // Counts its own destruction through a reference, so the count survives the object.
    struct CountedScale : Kivo::FaderScale
    {
        explicit CountedScale(int& counter) : deleted(counter) {}
        ~CountedScale() override { ++deleted; }
        int& deleted;
    };
    int deleted = 0;
    juce::Component::SafePointer<juce::Label> label;
    {
        // The fader owns the scale, label and image. Leaving the block must delete the scale
        // exactly once and delete the label.
        Kivo::LevelSlider fader("strength", new CountedScale(deleted));
        label = new juce::Label();
        fader.setValueLabel(label.getComponent());
        fader.setScaleImage(new juce::Image(juce::Image::ARGB, 48, 10, true));
        // Setting the image the fader already holds must not delete it; the pointer stays
        // non-null.
        fader.setScaleImage(fader.scaleImage()); // the same image stays
        EXPECT_NE(fader.scaleImage(), nullptr);
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(label.getComponent(), nullptr);
}

} // namespace fader_test
