// Kit typefaces from their streams, and what damaged blocks give.
#include "KitResources.h"
#include "KivoFont.h"
#include "lipc/lct_log.h"
#include "tools/glyph_dot.h"
#include "widget_fixture.h"

#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace fonts_test {

std::atomic<int> gWarnings{0};
std::string gLastWarning;

void countLine(const char* line, std::size_t)
{
    if (std::strstr(line, "getFont") != nullptr)
    {
        ++gWarnings;
        gLastWarning = line;
    }
}
void ignoreStdout(const char*, std::size_t) {}

class FontLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gWarnings = 0;
        previous = Lct::setLogSinks(&sinks);
    }
    void TearDown() override { Lct::setLogSinks(previous); }

    Lct::LogSinks sinks{&ignoreStdout, &countLine, &widgettest::ignoreSyslog};
    const Lct::LogSinks* previous = nullptr;
};

std::vector<unsigned char> zlibOf(const std::vector<unsigned char>& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}

std::vector<unsigned char> inflateAll(const unsigned char* data, int size)
{
    juce::MemoryInputStream in(data, static_cast<size_t>(size), false);
    juce::GZIPDecompressorInputStream unzip(in);
    juce::MemoryOutputStream raw;
    raw.writeFromInputStream(unzip, -1);
    const auto* p = static_cast<const unsigned char*>(raw.getData());
    return {p, p + raw.getDataSize()};
}

struct KitFace
{
    const char* what;
    const unsigned char* data;
    int size;
};

// The four faces the kit draws with; every other typeface block is a copy
// of one of them.
const KitFace kKitFaces[] = {
    {"Melbourne Bold", Kivo::Fonts::melbourne_bold_dat, Kivo::Fonts::melbourne_bold_datSize},
    {"Melbourne", ::BinaryData::Melbourne_bin, ::BinaryData::Melbourne_binSize},
    {"PF DinDisplay Pro", Kivo::Fonts::PF_DinDisplay_Pro_reg_dat, Kivo::Fonts::PF_DinDisplay_Pro_reg_datSize},
    {"PF DinDisplay Pro Bold", Kivo::Fonts::PF_DinDisplay_Pro_bold_dat, Kivo::Fonts::PF_DinDisplay_Pro_bold_datSize},
};

// Every printable character of the kit's texts: its captions, values and
// units are ASCII, and the names it shows (the track's, the session's
// clients') may carry Latin-1 letters and signs.
juce::String kitCharacters()
{
    juce::String text;
    for (juce::juce_wchar c = 0x21; c <= 0xFF; ++c)
        if (c < 0x7F || (c > 0xA0 && c != 0xAD)) // no controls, no-break space or soft hyphen
            text += juce::String::charToString(c);
    return text;
}

// The face as getFont reads it, noting each character it has no glyph for:
// JUCE draws those from a fallback typeface, which would pass for ink.
class GlyphsOfTheFace : public juce::CustomTypeface
{
public:
    using juce::CustomTypeface::CustomTypeface;
    juce::String missing;

protected:
    bool loadGlyphIfPossible(juce::juce_wchar c) override
    {
        missing += juce::String::charToString(c);
        return false;
    }
};

juce::Image renderLine(const juce::Font& font, const juce::String& text, int width, int height)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    g.setColour(juce::Colours::white);
    g.setFont(font);
    g.drawText(text, 0, 0, width, height, juce::Justification::centredLeft, false);
    return image;
}

int inkedPixels(const juce::Image& image)
{
    int n = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            n += image.getPixelAt(x, y).getAlpha() != 0 ? 1 : 0;
    return n;
}

