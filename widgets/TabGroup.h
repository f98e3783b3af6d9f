#pragma once
// Kivo::TabGroup: a row of toggle buttons in one radio group, laid out left
// to right in tab-id order, with the picture of the current tab painted
// behind them. The owner hears of every change of the current tab.

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>

namespace Kivo {

class ITabButton : public juce::ToggleButton
{
public:
    using juce::ToggleButton::ToggleButton;
    virtual int getBtnWidth() const = 0;
    virtual const juce::Image& getBtnImage() const = 0;
};

// A tab with a picture that the bar paints behind its tabs while it is current.
class TabImgButton : public ITabButton
{
public:
    TabImgButton(const juce::String& caption, int width, const juce::Image& image);
    ~TabImgButton() override;

    void paintButton(juce::Graphics&, bool isMouseOver, bool isButtonDown) override;
    int getBtnWidth() const override { return btnWidth; }
    const juce::Image& getBtnImage() const override { return btnImage; }

private:
    int btnWidth;
    juce::Font font;
    juce::Image btnImage;
};

class TabTextButton : public ITabButton
{
public:
    TabTextButton(const juce::String& caption, int width, int height, const juce::Justification& justification);
    ~TabTextButton() override;

    void paintButton(juce::Graphics&, bool isMouseOver, bool isButtonDown) override;
    int getBtnWidth() const override { return btnWidth; }
    const juce::Image& getBtnImage() const override { return btnImage; }

private:
    int btnWidth;
    [[maybe_unused]] int btnHeight; // kept, not read
    juce::Justification justification;
    juce::Font font;
    juce::Image btnImage; // always empty
};

class Tab
{
public:
    virtual ~Tab() = default;
    virtual void tabChanged(int tabId) = 0;
};

class TabGroup : public juce::Component, public juce::Button::Listener
{
public:
    TabGroup(Tab* owner, int radioGroupId);
    ~TabGroup() override;

    // A text tab; a tab with the same id is replaced (its button deleted).
    ITabButton* addTab(int tabId, const juce::String& text, int width, int height,
                       const juce::Justification& justification);
    ITabButton* addTab(int tabId, const juce::String& text, int width, int height);
    // An image tab, as high as the picture less 8 until the layout.
    ITabButton* addTab(int tabId, const juce::String& text, int width, const juce::Image& image);

    // Makes the tab current and tells the owner; the current tab again does nothing.
    void setCurrentTab(int tabId);
    int getCurrentTab() const noexcept { return currentTab; }
    ITabButton* getTab(int tabId) const;

    void paint(juce::Graphics&) override;
    void resized() override;
    void buttonClicked(juce::Button*) override;

private:
    ITabButton* insertTab(int tabId, std::unique_ptr<ITabButton> button, int width, int height);

    Tab* owner;          // not owned
    int radioGroupId;
    int barHeight = 0;   // from the first tab added
    int currentTab = -1; // -1: none
    std::map<int, std::unique_ptr<ITabButton>> tabs;
};

} // namespace Kivo
