#pragma once
// Points QP_BUNDLE_FOLDER at an empty folder of its own for each test, so
// files "placed next to the bundle" are the test's own, and puts the old
// value back afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qp_test
{
// QP_BUNDLE_FOLDER at a fresh empty folder while this lives; at its end the
// old value is back and the folder is gone with what it holds.
class ScopedBundleFolder
{
public:
    ScopedBundleFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qp_bundleXXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
        {
            ADD_FAILURE() << "no folder for the bundle";
            return;
        }
        folder = pattern;
        if (const char* old = std::getenv("QP_BUNDLE_FOLDER"))
            oldValue = old;
        setenv("QP_BUNDLE_FOLDER", folder.c_str(), 1);
    }
    ~ScopedBundleFolder()
    {
        if (folder.empty())
            return;
        if (oldValue)
            setenv("QP_BUNDLE_FOLDER", oldValue->c_str(), 1);
        else
            unsetenv("QP_BUNDLE_FOLDER");
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    ScopedBundleFolder(const ScopedBundleFolder&) = delete;
    ScopedBundleFolder& operator=(const ScopedBundleFolder&) = delete;

    const std::string& path() const { return folder; }

private:
    std::string folder;
    std::optional<std::string> oldValue;
};

// A fresh bundle folder held in `bundle`; its path (empty, a failure
// reported, when none could be made).
inline std::string UseFreshBundleFolder(std::optional<ScopedBundleFolder>& bundle)
{
    bundle.emplace();
    return bundle->path();
}

class BundleFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = UseFreshBundleFolder(bundle);
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { bundle.reset(); }
    std::string PathOf(const std::string& name) const { return folder + "/" + name; }
    void Place(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(PathOf(name), std::ios::binary) << bytes;
    }

    std::optional<ScopedBundleFolder> bundle;
    std::string folder;
};
} // namespace qp_test
