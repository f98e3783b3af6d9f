/*
 * Translates between JUCE's raw modifier flags and the kit's bits in both directions, with one bit
 * test per key. On the platform the header describes, toJuce followed by fromJuce gives back the
 * four kit bits.
 */
#include "KitModifiers.h"

namespace Kivo::Modifiers {

int fromJuce(const juce::ModifierKeys& mods) noexcept
{
    const int raw = mods.getRawFlags();
    int flags = 0;
    if ((raw & juce::ModifierKeys::shiftModifier) != 0)
        flags |= shift;
    if ((raw & juce::ModifierKeys::altModifier) != 0)
        flags |= option;
    if ((raw & juce::ModifierKeys::commandModifier) != 0)
        flags |= command;
    if ((raw & rawControlBit) != 0)
        flags |= control;
    return flags;
}

juce::ModifierKeys toJuce(int flags, int mouseButtons) noexcept
{
    // Mouse-button bits pass through unchanged, so a synthesized event can carry a press.
    int raw = mouseButtons;
    if ((flags & shift) != 0)
        raw |= juce::ModifierKeys::shiftModifier;
    if ((flags & option) != 0)
        raw |= juce::ModifierKeys::altModifier;
    if ((flags & command) != 0)
        raw |= juce::ModifierKeys::commandModifier;
    if ((flags & control) != 0)
        raw |= rawControlBit;
    return juce::ModifierKeys(raw);
}

} // namespace Kivo::Modifiers
