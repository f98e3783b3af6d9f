/*
 * Implements two downward-running delay drums that share one per-sample loop: ProcessBlock
 * try-locks the unit, calls _ProcessSample for each sample, then moves the drum one place. The
 * mirrored drum writes each sample at place p and p + length, so reads up to length ahead of the
 * read pointer need no wrap. The power-of-two drum wraps every address with a mask. Allocation,
 * freeing and clearing come from control threads, and every sample operation assumes a drum is
 * present.
 */
#include "RingBuffer.h"

#include "FreshPages.h"

#include <algorithm>
#include <cstring>

void ClearChannels(float** out, int numOut, int numSamples) noexcept
{
    if (out == nullptr || numSamples <= 0)
        return;
    for (int c = 0; c < numOut; ++c)
        if (out[c] != nullptr)
            std::memset(out[c], 0, sizeof(float) * static_cast<size_t>(numSamples));
}

// ---------------------------------------------------------------- mirrored

CEffDelayBase::CEffDelayBase(CKivoProcessor* owner, int sampleRate) noexcept : CEffBase(owner, sampleRate) {}

CEffDelayBase::~CEffDelayBase() = default;

void CEffDelayBase::_AllocDrum(int length)
{
    // The old drum and its read pointer go first, so if the allocation throws, the unit has no
    // drum, and ProcessBlock plays silence instead of touching freed memory.
    mDrum.reset();
    mReadPtr = nullptr;
    // At least 1, so the modulo in _AdvanceDrumBy never divides by zero.
    mLength = std::max(1, length);
    mAllocLength = 2 * mLength;
    mDrum = NewZeroedFloats(static_cast<size_t>(mAllocLength));
    mPosition = 0;
    mReadPtr = mDrum.get();
}

void CEffDelayBase::_FreeDrum() noexcept
{
    mDrum.reset();
    mReadPtr = nullptr;
    mPosition = 0;
}

void CEffDelayBase::_ClearDrum() noexcept
{
    if (mDrum)
        std::memset(mDrum.get(), 0, sizeof(float) * static_cast<size_t>(mAllocLength));
}

void CEffDelayBase::_ClearDrumRange(int k, int m) noexcept
{
    // Testing k against length minus m avoids overflowing k + m.
    if (!mDrum || k < 0 || m <= 0 || k > mLength - m)
        return;
    // The samples' places run upwards from position + k without a wrap
    // (position + length < 2 length); their mirrors, length further on,
    // may wrap once.
    float* drum = mDrum.get();
    const int first = mPosition + k;
    std::fill(drum + first, drum + first + m, 0.0f);
    // Example: length 4, position 2, k 1, m 3: places 3..5 are zeroed, the mirror starts at 7,
    // upper is 1, so place 7 is zeroed and then places 0 and 1.
    int mirror = first + mLength;
    if (mirror >= mAllocLength)
        mirror -= mAllocLength;
    const int upper = std::min(m, mAllocLength - mirror);
    std::fill(drum + mirror, drum + mirror + upper, 0.0f);
    std::fill(drum, drum + (m - upper), 0.0f);
}

void CEffDelayBase::Reset() noexcept
{
    _ClearDrum();
}

float* CEffDelayBase::_AdvanceDrum() noexcept
{
    // Wraps within 0 .. length - 1 only; the upper half of the drum is reached through the mirror
    // offsets, never by the position.
    mPosition = mPosition <= 0 ? mLength - 1 : mPosition - 1;
    mReadPtr = mDrum.get() + mPosition;
    return mReadPtr;
}

void CEffDelayBase::_ToDrumRun(int k, const float* src, int m) noexcept
{
    // Both copies of every sample: the places k + position - j counted in
    // the doubled drum, and length further on.
    int start = mPosition + k;
    // After j moves the two copies sit at position + k - j and length further on, modulo 2 length.
    // Because that pair is the same set whichever of the two is counted, two descending stores,
    // length apart, fill both copies for every j.
    StoreDescending(mDrum.get(), mAllocLength, start, src, m);
    start += mLength;
    if (start >= mAllocLength)
        start -= mAllocLength;
    StoreDescending(mDrum.get(), mAllocLength, start, src, m);
}

