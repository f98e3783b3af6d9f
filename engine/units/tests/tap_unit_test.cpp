// The tap-delay unit: reading tables into it, its two block paths, its
// coefficient tables and setters, and what it does with bad tables or calls.

#include "tap_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <thread>

using namespace tap_test;

namespace tap_unit_test {

constexpr int kPerSampleBlock = 256;
constexpr int kEngineBlock = 1024;

bool SameCoeffs(const STapCoeffs& a, const STapCoeffs& b)
{
    if (a.sets != b.sets || a.inputs != b.inputs)
        return false;
    for (int s = 0; s < 3; ++s)
    {
        if (a.earlyCounts[s] != b.earlyCounts[s])
            return false;
        for (int i = 0; i < 2; ++i)
            if (a.direct[s][i].offset != b.direct[s][i].offset || a.direct[s][i].gain != b.direct[s][i].gain)
                return false;
        for (int k = 0; k < a.earlyCounts[s]; ++k)
            if (a.earlyOffsets[s][k] != b.earlyOffsets[s][k] || a.earlyGains[s][k] != b.earlyGains[s][k])
                return false;
    }
    return true;
}

// sum of gain * h[n - delay] over the taps, times a factor.
struct STap
{
    int delay;
    float gain;
};
std::vector<float> Expected(const std::vector<float>& h, const std::vector<STap>& direct, float dry,
                            const std::vector<STap>& early, float earlyGain, int length)
{
    std::vector<float> y(static_cast<size_t>(length), 0.0f);
    auto add = [&](const std::vector<STap>& taps, float factor) {
        for (const STap& t : taps)
            for (int n = t.delay; n < length; ++n)
                y[static_cast<size_t>(n)] += factor * t.gain * h[static_cast<size_t>(n - t.delay)];
    };
    add(direct, dry);
    add(early, earlyGain);
    return y;
}

float TapMaxDiff(const std::vector<float>& a, const std::vector<float>& b)
{
    float m = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

float DbToGain(float db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// A small table for group 0 with two inputs, in text form.
const char* kSmallTable = "[L->L]\ncaption\n0;-6;0\n100;-12;1\n250;-20;0\n"
                          "[R->L]\ncaption\n50;-10;0\n300;-14;1\n"
                          "[L->R]\ncaption\n70;-9;1\n"
                          "[R->R]\ncaption\n-5;-3;0\n400;-18;0\n";

class TapDelay : public BundleFolder
{
};

// ---------------------------------------------------------------- reading

TEST_F(TapDelay, TextTableAndEmbeddedFormLoadIdenticalUnitTables)
{
    for (int table = 1; table <= 2; ++table)
        for (int group = 0; group <= 6; ++group)
            for (int numIn = 1; numIn <= 2; ++numIn)
            {
                SCOPED_TRACE(testing::Message() << "table " << table << " group " << group << " inputs " << numIn);
                std::filesystem::remove(folder + "/QPAmbience" + std::to_string(table) + ".txt");
                CEffTapDelay embedded(nullptr, 48000, kPerSampleBlock, group);
                ASSERT_TRUE(embedded.ReadAmbienceFile(table, numIn, true));
                Place("QPAmbience" + std::to_string(table) + ".txt", GeneratedText(table));
                CEffTapDelay text(nullptr, 48000, kPerSampleBlock, group);
                ASSERT_TRUE(text.ReadAmbienceFile(table, numIn, true));
                EXPECT_TRUE(text.GetTapTable().SameTaps(embedded.GetTapTable()));
                EXPECT_FALSE(text.GetTapTable().IsEmpty());
                EXPECT_TRUE(SameCoeffs(text.GetCoeffs(), embedded.GetCoeffs()));
                EXPECT_EQ(text.GetTableInputCount(), numIn);
            }
}

TEST_F(TapDelay, PlacedFileWinsAndIsReadOncePerNameAndInputCount)
{
    Place("QPAmbience1.txt", "[L->L]\ncaption\n5;-6;0\n20;-12;1\n");
    CEffTapDelay unit(nullptr, 48000, kPerSampleBlock, kGroupHC);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 1, false));
    ASSERT_EQ(unit.GetTapTable().counts[0][0], 2);
    EXPECT_EQ(unit.GetTapTable().taps[0][0][0].delay, 15);
    EXPECT_EQ(unit.GetTableName(), "QPAmbience1.txt");

    // The same name and input count again: nothing is read.
    Place("QPAmbience1.txt", "[L->L]\ncaption\n1;-6;0\n");
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 1, false));
    EXPECT_EQ(unit.GetTapTable().counts[0][0], 2);
    // A rebuild reads it again.
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 1, true));
    EXPECT_EQ(unit.GetTapTable().counts[0][0], 1);

    // No file of table 2: its embedded copy, which has 34 to 36 taps.
    ASSERT_TRUE(unit.ReadAmbienceFile(2, 1, false));
    EXPECT_GE(unit.GetTapTable().counts[0][0], 34);
    // Any other name falls back to table 2 as well.
    SAmbienceTable two = unit.GetTapTable();
    ASSERT_TRUE(unit.ReadAmbienceFile(7, 1, false));
    EXPECT_TRUE(unit.GetTapTable().SameTaps(two));
}

TEST_F(TapDelay, UnreadableFileLeavesTheEmbeddedTableInForce)
{
    std::filesystem::create_directory(folder + "/QPAmbience1.txt");
    CEffTapDelay unit(nullptr, 48000, kPerSampleBlock, kGroupLR);
    EXPECT_TRUE(unit.ReadAmbienceFile(1, 2, true));
    std::filesystem::remove(folder + "/QPAmbience1.txt");
    CEffTapDelay reference(nullptr, 48000, kPerSampleBlock, kGroupLR);
    ASSERT_TRUE(reference.ReadAmbienceFile(1, 2, true));
    EXPECT_TRUE(unit.GetTapTable().SameTaps(reference.GetTapTable()));
    EXPECT_FALSE(unit.GetTapTable().IsEmpty());
}

