// The 650 x 445 editor window without a display, on the processor as a user
// gets it (control model, default state, prepared at 48 kHz): where every
// control answers, the warning overlay at unsupported rates, the tab strip,
// the page index and knob mode it opens with, the HDX switch, and PNG
// snapshots of what it draws.
#include "ControlPanelLayout.h"
#include "HostIdentity.h"
#include "MuteSolo.h"
#include "PluginEditor.h"
#include "UserSettings.h"
#include "short_rooms_fixture.h"

#include <cstdlib>

using namespace proctest;

namespace editor_window_test {

// Pixels of `area` that differ between two renders.
int differingPixels(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    // Counts by comparing each pixel's full colour, alpha included, in row and column order. The
    // snapshots compared here are renders of the same editor, so both images have the same size.
    // An empty rectangle gives 0.
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += a.getPixelAt(x, y) != b.getPixelAt(x, y) ? 1 : 0;
    return n;
}

// Mean of one colour component over an area.
double meanOf(const juce::Image& image, juce::Rectangle<int> area, juce::uint8 (juce::Colour::*component)() const)
{
    // Takes the component as a pointer to a Colour member function, for example
    // &juce::Colour::getRed, and calls it on every pixel. The std::max keeps an empty area from
    // dividing by zero; such an area yields 0. Example: a 2 x 2 area with red values 0, 0, 100 and
    // 100 gives 200 / 4 = 50.
    double sum = 0.0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            sum += (image.getPixelAt(x, y).*component)();
    return sum / std::max(1, area.getWidth() * area.getHeight());
}

// The fixture's helpers build the processor, open and close the editor in the wrappers' order,
// force the rate check, render offscreen, deliver synthetic presses and write PNG snapshots. Every
// test builds its own processor and closes each editor it opens.
class EditorWindow : public ShortRoomsProcessorTest
{
protected:
    // The processor as a DAW hands it to its user: with its control model,
    // the default state, prepared at 48 kHz and its first room loaded.
    static std::unique_ptr<CQPProcessor> makeProcessor()
    {
        // The rate details are set before prepareToPlay so the rate the processor reports and the
        // rate it was prepared with are both 48 kHz. If WaitForPresetThread returns false, the
        // test is marked failed, but the processor is still returned.
        auto p = makeControlledProcessor();
        p->setRateAndBufferSizeDetails(48000.0, 512);
        p->prepareToPlay(48000.0, 512);
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        return p;
    }
    // As the wrappers do it; shown, as a window shows it (hit tests need that).
    static CQPEditor* open(CQPProcessor& p)
    {
        // A JUCE component that is not visible reports no child under a point, so without
        // setVisible the answersAt and click helpers would find nothing.
        auto* editor = dynamic_cast<CQPEditor*>(p.createEditorIfNeeded());
        editor->setVisible(true);
        return editor;
    }
    static void close(CQPProcessor& p, CQPEditor* editor)
    {
        // The processor is told first, so it drops its pointer to the editor before the object is
        // destroyed. The first test file checks this: afterwards getCurrentEditor returns nullptr.
        p.editorBeingDeleted(editor);
        delete editor;
    }
    static void atRate(CQPProcessor& p, CQPEditor& editor, double rate)
    {
        // Only the reported rate changes, with a 256-sample buffer, and prepareToPlay is not
        // called. timedUpdate then runs the editor's periodic check at once, so the overlay's
        // state is settled before the caller looks, without waiting for the editor's timer.
        p.setRateAndBufferSizeDetails(rate, 256);
        editor.timedUpdate();
    }
    static juce::Image render(juce::Component& c)
    {
        // The image is cleared to transparent. Any pixel the editor leaves unpainted keeps alpha
        // 0, and the full-alpha checks in the snapshot test rely on this.
        juce::Image image(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
        juce::Graphics g(image);
        c.paintEntireComponent(g, false);
        return image;
    }
    static juce::MouseEvent pressAt(juce::Component& target, juce::Component& window, juce::Point<int> at)
    {
        // Converts a point in window coordinates into the target's own coordinates. It builds a
        // left-button press whose position and mouse-down position are that point and whose event
        // and press times are now. The click count is 1, and pressure, orientation, rotation and
        // tilt are 0.
        const auto local = target.getLocalPoint(&window, at).toFloat();
        const juce::Time now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), local,
                                juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 0.0f, 0.0f, 0.0f, 0.0f,
                                0.0f, &target, &target, now, local, now, 1, false);
    }
    // A press where the window would deliver it: to the component under the point.
    static juce::Component* click(CQPEditor& editor, juce::Point<int> at)
    {
        // The point goes to the topmost visible component under it. If the point hits nothing, or
        // only the editor's own background, no event is sent. The target is returned so tests can
        // check which component took the press.
        juce::Component* target = editor.getComponentAt(at);
        if (target != nullptr && target != &editor)
            target->mouseDown(pressAt(*target, editor, at));
        return target;
    }
    static bool answersAt(juce::Component& window, juce::Component& c, juce::Point<int> at)
    {
        // A hit on any descendant also counts, so a control made of inner parts still answers at
        // its centre. A null hit gives false.
        juce::Component* hit = window.getComponentAt(at);
        return hit == &c || c.isParentOf(hit);
    }
    static juce::File snapshotFile(const char* name)
    {
        // The directory comes from QP_BINARY_DIR, or from the current directory when that variable
        // is unset. The result of createDirectory is not checked; if the directory cannot be made,
        // the stream fails to open and the assertion in save reports the path.
        const char* bin = std::getenv("QP_BINARY_DIR");
        const juce::File dir(juce::String(bin != nullptr ? bin : ".") + "/editor/snapshots");
        dir.createDirectory();
        return dir.getChildFile(name);
    }
    static void save(const juce::Image& image, const char* name)
    {
        // The old file is deleted first because JUCE's FileOutputStream writes at the end of an
        // existing file. Without the delete, each run would add a second PNG after the first.
        // ASSERT_TRUE in this void helper returns only from save, not from the calling test.
        const juce::File file = snapshotFile(name);
        file.deleteFile();
        juce::FileOutputStream out(file);
        juce::PNGImageFormat png;
        ASSERT_TRUE(out.openedOk() && png.writeImageToStream(image, out)) << file.getFullPathName();
    }
};

