/*
 * Builds the kit's dark look-and-feel. The constructor loads fonts, images and the colour scheme,
 * and the overrides draw scroll bars, menus, combo boxes, shadowed labels and group outlines. For
 * a scaledSlider, drawLinearSlider has drawScaleImage render the ticks and labels once into a
 * 48-pixel-wide image. It keeps that image in the slider's scaleImageCache and stretches it on
 * every later paint, then draws the groove strip and the thumb. thumbWidth and thumbHeight follow
 * setSliderThumbImage, and getSliderThumbRadius is derived from them, which fixes both the scale's
 * travel and the thumb's vertical offset.
 */
#include "GeneralLNF.h"

#include "KitColours.h"
#include "KitResources.h"
#include "KivoFont.h"
#include "ScaledSlider.h"

#include <cmath>

namespace Kivo {

namespace {

// Passes the resource through to getFont, widening the int size to std::size_t.
juce::Font kitFont(const unsigned char* data, int size, float height)
{
    return getFont(data, static_cast<std::size_t>(size), height);
}

// A float coordinate as an int, or `fallback` when it is not a number or far
// outside any component (so no cast overflows).
int toPixel(float v, int fallback) noexcept
{
    // A NaN slider position, for example, turns into the fallback, so callers decide what a bad
    // coordinate means.
    if (!std::isfinite(v) || std::abs(v) > 1.0e6f)
        return fallback;
    return static_cast<int>(v);
}

// The minus of a negative scale label: a dash on the tick's row in the
// label's colour, one pixel before the number's ink and no further left than
// `leftmost`; the number moves right for it as far as `rightmost` allows. A
// faint stroke two pixels from the tick read as part of the tick ("2 4 6" on
// a scale of -6 to 6).
void drawMinus(juce::Graphics& g, juce::GlyphArrangement& label, int y, int leftmost, int rightmost)
{
    constexpr int length = 3;
    juce::Path ink;
    label.createPath(ink);
    // A label with no ink, such as spaces only, gets no dash.
    if (ink.isEmpty())
        return;
    auto bounds = ink.getBounds();
    // When the dash would start left of `leftmost`, the glyphs are moved right. Example: leftmost
    // 31, ink at x 32, so wanted is 32-1-3 = 28 and the shift is up to 3. With only 1 pixel of
    // room, the ink moves to 33 and the dash runs 31..32, 2 pixels long.
    if (const int wanted = static_cast<int>(std::floor(bounds.getX())) - 1 - length; wanted < leftmost)
    {
        const float room = std::max(0.0f, static_cast<float>(rightmost) - bounds.getRight());
        const float shift = std::min(static_cast<float>(leftmost - wanted), room);
        label.moveRangeOfGlyphs(0, -1, shift, 0.0f);
        bounds.translate(shift, 0.0f);
    }
    const int inkColumn = static_cast<int>(std::floor(bounds.getX()));
    const int start = std::max(leftmost, inkColumn - 1 - length);
    const int end = std::min(start + length, inkColumn); // never into the number
    if (end > start)
        g.fillRect(start, y, end - start, 1);
}

} // namespace

// Initialisation depends on declaration order in the header. linearThumbImage copies
// comboBoxImage, and thumbWidth and thumbHeight read sliderThumbImage, so both must be declared
// after the member they read.
GeneralLNF::GeneralLNF()
    : mainFont(kitFont(Fonts::melbourne_bold_dat, Fonts::melbourne_bold_datSize, 14.0f)),
      scaleFont(kitFont(Fonts::melbourne_bold_dat, Fonts::melbourne_bold_datSize, 10.0f)),
      readoutFont(kitFont(Fonts::PF_DinDisplay_Pro_reg_dat, Fonts::PF_DinDisplay_Pro_reg_datSize, 12.0f)),
      comboBoxImage(imageFromBlock(BinaryData2::qp_dropdown_send_png, BinaryData2::qp_dropdown_send_pngSize)),
      linearThumbImage(comboBoxImage),
      faderStripImage(imageFromBlock(BinaryData2::qp_fader_strip_png, BinaryData2::qp_fader_strip_pngSize)),
      faderShadowImage(imageFromBlock(BinaryData::fader_shadow_png, BinaryData::fader_shadow_pngSize)),
      sliderThumbImage(imageFromBlock(BinaryData::sliderknob1x_png, BinaryData::sliderknob1x_pngSize)),
      sliderThumbDisabledImage(
          imageFromBlock(BinaryData::sliderknob_disabled1x_png, BinaryData::sliderknob_disabled1x_pngSize)),
      thumbWidth(sliderThumbImage.getWidth()),
      thumbHeight(sliderThumbImage.getHeight())
{
    mainFont.setBold(true); // the stream's face is bold already: this keeps the typeface

    const juce::Colour grey3B = kitColour(0.2314f, 0.2314f, 0.2314f);
    const juce::Colour greyC1 = kitColour(0.76f, 0.76f, 0.76f);
    const juce::Colour grey1C = kitColour(0.11f, 0.11f, 0.11f);
    const juce::Colour greyF4 = kitColour(0.96f, 0.96f, 0.96f);
    const juce::Colour transparentBlack(0x00000000u);
    const juce::Colour halfWhite = withKitAlpha(juce::Colours::white, 0.5f);

    // Components look these colours up with findColour when they paint, so they must be set before
    // the look-and-feel is used.
    setColour(juce::PopupMenu::backgroundColourId, grey3B);
    setColour(juce::PopupMenu::textColourId, greyC1);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, grey1C);
    setColour(juce::PopupMenu::highlightedTextColourId, greyF4);
    setColour(juce::PopupMenu::headerTextColourId, greyC1);
    setColour(juce::TextEditor::backgroundColourId, kitColour(0.2314f, 0.9314f, 0.2314f));
    setColour(juce::TextEditor::highlightedTextColourId, juce::Colours::white);
    setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(0x00FFFFFFu));
    setColour(juce::TextEditor::highlightColourId, grey1C);
    setColour(juce::TextEditor::textColourId, greyC1);
    setColour(juce::TextEditor::backgroundColourId, transparentBlack);
    setColour(juce::TextEditor::outlineColourId, transparentBlack);
    // The slider text box colours apply to fader readouts; the box background and outline are
    // transparent.
    setColour(juce::Slider::textBoxTextColourId, juce::Colour(0xFFFFC000u));
    setColour(juce::Slider::textBoxBackgroundColourId, transparentBlack);
    setColour(juce::Slider::textBoxOutlineColourId, transparentBlack);
    setColour(juce::ComboBox::textColourId, halfWhite);
    setColour(juce::GroupComponent::outlineColourId, withKitAlpha(juce::Colours::white, 0.25f));
    setColour(juce::GroupComponent::textColourId, withKitAlpha(juce::Colours::white, 0.7f));
    setColour(juce::ListBox::backgroundColourId, transparentBlack);
    setColour(juce::ListBox::textColourId, greyC1);
    setColour(juce::ToggleButton::textColourId, halfWhite);
    setColour(juce::HyperlinkButton::textColourId, halfWhite);
    setColour(juce::Label::textColourId, halfWhite);
}

