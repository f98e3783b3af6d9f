// The parameter mapping without threads or a processor: a state record and
// one value in, the record, ramp targets and block-state edit out.
#include "QPControlMapping.h"
#include "ParameterTexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace control_mapping_test {

using QPMapping::MapParameter;
using QPMapping::SParameterEdit;

// Converts decibels to a linear factor as 10^(dB/20), so fac(6) ≈ 1.995 and fac(-3) ≈ 0.708. The
// ramp targets are checked against this formula rather than against the control's own conversion.
float fac(float dB) { return std::pow(10.0f, dB / 20.0f); }

// Sets bit g for each listed group, so bits({2, 3}) = 4 | 8 = 12. Group numbers must stay below 32
// for the shift.
constexpr std::uint32_t bits(std::initializer_list<int> groups)
{
    std::uint32_t m = 0;
    for (int g : groups)
        m |= 1u << g;
    return m;
}

// One mapping case. It holds the parameter index and value, edits to the base record, the fields
// the edit must change, the three masks MapParameter must report, and the expected EQ switch (0 or
// 1).
struct SCase
{
    std::string name;
    std::function<void(SQPState&)> given; // the record the value meets
    int index;
    float x;
    std::function<void(SQPState&)> changes; // what the record must change, nothing more
    std::uint32_t msMask;
    std::uint32_t csMask;
    std::uint32_t groupMask;
    int eqOn; // -1: not edited
};

