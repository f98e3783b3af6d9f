// The processing chains of the four input modes and the effect stages they
// share. Audio thread only, under the processor lock: nothing here allocates,
// locks (the units only try their own locks) or reads past n samples.
//
// A chain prepares the inputs of its effect groups, runs the stages in this
// order: convolution, tap delays, mixed centres (Kivo 13.1), late
// reverberation; passes the untouched channels through and silences what the
// layout does not use; delays the top and the two derived centres; applies
// the final gain; and writes the direct (dry) channels through the group
// ramps. processBlock then writes the effect outputs of the output mode.
#include "ProcessorCore.h"

#include "EffConvolution.h"
#include "OutputModeTable.h"

#include "lipc/lipc_gain.h"
#include "lipc/lipc_vectop.h"

#include <algorithm>
#include <cstring>

namespace {

// Clamps a sample count to zero or more before it becomes the unsigned length the vector
// operations take, so a negative count gives an empty operation instead of a huge one: U(-4) is 0
// and U(64) is 64.
unsigned U(int n) noexcept
{
    return static_cast<unsigned>(std::max(n, 0));
}

// Groups the tap-delay and convolution stages run, in their order.
constexpr int kStageGroups[] = {kGroupLR, kGroupLsRs, kGroupHLHR, kGroupHLsHRs};

} // namespace

// --- helpers -------------------------------------------------------------------------------

float* CQPProcessorCore::_OutOrNull(int label) const noexcept
{
    // Maps the label to its output through the routing and returns that output's buffer, which
    // callers treat as possibly null when the layout has no such channel.
    return routing.OutputChannel(routing.LabelToOutput(label));
}

float* CQPProcessorCore::_OutOrDiscard(int label) noexcept
{
    // Falls back to the discard buffer so callers can write every channel without a null check;
    // audio written there is not heard.
    float* out = _OutOrNull(label);
    return out != nullptr ? out : discardBuffer.data();
}

void CQPProcessorCore::_CheckOver(const float* channel, int n) noexcept
{
    // Only real output buffers reach the routing's overload check; the discard buffer and the
    // dummy output are skipped, so their contents never count as output.
    if (channel != nullptr && channel != discardBuffer.data() && channel != s_fDummyOut)
        routing._CheckOver(channel, n);
}

bool CQPProcessorCore::_GroupHasUnit(const SBlockState& state, int group) const noexcept
{
    // Input preparation uses this to skip groups that no unit will read, which saves the
    // per-sample weighting for empty groups.
    const auto g = static_cast<size_t>(group);
    // A unit crossing out of the group still hears the group's input.
    return state.units.tapDelays[g] != nullptr || state.units.convolutions[g] != nullptr
           || (unitCrossfade.Active() && unitCrossfade.HasGroupUnit(group));
}

bool CQPProcessorCore::_DelayPathActive(const SBlockState& state) const noexcept
{
    // True with constant latency, or with stereo input and an advanced centre (mode 3 or above);
    // the mixed-centre and pass-through stages then take their compensation delays.
    return constantLatency || (state.inputMode == 1 && state.centerMode >= 3);
}

void CQPProcessorCore::_Equalise(const SBlockState& state, float** in, float** out, int channels, int n) noexcept
{
    CEffBase* const bass = fixedUnits.bassShelf.get();
    CEffBase* const treble = fixedUnits.trebleShelf.get();
    // Fast path: both shelves present, equaliser on and not crossing, so the bass shelf writes
    // straight to out and the treble shelf runs in place on that result.
    if (bass != nullptr && treble != nullptr && state.eqOn && !eqCrossfade.Active())
    {
        bass->ProcessBlock(in, out, channels, channels, n);
        treble->ProcessBlock(out, out, channels, channels, n);
        return;
    }
    // The scratch array below has one entry per scratch buffer, so at most that many channels are
    // equalised.
    channels = std::min(channels, static_cast<int>(eqScratch.size()));
    // Without both shelves the signal passes unequalised; the copy is skipped when in and out are
    // already the same buffer.
    if (bass == nullptr || treble == nullptr)
    {
        for (int c = 0; c < channels; ++c)
            if (in[c] != out[c])
                LIPC::VectOp::copy(in[c], out[c], U(n));
        return;
    }
    // Off, the shelves run on unheard, so that switched on they start from
    // a settled state; crossing, both signals play under the crossfade.
    float* eq[std::tuple_size_v<decltype(eqScratch)>];
    // The shelves run on scratch copies so that in keeps the unequalised signal, which the copy or
    // the crossfade below still needs.
    for (int c = 0; c < channels; ++c)
    {
        eq[c] = eqScratch[static_cast<size_t>(c)].data();
        LIPC::VectOp::copy(in[c], eq[c], U(n));
    }
    bass->ProcessBlock(eq, eq, channels, channels, n);
    treble->ProcessBlock(eq, eq, channels, channels, n);
    for (int c = 0; c < channels; ++c)
    {
        // Reaching here without a crossfade means the equaliser is off (on and steady takes the
        // fast path), so the output is the unequalised input.
        if (!eqCrossfade.Active())
        {
            if (in[c] != out[c])
                LIPC::VectOp::copy(in[c], out[c], U(n));
        }
        else if (state.eqOn)
            eqCrossfade.Mix(in[c], eq[c], out[c], n);
        else
            eqCrossfade.Mix(eq[c], in[c], out[c], n);
    }
}

