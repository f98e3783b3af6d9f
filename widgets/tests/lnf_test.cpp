// Kivo::GeneralLNF: its fonts, colours, thumb and the pictures it paints.
#include "GeneralLNF.h"
#include "KitColours.h"
#include "KitResources.h"
#include "ScaledSlider.h"
#include "widget_fixture.h"

using namespace widgettest;

// Checks the state of a freshly built GeneralLNF, then how the thumb setters change thumbWidth,
// thumbHeight and the reported thumb radius when they are given null data.
TEST(GeneralLNF, FontsImagesAndThumbAfterConstruction)
{
    Kivo::GeneralLNF lnf;
    // Typeface names, boldness and heights are read straight from the font objects. The main and
    // scale fonts share a typeface and differ only in height, 14 against 10.
    EXPECT_EQ(lnf.mainFont.getTypefacePtr()->getName(), "Melbourne");
    EXPECT_TRUE(lnf.mainFont.isBold());
    EXPECT_FLOAT_EQ(lnf.mainFont.getHeight(), 14.0f);
    EXPECT_EQ(lnf.scaleFont.getTypefacePtr()->getName(), "Melbourne");
    EXPECT_FLOAT_EQ(lnf.scaleFont.getHeight(), 10.0f);
    EXPECT_EQ(lnf.readoutFont.getTypefacePtr()->getName(), "PF DinDisplay Pro");
    EXPECT_FLOAT_EQ(lnf.readoutFont.getHeight(), 12.0f);
    EXPECT_EQ(lnf.getFixedLabelFont().getTypefacePtr()->getName(), "Melbourne");

    // Each embedded image is checked by its pixel bounds, so a wrong or resized resource fails
    // here before any drawing test runs.
    EXPECT_EQ(lnf.comboBoxImage.getBounds(), juce::Rectangle<int>(0, 0, 55, 23));
    EXPECT_EQ(lnf.faderStripImage.getBounds(), juce::Rectangle<int>(0, 0, 6, 186));
    EXPECT_EQ(lnf.faderShadowImage.getBounds(), juce::Rectangle<int>(0, 0, 22, 38));
    EXPECT_EQ(lnf.sliderThumbImage.getBounds(), juce::Rectangle<int>(0, 0, 30, 45));
    EXPECT_EQ(lnf.sliderThumbDisabledImage.getBounds(), juce::Rectangle<int>(0, 0, 30, 45));
    // The thumb size fields start equal to the enabled thumb image's 30 x 45 bounds.
    EXPECT_EQ(lnf.thumbWidth, 30);
    EXPECT_EQ(lnf.thumbHeight, 45);

    juce::Slider plain;
    // A plain juce::Slider is enough here. With the 45-row thumb the radius is 23, and after the
    // reset below, with 38 rows, it is 20.
    EXPECT_EQ(lnf.getSliderThumbRadius(plain), 23);
    // On null data the thumb size becomes 22 x 38, the same as the shadow image's bounds checked
    // above.
    lnf.setSliderThumbImage(nullptr, 0);
    EXPECT_EQ(lnf.thumbWidth, 22);
    EXPECT_EQ(lnf.thumbHeight, 38);
    EXPECT_EQ(lnf.getSliderThumbRadius(plain), 20);
    // The disabled thumb comes back on null and leaves the size alone.
    lnf.setSliderThumbDisabledImage(reinterpret_cast<const char*>(Kivo::BinaryData::sliderknob_faderlink1x_png),
                                    Kivo::BinaryData::sliderknob_faderlink1x_pngSize);
    lnf.setSliderThumbDisabledImage(nullptr, 0);
    EXPECT_EQ(lnf.sliderThumbDisabledImage.getWidth(), 30);
    EXPECT_EQ(lnf.thumbHeight, 38);
}

