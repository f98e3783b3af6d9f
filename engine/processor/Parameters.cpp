/*
 * Implements the parameter table lookups, the store of atomic values and the per-index parameter
 * objects, which forward every framework call to the owning processor's index-based operations.
 * Table rows are read from QPParams once into a static array that has one extra row for bad
 * indexes. Values live in relaxed atomics that start at each parameter's default. CQPParameter
 * takes its identifier from the wrapper type and its name from the table when it is constructed.
 */
#include "Parameters.h"

#include "KivoProcessor.h"

#include <cmath>

namespace {

bool validIndex(int index) noexcept { return index >= 0 && index < kNumQPParameters; }

// The table's rows as one array, built once from ParameterTexts; row 15 is
// the answer for any index outside 0..14.
const std::array<SQPParameterInfo, kNumQPParameters + 1>& rows()
{
    // Built once, on first use; the language makes this static initialisation thread-safe.
    static const std::array<SQPParameterInfo, kNumQPParameters + 1> table = [] {
        std::array<SQPParameterInfo, kNumQPParameters + 1> t{};
        for (int i = 0; i <= kNumQPParameters; ++i)
        {
            // The extra row asks QPParams about index -1, so any out-of-range lookup gets whatever
            // the text table answers for an unknown index.
            const int index = i < kNumQPParameters ? i : -1;
            t[static_cast<size_t>(i)] = {QPParams::GetParameterName(index), QPParams::GetParameterDefaultValue(index),
                                         QPParams::GetParameterNumSteps(index),
                                         QPParams::GetParameterIsContinuous(index),
                                         QPParams::IsParameterAutomatable(index)};
        }
        return t;
    }();
    return table;
}

} // namespace

CQPParameterBlock::CQPParameterBlock() noexcept
{
    for (int i = 0; i < kNumQPParameters; ++i)
        _values[static_cast<size_t>(i)].store(QPParams::GetParameterDefaultValue(i), std::memory_order_relaxed);
}

const SQPParameterInfo& CQPParameterBlock::info(int index) noexcept
{
    // Any invalid index, for example -3 or 15, maps to row kNumQPParameters, which is the
    // unknown-index row.
    return rows()[static_cast<size_t>(validIndex(index) ? index : kNumQPParameters)];
}

float CQPParameterBlock::get(int index) const noexcept
{
    // Relaxed ordering: each value stands alone, and nothing else is published along with it.
    return validIndex(index) ? _values[static_cast<size_t>(index)].load(std::memory_order_relaxed) : 0.0f;
}

void CQPParameterBlock::set(int index, float value) noexcept
{
    // Only NaN is dropped; infinities and values outside 0..1 are stored as they come.
    if (validIndex(index) && !std::isnan(value))
        _values[static_cast<size_t>(index)].store(value, std::memory_order_relaxed);
}

juce::String CQPParameterBlock::textForValue(int index, float value)
{
    // The table's std::string text is converted through UTF-8; the index is passed on unchecked,
    // so QPParams decides how to handle an out-of-range index.
    return juce::String::fromUTF8(QPParams::GetParameterTextForValue(index, value).c_str());
}

float CQPParameterBlock::valueForText(int index, const juce::String& text)
{
    return QPParams::GetParameterValueForText(index, text.toRawUTF8());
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
    return juce::String(index);
}

float CQPParameter::getValue() const { return _processor.getParameter(_index); }

void CQPParameter::setValue(float newValue) { _processor.setParameter(_index, newValue); }

float CQPParameter::getDefaultValue() const { return _processor.getParameterDefaultValue(_index); }

juce::String CQPParameter::getName(int maximumStringLength) const
{
    // Cuts the name to the host's limit; substring clamps an end that lies past the string's
    // length.
    return _processor.getParameterName(_index).substring(0, maximumStringLength);
}

juce::String CQPParameter::getLabel() const { return {}; }

int CQPParameter::getNumSteps() const { return _processor.getParameterNumSteps(_index); }

// A parameter counts as discrete whenever the processor does not call it continuous.
bool CQPParameter::isDiscrete() const { return !_processor.getParameterIsContinuous(_index); }

juce::String CQPParameter::getText(float normalisedValue, int maximumStringLength) const
{
    return _processor.getParameterTextForValue(_index, normalisedValue).substring(0, maximumStringLength);
}

float CQPParameter::getValueForText(const juce::String& text) const
{
    return _processor.getParameterValueForText(_index, text.toRawUTF8());
}

bool CQPParameter::isAutomatable() const { return _processor.isParameterAutomatable(_index); }
