// The generated blocks: every listed asset has its size and byte count and
// decodes; the three name indexes answer exactly the names they hold.
#include "KitResources.h"
#include "ResourceIndex.h"
#include "widget_fixture.h"

#include "BinaryData_presets.h"
#include "BinaryData_rooms.h"
#include "BinaryData_taptables.h"

#include <cstring>
#include <map>
#include <set>

using namespace widgettest;

namespace {

juce::MemoryBlock readBlock(const ListedAsset& a)
{
    juce::MemoryBlock data;
    juce::File(juce::String(assetFile(a))).loadFileAsData(data);
    return data;
}

using Lookup = const char* (*)(const char*, int&);

// A name of the same hash: raise one byte by one and lower the next by 31.
std::string sameHashName(const std::string& name)
{
    std::string other = name;
    for (std::size_t i = 0; i + 1 < other.size(); ++i)
    {
        if (other[i] < 126 && other[i + 1] - 31 > 32)
        {
            other[i] = static_cast<char>(other[i] + 1);
            other[i + 1] = static_cast<char>(other[i + 1] - 31);
            return other;
        }
    }
    return {};
}

} // namespace

TEST(Assets, EveryListedBlockHasItsSizeAndByteCount)
{
    const auto assets = listedAssets();
    ASSERT_FALSE(assets.empty()) << "tools/uiassets.list not found";
    std::map<std::string, int> perGroup;
    int images = 0;
    std::map<std::string, const ListedAsset*> bySymbol;
    for (const auto& a : assets)
    {
        SCOPED_TRACE(a.group + "::" + a.symbol);
        ++perGroup[a.group];
        bySymbol[a.group + "::" + a.symbol] = &a;
        const juce::MemoryBlock data = readBlock(a);
        ASSERT_GT(data.getSize(), 0u);
        if (a.bytes >= 0)
        {
            EXPECT_EQ(static_cast<long>(data.getSize()), a.bytes);
        }
        if (a.style == "font")
            continue;
        ++images;
        const auto* bytes = static_cast<const unsigned char*>(data.getData());
        if (a.style == "jpeg")
            EXPECT_TRUE(bytes[0] == 0xFF && bytes[1] == 0xD8) << "a real JPEG";
        else
            EXPECT_EQ(std::memcmp(bytes, "\x89PNG\r\n\x1A\n", 8), 0) << "PNG content, whatever the name";
        const juce::Image image = juce::ImageFileFormat::loadFrom(data.getData(), data.getSize());
        ASSERT_TRUE(image.isValid());
        EXPECT_EQ(image.getWidth(), a.width);
        EXPECT_EQ(image.getHeight(), a.height);
    }
    EXPECT_EQ(images, 225);
    EXPECT_EQ(perGroup["BinaryData"], 23); // 22 images and a typeface; the engine adds 18
    EXPECT_EQ(perGroup["Kivo::BinaryData"], 148);
    EXPECT_EQ(perGroup["Kivo::BinaryData2"], 46);
    EXPECT_EQ(perGroup["Kivo::Fonts"], 7);

    // Every 2x image is twice its 1x sibling.
    int pairs = 0;
    for (const auto& [key, a] : bySymbol)
    {
        const auto at = key.rfind("1x_png");
        if (at == std::string::npos || at + 6 != key.size())
            continue;
        const auto twin = bySymbol.find(key.substr(0, at) + "2x_png");
        if (twin == bySymbol.end())
            continue;
        ++pairs;
        EXPECT_EQ(twin->second->width, 2 * a->width) << key;
        EXPECT_EQ(twin->second->height, 2 * a->height) << key;
    }
    EXPECT_EQ(pairs, 54 + 4);
}

TEST(Assets, StripsHoldTheirFrames)
{
    // Knob strips: 64 frames of 65x65, the pointer turning from frame to frame.
    for (const auto* block : {BinaryData::knob_posneg_65px_png, BinaryData::knob_positif_65px_png})
    {
        const int size = block == BinaryData::knob_posneg_65px_png ? BinaryData::knob_posneg_65px_pngSize
                                                                     : BinaryData::knob_positif_65px_pngSize;
        const juce::Image strip = juce::ImageFileFormat::loadFrom(block, static_cast<size_t>(size));
        ASSERT_EQ(strip.getWidth(), 64 * 65);
        const auto frame = [&](int k) { return strip.getClippedImage({k * 65, 0, 65, 65}); };
        int distinct = 0;
        for (int k = 1; k < 64; ++k)
        {
            const juce::Image a = frame(k - 1), b = frame(k);
            bool same = true;
            for (int y = 0; y < 65 && same; ++y)
                for (int x = 0; x < 65 && same; ++x)
                    same = a.getPixelAt(x, y) == b.getPixelAt(x, y);
            distinct += same ? 0 : 1;
        }
        EXPECT_EQ(distinct, 63);
    }
    const juce::Image boxes = juce::ImageFileFormat::loadFrom(BinaryData::imlBoxes_png, BinaryData::imlBoxes_pngSize);
    ASSERT_EQ(boxes.getWidth(), 69);
    // Dark, amber, red: the frames' centres differ in hue.
    const juce::Colour dark = boxes.getPixelAt(11, 11), amber = boxes.getPixelAt(34, 11), red = boxes.getPixelAt(57, 11);
    EXPECT_LT(dark.getBrightness(), amber.getBrightness());
    EXPECT_GT(amber.getGreen(), red.getGreen());
}