void CEffDelayBase::_FromDrumRun(int k, float* dst, int m) const noexcept
{
    // Either copy holds the sample (the mirror invariant).
    LoadDescending(mDrum.get(), mAllocLength, mPosition + k, dst, m);
}

void CEffDelayBase::_AdvanceDrumBy(int m) noexcept
{
    // The modulo lets m exceed the length. Example: length 4, position 1, m 3 gives -2, then 2.
    mPosition -= m % mLength;
    if (mPosition < 0)
        mPosition += mLength;
    mReadPtr = mDrum.get() + mPosition;
}

void CEffDelayBase::_ProcessSample(float**, float**, int, int, int) noexcept {}

void CEffDelayBase::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    CEffTryLock lock(mLock);
    if (!lock.IsLocked() || !mDrum)
    {
        ClearChannels(out, numOut, numSamples);
        return;
    }
    // Processing comes before the move, so a sample written at offset 0 for sample i is read at
    // offset 1 for sample i + 1.
    for (int i = 0; i < numSamples; ++i)
    {
        _ProcessSample(in, out, numIn, numOut, i);
        _AdvanceDrum();
    }
}

// ---------------------------------------------------------------- power of two

CEffDelayBaseBin::CEffDelayBaseBin(CKivoProcessor* owner, int sampleRate) noexcept : CEffBase(owner, sampleRate) {}

CEffDelayBaseBin::~CEffDelayBaseBin() = default;

int CEffDelayBaseBin::_NextBinary(int n) noexcept
{
    // Starting at 2 keeps the mask at least 1. Example: n 5 gives 8, n 8 stays 8, and n of 2 or
    // less gives 2.
    int size = 2;
    while (size < n && size < kMaxDrum)
        size *= 2;
    return size;
}

void CEffDelayBaseBin::_AllocDrum(int length)
{
    mDrum.reset();
    // The request is kept as given, while reads and writes use the rounded allocation.
    mRequested = length;
    mAllocLength = _NextBinary(length);
    mMask = static_cast<unsigned>(mAllocLength - 1);
    mDrum = NewZeroedFloats(static_cast<size_t>(mAllocLength));
    mPosition = 0;
}

void CEffDelayBaseBin::_FreeDrum() noexcept
{
    mDrum.reset();
    mPosition = 0;
}

void CEffDelayBaseBin::_ClearDrum() noexcept
{
    if (mDrum)
        std::memset(mDrum.get(), 0, sizeof(float) * static_cast<size_t>(mAllocLength));
}

void CEffDelayBaseBin::Reset() noexcept
{
    _ClearDrum();
}

void CEffDelayBaseBin::_ToDrumRun(int k, const float* src, int m) noexcept
{
    // The mask brings the start into range, and StoreDescending then wraps downwards from 0 to
    // allocated length - 1.
    StoreDescending(mDrum.get(), mAllocLength, static_cast<int>(static_cast<unsigned>(k + mPosition) & mMask), src, m);
}

void CEffDelayBaseBin::_FromDrumRun(int k, float* dst, int m) const noexcept
{
    LoadDescending(mDrum.get(), mAllocLength, static_cast<int>(static_cast<unsigned>(k + mPosition) & mMask), dst, m);
}

void CEffDelayBaseBin::_ProcessSample(float**, float**, int, int, int) noexcept {}

void CEffDelayBaseBin::ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept
{
    CEffTryLock lock(mLock);
    if (!lock.IsLocked() || !mDrum)
    {
        ClearChannels(out, numOut, numSamples);
        return;
    }
    for (int i = 0; i < numSamples; ++i)
    {
        _ProcessSample(in, out, numIn, numOut, i);
        // Moves the position down by one and wraps it from 0 to the mask.
        _AdvanceDrum();
    }
}