void CQPProcessorCore::_EqualiseCentreOutputs(const SBlockState& state, int n) noexcept
{
    // The four buffers the advanced centre writes besides its direct outputs, equalised in place.
    float* w58[4] = {wb[5], wb[6], wb[7], wb[8]};
    _Equalise(state, w58, w58, 4, n);
}

void CQPProcessorCore::_ApplyRamp(CFadeLog& ramp, float** channels, int count, int n) noexcept
{
    // A settled ramp is one gain for the whole block; a running ramp gives one gain per sample
    // that is shared by every channel.
    if (!ramp.IsRunning())
    {
        const float g = ramp.GetValue();
        for (int c = 0; c < count; ++c)
            LIPC::VectOp::multiply_C_I(channels[c], g, U(n));
        return;
    }
    for (int i = 0; i < n; ++i)
    {
        const float g = ramp.GetValue();
        for (int c = 0; c < count; ++c)
            channels[c][i] *= g;
        // The ramp moves by n samples per call, so one ramp must be applied only once per block.
        ramp.Advance(1);
    }
}

void CQPProcessorCore::_CopyWithRamp(CFadeLog& ramp, const float* const* in, float** out, int count, int n) noexcept
{
    // Same gain scheme as _ApplyRamp, but it writes in times gain to out rather than scaling in
    // place.
    if (!ramp.IsRunning())
    {
        const float g = ramp.GetValue();
        for (int c = 0; c < count; ++c)
            LIPC::VectOp::multiply_C(in[c], out[c], g, U(n));
        return;
    }
    for (int i = 0; i < n; ++i)
    {
        const float g = ramp.GetValue();
        for (int c = 0; c < count; ++c)
            out[c][i] = in[c][i] * g;
        ramp.Advance(1);
    }
}

int CQPProcessorCore::_GroupOutputs(const SBlockState& state, int group, int base, float** outputs) const noexcept
{
    // Collects the group's side buffers from the group table, shifted by base (0 for the main
    // buffers, kAccumulationOffset for the accumulation copies).
    const SEffChannels& e = g_EffChannels[group];
    int count = 0;
    for (int side = 0; side < e.count; ++side)
        outputs[count++] = eb[static_cast<size_t>(e.buffers[side] + base)];
    const int mode = state.outputMode;
    // One extra output may follow the sides: the top buffer for the upper-surround group from
    // output mode 2, or the height centre for the upper-front group from mode 3.
    if (group == kGroupHLsHRs && mode >= 2)
        outputs[count++] = eb[static_cast<size_t>(kTopGroupBuffer + base)];
    else if (group == kGroupHLHR && mode >= 3)
        outputs[count++] = eb[static_cast<size_t>(kHeightCentreGroupBuffer + base)];
    // Callers size their arrays for three outputs and use this count for how many were filled.
    return count;
}

// --- effect stages -------------------------------------------------------------------------

void CQPProcessorCore::_ProcessConvolutions(const SBlockState& state, int add, int n, float* src1, float* src2) noexcept
{
    _ProcessConvolutionsOf(state, state.units.convolutions.data(), add, n, src1, src2);
}