TEST(KitFonts, EachStreamGivesItsNameAndBoldFlag)
{
    struct Case
    {
        const char* what;
        const unsigned char* data;
        int size;
        const char* name;
        bool bold;
    };
    using namespace Kivo;
    const Case cases[] = {
        {"melbourne_bold_dat", Fonts::melbourne_bold_dat, Fonts::melbourne_bold_datSize, "Melbourne", true},
        // Two bold copies lead this block: readers take the first stream.
        {"melbourne_reg_dat", Fonts::melbourne_reg_dat, Fonts::melbourne_reg_datSize, "Melbourne", true},
        {"PF_DinDisplay_Pro_reg_dat", Fonts::PF_DinDisplay_Pro_reg_dat, Fonts::PF_DinDisplay_Pro_reg_datSize, "PF DinDisplay Pro", false},
        {"PF_DinDisplay_Pro_bold_dat", Fonts::PF_DinDisplay_Pro_bold_dat, Fonts::PF_DinDisplay_Pro_bold_datSize, "PF DinDisplay Pro", true},
        {"PF_DinDisplay_Pro_regular10_dat", Fonts::PF_DinDisplay_Pro_regular10_dat, Fonts::PF_DinDisplay_Pro_regular10_datSize, "PF DinDisplay Pro", false},
        {"Melbourne_bin", ::BinaryData::Melbourne_bin, ::BinaryData::Melbourne_binSize, "Melbourne", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(isTypefaceStream(c.data, static_cast<size_t>(c.size)));
        const juce::Font font = getFont(c.data, static_cast<size_t>(c.size), 14.0f);
        ASSERT_NE(font.getTypefacePtr(), nullptr);
        EXPECT_EQ(font.getTypefacePtr()->getName(), c.name);
        EXPECT_EQ(font.isBold(), c.bold);
        EXPECT_FLOAT_EQ(font.getHeight(), 14.0f);
        EXPECT_GT(font.getStringWidthFloat("-12.5 dB"), 20.0f) << "the glyphs are there";
    }
    // The regular Melbourne streams sit after the two bold ones.
    const auto first = inflateAll(Fonts::melbourne_reg_dat, Fonts::melbourne_reg_datSize);
    EXPECT_EQ(first[10], 1) << "bold flag of the first stream";
    EXPECT_EQ(std::memcmp(Fonts::melbourne_reg_dat, Fonts::melbourne_bold_dat, 25125), 0);
    EXPECT_EQ(std::memcmp(Fonts::melbourne_bold_dat, Fonts::melbourne_bold_dat + 25125 * 3, 25125), 0);
    EXPECT_EQ(std::memcmp(Fonts::PF_DinDisplay_Pro_regular12_dat, Fonts::PF_DinDisplay_Pro_reg_dat, 27813), 0);
}

TEST_F(FontLog, BadBlocksGiveTheDefaultTypefaceAndOneWarning)
{
    const auto raw = inflateAll(Kivo::Fonts::PF_DinDisplay_Pro_reg_dat, Kivo::Fonts::PF_DinDisplay_Pro_reg_datSize);
    ASSERT_GT(raw.size(), 1000u);
    // The glyph count sits after the name, the two flags, the ascent and the
    // default character.
    const std::size_t countAt = std::strlen("PF DinDisplay Pro") + 1 + 2 + 4 + 2;
    auto hugeCount = raw;
    hugeCount[countAt + 3] = 0x7F; // about two thousand million glyphs
    auto truncated = raw;
    truncated.resize(raw.size() / 2);
    auto badMarker = raw;
    badMarker[countAt + 4 + 2 + 4 + 1] = 'x'; // the first glyph's path
    const std::vector<unsigned char> notZlib = {'h', 'e', 'l', 'l', 'o', ' ', 'f', 'o', 'n', 't'};
    const std::vector<unsigned char> text = zlibOf({'n', 'o', 't', ' ', 'a', ' ', 'f', 'a', 'c', 'e'});

    struct Case
    {
        const char* what;
        std::vector<unsigned char> bytes;
        bool nullData;
    };
    const Case cases[] = {
        {"null data", {}, true},
        {"empty block", {}, false},
        {"not zlib", notZlib, false},
        {"zlib but no typeface", text, false},
        {"glyph count beyond the data", zlibOf(hugeCount), false},
        {"stream cut in half", zlibOf(truncated), false},
        {"unknown path element", zlibOf(badMarker), false},
    };
    const juce::Font reference(11.0f);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        gWarnings = 0;
        const void* data = c.nullData ? nullptr : (c.bytes.empty() ? "" : static_cast<const void*>(c.bytes.data()));
        const juce::Font font = Kivo::getFont(data, c.nullData ? 100 : c.bytes.size(), 11.0f);
        EXPECT_EQ(font.getTypefaceName(), reference.getTypefaceName());
        EXPECT_FLOAT_EQ(font.getHeight(), 11.0f);
        EXPECT_EQ(gWarnings.load(), 1);
    }
    EXPECT_NE(gLastWarning.find("<WARN>"), std::string::npos) << gLastWarning;

    // The undamaged stream recompressed reads fine: the cases above fail for
    // their damage alone.
    const auto good = zlibOf(raw);
    gWarnings = 0;
    EXPECT_EQ(Kivo::getFont(good.data(), good.size(), 11.0f).getTypefacePtr()->getName(), "PF DinDisplay Pro");
    EXPECT_EQ(gWarnings.load(), 0);
}

