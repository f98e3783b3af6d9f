// The audio callbacks, processBlock and processBlockBypassed, and the steps
// of a block. Audio thread only: nothing here allocates, calls a lock (the
// processor lock's gate is passed, never waited at: ScopedBlockGate), logs or deletes
// a unit (the versions of the block state own the units; the control side
// frees those no version the block holds refers to). The
// chains of the input modes are in PluginProcessorChains.cpp, the send to the
// session in PluginProcessorSession.cpp and the fader link in FaderLink.cpp.
#include "ProcessorCore.h"

#include "EffAdvCenter.h"
#include "EffConvolution.h"
#include "EffTapDelay.h"
#include "EngineBlock.h"
#include "OutputModeTable.h"
#include "lipc/linux_denormals.h"
#include "lipc/lipc_gain.h"
#include "lipc/lipc_meter.h"
#include "lipc/lipc_vectop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

namespace {

unsigned toUnsigned(int n) noexcept { return static_cast<unsigned>(std::max(n, 0)); }

void zeroChannels(juce::AudioBuffer<float>& buffer, int firstChannel, int n) noexcept
{
    for (int c = std::max(firstChannel, 0); c < buffer.getNumChannels(); ++c)
        LIPC::VectOp::zero(buffer.getWritePointer(c), toUnsigned(n));
}

// A NaN or infinity on an input would stay for good in every filter, delay
// and reverberation it reaches: such samples are taken as silence, in place,
// before anything meters, copies or passes on the inputs. The scan is one
// comparison per sample; the rewrite runs only for a channel that has one.
void zeroNonFiniteInputs(juce::AudioBuffer<float>& buffer, int inputs, int n) noexcept
{
    for (int c = 0; c < std::min(inputs, buffer.getNumChannels()); ++c)
    {
        float* x = buffer.getWritePointer(c);
        bool finite = true;
        for (int i = 0; i < n; ++i)
            finite &= std::fabs(x[i]) <= std::numeric_limits<float>::max();
        if (finite)
            continue;
        for (int i = 0; i < n; ++i)
            if (!(std::fabs(x[i]) <= std::numeric_limits<float>::max()))
                x[i] = 0.0f;
    }
}

} // namespace

namespace {

// Marks the end of a block however the callback returns.
class CBlockEnd
{
public:
    explicit CBlockEnd(CQPProcessorCore& processor, void (CQPProcessorCore::*end)() noexcept) noexcept
        : _processor(processor),
          _end(end)
    {
    }
    ~CBlockEnd() { (_processor.*_end)(); }
    CBlockEnd(const CBlockEnd&) = delete;
    CBlockEnd& operator=(const CBlockEnd&) = delete;

private:
    CQPProcessorCore& _processor;
    void (CQPProcessorCore::*_end)() noexcept;
};

// Remembers what the outputs held when a block returns, unless the block
// ramped them down from what they held before.
template <typename Held>
class CRememberOutputs
{
public:
    CRememberOutputs(Held& held, juce::AudioBuffer<float>& buffer) noexcept : _held(held), _buffer(buffer) {}
    ~CRememberOutputs()
    {
        if (!_skip)
            _held.Remember(_buffer.getArrayOfReadPointers(), _buffer.getNumChannels(), _buffer.getNumSamples());
    }
    CRememberOutputs(const CRememberOutputs&) = delete;
    CRememberOutputs& operator=(const CRememberOutputs&) = delete;
    void Skip() noexcept { _skip = true; }

private:
    Held& _held;
    juce::AudioBuffer<float>& _buffer;
    bool _skip = false;
};

} // namespace

void CQPProcessorCore::_UpdateEffectProcessors() noexcept
{
    // A centre that fills its history first takes over, with its version,
    // once it has filled.
    if (_CentreFilling())
        return;
    // The delays of the top and the derived centres still hold what the
    // units leaving gave: after the fade in it would play out, then cut to
    // the new units. They restart with the units, their inputs fading in
    // (not on a first take-over, before anything played).
    // (A take-over that crosses feeds them both sets' outputs throughout.)
    if (switchFadePlaying && _HasPendingUnits() && !unitCrossfade.TakingOver())
        SBlockEditKinds::ResetFixedUnitsOf(fixedUnits, SBlockEditKinds::kUnitInputs, true);
    // The block state's next version takes effect, its units with it.
    _TakeNextBlockState();
}