void CQPProcessorCore::_ProcessConvolutionsOf(const SBlockState& state, CEffBase* const* units, int add, int n,
                                              float* src1, float* src2) noexcept
{
    // One stage implementation, the one the unit tests run. It addresses
    // effect buffer k at k x kMaxBlockSize from the first.
    static_assert(sizeof(Block) == sizeof(float) * kMaxBlockSize);
    // Packs the current buffers and modes into a stage descriptor. The shared stage code finds
    // effect buffer k at k times kMaxBlockSize floats from the first buffer, which the
    // static_assert checks against the size of Block.
    SConvolutionStage stage;
    stage.units = const_cast<CEffBase**>(units);
    stage.numUnits = kNumEffectGroups;
    stage.effectBuffers = effectBuffers[0].data();
    stage.numEffectBuffers = kNumEffectBuffers;
    stage.inputMode = state.inputMode;
    stage.outputMode = state.outputMode;
    ProcessConvolutionStage(stage, add, n, src1, src2);
}

void CQPProcessorCore::_ProcessTapDelays(const SBlockState& state, int add, int n, float* src1, float* src2) noexcept
{
    _ProcessTapDelaysOf(state, state.units.tapDelays.data(), add, n, src1, src2);
}

void CQPProcessorCore::_ProcessTapDelaysOf(const SBlockState& state, CEffBase* const* units, int add, int n,
                                           float* src1, float* src2) noexcept
{
    // Mono input feeds each unit one channel; every other mode feeds two.
    const int inputs = state.inputMode == 0 ? 1 : 2;
    // When adding, the units write into the accumulation copies, and a second pass sums those into
    // the main buffers that an earlier stage filled.
    const int base = add ? kAccumulationOffset : 0;
    for (int g : kStageGroups)
    {
        CEffBase* unit = units[g];
        if (unit == nullptr)
            continue;
        // Explicit sources (mono passes its equalised channel as src1) override the group's own
        // prepared inputs.
        float* ins[2] = {src1 != nullptr ? src1 : eb[static_cast<size_t>(GroupInputLeft(g))],
                         src2 != nullptr ? src2 : eb[static_cast<size_t>(GroupInputRight(g))]};
        float* outs[3];
        const int count = _GroupOutputs(state, g, base, outs);
        // The accumulation copies are cleared first so the sum below carries only this block's
        // output from this unit.
        if (add)
            for (int c = 0; c < count; ++c)
                LIPC::VectOp::zero(outs[c], U(n));
        unit->ProcessBlock(ins, outs, inputs, count, n);
    }
    if (!add)
        return;
    // Summation pass. Both calls to _GroupOutputs use the same state, so mains and extras list
    // matching buffers in the same order.
    for (int g : kStageGroups)
    {
        if (units[g] == nullptr)
            continue;
        float* mains[3];
        float* extras[3];
        const int count = _GroupOutputs(state, g, 0, mains);
        _GroupOutputs(state, g, base, extras);
        for (int c = 0; c < count; ++c)
            LIPC::VectOp::add_I(extras[c], mains[c], U(n));
    }
}

void CQPProcessorCore::_ProcessMixedCenters(const SBlockState& state, int n) noexcept
{
    // The rear centre from the surround inputs themselves when both are
    // there; through the compensation delay when the advanced centre delays
    // everything else.
    centerStages._ProcessMixedCenters(n, eb.data(), routing.InputCopy(kLabelLs), routing.InputCopy(kLabelRs),
                                      state.inputMode, _DelayPathActive(state) ? fixedUnits.compDelay1.get() : nullptr);
}

void CQPProcessorCore::_ProcessLate(const SBlockState& state, int add, int n, float** inputs, int count) noexcept
{
    // The late outputs go where the late list says, shifted into the accumulation copies when an
    // earlier stage already wrote the main buffers.
    const int base = add ? kAccumulationOffset : 0;
    float* outs[kMaxLateOutputs];
    for (int k = 0; k < state.lateCount; ++k)
    {
        outs[k] = eb[static_cast<size_t>(state.lateList[static_cast<size_t>(k)] + base)];
        // Silence for whatever the unit does not write (a list it has not
        // taken over yet, a block it skips while a setter holds its lock).
        LIPC::VectOp::zero(outs[k], U(n));
    }
    // With no late unit the stage leaves its zeroed outputs, which in add mode are only the
    // accumulation copies, so the main buffers keep the earlier stages' output.
    if (state.units.late == nullptr)
        return; // adding nothing: the stage wrote nothing this block
    state.units.late->ProcessBlock(inputs, outs, count, state.lateCount, n);
    if (!add)
        return;
    // Sums the late output into the main buffers listed in lateList.
    for (int k = 0; k < state.lateCount; ++k)
        LIPC::VectOp::add_I(outs[k], eb[static_cast<size_t>(state.lateList[static_cast<size_t>(k)])], U(n));
}

