// Kivo::TabGroup: layout in tab-id order, the current tab and its picture.
#include "TabGroup.h"
#include "widget_fixture.h"

namespace tabgroup_test {

// Records every id that tabChanged reports, in order, so tests can check both the count and the
// sequence of notifications.
struct Owner : Kivo::Tab
{
    std::vector<int> changes;
    void tabChanged(int tabId) override { changes.push_back(tabId); }
};

// The default 188x40 size equals the bar's width for tabs of 100 and 80 after the 8-pixel left
// margin.
juce::Image picture(juce::Colour colour, int width = 188, int height = 40)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    g.fillAll(colour);
    return image;
}

// Both insertion orders must give the same layout. Tabs are placed left to right by ascending id
// starting at x=8, so the width is 8+100+80=188, and the height comes from the 40-pixel picture.
TEST(TabGroup, ImageTabsLayOutInIdOrder)
{
    for (const bool tenFirst : {true, false})
    {
        SCOPED_TRACE(tenFirst);
        Owner owner;
        Kivo::TabGroup bar(&owner, 7);
        const auto pic = picture(juce::Colours::darkblue);
        if (tenFirst)
        {
            bar.addTab(10, "Ten", 100, pic);
            bar.addTab(20, "Twenty", 80, pic);
        }
        else
        {
            bar.addTab(20, "Twenty", 80, pic);
            bar.addTab(10, "Ten", 100, pic);
        }
        EXPECT_EQ(bar.getWidth(), 188);
        EXPECT_EQ(bar.getHeight(), 40);
        EXPECT_EQ(bar.getTab(10)->getBounds(), juce::Rectangle<int>(8, 0, 100, 40));
        EXPECT_EQ(bar.getTab(20)->getBounds(), juce::Rectangle<int>(108, 0, 80, 40));
        // Every tab button takes the radio group id passed to the bar's constructor.
        EXPECT_EQ(bar.getTab(10)->getRadioGroupId(), 7);
        EXPECT_FALSE(bar.getTab(10)->getWantsKeyboardFocus());
        EXPECT_EQ(bar.getCurrentTab(), -1) << "adding selects nothing";
        EXPECT_TRUE(owner.changes.empty());
    }
}

// Setting the same current tab twice must notify the owner only once.
TEST(TabGroup, CurrentTabTellsTheOwnerOnce)
{
    Owner owner;
    Kivo::TabGroup bar(&owner, 7);
    bar.addTab(10, "Ten", 100, picture(juce::Colours::darkblue));
    bar.addTab(20, "Twenty", 80, picture(juce::Colours::darkred));
    bar.setCurrentTab(20);
    bar.setCurrentTab(20);
    EXPECT_EQ(owner.changes, std::vector<int>{20});
    EXPECT_TRUE(bar.getTab(20)->getToggleState());
    EXPECT_FALSE(bar.getTab(10)->getToggleState());

    // A click on tab 10 (the toggle turns on, then the bar hears of it).
    bar.getTab(10)->setToggleState(true, juce::sendNotificationSync);
    // The toggle change reaches the bar as a click, so the owner hears about 10 and tab 20 turns
    // off.
    EXPECT_EQ(owner.changes, (std::vector<int>{20, 10}));
    EXPECT_FALSE(bar.getTab(20)->getToggleState()) << "one radio group";
    // Clicking the current tab again tells the owner nothing.
    bar.getTab(10)->setToggleState(true, juce::sendNotificationSync);
    EXPECT_EQ(owner.changes, (std::vector<int>{20, 10}));

    // A button of someone else is ignored.
    juce::ToggleButton stranger;
    // A button that is not one of the bar's tabs leaves the current tab unchanged.
    bar.buttonClicked(&stranger);
    EXPECT_EQ(bar.getCurrentTab(), 10);

    // The current tab's picture lies behind the buttons.
    const juce::Image image = widgettest::render(bar);
    // Pixel (2,20) lies in the margin left of the first tab, so it shows the current tab's
    // picture, the dark blue one belonging to tab 10.
    EXPECT_EQ(image.getPixelAt(2, 20), juce::Colours::darkblue);
    widgettest::snapshot(image, "tabgroup_images");
}

TEST(TabGroup, ReplacingATabDeletesItsButton)
{
    Owner owner;
    Kivo::TabGroup bar(&owner, 7);
    const auto pic = picture(juce::Colours::darkblue);
    juce::Component::SafePointer<juce::Component> first = bar.addTab(10, "Ten", 100, pic);
    bar.addTab(20, "Twenty", 80, pic);
    bar.addTab(10, "Ten again", 50, pic);
    // Re-adding id 10 deletes the old button, so the SafePointer reads null. Only two children
    // remain, and the width becomes 8+50+80=138.
    EXPECT_EQ(first.getComponent(), nullptr);
    EXPECT_EQ(bar.getWidth(), 138);
    EXPECT_EQ(bar.getNumChildComponents(), 2);
    EXPECT_EQ(bar.getTab(10)->getBounds(), juce::Rectangle<int>(8, 0, 50, 40));
    EXPECT_EQ(bar.getTab(20)->getBounds(), juce::Rectangle<int>(58, 0, 80, 40));
}

TEST(TabGroup, TextTabsPaintNoPicture)
{
    Owner owner;
    Kivo::TabGroup bar(&owner, 3);
    bar.addTab(1, "Controls", 90, 24);
    bar.addTab(2, "Settings", 90, 30, juce::Justification::centredLeft);
    // The second tab's height of 30 does not change the bar's height.
    EXPECT_EQ(bar.getHeight(), 24) << "the first tab's height";
    EXPECT_EQ(bar.getWidth(), 188);
    bar.setCurrentTab(2);
    const juce::Image image = widgettest::render(bar);
    EXPECT_FALSE(widgettest::painted(image, 2, 12)) << "nothing behind the tabs";
    // The current tab is drawn opaque, the other at half opacity.
    int brightest1 = 0, brightest2 = 0;
    // Columns 8 to 97 belong to tab 1 (90 wide), and columns 98 to 187 belong to tab 2.
    for (int y = 0; y < 24; ++y)
        for (int x = 8; x < 188; ++x)
        {
            const int a = image.getPixelAt(x, y).getAlpha();
            (x < 98 ? brightest1 : brightest2) = std::max(x < 98 ? brightest1 : brightest2, a);
        }
    EXPECT_EQ(brightest2, 255);
    // 0x7F is about half of 255, which matches the other tab being drawn at half opacity.
    EXPECT_LE(brightest1, 0x7F);
    EXPECT_GT(brightest1, 0);
    widgettest::snapshot(image, "tabgroup_texts");

    // An id without a tab becomes current and shows nothing.
    bar.setCurrentTab(99);
    EXPECT_EQ(owner.changes, (std::vector<int>{2, 99}));
    EXPECT_FALSE(widgettest::painted(widgettest::render(bar), 2, 12));
}

} // namespace tabgroup_test
