/*
 * Finds the folder that holds the plug-in bundle and builds paths inside it. A non-empty
 * QP_BUNDLE_FOLDER environment variable wins. Otherwise dladdr names the file containing this
 * module and realpath makes that name absolute. The path is then walked upward to the nearest
 * folder whose name ends in a plug-in bundle extension, and that folder's parent is returned;
 * without such a folder, the module's own folder is returned.
 */
#include "BundleLocation.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace
{
// Any object of this module: the loader names the file that holds it.
const char kModuleAnchor = 0;

bool EndsWith(const std::string& s, const char* suffix)
{
    const std::string tail(suffix);
    // The name must be strictly longer than the suffix, so a name of only ".vst3" is not a bundle
    // name.
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsBundleName(const std::string& name)
{
    for (const char* ext : {".lv2", ".vst3", ".vst", ".component", ".aaxplugin", ".clap", ".bundle"})
        if (EndsWith(name, ext))
            return true;
    return false;
}

// The path without its last component ("/a/b" -> "/a", "/a" -> "/", "b" -> "").
std::string Parent(const std::string& path)
{
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos)
        return {};
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

std::string LastComponent(const std::string& path)
{
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}
} // namespace

std::string QPBundleFolderOfModule(const std::string& modulePath)
{
    if (modulePath.empty())
        return {};
    // The innermost bundle wins: "/p/Q.vst3/Contents/x86_64-linux/q.so" walks up to "/p/Q.vst3"
    // and returns "/p"; the walk stops before "/" itself is tested.
    for (std::string dir = Parent(modulePath); !dir.empty() && dir != "/"; dir = Parent(dir))
        if (IsBundleName(LastComponent(dir)))
            return Parent(dir);
    return Parent(modulePath);
}

std::string QPBundleFolder()
{
    if (const char* root = std::getenv("QP_BUNDLE_FOLDER"); root != nullptr && root[0] != '\0')
    {
        std::string folder(root);
        // Trailing slashes are dropped but a lone "/" is kept, so "/tmp/b//" gives "/tmp/b".
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder;
    }
    Dl_info info{};
    if (dladdr(&kModuleAnchor, &info) == 0 || info.dli_fname == nullptr)
        return {};
    // The loader may name the main program as it was started (relative).
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr)
        return {};
    return QPBundleFolderOfModule(resolved);
}

std::string QPBundleFile(const std::string& name)
{
    const std::string folder = QPBundleFolder();
    // An unknown folder yields an empty path rather than a bare name.
    if (folder.empty())
        return {};
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}
