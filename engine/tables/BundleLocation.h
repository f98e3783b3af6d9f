#pragma once
// The folder that holds the plug-in bundle, where a user may place files that
// are read in place of the embedded resources (tap tables, room containers,
// ambience presets).
//
// The bundle is found from the module that holds this code: the nearest
// enclosing folder whose name ends in a plug-in bundle extension (".lv2",
// ".vst3", ".vst", ".component", ".aaxplugin", ".clap", ".bundle"), and the
// folder that holds it; a module outside any bundle (a test program, the
// standalone application) gives its own folder. The environment variable
// QP_BUNDLE_FOLDER, when set and not empty, names the folder instead, so
// tests can place files without touching the installation.
//
// Control threads only: reads the environment and the loader's records.

#include <string>

// The folder without a trailing '/' (except the root "/"); empty when it
// cannot be found.
std::string QPBundleFolder();

// The path of `name` in QPBundleFolder(); empty when the folder is unknown,
// so that nothing is looked up relative to the working directory.
std::string QPBundleFile(const std::string& name);

// The folder that holds the bundle of a module at modulePath (see above).
std::string QPBundleFolderOfModule(const std::string& modulePath);
