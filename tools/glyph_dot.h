#pragma once
// The dot of a dotted glyph (i, j, ';', ':') and the gap below it, in the
// glyph's units: tools/uiassets keeps the gap open in the faces it builds,
// the kit's font tests measure it in the faces the kit embeds.

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace GlyphDot {

// A glyph as its closed outlines, the dot among them (the outline highest up;
// y grows downwards) and the top edge of the rest (the stem, the comma, the
// lower dot).
struct SDottedGlyph
{
    std::vector<juce::Path> parts; // each outline its own path, in the glyph's order
    std::size_t dotIndex = 0;      // which of `parts` is the dot
    juce::Rectangle<float> dot;    // the dot's bounds
    float stemTop = 0.0f;          // the highest edge of the other outlines

    float gap() const noexcept { return stemTop - dot.getBottom(); }
};

// False (and `out` unusable) for a glyph of fewer than two outlines.
inline bool split(const juce::Path& glyph, SDottedGlyph& out)
{
    out.parts.clear();
    for (juce::Path::Iterator it(glyph); it.next();)
    {
        if (it.elementType == juce::Path::Iterator::startNewSubPath || out.parts.empty())
            out.parts.emplace_back();
        juce::Path& p = out.parts.back();
        switch (it.elementType)
        {
        case juce::Path::Iterator::startNewSubPath: p.startNewSubPath(it.x1, it.y1); break;
        case juce::Path::Iterator::lineTo: p.lineTo(it.x1, it.y1); break;
        case juce::Path::Iterator::quadraticTo: p.quadraticTo(it.x1, it.y1, it.x2, it.y2); break;
        case juce::Path::Iterator::cubicTo: p.cubicTo(it.x1, it.y1, it.x2, it.y2, it.x3, it.y3); break;
        case juce::Path::Iterator::closePath: p.closeSubPath(); break;
        default: break;
        }
    }
    const std::vector<juce::Path>& parts = out.parts;
    if (parts.size() < 2)
        return false;
    std::size_t top = 0;
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (parts[i].getBounds().getY() < parts[top].getBounds().getY())
            top = i;
    out.dotIndex = top;
    out.dot = parts[top].getBounds();
    out.stemTop = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (i != top)
            out.stemTop = std::min(out.stemTop, parts[i].getBounds().getY());
    return true;
}

} // namespace GlyphDot
