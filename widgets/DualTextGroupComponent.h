#pragma once
// Kivo::DualTextGroupComponent: a group box whose rounded outline leaves a
// gap at each end of its top edge for two captions.

#include "GeneralLNF.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kivo {

class DualTextGroupComponent : public juce::GroupComponent
{
public:
    struct LabelTexts
    {
        juce::String rightText;
        juce::String leftText;
    };

    DualTextGroupComponent(const juce::String& name, const LabelTexts& captions, bool hideTexts);
    ~DualTextGroupComponent() override;

    void setRText(const juce::String& newText) { rText = newText; }
    // 0: the left caption is drawn opaque, 1: the right one, else neither.
    void setActiveSide(int side) { activeSide = side; repaint(); }

    void paint(juce::Graphics&) override;

private:
    juce::String rightText;
    juce::String leftText;
    GeneralLNF lookAndFeel;
    bool hideTexts;
    juce::String rText; // stored, not shown
    juce::Font font;
    int activeSide = 1;
};

} // namespace Kivo
