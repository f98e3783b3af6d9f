// The editor's look-and-feels: combo boxes from three images, knobs from
// image strips with their value text, image toggles and the image label.
#include "EditorLNF.h"
#include "KitResources.h"
#include "KnobWidgets.h"
#include "product_fixture.h"

#include <cmath>

using namespace widgettest;

namespace editor_lnf_test {

// Premultiplied channels within a tolerance.
bool samePixel(juce::PixelARGB a, juce::PixelARGB b, int tolerance = 0)
{
    return std::abs(a.getAlpha() - b.getAlpha()) <= tolerance && std::abs(a.getRed() - b.getRed()) <= tolerance &&
           std::abs(a.getGreen() - b.getGreen()) <= tolerance && std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

// A premultiplied pixel drawn at an opacity over nothing: every channel scales.
juce::PixelARGB atOpacity(juce::PixelARGB p, float opacity)
{
    const auto scale = [opacity](juce::uint8 v) { return static_cast<juce::uint8>(std::lround(v * opacity)); };
    return juce::PixelARGB(scale(p.getAlpha()), scale(p.getRed()), scale(p.getGreen()), scale(p.getBlue()));
}

// Pixels of `image` in `area` that differ from `source` at `sourceOrigin` +
// offset, drawn at `opacity`.
int mismatches(const juce::Image& image, juce::Rectangle<int> area, const juce::Image& source,
               juce::Point<int> sourceOrigin, float opacity = 1.0f, int tolerance = 0,
               juce::Rectangle<int> skip = {})
{
    int bad = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            if (skip.contains(x, y))
                continue;
            auto expected =
                source.getPixelAt(sourceOrigin.x + x - area.getX(), sourceOrigin.y + y - area.getY()).getPixelARGB();
            if (opacity != 1.0f)
                expected = atOpacity(expected, opacity);
            if (!samePixel(image.getPixelAt(x, y).getPixelARGB(), expected, tolerance))
                ++bad;
        }
    return bad;
}

CImageList knobStrip()
{
    CImageList strip;
    strip.image = Kivo::imageFromBlock(BinaryData::knob_posneg_65px_png, BinaryData::knob_posneg_65px_pngSize);
    strip.frameSize = 65;
    strip.frameCount = 64;
    return strip;
}

// Checks the fixed setup of a default look-and-feel and three of its helpers, without painting
// anything.
TEST(CCustomLookAndFeel, ConstructionImagesAndRadius)
{
    CCustomLookAndFeel lnf;
    // Exact float equality is fine here because 0.5 is exactly representable.
    EXPECT_EQ(lnf.shadowOpacity, 0.5f);
    EXPECT_EQ(lnf.comboLeftImage.getBounds(), juce::Rectangle<int>(0, 0, 5, 24));
    EXPECT_EQ(lnf.comboCentreImage.getBounds(), juce::Rectangle<int>(0, 0, 1, 24));
    EXPECT_EQ(lnf.comboRightImage.getBounds(), juce::Rectangle<int>(0, 0, 16, 24));
    EXPECT_EQ(lnf.findColour(juce::Slider::textBoxTextColourId), juce::Colour(0xFFFFC000u));

    auto strip = knobStrip();
    CFader knob("k");
    // With no strip assigned the radius is 10. Once the 65-pixel strip is set it is 26 for both
    // the rotary and the linear style, so the style does not change the answer.
    EXPECT_EQ(lnf.getSliderThumbRadius(knob), 10) << "no strip";
    knob.imageList = &strip;
    knob.setSliderStyle(juce::Slider::Rotary);
    EXPECT_EQ(lnf.getSliderThumbRadius(knob), 26);
    knob.setSliderStyle(juce::Slider::LinearVertical);
    EXPECT_EQ(lnf.getSliderThumbRadius(knob), 26);

    juce::Label readout;
    // With true as its second argument, the readout becomes editable by double-click only. It
    // keeps typed text when focus is lost and does not take keyboard focus itself.
    lnf.InitFaderTextBox(&readout, true);
    EXPECT_TRUE(readout.isEditableOnDoubleClick());
    EXPECT_FALSE(readout.isEditableOnSingleClick());
    EXPECT_FALSE(readout.doesLossOfFocusDiscardChanges());
    EXPECT_FALSE(readout.getWantsKeyboardFocus());

    juce::ComboBox box;
    box.setBounds(0, 0, 100, 24);
    juce::Label text;
    // For a 100x24 box the text gets 88 by 22 from (0,1). That is one pixel trimmed at top and
    // bottom, and 12 columns from the right.
    lnf.positionComboBoxText(box, text);
    EXPECT_EQ(text.getBounds(), juce::Rectangle<int>(0, 1, 88, 22));
}

TEST(CCustomLookAndFeel, ComboBoxFromThreeImages)
{
    CCustomLookAndFeel lnf;
    // Runs the same layout checks in both enabled states. The disabled pass expects every pixel of
    // the three images scaled to 0.25 opacity, with a tolerance of 2 for blend rounding.
    for (const bool enabled : {true, false})
    {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        juce::ComboBox box;
        box.setLookAndFeel(&lnf);
        box.setBounds(0, 0, 100, 24);
        box.setEnabled(enabled);
        juce::Image image(juce::Image::ARGB, 100, 24, true);
        {
            juce::Graphics g(image);
            lnf.drawComboBox(g, 100, 24, false, 0, 0, 100, 24, box);
        }
        // 0.25 is the dimming the disabled combo is expected to use.
        const float opacity = enabled ? 1.0f : 0.25f;
        const int tolerance = enabled ? 0 : 2;
        // Layout traced for width 100. The 5-pixel left image sits at x 0..4. The 1-pixel centre
        // image is repeated in each column 5..83. The 16-pixel right image sits at 84..99, since
        // 84 = 100 - 16.
        EXPECT_EQ(mismatches(image, {0, 0, 5, 24}, lnf.comboLeftImage, {0, 0}, opacity, tolerance), 0);
        for (int x = 5; x <= 83; ++x)
            ASSERT_EQ(mismatches(image, {x, 0, 1, 24}, lnf.comboCentreImage, {0, 0}, opacity, tolerance), 0) << x;
        EXPECT_EQ(mismatches(image, {84, 0, 16, 24}, lnf.comboRightImage, {0, 0}, opacity, tolerance), 0);
        snapshot(image, enabled ? "custom_combo_100" : "custom_combo_100_disabled", 4);
        box.setLookAndFeel(nullptr);
    }
    // Too narrow for centre columns: the two ends only, nothing in between.
    juce::ComboBox narrow;
    // 21 = 5 + 16, exactly the two end images, which leaves zero centre columns. The right image
    // must then start at x 5, directly after the left one. The size is passed straight to
    // drawComboBox, so the box itself needs no bounds.
    juce::Image image(juce::Image::ARGB, 21, 24, true);
    juce::Graphics g(image);
    lnf.drawComboBox(g, 21, 24, false, 0, 0, 21, 24, narrow);
    EXPECT_EQ(mismatches(image, {5, 0, 16, 24}, lnf.comboRightImage, {0, 0}), 0);
}

// Gives each test a 65x65 rotary knob over -6..6 in steps of 0.1 with no text box. It is drawn
// from the 64-frame strip, and its value text is kept to readoutBounds.
class KnobDrawing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        knob.setLookAndFeel(&lnf);
        knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        knob.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
        knob.setRange(-6.0, 6.0, 0.1);
        knob.setBounds(0, 0, 65, 65);
        knob.imageList = &strip;
        knob.readoutBounds = {12, 23, 40, 18};
    }
    void TearDown() override { knob.setLookAndFeel(nullptr); }

    // Compares the whole knob with cell `frame` of the strip, read from x = frame * 65. It is
    // exact at full opacity and allows tolerance 2 when dimmed. By default it leaves out
    // readoutBounds, where the value text covers the frame.
    int frameMismatches(const juce::Image& image, int frame, float opacity = 1.0f, bool skipText = true)
    {
        return mismatches(image, {0, 0, 65, 65}, strip.image, {frame * 65, 0}, opacity, opacity == 1.0f ? 0 : 2,
                          skipText ? knob.readoutBounds : juce::Rectangle<int>());
    }

    CCustomLookAndFeel lnf;
    // The knob keeps only a pointer to this strip (set in SetUp), so the strip must live as long
    // as the knob is drawn.
    CImageList strip = knobStrip();
    CFader knob{"knob"};
};