const std::vector<SCase>& Cases()
{
    // Built once on the first call. Every case starts from Given, so the order of the cases
    // carries no meaning.
    static const std::vector<SCase> cases = {
        {"Depth, stereo input, Standard centre", [](SQPState& s) { s.nCenterMode = 2; }, QPParams::kDepth, 0.6f,
         [](SQPState& s) {
             s.fDepthValue = 0.6f;
             // The late mid/side takes -0.9 of the value here, so 0.6 gives -0.54.
             s.fLateMS = -0.9f * 0.6f;
             s.fGroupMS[2] = -0.45f * 0.6f;
             s.fGroupMS[3] = s.fGroupMS[6] = 0.3f * 0.6f;
             s.fGroupMS[4] = s.fGroupMS[5] = -0.66f * 0.6f;
         },
         bits({2, 3, 4, 5, 6}), 0, 0, -1},
        {"Depth, stereo input, advanced centre: two thirds of it", [](SQPState& s) { s.nCenterMode = 4; },
         QPParams::kDepth, 0.6f,
         [](SQPState& s) {
             // With stereo input and centre mode 4 the group depth is divided by 1.5. A value of
             // 0.6 acts as 0.4, so group 2 gets -0.45 × 0.4 = -0.18, while fLateMS still takes the
             // full 0.6.
             const float d = 0.6f / 1.5f;
             s.fDepthValue = 0.6f;
             s.fLateMS = -0.9f * 0.6f;
             s.fGroupMS[2] = -0.45f * d;
             s.fGroupMS[3] = s.fGroupMS[6] = 0.3f * d;
             s.fGroupMS[4] = s.fGroupMS[5] = -0.66f * d;
         },
         bits({2, 3, 4, 5, 6}), 0, 0, -1},
        {"Depth, 5.1 input: the heights narrow", [](SQPState& s) { s.nInputMode = 2, s.nCenterMode = 4; },
         QPParams::kDepth, 0.3f,
         [](SQPState& s) {
             s.fDepthValue = 0.3f;
             s.fLateMS = -0.9f * 0.3f;
             s.fGroupMS[2] = -0.45f * 0.3f;
             // With 5.1 input, groups 3 and 6 take -0.66 like groups 4 and 5, instead of the
             // stereo 0.3.
             s.fGroupMS[3] = s.fGroupMS[6] = -0.66f * 0.3f;
             s.fGroupMS[4] = s.fGroupMS[5] = -0.66f * 0.3f;
         },
         bits({2, 3, 4, 5, 6}), 0, 0, -1},
        {"Divergence below half: the surround groups keep 1", [](SQPState&) {}, QPParams::kDivergence, 0.25f,
         [](SQPState& s) {
             // Below half, non-surround groups get 1 - 0.25 = 0.75 and surround groups get 1.
             // Groups 5 and 6 then copy groups 4 and 3, so these two pairs always match.
             for (int g = 0; g < kNumEffectGroups; ++g)
                 s.fGroupCS[g] = g_EffChannels[g].surround != 0 ? 1.0f : 0.75f;
             s.fGroupCS[5] = s.fGroupCS[4];
             s.fGroupCS[6] = s.fGroupCS[3];
             s.fLateCS = 1.0f;
             s.fDivergenceValue = 0.25f;
         },
         0, bits({0, 1, 2, 3, 4, 5, 6, 7, 8}), 0, -1},
        {"Divergence above half", [](SQPState&) {}, QPParams::kDivergence, 0.9f,
         [](SQPState& s) {
             // Above half, 0.9 gives 1 - 0.9 = 0.1 on non-surround groups and 1.5 - 0.9 = 0.6 on
             // surround groups and the late part. This agrees with the model test, where 0.8 gives
             // 0.2 and 0.7.
             const float a = 1.0f - 0.9f;
             const float surround = 1.5f - 0.9f;
             for (int g = 0; g < kNumEffectGroups; ++g)
                 s.fGroupCS[g] = g_EffChannels[g].surround != 0 ? surround : a;
             s.fGroupCS[5] = s.fGroupCS[4];
             s.fGroupCS[6] = s.fGroupCS[3];
             s.fLateCS = surround;
             s.fDivergenceValue = 0.9f;
         },
         0, bits({0, 1, 2, 3, 4, 5, 6, 7, 8}), 0, -1},
        {"EQ rounds to off", [](SQPState& s) { s.nEqOn = 1; }, QPParams::kEQ, 0.4f, [](SQPState& s) { s.nEqOn = 0; }, 0,
         0, 0, 0},
        {"EQ rounds to on", [](SQPState& s) { s.nEqOn = 0; }, QPParams::kEQ, 0.6f, [](SQPState& s) { s.nEqOn = 1; }, 0,
         0, 0, 1},
        {"Strength with LRC strength: the front groups", [](SQPState& s) { s.bLRCStrength = 1, s.nInputMode = 2; },
         QPParams::kStrength, 1.0f,
         [](SQPState& s) {
             // Strength 1.0 is +6 dB. With bLRCStrength set and 5.1 input, groups 0, 1 and 2 each
             // give back half of it, -3 dB.
             s.fStrengthDb = 6.0f;
             s.fEffGainDb[0] = -3.0f;
             s.fEffGainDb[1] = -3.0f;
             s.fEffGainDb[2] = -3.0f;
         },
         0, 0, bits({0, 1, 2}), -1},
        {"Strength, mono input: L/R/C carries no strength term",
         [](SQPState& s) { s.bLRCStrength = 1, s.nInputMode = 0; }, QPParams::kStrength, 1.0f,
         [](SQPState& s) {
             s.fStrengthDb = 6.0f;
             // Negative zero matters here, because the record is compared byte for byte and -0.0f
             // differs from 0.0f in its sign bit.
             s.fEffGainDb[0] = -0.0f; // -F, F being 0
             s.fEffGainDb[1] = -3.0f;
             s.fEffGainDb[2] = 0.0f;
         },
         0, 0, bits({0, 1, 2}), -1},
        {"Front/Rear, stereo input: every group", [](SQPState& s) { s.fHeightDb = 1.0f; }, QPParams::kFrontRear, 1.0f,
         [](SQPState& s) {
             s.fFrontRearDb = 3.0f;
             // F = 3 dB from the value 1.0, combined with the given Height of 1 dB. For example,
             // group 3 gets H - F = -2 and group 4 gets F + H = 4.
             const float gains[kNumEffectGroups] = {0.0f, 0.0f, 3.0f, 1.0f - 3.0f, 4.0f, 1.0f, -2.0f, 4.0f, 3.0f};
             std::memcpy(s.fEffGainDb, gains, sizeof gains);
         },
         0, 0, bits({0, 1, 2, 3, 4, 5, 6, 7, 8}), -1},
        {"Centre level: the centre group alone", [](SQPState&) {}, QPParams::kCenterLevel, 0.75f,
         [](SQPState& s) { s.fTrimDb[1] = 3.0f; }, 0, 0, bits({1}), -1},
    };
    return cases;
}

