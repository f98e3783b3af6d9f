#pragma once
// The engine state record: everything the engine needs to rebuild its sound,
// in one flat block of 2020 bytes.
//
// The same bytes are three outside formats: an ambience preset file (".amb",
// the first 1..2020 bytes of a record), an embedded ambience preset (the
// first 2016 bytes) and the head of the legacy binary plug-in state. The
// layout is therefore fixed to the byte: little-endian, no implicit padding,
// every offset checked below. Flags are single bytes (0 or 1); they are not
// `bool`, because a record read from outside may hold any byte there.
//
// CQPControl keeps the live record and names this type `_SQPState`.
//
// Per-group arrays hold one entry per effect group: 0 L/R, 1 C, 2 LS/RS,
// 3 HL/HR, 4 HLS/HRS, 5 T, 6 HC, 7 HCS, 8 CS.
//
// Everything here is a plain value or a pure function: any thread.

#include "Channels.h"
#include "ParameterTexts.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "the state record, presets and state chunks are little-endian byte images");

struct SQPState
{
    int32_t nVersion;                          // record format version (1); no reader looks at it
    float fParams[QPParams::kNumParameters];   // normalised DAW parameter values 0..14
    int32_t nReserved1[17];                    // not used
    int32_t nInputMode;                        // 0 mono, 1 stereo, 2 5.1, 3 7.1
    int32_t nOutputMode;                       // output mode 0..6
    int32_t nCenterMode;                       // centre mode 0..5
    int32_t nInputRouting[kNumLabels];         // per label: DAW input channel, -1 none
    int32_t nOutputRouting[kNumLabels];        // per label: DAW output channel, -1 none
    int32_t nPluginId;                         // saved as "Plugin_ID", never read back
    int32_t nEqOn;                             // bass and treble equaliser switch ("EQ_On")
    uint8_t cReserved2[1016];                  // not used
    uint8_t bTapDelayOn;                       // tap-delay units switched on
    uint8_t bLateOn;                           // late reverberation switched on
    uint8_t bConvolutionOn;                    // convolution units switched on
    uint8_t cPad0;                             // padding
    int32_t nTapTableIndex;                    // ambience tap table, 1 or 2
    float fTapSpread;                          // tap-delay spread
    float fGlobalDryDb;                        // global dry gain of the tap delays, dB
    float fGlobalEarlyDb;                      // global early gain of the tap delays, dB
    float fGroupMS[kNumEffectGroups];          // per-group mid/side value
    float fGroupCS[kNumEffectGroups];          // per-group centre/surround value
    float fDryDb[kNumEffectGroups];            // per-group dry gain of the tap delays, dB
    float fEarlyDb[kNumEffectGroups];          // per-group early-reflection gain, dB
    int32_t nLateRoom;                         // late room: 0 small, 1 medium, 2 large
    float fLateMS;                             // late mid/side width
    float fLateCS;                             // late centre/surround balance
    float fLatePreDelayMs;                     // late pre-delay, ms
    float fLateXFeedDelayMs;                   // late cross-feed delay, ms
    float fLatePostDelayMs[kNumEffectGroups];  // per-group late post delay, ms
    float fLateRT60;                           // reverberation time, s
    float fLateRTLowFac;                       // low-frequency reverberation-time factor
    float fLateRTHiFac;                        // high-frequency reverberation-time factor
    float fLateLowpassKHz;                     // late low-pass corner, kHz
    float fLateGainDb[kNumEffectGroups];       // per-group late gain, dB
    float fGlobalLateDb;                       // late master gain, dB
    char szZirFile[256];                       // impulse-response container file name, NUL-terminated
    float fConvGainDb[kNumEffectGroups];       // per-group convolution gain, dB
    float fGlobalConvDb;                       // global convolution gain, dB
    float fEffGainDb[kNumEffectGroups];        // per-group effect gain, dB (computed)
    float fStrengthDb;                         // Strength, dB
    float fFrontDelayMs;                       // surround-input front delay, ms
    float fFrontGainDb;                        // surround-input front gain, dB
    float fBackDelayMs;                        // surround-input back delay, ms
    float fBackGainDb;                         // surround-input back gain, dB
    float fLateFB;                             // late front/back balance
    uint8_t bLRCFrontRear;                     // L/R/C front-rear switch
    uint8_t bLRCStrength;                      // L/R/C strength-compensation switch
    uint8_t cPad1[2];                          // padding
    float fFrontRearDb;                        // F/R, dB (6x - 3)
    float fHeightDb;                           // Height, dB (6x - 3)
    float fTrimDb[kNumEffectGroups];           // per-group trim, dB; entry 1 is CenterLevel
    float fToneValue;                          // Space, normalised
    float fDepthValue;                         // Depth, normalised
    float fDivergenceValue;                    // Divergence, normalised
    float fBassDb;                             // Bass, dB (12x - 6)
    float fTrebleDb;                           // Treble, dB (12x - 6)
    float fVolumeDb;                           // Volume, dB
    int32_t nRoomIndex;                        // room of the last preset load, 0..3
    uint8_t bConvolutionVariant;               // 1: variant 1 (convolution), 0: variant 2 (late)
    uint8_t cPad2[3];                          // padding
    int32_t nPanelIndex;                       // editor page index ("PanelIndex")
};