void CQPProcessorCore::_ShuffleUntouchedChannels(const SBlockState& state, int n) noexcept
{
    // The untouched channels go through compensation delay 4 only while the delay path is active,
    // so they stay aligned with the delayed centre.
    routing._ShuffleUntouchedChannels(n, state.inputMode, state.outputMode,
                                      _DelayPathActive(state) ? fixedUnits.compDelay4.get() : nullptr);
}

void CQPProcessorCore::_MuteUnusedChannels(const SBlockState& state, int n) noexcept
{
    routing._MuteUnusedChannels(n, state.inputMode, state.outputMode);
}

void CQPProcessorCore::_ProcessGateAndKivoGain(const SBlockState& state, int n, float* c0, float* c1, float* c2,
                                               float* c3, float* c4) noexcept
{
    // The gate is never heard as a switch: the newest version's.
    centerStages._ProcessGateAndKivoGain(n, c0, c1, c2, c3, c4, eb.data(), ramps, _Newest().gateOn, state.inputMode,
                                         state.outputMode);
}

int CQPProcessorCore::_RunEffectStages(const SBlockState& state, int n, float* src1, float* src2, float** lateInputs,
                                       int lateCount) noexcept
{
    // Every group output starts silent: a stage that is off, or a group
    // without a unit, must not hand last block's audio to the outputs.
    COutputRouting::ClearGroupBuffers(eb.data(), n);
    // During a unit crossfade the crossing variant runs both leaving and arriving units; otherwise
    // the current units run alone.
    const int result = unitCrossfade.Active() ? _RunCrossingUnitStages(state, n, src1, src2, lateInputs, lateCount)
                                              : _RunUnitStages(state, n, src1, src2, lateInputs, lateCount);

    // Pass-through, muting and the centre delays follow the effect stages, so they act on this
    // block's effect output.
    _ShuffleUntouchedChannels(state, n);
    _MuteUnusedChannels(state, n);
    fixedUnits._DelayCenters(n, eb.data());
    return result;
}

int CQPProcessorCore::_RunUnitStages(const SBlockState& state, int n, float* src1, float* src2, float** lateInputs,
                                     int lateCount) noexcept
{
    // Convolution writes first; the tap delays then add to it if it ran, otherwise they write
    // directly. The result is 1 when any stage ran, including a late stage with no unit.
    bool produced = false;
    if (state.stages[1])
    {
        _ProcessConvolutions(state, 0, n, src1, src2);
        produced = true;
    }
    if (state.stages[0])
    {
        _ProcessTapDelays(state, produced ? 1 : 0, n, src1, src2);
        produced = true;
    }
    // Mixed centres only for output modes 4 and up, and only when convolution or tap delays have
    // filled the buffers they read.
    if (state.outputMode >= 4 && produced)
        _ProcessMixedCenters(state, n);
    int result = produced ? 1 : 0;
    if (state.stages[2])
    {
        // Late reverberation adds on top whenever an earlier stage produced output.
        _ProcessLate(state, produced ? 1 : 0, n, lateInputs, lateCount);
        result = 1;
    }
    return result;
}

// --- mono ------------------------------------------------------------------------------------

int CQPProcessorCore::_Process_1_In(const SBlockState& state, int n) noexcept
{
    // With more than one input the centre copy is preferred over the left; with one input the left
    // is preferred. The dummy input covers the case where neither exists.
    float* l = routing.InputCopy(kLabelL);
    float* c = routing.InputCopy(kLabelC);
    float* source = numInputs > 1 ? (c != nullptr ? c : l) : (l != nullptr ? l : c);
    if (source == nullptr)
        source = s_fDummyIn;

    float* w0 = wb[0];
    // The equalised signal in w0 feeds every effect stage; the direct output below uses the
    // unequalised source.
    _Equalise(state, &source, &w0, 1, n);

    float* lateIn[1] = {w0};
    const int result = _RunEffectStages(state, n, w0, nullptr, lateIn, 1);
    _ProcessGateAndKivoGain(state, n, w0, nullptr, nullptr, nullptr, nullptr);

    // The direct centre is written only when the layout has a centre output, through the centre
    // group ramp.
    if (float* oC = _OutOrNull(kLabelC))
    {
        const float* in[1] = {source};
        _CopyWithRamp(ramps.groupFades[kGroupC], in, &oC, 1, n);
        _CheckOver(oC, n);
    }
    return result;
}

