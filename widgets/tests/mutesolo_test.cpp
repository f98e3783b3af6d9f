// Mute and solo buttons: client flags, clicks, the solo blink and the image
// fitted to the button.
#include "KitResources.h"
#include "MuteSolo.h"
#include "product_fixture.h"

using namespace widgettest;
namespace KM = Kivo::Modifiers;

namespace mutesolo_test {

// Compares identity, not pixels: juce::Image's operator== is true only when both refer to the same
// shared image. The checks below therefore pass only when the button returns the very image object
// it stores.
bool sameImage(const juce::Image& a, const juce::Image& b)
{
    return a == b; // images from juce::ImageCache share their pixel data
}


TEST(MuteSolo, ClientFlagsTable)
{
    // One row per client flag word: the mute and solo states it must produce, and the colour of
    // the solo letter.
    struct Case
    {
        int flags;
        Kivo::MuteButton::eState mute;
        Kivo::SoloButton::eState solo;
        juce::Colour letter;
    };
    // By the rows: 0x1 turns mute on and 0x2 turns solo on. 0x2 wins over 0x10000 (0x10002 gives
    // on). 0x4 makes solo blink with or without 0x10000, 0x10000 alone greys it, and 0x3 sets both
    // buttons on.
    const Case cases[] = {
        {0x0, Kivo::MuteButton::off, Kivo::SoloButton::off, juce::Colours::white},
        {0x3, Kivo::MuteButton::on, Kivo::SoloButton::on, juce::Colours::black},
        {0x4, Kivo::MuteButton::off, Kivo::SoloButton::blinking, juce::Colours::white},
        {0x10004, Kivo::MuteButton::off, Kivo::SoloButton::blinking, juce::Colours::white},
        {0x10000, Kivo::MuteButton::off, Kivo::SoloButton::grey, juce::Colours::grey},
        {0x10002, Kivo::MuteButton::off, Kivo::SoloButton::on, juce::Colours::black},
        {0x1, Kivo::MuteButton::on, Kivo::SoloButton::off, juce::Colours::white},
    };
    for (const auto& c : cases)
    {
        // Tags each failure with the flag word of its row.
        SCOPED_TRACE(c.flags);
        // Fresh buttons per row, so no state or blink count carries over from the previous flags.
        Kivo::MuteButton mute("m");
        Kivo::SoloButton solo("s");
        mute.setClientState(c.flags);
        solo.setClientState(c.flags);
        EXPECT_EQ(mute.getState(), c.mute);
        EXPECT_EQ(solo.getState(), c.solo);
        EXPECT_EQ(solo.letterLabel.findColour(juce::Label::textColourId), c.letter);
        if (c.solo == Kivo::SoloButton::blinking)
        {
            EXPECT_TRUE(sameImage(solo.imageToBeDrawn(), solo.onImage)) << "blinks from the lit phase";
            EXPECT_EQ(solo.letterLabel.findColour(juce::Label::textColourId), juce::Colours::black);
        }
    }
}

TEST(MuteSolo, ConstructionLetterAndSize)
{
    Kivo::MuteButton mute("m");
    Kivo::SoloButton solo("s");
    // Both buttons start at 40 x 40, the pixel size of the btn_xlrg images.
    EXPECT_EQ(mute.getWidth(), 40);
    EXPECT_EQ(mute.getHeight(), 40);
    EXPECT_EQ(mute.letterLabel.getText(), "M");
    EXPECT_EQ(solo.letterLabel.getText(), "S");
    // Both flags start true, so the test only passes if getInterceptsMouseClicks overwrites them.
    bool self = true, children = true;
    mute.letterLabel.getInterceptsMouseClicks(self, children);
    // The letter label lets clicks through to the button beneath it.
    EXPECT_FALSE(self);
    EXPECT_EQ(mute.letterLabel.getParentComponent(), &mute);
    // With identity comparison, this holds only when solo's on image and this call resolve to the
    // same cached image.
    EXPECT_TRUE(sameImage(solo.onImage, Kivo::imageFromBlock(Kivo::BinaryData::btn_xlrg_yellow_on1x_png,
                                                             Kivo::BinaryData::btn_xlrg_yellow_on1x_pngSize)));

    // Each tuple is width, font height and label top. Widths of 30 and up get a 14-point letter
    // placed 2 pixels down; 29 and below get a 10-point letter at the top. The label spans the
    // full width and 40 pixels of height either way.
    const std::tuple<int, float, int> sizes[] = {{40, 14.0f, 2}, {30, 14.0f, 2}, {29, 10.0f, 0}, {24, 10.0f, 0}};
    for (const auto& [width, height, top] : sizes)
    {
        solo.setSize(width, 40);
        EXPECT_EQ(solo.letterLabel.getFont().getHeight(), height) << width;
        EXPECT_EQ(solo.letterLabel.getBounds(), juce::Rectangle<int>(0, top, width, 40)) << width;
    }
}

TEST(MuteSolo, BlinkIsNotRestartedAndCyclesIn21Calls)
{
    Kivo::SoloButton solo("s");
    // 0x4 enters blinking with the count at 0.
    solo.setClientState(0x4);
    for (int i = 0; i < 5; ++i)
        solo.triggerBlink();
    // Each triggerBlink in the blinking state advances blinkCount by one.
    EXPECT_EQ(solo.blinkCount, 5);
    solo.setClientState(0x4);
    solo.setClientState(0x10004);
    EXPECT_EQ(solo.blinkCount, 5) << "the same state does not restart the blink";

    // Leaving blinking through 0x0 and coming back is what restarts the count at 0.
    solo.setClientState(0x0);
    solo.setClientState(0x4);
    EXPECT_EQ(solo.blinkCount, 0);
    std::vector<bool> lit;
    for (int i = 0; i < 42; ++i)
    {
        // Sampled before each trigger, so entry i is the phase after i calls.
        lit.push_back(sameImage(solo.imageToBeDrawn(), solo.onImage));
        solo.triggerBlink();
    }
    for (int i = 0; i < 42; ++i)
        EXPECT_EQ(lit[static_cast<std::size_t>(i)], i % 21 <= 9) << i;
    // 42 calls are exactly two cycles, so the count is back at 0.
    EXPECT_EQ(solo.blinkCount, 0) << "after two cycles";

    // Only the blinking state counts.
    solo.setClientState(0x2);
    // In the on state the call leaves the count alone.
    solo.triggerBlink();
    EXPECT_EQ(solo.blinkCount, 0);
}

namespace {

// clicked() with the given modifiers, as juce::Button calls it.
struct Clicks
{
    // A template, so one helper drives both button types. It calls clicked directly with the kit
    // modifiers converted to juce::ModifierKeys, bypassing the mouse path.
    template <typename B>
    static void with(B& b, int kitModifiers)
    {
        b.clicked(Kivo::Modifiers::toJuce(kitModifiers));
    }
};

} // namespace

TEST(MuteSolo, ClickRulesTable)
{
    // Each row gives the solo start state (0 off, 1 on, 2 blinking, 3 grey, as the row names show)
    // and the kit modifiers of the click. It then gives mute's state after clicking from off and
    // from on, solo's state after, and whether the click's modifiers are stored.
    struct Case
    {
        const char* what;
        int start; // solo state
        int mods;
        int muteAfterFromOff, muteAfterFromOn;
        int soloAfter;
        bool records;
    };
    // Read across the rows: plain and command-only clicks toggle mute. Any click with option or
    // control leaves both mute and solo unchanged. A plain click turns solo off from on, and on
    // from every other state. Command greys solo from off or on and clears grey to off. Clicks
    // that include control are not recorded.
    const Case cases[] = {
        {"plain from off", 0, 0, 1, 0, 1, true},
        {"plain from on", 1, 0, 1, 0, 0, true},
        {"plain from blinking", 2, 0, 1, 0, 1, true},
        {"plain from grey", 3, 0, 1, 0, 1, true},
        {"command from off", 0, KM::command, 1, 0, 3, true},
        {"command from on", 1, KM::command, 1, 0, 3, true},
        {"command from grey", 3, KM::command, 1, 0, 0, true},
        {"option", 1, KM::option, 0, 1, 1, true},
        {"option+command", 0, KM::option | KM::command, 0, 1, 0, true},
        {"control+command", 1, KM::control | KM::command, 0, 1, 1, false},
        {"control+option+command", 3, KM::control | KM::option | KM::command, 0, 1, 3, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Kivo::MuteButton muteOff("m"), muteOn("m");
        muteOn.setState(Kivo::MuteButton::on);
        Kivo::SoloButton solo("s");
        solo.setState(static_cast<Kivo::SoloButton::eState>(c.start));
        // Shift alone appears in no row, so finding it afterwards shows the click did not
        // overwrite lastModifiers.
        const auto before = juce::ModifierKeys(juce::ModifierKeys::shiftModifier);
        muteOff.lastModifiers = before;
        solo.lastModifiers = before;
        Clicks::with(muteOff, c.mods);
        Clicks::with(muteOn, c.mods);
        Clicks::with(solo, c.mods);
        EXPECT_EQ(muteOff.getState(), c.muteAfterFromOff);
        EXPECT_EQ(muteOn.getState(), c.muteAfterFromOn);
        EXPECT_EQ(solo.getState(), c.soloAfter);
        // Recording rows expect the click's own modifiers; the others expect the shift value set
        // above.
        const auto expected = c.records ? Kivo::Modifiers::toJuce(c.mods) : before;
        EXPECT_EQ(muteOff.modifier().getRawFlags(), expected.getRawFlags());
        EXPECT_EQ(solo.modifier().getRawFlags(), expected.getRawFlags());
    }
    // The mute button's tristate stays under a plain click.
    Kivo::MuteButton tri("m");
    tri.setState(Kivo::MuteButton::tristate);
    Clicks::with(tri, 0);
    EXPECT_EQ(tri.getState(), Kivo::MuteButton::tristate);
}

TEST(MuteSolo, ListenersHearEveryClickAfterClicked)
{
    Kivo::SoloButton solo("s");
    // Reads the state inside the callback, showing what clicked() had already set when listeners
    // ran.
    struct L : juce::Button::Listener
    {
        int calls = 0;
        int stateSeen = -1;
        void buttonClicked(juce::Button* b) override
        {
            ++calls;
            stateSeen = static_cast<Kivo::SoloButton*>(b)->getState();
        }
    } listener;
    solo.addListener(&listener);
    solo.triggerClick();
    // triggerClick delivers through the message queue, so the loop must run before the counts are
    // checked.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    EXPECT_EQ(listener.calls, 1);
    // Off before the click and on after it: the listener ran only after clicked() had toggled the
    // state.
    EXPECT_EQ(listener.stateSeen, Kivo::SoloButton::on);
    solo.removeListener(&listener);
}

TEST(MuteSolo, ImageFittedToTheButton)
{
    Kivo::MuteButton mute("m");
    // Hides the letter so only the image's pixels are compared.
    mute.letterLabel.setVisible(false);
    const juce::Image& off = mute.offImage;
    // Counts mismatched pixels over got's area; zero means the button drew exactly the expected
    // image.
    const auto pixelsMatch = [](const juce::Image& got, const juce::Image& expected) {
        int bad = 0;
        for (int y = 0; y < got.getHeight(); ++y)
            for (int x = 0; x < got.getWidth(); ++x)
                bad += got.getPixelAt(x, y) == expected.getPixelAt(x, y) ? 0 : 1;
        return bad;
    };

    // 32 x 38 (0.8 of the width): the centred part, unscaled.
    mute.setSize(32, 38);
    auto image = render(mute);
    EXPECT_EQ(pixelsMatch(image, off.getClippedImage({4, 1, 32, 38})), 0);
    snapshot(image, "mute_32x38", 4);

    // Below 0.75 of the width: the whole image scaled down.
    mute.setSize(28, 28);
    image = render(mute);
    // Builds the expected result with JUCE's own scaling from 40 x 40 to 28 x 28, so both sides
    // resample alike.
    juce::Image scaled(juce::Image::ARGB, 28, 28, true);
    {
        juce::Graphics g(scaled);
        g.drawImage(off, 0, 0, 28, 28, 0, 0, 40, 40);
    }
    EXPECT_EQ(pixelsMatch(image, scaled), 0);

    // Disabled: the disabled image whatever the state.
    for (auto s : {Kivo::MuteButton::off, Kivo::MuteButton::on, Kivo::MuteButton::tristate})
    {
        Kivo::MuteButton b("m");
        b.letterLabel.setVisible(false);
        b.setState(s);
        // Disabling after setState checks that the disabled image wins over every state.
        b.setEnabled(false);
        EXPECT_EQ(pixelsMatch(render(b), b.disabledImage), 0) << s;
    }

    // A smaller image (the 24 x 24 tristate) is scaled up to the button.
    Kivo::MuteButton tri("m");
    tri.letterLabel.setVisible(false);
    tri.setState(Kivo::MuteButton::tristate);
    image = render(tri);
    // x 38 lies beyond the 24 columns the unscaled image would cover, so paint there proves it was
    // scaled up.
    EXPECT_TRUE(painted(image, 38, 20)) << "24 x 24 image scaled over 40 x 40";

    Kivo::SoloButton solo("s");
    solo.setClientState(0x4);
    snapshot(render(solo), "solo_blink_lit", 4);
    solo.setClientState(0x10000);
    snapshot(render(solo), "solo_grey", 4);
    Kivo::MuteButton on("m");
    on.setClientState(0x1);
    snapshot(render(on), "mute_on", 4);
}

} // namespace mutesolo_test