GeneralLNF::~GeneralLNF() = default;

juce::Font GeneralLNF::getFixedLabelFont() const
{
    return mainFont.withHeight(14.0f);
}

juce::Font GeneralLNF::getGroupComponentFont(juce::GroupComponent&) const
{
    return mainFont;
}

void GeneralLNF::setComboBoxImage(const char* data, int size)
{
    // Only the image changes. drawComboBox reads the new width on each paint.
    comboBoxImage = imageFromBlock(data, size);
}

void GeneralLNF::setSliderThumbImage(const char* data, int size)
{
    // With null data the thumb falls back to the fader cap image. The size fields are refreshed so
    // the thumb radius and the drawn size follow the new image.
    if (data == nullptr)
        sliderThumbImage = imageFromBlock(BinaryData::fader_cap_png, BinaryData::fader_cap_pngSize);
    else
        sliderThumbImage = imageFromBlock(data, size);
    thumbWidth = sliderThumbImage.getWidth();
    thumbHeight = sliderThumbImage.getHeight();
}

void GeneralLNF::setSliderThumbDisabledImage(const char* data, int size)
{
    // The size fields are not touched here, so the disabled image is drawn scaled to the enabled
    // thumb's size.
    if (data == nullptr)
        sliderThumbDisabledImage =
            imageFromBlock(BinaryData::sliderknob_disabled1x_png, BinaryData::sliderknob_disabled1x_pngSize);
    else
        sliderThumbDisabledImage = imageFromBlock(data, size);
}

