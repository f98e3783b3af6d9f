#pragma once
// Linux layer for the CoreFoundation bundles the host loads its processors
// from: a ".bundle" here is an ELF shared object (not a folder). Creating a
// bundle is dlopen with RTLD_NOW | RTLD_LOCAL (every symbol resolved at once,
// none leaking into the next bundle), a function pointer is dlsym by name,
// releasing is dlclose.

#include <string>

namespace Q3D {

class LoadedBundle
{
public:
    // Loads the shared object; isLoaded() is false when it cannot be.
    explicit LoadedBundle(const std::string& path) noexcept;
    // Releases the bundle (dlclose).
    ~LoadedBundle();

    LoadedBundle(const LoadedBundle&) = delete;
    LoadedBundle& operator=(const LoadedBundle&) = delete;

    bool isLoaded() const noexcept { return mHandle != nullptr; }
    // The exported function of that name, null when there is none.
    void* functionPointer(const char* name) const noexcept;

private:
    void* mHandle = nullptr;
};

// True when both paths name the same file (same device and inode).
bool namesSameFile(const std::string& a, const std::string& b) noexcept;

} // namespace Q3D
