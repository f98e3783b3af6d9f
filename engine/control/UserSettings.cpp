/*
 * Places the settings file in the user's configuration folder and reads and writes the editor's
 * drag mode there; settingsFile joins configRoot with the folder and file names from options, so
 * both name the same place.
 */
#include "UserSettings.h"

#include <cstdlib>

namespace UserSettings {

juce::PropertiesFile::Options options()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "QuintaraPro";
    o.filenameSuffix = ".settings";
    o.folderName = "KivoTechnologies";
    o.osxLibrarySubFolder = "Application Support";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = true;
    o.millisecondsBeforeSaving = 100;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    return o;
}

juce::File configRoot()
{
    // XDG base directories: a relative value is to be ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return juce::File(juce::String::fromUTF8(xdg));
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config");
}

juce::File settingsFile()
{
    const auto o = options();
    return configRoot().getChildFile(o.folderName).getChildFile(o.applicationName + o.filenameSuffix);
}

std::unique_ptr<juce::PropertiesFile> open()
{
    return std::make_unique<juce::PropertiesFile>(settingsFile(), options());
}

int getDragMode(juce::PropertiesFile& file)
{
    // A missing key gives the default 3.
    return file.getIntValue(kDragModeKey, kDragModeDefault);
}

void setDragMode(juce::PropertiesFile& file, int mode)
{
    file.setValue(kDragModeKey, mode);
}

} // namespace UserSettings
