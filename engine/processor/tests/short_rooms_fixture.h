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
#include <optional>
#include <string>

namespace proctest {

class ShortRoomsProcessorTest : public ProcessorTest
{
protected:
    void SetUp() override
    {
        folder = qp_test::UseFreshBundleFolder(bundle);
        ASSERT_FALSE(folder.empty());
        conv_unit_test::WriteShortRooms(folder, false);
    }
    void TearDown() override { bundle.reset(); }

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

    std::optional<qp_test::ScopedBundleFolder> bundle;
    std::string folder;
};

} // namespace proctest
