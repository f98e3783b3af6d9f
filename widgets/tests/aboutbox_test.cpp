// The about box: layout, texts and the manual link's target.
#include "AboutBox.h"
#include "product_fixture.h"

namespace aboutbox_test {

using namespace widgettest;

TEST(AboutBox, LayoutTextsAndLink)
{
    Kivo::AboutBox box;
    // The layout checks below assume this size: the group fills the whole box, and the link and
    // the version label share its top row (link at x 16, label at x 147).
    box.setBounds(0, 0, 294, 137);
    EXPECT_EQ(box.group.getText(), "About");
    EXPECT_EQ(box.group.getBounds(), juce::Rectangle<int>(0, 0, 294, 137));
    EXPECT_EQ(box.manualLink->getBounds(), juce::Rectangle<int>(16, 23, 115, 14));
    EXPECT_EQ(box.versionLabel.getBounds(), juce::Rectangle<int>(147, 23, 131, 15));
    EXPECT_EQ(box.versionLabel.getText(), "version X.X.X");
    EXPECT_EQ(box.manualLink->getButtonText(), "user manual");
    EXPECT_FALSE(box.versionLabel.isEditable());
    EXPECT_FALSE(box.manualLink->getWantsKeyboardFocus());
    // The box loads one typeface and gives it to the version label at height 15, so both the
    // pointer and the height are compared.
    EXPECT_NE(box.typeface, nullptr);
    EXPECT_EQ(box.versionLabel.getFont().getTypefacePtr(), box.typeface);
    EXPECT_EQ(box.versionLabel.getFont().getHeight(), 15.0f);

    // The link's font: the kit typeface, 14 high, underlined (as it paints).
    juce::Image probe(juce::Image::ARGB, 115, 14, true);
    {
        // The link is painted into an image of its own bounds, 115 by 14; the inner scope destroys
        // the Graphics before the probe's pixels are read.
        juce::Graphics g(probe);
        box.manualLink->paintEntireComponent(g, false);
    }
    // Any one of three pixels in the lowest two rows is enough, so the check passes wherever along
    // the row the underline begins.
    EXPECT_TRUE(painted(probe, 2, 13) || painted(probe, 5, 13) || painted(probe, 10, 12)) << "the underline";

    // By default the target is a local file URL made from the default manual path, so it prints
    // with the file scheme.
    const auto target = box.manualLink->getURL();
    EXPECT_TRUE(target.isLocalFile());
    EXPECT_EQ(target.getLocalFile().getFullPathName(), juce::String(Kivo::AboutBox::defaultManualPath));
    EXPECT_TRUE(target.toString(false).startsWith("file://"));
    snapshot(render(box), "about_box_default", 3);

    juce::String version("version 2.3.1");
    // Setting the version replaces the label's whole text; setting the manual path changes only
    // the link's target, and the caption stays "user manual".
    box.SetAboutVersion(version);
    juce::String manual("/Library/Application Support/Kivo Technologies/Documentation/QuinTaraPro-Documentation.pdf");
    box.SetManualURL(manual);
    EXPECT_EQ(box.versionLabel.getText(), "version 2.3.1");
    EXPECT_EQ(box.manualLink->getURL().getLocalFile().getFullPathName(), manual);
    EXPECT_EQ(box.manualLink->getButtonText(), "user manual");
    snapshot(render(box), "about_box_set", 3);
}

} // namespace aboutbox_test