juce::Font GeneralLNF::getTextButtonFont(juce::TextButton&, int)
{
    return mainFont;
}

// Draws nothing, so a scroll bar shows no arrow buttons; their size is 2 below.
void GeneralLNF::drawScrollbarButton(juce::Graphics&, juce::ScrollBar&, int, int, int, bool, bool, bool) {}

void GeneralLNF::drawScrollbar(juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height,
                               bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool, bool)
{
    // Only vertical bars are drawn: a translucent track, then a grey thumb with a light outline,
    // with 3-pixel corners.
    if (!isScrollbarVertical)
        return;
    const auto track = juce::Rectangle<int>(x, y, width, height).toFloat();
    const auto thumb = juce::Rectangle<int>(x, thumbStartPosition, width, thumbSize).toFloat();
    g.setColour(juce::Colour(0x64000000u));
    g.fillRoundedRectangle(track, 3.0f);
    g.setColour(juce::Colour(0xFF646464u));
    g.fillRoundedRectangle(thumb, 3.0f);
    g.setColour(juce::Colour(0xFFC3C3C3u));
    g.drawRoundedRectangle(thumb, 3.0f, 1.0f);
}

int GeneralLNF::getScrollbarButtonSize(juce::ScrollBar&)
{
    return 2;
}

void GeneralLNF::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    g.setColour(findColour(juce::PopupMenu::backgroundColourId));
    g.fillRect(0, 0, width, height);
}

juce::Font GeneralLNF::getPopupMenuFont()
{
    return mainFont;
}

void GeneralLNF::drawComboBox(juce::Graphics& g, int, int, bool, int, int, int, int, juce::ComboBox& box)
{
    // With no valid image the box body is not drawn, though its label still is.
    if (!comboBoxImage.isValid())
        return;
    const int W = box.getWidth();
    const int w = comboBoxImage.getWidth();
    const int half = w / 2;
    const int h = std::min(box.getHeight(), comboBoxImage.getHeight());
    if (h <= 0 || half <= 0)
        return;
    if (!box.isEnabled())
        g.setColour(withKitAlpha(juce::Colours::black, 0.3f));
    // Three parts: the left half, the single middle column stretched to fill, and the right half.
    // Example: a 55-pixel image in a 100-pixel box gives half = 27, a middle 45 wide from x 27,
    // and the right part at x 72. A box narrower than the image has no middle and its two halves
    // overlap.
    g.drawImage(comboBoxImage, 0, 0, half, h, 0, 0, half, h);
    if (W - w > 0)
        g.drawImage(comboBoxImage, half, 0, W - w, h, half, 0, 1, h);
    g.drawImage(comboBoxImage, W - half - 1, 0, half, h, half, 0, half, h);
}

juce::Font GeneralLNF::getComboBoxFont(juce::ComboBox&)
{
    return mainFont;
}