TEST_F(TapDelay, FileWithHeadersOnlyAppliesAnEmptyTable)
{
    Place("QPAmbience1.txt", "[L->L]\n[L->L]\n[L->L]\n");
    CEffTapDelay unit(nullptr, 48000, kPerSampleBlock, kGroupHC);
    UnityGains(unit);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 1, true));
    EXPECT_TRUE(unit.GetTapTable().IsEmpty());
    const Buffers out = Render(unit, Impulse(1, 512, 0), 1, 128);
    EXPECT_EQ(MaxAbs(out[0]), 0.0f);
}

TEST_F(TapDelay, GroupsWithoutTableAndBadInputCountsGiveSilence)
{
    CEffTapDelay cs(nullptr, 48000, kPerSampleBlock, kGroupCs);
    UnityGains(cs);
    EXPECT_FALSE(cs.ReadAmbienceFile(1, 2, true));
    EXPECT_EQ(MaxAbs(Render(cs, Impulse(2, 256, 0), 1, 256)[0]), 0.0f);

    CEffTapDelay lr(nullptr, 48000, kPerSampleBlock, kGroupLR);
    UnityGains(lr);
    ASSERT_TRUE(lr.ReadAmbienceFile(1, 2, true));
    EXPECT_GT(MaxAbs(Render(lr, Impulse(2, 256, 0), 2, 256)[0]), 0.0f);
    EXPECT_FALSE(lr.ReadAmbienceFile(1, 3, true));
    EXPECT_EQ(lr.GetTableInputCount(), 0);
    const Buffers out = Render(lr, Impulse(2, 256, 0), 2, 256);
    EXPECT_EQ(MaxAbs(out[0]), 0.0f);
    EXPECT_EQ(MaxAbs(out[1]), 0.0f);
}

// ---------------------------------------------------------------- rendering

// Each section's taps sound at their delays with their gains and polarity,
// on both paths; dry weighs the direct taps, early the others.
TEST_F(TapDelay, ImpulseResponseHoldsEverySectionsTaps)
{
    Place("QPAmbience1.txt", kSmallTable);
    constexpr int kLength = 2048;
    const std::vector<float> h = FilterResponse(48000, kLength);
    const float dry = 0.5f, early = 2.0f;
    // Stored delays include the offset of 10.
    const std::vector<float> expected[2][2] = {
        // left impulse: outputs L, R
        {Expected(h, {{10, DbToGain(-6)}}, dry, {{110, -DbToGain(-12)}, {260, DbToGain(-20)}}, early, kLength),
         Expected(h, {}, dry, {{80, -DbToGain(-9)}}, early, kLength)},
        // right impulse
        {Expected(h, {}, dry, {{60, DbToGain(-10)}, {310, -DbToGain(-14)}}, early, kLength),
         Expected(h, {{5, DbToGain(-3)}}, dry, {{410, DbToGain(-18)}}, early, kLength)},
    };
    for (int hostBlock : {kPerSampleBlock, kEngineBlock})
        for (int side = 0; side < 2; ++side)
        {
            SCOPED_TRACE(testing::Message() << "host block " << hostBlock << " impulse on side " << side);
            CEffTapDelay unit(nullptr, 48000, hostBlock, kGroupLR);
            EXPECT_EQ(unit.IsConvolutionPath(), hostBlock > 511);
            unit.SetGlobalDry(1.0f);
            unit.SetGlobalEarly(1.0f);
            unit.SetDry(dry);
            unit.SetEarly(early);
            ASSERT_TRUE(unit.ReadAmbienceFile(1, 2, false));
            unit.SetSpread(1.0f, true);
            const Buffers out = Render(unit, Impulse(2, kLength, side), 2, hostBlock);
            EXPECT_LT(TapMaxDiff(out[0], expected[side][0]), 2e-6f);
            EXPECT_LT(TapMaxDiff(out[1], expected[side][1]), 2e-6f);
        }
}

TEST_F(TapDelay, PerSampleAndEnginePathsAgree)
{
    struct SCase
    {
        int group, numIn, rate;
        float spread;
        bool addCenter;
        int table;
    };
    const SCase cases[] = {
        {kGroupLR, 2, 48000, 1.0f, false, 1},
        {kGroupLR, 1, 48000, 1.0f, false, 2},
        {kGroupHLHR, 2, 44100, 1.7f, true, 1},
        {kGroupHLsHRs, 1, 96000, 1.2f, true, 2},
        {kGroupC, 2, 48000, 2.5f, false, 1},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    constexpr int kLength = 6 * 1024 + 300;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "group " << c.group << " inputs " << c.numIn << " rate " << c.rate);
        Buffers in = Impulse(c.numIn, kLength, 0);
        for (auto& ch : in)
            for (size_t i = 2000; i < ch.size(); ++i)
                ch[i] = dist(rng);
        Buffers outs[2];
        int hosts[2] = {kPerSampleBlock, kEngineBlock};
        for (int p = 0; p < 2; ++p)
        {
            CEffTapDelay unit(nullptr, c.rate, hosts[p], c.group);
            unit.SetGlobalDry(0.8f);
            unit.SetGlobalEarly(1.0f);
            unit.SetDry(1.0f);
            unit.SetEarly(1.5f);
            ASSERT_TRUE(unit.ReadAmbienceFile(c.table, c.numIn, false));
            unit.SetAddCenter(c.addCenter, false);
            unit.SetSpread(c.spread, true);
            outs[p] = Render(unit, in, unit.GetSetCount(), p == 0 ? 100 : hosts[p]);
        }
        ASSERT_EQ(outs[0].size(), outs[1].size());
        for (size_t s = 0; s < outs[0].size(); ++s)
        {
            const float peak = MaxAbs(outs[0][s]);
            EXPECT_GT(peak, 0.01f) << "set " << s;
            EXPECT_LT(TapMaxDiff(outs[0][s], outs[1][s]), 1e-5f * std::max(1.0f, peak)) << "set " << s;
        }
    }
}

