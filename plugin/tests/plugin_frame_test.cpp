// The block rules of the processor, through the real LV2 binary.
#include "lv2_harness.h"

#include <gtest/gtest.h>

namespace plugin_frame_test {

using namespace qptest;

TEST(PluginFrame, BlockOver4096ComesBackAsItCameAndOutputOnlyChannelsAreClear)
{
    const Channels in = noise(2, 4097 * 3, 11);
    const Channels out = render(in, "--block 4097");
    ASSERT_EQ(out.size(), kOutputs);
    for (size_t c = 0; c < 2; ++c)
        EXPECT_EQ(out[c], in[c]) << "input channel " << c << " changed";
    for (size_t c = 2; c < kOutputs; ++c)
        EXPECT_EQ(peak(out[c]), 0.0f) << "output-only channel " << c << " holds garbage";
}

TEST(PluginFrame, UnsupportedSampleRatesSilenceEveryOutput)
{
    const Channels in = noise(2, 4096, 12);
    for (const char* rate : { "0", "48001", "96000", "48000.6" })
    {
        // --any-rate: the render command refuses these rates itself.
        const Channels out = render(in, std::string("--block 512 --any-rate --rate ") + rate);
        ASSERT_EQ(out.size(), kOutputs) << rate;
        for (size_t c = 0; c < kOutputs; ++c)
            EXPECT_EQ(peak(out[c]), 0.0f) << "rate " << rate << " channel " << c;
    }
}

TEST(PluginFrame, MuteSilencesEveryOutput)
{
    const Channels in = noise(2, 4096, 13);
    const Channels out = render(in, "--block 256 --param 12=1");
    ASSERT_EQ(out.size(), kOutputs);
    for (size_t c = 0; c < kOutputs; ++c)
        EXPECT_EQ(peak(out[c]), 0.0f) << "channel " << c;
}

} // namespace plugin_frame_test
