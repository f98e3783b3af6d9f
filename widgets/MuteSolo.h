#pragma once
// Kivo::MuteButton and Kivo::SoloButton: image buttons for a client's mute
// and solo state. Each keeps a state of its own (not JUCE's toggle state),
// maps the client state flags onto it, shows it with an embedded image and a
// letter ("M", "S") and records the modifiers of the last click for its
// owner. Clicks set a provisional state; the owner's timer feeds the flags
// back through setClientState. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace Kivo {

// Client state flag bits the buttons show.
namespace ClientFlags {
inline constexpr int muted = 0x1;
inline constexpr int soloed = 0x2;
inline constexpr int mutedBySolo = 0x4;
inline constexpr int soloSafe = 0x10000;
} // namespace ClientFlags

// The image drawn into a W x H button: the centred W x H part of a larger
// image when the button is at least 0.75 of its width, else the whole image
// scaled.
void drawButtonImage(juce::Graphics& g, const juce::Image& image, int W, int H);

class MuteButton : public juce::Button
{
public:
    enum eState : std::int32_t
    {
        off = 0,
        on = 1,
        tristate = 2
    };

    explicit MuteButton(const juce::String& name = {});
    ~MuteButton() override;

    void resized() override;
    void clicked(const juce::ModifierKeys& mods) override;
    void paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;

    void setClientState(int flags);
    void setState(eState s);
    juce::ModifierKeys modifier() const noexcept { return lastModifiers; }
    eState getState() const noexcept { return state; }

    eState state = off;
    juce::ModifierKeys lastModifiers;
    juce::Image offImage, onImage, tristateImage, disabledImage;
    juce::Label letterLabel;
    juce::Font letterFont;
};

class SoloButton : public juce::Button
{
public:
    enum eState : std::int32_t
    {
        off = 0,
        on = 1,
        blinking = 2,
        grey = 3
    };

    explicit SoloButton(const juce::String& name = {});
    ~SoloButton() override;

    void resized() override;
    void clicked(const juce::ModifierKeys& mods) override;
    void paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;

    void setClientState(int flags);
    void setState(eState s);
    juce::ModifierKeys modifier() const noexcept { return lastModifiers; }
    eState getState() const noexcept { return state; }

    // One tick of the blink (the owner's 50 ms timer): 10 lit, 11 dark.
    void triggerBlink();
    // The image of the current state and blink phase; sets the letter colour.
    const juce::Image& imageToBeDrawn();

    eState state = off;
    int blinkCount = 0;
    juce::ModifierKeys lastModifiers;
    juce::Image offImage, onImage, disabledImage;
    juce::Label letterLabel;
    juce::Font letterFont;

private:
    void setLetterColour(juce::Colour colour);
};

} // namespace Kivo
