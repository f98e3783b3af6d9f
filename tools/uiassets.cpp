// uiassets: draws every image of the widget kit and writes its typeface
// streams, deterministically, at the sizes and byte counts the kit expects.
//
//   uiassets <manifest> <font-dir> <out-dir>
//
// Each manifest line names one block:
//   <group> <symbol> <width> <height> <bytes|-> <style> [args...]
// and the block is written to <out-dir>/<group with :: as _>/<symbol>. A byte
// count is the block's exact size: PNGs are padded with a private chunk before
// IEND, typeface streams with a final stored zlib block, and an asset that
// comes out larger than its count is an error naming it (exit code 1). Bad
// arguments or manifest lines give exit code 2.
//
// Images are drawn with JUCE's software renderer and encoded by our own PNG
// writer (zlib level 9, a filter chosen per row), so the output depends on
// nothing but the manifest and the fonts. Typefaces are DejaVu faces from
// fonts-dejavu-core renamed (characters 32-255 that have glyphs, so not the
// C1 controls), the dots of i, j, ';' and ':' moved clear of their stems
// (withDotClear), outlines rounded to 1/4096 of the font height so that the
// streams compress well, and only kerning pairs that are not zero.
//
// Styles (arguments after the style word):
//   lamp <colour> <on|off>            round LED          button <colour> <on|off|tri|disabled> <corner>
//   thumb <normal|disabled|faderlink> fader cap          faderstrip, shadow, field (text field, readout)
//   knobstrip <frames> <pos|posneg> <colour>             frame k at position k/(frames-1)
//   framestrip <frames> <colour:state>...                button frames side by side
//   meter <on|off|back>, dropdown <left|mid|right|arrow|whole|bus>, scroll <bg|sl> <top|mid|bottom>
//   dot <colour> <on|off> [letters], panel <colour> [title], grid <2d|3d>, tabs <selected> <label>...
//   text <colour> <words>..., boule, reference [title] (PNG), jpeg [title] (a JPEG of the same sketch)
#include "glyph_dot.h"

#include <juce_graphics/juce_graphics.h>

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Asset
{
    std::string group, symbol, style;
    int width = 0, height = 0;
    long bytes = -1; // -1: no fixed count
    std::vector<std::string> args;
    int line = 0;
};

[[noreturn]] void fail(int code, const std::string& message)
{
    std::fprintf(stderr, "uiassets: %s\n", message.c_str());
    std::exit(code);
}

// ---------------------------------------------------------------- zlib / PNG

void putBE32(Bytes& out, std::uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void putChunk(Bytes& out, const char* type, const Bytes& data)
{
    putBE32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    putBE32(out, static_cast<std::uint32_t>(crc));
}

// Raw deflate of `in` into a zlib stream; with `syncOnly` the stream is left
// open after a sync flush (byte-aligned, no final block, no checksum).
Bytes deflateBytes(const Bytes& in, int level, int strategy, bool syncOnly)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, strategy) != Z_OK)
        fail(1, "deflateInit2 failed");
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, syncOnly ? Z_SYNC_FLUSH : Z_FINISH);
    if (rc != (syncOnly ? Z_OK : Z_STREAM_END))
        fail(1, "deflate failed");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// Scanlines of an RGBA image (non-premultiplied), each row with the filter
// that gives the smallest sum of absolute values (the usual heuristic), or
// with one fixed filter when `fixedFilter` is 0..4.
Bytes filteredRows(const juce::Image& image, int fixedFilter)
{
    const int w = image.getWidth(), h = image.getHeight();
    const int stride = w * 4;
    std::vector<unsigned char> prev(static_cast<std::size_t>(stride), 0), cur(static_cast<std::size_t>(stride));
    Bytes out;
    out.reserve(static_cast<std::size_t>((stride + 1) * h));
    std::vector<unsigned char> candidate(static_cast<std::size_t>(stride));
    std::vector<unsigned char> best(static_cast<std::size_t>(stride));
    for (int y = 0; y < h; ++y)
    {
        for (int x = 0; x < w; ++x)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            cur[static_cast<std::size_t>(x * 4 + 0)] = c.getRed();
            cur[static_cast<std::size_t>(x * 4 + 1)] = c.getGreen();
            cur[static_cast<std::size_t>(x * 4 + 2)] = c.getBlue();
            cur[static_cast<std::size_t>(x * 4 + 3)] = c.getAlpha();
        }
        long bestScore = -1;
        int bestFilter = 0;
        for (int f = 0; f < 5; ++f)
        {
            if (fixedFilter >= 0 && f != fixedFilter)
                continue;
            long score = 0;
            for (int i = 0; i < stride; ++i)
            {
                const int a = i >= 4 ? cur[static_cast<std::size_t>(i - 4)] : 0;
                const int b = prev[static_cast<std::size_t>(i)];
                const int c = i >= 4 ? prev[static_cast<std::size_t>(i - 4)] : 0;
                int predicted = 0;
                switch (f)
                {
                    case 1: predicted = a; break;
                    case 2: predicted = b; break;
                    case 3: predicted = (a + b) / 2; break;
                    case 4: predicted = paeth(a, b, c); break;
                    default: break;
                }
                const auto v = static_cast<unsigned char>(cur[static_cast<std::size_t>(i)] - predicted);
                candidate[static_cast<std::size_t>(i)] = v;
                score += v < 128 ? v : 256 - v;
            }
            if (bestScore < 0 || score < bestScore)
            {
                bestScore = score;
                bestFilter = f;
                best = candidate;
            }
        }
        out.push_back(static_cast<unsigned char>(bestFilter));
        out.insert(out.end(), best.begin(), best.end());
        prev = cur;
    }
    return out;
}