TEST_F(EditorWindow, EveryControlAnswersWhereTheLayoutPutsIt)
{
    auto p = makeProcessor();
    CQPEditor* editor = open(*p);
    // Running the check at a supported rate first makes sure no warning is up before the overlay
    // is checked.
    atRate(*p, *editor, 48000.0);
    EXPECT_EQ(editor->getWidth(), 650);
    EXPECT_EQ(editor->getHeight(), 445);
    CControlPanel& page = *editor->getControlPanel();
    EXPECT_EQ(page.getBounds(), juce::Rectangle<int>(0, 0, 650, 445));
    EXPECT_TRUE(page.isVisible());
    EXPECT_FALSE(editor->getSettingsPanel()->isVisible());
    EXPECT_FALSE(editor->getOverlay().isVisible());

    // Every control in the layout table must exist, sit at exactly its table bounds, and take a
    // hit at its centre. For example, an entry at x 10 with width 40 is probed at x 30. Only
    // sliders whose entry has a positive step get their range, interval and parameter binding
    // checked.
    for (const auto& c : ControlLayout::controls)
    {
        SCOPED_TRACE(c.id);
        juce::Component* comp = page.control(c.id);
        ASSERT_NE(comp, nullptr);
        EXPECT_EQ(comp->getBounds(), juce::Rectangle<int>(c.x, c.y, c.w, c.h));
        EXPECT_TRUE(answersAt(*editor, *comp, {c.x + c.w / 2, c.y + c.h / 2}));
        if (auto* s = dynamic_cast<juce::Slider*>(comp); s != nullptr && c.step > 0.0)
        {
            EXPECT_EQ(s->getMinimum(), c.minimum);
            EXPECT_EQ(s->getMaximum(), c.maximum);
            EXPECT_DOUBLE_EQ(s->getInterval(), c.step);
            EXPECT_EQ(page.sliderForParameter(c.parameter), s);
        }
    }
    // Captions are compared by index, so the page must create its labels in the table's order.
    ASSERT_EQ(page.getCaptions().size(), ControlLayout::captions.size());
    for (std::size_t i = 0; i < ControlLayout::captions.size(); ++i)
    {
        const auto& c = ControlLayout::captions[i];
        const juce::Label& label = *page.getCaptions()[i];
        EXPECT_EQ(label.getText(), c.text);
        EXPECT_EQ(label.getBounds(), juce::Rectangle<int>(c.x, c.y, c.w, c.h)) << c.text;
        EXPECT_FLOAT_EQ(label.getFont().getHeight(), c.fontHeight) << c.text;
        EXPECT_EQ(label.getJustificationType() == juce::Justification::centred, c.centred) << c.text;
    }

    // The status row lies in front of the pages.
    EXPECT_TRUE(answersAt(*editor, editor->getFaderLinkLed(), {553, 435}));
    EXPECT_TRUE(answersAt(*editor, editor->getHighLatencyLed(), {473, 435}));
    EXPECT_EQ(editor->getFaderLinkLabel().getBounds(), juce::Rectangle<int>(492, 424, 55, 23));
    EXPECT_EQ(editor->getHighLatencyLabel().getBounds(), juce::Rectangle<int>(372, 424, 95, 23));
    ASSERT_NE(editor->getConnectionDisplay(), nullptr);
    EXPECT_EQ(editor->getConnectionDisplay()->getBounds(), juce::Rectangle<int>(575, 424, 69, 23));
    // The overlay runs from y 55 to the bottom edge, since 55 + 390 = 445. This leaves the top 55
    // rows, which hold the tab strip, uncovered.
    EXPECT_EQ(editor->getOverlay().getBounds(), juce::Rectangle<int>(0, 55, 650, 390));

    // The strength scale: thirteen marks, labelled every 2 dB from -6 to 6.
    auto* strength = dynamic_cast<Kivo::scaledSlider*>(page.control(ControlLayout::strengthFader));
    ASSERT_NE(strength, nullptr);
    const auto& scale = strength->getScale();
    ASSERT_EQ(scale.dividerPositions.size(), 13u);
    ASSERT_EQ(scale.dividerValues.size(), 13u);
    // Positions are evenly spaced, i / 12 from 0 to 1. Marks with an even index carry the value i
    // - 6, so index 0 is -6, index 6 is 0 and index 12 is 6. Odd marks carry noLabelValue.
    for (std::size_t i = 0; i <= 12; ++i)
    {
        EXPECT_FLOAT_EQ(scale.dividerPositions[i], static_cast<float>(i) / 12.0f);
        EXPECT_EQ(scale.dividerValues[i], i % 2 == 0 ? static_cast<float>(i) - 6.0f : Kivo::noLabelValue);
    }
    EXPECT_FLOAT_EQ(scale.defaultValue, p->getParameterDefaultValue(kParamStrength));

        // Not AAX: no HDX switch.
    EXPECT_EQ(editor->getHdxAuxButton(), nullptr);
    close(*p, editor);
}

