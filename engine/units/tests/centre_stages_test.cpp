// Centre/side weights, mixed centres, the signal gate and the final gain stage.

#include "CenterStages.h"
#include "Channels.h"
#include "Delay.h"
#include "Fades.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace centre_stages_test {

class CentreFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        effect.assign(75, std::vector<float>(kMaxBlockSize, 0.0f));
        for (auto& b : effect)
            ptr.push_back(b.data());
    }
    void Fill(int buffer, float v, int n)
    {
        std::fill(ptr[static_cast<size_t>(buffer)], ptr[static_cast<size_t>(buffer)] + n, v);
    }
    static float Db(float db) { return std::pow(10.0f, db / 20.0f); }

    CCenterStages stages;
    std::vector<std::vector<float>> effect;
    std::vector<float*> ptr;
};

TEST_F(CentreFixture, CentreSideWeights)
{
    struct Case
    {
        float x;
        int inputMode;
        float side, centre, centreHp;
    };
    const Case cases[] = {
        {-1.0f, 1, 0.0f, 1.0f, 0.0f},
        {-0.5f, 0, std::sin(0.785398f), std::cos(0.785398f), 0.0f},
        {0.0f, 1, 1.0f, 0.0f, 0.0f},
        {0.5f, 1, 1.0f, 0.0f, -0.5f},
        {1.0f, 0, 1.0f, 0.0f, -1.0f},
        {0.5f, 2, 1.0f, std::cos(0.785398f) * Db(-4.5f), 0.0f},
        {0.0f, 3, 1.0f, Db(-4.5f), 0.0f},
        {-1.0f, 2, 0.0f, Db(-4.5f), 0.0f},
    };
    for (const Case& c : cases)
    {
        stages._SetCS(4, c.x, c.inputMode);
        EXPECT_NEAR(c.side, stages.groupSideGain[4], 1e-6f) << c.x << " mode " << c.inputMode;
        EXPECT_NEAR(c.centre, stages.groupCenterGain[4], 1e-6f) << c.x << " mode " << c.inputMode;
        EXPECT_NEAR(c.centreHp, stages.groupCenterHpGain[4], 1e-6f) << c.x << " mode " << c.inputMode;
        EXPECT_EQ(c.x, stages.groupCS[4]);
    }
    stages._SetCS(2, 0.5f, 2);
    EXPECT_NEAR(0.4212f, stages.groupCenterGain[2], 1e-4f);

    // Groups outside 0..8 are ignored.
    stages._SetCS(9, 0.5f, 1);
    stages._SetCS(-1, 0.5f, 1);
    stages._SetMS(9, 0.3f);
    stages._SetMS(3, 0.3f);
    EXPECT_EQ(0.3f, stages.groupMS[3]);
    EXPECT_EQ(1.0f, stages.groupSideGain[0]);
}

TEST_F(CentreFixture, MixedCenters)
{
    const int n = 128;
    Fill(9, 0.2f, n);
    Fill(10, 0.4f, n);
    Fill(3, 0.1f, n);
    Fill(4, 0.3f, n);
    Fill(5, 0.9f, n); // not the surround pair
    Fill(6, 0.9f, n);

    // Stereo input without surround inputs: Cs from the surround pair 3/4.
    stages._ProcessMixedCenters(n, ptr.data(), nullptr, nullptr, 1, nullptr);
    EXPECT_FLOAT_EQ(0.6f * Db(-10.0f), effect[13][n - 1]);
    EXPECT_FLOAT_EQ(0.4f * Db(-10.0f), effect[14][0]);

    // 5.1 input without its surround inputs: silence.
    stages._ProcessMixedCenters(n, ptr.data(), nullptr, nullptr, 2, nullptr);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(0.0f, effect[14][static_cast<size_t>(i)]);

    // With both surround inputs: their mix, through the compensation delay
    // when one is given.
    std::vector<float> ls(n, 0.5f), rs(n, 0.25f);
    stages._ProcessMixedCenters(n, ptr.data(), ls.data(), rs.data(), 2, nullptr);
    EXPECT_FLOAT_EQ(0.75f * Db(-10.0f), effect[14][7]);
    CEffDelay comp(nullptr, 48000, 1, 4095);
    comp.SetDelay(4095, -1);
    stages._ProcessMixedCenters(n, ptr.data(), ls.data(), rs.data(), 1, &comp);
    EXPECT_EQ(0.0f, effect[14][n - 1]);
    EXPECT_EQ(effect[13][n], 0.0f); // nothing past n
}