static_assert(std::is_standard_layout_v<SQPState> && std::is_trivially_copyable_v<SQPState>);
static_assert(sizeof(float) == 4 && sizeof(SQPState) == 2020);
static_assert(offsetof(SQPState, nVersion) == 0);
static_assert(offsetof(SQPState, fParams) == 4);
// The record is a file format (presets, state chunks): it holds 15 values.
static_assert(QPParams::kNumParameters == 15 && sizeof(SQPState::fParams) == 15 * sizeof(float));
static_assert(offsetof(SQPState, nReserved1) == 64);
static_assert(offsetof(SQPState, nInputMode) == 132);
static_assert(offsetof(SQPState, nOutputMode) == 136);
static_assert(offsetof(SQPState, nCenterMode) == 140);
static_assert(offsetof(SQPState, nInputRouting) == 144);
static_assert(offsetof(SQPState, nOutputRouting) == 212);
static_assert(offsetof(SQPState, nPluginId) == 280);
static_assert(offsetof(SQPState, nEqOn) == 284);
static_assert(offsetof(SQPState, cReserved2) == 288);
static_assert(offsetof(SQPState, bTapDelayOn) == 1304);
static_assert(offsetof(SQPState, bLateOn) == 1305);
static_assert(offsetof(SQPState, bConvolutionOn) == 1306);
static_assert(offsetof(SQPState, cPad0) == 1307);
static_assert(offsetof(SQPState, nTapTableIndex) == 1308);
static_assert(offsetof(SQPState, fTapSpread) == 1312);
static_assert(offsetof(SQPState, fGlobalDryDb) == 1316);
static_assert(offsetof(SQPState, fGlobalEarlyDb) == 1320);
static_assert(offsetof(SQPState, fGroupMS) == 1324);
static_assert(offsetof(SQPState, fGroupCS) == 1360);
static_assert(offsetof(SQPState, fDryDb) == 1396);
static_assert(offsetof(SQPState, fEarlyDb) == 1432);
static_assert(offsetof(SQPState, nLateRoom) == 1468);
static_assert(offsetof(SQPState, fLateMS) == 1472);
static_assert(offsetof(SQPState, fLateCS) == 1476);
static_assert(offsetof(SQPState, fLatePreDelayMs) == 1480);
static_assert(offsetof(SQPState, fLateXFeedDelayMs) == 1484);
static_assert(offsetof(SQPState, fLatePostDelayMs) == 1488);
static_assert(offsetof(SQPState, fLateRT60) == 1524);
static_assert(offsetof(SQPState, fLateRTLowFac) == 1528);
static_assert(offsetof(SQPState, fLateRTHiFac) == 1532);
static_assert(offsetof(SQPState, fLateLowpassKHz) == 1536);
static_assert(offsetof(SQPState, fLateGainDb) == 1540);
static_assert(offsetof(SQPState, fGlobalLateDb) == 1576);
static_assert(offsetof(SQPState, szZirFile) == 1580);
static_assert(offsetof(SQPState, fConvGainDb) == 1836);
static_assert(offsetof(SQPState, fGlobalConvDb) == 1872);
static_assert(offsetof(SQPState, fEffGainDb) == 1876);
static_assert(offsetof(SQPState, fStrengthDb) == 1912);
static_assert(offsetof(SQPState, fFrontDelayMs) == 1916);
static_assert(offsetof(SQPState, fFrontGainDb) == 1920);
static_assert(offsetof(SQPState, fBackDelayMs) == 1924);
static_assert(offsetof(SQPState, fBackGainDb) == 1928);
static_assert(offsetof(SQPState, fLateFB) == 1932);
static_assert(offsetof(SQPState, bLRCFrontRear) == 1936);
static_assert(offsetof(SQPState, bLRCStrength) == 1937);
static_assert(offsetof(SQPState, cPad1) == 1938);
static_assert(offsetof(SQPState, fFrontRearDb) == 1940);
static_assert(offsetof(SQPState, fHeightDb) == 1944);
static_assert(offsetof(SQPState, fTrimDb) == 1948);
static_assert(offsetof(SQPState, fToneValue) == 1984);
static_assert(offsetof(SQPState, fDepthValue) == 1988);
static_assert(offsetof(SQPState, fDivergenceValue) == 1992);
static_assert(offsetof(SQPState, fBassDb) == 1996);
static_assert(offsetof(SQPState, fTrebleDb) == 2000);
static_assert(offsetof(SQPState, fVolumeDb) == 2004);
static_assert(offsetof(SQPState, nRoomIndex) == 2008);
static_assert(offsetof(SQPState, bConvolutionVariant) == 2012);
static_assert(offsetof(SQPState, cPad2) == 2013);
static_assert(offsetof(SQPState, nPanelIndex) == 2016);

