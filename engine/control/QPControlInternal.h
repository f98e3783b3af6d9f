#pragma once
// What the parts of CQPControl share: the headers of the units it builds,
// the helpers of its setters, the control mutex's guard and the block-state
// edit's. Included by the QPControl*.cpp files only.

#include "QPControl.h"

#include "BundleLocation.h"
#include "Delay.h"
#include "DelayFixedUnits.h"
#include "EffAdvCenter.h"
#include "EffConvolution.h"
#include "EffEQ.h"
#include "EffLate.h"
#include "EffTapDelay.h"
#include "Fades.h"
#include "ParameterTexts.h"
#include "QPPresets.h"
#include "QPStateChunk.h"
#include "lipc/lipc_gain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>

namespace QPControlDetail {

inline constexpr const char* kThreadName = "CQPControl Thre"; // "CQPControl Thread" cut to 15 characters
// How long an editor's or a host's mode or routing click waits for the
// control mutex while no block plays; past it the control thread makes it.
inline constexpr std::chrono::microseconds kCallPatience{10'000};

inline constexpr uint64_t kSequenceMask = 0xffffffffull;
inline constexpr int kRoomShift = 32;
inline constexpr uint64_t kVariantBit = 1ull << 40;
inline constexpr uint64_t kApplyBit = 1ull << 41;

inline constexpr int kUnitSlots[] = {0, 2, 3, 4}; // tap-delay / convolution slots the modes manage

inline float factor(float dB) noexcept { return CQPControl::dBToFac(dB); }

inline float finiteOr(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }

inline void copyName(char* target, std::size_t capacity, const char* source) noexcept
{
    QPStateChunk::CopyName(target, capacity, source);
}

static_assert(CQPControl::kLegacyStateSize == static_cast<int>(QPStateChunk::kLegacyStateSize));

inline int boundChannel(int channel) noexcept
{
    return (channel >= -1 && channel <= CQPControl::kMaxChannel) ? channel : -1;
}

// A unit built once blocks have been played starts with its input fading in:
// in real time, even when the audio thread is held up right now, and in an
// offline render that changes rooms, its responses would set in with a step.
// Units built before the first block (a render from a state) start as they are.
inline bool unitsFadeIn(IQPControlProcessor& p) { return p.HasPlayed(); }

// The output mode a request or a state for mode m runs: 0 or below runs as 1.
inline int outputModeRun(int m) noexcept { return std::clamp(m, 1, kNumOutputModes - 1); }

// Routing maps that the routing plans (COutputRouting::setInputChannelsFromMode,
// setOutputChannels) change as they change the model's: what a mode change
// still to be made will route.
class CRoutingCopy final : public IRoutingControl
{
public:
    CRoutingCopy(int32_t* input, int32_t* output) : mInput(input), mOutput(output) {}
    int GetOutChannel(int h) override
    {
        for (int l = 0; l < kNumLabels; ++l)
            if (mOutput[l] == h)
                return l;
        return -1;
    }
    void SetOutChannel(int channel, int label) override { RouteChannel(mOutput, channel, label); }
    void SetInChannel(int channel, int label) override { RouteChannel(mInput, channel, label); }

private:
    int32_t* mInput;
    int32_t* mOutput;
};

// Group completion: T (5) follows HLS/HRS (4) and HC (6) follows HL/HR (3);
// in the late reverberation's post delays and gains HCS (7) also follows 4
// and CS (8) follows LS/RS (2). `set` is called for g and for each follower.
enum class Completion { groups, late };

template <typename Set>
inline void forGroupAndFollowers(int g, Completion completion, Set&& set)
{
    set(g);
    if (g == 4)
        set(5);
    if (g == 3)
        set(6);
    if (completion == Completion::late)
    {
        if (g == 4)
            set(7);
        if (g == 2)
            set(8);
    }
}

// One edit of the processor's block state for the scope's lifetime
// (IQPControlProcessor::BeginEdit): the model's one scoped guard around
// processor edits. A null processor, or `open` false, opens nothing.
class CBlockEdit
{
public:
    CBlockEdit(IQPControlProcessor* p, unsigned kind, bool open = true)
        : mProcessor(open ? p : nullptr),
          mOpened(mProcessor != nullptr ? mProcessor->BeginEdit(kind) : 0u)
    {
    }
    ~CBlockEdit()
    {
        if (mProcessor != nullptr)
            mProcessor->EndEdit(mOpened);
    }
    CBlockEdit(const CBlockEdit&) = delete;
    CBlockEdit& operator=(const CBlockEdit&) = delete;
    // A heard switch the blocks make, fading over to it while the output plays on.
    bool IsMadeByBlocks() const noexcept { return (mOpened & IQPControlProcessor::kEditHeard) != 0; }

private:
    IQPControlProcessor* mProcessor;
    unsigned mOpened;
};

// The edit kinds the model opens.
inline constexpr unsigned kProcessorLock = IQPControlProcessor::kEditLock;
inline constexpr unsigned kSwitch = IQPControlProcessor::kEditHeard | IQPControlProcessor::kEditSilence;

} // namespace QPControlDetail

// --- locks ----------------------------------------------------------------------------

// The control mutex, held for a scope: it locks and unlocks, and counts the
// nesting. What the outermost holder owes as it starts and ends (the
// parameter pass, the editor's view, the room tail) are explicit calls,
// _HolderStarts and _HolderEnds, which _Holding makes around a piece of work.
class CQPControl::CControlLock
{
public:
    explicit CControlLock(const CQPControl& control) : mControl(const_cast<CQPControl&>(control)), mOwns(true)
    {
        mControl.mControlMutex.lock();
        ++mControl.mLockDepth;
    }
    CControlLock(const CQPControl& control, std::try_to_lock_t)
        : mControl(const_cast<CQPControl&>(control)), mOwns(mControl.mControlMutex.try_lock())
    {
        if (mOwns)
            ++mControl.mLockDepth;
    }
    // Waits for the mutex no longer than `patience`.
    CControlLock(const CQPControl& control, std::chrono::microseconds patience)
        : mControl(const_cast<CQPControl&>(control)), mOwns(mControl.mControlMutex.try_lock_for(patience))
    {
        if (mOwns)
            ++mControl.mLockDepth;
    }
    ~CControlLock() { Unlock(); }
    bool OwnsLock() const noexcept { return mOwns; }
    // No other holder on this thread around this one.
    bool Outermost() const noexcept { return mOwns && mControl.mLockDepth == 1; }
    void Unlock() noexcept
    {
        if (!mOwns)
            return;
        mOwns = false;
        --mControl.mLockDepth;
        mControl.mControlMutex.unlock();
    }
    // Takes the mutex again if it is free (false: another thread holds it).
    bool TryRelock()
    {
        if (mOwns || !mControl.mControlMutex.try_lock())
            return mOwns;
        mOwns = true;
        ++mControl.mLockDepth;
        return true;
    }

    CControlLock(const CControlLock&) = delete;
    CControlLock& operator=(const CControlLock&) = delete;

private:
    CQPControl& mControl;
    bool mOwns;
};

template <typename Work>
decltype(auto) CQPControl::_Holding(Work&& work) const
{
    auto& self = const_cast<CQPControl&>(*this);
    CControlLock lock(*this);
    self._HolderStarts(lock);
    return self._Held(lock, work);
}

template <typename Work>
bool CQPControl::_HoldingIfFree(Work&& work) const
{
    auto& self = const_cast<CQPControl&>(*this);
    CControlLock lock(*this, std::try_to_lock);
    if (!lock.OwnsLock())
        return false;
    self._HolderStarts(lock);
    self._Held(lock, work);
    return true;
}

template <typename Work>
decltype(auto) CQPControl::_Held(CControlLock& lock, Work&& work)
{
    using Result = std::invoke_result_t<Work&>;
    try
    {
        if constexpr (std::is_void_v<Result>)
        {
            work();
            _HolderEnds(lock);
        }
        else
        {
            Result result = work();
            _HolderEnds(lock);
            return result;
        }
    }
    catch (...)
    {
        _HolderEnds(lock);
        throw;
    }
}