void CQPProcessorCore::_TakeUnits(const SBlockUnits& to) noexcept
{
    const SBlockUnits& from = blockStates.Playing().units;
    if (to.SameUnitsAs(from))
        return;
    // Taken over outside a crossfade's start, the units end the crossfade in
    // progress: its parts may be among those leaving.
    if (!unitCrossfade.TakingOver())
        _EndUnitCrossfade();
    // A unit built before the first block starts without an input fade, as
    // it would take over at that block, but a unit change that the first
    // blocks overtook hands it over later, while the input plays: its echoes
    // would set in with a step each. Every unit taken over after a block
    // has played fades its input in (asked again, for one built so, the
    // same fade).
    const bool played = _BlocksPlayed();
    const auto take = [played](const CEffBase* current, CEffBase* next) noexcept {
        if (current != next && played && next != nullptr)
            next->StartWithInputFade();
    };
    for (size_t i = 0; i < static_cast<size_t>(kNumEffectGroups); ++i)
    {
        take(from.tapDelays[i], to.tapDelays[i]);
        take(from.convolutions[i], to.convolutions[i]);
    }
    // (The centre unit and its filter change together, without an input fade.)
    take(from.late, to.late);
}

void CQPProcessorCore::_TakeOverAtSilence() noexcept
{
    _EndUnitCrossfade();
    eqCrossfade.Stop();
    centreCrossfade.Stop();
    if (resetPending)
        _RestartForTransport();
    _UpdateEffectProcessors();
}

CEffBase* CQPProcessorCore::_CentreOnItsWay() const noexcept
{
    if (!blockStates.HasNext())
        return nullptr;
    CEffBase* const next = blockStates.Next().units.advCenter;
    return next != blockStates.Playing().units.advCenter ? next : nullptr;
}

bool CQPProcessorCore::_CentreFilling() const noexcept
{
    // Bypassed, the centre does not run ahead; a centre that cannot (no L
    // input) is taken over after a second, as the control side once waited.
    // The unit to fill is the centre's own (a CEffAdvCenter), compared by
    // its base.
    const CEffBase* coming = _CentreOnItsWay();
    const CEffAdvCenter* unit = coming != nullptr ? blockStates.Next().units.centreToFill : nullptr;
    return unit != nullptr && static_cast<const CEffBase*>(unit) == coming && !bypassActive && !unit->HasFilled()
           && !(unit == centreFillSeen.load(std::memory_order_relaxed)
                && centreFillSamples.load(std::memory_order_relaxed) >= std::max(sampleRate, 1));
}

bool CQPProcessorCore::_HasPendingUnits() const noexcept { return !_CentreFilling() && blockStates.HasNext(); }

void CQPProcessorCore::_ApplySwitchFade(int n) noexcept
{
    std::array<float*, kNumRoutedChannels> outputs{};
    for (int o = 0; o < kNumRoutedChannels; ++o)
        outputs[static_cast<size_t>(o)] = _OutputChannel(o);
    switchFade.Apply(outputs.data(), kNumRoutedChannels, n);
}

void CQPProcessorCore::_SilentBlock(bool fadeIn) noexcept
{
    if (fadeIn)
        switchFade.Silence();
    switchFadePlaying = fadeIn;
    switchFade.BeginBlock(!fadeIn, false, true);
    switchFade.EndBlock(true);
}

void CQPProcessorCore::Reset() noexcept
{
    resetCount.fetch_add(1, std::memory_order_relaxed);
    _EndUnitCrossfade();
    eqCrossfade.Stop();
    centreCrossfade.Stop();
    const SBlockState& state = blockStates.Playing();
    for (size_t i = 0; i < static_cast<size_t>(kNumEffectGroups); ++i)
    {
        if (state.units.tapDelays[i] != nullptr)
            state.units.tapDelays[i]->Reset();
        if (state.units.convolutions[i] != nullptr)
            state.units.convolutions[i]->Reset();
    }
    for (CEffBase* unit : {state.units.advCenter, state.units.late, state.units.centerFilter})
        if (unit != nullptr)
            unit->Reset();
    for (CEffDelay* d : state.surround)
        if (d)
            d->Reset();
    fixedUnits.Reset();
    for (auto& meter : outputMeters)
        meter.clearHistory();
}

// --- block steps --------------------------------------------------------------------------------------

void CQPProcessorCore::_SwapRamps() noexcept { ramps.SwapAll(); }

void CQPProcessorCore::_WatchTransport() noexcept
{
    // A block without a play head or a position tells nothing: JUCE's LV2
    // wrapper has a position only in the runs the host sent one in, which a
    // host may do only when the position changes, and a host may split its
    // cycle into pieces of a few samples at automation points. Such a block
    // goes on as the transport went (counted while it moves); taken for a
    // stop, every position after it would count as a start.
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;
    if (juce::AudioPlayHead* head = getPlayHead())
        position = head->getPosition();
    if (!position.hasValue() || !position->getTimeInSamples().hasValue())
    {
        blockTime = 0;
        if (movingBlocks != 0)
            ++movingBlocks;
        return;
    }
    // The pieces of a long block after the first tell nothing new about the
    // transport: the host gave one position for the whole block. Compared
    // with it, every such piece would look like a stop (or, offset, a still
    // transport like a start).
    blockTime = *position->getTimeInSamples() + pieceOffset;
    if (pieceOffset != 0)
    {
        if (movingBlocks != 0)
            ++movingBlocks;
        return;
    }
    if (lastPosition.getTimeInSamples() == blockTime)
    {
        movingBlocks = 0;
        pulseCount = 0;
        return;
    }
    if (movingBlocks == 0)
    {
        // The units restart once the processor lock is held, at the silence
        // of a fade.
        resetPending = true;
        pulseRequest = lastPulseToken;
    }
    ++movingBlocks;
    lastPosition = *position;
}

