/*
 * Holds the largest of the last n block peaks in a ring of n entries, keeping the index of the
 * maximum so that most new peaks cost one comparison and a rescan runs only when the held maximum
 * itself is overwritten by a lower peak. After each addPeak, the maximum is published through a
 * relaxed atomic for readers on other threads. A change of count clears the ring, because the old
 * indices may lie past the new end.
 */
#include "PeakSustainer.h"

#include <algorithm>

PeakSustainer::PeakSustainer() noexcept = default;

void PeakSustainer::setNumSustainBlocks(int n) noexcept
{
    n = std::clamp(n, 1, kMaxBlocks);
    if (n == mCount)
        return;
    mCount = n;
    clearHistory();
}

void PeakSustainer::clearHistory() noexcept
{
    std::fill(mHistory.begin(), mHistory.end(), 0.0f);
    mWriteIndex = 0;
    mMaxIndex = 0;
    mSustained.store(0.0f, std::memory_order_relaxed);
}

void PeakSustainer::addPeak(float p) noexcept
{
    if (mMaxIndex != mWriteIndex)
    {
        // Ties move the maximum to the newest entry, so an equal peak is held for the full n
        // blocks from now.
        if (p >= mHistory[static_cast<size_t>(mMaxIndex)])
            mMaxIndex = mWriteIndex;
        mHistory[static_cast<size_t>(mWriteIndex)] = p;
    }
    else
    {
        // The held maximum is being overwritten: when the new peak is lower,
        // look back through the others for the largest.
        const float replaced = mHistory[static_cast<size_t>(mWriteIndex)];
        mHistory[static_cast<size_t>(mWriteIndex)] = p;
        if (p < replaced)
        {
            float best = p;
            int index = mWriteIndex;
            // Scans backwards from the newest entry, and strict greater-than keeps the newest of
            // equal values. Example: n 3, ring 0.5, 0.2, 0.1 with the maximum at 0 and writing at
            // 0; p 0.3 replaces 0.5, neither 0.1 nor 0.2 beats it, so the maximum stays at 0 with
            // 0.3.
            for (int k = 1; k < mCount; ++k)
            {
                index = (index == 0) ? mCount - 1 : index - 1;
                if (mHistory[static_cast<size_t>(index)] > best)
                {
                    best = mHistory[static_cast<size_t>(index)];
                    mMaxIndex = index;
                }
            }
        }
    }
    mWriteIndex = (mWriteIndex + 1) % mCount;
    mSustained.store(mHistory[static_cast<size_t>(mMaxIndex)], std::memory_order_relaxed);
}
