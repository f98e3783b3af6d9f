#pragma once
// "LIPC_SESSION_PANNER_DAW_VALS" (41012 bytes, 10253 32-bit words): DAW
// fader values per DAW slot, written by a party outside this system while
// the plug-in reads them; the host creates the segment with its initial
// words. A client's DAW slot is its session entry index plus 38.
//
// Slot reads are relaxed atomic 32-bit loads; slots outside the arrays read
// as absent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace LIPC {

struct SHM_Panner_DAW_Values
{
    static constexpr int kGainSlots = 2048;
    static constexpr int kMarkerSlots = 1024;
    static constexpr int kSlotOfFirstEntry = 38;

    // The host's initial values: everything zero except mPulseToken and
    // mLinkLatencyActive, which start at 1.
    SHM_Panner_DAW_Values() noexcept;

    static constexpr int slotForEntry(int entryIndex) noexcept { return entryIndex + kSlotOfFirstEntry; }

    // False (out untouched) when the slot is outside the array.
    bool slotGain(int slot, float& out) const noexcept;
    bool slotSampleOffset(int slot, std::int32_t& out) const noexcept;
    bool slotBlockPhase(int slot, std::int32_t& out) const noexcept;
    std::int32_t pulseToken() const noexcept;
    std::int32_t linkLatency() const noexcept;
    std::int32_t linkLatencyActive() const noexcept;

    float mSlotGain[kGainSlots];                   // linear gain (>= 0) or a link status code (< 0)
    std::int32_t mSlotSampleOffset[kMarkerSlots];  // sample offset of the slot's link markers
    std::int32_t mSlotBlockPhase[kMarkerSlots];    // block phase of the slot's link markers
    std::uint8_t mUnused0[24576];
    std::int32_t mWord40960;                       // 0, not read
    std::int32_t mPulseToken;                      // a change starts a calibration pulse (1)
    std::int32_t mWord40968;                       // 0, not read
    std::int32_t mWords40972[8];                   // 0, not read
    std::int32_t mLinkLatency;                     // link latency in samples (0)
    std::int32_t mLinkLatencyActive;               // non-zero enables the link-latency term (1)
};

static_assert(std::is_standard_layout_v<SHM_Panner_DAW_Values>);
static_assert(sizeof(SHM_Panner_DAW_Values) == 41012 && alignof(SHM_Panner_DAW_Values) == 4);
static_assert(offsetof(SHM_Panner_DAW_Values, mSlotGain) == 0);
static_assert(offsetof(SHM_Panner_DAW_Values, mSlotSampleOffset) == 8192);
static_assert(offsetof(SHM_Panner_DAW_Values, mSlotBlockPhase) == 12288);
static_assert(offsetof(SHM_Panner_DAW_Values, mUnused0) == 16384);
static_assert(offsetof(SHM_Panner_DAW_Values, mWord40960) == 40960);
static_assert(offsetof(SHM_Panner_DAW_Values, mPulseToken) == 40964);
static_assert(offsetof(SHM_Panner_DAW_Values, mWord40968) == 40968);
static_assert(offsetof(SHM_Panner_DAW_Values, mWords40972) == 40972);
static_assert(offsetof(SHM_Panner_DAW_Values, mLinkLatency) == 41004);
static_assert(offsetof(SHM_Panner_DAW_Values, mLinkLatencyActive) == 41008);

} // namespace LIPC
