// Kivo::Rotary: value texts and frames, gestures with synthesized mouse
// events, typed values, listener order and bad set-ups.
#include "KitModifiers.h"
#include "Rotary.h"
#include "lipc/lct_log.h"
#include "widget_fixture.h"

#include <cmath>
#include <cstring>

namespace rotary_test {

// Baseline set-up shared by most tests: 64 frames over 0 to 10 with default 2, so one frame's
// share of the range is 10 / 64 = 0.15625. The drag, frame and text expectations below are worked
// from these numbers.
Kivo::RotarySetup setup0to10()
{
    Kivo::RotarySetup s;
    s.numFrames = 64;
    s.frameWidth = 41;
    s.frameHeight = 41;
    s.currentFrame = 17; // overwritten at once
    s.minValue = 0.0f;
    s.maxValue = 10.0f;
    s.defaultValue = 2.0f;
    s.imageKind = 1;
    return s;
}

// Same 64-frame strip over -144 to 12 with default 0, for the gain-law and typed-text tests.
Kivo::RotarySetup setupDb()
{
    Kivo::RotarySetup s = setup0to10();
    s.minValue = -144.0f;
    s.maxValue = 12.0f;
    s.defaultValue = 0.0f;
    return s;
}

// Builds a press or drag at x 20 and the given y, with the knob as both event and originating
// component and kit modifier bits converted through Kivo::Modifiers::toJuce. Only y changes
// between calls, because the drag tests measure vertical travel: a smaller y is upward and raises
// the value.
juce::MouseEvent rotaryEvent(juce::Component& c, float y, int kitModifiers, bool dragged = false)
{
    const juce::Point<float> at(20.0f, y);
    const juce::Time now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, Kivo::Modifiers::toJuce(kitModifiers),
                            0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, at, now, 1, dragged);
}

// Logs each callback's name in arrival order and the value seen at each change. onValue runs after
// the entry is recorded, so a test can act from inside a notification, for example by removing the
// listener or deleting the knob.
struct RotaryRecorder : Kivo::Rotary::Listener
{
    std::vector<std::string> events;
    std::vector<float> values;
    std::function<void(Kivo::Rotary*)> onValue;
    void rotaryValueChanged(Kivo::Rotary* r) override
    {
        events.push_back("changed");
        values.push_back(r->getValue());
        if (onValue)
            onValue(r);
    }
    void rotaryDragStarted(Kivo::Rotary*) override { events.push_back("start"); }
    void rotaryDragEnded(Kivo::Rotary*) override { events.push_back("end"); }
    void rotaryMouseUp(Kivo::Rotary*, const juce::ModifierKeys&) override { events.push_back("up"); }
};

using Events = std::vector<std::string>;

// Counts log lines that carry a Rotary warning. It is installed as the second of the three sinks
// while bad set-ups are built, and the tests read it after construction or after setValue.
std::atomic<int> gRotaryWarnings{0};
void countRotary(const char* line, std::size_t)
{
    if (std::strstr(line, "<WARN> Rotary") != nullptr)
        ++gRotaryWarnings;
}
void ignoreLine(const char*, std::size_t) {}