// Compares every colour id in the table against its exact ARGB value, then pins down the
// float-to-byte conversion and two factory methods.
TEST(GeneralLNF, ColoursAreTruncatedFractions)
{
    Kivo::GeneralLNF lnf;
    const std::pair<int, juce::uint32> expected[] = {
        {juce::PopupMenu::backgroundColourId, 0xFF3B3B3B},
        {juce::PopupMenu::textColourId, 0xFFC1C1C1},
        {juce::PopupMenu::highlightedBackgroundColourId, 0xFF1C1C1C},
        {juce::PopupMenu::highlightedTextColourId, 0xFFF4F4F4},
        {juce::PopupMenu::headerTextColourId, 0xFFC1C1C1},
        {juce::TextEditor::backgroundColourId, 0x00000000}, // the later setting wins
        {juce::TextEditor::highlightedTextColourId, 0xFFFFFFFF},
        {juce::TextEditor::focusedOutlineColourId, 0x00FFFFFF},
        {juce::TextEditor::highlightColourId, 0xFF1C1C1C},
        {juce::TextEditor::textColourId, 0xFFC1C1C1},
        {juce::TextEditor::outlineColourId, 0x00000000},
        {juce::Slider::textBoxTextColourId, 0xFFFFC000},
        {juce::Slider::textBoxBackgroundColourId, 0x00000000},
        {juce::Slider::textBoxOutlineColourId, 0x00000000},
        {juce::ComboBox::textColourId, 0x7FFFFFFF},
        {juce::GroupComponent::outlineColourId, 0x3FFFFFFF},
        {juce::GroupComponent::textColourId, 0xB2FFFFFF},
        {juce::ListBox::backgroundColourId, 0x00000000},
        {juce::ListBox::textColourId, 0xFFC1C1C1},
        {juce::ToggleButton::textColourId, 0x7FFFFFFF},
        {juce::HyperlinkButton::textColourId, 0x7FFFFFFF},
        {juce::Label::textColourId, 0x7FFFFFFF},
    };
    // The id is streamed in hex, so a failure names the colour id that differs.
    for (const auto& [id, argb] : expected)
        EXPECT_EQ(lnf.findColour(id).getARGB(), argb) << std::hex << id;

    // Each expected byte is 255 times the fraction with the fraction part dropped: 0.3 gives 76.5,
    // kept as 76 (0x4C), and 0.9314 gives 237.5, kept as 237 (0xED).
    EXPECT_EQ(Kivo::kitByte(0.3f), 0x4C);
    EXPECT_EQ(Kivo::kitByte(0.8f), 0xCC);
    EXPECT_EQ(Kivo::kitByte(0.9314f), 0xED);
    // A NaN input yields 0 and an input above 1 is held at 0xFF, so the byte never wraps.
    EXPECT_EQ(Kivo::kitByte(std::nanf("")), 0);
    EXPECT_EQ(Kivo::kitByte(2.0f), 0xFF);

    juce::Slider s;
    // The factory returns raw pointers, so unique_ptr frees both buttons at the end of the test.
    // The names "u" and "d" tell the two buttons apart.
    std::unique_ptr<juce::Button> up(lnf.createSliderButton(s, true)), down(lnf.createSliderButton(s, false));
    EXPECT_EQ(up->getName(), "u");
    EXPECT_EQ(down->getName(), "d");
    juce::ComboBox box;
    // The returned text label carries white text on a black background, read from the label
    // itself.
    std::unique_ptr<juce::Label> text(lnf.createComboBoxTextBox(box));
    EXPECT_EQ(text->findColour(juce::Label::textColourId), juce::Colours::white);
    EXPECT_EQ(text->findColour(juce::Label::backgroundColourId), juce::Colours::black);
}