void CQPProcessorCore::_RestartForTransport() noexcept
{
    // What the effect units and the delays behind them hold belongs to the
    // old position: they restart, their inputs fading in, as at a switch.
    // The dry, centre and latency paths play on: cleared, they would stay
    // silent for their 4095 samples and then set in with a step.
    resetPending = false;
    transportRestarts.fetch_add(1, std::memory_order_relaxed);
    SBlockEditKinds::ResetFixedUnitsOf(fixedUnits, SBlockEditKinds::kUnitInputs, true);
    _RestartUnitInputs(blockStates.Playing().units, blockStates.Playing().surround);
}

void CQPProcessorCore::_RestartForRender() noexcept
{
    // What the effect units, the crossfades and a version waiting for
    // silence hold came from the real-time blocks before the render, where
    // a room or an engine lands at a block the control thread's timing
    // picks. It ends here, at once: a fade out would play what the units
    // hold into the render. The units restart, their inputs fading in, and
    // the waiting version is taken as at silence; the dry, centre and
    // latency paths play on.
    renderRestartPending = false;
    resetPending = true;
    _TakeOverAtSilence();
    // The room and tap-delay units' engine blocks too: a render plays the
    // announced one.
    const auto& units = blockStates.Playing().units;
    CEffConvolution::ReturnToAnnouncedBlock(units.convolutions.data(), static_cast<int>(units.convolutions.size()),
                                            kOfflineApplyWaitMs);
    CEffTapDelay::ReturnToAnnouncedBlock(units.tapDelays.data(), static_cast<int>(units.tapDelays.size()),
                                         kOfflineApplyWaitMs);
}

void CQPProcessorCore::_RestartUnitInputs(const SBlockUnits& units, const std::array<CEffDelay*, 2>& surround) noexcept
{
    for (size_t g = 0; g < units.tapDelays.size(); ++g)
        for (CEffBase* unit : {units.tapDelays[g], units.convolutions[g], g == 0 ? units.late : nullptr})
            if (unit != nullptr)
                unit->RestartInput();
    for (CEffDelay* d : surround)
        if (d)
            d->RestartInput();
}

void CQPProcessorCore::_SilenceMeters(bool outputsToo) noexcept
{
    inputMeter.addPeak(0.0f);
    for (auto& peak : inputPeaks)
        peak.store(0.0f, std::memory_order_relaxed);
    if (!outputsToo)
        return;
    for (size_t l = 0; l < static_cast<size_t>(kNumLabels); ++l)
    {
        outputPeaks[l].store(0.0f, std::memory_order_relaxed);
        outputMeters[l].addPeak(0.0f);
    }
}

void CQPProcessorCore::_MeterInputs(const juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const int k = std::min({numInputs, kMaxInputCopies, buffer.getNumChannels()});
    if (k < 1)
    {
        inputMeter.addPeak(0.0f);
        return;
    }
    std::array<const float*, kMaxInputCopies> channels{};
    for (int c = 0; c < k; ++c)
        channels[static_cast<size_t>(c)] = buffer.getReadPointer(c);
    std::array<float, kMaxInputCopies> peaks{};
    LIPC::computeVU_peak(channels.data(), toUnsigned(k), toUnsigned(n), peaks.data(), kMaxInputCopies);
    float highest = 0.0f;
    for (size_t c = 0; c < peaks.size(); ++c)
    {
        inputPeaks[c].store(peaks[c], std::memory_order_relaxed);
        highest = std::max(highest, peaks[c]);
    }
    inputMeter.addPeak(highest);
}

void CQPProcessorCore::_CopyInputs(juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const int copied = std::min({numInputs, kMaxInputCopies, buffer.getNumChannels()});
    // The Volume each sample took is kept for the LFE input, which the block
    // scales in place once it holds the gate and knows which input that is.
    CFadeLog& volumeFade = ramps.volumeFade;
    volumeRamped = volumeFade.IsRunning();
    if (volumeRamped)
    {
        for (int i = 0; i < n; ++i)
        {
            const float g = volumeFade.GetValue();
            for (int j = 0; j < copied; ++j)
                inputCopies[static_cast<size_t>(j)][static_cast<size_t>(i)] = buffer.getSample(j, i) * g;
            volumeGains[static_cast<size_t>(i)] = g;
            volumeFade.Advance(1);
        }
    }
    else
    {
        const float g = volumeFade.GetValue();
        for (int j = 0; j < copied; ++j)
            LIPC::VectOp::multiply_C(buffer.getReadPointer(j), inputCopies[static_cast<size_t>(j)].data(), g,
                                     toUnsigned(n));
        volumeGains[0] = g;
    }
    // Inputs the buffer does not carry read as silence.
    for (int j = copied; j < std::min(numInputs, kMaxInputCopies); ++j)
        LIPC::VectOp::zero(inputCopies[static_cast<size_t>(j)].data(), toUnsigned(n));
}