TEST(KitFonts, SampleSheet)
{
    using namespace Kivo;
    const std::pair<const unsigned char*, int> faces[] = {
        {Fonts::melbourne_bold_dat, Fonts::melbourne_bold_datSize},
        {::BinaryData::Melbourne_bin, ::BinaryData::Melbourne_binSize},
        {Fonts::PF_DinDisplay_Pro_reg_dat, Fonts::PF_DinDisplay_Pro_reg_datSize},
        {Fonts::PF_DinDisplay_Pro_bold_dat, Fonts::PF_DinDisplay_Pro_bold_datSize},
    };
    juce::Image sheet(juce::Image::ARGB, 420, 4 * 26 + 6, true);
    {
        juce::Graphics g(sheet);
        g.fillAll(juce::Colour(0xFF1E1F21));
        int y = 4;
        for (const auto& [data, size] : faces)
        {
            const juce::Font font = getFont(data, static_cast<size_t>(size), 16.0f);
            g.setFont(font);
            g.setColour(juce::Colours::white.withAlpha(0.85f));
            g.drawText(font.getTypefaceName() + (font.isBold() ? " Bold" : "") +
                           juce::String::fromUTF8(": -12.5 dB Kivo 13.1 \xc3\xa9\xc3\xbc"),
                       6, y, 410, 22, juce::Justification::centredLeft, false);
            y += 26;
        }
    }
    widgettest::snapshot(sheet, "kit_fonts", 2);

    // What the sheet shows: every face draws every character of the kit's
    // texts with ink of its own glyphs, and the faces differ from each other.
    const juce::String characters = kitCharacters();
    std::vector<juce::Image> lines;
    for (const KitFace& face : kKitFaces)
    {
        SCOPED_TRACE(face.what);
        juce::MemoryInputStream in(face.data, static_cast<size_t>(face.size), false);
        juce::ReferenceCountedObjectPtr<GlyphsOfTheFace> own(new GlyphsOfTheFace(in));
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        own->getGlyphPositions(characters, glyphs, offsets);
        EXPECT_EQ(own->missing, juce::String()) << "characters the face has no glyph for";

        const juce::Font font = getFont(face.data, static_cast<size_t>(face.size), 14.0f);
        for (const juce::juce_wchar c : characters)
            EXPECT_GT(inkedPixels(renderLine(font, juce::String::charToString(c), 24, 20)), 0)
                << "U+" << juce::String::toHexString(static_cast<int>(c)) << " draws nothing";
        lines.push_back(renderLine(font, "Settings -12.5 dB Kivo 13.1", 260, 20));
    }
    for (std::size_t a = 0; a < lines.size(); ++a)
        for (std::size_t b = a + 1; b < lines.size(); ++b)
        {
            int differing = 0;
            for (int y = 0; y < lines[a].getHeight(); ++y)
                for (int x = 0; x < lines[a].getWidth(); ++x)
                    differing +=
                        std::abs(lines[a].getPixelAt(x, y).getAlpha() - lines[b].getPixelAt(x, y).getAlpha()) > 64;
            EXPECT_GT(differing, 100) << kKitFaces[a].what << " and " << kKitFaces[b].what << " draw alike";
        }
}

