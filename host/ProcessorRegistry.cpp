/*
 * Loads processor bundles into a map keyed by client type and unloads them again. scanPath hands
 * each new ".bundle" file of a folder to load. load checks the file, opens it, checks its exported
 * version, type and allocator, and calls its loadLibrary before storing it. clear and the
 * destructor erase the entries in ascending client type.
 */
#include "host/ProcessorRegistry.h"

#include "lipc/lct_log.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Q3D {

namespace {

// Relative paths are joined to the current directory, so the stored path keeps naming the same
// file if the directory changes later; when getcwd fails the path is kept as given.
std::string absolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

// Case-insensitive check of the text from the last dot: "Echo.BUNDLE" passes, "echo.bundle.bak"
// has ".bak" and fails, and a name without a dot fails.
bool hasBundleExtension(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string extension = name.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".bundle";
}

// Code we run with our rights must be ours or root's and changeable by
// nobody else.
bool isSafeToLoad(const struct stat& st) noexcept
{
    // Example: a file with mode 0664 fails because of S_IWGRP, even when we own it.
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

ProcessorLibrary::~ProcessorLibrary()
{
    if (bundle == nullptr)
        return;
    // Only a load that reached its end sets loaded, so unloadLibrary runs only for bundles that
    // got past the loadLibrary step.
    if (loaded)
        if (auto unload = reinterpret_cast<UnloadLibraryFunction>(bundle->functionPointer("unloadLibrary")))
            unload();
    bundle.reset();
}

void ProcessorRegistry::scanPath(const std::string& folder)
{
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        Lct::Log(Lct::WARN, "scanPath", "Could not find Processors directory: %s", folder.c_str());
        return;
    }
    Lct::Log(Lct::INFO, "scanPath", "Scanning for plugin Processors at: %s", folder.c_str());
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    // The listing is read in full and the directory closed before any bundle is loaded; the "."
    // and ".." entries drop out at the extension check.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const std::string& name : names)
    {
        if (!hasBundleExtension(name))
            continue;
        const std::string path = folder + "/" + name;
        // Compared by device and inode, so a file already loaded under another path is not loaded
        // again.
        bool known = false;
        for (const auto& [type, library] : mLibraries)
            if (namesSameFile(library->path, path))
                known = true;
        if (!known)
            load(path);
    }
}

void ProcessorRegistry::load(const std::string& given)
{
    const std::string path = absolutePath(given);
    Lct::Log(Lct::INFO, "load", "Loading processor plugin: %s", path.c_str());
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
    {
        Lct::Log(Lct::ERRO, "load", "Processor library loading failed: %s - invalid file", path.c_str());
        return;
    }
    if (!isSafeToLoad(st))
    {
        Lct::Log(Lct::ERRO, "load", "Processor library loading failed: %s - unsafe file", path.c_str());
        return;
    }
    auto library = std::make_unique<ProcessorLibrary>();
    library->path = path;
    library->bundle = std::make_unique<LoadedBundle>(path);
    // Each failed step returns and drops `library` with loaded still false, so the bundle is
    // released without unloadLibrary.
    if (!library->bundle->isLoaded())
    {
        Lct::Log(Lct::ERRO, "load", "Processor library loading failed: %s - invalid library", path.c_str());
        return;
    }
    auto version = reinterpret_cast<GetLIPCVersionFunction>(library->bundle->functionPointer("getLIPCVersion"));
    if (version == nullptr)
    {
        Lct::Log(Lct::ERRO, "load", "Processor library loading failed: %s - missing LIPC version info", path.c_str());
        return;
    }
    const int reported = version();
    // A bundle reporting, say, 4 is refused; only kProcessorLIPCVersion (5) is accepted.
    if (reported != kProcessorLIPCVersion)
    {
        Lct::Log(Lct::ERRO, "load", "Processor library loading failed: %s - processor LIPC version is %d whereas Q3DHost's is %d",
                 path.c_str(), reported, kProcessorLIPCVersion);
        return;
    }
    auto clientType = reinterpret_cast<GetClientTypeFunction>(library->bundle->functionPointer("getClientType"));
    if (clientType == nullptr)
    {
        Lct::Log(Lct::ERRO, "load", "Processor library loading failed: %s - missing client type", path.c_str());
        return;
    }
    // The type is read before the allocator check, but nothing is stored unless createProcessor is
    // found too.
    library->clientType = clientType();
    library->createProcessor = reinterpret_cast<CreateProcessorFunction>(library->bundle->functionPointer("createProcessor"));
    if (library->createProcessor == nullptr)
    {
        Lct::Log(Lct::ERRO, "load", "Processor library loading failed: %s - missing allocator", path.c_str());
        return;
    }
    if (auto onLoad = reinterpret_cast<LoadLibraryFunction>(library->bundle->functionPointer("loadLibrary")))
        onLoad();
    Lct::Log(Lct::INFO, "load", "Processor plugin successfully loaded: %s", path.c_str());
    library->loaded = true;
    // A replaced library is unloaded here, as its record goes.
    mLibraries[library->clientType] = std::move(library);
}

void ProcessorRegistry::clear()
{
    // std::map erases in no promised order: go front to back.
    while (!mLibraries.empty())
        mLibraries.erase(mLibraries.begin());
}

const ProcessorLibrary* ProcessorRegistry::find(std::int32_t clientType) const
{
    const auto found = mLibraries.find(clientType);
    return found != mLibraries.end() ? found->second.get() : nullptr;
}

} // namespace Q3D
