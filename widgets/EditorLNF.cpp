/*
 * Holds the image-based drawing of the kit's widgets. drawStretchedBackground widens or crops a
 * background image for the labels. CCustomLookAndFeel draws combo boxes from three images, and
 * draws CFader knobs and faders from the frames of their image strip, falling back to the base
 * look-and-feel for other sliders. ToggleButtonLNF draws a toggle from on and off images, with
 * greyed copies while disabled and an optional letter over them, and plain table headers.
 * ImageLabel is a label painted over a stretched background.
 */
#include "EditorLNF.h"

#include "KitColours.h"
#include "KitResources.h"
#include "KivoFont.h"
#include "KnobWidgets.h"

#include <algorithm>
#include <cmath>

namespace Kivo {

void drawStretchedBackground(juce::Graphics& g, const juce::Image& image, int W, int H)
{
    // An invalid image or a zero width draws nothing; the height is capped at the image's, so rows
    // below the image stay unpainted.
    if (!image.isValid() || W <= 0)
        return;
    const int iw = image.getWidth();
    const int h = std::min(H, image.getHeight());
    if (h <= 0)
        return;
    // For a narrow image, the left half is drawn as is, the single column at its midpoint is
    // stretched over the middle, and the right half is drawn at the far end. With iw 20 and W 100,
    // columns 0–9 go to x 0–9, column 10 fills x 10–89, and columns 10–19 land at x 89–98.
    if (iw < W)
    {
        const int half = iw / 2;
        if (half > 0)
            g.drawImage(image, 0, 0, half, h, 0, 0, half, h);
        g.drawImage(image, half, 0, W - iw, h, half, 0, 1, h);
        if (half > 0)
            g.drawImage(image, W - half - 1, 0, half, h, half, 0, half, h);
    }
    else if (iw == W)
        g.drawImage(image, 0, 0, W, h, 0, 0, iw, image.getHeight());
    else
    {
        // For a wide image, c is half of W rounded up, taken from each end of the image so the
        // middle is cropped out. W 7 gives c 4, and the two halves overlap by one column.
        const int c = (W + 1) / 2;
        g.drawImage(image, 0, 0, c, h, 0, 0, c, h);
        g.drawImage(image, W - c, 0, c, h, iw - c, 0, c, h);
    }
}

} // namespace Kivo

// ---------------------------------------------------------------------------
// CCustomLookAndFeel

CCustomLookAndFeel::CCustomLookAndFeel()
    : comboLeftImage(Kivo::imageFromBlock(BinaryData::dropdownleft_png, BinaryData::dropdownleft_pngSize)),
      comboCentreImage(Kivo::imageFromBlock(BinaryData::dropdowncenter_png, BinaryData::dropdowncenter_pngSize)),
      comboRightImage(Kivo::imageFromBlock(BinaryData::dropdownright_png, BinaryData::dropdownright_pngSize))
{
    // Colours of the linear knob's scale ticks and their texts.
    setColour(tickColourId, Kivo::withKitAlpha(juce::Colours::white, 0.5f));
    // Both colours are looked up by drawLinearSliderBackground when it draws the scale.
    setColour(tickTextColourId, Kivo::withKitAlpha(juce::Colours::white, 0.7f));
}

CCustomLookAndFeel::~CCustomLookAndFeel() = default;

void CCustomLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int, int)
{
    g.fillAll(findColour(juce::PopupMenu::backgroundColourId));
}

void CCustomLookAndFeel::drawComboBox(juce::Graphics& g, int width, int, bool, int, int, int, int,
                                      juce::ComboBox& box)
{
    // A disabled box is drawn at 25% opacity.
    g.setOpacity(box.isEnabled() ? 1.0f : 0.25f);
    g.drawImageAt(comboLeftImage, 0, 0);
    // The centre image is drawn once at every x from 5 to width − 17, between the left image at 0
    // and the right image at width − 16.
    for (int x = 5; x <= width - 17; ++x)
        g.drawImageAt(comboCentreImage, x, 0);
    g.drawImageAt(comboRightImage, width - 16, 0);
}

void CCustomLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    // The text leaves 12 px at the right of the box and 1 px top and bottom.
    label.setBounds(0, 1, box.getWidth() - 12, box.getHeight() - 2);
    label.setFont(mainFont);
}