TEST_F(EditorWindow, OnlyRatesFrom44100To48000PassWithoutTheOverlay)
{
    struct Case
    {
        double rate;
        bool warned;
    };
    // Both bounds are inclusive: 44100 and 48000 pass, while 44099.9 and 48000.5, just outside,
    // warn, and so does 0. The last case returns to 44100 after a warning, which checks that the
    // overlay hides again.
    const Case cases[] = {{0.0, true},      {32000.0, true}, {44099.9, true}, {44100.0, false},
                          {48000.0, false}, {48000.5, true}, {96000.0, true}, {44100.0, false}};
    auto p = makeProcessor();
    CQPEditor* editor = open(*p);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rate);
        atRate(*p, *editor, c.rate);
        EXPECT_EQ(editor->getOverlay().isVisible(), c.warned);
        // When no warning is set, the current warning text is empty. A rate warning is exactly
        // this line, with its trailing newline.
        EXPECT_EQ(editor->getCurrentWarningText(), c.warned ? "Current sample rate not supported!\n" : "");
        if (c.warned)
        {
            EXPECT_EQ(editor->getOverlay().getText(), "Current sample rate not supported!\n");
        }
    }

    // Both warnings: joined in bit order; clearing the last hides the
    // overlay and leaves its text.
    atRate(*p, *editor, 96000.0);
    // The fader-link warning's text comes after the rate warning's, joined by its newline. Its own
    // text spans two lines.
    editor->setOverlayWarning(Kivo::PluginEditor::faderLinkOff, true);
    EXPECT_EQ(editor->getOverlay().getText(),
              "Current sample rate not supported!\nFader Link is switched off\nKivo-Aux Engine will be bypassed");
    // Going back to a supported rate removes only the rate line; the other warning stays up.
    atRate(*p, *editor, 48000.0);
    EXPECT_EQ(editor->getOverlay().getText(), "Fader Link is switched off\nKivo-Aux Engine will be bypassed");
    editor->setOverlayWarning(Kivo::PluginEditor::faderLinkOff, false);
    EXPECT_FALSE(editor->getOverlay().isVisible());
    EXPECT_EQ(editor->getCurrentWarnings(), 0);
    EXPECT_EQ(editor->getOverlay().getText(), "Fader Link is switched off\nKivo-Aux Engine will be bypassed");

    // The timer does the check by itself; a busy machine may hold its ticks
    // back, so the bound is generous.
    p->setRateAndBufferSizeDetails(0.0, 256);
    // The deadline is 10 s on the millisecond counter. The loop runs the message loop in slices of
    // one timer period, so the editor's own timer has to notice rate 0 and show the overlay.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (!editor->getOverlay().isVisible() && juce::Time::getMillisecondCounter() < deadline)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(CQPEditor::timerPeriodMs);
    }
    EXPECT_TRUE(editor->getOverlay().isVisible());
    close(*p, editor);
}

