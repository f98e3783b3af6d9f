// The wrappers' entry point: every format creates the processor through it,
// with the input bus of the variant being instantiated.
#include "InputVariants.h"
#include "PluginProcessor.h"

namespace QPVariants {

juce::AudioChannelSet InputSet(int variant, bool vst3)
{
    using S = juce::AudioChannelSet;
    switch (variant)
    {
    case 1: return S::mono();
    case 2: return S::create5point1();
    case 3:
        return vst3 ? S::create7point1()
                    : S::channelSetWithChannels({S::left, S::right, S::centre, S::LFE, S::leftSurround,
                                                 S::rightSurround, S::leftSurroundSide, S::rightSurroundSide});
    default: return S::stereo();
    }
}

int PendingVariant() noexcept { return ScopedVariant::Pending(); }

} // namespace QPVariants

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    auto* processor = new CQPProcessor();
    if (const int variant = QPVariants::PendingVariant(); variant != 0)
    {
        juce::AudioProcessor::BusesLayout layout = processor->getBusesLayout();
        layout.inputBuses.getReference(0) =
            QPVariants::InputSet(variant, processor->wrapperType == juce::AudioProcessor::wrapperType_VST3);
        // Every variant's layout is one the processor takes.
        const bool taken = processor->setBusesLayout(layout);
        jassertquiet(taken);
    }
    return processor;
}