void CQPProcessorCore::_ScaleLfeInPlace(const SBlockState& state, juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const int lfe = state.lfeInput;
    if (lfe < 0 || lfe >= numInputs || lfe >= buffer.getNumChannels())
        return;
    float* channel = buffer.getWritePointer(lfe);
    if (!volumeRamped)
    {
        LIPC::VectOp::multiply_C_I(channel, volumeGains[0], toUnsigned(n));
        return;
    }
    for (int i = 0; i < n; ++i)
        channel[i] *= volumeGains[static_cast<size_t>(i)];
}

void CQPProcessorCore::_ClearOutputOnlyChannels(juce::AudioBuffer<float>& buffer) noexcept
{
    // The wrapper's buffer holds the inputs in its first channels; the rest
    // are outputs with whatever the host left there.
    zeroChannels(buffer, getTotalNumInputChannels(), buffer.getNumSamples());
}

void CQPProcessorCore::_BeginRouting(juce::AudioBuffer<float>& buffer) noexcept
{
    hostBuffer = &buffer;
    hostChannels = buffer.getNumChannels();
    routing.BeginBlock(buffer.getArrayOfWritePointers(), hostChannels, copyPointers.data(),
                       std::min(numInputs, kMaxInputCopies));
}

void CQPProcessorCore::_EndRouting() noexcept
{
    routing.EndBlock();
    hostBuffer = nullptr;
}

bool CQPProcessorCore::_ValidInput(int channel) const noexcept
{
    return channel >= 0 && channel < numInputs && channel < hostChannels && channel < kMaxInputCopies;
}

const float* CQPProcessorCore::_LabelInputCopy(int label) const noexcept
{
    const int channel = routing.LabelToInput(label);
    return _ValidInput(channel) ? inputCopies[static_cast<size_t>(channel)].data() : s_fDummyIn;
}

float* CQPProcessorCore::_OutputChannel(int o) noexcept { return routing.OutputChannel(o); }

void CQPProcessorCore::_FoldBacksIntoSurrounds(int n) noexcept
{
    // 7.1 into a layout without back channels: Ls = (Ls + Lb) a, Rs = (Rs + Rb) a.
    // A missing surround is folded in scratch space, never in the shared
    // silent block.
    const float a = LIPC::db2amplitude(-3.0f);
    const int pairs[2][2] = {{kLabelLs, kLabelLb}, {kLabelRs, kLabelRb}};
    for (size_t p = 0; p < 2; ++p)
    {
        const int surround = pairs[p][0];
        const int back = pairs[p][1];
        const int channel = routing.LabelToInput(surround);
        float* target = _ValidInput(channel) ? inputCopies[static_cast<size_t>(channel)].data()
                                             : scratchBuffers[p].data();
        if (!_ValidInput(channel))
            LIPC::VectOp::zero(target, toUnsigned(n));
        LIPC::VectOp::multiply_C_I(target, a, toUnsigned(n));
        LIPC::VectOp::addProduct_C(_LabelInputCopy(back), target, a, toUnsigned(n));
    }
}

bool CQPProcessorCore::_UsesDryDelay(const SBlockState& state) const noexcept
{
    return fixedUnits.dryDelay != nullptr && (constantLatency || (state.centerMode >= 3 && state.inputMode == 1));
}

int CQPProcessorCore::_DryDelaySelection(std::array<float*, kMaxInputCopies>& inputs,
                                         std::array<float*, kMaxInputCopies>& outputs, bool toOutputs) noexcept
{
    // Every DAW input whose label is routed to an output channel.
    int k = 0;
    const int channels = std::min({numInputs, kMaxInputCopies, hostChannels});
    for (int j = 0; j < channels; ++j)
    {
        const int label = routing.InputToLabel(j);
        if (!IsValidLabel(label))
            continue;
        float* out = _OutputChannel(routing.LabelToOutput(label));
        if (out == nullptr)
            continue;
        inputs[static_cast<size_t>(k)] = inputCopies[static_cast<size_t>(j)].data();
        outputs[static_cast<size_t>(k)] = toOutputs ? out : discardBuffer.data();
        ++k;
    }
    return k;
}

void CQPProcessorCore::_FeedDryDelay(const SBlockState& state, int n) noexcept
{
    // Keeps the delay line on the latest dry input, so that the bypass path
    // can continue it without a gap.
    if (!_UsesDryDelay(state))
        return;
    std::array<float*, kMaxInputCopies> inputs{};
    std::array<float*, kMaxInputCopies> outputs{};
    const int k = _DryDelaySelection(inputs, outputs, false);
    if (k > 0)
        fixedUnits.dryDelay->ProcessBlock(inputs.data(), outputs.data(), k, k, n);
}