Bytes pngFrom(const Bytes& idat, int w, int h, std::size_t padChunkData, bool pad)
{
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    putBE32(ihdr, static_cast<std::uint32_t>(w));
    putBE32(ihdr, static_cast<std::uint32_t>(h));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, deflate, adaptive filters, no interlace
    putChunk(png, "IHDR", ihdr);
    putChunk(png, "IDAT", idat);
    if (pad)
        putChunk(png, "qpPd", Bytes(padChunkData, 0)); // private, ancillary, safe to copy
    putChunk(png, "IEND", {});
    return png;
}

// Encodes the image; with a byte count, tries encodings in a fixed order until
// one can be padded to the count exactly (a padding chunk takes at least 12
// bytes). Returns an empty vector when every encoding is over the count.
Bytes encodePng(const juce::Image& image, long count, long& smallest)
{
    struct Variant
    {
        int filter, level, strategy;
    };
    static const Variant variants[] = {{-1, 9, Z_DEFAULT_STRATEGY}, {-1, 8, Z_DEFAULT_STRATEGY},
                                       {0, 9, Z_DEFAULT_STRATEGY},  {-1, 9, Z_FILTERED},
                                       {2, 9, Z_DEFAULT_STRATEGY},  {-1, 6, Z_DEFAULT_STRATEGY},
                                       {1, 9, Z_DEFAULT_STRATEGY},  {4, 9, Z_DEFAULT_STRATEGY},
                                       {-1, 4, Z_DEFAULT_STRATEGY}, {-1, 1, Z_DEFAULT_STRATEGY}};
    smallest = -1;
    std::map<int, Bytes> rowsByFilter;
    for (const Variant& v : variants)
    {
        auto it = rowsByFilter.find(v.filter);
        if (it == rowsByFilter.end())
            it = rowsByFilter.emplace(v.filter, filteredRows(image, v.filter)).first;
        const Bytes idat = deflateBytes(it->second, v.level, v.strategy, false);
        const Bytes plain = pngFrom(idat, image.getWidth(), image.getHeight(), 0, false);
        const long size = static_cast<long>(plain.size());
        if (smallest < 0 || size < smallest)
            smallest = size;
        if (count < 0)
            return plain;
        if (size == count)
            return plain;
        if (size + 12 <= count)
            return pngFrom(idat, image.getWidth(), image.getHeight(), static_cast<std::size_t>(count - size - 12), true);
    }
    return {};
}

// A zlib stream of `raw` exactly `count` bytes long (count < 0: as small as
// level 9 gives): the data deflated and sync-flushed, then a final stored
// block of zero bytes that fills up to the count. Readers stop at the end of
// what they parse, so the zeros are never read.
Bytes zlibStreamOfSize(const Bytes& raw, long count)
{
    if (count < 0)
        return deflateBytes(raw, 9, Z_DEFAULT_STRATEGY, false);
    Bytes out = deflateBytes(raw, 9, Z_DEFAULT_STRATEGY, true);
    const long fixed = static_cast<long>(out.size()) + 5 + 4;
    if (fixed > count)
        return {};
    const long pad = count - fixed;
    if (pad > 0xFFFF)
        fail(1, "typeface padding beyond one stored block");
    out.push_back(0x01); // BFINAL, stored
    out.push_back(static_cast<unsigned char>(pad & 0xFF));
    out.push_back(static_cast<unsigned char>(pad >> 8));
    out.push_back(static_cast<unsigned char>(~pad & 0xFF));
    out.push_back(static_cast<unsigned char>((~pad >> 8) & 0xFF));
    out.insert(out.end(), static_cast<std::size_t>(pad), 0);
    uLong adler = adler32(adler32(0L, Z_NULL, 0), raw.data(), static_cast<uInt>(raw.size()));
    const Bytes zeros(static_cast<std::size_t>(pad), 0);
    adler = adler32(adler, zeros.data(), static_cast<uInt>(zeros.size()));
    putBE32(out, static_cast<std::uint32_t>(adler));
    return out;
}

// ---------------------------------------------------------------- typefaces

struct FaceSource
{
    const char* file;
    const char* name;
    bool bold;
};

const std::map<std::string, FaceSource>& faceSources()
{
    static const std::map<std::string, FaceSource> sources = {
        {"MB", {"DejaVuSans-Bold.ttf", "Melbourne", true}},
        {"MR", {"DejaVuSans.ttf", "Melbourne", false}},
        {"DR", {"DejaVuSansMono.ttf", "PF DinDisplay Pro", false}},
        {"DB", {"DejaVuSansMono-Bold.ttf", "PF DinDisplay Pro", true}},
    };
    return sources;
}