TEST_F(CentreFixture, GainStageAppliesTheModesRamps)
{
    const int n = 64;
    CProcessorRamps ramps;
    for (int g = 0; g < kNumEffectGroups; ++g)
        ramps.groupFades[g].SetNext(0.1f * static_cast<float>(g + 1));
    ramps.kivoGainFade.SetNext(0.5f);
    ramps.SwapAll();
    ramps.AdvanceGroupsAndKivo(1000); // all at their targets
    ASSERT_EQ(0.5f, ramps.kivoGainFade.GetValue());

    struct Case
    {
        int inputMode, outputMode;
        std::vector<std::pair<int, int>> scaled; // buffer, group
    };
    const Case cases[] = {
        {1, 0, {{3, 2}, {4, 2}}},
        {0, 0, {{0, 0}, {1, 0}, {3, 2}, {4, 2}}},
        {2, 1, {{7, 3}, {8, 3}, {9, 4}, {10, 4}}},
        {1, 4,
         {{3, 2}, {4, 2}, {7, 3}, {8, 3}, {9, 4}, {10, 4}, {11, 5}, {12, 6}, {13, 7}, {14, 8}}},
        {3, 3, {{7, 3}, {8, 3}, {9, 4}, {10, 4}, {11, 5}, {12, 6}}},
    };
    for (const Case& c : cases)
    {
        for (int k = 0; k < kNumGroupBuffers; ++k)
            Fill(k, 1.0f, n);
        stages._ProcessGateAndKivoGain(n, nullptr, nullptr, nullptr, nullptr, nullptr, ptr.data(), ramps, false,
                                       c.inputMode, c.outputMode);
        for (int k = 0; k < kNumGroupBuffers; ++k)
        {
            float expected = 1.0f;
            for (auto [buffer, group] : c.scaled)
                if (buffer == k)
                    expected = 0.5f * 0.1f * static_cast<float>(group + 1);
            EXPECT_FLOAT_EQ(expected, effect[static_cast<size_t>(k)][static_cast<size_t>(n - 1)])
                << "in " << c.inputMode << " out " << c.outputMode << " buffer " << k;
        }
    }
}

TEST_F(CentreFixture, GainStageFollowsRunningRamps)
{
    const int n = 1024;
    CProcessorRamps ramps;
    ramps.groupFades[kGroupLsRs].SetNext(1.0f);
    ramps.SwapAll();
    ramps.AdvanceGroupsAndKivo(1000);
    ramps.kivoGainFade.SetNext(0.25f);
    ramps.SwapAll(); // the Strength ramp starts: 720 steps at 48 kHz
    Fill(3, 1.0f, n);
    stages._ProcessGateAndKivoGain(n, nullptr, nullptr, nullptr, nullptr, nullptr, ptr.data(), ramps, false, 1, 0);
    EXPECT_LT(effect[3][0], 1.0f);
    EXPECT_GT(effect[3][0], 0.99f);
    EXPECT_FLOAT_EQ(0.25f, effect[3][719]);
    EXPECT_FLOAT_EQ(0.25f, effect[3][n - 1]);
    for (int i = 1; i < n; ++i)
        ASSERT_LE(effect[3][static_cast<size_t>(i)], effect[3][static_cast<size_t>(i - 1)]);
}

TEST_F(CentreFixture, GateHoldsDecaysAndReopens)
{
    CProcessorRamps ramps; // Strength 1.0; group ramps left at 0 do not matter here
    std::vector<float> listen(kMaxBlockSize, 0.0f);
    std::vector<float> gains;
    auto run = [&](int n) {
        stages._ProcessGateAndKivoGain(n, listen.data(), nullptr, nullptr, nullptr, nullptr, ptr.data(), ramps, true, 2,
                                       0);
    };

    // Silence: the first step brings 10.0 to 1.0, the gate holds 512 samples
    // (counter 0..511), then falls 4 % per sample to below 2^-15 and to 0.
    for (int i = 0; i < 900; ++i)
    {
        run(1);
        gains.push_back(stages.gateGain);
    }
    EXPECT_EQ(1.0f, gains[0]);
    EXPECT_EQ(1.0f, gains[510]);
    EXPECT_FLOAT_EQ(0.96f, gains[511]);
    EXPECT_FLOAT_EQ(0.96f * 0.96f, gains[512]);
    int zeroAt = -1;
    for (int i = 0; i < 900 && zeroAt < 0; ++i)
        if (gains[static_cast<size_t>(i)] == 0.0f)
            zeroAt = i;
    // 0.96^k < 2^-15 first at k = 255; the next step gives 0.
    EXPECT_EQ(511 + 255, zeroAt);
    EXPECT_GE(stages.gateCounter, 512);

    // A sample just below the closed threshold does not reopen; one at it does.
    listen[0] = 0.99f / 8192.0f;
    run(1);
    EXPECT_EQ(0.0f, stages.gateGain);
    listen[0] = 1.0f / 8192.0f;
    run(1);
    EXPECT_FLOAT_EQ(1.0f / 32768.0f, stages.gateGain);
    EXPECT_EQ(0, stages.gateCounter);
    listen[0] = 0.0f;
    run(1);
    EXPECT_FLOAT_EQ(1.03f / 32768.0f, stages.gateGain);
    for (int i = 0; i < 400; ++i)
        run(1);
    EXPECT_EQ(1.0f, stages.gateGain); // rose past 0.99 and snapped to 1

    // Detection on a further channel counts too, and the open threshold
    // (2^-15) applies while the gate holds.
    std::vector<float> other(kMaxBlockSize, 0.0f);
    other[0] = 1.0f / 32768.0f;
    stages._ProcessGateAndKivoGain(1, listen.data(), nullptr, nullptr, other.data(), nullptr, ptr.data(), ramps, true,
                                   2, 0);
    EXPECT_EQ(0, stages.gateCounter);
}

} // namespace centre_stages_test