void CQPProcessorCore::_WriteDryOutputs(const SBlockState& state, int n) noexcept
{
    if (_UsesDryDelay(state))
    {
        std::array<float*, kMaxInputCopies> inputs{};
        std::array<float*, kMaxInputCopies> outputs{};
        const int k = _DryDelaySelection(inputs, outputs, true);
        if (k > 0)
            fixedUnits.dryDelay->ProcessBlock(inputs.data(), outputs.data(), k, k, n);
        if (state.inputMode == 1 && fixedUnits.compDelayA != nullptr)
        {
            // Keeps the stereo compensation delay's history current; its
            // outputs are not used here. Units take mutable channel lists but
            // only read their inputs.
            float* in[3] = {const_cast<float*>(_LabelInputCopy(kLabelL)), const_cast<float*>(_LabelInputCopy(kLabelR)),
                            s_fDummyIn};
            float* out[3] = {discardBuffer.data(), discardBuffer.data(), discardBuffer.data()};
            fixedUnits.compDelayA->ProcessBlock(in, out, 3, 3, n);
        }
        return;
    }
    const int channels = std::min({numInputs, kMaxInputCopies, hostChannels});
    for (int j = 0; j < channels; ++j)
    {
        const int label = routing.InputToLabel(j);
        if (!IsValidLabel(label))
            continue;
        if (float* out = _OutputChannel(routing.LabelToOutput(label)))
            LIPC::VectOp::copy(inputCopies[static_cast<size_t>(j)].data(), out, toUnsigned(n));
    }
}

void CQPProcessorCore::_RunPendingCentre(int n) noexcept
{
    // An advanced centre on its way in plays ahead, unheard, on the inputs
    // it will take over, so that it fills its 4095-sample history while the
    // old mode still sounds; the switch waits for that (SetCenterMode).
    // It is the next version's, held (and so alive) while the block waits
    // to take it. It reads the inputs that version gives L and R (an input
    // mode that brings the centre in names them), not those of the mode in
    // force: a centre mode asked for while a switch to a stereo input waits
    // comes in the same version, and the mono input in force has no L. Run
    // on nothing, the centre would wait out the second's bound and take
    // over empty: every output of the stereo input silent for 4095 samples.
    CEffBase* coming = _CentreOnItsWay();
    if (coming == nullptr)
        return;
    const SBlockUnits& next = blockStates.Next().units;
    if (const CEffAdvCenter* filling = next.centreToFill; filling != centreFillSeen.load(std::memory_order_relaxed))
    {
        centreFillSeen.store(filling, std::memory_order_relaxed);
        centreFillSamples.store(0, std::memory_order_relaxed);
    }
    centreFillSamples.store(std::min(centreFillSamples.load(std::memory_order_relaxed) + n, std::max(sampleRate, 1)),
                            std::memory_order_relaxed);
    int left = blockStates.Next().labelToInput[static_cast<size_t>(kLabelL)];
    int right = blockStates.Next().labelToInput[static_cast<size_t>(kLabelR)];
    if (const std::uint32_t inputs = next.centreInputs; inputs != 0)
    {
        left = static_cast<int>(inputs & 0xffffu) - 1;
        right = static_cast<int>(inputs >> 16) - 1;
    }
    if (!_ValidInput(left))
        return;
    float* lr[2] = {inputCopies[static_cast<size_t>(left)].data(),
                    _ValidInput(right) ? inputCopies[static_cast<size_t>(right)].data() : s_fDummyIn};
    float* out[7];
    std::fill(std::begin(out), std::end(out), discardBuffer.data());
    coming->ProcessBlock(lr, out, 2, 7, n);
}

int CQPProcessorCore::_ProcessChain(const SBlockState& state, int n) noexcept
{
    switch (state.inputMode)
    {
    case 0: return _Process_1_In(state, n);
    case 1: return _Process_2_In(state, n);
    case 2: return _Process_5_1_In(state, n);
    case 3: return _Process_7_1_In(state, n);
    default:
        return 0;
    }
}

void CQPProcessorCore::_WriteOutputs(const SBlockState& state, int n) noexcept
{
    routing._WriteOutputs(n, eb.data(), state.inputMode, state.outputMode);
}

void CQPProcessorCore::_ResetOutputs(const SBlockState& state, int n) noexcept
{
    routing._ResetOutputs(n, state.inputMode, state.outputMode);
}