// Maps the knob's value to a frame of its strip; a disabled knob shows defaultValue. With 64
// frames over 0–1, v 0.5 gives trunc(63 × 0.5) = 31. v −0.1 gives −6, which wraps to 250 and so
// falls back to frame 0; v 1.5 gives 94, also frame 0. An empty or non-finite range or value gives
// 0.
int CCustomLookAndFeel::knobFrameIndex(const CFader& knob)
{
    const CImageList* list = knob.imageList;
    if (list == nullptr || list->frameCount == 0)
        return 0;
    const int n = list->frameCount;
    const double v = knob.isEnabled() ? knob.getValue() : knob.defaultValue;
    const double minimum = knob.getMinimum();
    const double span = knob.getMaximum() - minimum;
    if (!(span > 0.0) || !std::isfinite(span) || !std::isfinite(v))
        return 0;
    const double position = std::trunc(static_cast<double>(n - 1) * (v - minimum) / span);
    if (!std::isfinite(position))
        return 0;
    // Taken modulo 256, as a byte: values below the range wrap past the strip.
    double wrapped = std::fmod(position, 256.0);
    if (wrapped < 0.0)
        wrapped += 256.0;
    const int index = static_cast<int>(wrapped);
    return index < n ? index : 0;
}

void CCustomLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                                          float sliderPosProportional, float rotaryStartAngle, float rotaryEndAngle,
                                          juce::Slider& slider)
{
    // Sliders that are not CFader get the base rotary drawing.
    auto* knob = dynamic_cast<CFader*>(&slider);
    if (knob == nullptr)
    {
        juce::LookAndFeel_V2::drawRotarySlider(g, x, y, width, height, sliderPosProportional, rotaryStartAngle,
                                               rotaryEndAngle, slider);
        return;
    }
    if (knob->imageList == nullptr)
        return;
    // The chosen frame's rectangle is cut from the strip and drawn at (x, y) at its own size.
    const auto frame = knob->imageList->frame(knobFrameIndex(*knob));
    if (!frame.isEmpty())
    {
        g.setOpacity(knob->isEnabled() ? 1.0f : 0.25f);
        g.drawImage(knob->imageList->image, x, y, frame.getWidth(), frame.getHeight(), frame.getX(), frame.getY(),
                    frame.getWidth(), frame.getHeight());
    }
    // The value readout appears only on an enabled knob, in bold 12 pt, centred in its
    // readoutBounds.
    if (!knob->isEnabled())
        return;
    juce::Font font(readoutFont);
    font.setHeight(12.0f);
    font.setBold(true);
    g.setFont(font);
    g.setColour(findColour(juce::Slider::textBoxTextColourId));
    g.drawText(knob->getTextFromValue(knob->getValue()), knob->readoutBounds, juce::Justification::centred, false);
}

int CCustomLookAndFeel::getSliderThumbRadius(juce::Slider& slider)
{
    auto* knob = dynamic_cast<CFader*>(&slider);
    if (knob == nullptr)
        return Kivo::GeneralLNF::getSliderThumbRadius(slider);
    const CImageList* list = knob->imageList;
    // Without a strip the radius is 10. Otherwise it is 40% of the strip's height on a vertical
    // fader and 40% of frameSize on a horizontal one, so frameSize 30 gives 12.
    if (list == nullptr)
        return 10;
    if (slider.getSliderStyle() == juce::Slider::LinearVertical)
        return static_cast<int>(0.4 * list->image.getHeight());
    return static_cast<int>(0.4 * list->frameSize);
}

void CCustomLookAndFeel::drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height,
                                               float sliderPos, float minSliderPos, float maxSliderPos,
                                               juce::Slider::SliderStyle style, juce::Slider& slider)
{
    auto* knob = dynamic_cast<CFader*>(&slider);
    if (knob == nullptr)
    {
        Kivo::GeneralLNF::drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                                slider);
        return;
    }
    if (knob->imageList == nullptr || !std::isfinite(sliderPos))
        return;
    // The thumb always uses the strip's first frame.
    const auto frame = knob->imageList->frame(0);
    if (frame.isEmpty())
        return;
    const int w = frame.getWidth();
    const int h = frame.getHeight();
    const bool vertical = style == juce::Slider::LinearVertical;
    // The thumb is centred on sliderPos along the track and on the middle of the other axis, then
    // moved by the knob's offsets. With w 20, sliderPos 100 and thumbOffsetX 2, left is 100 − (10
    // + 2) = 88.
    const int cx = vertical ? x + width / 2 : static_cast<int>(sliderPos);
    const int cy = vertical ? static_cast<int>(sliderPos) : y + height / 2;
    const int left = cx - (static_cast<int>(w * 0.5) + knob->thumbOffsetX);
    const int top = cy - (static_cast<int>(h * 0.5) + knob->thumbOffsetY);
    // The overlay image goes under the thumb at shadowOpacity, only on an enabled fader.
    if (knob->thumbOverlayImage.isValid() && knob->isEnabled())
    {
        g.setOpacity(shadowOpacity);
        g.drawImageAt(knob->thumbOverlayImage, left, top);
    }
    g.setOpacity(knob->isEnabled() ? 1.0f : 0.5f);
    g.drawImage(knob->imageList->image, left, top, w, h, frame.getX(), frame.getY(), w, h);
}