TEST_F(EditorWindow, TheOverlayDarkensAndTakesTheClicksBelowTheTabStripOnly)
{
    auto p = makeProcessor();
    CQPEditor* editor = open(*p);
    atRate(*p, *editor, 48000.0);
    const juce::Image clear = render(*editor);
    atRate(*p, *editor, 0.0);
    ASSERT_TRUE(editor->getOverlay().isVisible());
    const juce::Image warned = render(*editor);
    // Dark grey at 0.7 over the page: the page shows through at 0.3.
    const juce::Colour under = clear.getPixelAt(5, 60);
    const juce::Colour over = warned.getPixelAt(5, 60);
    const juce::Colour grey = juce::Colours::darkgrey;
    EXPECT_NE(over, under);
    EXPECT_NEAR(over.getRed(), 0.3 * under.getRed() + 0.7 * grey.getRed(), 2.0);
    EXPECT_NEAR(over.getGreen(), 0.3 * under.getGreen() + 0.7 * grey.getGreen(), 2.0);
    EXPECT_NEAR(over.getBlue(), 0.3 * under.getBlue() + 0.7 * grey.getBlue(), 2.0);
    EXPECT_EQ(warned.getPixelAt(5, 50), clear.getPixelAt(5, 50));

    const Kivo::Overlay& overlay = editor->getOverlay();
    EXPECT_TRUE(overlay.isAlwaysOnTop());
    EXPECT_FLOAT_EQ(overlay.getFont().getHeight(), 25.0f);
    EXPECT_EQ(overlay.findColour(juce::Label::textColourId), juce::Colours::white);
    EXPECT_EQ(overlay.findColour(juce::Label::backgroundColourId), juce::Colours::darkgrey.withAlpha(0.7f));
    EXPECT_FLOAT_EQ(overlay.getMinimumHorizontalScale(), 1.0f);
    EXPECT_FALSE(overlay.isEditable());

    CControlPanel& page = *editor->getControlPanel();
    // With the overlay up, every control's centre now hits the overlay itself, not the control
    // beneath it.
    for (const auto& c : ControlLayout::controls)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(editor->getComponentAt(c.x + c.w / 2, c.y + c.h / 2), &editor->getOverlay());
    }
    // A press on the EQ button's place reaches the overlay, which does nothing.
    const float eq = p->getParameter(kParamEQ);
    // The EQ parameter is read before and after the press. An unchanged value shows that the press
    // did not reach the control underneath.
    EXPECT_EQ(click(*editor, {530, 260}), &editor->getOverlay());
    EXPECT_EQ(p->getParameter(kParamEQ), eq);

    // The tab strip stays reachable: the Controls half does nothing, the
    // Settings tab switches and stores page 1; the Settings page's Controls
    // tab switches back.
    EXPECT_EQ(click(*editor, {500, 20}), &page);
    EXPECT_TRUE(page.isVisible());
    EXPECT_EQ(p->GetPanelIndex(), 0);
    EXPECT_EQ(click(*editor, {600, 20}), &page);
    EXPECT_FALSE(page.isVisible());
    EXPECT_TRUE(editor->getSettingsPanel()->isVisible());
    EXPECT_EQ(p->GetPanelIndex(), 1);
    EXPECT_EQ(click(*editor, {600, 20}), editor->getSettingsPanel());
    EXPECT_EQ(p->GetPanelIndex(), 1);
    EXPECT_EQ(click(*editor, {500, 20}), editor->getSettingsPanel());
    EXPECT_TRUE(page.isVisible());
    EXPECT_EQ(p->GetPanelIndex(), 0);
    close(*p, editor);
}

