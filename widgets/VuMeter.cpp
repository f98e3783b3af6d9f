/*
 * Builds and draws a level meter and a matching dB scale from cached images. VuMeter::resized
 * rebuilds the background, a dimmed copy and the lit bar for the current size and orientation.
 * paint draws the background, then the part of the bar given by the value from 0 to 1, cropped
 * from the end the bar grows from. Scale works out a tick position for each divider level once;
 * its resized draws ticks and labels into an image that paint only copies. Products pass through
 * wholePart so that no conversion to int overflows.
 */
#include "VuMeter.h"

#include "KitColours.h"
#include "FaderScale.h"
#include "KitResources.h"
#include "lipc/lipc_gain.h"

#include <cmath>

namespace Kivo {

namespace {

// Whole part of a product that stays inside the component, or `fallback`.
int wholePart(float v, int fallback = 0) noexcept
{
    // Infinite or NaN values, and values beyond a million pixels, would overflow or be undefined
    // as int, so they give the fallback.
    if (!std::isfinite(v) || std::abs(v) > 1.0e6f)
        return fallback;
    return static_cast<int>(v);
}

// The image turned a quarter turn so that its bottom end becomes the left end.
juce::Image quarterTurn(const juce::Image& source)
{
    // Width and height are swapped; for example, an 8 by 100 source gives a 100 by 8 image.
    juce::Image turned(juce::Image::ARGB, source.getHeight(), source.getWidth(), true);
    juce::Graphics g(turned);
    // Rotating a quarter turn in y-down coordinates sends (x, y) to (-y, x), and shifting by the
    // source height gives (h - y, x), so the source's bottom row becomes column 0.
    g.drawImageTransformed(source, juce::AffineTransform::rotation(juce::MathConstants<float>::halfPi)
                                       .translated(static_cast<float>(source.getHeight()), 0.0f));
    return turned;
}

const float scVURescaleFrom[2] = {0.0f, 0.75f};
const float scVURescaleTo[2] = {0.0f, 1.0f};
const float scaleDividerdB[] = {-3.0f, -6.0f, -10.0f, -16.0f, -22.0f, -32.0f, -60.0f};

} // namespace

VuMeter::VuMeter(meterOrientation newOrientation)
    : orientation(newOrientation), captionLabel(std::make_unique<juce::Label>(juce::String(), juce::String()))
{
    addAndMakeVisible(*captionLabel);
    captionLabel->setJustificationType(orientation == horizontal ? juce::Justification::centredLeft
                                                                 : juce::Justification::horizontallyCentred);
    captionLabel->setBorderSize(juce::BorderSize<int>(0));
    setLabelColour(juce::Colours::white);
    if (orientation == horizontal)
        setSize(200, 12);
    else
        setSize(12, 200);
}

VuMeter::~VuMeter()
{
    captionLabel.reset();
}

void VuMeter::setValue(float newValue)
{
    // NaN reads as silence (0). A repaint happens only when the limited value actually changes.
    const float clamped = std::isnan(newValue) ? 0.0f : juce::jlimit(0.0f, 1.0f, newValue);
    if (clamped != value)
    {
        value = clamped;
        repaint();
    }
}

void VuMeter::setVuMeterEnabled(bool enabled)
{
    if (enabled == meterEnabled)
        return;
    meterEnabled = enabled;
    // Only the caption colour switches here; paint picks the dimmed background and skips the bar
    // while the meter is disabled.
    captionLabel->setColour(juce::Label::textColourId, meterEnabled ? labelColour : disabledLabelColour);
    repaint();
}

void VuMeter::setLabelColour(const juce::Colour& colour)
{
    // The enabled caption is drawn at 0.9 alpha and the disabled one at 0.4.
    labelColour = withKitAlpha(colour, 0.9f);
    disabledLabelColour = withKitAlpha(colour, 0.4f);
    captionLabel->setColour(juce::Label::textColourId, meterEnabled ? labelColour : disabledLabelColour);
}

void VuMeter::setLabel(const char* text)
{
    captionLabel->setText(juce::String::fromUTF8(text != nullptr ? text : ""), juce::dontSendNotification);
}

void VuMeter::setLabelFont(juce::Font* font)
{
    if (font != nullptr)
        captionLabel->setFont(*font);
}

void VuMeter::resized()
{
    const int W = getWidth(), H = getHeight();
    // Images are cleared first, so a size too small to build them leaves them invalid and paint
    // draws nothing.
    backgroundImage = {};
    dimmedBackgroundImage = {};
    barImage = {};
    const juce::Image off = imageFromBlock(BinaryData::meter_off_png, BinaryData::meter_off_pngSize);
    const juce::Image on = imageFromBlock(BinaryData::meter_on_png, BinaryData::meter_on_pngSize);
    if (orientation == horizontal)
    {
        captionLabel->setBounds(0, (H - 10) / 2, 30, 10);
        // The caption takes the left 30 pixels and the bar starts at x = 35. For the default 200
        // by 12 size, the bar is 165 long, the background 8 thick and the bar 4 thick.
        barLength = W - 35;
        backgroundThickness = H - 4 > 0 ? H - 4 : H;
        barThickness = backgroundThickness - 4 > 0 ? backgroundThickness - 4 : H;
        // A meter smaller than its margins has no images and draws nothing.
        if (barLength <= 0 || backgroundThickness <= 0 || barThickness <= 0 || !off.isValid() || !on.isValid())
            return;
        // The pictures are portrait, so they are scaled to thickness by length and then turned so
        // that the low end lies at the left.
        backgroundImage = quarterTurn(off.rescaled(backgroundThickness, barLength, juce::Graphics::mediumResamplingQuality));
        barImage = quarterTurn(on.rescaled(barThickness, barLength, juce::Graphics::mediumResamplingQuality));
    }
    else
    {
        captionLabel->setBounds(0, H - 11, W, 10);
        // The bar starts 6 pixels down, and the caption sits in the bottom 11. The default 12 by
        // 200 size gives a bar 177 long.
        barLength = H - 23;
        backgroundThickness = W - 4;
        barThickness = W - 8;
        if (barLength <= 0 || backgroundThickness <= 0 || barThickness <= 0 || !off.isValid() || !on.isValid())
            return;
        backgroundImage = off.rescaled(backgroundThickness, barLength, juce::Graphics::mediumResamplingQuality)
                              .createCopy();
        barImage = on.rescaled(barThickness, barLength, juce::Graphics::mediumResamplingQuality).createCopy();
        juce::Graphics g(backgroundImage);
        g.setColour(kitColour(1.0f, 0.6f, 0.1f, meterEnabled ? 0.2f : 0.1f));
        for (const float p : tickPositions)
        {
            // Ticks are measured up from the bottom. An unusable product gives barLength + 1,
            // which puts y at -1, above the image.
            const int y = barLength - wholePart(static_cast<float>(barLength) * p, barLength + 1);
            g.drawHorizontalLine(y, 2.0f, static_cast<float>(backgroundThickness + 1));
        }
    }
    // The lit bar is drawn at 0.75 alpha; the dimmed background, used while disabled, at 0.6 of
    // the normal one.
    barImage.multiplyAllAlphas(0.75f);
    dimmedBackgroundImage = backgroundImage.createCopy();
    dimmedBackgroundImage.multiplyAllAlphas(0.6f);
}

void VuMeter::paint(juce::Graphics& g)
{
    const juce::Image& background = meterEnabled ? backgroundImage : dimmedBackgroundImage;
    if (!background.isValid() || !barImage.isValid())
        return;
    if (orientation == horizontal)
        g.drawImageAt(background, 35, 2);
    else
        g.drawImageAt(background, 2, 6);
    if (!meterEnabled)
        return;
    const int imageW = barImage.getWidth(), imageH = barImage.getHeight();
    if (orientation == horizontal)
    {
        // The turned bar image is barLength wide, so source and destination widths match. At value
        // 0.5 and length 165, 82 pixels are drawn, 4 pixels down.
        const int width = wholePart(static_cast<float>(barLength) * value);
        const int source = wholePart(static_cast<float>(imageW) * value);
        if (width < 1 || source < 1)
            return;
        g.drawImage(barImage, 35, (backgroundThickness - barThickness) / 2 + 2, width, barThickness, 0, 0, source, imageH);
    }
    else
    {
        // The bar grows upward: the bottom rows of the image go to the bottom of the background.
        // At value 0.25 and length 177, 44 rows from source row 132 are drawn at y = 138.
        const int h = wholePart(static_cast<float>(imageH) * value);
        const int d = wholePart(value * static_cast<float>(barLength));
        if (h < 1 || d < 1)
            return;
        g.drawImage(barImage, (backgroundThickness - barThickness) / 2 + 2,
                    wholePart((1.0f - value) * static_cast<float>(barLength) + 6.0f), barThickness, d, 0,
                    wholePart((1.0f - value) * static_cast<float>(imageH)), imageW, h);
    }
}

Scale::Scale(const juce::String& name) : juce::Component(name)
{
    for (const float d : scaleDividerdB)
    {
        dividerValues.push_back(d);
        // Each position is the fraction of the scale's usable length, from the bottom, at which
        // that level's tick sits.
        dividerPositions.push_back(LIPC::linearRescale(LIPC::dBToPTGainParameter(d), scVURescaleFrom, scVURescaleTo));
    }
}

Scale::~Scale() = default;

void Scale::resized()
{
    const int W = getWidth(), H = getHeight();
    scaleImage = {};
    // L is the drawable length between the top and bottom margins.
    const int L = H - bottomMargin - topMargin;
    // A scale smaller than its margins has no usable length: nothing is drawn.
    if (W <= 0 || H <= 0 || L <= 0)
        return;
    scaleImage = juce::Image(juce::Image::ARGB, W, H, true);
    juce::Graphics g(scaleImage);
    const juce::Colour base = findColour(juce::Label::textColourId, false);

    float textHeight = 0.0f;
    if (font != nullptr)
    {
        const float ownHeight = font->getHeight();
        // The graphics context keeps its own copy of the font, so the shared font is put back to
        // its own height right after.
        if (fontHeight > 0.0f)
            font->setHeight(fontHeight);
        textHeight = font->getHeight();
        g.setFont(*font);
        font->setHeight(ownHeight);
    }
    else
    {
        juce::Font current = g.getCurrentFont();
        if (fontHeight > 0.0f)
            current.setHeight(fontHeight);
        textHeight = current.getHeight();
        g.setFont(current);
    }

    int tickX0, tickX1, extraX0, extraX1, labelX;
    // With rightOfMeter set, ticks start at the left edge and labels follow them; otherwise ticks
    // hug the right edge and labels start at x = 2.
    if (rightOfMeter != 0)
    {
        tickX0 = 0;
        tickX1 = tickLength;
        extraX0 = tickLength + 2;
        extraX1 = tickLength + 4;
        labelX = tickLength + 4;
    }
    else
    {
        tickX0 = W - tickLength;
        tickX1 = W;
        extraX0 = 0;
        extraX1 = 2;
        labelX = 2;
    }
    const int labelW = W - 2 - tickLength;

    for (std::size_t i = 0; i < dividerPositions.size(); ++i)
    {
        const float product = dividerPositions[i] * static_cast<float>(L);
        if (!std::isfinite(product) || std::abs(product) > 1.0e6f)
            continue;
        // Measured up from the bottom margin; a tick that would land above the image is skipped.
        const int y = topMargin + L - static_cast<int>(product);
        if (y < 0)
            continue;
        g.setColour(base);
        g.drawHorizontalLine(y, static_cast<float>(tickX0), static_cast<float>(tickX1));
        if (i >= dividerValues.size())
            continue;
        bool stroke = false;
        // dividerLabelText decides the text and whether a short extra stroke is drawn between tick
        // and label.
        const juce::String text = dividerLabelText(dividerValues[i], 0, stroke);
        if (text.isEmpty())
            continue;
        if (stroke)
        {
            g.setColour(withKitAlpha(base, 0.3f));
            g.drawHorizontalLine(y, static_cast<float>(extraX0), static_cast<float>(extraX1));
        }
        g.setColour(withKitAlpha(base, 0.8f));
        // The label is centred vertically on its tick.
        g.drawText(text, labelX, wholePart(static_cast<float>(y) - textHeight / 2.0f), labelW,
                   wholePart(textHeight), juce::Justification::centredLeft, true);
    }
}

void Scale::paint(juce::Graphics& g)
{
    if (scaleImage.isValid())
        g.drawImage(scaleImage, 0, 0, getWidth(), getHeight(), 0, 0, scaleImage.getWidth(), scaleImage.getHeight());
}

} // namespace Kivo