TEST(ResourceIndex, EveryHeldNameGivesItsOwnBlockAndSize)
{
    struct Case
    {
        const char* group;
        Lookup lookup;
        int expected;
    };
    const Case cases[] = {{"BinaryData", &BinaryData::getNamedResource, 41},
                          {"Kivo::BinaryData", &Kivo::BinaryData::getNamedResource, 40},
                          {"Kivo::BinaryData2", &Kivo::BinaryData2::getNamedResource, 30}};
    std::vector<std::string> bdNames;
    for (const auto& a : listedAssets())
        if (a.group == "BinaryData")
            bdNames.push_back(a.symbol);
    for (const char* engine : {"QPSmall_zir", "QPMedium_zir", "QPLarge_zir", "QPOpen_zir", "QPSmallMono_amb",
                               "QPSmallStereo_amb", "QPSmallSurround_amb", "QPMediumMono_amb", "QPMediumStereo_amb",
                               "QPMediumSurround_amb", "QPLargeMono_amb", "QPLargeStereo_amb", "QPLargeSurround_amb",
                               "QPOpenMono_amb", "QPOpenStereo_amb", "QPOpenSurround_amb", "QPAmbience1_txt_bin",
                               "QPAmbience2_txt_bin"})
        bdNames.push_back(engine);

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.group);
        std::vector<std::string> names;
        for (const auto& a : listedAssets())
        {
            if (a.group != c.group)
                continue;
            const bool pair = a.symbol.size() > 6 && (a.symbol.compare(a.symbol.size() - 6, 6, "1x_png") == 0 ||
                                                       a.symbol.compare(a.symbol.size() - 6, 6, "2x_png") == 0);
            if (c.expected == 40 && pair)
                continue;
            names.push_back(a.symbol);
        }
        if (c.expected == 41)
            names = bdNames;
        if (c.expected == 30)
            names.resize(30);
        ASSERT_EQ(static_cast<int>(names.size()), c.expected);
        std::set<const char*> blocks;
        for (const auto& name : names)
        {
            int size = -1;
            const char* data = c.lookup(name.c_str(), size);
            ASSERT_NE(data, nullptr) << name;
            EXPECT_GT(size, 0) << name;
            blocks.insert(data);
            // Each listed block's size is what the index reports.
            for (const auto& a : listedAssets())
                if (a.group == c.group && a.symbol == name)
                {
                    EXPECT_EQ(size, static_cast<int>(juce::File(juce::String(assetFile(a))).getSize())) << name;
                }
        }
        EXPECT_EQ(static_cast<int>(blocks.size()), c.expected) << "every name its own block";
    }

    int size = 0;
    EXPECT_EQ(BinaryData::getNamedResource("watermark_png", size), reinterpret_cast<const char*>(BinaryData::watermark_png));
    EXPECT_EQ(size, 11671);
    EXPECT_EQ(BinaryData::getNamedResource("QPLarge_zir", size), reinterpret_cast<const char*>(BinaryData::QPLarge_zir));
    EXPECT_EQ(size, BinaryData::QPLarge_zirSize);
    EXPECT_EQ(BinaryData::getNamedResource("QPAmbience2_txt_bin", size), reinterpret_cast<const char*>(BinaryData::QPAmbience2_txt_bin));
    EXPECT_EQ(size, 5840);
    EXPECT_EQ(Kivo::BinaryData2::getNamedResource("qp_tab3_png", size), reinterpret_cast<const char*>(Kivo::BinaryData2::qp_tab3_png));
    EXPECT_EQ(Kivo::BinaryData::getNamedResource("meter_off_png", size), reinterpret_cast<const char*>(Kivo::BinaryData::meter_off_png));
    EXPECT_EQ(size, 3489);
}

