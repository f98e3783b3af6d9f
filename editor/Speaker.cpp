/*
 * Draws the loudspeaker lights and lays out the plan. SetImageList cuts an image strip into up to
 * three looks and pre-renders 64 fading copies of each. stepFor turns a level into one of those
 * copies, and draw paints it at the light's place. Until SetImageList has filled a kind, its
 * images are invalid and draw paints nothing. SpeakerPlan::layout sets each light's visibility,
 * kind and position for an output mode and an input mode.
 */
#include "Speaker.h"

#include <algorithm>
#include <cmath>

void CSpeaker::SetImageList(CImageList* list)
{
    if (list == nullptr || !list->image.isValid())
        return;
    for (int k = 0; k < numKinds; ++k)
    {
        // Kind 0 always uses frame 0. Kind 1 uses frame 1 when the strip has at least 2 frames,
        // and kind 2 uses frame 2 when it has at least 3; otherwise they fall back to frame 0.
        int source = 0;
        if (k == 1 && list->frameCount > 1)
            source = 1;
        else if (k == 2 && list->frameCount >= 3)
            source = 2;
        const juce::Rectangle<int> area = list->frame(source);
        // A kind whose frame is empty keeps the images it had before.
        if (area.isEmpty())
            continue;
        const juce::Image frame = list->image.getClippedImage(area);
        for (int i = 0; i < numSteps; ++i)
        {
            // Each step starts as a cleared transparent ARGB image, so the frame's own alpha is
            // multiplied by the step's opacity.
            juce::Image step(juce::Image::ARGB, frame.getWidth(), frame.getHeight(), true);
            juce::Graphics g(step);
            g.setOpacity(stepOpacity(i));
            g.drawImageAt(frame, 0, 0);
            frameImages[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] = step;
        }
    }
}

float CSpeaker::stepOpacity(int i) noexcept
{
    // 0.11 + 0.89 × i / 64: step 0 gives 0.11, step 32 gives 0.555 and step 63 about 0.986, so the
    // cap of 1 is never reached for steps 0..63.
    return std::min(static_cast<float>(i) / 64.0f * 0.89f + 0.11f, 1.0f);
}

int CSpeaker::stepFor(float level) noexcept
{
    const float scaled = level * 64.0f;
    // The negated test also sends NaN to step 0, along with zero and negative levels. For example,
    // level 0.5 gives step 32, and level 1.0 gives 64, which is clamped to 63.
    if (!(scaled > 0.0f))
        return 0;
    if (scaled >= static_cast<float>(numSteps - 1))
        return numSteps - 1;
    return static_cast<int>(scaled);
}

void CSpeaker::draw(juce::Graphics& g, bool silent) const
{
    // kind is unsigned, so only its upper bound needs checking.
    if (!visible || kind >= numKinds)
        return;
    // A silent plan ignores the level and shows the fixed middle step.
    const int step = silent ? silentStep : stepFor(level);
    const juce::Image& image = frameImages[kind][static_cast<std::size_t>(step)];
    if (image.isValid())
        g.drawImageAt(image, x, y);
}

namespace SpeakerPlan {

void layout(std::array<CSpeaker, numLights>& speakers, int outMode, int inMode)
{
    auto show = [&speakers](int light, std::uint8_t kind) {
        speakers[static_cast<std::size_t>(light)].visible = true;
        speakers[static_cast<std::size_t>(light)].kind = kind;
    };
    auto hide = [&speakers](int light) {
        speakers[static_cast<std::size_t>(light)].visible = false;
        speakers[static_cast<std::size_t>(light)].kind = CSpeaker::unlit;
    };
    // Every layout starts from lights 0..4 as output and all others hidden.
    for (int i = 0; i < numLights; ++i)
    {
        if (i < 5)
            show(i, CSpeaker::output);
        else
            hide(i);
    }

    int lastHeight = 6; // lights 7..lastHeight
    bool sides = false;
    // Each output mode shows a height range starting at light 7: mode 3 shows 7..12 and mode 4
    // shows 7..14. Modes 5 and 6 also show the side pair 5 and 6. Mode 0 and unknown modes show no
    // height lights.
    switch (outMode)
    {
        case 1: lastHeight = 10; break;
        case 2: lastHeight = 11; break;
        case 3: lastHeight = 12; break;
        case 4: lastHeight = 14; break;
        case 5: lastHeight = 10; sides = true; break;
        case 6: lastHeight = 12; sides = true; break;
        default: break;
    }
    for (int i = 7; i <= lastHeight; ++i)
        show(i, CSpeaker::output);
    if (sides)
    {
        show(5, CSpeaker::output);
        show(6, CSpeaker::output);
    }

    switch (inMode)
    {
        case 0: show(4, CSpeaker::input); break;
        case 1:
            show(0, CSpeaker::input);
            show(1, CSpeaker::input);
            break;
        case 2:
            for (int i : {0, 1, 4})
                show(i, CSpeaker::input);
            // With side lights, 5.1 input puts its surround pair on lights 5 and 6 and hides
            // lights 2 and 3 entirely.
            if (sides)
            {
                show(5, CSpeaker::input);
                show(6, CSpeaker::input);
                hide(2);
                hide(3);
            }
            else
            {
                show(2, CSpeaker::input);
                show(3, CSpeaker::input);
            }
            break;
        case 3:
            for (int i : {0, 1, 4, 2, 3})
                show(i, CSpeaker::input);
            if (sides)
            {
                show(5, CSpeaker::input);
                show(6, CSpeaker::input);
            }
            break;
        default: break;
    }

    // Mode 0 draws the flat 5.1 plan: lights 0..4 move to it, the others
    // (all hidden there) keep their places.
    for (int i = 0; i < numLights; ++i)
    {
        CSpeaker& s = speakers[static_cast<std::size_t>(i)];
        // Any nonzero mode, including an unknown one, takes the standard positions.
        if (outMode != 0)
        {
            s.x = speakerPos[static_cast<std::size_t>(i)].x;
            s.y = speakerPos[static_cast<std::size_t>(i)].y;
        }
        else if (i < 5)
        {
            s.x = planarPos[static_cast<std::size_t>(i)].x;
            s.y = planarPos[static_cast<std::size_t>(i)].y;
        }
    }
}

} // namespace SpeakerPlan