// The third output of the HL/HR unit is the "[L->L]" and "[R->R]" taps with
// the B gains; the HC unit with two inputs renders the same taps with the
// same factors as its A gains.
TEST_F(TapDelay, ThirdOutputOfHeightUnitUsesTheSameSideFrontTaps)
{
    CEffTapDelay hlhr(nullptr, 48000, kPerSampleBlock, kGroupHLHR);
    CEffTapDelay hc(nullptr, 48000, kPerSampleBlock, kGroupHC);
    for (CEffTapDelay* u : {&hlhr, &hc})
    {
        UnityGains(*u);
        ASSERT_TRUE(u->ReadAmbienceFile(1, 2, false));
    }
    hlhr.SetAddCenter(true, true);
    ASSERT_EQ(hlhr.GetSetCount(), 3);
    EXPECT_EQ(hlhr.GetGainFactors()[2], 5.0118723f);
    EXPECT_EQ(hlhr.GetGainFactors()[3], 4.4668355f);
    Buffers in = Impulse(2, 4096, 0);
    in[1][37] = -0.5f;
    const Buffers a = Render(hlhr, in, 3, 256);
    const Buffers b = Render(hc, in, 1, 256);
    EXPECT_EQ(TapMaxDiff(a[2], b[0]), 0.0f);
    // Not silence: the direct "[L->L]" tap (-32.3 dB) at +14 dB.
    EXPECT_GT(MaxAbs(a[2]), 0.05f);
}

// ---------------------------------------------------------------- tables

TEST_F(TapDelay, OnlyTheFirst24TapsOfASectionAreUsed)
{
    std::string text = "[L->L]\ncaption\n";
    for (int t = 0; t < 30; ++t)
        text += std::to_string(10 * t) + ";-10;0\n";
    text += "[R->R]\ncaption\n3;-1;0\n"; // one tap: direct only
    Place("QPAmbience1.txt", text);
    CEffTapDelay unit(nullptr, 48000, kPerSampleBlock, kGroupHC);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 2, false));
    EXPECT_EQ(unit.GetTapTable().counts[0][0], 30);
    const STapCoeffs c = unit.GetCoeffs();
    EXPECT_EQ(c.sets, 1);
    EXPECT_EQ(c.earlyCounts[0], 23);
    EXPECT_EQ(c.earlyOffsets[0][22], 240);
    EXPECT_EQ(c.direct[0][0].offset, 10);
    EXPECT_EQ(c.direct[0][1].offset, 13 + CEffTapDelay::kLaneOffset);
}

TEST_F(TapDelay, SpreadAndRateScaleTheDelays)
{
    Place("QPAmbience1.txt", "[L->L]\ncaption\n10;0;0\n[R->R]\ncaption\n10;0;0\n100;-6;0\n");
    CEffTapDelay unit(nullptr, 96000, kPerSampleBlock, kGroupHC);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 2, false));
    STapCoeffs c = unit.GetCoeffs();
    EXPECT_EQ(c.direct[0][0].offset, 40);
    EXPECT_EQ(c.direct[0][1].offset, 52294);
    EXPECT_EQ(c.earlyOffsets[0][0], 52254 + 220);

    unit.SetSpread(5.0f, false);
    EXPECT_EQ(unit.GetSpread(), 3.0f);
    EXPECT_EQ(unit.GetCoeffs().direct[0][0].offset, 120);
    unit.SetSpread(0.1f, false);
    EXPECT_EQ(unit.GetSpread(), 0.5f);
    unit.SetSpread(std::nanf(""), false);
    EXPECT_EQ(unit.GetSpread(), 0.5f);

    unit.SetSpread(1.0f, false);
    EXPECT_TRUE(unit.SetSampleRate(48000));
    EXPECT_EQ(unit.GetCoeffs().direct[0][0].offset, 20);
    // Above 192000 Hz the tables keep the old rate's delays.
    EXPECT_FALSE(unit.SetSampleRate(384000));
    EXPECT_EQ(unit.GetCoeffs().direct[0][0].offset, 20);
}

// A unit built at a rate it would refuse keeps every read inside its drum.
TEST_F(TapDelay, DelaysBeyondTheLaneAreLeftOut)
{
    CEffTapDelay unit(nullptr, 768000, kPerSampleBlock, kGroupLR);
    UnityGains(unit);
    unit.SetSpread(3.0f, false);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 2, false));
    const STapCoeffs c = unit.GetCoeffs();
    for (int s = 0; s < c.sets; ++s)
        for (int k = 0; k < c.earlyCounts[s]; ++k)
            EXPECT_LT(c.earlyOffsets[s][k], 2 * CEffTapDelay::kLaneOffset);
    const Buffers out = Render(unit, Impulse(2, 1024, 0), 2, 256);
    EXPECT_TRUE(std::isfinite(MaxAbs(out[0])));
}

// ---------------------------------------------------------------- engine path

