// The fader link: the DAW fader values of the own slot in, the Volume that
// follows them, and the markers and calibration pulses of the DAW output.
#include "FaderLink.h"

#include "ProcessorCore.h"
#include "lipc/lipc_gain.h"
#include "lipc/lipc_records_daw_values.h"

#include <algorithm>
#include <cmath>

namespace FaderLink {

// Worked example: B = 256 gives D = (256 - 8) / 59 = 4, W = 18 x (256 / 4) = 1152, F = 128, S = 18
// and 64 steps. B = 1024 gives D = 1016 / 59 = 17, W = 6 x (512 / 17) = 180, F = 32, S = 6 and 512
// / 17 = 30 steps.
SPulseGrid PulseGrid(int blockSize) noexcept
{
    SPulseGrid g;
    const int B = blockSize;
    if (B <= 128)
    {
        g.slotsPerGroup = 1;
        // A size of 0 or less uses 64 for the window only. Its step count below becomes 0 / 1,
        // which is raised to 1.
        g.windowBlocks = 18 * (B <= 0 ? 64 : B);
        g.firstBlocks = 128;
        g.stepBlocks = 18;
    }
    else
    {
        // B - 8 >= 121 here, so D >= 2.
        g.slotsPerGroup = std::max((B - 8) / kSlotStride, 1);
        if (B <= 511)
        {
            g.windowBlocks = 18 * (B / g.slotsPerGroup);
            g.firstBlocks = 128;
            g.stepBlocks = 18;
        }
        else if (B <= 1023)
        {
            g.windowBlocks = 10 * (B / g.slotsPerGroup);
            g.firstBlocks = 64;
            g.stepBlocks = 10;
        }
        else
        {
            g.windowBlocks = 6 * (512 / g.slotsPerGroup);
            g.firstBlocks = 32;
            g.stepBlocks = 6;
        }
    }
    // Above 30274 samples a group holds more than 512 slots: one step then.
    g.steps = std::max(std::min(std::max(B, 0), 512) / g.slotsPerGroup, 1);
    return g;
}

// No code is sent without a pending request, below 256-sample blocks, or after block W + F. Every
// block up to W + F is counted in windowBlocks, including the F lead-in blocks and those seen with
// no slot. From block F on, the window is cut into steps of S blocks. Step k, taken modulo the
// step count, is the turn of slots kD to kD + D - 1.
int PulseCode(int blockSize, int b, int slot, SPulseState& state, int& windowBlocks) noexcept
{
    const SPulseGrid g = PulseGrid(blockSize);
    if (state.pulseRequest == 0 || blockSize < 256 || b > g.windowBlocks + g.firstBlocks)
        return kPulseNone;
    ++windowBlocks;
    if (b < g.firstBlocks || slot < 0)
        return kPulseWindow;
    // Worked example with B = 256: block 129 gives (128 - 128) / 18 = step 0, for slots 0 to 3.
    // Block 147 gives 18 / 18 = step 1, for slots 4 to 7.
    const int step = ((b - 1 - g.firstBlocks) / g.stepBlocks) % g.steps;
    if (step != slot / g.slotsPerGroup)
        return kPulseWindow;
    if (state.pulseCount != 0)
    {
        ++state.pulseCount;
        return kPulseDone;
    }
    // The triple waits for matching parity: even slots fire on odd b and odd slots on even b.
    // Every later block of the slot's turn, in this round or a wrapped one, returns Done.
    if (((b - 1) & 1) == (slot & 1))
    {
        state.pulseCount = 1;
        return kPulseTriple;
    }
    return kPulseWindow;
}

// C++ % keeps the sign of pos, so a negative remainder is lifted by n. For example, pos = -3 with
// n = 256 gives -3, then 253.
int ReducePosition(std::int64_t pos, int n) noexcept
{
    if (n <= 0)
        return 0;
    const std::int64_t r = pos % n;
    return static_cast<int>(r < 0 ? r + n : r);
}

// Worked example for slot 10, n = 256 and an even request: groups = 248 / 59 = 4, so (10 % 4) x 59
// = 118. Adding 3 x 10 + 6 = 36 gives 154. Since 10 / 4 = 2 is even, no 5 is added. An odd request
// adds 30 instead, giving 148.
std::int64_t PulseCentre(int slot, int n, int pulseRequest) noexcept
{
    // Blocks under 67 (and 64) samples would make these divisors 0.
    const std::int64_t groups = std::max((n - 8) / kSlotStride, 1);
    const std::int64_t sixtyFourths = std::max(n / 64, 1);
    const std::int64_t s = slot;
    std::int64_t q = (s % groups) * kSlotStride;
    q += (pulseRequest & 1) != 0 ? 30 : 3 * (s % 16) + 6;
    q += ((s / sixtyFourths) & 1) != 0 ? 5 : 0;
    return q;
}

// The double modulo keeps the cycle in 0..15 even for a movingBlocks of 0, since -1 % 16 = -1
// becomes 15. With o = 0 and p = 0 the marker falls on blocks 16, 32 and so on. A phase above 15
// never matches.
bool SlotMarkerBlock(int movingBlocks, int slot, std::int64_t offset, std::int64_t phase) noexcept
{
    const std::int64_t r = (kSlotMarkerAt - offset < 0 && slot >= offset) ? 1 : 0;
    const std::int64_t cycle = ((static_cast<std::int64_t>(movingBlocks) - 1) % 16 + 16) % 16;
    return cycle == 15 - phase - r;
}

int LinkLatencyTerm(std::int64_t linkLatency, std::int64_t offset, std::int64_t phase, int slot,
                    int blockSize) noexcept
{
    // Worked example: E = 1000, o = 100, p = 2, slot 50, B = 256. Here o > slot, so q = 1 and x =
    // 1000 - 100 - 256 = 644.
    const std::int64_t q = std::max<std::int64_t>(phase - (offset > slot ? 1 : 0), 0);
    const std::int64_t x = linkLatency - offset - q * std::max(blockSize, 0);
    return static_cast<int>(std::clamp<std::int64_t>(x, 0, kMaxLinkLatency));
}

} // namespace FaderLink

