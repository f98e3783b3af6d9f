/*
 * Static helpers for the widget kit: writing a font's glyphs to a typeface file, painting a list
 * box frame, and formatting decibel values and fixed-precision numbers as text. Both formatters
 * rely on saturatedInt. It clamps a double to the int range before converting, so huge or infinite
 * values print as INT_MIN or INT_MAX instead of going through an out-of-range cast.
 */
#include "JuceUtils.h"

#include "KitColours.h"

#include <climits>
#include <cmath>

namespace Kivo {

namespace {

// Clamps to the int range, and the negated comparison sends NaN to INT_MIN as well. Example: 3e10
// gives INT_MAX, and -7.9 gives -7 because the cast truncates toward zero.
juce::String saturatedInt(double r)
{
    if (!(r > static_cast<double>(INT_MIN)))
        return juce::String(INT_MIN);
    if (r >= static_cast<double>(INT_MAX))
        return juce::String(INT_MAX);
    return juce::String(static_cast<int>(r));
}

} // namespace

bool JuceUtils::serialiseFont(const juce::Font& font, juce::File& file, int numChars)
{
    if (numChars <= 0 || file.isDirectory())
        return false;
    const juce::Typeface::Ptr source = font.getTypefacePtr();
    if (source == nullptr)
        return false;

    juce::CustomTypeface typeface;
    // The ascent is taken from the font at its current height, and the space is the default
    // character for characters without a glyph.
    typeface.setCharacteristics(font.getTypefaceName(), font.getAscent(), font.isBold(), font.isItalic(), ' ');
    typeface.addGlyphsFromOtherTypeface(*source, 0, numChars);

    // Opening the file itself would append to what it holds; readers take
    // the first stream, so they would keep getting the old typeface.
    juce::TemporaryFile temp(file, juce::TemporaryFile::useHiddenFile);
    {
        // The inner scope closes the stream before the temporary file is moved over the target.
        juce::FileOutputStream out(temp.getFile(), 32768);
        if (!out.openedOk())
            return false;
        if (!typeface.writeToStream(out))
            return false;
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    return temp.overwriteTargetFileWithTemporary();
}

void JuceUtils::drawListBoxBackground(juce::Graphics& g, float x, float y, float w, float h)
{
    juce::Graphics::ScopedSaveState state(g);
    // The half-pixel offset centres the one-pixel strokes on pixel rows and columns.
    x += 0.5f;
    y += 0.5f;
    g.setColour(juce::Colours::black);
    g.setOpacity(0.15f);
    // Two faint black outlines, the second one pixel lower, sit outside the grey frame.
    g.drawRoundedRectangle(x, y, w, h, 4.0f, 1.0f);
    g.setOpacity(0.08f);
    g.drawRoundedRectangle(x, y + 1.0f, w, h, 4.0f, 1.0f);
    g.setColour(juce::Colour::greyLevel(0.32f));
    g.setOpacity(1.0f);
    g.drawRoundedRectangle(x + 1.0f, y + 1.0f, w - 2.0f, h - 2.0f, 3.0f, 1.0f);
    g.setColour(juce::Colours::white);
    g.setOpacity(0.2f);
    g.drawRoundedRectangle(x + 1.0f, y + 1.0f, w - 2.0f, 2.0f, 3.0f, 1.0f);
    g.setColour(juce::Colour::greyLevel(0.23f));
    g.setOpacity(1.0f);
    g.fillRoundedRectangle(x + 1.5f, y + 1.5f, w - 3.0f, h - 3.0f, 2.0f);
}

juce::String JuceUtils::DBToString(float dB)
{
    if (!(dB > -144.0f)) // also NaN
        return "-inf";
    // Rounds to the nearest tenth, with halves going upward. Example: -3.25 gives floor(-32.5 +
    // 0.5) * 0.1 = -3.2.
    const float r = std::floor(dB * 10.0f + 0.5f) * 0.1f;
    // Example: -123.4 prints as -123.
    if (r <= -100.0f)
        return saturatedInt(static_cast<double>(r)); // toward zero
    // r can only be infinite for +inf input or a dB large enough for the scaling by 10 to
    // overflow; it then prints INT_MAX.
    if (!std::isfinite(r))
        return saturatedInt(static_cast<double>(r));
    return juce::String(r, 1);
}

juce::String JuceUtils::StringWithPrecision(double value, int decimals)
{
    if (decimals <= 0)
    {
        if (std::isnan(value))
            return "0";
        // nearbyint follows the current rounding mode, which by default rounds to nearest even:
        // 2.5 gives 2 and 3.5 gives 4.
        return saturatedInt(std::nearbyint(value));
    }
    return juce::String(value, decimals);
}

} // namespace Kivo