TEST_F(EditorWindow, TabEdgesFollowTheStrip)
{
    struct Case
    {
        int x, y;
        int pageAfter; // from the Controls page
    };
    // The cases bracket the Settings tab on each side. Points with x from 579 to 649 and y from 6
    // to 48 switch, as the inner points show, while x 578 or 650, y 5 or 49, and x 475 stay on
    // Controls.
    const Case cases[] = {{579, 6, 1},  {649, 48, 1}, {578, 20, 0}, {600, 5, 0},
                          {600, 49, 0}, {650, 20, 0}, {475, 20, 0}, {620, 30, 1}};
    auto p = makeProcessor();
    CQPEditor* editor = open(*p);
    atRate(*p, *editor, 48000.0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        // Resetting to Controls before each case means every press starts from the same page.
        editor->SetTab(0);
        CControlPanel& page = *editor->getControlPanel();
        // The press goes straight to the page, bypassing the hit test. This is why x 650, one
        // column past the 650-wide window, can be probed at all.
        page.mouseDown(pressAt(page, *editor, {c.x, c.y}));
        EXPECT_EQ(p->GetPanelIndex(), c.pageAfter);
        EXPECT_EQ(editor->getSettingsPanel()->isVisible(), c.pageAfter == 1);
    }
    close(*p, editor);
}

TEST_F(EditorWindow, OpensOnTheStoredPageAndAnIndexOutsideZeroOrOneOpensControls)
{
    struct Case
    {
        int stored;
        int shown;
        int kept; // what the control model keeps of it (0 or 1)
    };
    // The stored values cover in range, above, below and far above. With the control model, 2 and
    // 1000 are kept as 1 and -1 as 0. Without it, each out-of-range value opens on Controls, and
    // the index then reads 0.
    for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{2, 0, 1}, Case{-1, 0, 0}, Case{1000, 0, 1}})
    {
        SCOPED_TRACE(c.stored);
        // The control model keeps a page of the state within 0 and 1.
        auto p = makeProcessor();
        p->SetPanelIndex(c.stored);
        CQPEditor* editor = open(*p);
        EXPECT_EQ(editor->getSettingsPanel()->isVisible(), c.kept == 1);
        EXPECT_EQ(p->GetPanelIndex(), c.kept);
        close(*p, editor);
        // A processor without one keeps any index; the window opens on Controls.
        auto bare = std::make_unique<CQPProcessor>(CQPProcessor::EControl::bare);
        bare->SetPanelIndex(c.stored);
        editor = open(*bare);
        EXPECT_EQ(editor->getControlPanel()->isVisible(), c.shown == 0);
        EXPECT_EQ(editor->getSettingsPanel()->isVisible(), c.shown == 1);
        EXPECT_EQ(bare->GetPanelIndex(), c.shown);
        close(*bare, editor);
    }
}

