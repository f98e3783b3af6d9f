#pragma once
// The processor's centre stages: the per-group centre/side and mid/side
// weights the input preparation reads, the mixing of the two derived centre
// channels of the upper and rear layers, and the last gain stage of the mono,
// stereo and 5.1 chains (Strength ramp, optional signal gate, per-group ramps).
//
// Effect buffers are addressed by their index (see g_EffChannels); the caller
// passes the processor's table of effect-buffer pointers, at least 15 long.
//
// Threading: everything runs under the processor lock; the setters from the
// control model, the stages on the audio thread (noexcept, no allocation).

#include "Channels.h"
#include "LinearGlide.h"

#include <atomic>

class CEffDelay;
class CProcessorRamps;

class CCenterStages
{
public:
    // Gate: hold after the last detection, thresholds while open / closed.
    static constexpr int kGateHold = 511;
    static constexpr float kGateThreshold = 1.0f / 32768.0f;       // 2^-15
    static constexpr float kGateThresholdClosed = 1.0f / 8192.0f;  // 2^-13
    static constexpr float kGateFloor = 1.0f / 32768.0f;           // 2^-15

    CCenterStages() noexcept;

    // Sets the side, centre and high-passed-centre weights of an effect group
    // (0..8; others are ignored) from a centre/side value x (-1..1). For mono
    // and stereo input, -1..0 fades from the centre alone to the sides alone
    // on a sine/cosine law and 0..1 keeps the sides and adds -x times the
    // high-passed centre. inputMode 2 and 3 are the surround inputs.
    void _SetCS(int group, float x, int inputMode) noexcept;
    // Cross-feed (mid/side) factor of a group.
    void _SetMS(int group, float x) noexcept;

    // Fills effect buffers 13 (HCs) and 14 (Cs) for n samples: HCs from the
    // upper surround pair (9, 10); Cs from the surround input copies when both
    // are given (then through compDelay1 when it is given), else from the
    // surround pair 3/4 of mono and stereo input, else silence.
    void _ProcessMixedCenters(int n, float* const* effectBuffers, const float* lsCopy, const float* rsCopy,
                              int inputMode, CEffDelay* compDelay1) noexcept;

    // The final gain stage over n samples. c0 is the first channel the gate
    // listens to, c1..c4 further ones or nullptr. Applies the Strength ramp
    // (kivoGainFade), the gate and the ramps of the groups the modes use to
    // their effect buffers in place, advancing each ramp used by one sample
    // per sample.
    void _ProcessGateAndKivoGain(int n, const float* c0, const float* c1, const float* c2, const float* c3,
                                 const float* c4, float* const* effectBuffers, CProcessorRamps& ramps, bool gateOn,
                                 int inputMode, int outputMode) noexcept;

    // Per effect group.
    float groupSideGain[kNumEffectGroups];     // weight of the side channels
    float groupCenterGain[kNumEffectGroups];   // weight of the centre
    float groupCenterHpGain[kNumEffectGroups]; // weight of the high-passed centre
    float groupCS[kNumEffectGroups];           // last value given to _SetCS
    float groupMS[kNumEffectGroups];           // cross-feed factor

    // The weights the blocks play glide to the values above over
    // kWeightGlideMs from where they stand when new ones come, across block
    // edges: a block of a few samples (a host that splits its cycle at an
    // automation point) moves them no faster than a long one. Unchanged
    // weights play as they are, bit for bit.
    static constexpr float kWeightGlideMs = 10.0f;
    enum EWeight
    {
        kSide,
        kCentre,
        kCentreHp,
        kMs,
        kNumWeights
    };
    // Audio thread, at a block's start: hands the present values over as the
    // glide's target; `snap` (nothing sounded before the block) takes them
    // as they are.
    void BeginWeights(int sampleRate, bool snap) noexcept;
    // Audio thread: weight w of group g at sample i of the block.
    float Weight(EWeight w, int g, int i) const noexcept
    {
        return weightGlide.ValueAt(static_cast<int>(w) * kNumEffectGroups + g, i + 1);
    }
    // Audio thread, at a block's end: n samples played.
    void EndWeights(int n) noexcept { weightGlide.Advance(n); }
    // The surround chain's front-to-back and back-to-front gains glide the
    // same way (audio thread); the first block takes them as they are.
    void BeginSurroundGains(float frontToBack, float backToFront, int sampleRate) noexcept;
    float FrontToBack(int i) const noexcept { return surroundGlide.ValueAt(0, i + 1); }
    float BackToFront(int i) const noexcept { return surroundGlide.ValueAt(1, i + 1); }
    void EndSurroundGains(int n) noexcept { surroundGlide.Advance(n); }

    float surroundCenterFactor; // 10^(-4.5/20): extra centre weight for surround inputs
    float heightCenterMixGain;  // 10^(-10/20)
    float rearCenterMixGain;    // 10^(-10/20)

    // Gate state (kept across blocks). Off unless a developer switch sets it.
    int gateCounter = 0;                       // samples since the last detection
    float gateThreshold = kGateThreshold;      // while gateCounter <= 511
    float gateThresholdClosed = kGateThresholdClosed;
    float gateGain = 10.0f;
    bool gateClosing = false;

private:
    CLinearGlide<kNumWeights * kNumEffectGroups> weightGlide;
    CLinearGlide<2> surroundGlide;
};
