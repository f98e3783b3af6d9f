// The parameter table and its text forms.
#include "ParameterTexts.h"

#include "lipc/lipc_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Its own namespace: the using directive stays out of the files compiled
// with this one.
namespace param_text_test {
using namespace QPParams;

namespace {

// Non-finite inputs used below to check that the text, number and index functions stay bounded.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Per-index metadata: rows 0 to 14 are the real parameters, while 15 and -1 fall outside and must
// read as an unnamed, continuous, automatable parameter with default 0.
TEST(ParamTable, NamesDefaultsStepsAndFlags)
{
    struct Row
    {
        int index;
        const char* name;
        float defaultValue;
        int steps;
        bool continuous;
        bool automatable;
    };
    // Ambience reports 8 steps yet still counts as continuous; EQ, Mute, Solo and the spare are
    // two-step switches, and of those only EQ is automatable.
    const Row rows[] = {
        {0, "Volume", 0.75f, kContinuousSteps, true, true},
        {1, "Strength", 0.5f, kContinuousSteps, true, true},
        {2, "Ambience", 0.3f, 8, true, true},
        {3, "Space", 0.5f, kContinuousSteps, true, true},
        {4, "Depth", 0.5f, kContinuousSteps, true, true},
        {5, "F/R", 0.5f, kContinuousSteps, true, true},
        {6, "Height", 0.5f, kContinuousSteps, true, true},
        {7, "CenterLevel", 0.5f, kContinuousSteps, true, true},
        {8, "Divergence", 0.0f, kContinuousSteps, true, true},
        {9, "EQ", 1.0f, 2, false, true},
        {10, "Bass", 0.5f, kContinuousSteps, true, true},
        {11, "Treble", 0.5f, kContinuousSteps, true, true},
        {12, "Mute", 0.0f, 2, false, false},
        {13, "Solo", 0.0f, 2, false, false},
        {14, "---", 0.0f, 2, false, false},
        {15, "", 0.0f, kContinuousSteps, true, true},
        {-1, "", 0.0f, kContinuousSteps, true, true},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.index);
        EXPECT_STREQ(GetParameterName(r.index), r.name);
        EXPECT_EQ(GetParameterDefaultValue(r.index), r.defaultValue);
        EXPECT_EQ(GetParameterNumSteps(r.index), r.steps);
        EXPECT_EQ(GetParameterIsContinuous(r.index), r.continuous);
        EXPECT_EQ(IsParameterAutomatable(r.index), r.automatable);
    }
    // The Volume default is the fader law's 0 dB position.
    EXPECT_EQ(GetParameterDefaultValue(kVolume), LIPC::dBToPTGainParameter(0.0f));
    // Volume at its default 0.75 prints as "0.0", its dB value with one decimal.
    EXPECT_EQ(GetParameterTextForValue(kVolume, GetParameterDefaultValue(kVolume)), "0.0");
    // The Ambience default 0.3 lands in room slot 2 (0.3 × 8 = 2.4, truncated), and slot 2 is
    // named "Medium 1".
    EXPECT_EQ(GetParameterTextForValue(kAmbience, GetParameterDefaultValue(kAmbience)), "Medium 1");
}

TEST(ParamText, TextForValue)
{
    struct Row
    {
        int index;
        float value;
        const char* text;
    };
    // Strength, Space, Bass and Treble map 0..1 to -6..+6 dB, so 0.25 gives (0.25 − 0.5) × 12 =
    // -3.0; Front/Rear and Height span ±3 dB, so 0.25 gives -1.5; Depth and Divergence print the
    // raw value with two decimals. Volume at 0 prints "-inf", while negative and NaN values print
    // the -144.0 floor.
    const Row rows[] = {
        {kVolume, 0.0f, "-inf"},
        {kVolume, 0.75f, "0.0"},
        {kVolume, 1.0f, "12.0"},
        {kVolume, -0.1f, "-144.0"},
        {kVolume, kNaN, "-144.0"},
        {kStrength, 0.0f, "-6.0"},
        {kStrength, 0.5f, "0.0"},
        {kStrength, 1.0f, "6.0"},
        {kSpace, 0.25f, "-3.0"},
        {kFrontRear, 0.25f, "-1.5"},
        {kHeight, 1.0f, "3.0"},
        {kBass, 0.0f, "-6.0"},
        {kTreble, 0.75f, "3.0"},
        {kDepth, 0.333f, "0.33"},
        {kDivergence, 0.5f, "0.50"},
        {kDivergence, 1.0f, "1.00"},
        {kDivergence, 0.004f, "0.00"},
        // CenterLevel prints through the C library, so a value just below
        // zero keeps its sign; Strength at the same position does not.
        {kCenterLevel, 0.49999f, "-0.0"},
        {kStrength, 0.49999f, "0.0"},
        {kCenterLevel, 1.0f, "6.0"},
        {kAmbience, 1.0f, "Open 2"},
        {kAmbience, 0.3f, "Medium 1"},
        {kAmbience, 0.125f, "Small 2"},
        {kAmbience, 0.0f, "Small 1"},
        {kAmbience, 0.625f, "Large 2"},
        {kAmbience, 0.75f, "Open 1"},
        {kAmbience, 7.0f, "Open 2"},
        // Out-of-range values stay inside the room table.
        {kAmbience, -0.5f, "Small 1"},
        {kAmbience, kNaN, "Small 1"},
        {kAmbience, -kInf, "Small 1"},
        {kEQ, 0.5f, "On"},
        {kEQ, 0.49f, "Off"},
        {kMute, 1.0f, "On"},
        {kSolo, 0.2f, "Off"},
        {kSpare, 0.0f, "---"},
        {kSpare, 0.9f, "---"},
        {15, 0.5f, ""},
        {-3, 0.5f, ""},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "index " << r.index << " value " << r.value);
        EXPECT_EQ(GetParameterTextForValue(r.index, r.value), r.text);
    }
}

