#pragma once
// CSwitchStage: a mode switch (input, output or centre mode, EQ on/off), or
// any other change of what the block reads, as the control thread prepares
// it and the audio thread carries it out.
//
// While blocks run in real time, the control model does not change what the
// block reads. It writes the switch into this record instead: the new modes,
// both routing maps, the late output list, the surround delays and gains, the
// group weights, the units to clear and the engine latency. It publishes the
// record once complete; the block that finds it fades the output out with
// the old settings (CSwitchFade, as for new units), applies the record at
// silence, between two samples of the same block stream, and fades in. So
// the output never waits at silence for a control thread to wake up and do
// the work, and the settings of a switch never reach the audio thread half
// made.
//
// A record that only moves settings which glide on their own (group
// weights, stage switches, surround gains: a parameter pass) needs no fade:
// the block applies it at its start (NeedsFade). So while blocks run in real
// time, no control change holds the processor lock that the block needs.
//
// The states: empty -> building (control) -> published -> taken (whoever
// applies: the audio thread at silence, or the control thread under the
// processor lock when blocks stopped or stalled) -> applied -> empty (the
// control thread, once it has freed what the switch replaced). Only the
// control thread that built a record publishes, waits for and finishes it.
//
// Threading: the fields are written by the building control thread only
// before Publish and read by the thread that took the record; the state is
// the only shared word. Everything is fixed size: the audio thread never
// allocates or frees here (the replaced surround delays travel back in the
// record).

#include "Channels.h"
#include "OutputModeTable.h"

#include <array>
#include <atomic>

class CEffDelay;

class CSwitchStage
{
public:
    // --- control thread ------------------------------------------------------
    // Starts a record; false while another is on its way.
    bool Begin() noexcept
    {
        int expected = kEmpty;
        if (!mState.compare_exchange_strong(expected, kBuilding))
            return false;
        Clear();
        return true;
    }
    void Publish() noexcept { mState.store(kPublished, std::memory_order_release); }
    bool IsApplied() const noexcept { return mState.load(std::memory_order_acquire) == kApplied; }
    // The record went back to empty; the caller has freed `replaced`.
    void Finish() noexcept { mState.store(kEmpty, std::memory_order_release); }

    // --- whoever applies it --------------------------------------------------
    bool IsPublished() const noexcept { return mState.load(std::memory_order_acquire) == kPublished; }
    // One party takes a published record.
    bool Take() noexcept
    {
        int expected = kPublished;
        return mState.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel);
    }
    void MarkApplied() noexcept { mState.store(kApplied, std::memory_order_release); }

    // --- the record ------------------------------------------------------------
    int inputMode = -1; // -1: unchanged
    int outputMode = -1;
    int centerMode = -1;
    int eqOn = -1;
    bool routingSet = false;
    std::array<int, kNumLabels> labelToInput{};
    std::array<int, kNumLabels> labelToOutput{};
    bool lateSet = false;
    std::array<int, OutputModeTable::kMaxLateOutputs> lateList{};
    int lateCount = 0;
    bool surroundSet[2] = {false, false};
    CEffDelay* surround[2] = {nullptr, nullptr}; // owned by the record until applied
    CEffDelay* replaced[2] = {nullptr, nullptr}; // what they replaced, for the control thread to free
    bool gainsSet = false;
    float frontToBack = 0.0f;
    float backToFront = 0.0f;
    std::array<bool, kNumEffectGroups> csSet{};
    std::array<float, kNumEffectGroups> cs{};
    std::array<bool, kNumEffectGroups> msSet{};
    std::array<float, kNumEffectGroups> ms{};
    unsigned resets = 0; // IQPControlProcessor::EFixedUnits bits
    int engineLatency = -1;
    unsigned stages = 0; // per stage s: bit 2s set, bit 2s+1 on (as CQPProcessor::stagedStages)
    bool fade = false;   // faded out and in: a switch, or a change the user hears

    // Nothing was gathered: there is nothing for a block to take.
    bool IsEmpty() const noexcept
    {
        if (fade || inputMode >= 0 || outputMode >= 0 || centerMode >= 0 || eqOn >= 0 || routingSet || lateSet
            || gainsSet || surroundSet[0] || surroundSet[1] || resets != 0 || engineLatency >= 0 || stages != 0)
            return false;
        for (int g = 0; g < kNumEffectGroups; ++g)
            if (csSet[static_cast<size_t>(g)] || msSet[static_cast<size_t>(g)])
                return false;
        return true;
    }

    // Whether the block fades out and in around the record: a switch, or a
    // change of what sounds (modes, routes, lists, delays, clears, latency),
    // as the control thread found when it published the record.
    bool NeedsFade() const noexcept { return fade; }

private:
    enum : int
    {
        kEmpty,
        kBuilding,
        kPublished,
        kTaken,
        kApplied,
    };

    void Clear() noexcept
    {
        inputMode = outputMode = centerMode = eqOn = -1;
        routingSet = lateSet = gainsSet = false;
        lateCount = 0;
        for (int w = 0; w < 2; ++w)
        {
            surroundSet[w] = false;
            surround[w] = replaced[w] = nullptr;
        }
        csSet.fill(false);
        msSet.fill(false);
        resets = 0;
        engineLatency = -1;
        stages = 0;
        fade = false;
    }

    std::atomic<int> mState{kEmpty};
};
