#pragma once
// Fader scales: where a linear fader's marks sit, which dB value labels each,
// the position an option-click returns to, and how values turn into text
// and back. Kivo::FaderScale is the plain scale its owner fills in;
// Kivo::FaderScalePT is the scale on the host gain law.

#include <juce_core/juce_core.h>

#include <vector>

namespace Kivo {

// A divider value that marks a tick without a label.
inline constexpr float noLabelValue = 1.397443e9f;

// The label drawn beside a mark of value v, padded on the left to two
// characters: a whole part of 0 or more as that number; below that the
// magnitude without its sign (with `precision` decimals when above 0), or
// "inf" at -144 dB and below, and then `minusStroke` is set (a short stroke
// stands for the sign). Empty for noLabelValue and for values that are no
// number.
juce::String dividerLabelText(float value, int precision, bool& minusStroke);

class FaderScale
{
public:
    FaderScale();
    virtual ~FaderScale();

    virtual juce::String valueToText(double value) const;
    virtual double textToValue(const juce::String& text) const;
    virtual int getPrecision();

    std::vector<float> dividerPositions; // 0 bottom .. 1 top of the travel
    std::vector<float> dividerValues;    // label per mark; may be shorter
    int precision = 0;                   // decimal places of texts
    float defaultValue = 0.0f;           // position an option-click restores
};

// Values are fader positions 0..1 on the gain law; 0.75 is 0 dB.
class FaderScalePT : public FaderScale
{
public:
    FaderScalePT();

    juce::String valueToText(double value) const override;
    double textToValue(const juce::String& text) const override;
};

} // namespace Kivo