TEST_F(TapDelay, EnginePathWithoutEarlyTapsRendersTheDirectTaps)
{
    Place("QPAmbience1.txt", "[L->L]\ncaption\n20;-6;0\n[R->R]\ncaption\n30;-6;1\n");
    CEffTapDelay unit(nullptr, 48000, kEngineBlock, kGroupLR);
    UnityGains(unit);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 2, false));
    unit.SetSpread(1.0f, true);
    EXPECT_EQ(unit.GetResponseLength(), 0);
    constexpr int kLength = 2048;
    const std::vector<float> h = FilterResponse(48000, kLength);
    const Buffers out = Render(unit, Impulse(2, kLength, 0), 2, kEngineBlock);
    EXPECT_LT(TapMaxDiff(out[0], Expected(h, {{30, DbToGain(-6)}}, 1.0f, {}, 0.0f, kLength)), 1e-6f);
    EXPECT_EQ(MaxAbs(out[1]), 0.0f);
}

// A third set switched on without rebuilding the responses: the old engine
// has two outputs, so the third carries its direct taps only.
TEST_F(TapDelay, EnginePathSetBeyondTheEngineGetsDirectTapsOnly)
{
    const CKeepTapEngineAtStart keepEngine;
    CEffTapDelay unit(nullptr, 48000, kEngineBlock, kGroupHLHR);
    UnityGains(unit);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 2, false));
    unit.SetSpread(1.0f, true);
    unit.SetAddCenter(true, false);
    ASSERT_EQ(unit.GetSetCount(), 3);
    constexpr int kLength = 2048;
    const STapCoeffs c = unit.GetCoeffs();
    const std::vector<float> h = FilterResponse(48000, kLength);
    const Buffers out = Render(unit, Impulse(2, kLength, 0), 3, kEngineBlock);
    const std::vector<float> expected =
        Expected(h, {{c.direct[2][0].offset, c.direct[2][0].gain}}, unit.GetGainFactors()[2], {}, 0.0f, kLength);
    EXPECT_LT(TapMaxDiff(out[2], expected), 1e-5f);
}

// The control model initialises a unit several times before its first block
// (preset, modes, spread) and again after switches while it plays: a rebuild
// that would give the responses of the engine published last keeps that
// engine, waiting or running. The unit sounds bit for bit like one set up
// once; a running engine keeps its history (a new one would start without
// it, and the early echoes would stop and set in again with a step).
TEST_F(TapDelay, ARebuildOfTheSameResponsesKeepsTheEngine)
{
    const CKeepTapEngineAtStart keepEngine;
    auto setUp = [](CEffTapDelay& unit, int rounds) {
        UnityGains(unit);
        for (int r = 0; r < rounds; ++r)
        {
            ASSERT_TRUE(unit.ReadAmbienceFile(2, 2, false));
            unit.SetAddCenter(true, false);
            unit.SetSpread(1.0f, true);
            unit.SetSpread(1.0f, true);
        }
    };
    CEffTapDelay once(nullptr, 48000, kEngineBlock, kGroupHLHR), again(nullptr, 48000, kEngineBlock, kGroupHLHR);
    setUp(once, 1);
    setUp(again, 3);
    EXPECT_EQ(once.GetEngineBuildCount(), 1);
    EXPECT_EQ(again.GetEngineBuildCount(), 1);
    // Other responses while it waits: a new engine.
    again.SetSpread(1.5f, true);
    again.SetSpread(1.0f, true);
    EXPECT_EQ(again.GetEngineBuildCount(), 3);

    // Noise, so that the early echoes of one segment still sound in the next.
    Buffers in = qp_test::NoiseChannels(2, static_cast<size_t>(12 * kEngineBlock), 5);
    for (const int part : {0, 1})
    {
        Buffers segment(2);
        for (size_t c = 0; c < 2; ++c)
            segment[c].assign(in[c].begin() + part * 6 * kEngineBlock, in[c].begin() + (part + 1) * 6 * kEngineBlock);
        const Buffers a = Render(once, segment, 3, kEngineBlock);
        const Buffers b = Render(again, segment, 3, kEngineBlock);
        for (size_t c = 0; c < a.size(); ++c)
            ASSERT_EQ(std::memcmp(a[c].data(), b[c].data(), sizeof(float) * a[c].size()), 0) << c;
        ASSERT_GT(MaxAbs(a[0]), 0.0f);
        // Running now: the same responses again keep the engine.
        setUp(again, 1);
        EXPECT_EQ(again.GetEngineBuildCount(), 3);
    }
    // Other responses while it runs: a new engine.
    again.SetSpread(1.5f, true);
    EXPECT_EQ(again.GetEngineBuildCount(), 4);
}

TEST_F(TapDelay, EarlyGainZeroResetsTheEngineTail)
{
    const CKeepTapEngineAtStart keepEngine;
    Place("QPAmbience1.txt", "[L->C]\ncaption\n0;0;0\n2500;-6;0\n");
    CEffTapDelay unit(nullptr, 48000, kEngineBlock, kGroupC);
    UnityGains(unit);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 1, false));
    unit.SetSpread(1.0f, true);
    std::vector<float> x(kEngineBlock, 0.0f), y(kEngineBlock, 0.0f);
    float* in[1] = {x.data()};
    float* out[1] = {y.data()};
    x[0] = 1.0f;
    unit.ProcessBlock(in, out, 1, 1, kEngineBlock);
    x[0] = 0.0f;
    unit.SetEarly(0.0f);
    unit.ProcessBlock(in, out, 1, 1, kEngineBlock);
    unit.SetEarly(1.0f);
    float tail = 0.0f;
    for (int b = 0; b < 3; ++b)
    {
        unit.ProcessBlock(in, out, 1, 1, kEngineBlock);
        tail = std::max(tail, MaxAbs(y));
    }
    EXPECT_LT(tail, 1e-6f) << "the reflection at 2510 was dropped with the engine's history";

    // Without the reset the reflection arrives in the third block.
    CEffTapDelay plain(nullptr, 48000, kEngineBlock, kGroupC);
    UnityGains(plain);
    ASSERT_TRUE(plain.ReadAmbienceFile(1, 1, false));
    plain.SetSpread(1.0f, true);
    x[0] = 1.0f;
    plain.ProcessBlock(in, out, 1, 1, kEngineBlock);
    x[0] = 0.0f;
    plain.ProcessBlock(in, out, 1, 1, kEngineBlock);
    plain.ProcessBlock(in, out, 1, 1, kEngineBlock);
    EXPECT_NEAR(MaxAbs(y), DbToGain(-6) * MaxAbs(FilterResponse(48000, 64)), 1e-4f);
}

