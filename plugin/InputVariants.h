#pragma once
// The plug-in's input variants: one plug-in per input layout a track can
// have, so that a host with fixed ports (LV2) or one that keeps a VST3 at its
// default layout (Ardour 7) feeds it the track's own channels. They share one
// binary per format and one state: a variant differs only in its input bus
// (and so its input mode), its name and its identifier. Stereo is the plug-in
// as it always was, with the URI and class ID saved sessions name.

#include "ThreadScope.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>

namespace QPVariants {

struct SVariant
{
    const char* key;        // "stereo", "mono", "5.1", "7.1"
    const char* nameSuffix; // after the product name; empty for stereo
    const char* uriSuffix;  // after the LV2 URI; empty for stereo
    uint32_t vst3Code;      // the last word of the VST3 class ID; 0: JUCE's own
    int channels;
};

inline constexpr std::array<SVariant, 4> kVariants{{
    {"stereo", "", "", 0, 2},
    {"mono", " (mono in)", "-mono", 0x51545031u /* QTP1 */, 1},
    {"5.1", " (5.1 in)", "-5.1", 0x51545036u /* QTP6 */, 6},
    {"7.1", " (7.1 in)", "-7.1", 0x51545038u /* QTP8 */, 8},
}};

// The input bus of a variant. The LV2's ports come in the WAV order (7.1:
// backs before sides), as the set's channels do, JUCE's leftSurround and
// rightSurround standing for the backs beside the sides; the VST3's bus is
// JUCE's named layout, whose speakers a host sees (7.1: its Music layout,
// whose channels JUCE hands over sides first).
juce::AudioChannelSet InputSet(int variant, bool vst3);

// The variant the next createPluginFilter on this thread makes (the
// wrappers' instantiation runs on the thread that asks for it); stereo when
// none is set. ScopedVariant sets it for its lifetime.
int PendingVariant() noexcept;

class ScopedVariant : CThreadScope<ScopedVariant, int>
{
public:
    explicit ScopedVariant(int variant) noexcept : CThreadScope(variant) {}
    static int Pending() noexcept { return Current(); }
};

} // namespace QPVariants