TEST(ResourceIndex, NamesItDoesNotHoldGiveNullAndZero)
{
    struct Case
    {
        Lookup lookup;
        const char* name;
    };
    const Case cases[] = {
        {&BinaryData::getNamedResource, ""},
        {&BinaryData::getNamedResource, nullptr},
        {&BinaryData::getNamedResource, "watermark.png"},         // a dot for the last underscore
        {&BinaryData::getNamedResource, "Watermark_png"},         // another letter case
        {&BinaryData::getNamedResource, "sliderknob1x_png"},      // Kivo::BinaryData's
        {&Kivo::BinaryData::getNamedResource, "tabs1_png"},       // BinaryData's
        {&Kivo::BinaryData::getNamedResource, "sliderknob1x_png"}, // a 1x/2x pair: not indexed
        {&Kivo::BinaryData::getNamedResource, "qp_tab3_png"},
        {&Kivo::BinaryData2::getNamedResource, "qp_dot_text_blue_l_on_png"}, // past the first 30
        {&Kivo::BinaryData2::getNamedResource, "meter_on_png"},
        {&Kivo::BinaryData2::getNamedResource, "\xE9"},
    };
    for (const Case& c : cases)
    {
        int size = 12345;
        EXPECT_EQ(c.lookup(c.name, size), nullptr) << (c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(size, 0);
    }
}

TEST(ResourceIndex, HashesFollowTheRuleAndAnEqualHashIsNotEnough)
{
    EXPECT_EQ(Kivo::ResourceIndex::hashName("ab"), 3105);
    EXPECT_EQ(Kivo::ResourceIndex::hashName("\xE9"), -23);
    EXPECT_EQ(Kivo::ResourceIndex::hashName("Aa"), Kivo::ResourceIndex::hashName("BB"));

    // A different name with an identifier's hash used to find that block.
    const std::pair<Lookup, const char*> held[] = {{&BinaryData::getNamedResource, "watermark_png"},
                                                   {&BinaryData::getNamedResource, "QPSmall_zir"},
                                                   {&Kivo::BinaryData::getNamedResource, "fader_cap_png"},
                                                   {&Kivo::BinaryData2::getNamedResource, "boule2_png"}};
    for (const auto& [lookup, name] : held)
    {
        const std::string twin = sameHashName(name);
        ASSERT_FALSE(twin.empty());
        ASSERT_NE(twin, name);
        ASSERT_EQ(Kivo::ResourceIndex::hashName(twin.c_str()), Kivo::ResourceIndex::hashName(name));
        int size = 1;
        EXPECT_NE(lookup(name, size), nullptr);
        EXPECT_EQ(lookup(twin.c_str(), size), nullptr) << twin << " shares the hash of " << name;
        EXPECT_EQ(size, 0);
    }
}

TEST(Assets, ContactSheetsForPeople)
{
    // Every small 1x image on one sheet, and the first frames of each strip.
    std::vector<juce::Image> small, strips;
    for (const auto& a : listedAssets())
    {
        if (a.style == "font" || a.style == "jpeg" || a.symbol.find("2x_png") != std::string::npos)
            continue;
        juce::MemoryBlock data = readBlock(a);
        const juce::Image image = juce::ImageFileFormat::loadFrom(data.getData(), data.getSize());
        ASSERT_TRUE(image.isValid()) << a.symbol;
        if (a.style == "knobstrip")
            strips.push_back(image.getClippedImage({0, 0, std::min(image.getWidth(), image.getHeight() * 12), image.getHeight()}));
        else if (a.width <= 72 && a.height <= 72)
            small.push_back(image);
    }
    constexpr int cell = 76, perRow = 16;
    const int rows = (static_cast<int>(small.size()) + perRow - 1) / perRow;
    juce::Image sheet(juce::Image::ARGB, cell * perRow, cell * rows, true);
    {
        juce::Graphics g(sheet);
        for (std::size_t i = 0; i < small.size(); ++i)
        {
            const int x = static_cast<int>(i % perRow) * cell, y = static_cast<int>(i / perRow) * cell;
            g.drawImageAt(small[i], x + (cell - small[i].getWidth()) / 2, y + (cell - small[i].getHeight()) / 2);
        }
    }
    snapshot(sheet, "assets_small", 1);
    int height = 0, width = 0;
    for (const auto& s : strips)
    {
        height += s.getHeight() + 4;
        width = std::max(width, s.getWidth());
    }
    juce::Image strip(juce::Image::ARGB, width, height, true);
    {
        juce::Graphics g(strip);
        int y = 0;
        for (const auto& s : strips)
        {
            g.drawImageAt(s, 0, y);
            y += s.getHeight() + 4;
        }
    }
    snapshot(strip, "assets_knob_strips", 1);
}