// --- stereo ----------------------------------------------------------------------------------

void CQPProcessorCore::_PrepareInBufs_2_In(const SBlockState& state, int n) noexcept
{
    const float* w5 = wb[5];
    const float* w6 = wb[6];
    const float* w7 = wb[7];
    const float* w8 = wb[8];
    const CCenterStages& cs = centerStages;
    // Classic centre modes: each group with a unit gets the equalised left and right with a
    // mid/side cross weight m. For example m 0.5, w5 1, w6 0 gives left 1 and right 0.5.
    if (state.centerMode <= 2)
    {
        for (int g = kGroupLsRs; g < kNumEffectGroups; ++g)
        {
            if (!_GroupHasUnit(state, g))
                continue;
            float* left = eb[static_cast<size_t>(GroupInputLeft(g))];
            float* right = eb[static_cast<size_t>(GroupInputRight(g))];
            for (int i = 0; i < n; ++i)
            {
                const float m = cs.Weight(CCenterStages::kMs, g, i);
                left[i] = w5[i] + m * w6[i];
                right[i] = w6[i] + m * w5[i];
            }
        }
        return;
    }
    // Advanced centre: the sides are weighted by a, and a centre mix of the centre (b) and its
    // high-passed copy (c) goes into both sides before the cross weight. For example a 1, b 0.5, c
    // 0, w5 1, w6 0, w7 0.2, m 0 gives left 1.1 and right 0.1.
    for (int g : kStageGroups)
    {
        if (!_GroupHasUnit(state, g))
            continue;
        float* left = eb[static_cast<size_t>(GroupInputLeft(g))];
        float* right = eb[static_cast<size_t>(GroupInputRight(g))];
        for (int i = 0; i < n; ++i)
        {
            const float a = cs.Weight(CCenterStages::kSide, g, i);
            const float b = cs.Weight(CCenterStages::kCentre, g, i);
            const float c = cs.Weight(CCenterStages::kCentreHp, g, i);
            const float m = cs.Weight(CCenterStages::kMs, g, i);
            const float centre = b * w7[i] + c * w8[i];
            const float x = a * w5[i] + centre;
            const float y = a * w6[i] + centre;
            left[i] = x + m * y;
            right[i] = y + m * x;
        }
    }
}