// The dots of i, j, ';' and ':' stand clear of their stems at every size the
// kit draws: down the dot's columns a background row parts the dot's ink from
// the stem's, in every face.
TEST(KitFonts, DotsStandClearOfTheirStems)
{
    const juce::String text("Settings ij;: -6");
    const float sizes[] = {10.0f, 11.0f, 12.0f, 14.0f};
    constexpr float kInk = 0.4f;        // a row of the dot or the stem: at least this much of it covered
    constexpr float kBackground = 0.2f; // a row between them: at most this much
    juce::Image sheet(juce::Image::ARGB, 4 * 120, static_cast<int>(std::size(kKitFaces)) * 20, true);
    juce::Graphics sheetGraphics(sheet);
    sheetGraphics.fillAll(juce::Colour(0xFF1E1F21));
    int sheetRow = 0;
    for (const KitFace& face : kKitFaces)
    {
        // The gaps in the outlines, in font heights.
        const juce::Font unit = Kivo::getFont(face.data, static_cast<size_t>(face.size), 1.0f);
        juce::String gaps;
        for (const juce::juce_wchar c : {'i', 'j', ';', ':'})
        {
            juce::Path outline;
            GlyphDot::SDottedGlyph parts;
            ASSERT_TRUE(unit.getTypefacePtr()->getOutlineForGlyph(static_cast<int>(c), outline));
            ASSERT_TRUE(GlyphDot::split(outline, parts)) << face.what << " " << static_cast<char>(c);
            const float gap = parts.gap();
            EXPECT_GE(gap, 0.10f) << face.what << " " << static_cast<char>(c) << ": 1 px at 10 px";
            gaps << juce::String::charToString(c) << " " << juce::String(gap, 3) << "  ";
        }
        std::printf("dot gaps of %s, in font heights: %s\n", face.what, gaps.toRawUTF8());

        for (std::size_t s = 0; s < std::size(sizes); ++s)
        {
            const float size = sizes[s];
            SCOPED_TRACE(juce::String(face.what) + " at " + juce::String(size) + " px");
            const juce::Font font = Kivo::getFont(face.data, static_cast<size_t>(face.size), size);
            // The renderer puts a line's baseline on a whole pixel row.
            juce::GlyphArrangement line;
            line.addLineOfText(font, text, 3.0f, std::round(2.0f + font.getAscent()));
            juce::Image image(juce::Image::ARGB, 120, 20, true);
            {
                juce::Graphics g(image);
                g.setColour(juce::Colours::white);
                line.draw(g);
            }
            sheetGraphics.drawImageAt(image, static_cast<int>(s) * 120, sheetRow * 20);
            // How much of a row the dot's columns hold: their ink over the dot's width.
            const auto coverage = [&](const juce::Rectangle<float>& dot, int row) {
                float sum = 0.0f;
                for (int x = static_cast<int>(std::floor(dot.getX())); x < static_cast<int>(std::ceil(dot.getRight()));
                     ++x)
                    sum += image.getPixelAt(x, row).getFloatAlpha();
                return sum / dot.getWidth();
            };
            int checked = 0;
            for (int k = 0; k < line.getNumGlyphs(); ++k)
            {
                const juce::PositionedGlyph& glyph = line.getGlyph(k);
                const juce::juce_wchar c = glyph.getCharacter();
                if (c != 'i' && c != 'j' && c != ';' && c != ':')
                    continue;
                juce::Path outline;
                glyph.createPath(outline);
                GlyphDot::SDottedGlyph parts;
                ASSERT_TRUE(GlyphDot::split(outline, parts));
                // Down the dot's columns: the dot's ink, a background row, the stem's ink.
                int dotRow = -1, clearRow = -1, stemRow = -1;
                juce::String rows;
                for (int row = static_cast<int>(std::floor(parts.dot.getY())) - 1;
                     row <= static_cast<int>(std::ceil(parts.stemTop)) + 1; ++row)
                {
                    const float v = coverage(parts.dot, row);
                    rows << juce::String(v, 2) << " ";
                    if (dotRow < 0 && v >= kInk)
                        dotRow = row;
                    else if (dotRow >= 0 && clearRow < 0 && v <= kBackground)
                        clearRow = row;
                    else if (clearRow >= 0 && stemRow < 0 && v >= kInk)
                        stemRow = row;
                }
                EXPECT_GE(dotRow, 0) << "the dot of '" << static_cast<char>(c) << "' has ink; rows " << rows;
                EXPECT_GE(stemRow, 0) << "a background row between the dot of '" << static_cast<char>(c)
                                      << "' and its stem; rows " << rows;
                ++checked;
            }
            EXPECT_EQ(checked, 5) << "i, i, j, ; and :";
        }
        ++sheetRow;
    }
    widgettest::snapshot(sheet, "kit_fonts_dots", 1);
    widgettest::snapshot(sheet, "kit_fonts_dots_x4", 4);
}

} // namespace fonts_test
