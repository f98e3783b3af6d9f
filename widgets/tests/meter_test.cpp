// The image level meter and the dB scale beside it.
#include "FaderScale.h"
#include "GeneralLNF.h"
#include "VuMeter.h"
#include "lipc/lipc_gain.h"
#include "widget_fixture.h"

#include <cmath>

using namespace widgettest;

namespace meter_test {

// Builds the meter's tick positions. Seven dB levels become gain-parameter values, which then go
// through linearRescale with the pairs {0, 0.75} and {0, 1}.
std::vector<float> controlsPageTicks()
{
    const float from[2] = {0.0f, 0.75f}, to[2] = {0.0f, 1.0f};
    std::vector<float> ticks;
    for (const float d : {-3.0f, -6.0f, -10.0f, -16.0f, -22.0f, -32.0f, -60.0f})
        ticks.push_back(LIPC::linearRescale(LIPC::dBToPTGainParameter(d), from, to));
    return ticks;
}

// A pixel counts as bar only above brightness 0.35, which lies between the bright bar and the
// darker background and ticks.
bool barPixel(const juce::Image& image, int x, int y)
{
    // The bar is bright; the background and ticks are dark.
    return image.getPixelAt(x, y).getBrightness() > 0.35f;
}

TEST(VuMeter, VerticalBarAtHalf)
{
    Kivo::VuMeter meter(Kivo::VuMeter::vertical);
    EXPECT_EQ(meter.getBounds(), juce::Rectangle<int>(0, 0, 12, 200));
    meter.tickPositions = controlsPageTicks();
    // resized is called after tickPositions is set, since the tick lines checked below follow
    // these positions.
    meter.resized();
    meter.setValue(0.5f);
    const juce::Image image = render(meter);
    snapshot(image, "vu_meter_vertical_half", 4);

    // Bar length 177 (200 - 23), background 8 wide at (2, 6), bar 4 wide at
    // x 4; at 0.5 the bar covers rows 94 (trunc(0.5 x 177 + 6)) to 181.
    EXPECT_EQ(meter.getBarLength(), 177);
    EXPECT_EQ(meter.getBackgroundImage().getBounds(), juce::Rectangle<int>(0, 0, 8, 177));
    EXPECT_EQ(meter.getBarImage().getBounds(), juce::Rectangle<int>(0, 0, 4, 177));
    // Columns 4..7 are the bar. Row 93 is above it, 94 is the first bar row, 181 the last, and 182
    // lies below.
    for (int x = 4; x < 8; ++x)
    {
        EXPECT_FALSE(barPixel(image, x, 93)) << x;
        EXPECT_TRUE(barPixel(image, x, 94)) << x;
        EXPECT_TRUE(barPixel(image, x, 181)) << x;
        EXPECT_FALSE(barPixel(image, x, 182)) << x;
    }
    // Columns 3 and 8, just outside the bar, stay dark on every bar row.
    for (int y = 94; y < 182; ++y)
    {
        EXPECT_FALSE(barPixel(image, 3, y)) << y;
        EXPECT_FALSE(barPixel(image, 8, y)) << y;
    }
    EXPECT_TRUE(painted(image, 2, 6)) << "background from (2, 6)";
    EXPECT_FALSE(painted(image, 1, 50));
    EXPECT_FALSE(painted(image, 5, 5));
    EXPECT_TRUE(painted(image, 5, 182));
    EXPECT_FALSE(painted(image, 5, 183));

    // Tick lines in orange at alpha 0.2 inside the background, at
    // y = 177 - trunc(177 p) in the background's rows.
    const juce::Image& background = meter.getBackgroundImage();
    for (const float p : meter.tickPositions)
    {
        // For example, p = 0.5 would give y = 177 - 88 = 89. Each tick row must be redder than the
        // row two below it, which has no tick.
        const int y = 177 - static_cast<int>(177.0f * p);
        const juce::Colour c = background.getPixelAt(4, y);
        const juce::Colour below = background.getPixelAt(4, y + 2);
        EXPECT_GT(c.getRed(), below.getRed()) << "tick at " << y;
    }
}

// setValue clamps to 0..1 and maps NaN to 0. The test then draws full and empty bars, and sizes
// below the margins.
TEST(VuMeter, ValuesClampAndEdgesDrawNothing)
{
    Kivo::VuMeter meter(Kivo::VuMeter::vertical);
    meter.resized();
    const std::pair<float, float> cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {std::nanf(""), 0.0f}, {0.25f, 0.25f}};
    for (const auto& [in, out] : cases)
    {
        meter.setValue(in);
        EXPECT_EQ(meter.getValue(), out) << in;
    }
    meter.setValue(1.5f);
    const juce::Image full = render(meter);
    // At full value the bar reaches row 7, one row below the background's top at row 6.
    EXPECT_TRUE(barPixel(full, 5, 7)) << "a full bar reaches the top";
    meter.setValue(0.0f);
    const juce::Image empty = render(meter);
    for (int y = 0; y < 200; ++y)
        EXPECT_FALSE(barPixel(empty, 5, y)) << y;