juce::Typeface::Ptr loadTtf(const std::string& fontDir, const std::string& file)
{
    juce::MemoryBlock data;
    if (!juce::File(juce::String(fontDir + "/" + file)).loadFileAsData(data) || data.getSize() == 0)
        fail(1, "cannot read font " + fontDir + "/" + file);
    auto face = juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
    if (face == nullptr)
        fail(1, "cannot open font " + file);
    return face;
}

float quantise(float v)
{
    return std::round(v * 4096.0f) / 4096.0f;
}

juce::Path quantisedPath(const juce::Path& source)
{
    juce::Path out;
    for (juce::Path::Iterator it(source); it.next();)
    {
        switch (it.elementType)
        {
            case juce::Path::Iterator::startNewSubPath: out.startNewSubPath(quantise(it.x1), quantise(it.y1)); break;
            case juce::Path::Iterator::lineTo: out.lineTo(quantise(it.x1), quantise(it.y1)); break;
            case juce::Path::Iterator::quadraticTo:
                out.quadraticTo(quantise(it.x1), quantise(it.y1), quantise(it.x2), quantise(it.y2));
                break;
            case juce::Path::Iterator::cubicTo:
                out.cubicTo(quantise(it.x1), quantise(it.y1), quantise(it.x2), quantise(it.y2), quantise(it.x3),
                            quantise(it.y3));
                break;
            case juce::Path::Iterator::closePath: out.closeSubPath(); break;
            default: break;
        }
    }
    out.setUsingNonZeroWinding(source.isUsingNonZeroWinding());
    return out;
}

// JUCE draws the faces unhinted, so at the kit's 10 to 14 px the dots of i
// and j, 0.06 to 0.09 font heights above their stems in DejaVu, blur into
// them ("Settlngs"). The dot of i, j, ';' and ':' is kept kMinDotGap clear
// of what lies below it: its height above kMinDotHeight gives way first (its
// lower edge moves up), then the dot moves up. In font heights.
//
// JUCE puts a line's baseline on a whole pixel row, so where the gap falls on
// the pixel grid depends on the size alone. With the x-height at 0.47, 11 px
// is the worst of the kit's sizes: the stem ends 0.17 px into a row, and a
// whole background row above it takes 0.167 of the height.
constexpr float kMinDotGap = 0.17f;
constexpr float kMinDotHeight = 0.10f; // the dot keeps 1 px at 10 px

bool hasDot(juce::juce_wchar c) { return c == 'i' || c == 'j' || c == ';' || c == ':'; }

juce::Path withDotClear(const juce::Path& glyph)
{
    GlyphDot::SDottedGlyph dotted;
    if (!GlyphDot::split(glyph, dotted))
        return glyph;
    const std::vector<juce::Path>& parts = dotted.parts;
    const std::size_t top = dotted.dotIndex;
    const auto dot = dotted.dot;
    const float gap = dotted.gap();
    if (gap < 0.0f || gap >= kMinDotGap || dot.getHeight() <= 0.0f)
        return glyph;
    const float need = kMinDotGap - gap;
    const float shrink = std::min(need, std::max(0.0f, dot.getHeight() - kMinDotHeight));
    const float raise = need - shrink;
    const auto move = juce::AffineTransform::scale(1.0f, (dot.getHeight() - shrink) / dot.getHeight(), 0.0f, dot.getY())
                          .translated(0.0f, -raise);
    juce::Path out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out.addPath(parts[i], i == top ? move : juce::AffineTransform());
    out.setUsingNonZeroWinding(glyph.isUsingNonZeroWinding());
    return out;
}

// The serialised (uncompressed) custom typeface of one face: characters 32-126
// and 160-255, their outlines and advances, and the kerning pairs that are not
// zero.
Bytes typefaceBytes(const std::string& fontDir, const FaceSource& source)
{
    auto ttf = loadTtf(fontDir, source.file);
    juce::CustomTypeface face;
    face.setCharacteristics(source.name, quantise(ttf->getAscent()), source.bold, false, ' ');
    std::vector<juce::juce_wchar> chars;
    for (juce::juce_wchar c = 32; c <= 255; ++c)
        if (c < 127 || c >= 160)
            chars.push_back(c);
    std::vector<std::pair<juce::juce_wchar, float>> added;
    for (const juce::juce_wchar c : chars)
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        ttf->getGlyphPositions(juce::String::charToString(c), glyphs, offsets);
        if (glyphs.isEmpty() || glyphs[0] < 0 || offsets.size() < 2)
            continue;
        juce::Path outline;
        ttf->getOutlineForGlyph(glyphs[0], outline);
        if (hasDot(c))
            outline = withDotClear(outline);
        const float width = quantise(offsets[1]);
        face.addGlyph(c, quantisedPath(outline), width);
        added.emplace_back(c, offsets[1]);
    }
    for (const auto& [first, firstWidth] : added)
        for (const auto& [second, secondWidth] : added)
        {
            juce::Array<int> glyphs;
            juce::Array<float> offsets;
            ttf->getGlyphPositions(juce::String::charToString(first) + juce::String::charToString(second), glyphs,
                                      offsets);
            if (offsets.size() < 2)
                continue;
            const float kerning = quantise(offsets[1] - firstWidth);
            if (kerning != 0.0f)
                face.addKerningPair(first, second, kerning);
        }
    juce::MemoryOutputStream compressed;
    face.writeToStream(compressed);
    juce::MemoryInputStream in(compressed.getData(), compressed.getDataSize(), false);
    juce::GZIPDecompressorInputStream unzip(in);
    juce::MemoryOutputStream raw;
    raw.writeFromInputStream(unzip, -1);
    const auto* p = static_cast<const unsigned char*>(raw.getData());
    return Bytes(p, p + raw.getDataSize());
}