using namespace FaderLink;

// --- DAW values in ------------------------------------------------------------------------------

void CQPProcessorCore::updateDAWvaluesCallback(LIPC::SHM_Panner_DAW_Values* values, int state)
{
    // State 0 keeps both the previous copy and its validity. A null segment or a negative state
    // marks the values invalid but leaves the stored copy untouched.
    if (state == 0)
        return; // the slices are busy: the last copy stays
    if (values == nullptr || state < 0)
    {
        dawValuesValid = 0;
        return;
    }
    const int slot = dawSlot.load(std::memory_order_relaxed);
    // Without an own slot the stored values stay as they were, yet they are still marked valid
    // below.
    if (slot >= 0)
    {
        SDawValues v;
        // A slot outside the arrays reads as absent: no link, no offset.
        if (!values->slotGain(slot, v.gain))
            v.gain = kNoLink;
        if (!values->slotSampleOffset(slot, v.sampleOffset))
            v.sampleOffset = 0;
        if (!values->slotBlockPhase(slot, v.blockPhase))
            v.blockPhase = 0;
        v.pulseToken = values->pulseToken();
        v.linkLatency = values->linkLatency();
        v.linkLatencyActive = values->linkLatencyActive();
        // This counts against the copy still stored, so it must run before the assignment. Each of
        // the four fields that moved adds one to latencyChangeCount.
        const int changes = (v.sampleOffset != dawValues.sampleOffset) + (v.blockPhase != dawValues.blockPhase)
                            + (v.linkLatency != dawValues.linkLatency)
                            + (v.linkLatencyActive != dawValues.linkLatencyActive);
        dawValues = v;
        linkLatencyTerm.store(LinkLatencyTerm(v.linkLatency, v.sampleOffset, v.blockPhase, slot, preparedBlockSize),
                              std::memory_order_relaxed);
        linkLatencyActive.store(v.linkLatencyActive, std::memory_order_relaxed);
        if (changes > 0)
            latencyChangeCount.fetch_add(changes);
    }
    dawValuesValid = 1;
}