// ---------------------------------------------------------------- calls

TEST_F(TapDelay, CallsTheUnitCannotServeClearEveryOutput)
{
    CEffTapDelay unit(nullptr, 48000, kPerSampleBlock, kGroupLR);
    UnityGains(unit);
    ASSERT_TRUE(unit.ReadAmbienceFile(1, 2, false));
    for (const auto& [numIn, numOut] : {std::pair{2, 1}, {1, 2}, {1, 3}})
    {
        const Buffers out = Render(unit, Impulse(numIn, 256, 0), numOut, 256);
        for (const auto& ch : out)
            EXPECT_EQ(MaxAbs(ch), 0.0f) << numIn << "/" << numOut;
    }
    // Outputs beyond the sets are cleared.
    const Buffers out = Render(unit, Impulse(2, 256, 0), 4, 256);
    EXPECT_EQ(MaxAbs(out[2]), 0.0f);
    EXPECT_EQ(MaxAbs(out[3]), 0.0f);
}

TEST_F(TapDelay, BlocksLongerThanTheInnerPass)
{
    for (int hostBlock : {kPerSampleBlock, kEngineBlock})
    {
        SCOPED_TRACE(hostBlock);
        Buffers in = Impulse(2, 9000, 0);
        for (size_t i = 0; i < in[0].size(); i += 997)
            in[0][i] = in[1][(i + 5) % in[1].size()] = 0.3f;
        CEffTapDelay whole(nullptr, 48000, hostBlock, kGroupLsRs);
        CEffTapDelay parts(nullptr, 48000, hostBlock, kGroupLsRs);
        for (CEffTapDelay* u : {&whole, &parts})
        {
            UnityGains(*u);
            ASSERT_TRUE(u->ReadAmbienceFile(2, 2, false));
            u->SetSpread(1.0f, true);
        }
        const Buffers a = Render(whole, in, 2, 9000);
        const Buffers b = Render(parts, in, 2, hostBlock);
        EXPECT_LT(TapMaxDiff(a[0], b[0]), 1e-5f);
        EXPECT_LT(TapMaxDiff(a[1], b[1]), 1e-5f);
    }
}

// ---------------------------------------------------------------- gains

// A direct tap at 0 and an early tap at 5 samples on DC: the output is dry +
// early. A gain moved between blocks glides over kGainGlideMs from the old
// value to the new one, on both paths, whether the blocks that play it are
// whole host blocks or pieces of a few samples (a host that splits its cycle
// at automation points): a piece of 4 samples must not carry the whole step.
TEST_F(TapDelay, GainChangesGlideOverTheirTimeWhateverTheBlocks)
{
    Place("QPAmbience1.txt", "[L->C]\ncaption\n-10;0;0\n-5;0;0\n");
    struct SCase
    {
        const char* setter;
        void (CEffTapDelay::*set)(float);
        float to;
        float level; // output once it has glided
    };
    const SCase cases[] = {
        {"SetDry", &CEffTapDelay::SetDry, 0.25f, 1.25f},
        {"SetEarly", &CEffTapDelay::SetEarly, 0.25f, 1.25f},
        {"SetEarly to 0", &CEffTapDelay::SetEarly, 0.0f, 1.0f},
        {"SetGlobalDry", &CEffTapDelay::SetGlobalDry, 3.0f, 4.0f},
        {"SetGlobalEarly", &CEffTapDelay::SetGlobalEarly, 0.5f, 1.5f},
    };
    const int glide = static_cast<int>(48000 * CEffTapDelay::kGainGlideMs / 1000.0f);
    const int pieces[] = {4, 1, 127, 64, 3, 100};
    for (int hostBlock : {kPerSampleBlock, kEngineBlock})
        for (bool split : {false, true})
            for (const SCase& c : cases)
            {
                SCOPED_TRACE(testing::Message()
                             << c.setter << ", host block " << hostBlock << (split ? ", in pieces" : ""));
                CEffTapDelay unit(nullptr, 48000, hostBlock, kGroupC);
                UnityGains(unit);
                ASSERT_TRUE(unit.ReadAmbienceFile(1, 1, false));
                unit.SetSpread(1.0f, true);
                const int n = hostBlock;
                Buffers dc(1, std::vector<float>(static_cast<size_t>(8 * n), 1.0f));
                const Buffers settled = Render(unit, dc, 1, n); // the filter settles on DC
                ASSERT_NEAR(settled[0].back(), 2.0f, 1e-4f);

                (unit.*c.set)(c.to);
                const int total = 3 * glide;
                std::vector<float> y;
                for (size_t k = 0; static_cast<int>(y.size()) < total; ++k)
                {
                    const int left = total - static_cast<int>(y.size());
                    const int m = std::min(split ? pieces[k % std::size(pieces)] : n, left);
                    const Buffers part =
                        Render(unit, Buffers(1, std::vector<float>(static_cast<size_t>(m), 1.0f)), 1, m);
                    y.insert(y.end(), part[0].begin(), part[0].end());
                }
                const float change = c.level - 2.0f;
                // The engine path filters after the gains: a ramp comes out a
                // fraction of a sample late.
                const float tolerance = 1e-4f + 0.25f * std::fabs(change) / static_cast<float>(glide);
                float worst = std::fabs(y[0] - settled[0].back());
                for (int i = 1; i < total; ++i)
                    worst = std::max(worst, std::fabs(y[static_cast<size_t>(i)] - y[static_cast<size_t>(i - 1)]));
                EXPECT_NEAR(y[0], 2.0f + change / static_cast<float>(glide), tolerance);
                EXPECT_NEAR(y[static_cast<size_t>(glide / 2 - 1)], 2.0f + change / 2.0f, tolerance);
                EXPECT_NEAR(y[static_cast<size_t>(glide - 1)], c.level, tolerance);
                EXPECT_LT(worst, std::fabs(change) / static_cast<float>(glide) * 1.05f + 1e-5f);
                // Then it holds the new value.
                EXPECT_NEAR(y[static_cast<size_t>(glide)], c.level, tolerance);
                EXPECT_NEAR(y.back(), c.level, 1e-4f);
            }
}

