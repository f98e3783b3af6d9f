#pragma once
// CLinearGlide: N values that move in a straight line to a new target over a
// given number of samples instead of stepping to it.
//
// The first target is taken as it is (nothing sounded before it); so is any
// target after Snap (history cleared). A target equal to the one in force
// changes nothing, so a caller that hands over unchanged values keeps its
// exact path: Gliding() stays false and Target() holds the very floats given.
// A new target while a glide runs starts from where the glide stands.
//
// Audio thread only: no allocation, no lock.

#include <algorithm>
#include <array>

template <int N>
class CLinearGlide
{
public:
    // Hands over a target; returns true when a glide starts.
    bool Set(const float* target, int length) noexcept
    {
        if (!mPrimed || length <= 1)
        {
            std::copy(target, target + N, mTo.begin());
            mPosition = mLength = 0;
            mPrimed = true;
            return false;
        }
        if (std::equal(target, target + N, mTo.begin()))
            return false;
        std::array<float, N> from;
        At(0, from.data());
        mFrom = from;
        std::copy(target, target + N, mTo.begin());
        mPosition = 0;
        mLength = length;
        return true;
    }
    // The next target is taken as it is.
    void Snap() noexcept { mPrimed = false; }

    bool Gliding() const noexcept { return mPosition < mLength; }
    // Samples left to the target.
    int Remaining() const noexcept { return mLength - mPosition; }
    const float* Target() const noexcept { return mTo.data(); }
    // The values `offset` samples after the current position: the target
    // itself, bit for bit, from the glide's end on.
    void At(int offset, float* out) const noexcept
    {
        if (mPosition + offset >= mLength)
        {
            std::copy(mTo.begin(), mTo.end(), out);
            return;
        }
        const float t = static_cast<float>(mPosition + offset) / static_cast<float>(mLength);
        for (int i = 0; i < N; ++i)
            out[i] = mFrom[static_cast<size_t>(i)] + (mTo[static_cast<size_t>(i)] - mFrom[static_cast<size_t>(i)]) * t;
    }
    // One value of At(offset, ...).
    float ValueAt(int i, int offset) const noexcept
    {
        if (mPosition + offset >= mLength)
            return mTo[static_cast<size_t>(i)];
        const float t = static_cast<float>(mPosition + offset) / static_cast<float>(mLength);
        return mFrom[static_cast<size_t>(i)] + (mTo[static_cast<size_t>(i)] - mFrom[static_cast<size_t>(i)]) * t;
    }
    void Advance(int samples) noexcept { mPosition += std::clamp(samples, 0, mLength - mPosition); }
    // Jumps to the target.
    void Finish() noexcept { mPosition = mLength; }

private:
    std::array<float, N> mFrom{};
    std::array<float, N> mTo{};
    int mPosition = 0;
    int mLength = 0;
    bool mPrimed = false;
};