juce::Label* GeneralLNF::createComboBoxTextBox(juce::ComboBox&)
{
    // JUCE's ComboBox takes ownership of the returned label.
    auto* label = new juce::Label(juce::String(), juce::String());
    label->setColour(juce::TextEditor::backgroundColourId, juce::Colours::black);
    label->setColour(juce::Label::backgroundColourId, juce::Colours::black);
    label->setColour(juce::TextEditor::textColourId, juce::Colours::white);
    label->setColour(juce::Label::textColourId, juce::Colours::white);
    return label;
}

void GeneralLNF::drawLabel(juce::Graphics& g, juce::Label& label)
{
    // Order: background, then the offset shadow text, then the outline, and finally the V2 drawing
    // puts the real text over the shadow.
    g.fillAll(label.findColour(juce::Label::backgroundColourId));
    if (!label.isBeingEdited())
    {
        // A shadow one pixel right of and below the text JUCE draws next.
        const float a = label.isEnabled() ? 0.5f : 0.25f;
        const juce::Font font(getLabelFont(label));
        g.setColour(withKitAlphaMultiplied(juce::Colours::black, a));
        g.setFont(font);
        const auto border = label.getBorderSize();
        const float fontHeight = font.getHeight();
        // Lines allowed = label height / font height, at least 1. A 30-pixel label with a 14-pixel
        // font allows 2 lines. toPixel guards the division when the result is not a finite number.
        const int lines = fontHeight > 0.0f ? std::max(1, toPixel(static_cast<float>(label.getHeight()) / fontHeight, 1)) : 1;
        g.drawFittedText(label.getText(), border.getLeft() + 1, border.getTop() + 1,
                         label.getWidth() - 2 * border.getLeft(), label.getHeight() - 2 * border.getTop(),
                         label.getJustificationType(), lines, label.getMinimumHorizontalScale());
        // When not editing, the outline uses the same reduced alpha as the shadow.
        g.setColour(withKitAlphaMultiplied(label.findColour(juce::Label::outlineColourId), a));
    }
    else if (label.isEnabled())
        g.setColour(label.findColour(juce::Label::outlineColourId));
    g.drawRect(label.getLocalBounds());
    juce::LookAndFeel_V2::drawLabel(g, label);
}

void GeneralLNF::drawScaleImage(juce::Image& image, scaledSlider& slider)
{
    juce::Graphics g(image);
    g.setFont(scaleFont);
    const int H = image.getHeight();
    const int r = getSliderThumbRadius(slider);
    const int S = faderStripImage.getWidth();
    const int L = (30 - S) / 2;
    const int E = 2 * L + S;
    // The highlight replaces the groove: drawLinearSlider skips faderStripImage when
    // highlightBackground is nonzero.
    if (slider.highlightBackground != 0)
    {
        g.setColour(slider.highlightColour);
        g.fillRoundedRectangle(14.0f, 10.0f, static_cast<float>(S - 4), static_cast<float>(faderStripImage.getHeight() - 4),
                               10.0f);
    }
    const juce::Colour T = findColour(juce::Label::textColourId);
    FaderScale& scale = slider.getScale();
    const float travel = static_cast<float>(H - 2 * r);
    for (std::size_t i = 0; i < scale.dividerPositions.size(); ++i)
    {
        const float p = scale.dividerPositions[i];
        const float product = p * travel;
        if (!std::isfinite(product) || std::abs(product) > 1.0e6f)
            continue; // a position that is no number draws nothing
        const int y = (H - r) - static_cast<int>(product);
        const float fy = static_cast<float>(y);
        g.setColour(T);
        g.drawHorizontalLine(y, 0.0f, static_cast<float>(L));
        g.drawHorizontalLine(y, static_cast<float>(L + S), static_cast<float>(E - 1));
        // Labels are drawn only when enabled and when dividerValues has an entry for this mark;
        // extra positions get ticks alone.
        if (!slider.showDividerLabels || i >= scale.dividerValues.size())
            continue;
        bool stroke = false;
        const juce::String text = dividerLabelText(scale.dividerValues[i], scale.getPrecision(), stroke);
        if (text.isEmpty())
            continue;
        // Laid out as drawText lays it out, so that the minus can be placed
        // against the number's ink.
        const float boxWidth = static_cast<float>(45 - E);
        juce::GlyphArrangement label;
        label.addCurtailedLineOfText(scaleFont, text, 0.0f, 0.0f, boxWidth, true);
        // Each label sits in an 8-pixel-tall box centred on its tick row, starting 3 pixels right
        // of the tick area.
        label.justifyGlyphs(0, label.getNumGlyphs(), static_cast<float>(E + 3), fy - 4.0f, boxWidth, 8.0f,
                            juce::Justification::centredLeft);
        g.setColour(withKitAlpha(T, 0.8f));
        if (stroke)
            drawMinus(g, label, y, E + 1, image.getWidth());
        label.draw(g);
    }
}

