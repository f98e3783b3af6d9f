/*
 * Builds the host program's install path from a library root, which the QP_LIBRARY_ROOT
 * environment variable can override when it is non-empty, and reports whether no regular file sits
 * there.
 */
#include "HostProgram.h"

#include <sys/stat.h>

#include <cstdlib>

namespace HostProgram {

std::string libraryRoot()
{
    const char* root = std::getenv("QP_LIBRARY_ROOT");
    if (root != nullptr && root[0] != '\0')
        return root;
    return "/Library";
}

std::string path()
{
    return libraryRoot() + "/Application Support/Kivo Technologies/Q3DHost/Q3DHost";
}

bool isMissing()
{
    struct stat st{};
    return ::stat(path().c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

} // namespace HostProgram