void CQPProcessorCore::_FinishBlock(int n, bool mutedBlock) noexcept
{
    // What the connection thread's scan changed takes effect here.
    if (latencyChangeCount.exchange(0) != 0)
        _ComputeLatencies(true);

    // Output metering by label, and the list of channels for the session.
    std::array<const float*, kNumRoutedChannels> sendList{};
    int sendCount = 0;
    float sentPeak = 0.0f;
    for (int l = 0; l < kNumLabels; ++l)
    {
        float peak = 0.0f;
        const float* channel = _OutputChannel(routing.LabelToOutput(l));
        if (channel != nullptr && !mutedBlock)
        {
            LIPC::computeVU_peak(&channel, 1, toUnsigned(n), &peak, 1);
            if (sendCount < kNumRoutedChannels)
            {
                sendList[static_cast<size_t>(sendCount++)] = channel;
                sentPeak = std::max(sentPeak, peak);
            }
        }
        outputPeaks[static_cast<size_t>(l)].store(peak, std::memory_order_relaxed);
        outputMeters[static_cast<size_t>(l)].addPeak(peak);
    }
    // Every-block parameters, the fader link's share of them, the send, then
    // the DAW output's markers.
    CSessionSend::Parameters params = {1.0f, 1.0f, 0.0f, 0.0f, sentPeak, 0.0f,
                                       static_cast<float>(dawSlot.load(std::memory_order_relaxed)),
                                       0.001f, 1.0f, 0.0f, 0.0f};
    int windowBlocks = 0;
    long pulseCode = 0;
    float level = 1.0f;
    int levelState = 0;
    prepareFaderLink(outputMeters.data(), params.data(), windowBlocks, pulseCode, level, levelState);
    const float linkLevel = params[7];
    _SendToSession(sendList.data(), sendCount, n, params, windowBlocks > 0);
    if (hostBuffer != nullptr)
        outputFaderlinkVolumePulses(*hostBuffer, outputMeters.data(), linkLevel, static_cast<int>(pulseCode), level,
                                    levelState);
    // The latencies depend on whether the link is on: a link that came or
    // went since they were computed has the next block compute them again.
    if ((faderLinkFlags.load() != 0 ? 1 : 0) != latencyLinkOn.load(std::memory_order_relaxed))
        latencyChangeCount.fetch_add(1);
}

// --- audio callbacks --------------------------------------------------------------------------------------

void CQPProcessorCore::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    if (buffer.getNumSamples() > kMaxBlockSize)
    {
        _ProcessInPieces(buffer, midi, false);
        return;
    }
    _WatchTransport();
    // The first block of a render that follows real-time blocks restarts the
    // effect units at its start (_RestartForRender), which a transport
    // start in the same block would only repeat.
    if (isNonRealtime() && realtimeBlockEnd.load(std::memory_order_relaxed) != 0)
    {
        renderRestartPending = true;
        resetPending = false;
    }
    if (const int at = _TransportSilenceAt(buffer.getNumSamples()); at > 0)
    {
        _ProcessSplitAt(buffer, at);
        return;
    }
    _ProcessWatchedBlock(buffer);
}

int CQPProcessorCore::_TransportSilenceAt(int n) const noexcept
{
    if (!resetPending || !switchFadePlaying || splitForTransport || n < 2 || sampleRate == 0 || isSuspended())
        return 0;
    const int at = switchFade.SamplesToSilence(n);
    return at < n ? at : 0;
}

void CQPProcessorCore::_ProcessSplitAt(juce::AudioBuffer<float>& buffer, int at)
{
    // Two blocks of the same host block, as _ProcessInPieces makes them: the
    // first fades out to silence at its last sample and restarts the units,
    // the second fades in. The transport was watched for the whole block.
    float* const* channels = buffer.getArrayOfWritePointers();
    const int n = buffer.getNumSamples();
    splitForTransport = true;
    juce::AudioBuffer<float> first(channels, buffer.getNumChannels(), 0, at);
    _ProcessWatchedBlock(first);
    juce::AudioBuffer<float> rest(channels, buffer.getNumChannels(), at, n - at);
    _ProcessWatchedBlock(rest);
    splitForTransport = false;
}

