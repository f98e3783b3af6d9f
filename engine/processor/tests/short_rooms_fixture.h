#pragma once
// A processor test whose bundle folder holds short synthetic rooms under the
// real names, so building the convolution units stays quick; files a test
// saves "next to the bundle" land in the same folder.

#include "proc_fixture.h"

#include "QPControl.h"
#include "conv_unit_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace proctest {

class ShortRoomsProcessorTest : public ProcessorTest
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qp_rooms_bundleXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        if (const char* old = std::getenv("QP_BUNDLE_FOLDER"))
            savedFolder = old;
        setenv("QP_BUNDLE_FOLDER", folder.c_str(), 1);
        conv_unit_test::SyntheticRoom room;
        room.length = 64;
        for (const char* name : {"QPSmall.zir", "QPMedium.zir", "QPLarge.zir", "QPOpen.zir"})
            conv_unit_test::WriteSyntheticRoom(folder + "/" + name, room);
    }
    void TearDown() override
    {
        if (savedFolder.empty())
            unsetenv("QP_BUNDLE_FOLDER");
        else
            setenv("QP_BUNDLE_FOLDER", savedFolder.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // A processor prepared at 48 kHz, 512, its first preset loaded.
    static std::unique_ptr<CQPProcessor> prepared()
    {
        auto p = makeControlledProcessor();
        p->prepareToPlay(48000.0, 512);
        EXPECT_TRUE(p->getControl()->WaitForPresetThread());
        return p;
    }
    static SQPState stateOf(CQPProcessor& p)
    {
        SQPState s;
        p.getControl()->_GetState(s);
        return s;
    }

    std::string folder;
    std::string savedFolder;
};

} // namespace proctest