// ---------------------------------------------------------------- drawing

juce::Typeface::Ptr gUiBold, gUiRegular;

juce::Font uiFont(float height, bool bold = true)
{
    return juce::Font(bold ? gUiBold : gUiRegular).withHeight(height);
}

juce::Colour namedColour(const std::string& name)
{
    static const std::map<std::string, std::uint32_t> colours = {
        {"red", 0xFFE8312A},   {"green", 0xFF3FD054},  {"yellow", 0xFFF2C12E}, {"blue", 0xFF3A8EF0},
        {"brown", 0xFF6B4A2E}, {"grey", 0xFF8C8C8C},   {"khaki", 0xFFB5A66A},  {"purple", 0xFF9A5AD8},
        {"white", 0xFFEDEDED}, {"amber", 0xFFFFB020},  {"dark", 0xFF3A3A3A},   {"orange", 0xFFFF8A1E},
        {"cyan", 0xFF00DFFF},
    };
    const auto it = colours.find(name);
    if (it == colours.end())
        fail(2, "unknown colour '" + name + "'");
    return juce::Colour(it->second);
}

std::string arg(const Asset& a, std::size_t i, const std::string& fallback = "")
{
    return i < a.args.size() ? a.args[i] : fallback;
}

// A round lamp: lit with a bright core and glow, unlit as a dark lens.
void drawLamp(juce::Graphics& g, juce::Rectangle<float> r, juce::Colour colour, bool lit)
{
    const auto lens = r.reduced(r.getWidth() * 0.12f);
    g.setColour(juce::Colour(0xFF141414));
    g.fillEllipse(lens.expanded(1.0f));
    if (lit)
    {
        g.setGradientFill(juce::ColourGradient(colour.brighter(0.9f), lens.getCentreX(), lens.getCentreY() - lens.getHeight() * 0.15f,
                                               colour.darker(0.3f), lens.getCentreX(), lens.getBottom(), true));
    }
    else
    {
        g.setGradientFill(juce::ColourGradient(colour.darker(1.2f).withMultipliedSaturation(0.6f), lens.getCentreX(),
                                               lens.getY(), colour.darker(2.5f), lens.getCentreX(), lens.getBottom(),
                                               false));
    }
    g.fillEllipse(lens);
    g.setColour(juce::Colours::white.withAlpha(lit ? 0.55f : 0.18f));
    g.fillEllipse(lens.getX() + lens.getWidth() * 0.28f, lens.getY() + lens.getHeight() * 0.14f, lens.getWidth() * 0.44f,
                  lens.getHeight() * 0.24f);
}

// A button face: rounded box, optional lit colour, bevel edge.
void drawButton(juce::Graphics& g, juce::Rectangle<float> r, juce::Colour colour, const std::string& state, float corner)
{
    const bool on = state == "on";
    const bool disabled = state == "disabled";
    const bool tri = state == "tri";
    g.setColour(juce::Colour(0xFF101010));
    g.fillRoundedRectangle(r, corner);
    const auto face = r.reduced(1.5f);
    juce::Colour top, bottom;
    if (disabled)
    {
        top = juce::Colour(0xFF3C3C3C);
        bottom = juce::Colour(0xFF2C2C2C);
    }
    else if (on || tri)
    {
        top = colour.brighter(0.35f);
        bottom = colour.darker(0.35f);
    }
    else
    {
        top = colour.darker(1.4f).withMultipliedSaturation(0.7f);
        bottom = colour.darker(2.4f).withMultipliedSaturation(0.7f);
    }
    g.setGradientFill(juce::ColourGradient(top, face.getX(), face.getY(), bottom, face.getX(), face.getBottom(), false));
    g.fillRoundedRectangle(face, corner * 0.8f);
    if (tri)
    {
        g.setColour(juce::Colour(0xFF101010).withAlpha(0.8f));
        g.fillRect(face.withTrimmedTop(face.getHeight() * 0.5f).reduced(face.getWidth() * 0.2f, face.getHeight() * 0.1f));
    }
    g.setColour(juce::Colours::white.withAlpha(disabled ? 0.08f : 0.22f));
    g.drawRoundedRectangle(face.reduced(0.5f), corner * 0.8f, 1.0f);
}

