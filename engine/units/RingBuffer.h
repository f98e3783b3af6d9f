#pragma once
// The two ring buffers ("drums") that carry every delay of the engine.
//
// Both process a block one sample at a time: ProcessBlock calls the virtual
// _ProcessSample for each sample and then moves the drum one place. Because
// the position runs downwards, a sample written at offset k is found at offset
// k + d after d further samples; a subclass writes new input at small offsets
// and reads history at larger ones.
//
// CEffDelayBase stores every sample twice (the mirror), so any run of up to one
// drum length from the read pointer is contiguous memory: readers take runs of
// taps without a modulo or a wrap test.
// CEffDelayBaseBin uses a power-of-two drum addressed through a mask.
//
// Threading: the drum is allocated by _AllocDrum on a control thread (at
// construction, preparation or under the unit lock), never during a block.
// ProcessBlock try-locks the unit; when a control thread holds it the block
// comes out silent instead of waiting. The drum operations take no lock.

#include "EffBase.h"

#include <algorithm>
#include <memory>

// The drums run downwards: the place of sample j of a run is start - j,
// wrapping from 0 to size - 1. At most two contiguous pieces (m <= size).
inline void StoreDescending(float* drum, int size, int start, const float* src, int m) noexcept
{
    const int first = std::min(m, start + 1);
    float* d = drum + start;
    for (int j = 0; j < first; ++j)
        d[-j] = src[j];
    d = drum + size - 1;
    for (int j = first; j < m; ++j)
        d[first - j] = src[j];
}

inline void LoadDescending(const float* drum, int size, int start, float* dst, int m) noexcept
{
    const int first = std::min(m, start + 1);
    const float* d = drum + start;
    for (int j = 0; j < first; ++j)
        dst[j] = d[-j];
    d = drum + size - 1;
    for (int j = first; j < m; ++j)
        dst[j] = d[first - j];
}

class CEffDelayBase : public CEffBase
{
public:
    CEffDelayBase(CKivoProcessor* owner, int sampleRate) noexcept;
    ~CEffDelayBase() override;

    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;
    // Zeroes the whole drum.
    void Reset() noexcept override;

    // Frees any drum and allocates a zeroed one of 2 * length places
    // (length at least 1); position 0.
    void _AllocDrum(int length);
    void _FreeDrum() noexcept;
    void _ClearDrum() noexcept;
    // Zeroes the m samples at offsets k .. k + m - 1 and their mirror places
    // (0 <= k, k + m <= length; out of range, nothing).
    void _ClearDrumRange(int k, int m) noexcept;
    // Moves the drum one place; returns the new read pointer.
    float* _AdvanceDrum() noexcept;
    // Stores v at offset k (0..length-1) and at its mirror place.
    void _ToDrum(int k, float v) noexcept
    {
        int i = mPosition + k;
        mDrum[i] = v;
        i += mLength;
        if (i >= mAllocLength)
            i -= mAllocLength;
        mDrum[i] = v;
    }
    // The sample at offset k (0..length-1); written k moves ago at offset 0.
    float _FromDrum(int k) const noexcept { return mReadPtr[k]; }
    // Start of a contiguous run of up to length - k samples at offset k.
    float* _DrumPtr(int k) const noexcept { return mReadPtr + k; }

    // Block forms of the above for m samples (1 <= m <= length, k in
    // 0..length-1), the drum standing still meanwhile: _ToDrumRun stores
    // src[j] where _ToDrum(k, src[j]) would store it after j moves;
    // _FromDrumRun reads dst[j] where _FromDrum(k) would read after j moves
    // (writes made in between are seen only if made before the call);
    // _AdvanceDrumBy(m) then makes the m moves.
    void _ToDrumRun(int k, const float* src, int m) noexcept;
    void _FromDrumRun(int k, float* dst, int m) const noexcept;
    void _AdvanceDrumBy(int m) noexcept;

    bool HasDrum() const noexcept { return mDrum != nullptr; }
    int GetDrumLength() const noexcept { return mLength; }
    int GetDrumPosition() const noexcept { return mPosition; }

protected:
    virtual void _ProcessSample(float** in, float** out, int numIn, int numOut, int index) noexcept;

private:
    std::unique_ptr<float[]> mDrum; // 2 * length floats, or none
    int mPosition = 0;              // 0 .. length - 1
    float* mReadPtr = nullptr;      // drum + position
    int mLength = 0;                // drum length in samples
    int mAllocLength = 0;           // 2 * length
};

class CEffDelayBaseBin : public CEffBase
{
public:
    // Longest drum: a longer request still gets this many places.
    static constexpr int kMaxDrum = 1 << 30;

    CEffDelayBaseBin(CKivoProcessor* owner, int sampleRate) noexcept;
    ~CEffDelayBaseBin() override;

    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;
    void Reset() noexcept override;

    // Frees any drum; allocates _NextBinary(length) zeroed places; position 0.
    void _AllocDrum(int length);
    void _FreeDrum() noexcept;
    void _ClearDrum() noexcept;
    // Moves the drum one place; returns the new position.
    int _AdvanceDrum() noexcept
    {
        mPosition = mPosition <= 0 ? mMask : mPosition - 1;
        return mPosition;
    }
    void _ToDrum(int k, float v) noexcept { mDrum[static_cast<unsigned>(k + mPosition) & mMask] = v; }
    float _FromDrum(int k) const noexcept { return mDrum[static_cast<unsigned>(k + mPosition) & mMask]; }

    // Block forms for m samples (1 <= m <= allocated length), as those of
    // CEffDelayBase: src[j] / dst[j] at offset k as after j moves, the drum
    // standing still meanwhile; _AdvanceDrumBy(m) then makes the m moves.
    void _ToDrumRun(int k, const float* src, int m) noexcept;
    void _FromDrumRun(int k, float* dst, int m) const noexcept;
    void _AdvanceDrumBy(int m) noexcept { mPosition = static_cast<int>(static_cast<unsigned>(mPosition - m) & mMask); }

    // Smallest power of two from 2 upwards that is at least n, at most 2^30.
    static int _NextBinary(int n) noexcept;

    bool HasDrum() const noexcept { return mDrum != nullptr; }
    int GetRequestedLength() const noexcept { return mRequested; }
    int GetAllocatedLength() const noexcept { return mAllocLength; }

protected:
    virtual void _ProcessSample(float** in, float** out, int numIn, int numOut, int index) noexcept;

private:
    std::unique_ptr<float[]> mDrum; // allocated-length floats, or none
    int mPosition = 0;              // 0 .. allocated length - 1
    int mRequested = 0;             // the length asked for
    int mAllocLength = 0;           // power of two
    unsigned mMask = 0;             // allocated length - 1
};

// Zeroes numSamples samples of the first numOut channels (null channels are
// skipped). Shared by the units' silent paths.
void ClearChannels(float** out, int numOut, int numSamples) noexcept;
