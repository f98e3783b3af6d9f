#pragma once
// The processor registry: the bundles found in the processor folder, one per
// client type, loaded once when the client graph is built and unloaded when
// it goes (after every processor object has been deleted).
//
// Beyond the plain loader:
// - Only regular files owned by root or by us, writable by nobody else, are
//   loaded: a bundle runs inside the host with the host's rights.
// - A library that a later bundle of the same type replaces is unloaded at
//   once (its unloadLibrary, then the release), so each loaded bundle sees
//   loadLibrary and unloadLibrary exactly once.

#include "host/Processor.h"
#include "host/linux_bundle.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Q3D {

struct ProcessorLibrary
{
    ProcessorLibrary() = default;
    // Calls unloadLibrary when the bundle exports it, then releases it.
    ~ProcessorLibrary();
    ProcessorLibrary(const ProcessorLibrary&) = delete;
    ProcessorLibrary& operator=(const ProcessorLibrary&) = delete;

    bool loaded = false;
    std::string path;
    std::unique_ptr<LoadedBundle> bundle;
    CreateProcessorFunction createProcessor = nullptr;
    std::int32_t clientType = 0;
};

class ProcessorRegistry
{
public:
    ProcessorRegistry() = default;
    ~ProcessorRegistry() { clear(); }
    ProcessorRegistry(const ProcessorRegistry&) = delete;
    ProcessorRegistry& operator=(const ProcessorRegistry&) = delete;

    // Loads every ".bundle" (any case) of `folder`.
    void scanPath(const std::string& folder);
    // Loads one bundle; on success it serves its client type.
    void load(const std::string& path);
    // Unloads every library, in ascending client type.
    void clear();

    // The library serving that type, null when none does.
    const ProcessorLibrary* find(std::int32_t clientType) const;
    std::size_t size() const noexcept { return mLibraries.size(); }

private:
    std::map<std::int32_t, std::unique_ptr<ProcessorLibrary>> mLibraries;
};

} // namespace Q3D
