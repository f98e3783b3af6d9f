#pragma once
// CSignalCrossfade: a setting that changes what one path plays (the EQ's
// shelves in or out, the centre output of the Classic and Standard centre
// modes) crosses from the old path's signal to the new one's over one
// switch fade, both computed meanwhile, instead of fading the whole output
// out and in around the change.
//
// Equal-gain, as the room crossfade (UnitCrossfade.h): the two signals come
// from one input and are largely coherent, and an equal-gain mix of them
// never goes above the louder one.
//
// Audio thread only (noexcept, no allocation, no lock).

#include "Channels.h"

#include <array>

class CSignalCrossfade
{
public:
    // The setting changed: the new path rises over `fadeSamples` from here.
    // A change back while one crosses turns it round where it stands.
    void Start(int fadeSamples) noexcept;
    // Ends at once (the change is made at silence, or the state restarts).
    void Stop() noexcept { mActive = false; }
    bool Active() const noexcept { return mActive; }

    // out[t] = from[t] x falling + to[t] x rising, for this block's samples
    // (out may be `to`). Any number of calls in a block, each with its gains.
    void Mix(const float* from, const float* to, float* out, int n) noexcept;
    // Multiplies by the rising (arriving) or falling (leaving) gain.
    void Scale(bool arriving, float* x, int n) noexcept;
    // Adds `source` under the rising (arriving) or falling (leaving) gain.
    void AddScaled(bool arriving, const float* source, float* target, int n) noexcept;
    // The block's samples have played: the fade moves on by n.
    void EndBlock(int n) noexcept;

private:
    using Block = std::array<float, kMaxBlockSize>;
    void _Gains(int n) noexcept;

    bool mActive = false;
    bool mBlockReady = false; // mRising holds the block in progress
    int mFadeSamples = 1;
    int mDone = 0; // samples of the fade played
    Block mRising{};
};
