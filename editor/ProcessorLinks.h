#pragma once
// What the editor reads of the processor's session role (mixer clients, the
// DAW-values slot, the DAW-volume link word, the bus, whether the graph host
// is installed), in one place. The session role of the processor does not
// publish these fields yet, so the answers here are those of a plug-in that
// no mixer drives: no fader link, no DAW-volume link, the host taken as
// installed, the bus as the control model keeps it.

#include "PluginProcessor.h"

#include <juce_core/juce_core.h>

namespace ProcessorLinks {

// A mixer client is active and the DAW-values slot lies below the block
// size minus 8 (the Fader Link LED and the follow switch).
inline bool faderLinkAvailable(const CQPProcessor&) noexcept
{
    return false;
}

// The DAW-volume link word (0 while the DAW's volume does not drive the
// plug-in; bits 0x4 and 0x8 change how the level fader is held).
inline int dawVolumeLink(const CQPProcessor&) noexcept
{
    return 0;
}

// The graph host program is not installed: the connection display stays
// hidden.
inline bool hostMissing(const CQPProcessor&) noexcept
{
    return false;
}

// The bus client chosen for this plug-in.
inline juce::String bus(const CQPProcessor& p)
{
    const CQPControl* control = p.getControl();
    return control != nullptr ? control->GetBusName() : juce::String();
}

// The modes as the control model keeps them (what the state saves as
// "Input_Mode", "Output_Mode" and "Center_Mode"). Once the state is applied
// the processor's copies hold the same and are read without a lock (a room
// load holds the control model's lock for as long as it takes); before, a
// restored state lives only in the model's record.
struct Modes
{
    int input = 1;
    int output = 3;
    int center = 0;
};
inline Modes modes(const CQPProcessor& p)
{
    if (const CQPControl* control = p.getControl(); control != nullptr && !control->IsStateApplied())
    {
        CQPControl::_SQPState s;
        control->_GetState(s);
        return {s.nInputMode, s.nOutputMode, s.nCenterMode};
    }
    return {p.getInputMode(), p.getOutputMode(), p.getCenterMode()};
}

} // namespace ProcessorLinks