int CQPProcessorCore::_Process_2_In(const SBlockState& state, int n) noexcept
{
    // Direct outputs missing from the layout are redirected to the discard buffer so the centre
    // units can write all their outputs; the original pointers stay to decide ramps and checks.
    float* L = routing._GetInPtr(kLabelL, false);
    float* R = routing._GetInPtr(kLabelR, false);
    float* C = routing._GetInPtr(kLabelC, false);
    float* oL = _OutOrNull(kLabelL);
    float* oR = _OutOrNull(kLabelR);
    float* oC = _OutOrNull(kLabelC);
    float* oLw = oL != nullptr ? oL : discardBuffer.data();
    float* oRw = oR != nullptr ? oR : discardBuffer.data();
    float* oCw = oC != nullptr ? oC : discardBuffer.data();
    const int mode = state.centerMode;
    const bool advanced = mode >= 3;

    float* lr[2] = {L, R};
    float* w56[2] = {wb[5], wb[6]};
    // Classic modes: left and right are equalised into w5 and w6, and the centre for the chosen
    // mode is written to the centre output.
    if (!advanced)
    {
        _Equalise(state, lr, w56, 2, n);
        _ClassicCentre(state, mode, lr, w56, C, oCw, n);
        if (centreCrossfade.Active() && centreFromMode <= 2 && centreFromMode != mode)
        {
            // The leaving mode's centre falls as the new one rises (unless
            // the room crossfade fades the Standard centre's tap delay).
            float* old = centreScratch.data();
            // The leaving classic mode's centre is rendered into scratch. Each side is faded by
            // the centre crossfade unless the unit crossfade already fades the tap delay it comes
            // from.
            _ClassicCentre(state, centreFromMode, lr, w56, C, old, n);
            if (!_CentreFadedByUnits(mode))
                centreCrossfade.Scale(true, oCw, n);
            if (_CentreFadedByUnits(centreFromMode))
                LIPC::VectOp::add_I(old, oCw, U(n));
            else
                centreCrossfade.AddScaled(false, old, oCw, n);
        }
    }
    else if (state.units.advCenter != nullptr)
    {
        // The advanced centre writes direct left, right and centre, plus four signals into w5 to
        // w8 for the effect stages; only those four are then equalised.
        float* out[7] = {oLw, oRw, oCw, wb[5], wb[6], wb[7], wb[8]};
        state.units.advCenter->ProcessBlock(lr, out, 2, 7, n);
        _EqualiseCentreOutputs(state, n);
        if (state.units.centerFilter != nullptr)
            state.units.centerFilter->ProcessBlock(&oCw, &oCw, 1, 1, n);
    }
    else
    {
        // Fallback without an advanced-centre unit: the inputs pass straight through, the centre
        // is silent and w7 and w8 are cleared, so the effect inputs read no stale audio.
        Trace("Avanced = NULL!!");
        LIPC::VectOp::copy(L, oLw, U(n));
        LIPC::VectOp::copy(R, oRw, U(n));
        LIPC::VectOp::zero(oCw, U(n));
        _Equalise(state, lr, w56, 2, n);
        LIPC::VectOp::zero(wb[7], U(n));
        LIPC::VectOp::zero(wb[8], U(n));
    }

    // Runs after the centre stage because the group inputs are built from w5 to w8.
    _PrepareInBufs_2_In(state, n);

    float* lateIn[4] = {wb[5], wb[6], wb[7], wb[8]};
    // Late reverberation takes all four centre-stage signals in advanced mode, otherwise only w5
    // and w6.
    const int result = _RunEffectStages(state, n, nullptr, nullptr, lateIn, advanced ? 4 : 2);
    _ProcessGateAndKivoGain(state, n, wb[5], wb[6], nullptr, nullptr, nullptr);

    // Direct outputs: with the advanced centre its L and R are already in
    // place and only take the ramp; otherwise the inputs as they came.
    float* outs[2] = {oLw, oRw};
    if (advanced)
        _ApplyRamp(ramps.groupFades[kGroupLR], outs, 2, n);
    else
    {
        const float* ins[2] = {L, R};
        _CopyWithRamp(ramps.groupFades[kGroupLR], ins, outs, 2, n);
    }
    _CheckOver(oL, n);
    _CheckOver(oR, n);
    if (oC != nullptr)
    {
        _ApplyRamp(ramps.groupFades[kGroupC], &oC, 1, n);
        _CheckOver(oC, n);
    }
    return result;
}

void CQPProcessorCore::_ClassicCentre(const SBlockState& state, int mode, float* const* lr, float* const* eqLr,
                                      const float* c, float* out, int n) noexcept
{
    // Mode 0 copies the centre input, mode 1 averages left and right (0.4 and 0.2 give 0.3), and
    // mode 2 runs the centre taps on the equalised pair.
    if (mode == 0)
        LIPC::VectOp::copy(c, out, U(n));
    else if (mode == 1)
    {
        const float* l = lr[0];
        const float* r = lr[1];
        for (int i = 0; i < n; ++i)
            out[i] = (l[i] + r[i]) * 0.5f;
    }
    else if (state.units.tapDelays[kGroupC] != nullptr || unitCrossfade.Active())
        _RunCentreTaps(state, eqLr, out, n);
    else
    {
        Trace("TadD C = NULL!!");
        LIPC::VectOp::zero(out, U(n));
    }
}

bool CQPProcessorCore::_CentreFadedByUnits(int mode) const noexcept
{
    // True only for mode 2 while the unit crossfade runs with a leaving or arriving centre-tap
    // unit, that is when the units already fade this centre.
    return mode == 2 && unitCrossfade.Active()
           && (unitCrossfade.CentreTaps(CUnitCrossfade::kLeaving) != nullptr
               || unitCrossfade.CentreTaps(CUnitCrossfade::kArriving) != nullptr);
}

