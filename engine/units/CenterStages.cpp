/*
 * Turns centre/side and mid/side settings into per-group weights, mixes the height and rear centre
 * channels, and applies the last gain stage of the chains. _SetCS and _SetMS only write the group
 * arrays. BeginWeights then hands these to a glide as its target, so a setting is heard from the
 * next block start, reached over kWeightGlideMs. The gain stage keeps its gate state in members
 * across blocks and advances the caller's ramps one step per sample.
 */
#include "CenterStages.h"

#include "Delay.h"
#include "Fades.h"
#include "OutputModeTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Close to π/2, the quarter turn of the sine/cosine law in _SetCS.
constexpr float kHalfPi = 1.570795f;

bool IsSurroundInput(int inputMode) noexcept
{
    return inputMode == 2 || inputMode == 3;
}

bool IsValidGroup(int g) noexcept
{
    return g >= 0 && g < kNumEffectGroups;
}

} // namespace

// The dB constants are 10^(-4.5/20) ≈ 0.596 and 10^(-10/20) ≈ 0.316. BeginWeights(0, true) makes
// the glide start at the initial weights, so the first block plays them without a ramp.
CCenterStages::CCenterStages() noexcept
    : surroundCenterFactor(std::pow(10.0f, -4.5f / 20.0f))
    , heightCenterMixGain(std::pow(10.0f, -10.0f / 20.0f))
    , rearCenterMixGain(std::pow(10.0f, -10.0f / 20.0f))
{
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        groupSideGain[g] = 1.0f;
        groupCenterGain[g] = 1.0f;
        groupCenterHpGain[g] = 1.0f;
        groupCS[g] = 0.0f;
        groupMS[g] = 0.0f;
    }
    BeginWeights(0, true);
}

namespace {

int WeightGlideSamples(int sampleRate) noexcept
{
    // Glide length in samples, at least 1: 48000 Hz * 10 ms / 1000 gives 480, and a rate of 0
    // gives 1.
    return std::max(1, static_cast<int>(static_cast<float>(sampleRate) * CCenterStages::kWeightGlideMs / 1000.0f));
}

} // namespace

void CCenterStages::BeginWeights(int sampleRate, bool snap) noexcept
{
    // Laid out as weight w of group g at w * kNumEffectGroups + g, the index Weight() reads.
    float target[kNumWeights * kNumEffectGroups];
    std::copy(groupSideGain, groupSideGain + kNumEffectGroups, target + kSide * kNumEffectGroups);
    std::copy(groupCenterGain, groupCenterGain + kNumEffectGroups, target + kCentre * kNumEffectGroups);
    std::copy(groupCenterHpGain, groupCenterHpGain + kNumEffectGroups, target + kCentreHp * kNumEffectGroups);
    std::copy(groupMS, groupMS + kNumEffectGroups, target + kMs * kNumEffectGroups);
    if (snap)
        weightGlide.Snap();
    weightGlide.Set(target, WeightGlideSamples(sampleRate));
}

void CCenterStages::BeginSurroundGains(float frontToBack, float backToFront, int sampleRate) noexcept
{
    const float target[2] = {frontToBack, backToFront};
    surroundGlide.Set(target, WeightGlideSamples(sampleRate));
}

// For stereo, x = -0.5 gives a = 0.785, side = sin(a) ≈ 0.707 and centre = cos(a) ≈ 0.707. x = -1
// gives side 0 and centre 1. x = 0.4 gives side 1, centre 0 and high-passed centre -0.4. For
// surround, x = 0.4 gives centre cos(0.628) ≈ 0.809, and the surround factor then makes it about
// 0.482.
void CCenterStages::_SetCS(int g, float x, int inputMode) noexcept
{
    if (!IsValidGroup(g))
        return;
    const bool surround = IsSurroundInput(inputMode);
    groupCS[g] = x;
    if (x < 0.0f)
    {
        const float a = (x + 1.0f) * kHalfPi;
        groupSideGain[g] = std::sin(a);
        groupCenterGain[g] = surround ? 1.0f : std::cos(a);
        groupCenterHpGain[g] = 0.0f;
    }
    else if (x == 0.0f)
    {
        groupSideGain[g] = 1.0f;
        groupCenterGain[g] = surround ? 1.0f : 0.0f;
        groupCenterHpGain[g] = 0.0f;
    }
    else
    {
        groupSideGain[g] = 1.0f;
        if (surround)
        {
            groupCenterGain[g] = std::cos(x * kHalfPi);
            groupCenterHpGain[g] = 0.0f;
        }
        else
        {
            groupCenterGain[g] = 0.0f;
            groupCenterHpGain[g] = -x;
        }
    }
    // Scales whichever centre gain the branch chose, including the 1.0 that surround input takes
    // for x ≤ 0.
    if (surround)
        groupCenterGain[g] *= surroundCenterFactor;
}

void CCenterStages::_SetMS(int g, float x) noexcept
{
    if (IsValidGroup(g))
        groupMS[g] = x;
}