// Setters called with the values in force, or moved and moved back before
// the next block, and the input fade never asked for: the output is bit for
// bit that of a unit left alone, on both paths.
TEST_F(TapDelay, UnchangedSettingsRenderBitIdentical)
{
    for (int hostBlock : {kPerSampleBlock, kEngineBlock})
    {
        SCOPED_TRACE(hostBlock);
        CEffTapDelay alone(nullptr, 44100, hostBlock, kGroupHLHR), touched(nullptr, 44100, hostBlock, kGroupHLHR);
        for (CEffTapDelay* u : {&alone, &touched})
        {
            u->SetGlobalDry(0.8f);
            u->SetGlobalEarly(1.1f);
            u->SetDry(0.9f);
            u->SetEarly(0.7f);
            ASSERT_TRUE(u->ReadAmbienceFile(1, 2, false));
            u->SetAddCenter(true, false);
            u->SetSpread(1.3f, true);
        }
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
        const int n = hostBlock;
        float* ip[2];
        float* op[3];
        for (int b = 0; b < 40; ++b)
        {
            Buffers in(2, std::vector<float>(static_cast<size_t>(n)));
            for (auto& ch : in)
                for (float& x : ch)
                    x = dist(rng);
            Buffers ya(3, std::vector<float>(static_cast<size_t>(n))), yb = ya;
            for (int c = 0; c < 2; ++c)
                ip[c] = in[static_cast<size_t>(c)].data();
            for (int c = 0; c < 3; ++c)
                op[c] = ya[static_cast<size_t>(c)].data();
            alone.ProcessBlock(ip, op, 2, 3, n);
            touched.SetDry(0.9f);
            touched.SetGlobalEarly(b % 3 == 0 ? 0.2f : 1.1f);
            touched.SetGlobalEarly(1.1f);
            touched.SetEarly(0.7f);
            touched.SetGlobalDry(0.8f);
            touched.SetSpread(1.3f, false);
            touched.SetAddCenter(true, true);
            for (int c = 0; c < 3; ++c)
                op[c] = yb[static_cast<size_t>(c)].data();
            touched.ProcessBlock(ip, op, 2, 3, n);
            for (size_t c = 0; c < 3; ++c)
                ASSERT_EQ(std::memcmp(ya[c].data(), yb[c].data(), sizeof(float) * static_cast<size_t>(n)), 0)
                    << "block " << b << " set " << c;
        }
    }
}

// ---------------------------------------------------------------- onsets

// A unit that takes over while a sine plays starts from an empty history:
// without the input fade each tap's first echo steps by the sine's value
// there times its gain. With it (a new unit, a reset asked to fade, a
// restart on a new input, or tables of another input count, which clear the
// history), no output step exceeds what the taps give from the sine's own
// slope plus the fade's: sum |gain| x (A w + A / fade length), through the
// filter's gain.
TEST_F(TapDelay, InputFadeLetsEveryEchoSetInWithoutAStep)
{
    Place("QPAmbience1.txt", "[L->C]\ncaption\n0;-6;0\n200;-3;1\n");
    enum EStart
    {
        kFresh,       // a new unit, no fade
        kFreshFade,   // a new unit, StartWithInputFade
        kResetFade,   // a running unit, Reset(true)
        kRestart,     // a running unit, RestartInput through the base (a switch)
        kOtherInputs, // a running unit on two inputs, then the table for one
    };
    struct SCase
    {
        EStart start;
        int hostBlock;
        bool steps;
    };
    const SCase cases[] = {
        {kFresh, kPerSampleBlock, true},        {kFresh, kEngineBlock, true},
        {kFreshFade, kPerSampleBlock, false},   {kFreshFade, kEngineBlock, false},
        {kResetFade, kPerSampleBlock, false},   {kResetFade, kEngineBlock, false},
        {kRestart, kPerSampleBlock, false},     {kRestart, kEngineBlock, false},
        {kOtherInputs, kPerSampleBlock, false}, {kOtherInputs, kEngineBlock, false},
    };
    constexpr int kRate = 48000;
    constexpr float kAmp = 0.5f;
    const float w = 6.2831853f * 440.0f / kRate;
    const std::vector<float> h = FilterResponse(kRate, 4096);
    float hSum = 0.0f;
    for (float v : h)
        hSum += std::fabs(v);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "start " << c.start << ", host block " << c.hostBlock);
        CEffTapDelay unit(nullptr, kRate, c.hostBlock, kGroupC);
        UnityGains(unit);
        ASSERT_TRUE(unit.ReadAmbienceFile(1, c.start == kOtherInputs ? 2 : 1, false));
        unit.SetSpread(1.0f, true);
        const int fade = unit._MsToSamples(CEffTapDelay::kInputFadeMs);
        ASSERT_EQ(fade, 720);
        const STapCoeffs k = unit.GetCoeffs();
        const float gains = std::fabs(k.direct[0][0].gain) + std::fabs(k.direct[0][1].gain)
                            + std::fabs(k.earlyGains[0][0]) * static_cast<float>(k.earlyCounts[0]);
        ASSERT_EQ(k.earlyCounts[0], 1);
        const float bound = hSum * gains * (kAmp * w + kAmp / static_cast<float>(fade)) + 1e-6f;

        // The sine from its peak on; a running unit has played a while.
        const bool running = c.start == kResetFade || c.start == kRestart || c.start == kOtherInputs;
        const int lead = running ? 8 * c.hostBlock : 0;
        Buffers in(1, std::vector<float>(static_cast<size_t>(lead + 9600)));
        for (size_t i = 0; i < in[0].size(); ++i)
            in[0][i] = kAmp * std::cos(w * static_cast<float>(i));
        if (c.start == kFreshFade)
            unit.StartWithInputFade();
        Buffers y;
        if (running)
        {
            // Two inputs, the second a copy, for a table of two.
            Buffers first(c.start == kOtherInputs ? 2 : 1, std::vector<float>(in[0].begin(), in[0].begin() + lead));
            Buffers rest(1, std::vector<float>(in[0].begin() + lead, in[0].end()));
            Render(unit, first, 1, c.hostBlock);
            if (c.start == kRestart)
                static_cast<CEffBase&>(unit).RestartInput();
            else if (c.start == kOtherInputs)
            {
                ASSERT_TRUE(unit.ReadAmbienceFile(1, 1, false));
                unit.SetSpread(1.0f, true);
                ASSERT_EQ(unit.GetCoeffs().inputs, 1);
            }
            else
                unit.Reset(true);
            y = Render(unit, rest, 1, c.hostBlock);
        }
        else
            y = Render(unit, in, 1, c.hostBlock);
        float worst = 0.0f;
        for (size_t i = 1; i < y[0].size(); ++i)
            worst = std::max(worst, std::fabs(y[0][i] - y[0][i - 1]));
        EXPECT_GT(MaxAbs(y[0]), 0.3f * kAmp); // the echoes do sound
        if (c.steps)
            EXPECT_GT(worst, 4.0f * bound); // what the fade mends
        else
            EXPECT_LE(worst, bound);
    }
}