void drawFaderThumb(juce::Graphics& g, juce::Rectangle<float> r, const std::string& kind)
{
    const bool disabled = kind == "disabled";
    const bool link = kind == "faderlink";
    const auto body = r.reduced(r.getWidth() * 0.08f, r.getHeight() * 0.06f);
    g.setColour(juce::Colours::black.withAlpha(0.5f));
    g.fillRoundedRectangle(body.translated(0.0f, 1.5f), 3.0f);
    const juce::Colour top = disabled ? juce::Colour(0xFF4A4A4A) : juce::Colour(0xFFB9BCC0);
    const juce::Colour bottom = disabled ? juce::Colour(0xFF333333) : juce::Colour(0xFF5D6166);
    g.setGradientFill(juce::ColourGradient(top, body.getX(), body.getY(), bottom, body.getX(), body.getBottom(), false));
    g.fillRoundedRectangle(body, 3.0f);
    g.setColour(juce::Colours::black.withAlpha(0.35f));
    for (int i = -2; i <= 2; ++i)
    {
        if (i == 0)
            continue;
        const float y = body.getCentreY() + static_cast<float>(i) * body.getHeight() * 0.14f;
        g.fillRect(body.getX() + 3.0f, y, body.getWidth() - 6.0f, 1.0f);
    }
    g.setColour(link ? namedColour("cyan") : (disabled ? juce::Colour(0xFF777777) : juce::Colour(0xFFFFC000)));
    g.fillRect(body.getX() + 2.0f, body.getCentreY() - 1.0f, body.getWidth() - 4.0f, 2.0f);
}

// One knob frame at a position 0..1 of its travel; `bipolar` lights the arc
// from the top centre, otherwise from the start.
void drawKnobFrame(juce::Graphics& g, juce::Rectangle<float> r, float position, bool bipolar, juce::Colour arcColour)
{
    constexpr float start = -2.35619449f, end = 2.35619449f; // -135 to +135 degrees from the top
    const float angle = start + position * (end - start);
    const auto c = r.getCentre();
    const float radius = r.getWidth() * 0.5f;
    juce::Path track;
    track.addCentredArc(c.x, c.y, radius - 3.0f, radius - 3.0f, 0.0f, start, end, true);
    g.setColour(juce::Colour(0xFF202020));
    g.strokePath(track, juce::PathStrokeType(3.0f));
    const float from = bipolar ? 0.0f : start;
    if (std::abs(angle - from) > 0.01f)
    {
        juce::Path lit;
        lit.addCentredArc(c.x, c.y, radius - 3.0f, radius - 3.0f, 0.0f, std::min(from, angle), std::max(from, angle), true);
        g.setColour(arcColour);
        g.strokePath(lit, juce::PathStrokeType(3.0f));
    }
    const float body = radius * 0.72f;
    g.setColour(juce::Colour(0xFF2A2B2D));
    g.fillEllipse(c.x - body, c.y - body, body * 2.0f, body * 2.0f);
    g.setColour(juce::Colour(0xFF46484B));
    g.fillEllipse(c.x - body + 2.0f, c.y - body + 2.0f, body * 2.0f - 4.0f, body * 2.0f - 4.0f);
    const float inner = body * 0.25f, outer = body - 3.0f;
    g.setColour(juce::Colour(0xFFF0F0F0));
    g.drawLine(c.x + std::sin(angle) * inner, c.y - std::cos(angle) * inner, c.x + std::sin(angle) * outer,
               c.y - std::cos(angle) * outer, 2.0f);
}

void drawPanel(juce::Graphics& g, int w, int h, juce::Colour tint, const std::string& title)
{
    g.setGradientFill(juce::ColourGradient(tint.brighter(0.15f), 0.0f, 0.0f, tint.darker(0.6f), 0.0f, static_cast<float>(h), false));
    g.fillAll();
    g.setColour(juce::Colours::black.withAlpha(0.25f));
    g.drawRect(0, 0, w, h, 2);
    g.setColour(juce::Colours::white.withAlpha(0.06f));
    for (int y = 40; y < h; y += 40)
        g.fillRect(8, y, w - 16, 1);
    if (!title.empty())
    {
        g.setColour(juce::Colours::white.withAlpha(0.55f));
        g.setFont(uiFont(std::min(18.0f, static_cast<float>(h) * 0.2f)));
        g.drawText(juce::String(title).replace("_", " "), 10, 6, w - 20, 22, juce::Justification::centredLeft);
    }
}

void drawGrid(juce::Graphics& g, int w, int h, bool threeD)
{
    const auto area = juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)).reduced(4.0f);
    g.setColour(juce::Colour(0xFF1C1D1F));
    g.fillRoundedRectangle(area, 6.0f);
    g.setColour(juce::Colours::white.withAlpha(0.14f));
    const auto c = area.getCentre();
    for (int i = 1; i <= 4; ++i)
    {
        const float rx = area.getWidth() * 0.12f * static_cast<float>(i);
        const float ry = threeD ? rx * 0.55f : rx;
        g.drawEllipse(c.x - rx, c.y - ry, rx * 2.0f, ry * 2.0f, 1.0f);
    }
    g.drawLine(area.getX() + 6.0f, c.y, area.getRight() - 6.0f, c.y, 1.0f);
    g.drawLine(c.x, area.getY() + 6.0f, c.x, area.getBottom() - 6.0f, 1.0f);
}

