#pragma once
// Who loaded the plug-in: the wrapper (AAX or not) and the host application
// (Pro Tools, Logic, Nuendo). These hosts have their own channel orders and
// AAX has its own latency rules and editor switch.
//
// None of these hosts or wrappers exists on Linux, so the detection answers
// false for all of them there; there the LV2 wrapper's inputs come in the
// WAV order and the VST3 wrapper's by speaker. Tests put a chosen identity in place with
// setHostIdentityOverride and take it away with clearHostIdentityOverride;
// the override wins over the detection until it is cleared.

#include <juce_audio_processors/juce_audio_processors.h>

struct HostIdentity
{
    bool aaxWrapper = false; // loaded through the AAX wrapper
    bool proTools = false;   // host application is Pro Tools
    bool logic = false;      // host application is Logic
    bool nuendo = false;     // host application is Nuendo
    // How surround inputs come on Linux (see ERoutingHost): in the WAV order
    // of the LV2's ports, or by the speakers of the VST3's bus.
    bool waveOrder = false;
    bool speakerOrder = false;
};

// The identity for a processor loaded through `wrapper`: the override when one
// is set, else what the platform tells. Message thread or construction only
// (not for the audio thread: the detection inspects the process).
HostIdentity currentHostIdentity(juce::AudioProcessor::WrapperType wrapper);

// Test hook: every later currentHostIdentity call returns `identity`.
void setHostIdentityOverride(const HostIdentity& identity);
void clearHostIdentityOverride();