TEST(Rotary, TextsAndFramesFollowTheScale)
{
    Kivo::Rotary knob("knob", setup0to10(), Kivo::Rotary::eScaleTenths);
    EXPECT_EQ(knob.getSetup().currentFrame, 13) << "the default 2 at construction: floor(0.2 x 64 + 0.5)";
    EXPECT_EQ(knob.getLabel().getText(), "2.0");

    // held is the value after clamping to 0..10. frame follows floor(v / 10 x 64 + 0.5), capped at
    // 63: 5.04 gives 32.76, so 32; 9.93 gives 64.05, capped to 63; 0.05 gives 0.82, so 0. The text
    // rounds to tenths, so 0.05 shows "0.1".
    struct Case { float set; float held; const char* text; int frame; };
    const Case cases[] = {
        {5.04f, 5.04f, "5.0", 32}, {10.0f, 10.0f, "10.0", 63}, {20.0f, 10.0f, "10.0", 63},
        {-3.0f, 0.0f, "0.0", 0},   {0.05f, 0.05f, "0.1", 0},   {9.93f, 9.93f, "9.9", 63},
    };
    for (const auto& c : cases)
    {
        knob.setValue(c.set, false);
        EXPECT_EQ(knob.getValue(), c.held) << c.set;
        EXPECT_EQ(knob.getLabel().getText(), c.text) << c.set;
        EXPECT_EQ(knob.getSetup().currentFrame, c.frame) << c.set;
    }

    // With the gain law, values whose rounded magnitude reaches 10 show whole decibels: -9.96
    // rounds to -10 and shows "-10", while -9.94 keeps "-9.9". Anything at or below the -144 floor
    // shows "-inf", including -200, which getDisplayString does not clamp.
    Kivo::Rotary db("db", setupDb(), Kivo::Rotary::eScaleGainLaw);
    const std::pair<float, const char*> dbTexts[] = {
        {-3.46f, "-3.5"}, {-12.34f, "-12"}, {-9.96f, "-10"}, {-144.0f, "-inf"}, {-200.0f, "-inf"},
        {-9.94f, "-9.9"}, {0.0f, "0.0"},    {6.04f, "6.0"},
    };
    for (const auto& [v, text] : dbTexts)
        EXPECT_EQ(db.getDisplayString(v), text) << v;
    EXPECT_EQ(db.getSetup().currentFrame, 48) << "0 dB sits at 0.75 of the gain law: frame 48 of 64";
    db.setValue(-144.0f, false);
    EXPECT_EQ(db.getSetup().currentFrame, 0);
    db.setValue(12.0f, false);
    EXPECT_EQ(db.getSetup().currentFrame, 63);

    // The threshold itself still prints as a number. Only values below -60 turn into "-inf".
    Kivo::RotarySetup inf = setup0to10();
    inf.minValue = -100.0f;
    inf.minusInfThreshold = -60.0f;
    Kivo::Rotary threshold("t", inf, Kivo::Rotary::eScaleMinusInf);
    EXPECT_EQ(threshold.getDisplayString(-60.5f), "-inf");
    EXPECT_EQ(threshold.getDisplayString(-60.0f), "-60.0");
    // Whole-number display rounds halves upward, toward +inf: 2.5 becomes 3 and -2.5 becomes -2.
    Kivo::Rotary whole("w", setup0to10(), Kivo::Rotary::eScaleWhole);
    EXPECT_EQ(whole.getDisplayString(2.5f), "3");
    EXPECT_EQ(whole.getDisplayString(-2.5f), "-2");
    Kivo::Rotary hundredths("h", setup0to10(), Kivo::Rotary::eScaleHundredths);
    EXPECT_EQ(hundredths.getDisplayString(1.234f), "1.23");
}

// The label text is overwritten by hand so the test can see whether setValue rewrites it. An
// unchanged value with force false leaves "typed" in place, and force true redraws "2.0".
TEST(Rotary, SettingTheSameValueDoesNothingUnlessForced)
{
    Kivo::Rotary knob("knob", setup0to10(), Kivo::Rotary::eScaleTenths);
    RotaryRecorder rec;
    knob.addListener(&rec);
    knob.getLabel().setText("typed", juce::dontSendNotification);
    knob.setValue(2.0f, false);
    EXPECT_EQ(knob.getLabel().getText(), "typed");
    knob.setValue(2.0f, true);
    EXPECT_EQ(knob.getLabel().getText(), "2.0");
    knob.setValue(7.0f, false);
    EXPECT_TRUE(rec.events.empty()) << "setValue never notifies";
    knob.removeListener(&rec);
}

// The label keeps (5, 14, 30, 12) whatever the knob's bounds are. That box is centred in a 41 x 41
// frame: (41 - 30) / 2 rounds down to 5, and (41 - 12) / 2 rounds down to 14. Clicks do not open
// its editor at first.
TEST(Rotary, LabelSitsInTheKnobInAmber)
{
    Kivo::Rotary knob("knob", setup0to10(), Kivo::Rotary::eScaleTenths);
    knob.setBounds(0, 0, 41, 41);
    EXPECT_EQ(knob.getLabel().getBounds(), juce::Rectangle<int>(5, 14, 30, 12));
    knob.setBounds(0, 0, 200, 10);
    EXPECT_EQ(knob.getLabel().getBounds(), juce::Rectangle<int>(5, 14, 30, 12));
    EXPECT_EQ(knob.getLabel().findColour(juce::Label::textColourId).getARGB(), 0xFFFFC000u);
    EXPECT_EQ(knob.getLabel().findColour(juce::TextEditor::highlightColourId).getARGB(), 0xFFA5A5A5u);
    EXPECT_FALSE(knob.getLabel().isEditableOnSingleClick());
    EXPECT_FALSE(knob.getLabel().isEditableOnDoubleClick());
}