TEST_F(KnobDrawing, BipolarStripFrameByValue)
{
    // Each value's proportion of the range times 63, truncated, gives its frame. 0 is 0.5 * 63 =
    // 31.5, giving 31. 3 is 0.75 * 63 = 47.25, giving 47. -3 is 0.25 * 63 = 15.75, giving 15. The
    // ends give 0 and 63.
    const std::pair<double, int> cases[] = {{0.0, 31}, {-6.0, 0}, {6.0, 63}, {3.0, 47}, {-3.0, 15}};
    for (const auto& [value, frame] : cases)
    {
        SCOPED_TRACE(value);
        knob.setValue(value, juce::dontSendNotification);
        EXPECT_EQ(CCustomLookAndFeel::knobFrameIndex(knob), frame);
        const auto image = render(knob);
        EXPECT_EQ(frameMismatches(image, frame), 0);
        if (frame > 0)
        {
            // Proves the comparison can tell adjacent frames apart; otherwise an off-by-one index
            // could still match.
            EXPECT_GT(frameMismatches(image, frame - 1), 0) << "the neighbouring frames differ";
        }
        if (value == 0.0)
            snapshot(image, "knob_bipolar_0", 4);
    }
}

TEST_F(KnobDrawing, ValueTextInTheReadoutRectangle)
{
    knob.setValue(1.5, juce::dontSendNotification);
    const auto image = render(knob);
    // Counts pixels exactly in the readout colour, the same colour the constructor test reads for
    // textBoxTextColourId. Every such pixel must lie inside readoutBounds, and there must be more
    // than 5, so the text is really drawn there.
    int amber = 0;
    for (int y = 0; y < 65; ++y)
        for (int x = 0; x < 65; ++x)
            if (image.getPixelAt(x, y) == juce::Colour(0xFFFFC000u))
            {
                ++amber;
                EXPECT_TRUE(knob.readoutBounds.contains(x, y)) << x << "," << y;
            }
    EXPECT_GT(amber, 5) << "the value text, in FF FFC000";
    snapshot(image, "knob_bipolar_1_5", 4);
}

