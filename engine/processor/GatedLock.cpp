/*
 * Implements both sides of the processor lock. Control threads serialize through the critical
 * section, then raise the held word and wait for the inside word to drop. A block raises inside
 * and backs out if held is set. A per-thread mark set by ScopedBlock lets control calls made from
 * inside a block skip all of this. The depth counter makes the lock recursive, and only the
 * outermost take and release touch the atomics.
 */
#include "GatedLock.h"

#include <chrono>
#include <thread>

bool CGatedLock::InBlockHere() const noexcept { return ScopedBlock::Mark::Current() == this; }

void CGatedLock::enter() const noexcept
{
    if (InBlockHere())
        return;
    // Every enter, nested or not, takes the critical section once, so each exit must release it
    // once, after the depth bookkeeping.
    _control.enter();
    if (_depth++ > 0)
        return;
    _owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    _holds.fetch_add(1, std::memory_order_relaxed);
    _held.store(1, std::memory_order_seq_cst);
    WaitForBlockOutside();
}

void CGatedLock::WaitForBlockOutside() const noexcept
{
    if (InBlockHere())
        return;
    // A block inside ends within its own length; the first rounds only yield,
    // as most waits begin between two blocks.
    for (int round = 0; _inside.load(std::memory_order_seq_cst) != 0; ++round)
    {
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void CGatedLock::exit() const noexcept
{
    if (InBlockHere())
        return;
    if (--_depth == 0)
    {
        _owner.store(std::thread::id(), std::memory_order_relaxed);
        _held.store(0, std::memory_order_release);
    }
    _control.exit();
}

bool CGatedLock::tryEnter() const noexcept
{
    if (InBlockHere())
        return true;
    if (!_control.tryEnter())
        return false;
    // A nested try by the holder only deepens the lock. An outer try finds a block inside,
    // withdraws its held flag and releases the critical section without waiting, and does not
    // count that attempt as a hold.
    if (_depth == 0)
    {
        _held.store(1, std::memory_order_seq_cst);
        if (_inside.load(std::memory_order_seq_cst) != 0)
        {
            _held.store(0, std::memory_order_release);
            _control.exit();
            return false;
        }
        _owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        _holds.fetch_add(1, std::memory_order_relaxed);
    }
    ++_depth;
    return true;
}

bool CGatedLock::TryPass() noexcept
{
    _inside.store(1, std::memory_order_seq_cst);
    if (_held.load(std::memory_order_seq_cst) == 0)
        return true;
    _inside.store(0, std::memory_order_release);
    return false;
}

// With no patience there is one try. Otherwise the loop sleeps in 50 µs steps while held is set
// and tries again. The deadline bounds both loops, so a hold longer than the patience still ends
// in a miss.
bool CGatedLock::ScopedBlock::Pass(CGatedLock& lock, int patienceMs) noexcept
{
    bool entered = lock.TryPass();
    if (!entered && patienceMs > 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        while (!entered && std::chrono::steady_clock::now() < deadline)
        {
            while (lock._held.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            entered = lock.TryPass();
        }
    }
    return entered;
}

// _mark is initialized from _entered, so it must stay declared after _entered.
CGatedLock::ScopedBlock::ScopedBlock(CGatedLock& lock, int patienceMs) noexcept
    : _lock(lock),
      _entered(Pass(lock, patienceMs)),
      _mark(&lock, _entered)
{
}

CGatedLock::ScopedBlock::~ScopedBlock()
{
    if (_entered)
        _lock._inside.store(0, std::memory_order_release);
}
