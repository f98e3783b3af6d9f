/*
 * Builds the processor folder from QP_LIBRARY_ROOT when it is set and not empty, else from
 * /Library.
 */
#include "host/HostPaths.h"

#include <cstdlib>

namespace Q3D {

std::string libraryRoot()
{
    const char* root = std::getenv("QP_LIBRARY_ROOT");
    if (root != nullptr && root[0] != '\0')
        return root;
    return "/Library";
}

std::string processorFolder()
{
    return libraryRoot() + "/Application Support/Kivo Technologies/Processors";
}

} // namespace Q3D