TEST(Rotary, DragStepsAFramesShareOfTheRange)
{
    using namespace Kivo::Modifiers;
    // Moving 10 pixels up adds 10 x 0.15625 = 1.5625 with no modifier. With command it adds
    // 0.28125, which is 0.18 of that.
    for (const auto& [mods, step] : {std::pair{0, 1.5625f}, std::pair{command, 0.28125f}})
    {
        Kivo::Rotary knob("knob", setup0to10(), Kivo::Rotary::eScaleTenths);
        knob.setBounds(0, 0, 41, 41);
        RotaryRecorder rec;
        knob.addListener(&rec);
        knob.mouseDown(rotaryEvent(knob, 30.0f, mods));
        knob.mouseDrag(rotaryEvent(knob, 20.0f, mods, true));
        EXPECT_NEAR(knob.getValue(), 2.0f + step, 1e-5f) << mods;
        // The value follows the distance from the press point. At y 25 the pointer is 5 pixels
        // above the press, which gives half the step.
        knob.mouseDrag(rotaryEvent(knob, 25.0f, mods, true)); // back down half of it
        EXPECT_NEAR(knob.getValue(), 2.0f + step / 2.0f, 1e-5f) << mods;
        knob.mouseUp(rotaryEvent(knob, 25.0f, mods, true));
        // Every drag move reports a change. The drag ends before the mouse-up callback runs.
        EXPECT_EQ(rec.events, (Events{"start", "changed", "changed", "end", "up"})) << mods;
        knob.removeListener(&rec);
    }

    // At the limit the drag still tells the listeners.
    Kivo::Rotary top("top", setup0to10(), Kivo::Rotary::eScaleTenths);
    top.setValue(10.0f, false);
    RotaryRecorder rec;
    top.addListener(&rec);
    top.mouseDown(rotaryEvent(top, 30.0f, 0));
    top.mouseDrag(rotaryEvent(top, 0.0f, 0, true));
    EXPECT_EQ(top.getValue(), 10.0f);
    EXPECT_EQ(rec.events, (Events{"start", "changed"}));
    top.mouseUp(rotaryEvent(top, 0.0f, 0, true));
    top.removeListener(&rec);

    // The gain-law knob steps on the fader position.
    Kivo::Rotary db("db", setupDb(), Kivo::Rotary::eScaleGainLaw);
    db.mouseDown(rotaryEvent(db, 30.0f, 0));
    db.mouseDrag(rotaryEvent(db, 14.0f, 0, true)); // 16 frames of 64: a quarter of the travel
    // 0 dB sits at position 0.75, so a quarter more reaches the end of the law at 12 dB. The
    // tolerance allows for the law's float arithmetic.
    EXPECT_NEAR(db.getValue(), 12.0f, 0.05f);
    db.mouseUp(rotaryEvent(db, 14.0f, 0, true));
}

TEST(Rotary, OptionClickIsOneGestureAndTheRestIsSilent)
{
    using namespace Kivo::Modifiers;
    Kivo::Rotary knob("knob", setup0to10(), Kivo::Rotary::eScaleTenths);
    // The value starts away from the default so the reset on press can be seen.
    knob.setValue(8.0f, false);
    RotaryRecorder rec;
    knob.addListener(&rec);
    knob.mouseDown(rotaryEvent(knob, 30.0f, option));
    EXPECT_EQ(knob.getValue(), 2.0f);
    knob.mouseDrag(rotaryEvent(knob, 0.0f, option, true));
    knob.mouseUp(rotaryEvent(knob, 0.0f, option, true));
    EXPECT_EQ(knob.getValue(), 2.0f);
    // The reset on press counts as a whole gesture. The later drag and release add nothing, not
    // even "up".
    EXPECT_EQ(rec.events, (Events{"start", "changed", "end"}));

    // With noOptionReset the same click starts an ordinary drag.
    auto s = setup0to10();
    // initialise applies a new set-up to the existing knob. Option then neither resets nor scales
    // the step like command does: 8 + 1.5625 = 9.5625.
    s.noOptionReset = true;
    knob.initialise(s);
    knob.setValue(8.0f, false);
    rec.events.clear();
    knob.mouseDown(rotaryEvent(knob, 30.0f, option));
    knob.mouseDrag(rotaryEvent(knob, 20.0f, option, true));
    knob.mouseUp(rotaryEvent(knob, 20.0f, option, true));
    EXPECT_NEAR(knob.getValue(), 9.5625f, 1e-5f);
    EXPECT_EQ(rec.events, (Events{"start", "changed", "end", "up"}));

    // Control+command belongs to the DAW: nothing reaches the listeners.
    rec.events.clear();
    // With control and command held together, press, drag and double-click all leave the value,
    // the listeners and the editor untouched.
    knob.mouseDown(rotaryEvent(knob, 30.0f, control | command));
    knob.mouseDrag(rotaryEvent(knob, 0.0f, control | command, true));
    knob.mouseDoubleClick(rotaryEvent(knob, 0.0f, control | command));
    knob.mouseUp(rotaryEvent(knob, 0.0f, control | command, true));
    EXPECT_TRUE(rec.events.empty());
    EXPECT_NEAR(knob.getValue(), 9.5625f, 1e-5f);
    EXPECT_EQ(knob.getLabel().getCurrentTextEditor(), nullptr);
    knob.removeListener(&rec);
}