TEST_F(EditorWindow, TheStoredKnobModeIsAppliedOnOpen)
{
    struct Case
    {
        int stored;
        int mode;
        juce::Slider::SliderStyle style;
    };
    // Stored modes 1 to 4 are used as they are, each with its own rotary style. The values 0, 5
    // and -7 fall back to mode 3, vertical drag.
    const Case cases[] = {{1, 1, juce::Slider::Rotary},
                          {2, 2, juce::Slider::RotaryHorizontalDrag},
                          {3, 3, juce::Slider::RotaryVerticalDrag},
                          {4, 4, juce::Slider::RotaryHorizontalVerticalDrag},
                          {0, 3, juce::Slider::RotaryVerticalDrag},
                          {5, 3, juce::Slider::RotaryVerticalDrag},
                          {-7, 3, juce::Slider::RotaryVerticalDrag}};
    auto p = makeProcessor();
    ASSERT_NE(p->getSettingsFile(), nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.stored);
        // The settings file holds the mode across editors, so each case writes its value before
        // opening. The default is restored at the end so later tests do not inherit the last
        // case's mode.
        UserSettings::setDragMode(*p->getSettingsFile(), c.stored);
        CQPEditor* editor = open(*p);
        EXPECT_EQ(editor->getDragMode(), c.mode);
        for (const auto& entry : ControlLayout::controls)
        {
            // Only entries of the knob kind are checked for the style.
            if (entry.kind == ControlLayout::Kind::knob)
            {
                auto* knob = dynamic_cast<juce::Slider*>(editor->getControlPanel()->control(entry.id));
                EXPECT_EQ(knob->getSliderStyle(), c.style);
            }
        }
        close(*p, editor);
    }
    UserSettings::setDragMode(*p->getSettingsFile(), UserSettings::kDragModeDefault);
}

TEST_F(EditorWindow, TheHdxSwitchExistsUnderAaxAndSetsTheInsertFlag)
{
    // The override is in place only while the processor is being built and is cleared at once. The
    // next assertion shows that the processor keeps its AAX identity after that.
    HostIdentity aax;
    aax.aaxWrapper = true;
    setHostIdentityOverride(aax);
    auto p = makeProcessor();
    clearHostIdentityOverride();
    ASSERT_TRUE(p->isAAXWrapper());
    CQPEditor* editor = open(*p);
    atRate(*p, *editor, 48000.0);
    juce::ToggleButton* hdx = editor->getHdxAuxButton();
    ASSERT_NE(hdx, nullptr);
    // The centre probe, (489, 41), is the middle of these bounds: 480 + 18 / 2 and 32 + 18 / 2.
    EXPECT_EQ(hdx->getBounds(), juce::Rectangle<int>(480, 32, 18, 18));
    EXPECT_FALSE(hdx->getWantsKeyboardFocus());
    EXPECT_TRUE(answersAt(*editor, *hdx, {489, 41}));
    EXPECT_FALSE(hdx->getToggleState());
    // The notification is synchronous, so the button's handler has already set the processor's
    // flag when the next line checks it.
    hdx->setToggleState(true, juce::sendNotificationSync);
    EXPECT_TRUE(p->isInsertedOnHdxAuxTrack());
    hdx->setToggleState(false, juce::sendNotificationSync);
    EXPECT_FALSE(p->isInsertedOnHdxAuxTrack());
    close(*p, editor);

    // A window opened later shows the stored flag.
    p->setInsertedOnHdxAuxTrack(true);
    editor = open(*p);
    EXPECT_TRUE(editor->getHdxAuxButton()->getToggleState());
    close(*p, editor);
}

