/*
 * Bounds a state record read from outside, so that every selector, index, flag, file name and
 * float holds a usable value. Sanitize works in place and clamps integer selectors to their
 * ranges. It turns stray routing entries into -1 and collapses flag bytes to 0 or 1. It replaces a
 * non-bare impulse-response name, or any non-finite float, with the value from s_StateDefault.
 * Reserved bytes and parameter ranges are left as they are.
 */
#include "QPState.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace QPState {

namespace {

int32_t clampInt(int32_t v, int32_t lo, int32_t hi) noexcept { return std::clamp(v, lo, hi); }

// Works entry by entry: only a NaN or infinite entry takes the default entry at the same index,
// and finite values of any size pass through.
void finiteOr(float* values, const float* fallback, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            values[i] = fallback[i];
}

void finiteOr(float& value, float fallback) noexcept { finiteOr(&value, &fallback, 1); }

// An entry is kept when it is -1 or below kNumRoutedChannels. Values such as -5, or
// kNumRoutedChannels itself, become -1 (unrouted).
void boundRouting(int32_t* map) noexcept
{
    for (int i = 0; i < kNumLabels; ++i)
        if (map[i] < -1 || map[i] >= kNumRoutedChannels)
            map[i] = -1;
}

uint8_t flag(uint8_t v) noexcept { return v != 0 ? 1 : 0; }

} // namespace

bool IsBareFileName(const char* name, std::size_t capacity) noexcept
{
    if (name == nullptr)
        return false;
    const std::size_t length = strnlen(name, capacity);
    // A length equal to capacity means there is no NUL inside the buffer. Refusing it here
    // guarantees that the strcmp calls below run on a terminated string.
    if (length == 0 || length == capacity)
        return false;
    // Both separators are refused on every platform. "../x.zir" and "sub\x.zir" fail, while
    // "QPMedium.zir" passes.
    if (std::memchr(name, '/', length) != nullptr || std::memchr(name, '\\', length) != nullptr)
        return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

void Sanitize(SQPState& s) noexcept
{
    const SQPState& d = s_StateDefault;

    s.nInputMode = clampInt(s.nInputMode, 0, kNumInputModes - 1);
    s.nOutputMode = clampInt(s.nOutputMode, 0, kNumOutputModes - 1);
    s.nCenterMode = clampInt(s.nCenterMode, 0, kNumCenterModes - 1);
    boundRouting(s.nInputRouting);
    boundRouting(s.nOutputRouting);
    // nEqOn is an int32 rather than a flag byte, so it is collapsed inline: 2 and -1 both become
    // 1.
    s.nEqOn = s.nEqOn != 0 ? 1 : 0;
    s.nTapTableIndex = clampInt(s.nTapTableIndex, kMinTapTable, kMaxTapTable);
    s.nLateRoom = clampInt(s.nLateRoom, 0, kNumLateRooms - 1);
    s.nRoomIndex = clampInt(s.nRoomIndex, 0, kNumRooms - 1);
    s.nPanelIndex = clampInt(s.nPanelIndex, 0, kNumPanels - 1);

    s.bTapDelayOn = flag(s.bTapDelayOn);
    s.bLateOn = flag(s.bLateOn);
    s.bConvolutionOn = flag(s.bConvolutionOn);
    s.bLRCFrontRear = flag(s.bLRCFrontRear);
    s.bLRCStrength = flag(s.bLRCStrength);
    s.bConvolutionVariant = flag(s.bConvolutionVariant);

    // The last byte is forced to NUL first, so the name is a C string even
    // when the record filled all 256 bytes (it then keeps 255 characters).
    s.szZirFile[kZirNameCapacity - 1] = '\0';
    // A failing name, including an empty one, is replaced whole by the default name, so the result
    // never holds a folder part.
    if (!IsBareFileName(s.szZirFile, kZirNameCapacity))
        std::memcpy(s.szZirFile, d.szZirFile, sizeof s.szZirFile);

    // Parameters are replaced only when they are not finite. Their 0..1 range is not enforced
    // here.
    finiteOr(s.fParams, d.fParams, QPParams::kNumParameters);
    finiteOr(s.fTapSpread, d.fTapSpread);
    finiteOr(s.fGlobalDryDb, d.fGlobalDryDb);
    finiteOr(s.fGlobalEarlyDb, d.fGlobalEarlyDb);
    finiteOr(s.fGroupMS, d.fGroupMS, kNumEffectGroups);
    finiteOr(s.fGroupCS, d.fGroupCS, kNumEffectGroups);
    finiteOr(s.fDryDb, d.fDryDb, kNumEffectGroups);
    finiteOr(s.fEarlyDb, d.fEarlyDb, kNumEffectGroups);
    finiteOr(s.fLateMS, d.fLateMS);
    finiteOr(s.fLateCS, d.fLateCS);
    finiteOr(s.fLatePreDelayMs, d.fLatePreDelayMs);
    finiteOr(s.fLateXFeedDelayMs, d.fLateXFeedDelayMs);
    finiteOr(s.fLatePostDelayMs, d.fLatePostDelayMs, kNumEffectGroups);
    finiteOr(s.fLateRT60, d.fLateRT60);
    finiteOr(s.fLateRTLowFac, d.fLateRTLowFac);
    finiteOr(s.fLateRTHiFac, d.fLateRTHiFac);
    finiteOr(s.fLateLowpassKHz, d.fLateLowpassKHz);
    finiteOr(s.fLateGainDb, d.fLateGainDb, kNumEffectGroups);
    finiteOr(s.fGlobalLateDb, d.fGlobalLateDb);
    finiteOr(s.fConvGainDb, d.fConvGainDb, kNumEffectGroups);
    finiteOr(s.fGlobalConvDb, d.fGlobalConvDb);
    finiteOr(s.fEffGainDb, d.fEffGainDb, kNumEffectGroups);
    finiteOr(s.fStrengthDb, d.fStrengthDb);
    finiteOr(s.fFrontDelayMs, d.fFrontDelayMs);
    finiteOr(s.fFrontGainDb, d.fFrontGainDb);
    finiteOr(s.fBackDelayMs, d.fBackDelayMs);
    finiteOr(s.fBackGainDb, d.fBackGainDb);
    finiteOr(s.fLateFB, d.fLateFB);
    finiteOr(s.fFrontRearDb, d.fFrontRearDb);
    finiteOr(s.fHeightDb, d.fHeightDb);
    finiteOr(s.fTrimDb, d.fTrimDb, kNumEffectGroups);
    finiteOr(s.fToneValue, d.fToneValue);
    finiteOr(s.fDepthValue, d.fDepthValue);
    finiteOr(s.fDivergenceValue, d.fDivergenceValue);
    finiteOr(s.fBassDb, d.fBassDb);
    finiteOr(s.fTrebleDb, d.fTrebleDb);
    finiteOr(s.fVolumeDb, d.fVolumeDb);
}

} // namespace QPState