void drawTabs(juce::Graphics& g, int w, int h, const std::vector<std::string>& labels, int selected)
{
    const int n = std::max<int>(1, static_cast<int>(labels.size()));
    const float tw = static_cast<float>(w) / static_cast<float>(n);
    for (int i = 0; i < n; ++i)
    {
        auto r = juce::Rectangle<float>(tw * static_cast<float>(i), 0.0f, tw, static_cast<float>(h)).reduced(2.0f, 4.0f);
        const bool on = i == selected;
        g.setColour(on ? juce::Colour(0xFF4A4C50) : juce::Colour(0xFF26272A));
        g.fillRoundedRectangle(r, 5.0f);
        g.setColour(on ? juce::Colour(0xFFFFC000) : juce::Colours::white.withAlpha(0.2f));
        g.fillRect(r.getX() + 6.0f, r.getBottom() - 3.0f, r.getWidth() - 12.0f, 2.0f);
        g.setColour(juce::Colours::white.withAlpha(on ? 0.9f : 0.5f));
        g.setFont(uiFont(std::min(16.0f, static_cast<float>(h) * 0.3f)));
        if (i < static_cast<int>(labels.size()))
            g.drawText(juce::String(labels[static_cast<std::size_t>(i)]).replace("_", " "), r.toNearestInt(),
                       juce::Justification::centred);
    }
}

// Tabs without captions (their page writes them in): `count` tabs of width
// `tabWidth` from x = `left`, tab `selected` lit.
void drawTabStrip(juce::Graphics& g, int h, int left, int tabWidth, int count, int selected)
{
    for (int i = 0; i < count; ++i)
    {
        const auto r = juce::Rectangle<float>(static_cast<float>(left + i * tabWidth), 0.0f,
                                              static_cast<float>(tabWidth), static_cast<float>(h))
                           .reduced(2.0f, 4.0f);
        const bool on = i == selected;
        g.setColour(on ? juce::Colour(0xFF4A4C50) : juce::Colour(0xFF26272A));
        g.fillRoundedRectangle(r, 5.0f);
        g.setColour(on ? juce::Colour(0xFFFFC000) : juce::Colours::white.withAlpha(0.2f));
        g.fillRect(r.getX() + 6.0f, r.getBottom() - 3.0f, r.getWidth() - 12.0f, 2.0f);
    }
}

