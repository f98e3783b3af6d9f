#pragma once
// Where the graph host program is installed. The plug-in never starts it: it
// only looks whether the file is there, which decides what it reports to
// the DAW and whether its output carries the audio.
//
// The path is "/Library/Application Support/Kivo Technologies/Q3DHost/Q3DHost";
// QP_LIBRARY_ROOT, when set and not empty, replaces "/Library" (the graph
// host's processor folder follows the same root).

#include <string>

namespace HostProgram {

std::string libraryRoot();
std::string path();
// True when no file is at path() (a folder there counts as missing).
bool isMissing();

} // namespace HostProgram