// A record far from the defaults, so that a field the mapping should not
// touch shows a change.
SQPState Given(const SCase& c)
{
    // Per-group values differ from group to group and from the defaults, so a stray write to any
    // group shows up in the byte comparison. The case's own edits run last, so they win over
    // these.
    SQPState s = QPState::s_StateDefault;
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        s.fGroupMS[g] = 0.125f * g;
        s.fGroupCS[g] = -0.25f * g;
        s.fEffGainDb[g] = 0.0f;
        // Trims run -4, -2.5, … up to 8 across groups 0 to 8. Being nonzero, they make the trim
        // factor visible in the ramp targets checked below.
        s.fTrimDb[g] = 1.5f * g - 4.0f;
    }
    s.fFrontRearDb = 0.0f;
    s.bLRCFrontRear = 0;
    s.bLRCStrength = 0;
    c.given(s);
    return s;
}

TEST(ControlMapping, EachParameterEditsWhatItMapsToAndNothingElse)
{
    for (const SCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        const SQPState given = Given(c);
        // The record comes back inside the edit, so given stays the unchanged baseline that
        // expected is built from.
        const SParameterEdit e = MapParameter(given, c.index, c.x);
        ASSERT_TRUE(e.mapped);
        SQPState expected = given;
        c.changes(expected);
        // The whole record, byte for byte: a field edited beside the
        // parameter's (or fParams, which the pass writes) fails here.
        for (std::size_t i = 0; i < sizeof(SQPState); ++i)
            ASSERT_EQ(reinterpret_cast<const unsigned char*>(&e.record)[i],
                      reinterpret_cast<const unsigned char*>(&expected)[i])
                << "byte " << i;
        EXPECT_EQ(e.msMask, c.msMask);
        EXPECT_EQ(e.csMask, c.csMask);
        EXPECT_EQ(e.groupMask, c.groupMask);
        // An absent eqOn counts as -1. True and false count as 1 and 0, matching SCase::eqOn.
        EXPECT_EQ(e.eqOn.has_value() ? int(*e.eqOn) : -1, c.eqOn);
        // Each ramp target set is its group's gain with its trim where the
        // group has one.
        for (int g = 0; g < kNumEffectGroups; ++g)
            if ((e.groupMask & (1u << g)) != 0)
            {
                // Only group 1 and groups 5 and up fold their trim into the target. In the centre
                // level case, group 1 has a gain of 0 dB and a trim of 3 dB, so its target is
                // fac(3) ≈ 1.413.
                const float trim = (g == 1 || g >= 5) ? fac(expected.fTrimDb[g]) : 1.0f;
                EXPECT_FLOAT_EQ(e.groupTarget[size_t(g)], fac(expected.fEffGainDb[g]) * trim) << g;
            }
    }
}

TEST(ControlMapping, RampTargetsOfVolumeAndStrength)
{
    const SQPState s = QPState::s_StateDefault;
    // Volume sets only its own optional target, with no kivo target and no group mask. The value
    // 0.25 must give a smaller factor than 0.75.
    const SParameterEdit low = MapParameter(s, QPParams::kVolume, 0.25f);
    const SParameterEdit volume = MapParameter(s, QPParams::kVolume, 0.75f);
    ASSERT_TRUE(volume.volume.has_value() && low.volume.has_value());
    EXPECT_FLOAT_EQ(*volume.volume, fac(volume.record.fVolumeDb));
    EXPECT_LT(*low.volume, *volume.volume);
    EXPECT_FALSE(volume.kivo.has_value());
    EXPECT_EQ(volume.groupMask, 0u);
    const SParameterEdit strength = MapParameter(s, QPParams::kStrength, 0.25f);
    ASSERT_TRUE(strength.kivo.has_value());
    // Strength 0.25 maps to -3 dB on the kivo target, just as 1.0 maps to +6 dB.
    EXPECT_FLOAT_EQ(*strength.kivo, fac(-3.0f));
    EXPECT_FALSE(strength.volume.has_value());
}

