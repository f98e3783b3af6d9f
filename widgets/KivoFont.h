#pragma once
// Kit typefaces from embedded typeface streams.

#include <juce_graphics/juce_graphics.h>

#include <cstddef>

namespace Kivo {

// A font of the typeface serialised in the first zlib stream of the block
// (juce::CustomTypeface's own form), at the given height. Each call builds a
// new typeface, so callers build their fonts once.
//
// The block is untrusted: null or empty data, data that is not a zlib
// stream, or a stream that does not hold a whole typeface give JUCE's default
// typeface at that height and one WARN line. JUCE's reader trusts the glyph
// and kerning counts it reads (a damaged count keeps it busy for a long
// time), so the stream is walked and checked before JUCE reads it.
juce::Font getFont(const void* data, std::size_t size, float height);

// True when the first zlib stream of the block holds a complete serialised
// typeface: every count fits the decompressed bytes, every path ends, every
// number is finite, no character repeats and every kerning pair names a
// glyph of the face.
bool isTypefaceStream(const void* data, std::size_t size);

} // namespace Kivo