void CCustomLookAndFeel::drawLinearSliderBackground(juce::Graphics& g, int x, int y, int width, int height,
                                                    float sliderPos, float minSliderPos, float maxSliderPos,
                                                    juce::Slider::SliderStyle style, juce::Slider& slider)
{
    auto* knob = dynamic_cast<CFader*>(&slider);
    if (knob == nullptr)
    {
        Kivo::GeneralLNF::drawLinearSliderBackground(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos,
                                                     style, slider);
        return;
    }
    // The radius lengthens the track so its ends reach under the thumb at either extreme.
    const float r = static_cast<float>(getSliderThumbRadius(slider));
    const juce::Colour c = slider.findColour(juce::Slider::trackColourId);
    const juce::Colour dark =
        c.overlaidWith(Kivo::withKitAlpha(juce::Colours::black, knob->isEnabled() ? 0.25f : 0.13f));
    const juce::Colour light = c.overlaidWith(juce::Colours::white.withAlpha(static_cast<juce::uint8>(0xC0)));
    const bool vertical = style == juce::Slider::LinearVertical;
    const int tw = knob->linearTrackWidth;
    const int tl = knob->linearTickLength;

    if (knob->scaleTicks != nullptr)
    {
        for (const auto& tick : *knob->scaleTicks)
        {
            // Ticks whose position is non-finite or beyond ±1e6 are skipped, so the conversion to
            // int stays in range.
            const double position = slider.getPositionOfValue(tick.value);
            if (!std::isfinite(position) || std::abs(position) > 1.0e6)
                continue;
            const int p = static_cast<int>(position);
            g.setColour(findColour(tickColourId));
            if (vertical)
            {
                // Each tick is drawn as two lines, tl long, on both sides of the track, leaving
                // the track itself clear.
                const int L = x + width / 2 - tw / 2;
                g.drawHorizontalLine(p, static_cast<float>(L - tl), static_cast<float>(L));
                g.drawHorizontalLine(p, static_cast<float>(L + tw), static_cast<float>(L + tw + tl));
                if (tick.showText)
                {
                    g.setColour(findColour(tickTextColourId));
                    g.setFont(g.getCurrentFont().withHeight(10.0f));
                    // A vertical fader's tick text is right-aligned across the whole width, 10 px
                    // high and centred on the tick.
                    const int right = width - 1;
                    g.drawText(tick.text, 0, p - 5, right, 10, juce::Justification::centredRight, false);
                }
            }
            else
            {
                const int T = y + height / 2 - tw / 2;
                g.drawVerticalLine(p, static_cast<float>(T - tl), static_cast<float>(T));
                g.drawVerticalLine(p, static_cast<float>(T + tw), static_cast<float>(T + tw + tl));
                if (tick.showText)
                {
                    g.setColour(findColour(tickTextColourId));
                    const juce::Font font = g.getCurrentFont().withHeight(10.0f);
                    g.setFont(font);
                    // A horizontal fader's tick text is centred on the tick, with its baseline 1
                    // px above the upper tick line.
                    const int baseline = T - tl - 1;
                    g.drawSingleLineText(tick.text, p, baseline, juce::Justification::horizontallyCentred);
                }
            }
        }
    }
    // Ticks are drawn even when the track is hidden.
    if (!knob->linearTrackVisible)
        return;
    juce::Rectangle<float> track;
    juce::ColourGradient gradient;
    if (vertical)
    {
        const float L = static_cast<float>(x + width / 2 - tw / 2);
        // The vertical track overhangs each end by r / 2. The horizontal one overhangs r / 2 + 2
        // at the left and r / 2 at the right. Both shade from dark to light across their
        // thickness.
        track = {L, static_cast<float>(y) - r / 2.0f, static_cast<float>(tw), static_cast<float>(height) + r};
        gradient = juce::ColourGradient(dark, track.getX(), 0.0f, light, track.getRight(), 0.0f, false);
    }
    else
    {
        const float T = static_cast<float>(y + height / 2 - tw / 2);
        track = {static_cast<float>(x) - r / 2.0f - 2.0f, T, static_cast<float>(width) + r + 2.0f,
                 static_cast<float>(tw)};
        gradient = juce::ColourGradient(dark, 0.0f, track.getY(), light, 0.0f, track.getBottom(), false);
    }
    g.setGradientFill(gradient);
    g.fillRoundedRectangle(track, knob->linearTrackCornerSize);
    // A thin translucent black outline is drawn over the filled track.
    g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0x4C)));
    g.drawRoundedRectangle(track, knob->linearTrackCornerSize, 0.5f);
}