juce::Image drawAsset(const Asset& a)
{
    const int w = a.width, h = a.height;
    juce::Image image(juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    const auto all = juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h));
    const float s = static_cast<float>(h) / 24.0f; // scale for small widgets drawn at 1x and 2x
    const std::string& st = a.style;
    if (st == "lamp") // colour on|off
        drawLamp(g, all, namedColour(arg(a, 0)), arg(a, 1) == "on");
    else if (st == "button") // colour state corner
        drawButton(g, all.reduced(std::max(1.0f, s)), namedColour(arg(a, 0)), arg(a, 1),
                   static_cast<float>(std::atof(arg(a, 2, "4").c_str())) * s);
    else if (st == "thumb")
        drawFaderThumb(g, all, arg(a, 0));
    else if (st == "faderstrip")
    {
        g.setColour(juce::Colour(0xFF0C0C0C));
        g.fillRoundedRectangle(all, static_cast<float>(w) * 0.5f);
        g.setColour(juce::Colour(0xFF3A3A3A));
        g.drawRoundedRectangle(all.reduced(0.5f), static_cast<float>(w) * 0.5f, 1.0f);
    }
    else if (st == "shadow")
    {
        g.setColour(juce::Colours::black.withAlpha(0.35f));
        g.fillRoundedRectangle(all.reduced(1.0f), 4.0f);
    }
    else if (st == "knobstrip") // frames posneg|pos colour
    {
        const int frames = std::atoi(arg(a, 0).c_str());
        const float fw = static_cast<float>(w) / static_cast<float>(frames);
        for (int k = 0; k < frames; ++k)
            drawKnobFrame(g, juce::Rectangle<float>(fw * static_cast<float>(k), 0.0f, fw, static_cast<float>(h)).reduced(1.0f),
                          static_cast<float>(k) / static_cast<float>(frames - 1), arg(a, 1) == "posneg",
                          namedColour(arg(a, 2, "amber")));
    }
    else if (st == "framestrip") // frames, then per frame: lamp-colour|button-colour:state
    {
        const int frames = std::atoi(arg(a, 0).c_str());
        const float fw = static_cast<float>(w) / static_cast<float>(frames);
        for (int k = 0; k < frames; ++k)
        {
            const auto r = juce::Rectangle<float>(fw * static_cast<float>(k), 0.0f, fw, static_cast<float>(h));
            const std::string& frame = arg(a, static_cast<std::size_t>(k + 1), "dark:off");
            const auto colon = frame.find(':');
            drawButton(g, r.reduced(1.0f), namedColour(frame.substr(0, colon)), frame.substr(colon + 1), 3.0f);
        }
    }
    else if (st == "meter") // on|off|back
    {
        const std::string& kind = arg(a, 0);
        if (kind == "on")
        {
            juce::ColourGradient grad(juce::Colour(0xFFFF3020), 0.0f, 0.0f, juce::Colour(0xFF30D050), 0.0f, static_cast<float>(h), false);
            grad.addColour(0.12, juce::Colour(0xFFFFB020));
            grad.addColour(0.3, juce::Colour(0xFF90E040));
            g.setGradientFill(grad);
            g.fillRect(all);
        }
        else
        {
            g.setColour(juce::Colour(0xFF151617));
            g.fillRect(all);
            g.setColour(juce::Colour(0xFF2C2E30));
            g.drawRect(all, 1.0f);
        }
    }
    else if (st == "dropdown") // left|mid|right|arrow|whole|bus
    {
        const std::string& part = arg(a, 0);
        g.setColour(juce::Colour(0xFF1E1F21));
        if (part == "left")
            g.fillRoundedRectangle(all.withWidth(all.getWidth() + 8.0f), 4.0f);
        else if (part == "right")
            g.fillRoundedRectangle(all.withX(-8.0f).withWidth(all.getWidth() + 8.0f), 4.0f);
        else if (part == "mid")
            g.fillRect(all);
        else
            g.fillRoundedRectangle(all, 4.0f);
        g.setColour(juce::Colours::white.withAlpha(0.16f));
        if (part == "mid")
        {
            g.fillRect(0.0f, 0.0f, all.getWidth(), 1.0f);
            g.fillRect(0.0f, all.getBottom() - 1.0f, all.getWidth(), 1.0f);
        }
        else if (part == "left")
            g.drawRoundedRectangle(all.withWidth(all.getWidth() + 8.0f).reduced(0.5f), 4.0f, 1.0f);
        else if (part == "right")
            g.drawRoundedRectangle(all.withX(-8.0f).withWidth(all.getWidth() + 8.0f).reduced(0.5f), 4.0f, 1.0f);
        else
            g.drawRoundedRectangle(all.reduced(0.5f), 4.0f, 1.0f);
        if (part == "right" || part == "arrow" || part == "whole" || part == "bus")
        {
            juce::Path arrow;
            const float cx = part == "arrow" ? all.getCentreX() : all.getRight() - 8.0f, cy = all.getCentreY();
            arrow.addTriangle(cx - 3.5f, cy - 2.0f, cx + 3.5f, cy - 2.0f, cx, cy + 2.5f);
            g.setColour(juce::Colour(0xFFC1C1C1));
            g.fillPath(arrow);
        }
    }
    else if (st == "scroll") // bg|sl top|mid|bottom
    {
        const bool slider = arg(a, 0) == "sl";
        g.setColour(slider ? juce::Colour(0xFF646464) : juce::Colour(0x64000000));
        const std::string& part = arg(a, 1);
        const float r = std::min(all.getWidth(), 8.0f) * 0.5f;
        if (part == "top")
            g.fillRoundedRectangle(all.withHeight(all.getHeight() + r), r);
        else if (part == "bottom")
            g.fillRoundedRectangle(all.withY(-r).withHeight(all.getHeight() + r), r);
        else
            g.fillRect(all);
    }
    else if (st == "field") // text field / readout background
    {
        g.setColour(juce::Colour(0xFF0E0F10));
        g.fillRoundedRectangle(all.reduced(0.5f), 3.0f);
        g.setColour(juce::Colours::white.withAlpha(0.14f));
        g.drawRoundedRectangle(all.reduced(1.0f), 3.0f, 1.0f);
    }
    else if (st == "dot") // colour on|off [letter]
    {
        drawLamp(g, all, namedColour(arg(a, 0)), arg(a, 1) == "on");
        if (!arg(a, 2).empty())
        {
            g.setColour(arg(a, 1) == "on" ? juce::Colour(0xFF101010) : juce::Colours::white.withAlpha(0.8f));
            g.setFont(uiFont(static_cast<float>(h) * 0.36f));
            g.drawText(juce::String(arg(a, 2)).toUpperCase(), all.toNearestInt(), juce::Justification::centred);
        }
    }
    else if (st == "panel") // colour title
        drawPanel(g, w, h, namedColour(arg(a, 0)), arg(a, 1));
    else if (st == "grid") // 2d|3d
        drawGrid(g, w, h, arg(a, 0) == "3d");
    else if (st == "tabs") // selected label...
        drawTabs(g, w, h, std::vector<std::string>(a.args.begin() + 1, a.args.end()), std::atoi(arg(a, 0).c_str()));
    else if (st == "tabstrip") // left width count selected
        drawTabStrip(g, h, std::atoi(arg(a, 0).c_str()), std::atoi(arg(a, 1).c_str()), std::atoi(arg(a, 2).c_str()),
                     std::atoi(arg(a, 3).c_str()));
    else if (st == "text") // colour text...
    {
        g.setColour(namedColour(arg(a, 0)));
        std::string text;
        for (std::size_t i = 1; i < a.args.size(); ++i)
            text += (i > 1 ? " " : "") + a.args[i];
        g.setFont(uiFont(static_cast<float>(h) * 0.5f));
        g.drawFittedText(text, all.toNearestInt().reduced(4), juce::Justification::centred, 2);
    }
    else if (st == "boule")
    {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xFFF4F4F4), all.getWidth() * 0.35f, all.getHeight() * 0.3f,
                                               juce::Colour(0xFF303848), all.getRight(), all.getBottom(), true));
        g.fillEllipse(all.reduced(2.0f));
    }
    else if (st == "reference") // title: a plain layout sketch
    {
        drawPanel(g, w, h, juce::Colour(0xFF2E3034), arg(a, 0));
        drawGrid(g, std::min(w, 200), std::min(h, 200), true);
    }
    else
        fail(2, "line " + std::to_string(a.line) + ": unknown style '" + st + "'");
    return image;
}

