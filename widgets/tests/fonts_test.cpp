// Kit typefaces from their streams, and what damaged blocks give.
#include "KitResources.h"
#include "KivoFont.h"
#include "lipc/lct_log.h"
#include "widget_fixture.h"

#include <zlib.h>

#include <atomic>
#include <cstring>

namespace {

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
void ignoreSyslog(int, const char*) {}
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

    Lct::LogSinks sinks{&ignoreStdout, &countLine, &ignoreSyslog};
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

} // namespace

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
}
