#pragma once
// Processors made as a given JUCE wrapper makes them: the wrapper names its
// format before it calls createPluginFilter, and the processor's buses and
// layouts follow it.

#include <juce_audio_processors/juce_audio_processors.h>

namespace qptest {

// While it lives, new processors on this thread are made as the wrapper of
// `format` makes them.
class MadeBy
{
public:
    explicit MadeBy(juce::AudioProcessor::WrapperType format) { set(format); }
    ~MadeBy() { set(juce::AudioProcessor::wrapperType_Undefined); }
    MadeBy(const MadeBy&) = delete;
    MadeBy& operator=(const MadeBy&) = delete;

private:
    static void set(juce::AudioProcessor::WrapperType format)
    {
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = format;
        juce::AudioProcessor::setTypeOfNextNewPlugin(format);
    }
};

} // namespace qptest
