#pragma once
// What one DAW parameter value does, as a function of the state record it
// meets: the record it leaves, the ramp targets it sets and its edit of the
// block state (the group weights, the EQ switch). Single-threaded and
// without a processor: CQPControl's parameter pass carries an edit out
// (CQPControl::_ApplyEdit), and the tests compare edits without threads.
//
// Volume, Strength, Space, Depth, Front/Rear, Height, Centre Level,
// Divergence and EQ are mapped here. Ambience (a preset load), Bass and
// Treble (the shelves) and Mute and Solo (the session's client flags) act
// on the model's other parts and map to an edit with `mapped` false.

#include "Channels.h"
#include "QPState.h"

#include <array>
#include <cstdint>
#include <optional>

class CProcessorRamps;

namespace QPMapping {

// [any] The effect gain of group g in dB (SQPState::fEffGainDb) from the
// record's Front/Rear, Height, Strength, input mode and LRC switches; 0
// for a group out of range.
float EffectGainDb(const SQPState& s, int g) noexcept;
// [any] The gain-ramp target (a factor) of group g: its effect gain, with
// its trim for the centre and the groups from 5 on.
float GroupTarget(const SQPState& s, int g) noexcept;

struct SParameterEdit
{
    bool mapped = false; // false: the parameter acts elsewhere (see above)
    SQPState record{};   // the record as the value leaves it (fParams aside)
    // Gain-ramp targets (factors).
    std::optional<float> volume; // the output volume
    std::optional<float> kivo;   // Strength
    std::uint32_t groupMask = 0; // bit g: groupTarget[g] is set
    std::array<float, kNumEffectGroups> groupTarget{};
    // The block state's edits: the group weights whose bit is set take the
    // record's fGroupMS / fGroupCS, and the EQ switch.
    std::uint32_t msMask = 0;
    std::uint32_t csMask = 0;
    std::optional<bool> eqOn;
    // The units' settings that follow the record: the convolution, late and
    // tap-delay gains of Space, the late reverberation's M/S (Depth) and C/S
    // (Divergence).
    bool toneGains = false;
    bool lateMS = false;
    bool lateCS = false;
};

// [any] The edit of parameter `index` set to `x` (normalised, 0 to 1) on
// the record `s`.
SParameterEdit MapParameter(const SQPState& s, int index, float x);
// [any] Parameter `index` is mapped here (else it acts elsewhere).
bool Maps(int index) noexcept;
// [any] `next`, mapped on the record `into` left, on top of `into`: the
// later record, ramp targets and EQ switch win, the sets of weights, group
// targets and unit settings add up. One pass hands its edits over as one.
void Merge(SParameterEdit& into, const SParameterEdit& next);

// How a processor takes an edit (IQPControlProcessor::TakeParameterEdit):
// [any] its ramp targets onto the ramps (atomics, no lock);
void SetRampTargets(const SParameterEdit& edit, CProcessorRamps& ramps) noexcept;
// [any] whether it edits the block state at all (group weights, EQ switch);
inline bool EditsBlockState(const SParameterEdit& edit) noexcept
{
    return edit.msMask != 0 || edit.csMask != 0 || edit.eqOn.has_value();
}
// [any] and each group weight it sets, as set(midSide, group, value): the
// group's mid/side weight before its centre/side one.
template <typename Set>
void ForEachWeight(const SParameterEdit& edit, Set&& set)
{
    for (int g = 0; g < kNumEffectGroups; ++g)
    {
        if ((edit.msMask & (1u << g)) != 0)
            set(true, g, edit.record.fGroupMS[g]);
        if ((edit.csMask & (1u << g)) != 0)
            set(false, g, edit.record.fGroupCS[g]);
    }
}

} // namespace QPMapping
