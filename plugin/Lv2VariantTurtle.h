#pragma once
// The Turtle of the LV2 bundle's input variants (InputVariants.h), written
// over what JUCE's wrapper generated for the stereo plug-in beside `library`
// (its manifest.ttl and dsp.ttl) when the bundle is built.

#include <juce_core/juce_core.h>

#include <string>

namespace QPLv2Turtle {

// Every variant's plug-in in dsp.ttl and manifest.ttl, with audio ports that
// say which channel they carry (the outputs as many as JUCE's stereo
// plug-in has). Returns why it could not, empty when done.
std::string AddVariants(const juce::File& library, const std::string& baseUri);

} // namespace QPLv2Turtle
