// Clearing the fixed units' history for an edit of the block state.
#include "BlockEditKinds.h"

#include "DelayFixedUnits.h"

#include <memory>
#include <type_traits>

void SBlockEditKinds::ResetFixedUnitsOf(CFixedUnits& fixed, unsigned which, bool audioThread) noexcept
{
    // The audio thread clears at once; another thread asks the delays to
    // clear at their next block (the filters only while no block runs).
    auto clear = [audioThread](auto& unit) {
        if (!unit)
            return;
        if constexpr (std::is_same_v<std::decay_t<decltype(*unit)>, CEffDelay>)
        {
            if (!audioThread)
            {
                unit->RequestReset();
                return;
            }
        }
        unit->Reset();
    };
    if ((which & kFixedShelves) != 0)
    {
        clear(fixed.bassShelf);
        clear(fixed.trebleShelf);
    }
    // A delay cleared while the user listens lets its input set in over
    // 15 ms, else it would step in once the delay has passed: the top's
    // 15 ms, right at the end of a switch's fade in.
    const auto clearDelay = [&](std::unique_ptr<CEffDelay>& d) {
        clear(d);
        if (d && (which & kFadeCleared) != 0)
            d->StartWithInputFade();
    };
    if ((which & kFixedTopDelay) != 0)
        clearDelay(fixed.delayT);
    if ((which & kFixedRearCentres) != 0)
    {
        clearDelay(fixed.delayHCs);
        clearDelay(fixed.delayCs);
    }
    if ((which & kFixedLatencyDelays) != 0)
    {
        clear(fixed.compDelayA);
        clear(fixed.compDelayB);
        clear(fixed.compDelay1);
        for (auto& d : fixed.compDelays2)
            clear(d);
    }
    // The delays of the top and the derived centres hold what the effect
    // units gave before a switch, which would play out after the fade in:
    // they restart with the units, their input fading in.
    if ((which & kUnitInputs) != 0)
        for (CEffDelay* d : {fixed.delayT.get(), fixed.delayHCs.get(), fixed.delayCs.get()})
            if (d != nullptr)
                d->RestartInput();
}

