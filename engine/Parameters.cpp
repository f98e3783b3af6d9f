/*
 * Defines the fixed table of 15 parameters and their defaults. CQPParameterBlock keeps one atomic
 * value per parameter and converts values to and from text. CQPParameter exposes one index through
 * JUCE's parameter interface, sending every call to the processor's index-based methods.
 */
#include "Parameters.h"

#include "KivoProcessor.h"

#include <cmath>

namespace {

constexpr SQPParameterInfo s_table[kNumQPParameters] = {
    {"Volume", 0.75f, kContinuousSteps, true, true}, // 0.75 is 0 dB on the fader law
    {"Strength", 0.5f, kContinuousSteps, true, true},
    {"Ambience", 0.3f, 8, true, true},
    {"Space", 0.5f, kContinuousSteps, true, true},
    {"Depth", 0.5f, kContinuousSteps, true, true},
    {"F/R", 0.5f, kContinuousSteps, true, true},
    {"Height", 0.5f, kContinuousSteps, true, true},
    {"CenterLevel", 0.5f, kContinuousSteps, true, true},
    {"Divergence", 0.0f, kContinuousSteps, true, true},
    {"EQ", 0.0f, 2, false, true},
    {"Bass", 0.5f, kContinuousSteps, true, true},
    {"Treble", 0.5f, kContinuousSteps, true, true},
    {"Mute", 0.0f, 2, false, false},
    {"Solo", 0.0f, 2, false, false},
    {"---", 0.0f, 2, false, false},
};

// Returned for any index outside the table, so callers always get a valid reference.
constexpr SQPParameterInfo s_noParameter = {"", 0.0f, kContinuousSteps, true, false};

bool validIndex(int index) noexcept { return index >= 0 && index < kNumQPParameters; }

} // namespace

CQPParameterBlock::CQPParameterBlock() noexcept
{
    for (int i = 0; i < kNumQPParameters; ++i)
        _values[static_cast<size_t>(i)].store(s_table[i].defaultValue, std::memory_order_relaxed);
}

const SQPParameterInfo& CQPParameterBlock::info(int index) noexcept
{
    return validIndex(index) ? s_table[index] : s_noParameter;
}

float CQPParameterBlock::get(int index) const noexcept
{
    // An index outside the table reads as 0.
    return validIndex(index) ? _values[static_cast<size_t>(index)].load(std::memory_order_relaxed) : 0.0f;
}

void CQPParameterBlock::set(int index, float value) noexcept
{
    // NaN is ignored; any other value is stored unchanged, even outside 0..1.
    if (validIndex(index) && !std::isnan(value))
        _values[static_cast<size_t>(index)].store(value, std::memory_order_relaxed);
}

juce::String CQPParameterBlock::textForValue(int index, float value)
{
    if (!validIndex(index))
        return {};
    if (index == kParamSpare)
        return "---";
    // A switch-like parameter shows On from 0.5 upwards.
    if (!s_table[index].continuous)
        return value >= 0.5f ? "On" : "Off";
    // Two decimals, so 0.75 shows as "0.75".
    return juce::String(value, 2);
}

float CQPParameterBlock::valueForText(int index, const juce::String& text)
{
    if (!validIndex(index) || index == kParamSpare)
        return 0.0f;
    if (!s_table[index].continuous)
    {
        const auto t = text.trim();
        // Only "on", "yes" (in any case) and "1" count as on; everything else, including "true",
        // gives 0.
        return (t.equalsIgnoreCase("on") || t == "1" || t.equalsIgnoreCase("yes")) ? 1.0f : 0.0f;
    }
    return text.getFloatValue();
}

CQPParameter::CQPParameter(CKivoProcessor& owner, int index)
    : juce::AudioProcessorParameterWithID(juce::ParameterID(identifierFor(owner, index), 1),
                                          CQPParameterBlock::info(index).name),
      _processor(owner), _index(index)
{
}

juce::String CQPParameter::identifierFor(const CKivoProcessor& owner, int index)
{
    // LV2 names each parameter by a Turtle name, which cannot start with a
    // digit ("0" and "10" would both become "_0"); there the identifier
    // carries a letter in front.
    if (owner.wrapperType == juce::AudioProcessor::wrapperType_LV2)
        return "p" + juce::String(index);
    // Index 3 becomes "3", or "p3" under LV2.
    return juce::String(index);
}

float CQPParameter::getValue() const { return _processor.getParameter(_index); }

void CQPParameter::setValue(float newValue) { _processor.setParameter(_index, newValue); }

float CQPParameter::getDefaultValue() const { return _processor.getParameterDefaultValue(_index); }

juce::String CQPParameter::getName(int maximumStringLength) const
{
    // Truncates the processor's name to the host's length limit.
    return _processor.getParameterName(_index).substring(0, maximumStringLength);
}

juce::String CQPParameter::getLabel() const { return {}; }

int CQPParameter::getNumSteps() const { return _processor.getParameterNumSteps(_index); }

bool CQPParameter::isDiscrete() const { return !_processor.getParameterIsContinuous(_index); }

juce::String CQPParameter::getText(float normalisedValue, int maximumStringLength) const
{
    return _processor.getParameterTextForValue(_index, normalisedValue).substring(0, maximumStringLength);
}

float CQPParameter::getValueForText(const juce::String& text) const
{
    // The processor's text API takes a C string, so the text is passed as UTF-8.
    return _processor.getParameterValueForText(_index, text.toRawUTF8());
}

bool CQPParameter::isAutomatable() const { return _processor.isParameterAutomatable(_index); }
