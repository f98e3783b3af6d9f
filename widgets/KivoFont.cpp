/*
 * Turns an embedded block into a juce::Font, but only after checking that its zlib-decompressed
 * content is a complete CustomTypeface stream. getFont calls isTypefaceStream, which inflates the
 * block into memory under a size cap. It then walks the bytes with Walker, a bounds-checked
 * little-endian reader that follows the stream layout: a name, two bytes, the ascent, the default
 * character, the glyphs with their paths, and then the kerning pairs. Only after the walk succeeds
 * does JUCE's own reader parse the original compressed bytes; any failure logs a warning and falls
 * back to the default typeface.
 */
#include "KivoFont.h"

#include "lipc/lct_log.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

namespace Kivo {

namespace {

// Far above any kit typeface (about 64 KB decompressed).
constexpr std::size_t kMaxTypefaceBytes = 8u << 20;

// Reads forward through a byte range. Every read checks remaining() first and returns false rather
// than moving past end, so a truncated stream fails instead of being read beyond the buffer. A
// failed read may leave p partly advanced, so callers stop at the first false.
class Walker
{
public:
    Walker(const unsigned char* bytes, std::size_t length) : p(bytes), end(bytes + length) {}

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - p); }

    bool skip(std::size_t n) noexcept
    {
        if (remaining() < n)
            return false;
        p += n;
        return true;
    }
    bool byte(unsigned char& v) noexcept
    {
        if (remaining() < 1)
            return false;
        v = *p++;
        return true;
    }
    bool int32(std::int32_t& v) noexcept
    {
        if (remaining() < 4)
            return false;
        // The value is assembled from single bytes so the result does not depend on host byte
        // order; memcpy then moves the unsigned bits into the signed value unchanged.
        const std::uint32_t u = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                std::uint32_t(p[3]) << 24; // JUCE streams are little-endian
        std::memcpy(&v, &u, 4);
        p += 4;
        return true;
    }
    bool finiteFloat() noexcept
    {
        std::int32_t bits = 0;
        if (!int32(bits))
            return false;
        float f = 0.0f;
        std::memcpy(&f, &bits, 4);
        // Only finiteness is checked; the value itself is discarded.
        return std::isfinite(f);
    }
    bool character(std::uint32_t& c) noexcept
    {
        if (remaining() < 2)
            return false;
        c = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
        p += 2;
        // A 16-bit unit in the surrogate range must be a high surrogate followed by a low one, and
        // the pair combines into a code point above 0xFFFF. Example: D83D then DE00 gives 0x10000
        // + (0x3D << 10 | 0x200) = 0x1F600.
        if (c >= 0xD800 && c <= 0xDFFF)
        {
            if (remaining() < 2)
                return false;
            const std::uint32_t low = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
            p += 2;
            if (c > 0xDBFF || low < 0xDC00 || low > 0xDFFF)
                return false;
            c = 0x10000 + (((c - 0xD800) << 10) | (low - 0xDC00));
        }
        return true;
    }
    bool string() noexcept
    {
        // Skips a zero-terminated string; if no zero byte remains, the stream is truncated.
        const void* zero = std::memchr(p, 0, remaining());
        if (zero == nullptr)
            return false;
        p = static_cast<const unsigned char*>(zero) + 1;
        return true;
    }
    // One path as Path::writePathToStream writes it, up to its end marker.
    bool path() noexcept
    {
        // Each pass consumes at least the marker byte, so the loop ends within remaining() passes.
        // It finishes on the end marker and fails on an unknown marker or a short buffer.
        for (;;)
        {
            unsigned char marker = 0;
            if (!byte(marker))
                return false;
            int floats = 0;
            switch (marker)
            {
                case 'm':
                case 'l': floats = 2; break;
                case 'q': floats = 4; break;
                case 'b': floats = 6; break;
                case 'c':
                case 'n':
                case 'z': break;
                case 'e': return true;
                default: return false;
            }
            for (int i = 0; i < floats; ++i)
                if (!finiteFloat())
                    return false;
        }
    }

private:
    const unsigned char* p;
    const unsigned char* end;
};

bool isTypeface(const unsigned char* bytes, std::size_t length)
{
    Walker w(bytes, length);
    std::uint32_t c = 0;
    std::int32_t count = 0;
    if (!w.string() || !w.skip(2) || !w.finiteFloat() || !w.character(c) || !w.int32(count))
        return false;
    // A glyph takes at least 7 bytes: character, advance and an end marker.
    if (count < 0 || static_cast<std::size_t>(count) > w.remaining() / 7)
        return false;
    // Holds each glyph's character so that a repeated character fails and the kerning pairs can be
    // checked against the face.
    std::unordered_set<std::uint32_t> chars;
    for (std::int32_t i = 0; i < count; ++i)
    {
        if (!w.character(c) || !chars.insert(c).second || !w.finiteFloat() || !w.path())
            return false;
    }
    // Each kerning pair takes at least 8 bytes (two characters and an amount), which bounds the
    // count the same way as the glyph count.
    if (!w.int32(count) || count < 0 || static_cast<std::size_t>(count) > w.remaining() / 8)
        return false;
    for (std::int32_t i = 0; i < count; ++i)
    {
        std::uint32_t second = 0;
        // The first character of each pair must already be a glyph of the face.
        if (!w.character(c) || !w.character(second) || !w.finiteFloat() || chars.count(c) == 0)
            return false;
    }
    // Bytes after the kerning table are accepted.
    return true;
}

bool decompressFirstStream(const void* data, std::size_t size, juce::MemoryBlock& out)
{
    // The input stream reads the block in place without copying it, and sink writes into out from
    // its start.
    juce::MemoryInputStream compressed(data, size, false);
    juce::GZIPDecompressorInputStream unzip(compressed);
    juce::MemoryOutputStream sink(out, false);
    char buffer[8192];
    for (;;)
    {
        const int n = unzip.read(buffer, static_cast<int>(sizeof(buffer)));
        if (n <= 0)
            break;
        // Fails before the cap would be crossed, so at most kMaxTypefaceBytes are held however far
        // the stream would inflate.
        if (sink.getDataSize() + static_cast<std::size_t>(n) > kMaxTypefaceBytes)
            return false;
        sink.write(buffer, static_cast<std::size_t>(n));
    }
    sink.flush();
    // out can have grown beyond the bytes written, so it is trimmed to the decompressed length;
    // zero decompressed bytes count as failure.
    out.setSize(sink.getDataSize());
    return out.getSize() > 0;
}

} // namespace

bool isTypefaceStream(const void* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return false;
    juce::MemoryBlock raw;
    return decompressFirstStream(data, size, raw) &&
           isTypeface(static_cast<const unsigned char*>(raw.getData()), raw.getSize());
}

juce::Font getFont(const void* data, std::size_t size, float height)
{
    if (!isTypefaceStream(data, size))
    {
        // The size is reported as zero when data is null.
        Lct::Log(Lct::WARN, "getFont", "no typeface in a block of %zu bytes; using the default typeface",
                 data == nullptr ? std::size_t{0} : size);
        return juce::Font(height);
    }
    // The original compressed block is handed over, because CustomTypeface's stream constructor
    // decompresses it itself.
    juce::MemoryInputStream in(data, size, false);
    juce::Typeface::Ptr face = new juce::CustomTypeface(in);
    // Typeface::Ptr is reference-counted, so the font keeps the new typeface alive.
    return juce::Font(face).withHeight(height);
}

} // namespace Kivo
