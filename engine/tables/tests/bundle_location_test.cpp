// The folder that holds the plug-in bundle, where placed tables are looked up.

#include "BundleLocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace bundle_location_test {

TEST(TapBundleFolder, FolderHoldingTheBundleOfAModule)
{
    struct SCase
    {
        const char* module;
        const char* folder;
    };
    const SCase cases[] = {
        {"/usr/lib/lv2/Quin-Tara Pro 3D.lv2/libQuin-Tara Pro 3D.so", "/usr/lib/lv2"},
        {"/home/u/.vst3/QP.vst3/Contents/x86_64-linux/QP.so", "/home/u/.vst3"},
        {"/Library/Audio/Plug-Ins/VST/QP.vst/Contents/MacOS/QP", "/Library/Audio/Plug-Ins/VST"},
        {"/opt/qp/bin/Quin-Tara Pro 3D", "/opt/qp/bin"},     // no bundle: the module's folder
        {"/plugins.lv2dir/x.so", "/plugins.lv2dir"},          // only a real extension counts
        {"/QP.lv2/QP.so", "/"},
        {"/QP.so", "/"},
        {"QP.so", ""},
        {"", ""},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(QPBundleFolderOfModule(c.module), c.folder) << c.module;
}

TEST(TapBundleFolder, EnvironmentNamesTheFolderForTests)
{
    const char* old = std::getenv("QP_BUNDLE_FOLDER");
    const std::string saved = old != nullptr ? old : "";
    setenv("QP_BUNDLE_FOLDER", "/tmp/qp-bundle//", 1);
    EXPECT_EQ(QPBundleFolder(), "/tmp/qp-bundle");
    EXPECT_EQ(QPBundleFile("QPAmbience1.txt"), "/tmp/qp-bundle/QPAmbience1.txt");
    unsetenv("QP_BUNDLE_FOLDER");
    // This test program is no bundle: its own folder, which is absolute.
    const std::string own = QPBundleFolder();
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(own.front(), '/');
    if (old != nullptr)
        setenv("QP_BUNDLE_FOLDER", saved.c_str(), 1);
}

} // namespace bundle_location_test
