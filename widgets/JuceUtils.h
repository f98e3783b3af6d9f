#pragma once
// Kivo::JuceUtils: static helpers of the kit.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kivo {

class JuceUtils
{
public:
    // Writes the glyphs of characters 0 .. numChars - 1 of the font's
    // typeface as a typeface stream (the form Kivo::getFont reads). The file
    // holds the new stream alone afterwards: it is written beside the target
    // and then moved over it, so a failure leaves the old file as it was.
    // False for numChars <= 0, a font without glyphs to copy, or any failure
    // to write.
    static bool serialiseFont(const juce::Font& font, juce::File& file, int numChars);

    // The frame and face of a list box.
    static void drawListBoxBackground(juce::Graphics& g, float x, float y, float w, float h);

    // "-inf" at or below -144 dB (and for NaN); else dB rounded to 0.1, whole
    // numbers from -100 down.
    static juce::String DBToString(float dB);

    // decimals <= 0: the nearest whole number, halves to even.
    static juce::String StringWithPrecision(double value, int decimals);
};

} // namespace Kivo