// The readout edits on a double click only and never takes keyboard focus.
void CCustomLookAndFeel::InitFaderTextBox(juce::Label* label, bool)
{
    if (label == nullptr)
        return;
    label->setFont(readoutFont);
    label->setEditable(false, true, false);
    label->setWantsKeyboardFocus(false);
}

juce::Label* CCustomLookAndFeel::createSliderTextBox(juce::Slider& slider)
{
    // The base look-and-feel builds the text box, and the readout styling is then applied to it.
    auto* label = juce::LookAndFeel_V2::createSliderTextBox(slider);
    InitFaderTextBox(label, false);
    return label;
}

// ---------------------------------------------------------------------------
// Kivo::ToggleButtonLNF

namespace Kivo {

namespace {

juce::Image greyCopy(const juce::Image& image)
{
    // An invalid source yields an invalid copy, and drawToggleButton then draws no image for that
    // state.
    if (!image.isValid())
        return {};
    juce::Image copy = image.createCopy();
    copy.desaturate();
    return copy;
}

juce::Image letterImage(const juce::Image& like, const juce::Font& font, char letter, juce::Colour colour)
{
    if (!like.isValid())
        return {};
    // The letter goes on a transparent image the size of the off image, so it is scaled together
    // with the button image.
    juce::Image image(juce::Image::ARGB, like.getWidth(), like.getHeight(), true);
    juce::Graphics g(image);
    g.setColour(colour);
    g.setFont(font);
    // The char goes through unsigned char, so bytes above 127 become U+0080–U+00FF rather than
    // negative code points.
    g.drawFittedText(juce::String::charToString(static_cast<juce::juce_wchar>(static_cast<unsigned char>(letter))), 0,
                     0, image.getWidth(), image.getHeight(), juce::Justification::centred, 1, 0.7f);
    return image;
}

} // namespace

// By default the drawn size is capped at twice the larger width and height of the two images;
// setMaxSize replaces those caps.
ToggleButtonLNF::ToggleButtonLNF(const char* onData, int onSize, const char* offData, int offSize, char letterToDraw,
                                 juce::Colour onLetterColour, juce::Colour offLetterColour)
    : offImage(imageFromBlock(offData, offSize)), onImage(imageFromBlock(onData, onSize)),
      offDisabledImage(greyCopy(offImage)), onDisabledImage(greyCopy(onImage)),
      maxWidth(2 * std::max(onImage.getWidth(), offImage.getWidth())),
      maxHeight(2 * std::max(onImage.getHeight(), offImage.getHeight())), letter(letterToDraw)
{
    // A space means no letter, and the letter images then stay invalid.
    if (letter != ' ')
    {
        const juce::Font letterFont =
            getFont(Fonts::melbourne_bold_dat, static_cast<std::size_t>(Fonts::melbourne_bold_datSize), 10.0f);
        onLetterImage = letterImage(offImage, letterFont, letter, onLetterColour);
        offLetterImage = letterImage(offImage, letterFont, letter, offLetterColour);
    }
}

ToggleButtonLNF::~ToggleButtonLNF() = default;

void ToggleButtonLNF::setMaxSize(int width, int height)
{
    maxWidth = width;
    maxHeight = height;
}

void ToggleButtonLNF::setTextMustBeDrawn(bool shouldBeDrawn)
{
    textMustBeDrawn = shouldBeDrawn;
}

void ToggleButtonLNF::setFont(const juce::Font& newFont)
{
    font = newFont;
}

void ToggleButtonLNF::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool, bool)
{
    // The image is scaled into the button's size, capped at maxWidth × maxHeight; any text starts
    // just right of it.
    const int w = std::min(button.getWidth(), maxWidth);
    const int h = std::min(button.getHeight(), maxHeight);
    const bool on = button.getToggleState();
    const juce::Image* image = nullptr;
    // An enabled button shows the on or off image. A disabled one shows disabledImage when it is
    // valid, otherwise the grey copy for its state.
    if (button.isEnabled())
        image = on ? &onImage : &offImage;
    else if (disabledImage.isValid())
        image = &disabledImage;
    else
        image = on ? &onDisabledImage : &offDisabledImage;

    if (w > 0 && h > 0)
    {
        if (image->isValid())
            g.drawImage(*image, 0, 0, w, h, 0, 0, image->getWidth(), image->getHeight());
        const juce::Image& letterOver = on ? onLetterImage : offLetterImage;
        if (letter != ' ' && letterOver.isValid())
            g.drawImage(letterOver, 0, 0, w, h, 0, 0, letterOver.getWidth(), letterOver.getHeight());
    }
    if (textMustBeDrawn)
    {
        g.setColour(button.findColour(juce::ToggleButton::textColourId));
        g.setFont(font);
        if (!button.isEnabled())
            g.setOpacity(0.5f);
        // The text fills the width right of the image, in up to 10 lines, at half opacity while
        // disabled.
        g.drawFittedText(button.getButtonText(), w + 1, 0, button.getWidth() - w - 3, button.getHeight(),
                         juce::Justification::centredLeft, 10, 0.7f);
    }
}