namespace lnf_test {

// A Controls-page fader: 48 x 210, vertical, range 0..1, no text box.
template <class SliderType>
void setUpFader(SliderType& s, Kivo::GeneralLNF& lnf, double value)
{
    // Attaches lnf, so every later render of s goes through GeneralLNF's drawing.
    s.setLookAndFeel(&lnf);
    s.setSliderStyle(juce::Slider::LinearVertical);
    s.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    s.setRange(0.0, 1.0);
    s.setBounds(0, 0, 48, 210);
    // dontSendNotification sets the value without calling any listeners.
    s.setValue(value, juce::dontSendNotification);
}

// Renders a two-mark fader, checks its cached scale image pixel by pixel, checks the strip and
// thumb in the rendered picture, and shows that the cache survives a resize.
TEST(GeneralLNF, FaderScaleStripThumbAndLabelsStandWhereTheyShould)
{
    Kivo::GeneralLNF lnf;
    // Positions 0 and 1 carry -144 and 12. One label is therefore the negative "inf" with its
    // minus stroke, and the other is positive and has none.
    auto* scale = new Kivo::FaderScale();
    scale->dividerPositions = {0.0f, 1.0f};
    scale->dividerValues = {-144.0f, 12.0f};
    Kivo::scaledSlider fader("fader", scale);
    setUpFader(fader, lnf, 0.5);
    const juce::Image image = render(fader);
    snapshot(image, "fader_48x210_two_marks", 4);

    // The cached scale: ticks at y 187 (position 0) and 23 (position 1), from
    // x 0 to 12 and 18 to 29, labels from x 33; a minus from x 31 for
    // the negative label only.
    ASSERT_NE(fader.scaleImage(), nullptr);
    const juce::Image& cache = *fader.scaleImage();
    // The cache has the fader's 48 x 210 size at the time it was drawn.
    EXPECT_EQ(cache.getWidth(), 48);
    EXPECT_EQ(cache.getHeight(), 210);
    // Rows follow 187 - trunc(p x 164): position 0 gives 187, and position 1 gives 187 - 164 = 23.
    for (int y : {187, 23})
    {
        for (int x = 0; x < 12; ++x)
            EXPECT_TRUE(painted(cache, x, y)) << x << "," << y;
        for (int x = 12; x < 18; ++x)
            EXPECT_FALSE(painted(cache, x, y)) << x << "," << y;
        for (int x = 18; x < 29; ++x)
            EXPECT_TRUE(painted(cache, x, y)) << x << "," << y;
        // The pixel just above the gap and the one two rows below the tick are empty, so each tick
        // is one thin line and not a band.
        EXPECT_FALSE(painted(cache, 12, y - 1));
        EXPECT_FALSE(painted(cache, 5, y + 2));
        // The search covers x 33..47 and nine rows centred on the tick, so it holds whatever the
        // glyph's exact height and baseline.
        bool label = false;
        for (int x = 33; x < 48; ++x)
            for (int dy = -4; dy <= 4; ++dy)
                label = label || painted(cache, x, y + dy);
        EXPECT_TRUE(label) << "label beside the tick at " << y;
    }
    // Column 31 has ink on the "inf" row only, which tells the negative mark's minus apart from
    // the positive one.
    EXPECT_TRUE(painted(cache, 31, 187)) << "minus stroke before inf";
    EXPECT_FALSE(painted(cache, 31, 23)) << "no stroke before 12";
    // The ticks use the same 0x7FFFFFFF as Label::textColourId in the colour table.
    EXPECT_EQ(cache.getPixelAt(0, 187).getARGB(), 0x7FFFFFFFu) << "ticks in the label colour";

    // The strip at x 12 (48 / 4), y 11, 6 x 186; the thumb centred on it.
    const int thumbTop = static_cast<int>(static_cast<float>(fader.getPositionOfValue(0.5)) - 23.0f);
    // The strip's pixel (2, 20) must appear at (14, 31), an offset of (12, 11).
    EXPECT_EQ(image.getPixelAt(14, 11 + 20), lnf.faderStripImage.getPixelAt(2, 20)) << "the strip at 12, 11";
    // thumbTop is the value's pixel position less the 23-pixel radius. Thumb pixel (15, 22) must
    // land at (15, thumbTop + 22), so the thumb is drawn from x 0.
    EXPECT_TRUE(painted(image, 15, thumbTop + 22));
    EXPECT_EQ(image.getPixelAt(15, thumbTop + 22), lnf.sliderThumbImage.getPixelAt(15, 22)) << "thumb at x 0, y " << thumbTop;
    EXPECT_EQ(image.getPixelAt(15, thumbTop + 30), lnf.sliderThumbImage.getPixelAt(15, 30));

    // The cache is drawn once: a resize keeps it.
    const juce::Image* before = fader.scaleImage();
    // Growing the fader to 300 rows and rendering again must neither replace the cached image nor
    // change its height.
    fader.setSize(48, 300);
    render(fader);
    EXPECT_EQ(fader.scaleImage(), before);
    EXPECT_EQ(fader.scaleImage()->getHeight(), 210);
}

// A level fader with its own gain-law scale, rendered enabled at 0.75 and then disabled.
TEST(GeneralLNF, LevelFaderOnTheGainLawSnapshot)
{
    Kivo::GeneralLNF lnf;
    // A null scale is passed, so the eleven marks found below come from LevelSlider itself.
    Kivo::LevelSlider level("level", nullptr);
    setUpFader(level, lnf, 0.75);
    const juce::Image image = render(level);
    snapshot(image, "level_fader_0dB", 4);
    // Eleven marks on the gain law, each a tick in the left column.
    const auto rows = paintedRows(*level.scaleImage(), 3);
    EXPECT_EQ(rows.size(), 11u);
    // 23 and 187 are positions 1 and 0 on a 210-row fader, the same end rows as the two-mark
    // scale.
    EXPECT_EQ(rows.front(), 23);
    EXPECT_EQ(rows.back(), 187);

    level.setEnabled(false);
    const juce::Image disabled = render(level);
    snapshot(disabled, "level_fader_disabled", 4);
    // The disabled render is compared with sliderThumbDisabledImage unblended, so a disabled thumb
    // adds no extra transparency.
    const int thumbTop = static_cast<int>(static_cast<float>(level.getPositionOfValue(0.75)) - 23.0f);
    EXPECT_EQ(disabled.getPixelAt(15, thumbTop + 22), lnf.sliderThumbDisabledImage.getPixelAt(15, 22))
        << "the disabled thumb at full opacity";
}

// A table test for dividerLabelText: the text it returns and the stroke flag it writes through its
// reference argument.
TEST(GeneralLNF, DividerLabelTexts)
{
    struct Case
    {
        float value;
        int precision;
        const char* text;
        bool stroke;
    };
    // -144 and anything below give "inf". Other negatives lose their sign and set stroke, and
    // single digits get a leading space. 6.7 shows as " 6" and -0.5 as " 0" with no stroke.
    // noLabelValue and NaN give empty text.
    const Case cases[] = {
        {-144.0f, 0, "inf", true}, {-200.0f, 0, "inf", true}, {-5.0f, 0, " 5", true},   {12.0f, 0, "12", false},
        {-2.5f, 1, "2.5", true},   {-0.5f, 0, " 0", false},   {0.0f, 0, " 0", false},   {-60.0f, 0, "60", true},
        {6.7f, 0, " 6", false},    {Kivo::noLabelValue, 0, "", false}, {std::nanf(""), 0, "", false},
    };
    for (const Case& c : cases)
    {
        // stroke starts as the opposite of the expected value, so each case proves the function
        // writes the flag rather than leaving it alone.
        bool stroke = !c.stroke;
        EXPECT_EQ(Kivo::dividerLabelText(c.value, c.precision, stroke), c.text) << c.value;
        EXPECT_EQ(stroke, c.stroke) << c.value;
    }
}

// Each negative label's minus: a dash with ink on the tick's row, with
// background between it and the tick (x 29 and 30) and between it and the
// number. On the strength fader's scale (-6 to 6, every other mark labelled,
// as the Controls page sets it) and the level fader's.
TEST(GeneralLNF, MinusSignsHaveInkAndStandClearOfTheTicks)
{
    // Renders a strength scale and a level scale side by side, then walks each labelled row of
    // each cache to measure its minus.
    Kivo::GeneralLNF lnf;
    auto* strength = new Kivo::FaderScale();
    strength->dividerPositions.clear();
    // Thirteen marks sit at i / 12. Even i carry i - 6, which gives -6, -4, -2, 0, 2, 4 and 6. Odd
    // i carry noLabelValue.
    for (int i = 0; i <= 12; ++i)
    {
        strength->dividerValues.push_back(i % 2 == 0 ? static_cast<float>(i - 6) : Kivo::noLabelValue);
        strength->dividerPositions.push_back(static_cast<float>(i) / 12.0f);
    }
    Kivo::scaledSlider strengthFader("strength", strength);
    Kivo::LevelSlider levelFader("level", nullptr);
    // One 96 x 210 picture holds both 48-wide faders, the second drawn at x 48 over the dark fill.
    juce::Image strip(juce::Image::ARGB, 96, 210, true);
    {
        juce::Graphics g(strip);
        g.fillAll(juce::Colour(0xFF1E1F21));
        int x = 0;
        // The cast gives both pointers the same type, so the initializer list can deduce its
        // element type.
        for (Kivo::scaledSlider* fader : {&strengthFader, static_cast<Kivo::scaledSlider*>(&levelFader)})
        {
            setUpFader(*fader, lnf, 0.5);
            g.drawImageAt(render(*fader), x, 0);
            x += 48;
        }
    }
    snapshot(strip, "fader_scales_minus", 1);
    snapshot(strip, "fader_scales_minus_x4", 4);

    constexpr int tickEnd = 29; // the right tick covers x 18 to 28
    for (Kivo::scaledSlider* fader : {&strengthFader, static_cast<Kivo::scaledSlider*>(&levelFader)})
    {
        SCOPED_TRACE(fader->getName());
        const juce::Image& cache = *fader->scaleImage();
        Kivo::FaderScale& scale = fader->getScale();
        int minuses = 0;
        for (std::size_t i = 0; i < scale.dividerValues.size(); ++i)
        {
            bool stroke = false;
            // Marks with empty text draw no label and are skipped. The call also sets stroke for
            // the marks that are kept.
            if (Kivo::dividerLabelText(scale.dividerValues[i], 0, stroke).isEmpty())
                continue;
            // This is the fader's row rule: position 0.5 gives 187 - trunc(0.5 x 164) = 105.
            const int y = (210 - 23) - static_cast<int>(scale.dividerPositions[i] * static_cast<float>(210 - 2 * 23));
            SCOPED_TRACE("label " + juce::String(scale.dividerValues[i]) + " at y " + juce::String(y));
            ASSERT_TRUE(painted(cache, tickEnd - 1, y)) << "the tick";
            int first = tickEnd;
            // first stops at the leftmost inked column from x 29 on, or at 48 if the row has no
            // ink there.
            while (first < 48 && !painted(cache, first, y))
                ++first;
            // Labels without a stroke must leave x 29..32 empty on the tick's row.
            if (!stroke)
            {
                for (int x = tickEnd; x < 33; ++x)
                    EXPECT_FALSE(painted(cache, x, y)) << "no minus at x " << x;
                continue;
            }
            ++minuses;
            // first >= 31 leaves columns 29 and 30 as background.
            EXPECT_GE(first, tickEnd + 2) << "two columns of background after the tick";
            int end = first;
            // The dash is the run of pixels with alpha of at least 0x80. It must be three or more
            // columns long and followed by an empty column.
            while (end < 48 && cache.getPixelAt(end, y).getAlpha() >= 0x80)
                ++end;
            EXPECT_GE(end - first, 3) << "a dash of ink from x " << first;
            EXPECT_FALSE(painted(cache, end, y)) << "background between the minus and the number";
            // The number is looked for right of that empty column, in the seven rows around the
            // tick.
            bool number = false;
            for (int x = end + 1; x < 48; ++x)
                for (int dy = -3; dy <= 3; ++dy)
                    number = number || cache.getPixelAt(x, y + dy).getAlpha() >= 0x80;
            EXPECT_TRUE(number) << "the number after its minus";
            // The rows just above and below the dash must stay under alpha 0x40, so the minus is
            // one pixel high.
            for (int dy : {-1, 1})
                for (int x = first; x < end; ++x)
                    EXPECT_LT(cache.getPixelAt(x, y + dy).getAlpha(), 0x40)
                        << "one row thin, at " << x << "," << y + dy;
        }
        // The strength scale has three negative labels, and the level scale has eight marks with a
        // stroke.
        EXPECT_EQ(minuses, fader == &strengthFader ? 3 : 8) << "-6, -4, -2; -5 to -60 and inf";
    }
    // Both faders are detached from lnf before the test returns.
    strengthFader.setLookAndFeel(nullptr);
    levelFader.setLookAndFeel(nullptr);
}

// Feeds the scale NaN and huge positions and fewer values than positions, then renders tiny and
// empty sizes and finally a plain slider.
TEST(GeneralLNF, ScaleEdgeCasesDrawNothingOdd)
{
    Kivo::GeneralLNF lnf;
    auto* scale = new Kivo::FaderScale();
    // Only 0, 0.5 and 1 land on rows, at 187, 105 and 23. The NaN and 1e30 entries add no row, and
    // the rows come back top to bottom.
    scale->dividerPositions = {0.0f, 0.5f, std::nanf(""), 1.0e30f, 1.0f};
    // Both values give empty text, and the last three positions have no value at all, so no label
    // may appear anywhere.
    scale->dividerValues = {Kivo::noLabelValue, std::nanf("")}; // shorter than the positions
    Kivo::scaledSlider fader("odd", scale);
    setUpFader(fader, lnf, 0.5);
    const juce::Image image = render(fader);
    const juce::Image& cache = *fader.scaleImage();
    EXPECT_EQ(paintedRows(cache, 3), (std::vector<int>{23, 105, 187}));
    for (int y = 0; y < 210; ++y)
        for (int x = 33; x < 48; ++x)
            EXPECT_FALSE(painted(cache, x, y)) << "no label at " << x << "," << y;

    // Tiny or empty faders, and a plain slider: strip and thumb only.
    fader.setScaleImage(nullptr);
    // Three rows are fewer than the 23-row margin at either end, and 0 x 0 has no area. Both must
    // still render.
    fader.setSize(48, 3);
    render(fader);
    fader.setSize(0, 0);
    render(fader);
    // A plain juce::Slider has no scale, so column 3 on the top mark's row stays empty while the
    // strip still shows at x 14.
    juce::Slider plain;
    setUpFader(plain, lnf, 0.25);
    const juce::Image p = render(plain);
    snapshot(p, "plain_slider", 4);
    EXPECT_FALSE(painted(p, 3, 23)) << "no scale";
    EXPECT_TRUE(painted(p, 14, 30)) << "the strip";
    plain.setLookAndFeel(nullptr);
    fader.setLookAndFeel(nullptr);
}

TEST(GeneralLNF, ComboBoxScrollBarAndLabel)
{
    Kivo::GeneralLNF lnf;
    juce::ComboBox box;
    box.setLookAndFeel(&lnf);
    box.setBounds(0, 0, 100, 23);
    juce::Image image(juce::Image::ARGB, 100, 23, true);
    {
        juce::Graphics g(image);
        // drawComboBox is called straight into a 100 x 23 image, so every pixel comes from the
        // look-and-feel.
        lnf.drawComboBox(g, 100, 23, false, 0, 0, 0, 0, box);
    }
    snapshot(image, "combo_box_100", 4);
    // Column 99 stays empty while column 98 has ink, so the picture stops one pixel short of the
    // given width.
    for (int y = 0; y < 23; ++y)
        EXPECT_FALSE(painted(image, 99, y)) << "the rightmost column stays unpainted";
    EXPECT_TRUE(painted(image, 50, 11));
    EXPECT_TRUE(painted(image, 98, 11));

    box.setEnabled(false);
    juce::Image dim(juce::Image::ARGB, 100, 23, true);
    {
        juce::Graphics g(dim);
        lnf.drawComboBox(g, 100, 23, false, 0, 0, 0, 0, box);
    }
    // When disabled, the middle pixel's alpha is about 0.3 of the enabled alpha, within 2 levels
    // for rounding.
    EXPECT_NEAR(dim.getPixelAt(50, 11).getAlpha(), image.getPixelAt(50, 11).getAlpha() * 0.3, 2.0);
    box.setLookAndFeel(nullptr);

    juce::ScrollBar bar(false);
    juce::Image scroll(juce::Image::ARGB, 100, 10, true);
    {
        juce::Graphics g(scroll);
        // A horizontal bar draws nothing, even with the mouse over it and held down.
        lnf.drawScrollbar(g, bar, 0, 0, 100, 10, false, 20, 30, true, true);
    }
    for (int x = 0; x < 100; ++x)
        EXPECT_FALSE(painted(scroll, x, 5)) << "a horizontal scroll bar is invisible";
    juce::Image vscroll(juce::Image::ARGB, 8, 100, true);
    {
        juce::Graphics g(vscroll);
        // The thumb starts at 20 and is 30 long, so y 35 lies inside it and y 5 lies on the track.
        lnf.drawScrollbar(g, bar, 0, 0, 8, 100, true, 20, 30, false, false);
    }
    EXPECT_EQ(vscroll.getPixelAt(4, 35).getARGB(), 0xFF646464u);
    EXPECT_EQ(vscroll.getPixelAt(4, 5).getARGB(), 0x64000000u);

    juce::Label label("caption", "Volume");
    label.setLookAndFeel(&lnf);
    label.setFont(lnf.getFixedLabelFont());
    label.setBounds(0, 0, 80, 20);
    const juce::Image text = render(label);
    snapshot(text, "label_with_shadow", 4);
    // The label passes only with both a dark, non-transparent pixel (brightness under 0.2) and a
    // bright one (over 0.8).
    bool shadow = false, glyph = false;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 80; ++x)
        {
            const juce::Colour c = text.getPixelAt(x, y);
            shadow = shadow || (c.getAlpha() > 0 && c.getBrightness() < 0.2f);
            glyph = glyph || c.getBrightness() > 0.8f;
        }
    EXPECT_TRUE(shadow);
    EXPECT_TRUE(glyph);
    label.setLookAndFeel(nullptr);
}

// The background is checked at two corners and the centre, each equal to the PopupMenu background
// colour in the table.
TEST(GeneralLNF, PopupMenuBackgroundIsOneFlatColour)
{
    Kivo::GeneralLNF lnf;
    juce::Image image(juce::Image::ARGB, 40, 30, true);
    {
        juce::Graphics g(image);
        lnf.drawPopupMenuBackground(g, 40, 30);
    }
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{39, 29}, std::pair{20, 15}})
        EXPECT_EQ(image.getPixelAt(x, y).getARGB(), 0xFF3B3B3Bu);
    juce::ScrollBar bar(true);
    // A button size of 2 is asserted for a vertical bar.
    EXPECT_EQ(lnf.getScrollbarButtonSize(bar), 2);
}

} // namespace lnf_test