void CCenterStages::_ProcessMixedCenters(int n, float* const* eb, const float* lsCopy, const float* rsCopy,
                                         int inputMode, CEffDelay* compDelay1) noexcept
{
    // Clamped so no loop runs past kMaxBlockSize; a negative n becomes 0 and returns.
    n = std::clamp(n, 0, kMaxBlockSize);
    if (n == 0 || eb == nullptr)
        return;
    float* hcs = eb[13];
    const float* hls = eb[9];
    const float* hrs = eb[10];
    for (int i = 0; i < n; ++i)
        hcs[i] = (hls[i] + hrs[i]) * heightCenterMixGain;

    float* cs = eb[14];
    if (lsCopy != nullptr && rsCopy != nullptr)
    {
        for (int i = 0; i < n; ++i)
            cs[i] = (lsCopy[i] + rsCopy[i]) * rearCenterMixGain;
        // Delayed in place: one channel in and one out, both buffer 14.
        if (compDelay1 != nullptr)
            compDelay1->ProcessBlock(&cs, &cs, 1, 1, n);
        return;
    }
    // Without both copies, only modes 0 and 1 have an Ls/Rs pair in the effect buffers; other
    // modes leave Cs silent.
    if (inputMode != 0 && inputMode != 1)
    {
        std::memset(cs, 0, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    const int ls = g_EffChannels[kGroupLsRs].buffers[0];
    const int rs = g_EffChannels[kGroupLsRs].buffers[1];
    for (int i = 0; i < n; ++i)
        cs[i] = (eb[ls][i] + eb[rs][i]) * rearCenterMixGain;
}

void CCenterStages::_ProcessGateAndKivoGain(int n, const float* c0, const float* c1, const float* c2, const float* c3,
                                            const float* c4, float* const* eb, CProcessorRamps& ramps, bool gateOn,
                                            int inputMode, int outputMode) noexcept
{
    n = std::clamp(n, 0, kMaxBlockSize);
    if (n == 0 || eb == nullptr)
        return;
    const float* listen[5] = {c0, c1, c2, c3, c4};

    // The groups (and their buffers) this stage scales for the modes.
    struct Target
    {
        int group;
        int buffers[2];
        int count;
    };
    // Relies on StageGroups writing at most kNumEffectGroups groups.
    Target targets[kNumEffectGroups];
    int numTargets = 0;
    auto add = [&](int group, int b0, int b1) {
        // A negative second buffer marks a one-buffer group: count becomes 1, so buffers[1] is
        // never read.
        targets[numTargets++] = {group, {b0, b1}, b1 < 0 ? 1 : 2};
    };
    int groups[kNumEffectGroups];
    const int numGroups = OutputModeTable::StageGroups(inputMode, outputMode, groups);
    for (int i = 0; i < numGroups; ++i)
    {
        const SEffChannels& group = g_EffChannels[groups[i]];
        add(groups[i], group.buffers[0], group.buffers[1]);
    }

    const bool gate = gateOn;
    // Without the gate and with no ramp running, every sample takes the
    // same gains the per-sample loop would: one multiply per sample, a
    // target at a time.
    bool steady = !gate && !ramps.kivoGainFade.IsRunning();
    for (int t = 0; t < numTargets && steady; ++t)
        steady = !ramps.groupFades[targets[t].group].IsRunning();
    // Every ramp in use is idle, so none needs advancing here.
    if (steady)
    {
        const float d = ramps.kivoGainFade.GetValue();
        for (int t = 0; t < numTargets; ++t)
        {
            const float g = ramps.groupFades[targets[t].group].GetValue() * d;
            for (int b = 0; b < targets[t].count; ++b)
            {
                float* x = eb[targets[t].buffers[b]];
                for (int i = 0; i < n; ++i)
                    x[i] *= g;
            }
        }
        return;
    }
    for (int i = 0; i < n; ++i)
    {
        float d = ramps.kivoGainFade.GetValue();
        if (gate)
        {
            // Within the hold (counter ≤ 511) the lower threshold 2^-15 applies, after it the
            // higher 2^-13. So reopening a closed gate needs a louder signal.
            const float t = gateCounter <= kGateHold ? gateThreshold : gateThresholdClosed;
            bool detected = c0 != nullptr && std::fabs(c0[i]) >= t;
            for (int k = 1; k < 5 && !detected; ++k)
                detected = listen[k] != nullptr && std::fabs(listen[k][i]) >= t;
            bool attack = true;
            if (detected)
            {
                gateCounter = 0;
                gateClosing = false;
            }
            else
            {
                // The counter stops at 512. Closing begins on the 512th undetected sample in a
                // row; until then the gain keeps rising.
                if (gateCounter <= kGateHold)
                {
                    if (gateCounter == kGateHold)
                        gateClosing = true;
                    ++gateCounter;
                }
                attack = !gateClosing;
            }
            if (attack)
            {
                // From 0 the gain starts at 2^-15 and grows 3% per sample, about 351 samples to
                // reach 0.99, where it snaps to 1. The initial value 10 also becomes 1 on the
                // first attack sample.
                if (gateGain == 0.0f)
                    gateGain = kGateFloor;
                else if (gateGain >= 0.99f)
                    gateGain = 1.0f;
                else
                    gateGain *= 1.03f;
            }
            else
            {
                // Falls 4% per sample, about 255 samples from 1 down to 2^-15, then drops to 0.
                gateGain = gateGain >= kGateFloor ? gateGain * 0.96f : 0.0f;
            }
            // The Strength gain times the gate gain, which each group fade then multiplies.
            d *= gateGain;
        }
        for (int t = 0; t < numTargets; ++t)
        {
            CFadeLog& fade = ramps.groupFades[targets[t].group];
            const float g = fade.GetValue() * d;
            for (int b = 0; b < targets[t].count; ++b)
                eb[targets[t].buffers[b]][i] *= g;
            fade.Advance(1);
        }
        // Advanced after every target has used this sample's value.
        ramps.kivoGainFade.Advance(1);
    }
}
