// Kivo::Button, Kivo::DualTextGroupComponent and the JuceUtils helpers.
#include "DualTextGroupComponent.h"
#include "JuceUtils.h"
#include "KitResources.h"
#include "KivoButton.h"
#include "KivoFont.h"
#include "widget_fixture.h"

#include <unistd.h>

// The table fixes the formatting. Values at or below -144, NaN and -infinity read "-inf". Other
// values keep one rounded decimal (-6.46 gives "-6.5", 0.04 gives "0.0") until the text reaches
// three digits, where the decimal is dropped: -99.96 rounds up to "-100", and -143.9 gives "-143".
TEST(JuceUtils, DBToString)
{
    const std::pair<float, const char*> cases[] = {
        {-144.0f, "-inf"}, {-200.0f, "-inf"}, {-6.46f, "-6.5"},  {-99.94f, "-99.9"}, {-99.96f, "-100"},
        {-100.5f, "-100"}, {-143.9f, "-143"}, {0.0f, "0.0"},     {0.04f, "0.0"},     {12.0f, "12.0"},
        {NAN, "-inf"},     {-INFINITY, "-inf"},
    };
    for (const auto& [dB, text] : cases)
        EXPECT_EQ(Kivo::JuceUtils::DBToString(dB), text) << dB;
}

