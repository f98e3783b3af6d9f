/*
 * Turns fader scale values into text and back. dividerLabelText makes each mark's label.
 * FaderScale starts with ten evenly spaced, unlabelled marks and plain number text. FaderScalePT
 * replaces those marks with fixed dB values placed through LIPC's gain law, and it reads and
 * writes its texts in dB rather than as positions.
 */
#include "FaderScale.h"

#include "lipc/lipc_gain.h"

#include <cmath>

namespace Kivo {

namespace {
// dB values of FaderScalePT's marks, loudest first; -144 is the one dividerLabelText writes as
// "inf".
const float FaderdbDividerValues[] = {12.0f, 6.0f, 0.0f, -5.0f, -10.0f, -15.0f, -20.0f, -30.0f, -40.0f, -60.0f, -144.0f};
} // namespace

// The cast truncates toward zero, so a value between -1 and 0 has n = 0 and is labelled "0" with
// no stroke, even with a precision. Example: v = -5.5 at precision 0 gives n = -5, so the label is
// " 5" with minusStroke set.
juce::String dividerLabelText(float v, int precision, bool& minusStroke)
{
    minusStroke = false;
    // The 1e9 bound keeps the int cast below in range.
    if (v == noLabelValue || !std::isfinite(v) || std::abs(v) > 1.0e9f)
        return {};
    const int n = static_cast<int>(v);
    juce::String text;
    if (n >= 0)
        text = juce::String(n);
    else
    {
        minusStroke = true;
        if (v <= -144.0f)
            text = "inf";
        else if (precision > 0)
            text = juce::String(-v, precision);
        else
            text = juce::String(-n);
    }
    return text.paddedLeft(' ', 2);
}

FaderScale::FaderScale()
{
    // Ten marks at 0, 0.1 … 0.9 with no dividerValues, so none gets a label until the owner fills
    // the values in.
    for (int i = 0; i < 10; ++i)
        dividerPositions.push_back(static_cast<float>(i) * 0.1f);
}

FaderScale::~FaderScale() = default;

juce::String FaderScale::valueToText(double value) const
{
    return juce::String(value, precision);
}

double FaderScale::textToValue(const juce::String& text) const
{
    // juce::String::getDoubleValue gives 0 for text that does not start with a number.
    return text.getDoubleValue();
}

int FaderScale::getPrecision()
{
    return precision;
}

FaderScalePT::FaderScalePT()
{
    // Drops the base class's ten default marks. Positions and values are pushed in pairs, so every
    // mark gets a label.
    dividerPositions.clear();
    dividerValues.clear();
    for (const float d : FaderdbDividerValues)
    {
        dividerPositions.push_back(LIPC::dBToPTGainParameter(d));
        dividerValues.push_back(d);
    }
    // The position an option-click restores is 0 dB on the gain law.
    defaultValue = LIPC::dBToPTGainParameter(0.0f);
}

juce::String FaderScalePT::valueToText(double value) const
{
    // The position is converted to dB first, so the text shows decibels rather than the 0..1
    // position.
    return juce::String(LIPC::PTgainParameterTodB(static_cast<float>(value)), precision);
}

double FaderScalePT::textToValue(const juce::String& text) const
{
    // Text that does not read as a number reads as 0 dB; NaN ("nan") gives
    // position 0 through the gain law.
    const float dB = text == "-inf" ? -144.0f : static_cast<float>(text.getDoubleValue());
    // "-inf" maps to -144 dB, the lowest mark in the table.
    return static_cast<double>(LIPC::dBToPTGainParameter(dB));
}

} // namespace Kivo
