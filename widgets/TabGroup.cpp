/*
 * Draws the tab buttons and keeps the group's tabs in a map keyed and ordered by tab id. A click
 * on a button that is now on is looked up in the map and passed to setCurrentTab. That records the
 * id, tells the owner, then switches the button on without notifying and repaints the picture
 * behind the row. Each add widens the bar by the tab's width and takes the bar's height from the
 * first tab added; resized then places every button side by side starting at x = 8.
 */
#include "TabGroup.h"

#include "KitColours.h"
#include "KitResources.h"
#include "KivoFont.h"

namespace Kivo {

namespace {

juce::Font tabFont()
{
    return getFont(Fonts::melbourne_reg_dat, static_cast<std::size_t>(Fonts::melbourne_reg_datSize), 14.0f);
}

} // namespace

TabImgButton::TabImgButton(const juce::String& caption, int width, const juce::Image& image)
    : ITabButton(caption), btnWidth(width), font(tabFont()), btnImage(image)
{
    setButtonText(caption);
    setAlwaysOnTop(true);
}

TabImgButton::~TabImgButton() = default;

void TabImgButton::paintButton(juce::Graphics& g, bool, bool)
{
    g.setFont(font);
    const juce::Colour colour = isEnabled() ? juce::Colours::white : juce::Colours::grey;
    // A selected tab is drawn fully opaque and the others at half alpha; a disabled image tab also
    // turns grey.
    g.setColour(withKitAlpha(colour, getToggleState() ? 1.0f : 0.5f));
    // The text is centred in the button less its bottom 8 pixels.
    g.drawText(getButtonText(), 0, 0, getWidth(), getHeight() - 8, juce::Justification::centred, true);
}

TabTextButton::TabTextButton(const juce::String& caption, int width, int height, const juce::Justification& j)
    : ITabButton(caption), btnWidth(width), btnHeight(height), justification(j), font(tabFont())
{
    setButtonText(caption);
    setAlwaysOnTop(true);
}

TabTextButton::~TabTextButton() = default;

void TabTextButton::paintButton(juce::Graphics& g, bool, bool)
{
    g.setFont(font);
    g.setColour(withKitAlpha(juce::Colours::white, getToggleState() ? 1.0f : 0.5f));
    g.drawText(getButtonText(), getLocalBounds(), justification, true);
}

TabGroup::TabGroup(Tab* tabOwner, int groupId) : owner(tabOwner), radioGroupId(groupId)
{
    setAlwaysOnTop(true);
}

TabGroup::~TabGroup()
{
    for (auto& [id, button] : tabs)
        button->removeListener(this);
    tabs.clear();
}

ITabButton* TabGroup::insertTab(int tabId, std::unique_ptr<ITabButton> button, int width, int height)
{
    ITabButton* b = button.get();
    addAndMakeVisible(*b);
    b->setRadioGroupId(radioGroupId);
    b->setSize(width, height);
    b->addListener(this);
    // Replacing an id destroys the old button, which takes it out of the group as a child.
    tabs[tabId] = std::move(button); // deletes a replaced tab's button
    return b;
}

ITabButton* TabGroup::addTab(int tabId, const juce::String& text, int width, int height,
                             const juce::Justification& justification)
{
    ITabButton* b = insertTab(tabId, std::make_unique<TabTextButton>(text, width, height, justification), width, height);
    // Only the first tab sets the bar height; later tabs of other heights do not change it.
    if (barHeight == 0)
        barHeight = height;
    setSize(getWidth() + width, barHeight);
    repaint();
    return b;
}

ITabButton* TabGroup::addTab(int tabId, const juce::String& text, int width, int height)
{
    return addTab(tabId, text, width, height, juce::Justification::centred);
}

ITabButton* TabGroup::addTab(int tabId, const juce::String& text, int width, const juce::Image& image)
{
    ITabButton* b = insertTab(tabId, std::make_unique<TabImgButton>(text, width, image), width, image.getHeight() - 8);
    b->setWantsKeyboardFocus(false);
    if (barHeight == 0)
        barHeight = image.getHeight();
    setSize(getWidth() + width, barHeight);
    repaint();
    return b;
}

ITabButton* TabGroup::getTab(int tabId) const
{
    const auto it = tabs.find(tabId);
    return it != tabs.end() ? it->second.get() : nullptr;
}

void TabGroup::setCurrentTab(int tabId)
{
    if (tabId == currentTab)
        return;
    currentTab = tabId;
    // The owner's callback may delete this group, so nothing is touched afterwards if it did.
    juce::Component::BailOutChecker checker(this);
    if (owner != nullptr)
        owner->tabChanged(tabId);
    if (checker.shouldBailOut())
        return;
    if (auto* b = getTab(tabId))
        b->setToggleState(true, juce::dontSendNotification);
    repaint();
}

void TabGroup::buttonClicked(juce::Button* button)
{
    // Switching a tab on turns the others of its radio group off, and JUCE
    // reports those as clicks too: only a tab that is on can become current.
    if (button == nullptr || !button->getToggleState())
        return;
    // Clicks arrive as buttons, so the id is found by searching the map.
    for (const auto& [id, b] : tabs)
        if (b.get() == button)
        {
            setCurrentTab(id);
            return;
        }
}

void TabGroup::resized()
{
    int x = 8;
    for (const auto& [id, b] : tabs)
    {
        // Every button takes the bar's full height. Example: tabs 60 and 80 wide land at x = 8 and
        // x = 68, and the bar becomes 148 wide.
        b->setBounds(x, 0, b->getBtnWidth(), getHeight());
        x += b->getBtnWidth();
    }
    setSize(x, getHeight());
}

void TabGroup::paint(juce::Graphics& g)
{
    if (currentTab == -1)
        return;
    // Text tabs hold an empty picture, so only a current image tab shows anything behind the row.
    if (auto* b = getTab(currentTab))
        g.drawImageAt(b->getBtnImage(), 0, 0);
}

} // namespace Kivo
