// The LV2 binary's plug-ins, one per input variant (InputVariants.h). JUCE's
// wrapper (its lv2_descriptor renamed juce_lv2_descriptor, see
// CMakeLists.txt) is the stereo plug-in; every other variant is the same
// descriptor under its own URI, instantiating the processor with its input
// bus. The bundle's Turtle is written by the build through the recall
// extension of descriptor 0: JUCE's, then every variant's beside it.
#include "InputVariants.h"
#include "Lv2VariantTurtle.h"

#include <juce_core/juce_core.h>
#include <lv2/core/lv2.h>

#include <array>
#include <cstring>
#include <iostream>
#include <string>

extern "C" const LV2_Descriptor* juce_lv2_descriptor(uint32_t index);

namespace {

constexpr const char* kRecallUri = "https://lv2-extensions.juce.com/turtle_recall";

// JUCE's recall extension, as its wrapper and juce_lv2_helper share it.
struct RecallFeature
{
    int (*doRecall)(const char*);
};

const LV2_Descriptor& juceDescriptor() { return *juce_lv2_descriptor(0); }

template <int Variant>
LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                       const LV2_Feature* const* features)
{
    const QPVariants::ScopedVariant variant(Variant);
    return juceDescriptor().instantiate(descriptor, rate, bundle, features);
}

int recall(const char* libraryPath)
{
    const auto* juceRecall = static_cast<const RecallFeature*>(juceDescriptor().extension_data(kRecallUri));
    if (juceRecall == nullptr || juceRecall->doRecall == nullptr)
        return 1;
    if (const int status = juceRecall->doRecall(libraryPath); status != 0)
        return status;
    const juce::String path = juce::String::fromUTF8(libraryPath);
    const juce::File library = juce::File::isAbsolutePath(path)
                                   ? juce::File(path)
                                   : juce::File::getCurrentWorkingDirectory().getChildFile(path);
    const std::string why = QPLv2Turtle::AddVariants(library, JucePlugin_LV2URI);
    if (!why.empty())
        std::cerr << why << '\n';
    return why.empty() ? 0 : 1;
}

const void* extensionData(const char* uri)
{
    static const RecallFeature ours{recall};
    if (std::strcmp(uri, kRecallUri) == 0)
        return &ours;
    return juceDescriptor().extension_data(uri);
}

template <int Variant>
const LV2_Descriptor* variantDescriptor()
{
    static const std::string uri =
        std::string(JucePlugin_LV2URI) + QPVariants::kVariants[static_cast<size_t>(Variant)].uriSuffix;
    static const LV2_Descriptor descriptor = [] {
        LV2_Descriptor d = juceDescriptor();
        d.URI = uri.c_str();
        if constexpr (Variant != 0)
            d.instantiate = instantiate<Variant>;
        d.extension_data = extensionData;
        return d;
    }();
    return &descriptor;
}

} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    static_assert(QPVariants::kVariants.size() == 4);
    switch (index)
    {
    case 0: return variantDescriptor<0>();
    case 1: return variantDescriptor<1>();
    case 2: return variantDescriptor<2>();
    case 3: return variantDescriptor<3>();
    default: return nullptr;
    }
}
