#pragma once
// The kit's modifier bits, one helper for every widget: shift 1, control 2,
// option 4, command 8, as the gestures are written for.
//
// On Linux JUCE has no separate command key: Ctrl sets the bit JUCE reports
// as its command modifier (raw bit 2), so Ctrl is the kit's command. Alt is
// option. The kit's control (the Mac's Control key) has no key here; it is
// read from raw bit 8, which X11 never sets and tests inject.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kivo::Modifiers {

inline constexpr int shift = 1;
inline constexpr int control = 2;
inline constexpr int option = 4;
inline constexpr int command = 8;

// Raw JUCE modifier bits used for the kit's control key (nothing sets it on
// Linux but a synthesized event).
inline constexpr int rawControlBit = 8;

int fromJuce(const juce::ModifierKeys& mods) noexcept;
inline int of(const juce::MouseEvent& e) noexcept { return fromJuce(e.mods); }

// A press that belongs to the DAW's automation gestures: control and command.
inline bool isAutomationGesture(int flags) noexcept { return (flags & (control | command)) == (control | command); }

// JUCE modifier keys that read as the given kit bits (for synthesized events).
juce::ModifierKeys toJuce(int flags, int mouseButtons = juce::ModifierKeys::leftButtonModifier) noexcept;

} // namespace Kivo::Modifiers