// Halves go to the even neighbour (2.5 to "2", 3.5 to "4", -2.5 to "-2"). A negative decimal count
// acts as zero, so 2.6 with -3 gives "3". A value past the int range, such as 1e300, reads as
// "2147483647".
TEST(JuceUtils, StringWithPrecision)
{
    struct Case { double v; int decimals; const char* text; };
    const Case cases[] = {
        {2.5, 0, "2"}, {3.5, 0, "4"}, {-2.5, 0, "-2"}, {2.6, -3, "3"}, {3.14159, 2, "3.14"}, {1.0, 3, "1.000"},
        {1e300, 0, "2147483647"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kivo::JuceUtils::StringWithPrecision(c.v, c.decimals), c.text) << c.v << " " << c.decimals;
}

namespace kithelpers_test {

// The process id in the path keeps test processes running at once out of each other's files.
// Deleting first means leftovers from an earlier run cannot change what a test finds.
juce::File scratchDir(const char* name)
{
    const juce::File dir = juce::File::getSpecialLocation(juce::File::tempDirectory)
                               .getChildFile("qp-kithelpers-" + juce::String(getpid()))
                               .getChildFile(name);
    dir.deleteRecursively();
    dir.createDirectory();
    return dir;
}

// The stream replaces what the file held: readers take the first stream.
TEST(JuceUtils, SerialiseFontReplacesTheFile)
{
    const juce::File dir = scratchDir("font");
    juce::File file = dir.getChildFile("face.dat");
    const juce::Font font = Kivo::getFont(Kivo::Fonts::PF_DinDisplay_Pro_reg_dat,
                                          static_cast<std::size_t>(Kivo::Fonts::PF_DinDisplay_Pro_reg_datSize), 12.0f);
    // Text that is no typeface stream: if any of it survived the write, the isTypefaceStream check
    // below would fail.
    ASSERT_TRUE(file.replaceWithText("an old stream"));
    // The count limits how many characters go into the stream, so the 64-character write below
    // must give a smaller file.
    ASSERT_TRUE(Kivo::JuceUtils::serialiseFont(font, file, 128));
    juce::MemoryBlock first;
    ASSERT_TRUE(file.loadFileAsData(first));
    EXPECT_TRUE(Kivo::isTypefaceStream(first.getData(), first.getSize()));

    // A second, smaller stream over it leaves that stream alone in the file.
    ASSERT_TRUE(Kivo::JuceUtils::serialiseFont(font, file, 64));
    juce::MemoryBlock second;
    ASSERT_TRUE(file.loadFileAsData(second));
    // A smaller file proves the old file was cut to the new length, rather than overwritten in
    // place with the tail of the 128-character stream left behind.
    EXPECT_LT(second.getSize(), first.getSize());
    ASSERT_TRUE(Kivo::isTypefaceStream(second.getData(), second.getSize()));
    const juce::Font back = Kivo::getFont(second.getData(), second.getSize(), 12.0f);
    EXPECT_EQ(back.getTypefaceName(), font.getTypefaceName());
    // '0' to '3' and '?' are codes 48 to 51 and 63, all below 64, so the reloaded face must still
    // have their glyphs at the same widths.
    EXPECT_NEAR(back.getStringWidthFloat("0123?"), font.getStringWidthFloat("0123?"), 0.5f) << "characters 0 to 63";
    EXPECT_EQ(dir.getNumberOfChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 1);
    // This count includes hidden files, so a hidden temporary file left beside the target would
    // make it 2.
    EXPECT_EQ(dir.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1) << "no temporary file left";

    // Refused: no characters, a directory, a folder that does not exist.
    for (const int count : {0, -5})
    {
        // A count of zero or below is refused before anything is written: the file keeps the
        // 64-character stream byte for byte.
        EXPECT_FALSE(Kivo::JuceUtils::serialiseFont(font, file, count));
        juce::MemoryBlock now;
        ASSERT_TRUE(file.loadFileAsData(now));
        EXPECT_EQ(now, second) << "untouched";
    }
    juce::File folder = dir;
    // The target is the scratch directory itself, which must survive the refused call.
    EXPECT_FALSE(Kivo::JuceUtils::serialiseFont(font, folder, 64));
    EXPECT_TRUE(dir.isDirectory());
    juce::File missing = dir.getChildFile("no/such/folder/face.dat");
    EXPECT_FALSE(Kivo::JuceUtils::serialiseFont(font, missing, 64));
    EXPECT_FALSE(missing.exists());
    // A path whose parent is a regular file, so no file can be created there.
    juce::File underAFile = file.getChildFile("face.dat");
    EXPECT_FALSE(Kivo::JuceUtils::serialiseFont(font, underAFile, 64));
    // Removes the per-process directory, the parent of this test's directory.
    dir.getParentDirectory().deleteRecursively();
}

TEST(JuceUtils, ListBoxBackground)
{
    juce::Image image(juce::Image::ARGB, 60, 40, true);
    {
        juce::Graphics g(image);
        // Red is set before the call, so the 1x1 fill after it shows which colour the call leaves
        // current.
        g.setColour(juce::Colours::red);
        Kivo::JuceUtils::drawListBoxBackground(g, 0.0f, 0.0f, 60.0f, 40.0f);
        g.fillRect(0, 0, 1, 1); // the colour was restored
    }
    // The centre is checked against the fill colour at grey level 0.23.
    EXPECT_EQ(image.getPixelAt(30, 20), juce::Colour::greyLevel(0.23f)) << "the face";
    EXPECT_EQ(image.getPixelAt(0, 0), juce::Colours::red);
    widgettest::snapshot(image, "listbox_background", 4);
}

namespace {
// The kit's outline is white at a quarter alpha (0x3F); a pixel the 2-pixel
// stroke covers fully has that alpha, one it misses none.
constexpr int kStroked = 0x3F * 3 / 4;
} // namespace

TEST(DualTextGroup, TopEdgeRunsToTheCornerWithoutARightCaption)
{
    // The first caption is the right one, as the {"Right", "Left"} group below shows; here it is
    // empty.
    Kivo::DualTextGroupComponent group("group", {"", "Left"}, false);
    group.setBounds(0, 0, 200, 100);
    const juce::Image image = widgettest::render(group);
    widgettest::snapshot(image, "dualtext_left_only");

    // The top edge's row: the outline at the right side's midpoint tells it.
    int edgeRow = -1;
    // At x 150, in the right half, the topmost row that is stroked belongs to the top edge.
    for (int y = 0; y < 30 && edgeRow < 0; ++y)
        if (image.getPixelAt(150, y).getAlpha() >= kStroked)
            edgeRow = y;
    ASSERT_GE(edgeRow, 0);
    // From past the left caption's gap (its last blank pixel) to the corner's
    // arc, every pixel is drawn.
    int firstGapEnd = -1;
    // The scan keeps the last fully blank pixel before x 100, so firstGapEnd ends up just past the
    // left caption's gap.
    for (int x = 14; x < 100; ++x)
        if (image.getPixelAt(x, edgeRow).getAlpha() == 0)
            firstGapEnd = x + 2; // the next one may be covered in part
    ASSERT_GT(firstGapEnd, 20) << "the left caption's gap";
    // The scan stops at 192, where the corner's arc bends away from the edge row.
    for (int x = firstGapEnd; x <= 192; ++x)
        EXPECT_GE(image.getPixelAt(x, edgeRow).getAlpha(), kStroked) << "x " << x;
    // The left and bottom edges are there too.
    EXPECT_GE(image.getPixelAt(3, 50).getAlpha(), kStroked);
    EXPECT_GE(image.getPixelAt(100, 97).getAlpha(), kStroked);

    // Both captions: a gap at each end, and the right one drawn opaque.
    Kivo::DualTextGroupComponent both("both", {"Right", "Left"}, false);
    both.setBounds(0, 0, 200, 100);
    const juce::Image two = widgettest::render(both);
    widgettest::snapshot(two, "dualtext_both");
    // With a right caption, x 185 falls inside its gap, so the edge row there is below stroke
    // strength.
    EXPECT_LT(two.getPixelAt(185, edgeRow).getAlpha(), kStroked) << "the right caption's gap";
    int leftMax = 0, rightMax = 0;
    // The captions' pixels, away from the outline's rows and corners.
    for (int y = 0; y < 14; ++y)
        for (int x = 12; x < 188; ++x)
        {
            // Rows edgeRow-1 to edgeRow+2 hold the outline stroke and would otherwise count as
            // caption ink.
            if (y >= edgeRow - 1 && y <= edgeRow + 2)
                continue;
            const int a = two.getPixelAt(x, y).getAlpha();
            // x below 100 counts towards the left caption, everything else towards the right one.
            int& side = x < 100 ? leftMax : rightMax;
            side = std::max(side, a);
        }
    EXPECT_GE(rightMax, 250);
    EXPECT_LE(leftMax, 0x7F) << "the left caption at half opacity";
}

TEST(DualTextGroup, DisabledOutlineAndLongCaptions)
{
    Kivo::DualTextGroupComponent group("group", {"", ""}, false);
    group.setBounds(0, 0, 120, 60);
    const juce::Image on = widgettest::render(group);
    group.setEnabled(false);
    const juce::Image off = widgettest::render(group);
    const juce::Colour outline = group.findColour(juce::GroupComponent::outlineColourId);
    int maxOn = 0, maxOff = 0;
    for (int x = 0; x < 120; ++x)
        for (int y = 0; y < 60; ++y)
        {
            maxOn = std::max(maxOn, static_cast<int>(on.getPixelAt(x, y).getAlpha()));
            maxOff = std::max(maxOff, static_cast<int>(off.getPixelAt(x, y).getAlpha()));
        }
    // Enabled, the brightest pixel is the outline colour's own alpha. Disabled, it is half of
    // that, within 1 for rounding.
    EXPECT_EQ(maxOn, outline.getAlpha());
    EXPECT_NEAR(maxOff, outline.getAlpha() / 2, 1);

    Kivo::DualTextGroupComponent wide("wide", {"A right caption far wider than the box", "And a left one as wide"},
                                      false);
    wide.setBounds(0, 0, 80, 50);
    const juce::Image image = widgettest::render(wide);
    widgettest::snapshot(image, "dualtext_long");
    // (3, 30) lies on the left edge, which must still be stroked when both captions are wider than
    // the 80-pixel box.
    EXPECT_GE(image.getPixelAt(3, 30).getAlpha(), kStroked) << "the outline still stands";

    Kivo::DualTextGroupComponent hidden("hidden", {"Right", "Left"}, true);
    hidden.setBounds(0, 0, 200, 100);
    const juce::Image h = widgettest::render(hidden);
    // With the third argument true, the top row near the left caption stays unpainted.
    EXPECT_FALSE(widgettest::painted(h, 30, 1)) << "no captions";
}

namespace {

// Stands in for the component that a Kivo::Button hands its presses to, and records each press
// position in order.
struct PressTarget : juce::Component
{
    std::vector<juce::Point<int>> presses;
    void mouseDown(const juce::MouseEvent& e) override { presses.push_back(e.getPosition()); }
};

} // namespace

TEST(KivoButton, PressesGoToTheTargetAndTheLayoutIsFixed)
{
    PressTarget target;
    Kivo::Button button("Caption", &target);
    button.setBounds(0, 0, 100, 100);
    // With 100x100 bounds, the caption label sits at a fixed 20,20 and is 50x50.
    EXPECT_EQ(button.getCaptionLabel().getBounds(), juce::Rectangle<int>(20, 20, 50, 50));
    EXPECT_EQ(button.getCaptionLabel().getText(), "Caption");
    EXPECT_EQ(button.getCaptionLabel().getFont().getHeight(), 10.0f);

    juce::Image normal(juce::Image::ARGB, 16, 12, true);
    normal.clear(normal.getBounds(), juce::Colours::orange);
    button.setTheImage(true, false, true, normal, 1.0f, {}, normal, 1.0f, {}, normal, 1.0f, {}, 0.0f);
    // The image button takes the 16x12 image's size at the origin, and it stays there when the
    // button is moved and resized below.
    EXPECT_EQ(button.getImageButton().getBounds(), juce::Rectangle<int>(0, 0, 16, 12));
    button.setBounds(10, 10, 90, 90);
    EXPECT_EQ(button.getImageButton().getPosition(), juce::Point<int>(0, 0));

    juce::Image back(juce::Image::ARGB, 90, 90, true);
    back.clear(back.getBounds(), juce::Colours::darkgreen);
    button.setImage(back);
    const juce::Image image = widgettest::render(button);
    // The background image fills the button, and the image button's orange is drawn over it at the
    // top left.
    EXPECT_EQ(image.getPixelAt(80, 80), juce::Colours::darkgreen);
    EXPECT_EQ(image.getPixelAt(5, 5), juce::Colours::orange);
    widgettest::snapshot(image, "kivo_button");

    const juce::Point<float> at(85.0f, 5.0f);
    const auto now = juce::Time::getCurrentTime();
    // A press at (85, 5) in the button reaches the target at the same (85, 5).
    button.mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys(), 0, 0,
                                      0, 0, 0, &button, &button, now, at, now, 1, false));
    EXPECT_EQ(target.presses, (std::vector<juce::Point<int>>{{85, 5}}));

    // With no target, the press must only return. The test passes as long as this call does not
    // crash.
    Kivo::Button alone("Alone", nullptr);
    alone.mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys(), 0, 0,
                                     0, 0, 0, &alone, &alone, now, at, now, 1, false));
}

} // namespace kithelpers_test
