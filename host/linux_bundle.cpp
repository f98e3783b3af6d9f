/*
 * Wraps dlopen, dlsym and dlclose for one shared object, and compares two paths by device and
 * inode.
 */
#include "host/linux_bundle.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace Q3D {

LoadedBundle::LoadedBundle(const std::string& path) noexcept
{
    mHandle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

LoadedBundle::~LoadedBundle()
{
    if (mHandle != nullptr)
        ::dlclose(mHandle);
}

void* LoadedBundle::functionPointer(const char* name) const noexcept
{
    if (mHandle == nullptr)
        return nullptr;
    return ::dlsym(mHandle, name);
}

bool namesSameFile(const std::string& a, const std::string& b) noexcept
{
    struct stat sa{};
    struct stat sb{};
    // A path that cannot be stat'ed matches nothing, so scanPath then treats that file as new.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace Q3D