void CQPProcessorCore::_ProcessWatchedBlock(juce::AudioBuffer<float>& buffer)
{
    const CAudioCallbackScope audioCallback(isNonRealtime()); // a render keeps its units' engines
    const CBlockEnd blockEnd(*this, &CQPProcessorCore::_OnBlockEnd);
    CRememberOutputs remember(heldOutputs, buffer);
    audioThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    const int n = buffer.getNumSamples();

    // An offline render waits for the parameter changes set before the block
    // and for what the control model was asked to install (a room, a mode):
    // it has no deadline to keep, and its result must not depend on how fast
    // the machine applies them and builds units. What they publish the
    // block takes below, and fades over to as in real time.
    // A change the applier's pass left to a holder of the control mutex (the
    // message thread's tick) is waited for too, before the preset thread's
    // work, which such a change may start.
    _ControlAtBlockStart();

    _SwapRamps();
    const LIPC::ScopedDenormalKill denormals;

    mutedByParameter = getParameter(kParamMute) >= 0.5f;
    bypassActive = false;

    // Mute fades out, and the chain runs on behind the silent envelope, so
    // that unmuting fades in on the units' present history, not on what they
    // held when Mute came.
    const bool rateUsable = sampleRate != 0 && !isSuspended() && sampleRate <= kMaxSampleRate;
    const bool playable = rateUsable && n >= 1 && n <= kMaxBlockSize;
    if ((mutedByParameter && !playable) || !rateUsable)
    {
        // Nothing can play: no usable rate, or a muted block of no usable
        // length. The next block that plays starts where it should be.
        _SilentBlock(false);
        // Clearing needs no inline storage, so a silenced block is silent at
        // any length.
        zeroChannels(buffer, 0, n);
        const bool finishes = mutedByParameter && n >= 1 && n <= kMaxBlockSize;
        _SilenceMeters(!finishes);
        if (!finishes)
            return;
        const ScopedBlockGate lock(processorLock, _GatePatienceMs());
        if (!lock.isLocked())
        {
            lockMissCount.fetch_add(1, std::memory_order_relaxed);
            _SilenceMeters(true);
            return;
        }
        _BeginRouting(buffer);
        if (renderRestartPending)
            _RestartForRender();
        if (resetPending)
            _RestartForTransport();
        _TakeBlockState();
        _FinishBlock(n, true);
        _EndRouting();
        return;
    }

    if (n < 1)
        return;

    zeroNonFiniteInputs(buffer, numInputs, n);
    // Muted and faded out already: the whole block is silent.
    const bool mutedSilent = mutedByParameter && (!switchFadePlaying || switchFade.GetGain() <= 0.0f);
    if (mutedSilent)
        _SilenceMeters(false);
    else
        _MeterInputs(buffer, n);
    _CopyInputs(buffer, n);

    const ScopedBlockGate lock(processorLock, _GatePatienceMs());
    if (!lock.isLocked())
    {
        // Another thread holds the lock for a moment (a swap, or a holder
        // the system preempted): no wait on the audio thread, and no cut
        // either. The outputs go down in a line from what they last held,
        // and the next block fades in from that silence.
        lockMissCount.fetch_add(1, std::memory_order_relaxed);
        _SilentBlock(true);
        heldOutputs.RampDown(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), n);
        remember.Skip();
        _SilenceMeters(true);
        return;
    }
    _BeginRouting(buffer);
    _TakeBlockState();
    _ScaleLfeInPlace(_Newest(), buffer, n);
    if (renderRestartPending)
        _RestartForRender();

    _FeedDryDelay(blockStates.Playing(), n);
    // Units waiting, and a restart for the transport, take over once the
    // output has faded to silence (room units cross over instead); group
    // weights glide on from where they stand, unless nothing played before.
    if (switchFade.BeginBlock(!switchFadePlaying, _UnitsWaitingForSilence(), mutedByParameter))
        _TakeOverAtSilence();
    centerStages.BeginWeights(sampleRate, !switchFadePlaying);
    // The version the block plays from here to its end (a take-over at the
    // end's silence changes it for the next block).
    const SBlockState& state = blockStates.Playing();
    if (_ProcessChain(state, n) != 0)
        _WriteOutputs(state, n);
    else
        _ResetOutputs(state, n);
    eqCrossfade.EndBlock(n);
    centreCrossfade.EndBlock(n);
    centerStages.EndWeights(n);
    _ApplySwitchFade(n);
    // Before a take-over at the end of the block, so that a centre running
    // ahead hears every block, this one too (a block missing from its history
    // would step out 4095 samples later). The chain never ran it this block.
    _RunPendingCentre(n);
    if (switchFade.PromoteAtEnd())
        _TakeOverAtSilence();
    switchFade.EndBlock(false);
    switchFadePlaying = true;

    _FinishBlock(n, mutedSilent);
    _EndRouting();
}

void CQPProcessorCore::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    if (buffer.getNumSamples() > kMaxBlockSize)
    {
        _ProcessInPieces(buffer, midi, true);
        return;
    }
    const CAudioCallbackScope audioCallback(isNonRealtime()); // a render keeps its units' engines
    const CBlockEnd blockEnd(*this, &CQPProcessorCore::_OnBlockEnd);
    const CRememberOutputs remember(heldOutputs, buffer);
    audioThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    const int n = buffer.getNumSamples();

    _SwapRamps();
    const ScopedBlockGate lock(processorLock, _GatePatienceMs());
    if (!lock.isLocked())
    {
        // Bypassed: the dry signal as it came is the best answer without the
        // lock. The output-only channels go down in a line from what they
        // last held, and the next bypassed block brings them back up.
        lockMissCount.fetch_add(1, std::memory_order_relaxed);
        heldOutputs.RampDown(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), n, getTotalNumInputChannels());
        bypassOutputGain = 0.0f;
        return;
    }
    _EnterBypass();
    _SilentBlock(false); // the envelope plays no part in a bypassed block
    // Nothing of the engine is heard: the newest settings take effect whole.
    _CarryOutBlockState(true);
    if (n < 1)
        return;

    const bool silenced = _StartBypassedBlock();

    _BeginRouting(buffer);
    if (_TakeBypassedInputs(buffer, n, silenced))
    {
        _WriteBypassedOutputs(n);
        _RaiseBypassedOutputs(buffer, n);
        _FinishBlock(n, mutedByParameter);
    }
    _EndRouting();
}