float CQPProcessorCore::checkDAWparameters()
{
    // The count rises on every call, early returns included. The flag and Volume work below runs
    // only when the count is a multiple of 4; the other calls return the raw value.
    ++dawCheckCount;
    // A return of -1 means the link is off for this check. This branch and the slot-limit branch
    // clear the flags, while a missing slot or invalid values leave them as they are.
    if (followDAWvolume == 0 || activeMixerCount.load(std::memory_order_relaxed) <= 0)
    {
        faderLinkFlags.store(0);
        return -1.0f;
    }
    const int slot = dawSlot.load(std::memory_order_relaxed);
    if (slot < 0 || dawValuesValid == 0)
        return -1.0f;

    // A token of 0 withdraws the request. A new nonzero token is always remembered, but it becomes
    // the request only while this slot has not pulsed and movingBlocks is at most 16. A refused
    // token is therefore never taken up later.
    const int t = dawValues.pulseToken;
    if (t == 0)
    {
        pulseRequest = 0;
        lastPulseToken = 0;
    }
    else if (t != lastPulseToken)
    {
        lastPulseToken = t;
        if (pulseCount == 0 && movingBlocks <= 16)
            pulseRequest = t;
    }

    const int B = preparedBlockSize;
    if (B > 0 && slot >= B - kSlotsBelowEnd)
    {
        faderLinkFlags.store(0);
        return -1.0f;
    }
    float v = dawValues.gain;
    if (dawCheckCount % 4 != 0)
        return v;
    // Outside input: what is not a number is no link and never the Volume.
    if (!std::isfinite(v) || v <= kNoLink)
    {
        faderLinkFlags.store(0);
        return std::isfinite(v) ? v : kNoLink;
    }

    int flags = faderLinkFlags.load();
    // Worked examples: -0.4 sets linked and near, -0.8 sets linked only, and -1.5 sets neither.
    // All three clear the gain bit and return the current Volume's amplitude instead.
    flags = v >= kLinkSeen ? (flags | kFlagLinked) : (flags & ~kFlagLinked);
    const bool isGain = v >= 0.0f;
    if (!isGain)
    {
        flags = v >= kLinkNear ? (flags | kFlagNear) : (flags & ~kFlagNear);
        flags &= ~kFlagGain;
        v = LIPC::db2amplitude(LIPC::PTgainParameterTodB(parameters.get(kParamVolume)));
    }
    else
        flags |= kFlagGain;
    faderLinkFlags.store(flags);

    const float f = LIPC::dBToPTGainParameter(LIPC::amplitude2db(v));
    const float old = parameters.get(kParamVolume);
    // Without a gain the Volume stays as it is: its own value taken through
    // both conversions could move it by rounding, check after check.
    if (isGain && f != old)
    {
        _SetVolumeFromLink(f);
        // The level display follows larger steps only; the fader positions
        // themselves are compared, as the mixer side does.
        const float dNew = LIPC::amplitude2db(f);
        const float dOld = LIPC::amplitude2db(old);
        if (std::fabs(dNew - dOld) > (dNew > -40.0f ? 0.2f : 1.0f))
            notifyEditor(EditorNotifications::levelOnlyUpdate);
    }
    return v;
}

void CQPProcessorCore::_SetVolumeFromLink(float position) noexcept
{
    // As an audio-thread Volume change goes: the value and the ramp target,
    // no lock, no allocation, and the DAW is not told.
    parameters.set(kParamVolume, position);
    ramps.volumeFade.SetNext(LIPC::db2amplitude(LIPC::PTgainParameterTodB(parameters.get(kParamVolume))));
}

// --- the block's link state -----------------------------------------------------------------------

void CQPProcessorCore::prepareFaderLink(PeakSustainer* meters, float* params, int& windowBlocks, long& pulseCode,
                                        float& level, int& levelState)
{
    // These defaults are what the caller gets when no mixer is active; windowBlocks and params are
    // then left untouched.
    level = 1.0f;
    levelState = 0;
    pulseCode = kPulseNone;
    if (activeMixerCount.load(std::memory_order_relaxed) <= 0)
        return;
    updateDAWvaluesFromShMem();
    checkDAWparameters();

    const int B = preparedBlockSize;
    const int outputs = std::clamp(numOutputs, 0, kNumRoutedChannels);
    float l = 0.0f;
    if (meters != nullptr)
    {
        // The level is the root of the summed squared sustained peaks of at most the first 8
        // outputs.
        float sum = 0.0f;
        for (int i = 0; i < std::min(outputs, 8); ++i)
        {
            const float peak = meters[i].getSustainedPeak();
            sum += peak * peak;
        }
        l = std::sqrt(sum);
    }
    if (l > 0.001f)
        levelState = 1;
    else
    {
        // A near-silent level is replaced by 0.001 x sqrt(outputs), for example 0.002 with 4
        // outputs. State 2 makes the output side write 0.001 x level in place of the held peak.
        l = std::sqrt(static_cast<float>(outputs) * 1.0e-6f);
        levelState = 2;
    }

    const int slot = dawSlot.load(std::memory_order_relaxed);
    // PulseCode works on a copy. Only the pulse count is taken back; the request stays as
    // checkDAWparameters left it.
    SPulseState pulse{pulseRequest, pulseCount};
    const int c = PulseCode(B, movingBlocks, slot, pulse, windowBlocks);
    pulseCount = pulse.pulseCount;
    pulseCode = c;

    // A three-entry ring delays what is reported. With a host latency the index runs 0, 1, 2, 0,
    // so the entry read below is the one written two blocks earlier. Without a host latency the
    // index stays at 0 and the reads return this block's values.
    faderRingIndex = std::clamp(faderRingIndex, 0, 2);
    meterRing[static_cast<size_t>(faderRingIndex)] = l;
    pulseRing[static_cast<size_t>(faderRingIndex)] = static_cast<float>(c);
    faderRingIndex = (hostLatency.load(std::memory_order_relaxed) <= 0 || faderRingIndex > 1) ? 0 : faderRingIndex + 1;

    if (params == nullptr)
        return;
    params[9] = followDAWvolume != 0 ? -1.0f : params[0];
    // The slot is negated when it lies at B - 8 or beyond, and -1 stands for no slot.
    params[6] = slot < 0 ? -1.0f : static_cast<float>(slot < B - kSlotsBelowEnd ? slot : -slot);
    params[7] = meterRing[static_cast<size_t>(faderRingIndex)];
    params[10] = pulseRing[static_cast<size_t>(faderRingIndex)];
    params[8] = static_cast<float>(std::max(outputs, 3));
}