// A disabled knob ignores the press, so its release has no drag to end.
TEST(Rotary, DisabledKnobSendsNothingForAPressItIgnored)
{
    Kivo::Rotary knob("knob", setup0to10(), Kivo::Rotary::eScaleTenths);
    RotaryRecorder rec;
    knob.addListener(&rec);
    knob.setEnabled(false);
    knob.mouseDown(rotaryEvent(knob, 30.0f, 0));
    knob.mouseDrag(rotaryEvent(knob, 0.0f, 0, true));
    knob.mouseUp(rotaryEvent(knob, 0.0f, 0, true));
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(knob.getValue(), 2.0f);

    // Disabled in the middle of its own drag: the drag still ends.
    knob.setEnabled(true);
    knob.mouseDown(rotaryEvent(knob, 30.0f, 0));
    knob.setEnabled(false);
    knob.mouseDrag(rotaryEvent(knob, 0.0f, 0, true));
    knob.mouseUp(rotaryEvent(knob, 0.0f, 0, true));
    EXPECT_EQ(rec.events, (Events{"start", "end", "up"}));
    knob.removeListener(&rec);
}

TEST(Rotary, TypedTexts)
{
    Kivo::Rotary knob("knob", setupDb(), Kivo::Rotary::eScaleGainLaw);
    RotaryRecorder rec;
    knob.addListener(&rec);
    struct Case { const char* typed; float value; };
    // Accepted forms: a comma as the decimal point, a dB suffix in any case, leading spaces, and
    // max, min, +inf and -inf as the range ends. Out-of-range numbers such as 40 clamp to 12,
    // empty text gives 0, and "1-2" keeps only the leading 1.
    const Case cases[] = {
        {"-6,5dB", -6.5f}, {"max", 12.0f}, {"-inf", -144.0f}, {"+inf", 12.0f}, {" -3.25 DB", -3.25f},
        {"", 0.0f},        {"40", 12.0f},  {"min", -144.0f},  {"1-2", 1.0f},
    };
    for (const auto& c : cases)
    {
        rec.events.clear();
        knob.textWasEntered(c.typed);
        EXPECT_EQ(knob.getValue(), c.value) << c.typed;
        // Each accepted text is one whole gesture, even when the value does not change, as with
        // "min" after "-inf".
        EXPECT_EQ(rec.events, (Events{"start", "changed", "end"})) << c.typed;
    }
    knob.setValue(-6.5f, false);
    // A refused text leaves the value alone, sends nothing, and puts the label back to the current
    // value's text.
    for (const char* refused : {"abc", "-6.5 dBFS", "1e3", "nan"})
    {
        rec.events.clear();
        knob.getLabel().setText(refused, juce::dontSendNotification);
        knob.textWasEntered(refused);
        EXPECT_EQ(knob.getValue(), -6.5f) << refused;
        EXPECT_EQ(knob.getLabel().getText(), "-6.5") << refused;
        EXPECT_TRUE(rec.events.empty()) << refused;
    }

    // Through the label's own editor, opened by a double-click on the knob.
    knob.setBounds(0, 0, 41, 41);
    // A double-click on the knob opens the label's editor. After that the label is also editable
    // on a single click.
    knob.mouseDoubleClick(rotaryEvent(knob, 20.0f, 0));
    auto* editor = knob.getLabel().getCurrentTextEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(knob.getLabel().isEditableOnSingleClick());
    editor->setText("-12,3db");
    rec.events.clear();
    // Closing the editor enters its text. -12.3 is kept in full, while the label shows "-12"
    // because the magnitude is at least 10.
    knob.getLabel().hideEditor(false);
    EXPECT_FLOAT_EQ(knob.getValue(), -12.3f);
    EXPECT_EQ(knob.getLabel().getText(), "-12");
    EXPECT_EQ(rec.events, (Events{"start", "changed", "end"}));

    // isNumeric accepts only spaces, signs, dots and digits, so empty text passes and a comma or
    // letter fails.
    EXPECT_TRUE(Kivo::isNumeric(""));
    EXPECT_TRUE(Kivo::isNumeric(" +-.0123456789"));
    EXPECT_FALSE(Kivo::isNumeric("1,5"));
    EXPECT_FALSE(Kivo::isNumeric("e"));
    knob.removeListener(&rec);
}

