/*
 * Draws a group box whose rounded outline has a break at each end of its top edge, with a caption
 * in each break. paint builds a single path that starts just after the left caption's gap, runs to
 * the right caption's gap, resumes past it and goes round the box back to the start of the left
 * gap. activeSide decides which caption is drawn at full alpha. The component installs its own
 * look-and-feel member for its lifetime.
 */
#include "DualTextGroupComponent.h"

#include "KitColours.h"
#include "KitResources.h"
#include "KivoFont.h"

#include <algorithm>
#include <cmath>

namespace Kivo {

DualTextGroupComponent::DualTextGroupComponent(const juce::String& name, const LabelTexts& captions, bool hide)
    : juce::GroupComponent(name, juce::String()),
      rightText(captions.rightText),
      leftText(captions.leftText),
      hideTexts(hide),
      font(getFont(Fonts::melbourne_reg_dat, static_cast<std::size_t>(Fonts::melbourne_reg_datSize), 14.0f))
{
    // The component points at its own member, so the destructor must clear it before that member
    // is destroyed.
    setLookAndFeel(&lookAndFeel);
}

DualTextGroupComponent::~DualTextGroupComponent()
{
    setLookAndFeel(nullptr);
}

void DualTextGroupComponent::paint(juce::Graphics& g)
{
    const float width = static_cast<float>(getWidth());
    const float height = static_cast<float>(getHeight());
    const float textH = font.getHeight();
    const float x = 3.0f;
    // The top edge runs 3 px above the font's ascent, so each caption, drawn from y 0, straddles
    // the line.
    const float y = font.getAscent() - 3.0f;
    const float w = std::max(0.0f, width - 6.0f);
    const float h = std::max(0.0f, height - y - 3.0f);
    // The corner radius is capped at 5 and at half the box's width and height, so the arcs still
    // fit a tiny box: w 6 gives a radius of 3.
    const float cs = std::min({5.0f, w / 2.0f, h / 2.0f});
    const float cs2 = 2.0f * cs;

    // Each gap is its text width plus 8 px, clamped to the room between the corners; an empty
    // caption leaves no gap. With w 100 and radius 5, maxGap is 82, so a 90 px caption gets 82.
    const float maxGap = std::max(0.0f, w - cs2 - 8.0f);
    auto gapOf = [&](const juce::String& s) {
        return s.isEmpty() ? 0.0f : std::clamp(font.getStringWidthFloat(s) + 8.0f, 0.0f, maxGap);
    };
    const float gapL = gapOf(leftText);
    const float gapR = gapOf(rightText);
    const float xL = x + cs + 4.0f;
    const float xR = x + w - cs - 4.0f - gapR;

    const float pi = juce::MathConstants<float>::pi;
    juce::Path p;
    // Drawing starts after the left gap and is broken again before the right gap, so neither
    // caption is crossed by the outline.
    p.startNewSubPath(xL + gapL, y);
    p.lineTo(xR, y);
    p.startNewSubPath(x + w - cs - 4.0f, y);
    p.lineTo(x + w - cs, y);
    p.addArc(x + w - cs2, y, cs2, cs2, 0.0f, pi / 2.0f);
    p.lineTo(x + w, y + h - cs);
    p.addArc(x + w - cs2, y + h - cs2, cs2, cs2, pi / 2.0f, pi);
    p.lineTo(x + cs, y + h);
    p.addArc(x, y + h - cs2, cs2, cs2, pi, 3.0f * pi / 2.0f);
    p.lineTo(x, y + cs);
    p.addArc(x, y, cs2, cs2, 3.0f * pi / 2.0f, 2.0f * pi);
    p.lineTo(xL, y);

    // A disabled box draws outline and text at half alpha.
    const float alpha = isEnabled() ? 1.0f : 0.5f;
    g.setColour(withKitAlphaMultiplied(findColour(juce::GroupComponent::outlineColourId), alpha));
    g.strokePath(p, juce::PathStrokeType(2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    const juce::Colour textColour = withKitAlphaMultiplied(findColour(juce::GroupComponent::textColourId), alpha);
    g.setFont(font);

    if (hideTexts)
        return;
    auto rounded = [](float v) { return juce::roundToInt(v); };
    // With activeSide 0 only the left caption is at full alpha, with 1 only the right; any other
    // value fades both.
    g.setColour(withKitAlpha(textColour, activeSide != 0 ? 0.5f : 1.0f));
    g.drawText(leftText, rounded(xL), 0, rounded(gapL), rounded(textH), juce::Justification::centred, true);
    g.setColour(withKitAlpha(textColour, activeSide == 1 ? 1.0f : 0.5f));
    g.drawText(rightText, rounded(xR), 0, rounded(gapR), rounded(textH), juce::Justification::centred, true);
}

} // namespace Kivo