// Left empty so that only the columns are painted on the header.
void ToggleButtonLNF::drawTableHeaderBackground(juce::Graphics&, juce::TableHeaderComponent&) {}

void ToggleButtonLNF::drawTableHeaderColumn(juce::Graphics& g, juce::TableHeaderComponent&,
                                            const juce::String& columnName, int, int width, int height, bool,
                                            bool isMouseDown, int columnFlags)
{
    if (isMouseDown)
        g.fillAll(juce::Colour(0x88AAAAAAu));
    int right = width - 4;
    // A sorted column gets a triangle at its right. For height 20 sorted forwards, the tip is at 7
    // and the base at 13, so it points up; sorted backwards they swap and it points down. The name
    // is then cut off at the triangle's left edge.
    if ((columnFlags & (juce::TableHeaderComponent::sortedForwards | juce::TableHeaderComponent::sortedBackwards)) != 0)
    {
        const float k = (columnFlags & juce::TableHeaderComponent::sortedForwards) != 0 ? 0.35f : 0.65f;
        const float tip = k * static_cast<float>(height);
        const float base = static_cast<float>(height) - tip;
        const float half = static_cast<float>(height) / 2.0f;
        const float left = static_cast<float>(right) - 1.25f * half;
        juce::Path triangle;
        triangle.addTriangle(left, base, left + half / 2.0f, tip, left + half, base);
        g.setColour(juce::Colour(0x99000000u));
        g.fillPath(triangle);
        right = static_cast<int>(left);
    }
    g.setColour(juce::Colours::grey);
    // A grey line along the bottom edge, inset 2 px at each side, underlines the column.
    g.drawLine(2.0f, static_cast<float>(height), static_cast<float>(width - 2), static_cast<float>(height), 1.0f);
    g.setColour(juce::Colours::lightgrey);
    g.setFont(font);
    g.drawFittedText(columnName, 4, 0, right - 4, height, juce::Justification::centredLeft, 1, 0.7f);
}

// ---------------------------------------------------------------------------
// Kivo::ImageLabel

ImageLabel::ImageLabel(juce::String name, juce::String text, const char* data, int size)
    : juce::Label(name, text), backgroundImage(imageFromBlock(data, size))
{
    // These colours style the TextEditor the label opens for editing.
    setJustificationType(juce::Justification::centred);
    setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(0x00FFFFFFu));
    setColour(juce::TextEditor::highlightedTextColourId, juce::Colours::black);
    setColour(juce::TextEditor::backgroundColourId, juce::Colours::white);
    setColour(juce::TextEditor::highlightColourId, juce::Colour(0xFFA5A5A5u));
}

ImageLabel::~ImageLabel() = default;

void ImageLabel::paint(juce::Graphics& g)
{
    // The stretched background goes down first, then the label's own text over it.
    drawStretchedBackground(g, backgroundImage, getWidth(), getHeight());
    juce::Label::paint(g);
}

} // namespace Kivo
