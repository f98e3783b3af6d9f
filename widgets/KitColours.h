#pragma once
// Colours of the widget kit. A component or alpha given as a fraction f of 1
// becomes the byte trunc(f x 255): 0.5 is 0x7F, 0.3 is 0x4C. JUCE rounds
// (withAlpha(0.5f) gives 0x80), so every fraction goes through kitByte.

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <cstdint>

namespace Kivo {

constexpr std::uint8_t kitByte(float fraction) noexcept
{
    const double scaled = static_cast<double>(fraction) * 255.0;
    if (!(scaled > 0.0)) // also NaN
        return 0;
    return scaled >= 255.0 ? std::uint8_t{255} : static_cast<std::uint8_t>(scaled);
}

inline juce::Colour kitColour(float red, float green, float blue, float alpha = 1.0f) noexcept
{
    return juce::Colour(kitByte(red), kitByte(green), kitByte(blue), kitByte(alpha));
}

inline juce::Colour withKitAlpha(juce::Colour colour, float alpha) noexcept
{
    return colour.withAlpha(kitByte(alpha));
}

// The colour with its alpha multiplied by a fraction, truncated as above.
inline juce::Colour withKitAlphaMultiplied(juce::Colour colour, float factor) noexcept
{
    return colour.withAlpha(kitByte(colour.getFloatAlpha() * factor));
}

} // namespace Kivo
