#pragma once
// Points QP_BUNDLE_FOLDER at an empty folder of its own for each test, so
// files "placed next to the bundle" are the test's own, and puts the old
// value back afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qp_test
{
class BundleFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qp_bundleXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
        const char* old = std::getenv("QP_BUNDLE_FOLDER");
        hadOld = old != nullptr;
        if (hadOld)
            oldValue = old;
        setenv("QP_BUNDLE_FOLDER", folder.c_str(), 1);
    }
    void TearDown() override
    {
        if (hadOld)
            setenv("QP_BUNDLE_FOLDER", oldValue.c_str(), 1);
        else
            unsetenv("QP_BUNDLE_FOLDER");
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::string PathOf(const std::string& name) const { return folder + "/" + name; }
    void Place(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(PathOf(name), std::ios::binary) << bytes;
    }

    std::string folder;
    bool hadOld = false;
    std::string oldValue;
};
} // namespace qp_test
