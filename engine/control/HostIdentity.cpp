/*
 * Tells which wrapper and host loaded the plug-in. currentHostIdentity returns the test override
 * when one is set; otherwise it detects the identity from the wrapper type and, on macOS and
 * Windows, from juce::PluginHostType. One mutex guards the override for all three entry points.
 */
#include "HostIdentity.h"

#include <mutex>
#include <optional>

namespace {

std::mutex s_overrideMutex;                 // guards s_override
std::optional<HostIdentity> s_override;      // set by tests

HostIdentity detectHostIdentity(juce::AudioProcessor::WrapperType wrapper)
{
    HostIdentity id;
    id.aaxWrapper = (wrapper == juce::AudioProcessor::wrapperType_AAX);
#if JUCE_MAC || JUCE_WINDOWS
    const juce::PluginHostType host;
    id.proTools = host.isProTools();
    id.logic = host.isLogic();
    id.nuendo = host.isNuendo();
#else
    id.waveOrder = wrapper == juce::AudioProcessor::wrapperType_LV2;
    id.speakerOrder = wrapper == juce::AudioProcessor::wrapperType_VST3;
#endif
    return id;
}

} // namespace

HostIdentity currentHostIdentity(juce::AudioProcessor::WrapperType wrapper)
{
    {
        const std::lock_guard<std::mutex> lock(s_overrideMutex);
        if (s_override)
            return *s_override;
    }
    // The override lock is released before this call, so detection runs without holding it.
    return detectHostIdentity(wrapper);
}

void setHostIdentityOverride(const HostIdentity& identity)
{
    const std::lock_guard<std::mutex> lock(s_overrideMutex);
    s_override = identity;
}

void clearHostIdentityOverride()
{
    const std::lock_guard<std::mutex> lock(s_overrideMutex);
    s_override.reset();
}
