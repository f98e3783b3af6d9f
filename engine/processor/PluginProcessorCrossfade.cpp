// Room changes that cross over: the units of the new room take over while
// the old ones play on for one fade (CUnitCrossfade), so that the direct
// outputs never dip and the effect outputs move from one room to the other
// without a silent sample. What needs silence (a layout change, a centre
// unit, a transport restart) still waits for the switch fade's. The units
// come with a version of the block state, which the crossfade holds on
// while it plays the units of the version it left. Audio thread under the
// processor lock: nothing here allocates, locks or deletes.
#include "ProcessorCore.h"

#include "lipc/lipc_vectop.h"

#include <algorithm>

namespace {

unsigned unsignedCount(int n) noexcept { return static_cast<unsigned>(std::max(n, 0)); }

bool AnyUnit(const std::array<CEffBase*, kNumEffectGroups>& units) noexcept
{
    return std::any_of(units.begin(), units.end(), [](const CEffBase* u) { return u != nullptr; });
}

constexpr CUnitCrossfade::Part kParts[] = {CUnitCrossfade::kLeaving, CUnitCrossfade::kArriving,
                                           CUnitCrossfade::kStaying};

} // namespace

CUnitCrossfade::SUnitSet CQPProcessorCore::_UnitSet(const SBlockState& state) const noexcept
{
    CUnitCrossfade::SUnitSet set;
    set.tapDelays = state.units.tapDelays;
    set.convolutions = state.units.convolutions;
    set.late = state.units.late;
    set.tapDelaysOn = state.stages[0];
    set.convolutionsOn = state.stages[1];
    set.lateOn = state.stages[2];
    return set;
}

bool CQPProcessorCore::_UnitsCanCross() const noexcept
{
    if (!switchFadePlaying || switchFade.IsHeld() || mutedByParameter || resetPending)
        return false;
    // A heard version of the settings waits for silence; one that only
    // switches stages goes with the units that cross.
    if (blockStates.HasNext() && blockStates.Next().IsHeardFrom(blockStates.Playing()))
        return false;
    // A centre unit comes or goes at silence.
    if (!blockStates.HasNext())
        return true;
    const SBlockUnits& next = blockStates.Next().units;
    const SBlockUnits& playing = blockStates.Playing().units;
    return next.advCenter == playing.advCenter && next.centerFilter == playing.centerFilter;
}

bool CQPProcessorCore::_UnitsWaitingForSilence() noexcept
{
    if (unitCrossfade.Finished())
        _EndUnitCrossfade();
    const bool waiting = _HasPendingUnits() || resetPending;
    if (!waiting || !_UnitsCanCross())
        return waiting;
    // Units that could cross wait for the crossfade in progress (one fade at
    // most) rather than cut it short with a fade to silence; so does a
    // centre mode for the centre's.
    if (unitCrossfade.Active() || centreCrossfade.Active())
        return false;
    unitCrossfade.Begin(_UnitSet(blockStates.Playing()), switchFade.GetFadeSamples());
    blockStates.HoldCrossing();
    _UpdateEffectProcessors();
    if (!unitCrossfade.Split(_UnitSet(blockStates.Playing())))
        _EndUnitCrossfade();
    return _HasPendingUnits() || resetPending;
}

void CQPProcessorCore::_EndUnitCrossfade() noexcept
{
    unitCrossfade.End();
    blockStates.ReleaseCrossing();
}

int CQPProcessorCore::_RunCrossingUnitStages(const SBlockState& state, int n, float* src1, float* src2,
                                             float** lateInputs, int lateCount) noexcept
{
    // Each part runs into the cleared group outputs by itself and joins the
    // sum under its gain; the mixed centres then take the sum as they would
    // take one set's outputs, and each late unit adds its own share.
    unitCrossfade.StartSum(n);
    for (const CUnitCrossfade::Part part : kParts)
    {
        const CUnitCrossfade::SUnitSet& set = unitCrossfade.PartSet(part);
        if (!set.HasGroupUnits())
            continue;
        COutputRouting::ClearGroupBuffers(eb.data(), n);
        const bool convolution = AnyUnit(set.convolutions);
        if (convolution)
            _ProcessConvolutionsOf(state, set.convolutions.data(), 0, n, src1, src2);
        if (AnyUnit(set.tapDelays))
            _ProcessTapDelaysOf(state, set.tapDelays.data(), convolution ? 1 : 0, n, src1, src2);
        unitCrossfade.AddToSum(part, eb.data(), kNumGroupBuffers, n);
    }
    unitCrossfade.TakeSum(eb.data(), kNumGroupBuffers, n);

    const bool produced = unitCrossfade.GroupStagesOn();
    if (state.outputMode >= 4 && produced)
        _ProcessMixedCenters(state, n);
    if (!unitCrossfade.LateOn())
        return produced ? 1 : 0;
    for (const CUnitCrossfade::Part part : kParts)
    {
        CEffBase* unit = unitCrossfade.PartSet(part).late;
        if (unit == nullptr)
            continue;
        float* outs[kMaxLateOutputs];
        for (int k = 0; k < state.lateCount; ++k)
        {
            outs[k] = eb[static_cast<size_t>(state.lateList[static_cast<size_t>(k)] + kAccumulationOffset)];
            LIPC::VectOp::zero(outs[k], unsignedCount(n));
        }
        unit->ProcessBlock(lateInputs, outs, lateCount, state.lateCount, n);
        for (int k = 0; k < state.lateCount; ++k)
            unitCrossfade.AddScaled(part, outs[k], eb[static_cast<size_t>(state.lateList[static_cast<size_t>(k)])], n);
    }
    return 1;
}

void CQPProcessorCore::_RunCentreTaps(const SBlockState& state, float* const* inputs, float* out, int n) noexcept
{
    float* ins[2] = {inputs[0], inputs[1]};
    if (!unitCrossfade.Active())
    {
        float* outs[1] = {out};
        state.units.tapDelays[kGroupC]->ProcessBlock(ins, outs, 2, 1, n);
        return;
    }
    unitCrossfade.BeginBlock(n);
    LIPC::VectOp::zero(out, unsignedCount(n));
    float* scratch[1] = {unitCrossfade.Scratch()};
    for (const CUnitCrossfade::Part part : kParts)
        if (CEffBase* unit = unitCrossfade.CentreTaps(part))
        {
            unit->ProcessBlock(ins, scratch, 2, 1, n);
            unitCrossfade.AddScaled(part, scratch[0], out, n);
        }
}