TEST_F(KnobDrawing, DisabledShowsTheDefaultDimmedWithoutText)
{
    knob.setValue(5.0, juce::dontSendNotification);
    knob.defaultValue = 0.0;
    knob.setEnabled(false);
    const auto image = render(knob);
    // Frame 31 is the one value 0 maps to, not the one for the current value 5. The readout area
    // is not skipped here, so any text drawn over the frame would count as a mismatch.
    EXPECT_EQ(frameMismatches(image, 31, 0.25f, false), 0) << "frame of the default, at 0.25, no text over it";
    snapshot(image, "knob_bipolar_disabled", 4);
}

TEST_F(KnobDrawing, BadRangesAndValuesPaintFrameZero)
{
    struct Case
    {
        const char* what;
        double minimum, maximum, defaultValue;
    };
    // Each case defeats the value-to-proportion step. The range is empty, or the default is NaN,
    // far outside the range, or infinite. The knob is disabled so the default is what gets drawn,
    // and every case must yield frame 0.
    const Case cases[] = {
        {"empty range", 5.0, 5.0, 5.0},
        {"default not a number", -6.0, 6.0, std::nan("")},
        {"default far below", -6.0, 6.0, -1.0e300},
        {"default far above", -6.0, 6.0, 1.0e300},
        {"default infinite", -6.0, 6.0, HUGE_VAL},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CFader bad("bad");
        bad.imageList = &strip;
        bad.setLookAndFeel(&lnf);
        bad.setSliderStyle(juce::Slider::Rotary);
        bad.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
        bad.setBounds(0, 0, 65, 65);
        // A valid range goes through CFader's setRange. When minimum equals maximum, the base
        // class setRange is called with interval 0 instead.
        if (c.minimum < c.maximum)
            bad.setRange(c.minimum, c.maximum, 0.1);
        else
            bad.juce::Slider::setRange(c.minimum, c.maximum, 0.0); // what the knob itself is given
        bad.defaultValue = c.defaultValue;
        bad.setEnabled(false);
        EXPECT_EQ(CCustomLookAndFeel::knobFrameIndex(bad), 0);
        const auto image = render(bad);
        // Frame 0 is the strip's cell at origin {0,0}. It is dimmed to 0.25 with tolerance 2, and
        // nothing is skipped because a disabled knob draws no text.
        EXPECT_EQ(mismatches(image, {0, 0, 65, 65}, strip.image, {0, 0}, 0.25f, 2), 0);
        bad.setLookAndFeel(nullptr);
    }
    // Without a strip nothing is drawn.
    knob.imageList = nullptr;
    const auto image = render(knob);
    // Samples a 17x17 grid, x and y at 0, 4, ..., 64, rather than every pixel.
    for (int y = 0; y < 65; y += 4)
        for (int x = 0; x < 65; x += 4)
            ASSERT_FALSE(painted(image, x, y));
}

