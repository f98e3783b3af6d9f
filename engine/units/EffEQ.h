#pragma once
// CEffIIR: the engine's recursive filter unit, first or second order, of a type
// fixed at construction, with its own state for up to 15 channels.
//
// The second-order types are the Audio EQ Cookbook biquads (ω = f · 6.28318 /
// rate); the first-order types are bilinear sections without pre-warping.
// Direct Form II in single precision; the state carries over from block to
// block. A new second-order design is not taken at once: the coefficients
// glide to it over kGlideMs, so a Bass or Treble move never steps.
//
// Threading: SetParameters / SetType / Calc run on a control thread under the
// unit lock and publish each coefficient as one atomic store. ProcessBlock and
// Reset run on the audio thread, take no lock, never allocate; ProcessBlock
// reads the coefficients once at the start of the block.

#include "EffBase.h"

#include <atomic>

class CEffIIR : public CEffBase
{
public:
    enum EType : int
    {
        kOff = 0,
        kLowPass1 = 1,
        kHighPass1 = 2,
        kLowPass = 3,
        kHighPass = 4,
        kLowShelf = 5,
        kHighShelf = 6,
        kPeaking = 7,
        kNotch = 8,
    };
    static constexpr int kMaxChannels = 15;
    static constexpr float kGlideMs = 10.0f; // a new second-order design is reached over this time

    CEffIIR(CKivoProcessor* owner, int sampleRate, int type);

    // Frequency in Hz, gain in dB, quality factor; recomputes the coefficients.
    void SetParameters(float frequency, float gainDb, float q);
    void SetType(int type);
    // Recomputes the coefficients from type, frequency, gain, Q and the rate.
    // The frequency is designed at no less than 0.0002 of the rate and, for
    // the second-order types, no more than 0.45 of it (below half the rate,
    // where the design stays stable), so a filter meant for a higher rate
    // acts at the top of the band this rate has. A design that would not be
    // finite or stable (rate 0, Q 0 or below, ...) keeps the previous
    // coefficients.
    void Calc();
    // [audio, or a thread holding the processor's gate while no block runs]
    // A new gain, as the processor's block follows its settings: the design
    // is recomputed without the unit's lock, which the configuration setters
    // above take; nothing else writes the unit meanwhile.
    void SetGainInBlock(float gainDb) noexcept;

    // Filters channels 0 .. min(numIn, numOut, 15) - 1; other channels are
    // not touched. Order 0 writes nothing.
    void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept override;
    // Clears the state of all channels.
    void Reset() noexcept override;

    int GetType() const noexcept { return mType; }
    int GetOrder() const noexcept { return mOrder.load(std::memory_order_relaxed); }
    float GetFrequency() const noexcept { return mFrequency; }
    float GetGain() const noexcept { return mGain; }
    float GetQ() const noexcept { return mQ; }

protected:
    bool _OnSampleRate(int oldRate) override;
    // Calc's design, its caller keeping other writers away.
    void _Design() noexcept;

private:
    // Audio thread: whether the design glides in this block (and the glide
    // it follows), the design at a glide position, one gliding block.
    bool _FollowCoefficients(const float* coef) noexcept;
    void _GlideAt(int position, float* coef) const noexcept;
    void _GlideBlock(const float* const* x, float* const* y, const int* index, int count, int n) noexcept;

    float mState[kMaxChannels][3] = {}; // per channel: last intermediate value, w1, w2
    // The second-order glide (audio thread).
    float mGlideFrom[5] = {};
    float mGlideTo[5] = {};
    int mGlidePosition = 0;
    int mGlideLength = 0;
    bool mGlideValid = false;           // a block has taken a design
    int mType;                          // 0..8
    std::atomic<int> mOrder{0};         // 0 (off), 1 or 2
    float mGain = 0.0f;                 // dB
    float mQ = 1.0f;
    float mFrequency = 1000.0f;         // Hz
    std::atomic<float> mCoef1[3];       // b0, b1, a1 (normalised)
    std::atomic<float> mCoef2[5];       // b0, b1, b2, a1, a2 (normalised)
};