    // Smaller than its margins: no images, nothing drawn, nothing asserted.
    for (const auto size : {juce::Point<int>(3, 20), juce::Point<int>(0, 0), juce::Point<int>(12, 23)})
    {
        // At 12 x 23 the height equals the 23 margin rows, so the bar length is 0, as for 3 x 20
        // and 0 x 0.
        meter.setSize(size.x, size.y);
        meter.setValue(0.7f);
        const juce::Image tiny = render(meter);
        for (int y = 0; y < tiny.getHeight(); ++y)
            for (int x = 0; x < tiny.getWidth(); ++x)
                EXPECT_FALSE(painted(tiny, x, y));
    }
}

TEST(VuMeter, DisabledShowsTheDimmedBackgroundOnly)
{
    Kivo::VuMeter meter(Kivo::VuMeter::vertical);
    meter.resized();
    meter.setValue(0.8f);
    const juce::Image enabled = render(meter);
    // Disabling the meter changes the label's text colour and hides the bar, and re-enabling
    // restores the colour.
    meter.setVuMeterEnabled(false);
    EXPECT_EQ(meter.getLabel()->findColour(juce::Label::textColourId).getARGB(), 0x66FFFFFFu);
    const juce::Image disabled = render(meter);
    snapshot(disabled, "vu_meter_disabled", 4);
    for (int y = 0; y < 200; ++y)
        EXPECT_FALSE(barPixel(disabled, 5, y)) << y;
    // The background is drawn from (2, 6), so its pixel (0, 3) lands at (2, 9). There the alpha
    // must be 0.6 of the source, rounded.
    const int a = meter.getBackgroundImage().getPixelAt(0, 3).getAlpha();
    EXPECT_EQ(disabled.getPixelAt(2, 9).getAlpha(), static_cast<int>(a * 0.6f + 0.5f) & 0xFF) << "dimmed to 0.6";
    meter.setVuMeterEnabled(true);
    EXPECT_EQ(meter.getLabel()->findColour(juce::Label::textColourId).getARGB(), 0xE5FFFFFFu);
}

