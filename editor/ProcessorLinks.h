#pragma once
// What the editor reads of the processor's session role (mixer clients, the
// DAW-values slot, the DAW-volume link word, the bus, whether the graph host
// is installed), in one place, so the pages and their tests share one reading.

#include "PluginProcessor.h"

#include <juce_core/juce_core.h>

namespace ProcessorLinks {

// A mixer client is active and the DAW-values slot lies below the block
// size minus 8 (the Fader Link LED and the follow switch).
inline bool faderLinkAvailable(const CQPProcessor& p) noexcept
{
    // A slot of -1 (none yet) counts as below the limit, as the LED has it.
    return p.getActiveMixerCount() > 0 && p.getDawSlot() < p.getBlockSize() - 8;
}

// The DAW-volume link word (0 while the DAW's volume does not drive the
// plug-in; bits 0x4 and 0x8 change how the level fader is held).
inline int dawVolumeLink(const CQPProcessor& p) noexcept
{
    return p.getFaderLinkFlags();
}

// The graph host program is not installed: the connection display stays
// hidden.
inline bool hostMissing(const CQPProcessor& p) noexcept
{
    return p.isHostMissing();
}

// The bus client this plug-in sends to: the first bus among its connections
// while connected, else the bus the control model keeps.
inline juce::String bus(const CQPProcessor& p)
{
    if (const LIPC::ClientID connected = p.getBus(); connected.isDefined())
        return juce::String::fromUTF8(connected.c_str());
    const CQPControl* control = p.getControl();
    return control != nullptr ? control->GetBusName() : juce::String();
}

// The modes as the control model keeps them (what the state saves as
// "Input_Mode", "Output_Mode" and "Center_Mode"). Once the state is applied
// the processor's copies hold the same, with the changes the control thread
// has still to make over them, and are read without the control mutex (a
// room load holds it for as long as it takes); before, a restored state
// lives only in the model's record (read without waiting for its mutex).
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
        const CQPControl::SModes saved = control->GetSavedModes();
        return {saved.input, saved.output, saved.centre};
    }
    Modes m{p.getInputMode(), p.getOutputMode(), p.getCenterMode()};
    // A change the control thread has still to make shows as asked for.
    if (const CQPControl* control = p.getControl())
    {
        const CQPControl::SModeRequests asked = control->GetRequestedModes();
        m.input = asked.input >= 0 ? asked.input : m.input;
        m.output = asked.output >= 0 ? asked.output : m.output;
        m.center = asked.centre >= 0 ? asked.centre : m.center;
    }
    return m;
}

} // namespace ProcessorLinks
