// The wrappers' entry point: every format creates the processor through it.
#include "PluginProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new CQPProcessor(); }
