#include "UnitHandOver.h"

#include <atomic>

namespace {

// Set while this thread runs one of the processor's audio callbacks: units
// retired then go to the deletion list instead of being deleted.
thread_local bool t_inAudioCallback = false;

} // namespace

CUnitHandOver::ScopedAudioCallback::ScopedAudioCallback() noexcept : _previous(t_inAudioCallback)
{
    t_inAudioCallback = true;
}

CUnitHandOver::ScopedAudioCallback::~ScopedAudioCallback() { t_inAudioCallback = _previous; }

bool CUnitHandOver::InAudioCallback() noexcept { return t_inAudioCallback; }

void CUnitHandOver::HandOver(CEffBase*& pending, CEffBase* unit)
{
    // The caller keeps blocks from taking units over meanwhile (a unit
    // change); the slot is read without a lock on the control side too.
    CEffBase* const replaced = std::atomic_ref<CEffBase*>(pending).exchange(unit, std::memory_order_acq_rel);
    Retire(replaced);
}

void CUnitHandOver::HandOver(CEffBase*& pendingA, CEffBase* unitA, CEffBase*& pendingB, CEffBase* unitB)
{
    CEffBase* const replacedA = std::atomic_ref<CEffBase*>(pendingA).exchange(unitA, std::memory_order_acq_rel);
    CEffBase* const replacedB = std::atomic_ref<CEffBase*>(pendingB).exchange(unitB, std::memory_order_acq_rel);
    Retire(replacedA);
    Retire(replacedB);
}

bool CUnitHandOver::Promote(CEffBase*& current, CEffBase*& pending) noexcept
{
    if (pending == nullptr)
        return true;
    if (current != nullptr && !Retire(current))
        return false; // the deletion list is full: try again at the next block
    // Atomic stores: the control model reads the slots without the lock
    // (CQPControl::_Newest), current first, so that it never finds neither.
    std::atomic_ref<CEffBase*>(current).store(pending, std::memory_order_release);
    std::atomic_ref<CEffBase*>(pending).store(nullptr, std::memory_order_release);
    return true;
}

int CUnitHandOver::DeleteRetired(bool all)
{
    jassert(!t_inAudioCallback);
    return all ? _retired.deleteAll() : (_retired.deleteOne() ? 1 : 0);
}

bool CUnitHandOver::Retire(CEffBase* unit)
{
    if (unit == nullptr)
        return true;
    if (t_inAudioCallback)
        return _retired.push(unit);
    delete unit;
    return true;
}
