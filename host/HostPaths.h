#pragma once
// Fixed paths of the graph host, each under one overridable root.

#include <string>

namespace Q3D {

// "/Library", or the value of QP_LIBRARY_ROOT when it is set and not empty
// (tests and Linux installs point it at a folder of their own).
std::string libraryRoot();

// The processor-bundle folder:
// libraryRoot() + "/Application Support/Kivo Technologies/Processors".
std::string processorFolder();

} // namespace Q3D
