#pragma once
// CDeletionList: retired objects waiting to be deleted off the audio thread.
//
// The audio thread retires the unit it replaces with push() (a control
// thread may too, for one no block took), which neither allocates nor
// waits: it claims a free slot of a fixed array with one compare-and-swap.
// When every slot is taken push() refuses, and the caller keeps the unit
// where it was until a later block (a control thread deletes it at once). A timer on the message
// thread (or any thread other than the audio thread) empties the list with
// deleteAll(); destructors of retired units (which may join worker threads)
// therefore never run on the audio thread.

#include <array>
#include <atomic>
#include <cstddef>

template <typename T, std::size_t Capacity>
class CDeletionList
{
public:
    CDeletionList() = default;
    ~CDeletionList() { deleteAll(); }
    CDeletionList(const CDeletionList&) = delete;
    CDeletionList& operator=(const CDeletionList&) = delete;

    static constexpr std::size_t capacity() noexcept { return Capacity; }

    // Any thread, wait-free. Takes ownership on success; false (ownership
    // stays with the caller) when the list is full. Null is accepted and
    // ignored.
    bool push(T* object) noexcept
    {
        if (object == nullptr)
            return true;
        for (auto& slot : _slots)
        {
            T* expected = nullptr;
            if (slot.load(std::memory_order_relaxed) == nullptr
                && slot.compare_exchange_strong(expected, object, std::memory_order_acq_rel))
                return true;
        }
        return false;
    }

    // Not on the audio thread. Deletes every listed object; returns how many.
    int deleteAll()
    {
        int deleted = 0;
        for (auto& slot : _slots)
            if (T* object = slot.exchange(nullptr, std::memory_order_acq_rel))
            {
                delete object;
                ++deleted;
            }
        return deleted;
    }

    // Not on the audio thread. Deletes one listed object, if any.
    bool deleteOne()
    {
        for (auto& slot : _slots)
            if (T* object = slot.exchange(nullptr, std::memory_order_acq_rel))
            {
                delete object;
                return true;
            }
        return false;
    }

    // Number of objects waiting (a snapshot).
    int size() const noexcept
    {
        int n = 0;
        for (const auto& slot : _slots)
            n += (slot.load(std::memory_order_relaxed) != nullptr) ? 1 : 0;
        return n;
    }

private:
    std::array<std::atomic<T*>, Capacity> _slots{}; // null = free
};