// FloatDot1 rounds to one decimal, never shows a negative zero (-0.04 gives "0.0") and prints NaN
// as "0.0"; FloatDot2 keeps two decimals and the sign.
TEST(ParamText, NumberFormats)
{
    const std::pair<float, const char*> dot1[] = {
        {0.46f, "0.5"}, {-0.46f, "-0.5"}, {12.34f, "12.3"}, {-6.0f, "-6.0"}, {0.04f, "0.0"},
        {-0.04f, "0.0"}, {0.05f, "0.1"},  {-144.0f, "-144.0"}, {kNaN, "0.0"},
    };
    for (const auto& [v, text] : dot1)
        EXPECT_EQ(FloatDot1(v), text) << v;
    const std::pair<float, const char*> dot2[] = {
        {0.5f, "0.50"}, {1.0f, "1.00"}, {0.004f, "0.00"}, {0.333f, "0.33"}, {12.345f, "12.35"}, {-0.5f, "-0.50"},
    };
    for (const auto& [v, text] : dot2)
        EXPECT_EQ(FloatDot2(v), text) << v;
    // Infinite values print a bounded number instead of converting an
    // infinity to an integer.
    EXPECT_EQ(FloatDot1(kInf).substr(FloatDot1(kInf).size() - 2), ".0");
    EXPECT_EQ(FloatDot2(-kInf).front(), '-');
}

// Numbers are read in the text's own units and mapped back through the inverse of the display
// formula. For example, Strength "12" gives 12 / 12 + 0.5 = 1.5, because finite numbers are not
// clamped.
TEST(ParamText, ValueForText)
{
    struct Row
    {
        int index;
        const char* text;
        float value;
    };
    // Room names match in any case and give slot / 8, so "medium 2" is slot 3, 0.375; unknown or
    // empty names give 0. Text without a number gives the 0 dB position, as "abc" and lower-case
    // Volume "off" show. Mute and Solo need the whole word ("yes please" and " on" give 0), while
    // EQ accepts "turn on" and a nonzero number such as "10". Infinite numbers are clamped to 0 or
    // 1.
    const Row rows[] = {
        {kAmbience, "Open 1", 0.75f},
        {kAmbience, "medium 2", 0.375f},
        {kAmbience, "Large 2", 0.625f},
        {kAmbience, "OPEN 2", 0.875f},
        {kAmbience, "Small 12", 0.0f},
        {kAmbience, "Hall", 0.0f},
        {kAmbience, "", 0.0f},
        {kStrength, "12", 1.5f},
        {kStrength, "-6", 0.0f},
        {kStrength, " 3 dB", 0.75f},
        {kStrength, "abc", 0.5f},
        {kCenterLevel, "-0.0", 0.5f},
        {kFrontRear, "-1.5", 0.25f},
        {kHeight, "3", 1.0f},
        {kDepth, "2.5", 2.5f},
        {kDivergence, ".25", 0.25f},
        {kBass, "6", 1.0f},
        {kVolume, "-inf", 0.0f},
        {kVolume, "Off", 0.0f},
        {kVolume, "0", 0.75f},
        {kVolume, "12", 1.0f},
        {kVolume, "-INF", 0.0f},
        {kVolume, "off", 0.75f}, // only the exact words mean silence
        {kMute, "YES", 1.0f},
        {kMute, "yes please", 0.0f},
        {kMute, "On", 1.0f},
        {kMute, "1", 1.0f},
        {kMute, "Off", 0.0f},
        {kSolo, "on", 1.0f},
        {kSolo, " on", 0.0f},
        {kEQ, "turn on", 1.0f},
        {kEQ, "YES", 1.0f},
        {kEQ, "10", 1.0f},
        {kEQ, "Off", 0.0f},
        {kEQ, "0", 0.0f},
        {kSpare, "1", 0.0f},
        {15, "1", 0.0f},
        {-1, "On", 0.0f},
        // Never NaN or infinite.
        {kStrength, "nan", 0.5f},
        {kStrength, "1e400", 1.0f},
        {kStrength, "-inf", 0.0f},
        {kDepth, "inf", 1.0f},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "index " << r.index << " text '" << r.text << "'");
        EXPECT_EQ(GetParameterValueForText(r.index, r.text), r.value);
    }
    // A null text reads as no number for Strength, which gives 0 dB or 0.5, and as off for Mute.
    EXPECT_EQ(GetParameterValueForText(kStrength, nullptr), 0.5f);
    EXPECT_EQ(GetParameterValueForText(kMute, nullptr), 0.0f);
}

