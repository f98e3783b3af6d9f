// The text form of the parameter values in the plug-in state chunk: names,
// exact round trips, and what a foreign text becomes.
#include "QPStateChunk.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace chunk_params_test {
using namespace QPStateChunk;

TEST(ChunkParams, AttributeNamesAreParamAndTheIndex)
{
    char name[kParamTextCapacity];
    for (int i = 0; i < kNumChunkParams; ++i)
    {
        const std::size_t length = ParamAttributeName(i, name);
        EXPECT_EQ(length, std::string(name).size());
        EXPECT_EQ(std::string(name), "Param_" + std::to_string(i));
    }
    for (int i : {-1, 15, 1000, std::numeric_limits<int>::min()})
    {
        EXPECT_EQ(ParamAttributeName(i, name), 0u) << i;
        EXPECT_STREQ(name, "") << i;
    }
}

TEST(ChunkParams, EveryValueInRangeReadsBackExactly)
{
    // Every float from 0 to 1 has a bit pattern between those of 0 and 1; a
    // stride through them plus the table's own steps.
    const uint32_t one = std::bit_cast<uint32_t>(1.0f);
    char text[kParamTextCapacity];
    auto check = [&](float v) {
        FormatParamValue(v, text);
        const auto back = ParseParamValue(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(std::bit_cast<uint32_t>(*back), std::bit_cast<uint32_t>(v)) << text;
    };
    for (uint32_t bits = 0; bits <= one; bits += 997)
        check(std::bit_cast<float>(bits));
    for (int k = 0; k <= 255; ++k)
        check(static_cast<float>(k) / 255.0f);
    check(1.0f);
    check(std::numeric_limits<float>::denorm_min());
    check(std::nextafter(1.0f, 0.0f));
}

TEST(ChunkParams, ForeignTextsAreClampedOrIgnored)
{
    struct Case
    {
        const char* text;
        bool taken;
        float value;
    };
    const Case cases[] = {
        {"0", true, 0.0f},        {"1", true, 1.0f},          {"0.75", true, 0.75f},  {"-0", true, 0.0f},
        {"2", true, 1.0f},        {"-0.5", true, 0.0f},        {"3e38", true, 1.0f},   {"-3e38", true, 0.0f},
        {"1e-300", false, 0},     {"1e39", false, 0},          {"nan", false, 0},      {"inf", false, 0},
        {"-infinity", false, 0},  {"", false, 0},              {"abc", false, 0},      {"0.5x", false, 0},
        {" 0.5", false, 0},       {"0.5\n", false, 0},         {"+1", false, 0},       {"0,5", false, 0},
        {"0x1p-2", false, 0},     {".5", true, 0.5f},          {"5e-1", true, 0.5f},
    };
    for (const Case& c : cases)
    {
        const auto v = ParseParamValue(c.text);
        EXPECT_EQ(v.has_value(), c.taken) << '"' << c.text << '"';
        if (v.has_value() && c.taken)
        {
            EXPECT_EQ(*v, c.value) << c.text;
            EXPECT_FALSE(std::signbit(*v)) << c.text;
        }
    }
    // A long text is nothing we wrote, even when it is a number.
    EXPECT_FALSE(ParseParamValue("0." + std::string(kMaxParamTextLength, '5')).has_value());
    EXPECT_EQ(ParseParamValue("0." + std::string(kMaxParamTextLength - 2, '0')), 0.0f);

    // Whatever a value is, its text reads back within 0..1 or not at all.
    char text[kParamTextCapacity];
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::lowest(), -0.0f, 1.5f})
    {
        FormatParamValue(v, text);
        const auto back = ParseParamValue(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_GE(*back, 0.0f) << text;
        EXPECT_LE(*back, 1.0f) << text;
    }
}

} // namespace chunk_params_test