// --- DAW output -----------------------------------------------------------------------------------

void CQPProcessorCore::outputFaderlinkVolumePulses(juce::AudioSampleBuffer& buffer, PeakSustainer* meters,
                                                   float linkLevel, int pulseCode, float level, int levelState)
{
    if (hostMissing != 0)
        return; // an ordinary effect: the DAW hears the processed audio
    const int n = buffer.getNumSamples();
    const int s = dawSlot.load(std::memory_order_relaxed);
    const int outputs = std::clamp(std::min(numOutputs, buffer.getNumChannels()), 0, kNumRoutedChannels);
    if (n <= 0)
        return;
    // Every case without a usable link, slot 0 included, clears the flags and silences each routed
    // channel.
    if (activeMixerCount.load(std::memory_order_relaxed) <= 0 || followDAWvolume == 0 || s <= 0
        || s >= n - kSlotsBelowEnd)
    {
        faderLinkFlags.store(0);
        for (int ch = 0; ch < outputs; ++ch)
            if (float* out = buffer.getWritePointer(ch))
                std::fill_n(out, n, 0.0f);
        return;
    }

    // With movingBlocks at 0 the channels are not rewritten here, and the markers bit is still set
    // at the end.
    if (movingBlocks != 0)
    {
        const std::int64_t o = dawValuesValid != 0 ? dawValues.sampleOffset : 0;
        const std::int64_t p = dawValuesValid != 0 ? dawValues.blockPhase : 0;
        const bool linked = (faderLinkFlags.load() & kFlagLinked) != 0;
        const bool slotMarker = SlotMarkerBlock(movingBlocks, s, o, p);
        const int levelAt = ReducePosition(static_cast<std::int64_t>(s) - o, n);
        const int channelAt = ReducePosition(kChannelMarkerAt - o, n);
        const int slotAt = ReducePosition(kSlotMarkerAt - o, n);
        const std::int64_t q = PulseCentre(s, n, pulseRequest);
        // Worked example: slot 10 gives a slot marker of -(0.00001 + 0.001) = -0.00101.
        const float slotValue = -(static_cast<float>(s) * 0.000001f + 0.001f);
        const double cosine = std::cos(static_cast<double>(s));
        for (int ch = 0; ch < outputs; ++ch)
        {
            float* out = buffer.getWritePointer(ch);
            if (out == nullptr)
                continue;
            std::fill_n(out, n, 0.0f);
            // Window and done codes leave the channel silent for the whole block.
            if (pulseCode < 0)
                continue;
            if (pulseCode == kPulseTriple)
            {
                // The triple straddles Q, with each position reduced into the block. Its samples,
                // each scaled by linkLevel, are slot / 1000, then -1, then the squared cosine of
                // the slot.
                out[ReducePosition(q - 1, n)] = static_cast<float>(s) / 1000.0f * linkLevel;
                out[ReducePosition(q, n)] = -linkLevel;
                out[ReducePosition(q + 1, n)] = static_cast<float>(cosine * cosine) * linkLevel;
                continue;
            }
            // Level and channel markers go out only on ordinary blocks, and only once a link has
            // been seen.
            if (pulseCode != kPulseNone || !linked)
                continue;
            const float held = meters != nullptr ? meters[ch].getSustainedPeak() : 0.0f;
            out[levelAt] = levelState == 2 ? 0.001f * level : held * level;
            // This is written after the level sample and before the slot marker, so where
            // positions coincide the later write wins. Channel 2, for example, gives -0.0012.
            out[channelAt] = -(static_cast<float>(ch) * 0.0001f + 0.001f);
            if (slotMarker)
                out[slotAt] = slotValue;
        }
    }
    faderLinkFlags.fetch_or(kFlagMarkers);
}
