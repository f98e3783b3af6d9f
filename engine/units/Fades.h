#pragma once
// Gain ramps: one gain value moving towards a target over a duration in
// milliseconds, one step per sample.
//
// Use per block: Swap() once at the start, then for every sample multiply by
// GetValue() and call Advance(1). A Swap that finds a new target (set with
// SetNext) starts a ramp to it and takes its first step; the ramp then runs
// across as many blocks as it needs, and later Swaps with the same target
// leave it alone. The target is reached n - 1 samples after the Swap that
// started the ramp (n = duration in samples); a target that arrives in
// mid-block waits for the next Swap.
//
// CFadeLin moves in equal steps; CFadeLog by one constant factor per step (a
// straight line in decibels), from and to zero through the -144 dB floor, and
// never across zero.
//
// Threading: the ramp state belongs to the audio thread (Swap, Advance,
// GetValue, IsRunning). SetNext, CutShort, SetSampleRate and SetDuration may
// be called from any thread and only post atomics; a cut-short or rate change
// takes effect at the audio thread's next Swap or Advance. Nothing here locks
// or allocates.

#include <atomic>

class CFadeBase
{
public:
    CFadeBase() noexcept;
    CFadeBase(int sampleRate, float value, float durationMs) noexcept;
    virtual ~CFadeBase();
    CFadeBase(const CFadeBase&) = delete;
    CFadeBase& operator=(const CFadeBase&) = delete;

    // Any thread: the target the next Swap takes over.
    void SetNext(float v) noexcept { mNext.store(v, std::memory_order_relaxed); }
    float GetNext() const noexcept { return mNext.load(std::memory_order_relaxed); }

    // Audio thread, once per block. False when the ramp refused the target.
    bool Swap() noexcept;
    // Audio thread: up to count steps; whether the ramp still runs.
    bool Advance(long count) noexcept
    {
        if (!mRunning)
            return false;
        return _AdvanceSlow(count);
    }
    // Audio thread: the gain for the current sample.
    float GetValue() const noexcept { return mValue; }
    float GetTarget() const noexcept { return mTarget; }
    bool IsRunning() const noexcept { return mRunning; }

    // Any thread: end a running ramp at its target.
    void CutShort() noexcept { mCutPending.store(true, std::memory_order_release); }
    // Any thread: a new rate; a change ends a running ramp at its target.
    void SetSampleRate(int rate) noexcept;
    int GetSampleRate() const noexcept { return mSampleRate.load(std::memory_order_relaxed); }
    void SetDuration(float ms) noexcept { mDurationMs.store(ms, std::memory_order_relaxed); }
    float GetDuration() const noexcept { return mDurationMs.load(std::memory_order_relaxed); }

    // 0 when the rate is 0, else (int)(rate * ms / 1000 + 0.5).
    int _MsToSamples(float ms) const noexcept;
    float _SamplesToMs(int n) const noexcept;

protected:
    // Prepares a ramp of n steps from the current value to the target.
    virtual bool _OnStart(int n) noexcept = 0;
    // One step; returns whether the ramp still runs.
    virtual bool _OnAdvance() noexcept = 0;

    float mValue = 0.0f;   // current gain; read by the users once per sample
    float mTarget = 0.0f;  // value the ramp moves to
    bool mRunning = false; // between Swap and the step that reaches the target

private:
    bool _AdvanceSlow(long count) noexcept;
    void _ApplyPendingCut() noexcept;

    std::atomic<int> mSampleRate;      // Hz
    std::atomic<float> mNext;          // target for the next Swap
    std::atomic<float> mDurationMs;    // ramp duration
    std::atomic<bool> mCutPending{false};
};

class CFadeLin : public CFadeBase
{
public:
    CFadeLin() noexcept = default;
    CFadeLin(int sampleRate, float value, float durationMs) noexcept : CFadeBase(sampleRate, value, durationMs) {}

protected:
    bool _OnStart(int n) noexcept override;
    bool _OnAdvance() noexcept override;

private:
    float mStep = 0.0f;
    bool mRising = false;
};

class CFadeLog : public CFadeBase
{
public:
    // Amplitude of -144 dB: where a ramp from or to zero starts or ends.
    static constexpr float kFloor = 6.309576e-08f;

    CFadeLog() noexcept = default;
    CFadeLog(int sampleRate, float value, float durationMs) noexcept : CFadeBase(sampleRate, value, durationMs) {}

protected:
    bool _OnStart(int n) noexcept override;
    bool _OnAdvance() noexcept override;

private:
    float mFactor = 1.0f;
    float mFloor = kFloor;
    bool mRising = false;
};

// The processor's eleven ramps: one per effect group, the final ("Kivo") gain
// of the Strength parameter and the Volume.
class CProcessorRamps
{
public:
    CProcessorRamps() noexcept;

    // Start of every block (processed or bypassed).
    void SwapAll() noexcept;
    // Passes a rate change on to all eleven ramps.
    void SetSampleRate(int rate) noexcept;
    // Bypass path: the group ramps and the Kivo gain move on by n samples.
    void AdvanceGroupsAndKivo(long n) noexcept;

    CFadeLog groupFades[9]; // per effect group, default-constructed (0.0, 15 ms, 48 kHz)
    CFadeLog kivoGainFade;  // Strength: 48 kHz, 1.0, 15 ms
    CFadeLog volumeFade;    // Volume: 48 kHz, 1.0, 15 ms
};