TEST(Rotary, ListenersRunLastFirstAndMayRemoveThemselves)
{
    Kivo::Rotary knob("knob", setup0to10(), Kivo::Rotary::eScaleTenths);
    std::vector<std::string> order;
    RotaryRecorder a, b, c;
    a.onValue = [&](Kivo::Rotary*) { order.push_back("a"); };
    b.onValue = [&](Kivo::Rotary* r) {
        order.push_back("b");
        r->removeListener(&b);
    };
    c.onValue = [&](Kivo::Rotary*) { order.push_back("c"); };
    knob.addListener(&a);
    knob.addListener(&b);
    knob.addListener(&b); // once only
    knob.addListener(nullptr);
    knob.addListener(&c);
    knob.sendValueChanged();
    knob.sendValueChanged();
    // Listeners run from the last added to the first. The second add of b and the null add are
    // ignored. b removes itself during the first pass, and a is still called after it; the second
    // pass reaches only c and a.
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "c", "a"}));

    // A listener that deletes the knob ends the loop.
    auto owned = std::make_unique<Kivo::Rotary>("gone", setup0to10(), Kivo::Rotary::eScaleTenths);
    RotaryRecorder first, deleter;
    deleter.onValue = [&](Kivo::Rotary*) { owned.reset(); };
    owned->addListener(&first);
    owned->addListener(&deleter);
    owned->sendValueChanged();
    EXPECT_EQ(owned, nullptr);
    EXPECT_TRUE(first.events.empty());
    knob.removeListener(&a);
    knob.removeListener(&c);
}

TEST(Rotary, BadSetupsAreLoggedAndLimited)
{
    // The warning counter is swapped in here and the previous sinks are restored at the end of the
    // test.
    Lct::LogSinks sinks{&ignoreLine, &countRotary, &widgettest::ignoreSyslog};
    const Lct::LogSinks* previous = Lct::setLogSinks(&sinks);
    struct Case { int frames; float min, max, def; };
    // The cases cover zero and negative frame counts, an empty range, a reversed range, a NaN
    // maximum and a NaN default.
    const Case cases[] = {
        {0, 0.0f, 10.0f, 2.0f}, {-5, 0.0f, 10.0f, 2.0f}, {64, 5.0f, 5.0f, 5.0f},
        {64, 10.0f, 0.0f, 2.0f}, {64, 0.0f, NAN, 2.0f},   {64, 0.0f, 10.0f, NAN},
    };
    for (const auto& c : cases)
    {
        gRotaryWarnings = 0;
        auto s = setup0to10();
        s.numFrames = c.frames;
        s.minValue = c.min;
        s.maxValue = c.max;
        s.defaultValue = c.def;
        Kivo::Rotary knob("bad", s, Kivo::Rotary::eScaleTenths);
        EXPECT_GE(gRotaryWarnings.load(), 1) << c.frames << " " << c.min << " " << c.max;
        for (float v : {-1.0f, 3.0f, 50.0f})
        {
            knob.setValue(v, true);
            EXPECT_TRUE(std::isfinite(knob.getValue()));
            EXPECT_GE(knob.getSetup().currentFrame, 0);
            // With no usable frame count, frame 0 is the only one allowed.
            EXPECT_LT(knob.getSetup().currentFrame, std::max(1, c.frames));
        }
        knob.mouseDown(rotaryEvent(knob, 30.0f, 0));
        knob.mouseDrag(rotaryEvent(knob, 0.0f, 0, true));
        knob.mouseUp(rotaryEvent(knob, 0.0f, 0, true));
        EXPECT_TRUE(std::isfinite(knob.getValue()));
    }

    gRotaryWarnings = 0;
    Kivo::Rotary knob("nan", setup0to10(), Kivo::Rotary::eScaleTenths);
    knob.setValue(4.0f, false);
    // A NaN value is refused with exactly one warning, even when forced. The value stays 4, and
    // the frame stays at floor(0.4 x 64 + 0.5) = floor(26.1) = 26.
    knob.setValue(NAN, true);
    EXPECT_EQ(knob.getValue(), 4.0f);
    EXPECT_EQ(knob.getSetup().currentFrame, 26);
    EXPECT_EQ(gRotaryWarnings.load(), 1);
    Lct::setLogSinks(previous);
}