TEST(VuMeter, HorizontalGrowsFromTheLeftWithoutTicks)
{
    Kivo::VuMeter meter(Kivo::VuMeter::horizontal);
    EXPECT_EQ(meter.getBounds(), juce::Rectangle<int>(0, 0, 200, 12));
    meter.tickPositions = controlsPageTicks();
    meter.resized();
    meter.setValue(0.5f);
    const juce::Image image = render(meter);
    snapshot(image, "vu_meter_horizontal_half", 4);
    // Bar length 165 from x 35; background 8 high at y 2, bar 4 high at y 4.
    EXPECT_EQ(meter.getBackgroundImage().getBounds(), juce::Rectangle<int>(0, 0, 165, 8));
    // Half of 165 is 82.5, so column 35 + 81 lies inside the bar and 35 + 83 beyond it.
    EXPECT_TRUE(barPixel(image, 36, 5));
    EXPECT_TRUE(barPixel(image, 35 + 81, 5));
    EXPECT_FALSE(barPixel(image, 35 + 83, 5));
    EXPECT_FALSE(painted(image, 34, 5));
    // No tick lines: the background's columns all match the untouched image.
    Kivo::VuMeter plain(Kivo::VuMeter::horizontal);
    plain.resized();
    for (int x = 0; x < 165; ++x)
        EXPECT_EQ(meter.getBackgroundImage().getPixelAt(x, 4), plain.getBackgroundImage().getPixelAt(x, 4)) << x;
}

TEST(MeterScale, ReadsFromThreeToSixtyTopToBottom)
{
    Kivo::GeneralLNF lnf;
    juce::Font font = lnf.readoutFont;
    Kivo::Scale scale("vu_scale_right");
    scale.setLookAndFeel(&lnf);
    // The scale keeps a pointer to the local copy, which must outlive every draw. fontHeight 10
    // leaves the copy's 12-pixel height alone.
    scale.font = &font;
    scale.fontHeight = 10.0f;
    scale.rightOfMeter = 1;
    scale.setSize(30, 200);
    EXPECT_FLOAT_EQ(font.getHeight(), 12.0f) << "the owner's font keeps its height";

    std::vector<std::string> texts;
    // Every default value is negative, so each sets the stroke and shows its number without a
    // sign.
    for (float v : scale.dividerValues)
    {
        bool stroke = false;
        texts.push_back(Kivo::dividerLabelText(v, 0, stroke).toStdString());
        EXPECT_TRUE(stroke);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{" 3", " 6", "10", "16", "22", "32", "60"}));
    const float positions[] = {0.9228f, 0.8472f, 0.7468f, 0.5943f, 0.4614f, 0.3011f, 0.0912f};
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_NEAR(scale.dividerPositions[i], positions[i], 2.0f / 1023.0f); // whole steps of the gain law

    // Ticks from x 0 to 4 at y = 6 + 177 - trunc(p x 177), strokes at 6..7,
    // labels from x 8.
    const juce::Image image = render(scale);
    snapshot(image, "meter_scale", 4);
    std::vector<int> expected;
    // For example, p = 0.9228 gives 6 + 177 - trunc(163.3) = 20.
    for (const float p : scale.dividerPositions)
        expected.push_back(6 + 177 - static_cast<int>(p * 177.0f));
    // Column 1 (tick) and column 6 (stroke) must both have ink on exactly these rows.
    EXPECT_EQ(paintedRows(scale.scaleImage, 1), expected);
    EXPECT_EQ(paintedRows(scale.scaleImage, 6), expected);
    // The scale's ticks use the same 0x7FFFFFFF as the fader's ticks.
    EXPECT_EQ(scale.scaleImage.getPixelAt(1, expected[0]).getARGB(), 0x7FFFFFFFu);
    for (const int y : expected)
    {
        bool label = false;
        for (int x = 8; x < 30; ++x)
            for (int dy = -4; dy <= 4; ++dy)
                label = label || painted(scale.scaleImage, x, y + dy);
        EXPECT_TRUE(label) << y;
    }

    // Too short for its margins, or with positions that are no number.
    scale.dividerPositions.push_back(std::nanf(""));
    // At height 20 no image is kept, and rendering with the extra NaN position must still
    // complete.
    scale.setSize(30, 20);
    EXPECT_FALSE(scale.scaleImage.isValid());
    render(scale);
    scale.setSize(0, 0);
    // With the font pointer cleared, a 30 x 100 size still builds a valid image.
    scale.font = nullptr;
    scale.setSize(30, 100);
    EXPECT_TRUE(scale.scaleImage.isValid());
    scale.setLookAndFeel(nullptr);
}

} // namespace meter_test
