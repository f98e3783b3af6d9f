#pragma once
// CLatestSlot: hands the newest of a series of values from one writer to one
// reader without a lock, a wait or an allocation (a triple buffer).
//
// Three copies of T: the reader's, the writer's and one in between. The
// writer fills its copy and publishes it by swapping it with the one in
// between; the reader takes the newest by swapping its own copy with the one
// in between when that one is new. Neither ever touches the other's copy, so
// the reader may keep reading its copy for as long as it likes, and a value
// the writer publishes twice before the reader looks is simply replaced.
//
// Threading: Write/Publish from one thread at a time (the caller serialises
// its writers); Take/Read from one thread at a time. The swaps are
// sequentially consistent, so a writer that publishes and then reads the
// reader's block counter knows that every block starting after that reads
// the new value (see CEffLate's block gap).

#include <array>
#include <atomic>

template <typename T>
class CLatestSlot
{
public:
    CLatestSlot() = default;
    CLatestSlot(const CLatestSlot&) = delete;
    CLatestSlot& operator=(const CLatestSlot&) = delete;

    // Writer: the copy to fill before Publish (it holds an older value).
    T& Write() noexcept { return mSlots[static_cast<size_t>(mBack)]; }
    void Publish() noexcept { mBack = mMiddle.exchange(mBack | kNew) & kIndex; }

    // Reader: makes the newest published value the one Read returns; false
    // when nothing was published since the last Take.
    bool Take() noexcept
    {
        // Sequentially consistent, like the swaps: a block counter the
        // reader bumped before must be ordered against this look.
        if ((mMiddle.load() & kNew) == 0)
            return false;
        mFront = mMiddle.exchange(mFront) & kIndex;
        return true;
    }
    const T& Read() const noexcept { return mSlots[static_cast<size_t>(mFront)]; }

private:
    static constexpr int kIndex = 3;
    static constexpr int kNew = 4;

    std::array<T, 3> mSlots{};
    std::atomic<int> mMiddle{1}; // index of the copy in between, plus kNew when unread
    int mFront = 0;              // the reader's copy
    int mBack = 2;               // the writer's copy
};