TEST(ToggleButtonLNF, ImagesScaledIntoTwiceTheirSizeAndGreyWhenDisabled)
{
    // The on and off images come as raw PNG blocks with their byte sizes. A space as the letter
    // leaves the letter images unbuilt, as the isValid check shows.
    const auto* on = reinterpret_cast<const char*>(Kivo::BinaryData::btn_xlrg_red_on1x_png);
    const auto* off = reinterpret_cast<const char*>(Kivo::BinaryData::btn_xlrg_red_off1x_png);
    Kivo::ToggleButtonLNF lnf(on, Kivo::BinaryData::btn_xlrg_red_on1x_pngSize, off,
                              Kivo::BinaryData::btn_xlrg_red_off1x_pngSize, ' ', juce::Colours::black,
                              juce::Colours::white);
    // The 40x40 images give a maximum size of 80 in each direction, twice their pixel size.
    EXPECT_EQ(lnf.maxWidth, 80);
    EXPECT_EQ(lnf.maxHeight, 80);
    EXPECT_FALSE(lnf.onLetterImage.isValid());

    struct Case
    {
        const char* what;
        bool on, enabled;
        const juce::Image* expected;
        bool grey;
    };
    // Each case names the image expected in that state. The disabled states use the grey copies,
    // which are checked by equal red, green and blue at the centre pixel.
    const Case cases[] = {
        {"on", true, true, &lnf.onImage, false},
        {"off", false, true, &lnf.offImage, false},
        {"on disabled", true, false, &lnf.onDisabledImage, true},
        {"off disabled", false, false, &lnf.offDisabledImage, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::ToggleButton button;
        button.setLookAndFeel(&lnf);
        button.setBounds(0, 0, 100, 100);
        button.setToggleState(c.on, juce::dontSendNotification);
        button.setEnabled(c.enabled);
        const auto image = render(button);
        juce::Image expected(juce::Image::ARGB, 100, 100, true);
        {
            juce::Graphics g(expected);
            // The expected picture is the 40x40 source scaled into 80x80 at the origin. The
            // button's 100x100 bounds are not filled, so columns 80..99 must stay empty.
            g.drawImage(*c.expected, 0, 0, 80, 80, 0, 0, 40, 40);
        }
        EXPECT_EQ(mismatches(image, {0, 0, 100, 100}, expected, {0, 0}), 0) << "into 80x80";
        for (int y = 0; y < 100; ++y)
            for (int x = 80; x < 100; ++x)
                ASSERT_FALSE(painted(image, x, y));
        const auto centre = image.getPixelAt(40, 40);
        // Enabled images must fail the equal-channel test at (40,40); disabled ones must pass it.
        EXPECT_EQ(centre.getRed() == centre.getGreen() && centre.getGreen() == centre.getBlue(), c.grey);
        snapshot(image, std::string("toggle_") + (c.on ? "on" : "off") + (c.enabled ? "" : "_disabled"), 2);
        button.setLookAndFeel(nullptr);
    }
    // A disabledImage set by the owner wins over the grey copies.
    lnf.disabledImage = lnf.onImage;
    juce::ToggleButton button;
    button.setLookAndFeel(&lnf);
    button.setBounds(0, 0, 40, 40);
    button.setEnabled(false);
    // At 40x40 bounds the image is drawn at its own size, so it is compared 1:1 with onImage.
    EXPECT_EQ(mismatches(render(button), {0, 0, 40, 40}, lnf.onImage, {0, 0}), 0);
    button.setLookAndFeel(nullptr);
}

TEST(ToggleButtonLNF, LetterOverTheImageAndBadBlocks)
{
    const auto* on = reinterpret_cast<const char*>(Kivo::BinaryData::btn_xlrg_red_on1x_png);
    const auto* off = reinterpret_cast<const char*>(Kivo::BinaryData::btn_xlrg_red_off1x_png);
    Kivo::ToggleButtonLNF lnf(on, Kivo::BinaryData::btn_xlrg_red_on1x_pngSize, off,
                              Kivo::BinaryData::btn_xlrg_red_off1x_pngSize, 'L', juce::Colours::black,
                              juce::Colours::white);
    ASSERT_TRUE(lnf.onLetterImage.isValid());
    // With a letter, both letter images are built at the same size as the plain images.
    EXPECT_EQ(lnf.onLetterImage.getBounds(), lnf.offImage.getBounds());
    // Pixels with alpha above 200 count as letter strokes. More than 5 of them shows the letter
    // was drawn into the off image.
    int white = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            white += lnf.offLetterImage.getPixelAt(x, y).getAlpha() > 200 ? 1 : 0;
    EXPECT_GT(white, 5);

    // Blocks that do not decode: no images, nothing drawn, no assertion.
    const char garbage[] = "not a png at all";
    // Neither block decodes: one is text and the other is null with size 0. Construction must
    // leave every image invalid, and drawing must paint nothing.
    Kivo::ToggleButtonLNF broken(garbage, sizeof garbage, nullptr, 0, 'L', juce::Colours::black,
                                 juce::Colours::white);
    EXPECT_FALSE(broken.onImage.isValid());
    EXPECT_FALSE(broken.offLetterImage.isValid());
    juce::ToggleButton button;
    button.setLookAndFeel(&broken);
    button.setBounds(0, 0, 40, 40);
    EXPECT_FALSE(painted(render(button), 20, 20));
    button.setLookAndFeel(nullptr);
}

TEST(ImageLabel, BackgroundStretchedOrCut)
{
    const auto* data = reinterpret_cast<const char*>(Kivo::BinaryData::btn_xlrg_red_off1x_png);
    // The background is the 40-pixel-wide off button image, with empty label text.
    Kivo::ImageLabel label("l", {}, data, Kivo::BinaryData::btn_xlrg_red_off1x_pngSize);
    const auto& bg = label.backgroundImage;
    ASSERT_EQ(bg.getWidth(), 40);
    EXPECT_EQ(label.findColour(juce::TextEditor::highlightColourId), juce::Colour(0xFFA5A5A5u));

    // Width 143 traced. Source columns 0..19 land at x 0..19, and source column 20 is stretched
    // over x 20..121. The right half, source 20..39, is drawn at x 122..141, so x 123 shows source
    // 21. Column 142 stays empty.
    label.setBounds(0, 0, 143, 24);
    auto image = render(label);
    EXPECT_EQ(mismatches(image, {0, 0, 20, 24}, bg, {0, 0}), 0) << "left half at 0";
    for (int x = 20; x <= 122 - 1; ++x)
        ASSERT_EQ(mismatches(image, {x, 0, 1, 24}, bg, {20, 0}), 0) << "column 20 stretched, x " << x;
    EXPECT_EQ(mismatches(image, {123, 0, 19, 24}, bg, {21, 0}), 0) << "right half at 122 (its first column over the stretch)";
    for (int y = 0; y < 24; ++y)
        EXPECT_FALSE(painted(image, 142, y)) << "the last column stays empty";
    snapshot(image, "image_label_143", 4);

    // When the bounds equal the image width, there is no stretch and no overlap.
    label.setBounds(0, 0, 40, 40);
    EXPECT_EQ(mismatches(render(label), {0, 0, 40, 40}, bg, {0, 0}), 0) << "same width: the whole image";

    // Width 25 traced. The left 13 columns (source 0..12) land at x 0..12. The right 13 columns
    // (source 27..39) start at x 12 and overdraw it, so x 13 shows source 28. Only x 0..11 of the
    // left part are checked.
    label.setBounds(0, 0, 25, 24);
    image = render(label);
    EXPECT_EQ(mismatches(image, {0, 0, 12, 24}, bg, {0, 0}), 0) << "narrower: left 13 columns, the last overdrawn";
    EXPECT_EQ(mismatches(image, {13, 0, 12, 24}, bg, {28, 0}), 0) << "and right 13 from x 12, overlapping";

    // Seven bytes that do not decode leave backgroundImage invalid. Rendering must still succeed
    // and draw the text alone.
    Kivo::ImageLabel broken("b", "x", "garbage", 7);
    broken.setBounds(0, 0, 50, 24);
    EXPECT_FALSE(broken.backgroundImage.isValid());
    render(broken); // draws the text only
}

TEST(CCustomLookAndFeel, LinearKnobTrackTicksAndThumb)
{
    // Never reached by the plug-in (GeneralLNF::drawLinearSlider does not call
    // these), drawn here once for the record.
    CCustomLookAndFeel lnf;
    // Two 24-pixel frames make up the thumb strip.
    CImageList thumb;
    thumb.image = Kivo::imageFromBlock(BinaryData::imlBtnSmall_png, BinaryData::imlBtnSmall_pngSize);
    thumb.frameSize = 24;
    thumb.frameCount = 2;
    juce::Array<CScaleTick> ticks;
    ticks.add({0, true, "0", 0});
    ticks.add({5, false, {}, 0});
    ticks.add({10, true, "10", 0});
    CFader knob("linear");
    knob.setLookAndFeel(&lnf);
    knob.setSliderStyle(juce::Slider::LinearVertical);
    knob.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    knob.setRange(0.0, 10.0, 0.0);
    knob.setBounds(0, 0, 60, 160);
    knob.imageList = &thumb;
    knob.scaleTicks = &ticks;
    knob.setValue(5.0, juce::dontSendNotification);
    juce::Image image(juce::Image::ARGB, 60, 160, true);
    {
        juce::Graphics g(image);
        // Background and thumb get the same position, so ticks and thumb line up with the value.
        // The track area is 60 wide and spans y 10..150.
        const float pos = static_cast<float>(knob.getPositionOfValue(5.0));
        lnf.drawLinearSliderBackground(g, 0, 10, 60, 140, pos, 10, 150, juce::Slider::LinearVertical, knob);
        lnf.drawLinearSliderThumb(g, 0, 10, 60, 140, pos, 10, 150, juce::Slider::LinearVertical, knob);
    }
    // A point two pixels in from the track's left edge, with the track centred on x 30.
    const int centreTrack = 30 - knob.linearTrackWidth / 2 + 2;
    EXPECT_TRUE(painted(image, centreTrack, 20)) << "the track";
    const int p = static_cast<int>(knob.getPositionOfValue(10.0));
    EXPECT_TRUE(painted(image, 30 - 3 - 3, p)) << "a tick left of the track";
    // The thumb must cover the centre column at the pixel position of value 5.
    EXPECT_TRUE(painted(image, 30, static_cast<int>(knob.getPositionOfValue(5.0)))) << "the thumb";
    snapshot(image, "linear_knob", 3);
    knob.setLookAndFeel(nullptr);
}

} // namespace editor_lnf_test
