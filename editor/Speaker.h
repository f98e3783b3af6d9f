#pragma once
// CSpeaker: one loudspeaker light of the Controls page's plan, and the plan's
// tables: where each of the fifteen lights sits, which lights a layout and an
// input format show, and which light an internal channel's level drives.
// Every light keeps 64 pre-rendered brightness steps of each of its three
// looks, so drawing one is a single image draw. Message thread only.

#include "KnobWidgets.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>

class CSpeaker
{
public:
    static constexpr int numSteps = 64;
    static constexpr int numKinds = 3;
    // The step a plan that only receives silence shows (opacity 0.555).
    static constexpr int silentStep = 32;

    enum EKind : std::uint8_t
    {
        unlit = 0,
        output = 1, // amber
        input = 2,  // red: carries one of the input channels
    };

    CSpeaker() = default;
    virtual ~CSpeaker() = default;

    // Renders the steps of every kind from the strip (dark, amber, red); a
    // strip with fewer frames falls back to its first frame.
    void SetImageList(CImageList* list);
    // The opacity of step i.
    static float stepOpacity(int i) noexcept;
    // The step a level shows: the whole part of level x 64 within 0..63 (a
    // NaN level shows step 0).
    static int stepFor(float level) noexcept;
    // Draws the light at its place (nothing when hidden or of an unknown kind).
    void draw(juce::Graphics& g, bool silent) const;

    std::array<std::array<juce::Image, numSteps>, numKinds> frameImages;
    bool visible = false;
    std::uint8_t kind = unlit;
    int x = 0;
    int y = 0;
    float level = 1.0f;
};

namespace SpeakerPlan {

inline constexpr int numLights = 15;
inline constexpr int numChannels = 17;
// The rectangle that holds every light (what a brightness change repaints).
inline constexpr int areaX = 121, areaY = 155, areaW = 171, areaH = 170;

struct Place
{
    int x, y;
};
inline constexpr std::array<Place, numLights> speakerPos{{{154, 262},
                                                          {220, 262},
                                                          {122, 285},
                                                          {252, 285},
                                                          {187, 262},
                                                          {140, 271},
                                                          {232, 271},
                                                          {154, 197},
                                                          {220, 197},
                                                          {122, 155},
                                                          {252, 155},
                                                          {187, 180},
                                                          {187, 197},
                                                          {187, 285},
                                                          {187, 155}}};
// Lights 0..4 on the flat 5.1 plan (output mode 0).
inline constexpr std::array<Place, 5> planarPos{{{131, 171}, {239, 171}, {121, 285}, {250, 285}, {185, 157}}};

// By internal channel: the light its level drives, -1 for none (LFE, LF2).
// Output modes 5 and 6 have side and back pairs; the others light the back
// pair from the surround channels.
inline constexpr std::array<int, numChannels> cSpeakerMap_71{
    0, 1, 4, -1, 5, 6, 2, 3, 13, 7, 8, 12, 9, 10, 14, 11, -1};
inline constexpr std::array<int, numChannels> cSpeakerMap_51{
    0, 1, 4, -1, 2, 3, -1, -1, 13, 7, 8, 12, 9, 10, 14, 11, -1};

// Places and classifies the lights for an output mode (0..6) and an input
// mode (0 mono, 1 stereo, 2 5.1, 3 7.1); other values take the 5.1 layout and
// no input lights.
void layout(std::array<CSpeaker, numLights>& speakers, int outMode, int inMode);

} // namespace SpeakerPlan