// --- 5.1 and 7.1 ---------------------------------------------------------------------------

void CQPProcessorCore::_PrepareInBufs_5_In(const SBlockState& state, int n, float* L, float* R, float* C, float* Ls,
                                           float* Rs) noexcept
{
    // The first surround unit delays the three fronts into w5 to w7, the second delays the two
    // surrounds into w9 and w10; a missing unit leaves the copy undelayed.
    float* fronts[3] = {L, R, C};
    float* frontsDelayed[3] = {wb[5], wb[6], wb[7]};
    if (state.surround[0])
        state.surround[0]->ProcessBlock(fronts, frontsDelayed, 3, 3, n);
    else
        for (int c = 0; c < 3; ++c)
            LIPC::VectOp::copy(fronts[c], frontsDelayed[c], U(n));
    float* backs[2] = {Ls, Rs};
    float* backsDelayed[2] = {wb[9], wb[10]};
    if (state.surround[1])
        state.surround[1]->ProcessBlock(backs, backsDelayed, 2, 2, n);
    else
        for (int c = 0; c < 2; ++c)
            LIPC::VectOp::copy(backs[c], backsDelayed[c], U(n));

    const float* w5 = wb[5];
    const float* w6 = wb[6];
    const float* w7 = wb[7];
    const float* w9 = wb[9];
    const float* w10 = wb[10];
    CCenterStages& cs = centerStages;
    // The surround gains glide from where they stand (a room's values
    // arrive while the output plays).
    cs.BeginSurroundGains(state.frontToBack, state.backToFront, sampleRate);
    // Only the two height groups get inputs prepared here.
    for (int g : {kGroupHLHR, kGroupHLsHRs})
    {
        if (!_GroupHasUnit(state, g))
            continue;
        float* left = eb[static_cast<size_t>(GroupInputLeft(g))];
        float* right = eb[static_cast<size_t>(GroupInputRight(g))];
        for (int i = 0; i < n; ++i)
        {
            const float m = cs.Weight(CCenterStages::kMs, g, i);
            const float a = cs.Weight(CCenterStages::kSide, g, i);
            const float b = cs.Weight(CCenterStages::kCentre, g, i);
            float x, y;
            if (g_EffChannels[g].surround != 0)
            {
                // The upper surrounds: the surrounds with the delayed fronts.
                const float f = cs.FrontToBack(i);
                // For example a 1, b 0, f 0.5, w5 0.4 and Ls 0.1 give x 0.3 before the cross
                // weight.
                x = (a * w5[i] + b * w7[i]) * f + Ls[i];
                y = (a * w6[i] + b * w7[i]) * f + Rs[i];
            }
            else
            {
                // The upper fronts: the fronts with the delayed surrounds.
                const float f = cs.BackToFront(i);
                x = a * L[i] + b * C[i] + f * w9[i];
                y = a * R[i] + b * C[i] + f * w10[i];
            }
            left[i] = x + m * y;
            right[i] = y + m * x;
        }
    }
    cs.EndSurroundGains(n);
}

int CQPProcessorCore::_Process_5_1_In(const SBlockState& state, int n) noexcept
{
    return _Process_5_1_Chain(state, n, nullptr, nullptr);
}

