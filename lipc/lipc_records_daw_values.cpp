/*
 * Builds the host's initial DAW-values record and reads its fields with relaxed atomic loads,
 * because a party outside this system may change them while the plug-in reads. The slot accessors
 * check the slot against their array's size first and leave `out` untouched when it falls outside.
 */
#include "lipc/lipc_records_daw_values.h"

#include <cstring>

namespace LIPC {

namespace {

template <class T>
T loadRelaxed(const T& field) noexcept
{
    // std::atomic_ref needs a non-const reference even for a load, hence the const_cast. Relaxed
    // order yields a whole 32-bit value but no ordering against other fields.
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

} // namespace

SHM_Panner_DAW_Values::SHM_Panner_DAW_Values() noexcept
{
    // Zeroes every byte, including the unused words, before setting the two fields that start at
    // 1.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    mPulseToken = 1;
    mLinkLatencyActive = 1;
}

bool SHM_Panner_DAW_Values::slotGain(int slot, float& out) const noexcept
{
    if (slot < 0 || slot >= kGainSlots)
        return false;
    out = loadRelaxed(mSlotGain[slot]);
    return true;
}

bool SHM_Panner_DAW_Values::slotSampleOffset(int slot, std::int32_t& out) const noexcept
{
    if (slot < 0 || slot >= kMarkerSlots)
        return false;
    out = loadRelaxed(mSlotSampleOffset[slot]);
    return true;
}

bool SHM_Panner_DAW_Values::slotBlockPhase(int slot, std::int32_t& out) const noexcept
{
    if (slot < 0 || slot >= kMarkerSlots)
        return false;
    out = loadRelaxed(mSlotBlockPhase[slot]);
    return true;
}

std::int32_t SHM_Panner_DAW_Values::pulseToken() const noexcept
{
    return loadRelaxed(mPulseToken);
}

std::int32_t SHM_Panner_DAW_Values::linkLatency() const noexcept
{
    return loadRelaxed(mLinkLatency);
}

std::int32_t SHM_Panner_DAW_Values::linkLatencyActive() const noexcept
{
    return loadRelaxed(mLinkLatencyActive);
}

} // namespace LIPC
