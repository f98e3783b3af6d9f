#pragma once
// The updates the processor asks of an open editor, named on the processor's
// side so that its session code and the fader link need no editor header.
// CQPProcessor::notifyEditor posts them from any thread (an atomic OR, never
// blocking); the message thread's service hands them to the editor, whose
// update-flag byte holds the same bits.

#include <cstdint>

namespace EditorNotifications {

// Bits of the editor's update-flag byte; a full refresh wins over a
// level-only one.
enum EUpdate : std::uint8_t
{
    fullUpdate = 1,      // refresh everything
    levelOnlyUpdate = 2, // only the level display
};

} // namespace EditorNotifications