void CQPProcessorCore::_RaiseBypassedOutputs(juce::AudioBuffer<float>& buffer, int n) noexcept
{
    // After a missed block the output-only channels come back up over one
    // switch fade, from the silence that block ramped down to.
    if (bypassOutputGain >= 1.0f)
        return;
    const float step = 1.0f / static_cast<float>(std::max(switchFade.GetFadeSamples(), 1));
    for (int c = std::max(getTotalNumInputChannels(), 0); c < buffer.getNumChannels(); ++c)
    {
        float* x = buffer.getWritePointer(c);
        float gain = bypassOutputGain;
        for (int t = 0; t < n; ++t)
        {
            gain = std::min(gain + step, 1.0f);
            x[t] *= gain;
        }
    }
    bypassOutputGain = std::min(bypassOutputGain + step * static_cast<float>(n), 1.0f);
}

void CQPProcessorCore::_EnterBypass() noexcept
{
    if (!bypassActive)
    {
        bypassActive = true;
        Reset();
    }
}

bool CQPProcessorCore::_StartBypassedBlock() noexcept
{
    // Returns whether the block is silenced (muted, or no usable rate).
    mutedByParameter = getParameter(kParamMute) >= 0.5f;
    _WatchTransport();
    if (resetPending)
    {
        Reset();
        resetPending = false;
    }
    return mutedByParameter || sampleRate == 0 || sampleRate > kMaxSampleRate;
}

int CQPProcessorCore::PieceCount(int n) noexcept
{
    return n > kMaxBlockSize ? (n + kMaxBlockSize - 1) / kMaxBlockSize : 1;
}

int CQPProcessorCore::PieceLength(int n) noexcept
{
    const int pieces = PieceCount(n);
    return (n + pieces - 1) / pieces;
}

void CQPProcessorCore::_ProcessInPieces(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                        bool bypassed) noexcept
{
    // A block longer than the inline buffers runs as pieces of nearly equal
    // length, each a block of its own, exactly as if the host had sent them:
    // the fader link, the send and the block-end accounting count each one.
    // A piece refers to the host's channels at an offset: with at most 16
    // channels JUCE keeps the pointer list inline, so nothing is allocated.
    const int n = buffer.getNumSamples();
    const int pieces = PieceCount(n);
    float* const* channels = buffer.getArrayOfWritePointers();
    int start = 0;
    for (int i = 1; i <= pieces; ++i)
    {
        const int end = static_cast<int>(static_cast<std::int64_t>(n) * i / pieces);
        juce::AudioBuffer<float> piece(channels, buffer.getNumChannels(), start, end - start);
        pieceOffset = start;
        if (bypassed)
            processBlockBypassed(piece, midi);
        else
            processBlock(piece, midi);
        start = end;
    }
    pieceOffset = 0;
}

bool CQPProcessorCore::_TakeBypassedInputs(juce::AudioBuffer<float>& buffer, int n, bool silenced) noexcept
{
    // Meters and copies the inputs and clears the DAW's channels for the dry
    // outputs. Returns false when the block ends here: silenced without the
    // Mute parameter, with every meter at zero.
    if (!silenced)
    {
        zeroNonFiniteInputs(buffer, numInputs, n);
        _MeterInputs(buffer, n);
        _CopyInputs(buffer, n);
        zeroChannels(buffer, 0, n);
        return true;
    }
    const int copies = std::min({numInputs, kMaxInputCopies});
    inputMeter.addPeak(0.0f);
    zeroChannels(buffer, 0, n);
    for (int j = 0; j < copies; ++j)
        LIPC::VectOp::zero(inputCopies[static_cast<size_t>(j)].data(), toUnsigned(n));
    if (mutedByParameter)
        return true;
    for (size_t l = 0; l < static_cast<size_t>(kNumLabels); ++l)
    {
        outputPeaks[l].store(0.0f, std::memory_order_relaxed);
        outputMeters[l].addPeak(0.0f);
    }
    return false;
}

void CQPProcessorCore::_WriteBypassedOutputs(int n) noexcept
{
    // Extra send buffers that no DAW output stands in front of.
    for (int s = 0; s < std::clamp(kNumRoutedChannels - numOutputs, 0, kNumRoutedChannels); ++s)
        LIPC::VectOp::zero(routing.ExtraSendBuffer(s), toUnsigned(n));

    // (A bypassed block carried the newest version out at its start.)
    const SBlockState& state = blockStates.Playing();
    if (state.inputMode == 3 && !OutputModeTable::HasSideBacks(state.outputMode))
        _FoldBacksIntoSurrounds(n);

    _WriteDryOutputs(state, n);

    _UpdateEffectProcessors();
    ramps.AdvanceGroupsAndKivo(n);
}