TEST_F(EditorWindow, PaintsBothPagesAndTheOverlayIntoSnapshots)
{
    auto p = makeProcessor();
    CQPEditor* editor = open(*p);
    // Calling timerCallback directly sets the status row without waiting for a real tick.
    editor->timerCallback(); // the status row as the first tick sets it
    CControlPanel& page = *editor->getControlPanel();
    auto text = [&page](ControlLayout::EControl id) {
        auto* box = dynamic_cast<juce::ComboBox*>(page.control(id));
        return box != nullptr ? box->getText() : juce::String("(no box)");
    };
    // The default state's modes and room, as the combos name them.
    EXPECT_EQ(text(ControlLayout::inputModeCombo), "Stereo");
    EXPECT_EQ(text(ControlLayout::outputModeCombo), "Kivo 11.1");
    // The array is indexed by getCenterMode, so that mode must be between 0 and 5.
    const char* centres[] = {"Bypass", "Classic", "Standard", "Adv Music", "Adv Medium", "Adv Dialog"};
    EXPECT_EQ(text(ControlLayout::centerModeCombo), centres[p->getCenterMode()]);
    EXPECT_EQ(text(ControlLayout::ambienceCombo), "Medium 1");

    // Mute as a user leaves it lit: its red image, through the page's tick.
    auto& mute = *dynamic_cast<Kivo::MuteButton*>(page.control(ControlLayout::muteButton));
    const juce::Rectangle<int> muteArea = mute.getBounds();
    const juce::Image unlit = render(*editor);
    mute.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    for (int tick = 0; tick < 5; ++tick)
        page.timerCallback();
    ASSERT_EQ(mute.getState(), Kivo::MuteButton::on);
    const juce::Image controls = render(*editor);
    EXPECT_GT(meanOf(controls, muteArea, &juce::Colour::getRed), meanOf(unlit, muteArea, &juce::Colour::getRed) + 20.0)
        << "the lit mute button";
    // The page's background covers the window (nothing left transparent).
    for (const auto& at : {juce::Point<int>(1, 1), juce::Point<int>(325, 222), juce::Point<int>(648, 443)})
        EXPECT_EQ(controls.getPixelAt(at.x, at.y).getAlpha(), 255);
    // Every caption draws its text: its place differs from the page without it.
    for (const auto& caption : page.getCaptions())
    {
        // Each caption is hidden, the editor is re-rendered and the caption is shown again. More
        // than 8 pixels inside the caption's bounds must differ between the two renders.
        caption->setVisible(false);
        const juce::Image without = render(*editor);
        caption->setVisible(true);
        EXPECT_GT(differingPixels(controls, without, caption->getBounds()), 8) << caption->getText();
    }
    save(controls, "editor_controls.png");

    atRate(*p, *editor, 0.0);
    const juce::Image overlay = render(*editor);
    const juce::Rectangle<int> overlayArea = editor->getOverlay().getBounds();
    // Counts near-white pixels, with every channel above 200, over the overlay's area. More than
    // 100 of them stands for the warning text being drawn.
    int white = 0;
    for (int y = overlayArea.getY(); y < overlayArea.getBottom(); ++y)
        for (int x = overlayArea.getX(); x < overlayArea.getRight(); ++x)
        {
            const juce::Colour c = overlay.getPixelAt(x, y);
            white += c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200 ? 1 : 0;
        }
    EXPECT_GT(white, 100) << "the warning's white text";
    save(overlay, "editor_overlay.png");

    // The rate goes back to 48 kHz so the overlay is hidden before the Settings page is
    // snapshotted.
    atRate(*p, *editor, 48000.0);
    editor->SetTab(1);
    CSettingsPanel& settings = *editor->getSettingsPanel();
    // The routing of the default state: stereo on inputs 1 and 2, the
    // surround labels on outputs 1 to 6, and the preset that order is.
    EXPECT_EQ(settings.presetBox().getText(), "SMPTE/ITU");
    const char* inputs[] = {"L", "R", "Off"};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(settings.inputBox(i).getText(), inputs[i]) << i;
    }
    const char* outputs[] = {"L", "R", "C", "LFE", "Ls", "Rs"};
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(settings.outputBox(i).getText(), outputs[i]) << i;
    }
    const juce::Image settingsImage = render(*editor);
    // The preset box draws its text, and so does every caption of the page.
    {
        // Id 0 empties the box without sending a notification, so the stored preset is untouched,
        // and the old id is then restored. More than 20 pixels must differ inside the box.
        const int id = settings.presetBox().getSelectedId();
        settings.presetBox().setSelectedId(0, juce::dontSendNotification);
        const juce::Image blank = render(*editor);
        settings.presetBox().setSelectedId(id, juce::dontSendNotification);
        EXPECT_GT(differingPixels(settingsImage, blank, settings.presetBox().getBounds()), 20);
    }
    int captions = 0;
    // Only the page's direct child labels with non-empty text are counted. Exactly 4 are expected,
    // and each must draw its text.
    for (juce::Component* child : settings.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child); label != nullptr && label->getText().isNotEmpty())
        {
            ++captions;
            label->setVisible(false);
            const juce::Image without = render(*editor);
            label->setVisible(true);
            EXPECT_GT(differingPixels(settingsImage, without, label->getBounds()), 8) << label->getText();
        }
    EXPECT_EQ(captions, 4) << "In, Out, Surround Preset, Knob Mode";
    save(settingsImage, "editor_settings.png");
    // Confirms that the first snapshot is still on disk after all three writes.
    EXPECT_TRUE(snapshotFile("editor_controls.png").existsAsFile());
    close(*p, editor);
}

} // namespace editor_window_test