// A take-over hands every unit new to the playing version an input fade,
// also one that played before (in a crossfade, an earlier version): there
// the fade would cut the input that its history holds, a splice each tap
// echoes. Such a unit plays on as if never asked.
TEST_F(TapDelay, AFadeAskedOfAUnitThatPlayedChangesNothing)
{
    for (int hostBlock : {kPerSampleBlock, kEngineBlock})
    {
        SCOPED_TRACE(hostBlock);
        CEffTapDelay asked(nullptr, 48000, hostBlock, kGroupHLHR), alone(nullptr, 48000, hostBlock, kGroupHLHR);
        for (CEffTapDelay* u : {&asked, &alone})
        {
            UnityGains(*u);
            ASSERT_TRUE(u->ReadAmbienceFile(1, 1, false));
            u->SetSpread(1.0f, true);
            u->StartWithInputFade(); // as built for a take-over
        }
        const Buffers noise = qp_test::NoiseChannels(1, static_cast<size_t>(6 * hostBlock), 5);
        Render(asked, noise, 2, hostBlock);
        Render(alone, noise, 2, hostBlock);
        asked.StartWithInputFade();
        const Buffers more = qp_test::NoiseChannels(1, static_cast<size_t>(6 * hostBlock), 6);
        const Buffers a = Render(asked, more, 2, hostBlock);
        const Buffers b = Render(alone, more, 2, hostBlock);
        ASSERT_GT(MaxAbs(b[0]), 0.0f);
        for (size_t c = 0; c < a.size(); ++c)
            EXPECT_EQ(std::memcmp(a[c].data(), b[c].data(), sizeof(float) * a[c].size()), 0) << "set " << c;
    }
}

// A Reset, from any thread, clears the history at the next block: from there
// on the unit renders what a new one renders.
TEST_F(TapDelay, ResetRendersAsANewUnitFromTheNextBlock)
{
    for (int hostBlock : {kPerSampleBlock, kEngineBlock})
    {
        SCOPED_TRACE(hostBlock);
        CEffTapDelay used(nullptr, 48000, hostBlock, kGroupLR), fresh(nullptr, 48000, hostBlock, kGroupLR);
        for (CEffTapDelay* u : {&used, &fresh})
        {
            UnityGains(*u);
            ASSERT_TRUE(u->ReadAmbienceFile(1, 2, false));
            u->SetSpread(1.0f, true);
        }
        Buffers noise = qp_test::NoiseChannels(2, static_cast<size_t>(5 * hostBlock), 9);
        Render(used, noise, 2, hostBlock);
        used.Reset();
        Buffers in = Impulse(2, 6 * hostBlock, 0);
        in[1][77] = -0.5f;
        const Buffers a = Render(used, in, 2, hostBlock);
        const Buffers b = Render(fresh, in, 2, hostBlock);
        ASSERT_GT(MaxAbs(b[0]), 0.0f);
        for (size_t c = 0; c < 2; ++c)
            EXPECT_EQ(std::memcmp(a[c].data(), b[c].data(), sizeof(float) * a[c].size()), 0) << c;
    }
}