// A pass of several values hands over one edit: each value mapped on the
// record the one before left, the later targets winning.
TEST(ControlMapping, APassMergesItsEditsInOrder)
{
    SQPState s = QPState::s_StateDefault;
    s.bLRCStrength = 1;
    // Starts empty; each Merge adds the masks of the next edit and lets its targets replace
    // earlier ones.
    SParameterEdit all;
    const std::pair<int, float> pass[] = {{QPParams::kStrength, 1.0f},
                                          {QPParams::kEQ, 1.0f},
                                          {QPParams::kDepth, 0.5f},
                                          {QPParams::kFrontRear, 0.75f},
                                          {QPParams::kEQ, 0.0f}};
    for (const auto& [index, x] : pass)
    {
        // Each value meets the record the merge has built so far, because s follows all.record
        // after every step.
        QPMapping::Merge(all, MapParameter(s, index, x));
        s = all.record;
    }
    // Front/Rear, mapped after Strength, sets every group on Strength's record.
    SQPState strength = QPState::s_StateDefault;
    strength.bLRCStrength = 1;
    // The reference chain leaves out both EQ values, because EQ sets no group gain. Front/Rear
    // mapped after Strength and Depth must then yield the same group mask and targets as the
    // merged pass.
    strength = MapParameter(strength, QPParams::kStrength, 1.0f).record;
    strength = MapParameter(strength, QPParams::kDepth, 0.5f).record;
    const SParameterEdit frontRear = MapParameter(strength, QPParams::kFrontRear, 0.75f);
    EXPECT_EQ(all.groupMask, frontRear.groupMask);
    for (int g = 0; g < kNumEffectGroups; ++g)
        EXPECT_EQ(all.groupTarget[size_t(g)], frontRear.groupTarget[size_t(g)]) << g;
    // Only Depth set mid/side groups, and they are groups 2 to 6.
    EXPECT_EQ(all.msMask, bits({2, 3, 4, 5, 6}));
    ASSERT_TRUE(all.kivo.has_value());
    // The kivo target from Strength 1.0 survives the later values, none of which sets a kivo
    // target of its own.
    EXPECT_FLOAT_EQ(*all.kivo, fac(6.0f));
    ASSERT_TRUE(all.eqOn.has_value());
    EXPECT_FALSE(*all.eqOn); // the last EQ value wins
    EXPECT_TRUE(all.lateMS);
    EXPECT_EQ(all.record.nEqOn, 0);
    EXPECT_EQ(all.record.fStrengthDb, 6.0f);
}

TEST(ControlMapping, ParametersThatActElsewhereMapToNothing)
{
    const SQPState s = QPState::s_StateDefault;
    // -1 and kNumParameters lie outside the table, and the others act outside the mapping. Each
    // must come back unmapped, with the record byte-identical and all three masks zero.
    const int others[] = {QPParams::kAmbience,     QPParams::kBass, QPParams::kTreble,
                          QPParams::kMute,         QPParams::kSolo, -1,
                          QPParams::kNumParameters};
    for (int index : others)
    {
        const SParameterEdit e = MapParameter(s, index, 1.0f);
        EXPECT_FALSE(e.mapped) << index;
        EXPECT_EQ(std::memcmp(&e.record, &s, sizeof s), 0) << index;
        EXPECT_EQ(e.msMask | e.csMask | e.groupMask, 0u) << index;
    }
}

} // namespace control_mapping_test
