#pragma once
// Root of every effect unit of the engine.
//
// A unit reads a list of input channel pointers and writes a list of output
// channel pointers, all as long as the block; in and out may name the same
// buffers. It keeps its owner (not owned), its sample rate and its own
// recursive lock.
//
// Threading: ProcessBlock and Reset run on the audio thread, are noexcept and
// never allocate. The units the engine runs per block (tap delays,
// convolution, late reverberation, delays, the advanced centre) take no lock
// there at all: their control side builds new settings, tables, engines and
// drums off the audio thread and hands them over through atomic slots that
// the block takes at its start (LatestSlot.h), so a rebuild never costs the
// audio thread a block. The unit lock serialises the control side, and guards
// the older units whose blocks still only try it (CEffLock::tryEnter).
// SetSampleRate and _OnSampleRate run on a control thread and may allocate.

#include <atomic>
#include <mutex>

class CKivoProcessor;

// The unit lock: recursive, with both the standard Lockable names (for
// std::scoped_lock / std::unique_lock) and the enter/exit names used across
// the engine.
class CEffLock
{
public:
    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
    bool try_lock() { return mMutex.try_lock(); }
    void enter() { mMutex.lock(); }
    void exit() { mMutex.unlock(); }
    bool tryEnter() { return mMutex.try_lock(); }

private:
    std::recursive_mutex mMutex;
};

// Holds the lock if it could be taken without waiting.
class CEffTryLock
{
public:
    explicit CEffTryLock(CEffLock& lock) noexcept : mLock(lock), mHeld(lock.try_lock()) {}
    ~CEffTryLock()
    {
        if (mHeld)
            mLock.unlock();
    }
    bool IsLocked() const noexcept { return mHeld; }
    CEffTryLock(const CEffTryLock&) = delete;
    CEffTryLock& operator=(const CEffTryLock&) = delete;

private:
    CEffLock& mLock;
    bool mHeld;
};

class CEffBase
{
public:
    CEffBase(CKivoProcessor* owner, int sampleRate) noexcept;
    virtual ~CEffBase();
    CEffBase(const CEffBase&) = delete;
    CEffBase& operator=(const CEffBase&) = delete;

    // Processes numSamples samples from in[0..numIn-1] into out[0..numOut-1].
    virtual void ProcessBlock(float** in, float** out, int numIn, int numOut, int numSamples) noexcept = 0;
    // Forgets all audio history.
    virtual void Reset() noexcept = 0;
    // Any thread, lock-free: at its next block a unit that holds history
    // forgets it and lets the input set in again without a step (one that
    // holds none starts as a new unit would). For a unit whose input changes
    // at a switch made while the output is silent (another layout, or the
    // signal shifted by a latency): its history would hold a splice of old
    // and new input, heard as a step when an echo brings it round after the
    // output has come back. A unit without such echoes keeps its history
    // (the base does nothing).
    virtual void RestartInput() noexcept {}
    // Any thread, lock-free: the unit's input fades in from its next block
    // on, for a unit that starts while the user listens (its echoes would
    // set in with a step each). A unit without such echoes ignores it.
    virtual void StartWithInputFade() noexcept {}

    // Stores a new rate; when it differs from the old one returns
    // _OnSampleRate(old rate), else true.
    bool SetSampleRate(int rate);
    int GetSampleRate() const noexcept { return mSampleRate.load(std::memory_order_relaxed); }
    CKivoProcessor* GetOwner() const noexcept { return mOwner; }
    CEffLock& GetLock() noexcept { return mLock; }

    // (int)(rate * ms / 1000 + 0.5) in single precision, truncated towards 0.
    int _MsToSamples(float ms) const noexcept;
    // n * 1000 / rate; 0 when the rate is not positive.
    float _SamplesToMs(int n) const noexcept;

protected:
    // Called after a rate change with the previous rate; the base does nothing.
    virtual bool _OnSampleRate(int oldRate);

    CEffLock mLock; // guards the unit's processing and its configuration

private:
    CKivoProcessor* mOwner;        // processor that created the unit; not owned
    std::atomic<int> mSampleRate;  // Hz
};
