/*
 * Keeps a per-thread flag that says whether the thread is inside an audio callback; a scope sets
 * it and puts back the value it found.
 */
#include "AudioCallbackScope.h"

namespace {

thread_local bool t_inAudioCallback = false; // see CAudioCallbackScope

} // namespace

CAudioCallbackScope::CAudioCallbackScope() noexcept : _previous(t_inAudioCallback) { t_inAudioCallback = true; }

CAudioCallbackScope::~CAudioCallbackScope() { t_inAudioCallback = _previous; }

bool CAudioCallbackScope::Inside() noexcept { return t_inAudioCallback; }