// What a Reset forgets stays forgotten where the taps reach only later:
// tables that read deeper after it (a wider spread, a second table input)
// hear there what a new unit would, not what played before the reset.
TEST_F(TapDelay, TapsThatReachDeeperAfterAResetHearNothingFromBeforeIt)
{
    struct SCase
    {
        int hostBlock;
        int inputsBefore, inputsAfter;
        float spreadAfter;
    };
    const SCase cases[] = {
        {kPerSampleBlock, 2, 2, 3.0f}, {kEngineBlock, 2, 2, 3.0f}, {kPerSampleBlock, 1, 2, 2.0f},
        {kPerSampleBlock, 1, 1, 3.0f}, {kEngineBlock, 1, 2, 2.0f},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.hostBlock << " " << c.inputsBefore << "->" << c.inputsAfter << " spread "
                                        << c.spreadAfter);
        CEffTapDelay used(nullptr, 48000, c.hostBlock, kGroupLR), fresh(nullptr, 48000, c.hostBlock, kGroupLR);
        for (CEffTapDelay* u : {&used, &fresh})
        {
            UnityGains(*u);
            ASSERT_TRUE(u->ReadAmbienceFile(1, c.inputsBefore, false));
            u->SetSpread(1.0f, true);
        }
        // Loud history all through the depths the later tables reach.
        Render(used, qp_test::NoiseChannels(2, 24 * 1024, 4), 2, c.hostBlock);
        used.Reset();
        const Buffers in = qp_test::NoiseChannels(2, static_cast<size_t>(2 * c.hostBlock), 11);
        const Buffers a0 = Render(used, in, 2, c.hostBlock);
        const Buffers b0 = Render(fresh, in, 2, c.hostBlock);
        for (CEffTapDelay* u : {&used, &fresh})
        {
            ASSERT_TRUE(u->ReadAmbienceFile(1, c.inputsAfter, false));
            u->SetSpread(c.spreadAfter, true);
        }
        Buffers quiet(2, std::vector<float>(static_cast<size_t>(16 * 1024), 0.0f));
        quiet[0][0] = 1.0f;
        const Buffers a1 = Render(used, quiet, 2, c.hostBlock);
        const Buffers b1 = Render(fresh, quiet, 2, c.hostBlock);
        for (size_t ch = 0; ch < 2; ++ch)
        {
            EXPECT_EQ(std::memcmp(a0[ch].data(), b0[ch].data(), sizeof(float) * a0[ch].size()), 0) << ch;
            EXPECT_EQ(std::memcmp(a1[ch].data(), b1[ch].data(), sizeof(float) * a1[ch].size()), 0) << ch;
        }
    }
}

// The per-sample operation, driven sample by sample by the drum's own block
// loop, gives exactly what the block path gives.
TEST_F(TapDelay, PerSampleOperationMatchesTheBlockPath)
{
    CEffTapDelay a(nullptr, 44100, kPerSampleBlock, kGroupHLHR);
    CEffTapDelay b(nullptr, 44100, kPerSampleBlock, kGroupHLHR);
    for (CEffTapDelay* u : {&a, &b})
    {
        UnityGains(*u);
        ASSERT_TRUE(u->ReadAmbienceFile(2, 2, false));
        u->SetAddCenter(true, false);
    }
    // One silent sample through the block path takes the gains over in both.
    Render(a, Impulse(2, 1, 0, 0.0f), 3, 1);
    Render(b, Impulse(2, 1, 0, 0.0f), 3, 1);
    Buffers in = Impulse(2, 3000, 1);
    in[0][1234] = 0.25f;
    const Buffers ya = Render(a, in, 3, 3000);
    Buffers yb(3, std::vector<float>(3000));
    float* ip[2] = {in[0].data(), in[1].data()};
    float* op[3] = {yb[0].data(), yb[1].data(), yb[2].data()};
    b.CEffDelayBase::ProcessBlock(ip, op, 2, 3, 3000);
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(TapMaxDiff(ya[static_cast<size_t>(s)], yb[static_cast<size_t>(s)]), 0.0f) << s;
    EXPECT_GT(MaxAbs(ya[2]), 0.05f); // not silence (the direct "[L->L]" tap at +14 dB)
}

// A control thread rebuilding the tables, moving the gains and asking for
// resets and input fades while the audio thread renders: every block reads
// inside the drum and stays finite. (The block thread's lock calls and
// allocations are counted in engine_tap_rt_tests; under the thread
// sanitizer this one checks the hand-overs.)
TEST_F(TapDelay, RebuildsWhileRendering)
{
    for (int hostBlock : {kPerSampleBlock, kEngineBlock})
    {
        CEffTapDelay unit(nullptr, 48000, hostBlock, kGroupHLsHRs);
        UnityGains(unit);
        ASSERT_TRUE(unit.ReadAmbienceFile(1, 2, true));
        std::atomic<bool> stop{false};
        std::thread control([&] {
            for (int i = 0; !stop.load(); ++i)
            {
                unit.ReadAmbienceFile(1 + i % 2, 1 + (i / 2) % 2, true);
                unit.SetAddCenter(i % 3 == 0, i % 2 == 0);
                unit.SetSpread(0.5f + 0.25f * static_cast<float>(i % 10), i % 4 == 0);
                unit.SetEarly(i % 5 == 0 ? 0.0f : 1.0f);
                unit.SetDry(0.5f + 0.1f * static_cast<float>(i % 4));
                if (i % 3 == 0)
                    unit.Reset(i % 2 == 0);
                else if (i % 3 == 1)
                    unit.StartWithInputFade();
            }
        });
        std::vector<float> x0(hostBlock, 0.1f), x1(hostBlock, -0.1f);
        std::vector<std::vector<float>> y(3, std::vector<float>(static_cast<size_t>(hostBlock)));
        float* in[2] = {x0.data(), x1.data()};
        float* out[3] = {y[0].data(), y[1].data(), y[2].data()};
        bool finite = true;
        for (int b = 0; b < (hostBlock > 511 ? 150 : 400); ++b)
        {
            unit.TriggerProcessBlock(in, out, 2, 3, hostBlock);
            for (const auto& ch : y)
                finite = finite && std::isfinite(MaxAbs(ch));
        }
        stop = true;
        control.join();
        EXPECT_TRUE(finite);
    }
}

} // namespace tap_unit_test