// ---------------------------------------------------------------- main

std::vector<Asset> readManifest(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        fail(1, "cannot read " + path);
    std::vector<Asset> assets;
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        const auto hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        Asset a;
        std::string bytes;
        if (!(words >> a.group))
            continue;
        if (!(words >> a.symbol >> a.width >> a.height >> bytes >> a.style))
            fail(2, path + ":" + std::to_string(number) + ": expected <group> <symbol> <w> <h> <bytes|-> <style>");
        a.bytes = bytes == "-" ? -1 : std::atol(bytes.c_str());
        for (std::string word; words >> word;)
            a.args.push_back(word);
        a.line = number;
        if (a.style != "font" && a.style != "jpeg" && (a.width <= 0 || a.height <= 0 || a.width > 8192 || a.height > 8192))
            fail(2, path + ":" + std::to_string(number) + ": bad size");
        assets.push_back(a);
    }
    return assets;
}

std::string outputPath(const std::string& outDir, const Asset& a)
{
    std::string group;
    for (std::size_t i = 0; i < a.group.size(); ++i)
    {
        if (a.group.compare(i, 2, "::") == 0)
        {
            group.push_back('_');
            ++i;
        }
        else
            group.push_back(a.group[i]);
    }
    return outDir + "/" + group + "/" + a.symbol;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    juce::File file(path);
    file.getParentDirectory().createDirectory();
    std::string old;
    {
        std::ifstream in(path, std::ios::binary);
        old.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (old.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), old.begin()))
        return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        fail(1, "cannot write " + path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: uiassets <manifest> <font-dir> <out-dir>\n");
        return 2;
    }
    // JUCE's caches (glyphs, typefaces) are freed at its shutdown, before
    // its leak checks run at exit.
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    const std::string fontDir = argv[2], outDir = argv[3];
    const auto assets = readManifest(argv[1]);
    gUiBold = loadTtf(fontDir, "DejaVuSans-Bold.ttf");
    gUiRegular = loadTtf(fontDir, "DejaVuSans.ttf");

    std::map<std::string, Bytes> faces; // serialised once per face
    int overCount = 0;
    for (const Asset& a : assets)
    {
        Bytes block;
        bool over = false;
        if (a.style == "font") // args: FACE:bytes ... streams back to back
        {
            for (const std::string& part : a.args)
            {
                const auto colon = part.find(':');
                const std::string key = part.substr(0, colon);
                const long count = colon == std::string::npos ? -1 : std::atol(part.c_str() + colon + 1);
                const auto face = faceSources().find(key);
                if (face == faceSources().end())
                    fail(2, "line " + std::to_string(a.line) + ": unknown face '" + key + "'");
                if (faces.find(key) == faces.end())
                    faces[key] = typefaceBytes(fontDir, face->second);
                const Bytes stream = zlibStreamOfSize(faces[key], count);
                if (stream.empty())
                {
                    const Bytes plain = zlibStreamOfSize(faces[key], -1);
                    std::fprintf(stderr, "uiassets: %s::%s: typeface stream %s is %zu bytes, over its %ld\n", a.group.c_str(),
                                 a.symbol.c_str(), key.c_str(), plain.size(), count);
                    over = true;
                    break;
                }
                block.insert(block.end(), stream.begin(), stream.end());
            }
        }
        else if (a.style == "jpeg")
        {
            Asset sketch = a;
            sketch.style = "reference";
            const juce::Image image = drawAsset(sketch);
            juce::MemoryOutputStream out;
            juce::JPEGImageFormat jpeg;
            jpeg.setQuality(0.85f);
            if (!jpeg.writeImageToStream(image, out))
                fail(1, "cannot encode " + a.symbol);
            const auto* p = static_cast<const unsigned char*>(out.getData());
            block.assign(p, p + out.getDataSize());
        }
        else
        {
            long smallest = 0;
            block = encodePng(drawAsset(a), a.bytes, smallest);
            if (block.empty())
            {
                std::fprintf(stderr, "uiassets: %s::%s (%dx%d) is %ld bytes, over its %ld\n", a.group.c_str(), a.symbol.c_str(),
                             a.width, a.height, smallest, a.bytes);
                over = true;
            }
        }
        if (over)
        {
            ++overCount; // reported above; the others are still checked
            continue;
        }
        if (a.bytes >= 0 && static_cast<long>(block.size()) != a.bytes)
            fail(1, a.group + "::" + a.symbol + " is " + std::to_string(block.size()) + " bytes, not the " +
                        std::to_string(a.bytes) + " its streams add up to");
        writeFile(outputPath(outDir, a), block);
    }
    if (overCount > 0)
        fail(1, std::to_string(overCount) + " asset(s) over their byte counts");
    gUiBold = nullptr;
    gUiRegular = nullptr;
    return 0;
}
