/*
 * Creates the processor with an enabled stereo input bus and an enabled 14-channel discrete output
 * bus.
 */
#include "PluginProcessor.h"

CQPProcessor::CQPProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::discreteChannels(14), true))
{
}

// The JUCE wrapper calls this once for each plug-in instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new CQPProcessor(); }