// LeadingNumber skips leading whitespace, reads one optional sign, digits, a fraction, and an
// exponent only when digits follow it, and stops at the first character that fits none of these.
TEST(ParamText, LeadingNumber)
{
    // "1.2.3" stops at the second dot, giving 1.2; "0x10" gives 0 because no hex form is read;
    // "1e-400" underflows to 0; "NaN" counts as no number.
    const std::pair<const char*, float> rows[] = {
        {"  -1.5e1x", -15.0f}, {"+2", 2.0f},     {".5", 0.5f},        {"1e", 1.0f},    {"1e+", 1.0f},
        {"--1", 0.0f},         {"0x10", 0.0f},   {"1.2.3", 1.2f},     {"-", 0.0f},     {".", 0.0f},
        {"1e-400", 0.0f},      {"0.000e999", 0.0f}, {"\t\n7", 7.0f},  {"NaN", 0.0f},   {"", 0.0f},
    };
    for (const auto& [text, value] : rows)
        EXPECT_EQ(LeadingNumber(text), value) << "'" << text << "'";
    // Numbers beyond the float range become signed infinities, as does the word "-Infinity", so
    // callers have to bound the result themselves.
    EXPECT_EQ(LeadingNumber("1e39"), kInf);
    EXPECT_EQ(LeadingNumber("-1e400"), -kInf);
    EXPECT_EQ(LeadingNumber("-Infinity"), -kInf);
    EXPECT_EQ(LeadingNumber(nullptr), 0.0f);
}

// A value shown and typed back lands within the text's resolution, for every
// continuous parameter across its range (the formulas of both directions
// belong together).
TEST(ParamText, TextRoundTrip)
{
    // Every continuous parameter except Ambience, at the values 0.01 to 1.00, must survive being
    // shown and typed back.
    for (int index = 0; index < kNumParameters; ++index)
    {
        if (!GetParameterIsContinuous(index) || index == kAmbience)
            continue;
        for (int i = 1; i <= 100; ++i)
        {
            const float x = static_cast<float>(i) / 100.0f;
            const std::string text = GetParameterTextForValue(index, x);
            const float back = GetParameterValueForText(index, text.c_str());
            // Half the text's last digit, in normalised units.
            double tolerance = 0.05 / 12.0;
            // Front/Rear and Height span 6 dB instead of 12, so half of the printed 0.1 dB is
            // twice as wide in normalised units: 0.05 / 6.
            if (index == kFrontRear || index == kHeight)
                tolerance = 0.05 / 6.0;
            else if (index == kDepth || index == kDivergence)
                tolerance = 0.005;
            // Volume text is in dB, so the comparison is made in dB, where one printed decimal
            // allows an error of 0.05.
            if (index == kVolume)
                EXPECT_NEAR(LIPC::PTgainParameterTodB(back), LIPC::PTgainParameterTodB(x), 0.0501) << text;
            else
                EXPECT_NEAR(back, x, tolerance + 1e-6) << GetParameterName(index) << " " << text;
        }
    }
    // For each room slot, x = k / 8 + 0.01 sits just inside slot k (for slot 2 that is 0.26, or
    // 2.08 after × 8), and the slot's name must lead back to the same slot.
    for (int k = 0; k < kNumAmbienceIndexes; ++k)
    {
        const float x = static_cast<float>(k) / 8.0f + 0.01f;
        const std::string text = GetParameterTextForValue(kAmbience, x);
        EXPECT_EQ(AmbienceIndex(GetParameterValueForText(kAmbience, text.c_str())), k) << text;
    }
}

TEST(ParamText, AmbienceIndexIsBounded)
{
    const std::pair<float, int> rows[] = {
        {0.0f, 0}, {0.124f, 0}, {0.125f, 1}, {0.3f, 2}, {0.4f, 3}, {0.875f, 7},
        {1.0f, 7}, {1e30f, 7},  {kInf, 7},   {-0.01f, 0}, {-1.0f, 0}, {-kInf, 0}, {kNaN, 0},
    };
    for (const auto& [x, k] : rows)
        EXPECT_EQ(AmbienceIndex(x), k) << x;
}

} // namespace

} // namespace param_text_test
