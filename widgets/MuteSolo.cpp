/*
 * Implements the mute and solo image buttons. Each constructor loads its state images from
 * embedded blocks, sizes the button to its off image and adds a letter label that lets clicks
 * through. setClientState maps client flag bits onto the button's own state, and setState repaints
 * only when that state changes. clicked toggles the state unless the option modifier is held, then
 * hands the click on to juce::Button. Painting chooses the image for the state (or the disabled
 * image) and passes it to drawButtonImage; the solo blink is advanced from outside by triggerBlink
 * and read back while painting.
 */
#include "MuteSolo.h"

#include "KitModifiers.h"
#include "KitResources.h"
#include "KivoFont.h"

namespace Kivo {

namespace {

juce::Image kitImage(const unsigned char* data, int size)
{
    return imageFromBlock(data, size);
}

juce::Font letterFontOf()
{
    return getFont(Fonts::melbourne_bold_dat, static_cast<std::size_t>(Fonts::melbourne_bold_datSize), 10.0f);
}

void setUpLetter(juce::Button& button, juce::Label& label, const juce::Font& font, const char* letter)
{
    label.setText(letter, juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, juce::Colours::white);
    label.setColour(juce::Label::backgroundColourId, juce::Colour(0x00000000u));
    label.setEditable(false, false, false);
    label.setFont(font);
    label.setJustificationType(juce::Justification::centred);
    // The label takes no clicks, so a press on the letter reaches the button underneath.
    label.setInterceptsMouseClicks(false, false);
    button.addAndMakeVisible(label);
}

void placeLetter(juce::Button& button, juce::Label& label, juce::Font& font)
{
    // Buttons narrower than 30 px get a 10 pt letter at the top edge; wider ones get 14 pt, moved
    // down 2 px. The font is the caller's member, so its height is kept between calls.
    const bool small = button.getWidth() < 30;
    font.setHeight(small ? 10.0f : 14.0f);
    label.setFont(font);
    label.setBounds(0, small ? 0 : 2, button.getWidth(), button.getHeight());
}

} // namespace

void drawButtonImage(juce::Graphics& g, const juce::Image& image, int W, int H)
{
    // An invalid image or a button with no area draws nothing.
    if (!image.isValid() || W <= 0 || H <= 0)
        return;
    const int w = image.getWidth();
    const int h = image.getHeight();
    // Cropping applies only when the image is larger on both axes and not much wider. For a 40x30
    // image in a 36x26 button, 36/40 = 0.9, so the source is cut at (2,2) as 36x26 and drawn
    // unscaled. A 60x30 image gives 0.6, so the whole image is scaled down.
    if (w > W && h > H && static_cast<double>(W) / static_cast<double>(w) >= 0.75)
        g.drawImage(image, 0, 0, W, H, (w - W) / 2, (h - H) / 2, W, H);
    else
        g.drawImage(image, 0, 0, W, H, 0, 0, w, h);
}

// ---------------------------------------------------------------------------
// MuteButton

MuteButton::MuteButton(const juce::String& name)
    : juce::Button(name),
      offImage(kitImage(BinaryData::btn_xlrg_red_off1x_png, BinaryData::btn_xlrg_red_off1x_pngSize)),
      onImage(kitImage(BinaryData::btn_xlrg_red_on1x_png, BinaryData::btn_xlrg_red_on1x_pngSize)),
      tristateImage(kitImage(BinaryData::led_square_red_tristate_png, BinaryData::led_square_red_tristate_pngSize)),
      disabledImage(kitImage(BinaryData::btn_xlrg_disabled1x_png, BinaryData::btn_xlrg_disabled1x_pngSize)),
      letterFont(letterFontOf())
{
    setUpLetter(*this, letterLabel, letterFont, "M");
    setSize(offImage.getWidth(), offImage.getHeight());
}

MuteButton::~MuteButton() = default;

void MuteButton::resized()
{
    placeLetter(*this, letterLabel, letterFont);
}

void MuteButton::setClientState(int clientFlags)
{
    setState((clientFlags & ClientFlags::muted) != 0 ? on : off);
}

void MuteButton::setState(eState s)
{
    // Setting the same state again costs no repaint.
    if (s == state)
        return;
    state = s;
    repaint();
}

void MuteButton::clicked(const juce::ModifierKeys& mods)
{
    const int kit = Modifiers::fromJuce(mods);
    // An automation gesture returns before lastModifiers is written, so modifier() still reports
    // the previous click's keys.
    if (Modifiers::isAutomationGesture(kit))
        return; // the DAW's gesture; the owner ignores it too
    lastModifiers = mods;
    // With option held, the state is left as it is, but the click is still passed on with its
    // modifiers recorded.
    if ((kit & Modifiers::option) == 0)
    {
        // A plain click toggles only between on and off; a tristate button keeps its tristate.
        if (state == on)
            setState(off);
        else if (state == off)
            setState(on);
    }
    juce::Button::clicked();
}

void MuteButton::paintButton(juce::Graphics& g, bool, bool)
{
    const juce::Image* image = &disabledImage;
    if (isEnabled())
        image = state == on ? &onImage : state == tristate ? &tristateImage : &offImage;
    drawButtonImage(g, *image, getWidth(), getHeight());
}

// ---------------------------------------------------------------------------
// SoloButton

SoloButton::SoloButton(const juce::String& name)
    : juce::Button(name),
      offImage(kitImage(BinaryData::btn_xlrg_red_off1x_png, BinaryData::btn_xlrg_red_off1x_pngSize)),
      onImage(kitImage(BinaryData::btn_xlrg_yellow_on1x_png, BinaryData::btn_xlrg_yellow_on1x_pngSize)),
      disabledImage(kitImage(BinaryData::btn_xlrg_disabled1x_png, BinaryData::btn_xlrg_disabled1x_pngSize)),
      letterFont(letterFontOf())
{
    setUpLetter(*this, letterLabel, letterFont, "S");
    setSize(offImage.getWidth(), offImage.getHeight());
}

SoloButton::~SoloButton() = default;

void SoloButton::resized()
{
    placeLetter(*this, letterLabel, letterFont);
}

void SoloButton::setLetterColour(juce::Colour colour)
{
    letterLabel.setColour(juce::Label::textColourId, colour);
}

void SoloButton::setClientState(int clientFlags)
{
    // The flags are checked in priority order. For example, 0x10006 (soloed, muted by solo and
    // solo safe) shows on.
    if ((clientFlags & ClientFlags::soloed) != 0)
        setState(on);
    else if ((clientFlags & ClientFlags::mutedBySolo) != 0)
        setState(blinking);
    else if ((clientFlags & ClientFlags::soloSafe) != 0)
        setState(grey);
    else
        setState(off);
}

void SoloButton::setState(eState s)
{
    if (s == state)
        return; // the same flags do not restart the blink
    state = s;
    switch (s)
    {
    case on: setLetterColour(juce::Colours::black); break;
    case grey: setLetterColour(juce::Colours::grey); break;
    case blinking:
        // A new blink starts at count 0, which is the lit phase.
        blinkCount = 0;
        setLetterColour(juce::Colours::white);
        break;
    default: setLetterColour(juce::Colours::white); break;
    }
    repaint();
}

void SoloButton::triggerBlink()
{
    if (state != blinking)
        return;
    // The count runs 0 to 20 and then wraps, 21 ticks per cycle. Counts 0–9 are lit and 10–20 are
    // dark.
    blinkCount = blinkCount <= 19 ? blinkCount + 1 : 0;
    repaint();
}

const juce::Image& SoloButton::imageToBeDrawn()
{
    switch (state)
    {
    case on: return onImage;
    case blinking:
        if (blinkCount <= 9)
        {
            // The letter colour is switched here, during painting, so the letter follows the blink
            // phase of the image being drawn.
            setLetterColour(juce::Colours::black);
            return onImage;
        }
        setLetterColour(juce::Colours::white);
        return offImage;
    // Off and grey both draw the off image; grey differs only in its letter colour.
    default: return offImage;
    }
}

void SoloButton::clicked(const juce::ModifierKeys& mods)
{
    const int kit = Modifiers::fromJuce(mods);
    if (Modifiers::isAutomationGesture(kit))
        return;
    lastModifiers = mods;
    if ((kit & Modifiers::option) == 0)
    {
        // With command held, the click toggles between grey and off, so on becomes grey. A plain
        // click turns on to off and every other state to on.
        if ((kit & Modifiers::command) != 0)
            setState(state == grey ? off : grey);
        else
            setState(state == on ? off : on);
    }
    juce::Button::clicked();
}

void SoloButton::paintButton(juce::Graphics& g, bool, bool)
{
    // A disabled button skips imageToBeDrawn, so its letter colour is not updated by the blink.
    const juce::Image& image = isEnabled() ? imageToBeDrawn() : disabledImage;
    drawButtonImage(g, image, getWidth(), getHeight());
}

} // namespace Kivo
