#pragma once
// The user settings file: "QuintaraPro.settings" in the folder
// "KivoTechnologies" of the user's configuration folder, XML, key names
// compared without regard to case, saved 100 ms after a change.
//
// On Linux the configuration folder is $XDG_CONFIG_HOME, or ~/.config when
// that variable is unset, empty or not an absolute path. The engine writes no
// key; the editor keeps its knob drag mode there.

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

namespace UserSettings {

inline constexpr const char* kDragModeKey = "DragMode";
inline constexpr int kDragModeDefault = 3;

// The options the file is opened with (also what a Mac build would use to
// place it under Application Support).
juce::PropertiesFile::Options options();

// $XDG_CONFIG_HOME or ~/.config.
juce::File configRoot();

// configRoot()/KivoTechnologies/QuintaraPro.settings.
juce::File settingsFile();

// Opens (or starts) the settings file. Its delayed save needs a message
// thread; without one, changes are written when the object is destroyed.
std::unique_ptr<juce::PropertiesFile> open();

int getDragMode(juce::PropertiesFile& file);
void setDragMode(juce::PropertiesFile& file, int mode);

} // namespace UserSettings