namespace QPState {

// Ranges of the fields that select or index something.
inline constexpr int kNumInputModes = 4;     // nInputMode 0..3
inline constexpr int kNumCenterModes = 6;    // nCenterMode 0..5
inline constexpr int kMinTapTable = 1;       // nTapTableIndex 1..2
inline constexpr int kMaxTapTable = 2;
inline constexpr int kNumLateRooms = 3;      // nLateRoom 0..2
inline constexpr int kNumRooms = 4;          // nRoomIndex 0..3: Small, Medium, Large, Open
inline constexpr int kNumPanels = 2;         // nPanelIndex: Controls, Settings
inline constexpr int kZirNameCapacity = 256; // szZirFile, NUL included

// Group completion: the groups T, HC, HCS and CS are never edited on their
// own but copy others. In the mid/side, centre/surround, dry, early and
// convolution arrays T takes HLS/HRS and HC takes HL/HR; in the late post
// delays and gains, in addition, HCS takes HLS/HRS and CS takes LS/RS.
constexpr void FixTHCInState(SQPState& s) noexcept
{
    for (float* a : {s.fGroupMS, s.fGroupCS, s.fDryDb, s.fEarlyDb, s.fConvGainDb})
    {
        a[5] = a[4];
        a[6] = a[3];
    }
    for (float* a : {s.fLatePostDelayMs, s.fLateGainDb})
    {
        a[5] = a[4];
        a[6] = a[3];
        a[7] = a[4];
        a[8] = a[2];
    }
}

// The built-in record, already completed: it fills everything a preset or a
// short record does not supply.
constexpr SQPState MakeStateDefault() noexcept
{
    SQPState s{};
    s.nVersion = 1;
    s.nInputMode = 1;
    s.nOutputMode = 3;
    s.nCenterMode = 2;
    for (int i = 0; i < kNumLabels; ++i)
        s.nInputRouting[i] = i < 6 ? i : -1;
    constexpr int32_t outputs[kNumLabels] = {0, 1, 2, 3, 4, 5, -1, -1, -1, 6, 8, -1, 9, 10, -1, 7, 11};
    for (int i = 0; i < kNumLabels; ++i)
        s.nOutputRouting[i] = outputs[i];
    s.nPluginId = -1;
    s.nEqOn = 1;
    s.bTapDelayOn = 0;
    s.bLateOn = 0;
    s.bConvolutionOn = 1;
    s.nTapTableIndex = 2;
    s.fTapSpread = 1.0f;
    s.fGlobalDryDb = -6.0f;
    s.fGlobalEarlyDb = -3.0f;
    constexpr float ms[kNumEffectGroups] = {0, 0, -0.25f, 0.16f, -0.35f, 0, 0, 0, 0};
    constexpr float cs[kNumEffectGroups] = {0, -0.5f, 1.0f, 0.7f, 1.0f, 0.6f, 0.7f, 0.8f, 0.8f};
    constexpr float dry[kNumEffectGroups] = {0, -5.0f, -8.0f, -4.4f, -5.1f, -4.0f, -4.0f, -4.0f, -4.0f};
    constexpr float early[kNumEffectGroups] = {0, 0, 0.8f, 0, -3.1f, 0.6f, 0.6f, 0.6f, 0.6f};
    constexpr float post[kNumEffectGroups] = {10, 0, 20, 15, 25, 30, 17, 32, 38};
    constexpr float late[kNumEffectGroups] = {-3, -9, 0, -5, 2, 4, -3, 0, 0};
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        s.fGroupMS[g] = ms[g];
        s.fGroupCS[g] = cs[g];
        s.fDryDb[g] = dry[g];
        s.fEarlyDb[g] = early[g];
        s.fLatePostDelayMs[g] = post[g];
        s.fLateGainDb[g] = late[g];
    }
    s.nLateRoom = 1;
    s.fLateMS = -0.6f;
    s.fLateCS = 0.92f;
    s.fLatePreDelayMs = 2.0f;
    s.fLateXFeedDelayMs = 1.0f;
    s.fLateRT60 = 0.92f;
    s.fLateRTLowFac = 1.2f;
    s.fLateRTHiFac = 0.2f;
    s.fLateLowpassKHz = 8.0f;
    s.fGlobalLateDb = 0;
    constexpr char zir[] = "QPMedium.zir";
    for (std::size_t i = 0; i < sizeof zir; ++i)
        s.szZirFile[i] = zir[i];
    s.fGlobalConvDb = 0;
    s.fStrengthDb = 0;
    s.fFrontDelayMs = 18.0f;
    s.fFrontGainDb = -12.0f;
    s.fBackDelayMs = 18.0f;
    s.fBackGainDb = -12.0f;
    s.fLateFB = 0;
    s.bLRCFrontRear = 1;
    s.bLRCStrength = 1;
    s.fFrontRearDb = 0;
    s.fHeightDb = 0;
    s.fToneValue = 0;
    s.fDepthValue = 0.5f;
    s.fDivergenceValue = 0.1f;
    s.fBassDb = 0;
    s.fTrebleDb = 0;
    s.fVolumeDb = 0;
    s.nRoomIndex = 1;
    s.bConvolutionVariant = 1;
    s.nPanelIndex = 0;
    FixTHCInState(s);
    return s;
}

inline constexpr SQPState s_StateDefault = MakeStateDefault();

// True for a name that stays in the folder it is looked up in: not empty,
// no '/' or '\\', not "." or "..". Reads at most `capacity` bytes.
bool IsBareFileName(const char* name, std::size_t capacity) noexcept;

// Bounds every field of a record read from outside (a preset, a state
// chunk, a legacy state) so that nothing it selects or indexes can leave its
// table: modes, tap table, late room, room and page index are clamped to
// their ranges; a routing entry outside -1..15 becomes -1 (unrouted); flags
// become 0 or 1; the file name is terminated, and one that is not a bare
// file name is replaced by the default's; a float that is not finite takes
// the default's value. Reserved bytes are left as they are.
void Sanitize(SQPState& s) noexcept;

} // namespace QPState
