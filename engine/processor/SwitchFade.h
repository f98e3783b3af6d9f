#pragma once
// CSwitchFade: the output envelope that makes a switch the user hears fade
// out and in instead of cutting.
//
// A switch (a room, an input, output or centre mode, Mute) changes what the
// engine plays at a block start. The envelope brings the outputs to silence
// over kFadeMs before that block and back over kFadeMs after it:
// - units of a version waiting to be played that cannot cross over from the ones
//   in force (UnitCrossfade.h: they come with a layout switch, a centre unit
//   or a transport restart) take over between two blocks: the output fades
//   out over kFadeMs (across blocks if need be) with the units in force, and
//   the block after the one that reached silence fades in with the new ones;
// - a control thread that changes modes or routes holds the envelope at
//   silence (Hold) and waits until a block has ended silent (SilentSince)
//   before it changes anything, and lets go (Release) when it is done;
// - Mute fades out, then the processor silences its blocks; unmuting fades in.
// The first block after preparation, a silenced block or a missed block has
// nothing to fade from: it starts at its target.
//
// Threading: Hold, Release, IsHeld and SilentSince on any thread; the rest
// on the audio thread (noexcept, no allocation, no lock).

#include <atomic>

class CSwitchFade
{
public:
    static constexpr float kFadeMs = 15.0f; // each way, as the Volume ramp
    static constexpr int kWaitMs = 200;     // bound of a control thread's wait for silence

    // --- control threads (the processor's _BeginSwitch waits, bounded) ------
    // Returns the hold's number, for SilentSince.
    unsigned Hold() noexcept
    {
        mHolds.fetch_add(1);
        return mHoldEpoch.fetch_add(1) + 1;
    }
    void Release() noexcept { mHolds.fetch_sub(1); }
    // A block that started under hold `epoch` (or a later one) ended silent.
    bool SilentSince(unsigned epoch) const noexcept { return static_cast<int>(mSilentEpoch.load() - epoch) >= 0; }

    // --- audio thread --------------------------------------------------------
    void SetSampleRate(int rate) noexcept;
    // A block starts: `fresh` when nothing was played before it that a fade
    // could start from. Returns whether pending units may be promoted now
    // (nothing plays, or the output is silent already). Else, with units
    // pending, the output fades out (kFadeMs) and PromoteAtEnd says so at the
    // end of the block in which it reached silence.
    bool BeginBlock(bool fresh, bool pendingUnits, bool muted) noexcept;
    // Multiplies `count` channels (null entries skipped) by the envelope over
    // n samples and advances it. Nothing is touched while it rests at 1.
    void Apply(float* const* channels, int count, int n) noexcept;
    // After Apply: the output has faded out for pending units, which may
    // take over before the next block (that fades in).
    bool PromoteAtEnd() const noexcept { return mOutForUnits && mGain <= 0.0f; }
    // The samples a fade out from the present gain takes to reach silence,
    // counted as Apply steps; 0 when silent already, limit + 1 beyond limit.
    int SamplesToSilence(int limit) const noexcept;
    // The block ended; `silent`: it was silenced as a whole.
    void EndBlock(bool silent) noexcept;
    // Rests at 0, so that the next block that plays fades in.
    void Silence() noexcept;

    bool IsHeld() const noexcept { return mHolds.load() > 0; }
    float GetGain() const noexcept { return mGain; }
    // Samples of one fade at the rate given.
    int GetFadeSamples() const noexcept { return mFadeSamples; }

private:
    std::atomic<int> mHolds{0};
    std::atomic<unsigned> mHoldEpoch{0};   // holds taken so far
    std::atomic<unsigned> mSilentEpoch{0}; // the hold epoch of the last block that started held and ended silent
    unsigned mBlockEpoch = 0;              // the hold epoch when the block in progress started
    bool mBlockHeld = false;               // the block in progress started under a hold
    float mGain = 1.0f;                    // envelope at the start of the next sample
    float mTarget = 1.0f;                  // 0 or 1 for the block in progress
    float mStep = 1.0f / (48.0f * kFadeMs);
    bool mOutForUnits = false; // the block in progress fades out for pending units
    int mFadeSamples = static_cast<int>(48.0f * kFadeMs);
};