void GeneralLNF::drawLinearSlider(juce::Graphics& g, int, int, int, int, float sliderPos, float, float,
                                  juce::Slider::SliderStyle, juce::Slider& slider)
{
    const int W = slider.getWidth();
    const int H = slider.getHeight();
    auto* scaled = dynamic_cast<scaledSlider*>(&slider);
    if (scaled != nullptr && H > 0)
    {
        // The scale is rendered only while the cache is null, at the slider's height at that
        // moment. After that the stored image is stretched to the current W x H.
        if (scaled->scaleImageCache == nullptr)
        {
            auto image = std::make_unique<juce::Image>(juce::Image::ARGB, 48, H, true);
            drawScaleImage(*image, *scaled);
            scaled->scaleImageCache = std::move(image);
        }
        const juce::Image& image = *scaled->scaleImageCache;
        g.drawImage(image, 0, 0, W, H, 0, 0, image.getWidth(), image.getHeight());
    }
    // The groove is drawn at x W/4, y 11 unless a highlight replaced it.
    if (scaled == nullptr || scaled->highlightBackground == 0)
        g.drawImageAt(faderStripImage, W / 4, 11);

    const bool enabled = slider.isEnabled();
    // The opacity also applies to the disabled thumb image, which is picked next.
    g.setOpacity(enabled ? 1.0f : disabledThumbOpacity);
    const juce::Image& thumb = enabled ? sliderThumbImage : sliderThumbDisabledImage;
    if (!thumb.isValid() || thumbWidth <= 0 || thumbHeight <= 0)
        return;
    const int halfThumb = thumbWidth / 2;
    // With W = 48 and a 30-pixel thumb, tx = 15 - 15 = 0. The thumb's centre is then at x 15, the
    // middle of a 6-pixel groove drawn at W/4 = 12.
    const int tx = W * halfThumb / 48 - halfThumb;
    // The thumb's top is the slider position minus the radius: position 100 with radius 23 gives y
    // 77.
    const int ty = toPixel(sliderPos - static_cast<float>(getSliderThumbRadius(slider)), 0);
    // A non-finite position leaves the thumb undrawn even though ty fell back to 0.
    if (!std::isfinite(sliderPos))
        return;
    g.drawImage(thumb, tx, ty, thumbWidth, thumbHeight, 0, 0, thumb.getWidth(), thumb.getHeight());
}

void GeneralLNF::drawLinearSliderBackground(juce::Graphics&, int, int, int, int, float, float, float,
                                            juce::Slider::SliderStyle, juce::Slider&)
{
}

void GeneralLNF::drawLinearSliderThumb(juce::Graphics& g, int, int, int, int, float, float, float,
                                       juce::Slider::SliderStyle, juce::Slider&)
{
    // Draws at a fixed 30x45 from the origin, ignoring the position arguments.
    g.drawImage(linearThumbImage, 0, 0, 30, 45, 0, 0, 30, 45);
}

int GeneralLNF::getSliderThumbRadius(juce::Slider&)
{
    // Half the thumb height plus one, so a 45-pixel thumb gives 23. This same value sets the
    // scale's travel and the thumb's offset.
    return thumbHeight / 2 + 1;
}