int CQPProcessorCore::_Process_5_1_Chain(const SBlockState& state, int n, float* foldedLs, float* foldedRs) noexcept
{
    // Called by the 7.1 chain with the folded surrounds, which then writes
    // the surround outputs itself (ramp 2 advances once per block).
    const bool writeSurrounds = foldedLs == nullptr;
    // Folded surrounds from the 7.1 chain replace the surround inputs.
    float* in[5] = {routing._GetInPtr(kLabelL, false), routing._GetInPtr(kLabelR, false),
                    routing._GetInPtr(kLabelC, false),
                    foldedLs != nullptr ? foldedLs : routing._GetInPtr(kLabelLs, false),
                    foldedRs != nullptr ? foldedRs : routing._GetInPtr(kLabelRs, false)};
    float* w[5] = {wb[0], wb[1], wb[2], wb[3], wb[4]};
    // The equalised copies in w0 to w4 feed the effects and the late stage; the direct outputs
    // below use the unequalised in pointers.
    _Equalise(state, in, w, 5, n);
    _PrepareInBufs_5_In(state, n, w[0], w[1], w[2], w[3], w[4]);

    const int result = _RunEffectStages(state, n, nullptr, nullptr, w, 5);
    _ProcessGateAndKivoGain(state, n, w[0], w[1], w[2], w[3], w[4]);

    // Direct outputs from the unequalised inputs.
    float* fronts[2] = {_OutOrDiscard(kLabelL), _OutOrDiscard(kLabelR)};
    const float* frontIns[2] = {in[0], in[1]};
    _CopyWithRamp(ramps.groupFades[kGroupLR], frontIns, fronts, 2, n);
    float* centre = _OutOrDiscard(kLabelC);
    const float* centreIn[1] = {in[2]};
    _CopyWithRamp(ramps.groupFades[kGroupC], centreIn, &centre, 1, n);
    for (float* o : {fronts[0], fronts[1], centre})
        _CheckOver(o, n);
    // Only the 5.1 path writes surrounds here, so the surround ramp is applied once per block.
    if (writeSurrounds)
    {
        float* surrounds[2] = {_OutOrDiscard(kLabelLs), _OutOrDiscard(kLabelRs)};
        const float* surroundIns[2] = {in[3], in[4]};
        _CopyWithRamp(ramps.groupFades[kGroupLsRs], surroundIns, surrounds, 2, n);
        _CheckOver(surrounds[0], n);
        _CheckOver(surrounds[1], n);
    }
    return result;
}

int CQPProcessorCore::_Process_7_1_In(const SBlockState& state, int n) noexcept
{
    // Returns 0 without writing any output unless the input mode is 3.
    if (state.inputMode != 3)
        return 0;
    // Keep the surrounds as they came, then fold the backs into them at
    // -3 dB each: in place in the input copies, or, for a surround without an
    // input, in scratch space (never in the shared silent block).
    const float a = LIPC::db2amplitude(-3.0f);
    // Scratch buffers 0 and 1 keep the unfolded surrounds for layouts that output the backs
    // separately.
    float* kept[2] = {scratchBuffers[0].data(), scratchBuffers[1].data()};
    float* folded[2] = {nullptr, nullptr};
    const int surrounds[2] = {kLabelLs, kLabelRs};
    const int backs[2] = {kLabelLb, kLabelRb};
    for (size_t s = 0; s < 2; ++s)
    {
        float* copy = routing.InputCopy(surrounds[s]);
        const float* back = routing._GetInPtr(backs[s], false);
        if (copy != nullptr)
        {
            LIPC::VectOp::copy(copy, kept[s], U(n));
            folded[s] = copy;
            for (int i = 0; i < n; ++i)
                copy[i] = a * copy[i] + a * back[i];
        }
        else
        {
            LIPC::VectOp::zero(kept[s], U(n));
            folded[s] = scratchBuffers[2 + s].data();
            LIPC::VectOp::multiply_C(back, folded[s], a, U(n));
        }
    }

    // The chain equalises and processes the folded surrounds but leaves the surround outputs to
    // the code below.
    const int result = _Process_5_1_Chain(state, n, folded[0], folded[1]);

    // Layouts with side backs get the four channels unfolded; other layouts get the folded pair.
    // Either way the surround ramp runs in a single call.
    if (OutputModeTable::HasSideBacks(state.outputMode))
    {
        // Layouts with back channels: surrounds and backs unfolded.
        float* outs[4] = {_OutOrDiscard(kLabelLs), _OutOrDiscard(kLabelRs), _OutOrDiscard(kLabelLb),
                          _OutOrDiscard(kLabelRb)};
        const float* ins[4] = {kept[0], kept[1], routing._GetInPtr(kLabelLb, false),
                               routing._GetInPtr(kLabelRb, false)};
        _CopyWithRamp(ramps.groupFades[kGroupLsRs], ins, outs, 4, n);
        for (float* o : outs)
            _CheckOver(o, n);
    }
    else
    {
        float* outs[2] = {_OutOrDiscard(kLabelLs), _OutOrDiscard(kLabelRs)};
        const float* ins[2] = {folded[0], folded[1]};
        _CopyWithRamp(ramps.groupFades[kGroupLsRs], ins, outs, 2, n);
        _CheckOver(outs[0], n);
        _CheckOver(outs[1], n);
    }
    return result;
}
