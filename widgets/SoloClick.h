#pragma once
// The solo button's click rule, over any processor that is also the LIPC
// client (offline parameter 0 holds the client state flags) and has
// parameter objects: option asks the session for solo-safe handling (0x100),
// command flips the solo-safe flag (0x10000), a plain click sets the DAW's
// solo parameter to the button's new state.

#include "KitModifiers.h"
#include "MuteSolo.h"
#include "lipc/lipc_gain.h"

namespace Kivo {

template <typename Processor>
void soloButtonClicked(Processor& processor, SoloButton& button, int parameterIndex)
{
    int flags = static_cast<int>(LIPC::round(processor.getOfflineParameter(0)));
    const int mods = Modifiers::fromJuce(button.modifier());
    if ((mods & Modifiers::option) != 0)
    {
        processor.setOfflineParameter(0, static_cast<float>(flags | 0x100));
        return;
    }
    if ((mods & Modifiers::command) != 0)
    {
        flags ^= ClientFlags::soloSafe;
        processor.setOfflineParameter(0, static_cast<float>(flags));
        return;
    }
    const auto& parameters = processor.getParameters();
    if (parameterIndex >= 0 && parameterIndex < parameters.size())
        parameters[parameterIndex]->setValueNotifyingHost(button.getState() == SoloButton::on ? 1.0f : 0.0f);
}

} // namespace Kivo