TEST(Rotary, SnapshotsOfTheStrips)
{
    // Kind 1 uses 41-pixel frames and kinds 2 and 3 use 39. Values 0, 2.5, 5, 7.5 and 10 are each
    // rendered by a fresh knob, checked for paint at the top centre, and laid side by side into
    // one strip for the stored snapshot.
    for (int kind : {1, 2, 3})
    {
        auto s = setup0to10();
        s.imageKind = kind;
        s.frameWidth = s.frameHeight = kind == 1 ? 41 : 39;
        juce::Image row(juce::Image::ARGB, 5 * s.frameWidth, s.frameHeight, true);
        juce::Graphics g(row);
        for (int i = 0; i < 5; ++i)
        {
            Kivo::Rotary knob("knob", s, Kivo::Rotary::eScaleTenths);
            knob.setBounds(0, 0, s.frameWidth, s.frameHeight);
            knob.setValue(2.5f * static_cast<float>(i), false);
            const juce::Image one = widgettest::render(knob);
            EXPECT_TRUE(widgettest::painted(one, s.frameWidth / 2, 2)) << kind << " " << i;
            g.drawImageAt(one, i * s.frameWidth, 0);
        }
        widgettest::snapshot(row, "rotary_kind" + std::to_string(kind), 4);
    }
    // Image kind 0 with the label hidden must leave the knob's centre unpainted.
    auto none = setup0to10();
    none.imageKind = 0;
    Kivo::Rotary knob("none", none, Kivo::Rotary::eScaleTenths);
    knob.setBounds(0, 0, 41, 41);
    knob.getLabel().setVisible(false);
    const juce::Image blank = widgettest::render(knob);
    EXPECT_FALSE(widgettest::painted(blank, 20, 20));
}

// Presses on the label turn the knob; its double-click opens its editor.
TEST(Rotary, TheLabelHandsPressesToTheKnob)
{
    using namespace Kivo::Modifiers;
    Kivo::Rotary knob("knob", setup0to10(), Kivo::Rotary::eScaleTenths);
    knob.setBounds(0, 0, 41, 41);
    RotaryRecorder rec;
    knob.addListener(&rec);
    auto& label = knob.getLabel();
    // A 10-pixel drag on the label moves the knob just as one on the knob does: 2 + 1.5625 =
    // 3.5625.
    label.mouseDown(rotaryEvent(label, 10.0f, 0));
    label.mouseDrag(rotaryEvent(label, 0.0f, 0, true));
    label.mouseUp(rotaryEvent(label, 0.0f, 0, true));
    EXPECT_NEAR(knob.getValue(), 3.5625f, 1e-5f);
    EXPECT_EQ(rec.events, (Events{"start", "changed", "end", "up"}));

    // A double-click on the label opens its editor only when it is enabled and control with
    // command is not held.
    label.mouseDoubleClick(rotaryEvent(label, 5.0f, control | command));
    EXPECT_EQ(label.getCurrentTextEditor(), nullptr);
    label.setEnabled(false);
    label.mouseDoubleClick(rotaryEvent(label, 5.0f, 0));
    EXPECT_EQ(label.getCurrentTextEditor(), nullptr);
    label.setEnabled(true);
    label.mouseDoubleClick(rotaryEvent(label, 5.0f, 0));
    EXPECT_NE(label.getCurrentTextEditor(), nullptr);
    // Closing with true throws away the editor text instead of entering it.
    label.hideEditor(true);
    knob.removeListener(&rec);
}

} // namespace rotary_test