juce::Button* GeneralLNF::createSliderButton(juce::Slider&, bool isIncrement)
{
    const juce::Colour arrow = withKitAlpha(juce::Colours::white, 0.8f);
    // ArrowButton directions are fractions of a turn: 0.75 points up for increment and 0.25 points
    // down for decrement.
    return isIncrement ? new juce::ArrowButton("u", 0.75f, arrow) : new juce::ArrowButton("d", 0.25f, arrow);
}

void GeneralLNF::drawGroupComponentOutline(juce::Graphics& g, int width, int height, const juce::String& text,
                                           const juce::Justification& position, juce::GroupComponent& group)
{
    // The outline is inset by half a pixel and starts halfway down the caption's height. The
    // caption width is its text width plus 4 pixels each side, limited so it fits between the
    // corners.
    const juce::Font font = getGroupComponentFont(group);
    const float textH = font.getHeight();
    const float textEdgeGap = 4.0f, cornerSize = 5.0f;
    const float x = 0.5f, y = 0.5f + textH * 0.5f;
    const float w = std::max(0.0f, static_cast<float>(width) - 1.0f);
    const float h = std::max(0.0f, static_cast<float>(height) - 1.0f - textH * 0.5f);
    const float cs = std::min(cornerSize, std::min(w, h) * 0.5f);
    // Empty text gives a zero-width gap, so the outline closes on itself.
    const float textW = text.isEmpty() ? 0.0f
                                       : juce::jlimit(0.0f, std::max(0.0f, w - cs * 2.0f - textEdgeGap * 2.0f),
                                                      static_cast<float>(font.getStringWidth(text)) + textEdgeGap * 2.0f);
    float textX = cs + textEdgeGap;
    if (position.testFlags(juce::Justification::horizontallyCentred))
        textX = cs + (w - cs * 2.0f - textW) * 0.5f;
    else if (position.testFlags(juce::Justification::right))
        textX = w - cs - textW - textEdgeGap;

    // The outline leaves a gap for the caption.
    juce::Path outline;
    // The path starts at the right end of the caption gap and runs round clockwise to its left
    // end, leaving the gap open.
    outline.startNewSubPath(x + textX + textW, y);
    outline.lineTo(x + w - cs, y);
    outline.addArc(x + w - cs * 2.0f, y, cs * 2.0f, cs * 2.0f, 0.0f, juce::MathConstants<float>::halfPi);
    outline.lineTo(x + w, y + h - cs);
    outline.addArc(x + w - cs * 2.0f, y + h - cs * 2.0f, cs * 2.0f, cs * 2.0f, juce::MathConstants<float>::halfPi,
                   juce::MathConstants<float>::pi);
    outline.lineTo(x + cs, y + h);
    outline.addArc(x, y + h - cs * 2.0f, cs * 2.0f, cs * 2.0f, juce::MathConstants<float>::pi,
                   juce::MathConstants<float>::pi * 1.5f);
    outline.lineTo(x, y + cs);
    outline.addArc(x, y, cs * 2.0f, cs * 2.0f, juce::MathConstants<float>::pi * 1.5f,
                   juce::MathConstants<float>::twoPi);
    outline.lineTo(x + textX, y);

    // A disabled group draws both outline and caption at half alpha.
    const float alpha = group.isEnabled() ? 1.0f : 0.5f;
    g.setColour(group.findColour(juce::GroupComponent::outlineColourId).withMultipliedAlpha(alpha));
    g.strokePath(outline, juce::PathStrokeType(1.0f));
    g.setColour(group.findColour(juce::GroupComponent::textColourId).withMultipliedAlpha(alpha));
    g.setFont(font);
    // The caption is centred in the gap on the top row, clipped to the gap's width.
    g.drawText(text, juce::roundToInt(x + textX), 0, juce::roundToInt(textW), juce::roundToInt(textH),
               juce::Justification::centred, true);
}

} // namespace Kivo
