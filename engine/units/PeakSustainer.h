#pragma once
// PeakSustainer: the held peak over the last n block peaks (n = 1..1024).
//
// The audio thread feeds one peak per block with addPeak; the editor and the
// fader link read getSustainedPeak from other threads. The history is a fixed
// array, so neither setNumSustainBlocks nor addPeak allocates. Threading:
// addPeak, setNumSustainBlocks and clearHistory come from one thread at a
// time (the audio thread, or the preparing thread while no block runs);
// getSustainedPeak may be called from any thread at any time.

#include <array>
#include <atomic>

class PeakSustainer
{
public:
    static constexpr int kMaxBlocks = 1024;

    PeakSustainer() noexcept;

    // Limits n to 1..1024; a new count clears the history.
    void setNumSustainBlocks(int n) noexcept;
    int getNumSustainBlocks() const noexcept { return mCount; }
    void clearHistory() noexcept;
    void addPeak(float p) noexcept;
    float getSustainedPeak() const noexcept { return mSustained.load(std::memory_order_relaxed); }

private:
    int mCount = 1;                          // n, blocks held
    std::array<float, kMaxBlocks> mHistory{}; // the last n peaks, ring
    int mWriteIndex = 0;                     // next entry to overwrite
    int mMaxIndex = 0;                       // entry holding the maximum
    std::atomic<float> mSustained{0.0f};     // mHistory[mMaxIndex], for readers
};
